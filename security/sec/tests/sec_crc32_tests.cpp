// The CRC against the published check values of the IEEE CRC-32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vn/sec_crc32.h"

namespace {

TEST(SecCrc32, KnownValuesAndRefusedArguments) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  } cases[] = {{"", 0x00000000u},
               {"a", 0xE8B7BE43u},
               {"abc", 0x352441C2u},
               {"123456789", 0xCBF43926u},
               {std::string("abc\0", 4), 0xA75D6850u},
               {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const Case& k : cases) {
    // The length comes from size(), so the 0 byte in the four-byte "abc" case is part of the sum
    // and gives another value than plain "abc".
    sec_buffer_desc b{int32_t(k.bytes.size()), const_cast<char*>(k.bytes.data())};
    // Starts at 1 because the empty input must give 0, which an unwritten result would otherwise
    // imitate.
    uint32_t crc = 1;
    EXPECT_EQ(sec_crc32(&b, &crc), 0);
    EXPECT_EQ(crc, k.crc) << k.bytes;
  }
  uint32_t crc = 0;
  // A null value is refused with length 3 but accepted with length 0.
  sec_buffer_desc neg{-1, const_cast<char*>("x")}, novalue{3, nullptr}, empty{0, nullptr};
  EXPECT_EQ(sec_crc32(&neg, &crc), 4);
  EXPECT_EQ(sec_crc32(&novalue, &crc), 4);
  EXPECT_EQ(sec_crc32(nullptr, &crc), 4);
  EXPECT_EQ(sec_crc32(&empty, nullptr), 4);
  EXPECT_EQ(sec_crc32(&empty, &crc), 0);
}

}  // namespace
