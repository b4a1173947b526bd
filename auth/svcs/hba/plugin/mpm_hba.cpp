// Mechanism plug-in "hba" (code 0x00000002): host-based authentication version one through
// this host's authentication daemon. The client asks its daemon for credentials ("acqc") for
// the target, the user the server runs as on the server's host, and sends them as its
// mechanism bytes; the server has its own daemon verify them ("auth") and takes the identity
// "user@host" it answers, mapped to a local user by the "hba" entries of the identity map
// files. One round each way. The session key is not used: the context signs nothing
// (attributes 0), so the credentials are asked for without one.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/cu_sys.h"
#include "vn/hba_rec.h"
#include "vn/sec_mpm.h"

namespace {

constexpr uint32_t kCode = 0x00000002u;
constexpr char kName[] = "hba";
constexpr size_t kMaxCreds = 16384;

bool user_of(uid_t uid, std::string &name) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw, *res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc || !res || !res->pw_name) return false;
    name = res->pw_name;
    return true;
  }
}

// This host's resolved name: what the server's daemon resolves back to one of its addresses.
bool this_host(std::string &host) {
  char h[256] = {0};
  if (gethostname(h, sizeof h - 1) != 0) return false;
  hostent *he = nullptr;
  host = cu_gethostbyname_1(h, &he) == 0 && he && he->h_name ? he->h_name : h;
  return !host.empty();
}

// The target of the server on the other end of the context's socket: over a Unix socket the
// user the server runs as (its peer credentials) on this host; over TCP the peer's address,
// served by the user the daemon's own clients know it as (VN_HBA_TARGET_USER, else "root").
bool target_of(sec_context_t ctx, std::string &user, std::string &host) {
  uint32_t kind = 0;
  int fd = sec_ctx_socket ? sec_ctx_socket(ctx, &kind) : -1;
  if (fd < 0) return false;
  if (kind == SEC_SOCK_UNIX) {
    ucred cred;
    socklen_t cl = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && user_of(cred.uid, user) && this_host(host);
  }
  sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  const void *a = ss.ss_family == AF_INET ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&ss)->sin_addr)
                                          : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
  if (!inet_ntop(ss.ss_family, a, buf, sizeof buf)) return false;
  host = buf;
  const char *u = std::getenv("VN_HBA_TARGET_USER");
  user = u && *u ? u : "root";
  return true;
}

int initiate(sec_context_t ctx, const uint8_t *, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (len != 0) return SEC_S_UNAUTHENTICATED;
  std::string user, host;
  if (!target_of(ctx, user, host)) return SEC_S_UNAUTHENTICATED;
  hba_reply_desc r;
  int rc = hba__client_request(HBA_C_OP_ACQC, HBA_F_NO_SESSION_KEY, user.c_str(), host.c_str(), nullptr, &r);
  if (rc == 0 && r.creds.value && r.creds.length > 0 && static_cast<size_t>(r.creds.length) <= kMaxCreds) {
    *out = r.creds;
    r.creds = sec_buffer_desc{0, nullptr};
  } else {
    rc = SEC_S_UNAUTHENTICATED;
  }
  hba_release_reply(&r);
  return rc ? SEC_S_UNAUTHENTICATED : SEC_S_OK;
}

int accept(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (!in || len == 0 || len > kMaxCreds) return SEC_S_UNAUTHENTICATED;
  sec_buffer_desc creds{static_cast<int32_t>(len), const_cast<uint8_t *>(in)};
  hba_reply_desc r;
  int rc = hba__client_request(HBA_C_OP_AUTH, HBA_F_NO_SESSION_KEY, nullptr, nullptr, &creds, &r);
  std::string id;
  if (rc == 0 && r.client_id.value && r.client_id.length > 1)
    id.assign(static_cast<const char *>(r.client_id.value), strnlen(static_cast<const char *>(r.client_id.value),
                                                                     static_cast<size_t>(r.client_id.length)));
  hba_release_reply(&r);
  return id.empty() ? SEC_S_UNAUTHENTICATED : vn::mpm::set_identity(kName, ctx, id.c_str());
}

uint32_t attributes(sec_context_t) { return 0; }
void end(sec_context_t) {}

const sec_mech_ops_t kOps = {kCode, kName, accept, initiate, nullptr, nullptr, attributes, end};

}  // namespace

extern "C" void mpm_init(void) { vn::mpm::register_mechanism<kName>(&kOps); }
