// The event-response manager's computations without framework or broker: messages, select
// strings, the error-node list, MonitorStatus, EventOccurred, the flattened LastEvent, the
// REACTRM_ environment (against an encoder of the environment table written here), the audit
// templates and records.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <map>

#include "vn/cu_expr.h"
#include "vn/react_core.h"

using namespace react;

namespace {

// ---- values built for the tests ----------------------------------------------------------

struct Values {
  // Everything the helpers below build comes out of this arena and no test frees it piece by
  // piece, so a Values object has to stay in scope for as long as the values made from it are
  // used.
  Arena a;
  // Writes the 64-bit member, so the result serves for both the signed and the unsigned 64-bit
  // array types. An empty list gives an array with no elements, which is not the same as a null
  // array.
  vn_array_t* nums(std::initializer_list<int64_t> v) {
    vn_array_t* arr = a.array(uint32_t(v.size()));
    size_t i = 0;
    for (int64_t x : v) arr->elements[i++].val_int64 = x;
    return arr;
  }
  vn_array_t* i32s(std::initializer_list<int32_t> v) {
    vn_array_t* arr = a.array(uint32_t(v.size()));
    size_t i = 0;
    for (int32_t x : v) {
      // The full 64-bit slot is zeroed before its 32-bit member is written, so no leftover bytes
      // remain if the element is ever looked at through a wider member.
      arr->elements[i].val_int64 = 0;
      arr->elements[i++].val_int32 = x;
    }
    return arr;
  }
  vn_array_t* strs(std::initializer_list<const char*> v) {
    vn_array_t* arr = a.array(uint32_t(v.size()));
    size_t i = 0;
    for (const char* x : v) arr->elements[i++].ptr_char = a.str(x);
    return arr;
  }
  vn_binary_t* bin(std::initializer_list<uint8_t> v) {
    // The 4 extra bytes hold the length field that precedes the data: three bytes of content ask
    // for 7 bytes, and an empty list still gets a valid block whose length is 0.
    auto* b = static_cast<vn_binary_t*>(a.alloc(4 + v.size()));
    b->length = uint32_t(v.size());
    size_t i = 0;
    for (uint8_t x : v) b->data[i++] = x;
    return b;
  }
};

// Also used for VN_UINT32 values such as val(5). That works because the low half of the 64-bit
// member lies where the 32-bit member is read, as on a little-endian machine.
vn_value_t val(int64_t x) {
  vn_value_t v{};
  v.val_int64 = x;
  return v;
}
vn_value_t i32(int32_t x) {
  vn_value_t v{};
  v.val_int32 = x;
  return v;
}
// Strings, arrays, binaries, handles and structured data all go through this one helper, since the
// pointer members of the value share one slot. Nothing checks that the data type given beside it
// fits, so the caller must pair them correctly.
vn_value_t ptr(void* p) {
  vn_value_t v{};
  v.ptr_void = p;
  return v;
}

// ---- the environment table, encoded independently ----------------------------------------

const std::map<int32_t, std::string> kTypeNames = {
    {0, "VN_UNKNOWN"}, {2, "VN_INT32"}, {3, "VN_UINT32"}, {4, "VN_INT64"}, {5, "VN_UINT64"}, {6, "VN_FLOAT32"},
    {7, "VN_FLOAT64"}, {8, "VN_CHAR_PTR"}, {9, "VN_BINARY_PTR"}, {10, "VN_RSRC_HANDLE_PTR"}, {11, "VN_SD_PTR"},
    {13, "VN_INT32_ARRAY"}, {14, "VN_UINT32_ARRAY"}, {15, "VN_INT64_ARRAY"}, {16, "VN_UINT64_ARRAY"},
    {17, "VN_FLOAT32_ARRAY"}, {18, "VN_FLOAT64_ARRAY"}, {19, "VN_CHAR_PTR_ARRAY"}, {20, "VN_BINARY_PTR_ARRAY"},
    {21, "VN_RSRC_HANDLE_PTR_ARRAY"}, {22, "VN_SD_PTR_ARRAY"}};

// Gives the wanted strings in the order they must appear: type, value, then element types for
// structured data (type 11). hasValue separates a missing REACTRM_VALUE line from one with empty
// text: an empty binary expects only REACTRM_DATA_TYPE=VN_BINARY_PTR.
std::vector<std::string> expectedEnv(int32_t type, const std::string& valueText, bool hasValue,
                                     const std::string& sdTypes = "") {
  std::vector<std::string> out;
  auto it = kTypeNames.find(type);
  // A type number without a name, such as 1, 12 or 23, yields no strings at all, not even a type
  // line.
  if (it == kTypeNames.end()) return out;
  out.push_back("REACTRM_DATA_TYPE=" + it->second);
  if (hasValue) out.push_back("REACTRM_VALUE=" + valueText);
  if (type == 11) out.push_back("REACTRM_SD_DATA_TYPES=" + sdTypes);
  return out;
}

vn_resource_handle_t handle(uint32_t h, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  vn_resource_handle_t r;
  r.header = h;
  r.id[0] = a, r.id[1] = b, r.id[2] = c, r.id[3] = d;
  return r;
}

}  // namespace

// Samples rows rather than the whole table, but compares the raw text in full, with placeholders,
// odd spacing and the trailing newline. Numbers 0 and 118, just outside the rows, must give the
// fixed fallback text and not a null pointer.
TEST(ReactMessages, TableHasEveryNumberedText) {
  // Texts the rules quote, at the rows the catalogue table gives them.
  const std::pair<int, const char*> rows[] = {
      {1, "2636-000 Attribute identifier is not valid.\n"},
      {24, "2636-050 The condition name \"%1$s\" already exists. \n"},
      {37, "2636-063 KVQ Error: %1$s .\n"},
      {38, "This subsystem is defined by REACTRM for recording significant event information.\n"},
      {43, "%1$s : %2$s occurred at %3$t on %4$s.\n"},
      {74, "2636-067 A condition name cannot be a NULL string or contain all spaces.\n"},
      {85, "Monitoring of condition %1$s is started successfully.\n"},
      {91, "Event"},
      {95, "Critical"},
      {102, "%1$s : %2$s occurred at %3$t on %4$s on %5$s.\n"},
      {109, "2636-070 Invalid value for Condition ManagementScope attribute.\n"},
      {111, "%1$s cannot be monitored due to a valid KVQ session cannot be established.\n"},
      {117, "2636-077 The NodeNames attribute cannot be specified when the ManagementScope attribute value is local "
            "scope.\n"},
  };
  for (auto [n, text] : rows) EXPECT_STREQ(msgText(n), text) << n;
  EXPECT_STREQ(msgText(0), "Bad message id for message set ReactRM_set");
  EXPECT_STREQ(msgText(118), "Bad message id for message set ReactRM_set");
  // Numbered texts run in order: 12-23 are 2636-017..028, 24-37 are 2636-050..063.
  for (int n = 12; n <= 23; ++n) EXPECT_EQ(std::string(msgText(n)).substr(0, 8), "2636-0" + std::to_string(5 + n)) << n;
  // The first 8 characters are "2636-0" plus two digits, so row 24 must start with 2636-050 (24 +
  // 26) and row 37 with 2636-063. A row inserted or dropped in the middle shifts all later ones
  // and fails here.
  for (int n = 24; n <= 37; ++n) EXPECT_EQ(std::string(msgText(n)).substr(0, 8), "2636-0" + std::to_string(26 + n)) << n;
}

// The rows fix how node names join a selection. Unset names are skipped, a "*" among the names
// removes the node clause altogether, and an empty selection leaves the clause without "&&".
// Otherwise the selection is wrapped in parentheses, so an "||" inside it cannot escape the node
// restriction. Brackets inside quoted literals do not count towards the balance.
TEST(ReactSelect, SelectStringBuilder) {
  using Names = std::vector<std::optional<std::string>>;
  // The want text is compared only when ok is true; for refused selections the test makes no
  // demand on what the string holds afterwards.
  struct Case {
    std::string sel;
    Names names;
    bool ok;
    std::string want;
  } cases[] = {
      {"Name == \"s1\"", {}, true, "Name == \"s1\""},
      {"Name == \"s1\"", {std::nullopt, std::nullopt}, true, "Name == \"s1\""},
      {"Name == \"s1\"", {"north", "south"}, true, "NodeNameList |< {\"north\",\"south\"}&&(Name == \"s1\")"},
      {"", {"north"}, true, "NodeNameList |< {\"north\"}"},
      {"x == 1", {"north", "*"}, true, "x == 1"},
      {"", {std::nullopt, "east"}, true, "NodeNameList |< {\"east\"}"},
      // A name with a quote or a backslash is quoted by the expression syntax, not spliced.
      {"", {"a\"b", "c\\d"}, true, "NodeNameList |< {\"a\\\"b\",\"c\\\\d\"}"},
      // A selection that would close the group early, or an unended literal, is refused.
      {"x == 1) || (y == 2", {"north"}, false, ""},
      {"x == 1)", {}, false, ""},
      {"Name == 'a", {"north"}, false, ""},
      {"(x == 1", {}, false, ""},
      {"Name == ')'", {"north"}, true, "NodeNameList |< {\"north\"}&&(Name == ')')"},
      {"Name == \"\\\")\"", {}, true, "Name == \"\\\")\""},
      {"a |< {1,2} && b[0] == 1", {"n"}, true, "NodeNameList |< {\"n\"}&&(a |< {1,2} && b[0] == 1)"},
      {"a |< {1,2)", {}, false, ""},
  };
  for (const Case& c : cases) {
    // buildRegSelStr rewrites its first argument in place, so it gets a copy and the table's own
    // text stays available for the failure message.
    std::string s = c.sel;
    EXPECT_EQ(buildRegSelStr(s, c.names), c.ok) << c.sel;
    if (c.ok) {
      EXPECT_EQ(s, c.want) << c.sel;
    }
  }
}

TEST(ReactSelect, QuotedNamesReadBackExactly) {
  // Each built string compiles, and its node clause holds the names as given.
  for (const char* name : {"plain", "with\"quote", "back\\slash", "new\nline", "tab\there"}) {
    // Starting from an empty selection leaves the node clause as the whole expression, so the
    // result further down depends on the name alone.
    std::string s;
    ASSERT_TRUE(buildRegSelStr(s, {std::string(name)}));
    std::vector<std::string> seen;
    // Stands in for the attribute lookup: it records the name asked for and declares it a string
    // array with id 0, which matches position 0 of the one-value table passed at execution. The
    // lambda captures nothing so that it can convert to a plain function pointer; its state
    // travels through ctx instead.
    auto resolver = [](void* ctx, const char* n, uint32_t, int32_t, cu_expr_name_t* a) {
      static_cast<std::vector<std::string>*>(ctx)->push_back(n);
      a->data_type = VN_CHAR_PTR_ARRAY;
      a->id = 0;
      return 0;
    };
    cu_expr_t* e = nullptr;
    ASSERT_EQ(cu_comp_expr_1(s.c_str(), 0, resolver, &seen, &e), 0) << s;
    Values v;
    vn_value_t arr = ptr(v.strs({name}));
    int result = 0;
    EXPECT_EQ(cu_exec_expr_1(e, 8, &arr, 1, &result), 0);
    // The node list holds just the original name and the clause just the quoted one, so a match
    // means that quoting and parsing gave back the same characters. A lost backslash or newline
    // would make this 0.
    EXPECT_EQ(result, 1) << name;
    cu_free_expr_1(e);
  }
}

// Walks one list through growth, removal, reuse, cleaning and overflow. The steps build on each
// other: the later counts and slot numbers hold only if the earlier calls ran in this order.
TEST(ReactNodeList, SlotsGrowAndAreReused) {
  NodeList l;
  EXPECT_EQ(l.slotCount(), 10u);
  // Eleven names, n0 to n10, are one more than the 10 initial slots, so the last add forces the
  // growth to 20.
  for (int i = 0; i < 11; ++i) l.addNodeName(std::string("n").append(std::to_string(i)).c_str(), i);
  EXPECT_EQ(l.slotCount(), 20u);
  EXPECT_EQ(l.getErrCount(), 11u);
  EXPECT_EQ(l.removeNodeName("n3"), 0);
  // The second removal of the same name finds nothing and reports -1, and the count must not drop
  // again; the size check below would catch that.
  EXPECT_EQ(l.removeNodeName("n3"), -1);
  EXPECT_EQ(l.isNodeNameExisted("n3"), 0);
  l.addNodeName("x", 9);  // into the emptied slot 3
  EXPECT_EQ(l.getNodeName(3), "x");
  // A null name is ignored. The count shows it: 11 names, minus n3, plus x, makes the 11 expected
  // below.
  l.addNodeName(nullptr, 1);
  std::vector<std::string> names;
  std::vector<int32_t> codes;
  l.getNamesCodes(names, codes);
  ASSERT_EQ(names.size(), 11u);
  // Names and codes come back in slot order, not in order of adding, so x is at index 3 although
  // it was added last.
  EXPECT_EQ(names[3], "x");
  EXPECT_EQ(codes[3], 9);
  // Cleaning drops the names but keeps the 20 slots already allocated.
  l.cleanNodeList();
  EXPECT_EQ(l.getErrCount(), 0u);
  EXPECT_EQ(l.slotCount(), 20u);
  // A flood of error nodes stops at the bound.
  for (size_t i = 0; i < kMaxErrorNodes + 50; ++i) l.addNodeName(std::string("m").append(std::to_string(i)).c_str(), 1);
  // The list was empty before the loop, so exactly kMaxErrorNodes names are kept and the 50
  // surplus ones are dropped without an error.
  EXPECT_EQ(l.getErrCount(), kMaxErrorNodes);
}

// The rows show the word as a sum of bits: 1 for a nonzero assoc, 2 for a nonzero mon, 4 for error
// nodes, 8 when assoc is nonzero and the condition is unregistered or had an error event, 16 when
// mon is nonzero and it is unregistered. So {1, 1, no nodes, unregistered} gives 1 + 2 + 8 + 16 =
// 27, while the last row gives only 4, because an error event without assoc adds nothing.
TEST(ReactState, MonitorStatusWords) {
  struct Case {
    uint32_t assoc, mon;
    bool nodes, registered, errorEvent;
    uint32_t want;
  } cases[] = {
      {0, 0, false, false, false, 0}, {1, 0, false, true, false, 1},  {1, 0, false, true, true, 9},
      {0, 1, false, true, false, 2},  {0, 1, false, false, false, 18}, {1, 1, false, false, false, 27},
      {1, 1, true, true, false, 7},   {2, 0, true, false, false, 13}, {0, 0, true, false, true, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(monitorStatusWord(c.assoc, c.mon, c.nodes, c.registered, c.errorEvent), c.want)
        << c.assoc << " " << c.mon << " " << c.nodes << c.registered << c.errorEvent;
  Arena a;
  NodeList l;
  l.addNodeName("n1", 1);
  vn_structured_data_t* sd = buildMonitorStatus(a, 5, l);
  // The three elements are the status word as passed in, the node names and their error codes. The
  // two arrays run in parallel: index 0 of each belongs to n1.
  ASSERT_EQ(sd->element_count, 3u);
  EXPECT_EQ(sd->elements[0].value.val_uint32, 5u);
  ASSERT_EQ(sd->elements[1].value.ptr_array->element_count, 1u);
  EXPECT_STREQ(sd->elements[1].value.ptr_array->elements[0].ptr_char, "n1");
  EXPECT_EQ(sd->elements[2].value.ptr_array->elements[0].val_int32, 1);
}

TEST(ReactState, EventOccurredCopiesKnownTypesOnly) {
  Values v;
  vn_structured_data_t* in = v.a.sd(4);
  in->elements[0] = {VN_UINT32, 0, val(5)};
  in->elements[1] = {VN_CHAR_PTR, 0, ptr(v.a.str("up"))};
  vn_resource_handle_t h = handle(0x00670001, 1, 2, 3, 4);
  in->elements[2] = {VN_RSRC_HANDLE_PTR, 0, ptr(&h)};
  in->elements[3] = {VN_BINARY_PTR, 0, ptr(v.bin({1}))};
  EventOccurState s;
  s.occurred = 1;
  s.dataType = VN_SD_PTR;
  s.value = ReactRMVnValueToSD(VN_SD_PTR, ptr(in));
  s.resourceName = "r";
  Arena a;
  vn_structured_data_t* sd = buildEventOccurred(a, s);
  // Ten fixed elements come first and the four elements of the value follow, so element i of the
  // value is found at 10 + i.
  ASSERT_EQ(sd->element_count, 14u);
  EXPECT_EQ(sd->elements[6].data_type, VN_RSRC_HANDLE_PTR);  // the invalid handle
  EXPECT_EQ(sd->elements[10].data_type, VN_UINT32);
  EXPECT_STREQ(sd->elements[11].value.ptr_char, "up");
  // A handle inside the value became its text; a binary element is reported as "".
  EXPECT_EQ(sd->elements[12].data_type, VN_CHAR_PTR);
  EXPECT_STREQ(sd->elements[12].value.ptr_char, handleText(h).c_str());
  // An element whose type is not carried over still keeps its place, as an empty string, so the
  // positions of the elements after it do not move.
  EXPECT_EQ(sd->elements[13].data_type, VN_CHAR_PTR);
  EXPECT_STREQ(sd->elements[13].value.ptr_char, "");
}

namespace {
vq_event_2_t* eventWith(std::vector<vq_attribute_t> attrs) {
  // Not a library block: the tests free it themselves (EventObject's ev is cleared first).
  auto* e = new vq_event_2_t{};
  // At least one attribute is allocated, so vq_attrs points to a real element even for an empty
  // list. Only the attribute records are copied; their pointers still lead into the test's Values
  // object.
  e->vq_attrs = new vq_attribute_t[attrs.size() ? attrs.size() : 1];
  for (size_t i = 0; i < attrs.size(); ++i) e->vq_attrs[i] = attrs[i];
  e->vq_attr_count = uint32_t(attrs.size());
  return e;
}
// The cast is there because the library's name field is a non-const char pointer. The names passed
// are string literals, so nothing may write through it.
vq_attribute_t attr(const char* name, vn_data_type_t t, vn_value_t v) { return {const_cast<char*>(name), 0, t, v}; }
}  // namespace

// Pins the flat layout: 11 fixed elements, then three per attribute (name, type, value), then the
// structured data. A structured attribute's value slot holds the index of its form, and a form is
// a count followed by that many elements. Since readers follow these indexes, one element too many
// or too few anywhere breaks every index after it.
TEST(ReactState, LastEventFlattening) {
  Values v;
  // No attributes: 11 elements, AttrArray 0.
  {
    LastEventState s;
    Arena a;
    vn_structured_data_t* sd = buildLastEvent(a, s);
    EXPECT_EQ(sd->element_count, 11u);
    EXPECT_EQ(sd->elements[10].value.val_uint32, 0u);
    EXPECT_EQ(sd->elements[9].value.val_uint32, 1u);
  }
  // One structured attribute of two elements: 17 elements, element 13 holds 14, 14 holds 2.
  {
    vn_structured_data_t* in = v.a.sd(2);
    in->elements[0] = {VN_INT32, 0, i32(7)};
    in->elements[1] = {VN_SD_PTR, 0, ptr(v.a.sd(0))};  // nested: not flattened further
    vq_event_2_t* e = eventWith({attr("SD", VN_SD_PTR, ptr(in))});
    Arena a;
    LastEventState t;
    t.occurred = 1;
    t.numAttrs = 1;
    auto holder = std::make_shared<EventObject>(nullptr);
    holder->ev = e;
    t.event = holder;
    vn_structured_data_t* sd = buildLastEvent(a, t);
    // Has to happen before the first ASSERT, because a failed ASSERT returns from the test at once
    // and would destroy the holder with the event still attached.
    holder->ev = nullptr;
    ASSERT_EQ(sd->element_count, 17u);
    EXPECT_EQ(sd->elements[8].value.val_uint32, 1u);
    // Index 11 is where the first attribute's name sits; with no attributes this element is 0, as
    // in the case above.
    EXPECT_EQ(sd->elements[10].value.val_uint32, 11u);
    EXPECT_STREQ(sd->elements[11].value.ptr_char, "SD");
    EXPECT_EQ(sd->elements[12].value.val_int32, VN_SD_PTR);
    // The value slot of the first attribute is 11 + 2 = 13. Its form starts after that attribute's
    // three elements, at 11 + 3 = 14, and takes a count plus two elements, which makes 17 in all.
    EXPECT_EQ(sd->elements[13].value.val_uint32, 14u);
    EXPECT_EQ(sd->elements[14].value.val_uint32, 2u);
    EXPECT_EQ(sd->elements[15].value.val_int32, 7);
    // The nested structured value becomes an empty string, but it is still counted among the two
    // elements.
    EXPECT_EQ(sd->elements[16].data_type, VN_CHAR_PTR);
    delete[] e->vq_attrs;
    delete e;
  }
  // An array of two structured values after a scalar: an index block, then each form.
  {
    vn_structured_data_t* a1 = v.a.sd(1);
    a1->elements[0] = {VN_UINT32, 0, val(1)};
    vn_structured_data_t* a2 = v.a.sd(2);
    a2->elements[0] = {VN_CHAR_PTR, 0, ptr(v.a.str("x"))};
    a2->elements[1] = {VN_NONE, 0, val(0)};
    vn_array_t* arr = v.a.array(2);
    arr->elements[0].ptr_sd = a1;
    arr->elements[1].ptr_sd = a2;
    vq_event_2_t* e = eventWith({attr("Int32", VN_INT32, i32(6)), attr("L", VN_SD_PTR_ARRAY, ptr(arr)),
                                 attr("N", VN_NONE, val(0))});
    auto holder = std::make_shared<EventObject>(nullptr);
    holder->ev = e;
    LastEventState t;
    t.numAttrs = 3;
    t.event = holder;
    Arena a;
    vn_structured_data_t* sd = buildLastEvent(a, t);
    holder->ev = nullptr;
    // 11 + 9, then the index block (3) and the two forms (2 + 3).
    ASSERT_EQ(sd->element_count, 11u + 9 + 3 + 2 + 3);
    EXPECT_EQ(sd->elements[13].value.val_int32, 6);
    // The second attribute's value slot is 11 + 3 + 2 = 16. Three attributes fill elements 11 to
    // 19, so the first free index is 20.
    EXPECT_EQ(sd->elements[16].value.val_uint32, 20u);  // the index block
    EXPECT_EQ(sd->elements[19].data_type, VN_CHAR_PTR);  // VN_NONE: ""
    // The index block is the number of structured values followed by the start of each form. The
    // first form takes 23 and 24, a count and one element, so the second starts at 25 and ends at
    // 27, the last of 28 elements.
    EXPECT_EQ(sd->elements[20].value.val_uint32, 2u);
    EXPECT_EQ(sd->elements[21].value.val_uint32, 23u);
    EXPECT_EQ(sd->elements[22].value.val_uint32, 25u);
    EXPECT_EQ(sd->elements[23].value.val_uint32, 1u);
    EXPECT_EQ(sd->elements[25].value.val_uint32, 2u);
    EXPECT_STREQ(sd->elements[26].value.ptr_char, "x");
    EXPECT_EQ(sd->elements[27].data_type, VN_CHAR_PTR);
    delete[] e->vq_attrs;
    delete e;
  }
}

// Two attributes share one 3000-element value, so that either fits alone but not both together.
// The small C after them shows that flattening stops at the first attribute that does not fit
// instead of skipping ahead to one that would.
TEST(ReactState, LastEventIsBounded) {
  Values v;
  vn_structured_data_t* big = v.a.sd(3000);
  for (uint32_t i = 0; i < 3000; ++i) big->elements[i] = {VN_INT32, 0, i32(int32_t(i))};
  vq_event_2_t* e = eventWith({attr("A", VN_SD_PTR, ptr(big)), attr("B", VN_SD_PTR, ptr(big)),
                               attr("C", VN_INT32, i32(1))});
  auto holder = std::make_shared<EventObject>(nullptr);
  holder->ev = e;
  LastEventState t;
  t.numAttrs = 3;
  t.event = holder;
  Arena a;
  vn_structured_data_t* sd = buildLastEvent(a, t);
  holder->ev = nullptr;
  // A fits, B would pass the bound and stops the attributes there.
  EXPECT_LE(sd->element_count, kMaxLastEventElems);
  // This element counts the attributes actually written, not the numAttrs of 3 that the state
  // claims.
  EXPECT_EQ(sd->elements[8].value.val_uint32, 1u);
  // A takes its three elements plus a count and 3000 values, 3015 in all with the fixed part. B
  // would need another 3004 and bring the total to 6019.
  EXPECT_EQ(sd->element_count, 11u + 3 + 3001);
  delete[] e->vq_attrs;
  delete e;
}

// Besides the formats, the table fixes when a value line is left out: for type 0, an empty binary,
// and top-level arrays of binaries, handles or structured data. An empty string array does get
// one, "{}". Binaries print as hex in groups of four bytes, so six bytes give "0x01020304 0x0506".
// Strings are quoted inside arrays and structured data but not on their own.
TEST(ReactEnv, ValueOfEveryType) {
  Values v;
  vn_resource_handle_t h = handle(0x00670001, 0x11, 0x22, 0x33, 0x44);
  vn_value_t f32{};
  f32.val_float32 = 0.5f;
  vn_value_t f64{};
  f64.val_float64 = 2.5e3;
  vn_array_t* floats = v.a.array(2);
  floats->elements[0].val_float64 = 1.5;
  floats->elements[1].val_float64 = -2;
  vn_array_t* f32s = v.a.array(1);
  f32s->elements[0].val_float32 = 0.25f;
  vn_structured_data_t* sd = v.a.sd(3);
  sd->elements[0] = {VN_UINT32, 0, val(5)};
  sd->elements[1] = {VN_CHAR_PTR, 0, ptr(v.a.str("up"))};
  sd->elements[2] = {VN_INT32_ARRAY, 0, ptr(v.i32s({1, 2}))};
  // Gathers the elements that have little or no text. The unknown and the nested structured
  // element together leave a single empty place between commas, so the value shows five places
  // against six type names, and the two lists cannot be matched up by position.
  vn_structured_data_t* sd2 = v.a.sd(6);
  sd2->elements[0] = {VN_INT32_ARRAY, 0, ptr(v.i32s({}))};
  sd2->elements[1] = {VN_BINARY_PTR, 0, ptr(v.bin({0xab, 1, 2, 3, 4}))};
  sd2->elements[2] = {VN_UNKNOWN, 0, val(0)};
  sd2->elements[3] = {VN_SD_PTR, 0, ptr(v.a.sd(0))};
  sd2->elements[4] = {VN_RSRC_HANDLE_PTR, 0, ptr(&h)};
  sd2->elements[5] = {VN_SD_PTR_ARRAY, 0, ptr(v.a.array(0))};
  vn_array_t* handles = v.a.array(1);
  handles->elements[0].ptr_rsrc_handle = &h;
  vn_structured_data_t* sd3 = v.a.sd(1);
  sd3->elements[0] = {VN_RSRC_HANDLE_PTR_ARRAY, 0, ptr(handles)};
  // A single handle prints its header as two 16-bit halves, low half first: 0x00670001 becomes
  // "0x0001 0x0067". Inside a handle array, as in sd3, the header stays one 32-bit number, so this
  // text cannot be reused there.
  std::string ht = "0x0001 0x0067 0x00000011 0x00000022 0x00000033 0x00000044";
  struct Case {
    int32_t type;
    vn_value_t value;
    std::vector<std::string> want;
  } cases[] = {
      {0, val(0), expectedEnv(0, "", false)},
      {1, val(0), {}},
      {2, i32(-7), expectedEnv(2, "-7", true)},
      {3, val(4000000000u), expectedEnv(3, "4000000000", true)},
      {4, val(-9000000000LL), expectedEnv(4, "-9000000000", true)},
      {5, val(int64_t(18446744073709551615ull)), expectedEnv(5, "18446744073709551615", true)},
      {6, f32, expectedEnv(6, "0.5", true)},
      {7, f64, expectedEnv(7, "2500", true)},
      {8, ptr(v.a.str("a \"b\"")), expectedEnv(8, "a \"b\"", true)},
      {9, ptr(v.bin({0x0f})), expectedEnv(9, "0x0f", true)},
      {9, ptr(v.bin({1, 2, 3})), expectedEnv(9, "0x010203", true)},
      {9, ptr(v.bin({1, 2, 3, 4, 5, 6})), expectedEnv(9, "0x01020304 0x0506", true)},
      {9, ptr(v.bin({})), expectedEnv(9, "", false)},
      {10, ptr(&h), expectedEnv(10, ht, true)},
      {11, ptr(sd), expectedEnv(11, "[5,\"up\",{1,2}]", true, "VN_UINT32,VN_CHAR_PTR,VN_INT32_ARRAY")},
      {11, ptr(sd2), expectedEnv(11, "[{},0xab010203 0x04,," + ht + ",{}]", true,
                                 "VN_INT32_ARRAY,VN_BINARY_PTR,VN_UNKNOWN,VN_SD_PTR,VN_RSRC_HANDLE_PTR,VN_SD_PTR_ARRAY")},
      {11, ptr(sd3), expectedEnv(11, "[{0x00670001 0x00000011 0x00000022 0x00000033 0x00000044}]", true,
                                 "VN_RSRC_HANDLE_PTR_ARRAY")},
      {12, val(0), {}},
      {13, ptr(v.i32s({1, -2})), expectedEnv(13, "{1,-2}", true)},
      {14, ptr(v.i32s({3})), expectedEnv(14, "{3}", true)},
      {15, ptr(v.nums({-5, 6})), expectedEnv(15, "{-5,6}", true)},
      {16, ptr(v.nums({7})), expectedEnv(16, "{7}", true)},
      {17, ptr(f32s), expectedEnv(17, "{0.25}", true)},
      {18, ptr(floats), expectedEnv(18, "{1.5,-2}", true)},
      {19, ptr(v.strs({"s1", "s2"})), expectedEnv(19, "{\"s1\",\"s2\"}", true)},
      {19, ptr(v.strs({})), expectedEnv(19, "{}", true)},
      {20, ptr(v.a.array(0)), expectedEnv(20, "", false)},
      {21, ptr(handles), expectedEnv(21, "", false)},
      {22, ptr(v.a.array(0)), expectedEnv(22, "", false)},
      {23, val(0), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    valueEnv(c.type, c.value, got);
    // Comparing whole vectors checks the order of the strings and catches extra ones, which
    // matters for the rows that expect nothing.
    EXPECT_EQ(got, c.want) << "type " << c.type;
  }
}

TEST(ReactEnv, EventEnvironment) {
  EventInput in;
  in.condHandle = handle(0x00670001, 1, 2, 3, 4);
  in.condName = "c1";
  in.nodeName = "n1";
  in.nodeNameList = std::vector<std::string>{"north", "south"};
  // A severity outside the known range: it is expected to come out as id 3 with an empty severity
  // text.
  in.severity = 7;
  // The quote must reach the environment as a space, giving "a b".
  in.rsrcName = "a\"b";
  in.className = "ZRQ.Sensor";
  in.sec = 5000000000LL;  // past 2038
  in.usec = 12;
  // Bit 0x1 selects the rearm event, so type id 1 and message 92. With 0x40 and 0x800 both set the
  // resource type is 1; the second event below has 0x40 alone and gets 2.
  in.flags = 0x1 | 0x40 | 0x800;
  in.expression = "Int32 < 3";
  in.attrName = "Int32";
  in.dataType = VN_INT32;
  in.value.val_int32 = 2;
  // Holds only three messages on purpose. For any other number the callback returns nothing, and
  // the event must then fall back to an empty text or an Unknown_ name instead of failing.
  std::map<int, std::string> texts = {{91, "Event"}, {92, "Rearm event"}, {93, "Informational"}};
  Event e(in, [&](int m) { return texts.count(m) ? std::optional<std::string>(texts[m]) : std::nullopt; });
  std::vector<std::string> want = {
      "REACTRM_COND_HANDLE=" + handleText(in.condHandle), "REACTRM_COND_NAME=c1", "REACTRM_NODE_NAME=n1",
      "REACTRM_NODE_NAMELIST={north,south}", "REACTRM_COND_SEVERITYID=3", "REACTRM_COND_SEVERITY=",
      "REACTRM_ER_HANDLE=" + handleText(in.erHandle), "REACTRM_RSRC_HANDLE=" + handleText(in.rsrcHandle),
      "REACTRM_RSRC_NAME=a b", "REACTRM_RSRC_CLASS_NAME=Unknown_ClassDispName", "REACTRM_RSRC_CLASS_PNAME=ZRQ.Sensor",
      "REACTRM_TIME=5000000000,12", "REACTRM_TYPEID=1", "REACTRM_TYPE=Rearm event", "REACTRM_RSRC_TYPE=1",
      "REACTRM_EXPR=Int32 < 3", "REACTRM_ATTR_NAME=Unknown_DynAttrDispName", "REACTRM_ATTR_PNAME=Int32",
      "REACTRM_DATA_TYPE=VN_INT32", "REACTRM_VALUE=2"};
  // Fixes the full order as well as the contents. The checks by index further down, such as
  // env()[8] for the resource name, rely on this order.
  EXPECT_EQ(e.env(), want);
  EXPECT_EQ(e.getEventTypeMsgId(), 92);
  EXPECT_EQ(in.rsrcName, "a\"b");  // the caller's string is left as it was
  // The response name is set after construction and lands at the end of the list, so the positions
  // of the other entries do not change.
  e.setEventResponseName("er1");
  EXPECT_EQ(e.env().back(), "REACTRM_ER_NAME=er1");

  // Severity 0 with its text, no node list, flag 0x40 alone, a plain event.
  in.severity = 0;
  in.nodeNameList.reset();
  in.flags = 0x40;
  Event f(in, [&](int m) { return texts.count(m) ? std::optional<std::string>(texts[m]) : std::nullopt; });
  // A missing node list still yields its variable, with empty braces, so the entries after it keep
  // their index.
  EXPECT_EQ(f.env()[3], "REACTRM_NODE_NAMELIST={}");
  EXPECT_EQ(f.env()[4], "REACTRM_COND_SEVERITYID=0");
  EXPECT_EQ(f.env()[5], "REACTRM_COND_SEVERITY=Informational");
  EXPECT_EQ(f.env()[12], "REACTRM_TYPEID=0");
  EXPECT_EQ(f.env()[13], "REACTRM_TYPE=Event");
  EXPECT_EQ(f.env()[14], "REACTRM_RSRC_TYPE=2");

  // Values are bounded: a huge name is cut, the list never passes its capacity.
  in.rsrcName = std::string(kMaxEnvValue * 2, 'x');
  // No message callback is given, so building an event must also work without any source of texts.
  Event g(in, nullptr);
  // The limit applies to the value alone: the variable name and the equals sign come on top of
  // kMaxEnvValue.
  EXPECT_EQ(g.env()[8].size(), std::string("REACTRM_RSRC_NAME=").size() + kMaxEnvValue);
  EXPECT_LE(g.env().size(), Event::kEnvCapacity);
}

TEST(ReactEnv, NumericTextLengths) {
  // Lengths count the characters only, sign included and no terminator: "-12" is 3, and the
  // largest 64-bit unsigned number has 20 digits.
  EXPECT_EQ(calcValLen(VN_INT32, i32(-12)), 3u);
  EXPECT_EQ(calcValLen(VN_UINT64, val(int64_t(18446744073709551615ull))), 20u);
  // The string pointer is null here, so the 512 cannot come from measuring any text.
  EXPECT_EQ(calcValLen(VN_CHAR_PTR, val(0)), 512u);
}

TEST(ReactAudit, TemplatesAndRecords) {
  const auto& t = auditTemplates();
  ASSERT_EQ(t.size(), 51u);
  // Ids start at 1 and have no gaps, which is what lets the template for an id be found at index
  // id - 1, as the loop below does.
  for (uint32_t i = 0; i < 51; ++i) EXPECT_EQ(t[i].id, i + 1);
  struct Want {
    uint32_t id, msg;
    std::vector<std::string> fields;
  } wants[] = {
      {1, 85, {"ConditionName"}},
      {5, 43, {"EventType", "ConditionName", "EventTime", "ResourceName"}},
      {10, 48, {"EventType", "ConditionName", "EventTime", "Command", "EventResponseName", "RetCode", "ExpCode"}},
      {19, 48, {"EventType", "ConditionName", "EventTime", "Command", "EventResponseName", "RetCode", "ExpCode",
                "StdOut", "StdErr"}},
      {34, 105, {"ResourceName", "ConditionName", "Node"}},
      {35, 106, {"ConditionName", "Node"}},
      {36, 111, {"ConditionName"}},
      {37, 43, {"Etype", "ConditionName", "EventTime", "ResourceName"}},
      {38, 102, {"Etype", "ConditionName", "EventTime", "ResourceName", "Node"}},
      {51, 48, {"Etype", "ConditionName", "EventTime", "Command", "EventResponseName", "RetCode", "ExpCode", "StdOut",
                "StdErr"}},
  };
  for (const Want& w : wants) {
    const AuditTemplate& x = t[w.id - 1];
    EXPECT_EQ(x.formatMsg, w.msg) << w.id;
    std::vector<std::string> names;
    for (auto* f : x.fields) names.push_back(f->name);
    // Field order is part of the check, because a record carries its values by position, without
    // field names.
    EXPECT_EQ(names, w.fields) << w.id;
  }
  for (uint32_t id : {2u, 4u, 6u, 21u, 24u, 26u, 28u, 30u, 32u, 35u, 36u}) EXPECT_EQ(auditCategory(id), 1u) << id;
  for (uint32_t id : {1u, 3u, 20u, 33u, 37u}) EXPECT_EQ(auditCategory(id), 0u) << id;

  Arena a;
  vn_structured_data_t* r = buildAuditRecord(a, 99, 0, 38, 3,
                                             packEventLogValues(10, 5, 0x1, "c1", "s1", std::string("n1")));
  ASSERT_TRUE(r);
  // Four leading elements and the five fields of template 38 make nine, so field k of a template
  // sits at element 4 + k, counting from 0.
  ASSERT_EQ(r->element_count, 9u);
  EXPECT_EQ(r->elements[0].value.val_int64, 99);
  EXPECT_EQ(r->elements[2].value.val_uint32, 38u);
  EXPECT_EQ(r->elements[3].value.val_uint32, 3u);
  // The event type is stored as a message number, not as text; the flag 0x1 passed above selects
  // 92.
  EXPECT_EQ(r->elements[4].value.val_uint32, 92u);  // "Rearm event"
  // Seconds and microseconds are joined into one count of microseconds: 10 * 1000000 + 5.
  EXPECT_EQ(r->elements[6].value.val_int64, 10000005);
  EXPECT_STREQ(r->elements[8].value.ptr_char, "n1");
  // Values that do not match the template are refused, not sent.
  EXPECT_EQ(buildAuditRecord(a, 0, 0, 37, 3, packEventLogValues(1, 0, 0, "c", "r", std::string("n"))), nullptr);
  // Id 52 is one past the last template and must be turned down before it is used as an index.
  EXPECT_EQ(buildAuditRecord(a, 0, 0, 52, 1, {}), nullptr);
  // Template 35 has two fields, so the smallest valid call here gives 4 + 2 = 6 elements.
  EXPECT_EQ(buildAuditRecord(a, 0, 1, 35, 1, packLogValues(35, {"c1", "n1"}))->element_count, 6u);
}
