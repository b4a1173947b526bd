// Selection conversion: '#' date and time texts become microsecond constants.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "vn/ledger_select.h"

using ledgerlist::proc_select_string;

namespace {

// Checks that proc_select_string turns '#' date texts into hexadecimal microsecond constants and
// refuses malformed ones. The tests walk tables of cases and pass the reference time in, so
// relative texts have fixed answers. utc() builds the expected instant and hex() spells it; SetUp
// pins the zone to UTC so that both sides agree.
class Select : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Months count from 1 here, as in the texts: December 2026 becomes tm_year 126 and tm_mon 11.
  // timegm ignores TZ.
  static time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
  }
  static std::string hex(time_t t) {
    char b[24];
    snprintf(b, sizeof b, "0x%016llx", (unsigned long long)t * 1000000ull);
    return b;
  }
};

}  // namespace

TEST_F(Select, TimeTextsBecomeMicrosecondConstants) {
  // The 45 seconds must be dropped: #-0001 goes back one day to 10:30:00. Absolute texts without a
  // year take 2026 from here, and those without a time mean midnight.
  time_t now = utc(2026, 12, 27, 10, 30, 45);
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"Time > #0101", "Time > " + hex(utc(2026, 1, 1))},
      {"Time < #-0001", "Time < " + hex(utc(2026, 12, 26, 10, 30))},
      {"Time > #06151230", "Time > " + hex(utc(2026, 6, 15, 12, 30))},
      {"Time > #031512302024", "Time > " + hex(utc(2024, 3, 15, 12, 30))},
      {"Time > #0315123020241", "Time > " + hex(utc(2024, 3, 15, 12, 30)) + "1"},  // 13th digit
      {"#-12", hex(utc(2025, 12, 27, 10, 30))},
      {"#-000000010000", hex(utc(2026, 12, 27, 10, 29))},
      {"Subsystem == \"a#0101\" && Time > #0101", "Subsystem == \"a#0101\" && Time > " + hex(utc(2026, 1, 1))},
      {"Subsystem == 'a#0101'", "Subsystem == 'a" + hex(utc(2026, 1, 1)) + "'"},
      {"X == \\\"#0101", "X == \\\"" + hex(utc(2026, 1, 1))},  // an escaped quote opens nothing
      {"  Category == 1", "Category == 1"},
      {"\\\\\"#0101\"", "\\\\\"#0101\""},  // a doubled backslash escapes nothing
  };
  for (const Case& c : cases) {
    auto r = proc_select_string(c.in, now);
    EXPECT_EQ(r.code, 0) << c.in;
    EXPECT_EQ(r.converted, c.out) << c.in;
  }
}

// Two days before 1 March is 28 February in 2000 but the 27th in 2001. The last case borrows up to
// the year: 20 minutes before 00:10 on 1 January.
TEST_F(Select, RelativeDaysCrossMonthsByTheCalendar) {
  struct Case {
    time_t now;
    const char* in;
    time_t want;
  } cases[] = {
      {utc(2000, 3, 1, 5), "#-0002", utc(2000, 2, 28, 5)},   // 2000 is a leap year
      {utc(2001, 3, 1, 5), "#-0002", utc(2001, 2, 27, 5)},
      {utc(2024, 3, 1, 5), "#-0002", utc(2024, 2, 28, 5)},
      {utc(2026, 1, 1, 0, 10), "#-00000020", utc(2025, 12, 31, 23, 50)},
  };
  for (const Case& c : cases) {
    auto r = proc_select_string(c.in, c.now);
    EXPECT_EQ(r.code, 0) << c.in;
    EXPECT_EQ(r.converted, hex(c.want)) << c.in;
  }
}

// msg tells the refusals apart: 6 for malformed digits, 8 for a well-formed text with a field out
// of range, 0 for a blank selection.
TEST_F(Select, BadTimeTextsAndBlankSelections) {
  struct Case {
    const char* in;
    int code, msg;
  } cases[] = {
      {"Time > #", 5, 6},            // a lone '#' at the end
      {"Time > #0101202612", 5, 6},  // ten digits
      {"Time > #1", 5, 6},           // odd count
      {"Time > #x", 5, 6},           // no digits
      {"Time > #-", 5, 6},
      {"Time > #1301", 5, 8},        // month 13
      {"Time > #0132", 5, 8},        // day 32
      {"Time > #01012460", 5, 8},    // hour 24
      {"Time > #010100001899", 5, 8},
      {"   ", 5, 0},
      {"", 5, 0},
  };
  for (const Case& c : cases) {
    auto r = proc_select_string(c.in, time(nullptr));
    EXPECT_EQ(r.code, c.code) << c.in;
    EXPECT_EQ(r.msg, c.msg) << c.in;
  }
}
