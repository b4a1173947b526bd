// The class ZRQ.LPCommands without a broker: the checks of defines and changes and the
// CheckSum they compute, and the refusal of removals that name a locked resource.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "privrm.h"
#include "vn/files.h"
#include "vn_test_root.h"

using namespace privrm;
using namespace vorn_rmf;
namespace fs = std::filesystem;

vorn_base::CTraceComponent* pTrace = nullptr;

namespace {

class ClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.make("privrm_class.", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(dir_.empty());
    setenv("VN_ROOT", (dir_ + "/root").c_str(), 1);
    fs::create_directories(dir_ + "/root/var/vn/cfg");
    wire::Cdb cdb;
    cdb.max_class_id = 0x64;
    cdb.classes = {{0x64, kClassName, 0, 0, 0}};
    ASSERT_EQ(vn::write_file_atomic(dir_ + "/root/var/vn/cfg/vq.ZRQ.PrivRM.cdb", wire::build_cdb(cdb)), 0);
    vuva_ = std::make_unique<vorn_rmf3v::RMVuva>(kRmName, 1, nullptr, 0, 0);
    cls_.reset(static_cast<LPCommandsRccp*>(initLPCommands(vuva_.get())));
    cmd_ = file("cmd", "#!/bin/sh\necho one\n");
    filter_ = file("filter", "#!/bin/sh\nexit 0\n");
  }
  void TearDown() override {
    cls_.reset();
    vuva_.reset();
    unsetenv("VN_ROOT");
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  static uint32_t crc(const char* a, const char* b) {
    uint32_t c = 0;
    calcSecCRC32(a, b, &c);
    return c;
  }
  // One entry per persistent attribute, none given.
  static std::vector<rm_attribute_value> none() {
    std::vector<rm_attribute_value> v(kNumPers);
    for (int i = 0; i < kNumPers; ++i) v[i] = {i, VN_UNKNOWN, {}};
    return v;
  }
  static void text(std::vector<rm_attribute_value>& v, int id, const char* s) {
    v[id].rm_data_type = VN_CHAR_PTR;
    v[id].rm_value.ptr_char = const_cast<char*>(s);
  }
  static void number(std::vector<rm_attribute_value>& v, int id, uint32_t x) {
    v[id].rm_data_type = VN_UINT32;
    v[id].rm_value.val_uint32 = x;
  }
  LPCommandsRcp* resource(const char* cmd, const char* filter, uint32_t lock) {
    vn_resource_handle_t h;
    cls_->makeResourceHandles(1, 1, 1, &h);
    std::vector<rm_attribute_value> v;
    rm_attribute_value a{kCommandPath, VN_CHAR_PTR, {}};
    a.rm_value.ptr_char = const_cast<char*>(cmd);
    v.push_back(a);
    if (filter) {
      a.rm_attribute_id = kFilterScript;
      a.rm_value.ptr_char = const_cast<char*>(filter);
      v.push_back(a);
    }
    rm_attribute_value l{kLock, VN_UINT32, {}};
    l.rm_value.val_uint32 = lock;
    v.push_back(l);
    return static_cast<LPCommandsRcp*>(cls_->createRCP(&h, v.data(), uint32_t(v.size())));
  }

  vn_test::RunRoot folder_;
  std::string dir_, cmd_, filter_;
  std::unique_ptr<vorn_rmf3v::RMVuva> vuva_;
  std::unique_ptr<LPCommandsRccp> cls_;
};

TEST_F(ClassTest, DefineChecksAndTheCheckSumItStores) {
  std::string missing = dir_ + "/missing";
  struct Case {
    const char* what;
    const char* cmd;
    const char* filter;
    int lock, flags;
    const char* runName;
    int32_t errorId;  // 0: accepted
    uint32_t checksum;
  } cases[] = {
      {"path only", "/bin/ls", nullptr, -1, -1, nullptr, 0, crc("/bin/ls", nullptr)},
      {"path and filter", cmd_.c_str(), filter_.c_str(), -1, -1, nullptr, 0, crc(cmd_.c_str(), filter_.c_str())},
      {"no such file", missing.c_str(), nullptr, -1, -1, nullptr, 0, 0},
      {"a space", "/bin/ls -l", nullptr, -1, -1, nullptr, 2, 0},
      {"control bytes only", "\x01\x02", nullptr, -1, -1, nullptr, 2, 0},
      {"empty path", "", nullptr, -1, -1, nullptr, 2, 0},
      {"a line end", "/bin/ls\nid", nullptr, -1, -1, nullptr, 2, 0},
      {"Lock 2", "/bin/ls", nullptr, 2, -1, nullptr, 7, 0},
      {"ControlFlags 4", "/bin/ls", nullptr, -1, 4, nullptr, 8, 0},
      {"ControlFlags 3", "/bin/ls", nullptr, -1, 3, nullptr, 0, crc("/bin/ls", nullptr)},
      {"empty RunCmdName", "/bin/ls", nullptr, -1, -1, "", 11, 0},
      {"RunCmdName with a tab", "/bin/ls", nullptr, -1, -1, "l\ts", 11, 0},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v = none();
    text(v, kName, "n");
    text(v, kCommandPath, k.cmd);
    if (k.filter) text(v, kFilterScript, k.filter);
    if (k.lock >= 0) number(v, kLock, uint32_t(k.lock));
    if (k.flags >= 0) number(v, kControlFlags, uint32_t(k.flags));
    if (k.runName) text(v, kRunCmdName, k.runName);
    cu_error_t* err = nullptr;
    int rc = cls_->validateDefineParms(v.data(), uint32_t(v.size()), nullptr, &err, nullptr, nullptr);
    EXPECT_EQ(err ? err->cu_error_id : 0, k.errorId) << k.what;
    EXPECT_EQ(rc != 0, k.errorId != 0) << k.what;
    if (!k.errorId) {
      EXPECT_EQ(v[kCheckSum].rm_data_type, VN_UINT32) << k.what;
      EXPECT_EQ(v[kCheckSum].rm_value.val_uint32, k.checksum) << k.what;
    }
    cu_rel_error_1(err);
  }
}

TEST_F(ClassTest, ChangesRecomputeTheCheckSumOverWhatTheResourceWillHold) {
  std::string cmd2 = file("cmd2", "#!/bin/sh\necho two\n"), filter2 = file("filter2", "#!/bin/sh\nexit 1\n");
  LPCommandsRcp* r = resource(cmd_.c_str(), filter_.c_str(), 0);
  struct Case {
    const char* what;
    const char* cmd;
    const char* filter;
    uint32_t checksum;
  } cases[] = {
      {"filter only", nullptr, filter2.c_str(), crc(cmd_.c_str(), filter2.c_str())},
      {"path only", cmd2.c_str(), nullptr, crc(cmd2.c_str(), filter_.c_str())},
      {"both", cmd2.c_str(), filter2.c_str(), crc(cmd2.c_str(), filter2.c_str())},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v = none();
    if (k.cmd) text(v, kCommandPath, k.cmd);
    if (k.filter) text(v, kFilterScript, k.filter);
    std::vector<cu_error_t*> errs(kNumPers, nullptr);
    r->validateSetResourceParms(v.data(), errs.data(), kNumPers);
    for (cu_error_t* e : errs) EXPECT_EQ(e, nullptr) << k.what;
    EXPECT_EQ(v[kCheckSum].rm_value.val_uint32, k.checksum) << k.what;
  }
  // Each bad attribute answers in its own slot; the good ones are left alone.
  std::vector<rm_attribute_value> v = none();
  text(v, kCommandPath, "/bin/ls -l");
  number(v, kLock, 5);
  number(v, kControlFlags, 1);
  std::vector<cu_error_t*> errs(kNumPers, nullptr);
  r->validateSetResourceParms(v.data(), errs.data(), kNumPers);
  ASSERT_NE(errs[kCommandPath], nullptr);
  ASSERT_NE(errs[kLock], nullptr);
  EXPECT_EQ(errs[kCommandPath]->cu_error_id, 2);
  EXPECT_EQ(errs[kLock]->cu_error_id, 7);
  EXPECT_EQ(errs[kControlFlags], nullptr);
  for (cu_error_t* e : errs) cu_rel_error_1(e);
}

TEST_F(ClassTest, ARemovalNamingALockedResourceAnswersEveryHandleWithTheRefusal) {
  LPCommandsRcp* locked = resource("/bin/true", nullptr, 1);
  LPCommandsRcp* open = resource("/bin/true", nullptr, 0);
  vn_resource_handle_t gone;
  cls_->makeResourceHandles(1, 1, 1, &gone);
  vn_resource_handle_t hs[] = {*locked->getResourceHandle(), *open->getResourceHandle(), gone};
  std::vector<cu_error_t*> errs(3, nullptr);
  EXPECT_EQ(cls_->isNotLocked(hs, 3, errs), -1);
  EXPECT_NE(errs[0], nullptr);  // locked
  EXPECT_EQ(errs[1], nullptr);
  EXPECT_NE(errs[2], nullptr);  // names no resource
  LPCommandsRccp::refuseOthers(errs);
  for (cu_error_t* e : errs) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 3);
    EXPECT_NE(std::string(e->cu_msg_default ? e->cu_msg_default : "").find("2667-007"), std::string::npos);
    cu_rel_error_1(e);
  }
  std::vector<cu_error_t*> fine(1, nullptr);
  vn_resource_handle_t one[] = {*open->getResourceHandle()};
  EXPECT_EQ(cls_->isNotLocked(one, 1, fine), 0);
  EXPECT_EQ(fine[0], nullptr);
}

TEST(History, NewestFirstWhenFewerAreAsked) {
  std::vector<std::string> all;
  for (int i = 1; i <= 20; ++i) all.push_back("/bin/echo " + std::to_string(i));
  struct Case {
    uint32_t n;
    std::vector<std::string> want;
  } cases[] = {{3, {"/bin/echo 20", "/bin/echo 19", "/bin/echo 18"}}, {1, {"/bin/echo 20"}}, {20, all}, {1000, all}};
  for (const Case& k : cases) EXPECT_EQ(newestFirst(all, k.n), k.want) << k.n;
  EXPECT_TRUE(newestFirst({}, 10).empty());
}

}  // namespace
