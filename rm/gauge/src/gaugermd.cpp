// ZRQ.GaugeRMd: the process frame of the sensor manager (one callback thread).
#include <cstdio>
#include <cstdlib>

#include "gauge_rm.h"
#include "vn/cu_msg.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace {

const tr_category_description_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

// A normal stop only sets the exit code to 0 (the loop ends on every stop).
class GaugeRMDaemon : public RMDaemon {
 public:
  GaugeRMDaemon(const char* name, uint32_t a, uint32_t b, const char* spec, const char* longSpec)
      : RMDaemon(name, a, b, spec, longSpec, 0) {}
  void stopNormal() override { setExitCode(0); }
};

}  // namespace

int main() {
  using namespace gauge;
  try {
    pTrace = vorn_base::CTraceManager::newComponent("_GRD", traceCategories, 2);
    if (!pTrace) throw RMNoTrace();
    GaugeRMDaemon daemon(kRmName, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_GRD:Info=1", "*:*=255");
    int rc;
    {
      GaugeRMVuva vuva(kRmName, 1);
      pthread_t tid;
      vuva.start(&tid);
      pTrace->recordString(1, 1, 0x0, "ZRQ.GaugeRMd started");
      vuva.startIdleTimer();
      rc = daemon.handleSXM(0);
    }
    pTrace->recordString(1, 1, 0x1, "ZRQ.GaugeRMd ends with %d", rc);
    return rc;
  } catch (const std::exception& e) {
    fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", kRmName, e.what());
    if (auto* ce = dynamic_cast<const vorn_base::CException*>(&e)) fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (auto* ee = dynamic_cast<const vorn_base::CErrorException*>(&e); ee && ee->getError()) {
      char* msg = nullptr;
      if (cu_get_errmsg_1(ee->getError(), &msg) == 0) {
        fprintf(stderr, "  Message=%s\n", msg);
        free(msg);
      }
    }
    return 1;
  }
}
