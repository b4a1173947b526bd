// The trusted host list of the domain's nodes and the node-information file: host tokens of
// every node's names and addresses merged into the security library's list, and the map of
// the nodes this node knows in each of its domains that the security subsystem reads.
#ifndef VN_DRM_THL_H
#define VN_DRM_THL_H

#include <cstdint>
#include <string>

#include "vn/rmf3v.h"
#include "vn/sec_thl.h"

namespace domainrm {

class PeerNodeRcp;
class PeerDomainRcp;
class PeerDomainRccp;
struct NodeList;

// Host tokens for every node of the domain's configuration tree.
void updDomainTHL(vorn_rmf3v::RMVerUpd* vu);
// Host tokens for one node, read from the control point's tree.
void updNodeTHL(PeerNodeRcp* node);
// Removes the token of that address; the result is ignored.
void delNetIfTHL(const char* addr);
// Merges the listing into the list; RMOperError naming "sec_upd_thl_from_list" on a failure.
void updateTHL(sec_thlist_t list);
// Rewrites "/var/vn/cfg/vnsec.nodeinfo" from every domain of the class.
void genSecNodeFile(PeerDomainRccp* rccp);

// A token of the key for a name or a numeric address appended to *tokens; a name with a blank or
// control character, or an address text that is not plain, is left out. RMOperError naming
// "sec_add_host_token_to_list" when it cannot be added.
void addHostToken(const char* id, const vn_binary_t* key, sec_thlist_t* tokens);
// The tokens of the list's nodes with keys (their first name, their usable addresses) appended
// to *tokens (a name with a blank or control character, or an address that is not numeric, is
// left out); RMOperError naming "sec_add_host_token_to_list" when one cannot be added.
void addNodeListTokens(const NodeList* nodes, sec_thlist_t* tokens);

// The domains of the node file: a growable array (8 entries at first, doubled when full).
struct DomainList {
  struct Entry {
    PeerDomainRcp* domain;
    uint64_t version;  // the committed configuration version
    NodeList* nodes;
  };
  uint32_t count = 0;
  uint32_t capacity = 0;
  Entry* entries = nullptr;
};
// Appends the domain (the class enumeration's callback); 1 to go on.
int accumDomains(DomainList* list, PeerDomainRcp* domain, int);
// Higher low 32 bits of the version first.
int cmpDomainListEntries(const void* a, const void* b);
// The file's records of the sorted domains' nodes (node id 0 passed over), each node once: the
// first domain that holds it names the later ones too, whose entries of it get node id 0.
// Names with blanks or control characters and addresses that are not numeric are left out.
std::string nodeFileText(DomainList& domains, uint64_t localNodeId);

}  // namespace domainrm

#endif
