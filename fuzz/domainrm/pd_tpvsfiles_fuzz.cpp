// The daemon's writers of the topology daemon's three files against that daemon's readers: a
// random member table (groups, nodes in or out of the map, quorum or not, valid or invalid
// members, names that may hold blanks or line ends) is written and built; a name that would
// split a line is refused before writing, and whatever is written builds to the nodes and votes
// the table says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/pd_topology.h"
#include "vn/tpvs.h"

using namespace domainrm;

namespace {

// The fuzzer's bytes, taken one at a time; zeros once they run out.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t next() { return at_ < n_ ? d_[at_++] : 0; }
  std::string text(size_t max) {
    const size_t len = next() % (max + 1);
    std::string s;
    for (size_t k = 0; k < len; ++k) s += char(next());
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  const int nodes = b.next() % 6 + 1;
  auto* map = static_cast<NodeIdMap*>(std::calloc(1, sizeof(NodeIdMap) + 8 * sizeof(NodeIdMap::Entry)));
  map->maxEntries = 9;
  std::map<uint64_t, int> votes;  // mapped nodes
  for (int k = 0; k < nodes; ++k) {
    const uint8_t f = b.next();
    if (f & 1) continue;  // not in the map
    PeerNodeRccp::insNodeIdMapEntry(map, 0x100 + k, uint32_t(k + 1), (f >> 1) & 1, nullptr);
    votes[uint64_t(k + 1)] = (f >> 1) & 1;
  }
  std::vector<NetIfInfo*> ifs;
  CGInfo* groups = nullptr;
  const int ngroups = b.next() % 9 + 1;
  bool badWord = false;
  std::set<uint64_t> written;  // node numbers with an ADAPTER line
  int links = 0;
  for (int g = 0; g < ngroups; ++g) {
    auto* cg = new CGInfo;
    const uint8_t f = b.next();
    cg->pName = (f & 1) ? b.text(6) : "CG" + std::to_string(g + 1);
    cg->priority = (f >> 1) % 3;
    cg->pNext = groups;
    groups = cg;
    bool anyValid = false, anyLine = false;
    for (int k = 0; k < nodes; ++k) {
      const uint8_t m = b.next();
      if (m % 3 == 0) continue;
      auto* n = new NetIfInfo;
      ifs.push_back(n);
      n->nodeId = 0x100 + k;
      n->pName = (m & 0x80) ? b.text(5) : "eth" + std::to_string(g);
      n->pIpAddr = "10." + std::to_string(g) + ".0." + std::to_string(k + 1);
      n->heartbeatActive = m % 3 == 2 ? HB_ACTIVE | HB_FLAGS_INVALID : HB_ACTIVE;
      cg->members.push_back(n);
      if (n->heartbeatActive & HB_FLAGS_INVALID) continue;
      anyValid = true;
      if (!votes.count(uint64_t(k + 1))) continue;
      anyLine = true;
      written.insert(uint64_t(k + 1));
      if (!isTopologyWord(n->pName)) badWord = true;
    }
    if (anyValid && !isTopologyWord(cg->pName)) badWord = true;
    if (anyLine) ++links;
  }
  // Names of one group twice make the reader refuse: keep them apart.
  std::set<std::string> names;
  bool twice = false;
  for (CGInfo* g = groups; g; g = g->pNext) {
    bool used = false;
    for (NetIfInfo* m : g->members) used |= !(m->heartbeatActive & HB_FLAGS_INVALID);
    if (used && !names.insert(g->pName).second) twice = true;
  }

  TopologyParams p;
  p.tsFixedPriority = int32_t(b.next() % 101) - 1;
  p.tsPinnedRegions = uint32_t(b.next()) | (uint32_t(b.next() & 1) << 8);
  p.tsLogSize = b.next() % 2 ? -1 : 5000;

  std::string topology;
  bool refused = false;
  try {
    topology = topologyInfoText(&groups, map);
  } catch (const std::exception&) {
    refused = true;
  }
  if (refused != badWord) std::abort();
  if (!refused) {
    vn::tpvs::Inputs in;
    in.tpvs_name = "tpvs.info";
    in.tpvs = tpvsInfoText(12347, p);
    in.cluster_name = "cluster.info";
    in.cluster = clusterInfoText("dom", "abc_1", 1);
    in.topology_name = "topology.info";
    in.topology = topology;
    in.version = "2.5.0.0";
    vn::tpvs::Fault f;
    auto c = vn::tpvs::build(in, f);
    if (!c) {
      // The builder's own limits (no link, more than 8), or a name printed twice; nothing else.
      if (!(links > 8 || links == 0 || twice)) std::abort();
    } else {
      std::set<uint64_t> got;
      for (const auto& n : c->nodes) {
        got.insert(uint64_t(n.id));
        if (n.votes != votes[uint64_t(n.id)]) std::abort();
      }
      if (got != written || int(c->links.size()) != links) std::abort();
      const bool some = p.tsPinnedRegions & 7;
      if (c->pin != (some && !(p.tsPinnedRegions & 0x100))) std::abort();
    }
  }
  freeCGInfo(groups);
  for (NetIfInfo* n : ifs) delete n;
  PeerNodeRccp::freeNodeIdMap(map);
  return 0;
}
