// Test helper for the message tools: runs a built program with an argument vector and an
// environment of its own (no shell in between) and collects its output and exit code. Also a
// private run root with gencat-built catalogues.
#ifndef VN_TEST_RUN_TOOL_H
#define VN_TEST_RUN_TOOL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vn::test {

struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string bin_path(const std::string &name) {
  const char *dir = std::getenv("VN_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Runs `path` with argv[0] = path and the given arguments. Environment: only `env`.
inline ToolResult run_tool(const std::string &path, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env) {
  ToolResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> envs;
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char *> av{const_cast<char *>(path.c_str())}, ev;
  for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (auto &e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          dst[i]->append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(out[0]);
  close(err[0]);
  return r;
}

// A private run root, removed at the end of the test.
class RunRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
      if (c == '/') c = '_';  // parameterised tests are named "Test/case"
    root_ = std::filesystem::temp_directory_path() /
            ("vn_msgtool_" + std::to_string(getpid()) + "_" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::map<std::string, std::string> env() const {
    return {{"VN_ROOT", root_.string()}, {"LANG", "C"}, {"PATH", "/usr/bin:/bin"}};
  }

  // Builds catalogue `name` in the "C" folder from gencat source text.
  void install_catalogue(const std::string &name, const std::string &source) {
    auto dir = root_ / "usr/sbin/vorn/msgs/C";
    std::filesystem::create_directories(dir);
    auto src = root_ / (name + ".msg");
    std::ofstream(src) << source;
    std::string cmd = "gencat '" + (dir / name).string() + "' '" + src.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::filesystem::path root_;
};

}  // namespace vn::test

#endif
