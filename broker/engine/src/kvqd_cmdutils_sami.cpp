// kvqd_cmdutils (registration part): the internal commands that carry a registration's
// select-and-monitor requests and partial unregisters, and the match-set monitoring commands
// to the managers.
#define KVQD_SRC "kvqd_cmdutils"
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_reg.h"
#include "kvqd_routg.h"
#include "kvqd_sami.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

constexpr uint8_t kGenusSami = 6, kGenusUnsami = 7;
constexpr uint16_t kEnumerateRow = 9;
constexpr uint32_t kCtbRestartMatch = 0x400000;
constexpr uint32_t kRegBits = SCOPE_LOCAL | SCOPE_PD | SCOPE_DM | RT_NODES | RT_PEER_DOMAINS;

// An internal block acting for a registration, with a daemon command of `len` bytes (zeroed)
// in the first slot of its command buffer.
cmd_trkng_blk_t *daemon_block(cmd_trkng_blk_t *reg, uint8_t genus, uint32_t len, uint8_t **body) {
  cmd_trkng_blk_t *c = alloc_ctb(1, reg->cmd, reg->cmd_len, reg->identity, CTB_F_INTERNAL | (reg->flags & kRegBits),
                                 reg->locale);
  c->version = 22;
  c->genus = genus;
  c->class_id = reg->class_id;
  c->func_level = reg->func_level;
  xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(len), 0);
  x->owner = c;
  x->slots_used = 1;
  x->slots[0].length = len;
  // Callers may write fewer than len bytes, so the padding after the request text goes out as
  // zeros.
  std::memset(x->slots[0].buf, 0, len);
  c->cmd_buf = x;
  *body = static_cast<uint8_t *>(x->slots[0].buf);
  return c;
}

// The internal genus-4 block of a match-set command for the record.
cmd_trkng_blk_t *match_cmd(uint16_t class_id, const sami_record_t *rec, uint16_t code, uint32_t len, bool start,
                           uint8_t **cmd) {
  xcb_slot_t *s = nullptr;
  cmd_trkng_blk_t *c = cmdu_make_common_cmd(class_id, nullptr, start ? rec->identity : nullptr, len, &s);
  c->flags |= CTB_F_CLASS_LEVEL | CTB_F_LOCAL_ONLY;
  if (start && (rec->flags & SAMI_F_EXTEND)) c->flags |= kCtbRestartMatch;
  c->origin_index = rec->index;
  c->origin_seq = rec->seq;
  c->outstanding = 1;
  c->targets[0].outstanding = 1;
  if (start) c->targets[0].cmd_code = kEnumerateRow;
  *cmd = static_cast<uint8_t *>(s->buf);
  std::memset(*cmd, 0, len);
  vn::Writer w(vn::host_order());
  // These fields take 4 + 2 + 2 + 4 + 4 = 16 bytes: the whole of a stop command, while a start
  // puts its options at 16 and its text at 20.
  w.u32(len).u16(code).u16(0).u32(rec->index).u32(rec->seq);
  std::memcpy(*cmd, w.data().data(), w.size());
  s->length = len;
  return c;
}

}  // namespace

namespace {

// The target of a management-domain globalized registration's request: its own peer domains
// and nodes (node 0), or one node, in a peer domain of its own or not.
peer_domain_trkng_blk_t *dm_target(cmd_trkng_blk_t *reg, cmd_trkng_blk_t *c, int node, int pd_id, bool start) {
  auto *from = static_cast<peer_domain_trkng_blk_t *>(reg->ptb);
  peer_domain_trkng_blk_t *to = nullptr;
  if (node == 0) {
    to = ptb_new(from ? from->count : 0);
    if (from && from->nodes) {
      const size_t size = sizeof(node_list_t) + sizeof(from->nodes->ranges[0]) * from->nodes->count;
      to->nodes = static_cast<node_list_t *>(kvqd_malloc(size));
      std::memcpy(to->nodes, from->nodes, size);
    }
    for (uint32_t i = 0; from && i < from->count; ++i) {
      ptb_entry_t &e = from->entries[i];
      if (e.flags & PTBE_F_DONE) continue;
      // A start goes to the preferred node and records it in serving; a stop reads serving, so it
      // follows the start even if preferred has changed since. No node is NO_NODE in the first
      // field but 0 in the second, hence the two tests.
      const uint16_t n = start ? e.preferred : e.serving;
      if (start ? n == NO_NODE : n == 0) continue;
      to->entries[to->count++] = {e.pd_id, n, get_pd_hop_count(e.pd_id), 0, 0, 0, 0};
      if (start) e.serving = n;  // the node the start went to
    }
  } else if (get_mnpd_id_from_node(static_cast<uint16_t>(node)) != NO_NODE) {
    to = ptb_new(1);
    const uint16_t pd = static_cast<uint16_t>(pd_id);
    to->entries[to->count++] = {pd, static_cast<uint16_t>(node), get_pd_hop_count(pd), 0, 0, 0, 0};
  } else {
    to = ptb_new(0);
    // A node outside peer domains becomes a list of one range with equal ends: node 7 gives 7 to
    // 7.
    to->nodes = static_cast<node_list_t *>(kvqd_malloc(sizeof(node_list_t) + sizeof(node_range_t)));
    to->nodes->count = 1;
    to->nodes->ranges[0] = {static_cast<uint16_t>(node), static_cast<uint16_t>(node)};
  }
  to->owner = c;
  return to;
}

}  // namespace

// A select string makes a kGenusSami request, null a kGenusUnsami one. The node argument picks the
// route: below zero this node alone, zero the registration's own targets, above zero that one
// node. The block is already queued when it is returned.
cmd_trkng_blk_t *cmdu_make_sami_cmd(cmd_trkng_blk_t *reg, int keep_reg, int node, int pd_id, int extend,
                                    const char *select) {
  const uint8_t genus = select ? kGenusSami : kGenusUnsami;
  const uint32_t slen = select ? static_cast<uint32_t>(std::strlen(select)) : 0;
  // The header takes 18 bytes and the text slen + 1, rounded up to a multiple of 8: a text of 10
  // characters needs 29 and gets 32. Without a text, the 18 bytes sit in a block of 24.
  const uint32_t len = select ? ((slen + 1 + 25) & ~7u) : 24;
  uint8_t *m = nullptr;
  cmd_trkng_blk_t *c = daemon_block(reg, genus, len, &m);
  uint32_t flags = 0;
  if (!keep_reg || !select) flags |= SAMI_F_NO_KEEP;
  if (extend) flags |= SAMI_F_EXTEND;
  vn::Writer w(vn::host_order());
  w.u32(len).u32(reg->index).u32(reg->seq).u32(flags).u16(static_cast<uint16_t>(slen));
  if (select) w.bytes(select, slen + 1);
  std::memcpy(m, w.data().data(), std::min<size_t>(w.size(), len));
  // This case must come before the test for a positive node, which would otherwise take these
  // registrations too and leave them without a peer domain block. A negative node falls through to
  // local processing.
  if ((reg->flags & (SCOPE_DM | RT_PEER_DOMAINS)) == (SCOPE_DM | RT_PEER_DOMAINS) && node >= 0) {
    c->ptb = dm_target(reg, c, node, pd_id, select != nullptr);
  } else if (node < 0) {
    c->flags |= CTB_F_LOCAL_ONLY;
    c->outstanding = 1;
    c->targets[0].outstanding = 1;
  } else if (node > 0) {
    // select_data holds the node number itself here, not a pointer, and CTB_F_SINGLE_NODE marks
    // that.
    c->flags = (c->flags & ~RT_NODES) | RT_NODES | CTB_F_SINGLE_NODE;
    c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(node));
  } else if (reg->flags & CTB_F_SINGLE_NODE) {
    c->flags |= CTB_F_SINGLE_NODE;
    c->select_data = reg->select_data;
  } else if ((reg->flags & RT_NODES) && reg->select_data) {
    // A copy of the registration's node list.
    auto *from = static_cast<const node_list_t *>(reg->select_data);
    const size_t size = sizeof(node_list_t) + sizeof(from->ranges[0]) * from->count;
    void *copy = kvqd_malloc(size);
    std::memcpy(copy, from, size);
    c->select_data = copy;
  }
  if (trc_on(TRC_SAMI, 0))
    tr_record_values_32_1(KVQD_TRC_COMP, 261, 4, c->index, reg->index, static_cast<uint32_t>(node), genus);
  rtg_queue(c);
  return c;
}

cmd_trkng_blk_t *cmdu_start_monitor_match_set(uint16_t class_id, const sami_record_t *rec) {
  // select_len + 24 rounded up to 8, so at least four zero bytes follow the text at offset 20: 10
  // characters make a command of 40 bytes, in which the text ends at 30.
  const uint32_t len = (rec->select_len + 31u) & ~7u;
  uint8_t *m = nullptr;
  cmd_trkng_blk_t *c = match_cmd(class_id, rec, 0x4023, len, true, &m);
  // Bit 0 carries SAMI_F_NO_KEEP: 3 with it, 2 without.
  const uint32_t opts = (rec->flags & SAMI_F_NO_KEEP) ? 3 : 2;
  std::memcpy(m + 16, &opts, 4);
  std::memcpy(m + 20, rec->select, rec->select_len);  // the zero is the buffer's
  // Called once the command and the slot's length are final. The block is returned without being
  // queued, unlike that of cmdu_make_sami_cmd.
  vqp_make_cmd_grp_pkt_hdr(c);
  return c;
}

cmd_trkng_blk_t *cmdu_stop_monitor_match_set(uint16_t class_id, const sami_record_t *rec) {
  uint8_t *m = nullptr;
  cmd_trkng_blk_t *c = match_cmd(class_id, rec, 0x4024, 16, false, &m);
  vqp_make_cmd_grp_pkt_hdr(c);
  return c;
}

// Tells the peer node behind a registration to unlink these resources. A session with a socket of
// its own, a registration without a command or an empty list returns at once, with nothing sent or
// reported.
void cmdu_send_rh_to_unlink_from_erl(cmd_trkng_blk_t *reg, rsrc_handle_cb_t *const *rhcbs, uint32_t count) {
  if (!reg->session || reg->session->socket >= 0 || !count || !reg->cmd_buf || !reg->cmd_buf->slots_used) return;
  const xcb_slot_t &cmd = reg->cmd_buf->slots[0];
  uint32_t id = 0, seq = 0;
  vn::Reader r(cmd.buf, cmd.length, vn::host_order());
  // Both words must be there, so a command under 24 bytes sends nothing.
  if (!r.peek_at(12, id) || !r.peek_at(20, seq)) return;
  std::vector<uint8_t> handles;
  handles.reserve(20ull * count);
  for (uint32_t i = 0; i < count; ++i) {
    // Null entries are skipped, which is why the number sent is worked out from the bytes
    // gathered: 60 bytes make 3 handles.
    if (!rhcbs[i]) continue;
    const auto *h = reinterpret_cast<const uint8_t *>(&rhcbs[i]->rh);
    handles.insert(handles.end(), h, h + sizeof(vn_resource_handle_t));
  }
  if (handles.empty()) return;
  sami_send_match(&cluster_domain_info[(reg->flags & SCOPE_DM) ? 1 : 0], reg->session->peer_node, id, seq,
                  handles.data(), static_cast<uint32_t>(handles.size() / 20), SAMI_MATCH_UNLINK, SAMI_OK, nullptr,
                  nullptr, 0, 0);
}
