// ZRQ.GaugeRMd: the sensor manager on the shared daemon frame.
#include "gauge_rm.h"

namespace {

// A normal stop only sets the exit code to 0 (the loop ends on every stop).
class GaugeRMDaemon : public vn_rmframe::FrameDaemon {
 public:
  explicit GaugeRMDaemon(const vn_rmframe::DaemonSettings& s) : FrameDaemon(s, 0) {}
  void stopNormal() override { setExitCode(0); }
};

vorn_rmf::core::RMDaemon* makeDaemon(const vn_rmframe::DaemonSettings& s) { return new GaugeRMDaemon(s); }
vn_rmframe::FrameVuva* makeVuva(const vn_rmframe::DaemonSettings&) { return new gauge::GaugeRMVuva; }

}  // namespace

int main() {
  vn_rmframe::DaemonHooks hooks;
  hooks.makeDaemon = makeDaemon;
  hooks.makeVuva = makeVuva;
  return vn_rmframe::runDaemon(gauge::kSettings, hooks);
}
