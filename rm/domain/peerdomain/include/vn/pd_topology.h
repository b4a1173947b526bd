// The topology of a domain: interfaces merged into communication groups (heartbeat networks),
// the three input files of the topology daemon written from them and the machine list its
// builder makes staged as the domain's versioned "machine.lst". The whole change runs through
// PeerDomainRccp::updateTopologyConfig (declared with the class); these are its parts, also
// for the creation's commit and the tests.
#ifndef VN_PD_TOPOLOGY_H
#define VN_PD_TOPOLOGY_H

#include <cstdint>
#include <string>
#include <vector>

#include "vn/domainrm_core.h"
#include "vn/rmf3v.h"

namespace domainrm {

struct NodeIdMap;

// Flags of a group record (as the interface records' low bits).
constexpr uint32_t CG_NEW = 0x1;
constexpr uint32_t CG_DELETED = 0x2;
constexpr uint32_t CG_CHANGED = 0x4;
constexpr uint32_t CG_KEPT = 0x8;  // named by an interface that is not heartbeated

// Bits of an interface's HeartbeatActive word.
// (set by harvesting, as the interface room names them: unusable 0x08000000, virtual 0x20000000).
constexpr uint32_t HB_ACTIVE = 0x1;
constexpr uint32_t HB_FLAGS_EXCLUDED = 0x10000000;  // never re-validated, grouped or compared
constexpr uint32_t HB_FLAGS_INVALID = 0x40000000;   // unusable or duplicated: in no file

// One communication group (a ZRQ.CommunicationGroup row or a change of one). The members point
// into the interface list; the group does not own them.
struct CGInfo {
  CGInfo* pNext = nullptr;
  std::string pName;
  uint32_t flags = 0;
  vn_resource_handle_t rh{};
  uint32_t sensitivity = 4;
  uint32_t period = 1;
  uint32_t useBroadcast = 1;
  uint32_t useSourceRouting = 1;
  std::string pNIMPath;  // empty: none
  std::string pNIMParameters;
  uint32_t priority = 1;
  std::vector<NetIfInfo*> members;
};
void freeCGInfo(CGInfo* list);

// The tuning values the topology daemon's file takes (class ZRQ.VORNParameters).
struct TopologyParams {
  int32_t tsFixedPriority = -1;
  uint32_t tsPinnedRegions = 0;
  int32_t tsLogSize = -1;
};

// Texts that reach the daemon's files or its command line.
// An interface or group name: 1-255 printable characters, no blank.
bool isTopologyWord(const char* s);
// The same for a record's text: an embedded NUL would cut it short when written.
bool isTopologyWord(const std::string& s);
// A code version: exactly four dotted decimal numbers 0-255.
bool isVersionText(const char* s);
// The number of a generated group name ("CG" then only digits, possibly none: 0); -1 for any
// other name and for a number that does not fit (such a name is skipped when numbering).
long generatedGroupNumber(const std::string& name);

// The three files' texts.
std::string clusterInfoText(const char* domainName, const char* domainId, int nodeNumber);
std::string tpvsInfoText(int tsPort, const TopologyParams& p);
// Stanzas of the groups with a member that is valid; ADAPTER lines for members whose node the
// map knows, ending in the node's IsQuorumNode. Sorts `groups` by priority and name. Throws
// RMOperError ("topology name", EINVAL) for a name that would not stay one word.
std::string topologyInfoText(CGInfo** groups, const NodeIdMap* map);

// Writes the three files into "/var/vn/<domainId>/cfg" (each written whole, or not at all),
// runs the builder (vntpvs -b ... [-l version]) and stages its "machine.new" as file 6 of `vu`;
// "machine.new" is removed whatever happens. A write's failure is RMOperError naming the call and
// errno; the builder's exit code other than 0 is 2632-058 (code 27) with its error output.
void writeTopologyFiles(vorn_rmf3v::RMVerUpd* vu, const char* domainName, const char* domainId, int nodeNumber,
                        int tsPort, const TopologyParams& params, CGInfo** groups, const NodeIdMap* map,
                        const char* version);

// The merge of interface and group changes into the committed configuration (`ifs`, `groups`:
// the tree's records; both taken over and freed): the groups settled, a partition refused with
// 2632-057 (code 26) before anything is queued. Queues the changes into `vu` (null: none) and
// returns the number of changes; the settled lists stay in *ifs / *groups for the files.
struct TopologyMerge {
  NetIfInfo* ifs = nullptr;
  CGInfo* groups = nullptr;
  ~TopologyMerge();
};
// `changedGroups` and updateTopologyConfig's changedCommGroups are CGInfo lists, its params a
// TopologyParams (null: the tree's).
int mergeTopology(TopologyMerge& m, NetIfInfo* changedIfs, CGInfo* changedGroups, int combineAllGroups,
                  vorn_rmf3v::RMVerUpd* vu);

// The tree's communication groups and parameters.
CGInfo* readCGInfo(vorn_rmf::RMTree* tree);
TopologyParams readTopologyParams(vorn_rmf::RMTree* tree);

}  // namespace domainrm

#endif
