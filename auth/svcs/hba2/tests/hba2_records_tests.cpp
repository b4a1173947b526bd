// The version-two records against one table of byte fixtures (records_fixtures.txt, which the
// Python encoder makes independently): every writer case makes its fixture's bytes, every
// fixture reads back with the result its line names, and what reads back writes the
// canonical bytes again.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hba2_test_util.h"
#include "vn/hba2_rec.h"

namespace {

using Bytes = std::vector<unsigned char>;
// One line of the fixture file. expect is "ok" or the decimal code the reader must return; bytes
// is the encoded record, which serves both as input for the readers and as the expected output of
// the writers.
struct Fixture {
  std::string expect;
  Bytes bytes;
};

// Parses the file once, on first use, into a map that the tests share. A line holds a name, the
// expected result and the bytes in hex, separated by blanks, so "x ok 0aff" becomes the two bytes
// 0x0a and 0xff. Looking up a missing name with at() throws, which fails the test that asked.
const std::map<std::string, Fixture> &fixtures() {
  static const std::map<std::string, Fixture> all = [] {
    std::map<std::string, Fixture> m;
    std::ifstream in(HBA2_FIXTURES);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string name, expect, hex;
      s >> name >> expect >> hex;
      Bytes b;
      // Takes two digits at a time; the bound i + 1 keeps substr from starting on a lone last
      // digit.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
      m[name] = {expect, b};
    }
    return m;
  }();
  return all;
}

// The stored length counts the 0 byte: "alice" gives 6. The copy is on the heap because the
// records built here go to an hba2_release_ call.
sec_buffer_desc text(const char *s) {
  return {int32_t(std::strlen(s) + 1), strdup(s)};
}
sec_buffer_desc bytes(std::initializer_list<unsigned char> b) {
  auto *p = static_cast<unsigned char *>(std::malloc(b.size()));
  std::copy(b.begin(), b.end(), p);
  return {int32_t(b.size()), p};
}
hba_hostid_desc hostid(uint32_t type, const char *s) { return {type, uint32_t(std::strlen(s) + 1), strdup(s)}; }

// Copies the bytes out and frees the writer's buffer. Call it once for each successful write; out
// keeps its old pointer and length, so the pointer must not be used again.
Bytes take(sec_buffer_desc &out) {
  Bytes b(static_cast<unsigned char *>(out.value), static_cast<unsigned char *>(out.value) + out.length);
  std::free(out.value);
  return b;
}

// A credential with its fields filled except the session key, which the server case adds. Time and
// nonce are fixed so that the output is the same on each run, and the default nonce has eight
// different bytes, so a wrong byte order would show. The node id is set whatever the flags are,
// which lets the cases show that the flags decide whether it is written.
hba2_cred_desc cred(uint32_t flags, int64_t time = 1700000000, uint64_t nonce = 0x0102030405060708ull) {
  hba2_cred_desc c{};
  c.magic = HBA2_C_CREDS_MAGIC;
  c.version = 1;
  c.flags = flags;
  c.resolution = 1;
  c.time = time;
  c.nonce = nonce;
  c.owner = text("alice");
  c.node_id = hostid(4, "0x00000000deadbeef");
  c.hosts.count = 1;
  c.hosts.ids = static_cast<hba_hostid_desc *>(std::calloc(1, sizeof(hba_hostid_desc)));
  c.hosts.ids[0] = hostid(1, "node1");
  c.target_name = text("svc");
  c.target_host = hostid(1, "node2");
  return c;
}

// How our writers make each writer fixture.
const std::map<std::string, std::function<int(sec_buffer_desc *)>> &writers() {
  static const std::map<std::string, std::function<int(sec_buffer_desc *)>> w = {
      {"ccdb_example",
       [](sec_buffer_desc *o) {
         hba2_ccdb_desc c{HBA2_C_CCDB_MAGIC, 1, 0, bytes({1, 2, 3}), bytes({0xaa, 0xbb})};
         // The result is kept over the release: the record's own buffers are freed, while the
         // written bytes in o go to the caller.
         int rc = hba2_marshal_ccdb(&c, o);
         hba2_release_ccdb(&c);
         return rc;
       }},
      {"request_empty",
       [](sec_buffer_desc *o) {
         hba2_request_desc r{};
         return hba2_marshal_request(&r, o);
       }},
      {"request_full",
       [](sec_buffer_desc *o) {
         hba2_request_desc r{HBA2_C_REQUEST_MAGIC, 1, HBA2_C_REQ_ADDR, text("kvqd"), text("node2"), bytes({1, 2})};
         int rc = hba2_marshal_request(&r, o);
         hba2_release_request(&r);
         return rc;
       }},
      {"reply_then",
       [](sec_buffer_desc *o) {
         hba2_reply_desc r{HBA2_C_REPLY_MAGIC, 1, 0, 0, nullptr, 43200, text("alice"), text("node1"),
                           bytes({0x11, 0x22}), bytes({0x33})};
         int rc = hba2_marshal_reply(&r, o);
         hba2_release_reply(&r);
         return rc;
       }},
      {"reply_no_context",
       [](sec_buffer_desc *o) {
         // Empty context and credential buffers, with -1 where reply_then has 43200.
         hba2_reply_desc r{HBA2_C_REPLY_MAGIC, 1, 0, 0, nullptr, -1, text("alice"), text("node1"), {}, {}};
         int rc = hba2_marshal_reply(&r, o);
         hba2_release_reply(&r);
         return rc;
       }},
      {"cred_client_nodeid", [](sec_buffer_desc *o) {
         auto c = cred(0x10000004);
         int rc = hba2_marshal_cred(&c, o);
         hba2_release_cred(&c);
         return rc;
       }},
      {"cred_nodeid_flag_alone", [](sec_buffer_desc *o) {
         // The node id is present in memory but the client flag 0x10000000 is not set, so the
         // writer must leave it out.
         auto c = cred(0x4);
         int rc = hba2_marshal_cred(&c, o);
         hba2_release_cred(&c);
         return rc;
       }},
      {"cred_server", [](sec_buffer_desc *o) {
         auto c = cred(0x20000000);
         c.skey = bytes({0x55, 0x66, 0x77});
         int rc = hba2_marshal_cred(&c, o);
         hba2_release_cred(&c);
         return rc;
       }},
      {"cred_time_nonce_extremes", [](sec_buffer_desc *o) {
         // -1 and ~0ull both have all 64 bits set, which would expose a value cut to 32 bits on
         // the way.
         auto c = cred(0x10000000, -1, ~0ull);
         int rc = hba2_marshal_cred(&c, o);
         hba2_release_cred(&c);
         return rc;
       }},
  };
  return w;
}

// Each writer's name is also its fixture's name, so a new writer needs a line in the fixture file.
TEST(Hba2Records, WritersMakeTheFixtureBytes) {
  for (const auto &[name, make] : writers()) {
    SCOPED_TRACE(name);
    sec_buffer_desc out{0, nullptr};
    ASSERT_EQ(make(&out), 0);
    EXPECT_EQ(take(out), fixtures().at(name).bytes);
  }
  // Fixed sizes, so that a change made to both the encoder and the writer still gets noticed.
  EXPECT_EQ(fixtures().at("ccdb_example").bytes.size(), 49u);
  EXPECT_EQ(fixtures().at("request_empty").bytes.size(), 50u);
}

// Reads a fixture with the reader its name names and writes what it read again.
int read_and_rewrite(const std::string &name, const Bytes &b, Bytes *again) {
  sec_buffer_desc in{int32_t(b.size()), const_cast<unsigned char *>(b.data())};
  sec_buffer_desc out{0, nullptr};
  int rc;
  // rfind with position 0 tests for a prefix: "request_full" goes to the request reader. Names
  // with none of the three prefixes are read as credentials, so a fixture's name must begin with
  // its record kind.
  if (name.rfind("request", 0) == 0) {
    hba2_request_desc r;
    // rc holds the reader's result alone. If writing again fails, again stays empty and the
    // caller's comparison of bytes reports it.
    if (!(rc = hba2_unmarshal_request(&in, &r)) && !hba2_marshal_request(&r, &out)) *again = take(out);
    // Runs after a refused read too, so a reader must leave its record fit for release even when
    // it returns an error.
    hba2_release_request(&r);
  } else if (name.rfind("reply", 0) == 0) {
    hba2_reply_desc r;
    if (!(rc = hba2_unmarshal_reply(&in, &r)) && !hba2_marshal_reply(&r, &out)) *again = take(out);
    hba2_release_reply(&r);
  } else if (name.rfind("ccdb", 0) == 0) {
    hba2_ccdb_desc r;
    if (!(rc = hba2_unmarshal_ccdb(&in, &r)) && !hba2_marshal_ccdb(&r, &out)) *again = take(out);
    hba2_release_ccdb(&r);
  } else {
    hba2_cred_desc r;
    if (!(rc = hba2_unmarshal_cred(&in, &r)) && !hba2_marshal_cred(&r, &out)) *again = take(out);
    hba2_release_cred(&r);
  }
  return rc;
}

// Checks that reading tolerates more forms than writing produces: fields in another order, a
// missing end, trailing bytes or an unknown label are accepted, and writing the result again gives
// the bytes of request_full. A fixture not in the table must reproduce itself.
TEST(Hba2Records, EveryFixtureReadsBackAsItsLineSays) {
  // Fixtures whose canonical form is another fixture's bytes.
  const std::map<std::string, std::string> canonical = {{"request_reordered", "request_full"},
                                                        {"request_no_end", "request_full"},
                                                        {"request_trailing", "request_full"},
                                                        {"request_unknown_label", "request_full"}};
  for (const auto &[name, f] : fixtures()) {
    SCOPED_TRACE(name);
    Bytes again;
    int rc = read_and_rewrite(name, f.bytes, &again);
    if (f.expect != "ok") {
      EXPECT_EQ(rc, std::stoi(f.expect));
      continue;
    }
    ASSERT_EQ(rc, 0);
    auto c = canonical.find(name);
    EXPECT_EQ(again, fixtures().at(c == canonical.end() ? name : c->second).bytes);
  }
}

// Message 2649-100 comes with code 4 for a request and 13 for a credential, so the cases check the
// code and the message separately.
TEST(Hba2Records, RefusalsNameTheirMessage) {
  struct Case {
    const char *fixture;
    int code;
    const char *text;
  } cases[] = {
      {"request_name_twice", 4, "2649-100"},
      {"reply_starts_end_label", 4, "2649-136"},
      {"cred_two_target_hosts", 13, "2649-100"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture);
    Bytes again;
    EXPECT_EQ(read_and_rewrite(c.fixture, fixtures().at(c.fixture).bytes, &again), c.code);
    // The text and code describe the latest error, so they are fetched directly after the call
    // that failed. The recorded code must agree with the returned one.
    int code = 0;
    std::string t = hba2_error_text(&code);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    if (std::string(c.fixture) == "request_name_twice") {
      EXPECT_NE(t.find("hba2_unmarshal_request"), std::string::npos);
    }
  }
  // A zero-length buffer is refused before anything is read.
  unsigned char one = 0;
  // The pointer is valid, so only the length can cause the refusal.
  sec_buffer_desc empty{0, &one};
  hba2_request_desc r;
  EXPECT_EQ(hba2_unmarshal_request(&empty, &r), 4);
  EXPECT_NE(hba2_error_text().find("2649-101"), std::string::npos);
}

TEST(Hba2Records, NodeIdAndExtremesTravelAsTheFlagsSay) {
  const Bytes &b = fixtures().at("cred_time_nonce_extremes").bytes;
  sec_buffer_desc in{int32_t(b.size()), const_cast<unsigned char *>(b.data())};
  hba2_cred_desc c;
  ASSERT_EQ(hba2_unmarshal_cred(&in, &c), 0);
  EXPECT_EQ(c.time, -1);
  EXPECT_EQ(c.nonce, ~0ull);
  EXPECT_EQ(c.node_id.text, nullptr);  // not written without the client flag and 0x4
  hba2_release_cred(&c);

  const Bytes &n = fixtures().at("cred_client_nodeid").bytes;
  sec_buffer_desc in2{int32_t(n.size()), const_cast<unsigned char *>(n.data())};
  ASSERT_EQ(hba2_unmarshal_cred(&in2, &c), 0);
  ASSERT_NE(c.node_id.text, nullptr);
  EXPECT_STREQ(c.node_id.text, "0x00000000deadbeef");
  EXPECT_EQ(c.node_id.type, 4u);
  hba2_release_cred(&c);
}

// The level-8 exit record carries the length written, never the bytes.
std::vector<std::pair<uint32_t, int32_t>> g_trace;
// The hook is a plain function pointer and its lambda can capture nothing, which is why the
// records collect in a global.
TEST(Hba2Records, WriterTraceCarriesLengthsOnly) {
  hba2__trace_hook = [](uint32_t id, int, int32_t len) { g_trace.push_back({id, len}); };
  sec_buffer_desc out{0, nullptr};
  ASSERT_EQ(writers().at("reply_then")(&out), 0);
  // Taken before the buffer is freed, for comparison with the length in the exit record.
  size_t n = size_t(out.length);
  take(out);
  hba2__trace_hook = nullptr;
  ASSERT_EQ(g_trace.size(), 2u);
  // Identifiers come in groups of six from 436. The reply writer's group starts at 448, its entry;
  // the successful exit is 448 + 5 = 453.
  EXPECT_EQ(g_trace[0].first, 448u);
  EXPECT_EQ(g_trace[1].first, 453u);
  EXPECT_EQ(size_t(g_trace[1].second), n);
}

TEST(Hba2Records, WriterRefusals) {
  sec_buffer_desc out{0, nullptr};
  EXPECT_EQ(hba2_marshal_ccdb(nullptr, &out), 4);
  hba2_ccdb_desc c{};
  EXPECT_EQ(hba2_marshal_ccdb(&c, nullptr), 4);
  // A text without its 0 byte within its stored length is not written.
  char raw[3] = {'a', 'b', 'c'};
  hba2_request_desc r{};
  // raw is on the stack, so this request must not be given to hba2_release_request.
  r.target_name = {3, raw};
  EXPECT_NE(hba2_marshal_request(&r, &out), 0);
  // A refused write leaves no buffer behind, so there is nothing to free.
  EXPECT_EQ(out.value, nullptr);
}

}  // namespace
