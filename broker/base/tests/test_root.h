// Every broker test runs under a private run root, so nothing it writes (error log, default
// log, trace files, run directories) reaches the machine's real paths.
#ifndef KVQD_TEST_ROOT_H
#define KVQD_TEST_ROOT_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "vn_e2e.h"
#include "vn_test_root.h"

// Removes `dir` (and the segments its key files name) once this process has ended, whichever
// way: a test that aborts (a failed internal check once the daemon's core signals are set, a
// crash) passes neither its TearDown nor exit handlers. A detached process waits for the end of
// a pipe that only this process (and children it forks without running another program) holds.
inline void kvqd_remove_when_gone(const std::string &dir) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      setsid();  // a kill of the test's process group leaves it
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != p[0]) close(fd);
      char c;
      while (read(p[0], &c, 1) < 0 && errno == EINTR) {
      }
      vn_e2e::remove_rm_segments(dir);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      _exit(0);
    }
    _exit(0);
  }
  close(p[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  // p[1] stays open as long as this process lives.
}

class KvqdRootEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(root_.make("vn-kvqd-unit-").empty());
    kvqd_remove_when_gone(root_.path());  // also after an abort, past the exit handler
  }
  // The root goes at exit, VN_ROOT naming it until then: what the daemon's code does at exit
  // stays off the machine's paths.
  void TearDown() override {}
  static std::string root() { return getenv("VN_ROOT"); }

 private:
  vn_test::RunRoot root_;
};

// Registered before main runs; each test program includes this header once.
static ::testing::Environment *const kvqd_root_env =
    ::testing::AddGlobalTestEnvironment(new KvqdRootEnv);

#endif
