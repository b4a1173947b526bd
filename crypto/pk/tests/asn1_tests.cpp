// The format-string engine and the DER utilities: scanning captures and diagnostics, the
// formatter's size query and long lengths, the structure text, integers, OIDs, times,
// attribute search and indefinite-length conversion, including hostile lengths.
#include <cstring>

#include "pk_test_util.h"

namespace {

// Checks the ASN.1 scanner, formatter and DER helpers against small hand-made encodings with exact
// expected results. Most tests walk a table of hex strings, decode a row with unhex, call the
// function and name the row on failure, so a new case usually needs just a new row. Several tests
// call a function with a null output first to learn the size, then again with a buffer of that
// size. Conversions are also run in the opposite direction where an inverse exists, which ties the
// two functions to one another.
struct ScanCase {
  const char* name;
  const char* format;
  const char* data;
  int32_t result;  // bytes consumed, or the diagnostic code
};

TEST(Asn1Scan, DiagnosticsAndCaptures) {
  const ScanCase cases[] = {
      {"unconsumed data in a group", "30(02[0])", "3006020101020102", -2},
      {"optional element at the end", "30(02[0]A0?[1])", "3003020105", 5},
      {"raw byte", "02", "02", 1},
      {"whole element skipped", "02:", "020105", 3},
      {"raw byte does not take the element", "02", "020105", -2},
      {"catch-all not last", "30(*[0]02)", "3000", -5},
      {"bad tag character", "3G", "30", -3},
      {"index not closed", "30[0", "3000", -4},
      {"raw byte leaves the rest", "30", "3081", -2},  // a whole TLV only with index or group
      {"header past the end, indexed", "30[0]", "3081", -6},
      {"content past the end", "30[0]", "3005", -10},
      {"tag mismatch", "31[0]", "3000", -7},
      {"indefinite without @", "30[0]", "30800000", -9},
      {"indefinite with @", "30@[0+]", "308002010500000000", -2},
      {"indefinite group joins the contents", "24@(*[0])", "24800402aabb0401cc0000", 11},
      {"missing end of format", "30(02[0]", "3003020105", -1},
      {"missing element", "30(02[0]02[1])", "3003020105", -6},
      {"optional group skipped", "30(A0?(02[1])02[0])", "3003020105", 5},
      {"unbalanced optional group", "30(A0?(02[1]", "3000", -8},
      {"length octets overflow 31 bits", "30[0]", "3084ffffffff00", -6},
      {"five length octets, content missing", "30[0]", "30850000000001", -10},
  };
  for (auto& c : cases) {
    Bytes d = unhex(c.data);
    // Four cleared slots, more than any format in the table indexes.
    Zolt_asn1elem el[4] = {};
    const char* fpos = nullptr;
    const uint8_t* dpos = nullptr;
    const char* msg = nullptr;
    int32_t r = Zolt_asn1_scan_diags(c.format, d.data(), (int32_t)d.size(), el, &fpos, &dpos, &msg);
    EXPECT_EQ(r, c.result) << c.name;
    if (r < 0) {
      EXPECT_NE(msg, nullptr) << c.name;
      // On failure the first element carries the diagnostic code in its len, whatever the format
      // was meant to capture there.
      EXPECT_EQ(el[0].len, r) << c.name;
      Zolt_asn1elem el2[4] = {};
      int32_t e = Zolt_asn1_scan(c.format, d.data(), (int32_t)d.size(), el2);
      // Splits the diagnostics into two groups: these five blame the format string, the others
      // (-2, -6, -7, -9, -10) blame the data. Zolt_asn1_scan reports just the group, so a new code
      // has to be placed here.
      bool fmt = r == -1 || r == -3 || r == -4 || r == -5 || r == -8;
      EXPECT_EQ(e, fmt ? ZOLT_ERR_ASN1_FORMAT : ZOLT_ERR_ASN1_DATA) << c.name;
    }
  }
  Bytes d = unhex("3003020105");
  Zolt_asn1elem el[2] = {};
  ASSERT_EQ(Zolt_asn1_scan("30(02[0]A0?[1])", d.data(), 5, el), 5);
  EXPECT_EQ(el[0].tag, 2);
  EXPECT_EQ(el[0].len, 1);
  // The value points into the input, not at a copy: after 30 03 02 01 the content begins at offset
  // 4. The input must therefore outlive the elements.
  EXPECT_EQ(el[0].value, d.data() + 4);
  // An optional element that is absent is marked with -1 and null, which sets it apart from one
  // that is present but empty.
  EXPECT_EQ(el[1].tag, -1);
  EXPECT_EQ(el[1].len, -1);
  EXPECT_EQ(el[1].value, nullptr);
  // Length from the element's own header.
  EXPECT_EQ(Zolt_asn1_scan("30(02[0])", d.data(), -1, el), 5);
  Bytes mismatch = unhex("3000");
  ASSERT_EQ(Zolt_asn1_scan("31[0]", mismatch.data(), 2, el), ZOLT_ERR_ASN1_DATA);
  EXPECT_EQ(el[0].tag, 0x31);  // the expected tag
}

TEST(Asn1Format, SizesAndLongLengths) {
  Bytes content(128, 0xab);
  Zolt_asn1elem el[1] = {};
  el[0].value = content.data();
  el[0].len = 128;
  // With no buffer the result is the needed size, negated: 128 content bytes, the tag and the two
  // length octets 81 80 make 131.
  EXPECT_EQ(Zolt_asn1_format("04[0]", nullptr, 0, el), -131);
  Bytes out(131);
  // A buffer that fits exactly leaves a surplus of 0.
  ASSERT_EQ(Zolt_asn1_format("04[0]", out.data(), 131, el), 0);
  EXPECT_EQ(out[1], 0x81);
  EXPECT_EQ(out[2], 0x80);
  Zolt_asn1elem sc[1] = {};
  ASSERT_EQ(Zolt_asn1_scan("04[0]", out.data(), 131, sc), 131);
  EXPECT_EQ(sc[0].len, 128);
  // One byte less brings the short length form: 2 + 127 = 129 bytes, so 11 of the 140 are left
  // over.
  el[0].len = 127;
  Bytes big(140);
  EXPECT_EQ(Zolt_asn1_format("04[0]", big.data(), 140, el), 11);  // the surplus
  // The encoding sits at the end of the buffer, behind the 11 unused bytes: the tag is at 11 and
  // the length octet at 12.
  EXPECT_EQ(big[12], 0x7f);
  EXPECT_EQ(Zolt_asn1_format("X", nullptr, 0, el), ZOLT_ERR_ASN1_FORMAT);
  EXPECT_EQ(Zolt_asn1_format("*", nullptr, 0, el), ZOLT_ERR_ASN1_FORMAT);
  EXPECT_EQ(Zolt_asn1_format("30(02", nullptr, 0, el), ZOLT_ERR_ASN1_FORMAT);

  // One string in both directions: raw bytes, an absent optional, callbacks.
  const uint8_t n[] = {0x00, 0x80, 0x01}, e[] = {0x01, 0x00, 0x01};
  Zolt_asn1elem f[2] = {};
  // The callback encodes the content, here an INTEGER with its leading zero kept because the next
  // byte is 0x80.
  f[0] = {0, 3, n, nullptr, asn1_encodeIntFromBytes};
  f[1] = {0, 3, e, nullptr, asn1_encodeIntFromBytes};
  const char* fmt = "30(020100 02[0&]02[1&]A0?:)";
  int32_t need = Zolt_asn1_format(fmt, nullptr, 0, f);
  Bytes enc((size_t)-need);
  ASSERT_EQ(Zolt_asn1_format(fmt, enc.data(), -need, f), 0);
  // Contents are 3 + 5 + 5 = 13 bytes, hence 0d; the optional A0 leaves no trace.
  EXPECT_EQ(hex(enc), "300d020100020300800102030100" "01");
  Zolt_asn1elem g[2] = {};
  EXPECT_EQ(Zolt_asn1_scan(fmt, enc.data(), (int32_t)enc.size(), g), (int32_t)enc.size());
  EXPECT_EQ(g[0].len, 3);
  // A callback that is null leaves its element out entirely.
  f[1].func = nullptr;
  need = Zolt_asn1_format(fmt, nullptr, 0, f);
  // The 5 bytes of the second integer are gone: 2 + 3 + 5 = 10.
  EXPECT_EQ(need, -10);
}

TEST(Asn1Structure, Text) {
  Bytes d = unhex("3006020105040107");
  char text[64];
  int32_t size = 0;
  // The returned size counts the terminating zero: 12 characters give 13. The call with a null
  // text returns the same number as the one that writes.
  EXPECT_EQ(Zolt_asn1_structure(d.data(), 8, nullptr, &size, 0), 13);
  EXPECT_EQ(Zolt_asn1_structure(d.data(), 8, text, &size, 0), 13);
  EXPECT_STREQ(text, "30(02[]04[])");
  // The last argument turns on the content lengths inside the brackets, one digit for each of the
  // two elements here.
  EXPECT_EQ(Zolt_asn1_structure(d.data(), 8, text, &size, 1), 15);
  EXPECT_STREQ(text, "30(02[1]04[1])");
  Bytes indef = unhex("30800201050000");
  EXPECT_EQ(Zolt_asn1_structure(indef.data(), 7, text, &size, 0), 10);
  // The # marks an indefinite length, and the end-of-contents octets do not appear as an element.
  EXPECT_STREQ(text, "30#(02[])");
  Bytes bad = unhex("0000");
  EXPECT_EQ(Zolt_asn1_structure(bad.data(), 2, text, &size, 0), ZOLT_ERR_ASN1_DATA);
  // The text is written even though the call fails, and the ! shows where the structure stopped
  // making sense.
  EXPECT_STREQ(text, "00!");
  EXPECT_EQ(Zolt_asn1_structure(nullptr, 2, text, &size, 0), ZOLT_ERR_DATA);
}

TEST(Der, IntegersOidsAndLengths) {
  struct OidCase {
    const char* text;
    // Content octets only, without tag and length. The first two components share one octet: 1.2
    // gives 40 + 2 = 0x2a. The last case has a zero component, which still takes an octet of its
    // own.
    const char* der;
  } oids[] = {{"2.5.4.3", "550403"}, {"1.2.840.113549", "2a864886f70d"}, {"1.2.0.5", "2a0005"}};
  for (auto& o : oids) {
    Zolt_asn1elem el{0, 0, reinterpret_cast<const uint8_t*>(o.text), nullptr, Zolt_asn1_encodeOID};
    uint8_t buf[32];
    int32_t pos = Zolt_asn1_encodeOID(buf, 32, &el);
    // The encoder fills the buffer from its end and returns the position where the encoding
    // starts.
    EXPECT_EQ(hex(buf + pos, (size_t)(32 - pos)), o.der) << o.text;
    Bytes der = unhex(std::string("06") + (char)0 + "");
    Bytes content = unhex(o.der);
    Bytes full = {0x06, (uint8_t)content.size()};
    full.insert(full.end(), content.begin(), content.end());
    char text[64];
    EXPECT_EQ(asn1_oid2str(full.data(), text, 64), (int32_t)strlen(o.text));
    EXPECT_STREQ(text, o.text);
  }
  Bytes cn = unhex("0603550403");
  char small[4];
  // The result is the full length of 7 even though the text is cut to three characters and a
  // terminator, so a caller can detect truncation by comparing it with the buffer size.
  EXPECT_EQ(asn1_oid2str(cn.data(), small, 4), 7);
  EXPECT_STREQ(small, "2.5");
  // The 32-bit OID hash, kept for callers that index by it.
  uint32_t h = 0;
  // Runs over the content octets alone, not the 06 03 header: 85, then 61 * 85 + 4 = 5189, then 61
  // * 5189 + 3 = 316532.
  for (uint8_t b : {0x55, 0x04, 0x03}) h = 61 * h + (h >> 16) + b;
  EXPECT_EQ(asn1_oidcrc(cn.data()), h);

  // INTEGER content is signed: ff is -1, and 255 needs a zero octet in front. Empty content reads
  // as 0.
  Bytes i1 = unhex("0201ff"), i2 = unhex("020200ff"), i0 = unhex("0200");
  EXPECT_EQ(asn1_rdInt(i1.data()), -1);
  EXPECT_EQ(asn1_rdInt(i2.data()), 255);
  EXPECT_EQ(asn1_rdInt(i0.data()), 0);
  Bytes v = unhex("000001ffff");
  Zolt_item it{v.data(), 5};
  EXPECT_EQ(asn1_ckInt(&it), 1);
  // The two redundant zero bytes are dropped, leaving 01 ff ff; the item itself is changed.
  EXPECT_EQ(it.len, 3);
  EXPECT_EQ(lenbytes(127), 1);
  EXPECT_EQ(lenbytes(128), 2);
  // 70000 is 0x11170: three length octets and the one that counts them.
  EXPECT_EQ(lenbytes(70000), 4);

  // Lengths are checked for overflow before the bounds.
  struct LenCase {
    const char* der;
    int32_t want;
  } lens[] = {{"3003aabbcc", 3},           {"3004aabbcc", ZOLT_ERR_ASN1_DATA}, {"3080", ZOLT_ERR_INDEFINITE},
              {"3084ffffffff", ZOLT_ERR_ASN1_DATA}, {"30857fffffffff", ZOLT_ERR_ASN1_DATA},
              {"30820100", ZOLT_ERR_ASN1_DATA}};
  for (auto& l : lens) {
    Bytes d = unhex(l.der);
    const uint8_t* p = d.data();
    // The pointer starts at the tag, and the end bound lets the function reject lengths that run
    // past the data, such as 4 with three bytes left.
    EXPECT_EQ(asn1_rdLen(&p, d.data() + d.size()), l.want) << l.der;
  }
  Bytes two = unhex("020101020102");
  EXPECT_EQ(asn1_cntElements(two.data(), two.data() + 6), 2);
  // An end that cuts the second element short makes the whole count fail rather than return 1.
  EXPECT_EQ(asn1_cntElements(two.data(), two.data() + 5), -1);
  Zolt_asn1elem cap{2, 1, two.data() + 2, nullptr, nullptr};
  Bytes v0 = unhex("020101"), t0 = unhex("040101");
  EXPECT_EQ(asn1_cmp(&cap, v0.data()), 1);
  // The content is the same and only the tag differs, which gives 0; the same tag with another
  // value gives -1 below.
  EXPECT_EQ(asn1_cmp(&cap, t0.data()), 0);
  Bytes other = unhex("020102");
  EXPECT_EQ(asn1_cmp(&cap, other.data()), -1);
}

TEST(Der, Times) {
  struct TimeCase {
    const char* der;
    int32_t result;
    // Expected fields after conversion to UTC. Midnight on 1 January 2000 at +0100 becomes 23:00
    // on 31 December 1999, and 1 March 2000 falls back to 29 February, as 2000 is a leap year.
    // Two-digit years 99 and 49 come out as 1999 and 2049.
    uint16_t y, mo, d, h, mi, s, ms;
  } cases[] = {
      {"170d3939313233313233353935395a", 0, 1999, 12, 31, 23, 59, 59, 0},
      {"170d3439313233313233353935395a", 0, 2049, 12, 31, 23, 59, 59, 0},
      {"170f32303439313233313233353935395a", 0, 2049, 12, 31, 23, 59, 59, 0},
      {"170f303030313031303030302b30313030", 0, 1999, 12, 31, 23, 0, 0, 0},   // 0001010000+0100
      {"170f303030333031303030302b30313030", 0, 2000, 2, 29, 23, 0, 0, 0},    // 0003010000+0100
      {"181332303031303130313132303030302e3132335a", 0, 2001, 1, 1, 12, 0, 0, 123},
      {"1709393931323331323335", ZOLT_ERR_ASN1_DATA, 0, 0, 0, 0, 0, 0, 0},
      {"0c0d3939313233313233353935395a", ZOLT_ERR_ASN1_DATA, 0, 0, 0, 0, 0, 0, 0},
      {"170d393931323331323335393558", ZOLT_ERR_ASN1_DATA, 0, 0, 0, 0, 0, 0, 0},
      {"170f303031333031303030302b30313030", ZOLT_ERR_LENGTH, 0, 0, 0, 0, 0, 0, 0},  // month 13
  };
  for (auto& c : cases) {
    Bytes d = unhex(c.der);
    Zolt_time t{};
    ASSERT_EQ(asn1_parseTime(d.data(), &t), c.result) << c.der;
    // The fields have no expected value when parsing fails.
    if (c.result) continue;
    EXPECT_EQ(t.year, c.y) << c.der;
    EXPECT_EQ(t.month, c.mo) << c.der;
    EXPECT_EQ(t.day, c.d) << c.der;
    EXPECT_EQ(t.hour, c.h) << c.der;
    EXPECT_EQ(t.minute, c.mi) << c.der;
    EXPECT_EQ(t.second, c.s) << c.der;
    EXPECT_EQ(t.millisecond, c.ms) << c.der;
  }
  Bytes g = unhex("181332303031303130313132303030302e3132335a");
  // Fourteen digits and the terminator; the fraction .123 of the input is dropped.
  char text[15];
  ASSERT_EQ(asn1_normalizeTime(g.data(), text), 0);
  EXPECT_STREQ(text, "20010101120000");
}

TEST(Der, AttributeSearch) {
  // SET { Attribute(2.5.4.3, {"a", "b"}), Attribute(2.5.4.6, {"c"}) }
  Bytes set = unhex("3119" "300d0603550403" "3106" "0c0161" "0c0162" "300a0603550406" "3103" "0c0163");
  // Sets the outer length from the actual size: 29 bytes less the 2-byte header is 27, or 0x1b.
  set[1] = (uint8_t)(set.size() - 2);
  Bytes cn = unhex("0603550403"), c = unhex("0603550406"), ou = unhex("060355040b");
  const uint8_t* out = nullptr;
  // The index counts from 0, so 1 picks the second value; the result is the size of that whole
  // element, header included.
  EXPECT_EQ(Zolt_asn1_findAttribute(set.data(), cn.data(), 1, &out), 3);
  EXPECT_EQ(hex(out, 3), "0c0162");
  // The attribute exists but has no third value, which is reported differently from a missing
  // attribute (-2, below).
  EXPECT_EQ(Zolt_asn1_findAttribute(set.data(), cn.data(), 2, &out), -1);
  // Index -1 returns the whole attribute instead of a value: 12 bytes, starting after the 2-byte
  // SET header and the 15 bytes of the first attribute.
  EXPECT_EQ(Zolt_asn1_findAttribute(set.data(), c.data(), -1, &out), 12);
  EXPECT_EQ(out, set.data() + 17);
  EXPECT_EQ(Zolt_asn1_findAttribute(set.data(), ou.data(), 0, &out), -2);
}

TEST(Der, IndefiniteConversion) {
  Bytes in = unhex("30800201050000");
  uint8_t out[16];
  // The two end-of-contents octets disappear and the header keeps its size, so 7 bytes become 5.
  EXPECT_EQ(Zolt_definiteSize(in.data(), 7), 5);
  EXPECT_EQ(Zolt_expandIndefinite(in.data(), 7, out), 5);
  EXPECT_EQ(hex(out, 5), "3003020105");
  EXPECT_EQ(Zolt_isIndefiniteEnc(in.data(), 7), 1);
  EXPECT_EQ(Zolt_isIndefiniteEnc(out, 5), 0);
  // Nested, and back again.
  Bytes nested = unhex("3080" "3180" "0201050000" "040100" "0000");
  int32_t size = Zolt_definiteSize(nested.data(), (int32_t)nested.size());
  // The inner group takes 2 + 3 bytes and the OCTET STRING 3, with a 2-byte outer header. The
  // string's content is itself a zero byte, which must not be taken for the start of an
  // end-of-contents.
  ASSERT_EQ(size, 10);
  Bytes der((size_t)size);
  ASSERT_EQ(Zolt_expandIndefinite(nested.data(), (int32_t)nested.size(), der.data()), 10);
  EXPECT_EQ(hex(der), "30083103020105040100");
  int32_t nsize = 0;
  // With a null output only the size is stored; the return value is the number of input bytes
  // consumed, in both calls.
  ASSERT_EQ(def2ndef(der.data(), 10, nullptr, &nsize, 0), 10);
  Bytes back((size_t)nsize);
  int32_t fill = 0;
  ASSERT_EQ(def2ndef(der.data(), 10, back.data(), &fill, 0), 10);
  EXPECT_EQ(hex(back), hex(nested));
  // A 128-byte content gets the two-octet header.
  Bytes longer = {0x30, 0x80, 0x04, 0x81, 0x80};
  longer.insert(longer.end(), 128, 0x33);
  longer.push_back(0);
  longer.push_back(0);
  Bytes conv(200);
  ASSERT_EQ(Zolt_expandIndefinite(longer.data(), (int32_t)longer.size(), conv.data()), 134);
  // The inner element is 3 + 128 = 131 = 0x83 bytes, so the outer length also needs the 81 form,
  // and the total is 3 + 131 = 134.
  EXPECT_EQ(hex(conv.data(), 6), "308183048180");
  // Malformed: a primitive indefinite, a missing end-of-contents, an end-of-contents outside,
  // nesting beyond any structure of the library.
  for (const char* bad : {"04800000", "30800201", "0000", "3003020105ff"}) {
    Bytes b = unhex(bad);
    EXPECT_EQ(Zolt_definiteSize(b.data(), (int32_t)b.size()), ZOLT_ERR_ASN1_DATA) << bad;
  }
  Bytes deep;
  // The input is balanced, each opening header having its end-of-contents, so the depth alone is
  // the reason for the refusal.
  for (int i = 0; i < 5000; i++) deep.push_back(0x30), deep.push_back(0x80);
  for (int i = 0; i < 5000; i++) deep.push_back(0), deep.push_back(0);
  EXPECT_EQ(Zolt_definiteSize(deep.data(), (int32_t)deep.size()), ZOLT_ERR_ASN1_DATA);
  EXPECT_EQ(ndefFieldLen(nested.data(), (int32_t)nested.size()), 9);
  EXPECT_EQ(ndefFieldLen(in.data(), 1), ZOLT_ERR_DATA);
}

// BER may cut a string into segments; DER has one primitive string holding their bytes, which
// is what a signature over the content covers. Explicit tags and SEQUENCEs keep their form.
TEST(Der, ConstructedStringsJoin) {
  const struct {
    // Expected results follow from joining the segments' contents. For BIT STRINGs the unused-bits
    // octets are not joined: 00 AA and 04 B0 become 04 AA B0, with the count of the last segment
    // in front. A BIT STRING without segments still needs that octet and becomes 03 01 00.
    const char *ber, *der;
  } cases[] = {
      {"2480" "0403616263" "04026465" "0000", "04056162636465"},
      {"2480" "2480" "040161" "0000" "040162" "0000", "04026162"},
      {"2408" "04026162" "04026364", "040461626364"},
      {"3080" "2480" "04026869" "0000" "0000", "300404026869"},
      {"A080" "2480" "04026869" "0000" "0000", "A00404026869"},
      {"A080" "04026869" "0000", "A00404026869"},
      {"2380" "030200AA" "030204B0" "0000", "030304AAB0"},
      {"2380" "0000", "030100"},
      {"2C80" "040141" "0C0142" "0000", "0C024142"},
      {"2480" "0000", "0400"},
  };
  for (const auto& c : cases) {
    Bytes in = unhex(c.ber);
    int32_t size = Zolt_definiteSize(in.data(), (int32_t)in.size());
    // Must hold before the buffer below is used, because the conversion writes as many bytes as
    // this size says.
    ASSERT_EQ(size, (int32_t)unhex(c.der).size()) << c.ber;
    Bytes out((size_t)size);
    ASSERT_EQ(Zolt_expandIndefinite(in.data(), (int32_t)in.size(), out.data()), size) << c.ber;
    // Passing the expected text through unhex and hex evens out the upper-case digits in the
    // table.
    EXPECT_EQ(hex(out), hex(unhex(c.der))) << c.ber;
  }
  // Unused bits before the last segment, a segment of another type, a BIT STRING segment
  // without its unused-bits octet, a primitive indefinite segment.
  for (const char* bad : {"2380" "030204B0" "030200AA" "0000", "2480" "020101" "0000", "2380" "0300" "0000",
                          "2480" "0480" "0000" "0000"}) {
    Bytes b = unhex(bad);
    EXPECT_EQ(Zolt_definiteSize(b.data(), (int32_t)b.size()), ZOLT_ERR_ASN1_DATA) << bad;
  }
}

}  // namespace
