// The key operations of the DD and MN peer domains (PrmKeyOps, vn/prm.h) over the host keys:
// a key half is 32 random bytes RSA-encrypted under the peer's public key, then signed
// (RSA-SHA256) with the local private key over the greeting it belongs to; frames carry
// HMAC-SHA256 under the session key. Keys are typed keys (sec_key_desc) whose material is the
// host token's DER: PKCS#8 for the local private key, SubjectPublicKeyInfo for a peer's.
#ifndef VN_PRM_KEYS_H
#define VN_PRM_KEYS_H

#include <cstddef>

#include "vn/prm.h"
#include "vn/sec_types.h"

const PrmKeyOps* vn_prm_key_ops();

// A host token (vn/sec_hostkey.h, version 1) as a typed key; the material is a copy the caller
// releases with sec_release_typed_key. 0, or the host-token result (27 not a host token).
int vn_prm_key_from_token(const void* token, size_t len, sec_key_desc* out);

#endif
