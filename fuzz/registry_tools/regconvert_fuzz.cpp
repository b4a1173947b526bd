// regconvert's reader of an old table's four files and its writer of the new table file, and
// the table-of-tables rows. The input is the four files (".state", ".columns", ".rows",
// ".variable"), each after a 32-bit length in this machine's order. A damaged table must end
// in the tool's step error, and a table it converts must read as a table file.
#include <cstdlib>
#include <string>
#include <vector>

#include "reg_filescan_walk.h"
#include "regconvert_throws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  vn::Reader in(data, size, vn::host_order());
  regconvert::OldTable t;
  for (std::vector<uint8_t>* f : {&t.state, &t.columns, &t.rows, &t.variable}) {
    uint32_t n;
    std::span<const uint8_t> v;
    if (!in.u32(n) || !in.view(n > in.remaining() ? in.remaining() : n, v)) return 0;
    f->assign(v.begin(), v.end());
  }
  try {
    regconvert::check_old_table(t);
    std::vector<uint8_t> out = regconvert::create_new_table(t);
    regscan::Walk w = regscan::walk_records(out.data(), out.size());
    if (w.status != regscan::kOk || w.repair) std::abort();
    if (t.ncols >= 5) {
      for (uint32_t r = 0; r < t.nrows; ++r) {
        std::string name, base;
        if (!regconvert::table_of_row(t, r, name, base)) continue;
        if (name.empty() || name.find('/') != std::string::npos || base.empty() || base[0] == '/' ||
            base.find("..") != std::string::npos)
          std::abort();
      }
    }
  } catch (const StepError& e) {
    if (e.err != EINVAL) std::abort();
  }
  return 0;
}
