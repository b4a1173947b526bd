// Code levels.
#include "vn/cu_sys.h"

#include <string>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"

namespace {

// Four decimal fields of 0 to 255 joined by dots, one newline allowed after them.
bool four_fields(std::string text, std::string &out) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    vn::Reader r(text.data(), text.size());
    int dots = 0, digits = 0;
    unsigned value = 0;
    uint8_t c = 0;
    while (r.u8(c)) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 3 || value > 255) return false;
        } else if (c == '.' && digits && dots < 3) {
            ++dots;
            digits = 0;
            value = 0;
        } else {
            return false;
        }
    }
    if (dots != 3 || !digits) return false;
    out = text;
    return true;
}

// The installed level: the compiled one, except under a run root (VN_ROOT set, as tests and
// the rig run), where CU_TEST_VERSION_FILE may stand in for another installed level. Read
// once, at the first call, so a node keeps one level while it runs.
std::string installed() {
    std::string v = CU_VORN_CODE_VERSION;
    if (*vn_root_prefix()) {
        std::string text;
        if (vn::read_file(vn::root_path(CU_TEST_VERSION_FILE), text, 64) == 0) four_fields(text, v);
    }
    return v;
}

}  // namespace

extern "C" {

const char *cu_get_version_1(void) {
    static const std::string v = installed();
    return v.c_str();
}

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
