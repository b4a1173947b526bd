// The trusted host list through its calls: writing, replacing and reading back entries, the
// recovery file, files that are not lists, and the cache reloading under readers.
#include "vn/sec_hbafiles.h"
#include "vn/sec_thl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vn/sec_hostkey.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The eight head bytes are followed by n bytes of fill, so the default token is 48 bytes long. The
// second byte carries kind: 2 is accepted below, while 1 makes a private-key token, which adding
// to a list answers with 27 and reading from a file with 21.
Bytes token(uint8_t fill, size_t n = 40, int kind = 2) {
  Bytes t(8 + n, fill);
  const uint8_t head[] = {0, uint8_t(kind), 0, 1, 0, 0, 0x20, 0x02};
  std::copy(std::begin(head), std::end(head), t.begin());
  return t;
}

// Appends the high byte first, through shifts of 24, 16, 8 and 0, so the expected bytes do not
// depend on the byte order of the machine.
void be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A record as the format describes it, written here independently of the library.
Bytes record(const std::string& name, const Bytes& tok, uint32_t active = 0, uint32_t type = 1) {
  // Seven 32-bit words make the 28-byte header, then come the name with its 0 byte and the token.
  // For "h" and a default token, nl is 2 and il is 48: the first word is 78, the whole record, and
  // the second is 50, the part after the header. The refusal cases patch these words by offset, so
  // their order matters there too.
  Bytes r;
  uint32_t nl = uint32_t(name.size() + 1), il = uint32_t(tok.size());
  be32(r, 28 + nl + il);
  be32(r, nl + il);
  be32(r, 0x54484C45);
  be32(r, active);
  be32(r, type);
  be32(r, il);
  be32(r, nl);
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(0);
  r.insert(r.end(), tok.begin(), tok.end());
  return r;
}

// The environment variable that names the list belongs to the whole process, so two of these must
// not be in use at once. Tests that need several lists let one go out of scope before making the
// next.
struct Dir {
  // Must stay ahead of d: members are initialized in declaration order, and d takes its value from
  // root.path().
  vn_test::RunRoot root{"vn_thl_", vn_test::RunRoot::Env::kLeave};
  std::string d = root.path(), list;
  Dir() {
    list = d + "/vn_has.thl";
    setenv("VNSEC_TESTING_THL_FILE", list.c_str(), 1);
  }
  ~Dir() {
    unsetenv("VNSEC_TESTING_THL_FILE");
    if (!root.remove()) ADD_FAILURE();
  }
  void write(const Bytes& b) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the library is asked to read it.
    std::ofstream(list, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // A missing file also gives an empty result, so a test that must tell missing from empty uses
  // exists().
  Bytes read() const {
    std::ifstream in(list, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }
};

Bytes lookup(const char* host, int* rc) {
  sec_buffer_desc t{0, nullptr};
  *rc = sec_get_host_token(host, &t);
  Bytes b;
  // The token is copied out before the release below, so callers can compare it without owning the
  // library's buffer.
  if (*rc == 0) b.assign(static_cast<uint8_t*>(t.value), static_cast<uint8_t*>(t.value) + t.length);
  sec_release_host_token(&t);
  return b;
}

// Writes entries through the library, unlike the overload above, which only builds the expected
// bytes. Entries are taken by value because the descriptor needs a writable data pointer. The
// first failing add ends the call with its code before anything is written, and the list built so
// far is released on both ways out.
int record(std::vector<std::pair<std::string, Bytes>> entries) {
  sec_thlist_t l = nullptr;
  for (auto& [n, t] : entries) {
    sec_buffer_desc b{int32_t(t.size()), t.data()};
    if (int rc = sec_add_host_token_to_list(n.c_str(), &b, &l)) {
      sec_release_thl_list(l);
      return rc;
    }
  }
  int rc = sec_rec_thl_list(l);
  sec_release_thl_list(l);
  return rc;
}

TEST(TrustedHostList, AddReplaceReadBack) {
  Dir dir;
  Bytes a = token(0xAA), b = token(0xBB);
  // No identity type is passed here; the byte comparison further down expects the library to have
  // stored the two addresses as type 2 and the host name as type 1.
  ASSERT_EQ(record({{"node1.example", a}, {"10.0.0.1", a}, {"fe80::1", a}}), 0);
  int rc;
  EXPECT_EQ(lookup("node1.example", &rc), a);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lookup("NODE1.Example", &rc), a);  // without case
  EXPECT_EQ(lookup("node2", &rc), Bytes());
  EXPECT_EQ(rc, 16);
  // The identity written again takes its new token in its place; the others stay.
  ASSERT_EQ(record({{"Node1.example", b}, {"node2", b}}), 0);
  EXPECT_EQ(lookup("node1.example", &rc), b);
  EXPECT_EQ(lookup("10.0.0.1", &rc), a);
  EXPECT_EQ(lookup("node2", &rc), b);
  // The replaced record keeps its first position but takes the spelling of the new entry,
  // "Node1.example" with a capital N.
  Bytes want = record("Node1.example", b);
  for (const Bytes& r : {record("10.0.0.1", a, 0, 2), record("fe80::1", a, 0, 2), record("node2", b)})
    want.insert(want.end(), r.begin(), r.end());
  EXPECT_EQ(dir.read(), want);
  struct stat st;
  ASSERT_EQ(stat(dir.list.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(dir.exists(dir.list + ".tmp"));
  EXPECT_FALSE(dir.exists(dir.list + ".cir"));
}

TEST(TrustedHostList, WithdrawnAndRepeatedRecords) {
  Dir dir;
  Bytes a = token(1), b = token(2), c = token(3);
  // An active word of 1 marks the record as withdrawn; looking it up gives 16, the same answer as
  // for a host that is not listed.
  Bytes f = record("gone", a, 1);
  for (const Bytes& r : {record("twice", b), record("TWICE", c)}) f.insert(f.end(), r.begin(), r.end());
  dir.write(f);
  int rc;
  lookup("gone", &rc);
  EXPECT_EQ(rc, 16);
  EXPECT_EQ(lookup("twice", &rc), b);  // the first record counts
  // A write drops withdrawn and repeated records.
  ASSERT_EQ(record({{"new", a}}), 0);
  Bytes want = record("twice", b);
  Bytes n = record("new", a);
  want.insert(want.end(), n.begin(), n.end());
  EXPECT_EQ(dir.read(), want);
}

TEST(TrustedHostList, RecoveryName) {
  Dir dir;
  char buf[4200];
  ASSERT_NE(sec__thl_recovery_path(buf, sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), dir.list + ".cir");
  // A recovery file this writer did not make stays: it reports another update that did not
  // finish.
  { std::ofstream(dir.list + ".cir"); }
  ASSERT_EQ(record({{"host", token(5)}}), 0);
  EXPECT_TRUE(dir.exists(dir.list + ".cir"));
  // Removed so that the last check of this test can find only a recovery file left by the failing
  // write.
  unlink((dir.list + ".cir").c_str());
  // A write that fails leaves the list as it was and no recovery file of its own.
  sec__replace_fault = [](int step, const char*) { return step == SEC_STEP_RENAME ? EIO : 0; };
  Bytes before = dir.read();
  // The injected EIO strikes at the rename step and the other steps report 0, so the write has to
  // undo its preparations without having replaced the list.
  EXPECT_NE(record({{"host", token(6)}}), 0);
  // The hook is global to the process; left set, it would make the writes of later tests fail as
  // well.
  sec__replace_fault = nullptr;
  EXPECT_EQ(dir.read(), before);
  EXPECT_FALSE(dir.exists(dir.list + ".cir"));
}

TEST(TrustedHostList, FilesThatAreNotListsAreRefused) {
  Bytes good = record("h", token(9));
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // Overwrites one big-endian header word in place: offset 0 is the record size, 4 the length
  // after the header, 8 the magic, 12 active, 16 the type, 20 the token length and 24 the name
  // length.
  auto set32 = [](Bytes b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    return b;
  };
  Bytes noZero = good;
  noZero[28 + 1] = 'x';  // the name's 0 byte
  Bytes zeroInside = record("ab", token(9));
  // The name's closing 0 at offset 30 stays, so the stated name length of 3 still fits and the
  // early 0 is the one thing wrong.
  zeroInside[28] = 0;
  // Each case spoils one property of a record that is otherwise well formed. The good record has
  // 78 bytes, so a size of 79 runs past the file and a size of 12 cannot hold the 28-byte header.
  // Token and name lengths of 1000 and 2 add up to 1002 where the record has 50.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"truncated header", cut(good, 20)},
      {"truncated token", cut(good, good.size() - 1)},
      {"record size below the header", set32(good, 0, 12)},
      {"record size beyond the file", set32(good, 0, uint32_t(good.size() + 1))},
      {"length disagrees", set32(good, 4, 3)},
      {"bad magic", set32(good, 8, 0x12345678)},
      {"active neither 0 nor 1", set32(good, 12, 7)},
      {"unknown identity type", set32(good, 16, 9)},
      {"counts beyond the record", set32(set32(good, 20, 1000), 24, 2)},
      {"name without its 0 byte", noZero},
      {"0 byte inside the name", zeroInside},
      {"token of a private key", record("h", token(9, 40, 1))},
      {"token too short for its header", record("h", Bytes{0, 2, 0, 1})},
      {"trailing bytes", [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dir dir;
    dir.write(c.bytes);
    int rc;
    lookup("h", &rc);
    EXPECT_EQ(rc, 21);
    // A writer does not rewrite what it cannot read.
    EXPECT_EQ(record({{"other", token(1)}}), 21);
    EXPECT_EQ(dir.read(), c.bytes);
  }
  Dir dir;
  {
    std::ofstream big(dir.list, std::ios::binary);
    // Seeking to the limit and writing one byte there makes the file one byte longer than
    // SEC_THL_FILE_MAX without writing out the rest.
    big.seekp(SEC_THL_FILE_MAX);
    big.put(0);
  }
  int rc;
  lookup("h", &rc);
  EXPECT_EQ(rc, 21);
  unlink(dir.list.c_str());
  lookup("h", &rc);
  EXPECT_EQ(rc, 21);  // missing
}

TEST(TrustedHostList, BadArguments) {
  Dir dir;
  sec_thlist_t l = nullptr;
  Bytes priv = token(1, 40, 1);
  sec_buffer_desc b{int32_t(priv.size()), priv.data()};
  EXPECT_EQ(sec_add_host_token_to_list("h", &b, &l), 27);
  // The token is still the private one, so the answer 4 instead of 27 shows that the empty name is
  // checked first.
  EXPECT_EQ(sec_add_host_token_to_list("", &b, &l), 4);
  EXPECT_EQ(sec_rec_thl_list(nullptr), 4);
  sec_buffer_desc t{0, nullptr};
  EXPECT_EQ(sec_get_host_token(nullptr, &t), 4);
}

// ---- The daemon's merge of a listing (sec_upd_thl_from_list) ----

// A listing by hand, as a caller may build it: elements without a host name among them.
struct Listing {
  std::vector<sec_thlist_desc> nodes;
  std::vector<std::string> names;
  std::vector<Bytes> toks;
  // The vectors get their full size up front because the nodes hold raw pointers into all three;
  // growing one later could leave these dangling. For the same reason a copy of a Listing would
  // still link into the original. A null name stays a null stl_hostname, while "" becomes a
  // pointer to an empty string, so both kinds of unnamed element can be built.
  Listing(const std::vector<std::pair<const char*, Bytes>>& e) : nodes(e.size()), names(e.size()), toks(e.size()) {
    for (size_t i = 0; i < e.size(); ++i) {
      toks[i] = e[i].second;
      if (e[i].first) names[i] = e[i].first;
      nodes[i].stl_hostname = e[i].first ? names[i].data() : nullptr;
      nodes[i].stl_id = {int32_t(toks[i].size()), toks[i].data()};
      nodes[i].stl_next = i + 1 < e.size() ? &nodes[i + 1] : nullptr;
      nodes[i].stl_prev = i ? &nodes[i - 1] : nullptr;
    }
  }
  sec_thlist_t head() { return nodes.empty() ? nullptr : &nodes[0]; }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The first of two tokens of one host; a listed host replaced in its place; new hosts after the
// existing records; withdrawn records dropped; elements without a name passed over; a file
// without records; the list left 0444 with no temporary.
TEST(TrustedHostListMerge, MergeRules) {
  // Token w is given only to withdrawn records and unnamed elements, so its bytes must not turn up
  // in any expected file.
  const Bytes a = token(0xa), a2 = token(0xa2), c = token(0xc), c2 = token(0xc2), d = token(0xd), d2 = token(0xd2),
              w = token(0xe);
  // In the first case hostA and hostC keep their places with a2 and c2, the address is not in the
  // listing and stays as it was, and hostD is appended with d. HOSTD is the same host without
  // case, so d2 is ignored.
  const struct {
    const char* what;
    Bytes file;
    std::vector<std::pair<const char*, Bytes>> listing;
    Bytes want;
  } cases[] = {
      {"merge over records",
       cat({record("hostA", a), record("gone", w, 1), record("hostC", c), record("10.0.0.1", a, 0, 2)}),
       {{"hostC", c2}, {"hostD", d}, {nullptr, w}, {"HOSTD", d2}, {"", w}, {"hostA", a2}},
       cat({record("hostA", a2), record("hostC", c2), record("10.0.0.1", a, 0, 2), record("hostD", d)})},
      {"a list without records", {}, {{"fe80::1", d}, {"hostD", d}}, cat({record("fe80::1", d, 0, 2), record("hostD", d)})},
      {"only withdrawn records", record("gone", w, 1), {{"hostC", c}}, record("hostC", c)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Dir dir;
    // The list exists before each merge, if need be with zero bytes; the next test covers a list
    // that is missing.
    dir.write(k.file);
    Listing l(k.listing);
    EXPECT_EQ(sec_upd_thl_from_list(l.head()), 0);
    EXPECT_EQ(dir.read(), k.want);
    struct stat st;
    ASSERT_EQ(stat(dir.list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_FALSE(dir.exists(dir.list + ".tmp"));
    EXPECT_FALSE(dir.exists(dir.list + ".cir"));
  }
}

// No listing: 4; only unnamed elements: nothing written; a missing list is created; a damaged
// list and a private-key token change nothing (one write or none).
TEST(TrustedHostListMerge, ResultsAndNoPartialWrite) {
  Dir dir;
  EXPECT_EQ(sec_upd_thl_from_list(nullptr), 4);
  Listing unnamed({{nullptr, token(1)}});
  EXPECT_EQ(sec_upd_thl_from_list(unnamed.head()), 0);
  EXPECT_FALSE(dir.exists(dir.list));
  Listing one({{"h1", token(1)}});
  EXPECT_EQ(sec_upd_thl_from_list(one.head()), 0);
  EXPECT_EQ(dir.read(), record("h1", token(1)));
  // The valid h2 stands ahead of the private-key token of h3, so a merge that wrote entry by entry
  // would leave h2 in the file.
  Listing bad({{"h2", token(2)}, {"h3", token(3, 40, 1)}});
  EXPECT_EQ(sec_upd_thl_from_list(bad.head()), 27);
  EXPECT_EQ(dir.read(), record("h1", token(1)));
  Bytes damaged = record("h1", token(1));
  damaged.resize(damaged.size() - 3);
  unlink(dir.list.c_str());
  dir.write(damaged);
  EXPECT_EQ(sec_upd_thl_from_list(one.head()), 21);
  EXPECT_EQ(dir.read(), damaged);
}

// The destructor also runs when an ASSERT leaves the test early. Tests declare the Cache after the
// Dir, so it is destroyed while the list's folder and the environment variable are still there.
struct Cache {
  sec_thlcache_desc c{};
  ~Cache() { sec_destroy_thl_cache(&c); }
};

TEST(TrustedHostListCache, LoadsAndFollowsTheFile) {
  Dir dir;
  Cache k;
  // Despite the error code the cache is usable: the lookup that follows answers 16, host not
  // found.
  EXPECT_EQ(sec_init_thl_cache(&k.c), 21);  // no list yet: empty
  sec_buffer_desc t{0, nullptr};
  EXPECT_EQ(sec_get_host_token_from_cache("h", &k.c, &t), 16);
  ASSERT_EQ(record({{"h", token(7)}, {"10.1.1.1", token(8)}}), 0);
  // The caller takes the read lock around the reload and gives it back afterwards.
  sec__lock_read(&k.c.stc_mutex);
  EXPECT_EQ(sec__get_thl_cache(&k.c), 0);
  sec__unlock_read(&k.c.stc_mutex);
  EXPECT_NE(k.c.stc_rstamp, 0);
  ASSERT_EQ(sec_get_host_token_from_cache("H", &k.c, &t), 0);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(t.value), static_cast<uint8_t*>(t.value) + t.length), token(7));
  sec_release_host_token(&t);
  // An unchanged file is not read again.
  time_t r = k.c.stc_rstamp;
  // The pointer is compared besides the stamp because time_t counts whole seconds, and a second
  // load within the same second could leave the stamp equal.
  void* before = k.c.stc_cache;
  EXPECT_EQ(sec__get_thl_cache(&k.c), 0);
  EXPECT_EQ(k.c.stc_cache, before);
  EXPECT_EQ(k.c.stc_rstamp, r);
  // A file that cannot be read keeps what the cache held; a removed list trusts no one.
  dir.write(Bytes{1, 2, 3});
  // An unreadable list and a missing one both return 21 here; the lookups after each tell them
  // apart, with 0 for the kept entry and 16 for the emptied cache.
  EXPECT_EQ(sec__get_thl_cache(&k.c), 21);
  EXPECT_EQ(sec_get_host_token_from_cache("h", &k.c, &t), 0);
  sec_release_host_token(&t);
  unlink(dir.list.c_str());
  EXPECT_EQ(sec__get_thl_cache(&k.c), 21);
  EXPECT_EQ(sec_get_host_token_from_cache("h", &k.c, &t), 16);
}

TEST(TrustedHostListCache, ReloadUnderEightReadersHandsOutWholeTokens) {
  Dir dir;
  // The tokens differ in fill and in length, 308 and 128 bytes, so a buffer mixing the length of
  // one with the bytes of the other equals neither and is counted as bad.
  Bytes a = token(0x11, 300), b = token(0x22, 120);
  ASSERT_EQ(record({{"peer", a}}), 0);
  Cache k;
  ASSERT_EQ(sec_init_thl_cache(&k.c), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seenA{0}, seenB{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        sec_buffer_desc t{0, nullptr};
        // The peer is listed in every version of the file, so any failure means that a reader met
        // the cache in the middle of a reload.
        if (sec_get_host_token_from_cache("PEER", &k.c, &t) != 0) {
          ++bad;
          continue;
        }
        Bytes got(static_cast<uint8_t*>(t.value), static_cast<uint8_t*>(t.value) + t.length);
        sec_release_host_token(&t);
        if (got == a) ++seenA;
        else if (got == b) ++seenB;
        else ++bad;
      }
    });
  // Even rounds write b and odd rounds write a. The list starts with a, so the first round is
  // already a change and each later one changes it again.
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(record({{"peer", round % 2 ? a : b}}), 0);
    sec__lock_read(&k.c.stc_mutex);  // as the refresher does
    EXPECT_EQ(sec__get_thl_cache(&k.c), 0);
    sec__unlock_read(&k.c.stc_mutex);
  }
  // Readers loop until they see this flag, so it must be set before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // Seeing both tokens proves that lookups really ran across reloads; without this, readers that
  // did nothing would also pass with no bad results.
  EXPECT_GT(seenA, 0);
  EXPECT_GT(seenB, 0);
}

}  // namespace
