// The client half of version two over the daemon protocol's client call.
#include "vn/hba2_client.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba_rec.h"
#include "vn/vnhba_msg.h"

namespace {
// Longest parts of an identity "user@host"; longer ones are refused.
constexpr size_t kUserMax = 255, kHostMax = 1023;
// The registry's messages for a service or an operation the daemon does not serve.
constexpr int kNoService = 14, kNoOperation = 13;

sec_buffer_desc text(const char *t) {
  return t ? sec_buffer_desc{static_cast<int32_t>(std::strlen(t) + 1), const_cast<char *>(t)} : sec_buffer_desc{0, nullptr};
}
// A reply text up to its first 0 byte within the stored length.
std::string reply_text(const sec_buffer_desc &b) {
  if (!b.value || b.length <= 0) return {};
  const char *t = static_cast<const char *>(b.value);
  return std::string(t, strnlen(t, static_cast<size_t>(b.length)));
}
char *dup(const std::string &s) {
  auto *c = static_cast<char *>(std::malloc(s.size() + 1));
  if (c) std::memcpy(c, s.c_str(), s.size() + 1);
  return c;
}
void wipe(sec_buffer_desc *b) {
  if (b->value) {
    explicit_bzero(b->value, static_cast<size_t>(b->length > 0 ? b->length : 0));
    std::free(b->value);
  }
  *b = sec_buffer_desc{0, nullptr};
}

int call(uint32_t op, uint32_t flags, const char *service, const char *host, const void *ccdb, size_t length,
         hba2_client_result_desc *out) {
  hba2_request_desc rq{};
  rq.magic = HBA2_C_REQUEST_MAGIC;
  rq.version = HBA2_C_REQUEST_V1;
  rq.flags = flags;
  rq.target_name = text(service);
  rq.target_host = text(host);
  rq.ccdb = sec_buffer_desc{static_cast<int32_t>(length), const_cast<void *>(ccdb)};
  sec_buffer_desc payload{0, nullptr}, answer{0, nullptr};
  int rc = hba2_marshal_request(&rq, &payload);
  if (rc) return rc;
  uint32_t status = 0;
  rc = hba__client_call(HBA2_C_SVC, op, &payload, &status, &answer);
  hba__free_buffer(&payload);
  if (rc) return rc;
  if (answer.length <= 0) {
    hba__free_buffer(&answer);
    // The registry's and the queue's statuses come without a record.
    out->status = status;
    if (status == 100) return hba2__set_error(100, kNoService, HBA2_C_SVC);
    if (status == 101) return hba2__set_error(101, kNoOperation, op, HBA2_C_SVC);
    return status ? static_cast<int>(status) : hba2__set_error(9, HBA2_M_INVALID);
  }
  hba2_reply_desc r;
  rc = hba2_unmarshal_reply(&answer, &r);
  hba__free_buffer(&answer);
  if (rc) return rc;
  out->status = r.status;
  if (r.status) {
    // The daemon's error becomes the caller's.
    cu_error_t *copy = nullptr;
    if (r.error && cu_dup_error_1(r.error, &copy) == 0) cu_pset_error_1(copy);
    rc = static_cast<int>(r.status);
  } else if (r.magic != HBA2_C_REPLY_MAGIC || r.version != HBA2_C_REPLY_V1) {
    rc = hba2__set_error(9, HBA2_M_INVALID);
  } else {
    std::string name = reply_text(r.name), h = reply_text(r.host);
    if (op == HBA2_C_OP_THEN && (name.empty() || name.size() > kUserMax || name.find('@') != std::string::npos ||
                                 h.empty() || h.size() > kHostMax))
      rc = hba2__set_error(13, HBA2_M_INVALID);
    if (!rc) {
      out->flags = r.flags;
      out->ctx_lifetime = r.ctx_lifetime;
      out->name = dup(name);
      out->host = dup(h);
      if (op == HBA2_C_OP_THEN) out->identity = dup(name + "@" + h);
      if (!out->name || !out->host || (op == HBA2_C_OP_THEN && !out->identity))
        rc = hba2__set_error(6, HBA2_M_NOMEM, static_cast<int>(name.size() + h.size() + 2), HBA2_SRC, __LINE__);
      out->skey = r.skey;
      out->ccdb = r.ccdb;
      r.skey = r.ccdb = sec_buffer_desc{0, nullptr};
    }
  }
  hba2_release_reply(&r);
  return rc;
}

bool bad_ccdb(const void *ccdb, size_t length) { return !ccdb || length == 0 || length > HBA2_C_CCDB_MAX; }

int start(hba2_client_result_desc *out) {
  cu_set_no_error_1();
  if (!out) return hba2__set_error(4, VNHBA_M_BADARG, "hba2_client", 0, 0);
  std::memset(out, 0, sizeof *out);
  return 0;
}
int finish(int rc, hba2_client_result_desc *out) {
  if (rc) {
    uint32_t status = out->status;
    hba2_client_release(out);
    out->status = status;
  }
  return rc;
}
}  // namespace

extern "C" int hba2_client_acquire(const char *service, const char *host, uint32_t flags,
                                   hba2_client_result_desc *out) {
  if (int rc = start(out)) return rc;
  if (!service || !*service) return hba2__set_error(4, VNHBA_M_BADARG, "hba2_client_acquire", 1, 0);
  if (!host || !*host) return hba2__set_error(4, VNHBA_M_BADARG, "hba2_client_acquire", 2, 0);
  return finish(call(HBA2_C_OP_QUIR, flags, service, host, nullptr, 0, out), out);
}

extern "C" int hba2_client_authenticate(const void *ccdb, size_t length, hba2_client_result_desc *out) {
  if (int rc = start(out)) return rc;
  if (bad_ccdb(ccdb, length)) return hba2__set_error(4, VNHBA_M_BADARG, "hba2_client_authenticate", 1, 0);
  return finish(call(HBA2_C_OP_THEN, 0, nullptr, nullptr, ccdb, length, out), out);
}

extern "C" int hba2_client_verify_server(const void *ccdb, size_t length, const char *service, const char *host,
                                         hba2_client_result_desc *out) {
  if (int rc = start(out)) return rc;
  if (bad_ccdb(ccdb, length)) return hba2__set_error(4, VNHBA_M_BADARG, "hba2_client_verify_server", 1, 0);
  int rc = call(HBA2_C_OP_THEN, 0, nullptr, nullptr, ccdb, length, out);
  // A client block that maps to this caller would pass "then" too: only a server block counts.
  if (!rc && (out->ctx_lifetime != -1 || out->ccdb.value)) rc = hba2__set_error(9, HBA2_M_INVALID);
  if (!rc && service && std::strcmp(out->name, service) != 0)
    rc = hba2__set_error(31, HBA2_M_IDMISMATCH, out->name, service, HBA2_SRC, __LINE__);
  if (!rc && host && std::strcmp(out->host, host) != 0)
    rc = hba2__set_error(31, HBA2_M_IDMISMATCH, out->host, host, HBA2_SRC, __LINE__);
  return finish(rc, out);
}

extern "C" void hba2_client_release(hba2_client_result_desc *r) {
  if (!r) return;
  std::free(r->name);
  std::free(r->host);
  std::free(r->identity);
  wipe(&r->skey);
  wipe(&r->ccdb);
  std::memset(r, 0, sizeof *r);
}
