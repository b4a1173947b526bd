// Messages of tracereport: the catalogue text when installed, else the built-in default,
// formatted by the common utilities' formatter (catalogue texts are not trusted).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nl_types.h>

#include "report.h"
#include "vn/cu_msg.h"

extern "C" {
CU_MESGTBL_DECLARE(tracereport_set);
}
extern const unsigned tracereport_msg_count;

namespace tracereport {

const char* program_name = "tracereport";

namespace {

constexpr const char* kCatalog = "vn_tr.cat";
constexpr int kSet = 2;

// The argument array borrows the text pointers of args, which must outlive the call. Empty means
// that formatting failed or that the text itself is empty; message() treats both alike.
std::string format(const char* fmt, const std::vector<Arg>& args) {
  std::vector<cu_error_arg_t> a(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].is_text) {
      a[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      a[i].cu_arg_value.cu_arg_char_str = args[i].s.c_str();
    } else {
      a[i].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
      a[i].cu_arg_value.cu_arg_long_long = args[i].i;
    }
  }
  char* out = nullptr;
  if (cu_fmt_args_1(fmt, a.data(), static_cast<uint32_t>(a.size()), &out) != CU_FMT_OK)
    return std::string();
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

std::string message(int num, const std::vector<Arg>& args) {
  const char* dflt = cu_mesgtbl_text_1(cu_mesgtbl_tracereport_set, tracereport_msg_count, num,
                                       cu_badid_tracereport_set);
  nl_catd cd;
  do {
    cd = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
  } while (cd == reinterpret_cast<nl_catd>(-1) && errno == EINTR);
  const char* text;
  do {
    // Cleared on each round because the loop tests errno: an EINTR left by an earlier call would
    // otherwise repeat it without end.
    errno = 0;
    text = cu_catgets_1(cd, kSet, num, dflt);
  } while (errno == EINTR);
  std::string s;
  if (!text) {
    std::fprintf(stderr, "No message text found for message %d\n", num);
  } else {
    s = format(text, args);
    // A catalogue text that does not suit the arguments falls back to the built-in one.
    if (s.empty() && text != dflt && dflt) s = format(dflt, args);
    // Without arguments there is nothing to fill in, so the raw text can stand in for a failed
    // formatting.
    if (s.empty() && args.empty()) s = text;
  }
  if (cd != reinterpret_cast<nl_catd>(-1)) catclose(cd);
  return s;
}

void output_message(int num, const std::vector<Arg>& args) {
  std::string s = message(num, args);
  std::fputs(s.c_str(), stderr);
}

// The error number comes in as a parameter because message() may change errno. The text is cut to
// 127 bytes before the system's wording is added: 200 bytes become 127 plus that wording and a
// newline.
void output_sys_message(int num, const std::vector<Arg>& args, int err) {
  std::string s = message(num, args);
  if (s.size() > 127) s.resize(127);
  s += std::strerror(err);
  s += '\n';
  std::fputs(s.c_str(), stderr);
}

}  // namespace tracereport
