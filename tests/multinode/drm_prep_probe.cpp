// drm_prep_probe: the preparation of new nodes' targets (prepTargets) run in a rig node (rig
// exec): names resolved, duplicates disabled, the keys fetched from the nodes' ZRQ.HostPublic
// and put into this node's trusted host list. It prints what the rig test compares:
//   names <name> <host name> ...       each target's host names after the call
//   enabled <name> <0|1>
//   error <name> <message number>      each error of the vector
//
//   drm_prep_probe [-c CONTINUE] NAME[=ADDR[,ADDR...]] ...
// CONTINUE is the continue-on-error flag (default 1). Without addresses a target is given its
// name as its address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/pd_prep.h"

using namespace domainrm;

int main(int argc, char** argv) {
  KVQTargetVector v;
  int continueOnError = 1, first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-c") == 0) {
    continueOnError = std::atoi(argv[2]);
    first = 3;
  }
  try {
    for (int i = first; i < argc; ++i) {
      std::string arg = argv[i], name = arg, addrs;
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        addrs = arg.substr(eq + 1);
      }
      auto* h = new HarvestInfo(name.c_str());
      v.addTarget(h);
      std::istringstream a(addrs);
      for (std::string one; std::getline(a, one, ',');)
        if (!one.empty()) h->addIpAddr(one.c_str(), IPADDR_ORDINARY);
      // A name that does not resolve keeps no address: preparing it is what reports it.
      if (addrs.empty()) try {
          h->addIpAddr(name.c_str(), IPADDR_ORDINARY);
        } catch (const std::exception&) {
        }
    }
    prepareTargets(&v, continueOnError);
  } catch (const std::exception& e) {
    std::printf("failed %s\n", e.what());
    return 1;
  }
  for (int i = 0; i < v.getNumTargets(); ++i) {
    auto* h = dynamic_cast<HarvestInfo*>(v.getTargetByIndex(i));
    if (!h) continue;
    std::printf("names %s", h->getName());
    for (const std::string& n : h->getNodeNames()) std::printf(" %s", n.c_str());
    std::printf("\nenabled %s %d\n", h->getName(), h->isEnabled());
  }
  for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
    const char* k = nullptr;
    const cu_error_t* e = v.getError(i, &k);
    std::printf("error %s %d %s\n", k ? k : "-", e->cu_msg_num, e->cu_msg_default ? e->cu_msg_default : "");
  }
  return 0;
}
