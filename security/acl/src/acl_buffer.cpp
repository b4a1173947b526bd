// ACL buffers: the bounded view, creation, copying, listing, byte-order conversion, changes
// through the entry trees, validation and the diagnostic dumps.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acl_internal.h"
#include "vn/cu_error.h"

// ---- bounded view --------------------------------------------------------------------------

vn::Order acl_order_of(uint8_t code) {
  // Any code other than kAclHostOrder is read as big-endian, so a damaged order byte isn't refused
  // here. The change routines test the byte for themselves in change_header.
  return code == kAclHostOrder ? vn::Order::little : vn::Order::big;
}

// The first three fields are single bytes, so they can be read before the byte order is known. The
// order must be set before the count is read: the bytes 00 03 are 3 in big-endian order but 768 in
// little-endian. The reader keeps the order for the sub-ACL lengths that follow.
bool acl_read_header(vn::Reader &r, AclHeader &h) {
  if (!r.u8(h.magic) || !r.u8(h.version) || !r.u8(h.order)) return false;
  r.set_order(acl_order_of(h.order));
  return r.u16(h.count);
}

namespace {

// The string in a field of `k` bytes: up to its zero, which must lie inside the field.
bool zstr(vn::Reader &r, size_t k, std::string_view &out, std::span<const uint8_t> *field = nullptr) {
  // An empty field gives an empty string and succeeds. A zero before the field's end cuts the
  // string short without an error, so "ab", zero, "x" reads as "ab". `field` still receives all
  // the bytes, which lets the conversion copy them unchanged.
  std::span<const uint8_t> v;
  if (!r.view(k, v)) return false;
  if (field) *field = v;
  if (k == 0) {
    out = {};
    return true;
  }
  const void *z = std::memchr(v.data(), 0, v.size());
  if (!z) return false;
  out = std::string_view(reinterpret_cast<const char *>(v.data()),
                         static_cast<size_t>(static_cast<const uint8_t *>(z) - v.data()));
  return true;
}

}  // namespace

// The length counts the 10 header bytes, the mechanism field and the entries. A sub-ACL for "krb5"
// (5 bytes with its zero) holding one entry for "bob" (1 + 4 + 2 + 4 = 11 bytes) has length 26,
// and its body is the last 11. On success the reader stands after the sub-ACL; on failure it is
// put back to the start. The mechanism and body are views into the ACL's bytes, so they last only
// as long as the buffer does.
bool acl_read_sub(vn::Reader &r, AclSub &s) {
  size_t save = r.position();
  s.start = save;
  vn::Reader whole;
  if (!r.u32(s.length) || s.length < kSubHeader || !r.seek(save) || !r.sub(s.length, whole)) {
    r.seek(save);
    return false;
  }
  // The length was already read through `r`; it is read again only to step over it. The window
  // holds at least kSubHeader bytes, so these fixed fields are known to be present.
  uint32_t len;
  whole.u32(len);
  whole.u8(s.type);
  whole.u32(s.count);
  whole.u8(s.mech_len);
  if (s.mech_len > SEC_ACL_MECH_MAX + 1 || !zstr(whole, s.mech_len, s.mech, &s.mech_field)) {
    r.seek(save);
    return false;
  }
  // Whatever follows the mechanism field is the body. Whether it really holds `count` entries is
  // found out only when they are read.
  whole.sub(whole.remaining(), s.body);
  return true;
}

// The id length counts the terminating zero, so "bob" is stored with length 4; a length of 0 gives
// an empty id. The version is handed on without a check, and a failed read puts the reader back
// before the entry.
bool acl_read_entry(vn::Reader &body, AclEntry &e) {
  size_t save = body.position();
  if (!body.u8(e.version) || !body.u32(e.perm) || !body.u16(e.id_len) || !zstr(body, e.id_len, e.id)) {
    body.seek(save);
    return false;
  }
  return true;
}

namespace {

int corrupt() { return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC); }

// Empty means no length and no value together. A buffer with just one of the two is not taken as
// an empty ACL and goes on to the header checks.
bool is_empty(const sec_acl_buffer_desc *acl) { return acl->length == 0 && !acl->value; }

vn::Reader reader_of(const sec_acl_buffer_desc *acl) {
  // A negative length becomes 0, so it can't turn into a huge size. Little-endian is only the
  // starting order; acl_read_header replaces it with the one the buffer declares.
  return vn::Reader(acl->value, acl->length > 0 ? static_cast<size_t>(acl->length) : 0, vn::Order::little);
}

// Magic and version of a non-empty buffer (2650-109 otherwise).
bool header_ok(const sec_acl_buffer_desc *acl, AclHeader &h, vn::Reader &r) {
  // Either byte order passes here, which is what lets the listing routines and the conversion work
  // on an ACL that is not in host order.
  if (acl->length <= 0 || !acl->value) return false;
  r = reader_of(acl);
  return acl_read_header(r, h) && h.magic == kAclMagic && h.version == kAclVersion;
}

// Magic, version and host order in the order of the change routines' messages.
int change_header(const sec_acl_buffer_desc *acl, AclHeader &h, vn::Reader &r) {
  // Each byte is tested alone to get its own message, then the reader is rewound to take the whole
  // header. Host order is required because splice writes the count, and the callers write the new
  // sub-ACL, in little-endian order; other ACLs must go through sec_convert_acl_to_host first.
  r = reader_of(acl);
  uint8_t magic = 0, version = 0, order = 0;
  if (!r.u8(magic) || magic != kAclMagic) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(113));
  if (!r.u8(version) || version != kAclVersion) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(114));
  if (!r.u8(order) || order != kAclHostOrder) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(115));
  r.seek(0);
  if (!acl_read_header(r, h)) return corrupt();
  return 0;
}

// Builds a heap entry that the caller releases with sec_release_acle. The zeroed allocation ends
// the copied mechanism and leaves `id` null for the types that have none. For user, expanded and
// group entries `id` is allocated even when the name is empty.
sec_acle_t acle_of(const AclSub &s, const AclEntry &e) {
  auto *a = static_cast<sec_acle_s *>(std::calloc(1, sizeof(sec_acle_s)));
  if (!a) return nullptr;
  a->perm = e.perm;
  a->type = s.type;
  if (!s.mech.empty()) std::memcpy(a->mech, s.mech.data(), s.mech.size() < SEC_ACL_MECH_MAX ? s.mech.size() : SEC_ACL_MECH_MAX);
  if (s.type == SEC_ACLE_USER || s.type == SEC_ACLE_EXPANDED || s.type == SEC_ACLE_GROUP) {
    a->id = static_cast<char *>(std::malloc(e.id.size() + 1));
    if (!a->id) {
      std::free(a);
      return nullptr;
    }
    if (!e.id.empty()) std::memcpy(a->id, e.id.data(), e.id.size());
    a->id[e.id.size()] = 0;
  }
  return a;
}

// Appends a sub-ACL's entries to the list; its entries must end where its length says.
int list_sub(const AclSub &s, std::vector<sec_acle_t> &out) {
  // Works on a copy of the body reader, so the sub-ACL can be read again. On an error the entries
  // already appended stay in `out` for list_where to release; only the one that could not be
  // appended is released here.
  vn::Reader body = s.body;
  for (uint32_t i = 0; i < s.count; ++i) {
    AclEntry e;
    if (!acl_read_entry(body, e)) return corrupt();
    sec_acle_t a = acle_of(s, e);
    if (!a) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_list_acl", static_cast<int>(sizeof(sec_acle_s)));
    try {
      out.push_back(a);
    } catch (...) {
      sec_release_acle(a);
      return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_list_acl", static_cast<int>(sizeof(sec_acle_t)));
    }
  }
  // Bytes left after `count` entries mean that the length and the count disagree, so the sub-ACL
  // is refused rather than partly listed.
  if (!body.empty()) return corrupt();
  return 0;
}

// Moves the entry pointers into a plain array that the list then owns together with the entries.
// If that array can't be allocated, the entries are released here, because nobody else holds them
// any more. No entries leaves the list at count 0 and a null array.
int give_list(std::vector<sec_acle_t> &v, sec_acle_list_t list) {
  if (v.empty()) return 0;
  auto *arr = static_cast<sec_acle_t *>(std::malloc(v.size() * sizeof(sec_acle_t)));
  if (!arr) {
    for (sec_acle_t a : v) sec_release_acle(a);
    return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_list_acl", static_cast<int>(v.size() * sizeof(sec_acle_t)));
  }
  std::memcpy(arr, v.data(), v.size() * sizeof(sec_acle_t));
  list->count = static_cast<int32_t>(v.size());
  list->acles = arr;
  return 0;
}

// Lists the sub-ACLs that `want` accepts, in buffer order.
template <typename Want>
int list_where(const sec_acl_buffer_desc *acl, sec_acle_list_t list, Want want) {
  // The list is cleared first, so it can be released after any failure below. An empty ACL gives
  // an empty list and success.
  list->count = 0;
  list->acles = nullptr;
  if (is_empty(acl)) return 0;
  AclHeader h;
  vn::Reader r;
  if (!header_ok(acl, h, r)) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(109));
  std::vector<sec_acle_t> v;
  int rc = 0;
  // Every sub-ACL is read, even one that `want` turns down, since its length is the only way to
  // the next one. A broken sub-ACL therefore fails the listing even when its type was not asked
  // for.
  for (uint16_t i = 0; i < h.count && !rc; ++i) {
    AclSub s;
    if (!acl_read_sub(r, s)) rc = corrupt();
    else if (want(s)) rc = list_sub(s, v);
  }
  if (rc) {
    for (sec_acle_t a : v) sec_release_acle(a);
    return rc;
  }
  return give_list(v, list);
}

bool mech_is(const AclSub &s, const char *mech) {
  // The sizes are compared first because the stored name is a view with its own length;
  // strncasecmp then stays inside it. Case is ignored, so "KRB5" matches "krb5".
  return s.mech.size() == std::strlen(mech) && strncasecmp(s.mech.data(), mech, s.mech.size()) == 0;
}

}  // namespace

// Finding nothing is a success with `found` false, and `sub` is then left untouched. User and
// expanded entries have one sub-ACL per mechanism, so for them a null `mech` matches nothing; for
// the other types `mech` is ignored. If there are several matches, the first in buffer order wins.
int sec__find_subacl(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech, AclSub &sub,
                     bool &found) {
  found = false;
  vn::Reader r = reader_of(acl);
  AclHeader h;
  if (!acl_read_header(r, h)) return corrupt();
  for (uint16_t i = 0; i < h.count; ++i) {
    AclSub s;
    if (!acl_read_sub(r, s)) return corrupt();
    if (s.type != type) continue;
    if ((type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED) && !(mech && mech_is(s, mech))) continue;
    sub = s;
    found = true;
    return 0;
  }
  return 0;
}

// ---- exported ------------------------------------------------------------------------------

extern "C" int sec_create_empty_acl(sec_acl_buffer_t acl) {
  int32_t rc = 0;
  // `api` holds the address of `rc`, so a failing return assigns `rc` on its way out. Keep that
  // form in new return paths, or the result seen through that address stays 0.
  AclApi api("sec_create_empty_acl", &rc);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_empty_acl", 1, 0);
  cu_set_no_error_1();
  static const uint8_t empty[kAclHeader] = {kAclMagic, kAclVersion, kAclHostOrder, 0, 0};
  void *p = std::malloc(sizeof empty);
  if (!p) return rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_create_empty_acl", 5);
  std::memcpy(p, empty, sizeof empty);
  // The descriptor is overwritten without freeing what it held, so callers pass one that owns
  // nothing.
  acl->length = sizeof empty;
  acl->value = p;
  return 0;
}

// Takes a copy of the caller's bytes as they are, with no look at the header or the byte order.
// sec_convert_acl_to_host is the step that tests the header, changes the order and can validate
// the content.
extern "C" int sec_read_acl_from_data(int32_t length, const void *data, sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_read_acl_from_data", &rc);
  if (length <= 0) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_read_acl_from_data", 1, static_cast<int>(length));
  if (!data) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_read_acl_from_data", 2, 0);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_read_acl_from_data", 3, 0);
  cu_set_no_error_1();
  void *p = std::malloc(static_cast<size_t>(length));
  if (!p) return rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_read_acl_from_data", static_cast<int>(length));
  std::memcpy(p, data, static_cast<size_t>(length));
  acl->length = length;
  acl->value = p;
  return 0;
}

extern "C" int sec_convert_acl_to_host(int check, sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_convert_acl_to_host", &rc);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_convert_acl_to_host", 1, 0);
  AclHeader h;
  vn::Reader r;
  if (!header_ok(acl, h, r)) return rc = acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(109));
  cu_set_no_error_1();
  // `check` matters only for an ACL already in host order. One that needs converting is validated
  // below whatever the flag says.
  if (h.order == kAclHostOrder) return rc = check ? sec__check_acl_buffer(acl) : 0;
  // Converted into a copy that replaces the bytes only once it is whole and valid: a
  // refused buffer stays as it came.
  vn::Writer w(vn::Order::little);
  try {
    w.reserve(static_cast<size_t>(acl->length));
    w.u8(h.magic).u8(h.version).u8(kAclHostOrder).u16(h.count);
    // Each field is read in the source order and written little-endian with the same width.
    // Mechanism and id bytes have no byte order and are copied raw, including their zeros.
    for (uint16_t i = 0; i < h.count; ++i) {
      AclSub s;
      if (!acl_read_sub(r, s)) return rc = corrupt();
      w.u32(s.length).u8(s.type).u32(s.count).u8(s.mech_len);
      w.bytes(s.mech_field);
      vn::Reader body = s.body;
      for (uint32_t k = 0; k < s.count; ++k) {
        uint8_t ver;
        uint32_t perm;
        uint16_t idl;
        std::span<const uint8_t> idv;
        if (!body.u8(ver) || !body.u32(perm) || !body.u16(idl) || !body.view(idl, idv)) return rc = corrupt();
        w.u8(ver).u32(perm).u16(idl).bytes(idv);
      }
      // Both emptiness tests matter for the final copy. With every sub-ACL used up here, and the
      // whole buffer used up after the loop, the writer holds exactly as many bytes as were read,
      // so the result fits the caller's allocation.
      if (!body.empty()) return rc = corrupt();
    }
    if (!r.empty()) return rc = corrupt();
  } catch (const std::bad_alloc &) {
    return rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_convert_acl_to_host", static_cast<int>(acl->length));
  }
  // A borrowed descriptor over the writer's bytes, made only so that the checker can read them. It
  // must not be released.
  sec_acl_buffer_desc conv{static_cast<int32_t>(w.size()), const_cast<uint8_t *>(w.data().data())};
  if ((rc = sec__check_acl_buffer(&conv)) != 0) return rc;
  std::memcpy(acl->value, w.data().data(), w.size());
  return 0;
}

extern "C" int sec_list_acl(const sec_acl_buffer_desc *acl, sec_acle_list_t list) {
  int32_t rc = 0;
  AclApi api("sec_list_acl", &rc);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl", 1, 0);
  if (!list) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl", 2, 0);
  cu_set_no_error_1();
  return rc = list_where(acl, list, [](const AclSub &) { return true; });
}

extern "C" int sec_list_acl_by_type(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech,
                                    sec_acle_list_t list) {
  int32_t rc = 0;
  AclApi api("sec_list_acl_by_type", &rc);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl_by_type", 1, 0);
  if (!acl_type_valid(type)) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl_by_type", 2, static_cast<int>(type));
  bool um = type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED;
  // A null mechanism is allowed and means all mechanisms; an empty or overlong one is an argument
  // error.
  if (um && mech && (!*mech || std::strlen(mech) > SEC_ACL_MECH_MAX))
    return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl_by_type", 3, 0);
  if (!list) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_list_acl_by_type", 4, 0);
  cu_set_no_error_1();
  // Only a user or expanded listing without a mechanism can take several sub-ACLs. Otherwise the
  // first match ends the selection, the same one sec__find_subacl would pick.
  bool first_only = !(um && !mech);
  bool taken = false;
  return rc = list_where(acl, list, [&](const AclSub &s) {
    if (s.type != type || (first_only && taken)) return false;
    if (um && mech && !mech_is(s, mech)) return false;
    taken = true;
    return true;
  });
}

// Releases the entries and the array but not the list descriptor, which belongs to the caller. The
// fields are reset, so a second release does nothing.
extern "C" void sec_release_aclelist(sec_acle_list_t list) {
  if (!list) return;
  for (int32_t i = 0; list->acles && i < list->count; ++i) sec_release_acle(list->acles[i]);
  std::free(list->acles);
  list->count = 0;
  list->acles = nullptr;
}

namespace {

// User and expanded entries need a mechanism and an id, group entries an id, and the other two
// types neither. An id that is present but empty passes.
int entry_checks(const sec_acle_desc *acle, bool adding) {
  (void)adding;
  if (!acl_type_valid(acle->type)) return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(116), static_cast<int>(acle->type));
  bool um = acle->type == SEC_ACLE_USER || acle->type == SEC_ACLE_EXPANDED;
  if ((um && (!acle->mech[0] || !acle->id)) || (acle->type == SEC_ACLE_GROUP && !acle->id))
    return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(117), static_cast<int>(acle->type));
  // The mechanism is a fixed array that the caller may have filled completely. Without a zero
  // inside it, the strlen in mech_is would run past the field.
  if (um && std::memchr(acle->mech, 0, sizeof acle->mech) == nullptr)
    return acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(117), static_cast<int>(acle->type));
  return 0;
}

// Puts `sub` (maybe empty) where [start, start + old_len) stood, or at the end when the
// sub-ACL is new; adjusts the count. The new bytes replace the buffer's.
int splice(sec_acl_buffer_t acl, bool existed, size_t start, size_t old_len, const vn::Writer &sub,
           int delta, const char *routine) {
  // With 50 bytes in all and a sub-ACL of 20 at offset 5 replaced by 27, the result is 50 - 20 +
  // 27 = 57 bytes: 5 from the front, the 27 new ones, then the 25 that stood behind the old
  // sub-ACL. For a new sub-ACL the caller's `start` and `old_len` are ignored.
  size_t total = static_cast<size_t>(acl->length);
  const uint8_t *old = static_cast<const uint8_t *>(acl->value);
  if (!existed) {
    start = total;
    old_len = 0;
  }
  size_t n = total - old_len + sub.size();
  // The length is kept as a signed 32-bit number, so a larger result can't be described.
  if (n > 0x7FFFFFFF) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), routine, 0x7FFFFFFF);
  auto *p = static_cast<uint8_t *>(std::malloc(n));
  if (!p) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), routine, static_cast<int>(n));
  std::memcpy(p, old, start);
  if (sub.size()) std::memcpy(p + start, sub.data().data(), sub.size());
  std::memcpy(p + start + sub.size(), old + start + old_len, total - start - old_len);
  vn::Reader hr(p, n, vn::Order::little);
  uint16_t count = 0;
  // Offset 3 is the count, behind the one-byte magic, version and order. It is written
  // little-endian directly, which is right only because change_header has insisted on host order.
  hr.peek_at(3, count);
  count = static_cast<uint16_t>(count + delta);
  vn::store_u16(p + 3, count, vn::Order::little);
  // The old bytes go only when the new ones are complete, so a failure above leaves the ACL as it
  // was. After this, any AclSub read from the old buffer points at freed memory.
  std::free(acl->value);
  acl->value = p;
  acl->length = static_cast<int32_t>(n);
  return 0;
}

int add_entry(const sec_acle_desc *acle, sec_acl_buffer_t acl, int reject) {
  if (!acle) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_add_acle_to_acl", 1, 0);
  if (!acl) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_add_acle_to_acl", 2, 0);
  int rc = entry_checks(acle, true);
  if (rc) return rc;
  cu_set_no_error_1();
  // An empty descriptor gets a fresh header first. `made` remembers this, so that a later failure
  // gives the caller back an empty descriptor instead of an ACL without entries.
  bool made = false;
  if (is_empty(acl)) {
    if ((rc = sec_create_empty_acl(acl)) != 0) return rc;
    made = true;
  }
  auto undo = [&](int code) {
    if (made) {
      std::free(acl->value);
      acl->value = nullptr;
      acl->length = 0;
    }
    return code;
  };
  AclHeader h;
  vn::Reader r;
  if ((rc = change_header(acl, h, r)) != 0) return undo(rc);
  AclSub sub;
  bool found = false;
  // The whole sub-ACL is turned into a tree, changed there and written out again; the entry bytes
  // are never edited in place. A type or mechanism the ACL doesn't hold yet starts from a new
  // tree.
  if ((rc = sec__find_subacl(acl, acle->type, acle->mech, sub, found)) != 0) return undo(rc);
  acl__tree *tree = nullptr;
  if (found) {
    if ((rc = sec__subacl_to_acltree(sub, &tree)) != 0) return undo(rc);
  } else {
    tree = new (std::nothrow) acl__tree;
    if (!tree) return undo(acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_add_acle_to_acl", static_cast<int>(sizeof(acl__tree))));
    tree->type = acle->type;
  }
  // The header's count has 16 bits. A change inside an existing sub-ACL leaves it alone, but a new
  // one at 65535 would wrap it to 0.
  if (found || h.count < 0xFFFF) {
    rc = sec__add_acle_to_tree(reject, acle, tree);
  } else {
    rc = acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(110), ACL_LOC);
  }
  vn::Writer w(vn::Order::little);
  int added = 0;
  try {
    if (!rc) rc = sec__acltree_to_subacl(tree, w, &added);
  } catch (const std::bad_alloc &) {
    rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_add_acle_to_acl", static_cast<int>(w.size()));
  }
  // The tree is freed on success and failure alike, because from here on only the writer's bytes
  // are needed. `sub.start` and `sub.length` are plain numbers and carry over to splice.
  sec__free_acltree(tree);
  if (!rc) rc = splice(acl, found, sub.start, sub.length, w, found ? 0 : 1, "sec_add_acle_to_acl");
  if (rc && made) undo(rc);
  return rc;
}

}  // namespace

extern "C" int sec_add_acle_to_acl(const sec_acle_desc *acle, sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_add_acle_to_acl", &rc);
  return rc = add_entry(acle, acl, 0);
}

// Differs from sec_add_acle_to_acl only in the `reject` value of 1 that reaches
// sec__add_acle_to_tree.
extern "C" int sec_add_acle_to_acl2(const sec_acle_desc *acle, sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_add_acle_to_acl2", &rc);
  return rc = add_entry(acle, acl, 1);
}

extern "C" int sec_del_acle_from_acl(const sec_acle_desc *acle, sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_del_acle_from_acl", &rc);
  if (!acle) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_del_acle_from_acl", 1, 0);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_del_acle_from_acl", 2, 0);
  if ((rc = entry_checks(acle, false)) != 0) return rc;
  if (acl->length <= 0 || !acl->value) return rc = acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(106));
  cu_set_no_error_1();
  AclHeader h;
  vn::Reader r;
  if ((rc = change_header(acl, h, r)) != 0) return rc;
  AclSub sub;
  bool found = false;
  if ((rc = sec__find_subacl(acl, acle->type, acle->mech, sub, found)) != 0) return rc;
  // Unauthenticated and any-other entries may come without an id. An empty string stands in for
  // it, so neither the messages nor the tree search get a null pointer.
  const char *id = acle->id ? acle->id : "";
  if (!found) return rc = acl_fail(SEC_ACL_E_ENTRY, VNSEC_M_ACL(118), static_cast<int>(acle->type), acle->mech, id);
  acl__tree *tree = nullptr;
  if ((rc = sec__subacl_to_acltree(sub, &tree)) != 0) return rc;
  std::vector<const sec_acle_s *> es;
  acl_tree_walk(tree, es);
  if (es.empty()) {
    sec__free_acltree(tree);
    return rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(118), static_cast<int>(acle->type), acle->mech, id);
  }
  // A shallow copy that only replaces a null id. Its id belongs to the caller or is a literal, so
  // the copy is never released.
  sec_acle_desc key = *acle;
  key.id = const_cast<char *>(id);
  rc = sec__del_acle_from_tree(&key, tree);
  vn::Writer w(vn::Order::little);
  int added = 0;
  try {
    if (!rc) rc = sec__acltree_to_subacl(tree, w, &added);
  } catch (const std::bad_alloc &) {
    rc = acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_del_acle_from_acl", static_cast<int>(w.size()));
  }
  sec__free_acltree(tree);
  // When the rebuilt tree reports nothing written, the sub-ACL itself goes and the count drops by
  // one; otherwise the shorter sub-ACL takes its place and the count stays.
  if (!rc) rc = splice(acl, true, sub.start, sub.length, w, added ? 0 : -1, "sec_del_acle_from_acl");
  return rc;
}

// Null and empty descriptors succeed, so releasing twice does no harm. Otherwise the first byte
// must be the magic before anything is freed, which keeps memory that holds no ACL from being
// handed to free. A value with length 0 has no readable magic and is refused too.
extern "C" int sec_release_acl(sec_acl_buffer_t acl) {
  int32_t rc = 0;
  AclApi api("sec_release_acl", &rc);
  if (!acl || is_empty(acl)) {
    cu_set_no_error_1();
    return 0;
  }
  uint8_t magic = 0;
  vn::Reader r = reader_of(acl);
  if (!acl->value || !r.u8(magic) || magic != kAclMagic)
    return rc = acl_fail_as(SEC_ACL_E_CORRUPT, SEC_ACL_E_NOMEM, VNSEC_M_ACL(106));
  cu_set_no_error_1();
  std::free(acl->value);
  acl->value = nullptr;
  acl->length = 0;
  return 0;
}

// ---- validation ----------------------------------------------------------------------------

int sec__check_acl_buffer(const sec_acl_buffer_desc *acl) {
  if (acl->length <= 4 || !acl->value)
    return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(119), static_cast<int>(acl->length), ACL_LOC);
  vn::Reader r = reader_of(acl);
  AclHeader h;
  if (!acl_read_header(r, h)) return corrupt();
  for (uint16_t i = 0; i < h.count; ++i) {
    bool last = i + 1 == h.count;
    // The sub-ACL's fields are read one by one, so that each gets its own message.
    size_t start = r.position();
    uint32_t len;
    uint8_t type, mlen;
    uint32_t count;
    if (!r.u32(len) || !r.u8(type) || !r.u32(count) || !r.u8(mlen)) return corrupt();
    // The first test keeps the subtraction from wrapping. The 10 header bytes have been read by
    // now, so only the rest of the sub-ACL is compared with what remains.
    if (len < kSubHeader || len - kSubHeader > r.remaining() + 0u) return corrupt();
    vn::Reader sub;
    // Goes back to the start so that the window covers the sub-ACL by its own length, then steps
    // over the header fields already read. From here no read can stray into the next sub-ACL.
    r.seek(start);
    if (!r.sub(len, sub)) return corrupt();
    sub.skip(kSubHeader);
    switch (type) {
      case SEC_ACLE_UNAUTH:
      case SEC_ACLE_OTHER:
      case SEC_ACLE_GROUP:
        if (mlen != 0) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(121), static_cast<int>(type), ACL_LOC);
        // Unauthenticated and any-other sub-ACLs hold at most one entry, since their entries have
        // no id to tell them apart.
        if (type != SEC_ACLE_GROUP && count > 1) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(122), ACL_LOC);
        break;
      case SEC_ACLE_USER:
      case SEC_ACLE_EXPANDED: {
        // The length counts the zero, so 2 is the shortest: one letter and its zero.
        if (mlen < 2 || mlen > SEC_ACL_MECH_MAX + 1)
          return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(123), static_cast<int>(mlen), ACL_LOC);
        std::string m;
        if (!sub.str(mlen, m)) return corrupt();
        // The only zero must be the last byte. "krb5" with its zero has 4 + 1 = 5 and passes; a
        // field of 4 bytes holding "ab" and two zeros gives 3 and fails, as does a field with no
        // zero at all.
        if (std::strlen(m.c_str()) + 1 != mlen) {
          m.resize(std::strlen(m.c_str()));
          return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(124), m.c_str(), ACL_LOC);
        }
        break;
      }
      default: return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(120), static_cast<int>(type), ACL_LOC);
    }
    // Two kinds of failure are kept apart. Fields that don't fit return the corrupt code at once,
    // while a wrong version or id ends the entry loop with its own code in `entry_rc`. That code
    // reaches the caller only from the last sub-ACL; from an earlier one it is replaced by the
    // corrupt code.
    int entry_rc = 0;
    for (uint32_t k = 0; k < count && !entry_rc; ++k) {
      uint8_t ver;
      uint32_t perm;
      uint16_t idl;
      if (!sub.u8(ver) || !sub.u32(perm) || !sub.u16(idl)) return corrupt();
      if (ver != 1) {
        entry_rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(125), static_cast<int>(ver), ACL_LOC);
        break;
      }
      if (type == SEC_ACLE_UNAUTH || type == SEC_ACLE_OTHER) {
        if (idl != 0) entry_rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(126), ACL_LOC);
        continue;
      }
      std::span<const uint8_t> idv;
      if (!sub.view(idl, idv)) return corrupt();
      // An id must be present and end with its only zero: "bob" has its zero at 3, and 3 + 1
      // equals the length 4. Length 0 leaves `z` null and fails.
      const void *z = idl ? std::memchr(idv.data(), 0, idv.size()) : nullptr;
      if (!z || static_cast<size_t>(static_cast<const uint8_t *>(z) - idv.data()) + 1 != idl)
        entry_rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(127), ACL_LOC);
    }
    if (entry_rc) return last ? entry_rc : corrupt();
    if (!sub.empty()) return corrupt();
  }
  if (!r.empty()) return corrupt();
  return 0;
}

// ---- dumps ---------------------------------------------------------------------------------

namespace {

// Forms a message of code 1 and prints it to standard error, then clears the record.
void print_msg(int row, ...) {
  // The message is formatted by way of the thread's error record, so whatever record the caller
  // had is lost. Arguments pass through `...` unchecked, which is why the callers cast numbers to
  // int.
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(1, nullptr, VNSEC_MSG_CAT, VNSEC_MSG_SET, row, vnsec_msg_text(row), ap);
  va_end(ap);
  cu_error_t *e = nullptr;
  char *text = nullptr;
  if (cu_get_error_1(&e) == 0 && cu_get_errmsg_1(e, &text) == 0) {
    std::fputs(text, stderr);
    cu_rel_errmsg_1(text);
  }
  cu_rel_error_1(e);
  cu_set_no_error_1();
}


}  // namespace

// Prints and clears the thread's record; with an error id of 0 nothing is printed. Dump routines
// call it after a failed step, so the failure shows in the output and doesn't linger for the
// program.
void acl_print_record(FILE *to) {
  cu_error_t *e = nullptr;
  char *text = nullptr;
  if (cu_get_error_1(&e) == 0 && e->cu_error_id != 0 && cu_get_errmsg_1(e, &text) == 0) {
    std::fprintf(to, "%s\n", text);
    cu_rel_errmsg_1(text);
  }
  cu_rel_error_1(e);
  cu_set_no_error_1();
}

void sec__dump_acle(const sec_acle_desc *acle, const sec_perm_set_desc *set, const char *prefix) {
  // One letter for each of the 32 bits, plus the zero.
  char letters[33];
  if (sec_translate_bitmask(acle->perm, set, letters) != 0) return acl_print_record(stderr);
  char letter = acl_type_letter(acle->type);
  if (acle->type == SEC_ACLE_UNAUTH || acle->type == SEC_ACLE_OTHER)
    return print_msg(VNSEC_M_DUMP_ACLE_NO, prefix, static_cast<int>(letter), letters);
  // For a group entry sec_display_acle_id leaves `mech` null, which free accepts below.
  char *mech = nullptr, *id = nullptr;
  if (sec_display_acle_id(acle, &mech, &id) != 0) return acl_print_record(stderr);
  if (acle->type == SEC_ACLE_GROUP)
    print_msg(VNSEC_M_DUMP_ACLE_G, prefix, static_cast<int>(letter), id, letters);
  else
    print_msg(VNSEC_M_DUMP_ACLE_UE, prefix, static_cast<int>(letter), mech, id, letters);
  std::free(mech);
  std::free(id);
}

void sec__dump_acltree(const acl__tree *tree, const char *prefix) {
  std::vector<const sec_acle_s *> es;
  acl_tree_walk(tree, es);
  for (const sec_acle_s *e : es) sec__dump_acle(e, nullptr, prefix);
}

void sec__dump_subacl(const AclSub &sub, const char *prefix) {
  // The mechanism is a view, so it is copied to get a zero-terminated string for the message.
  std::string mech(sub.mech);
  print_msg(VNSEC_M_DUMP_SUBACL, prefix, prefix, static_cast<int>(sub.length), static_cast<int>(sub.type), mech.c_str(),
            static_cast<int>(sub.count));
  acl__tree *tree = nullptr;
  if (sec__subacl_to_acltree(sub, &tree) != 0) return acl_print_record(stdout);
  std::string inner = std::string(prefix) + "\t";
  sec__dump_acltree(tree, inner.c_str());
  sec__free_acltree(tree);
}

void sec__dump_acl(const sec_acl_buffer_desc *acl) {
  // A null or empty ACL prints nothing at all. Unlike the other readers, the dump prints the
  // version instead of refusing an unexpected one.
  if (!acl || acl->length <= 0 || !acl->value) return;
  vn::Reader r = reader_of(acl);
  AclHeader h;
  if (!acl_read_header(r, h) || h.magic != kAclMagic) return print_msg(VNSEC_M_DUMP_BAD);
  print_msg(VNSEC_M_DUMP_ACL, static_cast<int>(acl->length), static_cast<int>(h.version), static_cast<int>(h.order),
            static_cast<int>(h.count));
  for (uint16_t i = 0; i < h.count; ++i) {
    AclSub s;
    if (!acl_read_sub(r, s)) {
      // Called only to fill the error record, which the next line prints.
      corrupt();
      return acl_print_record(stderr);
    }
    sec__dump_subacl(s, "\t");
  }
}
