// kvqd_vqputils: error descriptors, response records, reply messages.
#define KVQD_SRC "kvqd_vqputils"
#include "kvqd_vqputils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <nl_types.h>
#include <cstdio>
#include <string>
#include <string_view>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_err.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/cdef.h"
#include "vn/cu_error.h"
#include "vn/cu_msg.h"
#include "vn/pmsg.h"

namespace {

// Marks an offset field that has nothing to point to. Readers here test for it before following an
// offset.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

// Copied bytewise because the target may not be aligned for a 32-bit store. The word goes out in
// host byte order.
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The texts below point into a kept catalogue or the default tables: valid until the next
// catalogue lookup, so they are copied into the descriptor at once.
std::string_view message_text(const char *locale, int id) {
  // The range test has to come before the table lookup. An id inside the range with no table entry
  // also falls back to the bad-id text.
  const char *dflt = (id >= 1 && id < KVQD_MSG_COUNT && cu_mesgtbl_kvqd_set[id])
                         ? cu_mesgtbl_kvqd_set[id]
                         : cu_badid_kvqd_set;
  if (id < 1 || id >= KVQD_MSG_COUNT) return dflt;
  size_t len = 0;
  const char *text = cat_loc_msg_text(locale && *locale ? locale : "C", id, dflt, &len);
  return {text, len};
}

const char *catalogue_text(const char *locale, const char *cat, int set, int num, const char *dflt) {
  // A null default becomes an empty string, since the caller turns the result into a string_view,
  // which must not be built from null.
  const char *d = dflt ? dflt : "";
  if (!cat || !*cat) return d;
  return cu_catgets_1(cat_open_loc_cat(locale && *locale ? locale : "C", cat), set, num, d);
}

// Holds one argument on its way into a descriptor. For a string the text is only viewed, so it
// must stay valid until build_ced has copied it; build_ced replaces value with an offset.
struct CedArg {
  uint32_t type;
  uint64_t value;
  std::string_view text;  // string arguments
};

// Lays out a descriptor: words, arguments, text, string arguments (offsets from the body),
// in room(arg, size) when given, else in memory of its own.
cmd_err_desc_t *build_ced(std::string_view text, const CedArg *args, size_t n, vqp_ced_room_fn room = nullptr,
                          void *room_arg = nullptr) {
  KVQD_ASSERT(n <= CED_MAX_ARGS, n, 0);
  // Twelve bytes of leading words, 16 per argument, then the text with its terminator. Text "abc"
  // with one string argument "xy" takes 12 + 16 + 4 = 32 here and 3 more in the loop, 35 in all,
  // so body_len is 23.
  size_t size = 12 + 16 * n + text.size() + 1;
  for (size_t i = 0; i < n; ++i)
    if (args[i].type == CU_ERROR_ARG_CHAR_STR) size += args[i].text.size() + 1;
  // The room function is asked once, for the whole descriptor including its leading words. Without
  // one, the caller owns the allocation.
  auto *c = static_cast<cmd_err_desc_t *>(room ? room(room_arg, size) : kvqd_malloc(size));
  c->body_len = static_cast<uint32_t>(size - 12);
  c->text_off = static_cast<uint32_t>(16 * n);
  c->arg_count = static_cast<uint32_t>(n);
  uint8_t *out = c->body + c->text_off;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  // Strings follow the text's terminator: with one argument and text "abc" the first lies at 16 +
  // 3 + 1 = 20.
  uint32_t str_off = c->text_off + static_cast<uint32_t>(text.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    uint8_t *a = c->body + 16 * i;
    uint64_t value = args[i].value;
    if (args[i].type == CU_ERROR_ARG_CHAR_STR) {
      std::memcpy(c->body + str_off, args[i].text.data(), args[i].text.size());
      c->body[str_off + args[i].text.size()] = 0;
      // The stored value of a string is its offset from the body, not a pointer, so the body can
      // be copied elsewhere and still be read.
      value = str_off;
      str_off += static_cast<uint32_t>(args[i].text.size()) + 1;
    }
    put32(a, args[i].type);
    put32(a + 4, 0);
    // The 64-bit value is stored as two words, low half first, whatever the host order. Readers
    // must join them the same way.
    put32(a + 8, static_cast<uint32_t>(value));
    put32(a + 12, static_cast<uint32_t>(value >> 32));
  }
  return c;
}

}  // namespace

// Each letter of fmt names the next variable argument: i for int32_t, L for int64_t, s for a C
// string. The types passed must match the letters, as va_arg cannot check them. A null fmt means
// no arguments.
cmd_err_desc_t *vqp_make_ced(const char *locale, int msg_id, const char *fmt, ...) {
  size_t n = fmt ? std::strlen(fmt) : 0;
  KVQD_ASSERT(n <= CED_MAX_ARGS, n, msg_id);
  CedArg args[CED_MAX_ARGS];
  va_list ap;
  va_start(ap, fmt);
  for (size_t i = 0; i < n; ++i) {
    switch (fmt[i]) {
      // Going through uint32_t keeps the upper word zero: -1 is stored as 0x00000000FFFFFFFF, not
      // sign-extended.
      case 'i': args[i] = {CU_ERROR_ARG_INT, static_cast<uint32_t>(va_arg(ap, int32_t)), {}}; break;
      case 'L': args[i] = {CU_ERROR_ARG_LONG_LONG, static_cast<uint64_t>(va_arg(ap, int64_t)), {}}; break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        args[i] = {CU_ERROR_ARG_CHAR_STR, 0, s ? s : ""};
        break;
      }
      default: va_end(ap); KVQD_ASSERT_FAIL(fmt[i], msg_id, "format letter");
    }
  }
  va_end(ap);
  return build_ced(message_text(locale, msg_id), args, n);
}

// Takes the length from the caller, so s needs no terminator. A null s gives an empty string
// whatever len says.
cmd_err_desc_t *vqp_make_ced_str(const char *locale, int msg_id, const char *s, size_t len) {
  const CedArg arg{CU_ERROR_ARG_CHAR_STR, 0, {s ? s : "", s ? len : 0}};
  return build_ced(message_text(locale, msg_id), &arg, 1);
}

// Works like vqp_make_ced_str, but the descriptor is written into memory obtained from room, so
// its lifetime is that of the memory room returns.
cmd_err_desc_t *vqp_make_ced_str_in(vqp_ced_room_fn room, void *arg, const char *locale, int msg_id,
                                    const char *s, size_t len) {
  const CedArg a{CU_ERROR_ARG_CHAR_STR, 0, {s ? s : "", s ? len : 0}};
  return build_ced(message_text(locale, msg_id), &a, 1, room, arg);
}

// Turns a library error into a descriptor that shares no memory with err, since build_ced copies
// the text and the string arguments. Without a catalogue name the error's default text is used.
cmd_err_desc_t *vqp_make_ced_from_cu_error(const char *locale, const cu_error_t *err) {
  KVQD_ASSERT(err && err->cu_arg_cnt <= CED_MAX_ARGS, err, err ? err->cu_arg_cnt : 0);
  CedArg args[CED_MAX_ARGS];
  for (uint32_t i = 0; i < err->cu_arg_cnt; ++i) {
    const cu_error_arg_t &a = err->cu_args[i];
    CedArg &c = args[i];
    c = {static_cast<uint32_t>(a.cu_arg_type), 0, {}};
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT: c.value = static_cast<uint32_t>(a.cu_arg_value.cu_arg_int); break;
      // Unlike the int case, a negative long is sign-extended, so -1 fills all 64 bits.
      case CU_ERROR_ARG_LONG: c.value = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long); break;
      case CU_ERROR_ARG_LONG_LONG: c.value = static_cast<uint64_t>(a.cu_arg_value.cu_arg_long_long); break;
      // The bit pattern is copied; a cast would convert the number to an integer and lose its
      // fraction.
      case CU_ERROR_ARG_DOUBLE: std::memcpy(&c.value, &a.cu_arg_value.cu_arg_double, 8); break;
      case CU_ERROR_ARG_CHAR_STR: c.text = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : ""; break;
      default: KVQD_ASSERT_FAIL(a.cu_arg_type, i, "outside error argument type");
    }
  }
  const char *text = catalogue_text(locale, err->cu_msg_cat, err->cu_msg_set, err->cu_msg_num, err->cu_msg_default);
  return build_ced(text, args, err->cu_arg_cnt);
}

// Rebuilds a descriptor from a received error record, checking offsets and counts before use.
// Returns 0 with a new descriptor for the caller to free, or -1 with *ced and *ffdc null. On
// success *ffdc points into rec, so it lasts no longer than the record.
int vqp_make_ced_rsp_error(const uint8_t *rec, uint32_t rec_len, cmd_err_desc_t **ced, const char **ffdc) {
  *ced = nullptr;
  if (ffdc) *ffdc = nullptr;
  // The head must be present before the words at 36 to 51 are read.
  if (rec_len < RSP_HEAD_LEN) return -1;
  // A text at `off` must end inside the record.
  auto text_at = [&](uint32_t off, std::string_view &out) {
    // Besides rejecting a bad offset, this keeps rec_len - off from wrapping below zero in the
    // memchr length.
    if (off >= rec_len) return false;
    const void *z = std::memchr(rec + off, 0, rec_len - off);
    if (!z) return false;
    out = std::string_view(reinterpret_cast<const char *>(rec + off),
                           static_cast<size_t>(static_cast<const uint8_t *>(z) - (rec + off)));
    return true;
  };
  uint32_t ffdc_off = get32(rec + 36), text_off = get32(rec + 40), args_off = get32(rec + 44), n = get32(rec + 48);
  std::string_view text, id;
  if (text_off != kNone && !text_at(text_off, text)) return -1;
  if (ffdc_off != kNone && !text_at(ffdc_off, id)) return -1;
  // Tested before args is filled and before n * 16 is computed, so a huge count can neither
  // overrun the array nor wrap the product.
  if (n > CED_MAX_ARGS) return -1;
  CedArg args[CED_MAX_ARGS];
  if (n) {
    // Subtracting from rec_len avoids an overflow in args_off + n * 16. With rec_len 120 and
    // args_off 80, two arguments (32 bytes) fit in the 40 left and three (48) do not.
    if (args_off == kNone || args_off > rec_len || n * 16 > rec_len - args_off) return -1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t *a = rec + args_off + 16 * i;
      CedArg &c = args[i];
      c = {get32(a), get32(a + 8) | (static_cast<uint64_t>(get32(a + 12)) << 32), {}};
      if (c.type == CU_ERROR_ARG_VOID_PTR || c.type > CU_ERROR_ARG_VOID_PTR) return -1;
      // In a record a string's value is an offset from the record's start. build_ced gives it a
      // new one, counted from the descriptor's body.
      if (c.type == CU_ERROR_ARG_CHAR_STR && !text_at(static_cast<uint32_t>(c.value), c.text)) return -1;
    }
  }
  *ced = build_ced(text, args, n);
  if (ffdc && ffdc_off != kNone) *ffdc = reinterpret_cast<const char *>(rec + ffdc_off);
  return 0;
}

// Returns either the string inside identity or, for type 1 with a mapped name, "id/mapped" built
// in buf. The caller must therefore keep both identity and buf alive while using the result.
const char *fetch_network_id(const void *identity, char *buf, size_t size) {
  const auto *rec = static_cast<const uint8_t *>(identity);
  const char *id = reinterpret_cast<const char *>(rec + 20);
  uint32_t type = get32(rec + 4), mapped = get32(rec + 12);
  if (type != 1 || mapped == 0 || size < 2) return id;
  // The word at 12 is an offset from the id string, not from the record. With size 10 at most 8
  // characters and a terminator are written; longer names are cut.
  std::snprintf(buf, size - 1, "%s/%s", id, id + mapped);
  return buf;
}

// Goes up whenever a reply message is started or its buffer is regrown, for any session.
// vqp_carve_record compares it to tell whether its block still belongs to the message being
// filled.
uint32_t vqp_reply_serial = 0;

namespace {
// The block being carved for the latest message. It does not own the memory: the slot with the
// nonzero capacity does. The session pointer is only compared.
struct RecordBlock {
  const log_conn_cb *lc = nullptr;
  uint32_t serial = 0;
  uint8_t *next = nullptr;
  uint32_t left = 0;
  uint32_t size = 0;
};
RecordBlock record_block;
// A message's first record has memory of its own size (a reply of one record is common, and
// replies to many sessions in turn would each start a block); the blocks after it grow.
constexpr uint32_t kSecondRecordBlock = 2048, kRecordBlock = 16 * 1024;
}  // namespace

// Gives slot s its len bytes. Call it right after vqp_get_next_rsp_buf, which brings the serial up
// to date; otherwise a record could land in a block owned by another message and be freed with it.
void vqp_carve_record(const log_conn_cb *lc, xcb_slot_t *s, uint32_t len) {
  RecordBlock &b = record_block;
  const bool same = b.lc == lc && b.serial == vqp_reply_serial;
  if (same && b.left >= len) {
    s->buf = b.next;
    s->capacity = 0;  // freed with the record that owns the block
  } else {
    // A first record of 200 bytes gets a block of exactly 200. The next block is max(400, 2048) =
    // 2048, then 4096, 8192 and 16384, where growth stops. A record longer than that gets a block
    // of its own length.
    uint32_t size = same ? std::min(std::max(2 * b.size, kSecondRecordBlock), kRecordBlock) : len;
    if (size < len) size = len;
    b = {lc, vqp_reply_serial, static_cast<uint8_t *>(kvqd_malloc(size)), size, size};
    s->buf = b.next;
    s->capacity = size;
  }
  b.next += len;
  b.left -= len;
}

// Returns the slot for the next record, reusing the open reply only while the source id and, for
// clients, the byte order stay the same; otherwise that reply is completed first. With rec_size 0
// the caller must supply the slot's buffer. The slot pointer may go stale once another slot is
// taken, since the buffer can be regrown.
xcb_slot_t *vqp_get_next_rsp_buf(log_conn_cb *lc, uint32_t rec_size, uint32_t slots, uint8_t order,
                                 uint16_t src_id) {
  xmit_cb_t *x = lc->reply_cur;
  if (x && (x->src_id != src_id || (lc->socket >= 0 && lc->reply_order != order))) {
    vqp_complete_response(lc);
    x = nullptr;
  }
  if (x) {
    if (x->slots_used == x->slot_count) {
      // The buffer may move, so the session must take the new pointer at once.
      lc->reply_cur = x = realloc_xcb(x, 1);
      ++vqp_reply_serial;
    }
    xcb_slot_t *s = &x->slots[x->slots_used++];
    if (rec_size) {
      s->buf = kvqd_malloc(rec_size);
      s->capacity = rec_size;
    }
    return s;
  }
  lc->reply_order = order;
  ++vqp_reply_serial;
  x = alloc_xcb(nullptr, slots + 2, 1, 1, rec_size > 1 ? static_cast<int>(rec_size) : 1, 0);
  x->kind = lc->socket >= 0 ? XCB_CLNTRSP : XCB_PEERRSP;
  x->src_id = src_id;
  // Slots 0 and 1 are set aside, the latter for the message header, so the first record is in slot
  // 2.
  x->slots_used = 3;
  x->owner = lc;
  lc->reply_cur = x;
  // A session already on either list is not linked again, as a second append would overwrite
  // rspq_next and break the chain.
  if (!(lc->flags & (LCCB_F_RSPQ | LCCB_F_WRITELIST))) {
    lc->rspq_next = nullptr;
    if (!response_queue.head) response_queue.head = lc;
    else static_cast<log_conn_cb *>(response_queue.tail)->rspq_next = lc;
    response_queue.tail = lc;
    lc->flags |= LCCB_F_RSPQ;
  }
  return &x->slots[2];
}

// Adds a further piece to the last record of a client reply. The mark keeps it from being counted
// as a record of its own; the caller fills in buffer and length.
xcb_slot_t *vqp_next_rsp_part(log_conn_cb *lc) {
  xmit_cb_t *x = lc->reply_cur;
  KVQD_ASSERT(x && x->slots_used > 2 && lc->socket >= 0, lc, x ? x->slots_used : 0);
  if (x->slots_used == x->slot_count) {
    lc->reply_cur = x = realloc_xcb(x, 1);
    ++vqp_reply_serial;
  }
  xcb_slot_t *s = &x->slots[x->slots_used++];
  s->part = XCB_PART_CONT;
  return s;
}

// Closes the open reply and queues it for sending. Client replies get a header in slot 1 with a
// table of record offsets; peer replies are queued without one.
void vqp_complete_response(log_conn_cb *lc) {
  xmit_cb_t *x = lc->reply_cur;
  KVQD_ASSERT(x != nullptr, lc, 0);
  // The reply is dropped unsent here, which is why rsp_d_common carves no blocks for such a
  // session.
  if (lc->flags & LCCB_F_CLOSE_AFTER) {
    lc->reply_cur = nullptr;
    free_xcb(x);
    return;
  }
  if (lc->socket >= 0) {
    // One offset per record; a record in pieces starts at its first slot.
    uint32_t n = 0;
    for (uint32_t i = 2; i < x->slots_used; ++i)
      if (!(x->slots[i].part & XCB_PART_CONT)) ++n;
    // The table follows 28 bytes of header words and is padded to 8: one record gives 32, two give
    // 36, rounded to 40.
    uint32_t hl = round8(28 + 4 * n);
    auto *h = static_cast<uint8_t *>(kvqd_malloc_clear(hl));
    uint32_t total = hl;
    for (uint32_t i = 2; i < x->slots_used; ++i) total += x->slots[i].length;
    put32(h, total);
    h[4] = static_cast<uint8_t>(lc->version ? lc->version : 16);
    h[5] = lc->reply_order;
    h[6] = 1;
    h[7] = 0;
    put32(h + 8, VN_PMSG_MAGIC);
    uint16_t kind = VN_PMSG_KIND_REPLY, zero = 0;
    std::memcpy(h + 12, &kind, 2);
    std::memcpy(h + 14, &zero, 2);
    // Zero is skipped when the counter wraps.
    if (++lc->reply_seq == 0) lc->reply_seq = 1;
    put32(h + 16, lc->reply_seq);
    put32(h + 20, hl);
    put32(h + 24, n);
    uint32_t off = hl;
    for (uint32_t i = 2, k = 0; i < x->slots_used; ++i) {
      // Two records of 64 and 120 bytes behind a 40-byte header get offsets 40 and 104, and the
      // total is 224. A continuation piece moves the offset on but gets no entry.
      if (!(x->slots[i].part & XCB_PART_CONT)) put32(h + 28 + 4 * k++, off);
      off += x->slots[i].length;
    }
    x->slots[1] = {hl, h, hl};
    x->total_length = total;
    // Conversion comes after every header field has been written in host order. The total in the
    // first word is swapped separately.
    if ((lc->reply_order & 3) != vn_pmsg_host_order_code()) {
      KVQD_ASSERT(vn_pmsg_convert_kvqcp_hdr_1(h, n) == 0, lc, n);
      put32(h, __builtin_bswap32(get32(h)));
    }
    // Signing is handed only the session, so it must run before reply_cur is cleared below.
    // Without signing, sending starts at slot 1 and slot 0 stays unused.
    if (lc->flags & LCCB_F_SIGNING) dsec_sign_message(lc);
    else x->first_slot = 1;
    if (kvq_charge_rm_hook && x->src_id != 65535) kvq_charge_rm_hook(x, 1);
  }
  lc->reply_cur = nullptr;
  xcb_enqueue(&lc->replies, x);
}

// Completes the replies still open on both lists. Sessions stay linked; those with no open reply
// are passed over.
void vqp_complete_response_queue(void) {
  for (auto *lc = static_cast<log_conn_cb *>(response_queue.head); lc; lc = lc->rspq_next) {
    if (!lc->reply_cur) continue;
    if (trc_on(TRC_CCI, 0) || trc_on(TRC_PCI, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 357, 1, lc->index);
    vqp_complete_response(lc);
  }
  log_conn_cb *head = &lccb_queues.write_head;
  // The write list is circular, so reaching its head again ends the walk. It needs its own pass
  // because sessions on it are not added to the response queue.
  for (log_conn_cb *lc = head->write_link.next; lc && lc != head; lc = lc->write_link.next) {
    if (!lc->reply_cur) continue;
    if (trc_on(TRC_CCI, 0) || trc_on(TRC_PCI, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 358, 1, lc->index);
    vqp_complete_response(lc);
  }
}

namespace {

// Builds one response record: fixed part, descriptor body, ffdc id, then a trailer for peers. With
// fixed 80, a body of 23 bytes (24 padded) and a 10-character id (16 padded), a client record is
// 120 bytes. The descriptor is copied and stays the caller's. Fields past the head are left zero
// for the caller to fill.
xcb_slot_t *rsp_d_common(log_conn_cb *lc, vqp_rsp_carve_t *carve, uint16_t class_id, uint32_t code,
                         uint32_t id, uint32_t slots, uint32_t fixed, uint32_t err, const char *ffdc_id,
                         const cmd_err_desc_t *ced, int more, uint32_t batch_index, uint8_t **trailer) {
  KVQD_ASSERT(fixed % 8 == 0 && fixed >= RSP_HEAD_LEN, fixed, code);
  bool peer = lc->socket < 0;
  uint32_t body = ced ? round8(ced->body_len) : 0;
  uint32_t ffdc_len = ffdc_id ? round8(static_cast<uint32_t>(std::strlen(ffdc_id)) + 1) : 0;
  uint32_t len = fixed + body + ffdc_len + (peer ? RSP_TRAILER_LEN : 0);
  // The reply carries the class's manager id as its source (65535: no class or no manager).
  uint16_t src = 65535;
  if (rsrc_class_ctrl_ptrs && class_id < num_rsrc_class_ctrl_ptrs && rsrc_class_ctrl_ptrs[class_id] &&
      rsrc_class_ctrl_ptrs[class_id]->owner)
    src = rsrc_class_ctrl_ptrs[class_id]->owner->rm.rm_ID;
  const uint8_t order = lc->reply_order ? lc->reply_order : vn_pmsg_host_order_code();
  // A message that goes at once (close after) is freed as it completes: nothing is carved
  // for it, nor for a peer session. Without a carve of the caller's, the record takes the
  // session's record blocks (vqp_carve_record).
  const bool may_carve = !peer && !(lc->flags & LCCB_F_CLOSE_AFTER);
  const bool carving = carve && may_carve;
  xcb_slot_t *s = vqp_get_next_rsp_buf(lc, may_carve ? 0 : len, slots, order, src);
  if (may_carve && !carve) vqp_carve_record(lc, s, len);
  if (carving) {
    // The slot is taken first: a new message (another source) or a grown one starts a block.
    if (carve->xcb != lc->reply_cur || carve->left < len) {
      uint32_t size = carve->want > len ? carve->want : len;
      carve->xcb = lc->reply_cur;
      carve->next = static_cast<uint8_t *>(kvqd_malloc(size));
      carve->left = size;
      s->buf = carve->next;
      s->capacity = size;
    } else {
      s->buf = carve->next;
      s->capacity = 0;
    }
    carve->next += len;
    carve->left -= len;
    // Stops at zero instead of wrapping when records turn out longer than announced.
    carve->want -= carve->want < len ? carve->want : len;
  }
  auto *r = static_cast<uint8_t *>(s->buf);
  // Every byte not written below is zero: the head is written whole, the descriptor's body is
  // copied in over a cleared last word (its padding), and the rest is cleared once.
  const uint32_t copied = ced ? ced->body_len : 0;
  std::memset(r + RSP_HEAD_LEN, 0, fixed - RSP_HEAD_LEN);
  if (body) {
    // Clearing comes before the copy: a body of 23 bytes then overwrites all but the last byte,
    // which stays zero.
    std::memset(r + fixed + body - 8, 0, 8);
    std::memcpy(r + fixed, ced->body, copied);
  }
  if (len > fixed + body) std::memset(r + fixed + body, 0, len - fixed - body);
  put32(r, len);
  put32(r + 4, code);
  put32(r + 8, id);
  put32(r + 12, 0);
  put32(r + 16, kNone);
  put32(r + 20, kNone);
  put32(r + 24, 0);
  put32(r + 28, lc->version == 16 ? 0 : kNone);
  put32(r + 32, err);
  put32(r + 36, kNone);
  put32(r + 40, kNone);
  put32(r + 44, kNone);
  put32(r + 48, 0);
  put32(r + 52, kNone);
  if (ced) {
    // Offsets in the descriptor count from its body, so each is moved by fixed: a text at 16 with
    // fixed 80 is at 96 in the record.
    put32(r + 40, fixed + ced->text_off);
    if (ced->arg_count) put32(r + 44, fixed);
    put32(r + 48, ced->arg_count);
    for (uint32_t i = 0; i < ced->arg_count; ++i) {
      uint8_t *a = r + fixed + 16 * i;
      // The shift is made in the record's copy, leaving ced unchanged for use in further records.
      if (get32(a) == CU_ERROR_ARG_CHAR_STR) put32(a + 8, get32(a + 8) + fixed);
    }
  }
  if (ffdc_id) {
    std::memcpy(r + fixed + body, ffdc_id, std::strlen(ffdc_id) + 1);
    put32(r + 36, fixed + body);
  }
  if (peer) {
    uint8_t *t = r + len - RSP_TRAILER_LEN;
    // Peers find the trailer through this offset; in a client record it stays kNone.
    put32(r + 52, len - RSP_TRAILER_LEN);
    put32(t + 8, batch_index);
    // Bit 0: the last response of this command from this node.
    uint16_t marks = more ? 0 : 1;
    std::memcpy(t + 12, &marks, 2);
    if (trailer) *trailer = t;
  } else if (trailer) {
    *trailer = nullptr;
  }
  s->length = len;
  return s;
}

}  // namespace

xcb_slot_t *vqprsp_d_common(log_conn_cb *lc, uint16_t class_id, uint32_t code, uint32_t id,
                            uint32_t slots, uint32_t fixed, uint32_t err, const char *ffdc_id,
                            const cmd_err_desc_t *ced, int more, uint32_t batch_index,
                            uint8_t **trailer) {
  return rsp_d_common(lc, nullptr, class_id, code, id, slots, fixed, err, ffdc_id, ced, more, batch_index, trailer);
}

// Carved records have no ffdc id and count as the last response. The same carve should be passed
// for the records that are to share a block.
xcb_slot_t *vqprsp_d_common_carved(log_conn_cb *lc, vqp_rsp_carve_t *carve, uint16_t class_id, uint32_t code,
                                   uint32_t id, uint32_t slots, uint32_t fixed, uint32_t err,
                                   const cmd_err_desc_t *ced, uint32_t batch_index, uint8_t **trailer) {
  return rsp_d_common(lc, carve, class_id, code, id, slots, fixed, err, nullptr, ced, 0, batch_index, trailer);
}

// Must match the length computed in rsp_d_common for a record without an ffdc id, so a caller can
// add up what to ask for in a carve.
uint32_t vqprsp_d_len(const log_conn_cb *lc, uint32_t fixed, const cmd_err_desc_t *ced) {
  return fixed + (ced ? round8(ced->body_len) : 0) + (lc->socket < 0 ? RSP_TRAILER_LEN : 0);
}

// Hands out command slots, with slot 0 left for the packet header. The first call fixes the
// capacity: slots 3 allows the first command and three more. A size of 0 or 1 allocates no bytes
// for the command.
xcb_slot_t *vqp_get_next_cmd_buf(cmd_trkng_blk_t *ctb, uint32_t size, uint32_t slots) {
  uint32_t extra = (ctb->flags2 & CTB_F2_EXTRA_SLOT) ? 1 : 0;
  xmit_cb_t *x = ctb->cmd_buf;
  if (x) {
    // One slot stays in reserve when the flag asks for it, and running out stops here because the
    // buffer does not grow.
    KVQD_ASSERT(x->slots_used + 1 + extra <= x->slot_count, x->slots_used, x->slot_count);
    xcb_slot_t *s = &x->slots[x->slots_used++];
    if (size > 1) {
      s->buf = kvqd_malloc(size);
      s->capacity = size;
    }
    return s;
  }
  // The first command's bytes go in the buffer's own allocation (a block is made for every
  // command; its buffer never grows).
  void *area = nullptr;
  x = alloc_xcb_with_area(slots + 2 + extra, size > 1 ? size : 0, &area);
  x->kind = XCB_CMDLIST;
  x->flags |= XCB_F_KEEP;
  x->owner = ctb;
  x->slots_used = 2;
  // No capacity is set, because these bytes are part of the buffer's own allocation and must not
  // be freed separately.
  if (size > 1) x->slots[1].buf = area;
  ctb->cmd_buf = x;
  return &x->slots[1];
}

// Unlike vqp_get_next_cmd_buf, this puts the first command in slot 0 and can grow. A full buffer
// is regrown only if the call passes slot_count 0; a caller that gave a count is held to it.
xcb_slot_t *vqp_get_next_mcmd_buf(cmd_trkng_blk_t *ctb, uint32_t size, uint32_t slot_count) {
  xmit_cb_t *x = ctb->cmd_buf;
  if (x) {
    if (x->slots_used == x->slot_count) {
      KVQD_ASSERT(slot_count == 0, slot_count, x->slot_count);
      ctb->cmd_buf = x = realloc_xcb(x, 128);  // grows by 132 or more
    }
    xcb_slot_t *s = &x->slots[x->slots_used++];
    if (size > 1) {
      s->buf = kvqd_malloc(size);
      s->capacity = size;
    }
    return s;
  }
  x = alloc_xcb(nullptr, slot_count ? slot_count : 128, size > 1 ? static_cast<int>(size) : 1, 0);
  x->kind = XCB_MCMDLIST;
  x->flags |= XCB_F_KEEP;
  x->owner = ctb;
  x->slots_used = 1;
  ctb->cmd_buf = x;
  return &x->slots[0];
}

// Writes the group header into slot 0 once all the target commands are in their slots. It needs
// exactly one slot per target after slot 0, with the lengths already set, because they are summed
// here.
void vqp_make_cmd_grp_pkt_hdr(cmd_trkng_blk_t *ctb) {
  KVQD_ASSERT(ctb->genus == 4, ctb->genus, 0);
  xmit_cb_t *x = ctb->cmd_buf;
  uint32_t n = ctb->target_count;
  KVQD_ASSERT(x && x->slots_used == n + 1, x, n);
  // Managers read a fixed 64-byte header: the block at 64, then the commands one behind the
  // other from the offset at 56. A table of offsets per command would lie where they read
  // the block, so groups of several commands would not decode.
  constexpr uint32_t hl = 64;
  uint32_t total = hl + ctb->cmd_len;
  for (uint32_t i = 1; i <= n; ++i) total += x->slots[i].length;
  auto *h = static_cast<uint8_t *>(kvqd_malloc_clear(hl + ctb->cmd_len));
  // The low 24 bits carry the total length and the top byte is 2. With cmd_len 100 and commands of
  // 40 and 60 bytes the total is 264, giving 0x02000108, and the commands start at 164.
  put32(h, (total & 0x00FFFFFFu) | 0x02000000u);
  put32(h + 12, 0);
  put32(h + 20, n);
  put32(h + 28, ctb->cmd_len);
  put32(h + 32, kNone);
  put32(h + 40, hl);
  put32(h + 56, hl + ctb->cmd_len);
  std::memcpy(h + hl, ctb->cmd, ctb->cmd_len);
  // Frees a header left by an earlier call, so the header can be rebuilt. A nonzero capacity marks
  // memory owned by the slot.
  if (x->slots[0].capacity) std::free(x->slots[0].buf);
  x->slots[0] = {hl + ctb->cmd_len, h, hl + ctb->cmd_len};
  x->total_length = total;
}
