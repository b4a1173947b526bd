// A map file's bytes: entries have non-empty sides without blanks, a denial has no right side.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/sec_idm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!f) return 0;
  int32_t n = 0;
  sec_idm_native_entry_t e = nullptr;
  idm__parse_mapfile("unix", "fuzz", f, &n, &e);
  std::fclose(f);
  for (int32_t i = 0; i < n; ++i) {
    if (!e[i].lhmap || !*e[i].lhmap || std::strpbrk(e[i].lhmap, " \t=\n")) std::abort();
    if ((e[i].flags == 1) != (e[i].rhmap == nullptr)) std::abort();
    if (e[i].rhmap && (!*e[i].rhmap || std::strpbrk(e[i].rhmap, " \t\n"))) std::abort();
  }
  idm__native_release_entry_list(&n, &e);
  return 0;
}
