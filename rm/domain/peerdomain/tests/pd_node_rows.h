// A node table for the node-id map's tests and benchmark: 2,047 nodes with distinct ids over
// many upper words, shuffled, a few rows without node number or id.
#ifndef PD_NODE_ROWS_H
#define PD_NODE_ROWS_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vn/rmf_tables.h"

namespace pdtest {

struct Node {
  uint64_t id;
  uint32_t number;
  uint32_t quorum;
  std::string name;
  bool numbered = true, identified = true;  // rows lacking NodeList / NodeIDs
};

// 2,047 nodes with distinct ids spread over many upper words, in shuffled order, and a few
// rows a map leaves out.
inline std::vector<Node> nodeTable() {
  std::mt19937_64 rnd(2047);
  std::vector<Node> nodes;
  std::vector<uint64_t> ids;
  while (ids.size() < 2045) {
    const uint64_t upper = rnd() % 64, lower = rnd() & 0xffffffffu;
    ids.push_back(upper << 32 | lower);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  ids.push_back(0xffffffff00000000ull);  // the highest upper word, the lowest lower one
  ids.push_back(0x00000000ffffffffull);
  for (size_t i = 0; i < ids.size(); ++i)
    nodes.push_back({ids[i], uint32_t(i + 1), uint32_t(i % 3 != 0), "node" + std::to_string(i + 1)});
  std::shuffle(nodes.begin(), nodes.end(), rnd);
  nodes[5].numbered = false;
  nodes[77].identified = false;
  nodes[1500].numbered = nodes[1500].identified = false;
  return nodes;
}

// The rows written into a mounted tree's "/ZRQ/PeerNode/Resources".
inline void writeNodeTable(vorn_rmf::RMTree* tree, const std::vector<Node>& nodes) {
  const vorn_rmf::RMPersAttrDefs cols[] = {{"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
                                           {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
                                           {"NodeList", VN_UINT32_ARRAY, nullptr, nullptr, 0, 0, {}},
                                           {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0, {}},
                                           {"IsQuorumNode", VN_UINT32, nullptr, nullptr, 0, 0, {}}};
  {
    vorn_rmf::RMCreateResourceTable t(tree, "/ZRQ/PeerNode/Resources", cols, 5);
    uint32_t k = 0;
    for (const Node& n : nodes) {
      struct {
        uint32_t n, reserved;
        vn_value_t e[1];
      } nums{n.numbered ? 1u : 0u, 0, {}}, ids{n.identified ? 1u : 0u, 0, {}};
      nums.e[0].val_uint32 = n.number;
      ids.e[0].val_uint64 = n.id;
      vn_resource_handle_t h{};
      h.id[3] = ++k;
      const char* names[] = {"Name", "ResourceHandle", "NodeList", "NodeIDs", "IsQuorumNode"};
      const vn_data_type_t types[] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32_ARRAY, VN_UINT64_ARRAY, VN_UINT32};
      vn_value_t v[5];
      v[0].ptr_char = const_cast<char*>(n.name.c_str());
      v[1].ptr_rsrc_handle = &h;
      v[2].ptr_void = &nums;
      v[3].ptr_void = &ids;
      v[4].val_uint64 = 0;
      v[4].val_uint32 = n.quorum;
      t.addRow(names, v, types, 5);
    }
  }
}

}  // namespace pdtest

#endif
