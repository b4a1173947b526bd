// Knet key file bytes: keys come only from files of one or two whole keys, in file order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/tpvs_switch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    std::string why;
    auto keys = vn::tpvs::read_knet_keys(bytes, why);
    if (!keys) return 0;
    if (keys->size() * 256 != size || keys->empty() || keys->size() > 2) abort();
    for (size_t i = 0; i < keys->size(); ++i)
        if ((*keys)[i].size() != 256 || std::memcmp((*keys)[i].data(), bytes.data() + 256 * i, 256) != 0) abort();
    return 0;
}
