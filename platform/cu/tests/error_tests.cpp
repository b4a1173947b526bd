// Error records: packaging typed by the default text, copies, the per-thread current error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "vn/cu_error.h"

namespace {

std::string text_of(const cu_error_t *e) {
  char *m = nullptr;
  EXPECT_EQ(cu_get_errmsg_1(e, &m), 0);
  std::string s = m ? m : "";
  cu_rel_errmsg_1(m);
  return s;
}

TEST(Pkg, ArgumentsAreTypedByTheDefaultText) {
  cu_error_t *e = nullptr;
  char name[] = "vnhba";
  ASSERT_EQ(cu_pkg_error_1(&e, 23, "ffdc-1", "vnhba.cat", 1, 5,
                           "2649-105 %3$s failed in %1$s with %2$lld (%4$d, %5$p, %6$.1f).\n",
                           name, 1LL << 40, "cu_iconv_str", 7, (void *)nullptr, 1.5),
            0);
  name[0] = 'X';  // the record keeps its own copies
  EXPECT_EQ(e->cu_error_id, 23);
  EXPECT_STREQ(e->cu_ffdc_id, "ffdc-1");
  EXPECT_STREQ(e->cu_msg_cat, "vnhba.cat");
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, 5);
  ASSERT_EQ(e->cu_arg_cnt, 6u);
  EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "vnhba");
  EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_LONG_LONG);
  EXPECT_EQ(e->cu_args[1].cu_arg_value.cu_arg_long_long, 1LL << 40);
  EXPECT_EQ(e->cu_args[3].cu_arg_type, CU_ERROR_ARG_INT);
  EXPECT_EQ(e->cu_args[4].cu_arg_type, CU_ERROR_ARG_VOID_PTR);
  EXPECT_EQ(e->cu_args[5].cu_arg_type, CU_ERROR_ARG_DOUBLE);
  EXPECT_EQ(text_of(e),
            "2649-105 cu_iconv_str failed in vnhba with 1099511627776 (7, (nil), 1.5).\n");
  cu_rel_error_1(e);
}

TEST(Pkg, DefaultsThatCannotTypeTheirArgumentsAreRefused) {
  const char *bad[] = {
      "%1$s %3$s",   // argument 2 has no type
      "%1$s %1$d",   // one argument, two types
      "%n",          // never honoured
      "%s %1$s",     // mixed numbering
      "%1$Lf",       // long double is not carried
  };
  for (const char *fmt : bad) {
    cu_error_t *e = reinterpret_cast<cu_error_t *>(0x1);
    errno = 0;
    EXPECT_EQ(cu_pkg_error_1(&e, 1, nullptr, "x.cat", 1, 1, fmt, "a", "b", "c"), -1) << fmt;
    EXPECT_EQ(errno, EINVAL) << fmt;
    EXPECT_EQ(e, reinterpret_cast<cu_error_t *>(0x1)) << fmt;
  }
  EXPECT_EQ(cu_pkg_error_1(nullptr, 1, nullptr, "x.cat", 1, 1, "t"), -1);
}

TEST(Pkg, ArrayFormCopiesAndChecksTypes) {
  cu_error_arg_t args[2] = {};
  args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[0].cu_arg_value.cu_arg_char_str = "node1";
  args[1].cu_arg_type = CU_ERROR_ARG_INT;
  args[1].cu_arg_value.cu_arg_int = 9;
  cu_error_t *e = nullptr;
  ASSERT_EQ(cu_apkg_error_1(&e, 4, nullptr, "c.cat", 2, 3, "%1$s:%2$d", args, 2), 0);
  EXPECT_EQ(e->cu_ffdc_id, nullptr);
  EXPECT_NE(e->cu_args[0].cu_arg_value.cu_arg_char_str, args[0].cu_arg_value.cu_arg_char_str);
  EXPECT_EQ(text_of(e), "node1:9");

  cu_error_t *d = nullptr;
  ASSERT_EQ(cu_dup_error_1(e, &d), 0);
  cu_rel_error_1(e);  // the copy stands alone
  EXPECT_EQ(d->cu_error_id, 4);
  EXPECT_EQ(text_of(d), "node1:9");
  cu_rel_error_1(d);

  // Type codes that are none of ours, stored as C code would store them.
  for (std::underlying_type_t<cu_error_arg_type_t> bad : {7u, 9u, 255u}) {
    std::memcpy(&args[1].cu_arg_type, &bad, sizeof bad);
    EXPECT_EQ(cu_apkg_error_1(&e, 4, nullptr, "c.cat", 2, 3, "x", args, 2), -1) << bad;
  }
  EXPECT_EQ(cu_apkg_error_1(&e, 4, nullptr, "c.cat", 2, 3, "x", nullptr, 1), -1);
  EXPECT_EQ(cu_apkg_error_1(&e, 4, nullptr, "c.cat", 2, 3, "x", args, CU_ERROR_MAX_ARGS + 1), -1);
}

TEST(ThreadError, SetGetClearAndRestore) {
  cu_set_no_error_1();
  cu_error_t *e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_EQ(e->cu_error_id, 0);
  cu_rel_error_1(e);

  errno = EACCES;
  EXPECT_EQ(cu_set_error_1(21, nullptr, "vnhba.cat", 1, 30, "2649-030 Cannot open %1$s (%2$d).\n",
                           "/tmp/f", 13),
            21);
  EXPECT_EQ(errno, EACCES);  // callers report errno right after recording
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_EQ(e->cu_error_id, 21);
  EXPECT_EQ(text_of(e), "2649-030 Cannot open /tmp/f (13).\n");

  // Save, let something else record an error, put the saved one back.
  cu_set_error_1(5, nullptr, "other.cat", 1, 1, "other");
  cu_pset_error_1(e);  // the thread takes the record over
  cu_error_t *again = nullptr;
  ASSERT_EQ(cu_get_error_1(&again), 0);
  EXPECT_EQ(again->cu_error_id, 21);
  EXPECT_EQ(text_of(again), "2649-030 Cannot open /tmp/f (13).\n");
  cu_rel_error_1(again);

  cu_set_no_error_1();
  ASSERT_EQ(cu_get_error_1(&again), 0);
  EXPECT_EQ(again->cu_error_id, 0);
  EXPECT_EQ(text_of(again), "");
  cu_rel_error_1(again);
}

TEST(ThreadError, BadArgumentsStillRecordTheError) {
  // A default text that cannot type its arguments: the error is kept, without arguments.
  EXPECT_EQ(cu_set_error_1(6, nullptr, "x.cat", 1, 2, "bad %n text"), 6);
  cu_error_t *e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_EQ(e->cu_error_id, 6);
  EXPECT_EQ(e->cu_arg_cnt, 0u);
  EXPECT_EQ(text_of(e), "bad %n text");  // shown as it stands, never formatted
  cu_rel_error_1(e);
}

TEST(ThreadError, EachThreadHasItsOwn) {
  cu_set_error_1(1, nullptr, "main.cat", 1, 1, "main");
  std::thread t([] {
    cu_error_t *e = nullptr;
    ASSERT_EQ(cu_get_error_1(&e), 0);
    EXPECT_EQ(e->cu_error_id, 0);
    cu_rel_error_1(e);
    cu_set_error_1(2, nullptr, "thread.cat", 1, 1, "thread");
  });
  t.join();
  cu_error_t *e = nullptr;
  ASSERT_EQ(cu_get_error_1(&e), 0);
  EXPECT_EQ(e->cu_error_id, 1);
  cu_rel_error_1(e);
}

TEST(ErrMsg, HandFilledRecordWithMissingArgumentsIsSafe) {
  // Records filled by hand from files (error stacks) may promise more than they carry.
  cu_error_t e{};
  e.cu_error_id = 1;
  e.cu_msg_default = "%1$s and %2$s";
  e.cu_arg_cnt = 3;  // but no argument array
  EXPECT_EQ(text_of(&e), "%1$s and %2$s");
  // A type code read from a file that is none of ours suits no conversion.
  cu_error_arg_t odd[2] = {};
  // Stored as C code would store it: a plain number in the field.
  const std::underlying_type_t<cu_error_arg_type_t> nine = 9;
  std::memcpy(&odd[0].cu_arg_type, &nine, sizeof nine);
  odd[0].cu_arg_value.cu_arg_long_long = 0x41414141;
  odd[1].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  odd[1].cu_arg_value.cu_arg_char_str = "b";
  e.cu_args = odd;
  e.cu_arg_cnt = 2;
  EXPECT_EQ(text_of(&e), "%1$s and %2$s");
  char *m = nullptr;
  EXPECT_EQ(cu_get_errmsg_1(nullptr, &m), -1);
  EXPECT_EQ(cu_get_errmsg_1(&e, nullptr), -1);
}

}  // namespace

namespace {
void set_error_at_exit() {
  cu_set_error_1(3, nullptr, "vn_cu.cat", 1, 1, "late error\n");
  cu_set_no_error_1();
}
}  // namespace

// Exit handlers run after the thread's error record is gone; setting an error there must not
// free the old record a second time.
TEST(ThreadError, SettingAnErrorFromAnExitHandlerIsSafe) {
  EXPECT_EXIT(
      {
        cu_set_error_1(2, nullptr, "vn_cu.cat", 1, 1, "early error\n");
        std::atexit(set_error_at_exit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
