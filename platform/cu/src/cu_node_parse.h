// The node-identifier file's text, kept apart so the fuzz target and the tests reach it.
#ifndef VN_CU_NODE_PARSE_H
#define VN_CU_NODE_PARSE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vn::cusys {

// The file's largest sane size; anything longer is not an identifier file.
constexpr size_t kNodeIdFileMax = 64;

// "0x" and exactly 16 hexadecimal digits, optionally one newline, nothing else; the value must
// not be 0. Returns true and sets *id.
bool parse_node_id(const char *text, size_t len, uint64_t *id);

// The file's text for an identifier.
std::string format_node_id(uint64_t id);

}  // namespace vn::cusys

#endif
