// ZRQ.LedgerRMd: the audit-log manager. No options: whatever the command line holds is ignored.
#include "ledgerrm.h"

int main() { return vn_rmframe::runDaemon(ledgerrm::kLedgerSettings, ledgerrm::ledgerHooks()); }
