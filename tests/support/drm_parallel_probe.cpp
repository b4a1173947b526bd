// drm_parallel_probe: one parallel operation from a rig node, run in the node (rig exec), with
// every target a class action "GetDomainState" of ZRQ.PeerDomain on its node's kvqd. It prints
// what the rig tests compare:
//   open <contact or -> <options>        each session start, in order
//   state <name> <state> <records>      each target after the call
//   error <name> <id> <message> <code>  each error of the vector (code: a failed session
//                                       start's return code, else -1)
//   fallbacks <n>                       sessions that went on without IP authentication
//
//   drm_parallel_probe [-f FANOUT] [-u allowed|denied] NAME=ADDR[,ADDR...] ...
// -u decides whether this node's security configuration allows unauthenticated sessions
// (default: what its client method list says).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "drm_parallel_probe_op.h"

namespace {

std::mutex out_mu;

int usage() {
  std::fprintf(stderr, "usage: drm_parallel_probe [-f FANOUT] [-u allowed|denied] NAME=ADDR[,ADDR...] ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned fanout = 32;
  std::string policy;
  for (int c; (c = getopt(argc, argv, "f:u:")) != -1;) {
    if (c == 'f') fanout = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
    else if (c == 'u') policy = optarg;
    else return usage();
  }
  if (optind >= argc) return usage();
  domainrm::KVQTargetVector v;
  std::vector<drm_probe::ProbeOp*> ops;
  try {
    for (int i = optind; i < argc; ++i) {
      std::string a = argv[i];
      size_t eq = a.find('=');
      if (eq == std::string::npos) return usage();
      std::vector<std::string> addrs;
      std::stringstream ss(a.substr(eq + 1));
      for (std::string w; std::getline(ss, w, ',');)
        if (!w.empty()) addrs.push_back(w);
      std::vector<const char*> p;
      for (auto& x : addrs) p.push_back(x.c_str());
      auto* op = new drm_probe::ProbeOp(a.substr(0, eq).c_str(), 0, p.data(), static_cast<int>(p.size()));
      ops.push_back(op);
      v.addTarget(op);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drm_parallel_probe: %s\n", e.what());
    return 1;
  }
  v.setFanout(fanout);
  if (policy == "allowed" || policy == "denied") {
    bool allowed = policy == "allowed";
    v.setUnauthPolicy([allowed] { return allowed; });
  }
  v.setSessionOpener([](const char* contact, uint32_t options) {
    {
      std::lock_guard<std::mutex> g(out_mu);
      std::printf("open %s %u\n", contact ? contact : "-", options);
      std::fflush(stdout);
    }
    return std::make_unique<RMACSessionV1>(RMAC_TRACE_LEVEL_FYI, contact, 0, options,
                                           domainrm::internalCfg.rmacSessStartTimeout,
                                           domainrm::internalCfg.rmacSessActTimeout);
  });
  uint64_t before = domainrm::unauthFallbackCount();
  v.doParallelOperation(nullptr, "probe");
  for (drm_probe::ProbeOp* op : ops) std::printf("state %s %d %u\n", op->getName(), op->getState(), op->records);
  for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
    const char* k = nullptr;
    const cu_error_t* e = v.getError(i, &k);
    // A failed session start carries its return code as the first argument.
    int code = e->cu_arg_cnt && e->cu_args && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_INT
                   ? e->cu_args[0].cu_arg_value.cu_arg_int
                   : -1;
    std::printf("error %s 0x%x %d %d\n", k ? k : "-", static_cast<unsigned>(e->cu_error_id), e->cu_msg_num, code);
  }
  std::printf("fallbacks %llu\n", static_cast<unsigned long long>(domainrm::unauthFallbackCount() - before));
  return 0;
}
