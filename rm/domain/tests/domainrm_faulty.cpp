// ZRQ.DomainRMd with one fault a test names in VN_DOMAINRM_FAULT: "step:<name>" throws at that
// start-up or construction step; "exit:<status>" ends the process with that status once the
// subsystem-controller loop serves its first refresh; "throw" throws from that refresh out of
// the loop's thread (a dispatch failure); "restart" ends through the domain's exit for a restart;
// "stopfail:<n>" makes the controller refuse the first n stops of "vngpvs".
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "domainrm.h"
#include "vn/pdomain_class.h"

int main() {
  const char* f = std::getenv("VN_DOMAINRM_FAULT");
  std::string fault = f ? f : "";
  using domainrm::testHooks;
  if (fault.rfind("step:", 0) == 0) {
    std::string name = fault.substr(5);
    testHooks.step = [name](const char* s) {
      if (name == s) throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, s, 5);
    };
  } else if (fault.rfind("exit:", 0) == 0) {
    int code = std::atoi(fault.c_str() + 5);
    testHooks.started = [code] {
      if (domainrm::pVuva) std::exit(code);
    };
  } else if (fault.rfind("stopfail:", 0) == 0) {
    static int left = std::atoi(fault.c_str() + 9);
    auto& stop = domainrm::controllerCalls().stop;
    stop = [real = stop](const char* s, pid_t pid, int type, short* len, void* reply) {
      if (std::strcmp(s, "vngpvs") == 0 && left > 0) {
        --left;
        return -9099;
      }
      return real(s, pid, type, len, reply);
    };
  } else if (fault == "bailout") {
    testHooks.started = [] { domainrm::bailOutAfterFailedOnline(); };
  } else if (fault == "restart") {
    // The domain resource's exit for a restart, on a resource of the class made at start.
    testHooks.started = [] {
      if (!domainrm::pPeerDomainRccp) std::exit(9);
      vn_resource_handle_t h{};
      auto* d = new domainrm::PeerDomainRcp(&h, domainrm::pPeerDomainRccp, "dom", "0000000000000000000001", "2.5.0.0");
      d->exitAndRestart(0, domainrm::DOMAINRM_EXIT_GS_ER, 1, __FILE__, __LINE__, "1.1", nullptr, 0, 0);
    };
  }
  return domainrm::runMain();
}
