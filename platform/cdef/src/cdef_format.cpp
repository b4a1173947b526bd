// Name tables of the class-definition format and its checksum.
#include "vn/cdef_format.h"

namespace vn::cdef {

namespace {
// Callers get spans straight into these arrays, so they need the static lifetime that namespace
// scope gives them. kNoQuorumActions has no entry, so a lookup by name cannot produce it.
constexpr NamedBit kClassProps[] = {
    {"HasIWAccess", HasIWAccess},       {"HasResources", HasResources},
    {"CanControl", CanControl},         {"CanDefine", CanDefine},
    {"JoinPhase0", JoinPhase0},         {"JoinPhase1", JoinPhase1},
    {"HasConstraints", HasConstraints}, {"KVQElectCoord", KVQElectCoord},
    {"SupportsMove", SupportsMove},     {"CanBatchDefine", CanBatchDefine},
    {"CanBatchUndefine", CanBatchUndefine}, {"CanBatchSetAttr", CanBatchSetAttr},
    {"MtypDivided", MtypDivided},       {"MtypCentral", MtypCentral},
    {"MtypGlobal", MtypGlobal},         {"QryReqsMonitoring", QryReqsMonitoring},
};
constexpr NamedBit kPattrProps[] = {
    {"ReadOnly", PA_ReadOnly}, {"ReqdForDefine", PA_ReqdForDefine},
    {"InvalForDefine", PA_InvalForDefine}, {"OptForDefine", PA_OptForDefine},
    {"Select", PA_Select}, {"Public", PA_Public},
};
constexpr NamedBit kDattrProps[] = {{"Public", DA_Public}};
constexpr NamedBit kActionProps[] = {{"LongRun", AC_LongRun}, {"Public", AC_Public}};
// A letter's position is its bit number, so reordering the string changes the meaning of stored
// permissions: 'q' gives 0x1, 's' gives 0x40 and 'x' gives 0x200.
constexpr char kPermLetters[] = "qlevdcsoax";
}  // namespace

std::span<const NamedBit> class_properties() { return kClassProps; }
std::span<const NamedBit> pattr_properties() { return kPattrProps; }
std::span<const NamedBit> dattr_properties() { return kDattrProps; }
std::span<const NamedBit> action_properties() { return kActionProps; }

uint32_t permission_bit(char letter) {
  for (int i = 0; kPermLetters[i]; i++)
    if (kPermLetters[i] == letter) return 1u << i;
  // Zero marks an unknown letter, as a known one yields a nonzero bit.
  return 0;
}

uint32_t checksum(std::span<const uint8_t> image, Order o) {
  if (image.size() < 8) return 0;
  uint32_t len = load_u32(image.data(), o);
  uint32_t sum = len;
  // The length word does not count itself, and the further 4 bytes taken off are the checksum
  // word. A length of 76 gives 18 words, at offsets 8 to 79.
  size_t words = len >= 4 ? (len - 4) / 4 : 0;
  size_t room = (image.size() - 8) / 4;
  // The length comes from the image itself, so the count is cut to what the buffer really holds.
  if (words > room) words = room;
  for (size_t i = 0; i < words; i++) sum ^= load_u32(image.data() + 8 + 4 * i, o);
  return sum;
}

}  // namespace vn::cdef
