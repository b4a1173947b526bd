// Insert counting of template format texts, plain and checked against the template's fields.
#include <gtest/gtest.h>

#include "vn/ledger_file.h"
#include "vn/ledger_format.h"

using namespace ledger;

TEST(CountInserts, CountsArgumentsOfPrintfFormats) {
  struct Case {
    const char* text;
    int count;
  } cases[] = {
      {"no percent sign", 0},
      {"%s of %d", 2},
      {"%1$s, %2$s and %1$s again", 2},
      {"%2$s %1$d", 2},
      {"%*d", 2},                 // the width takes an argument
      {"%.*f", 2},
      {"%1$*2$d", 2},
      {"%1$s %s", -1},            // mixed numbering
      {"%s %1$s", -1},
      {"ends in %", -1},
      {"%y", -1},
      {"% f", 1},                 // a blank is a flag
      {"100%% sure", 0},
      {"%-+ #0'10.3lld", 1},
      {"%hhx %hd %Lf %lu", 4},
      {"%5", -1},                 // ends inside a conversion
      {"%3$s", 3},
      {"%n", 1},                  // valid printf, refused only by the checked count
      {"%999999999999999999999999999999$s", 100000000},
  };
  for (const Case& c : cases) EXPECT_EQ(countInserts(c.text), c.count) << c.text;
}

TEST(CountInserts, CheckedCountRefusesWhatWouldReadPastTheRecord) {
  const std::vector<uint32_t> types = {T_CHAR_PTR, T_INT32, T_FLOAT64, T_UINT64, T_CHAR_PTR_ARRAY};
  struct Case {
    const char* text;
    int count;
  } cases[] = {
      {"%s %d %f %llu", 4},
      {"%1$s %4$lx", 4},
      {"%s %*f", 3},              // the '*' takes field 2, an int32, before the value
      {"%s %*d", -1},             // ... so %d would take field 3, a float
      {"%s %d %f %llu %s %s", -1},  // more inserts than fields
      {"%6$s", -1},               // argument number above the field count
      {"%s %n", -1},              // %n writes through a stored format
      {"%d", -1},                 // field 1 is a text
      {"%s %s", -1},              // field 2 is a number
      {"%s %d %d", -1},           // field 3 is a float
      {"%5$s", -1},               // arrays are never inserted
      {"%s %p", -1},
      {"%*s", -1},                // the width would take field 1, a text
      {"%2$c", 2},
      {"%1$s %s", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(countCheckedInserts(c.text, types), c.count) << c.text;
  EXPECT_EQ(countCheckedInserts("%2$s", {T_CHAR_PTR}), -1);  // "%2$s" over one field
  EXPECT_EQ(countCheckedInserts("plain", {}), 0);
  // %t shows a 64-bit time field (the event-response manager's templates), nothing else.
  EXPECT_EQ(countCheckedInserts("%1$s occurred at %2$t.\n", {T_CHAR_PTR, T_INT64}), 2);
  EXPECT_EQ(countCheckedInserts("%1$t", {T_INT32}), -1);
}

TEST(LedgerNames, SubsystemAndCatalogueNames) {
  struct Case {
    const char* name;
    bool subsystem, catalog;
  } cases[] = {
      {"GGRM", true, true},
      {"PrivRM", true, true},
      {"ZRQ.GaugeRM.cat", true, true},
      {"", false, false},
      {"..", true, false},
      {"../../etc/passwd", false, false},   // a catalogue path would open any file
      {"/tmp/x.cat", false, false},
      {"a b", false, false},
      {"a\"b", false, false},
      {"a\nb", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subsystem_name_ok(c.name), c.subsystem) << c.name;
    EXPECT_EQ(catalog_name_ok(c.name), c.catalog) << c.name;
  }
}
