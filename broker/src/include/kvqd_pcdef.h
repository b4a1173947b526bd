/* Class definitions from peers: the class lists a managed node sends its management servers,
 * the per-class queue of offers a server keeps (one peer asked at a time, the best version
 * installed), the fetch request and the transfer of the ".cdef" file. Main thread only. */
#ifndef KVQD_PCDEF_H
#define KVQD_PCDEF_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_pci_rec.h"

#define CFA_EYE 0x43464130u
#define CFA_NO_VERSION 0xFFFFFFFFu
/* Class ids a peer may name: below the id that means no class. */
#define CFA_MAX_CLASS_ID 0x1FFEu

struct cdef_fetch_anchor;

/* One peer's offer of one class at one version. */
typedef struct cdef_fetch_offer {
  struct cdef_fetch_offer *q_next, *q_prev; /* the anchor's queue, highest version first */
  struct cdef_fetch_offer *c_next, *c_prev; /* the peer connection's offers */
  struct cdef_fetch_anchor *anchor;
  uint32_t version;
  log_conn_cb_t *conn;
} cdef_fetch_offer_t;

/* The offers of one class. */
typedef struct cdef_fetch_anchor {
  uint32_t eye_catcher;
  uint16_t class_id;
  uint32_t highest, lowest;
  uint32_t held; /* version kept in the temporary file, CFA_NO_VERSION none */
  cdef_fetch_offer_t *head, *tail;
  log_conn_cb_t *fetching; /* the connection fetching for this class now, or null */
  uint16_t count;
  uint16_t name_len; /* without the NUL */
  char name[256];
} cdef_fetch_anchor_t;

/* What a peer connection's fetch_list points at. */
typedef struct pcdef_conn {
  cdef_fetch_offer_t *head, *tail;
  cdef_fetch_offer_t *current; /* the offer being fetched from this peer, null when idle */
} pcdef_conn_t;

extern cdef_fetch_anchor_t **cfa_ptrs;
extern uint32_t cfa_ptrs_cnt;
extern uint32_t cfa_ptrs_ptr_cnt;

typedef struct pcl_entry {
  uint32_t class_id;
  uint32_t version;
  uint16_t name_len; /* with the NUL */
} pcl_entry_t;

/* The queue. */
void queue_cdef_fetch(log_conn_cb_t *lc, const pcl_entry_t *e, const char *name);
cdef_fetch_anchor_t *remove_cdef_fetch(cdef_fetch_offer_t *o);
void next_cdef_fetch(cdef_fetch_anchor_t *a);
void flush_cdef_queue(cdef_fetch_anchor_t *a);
void free_tmp_cdef(cdef_fetch_anchor_t *a);

/* The messages. */
void pci_send_cdef_fetch(cdef_fetch_offer_t *o);
void pci_send_class_list(uint16_t node);
/* Each 0 when the message was taken, 1 when it is to be counted as unrecognized. */
int rcv_pcl_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
int rcv_pfc_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
int rcv_cdef_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
/* The receive path's hand-off of kinds 8 to 10 (packets with their headers, in this node's
 * order; `cnv` non-zero when the sender's order differs). */
int pcdef_receive(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv);

/* The peer connections (pci_peer_conn) are the peer layer's (kvqd_pci_rec.h). */
/* The fetch part of closing a peer connection: its offers go, and a class it was fetching
 * moves on to its next offer. */
void pcdef_close_conn(log_conn_cb_t *lc);

/* A class name as the loader takes it from a file name: `len` bytes with the NUL last and
 * only there, 1 to 255 characters of letters, digits, '.', '_' and '-', not starting with '.'. */
bool pcdef_class_name_ok(const uint8_t *p, size_t len);
/* The fetched-definitions directory under the run root. */
std::string pcdef_dir(void);

/* Statistics and the failures of fetches. */
typedef struct pcdef_stats {
  uint32_t fetched, failed, refused_entries, dropped, unsent;
} pcdef_stats_t;
extern pcdef_stats_t pcdef_stats;

/* Where the messages go: the payloads of one message of `kind` to a node, its packets numbered 1
 * to n, or each a message of its own (`separate`). Tests put their own; the daemon's queues a
 * send-message block. */
extern void (*pcdef_send_hook)(int domain, uint16_t node, uint8_t kind,
                               std::vector<std::vector<uint8_t>> &payloads, bool separate);

/* Test support: forgets every offer, anchor and connection. */
void pcdef_reset(void);

#endif
