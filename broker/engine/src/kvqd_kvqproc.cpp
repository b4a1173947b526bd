// kvqd_kvqproc: dispatch of the managers' notifications and responses and their handlers.
// A handler reads its message only through the message's bounded reader: every count, entry
// and offset is checked against the message length before it is used.
#define KVQD_SRC "kvqd_kvqproc"
#include <algorithm>
#include <cstring>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_peer.h"
#include "kvqd_rmerr.h"
#include "kvqd_trc.h"
#include "kvqd_utils_node.h"
#include "vn/pmsg_cmds.h"

namespace {

using kvqw::Msg;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kMtypDivided = 0x2000;
constexpr int kBodyDoesNotFit = KVQ_BODY_DOES_NOT_FIT;

uint16_t u16_at(const Msg &msg, uint32_t off) {
  uint16_t v = 0;
  msg.r.peek_at(off, v);
  return v;
}
uint32_t u32_at(const Msg &msg, uint32_t off) {
  uint32_t v = 0;
  msg.r.peek_at(off, v);
  return v;
}
bool fits(const Msg &msg, uint64_t end) { return end <= msg.length; }

// The class of an id: it must be loaded and served by this manager.
rsrc_class_ctrl *rm_class(rsrc_mgr_ctrl *m, uint32_t id) {
  if (id > CDB_max_class_id || id >= num_rsrc_class_ctrl_ptrs || !rsrc_class_ctrl_ptrs) return nullptr;
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[id];
  return cc && cc->owner == m ? cc : nullptr;
}

uint16_t handle_class(const Msg &msg, uint32_t off) { return u16_at(msg, off) & 0x1FFF; }

// A value {type, first word, second word} whose block, for the types held in one, lies in the
// message's data area [area, area + area_len). Such a value passes the value codec (bounds of
// every inner count, offset and nesting) on a copy of its block before anything uses it; a
// string must end inside its block. A type the codec does not know is refused.
bool value_ok(const Msg &msg, uint32_t area, uint32_t area_len, uint32_t type, uint32_t w1, uint32_t w2) {
  if (type < VN_CHAR_PTR) return true;
  if (type > VN_SD_PTR_ARRAY) return false;
  if (w1 == kNone) return true;  // a null value
  if (area == kNone || w1 > area_len || w2 > area_len - w1) return false;
  static std::vector<uint8_t> block;
  block.resize(w2);
  vn::Reader r = msg.r;
  if (!r.seek(uint64_t(area) + w1) || !r.bytes(block.data(), w2)) return false;
  if (type == VN_CHAR_PTR && !std::memchr(block.data(), 0, w2)) return false;
  uint32_t cell[2] = {0, w2};
  bool ok = vn_pmsg_convert_value_1(type, reinterpret_cast<uint8_t *>(cell), block.data(), w2, 0) == 0;
  if (block.capacity() > 65536) std::vector<uint8_t>().swap(block);  // one large value is not kept
  return ok;
}

// The n entries of `size` bytes from `first`: each holds a value {type, first, second word}
// at value_at + 4 and, when err_at is not 0, an error offset whose block must be readable.
// The data area starts at `area` and runs for area_len bytes (to the message's end when
// area_len is kNone). 0, or kBodyDoesNotFit.
int check_entries(const Msg &msg, uint32_t first, uint32_t n, uint32_t size, uint32_t value_at,
                  uint32_t err_at, uint32_t area, uint32_t area_len) {
  if (!fits(msg, uint64_t(first) + uint64_t(size) * n)) return kBodyDoesNotFit;
  if (area != kNone) {
    if (area > msg.length) return kBodyDoesNotFit;
    if (area_len == kNone) area_len = msg.length - area;
    if (area_len > msg.length - area) return kBodyDoesNotFit;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = first + size * i;
    if (!value_ok(msg, area, area_len, u32_at(msg, e + value_at + 4), u32_at(msg, e + value_at + 8),
                  u32_at(msg, e + value_at + 12)))
      return kBodyDoesNotFit;
    if (err_at) {
      uint32_t eoff = u32_at(msg, e + err_at);
      kvq_rm_error err;
      if (eoff != kNone && kvq_read_rm_error(msg.r, eoff, &err) != 0) return kBodyDoesNotFit;
    }
  }
  return 0;
}

// ---- notifications -------------------------------------------------------------------------

int kvqnot_shmseg_id(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 0) return 101;
  if (!fits(msg, 24)) return kBodyDoesNotFit;
  m->rm_flags |= RMF_READY;
  if (!(m->rm_flags & RMF_OUT_HELD)) kvq_put_on_command_queue(m);
  uint32_t id = u32_at(msg, 20);
  if (id != kNone) {
    // A manager without counters in shared memory has no segment to name: an incorrect
    // message, answered as one.
    if (!(m->rm_flags & RMF_USES_SHM)) return 109;
    if (id > 0x7FFFFFFF) return -1;  // no segment identifier: not the manager's segment
    return shm_get_shm_seg(m, static_cast<int32_t>(id));
  }
  if (!(m->rm_flags & RMF_USES_SHM)) return 0;
  if (shm_get_shm_seg(m, -1) != 0) return -1;
  kvq_queue_shmseg_ID_to_rm(m);
  return 0;
}

int kvqnot_rsrcs_undef(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  uint32_t h = u32_at(msg, 20);
  if (!fits(msg, 24 + 20ull * h)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < h; ++i)
    if (handle_class(msg, 24 + 20 * i) != cc->rc.rc_class_id) return 106;
  std::vector<uint8_t> handles(20ull * h);
  vn::Reader r = msg.r;
  if (!r.seek(24) || !r.bytes(handles.data(), handles.size())) return kBodyDoesNotFit;
  cmdu_undefine_not(cc, handles.data(), h);
  for (uint32_t i = 0; i < h; ++i)
    if (!rm_undefined_rh_block(cc, handles.data() + 20 * i) && trc_on(TRC_KVQCTRL, 1))
      trc_printf("kvq: undefined handle %u of class %u not known\n", i, cc->rc.rc_class_id);
  return 0;
}

// 0x2004 and 0x2005: the control point, then every value entry and its data inside the message.
int attr_modified(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t kind = u16_at(msg, 8);
  uint32_t class_id;
  if (kind == 2) class_id = u16_at(msg, 12);
  else if (kind == 3) class_id = u32_at(msg, 16) >> 16;
  else return 101;
  rsrc_class_ctrl *cc = rm_class(m, class_id);
  if (!cc) return 102;
  if (!fits(msg, 32)) return kBodyDoesNotFit;
  if (int rc = check_entries(msg, 32, u32_at(msg, 28), 16, 0, 0, u32_at(msg, 20), kNone)) return rc;
  if (kind == 3) {
    auto *b = static_cast<rsrc_handle_cb_t *>(rcp_block_at(cc, u32_at(msg, 12) & 0xFFFFFF));
    if (!b || b->token[0] != u32_at(msg, 12) || b->token[1] != u32_at(msg, 16)) return 103;
    return 104;  // no resource instance is kept yet
  }
  if (!inst_class_instance(cc)) return 104;
  return 0;
}

int kvqnot_match_set_change(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  if (!fits(msg, 44)) return kBodyDoesNotFit;
  if (handle_class(msg, 20) != cc->rc.rc_class_id) return 106;
  uint32_t c = u32_at(msg, 40);
  if (!fits(msg, 48 + 12ull * c)) return kBodyDoesNotFit;
  uint8_t filter[20];
  vn::Reader r = msg.r;
  if (!r.seek(20) || !r.bytes(filter, sizeof filter)) return kBodyDoesNotFit;
  static const int codes[4] = {5, 2, 3, 10};
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t type = u32_at(msg, 48 + 12 * i + 8);
    if (type > 3) return 108;
    sami_match_rsp(u32_at(msg, 48 + 12 * i), u32_at(msg, 48 + 12 * i + 4), filter, 1, codes[type]);
  }
  return 0;
}

int kvqnot_shmseg_exhausted(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 0) return 101;
  shm_update_seg_size(m);
  return -2;
}

int kvqnot_rsrc_moved(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 2) return 101;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 12));
  if (!cc) return 102;
  if (!fits(msg, 48)) return kBodyDoesNotFit;
  if (handle_class(msg, 20) != cc->rc.rc_class_id) return 106;
  if (cc->rc.rc_props & kMtypDivided) return 219;
  uint64_t node = 0;
  msg.r.peek_at(40, node);
  uint16_t n = get_node_num_from_ID(domain_entry(0), node);
  if (n == 65535 || n == node_number_SR) return 220;
  return 0;
}

int kvqnot_kvq_message(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 1) return 101;
  if (!fits(msg, 24)) return kBodyDoesNotFit;
  // Every request needs a domain's status record; a node in no domain has none to send.
  switch (u32_at(msg, 20)) {
    case 2:
      if (cluster_domain_info[1].config_table) kvq_send_ip_status(-1, nullptr, m);
      break;
    case 8:
    case 9:
    case 10: {
      int mode = static_cast<int>(u32_at(msg, 20)) - 8;
      if (cluster_domain_info[mode].config_table) kvq_send_node_status(mode, 65535, m);
      break;
    }
    default: break;
  }
  return 0;
}

int kvqnot_rm_is_idle(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u16_at(msg, 8) != 1) return 101;
  kvq_rm_shutdown(m);
  return 0;
}

typedef int (*handler_t)(rsrc_mgr_ctrl *, Msg &);
struct Row {
  uint16_t code;
  handler_t handler;
};

const Row not_proc_funcs[13] = {
    {0xFFFF, nullptr},       {0x2001, nullptr},
    {0x2002, kvqnot_shmseg_id}, {0x2003, kvqnot_rsrcs_undef},
    {0x2004, attr_modified}, {0x2005, attr_modified},
    {0x2006, nullptr},       {0x2007, nullptr},
    {0x2008, kvqnot_match_set_change}, {0x2009, kvqnot_shmseg_exhausted},
    {0x200A, kvqnot_rsrc_moved}, {0x200B, kvqnot_kvq_message},
    {0x200C, kvqnot_rm_is_idle},
};

// ---- responses -----------------------------------------------------------------------------

constexpr uint32_t kKindClass = 1u << 2, kKindResource = 1u << 3;

// The body of a response is checked against its counts and offsets, after its control-point
// kind and before the command it answers is looked up: a body that does not fit is refused
// whether or not its command is still there.
typedef int (*body_check_t)(const Msg &);
int no_body(const Msg &) { return 0; }

// 0x4013: data area at 40 (length at 44), n entries of 24 bytes from 56.
int get_attr_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 24, 0, 16, u32_at(msg, 40), u32_at(msg, 44));
}
// 0x401E: data area at 40 (to the end), n entries of 24 bytes from 56.
int enable_pattr_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 24, 0, 16, u32_at(msg, 40), kNone);
}
// 0x4020: data area at 40 (to the end), n entries of 32 bytes from 56, the value entry at 8.
int start_monitor_body(const Msg &msg) {
  if (!fits(msg, 56)) return kBodyDoesNotFit;
  return check_entries(msg, 56, u32_at(msg, 48), 32, 8, 24, u32_at(msg, 40), kNone);
}

// The common check of a response: its control-point kind, its body, then the command it
// answers. No tracking block is ever sent to a manager yet, so a response names none: 201.
int val_rccp_rcp_rsp(rsrc_mgr_ctrl *m, const Msg &msg, uint32_t kinds, body_check_t body = no_body) {
  uint16_t kind = u16_at(msg, 20);
  if (kind > 3 || !(kinds & (1u << kind))) return 202;
  if (int rc = body(msg)) return rc;
  if (!ctb_sent_to_rm(m, u32_at(msg, 8))) return 201;
  return 0;
}

// Response flags and the marks of a command's target.
constexpr uint16_t kRspLast = 0x1, kRspRedirect = 0x2, kRspBatchRedirect = 0x4;
constexpr uint16_t kTgtAnswered = 0x2, kTgtDone = 0x4;
constexpr uint32_t kCtbBatch = 0x10 | 0x20;  // second flag word: a batch of commands
constexpr int kRedirected = 888;

// A class control point's target has its last response: it expects one less, is done, and the
// block goes once nothing is outstanding.
void complete_class_target(cmd_trkng_blk_t *ctb, ctb_target_t *tgt) {
  if (tgt->outstanding) --tgt->outstanding;
  tgt->flags = static_cast<uint16_t>((tgt->flags & ~kTgtAnswered) | kTgtDone);
  if (ctb->outstanding && --ctb->outstanding == 0) free_ctb_check(ctb);
}

struct Tracked {
  cmd_trkng_blk_t *ctb;
  ctb_target_t *tgt;
  rsrc_class_ctrl *cc;
};

// The command a class control point's response answers (its kind and body already checked):
// the block sent to this manager (201), its class (203), the target (204), a redirect (219,
// 220, else 888 with the target completed: sending the command on, or refusing it, is
// routing's), a target already done (205), which is then marked answered.
int val_class_tracked(rsrc_mgr_ctrl *m, const Msg &msg, Tracked *t) {
  auto *ctb = static_cast<cmd_trkng_blk_t *>(ctb_sent_to_rm(m, u32_at(msg, 8)));
  if (!ctb) {
    if (trc_on(TRC_KVQCTRL, 1)) trc_printf("kvq: response 0x%04x to no command (%u)\n", msg.code(), u32_at(msg, 8));
    return 201;
  }
  uint16_t class_id = u16_at(msg, 24);
  rsrc_class_ctrl *cc = rm_class(m, class_id);
  if (ctb->class_id != class_id || !cc) return 203;
  uint32_t target = u32_at(msg, 16);
  if (target >= ctb->target_count) return 204;
  ctb_target_t *tgt = &ctb->targets[target];
  uint16_t flags = u16_at(msg, 6);
  if (flags & (kRspRedirect | kRspBatchRedirect)) {
    bool batch = ctb->flags2 & kCtbBatch;
    // A plain redirect is refused for a batch; a local batch redirect needs a batch and no
    // plain redirect beside it.
    bool refused = (flags & kRspBatchRedirect) ? (!batch || (flags & kRspRedirect)) : batch;
    if ((cc->rc.rc_props & kMtypDivided) || refused) return 219;
    uint64_t node = 0;
    msg.r.peek_at(32, node);
    uint16_t n = get_node_num_from_ID(domain_entry(0), node);
    if (n == 65535 || n == node_number_SR) return 220;
    complete_class_target(ctb, tgt);
    return kRedirected;
  }
  if (tgt->flags & kTgtDone) return 205;
  tgt->flags |= kTgtAnswered;
  *t = {ctb, tgt, cc};
  return 0;
}

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// 0x400F: one reply, the class's handle and name, with the response's error.
int refresh_cfg_body(const Msg &msg) {
  if (!fits(msg, 44)) return kBodyDoesNotFit;
  kvq_rm_error e;
  uint32_t eoff = u32_at(msg, 40);
  return eoff != kNone && kvq_read_rm_error(msg.r, eoff, &e) != 0 ? kBodyDoesNotFit : 0;
}

// The error block at `eoff` (already found readable), or null for none.
const kvq_rm_error *error_at(const Msg &msg, uint32_t eoff, kvq_rm_error *e) {
  return eoff != kNone && kvq_read_rm_error(msg.r, eoff, e) == 0 ? e : nullptr;
}

// The reply record of a class control point's answer for the command's session: the client
// command's code and the target's reply identifier, the class's handle at 56, the offset of
// the class name at 76 and the name at `name_at` (the fixed part runs past it), the last mark
// when no more answers are expected for the command. The caller fills 80 up to name_at.
uint8_t *class_reply(const Tracked &t, const Msg &msg, const kvq_rm_error *e, uint32_t code, uint32_t name_at) {
  const char *name = t.cc->rc.u_rc_name ? t.cc->rc.u_rc_name : "";
  uint32_t name_len = static_cast<uint32_t>(std::strlen(name)) + 1;
  xcb_slot_t *s = vqprsp_rm_common(t.ctb, name_at + round8(name_len), 0, e, msg, nullptr);
  auto *r = static_cast<uint8_t *>(s->buf);
  put32(r + 4, code);
  put32(r + 8, t.tgt->reply_id);
  std::memcpy(r + 56, &t.cc->class_rh, 20);
  put32(r + 76, name_at);
  std::memcpy(r + name_at, name, name_len);
  if ((u16_at(msg, 6) & kRspLast) && !(t.ctb->flags & CTB_F_HFETCH) && t.tgt->outstanding == 1)
    put32(r + 12, RSP_F_FINAL);
  t.tgt->flags |= kTgtAnswered;
  return r;
}

// The checks of a class control point's answer: kind, body, command. *done: nothing more to
// do (the command is gone, or the answer was a redirect).
int class_answer(rsrc_mgr_ctrl *m, const Msg &msg, body_check_t body, Tracked *t, bool *done) {
  *done = false;
  if (u16_at(msg, 20) != 2) return 202;
  if (int rc = body(msg)) return rc;
  int rc = val_class_tracked(m, msg, t);
  if (rc == 201 || rc == kRedirected) {
    *done = true;
    return 0;
  }
  return rc;
}

int kvqrsp_refresh_cfg(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  bool done;
  if (int rc = class_answer(m, msg, refresh_cfg_body, &t, &done); rc || done) return rc;
  kvq_rm_error e;
  if (t.ctb->session) class_reply(t, msg, error_at(msg, u32_at(msg, 40), &e), 28, 80);
  if (u16_at(msg, 6) & kRspLast) complete_class_target(t.ctb, t.tgt);
  return 0;
}

// 0x4006, 0x4007: an error offset at 40, h handles of 20 bytes from 52.
int enum_body(const Msg &msg) {
  if (!fits(msg, 52) || !fits(msg, 52 + 20ull * u32_at(msg, 48))) return kBodyDoesNotFit;
  return refresh_cfg_body(msg);
}

constexpr uint32_t kCtbEnumForFetch = 0x10000;

int kvqrsp_enum_rsrc(rsrc_mgr_ctrl *m, Msg &msg) {
  Tracked t;
  bool done;
  if (int rc = class_answer(m, msg, enum_body, &t, &done); rc || done) return rc;
  uint32_t h = u32_at(msg, 48);
  kvq_rm_error e;
  const kvq_rm_error *err = error_at(msg, u32_at(msg, 40), &e);
  if (err && h) return 214;  // an error block comes without handles, whatever its id
  for (uint32_t i = 0; i < h; ++i)
    if (handle_class(msg, 52 + 20 * i) != t.cc->rc.rc_class_id) return 216;
  // An enumerate made to fetch handles for another command answers that command.
  const bool fetch = t.ctb->flags & kCtbEnumForFetch;
  if (fetch) {
    std::vector<vn_resource_handle_t> hs(h);
    vn::Reader hr = msg.r;
    if (h && (!hr.seek(52) || !hr.bytes(hs.data(), 20ull * h))) return kBodyDoesNotFit;
    cmd_enumerate_rsp(t.ctb, hs.data(), h, err ? 2 : 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else if (t.ctb->session) {
    uint32_t name_at = round8(std::max<uint32_t>(84 + 20 * h, 104));
    uint8_t *r = class_reply(t, msg, err, 9, name_at);
    put32(r + 80, h);
    vn::Reader hr = msg.r;
    if (h && (!hr.seek(52) || !hr.bytes(r + 84, 20ull * h))) return kBodyDoesNotFit;  // checked above
  }
  if (u16_at(msg, 6) & kRspLast) {
    const uint32_t oi = t.ctb->origin_index, os = t.ctb->origin_seq;
    const bool all = t.ctb->outstanding <= 1;
    complete_class_target(t.ctb, t.tgt);
    if (fetch && all) cmd_fetch_handles_complete(oi, os);
  }
  return 0;
}

template <uint32_t Kinds, body_check_t Body = no_body>
int kvqrsp_common(rsrc_mgr_ctrl *m, Msg &msg) {
  int rc = val_rccp_rcp_rsp(m, msg, Kinds, Body);
  return rc == 201 ? 0 : rc;  // the command is gone: ignored
}

// The daemon's own bind or unbind command is done with its last answer.
void complete_own(rsrc_mgr_ctrl *m, const Msg &msg) {
  auto *ctb = static_cast<cmd_trkng_blk_t *>(ctb_sent_to_rm(m, u32_at(msg, 8)));
  uint32_t target = u32_at(msg, 16);
  if (ctb && target < ctb->target_count && (u16_at(msg, 6) & kRspLast)) complete_class_target(ctb, &ctb->targets[target]);
}

// Resource binds and unbinds answer the daemon's own commands: a missing command is an error.
int kvqrsp_bind_rcp(rsrc_mgr_ctrl *m, Msg &msg) {
  int rc = val_rccp_rcp_rsp(m, msg, kKindClass);
  if (rc != 0) return rc;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 24));
  rc = cc ? kvqrsp_bind_rcp_entries(m, cc, msg) : 203;
  if (rc == 0) complete_own(m, msg);
  return rc;
}

int kvqrsp_unbind_rcp(rsrc_mgr_ctrl *m, Msg &msg) {
  int rc = val_rccp_rcp_rsp(m, msg, kKindClass);
  if (rc != 0) return rc;
  rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 24));
  rc = cc ? kvqrsp_unbind_rcp_entries(m, cc, msg) : 203;
  if (rc == 0) complete_own(m, msg);
  return rc;
}

int kvqrsp_bind_rccp(rsrc_mgr_ctrl *m, Msg &msg) {
  if (u32_at(msg, 8) != 0 || u32_at(msg, 16) != 0 || u16_at(msg, 20) != 1) return 999;
  uint32_t k = u32_at(msg, 40);
  if (!fits(msg, 48 + 16ull * k)) return kBodyDoesNotFit;
  for (uint32_t i = 0; i < k; ++i)
    if (!rm_class(m, u16_at(msg, 48 + 16 * i))) return 206;
  if (k == 0) return 207;
  for (uint32_t i = 0; i < k; ++i) {
    uint32_t eoff = u32_at(msg, 48 + 16 * i + 8);
    if (eoff != kNone) {
      kvq_rm_error e;
      if (kvq_read_rm_error(msg.r, eoff, &e) != 0) return kBodyDoesNotFit;
      if (e.err.cu_error_id != 0) return 218;
    }
    rsrc_class_ctrl *cc = rm_class(m, u16_at(msg, 48 + 16 * i));
    if (!rccp_bind_requested(cc)) return 208;
    rccp_set_bound(cc);
    cmd_send_pending_to_RCCP(cc);
  }
  return 0;
}

constexpr uint32_t kC = kKindClass, kR = kKindResource, kCR = kKindClass | kKindResource;

// Row i holds code 0x4000 + i; a code without a handler is an incorrect message.
const Row rsp_proc_funcs[37] = {
    {0xFFFF, nullptr},
    {0x4001, kvqrsp_common<kC>},  // validate handles
    {0x4002, kvqrsp_bind_rccp},
    {0x4003, nullptr}, {0x4004, nullptr}, {0x4005, nullptr},
    {0x4006, kvqrsp_enum_rsrc},
    {0x4007, kvqrsp_enum_rsrc},
    {0x4008, nullptr}, {0x4009, nullptr}, {0x400A, nullptr},
    {0x400B, kvqrsp_bind_rcp},
    {0x400C, kvqrsp_unbind_rcp},
    {0x400D, kvqrsp_common<kC>},  // define
    {0x400E, kvqrsp_common<kC>},  // undefine
    {0x400F, kvqrsp_refresh_cfg},
    {0x4010, nullptr},
    {0x4011, kvqrsp_common<kCR>},  // invoke action
    {0x4012, nullptr},
    {0x4013, kvqrsp_common<kCR, get_attr_body>},  // get attributes
    {0x4014, kvqrsp_common<kCR>},  // set attributes
    {0x4015, kvqrsp_common<kR>},   // online
    {0x4016, kvqrsp_common<kR>},   // offline
    {0x4017, kvqrsp_common<kR>},   // reset
    {0x4018, nullptr}, {0x4019, nullptr}, {0x401A, nullptr}, {0x401B, nullptr},
    {0x401C, nullptr}, {0x401D, nullptr},
    {0x401E, kvqrsp_common<kCR, enable_pattr_body>},  // enable persistent-attribute notification
    {0x401F, kvqrsp_common<kCR>},  // disable
    {0x4020, kvqrsp_common<kCR, start_monitor_body>},  // start monitoring
    {0x4021, kvqrsp_common<kCR>},  // stop monitoring
    {0x4022, nullptr},
    {0x4023, kvqrsp_common<kC>},   // start monitoring a match set
    {0x4024, kvqrsp_common<kC>},   // stop monitoring a match set
};

template <size_t N>
int dispatch(const Row (&rows)[N], rsrc_mgr_ctrl *m, Msg &msg, uint16_t code) {
  uint32_t row = code & 0xFFF;
  if (row >= N || rows[row].code != code || !rows[row].handler) return kvqw::kBadKind;
  return rows[row].handler(m, msg);
}

}  // namespace

int kvq_process_notify(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t code = msg.code();
  if (!(code & 0x2000)) return 100;
  return dispatch(not_proc_funcs, m, msg, code);
}

int kvq_process_response(rsrc_mgr_ctrl *m, Msg &msg) {
  uint16_t code = msg.code();
  if (!(code & 0x4000)) return 200;
  return dispatch(rsp_proc_funcs, m, msg, code);
}
