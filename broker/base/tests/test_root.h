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
    char tmpl[] = "/tmp/vn-kvqd-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VN_ROOT", root_.c_str(), 1);
    vn_e2e::remove_at_exit(root_);  // a failed internal check exits past TearDown
    kvqd_remove_when_gone(root_);   // or aborts past both
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
    vn_e2e::remove_at_exit("");
  }
  static std::string root() { return getenv("VN_ROOT"); }

 private:
  std::string root_;
};

// Registered before main runs; each test program includes this header once.
static ::testing::Environment *const kvqd_root_env =
    ::testing::AddGlobalTestEnvironment(new KvqdRootEnv);

#endif
