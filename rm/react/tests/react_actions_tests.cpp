// An event response's actions without the framework: the checks of Actions, which actions answer
// an event at a given local time, and the records and output the command runner keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vn/react_core.h"

using namespace react;

namespace {

// One action element, fields settable by name before it is built.
struct A {
  // The defaults form an action that validateActions accepts, so a case changes just the fields it
  // is about.
  std::string name = "a";
  std::vector<uint32_t> week, start, end;
  std::string command = "true";
  uint32_t eventType = 3, check = 0, stdoutFlag = 0;
  int32_t rc = 0, undef = 0;
  std::vector<std::string> env;
  // Overrides of the built element: a field count, a field of another type.
  int fields = 11;
  // -1 matches no field index, so by default each field keeps its proper type.
  int wrongType = -1;
};

vn_array_t* nums(Arena& ar, const std::vector<uint32_t>& v) {
  vn_array_t* a = ar.array(uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) a->elements[i].val_uint32 = v[i];
  return a;
}

// Lays the action out as the structured data validateActions reads, with the field order given by
// the index passed to set. All memory comes from the arena, which must outlive the result.
vn_structured_data_t* build(Arena& ar, const A& a) {
  vn_structured_data_t* sd = ar.sd(uint32_t(a.fields));
  auto* e = sd->elements;
  auto set = [&](int i, vn_data_type_t t, vn_value_t v) {
    // Fields past the requested count are skipped; with fields = 10 the last one, index 10, is
    // left out instead of being written beyond the elements.
    if (i >= a.fields) return;
    // VN_FLOAT64 is the proper type of none of the eleven fields, so it is wrong wherever it is
    // put.
    e[i].data_type = i == a.wrongType ? VN_FLOAT64 : t;
    e[i].value = v;
  };
  vn_value_t v{};
  // The comma operator finishes the assignment before set takes v by value, so v can be reused for
  // the next field.
  v.ptr_char = ar.str(a.name), set(0, VN_CHAR_PTR, v);
  v.ptr_array = nums(ar, a.week), set(1, VN_UINT32_ARRAY, v);
  v.ptr_array = nums(ar, a.start), set(2, VN_UINT32_ARRAY, v);
  v.ptr_array = nums(ar, a.end), set(3, VN_UINT32_ARRAY, v);
  v.ptr_char = ar.str(a.command), set(4, VN_CHAR_PTR, v);
  // The reset drops the pointer left from the field before, as a 32-bit member need not cover all
  // of it.
  v = {}, v.val_uint32 = a.eventType, set(5, VN_UINT32, v);
  v = {}, v.val_uint32 = a.check, set(6, VN_UINT32, v);
  v = {}, v.val_int32 = a.rc, set(7, VN_INT32, v);
  v = {}, v.val_uint32 = a.stdoutFlag, set(8, VN_UINT32, v);
  vn_array_t* env = ar.array(uint32_t(a.env.size()));
  for (size_t i = 0; i < a.env.size(); ++i) env->elements[i].ptr_char = ar.str(a.env[i]);
  v.ptr_array = env, set(9, VN_CHAR_PTR_ARRAY, v);
  v = {}, v.val_int32 = a.undef, set(10, VN_INT32, v);
  // Extra fields get a type of their own, so the count is what makes a twelve-field action wrong.
  for (int i = 11; i < a.fields; ++i) e[i].data_type = VN_INT32;
  return sd;
}

vn_array_t* actions(Arena& ar, const std::vector<A>& as) {
  vn_array_t* arr = ar.array(uint32_t(as.size()));
  for (size_t i = 0; i < as.size(); ++i) arr->elements[i].ptr_sd = build(ar, as[i]);
  return arr;
}

A with(std::function<void(A&)> f) {
  A a;
  f(a);
  return a;
}

}  // namespace

// A msg of 0 stands for an accepted list; for a refused one the code and the message's inserts are
// compared too.
TEST(ReactActions, ValidateActionsTable) {
  struct Case {
    const char* what;
    std::vector<A> as;
    int msg;
    // n1 is the index of the action at fault: a repeated name in the second action gives 1. The
    // meaning of n2 and n3 depends on the message: WeekDay {1, 128} gives n2 = 1, the position in
    // the list, and n3 = 128, the value, while EventType 4 puts the value itself in n2.
    int32_t n1 = 0;
    std::string s1 = "";
    int32_t n2 = 0, n3 = 0;
  };
  // The rows sit on both sides of each limit: 127 and 128 for WeekDay, 86400 and 86401 for the
  // times. StartTime 86401 with EndTime 86400 breaks both range and order, and message 21 shows
  // that the range is judged first. An EnvList entry is split at its first equals sign, so "C=a=b"
  // passes.
  const std::vector<Case> cases = {
      {"one plain action", {A{}}, 0},
      {"no action", {}, 13},
      {"ten fields", {with([](A& a) { a.fields = 10; })}, 15, 0},
      {"twelve fields", {with([](A& a) { a.fields = 12; })}, 14, 0},
      {"name of another type", {with([](A& a) { a.wrongType = 0; })}, 16, 0, "ActionName"},
      {"repeated name", {A{}, with([](A& a) { a.command = "x"; })}, 18, 1, "a"},
      {"WeekDay 127 passes", {with([](A& a) { a.week = {127}; a.start = {0}; a.end = {0}; })}, 0},
      {"WeekDay 128", {with([](A& a) { a.week = {1, 128}; a.start = {0, 0}; a.end = {0, 0}; })}, 21, 0, "WeekDay", 1,
       128},
      {"StartTime 86400 passes", {with([](A& a) { a.week = {0}; a.start = {86400}; a.end = {86400}; })}, 0},
      {"StartTime 86401", {with([](A& a) { a.week = {0}; a.start = {86401}; a.end = {86400}; })}, 21, 0, "StartTime",
       0, 86401},
      {"WeekDay and StartTime lengths", {with([](A& a) { a.week = {0, 0}; a.start = {0}; a.end = {0}; })}, 19, 0},
      {"StartTime after EndTime", {with([](A& a) { a.week = {0}; a.start = {3600}; a.end = {0}; })}, 23, 0, "", 0, 0},
      {"EndTime 86401", {with([](A& a) { a.week = {0}; a.start = {0}; a.end = {86401}; })}, 21, 0, "EndTime", 0, 86401},
      {"StartTime and EndTime lengths", {with([](A& a) { a.week = {0}; a.start = {0}; a.end = {}; })}, 20, 0},
      {"EventType 0", {with([](A& a) { a.eventType = 0; })}, 22, 0, "EventType", 0},
      {"EventType 4", {with([](A& a) { a.eventType = 4; })}, 22, 0, "EventType", 4},
      {"CheckReturnCode 2", {with([](A& a) { a.check = 2; })}, 22, 0, "CheckReturnCode", 2},
      {"StandardOutFlag 7", {with([](A& a) { a.stdoutFlag = 7; })}, 22, 0, "StandardOutFlag", 7},
      {"ReturnCode any value", {with([](A& a) { a.rc = -5; })}, 0},
      {"UndefResFlag of another type", {with([](A& a) { a.wrongType = 10; })}, 16, 0, "UndefResFlag"},
      {"EnvList NAME=value", {with([](A& a) { a.env = {"A_1=x", "_B=", "C=a=b"}; })}, 0},
      {"EnvList without =", {with([](A& a) { a.env = {"NOVALUE"}; })}, 76, 0, "NOVALUE"},
      {"EnvList name with a digit first", {with([](A& a) { a.env = {"1A=x"}; })}, 76, 0, "1A=x"},
      {"EnvList name with a blank", {with([](A& a) { a.env = {"A B=x"}; })}, 76, 0, "A B=x"},
      {"EnvList empty name", {with([](A& a) { a.env = {"=x"}; })}, 76, 0, "=x"},
  };
  for (const Case& c : cases) {
    Arena ar;
    ActionCheck k = validateActions(actions(ar, c.as));
    EXPECT_EQ(k.msg, c.msg) << c.what;
    // An accepted list has no code or inserts to compare.
    if (!c.msg) continue;
    EXPECT_EQ(k.code, 0x18000u) << c.what;
    EXPECT_EQ(k.n1, c.n1) << c.what;
    EXPECT_EQ(k.s1, c.s1) << c.what;
    EXPECT_EQ(k.n2, c.n2) << c.what;
    EXPECT_EQ(k.n3, c.n3) << c.what;
  }
  // A null element among several is a wrong type, not a crash.
  Arena ar;
  vn_array_t* arr = actions(ar, {A{}, with([](A& a) { a.name = "b"; })});
  // The refusal then names action 1 and its first field, as it would for a name of the wrong type.
  arr->elements[1].ptr_sd = nullptr;
  ActionCheck k = validateActions(arr);
  EXPECT_EQ(k.msg, 16);
  EXPECT_EQ(k.n1, 1);
  EXPECT_EQ(k.s1, "ActionName");
  // readActions keeps the well-formed elements only.
  EXPECT_EQ(readActions(arr).size(), 1u);
}

TEST(ReactActions, EnvironmentStringsFromClients) {
  // The prefix alone is enough of a name, and the value may be missing after the equals sign or
  // contain another one.
  for (const char* s : {"REACTRM_X=1", "REACTRM_=", "REACTRM_A_B=x=y"}) EXPECT_TRUE(reactEnvString(s)) << s;
  // The prefix must stand at the very start, in capitals and with its underscore, and an equals
  // sign has to follow.
  for (const char* s : {"LD_PRELOAD=/x.so", "PATH=/tmp", "REACTRM_X", "reactrm_x=1", "REACTRM X=1", "=REACTRM_X",
                        "XREACTRM_A=1", ""})
    EXPECT_FALSE(reactEnvString(s)) << s;
  EXPECT_FALSE(reactEnvString(nullptr));
}

TEST(ReactActions, WhichActionsAnswerAnEvent) {
  // Monday (tm_wday 1) at 01:00:00 local time, as a test clock would give it.
  auto at = [](int wday, int h, int m, int s) {
    // The other members stay zero; the weekday and the time of day are all that these cases vary.
    struct tm t {};
    t.tm_wday = wday, t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
    return t;
  };
  Action monday;
  monday.eventType = 3;
  // Bit n of weekDay stands for tm_wday n, so 2 is 1 << 1, Monday. The window runs from second
  // 3600 up to but not including 7200: 01:00:00 is inside and 02:00:00 is outside.
  monday.weekDay = {2};
  monday.startTime = {3600};
  monday.endTime = {7200};
  Action always = monday;
  // Zero for the day and both times means no restriction rather than an empty window, so Friday
  // 23:59:59 still matches.
  always.weekDay = {0}, always.startTime = {0}, always.endTime = {0};
  Action twoWindows = monday;
  // The three lists are parallel, and entry i of each makes up window i. The second window is
  // Saturday from 0 to 60 seconds: 00:00:30 is in it, while 00:01:00, second 60, is not.
  twoWindows.weekDay = {2, 1 << 6};
  twoWindows.startTime = {3600, 0};
  twoWindows.endTime = {7200, 60};
  Action noWindows = monday;
  // Empty lists put no limit on the time.
  noWindows.weekDay.clear(), noWindows.startTime.clear(), noWindows.endTime.clear();
  Action eventsOnly = noWindows;
  eventsOnly.eventType = 1;
  Action rearmsOnly = noWindows;
  rearmsOnly.eventType = 2;
  Action undef = noWindows;
  undef.undefRes = 1;
  struct Case {
    const char* what;
    const Action* a;
    // The cases use 1 for a rearm event and 0x40 for an undefined resource. An eventType of 1
    // answers events, 2 answers rearms and 3 answers both.
    uint32_t flags;
    struct tm when;
    bool runs;
  };
  const Case cases[] = {
      {"Monday 01:00:00", &monday, 0, at(1, 1, 0, 0), true},
      {"Monday 01:59:59", &monday, 0, at(1, 1, 59, 59), true},
      {"Monday 02:00:00 (end not in the window)", &monday, 0, at(1, 2, 0, 0), false},
      {"Monday 00:59:59", &monday, 0, at(1, 0, 59, 59), false},
      {"Tuesday 01:00:00", &monday, 0, at(2, 1, 0, 0), false},
      {"0 to 0 every day", &always, 0, at(5, 23, 59, 59), true},
      {"second window (Saturday 00:00:30)", &twoWindows, 0, at(6, 0, 0, 30), true},
      {"neither window", &twoWindows, 0, at(6, 0, 1, 0), false},
      {"no window", &noWindows, 0, at(3, 12, 0, 0), true},
      {"EventType 1, event", &eventsOnly, 0, at(3, 12, 0, 0), true},
      {"EventType 1, rearm", &eventsOnly, 1, at(3, 12, 0, 0), false},
      {"EventType 2, event", &rearmsOnly, 0, at(3, 12, 0, 0), false},
      {"EventType 2, rearm", &rearmsOnly, 1, at(3, 12, 0, 0), true},
      {"EventType 3, rearm", &noWindows, 1, at(3, 12, 0, 0), true},
      {"undefined resource, UndefResFlag 0", &noWindows, 0x40, at(3, 12, 0, 0), false},
      {"undefined resource, UndefResFlag 1", &undef, 0x40, at(3, 12, 0, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(actionRuns(*c.a, c.flags, c.when), c.runs) << c.what;
}

// The template depends on three things: whether the return code is checked, whether it matches,
// and which outputs have text. Without a check, status 5 against an expected 0 is still category
// 0; with a check, 3 against 0 becomes category 1.
TEST(ReactActions, OutcomeRecordsByReturnCodeAndOutput) {
  auto kept = [](const std::string& s) {
    KeptOutput k;
    k.append(s.data(), int(s.size()));
    return k;
  };
  struct Case {
    uint32_t check;
    int32_t status, expected;
    std::string out, err;
    uint32_t templateId, category;
    // Ten elements are the base, with one more for each output that has text and one for the
    // expected code on a mismatch. Status 3 against 0 with both outputs gives 10 + 2 + 1 = 13.
    size_t elements;  // of the whole record
  };
  const Case cases[] = {
      {0, 0, 0, "", "", 40, 0, 10},      {0, 5, 0, "o", "", 43, 0, 11},     {0, 0, 0, "", "e", 44, 0, 11},
      {0, 0, 0, "o", "e", 45, 0, 12},    {1, 0, 0, "", "", 41, 0, 10},      {1, 0, 0, "o", "", 46, 0, 11},
      {1, 0, 0, "", "e", 47, 0, 11},     {1, 0, 0, "o", "e", 48, 0, 12},    {1, 3, 0, "", "", 42, 1, 11},
      {1, 3, 0, "o", "", 49, 1, 12},     {1, 3, 0, "", "err text", 50, 1, 12}, {1, 3, 0, "o", "e", 51, 1, 13},
  };
  for (const Case& c : cases) {
    Outcome o = outcomeRecord(91, "c1", 1700000000000005, "cmd", "r1", c.status, c.check, c.expected, kept(c.out),
                              kept(c.err));
    EXPECT_EQ(o.templateId, c.templateId) << c.templateId;
    EXPECT_EQ(o.category, c.category) << c.templateId;
    Arena ar;
    vn_structured_data_t* rec = buildAuditRecord(ar, 1, o.category, o.templateId, 1, o.values);
    // An ASSERT, because the lines after it dereference the record.
    ASSERT_NE(rec, nullptr) << "template " << c.templateId << " does not take its values";
    EXPECT_EQ(rec->element_count, c.elements) << c.templateId;
    // The return code is within the ten base elements, so index 9 exists for each template.
    EXPECT_EQ(rec->elements[9].value.val_int32, c.status);
  }
  // 50: category 1, ending in the expected code 0 and the standard error text.
  Outcome o = outcomeRecord(91, "c1", 0, "cmd", "r1", 3, 1, 0, KeptOutput{}, kept("only stderr"));
  // Eight values against the twelve elements of template 50 leave four that buildAuditRecord
  // supplies itself. The check also guards the indexing below.
  ASSERT_EQ(o.values.size(), 8u);
  EXPECT_EQ(o.values[6].num, 0);
  EXPECT_EQ(o.values[7].text, "only stderr");
  // The will-run record (39) takes its values too.
  Arena ar;
  EXPECT_NE(buildAuditRecord(ar, 1, 0, 39, 1, willRunValues(92, "c1", 5, "cmd", "r1")), nullptr);
}

TEST(ReactActions, KeptOutputIsBoundedValidText) {
  KeptOutput k;
  std::string big(5000, 'x');
  // The two appends offer 5000 bytes together, and kKeptOutput of them remain: the limit applies
  // to the total, not to a single call.
  k.append(big.data(), 1000);
  k.append(big.data(), 4000);
  EXPECT_EQ(k.size(), kKeptOutput);
  EXPECT_EQ(k.text(), std::string(kKeptOutput, 'x'));
  // Once full, further output is dropped without disturbing what was kept.
  k.append("more", 4);
  EXPECT_EQ(k.size(), kKeptOutput);

  struct Case {
    std::string in, out;
  };
  // Each byte that is not part of a valid sequence becomes one question mark, so the length stays
  // the same: the three surrogate bytes give three. The embedded null needs the explicit length 3,
  // since a string made from the bare literal would end at "a".
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("a\0b", 3), "a?b"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xff\xfe", "??"},
      {"\xc3", "?"},                          // cut sequence
      {"\xe2\x82", "??"},                     // cut sequence of three
      {"\xc0\xaf", "??"},                     // overlong
      {"\xed\xa0\x80", "???"},                // surrogate
      {"\xf4\x90\x80\x80", "????"},           // past U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8Clean(c.in), c.out);
  KeptOutput none;
  // Null data and counts of zero or less are ignored, so the output still counts as empty.
  none.append(nullptr, 5);
  none.append("x", 0);
  none.append("x", -1);
  EXPECT_TRUE(none.empty());
}

// What a killed manager's file of accepted commands gives the next start: the entries without an
// end, started or not, whatever the last write left.
TEST(ReactActions, JournalLeftovers) {
  // Start and end frames below are made with an empty command, so a command found later must come
  // from the accepted frame.
  auto entry = [](uint64_t id, const std::string& cmd) {
    JournalEntry e;
    e.id = id;
    e.typeMsg = 91;
    e.eventUsec = 1700000000000005;
    e.cond = "c1";
    e.command = cmd;
    e.erName = "r1";
    return e;
  };
  auto add = [](std::vector<uint8_t>& to, JournalStep s, const JournalEntry& e) {
    std::vector<uint8_t> f = journalFrame(s, e);
    to.insert(to.end(), f.begin(), f.end());
  };
  std::vector<uint8_t> file;
  add(file, kJournalAccepted, entry(1, "ran and ended"));
  add(file, kJournalAccepted, entry(2, "running"));
  add(file, kJournalAccepted, entry(3, "queued"));
  add(file, kJournalStarted, entry(1, ""));
  add(file, kJournalStarted, entry(2, ""));
  add(file, kJournalEnded, entry(1, ""));
  std::vector<uint8_t> unknown = journalFrame(kJournalEnded, entry(3, ""));
  // Byte 4 of a frame holds its step. The frame's length is unchanged, so the reader can step over
  // it to the end frame that follows.
  unknown[4] = 'Z';  // a step this reader does not know ends nothing
  file.insert(file.end(), unknown.begin(), unknown.end());
  // Marks the file before its last frame, so that one buffer cut at different lengths serves all
  // the cases.
  const size_t whole = file.size();
  add(file, kJournalEnded, entry(2, ""));

  struct Case {
    const char* what;
    size_t cut;  // bytes of the file that were written
    std::vector<std::pair<uint64_t, bool>> left;  // id, started
  } cases[] = {
      {"every frame whole", whole, {{2, true}, {3, false}}},
      {"the last end torn", file.size() - 3, {{2, true}, {3, false}}},
      {"the last end whole", file.size(), {{3, false}}},
      {"torn inside the first frame", 7, {}},
      {"empty", 0, {}},
  };
  for (const Case& c : cases) {
    uint64_t top = 0;
    std::vector<JournalEntry> got = readJournal(std::span<const uint8_t>(file.data(), c.cut), &top);
    // The sizes must agree before the loop indexes c.left by the entries found.
    ASSERT_EQ(got.size(), c.left.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.left[i].first) << c.what;
      EXPECT_EQ(got[i].started, c.left[i].second) << c.what;
      EXPECT_EQ(got[i].cond, "c1") << c.what;
      EXPECT_EQ(got[i].erName, "r1") << c.what;
      EXPECT_EQ(got[i].eventUsec, 1700000000000005) << c.what;
    }
    // top receives the highest id in the file, 3 here, and is compared just for the complete file.
    if (c.cut == file.size()) {
      EXPECT_EQ(top, 3u) << c.what;
    }
  }
  // The second argument may be null when the highest id is not wanted. Entries come in the order
  // they were accepted, so index 1 is id 3, and its text survives the later frame with an empty
  // command.
  EXPECT_EQ(readJournal(std::span<const uint8_t>(file.data(), whole), nullptr)[1].command, "queued");
}
