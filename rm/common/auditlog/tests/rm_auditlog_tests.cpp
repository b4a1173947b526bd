// The audit-log client against the stand-in broker on a private run root: definitions found or
// made, records sent, the loss of the session and of the definitions, and the session
// references.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "model.h"
#include "vn/rm_auditlog.h"
#include "vn/vq_session.h"
#include "vn_test_root.h"

namespace {

const RMAuditFieldDef kFields[] = {
    {"Command", VN_CHAR_PTR, 1, "Command", 2, "the command run", 0},
    {"ExitCode", VN_INT32, 3, "Exit code", 4, "its exit code", 0},
};
const RMAuditSSDef kSS = {"GGRM", "ZRQ.GaugeRM.cat", 3, 1};
const RMAuditTPDef kTPs[] = {
    {1, 10, "Command %1$s ended with %2$d", 2, kFields},
    {2, 11, "Command %1$s failed", 1, kFields},
};

vn_resource_handle_t rh(uint16_t cls, uint32_t n) { return model::rh(cls, 0, 0, 0, n); }

// Selections are the client's own: Name=="<ss>" and Subsystem=="<ss>".
void serve(standin::Standin& b, int subsystems, std::vector<uint32_t> templates) {
  b.classes = {{"ZRQ.AuditLog", 0x61}, {"ZRQ.AuditLogTemplate", 0x62}};
  for (int i = 0; i < subsystems; ++i)
    b.resources.push_back({"ZRQ.AuditLog", rh(0x61, uint32_t(i + 1)), {model::str("Name", "GGRM")}, {}});
  for (uint32_t id : templates)
    b.resources.push_back({"ZRQ.AuditLogTemplate", rh(0x62, id), {model::u32("TemplateId", id), model::str("Subsystem", "GGRM")}, {}});
  b.defined = rh(0x61, 7);
  b.match = [](const standin::Resource&, const std::string& sel) {
    return sel == "Name==\"GGRM\"" || sel == "Subsystem==\"GGRM\"";
  };
}

// Waits until the stand-in was asked `n` commands of `code`.
bool wait_for(standin::Standin& b, uint32_t code, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (b.count(code) >= n) return true;
    usleep(10000);
  }
  return false;
}

constexpr uint32_t kEnumerate = 0x09, kQuery = 0x8800000a, kDefine = 0x1a, kAction = 0x80000033;

}  // namespace

TEST(AuditLogClient, DefinitionsFoundOrMadeAsTheBrokerHoldsThem) {
  struct Case {
    const char* what;
    int subsystems;
    std::vector<uint32_t> templates;
    int rc;
    std::vector<std::string> defined;  // classes of the defines, in order
  } cases[] = {
      {"nothing there: subsystem and both templates", 0, {}, 0,
       {"ZRQ.AuditLog", "ZRQ.AuditLogTemplate", "ZRQ.AuditLogTemplate"}},
      {"subsystem there: templates only", 1, {}, 0, {"ZRQ.AuditLogTemplate", "ZRQ.AuditLogTemplate"}},
      {"one of two templates there: the other", 1, {2}, 0, {"ZRQ.AuditLogTemplate"}},
      {"all there: nothing defined", 1, {1, 2}, 0, {}},
      {"two subsystems of the name: every record 3", 2, {1, 2}, 3, {}},
  };
  for (const Case& c : cases) {
    standin::Standin b;
    serve(b, c.subsystems, c.templates);
    RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), c.rc) << c.what;
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), c.rc) << c.what;
    std::vector<std::string> got;
    for (const standin::Asked& a : b.asked(kDefine)) got.push_back(a.cls);
    EXPECT_EQ(got, c.defined) << c.what;
    EXPECT_EQ(b.count(kAction), c.rc == 0 ? 2u : 0u) << c.what;
    if (c.defined.size() == 3) {
      std::vector<standin::Asked> d = b.asked(kDefine);
      EXPECT_EQ(d[0].attrs, (std::vector<std::string>{"Name=GGRM", "MessageCatalog=ZRQ.GaugeRM.cat", "MessageSet=3",
                                                      "DescriptionId=1"}));
      ASSERT_EQ(d[2].attrs.size(), 5u);
      EXPECT_EQ(d[2].attrs[0], "TemplateId=2");
      EXPECT_EQ(d[2].attrs[1], "Subsystem=GGRM");
      EXPECT_EQ(d[2].attrs[4], "FormatMessageText=Command %1$s failed");
    }
  }
}

TEST(AuditLogClient, RecordInputAndNullTextsAndBadTemplateIndex) {
  standin::Standin b;
  serve(b, 1, {1, 2});
  RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
  EXPECT_EQ(log.addAuditRecord(0, 2, "x", 1), 1);
  EXPECT_EQ(b.count(kAction), 0u);
  ASSERT_EQ(log.addAuditRecord(5, 0, static_cast<const char*>(nullptr), -3), 0);
  ASSERT_EQ(log.addAuditRecord(0, 1, "df"), 0);
  std::vector<standin::Asked> a = b.asked(kAction);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].action, "AddRecord");
  EXPECT_EQ(standin::Standin::rh_key(a[0].rh), standin::Standin::rh_key(rh(0x61, 1)));
  ASSERT_EQ(a[0].args.size(), 6u);
  EXPECT_EQ(a[0].args[0].rfind("Int64=", 0), 0u);
  int64_t t = std::stoll(a[0].args[0].substr(6));
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(now - t, 60000000);
  EXPECT_EQ(std::vector<std::string>(a[0].args.begin() + 1, a[0].args.end()),
            (std::vector<std::string>{"UInt32=5", "UInt32=1", "UInt32=0", "String=", "Int32=-3"}));
  EXPECT_EQ(std::vector<std::string>(a[1].args.begin() + 1, a[1].args.end()),
            (std::vector<std::string>{"UInt32=0", "UInt32=2", "UInt32=0", "String=df"}));
}

TEST(AuditLogClient, BrokerDownAtStartThenBack) {
  // The client makes its own folders under the root: all of it goes, on a failed check too.
  vn_test::RunRoot root("vn-alog-");
  ASSERT_FALSE(root.path().empty());
  {
    RMAuditLog log(&kSS, kTPs, 2, 0);
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), 2);
    EXPECT_FALSE(log.currentSession());
    standin::Standin b;  // the broker comes up on its own run root
    serve(b, 0, {});
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), 0);
    EXPECT_TRUE(wait_for(b, kAction, 1));  // sent without waiting: the dispatch thread runs it
    EXPECT_EQ(b.count(kDefine), 3u);
    EXPECT_TRUE(log.subsystemDefined() && log.templatesDefined());
  }
}

TEST(AuditLogClient, LostDefinitionsAreLookedUpAgain) {
  // A record that waits is answered 0 only when the audit log took it: these errors are 5.
  struct Case {
    uint32_t error;
    size_t enumerations, queries;  // after the second record
  } cases[] = {
      {0x40001, 2, 2},  // resource gone: subsystem and templates again
      {0x0020, 1, 2},   // the manager's own error (a template it lacks): templates again
      {0x30005, 1, 1},  // any other error: nothing forgotten
  };
  for (const Case& c : cases) {
    standin::Standin b;
    serve(b, 1, {1, 2});
    b.action_errors["AddRecord"] = c.error;
    RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), 5);
    EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), 5);
    EXPECT_EQ(b.count(kEnumerate), c.enumerations) << std::hex << c.error;
    EXPECT_EQ(b.count(kQuery), c.queries) << std::hex << c.error;
  }
}

// Records sent without waiting are answered before the client ends its session; when the
// broker is gone they are not waited for beyond the bound, and are counted in the error log.
TEST(AuditLogClient, RecordsSentWithoutWaitingAreFlushedBeforeTheEnd) {
  auto errlog = [] {
    std::ifstream in(std::string(getenv("VN_ROOT")) + "/var/adm/ffdc/errlog");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    standin::Standin b;
    serve(b, 1, {1, 2});
    b.action_delay_ms = 2;
    {
      RMAuditLog log(&kSS, kTPs, 2, 0);
      for (int i = 0; i < 200; ++i) ASSERT_EQ(log.addAuditRecord(0, 0, "ls", i), 0);
    }
    EXPECT_EQ(b.count(kAction), 200u);
    EXPECT_EQ(errlog(), "");
  }
  {
    standin::Standin b;
    serve(b, 1, {1, 2});
    b.action_delay_ms = 60000;  // answers nothing in time
    auto t0 = std::chrono::steady_clock::now();
    {
      RMAuditLog log(&kSS, kTPs, 2, 0);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(log.addAuditRecord(0, 0, "ls", i), 0);
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, RMAuditLog::kFlushBound + std::chrono::seconds(3));
    EXPECT_NE(errlog().find("3 not answered"), std::string::npos) << errlog();
    b.action_delay_ms = 0;
  }
}

TEST(AuditLogClient, LostSessionIsReopenedByTheNextRecord) {
  standin::Standin b;
  serve(b, 1, {1, 2});
  RMAuditLog log(&kSS, kTPs, 2, 0);
  ASSERT_EQ(log.addAuditRecord(0, 0, "ls", 0), 0);
  ASSERT_TRUE(wait_for(b, kAction, 1));
  RMAuditLog::SessionRef first = log.currentSession();
  ASSERT_TRUE(first);
  vq_sess_hndl_t h = first->handle();
  first.reset();
  b.drop();
  // The dispatch thread sees the loss and gives the session up; ended, it leaves no slot behind.
  for (int i = 0; i < 500 && log.currentSession(); ++i) usleep(10000);
  EXPECT_FALSE(log.currentSession());
  EXPECT_EQ(vq::check_session(h), VQ_EBADSESS);
  EXPECT_EQ(log.addAuditRecord(0, 0, "ls", 0), 0);
  EXPECT_TRUE(wait_for(b, kAction, 2));
  RMAuditLog::SessionRef second = log.currentSession();
  ASSERT_TRUE(second);
  EXPECT_NE(second->handle(), h);
  EXPECT_EQ(b.count(kEnumerate), 1u);  // a loss keeps the definitions
}

// A session given up stays open while a thread still holds it, and is ended by the last one
// to let go, whatever the code it was given up with.
TEST(AuditLogClient, GivenUpSessionEndsWithItsLastHolder) {
  for (int rc : {3, 4, 5, 10, 11}) {
    standin::Standin b;
    serve(b, 1, {1, 2});
    RMAuditLog log(&kSS, kTPs, 2, RMAuditLog::kWaitForResponse);
    RMAuditLog::SessionRef s = log.ValidateSession();
    ASSERT_TRUE(s);
    vq_sess_hndl_t h = s->handle();
    log.InvalidateSession(s, rc);
    EXPECT_FALSE(log.currentSession()) << rc;
    EXPECT_EQ(vq::check_session(h), 0) << "ended under its holder, code " << rc;
    s.reset();
    // The dispatch thread may still hold it for one poll.
    for (int i = 0; i < 200 && vq::check_session(h) == 0; ++i) usleep(10000);
    EXPECT_EQ(vq::check_session(h), VQ_EBADSESS) << "left open, code " << rc;
    // Another client's session is left alone.
    RMAuditLog::SessionRef now = log.ValidateSession();
    auto other = std::make_shared<RMAuditLog::Session>(h);
    log.InvalidateSession(other, rc);
    EXPECT_EQ(log.currentSession(), now) << rc;
  }
}

// Records from several threads while the connection is dropped under them: every record is
// sent or reports the loss, and the client goes on with a new session.
TEST(AuditLogClient, RecordsFromThreadsAcrossLosses) {
  standin::Standin b;
  serve(b, 1, {1, 2});
  RMAuditLog log(&kSS, kTPs, 2, 0);
  std::atomic<int> sent{0}, lost{0}, other{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t)
    th.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        int rc = log.addAuditRecord(0, 0, "ls", i);
        (rc == 0 ? sent : rc == 2 ? lost : other)++;
      }
    });
  for (int i = 0; i < 5; ++i) {
    usleep(2000);
    b.drop();
  }
  for (std::thread& t : th) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(sent + lost, 400) << sent << " sent, " << lost << " lost";
  // The first record after the last drop may be the one that finds the loss.
  int rc = log.addAuditRecord(0, 1, "after");
  if (rc == 2) rc = log.addAuditRecord(0, 1, "after");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(wait_for(b, kAction, 1));
}
