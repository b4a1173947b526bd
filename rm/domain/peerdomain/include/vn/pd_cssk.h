// The domain's shared key as the key switch sees it: the key files beside the live one and
// the data a shared-key proposal carries.
#ifndef VN_PD_CSSK_H
#define VN_PD_CSSK_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace domainrm {

class PeerDomainRcp;
// The domain's live key file "/var/vn/<id>/cfg/vn_cssk.kf" under the run root.
std::string csskLiveKeyFile(PeerDomainRcp* d);

// A shared-key proposal's data (big-endian): u32 node number and u32 iterator of the key's
// version, then the key marshalled as a typed key (type, version, length, bytes) up to the end.
struct CSSKData {
  uint32_t nodenum = 0;
  uint32_t iterator = 0;
  std::vector<uint8_t> marshalled;
  uint64_t version() const { return uint64_t(nodenum) << 32 | iterator; }
};
// False for anything shorter than the version and a typed key's header, or longer than a
// typed key can be; the key itself is checked when it is unmarshalled.
bool parseCSSKData(std::span<const uint8_t> data, CSSKData& out);
std::vector<uint8_t> buildCSSKData(uint32_t nodenum, uint32_t iterator, std::span<const uint8_t> marshalled);

}  // namespace domainrm

#endif
