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

// The request once checked. Texts and numbers are copies; the two flag arrays also point into
// the request's options (valid for the call) for the code-level check of the flags.
struct CreateRequest {
  std::string name;
  uint32_t tsPort = tsPortDef, gsPort = gsPortDef, kvqPort = kvqPortDef;
  uint32_t quorumType = 0;
  std::string quorumGroupName;  // empty when not given (the commit uses "QuorumMembership")
  uint32_t fanout = kCreateFanoutDef;
  uint32_t continueOnError = 0;
  std::vector<std::string> names;        // at least one
  std::vector<uint32_t> numbers;         // empty: position + 1
  std::vector<uint32_t> quorumFlags;     // empty: every node a quorum node
  std::vector<uint32_t> preferredFlags;  // empty: every node preferred
  const vn_array_t* quorumFlagArray = nullptr;      // null when absent or empty
  const vn_array_t* preferredFlagArray = nullptr;   // null when absent or empty
  std::string csskTypeName = "CSSKTYPE_None";
  uint32_t csskType = 0;
  int32_t csskRefreshInterval = 0;
  uint32_t variety = 1;
  // The given attributes in request order; slot 0 is kept for ResourceHandle.
  std::vector<CreateColumn> columns;
  std::string locale;  // the client's message locale (LC_MESSAGES)

  uint32_t nodeNumberAt(size_t i) const { return i < numbers.size() ? numbers[i] : uint32_t(i + 1); }
  uint32_t quorumFlagAt(size_t i) const { return i < quorumFlags.size() ? quorumFlags[i] : 1u; }
  uint32_t preferredFlagAt(size_t i) const { return i < preferredFlags.size() ? preferredFlags[i] : 1u; }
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

// A quorum group name gsd takes: 1 to 127 printable characters, none a blank.
bool validQuorumGroupName(const char* s);

// Until the commit is built a creation ends after the members are settled: the rig's daemon
// build sets this, and the request then answers with the new handle (the settled members in
// the trace) having written nothing. Unset, the request fails with "not built", nothing changed.
inline std::atomic<bool> createEndsAfterSettling{false};

}  // namespace domainrm

#endif
