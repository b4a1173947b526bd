// Stand-in for what the domain layer will give the class-definition loader.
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

// ---- class-definition loader hooks ---------------------------------------------------------

// A class is never busy here (the domain layer's handle trees do not exist yet).
int kvqd_class_busy(rsrc_class_ctrl *) { return 0; }
