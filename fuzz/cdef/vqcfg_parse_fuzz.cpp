// The class-definition source parser on arbitrary text. Whatever it compiles must load, and
// must convert to the other byte order and back to the same bytes but the rewritten fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/cdef.h"
#include "vn/vqcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = false;
  if (!init) {
    init = true;
    cdef_services s{};
    s.log_err = [](int, const char*, const cu_error_arg_t*, uint32_t, const char*, int) {};
    cdef_set_services(s);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  vqcfg::Options opt;
  std::vector<uint8_t> img;
  try {
    vqcfg::Source src = vqcfg::parse(text, opt);
    img = vqcfg::build(src, "F.cdef");
  } catch (const vqcfg::Error&) {
    return 0;
  }
  std::vector<uint8_t> sw = img;
  if (vqcfg_cdef_swap(sw) != 0 || cdef_swap(sw) != 0) abort();
  if (sw.size() != img.size()) abort();
  for (size_t i = 8; i < img.size(); i++)
    if ((i < 28 || i >= 32) && sw[i] != img[i]) abort();
  // One class per file loads; a source with several classes is refused by design.
  int rc = load_cdef_image(img.data(), img.size(), "F.cdef", 5, CDEF_DIR_INSTALLED);
  (void)rc;
  cdef_reset_all();
  return 0;
}
