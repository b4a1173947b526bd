// One response command run for real (no broker): the environment array it is handed, the
// records it writes, its output and time bounds, and a command that cannot start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reactrm.h"

using namespace react;

namespace {

// Runs RunCommand with a real child process and checks the audit records it passes to its
// callback. Runner builds the command from one fixed event and keeps the records in order, and cmd
// supplies the action. Both records are in when startCommand returns, so the tests read recs at
// once: the start (template 39), then the end, with the status at values[5] and any kept output
// last.
struct Rec {
  uint32_t templateId, category;
  std::vector<AuditValue> values;
};

struct Runner {
  std::vector<Rec> recs;
  std::unique_ptr<RunCommand> make(const Action& a, uint32_t outFlags, unsigned limitMs = 60000) {
    // REACTRM_B stands before REACTRM_A, so a sorted environment would not equal the one the first
    // test expects.
    auto ev = std::make_shared<Event>("r1", "c1", 0u, 1700000000, 5,
                                      std::vector<std::string>{"REACTRM_B=2", "REACTRM_A=1"});
    // The callback holds this, so the Runner must outlive the command; the tests declare it first.
    return std::make_unique<RunCommand>(
        [this](uint32_t t, uint32_t c, const std::vector<AuditValue>& v) {
          recs.push_back({t, c, v});
          return true;
        }, ev, a,
        outFlags, limitMs);
  }
};

Action cmd(const std::string& line, std::vector<std::string> env = {}) {
  Action a;
  a.name = std::string("a");
  a.command = line;
  a.eventType = 3;
  a.envList = std::move(env);
  return a;
}

constexpr uint32_t kBoth = vorn_base::CCommand::kStdout | vorn_base::CCommand::kStderr;

}  // namespace

TEST(ReactRunner, EnvironmentIsTheEventsThenTheActionsThenRootsPath) {
  Runner r;
  auto c = r.make(cmd("true", {"EXTRA=1", "PATH=/tmp/evil", "LD_PRELOAD=/x.so"}), kBoth);
  // The action's own PATH is dropped, not listed twice. LD_PRELOAD is still in this array and is
  // missing only in the process.
  const std::vector<std::string> want = {"REACTRM_B=2", "REACTRM_A=1", "EXTRA=1", "LD_PRELOAD=/x.so",
                                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  EXPECT_EQ(c->environment(), want);
  // What reaches the process: the loader's variables never, the path root's.
  auto p = r.make(cmd("echo \"$LD_PRELOAD|$PATH|$EXTRA|$REACTRM_A\"", {"EXTRA=1", "LD_PRELOAD=/x.so"}), kBoth);
  p->startCommand(nullptr);
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[1].templateId, 43u);
  EXPECT_EQ(r.recs[1].values.back().text, "|/usr/sbin:/usr/bin:/sbin:/bin|1|1\n");
}

TEST(ReactRunner, RecordsOutputAndBounds) {
  struct Case {
    const char* what;
    std::string line;
    uint32_t flags;
    // 0 leaves the status uncompared. With 1, exit 3 against 0 gives template 50 and exit 4
    // against 4 gives 41.
    uint32_t check;
    int32_t expected;
    uint32_t templateId;
    int32_t status;
    std::string lastText;
  };
  const Case cases[] = {
      {"prints nothing", "true", kBoth, 0, 0, 40, 0, ""},
      {"stdout not kept without the flag", "echo hi", vorn_base::CCommand::kStderr, 0, 0, 40, 0, ""},
      {"stdout kept", "echo hi", kBoth, 0, 0, 43, 0, "hi\n"},
      {"exit 3, 0 expected, stderr only", "echo oops >&2; exit 3", kBoth, 1, 0, 50, 3, "oops\n"},
      {"matches the expected code", "exit 4", kBoth, 1, 4, 41, 4, ""},
      {"5000 bytes keep 2048", "head -c 5000 /dev/zero | tr '\\0' y", kBoth, 0, 0, 43, 0, std::string(2048, 'y')},
      {"killed by a signal", "kill -TERM $$", kBoth, 0, 0, 40, 128 + 15, ""},
      {"not a command", "/nonexistent/program", kBoth, 0, 0, 44, 127, ""},
  };
  for (const Case& c : cases) {
    Runner r;
    Action a = cmd(c.line);
    a.checkReturnCode = c.check;
    a.returnCode = c.expected;
    r.make(a, c.flags)->startCommand(nullptr);
    // ASSERT, because recs[1] is indexed below and must exist.
    ASSERT_EQ(r.recs.size(), 2u) << c.what;
    EXPECT_EQ(r.recs[0].templateId, 39u) << c.what;
    EXPECT_EQ(r.recs[1].templateId, c.templateId) << c.what;
    EXPECT_EQ(r.recs[1].values[5].num, c.status) << c.what;
    // An empty lastText means the text is not looked at, not that it must be empty.
    if (!c.lastText.empty()) {
      EXPECT_EQ(r.recs[1].values.back().text, c.lastText) << c.what;
    }
  }
}

TEST(ReactRunner, NeverEndingCommandIsKilledAtTheLimit) {
  Runner r;
  auto t0 = std::chrono::steady_clock::now();
  r.make(cmd("sleep 30"), kBoth, 500)->startCommand(nullptr);
  // Far above the 500 ms limit and well below the sleep of 30 seconds, so a slow machine still
  // passes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(r.recs.size(), 2u);
  // 128 + 9 for SIGKILL, as the SIGTERM case above gives 128 + 15.
  EXPECT_EQ(r.recs[1].values[5].num, 137);
}

TEST(ReactRunner, CommandThatCannotStartIsRecorded127) {
  // An environment string longer than the kernel takes for one: the start itself fails.
  Runner r;
  // Linux takes at most 128 KiB for one string with 4 KiB pages, so exec fails before a shell
  // runs.
  r.make(cmd("true", {"BIG=" + std::string(200000, 'x')}), kBoth)->startCommand(nullptr);
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[1].templateId, 40u);
  EXPECT_EQ(r.recs[1].values[5].num, 127);
}
