// The four files of one table in the old registry layout, as regconvert reads them: ".state",
// ".columns" (256-byte names, type, qualifier, default, field list offset), ".rows" (8-byte
// cells) and ".variable" (the items of texts). Shared by the registry tests and the seed writer
// of the registry-tool fuzz targets.
#ifndef VN_TESTS_SUPPORT_OLD_TABLE_H
#define VN_TESTS_SUPPORT_OLD_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vn/bytes.h"

namespace oldreg {

struct Col {
  std::string name;
  int32_t type;
  int32_t qual;
};

struct Table {
  vn::Writer state{vn::host_order()}, columns{vn::host_order()}, rows{vn::host_order()},
      var{vn::host_order()};
};

// rows hold, per column, either a fixed value (decimal) or a text (types above 7).
inline Table old_table(const std::vector<Col>& cols, uint32_t key,
                       const std::vector<std::vector<std::string>>& rows, uint64_t tcc) {
  Table t;
  t.var.zeros(4);  // offset 0 is not an item
  auto item = [&](const std::string& s) {
    uint32_t at = static_cast<uint32_t>(t.var.size());
    t.var.u32(static_cast<uint32_t>(s.size() + 1)).cstr(s);
    return at;
  };
  for (const Col& c : cols) {
    std::string name = c.name;
    name.resize(256, '\0');
    t.columns.str(name).i32(c.type).i32(c.qual);
    if (c.type > 7)
      t.columns.u32(item("")).u32(0);
    else
      t.columns.u64(0);
    t.columns.u32(0).u32(0);
  }
  for (auto& r : rows)
    for (size_t c = 0; c < cols.size(); ++c) {
      if (cols[c].type > 7)
        t.rows.u32(item(r[c])).u32(0);
      else
        t.rows.u64(std::stoull(r[c]));
    }
  t.state.zeros(8).u32(static_cast<uint32_t>(cols.size())).u32(static_cast<uint32_t>(rows.size())).u64(tcc);
  t.state.zeros(12).u32(key).zeros(4);
  return t;
}

}  // namespace oldreg

#endif
