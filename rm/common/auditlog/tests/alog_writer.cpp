// A manager's share of the audit log, for tests under the real broker: the subsystem
// "LedgerTest" with two templates, and the records written through RMAuditLog, each waiting
// for its answer. Exit status: the first non-zero result of addAuditRecord, else 0.
// With "--then-one-more": after those, prints "written", waits for a line on standard input
// (the broker may be restarted meanwhile) and writes one more record; a first answer 2 (the
// session was lost) is the loss noticed, the next try must send it.
#include <cstdio>
#include <cstring>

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

int main(int argc, char** argv) {
  RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
  int rc = log.addAuditRecord(0, 0, "ls", "ls -l\n/tmp", 0);
  if (!rc) rc = log.addAuditRecord(1, 1, "df", 2);
  if (!rc) rc = log.addAuditRecord(0, 0, "true", static_cast<const char*>(nullptr), 0);
  if (!rc && argc > 1 && strcmp(argv[1], "--then-one-more") == 0) {
    printf("written\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin)) return 9;
    rc = log.addAuditRecord(1, 1, "after", 0);
    if (rc == 2) rc = log.addAuditRecord(1, 1, "after", 0);
  }
  if (rc) fprintf(stderr, "addAuditRecord: %d\n", rc);
  return rc;
}
