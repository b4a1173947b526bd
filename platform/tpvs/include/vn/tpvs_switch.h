// vntpvs's two switches, as far as they are decisions on bytes from outside: the request texts
// of the dead-man switch (556 arm, 557 disarm) and of the key switch (559), the knet key file,
// and which key the key switch writes and whether corosync reloads. The daemon does the rest.
#ifndef VN_TPVS_SWITCH_H
#define VN_TPVS_SWITCH_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vn::tpvs {

inline constexpr int kReqArm = 556;
inline constexpr int kReqDisarm = 557;
inline constexpr int kReqKeys = 559;

// Times travel as milliseconds of a 16-bit count of seconds.
inline constexpr long kMaxSwitchMs = 65535000;
inline constexpr int kNonCritical = 100;  // the method of an arming without critical resources
inline constexpr size_t kKnetKeyLen = 256;

// 556 "-g G -e E -h H", each option once, in any order.
struct Arming {
  long g_ms = 0;  // longest corosync may go without answering
  long e_ms = 0;  // longest the switch's own thread may go without running
  int method = 0; // 1, 2, 3, 4, 6 (critical) or 100
  bool critical() const { return method != kNonCritical; }
  bool operator==(const Arming&) const = default;
};
std::optional<Arming> parse_arming(std::string_view text, std::string& why);

// 557: nothing but an empty text.
bool parse_disarming(std::string_view text, std::string& why);

// 559 "S A": the key to sign with (0 none, 1, 2) and 3 while keys change, 1 or 0 once settled.
struct KeySelect {
  int sign = 0;
  int auth = 0;
  bool operator==(const KeySelect&) const = default;
};
std::optional<KeySelect> parse_key_select(std::string_view text, std::string& why);

// The knet key file's bytes: one 256-byte key for each key of the live file, in its order.
std::optional<std::vector<std::string>> read_knet_keys(std::span<const uint8_t> bytes, std::string& why);
// The file itself: root's, mode 0600, regular, 256 or 512 bytes. An absent file is no key;
// `present` tells which.
std::optional<std::vector<std::string>> load_knet_file(const std::string& path, bool& present, std::string& why);

// What a 559 does to corosync's files. Keys are key bytes, empty for no crypto: `running` is what
// corosync runs with; `changing`: the request before this one was a step of a change (A 3).
// The result is what corosync.conf and authkey are to hold and whether corosync reloads them.
struct KeyStep {
  std::string files;
  bool reload = false;
  bool operator==(const KeyStep&) const = default;
};
std::optional<KeyStep> key_step(const KeySelect& sel, const std::vector<std::string>& keys, const std::string& running,
                                bool changing, std::string& why);

}  // namespace vn::tpvs

#endif
