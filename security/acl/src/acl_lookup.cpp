// Permission lookups in host-order ACL buffers, the registry of mechanism identity handlers,
// and the permission check over a client's identity context.
#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "acl_internal.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/sec_idctx.h"

namespace {

// A registration appends one record, and the search runs from the front, so of two records with
// the same kind and mechanism the earlier one answers.
struct acl__id_handler_rec {
  int32_t kind;
  char mech[20];
  sec_acl_id_handler handler;
};

// The mutex guards count and items together. A registration may move the array, so a pointer into
// items must not be kept after the unlock.
struct acl__state_t {
  pthread_mutex_t mutex;
  int32_t count;
  acl__id_handler_rec *items;
};
acl__state_t acl__state;
pthread_once_t acl__state_once = PTHREAD_ONCE_INIT;

// Runs once, through the pthread_once that registration and search both call before they lock. The
// memset has to come first because it covers the mutex as well.
void acl__state_init() {
  std::memset(&acl__state, 0, sizeof acl__state);
  pthread_mutex_init(&acl__state.mutex, nullptr);
}

int lock_failed(int code) { return acl_fail(SEC_ACL_E_INTERNAL, VNSEC_M_ACL(131), ACL_LOC, code); }

// Magic, version and byte order of a buffer to look in.
int lookup_header(const sec_acl_buffer_desc *acl, int32_t bad_code) {
  // A negative length becomes 0 here; the plain cast would turn -1 into the largest size_t and let
  // the reader run over foreign memory.
  vn::Reader r(acl->value, acl->length > 0 ? static_cast<size_t>(acl->length) : 0, vn::Order::little);
  AclHeader h;
  // The order of the conditions matters: h is looked at only after acl_read_header has filled it.
  if (acl->length <= 0 || !acl->value || !acl_read_header(r, h) || h.magic != kAclMagic || h.version != kAclVersion)
    return acl_fail_as(bad_code, SEC_ACL_E_CORRUPT, VNSEC_M_ACL(109));
  // The byte order has its own message, so a well-formed buffer of the other order can be told
  // from a damaged one. Lookups refuse it and do not convert it.
  if (h.order != kAclHostOrder) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(115));
  return 0;
}

// Null names become "" because they go into the message as text.
int no_match(uint8_t type, const char *mech, const char *id) {
  return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(147), static_cast<int>(type), mech ? mech : "", id ? id : "");
}

}  // namespace

int sec__register_id_handler(int32_t kind, const char *mech, sec_acl_id_handler handler) {
  if (kind != SEC_ACL_H_MATCHER && kind != SEC_ACL_H_COMPARATOR)
    return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "acl__register_id_handler", 1, static_cast<int>(kind));
  if (!mech) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "acl__register_id_handler", 2, 0);
  if (!handler) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "acl__register_id_handler", 3, 0);
  // The name is measured before the lock is taken, and the limit keeps the later memcpy inside the
  // record's mech array.
  size_t ml = std::strlen(mech);
  if (ml == 0 || ml > SEC_ACL_MECH_MAX) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(132));
  pthread_once(&acl__state_once, acl__state_init);
  int e = pthread_mutex_lock(&acl__state.mutex);
  if (e) return lock_failed(e);
  size_t n = static_cast<size_t>(acl__state.count) + 1;
  // The result goes to a local first: when realloc fails, the old array is still valid and stays
  // in acl__state with its count unchanged.
  auto *items = static_cast<acl__id_handler_rec *>(std::realloc(acl__state.items, n * sizeof(acl__id_handler_rec)));
  int rc = 0;
  if (!items) {
    rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "acl__register_id_handler", static_cast<int>(n * sizeof(acl__id_handler_rec)));
  } else {
    acl__state.items = items;
    acl__id_handler_rec &r = items[acl__state.count++];
    // realloc leaves the new record unset. Clearing it also supplies the zero after mech, since
    // the memcpy below copies only the ml characters.
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    std::memcpy(r.mech, mech, ml);
    r.handler = handler;
  }
  // The unlock runs on the failure path too, and its own error is reported only when no earlier
  // one is waiting in rc.
  if ((e = pthread_mutex_unlock(&acl__state.mutex)) != 0 && !rc) rc = lock_failed(e);
  if (!rc) cu_set_no_error_1();
  return rc;
}

// Finding nothing is not an error: the result is 0 with *handler null, and the caller decides what
// that means. The function pointer is copied out, so the handler is later called without the mutex
// held.
int sec__get_id_handler(int32_t kind, const char *mech, sec_acl_id_handler *handler) {
  *handler = nullptr;
  pthread_once(&acl__state_once, acl__state_init);
  int e = pthread_mutex_lock(&acl__state.mutex);
  if (e) return lock_failed(e);
  for (int32_t i = 0; mech && i < acl__state.count; ++i)
    if (acl__state.items[i].kind == kind && strcasecmp(acl__state.items[i].mech, mech) == 0) {
      *handler = acl__state.items[i].handler;
      break;
    }
  if ((e = pthread_mutex_unlock(&acl__state.mutex)) != 0) return lock_failed(e);
  return 0;
}

int sec__single_acle_perm(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech,
                          const char *lookup_mech, const char *identity, uint32_t *perm) {
  if (!acl) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec__single_acle_perm", 1, 0);
  if (!perm) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec__single_acle_perm", 5, 0);
  int rc = lookup_header(acl, SEC_ACL_E_CORRUPT);
  if (rc) return rc;
  // The low five bits are the entry type and the comparator flag lies outside them: 0x84 gives
  // type 4 with use_cmp set.
  uint8_t t = type & 0x1F;
  bool use_cmp = (type & SEC_ACL_LOOKUP_COMPARATOR) != 0;
  if (t == SEC_ACLE_USER || t == SEC_ACLE_EXPANDED) {
    if (!mech || !*mech) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(129));
    if (!identity || !*identity) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(130));
  } else if (t != SEC_ACLE_UNAUTH && t != SEC_ACLE_OTHER) {
    return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(128), static_cast<int>(type));
  }
  *perm = 0;
  uint64_t t0 = cu_get_ctr_1();
  AclSub sub;
  bool found = false;
  // The sub-ACL is searched under lookup_mech when one is given, while the handler further down is
  // always sought under mech.
  const char *where = lookup_mech ? lookup_mech : mech;
  if ((rc = sec__find_subacl(acl, t, where, sub, found)) != 0) return rc;
  if (!found) return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(147), static_cast<int>(type), mech ? mech : "", "");
  vn::Reader body = sub.body;
  AclEntry e;
  if (t == SEC_ACLE_UNAUTH || t == SEC_ACLE_OTHER) {
    // These two types have no identity to choose by, so a second entry would make the answer
    // ambiguous and counts as corruption.
    if (sub.count > 1) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(122), ACL_LOC);
    if (sub.count == 0) return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(147), static_cast<int>(type), mech ? mech : "", "");
    if (!acl_read_entry(body, e)) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC);
    *perm = e.perm;
    cu_set_no_error_1();
    return 0;
  }
  sec_acl_id_handler h = nullptr;
  if (t == SEC_ACLE_EXPANDED || use_cmp) {
    // A null h is possible after success. For an expanded entry that means no match; for a user
    // entry it means strcasecmp does the comparing.
    if ((rc = sec__get_id_handler(t == SEC_ACLE_EXPANDED ? SEC_ACL_H_MATCHER : SEC_ACL_H_COMPARATOR, mech, &h)) != 0)
      return rc;
  }
  uint32_t walked = 0;
  for (uint32_t i = 0; i < sub.count; ++i) {
    if (!acl_read_entry(body, e)) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC);
    ++walked;
    // The reader found the identity's zero right after the view: it is a C string in place.
    const char *id = e.id.data();
    // An entry without an identity has no terminated text to point at, so it compares as the empty
    // string.
    if (e.id_len == 0) id = "";
    if (t == SEC_ACLE_EXPANDED) {
      if (!h) break;  // without a matcher nothing fits
      // A matcher only says whether the entry fits, with 0 for yes. Its sign carries no order, so
      // the walk goes on to the next entry, and the first fit in stored order wins.
      if (h(identity, id) == 0) {
        *perm = e.perm;
        cu_set_no_error_1();
        acl_trace_perf("expanded lookup", cu_get_ctr_1() - t0, walked);
        return 0;
      }
      // Drops any error record the handler may have left, so a mismatch does not look like a
      // failure.
      cu_set_no_error_1();
      continue;
    }
    // A registered comparator must follow the sign rule of strcasecmp and agree with the stored
    // order, because a negative result ends the walk. With entries a, c, e and identity b, the
    // results are positive for a and negative for c, and e is never compared.
    int c = h ? h(identity, id) : strcasecmp(identity, id);
    if (c == 0) {
      *perm = e.perm;
      cu_set_no_error_1();
      acl_trace_perf("user lookup", cu_get_ctr_1() - t0, walked);
      return 0;
    }
    if (h) cu_set_no_error_1();
    if (c < 0) break;  // stored in order: no later entry can be equal
  }
  acl_trace_perf("lookup without match", cu_get_ctr_1() - t0, walked);
  return no_match(type, mech, identity);
}

int sec__group_acles_perm(const sec_acl_buffer_desc *acl, int32_t count, const sec_buffer_desc *groups,
                          uint32_t *perm) {
  if (!acl) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec__group_acles_perm", 1, 0);
  if (count != 0 && !groups) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec__group_acles_perm", 3, 0);
  if (!perm) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec__group_acles_perm", 4, 0);
  // A bad buffer is a corrupt buffer, 42, in the result as in the record.
  int rc = lookup_header(acl, SEC_ACL_E_CORRUPT);
  if (rc) return rc;
  *perm = 0;
  // No groups is a success with permission 0, not a missing match; sec_verify_permission has to
  // tell the two apart.
  if (count <= 0) {
    cu_set_no_error_1();
    return 0;
  }
  AclSub sub;
  bool found = false;
  if ((rc = sec__find_subacl(acl, SEC_ACLE_GROUP, nullptr, sub, found)) != 0) return rc;
  if (!found) return no_match(SEC_ACLE_GROUP, "", "");
  // The entries are read once; each group then walks them in stored order.
  std::vector<AclEntry> es;
  vn::Reader body = sub.body;
  for (uint32_t i = 0; i < sub.count; ++i) {
    AclEntry e;
    if (!acl_read_entry(body, e)) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC);
    es.push_back(e);
  }
  bool any = false;
  uint32_t m = 0;
  for (int32_t g = 0; g < count; ++g) {
    const char *name = static_cast<const char *>(groups[g].value);
    if (!name) continue;
    for (const AclEntry &e : es) {
      int c = strcasecmp(name, e.id_len ? e.id.data() : "");
      if (c == 0) {
        // Permissions of all matching groups are joined: entries admin 1 and staff 2 give 3 to a
        // member of both.
        m |= e.perm;
        any = true;
        break;
      }
      // The entries are in ascending order, so a smaller group name cannot occur further on.
      if (c < 0) break;
    }
  }
  if (!any) return no_match(SEC_ACLE_GROUP, "", "");
  *perm = m;
  cu_set_no_error_1();
  return 0;
}

extern "C" int sec_verify_permission(const sec_id_context_desc *ctx, uint32_t perm, int mode,
                                     const uint32_t *policy, int32_t acl_len, const void *acl) {
  if (!ctx) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_verify_permission", 1, 0);
  if (mode != SEC_VERIFY_FIRST_MATCH)
    return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_verify_permission", 3, mode);
  if (!policy) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_verify_permission", 4, 0);
  if (acl_len <= 0 || !acl) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_verify_permission", 5, static_cast<int>(acl_len));
  sec_acl_buffer_desc buf{acl_len, const_cast<void *>(acl)};
  // An identity counts as authenticated only with a non-empty name and a non-empty mechanism other
  // than "none". This decides which policy steps are skipped below.
  bool authenticated = ctx->name && *ctx->name && ctx->mech && *ctx->mech && strcasecmp(ctx->mech, "none") != 0;
  // The policy is a list of entry types ended by 0 or by its maximum length. The first type with a
  // matching entry decides, even if a later one would grant more.
  for (int i = 0; i < SEC_VERIFY_POLICY_MAX && policy[i] != 0; ++i) {
    uint32_t type = policy[i];
    uint32_t got = 0;
    int rc;
    switch (type) {
      case SEC_ACLE_UNAUTH:
        if (authenticated) continue;
        rc = sec__single_acle_perm(&buf, SEC_ACLE_UNAUTH, nullptr, nullptr, nullptr, &got);
        break;
      case SEC_ACLE_OTHER:
        if (!authenticated) continue;
        rc = sec__single_acle_perm(&buf, SEC_ACLE_OTHER, nullptr, nullptr, nullptr, &got);
        break;
      case SEC_ACLE_USER:
      case SEC_ACLE_EXPANDED:
        if (!authenticated) continue;
        rc = sec__single_acle_perm(&buf, static_cast<uint8_t>(type | (type == SEC_ACLE_USER ? SEC_ACL_LOOKUP_COMPARATOR : 0)),
                                   ctx->mech, nullptr, ctx->name, &got);
        break;
      case SEC_ACLE_GROUP:
        if (!authenticated) continue;
        rc = sec__group_acles_perm(&buf, ctx->group_count, ctx->groups, &got);
        // Without this the 0 permissions of a client without groups would count as a match and end
        // the search with a refusal.
        if (rc == 0 && ctx->group_count <= 0) continue;  // no groups: nothing matched
        break;
      default:
        return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_verify_permission", 4, static_cast<int>(type));
    }
    // Only a missing match moves on to the next type; a corrupt buffer or another failure ends the
    // check with its own code.
    if (rc == SEC_ACL_E_NOMATCH) continue;
    if (rc) return rc;
    cu_set_no_error_1();
    // Every requested bit must be present: an entry with 7 grants 4 but refuses 8. A refusal
    // leaves no error record, just the return code.
    return (got & perm) == perm ? 0 : SEC_ACL_E_PERM;
  }
  cu_set_no_error_1();
  return SEC_ACL_E_PERM;
}
