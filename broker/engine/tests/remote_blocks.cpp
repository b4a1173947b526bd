// The builders of remote_kit's blocks (peer_double.h), apart from the double itself so that
// the peer layer's own tests can make blocks as formatting and routing leave them.
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "peer_double.h"

namespace peerdbl {

uint64_t PeerDouble::node_id(int domain, uint16_t node) {
  return (domain == 0 ? 0x100000000ull : 0x200000000ull) + node;
}

cmd_trkng_blk_t *make_block(log_conn_cb_t *lc, uint32_t flags, uint32_t body, uint32_t targets, uint16_t code,
                            uint8_t genus, const std::vector<uint8_t> &locale_block, const char *locale) {
  cmd_trkng_blk_t *c = alloc_ctb(targets, locale_block.data(), static_cast<uint32_t>(locale_block.size()), nullptr,
                                 flags, locale);
  c->session = lc;
  c->class_id = cmdtest::C_FS;
  c->genus = genus;
  c->version = 22;
  for (uint32_t t = 0; t < targets; ++t) {
    c->targets[t].cmd_code = code;
    c->targets[t].reply_id = 0x100 + t;
  }
  xcb_slot_t *s = vqp_get_next_cmd_buf(c, body, targets);
  for (uint32_t i = 0; i < body; ++i) static_cast<uint8_t *>(s->buf)[i] = static_cast<uint8_t>(i * 7);
  s->length = body;
  return c;
}

cmd_trkng_blk_t *make_group(log_conn_cb_t *lc, uint32_t n, uint32_t flags, uint16_t code) {
  const uint8_t head[24] = {24};
  cmd_trkng_blk_t *b = alloc_ctb(n, head, sizeof head, nullptr, flags | CTB_F_CLIENT, "C");
  b->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
  b->genus = CTB_GENUS_DIRECT;
  b->session = lc;
  b->version = 22;
  b->class_id = cmdtest::C_FS;
  for (uint32_t i = 0; i < n; ++i) {
    xcb_slot_t *slot = vqp_get_next_cmd_buf(b, 16, n);
    const uint32_t words[4] = {16, 0x4014, i + 1, 0};
    std::memcpy(slot->buf, words, sizeof words);
    slot->length = 16;
    b->targets[i].cmd_code = code;
    b->targets[i].reply_id = 100 + i;
  }
  vqp_make_cmd_grp_pkt_hdr(b);
  return b;
}

vn_resource_handle_t on_node(uint16_t node, uint32_t n, int domain) {
  const uint64_t id = PeerDouble::node_id(domain, node);
  return {static_cast<uint32_t>(cmdtest::C_FS | VN_RH_HAS_NODE_ID),
          {static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id), n, 0}};
}

void send_blocks(const std::vector<cmd_trkng_blk_t *> &blocks) {
  gen_q_elem_t *first = nullptr, **link = &first;
  for (cmd_trkng_blk_t *c : blocks) {
    auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
    e->next = nullptr;
    e->item = c;
    ++c->refs;
    *link = e;
    link = &e->next;
  }
  if (first) cmd_send_cmds(first);
}

std::vector<cmd_trkng_blk_t *> take_routed() {
  std::vector<cmd_trkng_blk_t *> out;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head), *next = e; e; e = next) {
    next = e->next;
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    --c->refs;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    out.push_back(c);
    free_element(POOL_GENERIC_Q, e);
  }
  routing_queue.head = routing_queue.tail = nullptr;
  return out;
}

bool run_sched() {
  double d[1];
  if (sched_queue_delays(d, 1) == 0) return false;
  sched_process_work_queue();
  return true;
}

}  // namespace peerdbl
