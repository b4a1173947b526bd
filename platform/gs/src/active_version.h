// The domain's active code version as gsd keeps it: the start value, request 783 and the
// value a new domain's gsds agree on.
#ifndef VN_GS_ACTIVE_VERSION_H
#define VN_GS_ACTIVE_VERSION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::gs {

// "V.R.M.F": four decimal fields of 0-255, nothing else. Packed one byte a field, V highest.
std::optional<uint32_t> parse_vrmf(std::string_view text);
std::string vrmf_text(uint32_t version);

// Reply codes of request 783 besides 0.
constexpr uint16_t kCompleteMalformed = 1;    // not "complete V.R.M.F"
constexpr uint16_t kCompleteBelowActive = 2;  // would lower the active version

// What request 783 (text "complete V.R.M.F") does against this gsd's active version: a higher
// version goes to the domain, the same one changes nothing, a lower one is refused.
struct Completion {
  uint16_t rc = 0;
  bool send = false;     // multicast `version`
  uint32_t version = 0;
  std::string say;       // the reply's text, at most 64 characters
};
Completion complete_request(std::string_view text, uint32_t active);

// The SYNC of a gsd without state carries the version it started with; a new domain takes
// the lowest of its members' (each runs the code of its own installed level). Blobs that do
// not hold one (a gsd that sent none) count for nothing; `own` is this gsd's.
std::string start_blob(uint32_t version);
uint32_t formation_version(uint32_t own, const std::vector<std::string>& blobs);

}  // namespace vn::gs

#endif
