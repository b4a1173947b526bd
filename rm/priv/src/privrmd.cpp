// ZRQ.PrivRMd: the least-privilege manager on the managers' shared daemon frame.
#include "privrm.h"
#include "vn/rm_frame.h"

vorn_base::CTraceComponent* pTrace = nullptr;

namespace {

const tr_category_description_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Debug", 0, 0}};

const vn_rmframe::ClassEntry resourceClasses[] = {{"ZRQ.LPCommands", nullptr, privrm::initLPCommands}};

const vn_rmframe::DaemonSettings kSettings = {
    "ZRQ.PrivRM", 3, "_PRD", traceCategories, 3, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_PRD:Info=1",
    "*:*=255", resourceClasses, 1, 2, "ZRQ.PrivRM.cat",
    {1, "2667-001 Class name %s is not recognized by this resource manager.\n"},
    {2, "2667-002 Could not initialize control point for class %s.\n"}, false, &pTrace};

class PrivRMVuva : public vn_rmframe::FrameVuva {
 public:
  explicit PrivRMVuva(const vn_rmframe::DaemonSettings& s) : FrameVuva(s, 1) {}
  void connectionChanged(int state) override {
    if (pTrace && pTrace->getLevel(0) > 0) {
      pTrace->recordString(0, 1, 11, "connectionChanged %d", state);
      pTrace->recordId(0, 1, 12);
    }
  }
};

}  // namespace

int main() {
  vn_rmframe::DaemonHooks hooks;
  hooks.makeVuva = [](const vn_rmframe::DaemonSettings& s) -> vn_rmframe::FrameVuva* { return new PrivRMVuva(s); };
  return vn_rmframe::runDaemon(kSettings, hooks);
}
