// Report and error printing in the three styles, probe prefixes, filters, and the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// The value of a failed catopen: no catalogue is read and the built-in texts are printed, whatever
// is installed.
const nl_catd kNoCat = reinterpret_cast<nl_catd>(-1);

// The style settings are globals shared by the whole process, so they are reset before and after
// each case. The two helpers return what one call wrote to stdout or stderr.
struct Styles : ::testing::Test {
  void SetUp() override {
    probeout = 0;
    outlevel = 1;
    summaryout = 0;
    filtlist = nullptr;
  }
  void TearDown() override { SetUp(); }
  std::string out(int kind, int num) {
    testing::internal::CaptureStdout();
    // "/f" fills the first placeholder; a text without one ignores it.
    vnhas_cmd_print_msg(kNoCat, "vncmd", kind, num, "/f");
    return testing::internal::GetCapturedStdout();
  }
  std::string err(int num) {
    testing::internal::CaptureStderr();
    vnhas_cmd_print_error(kNoCat, "vncmd", num, "/f");
    return testing::internal::GetCapturedStderr();
  }
};

const int kEmpty = VNSEC_M_ACL(171);  // "2650-171 Warning: The ACL file %1$s is empty.\n"
const int kTwoLines = VNSEC_M_ACL(164);

// Detail lines disappear in brief style while report, summary and error messages stay.
TEST_F(Styles, NormalAndBrief) {
  EXPECT_EQ(out(1, kEmpty), "2650-171 Warning: The ACL file /f is empty.\n");
  EXPECT_EQ(out(2, kEmpty), "");  // headings only in probe style
  summaryout = 1;
  EXPECT_EQ(out(1, kEmpty), "");
  EXPECT_EQ(out(5, kEmpty), "2650-171 Warning: The ACL file /f is empty.\n");
  EXPECT_EQ(out(0, kEmpty), "2650-171 Warning: The ACL file /f is empty.\n");
  EXPECT_EQ(err(kEmpty), "2650-171 Warning: The ACL file /f is empty.\n");
}

TEST_F(Styles, Probe) {
  probeout = 1;
  // Only levels 3 and 4 pass: kind 3 does, kind 1 has level 1 and is dropped, and kind 7 counts as
  // level 4. Errors do not look at the level at all.
  outlevel = 3;
  // Each line of the message gets its own prefix.
  EXPECT_EQ(out(3, kTwoLines),
            "vncmd:Attention     :2650-164 Warning: The '-s' option is ignored because the\n"
            "vncmd:Attention     :command was invoked with the '-u' option.\n");
  EXPECT_EQ(out(1, kEmpty), "");
  EXPECT_EQ(out(7, kEmpty), "vncmd:Internal Error:2650-171 Warning: The ACL file /f is empty.\n");
  EXPECT_EQ(err(kEmpty), "vncmd:Error         :2650-171 Warning: The ACL file /f is empty.\n");
  outlevel = 1;
  EXPECT_EQ(out(2, kEmpty), "vncmd:Trace         :2650-171 Warning: The ACL file /f is empty.\n");
  // A kept report line is a trace line, not an internal error.
  EXPECT_EQ(out(5, kEmpty), "vncmd:Trace         :2650-171 Warning: The ACL file /f is empty.\n");
  EXPECT_EQ(out(4, kEmpty), "vncmd:Internal Error:2650-171 Warning: The ACL file /f is empty.\n");
}

TEST_F(Styles, Filters) {
  filtlist = "2650-171,2650-164";
  EXPECT_EQ(err(kEmpty), "");
  EXPECT_EQ(err(kTwoLines), "");
  // A number missing from the list must still be printed, or a filter that swallowed everything
  // would pass.
  EXPECT_NE(err(VNSEC_M_ACL(140)), "");
  EXPECT_EQ(vnhas_cmd_parse_filtered_msgs(kNoCat, "vncmd", "2650-171,2650-164"), 0);
  EXPECT_EQ(vnhas_cmd_parse_filtered_msgs(kNoCat, "vncmd", ""), 0);
  filtlist = nullptr;
  // The first item is good in both lists. The second is one character short, or has the right
  // length with its dash one place too late.
  for (const char *bad : {"2650-171,2650-16", "2650-171,26501-64"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vnhas_cmd_parse_filtered_msgs(kNoCat, "vncmd", bad), 4);
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.rfind("2650-941 vncmd Failure: Invalid message number string detected as\nargument to the -e option.", 0), 0u) << e;
    // Skips the nine characters of "2650-171," so that only the bad item is looked for.
    EXPECT_NE(e.find("string:\n\t" + std::string(bad + 9) + ".\n"), std::string::npos) << e;
  }
}

// Numbers outside the table, at either end, yield one fixed text and never a null pointer.
TEST_F(Styles, BadNumbers) {
  EXPECT_EQ(out(0, 0), "Bad message id for message set vnseclib_msg");
  EXPECT_EQ(out(0, 591), "Bad message id for message set vnseclib_msg");
  EXPECT_STREQ(vnsec_msg_text(-1), cu_badid_vnseclib_msg);
}

TEST(Table, ShapeAndOwnNumbers) {
  EXPECT_STREQ(cu_mesgtbl_vnseclib_msg[0], "Reserved: DO NOT USE!");
  // Every numbered text of the ACL rows carries the number of its row.
  for (int n = 101; n <= 180; ++n) {
    const char *t = cu_mesgtbl_vnseclib_msg[n];
    // Rows without a text are passed over, and 167 is checked by its own constant below.
    if (!t || n == 167) continue;
    EXPECT_EQ(std::string(t, 8), "2650-" + std::to_string(n)) << n;
  }
  EXPECT_EQ(std::string(cu_mesgtbl_vnseclib_msg[VNSEC_M_ACL_167], 8), "2650-167");
  char buf[VNHAS_MSG_BUF];
  // One line of twice the buffer size, without a newline: the result must fill the buffer up to
  // the last byte, which holds the NUL.
  std::string lng(VNHAS_MSG_BUF * 2, 'x');
  vnhas_cmd_msg_probe_format(lng.c_str(), "p:", buf);
  EXPECT_EQ(std::strlen(buf), static_cast<size_t>(VNHAS_MSG_BUF - 1));
}

}  // namespace
