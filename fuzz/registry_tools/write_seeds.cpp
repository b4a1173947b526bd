// Writes the seeds of the raw-tool targets into a folder (the corpus folder when run by hand):
// old-layout tables as regconvert reads them, version lists as regvercheck reads them, and a
// table file whose commit was cut short. The table files written by the registry library
// (../sr/corpus/table) are copied to the walkers' seeds by hand.
//
//   reg_tools_seeds <corpus folder>
#include <string>
#include <vector>

#include "../common/files.h"
#include "registry/old_table.h"
#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace {

using fuzzfiles::put;

using Col = oldreg::Col;

// One old table as the four files, each after its length.
std::vector<uint8_t> old_table(const std::vector<Col>& cols, uint32_t key,
                               const std::vector<std::vector<std::string>>& rows, uint64_t tcc) {
  const vn::Order o = vn::host_order();
  oldreg::Table t = oldreg::old_table(cols, key, rows, tcc);
  vn::Writer all(o);
  for (const vn::Writer* w : {&t.state, &t.columns, &t.rows, &t.var})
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
