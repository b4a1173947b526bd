/*
 * Runs the configuration reader, the mechanism table, the plug-in loader, the per-thread error
 * record and the buffer encoders through GoogleTest cases. A global environment makes a scratch
 * directory and points VN_SEC_CONFIG into it before the first case; the configuration cases then
 * rewrite that one file and look at the outcome in the process-wide SEC_STATE. That table outlives
 * a case, so those that count or index its entries empty it first. The buffer cases compare
 * encoded bytes with literal ones, decode them again, and then feed in damaged input to see which
 * result code comes back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "error_text.h"
#include "vn/sec_mal.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

vn_test::RunRoot g_root;
// Empty until the environment's SetUp has run, so paths have to be built inside the cases and not
// in static initialisers.
std::string g_dir;

// The configuration path is chosen once per process: every case rewrites this one file.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = g_root.make("vn_mal_");
    ASSERT_FALSE(g_dir.empty());
    // The variable goes into the environment before sec__init_once, so that it is already there
    // when the library initialises.
    setenv("VN_SEC_CONFIG", (g_dir + "/vnsec.cfg").c_str(), 1);
    sec__init_once();
  }
  // The root goes at exit, VN_ROOT naming it until then.
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest takes
// ownership of the object and deletes it; the variable exists to make the call happen.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::string cfg_path() { return g_dir + "/vnsec.cfg"; }

// Writes the configuration with a modification time later than any read so far.
void write_cfg(const std::string &text) {
  // Starts ten seconds ahead of the clock and moves one second per write, so two writes within the
  // same second still carry different times.
  static time_t stamp = std::time(nullptr) + 10;
  FILE *f = std::fopen(cfg_path().c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  // Set after fclose, because the buffered text reaches the file at the close and would otherwise
  // replace the time with the current one.
  struct utimbuf u = {stamp, stamp};
  utime(cfg_path().c_str(), &u);
  ++stamp;
}

// Passes the reader the size that stat reports for the text just written. On success the records
// belong to the caller, who releases them with sec__free_config_recs.
int read_file(const std::string &text, sec_config_rec_t *recs, int32_t *n) {
  write_cfg(text);
  struct stat st;
  stat(cfg_path().c_str(), &st);
  return sec__read_config_file(st.st_size, recs, n);
}

// Resets the table between cases.
void reset_table() {
  // Walks the whole array and not just the first `count` entries. Unused slots hold null, which
  // free accepts, and clearing the pointers keeps the next reset from freeing them twice.
  for (auto &e : SEC_STATE.mpms.entries) {
    std::free(e.name);
    std::free(e.path);
    std::free(e.zname);
    e.name = e.path = e.zname = nullptr;
    e.state = 0;
    e.object = nullptr;
  }
  SEC_STATE.mpms.count = 0;
  sec__free_config_recs(SEC_STATE.config.cfg_recs);
  SEC_STATE.config.cfg_recs = nullptr;
  SEC_STATE.config.count = 0;
  // The time has to go together with the records: if it still equalled the file's time,
  // sec__read_config would answer 1 and read nothing.
  SEC_STATE.config.rtime = 0;
}

// Accepted records are flattened to text so that one string comparison covers order and fields. In
// the first case "010" is octal and gives 8, "0x10" gives 16, and "uZ[word]" gives flags 2 + 4 = 6
// with the name "word". The list follows the priorities 10, 20, 30 although the file starts with
// 30, and the empty brackets of "z[]" set flag 4 but leave no name, shown as "-".
TEST(MalConfig, FilesAndTheirRecordsOrMessages) {
  struct Case {
    const char *name, *text;
    int rc;
    const char *want;  // records "prio:name:code:flags:zname" in list order, or the message
  } cases[] = {
      {"sorted by priority", "# c\n30 c 3 /c i\n10 a 0x10 /a uZ[word]\n  20 b 010 /b z[]\n", 0,
       "10:a:16:6:word 20:b:8:4:- 30:c:3:1:-"},
      {"empty flags after the path's blank", "1 a 1 /a \n", 0, "1:a:1:0:-"},
      {"other flag letters skipped", "1 a 1 /a xiQ\n", 0, "1:a:1:1:-"},
      {"comments only", "# one\n\n   # two\n", 0, ""},
      {"same code", "1 a 1 /a \n2 b 1 /b \n", 21, "2650-085"},
      {"same mnemonic", "1 a 1 /a \n2 a 2 /b \n", 21, "2650-085"},
      {"same priority", "1 a 1 /a \n1 b 2 /b \n", 21, "2650-084"},
      {"empty file", "", 21, "2650-019"},
      {"white space only", "  \n\t\n", 21, "2650-019"},
      {"record begins with a sign", "-1 a 1 /a \n", 21, "2650-019"},
      {"no blank after the path", "1 a 1 /a\n", 21, "2650-019"},
      {"missing path", "1 a 1\n", 21, "2650-019"},
      {"mnemonic begins with a digit", "1 9a 1 /a \n", 21, "2650-019"},
      {"priority overflows", "4294967296 a 1 /a \n", 21, "2650-019"},
      {"code with a tail", "1 a 1x /a \n", 21, "2650-019"},
      {"z without brackets", "1 a 1 /a z\n", 21, "2650-019"},
      {"z without its closing bracket", "1 a 1 /a z[open\n", 21, "2650-019"},
  };
  for (const auto &c : cases) {
    sec_config_rec_t recs = nullptr;
    // Starts at -1 so that the zero expected after a refusal proves that the reader stored it.
    int32_t n = -1;
    int rc = read_file(c.text, &recs, &n);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc) {
      // rfind with position 0 can match at the start only, which makes this a prefix test; the
      // rest of the message is not compared.
      EXPECT_EQ(error_text().rfind(c.want, 0), 0u) << c.name << ": " << error_text();
      EXPECT_EQ(recs, nullptr);
      EXPECT_EQ(n, 0);
      continue;
    }
    std::string got;
    for (sec_config_rec_t r = recs; r; r = r->next) {
      if (!got.empty()) got += ' ';
      got += std::to_string(r->priority) + ":" + r->name + ":" + std::to_string(r->code) + ":" +
             std::to_string(r->flags) + ":" + (r->zname ? r->zname : "-");
      // The list is linked both ways, and the text built above would not show a wrong back link.
      if (r->next) {
        EXPECT_EQ(r->next->prev, r);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    sec__free_config_recs(recs);
  }
}

// Follows one table through an unchanged file, a changed one and a broken one. The entries keep
// their slots throughout, so index 0 stays "a" and index 1 stays "b" even after "b" has left the
// file.
TEST(MalConfig, RereadsMarkEntriesUntilReservedAgain) {
  reset_table();
  write_cfg("1 a 1 /a \n2 b 2 /b \n");
  ASSERT_EQ(sec__read_reserve_select(nullptr), 0);
  ASSERT_EQ(SEC_STATE.mpms.count, 2);
  // Not modified since the read: 1, states untouched.
  struct utimbuf u = {static_cast<time_t>(SEC_STATE.config.rtime), static_cast<time_t>(SEC_STATE.config.rtime)};
  // Puts the file's time back to the recorded read time, which is how the reader recognises an
  // unchanged file.
  utime(cfg_path().c_str(), &u);
  EXPECT_EQ(sec__read_config(), 1);
  EXPECT_EQ(SEC_STATE.mpms.entries[0].state, SEC_MPM_RESERVED);
  // Changed: every entry unconfirmed until its record reserves it again; b was removed.
  write_cfg("1 a 1 /a \n");
  EXPECT_EQ(sec__read_config(), 0);
  // Tested as a bit because other state bits may be set beside it. The equality check after the
  // reservation is stricter: it also proves that the unconfirmed bit has gone.
  EXPECT_TRUE(SEC_STATE.mpms.entries[1].state & SEC_MPM_UNCONFIRMED);
  sec_mpm_entry_t e;
  // Reserving the record again finds the existing entry by its data and confirms it, instead of
  // taking a new slot.
  ASSERT_EQ(sec__reserve_mpm(SEC_STATE.config.cfg_recs, &e), 0);
  EXPECT_EQ(e, &SEC_STATE.mpms.entries[0]);
  EXPECT_EQ(e->state, SEC_MPM_RESERVED);
  sec_mpm_entry_t *list = nullptr;
  ASSERT_EQ(sec__select_mpms(&list), 0);
  EXPECT_EQ(list[0], e);
  EXPECT_EQ(list[1], nullptr);  // b is not usable
  // The selection is an array ended by a null pointer. Only the array is the caller's to free; its
  // elements point into the table.
  std::free(list);
  // A failed read keeps the records but marks the entries.
  write_cfg("bad\n");
  EXPECT_EQ(sec__read_config(), 21);
  // Still the one record of the last good read, since a refused file does not replace the list.
  EXPECT_EQ(SEC_STATE.config.count, 1);
  EXPECT_TRUE(e->state & SEC_MPM_UNCONFIRMED);
}

// Covers what happens to a loaded entry when its record names another path, then the size limit of
// the table, then the data attached to a token. The table is emptied between the first two parts,
// so the entry pointers taken before that must not be used for the later ones.
TEST(MalConfig, ALoadedEntryWhosePathChangesIsInconsistentAndTheTableHoldsEight) {
  reset_table();
  write_cfg("1 a 1 /a \n");
  ASSERT_EQ(sec__read_reserve_select(nullptr), 0);
  sec_mpm_entry_t a = &SEC_STATE.mpms.entries[0];
  int dummy;
  // A non-null object is what marks the entry as loaded here; with it set, the entry cannot simply
  // take over the new path.
  a->object = &dummy;  // as if loaded
  write_cfg("1 a 1 /elsewhere \n");
  ASSERT_EQ(sec__read_config(), 0);
  sec_mpm_entry_t e = nullptr;
  ASSERT_EQ(sec__reserve_mpm(SEC_STATE.config.cfg_recs, &e), 0);
  EXPECT_EQ(a->state, SEC_MPM_INCONSISTENT);
  // The old entry keeps its slot as inconsistent while a second one, with the same code 1 and the
  // new path, takes its place.
  EXPECT_NE(e, a);
  EXPECT_EQ(e->code, 1u);
  EXPECT_STREQ(e->path, "/elsewhere");
  // Takes the address of the local variable out of the table before any later step could treat it
  // as a module.
  a->object = nullptr;
  // Mechanism data of an inconsistent entry is refused with its state.
  sec_mal_token_desc tok{};
  sec_mech_data_t d = nullptr;
  // No record carries the mnemonic "zz", so the lookup by name ends with 8 and a 2650-006 text.
  EXPECT_EQ(sec__check_mech_data3(&tok, "zz", &d), 8);
  EXPECT_EQ(error_text().rfind("2650-006", 0), 0u);
  // Up to eight entries; the ninth distinct mechanism fails.
  reset_table();
  std::string text;
  // For i = 3 the line is "3 m3 3 /m ". Priorities, names and codes all differ, so the duplicate
  // checks of the reader pass and it is the ninth reservation that fails, leaving eight entries in
  // place.
  for (int i = 1; i <= 9; ++i)
    text += std::to_string(i) + " m" + std::to_string(i) + " " + std::to_string(i) + " /m \n";
  write_cfg(text);
  EXPECT_EQ(sec__read_reserve_select(nullptr), 21);
  EXPECT_EQ(error_text().rfind("2650-019", 0), 0u);
  EXPECT_EQ(SEC_STATE.mpms.count, 8);
  // Data attached once per entry, newest first.
  ASSERT_EQ(sec__check_mech_data2(&tok, 3, &d), 0);
  sec_mech_data_t d2 = nullptr;
  // Code 3 and mnemonic "m3" lead to the same entry, so the second request must return the data
  // already attached and not a new block.
  ASSERT_EQ(sec__check_mech_data3(&tok, "m3", &d2), 0);
  EXPECT_EQ(d, d2);
  // Entry 0 is "m1", which has no data on this token yet; its new block becomes the head of the
  // list.
  ASSERT_EQ(sec__check_mech_data(&tok, &SEC_STATE.mpms.entries[0], &d2), 0);
  EXPECT_EQ(tok.mdata_list, d2);
  while (tok.mdata_list) {
    // The successor is read before the block that holds it is freed.
    sec_mech_data_t n = tok.mdata_list->next;
    std::free(tok.mdata_list);
    tok.mdata_list = n;
  }
}

// Each refusal returns 22 and the text tells the stages apart: 2650-050 for files that fail the
// checks on the file itself, 2650-051 for a regular file that is no module, and 2650-052 for a
// genuine shared library that is not a mechanism plug-in.
TEST(MalConfig, PluginFilesAreCheckedBeforeLoading) {
  std::string empty = g_dir + "/empty.so", text = g_dir + "/text.so", open = g_dir + "/open.so";
  std::fclose(std::fopen(empty.c_str(), "w"));
  FILE *f = std::fopen(text.c_str(), "w");
  std::fputs("not a module", f);
  std::fclose(f);
  // The explicit chmod makes the copy writable by others whatever the umask is; its content is the
  // same as text.so, so the mode alone accounts for the different message.
  std::system(("cp " + text + " " + open + " && chmod 666 " + open).c_str());
  const char *bin = std::getenv("VN_BIN_DIR");
  std::string tstid = std::string(bin ? bin : ".") + "/../mpm/vn_mpm_tstid.so";
  struct Case {
    std::string path;
    int rc;
    const char *msg;
  } cases[] = {
      {g_dir + "/missing.so", 22, "2650-050"},
      {empty, 22, "2650-050"},
      {open, 22, "2650-050"},  // writable by others
      {g_dir, 22, "2650-050"},  // not a regular file
      {text, 22, "2650-051"},
      {"/lib/x86_64-linux-gnu/libm.so.6", 22, "2650-052"},
      {tstid, 0, nullptr},
  };
  for (const auto &c : cases) {
    // The library path exists only on some systems, so the case is skipped where the file cannot
    // be read.
    if (c.path.rfind("/lib/", 0) == 0 && access(c.path.c_str(), R_OK) != 0) continue;
    sec_mpm_entry_desc e{};
    // The entry borrows the string's storage, which lives as long as the case table. The entry is
    // a local one and does not touch SEC_STATE.
    e.path = const_cast<char *>(c.path.c_str());
    EXPECT_EQ(sec__load_mpm(&e), c.rc) << c.path << ": " << error_text();
    // The loaded bit is set after failures too: it records that loading was attempted, and only
    // the object pointer tells whether it succeeded.
    EXPECT_TRUE(e.state & SEC_MPM_LOADED);
    if (c.msg) {
      EXPECT_EQ(error_text().rfind(c.msg, 0), 0u) << c.path << ": " << error_text();
      EXPECT_EQ(e.object, nullptr);
    } else {
      EXPECT_NE(e.object, nullptr);
    }
  }
}

// The second capture must not displace the first, so retrieval gives 8 and "first". Retrieving
// also empties the record, hence the zeros the next time, and sec__error_clear empties it without
// handing the code back.
TEST(MalError, TheFirstErrorOfAThreadIsKeptUntilRetrieved) {
  sec_mal_status_desc st{3, 4, 5, "first"}, got{};
  ASSERT_EQ(sec__error_capture(8, &st), 0);
  sec_mal_status_desc second{9, 9, 9, "second"};
  sec__error_capture(9, &second);
  int rc = 0;
  sec__error_retrieve(&rc, &got);
  EXPECT_EQ(rc, 8);
  EXPECT_STREQ(got.desc, "first");
  sec__error_retrieve(&rc, &got);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got.maj_stat, 0u);
  sec__error_capture(1, &st);
  sec__error_clear(&got);
  sec__error_retrieve(&rc, &got);
  EXPECT_EQ(rc, 0);
}

// ---- buffers ---------------------------------------------------------------------------

Bytes bytes_of(const sec_buffer_desc &b) {
  auto *p = static_cast<const uint8_t *>(b.value);
  return Bytes(p, p + b.length);
}
// Borrows the vector's bytes, so the vector must outlive the descriptor and the descriptor must
// not go to sec__free_buffer.
sec_buffer_desc view(const Bytes &b) { return {static_cast<int32_t>(b.size()), const_cast<uint8_t *>(b.data())}; }

// A context buffer is a type byte 0x82, a version byte and the code in four bytes, most
// significant first; version 2 adds one byte each for sequence and flags before the data. The
// first buffer therefore has 2 + 4 + 2 + 3 = 11 bytes. A sealed buffer has type 0x86 and the same
// six-byte start without the two extra bytes.
TEST(MalBuffers, ContextAndSealedBuffers) {
  Bytes data = {1, 2, 3};
  sec_buffer_desc d = view(data), out{};
  ASSERT_EQ(sec__wrap_mech_ccdb(&d, 0x11223344, 2, 7, 9, &out), 0);
  EXPECT_EQ(bytes_of(out), (Bytes{0x82, 2, 0x11, 0x22, 0x33, 0x44, 7, 9, 1, 2, 3}));
  uint32_t code;
  int ver, seq, fl;
  sec_buffer_desc back{};
  ASSERT_EQ(sec__unwrap_mech_ccdb(&out, &code, &ver, &seq, &fl, &back), 0);
  EXPECT_EQ(code, 0x11223344u);
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(fl, 9);
  EXPECT_EQ(bytes_of(back), data);
  sec__free_buffer(&back);
  sec__free_buffer(&out);
  struct Case {
    const char *name;
    Bytes buf;
    int rc;
  } cases[] = {
      {"version 1, empty data", {0x82, 1, 0, 0, 0, 5}, 0},
      {"version 2 of 7 bytes", {0x82, 2, 0, 0, 0, 5, 1}, 7},
      {"version 3", {0x82, 3, 0, 0, 0, 5, 1, 1}, 9},
      {"5 bytes", {0x82, 1, 0, 0, 0}, 7},
      {"wrong type", {0x86, 1, 0, 0, 0, 5}, 7},
  };
  // The shortest header is 6 bytes for version 1 and 8 for version 2, so 5 and 7 bytes give 7. An
  // unknown version gives 9 instead, so callers can tell it from damage.
  for (const auto &c : cases) {
    sec_buffer_desc b = view(c.buf);
    EXPECT_EQ(sec__unwrap_mech_ccdb(&b, &code, &ver, &seq, &fl, &back), c.rc) << c.name;
    if (c.rc == 0) {
      // No data after the header comes back as a null value, not as an empty allocation.
      EXPECT_EQ(back.value, nullptr);
    }
    sec__free_buffer(&back);
  }
  EXPECT_EQ(sec__wrap_mech_ccdb(nullptr, 1, 3, 0, 0, &out), 9);
  EXPECT_EQ(out.value, nullptr);
  ASSERT_EQ(sec__wrap_seal_buff(&d, 5, 4, &out), 0);
  EXPECT_EQ(bytes_of(out), (Bytes{0x86, 4, 0, 0, 0, 5, 1, 2, 3}));
  ASSERT_EQ(sec__unwrap_seal_buff(&out, &code, &ver, &back), 0);
  EXPECT_EQ(ver, 4);
  EXPECT_EQ(bytes_of(back), data);
  sec__free_buffer(&back);
  sec__free_buffer(&out);
  // One byte short of the six-byte header.
  Bytes short_seal = {0x86, 1, 0, 0, 0};
  sec_buffer_desc s = view(short_seal);
  EXPECT_EQ(sec__unwrap_seal_buff(&s, &code, &ver, &back), 7);
}

// Encodes identities of growing content, then damages a complete one field by field. The sizes
// show the layout: 18 bytes without a name, 22 + 2 + 2 = 26 for the name "a" with its length field
// and NUL, and two more for the zero length of a missing mapped name.
TEST(MalBuffers, ClientIdentityBuffers) {
  sec_privset_info_desc ps{};
  sec_buffer_desc out{};
  uint32_t code, flags;
  int ver;
  uint64_t node;
  sec_privset_info_desc back{};
  // "none": 18 bytes, read back with code 0 and an empty privilege set.
  ASSERT_EQ(sec__wrap_cid_buff(0, 1, 0, nullptr, &out), 0);
  EXPECT_EQ(out.length, 18);
  ASSERT_EQ(sec__unwrap_cid_buff(&out, &code, &ver, &node, &flags, &back), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(back.name, nullptr);
  sec__free_buffer(&out);
  // A one-character name: 26 bytes; with the privilege flag and no mapped name, 28.
  ps.name = const_cast<char *>("a");
  ASSERT_EQ(sec__wrap_cid_buff(7, 1, 0, &ps, &out), 0);
  EXPECT_EQ(out.length, 26);
  sec__free_buffer(&out);
  ASSERT_EQ(sec__wrap_cid_buff(7, 1, SEC_CID_F_PRIVSET, &ps, &out), 0);
  EXPECT_EQ(out.length, 28);
  sec__free_buffer(&out);
  // Name, mapped name and groups come back.
  sec_buffer_desc groups[2] = {{6, const_cast<char *>("staff")}, {4, const_cast<char *>("adm")}};
  // Group lengths count the terminating NUL, so "staff" has 6 and "adm" has 4. The group array is
  // borrowed by the descriptor.
  ps = {const_cast<char *>("alice@h1"), const_cast<char *>("alice"), 2, groups};
  ASSERT_EQ(sec__wrap_cid_buff(7, 1, SEC_CID_F_PRIVSET, &ps, &out), 0);
  Bytes full = bytes_of(out);
  sec__free_buffer(&out);
  sec_buffer_desc fb = view(full);
  ASSERT_EQ(sec__unwrap_cid_buff(&fb, &code, &ver, &node, &flags, &back), 0);
  EXPECT_EQ(code, 7u);
  // SEC_CID_F_ALWAYS comes back although the caller did not pass it: the encoder adds it.
  EXPECT_EQ(flags, SEC_CID_F_PRIVSET | SEC_CID_F_ALWAYS);
  EXPECT_STREQ(back.name, "alice@h1");
  EXPECT_STREQ(back.mname, "alice");
  ASSERT_EQ(back.gcount, 2);
  EXPECT_STREQ(static_cast<char *>(back.groups[1].value), "adm");
  EXPECT_EQ(back.groups[1].length, 4);
  sec__free_privset_info(&back);
  // Refusals, each with 2650-005 and nothing handed back.
  auto with = [&](size_t at, std::initializer_list<uint8_t> v) {
    // Works on a copy and overwrites bytes in place, so the total length stays right and only the
    // chosen field is wrong.
    Bytes b = full;
    size_t i = at;
    for (uint8_t x : v) b[i++] = x;
    return b;
  };
  // Offsets of the length fields in `full`. The name length is at 22 and its text at 24;
  // "alice@h1" with its NUL takes 9 bytes, which puts the mapped length at 33. Two bytes of length
  // and 6 for "alice" put the group count at 41.
  const size_t kName = 22, kMapped = 24 + 9, kGroups = kMapped + 2 + 6;
  struct Case {
    const char *name;
    Bytes buf;
  } cases[] = {
      {"17 bytes", Bytes(full.begin(), full.begin() + 17)},
      {"wrong type", with(0, {0x83})},
      {"flags without 0x200", with(14, {0, 0x40, 0, 0})},
      {"name length 1", with(kName, {0, 1})},
      {"name length past the end", with(kName, {0xff, 0xff})},
      {"name without its NUL", with(kName + 2 + 8, {'x'})},
      {"group count the bytes cannot hold", with(kGroups, {0x7f, 0xff, 0xff, 0xff})},
      {"group length past the end", with(kGroups + 4, {0x10, 0})},
      {"cut inside the groups", Bytes(full.begin(), full.end() - 2)},
  };
  for (const auto &c : cases) {
    sec_buffer_desc b = view(c.buf);
    EXPECT_EQ(sec__unwrap_cid_buff(&b, &code, &ver, &node, &flags, &back), 7) << c.name;
    EXPECT_EQ(back.name, nullptr) << c.name;
    EXPECT_EQ(back.groups, nullptr) << c.name;
  }
}

// A list is the bytes 0x81 and 1 followed by four bytes per code, in the order of the words.
// Repeated words count once, so "unix none unix" gives two codes, and "none" stands for code 0. An
// unknown word such as "dce" is an error with `force` set and is skipped without it.
TEST(MalBuffers, MechanismListsAndTexts) {
  reset_table();
  write_cfg("1 unix 0x10 /u \n2 krb5 0x20 /k \n");
  ASSERT_EQ(sec__read_reserve_select(nullptr), 0);
  struct Case {
    const char *text;
    int force, rc, count;
    Bytes list;
    const char *msg;
  } cases[] = {
      {"unix none unix", 1, 0, 2, {0x81, 1, 0, 0, 0, 0x10, 0, 0, 0, 0}, nullptr},
      {"none", 1, 0, 1, {0x81, 1, 0, 0, 0, 0}, nullptr},
      {"\tkrb5  unix\n", 1, 0, 2, {0x81, 1, 0, 0, 0, 0x20, 0, 0, 0, 0x10}, nullptr},
      {"abcdefghijklmnopq", 1, 8, 0, {}, "2650-076"},
      {"dce unix", 1, 8, 0, {}, "2650-080"},
      {"dce unix", 0, 0, 1, {0x81, 1, 0, 0, 0, 0x10}, nullptr},
  };
  for (const auto &c : cases) {
    sec_buffer_desc l{};
    int n = -1;
    EXPECT_EQ(sec__translate_mech_mnemonics(c.force, c.text, &l, &n), c.rc) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
    if (c.rc) {
      EXPECT_EQ(l.value, nullptr);
      EXPECT_EQ(error_text().rfind(c.msg, 0), 0u) << error_text();
    } else {
      EXPECT_EQ(bytes_of(l), c.list) << c.text;
    }
    sec__free_buffer(&l);
  }
  // The length 5 is a marker: an empty text succeeds with a count of 0 and must leave the output
  // descriptor alone.
  sec_buffer_desc untouched{5, nullptr};
  int n = 9;
  EXPECT_EQ(sec__translate_mech_mnemonics(1, "", &untouched, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(untouched.length, 5);
  // Back to text: no trailing blank; a count that disagrees or a short output is refused.
  Bytes two = {0x81, 1, 0, 0, 0, 0x10, 0, 0, 0, 0};
  sec_buffer_desc l = view(two);
  char text[16];
  ASSERT_EQ(sec__translate_mech_codes(&l, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "unix none");
  EXPECT_EQ(sec__translate_mech_codes(&l, 3, text, sizeof text), 7);
  // "unix none" has 9 characters and needs a tenth byte for its NUL, so a size of 9 is refused.
  EXPECT_EQ(sec__translate_mech_codes(&l, 2, text, 9), 21);
  Bytes odd = {0x81, 1, 0, 0, 0};
  sec_buffer_desc o = view(odd);
  // Three bytes after the two-byte header are no whole number of four-byte codes. The ten-byte
  // list gives (10 - 2) / 4 = 2.
  EXPECT_EQ(sec__mech_list_count(&o), -1);
  EXPECT_EQ(sec__mech_list_count(&l), 2);
  // "none" among words.
  EXPECT_TRUE(sec__contains_mech_none("unix none"));
  EXPECT_FALSE(sec__contains_mech_none("unix nonesuch"));
  // The overlong first word ends the search with an error before "none" is reached.
  EXPECT_FALSE(sec__contains_mech_none("abcdefghijklmnopq none"));
  EXPECT_EQ(error_text().rfind("2650-076", 0), 0u);
}

// Building "NAME=value" texts, the UTF-8 conversion and the 64-bit byte order helpers, with the
// refusals for a name of 65 and a value of 257 characters.
TEST(MalBuffers, EnvironmentTextsAndConversion) {
  char *t = nullptr;
  ASSERT_EQ(sec__create_varval("VN_SEC_IMP_MECHS", "unix none", &t), 0);
  EXPECT_STREQ(t, "VN_SEC_IMP_MECHS=unix none");
  // An empty value yields the text for VN_SEC_IMP_MECHS, even though the name passed here is "X".
  ASSERT_EQ(sec__create_varval("X", "", &t), 0);
  EXPECT_STREQ(t, "VN_SEC_IMP_MECHS=");
  // An empty name is no error: the result is 0 and the text is null.
  EXPECT_EQ(sec__create_varval("", "v", &t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(sec__create_varval(std::string(65, 'n').c_str(), "v", &t), 21);
  EXPECT_EQ(error_text().rfind("2650-074", 0), 0u);
  EXPECT_EQ(sec__create_varval("N", std::string(257, 'v').c_str(), &t), 21);
  EXPECT_EQ(error_text().rfind("2650-075", 0), 0u);
  ASSERT_EQ(sec__create_empty_varval("VN_SEC_IMP_MECHS", &t), 0);
  EXPECT_STREQ(t, "VN_SEC_IMP_MECHS=");
  const char s[] = "plain";
  // sizeof counts the NUL, so the converted text is terminated and can be compared as a string.
  size_t in = sizeof s, out_len = 0;
  char *u = nullptr;
  ASSERT_EQ(sec__convert_to_utf8(s, &in, &u, &out_len), 0);
  EXPECT_EQ(out_len, sizeof s);
  EXPECT_STREQ(u, "plain");
  std::free(u);
  EXPECT_EQ(ntohl64(htonl64(0x0102030405060708ull)), 0x0102030405060708ull);
  uint64_t be = htonl64(0x0102030405060708ull);
  // The round trip above would also hold if neither function swapped anything; the first byte in
  // memory shows that the most significant one really leads.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&be)[0], 1);
}

}  // namespace
