// The error stack readers and writer on arbitrary file contents: the printer's dump and
// search, the record printers on a bare record, and a write into the damaged file, after
// which the file must still read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "../../platform/ffdc/src/ffdc_internal.h"
#include "vn/fc_stack.h"

namespace {
std::string g_path;
fc_cat_t g_cat;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  char tmpl[] = "/tmp/stack_fuzz_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  g_path = tmpl;
  atexit([] { unlink(g_path.c_str()); });
  g_cat.catd = (nl_catd)-1;
  g_cat.set = 6;
  g_cat.tbl = fc_mesgtbl_stackreport_cmd;
  g_cat.count = FC_MESGTBL_STACKREPORT_COUNT;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 20000) return 0;
  fc_print_brief_stack_record(0, nullptr, nullptr, 0, &g_cat, data, size);
  fc_print_full_stack_record(0, nullptr, nullptr, &g_cat, data, size);
  fc_stack_fields f;
  fc_stack_record_head(data, size, &f);

  int fd = open(g_path.c_str(), O_RDWR | O_TRUNC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  fc_dump_stack(0, nullptr, 1, 1, nullptr, 0, fd, &g_cat);
  fc_dump_stack(0, nullptr, 0, 0, "7.//....cgav.../..1U.8....................", 1, fd, &g_cat);
  vn::ffdc::StackRecord r;
  r.fid = "7.//....cgav.../..1U.8....................";
  r.dflt = "fuzz";
  r.details = std::string(size % 700, 'd');
  bool cut;
  if (vn::ffdc::append_record(fd, vn::ffdc::encode_record(r, &cut)) == 0) {
    // What the writer accepted it must leave readable.
    if (fc_dump_stack(0, nullptr, 0, 1, nullptr, 0, fd, &g_cat) != FFDC_SUCCESS) abort();
  }
  close(fd);
  return 0;
}
