// ZRQ.LedgerRMd's control point without a broker: classes made by exact name from its table,
// with its own messages for a class it does not serve and one whose control point fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ledgerrm.h"
#include "vn_test_root.h"

namespace {

std::string text(const cu_error_t* e) {
  char* m = nullptr;
  if (!e || cu_get_errmsg_1(e, &m) != 0) return "";
  std::string s = m;
  cu_rel_errmsg_1(m);
  return s;
}

TEST(LedgerFrame, ClassesByExactNameWithTheManagersMessages) {
  vn_test::RunRoot root("vn_ledgerrm_");
  ASSERT_FALSE(root.path().empty());
  ledger::pTrace = vorn_base::CTraceManager::newComponent("_LRD", ledgerrm::kLedgerSettings.traceCategories, 2);
  {
    ledgerrm::LedgerRMVuva cp(ledgerrm::kLedgerSettings, 1);
    // No class file in this root: the audit-log class cannot get its class id.
    struct Case {
      const char* name;
      int32_t id;
      int entry;
      const char* message;
    } cases[] = {
        {"ZRQ.Sensor", 0x10007, 8, "2639-008 Resource class name ZRQ.Sensor is not recognized by this resource manager.\n"},
        {"zrq.auditlog", 0x10007, 8,
         "2639-008 Resource class name zrq.auditlog is not recognized by this resource manager.\n"},
        {"ZRQ.AuditLog", 0x18001, 9,
         "2639-009 The control point for resource class \"ZRQ.AuditLog\" could not be initialized.\n"},
    };
    for (const Case& c : cases) {
      cu_error_t* e = nullptr;
      EXPECT_EQ(cp.createRCCP(c.name, &e), nullptr) << c.name;
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->cu_error_id, c.id);
      EXPECT_STREQ(e->cu_msg_cat, "ZRQ.LedgerRM.cat");
      EXPECT_EQ(e->cu_msg_num, c.entry);
      EXPECT_EQ(text(e), c.message);
      cu_rel_error_1(e);
    }
    EXPECT_NE(cp.getTree(), nullptr);
  }
  EXPECT_TRUE(root.remove());
}

}  // namespace
