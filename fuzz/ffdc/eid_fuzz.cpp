// The identifier decoders and number routines on arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/fc_eid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) return 0;
  std::string s(reinterpret_cast<const char *>(data), size);
  s = s.c_str();  // up to the first NUL, as a C text
  int32_t local, version, location, fac, pri, v6;
  char slots[4 * FC_STACK_SLOT];
  uint32_t templ;
  struct timeval tv;
  unsigned char addr[16];
  int rc = fc_decode_eid_2(0, nullptr, s.c_str(), &local, &version, &location, slots, 4, &templ,
                           &fac, &pri, &tv, addr, &v6);
  // The outputs start uninitialised, so they are looked at only after a success.
  if (rc == FFDC_SUCCESS) {
    if (s.size() != FC_EID_LEN || version < 1 || version > 2 || location < 0 || location > 2)
      abort();
    // The facility is in syslog's shifted form, so the highest one is 23 << 3 = 184; priorities
    // run from 0 to 7.
    if (location == FC_LOC_SYSLOG && (fac < 0 || fac > 184 || pri < 0 || pri > 7)) abort();
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) abort();
  }
  char slot[FC_STACK_SLOT];
  fc_decode_eid(0, nullptr, s.c_str(), &local, &version, &location, slot, &templ, &tv, addr, &v6);
  char buf[8];
  uint64_t v = fc_a64l(s.c_str());
  if (fc_l64a_r(v, buf, 8) != 0) abort();
  // Only the low 36 bits must survive the round trip, six base-64 digits of 6 bits each; higher
  // bits of v are masked off before comparing.
  if (fc_a64l(buf) != (v & 0xFFFFFFFFFULL)) abort();
  fc_is_addr_ipv6_type(s.c_str());
  // The selector call is given no length, so texts under six characters are kept from it.
  if (s.size() >= 6) {
    fc_conv_base_64_selector(s.c_str(), &fac, &pri);
  }
  return 0;
}
