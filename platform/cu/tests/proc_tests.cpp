// Process information: the /proc parsers on fixed texts, then the live functions on this
// process and on children whose state the test controls.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/cu_proc_parse.h"
#include "vn/cu_sys.h"

using namespace std::string_literals;
using vn::cusys::format_proc_args;
using vn::cusys::parse_proc_stat;
using vn::cusys::parse_proc_status_uids;

namespace {

// Fields 4 to 52 of a stat line, flags (9) 0x40 and starttime (22) 987654.
const std::string kTail =
    " 1 42 42 34816 42 4194368 1000 0 0 0 10 5 0 0 20 0 1 0 987654 12345678 500 "
    "18446744073709551615 1 1 0 0 0 0 0 0 65536 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// The parser must fill the record from one whole stat line or leave it untouched. kTail starts
// after the state, so a text here is pid, name and state with the tail added, and a damaged one
// differs in the part its label names.
TEST(ProcStat, Parsing)
{
    // The name runs to the last closing parenthesis: "42 (a) (b c) R" gives "a) (b c" and state R.
    // A name that is too long is cut, not refused. For negative flags, one blank of the tail is
    // replaced by a blank and a minus sign, which gives -4194368. Refused cases carry a null comm
    // and state 0, which are not looked at.
    struct Case {
        std::string what, text;
        bool ok;
        const char *comm;
        char state;
    } cases[] = {
        {"plain", "42 (bash) S" + kTail, true, "bash", 'S'},
        {"name with blanks and parentheses", "42 (a) (b c) R" + kTail, true, "a) (b c", 'R'},
        {"empty name", "42 () Z" + kTail, true, "", 'Z'},
        {"name longer than kept", "42 (" + std::string(60, 'n') + ") S" + kTail, true,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 'S'},
        {"cut before starttime", "42 (bash) S 1 42 42 34816 42 4194368 1000 0 0 0 10 5 0 0 20 0 1 0", false,
         nullptr, 0},
        {"no closing parenthesis", "42 (bash S" + kTail, false, nullptr, 0},
        {"no pid", "(bash) S" + kTail, false, nullptr, 0},
        {"pid 0", "0 (bash) S" + kTail, false, nullptr, 0},
        {"pid past 32 bits", "4294967296 (bash) S" + kTail, false, nullptr, 0},
        {"letters in a number", "42 (bash) S 1 42 4x2" + kTail, false, nullptr, 0},
        {"negative flags", "42 (bash) S" + std::string(kTail).replace(kTail.find(" 4194368"), 1, " -"), false,
         nullptr, 0},
        {"number past 64 bits", "42 (bash) S 1 99999999999999999999" + kTail, false, nullptr, 0},
        {"two blanks", "42 (bash) S  1" + kTail, false, nullptr, 0},
        {"empty", "", false, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cu_proc_info_t pi{};
        // Values that are not in the line, so that the checks at the end show the parser leaving
        // both uids alone.
        pi.pi_uid = 5;
        pi.pi_suid = 6;
        cu_proc_info_t before = pi;
        bool ok = parse_proc_stat(c.text.data(), c.text.size(), &pi);
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            // Comparing the whole record also catches a field that was stored before the fault
            // further along was found.
            EXPECT_EQ(memcmp(&pi, &before, sizeof pi), 0);
            continue;
        }
        EXPECT_EQ(pi.pi_pid, 42);
        EXPECT_STREQ(pi.pi_comm, c.comm);
        EXPECT_EQ(pi.pi_state, c.state);
        EXPECT_EQ(pi.pi_flags, 4194368u);
        EXPECT_EQ(pi.pi_start, 987654u);
        EXPECT_EQ(pi.pi_uid, 5u);  // the uids come from the status file
        EXPECT_EQ(pi.pi_suid, 6u);
    }
}

TEST(ProcStatus, UidLine)
{
    // The first two numbers after Uid: are the real and the effective uid. One number alone is
    // refused, and so is 4294967296, which is 2^32 and does not fit in 32 bits.
    struct Case {
        std::string text;
        bool ok;
        uid_t real, eff;
    } cases[] = {
        {"Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t0\t0\t0\t0\n", true, 1000, 1001},
        {"Uid:\t0\t0\t0\t0\n", true, 0, 0},
        {"Name:\tUid:\t5\t5\nUid:\t7\t8\t7\t7\n", true, 7, 8},  // only at the start of a line
        {"Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0, 0},
        {"Uid:\t1000\n", false, 0, 0},
        {"Uid:\t4294967296\t0\n", false, 0, 0},
        {"Uid:", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // For a refused text only the return value is checked; what happens to r and e is left
        // open.
        uid_t r = 99, e = 99;
        EXPECT_EQ(parse_proc_status_uids(c.text.data(), c.text.size(), &r, &e), c.ok);
        if (c.ok) {
            EXPECT_EQ(r, c.real);
            EXPECT_EQ(e, c.eff);
        }
    }
}

// In the buffer form a zero byte ends each argument and one more ends the list. The 9 raw bytes of
// sleep and 30 become 10, a text without its last zero byte gets two, and empty input becomes a
// single zero byte.
TEST(ProcArgs, BufferForm)
{
    // The s suffix keeps zero bytes inside the strings. The literal is split before 30 because
    // \030 would be read as one octal character.
    struct Case {
        std::string raw, formed;
    } cases[] = {
        {"sleep\0" "30\0"s, "sleep\0" "30\0\0"s},
        {"rewritten args"s, "rewritten args\0\0"s},  // lost its terminator
        {""s, "\0"s},
    };
    for (const Case &c : cases) {
        char buf[64];
        // A known filling, so that bytes the function did not write can be seen.
        memset(buf, 'x', sizeof buf);
        ASSERT_EQ(format_proc_args(c.raw.data(), c.raw.size(), buf, sizeof buf), c.formed.size());
        EXPECT_EQ(std::string(buf, c.formed.size()), c.formed);
        // one byte short writes nothing
        memset(buf, 'x', sizeof buf);
        // The return value is the size needed even when the buffer is too small, so a result above
        // the buffer size means that nothing was stored.
        EXPECT_EQ(format_proc_args(c.raw.data(), c.raw.size(), buf, c.formed.size() - 1), c.formed.size());
        EXPECT_EQ(buf[0], 'x');
    }
}

// A child that sleeps with known arguments, ended and reaped at the end of the case.
class Child {
  public:
    // Returns as soon as the fork is done. Until the exec has happened the child still bears this
    // program's name, so cases call wait_for_comm before they rely on it.
    Child()
    {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            // Reached only if the exec fails; without it the child would go on as a second copy of
            // the test program.
            _exit(127);
        }
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // Can be called more than once: a case may stop the child early and the destructor then does
    // nothing.
    void stop()
    {
        // The test matters because kill with pid -1 signals every process the caller may signal,
        // and pid_ is -1 after a stop or a failed fork.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaping is what makes the pid disappear; a child that was only killed would remain
            // as a zombie.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_;
};

// Waits until the pid's command name is name (the exec has happened).
bool wait_for_comm(pid_t pid, const char *name)
{
    // At most 500 tries 10 ms apart, about five seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
        cu_proc_info_t pi{};
        if (cu_get_proc_info_1(pid, &pi) == 1 && strcmp(pi.pi_comm, name) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcInfo, ThisProcess)
{
    cu_proc_info_t pi{};
    ASSERT_EQ(cu_get_proc_info_1(getpid(), &pi), 1);
    EXPECT_EQ(pi.pi_pid, getpid());
    EXPECT_EQ(pi.pi_uid, getuid());
    // pi_suid holds the effective uid, as the status parser's second number does.
    EXPECT_EQ(pi.pi_suid, geteuid());
    EXPECT_TRUE(pi.pi_state == 'R' || pi.pi_state == 'S') << pi.pi_state;
    // The name of the test executable itself, so this line must change if the program is renamed.
    EXPECT_STREQ(pi.pi_comm, "cu_proc_tests");
    EXPECT_EQ(cu_get_proc_info_1(getpid(), nullptr), -1);
    EXPECT_EQ(cu_get_proc_info_1(0, &pi), -1);
}

TEST(ProcInfo, ZombieAndGoneProcesses)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    cu_proc_info_t pi{};
    char state = 0;
    // An ended child stays a zombie until its parent waits for it, so the state must become Z in
    // the end; the limit is about five seconds.
    for (int i = 0; i < 500 && state != 'Z'; ++i) {
        if (cu_get_proc_info_1(pid, &pi) == 1) state = pi.pi_state;
        if (state != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state, 'Z');
    waitpid(pid, nullptr, 0);
    // 0 means that there is no such process, as opposed to -1 for bad arguments.
    EXPECT_EQ(cu_get_proc_info_1(pid, &pi), 0);
}

// The start time alone is the one the whole record carries; a process reaped is gone.
TEST(ProcInfo, StartTimeAlone)
{
    cu_proc_info_t pi{};
    uint64_t start = 0;
    ASSERT_EQ(cu_get_proc_info_1(getpid(), &pi), 1);
    ASSERT_EQ(cu_get_proc_start_1(getpid(), &start), 1);
    EXPECT_EQ(start, pi.pi_start);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    // Waits for the child to end and reaps it, so no polling is needed before the next check.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(cu_get_proc_start_1(pid, &start), 0);
    EXPECT_EQ(cu_get_proc_start_1(getpid(), nullptr), -1);
    EXPECT_EQ(cu_get_proc_start_1(0, &start), -1);
}

// The boot time taken from the clocks is /proc/stat's to the second, call after call.
TEST(ProcInfo, BootTimeIsTheKernels)
{
    // Reads the btime line of /proc/stat. Lines longer than the buffer arrive in pieces, which is
    // harmless because only text starting with btime matches. If the file or the line is missing
    // the result is 0, and the check below stops the case.
    auto btime = [] {
        long long v = 0;
        FILE *f = std::fopen("/proc/stat", "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "btime %lld", &v) == 1) break;
        if (f) std::fclose(f);
        return v;
    };
    const long long want = btime();
    ASSERT_GT(want, 0);
    // Many calls, because a value worked out from two clocks could slip by a second only now and
    // then, when rounding falls near a second's edge.
    for (int i = 0; i < 2000; ++i) {
        int64_t got = 0;
        ASSERT_EQ(cu_get_boot_time_1(&got), 0);
        ASSERT_EQ(got, want) << "call " << i;
    }
    EXPECT_EQ(cu_get_boot_time_1(nullptr), -1);
}

TEST(ProcTable, HoldsThisProcessAndAChild)
{
    Child child;
    // The table is a snapshot, so the child must have its final name before it is taken.
    ASSERT_TRUE(wait_for_comm(child.pid(), "sleep"));
    cu_proc_info_t *procs = nullptr;
    int count = 0;
    ASSERT_EQ(cu_get_procs_1(&procs, &count), 0);
    bool me = false, kid = false;
    for (int i = 0; i < count; ++i) {
        // The order of the table is not assumed; the whole of it is searched.
        me = me || procs[i].pi_pid == getpid();
        kid = kid || (procs[i].pi_pid == child.pid() && strcmp(procs[i].pi_comm, "sleep") == 0);
    }
    // The caller owns the array and releases it with free().
    free(procs);
    EXPECT_TRUE(me);
    EXPECT_TRUE(kid);
    EXPECT_EQ(cu_get_procs_1(nullptr, &count), -1);
}

TEST(ProcArgs, OfAChild)
{
    Child child;
    ASSERT_TRUE(wait_for_comm(child.pid(), "sleep"));
    const std::string expect = "sleep\0" "30\0\0"s;
    char buf[64];
    // The buffer size given is exactly the 10 bytes needed, and the call below with 9 must fail.
    ASSERT_EQ(cu_get_proc_args_1(child.pid(), buf, expect.size()), 0);
    EXPECT_EQ(std::string(buf, expect.size()), expect);
    errno = 0;
    EXPECT_EQ(cu_get_proc_args_1(child.pid(), buf, expect.size() - 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(cu_get_proc_args_1(child.pid(), nullptr, 10), -1);
    // errno still held EFAULT from the call before, so EINVAL can only be new.
    EXPECT_EQ(errno, EINVAL);
    // Copied first, because stop() sets the child's pid to -1.
    pid_t gone = child.pid();
    child.stop();
    EXPECT_EQ(cu_get_proc_args_1(gone, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
