// ZRQ.MachRMd: the host resource manager's process frame. No options: whatever the command
// line holds is ignored.
#include <signal.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "machrm.h"

using namespace machrm;

namespace {

const tr_category_description_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;

class MachRMDaemon : public vorn_rmf2v::RMDaemon {
 public:
  MachRMDaemon(const char* name, uint32_t s1, uint32_t s2, const char* spec, const char* longSpec)
      : RMDaemon(name, s1, s2, spec, longSpec, 0) {}
};

void blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG,
                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO, SIGPWR})
    sigaddset(&set, s);
  // Added to the mask, not in place of it: the daemon base takes SIGTERM (and SIGINT in the
  // foreground) through a signal descriptor, which needs them blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int main(int, char**) {
  MachRMDaemon* daemon = nullptr;
  MachRMVuva* vuva = nullptr;
  try {
    pTrace = vorn_base::CTraceManager::newComponent("_HOD", traceCategories, numberOfCategories);
    if (!pTrace) throw vorn_rmf::RMNoTrace();
    daemon = new MachRMDaemon("ZRQ.MachRM", 0x40000, 0x100000,
                              "*:Errors=255,_RMF:Info=2,_HOD:Info=1,_SRA:*=255,_SDK:*=255", "*:*=255");
    blockSignals();
    vuva = new MachRMVuva("ZRQ.MachRM", 1);
    pthread_t tid;
    vuva->startCallbackThread(&tid);
    pTrace->recordString(TR_INFO, 1, 0x10, "ZRQ.MachRMd started");
    vuva->startIdleTimer();
  } catch (const std::exception& e) {
    fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", "ZRQ.MachRM", e.what());
    if (auto* ce = dynamic_cast<const vorn_base::CException*>(&e)) fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (auto* ee = dynamic_cast<const vorn_base::CErrorException*>(&e); ee && ee->getError())
      fprintf(stderr, "  Message=%s\n", ee->getError()->cu_msg_default ? ee->getError()->cu_msg_default : "");
    abort();
  }
  int rc = daemon->handleSXM(0);
  delete vuva;
  delete daemon;
  pTrace->recordString(TR_INFO, 1, 0x11, "ZRQ.MachRMd ended: %d", rc);
  return rc;
}
