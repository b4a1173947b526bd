/* Entry points of the client, security, routing, manager and observation modules that the
 * daemon core calls from start-up, the loop turn and the controller requests. The client
 * sessions and the security thread are broker/session's; until the other modules are written
 * their files hold the smallest behaviour that keeps the daemon sound: routed blocks are
 * traced and released. */
#ifndef KVQD_LATER_H
#define KVQD_LATER_H

#include <stdint.h>

/* kvqd_cci, kvqd_sec, kvqd_vqputils: client sessions, the security thread, replies. */
#include "kvqd_session.h"

/* kvqd_kvq, kvqd_shm: resource-manager connections, their stream, shared memory
 * (broker/engine). */
#include "kvqd_kvq.h"

/* kvqd_routg: routing. */
void rtg_route_cmds(void *chain);
void rtg_delayed_to_routing_queue(void);

/* kvqd_rvo: observation (broker/engine). */
#include "kvqd_rvo.h"

/* kvqd_cmdutils: remote handles. */
void cmdu_clean_remote_rh(int all_nodes);

#define KVQD_CLSRV "/var/vn/IW/soc/vq/clsrv"
#define KVQD_RMSRV "/var/vn/IW/soc/vq/rmsrv"

#endif
