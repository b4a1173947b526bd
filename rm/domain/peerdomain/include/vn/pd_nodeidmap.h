// A domain's cached node-id map (the name and number look-ups while the domain is not online):
// built on demand, looked up and invalidated under the owning resource's lock, so one thread
// never frees what another still reads; names are handed out as copies.
#ifndef VN_PD_NODEIDMAP_H
#define VN_PD_NODEIDMAP_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vn/rmf3v.h"

namespace domainrm {

struct NodeIdMap;  // the frame's (domainrm.h)

class NodeIdMapCache {
 public:
  // Builds the map to cache (with names; null: none), called with the lock held; may throw,
  // and the exception then passes on to the look-up. A domain resource passes one that takes
  // its version-update object and calls PeerNodeRccp::getNodeIdMap on its tree.
  using Builder = std::function<NodeIdMap*()>;

  // `lock`: the owner's lock (the domain resource's, re-entrant).
  NodeIdMapCache(vorn_rmf3v::RMControlPoint& lock, Builder build);
  ~NodeIdMapCache();
  NodeIdMapCache(const NodeIdMapCache&) = delete;
  NodeIdMapCache& operator=(const NodeIdMapCache&) = delete;

  // -1 when the node id is not in the map.
  int lookupNodeNumber(uint64_t nodeId, uint32_t* isQuorumNode = nullptr);
  // A copy of the node's name; none when absent or unnamed.
  std::optional<std::string> lookupNodeName(uint64_t nodeId);
  // Frees the cached map; the next look-up builds it again.
  void invalidate();
  bool isCached();

 private:
  const NodeIdMap* mapLocked();
  vorn_rmf3v::RMControlPoint& lock_;
  Builder build_;
  NodeIdMap* map_ = nullptr;
};

}  // namespace domainrm

#endif
