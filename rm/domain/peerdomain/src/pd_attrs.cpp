// What the peer-node class's commits hand the domain resource: the active code level, the
// quorum type and group name, the group leader's node id, and the re-evaluations they start.
#include <cerrno>
#include <vector>

#include "domainrm.h"

namespace domainrm {

// The domain's row follows what this resource keeps; a row that cannot be written is traced
// (the resource stays right, the row is written again with the next change).
void PeerDomainRcp::writeRow(const char* const* cols, const vn_data_type_t* types, const vn_value_t* vals,
                             uint32_t n) {
  vorn_rmf::RMBaseTable* t = rccp_ ? rccp_->getTable() : nullptr;
  if (!t) return;
  try {
    t->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols, types, vals, n);
  } catch (const std::exception& e) {
    debugf(0, "PeerDomainRcp %s: row not written: %s", getName(), e.what());
  }
}

void PeerDomainRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                             vorn_rmf3v::RMAttributeValueResponse* rsp) {
  std::vector<vorn_rmf::rm_attribute_value> out;
  bool taken[3] = {};
  for (uint32_t i = 0; ids && i < n; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id > 2 || taken[id] || !testMonitoringFlag(id)) continue;
    taken[id] = true;
    vorn_rmf::rm_attribute_value a{id, VN_UINT32, {}};
    // Only the domain the node is online in has a quorum of its own.
    a.rm_value.val_uint32 = uint32_t(id == 0 ? opState_ : id == 1 ? 0 : this == pCurrentDomain ? opQuorumState_ : 2);
    out.push_back(a);
  }
  if (out.empty()) return;
  if (rsp)
    rsp->addValues(out.data(), uint32_t(out.size()));
  else
    notifyDynamicResourceAttrsModified(out.data(), uint32_t(out.size()));
}

uint64_t PeerDomainRcp::getGroupLeader() {
  DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr;
  const int number = p ? p->getGroupLeaderNodeNumber() : -1;
  std::lock_guard<std::mutex> lock(leaderM_);
  // Kept with the number it was found for: a new leader is looked up again.
  if (number < 0 || number == groupLeaderNum_ || !pPeerNodeRccp) return groupLeaderId_;
  if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByNodeNumber(number)) {
    groupLeaderId_ = r->getNodeId();
    groupLeaderNum_ = number;
  }
  return groupLeaderId_;
}

void PeerDomainRcp::setVORNActiveVersion(const char* version) {
  if (version) {
    activeVersion_ = version;
    if (vu_) vu_->setVORNActiveVersion(getVORNActiveVersionNum());
  }
  updMixedVersions(this);
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  if (version) {
    cols.push_back("VORNActiveVersion");
    types.push_back(VN_CHAR_PTR);
    vals.emplace_back().ptr_char = const_cast<char*>(activeVersion_.c_str());
  }
  cols.push_back("MixedVersions");
  types.push_back(VN_UINT32);
  vals.emplace_back().val_uint64 = 0;
  vals.back().val_uint32 = getMixedVersions();
  writeRow(cols.data(), types.data(), vals.data(), uint32_t(cols.size()));
}

void PeerDomainRcp::setQuorumType(uint32_t type) {
  quorumType_ = type;
  vn_value_t v{};
  v.val_uint32 = type;
  const char* col = "QuorumType";
  const vn_data_type_t t = VN_UINT32;
  writeRow(&col, &t, &v, 1);
}

void PeerDomainRcp::setQuorumGroupName(const char* name) { quorumGroupName_ = name ? name : ""; }

// The operational quorum's re-evaluation is not scheduled by anything yet: nothing to take back.
void PeerDomainRcp::unschedReEvalOpQuorumState() {}

// The quorum subsystem's evaluation (types, tie breakers, reservations) comes with the quorum
// room; until then the frame's re-evaluation is asked, which keeps the current state.
void PeerDomainRcp::updateOpQuorumState() { reEvaluateOpQuorum(this); }

// Responsiveness and blockage protection follow critical resources, which no room reports yet.
void PeerDomainRcp::updateCritRsrcProtection() { debugf(2, "updateCritRsrcProtection %s", getName()); }

}  // namespace domainrm
