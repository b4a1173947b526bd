// A plug-in for tests only, never installed. Mechanism "tstid" (code 0x7e570001): the client
// states its identity (VN_TSTID_IDENTITY, else "<login>@<host>") and the daemon takes it,
// mapped to a local user by the identity map files. Its translator reads "user@host" for both
// entries and identities: registry type "tstid", registry name the host, one token the user.
// An entry whose host is "?" stands for a host keyword that cannot be resolved.
//
// The routines it calls back are weak: a program that carries only identity mapping (no
// sessions) still loads it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/sec_mpm.h"

namespace {

constexpr uint32_t kCode = 0x7e570001u;
constexpr char kName[] = "tstid";
using vn::idm_userhost::split;

void put(sec_buffer_t out, const std::string &s) {
  out->length = static_cast<int32_t>(s.size());
  out->value = std::malloc(s.size() ? s.size() : 1);
  if (out->value) std::memcpy(out->value, s.data(), s.size());
  else out->length = 0;
}

std::string stated_identity() {
  const char *env = std::getenv("VN_TSTID_IDENTITY");
  if (env && *env) return env;
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  const char *login = std::getenv("LOGNAME");
  return std::string(login && *login ? login : "nobody") + "@" + host;
}

// The daemon takes the stated identity as it is: the mechanism proves nothing.
int accept(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (len == 0 || len > 255 || std::memchr(in, 0, len)) return SEC_S_UNAUTHENTICATED;
  std::string id(reinterpret_cast<const char *>(in), len);
  return vn::mpm::set_identity(kName, ctx, id.c_str());
}

int initiate(sec_context_t, const uint8_t *, size_t len, sec_buffer_t out) {
  if (len != 0) return SEC_S_UNAUTHENTICATED;
  put(out, stated_identity());
  return SEC_S_OK;
}

uint32_t attributes(sec_context_t) { return 0; }
void end(sec_context_t) {}

const sec_mech_ops_t kOps = {kCode, kName, accept, initiate, nullptr, nullptr, attributes, end};

}  // namespace

extern "C" void mpm_init(void) { vn::mpm::register_mechanism<kName>(&kOps); }
