// Starts of monitoring as the command threads run them: one start of an id in flight at a time
// (a second waits for the first's release, so the first release cannot end the second's hold),
// and a start answered after its link ended leaves nothing started behind. Enables of
// notification are held the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/rmf_core.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace vorn_rmf;
using vorn_rmf::core::RMControlPoint;
using vorn_rmf::core::RMRccp;
using vorn_rmf::core::RMVuva;

namespace {

constexpr int32_t kId = 7;

class StartsVuva : public RMVuva {
 public:
  StartsVuva() : RMVuva("ZRQ.StartRM", 3, nullptr) {}
  using RMVuva::syntheticStops;
};

class Starts : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.make("rmf_starts_");
    ASSERT_FALSE(home_.empty());
    wire::Cdb cdb;
    cdb.classes.push_back({50, "ZRQ.StartCls", 0, 0, 0});
    cdb.max_class_id = 50;
    ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
    ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.StartRM.cdb"), wire::build_cdb(cdb)), 0);
    vuva_ = std::make_unique<StartsVuva>();
    cp_ = new RMRccp("ZRQ.StartCls", RM_OBJECT_BASIC, vuva_.get());
    vuva_->publishRccp(cp_);
  }
  void TearDown() override {
    vuva_->cleanup();  // the class goes with it
    vuva_.reset();
  }
  // The manager answers the start (or the enable) of kId with a value.
  void answer(uint16_t code = 0x4020) {
    wire::Response r;
    r.code = code;
    r.cp_kind = wire::kCpClass;
    wire::RspItem it;
    it.index = uint32_t(kId);
    it.type = VN_UINT32;
    r.items.push_back(it);
    vuva_->answerMonitor(r, ids_, cp_, nullptr);
  }
  // (entered in the started set, its start pending)
  std::pair<bool, bool> entry() {
    std::lock_guard<std::mutex> g(cp_->fwM_);
    auto it = cp_->started_.find(kId);
    return {it != cp_->started_.end(), it != cp_->started_.end() && it->second.pending};
  }
  bool enabled() {
    std::lock_guard<std::mutex> g(cp_->fwM_);
    return cp_->enabled_.count(kId) != 0;
  }
  // A second start's hold on another command thread: `held` once it passed.
  std::thread second(std::atomic<bool>& held) {
    return std::thread([this, &held] {
      vuva_->holdStarts(cp_, ids_);
      held = true;
    });
  }

  vn_test::RunRoot root_;
  std::string home_;
  std::unique_ptr<StartsVuva> vuva_;
  RMRccp* cp_ = nullptr;
  const std::vector<int32_t> ids_{kId};
};

TEST_F(Starts, ASecondStartOfAnIdWaitsForTheFirstsRelease) {
  vuva_->holdStarts(cp_, ids_);
  std::atomic<bool> held{false};
  std::thread t = second(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(held) << "two starts of one id in flight";
  answer();
  vuva_->releaseStarts(cp_, ids_);
  t.join();
  EXPECT_EQ(entry(), std::make_pair(true, true)) << "the first release ended the second start's hold";
  answer();
  vuva_->releaseStarts(cp_, ids_);
  EXPECT_EQ(entry(), std::make_pair(true, false));
}

TEST_F(Starts, AStartAnsweredAfterItsLinkEndedIsNotEntered) {
  vuva_->holdStarts(cp_, ids_);
  vuva_->syntheticStops();  // the link ends while the manager makes its answer
  std::atomic<bool> held{false};
  std::thread t = second(held);  // the next link's start of the same id
  answer();
  EXPECT_FALSE(entry().first) << "started for a link that is gone";
  vuva_->releaseStarts(cp_, ids_);
  t.join();
  EXPECT_TRUE(held);
  answer();
  vuva_->releaseStarts(cp_, ids_);
  EXPECT_EQ(entry(), std::make_pair(true, false));
}

TEST_F(Starts, AnEnableAnsweredAfterItsLinkEndedIsNotEntered) {
  vuva_->holdEnables(cp_, ids_);
  vuva_->syntheticStops();
  std::atomic<bool> held{false};
  std::thread t([&] {
    vuva_->holdEnables(cp_, ids_);  // the next link's enable of the same id
    held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(held) << "two enables of one id in flight";
  answer(0x401E);
  EXPECT_FALSE(enabled()) << "enabled for a link that is gone";
  vuva_->releaseEnables(cp_, ids_);
  t.join();
  answer(0x401E);
  vuva_->releaseEnables(cp_, ids_);
  EXPECT_TRUE(enabled());
}

}  // namespace
