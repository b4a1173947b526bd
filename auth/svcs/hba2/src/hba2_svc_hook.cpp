// Linked into the daemon: enters the HBA2 service into the registry at start-up, right after
// "hbas", and points the record routines' trace at the daemon's.
//
// A failing HBA2 set-up (no service map, an unusable replay log) does not end the start: the
// daemon serves version one alone, HBA2 requests get status 100, and the failure is left in
// the trace (with the message; the replay log's set-up also writes its first-failure entries).
#include "hba2_service.h"

namespace {
const uint32_t kFirstBase = 436, kLastBase = 478;

// Entry b (Info 4) or b + 1 (Info 8); exit b + 3 (Info 4), b + 4 failure or b + 5 success
// (Info 8). Lengths only, never the bytes: the records carry session keys and signatures.
void record_trace(uint32_t id, int rc, int32_t length) {
  if (id < kFirstBase || id > kLastBase + 5) return;
  uint32_t off = (id - kFirstBase) % 6, base = id - off;
  if (off == 0) {
    if (cas__at(CAS_TR_INFO, 8)) cas__tr_ints(base + 1, 0);
    else if (cas__at(CAS_TR_INFO, 4)) cas__tr_ints(base, 0);
    return;
  }
  if (cas__at(CAS_TR_INFO, 8)) {
    if (rc) cas__tr_ints(base + 4, 1, static_cast<uint32_t>(rc));
    else cas__tr_ints(base + 5, 2, 0u, static_cast<uint32_t>(length));
  } else if (cas__at(CAS_TR_INFO, 4)) {
    cas__tr_ints(base + 3, 0);
  }
}

int register_or_serve_v1_alone() {
  int rc = cas__register_hba2();
  if (rc) {
    if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_strings(138, 2, "cas__register_hba2", cas__error_text().c_str());
    cu_set_no_error_1();
  }
  return 0;
}

struct Hook {
  Hook() {
    cas__register_hba2_hook = register_or_serve_v1_alone;
    hba2__trace_hook = record_trace;
  }
} hook;
}  // namespace
