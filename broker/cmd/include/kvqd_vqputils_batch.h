/* kvqd_vqputils (batch part): one command of a per-command batch re-issued as a command of its
 * own, and the compaction of a class batch of which some commands are answered. Both work on
 * genus-4 batches of a client (second flag word 0x10). Main thread only. */
#ifndef KVQD_VQPUTILS_BATCH_H
#define KVQD_VQPUTILS_BATCH_H

#include <stdint.h>

#include "kvqd_ctb.h"

/* Appends the block to routing_queue as a pool-0 element; the block gains a reference and the
 * queued flag. */
void vqp_routing_queue_append(cmd_trkng_blk_t *ctb);

/* Makes and routes a stand-alone block for the batch's target `entry`: with `rh_entry` (an
 * entry of the batch's handle lists; resource-level batches) the handle is assigned again and
 * keeps that entry's hop count; without it (class-level batches) the target follows the batch,
 * `node` being the preferred node of a management-domain command routed through peer domains.
 * Returns the new block. */
cmd_trkng_blk_t *vqp_convert_cmd_batch_cmd(cmd_trkng_blk_t *batch, ctb_target_t *entry,
                                           const rhcl_entry_t *rh_entry, uint16_t node);

/* Removes the answered commands from a class batch whose outstanding count is below its
 * command count. `status` is the per-command status of the send-message block the batch went
 * out in (two bits per command, eight commands to a 16-bit word, the lower bit set when the
 * command's answer is complete), or null: a command then counts as answered when its target
 * entry has flag 0x2. */
void vqp_compact_class_cmd_batch(cmd_trkng_blk_t *batch, const uint16_t *status);

/* Lets go of the block's common send-message buffer (owner cleared, use count lowered, freed
 * at 0); set by the module that makes those buffers. */
extern void (*ctb_drop_common_smb)(cmd_trkng_blk_t *ctb);

#endif
