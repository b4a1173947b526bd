// Registry tables of the framework: creation from definitions, bound selections (a value from
// outside never becomes selection text of its own), reads by key, and the change counter
// seen by a second table object after another writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/root.h"
#include "vn/vorn_base.h"
#include "vn_test_root.h"

using namespace vorn_rmf;

namespace {

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.make("rmf_tables_");
    ASSERT_FALSE(home_.empty());
    tree_ = std::make_unique<RMTree>((home_ + "/tree").c_str());
    std::filesystem::create_directories(home_ + "/tree");
    tree_->mountTree();
  }
  void TearDown() override {
    tree_->unmountTree();
    tree_.reset();
  }
  RMBaseTable* make() {
    static const vn_value_t zero{};
    static const RMPersAttrDefs defs[] = {
        {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
        {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
        {"Value", VN_INT32, nullptr, &zero, 1, 0, {}},
    };
    return new RMCreateResourceTable(tree_.get(), "/ZRQ/T/Resources", defs, 3);
  }
  static vn_resource_handle_t handle(uint32_t k) {
    vn_resource_handle_t h{};
    h.header = 0x20;
    h.id[0] = h.id[1] = h.id[2] = 1;
    h.id[3] = k;
    return h;
  }
  void add(RMBaseTable* t, uint32_t k, const char* name) {
    vn_resource_handle_t h = handle(k);
    vn_value_t v[2]{};
    v[0].ptr_rsrc_handle = &h;
    v[1].ptr_char = const_cast<char*>(name);
    const char* cols[] = {"ResourceHandle", "Name"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR};
    t->addRow(cols, v, types, 2);
  }
  vn_test::RunRoot root_;
  std::string home_;
  std::unique_ptr<RMTree> tree_;
};

TEST_F(Tables, BoundSelectionsMatchOnlyTheirValues) {
  std::unique_ptr<RMBaseTable> t(make());
  add(t.get(), 1, "plain");
  add(t.get(), 2, "x\" || Name != \"");  // would match every row if pasted into the text
  add(t.get(), 3, "third");
  ASSERT_EQ(t->getNumRows(), 3u);

  struct Case {
    const char* what;
    const char* select;
    std::vector<cu_expr_param_t> binds;
    uint32_t rows;
  };
  vn_resource_handle_t h3 = handle(3);
  cu_expr_param_t byHandle{VN_RSRC_HANDLE_PTR, {}};
  byHandle.value.ptr_rsrc_handle = &h3;
  cu_expr_param_t byName{VN_CHAR_PTR, {}};
  byName.value.ptr_char = const_cast<char*>("x\" || Name != \"");
  const Case cases[] = {
      {"handle bound", "ResourceHandle == $RH", {byHandle}, 1},
      {"hostile string bound", "Name==$S", {byName}, 1},
      {"no selection", "", {}, 3},
      {"node id name", "Value == 0 && __NodeID == __NodeID", {}, 3},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RMBaseTable> s(t->select(c.select, c.binds.data(), uint32_t(c.binds.size()), nullptr, 0));
    EXPECT_EQ(s->getNumRows(), c.rows) << c.what << ": " << t->boundSelection(c.select, c.binds.data(), uint32_t(c.binds.size()));
  }
  EXPECT_THROW(t->select("Name == ", nullptr, 0, nullptr, 0), vorn_base::CErrorException);
  EXPECT_THROW(t->select("NoSuchColumn == 1", nullptr, 0, nullptr, 0), vorn_base::CErrorException);

  EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &byHandle, 1), 1u);
  EXPECT_EQ(t->getNumRows(), 2u);
  // The hostile name deletes its own row only.
  EXPECT_EQ(t->deleteRows("Name==$S", &byName, 1), 1u);
  EXPECT_EQ(t->getNumRows(), 1u);
}

TEST_F(Tables, KeysDefaultsAndAnotherWriter) {
  std::unique_ptr<RMBaseTable> t(make());
  add(t.get(), 7, "seven");
  vn_resource_handle_t h = handle(7);
  const char* cols[] = {"Name", "Value"};
  vn_data_type_t types[2];
  vn_value_t vals[2];
  t->getValuesByKey(&h, VN_RSRC_HANDLE_PTR, cols, 2, types, vals);
  EXPECT_STREQ(vals[0].ptr_char, "seven");
  EXPECT_EQ(types[1], VN_INT32);
  EXPECT_EQ(vals[1].val_int32, 0);  // the definition's default
  free(vals[0].ptr_char);

  vn_value_t nv{};
  nv.val_int32 = 42;
  const char* vc[] = {"Value"};
  vn_data_type_t vt[] = {VN_INT32};
  t->setValuesByKey(&h, VN_RSRC_HANDLE_PTR, vc, vt, &nv, 1);

  // A second object on the same table (as another process would be) sees the change.
  std::unique_ptr<RMBaseTable> other(tree_->openServerTable("/ZRQ/T/Resources", 2));
  uint64_t before = t->getChangeCounter();
  add(other.get(), 8, "eight");
  EXPECT_NE(t->getChangeCounter(), before);
  EXPECT_EQ(t->getNumRows(), 2u);
  t->getValuesByKey(&h, VN_RSRC_HANDLE_PTR, vc, 1, vt, vals);
  EXPECT_EQ(vals[0].val_int32, 42);

  vn_resource_handle_t missing = handle(99);
  EXPECT_THROW(t->getValuesByKey(&missing, VN_RSRC_HANDLE_PTR, vc, 1, vt, vals), RMOperError);
  EXPECT_THROW(tree_->openServerTable("/ZRQ/T/Nothing", 1), RMNoTable);
}

// All rows at once, the description, and a set by row position.
TEST_F(Tables, FetchRowsMetadataAndSetByRow) {
  std::unique_ptr<RMBaseTable> t(make());
  add(t.get(), 1, "one");
  add(t.get(), 2, "two");
  RMTableMetadata* md = nullptr;
  t->getMetadata(&md);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->numRows, 2u);
  ASSERT_EQ(md->numColumns, 3u);
  EXPECT_STREQ(md->columns[0].name, "ResourceHandle");
  EXPECT_EQ(md->columns[0].qualifier, SR_PRIMARY_KEY);
  t->releaseMetadata(md);

  vn_value_t v{};
  v.val_int32 = 5;
  const char* col[] = {"Value"};
  vn_data_type_t type[] = {VN_INT32};
  t->setValues(1, col, type, &v, 1);
  EXPECT_THROW(t->setValues(2, col, type, &v, 1), RMOperError);

  RMRowSet* rs = nullptr;
  t->fetchRows(&rs);
  ASSERT_NE(rs, nullptr);
  ASSERT_EQ(rs->numRows, 2u);
  ASSERT_EQ(rs->numColumns, 3u);
  EXPECT_STREQ(rs->columnNames[1], "Name");
  EXPECT_EQ(rs->types[2], VN_INT32);
  EXPECT_STREQ(rs->values[1].ptr_char, "one");
  EXPECT_EQ(rs->values[2].val_int32, 0);
  EXPECT_STREQ(rs->values[3 + 1].ptr_char, "two");
  EXPECT_EQ(rs->values[3 + 2].val_int32, 5);
  EXPECT_EQ(rs->values[3].ptr_rsrc_handle->id[3], 2u);
  t->releaseRows(rs);
}

}  // namespace

// A class built from its definition makes its tables in the manager's own tree, which the
// manager has not mounted: the framework mounts it for the creation and leaves it as it was.
class OwnTreeVuva : public vorn_rmf::core::RMVuva {
 public:
  explicit OwnTreeVuva(const std::string& dir) : RMVuva("ZRQ.TreeRM", 3, nullptr), own_(dir.c_str()) {}
  RMTree* getTree() override { return &own_; }
  RMTree own_;
};

TEST_F(Tables, ClassFromADefinitionMountsTheManagersTreeForItsTables) {
  wire::Cdb cdb;
  cdb.classes.push_back({50, "ZRQ.TreeCls", 0, 0, 0});
  cdb.max_class_id = 50;
  ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.TreeRM.cdb"), wire::build_cdb(cdb)), 0);
  static const RMPersAttrDefs cls[] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
  static const RMPersAttrDefs res[] = {{"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                       {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}}};
  static const uint8_t none[] = {0};
  static const RMClassDef def = {"ZRQ.TreeCls", 0, none, none, none, cls, 1, res, 2,
                                 nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
  tree_->unmountTree();  // the fixture's tree is not the manager's: the manager's own one is used
  OwnTreeVuva v(home_ + "/tree");
  vorn_rmf::core::RMRccp* c = nullptr;
  ASSERT_NO_THROW(c = new vorn_rmf::core::RMRccp(&def, &v, 0));
  EXPECT_EQ(c->getResourceTable()->getNumRows(), 0u);  // a table object that works after the unmount
  v.own_.mountTree();
  for (const char* t : {"/ZRQ/TreeCls/Class", "/ZRQ/TreeCls/Resources"}) {
    RMBaseTable* opened = nullptr;
    EXPECT_NO_THROW(opened = v.own_.openServerTable(t, 0)) << t;
    if (opened) v.own_.closeTable(opened);
  }
  v.own_.unmountTree();
  v.cleanup();  // the class goes with the control point, before the tree
  tree_->mountTree();
}
