// ZRQ.LedgerRMd through kvqd, as a client sees it: run by ledger_broker.py against a broker it
// started (not on its own). Subsystems and templates with their edge cases, then records added,
// listed and deleted through the client library.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"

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
  ASSERT_EQ(add(ss.h, 5, 1, {u32(5), u32(5)}, b).err, 0u);
  Result r = get(&ss.h, "", 1);
  ASSERT_EQ(r.rows.size(), 1u) << r.msg;
  ASSERT_EQ(r.rows[0].size(), 8u);
  EXPECT_EQ(r.rows[0][5], "Cat records: %s");
  EXPECT_EQ(r.rows[0][6], "Five from the catalogue");
  EXPECT_EQ(r.rows[0][7], "5");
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
