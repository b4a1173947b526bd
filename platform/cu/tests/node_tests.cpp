// The node identifier file: made once, stable, the same for racing first callers, and a
// damaged file is reported and left alone.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../src/cu_node_parse.h"
#include "sys_test_util.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/root.h"
#include "vn_test_root.h"

namespace fs = std::filesystem;

namespace {

// Checks that cu_get_node_id_1 makes the identifier file once, reads it afterwards and refuses
// damaged text. The fixture gives every NodeId case its own run root, where the file does not
// exist until the case or the call makes it. read_text returns the raw bytes for exact comparison,
// and a file that cannot be opened reads as an empty string. The racing case forks children that
// report their identifier through a pipe, and the last test feeds the text parser directly,
// without a file.
std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each case gets a fresh run root, so the cache of an earlier root does not answer.
class NodeId : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root_ = run_root_.make("cu_node_");
        ASSERT_FALSE(root_.empty());
        // Worked out after make(), because the path lies under the run root.
        file_ = vn::root_path(CU_NODE_ID_FILE);
    }
    vn_test::RunRoot run_root_;
    std::string root_, file_;
};

TEST_F(NodeId, MadeOnceAndStable)
{
    ASSERT_FALSE(fs::exists(file_));
    uint64_t a = 0, b = 0;
    ASSERT_EQ(cu_get_node_id_1(&a), 0);
    EXPECT_NE(a, 0u);
    std::string text = read_text(file_);
    EXPECT_EQ(text, vn::cusys::format_node_id(a));
    char expect[32];
    // Spells the format out a second time, independent of format_node_id: 0x, sixteen lower-case
    // digits padded with zeros, and a newline, 19 bytes in all.
    snprintf(expect, sizeof expect, "0x%016" PRIx64 "\n", a);
    EXPECT_EQ(text, expect);
    ASSERT_EQ(cu_get_node_id_1(&b), 0);
    EXPECT_EQ(a, b);
    // no temporary file is left beside it
    size_t entries = 0;
    // is_regular_file() adds 0 or 1, so folders are not counted.
    for (auto &e : fs::directory_iterator(fs::path(file_).parent_path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(NodeId, AnExistingFileIsRead)
{
    // No call has made the folder yet, and the stream below cannot create it.
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_) << "0x00000000deadbeef\n";
    uint64_t id = 0;
    ASSERT_EQ(cu_get_node_id_1(&id), 0);
    EXPECT_EQ(id, 0xdeadbeefu);
}

TEST_F(NodeId, ADamagedFileIsReportedAndLeftAlone)
{
    fs::create_directories(fs::path(file_).parent_path());
    // An empty file, text that is no number, the value zero, and too few digits.
    for (const char *content : {"", "garbage\n", "0x0000000000000000\n", "0x12345\n"}) {
        SCOPED_TRACE(content);
        std::ofstream(file_, std::ios::trunc) << content;
        // A value other than 0, to show that a failed call does not write its output.
        uint64_t id = 7;
        EXPECT_EQ(cu_get_node_id_1(&id), -1);
        EXPECT_EQ(id, 7u);
        EXPECT_EQ(thread_error_id(), CU_SYS_E_BADFILE);
        // The same bytes must still be there: a damaged file is neither repaired nor replaced by a
        // new identifier.
        EXPECT_EQ(read_text(file_), content);
    }
    EXPECT_EQ(cu_get_node_id_1(nullptr), -1);
    EXPECT_EQ(thread_error_id(), CU_SYS_E_ARG);
}

TEST_F(NodeId, AnUnwritableRootIsAnError)
{
    // the folder where the file belongs is a plain file
    fs::create_directories(fs::path(file_).parent_path().parent_path());
    // A plain file in the folder's place stops root as well, which permission bits would not do.
    std::ofstream(fs::path(file_).parent_path()) << "x";
    uint64_t id = 0;
    EXPECT_EQ(cu_get_node_id_1(&id), -1);
    EXPECT_EQ(thread_error_id(), CU_SYS_E_SYSTEM);
}

// Racing first callers in several processes (the cache is per process, so each child starts
// from the file) all end with the identifier that was written first.
TEST_F(NodeId, RacingFirstCallersAgree)
{
    // With four threads in each child, 48 first calls race.
    constexpr int kChildren = 12;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            uint64_t id = 0;
            // Threads start after the fork, so they compete inside one child while the children
            // compete over the file.
            std::vector<std::thread> threads;
            uint64_t ids[4] = {};
            for (int t = 0; t < 4; ++t) threads.emplace_back([&ids, t] { cu_get_node_id_1(&ids[t]); });
            for (auto &t : threads) t.join();
            id = ids[0];
            // 0 stands for a failed or differing call, since no valid identifier is 0. One such
            // child makes the checks on seen fail.
            for (uint64_t x : ids)
                if (x != id) id = 0;
            // Eight bytes are well below PIPE_BUF, so the writes of different children cannot mix.
            ssize_t w = write(fds[1], &id, sizeof id);
            // _exit ends the child here, without running the parent's destructors or the remaining
            // tests a second time.
            _exit(w == sizeof id ? 0 : 1);
        }
        kids.push_back(pid);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::set<uint64_t> seen;
    uint64_t id;
    while (read(fds[0], &id, sizeof id) == sizeof id) seen.insert(id);
    close(fds[0]);
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        // A child exits with 1 when its identifier was not written whole.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), 0u);
    // The parent has not asked under this root before, so its answer shows that the file holds
    // what the children reported.
    uint64_t mine = 0;
    ASSERT_EQ(cu_get_node_id_1(&mine), 0);
    EXPECT_EQ(mine, *seen.begin());
}

TEST(NodeIdText, Parsing)
{
    // Text is a std::string because one case has a zero byte in the middle. That text is 19 bytes
    // long, as a valid one with its newline is, so the byte itself must be the reason for refusal.
    // The final newline may be missing, but nothing may follow it.
    struct Case {
        std::string text;
        bool ok;
        uint64_t id;
    } cases[] = {
        {"0x0123456789abcdef\n", true, 0x0123456789abcdefull},
        {"0x0123456789ABCDEF", true, 0x0123456789abcdefull},
        {"0xffffffffffffffff\n", true, UINT64_MAX},
        {"0x0000000000000000\n", false, 0},
        {"0x0123456789abcde\n", false, 0},
        {"0x0123456789abcdef0", false, 0},
        {"0x0123456789abcdef\n\n", false, 0},
        {"0X0123456789abcdef\n", false, 0},
        {" 0x0123456789abcdef", false, 0},
        {"0x0123456789abcdeg\n", false, 0},
        {std::string("0x01234567\0" "9abcdef\n", 19), false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t id = 42;
        EXPECT_EQ(vn::cusys::parse_node_id(c.text.data(), c.text.size(), &id), c.ok);
        // A refused text must leave the 42 in place.
        EXPECT_EQ(id, c.ok ? c.id : 42u);
    }
}

}  // namespace
