// The indexes records are read through: field table positions with freed entries below used
// ones, the field rule across templates, growth of the subsystem and language indexes, and a
// message cache that a client's numbers never size.
#include <gtest/gtest.h>

#include "vn/ledger_index.h"

namespace ledger {
namespace {

TEST(FieldTable, LookupsSkipFreedEntriesAndAddReusesThem) {
  FieldTable t;
  EXPECT_EQ(t.count(), 5u);
  EXPECT_EQ(t.addField("User", T_CHAR_PTR, 0, 0, 0), 5);
  EXPECT_EQ(t.addField("Code", T_INT32, 1, 2, 1), 6);
  EXPECT_EQ(t.addField("Node", T_UINT64, 0, 0, 0), 7);
  EXPECT_EQ(t.addField("User", T_CHAR_PTR, 0, 0, 0), 5);  // a second template uses it
  t.removeField(6);                                        // Code's one use goes
  t.removeField(5);                                        // User has one use left
  struct Case {
    const char* name;
    int pos;
  } cases[] = {{"Time", 0}, {"Subsystem", 1}, {"TemplateId", 4}, {"User", 5}, {"Code", -1}, {"Node", 7}, {"", -1},
               {"Missing", -1}};
  for (const Case& c : cases) EXPECT_EQ(t.findField(c.name), c.pos) << c.name;
  EXPECT_EQ(t.addField("Again", T_INT64, 0, 0, 0), 6);  // the freed position below the used one
  EXPECT_EQ(t.count(), 8u);
  for (int i = 0; i < 20; ++i) t.addField(std::string("F").append(std::to_string(i)), T_INT32, 0, 0, 0);
  EXPECT_EQ(t.findField("F19"), 27);
}

TEST(FieldTable, AFieldNameMeansOneThingInEverySubsystemTemplate) {
  FieldTable t;
  t.addField("Code", T_INT32, 1, 2, 1);
  struct Case {
    uint32_t type, desc, disp, props;
  } differ[] = {{T_UINT32, 1, 2, 1}, {T_INT32, 9, 2, 1}, {T_INT32, 1, 9, 1}, {T_INT32, 1, 2, 0}};
  for (const Case& c : differ) {
    try {
      t.addField("Code", c.type, c.desc, c.disp, c.props);
      ADD_FAILURE() << "accepted type " << c.type;
    } catch (const InvFieldDef& e) {
      EXPECT_EQ(e.getErrorCode(), 7);
      EXPECT_NE(std::string(e.what()).find("2639-023 Field name \"Code\""), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(t.findField("Code"), 5);
  // The common fields count as used alike.
  EXPECT_THROW(t.addField("Time", T_UINT32, 0, 0, 0), InvFieldDef);
  EXPECT_EQ(t.addField("Time", T_INT64, 0, 0, 0), 0);
}

TEST(SubsystemIndex, LowestFreePositionFirstAndGrowthKeepsEntries) {
  SubsystemIndex<int> x;
  int a = 1, b = 2;
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(x.alloc(), i);
  EXPECT_EQ(x.alloc(), 16u);  // doubled
  EXPECT_EQ(x.size(), 32u);
  x.set(3, &a);
  x.free(2);
  EXPECT_EQ(x.alloc(), 2u);
  x.set(100, &b);  // a stored id beyond the index
  EXPECT_EQ(x.at(100), &b);
  EXPECT_EQ(x.at(3), &a);
  EXPECT_EQ(x.at(5000), nullptr);
  EXPECT_EQ(x.find([](int v) { return v == 2; }), &b);
}

TEST(LangIndex, NamesKeepTheirPositions) {
  LangIndex l;
  EXPECT_EQ(l.getLangIndex("C"), 7u);  // the last free position met
  EXPECT_EQ(l.getLangIndex("de_DE.UTF-8"), 6u);
  EXPECT_EQ(l.getLangIndex("C"), 7u);
  for (int i = 0; i < 6; ++i) l.getLangIndex(std::string("l").append(std::to_string(i)));
  EXPECT_EQ(l.getLangIndex("more"), 8u);  // doubled
  ASSERT_NE(l.getLang(6), nullptr);
  EXPECT_EQ(*l.getLang(6), "de_DE.UTF-8");
  EXPECT_EQ(l.getLang(99), nullptr);
}

TEST(MessageCache, ClientNumbersNeverSizeTheCache) {
  MessageCache c;
  EXPECT_EQ(c.put(0, 12, "twelve"), "twelve");
  ASSERT_NE(c.find(0, 12), nullptr);
  EXPECT_EQ(*c.find(0, 12), "twelve");
  EXPECT_EQ(c.put(0, 0xffffffffu, "huge"), "huge");  // answered, not kept
  EXPECT_EQ(c.find(0, 0xffffffffu), nullptr);
  EXPECT_EQ(c.put(1u << 30, 1, "far"), "far");
  EXPECT_EQ(c.find(1u << 30, 1), nullptr);
}

}  // namespace
}  // namespace ledger
