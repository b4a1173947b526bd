// /proc/<pid>/status texts: the "Uid:" line is found and read within the input's length.
#include <cstdint>
#include <vector>

#include "cu_proc_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    uid_t real = 0, eff = 0;
    vn::cusys::parse_proc_status_uids(text.data(), text.size(), &real, &eff);
    return 0;
}
