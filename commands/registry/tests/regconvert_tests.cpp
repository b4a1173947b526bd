// regconvert's writer of the new table file against old tables whose cells or columns point
// many times at one large item: the new file is bounded as it grows, not once it is built.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "regconvert_throws.h"
#include "vn_alloc_watch.h"

namespace {

using regconvert::OldTable;

constexpr uint32_t kItem = 4096;       // the one large item's length
constexpr uint32_t kEmpty = 4 + kItem;  // an empty item after it

// A table with column 0 (not carried over), then `cols` columns of `type`. Cells, defaults and
// field lists of every column point at one large item, whose bytes serve as each of them;
// columns with field lists (type 11) have the empty item as their default.
OldTable table(uint32_t cols, int32_t type, uint32_t rows) {
  OldTable t;
  vn::Writer var(regconvert::kOrder), columns(regconvert::kOrder), rowsw(regconvert::kOrder),
      state(regconvert::kOrder);
  // At offset 0 one item; as a field list (count at 8) 64 fields named by 58 'f's.
  var.u32(kItem).u32(0).u32(64);
  for (int f = 0; f < 64; ++f) var.u32(static_cast<uint32_t>(f)).str(std::string(58, 'f')).u8(0);
  var.zeros(4 + kItem - var.size()).u32(0);
  for (uint32_t c = 0; c <= cols; ++c) {
    std::string name = std::string("c").append(std::to_string(c));
    name.resize(256, '\0');
    columns.str(name).i32(c ? type : 2).i32(1).u32(type == 11 ? kEmpty : 0).u32(0).u32(0).u32(0);
  }
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c <= cols; ++c) rowsw.u32(0).u32(0);
  state.zeros(8).u32(cols + 1).u32(rows).u64(1).zeros(12).u32(1).zeros(4);
  t.state = state.take();
  t.columns = columns.take();
  t.rows = rowsw.take();
  t.variable = var.take();
  regconvert::check_old_table(t);
  return t;
}

TEST(Regconvert, NewFileIsBoundedAsItGrows) {
  struct Case {
    const char* what;
    OldTable t;
  };
  const Case cases[] = {
      {"many rows, one item", table(1, 8, 400)},
      {"many column defaults, one item", table(400, 8, 0)},
      {"many field lists, one list", table(400, 11, 0)},
  };
  constexpr uint64_t kLimit = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t in = c.t.state.size() + c.t.columns.size() + c.t.rows.size() + c.t.variable.size();
    size_t out = regconvert::create_new_table(c.t).size();
    ASSERT_GT(out, 4 * in) << "the case must expand";
    ASSERT_GT(out, 16 * kLimit);
    EXPECT_EQ(regconvert::create_new_table(c.t, out).size(), out) << "a file at the bound is written";
    int step = 0, err = 0;
    size_t largest = vn_alloc_watch::largest_during([&] {
      try {
        regconvert::create_new_table(c.t, kLimit);
      } catch (const StepError& e) {
        step = e.step;
        err = e.err;
      }
    });
    EXPECT_EQ(step, 747);
    EXPECT_EQ(err, EFBIG);
    // Stopped near the bound, long before the whole file.
    EXPECT_LE(largest, 4 * kLimit);
    EXPECT_THROW(regconvert::create_new_table(c.t, out - 1), StepError);
  }
}

}  // namespace
