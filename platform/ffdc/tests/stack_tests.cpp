// Error stacks: the writer keeps every state readable by the printer; the printer's checks
// and views; the environment set-up and records made through the layer's calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../src/ffdc_internal.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/fc_eid.h"
#include "vn/fc_stack.h"
#include "vn/ffdc.h"
#include "vn_test_root.h"

namespace {

using vn::ffdc::StackRecord;

// (nl_catd)-1 is what catopen returns on failure. With it the printer has to take its texts from
// the built-in table, so the exact wording that these tests look for does not depend on an
// installed catalog.
fc_cat_t no_cat() {
  fc_cat_t c;
  c.catd = (nl_catd)-1;
  c.set = 6;
  c.tbl = fc_mesgtbl_stackreport_cmd;
  c.count = FC_MESGTBL_STACKREPORT_COUNT;
  return c;
}

// Five 32-bit words, the wrapped flag and three bytes of padding make 24 bytes, which is why the
// first record starts at offset 24 in the images below. The words are in host order.
std::vector<uint8_t> header(int32_t version, int32_t start, int32_t wpos, int32_t earliest,
                            int32_t size, uint8_t wrapped) {
  vn::Writer w(vn::host_order());
  w.i32(version).i32(start).i32(wpos).i32(earliest).i32(size).u8(wrapped).zeros(3);
  return w.take();
}

// A complete, valid record with no arguments; tests change single fields so that a failure points
// at that field. The non-empty details matter to tests that work out offsets from the end of the
// body.
StackRecord rec(const std::string &fid, const std::string &desc, const std::string &assoc = "") {
  StackRecord r;
  r.fid = fid;
  r.assoc = assoc;
  r.timestamp = 1000000000;
  r.pname = "proc";
  r.pid = 10;
  r.ppid = 1;
  r.tid = 10;
  r.file = "f.c";
  r.version = "1";
  r.lpp = "lpp";
  r.line = 3;
  r.dflt = desc;
  r.details = "details";
  return r;
}

// Distinct 42-character identifiers for distinct n. The added 1 avoids n = 0, which would encode
// to no digits: fid_n(0) is "7/" and 40 dots, and fid_n(69) encodes 70 and starts "74/". The time
// digits are left as dots, so these texts serve for comparison in the stack and not for decoding.
std::string fid_n(int n) {
  char b[8];
  fc_l64a_r(static_cast<uint64_t>(n) + 1, b, 8);
  std::string s = std::string("7").append(b);
  s.resize(42, '.');
  return s;
}

class StackFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory where the machine has it: the files are refused on a file system over 95%
    // full, and the build disk of a shared machine may be.
    root_ = run_root_.make("fc_stack_", vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kMemory);
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/var/adm/ffdc/stacks");
    std::filesystem::create_directories(root_ + "/var/adm/ffdc/dumps");
    path_ = root_ + "/var/adm/ffdc/stacks/s";
    cat_ = no_cat();
  }
  // The variables belong to the whole test process, so any left set would change the result of the
  // next test.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    for (const char *v : {"FFDCADDR", "FFDCSTACK", "FFDCPID", "FFDCPNAME", "FFDCENVFILE", "FFDCSDISABLE"})
      unsetenv(v);
  }
  // A new empty stack file of `size` bytes, opened.
  void fresh(int32_t size = 8192) {
    // Start, write position and earliest record all at 24 with the flag at 0 mean an empty stack.
    // The zero bytes matter too: a length word of 0 is where a reader stops.
    std::vector<uint8_t> img(static_cast<size_t>(size), 0);
    auto h = header(0, 24, 24, 24, size, 0);
    std::memcpy(img.data(), h.data(), h.size());
    write_image(img);
  }
  // Replaces the whole file and reopens it. The stream is a temporary, so its data is flushed and
  // the file closed before the open below. An empty image leaves a file of 0 bytes.
  void write_image(const std::vector<uint8_t> &img) {
    if (fd_ >= 0) close(fd_);
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                 static_cast<std::streamsize>(img.size()));
    // Write access is needed for appending, and lockf also demands it for taking a lock.
    fd_ = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  // Returns 0 on success or an FC_ERR code. Whether the record was cut is dropped here;
  // RecordsAreCutToTheViewLimit checks that.
  int append(const StackRecord &r) {
    bool cut;
    return vn::ffdc::append_record(fd_, vn::ffdc::encode_record(r, &cut));
  }
  // The identifiers in the printer's reading order, from a dump of the stack.
  std::vector<std::string> read_order(int *rc) {
    // The printer writes to standard output, so the full view is captured and parsed. Captures
    // cannot be nested, so a caller must have ended its own before calling this.
    testing::internal::CaptureStdout();
    *rc = fc_dump_stack(0, nullptr, 0, 1, nullptr, 0, fd_, &cat_);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> ids;
    std::istringstream in(out);
    std::string line, prev;
    while (std::getline(in, line)) {
      // The whole previous line is compared, so the "Associated FFDC Error Identifier:" heading
      // does not match. The identifier line starts with a tab and a space, which substr(2)
      // removes.
      if (prev == "FFDC Error Identifier:") ids.push_back(line.substr(2));
      prev = line;
    }
    return ids;
  }
  vn_test::RunRoot run_root_;
  std::string root_, path_;
  int fd_ = -1;
  fc_cat_t cat_;
};

// Checks the whole file after every single append, since a wrap can leave a bad state that the
// next append hides. 600 records of random size go far beyond either file size, so the write
// position comes round many times and meets the end of the file at different distances.
TEST_F(StackFile, WriterKeepsTheNewestRecordsReadableInOrder) {
  std::mt19937 rng(7);
  for (int32_t size : {8192, 16384}) {
    fresh(size);
    int n = 0;
    std::vector<std::string> written;
    for (int i = 0; i < 600; ++i) {
      StackRecord r = rec(fid_n(n), "desc " + std::to_string(n));
      // Lengths run from 0 to 899, so empty details are covered as well.
      r.details = std::string(rng() % 900, 'd');
      ASSERT_EQ(0, append(r)) << i;
      written.push_back(fid_n(n++));
      int rc;
      std::vector<std::string> ids = read_order(&rc);
      ASSERT_EQ(FFDC_SUCCESS, rc) << i;
      ASSERT_FALSE(ids.empty());
      // What is read is the newest records, oldest first, with nothing in between lost.
      std::vector<std::string> tail(written.end() - static_cast<long>(ids.size()), written.end());
      // written keeps every identifier, and its last ids.size() entries must equal what was read.
      // With 600 written and 12 readable, those would be entries 588 to 599, in that order. A gap,
      // a repeat or a stale record breaks the match.
      ASSERT_EQ(tail, ids) << "after record " << i;
      if (i % 50 == 0) {
        // A search runs to a length word of 0 past the newest record: it must stop there.
        testing::internal::CaptureStdout();
        EXPECT_EQ(FFDC_SUCCESS, fc_dump_stack(0, nullptr, 0, 0, ids.back().c_str(), 1, fd_, &cat_));
        // Until something has been overwritten there is no lost record to look for, and the index
        // would drop below zero. After that, the record just before the readable ones must no
        // longer be found, even if parts of its bytes are still in the file.
        if (written.size() > ids.size()) {
          EXPECT_EQ(FFDC_INV_FID,
                    fc_dump_stack(0, nullptr, 0, 0, written[written.size() - ids.size() - 1].c_str(),
                                  1, fd_, &cat_));
        }
        testing::internal::GetCapturedStdout();
      }
    }
  }
}

// An append to a damaged file must be refused, not written over it. In a wrapped file the writer
// depends on the length of the oldest record, so a bad word there leaves it no reliable boundary.
TEST_F(StackFile, WriterRefusesDamagedFiles) {
  fresh();
  std::vector<uint8_t> img(8192, 0);
  auto h = header(0, 24, 24, 100, 8192, 1);  // wrapped; the oldest record's length is bad
  std::memcpy(img.data(), h.data(), h.size());
  // Offset 100 is the earliest record named in the header. 5000 lies inside the 8192-byte file but
  // is more than any record may hold.
  vn::store_u32(img.data() + 100, 5000, vn::host_order());
  write_image(img);
  EXPECT_EQ(FC_ERR_STACK_FILE, append(rec(fid_n(1), "x")));
  // Only the version differs from a good empty header here. fc_read_header lets version 8 through
  // unchecked, so the writer needs its own refusal.
  h = header(8, 24, 24, 24, 8192, 0);
  std::memcpy(img.data(), h.data(), h.size());
  write_image(img);
  EXPECT_EQ(FC_ERR_STACK_FILE, append(rec(fid_n(1), "x")));
}

TEST_F(StackFile, RecordsAreCutToTheViewLimit) {
  // The description, details and arguments add up to 2800 bytes before any other field, enough to
  // force a cut.
  StackRecord r = rec(fid_n(1), std::string(300, 'D'));
  r.details = std::string(2000, 'x');
  r.args = std::vector<std::string>(10, std::string(50, 'a'));
  bool cut = false;
  auto body = vn::ffdc::encode_record(r, &cut);
  EXPECT_TRUE(cut);
  EXPECT_LE(body.size(), static_cast<size_t>(FC_STACK_VIEW_MAX));
  r.details = "short";
  r.args.clear();
  // cut is still true from the call above, so this also shows that the encoder sets it to false
  // and does not only ever raise it.
  body = vn::ffdc::encode_record(r, &cut);
  EXPECT_FALSE(cut);
}

TEST_F(StackFile, HeaderChecks) {
  // Values follow the order of header(). The rows fix the edges: the flag may be 0 or 1, the write
  // position may not be below the start at 24 and may reach 16384 but not 16385, and a size of
  // 8191 is refused.
  const struct {
    std::vector<uint8_t> hdr;
    int rc;
  } rows[] = {
      {{}, FFDC_FILE_CORRUPT},  // an empty file
      {header(0, 24, 24, 24, 8192, 2), FFDC_FILE_CORRUPT},
      {header(0, 24, 23, 24, 8192, 0), FFDC_FILE_CORRUPT},
      {header(0, 24, 16385, 24, 8192, 0), FFDC_FILE_CORRUPT},
      {header(0, 24, 16384, 24, 8192, 0), FFDC_SUCCESS},
      {header(0, 24, 24, 24, 8191, 0), FFDC_FILE_CORRUPT},
      {header(3, 24, 24, 24, 8192, 0), FFDC_FILE_CORRUPT},
      {header(8, 1, 99999, 24, 5, 9), FFDC_SUCCESS},  // later versions are not checked
  };
  for (const auto &r : rows) {
    std::vector<uint8_t> img = r.hdr;
    // Padding to a full file keeps a short file from being the reason for a refusal. The row with
    // no header stays empty on purpose.
    if (!img.empty()) img.resize(8192, 0);
    write_image(img);
    int32_t v;
    fc_estack_v1_hdr_info h;
    EXPECT_EQ(r.rc, fc_read_header(0, nullptr, fd_, &v, &h));
  }
  testing::internal::CaptureStdout();
  fc_estack_v1_hdr_info h{24, 30, 24, 8192, 1};
  // An unknown version changes only the version line; the remaining values are still shown from h.
  fc_dump_header(0, nullptr, fd_, &cat_, 8, h);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Version Unknown"));
  EXPECT_NE(std::string::npos, out.find("wrapped at least once"));
}

// 2044 is the largest length the printer will read. Both files end as corrupt, so the printed text
// has to tell the two causes apart.
TEST_F(StackFile, LengthWordLimits) {
  for (uint32_t len : {2045u, 2044u}) {
    std::vector<uint8_t> img(8192, 0);
    // The write position follows the one record: 24 for the header, 4 for the length word, then
    // the body. For 2044 that is 2072, so the header itself is consistent and only the record can
    // be at fault.
    auto h = header(0, 24, 24 + 4 + len, 24, 8192, 0);
    std::memcpy(img.data(), h.data(), h.size());
    vn::store_u32(img.data() + 24, len, vn::host_order());
    write_image(img);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FFDC_FILE_CORRUPT, fc_dump_stack(0, nullptr, 0, 0, nullptr, 0, fd_, &cat_));
    std::string out = testing::internal::GetCapturedStdout();
    // Only the unreadable length prints the corrupted-remainder line; 2044 is read, then
    // its strings are refused.
    EXPECT_EQ(len == 2045, out.find("appear to be corrupted") != std::string::npos) << len;
  }
}

TEST_F(StackFile, RecordFieldsAreBounded) {
  bool cut;
  auto body = vn::ffdc::encode_record(rec(fid_n(1), "text"), &cut);
  // Cut the body inside the details string: its NUL now lies beyond the record.
  std::vector<uint8_t> r(4);
  // The length word matches the shortened body. "details" and its NUL take 8 bytes; without the
  // last 3 only "detai" is left, so the missing NUL is the single fault.
  vn::store_u32(r.data(), static_cast<uint32_t>(body.size() - 3), vn::host_order());
  r.insert(r.end(), body.begin(), body.end() - 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFDC_REC_CORRUPT, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, r.data(), r.size()));
  EXPECT_EQ(FFDC_REC_CORRUPT,
            fc_print_brief_stack_record(0, nullptr, nullptr, 0, &cat_, r.data(), r.size()));
  testing::internal::GetCapturedStdout();
  // Versions and lengths.
  std::vector<uint8_t> bad = r;
  // The record version is the first word of the body, 4 bytes in, after the length word.
  vn::store_u32(bad.data() + 4, 5, vn::host_order());
  EXPECT_EQ(FFDC_INV_RECVERSN, fc_print_brief_stack_record(0, nullptr, nullptr, 0, &cat_, bad.data(), bad.size()));
  // The version is still 5 from the check before, so the result also shows that the full view
  // judges the length ahead of the version.
  vn::store_u32(bad.data(), 0, vn::host_order());
  EXPECT_EQ(FFDC_INV_RECLEN, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, bad.data(), bad.size()));
  EXPECT_EQ(FFDC_INV_PARAM4, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, nullptr, 0));
  // A record whose length word claims more than its buffer.
  vn::store_u32(bad.data(), 5000, vn::host_order());
  EXPECT_EQ(FFDC_REC_CORRUPT, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, bad.data(), bad.size()));
  // A string may start only with at most 1024 bytes of the body left.
  std::vector<uint8_t> big(1200, 'a');
  big.push_back(0);
  EXPECT_EQ(-1, fc_obtain_strlen(big.data(), 1025));
  // The NUL is within reach at index 1200, yet the answer is -1, since 1201 remaining bytes exceed
  // the 1024 allowed.
  EXPECT_EQ(1200 > 1024 ? -1 : 0, fc_obtain_strlen(big.data(), static_cast<int>(big.size())));
  EXPECT_EQ(3, fc_obtain_strlen(reinterpret_cast<const unsigned char *>("abc"), 4));
  // The limit counts the NUL: with 4 bytes "abc" has length 3, with 3 bytes the end is not seen
  // and the string is refused.
  EXPECT_EQ(-1, fc_obtain_strlen(reinterpret_cast<const unsigned char *>("abc"), 3));
}

TEST_F(StackFile, ViewsFiltersAndSeparators) {
  fresh();
  StackRecord a = rec(fid_n(1), "first %1$s");
  a.args = {"arg"};
  StackRecord b = rec(fid_n(2), "second %1$s");  // no arguments: the text as it stands
  ASSERT_EQ(0, append(a));
  ASSERT_EQ(0, append(b));
  testing::internal::CaptureStdout();
  ASSERT_EQ(FFDC_SUCCESS, fc_dump_stack(0, nullptr, 0, 1, nullptr, 0, fd_, &cat_));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Description:\nfirst arg\n"));
  EXPECT_NE(std::string::npos, out.find("Description:\nsecond %1$s\n"));
  EXPECT_NE(std::string::npos, out.find("Associated FFDC Error Identifier:\n\t (null)"));
  size_t seps = 0;
  // Each find resumes 70 characters further on, so one long row of dashes is not counted again and
  // again.
  for (size_t p = out.find("-----"); p != std::string::npos; p = out.find("-----", p + 70)) ++seps;
  EXPECT_EQ(2u, seps);

  testing::internal::CaptureStdout();
  // The same call with an identifier acts as a filter: only the matching record is printed, and
  // without a separator.
  ASSERT_EQ(FFDC_SUCCESS, fc_dump_stack(0, nullptr, 0, 1, fid_n(2).c_str(), 0, fd_, &cat_));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("first"));
  EXPECT_EQ(std::string::npos, out.find("-----"));

  testing::internal::CaptureStdout();
  // With the search flag at 0, finding nothing is a success that prints just the heading. With the
  // flag at 1, as below, it is FFDC_INV_FID.
  ASSERT_EQ(FFDC_SUCCESS, fc_dump_stack(0, nullptr, 0, 0, fid_n(9).c_str(), 0, fd_, &cat_));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("TIMESTAMP    PROCESS          DESCRIPTION\n", out);

  testing::internal::CaptureStdout();
  ASSERT_EQ(FFDC_SUCCESS, fc_dump_stack(0, nullptr, 1, 0, nullptr, 0, fd_, &cat_));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Stack Format Version One"));

  // A search that finds nothing leaves the file unlocked for other processes.
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFDC_INV_FID, fc_dump_stack(0, nullptr, 0, 0, fid_n(9).c_str(), 1, fd_, &cat_));
  testing::internal::GetCapturedStdout();
  // lockf locks belong to a process, so the parent could take its own lock again and notice
  // nothing. A child does not inherit them, and F_TLOCK fails at once instead of waiting if the
  // parent still holds one.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path_.c_str(), O_RDWR);
    // _exit leaves without running the parent's exit handlers or flushing its copied output
    // buffers a second time.
    _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
  }
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_dump_stack(0, nullptr, 0, 0, "", 0, fd_, &cat_));
  // Descriptor 0 is refused as an argument, so a stack file must never be opened on it.
  EXPECT_EQ(FFDC_INV_PARAM4, fc_dump_stack(0, nullptr, 0, 0, nullptr, 0, 0, &cat_));
}

// The count is read from the file, so it can be anything. A negative one is treated as no
// arguments, and the text is then printed with its %1$s as it stands.
TEST_F(StackFile, NegativeArgumentCount) {
  bool cut;
  auto body = vn::ffdc::encode_record(rec(fid_n(1), "plain %1$s"), &cut);
  // The argument count sits before the details string; make it -3.
  size_t count_at = body.size() - (std::strlen("details") + 1) - 4;
  vn::store_u32(body.data() + count_at, static_cast<uint32_t>(-3), vn::host_order());
  std::vector<uint8_t> r(4);
  vn::store_u32(r.data(), static_cast<uint32_t>(body.size()), vn::host_order());
  r.insert(r.end(), body.begin(), body.end());
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFDC_SUCCESS, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, r.data(), r.size()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("plain %1$s"));
  // A count larger than the body could hold is refused before anything is allocated.
  vn::store_u32(r.data() + 4 + count_at, 100000000u, vn::host_order());
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFDC_REC_CORRUPT, fc_print_full_stack_record(0, nullptr, nullptr, &cat_, r.data(), r.size()));
  testing::internal::GetCapturedStdout();
}

TEST_F(StackFile, ScanTwoCandidates) {
  std::string p1 = root_ + "/var/adm/ffdc/stacks/one", p2 = root_ + "/var/adm/ffdc/stacks/two";
  fresh();
  ASSERT_EQ(0, append(rec(fid_n(1), "in one")));
  close(fd_);
  // write_image closes any descriptor that is not negative, so a closed one must be forgotten
  // before fresh() runs, or it would be closed twice.
  fd_ = -1;
  std::filesystem::rename(path_, p1);
  fresh();
  ASSERT_EQ(0, append(rec(fid_n(2), "in two")));
  std::filesystem::rename(path_, p2);
  // Only two of the four slots are used; the others stay empty, as they do after a decode that
  // finds fewer files.
  char slots[4 * FC_STACK_SLOT] = {0};
  std::strcpy(slots, "one");
  std::strcpy(slots + FC_STACK_SLOT, "two");
  char *found = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(FFDC_SUCCESS, fc_scan_files_for_fid(0, nullptr, fid_n(2).c_str(), slots, 4, nullptr,
                                                &found, &cat_));
  std::string out = testing::internal::GetCapturedStdout();
  // found points into the caller's slots and is not a separate string, so it lasts only as long as
  // the array and is not to be freed.
  EXPECT_EQ(slots + FC_STACK_SLOT, found);
  EXPECT_NE(std::string::npos, out.find("in two"));
  EXPECT_EQ(std::string::npos, out.find("in one"));
  int fd = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(FFDC_INV_FID, fc_scan_files_for_fid(0, nullptr, fid_n(3).c_str(), slots, 4, &fd,
                                                nullptr, &cat_));
  ASSERT_EQ(FFDC_SUCCESS, fc_scan_files_for_fid(0, nullptr, fid_n(1).c_str(), slots, 4, &fd,
                                                nullptr, &cat_));
  testing::internal::GetCapturedStdout();
  EXPECT_GT(fd, 0);
  // When a descriptor is asked for, the file that holds the record is handed back open, and
  // closing it is up to the caller.
  close(fd);
  // Record 1 is only in "one", which this overwrites. "two" can still be read and lacks the
  // record, but the result is FFDC_FILE_MISSING and not FFDC_INV_FID, because a missing candidate
  // might have held it.
  std::strcpy(slots, "missing");
  EXPECT_EQ(FFDC_FILE_MISSING, fc_scan_files_for_fid(0, nullptr, fid_n(1).c_str(), slots, 4, &fd,
                                                     nullptr, &cat_));
}

// The layer's calls: environment set-up, records, and their errors.
TEST_F(StackFile, EnvironmentAndPush) {
  setenv("FFDCADDR", (".1U.8." + std::string(19, '.')).c_str(), 1);
  std::string envfile = root_ + "/fc_envfile_XXXXXX";  // in the root: TearDown removes it
  // mkstemp replaces the X characters in place, so envfile holds the real name only after this
  // call and must not be copied before it.
  int efd = mkstemp(envfile.data());
  close(efd);
  setenv("FFDCENVFILE", envfile.c_str(), 1);
  // With FFDCENVFILE set, the settings go into that file as shell commands and not into this
  // process. The first push below therefore still finds no environment.
  ASSERT_EQ(0, fc_init_main_1(FC_ENV_CREATE_STACK, "my script", 4321, 1));
  std::ifstream in(envfile);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  unlink(envfile.c_str());
  EXPECT_NE(std::string::npos, text.find("FFDCPID='4321'; export FFDCPID\n"));
  EXPECT_NE(std::string::npos, text.find("FFDCPNAME='my script'; export FFDCPNAME\n"));
  size_t s = text.find("FFDCSTACK='");
  ASSERT_NE(std::string::npos, s);
  // FFDCSTACK=' is 11 characters long, so the value starts there and runs to the closing quote. In
  // the file name the space of "my script" has become an underscore.
  std::string stack = text.substr(s + 11, text.find('\'', s + 11) - s - 11);
  EXPECT_NE(std::string::npos, stack.find("/var/adm/ffdc/stacks/my_script.4321."));

  // Without the environment nothing is recorded.
  char fid[43] = "";
  EXPECT_NE(0, fc_push_stack_cmd_1(fid, "", "r", "l", "f", "v", 1, 0, "d", "", "c", 1, 1, "t",
                                   static_cast<const char *>(nullptr)));
  cu_error_t *e = nullptr;
  // Fetches the error left by the failed push. The caller owns it and gives it back with
  // cu_rel_error_1.
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(FC_ERR_NO_ENV, e->cu_error_id);
  cu_rel_error_1(e);

  // Does by hand what a shell would do by running the file.
  setenv("FFDCSTACK", stack.c_str(), 1);
  setenv("FFDCPID", "4321", 1);
  EXPECT_EQ(0, fc_push_stack_cmd_1(fid, "", "res", "lpp", "f.c", "1", 5, 0, "detail", "", "x.cat",
                                   1, 2, "text %1$s %2$s", "p1", "p2",
                                   static_cast<const char *>(nullptr)));
  EXPECT_EQ(1, fc_eid_text_ok(fid));
  // A remark: no details. The entry is still recorded and its identifier given.
  char fid2[43] = "";
  // A non-zero result here does not mean that nothing was written. Passing fid as the second
  // argument links this entry to the first one.
  EXPECT_EQ(FC_ERR_NO_DETAILS, fc_push_stack_cmd_1(fid2, fid, "res", "lpp", "f.c", "1", 5, 0, "", "",
                                                   "x.cat", 1, 2, "text",
                                                   static_cast<const char *>(nullptr)));
  EXPECT_EQ(1, fc_eid_text_ok(fid2));
  // fresh() was not called in this test, so fd_ is still -1 and nothing is lost; TearDown closes
  // the new descriptor.
  fd_ = open(stack.c_str(), O_RDWR);
  int rc;
  std::vector<std::string> ids = read_order(&rc);
  EXPECT_EQ((std::vector<std::string>{fid, fid2}), ids);

  // A stack name outside the stack directory is a corrupted environment.
  setenv("FFDCSTACK", (root_ + "/elsewhere").c_str(), 1);
  EXPECT_EQ(FC_ERR_ENV_CORRUPT, fc_push_stack_cmd_1(fid, "", "r", "l", "f", "v", 1, 0, "d", "", "c",
                                                    1, 1, "t", static_cast<const char *>(nullptr)));
  // A link planted in the stack directory is not followed.
  std::string link = root_ + "/var/adm/ffdc/stacks/link";
  symlink(stack.c_str(), link.c_str());
  setenv("FFDCSTACK", link.c_str(), 1);
  // The name itself lies in the stack directory, so the environment passes; the refusal comes from
  // the file, hence the different code.
  EXPECT_EQ(FC_ERR_STACK_FILE, fc_push_stack_cmd_1(fid, "", "r", "l", "f", "v", 1, 0, "d", "", "c",
                                                   1, 1, "t", static_cast<const char *>(nullptr)));

  // The environment of this process, and its test.
  unsetenv("FFDCENVFILE");
  // The test compares the given process id with FFDCPID, so having the variables set is not
  // enough: 4322 would only have inherited them.
  EXPECT_EQ(0, fc_test_stack_main_1(4321));
  EXPECT_EQ(FC_ERR_NO_ENV, fc_test_stack_main_1(4322));
  setenv("FFDCPID", "12x", 1);
  EXPECT_EQ(FC_ERR_ENV_CORRUPT, fc_test_stack_main_1(4321));
  setenv("FFDCPID", "4321", 1);
  EXPECT_EQ(FC_ERR_ENV_EXISTS, fc_init_main_1(FC_ENV_NO_STACK, nullptr, 4321, 0));
  // 4321 already owns the environment. Process 999 asks for one of its own and is refused, while
  // the inheriting call at the end succeeds.
  EXPECT_EQ(FC_ERR_CANNOT_ESTABLISH, fc_init_main_1(FC_ENV_NO_STACK, nullptr, 999, 1));
  setenv("FFDCSDISABLE", "", 1);
  EXPECT_EQ(FC_ERR_STACKS_DISABLED, fc_init_main_1(FC_ENV_CREATE_STACK, nullptr, 999, 0));
  unsetenv("FFDCSDISABLE");
  // FFDCSTACK still names the link from the earlier check, so the real stack has to be put back
  // before it can be inherited.
  setenv("FFDCSTACK", stack.c_str(), 1);
  // A child inherits the ancestor's stack.
  EXPECT_EQ(0, fc_init_main_1(FC_ENV_INHERIT_STACK, "child", 999, 0));
  EXPECT_EQ(stack, getenv("FFDCSTACK"));
  EXPECT_STREQ("999", getenv("FFDCPID"));
}

TEST_F(StackFile, ErrorLogAndTemplates) {
  setenv("FFDCADDR", (".1U.8." + std::string(19, '.')).c_str(), 1);
  // The first number is the field's size in the detail data: 4 for the number and 8 for the name,
  // together the 12 bytes of detail. The two sizes have to add up to the array passed in.
  fc_err_detail_t fields[] = {{4, 2, 11, "Number", FC_ERROR_DETAIL_DEC},
                              {8, 2, 12, "Name", FC_ERROR_DETAIL_ALPHA}};
  fc_err_tbl_t entry = {0, "MY_TEMPLATE_ER", 2, 5, "Something 100% failed.", 2, fields};
  unsigned char detail[12] = {0};
  int32_t n = 77;
  // The number is copied in host order. The name fills 3 of its 8 bytes and the zeros after it end
  // the text.
  std::memcpy(detail, &n, 4);
  std::memcpy(detail + 4, "abc", 3);
  char buf[946];
  ASSERT_EQ(0, fc_mk_syslog_msg_1(&entry, detail, sizeof detail, buf, sizeof buf, (nl_catd)-1));
  EXPECT_EQ(fc_templ_id_1("MY_TEMPLATE_ER"), entry.fc_templ_id);
  // The percent sign is doubled because the result is later used as a printf format. Formatting
  // turns it back into one, which is what the log check below expects.
  EXPECT_STREQ("MY_TEMPLATE_ER: Something 100%% failed. Number: 77; Name: abc;", buf);
  char fid[43] = "";
  // The made text is handed over as the format itself: that is the use it is made for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  EXPECT_EQ(0, fc_log_error_1(fid, nullptr, "res", "VORN", "f.c", "1.1", 9, 0, FFDC_ERROR,
                              entry.fc_templ_id, detail, sizeof detail, nullptr, buf));
#pragma GCC diagnostic pop
  EXPECT_EQ('6', fid[0]);
  std::ifstream in(root_ + "/var/adm/ffdc/errlog");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  EXPECT_NE(std::string::npos, log.find("LABEL:          MY_TEMPLATE_ER\n"));
  EXPECT_NE(std::string::npos, log.find("Sequence Number: 1\n"));
  EXPECT_NE(std::string::npos, log.find("Something 100% failed."));
  EXPECT_NE(std::string::npos, log.find("ERROR ID\n" + std::string(fid) + "\n"));
  // Without an associated identifier the entry shows 42 spaces, the width of an identifier, so the
  // line keeps its length.
  EXPECT_NE(std::string::npos, log.find("REFERENCE CODE\n" + std::string(42, ' ') + "\n"));
  // Remarks still make the entry.
  char fid2[43] = "";
  EXPECT_EQ(FC_ERR_NO_RESOURCE, fc_log_error_1(fid2, fid, "", "VORN", "f.c", "1.1", 9, 0, FFDC_STATE,
                                               0, nullptr, 0, nullptr, "%s", "generic"));
  EXPECT_EQ(1, fc_eid_text_ok(fid2));
  // The error log cannot be written: the syslog entry is the record.
  std::filesystem::remove(root_ + "/var/adm/ffdc/errlog");
  std::filesystem::create_directory(root_ + "/var/adm/ffdc/errlog");
  char fid3[43] = "";
  fc_log_error_1(fid3, nullptr, "res", "VORN", "f.c", "1.1", 9, 0, FFDC_ERROR, 5, nullptr, 0,
                 nullptr, "%s", "x");
  // '8' is the version 2 header for syslog, so the identifier points to the place where the record
  // really went.
  EXPECT_EQ('8', fid3[0]);

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, fc_display_fid_1(fid));
  EXPECT_EQ(0, fc_display_fid_main_1(fid, 0));
  EXPECT_EQ(FC_ERR_INVALID_FID, fc_display_fid_1("not an identifier"));
  std::string out = testing::internal::GetCapturedStdout();
  // The first call prints a message number before the identifier and the second prints it alone.
  // The refused text adds nothing to standard output.
  EXPECT_EQ("2615-000 " + std::string(fid) + "\n" + fid + "\n", out);
}

}  // namespace
