// The cached map belongs to its domain resource: every use of it, the build and the freeing
// included, runs under that resource's lock, and what leaves the lock is a copy.
#include "vn/pd_nodeidmap.h"

#include <mutex>

#include "domainrm.h"

namespace domainrm {

NodeIdMapCache::NodeIdMapCache(vorn_rmf3v::RMControlPoint& lock, Builder build) : lock_(lock), build_(std::move(build)) {}

NodeIdMapCache::~NodeIdMapCache() { PeerNodeRccp::freeNodeIdMap(map_); }

const NodeIdMap* NodeIdMapCache::mapLocked() {
  if (!map_ && build_) map_ = build_();
  return map_;
}

int NodeIdMapCache::lookupNodeNumber(uint64_t nodeId, uint32_t* isQuorumNode) {
  std::lock_guard<vorn_rmf3v::RMControlPoint> g(lock_);
  return PeerNodeRccp::lookupNodeNumber(mapLocked(), nodeId, isQuorumNode);
}

std::optional<std::string> NodeIdMapCache::lookupNodeName(uint64_t nodeId) {
  std::lock_guard<vorn_rmf3v::RMControlPoint> g(lock_);
  const char* name = PeerNodeRccp::lookupNodeName(mapLocked(), nodeId);
  if (!name) return std::nullopt;
  return std::string(name);
}

void NodeIdMapCache::invalidate() {
  std::lock_guard<vorn_rmf3v::RMControlPoint> g(lock_);
  PeerNodeRccp::freeNodeIdMap(map_);
  map_ = nullptr;
}

bool NodeIdMapCache::isCached() {
  std::lock_guard<vorn_rmf3v::RMControlPoint> g(lock_);
  return map_ != nullptr;
}

}  // namespace domainrm
