// The broker daemon kvqd: the daemon core with the client command layer on its sessions.
#include "kvqd.h"
#include "kvqd_loop.h"
#include "kvqd_pci.h"
#include "kvqd_vqp.h"

int main(int argc, char **argv) {
  vqp_install_hooks();
  pci_use_prm_library();
  kvqd_start(argc, argv);
}
