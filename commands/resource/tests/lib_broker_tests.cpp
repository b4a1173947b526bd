// Library calls that talk to the stand-in broker in this process: the definition cache and
// when it fetches again, wildcard expansion, resource lists with a per-node limit, handle
// queries and their result list.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "model.h"
#include "vqcli.h"

namespace {

class Lib : public ::testing::Test {
 protected:
  void SetUp() override {
    model::fill(b, st);
    vqcli_set_phase(2);
    ASSERT_EQ(vqcli_start_session(&s), 0);
  }
  void TearDown() override { vqcli_end_session(s); }
  Fresh fresh;
  model::Store st;
  standin::Standin b;
  vq_sess_hndl_t s = 0;
};

TEST_F(Lib, CacheFetchesAgainOnlyForDescriptions) {
  const void *def;
  int kind;
  ASSERT_EQ(vqcli_get_attr_def(s, "ZRQ.Test", "Count", 0, &kind, &def), 0);
  ASSERT_EQ(vqcli_get_attr_def(s, "ZRQ.Test", "Load", 0, &kind, &def), 0);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(b.count(0x11), 1u);
  EXPECT_EQ(b.count(0x12), 1u);
  EXPECT_EQ(b.count(0x10), 1u);
  ASSERT_EQ(vqcli_get_attr_def(s, "ZRQ.Test", "Count", 1, &kind, &def), 0);
  EXPECT_STREQ(static_cast<const vq_qdef_pattr_rsp_t *>(def)->vq_display_name, "Counter shown");
  EXPECT_EQ(b.count(0x11), 2u);  // fetched again, now with descriptions
  ASSERT_EQ(vqcli_get_attr_def(s, "ZRQ.Test", "Count", 1, &kind, &def), 0);
  ASSERT_EQ(vqcli_get_attr_def(s, "ZRQ.Test", "Count", 0, &kind, &def), 0);
  EXPECT_EQ(b.count(0x11), 2u);  // and not again
  // A structured-data layout has its own mark.
  const vq_qdef_sd_rsp_t *sd;
  ASSERT_EQ(vqcli_get_sd_def(s, "ZRQ.Test", 4, 0, "Go", &sd), 0);
  ASSERT_EQ(vqcli_get_sd_def(s, "ZRQ.Test", 4, 1, "Go", &sd), 0);
  ASSERT_EQ(vqcli_get_sd_def(s, "ZRQ.Test", 4, 1, "Go", &sd), 0);
  EXPECT_EQ(b.count(0x14), 2u);
  EXPECT_EQ(sd->vq_element_count, 1u);
  // A usage without structured data is accepted as none; usage 8 is refused with a message.
  EXPECT_EQ(vqcli_get_sd_def(s, "ZRQ.Test", 2, 0, "Busy", &sd), -1);
  EXPECT_EQ(vqcli_get_exitcode(), 0);
  std::string e = err_of([&] { EXPECT_EQ(vqcli_get_sd_def(s, "ZRQ.Test", 8, 0, "x", &sd), -1); });
  EXPECT_NE(e.find("2612-012"), std::string::npos);
  const vq_qdef_valid_vals_rsp_t *vv;
  e = err_of([&] { EXPECT_EQ(vqcli_get_vv_def(s, "ZRQ.Test", 6, 0, 0, &vv), -1); });
  EXPECT_NE(e.find("2612-012"), std::string::npos);
}

TEST_F(Lib, WildcardExpansion) {
  struct Case {
    std::vector<std::string> in;
    int flags;
    std::vector<std::string> want;
  } cases[] = {
      {{"*d"}, 3, {"Load"}},
      {{"*d"}, 1, {"Load", "Q"}},
      {{"*p0x10"}, 1, {"Name", "NodeNameList", "Count"}},
      {{"*p0"}, 1, {}},
      {{"Name", "*p"}, 1, {"Name", "NodeNameList", "Count", "Label", "NodeList", "ResourceHandle"}},
      {{"Load", "Name", "Load"}, 0, {"Load", "Name"}},
      {{"*"}, 3, {"Name", "NodeNameList", "Count", "Label", "NodeList", "ResourceHandle", "Load"}},
  };
  for (const Case &c : cases) {
    vqcli_list_t in = vqcli_make_list(c.in), out;
    uint32_t n;
    ASSERT_EQ(vqcli_expand_res_attr_list(s, "ZRQ.Test", c.flags, in, uint32_t(c.in.size()), &out, &n), 0);
    std::vector<std::string> got(out, out + n);
    EXPECT_EQ(got, c.want) << c.in[0];
    free(in);
    free(out);
  }
  vqcli_list_t in = vqcli_make_list({"Nope", "Name", "Also"}), out;
  uint32_t n;
  std::string e = err_of([&] { EXPECT_EQ(vqcli_expand_res_attr_list(s, "ZRQ.Test", 0, in, 3, &out, &n), -1); });
  EXPECT_NE(e.find("Nope"), std::string::npos);
  EXPECT_NE(e.find("Also"), std::string::npos);  // every name is checked
  free(in);
}

TEST_F(Lib, ResourceListsAndPerNodeLimit) {
  vn_resource_handle_t *rhs;
  uint32_t n;
  b.enum_errors = {0x40007};
  std::string e = err_of([&] { EXPECT_EQ(vqcli_get_rsrc_list(s, "ZRQ.Test", nullptr, &rhs, &n), 0); });
  EXPECT_EQ(n, 2u);
  EXPECT_NE(e.find("node not in the cluster"), std::string::npos);
  free(rhs);
  b.enum_errors.clear();
  vqcli_suppress_error_messages(VQCLI_SUPPRESS_NO_RSRC);
  e = err_of([&] { EXPECT_EQ(vqcli_get_rsrc_list(s, "ZRQ.Test", "None", &rhs, &n), -1); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(e, "");
  vqcli_suppress_error_messages(0);

  // Node A (id 1) has three handles, node B (id 2) two; the host class names the nodes.
  standin::Resource host{"ZRQ.Host", model::rh(0x0007, 0, 0, 9, 9), {model::str("Name", "nodeA")}, {}};
  std::vector<standin::Resource> extra;
  for (uint32_t i = 0; i < 3; ++i) extra.push_back({"ZRQ.Perm", model::rh(0x4008, 0, 1, 1, i), {}, {}});
  for (uint32_t i = 0; i < 2; ++i) extra.push_back({"ZRQ.Perm", model::rh(0x4008, 0, 2, 2, i), {}, {}});
  b.resources.insert(b.resources.end(), extra.begin(), extra.end());
  b.resources.push_back(host);
  standin::Class hc;
  hc.name = "ZRQ.Host";
  hc.id = 7;
  b.classes.push_back(hc);
  e = err_of([&] { EXPECT_EQ(vqcli_get_perm_rsrc_list(s, "ZRQ.Perm", nullptr, 0x1, 2, 1, &rhs, &n), -1); });
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(rhs[0].id[1], 2u);
  EXPECT_EQ(rhs[1].id[1], 2u);
  EXPECT_EQ(e, "ERROR::::5::::0::kvqlist-api: 2612-368 More than the maximum number of permitted resources was "
               "found on nodeA.\n");
  free(rhs);
  ASSERT_EQ(vqcli_get_perm_rsrc_list(s, "ZRQ.Perm", nullptr, 0x1, 3, 1, &rhs, &n), 0);
  EXPECT_EQ(n, 5u);
  free(rhs);
  ASSERT_EQ(vqcli_get_perm_rsrc_list(s, "ZRQ.Perm", nullptr, 0x1, 0, 0, &rhs, &n), 0);
  EXPECT_EQ(n, 5u);
  free(rhs);
}

TEST_F(Lib, HandleQueries) {
  vn_resource_handle_t h2 = model::rh(0x0005, 0, 0, 1, 2);
  vqcli_list_t names = vqcli_make_list({"Name", "Nope"});
  vq_attribute_t *a;
  uint32_t n;
  size_t sent = b.asked().size();
  std::string e = err_of([&] { EXPECT_EQ(vqcli_query_attr_rh(s, h2, names, 2, &a, &n), -1); });
  EXPECT_NE(e.find("2612-018"), std::string::npos);
  // Only the class lookups went out before the unknown name stopped it.
  for (size_t i = sent; i < b.asked().size(); ++i) EXPECT_LT(b.asked()[i].code, 0x20u);
  free(names);
  names = vqcli_make_list({"Name", "Load", "Count"});
  ASSERT_EQ(vqcli_query_attr_rh(s, h2, names, 3, &a, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(vqcli_get_attr_value_from_list("Load", a, n)->vq_at_name, "Load");
  EXPECT_EQ(vqcli_get_attr_value_from_list("Count", a, n)->vq_at_value.val_uint32, 2u);
  vqcli_free(a);
  vqcli_free(a);  // a result no longer held is ignored
  free(names);
  EXPECT_EQ(setenv("VN_MANAGEMENT_SCOPE", "0x3", 1), 0);
  EXPECT_EQ(vqcli_session_options(), VQ_SESSION_OPTS_DM_SCOPE);
  setenv("VN_MANAGEMENT_SCOPE", "5", 1);
  setenv("VN_IP_AUTHENT", "", 1);
  EXPECT_EQ(vqcli_session_options(), VQ_SESSION_OPTS_IP_AUTHENTICATION);
  unsetenv("VN_MANAGEMENT_SCOPE");
  unsetenv("VN_IP_AUTHENT");
}

}  // namespace

namespace {

TEST_F(Lib, ChangingOperations) {
  b.defined = model::rh(0x0005, 0, 0, 1, 9);
  vn_resource_handle_t got{};
  ASSERT_EQ(vqcli_define_resource(s, "ZRQ.Test", nullptr, 0, nullptr, &got), 0);
  EXPECT_EQ(got.id[3], 9u);
  // Defined but without its ACL: taken back, and said so.
  b.define_error = 0x4001d;
  std::string e = err_of([&] { EXPECT_EQ(vqcli_define_resource(s, "ZRQ.Test", nullptr, 0, nullptr, &got), -1); });
  EXPECT_NE(e.find("2612-374"), std::string::npos) << e;
  EXPECT_EQ(b.count(0x1b), 1u);
  b.undefine_error = 0x40001;
  e = err_of([&] { EXPECT_EQ(vqcli_define_resource(s, "ZRQ.Test", nullptr, 0, nullptr, &got), -1); });
  EXPECT_NE(e.find("2612-375"), std::string::npos) << e;
  EXPECT_EQ(vqcli_get_exitcode(), 1);

  // Three attributes, one reported bad: one message, result -1.
  b.set_failures = {"Label"};
  vq_attribute_t a[3] = {};
  for (vq_attribute_t &x : a) x.vq_at_dtype = VN_UINT32;
  a[0].vq_at_name = const_cast<char *>("Count");
  a[1].vq_at_name = const_cast<char *>("Label");
  a[2].vq_at_name = const_cast<char *>("Name");
  uint32_t good = 0;
  e = err_of([&] { EXPECT_EQ(vqcli_set_res_attrs(s, model::rh(0x0005, 0, 0, 1, 1), a, 3, &good), -1); });
  EXPECT_EQ(good, 2u);
  EXPECT_EQ(e, "ERROR::::1::vq_set_handle_bp::196613::bad value for Label\n");

  // Undefine in a group marks the handles done.
  b.undefine_error = 0;
  vn_resource_handle_t rhs[2] = {model::rh(0x0005, 0, 0, 1, 1), model::rh(0x0005, 0, 0, 1, 2)};
  int done[2] = {0, 0};
  ASSERT_EQ(vqcli_undefine_resources(s, rhs, 2, nullptr, done), 0);
  EXPECT_EQ(done[0] + done[1], 2);
}

TEST_F(Lib, AttributeValuesFromOperands) {
  char *pairs[] = {(char *)"Count", (char *)" 12 ", (char *)"Label", (char *)"a, b"};
  vq_attribute_t *l = nullptr;
  ASSERT_EQ(vqcli_build_res_attr_values(s, "ZRQ.Test", pairs, 4, &l), 0);
  EXPECT_EQ(l[0].vq_at_value.val_uint32, 12u);
  EXPECT_EQ(l[0].vq_at_id, 3);
  EXPECT_STREQ(l[1].vq_at_value.ptr_char, "a, b");
  vqcli_free_value_list(l, 2);
  char *bad[] = {(char *)"Count", (char *)"12abc", (char *)"Nope", (char *)"1"};
  std::string e = err_of([&] { EXPECT_EQ(vqcli_build_res_attr_values(s, "ZRQ.Test", bad, 4, &l), -1); });
  EXPECT_NE(e.find("2612-014 Error processing attribute Count value 12abc"), std::string::npos) << e;
  EXPECT_NE(e.find("Nope"), std::string::npos);  // every pair is examined
  EXPECT_EQ(l, nullptr);
  ASSERT_EQ(vqcli_build_res_attr_values_for_define(s, "ZRQ.Test", nullptr, 0, 0, 2, 1, 1, "{n1,n2,n3}", &l), 0);
  ASSERT_EQ(l[0].vq_at_value.ptr_array->element_count, 1u);
  EXPECT_STREQ(l[0].vq_at_value.ptr_array->elements[0].ptr_char, "n2");
  vqcli_free_value_list(l, 1);
  // Untyped: defaults fill what the user did not give; a typed extra element follows.
  char *in[] = {(char *)"(VN_UINT32)", (char *)"5"};
  vn_structured_data_t *sd = nullptr;
  ASSERT_EQ(vqcli_build_sd_value(s, "ZRQ.Test", 13, nullptr, in, 2, &sd), 0);
  ASSERT_EQ(sd->element_count, 3u);
  EXPECT_STREQ(sd->elements[1].value.ptr_char, "");
  EXPECT_EQ(sd->elements[2].value.val_uint32, 5u);
  vqcli_free_sd_value(sd);
  char *unknown[] = {(char *)"Speedy", (char *)"5"};
  e = err_of([&] { EXPECT_EQ(vqcli_build_sd_value(s, "ZRQ.Test", 4, "Go", unknown, 2, &sd), -1); });
  EXPECT_NE(e.find("2612-365"), std::string::npos) << e;
}

}  // namespace

namespace {

TEST_F(Lib, StructuredDataByName) {
  alignas(8) unsigned char buf[sizeof(vn_structured_data_t) + 2 * sizeof(vn_structured_data_element_t)];
  auto *sd = reinterpret_cast<vn_structured_data_t *>(buf);
  sd->element_count = 2;
  sd->elements[0] = {VN_INT32, 0, {}};
  sd->elements[0].value.val_int32 = 5;
  sd->elements[1] = {VN_UINT32, 0, {}};
  sd->elements[1].value.val_uint32 = 6;
  // Labels go to the file, delimiters to standard output: the commands pass standard output.
  std::string out = out_of([&] {
    EXPECT_EQ(vqcli_format_sd_by_name(s, "ZRQ.Test", 4, "Go", "::", 0, stdout, sd), 0);
    fputc('|', stdout);
    EXPECT_EQ(vqcli_format_sd_by_name(s, "ZRQ.Test", 4, "Go", "::", 1, stdout, sd), 0);
  });
  EXPECT_EQ(out, "::Speed::5::(VN_UINT32)::6|::VN_INT32::5::VN_UINT32::6");
  EXPECT_EQ(vqcli_format_sd_by_name(s, "ZRQ.Test", 4, "Nope", "::", 0, stdout, sd), -1);
}

}  // namespace

namespace {

// Narrowing NodeNameList to its i-th node stays inside the value, whatever its shape.
TEST_F(Lib, NarrowingNodeNameListStaysInTheValue) {
  struct Case {
    const char *list;
    uint32_t index;
    int rc;
    std::vector<std::string> nodes;
  } cases[] = {
      {"{n1,n2,n3}", 3, 0, {"n3"}},
      {"n1,n2", 2, 0, {"n2"}},
      {"{a", 1, 0, {"a"}},
      {"{n1,n2,n3}", 4, -1, {}},
      {"{n1,n2,n3}", 0, -1, {}},
      {"", 1, 0, {}},
      {"{", 1, 0, {}},
      {"a,", 2, 0, {}},
      {",,,", 9, -1, {}},
  };
  for (const Case &c : cases) {
    vq_attribute_t *l = nullptr;
    err_of([&] {
      EXPECT_EQ(vqcli_build_res_attr_values_for_define(s, "ZRQ.Test", nullptr, 0, 0, c.index, 1, 1, c.list, &l), c.rc)
          << c.list << " " << c.index;
    });
    if (c.rc != 0) {
      EXPECT_EQ(l, nullptr);
      continue;
    }
    ASSERT_NE(l, nullptr) << c.list;
    std::vector<std::string> got;
    const vn_array_t *a = l[0].vq_at_value.ptr_array;
    for (uint32_t i = 0; a && i < a->element_count; ++i) got.push_back(a->elements[i].ptr_char ? a->elements[i].ptr_char : "");
    EXPECT_EQ(got, c.nodes) << c.list << " " << c.index;
    vqcli_free_value_list(l, 1);
  }
}

}  // namespace
