// Key material of the credentials: this host's private key, cached and reloaded whenever
// the key file's modification time changes; another host's public key from the trusted host
// list cache; encryption and decryption in place with the RSA block routines.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hba.h"
#include "vn/mss.h"
#include "vn/mss_files.h"
#include "vn/mss_rsa.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"
#include "vn/sec_thl.h"

extern sec_thlcache_t cas__hba_thl_cache;

sec_buffer_s cas__hba_private_key;
time_t cas__hba_private_key_tstamp;
sec_rwlock_desc cas__hba_private_key_lock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,
                                             PTHREAD_COND_INITIALIZER, 0, 0};
// Limits the first-failure entries of failed cache lookups to the first of the run; workers
// race on it, so it is atomic.
std::atomic<int> cas__hba_thl_cache_errlog_thresh{0};

namespace {
int bad(const char *me, int pos, const void *v) {
  return hba__set_error(23, HBA_M_DBADARG, me, pos, static_cast<unsigned>(reinterpret_cast<uintptr_t>(v)));
}
bool empty(const sec_buffer_s *b) { return !b || b->length <= 0 || !b->value; }
uint32_t token_version(const sec_buffer_desc &t) {
  const auto *p = static_cast<const unsigned char *>(t.value);
  return (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void release_token(sec_buffer_desc *t) {
  if (t->value) sec_release_host_token(t);
}
int typed_key(const sec_buffer_s *key, sec_key_desc *k) {
  std::memset(k, 0, sizeof *k);
  uint32_t type = 0;
  int rc = mss__rsa_key_type(key, &type);
  if (rc) return rc;
  k->type = type;
  k->version = -1;
  k->length = key->length;
  k->value = static_cast<unsigned char *>(key->value);
  return 0;
}
}  // namespace

int cas__setup_cached_pvtkey(int lock) {
  if (lock) sec__lock_write(&cas__hba_private_key_lock);
  time_t t = 0;
  if (sec__time_file(cas__hba_private_key_fname, &t) != 0) t = 0;
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PRIVATE, &tok);
  if (rc) {
    switch (rc) {
      case 4: feb_ERRID_ARG_INT_ER(FEB_ARGS, "sec_get_localhost_token"); break;
      case 6: feb_ERRID_KEYF_STAT_ER(FEB_ARGS, cas__hba_private_key_fname, "sec_get_localhost_token", rc); break;
      case 12: feb_path_entry(FEB_KEYF_ACC, FEB_ARGS, cas__hba_private_key_fname); break;
      case 21: feb_path_entry(FEB_KEYF_CFG, FEB_ARGS, cas__hba_private_key_fname); break;
      case 23: feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__setup_cached_pvtkey"); break;
      case 30: feb_path_entry(FEB_KEYF_PLCK, FEB_ARGS, cas__hba_private_key_fname); break;
    }
  } else if (tok.length <= SEC_HOSTKEY_HEADER || !tok.value) {
    feb_ERRID_CASD_INT_ER(FEB_ARGS, "cas__setup_cached_pvtkey");
    rc = 23;
  } else {
    uint32_t v = token_version(tok);
    if (v == 1) {
      sec_buffer_desc t2{0, nullptr};
      if (sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 2, 1, &t2) == 0 && t2.value && t2.length > SEC_HOSTKEY_HEADER) {
        release_token(&tok);
        tok = t2;
      } else {
        release_token(&t2);
      }
    } else if (v != 2) {
      feb_path_entry(FEB_KEYF_CFG, FEB_ARGS, cas__hba_private_key_fname);
      rc = 21;
    }
    if (rc == 0) {
      size_t n = static_cast<size_t>(tok.length - SEC_HOSTKEY_HEADER);
      auto *copy = static_cast<unsigned char *>(std::calloc(n, 1));
      if (!copy) {
        feb_ERRID_CTS_QUE_ER(FEB_ARGS, "cas__setup_cached_pvtkey", n);
        rc = 6;
      } else {
        std::memcpy(copy, static_cast<unsigned char *>(tok.value) + SEC_HOSTKEY_HEADER, n);
        if (cas__hba_private_key.value)
          cas__safe_free(cas__hba_private_key.value, static_cast<size_t>(cas__hba_private_key.length));
        cas__hba_private_key.value = copy;
        cas__hba_private_key.length = static_cast<int32_t>(n);
        cas__hba_private_key_tstamp = t;
      }
    }
  }
  release_token(&tok);
  if (lock) sec__unlock_write(&cas__hba_private_key_lock);
  return rc;
}

int hba__crypt_get_local_id(int form, sec_buffer_s *key) {
  const char *me = "hba__crypt_get_local_id";
  if (form != 1 && form != 2) return hba__set_error(23, HBA_M_DBADARG, me, 1, static_cast<unsigned>(form));
  if (!key) return bad(me, 2, key);
  time_t t = 0;
  if (sec__time_file(cas__hba_private_key_fname, &t) != 0) t = 0;
  sec__lock_read(&cas__hba_private_key_lock);
  if (t != cas__hba_private_key_tstamp || !cas__hba_private_key.value) {
    sec__lock_promote(&cas__hba_private_key_lock);
    cas__hba_private_key_tstamp = t;
    int rc = cas__setup_cached_pvtkey(0);
    if (rc) {
      // The thread holds the write hold here, so that is the one it lets go.
      sec__unlock_write(&cas__hba_private_key_lock);
      return rc;
    }
    sec__lock_demote(&cas__hba_private_key_lock);
  }
  size_t n = static_cast<size_t>(cas__hba_private_key.length);
  auto *copy = static_cast<unsigned char *>(std::calloc(n ? n : 1, 1));
  if (copy) std::memcpy(copy, cas__hba_private_key.value, n);
  sec__unlock_read(&cas__hba_private_key_lock);
  if (!copy) return cas__nomem(__FILE__, __LINE__);
  key->value = copy;
  key->length = static_cast<int32_t>(n);
  return 0;
}

int hba__crypt_get_target_id(const char *host, sec_buffer_s *key) {
  const char *me = "hba__crypt_get_target_id";
  if (!host || !*host) return bad(me, 1, host);
  if (!key) return bad(me, 2, key);
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_get_host_token_from_cache(host, cas__hba_thl_cache, &tok);
  if (rc == 16) return 16;
  if (rc) {
    int expected = 0;
    if (cas__hba_thl_cache_errlog_thresh.compare_exchange_strong(expected, 1)) {
      if (rc == 6) feb_ERRID_THL_MEM_ER(FEB_ARGS);
      else if (rc == 12 || rc == 21) feb_path_entry(FEB_THL_ACC, FEB_ARGS, cas__hba_trusted_host_list_fname);
      else feb_ERRID_CASD_INT_ER(FEB_ARGS, me);
    }
    return hba__set_error(rc, HBA_M_INTERNAL, "sec_get_host_token_from_cache", rc, me);
  }
  int32_t len = 0;
  sec_buffer_desc parsed{0, nullptr};
  rc = sec_parse_host_token(&tok, &len, &parsed);
  sec_release_host_token(&tok);
  if (rc) return hba__set_error(rc, HBA_M_INTERNAL, "sec_parse_host_token", rc, me);
  auto *copy = static_cast<unsigned char *>(std::calloc(len > 0 ? static_cast<size_t>(len) : 1, 1));
  if (copy && len > 0) std::memcpy(copy, static_cast<unsigned char *>(parsed.value) + SEC_HOSTKEY_HEADER, static_cast<size_t>(len));
  sec_release_parsed_token(&parsed);
  if (!copy) return cas__nomem(__FILE__, __LINE__);
  key->value = copy;
  key->length = len;
  return 0;
}

int hba__crypt_encdata(const sec_buffer_s *key, sec_buffer_s *data) {
  const char *me = "hba__crypt_encdata";
  if (empty(key)) return bad(me, 1, key);
  if (empty(data)) return bad(me, 2, data);
  sec_key_desc k;
  int rc = typed_key(key, &k);
  if (rc) return rc;
  int32_t b = 0;
  if ((rc = sec_cipher_block_size(&k, &b))) return rc;
  if (b < 3) return hba__set_error(23, HBA_M_INTERNAL, "sec_cipher_block_size", b, me);
  int64_t n = (static_cast<int64_t>(data->length) + b - 3) / (b - 2);
  int64_t total = n * b;
  if (total > (1 << 24)) return hba__set_error(23, HBA_M_DBADARG, me, 2, static_cast<unsigned>(data->length));
  auto *out = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(total), 1));
  if (!out) return cas__nomem(__FILE__, __LINE__);
  sec_buffer_desc in{data->length, data->value};
  rc = mss__rsa_encrypt_message(&k, &in, static_cast<int32_t>(total), out);
  if (rc) {
    cas__safe_free(out, static_cast<size_t>(total));
    return rc;
  }
  cas__safe_free(data->value, static_cast<size_t>(data->length));
  data->value = out;
  data->length = static_cast<int32_t>(total);
  return 0;
}

int hba__crypt_decdata(const sec_buffer_s *key, sec_buffer_s *data) {
  const char *me = "hba__crypt_decdata";
  if (empty(key)) return bad(me, 1, key);
  if (empty(data)) return bad(me, 2, data);
  sec_key_desc k;
  int rc = typed_key(key, &k);
  if (rc) return rc;
  auto *out = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(data->length), 1));
  if (!out) return cas__nomem(__FILE__, __LINE__);
  sec_buffer_desc in{data->length, data->value};
  rc = mss__rsa_decrypt_message(&k, &in, data->length, out);
  if (rc) {
    cas__safe_free(out, static_cast<size_t>(data->length));
    return rc;
  }
  cas__safe_free(data->value, static_cast<size_t>(data->length));
  data->value = out;
  return 0;
}
