// The EXEC back end with small shell programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/tb_exec.h"
#include "vn_test_root.h"

using namespace tbexec;

namespace {

// A file that does not exist reads as an empty string, so a program that never ran shows up as a
// mismatch in the comparison.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds the whole expected message from the command line that was run and the text after it, so
// the tests compare exact strings.
std::string msg122(const std::string& line, const std::string& text) {
  return "2632-122 " + line + ": The following error was returned from the TieBreaker subsystem: \n       " + text;
}

class Exec : public ::testing::Test {
 protected:
  // The limits are global to the back end. Resetting them on both sides keeps the short ones of
  // TimeLimits from reaching another test.
  void SetUp() override { setLimits(Limits{}); }
  void TearDown() override { setLimits(Limits{}); }
  // A program of the test's run root; its path.
  std::string program(const std::string& name, const std::string& body) {
    std::string p = root / name;
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is executed.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  // A track with this program and items, as init would have it (no run).
  execProg_track* track(const std::string& info) {
    // There is one track per test, and each call overwrites it; a pointer from an earlier call
    // then shows the new program.
    t_ = execProg_track{};
    EXPECT_GE(execProg_parseDeviceInfo(&t_, info.c_str()), 0);
    return &t_;
  }
  vn_test::RunRoot root{"tbexec"};
  execProg_track t_;
};

TEST_F(Exec, ArgumentVector) {
  // The script writes its own path and each argument on a line of its own, which shows where one
  // argument ends and the next begins. Values arrive with their double quotes as part of the
  // argument, an empty one as two quotes, and "X=a=b" is split at the first equals sign only.
  std::string args = root / "args";
  std::string p = program("prog", "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >" + args);
  execProg_track* t = track("PATHNAME=" + p + ", KEY1=v1  EMPTY=, X=a=b");
  EXPECT_EQ(execProg_reserve(t), 0);
  EXPECT_EQ(slurp(args), p + "\nreserve\nKEY1\n\"v1\"\nEMPTY\n\"\"\nX\n\"a=b\"\n");
  // The operation word is padded to ten characters, the length of "initialize", and a space
  // follows: "reserve" therefore has four spaces after it. The padding does not reach the
  // program's arguments.
  EXPECT_EQ(std::string(t->cmdStart), p + " reserve    KEY1 \"v1\" EMPTY \"\" X \"a=b\"");
  EXPECT_EQ(execProg_reserve_hb(t), 0);
  EXPECT_EQ(slurp(args), p + "\nheartbeat\nKEY1\n\"v1\"\nEMPTY\n\"\"\nX\n\"a=b\"\n");
}

// One operation answered by a program's exit.
struct AnswerCase {
  const char* name;
  const char* body;
  bool heartbeat;
  int result;
  // The value of be_reserved expected after the operation.
  int reserved;
  const char* text;  // the error's text (after the command line), "" for none
};

class ExecAnswers : public Exec, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ExecAnswers, ReserveAndHeartbeat) {
  const AnswerCase& c = GetParam();
  execProg_track* t = track("PATHNAME=" + program("prog", c.body) + " K=v");
  // A heartbeat starts out holding the reservation, so a failing one has to be seen clearing it; a
  // reserve starts without it.
  t->be_reserved = c.heartbeat ? 1 : 0;
  // An error left by an earlier case would otherwise be read as this one's where no text is
  // expected.
  cu_set_no_error_1();
  EXPECT_EQ(c.heartbeat ? execProg_reserve_hb(t) : execProg_reserve(t), c.result);
  EXPECT_EQ(t->be_reserved, c.reserved);
  std::string line = t->cmdStart;
  EXPECT_EQ(cu_current_errmsg(), *c.text ? msg122(line, c.text) : "");
}

// A reserve passes exit 0 and 2 through and turns every other listed end into 1, denied. A
// heartbeat knows only 0 and -1, so exit 2 is a loss there. The case names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Programs, ExecAnswers,
    ::testing::Values(AnswerCase{"reserve_exit_0", "exit 0", false, 0, 1, ""},
                      AnswerCase{"reserve_exit_1", "exit 1", false, 1, 0, "exit() = 1\n"},
                      AnswerCase{"reserve_exit_2", "exit 2", false, 2, 0, "exit() = 2\n"},
                      AnswerCase{"reserve_exit_3", "exit 3", false, 1, 0, "exit() = 3\n"},
                      AnswerCase{"reserve_exit_255", "exit 255", false, 1, 0, "exit() = 255\n"},
                      // Signals are denied, whatever the raw status (SIGINT's is 2); the text
                      // shows the raw status.
                      AnswerCase{"reserve_sigint", "kill -INT $$", false, 1, 0, "exit() = 2\n"},
                      AnswerCase{"reserve_sigkill", "kill -KILL $$", false, 1, 0, "exit() = 9\n"},
                      AnswerCase{"heartbeat_exit_0", "exit 0", true, 0, 1, ""},
                      AnswerCase{"heartbeat_exit_1", "exit 1", true, -1, 0, "exit() = 1\n"},
                      AnswerCase{"heartbeat_exit_2", "exit 2", true, -1, 0, "exit() = 2\n"},
                      AnswerCase{"heartbeat_exit_3", "exit 3", true, -1, 0, "exit() = 3\n"},
                      AnswerCase{"heartbeat_exit_255", "exit 255", true, -1, 0, "exit() = 255\n"},
                      AnswerCase{"heartbeat_sigint", "kill -INT $$", true, -1, 0, "exit() = 2\n"},
                      AnswerCase{"heartbeat_sigkill", "kill -KILL $$", true, -1, 0, "exit() = 9\n"},
                      // Standard error is the text, with exit 0 too; the exit alone decides.
                      AnswerCase{"reserve_text_and_exit_0", "echo busy here >&2; exit 0", false, 0, 1, "busy here\n"},
                      AnswerCase{"heartbeat_text_and_exit_1", "echo lost it >&2; exit 1", true, -1, 0, "lost it\n"},
                      // Standard input is /dev/null.
                      AnswerCase{"standard_input", "test \"$(readlink /proc/$$/fd/0)\" = /dev/null || exit 3", false, 0,
                                 1, ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Exec, LongErrorTextIsCut) {
  // 5000 bytes are written and the first 4095 are kept; the overlong text does not change the
  // result of exit 0.
  execProg_track* t = track("PATHNAME=" + program("prog", "head -c 5000 /dev/zero | tr '\\0' x >&2; exit 0"));
  EXPECT_EQ(execProg_reserve(t), 0);
  EXPECT_EQ(cu_current_errmsg(), msg122(t->cmdStart, std::string(4095, 'x')));
}

TEST_F(Exec, TimeLimits) {
  // A program gets 300 ms before SIGTERM and another 700 ms before SIGKILL.
  setLimits(Limits{300, 700});
  using Clock = std::chrono::steady_clock;
  // Silent past the budget: SIGTERM, and the program ends on it.
  execProg_track* t = track("PATHNAME=" + program("prog", "trap 'echo got TERM >&2; exit 4' TERM; sleep 20 & wait"));
  // The sleep runs in the background because a shell runs its trap at once during wait, but only
  // after a foreground command has ended. Exit 4 then counts as denied.
  EXPECT_EQ(execProg_reserve(t), 1);
  EXPECT_EQ(cu_current_errmsg(), msg122(t->cmdStart, "got TERM\n"));  // its own end, before the kill
  // One that ignores SIGTERM is killed when the grace is over too.
  t = track("PATHNAME=" + program("deaf", "trap '' TERM; sleep 20"));
  auto start = Clock::now();
  EXPECT_EQ(execProg_reserve_hb(t), -1);
  auto took = Clock::now() - start;
  // The lower bound is 300 + 700 ms, so the grace was really waited for. The upper one is below
  // the 20 s sleep, so the program was killed and did not simply finish.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(15000));
  EXPECT_EQ(cu_current_errmsg(), msg122(t->cmdStart, "exit() = 9\n"));
}

TEST_F(Exec, MissingProgramAndNoPath) {
  void* h = nullptr;
  // A program that cannot be executed gives 255, with the system's reason in the message, and the
  // handle stays null.
  EXPECT_EQ(execProg_init(&h, "PATHNAME=/nonexistent/prog A=1", nullptr, nullptr), 255);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(cu_current_errmsg(),
            msg122("/nonexistent/prog initialize A \"1\"", "/nonexistent/prog: No such file or directory\n"));
  const std::string m106 = "2632-106 The fields DeviceInfo(A=1) or NodeInfo(B=2) of ZRQ.TieBreaker are not configured "
                           "correctly.\n";
  EXPECT_EQ(execProg_init(&h, "A=1", nullptr, "B=2"), -1);
  EXPECT_EQ(cu_current_errmsg(), m106);
  EXPECT_EQ(execProg_validate("A=1", nullptr, "B=2"), -1);
  EXPECT_EQ(cu_current_errmsg(), m106);
  // The reprobe data takes no part: "junk" is neither parsed nor shown, and null strings appear as
  // empty ones.
  EXPECT_EQ(execProg_init(&h, nullptr, "junk", nullptr), -1);
  EXPECT_EQ(cu_current_errmsg(), "2632-106 The fields DeviceInfo() or NodeInfo() of ZRQ.TieBreaker are not configured "
                                 "correctly.\n");
  // The helper accepts items without a path, so the operations can be tried on such a track. Both
  // fail without a program to run and give up the reservation set by hand.
  execProg_track* t = track("A=1");
  t->be_reserved = 1;
  EXPECT_EQ(execProg_reserve(t), 1);
  EXPECT_EQ(t->be_reserved, 0);
  t->be_reserved = 1;
  EXPECT_EQ(execProg_reserve_hb(t), -1);
  EXPECT_EQ(t->be_reserved, 0);
}

// A run that cannot start (here: no descriptor left for its pipes) is -1 with the call named.
TEST_F(Exec, PipeThatCannotBeMade) {
  execProg_track* t = track("PATHNAME=" + program("prog", "exit 0"));
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // dup returns the lowest free descriptor number. With the limit set to that number, say 3,
  // descriptors 0 to 2 keep working but no new one can be made.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = was;
  low.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RunResult r = invokeOperation(OP_RESERVE, t);
  std::string text = cu_current_errmsg();
  // The limit goes back before the checks, as reporting a failure may itself need a descriptor.
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(r.result, -1);
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(text, msg122(t->cmdStart, "pipe: Too many open files\n"));
  setrlimit(RLIMIT_NOFILE, &low);
  // The same failure seen through reserve is a plain denial, not the -1 of the run.
  int res = execProg_reserve(t);
  setrlimit(RLIMIT_NOFILE, &was);
  EXPECT_EQ(res, 1);
}

TEST_F(Exec, ArgumentsThatDoNotFitAreRefused) {
  std::string p = program("prog", "exit 0");
  std::string fits = "PATHNAME=" + p, tooLong = fits;
  // 3573 characters after the operation word fit; one more does not.
  for (int i = 0; i < 7; ++i) fits += " K=" + std::string(500, 'v');  // 505 characters each
  fits += " K=" + std::string(3573 - 7 * 505 - 5, 'v');
  tooLong = fits + "w";
  execProg_track t{};
  EXPECT_EQ(execProg_parseDeviceInfo(&t, fits.c_str()), PARSE_PATH);
  // The longest accepted line leaves exactly one byte of the buffer, for the terminator.
  EXPECT_EQ(t.argEnd - t.cmdLine, kCmdLineLen - 1);
  EXPECT_EQ(execProg_validate(fits.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(execProg_parseDeviceInfo(&t, tooLong.c_str()), PARSE_TOO_LONG);
  void* h = nullptr;
  // Arguments that are too long are reported with the same message as a missing path, and no
  // program is started.
  EXPECT_EQ(execProg_init(&h, tooLong.c_str(), nullptr, nullptr), -1);
  EXPECT_NE(cu_current_errmsg().find("2632-106"), std::string::npos);
  EXPECT_EQ(execProg_validate(tooLong.c_str(), nullptr, nullptr), -1);
  // Nor more words than a run passes: path, operation word and 63 pairs.
  std::string words = "PATHNAME=" + p;
  // 63 pairs are 126 words, 128 with the path and the operation word; the pair added below is the
  // first too many.
  for (int i = 0; i < 63; ++i) words += " k=v";
  EXPECT_EQ(execProg_parseDeviceInfo(&t, words.c_str()), PARSE_PATH);
  EXPECT_EQ(execProg_parseDeviceInfo(&t, (words + " k=v").c_str()), PARSE_TOO_LONG);
}

TEST_F(Exec, OnlyDescriptorsZeroToTwo) {
  int leak = open("/dev/null", O_RDONLY);  // inherited by a plain fork and exec
  // Were this one of the three standard descriptors, the program could not tell it from those it
  // is meant to have.
  ASSERT_GE(leak, 3);
  execProg_track* t = track(std::string("PATHNAME=") + TB_FDCHECK);
  // The descriptor has to be open while the program runs, hence the close only afterwards.
  EXPECT_EQ(execProg_reserve(t), 0) << cu_current_errmsg();
  close(leak);
}

TEST_F(Exec, Lifecycle) {
  std::string log = root / "log";
  // Both scripts append to one log, so it records which program ran, in what order and with which
  // first item.
  std::string p = program("prog", "echo \"$1 $2 $3\" >>" + log + "; exit 0");
  std::string q = program("other", "echo \"other $1 $2 $3\" >>" + log + "; exit 0");
  void* h = nullptr;
  ASSERT_EQ(execProg_init(&h, ("PATHNAME=" + p).c_str(), nullptr, "N=1"), 0);
  ASSERT_NE(h, nullptr);
  auto* t = static_cast<execProg_track*>(h);
  EXPECT_EQ(execProg_reserve(h), 0);
  // The same line: nothing runs.
  EXPECT_EQ(execProg_chg(h, ("PATHNAME=" + p).c_str(), nullptr, "N=1"), 0);
  // The log still has just the two earlier lines, which proves that the unchanged settings started
  // nothing.
  EXPECT_EQ(slurp(log), "initialize N \"1\"\nreserve N \"1\"\n");
  EXPECT_EQ(execProg_chg(h, "N=2", nullptr, nullptr), -1);  // no path
  // Another program: the old one is asked, releases, the new one reserves.
  EXPECT_EQ(execProg_chg(h, ("PATHNAME=" + q).c_str(), nullptr, "N=2"), 0);
  EXPECT_EQ(t->be_reserved, 1);
  EXPECT_EQ(execProg_release(h), 0);
  EXPECT_EQ(t->be_reserved, 0);
  EXPECT_EQ(execProg_break(h), 0);
  // Validation takes no handle and passes only the items given here. There are none, so the log
  // line ends in the two spaces around the empty arguments.
  EXPECT_EQ(execProg_validate(("PATHNAME=" + q).c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(execProg_term(h), 0);
  // "change" and "release" go to the old program with the old items, then the new one reserves
  // without an "initialize" of its own. The refused change without a path left no line.
  EXPECT_EQ(slurp(log), "initialize N \"1\"\nreserve N \"1\"\nchange N \"1\"\nrelease N \"1\"\nother reserve N \"2\"\n"
                        "other release N \"2\"\nother break N \"2\"\nother validate  \nother terminate N \"2\"\n");
  // On a null handle, ending and releasing count as done, while break and change are errors.
  EXPECT_EQ(execProg_term(nullptr), 0);
  EXPECT_EQ(execProg_release(nullptr), 0);
  EXPECT_EQ(execProg_break(nullptr), -1);
  EXPECT_EQ(execProg_chg(nullptr, "PATHNAME=/x", nullptr, nullptr), -1);
  // A change the program refuses keeps everything.
  std::string picky = program("picky", "[ \"$1\" = change ] && exit 2; exit 0");
  ASSERT_EQ(execProg_init(&h, ("PATHNAME=" + picky).c_str(), nullptr, nullptr), 0);
  t = static_cast<execProg_track*>(h);
  EXPECT_EQ(execProg_chg(h, ("PATHNAME=" + p + " X=1").c_str(), nullptr, nullptr), -1);
  // No items follow the operation word, so X=1 from the refused settings did not get in; the next
  // check shows that the path is still the old one.
  EXPECT_EQ(t->argEnd, t->cmdLine + kItemsStart);
  EXPECT_EQ(std::string(t->cmdStart).rfind(picky, 0), 0u);
  EXPECT_EQ(execProg_term(h), 0);
  // An init the program refuses: its result, no handle.
  std::string no = program("no", "exit 2");
  // The handle was freed by the term above; it is cleared so that the null check below can only
  // pass if init left it alone.
  h = nullptr;
  EXPECT_EQ(execProg_init(&h, ("PATHNAME=" + no).c_str(), nullptr, nullptr), 2);
  EXPECT_EQ(h, nullptr);
}

}  // namespace
