// The message formatter on hostile formats: the first bytes choose the argument types, the
// rest is the format. Whatever the format, the formatter must return a code, never read an
// argument it was not given, never dereference a value that is not a text, and keep its text
// bounded. Error packaging reads the same formats as default texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace {
constexpr size_t kArgs = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kArgs) return 0;
  std::string fmt(reinterpret_cast<const char *>(data + kArgs), size - kArgs);
  fmt = fmt.c_str();  // the format ends at its first NUL, as a C text would

  static const char text[] = "text";
  cu_error_arg_t args[kArgs] = {};
  vn_structured_data_element_t ins[kArgs] = {};
  uint32_t count = data[0] % (kArgs + 1);
  for (size_t i = 0; i < kArgs; ++i) {
    uint8_t b = data[i];
    args[i].cu_arg_type = static_cast<cu_error_arg_type_t>(b % 7);
    cu_error_arg_value_t &v = args[i].cu_arg_value;
    switch (args[i].cu_arg_type) {
      case CU_ERROR_ARG_CHAR_STR: v.cu_arg_char_str = (b & 0x80) ? text : nullptr; break;
      case CU_ERROR_ARG_VOID_PTR: v.cu_arg_void_ptr = reinterpret_cast<void *>(uintptr_t{b}); break;
      case CU_ERROR_ARG_DOUBLE: v.cu_arg_double = b * 1.5e300; break;
      default: v.cu_arg_long_long = static_cast<long long>(b * 0x0101010101010101ULL); break;
    }
    ins[i].data_type = static_cast<vn_data_type_t>(b % 23);
    if (ins[i].data_type == VN_CHAR_PTR) ins[i].value.ptr_char = const_cast<char *>(text);
    else ins[i].value.ptr_void = reinterpret_cast<void *>(uintptr_t{1});  // must never be read
  }

  char *out = nullptr;
  int rc = cu_fmt_args_1(fmt.c_str(), args, count, &out);
  if (rc == CU_FMT_OK) {
    if (!out || std::strlen(out) > CU_FMT_MAX_OUTPUT) std::abort();
    cu_rel_errmsg_1(out);
  } else if (rc < CU_FMT_E_ARG || rc > CU_FMT_E_WIDTH) {
    std::abort();
  }
  out = nullptr;
  if (cu_fmt_msg_1(fmt.c_str(), ins, count, &out) == CU_FMT_OK) cu_rel_errmsg_1(out);

  // As a default text: packaging refuses or builds a record whose text can be made.
  cu_error_t *e = nullptr;
  if (cu_apkg_error_1(&e, 1, nullptr, "none.cat", 1, 1, fmt.c_str(), args, count) == 0) {
    char *m = nullptr;
    if (cu_get_errmsg_1(e, &m) != 0 || !m) std::abort();
    cu_rel_errmsg_1(m);
    cu_rel_error_1(e);
  }
  return 0;
}
