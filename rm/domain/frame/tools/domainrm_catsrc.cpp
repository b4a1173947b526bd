// Writes the gencat source of "ZRQ.DomainRM.cat" from the built-in tables: set 1 the messages,
// set 9 the error-log templates' descriptions and detail names.
#include <cstdio>

#include "vn/domainrm_core.h"

namespace {
void put(int num, const char* text) {
  std::printf("%d \"", num);
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\n': std::fputs("\\n", stdout); break;
      case '"': std::fputs("\\\"", stdout); break;
      case '\\': std::fputs("\\\\", stdout); break;
      default: std::putchar(*p); break;
    }
  }
  std::puts("\"");
}
}  // namespace

int main() {
  using namespace domainrm;
  std::puts("$quote \"");
  std::puts("$set 1");
  for (int i = 1; i < kMsgCount; ++i) put(i, cu_mesgtbl_DomainRM_set[i]);
  std::puts("$set 9");
  // Two templates share a description number: each number once, ascending.
  for (int num = 1; num < 100; ++num) {
    for (int t = 0; t < kTemplateCount; ++t)
      if (fc_errtbl_DomainRM[t].fc_msg_num == num) {
        put(num, fc_errtbl_DomainRM[t].fc_default_desc);
        break;
      }
    for (int k = 0; k < kDetailNameCount; ++k)
      if (kDetailNames[k].num == num) put(num, kDetailNames[k].text);
  }
  return 0;
}
