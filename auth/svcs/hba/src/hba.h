// The daemon side of host-based authentication version one: client users and host
// identities, key access, session keys, acquisition, verification, the target, host and
// ambiguity checks, and the "hbas" service. The identities, key access and checks serve
// the version-two service too.
#ifndef VN_HBA_H
#define VN_HBA_H
#include <stdint.h>

#include "cas.h"
#include "vn/hba_rec.h"
#include "vn/sec_rwlock.h"

// The client user record.
struct hba_user_s {
  uint32_t version;  // 0, HBA_C_USER_V1 (host part a text) or HBA_C_USER_V2 (a host list)
  uint32_t uid;
  uint32_t name_length;
  char *name;
  uint32_t host_size;
  void *host;
};

// Longest user part and host part of an identity "user@host"; longer ones are refused.
#define HBA_C_ID_USER_MAX 255
#define HBA_C_ID_HOST_MAX 1023

// ---- users and identities ----------------------------------------------------------------
int vn__get_username(uint32_t uid, char **name);
int hba__get_vnguardd_client_user(int sock, hba_user_s *user);
int hba__get_vnguardd_client_hostname_v1(hba_user_s *user, const char *host);
int hba__get_vnguardd_client_hostname_v2(hba_user_s *user, const char *host, uint32_t flags);
int hba__get_vnguardd_client_ipaddr_v2(hba_user_s *user, const char *addr);
int hba__get_localhost_idlist(int which, hba_hostidlist_desc *list);
void hba__user_delete(hba_user_s *user);
int casd__get_clienthost(char *buf, int *length);
int hba__find_host_in_list(const char *text, uint32_t type, const hba_hostidlist_desc *list);
int hba__add_host_to_list(const char *text, uint32_t type, hba_hostidlist_desc *list);
int hba__del_host_from_list(const char *text, uint32_t type, hba_hostidlist_desc *list);

// ---- key access ---------------------------------------------------------------------------
extern sec_buffer_s cas__hba_private_key;
extern time_t cas__hba_private_key_tstamp;
extern sec_rwlock_desc cas__hba_private_key_lock;
int cas__setup_cached_pvtkey(int lock);
int hba__crypt_get_local_id(int form, sec_buffer_s *key);
int hba__crypt_get_target_id(const char *host, sec_buffer_s *key);
int hba__crypt_encdata(const sec_buffer_s *key, sec_buffer_s *data);
int hba__crypt_decdata(const sec_buffer_s *key, sec_buffer_s *data);

// ---- records, time stamps and session keys --------------------------------------------------
int hba__request_create(const sec_buffer_s *payload, hba_request_desc *out);
int hba__reply_construct(hba_reply_desc *reply, int status, sec_buffer_s *out);
int hba__reply_construct_error_handle(hba_reply_desc *reply, int status, const char *file, const char *func,
                                      int line, sec_buffer_s *out);
int hba__get_cred_encdata_v1(const hba_request_desc *rq, const hba_user_s *user, hba_encdata_desc *ed);
int hba__get_cred_encdata_v2(const hba_request_desc *rq, const hba_user_s *user, hba_encdata_desc *ed);
int hba__encdata_check_timestamp(const hba_encdata_desc *ed);
int hba__skey_create_new(hba_skey_desc *key);
int hba__skey_encrypt(const sec_buffer_s *pubkey, const hba_skey_desc *key, uint32_t *type, sec_buffer_s *out);
int hba__skey_extract(int form, const sec_buffer_s *enc, int32_t *length, unsigned char **value);
void cas__des_fix_key_parity(unsigned char key[8]);
int cas__des_check_key_parity(const unsigned char key[8]);
int cas__des_is_weak_key(const unsigned char key[8]);

// ---- acquisition ---------------------------------------------------------------------------
int hba__get_creds(const hba_request_desc *rq, hba_user_s *user, const sec_buffer_s *pvtkey,
                   const char *client_host, hba_reply_desc *reply);
int hba__get_creds_isresolve(uint32_t flags);
int hba__get_creds_isaddr(const char *text);
int hba__timestamp(int32_t *seconds);

// ---- checks --------------------------------------------------------------------------------
extern const char *const hba__local_hostnames[];
extern const int hba__local_hostname_num;
extern const char *const hba__local_hostaddrs[];
extern const int hba__local_hostaddr_num;
int hba__verify_creds_targetcheck(const hba_user_s *user, const hba_encdata_desc *ed, const char *client_host,
                                  const char *service, const char *target_host, int service_len, int type);
int hba__verify_creds_hostcheck(const hba_user_s *user, const char *host, int type, int *loopback);
int hba__verify_creds_ambigcheck(const char *host, int type, int *ambiguous);

// ---- verification ----------------------------------------------------------------------------
// host_text receives the host part under which the client named this host (at most
// HBA_C_ID_HOST_MAX bytes and its 0 byte).
int hba__verify_creds(const hba_request_desc *rq, hba_user_s *user, char *host_text, int *version,
                      hba_reply_desc *reply);

// ---- the service ------------------------------------------------------------------------------
int cas__register_hba(void);
int hba_acquire_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);
int hba_authenticate(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);
int hba_authenticate_acquire(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);
#endif
