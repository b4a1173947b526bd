// ZRQ.ReactRMd: the event-response manager on the shared daemon frame, with one framework
// callback thread (the condition and association classes' lock order relies on it).
#include "reactrm.h"

namespace {

vn_rmframe::FrameVuva* makeVuva(const vn_rmframe::DaemonSettings&) { return new react::ReactRMVuva; }

react::AssociationRccp* gAssoc = nullptr;

// The three classes before the callback thread, then their start: the response workers, the
// condition class's broker session and audit definitions, the active associations registered.
void prepare(vn_rmframe::FrameVuva* cp) {
  using namespace react;
  auto* c = initCondition(kCondClass, vorn_rmf::RM_OBJECT_BASIC, cp);
  auto* er = static_cast<EventResponseRccp*>(initEventResponse(kERClass, vorn_rmf::RM_OBJECT_BASIC, cp));
  gAssoc = static_cast<AssociationRccp*>(initAssociation(kAssocClass, vorn_rmf::RM_OBJECT_BASIC, cp));
  if (!c || !er || !gAssoc) throw vorn_rmf::RMOperError("main", __LINE__, __FILE__, "new class", 0);
  er->StartUp(gAssoc);
}

// Active associations keep the manager from going idle from the start.
bool idleAtStart(vn_rmframe::FrameVuva*) { return !gAssoc || gAssoc->activeCount() == 0; }

}  // namespace

int main() {
  vn_rmframe::DaemonHooks hooks;
  hooks.makeVuva = makeVuva;
  hooks.prepare = prepare;
  hooks.idleAtStart = idleAtStart;
  return vn_rmframe::runDaemon(react::kSettings, hooks);
}
