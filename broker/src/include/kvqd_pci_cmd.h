/* Commands from peers: a complete command message rebuilt as a tracking block of the peer's
 * logical connection and handed to routing; the reject of a command this node cannot run, and
 * what a reject from a peer does to the command it names; the responses of a peer's commands
 * packed into response messages. Main thread only. */
#ifndef KVQD_PCI_CMD_H
#define KVQD_PCI_CMD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_smb.h"

/* The two receive handlers take the message's packets (48-byte header first, header in this
 * machine's order; `cnv` non-zero when the sender's order differs) and return 0 when the
 * message was taken (answered, rejected, queued or dropped on purpose), 1 when it is to be
 * counted as unrecognized. */
int rcv_command(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
int assemble_direct(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);
int rcv_reject_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv);

/* Reasons of a reject. */
#define PCI_REJECT_CLASS 1u
#define PCI_REJECT_BATCH 2u

/* Sends the reject (genus 7, 8 and 10 get none) and frees the block. */
void reject_cmd(cmd_trkng_blk_t *ctb, uint32_t reason);
/* A batch the node cannot run as one: its commands go again one by one, and the batch's block
 * ends. */
void remote_cmd_batch_reject(send_msg_blk_t *smb);

/* The fields a peer connection needs to own commands and answer them (lists, locale); done on
 * the first command of the connection. */
void pcmd_conn_ready(log_conn_cb_t *lc);

typedef struct pcmd_stats {
  uint32_t assembled;       /* queued for routing */
  uint32_t refused;         /* answered with the command's own error */
  uint32_t rejects_sent;
  uint32_t dropped;         /* taken without an answer (a genus nothing runs, no reject) */
  uint32_t bad;             /* not a command message that holds together */
  uint32_t rejects_applied;
  uint32_t rejects_stale;   /* naming no live command of ours sent to that node */
  uint32_t rsp_messages;    /* response messages packed */
} pcmd_stats_t;
extern pcmd_stats_t pcmd_stats;

/* The long status's line of peer commands. */
std::string pcmd_status_text(void);

/* Test support. */
void pcmd_reset(void);

#endif
