// Stand-in for the peer layer and group services, which are not built yet: the domain tables
// (kvqd_dcfg.cpp) are loaded, but no peer is reached. Only the peer-messaging port reservation
// and its data sink are real, as the daemon reserves the port whatever its domain.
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

namespace {
unsigned char *sink_buf;
}  // namespace

int pci_reserve_port(int *err) {
  struct servent *se = getservbyname("kvq", "udp");
  if (!se) return 1;
  int port = se->s_port;  // network order already
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return 2;
  }
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = static_cast<in_port_t>(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return 3;
    *err = e;
    return 4;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pci_reserved_udp_soc = fd;
  sink_buf = static_cast<unsigned char *>(std::malloc(64));
  return 0;
}

void pci_data_sink(uintptr_t fd) {
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  unsigned char scratch[64];
  ssize_t n = recvfrom(static_cast<int>(fd), sink_buf ? sink_buf : scratch, 64, 0,
                       reinterpret_cast<sockaddr *>(&from), &len);
  if (n < 0) return;
  ++daemon_cntrs[CNT_DATA_SINK];
  if (trc_on(TRC_PCI, 2)) {
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    trc_printf("pci: data sink %s:%d\n", addr, ntohs(from.sin_port));
  }
}


void pci_init_prm_DM(void) {}
void pci_send_to_node(void) {}
void pci_packet_rsp(void *) {}
void pci_unsuspend_nodes(void) {}
void pci_send_mn_pd_notification(int) {}
void pci_set_DM_HB_tuning_parms(uint32_t, uint32_t) {}

// ---- class-definition loader hooks ---------------------------------------------------------

// A class is never busy here (the domain layer's handle trees do not exist yet).
int kvqd_class_busy(rsrc_class_ctrl *) { return 0; }
