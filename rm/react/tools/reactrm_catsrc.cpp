// Writes the gencat source of "ZRQ.ReactRM.cat" (set 1) from the built-in table.
#include <cstdio>

#include "vn/react_core.h"

int main() {
  std::puts("$quote \"");
  std::puts("$set 1");
  for (int i = 1; i < react::kMsgCount; ++i) {
    std::printf("%d \"", i);
    for (const char* p = react::cu_mesgtbl_ReactRM_set[i]; *p; ++p) {
      switch (*p) {
        case '\n': std::fputs("\\n", stdout); break;
        case '"': std::fputs("\\\"", stdout); break;
        case '\\': std::fputs("\\\\", stdout); break;
        default: std::putchar(*p); break;
      }
    }
    std::puts("\"");
  }
  return 0;
}
