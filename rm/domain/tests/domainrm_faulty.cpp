// ZRQ.DomainRMd with one fault a test names in VN_DOMAINRM_FAULT: "step:<name>" throws at that
// start-up or construction step; "exit:<status>" ends the process with that status once the
// subsystem-controller loop serves its first refresh; "throw" throws from that refresh out of
// the loop's thread (a dispatch failure); "restart" ends through the domain's exit for a restart.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "domainrm.h"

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
  } else if (fault == "restart") {
    testHooks.started = [] {
      if (domainrm::pVuva) {
        domainrm::log_error(domainrm::DOMAINRM_EXIT_GS_ER, __FILE__, __LINE__, "1.1", domainrm::LOG_KIND_ERROR,
                            nullptr, 0, nullptr);
        std::exit(0);
      }
    };
  }
  return domainrm::runMain();
}
