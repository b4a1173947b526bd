/* kvqd_kvq: resource-manager connections (finding running managers by their locks, the
 * identification server, connecting, starting and stopping, reaping) and the message stream
 * over each connection (send queue, framing, stall and suspension, receive, parse, dispatch).
 * kvqd_kvqproc: the handlers of the managers' notifications and responses. kvqd_shm: the
 * managers' shared-memory segments. Main thread only. */
#ifndef KVQD_KVQ_H
#define KVQD_KVQ_H

#include <stdint.h>
#include <sys/types.h>

#include "kvqd_blk.h"
#include "kvqd_wire.h"
#include "vn/cdef.h"

/* ---- state flags of a manager (rsrc_mgr_ctrl::rm_flags) ---------------------------------- */
#define RMF_USES_SHM 0x0001u
#define RMF_CONNECTING 0x0002u
#define RMF_CONNECTED 0x0004u
#define RMF_RETRY 0x0008u
#define RMF_READY 0x0010u
#define RMF_ON_CMDQ 0x0040u
#define RMF_OUT_HELD 0x0080u
#define RMF_START_WINDOW 0x0100u
#define RMF_CLOSING 0x0200u
#define RMF_START_SPENT 0x0400u
#define RMF_DISCONNECTED 0x0800u
#define RMF_PER_CLUSTER 0x1000u
#define RMF_CLOSE_PENDING 0x2000u
#define RMF_SUSPENDED 0x4000u
#define RMF_STOPPING 0x8000u

#define RMF2_START_AFTER_STOP 0x1u
/* The connection to the manager closed and it has not connected since: for a moment its
 * controller may still count the ended process as running. */
#define RMF2_ENDED 0x2u
/* The running start command's output said the controller holds the manager active. */
#define RMF2_SAID_ACTIVE 0x4u

/* A start refused because the ended manager is still counted active is run again this many
 * seconds later, at most this many times. */
#define KVQ_START_AGAIN_DELAY 0.5
#define KVQ_START_AGAIN_MAX 20

/* Memory charge thresholds: suspend above, resume below. */
#define KVQ_CHARGE_SUSPEND 0x40000u
#define KVQ_CHARGE_RESUME 0x20000u

/* Limits on what a manager or a local process can make the daemon hold. */
#define KVQ_IDENT_PENDING_MAX 16    /* identification connections not yet complete */
#define KVQ_IDENT_DEADLINE 10.0     /* seconds an identification connection may take */
#define KVQ_IDENT_QUEUED_MAX 8      /* identifications waiting for a manager's old connection */
#define KVQ_DUMPS_PER_RM 32         /* "rmpe" dump files per manager and daemon run */
#define KVQ_DUMP_MAX_BYTES (1024u * 1024u)

struct shm_seg_ctrl;

/* The run-time part of a manager control block (rsrc_mgr_ctrl::rt), made on first use. */
struct rsrc_mgr_rt {
  rsrc_mgr_ctrl *cmdq_next;     /* link in command_queue */
  uint16_t flags2;
  uint32_t connect_attempts;
  pid_t start_pid, stop_pid;    /* 0 when none */
  xcb_queue_t sendq;
  xmit_cb_t *last_framed;       /* last block covered by a stream header, null: none */
  uint8_t *rbuf;                /* the stream being read */
  uint32_t rsize, rrecv;
  struct shm_seg_ctrl *seg;     /* the manager's segment, null when none */
  uint32_t seg_size;            /* bytes; 0: not known yet */
  uint16_t *bind_list;          /* class ids waiting for a class bind, null: none */
  uint16_t bind_count, bind_capacity;
  uint32_t pending_idents;      /* identifications waiting for the old connection to end */
  uint32_t charge;              /* bytes of responses held for this manager */
  uint32_t dumps;               /* dump files written */
  uint32_t conn_serial;         /* counts the connections made; names the one a check is for */
  int started;                  /* a start command succeeded since the manager last connected */
  uint32_t starts_again;        /* starts run again since the manager ended (RMF2_ENDED) */
  uint32_t start_again_serial;  /* names the scheduled start that is still wanted */
};
rsrc_mgr_rt *rm_rt(rsrc_mgr_ctrl *m);
/* Frees a manager's run-time part (queue, buffers, segment); for a manager being dropped. */
void kvq_free_rm_rt(rsrc_mgr_ctrl *m);
/* The manager of an id, or null. */
rsrc_mgr_ctrl *rm_by_id(uint32_t id);

/* ---- connections, start and stop ------------------------------------------------------ */
void kvq_make_Unix_server(void);
void kvq_check_locks(int rm_id, int apply_conditions);
int check_rm_lock(rsrc_mgr_ctrl *m);
void connect_to_rm(rsrc_mgr_ctrl *m);
int kvq_start_rm(rsrc_mgr_ctrl *m);
void kvq_rm_shutdown(rsrc_mgr_ctrl *m);
void kvq_connect_clean(rsrc_mgr_ctrl *m, int for_stop);
void kvq_close_immediate(rsrc_mgr_ctrl *m);
void process_disconnect(rsrc_mgr_ctrl *m, int damaged);
int check_rm_busy(rsrc_mgr_ctrl *m);
void kvq_bury_them(void);
/* Identification connections still being read (tests). */
uint32_t kvq_pending_ident_count(void);

/* ---- the stream -------------------------------------------------------------------------- */
xmit_cb_t *kvq_get_pkt_buf(rsrc_mgr_ctrl *m, uint32_t size);
/* Queues a composed message (copied; small ones share a block). Returns the block holding it. */
xmit_cb_t *kvq_queue_bytes(rsrc_mgr_ctrl *m, const uint8_t *data, uint32_t len);
void make_msg_stream_hdr(rsrc_mgr_ctrl *m);
void kvq_send_cmd(rsrc_mgr_ctrl *m, int from_stall);
void kvq_send_stalled_cmd(uintptr_t m);
void kvq_read_resmon_soc(uintptr_t m);
/* Parses one whole received stream; 0, or the first non-zero result. */
int parse_rsp_msg(rsrc_mgr_ctrl *m, const uint8_t *stream, uint32_t len);
/* Appends the manager to command_queue unless it is on it. */
void kvq_put_on_command_queue(rsrc_mgr_ctrl *m);
/* Creates a dump file: a new file only (no existing file, no link followed), mode 0444. */
int kvq_create_dump_file(const char *path);
/* The main loop's step: sends to (or cleans) every manager on command_queue. */
void kvq_process_command_queue(void);

void queue_client_ID_to_rm(rsrc_mgr_ctrl *m);
void kvq_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl *m);
void kvq_queue_error_to_rm(rsrc_mgr_ctrl *m, uint32_t reason, uint32_t code);
void kvq_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl *m, uint16_t class_id);
void kvq_queue_msg_to_rm(rsrc_mgr_ctrl *m, uint32_t type, const uint8_t *data, uint32_t len);
void queue_suspend_resume_to_rm(rsrc_mgr_ctrl *m, int suspend);
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl *m);
/* Adds a class id to the manager's bind list (sent once the manager is ready). */
void kvq_add_to_bind_list(rsrc_mgr_ctrl *m, uint16_t class_id);
void kvq_send_clcfg_status(void);
void kvq_send_node_status(int mode, int node_number, rsrc_mgr_ctrl *target);
/* The address states of a managed node (-1: of every node) to the managers that asked, or to
 * `target`; with `address` (network order) only that one of the node's addresses. */
void kvq_send_ip_status(int node_number, const uint32_t *address, rsrc_mgr_ctrl *target);
/* Charges (add 1) or releases (add 0) a response block's size to the manager named by its
 * src_id; drives suspension and resumption. */
void kvq_charge_rm(xmit_cb_t *x, int add);

/* ---- dispatch (kvqd_kvqproc) -------------------------------------------------------------- */
int kvq_process_notify(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
int kvq_process_response(rsrc_mgr_ctrl *m, kvqw::Msg &msg);
/* Handler results that refuse a body that does not fit its counts and offsets. */
#define KVQ_BODY_DOES_NOT_FIT 5
/* The most bytes of reply records one answer may make: error blocks shared by many entries
 * would otherwise let a small answer make the daemon hold many copies of one text. An answer
 * beyond it does not fit. */
#define KVQ_ANSWER_BUDGET (32u * 1024u * 1024u)

/* ---- resource control points (kvqd_rcp) --------------------------------------------------- */
struct rsrc_handle_cb;
/* How far a class's table of resource control points may grow, and the answer to an index
 * beyond it. */
#define KVQ_RCP_INDEX_MAX (1u << 20)
#define KVQ_RCP_BEYOND_BOUND 221
/* A reference to a handle block named in a resource bind for manager m: it resolves, for that
 * manager only, to that block until it is retired (once the answer is taken). */
uint32_t rcp_issue_ref(const rsrc_mgr_ctrl *m, struct rsrc_handle_cb *rhcb);
struct rsrc_handle_cb *rcp_resolve_ref(const rsrc_mgr_ctrl *m, uint32_t ref);
void rcp_retire_ref(uint32_t ref);
struct rsrc_handle_cb *rcp_at(uint16_t class_id, uint32_t index);
/* 0, 211 when the slot is taken, KVQ_RCP_BEYOND_BOUND; the table holds one reference. */
int rcp_store(uint16_t class_id, uint32_t index, struct rsrc_handle_cb *rhcb);
void rcp_clear(uint16_t class_id, uint32_t index);
/* The class's table lets go of every record (its manager's tokens are gone with it). */
void rcp_clear_class(uint16_t class_id);
void rcp_reset(void);
/* The entries of a validated 0x400B / 0x400C answer for class cc. */
int kvqrsp_bind_rcp_entries(rsrc_mgr_ctrl *m, rsrc_class_ctrl *cc, const kvqw::Msg &msg);
int kvqrsp_unbind_rcp_entries(rsrc_mgr_ctrl *m, rsrc_class_ctrl *cc, const kvqw::Msg &msg);

/* ---- shared memory (kvqd_shm) ------------------------------------------------------------- */
#define SHM_SEG_EYE 0x53454730u
#define SHM_DAMAGED 0x1u
struct shm_seg_ctrl {
  shm_seg_ctrl *next, *prev;
  uint32_t eye_catcher;
  int32_t seg_id;
  rsrc_mgr_ctrl *rm;
  uint16_t flags;
};
int shm_get_shm_seg(rsrc_mgr_ctrl *m, int32_t seg_id);
void shm_del_shm_seg(shm_seg_ctrl *seg, int keep_size);
void shm_update_seg_size(rsrc_mgr_ctrl *m);
void shm_reclaim_shm_segs(void);
void shm_chk_shm_segs(void);
int check_red_zone(const uint8_t *addr, size_t len, const char *rm_name);
int mk_key_file(const char *path, const char *text);
uint32_t shm_default_size(void);
/* Fills a new segment's first page (header and red zone). */
void shm_fill_header(uint8_t *addr, size_t page, const char *rm_name);
/* The head of the daemon's segment list (a sentinel). */
extern shm_seg_ctrl seg_ctrl_list;
/* Parses a key file's text: "%d %d\n". 0, or -1 when it holds no identifier. */
int shm_parse_key_text(const char *text, size_t len, int32_t *seg_id, uint32_t *size);
/* Test seam: called at the steps of a segment's creation (1 after shmget, 2 after its header,
 * 3 after its key file), so a test can end the daemon there as a kill would. */
extern void (*shm_create_step)(int step);

#endif
