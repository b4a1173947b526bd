#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sr_image.h"
#include "sr_keyindex.h"
#include "sr_internal.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/sr.h"
#include "vn/sr_format.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_bytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

vn_value_t str(const char* s) {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>(s);
  return v;
}
vn_value_t i32(int32_t x) {
  vn_value_t v{};
  v.val_int32 = x;
  return v;
}

// A private registry home with one tree mounted at "/SR".
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("sr_tests.");
    ASSERT_FALSE(root_.empty());
    home_ = root_ + "/home";
    setenv("VN_SR_FS_HOME", home_.c_str(), 1);
    ASSERT_EQ(sr_open_tree_1(&tree_, 0, 0, 0), 0);
    ASSERT_EQ(sr_mount_local_tree_1(tree_, "/SR", home_.c_str(), 1), 0);
  }
  void TearDown() override {
    vn::sr::g_write_step_hook = nullptr;
    sr_close_tree_1(tree_);
  }

  // T: K char_ptr primary key, V int32 default 5.
  sr_table_t* make_table(const char* path = "/SR/T") {
    sr_column_t cols[2] = {};
    cols[0].name = const_cast<char*>("K");
    cols[0].type = VN_CHAR_PTR;
    cols[0].qualifier = SR_PRIMARY_KEY;
    cols[1].name = const_cast<char*>("V");
    cols[1].type = VN_INT32;
    cols[1].qualifier = SR_STANDARD;
    cols[1].default_value.val_int32 = 5;
    sr_table_t* t = nullptr;
    EXPECT_EQ(sr_create_table_1(tree_, path, cols, 2, SR_READ_WRITE, &t), 0) << cu_current_errmsg();
    return t;
  }
  int add(sr_table_t* t, const char* k, int v) {
    const char* names[2] = {"K", "V"};
    vn_value_t a = str(k), b = i32(v);
    const vn_value_t* vals[2] = {&a, &b};
    return sr_add_row_1(t, names, vals, 2);
  }
  // The table as the library reads it (definition, counter and rows).
  std::string dump(const char* path = "/SR/T") {
    sr_table_t* t = nullptr;
    int rc = sr_open_table_1(tree_, path, SR_READ, &t);
    if (rc) return "rc " + std::to_string(rc);
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    sr_i_dump_table(t, f, -1, -1);
    std::fclose(f);
    std::string s(buf, n);
    std::free(buf);
    sr_close_table_1(t);
    return s;
  }
  std::string file(const char* name = "T") { return home_ + "/" + name; }
  std::string bin(const char* tool) {
    const char* d = std::getenv("VN_BIN_DIR");
    return std::string(d ? d : ".") + "/" + tool;
  }

  vn_test::RunRoot run_root_;
  std::string root_, home_;
  sr_tree_t* tree_ = nullptr;
};

TEST_F(Registry, RowsRoundTripThroughTheFile) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  ASSERT_EQ(add(t, "b", 2), 0);
  const char* names[1] = {"K"};
  vn_value_t k = str("c");
  const vn_value_t* vals[1] = {&k};
  ASSERT_EQ(sr_add_row_1(t, names, vals, 1), 0);  // V takes its default
  vn_value_t nv = i32(42);
  ASSERT_EQ(sr_set_field_by_key_1(t, str("a"), "V", &nv), 0);
  sr_close_table_1(t);

  // A second handle reads what the first wrote, in table order, the change in place.
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &t), 0);
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(sr_get_table_metadata_1(t, 1, &md), 0);
  EXPECT_EQ(md->num_rows, 3u);
  EXPECT_EQ(md->num_columns, 2u);
  EXPECT_EQ(md->change_counter, 4u);
  EXPECT_STREQ(md->name, "/SR/T");
  EXPECT_EQ(md->columns[0].qualifier, SR_PRIMARY_KEY);
  EXPECT_EQ(md->columns[1].default_value.val_int32, 5);
  sr_free_table_metadata_1(md);
  const int expect[3] = {42, 2, 5};
  for (uint32_t r = 0; r < 3; ++r) {
    vn_value_t v{};
    ASSERT_EQ(sr_get_field_by_index_1(t, r, "V", &v), 0);
    EXPECT_EQ(v.val_int32, expect[r]);
  }
  vn_value_t v{};
  ASSERT_EQ(sr_get_field_by_key_1(t, str("b"), 0, "K", &v), 0);
  EXPECT_STREQ(v.ptr_char, "b");
  std::free(v.ptr_char);
  sr_close_table_1(t);
}

// Several columns of a row with one look at the file; "as seen" reads the image the table's last
// call left, so another handle's write shows only after a call that looks again.
TEST_F(Registry, FieldsOfARowInOneReadAndAsSeen) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  ASSERT_EQ(add(t, "b", 2), 0);
  sr_table_t* other = nullptr;
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ_WRITE, &other), 0);
  const char* both[2] = {"K", "V"};
  const char* bad[2] = {"K", "Nope"};
  const char* swapped[2] = {"V", "K"};
  enum How { kByKey, kByIndex, kInPlace };
  struct Case {
    const char* name;
    How how;
    const char* const* cols;
    int rc;
  } cases[] = {
      {"by key", kByKey, both, 0},
      {"by index", kByIndex, both, 0},
      {"in place", kInPlace, both, 0},
      {"unknown column by key", kByKey, bad, SR_COLUMN_NOT_FOUND},
      {"unknown column by index", kByIndex, bad, SR_COLUMN_NOT_FOUND},
      {"unknown column in place", kInPlace, bad, SR_COLUMN_NOT_FOUND},
  };
  // In place: the values are copied out here, as the other reads hand them.
  auto in_place = [](sr_table_t* table, vn_value_t key, int flags, const char* const* cols, vn_value_t* v) {
    return sr_i_get_fields_in_place(
        table, key, flags, cols, 2,
        [](void* arg, const vn_value_t* vals) {
          auto* out = static_cast<vn_value_t*>(arg);
          out[0].ptr_char = strdup(vals[0].ptr_char);
          out[1] = vals[1];
        },
        v);
  };
  // A column read last at another place of the list is still found where it is now.
  for (int round = 0; round < 2; ++round) {
    vn_value_t v[2] = {};
    ASSERT_EQ(sr_get_fields_by_key_1(t, str("a"), 0, swapped, 2, v), 0);
    EXPECT_EQ(v[0].val_int32, 1);
    EXPECT_STREQ(v[1].ptr_char, "a");
    std::free(v[1].ptr_char);
    vn_value_t w[2] = {};
    ASSERT_EQ(in_place(t, str("a"), 0, both, w), 0);
    EXPECT_STREQ(w[0].ptr_char, "a");
    EXPECT_EQ(w[1].val_int32, 1);
    std::free(w[0].ptr_char);
  }
  vn_value_t none[2] = {};
  EXPECT_EQ(in_place(t, str("zz"), 0, both, none), SR_KEY_NOT_FOUND);
  EXPECT_EQ(none[0].ptr_char, nullptr);
  for (const Case& c : cases) {
    for (int flags : {0, int(SR_GET_AS_SEEN)}) {
      vn_value_t v[2] = {};
      int rc = c.how == kByKey     ? sr_get_fields_by_key_1(t, str("b"), flags, c.cols, 2, v)
               : c.how == kByIndex ? sr_get_fields_by_index_1(t, 1, flags, c.cols, 2, v)
                                   : in_place(t, str("b"), flags, c.cols, v);
      EXPECT_EQ(rc, c.rc) << c.name << " " << flags;
      if (rc == 0) {
        EXPECT_STREQ(v[0].ptr_char, "b") << c.name;
        EXPECT_EQ(v[1].val_int32, 2) << c.name;
        std::free(v[0].ptr_char);
      } else {
        EXPECT_EQ(v[0].ptr_char, nullptr) << c.name << ": a failed read left a value";
      }
    }
  }
  vn_value_t nv = i32(7);
  ASSERT_EQ(sr_set_field_by_key_1(other, str("b"), "V", &nv), 0);
  vn_value_t v[1] = {};
  ASSERT_EQ(sr_get_fields_by_key_1(t, str("b"), SR_GET_AS_SEEN, both + 1, 1, v), 0);
  EXPECT_EQ(v[0].val_int32, 2);
  ASSERT_EQ(sr_get_fields_by_key_1(t, str("b"), 0, both + 1, 1, v), 0);
  EXPECT_EQ(v[0].val_int32, 7);
  EXPECT_EQ(sr_get_fields_by_index_1(t, 9, 0, both, 2, v), SR_INVALID_ROW_INDEX);
  sr_close_table_1(other);
  sr_close_table_1(t);
}

// The rows of several keys in one read: each found key's row in key order (its values as a read
// of that key alone gives them), keys without a row passed over, the walk ended by the callback,
// and a failure before any row for an unknown column.
TEST_F(Registry, RowsOfSeveralKeysInOneRead) {
  sr_table_t* t = make_table();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(add(t, std::string("k").append(std::to_string(i)).c_str(), 100 + i), 0);
  const char* both[2] = {"V", "K"};
  const char* bad[2] = {"V", "Nope"};
  struct Seen {
    std::vector<std::pair<uint32_t, std::string>> rows;
    size_t stopAfter = ~size_t(0);
  };
  auto rows = [&](const std::vector<std::string>& names, const char* const* cols, Seen& seen) {
    std::vector<vn_value_t> keys;
    for (const std::string& n : names) keys.push_back(str(n.c_str()));
    return sr_i_get_rows_in_place(
        t, keys.data(), uint32_t(keys.size()), SR_GET_AS_SEEN, cols, 2,
        [](void* arg, uint32_t k, const vn_value_t* v) {
          auto* s = static_cast<Seen*>(arg);
          s->rows.emplace_back(k, std::to_string(v[0].val_int32) + ":" + v[1].ptr_char);
          return s->rows.size() >= s->stopAfter ? 1 : 0;
        },
        &seen);
  };
  // Keys are looked up a run at a time: 36 keys, every fourth without a row, cross a run's end.
  std::vector<std::string> across;
  std::vector<std::pair<uint32_t, std::string>> across_want;
  for (uint32_t i = 0; i < 36; ++i) {
    across.push_back((i % 4 == 3 ? "none" : "k") + std::to_string(i));
    if (i % 4 != 3) across_want.emplace_back(i, std::to_string(100 + i) + ":k" + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* const* cols;
    size_t stopAfter;
    int rc;
    std::vector<std::pair<uint32_t, std::string>> want;
  } cases[] = {
      {"rows missing across runs", across, both, ~size_t(0), 0, across_want},
      {"stopped in a later run", across, both, 26, 0, {across_want.begin(), across_want.begin() + 26}},
      {"in key order", {"k3", "k0", "k39"}, both, ~size_t(0), 0, {{0, "103:k3"}, {1, "100:k0"}, {2, "139:k39"}}},
      {"one without a row", {"k1", "zz", "k2"}, both, ~size_t(0), 0, {{0, "101:k1"}, {2, "102:k2"}}},
      {"a key twice", {"k5", "k5"}, both, ~size_t(0), 0, {{0, "105:k5"}, {1, "105:k5"}}},
      {"stopped by the callback", {"k1", "k2", "k3"}, both, 2, 0, {{0, "101:k1"}, {1, "102:k2"}}},
      {"no keys", {}, both, ~size_t(0), 0, {}},
      {"unknown column", {"k1"}, bad, ~size_t(0), SR_COLUMN_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    Seen seen;
    seen.stopAfter = c.stopAfter;
    EXPECT_EQ(rows(c.keys, c.cols, seen), c.rc) << c.name;
    EXPECT_EQ(seen.rows, c.want) << c.name;
  }
  // Every row of the table, as each key read alone gives it.
  std::vector<std::string> all;
  for (int i = 39; i >= 0; --i) all.push_back(std::string("k").append(std::to_string(i)));
  Seen seen;
  ASSERT_EQ(rows(all, both, seen), 0);
  ASSERT_EQ(seen.rows.size(), all.size());
  for (uint32_t k = 0; k < all.size(); ++k) {
    vn_value_t v[2] = {};
    ASSERT_EQ(sr_get_fields_by_key_1(t, str(all[k].c_str()), 0, both, 2, v), 0);
    EXPECT_EQ(seen.rows[k], std::make_pair(k, std::to_string(v[0].val_int32) + ":" + v[1].ptr_char));
    std::free(v[1].ptr_char);
  }
  sr_close_table_1(t);
}

TEST_F(Registry, ErrorsCarryThePartsReturnCodesAndAnErrorRecord) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  struct Case {
    const char* what;
    int rc;
    int got;
  };
  sr_table_t* other = nullptr;
  sr_column_t none[1] = {};
  none[0].name = const_cast<char*>("X");
  none[0].type = VN_INT32;
  none[0].qualifier = SR_STANDARD;
  vn_value_t nv = i32(1);
  vn_value_t out{};
  const char* bad[1] = {"Nope"};
  const vn_value_t* vals[1] = {&nv};
  Case cases[] = {
      {"duplicate key", SR_DUPLICATE_KEY, add(t, "a", 9)},
      {"missing key value", SR_NO_PRIMARY_KEY, sr_add_row_1(t, bad, vals, 0)},
      {"unknown column", SR_COLUMN_NOT_FOUND, sr_add_row_1(t, bad, vals, 1)},
      {"key not found", SR_KEY_NOT_FOUND, sr_set_field_by_key_1(t, str("zz"), "V", &nv)},
      {"no matching row", SR_NO_ROWS_FOUND, sr_delete_rows_1(t, "V == 77")},
      {"bad selection", SR_INVALID_SELECTION, sr_delete_rows_1(t, "V ==")},
      {"row index", SR_INVALID_ROW_INDEX, sr_get_field_by_index_1(t, 7, "V", &out)},
      {"table exists", SR_TABLE_EXISTS, sr_create_table_1(tree_, "/SR/T", none, 1, 2, &other)},
      {"no key column", SR_NO_PRIMARY_KEY, sr_create_table_1(tree_, "/SR/U", none, 1, 2, &other)},
      {"no columns", SR_INVALID_COLUMN, sr_create_table_1(tree_, "/SR/U", none, 0, 2, &other)},
      {"missing table", SR_TABLE_NOT_FOUND, sr_open_table_1(tree_, "/SR/Missing", 1, &other)},
      {"bad name", SR_INVALID_PATH, sr_open_table_1(tree_, "/SR/a/../b", 1, &other)},
      {"comma in name", SR_INVALID_PATH, sr_open_table_1(tree_, "/SR/a,b", 1, &other)},
      {"unmounted", SR_NOT_MOUNTED, sr_open_table_1(tree_, "/Elsewhere/T", 1, &other)},
      {"delete missing", SR_TABLE_NOT_FOUND, sr_delete_table_1(tree_, "/SR/Missing")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.rc) << c.what;
  // The last failure left its record behind.
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_EQ(e->cu_error_id, SR_TABLE_NOT_FOUND);
  cu_rel_error_1(e);
  EXPECT_NE(cu_current_errmsg().find("2606-200"), std::string::npos);
  sr_close_table_1(t);

  // A table opened for reading refuses writes.
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &t), 0);
  EXPECT_EQ(add(t, "q", 1), SR_PERMISSION_DENIED);
  sr_close_table_1(t);
}

TEST_F(Registry, SelectionsChooseRowsAndColumns) {
  sr_table_t* t = make_table();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(add(t, std::string("k").append(std::to_string(i)).c_str(), i), 0);
  sr_table_t* res = nullptr;
  const char* cols[1] = {"K"};
  ASSERT_EQ(sr_select_1(t, cols, 1, &res, "V >= 15"), 0) << cu_current_errmsg();
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(sr_get_table_metadata_1(res, 1, &md), 0);
  EXPECT_EQ(md->num_rows, 5u);
  EXPECT_EQ(md->num_columns, 1u);
  sr_free_table_metadata_1(md);
  vn_value_t v{};
  ASSERT_EQ(sr_get_field_by_index_1(res, 0, "K", &v), 0);
  EXPECT_STREQ(v.ptr_char, "k15");
  std::free(v.ptr_char);
  EXPECT_EQ(sr_get_field_by_index_1(res, 0, "V", &v), SR_COLUMN_NOT_FOUND);
  EXPECT_EQ(add(res, "x", 1), SR_PERMISSION_DENIED);
  // A result is looked up by its key like the table it came from, and selected from by key.
  ASSERT_EQ(sr_get_field_by_key_1(res, str("k17"), 0, "K", &v), 0) << cu_current_errmsg();
  EXPECT_STREQ(v.ptr_char, "k17");
  std::free(v.ptr_char);
  EXPECT_EQ(sr_get_field_by_key_1(res, str("k3"), 0, "K", &v), SR_KEY_NOT_FOUND);
  sr_table_t* sub = nullptr;
  ASSERT_EQ(sr_select_1(res, nullptr, 0, &sub, "K |< {\"k16\", \"k2\", \"k19\"}"), 0) << cu_current_errmsg();
  ASSERT_EQ(sr_get_table_metadata_1(sub, 1, &md), 0);
  EXPECT_EQ(md->num_rows, 2u);
  sr_free_table_metadata_1(md);
  ASSERT_EQ(sr_get_field_by_key_1(sub, str("k19"), 0, "K", &v), 0) << cu_current_errmsg();
  EXPECT_STREQ(v.ptr_char, "k19");
  std::free(v.ptr_char);
  sr_close_table_1(sub);
  sr_close_table_1(res);

  EXPECT_EQ(sr_select_1(t, nullptr, 0, &res, "Nope == 1"), SR_INVALID_SELECTION);
  ASSERT_EQ(sr_delete_rows_1(t, "V < 10 || K == \"k19\""), 0);
  ASSERT_EQ(sr_select_1(t, nullptr, 0, &res, nullptr), 0);
  ASSERT_EQ(sr_get_table_metadata_1(res, 0, &md), 0);
  EXPECT_EQ(md->num_rows, 9u);
  sr_free_table_metadata_1(md);
  sr_close_table_1(res);
  sr_close_table_1(t);
}

TEST_F(Registry, PointerValuesKeepTheirContents) {
  sr_column_t cols[4] = {};
  cols[0].name = const_cast<char*>("ResourceHandle");
  cols[0].type = VN_RSRC_HANDLE_PTR;
  cols[0].qualifier = SR_PRIMARY_KEY;
  cols[1].name = const_cast<char*>("ACL");
  cols[1].type = VN_BINARY_PTR;
  cols[1].qualifier = SR_STANDARD;
  cols[2].name = const_cast<char*>("L");
  cols[2].type = VN_CHAR_PTR_ARRAY;
  cols[2].qualifier = SR_STANDARD;
  cols[3].name = const_cast<char*>("S");
  cols[3].type = VN_SD_PTR;
  cols[3].qualifier = SR_STANDARD;
  sr_table_t* t = nullptr;
  ASSERT_EQ(sr_create_table_1(tree_, "/SR/KVQ/ZRQ_Cls/ResourceACLs", cols, 4, 3, &t), 0) << cu_current_errmsg();
  EXPECT_TRUE(fs::exists(file("KVQ,ZRQ_Cls,ResourceACLs")));
  vn_resource_handle_t rh = {0x00010002u, {1, 2, 3, 0xdeadbeef}};
  vn_value_t key{};
  key.ptr_rsrc_handle = &rh;
  uint8_t bin_block[4 + 3];
  auto* bin = reinterpret_cast<vn_binary_t*>(bin_block);
  bin->length = 3;
  std::memcpy(bin->data, "\x01\x00\x02", 3);
  vn_value_t acl{};
  acl.ptr_binary = bin;
  alignas(8) uint8_t arr_block[8 + 16];
  auto* arr = reinterpret_cast<vn_array_t*>(arr_block);
  arr->element_count = 2;
  arr->elements[0].ptr_char = const_cast<char*>("x,y");
  arr->elements[1].ptr_char = const_cast<char*>("");
  vn_value_t list{};
  list.ptr_array = arr;
  alignas(8) uint8_t sd_block[8 + 32];
  auto* sd = reinterpret_cast<vn_structured_data_t*>(sd_block);
  sd->element_count = 2;
  sd->elements[0].data_type = VN_INT32;
  sd->elements[0].value.val_int32 = -7;
  sd->elements[1].data_type = VN_CHAR_PTR;
  sd->elements[1].value.ptr_char = const_cast<char*>("abc");
  vn_value_t sdv{};
  sdv.ptr_sd = sd;
  const char* names[4] = {"ResourceHandle", "ACL", "L", "S"};
  const vn_value_t* vals[4] = {&key, &acl, &list, &sdv};
  ASSERT_EQ(sr_add_row_1(t, names, vals, 4), 0);
  sr_close_table_1(t);
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/KVQ/ZRQ_Cls/ResourceACLs", 1, &t), 0);
  vn_value_t got{};
  ASSERT_EQ(sr_get_field_by_key_1(t, key, 0, "ACL", &got), 0);
  ASSERT_EQ(got.ptr_binary->length, 3u);
  EXPECT_EQ(std::memcmp(got.ptr_binary->data, "\x01\x00\x02", 3), 0);
  std::free(got.ptr_void);
  ASSERT_EQ(sr_get_field_by_index_1(t, 0, "L", &got), 0);
  ASSERT_EQ(got.ptr_array->element_count, 2u);
  EXPECT_STREQ(got.ptr_array->elements[0].ptr_char, "x,y");
  EXPECT_STREQ(got.ptr_array->elements[1].ptr_char, "");
  std::free(got.ptr_void);
  ASSERT_EQ(sr_get_field_by_index_1(t, 0, "S", &got), 0);
  ASSERT_EQ(got.ptr_sd->element_count, 2u);
  EXPECT_EQ(got.ptr_sd->elements[0].value.val_int32, -7);
  EXPECT_STREQ(got.ptr_sd->elements[1].value.ptr_char, "abc");
  std::free(got.ptr_void);
  ASSERT_EQ(sr_get_field_by_index_1(t, 0, "ResourceHandle", &got), 0);
  EXPECT_EQ(std::memcmp(got.ptr_rsrc_handle, &rh, sizeof rh), 0);
  std::free(got.ptr_void);
  sr_close_table_1(t);
  // The broker removes a resource's row by a selection on its handle's text form.
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/KVQ/ZRQ_Cls/ResourceACLs", 3, &t), 0);
  char sel[128];
  std::snprintf(sel, sizeof sel, "ResourceHandle == \"" VN_RH_FORMAT "\"", vn_rh_half(&rh, 0), vn_rh_half(&rh, 1), rh.id[0],
                rh.id[1], rh.id[2], rh.id[3]);
  EXPECT_EQ(sr_delete_rows_1(t, sel), 0) << sel << " " << cu_current_errmsg();
  EXPECT_EQ(sr_get_field_by_key_1(t, key, 0, "ACL", &got), SR_KEY_NOT_FOUND);
  sr_close_table_1(t);
}

TEST_F(Registry, AddColumnsListAndDeleteTables) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  sr_column_t extra[1] = {};
  extra[0].name = const_cast<char*>("W");
  extra[0].type = VN_CHAR_PTR;
  extra[0].qualifier = SR_STANDARD;
  extra[0].default_value.ptr_char = const_cast<char*>("dflt");
  ASSERT_EQ(sr_add_columns_1(t, extra, 1), 0) << cu_current_errmsg();
  EXPECT_EQ(sr_add_columns_1(t, extra, 1), SR_DUPLICATE_COLUMN);
  vn_value_t v{};
  ASSERT_EQ(sr_get_field_by_index_1(t, 0, "W", &v), 0);
  EXPECT_STREQ(v.ptr_char, "dflt");
  std::free(v.ptr_char);
  ASSERT_EQ(add(t, "b", 2), 0);  // writes go on after the file was replaced
  sr_close_table_1(t);
  sr_table_t* u = make_table("/SR/ZRQ/Other");
  sr_close_table_1(u);

  char** names = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(sr_list_tables_1(tree_, "/SR/", &names, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(names[0], "/SR/T");
  EXPECT_STREQ(names[1], "/SR/ZRQ/Other");
  sr_free_table_list_1(names, n);
  ASSERT_EQ(sr_list_tables_1(tree_, "/SR/ZRQ", &names, &n), 0);
  EXPECT_EQ(n, 1u);
  sr_free_table_list_1(names, n);
  ASSERT_EQ(sr_list_tables_1(tree_, "/SR/nothing", &names, &n), 0);
  EXPECT_EQ(n, 0u);

  ASSERT_EQ(sr_delete_table_1(tree_, "/SR/T"), 0);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(sr_delete_table_1(tree_, "/SR/T"), SR_TABLE_NOT_FOUND);
}

TEST_F(Registry, DamagedFilesAreRefusedNotMisread) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  sr_close_table_1(t);
  std::vector<uint8_t> good = read_bytes(file());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto with = [&](size_t off, uint32_t v) {
    std::vector<uint8_t> b = good;
    vn::store_u32(b.data() + off, v, vn::host_order());
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"metadata length zero", with(0, 0)},
      {"metadata length past the end", with(0, 0xffffff00u)},
      {"layout version 1", with(16, 1)},
      {"column count huge", with(20, 0x10000000u)},
      {"byte-order flag 7", with(12, 7)},
      {"name offset outside", with(28, 0x7fffffffu)},
      {"row only", std::vector<uint8_t>(good.begin() + static_cast<long>(vn::load_u32(good.data(), vn::host_order())), good.end())},
  };
  for (const Case& c : cases) {
    write_bytes(file(), c.bytes);
    EXPECT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &t), SR_TABLE_UNREADABLE) << c.what;
  }
}

TEST_F(Registry, ReadsAFileWrittenInTheOtherByteOrder) {
  // The same table encoded big-endian by the library's own record builders.
  vn::sr::Image img;
  img.order = vn::host_order() == vn::Order::big ? vn::Order::little : vn::Order::big;
  vn::sr::ColumnDef k, v;
  k.name = "K";
  k.type = VN_CHAR_PTR;
  k.qualifier = SR_PRIMARY_KEY;
  k.def.ptr_char = nullptr;
  v.name = "V";
  v.type = VN_INT64;
  v.qualifier = SR_STANDARD;
  img.cols.push_back(std::move(k));
  img.cols.push_back(std::move(v));
  vn::Writer w(img.order);
  vn::sr::encode_metadata(img.cols, img.order, w);
  vn_value_t row[2];
  row[0].ptr_char = const_cast<char*>("key");
  row[1].val_int64 = 0x0102030405060708LL;
  vn::sr::encode_row(img.cols, row, 0, w);
  vn::sr::encode_commit(3, SR_REC_COMMIT, w);
  img.cols.clear();
  fs::create_directories(home_);
  write_bytes(file(), w.data());
  sr_table_t* t = nullptr;
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ_WRITE, &t), 0) << cu_current_errmsg();
  vn_value_t got{};
  ASSERT_EQ(sr_get_field_by_key_1(t, str("key"), 0, "V", &got), 0);
  EXPECT_EQ(got.val_int64, 0x0102030405060708LL);
  // Writes keep the file's order.
  vn_value_t nv{};
  nv.val_int64 = 9;
  ASSERT_EQ(sr_set_field_by_key_1(t, str("key"), "V", &nv), 0);
  sr_close_table_1(t);
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &t), 0);
  ASSERT_EQ(sr_get_field_by_index_1(t, 0, "V", &got), 0);
  EXPECT_EQ(got.val_int64, 9);
  sr_close_table_1(t);
}

// A crash at any step of a write leaves the table as before or as after: the writer is ended
// at each step in a child process, then reg_filescan runs and the table is read back.
TEST_F(Registry, CrashAtEveryWriteStepReadsAsBeforeOrAfter) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  sr_close_table_1(t);
  std::string before = dump();
  std::vector<uint8_t> before_bytes = read_bytes(file());
  for (int crash_at = 1; crash_at <= 5; ++crash_at) {
    write_bytes(file(), before_bytes);
    pid_t pid = fork();
    if (pid == 0) {
      static int at;
      at = crash_at;
      vn::sr::g_write_step_hook = [](int s) {
        if (s == at) _exit(0);
      };
      sr_table_t* c = nullptr;
      if (sr_open_table_1(tree_, "/SR/T", SR_READ_WRITE, &c) != 0) _exit(3);
      add(c, "b", 2);
      _exit(4);  // the hook should have ended the process
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_EQ(WEXITSTATUS(st), 0) << crash_at;
    EXPECT_EQ(run(bin("reg_filescan") + " " + file()), 0) << crash_at;
    std::string now = dump();
    if (crash_at <= 2) {
      EXPECT_EQ(now, before) << crash_at;
    } else {
      EXPECT_NE(now.find("K=\"b\""), std::string::npos) << crash_at << now;
      EXPECT_NE(now.find("tcc 2"), std::string::npos) << crash_at << now;
    }
  }
}

// The file of a write in progress, cut at every record boundary of what was appended: the old
// commit record still ends the committed part, so reg_filescan passes it and it reads as before;
// once the old commit is gone and the new one not yet set, reg_filescan finishes the commit.
TEST_F(Registry, WriteCutAtEveryRecordBoundary) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  ASSERT_EQ(add(t, "b", 2), 0);
  std::string before = dump();
  std::vector<uint8_t> b = read_bytes(file());
  const uint32_t old_commit = static_cast<uint32_t>(b.size() - SR_COMMIT_LEN);
  // One write of several records (a delete record and a row record).
  const char* names[2] = {"K", "V"};
  vn_value_t k = str("a"), v = i32(9);
  const vn_value_t* vals[2] = {&k, &v};
  ASSERT_EQ(sr_set_fields_by_key_1(t, str("b"), names + 1, vals + 1, 1), 0);
  ASSERT_EQ(sr_delete_rows_1(t, "K == \"a\""), 0);
  (void)names;
  (void)vals;
  std::vector<uint8_t> a = read_bytes(file());
  sr_close_table_1(t);
  // Rewind to the state after the first of the two writes for the cut points.
  const uint32_t new_commit = static_cast<uint32_t>(b.size() + vn::load_u32(a.data() + b.size(), vn::host_order()));
  const size_t end = new_commit + SR_COMMIT_LEN;
  std::vector<size_t> bounds;
  for (size_t off = b.size(); off < end;) {
    off += vn::load_u32(a.data() + off, vn::host_order());
    bounds.push_back(off);
  }
  ASSERT_EQ(bounds.back(), end);
  for (size_t bnd : bounds) {
    // While records are appended the old commit is in place and the new one still unused.
    std::vector<uint8_t> cut(a.begin(), a.begin() + static_cast<long>(bnd));
    vn::store_u32(cut.data() + old_commit + 8, static_cast<uint32_t>(SR_REC_COMMIT), vn::host_order());
    if (bnd == end) vn::store_u32(cut.data() + new_commit + 8, static_cast<uint32_t>(SR_REC_UNUSED), vn::host_order());
    write_bytes(file(), cut);
    EXPECT_EQ(run(bin("reg_filescan") + " " + file()), 0) << bnd;
    EXPECT_EQ(dump(), before) << bnd;
  }
  // Old commit turned unused, new one not yet set: finished to the state after the write.
  std::vector<uint8_t> mid(a.begin(), a.begin() + static_cast<long>(end));
  vn::store_u32(mid.data() + new_commit + 8, static_cast<uint32_t>(SR_REC_UNUSED), vn::host_order());
  write_bytes(file(), mid);
  EXPECT_EQ(run(bin("reg_filescan") + " " + file() + " check"), 0);
  EXPECT_EQ(read_bytes(file()), mid);  // check only: unchanged
  EXPECT_EQ(run(bin("reg_filescan") + " " + file()), 0);
  std::string now = dump();
  EXPECT_NE(now.find("K=\"b\" V=9"), std::string::npos) << now;
  EXPECT_NE(now.find("tcc 3"), std::string::npos) << now;
  // The library finishes such a commit itself when reg_filescan has not run.
  write_bytes(file(), mid);
  EXPECT_EQ(dump(), now);
}

// Writers hold the whole-file lock that reg_filescan takes: mid-write, reg_filescan waits.
TEST_F(Registry, FileScanWaitsForAWriter) {
  sr_table_t* t = make_table();
  static std::string cmd;
  static int waited;
  cmd = "timeout 1 " + bin("reg_filescan") + " " + file();
  waited = -1;
  vn::sr::g_write_step_hook = [](int s) {
    if (s == 3) waited = run(cmd);  // old commit gone, new one not yet set
  };
  ASSERT_EQ(add(t, "a", 1), 0);
  vn::sr::g_write_step_hook = nullptr;
  EXPECT_EQ(waited, 124);  // timed out waiting for the lock, so it could not "repair" a live write
  EXPECT_EQ(run(bin("reg_filescan") + " " + file()), 0);
  sr_close_table_1(t);
  EXPECT_NE(dump().find("K=\"a\" V=1"), std::string::npos);
}

TEST_F(Registry, TwoProcessesWritingOneTableLoseNoRow) {
  sr_table_t* t = make_table();
  sr_close_table_1(t);
  const int kRows = 200;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      sr_tree_t* tree = nullptr;
      sr_open_tree_1(&tree, 0, 0, 0);
      sr_mount_local_tree_1(tree, "/SR", home_.c_str(), 1);
      sr_table_t* c = nullptr;
      if (sr_open_table_1(tree, "/SR/T", SR_READ_WRITE, &c) != 0) _exit(1);
      for (int i = 0; i < kRows; ++i) {
        std::string key = std::string("p").append(std::to_string(k)) + "-" + std::to_string(i);
        const char* names[2] = {"K", "V"};
        vn_value_t a = str(key.c_str()), b = i32(i);
        const vn_value_t* vals[2] = {&a, &b};
        if (sr_add_row_1(c, names, vals, 2) != 0) _exit(2);
        if (i % 10 == 0) {  // and changes, which rewrite rows the other process may have read
          vn_value_t nv = i32(-i);
          if (sr_set_field_by_key_1(c, a, "V", &nv) != 0) _exit(3);
        }
      }
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &t), 0);
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(sr_get_table_metadata_1(t, 0, &md), 0);
  EXPECT_EQ(md->num_rows, 2u * kRows);
  EXPECT_EQ(md->change_counter, 2u * (kRows + kRows / 10));
  sr_free_table_metadata_1(md);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < kRows; ++i) {
      std::string key = std::string("p").append(std::to_string(k)) + "-" + std::to_string(i);
      vn_value_t v{};
      ASSERT_EQ(sr_get_field_by_key_1(t, str(key.c_str()), 0, "V", &v), 0) << key;
      EXPECT_EQ(v.val_int32, i % 10 == 0 ? -i : i);
    }
  sr_close_table_1(t);
}

// Threads of one process: one handle each, and one handle shared.
TEST_F(Registry, ThreadsWritingOneTableLoseNoRow) {
  sr_table_t* shared = make_table();
  sr_table_t* own = nullptr;
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ_WRITE, &own), 0);
  auto writer = [this](sr_table_t* t, const char* prefix) {
    for (int i = 0; i < 150; ++i) EXPECT_EQ(add(t, (prefix + std::to_string(i)).c_str(), i), 0);
  };
  std::thread a(writer, shared, "a"), b(writer, own, "b"), c(writer, shared, "c");
  a.join();
  b.join();
  c.join();
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(sr_get_table_metadata_1(own, 0, &md), 0);
  EXPECT_EQ(md->num_rows, 450u);
  EXPECT_EQ(md->change_counter, 450u);
  sr_free_table_metadata_1(md);
  sr_close_table_1(own);
  sr_close_table_1(shared);
}

TEST_F(Registry, SpaceIsReclaimedWithoutChangingTheTable) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 0), 0);
  std::string big(4000, 'x');
  sr_column_t extra[1] = {};
  extra[0].name = const_cast<char*>("Blob");
  extra[0].type = VN_CHAR_PTR;
  extra[0].qualifier = SR_STANDARD;
  ASSERT_EQ(sr_add_columns_1(t, extra, 1), 0);
  for (int i = 0; i < 600; ++i) {
    vn_value_t v = str(big.c_str());
    ASSERT_EQ(sr_set_field_by_key_1(t, str("a"), "Blob", &v), 0);
  }
  EXPECT_LT(fs::file_size(file()), 2u << 20);  // 600 rewrites of 4 KB would be 2.4 MB
  sr_close_table_1(t);
  EXPECT_NE(dump().find("tcc 602"), std::string::npos);
}

// A file of 1000 rows (K "k<i>", V i) followed by 100 single-row delete transactions of the
// rows whose V is a multiple of 10, as the library writes them.
std::vector<uint8_t> file_with_deletes() {
  std::vector<vn::sr::ColumnDef> cols(2);
  cols[0].name = "K";
  cols[0].type = VN_CHAR_PTR;
  cols[0].qualifier = SR_PRIMARY_KEY;
  cols[1].name = "V";
  cols[1].type = VN_INT32;
  cols[1].qualifier = SR_STANDARD;
  vn::Writer w(vn::host_order());
  vn::sr::encode_metadata(cols, vn::host_order(), w);
  std::vector<uint32_t> offs;
  for (int i = 0; i < 1000; ++i) {
    std::string k = std::string("k").append(std::to_string(i));
    vn_value_t v[2] = {str(k.c_str()), i32(i)};
    offs.push_back(static_cast<uint32_t>(w.size()));
    vn::sr::encode_row(cols, v, 0, w);
  }
  uint64_t tcc = 1;
  for (int i = 0; i < 1000; i += 10, ++tcc) {
    vn::sr::encode_commit(tcc, SR_REC_UNUSED, w);
    vn::sr::encode_delete({offs[static_cast<size_t>(i)]}, w);
  }
  vn::sr::encode_commit(tcc, SR_REC_COMMIT, w);
  return w.take();
}

std::string key_at(sr_table_t* t, uint32_t row) {
  vn_value_t v{};
  if (sr_get_field_by_index_1(t, row, "K", &v) != 0) return "?";
  std::string s = v.ptr_char;
  std::free(v.ptr_char);
  return s;
}

// Loading and deleting cost the rows deleted: no pass over the whole table per delete record,
// and the rows left keep their order for index, key and selection reads.
TEST_F(Registry, DeletesDoNotPassOverTheWholeTable) {
  fs::create_directories(home_);
  write_bytes(file(), file_with_deletes());
  vn::sr::g_index_passes = 0;
  sr_table_t* t = nullptr;
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ_WRITE, &t), 0) << cu_current_errmsg();
  EXPECT_LE(vn::sr::g_index_passes, 1u);
  sr_table_t* reader = nullptr;
  ASSERT_EQ(sr_open_table_1(tree_, "/SR/T", SR_READ, &reader), 0);

  vn::sr::g_index_passes = 0;
  for (int i = 1; i < 200; i += 10)  // 20 deletes of one row
    ASSERT_EQ(sr_delete_rows_1(t, ("K == \"k" + std::to_string(i) + "\"").c_str()), 0) << i;
  ASSERT_EQ(sr_delete_rows_1(t, "V > 990"), 0);  // and one of 9 rows
  vn_value_t nv = i32(-5);
  ASSERT_EQ(sr_set_field_by_key_1(t, str("k5"), "V", &nv), 0);
  EXPECT_LE(vn::sr::g_index_passes, 1u);

  for (sr_table_t* h : {t, reader}) {
    sr_table_metadata_t* md = nullptr;
    ASSERT_EQ(sr_get_table_metadata_1(h, 0, &md), 0);
    EXPECT_EQ(md->num_rows, 871u);
    sr_free_table_metadata_1(md);
    EXPECT_EQ(key_at(h, 0), "k2");
    EXPECT_EQ(key_at(h, 3), "k5");
    EXPECT_EQ(key_at(h, 870), "k989");
    vn_value_t v{};
    EXPECT_EQ(sr_get_field_by_key_1(h, str("k5"), 0, "V", &v), 0);
    EXPECT_EQ(v.val_int32, -5);
    EXPECT_EQ(sr_get_field_by_key_1(h, str("k11"), 0, "V", &v), SR_KEY_NOT_FOUND);
    EXPECT_EQ(sr_get_field_by_key_1(h, str("k20"), 0, "V", &v), SR_KEY_NOT_FOUND);
    sr_table_t* res = nullptr;
    const char* cols[1] = {"K"};
    ASSERT_EQ(sr_select_1(h, cols, 1, &res, "V < 25 || K |< {\"k500\", \"k501\", \"k999\"}"), 0);
    std::string got;
    sr_table_metadata_t* rmd = nullptr;
    ASSERT_EQ(sr_get_table_metadata_1(res, 0, &rmd), 0);
    for (uint32_t r = 0; r < rmd->num_rows; ++r) got += key_at(res, r) + " ";
    sr_free_table_metadata_1(rmd);
    EXPECT_EQ(got, "k2 k3 k4 k5 k6 k7 k8 k9 k12 k13 k14 k15 k16 k17 k18 k19 k22 k23 k24 k501 ");
    sr_close_table_1(res);
  }
  sr_close_table_1(reader);
  sr_close_table_1(t);
}

// Selections that name key values are answered by looking the values up; they find what a
// scan would: duplicates of a no-check key, table order, the other conditions applied.
TEST_F(Registry, SelectionsOnKeyValuesFindWhatAScanFinds) {
  sr_table_t* t = make_table();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(add(t, ("k" + std::to_string(i)).c_str(), i), 0);
  sr_column_t cols[2] = {};
  cols[0].name = const_cast<char*>("I");
  cols[0].type = VN_INT32;
  cols[0].qualifier = SR_PRIMARY_KEY_NOCHECK;
  cols[1].name = const_cast<char*>("N");
  cols[1].type = VN_CHAR_PTR;
  cols[1].qualifier = SR_STANDARD;
  sr_table_t* n = nullptr;
  ASSERT_EQ(sr_create_table_1(tree_, "/SR/I", cols, 2, SR_READ_WRITE, &n), 0);
  const std::pair<int, const char*> rows[] = {{1, "a"}, {-2, "b"}, {3, "c"}, {1, "d"}, {5, "e"}};
  for (auto& [i, name] : rows) {
    const char* names[2] = {"I", "N"};
    vn_value_t a = i32(i), b = str(name);
    const vn_value_t* vals[2] = {&a, &b};
    ASSERT_EQ(sr_add_row_1(n, names, vals, 2), 0);
  }
  struct Case {
    sr_table_t* table;
    const char* column;
    const char* selection;
    const char* expect;
  };
  const Case cases[] = {
      {t, "K", "K == \"k3\"", "k3 "},
      {t, "K", "K |< {\"k5\", \"k1\", \"k5\"}", "k1 k5 "},
      {t, "K", "K == \"k3\" || K == \"k5\"", "k3 k5 "},
      {t, "K", "K == \"k3\" && V == 4", ""},
      {t, "K", "!(K != \"k3\")", "k3 "},
      {t, "K", "K == \"zz\"", ""},
      {n, "N", "I == 1", "a d "},
      {n, "N", "I |< {5, -2, 5}", "b e "},
      {n, "N", "I |< {0..3}", "a c d "},
      {n, "N", "I == 1 && N == \"d\"", "d "},
      {n, "N", "I > 2", "c e "},
      {n, "N", "I == 1.5", ""},
      {n, "N", "I == 4", ""},
      {n, "N", nullptr, "a b c d e "},
      {t, "K", "V >= 8", "k8 k9 "},
  };
  // The column walk reads in place what a select copies out: the same rows in the same order.
  auto walk = [](sr_table_t* table, const char* column, const char* selection, std::string& got) {
    return sr_i_select_column(
        table, column, selection,
        [](void* arg, const vn_value_t* v) {
          *static_cast<std::string*>(arg) += std::string(v->ptr_char) + " ";
          return 0;
        },
        &got);
  };
  for (const Case& c : cases) {
    std::string walked;
    ASSERT_EQ(walk(c.table, c.column, c.selection, walked), 0) << c.selection << " " << cu_current_errmsg();
    EXPECT_EQ(walked, c.expect) << c.selection;
    sr_table_t* res = nullptr;
    const char* pick[1] = {c.column};
    ASSERT_EQ(sr_select_1(c.table, pick, 1, &res, c.selection), 0) << c.selection << " " << cu_current_errmsg();
    sr_table_metadata_t* md = nullptr;
    ASSERT_EQ(sr_get_table_metadata_1(res, 0, &md), 0);
    std::string got;
    for (uint32_t r = 0; r < md->num_rows; ++r) {
      vn_value_t v{};
      ASSERT_EQ(sr_get_field_by_index_1(res, r, c.column, &v), 0);
      got += std::string(v.ptr_char) + " ";
      std::free(v.ptr_char);
    }
    sr_free_table_metadata_1(md);
    sr_close_table_1(res);
    EXPECT_EQ(got, c.expect) << c.selection;
  }
  std::string none;
  EXPECT_EQ(walk(t, "Nope", nullptr, none), SR_COLUMN_NOT_FOUND);
  EXPECT_EQ(walk(t, "K", "Nope == 1", none), SR_INVALID_SELECTION);
  EXPECT_EQ(none, "");
  // A non-zero answer of the callback ends the walk.
  int seen = 0;
  auto count_to_two = [](void* arg, const vn_value_t*) { return ++*static_cast<int*>(arg) == 2 ? 1 : 0; };
  EXPECT_EQ(sr_i_select_column(t, "K", nullptr, count_to_two, &seen), 0);
  EXPECT_EQ(seen, 2);
  seen = 0;
  EXPECT_EQ(sr_i_select_column(n, "N", "I == 1 || I == 5", count_to_two, &seen), 0);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(sr_delete_rows_1(t, "K == \"zz\""), SR_NO_ROWS_FOUND);
  ASSERT_EQ(sr_delete_rows_1(n, "I == 1"), 0);
  EXPECT_NE(dump("/SR/I").find("rows 3"), std::string::npos) << dump("/SR/I");
  sr_close_table_1(n);
  sr_close_table_1(t);
}

// A rewrite killed midway leaves ".T.tmp.<pid>"; the next write of T removes it once its writer
// is gone: the pid is no live process and no one holds a lock on the file.
TEST_F(Registry, TheNextWriteRemovesARewriteLeftByADeadWriter) {
  sr_table_t* t = make_table();
  ASSERT_EQ(add(t, "a", 1), 0);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct Running {  // a live process, ended however the test ends
    pid_t pid = fork();
    void end() {
      if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Running() { end(); }
  } running;
  if (running.pid == 0) {
    pause();
    _exit(0);
  }
  std::vector<uint8_t> copy = read_bytes(file());
  std::string gone = home_ + "/.T.tmp." + std::to_string(dead);
  std::string locked = home_ + "/.T.tmp.999999999";  // above any pid here: a writer elsewhere
  std::string alive = home_ + "/.T.tmp." + std::to_string(running.pid);
  std::string other = home_ + "/.U.tmp." + std::to_string(dead);
  for (const std::string& p : {gone, locked, alive, other}) write_bytes(p, copy);
  int fd = ::open(locked.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);

  ASSERT_EQ(add(t, "b", 2), 0);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
  ::close(fd);  // that writer ends too
  ASSERT_EQ(add(t, "c", 3), 0);
  EXPECT_FALSE(fs::exists(locked));
  EXPECT_TRUE(fs::exists(alive));
  running.end();
  ASSERT_EQ(add(t, "d", 4), 0);
  EXPECT_FALSE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
  sr_close_table_1(t);
  EXPECT_NE(dump().find("K=\"c\" V=3"), std::string::npos);
}

TEST_F(Registry, TheDefaultHomeLiteralGoesThroughTheRunRoot) {
  unsetenv("VN_SR_FS_HOME");
  sr_tree_t* tree = nullptr;
  ASSERT_EQ(sr_open_tree_1(&tree, 0, 0, 0), 0);
  ASSERT_EQ(sr_mount_local_tree_1(tree, "/KVQ", "/var/vn/IW/registry/local_tree", 0), 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/var/vn/IW/registry/local_tree"));
  char buf[4096];
  EXPECT_STREQ(sr_local_tree_home(buf, sizeof buf), (root_ + "/var/vn/IW/registry/local_tree").c_str());
  EXPECT_EQ(sr_mount_local_tree_1(tree, "/KVQ", "/x", 0), SR_MOUNT_EXISTS);
  sr_close_tree_1(tree);
}

}  // namespace

// The key index against a plain multimap: inserts, repeats of a key, erases that close gaps in
// runs of slots (wrapping past the end), keys too long for a slot, and growth.
TEST(KeyIndex, FindsWhatAMultimapFindsThroughInsertsAndErases) {
  vn::sr::KeyIndex idx;
  std::multimap<std::string, vn::sr::Row*> ref;
  std::vector<vn::sr::Row> rows(64);
  auto key = [](unsigned k) {
    std::string s = "k" + std::to_string(k);
    return k % 5 == 0 ? s + std::string(40, 'x') : s;  // every fifth too long to sit in a slot
  };
  auto agree = [&](unsigned k) {
    std::vector<vn::sr::Row*> got, want;
    idx.each_match(key(k), [&](vn::sr::Row* r) { got.push_back(r); });
    auto range = ref.equal_range(key(k));
    for (auto i = range.first; i != range.second; ++i) want.push_back(i->second);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return got == want;
  };
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 100000; };
  // Sizes wander between empty and a few hundred, so runs of slots often wrap past the end.
  for (int step = 0; step < 40000; ++step) {
    unsigned k = next() % 60, r = next() % rows.size();
    bool grow = (step / 4000) % 2 == 0;
    if (ref.empty() || next() % 10 < (grow ? 6u : 4u)) {
      idx.insert(key(k), &rows[r]);
      ref.emplace(key(k), &rows[r]);
    } else if (next() % 4 == 0) {
      idx.erase(key(k), &rows[r]);  // mostly not there
      auto range = ref.equal_range(key(k));
      for (auto i = range.first; i != range.second; ++i)
        if (i->second == &rows[r]) {
          ref.erase(i);
          break;
        }
    } else {
      auto i = std::next(ref.begin(), long(next() % ref.size()));
      idx.erase(i->first, i->second);
      ref.erase(i);
    }
    ASSERT_EQ(idx.size(), ref.size()) << step;
    ASSERT_TRUE(agree(k)) << "step " << step << " key " << k;
    if (step % 100 == 99) {
      for (unsigned q = 0; q < 60; ++q) ASSERT_TRUE(agree(q)) << "step " << step << " key " << q;
    }
  }
  // Emptied by erases, then refilled past its old size.
  for (auto& [k, r] : ref) idx.erase(k, r);
  ref.clear();
  EXPECT_EQ(idx.size(), 0u);
  for (unsigned k = 0; k < 5000; ++k) {
    idx.insert(key(k), &rows[k % rows.size()]);
    ref.emplace(key(k), &rows[k % rows.size()]);
  }
  for (unsigned k = 0; k < 5000; k += 7) EXPECT_TRUE(agree(k)) << k;
  EXPECT_TRUE(agree(99999));
}

// An empty key may come as a view without bytes (a null pointer): it is put, found and taken
// out like any other, and nothing is copied or compared from the null pointer (the sanitizer
// build stops there).
TEST(KeyIndex, AnEmptyKeyWithoutBytes) {
  vn::sr::KeyIndex idx;
  std::vector<vn::sr::Row> rows(2);
  idx.insert(std::string_view{}, &rows[0]);
  idx.insert("k", &rows[1]);
  std::vector<vn::sr::Row*> got;
  idx.each_match(std::string_view{}, [&](vn::sr::Row* r) { got.push_back(r); });
  EXPECT_EQ(got, std::vector<vn::sr::Row*>{&rows[0]});
  idx.erase(std::string_view{}, &rows[0]);
  EXPECT_EQ(idx.size(), 1u);
  got.clear();
  idx.each_match(std::string_view{}, [&](vn::sr::Row* r) { got.push_back(r); });
  EXPECT_TRUE(got.empty());
}
