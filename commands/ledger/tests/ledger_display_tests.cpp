// Record display: table widths and values, continuation lines, the long form.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "vn/ledger_display.h"

using namespace ledgerlist;

namespace {

struct Rec {
  std::vector<vn_structured_data_element_t> el;
  std::vector<std::string> texts;
  Rec(int64_t time, const char* ss, int64_t seq, uint32_t cat, uint32_t tp, const char* fmt,
      std::vector<const char*> inserts) {
    texts.reserve(16);
    auto text = [&](const char* s) {
      vn_structured_data_element_t e{};
      e.data_type = VN_CHAR_PTR;
      if (s) {
        texts.emplace_back(s);
        e.value.ptr_char = texts.back().data();
      }
      return e;
    };
    vn_structured_data_element_t e{};
    e.data_type = VN_INT64;
    e.value.val_int64 = time;
    el.push_back(e);
    el.push_back(text(ss));
    e.value.val_int64 = seq;
    el.push_back(e);
    e = {};
    e.data_type = VN_UINT32;
    e.value.val_uint32 = cat;
    el.push_back(e);
    e.value.val_uint32 = tp;
    el.push_back(e);
    el.push_back(text(fmt));
    for (const char* s : inserts) el.push_back(text(s));
  }
};

class Show : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setlocale(LC_ALL, "C");
    const char* h[7] = {"Time", "Subsystem", "Sequence Number", "Category", "Id", "Description", "Node Name"};
    for (int i = 0; i < 7; ++i) d.heading[i] = h[i];
  }
  Display d;
};

}  // namespace

TEST_F(Show, TableLinesWithHeadingsZeroPaddedIdsAndContinuationLines) {
  d.cols = {C_TIME, C_SUBSYSTEM, C_CATEGORY, C_ID, C_SEQ, C_MESSAGE};
  ASSERT_EQ(packCbData(d, 1798000000), 0);
  EXPECT_EQ(d.width[C_TIME], 17);   // "%x %X" in the C locale: 12/27/26 10:30:45
  EXPECT_EQ(d.width[C_SUBSYSTEM], 9);
  EXPECT_EQ(d.width[C_CATEGORY], 8);
  EXPECT_EQ(d.width[C_ID], 3);
  EXPECT_EQ(d.width[C_MESSAGE], 4096);
  EXPECT_EQ(d.start[C_MESSAGE], 18 + 10 + 9 + 4 + 19);
  Rec a(1798000000123456, "GGRM", 5, 0, 7, "%s failed\nsecond line of %s", {"sensor1", "it"});
  Rec b(1798000001000000, "AVeryLongSubsystemName", 6, 3, 12, "plain", {});
  int msg = -1;
  std::string out = process_record("", d, a.el.data(), uint32_t(a.el.size()), msg);
  out += process_record("", d, b.el.data(), uint32_t(b.el.size()), msg);
  EXPECT_EQ(msg, 0);
  std::string pad(60, ' ');
  EXPECT_EQ(out,
            "Time              Subsystem Category Id  Sequence Number    Description\n"
            "12/23/26 04:26:40      GGRM Info     007 0x0000000000000005 sensor1 failed \n" +
                pad + "second line of it\n" +
                "12/23/26 04:26:41 AVeryLong Error    012 0x0000000000000006 plain \n");
}

TEST_F(Show, DescriptionNotLastIsCutTo80) {
  d.cols = {C_MESSAGE, C_ID};
  d.headings = false;
  ASSERT_EQ(packCbData(d, 0), 0);
  std::string long_text(100, 'x');
  Rec a(0, "S", 1, 0, 1, "%s", {long_text.c_str()});
  int msg;
  EXPECT_EQ(process_record("", d, a.el.data(), uint32_t(a.el.size()), msg), std::string(80, 'x') + " 001 \n");
}

TEST_F(Show, LongFormShowsStringExtendedFieldsOnly) {
  d.cols = {C_TIME, C_SUBSYSTEM, C_SEQ, C_CATEGORY, C_ID, C_MESSAGE};
  d.longForm = true;
  ASSERT_EQ(packCbData(d, 0), 0);
  TemplateFieldDefs t;
  t.insertCount = 1;
  t.fields = {{VN_CHAR_PTR, 7, "Command"}, {VN_UINT32, 8, "ExitCode"}, {VN_CHAR_PTR, 20, "StandardErrorOutput1"}};
  t.widestLabel = 20;
  d.getExtFDs = [&](const std::string&, uint32_t, const TemplateFieldDefs*& out) {
    out = &t;
    return 0;
  };
  Rec a(1798000000000042, "GGRM", 9, 1, 7, "run of %s\nended", {"sensor1", "/bin/x\n-a"});
  int msg;
  std::string W(21, ' ');
  EXPECT_EQ(process_record("", d, a.el.data(), uint32_t(a.el.size()), msg),
            "Time                 = 12/23/26 04:26:40 000042\n"
            "Subsystem            = GGRM\n"
            "Sequence Number      = 0x0000000000000009\n"
            "Category             = Error\n"
            "Id                   = 7\n"
            "Description          = run of sensor1\n" + W + "ended\n"
            "Command              = /bin/x\n" + W + "-a\n"
            "StandardErrorOutput1 = \n\n");
}

TEST_F(Show, RecordsOfTheWrongShapeAreSkipped) {
  d.cols = {C_ID};
  ASSERT_EQ(packCbData(d, 0), 0);
  Rec a(0, "S", 1, 0, 1, "m", {});
  int msg;
  EXPECT_EQ(process_record("", d, a.el.data(), 5, msg), "");
  EXPECT_EQ(msg, 11);
  a.el[3].data_type = VN_INT32;
  EXPECT_EQ(process_record("", d, a.el.data(), 6, msg), "");
  EXPECT_EQ(msg, 11);
  Rec b(0, "S", 1, 0, 1, nullptr, {});
  EXPECT_EQ(process_record("", d, b.el.data(), 6, msg), "");
  EXPECT_EQ(msg, 11);
  Rec c(0, "S", 1, 0, 1, "%n%s", {"x"});   // a format the checked formatter refuses: no text
  EXPECT_EQ(process_record("", d, c.el.data(), uint32_t(c.el.size()), msg), "Id\n001 \n");
  EXPECT_EQ(msg, 0);
}

// The sequence number as printf's "0x%016llx" and the id as "%0*u" at the column's width, at
// the ends of their ranges; records appended to a buffer that already holds lines.
TEST_F(Show, SequenceNumbersAndIdsOverTheirWholeRange) {
  d.cols = {C_SEQ, C_ID};
  d.headings = false;
  ASSERT_EQ(packCbData(d, 0), 0);
  struct Case {
    int64_t seq;
    uint32_t id;
    const char* line;
  } cases[] = {
      {0, 0, "0x0000000000000000 000 \n"},
      {-1, 4294967295u, "0xffffffffffffffff 4294967295 \n"},
      {int64_t(0xfedcba9876543210ull), 1000, "0xfedcba9876543210 1000 \n"},
      {0x7fffffffffffffff, 99, "0x7fffffffffffffff 099 \n"},
  };
  std::string all = "before\n", want = all;
  for (const Case& c : cases) {
    Rec r(0, "S", c.seq, 0, c.id, "m", {});
    int msg;
    EXPECT_EQ(process_record("", d, r.el.data(), uint32_t(r.el.size()), msg), c.line);
    append_record(all, "", d, r.el.data(), uint32_t(r.el.size()), msg);
    want += c.line;
  }
  EXPECT_EQ(all, want);
}

// Records in a row share their second, subsystem and category, or not, and a listing of other
// widths follows in the same process: each line has its own record's texts at its own widths.
TEST_F(Show, ColumnsFollowEachRecordAndEachListingsWidths) {
  d.cols = {C_TIME, C_SUBSYSTEM, C_CATEGORY, C_ID};
  d.headings = false;
  ASSERT_EQ(packCbData(d, 0), 0);
  struct Case {
    int64_t time;
    const char* ss;
    uint32_t cat;
    const char* line;
  } cases[] = {
      {1798000000123456, "GGRM", 0, "12/23/26 04:26:40     GGRM Info  001 \n"},
      {1798000000999999, "GGRM", 0, "12/23/26 04:26:40     GGRM Info  001 \n"},
      {1798000001000000, "GGRM", 0, "12/23/26 04:26:41     GGRM Info  001 \n"},
      {1798000001000000, "LongerName", 1, "12/23/26 04:26:41 LongerNa Error 001 \n"},
      {1798000000000000, "GGRM", 0, "12/23/26 04:26:40     GGRM Info  001 \n"},
      {1798000000000000, "", 1, "12/23/26 04:26:40          Error 001 \n"},
  };
  for (const Case& c : cases) {
    Rec r(c.time, c.ss, 1, c.cat, 1, "m", {});
    int msg;
    EXPECT_EQ(process_record("", d, r.el.data(), uint32_t(r.el.size()), msg), c.line) << c.ss << " " << c.time;
  }
  Display wide;
  wide.cols = d.cols;
  wide.headings = false;
  for (int i = 0; i < 7; ++i) wide.heading[i] = d.heading[i];
  wide.info = "Informational";
  ASSERT_EQ(packCbData(wide, 0), 0);
  Rec r(1798000000000000, "GGRM", 1, 0, 1, "m", {});
  int msg;
  EXPECT_EQ(process_record("", wide, r.el.data(), uint32_t(r.el.size()), msg),
            "12/23/26 04:26:40     GGRM Informational 001 \n");
}

// Within an answer a record's texts are known by their address; the next answer may hold other
// texts at the same addresses (its memory reused), and every line shows its own record's texts.
TEST_F(Show, TextsAtAnAddressSeenBeforeAreReadAgainInTheNextAnswer) {
  d.cols = {C_SUBSYSTEM, C_MESSAGE};
  d.headings = false;
  ASSERT_EQ(packCbData(d, 0), 0);
  Rec r(0, "Alpha", 1, 0, 1, "%1$s one", {"x"});
  char* ss = r.el[1].value.ptr_char;
  char* fmt = r.el[5].value.ptr_char;
  std::string out;
  int msg = 0;
  begin_answer(d);
  append_record(out, "", d, r.el.data(), uint32_t(r.el.size()), msg);
  append_record(out, "", d, r.el.data(), uint32_t(r.el.size()), msg);
  EXPECT_EQ(out, "   Alpha x one \n   Alpha x one \n");
  std::strcpy(ss, "Beta");
  std::strcpy(fmt, "two %1$s");
  out.clear();
  begin_answer(d);
  append_record(out, "", d, r.el.data(), uint32_t(r.el.size()), msg);
  EXPECT_EQ(out, "    Beta two x \n");
  std::strcpy(ss, "Gamma");
  std::strcpy(fmt, "%1$s three");
  EXPECT_EQ(process_record("", d, r.el.data(), uint32_t(r.el.size()), msg), "   Gamma x three \n");
}

// A newline anywhere in a message of any length starts a continuation line, whatever the line
// before it in the same buffer ends with; a message without one ends its line.
TEST_F(Show, NewlinesAnywhereInMessagesOfAnyLength) {
  d.cols = {C_ID, C_MESSAGE};
  d.headings = false;
  ASSERT_EQ(packCbData(d, 0), 0);
  const std::string pad(4, ' ');
  std::string all, want;
  begin_answer(d);
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t at = 0; at <= n; ++at) {  // at == n: no newline
      std::string text(n, 'a' + char(n % 26));
      if (at < n) text[at] = '\n';
      Rec r(0, "S", 1, 0, 1, "%s", {text.c_str()});
      int msg = 0;
      std::string line = at < n ? "001 " + text.substr(0, at) + " \n" + pad + text.substr(at + 1) + "\n"
                                : "001 " + text + " \n";
      EXPECT_EQ(process_record("", d, r.el.data(), uint32_t(r.el.size()), msg), line) << n << "/" << at;
      append_record(all, "", d, r.el.data(), uint32_t(r.el.size()), msg);
      want += line;
    }
  }
  EXPECT_EQ(all, want);
}

// Records of one answer mostly repeat the cells before their message (second, subsystem,
// category); each line is still its own record's, as a record printed alone shows it, whatever
// cell changes, for any column set, and for a message that is not a plain line.
TEST_F(Show, LinesOfAnAnswerShowTheirOwnCellsAsPrintedAlone) {
  const char* shared = "Shared";
  struct Case {
    int64_t time;
    const char* ss;  // null: the subsystem of the record before, at its address
    uint32_t cat;
    const char* fmt;
    const char* insert;
  } cases[] = {
      {1798000000000001, "GGRM", 0, "%s ended with", "a"},
      {1798000000000002, nullptr, 0, "%s ended with", "bb"},
      {1798000000999999, nullptr, 0, "%s ended", "c"},
      {1798000001000000, nullptr, 0, "%s ended", "d"},  // the next second
      {1798000001000001, nullptr, 2, "%s ended", "e"},  // an error
      {1798000001000002, nullptr, 0, "%s ended", "f"},
      {1798000001000003, "GGRM", 0, "%s ended", "g"},  // the same text at another address
      {1798000001000004, nullptr, 0, "%s ended", "g"},
      {1798000001000005, "Other", 0, "%s ended", "h"},
      {1798000001000006, nullptr, 0, "%s ended", "i\nx"},  // continued
      {1798000001000007, nullptr, 0, "%s ended", "j"},
      {1798000001000008, nullptr, 0, "[%1$-8s] ended", "k"},  // not a plain conversion
      {1798000001000009, nullptr, 0, "%s ended", "l"},
      {1798000001000010, "", 1, "%s ended", "m"},
      {1798000001000011, nullptr, 1, "%s ended", "n"},
  };
  const std::vector<std::vector<int>> colSets = {{C_TIME, C_SUBSYSTEM, C_CATEGORY, C_MESSAGE},
                                                 {C_CATEGORY, C_MESSAGE},
                                                 {C_SEQ, C_TIME, C_MESSAGE},
                                                 {C_TIME, C_MESSAGE, C_SUBSYSTEM},
                                                 {C_NODE, C_SUBSYSTEM, C_MESSAGE}};
  // Cells too wide to keep (the category's texts long).
  Display wide = d;
  wide.info = wide.error = std::string(60, 'c');
  for (size_t set = 0; set <= colSets.size(); ++set) {
    const auto& cols = colSets[set < colSets.size() ? set : 0];
    Display answer = set < colSets.size() ? d : wide, alone = answer;
    answer.cols = alone.cols = cols;
    ASSERT_EQ(packCbData(answer, 0), 0);
    ASSERT_EQ(packCbData(alone, 0), 0);
    std::vector<Rec> recs;
    recs.reserve(std::size(cases));
    // As a decoder gives them: a text equal to the record before's is at its address.
    const char* ss = shared;
    const char* fmt = nullptr;
    int64_t seq = 1;
    for (const Case& c : cases) {
      recs.emplace_back(c.time, c.ss ? c.ss : "", seq++, c.cat, 1, c.fmt, std::vector<const char*>{c.insert});
      auto& el = recs.back().el;
      if (c.ss) ss = el[1].value.ptr_char;
      el[1].value.ptr_char = const_cast<char*>(ss);
      if (!fmt || std::strcmp(fmt, c.fmt) != 0) fmt = el[5].value.ptr_char;
      el[5].value.ptr_char = const_cast<char*>(fmt);
    }
    Lines out;
    std::string want;
    begin_answer(answer);
    for (const Rec& r : recs) {
      int msg = 0;
      append_record(out, "node1", answer, r.el.data(), uint32_t(r.el.size()), msg);
      want += process_record("node1", alone, r.el.data(), uint32_t(r.el.size()), msg);
    }
    EXPECT_EQ(std::string(out.data(), out.size()), want) << set;
  }
}
