/* kvqd_utils_blk: command tracking blocks and resource handle lists. The records of later
 * modules that a block holds (peer-domain tracking block, send-message blocks, event
 * registration, handle control blocks) are opaque here; their owners release them through
 * ctb_release_parts when a block is freed. */
#ifndef KVQD_CTB_H
#define KVQD_CTB_H

#include <stdint.h>

#include "kvqd_blk.h"

#define CTB_EYE 0x43544230u
#define RHCL_EYE 0x5248434cu

/* First flag word bits this module reads. */
#define CTB_F_SINGLE_NODE 0x10u
#define CTB_F_HFETCH 0x100u
#define CTB_F_UNREG_NODE 0x800u
#define CTB_F_REGISTERED 0x1000u
#define CTB_F_PATTR_WAIT 0x20000u
#define CTB_F_CMD_QUEUED 0x80000u
#define CTB_F_KEEP (CTB_F_HFETCH | CTB_F_REGISTERED | CTB_F_PATTR_WAIT)
/* Second flag word. */
#define CTB_F2_ENTRY_MAP 0x20u
#define CTB_F2_EXTRA_SLOT 0x200u

enum { CTB_GENUS_CLIENT = 0, CTB_GENUS_EVENT_REG = 1, CTB_GENUS_QDEF = 3, CTB_GENUS_UNREG = 8 };

/* Flags of a command's target, one set for every layer that answers it: a manager answered;
 * a record of the target went to the requester (an answer forwarded from another node sets it
 * too); the manager's last answer came. Done is either of the last two. */
#define CTB_TGT_ANSWERED 0x2u
#define CTB_TGT_REPLIED 0x4u
#define CTB_TGT_RM_DONE 0x8u

typedef struct ctb_target {
  uint16_t flags; /* CTB_TGT_* */
  uint16_t cmd_code;
  uint32_t reply_id;
  uint32_t outstanding;
} ctb_target_t;

typedef struct rhcl_entry {
  void *rhcb;  /* rsrc_handle_cb whose reference the entry holds */
  uint16_t first_cmd;
  uint16_t flags;
  uint16_t node;
  uint16_t hops;
} rhcl_entry_t;

typedef struct rsrc_handle_list {
  uint32_t eye_catcher;
  struct cmd_trkng_blk *owner;
  uint32_t completed;
  uint32_t next;
  uint32_t used;
  uint32_t capacity;
  rhcl_entry_t *entries;
} rsrc_handle_list_t;

typedef struct cmd_trkng_blk {
  void *next;
  void *prev;
  uint32_t eye_catcher;
  struct log_conn_cb *session;
  uint32_t index;
  uint32_t seq;
  uint32_t origin_index;
  uint32_t origin_seq;
  uint8_t *cmd;
  uint32_t cmd_len;
  char *locale;
  void *identity;
  void *sec_ctx;
  void *select_data;
  void *ptb;
  uint16_t cur_node;
  uint16_t hops;
  void *hlist[2];
  uint32_t outstanding;
  void *common_smb;
  void *smb_next;
  void *smb_prev;
  void *genus_blk;
  xmit_cb_t *cmd_buf;
  uint32_t flags;
  uint32_t flags2;
  uint16_t class_id;
  uint8_t genus;
  uint8_t version;
  int16_t refs;
  uint16_t func_level;
  uint16_t target_count;
  uint32_t block_len;  /* bytes of the block's own allocation (its copies of the command,
                          identity record and locale name lie inside) */
  ctb_target_t targets[];
} cmd_trkng_blk_t;




/* Releases what later modules hung on a block (event registration, peer-domain tracking
 * block, send-message blocks, common send-message buffer, handle lists of genus 3); set by
 * those modules. Without it those fields must be null. */
extern void (*ctb_release_parts)(cmd_trkng_blk_t *ctb);

/* A zeroed block for `targets` commands with its own copy of `cmd` and of the identity
 * record; locale is the command's locale name (copied). */
cmd_trkng_blk_t *alloc_ctb(uint32_t targets, const void *cmd, uint32_t cmd_len, const void *identity,
                           uint32_t flags, const char *locale);
int free_ctb_check(cmd_trkng_blk_t *ctb);
/* Called when a kept command buffer of the block has been written. */
void ctb_command_written(void *owner);

rsrc_handle_list_t *alloc_rhcl(uint32_t capacity);
/* Releases the handle references (through rhcb_release when set) and frees the list. */
void free_rhcl(rsrc_handle_list_t *list);
extern void (*rhcb_release)(void *rhcb);

#endif
