// Framework errors and values: every exception maps to the record a broker answer carries,
// common errors format their arguments, an error list becomes one record in the client's
// locale, and values built in one block are deep copies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vn/rmf_errors.h"
#include "vn/rmf_values.h"
#include "vn_test_root.h"

using namespace vorn_rmf;
namespace fs = std::filesystem;

namespace {

std::string text(const cu_error_t* e, const char* locale = "C") { return RMErrorText(e, locale); }

TEST(RmfErrors, ExceptionsMapToTheirRecords) {
  vorn_base::CErrorException ce("C", "f", 1, "x.cpp", nullptr, 0, 0, 0, 0x10007, nullptr,
                                "vn_rmf.cat", 1, 4, "2620-004 The resource class %1$s is not served by this resource manager.\n",
                                "ZRQ.Toy");
  struct Case {
    std::function<void()> raise;
    int32_t id;
    const char* text;
  } cases[] = {
      {[&] { throw ce; }, 0x10007, "2620-004 The resource class ZRQ.Toy is not served by this resource manager.\n"},
      {[] { throw RMOperError("fn", 10, "a.cpp", "fcntl(F_SETLK)", 11); }, 0x18001,
       "2620-014 An internal error occurred: fcntl(F_SETLK) 11.\n"},
      {[] { throw vorn_base::CNoMemory(); }, 0x10001, nullptr},
      {[] { throw std::bad_alloc(); }, 0x10001, nullptr},
      {[] { throw RMNoTable("/ZRQ/Toy/Resources"); }, 0x18001,
       "2620-014 An internal error occurred: table /ZRQ/Toy/Resources 0.\n"},
      {[] { throw std::runtime_error("odd"); }, 0x18001, "2620-014 An internal error occurred: odd 0.\n"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      cu_error_t* r = RMMapExceptionToError(e);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->cu_error_id, c.id);
      if (c.text) {
        EXPECT_EQ(text(r), c.text);
      }
      cu_rel_error_1(r);
    }
  }
  RMOperError oe("getTree", 5, "t.cpp", "sr_open_tree_1", 3);
  EXPECT_STREQ(oe.what(), "getTree: sr_open_tree_1 failed, code 3 (t.cpp:5)");
  EXPECT_EQ(oe.getErrorCode(), 3);
}

TEST(RmfErrors, CommonErrorsFormatTheirArguments) {
  const uint32_t ids[] = {0x10001, 0x10005, 0x10006, 0x10007, 0x10008, 0x1000a, 0x1000d, 0x1000e, 0x1000f,
                          0x10014, 0x10015, 0x10016, 0x18000, 0x18001, 0x18004, 0x18006, 0x18026, 0x18032};
  for (uint32_t id : ids) {
    const rm_common_error_t* c = rm_get_common_error(id);
    ASSERT_NE(c, nullptr) << std::hex << id;
    EXPECT_STREQ(c->catalog, "vn_rmf.cat");
    EXPECT_EQ(std::string(c->text).rfind("2620-", 0), 0u);
  }
  EXPECT_EQ(rm_get_common_error(0x10002), nullptr);
  cu_error_t* e = nullptr;
  ASSERT_EQ(RMPkgCommonError(0x18026, "set", &e, "Name"), 0);
  EXPECT_EQ(text(e), "2620-017 The attribute Name was not changed because another attribute of the request failed.\n");
  cu_rel_error_1(e);
  e = nullptr;
  EXPECT_EQ(RMPkgCommonError(0x12345, "set", &e), -1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x18001);
  cu_rel_error_1(e);
}

class CompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn_rmf_cat_");
    ASSERT_FALSE(root_.empty());
    fs::path dir = root_ / "usr/sbin/vorn/msgs/de";
    fs::create_directories(dir);
    fs::path src = root_ / "rmf.msg";
    std::ofstream(src) << "$set 1\n"
                          "4 2620-004 Die Klasse %1$s wird von diesem Verwalter nicht bedient.\\n\n"
                          "5 2620-005 Zum Handle gibt es keine Ressource.\\n\n"
                          "9 2620-009 Der Wert von %1$s ist nicht gueltig.\\n\n";
    std::string cmd = "gencat '" + (dir / "vn_rmf.cat").string() + "' '" + src.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  vn_test::RunRoot run_root_;
  fs::path root_;
};

TEST_F(CompositeTest, OneRecordInEitherLocale) {
  cu_error_t *hdr = nullptr, *a = nullptr, *b = nullptr;
  RMPkgCommonError(0x10007, "t", &hdr, "ZRQ.Toy");
  RMPkgCommonError(0x10008, "t", &a);
  RMPkgCommonError(0x1000f, "t", &b, "Name%");
  RMErrorList list;
  list.addError("node1", a);
  list.addError(b);
  cu_rel_error_1(a);  // the list keeps copies
  cu_rel_error_1(b);
  cu_error_t* en = list.getCompositeError(hdr, 0x18001, 0, "C");
  cu_error_t* de = list.getCompositeError(hdr, 0x18001, 0, "de");
  EXPECT_EQ(en->cu_error_id, 0x18001);
  EXPECT_EQ(en->cu_msg_cat, nullptr);
  EXPECT_EQ(text(en),
            "2620-004 The resource class ZRQ.Toy is not served by this resource manager.\n"
            "node1: 2620-005 No resource exists for the resource handle.\n"
            "2620-009 The value of Name% is not valid.\n");
  EXPECT_EQ(text(de),
            "2620-004 Die Klasse ZRQ.Toy wird von diesem Verwalter nicht bedient.\n"
            "node1: 2620-005 Zum Handle gibt es keine Ressource.\n"
            "2620-009 Der Wert von Name% ist nicht gueltig.\n");
  cu_rel_error_1(en);
  cu_rel_error_1(de);
  cu_rel_error_1(hdr);
}

TEST(RmfErrorList, ParallelAddsMovesAndCopies) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(0x10008, "t", &e);
  RMErrorList list(2);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 250; ++i) list.addError("k", e);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(list.getNumErrors(), 1000u);
  RMErrorList other, copy;
  copy.copyErrors(list);
  list.moveErrors(other);
  EXPECT_EQ(list.getNumErrors(), 0u);
  EXPECT_EQ(other.getNumErrors(), 1000u);
  EXPECT_EQ(copy.getNumErrors(), 1000u);
  const char* key = nullptr;
  EXPECT_EQ(other.getError(999, &key)->cu_error_id, 0x10008);
  EXPECT_STREQ(key, "k");
  EXPECT_EQ(other.getError(1000), nullptr);
  cu_rel_error_1(e);
}

TEST(RmfValues, StructuredDataIsOneBlockOfDeepCopies) {
  char name[] = "toy";
  char s1[] = "alpha", s2[] = "beta";
  vn_array_t* arr = RMMakeArrayImm(VN_CHAR_PTR, 2, s1, s2);
  ASSERT_NE(arr, nullptr);
  uint8_t hbytes[20] = {1, 0, 2, 0, 3, 0, 0, 0, 4};
  vn_structured_data_t* sd = RMMakeSdImm(6, VN_INT32, -5, VN_CHAR_PTR, name, VN_CHAR_PTR_ARRAY, arr,
                                         VN_FLOAT64, 1.5, VN_CHAR_PTR, nullptr, VN_RSRC_HANDLE_PTR, hbytes);
  ASSERT_NE(sd, nullptr);
  name[0] = 'X';
  s1[0] = 'X';
  free(arr);  // the copy must not point into it
  hbytes[0] = 9;
  ASSERT_EQ(sd->element_count, 6u);
  EXPECT_EQ(sd->elements[0].value.val_int32, -5);
  EXPECT_STREQ(sd->elements[1].value.ptr_char, "toy");
  const vn_array_t* a = sd->elements[2].value.ptr_array;
  ASSERT_EQ(a->element_count, 2u);
  EXPECT_STREQ(a->elements[0].ptr_char, "alpha");
  EXPECT_STREQ(a->elements[1].ptr_char, "beta");
  EXPECT_EQ(sd->elements[3].value.val_float64, 1.5);
  EXPECT_EQ(sd->elements[4].value.ptr_char, nullptr);
  EXPECT_EQ(sd->elements[5].value.ptr_rsrc_handle->header & 0xFF, 1u);
  free(sd);

  vn_array_t* ids = RMMakeArrayImm(VN_UINT64, 3, 1ULL, 0x0102030405060708ULL, 3ULL);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->elements[1].val_uint64, 0x0102030405060708ULL);
  free(ids);
  EXPECT_EQ(RMMakeSdImm(1, VN_SBS_PTR, nullptr), nullptr);
  EXPECT_EQ(RMMakeSdImm(1, 99, 0), nullptr);
  EXPECT_EQ(RMMakeArrayImm(VN_INT32_ARRAY, 0), nullptr);
}

}  // namespace
