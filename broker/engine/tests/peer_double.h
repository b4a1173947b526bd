// A double of the peer layer for the tests of commands sent to other nodes: linked in place of
// the single-node stand-in's peer messaging (pci_enqueue_smb, pci_no_node_error_subdivided),
// it loads a peer or management domain of several nodes through the command layer's node-table
// kit, records every send-message block it is handed, delivers or loses them, and plays
// answers, redirects, node failures and returning nodes back through the calls the peer layer
// makes into the command engine.
#ifndef PEER_DOUBLE_H
#define PEER_DOUBLE_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_smb.h"

namespace peerdbl {

// One packet as it would go on the wire, read back from its header.
struct Packet {
  uint8_t kind = 0;
  uint32_t seq = 0, index = 0;
  uint16_t number = 0, packets = 0;
  uint32_t payload = 0;
  uint16_t hoff = 0, hcount = 0, refresh = 0;
  std::vector<uint8_t> bytes;  // header, payload piece, handle entries
};
struct HandleEntry {
  vn_resource_handle_t rh;
  uint16_t target;
  uint16_t state;
};
// One send-message block handed to the peer layer.
struct Sent {
  uint16_t node = 0, domain = 0, flags = 0;
  int16_t mnpd = -1;
  uint32_t smb_index = 0, smb_seq = 0, ctb_index = 0, awaited = 0;
  std::vector<Packet> packets;
  std::vector<HandleEntry> handles;  // of every packet, in order
  std::vector<uint8_t> payload;      // the command pieces joined
};

class PeerDouble {
 public:
  PeerDouble();
  ~PeerDouble();
  // A peer domain of nodes 1..count (ids 0x1_0000_0000 + n, named "n<number>"), this node
  // `self`, every node serving every class.
  void peer_domain(uint16_t count, uint16_t self);
  // A management domain of managed nodes 1..count (the kit's, named "m<number>"), this node
  // `self` (0: none).
  void management_domain(uint16_t count, uint16_t self);

  std::vector<Sent> sent;  // every block handed over, in order
  uint32_t node_errors = 0;  // messages failed through pci_no_node_error_subdivided

  // The loop's send step: every queued block leaves its anchor; its packets are delivered,
  // or given up for a node in `down` (then the node error of its command's routing type).
  void send(const std::set<uint16_t> &down = {});
  // A plain final answer from the node of sent[i] for everything the message awaits.
  void answer(size_t i);
  // Redirect answers naming the node that serves the resource (by number in the message's
  // domain, or by raw id).
  int redirect(size_t i, uint16_t node, uint32_t entry = 0, int sticky = 0);
  int redirect_id(size_t i, uint64_t id, uint32_t entry = 0, int sticky = 0);
  int batch_redirect(size_t i, uint16_t node);
  // The node of sent[i] failed after delivery: a globalized command's redirect is scheduled
  // after redir_delay_SR (or run at once), others get the node error.
  void fail(size_t i, bool immediate = false);
  // A management-domain node came back: its pending redirects run at once.
  void node_back(uint16_t node);

  send_msg_blk_t *smb(size_t i) const;
  static uint64_t node_id(int domain, uint16_t node);
  static std::vector<uint8_t> redirect_answer(uint64_t id, uint16_t marks = 0x2);

 private:
  cmdtest::TestDomain domains_[2];
  std::vector<std::string> names_, dm_names_;
};

// The double in use (pci_enqueue_smb records into it), or null.
extern PeerDouble *current;

// A block of `targets` commands of `code` for the file-system class with a formatted command
// of `body` bytes (a pattern), as formatting leaves it; its locale block and name as given.
cmd_trkng_blk_t *make_block(log_conn_cb_t *lc, uint32_t flags, uint32_t body, uint32_t targets, uint16_t code,
                            uint8_t genus, const std::vector<uint8_t> &locale_block = {}, const char *locale = "C");
// A client's batch of n commands of `code` grouped for one node, each formatted into its own
// slot (a marker word at offset 8: its position from 1).
cmd_trkng_blk_t *make_group(log_conn_cb_t *lc, uint32_t n, uint32_t flags, uint16_t code);
// A handle of resource n on a node (the node's id in the handle) of the file-system class.
vn_resource_handle_t on_node(uint16_t node, uint32_t n, int domain = 0);
// Hands the blocks to the sender as the router's remote list.
void send_blocks(const std::vector<cmd_trkng_blk_t *> &blocks);
// Takes the blocks off routing_queue (a redirect queues them again), in queue order.
std::vector<cmd_trkng_blk_t *> take_routed();
// Runs the scheduler's next due actions; false when nothing is scheduled.
bool run_sched();

}  // namespace peerdbl

#endif
