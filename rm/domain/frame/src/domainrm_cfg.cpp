// The tuning file internal_cfg and the exit mark file.
#include <cerrno>
#include <charconv>
#include <cstring>

#include "vn/domainrm_core.h"
#include "vn/files.h"

namespace domainrm {

// Parses the key and value lines of a tuning file into an InternalCfg and judges from a small mark
// file whether exits follow each other too quickly. Both readers split their text with eachLine
// and word and convert numbers with the strict decimal readers. What they cannot use becomes a
// note and reading goes on, so a bad line never fails the whole file. The functions work on the
// InternalCfg they are given and do not touch the global themselves.
InternalCfg internalCfg;

namespace {

// The trace entry comes first because the string is moved into the list afterwards. Either
// destination may be null.
void add(Notes* notes, std::string s) {
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 40, "%s", s.c_str());
  if (notes) notes->push_back(std::move(s));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated word from `at` on ("%s").
std::string_view word(std::string_view s, size_t& at) {
  while (at < s.size() && blank(s[at])) ++at;
  // The result is a view into the caller's text, empty once only blanks are left. Since `at` stops
  // right behind the word, repeated calls walk along the line.
  size_t b = at;
  while (at < s.size() && !blank(s[at])) ++at;
  return s.substr(b, at - b);
}

// The file's lines, each without its newline; a last line without one counts too.
template <typename F>
void eachLine(std::string_view text, size_t keep, F f) {
  // The text "a\n\nb\n" gives three calls: 1 "a", 2 "" and 3 "b". A newline at the end adds no
  // further line, and an empty text gives no call.
  size_t at = 0;
  int n = 0;
  while (at < text.size()) {
    size_t e = text.find('\n', at);
    size_t end = e == std::string_view::npos ? text.size() : e;
    std::string_view l = text.substr(at, end - at);
    // The part beyond `keep` is dropped; it does not come back as a line of its own.
    if (l.size() > keep) l = l.substr(0, keep);
    f(++n, l);
    at = e == std::string_view::npos ? text.size() : e + 1;
  }
}

}  // namespace

namespace {

// The whole word must be a number that fits T: "12x" and an overflowing value are refused, and
// `out` then keeps its old value. from_chars takes no plus sign, so one is removed first, and
// "++5" is refused.
template <typename T>
bool readDecimalAs(std::string_view w, T& out) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  if (w.empty() || w[0] == '+') return false;
  T v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 10);
  if (ec != std::errc() || p != w.data() + w.size()) return false;
  out = v;
  return true;
}

}  // namespace

bool readDecimal(std::string_view w, int& out) { return readDecimalAs(w, out); }

// These three fields start afresh on each read, while the others keep what `c` held unless a line
// sets them. If a key occurs twice, the later accepted value wins.
void readInternalCfgText(InternalCfg& c, std::string_view text, Notes* notes) {
  c.crit_rsrc_prot_gpvs_resp_time_sec = 0;
  c.no_crit_rsrc_prot_gpvs_resp_time_sec = 0;
  c.SafeFailoverDelayTime = -1;
  eachLine(text, 127, [&](int n, std::string_view l) {
    size_t at = 0;
    std::string_view key = word(l, at);
    // Only a "#" that starts the first word makes a comment line. An empty line falls through to
    // the note below, and words after the second are ignored.
    if (!key.empty() && key[0] == '#') return;
    std::string_view val = word(l, at);
    if (key.empty() || val.empty()) {
      add(notes, "line " + std::to_string(n) + ": not a key and a value");
      return;
    }
    int v = 0;
    const bool num = readDecimal(val, v);
    auto refused = [&] { add(notes, "line " + std::to_string(n) + ": value " + std::string(val) + " refused"); };
    // The group-services limit that Responsiveness fills holds 16 bits of seconds.
    auto responsiveness = [&](int& field) {
      if (!num) return refused();
      // A value of 70000 is noted and stored as the limit, not refused.
      if (v > kMaxResponsivenessSec) {
        add(notes, "line " + std::to_string(n) + ": value " + std::string(val) + " capped at 65535");
        v = kMaxResponsivenessSec;
      }
      field = v;
    };
    if (key == "RMAC_timeout") {
      if (!num) return refused();
      c.rmacSessStartTimeout = c.rmacSessActTimeout = v;
    } else if (key == "GPVS_Responsiveness" || key == "Responsiveness") {
      responsiveness(c.crit_rsrc_prot_gpvs_resp_time_sec);
    } else if (key == "GPVS_Responsiveness_no_crit_rsrc" || key == "Responsiveness_no_crit_rsrc") {
      responsiveness(c.no_crit_rsrc_prot_gpvs_resp_time_sec);
    } else if (key == "PING_strict") {
      if (!num) return refused();
      c.check_ping_resp_dest = v;
    } else if (key == "SafeFailoverDelayTime") {
      if (!num) return refused();
      c.SafeFailoverDelayTime = v;
      debugf(0, "SafeFailoverDelayTime = %d", v);
    } else if (key == "propagationFanoutDivider") {
      // Zero is refused here, although propagationMinNodesRemoteProp accepts it.
      if (!num || v <= 0) return refused();
      c.propagationFanoutDivider = v;
    } else if (key == "propagationMinNodesRemoteProp") {
      if (!num || v < 0) return refused();
      c.propagationMinNodesRemoteProp = v;
    } else {
      add(notes, "line " + std::to_string(n) + ": unknown key " + std::string(key));
    }
  });
}

void readInternalCfgFile(InternalCfg& c, const char* path, Notes* notes) {
  std::string text;
  // Generous for a tuning file; what is beyond is not read.
  int rc = vn::read_file(path, text, 1 << 20);
  // A file that is absent or may not be opened is a normal case: defaults are set and no note is
  // made.
  if (rc == ENOENT || rc == EACCES || rc == ENOTDIR || rc == EISDIR) {
    c.crit_rsrc_prot_gpvs_resp_time_sec = 0;
    c.no_crit_rsrc_prot_gpvs_resp_time_sec = 0;
    c.SafeFailoverDelayTime = -1;
    c.rmacSessStartTimeout = c.rmacSessActTimeout = 150;
    return;
  }
  // After another error the text is still parsed, even if empty, so that the resets take place.
  if (rc != 0) add(notes, "read error " + std::to_string(rc));
  readInternalCfgText(c, text, notes);
}

// Each call counts as one exit, because the file is rewritten with the new count. With every exit
// less than 300 s after the one before, the counter goes 1, 2, 3, 4, 5; the sixth call finds 5,
// returns true and writes 1 again.
bool markfileExitThresholdExceeded(const std::string& path, time_t now, Notes* notes) {
  long long counter = 1;
  bool exceeded = false;
  std::string text;
  if (vn::read_file(path, text, 1 << 16) == 0) {
    bool matched = false;
    std::string last;
    eachLine(text, 255, [&](int, std::string_view l) {
      // eachLine cannot be stopped early, so this makes the first well-formed mark line the one
      // that counts.
      if (matched) return;
      last = std::string(l);
      constexpr std::string_view tag = "DomainRM_exit_markfile Version:";
      if (l.substr(0, tag.size()) != tag) return;
      size_t at = tag.size();
      std::string_view w1 = word(l, at), w2 = word(l, at), w3 = word(l, at);
      int ver = 0, cnt = 0;
      long long stamp = 0;  // seconds since the epoch: past 2038 too
      if (!readDecimal(w1, ver) || !readDecimalAs(w2, stamp) || !readDecimal(w3, cnt)) return;
      matched = true;
      // The age is measured from the previous exit, not from the first of the series. A stamp
      // equal to `now` or in the future starts the count again.
      if (stamp < now && now - stamp < 300) {
        if (cnt < 5) {
          counter = cnt + 1;
        } else {
          exceeded = true;
          counter = 1;
        }
      } else {
        counter = 1;
      }
    });
    if (!matched) add(notes, "no mark line; last line: " + last);
  }
  char body[160];
  std::snprintf(body, sizeof body,
                "# Format: <tag> Version:<version #> <timestamp of exit> <counter>\n"
                "DomainRM_exit_markfile Version:%d %lld %lld\n",
                1, static_cast<long long>(now), counter);
  // The file is written whatever was read. A failed write gives a note but does not change the
  // result.
  if (int e = vn::write_file_atomic(path, std::string(body), 0644))
    add(notes, "mark file not written: errno " + std::to_string(e));
  return exceeded;
}

}  // namespace domainrm
