// Per-manager class files: layout, checksum, flags, atomic replacement and failures.
#include <sys/stat.h>

#include "cdef_test_util.h"

using namespace cdeftest;

namespace {

uint32_t u32(const std::vector<uint8_t>& b, size_t off) { return vn::load_u32(b.data() + off, vn::host_order()); }
uint16_t u16(const std::vector<uint8_t>& b, size_t off) { return vn::load_u16(b.data() + off, vn::host_order()); }

class CdefRmCdb : public RootFixture {
 protected:
  // Three classes from two folders all bind to VN.TestRM, so its class file has several entries
  // and one of them is local.
  void SetUp() override {
    RootFixture::SetUp();
    ids("VN.TestTypes 32\nVN.TestGlobal 33\nVN.L 7\n");
    write_bytes(installed() / "VN.TestTypes.cdef", compile_class("VN.TestTypes"));
    write_bytes(installed() / "VN.TestGlobal.cdef", compile_class("VN.TestGlobal"));
    std::string g = read_text(source_dir() / "classdefs/VN.TestGlobal.cdefsrc");
    write_bytes(local() / "VN.L.cdef", compile(g, "VN.L.cdef"));
    class_keys()["VN.TestRM"] = 5;
  }
  fs::path file() const { return root_ / "var/vn/cfg/vq.VN.TestRM.cdb"; }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns a vector.
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> b;
    EXPECT_EQ(vn::read_file(file().string(), b), 0);
    return b;
  }
};

TEST_F(CdefRmCdb, LayoutOfTheFile) {
  load_cdefs(0);
  std::vector<uint8_t> b = read();
  ASSERT_GE(b.size(), 48u);
  // The length word leaves out its own four bytes.
  EXPECT_EQ(u32(b, 0) + 4, b.size());
  EXPECT_EQ(u32(b, 4), vn::cdef::checksum(b, vn::host_order()));
  EXPECT_EQ(u32(b, 8), 0x464D5431u);
  EXPECT_EQ(u32(b, 24), 3u);
  // The highest class ID in the file, not the number of entries, which is 3 in the word before.
  EXPECT_EQ(u16(b, 28), 33);
  // The strings start right behind the 48-byte header and three 32-byte entries, at 48 + 96 = 144.
  EXPECT_EQ(u32(b, 32), 48u + 3 * 32);
  EXPECT_EQ(u16(b, 40), 5);
  EXPECT_EQ(u16(b, 42), 32);
  // Entries in binding order: installed files by name, then the local one.
  const char* names[] = {"VN.TestGlobal", "VN.TestTypes", "VN.L"};
  const uint16_t idv[] = {33, 32, 7};
  uint32_t str = u32(b, 32);
  for (int i = 0; i < 3; i++) {
    size_t e = 48 + 32 * i;
    rsrc_class_ctrl* cc = rsrc_class_ctrl_ptrs[idv[i]];
    EXPECT_EQ(u16(b, e), idv[i]);
    EXPECT_EQ(u16(b, e + 4), strlen(names[i]) + 1);
    EXPECT_EQ(u32(b, e + 8), cc->cdef_checksum);
    EXPECT_EQ(u32(b, e + 12), cc->dsect_size);
    // Set just for VN.L, the class that came from the local folder.
    EXPECT_EQ(u16(b, e + 16), i == 2 ? 1 : 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + str + u32(b, e + 24)), names[i]);
  }
  EXPECT_EQ(b.size() % 4, 0u);
  // With their end bytes the names take 14 + 13 + 5 = 32 bytes, already a multiple of 4, so no
  // padding is added here.
  EXPECT_EQ((b.size() - str), (14 + 13 + 5 + 3) / 4 * 4u);  // names padded to 4
}

// The rename is the commit: a link to the old file keeps the old contents.
TEST_F(CdefRmCdb, ReloadReplacesTheFileAtomically) {
  load_cdefs(0);
  std::vector<uint8_t> before = read();
  // The link holds on to the old inode. Writing into the existing file would change the linked
  // contents as well, and the comparison below would fail.
  fs::create_hard_link(file(), root_ / "old-link");
  struct stat st1;
  stat(file().c_str(), &st1);
  std::string src = read_text(source_dir() / "classdefs/VN.TestGlobal.cdefsrc");
  src.replace(src.find("FileVersion=2.3"), 15, "FileVersion=2.9");
  // The extra attribute makes the definition longer. A new version number alone would leave the
  // length stored in the entry unchanged.
  src += "PersistentResourceAttribute\n\tName=More\n\tDescription=1\n\tDisplayName=1\n\tId=1\n"
         "\tDataType=Int32\n\tVarietyRange=1,1\n";
  fs::path p = fetched() / "VN.TestGlobal.cdef";
  write_bytes(p, compile(src, "VN.TestGlobal.cdef"));
  load_cdef(p.c_str(), 33, CDEF_DIR_INSTALLED);
  std::vector<uint8_t> after = read();
  std::vector<uint8_t> old;
  ASSERT_EQ(vn::read_file((root_ / "old-link").string(), old), 0);
  EXPECT_EQ(old, before);
  struct stat st2;
  stat(file().c_str(), &st2);
  // The link keeps the old inode in use, so its number cannot be given to the new file by chance.
  EXPECT_NE(st1.st_ino, st2.st_ino);
  // The reloaded class moved to the end of the list, with its new checksum and length.
  EXPECT_EQ(u16(after, 48 + 64), 33);
  EXPECT_EQ(u32(after, 48 + 64 + 8), rsrc_class_ctrl_ptrs[33]->cdef_checksum);
  // The entry was first before the reload, at 48, and is third now, at 48 + 2 * 32.
  EXPECT_NE(u32(after, 48 + 64 + 12), u32(before, 48 + 12));
  EXPECT_EQ(u32(after, 4), vn::cdef::checksum(after, vn::host_order()));
  for (const auto& e : fs::directory_iterator(root_ / "var/vn/cfg"))
    EXPECT_EQ(e.path().filename().string().find(".cdb."), std::string::npos) << e.path();
}

TEST_F(CdefRmCdb, FailedWriteKeepsThePreviousFile) {
  load_cdefs(0);
  std::vector<uint8_t> before = read();
  // A folder in the way of the temporary file: open fails, the old file stays.
  fs::create_directory(file().string() + "." + std::to_string(getpid()));
  // No single class is named here, and that is accepted; an ID such as 40 that is not loaded
  // asserts in the next test.
  mk_rm_cdbs(KVQ_NO_CLASS_ID);
  EXPECT_TRUE(has_message("2610-222 The open system call is unsuccessful when operating on the " +
                          file().string() + "." + std::to_string(getpid()) + " file, the error is (21)"));
  EXPECT_EQ(read(), before);
}

TEST_F(CdefRmCdb, ManagerWithoutLocalClassesGetsNoFile) {
  class_keys()["VN.TestRM"] = 99;
  load_cdefs(0);
  // A manager that owns no class in this process gets no file at all, not even an empty one.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_THROW(mk_rm_cdbs(40), Assertion);  // not a loaded class
}

}  // namespace
