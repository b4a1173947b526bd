// drm_prep_probe: the preparation of new nodes' targets (prepTargets) run in a rig node (rig
// exec): names resolved, duplicates disabled, the keys fetched from the nodes' ZRQ.HostPublic
// and put into this node's trusted host list. It prints what the rig test compares:
//   names <name> <host name> ...       each target's host names after the call
//   enabled <name> <0|1>
//   error <name> <message number>      each error of the vector
//
//   side <sessions> <denial text>      with -s: the other thread's sessions and the last
//                                      denial's text (one line)
//
//   drm_prep_probe [-c CONTINUE] [-s ADDR] NAME[=ADDR[,ADDR...]] ...
// CONTINUE is the continue-on-error flag (default 1). Without addresses a target is given its
// name as its address. With -s another thread keeps starting ordinary sessions to ADDR (the
// mechanisms vnsec.cfg lists) from just before the key queries until they are over, each
// reading class ZRQ.Host, which the target's ACL denies: the denial names the identity the
// target saw.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/pd_prep.h"
#include "vn/vq.h"

using namespace domainrm;

namespace {

struct Read : RMACQueryResourcesCallbackV1 {
  uint32_t errnum = 0;
  std::string text;
  int handleCallback(RMACResponseBaseV1* rsp) override {
    errnum = rsp->getErrorNumber();
    if (const cu_error_t* e = rsp->getError(); e && e->cu_msg_default) text = e->cu_msg_default;
    for (uint32_t a = 0; rsp->getError() && a < rsp->getError()->cu_arg_cnt; ++a)
      if (rsp->getError()->cu_args[a].cu_arg_type == CU_ERROR_ARG_CHAR_STR && rsp->getError()->cu_args[a].cu_arg_value.cu_arg_char_str)
        text += std::string(" ") + rsp->getError()->cu_args[a].cu_arg_value.cu_arg_char_str;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  KVQTargetVector v;
  int continueOnError = 1, first = 1;
  std::string side;
  while (first + 1 < argc && argv[first][0] == '-') {
    if (std::strcmp(argv[first], "-c") == 0) continueOnError = std::atoi(argv[first + 1]);
    if (std::strcmp(argv[first], "-s") == 0) side = argv[first + 1];
    first += 2;
  }
  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  std::string denial;
  std::thread other;
  if (!side.empty()) {
    RMACTrace::initializeRMACTrace();
    prepTargetsKeyVectorHook = [&](KVQTargetVector&) {
      other = std::thread([&] {
        static const char* const attrs[] = {"Name"};
        do {
          try {
            RMACSessionV1 s(RMAC_TRACE_LEVEL_NONE, side.c_str(), 0, 0, 30, 30);
            ++sessions;
            RMACQueryPersistentResAttrsRequestV1 req("ZRQ.Host", attrs, 1);
            Read r;
            s.submitRequest(&req, &r);
            if (r.errnum) denial = r.text;
          } catch (const std::exception&) {
          }
        } while (!done);
      });
    };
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
    done = true;
    if (other.joinable()) other.join();
  } catch (const std::exception& e) {
    done = true;
    if (other.joinable()) other.join();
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
  if (!side.empty()) {
    for (char& c : denial)
      if (c == '\n') c = ' ';
    std::printf("side %d %s\n", sessions.load(), denial.c_str());
  }
  return 0;
}
