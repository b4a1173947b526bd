#include "vn/pd_nodeidmap.h"

namespace domainrm {

NodeIdMapCache::NodeIdMapCache(vorn_rmf3v::RMControlPoint& lock, Builder build) : lock_(lock), build_(std::move(build)) {}
NodeIdMapCache::~NodeIdMapCache() { PeerNodeRccp::freeNodeIdMap(map_); }
int NodeIdMapCache::lookupNodeNumber(uint64_t, uint32_t*) { return -1; }
std::optional<std::string> NodeIdMapCache::lookupNodeName(uint64_t) { return std::nullopt; }
void NodeIdMapCache::invalidate() {}
bool NodeIdMapCache::isCached() { return false; }
const NodeIdMap* NodeIdMapCache::mapLocked() { return map_; }

}  // namespace domainrm
