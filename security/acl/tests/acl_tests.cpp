// The ACL library's edge cases: text lines, letters, entries, buffers, lookups, the
// permission check, files and caches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "acl_internal.h"
#include "vn/cu_error.h"
#include "vn/sec_idctx.h"
#include "vn_test_root.h"

namespace {

// The text of the thread's error record ("" when none) and its code.
std::string err_text(int32_t *code = nullptr) {
  cu_error_t *e = nullptr;
  std::string out;
  if (cu_get_error_1(&e) == 0) {
    if (code) *code = e->cu_error_id;
    char *t = nullptr;
    // An id of 0 stands for no error, so no message is asked for and out stays empty.
    if (e->cu_error_id && cu_get_errmsg_1(e, &t) == 0) {
      out = t;
      cu_rel_errmsg_1(t);
    }
  }
  cu_rel_error_1(e);
  return out;
}
// A message begins with its number, so finding it at position 0 is enough, and the tests do not
// depend on the wording.
bool err_is(const char *num) { return err_text().rfind(num, 0) == 0; }

// Makes a copy, so the bytes can still be compared after a call has changed or replaced the
// buffer.
std::vector<uint8_t> bytes_of(const sec_acl_buffer_desc &b) {
  const uint8_t *p = static_cast<const uint8_t *>(b.value);
  return std::vector<uint8_t>(p, p + b.length);
}

// An independent little-endian encoder of a buffer, for fixtures.
struct Enc {
  std::vector<uint8_t> b;
  // Chooses the byte order of the 16-bit and 32-bit fields; single bytes and text are the same
  // either way.
  bool big = false;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    if (big) { u8(v >> 8); u8(v & 0xff); }
    else { u8(v & 0xff); u8(v >> 8); }
  }
  void u32(uint32_t v) {
    // For 0x12345678 the big order takes shifts 24, 16, 8, 0 and gives 12 34 56 78; the little
    // order gives 78 56 34 12.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
  void str(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
};
struct E {
  uint32_t perm;
  std::string id;  // "" for types 1 and 2
};
struct S {
  uint8_t type;
  std::string mech;
  std::vector<E> es;
};
// Builds the whole buffer without the library's writer, so an error there cannot hide in the
// expected bytes. The 5-byte header is followed by sub-ACLs of 10 bytes plus mnemonic, each with
// entries of 7 bytes plus identity. Mnemonic and identity lengths include the zero, and empty text
// has length 0 and no zero.
std::vector<uint8_t> encode(const std::vector<S> &subs, bool big = false) {
  Enc e;
  e.big = big;
  e.u8(0x85);
  e.u8(1);
  e.u8(big ? 1 : 2);
  e.u16(static_cast<uint16_t>(subs.size()));
  for (const S &s : subs) {
    size_t ml = s.mech.empty() ? 0 : s.mech.size() + 1;
    // The length covers the sub-ACL's own header. For unix/bob it is 10 + 5, and the loop adds 7 +
    // 4, making 26.
    uint32_t len = static_cast<uint32_t>(10 + ml);
    for (const E &x : s.es) len += static_cast<uint32_t>(7 + (x.id.empty() ? 0 : x.id.size() + 1));
    e.u32(len);
    e.u8(s.type);
    e.u32(static_cast<uint32_t>(s.es.size()));
    e.u8(static_cast<uint8_t>(ml));
    if (ml) { e.str(s.mech); e.u8(0); }
    for (const E &x : s.es) {
      e.u8(1);
      e.u32(x.perm);
      e.u16(static_cast<uint16_t>(x.id.empty() ? 0 : x.id.size() + 1));
      if (!x.id.empty()) { e.str(x.id); e.u8(0); }
    }
  }
  return e.b;
}

// A malloc'ed buffer holding `v`.
sec_acl_buffer_desc buf(const std::vector<uint8_t> &v) {
  // Room for at least one byte keeps the pointer usable for an empty vector. The memory comes from
  // malloc because the library may free or replace it.
  void *p = std::malloc(v.size() ? v.size() : 1);
  std::memcpy(p, v.data(), v.size());
  return {static_cast<int32_t>(v.size()), p};
}

// ---- one line of text ----------------------------------------------------------------------

struct LineCase {
  const char *name;
  std::string text;
  // 1 means a line was consumed, with or without an entry; type 0 marks a comment or an empty
  // line.
  int rc;
  const char *msg;  // message number the record begins with, for errors
  uint8_t type;
  const char *mech;
  const char *id;
  uint32_t perm;
};

TEST(AclText, OneLine) {
  const LineCase cases[] = {
      {"user without permissions", "u unix bob\n", 1, nullptr, 4, "unix", "bob", 0},
      {"user without identity", "u unix\n", 42, "2650-172", 0, "", nullptr, 0},
      {"identity replaced by a comment", "u unix #bob r\n", 42, "2650-172", 0, "", nullptr, 0},
      {"unauthenticated alone", "n\n", 1, nullptr, 1, "", nullptr, 0},
      {"extra token", "n rw extra\n", 42, "2650-173", 0, "", nullptr, 0},
      {"comment after the last token", "n rw # extra\n", 1, nullptr, 1, "", nullptr, 3},
      {"hash inside a group name", "g staff#x\n", 1, nullptr, 16, "", "staff#x", 0},
      {"unknown type letter", "x r\n", 42, "2650-179", 0, "", nullptr, 0},
      {"two-letter type", "uu unix a\n", 42, "2650-179", 0, "", nullptr, 0},
      {"17-character mnemonic", "u abcdefghijklmnopq a\n", 42, "2650-145", 0, "", nullptr, 0},
      {"16-character mnemonic lower-cased", "u ABCDEFGHIJKLMNOP a r\n", 1, nullptr, 4, "abcdefghijklmnop", "a", 1},
      {"bad permission letter", "n rz\n", 36, "2650-180", 0, "", nullptr, 0},
      {"expanded, mechanism lower-cased", "e UNIX pat* q\n", 1, nullptr, 8, "unix", "pat*", 0x20},
      {"comment", "  # a comment\n", 1, nullptr, 0, "", nullptr, 0},
      {"empty line", "\n", 1, nullptr, 0, "", nullptr, 0},
      {"other, blanks and tabs", " \t o\v rwx \n", 1, nullptr, 2, "", nullptr, 0xb},
      {"upper-case type, all letters", "U unix a rwcxCqledvsao\n", 1, nullptr, 4, "unix", "a", 0x1fff},
      {"last line without newline", "g staff r", 1, nullptr, 16, "", "staff", 1},
      {"1097 characters", "#" + std::string(1095, 'x') + "\n", 37, "2650-158", 0, "", nullptr, 0},
      {"1096 characters", "#" + std::string(1094, 'x') + "\n", 1, nullptr, 0, "", nullptr, 0},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = c.text;
    // The parser gets a writable copy through a moving pointer, so the table's own text is not
    // touched.
    std::vector<char> text(t.begin(), t.end());
    text.push_back(0);
    char *cur = text.data();
    // The count includes the zero added above, which is how the parser can tell the end of the
    // text.
    int32_t rem = static_cast<int32_t>(text.size()), line = 1;
    sec_acle_desc a{};
    cu_set_no_error_1();
    int rc = sec__read_acle_from_text(nullptr, &cur, &rem, &line, &a);
    EXPECT_EQ(rc, c.rc);
    // The line number moves on for a refused line too, so a caller can name the next line
    // correctly.
    EXPECT_EQ(line, 2);
    if (c.msg) {
      EXPECT_TRUE(err_is(c.msg)) << err_text();
      // After an error the entry's fields are not compared; the result, the line count and the
      // message are what counts.
      continue;
    }
    EXPECT_EQ(a.type, c.type);
    EXPECT_STREQ(a.mech, c.mech);
    if (c.id) EXPECT_STREQ(a.id, c.id);
    else EXPECT_EQ(a.id, nullptr);
    // Letters add up as bits: r is 1, w is 2 and x is 8, so rwx is 0xb, and all thirteen letters
    // together fill 0x1fff.
    EXPECT_EQ(a.perm, c.perm);
  }
}

// Walks a whole text, giving each line's result and message.
std::vector<std::string> walk(const std::string &t, size_t zero_at = std::string::npos) {
  std::vector<char> text(t.begin(), t.end());
  if (zero_at != std::string::npos) text[zero_at] = 0;
  text.push_back(0);
  char *cur = text.data();
  int32_t rem = static_cast<int32_t>(text.size()), line = 1;
  std::vector<std::string> out;
  // The limit ends the test if the parser ever fails to advance; without it such a fault would
  // hang the run.
  for (int guard = 0; guard < 100; ++guard) {
    sec_acle_desc a{};
    int rc = sec__read_acle_from_text(nullptr, &cur, &rem, &line, &a);
    if (rc == 0) break;
    // A good line becomes its result and type letter, as "1n", with "?" for a line without an
    // entry. A bad one becomes its result and message number, as "42:2650-179".
    out.push_back(std::to_string(rc) + (rc == 1 ? std::string(1, acl_type_letter(a.type)) : std::string(":").append(err_text().substr(0, 8))));
  }
  return out;
}

TEST(AclText, WholeTexts) {
  // The second line has no newline and still counts as a full line.
  EXPECT_EQ(walk("n r\ng staff"), (std::vector<std::string>{"1n", "1g"}));
  // A zero in the middle: the line ending there reports it, and the text ends.
  EXPECT_EQ(walk("n r\ng staff\no r\n", 6), (std::vector<std::string>{"1n", "42:2650-144"}));
  // Carriage return and newline: an empty line after each, counted.
  EXPECT_EQ(walk("n r\r\nx\r\n"), (std::vector<std::string>{"1n", "1?", "42:2650-179", "1?"}));
  // An error consumes its line; the next line follows.
  EXPECT_EQ(walk("x\nn\n"), (std::vector<std::string>{"42:2650-179", "1n"}));
}

TEST(AclText, BadPermissionRecordIsTheLineMessage) {
  std::vector<std::string> r = walk("n rz\n");
  ASSERT_EQ(r.size(), 1u);
  // The permission translator alone records 2650-146 for the letter z; read as part of a line, the
  // record is the line's own message, with result 36 kept.
  EXPECT_EQ(r[0], "36:2650-180");
}

TEST(AclText, NeverReadsPastTheCount) {
  // No zero within the count the caller gave: refused, nothing beyond read.
  char text[4] = {'n', ' ', 'r', 'X'};
  char *cur = text;
  // The count stops in front of the X, so the X stands for memory that does not belong to the
  // text.
  int32_t rem = 3, line = 1;
  sec_acle_desc a{};
  EXPECT_EQ(sec__read_acle_from_text(nullptr, &cur, &rem, &line, &a), 42);
  EXPECT_TRUE(err_is("2650-144"));
  // A null position marks the text as finished, so the caller cannot go on from the middle of it.
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(text[3], 'X');
}

// ---- letters and entries -------------------------------------------------------------------

TEST(AclLetters, Translate) {
  char t[33];
  // 0x1001 is the lowest and the highest defined bit, r and o, so both ends of the letter table
  // are covered.
  EXPECT_EQ(sec_translate_bitmask(0x1001, nullptr, t), 0);
  EXPECT_STREQ(t, "ro");
  EXPECT_EQ(sec_translate_bitmask(0x0b, nullptr, t), 0);
  EXPECT_STREQ(t, "rwx");
  EXPECT_EQ(sec_translate_bitmask(0, nullptr, t), 0);
  EXPECT_STREQ(t, "");
  // 0x2000 is the first bit above 0x1fff and has no letter.
  EXPECT_EQ(sec_translate_bitmask(0x2000, nullptr, t), 36);
  EXPECT_TRUE(err_is("2650-178"));
  EXPECT_EQ(sec_translate_bitmask(1, nullptr, nullptr), 4);
  EXPECT_NE(err_text().find("sec_translate_mask"), std::string::npos);
  // Starts from a value no call below should leave, which shows that the result is really written.
  uint32_t m = 99;
  EXPECT_EQ(sec_translate_perms("rz", nullptr, &m), 36);
  EXPECT_TRUE(err_is("2650-146"));
  // The letters are taken from left to right, so the r before the refused z has already set its
  // bit.
  EXPECT_EQ(m, 1u);
  // No text means no permissions, and that is a success.
  EXPECT_EQ(sec_translate_perms(nullptr, nullptr, &m), 0);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(sec_translate_perms("r", nullptr, nullptr), 4);
  EXPECT_EQ(sec_translate_perms("cC", nullptr, &m), 0);
  // Case matters for permission letters: c and C are different bits and together make 0x14.
  EXPECT_EQ(m, 0x14u);
}

TEST(AclEntries, CreateChecksInOrder) {
  // Each row breaks one parameter, and the position in the message must be that of the broken one.
  // Mechanism limits apply to types 4 and 8; a group needs just its identity, so its null
  // mechanism passes and the empty identity at position 4 is reported.
  struct C {
    uint8_t type;
    const char *mech, *id;
    bool out;
    const char *pos;  // "Positional parameter number: n"
    const char *val;
  } cases[] = {
      {3, "unix", "a", true, "number: 1", "0x3"},
      {4, "", "a", true, "number: 3", nullptr},
      {8, "abcdefghijklmnopq", "a", true, "number: 3", nullptr},
      {16, nullptr, "", true, "number: 4", nullptr},
      {4, "unix", nullptr, true, "number: 4", nullptr},
      {1, nullptr, nullptr, false, "number: 5", nullptr},
  };
  for (const C &c : cases) {
    // A marker value that is never followed; the calls must fail before they have an entry to
    // store.
    sec_acle_t a = reinterpret_cast<sec_acle_t>(1);
    EXPECT_EQ(sec_create_acle(c.type, 1, c.mech, c.id, c.out ? &a : nullptr), 4);
    std::string t = err_text();
    EXPECT_TRUE(t.rfind("2650-101", 0) == 0) << t;
    EXPECT_NE(t.find(c.pos), std::string::npos) << t;
    if (c.val) {
      EXPECT_NE(t.find(c.val), std::string::npos) << t;
    }
  }
  sec_acle_t a = nullptr;
  // Type 1 has neither mechanism nor identity, so both arguments are dropped and not refused.
  ASSERT_EQ(sec_create_acle(1, 3, "ignored", "ignored", &a), 0);
  EXPECT_EQ(a->id, nullptr);
  EXPECT_STREQ(a->mech, "");
  char *m = nullptr, *i = nullptr;
  // Nothing to display is a success that leaves the strings null.
  EXPECT_EQ(sec_display_acle_id(a, &m, &i), 0);
  EXPECT_EQ(m, nullptr);
  sec_release_acle(a);
  ASSERT_EQ(sec_create_acle(4, 3, "Unix", "bob", &a), 0);
  EXPECT_STREQ(a->mech, "Unix");  // created entries keep their case
  ASSERT_EQ(sec_display_acle_id(a, &m, &i), 0);
  EXPECT_STREQ(m, "Unix");
  EXPECT_STREQ(i, "bob");
  // The displayed strings are separate copies that the caller frees; the entry keeps its own.
  std::free(m);
  std::free(i);
  // The entry is damaged in place, because sec_create_acle would not make one of an unknown type.
  a->type = 9;
  EXPECT_EQ(sec_display_acle_id(a, &m, &i), 43);
  EXPECT_TRUE(err_is("2650-107"));
  a->type = 16;
  // A group whose identity has become empty gets a message different from that of the unknown
  // type.
  a->id[0] = 0;
  EXPECT_EQ(sec_display_acle_id(a, &m, &i), 43);
  EXPECT_TRUE(err_is("2650-108"));
  sec_release_acle(a);
  sec_release_acle(nullptr);
}

// ---- buffers -------------------------------------------------------------------------------

sec_acle_desc entry(uint8_t type, const char *mech, const char *id, uint32_t perm) {
  sec_acle_desc a{};
  a.type = type;
  a.perm = perm;
  // The structure is zeroed first, so the mnemonic is terminated even when strncpy fills all the
  // characters it may.
  if (mech) std::strncpy(a.mech, mech, SEC_ACL_MECH_MAX);
  // The identity is borrowed, so the text given must outlive the entry. Literals do.
  a.id = const_cast<char *>(id);
  return a;
}

// Writes each entry as letter, identity, slash and permissions, such as "gstaff/4", or "n/2" for a
// type without an identity, so order and content are compared at once.
std::vector<std::string> ids(const sec_acl_buffer_desc &b) {
  sec_acle_list_desc l{};
  EXPECT_EQ(sec_list_acl(&b, &l), 0);
  std::vector<std::string> out;
  for (int i = 0; i < l.count; ++i)
    out.push_back(std::string(1, acl_type_letter(l.acles[i]->type)) + (l.acles[i]->id ? l.acles[i]->id : "") + "/" +
                  std::to_string(l.acles[i]->perm));
  sec_release_aclelist(&l);
  return out;
}

TEST(AclBuffers, AddOneUserToTheEmptyBuffer) {
  // A length of 0 with a null value is a legal starting point; the first addition makes the header
  // too.
  sec_acl_buffer_desc b{0, nullptr};
  sec_acle_desc a = entry(4, "unix", "bob", 7);
  ASSERT_EQ(sec_add_acle_to_acl(&a, &b), 0);
  EXPECT_EQ(bytes_of(b), encode({{4, "unix", {{7, "bob"}}}}));
  // Header 5, sub-ACL header 10, "unix" with its zero 5, entry 7 and "bob" with its zero 4 make 31
  // bytes.
  EXPECT_EQ(b.length, 5 + 10 + 5 + 7 + 4);
  EXPECT_EQ(sec_release_acl(&b), 0);
  EXPECT_EQ(b.value, nullptr);
}

TEST(AclBuffers, OrderOfEntries) {
  sec_acl_buffer_desc u{0, nullptr}, e{0, nullptr};
  // The same identities go into a user and an expanded buffer in this order, so the results differ
  // by the ordering rule alone.
  for (const char *id : {"b", "A", "c"}) {
    sec_acle_desc x = entry(4, "unix", id, 1);
    ASSERT_EQ(sec_add_acle_to_acl(&x, &u), 0);
    x.type = 8;
    ASSERT_EQ(sec_add_acle_to_acl(&x, &e), 0);
  }
  // User entries are sorted without regard to case, so A comes before b although it was added
  // later.
  EXPECT_EQ(ids(u), (std::vector<std::string>{"uA/1", "ub/1", "uc/1"}));
  // Expanded entries keep the order of arrival, because the first pattern that fits decides a
  // lookup.
  EXPECT_EQ(ids(e), (std::vector<std::string>{"eb/1", "eA/1", "ec/1"}));
  sec_release_acl(&u);
  sec_release_acl(&e);
}

TEST(AclBuffers, ReplaceRejectDelete) {
  sec_acl_buffer_desc b{0, nullptr};
  sec_acle_desc n1 = entry(1, nullptr, nullptr, 1), n2 = entry(1, nullptr, nullptr, 2);
  sec_acle_desc g = entry(16, nullptr, "staff", 4);
  ASSERT_EQ(sec_add_acle_to_acl(&n1, &b), 0);
  ASSERT_EQ(sec_add_acle_to_acl(&g, &b), 0);
  ASSERT_EQ(sec_add_acle_to_acl(&n2, &b), 0);
  // The second type-1 entry replaced the permissions, 1 by 2, and its sub-ACL kept its place
  // before the group.
  EXPECT_EQ(ids(b), (std::vector<std::string>{"n/2", "gstaff/4"}));
  std::vector<uint8_t> before = bytes_of(b);
  int32_t code = 0;
  // The rejecting variant returns 18, while the record it leaves carries 43; both are checked.
  EXPECT_EQ(sec_add_acle_to_acl2(&n1, &b), 18);
  EXPECT_TRUE(err_text(&code).rfind("2650-174", 0) == 0);
  EXPECT_EQ(code, 43);
  // A refused addition must leave the buffer as it was, byte for byte.
  EXPECT_EQ(bytes_of(b), before);
  // Identities are compared without regard to case, so STAFF is a duplicate of staff.
  sec_acle_desc gs = entry(16, nullptr, "STAFF", 0);
  EXPECT_EQ(sec_add_acle_to_acl2(&gs, &b), 18);
  EXPECT_TRUE(err_is("2650-175"));
  // Deleting the only entry of a sub-ACL cuts it out.
  ASSERT_EQ(sec_del_acle_from_acl(&n1, &b), 0);
  EXPECT_EQ(bytes_of(b), encode({{16, "", {{4, "staff"}}}}));
  sec_acle_desc other = entry(16, nullptr, "wheel", 0);
  EXPECT_EQ(sec_del_acle_from_acl(&other, &b), 18);
  EXPECT_TRUE(err_is("2650-118"));
  // The sub-ACL is gone by now, and deleting from it gives the same result as deleting an unknown
  // identity.
  EXPECT_EQ(sec_del_acle_from_acl(&n1, &b), 18);
  ASSERT_EQ(sec_del_acle_from_acl(&gs, &b), 0);
  // Removing the last entry leaves a header with count 0; the buffer does not go back to being
  // empty.
  EXPECT_EQ(bytes_of(b), (std::vector<uint8_t>{0x85, 1, 2, 0, 0}));
  sec_release_acl(&b);
}

TEST(AclBuffers, ChangesRefuseForeignBuffers) {
  // Magic, version and byte order are spoiled one at a time, and each has its own message.
  struct C {
    std::vector<uint8_t> bytes;
    const char *msg;
  } cases[] = {
      {{0x84, 1, 2, 0, 0}, "2650-113"},
      {{0x85, 2, 2, 0, 0}, "2650-114"},
      {{0x85, 1, 1, 0, 0}, "2650-115"},
  };
  sec_acle_desc a = entry(2, nullptr, nullptr, 1);
  for (const C &c : cases) {
    sec_acl_buffer_desc b = buf(c.bytes);
    EXPECT_EQ(sec_add_acle_to_acl(&a, &b), 42);
    EXPECT_TRUE(err_is(c.msg));
    EXPECT_EQ(bytes_of(b), c.bytes);
    std::free(b.value);
  }
  // A user entry without a mechanism is refused before a buffer is made, so value stays null.
  sec_acle_desc bad = entry(4, "", "x", 1);
  sec_acl_buffer_desc e{0, nullptr};
  EXPECT_EQ(sec_add_acle_to_acl(&bad, &e), 43);
  EXPECT_TRUE(err_is("2650-117"));
  EXPECT_EQ(e.value, nullptr);
  bad.type = 5;
  EXPECT_EQ(sec_del_acle_from_acl(&bad, &e), 43);
  EXPECT_TRUE(err_is("2650-116"));
  sec_acle_desc ok = entry(2, nullptr, nullptr, 1);
  // Adding to an empty buffer works, but there is nothing in it to delete from, which is an error.
  EXPECT_EQ(sec_del_acle_from_acl(&ok, &e), 42);
  EXPECT_TRUE(err_is("2650-106"));
}

TEST(AclBuffers, ByteOrderConversion) {
  // The four bytes of each large permission differ, so a field that is swapped wrongly or not at
  // all shows in the comparison.
  std::vector<S> subs = {{4, "unix", {{0x12345678, "a"}, {0x9abcdef0, "b"}}}, {2, "", {{0x21, ""}}}};
  sec_acl_buffer_desc host = buf(encode(subs));
  // A buffer already in the host's order must come back unchanged.
  EXPECT_EQ(sec_convert_acl_to_host(1, &host), 0);
  EXPECT_EQ(bytes_of(host), encode(subs));
  sec_acl_buffer_desc other = buf(encode(subs, true));
  ASSERT_EQ(sec_convert_acl_to_host(0, &other), 0);
  // The whole buffer is compared, so the order byte in the header has to change along with the
  // fields.
  EXPECT_EQ(bytes_of(other), encode(subs));
  std::free(host.value);
  std::free(other.value);
}

TEST(AclBuffers, ConversionLeavesARefusedBufferUnchanged) {
  // The second sub-ACL runs past the end; the first must not be swapped all the same.
  std::vector<uint8_t> v = encode({{16, "", {{1, "g"}}}, {2, "", {{1, ""}}}}, true);
  // The second sub-ACL is 10 + 7 = 17 bytes long; with three cut off, its stated length points
  // past the end.
  v.resize(v.size() - 3);
  sec_acl_buffer_desc b = buf(v);
  EXPECT_EQ(sec_convert_acl_to_host(0, &b), 42);
  EXPECT_TRUE(err_is("2650-110"));
  EXPECT_EQ(bytes_of(b), v);
  std::free(b.value);
  // A converted buffer is validated: an entry of version 2 is refused, the bytes stay.
  std::vector<uint8_t> w = encode({{16, "", {{1, "g"}}}}, true);
  // 5 header bytes and 10 sub-ACL header bytes lead to the first entry, whose first byte is its
  // version.
  w[5 + 10] = 2;
  sec_acl_buffer_desc c = buf(w);
  EXPECT_EQ(sec_convert_acl_to_host(0, &c), 43);
  EXPECT_TRUE(err_is("2650-125"));
  EXPECT_EQ(bytes_of(c), w);
  std::free(c.value);
}

TEST(AclBuffers, Validation) {
  // Encodes the sub-ACLs and spoils one byte. In the user buffer the sub-ACL begins at 5, its type
  // is at 5 + 4, the mnemonic length at 5 + 9, the mnemonic at 5 + 10 and the entry at 5 + 15. The
  // entry's identity length is 5 bytes further on.
  auto with = [](std::vector<S> subs, size_t at, uint8_t v) {
    std::vector<uint8_t> b = encode(subs);
    b[at] = v;
    return b;
  };
  std::vector<S> user = {{4, "unix", {{1, "bob"}}}};
  // With a second sub-ACL behind it, the same spoiled entry gives 42 and the general message,
  // where on its own it gives 43 and a specific one.
  std::vector<S> two = {{4, "unix", {{1, "bob"}}}, {2, "", {{1, ""}}}};
  struct C {
    const char *name;
    std::vector<uint8_t> bytes;
    int rc;
    const char *msg;
  } cases[] = {
      {"valid", encode(two), 0, nullptr},
      {"count 0", {0x85, 1, 2, 0, 0}, 0, nullptr},
      {"too short", {0x85, 1, 2, 0}, 42, "2650-119"},
      {"mechanism length 1", with(user, 5 + 9, 1), 42, "2650-123 Failure: The ACL buffer holds a mechanism mnemonic length of 1,"},
      {"mechanism length 18", with(user, 5 + 9, 18), 42, "2650-123"},
      {"mnemonic shorter than its length", with(user, 5 + 12, 0), 42, "2650-124"},
      {"type 3", with(user, 5 + 4, 3), 42, "2650-120"},
      {"group with a mechanism", with(user, 5 + 4, 16), 42, "2650-121"},
      {"two unauthenticated entries", encode({{1, "", {{1, ""}, {2, ""}}}}), 42, "2650-122"},
      {"entry version", with(user, 5 + 15, 2), 43, "2650-125"},
      {"identity on an other entry", encode({{2, "", {{1, "x"}}}}), 43, "2650-126"},
      {"identity length", with(user, 5 + 15 + 5, 3), 43, "2650-127"},
      {"entry error before another sub-ACL", with(two, 5 + 15, 2), 42, "2650-110"},
      {"sub-ACL length past the end", with(user, 5, 200), 42, "2650-110"},
      {"trailing bytes", [&] { auto b = encode(user); b.push_back(0); return b; }(), 42, "2650-110"},
      {"count past the sub-ACLs", with(user, 3, 2), 42, "2650-110"},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer points straight into the vector, which is possible because the check neither
    // frees nor replaces it.
    sec_acl_buffer_desc b{static_cast<int32_t>(c.bytes.size()), const_cast<uint8_t *>(c.bytes.data())};
    cu_set_no_error_1();
    EXPECT_EQ(sec__check_acl_buffer(&b), c.rc);
    if (c.msg) {
      EXPECT_TRUE(err_is(c.msg)) << err_text();
    }
  }
}

TEST(AclBuffers, ListingAndRelease) {
  sec_acl_buffer_desc b = buf({0x85, 1, 2, 0, 0});
  // Starts with a count of 5 and no array, so the listing must set the count itself and not add to
  // what is there.
  sec_acle_list_desc l{5, nullptr};
  EXPECT_EQ(sec_list_acl(&b, &l), 0);
  EXPECT_EQ(l.count, 0);
  sec_acl_buffer_desc empty{0, nullptr};
  // An empty buffer lists as nothing, without an error.
  EXPECT_EQ(sec_list_acl(&empty, &l), 0);
  std::free(b.value);
  sec_acl_buffer_desc bad = buf({0x84, 1, 2, 0, 0});
  EXPECT_EQ(sec_list_acl(&bad, &l), 42);
  EXPECT_TRUE(err_is("2650-109"));
  int32_t code = 0;
  // Release refuses a buffer it does not recognise and leaves the pointer in place, so the test
  // frees it itself. The result is 42, but the record carries 6.
  EXPECT_EQ(sec_release_acl(&bad), 42);
  EXPECT_TRUE(err_text(&code).rfind("2650-106", 0) == 0);
  EXPECT_EQ(code, 6);
  EXPECT_NE(bad.value, nullptr);
  std::free(bad.value);
  // By type: the one sub-ACL of a mechanism, or every one of the type without one.
  sec_acl_buffer_desc m = buf(encode({{4, "unix", {{1, "a"}}}, {4, "krb5", {{2, "b"}}}, {16, "", {{4, "g"}}}}));
  // The mechanism is found without regard to case, and its permissions belong to krb5 alone.
  EXPECT_EQ(sec_list_acl_by_type(&m, 4, "KRB5", &l), 0);
  ASSERT_EQ(l.count, 1);
  EXPECT_STREQ(l.acles[0]->id, "b");
  sec_release_aclelist(&l);
  // Without a mechanism the entries of both user sub-ACLs come back; the group does not.
  EXPECT_EQ(sec_list_acl_by_type(&m, 4, nullptr, &l), 0);
  EXPECT_EQ(l.count, 2);
  sec_release_aclelist(&l);
  // A valid type with no sub-ACL is an empty list, while the unknown type 3 is an argument error.
  EXPECT_EQ(sec_list_acl_by_type(&m, 8, "unix", &l), 0);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(sec_list_acl_by_type(&m, 3, nullptr, &l), 4);
  std::free(m.value);
}

TEST(AclBuffers, WalksOfUnexaminedBytesStayInside) {
  // Identities and mnemonics without their zero, and counts larger than the bytes: each
  // walk refuses them instead of reading on.
  std::vector<uint8_t> noz = encode({{16, "", {{1, "abc"}}}});
  // The last byte of this buffer is the zero that ends "abc".
  noz[noz.size() - 1] = 'x';
  std::vector<uint8_t> mz = encode({{4, "unix", {{1, "a"}}}});
  // 10 bytes of sub-ACL header and the four letters of unix lead to the mnemonic's zero at 5 + 14.
  mz[5 + 14] = 'x';
  std::vector<uint8_t> many = encode({{16, "", {{1, "a"}}}});
  // The count starts at 5 + 5 with its low byte, so the sub-ACL now claims 255 entries and holds
  // one.
  many[5 + 5] = 0xff;
  for (const auto &v : {noz, mz, many}) {
    sec_acl_buffer_desc b = buf(v);
    sec_acle_list_desc l{};
    EXPECT_EQ(sec_list_acl(&b, &l), 42);
    EXPECT_TRUE(err_is("2650-110"));
    uint32_t p = 0;
    // The lookup reads the name as text up to its zero and does not use the length in the
    // descriptor.
    sec_buffer_desc g{1, const_cast<char *>("abc")};
    EXPECT_NE(sec__group_acles_perm(&b, 1, &g, &p), 0);
    sec_acle_desc a = entry(16, nullptr, "zzz", 1);
    // Changing the buffer needs the same walk, so the addition fails as well, and the bytes stay.
    EXPECT_EQ(sec_add_acle_to_acl(&a, &b), 42);
    EXPECT_EQ(bytes_of(b), v);
    std::free(b.value);
  }
}

// ---- lookups -------------------------------------------------------------------------------

int g_calls = 0;
int32_t counting_cmp(const char *c, const char *e) {
  ++g_calls;
  return strcasecmp(c, e);
}
// Matches when the pattern ends in * and the text before it begins the identity: adm* compares
// three characters and fits admin7. A pattern without * never matches, and the test of n keeps an
// empty one from being read at index -1.
int32_t prefix_match(const char *c, const char *e) {
  size_t n = std::strlen(e);
  return (n && e[n - 1] == '*' && std::strncmp(c, e, n - 1) == 0) ? 0 : 1;
}

TEST(AclLookup, Entries) {
  sec_acl_buffer_desc b = buf(encode({{2, "", {{0x21, ""}}},
                                      {4, "cnt", {{1, "a"}, {2, "c"}, {4, "e"}}},
                                      {4, "unix", {{8, "Bob"}}},
                                      {8, "unix", {{16, "adm*"}, {32, "admin"}}},
                                      {8, "pfx", {{64, "adm*"}}},
                                      {16, "", {{1, "admin"}, {2, "staff"}}}}));
  uint32_t p = 0;
  // Type 2 has no identity to compare, so "anyone" is ignored.
  EXPECT_EQ(sec__single_acle_perm(&b, 2, nullptr, nullptr, "anyone", &p), 0);
  EXPECT_EQ(p, 0x21u);
  EXPECT_EQ(sec__single_acle_perm(&b, 4, "unix", nullptr, "bOB", &p), 0);
  EXPECT_EQ(p, 8u);
  EXPECT_EQ(sec__single_acle_perm(&b, 1, nullptr, nullptr, nullptr, &p), 43);
  EXPECT_TRUE(err_is("2650-147"));
  // The walk stops at the first greater entry.
  ASSERT_EQ(sec__register_id_handler(2, "cnt", counting_cmp), 0);
  g_calls = 0;
  EXPECT_EQ(sec__single_acle_perm(&b, 4 | 0x80, "cnt", nullptr, "b", &p), 43);
  // b is compared with a and then with c; c is greater, so e is not reached.
  EXPECT_EQ(g_calls, 2);
  EXPECT_TRUE(err_is("2650-147"));
  g_calls = 0;
  EXPECT_EQ(sec__single_acle_perm(&b, 4, "cnt", nullptr, "c", &p), 0);
  EXPECT_EQ(g_calls, 0);  // without bit 0x80 the registered comparator is not used
  EXPECT_EQ(p, 2u);
  // Expanded entries need a matcher, even for an equal identity.
  EXPECT_EQ(sec__single_acle_perm(&b, 8, "unix", nullptr, "admin", &p), 43);
  // Registered in capitals and found below as pfx: the registry ignores case.
  ASSERT_EQ(sec__register_id_handler(1, "PFX", prefix_match), 0);
  EXPECT_EQ(sec__single_acle_perm(&b, 8, "pfx", nullptr, "admin7", &p), 0);
  EXPECT_EQ(p, 64u);
  // The sub-ACL under the lookup mechanism, the handler under `mech`.
  EXPECT_EQ(sec__single_acle_perm(&b, 8, "pfx", "unix", "admin7", &p), 0);
  // 16 comes from the adm* entry under unix; 64 would mean that the pfx sub-ACL had been searched.
  EXPECT_EQ(p, 16u);
  struct A {
    uint8_t type;
    const char *mech, *id, *msg;
  } bad[] = {{4, "", "x", "2650-129"}, {8, "unix", "", "2650-130"}, {16, "unix", "x", "2650-128"}};
  // Type 16 is refused as well, because groups have their own lookup that takes a list of names.
  for (const A &a : bad) {
    EXPECT_EQ(sec__single_acle_perm(&b, a.type, a.mech, nullptr, a.id, &p), 4);
    EXPECT_TRUE(err_is(a.msg));
  }
  sec_buffer_desc gs[2] = {{0, const_cast<char *>("staff")}, {0, const_cast<char *>("ADMIN")}};
  EXPECT_EQ(sec__group_acles_perm(&b, 2, gs, &p), 0);
  // staff gives 2 and ADMIN gives 1, and the two are joined.
  EXPECT_EQ(p, 3u);
  sec_buffer_desc none[1] = {{0, const_cast<char *>("wheel")}};
  EXPECT_EQ(sec__group_acles_perm(&b, 1, none, &p), 43);
  EXPECT_TRUE(err_is("2650-147"));
  EXPECT_EQ(sec__group_acles_perm(&b, 0, nullptr, &p), 0);
  EXPECT_EQ(p, 0u);
  std::free(b.value);
}

TEST(AclLookup, ForeignAndCorruptBuffers) {
  sec_acl_buffer_desc o = buf(encode({{2, "", {{1, ""}}}}));
  // The header now claims the other byte order over an unchanged body; the lookup must stop at the
  // header.
  static_cast<uint8_t *>(o.value)[2] = 1;
  uint32_t p;
  sec_buffer_desc g{0, const_cast<char *>("g")};
  EXPECT_EQ(sec__single_acle_perm(&o, 2, nullptr, nullptr, nullptr, &p), 42);
  EXPECT_TRUE(err_is("2650-115"));
  EXPECT_EQ(sec__group_acles_perm(&o, 1, &g, &p), 42);
  EXPECT_TRUE(err_is("2650-115"));
  // The order byte is still wrong, yet the message changes to 2650-109, because the magic is
  // checked before the order.
  static_cast<uint8_t *>(o.value)[0] = 0x84;
  // A corrupt buffer is 42 in the result as in the record (it once gave 7).
  int32_t code = 0;
  EXPECT_EQ(sec__group_acles_perm(&o, 1, &g, &p), 42);
  EXPECT_TRUE(err_text(&code).rfind("2650-109", 0) == 0);
  EXPECT_EQ(code, 42);
  EXPECT_EQ(sec__single_acle_perm(&o, 2, nullptr, nullptr, nullptr, &p), 42);
  std::free(o.value);
}

TEST(AclLookup, Registration) {
  EXPECT_EQ(sec__register_id_handler(1, "", prefix_match), 4);
  EXPECT_TRUE(err_is("2650-132"));
  EXPECT_EQ(sec__register_id_handler(1, "abcdefghijklmnopq", prefix_match), 4);
  EXPECT_TRUE(err_is("2650-132"));
  EXPECT_EQ(sec__register_id_handler(3, "x", prefix_match), 4);
  std::string t = err_text();
  EXPECT_TRUE(t.rfind("2650-101", 0) == 0);
  EXPECT_NE(t.find("acl__register_id_handler"), std::string::npos);
  EXPECT_NE(t.find("0x3"), std::string::npos);
  EXPECT_EQ(sec__register_id_handler(1, nullptr, prefix_match), 4);
  EXPECT_EQ(sec__register_id_handler(1, "x", nullptr), 4);
  // Starts with a real handler to show that a search without a result clears it.
  sec_acl_id_handler h = prefix_match;
  EXPECT_EQ(sec__get_id_handler(2, "nosuch", &h), 0);
  EXPECT_EQ(h, nullptr);
}

// ---- the permission check ------------------------------------------------------------------

TEST(AclVerify, BrokerPolicy) {
  // Unauthenticated, user, other, then the end mark. The types are tried in this order and the
  // first matching entry decides.
  const uint32_t policy[4] = {1, 4, 2, 0};
  // Permissions grow from 1 over 3 to 7, so each result shows which entry was used. Bob asking for
  // 8 stops at his own 7 and is refused; bob under krb5 has no user entry and gets the 3 of type
  // 2, which lacks 4.
  std::vector<uint8_t> acl = encode({{1, "", {{0x1, ""}}}, {2, "", {{0x3, ""}}}, {4, "unix", {{0x7, "bob@h"}}}});
  // Without a type-2 entry the list runs out for anyone but bob, and running out means refusal,
  // 36.
  std::vector<uint8_t> no_other = encode({{4, "unix", {{0x7, "bob@h"}}}});
  sec_buffer_desc grp{0, const_cast<char *>("staff")};
  struct C {
    const char *name;
    sec_id_context_desc ctx;
    uint32_t perm;
    const std::vector<uint8_t> *acl;
    int rc;
  } cases[] = {
      {"unauthenticated reads", {nullptr, "none", 0, nullptr}, 0x1, &acl, 0},
      {"unauthenticated may not write", {nullptr, "none", 0, nullptr}, 0x2, &acl, 36},
      {"user entry decides", {"BOB@h", "unix", 0, nullptr}, 0x4, &acl, 0},
      {"user entry decides alone", {"bob@h", "unix", 0, nullptr}, 0x8, &acl, 36},
      {"other entry for other users", {"eve@h", "unix", 1, &grp}, 0x2, &acl, 0},
      {"other entry for other mechanisms", {"bob@h", "krb5", 0, nullptr}, 0x4, &acl, 36},
      {"no entry matches", {"eve@h", "unix", 0, nullptr}, 0x1, &no_other, 36},
      {"unauthenticated without its entry", {nullptr, "none", 0, nullptr}, 0x1, &no_other, 36},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sec_verify_permission(&c.ctx, c.perm, 1, policy, static_cast<int32_t>(c.acl->size()), c.acl->data()), c.rc);
  }
  sec_id_context_desc bob{"bob@h", "unix", 0, nullptr};
  std::vector<uint8_t> bad = acl;
  // A buffer of the wrong byte order must give 42 and not a plain refusal, so a caller can tell a
  // bad ACL from a missing permission.
  bad[2] = 1;
  EXPECT_EQ(sec_verify_permission(&bob, 1, 1, policy, static_cast<int32_t>(bad.size()), bad.data()), 42);
  // Mode 1 is the only one accepted.
  EXPECT_EQ(sec_verify_permission(&bob, 1, 2, policy, static_cast<int32_t>(acl.size()), acl.data()), 4);
  EXPECT_EQ(sec_verify_permission(nullptr, 1, 1, policy, static_cast<int32_t>(acl.size()), acl.data()), 4);
  const uint32_t groups[2] = {16, 0};
  std::vector<uint8_t> g = encode({{16, "", {{0x5, "staff"}}}});
  // Membership in staff gives 5, which contains the requested 4; the name eve@h plays no part.
  sec_id_context_desc member{"eve@h", "unix", 1, &grp};
  EXPECT_EQ(sec_verify_permission(&member, 4, 1, groups, static_cast<int32_t>(g.size()), g.data()), 0);
}

// ---- files and caches ----------------------------------------------------------------------

class AclFiles : public ::testing::Test {
 protected:
  vn_test::RunRoot root;
  std::string dir, file, cache;
  void SetUp() override {
    dir = root.make("acl_files_", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir.empty());
    file = dir + "/x.acl";
    cache = file + ".cacl";
    // The table of system calls is shared by the whole process. It is reset before and after each
    // test so that a failure injected in one cannot reach the next.
    acl__sys_reset();
  }
  void TearDown() override { acl__sys_reset(); }
  void write(const std::string &path, const std::string &s, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << s;
    // The mode is set explicitly because the one given at creation depends on the umask. The
    // stream is a temporary and is already closed here.
    chmod(path.c_str(), mode);
  }
  void age(const std::string &path, time_t t) {
    // Sets access and modification time to whole seconds, which gives the cache comparison exact
    // values instead of the clock.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    // readdir gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Empties b without freeing it, so each test must release the previous result first.
  int read(uint32_t in, sec_acl_buffer_desc &b, uint32_t &out) {
    b = {0, nullptr};
    return sec_read_acl_file(file.c_str(), nullptr, nullptr, in, &b, &out);
  }
};

TEST_F(AclFiles, CompileAndCache) {
  // Five lines give four sub-ACLs: UNIX is lower-cased and joins unix, where a is then sorted
  // before b.
  write(file, "n r\ng staff rwx\nu unix b\nu UNIX a q\ne unix p*\n");
  sec_acl_buffer_desc b;
  uint32_t f;
  ASSERT_EQ(read(2, b, f), 0);
  // 3 is two flags: 1 for a result built from the text and 2 for a cache that was written.
  EXPECT_EQ(f, 3u);
  // Sub-ACLs in the reverse order of first appearance; user entries sorted.
  std::vector<uint8_t> want = encode({{8, "unix", {{0, "p*"}}}, {4, "unix", {{0x20, "a"}, {0, "b"}}},
                                      {16, "", {{0xb, "staff"}}}, {1, "", {{1, ""}}}});
  EXPECT_EQ(bytes_of(b), want);
  sec_release_acl(&b);
  std::ifstream c(cache, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(c)), {});
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
  // The cache is newer than the file by the time it is written only within the same second:
  // the file is dated back so the cache is used.
  age(file, time(nullptr) - 10);
  ASSERT_EQ(read(0, b, f), 0);
  // 0 means that the result came from the cache.
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(bytes_of(b), want);
  sec_release_acl(&b);
  // Touched after the cache: the text again.
  age(file, time(nullptr) + 10);
  ASSERT_EQ(read(0, b, f), 0);
  EXPECT_EQ(f, 1u);
  sec_release_acl(&b);
}

TEST_F(AclFiles, CacheOfTheSameSecondIsStale) {
  write(file, "n r\n");
  // The cache holds a valid ACL without entries, so the length alone tells which of the two files
  // was read.
  write(cache, std::string("\x85\x01\x02\x00\x00", 5));
  age(file, 1000);
  age(cache, 1000);
  sec_acl_buffer_desc b;
  uint32_t f;
  ASSERT_EQ(read(0, b, f), 0);
  EXPECT_EQ(f, 1u);
  // 5 + 10 + 7 = 22 bytes can only come from the text. With equal times the cache loses, since the
  // file may have changed later in that second.
  EXPECT_EQ(b.length, 5 + 17);
  sec_release_acl(&b);
}

TEST_F(AclFiles, CommentsOnlyAndLineErrors) {
  write(file, "# nothing\n\n");
  sec_acl_buffer_desc b;
  uint32_t f;
  ASSERT_EQ(read(2, b, f), 0);
  // A text without entries gives no buffer at all, not a bare header, and so there is nothing to
  // cache even though 2 asks for it.
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.value, nullptr);
  EXPECT_EQ(f, 1u);
  EXPECT_EQ(access(cache.c_str(), F_OK), -1);
  write(file, "n r\nx\n");
  // The error on the second line discards the good first one: neither a partial buffer nor a cache
  // is left.
  EXPECT_EQ(read(2, b, f), 42);
  EXPECT_TRUE(err_is("2650-179"));
  EXPECT_EQ(b.value, nullptr);
  EXPECT_EQ(access(cache.c_str(), F_OK), -1);
  write(file, "");
  ASSERT_EQ(read(2, b, f), 0);
  EXPECT_EQ(b.value, nullptr);
}

TEST_F(AclFiles, CorruptCacheExaminedOnlyWhenAsked) {
  write(file, "n r\n");
  age(file, 1000);
  write(cache, "garbage");
  sec_acl_buffer_desc b;
  uint32_t f;
  ASSERT_EQ(read(0, b, f), 0);
  // Without flag 4 the bytes of the cache are passed on as they are.
  EXPECT_EQ(bytes_of(b), std::vector<uint8_t>({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));
  EXPECT_EQ(f, 0u);
  // Freed directly, because sec_release_acl refuses a buffer without a valid header.
  std::free(b.value);
  // With flag 4 the cache is checked, found bad, and the text is compiled in its place.
  ASSERT_EQ(read(4, b, f), 0);
  EXPECT_EQ(f, 1u);
  EXPECT_EQ(b.length, 5 + 17);
  sec_release_acl(&b);
  // A cache that names a link is not followed.
  unlink(cache.c_str());
  write(dir + "/other", "garbage");
  // The target is made newer than the file, so its age is no reason to pass it over.
  age(dir + "/other", 2000);
  ASSERT_EQ(symlink((dir + "/other").c_str(), cache.c_str()), 0);
  ASSERT_EQ(read(0, b, f), 0);
  EXPECT_EQ(f, 1u);
  sec_release_acl(&b);
}

TEST_F(AclFiles, CacheOfOtherModeIsIgnoredAndNotReplaced) {
  write(file, "n r\n");
  // The file has mode 0644 and the cache 0600; the difference alone disqualifies a cache that is
  // newer.
  write(cache, "old", 0600);
  age(file, 1000);
  sec_acl_buffer_desc b;
  uint32_t f;
  cu_set_no_error_1();
  ASSERT_EQ(read(2, b, f), 0);
  // Flag 2 is missing from the result: the cache was asked for but not written, and the read still
  // succeeds without an error record.
  EXPECT_EQ(f, 1u);
  EXPECT_EQ(err_text(), "");
  sec_release_acl(&b);
  sec_acl_buffer_desc one = buf({0x85, 1, 2, 0, 0});
  // Called directly, the writer does report the refusal that the reader keeps to itself.
  EXPECT_EQ(sec__cache_aclbuffer(file.c_str(), &one, 1), 37);
  EXPECT_TRUE(err_is("2650-150"));
  std::free(one.value);
}

TEST_F(AclFiles, PathsAndUsers) {
  sec_acl_buffer_desc b;
  uint32_t f;
  // With a user given, the name must be a plain file name; one with a directory in it is an
  // argument error.
  EXPECT_EQ(sec_read_acl_file("a/b", "root", nullptr, 0, &b, &f), 4);
  EXPECT_TRUE(err_is("2650-165"));
  // An unknown user gives 15, while an empty user name is an argument error, 4.
  EXPECT_EQ(sec_read_acl_file("x", "no-such-user-here", nullptr, 0, &b, &f), 15);
  EXPECT_TRUE(err_is("2650-140"));
  EXPECT_EQ(sec_read_acl_file("x", "", nullptr, 0, &b, &f), 4);
  EXPECT_TRUE(err_is("2650-134"));
  EXPECT_EQ(sec_read_acl_file(nullptr, nullptr, nullptr, 0, &b, &f), 4);
  int32_t code = 0;
  EXPECT_EQ(sec_read_acl_file((dir + "/missing").c_str(), nullptr, nullptr, 0, &b, &f), 37);
  EXPECT_TRUE(err_text(&code).rfind("2650-135", 0) == 0);
  // The result says 37 for the file, and the record carries the more exact 105.
  EXPECT_EQ(code, 105);
  EXPECT_EQ(sec_read_acl_file(dir.c_str(), nullptr, nullptr, 0, &b, &f), 37);
  // Relative names are taken from the current directory.
  write(file, "o r\n");
  char cwd[4097];
  // The current directory belongs to the whole process, so it is saved here and restored below for
  // the other tests.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::string path;
  uid_t uid;
  EXPECT_EQ(sec__get_aclfname("x.acl", nullptr, &path, &uid), 0);
  EXPECT_EQ(path, file);
  EXPECT_EQ(sec_read_acl_file("x.acl", nullptr, nullptr, 0, &b, &f), 0);
  sec_release_acl(&b);
  ASSERT_EQ(chdir(cwd), 0);
  // The slash and 4096 letters make a path of 4097 characters, which is too long.
  EXPECT_EQ(sec__get_aclfname(("/" + std::string(4096, 'a')).c_str(), nullptr, &path, &uid), 105);
}

// A failure at each step of the cache writer leaves the old cache (or none) and no temporary.
int g_fail_step = 0, g_step = 0;
// One counter runs across all the replaced calls, so step 3 is the third call of any kind. With
// g_fail_step at 0 nothing fails, because the counter is at least 1 when compared.
bool step_fails() { return ++g_step == g_fail_step; }
int f_open(const char *p, int fl, mode_t m) {
  if (step_fails()) { errno = EACCES; return -1; }
  return ::open(p, fl, m);
}
ssize_t f_write(int fd, const void *b, size_t n) {
  // Fails as a short write, without -1 or errno, so the writer has to compare the count and not
  // just the sign.
  if (step_fails()) return static_cast<ssize_t>(n / 2);
  return ::write(fd, b, n);
}
int f_fsync(int fd) {
  if (step_fails()) { errno = EIO; return -1; }
  return ::fsync(fd);
}
int f_fchown(int fd, uid_t u, gid_t g) {
  if (step_fails()) { errno = EPERM; return -1; }
  return ::fchown(fd, u, g);
}
int f_fchmod(int fd, mode_t m) {
  if (step_fails()) { errno = EPERM; return -1; }
  return ::fchmod(fd, m);
}
int f_rename(const char *a, const char *b) {
  if (step_fails()) { errno = EXDEV; return -1; }
  return ::rename(a, b);
}

TEST_F(AclFiles, InjectedFailuresLeaveOldOrNewCache) {
  write(file, "n r\n", 0640);
  sec_acl_buffer_desc b = buf(encode({{1, "", {{1, ""}}}}));
  // Opening an existing cache takes two opens (the exclusive one finds it there).
  std::vector<const char *> fresh = {"2650-151", "2650-151", "2650-152", "2650-152", "2650-154", "2650-155", "2650-177"};
  std::vector<const char *> again = fresh;
  // One more open means eight steps instead of seven, with the additional message at the front.
  again.insert(again.begin(), "2650-151");
  for (bool old : {false, true}) {
    const std::vector<const char *> &msgs = old ? again : fresh;
    for (int step = 1; step <= static_cast<int>(msgs.size()); ++step) {
      SCOPED_TRACE(std::string(old ? "old cache, step " : "no cache, step ") + std::to_string(step));
      // Each round starts from the same directory, whatever the round before left there.
      unlink(cache.c_str());
      if (old) write(cache, "old", 0640);
      // Replaces all six calls at once, so that every step is counted, not just the failing one.
      acl__sys = {f_open, f_write, f_fsync, f_fchown, f_fchmod, f_rename};
      g_step = 0;
      g_fail_step = step;
      EXPECT_EQ(sec__cache_aclbuffer(file.c_str(), &b, 1), 37);
      EXPECT_TRUE(err_is(msgs[step - 1])) << err_text();
      acl__sys_reset();
      std::vector<std::string> want = {"x.acl"};
      if (old) want.push_back("x.acl.cacl");
      // The exact list of names shows that no temporary file was left behind.
      EXPECT_EQ(names(), want);
      if (old) {
        std::ifstream c(cache);
        std::string s((std::istreambuf_iterator<char>(c)), {});
        // The old content must survive whichever step fails.
        EXPECT_EQ(s, "old");
      }
    }
  }
  // Without a failure the new cache replaces the old, with the file's mode.
  ASSERT_EQ(sec__cache_aclbuffer(file.c_str(), &b, 1), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"x.acl", "x.acl.cacl"}));
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  // The mask removes the file type, leaving the permission bits, which must equal the 0640 of the
  // ACL file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, b.length);
  // Not forced, a newer cache stays.
  age(file, 1000);
  // 1 means that the existing cache was kept; it was written just now and the file is dated to
  // 1000.
  EXPECT_EQ(sec__cache_aclbuffer(file.c_str(), &b, 0), 1);
  std::free(b.value);
}

TEST_F(AclFiles, CacheWriterRefusesLinksAndLongNames) {
  write(file, "n r\n");
  write(dir + "/target", "keep");
  ASSERT_EQ(symlink((dir + "/target").c_str(), cache.c_str()), 0);
  sec_acl_buffer_desc b = buf(encode({{1, "", {{1, ""}}}}));
  // The link is refused even with force, and the content check below shows that nothing was
  // written through it.
  EXPECT_EQ(sec__cache_aclbuffer(file.c_str(), &b, 1), 37);
  EXPECT_TRUE(err_is("2650-149"));
  std::ifstream t(dir + "/target");
  std::string s((std::istreambuf_iterator<char>(t)), {});
  EXPECT_EQ(s, "keep");
  // The suffix .cacl adds five characters to these 4090, and the result is over the writer's
  // limit.
  std::string lng(4090, 'a');
  EXPECT_EQ(sec__cache_aclbuffer(lng.c_str(), &b, 1), 37);
  EXPECT_TRUE(err_is("2650-148"));
  sec_acl_buffer_desc empty{0, nullptr};
  // An empty buffer is nothing to cache, which is reported as 1 and not as an error.
  EXPECT_EQ(sec__cache_aclbuffer(file.c_str(), &empty, 1), 1);
  std::free(b.value);
}

}  // namespace

namespace {

TEST(AclDumps, BufferSubAclsAndEntries) {
  // The stated lengths follow from the layout: 10 + 7 = 17, 10 + 5 + 7 + 4 = 26 and 10 + 7 + 6 =
  // 23. 0x21 is r and q, and 3 is r and w.
  std::vector<uint8_t> v = encode({{1, "", {{1, ""}}}, {4, "unix", {{0x21, "bob"}}}, {16, "", {{3, "staff"}}}});
  sec_acl_buffer_desc b{static_cast<int32_t>(v.size()), v.data()};
  testing::internal::CaptureStderr();
  sec__dump_acl(&b);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "ACL (length = " + std::to_string(v.size()) + " byte(s)):\n\tversion = 1\n\tbyte order = 2\n\tsub-ACL count = 3\n"
            "\tSubacl:\n\t(length = 17 byte(s); type = 1; mech = ; ACLE count = 1)\n"
            "\t\ttype = n; permission = r\n"
            "\tSubacl:\n\t(length = 26 byte(s); type = 4; mech = unix; ACLE count = 1)\n"
            "\t\ttype = u; mech = unix; id = bob; permission = rq\n"
            "\tSubacl:\n\t(length = 23 byte(s); type = 16; mech = ; ACLE count = 1)\n"
            "\t\ttype = g; id = staff; permission = rw\n");
  std::vector<uint8_t> bad = {0x84, 1, 2, 0, 0};
  sec_acl_buffer_desc x{5, bad.data()};
  testing::internal::CaptureStderr();
  sec__dump_acl(&x);
  // Nothing of an invalid buffer is printed, just this one line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "The ACL provided is not valid!\n");
  // 0x4000 has no letter, so the dump shows the translator's message instead of an entry.
  sec_acle_desc a = entry(2, nullptr, nullptr, 0x4000);
  testing::internal::CaptureStderr();
  sec__dump_acle(&a, nullptr, "");
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 9), "2650-178 ");
}

}  // namespace

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

// Files of a user: a child process binds a private password file over /etc/passwd in a mount
// namespace of its own (the machine's user database stays untouched) and reports each case's
// result on a pipe, one line per case.
TEST_F(AclFiles, UserFiles) {
  std::string home = dir + "/home/";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  std::string passwd = dir + "/passwd";
  write(passwd, "tuser:x:4321:4321::" + home + ":/bin/sh\n");
  std::string f = home + "u.acl";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child cannot report through the test framework, whose results live in the parent, so it
  // answers with text on the pipe and with its exit status.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The mounts are made private before the bind; otherwise the new password file could spread to
    // the parent's namespace. Status 77 says that the system does not allow this.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    std::string out;
    // Prepares the file with a mode and an owner, reads it as tuser, and adds one line with the
    // result and the message number, which is empty on success.
    auto one = [&](const char *name, mode_t mode, uid_t owner) {
      write(f, "o r\n", mode);
      if (chown(f.c_str(), owner, owner) != 0) _exit(78);
      sec_acl_buffer_desc b{0, nullptr};
      uint32_t fl = 0;
      int rc = sec_read_acl_file(name, "tuser", nullptr, 0, &b, &fl);
      out += std::to_string(rc) + " " + err_text().substr(0, 8) + "\n";
      if (rc == 0) sec_release_acl(&b);
    };
    // The accepted case comes first; the next two change the mode or the owner alone, so each
    // refusal has one cause.
    one("u.acl", 0644, 4321);
    one("u.acl", 0664, 4321);
    one("u.acl", 0644, 0);
    one("a/u.acl", 0644, 4321);
    std::string path;
    uid_t uid = 0;
    int prc = sec__get_aclfname("u.acl", "tuser", &path, &uid);
    out += std::to_string(prc) + " " + path + " " + std::to_string(uid) + "\n";
    (void)!::write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run twice.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  // Waits only after the pipe is drained, so the child cannot block on a full pipe while the
  // parent waits for it.
  waitpid(pid, &st, 0);
  // A missing privilege skips the test; any other status, such as 78 for a failed chown, makes it
  // fail.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // One line for each case: accepted, refused for group write permission, refused for another
  // owner, refused for the directory in the name, and finally the path and user id taken from the
  // private password file.
  EXPECT_EQ(got, "0 \n36 2650-141\n36 2650-141\n4 2650-165\n0 " + home + "u.acl 4321\n");
}

}  // namespace
