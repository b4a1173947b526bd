// The expression library's matcher for "=~" and "!~": POSIX extended syntax, matching
// anywhere, through RE2, so that a pattern from a client costs time linear in the pattern and
// the text and memory within a fixed budget (the platform's regcomp is exponential on nested
// or stacked repetitions).
//
// Where RE2's POSIX mode and the C library's REG_EXTENDED part (an affected pattern either
// fails to compile, error 9, or means something else):
//  - back-references (\1), \w \W \s \S \b \B and (?flags) are refused;
//  - \< \> \` \' are the literal characters, and \n \t \r \f \v \a are control characters;
//  - a{,n} and a lone "{" are literal text, and no count may exceed 1000;
//  - collating elements [[.x.]] and equivalence classes [[=x=]] are not recognised, and a
//    backslash escapes inside brackets too;
//  - character classes such as [[:alpha:]] are ASCII only, also in a UTF-8 locale.
#include <re2/re2.h>

#include <cstdlib>
#include <new>

#include "expr_impl.h"

namespace vn_expr {

struct Regex {
  re2::RE2 re;
  Regex(const char *p, size_t n, const re2::RE2::Options &o) : re(re2::StringPiece(p, n), o) {}
};

namespace {

// A pattern's text, and its program and match cache together (RE2's own default is 8 MiB).
constexpr size_t kMaxPattern = 64 * 1024;
constexpr int64_t kMaxMem = 1 << 20;
// RE2 writes out x{n,m} as m copies before it measures the program against its budget, so
// the counts of all repetitions together are bounded first.
constexpr uint64_t kMaxRepeats = 100000;
constexpr const char *kTooLarge = "pattern too large - compile failed";

// The sum of the counts of every {n}, {n,} and {n,m} that is not escaped. Brackets are not
// told apart: a count inside them is only over-counted, which refuses sooner, never later.
uint64_t repeat_sum(const char *p, size_t n) {
  auto digits = [&](size_t &i, uint64_t &v) {
    size_t b = i;
    for (v = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
      if (v <= kMaxRepeats) v = v * 10 + uint64_t(p[i] - '0');
    return i > b;
  };
  uint64_t sum = 0;
  for (size_t i = 0; i < n && sum <= kMaxRepeats; ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '{') continue;
    size_t j = i + 1;
    uint64_t lo = 0, hi = 0;
    if (!digits(j, lo)) continue;
    if (j < n && p[j] == ',') ++j, digits(j, hi);
    if (j < n && p[j] == '}') sum += lo > hi ? lo : hi;
  }
  return sum;
}

// RE2's reason, cut as regerror's buffer was (it quotes the faulty part, which may be long),
// at a character boundary.
void reason(const std::string &s, char (&buf)[256]) {
  size_t n = s.size() < sizeof buf - 1 ? s.size() : sizeof buf - 1;
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
}

}  // namespace

int regex_new(const Mem &m, const char *pat, Regex **out) {
  *out = nullptr;
  const size_t n = std::strlen(pat);
  if (n > kMaxPattern || repeat_sum(pat, n) > kMaxRepeats)
    return set_error(CU_EXPR_E_PATTERN, 9, pat, kTooLarge);
  re2::RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);  // leftmost-longest, as POSIX
  o.set_never_capture(true);  // REG_NOSUB
  o.set_one_line(true);       // ^ and $ only at the ends of the text (no REG_NEWLINE)
  o.set_dot_nl(true);
  o.set_log_errors(false);
  o.set_max_mem(kMaxMem);
  // The C library reads the pattern in the locale's code set: bytes, or UTF-8 characters.
  o.set_encoding(MB_CUR_MAX > 1 ? re2::RE2::Options::EncodingUTF8
                                : re2::RE2::Options::EncodingLatin1);
  void *block = m.alloc(sizeof(Regex));
  if (!block) return nomem_error();
  Regex *r;
  try {
    r = new (block) Regex(pat, n, o);
  } catch (std::bad_alloc &) {
    m.release(block);
    return nomem_error();
  }
  if (!r->re.ok()) {
    char why[256];
    reason(r->re.error(), why);
    regex_free(m, r);
    return set_error(CU_EXPR_E_PATTERN, 9, pat, why);
  }
  *out = r;
  return 0;
}

void regex_free(const Mem &m, Regex *r) {
  if (!r) return;
  r->~Regex();
  m.release(r);
}

int regex_find(const Regex *r, const char *text, bool &found) {
  try {
    found = r->re.Match(text, 0, std::strlen(text), re2::RE2::UNANCHORED, nullptr, 0);
  } catch (std::bad_alloc &) {
    return nomem_error();
  }
  return 0;
}

}  // namespace vn_expr
