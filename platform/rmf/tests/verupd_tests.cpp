// The domain version update: the change stream and versions blob in both byte orders, the
// reader's refusals, and the object's apply, commit and abort with their callbacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace vorn_rmf;
using namespace vorn_rmf::core;
namespace fs = std::filesystem;

namespace {

// Resource k of the tests: the number sits in the last id word, which is what Rec logs for
// deletes, so "applied del 1" names handle(1). Equal k gives equal handles, and that is how a test
// finds a row again.
vn_resource_handle_t handle(uint32_t k) {
  vn_resource_handle_t h{};
  h.header = 0x00010032;
  h.id[0] = 0xA0A0A0A0;
  h.id[3] = k;
  return h;
}

// A record of every type with values of every kind, nested structured data and nulls.
vu::Stream every_record() {
  static char text[] = "text";
  // The sample values are static, so pointers to them remain good after the return; calls share
  // the same objects, and nothing here frees them.
  static vn_binary_t* bin = [] {
    auto* b = static_cast<vn_binary_t*>(malloc(sizeof(vn_binary_t) + 3));
    b->length = 3;
    std::memcpy(b->data, "\1\2\3", 3);
    return b;
  }();
  static vn_resource_handle_t h = handle(7);
  static vn_array_t* arr = RMMakeArrayImm(VN_CHAR_PTR, 2, "a", "bc");
  static vn_structured_data_t* inner = RMMakeSdImm(2, VN_UINT64, 5ll, VN_RSRC_HANDLE_PTR, &h);
  static vn_structured_data_t* opts = RMMakeSdImm(2, VN_SD_PTR, inner, VN_INT32, -4);
  // The index in v is also the attribute id. The empty braces zero the value, so 8 and 9 become
  // null pointers with no assignment below, and 10 has a type that carries no value.
  std::vector<rm_attribute_value> v = {{0, VN_INT32, {}},     {1, VN_UINT64, {}},       {2, VN_FLOAT64, {}},
                                       {3, VN_CHAR_PTR, {}},  {4, VN_BINARY_PTR, {}},   {5, VN_RSRC_HANDLE_PTR, {}},
                                       {6, VN_SD_PTR, {}},    {7, VN_CHAR_PTR_ARRAY, {}}, {8, VN_CHAR_PTR, {}},
                                       {9, VN_UINT32_ARRAY, {}}, {10, VN_NONE, {}}};
  v[0].rm_value.val_int32 = -1;
  v[1].rm_value.val_uint64 = 0x0102030405060708ull;
  v[2].rm_value.val_float64 = 2.5;
  v[3].rm_value.ptr_char = text;
  v[4].rm_value.ptr_binary = bin;
  v[5].rm_value.ptr_rsrc_handle = &h;
  v[6].rm_value.ptr_sd = inner;
  v[7].rm_value.ptr_array = arr;
  // 8 and 9: null pointers
  vu::Stream s;
  s.flags = vu::kBuilt;
  s.base = 4;
  s.target = 5;
  s.cluster[0] = 0x11223344;
  s.cluster[3] = 9;
  s.active = 0x03020100;
  // Takes the first nv entries of v, so the records carry 2, 11, 4 and 0 values. The handle is
  // built from object and type: an add to object 1 and an add to object 3 get different ones.
  auto add = [&](uint16_t type, uint32_t obj, uint32_t nv, const vn_structured_data_t* o) {
    vu::Record r;
    r.type = type;
    r.obj = obj;
    r.handle = handle(obj * 10 + type);
    vu::copy_values(r, v.data(), nv, o);
    s.records.push_back(std::move(r));
  };
  add(vu::kClass, 1, 2, nullptr);
  add(vu::kAdd, 1, uint32_t(v.size()), opts);
  add(vu::kChg, 1, 4, nullptr);
  // A delete has no values but does have options, so the two parts are shown to be independent of
  // each other.
  add(vu::kDel, 1, 0, opts);
  vu::Record f;
  f.type = vu::kFile;
  f.obj = 2;
  f.mode = 0644;
  // The content ends in a zero byte after the newline: a reader that took the bytes for text would
  // lose it and fail the comparison of whole vectors.
  f.bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{'x', 'y', 'z', '\n', 0});
  s.records.push_back(f);
  // A reset has nothing beyond its type and object; the fields left alone here keep the defaults
  // of vu::Record.
  vu::Record reset;
  reset.type = vu::kReset;
  reset.obj = 3;
  s.records.push_back(reset);
  add(vu::kAdd, 3, 1, nullptr);
  vu::Record ver;
  ver.type = vu::kVersion;
  ver.obj = 3;
  ver.version = 5;
  s.records.push_back(ver);
  return s;
}

TEST(VuStream, CrcIsTheIeeeOneAndContinues) {
  const std::string t = "123456789 and some more bytes past the check value";
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  EXPECT_EQ(vu::crc32(b.first(9)), 0xCBF43926u);
  // Passing the CRC of the first part as the start value must give the CRC of the whole text. The
  // cuts cover an empty first part (0) and lengths just below, at and above 8 bytes, so a routine
  // working in larger steps is tried on uneven pieces too.
  for (size_t cut : {0, 1, 7, 8, 9, 17}) EXPECT_EQ(vu::crc32(b.subspan(cut), vu::crc32(b.first(cut))), vu::crc32(b));
}

TEST(VuStream, EveryRecordReadsBackInBothOrdersAndWritesTheSameBytes) {
  const vu::Stream s = every_record();
  for (vn::Order o : {vn::Order::big, vn::Order::little}) {
    SCOPED_TRACE(o == vn::Order::big ? "big-endian" : "little-endian");
    std::vector<uint8_t> b = vu::write_stream(s, o);
    vu::Stream r;
    ASSERT_EQ(vu::read_stream(b, r), "");
    EXPECT_EQ(r.flags, s.flags);
    EXPECT_EQ(r.base, 4u);
    EXPECT_EQ(r.target, 5u);
    EXPECT_EQ(std::memcmp(r.cluster, s.cluster, 16), 0);
    EXPECT_EQ(r.active, s.active);
    ASSERT_EQ(r.records.size(), s.records.size());
    const vu::Record& add = r.records[1];
    // The VN_NONE entry and the two null ones count as values: 11 went in and 11 must come out, or
    // the ids after a dropped one would shift.
    ASSERT_EQ(add.values.size(), 11u);
    EXPECT_EQ(add.values[0].rm_value.val_int32, -1);
    EXPECT_EQ(add.values[1].rm_value.val_uint64, 0x0102030405060708ull);
    EXPECT_EQ(add.values[2].rm_value.val_float64, 2.5);
    EXPECT_STREQ(add.values[3].rm_value.ptr_char, "text");
    EXPECT_EQ(std::memcmp(add.values[4].rm_value.ptr_binary->data, "\1\2\3", 3), 0);
    EXPECT_EQ(std::memcmp(add.values[5].rm_value.ptr_rsrc_handle, &s.records[1].values[5].rm_value.ptr_rsrc_handle[0],
                          sizeof(vn_resource_handle_t)),
              0);
    EXPECT_EQ(add.values[6].rm_value.ptr_sd->elements[1].value.ptr_rsrc_handle->id[3], 7u);
    EXPECT_STREQ(add.values[7].rm_value.ptr_array->elements[1].ptr_char, "bc");
    EXPECT_EQ(add.values[8].rm_value.ptr_char, nullptr);
    EXPECT_EQ(add.values[9].rm_value.ptr_array, nullptr);
    EXPECT_EQ(add.opts->elements[1].value.val_int32, -4);
    EXPECT_EQ(std::memcmp(&add.handle, &s.records[1].handle, sizeof add.handle), 0);
    EXPECT_EQ(*r.records[4].bytes, *s.records[4].bytes);
    EXPECT_EQ(r.records[7].version, 5u);
    // Writing what was read must give the same bytes, which catches a field that both the reader
    // and the checks above would miss, and padding that varies from one write to the next.
    EXPECT_EQ(vu::write_stream(r, o), b);
    // A length word before the stream (as an element carries it), in either order.
    for (vn::Order lo : {vn::Order::big, vn::Order::little}) {
      // The order of the leading word is tried apart from the order of the stream, four pairs in
      // all. The reader has to tell that the word is not the start of the stream and report in
      // `at` where the stream begins, here 4.
      std::vector<uint8_t> led(4);
      vn::store_u32(led.data(), uint32_t(b.size()), lo);
      led.insert(led.end(), b.begin(), b.end());
      size_t at = 0;
      EXPECT_EQ(vu::read_stream(led, r, &at), "");
      EXPECT_EQ(at, 4u);
    }
  }
  // If both orders gave the same bytes, the loop above would have tested one of them twice.
  EXPECT_NE(vu::write_stream(s, vn::Order::big), vu::write_stream(s, vn::Order::little));
}

// The stream with field `at` (of `size` bytes) set to `v`, the CRC made right again unless told.
std::vector<uint8_t> patched(std::vector<uint8_t> b, size_t at, int size, uint64_t v, bool crc = true) {
  // The order is read from the stream's own order word, before the patch below. That matters when
  // the patch hits the order word itself: the CRC is still stored in the order the stream was
  // written in.
  vn::Order o = vn::load_u32(b.data() + 4, vn::Order::big) == vu::kOrderWord ? vn::Order::big : vn::Order::little;
  if (size == 1) b[at] = uint8_t(v);
  if (size == 2) vn::store_u16(b.data() + at, uint16_t(v), o);
  if (size == 4) vn::store_u32(b.data() + at, uint32_t(v), o);
  if (size == 8) vn::store_u64(b.data() + at, v, o);
  // The CRC at offset 60 covers the whole stream with its own four bytes taken as zero, so they
  // are cleared before the sum is made. Without the repair, a patched stream would be refused for
  // its CRC and the check under test would not be reached.
  if (crc) {
    vn::store_u32(b.data() + 60, 0, o);
    vn::store_u32(b.data() + 60, vu::crc32(b), o);
  }
  return b;
}

TEST(VuStream, DamagedStreamsAreRefused) {
  const vu::Stream s = every_record();
  for (vn::Order o : {vn::Order::big, vn::Order::little}) {
    const std::vector<uint8_t> b = vu::write_stream(s, o);
    // Offsets in the first record (the class change at 64: head, count 2, then id, type, value).
    struct Case {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    // `cut` loses its last 8 bytes and `longer` gains 8 zero bytes. Their cases also set the total
    // length at 16 to the new size, so the length check passes and the records themselves must
    // give the damage away.
    std::vector<uint8_t> cut(b.begin(), b.end() - 8), longer = b, nul = b;
    longer.insert(longer.end(), 8, 0);
    vu::Stream r;
    // Header fields lie below 64. The first record then has its type at 64, a word at 66, its
    // length at 68, object at 72 and sequence at 76, which makes a head of 16 bytes; a length of 8
    // is therefore too small. The value count follows at 80, the first id at 84 and its type at
    // 88. A change to the header or record layout must move these offsets, or the cases damage
    // something else.
    std::vector<Case> cases = {
        {"CRC", patched(b, 60, 4, vn::load_u32(b.data() + 60, o) ^ 1, false)},
        {"magic", patched(b, 0, 1, 'X')},
        {"order word", patched(b, 4, 4, 0x05060708)},
        {"format", patched(b, 8, 2, 2)},
        {"flags", patched(b, 10, 2, 0x4)},
        {"header length", patched(b, 12, 4, 60)},
        {"total length", patched(b, 16, 4, b.size() + 8)},
        {"cut short", patched(cut, 16, 4, cut.size())},
        {"bytes after the records", patched(longer, 16, 4, longer.size())},
        {"record count", patched(b, 20, 4, s.records.size() + 1)},
        {"record count past the end", patched(b, 20, 4, 0x10000000)},
        {"target version 0", patched(b, 32, 8, 0)},
        {"record head word", patched(b, 66, 2, 1)},
        {"record length past the end", patched(b, 68, 4, 0x100000)},
        {"record length not a multiple of 8", patched(b, 68, 4, vn::load_u32(b.data() + 68, o) - 4)},
        {"record length below its head", patched(b, 68, 4, 8)},
        {"sequence", patched(b, 76, 4, 1)},
        {"record type", patched(b, 64, 2, 8)},
        {"value count", patched(b, 80, 4, 0x01000000)},
        {"value type out of the table", patched(b, 88, 4, 23)},
        {"SBS value", patched(b, 88, 4, VN_SBS_PTR)},
    };
    // The class change's second value is a u64 (type at 100): read as text, its first word is a
    // length that runs past the record.
    cases.push_back({"value that runs past its record", patched(b, 100, 4, VN_CHAR_PTR)});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_NE(vu::read_stream(c.bytes, r), "");
    }
  }
}

TEST(VuStream, VersionsBlobReadsBackInBothOrdersAndRefusesDamage) {
  vu::Versions v;
  v.committed = 12;
  v.cluster[1] = 0xABCDEF01;
  v.active = 0x03000000;
  v.objs = {{255, 1, 12}, {1, 6, 3}};
  for (vn::Order o : {vn::Order::big, vn::Order::little}) {
    std::vector<uint8_t> b = vu::write_versions(v, o);
    // A head of 48 bytes and 16 for each object: two objects make 80.
    ASSERT_EQ(b.size(), 48u + 32u);
    vu::Versions r;
    ASSERT_EQ(vu::read_versions(b, r), "");
    EXPECT_EQ(r.committed, 12u);
    EXPECT_EQ(r.cluster[1], 0xABCDEF01u);
    EXPECT_EQ(r.active, 0x03000000u);
    ASSERT_EQ(r.objs.size(), 2u);
    EXPECT_EQ(r.objs[1].id, 6u);
    EXPECT_EQ(r.objs[1].version, 3u);
    // Four kinds of damage: one byte short (79), a count of 3 at offset 10 with two entries
    // present, an order word that is right in neither order, and a nonzero byte at 44 in the head.
    std::vector<uint8_t> cut(b.begin(), b.end() - 1), count = b, order = b, reserved = b;
    vn::store_u16(count.data() + 10, 3, o);
    vn::store_u32(order.data() + 4, 0x04030202, o);
    reserved[44] = 1;
    for (const auto& bad : {cut, count, order, reserved}) EXPECT_NE(vu::read_versions(bad, r), "");
  }
}

// ---- the object ----

const RMPersAttrDefs kClassAttrs[] = {{"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
                                      {"Greeting", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}}};
// The position in these tables is the attribute id used by the tests: in the class table Greeting
// is 1, here Name is 0 and Count is 2. Reordering an entry breaks add(), greet() and name_in().
const RMPersAttrDefs kResAttrs[] = {{"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
                                    {"Count", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
const uint8_t kNone[] = {0};
// The counts 2 and 3 are written by hand and must follow the two attribute tables above.
const RMClassDef kDef = {"ZRQ.VuCls", 0, kNone, kNone, kNone, kClassAttrs, 2, kResAttrs, 3,
                         nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
// Object 1 is the class, object 2 a file. The %1$s in the path stands for the domain's name: for
// "vu1" the file is /var/vn/vu1/cfg/vu.lst. getObjectId takes the path in its unexpanded form.
const RMVuObject kObjs[] = {{RM_VU_CLASS, 1, &kDef}, {RM_VU_FILE, 2, "/var/vn/%1$s/cfg/vu.lst"}};

// A journal with a stream in it (an empty one is none).
bool journal_left() {
  std::error_code ec;
  // For a missing file file_size returns the largest uintmax_t, which is above 0, so the size
  // alone would report a journal. The error code decides, and && reads it after the call has set
  // it.
  return fs::file_size(vn::root_path("/var/vn/vu1/registry/vu.pending"), ec) > 0 && !ec;
}

// The first value with id 0 that is not null, or "" when there is none, so a callback without a
// name is still logged.
std::string name_in(const rm_attribute_value* v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (v[i].rm_attribute_id == 0 && v[i].rm_value.ptr_char) return v[i].rm_value.ptr_char;
  return "";
}

// Records every callback; "reject" fails its apply, "late" its commit.
class Rec : public RMRccp {
 public:
  explicit Rec(RMVuva* v) : RMRccp(&kDef, v, 0) {}
  // Holds just what the overrides below push. A changed row or an aborted delete has no override
  // here and leaves no entry; tests that expect an exact log rely on that.
  std::vector<std::string> log;
  void newResourceApplied(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t*) override {
    // Throws before the log entry, so a rejected add leaves no "applied" line.
    if (name_in(v, n) == "reject") throw RMOperError("Rec", __LINE__, __FILE__, "reject", 1);
    log.push_back("applied add " + name_in(v, n));
  }
  void newResourceCommitted(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                            const vn_structured_data_t*) override {
    // Logged before the throw, unlike the rejected apply: the log shows that the commit callback
    // for "late" was reached.
    log.push_back("committed add " + name_in(v, n));
    if (name_in(v, n) == "late") throw RMOperError("Rec", __LINE__, __FILE__, "late", 2);
  }
  void newResourceAborted(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                          const vn_structured_data_t*) override {
    log.push_back("aborted add " + name_in(v, n));
  }
  void delResourceApplied(const vn_resource_handle_t* h, const vn_structured_data_t*) override {
    log.push_back("applied del " + std::to_string(h->id[3]));
  }
  void delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t*) override {
    log.push_back("committed del " + std::to_string(h->id[3]));
  }
  void chgClassApplied(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    log.push_back("applied class");
  }
  void chgClassCommitted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    log.push_back("committed class");
  }
  void chgClassAborted(const rm_attribute_value*, uint32_t, const vn_structured_data_t*) override {
    log.push_back("aborted class");
  }
};

class VuObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.make("rmf_verupd.");
    ASSERT_FALSE(dir_.empty());
    wire::Cdb cdb;
    cdb.classes.push_back({50, "ZRQ.VuCls", 0, 0, 0});
    cdb.max_class_id = 50;
    ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
    // The part of the file name after "vq." is the manager's name, the same as given to the RMVuva
    // below, and the class in it is the one named in kDef.
    ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.VuRM.cdb"), wire::build_cdb(cdb)), 0);
    vuva_ = std::make_unique<RMVuva>("ZRQ.VuRM", 3, nullptr);
    // The domain name has to be the one open() passes, since tables, journal and the file object
    // are all looked for under "vu1".
    vuva_->setTree(vuva_->openClusterTree("vu1"));
    cls_.reset(new Rec(vuva_.get()));
    open();
  }
  // The version update object and the class were built on vuva_ and hold its pointer, so both go
  // before it. cls_ belongs to the fixture, which destroys it before cleanup().
  void TearDown() override {
    vu_.reset();
    cls_.reset();
    vuva_->cleanup();
    vuva_.reset();
  }
  // Constructing the object reads the versions back and finishes a commit that a journal was left
  // for. A test that reopens resets vu_ first: make_unique would otherwise build the new object
  // while the old one still exists.
  void open() {
    vu_ = std::make_unique<RMVerUpd>(kObjs, 2, vuva_.get(), "vu1");
    cls_->setVerUpd(vu_.get());
  }
  // Queues an add for object 1 and applies nothing. The handle goes in as an argument of its own,
  // so attribute 1 is not among the values.
  void add(const char* name, uint32_t k, uint32_t count = 0) {
    vn_resource_handle_t h = handle(k);
    rm_attribute_value v[2] = {{0, VN_CHAR_PTR, {}}, {2, VN_UINT32, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>(name);
    v[1].rm_value.val_uint32 = count;
    vu_->addResource(1, &h, v, 2, nullptr);
  }
  void greet(const char* text) {
    rm_attribute_value v{1, VN_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char*>(text);
    vu_->chgClass(1, &v, 1, nullptr);
  }
  // Turns the queued changes into a stream and empties the queue. The buffer from getUpdates is
  // the caller's to free. Without clearUpdates the next stream would repeat the earlier changes:
  // after add a, updates(), add d, the second stream must hold d alone.
  std::vector<uint8_t> updates() {
    void* b = nullptr;
    uint32_t n = 0;
    vu_->getUpdates(&b, &n);
    std::vector<uint8_t> s(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + n);
    free(b);
    vu_->clearUpdates();
    return s;
  }
  uint32_t rows() { return cls_->getResourceTable()->getNumRows(); }
  std::string greeting() {
    std::string g;
    const char* col = "Greeting";
    vn_data_type_t t;
    uint32_t variety = 1;
    // The class table is read by its first column, with key 1. The text is copied inside the
    // callback, so nothing depends on the value's lifetime after it; a null greeting becomes "".
    cls_->getClassTable()->withValuesByKey(&variety, VN_UINT32, &col, 1, &t, [&](const vn_value_t* v) {
      g = v[0].ptr_char ? v[0].ptr_char : "";
    });
    return g;
  }

  vn_test::RunRoot root_;
  std::string dir_;
  std::unique_ptr<RMVuva> vuva_;
  std::unique_ptr<Rec> cls_;
  std::unique_ptr<RMVerUpd> vu_;
};

TEST_F(VuObjectTest, AppliedRowsAppearAtTheCommitWithTheCallbacksInRecordOrder) {
  EXPECT_EQ(vu_->getObjectId(RM_VU_CLASS, "ZRQ.VuCls"), 1u);
  EXPECT_EQ(vu_->getObjectId(RM_VU_FILE, "/var/vn/%1$s/cfg/vu.lst"), 2u);
  EXPECT_THROW(vu_->getObjectId(RM_VU_CLASS, "ZRQ.Other"), RMOperError);
  EXPECT_THROW(vu_->replaceFile(1, "/nonexistent", nullptr), RMOperError);  // not a file object
  void* none = nullptr;
  // Starts at 1 so that the 0 expected below can come only from the call: an empty queue must give
  // no buffer and a length of 0.
  uint32_t n = 1;
  vu_->getUpdates(&none, &n);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(n, 0u);

  std::string src = dir_ + "/new.lst";
  std::ofstream(src) << "new content\n";
  add("a", 1);
  add("b", 2);
  greet("hi");
  vu_->replaceFile(2, src.c_str(), nullptr);
  // Removing the source before the stream is made proves that replaceFile took the content and not
  // the path.
  fs::remove(src);  // read when queued
  std::vector<uint8_t> s = updates();
  vu_->applyUpdates(s.data(), uint32_t(s.size()));
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"applied add a", "applied add b", "applied class"}));
  EXPECT_EQ(rows(), 0u);  // staged rows are not seen before the commit
  EXPECT_EQ(vu_->getCommittedVersion(), 0u);
  // Applying moves just the applied version, 0 to 1; the committed one follows at the commit.
  EXPECT_EQ(vu_->getAppliedVersion(), 1u);
  cls_->log.clear();
  // The same stream is already staged, so the commit does not apply it again and the log holds
  // commit callbacks only. Committing a stream that was not applied runs the apply callbacks
  // first.
  vu_->commitUpdates(s.data(), uint32_t(s.size()));
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"committed add a", "committed add b", "committed class"}));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(greeting(), "hi");
  vn_resource_handle_t h1 = handle(1);
  EXPECT_NE(cls_->findRcpByHandle(&h1), nullptr);  // the commit made the resource's object
  std::string content;
  ASSERT_EQ(vn::read_file(vn::root_path("/var/vn/vu1/cfg/vu.lst"), content), 0);
  EXPECT_EQ(content, "new content\n");
  EXPECT_EQ(vu_->getCommittedVersion(), 1u);
  EXPECT_EQ(vu_->getObjectVersion(1), 1u);
  EXPECT_EQ(vu_->getObjectVersion(2), 1u);

  // The state survives the object: a new one reads the versions back.
  vu_.reset();
  open();
  EXPECT_EQ(vu_->getCommittedVersion(), 1u);
  EXPECT_EQ(vu_->getObjectVersion(2), 1u);
  // doUpdates on the domain object: a delete, committed at once.
  cls_->log.clear();
  vu_->delResource(1, &h1, nullptr);
  vu_->doUpdates(0);
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"applied del 1", "committed del 1"}));
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(cls_->findRcpByHandle(&h1), nullptr);
  EXPECT_EQ(vu_->getCommittedVersion(), 2u);
  EXPECT_EQ(vu_->getObjectVersion(2), 1u);  // untouched
}

TEST_F(VuObjectTest, AFailingApplyAbortsWhatWasAppliedAndAFailingCommitRunsTheRest) {
  add("a", 1);
  greet("first");
  add("reject", 2);
  add("c", 3);
  std::vector<uint8_t> s = updates();
  EXPECT_THROW(vu_->applyUpdates(s.data(), uint32_t(s.size())), RMOperError);
  // The undo runs backwards, the class change before the add of "a". "reject" gets no abort, since
  // its own apply did not complete, and "c" was not reached.
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"applied add a", "applied class", "aborted class", "aborted add a"}));
  EXPECT_EQ(vu_->getAppliedVersion(), 0u);
  cls_->log.clear();
  vu_->abortUpdates();  // nothing staged: no callbacks
  EXPECT_TRUE(cls_->log.empty());

  // A stream staged and another committed: the first is aborted, the second applied first.
  add("a", 1);
  std::vector<uint8_t> first = updates();
  add("late", 4);
  add("d", 5);
  std::vector<uint8_t> second = updates();
  vu_->applyUpdates(first.data(), uint32_t(first.size()));
  cls_->log.clear();
  // Both streams were made while version 0 was committed, so either may be the next step to
  // version 1. Committing the second drops the staged first one, applies its own records and then
  // commits them. The error of "late" is kept back until "d" has had its callback.
  EXPECT_THROW(vu_->commitUpdates(second.data(), uint32_t(second.size())), RMOperError);
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"aborted add a", "applied add late", "applied add d",
                                                 "committed add late", "committed add d"}));
  EXPECT_EQ(rows(), 2u);  // committed all the same
  EXPECT_EQ(vu_->getCommittedVersion(), 1u);
}

TEST_F(VuObjectTest, StreamsThatDoNotFitThisObjectAreRefusedBeforeAnything) {
  add("a", 1);
  std::vector<uint8_t> good = updates();
  greet("hi");
  std::vector<uint8_t> cls = updates();
  // cls: one class change of one value (id at 84, type at 88) of object 1 (at 72).
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Apart from the last case, patched() makes the CRC right again, so the streams are well formed
  // and only a comparison with this object's domain, objects and attributes can refuse them.
  // Attribute 5, for example, lies past the two of the class.
  const Case cases[] = {
      {"another cluster", patched(good, 40, 4, vn::load_u32(good.data() + 40, vn::host_order()) ^ 1)},
      {"unknown object", patched(cls, 72, 4, 9)},
      {"class record on the file object", patched(cls, 72, 4, 2)},
      {"attribute id", patched(cls, 84, 4, 5)},
      {"data type", patched(cls, 88, 4, VN_BINARY_PTR)},  // encoded as the text is: only the class says no
      {"CRC", patched(good, 60, 4, 1, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Apply and commit must refuse alike: a commit without an earlier apply has to make the same
    // checks by itself.
    for (bool commit : {false, true}) {
      try {
        if (commit)
          vu_->commitUpdates(c.bytes.data(), uint32_t(c.bytes.size()));
        else
          vu_->applyUpdates(c.bytes.data(), uint32_t(c.bytes.size()));
        ADD_FAILURE() << "accepted";
      } catch (const vorn_base::CErrorException& e) {
        EXPECT_EQ(e.getErrorCode(), int(RM_EINTERNAL));
      }
    }
  }
  EXPECT_TRUE(cls_->log.empty());
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(vu_->getAppliedVersion(), 0u);
  // The refusal comes before the journal is written; a journal left here would be taken up by the
  // next construction.
  EXPECT_FALSE(journal_left());
}

TEST_F(VuObjectTest, ACommitEndedBetweenTablesIsFinishedAtTheNextConstruction) {
  add("a", 1);
  greet("after");
  std::vector<uint8_t> s = updates();
  // The hook is called with a table's name once that table is committed. Throwing after the
  // Resources table stands for a process that ends there, before the Class table.
  RMVerUpd::testTableCommitted = [](const char* t) {
    if (std::strcmp(t, "/ZRQ/VuCls/Resources") == 0) throw std::runtime_error("ended");
  };
  EXPECT_THROW(vu_->commitUpdates(s.data(), uint32_t(s.size())), std::runtime_error);
  // The hook is static and would throw again while open() finishes the commit, and in later tests.
  RMVerUpd::testTableCommitted = nullptr;
  EXPECT_TRUE(journal_left());
  EXPECT_EQ(rows(), 1u);
  EXPECT_NE(greeting(), "after");  // the second table was not reached
  cls_->setVerUpd(nullptr);
  vu_.reset();
  // No stream is passed in: the new object takes the rest of the commit from the journal, then
  // clears it. The row count stays 1, so running the finished table again does not add its row
  // twice.
  open();
  EXPECT_EQ(greeting(), "after");
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(vu_->getCommittedVersion(), 1u);
  EXPECT_FALSE(journal_left());
}

// The journal is the only record of a commit cut short: another stream would overwrite it and
// leave the registry half of each, so only the same stream is taken until it is finished.
TEST_F(VuObjectTest, ACommitCutShortTakesOnlyItsOwnStreamAgain) {
  add("a", 1);
  greet("after");
  std::vector<uint8_t> s = updates();
  add("other", 2);
  std::vector<uint8_t> other = updates();
  RMVerUpd::testTableCommitted = [](const char* t) {
    if (std::strcmp(t, "/ZRQ/VuCls/Resources") == 0) throw std::runtime_error("ended");
  };
  EXPECT_THROW(vu_->commitUpdates(s.data(), uint32_t(s.size())), std::runtime_error);
  RMVerUpd::testTableCommitted = nullptr;
  // The abort must leave the journal alone. Half of the commit is already in the registry and
  // cannot be taken back by dropping staged rows.
  vu_->abortUpdates();  // what a caller does after a failed commit
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "apply");
    try {
      if (commit)
        vu_->commitUpdates(other.data(), uint32_t(other.size()));
      else
        vu_->applyUpdates(other.data(), uint32_t(other.size()));
      ADD_FAILURE() << "another stream taken";
    } catch (const RMOperError& e) {
      EXPECT_EQ(e.getErrorCode(), EBUSY) << e.what();
    }
  }
  EXPECT_TRUE(journal_left());
  EXPECT_EQ(rows(), 1u);
  // The same stream again finishes it; then others are taken.
  cls_->log.clear();
  // After the abort nothing is staged, so the whole sequence of apply and commit callbacks runs
  // again. The row "a", in the table since the first try, is still there once.
  vu_->commitUpdates(s.data(), uint32_t(s.size()));
  EXPECT_EQ(greeting(), "after");
  EXPECT_EQ(vu_->getCommittedVersion(), 1u);
  EXPECT_FALSE(journal_left());
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"applied add a", "applied class", "committed add a", "committed class"}));
  add("other", 2);
  // A new stream and not `other`: that one was made while version 0 was committed, whereas this
  // one leads from 1 to 2.
  std::vector<uint8_t> next = updates();
  vu_->commitUpdates(next.data(), uint32_t(next.size()));
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(vu_->getCommittedVersion(), 2u);
}

// The cluster resource id is what domain-wide handles are made of: a domain identifier gives
// back the words it was made from, so every node of the domain gets the same handles.
TEST_F(VuObjectTest, TheClusterResourceIdIsTheDomainIdentifiersWords) {
  vn_resource_handle_t h{};
  h.id[0] = 0x1a2b3c4d;
  h.id[1] = 2;
  h.id[2] = 0x80000001;
  h.id[3] = 0xfedcba98;
  // The text made from h is the first case below, a round trip from words to text and back. The
  // others are fixed spellings: 22 characters, 32 hex digits, and four hex words with dots, where
  // "a" gives 10.
  char domainId[CU_RSRC_ID_STRING_LEN + 1];
  ASSERT_EQ(cu_rsrc_id_to_string_1(&h, domainId, sizeof domainId), 0);
  const struct {
    std::string id;
    std::array<uint32_t, 4> words;
  } cases[] = {
      {domainId, {h.id[0], h.id[1], h.id[2], h.id[3]}},
      {"0000000000000000000001", {0, 0, 0, 1}},
      {"0102030405060708090a0b0c0d0e0f10", {0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10}},
      {"1.2.a.ffffffff", {1, 2, 0xa, 0xffffffff}},
  };
  for (const auto& c : cases) {
    RMVerUpd vu(kObjs, 2, vuva_.get(), c.id.c_str());
    const uint32_t* w = vu.getClusterRsrcId();
    EXPECT_EQ((std::array<uint32_t, 4>{w[0], w[1], w[2], w[3]}), c.words) << c.id;
  }
  // Not a domain identifier (a character more or less, or beyond 128 bits): the digest, the
  // same for the same text and not the words of the identifier it resembles.
  for (const std::string& id : {std::string(domainId) + "0", std::string(domainId).substr(1), std::string(22, 'z')}) {
    // Two objects are built from the same text because the digest has to depend on the text alone:
    // nodes that work it out separately must agree.
    RMVerUpd a(kObjs, 2, vuva_.get(), id.c_str());
    RMVerUpd b(kObjs, 2, vuva_.get(), id.c_str());
    EXPECT_EQ(std::memcmp(a.getClusterRsrcId(), b.getClusterRsrcId(), 16), 0) << id;
    EXPECT_NE(a.getClusterRsrcId()[0], h.id[0]) << id;
  }
}

TEST_F(VuObjectTest, ChangesAreBuiltFromVersionsOrRefusedWith18032) {
  add("a", 1, 10);
  add("b", 2, 20);
  std::vector<uint8_t> s = updates();
  vu_->commitUpdates(s.data(), uint32_t(s.size()));
  void* vb = nullptr;
  uint32_t vn_ = 0;
  vu_->getVersions(&vb, &vn_);
  std::vector<uint8_t> mine(static_cast<uint8_t*>(vb), static_cast<uint8_t*>(vb) + vn_);
  free(vb);
  // Asks for the changes a node with versions v would need. An empty v is passed as a null
  // pointer, the request for the whole configuration. The bytes are also parsed into `out`, which
  // stays untouched when nothing was returned.
  auto build = [&](const std::vector<uint8_t>& v, vu::Stream& out) {
    void* b = nullptr;
    uint32_t n = 0;
    vu_->bldChanges(v.empty() ? nullptr : v.data(), uint32_t(v.size()), &b, &n);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + n);
    free(b);
    if (!bytes.empty()) {
      EXPECT_EQ(vu::read_stream(bytes, out), "");
    }
    return bytes;
  };
  vu::Stream all;
  build({}, all);
  EXPECT_EQ(all.flags, vu::kFull | vu::kBuilt);
  EXPECT_EQ(all.base, 0u);
  EXPECT_EQ(all.target, 1u);
  // Object 1: reset, class row, two rows, version; object 2 (no file yet): reset, version.
  ASSERT_EQ(all.records.size(), 7u);
  EXPECT_EQ(all.records[0].type, vu::kReset);
  EXPECT_EQ(all.records[1].type, vu::kClass);
  EXPECT_EQ(all.records[2].type, vu::kAdd);
  EXPECT_EQ(all.records[4].type, vu::kVersion);
  vu::Stream same;
  build(mine, same);
  // Equal versions give a stream with no records, not an error, and without kFull, since it builds
  // on what the node already has.
  EXPECT_EQ(same.flags, vu::kBuilt);
  EXPECT_EQ(same.records.size(), 0u);  // nothing differs
  // In the versions blob the cluster's words start at 24 and the committed version is the 8 bytes
  // at 16. The second case claims version 2 where this node has 1, so there is nothing to build
  // for it.
  for (auto [at, size, v] : {std::tuple<size_t, int, uint64_t>{24, 4, 0x77}, {16, 8, 2}}) {
    std::vector<uint8_t> other = mine;
    vn::store_u32(other.data() + at, uint32_t(v), vn::host_order());
    // For the version the four bytes written above are replaced by the full eight, so that the
    // value is right in either byte order.
    if (size == 8) vn::store_u64(other.data() + at, v, vn::host_order());
    vu::Stream ignored;
    try {
      build(other, ignored);
      ADD_FAILURE() << "built for " << (at == 24 ? "another cluster" : "a node ahead");
    } catch (const vorn_base::CErrorException& e) {
      EXPECT_EQ(e.getErrorCode(), int(RM_ENOCHANGES));
    }
  }
  // Applied here, the whole configuration changes nothing but the callbacks' view: the
  // present rows come as changes, a row the configuration lacks goes.
  add("c", 3);
  std::vector<uint8_t> extra = updates();
  vu_->commitUpdates(extra.data(), uint32_t(extra.size()));
  cls_->log.clear();
  vu::Stream older = all;
  // The configuration was taken at version 1, and committing "c" has since made it 2. The target
  // is raised to 3 to make the old content the next version.
  older.target = 3;
  std::vector<uint8_t> olderBytes = vu::write_stream(older);
  vu_->commitUpdates(olderBytes.data(), uint32_t(olderBytes.size()));
  // Rows "a" and "b" are in the stream and already here, so they come as changes, for which Rec
  // logs nothing. Handle 3 is missing after the reset and is therefore deleted, which leaves two
  // rows.
  EXPECT_EQ(cls_->log, (std::vector<std::string>{"applied class", "applied del 3", "committed class", "committed del 3"}));
  EXPECT_EQ(rows(), 2u);
}

}  // namespace
