// Node numbers of the domain and the node and class changes the node class records in a version
// update: nothing here writes a table, the changes take effect when the update is committed.
#include <bitset>
#include <cstddef>
#include <cstring>

#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/peernode.h"

namespace domainrm {

namespace {

constexpr const char* kSource = "PeerNode";
constexpr uint32_t kNodeClassObj = 3;
constexpr uint32_t kMaxNodeNumber = 2047;
constexpr uint32_t kErrNodeNumber = 34, kMsgNodeNumber = 73;
constexpr uint32_t kErrFlags = 30, kMsgNonQuorum = 155, kMsgNonPreferred = 156;

// One-element array on the stack, laid out as vn_array_t.
struct OneElement {
  uint32_t count = 1, reserved = 0;
  vn_value_t e[1] = {};
  vn_array_t* ptr() { return reinterpret_cast<vn_array_t*>(this); }
};
static_assert(offsetof(OneElement, e) == offsetof(vn_array_t, elements));

[[noreturn]] void numberRefused(int line) {
  DRDException("PeerNodeRccp::assignNewNodeNumbers", line, kSource, kErrNodeNumber, int(kMsgNodeNumber));
}

// Whether an array of uint32 flags holds a 0.
bool anyZero(const vn_array_t* a) {
  for (uint32_t i = 0; a && i < a->element_count; ++i)
    if (a->elements[i].val_uint32 == 0) return true;
  return false;
}

}  // namespace

const char* const PeerNodeRccp::kQuorumFlagsLevelText = "2.5.0.0 (OXV 6, Linux) or 2.4.8.0 (OXV 5.3) or 2.3.12.0 (OXV 5.2)";

void PeerNodeRccp::assignNewNodeNumbers(vorn_rmf3v::RMVerUpd* vu, KVQTargetVector* targets) {
  // After a whole block of 512 was handed out in order, the search goes back to the low numbers
  // freed since.
  uint32_t last = (itsMaxNodeNumAllocated & 0x1ffu) == 0x1ffu && itsMaxNodeNumAllocated == itsLastNodeNumAssigned
                      ? 1
                      : itsLastNodeNumAssigned + 1;
  uint32_t max = itsMaxNodeNumAllocated;

  std::bitset<kMaxNodeNumber + 1> used;
  for (PeerNodeRcp* n : nodes()) {
    const int32_t k = n->getNodeNumber();
    if (k >= 1 && uint32_t(k) <= kMaxNodeNumber) used.set(size_t(k));
  }

  const int count = targets ? targets->getNumTargets() : 0;
  auto target = [&](int i) { return static_cast<HarvestInfo*>(targets->getTargetByIndex(i)); };
  bool unnumbered = false;
  for (int i = 0; i < count; ++i) {
    const uint32_t want = target(i)->getNodeNumber();
    if (want == 0) {
      unnumbered = true;
      continue;
    }
    // The caller's checks are not trusted: the number indexes the map.
    if (want > kMaxNodeNumber || used.test(want)) numberRefused(__LINE__);
    used.set(want);
  }

  if (unnumbered) {
    auto advance = [&] {
      while (last <= kMaxNodeNumber && used.test(last)) ++last;
    };
    for (int i = 0; i < count; ++i) {
      HarvestInfo* t = target(i);
      if (t->getNodeNumber() != 0) continue;
      if (last == 0) last = 1;
      advance();
      if (last > kMaxNodeNumber) {
        last = 1;
        advance();
        if (last > kMaxNodeNumber) numberRefused(__LINE__);
      }
      used.set(last);
      t->setNodeNumber(last);
      if (last > max) max = last;
    }
  }
  updNodeNumberInfo(vu, max, last);
}

void PeerNodeRccp::updNodeNumberInfo(vorn_rmf3v::RMVerUpd* vu, uint32_t maxAllocated, uint32_t lastAssigned) {
  vorn_rmf::rm_attribute_value v[2] = {{1, VN_UINT32, {}}, {2, VN_UINT32, {}}};
  v[0].rm_value.val_uint32 = maxAllocated;
  v[1].rm_value.val_uint32 = lastAssigned;
  vu->chgClass(kNodeClassObj, v, 2, nullptr);
}

void PeerNodeRccp::addNode(vorn_rmf3v::RMVerUpd* vu, const char* hostName, const vn_resource_handle_t* rh,
                           uint64_t nodeId, int32_t nodeNumber, const char* codeLevel, const vn_binary_t* publicKey,
                           const vn_array_t* hostNames, uint32_t isQuorumNode, uint32_t isPreferredGSGL) {
  OneElement number, id;
  number.e[0].val_uint32 = uint32_t(nodeNumber);
  id.e[0].val_uint64 = nodeId;
  vorn_rmf::rm_attribute_value v[9] = {{0, VN_CHAR_PTR, {}},         {3, VN_UINT32_ARRAY, {}},
                                       {4, VN_UINT64_ARRAY, {}},     {1, VN_RSRC_HANDLE_PTR, {}},
                                       {5, VN_CHAR_PTR, {}},         {7, VN_BINARY_PTR, {}},
                                       {8, VN_CHAR_PTR_ARRAY, {}},   {10, VN_UINT32, {}},
                                       {11, VN_UINT32, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>(hostName ? hostName : cu_ptr_empty_char_1);
  v[1].rm_value.ptr_array = number.ptr();
  v[2].rm_value.ptr_array = id.ptr();
  v[3].rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(rh);
  v[4].rm_value.ptr_char = const_cast<char*>(codeLevel ? codeLevel : cu_ptr_empty_char_1);
  v[5].rm_value.ptr_binary = const_cast<vn_binary_t*>(publicKey ? publicKey : cu_ptr_empty_binary_1);
  v[6].rm_value.ptr_array = const_cast<vn_array_t*>(hostNames ? hostNames : cu_ptr_empty_array_1);
  v[7].rm_value.val_uint32 = isQuorumNode;
  v[8].rm_value.val_uint32 = isPreferredGSGL;
  vu->addResource(kNodeClassObj, rh, v, 9, nullptr);
}

void PeerNodeRccp::removeNode(vorn_rmf3v::RMVerUpd* vu, const vn_resource_handle_t* rh) {
  vu->delResource(kNodeClassObj, rh, nullptr);
}

void PeerNodeRccp::proposeQuorumType(vorn_rmf3v::RMVerUpd* vu, uint32_t type) {
  vorn_rmf::rm_attribute_value v{8, VN_UINT32, {}};
  v.rm_value.val_uint32 = type;
  vu->chgClass(kNodeClassObj, &v, 1, nullptr);
}

void PeerNodeRccp::proposeQuorumGroupName(vorn_rmf3v::RMVerUpd* vu, const char* name) {
  vorn_rmf::rm_attribute_value v{9, VN_CHAR_PTR, {}};
  v.rm_value.ptr_char = const_cast<char*>(name ? name : cu_ptr_empty_char_1);
  vu->chgClass(kNodeClassObj, &v, 1, nullptr);
}

cu_error_t* PeerNodeRccp::quorumAndPreferredGSGLNodesSupported(uint32_t codeLevel, uint32_t isQuorumNode,
                                                               uint32_t isPreferredGSGL, const vn_array_t* quorumFlags,
                                                               const vn_array_t* preferredFlags) {
  if (compareVORNVersions(codeLevel, 0x02050000u, 0) >= 0) return nullptr;
  int msg = 0;
  if (isQuorumNode == 0)
    msg = kMsgNonQuorum;
  else if (isPreferredGSGL == 0)
    msg = kMsgNonPreferred;
  else if (anyZero(quorumFlags))
    msg = kMsgNonQuorum;
  else if (anyZero(preferredFlags))
    msg = kMsgNonPreferred;
  if (!msg) return nullptr;
  return pkg_error(kErrFlags, msg, "PeerNodeRccp::quorumAndPreferredGSGLNodesSupported", __LINE__, kSource, nullptr,
                   kQuorumFlagsLevelText);
}

}  // namespace domainrm
