// Node-identifier file texts: a text that parses formats back to itself (less a missing
// newline), and nothing else parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cu_node_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    uint64_t id = 0;
    if (!vn::cusys::parse_node_id(text.data(), text.size(), &id)) return 0;
    if (id == 0) abort();
    std::string back = vn::cusys::format_node_id(id);
    std::string in(text.begin(), text.end());
    if (in.back() != '\n') in += '\n';
    for (char &c : in)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (back != in) abort();
    return 0;
}
