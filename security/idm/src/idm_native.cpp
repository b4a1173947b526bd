// The native mapping service: translators registered by mechanism plug-ins, rule checks and
// matching with "*" wildcards, per-mechanism rule caches, and a user's groups.
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec_idm.h"
#include "idm_trace.h"
#include "vn/sec_seterr.h"
#include "vn/tr.h"

namespace {

// Maps a network identity to a local one by its mechanism's rules, and lists a user's groups. A
// plug-in registers a translator under a mnemonic; idm__native_map_identity finds that record,
// refreshes its entries from the map files, has the translator turn entry and identity into a rule
// and an id, and applies the rule until one entry matches. The registry and each record have their
// own mutex: a record's may be taken under the registry's, not the reverse, or two threads could
// deadlock. Linked records are not freed here, so a pointer from find_rec outlives the registry
// lock.
struct idm__native_translator_rec {
  idm__native_translator_rec *next;
  pthread_mutex_t mutex;
  char *mnemonic;
  sec_idm_native_translator translator;
  sec_idm_native_cleanup cleanup;
  sec_idm_native_cachef_t cachef;
  int32_t ecount;
  // The crindex of an entry is a 1-based index into rules, so the two arrays must be dropped
  // together.
  sec_idm_native_entry_t entries;
  int32_t rcount;
  sec_idm_native_rule_desc *rules;
};

struct idm__native_state_s {
  pthread_mutex_t mutex;
  int32_t count;
  idm__native_translator_rec *list;
};
idm__native_state_s idm__native_state = {PTHREAD_MUTEX_INITIALIZER, 0, nullptr};

void unlock(void *m) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)); }

idm__native_translator_rec *find_rec(const char *mnemonic) {
  idm__native_translator_rec *found = nullptr;
  pthread_mutex_lock(&idm__native_state.mutex);
  pthread_cleanup_push(unlock, &idm__native_state.mutex);
  for (auto *r = idm__native_state.list; r && !found; r = r->next)
    if (std::strcmp(r->mnemonic, mnemonic) == 0) found = r;
  pthread_cleanup_pop(1);
  return found;
}

int count_stars(const char *s) {
  int n = 0;
  for (; s && *s; ++s) n += *s == '*';
  return n;
}

// Adds a bit to the low half of state, so that several faults can add up, and leaves the high half
// as it is.
int fault(sec_idm_native_rule_t rule, uint32_t f) {
  rule->state = (rule->state & 0xffff0000u) | ((rule->state & 0xffffu) | f);
  return 0;
}

bool is_star(const char *s) { return s && s[0] == '*' && s[1] == '\0'; }

// What a rule points to was allocated by the plug-in's translator, so its cleanup must free it;
// only the array itself belongs to this code.
void release_rules(sec_idm_native_cleanup cleanup, int32_t *count, sec_idm_native_rule_desc **rules) {
  for (int32_t i = 0; *rules && i < *count; ++i)
    if (cleanup) cleanup(&(*rules)[i], nullptr);
  std::free(*rules);
  *rules = nullptr;
  *count = 0;
}

}  // namespace

extern "C" {

// Registering a known mnemonic again swaps the two functions but keeps the entries and cached
// rules. The new cleanup will therefore be given rules that the former translator built.
int idm__native_register_translator(const char *mnemonic, sec_idm_native_translator translator,
                                    sec_idm_native_cleanup cleanup) {
  if (!mnemonic || !*mnemonic || !translator)
    return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_register_translator", 1, mnemonic ? mnemonic : "");
  int rc = 0;
  pthread_mutex_lock(&idm__native_state.mutex);
  pthread_cleanup_push(unlock, &idm__native_state.mutex);
  idm__native_translator_rec *r = idm__native_state.list;
  while (r && std::strcmp(r->mnemonic, mnemonic) != 0) r = r->next;
  if (r) {
    pthread_mutex_lock(&r->mutex);
    r->translator = translator;
    r->cleanup = cleanup;
    pthread_mutex_unlock(&r->mutex);
  } else if (!(r = static_cast<idm__native_translator_rec *>(std::calloc(1, sizeof *r)))) {
    rc = vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_register_translator", (int)sizeof *r);
  } else {
    int e = pthread_mutex_init(&r->mutex, nullptr);
    if (e == ENOMEM) rc = vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_register_translator", 0);
    else if (e == EAGAIN) rc = vnsec_set_error(23, VNSEC_M_6XX(661), "idm__native_register_translator");
    else if (e) rc = vnsec_set_error(23, VNSEC_M_6XX(655), "pthread_mutex_init", e, "idm__native_register_translator");
    else if (!(r->mnemonic = strdup(mnemonic)))
      rc = vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_register_translator", (int)std::strlen(mnemonic) + 1);
    if (rc) {
      // When strdup was what failed, the mutex already exists and has to be destroyed; when its
      // initialisation failed, there is none.
      if (e == 0) pthread_mutex_destroy(&r->mutex);
      std::free(r);
    } else {
      r->translator = translator;
      r->cleanup = cleanup;
      r->next = idm__native_state.list;
      idm__native_state.list = r;
      ++idm__native_state.count;
    }
  }
  pthread_cleanup_pop(1);
  if (rc == 0) cu_set_no_error_1();
  return rc;
}

// An unknown mnemonic also gives 0, with both outputs null, so a caller has to test the
// translator. The two are read under the record's lock so that they come from the same
// registration.
int _sec_idm_get_translator(const char *mnemonic, sec_idm_native_translator *translator,
                            sec_idm_native_cleanup *cleanup) {
  if (!mnemonic || !translator || !cleanup) return 4;
  *translator = nullptr;
  *cleanup = nullptr;
  if (auto *r = find_rec(mnemonic)) {
    pthread_mutex_lock(&r->mutex);
    *translator = r->translator;
    *cleanup = r->cleanup;
    pthread_mutex_unlock(&r->mutex);
  }
  return 0;
}

// Settles the rule's state once; later calls return the stored verdict. The low 16 bits hold
// unchecked, valid or the fault bits, the high 16 bits the 1-based number of the token that
// becomes the mapping, with 0 for the mapping's own text.
int idm__native_check_rule(sec_idm_native_rule_t rule) {
  if (!rule) return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_check_rule", 1, "");
  uint32_t status = rule->state & 0xffffu;
  if (status == IDM_RULE_VALID) return 0;
  if (status != IDM_RULE_UNCHECKED) return vnsec_set_error(38, VNSEC_M_6XX(662));
  if (!rule->rgy_type || !*rule->rgy_type || !rule->rgy_name || !*rule->rgy_name) fault(rule, IDM_RULE_F_RGY);
  else if (count_stars(rule->rgy_name) > 1) fault(rule, IDM_RULE_F_REFUSED);
  if (rule->mapping && (rule->mapping->length == 0 || !rule->mapping->value ||
                        !*static_cast<const char *>(rule->mapping->value)))
    fault(rule, IDM_RULE_F_MAPPING);
  if (rule->count <= 0 || !rule->tokens) {
    fault(rule, IDM_RULE_F_TOKENS);
  } else {
    for (int32_t i = 0; i < rule->count; ++i) {
      if (!rule->tokens[i] || !*rule->tokens[i]) {
        fault(rule, IDM_RULE_F_TOKENS);
        break;
      }
      if (count_stars(rule->tokens[i]) > 1) fault(rule, IDM_RULE_F_REFUSED);
    }
  }
  uint32_t wild = 0;
  if ((rule->state & 0xffffu) == 0 && rule->mapping) {
    const char *m = static_cast<const char *>(rule->mapping->value);
    if (is_star(m)) {
      // A mapping of "*" needs one token to stand for it. A lone "*" token wins over partial ones:
      // {"a*", "*"} picks 2. Without one, a single partial token is taken: {"a*", "b"} picks 1. A
      // rule with one token uses it even without a star; {"a", "b"} and {"*", "*"} are ambiguous
      // and faulty.
      int exact = 0, some = 0;
      int32_t exact_at = -1, some_at = -1;
      for (int32_t i = 0; i < rule->count; ++i) {
        if (is_star(rule->tokens[i])) ++exact, exact_at = exact_at < 0 ? i : exact_at;
        if (count_stars(rule->tokens[i])) ++some, some_at = some_at < 0 ? i : some_at;
      }
      if (exact == 1) wild = static_cast<uint32_t>(exact_at + 1);
      else if (exact > 1) fault(rule, IDM_RULE_F_WILDCARD);
      else if (some == 1) wild = static_cast<uint32_t>(some_at + 1);
      else if (some > 1) fault(rule, IDM_RULE_F_WILDCARD);
      else if (rule->count == 1) wild = 1;
      else fault(rule, IDM_RULE_F_WILDCARD);
    } else if (std::strchr(m, '*')) {
      // A star inside a longer mapping, such as "x*", is refused, because substitution replaces
      // the whole mapping only.
      fault(rule, IDM_RULE_F_WILDCARD);
    }
  }
  if (rule->state & 0xffffu) return vnsec_set_error(38, VNSEC_M_6XX(662));
  // If token 2 was picked, this stores 2 * 65536 = 131072 plus the valid code, and
  // idm__native_get_mapping gets the 2 back by shifting right 16 bits.
  rule->state = wild * 65536u + IDM_RULE_VALID;
  return 0;
}

// Looks at the token array only as a whole; a null or empty token is caught later by
// idm__native_match_token.
int idm__native_check_id(sec_idm_native_id_t id) {
  if (!id || !id->rgy_type || !*id->rgy_type || !id->rgy_name || !*id->rgy_name || id->count == 0 ||
      !id->tokens)
    return vnsec_set_error(38, VNSEC_M_6XX(665));
  return 0;
}

// Compares the last n characters and returns 0 when they are equal: "com" and "x.com" agree for n
// = 3. If both strings are shorter than n, they must be equal as a whole.
int idm__strncmpr(const char *a, const char *b, size_t n) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  if (lb < n) return la < n ? (la == lb ? std::strcmp(a, b) : 1) : 1;
  if (la < n) return -1;
  return std::memcmp(a + la - n, b + lb - n, n) == 0 ? 0 : 1;
}

// 0 when the pattern (with at most one "*") matches the value.
static bool match(const char *pattern, const char *value) {
  const char *star = std::strchr(pattern, '*');
  if (!star) return std::strcmp(pattern, value) == 0;
  size_t pre = static_cast<size_t>(star - pattern), suf = std::strlen(star + 1), lv = std::strlen(value);
  // Keeps prefix and suffix from sharing characters: "ab*ba" needs at least 4, so "aba" fails
  // although it begins with "ab" and ends with "ba". The star may stand for nothing, so "abba"
  // matches.
  if (lv < pre + suf) return false;
  return std::strncmp(pattern, value, pre) == 0 && (suf == 0 || idm__strncmpr(star + 1, value, suf) == 0);
}

// Returns 0 on a match and 38 on a mismatch. An empty value is an argument error, so even the
// pattern "*" needs at least one character.
int idm__native_match_token(const char *pattern, const char *value) {
  if (!pattern || !*pattern) return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_match_token", 1, pattern ? pattern : "");
  if (!value || !*value) return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_match_token", 2, value ? value : "");
  return match(pattern, value) ? 0 : vnsec_set_error(38, VNSEC_M_6XX(666), pattern, value);
}

int idm__native_match_rgy(const char *pattern, const char *value) {
  if (!pattern || !value) return vnsec_set_error(38, VNSEC_M_6XX(667), pattern ? pattern : "", value ? value : "");
  return match(pattern, value) ? 0 : vnsec_set_error(38, VNSEC_M_6XX(667), pattern, value);
}

// Wipes and frees the contents but not the descriptor, which may be an element of an array.
void idm__release_buffer(sec_buffer_t buf) {
  if (!buf) return;
  if (buf->value) {
    std::memset(buf->value, 0, static_cast<size_t>(buf->length > 0 ? buf->length : 0));
    std::free(buf->value);
  }
  buf->value = nullptr;
  buf->length = 0;
}

int idm__native_get_mapping(sec_idm_native_rule_t rule, sec_idm_native_id_t id, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (!rule->mapping) return 0;
  uint32_t k = rule->state >> 16;
  const char *src;
  size_t len;
  // The token is copied whole, not just the part under the star: rule token "a*" with identity
  // token "abc" maps to "abc". The length includes the NUL.
  if (k > 0 && static_cast<int32_t>(k) <= id->count) {
    src = id->tokens[k - 1];
    len = std::strlen(src) + 1;
  } else {
    src = static_cast<const char *>(rule->mapping->value);
    len = static_cast<size_t>(rule->mapping->length);
  }
  void *p = std::malloc(len ? len : 1);
  if (!p) return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_get_mapping", (int)len);
  std::memcpy(p, src, len);
  out->length = static_cast<int32_t>(len);
  out->value = p;
  return 0;
}

// The rule check comes first because it also picks the token that the mapping step uses. The
// counts must be equal before the loop, which indexes both token arrays with one i. The registry
// type must match exactly, whereas name and tokens may hold a star. On success the caller owns the
// buffer.
int idm__native_apply_rule(sec_idm_native_rule_t rule, sec_idm_native_id_t id, sec_buffer_t mapping) {
  if (!rule || !id || !mapping) return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_apply_rule", 1, "");
  int rc = idm__native_check_rule(rule);
  if (rc == 0) rc = idm__native_check_id(id);
  if (rc) return rc;
  if (rule->count != id->count) return vnsec_set_error(38, VNSEC_M_6XX(664), rule->count, id->count);
  if (std::strcmp(rule->rgy_type, id->rgy_type) != 0) return vnsec_set_error(38, VNSEC_M_6XX(663));
  if ((rc = idm__native_match_rgy(rule->rgy_name, id->rgy_name)) != 0) return rc;
  for (int32_t i = 0; i < rule->count; ++i)
    if ((rc = idm__native_match_token(rule->tokens[i], id->tokens[i])) != 0) return rc;
  rc = idm__native_get_mapping(rule, id, mapping);
  if (rc == 0) cu_set_no_error_1();
  return rc;
}

// Copies the rule's struct but not what it points to, so on success the cache owns those strings
// and the caller must not clean the rule up. On failure they stay with the caller. Raising rcount
// first makes crindex 1-based, which leaves 0 for an entry without a cached rule.
static int cache_rule(idm__native_translator_rec *r, sec_idm_native_entry_t e, sec_idm_native_rule_t rule) {
  if (r->rcount % 10 == 0) {
    size_t bytes = sizeof(sec_idm_native_rule_desc) * static_cast<size_t>(r->rcount + 10);
    auto *p = static_cast<sec_idm_native_rule_desc *>(std::realloc(r->rules, bytes));
    if (!p) return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_cache_rule", (int)bytes);
    std::memset(p + r->rcount, 0, sizeof(sec_idm_native_rule_desc) * 10);
    r->rules = p;
  }
  r->rules[r->rcount] = *rule;
  e->crindex = ++r->rcount;
  return 0;
}

// Entries are tried in list order and the first match ends the search. *mapping is written only on
// a match, so the caller should set it empty beforehand. The record stays locked throughout,
// translator calls included, so identities of one mechanism are mapped one at a time.
int idm__native_map_identity(const char *mnemonic, const char *netid, sec_buffer_t mapping) {
  if (!mnemonic || !netid || !mapping) return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_map_identity", 1, "");
  idm__native_translator_rec *r = find_rec(mnemonic);
  if (!r) return vnsec_set_error(22, VNSEC_M_6XX(660), mnemonic);
  int result = 0;
  pthread_mutex_lock(&r->mutex);
  pthread_cleanup_push(unlock, &r->mutex);
  int32_t n = r->ecount;
  sec_idm_native_entry_t list = r->entries;
  int rc = idm__native_read_mapfiles(mnemonic, &r->cachef, &n, &list);
  // Only 1, meaning unchanged files, keeps the cached rules; after any other result the entries
  // they were built from are gone or about to go.
  if (rc != 1) {
    release_rules(r->cleanup, &r->rcount, &r->rules);
    if (rc == 0) {
      // The old list went with the read; the new one is ours.
      r->entries = list;
      r->ecount = n;
    } else {
      idm__native_release_entry_list(&r->ecount, &r->entries);
    }
  }
  if (rc > 1) {
    result = rc;
  } else {
    result = 0;
    bool done = false;
    for (int32_t i = 0; i < r->ecount && !done; ++i) {
      sec_idm_native_entry_t e = &r->entries[i];
      sec_idm_native_id_desc id{};
      sec_idm_native_rule_desc fresh{};
      sec_idm_native_rule_t rule = nullptr;
      bool cached = e->crindex > 0 && e->crindex <= r->rcount;
      if (cached) {
        rule = &r->rules[e->crindex - 1];
        // The rule was found faulty earlier and stays so until the files are read again, so the
        // translator is not called.
        if ((rule->state & 0xffffu) > 1) continue;
        // A null entry asks for the identity only, as the rule is already built.
        result = r->translator(nullptr, netid, rule, &id);
      } else {
        rule = &fresh;
        result = r->translator(e, netid, rule, &id);
      }
      sec_buffer_desc out{0, nullptr};
      int applied = -1;
      if (result == 0) applied = idm__native_apply_rule(rule, &id, &out);
      if (!cached) {
        bool keep = true;
        if (result == 31 || result == 38) {
          idm__native_check_rule(rule);
        } else if (result == 39) {
          if (r->cleanup) r->cleanup(rule, nullptr);
          std::memset(rule, 0, sizeof *rule);
          // The entry's text itself is unusable, so an empty rule marked as refused is cached in
          // its place and the entry is not translated again on every call.
          rule->state = IDM_RULE_F_REFUSED;
        } else if (result != 0) {
          // Other failures may pass, such as 32 for a host that cannot be resolved, so nothing is
          // cached and the next call translates the entry afresh.
          keep = false;
        }
        if (keep) {
          if (cache_rule(r, e, rule) != 0 && r->cleanup) r->cleanup(rule, nullptr);
        } else if (r->cleanup) {
          r->cleanup(rule, nullptr);
        }
      }
      // Each pass frees its own id. The mapping in out is a separate copy and outlives it.
      if (r->cleanup) r->cleanup(nullptr, &id);
      // The identity itself is malformed, so no further entry could match it.
      if (result == 31) done = true;
      if (result == 0) {
        if (applied == 0) {
          // Level 1 traces the match, level 2 the mapping, and 8 or more both.
          unsigned l = idm__trace_level(IDM_TR_MAPPING);
          if (l == 1 || l >= 8)
            tr_record_printf_1(IDM_TR_COMP, "match %s %s %s ~ %s %s %s", rule->rgy_type, rule->rgy_name,
                               rule->tokens ? rule->tokens[0] : "", id.rgy_type ? id.rgy_type : "",
                               id.rgy_name ? id.rgy_name : "", id.tokens ? id.tokens[0] : "");
          if ((l == 2 || l >= 8) && out.value)
            tr_record_printf_1(IDM_TR_COMP, "mapped %s to %s", netid, static_cast<const char *>(out.value));
          *mapping = out;
          done = true;
        } else {
          // A mismatch lets the loop go on; if no later entry changes it, this code is what the
          // caller gets.
          result = applied;
        }
      }
    }
  }
  pthread_cleanup_pop(1);
  if (result == 0) cu_set_no_error_1();
  return result;
}

// Puts the primary group first, then the groups whose member list names the user. On success the
// caller owns the array and each value in it.
int idm__native_get_groups(const sec_buffer_desc *user, int32_t *count, sec_buffer_desc **groups) {
  if (count) *count = 0;
  if (groups) *groups = nullptr;
  if (!user || !user->value || !count || !groups)
    return vnsec_set_error(4, VNSEC_M_6XX(650), "idm__native_get_groups", 1, "");
  const char *name = static_cast<const char *>(user->value);
  long pw_max = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pbuf(static_cast<size_t>(2 * (pw_max > 0 ? pw_max : 1024)));
  struct passwd pw, *pwp = nullptr;
  // The last test insists on the exact spelling, in case the user database matched the name more
  // loosely. The strings of pw lie in pbuf.
  if (getpwnam_r(name, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp || std::strcmp(pw.pw_name, name) != 0)
    return vnsec_set_error(15, VNSEC_M_6XX(698), name);
  std::vector<std::string> names;
  std::string primary;
  long gr_max = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gbuf(static_cast<size_t>(gr_max > 0 ? gr_max : 1024));
  if (pw.pw_gid != static_cast<gid_t>(-1)) {
    struct group g, *gp = nullptr;
    int e;
    while ((e = getgrgid_r(pw.pw_gid, &g, gbuf.data(), gbuf.size(), &gp)) == ERANGE) gbuf.resize(gbuf.size() * 2);
    if (e != 0 || !gp) return vnsec_set_error(15, VNSEC_M_6XX(699), (int)pw.pw_gid);
    // g.gr_name points into gbuf, which the scan below overwrites, so the name is copied.
    primary = g.gr_name;
    names.push_back(primary);
  }
  // Starts the scan at the first group; each way out of the loop has to reach endgrent.
  setgrent();
  for (;;) {
    struct group g, *gp = nullptr;
    int e = getgrent_r(&g, gbuf.data(), gbuf.size(), &gp);
    if (e == ERANGE) {
      gbuf.resize(gbuf.size() * 2);
      continue;
    }
    if (e == EINTR) continue;
    if (e == 0 && !gp) break;
    if (e == ENOENT || (e != 0 && errno == 0)) break;
    if (e != 0) {
      endgrent();
      return vnsec_set_error(15, VNSEC_M_6XX(700), e);
    }
    // Already listed first; without this test a user who is also named as a member of the primary
    // group would get it twice.
    if (primary == g.gr_name) continue;
    for (char **m = g.gr_mem; m && *m; ++m)
      if (std::strcmp(*m, name) == 0) {
        names.push_back(g.gr_name);
        break;
      }
  }
  endgrent();
  // Asks for at least one element, so that a user without groups gets a non-null array with count
  // 0 and a null result can only mean failure.
  auto *out = static_cast<sec_buffer_desc *>(std::calloc(names.size() ? names.size() : 1, sizeof(sec_buffer_desc)));
  if (!out) return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_get_groups", (int)(names.size() * sizeof(sec_buffer_desc)));
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].value = strdup(names[i].c_str());
    if (!out[i].value) {
      // Only the elements before i hold a string; they are released one by one, then the array.
      for (size_t k = 0; k < i; ++k) idm__release_buffer(&out[k]);
      std::free(out);
      return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_get_groups", (int)names[i].size() + 1);
    }
    // Counts the NUL: "staff" gives 6.
    out[i].length = static_cast<int32_t>(names[i].size() + 1);
  }
  *count = static_cast<int32_t>(names.size());
  *groups = out;
  cu_set_no_error_1();
  return 0;
}

}  // extern "C"
