// kvqd_cmdutils: internal commands, completion of direct commands, the answers given for a
// command that a manager will not answer, and the handle records' collection.
#define KVQD_SRC "kvqd_cmdutils"
#include "kvqd_cmdutils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_conn.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_inst_var.h"
#include "kvqd_kvq.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_routg.h"
#include "kvqd_sami.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils_node.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpacl.h"
#include "kvqd_vqpcmd.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

// cmdu_complete_direct_cmd accepts just the direct and multi genera. The other three matter in
// cmdu_assign_rhs_from_peer alone, where they decide whether a handle taken over from a peer also
// raises the counts of owed answers.
constexpr uint8_t kGenusQda = 2, kGenusDirect = 4, kGenusMulti = 5, kGenusQevent = 11, kGenusEnumPerm = 12;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Tests against this mask ask for either flag, not for both: a non-zero result means the block is
// some kind of batch.
constexpr uint32_t kCtbBatch = CTB_F2_SINGLE_NODE_GROUP | CTB_F2_GROUPED_SET;
// kTgtDone sets two bits at once, while answer_commands skips a command on kTgtRmDone alone. A
// command marked with kTgtDone is therefore never answered a second time at class level.
constexpr uint16_t kTgtAnswered = CTB_TGT_ANSWERED, kTgtRmDone = CTB_TGT_RM_DONE,
                   kTgtDone = CTB_TGT_REPLIED | CTB_TGT_RM_DONE;

void put32(uint8_t *p, uint32_t v) { vn::store_u32(p, v, vn::host_order()); }
uint32_t get32(const uint8_t *p) { return vn::load_u32(p, vn::host_order()); }
// Commands with 4-byte ids end on an 8-byte boundary this way: 20 gives (20 + 7) & ~7 = 24, and 24
// stays 24.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

// ---- blocks a manager has to answer ------------------------------------------------------
// Blocks whose commands went to a manager, by manager id and block index: the block's
// sequence number, so that an index taken by a later block does not resolve.
std::unordered_map<uint64_t, uint32_t> g_sent;

// The entry of g_sent last found: a listing's thousands of answers are for one block. Every change
// of g_sent forgets it, so it never says other than the map.
struct SentSeen {
  // Only the sequence number is kept, not the block's address, so ctb_sent_to_rm still has to
  // resolve it through live() and a block freed in between is noticed.
  uint64_t key = 0;
  uint32_t seq = 0;
  bool set = false;
} g_sent_seen;

// Has to follow every insert into or erase from g_sent; otherwise ctb_sent_to_rm could answer from
// an entry the map no longer has.
void sent_changed() { g_sent_seen.set = false; }

// Manager 3 and block index 5 give 0x0000000300000005. ctb_may_reach_rm and cmdu_rm_gone take the
// key apart again with a shift by 32 and a cast to 32 bits, so the layout has to stay the same in
// all three places.
uint64_t sent_key(const rsrc_mgr_ctrl *m, uint32_t index) { return (uint64_t(m->rm.rm_ID) << 32) | index; }

// Turns an (index, seq) pair back into a block, or null. The index alone is not enough because a
// later block may have taken it over; the sequence number tells the two apart. Code that has to
// remember a block for later keeps the pair rather than a pointer.
cmd_trkng_blk_t *live(uint32_t index, uint32_t seq) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, index));
  return c && c->eye_catcher == CTB_EYE && c->seq == seq ? c : nullptr;
}

// ---- per-class state --------------------------------------------------------------------
struct ClassState {
  std::vector<rsrc_handle_cb_t *> ng;  // unreferenced-handle list: each entry one reference
  bool told = false;                   // recovery complete sent to the manager
  bool recovering = false;             // its manager came back: internal commands are counted
  // While this is above zero, recovery_told holds the message back. count_recovery raises it;
  // cmdu_complete_direct_cmd lowers it after queuing a counted command, and cmdu_recovery_uncount
  // does so for one that will not be sent.
  uint32_t recovery = 0;               // counted internal commands not yet sent
};
std::unordered_map<uint16_t, ClassState> g_classes;
// cmdu_garbage_collect_rh swaps this list out whole and puts a class back only if some of its
// records had to stay.
std::vector<uint16_t> g_ng_classes;  // classes with something to collect

// The modulo keeps the row inside the table whatever the command code is. A row may have no error
// reply function, so callers test the result before calling it.
vqp_gce_fn gce_of(const cmd_trkng_blk_t *c, uint32_t t) {
  return cmd_vgf_funcs[c->targets[t].cmd_code % CMD_VGF_ROWS].class_error_reply;
}

// Selects the message variant: scoped commands name the manager and the node (152 to 154), others
// name the manager alone (132 to 134).
bool scoped(const cmd_trkng_blk_t *c) { return c->flags & (SCOPE_PD | SCOPE_DM); }
const char *session_node(const cmd_trkng_blk_t *c) {
  return c->session && c->session->node_name ? c->session->node_name : "Unknown_Node_Name";
}
// With the flag, a handle entry belongs to the one command at its first_cmd. Without it, the entry
// is a target of every command from first_cmd on. The loops over commands below break after one
// round for this reason.
bool per_command(const cmd_trkng_blk_t *c) { return c->flags2 & CTB_F2_SINGLE_NODE_GROUP; }

// Both counters stop at zero on their own, so an answer that was not counted cannot wrap either of
// them to a huge value.
void lower(cmd_trkng_blk_t *c, uint32_t t) {
  if (c->targets[t].outstanding) --c->targets[t].outstanding;
  if (c->outstanding) --c->outstanding;
}
// To be asked after lower() has taken the current answer off. While CTB_F_HFETCH is set, no answer
// counts as the last one, even at a count of zero.
bool last_for(const cmd_trkng_blk_t *c, uint32_t t) {
  return c->targets[t].outstanding == 0 && !(c->flags & CTB_F_HFETCH);
}

// One answer per command for each unfinished entry of [from, to): `pick` gives the error
// and descriptor of an entry.
template <typename Pick>
void answer_entries(cmd_trkng_blk_t *c, rsrc_handle_list_t *l, uint32_t from, uint32_t to, Pick pick) {
  // The number of answers the reply function is told to expect. Entries 2 up to 5 with four
  // commands give 3 * 4 = 12, or 3 when each entry has one command. Callers must not pass an empty
  // range.
  const uint32_t total = (to - from) * (per_command(c) ? 1 : c->target_count);
  KVQD_ASSERT(total > 0, c->index, from);
  for (uint32_t i = from; i < to; ++i) {
    rhcl_entry_t &en = l->entries[i];
    if (en.flags & RHCL_F_DONE) continue;
    uint32_t error = 0;
    const cmd_err_desc_t *ced = pick(en, &error);
    // Cleared only after `pick` has run, because cmdu_rm_gone_rsp's choice of error depends on
    // this flag.
    en.flags &= ~RHCL_F_ANSWERING;
    for (uint32_t k = en.first_cmd; k < c->target_count; ++k) {
      // The counts go down before the reply is built, so that last_for already sees this answer as
      // given. They also go down when there is no session left to answer.
      lower(c, k);
      if (c->session) {
        if (vqp_gce_fn f = gce_of(c, k)) {
          uint8_t *r = f(c, k, total, &static_cast<rsrc_handle_cb_t *>(en.rhcb)->rh, error, nullptr, ced,
                         !last_for(c, k), 0);
          // The last answer to a command gets its flags word replaced, which tells the requester
          // that no more will come.
          if (r && last_for(c, k)) put32(r + 12, RSP_F_FINAL);
        }
      }
      if (per_command(c)) break;
    }
    // An entry whose first_cmd equals the command count is finished: the command loop above would
    // start past its end, and cmdu_return_rh_errors skips it.
    en.first_cmd = c->target_count;
  }
}

// Class level: each command not done gets one answer, which stands for this node's one answer;
// what other nodes still owe the command stays awaited. `every`: it stands for all answers.
template <typename Pick>
void answer_commands(cmd_trkng_blk_t *c, Pick pick, bool every = false) {
  // Several commands in one class-level block are allowed only for a batch.
  KVQD_ASSERT((c->flags2 & kCtbBatch) || c->target_count == 1, c->index, c->target_count);
  for (uint32_t k = 0; k < c->target_count; ++k) {
    ctb_target_t &t = c->targets[k];
    if (t.flags & kTgtRmDone) continue;
    uint32_t error = 0;
    const cmd_err_desc_t *ced = pick(t, &error);
    if (every) {
      // Subtracts without wrapping: with 5 owed to the block and 3 to this command, 2 remain; were
      // the command's count 7, the block's would become 0.
      c->outstanding -= t.outstanding < c->outstanding ? t.outstanding : c->outstanding;
      t.outstanding = 0;
    } else {
      lower(c, k);
    }
    // Follows `pick`, which may look at the answered bit to tell a command that broke off from one
    // that got no answer at all.
    t.flags = static_cast<uint16_t>((t.flags & ~kTgtAnswered) | kTgtDone);
    if (c->session)
      if (vqp_gce_fn f = gce_of(c, k)) {
        uint8_t *r = f(c, k, 1, nullptr, error, nullptr, ced, !last_for(c, k), 0);
        if (r && last_for(c, k)) put32(r + 12, RSP_F_FINAL);
      }
  }
}

// Slot 1 holds the command itself, with its code in bytes 4 and 5. A block without such a slot
// yields 0, which ends in the default branch of the switches that use this.
uint16_t mgr_code(const cmd_trkng_blk_t *c) {
  const xmit_cb_t *x = c->cmd_buf;
  uint16_t code = 0;
  if (x && x->slots_used > 1 && x->slots[1].length >= 8) std::memcpy(&code, static_cast<uint8_t *>(x->slots[1].buf) + 4, 2);
  return code;
}

// The handles a validate-handles command names (count at 8, handles from 12).
std::vector<vn_resource_handle_t> valrh_handles(const cmd_trkng_blk_t *c) {
  std::vector<vn_resource_handle_t> out;
  const xmit_cb_t *x = c->cmd_buf;
  if (!x || x->slots_used < 2) return out;
  vn::Reader r(static_cast<const uint8_t *>(x->slots[1].buf), x->slots[1].length, vn::host_order());
  uint32_t n = 0;
  // The size is worked out in 64 bits, so a large count cannot wrap: 3 handles need 12 + 60 = 72
  // bytes. The check comes before the vector is resized, so no memory is taken for handles the
  // segment cannot hold.
  if (!r.peek_at(8, n) || uint64_t(12) + 20ull * n > x->slots[1].length) return out;
  out.resize(n);
  if (n && (!r.seek(12) || !r.bytes(out.data(), 20ull * n))) out.clear();
  return out;
}

// Answers the block a validate-handles command was made for, one answer per handle.
void answer_valrh_origin(cmd_trkng_blk_t *c, uint32_t error, const cmd_err_desc_t *ced) {
  // An origin of kNone means the command was made for no other block, and the block answers for
  // itself. Otherwise the origin may have ended in the meantime, and live() then gives null.
  cmd_trkng_blk_t *o = c->origin_index == kNone ? c : live(c->origin_index, c->origin_seq);
  if (!o) {
    if (trc_on(TRC_CMDPROC, 0)) trc_printf("cmdutils: block %u validated for a block that went\n", c->index);
    return;
  }
  std::vector<vn_resource_handle_t> hs = valrh_handles(c);
  // The validate command counts as one owed answer in its origin, however many handles it names.
  // It is taken off before the loop so that the last handle's answer can be marked final.
  if (o->outstanding) --o->outstanding;
  for (size_t i = 0; i < hs.size() && o->session; ++i) {
    vqp_gce_fn f = gce_of(o, 0);
    uint8_t *r = f ? f(o, 0, static_cast<uint32_t>(hs.size()), &hs[i], error, nullptr, ced, 1, 0) : nullptr;
    if (r && i + 1 == hs.size() && o->outstanding == 0) put32(r + 12, RSP_F_FINAL);
  }
  // When the block is its own origin, it is left alone here, since the callers still finish it
  // through complete_internal.
  if (o != c) cmdu_release(o);
}

// The fetch an internal enumerate served is complete once the enumerate expects nothing.
void complete_internal(cmd_trkng_blk_t *c) {
  // All counts are dropped to zero, as no further answer will be waited for. The origin fields are
  // read before the release, which has to be the last use of the block.
  c->outstanding = 0;
  for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
  if (c->flags & CTB_F_ENUM_FETCH) cmd_fetch_handles_complete(c->origin_index, c->origin_seq);
  cmdu_release(c);
}

void recovery_told(rsrc_class_ctrl *cc, rsrc_mgr_ctrl *m) {
  ClassState &s = g_classes[cc->rc.rc_class_id];
  // The message goes out once per connection of the manager, and not while counted commands are
  // still to be sent. cmdu_rm_gone clears `told` so that the next connection gets it again. For a
  // closing manager nothing is queued, yet the class still counts as told.
  if (s.told || s.recovery) return;
  if (!(m->rm_flags & RMF_CLOSING)) kvq_queue_recov_cmplt_to_rm(m, cc->rc.rc_class_id);
  s.told = true;
}

// The identity part a block sends its manager: it begins at the identity record's fifth word
// + 27 rounded down to 8; its third word is the data size. Segment bytes, or none.
bool identity_part(const cmd_trkng_blk_t *c, const uint8_t **data, uint32_t *len, uint32_t *head, uint32_t *size) {
  if (!c->identity) return false;
  const auto *rec = static_cast<const uint8_t *>(c->identity);
  uint32_t total = get32(rec);
  vn::Reader r(rec, total, vn::host_order());
  uint32_t w4 = 0;
  if (!r.peek_at(16, w4)) return false;
  // With a fifth word of 10 the part begins at (10 + 27) & ~7 = 32, its size word is at 40 and its
  // data starts at 44. The sum is made in 64 bits so that a large word cannot wrap to a small
  // offset.
  uint64_t at = (uint64_t(w4) + 27) & ~7ull;
  uint32_t first = 0, sz = 0;
  if (!r.peek_at(at, first) || !r.peek_at(at + 8, sz) || sz == 0) return false;
  // Data whose size is a multiple of 8 is sent alone, with a head of 0. Otherwise the whole part
  // is sent, and `head` tells the caller to skip its 12 leading bytes when it writes the data's
  // offset.
  if (sz % 8 == 0) {
    if (at + 12 + sz > total) return false;
    *data = rec + at + 12;
    *len = sz;
    *head = 0;
  } else {
    // The test for 12 comes first so that `first - 12` cannot wrap. A part of 30 bytes may hold at
    // most 18 bytes of data.
    if (first < 12 || at + first > total || sz > first - 12) return false;
    *data = rec + at;
    *len = first;
    *head = 12;
  }
  *size = sz;
  return true;
}

void queue_to_rm(cmd_trkng_blk_t *c, rsrc_mgr_ctrl *m) {
  xmit_cb_t *x = c->cmd_buf;
  if (!(m->rm_flags & RMF_CLOSING)) {
    // The buffer may have been written out before for an earlier part of the command, so its write
    // position goes back to the start.
    x->first_slot = 0;
    x->bytes_written = 0;
    xcb_enqueue(&rm_rt(m)->sendq, x);
    // A manager already on the command queue must not be put there twice, and one whose output is
    // held back is not put there at all.
    if (!(m->rm_flags & (RMF_ON_CMDQ | RMF_OUT_HELD))) kvq_put_on_command_queue(m);
  }
  // Done for a closing manager too, although its message was not queued: cmdu_rm_gone finds blocks
  // through g_sent and the SENT flag, and this is how such a block still gets its answer.
  c->flags |= CTB_F_CMD_QUEUED | CTB_F_SENT;
  ctb_note_sent_to_rm(m, c);
  if (trc_on(TRC_CMDPROC, 1)) tr_record_values_32_1(KVQD_TRC_COMP, 166, 2, c->index, m->rm.rm_ID);
}

// The largest message a manager's message word can frame (24 bits of length).
constexpr uint32_t kMaxRmMsg = 0xFFFFFF;

// kOk means the header is filled in and the message can be queued. For the other two,
// cmdu_complete_direct_cmd has to answer the requester itself and release the block.
enum class Completed { kOk, kBadIdentity, kTooLong };

// Nothing is sent when the block's identity part does not hold together, or when the message
// is longer than a message word can frame; then the handle list is back where this part began.
Completed complete_genus4(cmd_trkng_blk_t *c, uint32_t *part_from, uint32_t *part_to) {
  xmit_cb_t *x = c->cmd_buf;
  KVQD_ASSERT(x && x->slots_used >= 2, c->index, x ? x->slots_used : 0);
  auto *h = static_cast<uint8_t *>(x->slots[0].buf);
  // Identity data, when the block carries it and its two spare slots are still free.
  if ((c->flags2 & CTB_F2_IDENTITY) && x->slot_count - x->slots_used == 2) {
    const uint8_t *d;
    uint32_t len, head, size;
    const bool peer = c->session && c->session->socket < 0;
    if (!identity_part(c, &d, &len, &head, &size)) {
      if (peer) return Completed::kBadIdentity;  // a client's record is the daemon's own: sent without it
    } else {
      // The offset of the new segment is the length of all the slots before it. With slots of 100
      // and 40 bytes and a head of 12, the header gets offset 152.
      uint32_t at = 0;
      for (uint32_t i = 0; i < x->slots_used; ++i) at += x->slots[i].length;
      xcb_slot_t &s = x->slots[x->slots_used++];
      s.buf = kvqd_malloc(len);
      s.capacity = s.length = len;
      std::memcpy(s.buf, d, len);
      put32(h + 32, at + head);
      put32(h + 24, size);
    }
  }
  // The handle segment: the last slot, reused on a later part of the command.
  xcb_slot_t *seg;
  // A full slot array means that an earlier part was built. Its handle segment is freed, where the
  // slot owns a buffer, and the slot is used again for this part's targets.
  if (x->slots_used == x->slot_count) {
    seg = &x->slots[x->slots_used - 1];
    if (seg->capacity) std::free(seg->buf);
    *seg = {0, nullptr, 0};
  } else {
    // One slot is free when identity data was added or never planned, two when the block had room
    // for it but goes without.
    KVQD_ASSERT(x->slots_used + 1 == x->slot_count || x->slots_used + 2 == x->slot_count, x->slots_used, x->slot_count);
    seg = &x->slots[x->slots_used++];
  }
  uint32_t before = 0;
  for (xcb_slot_t *s = x->slots; s < seg; ++s) before += s->length;
  std::vector<uint8_t> targets;
  bool batch_kind = false;
  if (!(c->flags & CTB_F_CLASS_LEVEL)) {
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    // Something must be left to send; cmdu_complete_direct_cmd must not run for a list that has
    // already been sent to its end.
    KVQD_ASSERT(l && l->used > l->next, c->index, l ? l->used : 0);
    *part_from = l->next;
    int kind = -1;  // the entry flag 0x200 kind of a split batch's message
    for (; l->next < l->used; ++l->next) {
      rhcl_entry_t &en = l->entries[l->next];
      // Refused entries are passed over without a target, but they keep their place, so `pos`
      // below is still the index in the list.
      if (en.flags & (RHCL_F_ERROR | RHCL_F_ACCESS_DENIED)) continue;
      // A message of a split batch carries either first-pass or second-pass entries. The first
      // usable entry fixes the kind; at an entry of the other kind the loop stops with l->next on
      // it, so the next part begins there.
      if (c->flags2 & CTB_F2_GROUPED_SET) {
        int k = (en.flags & RHCL_F_SECOND_PASS) ? 1 : 0;
        if (kind < 0) kind = k;
        else if (k != kind) {
          rtg_delay(c);
          break;
        }
      }
      const auto *r = static_cast<const rsrc_handle_cb_t *>(en.rhcb);
      const uint32_t pos = l->next;
      uint8_t t[16] = {};
      uint16_t three = 3, first = en.first_cmd;
      std::memcpy(t, &three, 2);
      std::memcpy(t + 2, &first, 2);
      // The 24-bit list position is spread over two words around the token. Position 0x123456 puts
      // 0x56 in the top byte of the first word and 0x1234 in the low half of the second.
      // complete_genus5 writes the same form and cmdu_sent_attr_ids reads it back.
      put32(t + 4, (pos << 24) | (r->token[0] & 0xFFFFFF));
      put32(t + 8, ((pos >> 8) & 0xFFFF) | (r->token[1] & 0xFFFF0000u));
      targets.insert(targets.end(), t, t + 16);
    }
    KVQD_ASSERT(!targets.empty(), c->index, l->next);
    *part_to = l->next;
    // Second-pass entries go out without the batch bit, even though their block is a batch.
    // Outside a split batch `kind` is still -1 here and the block's flags decide.
    batch_kind = (c->flags2 & kCtbBatch) && kind != 1;
  } else {
    // At class level there is one 16-byte target: kind 2 with the class id at offset 4, instead of
    // kind 3 with a token.
    KVQD_ASSERT(!(c->flags2 & CTB_F2_GROUPED_SET), c->index, c->flags2);
    uint8_t t[16] = {};
    uint16_t two = 2;
    std::memcpy(t, &two, 2);
    std::memcpy(t + 4, &c->class_id, 2);
    targets.assign(t, t + 16);
    batch_kind = c->flags2 & kCtbBatch;
  }
  const uint32_t tl = static_cast<uint32_t>(targets.size());
  seg->buf = kvqd_malloc(tl);
  seg->capacity = seg->length = tl;
  std::memcpy(seg->buf, targets.data(), tl);
  // Added up in 64 bits so that the comparison with the 24-bit limit sees the true length.
  uint64_t total = uint64_t(before) + tl;
  for (xcb_slot_t *s = seg + 1; s < x->slots + x->slots_used; ++s) total += s->length;
  if (total > kMaxRmMsg) {
    // Never cut: a shorter length word would make the manager read the rest as messages.
    if (!(c->flags & CTB_F_CLASS_LEVEL)) static_cast<rsrc_handle_list_t *>(c->hlist[0])->next = *part_from;
    // The header is still untouched here, and the caller learns from part_from and part_to which
    // entries have to be answered.
    return Completed::kTooLong;
  }
  // Header words, with 3 targets and 200 bytes in all: the offset of the targets at 48, their
  // number (48 / 16 = 3) at 16, and 0x020000C8 at 0, the length in the low 24 bits below the flag.
  put32(h + 48, before);
  put32(h + 16, tl / 16);
  put32(h, static_cast<uint32_t>(total) | 0x2000000u);
  put32(h + 4, c->index);
  // The bit is set or cleared explicitly, because the same header serves each part and a
  // first-pass part may have left it set.
  put32(h + 12, batch_kind ? (get32(h + 12) | 0x4u) : (get32(h + 12) & ~0x4u));
  x->total_length = static_cast<uint32_t>(total);
  return Completed::kOk;
}

// False when no segment is left to send.
bool complete_genus5(cmd_trkng_blk_t *c) {
  KVQD_ASSERT(!(c->flags2 & kCtbBatch), c->index, c->flags2);
  xmit_cb_t *x = c->cmd_buf;
  KVQD_ASSERT(x != nullptr, c->index, 0);
  if (c->flags & CTB_F_CLASS_LEVEL) return true;  // the class target was written with the segment
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  const uint32_t segs = x->slots_used - x->first_slot;
  // Segments and list entries pair up one to one and in order. mcmd_add_handle must therefore be
  // called once for each mcmd_segment of a resource-level block.
  KVQD_ASSERT(l && l->used - l->next == segs, c->index, segs);
  // Surviving segments are moved down in place; `keep` never passes the segment being read. Of A,
  // B and C with B refused, C moves into the second slot and the third is emptied.
  uint32_t keep = x->first_slot, total = 0;
  for (uint32_t i = 0; i < segs; ++i, ++l->next) {
    rhcl_entry_t &en = l->entries[l->next];
    xcb_slot_t s = x->slots[x->first_slot + i];
    if (en.flags & (RHCL_F_ERROR | RHCL_F_ACCESS_DENIED)) {
      if (s.capacity) std::free(s.buf);
      continue;
    }
    auto *seg = static_cast<uint8_t *>(s.buf);
    const uint32_t to = get32(seg + 48), pos = l->next;
    // The 16 target bytes have to lie inside the segment at the offset its own header names.
    KVQD_ASSERT(uint64_t(to) + 16 <= s.length, c->index, to);
    const auto *r = static_cast<const rsrc_handle_cb_t *>(en.rhcb);
    uint8_t t[16] = {};
    uint16_t three = 3;
    std::memcpy(t, &three, 2);
    put32(t + 4, (pos << 24) | (r->token[0] & 0xFFFFFF));
    put32(t + 8, ((pos >> 8) & 0xFFFF) | (r->token[1] & 0xFFFF0000u));
    std::memcpy(seg + to, t, 16);
    put32(seg + 4, c->index);
    x->slots[keep++] = s;
    total += s.length;
  }
  // The tail slots still hold copies of buffers that were moved down or freed. Emptying them keeps
  // each buffer in one slot only, so that it cannot be freed twice.
  for (uint32_t i = keep; i < x->slots_used; ++i) x->slots[i] = {0, nullptr, 0};
  x->slots_used = keep;
  x->total_length = total;
  return keep > x->first_slot;
}

}  // namespace

// ---- blocks sent to managers ------------------------------------------------------------------

void ctb_note_sent_to_rm(const rsrc_mgr_ctrl *m, const cmd_trkng_blk_t *ctb) {
  // A later block with the same index overwrites the older entry, so the newest sequence number is
  // the one that counts.
  g_sent[sent_key(m, ctb->index)] = ctb->seq;
  sent_changed();
}

// Resolves the block index a manager names. The manager's id is part of the key, so an index
// resolves only for a manager the block was sent to. A cached entry whose block has gone falls
// through to the map, where it is then erased.
void *ctb_sent_to_rm(const rsrc_mgr_ctrl *m, uint32_t index) {
  const uint64_t key = sent_key(m, index);
  if (g_sent_seen.set && g_sent_seen.key == key)
    if (cmd_trkng_blk_t *c = live(index, g_sent_seen.seq)) return c;
  auto it = g_sent.find(key);
  if (it == g_sent.end()) return nullptr;
  cmd_trkng_blk_t *c = live(index, it->second);
  if (!c) {
    g_sent.erase(it);  // the block went meanwhile
    sent_changed();
  } else {
    g_sent_seen = {key, it->second, true};
  }
  return c;
}

int ctb_may_reach_rm(const rsrc_mgr_ctrl *m) {
  // Entries of freed blocks are otherwise removed only when someone looks them up. Without this
  // sweep a manager could seem to owe an answer for a block that no longer exists.
  std::erase_if(g_sent, [](const auto &e) { return !live(static_cast<uint32_t>(e.first), e.second); });
  sent_changed();
  for (const auto &e : g_sent)
    if ((e.first >> 32) == m->rm.rm_ID) return 1;
  return 0;
}

void cmdu_rm_gone(rsrc_mgr_ctrl *m) {
  // The connection's tokens go first: an unbind in flight finds the table empty.
  if (rsrc_class_ctrl *head = m->rm_class_list) {
    rsrc_class_ctrl *cc = head;
    // The class list may be a ring, so the walk ends at null or on coming back to the head. The
    // test stands at the bottom because the head is where it begins.
    do {
      cmd_class_rm_down(cc);
      ClassState &st = g_classes[cc->rc.rc_class_id];
      st.told = st.recovering = false;
      st.recovery = 0;
      cc = cc->next;
    } while (cc && cc != head);
  }
  // The entries are collected and erased before any is answered, so nothing that happens while
  // answering can disturb the walk over g_sent.
  std::vector<std::pair<uint32_t, uint32_t>> waiting;
  for (auto it = g_sent.begin(); it != g_sent.end();) {
    if ((it->first >> 32) == m->rm.rm_ID) {
      waiting.push_back({static_cast<uint32_t>(it->first), it->second});
      it = g_sent.erase(it);
      sent_changed();
    } else {
      ++it;
    }
  }
  for (const auto &[index, seq] : waiting) {
    // Looked up again for each entry: answering one block can release another, as
    // answer_valrh_origin does with its origin.
    cmd_trkng_blk_t *c = live(index, seq);
    if (!c || !(c->flags & CTB_F_SENT)) continue;
    c->flags &= ~(CTB_F_CMD_QUEUED | CTB_F_SENT);
    if (c->flags & CTB_F_INTERNAL) cmdu_rm_gone_irsp(c, m, 1);
    else cmdu_rm_gone_rsp(c, m, 1);
  }
}

// ---- internal commands ------------------------------------------------------------------------

namespace {
// A class in recovery counts the internal commands made for it.
void count_recovery(cmd_trkng_blk_t *c) {
  // The flag on the block records that it was counted, so that the count is taken back once and
  // only for blocks that raised it.
  auto it = g_classes.find(c->class_id);
  if (it == g_classes.end() || !it->second.recovering) return;
  ++it->second.recovery;
  c->flags |= CTB_F_RECOVERY;
}
}  // namespace

// Switches the counting for commands made from now on; commands counted earlier keep their flag
// and their share of the count.
void cmdu_class_recovery(uint16_t class_id, int on) { g_classes[class_id].recovering = on != 0; }

// For a counted command that will not be sent. The flag goes first, so a second call changes
// nothing. Unlike cmdu_complete_direct_cmd, this does not itself tell the manager when the count
// reaches zero.
void cmdu_recovery_uncount(cmd_trkng_blk_t *c) {
  if (!(c->flags & CTB_F_RECOVERY)) return;
  c->flags &= ~CTB_F_RECOVERY;
  auto it = g_classes.find(c->class_id);
  if (it != g_classes.end() && it->second.recovery) --it->second.recovery;
}

cmd_trkng_blk_t *cmdu_make_common_cmd(uint16_t class_id, cmd_trkng_blk_t *for_blk, const void *identity,
                                      uint32_t size, xcb_slot_t **seg) {
  // When the command is made for another block, that block's identity, scope and locale are used
  // and the `identity` argument is ignored.
  const void *ident = for_blk ? for_blk->identity : identity;
  const uint32_t scope = for_blk ? for_blk->flags & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM) : 0;
  cmd_trkng_blk_t *c = alloc_ctb(1, daemon_locale_info, daemon_locale_info ? static_cast<uint32_t>(daemon_locale_info_len) : 0,
                                 ident, scope | CTB_F_INTERNAL, for_blk ? for_blk->locale : nullptr);
  c->version = 22;
  c->genus = kGenusDirect;
  c->class_id = class_id;
  *seg = vqp_get_next_cmd_buf(c, size, 1);
  count_recovery(c);
  // The block is queued before its segment has any content. Callers have to fill in *seg right
  // after the return, before routing gets to run.
  rtg_queue(c);
  return c;
}

// Makes a class-level command for this node that awaits one answer. The command comes back zeroed
// except for its length and code, so the caller writes from offset 8 on. cmdu_garbage_collect_rh
// shows the order: make it, fill it in, then build the packet header.
cmd_trkng_blk_t *cmdu_make_own_cmd(uint16_t class_id, uint16_t code, uint32_t len, uint8_t **cmd) {
  xcb_slot_t *s = nullptr;
  cmd_trkng_blk_t *b = cmdu_make_common_cmd(class_id, nullptr, nullptr, len, &s);
  b->flags |= CTB_F_CLASS_LEVEL | CTB_F_LOCAL_ONLY;
  b->outstanding = 1;
  b->targets[0].outstanding = 1;
  *cmd = static_cast<uint8_t *>(s->buf);
  std::memset(*cmd, 0, len);
  put32(*cmd, len);
  std::memcpy(*cmd + 4, &code, 2);
  s->length = len;
  return b;
}

// ---- monitoring blocks (genus 5) --------------------------------------------------------------

namespace {

constexpr uint32_t kGroupHead = 64, kTargetLen = 16;
// The position that stands for a class target in cmdu_sent_attr_ids: all 24 position bits set.
constexpr uint32_t kNoPos = 0xFFFFFF;

// A class's collecting block for one kind of monitoring command, and the keys it was made for.
struct McmdSlot {
  // An index of kNone marks a free slot. The sequence number guards against another block having
  // taken over the index.
  uint32_t index = kNone, seq = 0;
  uintptr_t key1 = 0, key2 = 0;
};
// The order matters: the two class kinds follow the two resource kinds. slot_block compares with
// kSlotClassStart, and cmdu_clear_mcmd_slot walks a pair from its first member.
enum { kSlotRsrcStart, kSlotRsrcStop, kSlotClassStart, kSlotClassStop, kSlots };
std::unordered_map<uint16_t, std::array<McmdSlot, kSlots>> g_mcmd_slots;
// Every monitoring block made, so that tests can drop those never sent.
std::vector<std::pair<uint32_t, uint32_t>> g_mcmds;

// One segment: group header, the block's locale, the target (a class target for class-level
// blocks; a resource target is written at completion) and `cmd_len` bytes of command, whose
// start is returned with its length and code written.
uint8_t *mcmd_segment(cmd_trkng_blk_t *c, uint32_t cmd_len, uint16_t code) {
  // With a locale of 40 bytes the target lies at 64 + 40 = 104 and the command at 120; a command
  // of 24 bytes makes the segment 144 bytes long.
  const uint32_t loc = c->cmd_len, at_tgt = kGroupHead + loc, at_cmd = at_tgt + kTargetLen;
  const uint32_t len = at_cmd + cmd_len;
  xcb_slot_t *s = vqp_get_next_mcmd_buf(c, len, 0);
  auto *seg = static_cast<uint8_t *>(s->buf);
  // Zeroed before anything is written, so header words, padding and a resource target not yet
  // filled in go out as zero unless set later.
  std::memset(seg, 0, len);
  s->length = len;
  KVQD_ASSERT(len <= kMaxRmMsg, c->index, len);  // the daemon's own, a few attribute ids
  put32(seg, len | 0x2000000u);
  put32(seg + 4, c->index);
  put32(seg + 16, 1);
  put32(seg + 20, 1);
  put32(seg + 28, loc);
  put32(seg + 32, kNone);
  put32(seg + 40, kGroupHead);
  put32(seg + 48, at_tgt);
  put32(seg + 56, at_cmd);
  if (loc) std::memcpy(seg + kGroupHead, c->cmd, loc);
  if (c->flags & CTB_F_CLASS_LEVEL) {
    const uint16_t two = 2, id = c->class_id;
    std::memcpy(seg + at_tgt, &two, 2);
    std::memcpy(seg + at_tgt + 4, &id, 2);
  }
  uint8_t *cmd = seg + at_cmd;
  put32(cmd, cmd_len);
  std::memcpy(cmd + 4, &code, 2);
  // The segment is one more answer; the block now has something to send.
  ++c->outstanding;
  // The block's and the target's count have to rise together, since lower() takes an answer off
  // both.
  ++c->targets[0].outstanding;
  c->flags &= ~CTB_F_RELEASE;
  if (c->cmd_buf) c->cmd_buf->total_length += len;
  return cmd;
}

// The resource of the next segment, in the block's local handle list (grown by 128).
void mcmd_add_handle(cmd_trkng_blk_t *c, rsrc_handle_cb_t *r, bool stop) {
  // To be called before mcmd_segment for the same resource, so that the new entry and the new
  // segment have the same position.
  auto *&l = reinterpret_cast<rsrc_handle_list_t *&>(c->hlist[0]);
  if (!l) {
    l = alloc_rhcl(128);
    l->owner = c;
  } else if (l->used == l->capacity) {
    // Growing can move the array, so pointers to entries must not be kept across this call. Only
    // the added part is cleared.
    l->entries = static_cast<rhcl_entry_t *>(kvqd_realloc_clear(l->entries, sizeof(rhcl_entry_t) * (l->capacity + 128),
                                                               sizeof(rhcl_entry_t) * l->capacity));
    l->capacity += 128;
  }
  // Monitoring of an undefined resource may still be stopped, so such an entry is marked as
  // acceptable; a start gets no such mark.
  const uint16_t f = stop && (r->flags & RHCB_F_UNDEFINED) ? RHCL_F_UNDEF_OK : 0;
  l->entries[l->used++] = {r, 0, f, NO_NODE, 0};
  // The list entry holds its own reference, which keeps the record from being collected while the
  // command is under way.
  ++r->refs;
}

// The block collecting a class's starts (stops) of one kind for the keys, or a new one.
cmd_trkng_blk_t *slot_block(uint16_t class_id, int which, uintptr_t key1, uintptr_t key2) {
  McmdSlot &s = g_mcmd_slots[class_id][which];
  // A block is used again only while it waits in the routing queue and was made for the same two
  // keys. Otherwise the slot is given to a new block, and the earlier one goes its way without it.
  cmd_trkng_blk_t *c = s.index == kNone ? nullptr : live(s.index, s.seq);
  // A routed block no longer collects.
  if (c && (!(c->flags & CTB_F_ROUTING_QUEUED) || s.key1 != key1 || s.key2 != key2)) c = nullptr;
  if (!c) {
    c = cmdu_make_common_mcmd(class_id);
    if (which >= kSlotClassStart) c->flags |= CTB_F_CLASS_LEVEL;
    s = {c->index, c->seq, key1, key2};
  }
  return c;
}

}  // namespace

// Index and sequence number are both compared, because the slot may already belong to a newer
// block, which has to stay.
void cmdu_clear_mcmd_slot(const cmd_trkng_blk_t *c) {
  auto it = g_mcmd_slots.find(c->class_id);
  if (it == g_mcmd_slots.end()) return;
  const int from = (c->flags & CTB_F_CLASS_LEVEL) ? kSlotClassStart : kSlotRsrcStart;
  for (int w = from; w < from + 2; ++w)
    if (McmdSlot &s = it->second[w]; s.index == c->index && s.seq == c->seq) s = McmdSlot{};
}

cmd_trkng_blk_t *cmdu_make_common_mcmd(uint16_t class_id) {
  cmd_trkng_blk_t *c = alloc_ctb(1, daemon_locale_info, daemon_locale_info ? static_cast<uint32_t>(daemon_locale_info_len) : 0,
                                 nullptr, CTB_F_INTERNAL | CTB_F_LOCAL_ONLY | CTB_F_RELEASE, nullptr);
  // The block starts with no segment and no owed answer and carries CTB_F_RELEASE. The first
  // mcmd_segment clears that flag; if none follows, routing finds a block to drop.
  c->version = 22;
  c->genus = kGenusMulti;
  c->class_id = class_id;
  c->origin_index = kNone;
  count_recovery(c);
  // Queued now; routing lets it go unless a segment is added before.
  rtg_queue(c);
  g_mcmds.push_back({c->index, c->seq});
  return c;
}

void cmdu_start_stop_monitor(int start, uint16_t class_id, uint32_t most, var_inst_t *chain, uintptr_t key1,
                             uintptr_t key2) {
  if (!chain) return;
  // The first instance decides between class and resource level for the whole chain.
  const bool cls = chain->kind == 'D';
  cmd_trkng_blk_t *c =
      slot_block(class_id, cls ? (start ? kSlotClassStart : kSlotClassStop) : (start ? kSlotRsrcStart : kSlotRsrcStop), key1, key2);
  for (var_inst_t *v = chain; v;) {
    rsrc_inst_t *ri = v->o.ri;
    uint32_t n = 0;
    var_inst_t *end = v;
    // Neighbouring instances of one resource share a command. A chain of a1, a2, b1 gives two
    // segments, with n = 2 and n = 1; a resource that turned up again later in the chain would get
    // another segment.
    while (end && end->o.ri == ri) {
      ++n;
      end = end->req_next;
    }
    KVQD_ASSERT(n <= most && ri, n, most);
    if (!cls) mcmd_add_handle(c, ri->owner, !start);
    // A start carries 8 bytes per attribute (interval and id), a stop 4 bytes and padding. For
    // three attributes that is 16 + 24 = 40 bytes against 28 rounded up to 32.
    uint8_t *cmd = mcmd_segment(c, start ? 16 + 8 * n : round8(4 * n + 16) , start ? 0x4020 : 0x4021);
    const uint16_t one = 1;
    std::memcpy(cmd + 8, &one, 2);
    put32(cmd + 12, n);
    uint8_t *p = cmd + 16;
    for (; v != end; v = v->req_next) {
      if (start) {
        const rsrc_variable_class_t *vc = v->o.attr ? v->o.attr->u_ra_vclass : nullptr;
        put32(p, vc ? vc->rvc_report_interval : 0);
        put32(p + 4, static_cast<uint32_t>(v->attr_id));
        p += 8;
      } else {
        put32(p, static_cast<uint32_t>(v->attr_id));
        p += 4;
      }
      // Marks the request as under way on each instance, separately for start and stop.
      v->o.flags |= start ? VI_START_OUT : VI_STOP_OUT;
    }
  }
}

void cmdu_enable_disable_pattr_notify(int enable, uint32_t most, cmd_trkng_blk_t *c, rsrc_inst_t *ri,
                                      const int32_t *ids, uint32_t count) {
  KVQD_ASSERT(c && c->genus == kGenusMulti && ri, c ? c->index : 0, count);
  if (!(c->flags & CTB_F_CLASS_LEVEL)) {
    mcmd_add_handle(c, ri->owner, !enable);
    KVQD_ASSERT(static_cast<rsrc_handle_list_t *>(c->hlist[0])->used <= most, c->index, most);
  }
  uint8_t *cmd = mcmd_segment(c, round8(4 * count + 12), enable ? 0x401E : 0x401F);
  put32(cmd + 8, count);
  for (uint32_t i = 0; i < count; ++i) {
    put32(cmd + 12 + 4 * i, static_cast<uint32_t>(ids[i]));
    // An attribute that is not cached for the instance is still named in the command; there is
    // just nothing to mark for it.
    if (cached_pattr_t *cp = inst_cached_pattr(ri, ids[i])) cp->flags |= enable ? CPA_ENABLE_OUT : CPA_DISABLE_OUT;
  }
}

// Reads back from the block's own message which attribute ids were sent to one target, at most
// `max` of them. `pos` is the list position, or kNoPos for the class target. A result of 0 can
// also mean that no segment matched.
uint32_t cmdu_sent_attr_ids(const cmd_trkng_blk_t *c, uint32_t pos, int32_t *ids, uint32_t max) {
  const xmit_cb_t *x = c ? c->cmd_buf : nullptr;
  if (!x || c->genus != kGenusMulti) return 0;
  for (uint32_t i = 0; i < x->slots_used; ++i) {
    vn::Reader r(static_cast<const uint8_t *>(x->slots[i].buf), x->slots[i].length, vn::host_order());
    uint32_t at_tgt = 0, at_cmd = 0, w1 = 0, w2 = 0;
    uint16_t kind = 0, code = 0;
    // A segment too short for one of these reads is passed over, and the search goes on with the
    // next one.
    if (!r.peek_at(48, at_tgt) || !r.peek_at(56, at_cmd) || !r.peek_at(at_tgt, kind) || !r.peek_at(at_cmd + 4, code))
      continue;
    if (kind == 3) {
      // Puts the position together again: a top byte of 0x56 and a low half of 0x1234 give 0x56 |
      // 0x123400 = 0x123456.
      if (!r.peek_at(at_tgt + 4, w1) || !r.peek_at(at_tgt + 8, w2) || ((w1 >> 24) | ((w2 & 0xFFFF) << 8)) != pos) continue;
    } else if (kind != 2 || pos != kNoPos) {
      continue;
    }
    // 0x4020: {interval, id} from 16; 0x4021: ids from 16; 0x401E/0x401F: ids from 12.
    const bool start = code == 0x4020, mon = start || code == 0x4021;
    uint32_t n = 0;
    if (!r.peek_at(at_cmd + (mon ? 12 : 8), n)) return 0;
    // In a start command at offset 120 the third id lies at 120 + 16 + 2 * 8 + 4 = 156; the 4
    // steps over the interval in front of the id.
    const uint32_t first = at_cmd + (mon ? 16 : 12), step = start ? 8 : 4, off = start ? 4 : 0;
    uint32_t k = 0;
    for (; k < n && k < max; ++k) {
      uint32_t id = 0;
      if (!r.peek_at(first + step * k + off, id)) break;
      ids[k] = static_cast<int32_t>(id);
    }
    return k;
  }
  return 0;
}

void cmdu_mcmd_reset(void) {
  // Unsent blocks leave the routing queue with their element.
  gen_q_elem_t **pp = reinterpret_cast<gen_q_elem_t **>(&routing_queue.head), *last = nullptr;
  std::vector<cmd_trkng_blk_t *> drop;
  // Only blocks that still exist and were never sent are dropped; one that was sent may yet be
  // answered.
  for (const auto &[index, seq] : g_mcmds)
    if (cmd_trkng_blk_t *c = live(index, seq); c && !(c->flags & CTB_F_SENT)) drop.push_back(c);
  // `pp` points at the link that leads to the current element, so the head needs no special case.
  // `last` follows the last element kept and becomes the new tail, or null when the queue ends up
  // empty.
  while (gen_q_elem_t *e = *pp) {
    if (std::find(drop.begin(), drop.end(), static_cast<cmd_trkng_blk_t *>(e->item)) != drop.end()) {
      *pp = e->next;
      static_cast<cmd_trkng_blk_t *>(e->item)->flags &= ~CTB_F_ROUTING_QUEUED;
      cmd_drop_elem(e);
    } else {
      last = e;
      pp = &e->next;
    }
  }
  routing_queue.tail = last;
  for (cmd_trkng_blk_t *c : drop) {
    if (c->refs) continue;  // held elsewhere
    c->outstanding = 0;
    c->targets[0].outstanding = 0;
    free_ctb_check(c);
  }
  g_mcmds.clear();
  g_mcmd_slots.clear();
}

// ---- completion of direct commands -------------------------------------------------------------

void cmdu_complete_direct_cmd(cmd_trkng_blk_t *c, rsrc_class_ctrl *cc) {
  // Carries a routed block to its manager or to an answer. The cases are tried in order: function
  // level too low, a command the daemon handles itself, no manager connected, message not
  // buildable, no segment left. Only a block that passes them all is queued, and after each early
  // return it must not be touched again.
  KVQD_ASSERT(c->genus == kGenusDirect || c->genus == kGenusMulti, c->index, c->genus);
  if ((c->flags & (SCOPE_PD | RT_PEER_DOMAINS)) == (SCOPE_PD | RT_PEER_DOMAINS) && c->func_level > active_dfl) {
    KVQD_ASSERT(!(c->flags & CTB_F_INTERNAL), c->index, c->func_level);
    cmdu_local_dfl_error(c);
    return;
  }
  if (c->flags2 & CTBFLAG2_DAEMON_DIRECT) {
    rmd_direct(c);
    return;
  }
  rsrc_mgr_ctrl *m = cc->owner;
  if (!m || (m->rm_flags & RMF_DISCONNECTED)) {
    if (c->flags & CTB_F_INTERNAL) cmdu_rm_gone_irsp(c, m, 0);
    else cmdu_rm_gone_rsp(c, m, 0);
    return;
  }
  // Stands before the command is queued, so a class with nothing left to count has its completion
  // message ahead of this command.
  recovery_told(cc, m);
  uint32_t part_from = 0, part_to = 0;
  const Completed done = c->genus == kGenusDirect ? complete_genus4(c, &part_from, &part_to) : Completed::kOk;
  if (done == Completed::kTooLong) {
    // This part cannot reach the manager: answered as not sent, the link stays as it is.
    if (c->flags & CTB_F_INTERNAL) {
      cmdu_rm_gone_irsp(c, m, 0);
      return;
    }
    const char *name = m->rm.rm_name;
    cmd_err_desc_t *ced = scoped(c) ? vqp_make_ced(c->locale, 152, "ss", name, session_node(c))
                                    : vqp_make_ced(c->locale, 132, "s", name);
    auto pick = [&](uint32_t *e) {
      *e = 0x4000A;
      return ced;
    };
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    if (!(c->flags & CTB_F_CLASS_LEVEL) && l) {
      // complete_genus4 put l->next back to the start of the part. It is moved past the part here,
      // so the entries answered now are not sent later.
      l->next = part_to;
      answer_entries(c, l, part_from, part_to, [&](const rhcl_entry_t &, uint32_t *e) { return pick(e); });
    } else {
      answer_commands(c, [&](const ctb_target_t &, uint32_t *e) { return pick(e); });
    }
    // The descriptor is shared by all the answers and stays owned here, so it is freed once the
    // last one has been built.
    std::free(ced);
    cmdu_release(c);
    return;
  }
  if (done == Completed::kBadIdentity) {
    // An identity part that does not lie inside its record (a peer's): the command is refused.
    cmd_err_desc_t *ced = vqp_make_ced(c->locale, 135, nullptr);
    auto pick = [&](uint32_t *e) {
      *e = 0x40010;
      return ced;
    };
    auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    // The identity check fails before any handle is walked, so everything from l->next to the end
    // is refused, not just one part.
    if (!(c->flags & CTB_F_CLASS_LEVEL) && l && l->used > l->next) {
      const uint32_t from = l->next;
      l->next = l->used;
      answer_entries(c, l, from, l->used, [&](const rhcl_entry_t &, uint32_t *e) { return pick(e); });
    } else {
      answer_commands(c, [&](const ctb_target_t &, uint32_t *e) { return pick(e); });
    }
    std::free(ced);
    cmdu_release(c);
    return;
  }
  if (c->genus == kGenusMulti && !complete_genus5(c)) {
    complete_internal(c);  // every resource of the monitoring block went away
    return;
  }
  queue_to_rm(c, m);
  // The last counted command of a class in recovery is on its way: the manager is told.
  if (c->flags & CTB_F_RECOVERY) {
    c->flags &= ~CTB_F_RECOVERY;
    ClassState &s = g_classes[cc->rc.rc_class_id];
    // Comes after queue_to_rm, so the manager gets the last counted command before it is told that
    // recovery is complete.
    if (s.recovery && --s.recovery == 0) recovery_told(cc, m);
  }
}

// ---- answers for a manager that does not answer --------------------------------------------

namespace {
// The manager a class maps to, also where none serves it on this node.
const char *manager_name(const cmd_trkng_blk_t *c, const rsrc_mgr_ctrl *m) {
  // Tries the given manager, then the class's owner, then the managers its map entries name. With
  // none found, an empty string goes into the message.
  if (m) return m->rm.rm_name;
  rsrc_class_ctrl *cc = vqp_class(c->class_id);
  if (!cc) return "";
  if (cc->owner) return cc->owner->rm.rm_name;
  for (const rcc_map_entry &e : cc->maps)
    if (e.rm_id < num_rsrc_mgr_ctrl_ptrs && rsrc_mgr_ctrl_ptrs[e.rm_id] && rsrc_mgr_ctrl_ptrs[e.rm_id]->rm.rm_name)
      return rsrc_mgr_ctrl_ptrs[e.rm_id]->rm.rm_name;
  return "";
}
}  // namespace

void cmdu_rm_gone_rsp(cmd_trkng_blk_t *c, rsrc_mgr_ctrl *m, int after_send) {
  const char *name = manager_name(c, m);
  const bool sc = scoped(c);
  const char *node = session_node(c);
  auto make = [&](int plain, int with_node) {
    return sc ? vqp_make_ced(c->locale, with_node, "ss", name, node) : vqp_make_ced(c->locale, plain, "s", name);
  };
  cmd_err_desc_t *not_sent = make(132, 152), *ended = make(133, 153), *silent = make(134, 154);
  // An answer that had begun gives 0x4000B. With no answer yet it is 0x4000C for a command that
  // was sent and 0x4000A for one that was not.
  auto pick = [&](uint16_t partial, uint32_t *error) -> const cmd_err_desc_t * {
    if (partial) {
      *error = 0x4000B;
      return ended;
    }
    *error = after_send ? 0x4000C : 0x4000A;
    return after_send ? silent : not_sent;
  };
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!(c->flags & CTB_F_CLASS_LEVEL) && l) {
    // With 10 entries and next at 4, entries 0 to 3 have been sent and 4 to 9 have not. After
    // sending, the first group is answered. Before it, the second group is, and next moves to the
    // end so that nothing is sent later.
    uint32_t from = 0, to = l->next;
    if (!after_send) {
      from = l->next;
      to = l->next = l->used;
    }
    if (to > from)
      answer_entries(c, l, from, to, [&](const rhcl_entry_t &en, uint32_t *e) { return pick(en.flags & RHCL_F_ANSWERING, e); });
  } else {
    answer_commands(c, [&](const ctb_target_t &t, uint32_t *e) { return pick(t.flags & kTgtAnswered, e); });
  }
  std::free(not_sent);
  std::free(ended);
  std::free(silent);
  cmdu_release(c);
}

void cmdu_rm_gone_irsp(cmd_trkng_blk_t *c, rsrc_mgr_ctrl *, int after_send) {
  // A monitoring block has no requester waiting for its result, so finishing it is enough.
  if (c->genus == kGenusMulti) {
    complete_internal(c);
    return;
  }
  KVQD_ASSERT(c->target_count == 1, c->index, c->target_count);
  switch (uint16_t code = mgr_code(c)) {
    case KVQ_CMD_VALIDATE_HANDLES: {
      const char *name = manager_name(c, nullptr);
      cmd_err_desc_t *ced = vqp_make_ced(c->locale, after_send ? 134 : 132, "s", name);
      answer_valrh_origin(c, after_send ? 0x4000C : 0x4000A, ced);
      std::free(ced);
      break;
    }
    // A manager that never had the command is not available here; one that had it terminated.
    case KVQ_CMD_ENUMERATE:
    case KVQ_CMD_ENUMERATE_SELECT:
      // Only an enumerate that serves a handle fetch has someone to tell; complete_internal then
      // ends that fetch.
      if (c->flags & CTB_F_ENUM_FETCH)
        cmd_enumerate_rsp(c, nullptr, 0, after_send ? 1 : 7, nullptr, nullptr, nullptr, nullptr, 0);
      break;
    case 0x4023:
      sami_match_rsp(c->origin_index, c->origin_seq, nullptr, 0, SAMI_MATCH_START,
                     after_send ? SAMI_ERR_RM_GONE : SAMI_ERR_NOT_HERE, nullptr, nullptr, 0, 0);
      break;
    // Nobody waits for the result of these commands, among them the collector's unbind (0x400C)
    // and the start and stop of monitoring, so the block is just finished.
    case 0x400B: case 0x400C: case 0x4020: case 0x4021: case 0x4024:
      break;
    default: KVQD_ASSERT_FAIL(c->index, code, "manager command of an internal block");
  }
  complete_internal(c);
}

void cmdu_no_access_rsp(cmd_trkng_blk_t *c, char letter) {
  uint32_t error = 0x40010;
  // The code set above is a starting value: the call receives its address and may put a more exact
  // one there.
  cmd_err_desc_t *ced = make_eaccess_ced(c, letter, nullptr, &error);
  answer_commands(c, [&](const ctb_target_t &, uint32_t *e) {
    *e = error;
    return ced;
  });
  std::free(ced);
  cmdu_release(c);
}

void cmdu_no_access_irsp(cmd_trkng_blk_t *c, char letter) {
  switch (uint16_t code = mgr_code(c)) {
    case KVQ_CMD_ENUMERATE:
    case KVQ_CMD_ENUMERATE_SELECT: {
      // The reply functions take the missing permission as a string, hence the letter with a
      // terminating zero.
      const char l[2] = {letter, 0};
      if (c->flags & CTB_F_ENUM_FETCH) cmd_enumerate_rsp(c, nullptr, 0, 3, nullptr, l, nullptr, nullptr, 0);
      break;
    }
    case KVQ_CMD_VALIDATE_HANDLES: {
      uint32_t error = 0x40010;
      cmd_err_desc_t *ced = make_eaccess_ced(c, letter, nullptr, &error);
      answer_valrh_origin(c, error, ced);
      std::free(ced);
      break;
    }
    case 0x4023: {
      // The record's registration is told who was refused and which permission was missing.
      const char l[2] = {letter, 0};
      sami_match_rsp(c->origin_index, c->origin_seq, nullptr, 0, SAMI_MATCH_START, SAMI_ERR_ACCESS, nullptr, l, 0, 0);
      break;
    }
    default: KVQD_ASSERT_FAIL(c->index, code, "no-access answer of an internal block");
  }
  complete_internal(c);
}

// Answers the refused entries from l->next on. It neither moves next nor releases the block, so
// the usable entries can still be sent afterwards. Entries already answered are known by their
// first_cmd.
void cmdu_return_rh_errors(cmd_trkng_blk_t *c) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  KVQD_ASSERT(l != nullptr, c->index, 0);
  const bool client = c->session && c->session->socket >= 0;
  cmd_err_desc_t *undefined = vqp_make_ced(c->locale, 117, nullptr), *none = vqp_make_ced(c->locale, 124, nullptr);
  for (uint32_t i = l->next; i < l->used; ++i) {
    rhcl_entry_t &en = l->entries[i];
    if (!(en.flags & (RHCL_F_ERROR | RHCL_F_ACCESS_DENIED)) || en.first_cmd >= c->target_count) continue;
    const vn_resource_handle_t *rh = &static_cast<rsrc_handle_cb_t *>(en.rhcb)->rh;
    cmd_err_desc_t *denied = nullptr;
    uint32_t error = 0x40010;
    // The top five bits of the entry's flags hold the permission letter without its common 0x60.
    // For 'r' (0x72) they hold 0x12, and 0x12 | 0x60 gives 0x72 again.
    if (en.flags & RHCL_F_ACCESS_DENIED)
      denied = make_eaccess_ced(c, static_cast<char>((en.flags >> 11) | 0x60), rh, &error);
    for (uint32_t k = en.first_cmd; k < c->target_count; ++k) {
      const bool by_select = cmd_vgf_funcs[c->targets[k].cmd_code % CMD_VGF_ROWS].code_word & CW_SELECT;
      const bool gone = !denied;
      const uint32_t err = gone ? (by_select ? 0x40008u : 0x40001u) : error;
      const cmd_err_desc_t *ced = gone ? (by_select ? none : undefined) : denied;
      // Read before the flags are changed below: it tells whether the requester has already seen
      // an answer to this command, which decides what the closing answer looks like.
      const bool had_answer = c->targets[k].flags & (kTgtAnswered | kTgtDone);
      lower(c, k);
      if (c->session) {
        vqp_gce_fn f = gce_of(c, k);
        if (gone && by_select && client) {
          // Gone resources of a select string are not listed: only its last answer is sent.
          if (last_for(c, k) && f) {
            uint8_t *r = had_answer ? f(c, k, 1, nullptr, 0, nullptr, nullptr, 0, 0)
                                    : f(c, k, 1, nullptr, 0x40008, nullptr, none, 0, 0);
            if (r) put32(r + 12, had_answer ? 0x3u : RSP_F_FINAL);
          }
        } else if (f) {
          // Error 0x40008 says that a selection found nothing, so no handle goes with it.
          uint8_t *r = f(c, k, 1, err == 0x40008 ? nullptr : rh, err, nullptr, ced, !last_for(c, k), 0);
          if (r && last_for(c, k)) put32(r + 12, RSP_F_FINAL);
        }
        c->targets[k].flags |= kTgtDone;
      }
      if (per_command(c)) break;
    }
    en.first_cmd = c->target_count;
    std::free(denied);
  }
  std::free(undefined);
  std::free(none);
}

// The counterpart for internal blocks: nobody is to be told, so only the counts go down. With a
// single command, first_cmd = 1 marks an entry as finished, and a second call takes nothing off
// again.
void cmdu_proc_rh_errors(cmd_trkng_blk_t *c) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  KVQD_ASSERT(l && c->target_count == 1, c->index, c->target_count);
  for (uint32_t i = l->next; i < l->used; ++i) {
    rhcl_entry_t &en = l->entries[i];
    if (!(en.flags & RHCL_F_ERROR) || en.first_cmd == 1) continue;
    en.first_cmd = 1;
    lower(c, 0);
  }
}

void cmdu_local_dfl_error(cmd_trkng_blk_t *c) {
  cmd_err_desc_t *ced = vqp_make_ced(c->locale, 202, "s", cluster_name);
  auto pick = [&](uint32_t *e) {
    *e = 0x4001C;
    return ced;
  };
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!(c->flags & CTB_F_CLASS_LEVEL) && l) {
    const uint32_t from = l->next;
    l->next = l->used;
    if (l->used > from) answer_entries(c, l, from, l->used, [&](const rhcl_entry_t &, uint32_t *e) { return pick(e); });
  } else {
    answer_commands(c, [&](const ctb_target_t &, uint32_t *e) { return pick(e); });
  }
  std::free(ced);
  cmdu_release(c);
}

// The block may be gone after this call, so it has to be the caller's last use of it.
void cmdu_release(cmd_trkng_blk_t *c) { free_ctb_check(c); }

void cmdu_no_node(cmd_trkng_blk_t *c) {
  // The second list, unlike hlist[0], holds the handles meant for other nodes, and each entry
  // names its node.
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  const int mode = (c->flags & SCOPE_DM) ? 1 : 0;
  auto node_ced = [&](uint16_t node) {
    const char *name = get_node_name_from_number(mode, node);
    char num[16];
    std::snprintf(num, sizeof num, "%u", node);
    return vqp_make_ced(c->locale, 155, "s", name ? name : num);
  };
  if (l && l->used > l->next) {
    const uint32_t from = l->next;
    l->completed = l->next = l->used;
    // Each entry may name another node and so gets its own descriptor. answer_entries uses it
    // after `pick` has returned, so all of them are kept and freed only after the walk.
    std::vector<cmd_err_desc_t *> made;
    answer_entries(c, l, from, l->used, [&](const rhcl_entry_t &en, uint32_t *e) {
      *e = 0x40007;
      made.push_back(node_ced(en.node));
      return made.back();
    });
    for (cmd_err_desc_t *d : made) std::free(d);
  } else if (!l && c->genus == kGenusDirect) {
    // For a command to a single node, select_data carries the node number itself in place of an
    // address.
    cmd_err_desc_t *ced = node_ced((c->flags & CTB_F_SINGLE_NODE) ? static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data)) : 0);
    // Passing true drops all owed answers, since no other node will send one for this command.
    answer_commands(
        c,
        [&](const ctb_target_t &, uint32_t *e) {
          *e = 0x40007;
          return ced;
        },
        true);
    std::free(ced);
  }
  cmdu_release(c);
}

char cmdu_access_check(const cmd_trkng_blk_t *c, const rsrc_handle_cb_t *h, uint32_t perm) {
  if (!c->identity) return 0;
  acl_value_t v{0, nullptr};
  // A stored access list begins with a 4-byte length, followed by its bytes. A record without one,
  // or no record at all, is checked against an empty value.
  if (h && h->acl) {
    std::memcpy(&v.length, h->acl, 4);
    v.bytes = static_cast<const uint8_t *>(h->acl) + 4;
  }
  return vqp_ctb_acl_check(c, &v, perm);
}

// ---- handles from peers and re-targeting ---------------------------------------------------------

int cmdu_assign_rhs_from_peer(cmd_trkng_blk_t *c, const uint8_t *records, uint32_t count) {
  struct Rec {
    vn_resource_handle_t rh;
    uint16_t first, flags;
  };
  // All records are read and checked before the block's list is touched, so a return of 1 leaves
  // the block as it was. Each record takes 24 bytes: the handle (20), the first command index and
  // the flags (2 each).
  std::vector<Rec> recs(count);
  vn::Reader r(records, 24ull * count, vn::host_order());
  for (Rec &x : recs) {
    if (!r.bytes(&x.rh, 20) || !r.u16(x.first) || !r.u16(x.flags)) return 1;
    // A command index beyond the block's commands, or a handle of no loaded class: refused.
    if (x.first >= c->target_count || !class_rt(vn_rh_half(&x.rh, 0) & VN_RH_CLASS_ID_MASK)) return 1;
  }
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  if (!l) {
    l = alloc_rhcl(count);
    l->owner = c;
    c->hlist[0] = l;
  } else if (count) {
    l->entries = static_cast<rhcl_entry_t *>(kvqd_realloc_clear(l->entries, sizeof(rhcl_entry_t) * (l->capacity + count),
                                                                 sizeof(rhcl_entry_t) * l->capacity));
    l->capacity += count;
  }
  const bool counted = c->genus == kGenusDirect || c->genus == kGenusQda || c->genus == kGenusQevent ||
                       c->genus == kGenusEnumPerm;
  // Passed to every lookup so that a record prepared but not needed for one handle can serve the
  // next; what is left over is freed after the loop.
  rsrc_handle_cb_t *spare = nullptr;
  for (const Rec &x : recs) {
    rsrc_handle_cb_t *rec = rh_find_or_insert(class_rt(vn_rh_half(&x.rh, 0) & VN_RH_CLASS_ID_MASK), &x.rh, &spare);
    // The peer's three low flag bits are moved to bits 6 to 8: 0x5 becomes 0x140. Other bits from
    // the peer are dropped.
    l->entries[l->used++] = {rec, x.first, static_cast<uint16_t>((x.flags & 0x7) << 6), NO_NODE, 2};
    ++rec->refs;
    if (!counted) continue;
    // A handle that starts at command 1 of 4 owes three answers, or one when each entry belongs to
    // a single command.
    for (uint32_t k = x.first; k < c->target_count; ++k) {
      ++c->targets[k].outstanding;
      ++c->outstanding;
      if (per_command(c)) break;
    }
  }
  rhcb_free_spare(spare);
  return 0;
}

namespace {
// A split batch's re-targeting map: one slot per entry the list had at first use, each the
// entry an appended one copies (-1 free).
struct RetargetMap {
  // Fixed at the first re-targeting, so entries appended later do not raise the limit.
  uint32_t slots;
  uint32_t appended;
  int32_t map[];
};
}  // namespace

// Appends a second-pass copy of an entry to a split batch and queues the block again, or returns
// 218 at the limit. Because the array may move, *entry is updated and any other pointer into it
// becomes stale.
int cmdu_reassign_tgt_batch_tgt(cmd_trkng_blk_t *c, rhcl_entry_t **entry) {
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  KVQD_ASSERT((c->flags2 & CTB_F2_GROUPED_SET) && c->genus == kGenusDirect && !(c->flags & CTB_F_CLASS_LEVEL), c->index,
              c->flags2);
  KVQD_ASSERT(l && l->used && *entry >= l->entries && *entry < l->entries + l->used, c->index, 0);
  KVQD_ASSERT(c->target_count == 1, c->index, c->target_count);
  // Taken as an index now, since the address in *entry is no longer valid once the array has
  // grown.
  const uint32_t at = static_cast<uint32_t>(*entry - l->entries);
  auto *m = static_cast<RetargetMap *>(c->genus_blk);
  if (!m) {
    m = static_cast<RetargetMap *>(kvqd_malloc(sizeof(RetargetMap) + sizeof(int32_t) * l->used));
    m->slots = l->used;
    m->appended = 0;
    for (uint32_t i = 0; i < m->slots; ++i) m->map[i] = -1;
    c->genus_blk = m;
  }
  // A manager that asks again and again for the same entries passes the batch's limit.
  if (m->appended >= m->slots || at >= m->slots) return 218;
  m->map[m->appended++] = static_cast<int32_t>(at);
  if (l->used == l->capacity) {
    l->entries = static_cast<rhcl_entry_t *>(kvqd_realloc_clear(l->entries, sizeof(rhcl_entry_t) * (l->capacity + 1),
                                                                 sizeof(rhcl_entry_t) * l->capacity));
    l->capacity += 1;
    *entry = l->entries + at;
  }
  auto *rec = static_cast<rsrc_handle_cb_t *>((*entry)->rhcb);
  // The second-pass flag makes complete_genus4 put this entry in a message apart from the
  // first-pass ones.
  l->entries[l->used++] = {rec, 0, RHCL_F_SECOND_PASS, NO_NODE, (*entry)->hops};
  ++rec->refs;
  ++c->targets[0].outstanding;
  ++c->outstanding;
  rtg_queue(c);
  return 0;
}

// Gives the list index that the n-th appended entry was copied from, counted from 0, or -1 when
// the block was never re-targeted or n is too large.
int32_t cmdu_retarget_source(const cmd_trkng_blk_t *c, uint32_t n) {
  const auto *m = static_cast<const RetargetMap *>(c->genus_blk);
  if (c->genus != kGenusDirect || !(c->flags2 & CTB_F2_GROUPED_SET) || !m) return -1;
  return n < m->appended ? m->map[n] : -1;
}

// ---- collection of handle records ------------------------------------------------------------------

void enqueue_ng_rh(rsrc_class_ctrl *cc, rsrc_handle_cb_t *r) {
  ClassState &s = g_classes[cc->rc.rc_class_id];
  // A record stands in the list at most once, so the list accounts for exactly one of its
  // references. The collector's arithmetic depends on that.
  for (rsrc_handle_cb_t *x : s.ng)
    if (x == r) return;
  s.ng.push_back(r);
  ++r->refs;
  bool listed = false;
  for (uint16_t id : g_ng_classes) listed |= id == cc->rc.rc_class_id;
  if (!listed) g_ng_classes.push_back(cc->rc.rc_class_id);
  // The flag keeps a single collection pending, however many records are added before it runs.
  if (!(kvqd_flags & KVQD_F_RH_GC)) {
    kvqd_flags |= KVQD_F_RH_GC;
    sched_action(cmdu_garbage_collect_rh, 0, 2.0);
  }
}

uint32_t cmdu_ng_rh_count(const rsrc_class_ctrl *cc) {
  auto it = g_classes.find(cc->rc.rc_class_id);
  return it == g_classes.end() ? 0 : static_cast<uint32_t>(it->second.ng.size());
}

void *rm_undefined_rh_block(const rsrc_class_ctrl *cc, const uint8_t *handle) {
  vn_resource_handle_t rh;
  std::memcpy(&rh, handle, sizeof rh);
  rsrc_handle_cb_t *r = rh_find(&rh);
  if (!r) return nullptr;
  // Marked before it is put in the list, because the collector asserts that a listed record is
  // undefined or failed to bind. A handle without a record gives null and changes nothing.
  r->flags |= RHCB_F_UNDEFINED;
  enqueue_ng_rh(const_cast<rsrc_class_ctrl *>(cc), r);
  return r;
}

void cmdu_garbage_collect_rh(uintptr_t) {
  // Cleared at the start, so that a record listed while the collection runs can schedule the next
  // one.
  kvqd_flags &= ~KVQD_F_RH_GC;
  std::vector<uint16_t> classes;
  classes.swap(g_ng_classes);
  for (uint16_t id : classes) {
    rsrc_class_ctrl *cc = vqp_class(id);
    auto it = g_classes.find(id);
    if (!cc || !cc->rt || it == g_classes.end()) continue;
    std::vector<rsrc_handle_cb_t *> keep, unbind;
    for (rsrc_handle_cb_t *r : it->second.ng) {
      // The outcome of a pending bind is still open, so the record waits for a later round.
      if (r->flags & RHCB_F_BIND_REQ) {
        keep.push_back(r);
        continue;
      }
      KVQD_ASSERT(r->flags & (RHCB_F_UNDEFINED | RHCB_F_BIND_FAILED), id, r->flags);
      // The references that remain when nobody uses the record: the tree's and this list's, plus
      // the token table's once it is bound.
      const uint32_t base = (r->flags & RHCB_F_BOUND) ? 3 : 2;
      // One reference more may be that of the resource instance, which is freed here unless its
      // persistent data is in use according to the flag. The count is then looked at again below,
      // so a record still held elsewhere stays.
      if (r->refs == base + 1 && r->u.inst && !(r->flags & RHCB_F_PN_VALID)) inst_free_rsrc_inst(static_cast<rsrc_inst_t *>(r->u.inst));
      if (r->refs != base) {
        keep.push_back(r);  // still used by commands or registrations
        continue;
      }
      void *obj = r;
      KVQD_ASSERT(rst_delete(&cc->rt->rh_tree, &obj), id, r->flags);
      // The tree's reference is taken off by hand. An unbound record then has only the list's
      // left, and rhcb_drop ends it.
      --r->refs;  // the tree's
      if (r->flags & RHCB_F_BOUND) {
        unbind.push_back(r);
      } else {
        rhcb_drop(r);  // the list's, the last
      }
    }
    it->second.ng.swap(keep);
    if (!unbind.empty()) {
      const uint32_t n = static_cast<uint32_t>(unbind.size());
      // Two records give 12 + 8 = 20 bytes, rounded up to 24.
      const uint32_t len = round8(12 + 4 * n);
      uint8_t *m = nullptr;
      cmd_trkng_blk_t *b = cmdu_make_own_cmd(id, 0x400C, len, &m);
      put32(m + 8, n);
      for (uint32_t i = 0; i < n; ++i) {
        put32(m + 12 + 4 * i, unbind[i]->token[0] & 0xFFFFFF);
        // Set before the list's reference is dropped. From then on the token table alone keeps the
        // record, until the manager has dealt with the unbind.
        unbind[i]->flags |= RHCB_F_UNBIND_REQ;
        rhcb_drop(unbind[i]);  // the list's: the token table holds it now
      }
      // Comes last, once the command has all its tokens.
      vqp_make_cmd_grp_pkt_hdr(b);
    }
    if (!it->second.ng.empty()) g_ng_classes.push_back(id);
  }
  // Records that had to stay are tried again after the same delay, unless enqueue_ng_rh has
  // already scheduled a run.
  if (!g_ng_classes.empty() && !(kvqd_flags & KVQD_F_RH_GC)) {
    kvqd_flags |= KVQD_F_RH_GC;
    sched_action(cmdu_garbage_collect_rh, 0, 2.0);
  }
}

namespace {
struct CleanKey {
  uint32_t low, high, pd;
  uint32_t deleted;
};
// Decides for each record of the tree whether it goes: 1 removes it, 0 keeps it. Only records held
// by the tree alone and with no bind pending qualify. An all-zero key matches every one of those;
// otherwise the handle's node id or its peer domain has to match.
int rh_del_func(void *obj, void *arg) {
  auto *r = static_cast<rsrc_handle_cb_t *>(obj);
  auto *k = static_cast<CleanKey *>(arg);
  if (r->refs != 1 || (r->flags & RHCB_F_BIND_REQ)) return 0;
  bool match = !k->low && !k->high && !k->pd;
  if (!match && (vn_rh_half(&r->rh, 0) & VN_RH_HAS_NODE_ID)) match = r->rh.id[0] == k->high && r->rh.id[1] == k->low;
  else if (!match && (r->rh.id[2] & 0x80000000u)) match = k->pd && r->rh.id[0] == k->pd;
  if (!match) return 0;
  rhcb_drop(r);
  ++k->deleted;
  return 1;
}
}  // namespace

void cmdu_clean_remote_rh_key(uint32_t low, uint32_t high, uint32_t pd) {
  // A class is skipped when the given key cannot apply to it: a divided class when no node id is
  // given, and a global class with locator 0xFFFF when no peer domain is given. With all three
  // values zero no class is skipped for its properties.
  const bool all = !low && !high && !pd;
  for (uint32_t id = 0; rsrc_class_ctrl_ptrs && id < num_rsrc_class_ctrl_ptrs; ++id) {
    rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[id];
    if (!cc || !cc->rt) continue;
    if (!all && (cc->rc.rc_props & CP_MtypDivided) && !low && !high) continue;
    if (!all && (cc->rc.rc_props & CP_MtypGlobal) && cc->rc.rc_locator == 0xFFFF && !pd) continue;
    CleanKey k{low, high, pd, 0};
    rst_visit_delete(&cc->rt->rh_tree, rh_del_func, &k);
    if (k.deleted && trc_on(TRC_CMDPROC, 0)) trc_printf("cmdutils: class %u: %u records dropped\n", id, k.deleted);
  }
}

void cmdu_clean_remote_rh(int) { cmdu_clean_remote_rh_key(0, 0, 0); }

void cmdu_reset(void) {
  // Goes first, while the blocks can still be resolved and taken off the routing queue; the maps
  // are emptied afterwards.
  cmdu_mcmd_reset();
  g_sent.clear();
  sent_changed();
  g_classes.clear();
  g_ng_classes.clear();
  // With the flag left set, the next enqueue_ng_rh would assume a collection was already
  // scheduled.
  kvqd_flags &= ~KVQD_F_RH_GC;
}
