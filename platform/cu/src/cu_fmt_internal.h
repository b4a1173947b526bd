// The message formatter's parser, shared by the formatter and by error packaging (which
// reads the default text to learn the types of printf-style arguments).
#ifndef VN_CU_FMT_INTERNAL_H
#define VN_CU_FMT_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace vn::cu {

// What an argument must be for a conversion.
// Time: %t, an integer of microseconds since the epoch shown as local time (audit templates).
enum class ArgClass { Int, Double, Str, Ptr, Time };

enum class LenMod { None, hh, h, l, ll, j, z, t, L };

// One conversion of a format. Argument indexes are 0-based; -1 for none.
struct FmtConv {
  size_t pos = 0;        // offset of its "%" in the format
  size_t end = 0;        // offset just past it
  int arg = -1;          // the value's argument
  int width = -1;        // a fixed width, or -1
  int width_arg = -1;    // the argument holding the width ("*")
  int prec = -1;         // a fixed precision, or -1
  int prec_arg = -1;     // the argument holding the precision
  std::string flags;     // "-+ #0'" as given (each at most once)
  LenMod len = LenMod::None;
  char conv = 0;
  ArgClass cls = ArgClass::Int;
  bool plain = false;    // %s, %d, %i or %u with no flag, width or precision
};

struct FmtParse {
  std::vector<FmtConv> convs;  // in format order; text between them is literal ("%%" excepted)
  int nargs = 0;               // 1 + the highest argument index used
  size_t err_pos = 0;          // offset of the failing "%"
  bool literal_pct = false;    // the literal text holds a "%%"
};

// Parses fmt. Returns CU_FMT_OK or a CU_FMT_E_* code (err_pos then set).
int parse_format(const char *fmt, FmtParse &out);

// The error-argument type that printf would read for a conversion's value (and for "*":
// CU_ERROR_ARG_INT). Returns false for a modifier this system does not carry (%Lf, %ls, %lc).
bool vararg_type(const FmtConv &c, cu_error_arg_type_t &type);

// An argument's type code as stored. A C caller (or a record rebuilt from a file) may leave
// any number there, and reading such a number through the C++ enum type is undefined: the
// code is read as the plain integer underneath.
inline int arg_type(const cu_error_arg_t &a) {
  std::underlying_type_t<cu_error_arg_type_t> t;
  std::memcpy(&t, &a.cu_arg_type, sizeof t);
  return static_cast<int>(t);
}

// Formats without recording the thread's error (for callers that are reporting it); on a
// failure *err_pos is the offset of the conversion at fault.
int format_args(const char *fmt, const cu_error_arg_t *args, uint32_t arg_cnt, std::string &out,
                size_t *err_pos = nullptr);

}  // namespace vn::cu

#endif
