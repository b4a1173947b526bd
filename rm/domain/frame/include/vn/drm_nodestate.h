// What the provider knows of every node number (member of the group, critical resources
// active, not connected to kvqd, in host membership), the quorum tests over those facts, and the
// back-off of a proposal that collides: the parts of the provider that need no group services.
#ifndef VN_DRM_NODESTATE_H
#define VN_DRM_NODESTATE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace domainrm {

// ---- Node-state bitmap ------------------------------------------------------------------

enum : uint8_t {
  NODESTATE_MEMBER = 0x01,           // the node's daemon is a member of the provider group
  NODESTATE_CRIT_RSRC = 0x02,        // critical resources active on the node
  NODESTATE_KVQ_NOT_CONNECTED = 0x04,  // the node's daemon is not connected to kvqd
  NODESTATE_HOST_MEMBER = 0x08,      // the node is in host membership
  NODESTATE_ANNOUNCED = NODESTATE_CRIT_RSRC | NODESTATE_KVQ_NOT_CONNECTED,  // what request 10 carries
};

// One byte per node number from 0 to maxNodeNumber() (-1 while empty), grown in steps of 64,
// guarded by mutex() (itsMutexForNodeState). A node number below 0 (-1 is "none") or above the
// bitmap is ignored by every call that does not grow it; the growing calls (setMembership,
// setHostMembership) ignore one below 0 or above kMaxNode. Ignored means: nothing stored, the
// tests answer as for a node the bitmap does not hold.
class NodeStateBitmap {
 public:
  // A provider's node number is 16 bits.
  static constexpr int32_t kMaxNode = 65535;

  std::mutex& mutex() const { return m_; }

  // These take the mutex themselves.
  void setMembership(int32_t node);       // grows, sets bit 0
  void setHostMembership(int32_t node);   // grows, sets bit 3
  void unsetMembership(int32_t node);     // clears bits 0, 1 and 2
  void unsetHostMembership(int32_t node); // clears bit 3
  int testMembership(int32_t node) const;
  int testHostMembership(int32_t node) const;
  int testCritRsrcActive(int32_t node) const;
  // 1 when bit 2 is clear or the node is not held.
  int testKVQConnected(int32_t node) const;
  // 1 when some node has both bit 3 and bit 1.
  int testAnyCritRsrcActiveAmongAll() const;
  int32_t maxNodeNumber() const;
  // Sets or clears `bits` of a held node: whether its byte changed (false for a node not held).
  bool changeBits(int32_t node, uint8_t bits, bool on, uint8_t* oldState = nullptr, uint8_t* newState = nullptr);
  // The join's start: the bitmap grown to hold this node, every byte cut to its host-membership
  // bit (the member bits come back as the join is approved), this node's bit 2 set when not
  // connected to kvqd and bit 1 with critical resources; the last announced bits 0.
  void resetForJoin(int32_t self, bool kvqConnected, bool critRsrc);
  // Request 10's byte for this node: bit 2 set or cleared by the connection first, then the
  // node's byte masked with bits 1 and 2 (0 when the node is not held).
  uint8_t announcementPayload(int32_t self, bool kvqConnected);
  // What a broadcast would announce: cur = this node's bits 1 and 2, last = the bits last
  // announced and approved; true when there is something (cur or last non-zero).
  bool broadcastWanted(int32_t self, uint8_t* cur, uint8_t* last) const;
  uint8_t lastSentNodeState() const;

  // An approved node-state announcement (request 10) of `node` with its payload byte:
  // `own` (this node's own, the proposal naming current providers) records the byte's bits 1 and
  // 2 as last sent. new = (cur without bits 1 and 2) | payload. This node's own announcement
  // whose new differs from cur is inconsistent: not stored, true returned (schedule a fresh
  // broadcast). A node not held (below 0, above kMaxNode) changes nothing. cur and new are
  // given back for the trace and for the node resource's update (bit 1 changed).
  bool applyAnnouncement(int32_t node, uint8_t payload, bool own, uint8_t* cur, uint8_t* newState);

  // Raw access, called with mutex() held. GetNodeState of a node not held is 0; SetNodeState
  // of one is ignored (false), else stores the byte (the previous one in *old).
  uint8_t GetNodeState(int32_t node) const;
  bool SetNodeState(int32_t node, uint8_t state, uint8_t* old = nullptr);
  // Grows the bitmap to ((node + 1) / 64 + 1) x 64 entries, zero-filled: 1 grown, 0 when the
  // node already fits, -1 ignored (below 0 or above kMaxNode). Mutex held. Allocation failure
  // throws RMOperError ("alloc_nodestate_space", "realloc", ENOMEM).
  int alloc_nodestate_space(int32_t node);
  // Mutex held.
  void setLastSentNodeState(uint8_t bits) { lastSent_ = bits; }

 private:
  bool holds(int32_t node) const { return node >= 0 && node <= maxNode_; }
  mutable std::mutex m_;
  std::vector<uint8_t> bits_;
  int32_t maxNode_ = -1;
  uint8_t lastSent_ = 0;
};

// ---- Quorum -----------------------------------------------------------------------------

enum : uint32_t { QUORUM_NORMAL = 0, QUORUM_QUICK = 1, QUORUM_OVERRIDE = 2, QUORUM_TRELS = 3 };

// What haveQuorum reads of the peer-node class and the current domain.
struct QuorumInputs {
  bool haveNodeClass = false;    // the peer-node class exists
  uint32_t quorumType = QUORUM_NORMAL;
  int32_t quorumNodes = 0;       // peer-node resources that are quorum nodes
  int32_t quorumMembers = 0;     // of them, members of the provider group (bit 0)
  bool haveCurrentDomain = false;
  int opQuorumState = 2;         // the current domain's operational quorum state (0 has quorum)
};

// haveQuorum's decision: no node class, 0; Normal and Quick: members + memberDelta >=
// (nodes + nodeDelta) / 2 + 1, or with the two-node special case exactly 2 nodes and 1
// member; Override and TRELS: a current domain whose operational quorum state is 0; else 0.
int haveQuorumOf(const QuorumInputs& in, int specialCase, int nodeDelta, int memberDelta);
// haveProposedQuorum's deltas: nodes = added - removed; members = added members - removed
// members (bit 0 of the bitmap, taking its mutex per node).
void proposedQuorumDeltas(const std::vector<int32_t>& added, const std::vector<int32_t>& removed,
                          const NodeStateBitmap& bitmap, int* nodeDelta, int* memberDelta);
// getMembershipState: 1 majority of the quorum nodes, 0 exactly half, -1 minority.
int membershipStateOf(int32_t quorumNodes, int32_t count);
// An approved operational-quorum announcement (request 9) is taken under Override and TRELS,
// and otherwise only while host membership holds exactly half the quorum nodes (state 0).
bool takeOpQuorumAnnouncement(uint32_t quorumType, int hostMembershipState);
// The announced state the node takes leads to haltOS when it is 2 (no quorum) and critical
// resources are active here.
bool opQuorumAnnouncementHalts(uint32_t state, bool critRsrcActive);

// ---- A proposal's collision back-off ----------------------------------------------------

// A proposal that collides (another protocol runs) is sent again after 100 ms plus 3 ms per
// group member, until 360 s of such delays were spent since the last completed protocol.
class ProposalBackoff {
 public:
  static constexpr int64_t kBudgetUs = 360'000'000;
  static constexpr int64_t kBaseDelayUs = 100'000;
  static constexpr int64_t kPerMemberUs = 3'000;
  // `sleep` waits the microseconds given (usleep in the daemon, a fake clock in tests).
  explicit ProposalBackoff(std::function<void(int64_t)> sleep) : sleep_(std::move(sleep)) {}

  static int64_t retryDelayUs(int members) { return kBaseDelayUs + kPerMemberUs * (members > 0 ? members : 0); }
  // Before a round after the first: sleeps the delay, spends it from the budget, counts the
  // retry; the delay is returned.
  int64_t beforeRetry(int members);
  // A collision may be sent again while budget is left (above 0).
  bool collisionMayRetry() const { return budgetUs_ > 0; }
  // A completed protocol (a wait result other than "send again") gives a fresh budget.
  void resetBudget() { budgetUs_ = kBudgetUs; }
  int64_t budgetUs() const { return budgetUs_; }
  int retries() const { return retries_; }

 private:
  std::function<void(int64_t)> sleep_;
  int64_t budgetUs_ = kBudgetUs;
  int retries_ = 0;
};

}  // namespace domainrm

#endif
