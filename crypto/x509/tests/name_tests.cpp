// X.500 names as text, component extraction, UCS-2 and UTF-8 helpers and labels. Hand-made
// names pin the escape and type rules; names made by the openssl command are compared with
// its RFC 2253 rendering.
#include <cstring>
#include <map>

#include "util.h"

using namespace x509test;

namespace {

std::string render(const Bytes& n) {
  int32_t need = Zolt_x500name_utf8(n.data(), nullptr, 0);
  EXPECT_GT(need, 0);
  std::string out((size_t)need, '#');
  EXPECT_EQ(need, Zolt_x500name_utf8(n.data(), out.data(), need));
  out.pop_back();
  return out;
}

std::string component(const Bytes& n, const char* type, int index, int32_t* result = nullptr) {
  char out[256];
  int32_t r = Zolt_x500name_component_utf8(n.data(), type, index, out, sizeof out);
  if (result) *result = r;
  return r > 0 ? std::string(out) : std::string();
}

const Bytes kC = oid254(6), kO = oid254(10), kOU = oid254(11), kCN = oid254(3);

}  // namespace

TEST(ZoltName, RendersLastRdnFirstWithTheLibrarysNames) {
  Bytes n = name({rdn({atv(kC, 0x13, str("US"))}), rdn({atv(kO, 0x13, str("Example"))}),
                  rdn({atv(kCN, 0x0C, str("Joe"))})});
  EXPECT_EQ("CN=Joe,O=Example,C=US", render(n));
  Bytes multi = name({rdn({atv(kOU, 0x13, str("a")), atv(kCN, 0x13, str("b"))})});
  EXPECT_EQ("OU=a+CN=b", render(multi));
}

TEST(ZoltName, TypeNames) {
  const Bytes email = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
  const Bytes uid = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};
  const Bytes dc = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};
  const struct {
    Bytes oid;
    const char* text;
  } cases[] = {{email, "EMAIL=v"},          {uid, "uid=v"},          {dc, "dc=v"},
               {oid254(5), "serialNumber=v"}, {oid254(17), "postalCode=v"}, {oid254(65), "pseudonym=v"},
               {oid254(97), "2.5.4.97=v"},  {oid254(13), "2.5.4.13=v"}, {Bytes{0x2B, 0x06, 0x01}, "1.3.6.1=v"},
               // Other OIDs whose content hashes like those of EMAIL, uid, mail and dc.
               {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x08, 0x3E}, "1.2.840.113549.1.8.62=v"},
               {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x00, 0x3E}, "0.9.2342.19200300.100.0.62=v"},
               {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x00, 0x40}, "0.9.2342.19200300.100.0.64=v"},
               {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x00, 0x56}, "0.9.2342.19200300.100.0.86=v"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, render(name({rdn({atv(c.oid, 0x16, str("v"))})})));
}

TEST(ZoltName, Escapes) {
  const struct {
    std::string value;
    const char* text;
  } cases[] = {
      {" a,b ", "CN=\\ a\\,b\\ "},   {"#x", "CN=\\#x"},     {"x#", "CN=x#"},
      {"a+b;c\"d\\e", "CN=a\\+b\\;c\\\"d\\\\e"}, {std::string("a\nb", 3), "CN=a\\0Ab"},
      {"in side", "CN=in side"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, render(name({rdn({atv(kCN, 0x0C, str(c.value))})}))) << c.value;
}

TEST(ZoltName, ValueTypes) {
  // A BMPString and a non-string value.
  EXPECT_EQ("CN=\xC3\xA9", render(name({rdn({atv(kCN, 0x1E, Bytes{0x00, 0xE9})})})));
  Bytes intValue = tlv(0x30, cat({tlv(0x06, kCN), Bytes{0x02, 0x01, 0x05}}));
  EXPECT_EQ("CN=#020105", render(name({rdn({intValue})})));
  // One-byte strings take each byte as its code point.
  EXPECT_EQ("CN=\xC3\xA9", render(name({rdn({atv(kCN, 0x14, Bytes{0xE9})})})));
  // Characters beyond the basic plane are dropped.
  EXPECT_EQ("CN=ab", render(name({rdn({atv(kCN, 0x0C, str("a\xF0\x9F\x98\x80" "b"))})})));
}

TEST(ZoltName, MalformedUtf8NeverRunsPastTheValue) {
  // Lead bytes whose continuation bytes are missing or wrong become U+FFFD, one byte each; the
  // following attribute is intact.
  const struct {
    Bytes value;
    const char* text;
  } cases[] = {
      {Bytes{'a', 0xC3}, "CN=a\xEF\xBF\xBD,O=x"},
      {Bytes{0xE2, 0x82}, "CN=\xEF\xBF\xBD\xEF\xBF\xBD,O=x"},
      {Bytes{0xC3, 'A'}, "CN=\xEF\xBF\xBD" "A,O=x"},
      {Bytes{0xC0, 0x80}, "CN=\xEF\xBF\xBD\xEF\xBF\xBD,O=x"},  // overlong
      {Bytes{0xC3, 0xA9}, "CN=\xC3\xA9,O=x"},
  };
  for (const auto& c : cases) {
    Bytes n = name({rdn({atv(kO, 0x13, str("x"))}), rdn({atv(kCN, 0x0C, c.value)})});
    EXPECT_EQ(c.text, render(n));
  }
}

TEST(ZoltName, BoundedOutputAndErrors) {
  Bytes n = name({rdn({atv(kC, 0x13, str("US"))}), rdn({atv(kCN, 0x13, str("Somebody123"))})});
  ASSERT_EQ(20, Zolt_x500name_utf8(n.data(), nullptr, 0));  // "CN=Somebody123,C=US"
  char out[5];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(20, Zolt_x500name_utf8(n.data(), out, 5));
  EXPECT_STREQ("CN=S", out);
  // A multi-byte character is never cut in half.
  Bytes e = name({rdn({atv(kCN, 0x0C, str("ab\xC3\xA9"))})});
  char small[6];
  EXPECT_EQ(8, Zolt_x500name_utf8(e.data(), small, 6));
  EXPECT_STREQ("CN=ab", small);
  EXPECT_EQ(0, Zolt_x500name_utf8(nullptr, out, 5));
  EXPECT_STREQ("", out);
  Bytes bad = {0x30, 0x05, 0x31, 0x03, 0x30, 0x01, 0x06};  // attribute that does not scan
  out[0] = 'x';
  EXPECT_EQ(ZOLT_ERR_ASN1_DATA, Zolt_x500name_utf8(bad.data(), out, 5));
  EXPECT_EQ('\0', out[0]);
}

TEST(ZoltName, Components) {
  Bytes n = name({rdn({atv(kOU, 0x13, str("first"))}), rdn({atv(kOU, 0x0C, str("s\xC3\xA9" "cond"))}),
                  rdn({atv(kCN, 0x1E, Bytes{0x00, 'J', 0x00, 0xE9})})});
  int32_t r;
  EXPECT_EQ("first", component(n, "2.5.4.11", 0));
  // A UTF8String comes back as it is, not encoded a second time.
  EXPECT_EQ("s\xC3\xA9" "cond", component(n, "2.5.4.11", 1, &r));
  EXPECT_EQ(8, r);
  EXPECT_EQ("J\xC3\xA9", component(n, "2.5.4.3", 0));
  component(n, "2.5.4.11", 2, &r);
  EXPECT_EQ(ZOLT_ERR_NOT_FOUND, r);
  component(n, "2.5.4.6", 0, &r);
  EXPECT_EQ(ZOLT_ERR_NOT_FOUND, r);
  Bytes empty = {0x30, 0x00};
  component(empty, "2.5.4.3", 0, &r);
  EXPECT_EQ(ZOLT_ERR_NOT_FOUND, r);
  char out[4];
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_x500name_component_utf8(n.data(), "2.5.4.3", -1, out, 4));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_x500name_component_utf8(n.data(), "2.5.4.3", 0, out, 0));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_x500name_component_utf8(nullptr, "2.5.4.3", 0, out, 4));
  std::string longType = "1.2";
  while (longType.size() < 600) longType += ".123456";
  EXPECT_EQ(ZOLT_ERR_LENGTH, Zolt_x500name_component_utf8(n.data(), longType.c_str(), 0, out, 4));
  // Bounded: the size is reported, the text cut.
  EXPECT_EQ(6, Zolt_x500name_component_utf8(n.data(), "2.5.4.11", 0, out, 4));
  EXPECT_STREQ("fir", out);
}

TEST(ZoltName, MatchesOpensslRfc2253) {
  const std::string subjects[] = {
      // openssl writes the members of a multi-valued RDN in reverse; the library keeps the
      // encoding order (pinned above), so these names use single-valued RDNs.
      "/C=US/ST=Some State/L=Town/O=Example, Inc./OU=Unit/CN=Joe/emailAddress=joe@example.com",
      "/CN=a\\+b;c/O=#hash/OU= lead and trail /serialNumber=1234/DC=example/UID=u1",
      "/CN=J\xC3\xA9r\xC3\xB4me/O=Caf\xC3\xA9",
  };
  // Labels where the library's names differ from openssl's.
  const std::map<std::string, std::string> labels = {{"emailAddress", "EMAIL"}, {"DC", "dc"}, {"UID", "uid"}};
  int i = 0;
  for (const auto& s : subjects) {
    std::string base = std::string("n").append(std::to_string(i++));
    ASSERT_EQ(0, sh("openssl req -x509 -utf8 -newkey rsa:1024 -nodes -keyout " + base + ".key -out " + base +
                    ".pem -days 1 -subj '" + s + "'"));
    std::string want = sh_out("openssl x509 -in " + base + ".pem -noout -subject -nameopt RFC2253,-esc_msb");
    ASSERT_EQ(0u, want.find("subject="));
    want = want.substr(8, want.size() - 9);
    for (const auto& [theirs, ours] : labels) {
      for (size_t at; (at = want.find(theirs + "=")) != std::string::npos;) want.replace(at, theirs.size(), ours);
    }
    Bytes der = der_of("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der", base + ".der");
    X509* x = nullptr;
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, (long)der.size());
    ASSERT_NE(nullptr, x);
    unsigned char* nd = nullptr;
    int nl = i2d_X509_NAME(X509_get_subject_name(x), &nd);
    Bytes n(nd, nd + nl);
    OPENSSL_free(nd);
    X509_free(x);
    EXPECT_EQ(want, render(n)) << s;
  }
}

TEST(ZoltUtf8, Ucs2AndLengths) {
  const uint8_t ucs[] = {0x00, 'A', 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x00, 0x00, 'Z'};
  char* s = wc2utf8(ucs, -1);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("A\xC3\xA9\xE2\x82\xAC", s);
  EXPECT_EQ(6, utf8len(s));
  std::free(s);
  s = wc2utf8(ucs, 5);  // odd final byte ignored
  EXPECT_STREQ("A\xC3\xA9", s);
  std::free(s);
  // A sequence cut by the terminator ends there.
  const char cut[] = {'a', (char)0xE2, (char)0x82, 0, 'x', 'y', 0};
  EXPECT_EQ(3, utf8len(cut));
  const char cut2[] = {(char)0xC3, 0, 'x', 0};
  EXPECT_EQ(1, utf8len(cut2));
  char* d = utf8dup("\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ("\xC3\xA9t\xC3\xA9", d);
  std::free(d);
}

TEST(ZoltLabels, OnlyTokenMemberTypesCarryThem) {
  void* digest = nullptr;
  ASSERT_GE(Zolt_shaInit(&digest, context()), 0);
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_setLabel_utf8(digest, "x"));
  EXPECT_EQ(nullptr, Zolt_label_utf8(digest));
  EXPECT_EQ(nullptr, Zolt_inToken(digest));
  Zolt_dispose(&digest);
}
