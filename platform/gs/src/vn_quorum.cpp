/*
 * Checks and decodes the 32-byte quorum group state value. Both C entry points use one parser, so
 * they accept the same values, and the conversion writes to the caller's structure only after
 * every check has passed.
 */
#include "vn/vn_quorum.h"

#include <cstring>

#include "vn/bytes.h"

namespace {

bool read_value(const void* value, size_t length, vn_quorum_group_state_value& v) {
  if (!value || length != 32) return false;
  vn::Reader r(value, length);
  uint8_t reserved[16];
  // The fields fill the length exactly: 4 + 4 + 4 + 4 + 16 = 32.
  if (!r.bytes(v.fixedhdr, 4) || !r.u32(v.version) || !r.u32(v.quorumstate) || !r.i32(v.ownernode) ||
      !r.bytes(reserved, 16))
    return false;
  std::memcpy(v.reserved, reserved, 16);
  if (std::memcmp(v.fixedhdr, "VNQG", 4) != 0 || v.version != 1 || v.quorumstate > VNQM_NO_QUORUM) return false;
  // An owner only with quorum; node numbers are 1-2047.
  if (v.quorumstate == VNQM_HAS_QUORUM ? (v.ownernode < 1 || v.ownernode > 2047) : v.ownernode != -1) return false;
  // A nonzero reserved byte makes the whole value invalid.
  for (uint8_t b : reserved)
    if (b) return false;
  return true;
}

}  // namespace

extern "C" int VNQM_valid_group_state_value(const void* value, size_t length) {
  vn_quorum_group_state_value v;
  return read_value(value, length, v) ? 1 : 0;
}

extern "C" int VNQM_convert_to_readable_group_state(const void* value, size_t length, vn_quorum_group_state_value* out) {
  vn_quorum_group_state_value v;
  if (!out || !read_value(value, length, v)) return -1;
  *out = v;
  return 0;
}
