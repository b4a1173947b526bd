/* Client sessions of kvqd: the calls the daemon's start-up and main loop make.
 *
 * Start-up, in this order (open_comm_interfaces):
 *   dsec_enable_security();            security thread, its wake-up pipe registered for reading
 *   cci_prune_client_sock_files(1);    stale client sockets now, then every hour
 *   cci_make_Unix_server();            "/var/vn/IW/soc/vq/clsrv", mode 0666
 *   cci_make_Internet_server(0);       only with -r (KVQD_F_REMOTE)
 * Loop turn, reply step:
 *   if (response_queue.head) cci_send_rsp(take_chain(response_queue));
 *     completes each queued session's reply, writes it, keeps partial writes on the write
 *     list with cci_send_rsp_conn as the write handler, closes sessions marked to close.
 *   vqp_complete_response_queue() may be called by any step that finished answers.
 * Controller requests: cci_make_Internet_server(0) / cci_rm_Internet_server() switch remote
 * clients on and off; refresh calls cci_prune_client_sock_files(0).
 * Peer layer: cci_check_sessions() after cluster modes change.
 * Command layer: set cci_batch_handler / cci_close_handler (kvqd_intake.h). */
#ifndef KVQD_SESSION_H
#define KVQD_SESSION_H

#include <stdint.h>

void dsec_enable_security(void);
void cci_prune_client_sock_files(uintptr_t reschedule);
void cci_make_Unix_server(void);
void cci_make_Internet_server(int retry);
void cci_rm_Internet_server(void);
/* The reply step: a chain of sessions linked through their response-queue link. */
void cci_send_rsp(void *sessions);
void vqp_complete_response_queue(void);
void cci_check_sessions(void);
/* This node's name for a session of the scope (an LCCB_F_SCOPE_* bit). */
const char *scope_node_name(uint32_t scope);

extern int32_t remote_client_count;
extern uint32_t client_count;
extern int32_t client_server_socket;

#endif
