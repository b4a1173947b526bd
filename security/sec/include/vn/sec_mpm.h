/* What a mechanism plug-in whose identities are "user@host" calls back in the program that
 * loads it. The routines are weak: a program that carries only identity mapping (no sessions,
 * such as vnusermapcheck) still loads the plug-in, and its calls that need sessions fail.
 * Header only: each plug-in carries its own copy. */
#ifndef VN_SEC_MPM_H
#define VN_SEC_MPM_H
#include <cstdlib>
#include <string>

#include "vn/sec.h"
#include "vn/sec_idm.h"
#include "vn/sec_idm_userhost.h"

extern "C" {
int sec_register_mechanism(const sec_mech_ops_t *ops) __attribute__((weak));
void *sec_ctx_mech_data(sec_context_t ctx) __attribute__((weak));
void sec_ctx_set_mech_data(sec_context_t ctx, void *data) __attribute__((weak));
int sec_ctx_set_identity(sec_context_t ctx, const char *identity, const char *mapped) __attribute__((weak));
int sec_ctx_socket(sec_context_t ctx, uint32_t *kind) __attribute__((weak));
int sec_ctx_set_reason(sec_context_t ctx, const char *reason) __attribute__((weak));
int idm__native_register_translator(const char *, sec_idm_native_translator, sec_idm_native_cleanup)
    __attribute__((weak));
int idm__native_map_identity(const char *, const char *, sec_buffer_t) __attribute__((weak));
}

namespace vn::mpm {

/* The server context's identity, with the local user the identity map files map it to under
 * the mechanism `mnemonic` (none when no entry maps it). A result of sec_ctx_set_identity, or
 * SEC_S_UNAUTHENTICATED when the identity is not "user@host" or the program has no sessions. */
inline int set_identity(const char *mnemonic, sec_context_t ctx, const char *identity) {
  std::string user, host;
  if (!sec_ctx_set_identity || !vn::idm_userhost::split(identity, user, host)) return SEC_S_UNAUTHENTICATED;
  sec_buffer_desc mapped{0, nullptr};
  std::string local;
  if (idm__native_map_identity && idm__native_map_identity(mnemonic, identity, &mapped) == 0 && mapped.value &&
      mapped.length > 1)
    local.assign(static_cast<const char *>(mapped.value));
  std::free(mapped.value);
  return sec_ctx_set_identity(ctx, identity, local.empty() ? nullptr : local.c_str());
}

/* The "user@host" translator of the mechanism `Name` (a static string). */
template <const char *Name>
int32_t translate(sec_idm_native_entry_t entry, const char *netid, sec_idm_native_rule_t rule,
                  sec_idm_native_id_t id) {
  return vn::idm_userhost::translate(Name, entry, netid, rule, id);
}

/* Registers the mechanism's routines and, under the same name, its translator. */
template <const char *Name>
void register_mechanism(const sec_mech_ops_t *ops) {
  if (sec_register_mechanism) sec_register_mechanism(ops);
  if (idm__native_register_translator)
    idm__native_register_translator(Name, translate<Name>, vn::idm_userhost::cleanup);
}

}  // namespace vn::mpm
#endif
