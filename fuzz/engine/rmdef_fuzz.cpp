// Manager definition files: any bytes are a file's content. The reader either hands out a
// whole record or a code with its error record filled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvqd_rminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rsrc_manager_t *r = nullptr;
  kvq_rminfo_err_t err{};
  int rc = kvq_parse_rm_info("VN.FuzzRM", data, size, &r, &err);
  if (rc == 0) {
    if (!r || std::strcmp(r->rm_name, "VN.FuzzRM") != 0) abort();
    if ((r->rm_props & RM_PROP_MKDIRS) && !r->rm_user_name[0]) abort();
    if (std::strlen(r->rm_start_cmd) + std::strlen(r->rm_stop_cmd) > size) abort();
    kvq_free_rm_info(r);
  } else {
    if (r || rc < 3 || rc > 14 || !err.rre_error_name) abort();
    if (rc != 14 && err.rre_error_line == 0) abort();
  }
  return 0;
}
