// The peer domain class's files on disk: the one-line files (also under kill -9), the IW entry
// as cu_get_cluster_info_1 reads it, the list's upkeep, and the clean-up of dropped entries,
// which may change nothing outside "$VN_ROOT/var/vn" but a dropped domain's own file space.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

// Words 1 and 3 of the handle follow k and the others are fixed, so distinct values of k give
// distinct identifiers and the same k gives the same one in every test.
std::string domainId(uint32_t k) {
  vn_resource_handle_t h{};
  h.id[0] = 0x1a2b3c4d;
  h.id[1] = k;
  h.id[2] = 0x80000001;
  h.id[3] = 7 * k;
  char b[CU_RSRC_ID_STRING_LEN + 1];
  EXPECT_EQ(cu_rsrc_id_to_string_1(&h, b, sizeof b), 0);
  return b;
}

// The failing call of an operation error, or "" when `f` throws none.
template <class F>
std::string failingCall(F&& f, int* code = nullptr) {
  // Only an operation error is turned into text; another exception leaves the helper and fails the
  // test. The code is stored only when something was thrown, so a caller's initial value survives
  // a call that succeeds.
  try {
    f();
  } catch (const vorn_rmf::RMOperError& e) {
    if (code) *code = e.getErrorCode();
    return e.getFailingCall();
  }
  return "";
}

// A run root inside a folder of the test's own, with a canary folder beside the root.
class PdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(top_.make("pdfiles.", vn_test::RunRoot::Env::kLeave).empty());
    // The pointer from getenv may not outlive the setenv below, so the old value is copied first.
    // Unset and empty both leave was_ empty, and TearDown then unsets the variable.
    const char* was = std::getenv("VN_ROOT");
    if (was) was_ = was;
    root_ = top_ / "root";
    setenv("VN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/var/vn/cfg");
    list_.emplace();  // its paths under this root
  }
  void TearDown() override {
    if (was_.empty())
      unsetenv("VN_ROOT");
    else
      setenv("VN_ROOT", was_.c_str(), 1);
  }
  // Inside the class the qualified vn:: still means the namespace, since the lookup of a name
  // before :: ignores functions such as this one.
  std::string vn(const std::string& rel) const { return root_ + "/var/vn/" + rel; }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(vn(rel)).parent_path());
    // A failed assertion here returns from put alone; the calling test runs on, marked as failed.
    ASSERT_EQ(vn::write_file_atomic(vn(rel), text), 0);
  }
  std::string get(const std::string& rel) const { return vn_e2e::slurp(vn(rel)); }

  vn_test::RunRoot top_;
  std::string root_, was_;
  std::optional<DomainDefInfoList> list_;
};

// ---- One-line files ----------------------------------------------------------------------------

TEST_F(PdFiles, OneLineFiles) {
  const std::string id = domainId(1);
  using Text = std::optional<std::string>;
  const struct {
    const char* what;
    Text before;  // none: no file
    Text id;      // none: a null id
    std::string after;  // the file's text afterwards
    std::string call;   // the operation error's failing call, "" for none
  } writes[] = {
      {"null id", {}, {}, "IW\n", ""},
      {"empty id", "x\n", "", "IW\n", ""},
      {"an id", {}, id, id + "\n", ""},
      {"an id ending in a newline gets no second one", {}, id + "\n", id + "\n", ""},
      {"a shorter text over a longer one leaves no tail", id + "\n" + id + "\n", "IW", "IW\n", ""},
      {"a 70-character id is refused, the file unchanged", "IW\n", std::string(70, 'a'), "IW\n", "write"},
      {"a path in the id is refused", "IW\n", "../x", "IW\n", "write"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    // Each row starts without the file, so a row with no earlier text tests creation and no row
    // sees what the last one left.
    unlink(vn("cfg/current_cluster").c_str());
    if (w.before) put("cfg/current_cluster", *w.before);
    EXPECT_EQ(failingCall([&] { pdfiles::changeDomainFile(kCurDomainFile, w.id ? w.id->c_str() : nullptr); }), w.call);
    EXPECT_EQ(get("cfg/current_cluster"), w.after);
  }
  struct stat st {};
  ASSERT_EQ(stat(vn("cfg/current_cluster").c_str(), &st), 0);
  // Permission bits outside rw-r--r-- must be clear: 0600 passes, while 0664 leaves 0020 and
  // fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  // The folder in this path does not exist, and the call must report that instead of creating it.
  EXPECT_EQ(failingCall([&] { pdfiles::changeDomainFile("/var/vn/none/current_cluster", "IW"); }), "open");

  const struct {
    const char* what;
    Text text;  // none: no file
    std::string word;
    std::string call;
  } reads[] = {
      {"blanks, the id, a blank, more", " \t" + id + " more text\n", id, ""},
      {"empty file", "", "", ""},
      {"only blanks", "  \t\n", "", ""},
      {"missing file", {}, "", "open"},
      {"a word over 63 bytes", std::string(64, 'z') + "\n", "", "readDomainFile"},
      {"a word past the 255 bytes read", std::string(300, 'q'), "", "readDomainFile"},
      {"a path", "../../etc\n", "", "readDomainFile"},
      {"a byte above 0x7e", "ab\x80\n", "", "readDomainFile"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    unlink(vn("cfg/default_cluster").c_str());
    if (r.text) put("cfg/default_cluster", *r.text);
    // Starts as null so that the failure rows can tell that the reader stored nothing; free then
    // does nothing on the null pointer.
    char* got = nullptr;
    EXPECT_EQ(failingCall([&] { pdfiles::readDomainFile(kDefDomainFile, &got); }), r.call);
    if (r.call.empty()) {
      // An empty or blank file must still give an allocated empty string, not null. The check
      // stops the test before the comparison would build a string from a null pointer.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, r.word);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // The word is handed over in malloc'ed storage, and the caller frees it.
    std::free(got);
  }
}

// A process killed anywhere inside changeDomainFile leaves the old identifier or the new one,
// whole: at both seams, and at moments of a loop of rewrites.
const char* killStep = nullptr;
// The hook receives only the step's name, so the step to die at comes through killStep, which must
// be set before the hook first runs. SIGKILL cannot be caught, so no clean-up or flushing takes
// place; at another step the rewrite just goes on.
void killHere(const char* step) {
  if (std::strcmp(step, killStep) == 0) kill(getpid(), SIGKILL);
}

TEST_F(PdFiles, KillInsideChangeDomainFileLeavesOneIdentifierWhole) {
  const std::string a = domainId(1) + "\n", b = domainId(2) + "\n";
  // At "replace" the new text is not yet in place and the old identifier is expected; at
  // "replaced" the switch is done and the new one is.
  for (const char* step : {"replace", "replaced"}) {
    SCOPED_TRACE(step);
    put("cfg/current_cluster", a);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child only: the parent's copies of killStep and of the hook stay as they were,
      // so its own later writes are not interrupted.
      killStep = step;
      pdfiles::changeDomainFileSeam = killHere;
      pdfiles::changeDomainFile(kCurDomainFile, domainId(2).c_str());
      // Reached only if the hook never fired. The parent then sees a normal exit and its signal
      // check fails. _exit also keeps the child from running the test program's exit handlers.
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(get("cfg/current_cluster"), std::string(step) == "replace" ? a : b);
  }
  // The fixed seed repeats the same sequence of delays in each run, though the point where a kill
  // lands still depends on scheduling.
  std::mt19937 rnd(76);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Never ends by itself: k & 1 alternates between the identifiers 1 and 2, that is a and b,
      // until the parent kills the process.
      for (uint32_t k = 0;; ++k) pdfiles::changeDomainFile(kCurDomainFile, domainId(1 + (k & 1)).c_str());
    }
    // The delay lies between 2000 and 21999 microseconds, enough spread to hit different points of
    // a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rnd() % 20000));
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The file carries over from round to round, and the loop above left b in it, so a child
    // killed before its first write still leaves a valid text.
    const std::string now = get("cfg/current_cluster");
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": \"" << now << "\"";
  }
}

// ---- The IW entry ---------------------------------------------------------------------------

// findIWDomainId finds what cu_get_cluster_info_1 finds for a node in no domain, or fails.
TEST_F(PdFiles, IWEntryAsTheClusterInformationReadsIt) {
  const std::string id = domainId(9), other = domainId(10);
  // An unusable identifier on the first IW line is a failure, not a reason to look further: the
  // row with 200 characters has a good IW line after it and still finds nothing.
  const struct {
    const char* what;
    std::optional<std::string> list;  // none: no file
    std::string want;  // the id, or "" for a failure
    std::string call;
  } cases[] = {
      {"plain", id + " IW\n" + other + " dom1\n", id, ""},
      {"blanks and more words", " \t" + id + "\tIW  more\n", id, ""},
      {"a one-word line is skipped", "IW\n" + id + " IW\n", id, ""},
      {"the first IW line counts", id + " IW\n" + other + " IW\n", id, ""},
      {"no IW entry", other + " dom1\n", "", "findIWDomainId - there is no IW entry in /var/vn/cfg/clusters"},
      {"a 70-character identifier", std::string(70, 'a') + " IW\n", "", "findIWDomainId"},
      {"a 200-character identifier before a good one", std::string(200, 'a') + " IW\n" + id + " IW\n", "",
       "findIWDomainId"},
      {"a byte above 0x7e", "ab\xc3\xa9 IW\n", "", "findIWDomainId"},
      {"a vertical tab belongs to the word", "\v" + id + " IW\n", "", "findIWDomainId"},
      {"no list", {}, "", "findIWDomainId read_domain_file(domains)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(vn("cfg/clusters").c_str());
    if (c.list) put("cfg/clusters", *c.list);
    char got[64];
    // The fill holds no terminator, so on failure findIWDomainId must itself store an empty string
    // before it throws, or the comparison below would read past the buffer.
    std::memset(got, 'x', sizeof got);
    EXPECT_EQ(failingCall([&] { pdfiles::findIWDomainId(*list_, got); }), c.call);
    EXPECT_EQ(std::string(got), c.want);
    cu_cluster_info_t info;
    // The library call reports success even where findIWDomainId throws; its sign of failure is
    // the empty cluster_id. No current_cluster file is written in this test, which is what makes
    // the node one in no domain.
    ASSERT_EQ(cu_get_cluster_info_1(&info), 0);
    EXPECT_EQ(std::string(info.cluster_id), c.want);
  }
}

// ---- The list's upkeep ------------------------------------------------------------------------

TEST_F(PdFiles, ForeignEntriesAndAddingDefinitions) {
  const std::string id = domainId(1), iw = domainId(2);
  // The IW line is exempt from the count, as "a-b IW" gives 0. An identifier that is merely one
  // character short, from substr(1), already makes a dom1 line foreign.
  const struct {
    std::string list;
    int foreign;
  } foreign[] = {{iw + " IW\n" + id + " dom1\n", 0},
                 {iw + " IW\n" + "ab-cd dom1\n", 1},
                 {iw + " IW\n" + id.substr(1) + " dom1\n", 1},
                 {"a-b IW\n", 0}};
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.list);
    put("cfg/clusters", f.list);
    EXPECT_EQ(pdfiles::checkForForeignDomainDefn(*list_), f.foreign);
  }
  unlink(vn("cfg/clusters").c_str());
  EXPECT_EQ(failingCall([&] { pdfiles::checkForForeignDomainDefn(*list_); }), "checkForForeignDomainDefn(domains)");
  // Adding does not create a missing list; it fails on the read, before there is anything to
  // append to.
  EXPECT_EQ(failingCall([&] { pdfiles::addDomainDefn(*list_, "dom1", id.c_str()); }), "read_domain_file(domains)");

  const std::string start = iw + " IW\n" + id + " dom1\n";
  // A clash of either the name or the identifier alone refuses the entry, and the message names
  // the one that clashed.
  const struct {
    const char* name;
    std::string id;
    std::string call;
  } adds[] = {{"dom1", domainId(3), "addDomainDefn domain_name(dom1) already exists in domain def file"},
              {"dom2", id, "addDomainDefn domain_id(" + id + ") already exists in domain def file"},
              {"dom2", domainId(3), ""}};
  for (const auto& a : adds) {
    SCOPED_TRACE(a.name);
    put("cfg/clusters", start);
    int code = 0;
    EXPECT_EQ(failingCall([&] { pdfiles::addDomainDefn(*list_, a.name, a.id.c_str()); }, &code), a.call);
    // A new entry goes after the existing lines as "identifier name"; a refused one leaves the
    // text byte for byte.
    EXPECT_EQ(get("cfg/clusters"), a.call.empty() ? start + a.id + " " + a.name + "\n" : start);
    if (!a.call.empty()) {
      EXPECT_EQ(code, -1);
    }
  }
}

TEST_F(PdFiles, ResyncRebuildsABrokenListFromTheResources) {
  fs::create_directories(top_ / "tree");
  vorn_rmf::RMTree tree((top_ / "tree").c_str());
  tree.mountTree();
  const vorn_rmf::RMPersAttrDefs cols[] = {{"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
                                           {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}}};
  vorn_rmf::RMCreateResourceTable table(&tree, "/ZRQ/PeerDomain/Resources", cols, 2);
  // The expected rebuild has the IW line first, then one line per table row in the order the rows
  // were added.
  std::string rebuilt = "IWID IW\n";
  for (uint32_t k : {1u, 2u}) {
    // These four words must match those in domainId, because the expected lines take their
    // identifiers from there while the table gets the raw handle.
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[1] = k;
    h.id[2] = 0x80000001;
    h.id[3] = 7 * k;
    const std::string name = "dom" + std::to_string(k);
    const char* names[] = {"ResourceHandle", "Name"};
    const vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR};
    vn_value_t v[2];
    v[0].ptr_rsrc_handle = &h;
    v[1].ptr_char = const_cast<char*>(name.c_str());
    table.addRow(names, v, types, 2);
    rebuilt += domainId(k) + " " + name + "\n";
  }
  const std::string id1 = domainId(1);
  // Only a duplicate triggers a rebuild, not a mere difference from the table: "zz dom9" stays
  // although the table holds dom1 and dom2. In a rebuild the table wins, so the second dom1 line,
  // with identifier 3, disappears and dom2 is added.
  const struct {
    const char* what;
    std::optional<std::string> list;  // none: no file
    bool withTable;
    std::string after;
  } cases[] = {
      {"a valid list stays", "IWID IW\nzz dom9\n", true, "IWID IW\nzz dom9\n"},
      {"a duplicate name is rebuilt", "IWID IW\n" + id1 + " dom1\n" + domainId(3) + " dom1\n", true, rebuilt},
      {"a duplicate identifier is rebuilt", "IWID IW\n" + id1 + " dom1\n" + id1 + " dom7\n", true, rebuilt},
      {"a duplicate name beside a foreign entry stays", "IWID IW\nab-c dom1\nother dom1\n", true,
       "IWID IW\nab-c dom1\nother dom1\n"},
      {"an unreadable list reads as empty, which is valid", {}, true, ""},
      {"without a table nothing happens", "IWID IW\nx d\ny d\n", false, "IWID IW\nx d\ny d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(vn("cfg/clusters").c_str());
    if (c.list) put("cfg/clusters", *c.list);
    pdfiles::resyncDomainDefn(*list_, "IWID", c.withTable ? &table : nullptr);
    EXPECT_EQ(get("cfg/clusters"), c.after);
  }
  tree.unmountTree();
}

// ---- The clean-up ----------------------------------------------------------------------------

// Every entry under a folder: its kind, mode and content (a link: its target), links not followed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  std::error_code ec;
  // The iterator does not descend through links to folders by default, so a link into the canary
  // folder is one entry. A folder that cannot be opened gives an empty snapshot through ec instead
  // of an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st {};
    lstat(p.c_str(), &st);
    // The mode includes the file type, so a folder replaced by a file shows up. Times are left out
    // on purpose of the comparison: removing a child must not mark its parent folder as changed.
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode))
      v += fs::read_symlink(it->path(), ec).string();
    else if (S_ISREG(st.st_mode))
      v += vn_e2e::slurp(p);
    s[p] = v;
  }
  return s;
}

// The paths that differ between two snapshots.
std::set<std::string> changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::set<std::string> out;
  // Finds what was removed or altered; the second loop adds what is new. With {p:1, q:2} and {q:3,
  // r:4} the result is p, q and r.
  for (const auto& [p, v] : a)
    if (auto it = b.find(p); it == b.end() || it->second != v) out.insert(p);
  for (const auto& [p, v] : b)
    if (!a.count(p)) out.insert(p);
  return out;
}

TEST_F(PdFiles, CleanupRemovesOnlyADroppedDomainsOwnFileSpace) {
  const std::string iw = domainId(100), A = domainId(1), B = domainId(2), C = domainId(3), X = domainId(4);
  const std::string long70(70, 'L');
  struct Row {
    std::string what;
    std::string list;                // after the IW entry
    std::set<std::string> resources;  // names with a domain resource
    std::string gone;                 // the identifier given, "" for none
    std::string cur, def;             // the one-line files before
    std::set<std::string> removed;    // words under /var/vn whose file space goes
    std::string listAfter;            // after the IW entry
    std::string curAfter, defAfter;
  };
  // Dropping an entry and deleting its words are separate decisions. "sxm run" leaves the list,
  // yet both folders stay; long70 stays while its name dom70 goes; and domA stays when A is
  // dropped, because B's kept entry still uses that name. In the second row the current domain is
  // B, yet giving the default's identifier A resets both files.
  const Row rows[] = {
      {"without an id: domains with a resource stay, the others go", A + " domA\n" + B + " domB\n", {"domA"}, "",
       A, iw, {B, "domB"}, A + " domA\n", A, iw},
      {"the default domain's id: both files go back to IW", A + " domA\n" + B + " domB\n", {"domA", "domB"}, A, B,
       A, {A, "domA"}, B + " domB\n", iw, iw},
      {"an id named by neither file leaves them", A + " domA\n" + B + " domB\n", {"domA", "domB"}, B, A, A,
       {B, "domB"}, A + " domA\n", A, A},
      {"dot-dot words", ".. ..\n../.. ../..\n", {}, "", iw, iw, {}, "", iw, iw},
      {"the run root's own folders", "cfg cfg\nsxm run\n" + C + " lck\nIW bin\n", {}, "", iw, iw, {C}, "", iw, iw},
      {"a 70-character identifier", long70 + " dom70\n", {}, "", iw, iw, {"dom70"}, "", iw, iw},
      {"a foreign entry with a dash", "abc-def-ghi forn\n", {}, "", iw, iw, {"forn"}, "", iw, iw},
      {"a duplicate name: what the kept entry holds stays", A + " domA\n" + B + " domA\n", {"domA"}, A, iw, iw, {A},
       B + " domA\n", iw, iw},
      {"a name that is a domain's identifier", X + " " + A + "\n" + "badid " + B + "\n", {}, "", iw, iw, {X}, "",
       iw, iw},
      {"a link at the name pointing outside goes as a link", C + " evil\n", {}, "", iw, iw, {C, "evil"}, "", iw, iw},
      {"nothing dropped", A + " domA\n", {"domA"}, "", iw, iw, {}, A + " domA\n", iw, iw},
  };
  const std::string canary = top_ / "canary";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The whole root is rebuilt for each row at the same path, so list_, made in SetUp, stays
    // usable.
    fs::remove_all(root_);
    fs::remove_all(canary);
    fs::create_directories(canary + "/keep");
    ASSERT_EQ(vn::write_file_atomic(canary + "/keep/file", "canary"), 0);
    fs::create_directories(root_ + "/other");
    ASSERT_EQ(vn::write_file_atomic(root_ + "/other/file", "beside var/vn"), 0);
    put("cfg/clusters", iw + " IW\n" + r.list);
    put("cfg/current_cluster", r.cur + "\n");
    put("cfg/default_cluster", r.def + "\n");
    put("cfg/vnkvq.acls", "acl\n");
    for (const char* own : {"IW/soc/x", "sxm/sxmmstr.pid", "run/r", "lck/l", "bin/b", "uids/u"}) put(own, own);
    // Every word of the list gets file space a wrong clean-up would remove.
    for (const std::string& w : {A, B, C, X, long70, std::string("abc-def-ghi"), std::string("badid")})
      put(w + "/cfg/nodedef.cfg", "1\n");
    // All four links lead to A's folder, even domB. In the first row domB goes while A stays, so a
    // removal that followed the link would show up as changes under A.
    for (const char* name : {"domA", "domB", "dom70", "forn"})
      fs::create_directory_symlink(A, vn(name));
    fs::create_directory_symlink(canary, vn("evil"));
    // Taken from the top folder, so the canary and the folder beside var/vn are compared too, and
    // only once all files of the row are in place.
    const auto before = snapshot(top_.path());

    // An empty identifier in the row becomes a null pointer, which selects the clean-up by missing
    // resource; the callback answers whether a name has one.
    pdfiles::cleanupDomainDefn(*list_, r.gone.empty() ? nullptr : r.gone.c_str(), iw.c_str(),
                               [&](const std::string& n) { return r.resources.count(n) > 0; });

    const auto after = snapshot(top_.path());
    std::set<std::string> want;
    for (const std::string& w : r.removed)
      for (const auto& [p, v] : before)
        if (p == vn(w) || p.rfind(vn(w) + "/", 0) == 0) want.insert(p);
    std::set<std::string> got = changed(before, after);
    // These three may be rewritten and are compared by text below. Other paths still count, so a
    // changed vnkvq.acls or a stray new file in cfg fails the row.
    for (const char* f : {"cfg/clusters", "cfg/current_cluster", "cfg/default_cluster"}) got.erase(vn(f));
    EXPECT_EQ(got, want);
    EXPECT_EQ(get("cfg/clusters"), iw + " IW\n" + r.listAfter);
    EXPECT_EQ(get("cfg/current_cluster"), r.curAfter + "\n");
    EXPECT_EQ(get("cfg/default_cluster"), r.defAfter + "\n");
    EXPECT_EQ(vn_e2e::slurp(canary + "/keep/file"), "canary");
  }
  // With no list on disk the clean-up must stop at the read, before it would need the callback,
  // which is null here.
  fs::remove_all(root_);
  fs::create_directories(root_ + "/var/vn/cfg");
  EXPECT_EQ(failingCall([&] { pdfiles::cleanupDomainDefn(*list_, nullptr, iw.c_str(), nullptr); }),
            "read_domain_file(domains)");
}

}  // namespace
