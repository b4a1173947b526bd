// The domain file: reading, validation, foreign ids, writing and what a failed write leaves.
#include <gtest/gtest.h>

#include <cerrno>

#include "vn/cu_sys.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// Runs DomainDefInfoList against a clusters file under the fixture's run root. A test either puts
// text in the file and has the list parse it, or fills the list by hand, then validates it or
// writes it and compares the file's text. The callback passed to the list stands for the message
// sent after a write: it records the type it is handed and returns a chosen code, so a test sees
// both whether a write got as far as sending and how a failed send is treated.
class DomainFile : public ::testing::Test {
 protected:
  DomainFile() : root_("domainfile") { vn_root_mkdirs("/var/vn/cfg", 0755); }
  std::string path() { return root_ / "var/vn/cfg/clusters"; }
  // The callback keeps the pointer, so sent must outlive the list. It is untouched until a send
  // happens, which is why callers preset it to -1.
  DomainDefInfoList list(int* sent = nullptr, int rc = 0) {
    return DomainDefInfoList(path(), path() + ".new", [sent, rc](uint32_t type) {
      if (sent) *sent = int(type);
      return rc;
    });
  }
  // A failed ASSERT returns from put() alone, not from the test that called it.
  void put(const std::string& text) { ASSERT_EQ(vn::write_file_atomic(path(), text), 0); }
  std::string file() {
    std::string t;
    vn::read_file(path(), t);
    return t;
  }
  vn_test::RunRoot root_;
};

TEST_F(DomainFile, ReadCases) {
  // The two lengths sit on either side of the limit: a word of 127 characters is read whole, one
  // of 128 spoils its line.
  const std::string w127(127, 'a'), w128(128, 'b');
  const struct {
    std::string text;
    // Passed to read_domain_file: with 1 a line lacking a usable id or name is not counted, so
    // "onlyword" gives 0 entries, against 1 entry with an empty name for 0.
    int skip;
    int count;
    const char* firstId;
    const char* firstName;
  } cases[] = {
      {"onlyword\n", 0, 1, "onlyword", ""},
      {"onlyword\n", 1, 0, nullptr, nullptr},
      {"\n", 0, 1, "", ""},
      {"id1 name1\nid2 name2", 1, 2, "id1", "name1"},
      {"id1 name1 extra\n", 1, 1, "id1", "name1"},
      {"  id1\tname1\r\n", 1, 1, "id1", "name1"},
      {w127 + " " + w127 + "\n", 1, 1, w127.c_str(), w127.c_str()},
      // A word longer than its field spoils the line instead of splitting into two.
      {w128 + "\n", 0, 1, "", ""},
      {"id " + w128 + "\n", 0, 1, "id", ""},
      {w128 + "\n", 1, 0, nullptr, nullptr},
      // A 200-character id spoils its line whatever follows.
      {std::string(200, 'i') + " " + std::string(99, 'n') + "\n", 1, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    put(c.text);
    DomainDefInfoList l = list();
    EXPECT_EQ(l.read_domain_file(c.skip), c.count) << c.text;
    // EXPECT_EQ does not stop the test, so the list is checked again before front(), which is
    // undefined on an empty list.
    if (c.firstId && !l.empty()) {
      EXPECT_EQ(l.front().domain_id, c.firstId) << c.text;
      EXPECT_EQ(l.front().domain_name, c.firstName) << c.text;
    }
  }
  unlink(path().c_str());
  DomainDefInfoList l = list();
  // A missing file gives -1, unlike a file without usable lines, which gives 0.
  EXPECT_EQ(l.read_domain_file(0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DomainFile, ValidationAndForeignIds) {
  const std::string id22 = "0AbCdEfGhIjKlMnOpQrStU";
  const struct {
    std::vector<DomainDefInfo> entries;
    // 0 is expected when an id or a name occurs twice, or when a name is empty.
    int valid;
    // With a name other than "IW", an id is foreign when it is too short, has 23 characters
    // instead of 22 or holds a '-'. "a-b" named "IW" gives 0, and so does "onlyword" with its
    // empty name.
    int foreign;
  } cases[] = {
      {{{id22, "d1"}, {"IW", "IW"}}, 1, 0},
      {{{id22, "d1"}, {"0BbCdEfGhIjKlMnOpQrStU", "d1"}}, 0, 0},
      {{{id22, "d1"}, {id22, "d2"}}, 0, 0},
      {{{"onlyword", ""}}, 0, 0},
      {{{"short", "d1"}}, 1, 1},
      {{{"0AbCdEfGhIj-lMnOpQrStU", "d1"}}, 1, 1},
      {{{"a-b", "IW"}}, 1, 0},
      {{{id22 + "x", "d1"}}, 1, 1},
  };
  for (const auto& c : cases) {
    DomainDefInfoList l = list();
    for (const auto& e : c.entries) l.push_back(e);
    EXPECT_EQ(l.validate_domain_list(), c.valid) << c.entries.front().domain_id;
    EXPECT_EQ(l.check_foreign_domain(), c.foreign) << c.entries.front().domain_id;
  }
  DomainDefInfoList l = list();
  l.push_back({"x", "n1"});
  l.push_back({"y", "n2"});
  EXPECT_EQ(l.find_domain_by_name("n2")->domain_id, "y");
  EXPECT_EQ(l.find_domain_by_id("x")->domain_name, "n1");
  EXPECT_EQ(l.find_domain_by_id("z"), l.end());
}

TEST_F(DomainFile, WrittenFileIsReadBackByTheClusterInformation) {
  const std::string id22 = "0AbCdEfGhIjKlMnOpQrStU";
  int sent = -1;
  DomainDefInfoList l = list(&sent);
  l.push_back({"IWID", "IW"});
  l.push_back({id22, "dom1"});
  // An entry with an empty id is left out of the file and does not fail the write.
  l.push_back({"", "dropped"});
  EXPECT_EQ(l.write_domain_file(), 0);
  EXPECT_EQ(sent, 11);
  EXPECT_EQ(file(), "IWID IW\n" + id22 + " dom1\n");
  // "dom1" stands nowhere but in the clusters file just written, so getting it back for this id
  // shows that writer and reader agree on the format.
  ASSERT_EQ(vn::write_file_atomic(root_ / "var/vn/cfg/current_cluster", id22 + "\n"), 0);
  ASSERT_EQ(vn_root_mkdirs(("/var/vn/" + id22 + "/cfg").c_str(), 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(root_ / ("var/vn/" + id22 + "/cfg/nodedef.cfg"), std::string("2\n")), 0);
  cu_cluster_info_t ci;
  ASSERT_EQ(cu_get_cluster_info_1(&ci), 0);
  EXPECT_STREQ(ci.cluster_id, id22.c_str());
  EXPECT_STREQ(ci.cluster_name, "dom1");
  // No broker connection: kvqd reads the file at its start, the write stands.
  DomainDefInfoList n = list(nullptr, ENOTCONN);
  n.push_back({id22, "dom2"});
  EXPECT_EQ(n.write_domain_file(), 0);
  EXPECT_EQ(file(), id22 + " dom2\n");
}

TEST_F(DomainFile, FailedWriteLeavesTheOldFileAndSendsNothing) {
  put("old old\n");
  // Even a failure at the rename must leave the old text readable and the callback uncalled.
  for (const char* stepName : {"open", "write", "fsync", "fclose", "rename"}) {
    int sent = -1;
    DomainDefInfoList l = list(&sent);
    l.push_back({"new", "new"});
    l.failStep = stepName;
    EXPECT_THROW(l.write_domain_file(), vorn_rmf::RMOperError) << stepName;
    EXPECT_EQ(file(), "old old\n") << stepName;
    EXPECT_EQ(sent, -1) << stepName;
  }
  // Words the cluster information would not read (the node would seem in no domain).
  for (const std::string& bad : {std::string(64, 'n'), std::string("a/b"), std::string(".."), std::string("caf\xc3\xa9")}) {
    // Writing is stricter than reading: a name of 64 characters is refused here, while
    // read_domain_file takes 127.
    int sent = -1;
    DomainDefInfoList l = list(&sent);
    l.push_back({"id", bad});
    EXPECT_THROW(l.write_domain_file(), vorn_rmf::RMOperError) << bad;
    EXPECT_EQ(file(), "old old\n");
    EXPECT_EQ(sent, -1);
  }
  // EPIPE from the send is reported as an error, whereas ENOTCONN in the test above counts as
  // success.
  DomainDefInfoList l = list(nullptr, EPIPE);
  l.push_back({"a", "b"});
  EXPECT_THROW(l.write_domain_file(), vorn_rmf::RMOperError);
}

}  // namespace
