// What the peer-node room offers the rooms above it beside the class itself (declared with the
// frame's view of the neighbouring classes).
#ifndef VN_PEERNODE_H
#define VN_PEERNODE_H

namespace vorn_rmf {
class RMTree;
}

namespace domainrm {

// Whether the local node's stored code level against the installed one asks for the
// node-information file to be written again: they differ, the stored one is below 2.3.1.0 and
// the installed one is not.
bool storedVersionWantsNodeFile(const char* stored, const char* installed);

// ---- Node lists ----
struct NodeList;
struct NetIfInfo;
// Each interface goes to the head of the interface list of the first entry with its node id;
// interfaces of nodes the list does not hold are freed.
void attachNetIfInfo(NodeList* list, NetIfInfo* all);
// The interfaces of the tree matching the selection, through the interface class (an
// RMOperError naming `caller` when there is none).
NetIfInfo* readTreeNetIfs(vorn_rmf::RMTree* tree, const char* select, const char* caller);
// ---- end of node lists ----

}  // namespace domainrm

#endif
