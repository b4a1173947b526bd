// First-failure utilities: the debug trace ring, file tests, sizing, dump copies and the
// small helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vn/fc_util.h"
#include "vn_test_root.h"

namespace {

// Reads in binary, so zero bytes and offsets survive as they are on disk. A file that cannot be
// opened yields an empty string, not an error.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives every test its own directory and puts the environment back afterwards. The tests share one
// process environment, and some begin by relying on a variable being unset.
class UtilEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory where the machine has it: the files are refused on a file system over 95%
    // full, and the build disk of a shared machine may be.
    dir_ = run_root_.make("fc_util_", vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kMemory);
    ASSERT_FALSE(dir_.empty());
  }
  // A variable left behind would change a later test: DebugFileSetUp expects 3 from its first call
  // only while FFDCDEBUG is unset.
  void TearDown() override {
    for (const char *v : {"FFDCDEBUG", "FFDCPNAME", "COLUMNS"}) unsetenv(v);
  }
  // A debug file of `size` bytes with a fresh control block.
  std::string ring(long size) {
    std::string p = dir_ + "/ring";
    std::string img(static_cast<size_t>(size), '\0');
    char ctrl[64];
    // Each field is a 6-character label, a number padded to 5 and one separator, 12 bytes in all.
    // The block is thus 36 bytes with its numbers at offsets 6, 18 and 30, which the tests below
    // read directly. A size above 99999 would widen the last field and break the layout.
    snprintf(ctrl, sizeof ctrl, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", 36, "FCTFW=", 0, "FCTFS=",
             static_cast<int>(size));
    img.replace(0, 36, ctrl);
    std::ofstream(p, std::ios::binary) << img;
    return p;
  }
  vn_test::RunRoot run_root_;
  std::string dir_;
};

TEST_F(UtilEnv, DebugFileSetUp) {
  char name[FC_PATH_MAX + 1];
  // The answers run 3 with the variable unset, 2 when it names a file yet to be created, and 1
  // once that file exists. A directory gets its own code.
  EXPECT_EQ(3, fc_is_debug_file_set(name));
  EXPECT_EQ(FFDC_INV_PARAM1, fc_is_debug_file_set(nullptr));
  setenv("FFDCDEBUG", dir_.c_str(), 1);
  EXPECT_EQ(FFDC_IS_DIR, fc_is_debug_file_set(name));
  std::string f = dir_ + "/debug";
  setenv("FFDCDEBUG", f.c_str(), 1);
  ASSERT_EQ(2, fc_is_debug_file_set(name));
  EXPECT_EQ(f, name);
  ASSERT_EQ(FFDC_SUCCESS, fc_create_debug_file(name));
  std::string img = slurp(f);
  ASSERT_EQ(16384u, img.size());
  // A new file is already at full size, and its first entry is due at 36, just past the control
  // block.
  EXPECT_EQ("FCTFO=36    FCTFW=0     FCTFS=16384\n", img.substr(0, 36));
  EXPECT_EQ(1, fc_is_debug_file_set(name));
  setenv("FFDCDEBUG", (dir_ + "/no/such/dir/debug").c_str(), 1);
  EXPECT_EQ(2, fc_is_debug_file_set(name));  // a missing folder is still "to be created"
}

TEST_F(UtilEnv, DebugEntriesAndTheirLines) {
  std::string f = ring(16384);
  ASSERT_EQ(FFDC_SUCCESS, fc_debug(f.c_str(), "routine_x", "value %d\n", 42));
  std::string img = slurp(f);
  EXPECT_EQ('\001', img[36]);
  size_t routine = img.find("\tFFDC Routine: routine_x\n\tCalled by PID ");
  ASSERT_NE(std::string::npos, routine);
  EXPECT_NE(std::string::npos, img.find("\tvalue 42\n[END OF FINAL ENTRY]\n"));
  // Offset 6 skips the label "FCTFO=", and strtol stops at the padding. The stored offset is where
  // the end marker begins, not the byte after it.
  long next = std::strtol(img.c_str() + 6, nullptr, 10);
  EXPECT_EQ(img.find("[END OF FINAL ENTRY]"), static_cast<size_t>(next));

  // Text is folded at 72 characters, each piece led by a tab, and a missing final newline is
  // supplied. The 300-character row comes back as 72 + 72 + 72 + 39 = 255, so the rest is cut off.
  const struct {
    std::string text, want;
  } rows[] = {
      {std::string(100, 'a'), std::string("\t").append(std::string(72, 'a')) + "\n\t" + std::string(28, 'a') + "\n"},
      {"one\ntwo", "\tone\n\ttwo\n"},
      {std::string(300, 'b'), std::string("\t").append(std::string(72, 'b')) + "\n\t" + std::string(72, 'b') + "\n\t" +
                                  std::string(72, 'b') + "\n\t" + std::string(39, 'b') + "\n"},
  };
  for (const auto &r : rows) {
    std::string g = ring(16384);
    ASSERT_EQ(FFDC_SUCCESS, fc_debug(g.c_str(), "r", "%s", r.text.c_str()));
    std::string got = slurp(g);
    // The header line with the thread varies from run to run, so the comparison starts after its
    // newline. The 21 added below is the length of the end marker with its newline.
    size_t start = got.find("Thread ");
    start = got.find('\n', start) + 1;
    EXPECT_EQ(r.want + "[END OF FINAL ENTRY]\n", got.substr(start, r.want.size() + 21));
  }
  EXPECT_EQ(FFDC_INV_PARAM1, fc_debug(nullptr, "r", "x"));
  EXPECT_EQ(FFDC_INV_PARAM2, fc_debug(f.c_str(), nullptr, "x"));
  // Writing an entry does not create the file; that takes fc_create_debug_file.
  EXPECT_EQ(FFDC_FILE_MISSING, fc_debug((dir_ + "/none").c_str(), "r", "x"));
}

TEST_F(UtilEnv, DebugRingWraps) {
  std::string f = ring(2048);
  int wraps = 0;
  // Forty entries are enough to wrap: their text alone is at least 40 * 68 = 2720 bytes, more than
  // the 2048 of the file. The bound ends the loop if the count never moves.
  for (int i = 0; i < 40 && wraps == 0; ++i) {
    ASSERT_EQ(FFDC_SUCCESS, fc_debug(f.c_str(), "r", "entry %d %s", i, std::string(60, 'x').c_str()));
    // Offset 18 is the number after "FCTFW=", the count of wraps.
    wraps = std::atoi(slurp(f).c_str() + 18);
  }
  ASSERT_EQ(1, wraps);
  std::string img = slurp(f);
  EXPECT_EQ(2048u, img.size());
  EXPECT_NE(std::string::npos, img.find("[FILE RECYCLES HERE]\n"));
  long next = std::strtol(img.c_str() + 6, nullptr, 10);
  // The new entry starts at 36; after its end marker the torn remnant of the entry it cut
  // into is zeroed up to the next entry mark.
  EXPECT_EQ('\001', img[36]);
  size_t after = static_cast<size_t>(next) + 21;
  size_t mark = img.find('\001', after);
  ASSERT_NE(std::string::npos, mark);
  for (size_t i = after; i < mark; ++i) ASSERT_EQ('\0', img[i]) << i;
}

TEST_F(UtilEnv, DebugRingWrapCountOverflowIsCorrupt) {
  std::string f = ring(2048);
  {
    // Opening for both reading and writing keeps the contents, so only the 36-byte block is
    // replaced. The inner scope closes the stream, which flushes the block before fc_debug reads
    // it.
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(0);
    io << "FCTFO=2000  FCTFW=99999 FCTFS=2048 \n";
  }
  // From offset 2000 only 48 bytes remain, so a 100-character text must wrap, and 99999 + 1 no
  // longer fits a 5-digit field. The second call shows that the refusal is lasting.
  EXPECT_EQ(FFDC_FILE_CORRUPT, fc_debug(f.c_str(), "r", "%s", std::string(100, 'y').c_str()));
  EXPECT_EQ(FFDC_FILE_CORRUPT, fc_debug(f.c_str(), "r", "%s", std::string(100, 'y').c_str()));
}

TEST_F(UtilEnv, FileTests) {
  std::string f = dir_ + "/file";
  std::ofstream(f) << "x";
  EXPECT_EQ(FFDC_NOT_DIR, fc_test_for_dir(0, nullptr, f.c_str()));
  EXPECT_EQ(FFDC_SUCCESS, fc_test_for_dir(0, nullptr, dir_.c_str()));
  // A missing last component and a missing parent directory give different codes.
  EXPECT_EQ(FFDC_FILE_MISSING, fc_test_for_dir(0, nullptr, (dir_ + "/none").c_str()));
  EXPECT_EQ(FFDC_DIR_MISSING, fc_test_for_dir(0, nullptr, (dir_ + "/none/x").c_str()));
  EXPECT_EQ(FFDC_SUCCESS, fc_test_for_file(0, nullptr, f.c_str()));
  EXPECT_EQ(FFDC_IS_DIR, fc_test_for_file(0, nullptr, dir_.c_str()));
  EXPECT_EQ(FFDC_INV_PARAM1, fc_test_for_file(0, nullptr, ""));
}

TEST_F(UtilEnv, DumpCopies) {
  std::filesystem::create_directories(dir_ + "/var/adm/ffdc/dumps");
  std::string in = dir_ + "/detail";
  std::ofstream(in) << std::string(3000, 'd');
  char out[FC_PATH_MAX + 1];
  // Without FFDCPNAME no copy is made, but the output still receives the input's name, so the
  // caller has a usable path even on failure.
  EXPECT_EQ(FFDC_INV_ENV, fc_make_dump_file_copy(0, nullptr, in.c_str(), out));
  EXPECT_EQ(in, out);
  setenv("FFDCPNAME", "../evil", 1);
  EXPECT_EQ(FFDC_INV_ENV, fc_make_dump_file_copy(0, nullptr, in.c_str(), out));
  setenv("FFDCPNAME", "myscript", 1);
  // Taken before the first copy: if the clock still shows this second after the second call, both
  // copies fell within it and their names must collide. Otherwise the second result is left
  // unchecked.
  time_t before = time(nullptr);
  ASSERT_EQ(FFDC_SUCCESS, fc_make_dump_file_copy(0, nullptr, in.c_str(), out));
  std::string first = out;
  EXPECT_EQ(0u, first.find(dir_ + "/var/adm/ffdc/dumps/myscript." + std::to_string(getpid()) + "."));
  EXPECT_EQ(std::string(3000, 'd'), slurp(first));
  int rc = fc_make_dump_file_copy(0, nullptr, in.c_str(), out);
  if (time(nullptr) == before) {  // the same second: the name is taken
    EXPECT_EQ(FFDC_FILE_EXIST, rc);
    EXPECT_EQ(in, out);
  }
  EXPECT_EQ(FFDC_FILE_MISSING, fc_make_dump_file_copy(0, nullptr, (dir_ + "/none").c_str(), out));
}

TEST_F(UtilEnv, SizingAndAllocation) {
  long size = 0;
  // 1000 blocks of 1024 bytes; reserve 50.
  EXPECT_EQ(FFDC_SUCCESS, fc_fsize_from_stats(1000, 900, 1024, 16384, 8192, &size));
  EXPECT_EQ(16384, size);
  // With 40 blocks available the reserve of 50 is already used up, so no size can fit.
  EXPECT_EQ(FFDC_NO_SPACE, fc_fsize_from_stats(1000, 40, 1024, 16384, 8192, &size));
  // Sizes step down by two blocks: 62 available fit 10240; with 60 only 8192 would fit,
  // which is not above the least size.
  EXPECT_EQ(FFDC_SUCCESS, fc_fsize_from_stats(1000, 62, 1024, 16384, 8192, &size));
  // 62 - 50 leaves 12 blocks. 12288 bytes would take exactly those 12 and is passed over, so a
  // size must leave something above the reserve; 10240 takes 10.
  EXPECT_EQ(10240, size);
  EXPECT_EQ(FFDC_NO_SPACE, fc_fsize_from_stats(1000, 60, 1024, 16384, 8192, &size));
  // Equal requested and least sizes try that one size.
  EXPECT_EQ(FFDC_SUCCESS, fc_fsize_from_stats(1000, 60, 1024, 1024, 1024, &size));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_determine_max_fsize(0, nullptr, nullptr, 1, 1, &size));
  EXPECT_EQ(FFDC_DIR_MISSING,
            fc_determine_max_fsize(0, nullptr, (dir_ + "/none/f").c_str(), 16384, 8192, &size));

  std::string f = dir_ + "/exists";
  std::ofstream(f) << "keep";
  // A value no size can have, to show that an existing file is left alone and the output is not
  // written.
  long actual = -5;
  EXPECT_EQ(FFDC_SUCCESS, fc_allocate_file(0, nullptr, f.c_str(), 16384, 8192, &actual));
  EXPECT_EQ(-5, actual);
  EXPECT_EQ("keep", slurp(f));
  mode_t old = umask(077);
  std::string g = dir_ + "/new";
  EXPECT_EQ(FFDC_SUCCESS, fc_allocate_file(0, nullptr, g.c_str(), 16384, 8192, &actual));
  // Restored before the ASSERT below, which leaves the test on failure and would otherwise pass
  // the tight mask on to later tests.
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(g.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // from the creation mask, not forced open
}

TEST_F(UtilEnv, SmallHelpers) {
  char d[64];
  // With COLUMNS unset or "0" the width works out as 80, so a reserve of 30 keeps 50 of the 60
  // characters.
  std::strcpy(d, std::string(100, 'z').substr(0, 60).c_str());
  fc_truncate_description(d, 30);
  EXPECT_EQ(50u, std::strlen(d));
  setenv("COLUMNS", "0", 1);
  std::strcpy(d, std::string(60, 'z').c_str());
  fc_truncate_description(d, 30);
  EXPECT_EQ(50u, std::strlen(d));
  // A reserve wider than the 20 columns leaves the text untouched, while one equal to the width
  // leaves no room and empties it.
  setenv("COLUMNS", "20", 1);
  std::strcpy(d, "unchanged");
  fc_truncate_description(d, 30);
  EXPECT_STREQ("unchanged", d);
  fc_truncate_description(d, 20);
  EXPECT_STREQ("", d);

  int flags[11] = {0}, pri = -1;
  // 7 lies past the last code in the table below. It gets priority 7, as codes 5 and 6 do, so
  // flags[10] is what tells it apart.
  fc_determine_bsd_priority(0, nullptr, 7, &pri, 1, flags);
  EXPECT_EQ(7, pri);
  EXPECT_EQ(1, flags[10]);
  const int want[] = {0, 3, 5, 4, 6, 7, 7};
  for (int e = 0; e < 7; ++e) {
    fc_determine_bsd_priority(0, nullptr, e, &pri, 0, nullptr);
    EXPECT_EQ(want[e], pri);
  }

  // 46 characters of message plus one byte that stays zero. Short messages are padded with blanks
  // to the full 46, here 16 + 30, and the source path is reduced to its last component.
  char field[47] = {0};
  int none[11] = {0};
  EXPECT_EQ(46, fc_make_file_info_msg(0, nullptr, field, "lpp", "/src/dir/file.c", "1.2", 7, none));
  EXPECT_EQ("lpp,file.c,1.2,7" + std::string(30, ' '), std::string(field, 46));
  // Flags 5 to 8 mark the four values as unusable, and fixed defaults replace them even though
  // real values are passed.
  int all[11] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0};
  fc_make_file_info_msg(0, nullptr, field, "lpp", "f", "v", 9, all);
  EXPECT_EQ(0u, std::string(field, 46).find("pps_product,unknown_file,no_version_num,0"));
  fc_make_file_info_msg(0, nullptr, field, std::string(60, 'L').c_str(), "f", "v", 1, none);
  // An overlong message keeps its first 45 characters and ends in ">" to show the cut.
  EXPECT_EQ(std::string(45, 'L') + ">", std::string(field, 46));
  EXPECT_STREQ("FFDC_REC_CORRUPT", fc_code_name(FFDC_REC_CORRUPT));
}

}  // namespace
