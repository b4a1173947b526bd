// gsclprobe GROUP: a libvn_gscl client with three dispatch threads. It joins GROUP, proposes a
// two-phase provider message and waits for its outcome; the approval callback takes 300 ms, and
// the waiting thread must wake only after it returned. Prints "joined", then
// "woke <type> after-callback=<0|1>"; exit 0 when all went as it should.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "vn/gscl.h"

namespace {

std::atomic<bool> callback_done{false};

class Controller : public vorn_gscl_V3::GSController {
 public:
  Controller() : GSController(0x30014) {}
};

class Provider : public vorn_gscl_V1::GSProvider {
 public:
  explicit Provider(const char* g) : GSProvider(g, 0, nullptr) {}
  void nPhaseCb(const gp_vs_n_phase_notification_t*) override { vote(GP_VS_VOTE_APPROVE, GP_VS_NULL_VOTE, nullptr, nullptr); }
  void approvedCb(const gp_vs_approved_notification_t* n) override {
    if (n->gs_protocol_type != GP_VS_PROVIDER_MESSAGE) return;
    usleep(300000);
    callback_done = true;
  }
};

timespec in(int s) {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += s;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Controller c;
  gp_vs_responsiveness_t r{GP_VS_PING_RESPONSIVENESS, 2, 10};
  c.setResponsiveness(r);
  int rc = 19;
  for (int i = 0; i < 100 && (rc == 17 || rc == 18 || rc == 19); ++i) {
    rc = c.initialize();
    if (rc) usleep(100000);
  }
  if (rc) {
    std::printf("initialize %s\n", gscl_rc_name(rc));
    return 1;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (c.dispatch(GP_VS_BLOCKING) == 0) {
      }
    });
  Provider p(argv[1]);
  gp_vs_group_attributes_t a{0, 44, 0, GP_VS_BATCH_BOTH, GP_VS_N_PHASE, 1, GP_VS_VOTE_REJECT, GP_VS_DISSOLVE_MERGE, 0, 0, argv[1], nullptr};
  p.setGroupAttributes(a);
  rc = p.joinGroup();
  uint32_t type = 0, summary = 0;
  // The join's own outcome is taken even when a dispatch thread has already made the state
  // joined: left queued, it would answer the wait for the message's outcome.
  timespec joined_by = in(60);
  while (rc == 0) {
    timespec d = in(5);
    int w = p.waitForNotification(vorn_gscl_V1::GS_TRIGGER_AFTER_CALLBACK, &d, &type, &summary);
    if (w == vorn_gscl_V1::GS_WAITFOR_RECEIVED && (type == GP_VS_APPROVED_NOTIFICATION || type == GP_VS_REJECTED_NOTIFICATION)) break;
    if (w == vorn_gscl_V1::GS_WAITFOR_NOT_A_MEMBER || w == vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED) break;
    if (d.tv_sec >= joined_by.tv_sec) break;
  }
  std::printf("%s %s\n", p.getClientState() == vorn_gscl_V1::GS_IAM_JOINED ? "joined" : "not-joined",
              gscl_GSClientStateName(p.getClientState()));
  std::fflush(stdout);
  gp_vs_proposal_info_t info{2, 30, {1, "x"}};
  rc = p.send_message(info);
  int ok = 1;
  // The outcome may be late on a loaded machine: a wait that times out is waited again, up to
  // a minute in all.
  timespec until = in(60);
  while (rc == 0) {
    timespec d = in(5);
    int w = p.waitForNotification(vorn_gscl_V1::GS_TRIGGER_AFTER_CALLBACK, &d, &type, &summary);
    if (w == vorn_gscl_V1::GS_WAITFOR_PENDING && d.tv_sec < until.tv_sec) continue;
    if (w != vorn_gscl_V1::GS_WAITFOR_RECEIVED) {
      std::printf("wait %s\n", gscl_GSWaitForRCName(w));
      break;
    }
    if (type == GP_VS_APPROVED_NOTIFICATION || type == GP_VS_REJECTED_NOTIFICATION) {
      std::printf("woke %s after-callback=%d\n", gscl_notification_type_name(type), callback_done ? 1 : 0);
      ok = type == GP_VS_APPROVED_NOTIFICATION && callback_done ? 0 : 1;
      break;
    }
  }
  std::fflush(stdout);
  c.quit();
  for (auto& t : threads) t.join();
  return ok;
}
