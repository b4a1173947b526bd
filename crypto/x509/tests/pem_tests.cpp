// Base64 and the ASCII armour: RFC 4648 vectors, the armour's exact layout and size rules,
// the reader's structural checks, and certificates armoured by the openssl command.
#include <cstring>

#include "util.h"

using namespace x509test;

namespace {

std::string b64(const std::string& in) {
  std::string out((size_t)Zolt_encodeBase64(in.data(), (int32_t)in.size(), nullptr), '\0');
  int32_t n = Zolt_encodeBase64(in.data(), (int32_t)in.size(), out.data());
  out.resize((size_t)n);
  return out;
}

std::string unb64(const std::string& in) {
  std::string out((size_t)Zolt_decodeBase64(in.c_str(), -1, nullptr) + 3, '\0');
  int32_t n = Zolt_decodeBase64(in.c_str(), (int32_t)in.size(), reinterpret_cast<uint8_t*>(out.data()));
  out.resize((size_t)n);
  return out;
}

std::string armour(const Bytes& data, const char* label) {
  int32_t need = -Zolt_encodeASCIIArmor(data.data(), (int32_t)data.size(), label, nullptr, 0);
  std::string out((size_t)need, '\0');
  EXPECT_EQ(need, Zolt_encodeASCIIArmor(data.data(), (int32_t)data.size(), label, out.data(), need));
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

}  // namespace

TEST(ZoltBase64, Rfc4648Section10Vectors) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.coded, b64(c.plain)) << c.plain;
    EXPECT_EQ(c.plain, unb64(c.coded)) << c.coded;
    EXPECT_EQ(4 * (((int32_t)std::strlen(c.plain) + 2) / 3), Zolt_encodeBase64(c.plain, (int32_t)std::strlen(c.plain), nullptr));
  }
}

TEST(ZoltBase64, DecodingSkipsWhatIsNotInTheAlphabet) {
  EXPECT_EQ("foobar", unb64("Zm9v\r\nYm\tFy"));
  EXPECT_EQ("foob", unb64("Zm9vYg"));  // padding not required
  EXPECT_EQ("fo", unb64(" Z m 8 = "));
  // Size estimate without output.
  EXPECT_EQ(0, Zolt_decodeBase64("Zm8", 3, nullptr));
  EXPECT_EQ(4, Zolt_decodeBase64("Zm9vYg==", 8, nullptr));
  EXPECT_EQ(5, Zolt_decodeBase64("Zm9vYmE=", 8, nullptr));
  EXPECT_EQ(6, Zolt_decodeBase64("Zm9vYmFy", -1, nullptr));
}

TEST(ZoltBase64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += (char)i;
  for (size_t n = 0; n <= all.size(); n += 17) EXPECT_EQ(all.substr(0, n), unb64(b64(all.substr(0, n))));
}

TEST(ZoltArmour, LayoutAndLineLengths) {
  const struct {
    size_t bytes;
    int lines;
  } cases[] = {{0, 0}, {1, 1}, {54, 1}, {55, 2}, {108, 2}, {109, 3}};
  for (const auto& c : cases) {
    Bytes data(c.bytes, 0xA5);
    std::string text = armour(data, "TEST");
    const std::string head = "-----BEGIN TEST-----\r\n", foot = "-----END TEST-----\r\n";
    ASSERT_EQ(0u, text.find(head)) << c.bytes;
    ASSERT_EQ(text.size() - foot.size(), text.rfind(foot)) << c.bytes;
    std::string body = text.substr(head.size(), text.size() - head.size() - foot.size());
    if (c.lines == 0) {
      EXPECT_EQ("", body);  // no empty line between the label lines
      continue;
    }
    int lines = 0;
    for (size_t at = 0; at < body.size(); lines++) {
      size_t e = body.find("\r\n", at);
      ASSERT_NE(std::string::npos, e);
      size_t len = e - at;
      if (at + len + 2 < body.size()) {
        EXPECT_EQ(72u, len);
      }
      at = e + 2;
    }
    EXPECT_EQ(c.lines, lines) << c.bytes;
  }
  EXPECT_EQ("-----BEGIN -----\r\nAQID\r\n-----END -----\r\n", armour(Bytes{1, 2, 3}, ""));
}

TEST(ZoltArmour, TooSmallOutputWritesNothing) {
  Bytes data(10, 1);
  int32_t need = -Zolt_encodeASCIIArmor(data.data(), 10, "X", nullptr, 0);
  std::string out((size_t)need, '#');
  EXPECT_EQ(-need, Zolt_encodeASCIIArmor(data.data(), 10, "X", out.data(), need - 1));
  EXPECT_EQ(std::string((size_t)need, '#'), out);
}

TEST(ZoltArmour, ReadsBackWhatItWrites) {
  Bytes data;
  for (int i = 0; i < 300; i++) data.push_back((uint8_t)(i * 7));
  std::string text = armour(data, "CERTIFICATE") + "trailing";
  const char* label = nullptr;
  int32_t labelLen = 0;
  const char* end = nullptr;
  // The bound counts the body with its line ends: 400 characters and 5 CR LF pairs.
  const int32_t bound = 3 * ((400 + 10 + 3) / 4);
  EXPECT_EQ(-bound, Zolt_decodeASCIIArmor(text.c_str(), &label, &labelLen, &end, nullptr, 0));
  Bytes out((size_t)bound);
  EXPECT_EQ(-bound, Zolt_decodeASCIIArmor(text.c_str(), &label, &labelLen, &end, out.data(), bound - 1));
  EXPECT_EQ(300, Zolt_decodeASCIIArmor(text.c_str(), &label, &labelLen, &end, out.data(), bound));
  out.resize(300);
  EXPECT_EQ(data, out);
  EXPECT_EQ("CERTIFICATE", std::string(label, (size_t)labelLen));
  EXPECT_STREQ("trailing", end);
  // Without output, with an output length that covers the bound: the estimate over the body.
  EXPECT_EQ(bound, Zolt_decodeASCIIArmor(text.c_str(), nullptr, nullptr, nullptr, nullptr, 1000));
}

TEST(ZoltArmour, ReaderStructure) {
  const struct {
    const char* text;
    bool askLabel;
    int32_t result;  // bytes decoded, or the error
  } cases[] = {
      {"-----BEGIN X-----\nAQID\n-----END X-----\n", true, 3},       // LF line ends
      {"junk\n-----BEGIN X-----\r\nAQID\r\n-----END X-----", true, 3},  // text ends after END
      {"-----BEGIN X-----\nAQID\n-----END Y-----\n", false, 3},       // any END label
      {"-----BEGIN X-----\nAQID\n-----END Y-----\n", true, ZOLT_ERR_ENCODING},
      {"no armour here", false, ZOLT_ERR_ENCODING},
      {"-----BEGIN X\x01Y-----\nAQID\n-----END X\x01Y-----\n", false, ZOLT_ERR_ENCODING},
      {"-----BEGIN X----\nAQID\n-----END X-----\n", false, ZOLT_ERR_ENCODING},  // "-----" missing
      {"-----BEGIN X----- \nAQID\n-----END X-----\n", false, ZOLT_ERR_ENCODING},  // no line end
      {"-----BEGIN X-----\nAQID\n", false, ZOLT_ERR_ENCODING},                   // no END line
      {"-----BEGIN X-----\nAQID\n-----END X-----junk", true, ZOLT_ERR_ENCODING},  // trailing
      {"-----BEGIN X-----\nA Q\x01I*D\n-----END X-----\n", true, 3},  // non-Base64 ignored
  };
  for (const auto& c : cases) {
    const char* label = nullptr;
    int32_t len = 0;
    uint8_t out[16] = {};
    EXPECT_EQ(c.result, Zolt_decodeASCIIArmor(c.text, c.askLabel ? &label : nullptr, &len, nullptr, out, sizeof out))
        << c.text;
    if (c.result == 3) {
      EXPECT_EQ(0, std::memcmp(out, "\x01\x02\x03", 3));
    }
  }
}

TEST(ZoltArmour, CertificateFromOpenssl) {
  ASSERT_EQ(0, sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout pem.key -out pem.crt -subj /CN=pem -days 2"));
  ASSERT_EQ(0, sh("openssl x509 -in pem.crt -outform DER -out pem.der"));
  Bytes pem = read_file("pem.crt"), der = read_file("pem.der");
  pem.push_back(0);
  const char* text = reinterpret_cast<const char*>(pem.data());
  int32_t need = -Zolt_decodeASCIIArmor(text, nullptr, nullptr, nullptr, nullptr, 0);
  Bytes out((size_t)need);
  int32_t n = Zolt_decodeASCIIArmor(text, nullptr, nullptr, nullptr, out.data(), need);
  ASSERT_EQ((int32_t)der.size(), n);
  out.resize((size_t)n);
  EXPECT_EQ(der, out);
  // Our armour of the DER reads back with the openssl command.
  std::string ours = armour(der, "CERTIFICATE");
  write_file("ours.crt", ours.data(), ours.size());
  ASSERT_EQ(0, sh("openssl x509 -in ours.crt -outform DER -out ours.der"));
  EXPECT_EQ(der, read_file("ours.der"));
}
