// Committing node changes: the peer-node class's callbacks while a version update is applied,
// committed or aborted on every node, and the list of node changes for the broker's domain
// node table.
#include <cstdlib>
#include <cstring>

#include "domainrm.h"
#include "vn/peernode.h"

namespace domainrm {

void PeerNodeRccp::newResourceApplied(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value*, uint32_t,
                                      const vn_structured_data_t*) {}
void PeerNodeRccp::newResourceCommitted(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value*, uint32_t,
                                        const vn_structured_data_t*) {}
void PeerNodeRccp::newResourceAborted(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value*, uint32_t,
                                      const vn_structured_data_t*) {}
void PeerNodeRccp::delResourceApplied(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void PeerNodeRccp::delResourceCommitted(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void PeerNodeRccp::delResourceAborted(const vn_resource_handle_t*, const vn_structured_data_t*) {}
void PeerNodeRccp::chgClassApplied(const vorn_rmf::rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void PeerNodeRccp::chgClassCommitted(const vorn_rmf::rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void PeerNodeRccp::chgClassAborted(const vorn_rmf::rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
void PeerNodeRccp::addNodeToChgList(di_table_op_t, uint64_t, uint32_t, const vn_array_t*) {}
void PeerNodeRccp::freeNodeChgList() {
  std::free(pItsChgNodeList);
  pItsChgNodeList = nullptr;
}
void PeerNodeRccp::chgKVQDomainDefn(di_table_op_t) {}
int PeerNodeRccp::accumulateNodeInfoChange(vorn_rmf3v::RMVerUpd*, const vn_resource_handle_t*, const char*,
                                           const char*, const vn_binary_t*) {
  return 0;
}
void PeerNodeRccp::setKVQDomainDefn(vorn_rmf::RMTree*) {}
int PeerNodeRccp::isVersionCompat(uint32_t) { return 1; }
void PeerNodeRcp::chgResourceApplied(const vorn_rmf::rm_attribute_value*, uint32_t, const vn_structured_data_t*) {}
vn_binary_t* PeerNodeRcp::getAndCopyPublicKey() { return nullptr; }

}  // namespace domainrm
