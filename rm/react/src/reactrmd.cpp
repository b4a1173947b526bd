// ZRQ.ReactRMd: the event-response manager on the shared daemon frame, with one framework
// callback thread (the condition class's lock order relies on it).
#include "reactrm.h"

namespace {

vn_rmframe::FrameVuva* makeVuva(const vn_rmframe::DaemonSettings&) { return new react::ReactRMVuva; }

// The classes before the callback thread: the condition class, then its start (broker
// session, audit definitions, dispatch thread).
void prepare(vn_rmframe::FrameVuva* cp) {
  auto* c = react::initCondition(react::kCondClass, vorn_rmf::RM_OBJECT_BASIC, cp);
  if (!c) throw vorn_rmf::RMOperError("main", __LINE__, __FILE__, "new ZRQ.Condition", 0);
  static_cast<react::ConditionRccp*>(c)->StartUp();
}

}  // namespace

int main() {
  vn_rmframe::DaemonHooks hooks;
  hooks.makeVuva = makeVuva;
  hooks.prepare = prepare;
  return vn_rmframe::runDaemon(react::kSettings, hooks);
}
