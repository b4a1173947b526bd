// regvercheck's reader of a version list, apart from the file handling so that it can be
// tried on any bytes.
#ifndef VN_REGVERCHECK_LIST_H
#define VN_REGVERCHECK_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "vn/bytes.h"

namespace regver {

struct Entry {
  std::string path;
  uint64_t version;
};

// The table entries of a version list; every count and offset is checked against the file.
inline bool parse_list(const std::vector<uint8_t>& b, std::vector<Entry>& out) {
  vn::Reader r(b.data(), b.size(), vn::host_order());
  uint32_t n;
  if (!r.peek_at(8, n)) return false;
  if (n > (b.size() < 16 ? 0 : (b.size() - 16) / 16)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    size_t at = 16 + 16 * size_t{i};
    uint16_t kind = 0, off = 0;
    uint64_t version = 0;
    r.peek_at(at, kind);
    r.peek_at(at + 2, off);
    r.peek_at(at + 4, version);
    if (kind != 2) continue;
    vn::Reader s(b.data(), b.size());
    std::string path;
    if (!s.seek(off) || !s.cstr(path)) return false;
    out.push_back({path, version});
  }
  return true;
}

}  // namespace regver

#endif
