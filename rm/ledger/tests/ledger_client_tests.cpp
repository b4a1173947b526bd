// ZRQ.LedgerRMd through kvqd, as a client sees it: run by ledger_broker.py against a broker it
// started (not on its own). Subsystems and templates with their edge cases, then records added,
// listed and deleted through the client library, and RecordsRemoved as a monitoring client gets it.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

// Each thread its own session (the main thread's is made once for the suite).
thread_local vq_sess_hndl_t sess = 0;

// Values handed to the library: everything they point at lives in the builder.
struct Values {
  std::deque<std::string> texts;
  std::deque<std::vector<uint64_t>> blocks;
  void* block(size_t bytes) {
    blocks.emplace_back(bytes / 8 + 2, 0);
    return blocks.back().data();
  }
  char* text(const std::string& s) {
    texts.push_back(s);
    return texts.back().data();
  }
  vn_structured_data_t* sd(const std::vector<vn_structured_data_element_t>& el) {
    auto* p = static_cast<vn_structured_data_t*>(block(8 + 16 * el.size()));
    p->element_count = uint32_t(el.size());
    for (size_t i = 0; i < el.size(); ++i) p->elements[i] = el[i];
    return p;
  }
  vn_array_t* array(const std::vector<vn_value_t>& v) {
    auto* a = static_cast<vn_array_t*>(block(8 + 8 * v.size()));
    a->element_count = uint32_t(v.size());
    for (size_t i = 0; i < v.size(); ++i) a->elements[i] = v[i];
    return a;
  }
};

vn_structured_data_element_t u32(uint32_t v) {
  vn_structured_data_element_t e{VN_UINT32, 0, {}};
  e.value.val_uint32 = v;
  return e;
}
vn_structured_data_element_t i64(int64_t v) {
  vn_structured_data_element_t e{VN_INT64, 0, {}};
  e.value.val_int64 = v;
  return e;
}
vn_structured_data_element_t str(Values& b, const char* s) {
  vn_structured_data_element_t e{VN_CHAR_PTR, 0, {}};
  e.value.ptr_char = s ? b.text(s) : nullptr;
  return e;
}

struct Result {
  uint32_t err = 0;
  std::string msg;
  vn_resource_handle_t h{};
  std::vector<std::vector<std::string>> rows;  // action outputs, each element as text
};

std::string show(const vn_structured_data_element_t& e) {
  switch (e.data_type) {
    case VN_INT32: return std::to_string(e.value.val_int32);
    case VN_UINT32: return std::to_string(e.value.val_uint32);
    case VN_INT64: return std::to_string(e.value.val_int64);
    case VN_UINT64: return std::to_string(e.value.val_uint64);
    case VN_CHAR_PTR: return e.value.ptr_char ? e.value.ptr_char : "(null)";
    case VN_RSRC_HANDLE_PTR_ARRAY: case VN_CHAR_PTR_ARRAY: {
      std::string s = "[";
      const vn_array_t* a = e.value.ptr_array;
      for (uint32_t i = 0; a && i < a->element_count; ++i) {
        if (i) s += ",";
        if (e.data_type == VN_CHAR_PTR_ARRAY) s += a->elements[i].ptr_char ? a->elements[i].ptr_char : "";
        else s += std::to_string(a->elements[i].ptr_rsrc_handle ? a->elements[i].ptr_rsrc_handle->id[3] : 0);
      }
      return s + "]";
    }
    default: return "?" + std::to_string(e.data_type);
  }
}

Result failed(int rc) {
  Result r;
  r.err = uint32_t(rc);
  r.msg = "call failed";
  return r;
}

void take(const vq_errnum_t& e, Result& r) {
  r.err = e.vq_errnum;
  r.msg = e.vq_error_msg ? e.vq_error_msg : "";
}

Result define(const char* cls, std::vector<vq_attribute_t> attrs) {
  vq_define_rsrc_rsp_t* rsp = nullptr;
  Result r;
  int rc = vq_define_resource_bp_1(sess, &rsp, cls, attrs.data(), uint32_t(attrs.size()), nullptr);
  if (rc != 0 && !rsp) return failed(rc);
  if (rsp) {
    take(rsp->vq_error, r);
    r.h = rsp->vq_rsrc_hndl;
    vq_free_response_1(rsp);
  }
  return r;
}

Result undefine(vn_resource_handle_t h) {
  vq_rsrc_hndl_rsp_t* rsp = nullptr;
  Result r;
  vq_undefine_resource_bp_1(sess, &rsp, h, nullptr);
  if (rsp) take(rsp->vq_error, r), vq_free_response_1(rsp);
  return r;
}

void collect(vn_structured_data_t** list, uint32_t n, Result& r) {
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<std::string> row;
    for (uint32_t k = 0; list[i] && k < list[i]->element_count; ++k) row.push_back(show(list[i]->elements[k]));
    r.rows.push_back(row);
  }
}

Result invoke(vn_resource_handle_t h, const char* action, vn_structured_data_t* in) {
  vq_action_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  Result r;
  int rc = vq_invoke_action_bp_1(sess, &rsp, &n, h, action, in);
  if (rc != 0 && !rsp) return failed(rc);
  for (uint32_t i = 0; i < n; ++i) {
    if (rsp[i].vq_error.vq_errnum) take(rsp[i].vq_error, r);
    collect(rsp[i].vq_sd_list, rsp[i].vq_sd_count, r);
  }
  if (rsp) vq_free_response_1(rsp);
  return r;
}

Result invokeClass(const char* action, vn_structured_data_t* in) {
  vq_class_action_rsp_2_t* rsp = nullptr;
  uint32_t n = 0;
  Result r;
  int rc = vq_invoke_class_action_bp_2(sess, &rsp, &n, "ZRQ.AuditLog", action, nullptr, 0, in);
  if (rc != 0 && !rsp) return failed(rc);
  for (uint32_t i = 0; i < n; ++i) {
    if (rsp[i].vq_error.vq_errnum) take(rsp[i].vq_error, r);
    collect(rsp[i].vq_sd_list, rsp[i].vq_sd_count, r);
  }
  if (rsp) vq_free_response_1(rsp);
  return r;
}

vq_attribute_t attr(const char* name, uint32_t v) {
  vq_attribute_t a{const_cast<char*>(name), 0, VN_UINT32, {}};
  a.vq_at_value.val_uint32 = v;
  return a;
}
vq_attribute_t attr(Values& b, const char* name, const char* v) {
  vq_attribute_t a{const_cast<char*>(name), 0, VN_CHAR_PTR, {}};
  a.vq_at_value.ptr_char = b.text(v);
  return a;
}

Result defineSubsystem(const char* name, const char* catalog, std::vector<vq_attribute_t> more = {}) {
  Values b;
  std::vector<vq_attribute_t> a{attr(b, "Name", name), attr(b, "MessageCatalog", catalog), attr("MessageSet", 1),
                                attr("DescriptionId", 1)};
  a.insert(a.end(), more.begin(), more.end());
  return define("ZRQ.AuditLog", a);
}

struct Field {
  const char* name;
  uint32_t type;
  uint32_t props = 0;
  uint32_t dispId = 0;
};

// A field definition of seven elements (or as many as `count` says).
vn_structured_data_t* fieldDef(Values& b, const Field& f, size_t count = 7) {
  std::vector<vn_structured_data_element_t> el{str(b, f.name), u32(f.type), u32(f.dispId), str(b, f.name),
                                               u32(0),          str(b, ""),  u32(f.props)};
  el.resize(count, u32(0));
  return b.sd(el);
}

Result defineTemplate(const char* ss, uint32_t tid, const char* fmt, std::vector<Field> fields, size_t count = 7) {
  Values b;
  std::vector<vn_value_t> defs;
  for (const Field& f : fields) {
    vn_value_t v;
    v.ptr_sd = fieldDef(b, f, count);
    defs.push_back(v);
  }
  vq_attribute_t fd{const_cast<char*>("FieldDefinitions"), 0, VN_SD_PTR_ARRAY, {}};
  fd.vq_at_value.ptr_array = b.array(defs);
  return define("ZRQ.AuditLogTemplate",
                {attr("TemplateId", tid), attr(b, "Subsystem", ss), fd, attr("FormatMessageId", 1),
                 attr(b, "FormatMessageText", fmt)});
}

bool has(const Result& r, const char* text) { return r.msg.find(text) != std::string::npos; }

class Broker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char empty[] = "";
    vn_contact_t c{1, empty, 0};
    ASSERT_EQ(vq_start_session_4(&c, 1, VQ_SESSION_OPTS_LOCAL_SCOPE, &sess), 0);
  }
  static void TearDownTestSuite() { vq_end_session_1(sess); }
};

TEST_F(Broker, SubsystemDefinitions) {
  ASSERT_EQ(defineSubsystem("Ops", "ops.cat").err, 0u) << defineSubsystem("Ops", "ops.cat").msg;
  Values b;
  struct Case {
    const char* name;
    const char* catalog;
    std::vector<vq_attribute_t> more;
    const char* want;
  } cases[] = {
      {"Ops", "ops.cat", {}, "2639-029"},
      {"", "ops.cat", {}, "2639-024"},
      {"a/b", "ops.cat", {}, "2639-024"},
      {"Other", "", {}, "2639-025"},
      {"Other", "../etc/passwd", {}, "2639-025"},
      {"Other", "/etc/passwd", {}, "2639-025"},
      {"Other", "..", {}, "2639-025"},
      {"Other", "ok.cat", {attr("SubsystemId", 3)}, "2639-002"},
      // Repeats and wrong types the broker refuses before the manager sees them.
      {"Other", "ok.cat", {attr("MessageSet", 2)}, "2610-337"},
      {"Other", "ok.cat", {attr(b, "RetentionPeriod", "x")}, "2610-352"},
  };
  for (const Case& c : cases) {
    Result r = defineSubsystem(c.name, c.catalog, c.more);
    EXPECT_TRUE(has(r, c.want)) << c.name << " " << c.catalog << ": " << r.err << " " << r.msg;
  }
  Result missing = define("ZRQ.AuditLog", {attr(b, "Name", "NoCat"), attr("MessageSet", 1), attr("DescriptionId", 1)});
  EXPECT_TRUE(has(missing, "2639-013")) << missing.msg;
  Result fine = defineSubsystem("Other", "ok.cat", {attr("MaxSize", 4096), attr("RetentionPeriod", 4000000000u)});
  EXPECT_EQ(fine.err, 0u) << fine.msg;
}

TEST_F(Broker, TemplateDefinitions) {
  ASSERT_EQ(defineSubsystem("Tpl", "tpl.cat").err, 0u);
  ASSERT_EQ(defineSubsystem("Tpl2", "tpl.cat").err, 0u);
  std::vector<Field> two{{"User", VN_CHAR_PTR}, {"Code", VN_INT32}};
  ASSERT_EQ(defineTemplate("Tpl", 1, "%s failed with %d", two).err, 0u);
  struct Case {
    const char* ss;
    uint32_t tid;
    const char* fmt;
    std::vector<Field> fields;
    size_t count;
    const char* want;  // null: accepted
  } cases[] = {
      {"Tpl", 1, "%s", {{"User", VN_CHAR_PTR}}, 7, "2639-028"},
      {"Tpl2", 1, "%s", {{"User", VN_CHAR_PTR}}, 7, nullptr},
      {"Tpl", 65535, "none", {}, 7, nullptr},
      {"Tpl", 65536, "none", {}, 7, "2639-027"},
      {"Nope", 2, "x", {}, 7, "2639-019"},
      {"Tpl", 3, "   ", {}, 7, "2639-040"},
      {"Tpl", 4, "%y", {}, 7, "2639-041"},
      {"Tpl", 5, "ends in %", {}, 7, "2639-041"},
      {"Tpl", 6, "%n", {{"C", VN_INT32}}, 7, "2639-041"},
      {"Tpl", 7, "%2$s", {{"One", VN_CHAR_PTR}}, 7, "2639-041"},
      {"Tpl", 8, "%d", {{"Text", VN_CHAR_PTR}}, 7, "2639-041"},
      {"Tpl", 9, "%s", {{"Bad", VN_CHAR_PTR}}, 6, "2639-017"},
      {"Tpl", 10, "%s", {{"Sd", 11}}, 7, "2639-021"},
      {"Tpl", 11, "%d", {{"P", VN_INT32, 2}}, 7, "2639-022"},
      {"Tpl", 12, "%d", {{"User", VN_INT32}}, 7, "2639-023"},
      {"Tpl", 13, "%s", {{"", VN_CHAR_PTR}}, 7, "2639-020"},
  };
  for (const Case& c : cases) {
    Result r = defineTemplate(c.ss, c.tid, c.fmt, c.fields, c.count);
    if (c.want) EXPECT_TRUE(has(r, c.want)) << c.tid << " " << c.fmt << ": " << r.err << " " << r.msg;
    else EXPECT_EQ(r.err, 0u) << c.tid << ": " << r.msg;
  }
  // The refused "User" of another type left the field as it was: a template using it alike works.
  EXPECT_EQ(defineTemplate("Tpl", 14, "%s", {{"User", VN_CHAR_PTR}}).err, 0u);
}

vn_resource_handle_t subsystem(const char* name, uint32_t mib = 1) {
  Values b;
  Result r = defineSubsystem(name, "rec.cat", {attr("MaxSize", mib)});
  EXPECT_EQ(r.err, 0u) << r.msg;
  return r.h;
}

Result add(vn_resource_handle_t h, int64_t t, uint32_t tid, std::vector<vn_structured_data_element_t> fields,
           Values& b) {
  std::vector<vn_structured_data_element_t> el{i64(t), u32(0), u32(tid), u32(7)};
  el.insert(el.end(), fields.begin(), fields.end());
  return invoke(h, "AddRecord", b.sd(el));
}

Result get(vn_resource_handle_t* h, const char* sel, uint32_t detail) {
  Values b;
  vn_structured_data_t* in = b.sd({str(b, sel), u32(detail)});
  return h ? invoke(*h, "GetRecords", in) : invokeClass("GetRecords", in);
}

Result del(vn_resource_handle_t* h, const char* sel) {
  Values b;
  vn_structured_data_t* in = b.sd({str(b, sel)});
  return h ? invoke(*h, "DeleteRecords", in) : invokeClass("DeleteRecords", in);
}

TEST_F(Broker, RecordsAddedListedAndDeleted) {
  vn_resource_handle_t ss = subsystem("Rec");
  ASSERT_EQ(defineTemplate("Rec", 1, "%s did %d", {{"User", VN_CHAR_PTR}, {"Code", VN_INT32}, {"Extra", VN_INT64}}).err,
            0u);
  ASSERT_EQ(defineTemplate("Rec", 2, "none", {}).err, 0u);
  Values b;
  // Input checks, each as its own message.
  struct Bad {
    std::vector<vn_structured_data_element_t> el;
    const char* want;
  } bad[] = {
      {{i64(1), u32(0), u32(1)}, "2639-030"},
      {{i64(1), u32(0), u32(1), u32(0)}, "2639-030"},
      {{u32(1), u32(0), u32(1), u32(0)}, "2639-031"},
      {{i64(1), u32(0), u32(9), u32(0)}, "2639-032"},
      {{i64(1), u32(0), u32(1), u32(0), u32(5), u32(5), i64(1)}, "2639-033"},
      {{i64(1), u32(0), u32(1), u32(0), str(b, "x"), u32(5), i64(1), u32(1)}, "2639-030"},
  };
  for (const Bad& c : bad) {
    Result r = invoke(ss, "AddRecord", b.sd(c.el));
    EXPECT_TRUE(has(r, c.want)) << c.want << ": " << r.msg;
  }
  vn_structured_data_element_t code{VN_INT32, 0, {}};
  code.value.val_int32 = -3;
  // Equal times keep their order; an older time goes first.
  for (int64_t t : {2000, 2000, 1000}) {
    Result a = add(ss, t, 1, {str(b, "ann"), code, i64(t)}, b);
    EXPECT_EQ(a.err, 0u) << a.msg;
  }
  Result a = add(ss, 3000, 2, {}, b);
  EXPECT_EQ(a.err, 0u) << a.msg;
  Result all = get(&ss, "", 1);
  ASSERT_EQ(all.rows.size(), 4u) << all.msg;
  std::vector<std::string> order;
  for (auto& r : all.rows) order.push_back(r[0] + "/" + r[2]);
  EXPECT_EQ(order, (std::vector<std::string>{"1000/3", "2000/1", "2000/2", "3000/4"}));
  EXPECT_EQ(all.rows[0].size(), 9u);
  EXPECT_EQ(all.rows[0][1], "Rec");
  EXPECT_EQ(all.rows[0][5], "%s did %d");
  EXPECT_EQ(all.rows[0][6], "ann");
  EXPECT_EQ(all.rows[0][7], "-3");
  EXPECT_EQ(all.rows[3].size(), 6u);
  // Without detail: the fields the message inserts only.
  EXPECT_EQ(get(&ss, "", 0).rows[0].size(), 8u);
  EXPECT_TRUE(has(get(&ss, "", 2), "2639-037"));
  // A field only template 1 has: only its records match.
  EXPECT_EQ(get(&ss, "Code == -3", 0).rows.size(), 3u);
  EXPECT_EQ(get(&ss, "User == \"ann\" && Time > 1500", 0).rows.size(), 2u);
  EXPECT_EQ(get(nullptr, "Subsystem == \"Rec\" && SequenceNumber >= 2", 0).rows.size(), 3u);
  EXPECT_NE(get(nullptr, "Code == -3", 0).err, 0u);  // class selections know the common fields only
  // Deletion: blanks remove nothing; a selection removes its records and says how many.
  Result none = del(&ss, "   ");
  ASSERT_EQ(none.rows.size(), 1u);
  EXPECT_EQ(none.rows[0][0], "0");
  Result some = del(&ss, "Time == 2000");
  ASSERT_EQ(some.rows.size(), 1u) << some.msg;
  EXPECT_EQ(some.rows[0][0], "2");
  EXPECT_EQ(get(&ss, "", 0).rows.size(), 2u);
  EXPECT_TRUE(has(invoke(ss, "DeleteRecords", b.sd({})), "2639-038"));
  EXPECT_TRUE(has(invoke(ss, "DeleteRecords", b.sd({u32(1)})), "2639-039"));
  EXPECT_TRUE(has(invoke(ss, "GetRecords", b.sd({str(b, "")})), "2639-035"));
  // A subsystem with templates stays; without them it goes.
  EXPECT_TRUE(has(undefine(ss), "2639-026"));
}

// A listing answers its records a few at a time: runs of two templates, whose answers differ in
// shape, texts and message-number fields, of every length around those batches come back whole
// and in order, with all fields and with the inserted ones only.
TEST_F(Broker, RunsOfTemplatesAcrossAnswerBatches) {
  Values b;
  Result ssr = define("ZRQ.AuditLog", {attr(b, "Name", "Runs"), attr(b, "MessageCatalog", "cattexts.cat"),
                                       attr("MessageSet", 1), attr("DescriptionId", 1), attr("MaxSize", 4)});
  ASSERT_EQ(ssr.err, 0u) << ssr.msg;
  vn_resource_handle_t ss = ssr.h;
  ASSERT_EQ(defineTemplate("Runs", 1, "%s is %d", {{"User", VN_CHAR_PTR}, {"Code", VN_INT32}, {"Note", VN_CHAR_PTR}}).err,
            0u);
  ASSERT_EQ(defineTemplate("Runs", 2, "just %s", {{"Msg", VN_UINT32, 1, 5}}).err, 0u);
  std::vector<std::vector<std::string>> want;
  int64_t t = 5000;
  uint32_t tid = 1;
  for (int run : {1, 3, 11, 2, 10, 9, 1, 20, 1, 1}) {
    for (int k = 0; k < run; ++k, ++t) {
      std::string user(size_t(t % 19), char('a' + t % 26)), note = std::string("n").append(std::to_string(t));
      uint32_t msgNum = t % 2 ? 5 : 6;  // the catalogue has a text for 5 only
      vn_structured_data_element_t code{VN_INT32, 0, {}};
      code.value.val_int32 = int32_t(t);
      Result a = tid == 1 ? add(ss, t, 1, {str(b, user.c_str()), code, str(b, note.c_str())}, b)
                          : add(ss, t, 2, {u32(msgNum)}, b);
      ASSERT_EQ(a.err, 0u) << a.msg;
      // Both format texts are the catalogue's text of their number.
      if (tid == 1) want.push_back({std::to_string(t), "Runs", "1", "Cat records: %s", user, std::to_string(t), note});
      else want.push_back({std::to_string(t), "Runs", "2", "Cat records: %s", msgNum == 5 ? "Five from the catalogue" : ""});
    }
    tid = 3 - tid;
  }
  for (uint32_t detail : {1u, 0u}) {
    Result r = get(&ss, "", detail);
    ASSERT_EQ(r.rows.size(), want.size()) << r.msg;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::vector<std::string>& row = r.rows[i];
      const std::vector<std::string>& w = want[i];
      size_t fields = w[2] == "1" ? (detail ? 3 : 2) : 1;
      ASSERT_EQ(row.size(), 6 + fields) << i;
      EXPECT_EQ(row[0], w[0]) << i;
      EXPECT_EQ(row[1], w[1]) << i;
      if (i) {
        EXPECT_EQ(std::stoll(row[2]), std::stoll(r.rows[i - 1][2]) + 1) << i;
      }
      EXPECT_EQ(row[4], w[2]) << i;
      EXPECT_EQ(row[5], w[3]) << i;
      for (size_t j = 0; j < fields; ++j) EXPECT_EQ(row[6 + j], w[4 + j]) << i << " field " << j;
    }
  }
}

TEST_F(Broker, PruningBySizeTakesThatSubsystemsOldestOnly) {
  vn_resource_handle_t small = subsystem("Small", 1), other = subsystem("Keep", 16);
  ASSERT_EQ(defineTemplate("Small", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  ASSERT_EQ(defineTemplate("Keep", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Values b;
  std::string big(200 * 1024, 'x');
  // A record larger than the limit is refused and removes nothing.
  std::string huge(1100 * 1024, 'y');
  EXPECT_EQ(add(other, 1, 1, {str(b, "k")}, b).err, 0u);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(add(small, 10 + i, 1, {str(b, big.c_str())}, b).err, 0u) << i;
  EXPECT_TRUE(has(add(small, 99, 1, {str(b, huge.c_str())}, b), "2639-034"));
  Result left = get(&small, "", 0);
  ASSERT_FALSE(left.rows.empty());
  EXPECT_LT(left.rows.size(), 12u);
  EXPECT_EQ(left.rows.back()[0], "21");  // the newest stays
  EXPECT_EQ(std::stoll(left.rows.front()[0]), 21 - int64_t(left.rows.size()) + 1);  // oldest went first
  EXPECT_EQ(get(&other, "", 0).rows.size(), 1u);
}

Result set(vn_resource_handle_t h, std::vector<vq_attribute_t> attrs) {
  vq_set_rsp_t* rsp = nullptr;
  Result r;
  int rc = vq_set_handle_bp_1(sess, &rsp, h, attrs.data(), uint32_t(attrs.size()));
  if (rc != 0 && !rsp) return failed(rc);
  if (rsp) {
    take(rsp->vq_error, r);
    for (uint32_t i = 0; i < rsp->vq_error_attr_count && !r.err; ++i) take(rsp->vq_error_attrs[i].vq_error, r);
    vq_free_response_1(rsp);
  }
  return r;
}

int64_t nowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Records older than the retention period are gone before a listing returns; a period set
// where there was none, or a lower size limit, removes at once; a longer period removes nothing.
TEST_F(Broker, RetentionAndSizeLimitChanges) {
  vn_resource_handle_t ss = subsystem("Aging", 8);
  ASSERT_EQ(defineTemplate("Aging", 1, "%s", {{"What", VN_CHAR_PTR}}).err, 0u);
  Values b;
  const int64_t hour = 3600000000LL, now = nowMicros();
  for (int64_t age : {5 * hour, 3 * hour / 2, hour / 2, int64_t(0)}) ASSERT_EQ(add(ss, now - age, 1, {str(b, "r")}, b).err, 0u);
  EXPECT_EQ(get(&ss, "", 0).rows.size(), 4u);
  struct Step {
    const char* attr;
    uint32_t value;
    size_t left;
  } steps[] = {{"RetentionPeriod", 6, 4}, {"RetentionPeriod", 2, 3}, {"RetentionPeriod", 4, 3},
               {"RetentionPeriod", 0, 3}, {"RetentionPeriod", 1, 2}};
  for (const Step& st : steps) {
    Result r = set(ss, {attr(st.attr, st.value)});
    EXPECT_EQ(r.err, 0u) << st.attr << " " << st.value << ": " << r.msg;
    EXPECT_EQ(get(&ss, "", 0).rows.size(), st.left) << st.attr << " " << st.value;
  }
  // Added with a Time already too old: gone before the next listing (class or resource).
  ASSERT_EQ(add(ss, now - 2 * hour, 1, {str(b, "old")}, b).err, 0u);
  EXPECT_EQ(get(nullptr, "Subsystem == \"Aging\"", 0).rows.size(), 2u);
  // A lower limit than the bytes held removes the oldest at once.
  vn_resource_handle_t big = subsystem("Shrink", 8);
  ASSERT_EQ(defineTemplate("Shrink", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  std::string blob(400 * 1024, 'z');
  for (int i = 0; i < 6; ++i) ASSERT_EQ(add(big, 100 + i, 1, {str(b, blob.c_str())}, b).err, 0u);
  ASSERT_EQ(set(big, {attr("MaxSize", 1)}).err, 0u);
  Result left = get(&big, "", 0);
  ASSERT_EQ(left.rows.size(), 2u);
  EXPECT_EQ(left.rows[0][0], "104");
  EXPECT_NE(set(big, {attr(b, "Name", "x")}).err, 0u);  // read-only
}

// Templates go with their records; then the subsystem can go.
TEST_F(Broker, UndefineTemplatesThenTheSubsystem) {
  vn_resource_handle_t ss = subsystem("Gone");
  Result t1 = defineTemplate("Gone", 1, "%s", {{"Shared", VN_CHAR_PTR}});
  Result t2 = defineTemplate("Gone", 2, "%s", {{"Shared", VN_CHAR_PTR}, {"Own", VN_INT32}});
  ASSERT_EQ(t1.err + t2.err, 0u);
  Values b;
  vn_structured_data_element_t own{VN_INT32, 0, {}};
  ASSERT_EQ(add(ss, 1, 1, {str(b, "a")}, b).err, 0u);
  ASSERT_EQ(add(ss, 2, 2, {str(b, "b"), own}, b).err, 0u);
  EXPECT_TRUE(has(undefine(ss), "2639-026"));
  EXPECT_EQ(undefine(t1.h).err, 0u);
  Result after = get(&ss, "", 0);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(after.rows[0][4], "2");
  // The field both templates used stays for the other one.
  EXPECT_EQ(get(&ss, "Shared == \"b\"", 0).rows.size(), 1u);
  EXPECT_EQ(undefine(t2.h).err, 0u);
  EXPECT_EQ(undefine(ss).err, 0u);
  EXPECT_NE(undefine(ss).err, 0u);
}

// Texts from the subsystem's catalogue (installed by the harness): the description, the format
// of a record and a message-number field shown as its message.
TEST_F(Broker, CatalogueTexts) {
  Values b;
  Result ss = define("ZRQ.AuditLog", {attr(b, "Name", "Cat"), attr(b, "MessageCatalog", "cattexts.cat"),
                                      attr("MessageSet", 1), attr("DescriptionId", 1)});
  ASSERT_EQ(ss.err, 0u) << ss.msg;
  Result tpl = defineTemplate("Cat", 1, "default %s", {{"Msg", VN_UINT32, 1, 5}, {"Raw", VN_UINT32}});
  ASSERT_EQ(tpl.err, 0u);
  ASSERT_EQ(defineTemplate("Cat", 2, "plain", {}).err, 0u);
  // Records of the two templates in turn: each carries its own template's fields and texts.
  ASSERT_EQ(add(ss.h, 5, 1, {u32(5), u32(5)}, b).err, 0u);
  ASSERT_EQ(add(ss.h, 6, 2, {}, b).err, 0u);
  ASSERT_EQ(add(ss.h, 7, 1, {u32(6), u32(7)}, b).err, 0u);
  Result r = get(&ss.h, "", 1);
  ASSERT_EQ(r.rows.size(), 3u) << r.msg;
  ASSERT_EQ(r.rows[0].size(), 8u);
  EXPECT_EQ(r.rows[0][5], "Cat records: %s");
  EXPECT_EQ(r.rows[0][6], "Five from the catalogue");
  EXPECT_EQ(r.rows[0][7], "5");
  EXPECT_EQ(r.rows[1].size(), 6u);
  ASSERT_EQ(r.rows[2].size(), 8u);
  EXPECT_EQ(r.rows[2][6], "");  // the catalogue has no text of that number
  EXPECT_EQ(r.rows[2][7], "7");
  Result brief = get(&ss.h, "", 0);
  ASSERT_EQ(brief.rows.size(), 3u) << brief.msg;
  EXPECT_EQ(brief.rows[1].size(), 6u);
  EXPECT_EQ(brief.rows[2].size(), brief.rows[0].size());
  const char* names[] = {"DescriptionText"};
  vq_query_rsp_t* q = nullptr;
  ASSERT_EQ(vq_query_p_handle_bp_1(sess, &q, ss.h, names, 1), 0);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->vq_attr_count, 1u);
  EXPECT_STREQ(q->vq_attrs[0].vq_at_value.ptr_char, "Cat records: %s");
  vq_free_response_1(q);
  // A template's field definitions: display names from the catalogue, else the stored ones.
  const char* fd[] = {"FieldDefinitions"};
  ASSERT_EQ(vq_query_p_handle_bp_1(sess, &q, tpl.h, fd, 1), 0);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->vq_attr_count, 1u);
  const vn_array_t* defs = q->vq_attrs[0].vq_at_value.ptr_array;
  ASSERT_NE(defs, nullptr);
  ASSERT_EQ(defs->element_count, 2u);
  EXPECT_STREQ(defs->elements[0].ptr_sd->elements[0].value.ptr_char, "Msg");
  EXPECT_STREQ(defs->elements[0].ptr_sd->elements[3].value.ptr_char, "Five from the catalogue");
  EXPECT_STREQ(defs->elements[1].ptr_sd->elements[3].value.ptr_char, "Raw");
  vq_free_response_1(q);
}

// Refresh (prunes all subsystems, then compacts) beside listings that fetch message texts and
// writers: the locks they take nest in one order, so none waits for another for good.
TEST_F(Broker, RefreshBesideRetrievalAndWriters) {
  vn_resource_handle_t ss = subsystem("Busy", 4);
  ASSERT_EQ(defineTemplate("Busy", 1, "%s", {{"Who", VN_CHAR_PTR}}).err, 0u);
  std::atomic<int> failures{0};
  auto worker = [&](int kind) {
    char empty[] = "";
    vn_contact_t c{1, empty, 0};
    if (vq_start_session_4(&c, 1, VQ_SESSION_OPTS_LOCAL_SCOPE, &sess) != 0) return void(++failures);
    for (int i = 0; i < 40; ++i) {
      Values b;
      if (kind == 0) {
        vq_class_rsp_t* rsp = nullptr;
        uint32_t n = 0;
        if (vq_refresh_config_bp_1(sess, &rsp, &n, "ZRQ.AuditLog") != 0 || (rsp && n && rsp[0].vq_error.vq_errnum))
          ++failures;
        if (rsp) vq_free_response_1(rsp);
      } else if ((kind == 1 ? get(&ss, "", 1) : add(ss, 1000 + i, 1, {str(b, "w")}, b)).err) {
        ++failures;
      }
    }
    vq_end_session_1(sess);
  };
  std::vector<std::thread> ts;
  for (int kind : {0, 1, 1, 2, 0}) ts.emplace_back(worker, kind);
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(get(&ss, "", 0).rows.size(), 40u);
}

// A RecordsRemoved value as a monitoring client receives it: the records left and the
// first and last number of each range.
struct Removed {
  uint32_t left = 0, count = 0;
  std::vector<int64_t> bounds;
  uint32_t flags = 0;               // of the event
  std::vector<std::string> asked{};  // persistent attributes the event carries, "name=value"
  bool operator==(const Removed& o) const {
    return left == o.left && count == o.count && bounds == o.bounds && flags == o.flags && asked == o.asked;
  }
};

// The value as the library decoded it; `left` ~0 when it is not of the defined shape.
Removed removedValue(const vq_attribute_t& at) {
  Removed r;
  const vn_structured_data_t* sd = at.vq_at_dtype == VN_SD_PTR ? at.vq_at_value.ptr_sd : nullptr;
  if (!sd || sd->element_count != 3 || sd->elements[0].data_type != VN_UINT32 ||
      sd->elements[1].data_type != VN_UINT32 || sd->elements[2].data_type != VN_INT64_ARRAY) {
    r.left = ~0u;
    return r;
  }
  r.left = sd->elements[0].value.val_uint32;
  r.count = sd->elements[1].value.val_uint32;
  const vn_array_t* a = sd->elements[2].value.ptr_array;
  for (uint32_t i = 0; a && i < a->element_count; ++i) r.bounds.push_back(a->elements[i].val_int64);
  return r;
}

std::string show(const std::vector<Removed>& v) {
  std::string s;
  for (const Removed& r : v) {
    s.append("{").append(std::to_string(r.left) + " " + std::to_string(r.count) + " [");
    for (int64_t b : r.bounds) s += std::to_string(b) + ",";
    s.append("]").append(r.flags ? " flags " + std::to_string(r.flags) : "");
    for (const std::string& a : r.asked) s += " " + a;
    s += "} ";
  }
  return s;
}

// A session of its own with its dispatcher on a thread, registered for RecordsRemoved on one
// subsystem's handle (the register command by handle, code 4, which the library's calls do not make).
// The register command is answered before the manager monitors the attribute, so a removal made
// meanwhile need not be reported: the registration is evaluated at once, and the watcher is ready
// with that first event, which comes only once the attribute is monitored. It is kept apart from
// the events after it.
class Watcher {
 public:
  explicit Watcher(const vn_resource_handle_t& h, uint32_t options = 0, vq::wire::Names asked = {}) {
    options |= VQ_REG_OPTS_IMMED_EVAL;
    char empty[] = "";
    vn_contact_t c{1, empty, 0};
    if (vq_start_session_4(&c, 1, VQ_SESSION_OPTS_LOCAL_SCOPE, &s_) != 0) return;
    dispatcher_ = std::thread([s = s_] { vq_dispatch_1(s, 1); });
    if (vq::add_registration(s_, [this](vq::Record r) { take(r); }, id_) != 0) return;
    vq::wire::Bytes b;
    if (!vq::wire::reg_event_select(b, id_, options, nullptr, nullptr, asked, "RecordsRemoved.SeqNumCount > 0", nullptr))
      return;
    const uint32_t byHandle = 0x40000004u;
    std::memcpy(b.data() + 4, &byHandle, 4);
    uint16_t half[2] = {vn_rh_half(&h, 0), vn_rh_half(&h, 1)};
    std::memcpy(b.data() + 32, half, 4);
    std::memcpy(b.data() + 36, h.id, 16);
    std::vector<vq::Record> out;
    if (vq::call(s_, {{b}}, 0, out) != 0 || out.size() != 1 || out[0].u32(32) != 0) return;
    std::unique_lock<std::mutex> l(mu_);
    ok_ = cv_.wait_for(l, std::chrono::seconds(60), [&] { return first_.has_value(); });
  }
  ~Watcher() {
    if (s_) vq_end_session_1(s_);
    if (dispatcher_.joinable()) dispatcher_.join();
  }
  bool ok() const { return ok_; }
  // The event of the evaluation at once (once ok()).
  Removed first() {
    std::lock_guard<std::mutex> l(mu_);
    return first_.value_or(Removed{~0u, 0, {}});
  }
  // The events so far once there are n, or after a while (generous: a loaded machine's broker
  // and manager may take long to pass one on); then a moment more for any extra one.
  std::vector<Removed> events(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    cv_.wait_for(l, std::chrono::milliseconds(300), [&] { return got_.size() > n; });
    return got_;
  }

 private:
  void take(const vq::Record& rec) {
    Removed r;
    r.left = ~0u;
    vq::wire::RspBlock blk(sizeof(vq_event_2_t), 1);
    auto* e = static_cast<vq_event_2_t*>(blk.entry(0));
    if (blk.ok() && vq::wire::decode_event(rec.bytes.data(), rec.bytes.size(), rec.order, blk, *e)) {
      if (e->vq_attr_count && !e->vq_error.vq_errnum) r = removedValue(e->vq_attrs[0]);
      r.flags = e->vq_event_flags;
      for (uint32_t i = 1; i < e->vq_attr_count; ++i) {
        const vq_attribute_t& at = e->vq_attrs[i];
        vn_structured_data_element_t el{at.vq_at_dtype, 0, at.vq_at_value};
        r.asked.push_back(std::string(at.vq_at_name ? at.vq_at_name : "") + "=" + show(el));
      }
      vq_free_response_1(blk.release());
    }
    std::lock_guard<std::mutex> l(mu_);
    if (first_) got_.push_back(r);
    else first_ = r;
    cv_.notify_all();
  }

  vq_sess_hndl_t s_ = 0;
  std::thread dispatcher_;
  uint32_t id_ = 0;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Removed> first_;
  std::vector<Removed> got_;
};

int ledgerprune(const std::string& args) {
  const char* bin = std::getenv("VN_BIN_DIR");
  std::string cmd = std::string(bin ? bin : ".") + "/ledgerprune " + args + " >/dev/null";
  return std::system(cmd.c_str());
}

// Each removal run is one event whose value holds one range per run of consecutive numbers:
// DeleteRecords, ledgerprune, pruning by size at AddRecord and by age (a set period, and before
// GetRecords). Removal goes in time order, so a newer record splits the numbers into ranges.
// Numbers are the log's, shared with the other tests: the steps name them from `base`.
TEST_F(Broker, RecordsRemovedReachesAMonitoringClient) {
  vn_resource_handle_t ss = subsystem("Watched", 1), other = subsystem("Unwatched", 1);
  ASSERT_EQ(defineTemplate("Watched", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  ASSERT_EQ(defineTemplate("Unwatched", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Watcher w(ss);
  ASSERT_TRUE(w.ok());
  Values b;
  const std::string big(300 * 1024, 'b');
  int64_t base = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<Removed> events;  // bounds from base
  } steps[] = {
      {"DeleteRecords over 1-3 and 5-6 (4 is newer)",
       [&] {
         for (int64_t t : {100, 101, 102, 10000, 103, 104}) ASSERT_EQ(add(ss, t, 1, {str(b, "s")}, b).err, 0u);
         Result first = get(&ss, "", 1);
         ASSERT_EQ(first.rows.size(), 6u);
         base = std::stoll(first.rows[0][2]) - 1;
         ASSERT_EQ(add(other, 1, 1, {str(b, "o")}, b).err, 0u);  // 7
         Result r = del(&ss, "Time < 1000");
         ASSERT_EQ(r.rows.size(), 1u) << r.msg;
         EXPECT_EQ(r.rows[0][0], "5");
         EXPECT_EQ(del(&other, "Time < 1000").rows[0][0], "1");  // not monitored: no event
       },
       {{1, 4, {1, 3, 5, 6}}}},
      {"ledgerprune",
       [&] {
         for (int64_t t : {20000, 20001}) ASSERT_EQ(add(ss, t, 1, {str(b, "p")}, b).err, 0u);  // 8, 9
         ASSERT_EQ(ledgerprune("-S Watched -s 'SequenceNumber >= " + std::to_string(base + 9) + "'"), 0);
       },
       {{2, 2, {9, 9}}}},
      {"by size: the oldest go to make room, 4 and 8 and the first large one",
       [&] {
         for (int i = 0; i < 4; ++i) ASSERT_EQ(add(ss, 30000 + i, 1, {str(b, big.c_str())}, b).err, 0u) << i;
       },
       {{2, 6, {4, 4, 8, 8, 10, 10}}}},  // reported before the new record is placed
      {"by size, once more", [&] { ASSERT_EQ(add(ss, 30004, 1, {str(b, big.c_str())}, b).err, 0u); }, {{2, 2, {11, 11}}}},
      {"by age, a period set", [&] { ASSERT_EQ(set(ss, {attr("RetentionPeriod", 1)}).err, 0u); }, {{0, 2, {12, 14}}}},
      {"added too old: kept until the next pruning",
       [&] {
         const int64_t now = nowMicros();
         ASSERT_EQ(add(ss, now, 1, {str(b, "new")}, b).err, 0u);
         ASSERT_EQ(add(ss, now - 2 * 3600000000LL, 1, {str(b, "old")}, b).err, 0u);
       },
       {}},
      {"by age, before GetRecords", [&] { EXPECT_EQ(get(&ss, "", 0).rows.size(), 1u); }, {{1, 2, {16, 16}}}},
  };
  std::vector<Removed> want;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.run();
    if (HasFatalFailure()) return;
    for (Removed r : st.events) {
      for (int64_t& n : r.bounds) n += base;
      want.push_back(r);
    }
    std::vector<Removed> got = w.events(want.size());
    ASSERT_TRUE(got == want) << "got " << show(got) << "\nwant " << show(want);
  }
}

// The other removal runs: a class DeleteRecords over two watched subsystems whose records
// alternate reports each one's ranges to its own watcher; a lowered MaxSize and a removed
// template remove records in one run each.
TEST_F(Broker, RecordsRemovedPerSubsystemLimitAndTemplate) {
  vn_resource_handle_t wa = subsystem("WatchA", 2), wb = subsystem("WatchB", 2);
  ASSERT_EQ(defineTemplate("WatchA", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  ASSERT_EQ(defineTemplate("WatchB", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Result tpl2 = defineTemplate("WatchA", 2, "%s", {{"Blob", VN_CHAR_PTR}});
  ASSERT_EQ(tpl2.err, 0u);
  Watcher a(wa), b(wb);
  ASSERT_TRUE(a.ok() && b.ok());
  Values v;
  const std::string big(400 * 1024, 'b');
  int64_t base = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::vector<Removed> a, b;  // the events each watcher gets, bounds from base
  } steps[] = {
      {"class DeleteRecords",
       [&] {
         for (int64_t t : {1, 2, 3, 4}) ASSERT_EQ(add(t % 2 ? wa : wb, t, 1, {str(v, "x")}, v).err, 0u);
         base = std::stoll(get(&wa, "", 1).rows.at(0).at(2)) - 1;
         Result r = del(nullptr, "Time < 5 && (Subsystem == \"WatchA\" || Subsystem == \"WatchB\")");
         ASSERT_EQ(r.rows.size(), 1u) << r.msg;
         EXPECT_EQ(r.rows[0][0], "4");
       },
       {{0, 4, {1, 1, 3, 3}}},
       {{0, 4, {2, 2, 4, 4}}}},
      {"MaxSize lowered below the bytes held",
       [&] {
         for (int i = 0; i < 4; ++i) ASSERT_EQ(add(wb, 10 + i, 1, {str(v, big.c_str())}, v).err, 0u);  // 5-8
         ASSERT_EQ(set(wb, {attr("MaxSize", 1)}).err, 0u);
       },
       {},
       {{2, 2, {5, 6}}}},
      {"a template removed with its records",
       [&] {
         for (uint32_t tid : {1, 2, 2, 1, 2}) ASSERT_EQ(add(wa, 20, tid, {str(v, "t")}, v).err, 0u);  // 9-13
         ASSERT_EQ(undefine(tpl2.h).err, 0u);
       },
       {{2, 4, {10, 11, 13, 13}}},
       {}},
  };
  std::vector<Removed> wantA, wantB;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.run();
    if (HasFatalFailure()) return;
    for (auto [from, to] : {std::pair{&st.a, &wantA}, std::pair{&st.b, &wantB}})
      for (Removed r : *from) {
        for (int64_t& n : r.bounds) n += base;
        to->push_back(r);
      }
    std::vector<Removed> gotA = a.events(wantA.size()), gotB = b.events(wantB.size());
    EXPECT_TRUE(gotA == wantA) << "WatchA got " << show(gotA) << "\nwant " << show(wantA);
    ASSERT_TRUE(gotB == wantB) << "WatchB got " << show(gotB) << "\nwant " << show(wantB);
  }
}

// Asked for rather than raised: the records held, 0 and an empty array, both by a query of
// the dynamic attribute and as the first event of a registration evaluated at once (false).
TEST_F(Broker, RecordsRemovedOnRequest) {
  vn_resource_handle_t ss = subsystem("Asked");
  ASSERT_EQ(defineTemplate("Asked", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Values v;
  for (int64_t t : {1, 2}) ASSERT_EQ(add(ss, t, 1, {str(v, "x")}, v).err, 0u);
  const char* names[] = {"RecordsRemoved"};
  vq_query_rsp_t* q = nullptr;
  ASSERT_EQ(vq_query_d_handle_bp_1(sess, &q, ss, names, 1), 0);
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(q->vq_error.vq_errnum, 0u) << (q->vq_error.vq_error_msg ? q->vq_error.vq_error_msg : "");
  ASSERT_EQ(q->vq_attr_count, 1u);
  Removed asked = removedValue(q->vq_attrs[0]);
  vq_free_response_1(q);
  EXPECT_TRUE(asked == (Removed{2, 0, {}})) << show({asked});
  Watcher w(ss);
  // The persistent attributes asked for come with each event.
  const char* more[] = {"Name", "MaxSize"};
  Watcher withAttrs(ss, 0, {more, 2});
  ASSERT_TRUE(w.ok() && withAttrs.ok());
  const std::vector<std::string> attrs{"Name=Asked", "MaxSize=1"};
  EXPECT_TRUE(w.first() == (Removed{2, 0, {}, 0x002 | 0x004})) << show({w.first()});
  EXPECT_TRUE(withAttrs.first() == (Removed{2, 0, {}, 0x002 | 0x004, attrs})) << show({withAttrs.first()});
  Result r = del(&ss, "Time == 1");
  ASSERT_EQ(r.rows.size(), 1u) << r.msg;
  const int64_t first = std::stoll(get(&ss, "", 1).rows.at(0).at(2)) - 1;
  std::vector<Removed> want{{1, 2, {first, first}}};
  std::vector<Removed> got = w.events(want.size());
  EXPECT_TRUE(got == want) << "got " << show(got) << "\nwant " << show(want);
  got = withAttrs.events(1);
  want = {{1, 2, {first, first}, 0, attrs}};
  EXPECT_TRUE(got == want) << "got " << show(got) << "\nwant " << show(want);
}

// Monitoring is shared by the clients watching a subsystem: each gets the event, the end of one
// client's session leaves the other's monitoring on, and after the last one left a new client
// starts it again.
TEST_F(Broker, RecordsRemovedWhileWatchersComeAndGo) {
  vn_resource_handle_t ss = subsystem("Shared");
  ASSERT_EQ(defineTemplate("Shared", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Values v;
  for (int64_t t = 1; t <= 3; ++t) ASSERT_EQ(add(ss, t, 1, {str(v, "x")}, v).err, 0u);
  const int64_t first = std::stoll(get(&ss, "", 1).rows.at(0).at(2));
  auto removeAt = [&](int64_t t) {
    Result r = del(&ss, ("Time == " + std::to_string(t)).c_str());
    ASSERT_EQ(r.rows.size(), 1u) << r.msg;
    ASSERT_EQ(r.rows[0][0], "1");
  };
  auto one = [&](int64_t t) { return Removed{uint32_t(3 - t), 2, {first + t - 1, first + t - 1}}; };
  auto stays = std::make_unique<Watcher>(ss);
  {
    Watcher leaves(ss);
    ASSERT_TRUE(stays->ok() && leaves.ok());
    removeAt(1);
    EXPECT_TRUE(leaves.events(1) == std::vector<Removed>{one(1)}) << show(leaves.events(1));
  }
  removeAt(2);
  std::vector<Removed> got = stays->events(2);
  EXPECT_TRUE(got == (std::vector<Removed>{one(1), one(2)})) << show(got);
  stays.reset();
  Watcher again(ss);
  ASSERT_TRUE(again.ok());
  removeAt(3);
  got = again.events(1);
  EXPECT_TRUE(got == std::vector<Removed>{one(3)}) << show(got);
}

// Run by the harness around a restart of the manager: watching a subsystem while the manager
// is killed and started again (a line on stdin says it is back), then a removal is reported
// as before: monitoring was started again with the new manager.
TEST_F(Broker, DISABLED_WatchAcrossRestart) {
  vn_resource_handle_t ss = subsystem("Survivor");
  ASSERT_EQ(defineTemplate("Survivor", 1, "%s", {{"Blob", VN_CHAR_PTR}}).err, 0u);
  Values v;
  for (int64_t t : {1, 2}) ASSERT_EQ(add(ss, t, 1, {str(v, "x")}, v).err, 0u);
  const int64_t first = std::stoll(get(&ss, "", 1).rows.at(0).at(2));
  Watcher w(ss);
  ASSERT_TRUE(w.ok());
  fprintf(stderr, "watching\n");
  std::string line;
  std::getline(std::cin, line);
  // The stale error (no value) and, with the manager back, its report: false, after an error.
  std::vector<Removed> want{{~0u, 0, {}}, {2, 0, {}, 0x002 | 0x008}};
  std::vector<Removed> got = w.events(want.size());
  ASSERT_TRUE(got == want) << show(got);
  Result r = del(&ss, "Time == 1");
  ASSERT_EQ(r.rows.size(), 1u) << r.msg;
  want.push_back({1, 2, {first, first}});
  got = w.events(want.size());
  EXPECT_TRUE(got == want) << show(got);
  printf("watched across the restart: %s\n", show(got).c_str());
}

vn_resource_handle_t streamSubsystem() {
  vq_enumerate_rsp_t* e = nullptr;
  uint32_t n = 0;
  vn_resource_handle_t h{};
  int rc = vq_enumerate_resources_bp_1(sess, &e, &n, "ZRQ.AuditLog", "Name == \"Stream\"");
  if (rc == 0 && n == 1 && e[0].vq_rsrc_handle_count == 1) h = e[0].vq_rsrc_handles[0];
  else fprintf(stderr, "enumerate: rc %d, %u answers, %s\n", rc, n,
               n && e[0].vq_error.vq_error_msg ? e[0].vq_error.vq_error_msg : "");
  if (e) vq_free_response_1(e);
  return h;
}

// The restart test's writer: one record after another, times 1, 2, ..., until an answer fails.
TEST_F(Broker, DISABLED_Stream) {
  defineSubsystem("Stream", "rec.cat", {attr("MaxSize", 64)});
  defineTemplate("Stream", 1, "%s", {{"Tick", VN_CHAR_PTR}});
  vn_resource_handle_t h = streamSubsystem();
  ASSERT_NE(h.header, 0u);
  Values b;
  for (int64_t t = 1;; ++t) {
    if (add(h, t, 1, {str(b, "tick")}, b).err) return;
    if (t == 20) fprintf(stderr, "streaming\n");
    b.texts.clear();
    b.blocks.clear();
  }
}

// After the writer's manager was killed and started again: every record kept is whole, in time
// order with rising numbers, and the next record's number is above them all.
TEST_F(Broker, DISABLED_StreamKept) {
  vn_resource_handle_t h = streamSubsystem();
  // The broker starts the manager again on this first command; it may take a moment.
  for (int i = 0; i < 60 && h.header == 0; ++i) {
    usleep(500000);
    h = streamSubsystem();
  }
  ASSERT_NE(h.header, 0u);
  Result r = get(&h, "", 1);
  ASSERT_EQ(r.err, 0u) << r.msg;
  ASSERT_GE(r.rows.size(), 20u);
  int64_t lastT = 0, lastSeq = 0;
  for (auto& row : r.rows) {
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[6], "tick");
    EXPECT_EQ(std::stoll(row[0]), lastT + 1);  // no record lost before the last one kept
    EXPECT_GT(std::stoll(row[2]), lastSeq);
    lastT = std::stoll(row[0]);
    lastSeq = std::stoll(row[2]);
  }
  Values b;
  ASSERT_EQ(add(h, lastT + 1, 1, {str(b, "tick")}, b).err, 0u);
  std::string newer = "Time > " + std::to_string(lastT);
  Result after = get(&h, newer.c_str(), 0);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_GT(std::stoll(after.rows[0][2]), lastSeq);
  printf("kept %zu records, last sequence %lld\n", r.rows.size(), (long long)lastSeq);
}

}  // namespace
