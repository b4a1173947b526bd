// kvqd_vqpfmt: daemon-level and direct commands of validated client commands.
#define KVQD_SRC "kvqd_vqpfmt"
#include "kvqd_vqpfmt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_acl.h"
#include "kvqd_domain.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpval.h"
#include "kvqd_vqputils.h"

namespace {

constexpr uint32_t kNone = 0xffffffffu;
constexpr uint32_t kTypedValue = 11;  // options and inputs travel as structured data

// Client command fields read here.
enum : uint32_t {
  REG_FLAGS = 52, QA_OPTS = 32, VRH_COUNT = 32, VRH_HANDLES = 36,
  DEF_OPTS = 32, DEF_VALS = 48, UNDEF_OPTS = 56, SET_VALS = 56, ACT_INPUT = 56,
  ON_OPTS = 56, OFF_FLAGS = 52, ACL_TYPE = 56, SACL_FLAGS = 60, SACL_OFF = 64, SACL_LEN = 68
};

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
void put16(uint8_t *p, uint32_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }
uint32_t word(const uint8_t *cmd, uint32_t off) {
  uint32_t v = 0;
  cmd_word(cmd, off, &v);
  return v;
}
uint32_t code_of(const uint8_t *cmd) { return word(cmd, CMD_CODE) & CW_CODE_MASK; }

// A typed value at `at` of a direct command: type 11, then the client's 8-byte value.
void typed_value(uint8_t *m, uint32_t at, const uint8_t *cmd, uint32_t client_off) {
  put32(m, at, kTypedValue);
  uint64_t v = 0;
  cmd_word64(cmd, client_off, &v);
  std::memcpy(m + at + 8, &v, 8);
}

// The client's data area; empty when the command has none or it does not lie inside it.
struct DataArea {
  const uint8_t *p = nullptr;
  uint32_t len = 0;
};
DataArea client_data(const uint8_t *cmd) {
  DataArea a;
  uint32_t off = kNone, len = 0;
  if (cmd_word(cmd, CMD_DATA_OFF, &off) || cmd_word(cmd, CMD_DATA_LEN, &len) || off == kNone ||
      len == 0 || cmd_block(cmd, off, len, &a.p) != 0)
    return {};
  a.len = len;
  return a;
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

// A string the block takes over (an empty one when there is none), as a slot's contents.
void take_string(xcb_slot_t *slot, char **s) {
  if (*s) {
    uint32_t n = static_cast<uint32_t>(std::strlen(*s)) + 1;
    *slot = {n, *s, n};
    *s = nullptr;
  } else {
    auto *empty = static_cast<char *>(kvqd_malloc(1));
    empty[0] = 0;
    *slot = {1, empty, 1};
  }
}

// A further segment of a daemon-level command holding a string the block takes over.
void add_string_segment(cmd_trkng_blk_t *ctb, char **s) {
  xmit_cb_t *x = ctb->cmd_buf;
  KVQD_ASSERT(x && x->slots_used < x->slot_count, x, x ? x->slots_used : 0);
  take_string(&x->slots[x->slots_used++], s);
}

// The select string of a direct command by select: the last slot of the block's command
// buffer, which the command-buffer layout keeps free; the handle fetch takes it from there and
// the command group sent to the manager does not include it.
void select_to_last_slot(cmd_trkng_blk_t *ctb, char **s) {
  xmit_cb_t *x = ctb->cmd_buf;
  KVQD_ASSERT(x && x->slots_used < x->slot_count, x, x ? x->slots_used : 0);
  xcb_slot_t *last = &x->slots[x->slot_count - 1];
  KVQD_ASSERT(!last->buf, ctb->index, x->slot_count);
  take_string(last, s);
}

// The block's own command.
void only_command(const cmd_trkng_blk_t *ctb, uint32_t n) {
  KVQD_ASSERT(n == 1 && ctb->target_count == 1, n, ctb->target_count);
}

void single_node(cmd_trkng_blk_t *ctb, uint32_t node, uint32_t flags) {
  ctb->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(node));
  ctb->flags |= flags;
}

// The block's peer-domain tracking block: the one validation made (taken over), or one for
// every peer domain of the class.
void take_ptb(cmd_trkng_blk_t *ctb, peer_domain_trkng_blk_t **validated) {
  KVQD_ASSERT(!ctb->ptb, ctb->index, ctb->class_id);
  peer_domain_trkng_blk_t *ptb = validated ? *validated : nullptr;
  if (ptb)
    *validated = nullptr;
  else
    ptb = alloc_ptb(ctb->class_id, nullptr);
  ptb->owner = ctb;
  ctb->ptb = ptb;
}

bool dm_peer_routing(const cmd_trkng_blk_t *ctb) {
  return (ctb->flags & SCOPE_DM) && (ctb->flags & RT_PEER_DOMAINS);
}

// Class queries and sets go to one node when nothing else names their targets.
bool class_query_or_set(uint32_t code) {
  return code == 14 || code == 15 || code == 32 || code == 58 || code == 59;
}

// Target step. Routing to nodes: one node becomes the block's single node, any other list is
// taken over as its select data; without a list, class queries and sets outside a local
// session go to this node. Peer-domain routing in a management-domain session: the validated
// peer-domain tracking block, else one for every domain of the class.
void target_step(cmd_trkng_blk_t *ctb, node_list_t **nodes, peer_domain_trkng_blk_t **ptb,
                 uint32_t single_flags, uint32_t code) {
  if (ctb->flags & RT_NODES) {
    if (nodes && *nodes) {
      node_list_t *l = *nodes;
      *nodes = nullptr;
      if (l->count == 1 && l->ranges[0].first == l->ranges[0].last) {
        single_node(ctb, l->ranges[0].first, single_flags);
        std::free(l);
      } else {
        ctb->select_data = l;
      }
    } else if (class_query_or_set(code) && (ctb->flags & (SCOPE_PD | SCOPE_DM))) {
      uint32_t node;
      if (ctb->flags & SCOPE_PD) {
        node = node_number_SR;
      } else {
        node = domain_local_node_number(domain_entry(1));
        if (!node) node = find_first_node_in_map_DD(ctb->class_id);
      }
      // Validation refuses a class that no managed node has; a map whose nodes all left the
      // node table still answers none, and none is no node to send to.
      if (node == NO_NODE) {
        if (trc_on(TRC_VQP, 0))
          trc_printf("vqp: block %u: class %u has no serving node\n", ctb->index, ctb->class_id);
        return;
      }
      single_node(ctb, node, CTB_F_SINGLE_NODE);
    }
    return;
  }
  if (dm_peer_routing(ctb)) take_ptb(ctb, ptb);
}

// Handle step: the command's handle is stored in the block. A later command of an ordered
// group was not checked (its class is the first command's): a handle that cannot be read or
// names no loaded class is sent under the block's class, for the manager to refuse, rather
// than ending the daemon on what a client sent.
void handle_step(cmd_trkng_blk_t *ctb, const uint8_t *cmd, bool checked) {
  vn_resource_handle_t rh{};
  const bool readable = cmd_handle(cmd, CMD_TARGET, &rh) == 0;
  KVQD_ASSERT(readable || !checked, ctb->index, 0);
  if (!readable || !vqp_class(vn_rh_half(&rh, 0) & VN_RH_CLASS_ID_MASK)) {
    uint16_t h0 = static_cast<uint16_t>((vn_rh_half(&rh, 0) & ~VN_RH_CLASS_ID_MASK) | ctb->class_id);
    std::memcpy(&rh.header, &h0, 2);
  }
  const uint32_t stored = cmdu_assign_rsrc_hndls(ctb, &rh, 1);
  // A globalized handle in a management domain is skipped when its peer domain has no preferred
  // node. Validation made sure a checked cluster handle has one; a node's handle may still name
  // a node whose domain has none (or a node in no domain), which comes from what the client
  // sent and must not end the daemon. Every other handle is stored.
  const bool may_skip = dm_peer_routing(ctb) && (vn_rh_half(&rh, 0) & VN_RH_HAS_NODE_ID);
  KVQD_ASSERT(stored == 1 || !checked || may_skip, stored, ctb->index);
  if (stored != 1 && trc_on(TRC_VQP, 0))
    trc_printf("vqp: block %u: handle of class %u not placed\n", ctb->index,
               vn_rh_half(&rh, 0) & VN_RH_CLASS_ID_MASK);
}

void trace_formatted(const cmd_trkng_blk_t *ctb, const uint8_t *first, uint32_t len,
                     const char *select = nullptr) {
  if (!trc_on(TRC_VQP, 1)) return;
  uint32_t code = 0;
  if (len >= 8) std::memcpy(&code, first + 4, 4);
  trc_printf("vqp: block %u formatted 0x%08x, %u bytes%s%s\n", ctb->index, code, len,
             select ? ", select " : "", select ? select : "");
}

std::vector<int32_t> sorted_ids(const vqp_id_list_t &l) {
  std::vector<int32_t> ids(l.ids, l.ids + l.count);
  std::sort(ids.begin(), ids.end());
  return ids;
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
  uint32_t rflags = word(cmd, REG_FLAGS);
  if (ctb->version < 22) rflags &= 0xfu;
  else if (!d->exprs.rearm) rflags &= ~0x10u;
  ctb->func_level = (rflags & 0x10u) ? 14 : (d->kind == 'p' || d->kind == 'P') ? 9 : 0;
  if ((cw & CW_CODE_MASK) == 4)
    handle_step(ctb, cmd, true);
  else
    target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE, cw & CW_CODE_MASK);
  std::vector<int32_t> ids = sorted_ids(d->attrs);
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
  const char *sel = by_select ? d->select : nullptr;
  trace_formatted(ctb, m, len, sel);
  if (by_select) {
    add_string_segment(ctb, &d->select);
    add_string_segment(ctb, &d->client_select);
  }
}

void vqpfmt_qevent(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  ctb->genus = CTB_GENUS_QEVENT;
  ctb->class_id = KVQ_NO_CLASS_ID;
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
  ctb->class_id = KVQ_NO_CLASS_ID;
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
  target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE, 62);
  uint8_t *m = daemon_cmd(ctb, 16, 2);
  put32(m, 0, 16);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, d->perm_mask);
  trace_formatted(ctb, m, 16, d->select);
  add_string_segment(ctb, &d->select);
}

void vqpfmt_query_d_attrs(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_query_attrs_t *>(data);
  const uint32_t code = code_of(cmd);
  ctb->genus = CTB_GENUS_QDA;
  ctb->class_id = d->class_id;
  if (code == 11) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  if (d->kind == 'D') ctb->flags |= CTB_F_CLASS_LEVEL;
  if (code == 13)
    handle_step(ctb, cmd, true);
  else
    target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE, code);
  std::vector<int32_t> ids = sorted_ids(d->attrs);
  const uint32_t na = static_cast<uint32_t>(ids.size());
  // One bit per attribute of the kind; ids are indexes, but the map covers every id given.
  uint32_t bits = d->class_attr_count;
  for (int32_t id : ids) bits = std::max(bits, static_cast<uint32_t>(id) + 1);
  const uint32_t map_len = (bits + 31) / 32 * 4;
  const uint32_t len = round8(24 + 4 * na + map_len);
  uint8_t *m = daemon_cmd(ctb, len, code == 11 ? 2 : 1);
  put32(m, 0, len);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  m[12] = static_cast<uint8_t>(d->kind);
  put32(m, 16, 24 + 4 * na);
  put32(m, 20, na);
  uint8_t *map = m + 24 + 4 * na;
  for (uint32_t i = 0; i < na; ++i) {
    const uint32_t id = static_cast<uint32_t>(ids[i]);
    put32(m, 24 + 4 * i, id);
    uint32_t w;
    std::memcpy(&w, map + 4 * (id / 32), 4);
    w |= 1u << (id % 32);
    std::memcpy(map + 4 * (id / 32), &w, 4);
  }
  trace_formatted(ctb, m, len, code == 11 ? d->select : nullptr);
  if (code == 11) add_string_segment(ctb, &d->select);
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
  put32(m, 12, word(cmd, QA_OPTS));  // the query-definition options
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

void vqpfmt_val_rsrc_handles(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  ctb->genus = CTB_GENUS_VALRH;
  ctb->class_id = KVQ_NO_CLASS_ID;
  ctb->flags |= CTB_F_LOCAL_ONLY;
  const log_conn_cb *lc = ctb->session;
  const uint32_t scope = ctb->flags & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM);
  // Only the handles that lie inside the command are read.
  uint32_t count = word(cmd, VRH_COUNT);
  const uint32_t len = cmd_get_len(cmd);
  const uint32_t fit = len > VRH_HANDLES ? (len - VRH_HANDLES) / CMD_HANDLE_LEN : 0;
  count = std::min(count, fit);
  struct Group {
    uint16_t node, class_id;
    uint32_t routing;
    std::vector<vn_resource_handle_t> rhs;
  };
  std::vector<Group> groups;
  std::vector<vn_resource_handle_t> bad;
  for (uint32_t i = 0; i < count; ++i) {
    vn_resource_handle_t rh;
    cmd_handle(cmd, VRH_HANDLES + i * CMD_HANDLE_LEN, &rh);
    const uint16_t h0 = vn_rh_half(&rh, 0);
    const uint16_t cid = h0 & VN_RH_CLASS_ID_MASK;
    rsrc_class_ctrl *cc = vqp_class(cid);
    uint32_t routing = 0;
    if (!cc || vqp_get_routing_type(lc, cid, &routing, nullptr) != 0) {
      bad.push_back(rh);
      continue;
    }
    uint32_t node = 0;
    bool placed = true;
    if (routing == RT_NODES) {
      if (h0 & VN_RH_HAS_NODE_ID) {
        const uint64_t id = (static_cast<uint64_t>(rh.id[0]) << 32) | rh.id[1];
        const cluster_domain_info_t *dom = vqp_session_domain(lc);
        if (domain_node_count(dom)) {
          node = get_node_num_from_ID(dom, id);
          placed = node != 0 && node != NO_NODE;
        } else {
          placed = id == node_ID;
        }
      } else {
        placed = !(cc->rc.rc_props & CP_MtypDivided);
      }
    } else if (routing == RT_PEER_DOMAINS && scope == SCOPE_DM) {
      uint16_t hops = 0;
      mn_pd_blk_t *pd = nullptr;
      node = get_preferred_node_in_pd(&rh, 0, NO_NODE, &hops, &pd);
      placed = node != NO_NODE;
    }
    if (!placed) {
      bad.push_back(rh);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group &x) {
      return x.node == node && x.class_id == cid;
    });
    if (g == groups.end())
      groups.push_back({static_cast<uint16_t>(node), cid, routing, {rh}});
    else
      g->rhs.push_back(rh);
  }
  const uint32_t ng = static_cast<uint32_t>(groups.size());
  const uint32_t mlen = ng ? VALRH_MSG_GROUPS + VALRH_GROUP_LEN * ng : 40;
  uint8_t *m = daemon_cmd(ctb, mlen, 2 + ng);
  xmit_cb_t *x = ctb->cmd_buf;
  auto segment = [x](uint32_t size) {
    xcb_slot_t &s = x->slots[x->slots_used++];
    s.buf = kvqd_malloc_clear(size);
    s.capacity = s.length = size;
    return static_cast<uint8_t *>(s.buf);
  };
  auto put_ref = [](uint8_t *at, const void *p) {
    const uint64_t v = reinterpret_cast<uintptr_t>(p);
    std::memcpy(at, &v, 8);
  };
  put32(m, 0, mlen);
  put32(m, 4, word(cmd, CMD_CODE));
  put32(m, 8, word(cmd, CMD_ID));
  put32(m, 12, static_cast<uint32_t>(bad.size()));
  if (!bad.empty()) {
    uint8_t *b = segment(static_cast<uint32_t>(bad.size()) * CMD_HANDLE_LEN);
    std::memcpy(b, bad.data(), bad.size() * CMD_HANDLE_LEN);
    put_ref(m + 16, b);
  }
  put32(m, 24, ng);
  for (uint32_t j = 0; j < ng; ++j) {
    const Group &g = groups[j];
    const uint32_t k = static_cast<uint32_t>(g.rhs.size());
    const uint32_t clen = round8(12 + CMD_HANDLE_LEN * k);
    uint8_t *c = segment(clen);
    put32(c, 0, clen);
    put16(c, 4, KVQ_CMD_VALIDATE_HANDLES);
    put32(c, 8, k);
    std::memcpy(c + 12, g.rhs.data(), k * CMD_HANDLE_LEN);
    uint8_t *e = m + VALRH_MSG_GROUPS + VALRH_GROUP_LEN * j;
    put16(e, 0, g.node);
    put16(e, 2, g.class_id);
    put32(e, 4, g.routing);
    put32(e, 8, clen);
    put_ref(e + 16, c);
  }
  trace_formatted(ctb, m, mlen);
}

// ---- direct commands ------------------------------------------------------------------------

namespace {
uint8_t *direct_cmd(cmd_trkng_blk_t *ctb, uint32_t len, uint16_t code) {
  xcb_slot_t *s = vqp_get_next_cmd_buf(ctb, len, ctb->target_count);
  auto *m = static_cast<uint8_t *>(s->buf);
  std::memset(m, 0, len);
  s->length = len;
  put32(m, 0, len);
  put16(m, 4, code);
  return m;
}

// A direct command sets the block up on the block's first command; a later command of a group
// joins the block as its first command made it. True for the first command.
bool first_direct(cmd_trkng_blk_t *ctb, uint16_t class_id) {
  if (ctb->cmd_buf) {
    KVQD_ASSERT(ctb->genus == CTB_GENUS_DIRECT, ctb->genus, ctb->index);
    return false;
  }
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = class_id;
  return true;
}

// Later commands of a single-node group were each checked; those of an ordered group were
// not (they take the first command's class).
bool checked(const cmd_trkng_blk_t *ctb, bool first) {
  return first || (ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP);
}

// The attribute entries of a define or set at `at`: id, type and the client's value. The
// converted node-ID value goes behind the client's data area, at `conv_off` from the start of
// the command's data. Returns the number written.
uint32_t put_entries(uint8_t *m, uint32_t at, const uint8_t *cmd, uint32_t entries_off,
                     const vqp_av_result_t &v, uint32_t conv_off, bool skip_apd) {
  uint32_t written = 0;
  for (uint32_t i = 0; i < v.ids.count; ++i) {
    const int32_t id = v.ids.ids[i];
    if (skip_apd && id == ATTR_ID_APD) continue;
    uint8_t *e = m + at + 16 * written++;
    const uint32_t client = entries_off + i * CMD_AV_ENTRY_LEN;
    put32(e, 0, static_cast<uint32_t>(id));
    if (v.nid_value && i == v.nid_entry) {
      put32(e, 4, VN_UINT64_ARRAY);
      put32(e, 8, conv_off);
      put32(e, 12, v.nid_size);
    } else {
      put32(e, 4, word(cmd, client + 8));
      uint64_t val = 0;
      cmd_word64(cmd, client + 16, &val);
      std::memcpy(e + 8, &val, 8);
    }
  }
  return written;
}

// The data of a direct command at `at`: the client's data area, then the converted value.
void put_data(uint8_t *m, uint32_t at, const DataArea &a, const vqp_av_result_t *v) {
  if (a.len) std::memcpy(m + at, a.p, a.len);
  if (v && v->nid_value) std::memcpy(m + at + round8(a.len), v->nid_value, v->nid_size);
}
uint32_t data_len(const DataArea &a, const vqp_av_result_t *v) {
  return v && v->nid_value ? round8(a.len) + v->nid_size : a.len;
}
}  // namespace

void vqpfmt_enumerate(const uint8_t *, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_enumerate_t *>(data);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_CLASS_LEVEL;
  if (d->targets.nodes && d->targets.nodes->count == 0) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE | CTB_F_CLASS_LEVEL, 9);
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
  if (ptb && ptb->count == 0 && !ptb->nodes) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  const char *sel = d->select && *d->select ? d->select : nullptr;
  if (!sel) {
    trace_formatted(ctb, direct_cmd(ctb, 8, KVQ_CMD_ENUMERATE), 8);
    return;
  }
  uint32_t slen = static_cast<uint32_t>(std::strlen(sel));
  uint32_t len = round8(slen + 12);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_ENUMERATE_SELECT);
  std::memcpy(m + 8, sel, slen + 1);
  trace_formatted(ctb, m, len, sel);
}

void vqpfmt_refresh_cfg(const uint8_t *, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  only_command(ctb, n);
  auto *d = static_cast<vqpvd_class_t *>(data);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = d->class_id;
  ctb->flags |= CTB_F_CLASS_LEVEL;
  if (dm_peer_routing(ctb)) take_ptb(ctb, nullptr);
  trace_formatted(ctb, direct_cmd(ctb, 8, KVQ_CMD_REFRESH_CONFIG), 8);
}

void vqpfmt_query_p_attrs(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t) {
  auto *d = static_cast<vqpvd_query_attrs_t *>(data);
  const uint32_t code = code_of(cmd);
  const bool first = first_direct(ctb, d->class_id);
  if (d->nnl_requested) ctb->flags |= CTB_F_NODE_ATTR;
  if (first) {
    if (code == 10) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
    if (d->kind == 'P') ctb->flags |= CTB_F_CLASS_LEVEL;
    if (code != 12) target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE, code);
  }
  if (code == 12) handle_step(ctb, cmd, checked(ctb, first));
  std::vector<int32_t> ids = sorted_ids(d->attrs);
  const uint32_t na = static_cast<uint32_t>(ids.size());
  const uint32_t len = round8(12 + 4 * na);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_GET_ATTRS);
  put32(m, 8, na);
  for (uint32_t i = 0; i < na; ++i) put32(m, 12 + 4 * i, static_cast<uint32_t>(ids[i]));
  const char *sel = first && code == 10 ? d->select : nullptr;
  trace_formatted(ctb, m, len, sel);
  if (first && code == 10) select_to_last_slot(ctb, &d->select);
}

void vqpfmt_set_attrs(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t) {
  auto *d = static_cast<vqpvd_set_attrs_t *>(data);
  const uint32_t code = code_of(cmd);
  const bool first = first_direct(ctb, d->class_id);
  if (first) {
    if (code == 30) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
    if (d->kind == 'P') ctb->flags |= CTB_F_CLASS_LEVEL;
    if (code != 31) target_step(ctb, &d->targets.nodes, &d->targets.ptb, CTB_F_SINGLE_NODE, code);
  } else {
    // Single-node groups are made of sets by handle only.
    KVQD_ASSERT(!(ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP) || code == 31, code, ctb->index);
  }
  if (code == 31) handle_step(ctb, cmd, checked(ctb, first));
  const DataArea a = client_data(cmd);
  const uint32_t nv = d->values.ids.count;
  const uint32_t dlen = data_len(a, &d->values);
  const uint32_t at = 24 + 16 * nv;
  const uint32_t len = round8(at + dlen);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_SET_ATTRS);
  put32(m, 8, dlen ? at : kNone);
  put32(m, 12, dlen);
  put32(m, 16, nv);
  put_entries(m, 24, cmd, SET_VALS, d->values, round8(a.len), false);
  put_data(m, at, a, &d->values);
  const char *sel = first && code == 30 ? d->select : nullptr;
  trace_formatted(ctb, m, len, sel);
  if (first && code == 30) select_to_last_slot(ctb, &d->select);
}

void vqpfmt_define_rsrc(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  auto *d = static_cast<vqpvd_define_t *>(data);
  KVQD_ASSERT(n == 1 || (ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP), n, ctb->flags2);
  const bool first = first_direct(ctb, d->class_id);
  if (first) {
    ctb->flags |= CTB_F_CLASS_LEVEL;
    // A management-domain define goes to the peer domain its "ActivePeerDomain" names.
    if (dm_peer_routing(ctb))
      take_ptb(ctb, &d->ptb);
    else if ((ctb->flags & RT_NODES) && d->has_node)
      single_node(ctb, d->node, CTB_F_SINGLE_NODE);
  }
  const DataArea a = client_data(cmd);
  const uint32_t nv = d->values.ids.count;
  const uint32_t dlen = data_len(a, &d->values);
  const uint32_t at = 40 + 16 * nv;  // room for every given value
  const uint32_t len = round8(at + dlen);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_DEFINE);
  put32(m, 8, dlen ? at : kNone);
  put32(m, 12, dlen);
  typed_value(m, 16, cmd, DEF_OPTS);
  put32(m, 32, put_entries(m, 40, cmd, DEF_VALS, d->values, round8(a.len), true));
  put_data(m, at, a, &d->values);
  trace_formatted(ctb, m, len);
}

void vqpfmt_undefine_rsrc(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  auto *d = static_cast<vqpvd_undefine_t *>(data);
  KVQD_ASSERT(n == 1 || (ctb->flags2 & (CTB_F2_SINGLE_NODE_GROUP | CTB_F2_GROUPED_SET)), n,
              ctb->flags2);
  vn_resource_handle_t rh{};
  cmd_handle(cmd, CMD_TARGET, &rh);
  if (first_direct(ctb, d->class_id)) {
    ctb->flags |= CTB_F_CLASS_LEVEL;
    if (ctb->flags & RT_NODES) {
      uint32_t node = NO_NODE;
      const int mode = (ctb->flags & SCOPE_PD) ? 0 : (ctb->flags & SCOPE_DM) ? 1 : -1;
      if (mode >= 0) {
        cluster_domain_info_t *dom = domain_entry(mode);
        if (vn_rh_half(&rh, 0) & VN_RH_HAS_NODE_ID)
          node = get_node_num_from_ID(dom, (static_cast<uint64_t>(rh.id[0]) << 32) | rh.id[1]);
        else
          node = domain_local_node_number(dom);
      }
      single_node(ctb, node, CTB_F_SINGLE_NODE);
    } else if (dm_peer_routing(ctb)) {
      take_ptb(ctb, &d->ptb);
    }
  }
  const DataArea a = client_data(cmd);
  const uint32_t len = round8(56 + a.len);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_UNDEFINE);
  put32(m, 8, a.len ? 56 : kNone);
  put32(m, 12, a.len);
  typed_value(m, 16, cmd, UNDEF_OPTS);
  put32(m, 32, 1);
  std::memcpy(m + 36, &rh, CMD_HANDLE_LEN);
  put_data(m, 56, a, nullptr);
  trace_formatted(ctb, m, len);
}

void vqpfmt_invoke_action(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t) {
  auto *d = static_cast<vqpvd_action_t *>(data);
  const uint32_t code = code_of(cmd);
  const bool class_action = code == 34 || code == 52 || code == 61;
  const bool first = first_direct(ctb, d->class_id);
  if (class_action) {
    // Class actions are commands of their own.
    KVQD_ASSERT(first, code, ctb->index);
    ctb->flags |= CTB_F_CLASS_LEVEL;
    node_list_t **targets = d->nodes ? &d->nodes : &d->targets.nodes;
    target_step(ctb, targets, &d->targets.ptb, CTB_F_SINGLE_NODE | CTB_F_CLASS_LEVEL, code);
  } else {
    handle_step(ctb, cmd, checked(ctb, first));
  }
  int32_t id = d->action_id;
  if (class_action) {
    // The daemon's own class actions follow those of the class's file.
    const rsrc_class_ctrl *cc = vqp_class(d->class_id);
    const int32_t firstd = cc ? cc->num_file_actionsC : -1;
    if (cc && firstd < cc->rc.rc_num_actionsC) {
      if (id == firstd) id = KVQ_DAEMON_ACTION_1;
      else if (id == firstd + 1) id = KVQ_DAEMON_ACTION_2;
    }
  }
  const DataArea a = client_data(cmd);
  const uint32_t len = round8(40 + a.len);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_INVOKE_ACTION);
  put32(m, 8, a.len ? 40 : kNone);
  put32(m, 12, a.len);
  put32(m, 16, static_cast<uint32_t>(id));
  typed_value(m, 24, cmd, ACT_INPUT);
  put_data(m, 40, a, nullptr);
  trace_formatted(ctb, m, len);
}

namespace {
// Online, offline and reset address one resource each; the first names the block's class.
uint8_t *control_cmd(const uint8_t *cmd, cmd_trkng_blk_t *ctb, uint32_t fixed, uint16_t code,
                     const DataArea &a, uint32_t *len) {
  vn_resource_handle_t rh{};
  cmd_handle(cmd, CMD_TARGET, &rh);
  const uint16_t cid = vn_rh_half(&rh, 0) & VN_RH_CLASS_ID_MASK;
  const bool first = first_direct(ctb, vqp_class(cid) ? cid : ctb->class_id);
  handle_step(ctb, cmd, checked(ctb, first));
  *len = round8(fixed + a.len);
  uint8_t *m = direct_cmd(ctb, *len, code);
  put32(m, 8, a.len ? fixed : kNone);
  put32(m, 12, a.len);
  put_data(m, fixed, a, nullptr);
  return m;
}
}  // namespace

void vqpfmt_online(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t) {
  auto *d = static_cast<vqpvd_online_t *>(data);
  const uint32_t given = d ? d->count : 0;
  const uint32_t k = std::max(given, 1u);
  const DataArea a = client_data(cmd);
  uint32_t len;
  uint8_t *m = control_cmd(cmd, ctb, 40 + 8 * k, KVQ_CMD_ONLINE, a, &len);
  typed_value(m, 16, cmd, ON_OPTS);
  put32(m, 32, given);
  if (given) std::memcpy(m + 40, d->nodes, 8 * given);
  trace_formatted(ctb, m, len);
}

void vqpfmt_offline(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t) {
  const DataArea a = client_data(cmd);
  uint32_t len;
  uint8_t *m = control_cmd(cmd, ctb, 40, KVQ_CMD_OFFLINE, a, &len);
  put32(m, 16, word(cmd, OFF_FLAGS));
  typed_value(m, 24, cmd, ON_OPTS);
  trace_formatted(ctb, m, len);
}

void vqpfmt_reset(const uint8_t *cmd, void *, cmd_trkng_blk_t *ctb, uint32_t) {
  const DataArea a = client_data(cmd);
  uint32_t len;
  uint8_t *m = control_cmd(cmd, ctb, 32, KVQ_CMD_RESET, a, &len);
  typed_value(m, 16, cmd, ON_OPTS);
  trace_formatted(ctb, m, len);
}

namespace {
// Get and set ACL: always a block of their own, served by the daemon.
void acl_setup(const uint8_t *cmd, vqpvd_acl_t *d, cmd_trkng_blk_t *ctb, uint32_t n,
               uint32_t by_select, uint32_t by_handle) {
  only_command(ctb, n);
  const uint32_t code = code_of(cmd);
  first_direct(ctb, d->class_id);
  ctb->flags2 |= CTBFLAG2_DAEMON_DIRECT;
  ctb->func_level = 12;
  if (code == by_select) ctb->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
  else if (code != by_handle) ctb->flags |= CTB_F_CLASS_LEVEL;
  if (code == by_handle) {
    handle_step(ctb, cmd, true);
  } else {
    node_list_t **targets = d->nodes ? &d->nodes : &d->targets.nodes;
    target_step(ctb, targets, &d->targets.ptb, CTB_F_SINGLE_NODE, code);
  }
}

size_t empty_acl_len() {
  uint32_t n;
  std::memcpy(&n, acl_empty_acl, 4);
  return std::min<size_t>(4u + n, sizeof acl_empty_acl);
}
}  // namespace

void vqpfmt_get_acl(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  auto *d = static_cast<vqpvd_acl_t *>(data);
  acl_setup(cmd, d, ctb, n, 63, 64);
  uint8_t *m = direct_cmd(ctb, 16, KVQ_CMD_GET_ACL);
  put16(m, 8, static_cast<uint16_t>(d->acl_type));
  const bool sel = code_of(cmd) == 63;
  trace_formatted(ctb, m, 16, sel ? d->select : nullptr);
  if (sel) select_to_last_slot(ctb, &d->select);
}

void vqpfmt_set_acl(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n) {
  auto *d = static_cast<vqpvd_acl_t *>(data);
  acl_setup(cmd, d, ctb, n, 66, 67);
  // The shared ACL carries no ACL; no ACL given sends the daemon's empty one.
  const uint8_t *acl = nullptr;
  uint32_t alen = 0;
  if (!(word(cmd, SACL_FLAGS) & 0x1u)) {
    const uint32_t off = word(cmd, SACL_OFF), given = word(cmd, SACL_LEN);
    if (off != kNone && given && cmd_block(cmd, off, given, &acl) == 0) {
      alen = given;
    } else {
      acl = acl_empty_acl;
      alen = static_cast<uint32_t>(empty_acl_len());
    }
  }
  const uint32_t len = round8(16 + alen);
  uint8_t *m = direct_cmd(ctb, len, KVQ_CMD_SET_ACL);
  put16(m, 8, static_cast<uint16_t>(d->acl_type));
  put32(m, 12, alen);
  if (alen) std::memcpy(m + 16, acl, alen);
  const bool sel = code_of(cmd) == 66;
  trace_formatted(ctb, m, len, sel ? d->select : nullptr);
  if (sel) select_to_last_slot(ctb, &d->select);
}
