// The trace file reader and the record formatting, on arbitrary file contents.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "report.h"
#include "vn/bytes.h"
#include "vn/tr_format.h"

using namespace tracereport;

namespace {
// A template set that exercises every parameter kind on the points the seeds use.
const char kTemplates[] =
    "0x11 \"v %d %s %c %hd %lld %p %f %hf %r %*d %z\"\n"
    "0x16 \"data %s %d\"\n0x16:1 \"block %x %s\"\n"
    "0x17 \"texts %s|%s\"\n0x18 \"err %d %s %d %s %s %s\"\n"
    "0 \" ** started %d **\"\n";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The messages of the code under test go to a null stream; descriptor 2 stays where it is,
  // so that sanitizer reports are seen.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> buf(data, data + size);
  // Most mutations break the stored size; mending it on half of them reaches the records.
  if (size >= vn::tr::kHeaderSize && (data[size - 1] & 1))
    vn::store_u32(buf.data() + vn::tr::kHdrSize, static_cast<uint32_t>(size), vn::host_order());
  TraceFile f;
  if (!attach_buffer(f, buf.data(), buf.size())) return 0;
  f.start.mode = size % 3 == 0 ? Start::minus_records : Start::none;
  thread_main(f, false);
  Templates tpl({});
  tpl.parse_template_file("_SEC", kTemplates, "fuzz");
  tpl.parse_template_file("____", kTemplates, "fuzz");
  Options opt;
  opt.fields = "dticfso";
  Report rep(opt, &tpl, 2);
  rep.to_stdout = false;
  QEntry e;
  while (pop_oldest(f, e)) {
    rep.format_record(f, e);
    rep.text().clear();
  }
  return 0;
}
