// The trace library: level settings, registration, files, maps, the file layout.
#include <gtest/gtest.h>

#include "vn_small_fs.h"
#include "vn_test_root.h"

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../src/tr_internal.h"
#include "vn/bytes.h"
#include "vn/root.h"
#include "vn/tr.h"
#include "vn/tr_component.h"
#include "vn/tr_format.h"

namespace {

using namespace vn::tr;

vn_test::RunRoot g_root;
std::string g_dir;

std::vector<uint8_t> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// An independent reading of a trace file: checks the tiling and returns the records from
// the oldest to the newest.
struct Slot {
  uint32_t off, len, seq;
  uint16_t type;
  std::string comp;
  uint32_t id;
  std::vector<uint8_t> bytes;
};
std::vector<Slot> records_of(const std::string& path, std::string* problem = nullptr) {
  std::vector<uint8_t> f = slurp(path);
  std::vector<Slot> out;
  auto fail = [&](const std::string& why) {
    if (problem) *problem = why;
    return std::vector<Slot>();
  };
  vn::Reader r(f.data(), f.size(), vn::host_order());
  uint32_t size, first, w;
  if (!r.peek_at(kHdrSize, size) || size != f.size()) return fail("size");
  if (!r.peek_at(kHdrFirstSlot, first) || !r.peek_at(kHdrWriterPos, w)) return fail("header");
  std::map<uint32_t, Slot> slots;
  uint32_t s = first;
  while (s < size) {
    Slot k{};
    k.off = s;
    if (!r.peek_at(s, k.len) || !r.peek_at(s + kRecType, k.type) || !r.peek_at(s + kRecSeq, k.seq))
      return fail("slot header");
    if (k.len < kMinSlot || k.len % 4 || k.len > size - s) return fail("slot length");
    k.comp.assign(reinterpret_cast<const char*>(f.data() + s + kRecComp), 4);
    r.peek_at(s + kRecId, k.id);
    k.bytes.assign(f.begin() + s, f.begin() + s + k.len);
    slots[s] = k;
    s += k.len;
  }
  if (s != size) return fail("tiling");
  if (!slots.count(w)) return fail("writer position");
  auto it = slots.find(w);
  for (size_t n = 0; n < slots.size(); ++n) {
    const Slot& k = it->second;
    if (k.type >= 1 && k.type <= kLastRecordType) out.push_back(k);
    if (++it == slots.end()) it = slots.begin();
  }
  return out;
}

class Tr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = g_root.make("vn_tr_tests.");
    ASSERT_FALSE(g_dir.empty());
    tr_category_description_t vqd[] = {
        {0, "init", 1, 0}, {1, "cci", 1, 0}, {2, "msgs", 0, 0}, {3, "nodestat", 1, 0}};
    ASSERT_EQ(tr_ms_register_component_1("_VQD", vqd_levels, vqd, 4, vqd_files), 0);
    tr_category_description_t sec[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Floor", 0, 2}};
    ASSERT_EQ(tr_register_component_1("_SEC", sec_levels, sec, 3), 0);
  }
  // Every test runs in a process of its own; its root goes at exit, VN_ROOT naming it until then.
  std::string file(const std::string& name, uint32_t size = 8192) {
    std::string p = g_dir + "/" + name;
    EXPECT_EQ(tr_set_size_1(size), 0);
    EXPECT_EQ(tr_set_filename_1(p.c_str()), 0);
    return p;
  }
  static void defaults() { ASSERT_EQ(tr_set_trace_levels_1("_VQD:*,_SEC:*"), 0); }
  static unsigned char vqd_levels[4];
  static tr_file_t vqd_files[4];
  static unsigned char sec_levels[3];
};
unsigned char Tr::vqd_levels[4];
tr_file_t Tr::vqd_files[4];
unsigned char Tr::sec_levels[3];

TEST_F(Tr, LevelSettings) {
  struct Case {
    const char* spec;
    int rc;
    std::vector<int> vqd;  // init cci msgs nodestat
    std::vector<int> sec;  // Errors Info Floor
  };
  const Case cases[] = {
      {"_VQD:cci=3", TR_OK, {1, 3, 0, 1}, {1, 1, 2}},
      {"_VQD:*=2", TR_OK, {2, 2, 2, 2}, {1, 1, 2}},
      {"*:Errors=255", TR_OK, {1, 1, 0, 1}, {255, 1, 2}},
      {"*:*=7", TR_OK, {7, 7, 7, 7}, {7, 7, 7}},
      {"_VQD:cci=5,_VQD:cci", TR_OK, {1, 1, 0, 1}, {1, 1, 2}},  // no level: the default
      {"_VQD:msgs=999", TR_OK, {1, 1, 255, 1}, {1, 1, 2}},
      {"_SEC:Floor=0", TR_OK, {1, 1, 0, 1}, {1, 1, 2}},         // not below the minimum
      {" _VQD : cci = 4 ", TR_OK, {1, 4, 0, 1}, {1, 1, 2}},
      {"_XYZ:foo=3", TR_OK, {1, 1, 0, 1}, {1, 1, 2}},           // kept for later
      {"_VQD:bogus=3", TR_ENOCAT, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=3,_VQD:bogus=1", TR_ENOCAT, {1, 1, 0, 1}, {1, 1, 2}},  // all or nothing
      {"", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=x", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=-1", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQ:cci=1", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQDX:cci=1", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=1,", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
      {"_VQD:cci=1=2", TR_ESPEC, {1, 1, 0, 1}, {1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    defaults();
    cu_set_no_error_1();
    EXPECT_EQ(tr_set_trace_levels_1(c.spec), c.rc);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vqd_levels[i], c.vqd[i]) << "_VQD " << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sec_levels[i], c.sec[i]) << "_SEC " << i;
    cu_error_t* e = nullptr;
    ASSERT_EQ(cu_get_error_1(&e), 0);
    EXPECT_EQ(e->cu_error_id, c.rc);
    if (c.rc) {
      EXPECT_STREQ(e->cu_msg_cat, "vn_tr.cat");
    }
    cu_rel_error_1(e);
  }
  EXPECT_EQ(tr_set_trace_levels_1(nullptr), TR_EINVAL);
}

// Items for components not registered yet, and "*" items, reach them when they register;
// registering again keeps the levels in force.
TEST_F(Tr, LaterComponentsAndRegisteringAgain) {
  ASSERT_EQ(tr_set_trace_levels_1("_LAT:Info=4,*:Errors=9"), 0);
  unsigned char lv[2] = {0, 0};
  tr_category_description_t cats[] = {{0, "Errors", 1, 0}, {1, "Info", 0, 0}};
  ASSERT_EQ(tr_register_component_1("_LAT", lv, cats, 2), 0);
  EXPECT_EQ(lv[0], 9);
  EXPECT_EQ(lv[1], 4);
  ASSERT_EQ(tr_set_trace_levels_1("_LAT:Info=6"), 0);
  unsigned char lv2[2] = {0, 0};
  ASSERT_EQ(tr_register_component_1("_LAT", lv2, cats, 2), 0);
  EXPECT_EQ(lv2[1], 6);
  ASSERT_EQ(tr_set_trace_levels_1("_LAT:Info=2"), 0);
  EXPECT_EQ(lv2[1], 2);  // the new array is the one kept current
  EXPECT_EQ(lv[1], 6);
  ASSERT_EQ(tr_unregister_component_1("_LAT"), 0);
  ASSERT_EQ(tr_set_trace_levels_1("_LAT:Info=3"), 0);
  EXPECT_EQ(lv2[1], 2);
  EXPECT_EQ(tr_record_id_1("_LAT", 1), TR_ENOCOMP);
  EXPECT_EQ(tr_unregister_component_1("_NON"), TR_ENOCOMP);
  ASSERT_EQ(tr_set_trace_levels_1("*:Errors=1"), 0);
}

TEST_F(Tr, BadArgumentsAreRefused) {
  unsigned char lv[2];
  tr_category_description_t ok[] = {{0, "A", 0, 0}};
  tr_category_description_t bad_id[] = {{64, "A", 0, 0}};
  tr_category_description_t bad_name[] = {{0, "A:B", 0, 0}};
  EXPECT_EQ(tr_register_component_1("_AB", lv, ok, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_ABCD", lv, ok, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_A:B", lv, ok, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1(nullptr, lv, ok, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_ABC", nullptr, ok, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_ABC", lv, ok, 0), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_ABC", lv, bad_id, 1), TR_EINVAL);
  EXPECT_EQ(tr_register_component_1("_ABC", lv, bad_name, 1), TR_EINVAL);
  EXPECT_EQ(tr_ms_register_component_1("_ABC", lv, ok, 1, nullptr), TR_EINVAL);
  EXPECT_EQ(vorn_base::CTraceManager::newComponent("_AB", ok, 1), nullptr);
  for (uint32_t size : {0u, 100u, 4095u, 0x40000001u})
    EXPECT_EQ(tr_set_size_1(size), TR_ESIZE) << size;
  EXPECT_EQ(tr_set_filename_1(nullptr), TR_EINVAL);
  EXPECT_EQ(tr_set_filename_1(""), TR_EINVAL);
  EXPECT_EQ(tr_set_filename_1((g_dir + "/no/such/dir/trace").c_str()), TR_EFILE);
  EXPECT_EQ(tr_set_file_map_1((g_dir + "/m").c_str(), "_VQD:cci=1"), TR_ESPEC);
  EXPECT_EQ(tr_set_file_map_1((g_dir + "/m").c_str(), "_VQD:none"), TR_ENOCAT);
  EXPECT_EQ(tr_record_values_32_1("_VQD", 1, TR_MAX_ITEMS + 1), TR_ELIMIT);
  char buf[8];
  uint32_t size;
  EXPECT_EQ(tr_get_size_1(&size), 0);
  file("args.trc");
  EXPECT_EQ(tr_get_filename_1(buf, sizeof buf), TR_EINVAL);  // does not fit
}

TEST_F(Tr, CurrentLevelsForStatusReports) {
  defaults();
  ASSERT_EQ(tr_set_trace_levels_1("_VQD:cci=3"), 0);
  tr_comp_info_t* info = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(tr_get_current_trace_levels_1(&info, &n), 0);
  std::map<std::string, uint32_t> got;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < info[i].category_count; ++j)
      got[std::string(info[i].component_id) + ":" + info[i].categories[j].category_name] =
          info[i].categories[j].level;
  EXPECT_EQ(got["_VQD:cci"], 3u);
  EXPECT_EQ(got["_VQD:msgs"], 0u);
  EXPECT_EQ(got["_SEC:Floor"], 2u);
  EXPECT_EQ(tr_release_comp_info_1(info, n), 0);
}

// Many records of varied sizes through a small file: the area stays tiled, the records read
// back oldest first with sequence numbers 2 apart, ending with the last one written.
TEST_F(Tr, WrappingKeepsTheFileTiledAndOrdered) {
  for (uint32_t size : {4096u, 8192u, 12000u}) {
    SCOPED_TRACE(size);
    std::string p = file("wrap" + std::to_string(size) + ".trc", size);
    std::mt19937 rng(size);
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) {
      std::string pad(rng() % 200, 'p');
      tr_record_data_1("_VQD", i, 1, pad.data(), static_cast<unsigned>(pad.size()));
      if (i % 500 == 0) {
        std::string why;
        ASSERT_FALSE(records_of(p, &why).empty()) << why << " after " << i;
      }
    }
    std::string why;
    std::vector<Slot> recs = records_of(p, &why);
    ASSERT_FALSE(recs.empty()) << why;
    EXPECT_EQ(recs.back().id, n - 1);
    for (size_t i = 1; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].seq, recs[i - 1].seq + 2);
      EXPECT_EQ(recs[i].id, recs[i - 1].id + 1);
    }
  }
}

// A file this process wrote before is continued, not wiped; a new size starts it afresh.
TEST_F(Tr, ReopenContinuesAndResizeRestarts) {
  std::string p = file("reopen.trc");
  for (uint32_t i = 0; i < 5; ++i) tr_record_id_1("_VQD", 100 + i);
  std::vector<Slot> before = records_of(p);
  ASSERT_EQ(before.size(), 6u);  // started + 5
  ASSERT_EQ(tr_set_filename_1((g_dir + "/other.trc").c_str()), 0);
  ASSERT_EQ(tr_set_filename_1(p.c_str()), 0);
  tr_record_id_1("_VQD", 200);
  std::vector<Slot> after = records_of(p);
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[5].id, 104u);
  EXPECT_EQ(after[6].type, kTypeStarted);
  EXPECT_EQ(after[7].id, 200u);
  EXPECT_EQ(after[7].seq, after[5].seq + 4);
  ASSERT_EQ(tr_set_size_1(16384), 0);
  tr_record_id_1("_VQD", 300);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16384);
  std::vector<Slot> fresh = records_of(p);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[1].id, 300u);
}

// A damaged area is healed by the writer instead of being followed off the end.
TEST_F(Tr, WriterHealsADamagedArea) {
  std::string p = file("heal.trc", 4096);
  for (uint32_t i = 0; i < 10; ++i) tr_record_id_1("_VQD", i);
  {
    std::vector<Slot> r = records_of(p);
    ASSERT_FALSE(r.empty());
    // Reopen with a slot length damaged in between.
    ASSERT_EQ(tr_set_filename_1((g_dir + "/other.trc").c_str()), 0);
    std::vector<uint8_t> img = slurp(p);
    vn::store_u32(img.data() + r[3].off, 0xfffffff0u, vn::host_order());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());
  }
  ASSERT_EQ(tr_set_filename_1(p.c_str()), 0);
  for (uint32_t i = 0; i < 400; ++i) tr_record_id_1("_VQD", 1000 + i);
  std::string why;
  std::vector<Slot> r = records_of(p, &why);
  ASSERT_FALSE(r.empty()) << why;
  EXPECT_EQ(r.back().id, 1399u);
}

// On a disk with a few free blocks a trace file that cannot be backed is not mapped: that
// trace is off (one error-log entry), and it is tried again once the records dropped would
// have filled it; then it writes, every page backed.
TEST_F(Tr, AFileTheDiskCannotBackIsOffUntilItsWrap) {
  vn_test::SmallFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  constexpr uint32_t kSize = 65536;
  std::string p = disk.path("full.trc");
  // A file mapped before the disk filled has all its blocks: it goes on wrapping, whole.
  std::string early = disk.path("early.trc");
  ASSERT_EQ(tr_set_size_1(8192), 0);
  ASSERT_EQ(tr_set_filename_1(early.c_str()), 0);
  tr_record_id_1("_VQD", 1);
  disk.fill(8192);
  for (uint32_t i = 0; i < 500; ++i) tr_record_id_1("_VQD", 10 + i);
  {
    std::string why;
    std::vector<Slot> r = records_of(early, &why);
    ASSERT_FALSE(r.empty()) << why;
    EXPECT_EQ(r.back().id, 509u);
  }
  ASSERT_EQ(tr_set_size_1(kSize), 0);
  ASSERT_EQ(tr_set_filename_1(p.c_str()), 0);
  auto entries = [&] {
    std::ifstream in(g_dir + "/var/adm/ffdc/errlog");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(p) != std::string::npos;
    return n;
  };
  std::string pad(100, 'p');
  for (int i = 0; i < 100; ++i) tr_record_data_1("_VQD", i, 1, pad.data(), unsigned(pad.size()));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_LT(st.st_size, off_t(kSize)) << "not grown sparse";
  EXPECT_EQ(entries(), 1);
  disk.unfill();
  // Less than a file's worth dropped so far: still off.
  EXPECT_TRUE(records_of(p).empty());
  for (int i = 0; i < 1000; ++i) tr_record_data_1("_VQD", 1000 + i, 1, pad.data(), unsigned(pad.size()));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(kSize));
  EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(kSize));
  std::vector<Slot> r = records_of(p);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().id, 1999u);
  EXPECT_EQ(entries(), 1);
}

// One writer per file: another process is refused the file this one writes.
TEST_F(Tr, AnotherWriterIsRefused) {
  std::string p = file("busy.trc");
  tr_record_id_1("_VQD", 1);
  pid_t pid = fork();
  if (pid == 0) {
    vn::tr::detail::close_all_files();  // the child's own view; the parent keeps its lock
    _exit(tr_set_filename_1(p.c_str()) == TR_EBUSY ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Category maps: "nodestat" goes to its own file through the file table; a C++ component
// whose categories go to two files writes an Errors record into both.
TEST_F(Tr, FileMapsRouteCategories) {
  std::string main = file("maps.trc");
  std::string node = main + ".nodestat";
  defaults();
  ASSERT_EQ(tr_set_file_size_1(node.c_str(), 1048576), 0);
  ASSERT_EQ(tr_set_file_map_1(node.c_str(), "_VQD:nodestat"), 0);
  ASSERT_NE(vqd_files[3], 0u);
  EXPECT_EQ(vqd_files[1], 0u);
  ASSERT_EQ(tr_ms_record_values_32_1("_VQD", vqd_files[3], 0x77, 3, 1u, 2u, 3u), 0);
  tr_record_id_1("_VQD", 0x78);
  auto ids = [](const std::string& p) {
    std::vector<uint32_t> v;
    for (const auto& s : records_of(p))
      if (s.type != kTypeStarted) v.push_back(s.id);
    return v;
  };
  EXPECT_EQ(ids(node), (std::vector<uint32_t>{0x77}));
  EXPECT_EQ(ids(main), (std::vector<uint32_t>{0x78}));

  std::string detail = g_dir + "/trace.detail", summary = g_dir + "/trace.summary";
  tr_category_description_t drd[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Debug", 0, 0},
                                     {3, "Summary", 1, 0}};
  auto* c = vorn_base::CTraceManager::newComponent("_DRD", drd, 4);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(tr_set_trace_levels_1("_DRD:*"), 0);  // earlier "*:*" items reached it too
  ASSERT_EQ(tr_set_file_map_1(detail.c_str(), "_DRD:*"), 0);
  ASSERT_EQ(tr_set_file_map_1(summary.c_str(), "_DRD:Summary,_DRD:Errors"), 0);
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 5, nullptr, "x.cat", 1, 2, "2600-001 bad %1$s\n", "thing"), 0);
  c->recordError(0, "fn", 10, "f.c", e);
  cu_rel_error_1(e);
  c->recordId(1, 1, 0x20);
  c->recordId(2, 1, 0x21);  // Debug is off
  c->recordString(3, 1, 0x22, "sum %d", 3);
  EXPECT_EQ(ids(detail), (std::vector<uint32_t>{vorn_base::CTraceComponent::kErrorPoint, 0x20, 0x22}));
  EXPECT_EQ(ids(summary), (std::vector<uint32_t>{vorn_base::CTraceComponent::kErrorPoint, 0x22}));
  EXPECT_EQ(vorn_base::CTraceManager::newComponent("_DRD", drd, 4), c);
  EXPECT_EQ(c->getLevel(3), 1);
  EXPECT_EQ(c->getLevel(99), 0);
}

// The record layouts the reader relies on: data items, strings and error records.
TEST_F(Tr, RecordLayouts) {
  std::string p = file("layouts.trc", 1048576);
  int v = 7;
  tr_record_data_1("_VQD", 1, 2, &v, 4u, "ab", 3u);
  tr_record_strings_1("_VQD", 2, 3, "x", nullptr, "yz");
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 23, "FFDC", "c.cat", 1, 4, "2650-1 %1$s %2$d\n", "arg", 5), 0);
  tr_record_error_1("_VQD", 3, "func", 99, "src/f.c", e);
  cu_rel_error_1(e);
  std::vector<char> big(100000, 'b');
  tr_record_data_1("_VQD", 4, 1, big.data(), static_cast<unsigned>(big.size()));
  std::vector<Slot> r = records_of(p);
  ASSERT_EQ(r.size(), 5u);
  auto u32 = [](const Slot& s, size_t off) { return vn::load_u32(s.bytes.data() + off, vn::host_order()); };
  auto text = [](const Slot& s, size_t off) { return std::string(reinterpret_cast<const char*>(s.bytes.data() + off)); };
  // data: count, then {length, bytes, pad}
  EXPECT_EQ(r[1].type, kTypeData);
  EXPECT_EQ(u32(r[1], 32), 2u);
  EXPECT_EQ(u32(r[1], 36), 4u);
  EXPECT_EQ(u32(r[1], 40), 7u);
  EXPECT_EQ(u32(r[1], 44), 3u);
  EXPECT_EQ(text(r[1], 48), "ab");
  // strings: count, total, texts
  EXPECT_EQ(r[2].type, kTypeStrings);
  EXPECT_EQ(u32(r[2], 32), 3u);
  EXPECT_EQ(u32(r[2], 36), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[2].bytes.data() + 40), 6), std::string("x\0\0yz\0", 6));
  // error record
  const Slot& er = r[3];
  EXPECT_EQ(er.type, kTypeError);
  EXPECT_EQ(u32(er, kErrNumber), 23u);
  EXPECT_EQ(u32(er, kErrLine), 99u);
  EXPECT_EQ(text(er, u32(er, kErrFunction)), "func");
  EXPECT_EQ(text(er, u32(er, kErrFile)), "src/f.c");
  EXPECT_EQ(text(er, u32(er, kErrFfdcId)), "FFDC");
  EXPECT_EQ(text(er, u32(er, kErrCatalog)), "c.cat");
  EXPECT_EQ(text(er, u32(er, kErrDefault)), "2650-1 %1$s %2$d\n");
  EXPECT_EQ(u32(er, kErrMsgSet), 1u);
  EXPECT_EQ(u32(er, kErrMsgNum), 4u);
  ASSERT_EQ(u32(er, kErrArgCount), 2u);
  EXPECT_EQ(u32(er, kErrArgs), uint32_t(CU_ERROR_ARG_CHAR_STR));
  EXPECT_EQ(text(er, u32(er, kErrArgs + 4)), "arg");
  EXPECT_EQ(u32(er, kErrArgs + 12), uint32_t(CU_ERROR_ARG_INT));
  EXPECT_EQ(u32(er, kErrArgs + 16), 5u);
  // a data item too big for one record is cut, the record stays whole
  EXPECT_EQ(r[4].type, kTypeData);
  EXPECT_LE(r[4].len, detail::kMaxPayload + kRecHeader + 4);
  uint32_t cut = u32(r[4], 36);
  EXPECT_LT(cut, 100000u);
  EXPECT_EQ(r[4].len, (kRecHeader + 12 + cut + 3) / 4 * 4);
}

// Without a file name the process's records go to its default file under the run root.
TEST_F(Tr, DefaultFileUnderRunRoot) {
  vn::tr::detail::close_all_files();
  ASSERT_EQ(vn_root_mkdirs("/var/vn/IW/log", 0755), 0);
  tr_record_id_1("_VQD", 5);
  std::string p = g_dir + "/var/vn/IW/log/" + program_invocation_short_name + ".trace";
  std::vector<Slot> r = records_of(p);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].id, 5u);
  char buf[4096];
  ASSERT_EQ(tr_get_filename_1(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), p);
}

}  // namespace

namespace {

// A daemon that detaches goes on writing the same file from the child, which announces
// itself with its own process id.
TEST_F(Tr, DetachedChildGoesOnWriting) {
  std::string p = file("fork.trc");
  tr_record_id_1("_VQD", 1);
  pid_t pid = fork();
  if (pid == 0) {
    tr_record_id_1("_VQD", 2);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::vector<Slot> r = records_of(p);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].id, 1u);
  EXPECT_EQ(r[2].type, kTypeStarted);
  EXPECT_EQ(vn::load_u32(r[2].bytes.data() + 32, vn::host_order()), uint32_t(pid));
  EXPECT_EQ(r[3].id, 2u);
  EXPECT_EQ(vn::load_u32(r[3].bytes.data() + kRecThread, vn::host_order()), uint32_t(pid));
  // The parent goes on after the child's records, not over them.
  tr_record_id_1("_VQD", 3);
  r = records_of(p);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[3].id, 2u);
  EXPECT_EQ(r[4].id, 3u);
  EXPECT_EQ(r[4].seq, r[3].seq + 2);
}

}  // namespace

namespace {

// Threads writing at once: every record arrives whole, each thread's in its own order.
TEST_F(Tr, ThreadsWriteWholeRecords) {
  std::string p = file("threads.trc", 1048576);
  const uint32_t per = 2000;
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (uint32_t i = 0; i < per; ++i) tr_record_values_32_1("_VQD", 0x500 + t, 2, t, i);
    });
  for (auto& t : ts) t.join();
  std::string why;
  std::vector<Slot> r = records_of(p, &why);
  ASSERT_EQ(r.size(), 4 * per + 1) << why;
  std::vector<uint32_t> next(4, 0);
  for (size_t i = 1; i < r.size(); ++i) {
    uint32_t t = vn::load_u32(r[i].bytes.data() + 32, vn::host_order());
    uint32_t v = vn::load_u32(r[i].bytes.data() + 36, vn::host_order());
    ASSERT_LT(t, 4u);
    EXPECT_EQ(r[i].id, 0x500 + t);
    EXPECT_EQ(v, next[t]++);
  }
}

}  // namespace
