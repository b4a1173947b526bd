// Linked into the daemon: the configuration reader converts HBA2_CRED_TIMETOLIVE with the
// version-two service's routine.
#include "cas.h"
#include "vn/hba2_svcmap.h"

namespace {
struct Hook {
  Hook() { hba2__convert_ttl_hook = hba2__convert_ttl_toseconds; }
} hook;
}  // namespace
