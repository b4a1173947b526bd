/*
 * Turns text and bytes that the caller has already read into numbers, opening no file itself. Line
 * by line or word by word, the helpers cut string views off the front of the text without copying
 * it, so the text must outlive the parse. The meminfo and vmstat parsers share one table-driven
 * loop that sets an MT_V_ bit for each value found. The others return false on garbled input and
 * then leave the caller's result untouched.
 */
#include "metrics_parse.h"

#include <utmp.h>

#include <charconv>
#include <cstddef>
#include <cstring>

#include "vn/bytes.h"

namespace vn::metrics {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next line of `text` from `pos` (without its line end); false at the end.
bool next_line(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  // May land one past the end when the last line has no newline; the test at the top allows for
  // that. A final newline does not produce an extra empty line.
  pos = end + 1;
  return true;
}

void skip_spaces(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// A word: the characters up to the next blank.
std::string_view word(std::string_view& s) {
  // Newlines count as blanks, so single-line files can be parsed without next_line. An empty
  // result means that no word is left.
  skip_spaces(s);
  size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  std::string_view w = s.substr(0, n);
  s.remove_prefix(n);
  return w;
}

// A whole word of decimal digits that fits a signed 64-bit value.
bool number(std::string_view w, int64_t& v) {
  if (w.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(w.data(), w.data() + w.size(), u);
  // Parsing as unsigned refuses a sign, the pointer test refuses trailing characters as in "12kB",
  // and the last test refuses what would turn negative. v is written only on success.
  if (r.ec != std::errc() || r.ptr != w.data() + w.size() || u > uint64_t(INT64_MAX)) return false;
  v = int64_t(u);
  return true;
}

bool real(std::string_view w, double& v) {
  if (w.empty()) return false;
  auto r = std::from_chars(w.data(), w.data() + w.size(), v);
  // The comparison also refuses NaN. v may already be written when this returns false, as for
  // "1.5x", so callers parse into a local.
  return r.ec == std::errc() && r.ptr == w.data() + w.size() && v >= 0;
}

// Ties a key to its valid bit and to the field of R that takes its value.
template <class R>
struct Key {
  const char* key;
  uint32_t bit;
  int64_t R::*field;
};

// Lines "key value [unit]": the first line of each key gives its value when `accept` takes
// the rest of the line (after the number).
template <class R, size_t N, class Accept>
R parse_keyed(std::string_view text, const Key<R> (&keys)[N], Accept accept) {
  R out;
  size_t pos = 0;
  std::string_view line;
  while (next_line(text, pos, line)) {
    std::string_view rest = line;
    std::string_view k = word(rest);
    for (const auto& e : keys) {
      // A refused line leaves the bit clear, so a later line with the same key can still give the
      // value; once the bit is set, repeats are ignored.
      if (k != e.key || (out.valid & e.bit)) continue;
      int64_t v;
      // The order counts: word() takes the number off rest before accept sees what is left.
      if (number(word(rest), v) && accept(rest, v)) {
        out.*e.field = v;
        out.valid |= e.bit;
      }
      break;
    }
  }
  return out;
}

}  // namespace

MemInfo parse_meminfo(std::string_view text) {
  // The colon belongs to the key because words end only at blanks.
  static const Key<MemInfo> keys[] = {{"MemTotal:", MT_V_TOTAL_RAM, &MemInfo::total_kb},
                                      {"MemFree:", MT_V_FREE_RAM, &MemInfo::free_kb},
                                      {"SwapTotal:", MT_V_TOTAL_SWAP, &MemInfo::swap_total_kb},
                                      {"SwapFree:", MT_V_FREE_SWAP, &MemInfo::swap_free_kb}};
  return parse_keyed(text, keys, [](std::string_view rest, int64_t v) {
    std::string_view unit = word(rest);
    // Values beyond what a byte count of 64 bits holds are garbled, not memory.
    return (unit == "kB" || unit.empty()) && word(rest).empty() && v <= INT64_MAX / 1024;
  });
}

// The first word holds the seconds: "350735.47 234388.90" gives 350735, cut and not rounded. The
// fraction must still be digits, or the whole value is refused.
bool parse_uptime(std::string_view text, int64_t& seconds) {
  std::string_view w = word(text);
  size_t dot = w.find('.');
  std::string_view whole = w.substr(0, dot);
  if (dot != std::string_view::npos) {
    std::string_view frac = w.substr(dot + 1);
    int64_t f;
    if (!frac.empty() && !number(frac, f)) return false;
  }
  return number(whole, seconds);
}

bool parse_stat_cpu(std::string_view text, mt_cputimes_t& out) {
  size_t pos = 0;
  std::string_view line;
  while (next_line(text, pos, line)) {
    std::string_view rest = line;
    // Matches the total line only; "cpu0" and the like are different words.
    if (word(rest) != "cpu") continue;
    // user nice system idle iowait irq softirq steal (older kernels stop after iowait)
    int64_t f[8] = {};
    int n = 0;
    for (; n < 8; ++n) {
      std::string_view w = word(rest);
      if (w.empty()) break;
      if (!number(w, f[n])) return false;
    }
    // User, nice, system and idle must be there; later fields that are missing count as 0.
    if (n < 4) return false;
    // Sums of kernel counters stay far below 2^63; refuse garbled ones that would not.
    for (int i = 0; i < 8; ++i)
      if (f[i] > INT64_MAX / 8) return false;
    // "cpu 100 5 30 900 20 1 2 3" gives user 105, kernel 36, idle 900 and wait 20. Guest times
    // after the eighth field are left out, since the kernel already counts them in user and nice.
    out.user = f[0] + f[1];
    out.kernel = f[2] + f[5] + f[6] + f[7];
    out.idle = f[3];
    out.wait = f[4];
    return true;
  }
  return false;
}

VmStat parse_vmstat(std::string_view text) {
  static const Key<VmStat> keys[] = {{"pgpgin", MT_V_PGPGIN, &VmStat::pgpgin},
                                     {"pgpgout", MT_V_PGPGOUT, &VmStat::pgpgout},
                                     {"pswpin", MT_V_PSWPIN, &VmStat::pswpin},
                                     {"pswpout", MT_V_PSWPOUT, &VmStat::pswpout}};
  // These lines carry no unit, so anything after the number refuses the line.
  return parse_keyed(text, keys, [](std::string_view rest, int64_t) { return word(rest).empty(); });
}

bool parse_loadavg(std::string_view text, double out[3]) {
  // Collected here first so that a bad third number does not leave out half filled. Words after
  // the third are ignored.
  double v[3];
  for (double& d : v)
    if (!real(word(text), d)) return false;
  for (int i = 0; i < 3; ++i) out[i] = v[i];
  return true;
}

bool count_utmp_users(std::span<const uint8_t> bytes, uint32_t& users) {
  constexpr size_t rec = sizeof(struct utmp);
  static_assert(offsetof(struct utmp, ut_type) == 0);
  // Refuses a file cut inside a record; an empty file passes and counts 0 users.
  if (bytes.size() % rec) return false;
  // utmp holds raw structs written by this host, hence its own byte order.
  vn::Reader r(bytes, vn::host_order());
  uint32_t n = 0;
  while (!r.empty()) {
    vn::Reader one;
    uint16_t type;
    std::span<const uint8_t> user;
    // Each record gets its own reader, so the seek to ut_user is relative to that record. The type
    // is read first because it lies at offset 0.
    if (!r.sub(rec, one) || !one.u16(type) || !one.seek(offsetof(struct utmp, ut_user)) ||
        !one.view(sizeof(((struct utmp*)nullptr)->ut_user), user))
      return false;
    // ut_type is a signed short, hence the cast. Entries with an empty user name are not counted.
    if (int16_t(type) == USER_PROCESS && user[0] != 0) ++n;
  }
  users = n;
  return true;
}

bool parse_counter(std::string_view text, int64_t& value) {
  // Takes off one newline only: "12\n" gives 12, while "12 \n" is refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return number(text, value);
}

// Keeps a name fit to be one path component below /sys/class/net: no slash passes, nor "." or
// "..". The limit of 15 characters leaves room for the ending zero in a 16-byte name.
bool valid_ifname(std::string_view name) {
  if (name.empty() || name.size() >= 16 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vn::metrics
