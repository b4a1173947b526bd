#include "vn/gauge_values.h"

namespace gauge {

namespace {
constexpr uint32_t bit(int32_t id) { return 1u << id; }

template <typename T>
void number(bool found, T got, T& held, int32_t id, uint32_t& changed) {
  // Floating-point values change unless equal, so a NaN always changes.
  if (!found || got == held) return;
  held = got;
  changed |= bit(id) | bit(kSD);
}
}  // namespace

UpdateResult update_values(SensorValues& v, std::optional<std::string_view> out, int exitCode) {
  UpdateResult r;
  if (out) {
    SensorOutput p = parse_sensor_output(*out);
    if (p.has(kString)) {
      std::string_view s = out->substr(p.stringStart, p.stringLen);
      std::string_view held = v.string ? std::string_view(*v.string) : std::string_view{};
      if (s != held) {
        if (s.empty()) v.string.reset();
        else v.string = std::string(s);
        r.changed |= bit(kString) | bit(kSD);
      }
    }
    if (p.has(kSavedDataKw)) {
      std::string_view s = out->substr(p.savedStart, p.savedLen);
      if (!s.empty() && s != v.saved()) {
        v.savedEntry.assign(kSavedPrefix);
        v.savedEntry.append(s);
        r.savedChanged = true;
      }
    }
    if (p.has(kQuantum)) r.changed |= bit(kQuantum);
    number(p.has(kInt32), p.int32, v.int32, kInt32, r.changed);
    number(p.has(kUint32), p.uint32, v.uint32, kUint32, r.changed);
    number(p.has(kInt64), p.int64, v.int64, kInt64, r.changed);
    number(p.has(kUint64), p.uint64, v.uint64, kUint64, r.changed);
    number(p.has(kFloat32), p.float32, v.float32, kFloat32, r.changed);
    number(p.has(kFloat64), p.float64, v.float64, kFloat64, r.changed);
  }
  if (uint32_t(exitCode) != v.exitValue) {
    v.exitValue = uint32_t(exitCode);
    r.changed |= bit(kExitValue);
  }
  return r;
}

bool failed_run(uint32_t errorExitValue, int exitCode) {
  return (errorExitValue == 1 && exitCode != 0) || (errorExitValue == 2 && exitCode == 0);
}

std::vector<std::string> sensor_environment(uint32_t refreshInterval, int monitorStatus,
                                            const std::string& savedEntry) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "SENSOR_RefreshInterval=" + std::to_string(refreshInterval),
                                  "SENSOR_MonitorStatus=" + std::to_string(monitorStatus)};
  if (!savedEntry.empty()) env.push_back(savedEntry);
  return env;
}

bool plain_command(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  std::string w;
  for (char c : line) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("_./,:+@%-").find(c) != std::string_view::npos;
    if (word) {
      w += c;
    } else if (c == ' ' || c == '\t') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      words.clear();
      return false;
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  if (words.empty() || words[0][0] != '/') {
    words.clear();
    return false;
  }
  return true;
}

}  // namespace gauge
