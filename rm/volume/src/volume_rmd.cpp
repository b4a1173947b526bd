// ZRQ.VolumeRMd: the process frame of the file-system manager.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "volume_rm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace {

const tr_category_description_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
// Has to equal the number of entries in traceCategories, as it is passed along with the array.
constexpr int numberOfCategories = 2;

// Stop requests end the loop with the status of their kind; main then cleans up.
class VolumeRMDaemon : public RMDaemon {
 public:
  VolumeRMDaemon(const char* name, uint32_t a, uint32_t b, const char* spec, const char* longSpec)
      : RMDaemon(name, a, b, spec, longSpec, 0) {}
  // The bases are called by name: through a pointer to member the call would come back here.
  void stopNormal() override {
    // The base does its own part first; only then is the loop asked to end. The statuses are 1 for
    // normal, 2 for force and 3 for cancel.
    RMDaemon::stopNormal();
    end(" VolumeRMDaemon::stopNormal() is called.", 1);
  }
  void stopForce() override {
    RMDaemon::stopForce();
    end(" VolumeRMDaemon::stopForce() is called.", 2);
  }
  void stopCancel(int sig) override {
    RMDaemon::stopCancel(sig);
    end(" VolumeRMDaemon::stopCancel() is called.", 3);
  }

 private:
  void end(const char* text, int status) {
    if (pTrace) pTrace->recordString(1, 1, 0x10, "%s", text);
    // The status is set before the stop is requested, so a loop that ends at once already finds
    // it.
    setExitCode(status);
    requestStop();
  }
};

}  // namespace

int main() {
  using namespace volume;
  try {
    pTrace = vorn_base::CTraceManager::newComponent("_FSD", traceCategories, numberOfCategories);
    // Thrown inside the try, so a missing trace is reported on stderr and ends with status 1.
    if (!pTrace) throw RMNoTrace();
    VolumeRMDaemon daemon(kRmName, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_FSD:Info=1", "*:*=255");
    int rc;
    {
      // The inner block destroys the control point before the closing trace record and while the
      // daemon, declared earlier, still exists.
      VolumeRMVuva vuva(kRmName, 1);
      pthread_t tid;
      vuva.start(&tid);
      pTrace->recordString(1, 1, 0x1, "ZRQ.VolumeRMd started");
      vuva.startIdleTimer();
      rc = daemon.handleSXM(0);
    }
    pTrace->recordString(1, 1, 0x2, "ZRQ.VolumeRMd ends with %d", rc);
    return rc;
  } catch (const std::exception& e) {
    fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", kRmName, e.what());
    // The casts add detail only for exceptions that carry it: a code, or an error record whose
    // message text is allocated and freed here.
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
