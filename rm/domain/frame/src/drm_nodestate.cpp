// The node-state bitmap, the quorum decisions and the collision back-off of a proposal.
#include "vn/drm_nodestate.h"

#include <cerrno>
#include <new>

#include "vn/domainrm_core.h"
#include "vn/rmf_errors.h"

namespace domainrm {

// ---- Bitmap -----------------------------------------------------------------------------

int NodeStateBitmap::alloc_nodestate_space(int32_t node) {
  if (node < 0 || node > kMaxNode) return -1;
  if (node <= maxNode_) return 0;
  const size_t entries = size_t((node + 1) / 64 + 1) * 64;
  try {
    bits_.resize(entries, 0);
  } catch (const std::bad_alloc&) {
    throw vorn_rmf::RMOperError("alloc_nodestate_space", __LINE__, __FILE__, "realloc", ENOMEM);
  }
  maxNode_ = int32_t(entries) - 1;
  return 1;
}

uint8_t NodeStateBitmap::GetNodeState(int32_t node) const { return holds(node) ? bits_[size_t(node)] : 0; }

bool NodeStateBitmap::SetNodeState(int32_t node, uint8_t state, uint8_t* old) {
  if (!holds(node)) return false;
  if (old) *old = bits_[size_t(node)];
  bits_[size_t(node)] = state;
  return true;
}

void NodeStateBitmap::setMembership(int32_t node) {
  std::lock_guard<std::mutex> g(m_);
  if (alloc_nodestate_space(node) < 0) return;
  bits_[size_t(node)] |= NODESTATE_MEMBER;
}

void NodeStateBitmap::setHostMembership(int32_t node) {
  std::lock_guard<std::mutex> g(m_);
  if (alloc_nodestate_space(node) < 0) return;
  bits_[size_t(node)] |= NODESTATE_HOST_MEMBER;
}

void NodeStateBitmap::unsetMembership(int32_t node) {
  std::lock_guard<std::mutex> g(m_);
  if (holds(node)) bits_[size_t(node)] &= uint8_t(~(NODESTATE_MEMBER | NODESTATE_ANNOUNCED));
}

void NodeStateBitmap::unsetHostMembership(int32_t node) {
  std::lock_guard<std::mutex> g(m_);
  if (holds(node)) bits_[size_t(node)] &= uint8_t(~NODESTATE_HOST_MEMBER);
}

int NodeStateBitmap::testMembership(int32_t node) const {
  std::lock_guard<std::mutex> g(m_);
  return (GetNodeState(node) & NODESTATE_MEMBER) ? 1 : 0;
}

int NodeStateBitmap::testHostMembership(int32_t node) const {
  std::lock_guard<std::mutex> g(m_);
  return (GetNodeState(node) & NODESTATE_HOST_MEMBER) ? 1 : 0;
}

int NodeStateBitmap::testCritRsrcActive(int32_t node) const {
  std::lock_guard<std::mutex> g(m_);
  return (GetNodeState(node) & NODESTATE_CRIT_RSRC) ? 1 : 0;
}

int NodeStateBitmap::testKVQConnected(int32_t node) const {
  std::lock_guard<std::mutex> g(m_);
  return (GetNodeState(node) & NODESTATE_KVQ_NOT_CONNECTED) ? 0 : 1;
}

int NodeStateBitmap::testAnyCritRsrcActiveAmongAll() const {
  std::lock_guard<std::mutex> g(m_);
  for (uint8_t b : bits_)
    if ((b & (NODESTATE_HOST_MEMBER | NODESTATE_CRIT_RSRC)) == (NODESTATE_HOST_MEMBER | NODESTATE_CRIT_RSRC))
      return 1;
  return 0;
}

int32_t NodeStateBitmap::maxNodeNumber() const {
  std::lock_guard<std::mutex> g(m_);
  return maxNode_;
}

bool NodeStateBitmap::changeBits(int32_t node, uint8_t bits, bool on, uint8_t* oldState, uint8_t* newState) {
  std::lock_guard<std::mutex> g(m_);
  if (!holds(node)) return false;
  uint8_t& b = bits_[size_t(node)];
  const uint8_t was = b;
  b = on ? uint8_t(b | bits) : uint8_t(b & ~bits);
  if (oldState) *oldState = was;
  if (newState) *newState = b;
  return b != was;
}

void NodeStateBitmap::resetForJoin(int32_t self, bool kvqConnected, bool critRsrc) {
  std::lock_guard<std::mutex> g(m_);
  alloc_nodestate_space(self);
  // The member bits come back as the join is approved.
  for (uint8_t& b : bits_) b &= NODESTATE_HOST_MEMBER;
  if (holds(self)) {
    if (!kvqConnected) bits_[size_t(self)] |= NODESTATE_KVQ_NOT_CONNECTED;
    if (critRsrc) bits_[size_t(self)] |= NODESTATE_CRIT_RSRC;
  }
  lastSent_ = 0;
}

uint8_t NodeStateBitmap::announcementPayload(int32_t self, bool kvqConnected) {
  std::lock_guard<std::mutex> g(m_);
  if (!holds(self)) return 0;
  uint8_t& b = bits_[size_t(self)];
  b = kvqConnected ? uint8_t(b & ~NODESTATE_KVQ_NOT_CONNECTED) : uint8_t(b | NODESTATE_KVQ_NOT_CONNECTED);
  return b & NODESTATE_ANNOUNCED;
}

bool NodeStateBitmap::broadcastWanted(int32_t self, uint8_t* cur, uint8_t* last) const {
  std::lock_guard<std::mutex> g(m_);
  const uint8_t c = GetNodeState(self) & NODESTATE_ANNOUNCED;
  if (cur) *cur = c;
  if (last) *last = lastSent_;
  return c != 0 || lastSent_ != 0;
}

uint8_t NodeStateBitmap::lastSentNodeState() const {
  std::lock_guard<std::mutex> g(m_);
  return lastSent_;
}

bool NodeStateBitmap::applyAnnouncement(int32_t node, uint8_t payload, bool own, uint8_t* cur, uint8_t* newState) {
  std::lock_guard<std::mutex> g(m_);
  if (own) lastSent_ = payload & NODESTATE_ANNOUNCED;
  const uint8_t c = GetNodeState(node);
  const uint8_t n = uint8_t((c & ~NODESTATE_ANNOUNCED) | payload);
  if (cur) *cur = c;
  if (newState) *newState = n;
  if (own && n != c) return true;
  SetNodeState(node, n);
  return false;
}

// ---- Quorum -----------------------------------------------------------------------------

int haveQuorumOf(const QuorumInputs& in, int specialCase, int nodeDelta, int memberDelta) {
  int result = 0;
  if (!in.haveNodeClass) {
    result = 0;
  } else if (in.quorumType == QUORUM_NORMAL || in.quorumType == QUORUM_QUICK) {
    const int nodes = in.quorumNodes + nodeDelta;
    const int members = in.quorumMembers + memberDelta;
    debugf(3, "haveQuorum: nodes=%d members=%d", nodes, members);
    result = (members >= nodes / 2 + 1 || (nodes == 2 && specialCase && members == 1)) ? 1 : 0;
  } else if (in.quorumType == QUORUM_OVERRIDE || in.quorumType == QUORUM_TRELS) {
    result = (in.haveCurrentDomain && in.opQuorumState == 0) ? 1 : 0;
  }
  debugf(3, "haveQuorum: type=%u result=%d", in.quorumType, result);
  return result;
}

void proposedQuorumDeltas(const std::vector<int32_t>& added, const std::vector<int32_t>& removed,
                          const NodeStateBitmap& bitmap, int* nodeDelta, int* memberDelta) {
  int members = 0;
  for (int32_t n : added) members += bitmap.testMembership(n);
  for (int32_t n : removed) members -= bitmap.testMembership(n);
  if (nodeDelta) *nodeDelta = int(added.size()) - int(removed.size());
  if (memberDelta) *memberDelta = members;
}

int membershipStateOf(int32_t quorumNodes, int32_t count) {
  if (count >= quorumNodes / 2 + 1) return 1;
  if (2 * int64_t(count) == quorumNodes) return 0;
  return -1;
}

bool takeOpQuorumAnnouncement(uint32_t quorumType, int hostMembershipState) {
  return quorumType == QUORUM_OVERRIDE || quorumType == QUORUM_TRELS || hostMembershipState == 0;
}

bool opQuorumAnnouncementHalts(uint32_t state, bool critRsrcActive) { return state == 2 && critRsrcActive; }

// ---- Back-off ---------------------------------------------------------------------------

int64_t ProposalBackoff::beforeRetry(int members) {
  const int64_t d = retryDelayUs(members);
  if (sleep_) sleep_(d);
  budgetUs_ -= d;
  ++retries_;
  return d;
}

}  // namespace domainrm
