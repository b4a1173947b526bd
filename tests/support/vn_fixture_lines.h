// Byte fixtures kept as text lines "name expect hex" ('#' lines are comments), the form the
// independent encoders of the wire formats write and the C++ tests read.
#ifndef VN_FIXTURE_LINES_H
#define VN_FIXTURE_LINES_H

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vn_test {

struct FixtureLine {
  std::string expect;
  std::vector<uint8_t> bytes;
};

// The fixtures of a file by name; an empty map when it does not open.
inline std::map<std::string, FixtureLine> readFixtureLines(const std::string &path) {
  std::map<std::string, FixtureLine> m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, expect, hex;
    s >> name >> expect >> hex;
    FixtureLine f{expect, {}};
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    m[name] = std::move(f);
  }
  return m;
}

}  // namespace vn_test

#endif
