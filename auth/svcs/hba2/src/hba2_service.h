// The daemon side of host-based authentication version two: "quir" signs a client credential
// for a target service, "then" authenticates a received context block and answers with the
// client's identity, a session key and a signed server credential.
#ifndef VN_HBA2_SERVICE_H
#define VN_HBA2_SERVICE_H

#include "cas.h"
#include "hba.h"
#include "vn/hba2_rec.h"

int cas__register_hba2(void);
int hba2_acquire_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);
int hba2_authent_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);

int hba2__acquire_creds(const hba2_request_desc *rq, hba_user_s *user, hba2_reply_desc *reply);
int hba2__authent_creds(const hba2_request_desc *rq, hba_user_s *user, hba2_reply_desc *reply);
// matched receives a copy of the host identity that verified the signature (its text owned
// by the caller), key that host's public key; both are empty after a failure.
int hba2__verify_creds(hba_user_s *user, const hba2_cred_desc *cred, const sec_buffer_desc *bytes,
                       const sec_buffer_desc *signature, hba_hostid_desc *matched, sec_buffer_s *key,
                       int *ambiguous);
int hba2__isaddr(const char *text);
int hba2__is_localhost(const hba_hostid_desc *id);

#endif
