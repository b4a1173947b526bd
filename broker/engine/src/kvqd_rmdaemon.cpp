// kvqd_rmdaemon: get-ACL and set-ACL commands answered by the daemon itself. Each target's
// request is read from the block's command buffer; another node's command group is outside
// input and is checked (offsets, ACL type, length) before use: a bad target is answered with
// the command's failure code instead of being read.
#define KVQD_SRC "kvqd_rmdaemon"
#include "kvqd_rmdaemon.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_err.h"
#include "kvqd_vqpge.h"
#include "kvqd_vqputils.h"
#include "vn/bytes.h"

namespace {

// The two command codes rmd_read_request accepts; a request with another code is treated as a bad
// target.
constexpr uint16_t kGet = 0x4019, kSet = 0x401A;
constexpr uint32_t kGetFailed = 0x4001E, kSetFailed = 0x4001F;
constexpr int kMsg438 = 212, kMsg439 = 213;
// Size of the group header in front of a peer's offset table, whose entries are 8 bytes apart: the
// offset for target 2 is read at 56 + 16 = 72.
constexpr uint32_t kGroupHdr = 56;

// Until rmd_store is replaced, gets and sets fail here, so commands are answered with the failure
// code instead of calling through a null pointer.
int no_get(uint16_t, rsrc_handle_cb_t *, uint32_t, uint8_t **) { return -1; }
int no_set(uint16_t, rsrc_handle_cb_t *, uint32_t, uint32_t, const uint8_t *) { return -1; }

// Class ACLs by class id and ACL type. A value holds the 4-byte length word and the ACL bytes
// behind it; an empty vector stands for no ACL.
std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> g_class_acls;

// A copy kept in memory; an ACL whose first word is 0 is none.
uint8_t *acl_copy(const uint8_t *acl, uint32_t len) {
  // The ACL starts behind its length word, hence offset 4. A length under 4 leaves first at 0 and
  // so also counts as no ACL.
  uint32_t first = 0;
  if (len >= 4) std::memcpy(&first, acl + 4, 4);
  if (len == 0 || first == 0) return nullptr;
  auto *c = static_cast<uint8_t *>(std::malloc(4 + len));
  std::memcpy(c, acl, 4 + len);
  return c;
}

void mark_final(uint8_t *reply) {
  if (!reply) return;
  uint32_t f;
  std::memcpy(&f, reply + 12, 4);
  f |= RSP_F_FINAL;
  std::memcpy(reply + 12, &f, 4);
}

// The failure descriptors of a block's gets and sets, made when the first one fails.
struct Failures {
  const char *locale;
  cmd_err_desc_t *get = nullptr, *set = nullptr;
  // free accepts null, so a block without failures needs no special case.
  ~Failures() {
    std::free(get);
    std::free(set);
  }
  // Built on the first failure and then shared by the later failing replies of the same block; the
  // struct keeps ownership.
  cmd_err_desc_t *of_get() { return get ? get : (get = vqp_make_ced(locale, kMsg438, "")); }
  cmd_err_desc_t *of_set() { return set ? set : (set = vqp_make_ced(locale, kMsg439, "")); }
};

// Answers one (target, handle) pair; returns the reply made, or null.
uint8_t *answer(cmd_trkng_blk_t *ctb, uint32_t target, uint32_t replies, uint32_t pos,
                rsrc_handle_cb_t *rhcb, const vn_resource_handle_t *rh, bool bad,
                const rmd_request &req, Failures &failures) {
  // A target whose request cannot be read is answered by its client command: get 63-65.
  uint16_t client = ctb->targets[target].cmd_code;
  bool get = bad ? client >= 63 && client <= 65 : req.code == kGet;
  if (!bad) KVQD_ASSERT(req.code == kGet || req.code == kSet, req.code, target);
  if (get) {
    uint8_t *acl = nullptr;
    // A bad request never reaches the store; rc of -1 leads to the same failure reply as a refused
    // get. The get is made even without a session, and what the store returned is freed below in
    // either case.
    int rc = bad ? -1 : rmd_store.get(ctb->class_id, rhcb, req.type, &acl);
    uint8_t *r = nullptr;
    if (ctb->session)
      r = vqpgce_get_acl_comm(ctb, target, replies, rh, rc ? kGetFailed : 0, nullptr, rc ? failures.of_get() : nullptr,
                              0, pos, rc == 0, req.type, acl);
    std::free(acl);
    return r;
  }
  int rc = bad ? -1 : rmd_store.set(ctb->class_id, rhcb, req.type, req.acl_len, req.acl);
  if (rc == 0) {
    // The copy in memory is replaced only after the store accepted the set, so a failed set leaves
    // the old ACL in force. The change is announced after the copy is in place.
    if (rhcb) {
      std::free(rhcb->acl);
      rhcb->acl = acl_copy(req.acl, req.acl_len);
      kvq_assert_config_changed(ctb->class_id, rh, 'd');
    } else {
      uint8_t *c = acl_copy(req.acl, req.acl_len);
      std::vector<uint8_t> &slot = g_class_acls[{ctb->class_id, req.type}];
      // With a null copy both iterators are null and the slot becomes empty. Otherwise an ACL of 8
      // bytes fills 12: the length word and the ACL.
      slot.assign(c, c ? c + 4 + req.acl_len : c);
      std::free(c);
      kvq_assert_config_changed(ctb->class_id, rh, 'D');
    }
  }
  // Without a session the set has still taken effect; there is just nobody to reply to.
  if (!ctb->session) return nullptr;
  return vqpgce_set_acl_comm(ctb, target, replies, rh, rc ? kSetFailed : 0, nullptr, rc ? failures.of_set() : nullptr,
                             0, pos, rc == 0);
}

}  // namespace

rmd_acl_store rmd_store = {no_get, no_set, nullptr, nullptr, nullptr};

// Finds and checks the request of one target; returns 0, or -1 for a bad one. On a set, out->acl
// points into the command buffer at the ACL's length word, so it must be used while that buffer
// lives.
int rmd_read_request(const cmd_trkng_blk_t *ctb, uint32_t target, int class_level, rmd_request *out) {
  const xmit_cb_t *x = ctb->cmd_buf;
  if (!x) return -1;
  vn::Reader cmd;
  // A peer's requests share slot 0 and are found through its offset table; a command from this
  // node has one slot per target behind slot 0.
  if (ctb->flags & CTB_F_FROM_PEER) {
    if (x->slots_used < 1 || !x->slots[0].buf) return -1;
    vn::Reader grp(x->slots[0].buf, x->slots[0].length, vn::host_order());
    uint32_t off = 0, len = 0;
    if (!grp.peek_at(kGroupHdr + 8ull * target, off) || !grp.seek(off) || !grp.peek_at(off, len)) return -1;
    if (!grp.sub(len, cmd)) return -1;
  } else {
    // Target 0 is in slot 1, so with two slots in use target 1 is already out of range.
    if (target + 1 >= x->slots_used || !x->slots[target + 1].buf) return -1;
    cmd = vn::Reader(x->slots[target + 1].buf, x->slots[target + 1].length, vn::host_order());
    uint32_t len = 0;
    if (!cmd.peek_at(0, len) || len > cmd.size()) return -1;
    // Narrowed from the slot's length to the request's own, so that the checks below measure
    // against the latter.
    cmd = vn::Reader(x->slots[target + 1].buf, len, vn::host_order());
  }
  *out = {};
  if (!cmd.peek_at(4, out->code) || !cmd.peek_at(8, out->type)) return -1;
  if (out->code != kGet && out->code != kSet) return -1;
  // A class-level request names ACL type 1 to 3, one on resources must have type 0.
  if (class_level ? (out->type < 1 || out->type > 3) : out->type != 0) return -1;
  if (out->code == kSet) {
    // The sum is made in 64 bits: a length of 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and
    // pass.
    if (!cmd.peek_at(12, out->acl_len) || uint64_t(16) + out->acl_len > cmd.size()) return -1;
    vn::Reader acl = cmd;
    std::span<const uint8_t> bytes;
    // The view begins at offset 12 to take in the length word, the form that acl_copy expects.
    if (!acl.seek(12) || !acl.view(4 + out->acl_len, bytes)) return -1;
    out->acl = bytes.data();
  }
  return 0;
}

// Answers each target for the class itself or for every usable handle in the list, taking one off
// the target's and the block's outstanding counts per answer, failed ones included.
void rmd_direct(cmd_trkng_blk_t *ctb) {
  KVQD_ASSERT(!(ctb->flags2 & 0x30), ctb->flags2, ctb->index);
  auto *list = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  bool class_level = list == nullptr;
  Failures failures{ctb->locale};
  rsrc_class_ctrl *cc = ctb->class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[ctb->class_id] : nullptr;
  for (uint32_t t = 0; t < ctb->target_count; ++t) {
    rmd_request req{};
    bool bad = rmd_read_request(ctb, t, class_level, &req) != 0;
    uint8_t *last = nullptr;
    if (class_level) {
      KVQD_ASSERT(cc != nullptr, ctb->class_id, t);
      last = answer(ctb, t, 1, 0, nullptr, &cc->class_rh, bad, req, failures);
      --ctb->targets[t].outstanding;
      --ctb->outstanding;
    } else {
      KVQD_ASSERT(list->next < list->used, list->next, list->used);
      uint32_t replies = list->used - list->next;
      for (uint32_t i = list->next; i < list->used; ++i) {
        rhcl_entry_t &e = list->entries[i];
        // Skipped entries leave the outstanding counts alone, so whoever set the counts must not
        // have included them.
        if (e.flags & (RHCL_F_ERROR | RHCL_F_ACCESS_DENIED)) continue;
        auto *rhcb = static_cast<rsrc_handle_cb_t *>(e.rhcb);
        uint8_t *r = answer(ctb, t, replies, i, rhcb, &rhcb->rh, bad, req, failures);
        if (r) last = r;
        --ctb->targets[t].outstanding;
        --ctb->outstanding;
        // Targets are counted from 1 here; with several targets the last one's number stays.
        e.first_cmd = static_cast<uint16_t>(t + 1);
      }
    }
    // While answers are outstanding or a handle fetch is running more replies may follow, so the
    // last one is not yet marked final.
    if (ctb->targets[t].outstanding == 0 && !(ctb->flags & CTB_F_HFETCH)) mark_final(last);
  }
  if (list) list->completed = list->used;
  // Must stay last, since it may free the block. The destructor of failures runs later but touches
  // only its own descriptors, not the block's locale.
  if (ctb->outstanding == 0) free_ctb_check(ctb);
}

// The pointer leads into the stored vector and holds until the next set or fetch for this class
// and type.
const uint8_t *rmd_class_acl(uint16_t class_id, uint32_t type) {
  auto it = g_class_acls.find({class_id, type});
  return it == g_class_acls.end() || it->second.empty() ? nullptr : it->second.data();
}

// Loads the three class ACLs together: if one get fails, the three slots are left empty rather
// than partly filled.
void rmd_fetch_class_acls(uint16_t class_id) {
  if (!rmd_store.keeps || !rmd_store.keeps(class_id)) return;
  uint8_t *got[3] = {};
  bool ok = true;
  // Stops at the first failure; the entries not reached stay null and are passed over below.
  for (uint32_t type = 1; type <= 3 && ok; ++type) ok = rmd_store.get(class_id, nullptr, type, &got[type - 1]) == 0;
  for (uint32_t type = 1; type <= 3; ++type) {
    std::vector<uint8_t> &slot = g_class_acls[{class_id, type}];
    slot.clear();
    if (uint8_t *a = got[type - 1]) {
      uint32_t len;
      std::memcpy(&len, a, 4);
      if (ok)
        if (uint8_t *c = acl_copy(a, len)) {
          slot.assign(c, c + 4 + len);
          std::free(c);
        }
      // Freed outside the test of ok, so that ACLs read before a failure are released too.
      std::free(a);
    }
  }
}

// Reloads a resource's ACL. A failed get falls back to the store's empty ACL if it supplies one; a
// get that succeeds with null leaves the resource without an ACL.
void rmd_fetch_resource_acl(uint16_t class_id, rsrc_handle_cb_t *rhcb) {
  if (!rmd_store.keeps || !rmd_store.keeps(class_id)) return;
  std::free(rhcb->acl);
  // Cleared at once, so that the early returns cannot leave a pointer to freed memory.
  rhcb->acl = nullptr;
  uint8_t *a = nullptr;
  if (rmd_store.get(class_id, rhcb, 0, &a) != 0) {
    rhcb->acl = rmd_store.empty ? rmd_store.empty() : nullptr;
    return;
  }
  if (!a) return;
  uint32_t len;
  std::memcpy(&len, a, 4);
  rhcb->acl = acl_copy(a, len);
  std::free(a);
}
