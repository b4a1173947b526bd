// Building and checking credentials: request decoding and error replies, the encrypted
// credential data, time stamps and session keys, acquisition, the target, host and ambiguity
// checks, and verification of both credential versions.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hba.h"
#include "vn/sec_keys.h"
#include "vn/tr.h"

namespace {
// Returns a pointer into the record, not a copy, so it is valid only until the record is released.
const char *text_or_null(const sec_buffer_desc &b) {
  return b.value && b.length > 0 ? static_cast<const char *>(b.value) : nullptr;
}
// Counts up to the first 0 byte or the end of the buffer, whichever comes first: "root" sent with
// its 0 byte has length 5 and gives 4.
size_t bounded_len(const sec_buffer_desc &b) {
  return b.value && b.length > 0 ? strnlen(static_cast<const char *>(b.value), static_cast<size_t>(b.length)) : 0;
}
void free_bytes(unsigned char **v, int32_t *len) {
  // A negative length is passed as 0, since converting it to size_t would give a huge size.
  // Pointer and length are then cleared, so a second call does nothing.
  if (*v) cas__safe_free(*v, static_cast<size_t>(*len > 0 ? *len : 0));
  *v = nullptr;
  *len = 0;
}
bool equals_loopback_addr(const char *t, size_t n) {
  for (int i = 0; i < hba__local_hostaddr_num; ++i)
    if (n == std::strlen(hba__local_hostaddrs[i]) && std::memcmp(t, hba__local_hostaddrs[i], n) == 0) return true;
  return false;
}
}  // namespace

// Entry 0 is read directly by the host check and by is_loopback_identity, so the table must not
// become empty.
const char *const hba__local_hostnames[] = {"localhost"};
const int hba__local_hostname_num = 1;
const char *const hba__local_hostaddrs[] = {"127.0.0.1", "::1"};
// Kept by hand and used as the loop bound over the addresses above: change both together.
const int hba__local_hostaddr_num = 2;

// ---- requests and replies -------------------------------------------------------------------
int hba__request_create(const sec_buffer_s *payload, hba_request_desc *out) {
  const char *me = "hba__request_create";
  if (!payload || payload->length <= 0 || !payload->value)
    return hba__set_error(23, HBA_M_DBADARG, me, 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload)));
  if (!out) return hba__set_error(23, HBA_M_DBADARG, me, 2, 0);
  // Decoded into a local record; the caller's is assigned only after the magic and version checks,
  // so a failure leaves it untouched.
  hba_request_desc r;
  int rc = hba_unmarshal_request(payload, &r);
  if (rc) return rc;
  const char *failed = r.magic != HBA_C_REQUEST_MAGIC ? "HBA__REQUEST_CHECK_MAGIC()"
                       : r.version != 1               ? "HBA__REQUEST_CHECK_VERSION()"
                                                      : nullptr;
  if (failed) {
    if (cas__at(CAS_TR_ERRORS, 2, 4, 8)) cas__tr_ints(145, 2, r.magic, static_cast<uint32_t>(r.version));
    // The record was decoded successfully and already owns its buffers, so a refusal has to
    // release them.
    hba_release_request(&r);
    return hba__set_error(23, HBA_M_INTERNAL, failed, 1, me);
  }
  if (cas__at(CAS_TR_INFO, 4, 8)) {
    const char *n = text_or_null(r.target_name), *h = text_or_null(r.target_host);
    cas__tr_strings(142, 2, n ? n : "[null]", h ? h : "[null]");
  }
  *out = r;
  return 0;
}

// Leaves the reply's contents in place for the caller to release, unlike the error variant below,
// which empties the record.
int hba__reply_construct(hba_reply_desc *reply, int status, sec_buffer_s *out) {
  reply->status = status;
  int rc = hba_marshal_reply(reply, out);
  if (rc) return hba__set_error(23, HBA_M_INTERNAL, "hba__reply_marshall", rc, "hba__reply_construct");
  return 0;
}

// Turns the thread's current error into an error reply: it is attached to the record, the record
// is written to out, and the record is released and set up afresh. The caller gets back an empty
// reply whether or not the writing worked.
int hba__reply_construct_error_handle(hba_reply_desc *reply, int status, const char *file, const char *func,
                                      int line, sec_buffer_s *out) {
  reply->status = status;
  if (reply->error) cu_rel_error_1(reply->error);
  reply->error = nullptr;
  cu_error_t *e = nullptr;
  // An error without an identifier says nothing to the client, so it is released and the reply
  // goes out with its status alone.
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id) reply->error = e;
  else cu_rel_error_1(e);
  if (cas__at(CAS_TR_INFO, 8)) {
    std::string where = std::string(func ? func : "") + ":" + std::to_string(line) + ":" + srcfilename(file);
    cas__tr_strings(147, 2, where.c_str(), cas__error_text().c_str());
  }
  // An error reply carries neither a session key nor credentials.
  free_bytes(&reply->skey.value, &reply->skey.length);
  reply->skey.type = 0;
  hba__free_buffer(&reply->creds);
  // The result is looked at only after the record has been emptied, so a writing failure leaves
  // nothing behind in it.
  int rc = hba_marshal_reply(reply, out);
  hba__reply_delete(reply, 0);
  hba__reply_init(reply);
  if (rc) return hba__set_error(23, HBA_M_INTERNAL, "hba__reply_marshall", rc, "hba__reply_construct_error_handle");
  return 0;
}

// ---- encrypted credential data ---------------------------------------------------------------
namespace {
// Joins the request's two parts: "root" and "db1" become "root@db1". The callers pass the code
// they want for lack of memory, 23 for version 1 and 6 for version 2. std::string reports that by
// throwing, so the exception is caught here and turned into a code.
int target_text(const hba_request_desc *rq, const char *me, int nomem_code, std::string *out) {
  size_t n = bounded_len(rq->target_name), h = bounded_len(rq->target_host);
  try {
    // A missing part has length 0, but the pointer handed to the string still must not be null,
    // hence the "".
    out->assign(static_cast<const char *>(rq->target_name.value ? rq->target_name.value : ""), n);
    out->push_back('@');
    out->append(static_cast<const char *>(rq->target_host.value ? rq->target_host.value : ""), h);
  } catch (...) {
    return hba__set_error(nomem_code, HBA_M_NOMEM, me, static_cast<int>(n + h + 1));
  }
  return 0;
}
// Copies the 0 byte too. Null means no memory, which the caller reports.
char *dup_string(const std::string &s) {
  auto *c = static_cast<char *>(std::malloc(s.size() + 1));
  if (c) std::memcpy(c, s.c_str(), s.size() + 1);
  return c;
}
}  // namespace

// Fills the data to be sealed for version 1. The target is a new copy owned by ed, while
// client_host and client_user point into user; user must therefore outlive ed, and ed must be
// released with keep 1.
int hba__get_cred_encdata_v1(const hba_request_desc *rq, const hba_user_s *user, hba_encdata_desc *ed) {
  const char *me = "hba__get_cred_encdata_v1()";
  if (!rq) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  if (!user) return hba__set_error(23, HBA_M_DBADARG, me, 2, 0);
  if (!ed) return hba__set_error(23, HBA_M_DBADARG, me, 3, 0);
  std::string t;
  int rc = target_text(rq, me, 23, &t);
  if (rc) return rc;
  char *copy = dup_string(t);
  if (!copy) return hba__set_error(23, HBA_M_NOMEM, me, static_cast<int>(t.size() + 1));
  // Overwrites without releasing, so ed must not own anything on entry. It happens after the last
  // step that can fail, which leaves ed unchanged on error.
  std::memset(ed, 0, sizeof *ed);
  ed->magic = HBA_C_ENCDATA_MAGIC;
  ed->version = 1;
  ed->target = sec_buffer_desc{static_cast<int32_t>(t.size() + 1), copy};
  ed->client_host = sec_buffer_desc{static_cast<int32_t>(user->host_size), user->host};
  ed->client_user = sec_buffer_desc{static_cast<int32_t>(user->name_length), user->name};
  return 0;
}

// Same ownership as version 1, but the target is a host identity list whose single entry holds the
// whole "user@host" text; get_target_v2 reads it back from entry 0.
int hba__get_cred_encdata_v2(const hba_request_desc *rq, const hba_user_s *user, hba_encdata_desc *ed) {
  const char *me = "hba__get_cred_encdata_v2()";
  if (!rq) return hba__set_error(23, HBA_M_DBADARG, me, 1, 0);
  if (!user) return hba__set_error(23, HBA_M_DBADARG, me, 2, 0);
  if (!ed) return hba__set_error(23, HBA_M_DBADARG, me, 3, 0);
  std::string t;
  int rc = target_text(rq, "hba__get_cred_encdata_v2(1)", 6, &t);
  if (rc) return rc;
  auto *l = static_cast<hba_hostidlist_desc *>(std::calloc(1, sizeof(hba_hostidlist_desc)));
  if (!l) return hba__set_error(6, HBA_M_NOMEM, "hba__get_cred_encdata_v2(2)", static_cast<int>(sizeof *l));
  if ((rc = hba__add_host_to_list(t.c_str(), HBA_C_IDV_TYPE_IPADDR, l))) {
    std::free(l);
    return rc;
  }
  std::memset(ed, 0, sizeof *ed);
  ed->magic = HBA_C_ENCDATA_MAGIC;
  ed->version = 2;
  ed->target = sec_buffer_desc{static_cast<int32_t>(l->count * 12), l};
  ed->client_host = sec_buffer_desc{static_cast<int32_t>(user->host_size), user->host};
  ed->client_user = sec_buffer_desc{static_cast<int32_t>(user->name_length), user->name};
  return 0;
}

// Accepts a time stamp at most hcred_ttl seconds away from this host's clock in either direction,
// so a clock running ahead is tolerated as far as one running behind.
int hba__encdata_check_timestamp(const hba_encdata_desc *ed) {
  // The setting is copied under the lock, which is then dropped before the clock is read or an
  // error recorded.
  pthread_rwlock_rdlock(&CAS_CONFIG);
  int ttl = hcred_ttl;
  pthread_rwlock_unlock(&CAS_CONFIG);
  // A time-to-live of 0 switches expiry off.
  if (ttl == 0) return 0;
  timeval tv;
  if (cu_gettimeofday_1(&tv) != 0)
    return hba__set_error(23, HBA_M_INTERNAL, "cu_gettimeofday", errno, "hba__encdata_check_timestamp");
  // Worked in 64 bits, so the subtraction cannot overflow. With a limit of 300, a stamp of 1000
  // read at 1300 passes (300 is not above 300) and at 1301 gives 33.
  int64_t d = static_cast<int64_t>(ed->timestamp) - static_cast<int64_t>(tv.tv_sec);
  if (d < 0) d = -d;
  if (d > ttl) return hba__set_error(33, HBA_M_EXPIRED);
  return 0;
}

// ---- session keys --------------------------------------------------------------------------
int hba__skey_create_new(hba_skey_desc *key) {
  if (!key) return hba__set_error(23, HBA_M_DBADARG, "hba__skey_create_new()", 1, 0);
  key->type = SEC_C_KEYTYPE_DES_MD5;
  sec_key_desc k{};
  int rc = sec_generate_sym_key2(SEC_C_KEYTYPE_DES_MD5, &k);
  if (rc) return rc;
  // At least one byte is requested because malloc(0) may return null, which would look like lack
  // of memory.
  auto *v = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(k.length > 0 ? k.length : 1)));
  if (v) {
    std::memcpy(v, k.value, static_cast<size_t>(k.length));
    key->value = v;
    key->length = k.length;
  }
  // The generated key is released on both paths; the caller's record holds a separate malloc copy.
  sec_release_typed_key(&k);
  return v ? 0 : cas__nomem(__FILE__, __LINE__);
}

// Seals a session key for the target with the target's public key. The encryption works in place,
// so it is given a copy: the clear key stays in key, and hba__get_creds later hands it to the
// client.
int hba__skey_encrypt(const sec_buffer_s *pubkey, const hba_skey_desc *key, uint32_t *type, sec_buffer_s *out) {
  const char *me = "hba__skey_encrypt()";
  if (!pubkey || !pubkey->value)
    return hba__set_error(23, HBA_M_DBADARG, me, 1, static_cast<unsigned>(reinterpret_cast<uintptr_t>(pubkey)));
  if (!key) return hba__set_error(23, HBA_M_DBADARG, me, 2, 0);
  if (!type) return hba__set_error(23, HBA_M_DBADARG, me, 3, 0);
  if (!out) return hba__set_error(23, HBA_M_DBADARG, me, 4, 0);
  auto *copy = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(key->length > 0 ? key->length : 1), 1));
  if (!copy) return cas__nomem(__FILE__, __LINE__);
  if (key->length > 0) std::memcpy(copy, key->value, static_cast<size_t>(key->length));
  out->value = copy;
  out->length = key->length;
  int rc = hba__crypt_encdata(pubkey, out);
  // On failure out is released and *type is left alone.
  if (rc) {
    hba__free_buffer(out);
    return rc;
  }
  *type = key->type;
  return 0;
}

int hba__skey_extract(int form, const sec_buffer_s *enc, int32_t *length, unsigned char **value) {
  // Anything shorter than the smallest RSA block (64 bytes) cannot be a sealed key; a 26-byte
  // value in particular is refused, not turned into a one-byte key of 0.
  if (!enc || !enc->value || enc->length < 64) return hba__set_error(12, HBA_M_INVALID);
  sec_buffer_s pvt{0, nullptr};
  int rc = hba__crypt_get_local_id(form, &pvt);
  if (rc) return rc;
  // Decryption overwrites its buffer, so it works on a copy and the received record stays as it
  // was.
  sec_buffer_s work{enc->length, std::malloc(static_cast<size_t>(enc->length))};
  if (!work.value) {
    hba__free_buffer(&pvt);
    return cas__nomem(__FILE__, __LINE__);
  }
  std::memcpy(work.value, enc->value, static_cast<size_t>(enc->length));
  rc = hba__crypt_decdata(&pvt, &work);
  // This host's private key is released as soon as it has been used, before the result is even
  // looked at.
  hba__free_buffer(&pvt);
  if (rc) {
    hba__free_buffer(&work);
    return rc;
  }
  // Session keys are made as DES keys by hba__skey_create_new, so eight bytes are taken. The
  // outputs are set only when everything has worked.
  auto *v = static_cast<unsigned char *>(std::malloc(8));
  if (v) std::memcpy(v, work.value, 8);
  hba__free_buffer(&work);
  if (!v) return cas__nomem(__FILE__, __LINE__);
  *value = v;
  *length = 8;
  return 0;
}

namespace {
// Every byte in this table has odd parity and the comparison covers all eight bits, so a key must
// have its parity fixed before the lookup: a 0x00 byte would not match 0x01.
const unsigned char kWeak[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1}};
}  // namespace

// Keeps the upper seven bits and sets the lowest so that each byte has an odd number of ones: 0x11
// keeps 0x10, already odd, and stays 0x10; 0x00 becomes 0x01.
void cas__des_fix_key_parity(unsigned char key[8]) {
  for (int i = 0; i < 8; ++i) {
    unsigned char hi = key[i] & 0xFE;
    key[i] = static_cast<unsigned char>(hi | ((__builtin_popcount(hi) & 1) ? 0 : 1));
  }
}
// A single byte with an even number of ones fails the whole key.
int cas__des_check_key_parity(const unsigned char key[8]) {
  for (int i = 0; i < 8; ++i)
    if ((__builtin_popcount(key[i]) & 1) == 0) return 0;
  return 1;
}
int cas__des_is_weak_key(const unsigned char key[8]) {
  for (const auto &w : kWeak)
    if (std::memcmp(w, key, 8) == 0) return 1;
  return 0;
}

// ---- acquisition ---------------------------------------------------------------------------
int hba__get_creds_isresolve(uint32_t flags) { return (flags & SEC_F_NO_RESOLVE) ? 2 : 1; }

int hba__get_creds_isaddr(const char *text) {
  if (!text || !*text) return 0;
  const char *at = std::strchr(text, '@');
  const char *t = at ? at + 1 : text;
  unsigned char a[16];
  if (inet_pton(AF_INET, t, a) == 1) return std::strcmp(t, "0.0.0.0") == 0 || (a[0] | a[1] | a[2] | a[3]) == 0 ? 0 : 1;
  return inet_pton(AF_INET6, t, a) == 1 ? 1 : 0;
}

// On failure the result is set to 0 as well as the error returned, so the caller never holds an
// unset value.
int hba__timestamp(int32_t *seconds) {
  timeval tv;
  if (cu_gettimeofday_1(&tv) != 0) {
    *seconds = 0;
    return hba__set_error(23, HBA_M_INTERNAL, "cu_gettimeofday", errno, "hba__timestamp");
  }
  *seconds = static_cast<int32_t>(tv.tv_sec);
  return 0;
}

// Builds one set of credentials from the inside out: choose the version and the client's identity,
// fill the encrypted data, stamp it, add a session key if possible, encrypt it with this host's
// private key and wrap it in the outer record. The outer record repeats the client host in clear
// so that the verifier can find the matching public key.
int hba__get_creds(const hba_request_desc *rq, hba_user_s *user, const sec_buffer_s *pvtkey,
                   const char *client_host, hba_reply_desc *reply) {
  hba_creds_desc cr{};
  hba_encdata_desc ed{};
  sec_buffer_s tkey{0, nullptr}, data{0, nullptr}, cbuf{0, nullptr};
  hba_skey_desc sk{0, 0, nullptr};
  const char *thost = text_or_null(rq->target_host);
  int rc;
  // 1 leads to version 1 with a text host; 2 leads to version 2 with a list. For version 2 the
  // client's identities take the same form as the target, addresses for an address and names for a
  // name, because the verifier uses one type for both.
  int how = hba__get_creds_isresolve(rq->flags);
  if (how == 1) {
    user->version = HBA_C_USER_V1;
    rc = hba__get_vnguardd_client_hostname_v1(user, client_host);
    cr.version = 1;
    cr.target_id_type = 0;
  } else if (hba__get_creds_isaddr(thost)) {
    user->version = HBA_C_USER_V2;
    rc = hba__get_vnguardd_client_ipaddr_v2(user, client_host);
    cr.version = 2;
    cr.target_id_type = HBA_C_IDV_TYPE_IPADDR;
  } else {
    user->version = HBA_C_USER_V2;
    rc = hba__get_vnguardd_client_hostname_v2(user, client_host, SEC_F_NO_RESOLVE);
    cr.version = 2;
    cr.target_id_type = HBA_C_IDV_TYPE_HOSTNAME;
  }
  // Nothing is owned yet: client_host will only borrow from user, so a plain return is enough
  // here.
  if (rc) return rc;
  cr.magic = HBA_C_CREDS_MAGIC;
  cr.client_host = sec_buffer_desc{static_cast<int32_t>(user->host_size), user->host};
  rc = how == 1 ? hba__get_cred_encdata_v1(rq, user, &ed) : hba__get_cred_encdata_v2(rq, user, &ed);
  if (rc) return rc;
  if ((rc = hba__timestamp(&ed.timestamp))) goto out;
  // The session key is optional. If the target's public key is not known or no key can be made,
  // the credentials are still issued, just without one.
  if (!(rq->flags & HBA_F_NO_SESSION_KEY) && thost && hba__crypt_get_target_id(thost, &tkey) == 0 &&
      hba__skey_create_new(&sk) == 0 && sk.value) {
    if (hba__skey_encrypt(&tkey, &sk, &ed.skey_type, &ed.skey_value) != 0) {
      // A half-made session key is removed, so the type does not announce a value that is absent.
      ed.skey_type = 0;
      hba__free_buffer(&ed.skey_value);
    }
  }
  if ((rc = hba_marshal_encdata(&ed, &data))) {
    rc = hba__set_error(rc, HBA_M_NOCRED, "hba_marshal_encdata", rc);
    goto out;
  }
  // Sealing with the private key is what proves the origin: hba__verify_creds opens the data with
  // the public key it holds for the client host.
  if ((rc = hba__crypt_encdata(pvtkey, &data))) {
    rc = hba__set_error(rc, HBA_M_NOCRED, "hba__crypt_encdata", rc);
    goto out;
  }
  cr.encdata = data;
  // The bytes now belong to cr.encdata. Both are freed at the end, so one of them has to be empty.
  data = sec_buffer_s{0, nullptr};
  if ((rc = hba_marshal_creds(&cr, &cbuf))) {
    rc = hba__set_error(rc, HBA_M_NOCRED, "hba_marshal_creds", rc);
    goto out;
  }
  if (cas__at(CAS_TR_INFO, 8)) {
    const char *s = ed.skey_value.value ? "Credential supports possible data integrity and data privacy"
                                        : "Data integrity and data privacy not possible with this credential";
    cas__tr_ints(149, 2, static_cast<uint32_t>(cr.version), static_cast<uint32_t>(cbuf.length));
    cas__tr_strings(150, 2, user->name ? user->name : "", s);
  }
  reply->creds = cbuf;
  // Emptied because the reply owns these bytes now; the clean-up below would otherwise free what
  // the client is about to receive.
  cbuf = sec_buffer_s{0, nullptr};
  // The caller gets a session key only when the credentials carry it to the target.
  if (sk.value && ed.skey_value.value) {
    reply->skey = sk;
    sk = hba_skey_desc{0, 0, nullptr};
  }
out:
  // Success and failure both pass here. Whatever was handed over has been emptied, so only
  // leftovers are freed.
  hba__free_buffer(&cr.encdata);
  hba__free_buffer(&data);
  hba__free_buffer(&cbuf);
  hba__free_buffer(&tkey);
  free_bytes(&sk.value, &sk.length);
  // Keep 1 spares client_host and client_user, which belong to user.
  hba__encdata_delete(&ed, 1);
  return rc;
}

// ---- target, host and ambiguity checks -----------------------------------------------------
namespace {
// 46 bytes hold the longest IPv6 text with its 0 byte. Other address families give 23.
int addr_text(int family, const void *addr, char buf[46]) {
  if ((family != AF_INET && family != AF_INET6) || !inet_ntop(family, addr, buf, 46)) return 23;
  return 0;
}
// The version is checked before the cast because a version 1 record holds plain text in the same
// field.
const hba_hostidlist_desc *user_list(const hba_user_s *u) {
  return u && u->version == HBA_C_USER_V2 ? static_cast<const hba_hostidlist_desc *>(u->host) : nullptr;
}
// Looks for text among the resolved addresses of a host: 0 if found, 16 if not, 23 if an address
// cannot be written as text. The comparison is textual, so the list must hold addresses in the
// form inet_ntop writes.
int testtargetip(const hostent *he, const char *text, int *loopback) {
  *loopback = 0;
  size_t n = std::strlen(text);
  bool found = false;
  for (char **a = he->h_addr_list; a && *a && !found; ++a) {
    char buf[46];
    if (addr_text(he->h_addrtype, *a, buf)) return 23;
    found = std::strlen(buf) == n && std::memcmp(buf, text, n) == 0;
  }
  if (!found) return 16;
  if (equals_loopback_addr(text, n)) *loopback = 1;
  return 0;
}
}  // namespace

// Decides whether host names this machine, using the identities in user: 0 for yes, 16 for no
// match. *loopback is raised when the match was a loopback one, but not cleared on every path, so
// callers set it to 0 first.
int hba__verify_creds_hostcheck(const hba_user_s *user, const char *host, int type, int *loopback) {
  const hba_hostidlist_desc *l = user_list(user);
  static const hba_hostidlist_desc none{0, nullptr};
  // With no list at hand an empty one is searched, so the result is "not found" and not a pass.
  if (!l) l = &none;
  if (!host || !*host) return 16;
  if (type == HBA_C_IDV_TYPE_HOSTNAME) {
    // A name this host's list holds as a name matches without case: version-2 credentials
    // name the target as written, and the list then holds this host's unresolved name.
    if (hba__find_host_in_list(host, HBA_C_IDV_TYPE_HOSTNAME, l) == 0) {
      if (strcasecmp(host, hba__local_hostnames[0]) == 0) *loopback = 1;
      return 0;
    }
    // Otherwise the name is resolved and each identity of this host is compared with its
    // addresses.
    hostent *he = nullptr;
    if (cu_gethostbyname_1(host, &he) != 0 || !he) return 23;
    for (uint32_t i = 0; i < l->count; ++i) {
      if (!l->ids[i].text) continue;
      int rc = testtargetip(he, l->ids[i].text, loopback);
      // 16 means try the next identity; a match (0) or a conversion failure (23) ends the search.
      if (rc != 16) return rc;
    }
    return 16;
  }
  if (type == HBA_C_IDV_TYPE_IPADDR) {
    int rc = hba__find_host_in_list(host, HBA_C_IDV_TYPE_IPADDR, l);
    if (rc) return rc;
    if (equals_loopback_addr(host, std::strlen(host))) *loopback = 1;
    return 0;
  }
  return 13;  // the type comes from a received credential: never a pass
}

int hba__verify_creds_targetcheck(const hba_user_s *user, const hba_encdata_desc *, const char *client_host,
                                  const char *service, const char *target_host, int service_len, int type) {
  // The service part is not 0-terminated, so length and bytes are both compared: for user "root",
  // "root@db1" passes with length 4, while "roo" and "rootx" do not.
  const char *uname = user && user->name ? user->name : "";
  bool ok = service && service_len >= 0 && std::strlen(uname) == static_cast<size_t>(service_len) &&
            std::memcmp(service, uname, static_cast<size_t>(service_len)) == 0;
  if (ok) {
    int lb = 0;
    ok = hba__verify_creds_hostcheck(user, target_host, type, &lb) == 0;
    // A loopback target such as "localhost" names whichever host wrote it, so credentials made on
    // another machine would match here too. They are accepted only if the client host is one of
    // this host's identities as well.
    if (ok && lb) {
      int second = 0;
      ok = hba__verify_creds_hostcheck(user, client_host, type, &second) == 0;
    }
  }
  if (!ok) return hba__set_error(31, HBA_M_MISMATCH, uname);
  return 0;
}

// Flags a client host that is a loopback address, since such an identity does not say which
// machine is meant. A name is judged by the first address it resolves to; failure to resolve is
// 23, which get_auth_id treats as ambiguous.
int hba__verify_creds_ambigcheck(const char *host, int type, int *ambiguous) {
  *ambiguous = 0;
  char buf[46];
  const char *t;
  if (type == HBA_C_IDV_TYPE_HOSTNAME) {
    hostent *he = nullptr;
    if (!host || cu_gethostbyname_1(host, &he) != 0 || !he || !he->h_addr_list || !he->h_addr_list[0]) return 23;
    if (addr_text(he->h_addrtype, he->h_addr_list[0], buf)) return 23;
    t = buf;
  } else if (type == HBA_C_IDV_TYPE_IPADDR) {
    if (!host) return 23;
    t = host;
  } else {
    return 0;
  }
  if (equals_loopback_addr(t, std::strlen(t))) *ambiguous = 1;
  return 0;
}

// ---- verification ----------------------------------------------------------------------------
namespace {
// Both pointers lead into the target of the decrypted data and die with it. The service part ends
// at the "@", not at a 0 byte, so its length is needed.
struct Target {
  const char *service = nullptr;
  int service_len = 0;
  const char *host = nullptr;
  int host_len = 0;
};

int split_target(const char *t, const char *me, Target *out) {
  if (!t || !*t) return hba__set_error(31, HBA_M_INVALID);
  // The first "@" divides: "root@db1" gives lengths 4 and 3, and "a@b@c" gives "a" and "b@c". A
  // text without "@" or with an empty part is refused with 31.
  const char *at = std::strchr(t, '@');
  if (!at) return hba__set_error(31, HBA_M_INVALID);
  int s = static_cast<int>(at - t), h = static_cast<int>(std::strlen(at + 1));
  if (s < 1 || h < 1) return hba__set_error(31, HBA_M_INVALID);
  (void)me;
  *out = Target{t, s, at + 1, h};
  return 0;
}

int get_target_v1(const hba_encdata_desc &ed, Target *t) {
  return split_target(text_or_null(ed.target), "hba__verify_cred_get_target_v1", t);
}
int get_target_v2(const hba_encdata_desc &ed, Target *t) {
  auto *l = static_cast<const hba_hostidlist_desc *>(ed.target.value);
  if (!l || l->count == 0 || !l->ids || !l->ids[0].text) return hba__set_error(31, HBA_M_INVALID);
  return split_target(l->ids[0].text, "hba__verify_cred_get_target_v2", t);
}

// Must come before client_host is used, as the version decides whether that field is a text or a
// list.
int cred_sniff(const hba_creds_desc &c) {
  if (c.magic != HBA_C_CREDS_MAGIC || (c.version != 1 && c.version != 2)) return hba__set_error(9, HBA_M_INVALID);
  return 0;
}
int enc_sniff(const hba_creds_desc &c, const hba_encdata_desc &e) {
  if (e.magic != HBA_C_ENCDATA_MAGIC) {
    hba__set_error(31, HBA_M_INVALID);
    return 9;
  }
  // The outer version travels in clear, so it has to agree with the sealed one before the data is
  // read in that version's form.
  return e.version == c.version ? 0 : 9;
}

// Opens the sealed data with one candidate key and decodes it. The received bytes are left
// unchanged because the version 2 loop tries them again under the next identity's key.
int get_encdata(const sec_buffer_s &key, const sec_buffer_desc &encdata, hba_encdata_desc *ed) {
  if (!encdata.value || encdata.length <= 0) return hba__set_error(12, HBA_M_INVALID);
  sec_buffer_s copy{encdata.length, std::malloc(static_cast<size_t>(encdata.length))};
  if (!copy.value) return hba__set_error(6, HBA_M_NOMEM, "hba__verify_cred_get_encdata", encdata.length);
  std::memcpy(copy.value, encdata.value, static_cast<size_t>(encdata.length));
  int rc = hba__crypt_decdata(&key, &copy);
  if (rc) {
    hba__free_buffer(&copy);
    // Lack of memory stays 6 so that the caller stops; other failures become 12, which tells the
    // version 2 loop to go on to the next identity.
    return rc == 6 ? 6 : hba__set_error(12, HBA_M_INVALID);
  }
  // The decoder expects a cleared record, and clearing releases nothing, so ed must be empty on
  // entry.
  std::memset(ed, 0, sizeof *ed);
  rc = hba_unmarshal_encdata(&copy, ed);
  hba__free_buffer(&copy);
  if (rc) return rc == 6 ? 6 : hba__set_error(12, HBA_M_INVALID);
  return 0;
}

// Ties the clear identity list to the sealed one: the identity whose key opened the data must be
// in the sealed list, and both lists must agree entry by entry in the same order. Lists a, b and
// b, a do not match.
int challenge_v2(const char *id, int type, const hba_creds_desc &c, const hba_encdata_desc &e) {
  auto *a = static_cast<const hba_hostidlist_desc *>(c.client_host.value);
  auto *b = static_cast<const hba_hostidlist_desc *>(e.client_host.value);
  // Equal counts are required before the loop, which indexes both lists with the same i.
  bool ok = a && b && hba__find_host_in_list(id, static_cast<uint32_t>(type), b) == 0 && a->count == b->count;
  for (uint32_t i = 0; ok && i < a->count; ++i) {
    const hba_hostid_desc &x = a->ids[i], &y = b->ids[i];
    ok = x.text && y.text && x.type == y.type && x.length == y.length && std::strcmp(x.text, y.text) == 0;
  }
  return ok ? 0 : hba__set_error(13, HBA_M_INVALID);
}

// The identity "user@host". A user part that is empty, longer than HBA_C_ID_USER_MAX or holds
// an "@", and a host part longer than HBA_C_ID_HOST_MAX, are refused: the answering side splits
// the identity at its first "@" and names the peer by its parts.
int get_auth_id(const char *user, const char *host, int type, sec_buffer_s *id, int *ambiguous) {
  if (!user || !*user) return hba__set_error(23, HBA_M_DBADARG, "hba__verify_cred_get_auth_id", 1, 0);
  if (!host || !*host) return hba__set_error(23, HBA_M_DBADARG, "hba__verify_cred_get_auth_id", 2, 0);
  size_t u = std::strlen(user), h = std::strlen(host);
  if (u > HBA_C_ID_USER_MAX || std::strchr(user, '@') || h > HBA_C_ID_HOST_MAX) return hba__set_error(13, HBA_M_INVALID);
  // A host that cannot be judged is reported as ambiguous, not as clear.
  if (hba__verify_creds_ambigcheck(host, type, ambiguous) != 0) *ambiguous = 1;
  // Room for the "@" and the 0 byte: "alice" and "db1" take 5 + 1 + 3 + 1 = 10 bytes, and the
  // stored length counts the 0 byte.
  size_t n = u + 1 + h + 1;
  auto *t = static_cast<char *>(std::malloc(n));
  if (!t) return hba__set_error(6, HBA_M_NOMEM, "hba__verify_cred_get_auth_id", static_cast<int>(n));
  std::memcpy(t, user, u);
  t[u] = '@';
  std::memcpy(t + u + 1, host, h + 1);
  id->value = t;
  id->length = static_cast<int32_t>(n);
  return 0;
}

// Traces the refused time stamp and passes rc through. The error is set anew only for 33; a clock
// failure keeps the error already recorded.
int expired(const char *host, const hba_encdata_desc &ed, int rc) {
  if (cas__at(CAS_TR_INFO, 4, 8)) {
    char when[64];
    cas__time_text(static_cast<time_t>(ed.timestamp), when, sizeof when);
    pthread_rwlock_rdlock(&CAS_CONFIG);
    int ttl = hcred_ttl;
    pthread_rwlock_unlock(&CAS_CONFIG);
    cas__tr_strings(151, 3, host ? host : "", when, std::to_string(ttl).c_str());
  }
  if (rc == 33) hba__set_error(33, HBA_M_EXPIRED);
  return rc;
}

bool is_loopback_identity(const char *t, int type) {
  if (type == HBA_C_IDV_TYPE_HOSTNAME) return strcasecmp(t, hba__local_hostnames[0]) == 0;
  if (type == HBA_C_IDV_TYPE_IPADDR) {
    for (int i = 0; i < hba__local_hostaddr_num; ++i)
      if (strcasecmp(t, hba__local_hostaddrs[i]) == 0) return true;
  }
  return false;
}

// One bit for each way an identity can fail, so that the verdicts on several identities add up in
// one number.
enum { K_UNTRUSTED = 0x01, K_DECRYPT = 0x02, K_VERSION = 0x04, K_CONTENT = 0x08, K_TARGET = 0x10 };
// The identity that got furthest through the checks decides the code: one unknown (0x01) and one
// with wrong content (0x08) make 0x09 and give 13, not 16. With nothing but unknown hosts, or no
// bit at all, the result is 16.
int ranked(int kinds) {
  if (kinds & K_TARGET) return 31;
  if (kinds & K_CONTENT) return 13;
  if (kinds & K_VERSION) return 9;
  if (kinds & K_DECRYPT) return 12;
  return 16;
}
}  // namespace

// Verifies received credentials: find the client host's public key, open the sealed data, compare
// it with the clear part, then check target, age and identity. *version is set as soon as it is
// known, even if a later step fails; host_text, the session key and client_id are filled only on
// success.
int hba__verify_creds(const hba_request_desc *rq, hba_user_s *user, char *host_text, int *version,
                      hba_reply_desc *reply) {
  hba_creds_desc cr{};
  hba_encdata_desc ed{};
  sec_buffer_s key{0, nullptr}, id{0, nullptr};
  hba_skey_desc sk{0, 0, nullptr};
  Target tg;
  int amb = 0, rc;
  if ((rc = hba_unmarshal_creds(&rq->creds, &cr))) return rc == 6 ? 6 : 23;
  if ((rc = cred_sniff(cr))) goto fail;
  *version = cr.version;
  // The host checks read a list only from a version 2 user record, so this form is used for
  // version 1 credentials too.
  user->version = HBA_C_USER_V2;
  if (cr.version == 1) {
    const char *h = text_or_null(cr.client_host);
    if ((rc = hba__get_vnguardd_client_ipaddr_v2(user, nullptr))) goto fail;
    if (!h || hba__crypt_get_target_id(h, &key) != 0) {
      rc = 16;
      hba__set_error(31, HBA_M_UNTRUSTED);
      goto fail;
    }
    if ((rc = get_encdata(key, cr.encdata, &ed))) goto fail;
    if ((rc = enc_sniff(cr, ed))) goto fail;
    // The key was chosen by the clear host name, which anyone could write; the sealed copy must be
    // the same name before it is used as the client's identity.
    const char *sealed = text_or_null(ed.client_host);
    if (!sealed || std::strcmp(sealed, h) != 0) {
      rc = hba__set_error(13, HBA_M_INVALID);
      goto fail;
    }
    if ((rc = get_target_v1(ed, &tg)) ||
        (rc = hba__verify_creds_targetcheck(user, &ed, h, tg.service, tg.host, tg.service_len, 1)))
      goto fail;
    // Every time stamp is checked, 0 too: with a time-to-live set, an undated credential
    // must not pass however old it is.
    if ((rc = hba__encdata_check_timestamp(&ed))) {
      rc = expired(h, ed, rc);
      goto fail;
    }
    if ((rc = get_auth_id(text_or_null(ed.client_user), h, 1, &id, &amb))) goto fail;
  } else {
    auto *L = static_cast<const hba_hostidlist_desc *>(cr.client_host.value);
    if (!L || L->count == 0 || !L->ids) {
      rc = hba__set_error(13, HBA_M_INVALID);
      goto fail;
    }
    // The first entry's type stands for the whole list: it selects which list of this host's
    // identities is built and is passed to the checks of every entry.
    int F = static_cast<int>(L->ids[0].type);
    if (F == HBA_C_IDV_TYPE_HOSTNAME) rc = hba__get_vnguardd_client_hostname_v2(user, nullptr, SEC_F_NO_RESOLVE);
    else if (F == HBA_C_IDV_TYPE_IPADDR) rc = hba__get_vnguardd_client_ipaddr_v2(user, nullptr);
    else rc = 13;
    if (rc) goto fail;
    int kinds = 0;
    bool passed = false;
    // The client may be known here under just one of its identities, so each is tried until one
    // passes. A failure tied to that identity is noted in kinds and the loop goes on; lack of
    // memory, a key lookup failing other than by "not found", or an expired stamp ends it.
    for (uint32_t i = 0; i < L->count && !passed; ++i) {
      const char *E = L->ids[i].text;
      // Clears the previous round's key and data; get_encdata would otherwise overwrite buffers
      // still owned. The target is reset with them because it points into ed.
      hba__free_buffer(&key);
      hba_release_encdata(&ed);
      tg = Target{};
      if (!E) {
        kinds |= K_UNTRUSTED;
        continue;
      }
      rc = hba__crypt_get_target_id(E, &key);
      if (rc == 16) {
        kinds |= K_UNTRUSTED;
        if (cas__at(CAS_TR_INFO, 8)) cas__tr_strings(152, 2, E, "Not found in trusted host list");
        continue;
      }
      if (rc) {
        rc = 16;
        goto fail;
      }
      rc = get_encdata(key, cr.encdata, &ed);
      if (rc == 6) goto fail;
      if (rc) {
        // Every host knows itself by loopback names, so the key stored here under such a name need
        // not be the client's. Failing to open the data with it counts as an unknown host, not as
        // damaged data.
        kinds |= is_loopback_identity(E, F) ? K_UNTRUSTED : K_DECRYPT;
        continue;
      }
      if (enc_sniff(cr, ed)) {
        kinds |= K_VERSION;
        continue;
      }
      if (challenge_v2(E, F, cr, ed)) {
        kinds |= K_CONTENT;
        continue;
      }
      if ((rc = get_target_v2(ed, &tg))) {
        if (rc != 13 && rc != 31) goto fail;
        kinds |= K_CONTENT;
        continue;
      }
      if (hba__verify_creds_targetcheck(user, &ed, E, tg.service, tg.host, tg.service_len, F)) {
        kinds |= K_TARGET;
        continue;
      }
      // Expiry is final: all identities share the same sealed bytes, so another key would show no
      // other time stamp.
      if ((rc = hba__encdata_check_timestamp(&ed))) {
        rc = expired(E, ed, rc);
        goto fail;
      }
      // The ambiguity check takes the list's own type, so a "localhost" name is flagged too.
      if ((rc = get_auth_id(text_or_null(ed.client_user), E, F, &id, &amb))) goto fail;
      passed = true;
    }
    if (!passed) {
      rc = ranked(kinds);
      goto fail;
    }
  }
  // The caller's buffer holds HBA_C_ID_HOST_MAX bytes and a 0 byte: a host part of 1023 just fits,
  // with the 0 at index 1023.
  if (tg.host_len > HBA_C_ID_HOST_MAX) {
    rc = hba__set_error(13, HBA_M_INVALID);
    goto fail;
  }
  if (!(rq->flags & HBA_F_NO_SESSION_KEY)) {
    sk.type = ed.skey_type;
    // Credentials without a session key are still valid; the reply then carries an empty key.
    if (ed.skey_value.value && ed.skey_value.length > 0) {
      rc = hba__skey_extract(1, &ed.skey_value, &sk.length, &sk.value);
      if (rc && rc != 6) rc = 12;
      if (rc) goto fail;
    }
  }
  // Copied before ed is released below, because tg.host points into it.
  std::memcpy(host_text, tg.host, static_cast<size_t>(tg.host_len));
  host_text[tg.host_len] = 0;
  // From here the reply owns the session key and the identity, so the success path frees neither.
  reply->skey = sk;
  reply->client_id = id;
  if (amb) reply->flags |= HBA_C_REPLY_F_AMBIGUOUS;
  hba__free_buffer(&key);
  hba_release_creds(&cr);
  hba_release_encdata(&ed);
  return 0;
fail:
  // Reached from any depth, so it covers every buffer this function may own; all of them start out
  // empty, and the reply has not been given any of them yet.
  hba__free_buffer(&key);
  hba_release_creds(&cr);
  hba_release_encdata(&ed);
  hba__free_buffer(&id);
  free_bytes(&sk.value, &sk.length);
  return rc;
}
