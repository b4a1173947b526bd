// kvqd_vqpval: validation of client commands against the loaded class definitions and the
// session's scope.
#define KVQD_SRC "kvqd_vqpval"
#include "kvqd_vqpval.h"

#include <cstdlib>
#include <cstring>

#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_env.h"
#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "vn/pmsg_cmds.h"

namespace {

// Value of rc_locator for a class without a locator attribute. vqpval_define_rsrc turns it into
// attribute id -1, and check_for_nodes_in_cluster tests for it directly.
constexpr uint16_t kNoLocator = 65535;
// A domain with id 5 becomes target 0xffff0005. The same target_node field also carries node IDs
// and node numbers, depending on the session's scope and the class.
constexpr uint64_t kPeerTarget = 0xffff0000ull;  // batch target of a peer domain: base + its id

// Command field offsets of the layouts.
enum : uint32_t {
  // Byte offsets from the start of the command, except the TB_ pair, which counts from the start
  // of the target block. The layouts overlap: 52 is the flags word of a register, the name of an
  // action and the node of an online, so an offset means something only with its own prefix. A
  // count and the start of its list are separate entries because cmd_name_list takes both.
  REG_FLAGS = 52, REG_EXPR = 56, REG_REARM = 60, REG_NATTRS = 64, REG_ATTRS = 68,
  ENUM_PERM = 40,
  QA_NATTRS = 56, QA_ATTRS = 60,
  QD_OPTS = 32, QD_CLASS = 36, QD_SEL = 40, QD_NNAMES = 48, QD_NAMES = 52,
  DEF_CLASS = 40, DEF_NVALS = 44, DEF_VALS = 48,
  RC_CLASS = 32,
  SET_NVALS = 52, SET_VALS = 56,
  ACT_NAME = 52, ACT_NNODES = 64, ACT_NODES = 68,
  ON_NODE = 52, ON_NNODES = 64, ON_NODES = 68,
  ACL_TYPE = 56, GACL_USAGE = 60, GACL_NNAMES = 64, GACL_NAMES = 68,
  SACL_FLAGS = 60, SACL_OFF = 64, SACL_LEN = 68, SACL_USAGE = 76, SACL_NNAMES = 80,
  SACL_NAMES = 84,
  TB_COUNT = 16, TB_NAMES = 20
};

// A null connection is allowed and gives a null locale, so the message makers can be called
// without a session.
const char *loc(const log_conn_cb *lc) { return lc ? lc->locale : nullptr; }

// Every refusal goes through the same pointer as the validated data: *out is an error descriptor
// when the returned code is nonzero and the command's data (or null) when it is 0. A caller has to
// look at the code before it decides what *out points to.
uint32_t fail(void **out, cmd_err_desc_t *ced, uint32_t code) {
  *out = ced;
  return code;
}

uint32_t malformed(const log_conn_cb *lc, void **out) {
  return fail(out, vqp_malformed_ced(loc(lc)), VQP_E_MALFORMED);
}

// Strips the bits of the code word outside the mask, so that the result can be compared with plain
// command numbers. The attribute validators are handed the whole word instead, which is why some
// callers read CMD_CODE again.
uint32_t code_of(const uint8_t *cmd) {
  uint32_t cw = 0;
  cmd_word(cmd, CMD_CODE, &cw);
  return cw & CW_CODE_MASK;
}

// For ids that an earlier step has already accepted. A null entry here breaks an internal rule and
// is not a client error, so it is asserted and not refused. Where the id may still be unknown,
// vqp_class is called directly.
rsrc_class_ctrl *cls(uint32_t id) {
  rsrc_class_ctrl *cc = vqp_class(id);
  KVQD_ASSERT(cc != nullptr, id, 0);
  return cc;
}

// Grouping 0 marks the ordered group; define stores 1 and set attributes stores 2 when they choose
// a batch of their own. The batching code must not touch a record with 0, or it would pull the
// command out of its sequence.
bool in_ordered_group(const cmd_work_rec_t *rec) { return rec->grouping == 0; }
// C5: a later command of an ordered group arrives with the first command's class.
bool preset_class(const cmd_work_rec_t *rec) {
  // For the first command of the group class_id is still KVQ_NO_CLASS_ID, so it goes through the
  // full target check and stores its class. Validators that find a preset class skip the target,
  // routing and node checks and read rec->class_id.
  return in_ordered_group(rec) && rec->class_id != KVQ_NO_CLASS_ID;
}

// The data starts zeroed, so a release routine can run on it at any stage of filling: a field not
// reached yet is null or 0. No constructor runs and the release routines use std::free, so T has
// to stay a plain structure.
template <typename T>
T *new_data() {
  return static_cast<T *>(kvqd_malloc_clear(sizeof(T)));
}

// The last class name looked up in the batch being validated, with what the look-up gave: a
// batch often names one class many times, and the class table does not change while a batch
// is validated. `batch` 0: no batch is being validated, nothing is remembered.
struct ClassMemo {
  uint64_t batch = 0;
  // The name counts as remembered only while this equals `batch`. Starting a batch with a new
  // serial therefore forgets the old name without clearing it.
  uint64_t serial = 0;  // the batch of `name`
  // The name is stored without a terminator, so it has to be compared by this length and never as
  // a C string.
  size_t len = 0;
  char name[64];
  uint32_t id = KVQ_NO_CLASS_ID;
  // The batch's room for the class-not-defined descriptor (see vqpval_batch_begin), and the
  // one made there for `name`: the refusals of a batch that names it again share it.
  vqp_ced_room_fn room = nullptr;
  void *room_arg = nullptr;
  // Belongs to the name held in `name` and points into the batch's room. It must be cleared when
  // the name changes or the batch ends, or a refusal would show another name or point into a room
  // no longer in use.
  cmd_err_desc_t *missing = nullptr;
  // The last refusal that names only its class, laid out in the room: message and class.
  cmd_err_desc_t *refusal = nullptr;
  int refusal_msg = 0;
  // Together with refusal_msg this is the key of `refusal`. Only one pair is kept, so a refusal
  // for another class or message replaces the previous one.
  uint32_t refusal_class = KVQ_NO_CLASS_ID;
} g_class_memo;

// *memo: the memo holds the name now.
uint32_t class_id_of(const char *name, size_t len, bool *memo) {
  // Looks the name up through the memo. Outside a batch it goes straight to the class table and
  // reports *memo false. Inside one, a repeated name is answered from the memo, and that includes
  // a name that was not found: its KVQ_NO_CLASS_ID is remembered like a real id, so a run of
  // commands with one wrong name costs one look-up.
  ClassMemo &m = g_class_memo;
  *memo = false;
  if (!m.batch) return cdbi_get_class_id(name, 0);
  if (m.serial == m.batch && m.len == len && std::memcmp(m.name, name, len) == 0) {
    *memo = true;
    return m.id;
  }
  uint32_t id = cdbi_get_class_id(name, 0);
  // Dropped before the name is replaced, since the descriptor carries the old name. It is also
  // dropped when the new name is too long to be kept; the old name then stays in the memo and
  // simply gets a new descriptor if it is refused again.
  m.missing = nullptr;
  // Names of up to 63 bytes are kept. A longer one is looked up each time and leaves *memo false,
  // so class_missing does not tie a shared descriptor to it.
  if (len < sizeof m.name) {
    std::memcpy(m.name, name, len);
    m.len = len;
    m.id = id;
    m.serial = m.batch;
    *memo = true;
  }
  return id;
}

// The refusal of a class name that is not defined. In a batch it is laid out in the batch's
// room, once for a name the batch names again and again (`memo`: the memo's name).
cmd_err_desc_t *class_missing(const log_conn_cb *lc, const char *name, size_t len, bool memo) {
  // There are three sources for the descriptor: a separate one when no batch or no room is set,
  // the shared one when the memo's name has already been refused in this batch, and otherwise a
  // new one in the room. Only the memo's own name may store its descriptor for reuse, hence the
  // second test of `memo`.
  ClassMemo &m = g_class_memo;
  if (!m.batch || !m.room) return vqp_make_ced_str(loc(lc), 51, name, len);
  if (memo && m.missing) return m.missing;
  cmd_err_desc_t *ced = vqp_make_ced_str_in(m.room, m.room_arg, loc(lc), 51, name, len);
  if (memo) m.missing = ced;
  return ced;
}

// A refusal whose one argument is the class's name (message `msg`): in a batch laid out in the
// batch's room, once for a run of commands of one class refused alike.
cmd_err_desc_t *class_refusal(const log_conn_cb *lc, int msg, uint32_t class_id) {
  // Commands refused for classes A, A, B share one descriptor for the two As and make a second for
  // B. The order A, B, A makes three, because only the latest pair of message and class is
  // compared.
  ClassMemo &m = g_class_memo;
  const char *name = cls(class_id)->rc.u_rc_name;
  if (!m.batch || !m.room) return vqp_make_ced(loc(lc), msg, "s", name);
  if (m.refusal && m.refusal_msg == msg && m.refusal_class == class_id) return m.refusal;
  m.refusal = vqp_make_ced_str_in(m.room, m.room_arg, loc(lc), msg, name, std::strlen(name));
  m.refusal_msg = msg;
  m.refusal_class = class_id;
  return m.refusal;
}

// C1: a class name; 0 and the class id.
uint32_t class_from_name(const log_conn_cb *lc, const uint8_t *cmd, uint32_t field,
                         uint32_t *class_id, void **out) {
  // Resolves the class name at `field` and tells three failures apart in this order: a string that
  // cannot be read (malformed), a null or empty name (message 73) and a name without a class
  // (message 51). An id from the table still has to have a loaded class behind it. *class_id is
  // written only on success.
  const char *name;
  size_t len;
  if (cmd_string_n(cmd, field, &name, &len) != 0) return malformed(lc, out);
  if (!name || !*name) return fail(out, vqp_make_ced(loc(lc), 73, ""), VQP_E_CLASS_NAME);
  bool memo;
  uint32_t id = class_id_of(name, len, &memo);
  // Every caller hands the descriptor straight up to the batch, which keeps it.
  if (id == KVQ_NO_CLASS_ID || !vqp_class(id))
    return fail(out, class_missing(lc, name, len, memo), VQP_E_NO_CLASS);
  *class_id = id;
  return 0;
}

// C2.
uint32_t routing(const log_conn_cb *lc, uint32_t class_id, cmd_work_rec_t *rec, void **out) {
  // Asks how commands of the class travel in this session and stores the answer in
  // rec->block_flags. It has to run before code that reads the routing bits, such as the select
  // check of an enumerate or the peer-domain test of a define.
  uint32_t r = 0;
  cmd_err_desc_t *ced = nullptr;
  uint32_t e = vqp_get_routing_type(lc, class_id, &r, &ced);
  if (e) return fail(out, ced, e);
  // Both routing bits are cleared before the new ones go in, so a record that held RT_NODES and
  // now gets RT_PEER_DOMAINS does not end up with both. The other block flags are kept.
  rec->block_flags = (rec->block_flags & ~(RT_NODES | RT_PEER_DOMAINS)) | r;
  return 0;
}

// The handle check of a command by handle; 0 and the handle's class id.
uint32_t handle_check(const log_conn_cb *lc, const vn_resource_handle_t *rh, uint32_t *class_id,
                      void **out) {
  cmd_err_desc_t *ced = nullptr;
  uint32_t e = check_resource_handle(rh, class_id, &ced, lc);
  return e ? fail(out, ced, e) : 0;
}

// C4.
uint32_t target(const log_conn_cb *lc, const uint8_t *cmd, cmd_work_rec_t *rec,
                vqp_node_sel_t *sel, char **select, const char **client_select, void **out) {
  // Resolves what the command is aimed at and records the class and routing in rec. The node
  // selection goes into the caller's `sel`, normally a member of the data being built, so the
  // caller's release routine frees it. rec->class_id is valid for the later checks only after this
  // returns 0.
  vqp_target_t t{};
  cmd_err_desc_t *ced = nullptr;
  char *rw = nullptr;
  uint32_t e = vqp_val_cmd_target(cmd, lc, &t, &rw, client_select, sel, &ced);
  if (e) return fail(out, ced, e);
  rec->class_id = t.class_id;
  rec->block_flags = (rec->block_flags & ~(RT_NODES | RT_PEER_DOMAINS)) | t.routing;
  // The rewritten select string is heap memory and passes to the caller. Invoke action has no use
  // for it and passes null, so it is freed here. client_select goes straight to
  // vqp_val_cmd_target, and vqpval_register makes its own copy of what comes back.
  if (select)
    *select = rw;
  else
    std::free(rw);
  return 0;
}

// C3.
uint32_t nodes_present(const log_conn_cb *lc, uint32_t class_id, void **out) {
  cmd_err_desc_t *ced = nullptr;
  uint32_t e = check_for_nodes_in_cluster(lc, class_id, &ced);
  return e ? fail(out, ced, e) : 0;
}

// C6 over a name list; `count` 0 does nothing. The named domains become the command's
// peer-domain tracking block in targets->ptb (replacing one made before); without targets the
// names are only checked.
uint32_t peer_domain_names(const log_conn_cb *lc, uint32_t class_id, uint32_t count,
                           const char *const *names, void **out,
                           vqp_node_sel_t *targets = nullptr) {
  // The tests run from the general to the particular: an empty list is accepted at once, then the
  // session must have management-domain scope (191), the class must be global (189), and only then
  // are the names resolved (190 with the name that failed).
  if (!count) return 0;
  if (vqp_session_scope(lc) != SCOPE_DM)
    return fail(out, vqp_make_ced(loc(lc), 191, ""), VQP_E_NEED_DM);
  if (!(cls(class_id)->rc.rc_props & CP_MtypGlobal))
    return fail(out, vqp_make_ced(loc(lc), 189, ""), VQP_E_NOT_GLOBAL);
  const char *bad = nullptr;
  peer_domain_trkng_blk_t *ptb = vqp_make_ptb_from_names(lc, class_id, names, count, &bad);
  if (!ptb) {
    // When the block cannot be made and no culprit is reported, the first name is shown. A list
    // entry may itself be null, so the message falls back to an empty string.
    if (!bad) bad = names[0];
    return fail(out, vqp_make_ced(loc(lc), 190, "s", bad ? bad : ""), VQP_E_PD_NAME);
  }
  // Ownership of the new block moves into targets, and the block made earlier by the target check
  // is freed first so that it does not leak. vqp_free_node_sel later releases it with the rest of
  // the selection.
  if (targets) {
    free_ptb(targets->ptb);
    targets->ptb = ptb;
  } else {
    free_ptb(ptb);
  }
  return 0;
}

// C6 through the command's target block (flag 0x8).
uint32_t target_block_names(const log_conn_cb *lc, const uint8_t *cmd, uint32_t class_id,
                            bool *named, void **out, vqp_node_sel_t *targets = nullptr) {
  *named = false;
  // Does nothing unless CMD_F_TARGET_BLOCK is set. *named tells the caller whether the block held
  // names; invoke action uses it to decide whether to read the command's own node list. A block
  // with a count of 0 is accepted and leaves *named false.
  uint32_t flags = 0, tb = 0;
  if (cmd_word(cmd, CMD_FLAGS, &flags) != 0) return malformed(lc, out);
  if (!(flags & CMD_F_TARGET_BLOCK)) return 0;
  // The offset is compared with the length before the subtraction, because the lengths are
  // unsigned and a larger offset would wrap to a huge remainder. With a 100-byte command an offset
  // of 80 leaves the 20 bytes up to TB_NAMES and passes, while 84 leaves 16 and is malformed.
  if (cmd_word(cmd, CMD_TARGET_OFF, &tb) != 0 || tb > cmd_get_len(cmd) ||
      cmd_get_len(cmd) - tb < TB_NAMES)
    return malformed(lc, out);
  uint32_t n = 0;
  const char **names = nullptr;
  if (cmd_name_list(cmd, tb + TB_COUNT, tb + TB_NAMES, &n, &names) != 0) return malformed(lc, out);
  *named = n != 0;
  uint32_t e = peer_domain_names(lc, class_id, n, names, out, targets);
  // Only the array of pointers is freed, and only after the names have been used, both for the
  // look-up and for a message that quotes one.
  std::free(names);
  return e;
}

// The use decides what node_names produces and demands. NN_ONLINE gives node IDs for a class of
// any kind; NN_ACTION and NN_ACL give a node list and require a divided class. NN_ACTION also has
// its own message for an unknown node, 146 against 144.
enum NodeNamesUse { NN_ACTION, NN_ONLINE, NN_ACL };

// C7: node names; *nodes receives a node list (actions, ACLs) and *ids the node IDs (online).
uint32_t node_names(const log_conn_cb *lc, uint32_t class_id, uint32_t count,
                    const char *const *names, NodeNamesUse use, node_list_t **nodes,
                    vqpvd_online_t *ids, void **out) {
  // An empty list succeeds and leaves *nodes or *ids as the caller set them. Otherwise the caller
  // owns what is handed back, and nothing is handed back on a failure.
  if (!count) return 0;
  const int msg = use == NN_ACTION ? 146 : 144;
  if (use != NN_ONLINE && !(cls(class_id)->rc.rc_props & CP_MtypDivided))
    return fail(out, vqp_make_ced(loc(lc), 147, ""), VQP_E_NOT_DIVIDED);
  const cluster_domain_info_t *d = vqp_session_domain(lc);
  // Without nodes in the session's domain, only the local node's own name is valid. An online may
  // repeat it: two entries give a count of 2 with node_ID twice. An action or ACL may name it
  // once, so a second entry is refused even if it is the same name.
  if (!domain_node_count(d)) {
    for (uint32_t i = 0; i < count; ++i) {
      const char *n = names[i] ? names[i] : "";
      if (cmp_local_node_name(n) != 0 || (use != NN_ONLINE && i > 0))
        return fail(out, vqp_make_ced(loc(lc), msg, "s", n), VQP_E_NODE_NAME);
    }
    if (use == NN_ONLINE) {
      ids->count = count;
      ids->nodes = static_cast<uint64_t *>(kvqd_malloc(count * sizeof(uint64_t)));
      for (uint32_t i = 0; i < count; ++i) ids->nodes[i] = node_ID;
    } else {
      *nodes = alloc_node_list(1);
      (*nodes)->ranges[0] = {1, 1};
    }
    return 0;
  }
  if (use == NN_ONLINE) {
    // One ID per name, in the order of the command and with duplicates kept. The first unknown
    // name frees the whole array, so *ids is set only when every name was found.
    auto *v = static_cast<uint64_t *>(kvqd_malloc(count * sizeof(uint64_t)));
    for (uint32_t i = 0; i < count; ++i) {
      node_ID_info_t *e = get_node_info_from_name(d, names[i]);
      if (!e) {
        std::free(v);
        return fail(out, vqp_make_ced(loc(lc), msg, "s", names[i] ? names[i] : ""), VQP_E_NODE_NAME);
      }
      v[i] = e->node_id;
    }
    ids->count = count;
    ids->nodes = v;
    return 0;
  }
  const char *bad = nullptr;
  node_list_t *l = vqp_make_node_list_from_names(d, names, count, &bad);
  if (!l) return fail(out, vqp_make_ced(loc(lc), msg, "s", bad ? bad : ""), VQP_E_NODE_NAME);
  *nodes = l;
  return 0;
}

// Name list at the given fields, or a malformed-command error.
struct Names {
  // Holds the pointer array from cmd_name_list and frees it when the scope ends, so the many early
  // returns after read_names need no clean-up. The strings are not freed, and no pointer from `v`
  // may be kept beyond the scope.
  uint32_t count = 0;
  const char **v = nullptr;
  ~Names() { std::free(v); }
};
bool read_names(const uint8_t *cmd, uint32_t count_off, uint32_t offs_off, Names *n) {
  return cmd_name_list(cmd, count_off, offs_off, &n->count, &n->v) == 0;
}

}  // namespace

uint32_t check_for_nodes_in_cluster(const log_conn_cb *lc, uint32_t class_id,
                                    cmd_err_desc_t **ced) {
  // Only a management-domain session can be refused here; every other scope passes. `ced` may be
  // null for a caller that wants just the code.
  if (vqp_session_scope(lc) != SCOPE_DM) return 0;
  const rsrc_class_ctrl *cc = vqp_class(class_id);
  // The managed nodes that have the class: its management-domain node-list map, which the
  // class loader fills from the managed-node table.
  const node_list_map_t *served = cc && cc->rt ? cc->rt->nlm[1] : nullptr;
  bool none = !served || !served->count;
  if (!none) {
    // A globalized class reached only through peer domains needs a managed node online in one.
    const uint32_t props = cc->rc.rc_props;
    // A class that is not global needs only a non-empty node list. A global one with both a
    // locator and CP_HasIWAccess passes too, even with no managed node online in a peer domain. If
    // either is missing, online_mn_in_peer_domains_count has to be above 0.
    none = (props & CP_MtypGlobal) &&
           (cc->rc.rc_locator == kNoLocator || !(props & CP_HasIWAccess)) &&
           online_mn_in_peer_domains_count == 0;
  }
  if (!none) return 0;
  if (ced) *ced = vqp_make_ced(loc(lc), 145, "");
  return VQP_E_NO_NODES;
}

uint32_t check_resource_handle(const vn_resource_handle_t *rh, uint32_t *class_id,
                               cmd_err_desc_t **ced, const log_conn_cb *lc) {
  // The first half-word of a handle holds both the class id, under the mask, and the flag for a
  // node ID. The flag selects the branch below: a handle with a node is checked against the
  // session's domain, one without is checked only for a global class in management-domain scope.
  const uint16_t h0 = vn_rh_half(rh, 0);
  const uint32_t cid = h0 & VN_RH_CLASS_ID_MASK;
  // Written before any test, so the caller receives the id even when the handle is refused.
  if (class_id) *class_id = cid;
  const rsrc_class_ctrl *cc = vqp_class(cid);  // null above the highest id or for an unused one
  const uint32_t scope = vqp_session_scope(lc);
  uint32_t e = 0;
  if (!cc) {
    e = VQP_E_HANDLE;
  } else if (h0 & VN_RH_HAS_NODE_ID) {
    // The node must be one of the session's domain (id words 0 and 1: high, low).
    if ((scope & (SCOPE_PD | SCOPE_DM)) &&
        !get_nodeID_info_from_ID(vqp_session_domain(lc), rh->id[1], rh->id[0]))
      e = VQP_E_NO_NODES;
  } else if ((scope & SCOPE_DM) && (cc->rc.rc_props & CP_MtypGlobal)) {
    // A cluster resource of a managed peer domain: the fourth id word carries the cluster mark
    // and the first two the domain's internal cluster ID.
    const uint64_t cluster = (static_cast<uint64_t>(rh->id[0]) << 32) | rh->id[1];
    // The cast to a signed word tests the top bit, which is the cluster mark: 0x80000000 in the
    // fourth word goes on, 0x00000001 is refused as a bad handle.
    if (static_cast<int32_t>(rh->id[3]) >= 0) {
      e = VQP_E_HANDLE;
    } else if (cluster == internal_cluster_id) {
      // The resource belongs to this node's own cluster and not to a managed peer domain, so it
      // gets the scope error that names the class.
      e = VQP_E_DM_SCOPE;
    } else {
      const mn_pd_blk_t *pd = get_mnpd_from_rh(rh);
      // Both cases count as having no nodes: the handle's domain is not known here, or it is known
      // but get_mnpd_pn gives no node in it for this class.
      if (!pd || get_mnpd_pn(cid, pd) == NO_NODE) e = VQP_E_NO_NODES;
    }
  }
  // The last branch may read cc, because VQP_E_DM_SCOPE is set only after the class was found. A
  // missing class always ends as VQP_E_HANDLE.
  if (e && ced) {
    if (e == VQP_E_HANDLE)
      *ced = vqp_make_ced(loc(lc), 93, "");
    else if (e == VQP_E_NO_NODES)
      *ced = vqp_make_ced(loc(lc), 145, "");
    else
      *ced = vqp_make_ced(loc(lc), 151, "s", cc->rc.u_rc_name);
  }
  return e;
}

// ---- release routines ------------------------------------------------------------------------------

void vqpfvd_enumerate(void *p) {
  // The release routines that take data accept null. Most also serve as the clean-up of a
  // validator that fails half way, which works because the data starts zeroed. A heap field added
  // to one of these structures has to be freed here as well, or both paths leak it.
  auto *d = static_cast<vqpvd_enumerate_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->select);
  std::free(d);
}
void vqpfvd_register(void *p) {
  auto *d = static_cast<vqpvd_register_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->select);
  // The copy made by vqpval_register, not the string that the target check returned.
  std::free(d->client_select);
  vqp_free_reg_exprs(&d->exprs);
  vqp_free_id_list(&d->attrs);
  std::free(d);
}
void vqpfvd_query_attrs(void *p) {
  auto *d = static_cast<vqpvd_query_attrs_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->select);
  vqp_free_id_list(&d->attrs);
  std::free(d);
}
void vqpfvd_qdef(void *p) {
  auto *d = static_cast<vqpvd_qdef_t *>(p);
  if (!d) return;
  vqp_free_id_list(&d->ids);
  std::free(d);
}
void vqpfvd_define_rsrc(void *p) {
  auto *d = static_cast<vqpvd_define_t *>(p);
  if (!d) return;
  vqp_free_av_result(&d->values);
  free_ptb(d->ptb);
  std::free(d);
}
void vqpfvd_undefine_rsrc(void *p) {
  auto *d = static_cast<vqpvd_undefine_t *>(p);
  if (!d) return;
  free_ptb(d->ptb);
  std::free(d);
}
void vqpfvd_refresh_cfg(void *p) { std::free(p); }
void vqpfvd_set_attrs(void *p) {
  auto *d = static_cast<vqpvd_set_attrs_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->select);
  vqp_free_av_result(&d->values);
  std::free(d);
}
void vqpfvd_invoke_action(void *p) {
  auto *d = static_cast<vqpvd_action_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->nodes);
  std::free(d);
}
void vqpfvd_online(void *p) {
  auto *d = static_cast<vqpvd_online_t *>(p);
  if (!d) return;
  std::free(d->nodes);
  std::free(d);
}
void vqpfvd_get_acl(void *p) {
  auto *d = static_cast<vqpvd_acl_t *>(p);
  if (!d) return;
  vqp_free_node_sel(&d->targets);
  std::free(d->nodes);
  std::free(d->select);
  std::free(d);
}
// Get and set build the same structure in acl_common, so one release routine serves both.
void vqpfvd_set_acl(void *p) { vqpfvd_get_acl(p); }
// The validators of this command and the four below hand up null on success, so there is nothing
// to free. Data that arrives here was paired with the wrong release routine.
void vqpfvd_unreg(void *p) { KVQD_ASSERT(p == nullptr, p, 0); }
void vqpfvd_qevent(void *p) { KVQD_ASSERT(p == nullptr, p, 0); }
void vqpfvd_val_rsrc_handles(void *p) { KVQD_ASSERT(p == nullptr, p, 0); }
void vqpfvd_offline(void *p) { KVQD_ASSERT(p == nullptr, p, 0); }
void vqpfvd_reset(void *p) { KVQD_ASSERT(p == nullptr, p, 0); }

// ---- enumerate ----------------------------------------------------------------------------------

namespace {
uint32_t enumerate_common(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec,
                          vqpvd_enumerate_t *d) {
  // Fills the caller's `d`, which may hold a partial selection or select string when an error is
  // returned; freeing those is left to the caller. rec->class_id is set only once the class has
  // passed the routing, node and resource checks.
  uint32_t cid = 0, e;
  if ((e = class_from_name(lc, cmd, CMD_TARGET, &cid, out))) return e;
  if ((e = routing(lc, cid, rec, out))) return e;
  if ((e = nodes_present(lc, cid, out))) return e;
  rsrc_class_ctrl *cc = cls(cid);
  if (!(cc->rc.rc_props & CP_HasResources))
    return fail(out, vqp_make_ced(loc(lc), 96, "s", cc->rc.u_rc_name), VQP_E_NO_RESOURCES);
  rec->class_id = static_cast<uint16_t>(cid);
  const char *sel;
  if (cmd_string(cmd, CMD_SELECT, &sel) != 0) return malformed(lc, out);
  // Carries just the routing bits that routing() stored above, so that call has to come first. The
  // select check uses them to choose the targets.
  vqp_target_t t{static_cast<uint16_t>(cid), rec->block_flags & (RT_NODES | RT_PEER_DOMAINS)};
  cmd_err_desc_t *ced = nullptr;
  if ((e = vqp_validate_select(lc, sel, &t, 0, &d->select, &d->targets, &ced)))
    return fail(out, ced, e);
  d->class_id = static_cast<uint16_t>(cid);
  return 0;
}

// The data is built in place and allocated only for a valid command: a refused one, the
// common case of a batch of errors, then costs no allocation.
uint32_t enumerate_checked(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec,
                           vqpvd_enumerate_t **kept) {
  vqpvd_enumerate_t d{};
  uint32_t e = enumerate_common(lc, cmd, out, rec, &d);
  if (e) {
    // The members are freed one by one because `d` lives on the stack; vqpfvd_enumerate would also
    // free the structure itself. On success the plain copy below passes the pointers to the heap
    // structure, and the local one must then be left alone.
    vqp_free_node_sel(&d.targets);
    std::free(d.select);
    return e;
  }
  *kept = new_data<vqpvd_enumerate_t>();
  **kept = d;
  return 0;
}
}  // namespace

// Opens a batch: later look-ups and refusals share results until vqpval_batch_end. Serials start
// at 1, so the 0 that means "no batch" is never handed out. The two descriptors are cleared
// because they point into the room of an earlier batch. All of it is one global without a lock, so
// two batches cannot be validated at the same time.
void vqpval_batch_begin(vqp_ced_room_fn room, void *arg) {
  static uint64_t serial;
  g_class_memo.batch = ++serial;
  g_class_memo.room = room;
  g_class_memo.room_arg = arg;
  g_class_memo.missing = nullptr;
  g_class_memo.refusal = nullptr;
}

// The name and its serial stay behind, but they cannot match again: with batch 0 the memo is not
// consulted, and the next batch gets a new serial. The room pointers are cleared so that a refusal
// made outside a batch is allocated separately.
void vqpval_batch_end(void) {
  g_class_memo.batch = 0;
  g_class_memo.room = nullptr;
  g_class_memo.room_arg = nullptr;
  g_class_memo.missing = nullptr;
  g_class_memo.refusal = nullptr;
}

uint32_t vqpval_class_id(const char *name, size_t len, int *memo) {
  bool m = false;
  uint32_t id = class_id_of(name, len, &m);
  *memo = m;
  return id;
}

// `memo` has to be the value vqpval_class_id returned for this same name, with no other look-up in
// between. Otherwise the descriptor of whichever name the memo holds now would be returned or
// overwritten.
cmd_err_desc_t *vqpval_class_missing(const log_conn_cb *lc, const char *name, size_t len, int memo) {
  return class_missing(lc, name, len, memo != 0);
}

uint32_t vqpval_enumerate(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  vqpvd_enumerate_t *d = nullptr;
  uint32_t e = enumerate_checked(lc, cmd, out, rec, &d);
  if (e) return e;
  *out = d;
  return 0;
}

uint32_t vqpval_enumerate_perm(log_conn_cb *lc, const uint8_t *cmd, void **out,
                               cmd_work_rec_t *rec) {
  uint32_t mask;
  if (cmd_word(cmd, ENUM_PERM, &mask) != 0) return malformed(lc, out);
  // At least one of the low ten bits has to be set. 0x400 is refused, while 0x401 passes and is
  // stored whole, with the higher bit still in it. The mask is tested before the class name, so
  // its error comes first.
  if (!(mask & 0x3ffu))
    return fail(out, vqp_make_ced(loc(lc), 204, "i", static_cast<int32_t>(mask)), VQP_E_PERM_MASK);
  vqpvd_enumerate_t *d = nullptr;
  uint32_t e = enumerate_checked(lc, cmd, out, rec, &d);
  if (e) return e;
  // The select check may leave no string. Here it becomes an empty one, so the data of this
  // command always has a non-null select.
  if (!d->select) d->select = static_cast<char *>(kvqd_malloc_clear(1));
  d->perm_mask = mask;
  *out = d;
  return 0;
}

// ---- register, unregister, query event -----------------------------------------------------------

uint32_t vqpval_register(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  // Builds the registration in stages: target and class, named peer domains, the event and rearm
  // expressions, then the attributes to report. Each stage relies on the class found by the first.
  // From here on every failure has to leave through bail, which frees whatever was filled in so
  // far; the descriptor in *out is not part of the data and survives.
  const uint32_t code = code_of(cmd);
  const bool class_reg = code == 5 || code == 56;
  auto *d = new_data<vqpvd_register_t>();
  uint32_t e = 0;
  auto bail = [&](uint32_t err) {
    vqpfvd_register(d);
    return err;
  };
  const char *client_select = nullptr;
  if ((e = target(lc, cmd, rec, &d->targets, &d->select, &client_select, out))) return bail(e);
  d->class_id = rec->class_id;
  if (client_select) {
    size_t n = std::strlen(client_select) + 1;
    // Copied with its terminator, so that the data owns its string and vqpfvd_register can free
    // it.
    d->client_select = static_cast<char *>(kvqd_malloc(n));
    std::memcpy(d->client_select, client_select, n);
  }
  if (code == 56) {
    bool named;
    if ((e = target_block_names(lc, cmd, d->class_id, &named, out, &d->targets))) return bail(e);
  }
  d->exprs.class_id = d->class_id;
  d->exprs.kind = class_reg ? 'C' : 'c';
  cmd_err_desc_t *ced = nullptr;
  if ((e = vqp_validate_exprs(loc(lc), cmd, REG_EXPR, REG_REARM, &d->exprs, &ced)))
    return bail(fail(out, ced, e));
  // Read back after the call because the validator may replace the letter it was given: 'C' or 'c'
  // goes in, and the test for 'p' and 'P' further down depends on what comes out.
  d->kind = d->exprs.kind;
  Names names;
  if (!read_names(cmd, REG_NATTRS, REG_ATTRS, &names)) return bail(malformed(lc, out));
  if (names.count) {
    uint32_t cw = 0;
    cmd_word(cmd, CMD_CODE, &cw);
    if ((e = vqp_validate_attrs(lc, cw, class_reg ? 'P' : 'p', d->class_id, names.count, names.v,
                                &d->attrs, &ced, 0)))
      return bail(fail(out, ced, e));
    d->nnl_requested = d->attrs.nnl_mapped;
  }
  uint32_t flags = 0;
  if (cmd_word(cmd, REG_FLAGS, &flags) != 0) return bail(malformed(lc, out));
  // A command with this bit set never ends as a registration, even when it is valid. The test
  // comes after the target, expression and attribute checks so that their errors are reported
  // first.
  if (flags & 0x1u) return bail(fail(out, vqp_make_ced(loc(lc), 87, ""), VQP_E_CHECK_ONLY));
  if ((d->kind == 'p' || d->kind == 'P')) {
    // For these kinds the attribute used in the expression must be among the reported ones. With
    // ids {4, 7} and an expression on 9 the list grows to {4, 7, 9}; with an expression on 7 it
    // stays as it is. If the command named no attributes, the list becomes that single id.
    bool have = false;
    for (uint32_t i = 0; i < d->attrs.count; ++i) have |= d->attrs.ids[i] == d->exprs.attr_id;
    if (!have) {
      d->attrs.ids = static_cast<int32_t *>(
          kvqd_realloc(d->attrs.ids, (d->attrs.count + 1) * sizeof(int32_t)));
      d->attrs.ids[d->attrs.count++] = d->exprs.attr_id;
    }
  }
  *out = d;
  return 0;
}

uint32_t vqpval_unreg(log_conn_cb *, const uint8_t *, void **out, cmd_work_rec_t *) {
  *out = nullptr;
  return 0;
}
uint32_t vqpval_qevent(log_conn_cb *, const uint8_t *, void **out, cmd_work_rec_t *) {
  *out = nullptr;
  return 0;
}
uint32_t vqpval_val_rsrc_handles(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  *out = nullptr;
  // Each handle is checked when it is placed; the list itself must lie inside the command and
  // name at least one handle (the engine's work is the handles' groups).
  uint32_t count = 0;
  // The count is compared with the number of handles that fit after byte 36. Dividing the
  // remaining room, instead of multiplying the count, keeps a huge count from overflowing and
  // slipping through.
  if (cmd_word(cmd, 32, &count) != 0 || count == 0 || count > (cmd_get_len(cmd) - 36) / CMD_HANDLE_LEN)
    return malformed(lc, out);
  return 0;
}

// ---- query attributes -----------------------------------------------------------------------------

uint32_t vqpval_query_attrs(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  const uint32_t code = code_of(cmd);
  auto *d = new_data<vqpvd_query_attrs_t>();
  uint32_t e = 0;
  auto bail = [&](uint32_t err) {
    vqpfvd_query_attrs(d);
    return err;
  };
  // Later commands of an ordered group reuse the class of the first one and keep an empty target
  // selection and no select string.
  if (!preset_class(rec)) {
    if ((e = target(lc, cmd, rec, &d->targets, &d->select, nullptr, out))) return bail(e);
    if ((e = nodes_present(lc, rec->class_id, out))) return bail(e);
    if (code == 58 || code == 59) {
      bool named;
      if ((e = target_block_names(lc, cmd, rec->class_id, &named, out, &d->targets)))
        return bail(e);
    }
  }
  d->class_id = rec->class_id;
  rsrc_class_ctrl *cc = cls(d->class_id);
  char look;
  uint32_t have, msg, err;
  // `kind` is stored in the data, while `look` is the letter given to the validator; they differ
  // only for dynamic attributes, where 'D' is looked up as 'Q' and 'd' as 'q'. `have` is the
  // number of such attributes in the class, and msg and err are the refusal if it is 0.
  switch (code) {
    case 14: case 58:
      d->kind = look = 'P', have = cc->rc.rc_num_pattrsC, msg = 91, err = VQP_E_NO_CPATTRS;
      break;
    case 15: case 59:
      d->kind = 'D', look = 'Q', have = cc->rc.rc_num_dattrsC, msg = 92, err = VQP_E_NO_CDATTRS;
      break;
    case 11: case 13:
      d->kind = 'd', look = 'q', have = cc->rc.rc_num_dattrs, msg = 90, err = VQP_E_NO_DATTRS;
      break;
    default:
      d->kind = look = 'p';
      // Counts more than the class's own persistent attributes: one is always added, and another
      // when the class has a node-IDs attribute. A class with 12 gives 13, or 14 with node IDs.
      have = cc->rc.rc_num_pattrs + 1u + (cc->node_ids_attr_id != -1 ? 1u : 0u);
      msg = 89, err = VQP_E_NO_PATTRS;
      break;
  }
  d->class_attr_count = have;
  Names names;
  if (!read_names(cmd, QA_NATTRS, QA_ATTRS, &names)) return bail(malformed(lc, out));
  // A command without names is refused only if the class has nothing of this kind. Names given for
  // such a class go on to vqp_validate_attrs.
  if (!names.count && !have) return bail(fail(out, vqp_make_ced(loc(lc), static_cast<int>(msg), "s", cc->rc.u_rc_name), err));
  uint32_t cw = 0;
  cmd_word(cmd, CMD_CODE, &cw);
  cmd_err_desc_t *ced = nullptr;
  if ((e = vqp_validate_attrs(lc, cw, look, d->class_id, names.count, names.v, &d->attrs, &ced, 0)))
    return bail(fail(out, ced, e));
  d->nnl_requested = d->attrs.nnl_mapped;
  *out = d;
  return 0;
}

// ---- query definitions ------------------------------------------------------------------------------

uint32_t vqpval_qdef_class(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  const char *name;
  if (cmd_string(cmd, QD_CLASS, &name) != 0) return malformed(lc, out);
  // Unlike the other definition queries, a missing or empty class name is valid here and leaves
  // KVQ_NO_CLASS_ID in the data. A name that is given still has to belong to a loaded class.
  uint32_t cid = KVQ_NO_CLASS_ID;
  if (name && *name) {
    cid = cdbi_get_class_id(name, 0);
    if (cid == KVQ_NO_CLASS_ID || !vqp_class(cid))
      return fail(out, vqp_make_ced(loc(lc), 51, "s", name), VQP_E_NO_CLASS);
  }
  auto *d = new_data<vqpvd_qdef_t>();
  d->class_id = static_cast<uint16_t>(cid);
  *out = d;
  return 0;
}

namespace {
uint32_t qdef_attr(log_conn_cb *lc, const uint8_t *cmd, void **out, bool dynamic) {
  uint32_t cid = 0, e, selector = 0;
  if ((e = class_from_name(lc, cmd, QD_CLASS, &cid, out))) return e;
  if (cmd_word(cmd, QD_SEL, &selector) != 0) return malformed(lc, out);
  rsrc_class_ctrl *cc = cls(cid);
  // Upper case stands for the class's own attributes and lower case for those of its resources. A
  // dynamic query with selector 0 gives 'd', so its count is rc_num_dattrs and its refusal message
  // 90; any nonzero selector gives 'D'.
  char kind = dynamic ? (selector ? 'D' : 'd') : (selector ? 'P' : 'p');
  Names names;
  if (!read_names(cmd, QD_NNAMES, QD_NAMES, &names)) return malformed(lc, out);
  uint32_t have = kind == 'P' ? cc->rc.rc_num_pattrsC : kind == 'p' ? cc->rc.rc_num_pattrs
                : kind == 'D' ? cc->rc.rc_num_dattrsC : cc->rc.rc_num_dattrs;
  if (!names.count && !have) {
    int msg = kind == 'P' ? 91 : kind == 'p' ? 89 : kind == 'D' ? 92 : 90;
    uint32_t err = kind == 'P' ? VQP_E_NO_CPATTRS : kind == 'p' ? VQP_E_NO_PATTRS
                 : kind == 'D' ? VQP_E_NO_CDATTRS : VQP_E_NO_DATTRS;
    return fail(out, vqp_make_ced(loc(lc), msg, "s", cc->rc.u_rc_name), err);
  }
  auto *d = new_data<vqpvd_qdef_t>();
  d->class_id = static_cast<uint16_t>(cid);
  d->kind = kind;
  uint32_t cw = 0;
  cmd_word(cmd, CMD_CODE, &cw);
  cmd_err_desc_t *ced = nullptr;
  // An empty name list is passed on as it is; the case where the class has nothing to list was
  // refused above.
  if ((e = vqp_validate_attrs(lc, cw, kind, cid, names.count, names.v, &d->ids, &ced, 0))) {
    vqpfvd_qdef(d);
    return fail(out, ced, e);
  }
  *out = d;
  return 0;
}

// Structured-data and valid-values uses: the kind letter, or 'A' + n for command argument n.
const char kSdUse[14] = {'P', 'p', 'D', 'd', 'i', 'r', 'I', 'R', 0, 'A', 'B', 'C', 'E', 'F'};
// The two tables number the uses differently, so a selector has to be read with the table of its
// own command: 5 is 'r' for structured data but 'I' for valid values, and 7 is 'R' in one and 'A'
// in the other. The 0 entry is a number without a use and is refused.
const char kVvUse[12] = {'P', 'p', 'D', 'd', 'i', 'I', 0, 'A', 'B', 'C', 'E', 'F'};

// Returns the class's input definition for a command argument: define, undefine, online, offline
// or reset. Null is returned both for a class without that definition and for a letter that is not
// an argument, and the caller treats it as nothing to show.
const sd_def_t *cmd_arg_def(rsrc_class_ctrl *cc, char k) {
  switch (k) {
    case 'A': return cc->rc.u_rc_def_input;
    case 'B': return cc->rc.u_rc_undef_input;
    case 'C': return cc->rc.u_rc_online_input;
    case 'E': return cc->rc.u_rc_offline_input;
    case 'F': return cc->rc.u_rc_reset_input;
  }
  return nullptr;
}

uint32_t qdef_use(log_conn_cb *lc, const uint8_t *cmd, void **out, bool vv) {
  uint32_t cid = 0, e, use = 0;
  if ((e = class_from_name(lc, cmd, QD_CLASS, &cid, out))) return e;
  if (cmd_word(cmd, QD_SEL, &use) != 0) return malformed(lc, out);
  char k = 0;
  // A number past the end of its table leaves k at 0 and is refused like the unused entry. For
  // example 12 is 'E' for structured data but out of range for valid values.
  if (vv ? use < sizeof kVvUse : use < sizeof kSdUse) k = vv ? kVvUse[use] : kSdUse[use];
  if (!k)
    return vv ? fail(out, vqp_make_ced(loc(lc), 112, ""), VQP_E_VV_USE)
              : fail(out, vqp_make_ced(loc(lc), 104, ""), VQP_E_SD_USE);
  rsrc_class_ctrl *cc = cls(cid);
  const int empty_msg = vv ? 113 : 106;
  const uint32_t empty_err = vv ? VQP_E_NO_VV : VQP_E_NO_SD;
  Names names;
  if (!read_names(cmd, QD_NNAMES, QD_NAMES, &names)) return malformed(lc, out);
  auto *d = new_data<vqpvd_qdef_t>();
  d->class_id = static_cast<uint16_t>(cid);
  d->kind = k;
  cmd_err_desc_t *ced = nullptr;
  if (k >= 'A' && k <= 'F') {
    if (names.count) {
      vqpfvd_qdef(d);
      return fail(out, vqp_make_ced(loc(lc), 105, ""), VQP_E_NAME_COUNT);
    }
    if (!cmd_arg_def(cc, k)) {
      vqpfvd_qdef(d);
      return fail(out, vqp_make_ced(loc(lc), empty_msg, "s", cc->rc.u_rc_name), empty_err);
    }
    *out = d;
    return 0;
  }
  bool action = k == 'i' || k == 'r' || k == 'I' || k == 'R';
  if (action)
    e = vqp_validate_actions(loc(lc), k, cid, names.count, names.v, &d->ids, &ced, 1);
  else {
    uint32_t cw = 0;
    cmd_word(cmd, CMD_CODE, &cw);
    e = vqp_validate_attrs(lc, cw, k, cid, names.count, names.v, &d->ids, &ced, vv ? 0 : 1);
  }
  if (e) {
    vqpfvd_qdef(d);
    // An empty dynamic list is "nothing of that use" here.
    if (e == VQP_E_NO_DYN_LEFT) {
      // The validator's descriptor is freed because the one made below takes its place in *out.
      std::free(ced);
      return fail(out, vqp_make_ced(loc(lc), empty_msg, "s", cc->rc.u_rc_name), empty_err);
    }
    return fail(out, ced, e);
  }
  // A validator can succeed and still select nothing; that gives the same answer as a class
  // without any such definition.
  if (!d->ids.count) {
    vqpfvd_qdef(d);
    return fail(out, vqp_make_ced(loc(lc), empty_msg, "s", cc->rc.u_rc_name), empty_err);
  }
  *out = d;
  return 0;
}
}  // namespace

uint32_t vqpval_qdef_pattr(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  return qdef_attr(lc, cmd, out, false);
}
uint32_t vqpval_qdef_dattr(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  return qdef_attr(lc, cmd, out, true);
}
uint32_t vqpval_qdef_sd(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  return qdef_use(lc, cmd, out, false);
}
uint32_t vqpval_qdef_vv(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  return qdef_use(lc, cmd, out, true);
}

uint32_t vqpval_qdef_action(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *) {
  uint32_t cid = 0, e, selector = 0;
  if ((e = class_from_name(lc, cmd, QD_CLASS, &cid, out))) return e;
  if (cmd_word(cmd, QD_SEL, &selector) != 0) return malformed(lc, out);
  Names names;
  if (!read_names(cmd, QD_NNAMES, QD_NAMES, &names)) return malformed(lc, out);
  auto *d = new_data<vqpvd_qdef_t>();
  d->class_id = static_cast<uint16_t>(cid);
  d->kind = selector ? 'R' : 'r';
  cmd_err_desc_t *ced = nullptr;
  if ((e = vqp_validate_actions(loc(lc), d->kind, cid, names.count, names.v, &d->ids, &ced, 0))) {
    vqpfvd_qdef(d);
    return fail(out, ced, e);
  }
  *out = d;
  return 0;
}

// ---- define, undefine, refresh -----------------------------------------------------------------------

namespace {

// The value of the entry for attribute `id` among the validated values: its type and the raw
// 8-byte value; false when the command does not give it.
bool entry_value(const uint8_t *cmd, const vqp_av_result_t *vals, int32_t id, uint32_t *type,
                 uint32_t *voff, uint32_t *vlen, uint64_t *raw) {
  // Relies on vals->ids having one id per value entry in the order of the command, so index i
  // finds both. It may be used only after vqp_validate_attrs_vals has accepted the values, and
  // only for a define, since it counts from DEF_VALS. voff and vlen are the two words of the same
  // 8-byte cell that raw reads whole.
  for (uint32_t i = 0; i < vals->ids.count; ++i) {
    if (vals->ids.ids[i] != id) continue;
    uint32_t e = DEF_VALS + i * CMD_AV_ENTRY_LEN;
    cmd_word(cmd, e + 8, type);
    cmd_word(cmd, e + 16, voff);
    cmd_word(cmd, e + 20, vlen);
    cmd_word64(cmd, e + 16, raw);
    return true;
  }
  return false;
}

// The cells of a numeric array value held in the data area (its cell's words: the offset from
// the data area's start and the block's length); -1 when it is null or does not fit.
int data_array(const uint8_t *cmd, uint32_t voff, uint32_t vlen, uint32_t *count,
               const uint8_t **cells) {
  // The block starts with a 4-byte count, and the 8-byte cells begin at byte 8. A length below 8
  // is refused before the count is read, which also keeps the subtraction from wrapping. A 24-byte
  // block has room for 2 cells, so a count of 3 gives -1.
  const uint8_t *arr;
  if (vn_pmsg_cmd_value_block(cmd, cmd_get_len(cmd), voff, vlen, &arr) != 0 || vlen < 8) return -1;
  uint32_t n;
  std::memcpy(&n, arr, 4);
  if (n > (vlen - 8) / 8) return -1;
  *count = n;
  *cells = arr + 8;
  return 0;
}

}  // namespace

uint32_t vqpval_define_rsrc(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  // Checks the class and the values, then works out where the define will run. That gives up to
  // three results: a peer-domain block for a management-domain session, a node for a divided
  // class, and a batch target for classes that allow batched defines.
  uint32_t cid = 0, e;
  if ((e = class_from_name(lc, cmd, DEF_CLASS, &cid, out))) return e;
  rec->class_id = static_cast<uint16_t>(cid);
  if ((e = routing(lc, cid, rec, out))) return e;
  if ((e = nodes_present(lc, cid, out))) return e;
  rsrc_class_ctrl *cc = cls(cid);
  const uint32_t props = cc->rc.rc_props;
  if (!(props & CP_CanDefine))
    return fail(out, class_refusal(lc, 79, cc->rc.rc_class_id), VQP_E_NOT_SUPPORTED);
  uint32_t nvals = 0;
  if (cmd_word(cmd, DEF_NVALS, &nvals) != 0) return malformed(lc, out);
  auto *d = new_data<vqpvd_define_t>();
  d->class_id = static_cast<uint16_t>(cid);
  cmd_err_desc_t *ced = nullptr;
  auto bail = [&](uint32_t err) {
    vqpfvd_define_rsrc(d);
    return err;
  };
  if ((e = vqp_validate_attrs_vals(lc, cmd, 'p', cid, nvals, DEF_VALS, &d->values, &ced)))
    return bail(fail(out, ced, e));
  // A define never belongs to an ordered group: the table row lacks the group flag.
  const uint32_t scope = vqp_session_scope(lc);
  // 0 means that the define is not batched, and rec is then left alone at the end. Otherwise the
  // value is a node ID in local scope, a node number in a peer domain, kPeerTarget plus the
  // domain's id in a management domain, or the locator's node for a divided class.
  uint64_t tgt = 0;
  if (!(props & CP_MtypDivided)) {
    if (scope == SCOPE_LOCAL) {
      // The node ID serves as target only if both of its 32-bit halves are nonzero. An ID of
      // 0x1200000000 has a low half of 0 and leaves the command unbatched.
      if (props & CP_CanBatchDefine)
        tgt = (node_ID >> 32) && (node_ID & 0xffffffffu) ? node_ID : 0;
    } else if (scope == SCOPE_PD) {
      if ((props & CP_CanBatchDefine) && node_number_SR >= 1) tgt = node_number_SR;
    } else if (scope == SCOPE_DM) {
      if (!(rec->block_flags & RT_PEER_DOMAINS))
        return bail(fail(out, vqp_make_ced(loc(lc), 151, "s", cc->rc.u_rc_name), VQP_E_DM_SCOPE));
      uint32_t type, voff, vlen;
      uint64_t raw;
      if (!entry_value(cmd, &d->values, ATTR_ID_APD, &type, &voff, &vlen, &raw))
        return bail(fail(out, vqp_make_ced(loc(lc), 187, "ss", cc->active_peer_domain.u_ra_name,
                                           cc->rc.u_rc_name), VQP_E_NO_APD));
      // The value names one of the management node's peer domains.
      const uint8_t *blk = nullptr;
      // The value is used as a C string below, so a terminator has to lie within its block.
      // Without one it is treated like an unreadable value and refused with an empty name in the
      // message.
      if (vn_pmsg_cmd_value_block(cmd, cmd_get_len(cmd), voff, vlen, &blk) != 0 ||
          !std::memchr(blk, 0, vlen))
        blk = nullptr;
      const char *v = reinterpret_cast<const char *>(blk);
      const char *const names[1] = {v ? v : ""};
      // Stored in d at once, so that bail frees the block if it does not hold exactly one domain.
      if (v) d->ptb = vqp_make_ptb_from_names(lc, cid, names, 1, nullptr);
      if (!d->ptb || d->ptb->count != 1)
        return bail(fail(out, vqp_make_ced(loc(lc), 188, "ss", names[0],
                                           cc->active_peer_domain.u_ra_name), VQP_E_APD_VALUE));
      if (props & CP_CanBatchDefine) tgt = kPeerTarget + d->ptb->entries[0].pd_id;
    }
  } else {
    // A divided class takes its node from the locator attribute. la stays null when the class has
    // none, and the command then depends on the scope: local sessions fall back to node 1, others
    // are refused.
    int32_t loc_id = cc->rc.rc_locator == kNoLocator ? -1 : cc->rc.rc_locator;
    const rsrc_pattr_t *la = nullptr;
    for (uint32_t i = 0; i < cc->rc.rc_num_pattrs; ++i)
      if (cc->rc.u_rc_pattrs[i].ra_attr_id == loc_id) la = &cc->rc.u_rc_pattrs[i];
    const char *lname = la ? la->u_ra_name : "";
    uint32_t type, voff, vlen;
    uint64_t raw;
    uint32_t number = 0;
    bool have_node = false;
    if (la && entry_value(cmd, &d->values, loc_id, &type, &voff, &vlen, &raw)) {
      if (!cu_dtc_is_array(static_cast<int32_t>(type))) {
        // Only a number names a node; the cell of a string or other block value is its
        // offset, which would pick an arbitrary node for batching.
        if (cu_dtc_props(static_cast<int32_t>(type)) & CU_DTC_NUMERIC)
          number = cu_dtc_props(static_cast<int32_t>(type)) & CU_DTC_64BIT
                       ? static_cast<uint32_t>(raw)
                       : static_cast<uint32_t>(raw & 0xffffffffu);
        // Set even when the value was not numeric. number is then still 0, so the batch target
        // stays 0 and the command is sent without batching.
        have_node = true;
      } else {
        uint32_t n = 0;
        const uint8_t *cells = nullptr;
        if (data_array(cmd, voff, vlen, &n, &cells) != 0) return bail(malformed(lc, out));
        // A resource being defined sits on one node, so an array locator needs exactly one
        // element; an empty array is refused as well.
        if (n != 1)
          return bail(fail(out, vqp_make_ced(loc(lc), 138, "s", lname), VQP_E_LOCATOR_ARRAY));
        uint64_t cell;
        std::memcpy(&cell, cells, 8);
        // The node-IDs attribute holds a 64-bit node ID, which has to be turned into a node number
        // before it can serve as a target. Without nodes in the domain only this node's own ID is
        // known, as number 1. 65535 means no match and is refused. Any other array locator already
        // holds the number.
        if (loc_id == cc->node_ids_attr_id) {
          const cluster_domain_info_t *dom = vqp_session_domain(lc);
          uint32_t nn = 65535;
          if (domain_node_count(dom)) nn = get_node_num_from_ID(dom, cell);
          else if (cell == node_ID) nn = 1;
          if (nn == 65535)
            return bail(fail(out, vqp_make_ced(loc(lc), 150, "s", lname), VQP_E_LOCATOR_VALUE));
          number = nn;
        } else {
          number = static_cast<uint32_t>(cell);
        }
        have_node = true;
      }
    } else if (scope == SCOPE_LOCAL) {
      number = 1;
      have_node = true;
    } else {
      return bail(fail(out, vqp_make_ced(loc(lc), 94, "ss", lname, cc->rc.u_rc_name),
                       VQP_E_NO_LOCATOR));
    }
    d->node = number;
    d->has_node = have_node;
    if (have_node && (props & CP_CanBatchDefine)) tgt = number;
  }
  d->target = tgt;
  // Only a real target changes the record; target_node and grouping have to be set together for
  // the command to be batched with others for the same target.
  if (tgt) {
    rec->target_node = tgt;
    rec->grouping = 1;
  }
  *out = d;
  return 0;
}

uint32_t vqpval_undefine_rsrc(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  vn_resource_handle_t rh;
  uint32_t e;
  uint32_t cid = 0;
  if (cmd_handle(cmd, CMD_TARGET, &rh) != 0) return malformed(lc, out);
  if ((e = handle_check(lc, &rh, &cid, out))) return e;
  rec->class_id = static_cast<uint16_t>(cid);
  if ((e = routing(lc, cid, rec, out))) return e;
  rsrc_class_ctrl *cc = cls(cid);
  if (!(cc->rc.rc_props & CP_CanDefine))
    return fail(out, class_refusal(lc, 79, cc->rc.rc_class_id), VQP_E_NOT_SUPPORTED);
  if ((e = nodes_present(lc, cid, out))) return e;
  // Through peer domains the command goes to the handle's own domain (or its one node).
  peer_domain_trkng_blk_t *ptb = nullptr;
  if (vqp_session_scope(lc) == SCOPE_DM && (rec->block_flags & RT_PEER_DOMAINS)) {
    ptb = vqp_make_ptb_from_rh(&rh);
    if (!ptb) return fail(out, vqp_make_ced(loc(lc), 93, ""), VQP_E_HANDLE);
  }
  // A command of an ordered group keeps its place in the sequence and is not batched by its
  // handle.
  if ((cc->rc.rc_props & CP_CanBatchUndefine) && !in_ordered_group(rec))
    vqp_cmd_batch_via_rsrc_hndl(lc, &rh, ptb, rec);
  // Allocated last on purpose: nothing can fail once ptb exists, so no error path has to release
  // it. From here vqpfvd_undefine_rsrc owns the block.
  auto *d = new_data<vqpvd_undefine_t>();
  d->class_id = static_cast<uint16_t>(cid);
  d->ptb = ptb;
  *out = d;
  return 0;
}

uint32_t vqpval_refresh_cfg(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  uint32_t cid = 0, e;
  if ((e = class_from_name(lc, cmd, RC_CLASS, &cid, out))) return e;
  if ((e = routing(lc, cid, rec, out))) return e;
  if ((e = nodes_present(lc, cid, out))) return e;
  rec->class_id = static_cast<uint16_t>(cid);
  // Flat data without heap members, which is why vqpfvd_refresh_cfg is a plain free.
  auto *d = new_data<vqpvd_class_t>();
  d->class_id = static_cast<uint16_t>(cid);
  *out = d;
  return 0;
}

// ---- set attributes -----------------------------------------------------------------------------------

uint32_t vqpval_set_attrs(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  const uint32_t code = code_of(cmd);
  auto *d = new_data<vqpvd_set_attrs_t>();
  uint32_t e;
  auto bail = [&](uint32_t err) {
    vqpfvd_set_attrs(d);
    return err;
  };
  if (!preset_class(rec)) {
    if ((e = target(lc, cmd, rec, &d->targets, &d->select, nullptr, out))) return bail(e);
    if ((e = nodes_present(lc, rec->class_id, out))) return bail(e);
    if (code == 60) {
      bool named;
      if ((e = target_block_names(lc, cmd, rec->class_id, &named, out, &d->targets)))
        return bail(e);
    }
  }
  d->class_id = rec->class_id;
  rsrc_class_ctrl *cc = cls(d->class_id);
  const bool class_attrs = code == 32 || code == 60;
  d->kind = class_attrs ? 'P' : 'p';
  // The class must have attributes of the kind being set, and the command must bring at least one
  // value (message 101). Both are tested before the values themselves are validated.
  if (class_attrs && !cc->rc.rc_num_pattrsC)
    return bail(fail(out, vqp_make_ced(loc(lc), 91, "s", cc->rc.u_rc_name), VQP_E_NO_CPATTRS));
  if (!class_attrs && !cc->rc.rc_num_pattrs)
    return bail(fail(out, vqp_make_ced(loc(lc), 89, "s", cc->rc.u_rc_name), VQP_E_NO_PATTRS));
  uint32_t nvals = 0;
  if (cmd_word(cmd, SET_NVALS, &nvals) != 0) return bail(malformed(lc, out));
  if (!nvals) return bail(fail(out, vqp_make_ced(loc(lc), 101, "s", cc->rc.u_rc_name), VQP_E_NO_VALUES));
  const uint32_t props = cc->rc.rc_props;
  // Class attributes of a class that is only divided cannot be set. If the class is also central
  // or global, the command passes.
  if (class_attrs && (props & CP_MtypDivided) && !(props & (CP_MtypCentral | CP_MtypGlobal)))
    return bail(fail(out, vqp_make_ced(loc(lc), 102, "s", cc->rc.u_rc_name), VQP_E_DIVIDED_SET));
  cmd_err_desc_t *ced = nullptr;
  if ((e = vqp_validate_attrs_vals(lc, cmd, d->kind, d->class_id, nvals, SET_VALS, &d->values, &ced)))
    return bail(fail(out, ced, e));
  // Code 30 starts a group of its own with grouping 2 and size 1. Code 31 is aimed at a handle and
  // is batched by where that handle's resource lives; if the handle cannot be read here, the
  // command just stays unbatched. Class attribute commands are not batched.
  if (!in_ordered_group(rec) && (props & CP_CanBatchSetAttr)) {
    if (code == 30) {
      rec->grouping = 2;
      rec->group_size = 1;
    } else if (code == 31) {
      vn_resource_handle_t rh;
      if (cmd_handle(cmd, CMD_TARGET, &rh) == 0) vqp_cmd_batch_via_rsrc_hndl(lc, &rh, nullptr, rec);
    }
  }
  *out = d;
  return 0;
}

// ---- invoke action --------------------------------------------------------------------------------------

namespace {
uint32_t action_common(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec,
                       bool v1) {
  const uint32_t code = code_of(cmd);
  const bool class_action = code == 34 || code == 52 || code == 61;
  auto *d = new_data<vqpvd_action_t>();
  uint32_t e;
  auto bail = [&](uint32_t err) {
    vqpfvd_invoke_action(d);
    return err;
  };
  if (!preset_class(rec)) {
    if ((e = target(lc, cmd, rec, &d->targets, nullptr, nullptr, out))) return bail(e);
    if ((e = nodes_present(lc, rec->class_id, out))) return bail(e);
    // The older form, v1, has neither a target block nor a node list, so reading those fields
    // would misread its layout.
    if (!v1) {
      bool named = false;
      if (code == 61 &&
          (e = target_block_names(lc, cmd, rec->class_id, &named, out, &d->targets)))
        return bail(e);
      // Names in the target block take precedence: the node list is read only if the block named
      // no peer domain. Code 52 has no target block, so it always reads the list.
      if (!named && (code == 52 || code == 61)) {
        Names names;
        if (!read_names(cmd, ACT_NNODES, ACT_NODES, &names)) return bail(malformed(lc, out));
        if ((e = node_names(lc, rec->class_id, names.count, names.v, NN_ACTION, &d->nodes,
                            nullptr, out)))
          return bail(e);
      }
    }
  }
  d->class_id = rec->class_id;
  const char *name;
  if (cmd_string(cmd, ACT_NAME, &name) != 0) return bail(malformed(lc, out));
  vqp_id_list_t ids{};
  cmd_err_desc_t *ced = nullptr;
  // One name: an empty list would mean every action.
  const char *one[1] = {name};
  if ((e = vqp_validate_actions(loc(lc), class_action ? 'I' : 'i', d->class_id, 1, one, &ids,
                                &ced, 0)))
    return bail(fail(out, ced, e));
  // One name was passed, so the first id is the action. It is copied out before the temporary list
  // is freed.
  d->action_id = ids.ids[0];
  vqp_free_id_list(&ids);
  *out = d;
  return 0;
}
}  // namespace

uint32_t vqpval_invoke_action_0(log_conn_cb *lc, const uint8_t *cmd, void **out,
                                cmd_work_rec_t *rec) {
  return action_common(lc, cmd, out, rec, true);
}
uint32_t vqpval_invoke_action(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  return action_common(lc, cmd, out, rec, false);
}

// ---- online, offline, reset --------------------------------------------------------------------------------

namespace {
// The handle check, the class and its routing, and CanControl.
uint32_t control_common(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  // The first command of the ordered group has settled the class, its routing and CP_CanControl,
  // so later ones return at once with rec->class_id in place.
  if (preset_class(rec)) return 0;
  vn_resource_handle_t rh;
  uint32_t e;
  uint32_t cid = 0;
  if (cmd_handle(cmd, CMD_TARGET, &rh) != 0) return malformed(lc, out);
  if ((e = handle_check(lc, &rh, &cid, out))) return e;
  rec->class_id = static_cast<uint16_t>(cid);
  if ((e = routing(lc, cid, rec, out))) return e;
  rsrc_class_ctrl *cc = cls(cid);
  if (!(cc->rc.rc_props & CP_CanControl))
    return fail(out, class_refusal(lc, 79, cc->rc.rc_class_id), VQP_E_NOT_SUPPORTED);
  return 0;
}
}  // namespace

uint32_t vqpval_online_0(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  // The older form names one node by number. The number is translated to a node ID, and a number
  // that is not in the domain does not refuse the command: the entry becomes all ones instead.
  uint32_t e;
  if ((e = control_common(lc, cmd, out, rec))) return e;
  uint32_t number = 0;
  if (cmd_word(cmd, ON_NODE, &number) != 0) return malformed(lc, out);
  auto *d = new_data<vqpvd_online_t>();
  d->count = 1;
  d->nodes = static_cast<uint64_t *>(kvqd_malloc(sizeof(uint64_t)));
  node_ID_info_t *n = node_entry(vqp_session_domain(lc), number);
  d->nodes[0] = n ? n->node_id : ~0ull;
  *out = d;
  return 0;
}

uint32_t vqpval_online(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  uint32_t e;
  if ((e = control_common(lc, cmd, out, rec))) return e;
  Names names;
  if (!read_names(cmd, ON_NNODES, ON_NODES, &names)) return malformed(lc, out);
  // Without node names the online is valid and has no data; vqpfvd_online accepts the null.
  if (!names.count) {
    *out = nullptr;
    return 0;
  }
  vqpvd_online_t ids{};
  if ((e = node_names(lc, rec->class_id, names.count, names.v, NN_ONLINE, nullptr, &ids, out)))
    return e;
  // Allocated once the names have been accepted. The plain copy moves the node array from the
  // local structure to the heap one, which frees it later.
  auto *d = new_data<vqpvd_online_t>();
  *d = ids;
  *out = d;
  return 0;
}

// Needs no more than the shared control checks. *out is null on success, as vqpfvd_offline and
// vqpfvd_reset assert; on failure it keeps the descriptor. Reset runs the same code.
uint32_t vqpval_offline(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  uint32_t e = control_common(lc, cmd, out, rec);
  if (!e) *out = nullptr;
  return e;
}
uint32_t vqpval_reset(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  return vqpval_offline(lc, cmd, out, rec);
}

// ---- ACLs ---------------------------------------------------------------------------------------------------

namespace {
uint32_t acl_common(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec,
                    uint32_t type, uint32_t usage_off, uint32_t nnames_off, uint32_t names_off) {
  const uint32_t code = code_of(cmd);
  const bool class_cmd = code == 65 || code == 68;
  if (type > 3)
    return fail(out, vqp_make_ced(loc(lc), 207, "i", static_cast<int32_t>(type)), VQP_E_ACL_TYPE);
  // Class commands need a type from 1 to 3 and the others need 0. Type 2 with code 65 passes, type
  // 0 with code 65 and type 1 with a resource command get message 206, and type 4 has already been
  // refused with 207.
  if (class_cmd ? type == 0 : type != 0)
    return fail(out, vqp_make_ced(loc(lc), 206, "i", static_cast<int32_t>(type)),
                VQP_E_ACL_TYPE_TARGET);
  auto *d = new_data<vqpvd_acl_t>();
  d->acl_type = type;
  uint32_t e;
  auto bail = [&](uint32_t err) {
    vqpfvd_get_acl(d);
    return err;
  };
  if ((e = target(lc, cmd, rec, &d->targets, &d->select, nullptr, out))) return bail(e);
  d->class_id = rec->class_id;
  if ((e = nodes_present(lc, d->class_id, out))) return bail(e);
  rsrc_class_ctrl *cc = cls(d->class_id);
  if (!(cc->flags & RCC_RSRC_ACLS))
    return bail(fail(out, class_refusal(lc, 79, cc->rc.rc_class_id), VQP_E_NOT_SUPPORTED));
  // Only class commands carry a name list, and the usage word says what it holds: 1 for peer
  // domains, which go into the target selection, and 0 for nodes, which become d->nodes. A larger
  // usage is refused before the list is read.
  if (class_cmd) {
    uint32_t usage = 0;
    if (cmd_word(cmd, usage_off, &usage) != 0) return bail(malformed(lc, out));
    Names names;
    if (usage > 1)
      return bail(fail(out, vqp_make_ced(loc(lc), 205, "i", static_cast<int32_t>(usage)),
                       VQP_E_LIST_USAGE));
    if (!read_names(cmd, nnames_off, names_off, &names)) return bail(malformed(lc, out));
    if (usage == 1)
      e = peer_domain_names(lc, d->class_id, names.count, names.v, out, &d->targets);
    else
      e = node_names(lc, d->class_id, names.count, names.v, NN_ACL, &d->nodes, nullptr, out);
    if (e) return bail(e);
  }
  *out = d;
  return 0;
}
}  // namespace

uint32_t vqpval_get_acl(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  uint32_t type = 0;
  if (cmd_word(cmd, ACL_TYPE, &type) != 0) return malformed(lc, out);
  // The offsets are passed in because the layouts differ: usage, count and names lie at 60, 64 and
  // 68 in a get but at 76, 80 and 84 in a set.
  return acl_common(lc, cmd, out, rec, type, GACL_USAGE, GACL_NNAMES, GACL_NAMES);
}

uint32_t vqpval_set_acl(log_conn_cb *lc, const uint8_t *cmd, void **out, cmd_work_rec_t *rec) {
  uint32_t type = 0, flags = 0, aoff = 0, alen = 0;
  if (cmd_word(cmd, ACL_TYPE, &type) || cmd_word(cmd, SACL_FLAGS, &flags) ||
      cmd_word(cmd, SACL_OFF, &aoff) || cmd_word(cmd, SACL_LEN, &alen))
    return malformed(lc, out);
  // The type itself is checked first, as for a get.
  if (type > 3)
    return fail(out, vqp_make_ced(loc(lc), 207, "i", static_cast<int32_t>(type)), VQP_E_ACL_TYPE);
  // An ACL counts as given only with both an offset and a nonzero length. If either is missing
  // there is no block to check, and the command goes on without one.
  const bool given = aoff != CMD_NO_OFFSET && alen != 0;
  // With this bit set the command may not bring an ACL of its own, and types 2 and 3 are refused.
  // These tests come before acl_common compares the type with the target, so type 2 on a resource
  // command gets 208 here and not 206.
  if (flags & 0x1u) {
    if (type == 2 || type == 3) return fail(out, vqp_make_ced(loc(lc), 208, ""), VQP_E_SHARED_TYPE);
    if (given) return fail(out, vqp_make_ced(loc(lc), 209, ""), VQP_E_SHARED_ACL);
  }
  if (given) {
    // The ACL's own checks belong to the ACL layer; here it must at least lie in the command.
    const uint8_t *acl;
    if (cmd_block(cmd, aoff, alen, &acl) != 0) return fail(out, vqp_make_ced(loc(lc), 210, ""), VQP_E_ACL);
  }
  return acl_common(lc, cmd, out, rec, type, SACL_USAGE, SACL_NNAMES, SACL_NAMES);
}
