// Paging-space settings. This platform has no paging-space policies or low-paging-space
// signal; only the policy values are checked.
#include "dae_internal.h"

namespace {
const char kRevision[] = "1.1";
}

extern "C" void dae_init_psalloc(int modes, int32_t policy, int32_t v2, int32_t v3) {
  if (!dae_profile_open()) return;
  dae_for_modes(modes, [&](dae_mode_rec& m) {
    m.flags |= DAE_F_PSALLOC;
    m.psalloc[0] = policy;
    m.psalloc[1] = v2;
    m.psalloc[2] = v3;
  });
}

extern "C" void dae_init_lowps(int modes, void (*handler)(int), int flag) {
  if (!dae_profile_open()) return;
  dae_for_modes(modes, [&](dae_mode_rec& m) {
    m.flags |= DAE_F_LOWPS;
    m.lowps_handler = handler;
    if (flag) m.flags |= DAE_F_LOWPS_ARG;
    else m.flags &= static_cast<uint8_t>(~DAE_F_LOWPS_ARG);
  });
}

int dae_set_psalloc__INTERNAL__(const dae_mode_rec& m) {
  if (!(m.flags & DAE_F_PSALLOC)) return DAE_OK;
  uint32_t policy = static_cast<uint32_t>(m.psalloc[0]);
  if (policy <= 2) return DAE_OK;
  if (policy <= 4) {
    DAE_ERROR("DAE_EM_NOPSALLOC");
    return DAE_E_NOPSALLOC;
  }
  DAE_ERROR("DAE_EM_AINVALID");
  return DAE_E_AINVALID;
}
