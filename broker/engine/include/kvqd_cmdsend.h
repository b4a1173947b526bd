/* kvqd_cmdsend: commands sent to the brokers of other nodes. The router hands over the blocks
 * with work elsewhere; each is formatted once into a common send-message buffer and gets one
 * send-message block per destination node, queued for the peer layer (pci_enqueue_smb).
 * Main thread only. */
#ifndef KVQD_CMDSEND_H
#define KVQD_CMDSEND_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"

#define PEER_CMD_HDR_LEN 32u
#define PEER_MSG_COMMAND 1u

/* Sends every block of a list of generic queue elements (the router's remote list: its first
 * gen_q_elem_t); each element is freed and its reference dropped. */
void cmd_send_cmds(void *remote);

/* Builds the block's peer command message into its common send-message buffer. */
void cmd_fmt_sm_command(cmd_trkng_blk_t *ctb);

/* Enqueue to the destinations; each returns the number of destination nodes. */
uint32_t cmd_enq_via_node_number(cmd_trkng_blk_t *ctb);
uint32_t cmd_enq_via_node_list(cmd_trkng_blk_t *ctb);
/* own: the block's own map (genus_blk of an unregister), else the class's map of the scope. */
uint32_t cmd_enq_via_node_list_map(cmd_trkng_blk_t *ctb, int own);
uint32_t cmd_enq_via_ptb(cmd_trkng_blk_t *ctb);
uint32_t cmd_enq_via_rsrc_hndls(cmd_trkng_blk_t *ctb);

/* A new send-message block for the node with the command's packets, linked to the block. */
send_msg_blk_t *start_enqueue(cmd_trkng_blk_t *ctb, uint16_t node, uint16_t refresh);
/* Writes the packet count into every packet and hands the block to the peer layer. */
void complete_enqueue(send_msg_blk_t *smb);

/* Checks a block made from a peer's command before it is queued for routing: 0 when routing
 * and sending it cannot hit an internal check, else the number of the rule it breaks
 * (PEER_BLK_*). */
enum {
  PEER_BLK_OK = 0, PEER_BLK_GENUS, PEER_BLK_CLASS, PEER_BLK_ROUTING, PEER_BLK_SCOPE,
  PEER_BLK_TARGETS, PEER_BLK_BODY, PEER_BLK_NODE, PEER_BLK_NODE_LIST, PEER_BLK_MAP,
  PEER_BLK_PTB, PEER_BLK_GROUP, PEER_BLK_HANDLES
};
uint32_t cmd_check_peer_block(const cmd_trkng_blk_t *ctb);

#endif
