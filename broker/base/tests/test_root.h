// Every broker test runs under a private run root, so nothing it writes (error log, default
// log, trace files, run directories) reaches the machine's real paths.
#ifndef KVQD_TEST_ROOT_H
#define KVQD_TEST_ROOT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "vn_e2e.h"

class KvqdRootEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vn-kvqd-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VN_ROOT", root_.c_str(), 1);
    vn_e2e::remove_at_exit(root_);  // a failed internal check exits past TearDown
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
