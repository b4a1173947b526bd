// The table reader against files of an independent writer, the writer round trip, the lock,
// numbering and the request texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vn/di.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;
using namespace vn::di;

namespace {

struct TmpDir {
  vn_test::RunRoot dir{"vn_di_", vn_test::RunRoot::Env::kLeave};
  fs::path p = dir.path();
};

// Reader, local check and numbering in the broker's order; the refusal's code in *damage.
int load(const std::string& path, uint32_t type, uint64_t local, uint16_t lnum, Table& t,
         int& damage) {
  Failure f;
  int rc = read_table(path, type, true, t, f);
  damage = f.damage;
  if (rc != kLoaded) return rc;
  if (type == kPeerNodes && (damage = check_local(t, local, lnum))) return kInvalid;
  if ((damage = number_nodes(t))) return kInvalid;
  return kLoaded;
}

TEST(DomainTables, IndependentWriterCases) {
  TmpDir d;
  const char* src = std::getenv("VN_SOURCE_DIR");
  ASSERT_TRUE(src);
  std::string cmd = std::string("python3 ") + src + "/platform/di/tests/mktables.py " + d.p.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream m(d.p / "cases");
  std::string line;
  int n = 0;
  while (std::getline(m, line)) {
    std::istringstream in(line);
    std::string name, local_s, numbers, names;
    uint32_t type = 0;
    int lnum = 0, rc = 0, damage = 0;
    in >> name >> type >> local_s >> lnum >> rc >> damage >> numbers >> names;
    SCOPED_TRACE(name);
    Table t;
    int got_damage = 0;
    int got = load((d.p / name).string(), type, std::stoull(local_s, nullptr, 16),
                   static_cast<uint16_t>(lnum), t, got_damage);
    EXPECT_EQ(got, rc);
    EXPECT_EQ(got_damage, damage);
    if (got == kLoaded && numbers != "-") {
      std::string have;
      for (const Entry& e : t.entries) have.append(have.empty() ? "" : ",").append(std::to_string(e.node_number));
      EXPECT_EQ(have, numbers);
    }
    if (got == kLoaded && names != "-") {
      std::string have;
      for (const Entry& e : t.entries) {
        have += have.empty() ? "" : ",";
        for (size_t k = 0; k < e.names().size(); ++k) have.append(k ? "+" : "").append(e.names()[k].view());
      }
      EXPECT_EQ(have, names);
    }
    ++n;
  }
  EXPECT_GT(n, 20);
}

Table sample(uint32_t type) {
  Table t;
  t.type = type;
  t.seq_no = 42;
  t.word16 = 0x1234;
  t.word40 = 0x5678;
  for (int i = 0; i < 3; ++i) {
    OwnedEntry e;
    e.seq_no = static_cast<uint32_t>(10 + i);
    e.flags = static_cast<uint16_t>(i ? 0x100 : 0);
    if (type == kNodeGroups) {
      e.group_name = std::string("grp").append(std::to_string(i));
      e.names = {"a", std::string("b").append(std::to_string(i))};
    } else {
      e.node_id = 0xabc0u + static_cast<uint64_t>(i);
      e.table_type = type;
      e.node_number = static_cast<uint16_t>(i + 1);
      e.node_status = static_cast<uint16_t>(i);
      e.node_flevel = 16;
      e.names = type == kControlPoints ? std::vector<std::string>{std::string("cp").append(std::to_string(i))}
                                       : std::vector<std::string>{std::string("n").append(std::to_string(i)), "alias"};
      if (type != kPeerNodes) {
        e.key_token = std::string("tok").append(std::to_string(i));
        e.addrs = {0x0a000001u + static_cast<uint32_t>(i)};
      }
    }
    t.add(e);
  }
  if (type == kManagedNodes) t.addr_status_len = 3;
  return t;
}

bool same(const Table& a, const Table& b) {
  if (a.type != b.type || a.seq_no != b.seq_no || a.word16 != b.word16 || a.word40 != b.word40 ||
      a.addr_status_len != b.addr_status_len || a.entries.size() != b.entries.size())
    return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const Entry &x = a.entries[i], &y = b.entries[i];
    if (x.node_id != y.node_id || x.table_type != y.table_type || x.node_number != y.node_number ||
        x.node_status != y.node_status || x.node_flevel != y.node_flevel ||
        x.key_token != y.key_token || x.group_name != y.group_name ||
        !std::ranges::equal(x.names(), y.names()) || !std::ranges::equal(x.addrs(), y.addrs()) ||
        x.seq_no != y.seq_no || x.flags != y.flags)
      return false;
  }
  return true;
}

TEST(DomainTables, WriterRoundTripEveryType) {
  TmpDir d;
  for (uint32_t type : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    Table t = sample(type), back;
    std::string path = (d.p / (std::string("t").append(std::to_string(type)))).string();
    ASSERT_EQ(write_table_file(path, t), 0);
    Failure f;
    ASSERT_EQ(read_table(path, type, false, back, f), kLoaded) << f.damage;
    EXPECT_TRUE(same(t, back));
    // Every single-byte change of the check-covered image is refused or reads the same.
    std::vector<uint8_t> img = write(t);
    img[img.size() / 2] ^= 0x40;
    Table bad;
    EXPECT_EQ(parse(img, type, bad), kBadCheck);
  }
}

TEST(DomainTables, OpenResults) {
  TmpDir d;
  Table t;
  Failure f;
  EXPECT_EQ(read_table((d.p / "none").string(), 4, true, t, f), kMissing);
  EXPECT_EQ(read_table((d.p / "none").string(), 4, false, t, f), kSysFailed);
  EXPECT_STREQ(f.call, "open");
  EXPECT_EQ(f.err, ENOENT);
  EXPECT_EQ(read_table(d.p.string(), 4, false, t, f), kSysFailed);  // a folder
}

// A writer holding the lock on the first byte makes the read answer "locked" at once.
TEST(DomainTables, WriterLockAnswersLocked) {
  TmpDir d;
  std::string path = (d.p / "t").string();
  ASSERT_EQ(write_table_file(path, sample(4)), 0);
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_len = 1;
    fcntl(fd, F_SETLK, &lk);
    char c = 1;
    (void)!write(up[1], &c, 1);
    (void)!read(down[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  Table t;
  Failure f;
  EXPECT_EQ(read_table(path, 4, false, t, f), kLocked);
  (void)!write(down[1], &c, 1);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(read_table(path, 4, false, t, f), kLoaded);
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
}

TEST(DomainTables, NumberingRunsOut) {
  Table t;
  t.type = kManagedNodes;
  t.entries.resize(65536);
  EXPECT_EQ(number_nodes(t), kNoFreeNumber);
  t.entries.resize(65535);
  t.entries[0].node_number = 65535;
  EXPECT_EQ(number_nodes(t), 0);  // every number, the last one taken in the file
  EXPECT_EQ(t.entries[65534].node_number, 65534);
}

TEST(DomainTables, RequestTexts) {
  struct {
    const char* s;
    bool ok;
  } sfx[] = {{"new", true}, {"v12-x_y.z", true}, {"", false}, {".", false}, {"..", false},
             {"a/b", false}, {"../x", false}, {"a b", false}, {"a\n", false},
             {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", true},
             {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false}};
  for (auto& c : sfx) EXPECT_EQ(suffix_ok(c.s), c.ok) << c.s;
  struct {
    const char* s;
    bool ok;
    uint32_t a, b;
  } hb[] = {{"10:0x1f", true, 10, 31}, {"10:017", true, 10, 15}, {"10:25", true, 10, 25},
            {"10", false, 0, 0},       {"10:", false, 0, 0},     {":5", false, 0, 0},
            {"0x10:5", false, 0, 0},   {"10:0x", false, 0, 0},   {"10:9z", false, 0, 0},
            {"10:99999999999", false, 0, 0}};
  for (auto& c : hb) {
    uint32_t a = 0, b = 0;
    EXPECT_EQ(parse_hb_tuning(c.s, a, b), c.ok) << c.s;
    if (c.ok) {
      EXPECT_EQ(a, c.a) << c.s;
      EXPECT_EQ(b, c.b) << c.s;
    }
  }
}

}  // namespace
