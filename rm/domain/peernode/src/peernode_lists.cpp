// Node lists of a registry tree: the peer-node table read into plain lists with the attributes
// a caller asks for, and the select strings by node id.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "vn/peernode.h"

namespace domainrm {

namespace {

constexpr const char* kSource = "PeerNode";
constexpr const char* kTablePath = "/ZRQ/PeerNode/Resources";

// One row's columns; what an entry takes over is cleared here, the rest is freed with the row.
struct Row {
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  explicit Row(size_t n) : types(n, VN_UNKNOWN), vals(n, vn_value_t{}) {}
  Row(const Row&) = delete;
  ~Row() {
    for (size_t i = 0; i < vals.size(); ++i)
      if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
  }
  // The pointer value of column i when it has type t (ownership passes to the caller).
  void* take(size_t i, vn_data_type_t t) {
    if (types[i] != t) return nullptr;
    void* p = vals[i].ptr_void;
    vals[i].ptr_void = nullptr;
    types[i] = VN_UNKNOWN;
    return p;
  }
  const vn_array_t* array(size_t i, vn_data_type_t t) const {
    const vn_array_t* a = types[i] == t ? vals[i].ptr_array : nullptr;
    return a && a->element_count ? a : nullptr;
  }
};

size_t listBytes(uint32_t entries) {
  return offsetof(NodeList, nodes) + size_t(entries ? entries : 1) * sizeof(NodeList::NodeInfo);
}

void freeEntry(NodeList::NodeInfo& e) {
  std::free(e.pName);
  std::free(e.pKey);
  std::free(e.pVornVersion);
  std::free(e.pNodeNames);
  NetworkInterfaceRccp::freeNetIfInfo(e.pNetIfList);
  e = NodeList::NodeInfo{};
}

struct ListFree {
  void operator()(NodeList* l) const { PeerNodeRccp::freeNodeList(l); }
};
using ListPtr = std::unique_ptr<NodeList, ListFree>;

// The node table of the tree: the class's own when its control point works on that tree, else
// the server table opened here; with a selection, a selection of it on the columns read.
class NodeTable {
 public:
  NodeTable(vorn_rmf::RMTree* tree, const char* select, const char* const* cols, uint32_t n) : tree_(tree) {
    if (pPeerNodeRccp && pPeerNodeRccp->getTable() && classTree() == tree) {
      base_ = pPeerNodeRccp->getTable();
    } else {
      try {
        base_ = tree->openServerTable(kTablePath, 1);
        owned_ = true;
      } catch (const vorn_rmf::RMNoTable&) {
        base_ = nullptr;
      }
    }
    if (!base_) throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeList", __LINE__, kSource, "pTable", 0);
    if (select) sel_ = base_->select(select, nullptr, 0, cols, n);
  }
  ~NodeTable() {
    try {
      if (sel_) tree_->closeTable(sel_);
      if (owned_) tree_->closeTable(base_);
    } catch (const std::exception& e) {
      debugf(1, "PeerNodeRccp::getNodeList: closing the node table: %s", e.what());
    }
  }
  NodeTable(const NodeTable&) = delete;
  vorn_rmf::RMBaseTable* get() const { return sel_ ? sel_ : base_; }

 private:
  static vorn_rmf::RMTree* classTree() {
    if (vorn_rmf3v::RMVerUpd* vu = pPeerNodeRccp->domainVerUpd()) return vu->getTree();
    return pPeerNodeRccp->getVuva() ? pPeerNodeRccp->getVuva()->getTree() : nullptr;
  }
  vorn_rmf::RMTree* tree_;
  vorn_rmf::RMBaseTable* base_ = nullptr;
  vorn_rmf::RMBaseTable* sel_ = nullptr;
  bool owned_ = false;
};

}  // namespace

// The interfaces of a tree (its interface class reads them).
NetIfInfo* readTreeNetIfs(vorn_rmf::RMTree* tree, const char* select, const char* /*caller*/) {
  // The records' reader is the class's static one: it needs no class object, so the lists are
  // read before the interface class exists too.
  NetIfInfo* list = nullptr;
  NetworkInterfaceRccp::getNetIfInfo(&list, tree, select);
  return list;
}

void attachNetIfInfo(NodeList* list, NetIfInfo* all) {
  std::unordered_map<uint64_t, uint32_t> first;  // node id -> its first entry
  for (uint32_t i = 0; list && i < list->numEntries; ++i) first.emplace(list->nodes[i].nodeId, i);
  while (all) {
    NetIfInfo* next = all->pNext;
    auto it = first.find(all->nodeId);
    if (it == first.end()) {
      all->pNext = nullptr;
      NetworkInterfaceRccp::freeNetIfInfo(all);
    } else {
      NodeList::NodeInfo& e = list->nodes[it->second];
      all->pNext = e.pNetIfList;
      e.pNetIfList = all;
    }
    all = next;
  }
}

void PeerNodeRccp::buildNodeIdSelectString(char* buf, uint64_t nodeId) {
  std::snprintf(buf, 30, "NodeIDs=={0x%" PRIx64 "}", nodeId);
}

NodeList* PeerNodeRccp::getNodeList(uint32_t whatToGet, vorn_rmf::RMTree* tree, uint64_t nodeId) {
  char select[32];
  std::snprintf(select, sizeof select, "NodeIDs|<0x%" PRIx64, nodeId);
  return getNodeList(whatToGet, tree, select);
}

NodeList* PeerNodeRccp::getNodeList(uint32_t whatToGet, vorn_rmf::RMTree* tree, const char* select) {
  // NodeIDs first, then the asked-for columns in this order.
  static const struct {
    uint32_t bit;
    const char* col;
  } kCols[] = {{NodeList::kName, "Name"},
               {NodeList::kNodeNumber, "NodeList"},
               {NodeList::kPublicKey, "PublicKey"},
               {NodeList::kVornVersion, "VORNVersion"},
               {NodeList::kNodeNames, "NodeNames"},
               {NodeList::kHandle, "ResourceHandle"}};
  std::vector<const char*> cols{"NodeIDs"};
  std::vector<uint32_t> bits{0};
  for (const auto& c : kCols)
    if (whatToGet & c.bit) {
      cols.push_back(c.col);
      bits.push_back(c.bit);
    }
  const uint32_t ncols = uint32_t(cols.size());
  ListPtr list;
  {
    NodeTable table(tree, select, cols.data(), ncols);
    vorn_rmf::RMBaseTable* t = table.get();
    const uint32_t rows = t->getNumRows();
    list.reset(static_cast<NodeList*>(std::calloc(1, listBytes(rows))));
    if (!list) throw vorn_rmf::RMOperError("PeerNodeRccp::getNodeList", __LINE__, kSource, "malloc", errno);
    list->maxEntries = rows;
    for (uint32_t r = 0; r < rows; ++r) {
      Row row(ncols);
      t->getValues(r, cols.data(), ncols, row.types.data(), row.vals.data());
      NodeList::NodeInfo& e = list->nodes[list->numEntries];
      const vn_array_t* ids = row.array(0, VN_UINT64_ARRAY);
      e.nodeId = ids ? ids->elements[0].val_uint64 : 0;
      for (uint32_t c = 1; c < ncols; ++c) {
        switch (bits[c]) {
          case NodeList::kName:
            e.pName = static_cast<char*>(row.take(c, VN_CHAR_PTR));
            if (e.pName && !*e.pName) {
              std::free(e.pName);
              e.pName = nullptr;
            }
            break;
          case NodeList::kNodeNumber:
            if (const vn_array_t* n = row.array(c, VN_UINT32_ARRAY)) e.nodeNumber = n->elements[0].val_uint32;
            break;
          case NodeList::kPublicKey:
            e.pKey = static_cast<vn_binary_t*>(row.take(c, VN_BINARY_PTR));
            if (e.pKey && e.pKey->length == 0) {
              std::free(e.pKey);
              e.pKey = nullptr;
            }
            break;
          case NodeList::kVornVersion:
            e.pVornVersion = static_cast<char*>(row.take(c, VN_CHAR_PTR));
            if (e.pVornVersion && !*e.pVornVersion) {
              std::free(e.pVornVersion);
              e.pVornVersion = nullptr;
            }
            break;
          case NodeList::kNodeNames:
            e.pNodeNames = static_cast<vn_array_t*>(row.take(c, VN_CHAR_PTR_ARRAY));
            break;
          case NodeList::kHandle:
            if (row.types[c] == VN_RSRC_HANDLE_PTR && row.vals[c].ptr_rsrc_handle) e.rh = *row.vals[c].ptr_rsrc_handle;
            break;
          default:
            break;
        }
      }
      ++list->numEntries;
    }
  }
  if (whatToGet & NodeList::kNetIfs) attachNetIfInfo(list.get(), readTreeNetIfs(tree, nullptr, "PeerNodeRccp::getNodeList"));
  return list.release();
}

void PeerNodeRccp::freeNodeList(NodeList*& list) {
  if (!list) return;
  for (uint32_t i = 0; i < list->numEntries; ++i) freeEntry(list->nodes[i]);
  std::free(list);
  list = nullptr;
}

int PeerNodeRccp::findNodeListIndexByNodeId(const NodeList* list, uint64_t nodeId) {
  for (uint32_t i = 0; list && i < list->numEntries; ++i)
    if (list->nodes[i].nodeId == nodeId) return int(i);
  return -1;
}

void PeerNodeRccp::getNodeInfo(KVQTargetVector** out, vorn_rmf::RMTree* tree, const char* select,
                               const gp_vs_provider_t* excluded, int numExcluded) {
  *out = nullptr;
  const char* cols[] = {"Name", "NodeList", "NodeIDs"};
  vorn_rmf::RMBaseTable* base = tree->openServerTable(kTablePath, 1);
  vorn_rmf::RMBaseTable* sel = nullptr;
  std::unique_ptr<KVQTargetVector> v;
  try {
    if (select) sel = base->select(select, nullptr, 0, cols, 3);
    vorn_rmf::RMBaseTable* t = sel ? sel : base;
    const uint32_t rows = t->getNumRows();
    v = std::make_unique<KVQTargetVector>(int(rows));
    for (uint32_t r = 0; r < rows; ++r) {
      Row row(3);
      t->getValues(r, cols, 3, row.types.data(), row.vals.data());
      const vn_array_t* numbers = row.array(1, VN_UINT32_ARRAY);
      const vn_array_t* ids = row.array(2, VN_UINT64_ARRAY);
      const uint32_t number = numbers ? numbers->elements[0].val_uint32 : 0;
      bool skip = false;
      for (int i = 0; excluded && i < numExcluded && !skip; ++i) skip = excluded[i].gs_node_number == number;
      if (skip) continue;
      const char* name = row.types[0] == VN_CHAR_PTR && row.vals[0].ptr_char ? row.vals[0].ptr_char : "";
      auto target = std::make_unique<HarvestInfo>(name);
      target->setNodeNumber(number);
      target->setNodeId(ids ? ids->elements[0].val_uint64 : 0);
      target->hasBeenSeeded(1);
      char ifSelect[64];
      std::snprintf(ifSelect, sizeof ifSelect, "NodeIDs|<0x%" PRIx64, target->getNodeId());
      NetIfInfo* ifs = readTreeNetIfs(tree, ifSelect, "PeerNodeRccp::getNodeInfo");
      struct FreeIfs {
        NetIfInfo* l;
        ~FreeIfs() { NetworkInterfaceRccp::freeNetIfInfo(l); }
      } freeIfs{ifs};
      for (const NetIfInfo* f = ifs; f; f = f->pNext) target->addIpAddr(f->pIpAddr.c_str(), mapIpAddrType(*f));
      v->addTarget(target.release());
    }
  } catch (...) {
    try {
      if (sel) tree->closeTable(sel);
      tree->closeTable(base);
    } catch (const std::exception& e) {
      debugf(1, "PeerNodeRccp::getNodeInfo: closing the node table: %s", e.what());
    }
    throw;
  }
  if (sel) tree->closeTable(sel);
  tree->closeTable(base);
  const int fanout = pCurrentDomain ? pCurrentDomain->getFanout() : 32;
  v->setFanout(unsigned(fanout > 0 ? fanout : 32));
  *out = v.release();
}

}  // namespace domainrm
