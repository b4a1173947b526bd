// regconvert's reader of the old layouts' four files of a table and its writer of the new
// table file, apart from the file handling so that they can be tried on any bytes.
//
// Damaged old data ends in step_error(step, errno), which regconvert defines (it ends the
// tool) and which must not return.
#ifndef VN_REGCONVERT_OLD_H
#define VN_REGCONVERT_OLD_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace regconvert {

[[noreturn]] void step_error(int step, int e);

inline const vn::Order kOrder = vn::host_order();

struct OldTable {
  std::vector<uint8_t> state, columns, rows, variable;
  uint32_t ncols = 0, nrows = 0, key = 0;
  uint64_t tcc = 0;

  uint32_t u32(const std::vector<uint8_t>& b, size_t off) const {
    if (off > b.size() || b.size() - off < 4) step_error(855, EINVAL);
    return vn::load_u32(b.data() + off, kOrder);
  }
  // An item of ".variable": a length word, then the bytes.
  std::vector<uint8_t> item(uint32_t off) const {
    uint32_t len = u32(variable, off);
    if (variable.size() - off - 4 < len) step_error(855, EINVAL);
    return std::vector<uint8_t>(variable.begin() + off + 4, variable.begin() + off + 4 + len);
  }
  std::string text(uint32_t off) const {
    std::vector<uint8_t> b = item(off);
    std::string s(b.begin(), b.end());
    s.resize(std::strlen(s.c_str()));
    return s;
  }
  const uint8_t* col(uint32_t c) const { return columns.data() + 280 * size_t{c}; }
  int32_t col_type(uint32_t c) const { return static_cast<int32_t>(u32(columns, 280 * size_t{c} + 256)); }
  const uint8_t* cell(uint32_t r, uint32_t c) const { return rows.data() + (size_t{r} * ncols + c) * 8; }
};

// The fixed words of ".state" and the sizes of the other files, checked before any use.
inline void check_old_table(OldTable& t) {
  t.ncols = t.u32(t.state, 8);
  t.nrows = t.u32(t.state, 12);
  if (t.state.size() < 40) step_error(855, EINVAL);
  t.tcc = vn::load_u64(t.state.data() + 16, kOrder);
  t.key = t.u32(t.state, 36);
  if (t.ncols == 0 || t.ncols > t.columns.size() / 280) step_error(855, EINVAL);
  if (t.nrows > (t.ncols ? t.rows.size() / 8 / t.ncols : 0)) step_error(855, EINVAL);
  for (uint32_t c = 0; c < t.ncols; ++c)
    if (!std::memchr(t.col(c), 0, 256)) step_error(855, EINVAL);
}

// Key column first, then 1, 2, ... without it; column 0 is not carried over.
inline std::vector<uint32_t> next_column_index(const OldTable& t) {
  std::vector<uint32_t> order;
  uint32_t key = (t.key >= 1 && t.key < t.ncols) ? t.key : 1;
  if (t.ncols > 1) order.push_back(key);
  for (uint32_t c = 1; c < t.ncols; ++c)
    if (c != key) order.push_back(c);
  return order;
}

inline int32_t convert_qualifier(int32_t q) { return q == 1 ? 2 : q == 2 ? 1 : q; }

inline bool var_type(int32_t t) { return !SR_FIXED_TYPE(t); }

// A table file's length is a 32-bit word.
inline constexpr uint64_t kMaxNewTable = UINT32_MAX;

// Ends the tool when `add` more bytes would take the new file past `limit`. Checked as the file
// grows: many cells or columns of a damaged table can point at one large item, so the file
// can be many times the old files' size and would use up memory before a check at the end.
inline void check_room(size_t have, size_t add, uint64_t limit) {
  if (add > limit || have > limit - add) step_error(747, EFBIG);
}

// `limit` is lowered only by tests.
inline std::vector<uint8_t> create_new_table(const OldTable& t, uint64_t limit = kMaxNewTable) {
  std::vector<uint32_t> order = next_column_index(t);
  vn::Writer w(kOrder);
  uint32_t vcols = 0;
  for (uint32_t c : order) vcols += var_type(t.col_type(c)) ? 1 : 0;
  w.u32(0).u32(0).i32(SR_REC_METADATA).u32(kOrder == vn::Order::big ? 1 : 0).u32(SR_LAYOUT_VERSION);
  w.u32(static_cast<uint32_t>(order.size())).u32(vcols);
  // Default-value data first, then names and definitions.
  vn::Writer defaults(kOrder), names(kOrder);
  std::vector<std::pair<uint32_t, uint32_t>> dflt(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (!var_type(t.col_type(order[i]))) continue;
    std::vector<uint8_t> item = t.item(t.u32(t.columns, 280 * size_t{order[i]} + 264));
    check_room(w.size() + defaults.size(), item.size(), limit);
    dflt[i] = {static_cast<uint32_t>(defaults.size()), static_cast<uint32_t>(item.size())};
    defaults.bytes(item.data(), item.size());
  }
  std::vector<std::pair<uint32_t, uint32_t>> name_sd(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    uint32_t c = order[i];
    int32_t type = t.col_type(c);
    name_sd[i].first = static_cast<uint32_t>(defaults.size() + names.size());
    names.cstr(reinterpret_cast<const char*>(t.col(c)));
    if (type == 11 || type == 22) {
      uint32_t off = t.u32(t.columns, 280 * size_t{c} + 272);
      name_sd[i].second = static_cast<uint32_t>(defaults.size() + names.size());
      uint32_t n = t.u32(t.variable, size_t{off} + 8);
      if (n > t.variable.size() / 5) step_error(855, EINVAL);
      names.u32(n);
      size_t at = size_t{off} + 12;
      for (uint32_t f = 0; f < n; ++f) {
        names.u32(t.u32(t.variable, at));
        at += 4;
        const void* z = at < t.variable.size() ? std::memchr(t.variable.data() + at, 0, t.variable.size() - at) : nullptr;
        if (!z) step_error(855, EINVAL);
        std::string fname(reinterpret_cast<const char*>(t.variable.data() + at));
        check_room(w.size() + defaults.size() + names.size(), fname.size() + 5, limit);
        names.cstr(fname);
        at += fname.size() + 1;
      }
    }
  }
  for (size_t i = 0; i < order.size(); ++i) {
    uint32_t c = order[i];
    int32_t type = t.col_type(c);
    w.u32(name_sd[i].first).i32(type).i32(convert_qualifier(static_cast<int32_t>(t.u32(t.columns, 280 * size_t{c} + 260))));
    w.i32(0).u32(name_sd[i].second);
    if (var_type(type))
      w.u32(dflt[i].first).u32(dflt[i].second);
    else
      w.bytes(t.col(c) + 264, 8);
  }
  w.bytes(defaults.data().data(), defaults.size());
  w.bytes(names.data().data(), names.size());
  w.put_u32_at(0, static_cast<uint32_t>(w.size()));
  for (uint32_t r = 0; r < t.nrows; ++r) {
    size_t start = w.size();
    w.u32(0).u32(0).i32(SR_REC_ROW).u32(0);
    vn::Writer area(kOrder);
    for (uint32_t c : order) {
      if (var_type(t.col_type(c))) {
        std::vector<uint8_t> item = t.item(vn::load_u32(t.cell(r, c), kOrder));
        check_room(w.size() + area.size(), item.size(), limit);
        w.u32(static_cast<uint32_t>(area.size())).u32(static_cast<uint32_t>(item.size()));
        area.bytes(item.data(), item.size());
      } else {
        w.bytes(t.cell(r, c), 8);
      }
    }
    w.bytes(area.data().data(), area.size());
    w.put_u32_at(start, static_cast<uint32_t>(w.size() - start));
  }
  w.u32(SR_COMMIT_LEN).u32(0).i32(SR_REC_COMMIT).u32(SR_COMMIT_CML).u64(t.tcc);
  check_room(w.size(), 0, limit);
  return w.take();
}

// A table path from the old table of tables gives one file name in the new directory. It must
// name a plain file there that the registry library can open: every part of the path (between
// the ",") not empty and not starting with "." (such names are the library's temporaries).
inline bool safe_name(const std::string& s) {
  if (s.empty() || s.size() > 255 || s.find('/') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.empty() || part[0] == '.') return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Row r of the table of tables (at least five columns): false when its table does not exist,
// else the new file's name and the old files' base name.
inline bool table_of_row(const OldTable& top, uint32_t r, std::string& name, std::string& base) {
  if (vn::load_u32(top.cell(r, 2), kOrder) != 1) return false;
  std::string path = top.text(vn::load_u32(top.cell(r, 1), kOrder));
  base = top.text(vn::load_u32(top.cell(r, 4), kOrder));
  if (base.empty() || base.find("..") != std::string::npos || base[0] == '/') step_error(869, EINVAL);
  if (path.empty() || path[0] != '/') step_error(184, EINVAL);
  name = path.substr(1);
  for (char& c : name)
    if (c == '/') c = ',';
  if (!safe_name(name)) step_error(184, EINVAL);
  return true;
}

}  // namespace regconvert

#endif
