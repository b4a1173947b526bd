// The node-file reader on hostile files: the bytes become the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../common/files.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vqcli_fuzz::sink();
  vqcli_fuzz::fresh(2);
  static std::string path = fuzzfiles::make_private_root("vqcli-nodefile") + "/nodes";  // removed at exit
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  char *names = nullptr;
  if (vqcli_read_nodelist_file(path.c_str(), &names) == 0) {
    // No name may hold a blank, a tab or a newline.
    if (!names || std::strpbrk(names, " \t\n")) __builtin_trap();
  } else if (names || vqcli_get_fileerror() != 2) {
    __builtin_trap();
  }
  free(names);
  return 0;
}
