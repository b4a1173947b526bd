// kvqd_vqpfmt: daemon-level and direct commands of validated client commands.
#define KVQD_SRC "kvqd_vqpfmt"
#include "kvqd_vqpfmt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqpval.h"
#include "kvqd_vqputils.h"

namespace {

constexpr uint32_t kNone = 0xffffffffu;

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
uint32_t word(const uint8_t *cmd, uint32_t off) {
  uint32_t v = 0;
  cmd_word(cmd, off, &v);
  return v;
}

// A daemon-level command: a message buffer whose segments are the command and its strings.
uint8_t *daemon_cmd(cmd_trkng_blk_t *ctb, uint32_t len, uint32_t segments) {
  KVQD_ASSERT(!ctb->cmd_buf, ctb->index, 0);
  xmit_cb_t *x = alloc_xcb(nullptr, segments, static_cast<int>(len), 0);
  x->owner = ctb;
  x->slots_used = 1;
  x->slots[0].length = len;
  std::memset(x->slots[0].buf, 0, len);
  ctb->cmd_buf = x;
  return static_cast<uint8_t *>(x->slots[0].buf);
}

// A further segment holding a string the block takes over.
void add_string_segment(cmd_trkng_blk_t *ctb, char **s) {
  xmit_cb_t *x = ctb->cmd_buf;
  KVQD_ASSERT(x && x->slots_used < x->slot_count, x, x ? x->slots_used : 0);
  const char *text = *s ? *s : "";
  uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;
  xcb_slot_t &slot = x->slots[x->slots_used++];
  if (*s) {
    slot = {n, *s, n};
    *s = nullptr;
  } else {
    auto *empty = static_cast<char *>(kvqd_malloc(1));
    empty[0] = 0;
    slot = {1, empty, 1};
  }
}

// The block's own command.
void only_command(const cmd_trkng_blk_t *ctb, uint32_t n) {
  KVQD_ASSERT(n == 1 && ctb->target_count == 1, n, ctb->target_count);
}

// Target step, routing to nodes: one node becomes the block's single node, any other list is
// taken over as its select data.
void target_step(cmd_trkng_blk_t *ctb, vqp_node_sel_t *sel, uint32_t single_flags) {
  if (!(ctb->flags & 0x2000u) || !sel->nodes) return;
  node_list_t *l = sel->nodes;
  if (l->count == 1 && l->ranges[0].first == l->ranges[0].last) {
    ctb->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(l->ranges[0].first));
    ctb->flags |= single_flags;
    std::free(l);
  } else {
    ctb->select_data = l;
  }
  sel->nodes = nullptr;
}

void trace_formatted(const cmd_trkng_blk_t *ctb, const uint8_t *first, uint32_t len) {
  if (!trc_on(TRC_VQP, 1)) return;
  uint32_t code = 0;
  if (len >= 8) std::memcpy(&code, first + 4, 4);
  trc_printf("vqp: block %u formatted 0x%08x, %u bytes\n", ctb->index, code, len);
}

}  // namespace

// ---- daemon-level commands -------------------------------------------------------------------

void vqpfmt_register(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_register_t *>(data);
  const uint32_t cw = word(cmd, CMD_CODE);
  const bool by_select = cw == 0x48000003u;
  ctb->genus = CTB_GENUS_EVENT_REG;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  if (d->kind == 'D' || d->kind == 'P') ctb->flags |= CTB_F_CLASS_LEVEL;
  if (d->nnl_requested) ctb->flags |= CTB_F_NODE_ATTR;
  // Registration flags as this protocol level knows them.
  uint32_t rflags = word(cmd, 52);
  if (ctb->version < 22) rflags &= 0xfu;
  else if (!d->exprs.rearm) rflags &= ~0x10u;
  ctb->func_level = (rflags & 0x10u) ? 14 : (d->kind == 'p' || d->kind == 'P') ? 9 : 0;
  target_step(ctb, &d->targets, CTB_F_SINGLE_NODE);
  std::vector<int32_t> ids(d->attrs.ids, d->attrs.ids + d->attrs.count);
  std::sort(ids.begin(), ids.end());
  const uint32_t na = static_cast<uint32_t>(ids.size());
  const uint32_t elen = d->exprs.expr_len, rlen = d->exprs.rearm ? d->exprs.rearm_len : 0;
  const uint32_t len = round8(48 + 4 * na + elen + rlen);
  uint8_t *m = daemon_cmd(ctb, len, by_select ? 3 : 1);
  put32(m, 0, len);
  put32(m, 4, cw);
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, word(cmd, CMD_REG_ID));
  put32(m, 20, ctb->seq);
  put32(m, 24, rflags);
  m[28] = static_cast<uint8_t>(d->kind);
  put32(m, 32, static_cast<uint32_t>(d->exprs.attr_id));
  put32(m, 36, 48 + 4 * na);
  put32(m, 40, rlen ? 48 + 4 * na + elen : kNone);
  put32(m, 44, na);
  for (uint32_t i = 0; i < na; ++i) put32(m, 48 + 4 * i, static_cast<uint32_t>(ids[i]));
  std::memcpy(m + 48 + 4 * na, d->exprs.expr, elen);
  if (rlen) std::memcpy(m + 48 + 4 * na + elen, d->exprs.rearm, rlen);
  if (by_select) {
    add_string_segment(ctb, &d->select);
    add_string_segment(ctb, &d->client_select);
  }
  trace_formatted(ctb, m, len);
}

void vqpfmt_qevent(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  ctb->genus = CTB_GENUS_QEVENT;
  ctb->class_id = 0x1fff;
  ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  uint8_t *m = daemon_cmd(ctb, 32, 1);
  put32(m, 0, 32);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, word(cmd, CMD_REG_ID));
  m[20] = 'd';
  trace_formatted(ctb, m, 32);
}

void vqpfmt_unreg(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  ctb->genus = CTB_GENUS_UNREG;
  ctb->class_id = 0x1fff;
  ctb->flags |= CTB_F_LOCAL_ONLY;
  uint8_t *m = daemon_cmd(ctb, 24, 1);
  put32(m, 0, 24);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, word(cmd, CMD_REG_ID));
  trace_formatted(ctb, m, 24);
}

void vqpfmt_enumerate_perm(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_enumerate_t *>(data);
  ctb->genus = CTB_GENUS_ENUM_PERM;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  target_step(ctb, &d->targets, CTB_F_SINGLE_NODE);
  uint8_t *m = daemon_cmd(ctb, 16, 2);
  put32(m, 0, 16);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, d->perm_mask);
  add_string_segment(ctb, &d->select);
  trace_formatted(ctb, m, 16);
}

namespace {
void qdef_common(const uint8_t *cmd, vqpvd_qdef_t *d, cmd_trkng_blk_t *ctb, uint32_t n,
                 uint32_t w16, uint32_t kind20, uint32_t use24, bool sort_ids) {
  only_command(ctb, n);
  ctb->genus = CTB_GENUS_QDEF;
  ctb->class_id = d->class_id;
  std::vector<int32_t> ids(d->ids.ids, d->ids.ids + d->ids.count);
  if (sort_ids) std::sort(ids.begin(), ids.end());
  const uint32_t k = static_cast<uint32_t>(ids.size());
  const uint32_t len = k ? round8(32 + 4 * k) : 40;
  uint8_t *m = daemon_cmd(ctb, len, 1);
  put32(m, 0, len);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, word(cmd, 32));  // the query-definition options
  put32(m, 16, w16);
  m[20] = static_cast<uint8_t>(kind20);
  put32(m, 24, use24);
  put32(m, 28, k);
  for (uint32_t i = 0; i < k; ++i) put32(m, 32 + 4 * i, static_cast<uint32_t>(ids[i]));
  trace_formatted(ctb, m, len);
}
}  // namespace

void vqpfmt_qdef_class(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  qdef_common(cmd, static_cast<vqpvd_qdef_t *>(data), ctb, n, 0, 0, 0, true);
}
void vqpfmt_qdef_attr(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  auto *d = static_cast<vqpvd_qdef_t *>(data);
  qdef_common(cmd, d, ctb, n, 0, static_cast<uint8_t>(d->kind), 0, true);
}
void vqpfmt_qdef_sd(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  qdef_common(cmd, static_cast<vqpvd_qdef_t *>(data), ctb, n, 0, 0, word(cmd, 40), true);
}
void vqpfmt_qdef_vv(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  qdef_common(cmd, static_cast<vqpvd_qdef_t *>(data), ctb, n, 0, 0, word(cmd, 40), true);
}
void vqpfmt_qdef_action(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  // Action ids keep the order the client gave.
  qdef_common(cmd, static_cast<vqpvd_qdef_t *>(data), ctb, n, word(cmd, 40), 0, 0, false);
}

// ---- direct commands ------------------------------------------------------------------------

namespace {
uint8_t *direct_cmd(cmd_trkng_blk_t *ctb, uint32_t len, uint16_t code) {
  xcb_slot_t *s = vqp_get_next_cmd_buf(ctb, len, ctb->target_count);
  auto *m = static_cast<uint8_t *>(s->buf);
  std::memset(m, 0, len);
  s->length = len;
  put32(m, 0, len);
  std::memcpy(m + 4, &code, 2);
  return m;
}
}  // namespace

void vqpfmt_enumerate(const uint8_t *, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_enumerate_t *>(data);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_CLASS_LEVEL;
  if (d->targets.nodes && d->targets.nodes->count == 0) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  target_step(ctb, &d->targets, CTB_F_SINGLE_NODE | CTB_F_CLASS_LEVEL);
  const char *sel = d->select && *d->select ? d->select : nullptr;
  if (!sel) {
    trace_formatted(ctb, direct_cmd(ctb, 8, KVQ_CMD_ENUMERATE), 8);
    return;
  }
  uint32_t slen = static_cast<uint32_t>(std::strlen(sel));
  uint32_t len = round8(slen + 12);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_ENUMERATE_SELECT);
  std::memcpy(m + 8, sel, slen + 1);
  trace_formatted(ctb, m, len);
}

void vqpfmt_refresh_cfg(const uint8_t *, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_class_t *>(data);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_CLASS_LEVEL;
  // Management-domain sessions routing through peer domains also need a peer-domain tracking
  // block for every domain of the class; those blocks come with the peer layer.
  trace_formatted(ctb, direct_cmd(ctb, 8, KVQ_CMD_REFRESH_CONFIG), 8);
}
