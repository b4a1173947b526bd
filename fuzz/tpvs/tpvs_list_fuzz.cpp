// The machine list the daemon reads at start and refresh, and the "-V" word. A list that reads
// renders to a list that reads back the same, and with the node-local sections added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/tpvs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int rc = vn::tpvs::validate(text, nullptr);
  if (rc < 0 || rc > 2) std::abort();
  vn::tpvs::Fault f;
  auto c = vn::tpvs::parse_machine_list(text, "machine.lst", f);
  if (!c) {
    if (f.why.empty()) std::abort();
    return 0;
  }
  auto again = vn::tpvs::parse_machine_list(vn::tpvs::render(*c), "machine.lst", f);
  if (!again || !(*again == *c)) std::abort();
  vn::tpvs::Local loc{"/var/vn/d/run/vntpvs/state", "/var/vn/d/run/vntpvs/authkey"};
  if (vn::tpvs::render(*c, &loc).empty()) std::abort();
  return 0;
}
