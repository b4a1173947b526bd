// What the peer-node room offers the rooms above it beside the class itself (declared with the
// frame's view of the neighbouring classes).
#ifndef VN_PEERNODE_H
#define VN_PEERNODE_H

namespace domainrm {

// Whether the local node's stored code level against the installed one asks for the
// node-information file to be written again: they differ, the stored one is below 2.3.1.0 and
// the installed one is not.
bool storedVersionWantsNodeFile(const char* stored, const char* installed);

}  // namespace domainrm

#endif
