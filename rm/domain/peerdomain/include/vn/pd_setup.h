// A domain's file space on this node and the two class actions that place or remove a domain's
// committed configuration here ("InitConfig", "RemoveConfig").
//
// The set-up and clean-up calls themselves are members of the class control point
// (PeerDomainRccp::setupDomainLocal / cleanupDomainLocal, declared with the class):
//   setupDomainLocal(includeLocal, name, rh, localNodeNumber, activeVersionPacked, &vu)
//     makes "/var/vn/<id>" with its folders; for a member also the name link "/var/vn/<name>",
//     the domain list entry and "cfg/nodedef.cfg". *vu (when asked) gets a new version-update
//     object the caller deletes. Throws; what it made (list entry too) is removed again first,
//     so after a failure the caller has nothing to clean up. An identifier the list already
//     holds is refused before anything is made ("addDomainDefn", EEXIST).
//   cleanupDomainLocal(includeLocal, name, rh)
//     removes what the set-up made; never throws (failures are traced).
// The values checked here come from other nodes and from clients.
#ifndef VN_PD_SETUP_H
#define VN_PD_SETUP_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vn/cu_types.h"
#include "vn/rmf3v.h"

namespace domainrm {

// The folders of a domain under "/var/vn/<id>", in the order they are made, with their modes
// (the first, "", is the domain folder itself).
struct PdSubdir {
  const char* path;
  mode_t mode;
};
constexpr int numSubdirs = 21;
extern const PdSubdir peerdomain_subdirs[numSubdirs];

namespace pdsetup {

// A line into the trace's info category (the debug category is off in a daemon as it runs).
void traceInfo(const std::string& line);

// A domain name that may name "/var/vn/<name>": the creation's name rules and none of the run
// root's own folders or a domain identifier's form.
bool validDomainName(const char* name);
// A code level as the domain carries it: four dotted numbers 0 to 255, nothing else.
bool validVersionText(const char* text);

// The line "nodedef.cfg" holds: "<n> -------- -------- <id> <name> <n>\n".
std::string nodeDefLine(uint32_t nodeNumber, const char* domainId, const char* domainName);

// An "InitConfig" request once its elements are checked (pointers into the request).
struct InitConfigRequest {
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
  uint32_t nodeNumber = 0;
  const char* version = nullptr;
  uint32_t mixedVersions = 0;
  uint32_t tsPort = 0, gsPort = 0, kvqPort = 0;
  const vn_binary_t* cfg = nullptr;  // its own length counts
  uint32_t forceReplace = 0;
  uint32_t quorumType = 0;
};
// False for anything that is not a valid request (2632-010): fewer than 9 elements, or not of
// types text, handle, u32, text, u32 x4, binary (then u32 for each of 9-11 present); a null text,
// handle or binary; a stated length (element 9) other than the binary's; a bad name or version.
bool readInitConfigRequest(const vn_structured_data_t* in, InitConfigRequest& out);

// "RemoveConfig": exactly (text, handle), neither null.
struct RemoveConfigRequest {
  const char* domainName = nullptr;
  const vn_resource_handle_t* rh = nullptr;
};
bool readRemoveConfigRequest(const vn_structured_data_t* in, RemoveConfigRequest& out);

// Tests only: takes InitConfig's configuration in place of applying and committing it to the
// domain's registry. Unset in the daemon.
inline std::function<void(vorn_rmf3v::RMVerUpd* vu, const vn_binary_t* cfg)> initConfigApplySeam;

}  // namespace pdsetup
}  // namespace domainrm

#endif
