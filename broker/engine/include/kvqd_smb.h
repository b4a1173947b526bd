/* kvqd_utils (peer part): send-message blocks, the common send-message buffer that their
 * packets share, the per-node peer message anchors they wait on, and the 48-byte header of a
 * peer packet. Main thread only. */
#ifndef KVQD_SMB_H
#define KVQD_SMB_H

#include <stdint.h>

#include "kvqd_blk.h"
#include "kvqd_ctb.h"

#define SMB_EYE 0x534d4230u
#define PMA_EYE 0x504d4130u

/* Send-message block flags. */
#define SMB_F_RESPONSES 0x1u
#define SMB_F_ANSWERED 0x2u
#define SMB_F_ANSWERED_PART 0x4u
#define SMB_F_REG 0x8u
#define SMB_F_REDIR_SCHED 0x20u
#define SMB_F_REDIRECTED 0x40u
#define SMB_F_HANDLES 0x80u
#define SMB_F_PTB 0x100u
#define SMB_F_REDIR_EARLY 0x200u
#define SMB_F_FREE_PENDING 0x800u

#define PEER_HDR_LEN 48u
#define PEER_PKT_MAX 4024u       /* payload and handle entries of one packet */
#define PEER_HENTRY_LEN 24u
#define PEER_HENTRIES_MAX 167u   /* entries of a packet without command payload */

/* One formatted peer command, shared by the send-message blocks of all its nodes. */
typedef struct common_smb {
  uint8_t *msg;
  uint32_t len;
  uint32_t uses;               /* one per send-message block, one for the owner */
  struct cmd_trkng_blk *owner; /* cleared when the owner is freed */
} common_smb_t;

/* The handle entries that go to one node: 20-byte handle, 16-bit target index, 16-bit state. */
typedef struct smb_harray {
  uint32_t count;
  uint32_t used;
  uint8_t entries[];
} smb_harray_t;

typedef struct send_msg_blk {
  struct send_msg_blk *next; /* in the owning tracking block's circular list */
  struct send_msg_blk *prev;
  uint32_t eye_catcher;
  struct send_msg_blk *anchor_next; /* next on the node's anchor */
  struct peer_msg_anchor *anchor;   /* the anchor it waits on; null when not queued */
  uint32_t seq;
  uint32_t index;
  common_smb_t *common;
  rsrc_handle_list_t *hlist; /* the handles that went to this node, or null */
  uint16_t flags;
  uint16_t node;
  int16_t mnpd_id;           /* -1 none */
  uint16_t domain;           /* 0 peer domain, 1 managed nodes, 2 management servers */
  uint16_t packets;
  uint16_t delivered;
  uint16_t given_up;
  uint16_t refresh;          /* refresh mark of its packets */
  union {
    smb_harray_t *harray;    /* SMB_F_HANDLES */
    uint32_t ptb_index;      /* SMB_F_PTB */
    uint32_t rsp_bytes;      /* SMB_F_RESPONSES */
  } u;
  struct cmd_trkng_blk *ctb; /* the tracking block whose list holds it, or null */
  uint32_t awaited;          /* answers still awaited from this node */
  xcb_queue_t chain;         /* packet buffers */
  uint32_t status_words;     /* per-command status: 2 bits a command, 8 to a word */
  uint16_t status[];
} send_msg_blk_t;

typedef struct peer_msg_anchor {
  uint32_t eye_catcher;
  send_msg_blk_t *head;
  send_msg_blk_t *tail;
  struct peer_msg_anchor *next; /* the domain's anchor list */
  uintptr_t layer[3];           /* the peer layer's */
  uint16_t node;
  uint16_t domain;
  uint32_t handles;             /* remote handles counted for the node while sending */
} peer_msg_anchor_t;

send_msg_blk_t *alloc_smb(uint32_t commands);
/* Frees the block once every packet is accounted for, else only marks it free-pending. */
void free_smb(send_msg_blk_t *smb);
/* Unlinks every send-message block of the tracking block and frees each. */
void free_smbs(cmd_trkng_blk_t *ctb);
/* Unlinks the block from its tracking block's list (no-op when not linked). */
void smb_unlink(send_msg_blk_t *smb);
/* The live send-message block of an index with that sequence number, or null. */
send_msg_blk_t *smb_find(uint32_t index, uint32_t seq);
/* The live tracking block of an index with that sequence number, or null. */
cmd_trkng_blk_t *ctb_find(uint32_t index, uint32_t seq);

/* 1 when the command at index i has its answer complete (bit 0 of its two bits). */
int smb_cmd_answered(const send_msg_blk_t *smb, uint32_t i);
void smb_set_cmd_status(send_msg_blk_t *smb, uint32_t i, int complete);

common_smb_t *alloc_common_smb(cmd_trkng_blk_t *owner, uint8_t *msg, uint32_t len);
void drop_common_smb(common_smb_t *c);

/* The node's anchor in the domain (0 SR, 1 DD, 2 MN), made on first use. */
peer_msg_anchor_t *get_pma(uint32_t domain, uint32_t node);
/* Clears the node's slot and returns the anchor to its pool (already off the domain list). */
void free_pma(peer_msg_anchor_t *pma);
/* Frees every anchor and the anchor table of a domain (tests, domain reloads). */
void free_pma_table(uint32_t domain);
/* The domain's first anchor (its list runs through next). */
peer_msg_anchor_t *pma_first(uint32_t domain);

/* Writes the 48-byte header of a packet (host order). */
void put_peer_msg_hdr(uint8_t *h, uint8_t kind, uint32_t seq, uint32_t index, uint16_t packet,
                      uint16_t packets, uint32_t payload, uint16_t hoff, uint16_t hcount,
                      uint16_t refresh);

/* A new packet for a response to a peer: the block is made (responses, node, domain) when
 * *smb is null; the packet's 48-byte header is written, the caller writes `payload` bytes
 * behind it. */
xmit_cb_t *make_common_peer_rsp(send_msg_blk_t **smb, uint16_t node, uint16_t domain, uint32_t payload,
                                uint8_t kind);

/* Installs the release of send-message blocks and common buffers into the tracking-block
 * release (kept in front of the one installed before). */
void smb_install_hooks(void);

/* The peer layer's calls the sender makes. The peer layer stands above the engine and defines
 * them (today the single-node stand-in of broker/src, in tests a double of the layer). */
/* Queues a complete send-message block on its node's anchor in its domain; the layer
 * delivers it and matches the node's answers to its tracking block. */
void pci_enqueue_smb(send_msg_blk_t *smb);
/* The block's message could not reach its node: its targets are answered (2610-425 and its
 * kin), the message is freed, and the tracking block when it expects nothing more. Returns 0,
 * or what freeing the tracking block returned. */
int pci_no_node_error_subdivided(send_msg_blk_t *smb);

#endif
