// The message formatter. Formats come from catalogues and files that users can edit, so each
// conversion is parsed here, checked against the argument it names, and rebuilt as a
// single-value printf call whose spec we wrote ourselves: the C library never sees a format
// that could read a missing argument or write through %n.
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "cu_fmt_internal.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace vn::cu {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at p (bounded: anything past `cap` reads as cap + 1).
int read_number(const char *&p, int cap) {
  long v = 0;
  while (is_digit(*p)) {
    if (v <= cap) v = v * 10 + (*p - '0');
    ++p;
  }
  return v > cap ? cap + 1 : static_cast<int>(v);
}

enum class Mode { Unknown, Numbered, Sequential };

// Sets the numbering mode or reports a mix.
bool take_mode(Mode &mode, Mode m) {
  if (mode == Mode::Unknown) mode = m;
  return mode == m;
}

// Reads "m$" after "%" or "*" in numbered mode. p points at the first digit.
// Returns the 0-based index, -1 when there is no "n$" at p, or -2 for a bad index.
int read_index(const char *&p) {
  const char *q = p;
  if (!is_digit(*q)) return -1;
  int n = read_number(q, CU_ERROR_MAX_ARGS);
  if (*q != '$') return -1;
  p = q + 1;
  if (n < 1 || n > CU_ERROR_MAX_ARGS) return -2;
  return n - 1;
}

struct Parser {
  const char *fmt;
  FmtParse &out;
  Mode mode = Mode::Unknown;
  int next = 0;  // next sequential argument

  int fail(int code, const char *at) {
    out.err_pos = static_cast<size_t>(at - fmt);
    return code;
  }

  void use(int idx) {
    if (idx + 1 > out.nargs) out.nargs = idx + 1;
  }

  // Width or precision from an argument ("*" or "*m$"); p points just past "*".
  int star(const char *&p, const char *pct, int &arg) {
    int idx = read_index(p);
    if (idx == -2) return fail(CU_FMT_E_INDEX, pct);
    if (idx >= 0) {
      if (!take_mode(mode, Mode::Numbered)) return fail(CU_FMT_E_MIXED, pct);
    } else {
      if (!take_mode(mode, Mode::Sequential)) return fail(CU_FMT_E_MIXED, pct);
      if (next >= CU_ERROR_MAX_ARGS) return fail(CU_FMT_E_INDEX, pct);
      idx = next++;
    }
    arg = idx;
    use(idx);
    return CU_FMT_OK;
  }

  int conversion(const char *&p) {
    const char *pct = p;
    FmtConv c;
    c.pos = static_cast<size_t>(p - fmt);
    ++p;
    int idx = read_index(p);
    if (idx == -2) return fail(CU_FMT_E_INDEX, pct);
    if (idx >= 0 && !take_mode(mode, Mode::Numbered)) return fail(CU_FMT_E_MIXED, pct);
    while (*p && std::strchr("-+ #0'", *p)) {
      if (c.flags.find(*p) == std::string::npos) c.flags += *p;
      ++p;
    }
    if (*p == '*') {
      ++p;
      if (int rc = star(p, pct, c.width_arg); rc != CU_FMT_OK) return rc;
    } else if (is_digit(*p)) {
      c.width = read_number(p, CU_FMT_MAX_WIDTH);
      if (c.width > CU_FMT_MAX_WIDTH) return fail(CU_FMT_E_WIDTH, pct);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        if (int rc = star(p, pct, c.prec_arg); rc != CU_FMT_OK) return rc;
      } else {
        c.prec = read_number(p, CU_FMT_MAX_WIDTH);
        if (c.prec > CU_FMT_MAX_WIDTH) return fail(CU_FMT_E_WIDTH, pct);
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        c.len = LenMod::h;
        if (*p == 'h') { ++p; c.len = LenMod::hh; }
        break;
      case 'l':
        ++p;
        c.len = LenMod::l;
        if (*p == 'l') { ++p; c.len = LenMod::ll; }
        break;
      case 'q': ++p; c.len = LenMod::ll; break;
      case 'j': ++p; c.len = LenMod::j; break;
      case 'z': ++p; c.len = LenMod::z; break;
      case 't':
        // A length modifier before an integer conversion, else the time conversion.
        if (p[1] && std::strchr("diouxXn", p[1])) { ++p; c.len = LenMod::t; }
        break;
      case 'L': ++p; c.len = LenMod::L; break;
      default: break;
    }
    c.conv = *p;
    if (c.conv == 'n') return fail(CU_FMT_E_PERCENT_N, pct);
    if (c.conv == 0) return fail(CU_FMT_E_SPEC, pct);
    if (std::strchr("diouxXc", c.conv)) c.cls = ArgClass::Int;
    else if (std::strchr("eEfFgGaA", c.conv)) c.cls = ArgClass::Double;
    else if (c.conv == 's') c.cls = ArgClass::Str;
    else if (c.conv == 'p') c.cls = ArgClass::Ptr;
    else if (c.conv == 't') c.cls = ArgClass::Time;
    else return fail(CU_FMT_E_SPEC, pct);
    ++p;
    cu_error_arg_type_t t;
    if (!vararg_type(c, t)) return fail(CU_FMT_E_SPEC, pct);
    if (idx < 0) {
      if (!take_mode(mode, Mode::Sequential)) return fail(CU_FMT_E_MIXED, pct);
      if (next >= CU_ERROR_MAX_ARGS) return fail(CU_FMT_E_INDEX, pct);
      idx = next++;
    }
    c.arg = idx;
    use(idx);
    c.plain = c.flags.empty() && c.width < 0 && c.width_arg < 0 && c.prec < 0 && c.prec_arg < 0 &&
              std::strchr("sdiu", c.conv);
    c.end = static_cast<size_t>(p - fmt);
    out.convs.push_back(std::move(c));
    return CU_FMT_OK;
  }

  int run() {
    for (const char *p = fmt; *p;) {
      if (*p != '%') { ++p; continue; }
      if (p[1] == '%') { p += 2; out.literal_pct = true; continue; }
      if (int rc = conversion(p); rc != CU_FMT_OK) return rc;
    }
    return CU_FMT_OK;
  }
};

// An argument read as a signed 64-bit value; false when it is not an integer.
bool int_value(const cu_error_arg_t &a, long long &v) {
  switch (arg_type(a)) {
    case CU_ERROR_ARG_INT: v = a.cu_arg_value.cu_arg_int; return true;
    case CU_ERROR_ARG_LONG: v = a.cu_arg_value.cu_arg_long; return true;
    case CU_ERROR_ARG_LONG_LONG: v = a.cu_arg_value.cu_arg_long_long; return true;
    default: return false;
  }
}

// Narrows v as the conversion's length modifier says, as printf would.
long long narrow_signed(long long v, LenMod len) {
  switch (len) {
    case LenMod::hh: return static_cast<signed char>(v);
    case LenMod::h: return static_cast<short>(v);
    case LenMod::None: return static_cast<int>(v);
    default: return v;  // l ll j z t: 64 bits here
  }
}
unsigned long long narrow_unsigned(long long v, LenMod len) {
  switch (len) {
    case LenMod::hh: return static_cast<unsigned char>(v);
    case LenMod::h: return static_cast<unsigned short>(v);
    case LenMod::None: return static_cast<unsigned int>(v);
    default: return static_cast<unsigned long long>(v);
  }
}

// A conversion spec we built ourselves (at most "%" + six flags + two numbers + "ll" + the
// conversion), kept on the stack.
struct Spec {
  char b[48];
  size_t n = 0;
  void add(char c) { b[n++] = c; }
  void add(const char *s) {
    while (*s) b[n++] = *s++;
  }
  void num(int v) {
    char t[12];
    auto r = std::to_chars(t, t + sizeof t, v);
    for (const char *q = t; q < r.ptr; ++q) b[n++] = *q;
  }
  const char *c_str() {
    b[n] = 0;
    return b;
  }
};

template <typename T>
bool append_one(std::string &out, Spec &spec, T value) {
  const char *f = spec.c_str();
  char small[256];
  int n = std::snprintf(small, sizeof small, f, value);
  if (n < 0) return false;
  if (out.size() + static_cast<size_t>(n) > CU_FMT_MAX_OUTPUT) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return true;
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, f, value);
  out.resize(at + static_cast<size_t>(n));
  return true;
}

bool append_text(std::string &out, const char *s, size_t n) {
  if (out.size() + n > CU_FMT_MAX_OUTPUT) return false;
  out.append(s, n);
  return true;
}

// Appends literal text between conversions, turning "%%" into "%".
bool append_literal(std::string &out, const char *s, size_t n) {
  while (n > 0) {
    const char *pct = static_cast<const char *>(std::memchr(s, '%', n));
    if (!pct) return append_text(out, s, n);
    size_t k = static_cast<size_t>(pct - s) + 1;  // up to and with the '%'
    if (!append_text(out, s, k)) return false;
    if (k < n && s[k] == '%') ++k;  // "%%" stands for one
    s += k;
    n -= k;
  }
  return true;
}

// The usual %s, %d, %i or %u (FmtConv::plain): the value's own text, with no flags, width or
// precision to work out. Kept apart from format_conv so that the common case pays for none of
// its set-up.
int plain_conv(const FmtConv &c, const cu_error_arg_t *args, uint32_t arg_cnt, std::string &out,
               size_t &err_pos) {
  err_pos = c.pos;
  if (c.arg < 0 || static_cast<uint32_t>(c.arg) >= arg_cnt) return CU_FMT_E_INDEX;
  const cu_error_arg_t &a = args[c.arg];
  if (c.conv == 's') {
    if (arg_type(a) != CU_ERROR_ARG_CHAR_STR) return CU_FMT_E_TYPE;
    const char *s = a.cu_arg_value.cu_arg_char_str;
    if (!s) s = "(null)";
    return append_text(out, s, std::strlen(s)) ? CU_FMT_OK : CU_FMT_E_NOMEM;
  }
  long long v = 0;
  if (!int_value(a, v)) return CU_FMT_E_TYPE;
  char t[24];
  auto r = c.conv == 'u' ? std::to_chars(t, t + sizeof t, narrow_unsigned(v, c.len))
                         : std::to_chars(t, t + sizeof t, narrow_signed(v, c.len));
  return append_text(out, t, static_cast<size_t>(r.ptr - t)) ? CU_FMT_OK : CU_FMT_E_NOMEM;
}

int format_conv(const FmtConv &c, const cu_error_arg_t *args, uint32_t arg_cnt,
                std::string &out, size_t &err_pos) {
  err_pos = c.pos;
  auto arg = [&](int i) -> const cu_error_arg_t * {
    return (i >= 0 && static_cast<uint32_t>(i) < arg_cnt) ? &args[i] : nullptr;
  };
  bool minus = false;  // a "-" from a negative width argument
  int width = c.width;
  int prec = c.prec;
  long long v = 0;
  if (c.width_arg >= 0) {
    const cu_error_arg_t *a = arg(c.width_arg);
    if (!a) return CU_FMT_E_INDEX;
    if (!int_value(*a, v)) return CU_FMT_E_TYPE;
    v = static_cast<int>(v);
    if (v < 0) {  // as printf: a negative width is a "-" flag
      if (c.flags.find('-') == std::string::npos) minus = true;
      v = -v;
    }
    if (v > CU_FMT_MAX_WIDTH) return CU_FMT_E_WIDTH;
    width = static_cast<int>(v);
  }
  if (c.prec_arg >= 0) {
    const cu_error_arg_t *a = arg(c.prec_arg);
    if (!a) return CU_FMT_E_INDEX;
    if (!int_value(*a, v)) return CU_FMT_E_TYPE;
    v = static_cast<int>(v);
    if (v > CU_FMT_MAX_WIDTH) return CU_FMT_E_WIDTH;
    prec = v < 0 ? -1 : static_cast<int>(v);  // negative: as if none was given
  }
  const cu_error_arg_t *a = arg(c.arg);
  if (!a) return CU_FMT_E_INDEX;
  // A bare %s, %d, %i or %u (the usual conversions of messages) is the value's own text.
  const bool bare = c.flags.empty() && !minus && width < 0 && prec < 0;

  // Flags and precisions that C leaves undefined for a conversion are dropped (glibc
  // ignores them too), so the rebuilt spec is always a defined one.
  Spec spec;
  spec.add('%');
  for (char f : c.flags) {
    if ((f == '#' && !std::strchr("oxXaAeEfFgG", c.conv)) ||
        (f == '0' && !std::strchr("diouxXaAeEfFgG", c.conv)) ||
        (f == '\'' && !std::strchr("diufFgG", c.conv)))
      continue;
    spec.add(f);
  }
  if (minus) spec.add('-');
  if (width >= 0) spec.num(width);
  if (prec >= 0 && c.conv != 'c' && c.conv != 'p') {
    spec.add('.');
    spec.num(prec);
  }
  bool ok = false;
  switch (c.cls) {
    case ArgClass::Int:
      if (!int_value(*a, v)) return CU_FMT_E_TYPE;
      if (c.conv == 'c') {
        spec.add('c');
        ok = append_one(out, spec, static_cast<int>(static_cast<unsigned char>(v)));
      } else if (bare && (c.conv == 'd' || c.conv == 'i' || c.conv == 'u')) {
        char t[24];
        auto r = c.conv == 'u' ? std::to_chars(t, t + sizeof t, narrow_unsigned(v, c.len))
                               : std::to_chars(t, t + sizeof t, narrow_signed(v, c.len));
        ok = append_text(out, t, static_cast<size_t>(r.ptr - t));
      } else if (c.conv == 'd' || c.conv == 'i') {
        spec.add("lld");
        ok = append_one(out, spec, narrow_signed(v, c.len));
      } else {
        spec.add("ll");
        spec.add(c.conv);
        ok = append_one(out, spec, narrow_unsigned(v, c.len));
      }
      break;
    case ArgClass::Double:
      if (arg_type(*a) != CU_ERROR_ARG_DOUBLE) return CU_FMT_E_TYPE;
      spec.add(c.conv);
      ok = append_one(out, spec, a->cu_arg_value.cu_arg_double);
      break;
    case ArgClass::Str: {
      if (arg_type(*a) != CU_ERROR_ARG_CHAR_STR) return CU_FMT_E_TYPE;
      const char *s = a->cu_arg_value.cu_arg_char_str;
      if (!s) s = "(null)";
      if (bare) {
        ok = append_text(out, s, std::strlen(s));
      } else {
        spec.add('s');
        ok = append_one(out, spec, s);
      }
      break;
    }
    case ArgClass::Ptr:
      if (arg_type(*a) != CU_ERROR_ARG_VOID_PTR) return CU_FMT_E_TYPE;
      spec.add('p');
      ok = append_one(out, spec, a->cu_arg_value.cu_arg_void_ptr);
      break;
    case ArgClass::Time: {
      if (!int_value(*a, v)) return CU_FMT_E_TYPE;
      time_t sec = time_t(v / 1000000);
      long long usec = v % 1000000;
      if (usec < 0) usec += 1000000, --sec;
      struct tm tmv;
      char when[64];
      if (!localtime_r(&sec, &tmv) || strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &tmv) == 0) return CU_FMT_E_TYPE;
      std::string text = std::string(when) + " " + std::to_string(1000000 + usec).substr(1);
      spec.add('s');
      ok = append_one(out, spec, text.c_str());
      break;
    }
  }
  return ok ? CU_FMT_OK : CU_FMT_E_NOMEM;
}

// The formatter's own messages: catalogue "vn_cu.cat", set 1, number = result code.
const char *const fmt_defaults[] = {
    "Reserved: DO NOT USE!",
    "2600-101 The message formatter was called with an incorrect argument.\n",
    "2600-102 Memory could not be obtained for a message text, or the text is longer than "
    "%1$d bytes.\n",
    "2600-103 The message text has a conversion that is not valid or not "
    "supported at position %1$d.\n",
    "2600-104 The message text has a %%n conversion at position %1$d; it is "
    "not honoured.\n",
    "2600-105 The message text mixes numbered and unnumbered conversions at "
    "position %1$d.\n",
    "2600-106 The conversion at position %1$d of the message text names an "
    "argument that was not given (%2$d arguments were given).\n",
    "2600-107 The conversion at position %1$d of the message text does not "
    "match the type of its argument.\n",
    "2600-108 The conversion at position %1$d of the message text has a width "
    "or precision greater than %2$d.\n",
};

int record(int code, size_t pos, uint32_t arg_cnt) {
  int p = static_cast<int>(pos) + 1;
  const char *text = fmt_defaults[code];
  switch (code) {
    case CU_FMT_E_ARG: cu_set_error_1(code, nullptr, "vn_cu.cat", 1, code, text); break;
    case CU_FMT_E_NOMEM:
      cu_set_error_1(code, nullptr, "vn_cu.cat", 1, code, text,
                     static_cast<int>(CU_FMT_MAX_OUTPUT));
      break;
    case CU_FMT_E_INDEX:
      cu_set_error_1(code, nullptr, "vn_cu.cat", 1, code, text, p, static_cast<int>(arg_cnt));
      break;
    case CU_FMT_E_WIDTH:
      cu_set_error_1(code, nullptr, "vn_cu.cat", 1, code, text, p, CU_FMT_MAX_WIDTH);
      break;
    default: cu_set_error_1(code, nullptr, "vn_cu.cat", 1, code, text, p); break;
  }
  return code;
}

char *to_malloc(const std::string &s) {
  char *m = static_cast<char *>(std::malloc(s.size() + 1));
  if (m) std::memcpy(m, s.c_str(), s.size() + 1);
  return m;
}

}  // namespace

int parse_format(const char *fmt, FmtParse &out) {
  out = FmtParse{};
  if (!fmt) return CU_FMT_E_ARG;
  Parser p{fmt, out};
  return p.run();
}

bool vararg_type(const FmtConv &c, cu_error_arg_type_t &type) {
  switch (c.cls) {
    case ArgClass::Int:
      if (c.conv == 'c') {
        type = CU_ERROR_ARG_INT;
        return c.len == LenMod::None;
      }
      switch (c.len) {
        case LenMod::None: case LenMod::hh: case LenMod::h: type = CU_ERROR_ARG_INT; return true;
        case LenMod::l: case LenMod::z: case LenMod::t: type = CU_ERROR_ARG_LONG; return true;
        case LenMod::ll: case LenMod::j: type = CU_ERROR_ARG_LONG_LONG; return true;
        case LenMod::L: return false;
      }
      return false;
    case ArgClass::Double:
      type = CU_ERROR_ARG_DOUBLE;
      return c.len == LenMod::None || c.len == LenMod::l;
    case ArgClass::Str:
      type = CU_ERROR_ARG_CHAR_STR;
      return c.len == LenMod::None;
    case ArgClass::Ptr:
      type = CU_ERROR_ARG_VOID_PTR;
      return c.len == LenMod::None;
    case ArgClass::Time:
      type = CU_ERROR_ARG_LONG_LONG;
      return c.len == LenMod::None;
  }
  return false;
}

namespace {

// Formats parsed before, by this thread: a listing formats the same few texts for every one of
// its records. Only short texts are kept, and only a few.
struct ParseCache {
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxText = 4096;
  struct Entry {
    std::string text;
    FmtParse fp;
    int rc = CU_FMT_OK;
    bool valid = false;
    bool plain = false;  // all_plain()
    uint64_t stamp = 0;  // changes whenever the entry takes another text
  };
  Entry e[kEntries];
  size_t used = 0, next = 0, last = 0;
  uint64_t stamps = 0;

  // A text whose conversions are all plain (FmtConv::plain) and that holds no "%%": the
  // formatter into a caller's text takes it without the general conversion set-up.
  static bool all_plain(const Entry &x) {
    if (x.rc != CU_FMT_OK || x.fp.literal_pct) return false;
    for (const FmtConv &c : x.fp.convs)
      if (!c.plain) return false;
    return true;
  }

  // The entry of fmt; n becomes its length. A text too long to keep is parsed into `scratch`
  // (made only then: the common call sets nothing up for it).
  const Entry &get(const char *fmt, size_t &n, std::unique_ptr<Entry> &scratch) {
    // Most calls format the text of the call before: one comparison, no measuring.
    if (e[last].valid && std::strcmp(e[last].text.c_str(), fmt) == 0) {
      n = e[last].text.size();
      return e[last];
    }
    n = std::strlen(fmt);
    for (size_t i = 0; i < used; ++i)
      if (e[i].valid && e[i].text.size() == n && std::memcmp(e[i].text.data(), fmt, n) == 0) return e[last = i];
    if (n > kMaxText) scratch = std::make_unique<Entry>();
    Entry &slot = scratch ? *scratch : e[next];
    slot.valid = false;  // until parsed whole (a parse may run out of memory)
    slot.stamp = ++stamps;
    slot.rc = parse_format(fmt, slot.fp);
    slot.plain = all_plain(slot);
    if (scratch) return slot;
    slot.text.assign(fmt, n);
    slot.valid = true;
    last = next;
    next = (next + 1) % kEntries;
    if (used < kEntries) ++used;
    return slot;
  }
};

thread_local ParseCache tl_cache;

}  // namespace

int format_args(const char *fmt, const cu_error_arg_t *args, uint32_t arg_cnt, std::string &out,
                size_t *err_pos) {
  size_t pos_local = 0;
  size_t &pos = err_pos ? *err_pos : pos_local;
  out.clear();
  if (!fmt || (arg_cnt > 0 && !args)) return CU_FMT_E_ARG;
  std::unique_ptr<ParseCache::Entry> scratch;
  size_t n = 0;
  const ParseCache::Entry &pe = tl_cache.get(fmt, n, scratch);
  const FmtParse &fp = pe.fp;
  if (pe.rc != CU_FMT_OK) {
    pos = fp.err_pos;
    return pe.rc;
  }
  if (const size_t want = n + 16 * fp.convs.size(); out.capacity() < want) out.reserve(want);
  // Without a "%%" the literal text goes out as it is.
  auto literal = fp.literal_pct ? append_literal : append_text;
  size_t at = 0;
  for (const FmtConv &c : fp.convs) {
    if (c.pos > at && !literal(out, fmt + at, c.pos - at)) {
      pos = c.pos;
      return CU_FMT_E_NOMEM;
    }
    int rc = c.plain ? plain_conv(c, args, arg_cnt, out, pos) : format_conv(c, args, arg_cnt, out, pos);
    if (rc != CU_FMT_OK) return rc;
    at = c.end;
  }
  if (n > at && !literal(out, fmt + at, n - at)) return CU_FMT_E_NOMEM;
  return CU_FMT_OK;
}

}  // namespace vn::cu

namespace vn::cu {
namespace {
// The thread's own text buffer, kept between calls unless it grew large.
thread_local std::string tl_text;
void shrink_text() {
  if (tl_text.capacity() > 65536) std::string().swap(tl_text);
}

int format_recorded(const char *fmt, const cu_error_arg_t *args, uint32_t arg_cnt, std::string &text) {
  size_t err_pos = 0;
  int rc;
  try {
    rc = format_args(fmt, args, arg_cnt, text, &err_pos);
  } catch (const std::bad_alloc &) {
    rc = CU_FMT_E_NOMEM;
  }
  return rc == CU_FMT_OK ? rc : record(rc, err_pos, arg_cnt);
}
}  // namespace
}  // namespace vn::cu

extern "C" int cu_fmt_args_1(const char *fmt, const cu_error_arg_t *args, uint32_t arg_cnt,
                             char **out) {
  if (!out) return vn::cu::record(CU_FMT_E_ARG, 0, arg_cnt);
  // Built in the thread's buffer and handed out as one malloc block.
  std::string &text = vn::cu::tl_text;
  struct Shrink {
    ~Shrink() { vn::cu::shrink_text(); }
  } shrink;
  if (int rc = vn::cu::format_recorded(fmt, args, arg_cnt, text); rc != CU_FMT_OK) return rc;
  char *m = vn::cu::to_malloc(text);
  if (!m) return vn::cu::record(CU_FMT_E_NOMEM, 0, arg_cnt);
  *out = m;
  return CU_FMT_OK;
}

namespace vn::cu {
namespace {

// An audit insert as an error argument. Types no conversion may print become reserved
// arguments, so their pointers are never followed.
cu_error_arg_t insert_arg(const vn_structured_data_element_t &in) {
  const vn_value_t &v = in.value;
  switch (in.data_type) {
    case VN_INT32: return {CU_ERROR_ARG_INT, {.cu_arg_int = v.val_int32}};
    case VN_UINT32: return {CU_ERROR_ARG_LONG_LONG, {.cu_arg_long_long = v.val_uint32}};
    case VN_INT64: return {CU_ERROR_ARG_LONG_LONG, {.cu_arg_long_long = v.val_int64}};
    case VN_UINT64:
      return {CU_ERROR_ARG_LONG_LONG, {.cu_arg_long_long = static_cast<long long>(v.val_uint64)}};
    case VN_FLOAT32: return {CU_ERROR_ARG_DOUBLE, {.cu_arg_double = v.val_float32}};
    case VN_FLOAT64: return {CU_ERROR_ARG_DOUBLE, {.cu_arg_double = v.val_float64}};
    case VN_CHAR_PTR: return {CU_ERROR_ARG_CHAR_STR, {.cu_arg_char_str = v.ptr_char}};
    default: return {CU_ERROR_ARG_RESERVED, {.cu_arg_long_long = 0}};
  }
}

}  // namespace
}  // namespace vn::cu

namespace vn::cu {
namespace {
// The first CU_ERROR_MAX_ARGS inserts as arguments (only those can be named by a conversion).
uint32_t insert_args(const vn_structured_data_element_t *inserts, uint32_t count, cu_error_arg_t *args) {
  uint32_t n = count > CU_ERROR_MAX_ARGS ? CU_ERROR_MAX_ARGS : count;
  for (uint32_t i = 0; i < n; ++i) args[i] = insert_arg(inserts[i]);
  return n;
}
}  // namespace

int format_msg(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string_view &out) {
  if (count > 0 && !inserts) return record(CU_FMT_E_ARG, 0, count);
  cu_error_arg_t args[CU_ERROR_MAX_ARGS];
  uint32_t n = insert_args(inserts, count, args);
  shrink_text();  // before, not after: the text stays until the thread's next call
  if (int rc = format_recorded(fmt, args, n, tl_text); rc != CU_FMT_OK) return rc;
  out = tl_text;
  return CU_FMT_OK;
}

namespace {

// A plain conversion's insert as insert_arg and plain_conv would have it: a text (p, k), or
// digits made in t; false when it does not suit (the general path then reports why). `len`: a
// text insert's length with its NUL as its decoder measured it (0: not known, measured here).
bool plain_insert(const FmtConv &c, const vn_structured_data_element_t &in, const char *&p, size_t &k, char (&t)[24],
                  uint32_t len = 0) {
  const vn_value_t &v = in.value;
  if (c.conv == 's') {
    if (in.data_type != VN_CHAR_PTR) return false;
    p = v.ptr_char ? v.ptr_char : "(null)";
    k = len && v.ptr_char ? len - 1 : std::strlen(p);
    return true;
  }
  long long x;
  switch (in.data_type) {
    case VN_INT32: x = v.val_int32; break;
    case VN_UINT32: x = v.val_uint32; break;
    case VN_INT64: x = v.val_int64; break;
    case VN_UINT64: x = static_cast<long long>(v.val_uint64); break;
    default: return false;
  }
  auto r = c.conv == 'u' ? std::to_chars(t, t + sizeof t, narrow_unsigned(x, c.len))
                         : std::to_chars(t, t + sizeof t, narrow_signed(x, c.len));
  p = t;
  k = static_cast<size_t>(r.ptr - t);
  return true;
}

bool append_plain_insert(const FmtConv &c, const vn_structured_data_element_t &in, std::string &out) {
  const char *p;
  size_t k;
  char t[24];
  if (!plain_insert(c, in, p, k, t)) return false;
  out.append(p, k);
  return true;
}

// The text of a format of plain conversions only, appended to out; false (out as it was)
// when the general path must do it.
bool append_plain(const ParseCache::Entry &pe, const char *fmt, size_t n, const vn_structured_data_element_t *inserts,
                  uint32_t count, std::string &out) {
  const size_t base = out.size();
  const uint32_t nargs = count > CU_ERROR_MAX_ARGS ? CU_ERROR_MAX_ARGS : count;
  try {
    size_t at = 0;
    bool ok = true;
    for (const FmtConv &c : pe.fp.convs) {
      if (c.pos > at) out.append(fmt + at, c.pos - at);
      if (static_cast<uint32_t>(c.arg) >= nargs || !append_plain_insert(c, inserts[c.arg], out)) {
        ok = false;
        break;
      }
      at = c.end;
    }
    if (ok && n > at) out.append(fmt + at, n - at);
    if (ok && out.size() - base <= CU_FMT_MAX_OUTPUT) return true;
  } catch (const std::bad_alloc &) {
  }
  out.resize(base);
  return false;
}

}  // namespace

int format_msg_into(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string &out) {
  if (fmt && (count == 0 || inserts)) {
    std::unique_ptr<ParseCache::Entry> scratch;
    size_t n = 0;
    const ParseCache::Entry &pe = tl_cache.get(fmt, n, scratch);
    if (pe.plain && append_plain(pe, fmt, n, inserts, count, out)) return CU_FMT_OK;
  }
  std::string_view text;
  int rc = format_msg(fmt, inserts, count, text);
  if (rc == CU_FMT_OK) out.append(text);
  return rc;
}

int format_msg_into(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string &out,
                    FormatMemo &memo) {
  if (fmt && fmt == memo.fmt && (count == 0 || inserts)) {
    const auto *pe = static_cast<const ParseCache::Entry *>(memo.entry);
    // Still the entry of that text: neither replaced nor the scratch of a long one.
    if (pe && pe->valid && pe->stamp == memo.stamp) {
      if (pe->plain && append_plain(*pe, fmt, pe->text.size(), inserts, count, out)) return CU_FMT_OK;
      return format_msg_into(fmt, inserts, count, out);
    }
  }
  memo = {};
  if (fmt && (count == 0 || inserts)) {
    std::unique_ptr<ParseCache::Entry> scratch;
    size_t n = 0;
    const ParseCache::Entry &pe = tl_cache.get(fmt, n, scratch);
    if (!scratch && pe.valid) memo = {fmt, &pe, pe.stamp};
    if (pe.plain && append_plain(pe, fmt, n, inserts, count, out)) return CU_FMT_OK;
  }
  return format_msg_into(fmt, inserts, count, out);
}

bool format_plain_to(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count,
                     const FormatMemo &memo, char *dst, size_t room, size_t &n, const uint32_t *lens) {
  if (!fmt || fmt != memo.fmt || (count && !inserts)) return false;
  const auto *pe = static_cast<const ParseCache::Entry *>(memo.entry);
  if (!pe || !pe->valid || pe->stamp != memo.stamp || !pe->plain) return false;
  // A longer text is append_plain's to refuse.
  if (room > CU_FMT_MAX_OUTPUT) room = CU_FMT_MAX_OUTPUT;
  const uint32_t nargs = count > CU_ERROR_MAX_ARGS ? CU_ERROR_MAX_ARGS : count;
  size_t at = 0, w = 0;
  auto put = [&](const char *p, size_t k) {
    if (k > room - w) return false;
    vn::copy_short(dst + w, p, k);
    w += k;
    return true;
  };
  for (const FmtConv &c : pe->fp.convs) {
    if (c.pos > at && !put(fmt + at, c.pos - at)) return false;
    if (static_cast<uint32_t>(c.arg) >= nargs) return false;
    const char *p;
    size_t k;
    char t[24];
    if (!plain_insert(c, inserts[c.arg], p, k, t, lens ? lens[c.arg] : 0) || !put(p, k)) return false;
    at = c.end;
  }
  const size_t flen = pe->text.size();
  if (flen > at && !put(fmt + at, flen - at)) return false;
  n = w;
  return true;
}

}  // namespace vn::cu

extern "C" int cu_fmt_msg_1(const char *fmt, const vn_structured_data_element_t *inserts,
                            uint32_t count, char **out) {
  if (count > 0 && !inserts) return vn::cu::record(CU_FMT_E_ARG, 0, count);
  cu_error_arg_t args[CU_ERROR_MAX_ARGS];
  uint32_t n = vn::cu::insert_args(inserts, count, args);
  return cu_fmt_args_1(fmt, args, n, out);
}
