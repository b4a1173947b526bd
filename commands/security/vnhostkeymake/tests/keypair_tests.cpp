// The host key pair is never readable by others, not even for an instant, and a failed
// replacement leaves the old pair: an inotify watcher beside vnhostkeymake -n and -n -f, and
// failures injected at each step of the replacement.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vn/sec_hbafiles.h"
#include "vn/sec_hostkey.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Root {
  vn_test::RunRoot root{"vn_keypair_", vn_test::RunRoot::Env::kLeave};
  std::string d = root.path();
  Root() { EXPECT_EQ(system(("mkdir -p " + d + "/var/vn/cfg").c_str()), 0); }
  ~Root() { EXPECT_TRUE(root.remove()); }
  std::string cfg() const { return d + "/var/vn/cfg"; }
  std::string q() const { return cfg() + "/vn_has.qkf"; }
  std::string p() const { return cfg() + "/vn_has.pkf"; }
  int keymake(const std::string& args) const {
    std::string bin = std::getenv("VN_BIN_DIR") ? std::getenv("VN_BIN_DIR") : ".";
    return system(("cd / && VN_ROOT=" + d + " " + bin + "/vnhostkeymake " + args + " >/dev/null 2>&1").c_str());
  }
};

// Watches the folder and stats every name that appears; counts private-key names (the file
// and its temporaries) seen with group or other bits, and how many such names were seen.
struct Watcher {
  std::string dir;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, open_to_others{0};
  std::thread t;
  explicit Watcher(const std::string& d) : dir(d) {
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE), 0);
    t = std::thread([this, fd] {
      alignas(inotify_event) char buf[8192];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        for (char* at = buf; n > 0 && at < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          std::string name = e->len ? e->name : "";
          if (name.rfind("vn_has.qkf", 0) == 0 && name.find(".lck") == std::string::npos) {
            struct stat st;
            if (lstat((dir + "/" + name).c_str(), &st) == 0) {
              ++seen;
              if (st.st_mode & 077) ++open_to_others;
            }
          }
          at += sizeof(inotify_event) + e->len;
        }
      }
      close(fd);
    });
  }
  ~Watcher() {
    stop = true;
    t.join();
  }
};

TEST(KeyPair, NeverReadableByOthersWhileMadeOrReplaced) {
  Root r;
  umask(0);  // the command must not rely on the caller's umask
  {
    Watcher w(r.cfg());
    ASSERT_EQ(r.keymake("-n -m rsa512"), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(r.keymake("-n -f -m rsa512"), 0);
    usleep(100000);
    EXPECT_GT(w.seen.load(), 5);
    EXPECT_EQ(w.open_to_others.load(), 0);
  }
  umask(022);
  struct stat st;
  ASSERT_EQ(stat(r.q().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(stat(r.p().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

int g_step = 0, g_calls = 0, g_nth = 0;

TEST(KeyPair, AFailureAtAnyStepLeavesTheOldPair) {
  Root r;
  ASSERT_EQ(r.keymake("-n -m rsa512"), 0);
  const Bytes q0 = slurp(r.q()), p0 = slurp(r.p());
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
  // Each step fails for the private key's replacement (n 1) and for the public key's (n 2);
  // the second rename failing is the one between the two renames.
  struct Case {
    int step, nth, err, rc, which;
  } cases[] = {
      {SEC_STEP_OPEN, 1, EACCES, 12, 1},  {SEC_STEP_OPEN, 2, ENOSPC, 21, 2},  {SEC_STEP_WRITE, 1, ENOSPC, 21, 1},
      {SEC_STEP_WRITE, 2, EIO, 23, 2},    {SEC_STEP_FSYNC, 1, EIO, 23, 1},    {SEC_STEP_FSYNC, 2, ENOSPC, 21, 2},
      {SEC_STEP_RENAME, 1, EIO, 23, 1},   {SEC_STEP_RENAME, 2, EIO, 23, 2},
  };
  static int err;
  for (const Case& c : cases) {
    g_step = c.step;
    g_nth = c.nth;
    g_calls = 0;
    err = c.err;
    sec__replace_fault = [](int step, const char*) { return step == g_step && ++g_calls == g_nth ? err : 0; };
    int which = 0, e = 0;
    EXPECT_EQ(sec__record_host_keypair(r.q().c_str(), r.p().c_str(), &pvt, &pub, 1, &which, &e), c.rc)
        << c.step << " " << c.nth;
    sec__replace_fault = nullptr;
    EXPECT_EQ(which, c.which) << c.step << " " << c.nth;
    EXPECT_EQ(e, c.err);
    EXPECT_EQ(slurp(r.q()), q0) << c.step << " " << c.nth;
    EXPECT_EQ(slurp(r.p()), p0) << c.step << " " << c.nth;
    struct stat st;
    ASSERT_EQ(stat(r.q().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // Nothing half-made is left beside the pair.
    EXPECT_NE(system(("ls " + r.cfg() + " | grep -E 'tmp|old' >/dev/null").c_str()), 0) << c.step << " " << c.nth;
  }
  // Without replacement an existing pair is refused and kept.
  int which = 0;
  EXPECT_EQ(sec__record_host_keypair(r.q().c_str(), r.p().c_str(), &pvt, &pub, 0, &which, nullptr), 4);
  EXPECT_EQ(which, 1);
  EXPECT_EQ(sec__record_host_keypair(r.q().c_str(), r.p().c_str(), &pvt, &pub, 1, &which, nullptr), 0);
  EXPECT_NE(slurp(r.q()), q0);
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
}

}  // namespace

namespace {

// A private key file in the layer's own form (version 2) is rewritten by -c in the PKCS#8
// form (version 1) that the other readers take; the key stays the same key.
TEST(KeyPair, ConversionRewritesAnOwnFormPrivateKey) {
  Root r;
  ASSERT_EQ(r.keymake("-n -m rsa512"), 0);
  const Bytes q1 = slurp(r.q());
  setenv("VNSEC_TESTING_PVTK_FILE", r.q().c_str(), 1);
  sec_buffer_desc v2{0, nullptr};
  ASSERT_EQ(sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 2, 1, &v2), 0);
  ASSERT_EQ(sec__write_hostid_file(r.q().c_str(), v2.value, size_t(v2.length), 0400), 0);
  sec_release_host_token(&v2);
  EXPECT_EQ(slurp(r.q())[3], 2);
  EXPECT_EQ(r.keymake("-c"), 0);
  const Bytes back = slurp(r.q());
  ASSERT_GT(back.size(), 8u);
  EXPECT_EQ(back[3], 1);
  EXPECT_EQ(back, q1);
  struct stat st;
  ASSERT_EQ(stat(r.q().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  unsetenv("VNSEC_TESTING_PVTK_FILE");
}

}  // namespace
