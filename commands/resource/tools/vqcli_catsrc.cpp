// Writes the gencat source of "vqcli.cat" from the built-in tables: set 1 the library's
// messages, then each command's set.
#include <stdio.h>

#include "vqcli.h"

namespace {
void put_set(int set, const char *const *tbl, int count) {
  printf("$set %d\n", set);
  for (int i = 1; i < count; ++i) {
    printf("%d \"", i);
    for (const char *p = tbl[i]; *p; ++p) {
      switch (*p) {
        case '\n': fputs("\\n", stdout); break;
        case '"': fputs("\\\"", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        default: putchar(*p); break;
      }
    }
    puts("\"");
  }
}
}  // namespace

int main() {
  puts("$quote \"");
  put_set(VQCLI_MSG_SET, cu_mesgtbl_vqcli, VQCLI_MSG_COUNT);
  for (size_t i = 0; i < vqcli_usage_count; ++i)
    put_set(vqcli_usages[i].set, vqcli_usages[i].table, vqcli_usages[i].usage + 1);
  return 0;
}
