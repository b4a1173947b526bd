// The audit log file: records in time order, sequence numbers, reading back every value type,
// the start check, recovery, the older layout and the replacement file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "vn/cu_types.h"
#include "vn/ledger_file.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;
using namespace ledger;

namespace {

struct TestSchema : Schema {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> tpl;
  const std::vector<uint32_t>* fields(uint32_t ss, uint32_t tp) const override {
    auto it = tpl.find({ss, tp});
    return it == tpl.end() ? nullptr : &it->second;
  }
};

FieldValue scalar(uint32_t type, uint64_t v) {
  FieldValue f;
  f.type = type;
  f.scalar = v;
  return f;
}
FieldValue bytes(uint32_t type, std::string s) {
  FieldValue f;
  f.type = type;
  f.bytes = std::move(s);
  return f;
}
FieldValue items(uint32_t type, std::vector<std::string> v) {
  FieldValue f;
  f.type = type;
  f.items = std::move(v);
  return f;
}
FieldValue cells(uint32_t type, std::vector<uint64_t> v) {
  FieldValue f;
  f.type = type;
  f.cells = std::move(v);
  return f;
}

const std::string kHandle(20, 'h');

// Template 1 of subsystem 0 holds one field of every type; template 2 a text; template 3 none.
std::vector<FieldValue> every_type() {
  return {scalar(T_INT32, 0xFFFFFFF0u), scalar(T_UINT32, 7), scalar(T_INT64, 1ull << 40),
          scalar(T_UINT64, ~0ull), scalar(T_FLOAT32, 0x3F800000), scalar(T_FLOAT64, 0x4000000000000000),
          bytes(T_CHAR_PTR, "a text"), bytes(T_BINARY_PTR, std::string("\0\1\2", 3)),
          bytes(T_HANDLE_PTR, kHandle), cells(T_INT32_ARRAY, {1, 2, 3}), cells(T_UINT64_ARRAY, {~0ull}),
          items(T_CHAR_PTR_ARRAY, {"one", "", "three"}), items(T_BINARY_PTR_ARRAY, {"x", std::string(5, '\0')}),
          items(T_HANDLE_PTR_ARRAY, {kHandle, std::string(20, 'k')})};
}

class LedgerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.make("ledger_file.", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/auditlog";
    bak_ = path_ + ".bak";
    std::vector<uint32_t> all;
    for (const FieldValue& f : every_type()) all.push_back(f.type);
    schema_.tpl[{0, 1}] = all;
    schema_.tpl[{0, 2}] = {T_CHAR_PTR};
    schema_.tpl[{0, 3}] = {};
    schema_.tpl[{1, 2}] = {T_CHAR_PTR};
  }

  std::unique_ptr<AuditLogFile> open(AuditLogFile::Start expect) {
    auto f = std::make_unique<AuditLogFile>(path_, bak_, schema_);
    EXPECT_EQ(f->prepareFile(), expect);
    return f;
  }
  static Record rec(int64_t time, uint32_t ss, uint32_t tp, std::vector<FieldValue> fields) {
    Record r;
    r.time = time;
    r.subsystem = ss;
    r.templateId = tp;
    r.category = 1;
    r.fields = std::move(fields);
    return r;
  }
  static RecHdr* add(AuditLogFile& f, int64_t time, uint32_t ss, std::string text) {
    Record r = rec(time, ss, 2, {bytes(T_CHAR_PTR, std::move(text))});
    return f.addRecord(r, true, false);
  }
  // (sequence, text) of every record, oldest first.
  static std::vector<std::pair<int64_t, std::string>> chain(AuditLogFile& f) {
    std::vector<std::pair<int64_t, std::string>> out;
    f.scan([&](RecHdr* h) {
      Record r;
      EXPECT_TRUE(f.read(h, r));
      std::string text = r.templateId == 2 ? r.fields[0].bytes : "";
      out.emplace_back(r.sequence, text);
      return false;
    });
    return out;
  }
  void poke(uint32_t off, const void* p, size_t n) {
    int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, p, n, off), ssize_t(n));
    close(fd);
  }

  vn_test::RunRoot folder_;
  std::string dir_, path_, bak_;
  TestSchema schema_;
};

using P = std::vector<std::pair<int64_t, std::string>>;

}  // namespace

TEST_F(LedgerFile, NewLogRecordsInTimeOrderAndSequenceNumbers) {
  auto f = open(AuditLogFile::Start::created);
  EXPECT_EQ(f->sequenceCounter(), 0u);
  EXPECT_EQ(f->oldest(), 0u);
  EXPECT_TRUE(f->checkLogOk());
  add(*f, 100, 0, "a");
  add(*f, 100, 0, "b");   // equal times keep their order
  add(*f, 50, 0, "c");    // older than all: the oldest
  add(*f, 100, 1, "d");
  add(*f, 70, 0, "e");
  EXPECT_EQ(chain(*f), (P{{3, "c"}, {5, "e"}, {1, "a"}, {2, "b"}, {4, "d"}}));
  EXPECT_EQ(f->getLastSeqNumber(0), 2);
  EXPECT_EQ(f->getLastSeqNumber(1), 4);
  EXPECT_EQ(f->getLastSeqNumber(9), 0);
  EXPECT_EQ(f->counts().at(0).records, 4u);
  EXPECT_EQ(f->counts().at(0).earliest, 50);
  // Removing while scanning: the next link is read first.
  f->scan([&](RecHdr* h) {
    if (AuditLogFile::subsystemOf(h) != 0 || AuditLogFile::timeOf(h) != 100) return false;
    f->removeRecord(h);
    return true;
  });
  EXPECT_EQ(chain(*f), (P{{3, "c"}, {5, "e"}, {4, "d"}}));
  EXPECT_EQ(f->total(), 3u);
  f.reset();
  f = open(AuditLogFile::Start::sound);
  EXPECT_EQ(f->counts().at(0).records, 2u);
  EXPECT_EQ(add(*f, 1, 0, "f") != nullptr, true);
  EXPECT_EQ(chain(*f).front(), (std::pair<int64_t, std::string>{6, "f"}));
}

TEST_F(LedgerFile, EveryValueTypeReadsBackAlsoAfterRecoveryMovedIt) {
  std::vector<FieldValue> values = every_type();
  {
    auto f = open(AuditLogFile::Start::created);
    add(*f, 1, 0, "padding that recovery drops");
    Record r = rec(5, 0, 1, values);
    ASSERT_NE(f->addRecord(r, true, true), nullptr);
    Record none = rec(6, 0, 3, {});   // a template without fields: data length 40
    ASSERT_NE(f->addRecord(none, true, true), nullptr);
  }
  schema_.tpl.erase({0, 2});   // its subsystem's template went while the daemon was down
  auto f = open(AuditLogFile::Start::recovered);
  std::vector<Record> got;
  f->scan([&](RecHdr* h) {
    got.emplace_back();
    EXPECT_TRUE(f->read(h, got.back()));
    return false;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sequence, 2);
  EXPECT_EQ(got[0].fields, values);
  EXPECT_EQ(got[1].sequence, 3);
  EXPECT_TRUE(got[1].fields.empty());
  EXPECT_EQ(f->sequenceCounter(), 3u);
  f.reset();
  open(AuditLogFile::Start::sound);
}

TEST_F(LedgerFile, RecoveryKeepsSoundRecordsAndNumbersGoOn) {
  uint32_t second = 0;
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < 4; ++i) add(*f, 10 * i, 0, "r" + std::to_string(i));
    f->scan([&](RecHdr* h) {
      if (AuditLogFile::sequenceOf(h) == 2) second = f->offsetOf(h);
      return false;
    });
    f->heap()->alloc(64, 1);   // a stray block no record holds
  }
  struct Case {
    const char* what;
    uint32_t at;     // from the second record's start
    uint32_t value;
    P kept;
  } cases[] = {
      {"stray heap block only", ~0u, 0, {{1, "r0"}, {2, "r1"}, {3, "r2"}, {4, "r3"}}},
      {"record magic", 0, 0x58585858, {{1, "r0"}, {3, "r2"}, {4, "r3"}}},
      {"next link", 4, 0x7FFFFFF0, {{1, "r0"}, {2, "r1"}, {3, "r2"}, {4, "r3"}}},
      {"data length", 12, 0xFFFFFF00, {{1, "r0"}, {3, "r2"}, {4, "r3"}}},
      {"text offset slot", 20 + 40, 0x10, {{1, "r0"}, {3, "r2"}, {4, "r3"}}},
  };
  fs::copy_file(path_, dir_ + "/orig");
  for (const Case& c : cases) {
    fs::copy_file(dir_ + "/orig", path_, fs::copy_options::overwrite_existing);
    if (c.at != ~0u) poke(second + c.at, &c.value, 4);
    auto f = open(AuditLogFile::Start::recovered);
    EXPECT_EQ(chain(*f), c.kept) << c.what;
    EXPECT_EQ(f->heap()->getBlockCount(), c.kept.size()) << c.what;
    EXPECT_EQ(add(*f, 1000, 0, "new") != nullptr, true);
    EXPECT_EQ(f->getLastSeqNumber(0), 5) << c.what;
    EXPECT_FALSE(fs::exists(bak_));
  }
}

TEST_F(LedgerFile, AForgedRecordInsideAValueOrAFreedBlockIsNeverRaised) {
  schema_.tpl[{0, 4}] = {T_BINARY_PTR};
  schema_.tpl[{1, 3}] = {};
  // The bytes of a complete record of subsystem 1, sequence 99, with a valid checksum.
  uint8_t forged[kRecHdr + kFixedData] = {'A', 'U', 'D', '2'};
  uint32_t len = kFixedData, ss = 1, tp = 3;
  int64_t seq = 99;
  memcpy(forged + 12, &len, 4);
  memcpy(forged + kRecHdr + 8, &ss, 4);
  memcpy(forged + kRecHdr + 16, &seq, 8);
  memcpy(forged + kRecHdr + 32, &tp, 4);
  uint32_t sum = chkSum(forged + kRecHdr, kFixedData);
  memcpy(forged + 16, &sum, 4);
  std::string bytesOf(reinterpret_cast<char*>(forged), sizeof forged);
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < 3; ++i) {
      Record r = rec(i, 0, 4, {bytes(T_BINARY_PTR, bytesOf)});
      f->addRecord(r, true, false);
    }
    // A removed record's block keeps its old data bytes.
    f->removeRecord(f->at(f->newest()));
  }
  uint32_t zero = 0;
  poke(64 + 16, &zero, 4);   // the newest link: forces a recovery
  auto f = open(AuditLogFile::Start::recovered);
  EXPECT_EQ(f->total(), 2u);
  EXPECT_EQ(f->counts().count(1), 0u);
  EXPECT_EQ(f->sequenceCounter(), 3u);
}

// Recovery copies into a new heap that grows while it fills (a log of some megabytes, as a
// writer killed in a stream leaves it): every record is kept and the numbers go on.
TEST_F(LedgerFile, RecoveryIntoAHeapThatGrows) {
  constexpr int kRecords = 4000;
  const std::string text(1000, 't');
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < kRecords; ++i) ASSERT_NE(add(*f, i, 0, text), nullptr);
  }
  uint32_t zero = 0;
  poke(64 + 16, &zero, 4);  // the newest link: forces a recovery
  auto f = open(AuditLogFile::Start::recovered);
  EXPECT_EQ(f->total(), uint32_t(kRecords));
  EXPECT_EQ(f->sequenceCounter(), uint64_t(kRecords));
  P got = chain(*f);
  ASSERT_EQ(got.size(), size_t(kRecords));
  EXPECT_EQ(got.front().first, 1);
  EXPECT_EQ(got.back().first, kRecords);
  EXPECT_EQ(got.back().second, text);
}

TEST_F(LedgerFile, DamagedDataNeverLeadsAReaderOutOfItsBlock) {
  auto f = open(AuditLogFile::Start::created);
  Record r = rec(5, 0, 1, every_type());
  RecHdr* h = f->addRecord(r, true, false);
  uint8_t* d = reinterpret_cast<uint8_t*>(h) + kRecHdr;
  uint32_t doff = f->offsetOf(h) + kRecHdr;
  auto slot = [&](int j) { return kFixedData + 8 * uint32_t(j); };
  auto valueAt = [&](int j) {
    uint32_t o;
    memcpy(&o, d + slot(j), 4);
    return o - doff;
  };
  struct Case {
    const char* what;
    uint32_t at;
    uint32_t value;
  } cases[] = {
      {"text slot past the file", slot(6), 0xFFFFFFF0u},
      {"text slot into the header", slot(6), doff - 8},
      {"text slot into the value slots", slot(6), doff + 8},
      {"binary length", valueAt(7), 0x7FFFFFFF},
      {"numeric array count", valueAt(9), 0x10000000},
      {"text array cell", valueAt(11) + 8, 0xFFFFFF00u},
      {"text array cell into the cells", valueAt(11) + 8, 4},
      {"handle array count", valueAt(13), 3},
  };
  std::vector<uint32_t> types;
  for (const FieldValue& v : r.fields) types.push_back(v.type);
  Record used;  // a listing's one record, holding the sound record's values before each case
  for (const Case& c : cases) {
    ASSERT_TRUE(f->view(h, types, used));
    uint32_t saved;
    memcpy(&saved, d + c.at, 4);
    memcpy(d + c.at, &c.value, 4);
    Record out, in;
    EXPECT_FALSE(f->read(h, out)) << c.what;
    EXPECT_FALSE(f->view(h, in)) << c.what;
    EXPECT_FALSE(f->recordSound(h)) << c.what;
    EXPECT_FALSE(f->recordSound(h, types)) << c.what;
    EXPECT_FALSE(f->view(h, types, used)) << c.what;
    EXPECT_TRUE(used.fields.empty()) << c.what;
    memcpy(d + c.at, &saved, 4);
  }
  Record out;
  EXPECT_TRUE(f->read(h, out));
  EXPECT_EQ(out.fields, r.fields);
}

// Templates of numbers and texts only are read straight into their values: the same values as a
// view in place, and the same records refused.
TEST_F(LedgerFile, RecordsOfNumbersAndTextsReadAsTheirViews) {
  for (uint32_t t = 0; t <= 22; ++t)
    EXPECT_EQ(AuditLogFile::flat_types({T_INT32, t}), t >= T_INT32 && t <= T_CHAR_PTR) << t;
  EXPECT_TRUE(AuditLogFile::flat_types({}));
  const std::vector<uint32_t> types = {T_INT32, T_CHAR_PTR, T_UINT32, T_INT64, T_CHAR_PTR,
                                       T_UINT64, T_FLOAT32, T_FLOAT64, T_CHAR_PTR};
  schema_.tpl[{0, 4}] = types;
  auto f = open(AuditLogFile::Start::created);
  std::vector<RecHdr*> recs;
  for (int k = 0; k < 3; ++k) {
    Record r = rec(10 + k, 0, 4,
                   {scalar(T_INT32, 0xFFFFFFF0u - k), bytes(T_CHAR_PTR, std::string(size_t(k * 7), 'a' + k)),
                    scalar(T_UINT32, 7 + k), scalar(T_INT64, (1ull << 40) + k), bytes(T_CHAR_PTR, "x"),
                    scalar(T_UINT64, ~0ull - k), scalar(T_FLOAT32, 0x3F800000), scalar(T_FLOAT64, 1ull << 62),
                    bytes(T_CHAR_PTR, k == 1 ? "" : "last text")});
    r.category = 3 + k;
    recs.push_back(f->addRecord(r, true, false));
    ASSERT_NE(recs.back(), nullptr);
  }
  // Read for every number of fields answered: those are written, the others only checked.
  auto same = [&](RecHdr* h) {
    Record v;
    const bool viewed = f->view(h, types, v);
    bool all = true;
    for (size_t answered = 0; answered <= types.size(); ++answered) {
      SCOPED_TRACE(answered);
      std::vector<vn_structured_data_element_t> out(types.size() + 1);
      std::vector<uint32_t> lens(types.size() + 1, 77);
      for (auto& e : out) e.value.val_uint64 = 0x5A5A5A5A5A5A5A5Aull;
      AuditLogFile::FlatHead head{};
      const bool read = f->viewFlat(h, types, answered, head, out.data(), lens.data());
      EXPECT_EQ(read, viewed);
      all &= read;
      if (!read || !viewed) continue;
      EXPECT_EQ(head.time, v.time);
      EXPECT_EQ(head.sequence, v.sequence);
      EXPECT_EQ(head.category, v.category);
      for (size_t j = 0; j <= types.size(); ++j) {
        SCOPED_TRACE(j);
        const vn_value_t& x = out[j].value;
        if (j >= answered) {
          EXPECT_EQ(x.val_uint64, 0x5A5A5A5A5A5A5A5Aull);
          EXPECT_EQ(lens[j], 77u);
        } else if (types[j] == T_CHAR_PTR) {
          EXPECT_EQ(reinterpret_cast<const uint8_t*>(x.ptr_char), v.fields[j].at);
          EXPECT_EQ(lens[j], v.fields[j].len);
        } else if (types[j] == T_INT32 || types[j] == T_UINT32 || types[j] == T_FLOAT32) {
          vn_value_t want{};  // the other half 0
          want.val_uint32 = uint32_t(v.fields[j].scalar);
          EXPECT_EQ(x.val_uint64, want.val_uint64);
          EXPECT_EQ(lens[j], 77u);
        } else {
          EXPECT_EQ(x.val_uint64, v.fields[j].scalar);
          EXPECT_EQ(lens[j], 77u);
        }
      }
    }
    return all;
  };
  for (RecHdr* h : recs) EXPECT_TRUE(same(h));

  RecHdr* h = recs[2];
  uint8_t* d = reinterpret_cast<uint8_t*>(h) + kRecHdr;
  uint32_t doff = f->offsetOf(h) + kRecHdr, len = AuditLogFile::dataLengthOf(h);
  auto slot = [&](int j) { return kFixedData + 8 * uint32_t(j); };
  uint32_t last;
  memcpy(&last, d + slot(8), 4);
  last -= doff;
  struct Case {
    const char* what;
    uint8_t* at;
    uint32_t value;
  } cases[] = {
      {"text slot past the file", d + slot(1), 0xFFFFFFF0u},
      {"text slot before the data", d + slot(4), doff - 8},
      {"text slot into the value slots", d + slot(8), doff + 8},
      {"text slot at the data's end", d + slot(8), doff + len},
      {"the last text without its end", nullptr, 0},
      {"data too short for its slots", reinterpret_cast<uint8_t*>(h) + 12, slot(8)},
      {"data too short for the common values", reinterpret_cast<uint8_t*>(h) + 12, kFixedData - 1},
  };
  for (const Case& c : cases) {
    if (!c.at) {  // every byte from the text on to the data's end
      std::vector<uint8_t> keep(d + last, d + len);
      memset(d + last, 'z', len - last);
      EXPECT_FALSE(same(h)) << c.what;
      memcpy(d + last, keep.data(), keep.size());
    } else {
      uint32_t saved;
      memcpy(&saved, c.at, 4);
      memcpy(c.at, &c.value, 4);
      EXPECT_FALSE(same(h)) << c.what;
      memcpy(c.at, &saved, 4);
    }
    EXPECT_TRUE(same(h)) << c.what;
  }
}

// A listing reads record after record into one Record: each read holds that record's values
// only, whatever the one before held.
TEST_F(LedgerFile, OneRecordReadsRecordAfterRecord) {
  auto f = open(AuditLogFile::Start::created);
  Record all = rec(5, 0, 1, every_type()), none = rec(6, 0, 3, {});
  ASSERT_NE(f->addRecord(all, true, false), nullptr);
  ASSERT_NE(f->addRecord(none, true, false), nullptr);
  ASSERT_NE(add(*f, 7, 0, "last"), nullptr);
  ASSERT_NE(f->addRecord(all, true, false), nullptr);
  Record copied, viewed;
  size_t n = 0;
  f->scan([&](RecHdr* h) {
    Record fresh, freshView;
    EXPECT_TRUE(f->read(h, fresh));
    EXPECT_TRUE(f->view(h, freshView));
    EXPECT_TRUE(f->read(h, copied));
    EXPECT_TRUE(f->view(h, viewed));
    EXPECT_EQ(copied.sequence, fresh.sequence);
    EXPECT_EQ(copied.fields, fresh.fields) << n;
    EXPECT_EQ(viewed.fields, freshView.fields) << n;
    ++n;
    return false;
  });
  EXPECT_EQ(n, 4u);
}

// Listings read records in place: every text, binary, handle and numeric array (and each
// element of an array of texts, binaries or handles) points into the record's own data and
// holds what a copying read gives.
TEST_F(LedgerFile, ValuesReadInPlacePointIntoTheRecordAndHoldTheCopiedValues) {
  auto f = open(AuditLogFile::Start::created);
  Record r = rec(5, 0, 1, every_type());
  RecHdr* h = f->addRecord(r, true, false);
  const uint8_t* lo = reinterpret_cast<const uint8_t*>(h) + kRecHdr;
  uint32_t len = AuditLogFile::dataLengthOf(h);
  Record copy, in;
  ASSERT_TRUE(f->read(h, copy));
  ASSERT_TRUE(f->view(h, in));
  ASSERT_EQ(in.fields.size(), copy.fields.size());
  auto inside = [&](const uint8_t* p, size_t n) { return p >= lo && p + n <= lo + len; };
  for (size_t j = 0; j < in.fields.size(); ++j) {
    const FieldValue& v = in.fields[j];
    const FieldValue& c = copy.fields[j];
    SCOPED_TRACE(j);
    switch (v.type) {
      case T_CHAR_PTR:
        ASSERT_TRUE(v.at && inside(v.at, c.bytes.size() + 1));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.at)), c.bytes);
        break;
      case T_BINARY_PTR: {
        ASSERT_TRUE(v.at && inside(v.at, 4 + c.bytes.size()));
        auto* b = reinterpret_cast<const vn_binary_t*>(v.at);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data), b->length), c.bytes);
        break;
      }
      case T_HANDLE_PTR:
        ASSERT_TRUE(v.at && inside(v.at, kHandleSize));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.at), kHandleSize), c.bytes);
        break;
      case T_CHAR_PTR_ARRAY: case T_BINARY_PTR_ARRAY: case T_HANDLE_PTR_ARRAY:
        ASSERT_EQ(v.item_at.size(), c.items.size());
        EXPECT_TRUE(v.items.empty());
        for (size_t i = 0; i < c.items.size(); ++i) {
          const uint8_t* p = v.item_at[i];
          std::string got = v.type == T_CHAR_PTR_ARRAY   ? std::string(reinterpret_cast<const char*>(p))
                            : v.type == T_HANDLE_PTR_ARRAY ? std::string(reinterpret_cast<const char*>(p), kHandleSize)
                                                           : std::string(reinterpret_cast<const char*>(p) + 4,
                                                                         reinterpret_cast<const vn_binary_t*>(p)->length);
          EXPECT_TRUE(inside(p, got.size())) << i;
          EXPECT_EQ(got, c.items[i]) << i;
        }
        break;
      case T_INT32_ARRAY: case T_UINT64_ARRAY:
        if (v.at) {  // in place where the array lies on 8 bytes, else copied
          auto* a = reinterpret_cast<const vn_array_t*>(v.at);
          ASSERT_TRUE(inside(v.at, 8 + 8 * a->element_count));
          ASSERT_EQ(a->element_count, c.cells.size());
          for (size_t i = 0; i < c.cells.size(); ++i)
            EXPECT_EQ(v.type == T_INT32_ARRAY ? uint64_t(a->elements[i].val_uint32) : a->elements[i].val_uint64, c.cells[i]);
        } else {
          EXPECT_EQ(v.cells, c.cells);
        }
        break;
      default:
        EXPECT_EQ(v.scalar, c.scalar);
    }
  }
}

TEST_F(LedgerFile, OlderLayoutIsConverted) {
  {
    vorn_base::CMemMap m(path_.c_str(), kUserHeader, 0, nullptr);
    uint8_t* h = static_cast<uint8_t*>(m.getHeader());
    memcpy(h, "AUDT", 4);
    uint64_t seq = 40;
    memcpy(h + 4, &seq, 8);
    uint32_t prev = 0;
    const char* texts[] = {"old one", "old two", "old three"};
    for (int i = 0; i < 3; ++i) {
      // {next, prev, then the data as a current record holds it}
      uint32_t len = kFixedData + 8 + 12;
      auto* b = static_cast<uint8_t*>(m.alloc(8 + len, 1));
      memset(b, 0, 8 + len);
      uint32_t off = m.offset(b);
      int64_t t = 100 + i;
      int64_t s = 30 + i;
      uint32_t tp = 2, text = off + 8 + kFixedData + 8;
      memcpy(b + 4, &prev, 4);
      memcpy(b + 8, &t, 8);
      memcpy(b + 8 + 24 - 8, &s, 8);
      memcpy(b + 8 + 32, &tp, 4);
      memcpy(b + 8 + kFixedData, &text, 4);
      strcpy(reinterpret_cast<char*>(b + 8 + kFixedData + 8), texts[i]);
      if (prev) memcpy(m.getPtr(prev), &off, 4);
      else memcpy(h + 12, &off, 4);
      prev = off;
    }
  }
  auto f = open(AuditLogFile::Start::converted);
  EXPECT_EQ(chain(*f), (P{{30, "old one"}, {31, "old two"}, {32, "old three"}}));
  add(*f, 200, 0, "new");
  EXPECT_EQ(f->getLastSeqNumber(0), 41);
  f.reset();
  open(AuditLogFile::Start::sound);
}

TEST_F(LedgerFile, StopsDuringTheReplacementAreCompletedAtTheNextStart) {
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < 3; ++i) add(*f, i, 0, "s" + std::to_string(i));
  }
  uint32_t zero = 0;
  poke(64 + 16, &zero, 4);   // the newest link: not sound
  struct Case {
    int stopAt;
    bool logThere, bakThere;
    AuditLogFile::Start next;
  } cases[] = {{1, true, true, AuditLogFile::Start::recovered},
               {2, false, true, AuditLogFile::Start::sound}};
  fs::copy_file(path_, dir_ + "/orig");
  for (const Case& c : cases) {
    fs::copy_file(dir_ + "/orig", path_, fs::copy_options::overwrite_existing);
    {
      AuditLogFile f(path_, bak_, schema_);
      f.setStopHook([&](int at) {
        if (at == c.stopAt) throw 1;
      });
      EXPECT_THROW(f.prepareFile(), int);
    }
    EXPECT_EQ(fs::exists(path_), c.logThere);
    EXPECT_EQ(fs::exists(bak_), c.bakThere);
    auto f = open(c.next);
    EXPECT_EQ(chain(*f), (P{{1, "s0"}, {2, "s1"}, {3, "s2"}})) << c.stopAt;
    EXPECT_FALSE(fs::exists(bak_));
  }
}

TEST(LedgerSizes, ClientCountsAreSizedIn64Bits) {
  FieldValue big;
  big.type = T_HANDLE_PTR_ARRAY;
  big.items.assign(3, std::string());
  EXPECT_EQ(data_size({big}), kFixedData + 8 + 8 + 28 * 3u);
  FieldValue text = {};
  text.type = T_CHAR_PTR;
  text.bytes = std::string("a\0b", 3);
  EXPECT_EQ(data_size({text}), UINT64_MAX);   // a NUL would cut the text on reading
  FieldValue odd = {};
  odd.type = T_HANDLE_PTR;
  odd.bytes = "short";
  EXPECT_EQ(data_size({odd}), UINT64_MAX);
  EXPECT_FALSE(field_type_ok(11));
  EXPECT_FALSE(field_type_ok(22));
  EXPECT_TRUE(field_type_ok(21));
}

TEST_F(LedgerFile, PruningTakesThatSubsystemsRecordsOnly) {
  auto f = open(AuditLogFile::Start::created);
  for (int i = 0; i < 6; ++i) add(*f, 10 * i, i % 2, "p" + std::to_string(i));
  // By age: subsystem 0's records up to Time 20 (Times 0 and 20); 40 becomes the earliest.
  std::vector<int64_t> gone;
  auto note = [&](RecHdr* h) { gone.push_back(AuditLogFile::sequenceOf(h)); };
  EXPECT_EQ(f->deleteSSRecordsByTime(0, 20, note), 2u);
  EXPECT_EQ(gone, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(f->counts().at(0).earliest, 40);
  // By size: one byte to release still takes one record, the oldest of subsystem 1.
  gone.clear();
  EXPECT_EQ(f->deleteSSRecordsBySize(1, 1, note), 1u);
  EXPECT_EQ(gone, (std::vector<int64_t>{2}));
  EXPECT_EQ(f->counts().at(1).earliest, 30);
  EXPECT_EQ(chain(*f), (P{{4, "p3"}, {5, "p4"}, {6, "p5"}}));
  EXPECT_EQ(f->deleteSSRecordsBySize(1, 1 << 20, note), 2u);
  EXPECT_EQ(f->counts().at(1).earliest, kNoTime);
  EXPECT_EQ(f->counts().at(1).records, 0u);
}

TEST(LedgerUnits, RetentionSaturatesAndThresholdsStayInThePast) {
  struct Case {
    uint32_t hours;
    int64_t micros;
  } cases[] = {{0, 0}, {1, 3600000000}, {24, 86400000000}, {2562047788u, 2562047788ll * 3600000000},
               {2562047789u, INT64_MAX}, {UINT32_MAX, INT64_MAX}};
  const int64_t now = 1798000000000000;
  for (const Case& c : cases) {
    EXPECT_EQ(retention_micros(c.hours), c.micros) << c.hours;
    int64_t t = threshold_time(now, retention_micros(c.hours));
    if (c.hours) EXPECT_LT(t, now) << c.hours;
    else EXPECT_EQ(t, 0);
  }
  EXPECT_EQ(threshold_time(-5, INT64_MAX), INT64_MIN);
  struct Size {
    uint32_t mib;
    int64_t bytes;
  } sizes[] = {{0, 2147483647}, {1, 1048576}, {2047, 2047ll * 1048576}, {2048, 2147483647}};
  for (const Size& s : sizes) EXPECT_EQ(size_limit_bytes(s.mib), s.bytes) << s.mib;
}

TEST(LedgerDeletions, RangesPerSubsystemOneReportEach) {
  std::vector<std::pair<uint32_t, std::vector<int64_t>>> reports;
  std::set<uint32_t> watched = {0, 1};
  DeletionContext ctx([&](uint32_t ss) { return watched.count(ss) > 0; },
                      [&](uint32_t ss, const std::vector<int64_t>& b) { reports.emplace_back(ss, b); }, 4);
  for (int64_t s : {1, 2, 3}) ctx.removed(0, s);
  ctx.removed(1, 4);
  ctx.removed(0, 5);   // not consecutive to 3: a new range
  ctx.removed(2, 6);   // not monitored: counted only
  ctx.flush();
  EXPECT_EQ(ctx.count(), 6u);
  EXPECT_EQ(reports, (std::vector<std::pair<uint32_t, std::vector<int64_t>>>{{0, {1, 3, 5, 5}}, {1, {4, 4}}}));
  // A full room reports before the next range goes in.
  reports.clear();
  for (int64_t s : {10, 12, 14, 16, 18}) ctx.removed(0, s);
  EXPECT_EQ(reports.size(), 1u);
  ctx.flush();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second, (std::vector<int64_t>{18, 18}));
}

// A user header without magic over a heap of records is a damaged log, not a new one: its
// sound records are kept and numbered on from the highest of them.
TEST_F(LedgerFile, AHeaderWithoutMagicOverRecordsIsRecovered) {
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < 3; ++i) add(*f, i, 0, "old");
  }
  poke(64, "JUNK", 4);
  auto f = open(AuditLogFile::Start::recovered);
  EXPECT_EQ(chain(*f), (P{{1, "old"}, {2, "old"}, {3, "old"}}));
  EXPECT_NE(add(*f, 10, 0, "new"), nullptr);
  EXPECT_EQ(f->getLastSeqNumber(0), 4);
  EXPECT_FALSE(fs::exists(bak_));
}

// Damage to the container itself (cut, overwritten, grown): the log opens, keeps what is sound
// and numbers on; what recovery dropped is counted for the error log.
TEST_F(LedgerFile, DamagedContainerIsRecoveredAsFarAsItIsSound) {
  constexpr int kRecords = 5;
  std::vector<uint32_t> heads;  // where each record's heap block starts
  uint64_t size;
  {
    auto f = open(AuditLogFile::Start::created);
    for (int i = 0; i < kRecords; ++i) {
      RecHdr* r = add(*f, 10 * i, 0, "r" + std::to_string(i) + std::string(300, '.'));
      heads.push_back(f->offsetOf(r) - f->heap()->getBlkHdrSize());
    }
    size = f->heap()->getTotalSize();
  }
  auto first = [&](int n) {
    P p;
    for (int i = 0; i < n; ++i) p.emplace_back(i + 1, std::string("r").append(std::to_string(i)) + std::string(300, '.'));
    return p;
  };
  std::string orig = dir_ + "/orig";
  fs::copy_file(path_, orig);
  struct Case {
    std::string what;
    std::function<void()> damage;
    P kept;
    int64_t next;  // sequence number of the next record added
  };
  std::vector<Case> cases;
  auto cut = [&](uint64_t at) { return [this, at] { fs::resize_file(path_, at); }; };
  for (int k = 0; k < kRecords; ++k) {
    cases.push_back({"cut before record " + std::to_string(k), cut(heads[k]), first(k), 6});
    cases.push_back({"cut inside record " + std::to_string(k), cut(heads[k] + 40), first(k), 6});
  }
  cases.push_back({"cut after the last record", cut(heads[kRecords - 1] + 400), first(kRecords), 6});
  cases.push_back({"one byte short", cut(size - 1), first(kRecords), 6});
  cases.push_back({"cut to half", cut(heads[2] + 100), first(2), 6});
  cases.push_back({"cut to 100 bytes", cut(100), {}, 6});
  cases.push_back({"cut to 7 bytes", cut(7), {}, 1});
  cases.push_back({"a damaged link", [this] {
                     uint32_t v = 0x7FFFFFF0;
                     poke(64 + 16, &v, 4);
                   }, first(kRecords), 6});
  cases.push_back({"a random heap header", [this] {
                     std::string junk(64, '\0');
                     for (size_t i = 0; i < junk.size(); ++i) junk[i] = char(i * 37 + 11);
                     poke(0, junk.data(), junk.size());
                   }, first(kRecords), 6});
  cases.push_back({"all zeros", [this, size] {
                     std::string z(size, '\0');
                     poke(0, z.data(), z.size());
                   }, {}, 1});
  cases.push_back({"64 MiB of zeros appended", [this, size] { fs::resize_file(path_, size + (64u << 20)); },
                   first(kRecords), 6});
  cases.push_back({"AUDT then random bytes", [this, size] {
                     std::string junk(size, '\0');
                     uint32_t x = 12345;
                     for (char& c : junk) c = char((x = x * 1103515245 + 12345) >> 16);
                     memcpy(junk.data(), "AUDT", 4);
                     poke(0, junk.data(), junk.size());
                   }, {}, 1});
  for (const Case& c : cases) {
    fs::copy_file(orig, path_, fs::copy_options::overwrite_existing);
    c.damage();
    auto f = std::make_unique<AuditLogFile>(path_, bak_, schema_);
    ASSERT_NO_THROW(f->prepareFile()) << c.what;
    EXPECT_EQ(chain(*f), c.kept) << c.what;
    EXPECT_EQ(f->heap()->isCorrupted(), 0) << c.what;
    RecHdr* n = add(*f, 1000, 0, "new");
    ASSERT_NE(n, nullptr) << c.what;
    EXPECT_EQ(AuditLogFile::sequenceOf(n), c.next) << c.what;
    EXPECT_FALSE(fs::exists(bak_)) << c.what;
    if (f->lastRecovery().containerDamaged) {
      EXPECT_EQ(f->lastRecovery().kept, c.kept.size()) << c.what;
    }
    f.reset();
    auto again = open(AuditLogFile::Start::sound);
    EXPECT_EQ(again->total(), c.kept.size() + 1) << c.what;
  }
}

namespace {
int g_killStep = 0, g_killAfter = 0;
void killAt(int step) {
  if (step == g_killStep && --g_killAfter <= 0) raise(SIGKILL);
}
}  // namespace

// A writer killed (-9) at chosen moments: right after a record was answered, inside a growth of
// the heap, inside a removal of the oldest records to make room (a wrap), and inside the next
// addition. Every record answered before the kill is in the log the next start opens, except
// those a removal had begun to take; the log then takes new records numbered on.
TEST_F(LedgerFile, AWriterKilledAtAnyMomentLosesNoAnsweredRecord) {
  struct Case {
    const char* what;
    bool heapStep;  // the step is one of a heap growth, else of the log's own work
    int step;
    int after;      // the how-manyth time the step is met
  } cases[] = {
      {"right after an answer", false, 0, 37},
      {"a growth: file reserved", true, 1, 1},
      {"a growth: remapped", true, 2, 1},
      {"a growth: new space's head written", true, 3, 1},
      {"a growth: heap size set", true, 4, 1},
      {"a wrap: oldest unlinked", false, 10, 5},
      {"a wrap: its magic cleared", false, 11, 5},
      {"next record: block taken", false, 20, 60},
      {"next record: filled, not linked", false, 21, 60},
  };
  const std::string text(600, 'k');
  for (const Case& c : cases) {
    fs::remove(path_);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      setvbuf(out, nullptr, _IONBF, 0);
      g_killStep = c.step;
      g_killAfter = c.after;
      AuditLogFile f(path_, bak_, schema_);
      f.prepareFile();
      if (c.heapStep) vorn_base::CMemMap::testStep = killAt;
      else f.setStopHook(killAt);
      for (int i = 0; i < 400; ++i) {
        // A wrap as AddRecord makes one: past 150 records (the heap grew), the oldest go.
        if (i >= 150) {
          f.deleteSSRecordsBySize(0, 1, [&](RecHdr* h) { fprintf(out, "R %lld\n", (long long)AuditLogFile::sequenceOf(h)); });
        }
        RecHdr* r = add(f, i, 0, text);
        if (!r) _exit(2);
        fprintf(out, "A %lld\n", (long long)AuditLogFile::sequenceOf(r));
        if (c.step == 0 && i + 1 == c.after) raise(SIGKILL);
      }
      _exit(3);
    }
    close(fds[1]);
    std::set<int64_t> answered, removing;
    {
      FILE* in = fdopen(fds[0], "r");
      char kind;
      long long seq;
      while (fscanf(in, " %c %lld", &kind, &seq) == 2) (kind == 'A' ? answered : removing).insert(seq);
      fclose(in);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << ": status " << status;
    ASSERT_FALSE(answered.empty()) << c.what;
    auto f = std::make_unique<AuditLogFile>(path_, bak_, schema_);
    ASSERT_NO_THROW(f->prepareFile()) << c.what;
    std::set<int64_t> listed;
    for (const auto& [seq, t] : chain(*f)) listed.insert(seq);
    for (int64_t seq : answered)
      if (!removing.count(seq)) {
        EXPECT_TRUE(listed.count(seq)) << c.what << ": record " << seq << " lost";
      }
    EXPECT_EQ(f->heap()->isCorrupted(), 0) << c.what;
    RecHdr* n = add(*f, 100000, 0, "after");
    ASSERT_NE(n, nullptr) << c.what;
    EXPECT_GT(AuditLogFile::sequenceOf(n), *answered.rbegin()) << c.what;
  }
}
