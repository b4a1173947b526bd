// ZRQ.LedgerRMd: the audit-log manager. No options: whatever the command line holds is ignored.
#include <malloc.h>

#include "ledgerrm.h"

int main() {
  // One heap for every thread: a listing's answers pass through the callback thread that ran it
  // and the I/O thread, and what they leave free goes back to the system at the listing's end
  // (releaseListingMemory) instead of staying at the top of a heap of each thread.
  mallopt(M_ARENA_MAX, 1);
  return vn_rmframe::runDaemon(ledgerrm::kLedgerSettings, ledgerrm::ledgerHooks());
}
