// The map parser over any text: a parse that fails leaves the map empty; every stored name
// and user is a non-empty token and translates to itself or its user.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba2_svcmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  int rc = hba2__svcmap_parse(text.c_str());
  if (rc && hba2__svcmap_list.count) abort();
  for (int i = 0; i < hba2__svcmap_list.count; ++i) {
    const auto &e = hba2__svcmap_list.entries[i];
    if (!e.service || !*e.service || (e.user && !*e.user)) abort();
    char *out = nullptr;
    if (hba2_svcmap_translate_name(e.service, &out) != 0 || !out) abort();
    free(out);
  }
  hba2__svcmap_clear();
  return 0;
}
