// 559 texts and the key switch's rule: an accepted selection is in range, the rule never names
// a key the file lacks, and files that differ from what runs are reloaded once keys settle.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vn/tpvs_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    std::string why;
    auto k = vn::tpvs::parse_key_select(std::string_view(text.data(), text.size()), why);
    if (!k) return 0;
    if (k->sign < 0 || k->sign > 2 || (k->auth != 0 && k->auth != 1 && k->auth != 3)) abort();
    const std::string a(256, 'a'), b(256, 'b');
    const std::vector<std::vector<std::string>> files = {{}, {a}, {a, b}};
    for (const auto &keys : files)
        for (const std::string &running : {std::string(), a, b})
            for (bool changing : {false, true}) {
                auto s = vn::tpvs::key_step(*k, keys, running, changing, why);
                if (!s) continue;
                if (!s->files.empty() && s->files != a && !(keys.size() == 2 && s->files == b)) abort();
                // A reload always changes what corosync runs; only a change that starts stages.
                if (s->reload ? s->files == running : ((k->auth != 3 || changing) && s->files != running)) abort();
            }
    return 0;
}
