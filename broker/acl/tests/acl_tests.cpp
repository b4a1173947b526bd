// The broker's ACL layer: loading the ACL file (sources, malformed files that keep the ACLs in
// force), the file checks with the letter of a denial, required permissions, per-resource
// checks through the security library, the template and the -a list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "kvqd_acl.h"
#include "vn/sec_acl.h"
#include "vn/sr.h"

namespace {

namespace fs = std::filesystem;
// LOCALHOST entries are loaded with this text as their host, so in these tests
// "bob@0x00000000000000ab" is a local user and "bob@far" a remote one.
const char kNode[] = "0x00000000000000ab";

// One captured message. Arguments are kept as text, numbers included, so a test compares a line
// number with std::to_string(line) and a path with the path itself.
struct Logged {
  int msgno;
  std::vector<std::string> args;
};
std::vector<Logged> logged;

// Stands in for the daemon's error log. An argument that is not a character string is read from
// the integer member of the union, and the strings are copied because the caller's argument array
// need not outlive the call.
void cap_log(const char *, int, int msgno, const char *, const cu_error_arg_t *a, uint32_t n) {
  Logged l{msgno, {}};
  for (uint32_t i = 0; i < n; ++i)
    l.args.push_back(a[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR ? std::string(a[i].cu_arg_value.cu_arg_char_str)
                                                            : std::to_string(a[i].cu_arg_value.cu_arg_int));
  logged.push_back(l);
}
// FAIL() records a fatal failure and returns from die, not from the test: the ACL layer carries on
// after its call, and the test shows as failed afterwards.
void die(const char *what, uintptr_t, uintptr_t) { FAIL() << "internal error " << what; }

// Command codes of the tests map to the broker's words.
uint32_t perm_of(uint32_t code) {
  // The low bits name the letter: 0x40000001 and 0x1 both give 'q'. Code 4 takes its permission
  // from the action instead, so its answer depends on the class's action tables. A code not listed
  // gives 0, which comes back as the letter 'u'; the case with code 8 relies on that.
  switch (code) {
    case 1: return 0x40000001;  // query
    case 2: return 0x40000002;  // enumerate
    case 3: return 0x40;        // set
    case 4: return 0x80000003;  // action
    case 5: return 0x40000100;  // change an ACL
    case 6: return 0x4;         // events
    default: return 0;
  }
}

std::vector<uint8_t> shared_acl;  // Resource Shared ACL of the divided class
// Answers for kind 2 alone and returns 1, "no such ACL", for other kinds or while shared_acl is
// empty. The value points into shared_acl, so the vector must not change during a check.
int class_acl(kvq_resource_class_id_t, int kind, acl_value_t *v) {
  if (kind != 2 || shared_acl.empty()) return 1;
  v->length = static_cast<uint32_t>(shared_acl.size());
  v->bytes = shared_acl.data();
  return 0;
}

// Builds the binary form of an ACL from tuples of type, permission bits, mechanism and identity.
// It uses EXPECT and not ASSERT because a gtest ASSERT returns without a value and cannot stand in
// a function that returns one.
std::vector<uint8_t> make_acl(std::initializer_list<std::tuple<uint8_t, uint32_t, const char *, const char *>> es) {
  sec_acl_buffer_desc b{0, nullptr};
  for (auto &[type, perm, mech, id] : es) {
    sec_acle_t e = nullptr;
    EXPECT_EQ(sec_create_acle(type, perm, mech, id, &e), 0);
    EXPECT_EQ(sec_add_acle_to_acl2(e, &b), 0);
    sec_release_acle(e);
  }
  // With an empty list no entry was added and the buffer is still null, so an explicit empty ACL
  // is created; the copy below needs a real pointer and length.
  if (!b.value) {
    EXPECT_EQ(sec_create_empty_acl(&b), 0);
  }
  std::vector<uint8_t> v(static_cast<uint8_t *>(b.value), static_cast<uint8_t *>(b.value) + b.length);
  std::free(b.value);
  return v;
}

// Gives each test its own directory tree, four classes and captured messages. The ACL layer and
// the class tables are process-wide, so whatever SetUp installs TearDown must take out again, or
// the next test would see it.
class Acl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/vn-bacl-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir_ = t;
    local_ = dir_ + "/var/vn/cfg/vnkvq.acls";
    installed_ = dir_ + "/usr/sbin/vorn/cfg/vnkvq.acls";
    fs::create_directories(dir_ + "/var/vn/cfg");
    fs::create_directories(dir_ + "/usr/sbin/vorn/cfg");
    // Value initialisation leaves the services not named below null, among them the trace and the
    // two counter pointers.
    kvqd_acl_services_t s{};
    s.log = cap_log;
    s.fail = die;
    s.table_perm = perm_of;
    s.class_acl = class_acl;
    s.node_id = kNode;
    // The paths are handed over as raw pointers into the fixture's strings, so local_ and
    // installed_ must not be reassigned while a test runs.
    s.local_file = local_.c_str();
    s.installed_file = installed_.c_str();
    acl_set_services(&s);
    // Identifiers run from 1 in the order of the calls, so class n is classes_[n - 1]; AclDb
    // indexes by that rule. Only VN.Divided carries RCC_RSRC_ACLS here.
    add_class("VN.A", 1, 0);
    add_class("VN.B", 2, 0);
    add_class("VN.Divided", 3, RCC_RSRC_ACLS);
    add_class("VN.Global", 4, 0);
    install();
    logged.clear();
    shared_acl.clear();
  }
  void TearDown() override {
    // The records are dropped while the class table still stands. The global pointers are cleared
    // next because they lead into vectors that die with the fixture.
    acl_reset();
    rsrc_class_ctrl_ptrs = sorted_rsrc_class_ctrl_ptrs = nullptr;
    num_rsrc_class_ctrl_ptrs = 0;
    CDB_number_classes = 0;
    CDB_max_class_id = 0;
    fs::remove_all(dir_);
  }
  void add_class(const char *name, uint16_t id, uint16_t flags) {
    auto cc = std::make_unique<rsrc_class_ctrl>();
    // Each name has its own heap string, since rc keeps a raw pointer to the characters: short
    // strings stored directly in the vector would move when it grows and leave that pointer
    // dangling.
    names_.push_back(std::make_unique<std::string>(name));
    cc->rc.u_rc_name = names_.back()->data();
    cc->rc.rc_class_id = id;
    cc->flags = flags;
    // Resource actions 0 ("x") and 1 (no bits); class actions: one of the file, two built in.
    acts_.push_back({});
    // The size is set before data() is taken, as a later resize could move the elements. Growth of
    // the outer vector is harmless: it moves the inner vectors, and their element buffers stay
    // where they are.
    acts_.back().resize(2);
    acts_.back()[0].ac_action_id = 0;
    acts_.back()[0].ac_perms = 0x200;
    // ac_perms stays zero from resize, so a command naming action 1 is answered 'u'.
    acts_.back()[1].ac_action_id = 1;
    cc->rc.u_rc_actions = acts_.back().data();
    cc->rc.rc_num_actions = 2;
    acts_.push_back({});
    acts_.back().resize(3);
    for (uint32_t i = 0; i < 3; ++i) acts_.back()[i].ac_action_id = i;
    // The bits are q for the action of the file and s and o for the two built in. An entry with
    // "w" therefore covers both built-in actions but not the first, which is denied with 'q'.
    acts_.back()[0].ac_perms = 0x1;
    acts_.back()[1].ac_perms = 0x40;
    acts_.back()[2].ac_perms = 0x80;
    cc->rc.u_rc_actionsC = acts_.back().data();
    cc->rc.rc_num_actionsC = 3;
    // Tells where the file's actions end: entry 0 is the file's, entries 1 and 2 are built in and
    // are reached in the tests through 0x7FFFFFFE and 0x7FFFFFFD.
    cc->num_file_actionsC = 1;
    classes_.push_back(std::move(cc));
  }
  // Builds the two views of the classes: ptrs_ is indexed by class identifier, with slot 0 empty,
  // and sorted_ is ordered by name. Run it again after a class is added or renamed, or the order
  // and the global pointers no longer fit.
  void install() {
    ptrs_.assign(5, nullptr);
    sorted_.clear();
    for (auto &c : classes_) {
      ptrs_[c->rc.rc_class_id] = c.get();
      sorted_.push_back(c.get());
    }
    std::sort(sorted_.begin(), sorted_.end(),
              [](rsrc_class_ctrl *a, rsrc_class_ctrl *b) { return std::strcmp(a->rc.u_rc_name, b->rc.u_rc_name) < 0; });
    rsrc_class_ctrl_ptrs = ptrs_.data();
    num_rsrc_class_ctrl_ptrs = 5;
    sorted_rsrc_class_ctrl_ptrs = sorted_.data();
    CDB_number_classes = static_cast<uint32_t>(sorted_.size());
    CDB_max_class_id = 4;
  }
  void write(const std::string &path, const std::string &text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read by the next one. Binary mode and std::string let a zero byte through
    // unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Returns what acl_refresh does: 0 when the text is taken, 1 when it is refused. The text goes
  // into the node's own file, which wins over the installed one.
  int load(const std::string &text) {
    write(local_, text);
    return acl_refresh(0);
  }
  std::string dir_, local_, installed_;
  // These three own the storage that the class records and the global tables point into; ptrs_ and
  // sorted_ below own nothing.
  std::vector<std::unique_ptr<rsrc_class_ctrl>> classes_;
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::vector<rsrc_action_t>> acts_;
  std::vector<rsrc_class_ctrl *> ptrs_, sorted_;
};

// A client's command: identity (null: none), mapped name, class, class or resource command,
// command code and action identifier.
struct Client {
  const char *id;
  const char *mapped = nullptr;
  uint16_t cls = 1;
  bool class_cmd = false;
  uint32_t code = 1;
  // -1 stands for a command that names no action; it matters for code 4 alone in these tests.
  int32_t action = -1;
};
// Runs one command without a target ACL and returns 0 when it is allowed, else the letter of the
// denied permission. The command borrows pointers to the Client's code and action, which live
// until the call is over.
char check(const Client &c) {
  acl_cmd_t cmd{};
  cmd.identity = c.id;
  if (c.id) {
    const char *at = std::strchr(c.id, '@');
    // The host begins after the first '@': in "alice@h1" the '@' is at 5, so the offset is 6. An
    // identity without one, such as UNAUTHENT, gets 0.
    cmd.host_off = at ? static_cast<size_t>(at - c.id + 1) : 0;
  }
  cmd.mapped = c.mapped;
  cmd.class_id = c.cls;
  cmd.class_cmd = c.class_cmd;
  cmd.n_elems = 1;
  cmd.codes = &c.code;
  cmd.action_ids = &c.action;
  return acl_check(&cmd, nullptr, 0);
}
// A zero character would be invisible in a failure message, so "allowed" is shown as "0".
std::string letter(char c) { return c ? std::string(1, c) : std::string("0"); }

const char kGood[] = "VN.A\n alice@h1 * rw\nDEFAULT\n root@LOCALHOST * rw\n";

// A line over 1022 characters ends there and its remainder is read as a further line: here an
// entry of its own, and the lines after it are counted from there.
TEST_F(Acl, ALineOverTheLimitGoesOnAsAFurtherLine) {
  // The entry itself is 13 characters long and blanks fill it up to 1022, so the split falls
  // exactly before " bob@h1".
  const std::string first = " alice@h1 * r" + std::string(1022 - 13, ' ');
  ASSERT_EQ(first.size(), 1022u);
  ASSERT_EQ(load("VN.A\n" + first + " bob@h1 * rw\nDEFAULT\n"), 0);
  const aclc_t *a = acl_class_aclc(1);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->count, 2);
  EXPECT_STREQ(a->entries[0]->user, "alice@h1");
  // "r" stands for q, l, e and v: 1 + 2 + 4 + 8 = 0x0F. "rw" adds d, c, s and o, which makes 0xFF.
  EXPECT_EQ(a->entries[0]->perms, 0x0Fu);
  EXPECT_STREQ(a->entries[1]->user, "bob@h1");
  EXPECT_EQ(a->entries[1]->perms, 0xFFu);
  logged.clear();
  EXPECT_EQ(load("VN.A\n" + first + " bob@h1 * rw\n c * z\n"), 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].msgno, 237);
  EXPECT_EQ(logged[0].args.at(1), "4") << "the remainder counts as line 3";
}

TEST_F(Acl, MalformedFilesAreRefusedWithTheirLineAndKeepTheAclsInForce) {
  struct Case {
    const char *what;
    // A std::string because the last case holds a zero byte, where a plain literal would end. Its
    // length is therefore given: 8 for "DEFAULT" and its newline, 6 for the entry, then the zero,
    // "w" and a newline make 17.
    std::string text;
    int msgno;  // catalogue index
    int line;   // -1: no line argument
  } cases[] = {
      {"entry before any stanza", " alice * r\nDEFAULT\n", 233, 1},
      {"one token", "DEFAULT\n alice\n", 234, 2},
      {"duplicate class", "VN.A\n a * r\nVN.B\n b * r\nVN.A\n c * r\n", 235, 5},
      {"duplicate OTHER", "OTHER\nOTHER\n", 235, 2},
      {"duplicate DEFAULT", "DEFAULT\n a * r\n\nDEFAULT\n", 235, 4},
      {"object type", "DEFAULT\n a RC r\n", 236, 2},
      {"object type lower case", "DEFAULT\n a c r\n", 236, 2},
      {"r with q", "DEFAULT\n a * rq\n", 237, 2},
      {"w twice", "DEFAULT\n a * ww\n", 237, 2},
      {"unknown letter", "DEFAULT\n a * z\n", 237, 2},
      {"bad entry of an ignored stanza", "VN.NotLoaded\n a * rz\nDEFAULT\n b * r\n", 237, 2},
      {"comments only", "# one\n// two\n   \n", 238, -1},
      {"ignored stanzas only", "VN.NotLoaded\n a * r\n", 238, -1},
      {"user type", "DEFAULT\n ssh:a * r\n", 239, 2},
      {"empty user type", "DEFAULT\n :a * r\n", 239, 2},
      {"zero byte", std::string("DEFAULT\n a * r\0w\n", 17), 137, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh good load. The record pointers are taken after it, since a
    // successful load replaces the records.
    ASSERT_EQ(load(kGood), 0);
    const aclc_t *before = acl_class_aclc(1), *dflt = acl_default_aclc();
    logged.clear();
    EXPECT_EQ(load(c.text), 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msgno, c.msgno);
    // Message 137 has its own argument order: the line comes first and the path third, while the
    // others have the path first and then the line.
    if (c.msgno == 137) {
      EXPECT_EQ(logged[0].args.at(0), std::to_string(c.line));
      EXPECT_EQ(logged[0].args.at(2), local_);
    } else {
      EXPECT_EQ(logged[0].args.at(0), local_);
      if (c.line >= 0) {
        EXPECT_EQ(logged[0].args.at(1), std::to_string(c.line));
      }
    }
    // The same pointers, not merely equal contents: a refused file must leave the old records in
    // place and not rebuild them.
    EXPECT_EQ(acl_class_aclc(1), before);
    EXPECT_EQ(acl_default_aclc(), dflt);
    EXPECT_EQ(letter(check({"alice@h1", nullptr, 1, false, 3})), "0") << "previous ACLs stay";
  }
  // A line of exactly 1022 characters is fine.
  EXPECT_EQ(load("DEFAULT\n alice@h1 * rw #" + std::string(1022 - 16, 'y') + "\n"), 0);
}

TEST_F(Acl, OpenFailureOtherThanAMissingFileIsLoggedWithoutFallingBack) {
  write(installed_, kGood);
  kvqd_acl_services_t s{};
  s.log = cap_log;
  s.fail = die;
  s.table_perm = perm_of;
  s.node_id = kNode;
  // local_ is written as a regular file, so opening a path beneath it fails with ENOTDIR. Without
  // that file the error would be ENOENT, which counts as a missing file and leads on to the
  // installed one.
  std::string bad = local_ + "/under-a-file";  // ENOTDIR
  write(local_, "x");
  s.local_file = bad.c_str();
  s.installed_file = installed_.c_str();
  acl_set_services(&s);
  EXPECT_EQ(acl_refresh(0), 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].msgno, 232);
  EXPECT_EQ(logged[0].args, (std::vector<std::string>{bad, std::to_string(ENOTDIR), std::strerror(ENOTDIR)}));
  // installed_ holds a valid file with a DEFAULT stanza, so a null here proves that it was not
  // read.
  EXPECT_EQ(acl_default_aclc(), nullptr);
}

TEST_F(Acl, SourcesNodeFileInstalledFileBuiltInAndErrorDefaults) {
  const Client root{"root@" "0x00000000000000ab"}, user{"bob@0x00000000000000ab"}, remote{"bob@far"};
  // Neither file: the three built-in lines.
  EXPECT_EQ(acl_refresh(0), 0);
  // Together these four show the built-in lines: root on this node may set, another local user may
  // query but not set, and a remote user may not even query.
  EXPECT_EQ(letter(check({root.id, nullptr, 1, false, 3})), "0");
  EXPECT_EQ(letter(check({user.id, nullptr, 1, false, 1})), "0");
  EXPECT_EQ(letter(check({user.id, nullptr, 1, false, 3})), "s");
  EXPECT_EQ(letter(check({remote.id, nullptr, 1, false, 1})), "q");
  // The installed file when the node has none.
  write(installed_, "DEFAULT\n bob@far * q\n");
  EXPECT_EQ(acl_refresh(0), 0);
  EXPECT_EQ(letter(check({remote.id, nullptr, 1, false, 1})), "0");
  // A file replaces the built-in lines and is not added to them: the local user could query a
  // moment ago and is now denied.
  EXPECT_EQ(letter(check({user.id, nullptr, 1, false, 1})), "q");
  // The node's own file wins.
  write(local_, "DEFAULT\n bob@far * s\n");
  EXPECT_EQ(acl_refresh(0), 0);
  // The entry grants s alone, so the query that the installed file allowed is refused and the set
  // is allowed. The two files are not merged.
  EXPECT_EQ(letter(check({remote.id, nullptr, 1, false, 1})), "q");
  EXPECT_EQ(letter(check({remote.id, nullptr, 1, false, 3})), "0");
  // Error defaults: root on this node alone, even with a file present.
  EXPECT_EQ(acl_refresh(1), 0);
  EXPECT_EQ(letter(check({root.id, nullptr, 2, true, 3})), "0");
  EXPECT_EQ(letter(check({user.id, nullptr, 1, false, 1})), "q");
  EXPECT_EQ(letter(check({remote.id, nullptr, 1, false, 3})), "s");
  // The built-in lines are read from their start every time.
  fs::remove(local_);
  fs::remove(installed_);
  EXPECT_EQ(acl_refresh(0), 0);
  EXPECT_EQ(letter(check({user.id, nullptr, 1, false, 1})), "0");
  // A missing file is a normal state: none of the loads above may have logged anything.
  EXPECT_TRUE(logged.empty());
}

TEST_F(Acl, BeforeAnyLoadEveryCommandIsDeniedButTheDaemonsOwn) {
  EXPECT_EQ(letter(check({"root@0x00000000000000ab", nullptr, 1, false, 1})), "q");
  acl_cmd_t cmd{};
  // The command has no elements, codes or identity; the flag alone must settle it, even with no
  // ACLs loaded.
  cmd.daemon_made = 1;
  EXPECT_EQ(acl_check(&cmd, nullptr, 0), 0);
}

TEST_F(Acl, FileChecksFirstMatchDecidesWithTheLetterOfTheDenial) {
  // Entries of VN.A are numbered from 0 in file order, comments and blank lines not counted: alice
  // 0 and 1, h2 2, UNAUTHENT 3, * 4, none:root 5, none:* 6, carol 7, dave 8. The checks after the
  // table use these positions.
  ASSERT_EQ(load("VN.A\n"
                 "\talice@h1\tC\tq\n"
                 " alice@h1 * rw   # later entries are never consulted\n"
                 " h2 R s\n"
                 " UNAUTHENT R l\n"
                 " * R e\n"
                 " none:root * a\n"
                 " none:* R v\n"
                 " unix:carol@LOCALHOST R o\n"
                 "\n"
                 "  # comment lines do not end a stanza here\n"
                 " \"dave//x\"@h3 R d  trailing tokens ignored\n"
                 "VN.B\n"
                 "OTHER\n"
                 " erin@h4 * q\n"
                 "VN.NotLoaded\n"
                 " frank@h5 * rw\n"
                 "DEFAULT\n"
                 " LOCALHOST R q\n"
                 " gina@h6 * w\n"),
            0);
  // The first entry that fits both identity and command type decides. A class command of alice
  // meets entry 0, which has q alone, and is denied s although entry 1 grants it; as a resource
  // command it skips entry 0 and passes. zed@h9 mapped to root stops at the * entry, so none:root
  // is not reached, and carol stops there too.
  struct Case {
    const char *what;
    Client c;
    const char *want;
  } cases[] = {
      {"class entry for a class command", {"alice@h1", nullptr, 1, true, 1}, "0"},
      {"first match without the bit denies", {"alice@h1", nullptr, 1, true, 3}, "s"},
      {"resource command skips C entries", {"alice@h1", nullptr, 1, false, 3}, "0"},
      {"host-only entry matches any user there", {"zed@h2", nullptr, 1, false, 3}, "0"},
      {"host-only entry does not match the user part", {"h2@elsewhere", nullptr, 1, false, 3}, "s"},
      {"* matches any authenticated client", {"zed@h9", nullptr, 1, false, 6}, "0"},
      {"* never matches UNAUTHENT", {"UNAUTHENT", nullptr, 1, false, 6}, "e"},
      {"the UNAUTHENT entry does", {"UNAUTHENT", nullptr, 1, false, 2}, "0"},
      {"no identity counts as UNAUTHENT", {nullptr, nullptr, 1, false, 2}, "0"},
      {"network entries before local ones", {"zed@h9", "root", 1, false, 5}, "a"},
      {"local entry when no network entry matches", {"UNAUTHENT", "root", 1, true, 5}, "0"},
      {"none:* names the user called *", {"UNAUTHENT", "someone", 1, false, 8}, "u"},
      {"LOCALHOST as host part", {"carol@0x00000000000000ab", nullptr, 1, false, 3}, "s"},
      {"quotes keep // in the token", {"\"dave//x\"@h3", nullptr, 1, false, 3}, "s"},
      {"a class with an empty stanza gets DEFAULT only", {"erin@h4", nullptr, 2, false, 1}, "q"},
      {"DEFAULT after it", {"gina@h6", nullptr, 2, false, 3}, "0"},
      {"OTHER for a class without a stanza", {"erin@h4", nullptr, 4, false, 1}, "0"},
      {"ignored stanza grants nothing", {"frank@h5", nullptr, 4, false, 1}, "q"},
      {"LOCALHOST entry matches every local user, root too", {"root@0x00000000000000ab", nullptr, 4, false, 1}, "0"},
      {"no match: letter of the required permission", {"nobody@x", nullptr, 4, false, 3}, "s"},
      {"resource action needs its own x", {"gina@h6", nullptr, 2, false, 4, 0}, "x"},
      {"action without bits", {"gina@h6", nullptr, 2, false, 4, 1}, "u"},
      {"undefined action", {"gina@h6", nullptr, 2, false, 4, 2}, "~"},
      {"built-in class action by its alias", {"gina@h6", nullptr, 2, true, 4, 0x7FFFFFFD}, "0"},
      {"first built-in class action", {"gina@h6", nullptr, 2, true, 4, 0x7FFFFFFE}, "0"},
      {"class action of the file", {"gina@h6", nullptr, 2, true, 4, 0}, "q"},
  };
  for (const Case &c : cases) EXPECT_EQ(letter(check(c.c)), c.want) << c.what;
  // "LOCALHOST" was put in as the node identifier once, when loading.
  const aclc_t *a = acl_class_aclc(1);
  // A fatal check, because the lines below go through the pointer.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->eye, ACLC_EYE);
  EXPECT_STREQ(a->entries[7]->user, "carol@0x00000000000000ab");
  EXPECT_EQ(a->entries[7]->flags, ACLE_F_LOCALHOST);
  EXPECT_EQ(a->entries[2]->flags, ACLE_F_HOST_ONLY);
  EXPECT_EQ(a->entries[4]->flags, ACLE_F_ANY);
  EXPECT_EQ(a->entries[5]->utype, ACL_UTYPE_LOCAL);
  EXPECT_EQ(acl_class_aclc(4), acl_class_aclc(3)) << "OTHER is shared";
  // VN.Divided and VN.Global have no stanza and share one record. VN.A has its own, and so does
  // VN.B, whose empty stanza still keeps OTHER away from it.
  EXPECT_EQ(acl_class_aclc(4)->ref_count, 2);
}

TEST_F(Acl, AnEmptyDefaultStanzaLoadsAndDeniesEverything) {
  // An empty DEFAULT is a stanza in force, unlike a file that holds ignored stanzas alone, which
  // is refused. The built-in lines do not fill it, so even local root is denied.
  ASSERT_EQ(load("DEFAULT\n"), 0);
  EXPECT_EQ(letter(check({"root@0x00000000000000ab", nullptr, 1, false, 1})), "q");
}

TEST_F(Acl, RecordsAreCountedAndFreedWhenTheirLastClassLetsGo) {
  // The counters run on through the whole process, so the test works with differences from these
  // starting values.
  const uint32_t c0 = acl_cnt_created, f0 = acl_cnt_freed;
  ASSERT_EQ(load("VN.A\n a * r\nOTHER\n b * r\nDEFAULT\n"), 0);
  EXPECT_EQ(acl_cnt_created - c0, 3u);
  ASSERT_EQ(load("VN.A\n a * r\n"), 0);  // the OTHER no class takes is freed at once
  ASSERT_EQ(load("OTHER\n"), 0);
  acl_reset();
  // After the reset no record is left, so everything created since the start must have been freed.
  EXPECT_EQ(acl_cnt_created - c0, acl_cnt_freed - f0);
}

TEST_F(Acl, PerResourceChecksWithRootOverrideAndSharedFallback) {
  ASSERT_EQ(load(kGood), 0);
  // An entry of type 1 has neither mechanism nor identity and stands for unauthenticated clients;
  // here it grants q.
  const std::vector<uint8_t> own = make_acl({{1, 0x1, nullptr, nullptr}});
  const acl_value_t target{static_cast<uint32_t>(own.size()), own.data()};
  // Identity stays null, so the caller is unauthenticated and at most has a mapped name. Class 3
  // carries RCC_RSRC_ACLS, which makes the target or shared ACL decide instead of the stanzas just
  // loaded.
  auto run = [&](const char *mapped, uint32_t code, const acl_value_t *t, bool class_cmd = false) {
    acl_cmd_t cmd{};
    cmd.mapped = mapped;
    cmd.class_id = 3;
    cmd.class_cmd = class_cmd;
    cmd.n_elems = 1;
    cmd.codes = &code;
    return letter(acl_check(&cmd, t, 0));
  };
  EXPECT_EQ(run(nullptr, 1, &target), "0") << "the unauthenticated entry grants q";
  EXPECT_EQ(run(nullptr, 3, &target), "s");
  EXPECT_EQ(run("root", 5, &target), "0") << "root holds a whatever the ACL says";
  // The words of codes 1 and 5 contain 0x40000000 and pass for root whatever the ACL says; code 3
  // is plain 0x40 and does not.
  EXPECT_EQ(run("root", 3, &target), "s") << "s carries no root bit";
  EXPECT_EQ(run(nullptr, 1, nullptr), "q") << "no own ACL and no shared one";
  EXPECT_EQ(run("root", 1, nullptr), "0") << "root override applies to a missing ACL's denial too";
  shared_acl = make_acl({{1, 0x40, nullptr, nullptr}});
  EXPECT_EQ(run(nullptr, 3, nullptr), "0") << "the Resource Shared ACL";
  // The shared ACL would grant s, but a class command does not ask for kind 2, and class_acl has
  // nothing to give for another kind.
  EXPECT_EQ(run(nullptr, 3, nullptr, true), "s") << "a class command needs the Class ACL";
  // A corrupt stored ACL denies and is logged, never read past its length.
  std::vector<uint8_t> bad = own;
  // The last byte is cut and the length passed shrinks with it, so the ACL's contents claim more
  // than the value holds.
  bad.resize(bad.size() - 1);
  const acl_value_t corrupt{static_cast<uint32_t>(bad.size()), bad.data()};
  logged.clear();
  EXPECT_EQ(run(nullptr, 1, &corrupt), "q");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].msgno, 137);
}

TEST_F(Acl, TemplateValidationAndTheClassList) {
  acl_mk_empty_acl();
  const uint8_t want[] = {5, 0, 0, 0, 0x85, 0x01, 0x02, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(acl_empty_acl, want, sizeof want), 0);
  // The copy belongs to the caller and is released with free.
  void *dup = acl_dup_empty_acl();
  EXPECT_EQ(std::memcmp(dup, want, sizeof want), 0);
  std::free(dup);

  std::vector<uint8_t> good = make_acl({{4, 0x3, "unix", "a@b"}});
  EXPECT_EQ(acl_validate_input_acl(good.data(), static_cast<uint32_t>(good.size())), 0);
  // The bytes must make up exactly one ACL: the good one less two bytes is refused, and so is the
  // good one with a single byte added.
  struct {
    const char *what;
    std::vector<uint8_t> bytes;
  } bad[] = {{"truncated", std::vector<uint8_t>(good.begin(), good.end() - 2)},
             {"not an ACL", {0x84, 1, 2, 0, 0}},
             {"trailing bytes", [&] { auto v = good; v.push_back(0); return v; }()},
             {"count beyond the bytes", {0x85, 1, 2, 0, 9}}};
  for (auto &b : bad)
    EXPECT_EQ(acl_validate_input_acl(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())), 1) << b.what;
  EXPECT_EQ(acl_validate_input_acl(nullptr, 0), 1);

  // A comma and a blank both separate names. Matching is by whole name: "VN.Div" is merely a
  // prefix, and "VN.Divided,IW" occurs in the text but runs across a separator.
  acl_set_class_list("VN.Divided,IW.FileSystem VN.Batched");
  struct {
    const char *name;
    int want;
  } names[] = {{"VN.Divided", 1}, {"IW.FileSystem", 1}, {"VN.Batched", 1}, {"VN.Div", 0},
               {"FileSystem", 0}, {"VN.Divided,IW", 0}, {"", 0}, {"VN/Divided", 0}};
  for (auto &n : names) EXPECT_EQ(acl_is_supported_class(n.name) != 0, n.want != 0) << n.name;
  // A null list takes away the earlier one, so a name accepted before is refused now.
  acl_set_class_list(nullptr);
  EXPECT_EQ(acl_is_supported_class("VN.Divided"), 0);
  for (const char *n : {"a/b", "../x", "a b", "a\tb", "x*"}) EXPECT_EQ(acl_class_name_ok(n), 0) << n;
  EXPECT_EQ(acl_class_name_ok("ZRQ.PeerDomain"), 1);
}

TEST_F(Acl, LettersOfPermissionWords) {
  // One low bit gives its letter and 0x40000000 does not change it. Two low bits together, as in
  // 0x3, have no single letter and give 'u', as does 0.
  const std::pair<uint32_t, char> t[] = {{1, 'q'}, {2, 'l'}, {4, 'e'}, {8, 'v'}, {0x10, 'd'}, {0x20, 'c'},
                                         {0x40, 's'}, {0x80, 'o'}, {0x100, 'a'}, {0x200, 'x'},
                                         {0x40000001, 'q'}, {0xA0000000, '~'}, {0x3, 'u'}, {0, 'u'}};
  for (auto [w, c] : t) EXPECT_EQ(convert_mask_to_char(w), c) << std::hex << w;
}


// ---- per-resource ACL tables -------------------------------------------------------------------

struct Decoded {
  int type;
  uint32_t perm;
  std::string mech, id;
  bool operator==(const Decoded &o) const { return type == o.type && perm == o.perm && mech == o.mech && id == o.id; }
};
// Turns a stored value, a length followed by the ACL's bytes, into comparable entries. A null or
// zero-length value gives an empty list, so the result alone does not tell "no ACL" from "an ACL
// without entries".
std::vector<Decoded> decode(const void *value) {
  std::vector<Decoded> out;
  auto *v = static_cast<const vn_binary_t *>(value);
  if (!v || !v->length) return out;
  sec_acl_buffer_desc b{static_cast<int32_t>(v->length), const_cast<unsigned char *>(v->data)};
  sec_acle_list_desc list{};
  EXPECT_EQ(sec_list_acl(&b, &list), 0);
  for (int32_t i = 0; i < list.count; ++i) {
    char *mech = nullptr, *id = nullptr;
    // Both strings are allocated for the caller. They may be null, as for an unauthenticated
    // entry, and are then recorded as empty text.
    sec_display_acle_id(list.acles[i], &mech, &id);
    out.push_back({list.acles[i]->type, list.acles[i]->perm, mech ? mech : "", id ? id : ""});
    std::free(mech);
    std::free(id);
  }
  sec_release_aclelist(&list);
  return out;
}

// Adds the on-disk tables to the base fixture. Classes 1 and 3 keep per-resource ACLs here,
// classes 2 and 4 do not.
class AclDb : public Acl {
 protected:
  void SetUp() override {
    Acl::SetUp();
    // The tables are found through the environment, so the root must point into the test's
    // directory before acl_load_db runs. The base SetUp comes first because it creates that
    // directory.
    setenv("VN_ROOT", dir_.c_str(), 1);
    unsetenv("VN_SR_FS_HOME");
    // The class rows are keyed by handle, so every class needs a distinct one: 0x101 to 0x104.
    for (auto &c : classes_) c->class_rh.id[0] = 0x100u + c->rc.rc_class_id;
    classes_[0]->flags |= RCC_RSRC_ACLS;  // VN.A keeps its ACLs in tables too
  }
  void TearDown() override {
    // The tables are closed before the base TearDown deletes the directory they are in.
    acl_close_db();
    unsetenv("VN_ROOT");
    Acl::TearDown();
  }
  // Without a handle the class's own is used, which fits kinds 1 to 3; a resource's ACL, kind 0,
  // needs the resource's handle.
  std::vector<Decoded> get(uint16_t cls, int kind, const vn_resource_handle_t *rh = nullptr) {
    void *v = nullptr;
    EXPECT_EQ(acl_get_acl(cls, rh ? rh : &classes_[cls - 1]->class_rh, kind, &v), 0) << kind;
    auto d = decode(v);
    std::free(v);
    return d;
  }
};

TEST_F(AclDb, TablesAreCreatedAndTheFileAclsMigratedOnce) {
  ASSERT_EQ(load("VN.Divided\n * C q\n root@LOCALHOST * rw\n UNAUTHENT R l\n none:root R a\n h1 R s\nDEFAULT\n LOCALHOST C e\n"), 0);
  acl_load_db();
  EXPECT_TRUE(acl_has_tables(3));
  EXPECT_TRUE(acl_has_tables(1));
  EXPECT_FALSE(acl_has_tables(2));
  // Kind 3 collects the entries for class commands, marked C or *, and kind 2 those marked R or *,
  // so root@LOCALHOST is in both. The DEFAULT entry follows the class's own stanza. The word
  // LOCALHOST is stored as such, not as the node identifier.
  const std::vector<Decoded> cls = {{8, 0x1, "unix", "*"}, {4, 0xFF, "unix", "root@LOCALHOST"}, {8, 0x4, "unix", "LOCALHOST"}};
  const std::vector<Decoded> shared = {{4, 0xFF, "unix", "root@LOCALHOST"}, {1, 0x2, "", ""}, {4, 0x100, "none", "root"}, {8, 0x40, "unix", "h1"}};
  // Sorted by type and identity so that the comparison does not depend on the order in which
  // entries are stored.
  auto sorted = [](std::vector<Decoded> v) {
    std::sort(v.begin(), v.end(), [](const Decoded &a, const Decoded &b) { return std::tie(a.type, a.id) < std::tie(b.type, b.id); });
    return v;
  };
  EXPECT_EQ(sorted(get(3, 3)), sorted(cls));
  EXPECT_EQ(sorted(get(3, 2)), sorted(shared));
  EXPECT_TRUE(fs::exists(dir_ + "/var/vn/IW/registry/local_tree/ZRQ,VN_Divided,ClassACLs")) << "dots become _";
  // A later start opens the tables and migrates nothing, whatever the file says now.
  acl_close_db();
  // The changed file is loaded with success, so the unchanged table below shows that existing
  // tables, not the file, now decide.
  ASSERT_EQ(load("VN.Divided\n * * rwax\n"), 0);
  acl_load_db();
  EXPECT_EQ(sorted(get(3, 3)), sorted(cls));
}

TEST_F(AclDb, GetAndSetByKindAndResourceRows) {
  ASSERT_EQ(load("DEFAULT\n"), 0);
  acl_load_db();
  vn_resource_handle_t rh{};
  rh.id[0] = 7;
  rh.id[3] = 9;
  // A resource without a row reads as an empty value; a class row that was never written
  // (nothing migrated) is an error.
  void *v = nullptr;
  ASSERT_EQ(acl_get_acl(3, &rh, 0, &v), 0);
  // A missing resource row is a success with a real, empty value, which the caller still has to
  // free.
  EXPECT_EQ(static_cast<vn_binary_t *>(v)->length, 0u);
  std::free(v);
  EXPECT_EQ(acl_get_acl(3, &classes_[2]->class_rh, 3, &v), 1);
  // Storing adds the row; the stored copy is the caller's.
  const auto acl = make_acl({{4, 0x3, "unix", "bob@h"}});
  void *stored = nullptr;
  ASSERT_EQ(acl_set_acl(3, &rh, 0, static_cast<uint32_t>(acl.size()), acl.data(), &stored), 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(static_cast<vn_binary_t *>(stored)->length, acl.size());
  std::free(stored);
  EXPECT_EQ(get(3, 0, &rh), (std::vector<Decoded>{{4, 0x3, "unix", "bob@h"}}));
  // The three kinds share the class's handle. Each gets its own number as permission bits and all
  // are written before any is read, so a kind that overwrote another would show.
  for (int kind : {1, 2, 3}) {
    const auto k = make_acl({{1, static_cast<uint32_t>(kind), nullptr, nullptr}});
    ASSERT_EQ(acl_set_acl(3, &classes_[2]->class_rh, kind, static_cast<uint32_t>(k.size()), k.data(), &stored), 0);
    std::free(stored);
  }
  for (int kind : {1, 2, 3}) EXPECT_EQ(get(3, kind), (std::vector<Decoded>{{1, static_cast<uint32_t>(kind), "", ""}})) << kind;
  // Refused: a kind out of range, a class without tables, an ACL that is not valid.
  EXPECT_EQ(acl_set_acl(3, &rh, 4, static_cast<uint32_t>(acl.size()), acl.data(), &stored), 1);
  // Class 2 has no RCC_RSRC_ACLS and hence no tables to write to.
  EXPECT_EQ(acl_set_acl(2, &rh, 0, static_cast<uint32_t>(acl.size()), acl.data(), &stored), 1);
  std::vector<uint8_t> bad(acl.begin(), acl.end() - 1);
  EXPECT_EQ(acl_set_acl(3, &rh, 0, static_cast<uint32_t>(bad.size()), bad.data(), &stored), 1);
  // stored still held the address freed in the loop above, so a null can only have been put there
  // by the refused calls.
  EXPECT_EQ(stored, nullptr);
  // Deleting the resource's row: it reads as empty again.
  acl_unset_acl(3, &rh);
  ASSERT_EQ(acl_get_acl(3, &rh, 0, &v), 0);
  EXPECT_EQ(static_cast<vn_binary_t *>(v)->length, 0u);
  std::free(v);
}

// The engine reads the tables once a pass over the commands routed together: the daemon's own
// writes of the pass show at once, another writer's at the next pass (or the next read outside
// a pass).
TEST_F(AclDb, AReadPassSeesItsOwnWritesAndTheNextPassAnotherWritersToo) {
  ASSERT_EQ(load("DEFAULT\n"), 0);
  acl_load_db();
  vn_resource_handle_t rh{};
  rh.id[0] = 7;
  // Writes through the ACL layer, as the daemon does. An ASSERT in a lambda leaves the lambda and
  // not the test, which then carries on and is reported as failed.
  auto put = [&](const char *who) {
    const auto acl = make_acl({{4, 0x3, "unix", who}});
    void *stored = nullptr;
    ASSERT_EQ(acl_set_acl(3, &rh, 0, static_cast<uint32_t>(acl.size()), acl.data(), &stored), 0);
    std::free(stored);
  };
  // A second tree and table of its own plays the other writer: what goes through it bypasses the
  // ACL layer, which can learn of it only by looking at the file.
  sr_tree_t *tree = nullptr;
  sr_table_t *other = nullptr;
  ASSERT_EQ(sr_open_tree_1(&tree, 0, 0, 0), 0);
  ASSERT_EQ(sr_mount_local_tree_1(tree, "/KVQ", "/var/vn/IW/registry/local_tree", 0), 0);
  ASSERT_EQ(sr_open_table_1(tree, "/KVQ/ZRQ/VN_Divided/ResourceACLs", 3, &other), 0);
  auto put_other = [&](const char *who) {
    const auto acl = make_acl({{4, 0x3, "unix", who}});
    // Lays out a vn_binary_t by hand, the length in front and the ACL's bytes after it, as the
    // field setter takes a pointer to that form.
    std::vector<uint8_t> b(sizeof(vn_binary_t) + acl.size());
    auto *v = reinterpret_cast<vn_binary_t *>(b.data());
    v->length = static_cast<uint32_t>(acl.size());
    std::memcpy(v->data, acl.data(), acl.size());
    vn_value_t key{}, val{};
    key.ptr_rsrc_handle = &rh;
    val.ptr_binary = v;
    ASSERT_EQ(sr_set_field_by_key_1(other, key, "ResourceACL", &val), 0);
  };
  // Anything but exactly one entry gives "?", so a lost or doubled entry fails the comparison
  // instead of being indexed.
  auto who = [&] {
    auto d = get(3, 0, &rh);
    return d.size() == 1 ? d[0].id : std::string("?");
  };
  put("a@h");
  acl_reads_begin();
  EXPECT_EQ(who(), "a@h");
  put("b@h");
  EXPECT_EQ(who(), "b@h") << "the daemon's own write in the pass";
  acl_reads_end();
  put_other("c@h");
  acl_reads_begin();
  EXPECT_EQ(who(), "c@h") << "the next pass looks at the file again";
  acl_reads_end();
  put_other("d@h");
  EXPECT_EQ(who(), "d@h") << "outside a pass";
  // The table is closed before the tree it was opened from, and both before TearDown removes the
  // directory.
  sr_close_table_1(other);
  sr_close_tree_1(tree);
}

// A pass hands its last read out again: each read in a pass still gets the ACL of its own
// resource and kind, and a delete in the pass shows at once.
TEST_F(AclDb, AReadPassAnswersEachResourceAndKindWithItsOwnAcl) {
  ASSERT_EQ(load("DEFAULT\n"), 0);
  acl_load_db();
  vn_resource_handle_t a{}, b{};
  a.id[0] = 7;
  b.id[0] = 8;
  for (auto [rh, who] : {std::pair{&a, "a@h"}, std::pair{&b, "b@h"}}) {
    const auto acl = make_acl({{4, 0x3, "unix", who}});
    void *stored = nullptr;
    ASSERT_EQ(acl_set_acl(3, rh, 0, static_cast<uint32_t>(acl.size()), acl.data(), &stored), 0);
    std::free(stored);
  }
  const auto k = make_acl({{1, 0x2, nullptr, nullptr}});
  void *stored = nullptr;
  ASSERT_EQ(acl_set_acl(3, &classes_[2]->class_rh, 2, static_cast<uint32_t>(k.size()), k.data(), &stored), 0);
  std::free(stored);
  auto who = [&](const vn_resource_handle_t *rh) {
    auto d = get(3, 0, rh);
    return d.size() == 1 ? d[0].id : std::string(d.empty() ? "none" : "?");
  };
  acl_reads_begin();
  // The second read of a can be served from the one before. The switch to b and back would then
  // expose a repeated answer handed to the wrong resource.
  struct {
    const vn_resource_handle_t *rh;
    const char *who;
  } reads[] = {{&a, "a@h"}, {&a, "a@h"}, {&b, "b@h"}, {&a, "a@h"}};
  for (const auto &r : reads) EXPECT_EQ(who(r.rh), r.who);
  EXPECT_EQ(get(3, 2), (std::vector<Decoded>{{1, 0x2, "", ""}})) << "another kind of the class";
  // Storing kind 2 created the class row, so kind 3 reads as empty here. With no row at all the
  // same read would return an error.
  EXPECT_EQ(get(3, 3), (std::vector<Decoded>{})) << "a kind never set";
  acl_unset_acl(3, &a);
  EXPECT_EQ(who(&a), "none") << "the delete in the pass";
  EXPECT_EQ(who(&b), "b@h");
  acl_reads_end();
}

TEST_F(AclDb, AClassWithOnlyOneOfItsTablesIsLeftWithoutTables) {
  ASSERT_EQ(load("VN.Divided\n * * q\n"), 0);
  acl_load_db();
  // Closed first, so that the next load has to look at the files again and finds one of the pair
  // gone.
  acl_close_db();
  fs::remove(dir_ + "/var/vn/IW/registry/local_tree/ZRQ,VN_Divided,ResourceACLs");
  logged.clear();
  acl_load_db();
  EXPECT_FALSE(acl_has_tables(3));
  EXPECT_FALSE(fs::exists(dir_ + "/var/vn/IW/registry/local_tree/ZRQ,VN_Divided,ResourceACLs")) << "nothing created";
  void *v = nullptr;
  // The ClassACLs file is still on disk, yet reading the Class ACL fails: the class is treated as
  // having no tables at all.
  EXPECT_EQ(acl_get_acl(3, &classes_[2]->class_rh, 3, &v), 1);
}

TEST_F(AclDb, ClassNamesOutsideClassNameSyntaxBecomeNoTableName) {
  *names_[2] = "VN/../Divided";
  // Assigning the longer name may move the string's characters, so the pointer is taken again, and
  // install() then sorts by the new name.
  classes_[2]->rc.u_rc_name = names_[2]->data();
  install();
  ASSERT_EQ(load("DEFAULT\n"), 0);
  logged.clear();
  acl_load_db();
  EXPECT_FALSE(acl_has_tables(3));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].msgno, 137);
  char buf[512];
  // "/KVQ/ZRQ/VN_Divided/ClassACLs" has 29 characters and needs 30 bytes with its end. With 20 the
  // result is null and not a shortened name, which could belong to another table.
  EXPECT_EQ(make_table_name(buf, 20, "VN.Divided", "ClassACLs"), nullptr) << "too long for the buffer";
  EXPECT_STREQ(make_table_name(buf, sizeof buf, "A.B", "ClassACLs"), "/KVQ/ZRQ/A_B/ClassACLs");
}

}  // namespace
