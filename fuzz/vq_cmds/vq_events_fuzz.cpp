// The event decoder on hostile bytes: every input is one event record, decoded in both byte
// orders. Besides the pointer walk under the sanitizers it checks what the event callback
// relies on: a decoded event carries the record's registration id, flags and entry count, and
// a record that does not hold together becomes an event with error 52, never a partial one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vn/vq_wire.h"
#include "walk.h"

namespace {

using namespace vq_fuzz;

void check(bool ok) {
  if (!ok) std::abort();
}

void one(const uint8_t *p, size_t n, vn::Order o) {
  vq::wire::RspBlock b(sizeof(vq_event_2_t), 1);
  auto &e = *static_cast<vq_event_2_t *>(b.entry(0));
  bool good = vq::wire::decode_event(p, n, o, b, e);
  touch_err(e.vq_error);
  touch(e.vq_class_name);
  touch(e.vq_node_name);
  touch(e.vq_domain_name);
  touch_attrs(e.vq_attrs, e.vq_attr_count);
  if (good) {
    check(n >= 104);
    check(e.vq_reg_id == vn::load_u32(p + 16, o));
    check(e.vq_event_flags == vn::load_u32(p + 56, o));
    check(e.vq_attr_count == vn::load_u32(p + 100, o));
    check(e.vq_attr_count <= (n - 104) / 24);
  } else {
    check(e.vq_error.vq_errnum == 52 && e.vq_attr_count == 0 && !e.vq_attrs);
    check(e.vq_error.vq_error_msg && std::strncmp(e.vq_error.vq_error_msg, "malformed reply: ", 17) == 0);
  }
  void *blk = b.release();
  check(vq_free_response_1(blk) == 0);
  check(vq_free_response_1(blk) != 0);  // a second free is caught
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  one(data, size, vn::Order::little);
  one(data, size, vn::Order::big);
  return 0;
}
