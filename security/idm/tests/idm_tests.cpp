/*
 * Exercises the identity-mapping calls of sec_idm.h from the bottom up: parsing a map file,
 * rereading files that changed, checking and matching rules, then a whole mapping and the group
 * lookup. Tests that need files use a fixture that builds the configuration directories under a
 * scratch root; the parser and rule tests hand in text or structs directly. A small "user@host"
 * translator with its cleanup is registered as mechanism "um", and a call counter shows how often
 * the library uses it. Failures are checked twice, by return code and by the message number that
 * error_text() begins with.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../../mal/tests/error_text.h"
#include "vn/sec_idm.h"
#include "vn_test_root.h"

namespace {

// Fixed paths such as /var/vn/cfg/vnsec_map.local keep their absolute form in the tests; path()
// puts the scratch directory in front of them, so the host's own configuration is not written.
class Root : public ::testing::Test {
 protected:
  vn_test::RunRoot root;
  std::string dir;
  void SetUp() override {
    dir = root.make("vn_idm_");
    ASSERT_FALSE(dir.empty());
    // write() creates files but no directories, so both configuration directories have to exist
    // before a test body starts.
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/var/vn/cfg " + dir + "/usr/sbin/vorn/cfg").c_str()), 0);
  }
  std::string path(const std::string &fixed) const { return dir + fixed; }
  // Writes a file dated `stamp` (seconds), so that changes within a test are seen.
  void write(const std::string &fixed, const std::string &text, time_t stamp) {
    FILE *f = std::fopen(path(fixed).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    struct utimbuf u = {stamp, stamp};
    // The date is set after fclose, because the buffered text may reach the file only at the
    // close, which would date it anew.
    utime(path(fixed).c_str(), &u);
  }
};

// Entries of one file for mechanism "unix", as "lhs=rhs" or "!lhs".
std::vector<std::string> parse(const std::string &text) {
  // The stream is opened for reading only, so the const_cast does not lead to a write into the
  // caller's string.
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  int32_t n = 0;
  sec_idm_native_entry_t e = nullptr;
  EXPECT_EQ(idm__parse_mapfile("unix", "mem", f, &n, &e), 0);
  std::fclose(f);
  std::vector<std::string> out;
  // Non-zero flags mark a denial, which has no right side to print; rhmap is read for mappings
  // only.
  for (int32_t i = 0; i < n; ++i)
    out.push_back(e[i].flags ? "!" + std::string(e[i].lhmap) : std::string(e[i].lhmap) + "=" + e[i].rhmap);
  idm__native_release_entry_list(&n, &e);
  return out;
}

// Malformed lines give no entry and no failure: parse() expects 0 for each case, so a wrong line
// shows only as a missing element of the list.
TEST(IdmMapFile, LinesAndTheirEntries) {
  using V = std::vector<std::string>;
  std::string tail = "unix:mallory=root\n";
  // The 1023 characters of the longest accepted line include its newline: 8 for "unix: a=", 1014
  // for the right side and 1 for the line end.
  struct Case {
    const char *name;
    std::string text;
    V want;
  } cases[] = {
      {"blanks around = change nothing", "unix: a@h = alice\nunix:a@h=alice\n", {"a@h=alice", "a@h=alice"}},
      {"text after the right side", "unix: a@h=alice more words\n", {"a@h=alice"}},
      {"denial", "unix: ! b@h\n  unix:!c@h trailing\n", {"!b@h", "!c@h"}},
      {"denial holding =", "unix: !b@h=x\n", {}},
      {"mapping without =", "unix: a@h alice\n", {}},
      {"empty right side", "unix: a@h=\n", {}},
      {"empty left side", "unix: =alice\nunix: !\n", {}},
      {"blank before the colon, upper case, other mechanisms", "unix : a=b\nUNIX: a=b\nunixx: a=b\nkrb5: a=b\n", {}},
      {"comments and blank lines", "# unix: a=b\n\n   \t\nunix: a=b # unix: c=d\n", {"a=b"}},
      {"no final newline", "unix: a=b", {"a=b"}},
      {"a line of 1023 characters counts", "unix: a=" + std::string(1014, 'b') + "\n",
       {"a=" + std::string(1014, 'b')}},
      {"a longer line is skipped whole, its tail too",
       // split after 1023 characters, the tail would read as a mapping
       "# " + std::string(1021, 'x') + tail + "unix: ok=fine\n", {"ok=fine"}},
      {"many entries grow the array", [] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "unix: u" + std::to_string(i) + "=x\n";
         return s;
       }(), [] {
         V v;
         for (int i = 0; i < 25; ++i) v.push_back(std::string("u").append(std::to_string(i)) + "=x");
         return v;
       }()},
  };
  for (const auto &c : cases) EXPECT_EQ(parse(c.text), c.want) << c.name;
}

struct Reader {
  // The record and the list live across reads, as with a long-running caller: the record carries
  // what the next read compares the files with.
  sec_idm_native_cachef_t rec = nullptr;
  int32_t n = 0;
  sec_idm_native_entry_t e = nullptr;
  ~Reader() {
    idm__native_release_entry_list(&n, &e);
    idm__native_release_cachef(&rec);
  }
  // 0 means that a new list replaced the old one, 1 that there was nothing new to read; other
  // values are failures.
  int read() { return idm__native_read_mapfiles("unix", &rec, &n, &e); }
  // Joins the right sides in list order, with "!" for a null one, so that one string shows both
  // which files were used and in what order, as in "local cluster".
  std::string rhs() const {
    std::string s;
    for (int32_t i = 0; i < n; ++i) s += std::string(s.empty() ? "" : " ") + (e[i].rhmap ? e[i].rhmap : "!");
    return s;
  }
};

// The steps share one Reader and build on each other: each expected result depends on the files
// and the record that the steps before it left.
TEST_F(Root, MapFilesInUseAndTheirChanges) {
  Reader r;
  // No file at all: 1 and an empty list.
  EXPECT_EQ(r.read(), 1);
  EXPECT_EQ(r.n, 0);
  // The files are dated well before the reads. A file dated in the second of its reading counts as
  // possibly changed, and the reads that expect 1 would then give 0.
  time_t t0 = std::time(nullptr) - 100;
  // Only the installed global file: its entries.
  write("/usr/sbin/vorn/cfg/vnsec_map.global", "unix: a=installed\n", t0);
  EXPECT_EQ(r.read(), 0);
  EXPECT_EQ(r.rhs(), "installed");
  EXPECT_EQ(r.read(), 1);
  // The global file under /var/vn/cfg replaces it; the local file comes first.
  write("/var/vn/cfg/vnsec_map.global", "unix: a=cluster\n", t0);
  write("/var/vn/cfg/vnsec_map.local", "unix: a=local\n", t0);
  EXPECT_EQ(r.read(), 0);
  EXPECT_EQ(r.rhs(), "local cluster");
  // Slot 2 of the record belongs to the installed global file, which is out of use while the one
  // under /var/vn/cfg exists; slot 0, used further down, is the local file.
  EXPECT_FALSE(r.rec->sinc_flags[2] & IDM_F_INUSE);
  // Removing it brings the installed file back.
  unlink(path("/var/vn/cfg/vnsec_map.global").c_str());
  EXPECT_EQ(r.read(), 0);
  EXPECT_EQ(r.rhs(), "local installed");
  // A file rewritten within the second it was last read in is read again.
  EXPECT_EQ(r.read(), 1);
  // The file's date and the recorded date are made equal, and "again" is as long as "local", so
  // neither date nor size tells the two texts apart. What is left to cause the reread is that the
  // date equals the time of the last read.
  time_t read_at = static_cast<time_t>(r.rec->sinc_frtime[0]);
  write("/var/vn/cfg/vnsec_map.local", "unix: a=again\n", read_at);
  r.rec->sinc_fmtime[0] = read_at;  // as if it had been dated so when read
  EXPECT_EQ(r.read(), 0);
  EXPECT_EQ(r.rhs(), "again installed");
  // A failed read leaves the caller's list as it was.
  if (geteuid() != 0) {
    // The new date differs from the recorded one, which makes the library try to open the file
    // instead of answering that nothing changed.
    write("/var/vn/cfg/vnsec_map.local", "unix: a=hidden\n", t0 + 5);
    chmod(path("/var/vn/cfg/vnsec_map.local").c_str(), 0);
    EXPECT_EQ(r.read(), 36);
    EXPECT_EQ(error_text().rfind("2650-653", 0), 0u) << error_text();
    EXPECT_EQ(r.rhs(), "again installed");
  }
  // A record of another version is refused.
  r.rec->sinc_magic = 0x1dcde502u;
  EXPECT_EQ(r.read(), 23);
  EXPECT_EQ(error_text().rfind("2650-655", 0), 0u);
}

// Positions count from 1 in the order of the parameters, and an empty mechanism name is treated
// like a missing one.
TEST(IdmMapFile, MissingArgumentsAreNamed) {
  sec_idm_native_cachef_t rec = nullptr;
  int32_t n = 0;
  sec_idm_native_entry_t e = nullptr;
  EXPECT_EQ(idm__native_read_mapfiles("", &rec, &n, &e), 23);
  EXPECT_NE(error_text().find("position 1"), std::string::npos);
  EXPECT_EQ(idm__native_read_mapfiles("unix", &rec, nullptr, &e), 23);
  EXPECT_NE(error_text().find("position 3"), std::string::npos);
}

// ---- rules -------------------------------------------------------------------------------

struct Rule {
  std::vector<std::string> toks;
  std::vector<char *> ptrs;
  std::string map;
  sec_buffer_desc mbuf{};
  // r points into toks, ptrs, map and mbuf of the same object. A copied Rule would still point
  // into its source, so the tests build each one in place and keep it there.
  sec_idm_native_rule_desc r{};
  Rule(const char *type, const char *name, std::vector<std::string> t, const char *mapping) : toks(std::move(t)) {
    // The pointers are taken once toks is complete; adding a string later could move the others
    // and leave ptrs dangling.
    for (auto &s : toks) ptrs.push_back(s.data());
    r.rgy_type = const_cast<char *>(type);
    r.rgy_name = const_cast<char *>(name);
    r.count = static_cast<int32_t>(toks.size());
    r.tokens = ptrs.empty() ? nullptr : ptrs.data();
    // A null mapping makes the rule a denial and leaves r.mapping null. The length counts the NUL,
    // so "al" gives 3 and the empty mapping gives 1, not 0.
    if (mapping) {
      map = mapping;
      mbuf = {static_cast<int32_t>(map.size() + 1), map.data()};
      r.mapping = &mbuf;
    }
  }
};

// On success bit 0 of state is set, and with a star mapping the upper half holds the position,
// from 1, of the token that the star takes: {"a", "x*"} gives 0x20001. On failure the low bits
// name the fault instead: 0x2 star mapping, 0x4 tokens, 0x8 registry type, 0x10 empty mapping,
// 0x20 more than one star.
TEST(IdmRules, ChecksGiveTheFaultsOrTheWildcardToken) {
  struct Case {
    const char *name;
    Rule rule;
    int rc;
    uint32_t state;
  } cases[] = {
      {"plain", {"t", "h", {"alice"}, "al"}, 0, 1},
      {"denial", {"t", "h", {"alice"}, nullptr}, 0, 1},
      {"one token, star mapping", {"t", "*", {"alice"}, "*"}, 0, 0x10001},
      {"star token wins over partial", {"t", "h", {"*", "x*"}, "*"}, 0, 0x10001},
      {"partial token", {"t", "h", {"a", "x*"}, "*"}, 0, 0x20001},
      {"two partial tokens", {"t", "h", {"a*", "b*"}, "*"}, 38, 0x2},
      {"two star tokens", {"t", "h", {"*", "*"}, "*"}, 38, 0x2},
      {"two plain tokens, star mapping", {"t", "h", {"a", "b"}, "*"}, 38, 0x2},
      {"star inside the mapping", {"t", "h", {"a"}, "x*"}, 38, 0x2},
      {"no tokens", {"t", "h", {}, "m"}, 38, 0x4},
      {"empty token", {"t", "h", {"a", ""}, "m"}, 38, 0x4},
      {"no registry type", {"", "h", {"a"}, "m"}, 38, 0x8},
      {"two stars in the registry name", {"t", "*a*", {"a"}, "m"}, 38, 0x20},
      {"two stars in a token", {"t", "h", {"*a*"}, "m"}, 38, 0x20},
      {"empty mapping", {"t", "h", {"a"}, ""}, 38, 0x10},
  };
  for (auto &c : cases) {
    EXPECT_EQ(idm__native_check_rule(&c.rule.r), c.rc) << c.name;
    EXPECT_EQ(c.rule.r.state, c.state) << c.name;
    if (c.rc) {
      EXPECT_EQ(error_text().rfind("2650-662", 0), 0u) << c.name;
    }
    // A checked rule passes or fails alike again.
    EXPECT_EQ(idm__native_check_rule(&c.rule.r), c.rc) << c.name;
  }
}

// The parts before and after a star may not overlap in the value: "ab*ba" needs at least four
// characters, so "aba" fails although it starts with "ab" and ends with "ba". Letter case counts.
// An empty argument gives 4, which keeps it apart from the 38 of a mismatch.
TEST(IdmRules, PatternsAndTheBackwardComparison) {
  struct Case {
    const char *pattern, *value;
    bool match;
  } cases[] = {
      {"abc", "abc", true},   {"abc", "abd", false}, {"*", "anything", true},  {"*ba", "abba", true},
      {"ab*", "abba", true},  {"ab*ba", "abba", true}, {"ab*ba", "aba", false}, {"ab*", "a", false},
      {"*ba", "b", false},    {"a*", "A", false},
  };
  for (const auto &c : cases) EXPECT_EQ(idm__native_match_token(c.pattern, c.value) == 0, c.match) << c.pattern << " " << c.value;
  EXPECT_EQ(idm__native_match_token("", "v"), 4);
  EXPECT_EQ(idm__native_match_token("p", ""), 4);
  EXPECT_EQ(idm__native_match_token("p", "q"), 38);
  EXPECT_EQ(error_text().rfind("2650-666", 0), 0u);
  EXPECT_EQ(idm__native_match_rgy("h*", "x"), 38);
  EXPECT_EQ(error_text().rfind("2650-667", 0), 0u);
  // The comparison covers the last n characters of the second string: the end of "abba" is "ba",
  // so "ba" is equal and "ab" is not.
  EXPECT_EQ(idm__strncmpr("ba", "abba", 2), 0);
  EXPECT_NE(idm__strncmpr("ab", "abba", 2), 0);
  EXPECT_NE(idm__strncmpr("ba", "a", 2), 0);  // the second is shorter than n
}

TEST(IdmRules, ApplyingARule) {
  std::vector<std::string> tok = {"alice"};
  std::vector<char *> tp = {tok[0].data()};
  sec_idm_native_id_desc id{const_cast<char *>("t"), const_cast<char *>("h1"), 1, tp.data()};
  sec_buffer_desc out{};
  // The star mapping yields the token that the star matched, here "alice"; the length of 6 counts
  // its NUL.
  Rule wild("t", "*", {"*"}, "*");
  ASSERT_EQ(idm__native_apply_rule(&wild.r, &id, &out), 0);
  EXPECT_STREQ(static_cast<char *>(out.value), "alice");
  EXPECT_EQ(out.length, 6);
  idm__release_buffer(&out);
  // A denial that applies is a success with a null value, so callers have to look at the value as
  // well as at the return code.
  Rule deny("t", "h1", {"alice"}, nullptr);
  ASSERT_EQ(idm__native_apply_rule(&deny.r, &id, &out), 0);
  EXPECT_EQ(out.value, nullptr);
  // The refusals share code 38 and differ in their message: 663 for another registry type, 664 for
  // a different number of tokens, 665 for an identity that is itself incomplete, even though the
  // rule would pass.
  Rule other_type("u", "h1", {"alice"}, "x");
  EXPECT_EQ(idm__native_apply_rule(&other_type.r, &id, &out), 38);
  EXPECT_EQ(error_text().rfind("2650-663", 0), 0u);
  Rule two("t", "h1", {"alice", "b"}, "x");
  EXPECT_EQ(idm__native_apply_rule(&two.r, &id, &out), 38);
  EXPECT_EQ(error_text().rfind("2650-664", 0), 0u);
  sec_idm_native_id_desc bad{const_cast<char *>("t"), const_cast<char *>(""), 1, tp.data()};
  Rule ok("t", "h1", {"alice"}, "x");
  EXPECT_EQ(idm__native_apply_rule(&ok.r, &bad, &out), 38);
  EXPECT_EQ(error_text().rfind("2650-665", 0), 0u);
}

// ---- the mapping service with a translator of "user@host" --------------------------------

int g_calls = 0;

// Cuts at the first '@' and needs text on both sides: "a@h" gives "a" and "h", while "@h", "a@"
// and a null string are refused with u and h untouched.
bool split(const char *s, std::string &u, std::string &h) {
  const char *at = s ? std::strchr(s, '@') : nullptr;
  if (!at || at == s || !at[1]) return false;
  u.assign(s, at);
  h.assign(at + 1);
  return true;
}
// Array and string both come from the malloc family, because cleanup() releases them with free.
char **one(const std::string &s) {
  auto **v = static_cast<char **>(std::calloc(1, sizeof(char *)));
  v[0] = strdup(s.c_str());
  return v;
}
// Called with an entry it fills both rule and id, without one only id. Both splits are done before
// anything is allocated, so a failing call leaves nothing to clean up; 31 blames the network
// identity and 39 the entry's left side. A denial leaves rule->mapping as it was passed in.
int32_t translate(sec_idm_native_entry_t entry, const char *netid, sec_idm_native_rule_t rule, sec_idm_native_id_t id) {
  ++g_calls;
  std::string u, h;
  if (!split(netid, u, h)) return 31;
  if (entry) {
    std::string eu, eh;
    if (!split(entry->lhmap, eu, eh)) return 39;
    rule->rgy_type = strdup("t");
    rule->rgy_name = strdup(eh.c_str());
    rule->count = 1;
    rule->tokens = one(eu);
    if (entry->rhmap) {
      rule->mapping = static_cast<sec_buffer_desc *>(std::calloc(1, sizeof(sec_buffer_desc)));
      rule->mapping->value = strdup(entry->rhmap);
      rule->mapping->length = static_cast<int32_t>(std::strlen(entry->rhmap) + 1);
    }
  }
  id->rgy_type = strdup("t");
  id->rgy_name = strdup(h.c_str());
  id->count = 1;
  id->tokens = one(u);
  return 0;
}
// Either argument may be null. The freed pointers are cleared, so a second cleanup of the same
// structs frees nothing twice.
void cleanup(sec_idm_native_rule_t rule, sec_idm_native_id_t id) {
  if (rule) {
    std::free(rule->rgy_type);
    std::free(rule->rgy_name);
    if (rule->tokens) std::free(rule->tokens[0]);
    std::free(rule->tokens);
    if (rule->mapping) std::free(rule->mapping->value);
    std::free(rule->mapping);
    rule->rgy_type = rule->rgy_name = nullptr;
    rule->tokens = nullptr;
    rule->mapping = nullptr;
  }
  if (id) {
    std::free(id->rgy_type);
    std::free(id->rgy_name);
    if (id->tokens) std::free(id->tokens[0]);
    std::free(id->tokens);
    std::memset(id, 0, sizeof *id);
  }
}

// Returns "" for a denial as well as for a failure; only *rc tells them apart, 0 for the denial.
std::string map(const char *netid, int *rc) {
  sec_buffer_desc out{};
  *rc = idm__native_map_identity("um", netid, &out);
  std::string s = out.value ? static_cast<char *>(out.value) : "";
  idm__release_buffer(&out);
  return s;
}

TEST_F(Root, MappingDeniesFirstCachesRulesAndNeedsATranslator) {
  int rc = 0;
  EXPECT_EQ(map("a@h", &rc), "");
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(error_text().rfind("2650-660", 0), 0u);
  ASSERT_EQ(idm__native_register_translator("um", translate, cleanup), 0);
  // The first line has no '@' on its left side, so translate() answers 39 for it; the mapping has
  // to go on to the other four rules regardless.
  write("/var/vn/cfg/vnsec_map.local",
        "um: broken=x\num: !bob@h1\num: bob@*=bobby\num: *@h2=*\num: alice@h1=al\n", std::time(nullptr) - 50);
  // In the table, "carol@h2" gets its own user name through the star mapping, 38 means that no
  // rule fits, and 31 is the translator's own code passed through.
  struct Case {
    const char *netid, *want;
    int rc;
  } cases[] = {
      {"alice@h1", "al", 0},
      {"bob@h1", "", 0},  // denied, though the next entry would map it
      {"bob@h7", "bobby", 0},
      {"carol@h2", "carol", 0},
      {"zed@h9", "", 38},
      {"nohost", "", 31},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(map(c.netid, &rc), c.want) << c.netid;
    EXPECT_EQ(rc, c.rc) << c.netid;
  }
  // Each left side was translated once; the refused rule is passed over without a call.
  g_calls = 0;
  EXPECT_EQ(map("zed@h9", &rc), "");
  EXPECT_EQ(g_calls, 4);  // the four valid rules, not "broken"
}

TEST(IdmGroups, UnknownUserAndRoot) {
  sec_buffer_desc user{8, const_cast<char *>("nouser_")};
  // Starts at -1 to show that a failed lookup sets the count to 0 itself.
  int32_t n = -1;
  sec_buffer_desc *g = nullptr;
  EXPECT_EQ(idm__native_get_groups(&user, &n, &g), 15);
  EXPECT_EQ(error_text().rfind("2650-698", 0), 0u);
  EXPECT_EQ(n, 0);
  sec_buffer_desc root{5, const_cast<char *>("root")};
  ASSERT_EQ(idm__native_get_groups(&root, &n, &g), 0);
  ASSERT_GE(n, 1);
  EXPECT_STREQ(static_cast<char *>(g[0].value), "root");  // the primary group first
  for (int32_t i = 1; i < n; ++i) EXPECT_STRNE(static_cast<char *>(g[i].value), "root");
  // The caller owns both levels: the value of each buffer first, then the array that holds the
  // buffers.
  for (int32_t i = 0; i < n; ++i) idm__release_buffer(&g[i]);
  std::free(g);
}

}  // namespace
