// Error log entries, catalogue messages on standard error, the catalogue override and the
// rotation of the default log.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "vn/cu_msg.h"
#include "test_root.h"

// Declared outside the unnamed namespace; inside it the name would mean a different function,
// local to these tests.
bool kvqd_cat_same_conversions(const char *a, const char *b);

namespace {

// A file that cannot be opened gives an empty string, so the comparison in the test fails with a
// readable message.
std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
std::string errlog() { return slurp(KvqdRootEnv::root() + "/var/adm/ffdc/errlog"); }

// Passes two integers and a string, the arguments that the 2610-218 text takes, under a fixed
// source, line and version so that the header can be compared. The output is captured from
// standard error.
std::string logged(int num, int a, const char *s) {
  testing::internal::CaptureStderr();
  log_err(KVQD_STDERR, "kvqd_test", 42, "1.1", num, a, a, s);
  return testing::internal::GetCapturedStderr();
}

// Each row gives a template's index, the byte length of its detail record, its number of fields
// and its label. Length and count are checked separately because one does not follow from the
// other: 16 bytes occur with one field and with two.
TEST(Templates, DetailRecordSizesFollowTheTable) {
  struct {
    int index, len, fields;
    const char *label;
  } cases[] = {{KVQD_INFO_0_ST, 0, 0, "KVQD_INFO_0_ST"},  {KVQD_INFO_1_ST, 4, 1, "KVQD_INFO_1_ST"},
               {KVQD_2610_100_ER, 16, 1, "KVQD_2610_100_ER"},
               {KVQD_2610_101_ER, 88, 3, "KVQD_2610_101_ER"},
               {KVQD_2610_103_ER, 20, 2, "KVQD_2610_103_ER"},
               {KVQD_2610_107_ER, 96, 5, "KVQD_2610_107_ER"},
               {KVQD_2610_117_ER, 16, 2, "KVQD_2610_117_ER"}, {KVQD_2610_118_ER, 0, 0, "KVQD_2610_118_ER"},
               {KVQD_2610_119_ER, 88, 3, "KVQD_2610_119_ER"}};
  for (const auto &c : cases) {
    EXPECT_EQ(kvqd_template_detail_len(c.index), c.len) << c.label;
    EXPECT_EQ(fc_errtbl_kvqd[c.index].fc_detail_cnt, c.fields) << c.label;
    EXPECT_STREQ(fc_errtbl_kvqd[c.index].fc_label, c.label);
    EXPECT_EQ(fc_errtbl_kvqd[c.index].fc_msg_set, 2);
  }
  EXPECT_EQ(fc_errtbl_kvqd[KVQD_2610_101_ER].fc_details[0].fc_detail_type, 0);
  EXPECT_EQ(fc_errtbl_kvqd[KVQD_2610_116_ER].fc_msg_num, 91);
}

TEST(ErrorLog, SystemCallAndAssertionEntries) {
  log_syscall_err("kvqd_test", 7, "1.1", "a_very_long_call_name_indeed", 11);
  std::string e = errlog();
  EXPECT_NE(e.find("Unexpected system call error."), std::string::npos) << e;
  EXPECT_NE(e.find("a_very_long_cal"), std::string::npos);
  // Finding 15 characters but not 16 pins down the exact cut.
  EXPECT_EQ(e.find("a_very_long_call"), std::string::npos) << "15 characters of the name";
  // The assertion ends its process, so it runs in a child. Its entry goes to the file under the
  // shared root, where the parent can read it. An empty data string is logged as "no data".
  EXPECT_EXIT(log_assert("kvqd_test", 8, "1.1", 1, 2, ""), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(errlog().find("no data"), std::string::npos);
  // This variant ends with status 0, where the one above ends with 1.
  EXPECT_EXIT(log_assert_no_core("kvqd_test", 9, "1.1", 5, 0, "self-destruct"),
              ::testing::ExitedWithCode(0), "");
  EXPECT_NE(errlog().find("self-destruct"), std::string::npos);
}

TEST(Catalogue, DefaultTextsAndBadIds) {
  std::string line = logged(KVQD_MSG_2610_218, 16383, "daemon_busy");
  // "<time>(<usec>) <source>/<line>/<version>  <text>"
  EXPECT_NE(line.find(") kvqd_test/00042/1.1  2610-218 Internal error. Error data 16383 16383 daemon_busy.\n"),
            std::string::npos)
      << line;
  // Zero, a negative number, numbers past the end and an unused number within the table all give
  // the same replacement text.
  for (int num : {0, 242, 2, 1000, -1}) {
    std::string bad = logged(num, 0, "");
    EXPECT_NE(bad.find("Bad message id for message set kvqd_set"), std::string::npos) << num;
  }
  // The argument is the position in the catalogue, not the number printed in the text: 37 gives
  // 2610-204.
  EXPECT_STREQ(cat_msg_text(37), "2610-204 The client connection is closed due to incorrect message (%1$d).\n");
  EXPECT_STREQ(cat_msg_text(200),
               "2610-223 Cannot bind to the port specified by service name %1$s, using the %2$s protocol.\n");
  EXPECT_STREQ(cat_msg_text(231), "         Name           ClassKey      ID         FD       SHMID    Mem Charge");
  char buf[128];
  // The time conversions come back unexpanded, so the text can serve as a format for strftime.
  cat_get_infomsg(buf, sizeof buf, KVQD_MSG_STARTED_ON);
  EXPECT_STREQ(buf, "Daemon started on %A %D at %T");
}

// The type tag has to name the union member that is filled, because it is what tells the reader
// which one to use.
cu_error_arg_t int_arg(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}
// Keeps the pointer and not the characters, so the string must outlive the argument; the tests
// pass literals.
cu_error_arg_t str_arg(const char *v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a.cu_arg_value.cu_arg_char_str = v;
  return a;
}

// Typed arguments (the class-definition loader's messages): the catalogue text, else the
// caller's built-in text when the arguments do not fit, behind the same header.
TEST(Catalogue, TypedArgumentsFillNumberedConversions) {
  // The first set matches %1$d %2$d %3$s. The second has strings where the text wants integers, so
  // the caller's text is used and "%3$s %1$s" gives "c a". With no such text either, the catalogue
  // text is printed with its conversions unfilled.
  cu_error_arg_t fit[] = {int_arg(3), int_arg(77), str_arg("/x/A.cdef")};
  cu_error_arg_t strings[] = {str_arg("a"), str_arg("b"), str_arg("c")};
  struct {
    const cu_error_arg_t *args;
    const char *default_text;
    const char *want;
  } cases[] = {
      {fit, "unused %1$d", "kvqd_test/00042/1.1  2610-218 Internal error. Error data 3 77 /x/A.cdef.\n"},
      {strings, "fallback %3$s %1$s\n", "kvqd_test/00042/1.1  fallback c a\n"},
      {strings, nullptr, "kvqd_test/00042/1.1  2610-218 Internal error. Error data %1$d %2$d %3$s.\n"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    log_err_args(KVQD_STDERR, "kvqd_test", 42, "1.1", KVQD_MSG_2610_218, c.default_text, c.args, 3);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

// The first text is judged against the second. Numbered conversions may come in another order and
// plain ones count from 1, but mixing the two styles, changing a type or asking for an extra
// argument is refused. "%%" takes no argument, and a modest width or precision makes no
// difference. The longer of the two huge indexes is 2^64 + 1, which would wrap to 1 in 64 bits.
TEST(Catalogue, ConversionCheck) {
  struct {
    const char *a, *b;
    bool same;
  } cases[] = {{"x %1$d %2$s", "y %1$d %2$s", true},       {"%2$s then %1$d", "%1$d %2$s", true},
               {"%d %s", "%1$d %2$s", true},                {"%1$s", "%1$d", false},
               {"%1$d %3$s", "%1$d %2$s", false},           {"%n", "%d", false},
               {"%1$d %s", "%1$d %2$s", false},             {"%*d", "%d", false},
               {"%ld", "%d", false},                        {"100%% sure", "", true},
               {"%13.3f seconds  %7.3f%%", "%f %f", true},  {"%", "", false},
               // Argument indexes past the default's arguments, however many digits (2^32 + 1
               // must not wrap to 1), and widths past 4096.
               {"%4294967297$s", "%1$s", false},            {"%18446744073709551617$s", "%1$s", false},
               {"%1$s %2$s", "%1$s", false},                {"%1$4096s", "%1$s", true},
               {"%1$4097s", "%1$s", false},                 {"%1$.99999999999s", "%1$s", false}};
  for (const auto &c : cases) EXPECT_EQ(kvqd_cat_same_conversions(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(Catalogue, InstalledTextOverridesOnlyWithTheSameConversions) {
  std::string dir = KvqdRootEnv::root() + "/usr/sbin/vorn/msgs/C";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::string src = KvqdRootEnv::root() + "/kvq.msg";
  // Entry 35 keeps the types string, integer, string under a new wording, so it is taken. Entry
  // 137 has strings in place of the two integers of 2610-218; the built-in text must win there, as
  // printing an integer through %s would read it as an address.
  std::ofstream(src) << "$quote \"\n$set 3\n35 \"Systemaufruf %1$s: Fehler (%2$d) %3$s\\n\"\n"
                        "137 \"Interner Fehler %1$s %2$s %3$s\\n\"\n";
  ASSERT_EQ(std::system(("gencat '" + dir + "/vn_kvq.cat' '" + src + "'").c_str()), 0);
  // Set before the catalogue is opened, since the file was installed in the directory for locale
  // C.
  setenv("LC_ALL", "C", 1);
  cat_open_cat();
  ASSERT_NE(daemon_catd, (nl_catd)-1);
  EXPECT_STREQ(cat_msg_text(KVQD_MSG_2610_202), "Systemaufruf %1$s: Fehler (%2$d) %3$s\n");
  EXPECT_STREQ(cat_msg_text(KVQD_MSG_2610_218), "2610-218 Internal error. Error data %1$d %2$d %3$s.\n");
  EXPECT_STREQ(cat_msg_text(KVQD_MSG_2610_223), cu_mesgtbl_kvqd_set[200]);  // not in the file
  cat_close_cat();
  EXPECT_EQ(daemon_catd, (nl_catd)-1);
  // Once the catalogue is closed the built-in text is back.
  EXPECT_STREQ(cat_msg_text(KVQD_MSG_2610_202), cu_mesgtbl_kvqd_set[35]);
}

// Catalogues of client locales: opened once and kept, a failed open remembered, at most 32
// kept (the one used longest ago makes room), all forgotten by cat_close_loc_cats.
TEST(Catalogue, ClientLocaleCataloguesAreOpenedOnceAndKept) {
  // Compiles a catalogue with the single message 51 into the directory of one locale. The calls
  // below depend on when this happens relative to the first lookup of that locale.
  auto install = [](const std::string &loc, const std::string &text) {
    std::string dir = KvqdRootEnv::root() + "/usr/sbin/vorn/msgs/" + loc;
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::string src = KvqdRootEnv::root() + "/kvq_" + loc + ".msg";
    std::ofstream(src) << "$set 3\n51 " << text << "\n";
    ASSERT_EQ(std::system(("gencat '" + dir + "/vn_kvq.cat' '" + src + "'").c_str()), 0);
  };
  // The text of the kept catalogue, and the same text as remembered with its entry.
  auto text = [](const char *locale) {
    // Asks by both routes, the open catalogue and the remembered text, and requires the same
    // answer and a matching length.
    std::string opened = cu_catgets_1(cat_open_loc_cat(locale, KVQD_CATALOG), KVQD_MSG_SET, 51, "default");
    size_t len = 0;
    const char *kept = cat_loc_msg_text(locale, 51, "default", &len);
    EXPECT_EQ(std::string(kept, len), opened) << locale;
    EXPECT_EQ(len, std::strlen(kept)) << locale;
    return opened;
  };
  // Begins with nothing remembered, so the results do not depend on tests that ran earlier.
  cat_close_loc_cats();
  EXPECT_EQ(text("de_DE"), "default");
  // Installed under the language alone, while the lookups ask for de_DE. The last part shows that
  // such a request does reach this directory.
  install("de", "deutsch");
  EXPECT_EQ(text("de_DE"), "default") << "the failed open is remembered";
  install("fr", "francais");
  EXPECT_EQ(text("fr_FR"), "francais");
  // With its directory gone, the text can only come from the catalogue that is already open.
  ASSERT_EQ(std::system(("rm -r '" + KvqdRootEnv::root() + "/usr/sbin/vorn/msgs/fr'").c_str()), 0);
  EXPECT_EQ(text("fr_FR"), "francais") << "the open catalogue is kept";
  // The names x0 to x31 fill all 32 places, which pushes out fr_FR as the one used longest ago.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(text(std::string("x").append(std::to_string(i)).c_str()), "default");
  EXPECT_EQ(text("fr_FR"), "default") << "dropped for newer locales, then looked up again";
  cat_close_loc_cats();
  // Forgetting everything also drops the remembered failure, so the catalogue installed earlier is
  // now found.
  EXPECT_EQ(text("de_DE"), "deutsch");
  // A catalogue name that contains a path is refused.
  EXPECT_EQ(cat_open_loc_cat("de_DE", "../vn_kvq.cat"), (nl_catd)-1);
  // A held locale finds its entry again after the entry made room, and once let go, the same
  // buffer holding another name is looked up by that name.
  char held[] = "de_DE";
  cat_loc_hold(held);
  EXPECT_EQ(text(held), "deutsch");
  for (int i = 0; i < 32; ++i) text(std::string("y").append(std::to_string(i)).c_str());
  EXPECT_EQ(text(held), "deutsch");
  // The hold has to end before the buffer changes, because a held locale is expected to keep its
  // name.
  cat_loc_hold(nullptr);
  // Both names take six bytes with the terminator, so the new one fills the buffer exactly.
  std::memcpy(held, "fr_FR", sizeof held);
  // The fr directory was removed above, so the right answer is the default; "deutsch" would mean
  // that the buffer's address was used instead of its content.
  EXPECT_EQ(text(held), "default");
  cat_close_loc_cats();
}

TEST(DefaultLog, RotatesAtTheFirstCheckAfterItsSize) {
  std::string log = KvqdRootEnv::root() + "/var/vn/IW/log/vq/default";
  ASSERT_EQ(std::system(("mkdir -p '" + KvqdRootEnv::root() + "/var/vn/IW/log/vq'").c_str()), 0);
  // Runs in a child because opening the default log takes over standard error. Status 3 reports a
  // rotation that came one byte too early.
  EXPECT_EXIT(
      {
        log_open_default();
        std::string chunk(KVQD_DEFAULT_LOG_LIMIT - 1, 'x');
        fputs(chunk.c_str(), stderr);
        fflush(stderr);
        log_test_default();  // one byte short: stays
        struct stat st;
        if (stat((log + ".last").c_str(), &st) == 0) _exit(3);
        fputs("y", stderr);
        fflush(stderr);
        log_test_default();
        fputs("after\n", stderr);
        fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat last;
  ASSERT_EQ(stat((log + ".last").c_str(), &last), 0);
  // The x characters number one less than the limit, and the y brings the file to exactly the
  // limit. Reaching it is therefore enough to rotate.
  EXPECT_EQ(last.st_size, KVQD_DEFAULT_LOG_LIMIT);
  EXPECT_EQ(slurp(log), "after\n");  // the new log starts empty
  struct stat st;
  // No file with the .new suffix may be left behind.
  EXPECT_NE(stat((log + ".new").c_str(), &st), 0);
  EXPECT_NE(errlog().find("The default log file has been changed."), std::string::npos);
}

}  // namespace
