// drm_harvest_probe: class action "Harvest" of ZRQ.PeerDomain on the nodes named, from a rig
// node (rig exec), through the parallel operation and the asking side's readers. It prints what
// the rig tests compare:
//   host <name> <node id> <exist> <handle valid|invalid> <version> <key hex> <types> <seccfg bytes>
//   if <name> <interface> <address>      each interface record kept
//   error <name> <message number> <args>  each error of the vector (text and number arguments)
//
//   drm_harvest_probe [-r] [-d DOMAIN] [-p TS,GS,KVQ] NAME=ADDR ...
// -r asks for a re-harvest (bit 0x10; no ports).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/cu_types.h"

using namespace domainrm;

int main(int argc, char** argv) {
  HarvestInfoParms p;
  std::string domain = "dom1";
  p.u.harvest.tsPort = 12347;
  p.u.harvest.gsPort = 12348;
  p.u.harvest.kvqPort = 657;
  for (int c; (c = getopt(argc, argv, "rd:p:")) != -1;) {
    if (c == 'r') p.op = HARVEST_OP_REHARVEST;
    if (c == 'd') domain = optarg;
    if (c == 'p' && std::sscanf(optarg, "%u,%u,%u", &p.u.harvest.tsPort, &p.u.harvest.gsPort, &p.u.harvest.kvqPort) != 3)
      return 2;
  }
  p.pDomainName = domain.c_str();
  KVQTargetVector v;
  try {
    for (int i = optind; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) return 2;
      auto* h = new HarvestInfo(arg.substr(0, eq).c_str());
      v.addTarget(h);
      h->addIpAddr(arg.substr(eq + 1).c_str(), IPADDR_ORDINARY);
    }
    runHarvestInfo(v, p, "Harvest");
  } catch (const std::exception& e) {
    std::printf("failed %s\n", e.what());
    return 1;
  }
  for (int i = 0; i < v.getNumTargets(); ++i) {
    auto* h = dynamic_cast<HarvestInfo*>(v.getTargetByIndex(i));
    if (!h || !h->hasBeenHarvested()) continue;
    const vn_resource_handle_t* rh = h->getResourceHandle();
    const bool valid = rh->header != cu_ptr_invld_rsrc_hndl_1->header ||
                       std::string(reinterpret_cast<const char*>(rh->id), sizeof rh->id) !=
                           std::string(reinterpret_cast<const char*>(cu_ptr_invld_rsrc_hndl_1->id), sizeof rh->id);
    std::string key, types;
    if (const vn_binary_t* k = h->getPublicKey())
      for (uint32_t b = 0; b < k->length; ++b) {
        char x[3];
        std::snprintf(x, sizeof x, "%02x", k->data[b]);
        key += x;
      }
    for (uint32_t t : h->getCSSKTypes()) types += (types.empty() ? "" : ",") + std::to_string(t);
    std::printf("host %s %llu %u %s %s %s %s %zu\n", h->getName(), (unsigned long long)h->getNodeId(),
                h->getDomainExist(), valid ? "valid" : "invalid", h->getVORNVersion() ? h->getVORNVersion() : "-",
                key.empty() ? "-" : key.c_str(), types.empty() ? "-" : types.c_str(), h->getSecCfgInfo().size());
    for (int k = 0; k < h->getNumNetworkInterfaces(); ++k)
      if (const NetIfInfo* n = h->getNetIfInfo(k))
        std::printf("if %s %s %s\n", h->getName(), n->pName.c_str(), n->pIpAddr.c_str());
  }
  for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
    const char* k = nullptr;
    const cu_error_t* e = v.getError(i, &k);
    std::printf("error %s %d", k ? k : "-", e->cu_msg_num);
    for (uint32_t a = 0; a < e->cu_arg_cnt && e->cu_args; ++a) {
      const cu_error_arg_t& x = e->cu_args[a];
      if (x.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
        std::printf(" %s", x.cu_arg_value.cu_arg_char_str ? x.cu_arg_value.cu_arg_char_str : "-");
      else if (x.cu_arg_type == CU_ERROR_ARG_INT)
        std::printf(" %d", x.cu_arg_value.cu_arg_int);
    }
    std::printf("\n");
  }
  return 0;
}
