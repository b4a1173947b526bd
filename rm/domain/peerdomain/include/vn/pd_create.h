// Creating a peer domain: a define request of ZRQ.PeerDomain, its attributes and options
// checked into what the later stages (settling the members, the commit) are given.
#ifndef VN_PD_CREATE_H
#define VN_PD_CREATE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_types.h"

namespace vorn_rmf {
struct rm_attribute_value;
}

namespace domainrm {

class KVQTargetVector;
class PeerDomainRccp;

// Defaults of a new domain.
constexpr uint32_t tsPortDef = 12347, gsPortDef = 12348, kvqPortDef = 657;
constexpr uint32_t kCreateFanoutDef = 32, kCreateFanoutMin = 16, kCreateFanoutMax = 2048;
constexpr uint32_t kCreateMaxNodeNumber = 2047;
constexpr size_t kDomainNameMax = 64;
// gsd's -Q takes 1 to 127 printable characters without blanks.
constexpr size_t kQuorumGroupNameMax = 127;
constexpr int32_t kCSSKRefreshDef = 86400, kCSSKRefreshMin = 30, kCSSKRefreshMax = 2592000;

// One given attribute as the new row will hold it; pointer values point into the request.
struct CreateColumn {
  const char* name = nullptr;
  vn_data_type_t type = VN_UNKNOWN;
  vn_value_t value{};
};

// The request once checked. Texts and numbers are copies; the arrays point into the request's
// options (valid for the call).
struct CreateRequest {
  std::string name;
  uint32_t tsPort = tsPortDef, gsPort = gsPortDef, kvqPort = kvqPortDef;
  uint32_t quorumType = 0;
  std::string quorumGroupName;  // empty when not given (the commit uses "QuorumMembership")
  uint32_t fanout = kCreateFanoutDef;
  uint32_t continueOnError = 0;
  const vn_array_t* names = nullptr;           // option 0: at least one name, none null
  const vn_array_t* numbers = nullptr;         // null when absent or empty: position + 1
  const vn_array_t* quorumFlags = nullptr;     // null when absent or empty: every node 1
  const vn_array_t* preferredFlags = nullptr;  // the same
  std::string csskTypeName = "CSSKTYPE_None";
  uint32_t csskType = 0;
  int32_t csskRefreshInterval = 0;
  uint32_t variety = 1;
  // The given attributes in request order; slot 0 is kept for ResourceHandle.
  std::vector<CreateColumn> columns;
  std::string locale;  // the client's message locale (LC_MESSAGES)

  uint32_t numNames() const { return names ? names->element_count : 0u; }
  uint32_t nodeNumberAt(uint32_t i) const { return numbers ? numbers->elements[i].val_uint32 : i + 1; }
  uint32_t quorumFlagAt(uint32_t i) const { return quorumFlags ? quorumFlags->elements[i].val_uint32 : 1u; }
  uint32_t preferredFlagAt(uint32_t i) const { return preferredFlags ? preferredFlags->elements[i].val_uint32 : 1u; }
};

// The attribute values in request order, then the required ones: null, or the first error (the
// caller releases it). `exists` says whether a domain of that name is defined here.
cu_error_t* checkCreateAttributes(const vorn_rmf::rm_attribute_value* v, uint32_t n,
                                  const std::function<bool(const char*)>& exists, CreateRequest* out);
// The options, then the shared-key defaults; fan-out 0 stays 0 here. Null, or the first error.
cu_error_t* checkCreateOptions(const vn_structured_data_t* opts, CreateRequest* out);
// Both, then fan-out 0 made the default: what the frame hands on.
cu_error_t* checkCreateRequest(const vorn_rmf::rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts,
                               const std::function<bool(const char*)>& exists, CreateRequest* out);

// The port registered for udp under a name other than `service`: *err (5, 2632-011);
// otherwise *err is left as it was.
void checkPort(uint32_t port, const char* service, cu_error_t** err);

// The checked request in one line of the trace (no node names: they are the client's text).
std::string describeCreateRequest(const CreateRequest& r);

// A quorum group name gsd takes: 1 to 127 printable characters, none a blank.
bool validQuorumGroupName(const char* s);

// Until the commit is built a creation ends after the members are settled: the rig's daemon
// build sets this, and the request then answers with the new handle (the settled members in
// the trace) having written nothing. Unset, the request fails with "not built", nothing changed.
inline std::atomic<bool> createEndsAfterSettling{false};

}  // namespace domainrm

#endif
