// cu_protect_crit_rsrc_1 under a run root: every method leaves one record and the machine runs on.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "vn/cu_protect.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

// Calls cu_protect_crit_rsrc_1 with nine method numbers under a fresh run root and takes the
// newest log line apart after each call. A line must hold the method, a blank and a time in
// seconds with three decimals, lying between clock readings before and after the call. A final
// count shows that records are added, not overwritten.
TEST(Protect, UnderARunRootEachMethodIsRecordedWithItsTimeAndNothingHalts) {
  vn_test::RunRoot root("cuprot");
  ASSERT_FALSE(root.path().empty());
  std::string expect;
  for (int method : {0, 1, 2, 3, 4, 5, 6, 7, 100}) {
    time_t before = time(nullptr);
    ASSERT_EQ(cu_protect_crit_rsrc_1(method), 0) << method;
    std::string all = vn_e2e::slurp(root / "var/vn/run/protect.log");
    // Starts before the closing newline, so it finds the end of the previous line; on the first
    // record there is none and the line starts at 0.
    size_t last = all.rfind('\n', all.size() - 2);
    std::string line = all.substr(last == std::string::npos ? 0 : last + 1);
    SCOPED_TRACE(line);
    char* end = nullptr;
    EXPECT_EQ(std::strtol(line.c_str(), &end, 10), method);
    ASSERT_EQ(*end, ' ');
    double t = std::strtod(end + 1, &end);
    EXPECT_EQ(std::string(end), "\n");
    EXPECT_GE(t, static_cast<double>(before));
    // time() drops the fraction, so a record made at 100.7 would lie above a reading of 100
    // without the extra second.
    EXPECT_LE(t, static_cast<double>(time(nullptr) + 1));
    EXPECT_EQ(line.find('.') + 4, line.size() - 1);  // milliseconds, three digits
  }
  std::string all = vn_e2e::slurp(root / "var/vn/run/protect.log");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 9);
}
