/* kvqd_cci: client connections, message intake and the session-start dialogue. */
#ifndef KVQD_INTAKE_H
#define KVQD_INTAKE_H

#include <stdint.h>

#include "kvqd_conn.h"
#include "kvqd_vqputils.h"

/* Session-start command codes. */
#define VQ_CMD_START_SESSION 0x1u
#define VQ_CMD_AUTHENTICATE 0x2u
#define VQ_CMD_NEGOTIATE 0x2cu
#define VQ_CMD_RECONCILE 0x2du
#define VQ_CMD_SESSION_INFO 0x2eu
#define VQ_CMD_PROTECTION 0x1000037u
#define VQ_START_NEGOTIATE 0x4u

/* Session-start error codes. */
#define VQ_ERR_NO_VERSION 0x20001u
#define VQ_ERR_SCOPE 0x30044u
#define VQ_ERR_SEC_FUNC 0x70001u
#define VQ_ERR_AUTH 0x70002u

/* 2610-204 masks. */
#define HDR_E_VERSION 0x1u
#define HDR_E_MAGIC 0x2u
#define HDR_E_KIND 0x4u
#define HDR_E_COUNT 0x8u
#define HDR_E_OFF0 0x10u
#define MSG_E_ORDER 0x20u
#define MSG_E_GAP 0x40u
#define MSG_E_TRAIL 0x80u
#define MSG_E_SEQ 0x100u
#define HDR_E_FIRST 0x200u
#define HDR_E_BEYOND 0x400u
#define HDR_E_BYTE6 0x800u
#define E_REMOTE 0x8000u
#define E_POLICY 0x10000u
#define E_TIMER 0x20000u
#define E_PENDING 0x40000u /* the sessions' incomplete messages would pass their bound */

extern const uint16_t supported_protocol_versions[];
extern const int spv_count;

/* Accept and close (1.103). */
log_conn_cb_t *common_accept(int fd, char kind);
void cci_accept_Unix_conn(uintptr_t listen_fd);
void cci_accept_Internet_conn(uintptr_t listen_fd);
void close_client_conn(log_conn_cb_t *lc);
void cci_check_sessions(void);
/* Prunes stale client socket files; reschedules after *interval seconds when given. */
void cci_prune_client_sock_files_every(const double *interval);
extern double prune_client_sock_files_interval;

/* Intake (1.104). */
void cci_read_client_soc(uintptr_t lc);
int read_signatures(log_conn_cb_t *lc);
/* Writes 2610-204 with the mask (0x8000 added for a remote client). */
void cci_log_bad_msg(log_conn_cb_t *lc, uint32_t mask);
int cci_check_pmsg_header(log_conn_cb_t *lc);
void parse_cmd_msg(log_conn_cb_t *lc);
void start_message_timer(log_conn_cb_t *lc, unsigned kinds);
void clear_message_timer(log_conn_cb_t *lc, unsigned kinds);
void check_message_timeout(uintptr_t arg);
void check_cmd_timeout(log_conn_cb_t *lc);
int check_msg_policy(log_conn_cb_t *lc);
uint32_t get_session_scope(uint32_t requested);
void cci_queue_session_response(log_conn_cb_t *lc, uint32_t code, uint32_t id, const void *data,
                                uint32_t len, int final, int32_t err, cmd_err_desc_t *ced);
void cci_send_rsp_conn(uintptr_t lc);

/* The established-session hand-over and the close-time withdrawals of the command layer
 * (batches, registrations, outstanding commands). Until that layer sets them, an
 * established session's batch closes the connection. */
extern int (*cci_batch_handler)(log_conn_cb_t *lc, uint8_t *msg);
extern void (*cci_close_handler)(log_conn_cb_t *lc);
/* Withdraws the closing session's event registrations; set by the engine. */
extern void (*cci_unreg_handler)(log_conn_cb_t *lc);

/* 2610-218 text for the "/proc/net/unix" check, for tests: 1 verified, 0 refused.
 * Candidates are {pid, path}; those still bound are removed from the list. */
struct stale_sock { int32_t pid; char path[512]; };
int verify_residual_client_sock_files_from(const char *proc_net_unix, struct stale_sock *list, int *count);

#endif
