// End to end: host-based authentication version two through vnguardds of private run roots
// (bootstrap mode), with the client half the plug-in uses. Clients are this test process
// (root) and children of it dropped to uid 65534. Forged context blocks come from an encoder
// of this file, signed with OpenSSL (RSASSA-PKCS1-v1_5 over SHA-256) on the daemons' keys.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "vn/hba2_client.h"
#include "vn/hba_rec.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"
#include "hba_hosts.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;
using Bytes = std::string;

using hba_test::hex;
using hba_test::holds;
using hba_test::host_name;

std::string error_text() {
  cu_error_t *e = nullptr;
  char *m = nullptr;
  std::string s;
  if (cu_get_error_1(&e) == 0 && e && cu_get_errmsg_1(e, &m) == 0 && m) s = m;
  cu_rel_errmsg_1(m);
  cu_rel_error_1(e);
  return s;
}

// One answer of the client half, flattened so that a child can send it through a pipe.
struct Answer {
  int rc = -1;
  int32_t ctx = 0;
  uint32_t flags = 0;
  std::string name, host, identity, error;
  Bytes skey, ccdb;
};

Answer take(int rc, hba2_client_result_desc &r) {
  Answer a;
  a.rc = rc;
  a.ctx = r.ctx_lifetime;
  a.flags = r.flags;
  if (r.name) a.name = r.name;
  if (r.host) a.host = r.host;
  if (r.identity) a.identity = r.identity;
  if (r.skey.value) a.skey.assign(static_cast<const char *>(r.skey.value), static_cast<size_t>(r.skey.length));
  if (r.ccdb.value) a.ccdb.assign(static_cast<const char *>(r.ccdb.value), static_cast<size_t>(r.ccdb.length));
  if (rc) a.error = error_text();
  hba2_client_release(&r);
  return a;
}
Answer acquire(const std::string &service, const std::string &host, uint32_t flags = 0) {
  hba2_client_result_desc r;
  int rc = hba2_client_acquire(service.c_str(), host.c_str(), flags, &r);
  return take(rc, r);
}
Answer authenticate(const Bytes &ccdb) {
  hba2_client_result_desc r;
  int rc = hba2_client_authenticate(ccdb.data(), ccdb.size(), &r);
  return take(rc, r);
}
Answer verify_server(const Bytes &ccdb, const char *service, const char *host) {
  hba2_client_result_desc r;
  int rc = hba2_client_verify_server(ccdb.data(), ccdb.size(), service, host, &r);
  return take(rc, r);
}

std::string pack(const Answer &a) {
  std::string out;
  auto put = [&](const std::string &s) { out += std::to_string(s.size()) + ":" + s; };
  put(std::to_string(a.rc));
  put(std::to_string(a.ctx));
  put(std::to_string(a.flags));
  for (const std::string *s : {&a.name, &a.host, &a.identity, &a.error, &a.skey, &a.ccdb}) put(*s);
  return out;
}
// No answer from a child: rc -1, with why as its error.
Answer failed(const std::string &why) {
  Answer a;
  a.error = why;
  return a;
}

// An answer that does not read back whole is no answer.
Answer unpack(const std::string &in) {
  Answer a;
  size_t at = 0;
  bool whole = true;
  auto get = [&] {
    size_t colon = in.find(':', at);
    if (colon == std::string::npos || colon == at) {
      whole = false;
      return std::string();
    }
    size_t n = std::strtoul(in.substr(at, colon - at).c_str(), nullptr, 10);
    if (n > in.size() - colon - 1) {
      whole = false;
      return std::string();
    }
    std::string s = in.substr(colon + 1, n);
    at = colon + 1 + n;
    return s;
  };
  a.rc = std::atoi(get().c_str());
  a.ctx = std::atoi(get().c_str());
  a.flags = static_cast<uint32_t>(std::strtoul(get().c_str(), nullptr, 10));
  for (std::string *s : {&a.name, &a.host, &a.identity, &a.error, &a.skey, &a.ccdb}) *s = get();
  if (!whole || at != in.size()) return failed("a broken answer of " + std::to_string(in.size()) + " bytes from the child");
  return a;
}

// Runs a client call in a child, as uid 65534 ("nobody") or as root, for the daemon of `root`
// (null: the one VN_ROOT names). A child that failed answers rc -1 with the reason as its error.
Answer in_child(const std::string *root, bool nobody, const std::function<Answer()> &f) {
  hba_test::ChildReply r = hba_test::from_child(nobody, [&] {
    if (root) setenv("VN_ROOT", root->c_str(), 1);
    return pack(f());
  });
  if (!r.fault.empty()) return failed(r.fault);
  return unpack(r.out);
}
Answer as_nobody(const std::function<Answer()> &f) { return in_child(nullptr, true, f); }

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// ---- the test-side encoder: tagged fields, big-endian --------------------------------------------
Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
Bytes be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
Bytes f32(uint16_t l, uint32_t v) { return be16(l) + be32(4) + be32(v); }
Bytes f64(uint16_t l, uint64_t v) { return be16(l) + be32(8) + be64(v); }
Bytes fraw(uint16_t l, const Bytes &b) { return be16(l) + be32(static_cast<uint32_t>(b.size())) + b; }
Bytes ftext(uint16_t l, const std::string &t) { return t.empty() ? fraw(l, "") : fraw(l, t + std::string(1, '\0')); }
using Ids = std::vector<std::pair<uint32_t, std::string>>;
Bytes flist(uint16_t l, const Ids &ids) {
  Bytes b = be16(l) + f32(0xB0F1, static_cast<uint32_t>(ids.size()));
  for (const auto &[t, s] : ids) b += f32(0xB0F2, t) + ftext(0xB0F3, s);
  return b + be16(0xB0FF);
}

struct Cred {
  uint32_t magic = 0x63726564, version = 1, flags = 0x10000000, resolution = 1;
  int64_t time = 0;
  uint64_t nonce = 0;
  std::string owner = "nobody";
  Ids hosts;
  std::string target = "svc";
  Ids target_host;
  Bytes skey;
};
Bytes encode(const Cred &c) {
  return f32(0xB1D0, c.magic) + f32(0xB1D1, c.version) + f32(0xB1D2, c.flags) + f32(0xB1D3, c.resolution) +
         f64(0xB1D4, static_cast<uint64_t>(c.time)) + f64(0xB1D5, c.nonce) + ftext(0xB1D6, c.owner) +
         flist(0xB1D8, c.hosts) + ftext(0xB1D9, c.target) + flist(0xB1DA, c.target_host) + fraw(0xB1DB, c.skey) +
         be16(0xB1DF);
}
Bytes block(const Bytes &cred, const Bytes &sig, uint32_t magic = 0x63636462) {
  return f32(0xB1C0, magic) + f32(0xB1C1, 1) + f32(0xB1C2, 0) + fraw(0xB1C3, cred) + fraw(0xB1C4, sig) + be16(0xB1CF);
}

// The daemon's private key from its key file (an 8-byte header, then DER).
EVP_PKEY *load_private(const std::string &path) {
  std::string t = slurp(path);
  if (t.size() <= 8) return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data()) + 8;
  return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(t.size() - 8));
}
EVP_PKEY *fresh_key() {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *k = nullptr;
  if (c && EVP_PKEY_keygen_init(c) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, 1024) > 0) EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  return k;
}
Bytes sign(EVP_PKEY *k, const Bytes &data) {
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  if (EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, k) > 0 &&
      EVP_DigestSign(m, nullptr, &n, reinterpret_cast<const unsigned char *>(data.data()), data.size()) > 0) {
    sig.resize(n);
    if (EVP_DigestSign(m, reinterpret_cast<unsigned char *>(sig.data()), &n,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size()) <= 0)
      sig.clear();
    sig.resize(n);
  }
  EVP_MD_CTX_free(m);
  return sig;
}
uint64_t nonce_counter = 0x5eed000000000000ull + static_cast<uint64_t>(getpid()) * 65536;

// Waits until just after the start of a second, so that the daemon reads the same second as
// the encoder (past the boundary: the daemon's coarse clock may lag the fine one by a tick).
int64_t second_start() {
  timeval tv;
  for (;;) {
    gettimeofday(&tv, nullptr);
    if (tv.tv_usec >= 30000 && tv.tv_usec < 200000) return tv.tv_sec;
    usleep(static_cast<useconds_t>((tv.tv_usec < 30000 ? 30000 : 1030000) - tv.tv_usec + 1000));
  }
}

// The value of a context block's signature field (the last one before the end label).
Bytes signature_of(const Bytes &ccdb) {
  for (size_t i = 0; i + 6 <= ccdb.size();) {
    uint16_t l = static_cast<uint16_t>((static_cast<unsigned char>(ccdb[i]) << 8) | static_cast<unsigned char>(ccdb[i + 1]));
    if (l == 0xB1CF) break;
    uint32_t n = 0;
    for (int k = 2; k < 6; ++k) n = (n << 8) | static_cast<unsigned char>(ccdb[i + k]);
    if (l == 0xB1C4) return ccdb.substr(i + 6, n);
    i += 6 + n;
  }
  return "";
}

// A test-side reader of the same layout: plain fields by label, host identity lists (a label,
// then a count field, type and text fields per entry and the list's end label) apart.
struct Fields {
  std::map<uint16_t, Bytes> plain;
  std::map<uint16_t, Ids> lists;
  bool ok = false;
};
Fields decode(const Bytes &b, uint16_t end) {
  Fields out;
  size_t i = 0;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
  };
  auto u32 = [&](size_t at) {
    return (static_cast<uint32_t>(u16(at)) << 16) | u16(at + 2);
  };
  auto field = [&](uint16_t want, Bytes *v) {
    if (i + 6 > b.size() || u16(i) != want) return false;
    uint32_t n = u32(i + 2);
    if (i + 6 + n > b.size()) return false;
    *v = b.substr(i + 6, n);
    i += 6 + n;
    return true;
  };
  while (i + 2 <= b.size()) {
    uint16_t l = u16(i);
    if (l == end) {
      out.ok = true;
      break;
    }
    if (l == 0xB1D7 || l == 0xB1D8 || l == 0xB1DA) {
      i += 2;
      Bytes count, type, text;
      if (!field(0xB0F1, &count) || count.size() != 4) return out;
      Ids ids;
      for (uint32_t k = 0, n = u32(i - 4); k < n; ++k) {
        if (!field(0xB0F2, &type) || !field(0xB0F3, &text) || type.size() != 4) return out;
        uint32_t t = (static_cast<uint32_t>(static_cast<unsigned char>(type[2])) << 8) | static_cast<unsigned char>(type[3]);
        ids.push_back({t, text});  // the text with its 0 byte
      }
      if (i + 2 > b.size() || u16(i) != 0xB0FF) return out;
      i += 2;
      out.lists[l] = ids;
    } else {
      Bytes v;
      if (!field(l, &v)) return out;
      out.plain[l] = v;
    }
  }
  return out;
}
uint32_t int_of(const Bytes &v) {
  uint32_t n = 0;
  for (unsigned char c : v) n = (n << 8) | c;
  return n;
}
// The credential inside a context block.
Fields cred_of(const Bytes &ccdb) {
  Fields c = decode(ccdb, 0xB1CF);
  return c.ok ? decode(c.plain[0xB1C3], 0xB1DF) : Fields{};
}

void write_root(const std::string &root, const std::string &cfg, const std::string &map) {
  sh("mkdir -p " + root + "/var/vn/IW/soc " + root + "/var/vn/IW/run " + root + "/var/vn/IW/log " + root +
     "/var/vn/cfg " + root + "/etc");
  std::ofstream(root + "/var/vn/cfg/vnguardd.cfg") << "HBA2_CRED_TIMETOLIVE = 300\nMINTHREADS = 2\n" << cfg;
  if (!map.empty()) {
    std::ofstream(root + "/var/vn/cfg/vncas_hba2.map") << map;
    chmod((root + "/var/vn/cfg/vncas_hba2.map").c_str(), 0644);
  }
}

const char kMap[] = "# service map of the tests\nSERVICE:svc:root\nSERVICE:other:daemon\n";

// A child that died or sent nothing must not read as an answer with rc 0.
TEST(Hba2Child, OnlyAWholeAnswerFromAChildThatEndedWellCounts) {
  Answer good;
  good.rc = 0;
  good.name = "nobody";
  good.ccdb = Bytes("\0\1:2", 4);
  const std::string packed = pack(good);
  struct Case {
    const char *what;
    std::function<Answer()> run;
    int rc;
    std::string error;
  } cases[] = {
      {"a whole answer", [&] { return in_child(nullptr, false, [&] { return good; }); }, 0, ""},
      {"a child that died", [] { return in_child(nullptr, false, []() -> Answer { abort(); }); }, -1,
       "the child died of signal 6 after sending 0 bytes"},
      {"a child that sent nothing", [] { return in_child(nullptr, false, []() -> Answer { _exit(0); }); }, -1,
       "a broken answer of 0 bytes from the child"},
      {"a cut answer", [&] { return unpack(packed.substr(0, packed.size() - 1)); }, -1,
       "a broken answer of " + std::to_string(packed.size() - 1) + " bytes from the child"},
      {"an answer with more behind it", [&] { return unpack(packed + "1:0"); }, -1,
       "a broken answer of " + std::to_string(packed.size() + 3) + " bytes from the child"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = c.run();
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.error, c.error);
    if (c.rc == 0) {
      EXPECT_EQ(pack(a), packed);
    }
  }
}

class Hba2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon and uid 65534 clients)";
    root_ = run_root_.make("vn-hba2-", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(root_.empty());
    chmod(root_.c_str(), 0755);
    write_root(root_, more_config(), map());
    prepare();
    setenv("VN_ROOT", root_.c_str(), 1);
    daemon_ = hba_test::start_guardd(root_);
    // Version one answers once the daemon serves.
    ASSERT_TRUE(eventually([&] {
      hba_reply_desc r;
      int rc = hba__client_request(HBA_C_OP_ACQC, 0, "root", host_.c_str(), nullptr, &r);
      hba_release_reply(&r);
      return rc == 0;
    }));
  }
  void TearDown() override {
    hba_test::stop_guardd(daemon_);
    if (!root_.empty()) end_processes_of_root(root_);
    unsetenv("VN_ROOT");
  }
  virtual std::string more_config() { return ""; }
  virtual std::string map() { return kMap; }
  virtual void prepare() {}
  vn_test::RunRoot run_root_;
  std::string root_, host_ = host_name();
  pid_t daemon_ = 0;
};

TEST_F(Hba2, NobodyAcquiresRootAuthenticatesNobodyChecksTheAnswer) {
  Answer q = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(q.rc, 0) << q.error;
  EXPECT_EQ(q.name, "svc");
  EXPECT_EQ(q.host, host_);
  EXPECT_EQ(q.ctx, 0);
  ASSERT_FALSE(q.ccdb.empty());
  Answer t = authenticate(q.ccdb);
  ASSERT_EQ(t.rc, 0) << t.error;
  EXPECT_EQ(t.identity, "nobody@" + host_);
  EXPECT_EQ(t.ctx, 43200);
  EXPECT_EQ(t.skey.size(), 44u);  // a marshalled 32-byte key
  ASSERT_FALSE(t.ccdb.empty());
  Answer v = as_nobody([&] { return verify_server(t.ccdb, "svc", q.host.c_str()); });
  ASSERT_EQ(v.rc, 0) << v.error;
  EXPECT_EQ(v.identity, "svc@" + host_);
  EXPECT_EQ(v.ctx, -1);
  EXPECT_EQ(v.skey, t.skey);
  EXPECT_TRUE(v.ccdb.empty());
  // The client's check refuses a block that is not a server block, or another service's.
  // (Root is the user "svc" maps to, so the daemon passes the first block: it is used up.)
  Answer client = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(client.rc, 0);
  EXPECT_EQ(verify_server(client.ccdb, nullptr, nullptr).rc, 9);
  Answer again = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(again.rc, 0);
  Answer t2 = authenticate(again.ccdb);
  ASSERT_EQ(t2.rc, 0) << t2.error;
  EXPECT_EQ(as_nobody([&] { return verify_server(t2.ccdb, "kvqd", nullptr); }).rc, 31);
}

TEST_F(Hba2, ABlockAnotherUserShowsFirstStillServesItsTarget) {
  Answer q = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(q.rc, 0) << q.error;
  // Nobody is not the user "svc" maps to; showing the block uses nothing up.
  Answer first = as_nobody([&] { return authenticate(q.ccdb); });
  EXPECT_EQ(first.rc, 31);
  EXPECT_TRUE(starts(first.error, "2649-158 ")) << first.error;
  Answer t = authenticate(q.ccdb);
  EXPECT_EQ(t.rc, 0) << t.error;
  Answer replay = authenticate(q.ccdb);
  EXPECT_EQ(replay.rc, 13);
  EXPECT_TRUE(starts(replay.error, "2649-154 ")) << replay.error;
}

// The same block presented by many callers at once: the check and the record of its pair are
// one step, so exactly one of them gets through.
TEST_F(Hba2, ConcurrentPresentationsOfOneBlockPassOnce) {
  Answer q = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(q.rc, 0) << q.error;
  constexpr int kCallers = 12;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kCallers; ++i) {
    pid_t c = fork();
    if (c == 0) {
      close(p[0]);
      char rc = static_cast<char>(authenticate(q.ccdb).rc);
      _exit(write(p[1], &rc, 1) == 1 ? 0 : 3);
    }
    kids.push_back(c);
  }
  close(p[1]);
  std::string codes;
  char buf[64];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) codes.append(buf, static_cast<size_t>(n));
  close(p[0]);
  for (pid_t c : kids) waitpid(c, nullptr, 0);
  ASSERT_EQ(codes.size(), static_cast<size_t>(kCallers));
  int passed = 0, replays = 0;
  for (char c : codes) {
    passed += c == 0;
    replays += c == 13;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(replays, kCallers - 1);
}

TEST_F(Hba2, RequestsTheServiceRefuses) {
  struct Case {
    const char *what;
    std::function<Answer()> run;
    int rc;
    const char *message;
  } cases[] = {
      {"a service the map does not hold", [&] { return authenticate(as_nobody([&] { return acquire("nosuch", host_); }).ccdb); },
       21, "2649-171 "},
      {"the address flag with a host name", [&] { return acquire("svc", host_, HBA2_C_REQ_ADDR); }, 32, "2649-155 "},
      {"the address flag with 0.0.0.0", [&] { return acquire("svc", "0.0.0.0", HBA2_C_REQ_ADDR); }, 32, "2649-155 "},
      {"a host that does not resolve", [&] { return acquire("svc", "no-such-host.invalid"); }, 32, "2649-156 "},
      {"bytes that are no context block", [&] { return authenticate(Bytes("\xB1\xC0\x00\x00\x00\x02zz", 8)); }, 4, nullptr},
  };
  for (const Case &c : cases) {
    Answer a = c.run();
    EXPECT_EQ(a.rc, c.rc) << c.what << ": " << a.error;
    if (c.message) {
      EXPECT_TRUE(starts(a.error, c.message)) << c.what << ": " << a.error;
    }
    EXPECT_TRUE(a.ccdb.empty() && a.skey.empty()) << c.what;
  }
  // An address target is not resolved: it travels as given.
  Answer addr = acquire("svc", "10.1.2.3");
  EXPECT_EQ(addr.rc, 0) << addr.error;
  EXPECT_EQ(addr.host, "10.1.2.3");
}

// A request as any client could send it, and the reply record as it comes back.
struct Raw {
  int rc = -1;
  uint32_t status = 0, magic = 0, version = 0;
  std::string error;
};
Raw raw(uint32_t op, uint32_t magic, const char *name, const char *host, const Bytes &ccdb) {
  hba2_request_desc rq{};
  rq.magic = magic;
  rq.version = 1;
  auto text = [](const char *t) {
    return t ? sec_buffer_desc{static_cast<int32_t>(std::strlen(t) + 1), const_cast<char *>(t)} : sec_buffer_desc{0, nullptr};
  };
  rq.target_name = text(name);
  rq.target_host = text(host);
  rq.ccdb = sec_buffer_desc{static_cast<int32_t>(ccdb.size()), const_cast<char *>(ccdb.data())};
  sec_buffer_desc payload{0, nullptr}, answer{0, nullptr};
  Raw out;
  if (hba2_marshal_request(&rq, &payload)) return out;
  uint32_t status = 0;
  out.rc = hba__client_call(HBA2_C_SVC, op, &payload, &status, &answer);
  hba__free_buffer(&payload);
  hba2_reply_desc r;
  if (out.rc == 0 && answer.length > 0 && hba2_unmarshal_reply(&answer, &r) == 0) {
    out.status = r.status;
    out.magic = r.magic;
    out.version = r.version;
    char *m = nullptr;
    if (r.error && cu_get_errmsg_1(r.error, &m) == 0 && m) out.error = m;
    cu_rel_errmsg_1(m);
    hba2_release_reply(&r);
  }
  hba__free_buffer(&answer);
  return out;
}

TEST_F(Hba2, MalformedRequestsAndWhereTheReplyGetsItsMagic) {
  EVP_PKEY *k = load_private(root_ + "/var/vn/cfg/vn_has.qkf");
  ASSERT_TRUE(k);
  Cred c;
  c.flags = 0;
  c.time = time(nullptr);
  c.nonce = ++nonce_counter;
  c.hosts = {{1, host_}};
  c.target_host = {{1, host_}};
  Bytes cred = encode(c), flags0 = block(cred, sign(k, cred));
  EVP_PKEY_free(k);
  struct Case {
    const char *what;
    uint32_t op, magic;
    const char *name, *host;
    Bytes ccdb;
    uint32_t status, reply_magic;
    const char *message;
  } cases[] = {
      {"quir with another request magic", HBA2_C_OP_QUIR, 0x72657176, "svc", "localhost", "", 23, 0, "2649-162 "},
      {"then with another request magic", HBA2_C_OP_THEN, 0, nullptr, nullptr, flags0, 23, 0, "2649-162 "},
      {"quir with an empty target name", HBA2_C_OP_QUIR, HBA2_C_REQUEST_MAGIC, "", "localhost", "", 23, 0, "2649-163 "},
      {"quir without a target host", HBA2_C_OP_QUIR, HBA2_C_REQUEST_MAGIC, "svc", nullptr, "", 23, 0,
       "2649-163 vnguardd Failure: The HBA2 request is not valid.  The request does\nnot contain a valid target "
       "user/service name or a valid target registry name.\nRequest target name: <nill>\nRequest target user/service "
       "name: svc\n"},
      {"then without a block", HBA2_C_OP_THEN, HBA2_C_REQUEST_MAGIC, nullptr, nullptr, "", 23, 0, "2649-164 "},
      {"then failing in its core", HBA2_C_OP_THEN, HBA2_C_REQUEST_MAGIC, nullptr, nullptr, flags0, 101, HBA2_C_REPLY_MAGIC,
       "2649-159 "},
  };
  for (const Case &x : cases) {
    Raw r = raw(x.op, x.magic, x.name, x.host, x.ccdb);
    ASSERT_EQ(r.rc, 0) << x.what;
    EXPECT_EQ(r.status, x.status) << x.what << ": " << r.error;
    EXPECT_EQ(r.magic, x.reply_magic) << x.what;
    EXPECT_TRUE(starts(r.error, x.message)) << x.what << ": " << r.error;
  }
}

TEST_F(Hba2, AcquireBuildsTheCredentialTheRequestAsks) {
  const std::string node_file = root_ + "/var/vn/cfg/vn_node_id";
  struct Case {
    const char *what;
    std::string host;
    uint32_t flags;
    const char *node;  // contents of the node identifier file, null: left as it is
    uint32_t cred_flags, resolution, target_type;
    std::string target_text, node_id;  // node_id empty: none in the credential
    uint32_t hosts_type;
  } cases[] = {
      // An unreadable identifier leaves it out; the daemon keeps a good one once read.
      {"the node identifier asked for, the file unreadable", host_, HBA2_C_REQ_NODEID, "not an identifier\n", 0x10000000, 1,
       1, host_, "", 1},
      {"the node identifier asked for", host_, HBA2_C_REQ_NODEID, "0x0000000000001234\n", 0x10000004, 1, 1, host_,
       "0x0000000000001234", 1},
      {"an address target without the address flag", "10.1.2.3", 0, nullptr, 0x10000000, 1, 2, "10.1.2.3", "", 1},
      {"an address target with it", "127.0.0.1", HBA2_C_REQ_ADDR, nullptr, 0x10000000, 2, 2, "127.0.0.1", "", 2},
  };
  for (const Case &c : cases) {
    if (c.node) {
      std::ofstream(node_file) << c.node;
    }
    Answer q = as_nobody([&] { return acquire("svc", c.host, c.flags); });
    ASSERT_EQ(q.rc, 0) << c.what << ": " << q.error;
    EXPECT_EQ(q.host, c.target_text) << c.what;
    Fields cr = cred_of(q.ccdb);
    ASSERT_TRUE(cr.ok) << c.what;
    EXPECT_EQ(int_of(cr.plain[0xB1D0]), 0x63726564u) << c.what;
    EXPECT_EQ(int_of(cr.plain[0xB1D2]), c.cred_flags) << c.what;
    EXPECT_EQ(int_of(cr.plain[0xB1D3]), c.resolution) << c.what;
    EXPECT_EQ(cr.plain[0xB1D6], std::string("nobody", 7)) << c.what;
    EXPECT_EQ(cr.plain[0xB1D9], std::string("svc", 4)) << c.what;
    EXPECT_EQ(cr.plain[0xB1D5].size(), 8u) << c.what;
    EXPECT_TRUE(cr.plain[0xB1DB].empty()) << c.what;
    ASSERT_EQ(cr.lists[0xB1DA].size(), 1u) << c.what;
    EXPECT_EQ(cr.lists[0xB1DA][0], (std::pair<uint32_t, std::string>{c.target_type, c.target_text + '\0'})) << c.what;
    ASSERT_FALSE(cr.lists[0xB1D8].empty()) << c.what;
    for (const auto &h : cr.lists[0xB1D8]) EXPECT_EQ(h.first, c.hosts_type) << c.what;
    if (c.hosts_type == 1) {
      EXPECT_EQ(cr.lists[0xB1D8].size(), 1u) << c.what;
    }
    if (c.node_id.empty()) {
      EXPECT_EQ(cr.lists.count(0xB1D7), 0u) << c.what;
    } else {
      ASSERT_EQ(cr.lists[0xB1D7].size(), 1u) << c.what;
      EXPECT_EQ(cr.lists[0xB1D7][0], (std::pair<uint32_t, std::string>{4, c.node_id + '\0'})) << c.what;
      // The identity names the node.
      Answer t = authenticate(q.ccdb);
      EXPECT_EQ(t.rc, 0) << c.what << ": " << t.error;
      EXPECT_EQ(t.identity, "nobody@" + c.node_id) << c.what;
    }
  }
}

TEST_F(Hba2, ALoopbackIdentityIsAmbiguous) {
  // A block from and for 127.0.0.1: every host answers to it, so the identity is ambiguous.
  EVP_PKEY *k = load_private(root_ + "/var/vn/cfg/vn_has.qkf");
  ASSERT_TRUE(k);
  Cred c;
  c.time = time(nullptr);
  c.nonce = ++nonce_counter;
  c.hosts = {{2, "127.0.0.1"}};
  c.target_host = {{2, "127.0.0.1"}};
  Bytes cred = encode(c);
  Answer l = authenticate(block(cred, sign(k, cred)));
  EVP_PKEY_free(k);
  ASSERT_EQ(l.rc, 0) << l.error;
  EXPECT_EQ(l.identity, "nobody@127.0.0.1");
  EXPECT_EQ(l.flags & HBA2_C_REPLY_AMBIGUOUS, HBA2_C_REPLY_AMBIGUOUS);
}

// Without a service map the daemon serves version one alone.
class Hba2NoMap : public Hba2 {
 protected:
  std::string map() override { return ""; }
};

void expect_version_one_alone(const std::string &host) {
  Answer q = acquire("svc", host);
  EXPECT_EQ(q.rc, 100) << q.error;
  EXPECT_TRUE(starts(q.error, "2649-013 Service 0x68626102 ")) << q.error;
  hba_reply_desc r;
  EXPECT_EQ(hba__client_request(HBA_C_OP_ACQC, 0, "root", host.c_str(), nullptr, &r), 0);
  hba_release_reply(&r);
}

TEST_F(Hba2NoMap, VersionOneServesAndHba2IsNotThere) {
  expect_version_one_alone(host_);
  struct stat st;
  EXPECT_NE(stat((root_ + "/var/vn/IW/run/vncas/vnguardd.rpl").c_str(), &st), 0);
}

// A replay log that cannot be replaced (a folder in its place): the same.
class Hba2NoLog : public Hba2 {
 protected:
  void prepare() override {
    sh("mkdir -p " + root_ + "/var/vn/IW/run/vncas/vnguardd.rpl/kept && chmod 750 " + root_ + "/var/vn/IW/run/vncas");
  }
};

TEST_F(Hba2NoLog, VersionOneServesAndHba2IsNotThere) { expect_version_one_alone(host_); }

// Every category of the daemon's trace at its most detailed level.
class Hba2Traced : public Hba2 {
 protected:
  std::string more_config() override { return hba_test::kTraceEverything; }
};

TEST_F(Hba2Traced, TraceAndErrorLogHoldNoKeyOrSignature) {
  Answer q = as_nobody([&] { return acquire("svc", host_); });
  ASSERT_EQ(q.rc, 0) << q.error;
  Answer t = authenticate(q.ccdb);
  ASSERT_EQ(t.rc, 0) << t.error;
  Answer v = as_nobody([&] { return verify_server(t.ccdb, "svc", q.host.c_str()); });
  ASSERT_EQ(v.rc, 0) << v.error;
  EXPECT_EQ(authenticate(q.ccdb).rc, 13);
  Bytes bad = q.ccdb;
  bad[bad.size() - 4] ^= 1;
  EXPECT_NE(authenticate(bad).rc, 0);
  std::vector<std::string> secrets;
  auto add = [&](const std::string &s) {
    for (size_t at = 0; at + 12 <= s.size(); at += 12) {
      secrets.push_back(s.substr(at, 12));
      secrets.push_back(hex(s.substr(at, 12), false));
      secrets.push_back(hex(s.substr(at, 12), true));
    }
  };
  add(t.skey.substr(12));  // the key bytes after the typed-key header
  add(signature_of(q.ccdb));
  add(signature_of(t.ccdb));
  // The private key in both of its forms (the key file's, and the one the daemon caches).
  const hba_test::PrivateKeys keys = hba_test::private_keys(root_);
  ASSERT_FALSE(keys.file.empty() || keys.cached.empty());
  add(keys.file.substr(keys.file.size() / 4));
  add(keys.cached.substr(keys.cached.size() / 4));
  ASSERT_GT(secrets.size(), 20u);
  hba_test::expect_logs_hold_none(root_, secrets);
}

// Two hosts, each trusting the other's key, with the service map of the tests.
class Hba2TwoHosts : public hba_test::TwoHosts {
 protected:
  Hba2TwoHosts() : hba_test::TwoHosts({"h2", "vnh2", "vh2", "10.213.9."}) {}
  void fill_root(const std::string &root) override { write_root(root, "", kMap); }
  // A client call of a host, by root or by nobody: the client half only needs the host's
  // run root (its daemon's socket is a file there).
  Answer on(const Host &h, bool nobody, const std::function<Answer()> &f) { return in_child(&h.root, nobody, f); }
};

TEST_F(Hba2TwoHosts, NobodyOnAReachesRootOnBAndBothHoldTheKey) {
  Host &a = hosts_[0], &b = hosts_[1];
  Answer q, t;
  // The daemons reload their lists on SIGHUP; until then each other's key is unknown.
  ASSERT_TRUE(eventually([&] {
    q = on(a, true, [&] { return acquire("svc", b.name); });
    if (q.rc) return false;
    t = on(b, false, [&] { return authenticate(q.ccdb); });
    return t.rc == 0;
  })) << q.rc << " " << q.error << " / " << t.rc << " " << t.error;
  EXPECT_EQ(q.host, b.name);
  EXPECT_EQ(t.identity, "nobody@" + a.name);
  EXPECT_EQ(t.flags & HBA2_C_REPLY_AMBIGUOUS, 0u);
  Answer v = on(a, true, [&] { return verify_server(t.ccdb, "svc", q.host.c_str()); });
  ASSERT_EQ(v.rc, 0) << v.error;
  EXPECT_EQ(v.identity, "svc@" + b.name);
  EXPECT_EQ(v.skey, t.skey);
}

TEST_F(Hba2TwoHosts, RefusalsThroughTwoHosts) {
  Host &a = hosts_[0], &b = hosts_[1];
  EVP_PKEY *ka = load_private(a.root + "/var/vn/cfg/vn_has.qkf"), *stranger = fresh_key();
  ASSERT_TRUE(ka && stranger);
  // Until B has reloaded its list, A's name is not in it.
  Cred base;
  base.hosts = {{1, a.name}};
  base.target_host = {{1, b.name}};
  auto forged = [&](Cred c, EVP_PKEY *k = nullptr, bool at_second = false) {
    if (!c.time) c.time = at_second ? second_start() : time(nullptr);
    if (!c.nonce) c.nonce = ++nonce_counter;
    Bytes cred = encode(c);
    return block(cred, sign(k ? k : ka, cred));
  };
  ASSERT_TRUE(eventually([&] {
    Bytes probe = forged(base);
    return on(b, false, [&] { return authenticate(probe); }).rc == 0;
  }));

  Bytes good = forged(base);
  ASSERT_EQ(on(b, false, [&] { return authenticate(good); }).rc, 0);
  Bytes flipped = forged(base);
  flipped[flipped.size() - 4] ^= 0x20;  // inside the signature
  Bytes tampered = forged(base);
  tampered[tampered.find("nobody") + 5] ^= 0x01;  // the owner "nobodx": signed bytes changed
  Bytes other_user = forged(base);
  struct Case {
    const char *what;
    std::function<Bytes()> ccdb;
    bool nobody;  // presented by nobody on B instead of root
    int rc;
    const char *message;  // null: any text
  };
  auto with = [&](std::function<void(Cred &)> change, EVP_PKEY *k = nullptr) {
    return [=, &forged]() {
      Cred c = base;
      change(c);
      return forged(c, k);
    };
  };
  auto when = [&](int64_t offset) {
    return [=, &forged]() {
      Cred c = base;
      c.time = second_start() + offset;
      return forged(c);
    };
  };
  std::vector<Case> cases = {
      {"signed by a key not in the list", with([](Cred &) {}, stranger), false, 12, "2649-157 "},
      {"a host not listed", with([](Cred &c) { c.hosts = {{1, "unknown.invalid"}}; }), false, 16, "2649-172 "},
      {"an unlisted first host and a listed second",
       with([&](Cred &c) { c.hosts = {{1, "unknown.invalid"}, {1, a.name}}; }), false, 0, nullptr},
      {"a flipped byte", [&] { return flipped; }, false, 12, "2649-157 "},
      {"a flipped byte of the credential", [&] { return tampered; }, false, 12, "2649-157 "},
      {"replayed", [&] { return good; }, false, 13, "2649-154 "},
      {"made TTL + 1 ago", when(-301), false, 33, "2649-153 "},
      {"made TTL + 1 ahead", when(301), false, 33, "2649-153 "},
      {"made TTL ago", when(-300), false, 0, nullptr},
      {"made TTL ahead", when(300), false, 0, nullptr},
      {"a service that maps to another user", with([](Cred &c) { c.target = "other"; }), false, 31, "2649-158 "},
      {"another target host", with([&](Cred &c) { c.target_host = {{1, a.name}}; }), false, 16, "2649-177 "},
      {"flags 0", with([](Cred &c) { c.flags = 0; }), false, 101, "2649-159 "},
      {"a server credential with two hosts",
       with([&](Cred &c) {
         c.flags = 0x20000000;
         c.hosts = {{1, a.name}, {2, a.addr}};
       }),
       false, 101, "2649-160 "},
      {"a server credential without a key",
       with([](Cred &c) {
         c.flags = 0x20000000;
         c.owner = "svc";
         c.target = "root";
       }),
       false, 13, "2649-161 "},
      {"a \"localhost\"-only identity", with([](Cred &c) { c.hosts = {{1, "localhost"}}; }), false, 16, "2649-172 "},
      {"a credential of another version", with([](Cred &c) { c.version = 2; }), false, 13, "2649-130 "},
      {"a credential without an owner", with([](Cred &c) { c.owner = ""; }), false, 13, "2649-130 "},
      {"a block of another magic",
       [&] {
         Cred c = base;
         c.nonce = ++nonce_counter;
         c.time = time(nullptr);
         Bytes cred = encode(c);
         return block(cred, sign(ka, cred), 0x63636463);
       },
       false, 13, "2649-130 "},
      {"shown first by another user", [&] { return other_user; }, true, 31, "2649-158 "},
      {"then by its target", [&] { return other_user; }, false, 0, nullptr},
  };
  for (const Case &c : cases) {
    Bytes ccdb = c.ccdb();
    Answer r = on(b, c.nobody, [&] { return authenticate(ccdb); });
    EXPECT_EQ(r.rc, c.rc) << c.what << ": " << r.error;
    if (c.message) {
      EXPECT_TRUE(starts(r.error, c.message)) << c.what << ": " << r.error;
    }
    if (c.rc == 0) {
      EXPECT_EQ(r.identity, "nobody@" + a.name) << c.what;
    } else {
      EXPECT_TRUE(r.skey.empty() && r.ccdb.empty()) << c.what;
    }
    if (c.rc == 16 && c.message && std::string(c.message) == "2649-177 ") {
      EXPECT_TRUE(holds(r.error, a.name)) << c.what << ": " << r.error;
    }
  }
  EVP_PKEY_free(ka);
  EVP_PKEY_free(stranger);
}

}  // namespace
