// Insert counting of template format texts.
#include "vn/ledger_format.h"

#include <cstdint>

#include "vn/ledger_file.h"

namespace ledger {

namespace {

// One argument a conversion or a '*' takes: its number (1-based) and the character that
// consumes it ('*' for a width or precision).
struct Use {
  int arg;
  char conv;
};

// Scans the text; fills `uses` with every argument taken. -1 when not a valid format.
int scan(std::string_view t, std::vector<Use>* uses) {
  enum { unset, sequential, numbered } mode = unset;
  int count = 0;
  size_t i = 0, n = t.size();
  auto digits = [&](size_t& k, long long& v) {
    size_t start = k;
    v = 0;
    while (k < n && t[k] >= '0' && t[k] <= '9') {
      if (k - start < 27 && v < 100000000) v = v * 10 + (t[k] - '0');
      else v = 100000000;  // beyond any field count a template can hold
      ++k;
    }
    return k > start;
  };
  // At k: a numbered argument "digits$" (taken, k moves past it) or a sequential one (only
  // the mode is set; the caller counts it). False on mixed numbering.
  auto numberedAt = [&](size_t& k, char conv, bool& isNumbered) {
    long long v;
    size_t k2 = k;
    isNumbered = digits(k2, v) && k2 < n && t[k2] == '$';
    if (isNumbered) {
      if (mode == sequential) return false;
      mode = numbered;
      if (v > count) count = int(v);
      k = k2 + 1;
      if (uses) uses->push_back({int(v), conv});
      return true;
    }
    if (mode == numbered) return false;
    mode = sequential;
    return true;
  };
  auto sequentialArg = [&](char conv) {
    ++count;
    if (uses) uses->push_back({count, conv});
  };
  while (true) {
    while (i < n && t[i] != '%') ++i;
    if (i >= n) return count;
    ++i;
    if (i < n && t[i] == '%') {
      ++i;
      continue;
    }
    bool isNumbered;
    if (!numberedAt(i, 0, isNumbered)) return -1;
    size_t convAt = uses && isNumbered ? uses->size() - 1 : SIZE_MAX;
    while (i < n && (t[i] == '\'' || t[i] == '-' || t[i] == '+' || t[i] == ' ' || t[i] == '#' || t[i] == '0')) ++i;
    // Width and precision: digits, or '*' with an argument of its own, which comes before the
    // converted one when arguments are sequential.
    auto widthOrStar = [&] {
      long long v;
      if (i < n && t[i] == '*') {
        ++i;
        bool starNumbered;
        if (!numberedAt(i, '*', starNumbered)) return false;
        if (!starNumbered) sequentialArg('*');
      } else {
        digits(i, v);
      }
      return true;
    };
    if (!widthOrStar()) return -1;
    if (i < n && t[i] == '.') {
      ++i;
      if (!widthOrStar()) return -1;
    }
    if (i + 1 < n && ((t[i] == 'l' && t[i + 1] == 'l') || (t[i] == 'h' && t[i + 1] == 'h'))) i += 2;
    else if (i < n && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L')) ++i;
    if (i >= n) return -1;
    static constexpr std::string_view kConv = "diouxXfeEgGcCsSpntFaA";
    if (kConv.find(t[i]) == std::string_view::npos) return -1;
    if (isNumbered) {
      if (uses) (*uses)[convAt].conv = t[i];
    } else {
      sequentialArg(t[i]);
    }
    ++i;
  }
}

bool fits(char conv, uint32_t type) {
  switch (conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      return type == T_INT32 || type == T_UINT32 || type == T_INT64 || type == T_UINT64;
    case 'c': case 'C': case '*':
      return type == T_INT32 || type == T_UINT32;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return type == T_FLOAT32 || type == T_FLOAT64;
    case 's': case 'S':
      return type == T_CHAR_PTR;
    case 't':  // a time: the microseconds of a 64-bit field (the event-response manager's "%3$t")
      return type == T_INT64;
    default:  // %n writes, %p shows no field value
      return false;
  }
}

}  // namespace

int countInserts(std::string_view text) { return scan(text, nullptr); }

int countCheckedInserts(std::string_view text, const std::vector<uint32_t>& types) {
  std::vector<Use> uses;
  int c = scan(text, &uses);
  if (c < 0 || size_t(c) > types.size()) return -1;
  for (const Use& u : uses) {
    if (u.arg < 1 || size_t(u.arg) > types.size() || !fits(u.conv, types[u.arg - 1])) return -1;
  }
  return c;
}

bool subsystem_name_ok(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-'))
      return false;
  return true;
}

bool catalog_name_ok(std::string_view n) { return subsystem_name_ok(n) && n != "." && n != ".."; }

}  // namespace ledger
