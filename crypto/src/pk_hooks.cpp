// Hooks that the public-key objects (RSA, DSA, DH) fill in. These weak forms serve programs
// that link the symmetric part alone: no public-key object can be made there, so any such
// object is an argument error. The public-key library's strong definitions replace them.
#include "internal.h"
#include "mss_internal.h"

namespace zolt {

__attribute__((weak)) int32_t pk_size(const void*, bool) { return ZOLT_ERR_ARGUMENT; }

}  // namespace zolt

namespace mss {

// Until the key objects can decode DER key material, no material decodes.
__attribute__((weak)) bool decode_rsa_material(const void*, int32_t, int32_t*, int32_t*) { return false; }

}  // namespace mss
