// Linked into the daemon: enters the "hbas" service into the registry at start-up.
#include "hba.h"

namespace {
struct Hook {
  Hook() { cas__register_hba_hook = cas__register_hba; }
} hook;
}  // namespace
