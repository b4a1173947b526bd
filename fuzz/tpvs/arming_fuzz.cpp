// 556 texts: an accepted arming is within its bounds and reads back from its own form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vn/tpvs_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);  // exact size: a read past the end is caught
    std::string why;
    auto a = vn::tpvs::parse_arming(std::string_view(text.data(), text.size()), why);
    if (!a) {
        if (why.empty()) abort();
        return 0;
    }
    if (a->g_ms < 1 || a->g_ms > vn::tpvs::kMaxSwitchMs || a->e_ms < 1 || a->e_ms > vn::tpvs::kMaxSwitchMs) abort();
    int m = a->method;
    if (m != 1 && m != 2 && m != 3 && m != 4 && m != 6 && m != 100) abort();
    std::string back = "-g " + std::to_string(a->g_ms) + " -e " + std::to_string(a->e_ms) + " -h " + std::to_string(m);
    auto b = vn::tpvs::parse_arming(back, why);
    if (!b || !(*b == *a)) abort();
    vn::tpvs::parse_disarming(std::string_view(text.data(), text.size()), why);
    return 0;
}
