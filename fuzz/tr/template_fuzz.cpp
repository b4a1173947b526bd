// The template parser and the formats it yields, applied to records of every kind.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "vn/bytes.h"
#include "vn/tr_format.h"

using namespace tracereport;
using namespace vn::tr;

namespace {

// One record of each type for trace point 1 of "_FZZ", with a little data.
std::vector<QEntry> records() {
  std::vector<QEntry> out;
  for (uint16_t type = 1; type <= kLastRecordType; ++type) {
    vn::Writer w(vn::host_order());
    w.u32(0).u16(type).u16(0).u32(2 * type).str("_FZZ").u32(7).u32(0).u32(0);
    w.u32(1);
    for (uint32_t i = 0; i < 12; ++i) w.u32(i * 0x01010101u + 3);
    w.cstr("text").cstr("more");
    std::vector<uint8_t> b = w.take();
    vn::store_u32(b.data(), static_cast<uint32_t>(b.size()), vn::host_order());
    QEntry e;
    e.rec = std::move(b);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The messages of the code under test go to a null stream; descriptor 2 stays where it is,
  // so that sanitizer reports are seen.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  static const std::vector<QEntry> recs = records();
  Templates tpl({});
  tpl.parse_template_file("_FZZ", std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  Options opt;
  Report rep(opt, &tpl, 1);
  rep.to_stdout = false;
  TraceFile f;
  for (const auto& e : recs) {
    rep.format_record(f, e);
    rep.text().clear();
  }
  return 0;
}
