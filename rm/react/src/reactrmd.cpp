// ZRQ.ReactRMd: the event-response manager on the shared daemon frame, with one framework
// callback thread (the condition and association classes' lock order relies on it).
#include "reactrm.h"
#include "vn/dae.h"

namespace {

react::AssociationRccp* gAssoc = nullptr;
std::atomic<react::EventResponseRccp*> gER{nullptr};

// The long status adds what became of the response commands: those waiting, those not run
// by reason, and those whose outcome a kill of the manager left unknown.
class ReactRMDaemon : public vn_rmframe::FrameDaemon {
 public:
  explicit ReactRMDaemon(const vn_rmframe::DaemonSettings& s) : FrameDaemon(s, 0) {}
  void getStatus() override {
    outputBasicStatus();
    outputStatusString();
    if (react::EventResponseRccp* er = gER.load(); er && er->queue_) {
      using react::Unrun;
      const react::ERCommandQ& q = *er->queue_;
      const uint64_t full = q.notRun(Unrun::kQueueFull), stopped = q.notRun(Unrun::kStopped),
                     ended = q.notRun(Unrun::kEnded);
      dae_margin_printf(20, "Response queue:");
      dae_status_printf("%zu of %zu\n", er->queue_->queued(), q.max());
      dae_margin_printf(20, "Commands not run:");
      dae_status_printf("%llu (queue full %llu, manager stopped %llu, manager ended %llu)\n",
                        (unsigned long long)(full + stopped + ended), (unsigned long long)full,
                        (unsigned long long)stopped, (unsigned long long)ended);
      dae_margin_printf(20, "Outcomes unknown:");
      dae_status_printf("%llu\n", (unsigned long long)q.notRun(Unrun::kRunning));
    }
    outputMemoryStatus();
    outputTraceLevel();
    dae_margin_puts(0, "");
    dae_status_flush();
  }
};

vorn_rmf::core::RMDaemon* makeDaemon(const vn_rmframe::DaemonSettings& s) { return new ReactRMDaemon(s); }
vn_rmframe::FrameVuva* makeVuva(const vn_rmframe::DaemonSettings&) { return new react::ReactRMVuva; }

// The three classes before the callback thread, then their start: the response workers, the
// condition class's broker session and audit definitions, the active associations registered.
void prepare(vn_rmframe::FrameVuva* cp) {
  using namespace react;
  auto* c = initCondition(kCondClass, vorn_rmf::RM_OBJECT_BASIC, cp);
  auto* er = static_cast<EventResponseRccp*>(initEventResponse(kERClass, vorn_rmf::RM_OBJECT_BASIC, cp));
  gAssoc = static_cast<AssociationRccp*>(initAssociation(kAssocClass, vorn_rmf::RM_OBJECT_BASIC, cp));
  if (!c || !er || !gAssoc) throw vorn_rmf::RMOperError("main", __LINE__, __FILE__, "new class", 0);
  er->StartUp(gAssoc);
  gER = er;
}

// Active associations keep the manager from going idle from the start.
bool idleAtStart(vn_rmframe::FrameVuva*) { return !gAssoc || gAssoc->activeCount() == 0; }

}  // namespace

int main() {
  vn_rmframe::DaemonHooks hooks;
  hooks.makeDaemon = makeDaemon;
  hooks.makeVuva = makeVuva;
  hooks.prepare = prepare;
  hooks.idleAtStart = idleAtStart;
  return vn_rmframe::runDaemon(react::kSettings, hooks);
}
