// A manager's share of the audit log, for tests under the real broker: the subsystem
// "LedgerTest" with two templates, and the records written through RMAuditLog, each waiting
// for its answer. Exit status: the first non-zero result of addAuditRecord, else 0.
#include <cstdio>

#include "vn/rm_auditlog.h"

namespace {

const RMAuditFieldDef kFields[] = {
    {"Cmd", VN_CHAR_PTR, 0, "Command", 0, "the command run", 0},
    {"Out", VN_CHAR_PTR, 0, "Command output", 0, "what it wrote", 0},
    {"Rc", VN_INT32, 0, "Exit code", 0, "its exit code", 0},
};
const RMAuditFieldDef kFailed[] = {
    {"Cmd", VN_CHAR_PTR, 0, "Command", 0, "the command run", 0},
    {"Rc", VN_INT32, 0, "Exit code", 0, "its exit code", 0},
};
const RMAuditSSDef kSS = {"LedgerTest", "ZRQ.LedgerRM.cat", 1, 1};
const RMAuditTPDef kTPs[] = {
    {7, 0, "%1$s done\nsecond line", 3, kFields},
    {1, 0, "%1$s failed with %2$d", 2, kFailed},
};

}  // namespace

int main() {
  RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
  int rc = log.addAuditRecord(0, 0, "ls", "ls -l\n/tmp", 0);
  if (!rc) rc = log.addAuditRecord(1, 1, "df", 2);
  if (!rc) rc = log.addAuditRecord(0, 0, "true", static_cast<const char*>(nullptr), 0);
  if (rc) fprintf(stderr, "addAuditRecord: %d\n", rc);
  return rc;
}
