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
  CTB_GENUS_DIRECT = 4, CTB_GENUS_QEVENT = 11, CTB_GENUS_ENUM_PERM = 12
};
/* First flag word bits set here. */
#define CTB_F_CLASS_LEVEL 0x8u
#define CTB_F_LOCAL_ONLY 0x20u
#define CTB_F_FIRST_PASS 0x80u
#define CTB_F_NODE_ATTR 0x10000000u

/* Direct command codes. */
#define KVQ_CMD_ENUMERATE 0x4006u
#define KVQ_CMD_ENUMERATE_SELECT 0x4007u
#define KVQ_CMD_REFRESH_CONFIG 0x400fu

#define VQPFMT_DECL(name) \
  void vqpfmt_##name(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n)
VQPFMT_DECL(register);
VQPFMT_DECL(unreg);
VQPFMT_DECL(qevent);
VQPFMT_DECL(enumerate);
VQPFMT_DECL(enumerate_perm);
VQPFMT_DECL(qdef_class);
VQPFMT_DECL(qdef_attr);
VQPFMT_DECL(qdef_sd);
VQPFMT_DECL(qdef_vv);
VQPFMT_DECL(qdef_action);
VQPFMT_DECL(refresh_cfg);
#undef VQPFMT_DECL

#endif
