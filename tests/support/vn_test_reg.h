// A monitoring client's register commands that the client library's calls do not make: on
// resource handles (code 4) or on a class as a whole (code 56), and the decoding of the events
// they bring, as the library hands events out.
#pragma once

#include <cstdint>
#include <cstring>

#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace vn_test {

constexpr uint32_t kRegHandleCode = 0x40000004u, kRegClassCode = 0x44000038u;

// The library's register command by select string with its code replaced: on the class `cls`
// (kRegClassCode) or, given `h`, on that handle (kRegHandleCode).
inline bool reg_cmd(vq::wire::Bytes &b, uint32_t code, uint32_t id, uint32_t options, const char *cls,
                    const vn_resource_handle_t *h, const char *expr, const char *rearm, vq::wire::Names attrs = {}) {
  if (!vq::wire::reg_event_select(b, id, options, h ? nullptr : cls, nullptr, attrs, expr, rearm)) return false;
  std::memcpy(b.data() + 4, &code, 4);
  if (h) {
    uint16_t half[2] = {vn_rh_half(h, 0), vn_rh_half(h, 1)};
    std::memcpy(b.data() + 32, half, 4);
    std::memcpy(b.data() + 36, h->id, 16);
  }
  return true;
}

// One event record as the library's event callback gets it (free it with vq_free_response_1),
// or null when the record does not decode.
inline vq_event_2_t *decode_event(const vq::Record &rec) {
  vq::wire::RspBlock b(sizeof(vq_event_2_t), 1);
  auto *e = static_cast<vq_event_2_t *>(b.entry(0));
  if (!b.ok() || !vq::wire::decode_event(rec.bytes.data(), rec.bytes.size(), rec.order, b, *e)) return nullptr;
  return static_cast<vq_event_2_t *>(b.release());
}

}  // namespace vn_test
