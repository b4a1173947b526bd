// The three UDP ports of a domain: the range a creation request may give, and whether a node's
// services database registers a port for another service.
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "domainrm.h"
#include "vn/pd_create.h"

namespace domainrm {

namespace {
constexpr const char* kSource = "PeerDomain";
constexpr uint32_t kPortMin = 1024, kPortMax = 65000;
}  // namespace

void checkPort(uint32_t port, const char* service, cu_error_t** err) {
  static const char* fn = "checkPort";
  if (port > 0xffff) return;  // no such port is registered
  struct servent se {};
  struct servent* found = nullptr;
  char buf[256];
  if (getservbyport_r(int(htons(uint16_t(port))), "udp", &se, buf, sizeof buf, &found) != 0 || !found) return;
  if (found->s_name && std::strcmp(found->s_name, service) == 0) return;
  *err = pkg_error(5, 11, fn, __LINE__, kSource, nullptr, int(port));
}

void PeerDomainRccp::validatePort(uint32_t* port, uint32_t value, const char* attrName, cu_error_t** err) {
  static const char* fn = "PeerDomainRccp::validatePort";
  if (value < kPortMin || value > kPortMax) {
    *err = pkg_error(8, 14, fn, __LINE__, kSource, nullptr, attrName ? attrName : "");
    return;
  }
  *port = value;
}

void PeerDomainRccp::checkPortInUse(uint32_t tsPort, uint32_t gsPort, uint32_t kvqPort, cu_error_t** err) {
  *err = nullptr;
  checkPort(tsPort, "vntpvs", err);
  if (!*err) checkPort(gsPort, "vngpvs", err);
  if (!*err) checkPort(kvqPort, "kvq", err);
}

}  // namespace domainrm
