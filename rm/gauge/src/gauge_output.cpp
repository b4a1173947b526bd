// The output syntax of sensor commands, read through the bounded reader.
#include "vn/gauge_output.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <type_traits>

#include "vn/bytes.h"

namespace gauge {

namespace {

// The keywords in byte order, for the binary search.
struct Keyword {
  const char* name;
  DynId id;
};
constexpr Keyword sortedNames[] = {{"Float32", kFloat32}, {"Float64", kFloat64},   {"Int32", kInt32},
                               {"Int64", kInt64},     {"Quantum", kQuantum},   {"SavedData", kSavedDataKw},
                               {"String", kString},   {"Uint32", kUint32},     {"Uint64", kUint64}};

int find_keyword(std::string_view k) {
  size_t lo = 0, hi = sizeof sortedNames / sizeof sortedNames[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = k.compare(sortedNames[mid].name);
    if (c == 0) return sortedNames[mid].id;
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return -1;
}

// The C library's space characters, whatever the process locale.
bool is_space(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : r_(s.data(), s.size()) {}
  bool end() const { return r_.empty(); }
  uint8_t peek() const { return r_.empty() ? 0 : *r_.current(); }
  size_t pos() const { return r_.position(); }
  void skip_space() {
    while (!r_.empty() && is_space(peek())) r_.skip(1);
  }
  // The run up to whitespace (or `stop` when non-zero), at most kMaxToken bytes; false when longer.
  bool token(char stop, char (&out)[kMaxToken + 1], size_t& len) {
    len = 0;
    while (!r_.empty() && !is_space(peek()) && !(stop && peek() == uint8_t(stop))) {
      if (len == kMaxToken) return false;
      uint8_t c;
      r_.u8(c);
      out[len++] = char(c);
    }
    out[len] = 0;
    return true;
  }
  bool take(uint8_t& c) { return r_.u8(c); }

 private:
  vn::Reader r_;
};

// The system's conversions with base 0; the whole text must be taken.
template <typename T>
bool convert(const char* s, size_t len, T& v) {
  if (len == 0) return false;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_same_v<T, int32_t>) {
    long long x = strtoll(s, &end, 0);
    v = x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : int32_t(x);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // As a 32-bit strtoul: a negative value is negated in 32 bits, too large ones clamp.
    unsigned long long x = strtoull(s, &end, 0);
    bool neg = s[0] == '-';
    unsigned long long mag = neg ? 0ull - x : x;
    if (errno == ERANGE || mag > UINT32_MAX) v = UINT32_MAX;
    else v = neg ? uint32_t(0u - uint32_t(mag)) : uint32_t(mag);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v = strtoll(s, &end, 0);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    v = strtoull(s, &end, 0);
  } else if constexpr (std::is_same_v<T, float>) {
    v = float(strtod(s, &end));
  } else {
    v = strtod(s, &end);
  }
  return end == s + len;
}

bool parse(std::string_view text, SensorOutput& o) {
  Cursor c(text);
  char tok[kMaxToken + 1];
  size_t len;
  for (;;) {
    c.skip_space();
    if (c.end()) return true;
    if (!c.token('=', tok, len) || len == 0) return false;
    int id = find_keyword({tok, len});
    if (id < 0) return false;
    ++o.keywords;
    if (id == kQuantum) {
      o.found |= uint16_t(1u << kQuantum);
      continue;
    }
    c.skip_space();
    uint8_t ch;
    if (!c.take(ch) || ch != '=') return false;
    c.skip_space();
    if (c.end()) return false;
    if (id == kString || id == kSavedDataKw) {
      uint8_t q;
      c.take(q);
      if (q != '\'' && q != '"') return false;
      size_t start = c.pos();
      bool escaped = false;
      for (;;) {
        if (!c.take(ch)) return false;
        if (escaped) escaped = false;
        else if (ch == '\\') escaped = true;
        else if (ch == q) break;
      }
      size_t n = c.pos() - 1 - start;
      if (id == kString) o.stringStart = start, o.stringLen = n;
      else o.savedStart = start, o.savedLen = n;
    } else {
      if (!c.token(0, tok, len)) return false;
      bool ok = false;
      switch (id) {
        case kInt32: ok = convert(tok, len, o.int32); break;
        case kUint32: ok = convert(tok, len, o.uint32); break;
        case kInt64: ok = convert(tok, len, o.int64); break;
        case kUint64: ok = convert(tok, len, o.uint64); break;
        case kFloat32: ok = convert(tok, len, o.float32); break;
        default: ok = convert(tok, len, o.float64); break;
      }
      if (!ok) return false;
    }
    o.found |= uint16_t(1u << id);
  }
}

}  // namespace

SensorOutput parse_sensor_output(std::string_view out) {
  std::string_view text = out.substr(0, std::min(out.size(), out.find('\0')));
  SensorOutput o;
  if (!parse(text, o)) o = SensorOutput{};
  if (o.keywords == 0) {
    o.found |= uint16_t(1u << kString);
    o.stringStart = 0;
    o.stringLen = text.size();
  }
  return o;
}

}  // namespace gauge
