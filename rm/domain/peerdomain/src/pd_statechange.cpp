// One change of the node's membership at a time: the class's reservation (under the class lock)
// and the state-change thread that runs the online or the offline sequence outside the
// requester's thread.
#include <chrono>
#include <thread>

#include "domainrm.h"
#include "drm_parallel.h"
#include "vn/pdomain_class.h"

namespace domainrm {

StateChangeThread::~StateChangeThread() {
  stopThread();
  dropRemoveList();
}

void StateChangeThread::setTarget(int targetState, PeerDomainRcp* target) {
  itsTargetState = targetState;
  pItsTargetRcp = target;
  itsRemoveDomain = 0;
}

void StateChangeThread::setRemoveDomain(KVQTargetVector* removeList) {
  if (pItsRemoveList != removeList) dropRemoveList();
  itsRemoveDomain = 1;
  pItsRemoveList = removeList;
}

void StateChangeThread::dropRemoveList() {
  delete pItsRemoveList;
  pItsRemoveList = nullptr;
  itsRemoveDomain = 0;
}

int StateChangeThread::run(void*) {
  const char* target = pItsTargetRcp ? pItsTargetRcp->getName() : "";
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 236, "StateChangeThread::run %s target %d", target, itsTargetState);
  try {
    pItsRccp->enableAutoStart();
    if (itsTargetState == 1) {
      if (pItsTargetRcp && pItsTargetRcp->getOpState() != 1) pItsRccp->doOnline(pItsTargetRcp, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      pItsRccp->doOffline(pItsTargetRcp);
      if (itsRemoveDomain) {
        pItsRccp->doRemoveDomainDefinition(pItsTargetRcp, pItsRemoveList);
        dropRemoveList();
      }
    }
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 237, "StateChangeThread::run: %s", e.what());
  } catch (...) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 237, "StateChangeThread::run: an unknown exception");
  }
  // A remove request or its list never outlives the run that had it.
  dropRemoveList();
  pItsRccp->clearStateChange();
  return 0;
}

int PeerDomainRccp::suspendStateChange() {
  if (trylock() != 0) return 0;
  if (itsStateChangeInProcess == 1) {
    unlock();
    return 0;
  }
  return 1;
}

void PeerDomainRccp::resumeStateChange() { unlock(); }

}  // namespace domainrm
