// Two processes, each in a network namespace and a run root of its own, share one file-backed
// disk (each root's "/dev/sg2" is a link to it) and take turns on its reservation, as two
// nodes of a rig would. Needs root for the namespaces (exit 77 otherwise).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vn/tb_scsi.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;
using namespace tbscsi;

namespace {

// A node: a child that runs one back-end call per request byte and answers with its result.
struct Node {
  pid_t pid = -1;
  int req = -1, rsp = -1;

  bool start(const std::string& root, const std::string& initiator) {
    int a[2], b[2];
    if (pipe(a) || pipe(b)) return false;
    pid = fork();
    if (pid == 0) {
      close(a[1]);
      close(b[0]);
      int rc = unshare(CLONE_NEWNET) == 0 ? 0 : 77;
      setenv("VN_ROOT", root.c_str(), 1);
      FakeDiskDevice disk(initiator);
      setDevice(&disk);
      void* h = nullptr;
      if (rc == 0) rc = scsi_init(&h, "HOST=3 CHAN=0 ID=1 LUN=0", nullptr, nullptr) == 0 ? 0 : 1;
      write(b[1], &rc, sizeof rc);
      char op;
      while (rc != 77 && read(a[0], &op, 1) == 1) {
        int r = op == 'r' ? scsi_reserve(h) : op == 'h' ? scsi_reserve_hb(h) : op == 'b' ? scsi_break(h)
              : op == 'l' ? scsi_release(h) : scsi_term(h);
        write(b[1], &r, sizeof r);
      }
      _exit(0);
    }
    close(a[0]);
    close(b[1]);
    req = a[1];
    rsp = b[0];
    return pid > 0;
  }
  int call(char op) {
    int r = -99;
    if (write(req, &op, 1) != 1 || read(rsp, &r, sizeof r) != int(sizeof r)) return -99;
    return r;
  }
  int started() {
    int r = -99;
    return read(rsp, &r, sizeof r) == int(sizeof r) ? r : -99;
  }
  ~Node() {
    if (req >= 0) close(req);
    if (rsp >= 0) close(rsp);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(FakeDiskNamespaces, TwoNodesOneDisk) {
  vn_test::RunRoot shared("tbnsdisk", vn_test::RunRoot::Env::kLeave);
  ASSERT_EQ(FakeDiskDevice::create(shared / "lun", 3, 0, 1, 0), 0);
  for (const char* n : {"n1", "n2"}) {
    fs::create_directories(shared / (std::string(n) + "/dev"));
    fs::create_symlink(shared / "lun", shared / (std::string(n) + "/dev/sg2"));
  }
  Node a, b;
  ASSERT_TRUE(a.start(shared / "n1", "node1"));
  ASSERT_TRUE(b.start(shared / "n2", "node2"));
  int sa = a.started(), sb = b.started();
  if (sa == 77 || sb == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(sa, 0);
  ASSERT_EQ(sb, 0);
  // Both at once: one holds it, the other is denied.
  char r = 'r';
  ASSERT_EQ(write(a.req, &r, 1), 1);
  ASSERT_EQ(write(b.req, &r, 1), 1);
  int ra = -99, rb = -99;
  ASSERT_EQ(read(a.rsp, &ra, sizeof ra), int(sizeof ra));
  ASSERT_EQ(read(b.rsp, &rb, sizeof rb), int(sizeof rb));
  EXPECT_EQ(ra + rb, 1) << ra << " " << rb;
  Node& holder = ra == 0 ? a : b;
  Node& other = ra == 0 ? b : a;
  EXPECT_EQ(holder.call('h'), 0);
  EXPECT_EQ(other.call('h'), -1);
  // The other breaks the reservation and takes it; the old holder's heartbeat fails.
  EXPECT_EQ(other.call('b'), 0);
  EXPECT_EQ(other.call('r'), 0);
  EXPECT_EQ(holder.call('h'), -1);
  EXPECT_EQ(other.call('l'), 0);
  EXPECT_EQ(holder.call('r'), 0);
  EXPECT_EQ(holder.call('l'), 0);
  std::string who = "x";
  EXPECT_EQ(FakeDiskDevice::holder(shared / "lun", who), 0);
  EXPECT_EQ(who, "");
  EXPECT_EQ(a.call('t'), 0);
  EXPECT_EQ(b.call('t'), 0);
}

}  // namespace
