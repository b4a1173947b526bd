/* kvqd_vqpfmt: formatting of validated client commands into the command messages of their
 * tracking blocks: daemon-level commands (message buffers whose first segment holds the
 * command) and commands for resource managers (one slot of the block's command buffer per
 * client command). Each routine takes the client command, its validated data (taking over what
 * it keeps by clearing that field), the block and the block's command count. Main thread
 * only. */
#ifndef KVQD_VQPFMT_H
#define KVQD_VQPFMT_H

#include <stdint.h>

#include "kvqd_ctb.h"

/* Genus values of the blocks made here. */
enum {
  CTB_GENUS_QDA = 2, CTB_GENUS_DIRECT = 4, CTB_GENUS_VALRH = 9, CTB_GENUS_QEVENT = 11,
  CTB_GENUS_ENUM_PERM = 12
};
/* First flag word bits set here. */
#define CTB_F_CLASS_LEVEL 0x8u
#define CTB_F_LOCAL_ONLY 0x20u
#define CTB_F_FIRST_PASS 0x80u
#define CTB_F_NODE_ATTR 0x10000000u
/* Second flag word: served by the daemon itself, not by a resource manager. */
#define CTBFLAG2_DAEMON_DIRECT 0x2u

/* Direct command codes. */
#define KVQ_CMD_VALIDATE_HANDLES 0x4001u
#define KVQ_CMD_ENUMERATE 0x4006u
#define KVQ_CMD_ENUMERATE_SELECT 0x4007u
#define KVQ_CMD_DEFINE 0x400du
#define KVQ_CMD_UNDEFINE 0x400eu
#define KVQ_CMD_REFRESH_CONFIG 0x400fu
#define KVQ_CMD_INVOKE_ACTION 0x4011u
#define KVQ_CMD_GET_ATTRS 0x4013u
#define KVQ_CMD_SET_ATTRS 0x4014u
#define KVQ_CMD_ONLINE 0x4015u
#define KVQ_CMD_OFFLINE 0x4016u
#define KVQ_CMD_RESET 0x4017u
#define KVQ_CMD_GET_ACL 0x4019u
#define KVQ_CMD_SET_ACL 0x401au

/* Action ids sent for the daemon-defined class actions (the first two after the file's own). */
#define KVQ_DAEMON_ACTION_1 0x7ffffffe
#define KVQ_DAEMON_ACTION_2 0x7ffffffd

/* The daemon-level message of a validate-handles block. Its references are 64-bit and point
 * into further segments of the block's message buffer (segment 1 the bad handles, when there
 * are any; then one segment per group holding the group's 0x4001 command), so they live and
 * die with the block:
 *   0 length (40 without a group, else 32 + 24 per group); 4 code word; 8 command identifier;
 *   12 count of bad handles; 16 the bad handles (u64, 20 bytes each, 0 when none); 24 group
 *   count; then per group: 0 node number (u16), 2 class id (u16), 4 routing type, 8 length of
 *   the group's command, 16 the command (u64). */
#define VALRH_MSG_GROUPS 32u
#define VALRH_GROUP_LEN 24u

#define VQPFMT_DECL(name) \
  void vqpfmt_##name(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n)
VQPFMT_DECL(register);
VQPFMT_DECL(unreg);
VQPFMT_DECL(qevent);
VQPFMT_DECL(enumerate);
VQPFMT_DECL(enumerate_perm);
VQPFMT_DECL(query_d_attrs);
VQPFMT_DECL(query_p_attrs);
VQPFMT_DECL(qdef_class);
VQPFMT_DECL(qdef_attr);
VQPFMT_DECL(qdef_sd);
VQPFMT_DECL(qdef_vv);
VQPFMT_DECL(qdef_action);
VQPFMT_DECL(val_rsrc_handles);
VQPFMT_DECL(define_rsrc);
VQPFMT_DECL(undefine_rsrc);
VQPFMT_DECL(refresh_cfg);
VQPFMT_DECL(set_attrs);
VQPFMT_DECL(invoke_action);
VQPFMT_DECL(online);
VQPFMT_DECL(offline);
VQPFMT_DECL(reset);
VQPFMT_DECL(get_acl);
VQPFMT_DECL(set_acl);
#undef VQPFMT_DECL

#endif
