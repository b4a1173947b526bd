// kvqd_vqputils (command part): targets of commands and the checks of their names, values and
// expressions against the loaded class definitions.
#define KVQD_SRC "kvqd_vqputils_cmd"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_vqp_exprname.h"
#include "kvqd_vqpval.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "vn/cu_error.h"
#include "vn/pmsg_cmds.h"

namespace {

// An rc_locator with this value means that the class has no locator attribute to restrict by node.
constexpr uint16_t kNoLocator = 65535;
// A management-node peer domain as a batch target value: this plus its id.
constexpr uint64_t kPeerTargetBase = 0xffff0000ull;

const char *loc(const log_conn_cb *lc) { return lc ? lc->locale : nullptr; }

// Handed to the expression library, so whatever it returns has to be released through the same
// table, either with mf_free or with cu_free_expr_1.
const cu_mem_funcs_t kMem = {kvqd_mem_funcs.mem_malloc, kvqd_mem_funcs.mem_free,
                             kvqd_mem_funcs.mem_realloc};

bool is_sd_type(int32_t t) { return t == VN_SD_PTR || t == VN_SD_PTR_ARRAY; }

// A persistent attribute of a class by id (resource kind), or null.
rsrc_pattr_t *pattr_by_id(rsrc_class_ctrl *cc, int32_t id) {
  for (uint32_t i = 0; i < cc->rc.rc_num_pattrs; ++i)
    if (cc->rc.u_rc_pattrs[i].ra_attr_id == id) return &cc->rc.u_rc_pattrs[i];
  // The two daemon-supplied attributes are kept in the class control block and not in the
  // definition array, so the loop above cannot find them. The node name list exists just for a
  // class with a node ID attribute.
  if (id == ATTR_ID_NNL && cc->node_ids_attr_id != -1) return &cc->node_name_list;
  if (id == ATTR_ID_APD) return &cc->active_peer_domain;
  return nullptr;
}

// The descriptor of the library error just left behind, in the client's locale.
cmd_err_desc_t *ced_from_cu_error(const char *locale) {
  cu_error_t *err = nullptr;
  cu_get_error_1(&err);
  // No error left behind (or one with more arguments than a descriptor holds) is still a
  // failed command, never a reason to end the daemon.
  cmd_err_desc_t *c = err && err->cu_arg_cnt <= CED_MAX_ARGS
                          ? vqp_make_ced_from_cu_error(locale, err)
                          : vqp_malformed_ced(locale);
  if (err) cu_rel_error_1(err);
  return c;
}

}  // namespace

cmd_err_desc_t *vqp_malformed_ced(const char *locale) { return vqp_make_ced(locale, 105, ""); }

// Null for an id out of range or a table not loaded. An entry within range may be null as well, so
// callers either assert or answer with an error.
rsrc_class_ctrl *vqp_class(uint32_t class_id) {
  if (!rsrc_class_ctrl_ptrs || class_id > CDB_max_class_id || class_id >= num_rsrc_class_ctrl_ptrs)
    return nullptr;
  return rsrc_class_ctrl_ptrs[class_id];
}

cluster_domain_info_t *vqp_session_domain(const log_conn_cb *lc) {
  return lc ? static_cast<cluster_domain_info_t *>(lc->domain_info) : nullptr;
}

// Yields 0 without a session, which equals none of the scopes tested below; code that has matched
// a scope may therefore read lc.
uint32_t vqp_session_scope(const log_conn_cb *lc) { return lc ? lc->flags & LCCB_F_SCOPES : 0; }

// ---- bit maps ---------------------------------------------------------------------------------

vqp_bit_map_t *alloc_bit_map(uint32_t highest) {
  // Bit numbers run from 0 to highest inclusive: 31 needs one word, 32 needs two.
  uint32_t words = highest / 32 + 1;
  auto *m = static_cast<vqp_bit_map_t *>(
      kvqd_malloc_clear(sizeof(vqp_bit_map_t) + words * sizeof(uint32_t)));
  m->words = words;
  m->highest = highest;
  return m;
}

void set_bit_map(vqp_bit_map_t *m, uint32_t n) {
  KVQD_ASSERT(n <= m->highest, n, m->highest);
  uint32_t bit = 1u << (n % 32);
  // count goes up for new bits alone, so it stays the exact number of set bits. The name lookup
  // and the list builder both depend on that.
  if (!(m->bits[n / 32] & bit)) {
    m->bits[n / 32] |= bit;
    m->count++;
  }
}

int test_bit_map(const vqp_bit_map_t *m, uint32_t n) {
  // A null map and a number beyond the map both read as "not set".
  return m && n <= m->highest && ((m->bits[n / 32] >> (n % 32)) & 1u);
}

namespace {
vqp_bit_map_t *alloc_domain_map(const cluster_domain_info_t *d) {
  // Bits are node numbers, the highest being the node count less one. A domain without nodes has
  // no map, and callers treat the null as "no node found".
  uint32_t size = domain_node_count(d);
  return size ? alloc_bit_map(size - 1) : nullptr;
}
// Takes over m: an empty map is freed, so the caller must go on with the returned pointer and not
// with its own.
vqp_bit_map_t *null_if_empty(vqp_bit_map_t *m) {
  if (m && m->count == 0) {
    std::free(m);
    return nullptr;
  }
  return m;
}
// A whole name in hexadecimal ("0x" optional), as a node ID.
bool hex_id(const char *s, uint64_t *id) {
  const char *p = s;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // strtoull would accept leading blanks and a sign, so the first character is checked here. It
  // also refuses a bare "0x".
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 16);
  // Refuses overflow and trailing characters: "1F" gives 31, "1Fx" is no id.
  if (errno || *end) return false;
  *id = v;
  return true;
}
const uint64_t *probe_numbers(const cu_expr_probe_t *p) {
  return reinterpret_cast<const uint64_t *>(reinterpret_cast<const uint8_t *>(p) + 16);
}
}  // namespace

// Turns names of nodes and node groups into a set of node numbers owned by the caller. In probe
// mode unknown names are skipped, because the names come from a selection that may match nothing.
// Otherwise the first useless name ends the call with null and is handed back through failing,
// which points into the caller's names.
vqp_bit_map_t *make_node_bit_map_from_names(const cluster_domain_info_t *d, int probe_mode,
                                            const char *const *names, uint32_t count,
                                            const char **failing) {
  if (failing) *failing = nullptr;
  vqp_bit_map_t *m = alloc_domain_map(d);
  if (!m) {
    if (!probe_mode && count && failing) *failing = names[0];
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char *name = names[i] ? names[i] : "";
    // Groups are tried first, so a group hides a node of the same name. The hexadecimal form is
    // the last resort and is not tried in probe mode.
    if (const node_group_t *g = get_node_group(d, name)) {
      // A group naming nothing new is as useless in a command as an unknown name.
      const uint32_t before = m->count;
      for (uint32_t k = 0; k < g->count; ++k)
        if (node_entry(d, g->nodes[k])) set_bit_map(m, g->nodes[k]);
      if (m->count != before || probe_mode) continue;
      if (failing) *failing = name;
      std::free(m);
      return nullptr;
    }
    node_ID_info_t *e = get_node_info_from_name(d, name);
    uint64_t id;
    if (!e && !probe_mode && hex_id(name, &id))
      e = get_nodeID_info_from_ID(d, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32));
    if (e) {
      set_bit_map(m, e->node_number);
      continue;
    }
    if (!probe_mode) {
      if (failing) *failing = name;
      std::free(m);
      return nullptr;
    }
  }
  return null_if_empty(m);
}

vqp_bit_map_t *make_node_bit_map_from_IDs(const cluster_domain_info_t *d,
                                          const cu_expr_probe_t *probe) {
  vqp_bit_map_t *m = alloc_domain_map(d);
  if (!m || !probe) return null_if_empty(m);
  const uint64_t *v = probe_numbers(probe);
  // Pairs {low, high}; a trailing odd word is ignored.
  for (uint32_t i = 0; i + 1 < probe->ep_value_count; i += 2) {
    uint64_t lo = v[i], hi = v[i + 1];
    // Accepts a single id or two neighbouring ones, such as {7, 7} or {7, 8}; wider ranges are
    // passed over and add no node.
    if (hi < lo || hi - lo > 1) continue;  // node IDs are not enumerable
    // The loop ends on equality inside the body: a condition id <= hi would never become false for
    // hi = 2^64 - 1.
    for (uint64_t id = lo;; ++id) {
      node_ID_info_t *e = get_nodeID_info_from_ID(d, static_cast<uint32_t>(id),
                                                  static_cast<uint32_t>(id >> 32));
      if (e && e->node_number <= m->highest) set_bit_map(m, e->node_number);
      if (id == hi) break;
    }
  }
  return null_if_empty(m);
}

vqp_bit_map_t *make_node_bit_map_from_node_numbers(const cluster_domain_info_t *d,
                                                   const cu_expr_probe_t *probe) {
  vqp_bit_map_t *m = alloc_domain_map(d);
  if (!m || !probe) return null_if_empty(m);
  const uint64_t *v = probe_numbers(probe);
  for (uint32_t i = 0; i + 1 < probe->ep_value_count; i += 2) {
    uint32_t lo = static_cast<uint16_t>(v[i]);
    uint64_t hi = v[i + 1];
    // Clamping keeps an open upper bound affordable: the pair {3, 4294967295} in a domain whose
    // highest number is 9 visits just 3 to 9.
    if (hi > m->highest) hi = m->highest;
    for (uint64_t n = lo; n <= hi; ++n)
      if (n && node_entry(d, static_cast<uint32_t>(n))) set_bit_map(m, static_cast<uint32_t>(n));
  }
  return null_if_empty(m);
}

// Replaces the set by the domain's remaining nodes and takes over m, which may come back changed
// or be freed. A null map counts as the empty set, so its inverse is every node entry of the
// domain.
vqp_bit_map_t *invert_node_bit_map(const cluster_domain_info_t *d, vqp_bit_map_t *m) {
  if (!m) {
    m = alloc_domain_map(d);
    if (!m) return nullptr;
    for (uint32_t w = 0; w < m->words; ++w) m->bits[w] = 0;
  }
  m->count = 0;
  for (uint32_t w = 0; w < m->words; ++w) m->bits[w] = ~m->bits[w];
  for (uint32_t n = 0; n < m->words * 32; ++n) {
    uint32_t bit = 1u << (n % 32);
    if (!(m->bits[n / 32] & bit)) continue;
    // Flipping whole words also sets bit 0, bits above highest and numbers with no node behind
    // them; these are cleared again and the count is rebuilt from the rest.
    if (n == 0 || n > m->highest || !node_entry(d, n))
      m->bits[n / 32] &= ~bit;
    else
      m->count++;
  }
  return null_if_empty(m);
}

// Consumes the map. Null yields an empty list and not null, so "no node" can still be told from
// "no restriction". Neighbouring numbers merge: 2, 3, 4 and 7 become {2,4} and {7,7}.
node_list_t *make_node_list_from_bit_map(vqp_bit_map_t *m) {
  if (!m) return alloc_node_list(0);
  // Ranges can be at most (set bits) long.
  node_list_t *l = alloc_node_list(m->count);
  l->count = 0;
  uint32_t used = 0;
  bool open = false;
  // Stops as soon as the set bits have been seen. Number 0 is skipped, as it is in the probes
  // above.
  for (uint32_t n = 1; n <= m->highest && used < m->count; ++n) {
    if (test_bit_map(m, n)) {
      ++used;
      if (open) {
        l->ranges[l->count - 1].last = static_cast<uint16_t>(n);
      } else {
        l->ranges[l->count++] = {static_cast<uint16_t>(n), static_cast<uint16_t>(n)};
        open = true;
      }
    } else {
      open = false;
    }
  }
  std::free(m);
  return l;
}

node_list_t *vqp_make_node_list_from_names(const cluster_domain_info_t *d,
                                           const char *const *names, uint32_t count,
                                           const char **failing) {
  vqp_bit_map_t *m = make_node_bit_map_from_names(d, 0, names, count, failing);
  // Null means failure. When failing is null too, there was no name to blame, as with a count of
  // zero.
  if (!m) return nullptr;
  return make_node_list_from_bit_map(m);
}

// ---- routing and batching ------------------------------------------------------------------------

uint32_t vqp_get_routing_type(const log_conn_cb *lc, uint32_t class_id, uint32_t *routing,
                              cmd_err_desc_t **ced) {
  rsrc_class_ctrl *cc = vqp_class(class_id);
  KVQD_ASSERT(cc != nullptr, class_id, 0);
  uint32_t props = cc->rc.rc_props;
  uint32_t scope = vqp_session_scope(lc);
  uint32_t r = 0;
  // A divided class is routed to nodes in any scope. A global one goes to peer domains in domain
  // scope, and in management scope when the session's version is at least 20; an older session
  // there needs a class with a locator. A class with neither property, or without that locator, is
  // refused.
  if (props & CP_MtypDivided) {
    r = RT_NODES;
  } else if (props & CP_MtypGlobal) {
    if (scope == SCOPE_PD || (scope == SCOPE_DM && lc->version >= 20))
      r = RT_PEER_DOMAINS;
    else if (scope == SCOPE_DM)
      r = cc->rc.rc_locator != kNoLocator ? RT_NODES : 0;
    else
      r = RT_NODES;
  }
  if (!r) {
    if (ced) *ced = vqp_make_ced(loc(lc), 151, "s", cc->rc.u_rc_name);
    return VQP_E_DM_SCOPE;
  }
  *routing = r;
  return 0;
}

namespace {
// Batch target in management scope with peer-domain routing: the one domain of the tracking
// block, its one single node, or without a block the handle's own domain (else its node).
uint64_t dm_peer_target(const vn_resource_handle_t *rh, const peer_domain_trkng_blk_t *ptb) {
  if (ptb) {
    // One domain entry counts as a single target only if no nodes are listed beside it. Zero tells
    // the caller that the block has several targets or none.
    if (ptb->count == 1 && (!ptb->nodes || ptb->nodes->count == 0))
      return kPeerTargetBase + ptb->entries[0].pd_id;
    const node_list_t *l = ptb->nodes;
    if (ptb->count == 0 && l && l->count == 1 && l->ranges[0].first == l->ranges[0].last &&
        l->ranges[0].first != 0)
      return l->ranges[0].first;
    return 0;
  }
  mn_pd_blk_t *pd = nullptr;
  // Without a block the handle decides. A domain found takes precedence over the node, since
  // commands for different nodes of one domain can then share a batch target.
  uint16_t node = get_preferred_node_in_pd(rh, PNP_OPT_DOMAIN, NO_NODE, nullptr, &pd);
  if (pd) return kPeerTargetBase + pd->id;
  return node != NO_NODE ? node : 0;
}
}  // namespace

void vqp_cmd_batch_via_rsrc_hndl(const log_conn_cb *lc, const vn_resource_handle_t *rh,
                                 const void *ptb, cmd_work_rec_t *rec) {
  // The record must come in ungrouped and with a group size of one. If no single target is found
  // it leaves unchanged, and the command is not batched by handle.
  KVQD_ASSERT(rec->grouping == 0xff && rec->group_size == 1, rec->grouping, rec->group_size);
  uint32_t scope = vqp_session_scope(lc);
  uint32_t routing = rec->block_flags & (RT_NODES | RT_PEER_DOMAINS);
  uint64_t v = 0;
  if (scope == SCOPE_LOCAL) {
    v = node_ID;
  } else if ((scope == SCOPE_PD || scope == SCOPE_DM) && routing == RT_NODES) {
    // The handle's two id words form the 64-bit node ID, the first word being the upper half. A
    // handle without a node ID is served by this node.
    if (vn_rh_half(rh, 0) & VN_RH_HAS_NODE_ID)
      v = (static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1];
    else
      v = node_ID;
    // A node ID with either half zero is not used as a target. Zero is also the "no target" value
    // tested below.
    if (!(v >> 32) || !(v & 0xffffffffu)) v = 0;
  } else if (scope == SCOPE_PD && routing == RT_PEER_DOMAINS) {
    if (node_number_SR >= 1) v = node_number_SR;
  } else if (scope == SCOPE_DM && routing == RT_PEER_DOMAINS) {
    v = dm_peer_target(rh, static_cast<const peer_domain_trkng_blk_t *>(ptb));
  }
  if (v) {
    rec->target_node = v;
    rec->grouping = 1;
    rec->handle = *rh;
    rec->has_handle = 1;
  }
}

// Says whether the target of a grouped record can take batches. A local session can always do so;
// otherwise the level of the target node or domain must be at least DFL_BATCH, and an unknown
// target counts as unable.
int vqp_cmd_batch_dfl_ok(const log_conn_cb *lc, const cmd_work_rec_t *rec) {
  uint32_t scope = vqp_session_scope(lc);
  if (scope == SCOPE_LOCAL) return 1;
  if (scope != SCOPE_PD && scope != SCOPE_DM) return 0;
  cluster_domain_info_t *d = vqp_session_domain(lc);
  if (!d) return 0;
  uint32_t routing = rec->block_flags & (RT_NODES | RT_PEER_DOMAINS);
  auto node_ok = [&](uint64_t v) -> int {
    node_ID_info_t *e = nullptr;
    // Target values up to 65535 are node numbers, those with upper bits set are node IDs. Anything
    // else finds no entry and gives 0. The local node is accepted without looking at its flags or
    // level.
    if (v >= 1 && v <= 65535) {
      if (v == domain_local_node_number(d)) return 1;
      e = node_entry(d, static_cast<uint32_t>(v));
    } else if (v >> 32) {
      e = get_nodeID_info_from_ID(d, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
      if (e && e->node_number == domain_local_node_number(d)) return 1;
    }
    return e && (e->flags & NODE_F_UP) && e->dfl >= DFL_BATCH;
  };
  if (routing == RT_NODES) return node_ok(rec->target_node);
  if (routing == RT_PEER_DOMAINS) {
    if (scope == SCOPE_PD) return peer_active_dfl() >= DFL_BATCH;
    if (rec->target_node <= 65535) return node_ok(rec->target_node);
    // Undoes kPeerTargetBase: 0xffff0005 shifted right by 16 is 0xffff, and its lower 16 bits give
    // domain 5.
    if ((rec->target_node >> 16) == 0xffffu) {
      const mn_pd_blk_t *pd = mnpd_by_id(static_cast<uint32_t>(rec->target_node & 0xffffu));
      return pd && pd->dfl >= DFL_BATCH;
    }
  }
  return 0;
}

// ---- select strings ------------------------------------------------------------------------------

void vqp_free_node_sel(vqp_node_sel_t *sel) {
  if (!sel) return;
  std::free(sel->nodes);
  sel->nodes = nullptr;
  free_ptb(sel->ptb);
  sel->ptb = nullptr;
}

namespace {

// Collects, while the library compiles a selection, what the later steps need: the locator used,
// the daemon-supplied attributes seen and the varieties common to the attributes. An id of -1
// means "not seen".
struct SelectCtx {
  rsrc_class_ctrl *cc;
  uint16_t class_id;
  int32_t locator_id = -1;
  int32_t nnl = -1;
  int32_t apd = -1;
  int32_t first = -1;
  // Counts uses of attributes other than the first. It separates "one attribute without
  // varieties", which is allowed, from "several attributes with no variety in common", which is an
  // error.
  uint32_t others = 0;
  uint64_t mask = 0;
  uint64_t scratch = 0;
};

uint64_t variety_mask(const variety_list_t *vl) {
  uint64_t m = 0;
  if (!vl) return m;
  for (uint32_t i = 0; i < vl->vl_count; ++i) {
    uint32_t lo = vl->vl_entries[i].vl_low_val, hi = vl->vl_entries[i].vl_high_val;
    // Variety v is bit v - 1, so 1 to 64 fit in the mask. Clamping both ends keeps the shift
    // within 0 to 63.
    if (lo < 1) lo = 1;
    if (hi > 64) hi = 64;
    for (uint32_t v = lo; v <= hi; ++v) m |= 1ull << (v - 1);
  }
  return m;
}

// Called by the expression compiler for the names in a selection. Zero accepts the name and fills
// in its id and type; any other value makes the compile fail. Besides answering it records the
// findings in SelectCtx.
int validate_select_cb(void *vctx, const char *name, uint32_t, int32_t parent,
                       cu_expr_name_t *answer) {
  auto *c = static_cast<SelectCtx *>(vctx);
  // A field of a structured attribute. parent is the id this callback gave for the attribute
  // itself, and the answered id is the field's index, which map_id_to_name uses later.
  if (parent != -1) {
    rsrc_pattr_t *pa = pattr_by_id(c->cc, parent);
    if (!pa || !is_sd_type(pa->ra_data_type)) return 2;
    int f = cdbi_get_sd_field_id(pa->u_ra_sd, name);
    if (f < 0) return 3;
    answer->data_type = pa->u_ra_sd->sd_fields[f].sd_field_type;
    answer->id = f;
    return 0;
  }
  rsrc_pattr_t *pa = cdbi_get_pattr_p(c->class_id, name, 'p');
  if (!pa) return 1;
  if (!(pa->ra_props & PATTR_SELECT)) return 4;
  rsrc_pattr_t *real = pa;
  if (pa->ra_attr_id == ATTR_ID_NNL) {
    c->nnl = ATTR_ID_NNL;
    // The node name list has no definition of its own to take varieties and locator property from,
    // so those of the node ID attribute stand in for it.
    real = pattr_by_id(c->cc, c->cc->node_ids_attr_id);
    if (!real) return 1;
  } else if (pa->ra_attr_id == ATTR_ID_APD) {
    c->apd = ATTR_ID_APD;
  }
  if (c->locator_id == -1 && cdbi_attr_is_locator(c->class_id, real->ra_attr_id))
    c->locator_id = pa->ra_attr_id;
  if (c->cc->max_variety > 1) {
    // The mask is the intersection over the attributes: varieties 1 to 3 (0x7) and 2 to 4 (0xe)
    // leave 2 and 3 (0x6). Classes with one variety skip this and keep mask 0.
    uint64_t m = variety_mask(real->u_ra_variety_list);
    if (c->first == -1) {
      c->mask = m;
    } else if (pa->ra_attr_id != c->first) {
      c->mask &= m;
      c->others++;
    }
  }
  if (c->first == -1) c->first = pa->ra_attr_id;
  answer->data_type = pa->ra_data_type;
  answer->id = pa->ra_attr_id;
  return 0;
}

struct ExpandCtx {
  const cluster_domain_info_t *d;
  rsrc_class_ctrl *cc;
};

// Gives the library the name to print for an id when it writes the expression out again. Null
// means that no name is known.
const char *map_id_to_name(void *vctx, int32_t id, int32_t parent, int32_t) {
  auto *x = static_cast<ExpandCtx *>(vctx);
  if (parent != -1) {
    rsrc_pattr_t *pa = pattr_by_id(x->cc, parent);
    if (pa && pa->u_ra_sd && id >= 0 && static_cast<uint32_t>(id) < pa->u_ra_sd->sd_count)
      return pa->u_ra_sd->sd_fields[id].u_sd_field_name;
    return nullptr;
  }
  if (id == ATTR_ID_APD) return "__ActivePeerDomain";
  // The node name list is printed under the name of the node ID attribute; translate_value turns
  // the compared names into IDs to match.
  if (id == ATTR_ID_NNL) id = x->cc->node_ids_attr_id;
  rsrc_pattr_t *pa = pattr_by_id(x->cc, id);
  return pa ? pa->u_ra_name : nullptr;
}

// One name to node IDs: a node of the domain, or without a domain the local node.
void add_name_ids(const cluster_domain_info_t *d, const char *name, uint64_t *ids, uint32_t *n,
                  uint32_t cap) {
  if (!name) return;
  // Without domain data the local node is the one name that can be resolved. An unresolved name
  // adds nothing, and the callers decide whether that is an error.
  if (!d || !domain_node_count(d)) {
    if (cmp_local_node_name(name) == 0 && *n < cap) ids[(*n)++] = node_ID;
    return;
  }
  node_ID_info_t *e = get_node_info_from_name(d, name);
  if (e && *n < cap) ids[(*n)++] = e->node_id;
}

// Replaces node names compared with the node name list by an array of node IDs, also when a single
// name was given. The array is released through free_value. Other ids and types are refused with
// -1.
int translate_value(void *vctx, int32_t id, int32_t, int32_t type, const vn_value_t *value,
                    int32_t *new_type, vn_value_t *new_value) {
  auto *x = static_cast<ExpandCtx *>(vctx);
  if (id != ATTR_ID_NNL) return -1;
  const char *one = nullptr;
  const vn_array_t *arr = nullptr;
  if (type == VN_CHAR_PTR)
    one = value->ptr_char;
  else if (type == VN_CHAR_PTR_ARRAY)
    arr = value->ptr_array;
  else
    return -1;
  uint32_t cap = arr ? arr->element_count : 1;
  // An empty array still needs one element for the value stored when no name resolves.
  if (cap == 0) cap = 1;
  auto *ids = static_cast<uint64_t *>(kvqd_malloc_clear(cap * sizeof(uint64_t)));
  uint32_t n = 0;
  if (one) add_name_ids(x->d, one, ids, &n, cap);
  if (arr)
    for (uint32_t i = 0; i < arr->element_count; ++i)
      add_name_ids(x->d, arr->elements[i].ptr_char, ids, &n, cap);
  // Dropping the comparison or leaving the array empty could change what the expression selects,
  // so a value that equals no node is put in.
  if (n == 0) ids[n++] = 0xFFFFFFFFFFFFFFFFull;  // matches no node
  auto *out = static_cast<vn_array_t *>(kvqd_malloc_clear(sizeof(vn_array_t) + n * 8));
  out->element_count = n;
  for (uint32_t i = 0; i < n; ++i) out->elements[i].val_uint64 = ids[i];
  std::free(ids);
  *new_type = VN_UINT64_ARRAY;
  new_value->ptr_array = out;
  return 0;
}

void free_value(void *, int32_t type, vn_value_t *value) {
  // Matches the single type translate_value hands out; another type would mean that the library
  // passes back something not allocated here.
  KVQD_ASSERT(type == VN_UINT64_ARRAY, type, 0);
  std::free(value->ptr_array);
  value->ptr_array = nullptr;
}

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s += buf;
}

}  // namespace

// Writes the varieties in mask as a condition ready to be put in front of the client's text. Mask
// 0x17 with count 5 holds 1, 2, 3 and 5 and gives "(Variety |< {1..3,5}) && "; two neighbours are
// listed singly.
void vqp_variety_text(uint64_t mask, uint32_t count, char *buf, size_t size) {
  std::string s = "(Variety |< {";
  // The mask has 64 bits, and a larger count would shift beyond its width.
  if (count > 64) count = 64;
  uint32_t v = 1;
  while (v <= count) {
    if (!(mask >> (v - 1) & 1)) {
      ++v;
      continue;
    }
    uint32_t end = v;
    while (end + 1 <= count && (mask >> end & 1)) ++end;
    if (end == v)
      appendf(s, "%u,", v);
    else if (end == v + 1)
      appendf(s, "%u,%u,", v, end);
    else
      appendf(s, "%u..%u,", v, end);
    v = end + 1;
  }
  if (s.back() == ',') s.pop_back();
  s += "}) && ";
  std::snprintf(buf, size, "%s", s.c_str());
}

namespace {

// The select string the managers receive: node restriction, variety restriction, the text.
char *alloc_select_str_buf(const cluster_domain_info_t *d, const cu_expr_t *compiled,
                           const char *text, const SelectCtx &c, const rsrc_pattr_t *node_attr,
                           int *lib_rc) {
  *lib_rc = 0;
  std::string s;
  bool restricted = false;
  if (node_attr) {
    // The type of the locator decides the form: node IDs are compared with a 64-bit value or with
    // the name __NodeID, other locators with the node number. For node 4 and a locator called Loc
    // this gives "(Loc |< {4}) && ".
    if (node_attr->ra_data_type == VN_UINT64_ARRAY) {
      if (domain_mode(d) == 1)
        appendf(s, "(%s |< {__NodeID}) && ", node_attr->u_ra_name);
      else
        appendf(s, "(%s |< {0x%016" PRIx64 "}) && ", node_attr->u_ra_name, node_ID);
    } else {
      appendf(s, "(%s |< {%d}) && ", node_attr->u_ra_name, static_cast<int>(node_number_SR));
    }
    restricted = true;
  }
  if (c.mask) {
    // The mask is filled while a text is compiled, so a mask without a text would mean a mixed-up
    // context.
    KVQD_ASSERT(text != nullptr, c.mask, 0);
    char buf[1024];
    vqp_variety_text(c.mask, c.cc->max_variety, buf, sizeof buf);
    s += buf;
    restricted = true;
  }
  if (text) {
    std::string body = text;
    // Rewriting is needed only if a daemon-supplied attribute occurs; otherwise the client's own
    // text goes out unchanged.
    if (compiled && (c.nnl != -1 || c.apd != -1)) {
      int32_t marks[2];
      uint32_t nm = 0;
      if (c.nnl != -1) marks[nm++] = ATTR_ID_NNL;
      if (c.apd != -1) marks[nm++] = ATTR_ID_APD;
      ExpandCtx x{d, c.cc};
      char *out = nullptr;
      int rc = cu_expand_expr_1(compiled, 1, &out, marks, c.nnl != -1 ? 1u : 0u, &x,
                                map_id_to_name, translate_value, free_value, &kMem);
      // The text comes from the client: a failure is answered, not asserted.
      if (rc != 0 || !out) {
        if (out) kMem.mf_free(out);
        *lib_rc = rc ? rc : CU_EXPR_E_CALLBACK;
        return nullptr;
      }
      body = out;
      kMem.mf_free(out);
    }
    // The parentheses keep the restrictions binding on the whole text. Without them "A || B"
    // behind "R && " would read as "(R && A) || B" and select outside the restriction.
    if (restricted)
      s += "(" + body + ")";
    else
      s += body;
  } else if (restricted) {
    // A restriction ends in " && ", four characters, which would dangle with no text behind it.
    s.erase(s.size() - 4);  // the trailing " && "
  }
  char *r = static_cast<char *>(kvqd_malloc(s.size() + 1));
  std::memcpy(r, s.c_str(), s.size() + 1);
  return r;
}

// The names of a string probe: offsets from the start of the value area.
const char **probe_names(const cu_expr_probe_t *p) {
  const uint8_t *area = reinterpret_cast<const uint8_t *>(p) + 16;
  // One element more than needed, so that a count of zero does not ask for zero bytes. The array
  // belongs to the caller, while the strings stay inside the probe and die with it.
  auto **v = static_cast<const char **>(kvqd_malloc_clear((p->ep_value_count + 1) * sizeof(char *)));
  for (uint32_t i = 0; i < p->ep_value_count; ++i) {
    uint32_t off;
    std::memcpy(&off, area + 4 * i, 4);
    v[i] = reinterpret_cast<const char *>(area + off);
  }
  return v;
}

const uint8_t vqp_probe_check[32] = {0, 0, 0, 0, 0, 2, 0, 2, 1, 1, 0, 1, 1, 1, 0, 2,
                                     0, 0, 0, 0, 0, 2, 0, 2, 1, 1, 0, 1, 1, 1, 0, 2};

}  // namespace

namespace {
// A peer's select string is the one the sender's managers get: its node restriction may
// name "__NodeID", its variety restriction "Variety" (a column of the managers' tables the
// class need not define), its expansion "__ActivePeerDomain". The managers evaluate those
// three; every other name is this node's class's.
constexpr char kExpandedApd[] = "__ActivePeerDomain";
// Ids for two names that have no attribute behind them. They lie close to the top of the int32
// range and differ from each other so that the compiler can keep the names apart.
constexpr int32_t kIdNodeId = 0x7ffffffd;
constexpr int32_t kIdVariety = 0x7ffffffc;
// Accepts the three manager names first and leaves the rest to validate_select_cb. As the expanded
// domain name is answered here, it does not mark c.apd, whereas the client's own spelling does and
// is refused afterwards.
int peer_select_cb(void *vctx, const char *name, uint32_t len, int32_t parent, cu_expr_name_t *answer) {
  if (parent == -1) {
    if (std::strcmp(name, kExpandedApd) == 0) {
      answer->data_type = VN_CHAR_PTR;
      answer->id = ATTR_ID_APD;
      return 0;
    }
    if (std::strcmp(name, "__NodeID") == 0) {
      answer->data_type = VN_UINT64;
      answer->id = kIdNodeId;
      return 0;
    }
    auto *c = static_cast<SelectCtx *>(vctx);
    // An attribute called Variety in the class wins over the manager column and is then checked
    // like other attributes.
    if (std::strcmp(name, "Variety") == 0 && !cdbi_get_pattr_p(c->class_id, name, 'p')) {
      answer->data_type = VN_UINT32;
      answer->id = kIdVariety;
      return 0;
    }
  }
  return validate_select_cb(vctx, name, len, parent, answer);
}
}  // namespace

uint32_t vqp_check_peer_select(uint16_t class_id, const char *select, const char *locale, cmd_err_desc_t **ced) {
  *ced = nullptr;
  rsrc_class_ctrl *cc = vqp_class(class_id);
  if (!cc) {
    *ced = vqp_make_ced(locale, 125, "");
    return VQP_E_MALFORMED;
  }
  // No selection at all is valid, but the class has been checked before that.
  if (!select || !*select) return 0;
  SelectCtx c;
  c.cc = cc;
  c.class_id = class_id;
  cu_expr_t *compiled = nullptr;
  int rc = cu_comp_expr_1(select, 1, peer_select_cb, &c, &compiled, &kMem);
  if (rc != 0) {
    *ced = ced_from_cu_error(locale);
    // Library codes are moved into a range of their own: code 7 from a selection comes back as
    // 0x60007, from an event expression as 0x50007.
    return static_cast<uint32_t>(rc) + 0x60000u;
  }
  // The compile served just to check the names; the peer's text is used as it came.
  cu_free_expr_1(compiled, &kMem);
  // The sender resolves the pseudo attributes into node identifiers before it sends.
  if (c.nnl != -1 || c.apd != -1) {
    *ced = vqp_make_ced(locale, 125, "");
    return VQP_E_EXPR_PSEUDO;
  }
  return 0;
}

// Checks a client's selection in four steps: compile it, make sure the attributes share a variety,
// work out which nodes it can concern, and build the text for the managers. On success the caller
// owns *rewritten, which stays null if there is neither a selection nor a node restriction, and
// sel->nodes.
uint32_t vqp_validate_select(const log_conn_cb *lc, const char *select, const vqp_target_t *t,
                             int, char **rewritten, vqp_node_sel_t *sel, cmd_err_desc_t **ced) {
  *rewritten = nullptr;
  sel->nodes = nullptr;
  rsrc_class_ctrl *cc = vqp_class(t->class_id);
  KVQD_ASSERT(cc != nullptr, t->class_id, 0);
  SelectCtx c;
  c.cc = cc;
  c.class_id = t->class_id;
  cu_expr_t *compiled = nullptr;
  if (select && *select) {
    int rc = cu_comp_expr_1(select, 1, validate_select_cb, &c, &compiled, &kMem);
    if (rc != 0) {
      *ced = ced_from_cu_error(loc(lc));
      return static_cast<uint32_t>(rc) + 0x60000u;
    }
    if (c.others && c.mask == 0) {
      cu_free_expr_1(compiled, &kMem);
      *ced = vqp_make_ced(loc(lc), 139, "s", select);
      return VQP_E_NO_VARIETY;
    }
  } else {
    // An empty selection is treated like a missing one, so the later tests need to look at the
    // pointer alone.
    select = nullptr;
  }
  const cluster_domain_info_t *d = vqp_session_domain(lc);
  vqp_bit_map_t *nmap = nullptr;
  // Whether the selection names the nodes it is for: only then is there a node list (which
  // may be empty: none of them serves). Without it the block goes to every node of the class.
  bool restricted = false;
  if (d && compiled) {
    // The case number combines domain mode, routing, use of the peer domain attribute, use of a
    // locator and the class's access property.
    uint32_t kase = static_cast<uint32_t>(domain_mode(d)) & 3u;
    if (t->routing == RT_PEER_DOMAINS) kase += 0x2;
    if (c.apd != -1) kase += 0x4;
    if (c.locator_id != -1) kase += 0x8;
    if (cc->rc.rc_props & CP_HasIWAccess) kase += 0x10;
    // The mask keeps the index within the 32 entries of the table whatever the sum is.
    int probe = vqp_probe_check[kase & 31];
    if (probe == 1) {
      cu_expr_probe_t *pr = nullptr;
      // Asks the library which values of the locator the selection can accept. A result without
      // values leaves the command unrestricted.
      int rc = cu_probe_expr_1(compiled, 1, c.locator_id, &pr, &kMem);
      if (rc != 0) {
        cu_free_expr_1(compiled, &kMem);
        *ced = ced_from_cu_error(loc(lc));
        return static_cast<uint32_t>(rc) + 0x60000u;
      }
      if (pr && pr->ep_value_count) {
        uint32_t err = 0;
        int base = cu_dtc_base_type(pr->ep_data_type);
        if (c.locator_id == ATTR_ID_NNL) {
          if (base != VN_CHAR_PTR) {
            *ced = vqp_make_ced(loc(lc), 143, "");
            err = VQP_E_NNL_TYPE;
          } else {
            const char **names = probe_names(pr);
            // Probe mode: a name that no node has simply matches nothing and must not fail the
            // command.
            nmap = make_node_bit_map_from_names(d, 1, names, pr->ep_value_count, nullptr);
            std::free(names);
          }
        } else if (base == VN_UINT64) {
          nmap = make_node_bit_map_from_IDs(d, pr);
          // With polarity unset the values are the wanted nodes, so finding none is an error. With
          // it set they are the excluded ones, and excluding nobody is legitimate.
          if (!nmap && !pr->ep_polarity) {
            *ced = vqp_make_ced(loc(lc), 149, "");
            err = VQP_E_NOT_NODES_ID;
          }
        } else if (base == VN_UINT32) {
          nmap = make_node_bit_map_from_node_numbers(d, pr);
          if (!nmap && !pr->ep_polarity) {
            int hi = static_cast<int>(domain_node_count(d)) - 1;
            *ced = vqp_make_ced(loc(lc), 148, "iis", hi, hi, select);
            err = VQP_E_NOT_NODES_NUM;
          }
        } else {
          *ced = vqp_make_ced(loc(lc), 68, "");
          err = VQP_E_LOCATOR_TYPE;
        }
        // Polarity turns the set round: with nodes 1 to 3 and value 2 excluded, nodes 1 and 3
        // remain. A null map becomes all nodes.
        if (!err && pr->ep_polarity) nmap = invert_node_bit_map(d, nmap);
        restricted = !err;
        kMem.mf_free(pr);
        if (err) {
          std::free(nmap);
          cu_free_expr_1(compiled, &kMem);
          return err;
        }
      } else if (pr) {
        kMem.mf_free(pr);
      }
    }
    // Probe 2 ("ActivePeerDomain") needs the management-node peer domains of the domain
    // layer; without them the selection is not narrowed by domain.
  }
  // A node list is built for node routing only. One of the two branches takes the map, so nmap
  // must not be used below.
  if (t->routing == RT_NODES && restricted) sel->nodes = make_node_list_from_bit_map(nmap);
  else std::free(nmap);

  const rsrc_pattr_t *node_attr = nullptr;
  uint32_t scope = vqp_session_scope(lc);
  // The managers' text is tied to this node in a local session, and in management scope for a
  // global class, provided that the class has a locator. Such a command gets a text even without a
  // selection.
  if (cc->rc.rc_locator != kNoLocator && t->routing == RT_NODES &&
      ((scope & SCOPE_LOCAL) || ((scope & SCOPE_DM) && (cc->rc.rc_props & CP_MtypGlobal))))
    node_attr = pattr_by_id(cc, cc->rc.rc_locator);
  if (select || node_attr) {
    int lib_rc = 0;
    *rewritten = alloc_select_str_buf(d, compiled, select, c, node_attr, &lib_rc);
    if (!*rewritten) {
      cu_free_expr_1(compiled, &kMem);
      // The node list was already made at this point, so a failed rewrite has to release it
      // together with the expression.
      vqp_free_node_sel(sel);
      *ced = ced_from_cu_error(loc(lc));
      return static_cast<uint32_t>(lib_rc) + 0x60000u;
    }
  }
  cu_free_expr_1(compiled, &kMem);
  return 0;
}

// Finds the class and routing a command is aimed at, by handle, class name or class name with
// selection, as told by the flag bits of the command word. The outputs are reset first so that a
// caller can release them after any error. class_id is set only once routing succeeded.
uint32_t vqp_val_cmd_target(const uint8_t *cmd, const log_conn_cb *lc, vqp_target_t *t,
                            char **rewritten, const char **select, vqp_node_sel_t *sel,
                            cmd_err_desc_t **ced) {
  *rewritten = nullptr;
  if (select) *select = nullptr;
  sel->nodes = nullptr;
  t->class_id = KVQ_NO_CLASS_ID;
  t->routing = 0;
  uint32_t cw = 0;
  cmd_word(cmd, CMD_CODE, &cw);
  // Neither bit set means that the target field holds a resource handle and not an offset to a
  // name.
  if (!(cw & (CW_CLASS | CW_SELECT))) {
    vn_resource_handle_t rh;
    if (cmd_handle(cmd, CMD_TARGET, &rh) != 0) {
      *ced = vqp_malformed_ced(loc(lc));
      return VQP_E_MALFORMED;
    }
    // The handle must be served in the session's domain before its class's routing is asked.
    uint32_t cid = 0;
    uint32_t e = check_resource_handle(&rh, &cid, ced, lc);
    if (e) return e;
    e = vqp_get_routing_type(lc, cid, &t->routing, ced);
    if (e) return e;
    t->class_id = static_cast<uint16_t>(cid);
    return 0;
  }
  const char *name;
  size_t len = 0;
  if (cmd_string_n(cmd, CMD_TARGET, &name, &len) != 0) {
    *ced = vqp_malformed_ced(loc(lc));
    return VQP_E_MALFORMED;
  }
  if (!name || !*name) {
    *ced = vqp_make_ced(loc(lc), 73, "");
    return VQP_E_CLASS_NAME;
  }
  int memo = 0;
  uint32_t cid = vqpval_class_id(name, len, &memo);
  // An id can be known by name and still have no loaded definition; both cases get the same
  // answer, with memo passed on for the message.
  if (cid == KVQ_NO_CLASS_ID || !vqp_class(cid)) {
    *ced = vqpval_class_missing(lc, name, len, memo);
    return VQP_E_NO_CLASS;
  }
  uint32_t e = vqp_get_routing_type(lc, cid, &t->routing, ced);
  if (e) return e;
  t->class_id = static_cast<uint16_t>(cid);
  if (!(cw & CW_SELECT)) return 0;
  rsrc_class_ctrl *cc = vqp_class(cid);
  // A selection picks among resources, so a class without any cannot be a target for it.
  if (!(cc->rc.rc_props & CP_HasResources)) {
    *ced = vqp_make_ced(loc(lc), 96, "s", cc->rc.u_rc_name);
    return VQP_E_NO_RESOURCES;
  }
  const char *s;
  if (cmd_string(cmd, CMD_SELECT, &s) != 0) {
    *ced = vqp_malformed_ced(loc(lc));
    return VQP_E_MALFORMED;
  }
  // Points into the command and is valid as long as the command is; *rewritten by contrast is an
  // allocation of its own.
  if (select) *select = s;
  e = vqp_validate_select(lc, s, t, cw == 0x48000003u, rewritten, sel, ced);
  if (e) return e;
  // After a successful selection *rewritten is non-null, so callers need no separate case for a
  // missing text.
  if (!*rewritten) {
    *rewritten = static_cast<char *>(kvqd_malloc_clear(1));
  }
  return 0;
}

// ---- attribute and action lists ------------------------------------------------------------------

void vqp_free_id_list(vqp_id_list_t *l) {
  // Leaves an empty, reusable list; the struct itself belongs to the caller.
  if (!l) return;
  std::free(l->ids);
  l->ids = nullptr;
  l->count = 0;
  l->nnl_mapped = 0;
}

namespace {

// The common part of persistent and dynamic attributes, so that the checks below need no separate
// code for each. name points into the class definition and is not to be freed.
struct AttrView {
  int32_t id;
  int32_t type;
  uint32_t var_type;  // dynamic only
  const char *name;
};

// Attribute `i` of a kind in definition order, false past the end.
bool attr_at(rsrc_class_ctrl *cc, char kind, uint32_t i, AttrView *a) {
  // Lower case stands for attributes of resources, upper case for those of the class; q and Q read
  // the same arrays as d and D, and the callers filter them further.
  switch (kind) {
    case 'p':
      if (i >= cc->rc.rc_num_pattrs) return false;
      *a = {cc->rc.u_rc_pattrs[i].ra_attr_id, cc->rc.u_rc_pattrs[i].ra_data_type, 0,
            cc->rc.u_rc_pattrs[i].u_ra_name};
      return true;
    case 'P':
      if (i >= cc->rc.rc_num_pattrsC) return false;
      *a = {cc->rc.u_rc_pattrsC[i].ra_attr_id, cc->rc.u_rc_pattrsC[i].ra_data_type, 0,
            cc->rc.u_rc_pattrsC[i].u_ra_name};
      return true;
    case 'd': case 'q':
      if (i >= cc->rc.rc_num_dattrs) return false;
      *a = {cc->rc.u_rc_dattrs[i].ra_attr_id, cc->rc.u_rc_dattrs[i].ra_data_type,
            cc->rc.u_rc_dattrs[i].ra_var_type, cc->rc.u_rc_dattrs[i].u_ra_name};
      return true;
    case 'D': case 'Q':
      if (i >= cc->rc.rc_num_dattrsC) return false;
      *a = {cc->rc.u_rc_dattrsC[i].ra_attr_id, cc->rc.u_rc_dattrsC[i].ra_data_type,
            cc->rc.u_rc_dattrsC[i].ra_var_type, cc->rc.u_rc_dattrsC[i].u_ra_name};
      return true;
  }
  return false;
}

bool find_attr(uint32_t class_id, char kind, const char *name, AttrView *a) {
  if (kind == 'p' || kind == 'P') {
    rsrc_pattr_t *p = cdbi_get_pattr_p(static_cast<kvq_resource_class_id_t>(class_id), name, kind);
    if (!p) return false;
    *a = {p->ra_attr_id, p->ra_data_type, 0, p->u_ra_name};
    return true;
  }
  // The lookup knows d and D only, so the query kinds are mapped to them here.
  char k = (kind == 'q' || kind == 'd') ? 'd' : 'D';
  rsrc_dattr_t *d = cdbi_get_dattr_p(static_cast<kvq_resource_class_id_t>(class_id), name, k);
  if (!d) return false;
  *a = {d->ra_attr_id, d->ra_data_type, d->ra_var_type, d->u_ra_name};
  return true;
}

bool contains(const int32_t *v, uint32_t n, int32_t x) {
  for (uint32_t i = 0; i < n; ++i)
    if (v[i] == x) return true;
  return false;
}

}  // namespace

// Turns attribute names into ids, or with a count of zero lists the kind's attributes. Named ones
// must exist, pass the sd_only and quantum filters and occur once; when listing, attributes that
// fail a filter are left out without an error. The caller frees out->ids, which may be null if the
// list is empty.
uint32_t vqp_validate_attrs(const log_conn_cb *lc, uint32_t cw, char kind, uint32_t class_id,
                            uint32_t count, const char *const *names, vqp_id_list_t *out,
                            cmd_err_desc_t **ced, int sd_only) {
  *out = {};
  rsrc_class_ctrl *cc = vqp_class(class_id);
  KVQD_ASSERT(cc != nullptr, class_id, 0);
  const bool persistent = kind == 'p' || kind == 'P';
  const bool no_quantum = kind == 'q' || kind == 'Q';
  // For these command words a request for the node name list is answered from the node ID
  // attribute, and nnl_mapped tells the caller to translate back.
  const bool map_nnl = cw == 0x48000003u || cw == 0x40000004u || cw == 0x8000000cu ||
                       cw == 0x8800000au;
  const bool query = cw == 0x8000000cu || cw == 0x8800000au;
  if (count) {
    auto *ids = static_cast<int32_t *>(kvqd_malloc_clear(count * sizeof(int32_t)));
    // Kept apart from ids because two requests may share an id without being duplicates, as
    // decided by `key` below.
    auto *keys = static_cast<int32_t *>(kvqd_malloc_clear(count * sizeof(int32_t)));
    uint32_t n = 0, err = 0;
    for (uint32_t i = 0; i < count && !err; ++i) {
      const char *name = names[i];
      AttrView a;
      if (!name || !*name) {
        *ced = vqp_make_ced(loc(lc), 85, "i", static_cast<int>(i));
        err = VQP_E_ATTR_NAME;
      } else if (!find_attr(class_id, kind, name, &a)) {
        *ced = vqp_make_ced(loc(lc), 86, "is", static_cast<int>(i), name);
        err = VQP_E_ATTR_UNKNOWN;
      } else if (sd_only && !is_sd_type(a.type)) {
        *ced = vqp_make_ced(loc(lc), 107, "s", name);
        err = VQP_E_NOT_SD;
      } else if (no_quantum && a.var_type == VAR_TYPE_QUANTUM) {
        *ced = vqp_make_ced(loc(lc), 99, "s", name);
        err = VQP_E_QUANTUM_QUERY;
      } else {
        int32_t id = a.id, key = a.id;
        if (persistent && a.id == ATTR_ID_NNL && map_nnl) {
          id = cc->node_ids_attr_id;
          // In a query the node name list and the node ID attribute may be asked for together,
          // although both yield the same id. In the other commands that pair would name one
          // attribute twice and is refused.
          key = query ? ATTR_ID_NNL : id;
          out->nnl_mapped = 1;
        }
        if (contains(keys, n, key)) {
          *ced = vqp_make_ced(loc(lc), 80, "s", name);
          err = VQP_E_DUP_ATTR;
        } else {
          keys[n] = key;
          ids[n++] = id;
        }
      }
    }
    std::free(keys);
    if (err) {
      std::free(ids);
      *out = {};
      return err;
    }
    out->count = n;
    out->ids = ids;
    return 0;
  }
  // All attributes of the kind, with the daemon-supplied ones where they apply.
  uint32_t total = 0;
  AttrView a;
  while (attr_at(cc, kind, total, &a)) ++total;
  // Two places more than the definitions, for the node name list and the active peer domain added
  // below.
  auto *ids = static_cast<int32_t *>(kvqd_malloc_clear((total + 2) * sizeof(int32_t)));
  uint32_t n = 0;
  for (uint32_t i = 0; attr_at(cc, kind, i, &a); ++i) {
    if (sd_only && !is_sd_type(a.type)) continue;
    if (no_quantum && a.var_type == VAR_TYPE_QUANTUM) continue;
    ids[n++] = a.id;
  }
  // The daemon-supplied attributes belong to resources only, hence kind p. A query gets the node
  // name list as the node ID attribute to fetch, command word 0x11 gets its own id.
  if (kind == 'p' && !sd_only && (query || cw == 0x11u)) {
    if (cc->node_ids_attr_id != -1) {
      if (query) {
        ids[n++] = cc->node_ids_attr_id;
        out->nnl_mapped = 1;
      } else {
        ids[n++] = ATTR_ID_NNL;
      }
    }
    ids[n++] = ATTR_ID_APD;
  }
  // Dynamic attributes can all have been filtered out, and that is an error; for persistent ones
  // an empty list is a valid result.
  if (!persistent && !sd_only && n == 0) {
    std::free(ids);
    *out = {};
    *ced = vqp_make_ced(loc(lc), 100, "s", cc->rc.u_rc_name);
    return VQP_E_NO_DYN_LEFT;
  }
  if (n == 0) {
    std::free(ids);
    ids = nullptr;
  }
  out->count = n;
  out->ids = ids;
  return 0;
}

namespace {
bool action_passes(const rsrc_action_t *ac, char kind, int sd_only) {
  if (!sd_only) return true;
  const sd_def_t *sd = (kind == 'i' || kind == 'I') ? ac->u_ac_sd_input : ac->u_ac_sd_resp;
  return sd != nullptr;
}
}  // namespace

// The counterpart for actions: names become ids in the order given, and a count of zero lists the
// actions that pass the filter. The first bad name ends the call with out still empty.
uint32_t vqp_validate_actions(const char *locale, char kind, uint32_t class_id, uint32_t count,
                              const char *const *names, vqp_id_list_t *out, cmd_err_desc_t **ced,
                              int sd_only) {
  *out = {};
  rsrc_class_ctrl *cc = vqp_class(class_id);
  KVQD_ASSERT(cc != nullptr, class_id, 0);
  const bool cls = kind == 'I' || kind == 'R';
  // The definition lookup takes c for class actions and r for resource actions, whichever of input
  // or response is asked for.
  const char look = cls ? 'c' : 'r';
  if (count) {
    auto *ids = static_cast<int32_t *>(kvqd_malloc_clear(count * sizeof(int32_t)));
    for (uint32_t i = 0; i < count; ++i) {
      const char *name = names[i];
      uint32_t err = 0;
      rsrc_action_t *ac = nullptr;
      if (!name || !*name) {
        *ced = vqp_make_ced(locale, 108, "i", static_cast<int>(i));
        err = VQP_E_ACTION_NAME;
      } else if (!(ac = cdbi_get_action_p(static_cast<kvq_resource_class_id_t>(class_id), name,
                                          look))) {
        *ced = vqp_make_ced(locale, 109, "s", name);
        err = VQP_E_ACTION_UNKNOWN;
      } else if (!action_passes(ac, kind, sd_only)) {
        bool in = kind == 'i' || kind == 'I';
        *ced = vqp_make_ced(locale, in ? 110 : 111, "s", name);
        err = in ? VQP_E_ACTION_NO_SDIN : VQP_E_ACTION_NO_SDRSP;
      }
      if (err) {
        std::free(ids);
        return err;
      }
      ids[i] = static_cast<int32_t>(ac->ac_action_id);
    }
    out->count = count;
    out->ids = ids;
    return 0;
  }
  uint32_t total = cls ? cc->rc.rc_num_actionsC : cc->rc.rc_num_actions;
  const rsrc_action_t *acts = cls ? cc->rc.u_rc_actionsC : cc->rc.u_rc_actions;
  // A class without actions is no error here: the list is empty, unlike the dynamic attributes
  // above.
  if (!total) return 0;
  auto *ids = static_cast<int32_t *>(kvqd_malloc_clear(total * sizeof(int32_t)));
  uint32_t n = 0;
  for (uint32_t i = 0; i < total; ++i)
    if (action_passes(&acts[i], kind, sd_only)) ids[n++] = static_cast<int32_t>(acts[i].ac_action_id);
  if (!n) {
    std::free(ids);
    ids = nullptr;
  }
  out->count = n;
  out->ids = ids;
  return 0;
}

// ---- attribute-value lists -----------------------------------------------------------------------

void vqp_free_av_result(vqp_av_result_t *r) {
  if (!r) return;
  vqp_free_id_list(&r->ids);
  std::free(r->nid_value);
  r->nid_value = nullptr;
  r->nid_size = 0;
}

namespace {
// The names of a relocatable string array held in the command's data area (its cell's words:
// the offset from the data area's start and the block's length); -1 when it is null or does
// not fit.
int data_string_array(const uint8_t *cmd, uint32_t voff, uint32_t vlen, std::string *bad,
                      const char ***names, uint32_t *count) {
  (void)bad;
  *names = nullptr;
  *count = 0;
  const uint8_t *arr;
  // The length test keeps the count readable and the subtraction of 8 below from wrapping.
  if (vn_pmsg_cmd_value_block(cmd, cmd_get_len(cmd), voff, vlen, &arr) != 0 || vlen < 8) return -1;
  const uint32_t alen = vlen;
  uint32_t n;
  std::memcpy(&n, arr, 4);
  // The array is a count, padded to 8 bytes, and 8-byte elements: 24 bytes hold two at most.
  // Dividing the room avoids the overflow that 8 * n could run into.
  if (n > (alen - 8) / 8) return -1;
  auto **v = static_cast<const char **>(kvqd_malloc_clear((n + 1) * sizeof(char *)));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off;
    std::memcpy(&off, arr + 8 + 8 * i, 4);
    // Offsets count from the start of the array, so anything below 8 would point into the count.
    // The search for the terminator stays within the block, which lets later code use the names as
    // plain strings.
    if (off < 8 || off >= alen || !std::memchr(arr + off, 0, alen - off)) {
      std::free(v);
      return -1;
    }
    v[i] = reinterpret_cast<const char *>(arr + off);
  }
  *names = v;
  *count = n;
  return 0;
}
// A value held in a block must lie inside the data area (offset 0xffffffff: a null value);
// a string ends inside its block.
bool value_in_data_area(const uint8_t *cmd, uint32_t type, uint32_t voff, uint32_t vlen) {
  // Values that are not pointers have no block behind them, so there is nothing to check.
  if (!cu_dtc_is_ptr(static_cast<int32_t>(type))) return true;
  const uint8_t *blk;
  int rc = vn_pmsg_cmd_value_block(cmd, cmd_get_len(cmd), voff, vlen, &blk);
  // A result of 1 is the null value and passes; other failures mean that the block does not fit. A
  // node name list is stricter, as data_string_array refuses null.
  if (rc != 0) return rc == 1;
  if (type == VN_CHAR_PTR) return std::memchr(blk, 0, vlen) != nullptr;
  return true;
}

}  // namespace

// Checks the attribute and value pairs of a command against the class and returns the ids in entry
// order. A node name list is replaced by the node ID attribute together with a converted array,
// and nid_entry says which entry that array belongs to. On an error out holds nothing to free.
uint32_t vqp_validate_attrs_vals(const log_conn_cb *lc, const uint8_t *cmd, char kind,
                                 uint32_t class_id, uint32_t count, uint32_t entries_off,
                                 vqp_av_result_t *out, cmd_err_desc_t **ced) {
  *out = {};
  rsrc_class_ctrl *cc = vqp_class(class_id);
  KVQD_ASSERT(cc != nullptr, class_id, 0);
  uint32_t len = cmd_get_len(cmd);
  // Dividing the remaining length by the entry size avoids the overflow of count *
  // CMD_AV_ENTRY_LEN. The first test keeps the subtraction from wrapping.
  if (entries_off > len || count > (len - entries_off) / CMD_AV_ENTRY_LEN) {
    *ced = vqp_malformed_ced(loc(lc));
    return VQP_E_MALFORMED;
  }
  // count + 1 keeps the size above zero for a command without entries.
  auto *ids = static_cast<int32_t *>(kvqd_malloc_clear((count + 1) * sizeof(int32_t)));
  auto *keys = static_cast<int32_t *>(kvqd_malloc_clear((count + 1) * sizeof(int32_t)));
  uint32_t err = 0, n = 0;
  for (uint32_t i = 0; i < count && !err; ++i) {
    uint32_t e = entries_off + i * CMD_AV_ENTRY_LEN;
    uint32_t type = 0, voff = 0, vlen = 0;
    const char *name;
    cmd_word(cmd, e + 8, &type);
    cmd_word(cmd, e + 16, &voff);
    cmd_word(cmd, e + 20, &vlen);
    if (cmd_string(cmd, e, &name) != 0) {
      *ced = vqp_malformed_ced(loc(lc));
      err = VQP_E_MALFORMED;
      break;
    }
    AttrView a;
    if (!name || !*name) {
      *ced = vqp_make_ced(loc(lc), 85, "i", static_cast<int>(i));
      err = VQP_E_ATTR_NAME;
    } else if (!find_attr(class_id, kind, name, &a)) {
      *ced = vqp_make_ced(loc(lc), 86, "is", static_cast<int>(i), name);
      err = VQP_E_ATTR_UNKNOWN;
    } else if (static_cast<int32_t>(type) != a.type) {
      *ced = vqp_make_ced(loc(lc), 95, "si", name, static_cast<int>(i));
      err = VQP_E_ATTR_TYPE;
    } else if (contains(keys, n, a.id)) {
      *ced = vqp_make_ced(loc(lc), 80, "s", name);
      err = VQP_E_DUP_ATTR;
    } else if (!value_in_data_area(cmd, type, voff, vlen)) {
      *ced = vqp_malformed_ced(loc(lc));
      err = VQP_E_MALFORMED;
    } else {
      keys[n] = a.id;
      int32_t id = a.id;
      if (a.id == ATTR_ID_NNL && kind == 'p') {
        id = cc->node_ids_attr_id;
        const char **names = nullptr;
        uint32_t nn = 0;
        if (data_string_array(cmd, voff, vlen, nullptr, &names, &nn) != 0) {
          *ced = vqp_malformed_ced(loc(lc));
          err = VQP_E_MALFORMED;
          break;
        }
        const cluster_domain_info_t *d = vqp_session_domain(lc);
        // nn was limited by the length of the block in the command, so the size cannot overflow.
        // The new array has the same shape, with an id in place of each offset: 3 names take 8 +
        // 24 = 32 bytes.
        uint32_t size = 8 + 8 * nn;
        auto *arr = static_cast<uint8_t *>(kvqd_malloc_clear(size));
        std::memcpy(arr, &nn, 4);
        for (uint32_t k = 0; k < nn && !err; ++k) {
          uint64_t nid[1];
          uint32_t got = 0;
          // Room for one id: got is 0 or 1, and 0 means that the node is unknown, which fails a
          // value being set although a selection tolerates it.
          add_name_ids(d, names[k], nid, &got, 1);
          if (!got) {
            *ced = vqp_make_ced(loc(lc), 144, "s", names[k]);
            err = VQP_E_NODE_NAME;
          } else {
            std::memcpy(arr + 8 + 8 * k, &nid[0], 8);
          }
        }
        std::free(names);
        if (err) {
          std::free(arr);
          break;
        }
        std::free(out->nid_value);
        out->nid_value = arr;
        out->nid_size = size;
        out->nid_entry = i;
      }
      ids[n++] = id;
    }
  }
  std::free(keys);
  if (err) {
    std::free(ids);
    // Also frees a node ID array converted before a later entry failed.
    vqp_free_av_result(out);
    return err;
  }
  out->ids.count = n;
  out->ids.ids = ids;
  return 0;
}

// ---- event expressions ---------------------------------------------------------------------------

void vqp_free_reg_exprs(vqp_reg_exprs_t *r) {
  if (!r) return;
  std::free(r->expr);
  std::free(r->rearm);
  r->expr = r->rearm = nullptr;
  r->expr_len = r->rearm_len = 0;
}

using ExprCtx = vqp_expr_ctx;

// Called for the names in an event expression, which must all refer to a single attribute. The
// first name fixes that attribute in the context and later ones are compared with it. Zero accepts
// a name; the other results make the compile fail.
int vqp_validate_name_cb(void *vctx, const char *name, uint32_t len, int32_t parent,
                         cu_expr_name_t *answer) {
  auto *c = static_cast<ExprCtx *>(vctx);
  if (parent != -1) {
    // parent cannot identify the attribute here, because the ids answered for attributes are
    // modifier bits. The structure is therefore looked up through the attribute remembered in the
    // context.
    if (c->attr == -1) return 7;
    if (!is_sd_type(c->type)) return 8;
    const sd_def_t *sd = nullptr;
    if (c->kind == 'p' || c->kind == 'P') {
      rsrc_class_ctrl *cc = vqp_class(c->class_id);
      const rsrc_pattr_t *pa = nullptr;
      if (c->kind == 'p') pa = pattr_by_id(cc, c->attr);
      else
        for (uint32_t i = 0; i < cc->rc.rc_num_pattrsC; ++i)
          if (cc->rc.u_rc_pattrsC[i].ra_attr_id == c->attr) pa = &cc->rc.u_rc_pattrsC[i];
      sd = pa ? pa->u_ra_sd : nullptr;
    } else {
      rsrc_class_ctrl *cc = vqp_class(c->class_id);
      const rsrc_dattr_t *arr = c->kind == 'd' ? cc->rc.u_rc_dattrs : cc->rc.u_rc_dattrsC;
      uint32_t n = c->kind == 'd' ? cc->rc.rc_num_dattrs : cc->rc.rc_num_dattrsC;
      for (uint32_t i = 0; i < n; ++i)
        if (arr[i].ra_attr_id == c->attr) sd = arr[i].u_ra_sd;
    }
    int f = cdbi_get_sd_field_id(sd, name);
    if (f < 0) return 9;
    answer->data_type = sd->sd_fields[f].sd_field_type;
    answer->id = f;
    return 0;
  }
  // Split off a modifier "@P", "@R", "@PR" or "@RP".
  std::string base(name, len);
  // P is bit 1 and R bit 2, so "@PR" and "@RP" both give 3 and a plain name gives 0. An empty,
  // overlong, repeated or unknown modifier has its own result code.
  int32_t mod = 0;
  size_t at = base.find('@');
  if (at != std::string::npos) {
    std::string m = base.substr(at + 1);
    base.erase(at);
    if (m.empty()) return 2;
    if (m.size() > 2) return 4;
    for (char ch : m) {
      int32_t bit = ch == 'P' ? 1 : ch == 'R' ? 2 : 0;
      if (!bit) return 1;
      if (mod & bit) return 3;
      mod |= bit;
    }
  }
  char pk = c->resources ? 'p' : 'P', dk = c->resources ? 'd' : 'D';
  int32_t id, type;
  char kind;
  bool quantum = false;
  // Persistent attributes are searched first, so one of them would win over a dynamic attribute of
  // the same name.
  if (rsrc_pattr_t *p = cdbi_get_pattr_p(c->class_id, base.c_str(), pk)) {
    id = p->ra_attr_id, type = p->ra_data_type, kind = pk;
  } else if (rsrc_dattr_t *d = cdbi_get_dattr_p(c->class_id, base.c_str(), dk)) {
    id = d->ra_attr_id, type = d->ra_data_type, kind = dk;
    quantum = d->ra_var_type == VAR_TYPE_QUANTUM;
  } else {
    // Tells an unknown first name from an unknown name after the attribute was fixed.
    return c->attr == -1 ? 5 : 6;
  }
  if (c->attr == -1) {
    c->attr = id, c->kind = kind, c->type = type, c->quantum = quantum;
    c->attr_name = base;
  } else if (id != c->attr || kind != c->kind || c->quantum) {
    return 6;
  }
  // A quantum attribute has no value of its own to compare, so the compiler is given an integer
  // type for it.
  answer->data_type = quantum ? VN_INT32 : type;
  answer->id = mod;  // event expressions: the modifier picks the value slot
  return 0;
}

// Checks an event expression and its optional rearm expression, then stores copies of both in reg
// with the attribute found. reg is written at the very end, so on an error it is unchanged and the
// caller has nothing new to free.
uint32_t vqp_validate_exprs(const char *locale, const uint8_t *cmd, uint32_t expr_field,
                            uint32_t rearm_field, vqp_reg_exprs_t *reg, cmd_err_desc_t **ced) {
  const char *expr = nullptr, *rearm = nullptr;
  if (cmd_string(cmd, expr_field, &expr) != 0 || cmd_string(cmd, rearm_field, &rearm) != 0) {
    *ced = vqp_malformed_ced(locale);
    return VQP_E_MALFORMED;
  }
  if (!expr || !*expr) {
    *ced = vqp_make_ced(locale, 82, "");
    return VQP_E_NO_EXPR;
  }
  ExprCtx c;
  c.class_id = reg->class_id;
  // On entry reg->kind c asks for attributes of resources, other values for those of the class. On
  // success the field is overwritten with the attribute's kind, so the input is gone afterwards.
  c.resources = reg->kind == 'c';
  cu_expr_t *compiled = nullptr;
  int rc = cu_comp_expr_1(expr, 3, vqp_validate_name_cb, &c, &compiled, &kMem);
  if (rc != 0) {
    *ced = ced_from_cu_error(locale);
    return static_cast<uint32_t>(rc) + 0x50000u;
  }
  cu_expr_props_t props{};
  rc = cu_get_expr_props_1(compiled, &props);
  // The properties were copied out and the context holds the attribute, so the compiled form can
  // go before the checks start.
  cu_free_expr_1(compiled, &kMem);
  if (rc != 0) {
    *ced = ced_from_cu_error(locale);
    return static_cast<uint32_t>(rc) + 0x50000u;
  }
  // An expression built from constants alone compiles but names nothing to monitor.
  if (c.attr == -1) {
    *ced = vqp_make_ced(locale, 192, "s", expr);
    return VQP_E_EXPR_NO_ATTR;
  }
  if (c.kind == 'p' || c.kind == 'P') {
    // Node name list, active peer domain and the node ID attribute cannot be monitored in a
    // resource expression.
    if (c.kind == 'p' && (c.attr == ATTR_ID_NNL || c.attr == ATTR_ID_APD ||
                          c.attr == vqp_class(c.class_id)->node_ids_attr_id)) {
      *ced = vqp_make_ced(locale, 194, "s", expr);
      return VQP_E_EXPR_PSEUDO;
    }
    if (c.type == VN_RSRC_HANDLE_PTR || c.type == VN_RSRC_HANDLE_PTR_ARRAY) {
      *ced = vqp_make_ced(locale, 195, "s", expr);
      return VQP_E_EXPR_RH;
    }
  }
  bool has_rearm = rearm != nullptr;
  if (c.quantum) {
    // A quantum attribute must stand alone, as a bare name: one reference, no operator and no
    // constant. A rearm text is refused as well, except an empty one, which is dropped.
    if (props.ep_refs != 1 || props.ep_operators != 0 || props.ep_constants != 0) {
      *ced = vqp_make_ced(locale, 97, "");
      return VQP_E_QUANTUM_EXPR;
    }
    if (has_rearm && *rearm) {
      *ced = vqp_make_ced(locale, 98, "");
      return VQP_E_QUANTUM_REARM;
    }
  }
  // Work goes on in a copy, whose strings are freed on the error paths below. A null rearm leaves
  // rearm null with length 0.
  vqp_reg_exprs_t r = *reg;
  r.expr_len = static_cast<uint32_t>(std::strlen(expr) + 1);
  r.expr = static_cast<char *>(kvqd_malloc(r.expr_len));
  std::memcpy(r.expr, expr, r.expr_len);
  r.rearm = nullptr;
  r.rearm_len = 0;
  // A missing rearm is fine, an empty one is an error for an attribute that is not quantum.
  if (has_rearm && !c.quantum) {
    if (!*rearm) {
      vqp_free_reg_exprs(&r);
      *ced = vqp_make_ced(locale, 83, "");
      return VQP_E_NO_REARM;
    }
    // A fresh context lets the rearm expression settle on its own attribute, so that a mismatch
    // can be reported with both names. Reusing c would fail inside the compiler with a general
    // error.
    ExprCtx c2;
    c2.class_id = reg->class_id;
    c2.resources = c.resources;
    cu_expr_t *rc2 = nullptr;
    rc = cu_comp_expr_1(rearm, 3, vqp_validate_name_cb, &c2, &rc2, &kMem);
    if (rc != 0) {
      vqp_free_reg_exprs(&r);
      *ced = ced_from_cu_error(locale);
      return static_cast<uint32_t>(rc) + 0x50000u;
    }
    cu_free_expr_1(rc2, &kMem);
    if (c2.attr == -1) {
      vqp_free_reg_exprs(&r);
      *ced = vqp_make_ced(locale, 192, "s", rearm);
      return VQP_E_EXPR_NO_ATTR;
    }
    // Both expressions must watch one attribute. Since it is the same one, the pseudo attribute
    // and handle type checks above need no repeat.
    if (c2.attr != c.attr || c2.kind != c.kind) {
      vqp_free_reg_exprs(&r);
      *ced = vqp_make_ced(locale, 193, "ss", c.attr_name.c_str(), c2.attr_name.c_str());
      return VQP_E_REARM_ATTR;
    }
    r.rearm_len = static_cast<uint32_t>(std::strlen(rearm) + 1);
    r.rearm = static_cast<char *>(kvqd_malloc(r.rearm_len));
    std::memcpy(r.rearm, rearm, r.rearm_len);
  }
  r.kind = c.kind;
  r.attr_id = c.attr;
  *reg = r;
  return 0;
}
