/* kvqd_cci: the logical connection record of a client session (or of another node's daemon)
 * and the globals of the client servers. Main thread only. */
#ifndef KVQD_CONN_H
#define KVQD_CONN_H

#include <stdint.h>

#include "kvqd_blk.h"
#include "vn/sec.h"

#define LCCB_EYE 0x4C434342u

/* Connection flags. */
#define LCCB_F_REMOTE 0x1u
#define LCCB_F_RSPQ 0x2u         /* on response_queue */
#define LCCB_F_WRITELIST 0x4u    /* a reply is partly written */
#define LCCB_F_CLOSED_RSPQ 0x8u  /* closed while on response_queue: freed by the reply step */
#define LCCB_F_CLOSE_AFTER 0x10u /* close once the replies are out; input discarded */
#define LCCB_F_SIGNING 0x20u
#define LCCB_F_PROTECT 0x40u
#define LCCB_F_TIMERLIST 0x80u
#define LCCB_F_MSG_WAIT 0x100u   /* message timer of the waiting kind */
#define LCCB_F_FIRST_CMD 0x200u  /* session timer of the first-command kind */
#define LCCB_F_SEC_PENDING 0x400u /* a security request is out (one at a time) */
#define LCCB_F_SCOPE_LOCAL 0x20000000u
#define LCCB_F_SCOPE_PD 0x40000000u
#define LCCB_F_SCOPE_DM 0x80000000u
#define LCCB_F_SCOPES 0xE0000000u

/* Timer kinds. */
#define TMR_MSG_WAIT 1
#define TMR_MSG_COMPLETE 2
#define TMR_SESS_START 4
#define TMR_FIRST_CMD 8

/* Session states. */
enum {
  SS_CONNECTED = 1, SS_NEGOTIATE = 2, SS_VERSION = 3, SS_AUTH = 4, SS_PROTECT = 5,
  SS_SESSINFO = 6, SS_ESTABLISHED = 7
};

/* Signature reading steps; 4 = none pending. */
#define SIG_STEP_NONE 4

typedef struct lccb_link {
  struct log_conn_cb *next;
  struct log_conn_cb *prev;
} lccb_link_t;

/* Circular list head of command tracking blocks (empty: both point at the head). */
typedef struct ctb_list {
  void *next;
  void *prev;
} ctb_list_t;

typedef struct log_conn_cb {
  lccb_link_t write_link;
  lccb_link_t timer_link;
  uint32_t eye_catcher;
  struct log_conn_cb *rspq_next;
  uint32_t flags;
  int32_t socket;
  uint32_t client_addr;
  uint16_t peer_node;
  uint16_t index;
  uint32_t unique;
  uint32_t msg_count;
  uint32_t reply_seq;
  uint16_t state;
  uint16_t version;
  ctb_list_t reg_list;
  ctb_list_t cmd_list;
  uint8_t *sig_buf;
  uint16_t sig_size;
  uint16_t sig_hdr2_off;
  uint16_t sig_read;
  uint16_t sig_step;
  uint16_t sig_len1;
  uint16_t sig_len2;
  uint8_t *msg_buf;
  uint32_t msg_size;
  uint32_t msg_read;
  uint32_t pending;  /* bytes of msg_buf in client_pending_bytes */
  int32_t cnv;
  int64_t msg_deadline;
  int64_t sess_deadline;
  void *peer_buf;
  xcb_queue_t replies;
  xmit_cb_t *reply_cur;
  uint8_t reply_order;
  uint32_t req_scope;
  uint32_t client_start[3];
  uint32_t client_pid;
  sec_context_t sec_ctx;
  sec_context_t id_ctx;
  void *identity;
  char *client_name;
  uint8_t *locale_block;
  uint32_t locale_len;
  char *locale;
  void *domain_info;
  const char *node_name;
  uint32_t sess_values[4];
  void *reg_table;
  uint32_t reg_count;
  void *fetch_list;
  uint32_t fetch_value;
  /* Bytes read from the socket and not yet taken by a message or signature (sock_read). */
  uint8_t *in_buf;
  uint32_t in_len;
  uint32_t in_off;
  uint8_t in_drained; /* a read since the handler was called came back short */
} log_conn_cb_t;

/* Globals. */
typedef struct lccb_queues {
  log_conn_cb_t write_head;  /* only its write_link is used */
  log_conn_cb_t timer_head;  /* only its timer_link is used */
} lccb_queues_t;
extern lccb_queues_t lccb_queues;
extern uint32_t client_count;
extern int32_t remote_client_count;
extern uint32_t unique_sequence_number;
extern int daemon_server_socket;
extern int ss_bind_attempts;
extern int32_t client_server_socket;

/* The reply step's hand-off of a peer daemon's connection (no socket): its completed replies
 * are packed into peer messages; set by the peer layer above. */
extern void (*cci_peer_rsp_hook)(log_conn_cb_t *lc);

/* The next daemon-wide sequence number (never 0). */
uint32_t next_unique_sequence_number(void);
/* The connection of an index if it still has that unique number, else null. */
log_conn_cb_t *cci_find_conn(uint32_t index, uint32_t unique);
/* The network identity of a connection's identity record, or null. */
const char *cci_identity_text(const log_conn_cb_t *lc);

#endif
