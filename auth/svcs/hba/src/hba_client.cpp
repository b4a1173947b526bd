// The client half of the daemon's protocol. The daemon learns the caller's user from the
// owner of the socket file the caller bound, so every request binds a new file in the
// client folder ("cas.<pid in hex>.<counter>") and removes it afterwards.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cas.h"
#include "vn/hba_rec.h"
#include "vn/root.h"

namespace {
// Numbers the socket files of this process; being atomic, it gives two threads calling at once
// different file names.
std::atomic<unsigned> call_counter{0};

// The path must leave room for its 0 byte: with Linux's 108-byte sun_path, 107 characters fit and
// 108 are refused rather than cut short.
bool fill_addr(sockaddr_un &a, const std::string &path) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Owns the socket and its file, so each return from hba__client_call closes and unlinks without
// code of its own.
struct Bound {
  int fd = -1;
  std::string path;
  ~Bound() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};
}  // namespace

int hba__client_call(uint32_t service, uint32_t operation, const sec_buffer_desc *payload, uint32_t *status,
                     sec_buffer_t reply) {
  // The last argument but one is the position of the bad parameter: 4 for status, 5 for reply.
  if (!status || !reply) return hba__set_error(4, HBA_M_BADARG, "hba__client_call", status ? 5 : 4, 0);
  reply->length = 0;
  reply->value = nullptr;
  Bound b;
  char name[64];
  // The counter is raised before use: process 4660 (hex 1234) binds "cas.1234.1" first, then
  // "cas.1234.2".
  std::snprintf(name, sizeof name, "cas.%x.%u", static_cast<unsigned>(getpid()), ++call_counter);
  std::string path = vn::root_path(CAS_CLIENT_DIR) + "/" + name;
  std::string server = vn::root_path(CAS_SERVER_DIR) + "/" CAS_SERVER_SOCKET;
  sockaddr_un me, srv;
  if (!fill_addr(me, path) || !fill_addr(srv, server)) return hba__set_error(10, HBA_M_SOCKET, "bind", ENAMETOOLONG);
  b.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b.fd < 0) return hba__set_error(10, HBA_M_SOCKET, "socket", errno);
  if (bind(b.fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
    // A file left by an earlier process of the same id: removed only when it is our own socket.
    struct stat st;
    // errno is tested first because lstat and unlink may overwrite it. After the stale file is
    // removed, bind is tried once more.
    if (errno != EADDRINUSE || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
        unlink(path.c_str()) != 0 || bind(b.fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0)
      return hba__set_error(10, HBA_M_SOCKET, "bind", errno);
  }
  // Set only once bind has succeeded; set earlier, a failed bind would make the destructor unlink
  // a file this call did not create.
  b.path = path;
  if (connect(b.fd, reinterpret_cast<sockaddr *>(&srv), sizeof srv) != 0)
    return hba__set_error(10, HBA_M_SOCKET, "connect", errno);
  cas_xdata_s rq{}, rp{};
  rq.magic = CAS_C_XDATA_MAGIC;
  rq.version = CAS_C_XDATA_VERSION;
  rq.service = service;
  rq.operation = operation;
  // The payload is borrowed, so rq is not passed to cas__release_xdata.
  if (payload) rq.payload = *payload;
  sec_buffer_s out{0, nullptr}, in{0, nullptr};
  int rc = cas__marshal_xdata(&rq, &out);
  if (rc == 0) rc = _cas__send_data(b.fd, 5, &out);
  if (rc == 0) rc = _cas__receive_data(b.fd, 5, &in);
  if (rc == 0) rc = cas__unmarshal_xdata(&in, &rp);
  cas__release_buffer(&out);
  cas__release_buffer(&in);
  if (rc == 0) {
    *status = rp.status;
    *reply = rp.payload;
    // The payload now belongs to the caller; without this reset the release below would free it
    // too.
    rp.payload = sec_buffer_s{0, nullptr};
  }
  cas__release_xdata(&rp);
  return rc;
}

int hba__client_request(uint32_t operation, uint32_t flags, const char *target_name, const char *target_host,
                        const sec_buffer_desc *creds, hba_reply_desc *reply) {
  if (!reply) return hba__set_error(4, HBA_M_BADARG, "hba__client_request", 6, 0);
  // Cleared before anything can fail, so that a caller may release the reply whatever code comes
  // back, as the mechanism plug-in does.
  std::memset(reply, 0, sizeof *reply);
  hba_request_desc rq{};
  rq.magic = HBA_C_REQUEST_MAGIC;
  rq.version = 1;
  rq.flags = flags;
  auto text = [](const char *t) {
    // The length counts the 0 byte ("root" gives 5); an absent text becomes an empty buffer.
    return t ? sec_buffer_desc{static_cast<int32_t>(std::strlen(t) + 1), const_cast<char *>(t)} : sec_buffer_desc{0, nullptr};
  };
  rq.target_name = text(target_name);
  rq.target_host = text(target_host);
  if (creds) rq.creds = *creds;
  sec_buffer_desc payload{0, nullptr}, answer{0, nullptr};
  int rc = hba_marshal_request(&rq, &payload);
  if (rc) return rc;
  uint32_t status = 0;
  rc = hba__client_call(HBA_C_SVC, operation, &payload, &status, &answer);
  hba__free_buffer(&payload);
  if (rc) return rc;
  // Without a record there is no success: status 0 is turned into 23 here.
  if (answer.length <= 0) {
    hba__free_buffer(&answer);
    // The registry's and the queue's statuses (100, 101, 109) come without a record.
    return status ? static_cast<int>(status) : hba__set_error(23, HBA_M_MISSING);
  }
  rc = hba_unmarshal_reply(&answer, reply);
  hba__free_buffer(&answer);
  if (rc) return rc;
  if (reply->magic != HBA_C_REPLY_MAGIC || reply->version != 1) {
    hba_release_reply(reply);
    return hba__set_error(9, HBA_M_INVALID);
  }
  // The daemon's error becomes the caller's.
  cu_error_t *copy = nullptr;
  // The thread gets a duplicate because the reply keeps its own handle until the caller releases
  // it.
  if (reply->status && reply->error && cu_dup_error_1(reply->error, &copy) == 0) cu_pset_error_1(copy);
  return reply->status;
}
