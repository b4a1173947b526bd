// One state change at a time: the class's reservation and its harvest bracket, the state-change
// thread's runs (an online target already online, an offline run whose removal never happens),
// and the hand-over of an online to the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_parallel.h"
#include "vn/files.h"
#include "vn/pdomain_class.h"
#include "vn/root.h"
#include "vn_e2e.h"

namespace drmtest {
namespace {

using namespace domainrm;

// Whether another thread finds the class lock free.
bool lockFreeElsewhere(PeerDomainRccp* c) {
  bool free = false;
  std::thread([&] {
    if (c->trylock() == 0) {
      free = true;
      c->unlock();
    }
  }).join();
  return free;
}

std::string defaultDomain() {
  std::string s = vn_e2e::slurp(vn::root_path("/var/vn/cfg/default_cluster"));
  return s.substr(0, s.find('\n'));
}

// A target whose end is seen: the remove list owns it.
struct SeenTarget : KVQTargetInfo {
  explicit SeenTarget(std::atomic<int>* gone) : KVQTargetInfo("n2", 2, nullptr, 0), gone_(gone) {}
  ~SeenTarget() override { ++*gone_; }
  std::atomic<int>* gone_;
};

class StateChange : public DomainFixture {
 protected:
  void TearDown() override {
    onlineSeams() = OnlineSeams{};
    DomainFixture::TearDown();
  }
  void waitIdle() { ASSERT_TRUE(vn_e2e::eventually([&] { return !cls_->isBeingStateChanged(); }, 10000)); }
};

TEST_F(StateChange, ReservationAndHarvestBracket) {
  StateChangeThread* t = cls_->setStateChange();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(cls_->isBeingStateChanged());
  EXPECT_EQ(cls_->setStateChange(), nullptr) << "a second change while one is reserved";
  EXPECT_EQ(cls_->suspendStateChange(), 0) << "the harvest skips its pass";
  EXPECT_TRUE(lockFreeElsewhere(cls_.get())) << "and leaves the lock free";
  cls_->clearStateChange();
  ASSERT_EQ(cls_->suspendStateChange(), 1);
  EXPECT_FALSE(lockFreeElsewhere(cls_.get())) << "no change can be reserved meanwhile";
  cls_->resumeStateChange();
  EXPECT_TRUE(lockFreeElsewhere(cls_.get()));
  t = cls_->setStateChange();
  ASSERT_NE(t, nullptr) << "the same thread object again";
  cls_->clearStateChange();
}

TEST_F(StateChange, RunsReleaseTheMarkAndNeverCarryARemoval) {
  // An online target already online: the sequence is not run (it would make it pending).
  StateChangeThread* t = cls_->setStateChange();
  ASSERT_NE(t, nullptr);
  d_->setOpState(1);
  t->setTarget(1, d_);
  t->start(nullptr);
  ASSERT_NO_FATAL_FAILURE(waitIdle());
  EXPECT_EQ(d_->getOpState(), 1);

  // An offline run with a removal whose offline fails: the list goes, the flag is cleared and a
  // later aim carries no removal.
  std::atomic<int> gone{0};
  t = cls_->setStateChange();
  ASSERT_NE(t, nullptr);
  t->setTarget(2, nullptr);
  auto* list = new KVQTargetVector;
  list->addTarget(new SeenTarget(&gone));
  t->setRemoveDomain(list);
  EXPECT_EQ(t->getRemoveDomain(), 1u);
  t->start(nullptr);
  ASSERT_NO_FATAL_FAILURE(waitIdle());
  EXPECT_EQ(gone.load(), 1) << "the remove list deleted";
  EXPECT_EQ(t->getRemoveList(), nullptr);
  EXPECT_EQ(t->getRemoveDomain(), 0u);

  t = cls_->setStateChange();
  ASSERT_NE(t, nullptr);
  t->setRemoveDomain(nullptr);
  t->setTarget(2, nullptr);
  EXPECT_EQ(t->getRemoveDomain(), 0u) << "setTarget clears a remove request";
  cls_->clearStateChange();
}

TEST_F(StateChange, OnlineNodeHandsTheOnlineToTheThread) {
  struct Row {
    const char* what;
    bool reservedElsewhere;  // the mark is held when onlineNode reserves
    bool startFails;
    int wantMsg;             // 0: handed on
    int wantOpState;
    const char* wantDefault;
  };
  const char* iw = cls_->getIWDomainId();
  const Row rows[] = {
      {"handed on: pending online, the default domain names it", false, false, 0, 5, kId},
      {"a state change in progress", true, false, 21, 2, "IW"},
      {"the thread does not start: all undone", false, true, -2, 2, "IW"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(writeDomainFiles("IW"));
    d_->setOpState(2);
    StateChangeThread* started = nullptr;
    onlineSeams().startThread = [&](StateChangeThread* t) {
      if (r.startFails) throw vorn_rmf::RMOperError("start", __LINE__, __FILE__, "pthread_create", EAGAIN);
      started = t;
    };
    StateChangeThread* held = r.reservedElsewhere ? cls_->setStateChange() : nullptr;
    int msg = 0;
    try {
      d_->onlineNode(nullptr);
    } catch (const vorn_base::CErrorException& e) {
      msg = e.getError() ? e.getError()->cu_msg_num : -1;
    } catch (const std::exception&) {
      msg = -2;
    }
    EXPECT_EQ(msg, r.wantMsg);
    EXPECT_EQ(d_->getOpState(), r.wantOpState);
    EXPECT_EQ(defaultDomain(), std::string(r.wantDefault) == "IW" ? std::string(iw) : std::string(r.wantDefault));
    if (r.wantMsg == 0) {
      ASSERT_NE(started, nullptr);
      EXPECT_EQ(started->getTargetState(), 1);
      EXPECT_EQ(started->getTargetRcp(), d_);
      EXPECT_TRUE(cls_->isBeingStateChanged()) << "the run releases it";
    } else {
      EXPECT_EQ(started, nullptr);
      EXPECT_EQ(cls_->isBeingStateChanged(), r.reservedElsewhere) << "only the other holder's mark stays";
    }
    if (held || r.wantMsg == 0) cls_->clearStateChange();
  }
}

}  // namespace
}  // namespace drmtest
