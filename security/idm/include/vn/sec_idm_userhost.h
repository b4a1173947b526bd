/* The "user@host" identity translator that mechanism plug-ins whose identities have that
 * form register with idm__native_register_translator: registry type the mechanism's
 * mnemonic, registry name the host, one token the user. A map entry's host "?" stands for a
 * host keyword that cannot be resolved (32); an entry not of that form gives 39, an identity
 * not of that form 31. Header only: each plug-in carries its own copy. */
#ifndef VN_SEC_IDM_USERHOST_H
#define VN_SEC_IDM_USERHOST_H
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/sec_idm.h"

namespace vn::idm_userhost {

inline bool split(const char *s, std::string &user, std::string &host) {
  if (!s) return false;
  const char *at = std::strchr(s, '@');
  if (!at || at == s || !at[1] || std::strchr(at + 1, '@')) return false;
  user.assign(s, at);
  host.assign(at + 1);
  return true;
}

inline char *dup(const std::string &s) { return strdup(s.c_str()); }

inline void fill_id(const char *kName, sec_idm_native_id_t id, const std::string &user, const std::string &host) {
  id->rgy_type = dup(kName);
  id->rgy_name = dup(host);
  id->count = 1;
  id->tokens = static_cast<char **>(std::calloc(1, sizeof(char *)));
  if (id->tokens) id->tokens[0] = dup(user);
}

inline int32_t translate(const char *kName, sec_idm_native_entry_t entry, const char *netid, sec_idm_native_rule_t rule,
                  sec_idm_native_id_t id) {
  if (!netid || !rule || !id) return 4;
  std::string user, host;
  if (!split(netid, user, host)) return 31;
  if (entry) {
    std::string eu, eh;
    if (!split(entry->lhmap, eu, eh)) return 39;
    if (eh == "?") return 32;
    rule->rgy_type = dup(kName);
    rule->rgy_name = dup(eh);
    rule->count = 1;
    rule->tokens = static_cast<char **>(std::calloc(1, sizeof(char *)));
    if (rule->tokens) rule->tokens[0] = dup(eu);
    if (entry->rhmap) {
      rule->mapping = static_cast<sec_buffer_desc *>(std::calloc(1, sizeof(sec_buffer_desc)));
      if (rule->mapping) {
        rule->mapping->value = dup(entry->rhmap);
        rule->mapping->length = static_cast<int32_t>(std::strlen(entry->rhmap) + 1);
      }
    }
  }
  fill_id(kName, id, user, host);
  return 0;
}

inline void free_strs(char **v, int32_t n) {
  for (int32_t i = 0; v && i < n; ++i) std::free(v[i]);
  std::free(v);
}

inline void cleanup(sec_idm_native_rule_t rule, sec_idm_native_id_t id) {
  if (rule) {
    std::free(rule->rgy_type);
    std::free(rule->rgy_name);
    free_strs(rule->tokens, rule->count);
    if (rule->mapping) std::free(rule->mapping->value);
    std::free(rule->mapping);
    uint32_t state = rule->state;
    std::memset(rule, 0, sizeof *rule);
    rule->state = state;
  }
  if (id) {
    std::free(id->rgy_type);
    std::free(id->rgy_name);
    free_strs(id->tokens, id->count);
    std::memset(id, 0, sizeof *id);
  }
}

}  // namespace vn::idm_userhost
#endif
