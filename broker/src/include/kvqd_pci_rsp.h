/* Answers of other brokers to the commands this node sent them: kind-2 responses (records of
 * the client protocol, each with a 24-byte peer trailer) and kind-3 select-and-monitor answers.
 * Each is matched to the send-message block or tracking block it names, forwarded to the
 * waiting client in the responder's byte order, and accounted so that the client sees its
 * last-response flag once. Everything a peer sent is read through the bounded reader; a
 * message that does not fit the live blocks is dropped (the caller counts it bad), a late
 * answer to a command already finished is dropped as stale. Main thread only. */
#ifndef KVQD_PCI_RSP_H
#define KVQD_PCI_RSP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kvqd_ctb.h"
#include "kvqd_smb.h"

/* The peer response trailer, in this machine's order. */
struct pci_rsp_trailer {
  uint32_t msg_index;
  uint32_t msg_seq;
  uint32_t index; /* command in its batch, handle-list entry, or handle count (genus 12) */
  uint16_t flags;
  uint64_t value;
};
#define PRT_F_LAST 0x1u
#define PRT_F_REDIRECT 0x2u
#define PRT_F_BATCH_REDIRECT 0x4u

struct pci_rsp_stats_t {
  uint32_t records;   /* records parsed */
  uint32_t forwarded; /* records given to a client */
  uint32_t stale;     /* answers of commands already failed or finished */
  uint32_t bad;       /* records or answers dropped as malformed or not fitting their blocks */
  uint32_t sami;      /* select-and-monitor answers taken */
};
extern pci_rsp_stats_t pci_rsp_stats;

/* A complete kind-2 message from node `node` of `domain` (0 peer domain, 1 management domain):
 * its packets with their headers (already in this machine's order); cnv is the responder's byte
 * order code when it differs from ours, else 0. Returns the number of records dropped as bad. */
int rcv_response(uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv);

/* One record (malloc'd; owned from here on, freed or handed to a client). 0, or 1 when it was
 * dropped as bad. */
int parse_response(uint8_t *rec, uint32_t len, int cnv, uint32_t node, int domain);

/* A command of a batch the responder did not carry out (0x10016): re-issued on its own. 0, or
 * 1 when the answer does not fit the batch. */
int remote_cmd_batch_error(cmd_trkng_blk_t *ctb, send_msg_blk_t *smb, const pci_rsp_trailer &t, uint32_t cmd);

/* The node's name and the denied identity of a permission error a peer answered a handle fetch
 * with (its first error argument a text): 1 when both were found, 0 when the record carries
 * none, -1 when the record or the block's scope does not fit. */
int get_fetch_error_args(const cmd_trkng_blk_t *ctb, const uint8_t *rec, uint32_t len, int cnv, uint32_t node,
                         std::string *node_name, std::string *extra);

/* A complete kind-3 message (packets as for rcv_response, their answers already converted).
 * 0, or 1 when it was dropped as bad. */
int rcv_sami_response(uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv);

/* Test support. */
void pci_rsp_reset(void);

#endif
