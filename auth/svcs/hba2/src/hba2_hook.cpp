// Linked into the daemon: the configuration reader converts HBA2_CRED_TIMETOLIVE with the
// version-two service's routine, and replay protection reads the daemon's settings and
// records its first-failure entries.
#include "cas.h"
#include "vn/hba2_replay.h"
#include "vn/hba2_svcmap.h"

namespace {
int ttl() {
  pthread_rwlock_rdlock(&CAS_CONFIG);
  int t = cas__hba2_ttl;
  pthread_rwlock_unlock(&CAS_CONFIG);
  return t;
}
int filemin() { return cas__hba2_nonce_filemin; }
void feb(int kind, const char *path, int err, int count) {
  feb_rplyinit_entry(kind, FEB_ARGS, path, err, count);
}
struct Hook {
  Hook() {
    hba2__convert_ttl_hook = hba2__convert_ttl_toseconds;
    hba2__ttl_hook = ttl;
    hba2__filemin_hook = filemin;
    hba2__feb_hook = feb;
  }
} hook;
}  // namespace
