// Selection conversion. Outside double quotes, '#' starts a time text: an optional
// '-' (relative to now), then 2, 4, 6, 8 or 12 digits MMddhhmmyyyy. Each becomes
// "0x%016llx" of the local time in microseconds.
#include "vn/ledger_select.h"

#include <cstdio>

namespace ledgerlist {

namespace {

int days_in(int mon, int year) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return mon == 1 && leap ? 29 : days[mon];
}

// The time text's time, or false (2639-104).
bool evaluate(bool relative, const int* f, int nf, time_t now, long long& micros) {
  struct tm tm;
  if (!localtime_r(&now, &tm)) return false;
  tm.tm_sec = 0;
  int mm = f[0], dd = nf > 1 ? f[1] : -1, hh = nf > 2 ? f[2] : -1, mi = nf > 3 ? f[3] : -1,
      yy = nf > 4 ? f[4] : -1;
  if (!relative) {
    tm.tm_mon = mm - 1;
    tm.tm_mday = dd >= 0 ? dd : 1;
    tm.tm_hour = hh >= 0 ? hh : 0;
    tm.tm_min = mi >= 0 ? mi : 0;
    if (yy >= 0) tm.tm_year = yy - 1900;
  } else {
    tm.tm_mon -= mm;
    if (dd > 0) tm.tm_mday -= dd;
    if (hh > 0) tm.tm_hour -= hh;
    if (mi > 0) tm.tm_min -= mi;
    if (yy > 0) tm.tm_year -= yy;
    while (tm.tm_min < 0) tm.tm_min += 60, tm.tm_hour -= 1;
    while (tm.tm_hour < 0) tm.tm_hour += 24, tm.tm_mday -= 1;
    while (tm.tm_mday < 0) {
      tm.tm_mon -= 1;
      while (tm.tm_mon < 0) tm.tm_mon += 12, tm.tm_year -= 1;
      tm.tm_mday += days_in(tm.tm_mon, tm.tm_year + 1900);
    }
    while (tm.tm_mon < 0) tm.tm_mon += 12, tm.tm_year -= 1;
  }
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 0 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_year < 0)
    return false;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == time_t(-1)) return false;
  micros = (long long)t * 1000000LL;
  return true;
}

}  // namespace

SelectResult proc_select_string(std::string_view s, time_t now) {
  SelectResult r;
  std::string out;
  if (s.find('#') == std::string_view::npos) {
    out = std::string(s);
  } else {
    out.reserve(s.size() + 1 + 18 * 4);
    bool quoted = false;
    char prev = 0;
    for (size_t i = 0; i < s.size();) {
      char c = s[i];
      if (quoted) {
        out += c;
        if (c == '"' && prev != '\\') quoted = false;
        prev = c;
        ++i;
        continue;
      }
      if (c == '\\') {
        out += c;
        prev = prev == '\\' ? 0 : c;
        ++i;
        continue;
      }
      if (c == '"') {
        out += c;
        if (prev != '\\') quoted = true;
        prev = c;
        ++i;
        continue;
      }
      if (c != '#') {
        out += c;
        prev = c;
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) return {5, 6, {}};
      ++i;
      bool relative = s[i] == '-';
      if (relative) ++i;
      size_t start = i;
      while (i < s.size() && i - start < 12 && s[i] >= '0' && s[i] <= '9') ++i;
      size_t nd = i - start;
      if (nd == 0 || nd % 2 || nd == 10) return {5, 6, {}};
      int f[5] = {0, 0, 0, 0, 0}, nf = 0;
      for (size_t k = 0; k < nd && nf < 4; k += 2, ++nf)
        f[nf] = (s[start + k] - '0') * 10 + (s[start + k + 1] - '0');
      if (nd == 12) {
        f[4] = 0;
        for (size_t k = 8; k < 12; ++k) f[4] = f[4] * 10 + (s[start + k] - '0');
        nf = 5;
      }
      long long micros;
      if (!evaluate(relative, f, nf, now, micros)) return {5, 8, {}};
      char buf[24];
      snprintf(buf, sizeof buf, "0x%016llx", (unsigned long long)micros);
      out += buf;
      prev = 0;
    }
  }
  size_t b = out.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return {5, 0, {}};
  r.converted = out.substr(b);
  return r;
}

}  // namespace ledgerlist
