// Message catalogues: a gencat-built catalogue under the run root overrides the built-in
// defaults; without it the defaults are used; numbers outside a table give its bad-id text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

// Checks which text a message number ends up with, using built-in defaults and catalogues that
// gencat compiles into a fresh run root. The fixture makes the root, install() places a catalogue
// in a locale folder, and message() takes a number and a default through the package error calls
// to the finished text. Other cases call cu_catopen_1 and cu_catgets_1 directly to check folder
// choice, errno and fallback. In this table the index is the message number, so entry 0 only holds
// the place.
const char *cu_mesgtbl_test_set[] = {
    "Reserved: DO NOT USE!",
    "2699-001 Default text for %1$s.\n",
    "2699-002 Default %1$d of %2$s.\n",
    "2699-003 Only in the defaults.\n",
};
const char *cu_badid_test_set = "Bad message id for message set test_set";
// Counts entry 0 too, which makes 4, so the usable numbers are 1 to 3.
constexpr size_t kTestSetCount = sizeof(cu_mesgtbl_test_set) / sizeof(cu_mesgtbl_test_set[0]);

namespace {

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("cu_msg_");
    // A fatal failure in SetUp keeps the case body from running without a root.
    ASSERT_FALSE(root_.empty());
  }

  // Builds catalogue `name` for locale folder `loc` from gencat source text.
  void install(const std::string &loc, const std::string &name, const std::string &source) {
    fs::path dir = root_ / "usr/sbin/vorn/msgs" / loc;
    fs::create_directories(dir);
    // The locale is part of the source name, so installing test.cat for both fr and C gives two
    // sources, test.cat.fr.msg and test.cat.C.msg, and neither overwrites the other.
    fs::path src = root_ / (name + "." + loc + ".msg");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before gencat reads it.
    std::ofstream(src) << source;
    std::string cmd = "gencat '" + (dir / name).string() + "' '" + src.string() + "'";
    // Needs gencat on the PATH. A fatal failure leaves only install(); the case that called it
    // goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Makes an error for set 1 of test.cat with s as its one argument, asks for its text and returns
  // a copy, so that the text and the error can both be released here. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value. Pass null for s when the
  // text has no conversion.
  std::string message(int num, const char *dflt_fmt, const char *s) {
    cu_error_t *e = nullptr;
    EXPECT_EQ(cu_pkg_error_1(&e, 1, nullptr, "test.cat", 1, num, dflt_fmt, s), 0);
    char *m = nullptr;
    EXPECT_EQ(cu_get_errmsg_1(e, &m), 0);
    std::string out = m ? m : "";
    cu_rel_errmsg_1(m);
    cu_rel_error_1(e);
    return out;
  }

  vn_test::RunRoot run_root_;
  fs::path root_;
};

// The doubled backslash leaves \n for gencat to turn into a newline, while the plain \n ends the
// source line. Numbers 2 and 3 are left out, so that asking for 3 has to fall back to the default.
const char kSource[] =
    "$set 1\n"
    "1 Catalogue text for %1$s.\\n\n"
    "4 Catalogue text with a bad conversion %1$d.\\n\n"
    "5 Catalogue text with %n.\\n\n";

TEST_F(Catalogue, DefaultsWithoutAnInstalledCatalogue) {
  // Cleared first, so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(cu_catopen_1(nullptr, "test.cat", NL_CAT_LOCALE), (nl_catd)-1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(message(1, cu_mesgtbl_text_1(cu_mesgtbl_test_set, kTestSetCount, 1, cu_badid_test_set),
                    "disk"),
            "2699-001 Default text for disk.\n");
  // The value of a failed open may be passed on to cu_catgets_1, which then returns the default.
  EXPECT_STREQ(cu_catgets_1((nl_catd)-1, 1, 1, "dflt"), "dflt");
}

TEST_F(Catalogue, InstalledCatalogueOverridesTheDefault) {
  install("C", "test.cat", kSource);
  nl_catd catd = cu_catopen_1(nullptr, "test.cat", NL_CAT_LOCALE);
  ASSERT_NE(catd, (nl_catd)-1);
  // cu_catgets_1 gives the raw text with %1$s still in it; the argument is put in only on the way
  // through message().
  EXPECT_STREQ(cu_catgets_1(catd, 1, 1, "dflt"), "Catalogue text for %1$s.\n");
  // Set 1 exists but has no number 3; the next line asks for a set that is not there at all.
  EXPECT_STREQ(cu_catgets_1(catd, 1, 3, "dflt"), "dflt");
  EXPECT_STREQ(cu_catgets_1(catd, 2, 1, "dflt"), "dflt");
  catclose(catd);

  EXPECT_EQ(message(1, cu_mesgtbl_test_set[1], "disk"), "Catalogue text for disk.\n");
  // A number the catalogue lacks keeps the built-in text.
  EXPECT_EQ(message(3, cu_mesgtbl_test_set[3], nullptr), "2699-003 Only in the defaults.\n");
}

TEST_F(Catalogue, CatalogueTextThatDoesNotFitItsArgumentsFallsBack) {
  install("C", "test.cat", kSource);
  // Message 4 uses %1$d for a string argument, message 5 asks for %n: the default is used.
  EXPECT_EQ(message(4, "default %1$s\n", "x"), "default x\n");
  EXPECT_EQ(message(5, "default %1$s\n", "y"), "default y\n");
}

TEST_F(Catalogue, BadMessageIdGivesTheSetsText) {
  // 0 is the reserved entry and must not show its own text, -1 is below the table, 4 is the first
  // number past its end and 1000 is far outside.
  for (int num : {0, -1, 4, 1000}) {
    const char *d = cu_mesgtbl_text_1(cu_mesgtbl_test_set, kTestSetCount, num, cu_badid_test_set);
    EXPECT_STREQ(d, "Bad message id for message set test_set") << num;
    EXPECT_EQ(message(num, d, nullptr), "Bad message id for message set test_set") << num;
  }
  // A number inside the table gives its own text, with the conversions left unfilled.
  EXPECT_STREQ(cu_mesgtbl_text_1(cu_mesgtbl_test_set, kTestSetCount, 2, cu_badid_test_set),
               "2699-002 Default %1$d of %2$s.\n");
}

// The installed texts name their own folder, so the text read back shows which folder was used.
// Codeset and modifier are dropped: de_DE.UTF-8@euro reads de_DE. With no fr_CA folder,
// fr_CA.ISO-8859-1 goes on to fr, and POSIX reads C.
TEST_F(Catalogue, LocaleNamesPickTheFolder) {
  install("de_DE", "test.cat", "$set 1\n1 de_DE text\n");
  install("fr", "test.cat", "$set 1\n1 fr text\n");
  install("C", "test.cat", "$set 1\n1 C text\n");
  struct {
    const char *locale;
    const char *want;
  } cases[] = {
      {"de_DE.UTF-8@euro", "de_DE text"},
      {"de_DE.UTF-8", "de_DE text"},
      {"de_DE", "de_DE text"},
      {"fr_CA.ISO-8859-1", "fr text"},
      {"POSIX", "C text"},
      {"C.UTF-8", "C text"},
  };
  for (const auto &c : cases) {
    nl_catd catd = cu_catopen_1(c.locale, "test.cat", NL_CAT_LOCALE);
    ASSERT_NE(catd, (nl_catd)-1) << c.locale;
    EXPECT_STREQ(cu_catgets_1(catd, 1, 1, "none"), c.want) << c.locale;
    catclose(catd);
  }
  errno = 0;
  // No ja_JP or ja folder exists, and the installed C catalogue must not stand in for it.
  EXPECT_EQ(cu_catopen_1("ja_JP.UTF-8", "test.cat", NL_CAT_LOCALE), (nl_catd)-1);
  EXPECT_EQ(errno, ENOENT);

  // Without a locale, flag 0 follows LANG (NL_CAT_LOCALE the process locale, "C" here).
  setenv("LANG", "de_DE.UTF-8", 1);
  nl_catd catd = cu_catopen_1(nullptr, "test.cat", 0);
  ASSERT_NE(catd, (nl_catd)-1);
  EXPECT_STREQ(cu_catgets_1(catd, 1, 1, "none"), "de_DE text");
  catclose(catd);
  // The environment belongs to the whole process, so later cases would see LANG too.
  unsetenv("LANG");
}

TEST_F(Catalogue, NamesFromOutsideCannotLeaveTheCatalogueFolder) {
  install("C", "test.cat", "$set 1\n1 C text\n");
  fs::create_directories(root_ / "usr/sbin/vorn/other");
  // A real catalogue waits in a folder beside msgs, where ../other and C/../../other would lead,
  // so opening it would succeed if the locale were simply joined to the path.
  fs::copy_file(root_ / "usr/sbin/vorn/msgs/C/test.cat", root_ / "usr/sbin/vorn/other/x.cat");
  const char *locales[] = {"../other", "..", "C/../../other"};
  for (const char *l : locales) {
    errno = 0;
    EXPECT_EQ(cu_catopen_1(l, "x.cat", NL_CAT_LOCALE), (nl_catd)-1) << l;
    // EINVAL shows that the name itself was refused; ENOENT would mean that it was accepted and
    // looked for.
    EXPECT_EQ(errno, EINVAL) << l;
  }
  const char *names[] = {"../other/x.cat", "/etc/passwd", "", ".hidden"};
  for (const char *n : names) {
    errno = 0;
    EXPECT_EQ(cu_catopen_1("C", n, NL_CAT_LOCALE), (nl_catd)-1) << n;
    EXPECT_EQ(errno, EINVAL) << n;
  }
  EXPECT_EQ(cu_catopen_1("C", nullptr, NL_CAT_LOCALE), (nl_catd)-1);
}

}  // namespace
