// Code levels.
#include "vn/cu_sys.h"

extern "C" {

const char *cu_get_version_1(void) { return CU_VORN_CODE_VERSION; }

int cu_cmp_vorn_versions_1(const cu_vrmf_t *a, const cu_vrmf_t *b)
{
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    const uint32_t fa[] = {a->cu_version, a->cu_release, a->cu_mod, a->cu_fix};
    const uint32_t fb[] = {b->cu_version, b->cu_release, b->cu_mod, b->cu_fix};
    for (int i = 0; i < 4; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

}  // extern "C"
