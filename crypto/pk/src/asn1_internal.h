// One DER/BER element header, read with every length checked before it is used.
#ifndef VN_ZOLT_ASN1_INTERNAL_H
#define VN_ZOLT_ASN1_INTERNAL_H

#include <cstdint>

namespace zolt::asn1 {

struct Header {
  uint8_t tag;
  bool indefinite;
  int32_t len;             // content length (0 for the indefinite form)
  int32_t hdr;             // header length
  const uint8_t* content;  // content start
};

// False when the tag and length octets do not lie within [p, end) or the length exceeds
// 31 bits. The content itself is not checked against end.
bool read_header(const uint8_t* p, const uint8_t* end, Header* h);

}  // namespace zolt::asn1

#endif
