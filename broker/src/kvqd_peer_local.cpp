// Stand-ins for group services and for what the processors of peer commands will do: no
// response queue of a peer connection exists yet.
#define KVQD_SRC "kvqd_peer_local"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_peer.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

void pci_packet_rsp(void *) {}

// ---- class-definition loader hooks ---------------------------------------------------------

// A class is never busy here (the domain layer's handle trees do not exist yet).
int kvqd_class_busy(rsrc_class_ctrl *) { return 0; }
