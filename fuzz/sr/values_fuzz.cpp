// The registry commands' value syntax and column definitions on arbitrary text: the first
// byte picks the type (or, 0xff, a column-definition operand).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "srcli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The messages of the code under test go to a null stream; descriptor 2 stays where it is,
  // so that sanitizer reports are seen.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(std::char_traits<char>::length(text.c_str()));
  srcli_set_exitcode(0);
  if (data[0] == 0xff) {
    std::string table;
    std::vector<sr_column_t> cols;
    srcli_parse_coldefs(text.c_str(), "::", true, table, cols);
    srcli_free_columns(cols);
    return 0;
  }
  int type = data[0] % 24;
  static const sr_sd_field_t kFields[2] = {{VN_INT32, const_cast<char*>("a")}, {VN_CHAR_PTR, const_cast<char*>("b")}};
  alignas(sr_sd_def_t) static unsigned char block[sizeof(sr_sd_def_t) + sizeof kFields];
  auto* def = reinterpret_cast<sr_sd_def_t*>(block);
  def->count = 2;
  for (int i = 0; i < 2; ++i) def->fields[i] = kFields[i];
  const char* cur = text.c_str();
  vn_value_t v{};
  if (srcli_string_to_value(&v, &cur, type, ",]", def) == 0) {
    if (cur < text.c_str() || cur > text.c_str() + text.size()) __builtin_trap();
    srcli_free_value(type, v);
  }
  return 0;
}
