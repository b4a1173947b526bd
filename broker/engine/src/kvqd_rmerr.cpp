// Error blocks of manager messages: every offset, text and argument checked inside the
// message before anything is copied, at most 8 arguments, no pointers.
#include "kvqd_rmerr.h"

#define KVQD_SRC "kvqd_rmerr"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <nl_types.h>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_err.h"
#include "kvqd_utils.h"
#include "kvqd_wire.h"
#include "vn/cdef.h"
#include "vn/cu_msg.h"
#include "vn/pmsg.h"

namespace {
constexpr uint32_t kNone = 0xFFFFFFFF;

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

bool text_at(const vn::Reader &msg, uint32_t off, std::string *out) {
  vn::Reader r = msg;
  return r.seek(off) && r.cstr(*out);
}
}  // namespace

int kvq_read_rm_error(const vn::Reader &msg, uint32_t off, kvq_rm_error *out) {
  vn::Reader r = msg;
  uint32_t id, ffdc_off, cat_off, set, num, text_off;
  uint16_t nargs;
  if (!r.seek(off) || !r.u32(id) || !r.u32(ffdc_off) || !r.u32(cat_off) || !r.u32(set) ||
      !r.u32(num) || !r.u32(text_off) || !r.u16(nargs) || !r.skip(6) || nargs > CED_MAX_ARGS)
    return 1;
  cu_error_t &e = out->err;
  e = cu_error_t{};
  e.cu_error_id = static_cast<int32_t>(id);
  e.cu_msg_set = static_cast<int32_t>(set);
  e.cu_msg_num = static_cast<int32_t>(num);
  if (ffdc_off != kNone) {
    if (!text_at(msg, ffdc_off, &out->ffdc)) return 1;
    e.cu_ffdc_id = out->ffdc.c_str();
  }
  if (cat_off != kNone) {
    if (!text_at(msg, cat_off, &out->cat)) return 1;
    if (!out->cat.empty() && out->cat.find('/') == std::string::npos) e.cu_msg_cat = out->cat.c_str();
  }
  if (text_off != kNone && !text_at(msg, text_off, &out->text)) return 1;
  e.cu_msg_default = out->text.c_str();
  for (uint16_t i = 0; i < nargs; ++i) {
    uint32_t type, w1;
    uint64_t both;
    vn::Reader a = r;
    if (!r.u32(type) || !r.u32(w1) || !a.skip(4) || !a.u64(both) || !r.skip(4)) return 1;
    cu_error_arg_t &arg = out->args[i];
    arg.cu_arg_type = static_cast<cu_error_arg_type_t>(type);
    switch (type) {
      case CU_ERROR_ARG_INT: arg.cu_arg_value.cu_arg_int = static_cast<int32_t>(w1); break;
      case CU_ERROR_ARG_LONG: arg.cu_arg_value.cu_arg_long = static_cast<int32_t>(w1); break;  // 32 bits on the wire
      case CU_ERROR_ARG_LONG_LONG: arg.cu_arg_value.cu_arg_long_long = static_cast<long long>(both); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&arg.cu_arg_value.cu_arg_double, &both, 8); break;
      case CU_ERROR_ARG_CHAR_STR:
        if (!text_at(msg, w1, &out->strs[i])) return 1;
        arg.cu_arg_value.cu_arg_char_str = out->strs[i].c_str();
        break;
      default: return 1;  // a pointer, the reserved type, or none the formatter knows
    }
  }
  e.cu_arg_cnt = nargs;
  e.cu_args = nargs ? out->args : nullptr;
  return 0;
}

cmd_err_desc_t *vqp_make_ced_rm_error(const char *locale, const kvq_rm_error &e, const char **ffdc_id) {
  if (ffdc_id) *ffdc_id = e.err.cu_ffdc_id;
  return vqp_make_ced_from_cu_error(locale, &e.err);
}

void log_rm_error(const kvq_rm_error &e) {
  const cu_error_t &err = e.err;
  const char *dflt = err.cu_msg_default ? err.cu_msg_default : "";
  nl_catd cd = err.cu_msg_cat ? cu_catopen_1(nullptr, err.cu_msg_cat, NL_CAT_LOCALE) : (nl_catd)-1;
  const char *fmt = cu_catgets_1(cd, err.cu_msg_set, err.cu_msg_num, dflt);
  char *text = nullptr;
  if (cu_fmt_args_1(fmt, err.cu_args, err.cu_arg_cnt, &text) != CU_FMT_OK) {
    text = nullptr;
    if (fmt == dflt || cu_fmt_args_1(dflt, err.cu_args, err.cu_arg_cnt, &text) != CU_FMT_OK) text = nullptr;
  }
  log_err_text(text ? text : dflt);
  std::free(text);
  if (cd != (nl_catd)-1) catclose(cd);
}

uint32_t kvq_put_rm_error_args(uint8_t *rec, uint32_t args_at, uint32_t str_at, const kvq_rm_error &err) {
  const cu_error_t &e = err.err;
  for (uint32_t i = 0; i < e.cu_arg_cnt; ++i) {
    const cu_error_arg_t &a = e.cu_args[i];
    uint8_t *o = rec + args_at + 16 * i;
    uint64_t v = 0;
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT: v = static_cast<uint32_t>(a.cu_arg_value.cu_arg_int); break;
      case CU_ERROR_ARG_LONG: v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long); break;
      case CU_ERROR_ARG_LONG_LONG: v = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long); break;
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&v, &a.cu_arg_value.cu_arg_double, 8); break;
      case CU_ERROR_ARG_CHAR_STR:
        std::memcpy(rec + str_at, err.strs[i].c_str(), err.strs[i].size() + 1);
        v = str_at;
        str_at += static_cast<uint32_t>(err.strs[i].size()) + 1;
        break;
      default: KVQD_ASSERT_FAIL(a.cu_arg_type, i, "manager error argument type");  // refused when read
    }
    put32(o, static_cast<uint32_t>(a.cu_arg_type));
    put32(o + 8, static_cast<uint32_t>(v));
    put32(o + 12, static_cast<uint32_t>(v >> 32));
  }
  return str_at;
}

namespace {

// The records made from a manager's answers are carved (vqp_carve_record): a listing forwards
// thousands, and an allocation and a free apiece cost more than the record.
void carve_record(const log_conn_cb *lc, xcb_slot_t *s, uint32_t len) { vqp_carve_record(lc, s, len); }

// The record's length and the words that say "none" until filled.
void put_head(uint8_t *rec, uint32_t len, const log_conn_cb *lc) {
  put32(rec, len);
  for (uint32_t off : {16u, 20u, 36u, 40u, 44u, 52u}) put32(rec + off, kNone);
  put32(rec + 28, lc->version == 16 ? 0 : kNone);
}

}  // namespace

xcb_slot_t *vqprsp_rm_common(cmd_trkng_blk_t *ctb, uint32_t fixed, int final, const kvq_rm_error *err,
                             const kvqw::Msg &rsp, const kvq_data_ref *data) {
  KVQD_ASSERT(fixed % 8 == 0 && fixed >= RSP_HEAD_LEN && ctb->session, fixed, ctb->class_id);
  log_conn_cb *lc = ctb->session;
  // The manager's data goes straight from its message into the reply: a listing forwards
  // many of these, each up to a part of a stream.
  std::span<const uint8_t> bytes;
  if (data) {
    if (data->off > rsp.length || data->len > rsp.length - data->off) return nullptr;
    vn::Reader r = rsp.r;
    if (!r.seek(data->off) || !r.view(data->len, bytes)) return nullptr;
  }
  // The message text is copied at once: a catalogue text lives until the next lookup.
  std::string text;
  uint32_t nargs = err ? err->err.cu_arg_cnt : 0;
  if (err) {
    const cu_error_t &e = err->err;
    const char *dflt = e.cu_msg_default ? e.cu_msg_default : "";
    const char *loc = ctb->locale && *ctb->locale ? ctb->locale : "C";
    text = e.cu_msg_cat ? cu_catgets_1(cat_open_loc_cat(loc, e.cu_msg_cat), e.cu_msg_set, e.cu_msg_num, dflt) : dflt;
  }
  const bool peer = lc->socket < 0;
  // Data, then the arguments on an 8-byte boundary, the identifier, the text, the strings.
  const uint32_t data_end = round8(fixed + static_cast<uint32_t>(bytes.size()));
  const uint32_t args_at = data_end;
  uint32_t at = args_at + 16 * nargs;
  const uint32_t ffdc_at = at;
  if (err && err->err.cu_ffdc_id) at += static_cast<uint32_t>(err->ffdc.size()) + 1;
  const uint32_t text_at_ = at;
  if (err) at += static_cast<uint32_t>(text.size()) + 1;
  for (uint32_t i = 0; i < nargs; ++i)
    if (err->args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR) at += static_cast<uint32_t>(err->strs[i].size()) + 1;
  const uint32_t len = round8(at) + (peer ? RSP_TRAILER_LEN : 0);

  uint16_t src = 65535;
  if (ctb->class_id < num_rsrc_class_ctrl_ptrs && rsrc_class_ctrl_ptrs && rsrc_class_ctrl_ptrs[ctb->class_id] &&
      rsrc_class_ctrl_ptrs[ctb->class_id]->owner)
    src = rsrc_class_ctrl_ptrs[ctb->class_id]->owner->rm.rm_ID;
  uint32_t slots = ctb->target_count ? ctb->target_count : 1;
  // A manager's bytes are in the daemon's order: the reply says so.
  // A peer session's records are handed on one by one, and a message that goes at once is
  // freed as it completes: their records are not carved.
  const bool carving = !peer && !(lc->flags & LCCB_F_CLOSE_AFTER);
  xcb_slot_t *s = vqp_get_next_rsp_buf(lc, carving ? 0 : len, slots, vn_pmsg_host_order_code(), src);
  // A large data area without an error behind it stays where the manager's stream put it: the
  // record goes in pieces, its head and the padding carved, the data shared with the stream.
  if (carving && data && !err) {
    xcb_slot_t piece{};
    if (xcb_slot_share(&piece, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
      const uint32_t head = static_cast<uint32_t>(s - lc->reply_cur->slots);
      carve_record(lc, s, fixed);
      s->length = fixed;
      auto *rec = static_cast<uint8_t *>(s->buf);
      piece.part |= XCB_PART_CONT;
      *vqp_next_rsp_part(lc) = piece;
      if (const uint32_t pad = len - fixed - static_cast<uint32_t>(bytes.size())) {
        xcb_slot_t *z = vqp_next_rsp_part(lc);
        carve_record(lc, z, pad);
        std::memset(z->buf, 0, pad);
        z->length = pad;
      }
      std::memset(rec, 0, fixed);
      put_head(rec, len, lc);
      put32(rec + 20, fixed);
      put32(rec + 24, data->len);
      return &lc->reply_cur->slots[head];
    }
  }
  if (carving) carve_record(lc, s, len);
  auto *rec = static_cast<uint8_t *>(s->buf);
  // Zeroed around the data, which is copied over its place below.
  std::memset(rec, 0, fixed);
  std::memset(rec + fixed + bytes.size(), 0, len - fixed - bytes.size());
  put_head(rec, len, lc);
  if (data) {
    std::memcpy(rec + fixed, bytes.data(), bytes.size());
    put32(rec + 20, fixed);
    put32(rec + 24, data->len);
  }
  if (err) {
    const cu_error_t &e = err->err;
    put32(rec + 32, static_cast<uint32_t>(e.cu_error_id));
    if (e.cu_ffdc_id) {
      std::memcpy(rec + ffdc_at, err->ffdc.c_str(), err->ffdc.size() + 1);
      put32(rec + 36, ffdc_at);
    }
    std::memcpy(rec + text_at_, text.c_str(), text.size() + 1);
    put32(rec + 40, text_at_);
    uint32_t str_at = text_at_ + static_cast<uint32_t>(text.size()) + 1;
    if (nargs) put32(rec + 44, args_at);
    put32(rec + 48, nargs);
    kvq_put_rm_error_args(rec, args_at, str_at, *err);
  }
  if (peer) {
    uint8_t *t = rec + len - RSP_TRAILER_LEN;
    put32(rec + 52, len - RSP_TRAILER_LEN);
    put32(t, ctb->origin_index);
    put32(t + 4, ctb->origin_seq);
    uint32_t w24 = 0, w28 = 0;
    uint16_t flags = 0;
    rsp.r.peek_at(24, w24);
    rsp.r.peek_at(28, w28);
    rsp.r.peek_at(6, flags);
    put32(t + 8, (w24 >> 24) | ((w28 & 0xFFFF) << 8));
    // Bit 0: the manager's last response for the target, so the last from this node.
    uint16_t marks = (final || (flags & 0x1)) ? 1 : 0;
    std::memcpy(t + 12, &marks, 2);
  }
  s->length = len;
  return s;
}
