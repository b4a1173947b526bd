// Values carried by notifications and responses: a block value passes the value codec before
// anything uses it, whatever the handler does with it afterwards; a row per outcome.
#include <gtest/gtest.h>

#include "engine_kit.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = 32;

struct Value {
  uint32_t type, w1, w2;
};

// Blocks of the data area.
Bytes text(const char *s, bool nul = true) {
  Bytes b(s, s + std::strlen(s));
  if (nul) b.push_back(0);
  return b;
}
Bytes words(std::initializer_list<uint32_t> w) {
  vn::Writer out(kvqw::kOrder);
  for (uint32_t v : w) out.u32(v);
  return out.take();
}
// Structured data: count, 0, elements {type, 0, 8-byte value}.
Bytes sd(uint32_t count, std::initializer_list<uint32_t> element_words) {
  Bytes b = words({count, 0});
  Bytes e = words(element_words);
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// A message of `kind` (1 notification, 3 response) with `code`, control point class 32, a
// body whose words come first and the data area behind them; entries name values in it.
Bytes message(uint8_t kind, uint16_t code, const Bytes &body, const Bytes &area) {
  uint32_t hdr = kind == 1 ? 20 : 40;
  vn::Writer w(kvqw::kOrder);
  uint32_t len = hdr + static_cast<uint32_t>(body.size() + area.size());
  w.u32(kvqw::msg_word(kind, len)).u16(code).u16(0);
  if (kind == 1) {
    w.u16(2).u16(0).u32(kClass).u32(0);
  } else {
    w.u32(5).u32(0).u32(0).u16(2).u16(0).u32(kClass).u32(0).u64(0);
  }
  w.bytes(body).bytes(area);
  return w.take();
}

// 0x2004 with one value: area at 20 + 12 + 16.
Bytes pattr_notification(Value v, const Bytes &area) {
  Bytes body = words({20 + 28, 0, 1, 0, v.type, v.w1, v.w2});
  return message(1, 0x2004, body, area);
}
// 0x4013 with one value: 16 body bytes, one entry of 24, the area behind.
Bytes get_attr_response(Value v, const Bytes &area, uint32_t area_len_delta = 0, uint32_t err = kNone) {
  uint32_t area_at = 40 + 16 + 24;
  Bytes body = words({area_at, static_cast<uint32_t>(area.size()) + area_len_delta, 1, 0, 0, v.type, v.w1, v.w2, err, 0});
  return message(3, 0x4013, body, area);
}
// 0x401E: area offset at 40, count at 48, entries of 24 from 56.
Bytes enable_response(Value v, const Bytes &area) {
  Bytes body = words({40 + 16 + 24, 0, 1, 0, 0, v.type, v.w1, v.w2, kNone, 0});
  return message(3, 0x401E, body, area);
}
// 0x4020: entries of 32 {slot, flags, value entry, error offset, reserved}.
Bytes start_response(Value v, const Bytes &area) {
  Bytes body = words({40 + 16 + 32, 0, 1, 0, 0x1000, 1, 0, v.type, v.w1, v.w2, kNone, 0});
  return message(3, 0x4020, body, area);
}

// 0x4011: area at 40 (length at 44), a count of n results of 32 bytes from 56 and one there,
// naming an output.
Bytes invoke_response(uint32_t out_off, uint32_t out_len, const Bytes &area, uint32_t area_len_delta = 0,
                      uint32_t n = 1, uint32_t err = kNone) {
  Bytes body = words({40 + 16 + 32, static_cast<uint32_t>(area.size()) + area_len_delta, n, 0, 0, 0, 0, 0, out_off, out_len, err, 0});
  return message(3, 0x4011, body, area);
}
// 0x4014: n entries of 16 bytes from 48 with the error offset at 8.
Bytes set_attr_response(uint32_t n, uint32_t err) {
  Bytes body = words({n, 0, 0, 0, err, 0});
  return message(3, 0x4014, body, {});
}
// 0x4001: n entries of 32 bytes from 48, one present.
Bytes validate_response(uint32_t n) {
  Bytes body = words({n, 0, kClass, 0, 0, 0, 0, 0, kNone, 0});
  return message(3, 0x4001, body, {});
}
// 0x400D: a count, a handle, an error offset.
Bytes define_response(uint32_t count) {
  Bytes body = words({count, 0, kClass, 0, 0, 0, 0, 0, kNone, 0});
  return message(3, 0x400D, body, {});
}

class Values : public Engine {};

TEST_F(Values, BlockValuesPassTheCodecFirst) {
  make_managers(1);
  rsrc_mgr_ctrl *m = rms_[0];
  const Bytes abc = text("abc"), no_nul = text("abc", false);
  const Bytes good_sd = sd(1, {VN_UINT32, 0, 7, 0});
  const Bytes long_sd = sd(5, {VN_UINT32, 0, 7, 0});             // five elements in room for one
  const Bytes good_array = words({2, 0, 1, 0, 2, 0});            // VN_UINT32_ARRAY of 2
  const Bytes stray_array = words({1, 0, 100, 0});               // a string cell beyond its array
  const Bytes deep_sd = sd(1, {VN_SD_PTR, 0, 8, 0});             // an element pointing at itself
  // 0x2004 without an instance ends at 104 once its values are found sound; 0x4013, 0x401E and
  // 0x4020 with no command left are ignored (0) once theirs are.
  struct {
    const char *what;
    Bytes msg;
    int want;
  } cases[] = {
      {"a number", pattr_notification({VN_UINT32, 7, 0}, {}), 104},
      {"a string", pattr_notification({VN_CHAR_PTR, 0, 4}, abc), 104},
      {"a null string", pattr_notification({VN_CHAR_PTR, kNone, 0}, {}), 104},
      {"structured data", pattr_notification({VN_SD_PTR, 0, static_cast<uint32_t>(good_sd.size())}, good_sd), 104},
      {"an array", pattr_notification({VN_UINT32_ARRAY, 0, static_cast<uint32_t>(good_array.size())}, good_array), 104},
      {"a string without its end", pattr_notification({VN_CHAR_PTR, 0, 3}, no_nul), KVQ_BODY_DOES_NOT_FIT},
      {"a string ending past its block", pattr_notification({VN_CHAR_PTR, 0, 3}, abc), KVQ_BODY_DOES_NOT_FIT},
      {"an empty string block", pattr_notification({VN_CHAR_PTR, 0, 0}, abc), KVQ_BODY_DOES_NOT_FIT},
      {"more elements than the block holds", pattr_notification({VN_SD_PTR, 0, static_cast<uint32_t>(long_sd.size())}, long_sd), KVQ_BODY_DOES_NOT_FIT},
      {"an array cell beyond its block", pattr_notification({VN_CHAR_PTR_ARRAY, 0, static_cast<uint32_t>(stray_array.size())}, stray_array), KVQ_BODY_DOES_NOT_FIT},
      {"an element block that is no structured data", pattr_notification({VN_SD_PTR, 0, static_cast<uint32_t>(deep_sd.size())}, deep_sd), KVQ_BODY_DOES_NOT_FIT},
      {"a type the codec does not know", pattr_notification({23, 0, 0}, {}), KVQ_BODY_DOES_NOT_FIT},
      {"a block past the area", pattr_notification({VN_CHAR_PTR, 2, 4}, abc), KVQ_BODY_DOES_NOT_FIT},
      {"a block length near 2^32", pattr_notification({VN_BINARY_PTR, 0, 0xFFFFFFF8}, abc), KVQ_BODY_DOES_NOT_FIT},
      {"get: a string", get_attr_response({VN_CHAR_PTR, 0, 4}, abc), 0},
      {"get: a string ending past its block", get_attr_response({VN_CHAR_PTR, 1, 2}, abc), KVQ_BODY_DOES_NOT_FIT},
      {"get: a string at the end of its block", get_attr_response({VN_CHAR_PTR, 2, 2}, abc), 0},
      {"get: a long structured value", get_attr_response({VN_SD_PTR, 0, static_cast<uint32_t>(long_sd.size())}, long_sd), KVQ_BODY_DOES_NOT_FIT},
      {"get: an area longer than the message", get_attr_response({VN_UINT32, 1, 0}, abc, 1), KVQ_BODY_DOES_NOT_FIT},
      {"get: an error block beyond the message", get_attr_response({VN_UINT32, 1, 0}, {}, 0, 4000), KVQ_BODY_DOES_NOT_FIT},
      {"enable: an array", enable_response({VN_UINT32_ARRAY, 0, static_cast<uint32_t>(good_array.size())}, good_array), 0},
      {"enable: a stray array cell", enable_response({VN_CHAR_PTR_ARRAY, 0, static_cast<uint32_t>(stray_array.size())}, stray_array), KVQ_BODY_DOES_NOT_FIT},
      {"start: a string", start_response({VN_CHAR_PTR, 0, 4}, abc), 0},
      {"start: a string without its end", start_response({VN_CHAR_PTR, 0, 3}, no_nul), KVQ_BODY_DOES_NOT_FIT},
      {"start: the shared fixture", engine_kit::fixture("manager.4020.class32.started_with_value"), 0},
      {"fixture: a string", engine_kit::fixture("manager.2005.class32.string"), 104},
      {"fixture: a string without its end", engine_kit::fixture("manager.2005.class32.string_unended"), KVQ_BODY_DOES_NOT_FIT},
      {"fixture: structured data", engine_kit::fixture("manager.4013.class32.sd"), 0},
      {"fixture: overlong structured data", engine_kit::fixture("manager.4013.class32.sd_overlong"), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: an output inside the area", invoke_response(0, 4, abc), 0},
      {"invoke: an output past the area", invoke_response(2, 4, abc), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: an output length near 2^32", invoke_response(1, 0xFFFFFFFF, abc), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: an area longer than the message", invoke_response(0, 4, abc, 1), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: an error block beyond the message", invoke_response(0, 4, abc, 0, 1, 4000), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: more results than the message holds", invoke_response(0, 4, abc, 0, 2), KVQ_BODY_DOES_NOT_FIT},
      {"invoke: a result count near 2^32", invoke_response(0, 4, abc, 0, 0x08000000), KVQ_BODY_DOES_NOT_FIT},
      {"set: an error block beyond the message", set_attr_response(1, 4000), KVQ_BODY_DOES_NOT_FIT},
      {"set: more entries than the message holds", set_attr_response(2, kNone), KVQ_BODY_DOES_NOT_FIT},
      {"set: an entry count near 2^32", set_attr_response(0x10000000, kNone), KVQ_BODY_DOES_NOT_FIT},
      {"validate: more entries than the message holds", validate_response(2), KVQ_BODY_DOES_NOT_FIT},
      {"validate: one entry", validate_response(1), 0},
      {"define: a count of 2, whether or not its command is there", define_response(2), 214},
      {"define: one handle", define_response(1), 0},
      {"fixture: invoke outputs", engine_kit::fixture("manager.4011.class32.outputs"), 0},
      {"fixture: invoke output past its area", engine_kit::fixture("manager.4011.class32.output_past_area"), KVQ_BODY_DOES_NOT_FIT},
      {"fixture: set attributes with a failure", engine_kit::fixture("manager.4014.class32.failed"), 0},
  };
  for (auto &c : cases) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(c.msg.size()), c.msg[3], vn::Reader(c.msg, kvqw::kOrder)};
    int got = msg.kind == kvqw::kNotify ? kvq_process_notify(m, msg) : kvq_process_response(m, msg);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
