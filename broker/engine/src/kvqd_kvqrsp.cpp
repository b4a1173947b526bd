// kvqd_kvqrsp: the managers' answers to commands for a class or resource control point: the
// common check against the tracking block the answer names, redirects, completion, and the
// reply records each answer makes for the command's session. Every count, entry, error block
// and data area of an answer is checked inside the message before the command is looked up.
#define KVQD_SRC "kvqd_kvqrsp"
#include "kvqd_kvqrsp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_domain.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_rmerr.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_batch.h"
#include "vn/cu_msg.h"

using namespace kvqmsg;

namespace {

constexpr int kBodyDoesNotFit = KVQ_BODY_DOES_NOT_FIT;
constexpr uint16_t kRspLast = 0x1, kRspRedirect = 0x2, kRspBatchRedirect = 0x4;
constexpr uint16_t kTgtAnswered = CTB_TGT_ANSWERED, kTgtRmDone = CTB_TGT_RM_DONE,
                   kTgtDone = CTB_TGT_REPLIED | CTB_TGT_RM_DONE;
constexpr uint32_t kCtbInternal = 0x2;
constexpr uint32_t kCtbOneNodeGroup = 0x10, kCtbSetGroup = 0x20;  // second flag word
constexpr uint32_t kCtbEnumForFetch = 0x10000;
constexpr int kRedirected = 888;
constexpr uint32_t kNotCarriedOut = 0x10016;
constexpr uint32_t kAttrNotPermitted = 0x10015;
constexpr uint32_t kApdIndex = 0x7FFFFFFE, kNnlIndex = 0x7FFFFFFF;
constexpr uint32_t kC = 1u << 2, kR = 1u << 3, kCR = kC | kR;

// Daemon messages of set 3 these answers write.
constexpr int kMsg218 = 137, kMsg215 = 48, kMsg216 = 49, kMsg405 = 122, kMsg426 = 156, kMsg437 = 211;
constexpr uint32_t kNotAvailable = 0x40014;

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t u32_at_rec(const uint8_t *r, ptrdiff_t off) {
  uint32_t v;
  std::memcpy(&v, r + off, 4);
  return v;
}

typedef int (*body_check_t)(const Msg &);

bool error_readable(const Msg &msg, uint32_t eoff) {
  if (eoff == kNone) return true;
  kvq_rm_error e;
  return kvq_read_rm_error(msg.r, eoff, &e) == 0;
}
// n entries of `size` bytes from `first`, each with an error offset at err_at.
int entry_errors(const Msg &msg, uint32_t first, uint32_t n, uint32_t size, uint32_t err_at) {
  if (!fits(msg, uint64_t(first) + uint64_t(size) * n)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < n; ++i)
    if (!error_readable(msg, u32_at(msg, first + size * i + err_at))) return kBodyDoesNotFit;
  return 0;
}

// The error block at `eoff` (already found readable) with a non-zero id, or null.
const kvq_rm_error *error_at(const Msg &msg, uint32_t eoff, kvq_rm_error *e) {
  if (eoff == kNone || kvq_read_rm_error(msg.r, eoff, e) != 0) return nullptr;
  return e->err.cu_error_id != 0 ? e : nullptr;
}
uint32_t error_id(const kvq_rm_error *e) { return e ? static_cast<uint32_t>(e->err.cu_error_id) : 0; }
// The id of the error block at `eoff`, 0 without one; read only where there is a block.
uint32_t error_id_at(const Msg &msg, uint32_t eoff) {
  if (eoff == kNone) return 0;
  kvq_rm_error e;
  return error_id(error_at(msg, eoff, &e));
}

// What a record made from an entry with the error block at `eoff` takes, at least: the head,
// a fixed part of `fixed` bytes, the block's arguments and texts.
uint64_t record_bytes(const Msg &msg, uint32_t eoff, uint32_t fixed) {
  kvq_rm_error e;
  uint64_t n = 64 + fixed;
  if (!error_at(msg, eoff, &e)) return n;
  n += 16ull * e.err.cu_arg_cnt + e.text.size() + 1 + e.ffdc.size() + 1;
  for (uint32_t k = 0; k < e.err.cu_arg_cnt; ++k) n += e.strs[k].size() + 1;
  return n;
}

// ---- bodies ----------------------------------------------------------------------------------

// 0x400F, 0x4015-0x4017: an error offset at 40.
int error_body(const Msg &msg) { return fits(msg, 44) && error_readable(msg, u32_at(msg, 40)) ? 0 : kBodyDoesNotFit; }
// 0x4006, 0x4007: an error offset at 40, h handles of 20 bytes from 52.
int enum_body(const Msg &msg) {
  if (!fits(msg, 52) || !fits(msg, 52 + 20ull * u32_at(msg, 48))) return kBodyDoesNotFit;
  return error_body(msg);
}
// 0x4001: n entries of 32 bytes from 48, the error offset at 24.
int validate_body(const Msg &msg) {
  return fits(msg, 48) ? entry_errors(msg, 48, u32_at(msg, 40), 32, 24) : kBodyDoesNotFit;
}
// 0x400D, 0x400E: one handle at 48, its error offset at 72.
int define_body(const Msg &msg) {
  if (!fits(msg, 76)) return kBodyDoesNotFit;
  if (u32_at(msg, 40) != 1) return 214;
  return error_readable(msg, u32_at(msg, 72)) ? 0 : kBodyDoesNotFit;
}
// A result of an action answer: its output's offset and length, its error offset. The results
// are read one after the other, in one pass: an answer of a listing carries hundreds.
struct ActionResult {
  uint32_t off, len, eoff;
};
bool results_from(const Msg &msg, vn::Reader *r) {
  *r = msg.r;
  return r->seek(56);
}
bool next_result(vn::Reader &r, ActionResult *out) {
  return r.skip(16) && r.u32(out->off) && r.u32(out->len) && r.u32(out->eoff) && r.skip(4);
}

// 0x4011: the data area at 40 (length at 44), r results of 32 bytes from 56, each output
// (offset and length at 16 and 20) inside the area, the error offset at 24.
int invoke_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  uint32_t area = u32_at(msg, 40), area_len = area == kNone ? 0 : u32_at(msg, 44);
  if (area != kNone && (area > msg.length || area_len > msg.length - area)) return kBodyDoesNotFit;
  uint32_t r = u32_at(msg, 48);
  vn::Reader results;
  if (!fits(msg, 56 + 32ull * r) || !results_from(msg, &results)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < r; ++i) {
    ActionResult a;
    if (!next_result(results, &a) || (a.eoff != kNone && !error_readable(msg, a.eoff))) return kBodyDoesNotFit;
    if (a.len && (a.off > area_len || a.len > area_len - a.off)) return kBodyDoesNotFit;
  }
  return 0;
}
// 0x4013: the data area at 40 (length at 44), n entries of 24 bytes from 56.
int get_attr_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 24, 0, 16, u32_at(msg, 40), u32_at(msg, 44));
}
// 0x4014: n entries of 16 bytes from 48, the error offset at 8.
int set_attr_body(const Msg &msg) {
  return fits(msg, 48) ? entry_errors(msg, 48, u32_at(msg, 40), 16, 8) : kBodyDoesNotFit;
}

// ---- the command an answer names -------------------------------------------------------------

// One answer's command: the block, its target, the class, and for a resource control point
// the entry of the block's local handle list; rh is the control point's handle.
struct Tracked {
  cmd_trkng_blk_t *ctb;
  ctb_target_t *tgt;
  rsrc_class_ctrl *cc;
  uint16_t kind;
  uint32_t target;
  uint32_t entry_index;  // the answer's 24-bit handle-list index
  const vn_resource_handle_t *rh;
  rhcl_entry_t *entry() const {
    auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
    return kind == 3 ? &l->entries[entry_index] : nullptr;
  }
};

// The 24-bit index into the command's local handle list that an answer carries beside the
// control point's identifier: bits 24-31 of the word at 24, then the low 16 bits at 28.
uint32_t handle_list_index(const Msg &msg) { return (u32_at(msg, 24) >> 24) | ((u32_at(msg, 28) & 0xFFFF) << 8); }

// The batch index a peer's record carries: the handle-list index of the answer, or for an entry
// appended for a second pass the index of the entry it copies (the block's re-targeting map).
uint32_t handle_list_index_of(const Tracked &t) {
  if (t.kind != 3) return t.entry_index;
  const auto *l = static_cast<const rsrc_handle_list_t *>(t.ctb->hlist[0]);
  if (!(l->entries[t.entry_index].flags & RHCL_F_SECOND_PASS)) return t.entry_index;
  uint32_t n = 0;
  for (uint32_t i = 0; i < t.entry_index; ++i) n += (l->entries[i].flags & RHCL_F_SECOND_PASS) ? 1 : 0;
  int32_t copied = cmdu_retarget_source(t.ctb, n);
  return copied >= 0 ? static_cast<uint32_t>(copied) : t.entry_index;
}

// The target has its last answer: it expects one less, is marked done (class) or records its
// progress (handle-list entry). The block goes once nothing is outstanding, and an enumerate
// fetching handles for another command lets that command go on; nothing of `t` may be used
// afterwards.
void kvqu_compl_rccp_rcp_rsp(const Tracked &t) {
  cmd_trkng_blk_t *ctb = t.ctb;
  if (t.tgt->outstanding) --t.tgt->outstanding;
  if (rhcl_entry_t *e = t.entry()) {
    e->first_cmd = static_cast<uint16_t>((ctb->flags2 & (kCtbOneNodeGroup | kCtbSetGroup)) ? ctb->target_count : t.target + 1);
    e->flags &= ~RHCL_F_ANSWERING;
  } else {
    t.tgt->flags = static_cast<uint16_t>((t.tgt->flags & ~kTgtAnswered) | kTgtDone);
  }
  const bool fetch = ctb->flags & kCtbEnumForFetch, last = ctb->outstanding <= 1;
  const uint32_t oi = ctb->origin_index, os = ctb->origin_seq;
  if (ctb->outstanding && --ctb->outstanding == 0) free_ctb_check(ctb);
  if (fetch && last) cmd_fetch_handles_complete(oi, os);
}

// The client command an internal command serves (its origin index and sequence number).
cmd_trkng_blk_t *served_command(const cmd_trkng_blk_t *ctb) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, ctb->origin_index));
  return c && c != ctb && c->eye_catcher == CTB_EYE && c->seq == ctb->origin_seq ? c : nullptr;
}

constexpr uint32_t kInternalBits = 0x2 | 0x4;
constexpr uint32_t kGlobalized = 0x4000;

void set32_bits(uint8_t *r, uint32_t off, uint32_t bits) {
  uint32_t v;
  std::memcpy(&v, r + off, 4);
  v |= bits;
  std::memcpy(r + off, &v, 4);
}

// The error reply a command's table row makes for one of its targets, or null.
uint8_t *row_error_reply(cmd_trkng_blk_t *ctb, uint32_t target, const vn_resource_handle_t *rh, uint32_t error,
                         const cmd_err_desc_t *ced, uint32_t batch_index) {
  if (target >= ctb->target_count) return nullptr;
  uint16_t row = ctb->targets[target].cmd_code;
  if (!ctb->session || row >= CMD_VGF_ROWS || !cmd_vgf_funcs[row].class_error_reply) return nullptr;
  return cmd_vgf_funcs[row].class_error_reply(ctb, target, 1, rh, error, nullptr, ced, 0, batch_index);
}

// A local client's redirected command goes on to the node that serves its resource now: the
// class command leaves the manager (one answer less for the target and the block), a resource's
// entry is marked redirected. Nothing more is done here.
void resend_to_node(const Tracked &t, uint16_t node, uint16_t hops) {
  cmd_trkng_blk_t *ctb = t.ctb;
  if (rhcl_entry_t *e = t.entry()) {
    cmdu_redirect_command(ctb, node, static_cast<rsrc_handle_cb_t *>(e->rhcb), e->first_cmd, hops, nullptr);
    t.entry()->flags = (t.entry()->flags & ~RHCL_F_ANSWERING) | RHCL_F_DONE;  // the list may have grown
    return;
  }
  cmdu_redirect_command(ctb, node, nullptr, 0, hops, nullptr);
  ctb->flags &= ~CTB_F_SENT;
  if (t.tgt->outstanding) --t.tgt->outstanding;
  if (ctb->outstanding) --ctb->outstanding;
}

// Every later target of a redirected command expects one answer less; this one is complete.
void complete_redirected(const Tracked &t) {
  cmd_trkng_blk_t *ctb = t.ctb;
  for (uint32_t i = t.target + 1; i < ctb->target_count; ++i)
    if (ctb->targets[i].outstanding) {
      --ctb->targets[i].outstanding;
      if (ctb->outstanding) --ctb->outstanding;
    }
  kvqu_compl_rccp_rcp_rsp(t);
}

// A redirect of a command's answer: the command is sent on to the node that serves the resource
// now, or the peer daemon whose command it is is told to, or it is refused with 2610-426; the
// target is then completed. The answer itself is not used.
void redirect(const Tracked &t, uint64_t node_id, uint16_t node) {
  cmd_trkng_blk_t *ctb = t.ctb;
  const uint32_t internal = ctb->flags & kInternalBits;
  cmd_trkng_blk_t *served = internal == kInternalBits ? served_command(ctb) : nullptr;
  // A command whose requester has gone is only completed.
  if (internal == kInternalBits && (!served || !served->session)) {
    if (served && served->outstanding && --served->outstanding == 0) free_ctb_check(served);
    complete_redirected(t);
    return;
  }
  if (internal != kInternalBits && !ctb->session) {
    complete_redirected(t);
    return;
  }
  const uint16_t hops = t.kind == 2 ? ctb->hops : t.entry()->hops;
  const bool dm = (ctb->flags & LCCB_F_SCOPES) == SCOPE_DM;
  bool may = (ctb->flags & kGlobalized) && hops >= 2;
  if (ctb->flags & kCtbEnumForFetch) may = may && !dm;
  else if (dm) may = may && ((internal == 0 && ctb->session->socket < 0) || internal == 0x4);
  log_conn_cb *lc = ctb->session;
  bool peer = lc && lc->socket < 0 && internal == 0;
  if (may && !peer) {
    resend_to_node(t, node, hops);
    return;
  }
  const vn_resource_handle_t *rh = t.kind == 3 ? t.rh : nullptr;
  if (may && peer) {
    // The peer daemon redirects its command itself: its reply names the node.
    if (uint8_t *r = row_error_reply(ctb, t.target, rh, 0, nullptr, handle_list_index_of(t))) {
      uint8_t *trailer = r + u32_at_rec(r, 52);
      std::memcpy(trailer + 16, &node_id, 8);
      uint16_t marks;
      std::memcpy(&marks, trailer + 12, 2);
      marks |= 0x2;
      std::memcpy(trailer + 12, &marks, 2);
    }
  } else if (!(ctb->flags & kCtbEnumForFetch)) {
    // Refused (an enumerate fetching handles for another command is answered by the local
    // command processing, cmd_enumerate_rsp, which is not built yet).
    cmd_trkng_blk_t *to = served ? served : ctb;
    const char *node_name = to->session && to->session->node_name ? to->session->node_name : Unknown_Node_Name;
    cmd_err_desc_t *ced = vqp_make_ced(to->locale, kMsg426, "s", node_name);
    if (internal == kInternalBits || internal == 0x4) {
      // One reply per handle the command names.
      auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
      uint32_t n = l ? l->used : 0;
      uint8_t *last = nullptr;
      for (uint32_t i = 0; i < n; ++i) {
        const vn_resource_handle_t *h = &static_cast<rsrc_handle_cb_t *>(l->entries[i].rhcb)->rh;
        if (uint8_t *r = row_error_reply(to, served ? 0 : t.target, h, kNotAvailable, ced, i)) last = r;
      }
      if (served) {
        if (served->outstanding && --served->outstanding == 0) {
          if (last) set32_bits(last, 12, RSP_F_FINAL);
          free_ctb_check(served);
        }
      } else if (last && t.tgt->outstanding == 1) {
        set32_bits(last, 12, RSP_F_FINAL);
      }
    } else {
      for (uint32_t i = t.target; i < ctb->target_count; ++i) {
        uint8_t *r = row_error_reply(ctb, i, rh, kNotAvailable, ced, handle_list_index_of(t));
        if (r && !(ctb->flags & CTB_F_HFETCH) && ctb->targets[i].outstanding == 1) set32_bits(r, 12, RSP_F_FINAL);
      }
    }
    std::free(ced);
  }
  complete_redirected(t);
}

// The batch ends: every target still expecting answers gets the refusal's reply (when there is
// one) and expects none more.
void end_batch(const Tracked &t, const cmd_err_desc_t *ced) {
  cmd_trkng_blk_t *ctb = t.ctb;
  for (uint32_t i = 0; i < ctb->target_count; ++i) {
    ctb_target_t &tgt = ctb->targets[i];
    if (!tgt.outstanding) continue;
    if (ced)
      if (uint8_t *r = row_error_reply(ctb, i, t.kind == 3 ? t.rh : nullptr, kNotAvailable, ced, handle_list_index_of(t)))
        set32_bits(r, 12, RSP_F_FINAL);
    ctb->outstanding -= std::min(ctb->outstanding, tgt.outstanding);
    tgt.outstanding = 0;
    tgt.flags = static_cast<uint16_t>((tgt.flags & ~kTgtAnswered) | kTgtDone);
  }
  if (rhcl_entry_t *e = t.entry()) e->flags &= ~RHCL_F_ANSWERING;
  if (ctb->outstanding == 0) free_ctb_check(ctb);
}

// A local client's batch goes on to the node that serves it now: a resource's entries not yet
// redirected that still have commands to run, each then marked redirected; a class batch loses
// what it answered already and every target expects one answer less from this manager.
void resend_batch_to_node(const Tracked &t, uint16_t node, uint16_t hops) {
  cmd_trkng_blk_t *ctb = t.ctb;
  if (t.kind == 3) {
    auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
    const uint32_t n = l->used;  // entries appended by the redirect are not walked again
    for (uint32_t i = 0; i < n; ++i) {
      rhcl_entry_t e = l->entries[i];
      if ((e.flags & RHCL_F_DONE) || e.first_cmd >= ctb->target_count) continue;
      cmdu_redirect_command(ctb, node, static_cast<rsrc_handle_cb_t *>(e.rhcb), e.first_cmd, hops, nullptr);
      l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
      l->entries[i].flags = (l->entries[i].flags & ~RHCL_F_ANSWERING) | RHCL_F_DONE;
    }
    return;
  }
  cmdu_redirect_command(ctb, node, nullptr, 0, hops, nullptr);
  ctb->flags &= ~CTB_F_SENT;
  if (ctb->target_count > 1 && ctb->outstanding < ctb->target_count) vqp_compact_class_cmd_batch(ctb, nullptr);
  for (uint32_t i = 0; i < ctb->target_count; ++i)
    if (ctb->targets[i].outstanding) {
      --ctb->targets[i].outstanding;
      if (ctb->outstanding) --ctb->outstanding;
    }
}

// A local batch redirect: the batch is sent on, or the peer daemon whose batch it is is told
// where, or it ends refused with 2610-426.
void batch_redirect(const Tracked &t, uint64_t node_id, uint16_t node) {
  cmd_trkng_blk_t *ctb = t.ctb;
  log_conn_cb *lc = ctb->session;
  if (!lc) {
    end_batch(t, nullptr);
    return;
  }
  uint16_t hops = ctb->hops;
  if (t.kind == 3) {
    // The most hops left among the entries with commands still to run.
    hops = 0;
    auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
    for (uint32_t i = 0; l && i < l->used; ++i)
      if (!(l->entries[i].flags & RHCL_F_DONE) && l->entries[i].first_cmd < ctb->target_count)
        hops = std::max(hops, l->entries[i].hops);
  }
  const bool peer = lc->socket < 0;
  const bool dm = (ctb->flags & LCCB_F_SCOPES) == SCOPE_DM;
  const bool may = (ctb->flags & kGlobalized) && !(dm && !peer) && hops >= 2;
  if (may && !peer) {
    resend_batch_to_node(t, node, hops);
    return;
  }
  if (may && peer) {
    if (uint8_t *r = row_error_reply(ctb, 0, t.kind == 3 ? t.rh : nullptr, 0, nullptr, handle_list_index_of(t))) {
      uint8_t *trailer = r + u32_at_rec(r, 52);
      std::memcpy(trailer + 16, &node_id, 8);
      uint16_t marks;
      std::memcpy(&marks, trailer + 12, 2);
      marks |= 0x4;
      std::memcpy(trailer + 12, &marks, 2);
      set32_bits(r, 12, RSP_F_FINAL);
    }
    end_batch(t, nullptr);
    return;
  }
  cmd_err_desc_t *ced = vqp_make_ced(ctb->locale, kMsg426, "s", lc->node_name ? lc->node_name : Unknown_Node_Name);
  end_batch(t, ced);
  std::free(ced);
}

// The command an answer names (its kind, and its body unless it redirects): the block sent to this
// manager (201), its class (203), the target (204; for a resource control point also its entry
// in the block's local handle list, decided as 204 when the list has none there), a redirect
// (219, 220, else 888 with the target completed: sending the command on, or refusing it, is
// routing's), then for a class a target already done (205) and for a resource its control
// point (212, 213); the target or entry is then marked answered.
int val_rccp_rcp_rsp(rsrc_mgr_ctrl *m, const Msg &msg, uint32_t kinds, body_check_t body, Tracked *t) {
  uint16_t kind = u16_at(msg, 20);
  if (kind > 3 || !(kinds & (1u << kind))) return 202;
  uint16_t flags = u16_at(msg, 6);
  // A redirect's body is never read (the node is in the header): a manager need not fill it
  // as its answer would be, a define's count of 1 included.
  if (!(flags & (kRspRedirect | kRspBatchRedirect)))
    if (int rc = body(msg)) return rc;
  auto *ctb = static_cast<cmd_trkng_blk_t *>(ctb_sent_to_rm(m, u32_at(msg, 8)));
  if (!ctb) {
    if (trc_on(TRC_KVQCTRL, 1)) trc_printf("kvq: response 0x%04x to no command (%u)\n", msg.code(), u32_at(msg, 8));
    return 201;
  }
  uint32_t w24 = u32_at(msg, 24), w28 = u32_at(msg, 28);
  uint32_t class_id = kind == 2 ? u16_at(msg, 24) : w28 >> 16;
  rsrc_class_ctrl *cc = rm_class(m, class_id);
  if (!cc || ctb->class_id != class_id) return 203;
  uint32_t target = u32_at(msg, 16);
  if (target >= ctb->target_count) return 204;
  *t = {ctb, &ctb->targets[target], cc, kind, target, handle_list_index(msg), &cc->class_rh};
  if (kind == 3) {
    auto *list = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
    if (!list || t->entry_index >= list->used) return 204;
  }
  if (flags & (kRspRedirect | kRspBatchRedirect)) {
    bool batch = ctb->flags2 & (kCtbOneNodeGroup | kCtbSetGroup);
    // A plain redirect is refused for a batch; a local batch redirect needs a batch and no
    // plain redirect beside it.
    bool refused = (flags & kRspBatchRedirect) ? (!batch || (flags & kRspRedirect)) : batch;
    if ((cc->rc.rc_props & kMtypDivided) || refused) return 219;
    uint64_t node = 0;
    msg.r.peek_at(32, node);
    uint16_t n = get_node_num_from_ID(domain_entry(0), node);
    if (n == 65535 || n == node_number_SR) return 220;
    if (flags & kRspBatchRedirect) batch_redirect(*t, node, n);
    else redirect(*t, node, n);
    return kRedirected;
  }
  if (kind == 2) {
    if (t->tgt->flags & kTgtRmDone) return 205;
    t->tgt->flags |= kTgtAnswered;
    return 0;
  }
  t->entry()->flags |= RHCL_F_ANSWERING;
  rsrc_handle_cb_t *b = rcp_at(static_cast<uint16_t>(class_id), w24 & 0xFFFFFF);
  if (!b) return 212;
  // What is left of the identifier beside the handle-list index: the slot and the class bits.
  if ((b->token[0] & 0xFFFFFF) != (w24 & 0xFFFFFF) || (b->token[1] >> 16) != class_id) return 213;
  t->rh = &b->rh;
  return 0;
}

// The checks of every answer but the binds: false when nothing more is to be done, with *rc
// the result (0 when the command is gone or the answer was a redirect).
bool answer_checks(rsrc_mgr_ctrl *m, const Msg &msg, uint32_t kinds, body_check_t body, Tracked *t, int *rc) {
  *rc = val_rccp_rcp_rsp(m, msg, kinds, body, t);
  if (*rc == 201 || *rc == kRedirected) *rc = 0;
  else if (*rc == 0) return true;
  return false;
}

// ---- reply records ---------------------------------------------------------------------------

uint32_t target_code(const ctb_target_t *tgt) {
  return tgt->cmd_code < CMD_VGF_ROWS ? cmd_vgf_funcs[tgt->cmd_code].code_word : 0;
}
const char *class_name(const rsrc_class_ctrl *cc) { return cc->rc.u_rc_name ? cc->rc.u_rc_name : ""; }
uint32_t text_len(const char *s) { return static_cast<uint32_t>(std::strlen(s)) + 1; }
// The peer-domain name of the extension: the node's cluster name, its substitute for "IW".
const char *pd_name() { return std::strcmp(cluster_name, "IW") == 0 && pd_name_sub ? pd_name_sub : cluster_name; }

bool last_for_command(const Tracked &t, const Msg &msg) {
  return (u16_at(msg, 6) & kRspLast) && !(t.ctb->flags & CTB_F_HFETCH) && t.tgt->outstanding == 1;
}

// Strings packed one behind the other from `at` in a record being laid out.
struct Packer {
  uint32_t at;
  uint32_t place(uint32_t len) {
    uint32_t o = at;
    at += len;
    return o;
  }
};
void put_text(uint8_t *r, uint32_t at, const char *s) { std::memcpy(r + at, s, std::strlen(s) + 1); }

// A record of the manager's answer for the command's session: the code and the target's reply
// identifier, the control point's handle at 56; the last mark when `may_be_last` and no more
// answers are expected for the command. The caller fills the fixed part from 76.
uint8_t *reply(const Tracked &t, const Msg &msg, const kvq_rm_error *e, uint32_t code, uint32_t fixed,
               const kvq_data_ref *data = nullptr, bool may_be_last = true) {
  xcb_slot_t *s = vqprsp_rm_common(t.ctb, fixed, 0, e, msg, data);
  KVQD_ASSERT(s, fixed, code);  // the data were checked with the body
  auto *r = static_cast<uint8_t *>(s->buf);
  put32(r + 4, code);
  put32(r + 8, t.tgt->reply_id);
  std::memcpy(r + 56, t.rh, 20);
  if (t.ctb->session->socket < 0) put32(r + u32_at_rec(r, 52) + 8, handle_list_index_of(t));
  if (may_be_last && last_for_command(t, msg)) put32(r + 12, RSP_F_FINAL);
  t.tgt->flags |= kTgtAnswered;
  return r;
}

// A record the daemon makes in place of the manager's answer, with its own error; the fixed
// part is the caller's from 76.
uint8_t *daemon_reply(const Tracked &t, const Msg &msg, uint32_t code, uint32_t fixed, uint32_t status,
                      cmd_err_desc_t *ced) {
  uint8_t *trailer = nullptr;
  uint32_t slots = t.ctb->target_count ? t.ctb->target_count : 1;
  xcb_slot_t *s = vqprsp_d_common(t.ctb->session, t.cc->rc.rc_class_id, code, t.tgt->reply_id, slots, fixed,
                                  status, nullptr, ced, !(u16_at(msg, 6) & kRspLast), handle_list_index_of(t), &trailer);
  std::free(ced);
  auto *r = static_cast<uint8_t *>(s->buf);
  if (trailer) {
    put32(trailer, t.ctb->origin_index);
    put32(trailer + 4, t.ctb->origin_seq);
  }
  std::memcpy(r + 56, t.rh, 20);
  if (last_for_command(t, msg)) put32(r + 12, RSP_F_FINAL);
  t.tgt->flags |= kTgtAnswered;
  return r;
}

// The reply with the class's name at `name_at`, behind a fixed part that the caller fills.
uint8_t *class_reply(const Tracked &t, const Msg &msg, const kvq_rm_error *e, uint32_t code, uint32_t name_at) {
  const char *name = class_name(t.cc);
  uint8_t *r = reply(t, msg, e, code, name_at + round8(text_len(name)));
  put32(r + 76, name_at);
  put_text(r, name_at, name);
  return r;
}

// The peer-domain extension: only for class control points and clients of version 20 on.
bool wants_pd_extension(const Tracked &t) {
  return t.kind == 2 && t.ctb->session && t.ctb->session->socket >= 0 && t.ctb->session->version >= 20;
}
void put_pd_extension(uint8_t *r, uint32_t ext_at, uint32_t name_at) {
  put32(r + 12, u32_at_rec(r, 12) | 0x8);
  put32(r + 28, ext_at);
  put32(r + ext_at, kNone);
  put32(r + ext_at + 4, 0);
  put32(r + ext_at + 8, name_at);
  put32(r + ext_at + 12, 0);
}

// ---- groups the manager did not carry out (0x10016) -----------------------------------------

// A member of a group of commands for one node that the manager did not carry out goes out
// again as a command of its own. What the conversion takes for granted is checked first (the
// member's command still in its slot), so that a manager naming the same member twice is
// refused (218) instead of ending the daemon.
bool reissue_member(const Tracked &t) {
  const cmd_trkng_blk_t *b = t.ctb;
  const xmit_cb_t *x = b->cmd_buf;
  if (b->genus != CTB_GENUS_DIRECT || !(b->flags2 & kCtbOneNodeGroup) || (b->flags & 0x6) || b->func_level != 0)
    return false;
  if (!x || 1 + t.target >= x->slots_used || !x->slots[1 + t.target].buf) return false;
  if ((t.kind == 2) != bool(b->flags & CTB_F_CLASS_LEVEL)) return false;
  vqp_convert_cmd_batch_cmd(t.ctb, t.tgt, t.entry(), node_number_DD);
  return true;
}

// The entry the manager did not set goes back to its set-by-select group for a second pass
// (cmdu_reassign_tgt_batch_tgt). What the handle layer takes for granted is checked first, so
// that a manager's answer cannot end the daemon; its limit refuses a manager repeating 0x10016.
bool reassign_to_group(const Tracked &t) {
  cmd_trkng_blk_t *b = t.ctb;
  auto *l = static_cast<rsrc_handle_list_t *>(b->hlist[0]);
  if (b->genus != CTB_GENUS_DIRECT || (b->flags & CTB_F_CLASS_LEVEL) || b->target_count != 1 || !l) return false;
  if (l->entries[t.entry_index].flags & (RHCL_F_DONE | RHCL_F_SECOND_PASS)) return false;
  rhcl_entry_t *e = t.entry();
  if (cmdu_reassign_tgt_batch_tgt(b, &e) != 0) return false;
  e->flags |= RHCL_F_DONE;
  return true;
}

// ---- stale peer-domain handles --------------------------------------------------------------

}  // namespace

namespace kvqmsg {

int stale_global_handle(const rsrc_class_ctrl *cc, const uint8_t *h) {
  if (!(cc->rc.rc_props & kMtypGlobal) || !(kvqd_flags & KVQD_F_SR) || !domain_entry(0)->config_table) return 0;
  uint16_t head;
  uint32_t hi, lo;
  std::memcpy(&head, h, 2);
  std::memcpy(&hi, h + 4, 4);
  std::memcpy(&lo, h + 8, 4);
  if (!(head & 0x4000)) return 0;
  return get_node_num_from_ID(domain_entry(0), (uint64_t(hi) << 32) | lo) == 65535;
}

void log_stale_handles(const rsrc_class_ctrl *cc, uint32_t dropped) {
  KVQD_LOG_ERR(kMsg218, static_cast<int>(cc->rc.rc_class_id), static_cast<int>(dropped), "stale global/fixed RH");
}

}  // namespace kvqmsg

// ---- handlers --------------------------------------------------------------------------------

int kvqrsp_refresh_cfg(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kC, error_body, &t, &rc)) return rc;
  kvq_rm_error e;
  if (t.ctb->session) class_reply(t, msg, error_at(msg, u32_at(msg, 40), &e), 28, 80);
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

int kvqrsp_enum_rsrc(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kC, enum_body, &t, &rc)) return rc;
  uint32_t h = u32_at(msg, 48);
  kvq_rm_error e;
  uint32_t eoff = u32_at(msg, 40);
  if (eoff != kNone && h) return 214;  // an error block comes without handles, whatever its id
  const kvq_rm_error *err = error_at(msg, eoff, &e);
  for (uint32_t i = 0; i < h; ++i)
    if (handle_class(msg, 52 + 20 * i) != t.cc->rc.rc_class_id) return 216;
  std::vector<uint8_t> handles(20ull * h);
  vn::Reader hr = msg.r;
  if (h && (!hr.seek(52) || !hr.bytes(handles.data(), handles.size()))) return kBodyDoesNotFit;  // checked above
  // Handles of a global class naming nodes that have left the peer domain are dropped.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < h; ++i)
    if (!stale_global_handle(t.cc, handles.data() + 20 * i))
      std::memmove(handles.data() + 20 * kept++, handles.data() + 20 * i, 20);
  if (kept < h) log_stale_handles(t.cc, h - kept);
  // An enumerate made to fetch handles for another command answers that command.
  const bool fetch = t.ctb->flags & kCtbEnumForFetch;
  if (fetch) {
    std::vector<vn_resource_handle_t> hs(kept);
    if (kept) std::memcpy(hs.data(), handles.data(), 20ull * kept);
    cmd_enumerate_rsp(t.ctb, hs.data(), kept, err ? 2 : 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else if (t.ctb->session) {
    uint32_t name_at = round8(std::max<uint32_t>(84 + 20 * kept, 104));
    uint8_t *r = class_reply(t, msg, err, 9, name_at);
    put32(r + 80, kept);
    if (kept) std::memcpy(r + 84, handles.data(), 20ull * kept);
  }
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

// The daemon's own bind or unbind command is done with its last answer.
void kvqrsp_complete_own(rsrc_mgr_ctrl *m, const Msg &msg) {
  auto *ctb = static_cast<cmd_trkng_blk_t *>(ctb_sent_to_rm(m, u32_at(msg, 8)));
  uint32_t target = u32_at(msg, 16);
  if (!ctb || target >= ctb->target_count || !(u16_at(msg, 6) & kRspLast)) return;
  ctb_target_t *tgt = &ctb->targets[target];
  if (tgt->outstanding) --tgt->outstanding;
  tgt->flags = static_cast<uint16_t>((tgt->flags & ~kTgtAnswered) | kTgtDone);
  if (ctb->outstanding && --ctb->outstanding == 0) free_ctb_check(ctb);
}

int kvqrsp_validate_hndls(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kC, validate_body, &t, &rc)) return rc;
  uint32_t n = u32_at(msg, 40);
  if (n == 0) return 207;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < n && bytes <= KVQ_ANSWER_BUDGET; ++i) bytes += record_bytes(msg, u32_at(msg, 48 + 32 * i + 24), 80);
  if (bytes > KVQ_ANSWER_BUDGET) return kBodyDoesNotFit;
  const bool internal = t.ctb->flags & kCtbInternal;
  cmd_trkng_blk_t *owner = internal ? served_command(t.ctb) : t.ctb;
  uint8_t *last = nullptr;
  if (owner && owner->session) {
    // The served command's replies come from this class while they are made.
    owner->class_id = t.cc->rc.rc_class_id;
    uint32_t reply_id = owner->target_count ? owner->targets[0].reply_id : 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t e_at = 48 + 32 * i;
      kvq_rm_error e;
      xcb_slot_t *s = vqprsp_rm_common(owner, 80, 0, error_at(msg, u32_at(msg, e_at + 24), &e), msg, nullptr);
      last = static_cast<uint8_t *>(s->buf);
      put32(last + 4, 25);
      put32(last + 8, reply_id);
      vn::Reader hr = msg.r;
      if (!hr.seek(e_at) || !hr.bytes(last + 56, 20)) return kBodyDoesNotFit;  // checked with the body
    }
    if (internal) owner->class_id = 8191;
  }
  if (!(u16_at(msg, 6) & kRspLast)) return 0;
  if (internal) {
    if (owner && owner->outstanding && --owner->outstanding == 0) {
      if (last) put32(last + 12, RSP_F_FINAL);
      free_ctb_check(owner);
    }
  } else if (last && last_for_command(t, msg)) {
    put32(last + 12, RSP_F_FINAL);
  }
  kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

namespace {

// The class's Resource Initial ACL goes onto a resource it defined: false when setting it
// failed. The store keys a resource's list by its handle.
bool set_initial_acl(const rsrc_class_ctrl *cc, const uint8_t *handle) {
  const uint8_t *init = rmd_class_acl(cc->rc.rc_class_id, 1);
  uint32_t len = 0;
  if (init) std::memcpy(&len, init, 4);
  if (len == 0) return true;
  rsrc_handle_cb_t rec{};
  std::memcpy(&rec.rh, handle, 20);
  return rmd_store.set(cc->rc.rc_class_id, &rec, 0, len, init) == 0;
}

void unset_acl(const rsrc_class_ctrl *cc, const uint8_t *handle) {
  const uint8_t *init = rmd_class_acl(cc->rc.rc_class_id, 1);
  uint32_t len = 0;
  if (init) std::memcpy(&len, init, 4);
  if (len == 0 || !rmd_store.unset) return;
  rsrc_handle_cb_t rec{};
  std::memcpy(&rec.rh, handle, 20);
  rmd_store.unset(cc->rc.rc_class_id, &rec);
}

int define_or_undefine(rsrc_mgr_ctrl *m, Msg &msg, bool define) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kC, define_body, &t, &rc)) return rc;
  kvq_rm_error e;
  const kvq_rm_error *err = error_at(msg, u32_at(msg, 72), &e);
  const bool last = u16_at(msg, 6) & kRspLast;
  log_conn_cb *lc = t.ctb->session;
  if (error_id(err) == kNotCarriedOut) {
    if (!last || !(t.ctb->flags2 & kCtbOneNodeGroup)) return 218;
    if (lc && lc->socket >= 0) {
      if (!reissue_member(t)) return 218;
      kvqu_compl_rccp_rcp_rsp(t);
      return 0;
    }
  }
  uint8_t handle[20];
  vn::Reader hr = msg.r;
  if (!hr.seek(48) || !hr.bytes(handle, 20)) return kBodyDoesNotFit;  // checked with the body
  bool acl_failed = false;
  if (!err && define) acl_failed = !set_initial_acl(t.cc, handle);
  if (!err && !define) unset_acl(t.cc, handle);
  if (lc) {
    const uint32_t code = define ? 26 : 27;
    uint8_t *r;
    if (acl_failed) {
      const char *name = class_name(t.cc);
      r = daemon_reply(t, msg, code, 104 + round8(text_len(name)), 0x4001D, vqp_make_ced(t.ctb->locale, kMsg437, nullptr));
      put32(r + 76, 104);
      put_text(r, 104, name);
    } else {
      r = class_reply(t, msg, err, code, 104);
    }
    std::memcpy(r + 80, handle, 20);
    put32(r + 100, 0);
  }
  if (last) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

// Online, offline and reset: one record with the handle and the answer's error.
int resource_op(rsrc_mgr_ctrl *m, Msg &msg, uint32_t fixed_code) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kR, error_body, &t, &rc)) return rc;
  kvq_rm_error e;
  if (t.ctb->session) {
    uint8_t *r = reply(t, msg, error_at(msg, u32_at(msg, 40), &e), fixed_code ? fixed_code : target_code(t.tgt), 80);
    put32(r + 76, 0);
  }
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

}  // namespace

int kvqrsp_define_rsrc(rsrc_mgr_ctrl *m, Msg &msg) { return define_or_undefine(m, msg, true); }
int kvqrsp_undefine_rsrc(rsrc_mgr_ctrl *m, Msg &msg) { return define_or_undefine(m, msg, false); }
int kvqrsp_online(rsrc_mgr_ctrl *m, Msg &msg) { return resource_op(m, msg, 0); }
int kvqrsp_offline(rsrc_mgr_ctrl *m, Msg &msg) { return resource_op(m, msg, 0); }
int kvqrsp_reset(rsrc_mgr_ctrl *m, Msg &msg) { return resource_op(m, msg, 0x80000028u); }

int kvqrsp_invoke_action(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kCR, invoke_body, &t, &rc)) return rc;
  const uint32_t r_count = u32_at(msg, 48);
  // Outputs (offset and length) of the results without an error, in order; the results with
  // one. A listing's answers carry hundreds of results, nearly all without an error block: a
  // block is only read where there is one.
  struct Output {
    uint32_t off, len;
  };
  static_assert(sizeof(Output) == 8);
  std::vector<Output> outputs;
  std::vector<uint32_t> errors;
  outputs.reserve(r_count);  // the body holds r_count entries
  uint64_t bytes = 0;
  vn::Reader results;
  if (!results_from(msg, &results)) return kBodyDoesNotFit;  // checked with the body
  for (uint32_t i = 0; i < r_count; ++i) {
    ActionResult a;
    if (!next_result(results, &a)) return kBodyDoesNotFit;  // checked with the body
    if (a.eoff != kNone && error_id_at(msg, a.eoff) != 0) {
      errors.push_back(56 + 32 * i);
      bytes += record_bytes(msg, a.eoff, 96);
    } else {
      outputs.push_back({a.off, a.len});
      bytes += 8;
    }
    if (bytes > KVQ_ANSWER_BUDGET) return kBodyDoesNotFit;
  }
  log_conn_cb *lc = t.ctb->session;
  if (lc) {
    const char *name = class_name(t.cc);
    const char *node = lc->node_name ? lc->node_name : "";
    const bool ext = wants_pd_extension(t);
    const uint32_t code = target_code(t.tgt);
    const uint32_t area = u32_at(msg, 40), area_len = area == kNone ? 0 : u32_at(msg, 44);
    // The first record carries the outputs and the first error, each further error one record.
    size_t records = std::max<size_t>(1, errors.size());
    for (size_t k = 0; k < records; ++k) {
      uint32_t nout = k == 0 ? static_cast<uint32_t>(outputs.size()) : 0;
      Packer p{round8(std::max<uint32_t>(88 + 8 * nout, 96))};
      uint32_t ext_at = ext ? p.place(16) : 0;
      uint32_t name_at = p.place(text_len(name));
      uint32_t node_at = t.kind == 2 ? p.place(text_len(node)) : 0;
      uint32_t pd_at = ext ? p.place(text_len(pd_name())) : 0;
      kvq_rm_error e;
      const kvq_rm_error *err = k < errors.size() ? error_at(msg, u32_at(msg, errors[k] + 24), &e) : nullptr;
      kvq_data_ref data{area, area_len};
      uint8_t *r = reply(t, msg, err, code, round8(p.at), nout && area_len ? &data : nullptr, k + 1 == records);
      put32(r + 76, name_at);
      put_text(r, name_at, name);
      if (t.kind == 2) put_text(r, node_at, node);
      put32(r + 80, t.kind == 3 ? kNone : (lc->version < 17 ? 0 : node_at));
      put32(r + 84, nout);
      if (nout) std::memcpy(r + 88, outputs.data(), 8 * size_t(nout));  // each {offset, length}
      if (ext) {
        put_pd_extension(r, ext_at, pd_at);
        put_text(r, pd_at, pd_name());
      }
    }
  }
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

namespace {

// The name of a persistent attribute by its index, or null beyond the class's attributes.
const char *pattr_name(const rsrc_class_ctrl *cc, uint16_t kind, uint32_t index) {
  if (index == kApdIndex) return cc->active_peer_domain.u_ra_name ? cc->active_peer_domain.u_ra_name : "ActivePeerDomain";
  if (index == kNnlIndex) return cc->node_name_list.u_ra_name ? cc->node_name_list.u_ra_name : "NodeNameList";
  uint32_t n = kind == 2 ? cc->rc.rc_num_pattrsC : cc->rc.rc_num_pattrs;
  const rsrc_pattr_t *a = kind == 2 ? cc->rc.u_rc_pattrsC : cc->rc.u_rc_pattrs;
  return a && index < n && a[index].u_ra_name ? a[index].u_ra_name : nullptr;
}

struct AttrValue {
  uint32_t index, type, w1, w2;
};

// An answer's few attributes (a listing forwards thousands of answers of a few each) kept on the
// stack; more go to the heap.
template <class T, uint32_t N>
class FewOf {
 public:
  explicit FewOf(uint64_t room) {
    if (room > N) {
      many_.reserve(room);
      at_ = many_.data();
    }
  }
  FewOf(const FewOf &) = delete;
  FewOf &operator=(const FewOf &) = delete;
  void push_back(const T &v) {
    if (many_.capacity() || n_ == N) {
      if (!many_.capacity()) many_.assign(few_, few_ + N);
      many_.push_back(v);
      at_ = many_.data();
    } else {
      few_[n_] = v;
    }
    ++n_;
  }
  uint32_t size() const { return n_; }
  T &operator[](uint32_t i) { return at_[i]; }

 private:
  T few_[N];
  std::vector<T> many_;
  T *at_ = few_;  // where the entries are: the few on the stack, else the vector's
  uint32_t n_ = 0;
};

// An attribute name of a reply: its text, length with the terminator, and place.
struct NameAt {
  const char *name;
  uint32_t len, at;
};

}  // namespace

int kvqrsp_get_attr(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kCR, get_attr_body, &t, &rc)) return rc;
  const uint32_t n = u32_at(msg, 48);
  const uint32_t area = u32_at(msg, 40), area_len = area == kNone ? 0 : u32_at(msg, 44);
  FewOf<AttrValue, 16> values(uint64_t(n) + 1);  // n at most, and the peer domain's name
  std::vector<uint8_t> extra;  // appended to the data area: node names, the cluster name
  uint32_t failed = 0;
  bool apd = false, nnl_done = !(t.ctb->flags & CTB_F_NODE_ATTR);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = 56 + 24 * i;
    AttrValue v{u32_at(msg, at), u32_at(msg, at + 4), u32_at(msg, at + 8), u32_at(msg, at + 12)};
    uint32_t id = error_id_at(msg, u32_at(msg, at + 16));
    if (id == 0) {
      if (!nnl_done && t.cc->node_ids_attr_id >= 0 && v.index == static_cast<uint32_t>(t.cc->node_ids_attr_id) &&
          v.type == VN_UINT64_ARRAY && v.w1 != kNone && v.w2 >= 8) {
        nnl_done = true;
        std::vector<uint8_t> ids(v.w2);
        vn::Reader r = msg.r;
        uint32_t count = 0;
        if (!r.seek(uint64_t(area) + v.w1) || !r.bytes(ids.data(), v.w2)) return kBodyDoesNotFit;  // checked
        std::memcpy(&count, ids.data(), 4);
        if (8 + 8ull * count <= v.w2) {  // the codec checked; the translation trusts the count
          void *names = nullptr;
          uint32_t size = xlate_node_ID_to_NNL(t.ctb, ids.data(), &names);
          v = {kNnlIndex, VN_CHAR_PTR_ARRAY, round8(area_len) + static_cast<uint32_t>(extra.size()), size};
          extra.insert(extra.end(), static_cast<uint8_t *>(names), static_cast<uint8_t *>(names) + size);
          std::free(names);
        }
      }
      values.push_back(v);
    } else if (id == kAttrNotPermitted) {
      // left out, not an error
    } else if ((id == 0x10006 || id == 0x18000) && v.index == kApdIndex) {
      apd = true;
    } else {
      KVQD_LOG_ERR(t.kind == 3 ? kMsg215 : kMsg216, id, static_cast<int>(v.index), class_name(t.cc), m->rm.rm_name);
      ++failed;
    }
  }
  if (apd) {
    const char *cn = std::strcmp(cluster_name, "IW") == 0 ? "" : cluster_name;
    uint32_t len = text_len(cn);
    values.push_back({kApdIndex, VN_CHAR_PTR, round8(area_len) + static_cast<uint32_t>(extra.size()), len});
    extra.insert(extra.end(), cn, cn + len);
    extra.resize(round8(static_cast<uint32_t>(extra.size())));
  }
  log_conn_cb *lc = t.ctb->session;
  if (lc && failed) {
    const char *name = class_name(t.cc);
    uint8_t *r = daemon_reply(t, msg, target_code(t.tgt), 112 + round8(text_len(name)), 0x40006,
                              vqp_make_ced(t.ctb->locale, kMsg405, "i", static_cast<int>(failed)));
    put32(r + 76, 112);
    put_text(r, 112, name);
    put32(r + 84, 0);
  } else if (lc) {
    const uint32_t a = static_cast<uint32_t>(values.size());
    const bool ext = wants_pd_extension(t);
    const char *name = class_name(t.cc);
    Packer p{round8(std::max<uint32_t>(88 + 24 * a, 112))};
    uint32_t ext_at = ext ? p.place(16) : 0;
    const uint32_t name_len = text_len(name);
    uint32_t name_at = p.place(name_len);
    uint32_t pd_at = ext ? p.place(text_len(pd_name())) : 0;
    // Each name's length is taken once: it sizes the reply and then copies the name.
    FewOf<NameAt, 16> names(a);
    for (uint32_t i = 0; i < a; ++i) {
      const char *an = pattr_name(t.cc, t.kind, values[i].index);
      if (!an) an = "locally_undefined_attribute";
      const uint32_t len = text_len(an);
      names.push_back({an, len, p.place(len)});
    }
    // The data area: the answer's, then what the daemon added, behind the fixed part.
    if (uint64_t(p.at) + area_len + extra.size() + 16 > KVQ_ANSWER_BUDGET) return kBodyDoesNotFit;
    const uint32_t data_at = round8(p.at);
    const uint32_t data_len = extra.empty() ? area_len : round8(area_len) + static_cast<uint32_t>(extra.size());
    uint8_t *r = reply(t, msg, nullptr, target_code(t.tgt), round8(data_at + data_len));
    put32(r + 76, name_at);
    std::memcpy(r + name_at, name, name_len);
    put32(r + 80, 0);
    put32(r + 84, a);
    for (uint32_t i = 0; i < a; ++i) {
      uint8_t *e = r + 88 + 24 * i;
      const NameAt &na = names[i];
      const AttrValue &v = values[i];
      put32(e, na.at);
      put32(e + 4, v.index);
      put32(e + 8, v.type);
      put32(e + 12, 0);
      put32(e + 16, v.w1);
      put32(e + 20, v.w2);
      std::memcpy(r + na.at, na.name, na.len);
    }
    if (ext) {
      put_pd_extension(r, ext_at, pd_at);
      put_text(r, pd_at, pd_name());
    }
    if (data_len) {
      vn::Reader dr = msg.r;
      if (area_len && (!dr.seek(area) || !dr.bytes(r + data_at, area_len))) return kBodyDoesNotFit;  // checked
      if (!extra.empty()) std::memcpy(r + data_at + round8(area_len), extra.data(), extra.size());
      put32(r + 20, data_at);
      put32(r + 24, data_len);
    }
  }
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}

namespace {

// The message text of a manager's error in a locale: its catalogue's, else its default text.
// Copied at once: a catalogue text lives only until the next lookup.
std::string error_text(const kvq_rm_error &e, const char *locale) {
  const cu_error_t &ce = e.err;
  const char *dflt = ce.cu_msg_default ? ce.cu_msg_default : "";
  return ce.cu_msg_cat ? cu_catgets_1(cat_open_loc_cat(locale, ce.cu_msg_cat), ce.cu_msg_set, ce.cu_msg_num, dflt) : dflt;
}

// The bytes of a failed attribute's texts in the record (its arguments apart).
uint64_t error_texts_bytes(const kvq_rm_error &e, const std::string &text) {
  uint64_t n = text.size() + 1 + (e.err.cu_ffdc_id ? e.ffdc.size() + 1 : 0);
  for (uint32_t k = 0; k < e.err.cu_arg_cnt; ++k)
    if (e.err.cu_args[k].cu_arg_type == CU_ERROR_ARG_CHAR_STR) n += e.strs[k].size() + 1;
  return n;
}


}  // namespace

int kvqrsp_set_attr(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  int rc;
  if (!answer_checks(m, msg, kCR, set_attr_body, &t, &rc)) return rc;
  const uint32_t n = u32_at(msg, 40);
  const char *loc = t.ctb->locale && *t.ctb->locale ? t.ctb->locale : "C";
  // First pass: which entries failed and what their texts take. Error blocks may be shared by
  // many entries, so the record is measured before anything is made.
  std::vector<uint32_t> failed;  // entry offsets
  uint64_t strings = 0, args = 0;
  bool not_carried_out = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = 48 + 16 * i;
    kvq_rm_error e;
    if (!error_at(msg, u32_at(msg, at + 8), &e)) continue;
    if (error_id(&e) == kNotCarriedOut) not_carried_out = true;
    const char *name = pattr_name(t.cc, t.kind, u32_at(msg, at));
    failed.push_back(at);
    strings += text_len(name ? name : "locally_undefined_attribute") + error_texts_bytes(e, error_text(e, loc));
    args += e.err.cu_arg_cnt;
    if (24ull * failed.size() + 16 * args + strings > KVQ_ANSWER_BUDGET) return kBodyDoesNotFit;
  }
  log_conn_cb *lc = t.ctb->session;
  if (not_carried_out) {
    const uint32_t groups = t.ctb->flags2 & (kCtbOneNodeGroup | kCtbSetGroup);
    if (!groups || t.kind != 3 || !(u16_at(msg, 6) & kRspLast)) return 218;
    if (t.ctb->flags2 & kCtbSetGroup) {
      if (!reassign_to_group(t)) return 218;
      kvqu_compl_rccp_rcp_rsp(t);
      return 0;
    }
    if (!lc || lc->socket >= 0) {
      if (lc && !reissue_member(t)) return 218;
      kvqu_compl_rccp_rcp_rsp(t);
      return 0;
    }
  }
  if (lc) {
    const uint32_t e_count = static_cast<uint32_t>(failed.size());
    const bool ext = wants_pd_extension(t);
    const char *name = class_name(t.cc);
    Packer p{round8(std::max<uint32_t>(88 + 24 * e_count, 112))};
    uint32_t ext_at = ext ? p.place(16) : 0;
    Packer arg_at{p.place(static_cast<uint32_t>(16 * args))};
    uint32_t name_at = p.place(text_len(name));
    uint32_t pd_at = ext ? p.place(text_len(pd_name())) : 0;
    Packer str_at{p.at};
    const uint32_t fixed = round8(p.at + static_cast<uint32_t>(strings));
    uint8_t *r = reply(t, msg, nullptr, target_code(t.tgt), fixed);
    if (not_carried_out) put32(r + 32, kNotCarriedOut);  // a peer's batch member: its daemon re-issues it
    put32(r + 76, name_at);
    put_text(r, name_at, name);
    put32(r + 80, 0);
    put32(r + 84, e_count);
    if (e_count == 0) put32(r + 88 + 20, kNone);
    // Second pass: every failed attribute's entry, arguments and texts.
    for (uint32_t i = 0; i < e_count; ++i) {
      kvq_rm_error e;
      error_at(msg, u32_at(msg, failed[i] + 8), &e);
      const cu_error_t &ce = e.err;
      const char *an = pattr_name(t.cc, t.kind, u32_at(msg, failed[i]));
      if (!an) an = "locally_undefined_attribute";
      const std::string text = error_text(e, loc);
      // The texts were measured in the first pass: the same lookups give the same texts.
      KVQD_ASSERT(str_at.at + text_len(an) + error_texts_bytes(e, text) <= fixed, str_at.at, fixed);
      uint8_t *en = r + 88 + 24 * i;
      uint32_t args_here = arg_at.place(16 * ce.cu_arg_cnt);
      put32(en, static_cast<uint32_t>(ce.cu_error_id));
      put32(en + 12, ce.cu_arg_cnt ? args_here : kNone);
      put32(en + 16, ce.cu_arg_cnt);
      put32(en + 20, str_at.place(text_len(an)));
      put_text(r, u32_at_rec(r, en + 20 - r), an);
      put32(en + 4, kNone);
      if (ce.cu_ffdc_id) {
        put32(en + 4, str_at.place(static_cast<uint32_t>(e.ffdc.size()) + 1));
        put_text(r, u32_at_rec(r, en + 4 - r), e.ffdc.c_str());
      }
      put32(en + 8, str_at.place(static_cast<uint32_t>(text.size()) + 1));
      put_text(r, u32_at_rec(r, en + 8 - r), text.c_str());
      str_at.at = kvq_put_rm_error_args(r, args_here, str_at.at, e);
    }
    if (ext) {
      put_pd_extension(r, ext_at, pd_at);
      put_text(r, pd_at, pd_name());
    }
  }
  if (u16_at(msg, 6) & kRspLast) kvqu_compl_rccp_rcp_rsp(t);
  return 0;
}
