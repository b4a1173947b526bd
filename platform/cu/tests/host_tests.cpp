// Host lookups, on loopback names and addresses only.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys_test_util.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"

namespace {

// Checks lookups by name and by address against fixed loopback values. A successful lookup hands
// back a hostent through a pointer that the cases start at null, and first_address turns its first
// address into text so that IPv4 and IPv6 results compare in the same way. Rejected calls are
// checked by return code. The last case runs eight threads at once, half on one name and half on
// another, and counts entries that came back mixed.
std::string first_address(const hostent *he)
{
    char text[INET6_ADDRSTRLEN] = "";
    // The address list ends with a null pointer, so an empty list gives an empty string here and
    // inet_ntop is not handed a null address.
    if (he->h_addr_list[0] == nullptr) return "";
    inet_ntop(he->h_addrtype, he->h_addr_list[0], text, sizeof text);
    return text;
}

TEST(HostByName, LoopbackNamesAndLiterals)
{
    struct Case {
        const char *name;
        const char *official;
        int family;
        const char *addr;
    } cases[] = {
        {"localhost", "localhost", AF_INET, "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1", AF_INET, "127.0.0.1"},
        // no IPv4 address at all: the IPv6 one is given
        {"::1", "::1", AF_INET6, "::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hostent *he = nullptr;
        // A fatal check, because the lines below read through he.
        ASSERT_EQ(cu_gethostbyname_1(c.name, &he), CU_HOST_OK);
        ASSERT_NE(he, nullptr);
        EXPECT_STREQ(he->h_name, c.official);
        EXPECT_EQ(he->h_addrtype, c.family);
        // Lengths are in bytes: 4 for an IPv4 address, 16 for an IPv6 one.
        EXPECT_EQ(he->h_length, c.family == AF_INET ? 4 : 16);
        EXPECT_EQ(first_address(he), c.addr);
        ASSERT_NE(he->h_aliases, nullptr);
    }
}

TEST(HostByName, BadArguments)
{
    hostent *he = nullptr;
    // 2000 characters is far past the 253 that a DNS name can have.
    std::string too_long(2000, 'a');
    EXPECT_EQ(cu_gethostbyname_1(nullptr, &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyname_1("", &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyname_1(too_long.c_str(), &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyname_1("localhost", nullptr), CU_HOST_BAD_ARG);
    EXPECT_EQ(thread_error_id(), CU_SYS_E_ARG);
    // The first three calls were given this pointer, and a refused lookup must leave it as it was.
    EXPECT_EQ(he, nullptr);
}

TEST(HostByAddr, LoopbackAndBadArguments)
{
    in_addr a4;
    inet_pton(AF_INET, "127.0.0.1", &a4);
    hostent *he = nullptr;
    ASSERT_EQ(cu_gethostbyaddr_1(&a4, 4, AF_INET, &he), CU_HOST_OK);
    EXPECT_STREQ(he->h_name, "localhost");
    EXPECT_EQ(first_address(he), "127.0.0.1");
    EXPECT_EQ(he->h_addr_list[1], nullptr);

    // Length and family must agree: 16 is wrong for AF_INET, 4 is wrong for AF_INET6, and AF_UNIX
    // is refused whatever the length.
    EXPECT_EQ(cu_gethostbyaddr_1(&a4, 16, AF_INET, &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyaddr_1(&a4, 4, AF_INET6, &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyaddr_1(&a4, 4, AF_UNIX, &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyaddr_1(nullptr, 4, AF_INET, &he), CU_HOST_BAD_ARG);
    EXPECT_EQ(cu_gethostbyaddr_1(&a4, 4, AF_INET, nullptr), CU_HOST_BAD_ARG);
}

// Every thread has its own entry: a lookup in one thread never changes what another holds.
TEST(HostByName, EntriesBelongToTheirThread)
{
    // Workers count failures here instead of asserting; it is atomic because eight threads add to
    // it.
    std::atomic<int> bad{0};
    auto worker = [&bad](const char *name, const char *expect) {
        for (int i = 0; i < 300; ++i) {
            hostent *he = nullptr;
            if (cu_gethostbyname_1(name, &he) != CU_HOST_OK) {
                ++bad;
                continue;
            }
            // Giving up the processor between the lookup and the reading lets another thread do
            // its own lookup, so a shared entry would show the wrong name.
            std::this_thread::yield();
            if (strcmp(he->h_name, expect) != 0 || first_address(he) != "127.0.0.1") ++bad;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(worker, "localhost", "localhost");
        threads.emplace_back(worker, "127.0.0.1", "127.0.0.1");
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
