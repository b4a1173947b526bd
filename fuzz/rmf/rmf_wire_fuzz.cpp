// The manager's decoders on arbitrary bytes: command messages, responses, notifications and
// streams. Whatever decodes must encode to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vn/rm_wire.h"

using namespace vorn_rmf::wire;

namespace {
void check(bool ok) {
  if (!ok) abort();
}

// The message word made to hold the input's length, so decoding goes past the first check.
std::vector<uint8_t> with_length(const uint8_t* data, size_t size, uint8_t kind) {
  std::vector<uint8_t> m(data, data + size);
  if (m.size() >= 4 && m.size() <= kMaxMsgLen) vn::store_u32(m.data(), msg_word(kind, uint32_t(m.size())), kOrder);
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  {
    std::vector<uint8_t> m = with_length(data, size, kCommand);
    CommandMsg c, c2;
    if (decode_command_msg(m, c).empty()) {
      std::vector<uint8_t> again = encode_command_msg(c);
      check(decode_command_msg(again, c2).empty());
      check(encode_command_msg(c2) == again);
      vn::pval::Arena a;
      for (const Command& x : c.commands) {
        vn_value_t v;
        x.value(x.opt_type, x.opt_cell, a, v);
        for (const AttrValue& av : x.values) x.value(av.type, av.cell, a, v);
      }
    }
  }
  {
    std::vector<uint8_t> m = with_length(data, size, kResponse);
    Response r, r2;
    if (decode_response(m, r).empty()) {
      std::vector<uint8_t> again = encode_response(r);
      check(decode_response(again, r2).empty());
      check(encode_response(r2) == again);
      for (const RspItem& i : r.items)
        if (i.error) cu_rel_error_1(error_record(*i.error));
    }
  }
  {
    std::vector<uint8_t> m = with_length(data, size, kNotify);
    DaemonNote d;
    decode_daemon_note(m, d);
    ManagerNote n;
    decode_manager_note(m, n);
  }
  std::vector<MsgView> msgs;
  split_stream(in, msgs, 0xE);
  return 0;
}
