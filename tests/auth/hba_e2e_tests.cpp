// End to end: host-based authentication version one through a vnguardd of a private run
// root (bootstrap mode). Clients are this test process, children of it dropped to uid 65534,
// and hand-made sockets that break the rules of the client socket file.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include "cas.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"
#include "vn/hba_rec.h"
#include "hba_hosts.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

using hba_test::hex;
using hba_test::holds;
using hba_test::host_name;

// The folders and vnguardd.cfg of a daemon's run root.
void write_root(const std::string &root, const std::string &more_config) {
  sh("mkdir -p " + root + "/var/vn/IW/soc " + root + "/var/vn/IW/run " + root + "/var/vn/IW/log " + root + "/var/vn/cfg");
  std::ofstream(root + "/var/vn/cfg/vnguardd.cfg") << "HBA_CRED_TIMETOLIVE = 5m\nMINTHREADS = 2\n" << more_config;
}

std::string error_text(const cu_error_t *e) {
  char *m = nullptr;
  std::string s;
  if (e && cu_get_errmsg_1(e, &m) == 0 && m) s = m;
  cu_rel_errmsg_1(m);
  return s;
}

struct Answer {
  int rc = -1;
  int status = -1;
  std::string id, error, creds, key;
  uint32_t flags = 0;
};

Answer call(uint32_t op, uint32_t flags, const char *name, const char *host, const std::string &creds) {
  hba_reply_desc r;
  sec_buffer_desc c{static_cast<int32_t>(creds.size()), const_cast<char *>(creds.data())};
  Answer a;
  a.rc = hba__client_request(op, flags, name, host, creds.empty() ? nullptr : &c, &r);
  a.status = r.status;
  a.flags = r.flags;
  if (r.client_id.value) a.id = static_cast<const char *>(r.client_id.value);
  if (r.creds.value) a.creds.assign(static_cast<const char *>(r.creds.value), static_cast<size_t>(r.creds.length));
  if (r.skey.value) a.key.assign(reinterpret_cast<const char *>(r.skey.value), static_cast<size_t>(r.skey.length));
  a.error = error_text(r.error);
  if (a.error.empty() && a.rc) {
    cu_error_t *e = nullptr;
    if (cu_get_error_1(&e) == 0) a.error = error_text(e);
    cu_rel_error_1(e);
  }
  hba_release_reply(&r);
  return a;
}

// "acqc" run by a child as uid 65534; its answer comes back through a pipe.
Answer acquire_as_nobody(const char *name, const char *host, uint32_t flags = 0) {
  const hba_test::ChildReply child = hba_test::from_child(true, [&] {
    Answer a = call(HBA_C_OP_ACQC, flags, name, host, "");
    return std::to_string(a.rc) + "\n" + std::to_string(a.creds.size()) + "\n" + a.creds + std::to_string(a.key.size()) +
           "\n" + a.key;
  });
  Answer a;
  if (!child.fault.empty()) {
    a.error = child.fault;
    return a;
  }
  const std::string &got = child.out;
  size_t at = 0;
  auto field = [&](size_t len) {
    std::string s = got.substr(at, len);
    at += len;
    return s;
  };
  auto number = [&] {
    size_t nl = got.find('\n', at);
    if (nl == std::string::npos) return -1L;
    long v = std::atol(got.substr(at, nl - at).c_str());
    at = nl + 1;
    return v;
  };
  a.rc = static_cast<int>(number());
  long n = number();
  if (n >= 0) a.creds = field(static_cast<size_t>(n));
  n = number();
  if (n >= 0) a.key = field(static_cast<size_t>(n));
  return a;
}

class Hba : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-hba-", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(root_.empty());
    chmod(root_.c_str(), 0755);
    write_root(root_, more_config());
    setenv("VN_ROOT", root_.c_str(), 1);
    daemon_ = hba_test::start_guardd(root_);
    Answer a;
    ASSERT_TRUE(eventually([&] {
      a = call(HBA_C_OP_ACQC, 0, "root", host_.c_str(), "");
      return a.rc == 0;
    })) << a.rc << " " << a.status << " " << a.error;
  }
  void TearDown() override {
    hba_test::stop_guardd(daemon_);
    end_processes_of_root(root_);
    unsetenv("VN_ROOT");
  }
  virtual std::string more_config() { return ""; }
  vn_test::RunRoot run_root_;
  std::string root_, host_ = host_name();
  pid_t daemon_ = 0;
};

// Every category of the daemon's trace at its most detailed level.
class HbaTraced : public Hba {
 protected:
  std::string more_config() override { return hba_test::kTraceEverything; }
};

TEST_F(Hba, NobodyAcquiresAndRootAuthenticates) {
  Answer a = acquire_as_nobody("root", host_.c_str());
  ASSERT_EQ(a.rc, 0);
  ASSERT_FALSE(a.creds.empty());
  // This host's list holds its own key, so the credentials carry a session key.
  EXPECT_EQ(a.key.size(), 8u);
  Answer v = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, a.creds);
  ASSERT_EQ(v.rc, 0) << v.error;
  EXPECT_EQ(v.id, "nobody@" + host_);
  EXPECT_EQ(v.key, a.key);
  // Mutual: "acqa" answers with credentials for nobody that nobody's side verifies.
  Answer m = call(HBA_C_OP_ACQA, 0, nullptr, nullptr, a.creds);
  ASSERT_EQ(m.rc, 0) << m.error;
  EXPECT_EQ(m.id, "nobody@" + host_);
  EXPECT_FALSE(m.creds.empty());
}

TEST_F(Hba, Refusals) {
  Answer good = call(HBA_C_OP_ACQC, 0, "root", host_.c_str(), "");
  ASSERT_EQ(good.rc, 0);
  std::string flipped = good.creds;
  flipped[flipped.size() - 5] ^= 0x40;
  Answer other = acquire_as_nobody("daemon", host_.c_str());
  ASSERT_EQ(other.rc, 0);
  Answer elsewhere = call(HBA_C_OP_ACQC, 0, "root", "192.0.2.77", "");
  ASSERT_EQ(elsewhere.rc, 0);
  EXPECT_TRUE(elsewhere.key.empty());  // no key for a host the list does not hold
  struct Case {
    const char *what;
    uint32_t op;
    std::string creds;
    int status;
    const char *message;
  } cases[] = {
      {"auth without credentials", HBA_C_OP_AUTH, "", 23, "2649-130 "},
      {"acqa without credentials", HBA_C_OP_ACQA, "", 23, "2649-130 "},
      {"a flipped encdata byte", HBA_C_OP_AUTH, flipped, 12, "2649-130 "},
      {"a target name that is not the asking user", HBA_C_OP_AUTH, other.creds, 31, "2649-137 "},
      {"a target on another host", HBA_C_OP_AUTH, elsewhere.creds, 31, "2649-137 "},
  };
  for (const Case &c : cases) {
    Answer a = call(c.op, 0, nullptr, nullptr, c.creds);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.error.rfind(c.message, 0), 0u) << c.what << ": " << a.error;
    EXPECT_TRUE(a.key.empty() && a.creds.empty()) << c.what;
  }
}

// ---- a test-side encoder of credentials, sealed with OpenSSL raw RSA on the daemon's keys ----
using Bytes = std::string;
Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
Bytes f_int(uint16_t l, uint32_t v) { return be16(l) + be32(4) + be32(v); }
Bytes f_raw(uint16_t l, const Bytes &b) { return be16(l) + be32(static_cast<uint32_t>(b.size())) + b; }
Bytes f_text(uint16_t l, const std::string &t) { return f_raw(l, t + std::string(1, '\0')); }

// The daemon's key pair from its version-1 key files (8-byte header, then DER).
RSA *load_key(const std::string &path, bool priv) {
  std::string t = slurp(path);
  if (t.size() <= 8) return nullptr;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t.data()) + 8;
  EVP_PKEY *k = priv ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(t.size() - 8))
                     : d2i_PUBKEY(nullptr, &p, static_cast<long>(t.size() - 8));
  if (!k) return nullptr;
  RSA *r = EVP_PKEY_get1_RSA(k);
  EVP_PKEY_free(k);
  return r;
}

// Blocks of k bytes: 0, k - 2 bytes of data (zero-filled), 0xFF; each raised by the key.
Bytes seal(RSA *key, bool priv, const Bytes &data) {
  int k = RSA_size(key);
  Bytes out;
  for (size_t at = 0; at < data.size() || (data.empty() && out.empty()); at += static_cast<size_t>(k - 2)) {
    std::vector<unsigned char> block(static_cast<size_t>(k), 0), sealed(static_cast<size_t>(k));
    size_t take = std::min(data.size() - at, static_cast<size_t>(k - 2));
    std::memcpy(block.data() + 1, data.data() + at, take);
    block[static_cast<size_t>(k - 1)] = 0xFF;
    int n = priv ? RSA_private_encrypt(k, block.data(), sealed.data(), key, RSA_NO_PADDING)
                 : RSA_public_encrypt(k, block.data(), sealed.data(), key, RSA_NO_PADDING);
    if (n != k) return "";
    out.append(reinterpret_cast<char *>(sealed.data()), static_cast<size_t>(k));
    if (data.empty()) break;
  }
  return out;
}

struct Forge {
  std::string clear_host, sealed_host, user = "nobody", target;
  int64_t timestamp;
  Bytes skey;  // sealed for the target as given
};

Bytes forge(RSA *pvt, const Forge &f) {
  Bytes ed = f_int(0xB0E1, 0x7a6f726c) + f_int(0xB0E2, 1) + f_int(0xB0E3, static_cast<uint32_t>(f.timestamp)) +
             f_text(0xB0E4, f.sealed_host) + f_text(0xB0E5, f.user) + f_text(0xB0EA, f.target) + f_raw(0xB0E6, "") +
             f_int(0xB0E7, f.skey.empty() ? 0 : SEC_C_KEYTYPE_DES_MD5) + f_raw(0xB0E8, f.skey) + f_raw(0xB0E9, "") + be16(0xB0EF);
  return f_int(0xB0C1, 0x67616b6e) + f_int(0xB0C2, 1) + f_int(0xB0C3, 0) + f_text(0xB0C4, f.clear_host) +
         f_raw(0xB0C5, seal(pvt, true, ed)) + be16(0xB0CF);
}

// Waits for the start of a second, so that the daemon reads the same second as the forger.
int64_t second_start() {
  timeval tv;
  for (;;) {
    gettimeofday(&tv, nullptr);
    if (tv.tv_usec < 20000) return tv.tv_sec;
    usleep(static_cast<useconds_t>(1000000 - tv.tv_usec + 1000));
  }
}

TEST_F(Hba, ForgedCredentialsAndTheirTimeWindow) {
  RSA *pvt = load_key(root_ + "/var/vn/cfg/vn_has.qkf", true), *pub = load_key(root_ + "/var/vn/cfg/vn_has.pkf", false);
  ASSERT_TRUE(pvt && pub);
  const std::string target = "root@" + host_;
  Bytes key = seal(pub, false, "\x01\x23\x45\x67\x89\xab\xcd\xef");
  // The list finds this host's name without case; the sealed copy must match it exactly.
  std::string upper = host_;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, host_);
  struct Case {
    const char *what;
    std::string clear, sealed;
    int64_t offset;  // from now; or absolute when `absolute`
    bool absolute;
    Bytes skey;
    int status;
    const char *message;  // null: success
  } cases[] = {
      {"TTL in the past", host_, host_, -300, false, key, 0, nullptr},
      {"TTL in the future", host_, host_, 300, false, key, 0, nullptr},
      {"TTL + 1 in the past", host_, host_, -301, false, key, 33, "2649-129 "},
      {"TTL + 1 in the future", host_, host_, 301, false, key, 33, "2649-129 "},
      {"time stamp 0", host_, host_, 0, true, key, 33, "2649-129 "},
      {"a 26-byte session key", host_, host_, 0, false, Bytes(26, '\x01'), 12, nullptr},
      {"clear and sealed hosts differ in case", upper, host_, 0, false, key, 13, "2649-130 "},
      {"a host not in the list", "unknown.invalid", "unknown.invalid", 0, false, key, 16, "2649-134 "},
  };
  for (Case &c : cases) {
    int64_t now = second_start();
    Forge f{c.clear, c.sealed, "nobody", target, c.absolute ? c.offset : now + c.offset, c.skey};
    Answer a = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, forge(pvt, f));
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.error;
    if (c.message) {
      EXPECT_EQ(a.error.rfind(c.message, 0), 0u) << c.what << ": " << a.error;
    }
    if (c.status == 0) {
      EXPECT_EQ(a.id, "nobody@" + c.clear) << c.what;
      EXPECT_EQ(a.key, "\x01\x23\x45\x67\x89\xab\xcd\xef") << c.what;
    } else {
      EXPECT_TRUE(a.key.empty()) << c.what;
    }
  }
  RSA_free(pvt);
  RSA_free(pub);
}

// Clients that break the rules of the client socket file, each sending one "auth" request.
int raw_request(int fd, const std::string &creds, Answer *a) {
  hba_request_desc rq{};
  rq.magic = HBA_C_REQUEST_MAGIC;
  rq.version = 1;
  rq.creds = sec_buffer_desc{static_cast<int32_t>(creds.size()), const_cast<char *>(creds.data())};
  sec_buffer_desc payload{0, nullptr};
  if (hba_marshal_request(&rq, &payload)) return -1;
  cas_xdata_s x{};
  x.magic = CAS_C_XDATA_MAGIC;
  x.version = 1;
  x.service = HBA_C_SVC;
  x.operation = HBA_C_OP_AUTH;
  x.payload = payload;
  sec_buffer_s out{0, nullptr}, in{0, nullptr};
  int rc = cas__marshal_xdata(&x, &out);
  hba__free_buffer(&payload);
  if (!rc) rc = _cas__send_data(fd, 5, &out);
  if (!rc) rc = _cas__receive_data(fd, 5, &in);
  cas_xdata_s y{};
  if (!rc) rc = cas__unmarshal_xdata(&in, &y);
  hba_reply_desc r;
  if (!rc) rc = hba_unmarshal_reply(&y.payload, &r);
  if (!rc) {
    a->status = r.status;
    a->error = error_text(r.error);
    hba_release_reply(&r);
  }
  cas__release_buffer(&out);
  cas__release_buffer(&in);
  cas__release_xdata(&y);
  return rc;
}

TEST_F(Hba, ClientSocketRules) {
  Answer good = call(HBA_C_OP_ACQC, 0, "root", host_.c_str(), "");
  ASSERT_EQ(good.rc, 0);
  const std::string dir = root_ + "/var/vn/IW/soc/vncas/client/";
  struct Case {
    const char *what;
    std::function<bool(int fd)> bind_it;
    int status;
    const char *message;
  } cases[] = {
      {"an unbound socket", [](int) { return true; }, 10, "2649-006 "},
      {"an abstract socket",
       [](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::memcpy(a.sun_path, "\0hba-test-abstract", 19);
         return bind(fd, reinterpret_cast<sockaddr *>(&a), offsetof(sockaddr_un, sun_path) + 19) == 0;
       },
       10, "2649-006 "},
      {"a path that is a link",
       [&](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%slinked", dir.c_str());
         return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                rename(a.sun_path, (dir + "moved").c_str()) == 0 && symlink((dir + "moved").c_str(), a.sun_path) == 0;
       },
       15, "2649-022 "},
      {"a socket owned by another user",
       [&](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%sgiven", dir.c_str());
         return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && chown(a.sun_path, 65534, 65534) == 0;
       },
       15, "2649-022 "},
  };
  for (const Case &c : cases) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(c.bind_it(fd)) << c.what;
    sockaddr_un s{};
    s.sun_family = AF_UNIX;
    std::snprintf(s.sun_path, sizeof s.sun_path, "%s/var/vn/IW/soc/vncas/server/.vncassrv", root_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&s), sizeof s), 0) << c.what;
    Answer a;
    ASSERT_EQ(raw_request(fd, good.creds, &a), 0) << c.what;
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.error.rfind(c.message, 0), 0u) << c.what << ": " << a.error;
    close(fd);
  }
  sh("rm -f " + dir + "linked " + dir + "moved " + dir + "given");
}

// Version-2 credentials: host identity lists, tried one after the other.
Bytes f_list(uint16_t l, const std::vector<std::pair<uint32_t, std::string>> &ids) {
  Bytes b = be16(l) + f_int(0xB0F1, static_cast<uint32_t>(ids.size()));
  for (const auto &[t, s] : ids) b += f_int(0xB0F2, t) + f_text(0xB0F3, s);
  return b + be16(0xB0FF);
}
Bytes forge_v2(RSA *pvt, const std::vector<std::pair<uint32_t, std::string>> &ids, const std::string &target, int64_t ts) {
  Bytes ed = f_int(0xB0E1, 0x7a6f726c) + f_int(0xB0E2, 2) + f_int(0xB0E3, static_cast<uint32_t>(ts)) + f_list(0xB0E4, ids) +
             f_text(0xB0E5, "nobody") + f_list(0xB0EA, {{2, target}}) + f_raw(0xB0E6, "") + f_int(0xB0E7, 0) +
             f_raw(0xB0E8, "") + f_raw(0xB0E9, "") + be16(0xB0EF);
  return f_int(0xB0C1, 0x67616b6e) + f_int(0xB0C2, 2) + f_int(0xB0C3, 2) + f_list(0xB0C4, ids) +
         f_raw(0xB0C5, seal(pvt, true, ed)) + be16(0xB0CF);
}

TEST_F(Hba, VersionTwoTriesEachIdentityAndRanksTheFailures) {
  // Through the daemon: an address target without resolution gives version 2 over this host's
  // addresses; a loopback identity is ambiguous.
  Answer a = acquire_as_nobody("root", "127.0.0.1", SEC_F_NO_RESOLVE);
  ASSERT_EQ(a.rc, 0);
  Answer v = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, a.creds);
  ASSERT_EQ(v.rc, 0) << v.error;
  ASSERT_EQ(v.id.rfind("nobody@", 0), 0u) << v.id;
  const std::string peer = v.id.substr(7);
  EXPECT_EQ((v.flags & 1u) != 0, peer == "127.0.0.1" || peer == "::1") << v.id;

  // Another host's key for 192.0.2.50: this host's block does not open with it.
  sec_buffer_desc opvt{0, nullptr}, opub{0, nullptr};
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &opvt, &opub), 0);
  ASSERT_EQ(sec_store_host_token("192.0.2.50", &opub), 0);
  sec_release_host_token(&opvt);
  sec_release_host_token(&opub);
  ASSERT_EQ(kill(daemon_, SIGHUP), 0);  // the cache follows the list
  RSA *pvt = load_key(root_ + "/var/vn/cfg/vn_has.qkf", true);
  ASSERT_TRUE(pvt);
  const std::string me = "root@127.0.0.1", other = "daemon@127.0.0.1";
  using Ids = std::vector<std::pair<uint32_t, std::string>>;
  struct Case {
    const char *what;
    Ids ids;
    std::string target;
    int status;
    const char *id;  // success: the identity
  } cases[] = {
      {"an untrusted first identity and a good second", {{2, "192.0.2.99"}, {2, "127.0.0.1"}}, me, 0, "nobody@127.0.0.1"},
      {"untrusted only", {{2, "192.0.2.99"}}, me, 16, nullptr},
      {"a key that does not open the block", {{2, "192.0.2.50"}}, me, 12, nullptr},
      {"decryption ranks over untrusted", {{2, "192.0.2.99"}, {2, "192.0.2.50"}}, me, 12, nullptr},
      {"target mismatch ranks over decryption", {{2, "192.0.2.50"}, {2, "127.0.0.1"}}, other, 31, nullptr},
      {"whatever the order", {{2, "127.0.0.1"}, {2, "192.0.2.50"}}, other, 31, nullptr},
      {"an identity type other than 1 and 2", {{3, "127.0.0.1"}}, me, 13, nullptr},
  };
  EXPECT_TRUE(eventually([&] {
    return call(HBA_C_OP_AUTH, 0, nullptr, nullptr, forge_v2(pvt, {{2, "192.0.2.50"}}, me, time(nullptr))).status == 12;
  }));
  for (const Case &c : cases) {
    Answer r = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, forge_v2(pvt, c.ids, c.target, time(nullptr)));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.error;
    if (c.id) {
      EXPECT_EQ(r.id, c.id) << c.what;
      EXPECT_EQ(r.flags & 1u, 1u) << c.what;
    }
  }
  // A name list: this host's name as the system gives it, matched without case.
  char n[256] = {0};
  gethostname(n, sizeof n - 1);
  Answer named = acquire_as_nobody("root", n, SEC_F_NO_RESOLVE);
  ASSERT_EQ(named.rc, 0);
  Answer nv = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, named.creds);
  EXPECT_EQ(nv.status, 0) << nv.error;
  EXPECT_EQ(nv.id, std::string("nobody@") + n);
  RSA_free(pvt);
}

// Trace and error log hold no session key, raw or in hexadecimal, and no piece of the
// private key in either of its forms, after every operation and a failure of each.
TEST_F(HbaTraced, TraceAndErrorLogHoldNoKeyBytes) {
  Answer a = acquire_as_nobody("root", host_.c_str());
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(a.key.size(), 8u);
  Answer v = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, a.creds);
  ASSERT_EQ(v.rc, 0);
  Answer m = call(HBA_C_OP_ACQA, 0, nullptr, nullptr, a.creds);
  ASSERT_EQ(m.rc, 0);
  std::string bad = a.creds;
  bad[bad.size() - 7] ^= 1;
  EXPECT_NE(call(HBA_C_OP_AUTH, 0, nullptr, nullptr, bad).status, 0);
  std::vector<std::string> secrets = {a.key, hex(a.key, false), hex(a.key, true)};
  const hba_test::PrivateKeys keys = hba_test::private_keys(root_);
  ASSERT_FALSE(keys.file.empty() || keys.cached.empty());
  for (const std::string *k : {&keys.file, &keys.cached})
    for (size_t at = k->size() / 4; at + 12 <= k->size(); at += k->size() / 8) {
      secrets.push_back(k->substr(at, 12));
      secrets.push_back(hex(k->substr(at, 12), false));
    }
  hba_test::expect_logs_hold_none(root_, secrets);
}

// Two hosts, each trusting the other's key. A client of A running as uid 65534 acquires
// credentials for root on B; root on B has them verified.
class TwoHosts : public hba_test::TwoHosts {
 protected:
  TwoHosts() : hba_test::TwoHosts({"host", "vnhba", "vnh", "10.213.7."}) {}
  void fill_root(const std::string &root) override { write_root(root, ""); }
};

TEST_F(TwoHosts, NobodyOnAIsVerifiedOnB) {
  Host &a = hosts_[0], &b = hosts_[1];
  setenv("VN_ROOT", a.root.c_str(), 1);
  Answer got;
  // The daemons reload their lists on SIGHUP; until then B's key is unknown to A.
  ASSERT_TRUE(eventually([&] {
    got = acquire_as_nobody("root", b.name.c_str());
    return got.rc == 0 && got.key.size() == 8;
  })) << got.rc;
  setenv("VN_ROOT", b.root.c_str(), 1);
  Answer v;
  ASSERT_TRUE(eventually([&] {
    v = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, got.creds);
    return v.rc == 0;
  })) << v.status << " " << v.error;
  EXPECT_EQ(v.id, "nobody@" + a.name);
  EXPECT_EQ(v.key, got.key);
  EXPECT_EQ(v.flags & 1u, 0u);
  // Mutual: B answers for nobody on A; A verifies it for a client running as nobody.
  Answer m = call(HBA_C_OP_ACQA, 0, nullptr, nullptr, got.creds);
  ASSERT_EQ(m.rc, 0) << m.error;
  setenv("VN_ROOT", a.root.c_str(), 1);
  const hba_test::ChildReply r = hba_test::from_child(true, [&] {
    Answer v = call(HBA_C_OP_AUTH, 0, nullptr, nullptr, m.creds);
    return std::to_string(v.status) + " " + v.id;
  });
  EXPECT_EQ(r.out, "0 root@" + b.name) << r.fault;
}

}  // namespace
