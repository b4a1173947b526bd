// A manager's share of the audit log, for tests under the real broker: the subsystem
// "LedgerTest" with two templates, and the records written through RMAuditLog, each waiting
// for its answer. Exit status: the first non-zero result of addAuditRecord, else 0.
// With "--then-one-more": after those, prints "written", waits for a line on standard input
// (the broker may be restarted meanwhile) and writes one more record; a first answer 2 (the
// session was lost) is the loss noticed, the next try must send it.
// With "--async N": N records of template 1 ("async <i>") sent without waiting, then the
// client ends at once (its destructor answers for them). With "--count N": N records that
// wait, as above; the exit status is then the number that were not answered 0 (at most 255),
// and each one answered 0 is printed as "ok <i>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  if (argc == 3 && strcmp(argv[1], "--async") == 0) {
    RMAuditLog log(&kSS, kTPs, 2, 0);
    long n = strtol(argv[2], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      std::string cmd = "async " + std::to_string(i);
      if (int rc = log.addAuditRecord(1, 1, cmd.c_str(), 0)) {
        fprintf(stderr, "addAuditRecord %ld: %d\n", i, rc);
        return rc;
      }
    }
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "--count") == 0) {
    RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
    long n = strtol(argv[2], nullptr, 10);
    int failed = 0;
    for (long i = 0; i < n; ++i) {
      std::string cmd = std::string(argv[3]) + " " + std::to_string(i);
      int rc = log.addAuditRecord(1, 1, cmd.c_str(), 0);
      if (rc == 0) printf("ok %s\n", cmd.c_str());
      else if (failed < 255) ++failed;
      fflush(stdout);
    }
    return failed;
  }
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
