// The file format as vqcfg writes it, its checksum, and byte-order conversion.
#include "cdef_test_util.h"

using namespace cdeftest;
using namespace vn::cdef;

namespace {

// Reads in host order, which fits images straight from build or converted twice, but not ones
// converted once.
uint32_t u32(const std::vector<uint8_t>& b, size_t off) { return vn::load_u32(b.data() + off, vn::host_order()); }
uint16_t u16(const std::vector<uint8_t>& b, size_t off) { return vn::load_u16(b.data() + off, vn::host_order()); }

TEST(CdefFormat, HeaderAnchorsAndSections) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  ASSERT_GE(img.size(), kHeaderSize);
  EXPECT_EQ(u32(img, hdr::length) + 4, img.size());
  EXPECT_EQ(u32(img, hdr::format), kFormatWord);
  EXPECT_EQ(u32(img, hdr::checksum), checksum(img, vn::host_order()));
  EXPECT_EQ(u32(img, hdr::seqno), 0u);
  // Record sizes 224, 60, 24, 40, 72, 136, 56, 48, 8.
  const uint16_t sizes[] = {224, 60, 24, 40, 72, 136, 56, 48, 8};
  // The order here is that of the size table in the header, so a swapped pair fails even if both
  // sizes are right.
  for (int i = 0; i < 9; i++) EXPECT_EQ(u16(img, hdr::rsrc_class_size + 2 * i), sizes[i]);
  // One class, one manager, one map, two variable classes, in that order, back to back.
  uint32_t n = u32(img, hdr::dsect_count);
  ASSERT_EQ(n, 5u);
  const uint32_t types[] = {CDB_DSECT_CLASS, CDB_DSECT_RSRC_MGR, CDB_DSECT_CMMAP, CDB_DSECT_VAR_CLASS,
                            CDB_DSECT_VAR_CLASS};
  // Follows the sections from the end of the anchors: each must start where the one before ended,
  // and the last must end with the image, so neither gaps nor overlaps pass.
  uint32_t expect_off = kHeaderSize + kAnchorSize * n;
  for (uint32_t i = 0; i < n; i++) {
    size_t a = kHeaderSize + kAnchorSize * i;
    EXPECT_EQ(u32(img, a + anc::type), types[i]);
    EXPECT_EQ(u32(img, a + anc::offset), expect_off);
    EXPECT_EQ(u32(img, a + anc::offset) % 4, 0u);
    expect_off += u32(img, a + anc::length);
  }
  EXPECT_EQ(expect_off, img.size());
  // The map record is 60 bytes with its strings at 60; the manager name follows its record.
  uint32_t map = u32(img, kHeaderSize + 2 * kAnchorSize + anc::offset);
  EXPECT_EQ(u32(img, map + rcm::cb_ID), kIdCmmap);
  EXPECT_EQ(u32(img, map + rcm::strings), 60u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + map + 60)), "vntest.cat");
  uint32_t mgr = u32(img, kHeaderSize + kAnchorSize + anc::offset);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + mgr + 24)), "VN.TestRM");
  // Variable ids: the class attribute with bit 15, then resource attributes by Id.
  uint32_t fast = u32(img, kHeaderSize + 3 * kAnchorSize + anc::offset);
  uint32_t slow = u32(img, kHeaderSize + 4 * kAnchorSize + anc::offset);
  EXPECT_EQ(u32(img, fast + rvc::var_count), 2u);
  // The id list starts after the record and its strings, so this size is needed to find it; being
  // a multiple of 8 it adds no gap in between.
  uint32_t tbl = u32(img, slow + rvc::string_tbl_size);
  EXPECT_EQ(tbl % 8, 0u);
  EXPECT_EQ(u32(img, slow + rvc::var_count), 2u);
  // 0x8000 is a class attribute with Id 0, listed ahead of the resource attribute with Id 4.
  EXPECT_EQ(u32(img, slow + kVarClassSize + tbl), 0x8000u);
  EXPECT_EQ(u32(img, slow + kVarClassSize + tbl + 4), 4u);
  EXPECT_EQ(u32(img, slow + rvc::compat_name), kAbsent);
  // Class record: locator, version, templates, counts.
  uint32_t cls = u32(img, kHeaderSize + anc::offset);
  EXPECT_EQ(u16(img, cls + rc::locator), 0);
  EXPECT_EQ(u32(img, cls + rc::version), 0x01020304u);
  EXPECT_EQ(u32(img, cls + rc::perm_tempC), 0xEEEEEEEEu);
  EXPECT_EQ(u16(img, cls + rc::class_id), 0);
  EXPECT_EQ(u16(img, cls + rc::num_pattrs), 20);
}

// The image is 20 bytes, so its length word is 16. 0x11111111 ^ 0x22222222 is 0x33333333, and with
// 0x100 and 16 the result is 0x33333223.
TEST(CdefFormat, ChecksumIsLengthXorWordsFromTheThird) {
  std::vector<uint8_t> b(20, 0);
  vn::store_u32(b.data(), 16, vn::host_order());
  vn::store_u32(b.data() + 8, 0x11111111, vn::host_order());
  vn::store_u32(b.data() + 12, 0x22222222, vn::host_order());
  vn::store_u32(b.data() + 16, 0x00000100, vn::host_order());
  EXPECT_EQ(checksum(b, vn::host_order()), 16u ^ 0x11111111u ^ 0x22222222u ^ 0x100u);
  vn::store_u32(b.data() + 4, 0xFFFFFFFF, vn::host_order());  // the checksum word is not counted
  EXPECT_EQ(checksum(b, vn::host_order()), 16u ^ 0x11111111u ^ 0x22222222u ^ 0x100u);
}

// Converting to the other order and back gives the same bytes except the two header ids
// (zeroed) and the checksum (recomputed).
TEST(CdefSwap, RoundTripKeepsEveryByteButTheRewrittenFields) {
  for (const char* cls : {"VN.TestTypes", "VN.TestGlobal"}) {
    std::vector<uint8_t> img = compile_class(cls);
    // build writes 0 to both ids, so they are set to other values here; otherwise the test
    // couldn't tell that the conversion clears them. The checksum is then brought up to date with
    // the change.
    vn::store_u16(img.data() + hdr::max_rm_id, 3, vn::host_order());
    vn::store_u16(img.data() + hdr::max_class_id, 9, vn::host_order());
    vn::store_u32(img.data() + hdr::checksum, checksum(img, vn::host_order()), vn::host_order());
    std::vector<uint8_t> other = img;
    ASSERT_EQ(vqcfg_cdef_swap(other), 0) << cls;
    EXPECT_NE(other, img);
    // The other order reads right with the other order's reader.
    vn::Order foreign = vn::host_order() == vn::Order::little ? vn::Order::big : vn::Order::little;
    EXPECT_EQ(vn::load_u32(other.data(), foreign) + 4, other.size());
    EXPECT_EQ(vn::load_u32(other.data() + 8, foreign), kFormatWord);
    EXPECT_EQ(vn::load_u32(other.data() + 4, foreign), checksum(other, foreign));
    // The way back uses cdef_swap and not vqcfg_cdef_swap, so the two conversions are also checked
    // against each other.
    std::vector<uint8_t> back = other;
    ASSERT_EQ(cdef_swap(back), 0);
    ASSERT_EQ(back.size(), img.size());
    for (size_t i = 0; i < img.size(); i++) {
      if (i >= hdr::checksum && i < hdr::checksum + 4) continue;
      // Covers both ids in one range, which works because they are adjacent 16-bit fields.
      if (i >= hdr::max_rm_id && i < hdr::max_class_id + 2) {
        EXPECT_EQ(back[i], 0) << i;
        continue;
      }
      ASSERT_EQ(back[i], img[i]) << cls << " byte " << i;
    }
    EXPECT_EQ(u32(back, hdr::checksum), checksum(back, vn::host_order()));
  }
}

// Strings keep their characters; 64-bit values reverse all eight bytes.
TEST(CdefSwap, FieldsConvertAsTheirTypesSay) {
  // The default value is 0x0102030405060708. All eight bytes differ, so converting it as two
  // 32-bit words would give 04 03 02 01 08 07 06 05 on one side and be noticed.
  std::vector<uint8_t> img = compile(
      "ControlDefinition\n\tFileVersion=1\n"
      "ClassToManagerMapping\n\tResourceManager=M\n\tFirstKey=1\n\tLastKey=1\n"
      "\tMessageCatalog=c\n\tDescriptiveMessageSet=1\n"
      "ResourceClass\n\tDescription=1\n\tDisplayName=1\n\tProperties=HasResources\n"
      "\tClassPermTemplate=x\n\tResourcePermTemplate=x\n"
      "PersistentResourceAttribute\n\tName=A\n\tDescription=1\n\tDisplayName=1\n\tId=0\n"
      "\tDataType=UInt64\n\tVarietyRange=1,1\n\tDefaultValue=72623859790382856\n");
  std::vector<uint8_t> other = img;
  ASSERT_EQ(vqcfg_cdef_swap(other), 0);
  // The offsets are read from `img`, which is in host order; conversion doesn't move anything, so
  // they hold for `other` too.
  uint32_t cls = u32(img, kHeaderSize + anc::offset);
  uint32_t pattrs = cls + u32(img, cls + rc::pattrs);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(other[pattrs + pa::dflt_value + i], img[pattrs + pa::dflt_value + 7 - i]);
  uint32_t strings = cls + u32(img, cls + rc::strings);
  // The source has no Name, so the class is called X after the default output name, and
  // class_section stores the name first in the string area.
  EXPECT_EQ(other[strings], 'X');  // the class name, unchanged
}

TEST(CdefSwap, BrokenImagesFailWithoutCrashing) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  // The first half keeps the original length word, which now promises more bytes than there are.
  std::vector<uint8_t> cut(img.begin(), img.begin() + static_cast<long>(img.size() / 2));
  EXPECT_EQ(vqcfg_cdef_swap(cut), -1);  // length word does not match
  // Ten bytes are too few for even the fixed header.
  std::vector<uint8_t> tiny(10, 0);
  EXPECT_EQ(cdef_swap(tiny), -1);
  // An anchor pointing past the end.
  std::vector<uint8_t> bad = img;
  vn::store_u32(bad.data() + kHeaderSize + anc::offset, 0x7FFFFFFF, vn::host_order());
  EXPECT_EQ(vqcfg_cdef_swap(bad), -1);
  // A table count far beyond the section.
  bad = img;
  uint32_t cls = u32(img, kHeaderSize + anc::offset);
  // 0xFFFF records of 72 bytes would need about 4.7 million bytes, so the count has to be checked
  // against the section before the table is walked.
  vn::store_u16(bad.data() + cls + rc::num_pattrs, 0xFFFF, vn::host_order());
  EXPECT_EQ(vqcfg_cdef_swap(bad), -1);
  // Two references to one list convert it once.
  bad = img;
  uint32_t pattrs = cls + u32(img, cls + rc::pattrs);
  uint32_t vl0 = u32(img, pattrs + pa::variety_list);
  // Makes the second attribute refer to the first one's list. Converting that list once per
  // reference would turn it back to the order it came from.
  vn::store_u32(bad.data() + pattrs + kPattrSize + pa::variety_list, vl0, vn::host_order());
  std::vector<uint8_t> twice = bad;
  ASSERT_EQ(vqcfg_cdef_swap(twice), 0);
  ASSERT_EQ(cdef_swap(twice), 0);
  // The word at +4 is the entry count, after the list's id word. The list offset is relative to
  // the variety table, which is itself relative to the class record.
  EXPECT_EQ(u32(twice, cls + u32(img, cls + rc::variety_lists) + vl0 + 4),
            u32(bad, cls + u32(img, cls + rc::variety_lists) + vl0 + 4));
}

// vqcfg -s output: refused natively, accepted after conversion.
class CdefSwapLoad : public RootFixture {};
// The two classes are installed together, but only VN.TestTypes is in the wrong order, so its
// refusal is seen in an otherwise normal load.
TEST_F(CdefSwapLoad, OtherOrderRefusedThenAcceptedAfterConversion) {
  ids("VN.TestTypes 32\nVN.TestGlobal 33\n");
  std::vector<uint8_t> other = compile_class("VN.TestTypes");
  ASSERT_EQ(vqcfg_cdef_swap(other), 0);
  write_bytes(installed() / "VN.TestTypes.cdef", other);
  write_bytes(installed() / "VN.TestGlobal.cdef", compile_class("VN.TestGlobal"));
  load_cdefs(0);
  EXPECT_EQ(cdbi_get_class_id("VN.TestTypes", 0), KVQ_NO_CLASS_ID);
  EXPECT_TRUE(has_message("Error data 1 " + std::to_string(other.size()) + " "));
  // Converts the refused bytes themselves, not a fresh build, so the later success shows that byte
  // order was what kept them out.
  ASSERT_EQ(cdef_swap(other), 0);
  fs::path p = fetched() / "VN.TestTypes.cdef";
  write_bytes(p, other);
  // Loads this one file under the id that the ids text gives the class, and from the fetched
  // folder instead of the installed one.
  load_cdef(p.c_str(), 32, CDEF_DIR_FETCHED);
  EXPECT_EQ(cdbi_get_class_id("VN.TestTypes", 0), 32);
  EXPECT_TRUE(has_trace("    Load resource class VN.TestTypes, ID=32\n"));
  // Reaches a string through an array reference, so both the element offsets and the characters
  // must have survived the two conversions.
  EXPECT_STREQ(cdbi_get_pattr_p(32, "StrA", 'p')->ra_dflt_value.ptr_array->elements[0].ptr_char, "one");
}

}  // namespace
