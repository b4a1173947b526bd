// Lexer of the expression language.
#include <charconv>
#include <cmath>

#include "expr_lex.h"
#include "vn/cu_expr.h"

namespace vn_expr {

namespace {

// The classes are plain ASCII ranges, so the locale plays no part and a byte of 0x80 or above
// belongs to none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Returns -1 for a non-digit, which read_number uses to find the end of the hex digits.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads one unsigned number at i and returns the length scanned, or 0 with *code 0 when no digit
// stands there. A non-zero *code means failure, 3 for a malformed constant and 12 for one out of
// range, and the token is then left as it was. Position, length and the reset of u64 are up to the
// caller.
uint32_t read_number(const char *text, uint32_t n, uint32_t i, Token *tok, int *code) {
  const uint32_t start = i;
  *code = 0;
  if (i >= n || !is_digit(text[i])) return 0;
  if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    i += 2;
    uint64_t v = 0;
    uint32_t digits = 0;
    bool over = false;
    for (; i < n && hex_val(text[i]) >= 0; ++i, ++digits) {
      // Tested before the shift, because a non-zero top digit would be pushed out. Sixteen F
      // digits pass, a seventeenth sets over, and leading zeros cost nothing.
      if (v >> 60) over = true;
      v = (v << 4) | uint64_t(hex_val(text[i]));
    }
    // Rejects a bare 0x and a tail such as 0x1g. This comes before the range check, so a malformed
    // constant reports 3 even when it is also too large.
    if (digits == 0 || (i < n && is_word(text[i]))) {
      *code = 3;
      return i - start;
    }
    if (over) {
      *code = 12;
      return i - start;
    }
    tok->t = T_INT;
    tok->iv = v;
    tok->u64 = v > uint64_t(INT64_MAX);
    return i - start;
  }
  // j marks the end of the integer digits, while k moves on over a fraction and an exponent if
  // they are there.
  uint32_t j = i;
  while (j < n && is_digit(text[j])) ++j;
  bool is_float = false;
  uint32_t k = j;
  // The dot counts as a decimal point only with a digit behind it. In 1..5 the number ends after
  // the 1, which leaves the two dots for T_DOTDOT.
  if (k + 1 < n && text[k] == '.' && is_digit(text[k + 1])) {
    is_float = true;
    k += 1;
    while (k < n && is_digit(text[k])) ++k;
  }
  if (k < n && (text[k] == 'e' || text[k] == 'E')) {
    uint32_t m = k + 1;
    if (m < n && (text[m] == '+' || text[m] == '-')) ++m;
    // An exponent needs at least one digit. Without it k stays on the e, and the word checks below
    // reject 1e and 1.5e with code 3.
    if (m < n && is_digit(text[m])) {
      is_float = true;
      k = m;
      while (k < n && is_digit(text[k])) ++k;
    }
  }
  if (is_float) {
    if (k < n && is_word(text[k])) {
      *code = 3;
      return k - start;
    }
    double d = 0;
    auto r = std::from_chars(text + start, text + k, d);
    if (r.ec != std::errc() || !std::isfinite(d)) {
      *code = 12;
      return k - start;
    }
    tok->t = T_FLOAT;
    tok->fv = d;
    return k - start;
  }
  if (j < n && is_word(text[j])) {
    *code = 3;
    return j - start;
  }
  // A leading zero followed by more digits selects octal, so 010 gives 8 and 08 fails, while a
  // lone 0 is decimal. Floats have already returned, so 08.5 is accepted.
  const bool octal = text[start] == '0' && j - start > 1;
  const unsigned base = octal ? 8 : 10;
  unsigned __int128 v = 0;
  bool over = false;
  for (uint32_t p = start; p < j; ++p) {
    unsigned d = unsigned(text[p] - '0');
    if (d >= base) {
      *code = 3;
      return j - start;
    }
    v = v * base + d;
    // Clamping keeps the next product within 128 bits. The loop runs on after an overflow so that
    // a later digit invalid in octal still gives code 3 instead of 12.
    if (v > UINT64_MAX) over = true, v = UINT64_MAX;
  }
  if (over) {
    *code = 12;
    return j - start;
  }
  tok->t = T_INT;
  tok->iv = uint64_t(v);
  tok->u64 = tok->iv > uint64_t(INT64_MAX);
  return j - start;
}

// Reads the token at or after *at. On success *at moves behind it, on failure it stays put and err
// is filled. At the end of the text each further call yields T_END again.
bool next_token(const char *text, uint32_t n, uint32_t *at, Token *tok, LexError *err) {
  uint32_t i = *at;
  while (i < n && is_blank(text[i])) ++i;
  tok->pos = i;
  tok->s.clear();
  tok->u64 = false;
  if (i >= n) {
    tok->t = T_END;
    tok->len = 0;
    *at = i;
    return true;
  }
  const char c = text[i];
  auto fail = [&](int code, const char *why, uint32_t p) {
    err->code = code;
    err->reason = why;
    err->pos = p;
    return false;
  };
  auto op = [&](Tok t, uint32_t len) {
    tok->t = t;
    tok->len = len;
    *at = i + len;
    return true;
  };
  if (is_alpha(c) || c == '_') {
    uint32_t j = i;
    while (j < n && is_word(text[j])) ++j;
    // The suffix after @ takes letters only and may be empty, so a@b1 splits into the name a@b and
    // the number 1. The length limit counts the @ and the suffix too.
    if (j < n && text[j] == '@') {
      ++j;
      while (j < n && is_alpha(text[j])) ++j;
    }
    if (j - i > CU_EXPR_MAX_NAME) return fail(11, nullptr, i);
    tok->t = T_NAME;
    tok->len = j - i;
    *at = j;
    return true;
  }
  if (is_digit(c)) {
    int code = 0;
    uint32_t len = read_number(text, n, i, tok, &code);
    if (code) return fail(code, code == 3 ? "invalid constant" : nullptr, i);
    tok->len = len;
    *at = i + len;
    return true;
  }
  if (c == '\'' || c == '"') {
    uint32_t j = i + 1;
    // The closing quote must match the opening one, so the other kind can stand inside unescaped.
    // A backslash consumes the character after it, which keeps an escaped quote from ending the
    // string.
    for (;;) {
      if (j >= n) return fail(3, "the string is not terminated", i);
      char d = text[j];
      if (d == c) break;
      if (d == '\\') {
        if (j + 1 >= n) return fail(3, "the string is not terminated", i);
        char e = text[j + 1];
        switch (e) {
          case '\\': tok->s += '\\'; break;
          case '\'': tok->s += '\''; break;
          case '"': tok->s += '"'; break;
          case 'n': tok->s += '\n'; break;
          case 't': tok->s += '\t'; break;
          case 'r': tok->s += '\r'; break;
          default: tok->s += '\\'; tok->s += e; break;  // kept for patterns
        }
        j += 2;
        continue;
      }
      tok->s += d;
      ++j;
    }
    tok->t = T_STR;
    // The length covers the quotes and the escapes as written, so it can exceed the size of
    // tok->s.
    tok->len = j + 1 - i;
    *at = j + 1;
    return true;
  }
  if (c == '$') {
    uint32_t j = i + 1;
    while (j < n && is_alpha(text[j])) ++j;
    tok->t = T_PARAM;
    tok->len = j - i;
    *at = j;
    return true;
  }
  // Past the end the lookahead is a NUL, which matches no second character. Two-character
  // operators are tried first, or << would come out as two T_LT tokens.
  const char d = i + 1 < n ? text[i + 1] : '\0';
  switch (c) {
    case '|':
      if (d == '|') return op(T_OROR, 2);
      if (d == '<') return op(T_IN, 2);
      return op(T_BAR, 1);
    case '&':
      if (d == '&') return op(T_ANDAND, 2);
      return op(T_AMP, 1);
    case '=':
      if (d == '=') return op(T_EQ, 2);
      if (d == '~') return op(T_MATCH, 2);
      return fail(3, "unexpected character", i);
    case '!':
      if (d == '=') return op(T_NE, 2);
      if (d == '~') return op(T_NMATCH, 2);
      return op(T_NOT, 1);
    case '<':
      if (d == '=') return op(T_LE, 2);
      if (d == '<') return op(T_SHL, 2);
      return op(T_LT, 1);
    case '>':
      if (d == '=') return op(T_GE, 2);
      if (d == '>') return op(T_SHR, 2);
      if (d == '|') return op(T_HAS, 2);
      return op(T_GT, 1);
    case '.':
      if (d == '.') return op(T_DOTDOT, 2);
      return op(T_DOT, 1);
    case '(': return op(T_LP, 1);
    case ')': return op(T_RP, 1);
    case '[': return op(T_LB, 1);
    case ']': return op(T_RB, 1);
    case '{': return op(T_LBR, 1);
    case '}': return op(T_RBR, 1);
    case ',': return op(T_COMMA, 1);
    case '~': return op(T_TILDE, 1);
    case '-': return op(T_MINUS, 1);
    case '+': return op(T_PLUS, 1);
    case '*': return op(T_STAR, 1);
    case '/': return op(T_SLASH, 1);
    case '%': return op(T_PCT, 1);
    case '^': return op(T_CARET, 1);
    default: return fail(3, "unexpected character", i);
  }
}

}  // namespace vn_expr
