// ZRQ.LedgerRMd's share of the managers' frame: its settings, classes and start step.
#include "ledgerrm.h"

namespace ledgerrm {

namespace {

// Describes this manager to the shared daemon frame: trace categories, the two resource classes,
// and hooks that build the daemon and control point objects. The frame gets these through
// kLedgerSettings and ledgerHooks, and prepareLedger then creates the classes and readies the log
// file.
const tr_category_description_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const vn_rmframe::ClassEntry resourceClasses[] = {{"ZRQ.AuditLog", initAuditLog, nullptr},
                                                  {"ZRQ.AuditLogTemplate", initAuditLogTemplate, nullptr}};

vorn_rmf::core::RMDaemon* makeDaemon(const vn_rmframe::DaemonSettings& s) { return new LedgerRMDaemon(s); }
vn_rmframe::FrameVuva* makeVuva(const vn_rmframe::DaemonSettings& s) { return new LedgerRMVuva(s, 1); }

}  // namespace

const vn_rmframe::DaemonSettings kLedgerSettings = {
    kRmName, 2, "_LRD", traceCategories, 2, 0x40000, 0xa00000,
    "*:Errors=255,_RMF:Info=2,_LRD:Info=1,_SDK:Info=2", "*:*=255", resourceClasses, 2, 4, ledger::kLedgerCat,
    {8, ledger::cu_mesgtbl_LedgerRM_set[8]}, {9, ledger::cu_mesgtbl_LedgerRM_set[9]}, true, &ledger::pTrace};

void prepareLedger(vn_rmframe::FrameVuva* cp) {
  auto* log = static_cast<AuditLogRccp*>(initAuditLog("ZRQ.AuditLog", vorn_rmf::RM_OBJECT_BASIC, cp));
  // The log class has to exist by now: the template class looks it up by name in its constructor
  // and throws when it is not found.
  initAuditLogTemplate("ZRQ.AuditLogTemplate", vorn_rmf::RM_OBJECT_BASIC, cp);
  log->prepareFile();
}

vn_rmframe::DaemonHooks ledgerHooks() {
  vn_rmframe::DaemonHooks h;
  h.makeDaemon = makeDaemon;
  h.makeVuva = makeVuva;
  h.prepare = prepareLedger;
  return h;
}

}  // namespace ledgerrm
