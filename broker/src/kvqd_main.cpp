// The broker daemon kvqd: the daemon core with the client command layer on its sessions.
#include "kvqd.h"
#include "kvqd_intake.h"
#include "kvqd_vqp.h"

int main(int argc, char **argv) {
  cci_batch_handler = vqp_process_client_cmds;
  cci_close_handler = vqp_ignore_rsps;
  kvqd_start(argc, argv);
}
