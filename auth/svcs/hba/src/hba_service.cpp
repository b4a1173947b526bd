// The "hbas" service: "acqc" makes credentials for a target, "auth" verifies credentials a
// peer sent, "acqa" verifies and answers with this host's credentials for the peer. Every
// handler answers with a reply record; a failure travels in its status and error block.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hba.h"

namespace {
const char kSrc[] = "src/hba_service.cpp";

bool has_creds(const hba_request_desc &rq) { return rq.creds.value && rq.creds.length >= 1; }

// Each request starts from no error, so an error reply never carries another request's.
void begin(hba_reply_desc *reply) {
  cu_set_no_error_1();
  hba__reply_init(reply);
}

void trace_verified(int version, const hba_reply_desc &r, const char *host_text) {
  if (!cas__at(CAS_TR_INFO, 8)) return;
  const char *id = r.client_id.value ? static_cast<const char *>(r.client_id.value) : "";
  cas__tr_ints(153, 1, static_cast<uint32_t>(version));
  cas__tr_strings(154, 4, id, host_text,
                  r.skey.value ? "Credential supports possible data integrity and data privacy"
                               : "Data integrity and data privacy not possible with this credential",
                  (r.flags & HBA_C_REPLY_F_AMBIGUOUS) ? "Ambiguous client identity flag set in reply structure"
                                                      : "Normal return flags set in reply structure");
}

void fail_trace(const char *handler, int line, int rc) {
  if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(138, (std::string(handler) + ":" + std::to_string(line)).c_str(), rc);
}
}  // namespace

// Fills the answering request from the verified identity "user@host"; the identity was
// bounded by verification, and one without "@" is refused.
static int hba__get_mutual_request(const hba_reply_desc *vr, int version, hba_request_desc *rq, std::string *name,
                                   std::string *host) {
  rq->magic = HBA_C_REQUEST_MAGIC;
  rq->version = 1;
  rq->flags = version == 1 ? HBA_F_NO_SESSION_KEY : version == 2 ? (HBA_F_NO_SESSION_KEY | SEC_F_NO_RESOLVE) : 0;
  const char *id = vr->client_id.value ? static_cast<const char *>(vr->client_id.value) : nullptr;
  const char *at = id ? std::strchr(id, '@') : nullptr;
  if (!at || at == id || std::strlen(at + 1) > HBA_C_ID_HOST_MAX) return hba__set_error(13, HBA_M_INVALID);
  name->assign(id, static_cast<size_t>(at - id));
  host->assign(at + 1);
  rq->target_name = sec_buffer_desc{static_cast<int32_t>(name->size() + 1), name->data()};
  rq->target_host = sec_buffer_desc{static_cast<int32_t>(host->size() + 1), host->data()};
  return 0;
}

int hba_acquire_creds(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) {
  hba_reply_desc reply;
  begin(&reply);
  hba_request_desc rq{};
  hba_user_s user{};
  sec_buffer_s pvt{0, nullptr};
  int line = 0;
  int rc = hba__crypt_get_local_id(1, &pvt);
  if (rc) line = __LINE__;
  if (!rc && (rc = hba__get_vnguardd_client_user(req->socket, &user))) line = __LINE__;
  if (!rc && (rc = hba__request_create(in, &rq))) line = __LINE__;
  if (!rc && (rc = hba__get_creds(&rq, &user, &pvt, nullptr, &reply))) line = __LINE__;
  if (!rc) {
    reply.status = 0;
    int m = hba_marshal_reply(&reply, out);
    if (m) {
      rc = hba__set_error(23, HBA_M_INTERNAL, "hba_marshal_reply", m, "hba_acquire_creds");
      line = __LINE__;
    }
  }
  if (rc) {
    fail_trace("hba_acquire_creds", line, rc);
    hba__reply_construct_error_handle(&reply, rc, kSrc, "hba_acquire_creds", line, out);
  }
  hba__reply_delete(&reply, 0);
  hba__free_buffer(&pvt);
  hba_release_request(&rq);
  hba__user_delete(&user);
  return rc;
}

int hba_authenticate(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) {
  hba_reply_desc reply;
  begin(&reply);
  hba_request_desc rq{};
  hba_user_s user{};
  char host_text[HBA_C_ID_HOST_MAX + 1] = {0};
  int version = 0, line = 0;
  int rc = hba__get_vnguardd_client_user(req->socket, &user);
  if (rc) line = __LINE__;
  if (!rc && (rc = hba__request_create(in, &rq))) line = __LINE__;
  if (!rc && !has_creds(rq)) {
    rc = hba__set_error(23, HBA_M_INVALID);
    line = __LINE__;
  }
  if (!rc && (rc = hba__verify_creds(&rq, &user, host_text, &version, &reply))) line = __LINE__;
  if (!rc) {
    trace_verified(version, reply, host_text);
    reply.status = 0;
    int m = hba_marshal_reply(&reply, out);
    if (m) {
      rc = hba__set_error(23, HBA_M_INTERNAL, "hba_marshal_reply", m, "hba_authenticate");
      line = __LINE__;
    }
  }
  if (rc) {
    fail_trace("hba_authenticate", line, rc);
    hba__reply_construct_error_handle(&reply, rc, kSrc, "hba_authenticate", line, out);
  }
  hba__reply_delete(&reply, 0);
  hba_release_request(&rq);
  hba__user_delete(&user);
  return rc;
}

int hba_authenticate_acquire(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out) {
  hba_reply_desc vreply, areply;
  begin(&vreply);
  hba__reply_init(&areply);
  hba_request_desc rq{}, arq{};
  hba_user_s user{}, auser{};
  sec_buffer_s pvt{0, nullptr};
  char host_text[HBA_C_ID_HOST_MAX + 1] = {0};
  std::string tname, thost;
  int version = 0, line = 0;
  int rc = hba__crypt_get_local_id(1, &pvt);
  if (rc) line = __LINE__;
  if (!rc && (rc = hba__get_vnguardd_client_user(req->socket, &user))) line = __LINE__;
  if (!rc && (rc = hba__request_create(in, &rq))) line = __LINE__;
  if (!rc && !has_creds(rq)) {
    rc = hba__set_error(23, HBA_M_INVALID);
    line = __LINE__;
  }
  if (!rc && (rc = hba__verify_creds(&rq, &user, host_text, &version, &vreply))) line = __LINE__;
  if (!rc && (rc = hba__get_mutual_request(&vreply, version, &arq, &tname, &thost))) line = __LINE__;
  if (!rc) {
    // The answering user shares the asking user's name; only its host part is its own.
    auser.uid = user.uid;
    auser.name = user.name;
    auser.name_length = user.name_length;
    if ((rc = hba__get_creds(&arq, &auser, &pvt, host_text, &areply))) line = __LINE__;
  }
  if (!rc) {
    trace_verified(version, vreply, host_text);
    areply.status = 0;
    areply.flags |= vreply.flags;
    areply.client_id = vreply.client_id;
    areply.skey = vreply.skey;
    vreply.client_id = sec_buffer_desc{0, nullptr};
    vreply.skey = hba_skey_desc{0, 0, nullptr};
    int m = hba_marshal_reply(&areply, out);
    if (m) {
      rc = hba__set_error(23, HBA_M_INTERNAL, "hba_marshal_reply", m, "hba_authenticate_acquire");
      line = __LINE__;
      // The error reply is built from the verification's reply, which takes back what it lent.
      vreply.client_id = areply.client_id;
      vreply.skey = areply.skey;
      areply.client_id = sec_buffer_desc{0, nullptr};
      areply.skey = hba_skey_desc{0, 0, nullptr};
    }
  }
  if (rc) {
    fail_trace("hba_authenticate_acquire", line, rc);
    hba__reply_construct_error_handle(&vreply, rc, kSrc, "hba_authenticate_acquire", line, out);
  }
  hba__reply_delete(&vreply, 0);
  hba__reply_delete(&areply, 0);
  hba__free_buffer(&pvt);
  hba_release_request(&rq);
  // The answering request's texts belong to the strings above.
  auser.name = nullptr;
  auser.name_length = 0;
  hba__user_delete(&auser);
  hba__user_delete(&user);
  return rc;
}

int cas__register_hba(void) {
  static cas_operation_s ops[] = {{HBA_C_OP_ACQC, hba_acquire_creds},
                                  {HBA_C_OP_AUTH, hba_authenticate},
                                  {HBA_C_OP_ACQA, hba_authenticate_acquire}};
  cas_service_s svc{CAS_C_SVC_HBA, 0, 3, ops};
  int rc = cas__register_service(&svc);
  if (cas__lvl(CAS_TR_INFO)) cas__tr_name_rc(rc ? 138 : 139, "cas__register_hba", rc);
  return rc;
}
