// Column values inside the registry library: copies kept as one malloc block per value, the
// file encoding of a value (the bytes of a variable-length column in a record's indirect area),
// and the canonical bytes used to index primary keys.
#ifndef VN_SR_VALUE_H
#define VN_SR_VALUE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "vn/bytes.h"
#include "vn/cu_types.h"

namespace vn::sr {

// A valid column type: 2 to 11 and 13 to 22.
bool valid_column_type(int32_t type);

// A deep copy of v as one malloc block (pointer types); null inputs become the empty value.
// Fixed types are returned as they are. False when memory is short.
bool copy_value(int32_t type, const vn_value_t& v, vn_value_t& out);
// Releases a value made by copy_value or decode_value.
void free_value(int32_t type, vn_value_t& v);

// File form of a pointer-typed value (the variable-length data of a column).
void encode_value(int32_t type, const vn_value_t& v, Writer& w);
// Reads the file form of a pointer-typed value from all of `r` into a new block. False on
// malformed bytes or short memory (`nomem` tells which).
bool decode_value(int32_t type, Reader r, vn_value_t& out, bool& nomem);

// Fixed types: the 8-byte slot.
void encode_fixed(int32_t type, const vn_value_t& v, Writer& w);
vn_value_t decode_fixed(int32_t type, Reader& r);

// Bytes that are equal exactly when the values are equal (the primary-key index), without a
// copy of their own: they stay valid until the thread's next call.
std::string_view key_view(int32_t type, const vn_value_t& v);

}  // namespace vn::sr

#endif
