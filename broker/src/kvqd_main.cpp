// The broker daemon kvqd: the daemon core with the client command layer on its sessions.
#include <cstdlib>

#include "kvqd.h"
#include "kvqd_loop.h"
#include "kvqd_pci.h"
#include "kvqd_vqp.h"

int main(int argc, char **argv) {
  vqp_install_hooks();
  // The host-side end-to-end tests run the daemon outside any network namespace: there it must
  // not listen for peers, so its peer layer stays without the messaging library.
  if (!getenv("VNKVQD_TESTING_NO_PEER_MESSAGING")) pci_use_prm_library();
  kvqd_start(argc, argv);
}
