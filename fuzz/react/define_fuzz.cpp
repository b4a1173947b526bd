// Values of condition definitions and changes as clients send them: every check answers with a
// message of the catalogue, names its attribute where the message takes one, and never reads a
// value of a type other than the attribute's.
#include <cstdint>

#include "fuzz_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  react::Arena a;
  uint8_t count = 0;
  if (!r.u8(count)) return 0;
  for (uint8_t i = 0; i < count % 24; ++i) {
    uint8_t id, type, define;
    if (!r.u8(id) || !r.u8(type) || !r.u8(define)) break;
    int32_t aid = int32_t(id % 20) - 1;  // -1 to 18: outside the table at both ends
    vn_value_t v{};
    if (!fuzzv::value(r, a, type % 26, v, 0)) break;
    react::Check k = react::checkValue(aid, type % 26, v, define & 1, 0x1234);
    if (k.msg < 0 || k.msg >= react::kMsgCount) __builtin_trap();
    if (!k && (aid < 0 || aid >= react::kCondPersCount || react::kCondPersAttrs[aid].type != type % 26))
      __builtin_trap();
    if (aid == 1 && type % 26 == VN_CHAR_PTR) {
      react::Check n = react::nameRule(v.ptr_char);
      if (n.msg != k.msg) __builtin_trap();
    }
  }
  return 0;
}
