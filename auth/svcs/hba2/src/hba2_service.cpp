// The HBA2 service: "quir" builds a client credential for a target service and host and signs
// it with this host's private key; "then" finds the credential's host in the trusted host
// list, checks its signature, its target and its time and nonce, and answers with the owner's
// identity, a session key and a server credential signed by this host.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hba2_service.h"
#include "vn/cu_sys.h"
#include "vn/hba2_replay.h"
#include "vn/hba2_svcmap.h"
#include "vn/mss.h"
#include "vn/mss_rsa.h"
#include "vn/sec_keys.h"

namespace {

// A text of a record: its bytes when the stored length holds a 0 byte and the text is not
// empty, else null.
const char *text_of(const sec_buffer_desc &b) {
  if (!b.value || b.length <= 0 || !std::memchr(b.value, 0, static_cast<size_t>(b.length))) return nullptr;
  const char *t = static_cast<const char *>(b.value);
  return *t ? t : nullptr;
}
const char *id_text(const hba_hostid_desc &id) {
  if (!id.text || id.length == 0 || !std::memchr(id.text, 0, id.length) || !*id.text) return nullptr;
  return id.text;
}

void free_buf(sec_buffer_desc *b) {
  if (b->value) cas__safe_free(b->value, static_cast<size_t>(b->length > 0 ? b->length : 0));
  b->value = nullptr;
  b->length = 0;
}
void free_id(hba_hostid_desc *id) {
  if (id->text) cas__safe_free(id->text, id->length);
  *id = hba_hostid_desc{0, 0, nullptr};
}

// A new copy of a text as a record's text (its 0 byte counted).
int copy_text(const char *t, sec_buffer_desc *out, int line) {
  size_t n = std::strlen(t) + 1;
  auto *c = static_cast<char *>(std::malloc(n));
  if (!c) return hba2__set_error(6, HBA2_M_NOMEM, static_cast<int>(n), HBA2_SRC, line);
  std::memcpy(c, t, n);
  *out = sec_buffer_desc{static_cast<int32_t>(n), c};
  return 0;
}
int copy_id(uint32_t type, const char *t, hba_hostid_desc *out, int line) {
  sec_buffer_desc b{0, nullptr};
  int rc = copy_text(t, &b, line);
  if (rc) return rc;
  *out = hba_hostid_desc{type, static_cast<uint32_t>(b.length), static_cast<char *>(b.value)};
  return 0;
}

// Key material as a typed key; the key borrows the buffer.
int typed_key(const sec_buffer_s &material, sec_key_desc *k) {
  std::memset(k, 0, sizeof *k);
  uint32_t type = 0;
  int rc = mss__rsa_key_type(&material, &type);
  if (rc) return rc;
  k->type = type;
  k->version = -1;
  k->length = material.length;
  k->value = static_cast<unsigned char *>(material.value);
  return 0;
}

int now_seconds(int64_t *t) {
  timeval tv;
  if (cu_gettimeofday_1(&tv) != 0) return hba__set_error(23, HBA_M_INTERNAL, "cu_gettimeofday", errno, "hba2");
  *t = static_cast<int64_t>(tv.tv_sec);
  return 0;
}

int new_nonce(uint64_t *n) { return sec__generate_random(n, static_cast<int32_t>(sizeof *n)); }

// Signs the credential and packs it with its signature into a marshalled context block.
int seal(const hba2_cred_desc &cred, const sec_key_desc &pvt, sec_buffer_desc *ccdb) {
  sec_buffer_desc bytes{0, nullptr}, sig{0, nullptr};
  int rc = hba2_marshal_cred(&cred, &bytes);
  if (!rc) rc = sec_sign_message(const_cast<sec_key_desc *>(&pvt), &bytes, &sig);
  if (!rc) {
    hba2_ccdb_desc c{HBA2_C_CCDB_MAGIC, HBA2_C_CCDB_V1, 0, bytes, sig};
    rc = hba2_marshal_ccdb(&c, ccdb);
  }
  free_buf(&sig);
  free_buf(&bytes);
  return rc;
}

int64_t micros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void fail_trace(const char *where, int line, int rc) {
  if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(138, (std::string(where) + ":" + std::to_string(line)).c_str(), rc);
}

}  // namespace

int hba2__isaddr(const char *text) {
  if (!text) return 0;
  unsigned char a[16];
  if (inet_pton(AF_INET, text, a) == 1) return std::strcmp(text, "0.0.0.0") == 0 ? 0 : 1;
  return inet_pton(AF_INET6, text, a) == 1 ? 1 : 0;
}

int hba2__is_localhost(const hba_hostid_desc *id) {
  const char *t = id ? id_text(*id) : nullptr;
  if (!t) return 16;
  if (id->type == HBA_C_IDV_TYPE_HOSTNAME) {
    const char *dot = std::strchr(t, '.');
    size_t n = dot ? static_cast<size_t>(dot - t) : std::strlen(t);
    for (const char *name : {"localhost", "loopback"})
      if (n == std::strlen(name) && strncasecmp(t, name, n) == 0) return 0;
    return 16;
  }
  if (id->type == HBA_C_IDV_TYPE_IPADDR) return std::strcmp(t, "127.0.0.1") == 0 || std::strcmp(t, "::1") == 0 ? 0 : 16;
  return 16;
}

// ---- acquire ---------------------------------------------------------------------------------
int hba2__acquire_creds(const hba2_request_desc *rq, hba_user_s *user, hba2_reply_desc *reply) {
  sec_buffer_s pvt{0, nullptr};
  hba_hostid_desc target{0, 0, nullptr}, one{0, 0, nullptr};
  sec_buffer_desc ccdb{0, nullptr};
  char node_text[20] = {0};
  const char *thost = text_of(rq->target_host), *tname = text_of(rq->target_name);
  int rc = hba__crypt_get_local_id(1, &pvt);
  if (rc) return rc;
  if (rq->flags & HBA2_C_REQ_ADDR) {
    if (!hba2__isaddr(thost)) {
      rc = hba2__set_error(32, HBA2_M_ADDRFLAG, thost, HBA2_SRC, __LINE__);
      goto out;
    }
    user->version = HBA_C_USER_V2;
    if ((rc = hba__get_vnguardd_client_ipaddr_v2(user, nullptr))) goto out;
    if ((rc = copy_id(HBA_C_IDV_TYPE_IPADDR, thost, &target, __LINE__))) goto out;
  } else {
    user->version = HBA_C_USER_V1;
    if ((rc = hba__get_vnguardd_client_hostname_v1(user, nullptr))) goto out;
    if (hba2__isaddr(thost)) {
      rc = copy_id(HBA_C_IDV_TYPE_IPADDR, thost, &target, __LINE__);
    } else {
      hostent *he = nullptr;
      int r = cu_gethostbyname_1(thost, &he);
      if (r == 0 && he && he->h_name && *he->h_name)
        rc = copy_id(HBA_C_IDV_TYPE_HOSTNAME, he->h_name, &target, __LINE__);
      else
        rc = hba2__set_error(32, HBA2_M_RESOLVE, thost, r, HBA2_SRC, __LINE__);
    }
    if (rc) goto out;
  }
  {
    hba2_cred_desc cr{};
    cr.magic = HBA2_C_CREDS_MAGIC;
    cr.version = HBA2_C_CREDS_V1;
    cr.flags = HBA2_C_CRED_CLIENT;
    cr.resolution = (rq->flags & HBA2_C_REQ_ADDR) ? 2 : 1;
    if (rq->flags & HBA2_C_REQ_NODEID) {
      uint64_t node = 0;
      if (cu_get_node_id_1(&node) == 0) {
        std::snprintf(node_text, sizeof node_text, "0x%016" PRIx64, node);
        cr.node_id = hba_hostid_desc{4, 19, node_text};
        cr.flags |= HBA2_C_CRED_NODEID;
      } else if (cas__at(CAS_TR_INFO, 4, 8)) {
        cas__tr_strings(153, 1, "cu_get_node_id_1 failed: the credential goes without a node identifier");
      }
    }
    if ((rc = new_nonce(&cr.nonce)) || (rc = now_seconds(&cr.time))) goto out;
    cr.owner = sec_buffer_desc{static_cast<int32_t>(user->name_length), user->name};
    // The credential borrows the user record's host part and the request's target name.
    if (user->version == HBA_C_USER_V1) {
      one = hba_hostid_desc{HBA_C_IDV_TYPE_HOSTNAME, user->host_size, static_cast<char *>(user->host)};
      cr.hosts = hba_hostidlist_desc{1, &one};
    } else {
      cr.hosts = *static_cast<const hba_hostidlist_desc *>(user->host);
    }
    cr.target_name = sec_buffer_desc{static_cast<int32_t>(std::strlen(tname) + 1), const_cast<char *>(tname)};
    cr.target_host = target;
    sec_key_desc k;
    if ((rc = typed_key(pvt, &k))) goto out;
    if ((rc = seal(cr, k, &ccdb))) goto out;
  }
  reply->magic = HBA2_C_REPLY_MAGIC;
  reply->version = HBA2_C_REPLY_V1;
  reply->ccdb = ccdb;
  ccdb = sec_buffer_desc{0, nullptr};
  if ((rc = copy_text(tname, &reply->name, __LINE__)) || (rc = copy_text(target.text, &reply->host, __LINE__))) {
    free_buf(&reply->ccdb);
    free_buf(&reply->name);
  }
out:
  free_buf(&ccdb);
  free_id(&target);
  hba__free_buffer(&pvt);
  return rc;
}

// ---- verify ------------------------------------------------------------------------------------
int hba2__verify_creds(hba_user_s *user, const hba2_cred_desc *cred, const sec_buffer_desc *bytes,
                       const sec_buffer_desc *signature, hba_hostid_desc *matched, sec_buffer_s *key,
                       int *ambiguous) {
  *matched = hba_hostid_desc{0, 0, nullptr};
  *key = sec_buffer_s{0, nullptr};
  *ambiguous = 0;
  const char *uname = user->name ? user->name : "";
  int found = 0, rc = 0;
  const hba_hostid_desc *hit = nullptr;
  for (uint32_t i = 0; i < cred->hosts.count && !hit; ++i) {
    const hba_hostid_desc &e = cred->hosts.ids[i];
    cu_set_no_error_1();
    hba__free_buffer(key);
    rc = hba__crypt_get_target_id(e.text, key);
    if (rc == 16) continue;
    if (rc) goto fail;
    ++found;
    sec_key_desc k;
    if ((rc = typed_key(*key, &k))) goto fail;
    if (sec_verify_message(&k, const_cast<sec_buffer_desc *>(bytes), const_cast<sec_buffer_desc *>(signature)) == 0) {
      hit = &e;
    } else if (hba2__is_localhost(&e) == 0) {
      // Every host holds a key under the loopback names: one that fails says nothing.
      --found;
    }
  }
  if (!hit) {
    rc = found == 0 ? hba2__set_error(16, HBA2_M_NOKEY, uname, HBA2_SRC, __LINE__)
                    : hba2__set_error(12, HBA2_M_NOVERIFY, uname, HBA2_SRC, __LINE__);
    goto fail;
  }
  cu_set_no_error_1();
  {
    // The target: the service the client named must be this caller's user.
    const char *tname = text_of(cred->target_name);
    char *mapped = nullptr;
    if (cred->flags & HBA2_C_CRED_CLIENT) {
      if ((rc = hba2_svcmap_translate_name(tname, &mapped))) goto fail;
      tname = mapped;
    }
    bool same = std::strcmp(tname, uname) == 0;
    if (!same) hba2__set_error(31, HBA2_M_IDMISMATCH, uname, tname, HBA2_SRC, __LINE__);
    std::free(mapped);
    if (!same) {
      rc = 31;
      goto fail;
    }
  }
  {
    // The target host must be this host; a loopback target binds the client's host to it too.
    if (user->host) {
      if (user->version == HBA_C_USER_V2) cas__release_hostidlist(static_cast<hba_hostidlist_desc *>(user->host), 1);
      else cas__safe_free(user->host, user->host_size);
      user->host = nullptr;
      user->host_size = 0;
    }
    user->version = HBA_C_USER_V2;
    if ((rc = hba__get_vnguardd_client_ipaddr_v2(user, nullptr))) goto fail;
    const hba_hostid_desc &t = cred->target_host;
    int lb = 0;
    if ((rc = hba__verify_creds_hostcheck(user, t.text, static_cast<int>(t.type), &lb))) {
      hba2__set_error(rc, HBA2_M_OTHERHOST, t.text, HBA2_SRC, __LINE__);
      goto fail;
    }
    if (!lb) {
      if ((rc = hba__verify_creds_ambigcheck(hit->text, static_cast<int>(hit->type), ambiguous))) {
        hba__set_error(rc, HBA_M_INTERNAL, "hba__verify_creds_ambigcheck", rc, "hba2__verify_creds");
        goto fail;
      }
    } else {
      int lb2 = 0;
      if ((rc = hba__verify_creds_hostcheck(user, hit->text, static_cast<int>(hit->type), &lb2))) {
        hba2__set_error(rc, HBA2_M_OTHERHOST, hit->text, HBA2_SRC, __LINE__);
        goto fail;
      }
      if (lb2) *ambiguous = 1;
    }
  }
  // Recorded last, once every other check has passed: a credential that another local user
  // presents first must not use up its pair and make the rightful caller's request a replay.
  if ((rc = hba2__verify_creds_replay(cred))) goto fail;
  if ((rc = copy_id(hit->type, hit->text, matched, __LINE__))) goto fail;
  return 0;
fail:
  hba__free_buffer(key);
  free_id(matched);
  *ambiguous = 0;
  return rc;
}

// ---- authenticate ------------------------------------------------------------------------------
namespace {
// A context block and its credential as a peer sent them. Their magic and version must be
// this service's, and every text the checks and the reply use must be there: a well-signed
// credential without them is refused, not used.
int read_ccdb(const sec_buffer_desc &in, hba2_ccdb_desc *ccdb, hba2_cred_desc *cred) {
  int rc = hba2_unmarshal_ccdb(&in, ccdb);
  if (rc) return rc;
  if (ccdb->magic != HBA2_C_CCDB_MAGIC || ccdb->version != HBA2_C_CCDB_V1 || !ccdb->cred.value || ccdb->cred.length <= 0)
    return hba2__set_error(13, HBA2_M_INVALID);
  if ((rc = hba2_unmarshal_cred(&ccdb->cred, cred))) return rc;
  if (cred->magic != HBA2_C_CREDS_MAGIC || cred->version != HBA2_C_CREDS_V1) return hba2__set_error(13, HBA2_M_INVALID);
  return 0;
}
bool has_texts(const hba2_cred_desc &c) {
  if (!text_of(c.owner) || !text_of(c.target_name) || !id_text(c.target_host)) return false;
  for (uint32_t i = 0; i < c.hosts.count; ++i)
    if (!id_text(c.hosts.ids[i])) return false;
  return true;
}
int ctx_lifetime() {
  pthread_rwlock_rdlock(&CAS_CONFIG);
  int v = cas__hba2_ctx_lifetime;
  pthread_rwlock_unlock(&CAS_CONFIG);
  return v;
}
}  // namespace

int hba2__authent_creds(const hba2_request_desc *rq, hba_user_s *user, hba2_reply_desc *reply) {
  hba2_ccdb_desc ccdb{};
  hba2_cred_desc cr{};
  hba_hostid_desc matched{0, 0, nullptr};
  sec_buffer_s pub{0, nullptr}, pvt{0, nullptr};
  sec_buffer_desc skey{0, nullptr}, enc{0, nullptr};
  sec_key_desc pvtk;
  const char *host = nullptr;
  int amb = 0;
  int rc = read_ccdb(rq->ccdb, &ccdb, &cr);
  if (rc) goto out;
  if (!(cr.flags & (HBA2_C_CRED_CLIENT | HBA2_C_CRED_SERVER))) {
    rc = hba2__set_error(101, HBA2_M_CREDFLAGS, cr.flags, HBA2_SRC, __LINE__);
    goto out;
  }
  if (cr.hosts.count == 0 || ((cr.flags & HBA2_C_CRED_SERVER) && cr.hosts.count != 1)) {
    rc = hba2__set_error(101, HBA2_M_CREDHOSTS, cr.flags, static_cast<int>(cr.hosts.count), HBA2_SRC, __LINE__);
    goto out;
  }
  if (!has_texts(cr)) {
    rc = hba2__set_error(13, HBA2_M_INVALID);
    goto out;
  }
  if ((rc = hba2__verify_creds(user, &cr, &ccdb.cred, &ccdb.signature, &matched, &pub, &amb))) goto out;
  if (amb) reply->flags |= HBA2_C_REPLY_AMBIGUOUS;
  if ((rc = hba__crypt_get_local_id(1, &pvt)) || (rc = typed_key(pvt, &pvtk))) goto out;
  if (cr.flags & HBA2_C_CRED_CLIENT) {
    sec_key_desc sk{};
    if ((rc = sec_generate_sym_key2(SEC_C_KEYTYPE_AES256_MD5, &sk))) goto out;
    rc = sec_marshal_typed_key(&sk, &skey);
    sec_release_typed_key(&sk);
    if (rc) goto out;
    sec_key_desc pubk;
    if ((rc = typed_key(pub, &pubk)) || (rc = mss_rsa_encrypt_message3(&pubk, &skey, &enc))) goto out;
    // The server credential answers the client's: owner and target swap, the key travels
    // sealed for the client's host.
    hba2_cred_desc sc{};
    sc.magic = HBA2_C_CREDS_MAGIC;
    sc.version = HBA2_C_CREDS_V1;
    sc.flags = HBA2_C_CRED_SERVER | (cr.flags & HBA2_C_CRED_COPIED);
    sc.resolution = cr.resolution;
    if ((rc = new_nonce(&sc.nonce)) || (rc = now_seconds(&sc.time))) goto out;
    sc.owner = cr.target_name;
    sc.hosts = hba_hostidlist_desc{1, &cr.target_host};
    sc.target_name = cr.owner;
    sc.target_host = matched;
    sc.skey = enc;
    if ((rc = seal(sc, pvtk, &reply->ccdb))) goto out;
    reply->skey = skey;
    skey = sec_buffer_desc{0, nullptr};
    host = (cr.flags & HBA2_C_CRED_NODEID) && id_text(cr.node_id) ? cr.node_id.text : matched.text;
    reply->ctx_lifetime = ctx_lifetime();
  } else {
    if (!cr.skey.value || cr.skey.length <= 0) {
      rc = hba2__set_error(13, HBA2_M_NOSKEY, HBA2_SRC, __LINE__);
      goto out;
    }
    if ((rc = mss_rsa_decrypt_message3(&pvtk, &cr.skey, &reply->skey))) goto out;
    reply->ctx_lifetime = -1;
    host = matched.text;
  }
  if ((rc = copy_text(text_of(cr.owner), &reply->name, __LINE__)) || (rc = copy_text(host, &reply->host, __LINE__)))
    goto out;
out:
  if (rc) {
    free_buf(&reply->ccdb);
    free_buf(&reply->skey);
    free_buf(&reply->name);
    free_buf(&reply->host);
    reply->ctx_lifetime = 0;
    reply->flags = 0;
  }
  free_buf(&skey);
  free_buf(&enc);
  hba__free_buffer(&pub);
  hba__free_buffer(&pvt);
  free_id(&matched);
  hba2_release_cred(&cr);
  hba2_release_ccdb(&ccdb);
  return rc;
}

// ---- handlers ----------------------------------------------------------------------------------
namespace {
const char *or_nill(const sec_buffer_desc &b) {
  if (!b.value || b.length <= 0 || !std::memchr(b.value, 0, static_cast<size_t>(b.length))) return "<nill>";
  return static_cast<const char *>(b.value);
}

int serve(bool quir, cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) {
  const char *me = quir ? "hba2_acquire_creds" : "hba2_authent_creds";
  // Each request starts from no error, so an error reply never carries another request's.
  cu_set_no_error_1();
  hba2_reply_desc reply{};
  hba2_request_desc rq{};
  hba_user_s user{};
  int line = 0;
  int64_t t0 = 0, t1 = 0, t2 = 0;
  int rc = hba2_unmarshal_request(in, &rq);
  if (rc) line = __LINE__;
  if (!rc && (rq.magic != HBA2_C_REQUEST_MAGIC || rq.version != HBA2_C_REQUEST_V1)) {
    rc = hba2__set_error(23, HBA2_M_BADREQ, rq.magic, static_cast<int>(rq.version), HBA2_SRC, __LINE__);
    line = __LINE__;
  }
  if (!rc && quir && (!text_of(rq.target_name) || !text_of(rq.target_host))) {
    rc = hba2__set_error(23, HBA2_M_NOTARGET, or_nill(rq.target_host), or_nill(rq.target_name), HBA2_SRC, __LINE__);
    line = __LINE__;
  }
  if (!rc && !quir && (!rq.ccdb.value || rq.ccdb.length < 1)) {
    rc = hba2__set_error(23, HBA2_M_NOCCDB, HBA2_SRC, __LINE__);
    line = __LINE__;
  }
  if (!rc) {
    t0 = micros();
    if ((rc = hba__get_vnguardd_client_user(req->socket, &user))) line = __LINE__;
    t1 = micros();
  }
  if (!rc) {
    if (!quir) {
      reply.magic = HBA2_C_REPLY_MAGIC;
      reply.version = HBA2_C_REPLY_V1;
    }
    rc = quir ? hba2__acquire_creds(&rq, &user, &reply) : hba2__authent_creds(&rq, &user, &reply);
    if (rc) line = __LINE__;
    t2 = micros();
    if (cas__at(CAS_TR_PERF, 2)) {
      cas__tr_ints(550, 1, static_cast<uint32_t>(t1 - t0));
      cas__tr_ints(quir ? 551 : 552, 1, static_cast<uint32_t>(t2 - t1));
    }
  }
  hba__user_delete(&user);
  hba2_release_request(&rq);
  if (rc) {
    fail_trace(me, line, rc);
    reply.status = static_cast<uint32_t>(rc);
    cu_error_t *e = nullptr;
    if (cu_get_error_1(&e) == 0 && e && e->cu_error_id) reply.error = e;
    else cu_rel_error_1(e);
  }
  int m = hba2_marshal_reply(&reply, out);
  hba2_release_reply(&reply);
  return m;
}
}  // namespace

int hba2_acquire_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) { return serve(true, req, in, out); }
int hba2_authent_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) { return serve(false, req, in, out); }

int cas__register_hba2(void) {
  static cas_operation_s ops[] = {{HBA2_C_OP_QUIR, hba2_acquire_creds}, {HBA2_C_OP_THEN, hba2_authent_creds}};
  int rc = hba2_svcmap_init_mapping();
  if (!rc) rc = hba2__replay_protection_init();
  if (!rc) {
    cas_service_s svc{CAS_C_SVC_HBA2, 0, 2, ops};
    rc = cas__register_service(&svc);
  }
  if (cas__lvl(CAS_TR_INFO)) cas__tr_name_rc(rc ? 138 : 139, "cas__register_hba2", rc);
  return rc;
}
