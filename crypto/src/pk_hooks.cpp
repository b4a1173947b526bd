// Hooks that the public-key objects (RSA, DSA, DH) fill in. Until those objects exist no
// object of their types can be made, so any such object is an argument error.
#include "internal.h"
#include "mss_internal.h"

namespace zolt {

int32_t pk_size(const void*, bool) { return ZOLT_ERR_ARGUMENT; }

}  // namespace zolt

namespace mss {

// Until the key objects can decode DER key material, no material decodes.
bool decode_rsa_material(const void*, int32_t, int32_t*, int32_t*) { return false; }

}  // namespace mss
