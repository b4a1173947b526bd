// The class-definition loader on arbitrary file bytes: as they come (the header checks), with
// length and checksum made right (every section handler and reference check), and the
// byte-order converter in both directions. Nothing may crash or leak past a reset.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "vn/cdef.h"

namespace {
void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  cdef_services s{};
  s.log_err = [](int, const char*, const cu_error_arg_t*, uint32_t, const char*, int) {};
  s.trace = [](int, const char*) {};
  s.trace_level = []() { return 2; };  // trace formatting runs on fuzzed names too
  cdef_set_services(s);
}

// Every 64th input also goes through a real file, mapped the way the broker maps it.
void through_file(const uint8_t* data, size_t size) {
  static unsigned n = 0;
  static char tmpl[] = "/tmp/cdef_fuzz_XXXXXX";
  static int fd = mkstemp(tmpl);
  static std::string path;
  if (fd >= 0 && path.empty()) {
    unlink(tmpl);  // nothing left behind; the file is reached through the descriptor
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  if (fd < 0 || n++ % 64) return;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return;
  read_reloc_cdef(path.c_str(), 5, CDEF_DIR_INSTALLED);
  cdef_reset_all();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet();
  load_cdef_image(data, size, "fuzz.cdef", 5, CDEF_DIR_INSTALLED);
  cdef_reset_all();
  through_file(data, size);

  std::vector<uint8_t> img(data, data + size);
  if (img.size() >= 8) {
    vn::store_u32(img.data(), static_cast<uint32_t>(img.size() - 4), vn::host_order());
    if (img.size() >= 12) vn::store_u32(img.data() + 8, vn::cdef::kFormatWord, vn::host_order());
    vn::store_u32(img.data() + 4, vn::cdef::checksum(img, vn::host_order()), vn::host_order());
    load_cdef_image(img.data(), img.size(), "fuzz.cdef", 5, CDEF_DIR_LOCAL);
    load_cdef_image(img.data(), img.size(), "fuzz.cdef", 6, CDEF_DIR_FETCHED);
    mk_sorted_rsrc_class_list();
    cdef_reset_all();

    std::vector<uint8_t> a = img;
    if (vqcfg_cdef_swap(a) == 0) cdef_swap(a);
    std::vector<uint8_t> b = img;
    cdef_swap(b);
  }
  return 0;
}
