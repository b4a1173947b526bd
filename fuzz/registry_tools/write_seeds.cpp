// Writes the seeds of the raw-tool targets into a folder (the corpus folder when run by hand):
// old-layout tables as regconvert reads them, version lists as regvercheck reads them, and a
// table file whose commit was cut short. The table files written by the registry library
// (../sr/corpus/table) are copied to the walkers' seeds by hand.
//
//   reg_tools_seeds <corpus folder>
#include <string>
#include <vector>

#include "../common/files.h"
#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace {

using fuzzfiles::put;

struct Col {
  std::string name;
  int32_t type;
  int32_t qual;
};

// One old table as the four files, each after its length: 256-byte column names, type,
// qualifier, default and a field list offset; rows of 8-byte cells; items of ".variable".
std::vector<uint8_t> old_table(const std::vector<Col>& cols, uint32_t key,
                               const std::vector<std::vector<std::string>>& rows, uint64_t tcc) {
  const vn::Order o = vn::host_order();
  vn::Writer var(o), columns(o), rowsw(o), state(o);
  var.zeros(4);  // offset 0 is not an item
  auto item = [&](const std::string& s) {
    uint32_t at = static_cast<uint32_t>(var.size());
    var.u32(static_cast<uint32_t>(s.size() + 1)).cstr(s);
    return at;
  };
  for (const Col& c : cols) {
    std::string name = c.name;
    name.resize(256, '\0');
    columns.str(name).i32(c.type).i32(c.qual);
    if (c.type > 7)
      columns.u32(item("")).u32(0);
    else
      columns.u64(0);
    columns.u32(0).u32(0);
  }
  for (auto& r : rows)
    for (size_t c = 0; c < cols.size(); ++c) {
      if (cols[c].type > 7)
        rowsw.u32(item(r[c])).u32(0);
      else
        rowsw.u64(std::stoull(r[c]));
    }
  state.zeros(8).u32(static_cast<uint32_t>(cols.size())).u32(static_cast<uint32_t>(rows.size())).u64(tcc);
  state.zeros(12).u32(key).zeros(4);
  vn::Writer all(o);
  for (const vn::Writer* w : {&state, &columns, &rowsw, &var})
    all.u32(static_cast<uint32_t>(w->size())).bytes(w->data().data(), w->size());
  return all.take();
}

// A version list: a skipped entry and one table entry per path.
std::vector<uint8_t> version_list(const std::vector<std::pair<std::string, uint64_t>>& tables) {
  vn::Writer w(vn::host_order());
  uint32_t n = static_cast<uint32_t>(tables.size() + 1);
  w.zeros(8).u32(n).u32(0);
  w.u16(1).u16(0).u64(0).u32(0);
  size_t text = 16 + 16 * size_t{n};
  std::string names;
  for (auto& [path, version] : tables) {
    w.u16(2).u16(static_cast<uint16_t>(text + names.size())).u64(version).u32(0);
    names += path;
    names.push_back('\0');
  }
  w.str(names);
  return w.take();
}

}  // namespace

int main(int argc, char** argv) {
  if (!fuzzfiles::take_folder(argc, argv)) return 2;
  put("regconvert/topology", old_table({{"x", 2, 1}, {"Path", 8, 1}, {"Exists", 2, 1}, {"y", 2, 1}, {"Base", 8, 1}}, 1,
                                       {{"0", "/ZRQ/Cls", "1", "0", "t1"}, {"0", "/Gone", "0", "0", "t2"}}, 1));
  put("regconvert/key_third", old_table({{"x", 2, 1}, {"A", 2, 1}, {"B", 8, 2}, {"Key", 8, 3}}, 3,
                                        {{"0", "11", "bee", "k1"}, {"0", "12", "cee", "k2"}}, 77));
  put("regconvert/one_column", old_table({{"x", 2, 1}, {"Key", 8, 3}}, 1, {{"0", "k"}}, 1));
  put("regvercheck/two_tables", version_list({{"/Server/T", 1}, {"/Server/ZRQ/Cls", 0x100000000ull}}));
  put("regvercheck/one_table", version_list({{"/Server/T", 7}}));

  // Metadata of no columns, then an unused record of commit size that the scan turns into the
  // commit record.
  vn::Writer cut(vn::host_order());
  cut.u32(SR_META_FIXED_LEN).u32(0).i32(SR_REC_METADATA).u32(vn::host_order() == vn::Order::big ? 1 : 0);
  cut.u32(SR_LAYOUT_VERSION).u32(0).u32(0);
  cut.u32(SR_COMMIT_LEN).u32(0).i32(SR_REC_UNUSED).u32(SR_COMMIT_CML).u64(3);
  put("filescan/unused_last", cut.data());
  put("rawdump/unused_last", cut.data());
  return 0;
}
