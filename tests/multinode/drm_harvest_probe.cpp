// drm_harvest_probe: class action "Harvest" of ZRQ.PeerDomain on the nodes named, from a rig
// node (rig exec), through the parallel operation and the asking side's readers. It prints what
// the rig tests compare:
//   host <name> <node id> <exist> <handle valid|invalid> <version> <key hex> <types> <seccfg bytes>
//   if <name> <interface> <address>      each interface record kept
//   error <name> <message number> <args>  each error of the vector (text and number arguments)
//
//   drm_harvest_probe [-r] [-d DOMAIN] [-p TS,GS,KVQ] [-w DIR] NAME=ADDR ...
// -r asks for a re-harvest (bit 0x10; no ports). -w writes, per node harvested, fuzz seeds of
// what was asked and answered: DIR/request.NAME in the request reader's input form and
// DIR/answer.NAME in the answer readers' (the answer's host record and interface records as
// they were kept).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <string>

#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/cu_types.h"

using namespace domainrm;

namespace {

// Big-endian words, as the fuzz targets read them.
struct Seed {
  std::string b;
  void u8(uint32_t v) { b += char(v & 0xff); }
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b += char((v >> (8 * i)) & 0xff);
  }
};

// The answer readers' form: one record a count and its elements.
void writeAnswer(const std::string& path, const HarvestInfo& h) {
  Seed s;
  s.u8(0);  // a Harvest class action, no error
  auto text = [&](const std::string& t) {
    s.u8(VN_CHAR_PTR);
    s.be(t.size(), 2);
    s.b += t;
  };
  auto u32 = [&](uint32_t v) {
    s.u8(VN_UINT32);
    s.be(v, 4);
  };
  auto u64 = [&](uint64_t v) {
    s.u8(VN_UINT64);
    s.be(v, 8);
  };
  auto handle = [&](const vn_resource_handle_t* rh) {
    s.u8(VN_RSRC_HANDLE_PTR);
    s.be(rh->id[0], 4);
  };
  s.u8(8);
  u32(2);
  u64(h.getNodeId());
  handle(h.getResourceHandle());
  text(h.getVORNVersion() ? h.getVORNVersion() : "");
  s.u8(VN_BINARY_PTR);
  const vn_binary_t* k = h.getPublicKey();
  s.be(k ? k->length : 0, 4);
  if (k) s.b.append(reinterpret_cast<const char*>(k->data), k->length);
  u32(h.getDomainExist());
  s.u8(VN_UINT32_ARRAY);
  s.be(h.getCSSKTypes().size(), 2);
  for (uint32_t t : h.getCSSKTypes()) s.be(t, 4);
  s.u8(VN_BINARY_PTR);
  s.be(h.getSecCfgInfo().size(), 4);
  s.b.append(reinterpret_cast<const char*>(h.getSecCfgInfo().data()), h.getSecCfgInfo().size());
  for (int i = 0; i < h.getNumNetworkInterfaces(); ++i) {
    const NetIfInfo* n = h.getNetIfInfo(i);
    if (!n) continue;
    s.u8(17);
    u32(1);
    text(n->pName);
    text(n->pIpAddr);
    text(n->pSubnetMask);
    u64(n->nodeId);
    handle(&n->rh);
    u32(n->variety);
    text(n->pDstAddr);
    text(n->pDeviceName);
    u32(n->heartbeatActive & 0x38000000u);
    u32(n->adapterType);
    s.u8(VN_INT32);
    s.be(uint32_t(n->adapterLID), 4);
    u32(n->adapterNetworkID);
    u64(n->adapterNetworkID64);
    u32(n->adapterPortID);
    text(n->pHardwareAddress);
    text(n->pDevicePathName);
  }
  std::ofstream(path, std::ios::binary) << s.b;
}

// The request reader's form: a type byte, then a u8-prefixed text, a handle word or 8 bytes.
void writeRequest(const std::string& path, const HarvestInfoParms& p) {
  Seed s;
  const bool re = p.op == HARVEST_OP_REHARVEST;
  auto u32 = [&](uint32_t v) {
    s.u8(VN_UINT32);
    s.be(v, 8);
  };
  u32(re ? 19 : 3);
  const std::string name = p.pDomainName ? p.pDomainName : "";
  s.u8(VN_CHAR_PTR);
  s.u8(uint32_t(name.size()));
  s.b += name;
  s.u8(VN_RSRC_HANDLE_PTR);
  s.be(0, 4);
  u32(re ? 0 : p.u.harvest.tsPort);
  u32(re ? 0 : p.u.harvest.gsPort);
  u32(re ? 0 : p.u.harvest.kvqPort);
  std::ofstream(path, std::ios::binary) << s.b;
}

}  // namespace

int main(int argc, char** argv) {
  HarvestInfoParms p;
  std::string domain = "dom1";
  p.u.harvest.tsPort = 12347;
  p.u.harvest.gsPort = 12348;
  p.u.harvest.kvqPort = 657;
  std::string seeds;
  for (int c; (c = getopt(argc, argv, "rd:p:w:")) != -1;) {
    if (c == 'w') seeds = optarg;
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
    if (!seeds.empty()) {
      writeAnswer(seeds + "/answer." + h->getName(), *h);
      writeRequest(seeds + "/request." + h->getName(), p);
    }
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
