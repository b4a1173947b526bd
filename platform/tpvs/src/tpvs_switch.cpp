// Request texts, the knet key file and the key switch's rule (vn/tpvs_switch.h).
#include "vn/tpvs_switch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vn/bytes.h"
#include "vn/files.h"

namespace vn::tpvs {

namespace {

// Turns the texts of requests 556, 557 and 559 into checked values, reads the knet key file into
// one or two raw keys, and decides which key a switch stages. A refusal comes back as an empty
// optional or false with its reason in `why`; on success `why` is left untouched. No state is kept
// here: key_step combines the parsed selection and the loaded keys with the running key and the
// change flag its caller holds.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && blank(t[i])) ++i;
    size_t b = i;
    while (i < t.size() && !blank(t[i])) ++i;
    // Trailing blanks leave i == b, so no empty word is added.
    if (i > b) out.push_back(t.substr(b, i - b));
  }
  return out;
}

// Decimal digits only, refused (never wrapped) above `max`.
std::optional<long> number(std::string_view w, long max) {
  // Twelve digits stay below 10^12, so a 64-bit `v` cannot overflow before the check against
  // `max`. Leading zeros count towards the length.
  if (w.empty() || w.size() > 12) return std::nullopt;
  long v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Arming> parse_arming(std::string_view text, std::string& why) {
  auto w = words(text);
  // Six words are three pairs; as a repeated option is refused below, each of the three is then
  // given exactly once.
  if (w.size() != 6) {
    why = "556 takes \"-g G -e E -h H\"";
    return std::nullopt;
  }
  Arming a;
  bool g = false, e = false, h = false;
  for (size_t i = 0; i < w.size(); i += 2) {
    std::string_view opt = w[i], val = w[i + 1];
    bool* seen = opt == "-g" ? &g : opt == "-e" ? &e : opt == "-h" ? &h : nullptr;
    if (!seen) {
      why = "556: not an option: " + std::string(opt.substr(0, 16));
      return std::nullopt;
    }
    if (*seen) {
      why = "556: " + std::string(opt) + " given twice";
      return std::nullopt;
    }
    *seen = true;
    if (opt == "-h") {
      auto m = number(val, kNonCritical);
      if (!m || (*m != 1 && *m != 2 && *m != 3 && *m != 4 && *m != 6 && *m != kNonCritical)) {
        why = "556: -h is 1, 2, 3, 4, 6 or 100";
        return std::nullopt;
      }
      a.method = static_cast<int>(*m);
    } else {
      auto ms = number(val, kMaxSwitchMs);
      if (!ms || *ms < 1) {
        why = "556: " + std::string(opt) + " is 1 to 65535000 milliseconds";
        return std::nullopt;
      }
      (opt == "-g" ? a.g_ms : a.e_ms) = *ms;
    }
  }
  return a;
}

bool parse_disarming(std::string_view text, std::string& why) {
  // The text is not split into words, so even a single blank is refused.
  if (text.empty()) return true;
  why = "557 takes no text";
  return false;
}

std::optional<KeySelect> parse_key_select(std::string_view text, std::string& why) {
  auto w = words(text);
  std::optional<long> s, a;
  if (w.size() == 2) {
    s = number(w[0], 2);
    a = number(w[1], 3);
  }
  // The limit of 3 lets A = 2 through number(), so it is refused here. A wrong word count leaves
  // both values empty and ends here too.
  if (!s || !a || *a == 2) {
    why = "559 takes \"S A\": S 0, 1 or 2, A 0, 1 or 3";
    return std::nullopt;
  }
  return KeySelect{static_cast<int>(*s), static_cast<int>(*a)};
}

std::optional<std::vector<std::string>> read_knet_keys(std::span<const uint8_t> bytes, std::string& why) {
  // An empty file is refused, not taken as "no keys"; 512 bytes give two keys in file order.
  if (bytes.size() != kKnetKeyLen && bytes.size() != 2 * kKnetKeyLen) {
    why = "a knet key file holds 256 or 512 bytes";
    return std::nullopt;
  }
  vn::Reader r(bytes);
  std::vector<std::string> keys;
  while (!r.empty()) {
    std::string k;
    if (!r.str(kKnetKeyLen, k)) {
      why = "a knet key file holds 256 or 512 bytes";
      return std::nullopt;
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

std::optional<std::vector<std::string>> load_knet_file(const std::string& path, bool& present, std::string& why) {
  present = false;
  // Reasons name the file, not its folder: a reply carries a bounded text.
  const std::string name = path.substr(path.rfind('/') + 1);
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular-file test below.
  if (lstat(path.c_str(), &st) != 0) {
    // A missing file is a success with an empty list, unlike nullopt.
    if (errno == ENOENT) return std::vector<std::string>{};
    why = name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  present = true;
  // The mask 07777 also covers the setuid, setgid and sticky bits, so any of them set is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
    why = name + ": not a regular file of root with mode 0600";
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  int e = vn::read_regular_file(path, bytes, 4 * kKnetKeyLen);
  if (e) {
    why = name + ": " + (e == EFBIG ? "a knet key file holds 256 or 512 bytes" : std::strerror(e));
    return std::nullopt;
  }
  auto keys = read_knet_keys(bytes, why);
  if (!keys) why = name + ": " + why;
  return keys;
}

std::optional<KeyStep> key_step(const KeySelect& sel, const std::vector<std::string>& keys, const std::string& running,
                                bool changing, std::string& why) {
  // Keeps the index below in range: sign 2 with a one-key file is refused, while sign 0 needs no
  // key and gives an empty target.
  if (sel.sign > static_cast<int>(keys.size())) {
    why = "the knet key file has no key " + std::to_string(sel.sign);
    return std::nullopt;
  }
  std::string target = sel.sign ? keys[static_cast<size_t>(sel.sign - 1)] : std::string();
  // The second step of a change finds corosync running the target when another node's reload
  // came first: nothing more to do then.
  if (sel.auth != 3 || target != running || changing) return KeyStep{target, target != running};
  // A change starts and corosync already runs the target: stage what the change leads to, so
  // that the next step's reload (on every node at once) finds it everywhere.
  if (keys.size() == 2 && !target.empty()) return KeyStep{target == keys[0] ? keys[1] : keys[0], false};
  // With one key the change toggles crypto: from that key to none, or from none to that key.
  if (keys.size() == 1) return KeyStep{target.empty() ? keys[0] : std::string(), false};
  // Reached without any keys, or with two keys and an empty target, where neither key is the
  // evident successor.
  why = "no key to change to";
  return std::nullopt;
}

}  // namespace vn::tpvs
