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
#include <fstream>
#include <string>
#include <vector>

#include "cas.h"
#include "vn/hba_rec.h"
#include "vn_e2e.h"

namespace {

using namespace vn_e2e;

std::string host_name() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  hostent *he = gethostbyname(h);
  return he && he->h_name ? he->h_name : h;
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
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t c = fork();
  if (c == 0) {
    close(p[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    Answer a = call(HBA_C_OP_ACQC, flags, name, host, "");
    std::string out = std::to_string(a.rc) + "\n" + std::to_string(a.creds.size()) + "\n" + a.creds +
                      std::to_string(a.key.size()) + "\n" + a.key;
    ssize_t w = write(p[1], out.data(), out.size());
    _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(c, &st, 0);
  Answer a;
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
    char t[] = "/tmp/vn-hba-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    root_ = t;
    chmod(root_.c_str(), 0755);
    remove_at_exit(root_);
    sh("mkdir -p " + root_ + "/var/vn/IW/soc " + root_ + "/var/vn/IW/run " + root_ + "/var/vn/IW/log " + root_ +
       "/var/vn/cfg");
    std::ofstream(root_ + "/var/vn/cfg/vnguardd.cfg") << "HBA_CRED_TIMETOLIVE = 5m\nMINTHREADS = 2\n";
    setenv("VN_ROOT", root_.c_str(), 1);
    Cmd d = sh("cd / && VN_ROOT=" + root_ + " " + bin("vnguardd") + " -b > /dev/null 2>&1 & echo $!");
    daemon_ = std::atoi(d.out.c_str());
    Answer a;
    ASSERT_TRUE(eventually([&] {
      a = call(HBA_C_OP_ACQC, 0, "root", host_.c_str(), "");
      return a.rc == 0;
    })) << a.rc << " " << a.status << " " << a.error;
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      eventually([&] { return !alive(daemon_); }, 5000);
    }
    end_processes_of_root(root_);
    sh("rm -rf " + root_);
    unsetenv("VN_ROOT");
  }
  std::string root_, host_ = host_name();
  pid_t daemon_ = 0;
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

}  // namespace
