// Trace terms (start option -d and the controller's "kvqtrace" text), the "kvqstop" delay
// text, and the conversion check that decides whether an installed catalogue text may be
// used: all take outside text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvqd_err.h"
#include "kvqd_rdi.h"
#include "kvqd_trc.h"

bool kvqd_cat_same_conversions(const char *a, const char *b);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    setenv("VN_ROOT", "/tmp/vn-kvqd-fuzz", 1);  // nothing may reach the real paths
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();  // stops at the first NUL, as the daemon's texts do
  set_initial_trace_level(t);
  kvqd_stop_delay(t);
  trc_set_level(t);
  for (int num : {35, 137, 148, 193, 228})
    kvqd_cat_same_conversions(t, cu_mesgtbl_kvqd_set[num]);
  cat_msg_text(static_cast<int>(size) - 8);
  return 0;
}
