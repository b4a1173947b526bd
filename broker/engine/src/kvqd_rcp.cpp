// kvqd_rcp: resource control points. A resource bind (0x400B) names each handle block by a
// reference that the manager sends back with its answer: an index into the table of issued
// references and a generation, so that an answer resolves only to a block this daemon named
// to that manager and whose bind is still awaited. A bound block is kept in its class's table
// at the index the manager chose, a table that grows only so far.
#define KVQD_SRC "kvqd_rcp"
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_rmerr.h"
#include "kvqd_sami.h"

namespace {

struct RefSlot {
  rsrc_handle_cb_t *rhcb = nullptr;
  uint16_t rm_id = 0;
  uint16_t generation = 0;
};
std::vector<RefSlot> g_refs;
std::vector<uint16_t> g_free_refs;

std::unordered_map<uint16_t, std::vector<rsrc_handle_cb_t *>> g_tables;

constexpr uint32_t kNone = 0xFFFFFFFF;

uint32_t u32_at(const kvqw::Msg &msg, uint32_t off) {
  uint32_t v = 0;
  msg.r.peek_at(off, v);
  return v;
}

// The entry's error id (0 none), or -1 when its block does not lie inside the message.
int64_t entry_error(const kvqw::Msg &msg, uint32_t eoff) {
  if (eoff == kNone) return 0;
  kvq_rm_error e;
  if (kvq_read_rm_error(msg.r, eoff, &e) != 0) return -1;
  return static_cast<uint32_t>(e.err.cu_error_id);
}

}  // namespace

uint32_t rcp_issue_ref(const rsrc_mgr_ctrl *m, rsrc_handle_cb_t *rhcb) {
  uint16_t i;
  if (!g_free_refs.empty()) {
    i = g_free_refs.back();
    g_free_refs.pop_back();
  } else {
    KVQD_ASSERT(g_refs.size() < 0xFFFF, g_refs.size(), 0);
    i = static_cast<uint16_t>(g_refs.size());
    g_refs.push_back({});
  }
  RefSlot &s = g_refs[i];
  s.rhcb = rhcb;
  s.rm_id = m->rm.rm_ID;
  s.generation = static_cast<uint16_t>(s.generation + 1);
  return (uint32_t(i) << 16) | s.generation;
}

rsrc_handle_cb_t *rcp_resolve_ref(const rsrc_mgr_ctrl *m, uint32_t ref) {
  uint32_t i = ref >> 16;
  if (i >= g_refs.size()) return nullptr;
  const RefSlot &s = g_refs[i];
  if (!s.rhcb || s.generation != (ref & 0xFFFF) || s.rm_id != m->rm.rm_ID) return nullptr;
  return s.rhcb;
}

void rcp_retire_ref(uint32_t ref) {
  uint32_t i = ref >> 16;
  if (i >= g_refs.size() || !g_refs[i].rhcb || g_refs[i].generation != (ref & 0xFFFF)) return;
  g_refs[i].rhcb = nullptr;
  g_free_refs.push_back(static_cast<uint16_t>(i));
}

rsrc_handle_cb_t *rcp_at(uint16_t class_id, uint32_t index) {
  auto t = g_tables.find(class_id);
  if (t == g_tables.end() || index >= t->second.size()) return nullptr;
  return t->second[index];
}

int rcp_store(uint16_t class_id, uint32_t index, rsrc_handle_cb_t *rhcb) {
  if (index >= KVQ_RCP_INDEX_MAX) return KVQ_RCP_BEYOND_BOUND;
  std::vector<rsrc_handle_cb_t *> &t = g_tables[class_id];
  if (index >= t.size()) t.resize(std::min<size_t>(size_t(index) + 16, KVQ_RCP_INDEX_MAX), nullptr);
  if (t[index]) return 211;
  t[index] = rhcb;
  ++rhcb->refs;
  return 0;
}

void rcp_clear(uint16_t class_id, uint32_t index) {
  auto t = g_tables.find(class_id);
  if (t != g_tables.end() && index < t->second.size()) t->second[index] = nullptr;
}

void rcp_clear_class(uint16_t class_id) {
  auto t = g_tables.find(class_id);
  if (t == g_tables.end()) return;
  std::vector<rsrc_handle_cb_t *> held;
  held.swap(t->second);
  g_tables.erase(t);
  for (rsrc_handle_cb_t *b : held)
    if (b) {
      b->flags &= ~(RHCB_F_BOUND | RHCB_F_UNBIND_REQ);
      rhcb_drop(b);
    }
}

void rcp_reset(void) {
  g_tables.clear();
  g_refs.clear();
  g_free_refs.clear();
}

void *rcp_block_at(const rsrc_class_ctrl *cc, uint32_t index) { return rcp_at(cc->rc.rc_class_id, index); }

int kvqrsp_bind_rcp_entries(rsrc_mgr_ctrl *m, rsrc_class_ctrl *cc, const kvqw::Msg &msg) {
  uint32_t n = u32_at(msg, 40);
  if (n == 0) return 207;
  if (uint64_t(48) + 40ull * n > msg.length) return KVQ_BODY_DOES_NOT_FIT;
  std::vector<uint8_t> failed;  // handles of failed binds, 20 bytes each
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = 48 + 40 * i;
    uint32_t ref = u32_at(msg, e + 28);
    rsrc_handle_cb_t *b = rcp_resolve_ref(m, ref);
    vn::Reader r = msg.r;
    uint8_t handle[20];
    if (!r.seek(e) || !r.bytes(handle, 20)) return KVQ_BODY_DOES_NOT_FIT;
    if (!b || std::memcmp(handle, &b->rh, 20) != 0) return 210;
    if (!(b->flags & RHCB_F_BIND_REQ)) return 208;
    int64_t err = entry_error(msg, u32_at(msg, e + 32));
    if (err < 0) return KVQ_BODY_DOES_NOT_FIT;
    b->flags &= ~RHCB_F_BIND_REQ;
    rcp_retire_ref(ref);
    if (err != 0) {
      if (b->flags & RHCB_F_BIND_FAILED) return 217;
      if (!(b->flags & RHCB_F_UNDEFINED)) {
        b->flags |= RHCB_F_BIND_FAILED;
        failed.insert(failed.end(), reinterpret_cast<const uint8_t *>(&b->rh), reinterpret_cast<const uint8_t *>(&b->rh) + 20);
      }
      enqueue_ng_rh(cc, b);
      continue;
    }
    b->flags |= RHCB_F_BOUND;
    rmd_fetch_resource_acl(cc->rc.rc_class_id, b);
    b->token[0] = u32_at(msg, e + 20);
    b->token[1] = u32_at(msg, e + 24);
    int rc = rcp_store(cc->rc.rc_class_id, b->token[0] & 0xFFFFFF, b);
    if (rc != 0) return rc;
  }
  cmd_send_pending_to_RCP(cc);
  // Resources the manager does not know are undefined for the registrations naming them.
  if (!failed.empty()) {
    sami_undefine_not(failed.data(), static_cast<uint32_t>(failed.size() / 20));
    cmdu_undefine_not(cc, failed.data(), static_cast<uint32_t>(failed.size() / 20));
  }
  return 0;
}

int kvqrsp_unbind_rcp_entries(rsrc_mgr_ctrl *, rsrc_class_ctrl *cc, const kvqw::Msg &msg) {
  uint32_t n = u32_at(msg, 40);
  if (n == 0) return 207;
  if (uint64_t(48) + 16ull * n > msg.length) return KVQ_BODY_DOES_NOT_FIT;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = 48 + 16 * i;
    int64_t err = entry_error(msg, u32_at(msg, e + 8));
    if (err < 0) return KVQ_BODY_DOES_NOT_FIT;
    if (err != 0) return 218;
    uint32_t index = u32_at(msg, e);
    rsrc_handle_cb_t *b = rcp_at(cc->rc.rc_class_id, index);
    if (!b) return 215;
    // Held by the table alone: anything else would free a block still in use.
    if (!(b->flags & RHCB_F_UNBIND_REQ) || b->refs != 1) return 209;
    rcp_clear(cc->rc.rc_class_id, index);
    rhcb_drop(b);
  }
  return 0;
}
