/* Entry points of the client, security, routing, manager and observation modules that the
 * daemon core calls from start-up, the loop turn and the controller requests. Until those
 * modules are written their files hold the smallest behaviour that keeps the daemon sound:
 * the servers exist and refuse sessions, queues stay empty, children are reaped. */
#ifndef KVQD_LATER_H
#define KVQD_LATER_H

#include <stdint.h>

/* kvqd_cci: client connections. */
void cci_prune_client_sock_files(uintptr_t reschedule);
void cci_make_Unix_server(void);
void cci_make_Internet_server(int arg);
void cci_rm_Internet_server(void);
void cci_send_rsp(void *log_conn);
extern int32_t remote_client_count;

/* kvqd_kvq: resource-manager connections. */
void kvq_make_Unix_server(void);
void kvq_check_locks(int rm_id, int apply_conditions);
void kvq_bury_them(void);
void kvq_send_cmd(void *rm, int arg);
void kvq_connect_clean(void *rm, int arg);
void kvq_rm_shutdown(void *rm);

/* kvqd_sec: the security thread. */
void dsec_enable_security(void);

/* kvqd_routg, kvqd_vqputils: routing and replies. */
void rtg_route_cmds(void *chain);
void rtg_delayed_to_routing_queue(void);
void vqp_complete_response_queue(void);

/* kvqd_shm, kvqd_rvo: shared memory and observation. */
void shm_reclaim_shm_segs(void);
void shm_chk_shm_segs(void);
void rvo_immediate(void);

/* kvqd_cmdutils: remote handles. */
void cmdu_clean_remote_rh(int all_nodes);

#define KVQD_CLSRV "/var/vn/IW/soc/vq/clsrv"
#define KVQD_RMSRV "/var/vn/IW/soc/vq/rmsrv"

#endif
