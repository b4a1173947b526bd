// /proc/<pid>/stat lines and command-line bytes: any input is parsed within its length and a
// parsed entry is well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cu_proc_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so reading past the end is caught by the sanitizers.
    std::vector<char> text(data, data + size);
    cu_proc_info_t pi{};
    if (vn::cusys::parse_proc_stat(text.data(), text.size(), &pi)) {
        if (pi.pi_pid <= 0 || strnlen(pi.pi_comm, CU_PROC_COMM_MAX) >= CU_PROC_COMM_MAX) abort();
    }
    size_t need = vn::cusys::format_proc_args(text.data(), text.size(), nullptr, 0);
    std::vector<char> out(need);
    if (vn::cusys::format_proc_args(text.data(), text.size(), out.data(), out.size()) != need) abort();
    if (need == 0 || out[need - 1] != '\0') abort();
    return 0;
}
