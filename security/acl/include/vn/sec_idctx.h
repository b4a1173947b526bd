/* The client's identity as the permission check sees it, and the check itself.
 *
 * The identity context is filled by the security mechanism layer when it builds a client's
 * identity context; this is its one declaration. An unauthenticated client has no name and
 * the mechanism "none" (or an empty mnemonic). */
#ifndef VN_SEC_IDCTX_H
#define VN_SEC_IDCTX_H

#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sec_id_context_s {
  const char *name;        /* the client's network identity; NULL when unauthenticated */
  const char *mech;        /* the mechanism's mnemonic ("none" when unauthenticated) */
  int32_t group_count;
  const sec_buffer_desc *groups; /* group names, each value zero-terminated */
} sec_id_context_desc, *sec_id_context_t;

/* How sec_verify_permission decides (its third argument). */
#define SEC_VERIFY_FIRST_MATCH 1 /* the first entry type of the policy that matches decides */

/* Policy: up to SEC_VERIFY_POLICY_MAX entry types (1 n, 2 o, 4 u, 8 e, 16 g), ended by 0,
 * consulted in that order. The broker's {1, 4, 2, 0}: an unauthenticated client gets the
 * unauthenticated entry; an authenticated one its own user entry, else the any-other entry. */
#define SEC_VERIFY_POLICY_MAX 4

/* Gives 0 when the deciding entry holds every bit of `perm`, 36 when it does not or no entry
 * of the policy matches, or another code (4 bad argument, 42 corrupt ACL, ...) with the
 * thread's error set. The ACL is `acl_len` bytes in host byte order. */
int sec_verify_permission(const sec_id_context_desc *ctx, uint32_t perm, int mode,
                          const uint32_t *policy, int32_t acl_len, const void *acl);

#ifdef __cplusplus
}
#endif

#endif
