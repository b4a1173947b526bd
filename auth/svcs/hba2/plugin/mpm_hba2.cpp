// Mechanism plug-in "hba2" (code 0x00000003): host-based authentication version two through
// this host's authentication daemon, with mutual authentication.
//
//   client  "quir" for the service "kvqd" on the server's host  -> client CCDB   (round 1)
//   server  "then" on that CCDB, as the user the server runs as  -> identity "user@host",
//           server CCDB sent back
//   client  "then" on the server CCDB: a server credential owned by "kvqd" for the host it
//           asked for, or the session fails                        (round 2)
//
// The server's daemon maps "kvqd" through its service map ("SERVICE:kvqd:root") to the user
// that must present the client's CCDB, so only the broker itself can take it. The identity is
// mapped to a local user by the "hba2" entries of the identity map files. The session key both
// sides get is not used (the context signs nothing, attributes 0) and is wiped at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "vn/cu_error.h"
#include "vn/hba2_client.h"
#include "vn/sec_mpm.h"

namespace {

constexpr uint32_t kCode = 0x00000003u;
constexpr char kName[] = "hba2";
constexpr const char *kService = "kvqd";

// What the client asked for in round 1, kept for round 2.
struct Asked {
  std::string host;
};

void forget(sec_context_t ctx) {
  if (!sec_ctx_mech_data) return;
  delete static_cast<Asked *>(sec_ctx_mech_data(ctx));
  sec_ctx_set_mech_data(ctx, nullptr);
}

struct Result : hba2_client_result_desc {
  Result() : hba2_client_result_desc{} {}
  ~Result() { hba2_client_release(this); }
};

// Refuses the round, with the daemon's or the client call's error (this module's own error
// record) as the reason the security library reports.
int refuse(sec_context_t ctx) {
  cu_error_t *e = nullptr;
  char *text = nullptr;
  if (sec_ctx_set_reason && cu_get_error_1(&e) == 0 && e && e->cu_error_id && cu_get_errmsg_1(e, &text) == 0 && text)
    sec_ctx_set_reason(ctx, text);
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  return SEC_S_UNAUTHENTICATED;
}

// A malloc'ed copy of a CCDB for the context layer, which frames and frees it.
bool hand_over(const sec_buffer_desc &ccdb, sec_buffer_t out) {
  out->value = std::malloc(static_cast<size_t>(ccdb.length));
  if (!out->value) return false;
  std::memcpy(out->value, ccdb.value, static_cast<size_t>(ccdb.length));
  out->length = ccdb.length;
  return true;
}

// The peer's address when the context's socket is TCP; "" for a Unix-domain socket. False
// when the socket cannot be examined.
bool peer_address(sec_context_t ctx, std::string &addr) {
  uint32_t kind = 0;
  int fd = sec_ctx_socket ? sec_ctx_socket(ctx, &kind) : -1;
  if (fd < 0) return false;
  addr.clear();
  if (kind == SEC_SOCK_UNIX) return true;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  const void *a = nullptr;
  if (ss.ss_family == AF_INET) a = &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr;
  else if (ss.ss_family == AF_INET6) a = &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
  if (!a || !inet_ntop(ss.ss_family, a, buf, sizeof buf)) return false;
  addr = buf;
  return !addr.empty();
}

bool is_loopback(const std::string &addr) {
  in_addr v4;
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Client. Round 1: a CCDB for the broker on the server's host (over a Unix-domain socket this
// host, by its name, which the daemon resolves; over TCP the peer's address as given).
// Round 2: the server CCDB must be there and verify as the broker's answer to that request.
int initiate(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (!sec_ctx_mech_data || !sec_ctx_set_mech_data) return SEC_S_UNAUTHENTICATED;
  auto *asked = static_cast<Asked *>(sec_ctx_mech_data(ctx));
  if (!asked) {
    if (len != 0) return SEC_S_UNAUTHENTICATED;
    std::string addr;
    if (!peer_address(ctx, addr)) return SEC_S_UNAUTHENTICATED;
    char here[256] = {0};
    if (addr.empty() && gethostname(here, sizeof here - 1) != 0) return SEC_S_UNAUTHENTICATED;
    Result r;
    if (hba2_client_acquire(kService, addr.empty() ? here : addr.c_str(), addr.empty() ? 0 : HBA2_C_REQ_ADDR, &r) != 0)
      return refuse(ctx);
    if (!r.ccdb.value || r.ccdb.length <= 0 || !r.host) return SEC_S_UNAUTHENTICATED;
    asked = new (std::nothrow) Asked{r.host};
    if (!asked) return SEC_S_NOMEM;
    sec_ctx_set_mech_data(ctx, asked);
    return hand_over(r.ccdb, out) ? SEC_S_CONTINUE : SEC_S_NOMEM;
  }
  // A server that ends without its own CCDB has not shown who it is.
  std::string host = asked->host;
  forget(ctx);
  if (!in || len == 0 || len > HBA2_C_CCDB_MAX) return SEC_S_UNAUTHENTICATED;
  Result r;
  return hba2_client_verify_server(in, len, kService, host.c_str(), &r) == 0 ? SEC_S_OK : refuse(ctx);
}

// Server: the daemon authenticates the client's CCDB for the user this process runs as. Only a
// client credential is taken (a server credential answers -1 as its lifetime). An identity
// whose host is a loopback identity (flag 0x1) names no one host: it is taken only from a client
// on this host (a Unix-domain socket or a loopback address), where it cannot stand for another.
int accept(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (!in || len == 0 || len > HBA2_C_CCDB_MAX) return SEC_S_UNAUTHENTICATED;
  Result r;
  if (hba2_client_authenticate(in, len, &r) != 0) return refuse(ctx);
  if (r.ctx_lifetime < 0 || !r.identity || !r.ccdb.value || r.ccdb.length <= 0) return SEC_S_UNAUTHENTICATED;
  if (r.flags & HBA2_C_REPLY_AMBIGUOUS) {
    std::string addr;
    if (!peer_address(ctx, addr) || (!addr.empty() && !is_loopback(addr))) return SEC_S_UNAUTHENTICATED;
  }
  int rc = vn::mpm::set_identity(kName, ctx, r.identity);
  if (rc != SEC_S_OK) return rc;
  return hand_over(r.ccdb, out) ? SEC_S_OK : SEC_S_NOMEM;
}

uint32_t attributes(sec_context_t) { return 0; }
void end(sec_context_t ctx) { forget(ctx); }

const sec_mech_ops_t kOps = {kCode, kName, accept, initiate, nullptr, nullptr, attributes, end};

}  // namespace

extern "C" void mpm_init(void) { vn::mpm::register_mechanism<kName>(&kOps); }
