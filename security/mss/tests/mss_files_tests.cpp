// File tests, times, opening, modes, and locks that conflict across descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vn/mss_files.h"
#include "vn_test_root.h"

namespace {

// The order of the members matters: d is initialised from root.path(), so root has to be declared,
// and so built, first.
struct Dir {
  vn_test::RunRoot root{"mss_files_", vn_test::RunRoot::Env::kLeave};
  std::string d = root.path();
};

TEST(MssFiles, TestTimeOpenModes) {
  Dir t;
  std::string f = t.d + "/k", missing = t.d + "/none/k";
  EXPECT_EQ(sec__test_file(f.c_str()), 21);
  EXPECT_EQ(sec__test_file(missing.c_str()), 21);
  EXPECT_EQ(sec__test_file(""), 4);
  int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(sec__test_file(f.c_str()), 0);
  struct timespec ts[2] = {{4102444800LL, 0}, {4102444800LL, 0}};  // 2100: past 32-bit seconds
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  time_t m = 0;
  EXPECT_EQ(sec__time_file(f.c_str(), &m), 0);
  EXPECT_EQ(m, static_cast<time_t>(4102444800LL));
  EXPECT_EQ(sec__time_file(missing.c_str(), &m), 21);
  EXPECT_EQ(sec__open_file(missing.c_str(), SEC_FILE_READ, &fd), 21);
  // The file exists by now, so the result 4 can only come from the mode 7, not from a missing
  // path.
  EXPECT_EQ(sec__open_file(f.c_str(), 7, &fd), 4);
  ASSERT_EQ(sec__open_file(f.c_str(), SEC_FILE_WRITE, &fd), 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(sec__close_file(fd), 0);
  EXPECT_EQ(sec__change_file_perms(f.c_str(), 0444), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(sec__change_file_perms(missing.c_str(), 0444), 21);
  // 010000 is the first bit above the 07777 that the check before compares; on an existing file
  // the result 4 is therefore about the mode.
  EXPECT_EQ(sec__change_file_perms(f.c_str(), 010000), 4);
}

TEST(MssFiles, LocksConflictAcrossDescriptors) {
  Dir t;
  std::string f = t.d + "/map";
  // The path is opened twice on purpose. Both descriptors belong to one process, so the conflicts
  // below need locks owned by each open; classic fcntl record locks belong to the process and
  // would let both through.
  int a = open(f.c_str(), O_CREAT | O_RDWR, 0644), b = open(f.c_str(), O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(sec__readlock_file(a, "t"), 0);
  EXPECT_EQ(sec__lock_file_wait(b, 0, "t", 0), 0);   // readers share
  // Here b asks for the write lock while a still reads, so the bounded wait runs out with 30.
  EXPECT_EQ(sec__lock_file_wait(b, 1, "t", 60), 30);  // a writer waits for the reader
  EXPECT_EQ(sec__unlock_file(a, "t"), 0);
  EXPECT_EQ(sec__unlock_file(b, "t"), 0);
  EXPECT_EQ(sec__writelock_file(b, "t"), 0);
  EXPECT_EQ(sec__lock_file_wait(a, 0, "t", 40), 30);
  // Closing the holder's descriptor lets the waiter in.
  close(b);
  EXPECT_EQ(sec__lock_file_wait(a, 1, "t", 0), 0);
  EXPECT_EQ(sec__unlock_file(a, "t"), 0);
  close(a);
  EXPECT_EQ(sec__readlock_file(-1, "t"), 4);
  EXPECT_EQ(sec__unlock_file(-1, "t"), 4);
}

}  // namespace
