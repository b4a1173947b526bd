// Locales, code-set converters, clocks, code levels and thread stacks.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <chrono>
#include <unistd.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys_test_util.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"

using namespace std::string_literals;

namespace {

// ---- locale names ---------------------------------------------------------------------------

TEST(Utf8Locale, NamesTakeTheUtf8CodeSet)
{
    // The code set is whatever stands between the dot and the @ modifier. It is replaced or
    // inserted, and the modifier stays last: "de_DE@euro" gains ".UTF-8" in the middle. "POSIX"
    // comes back under its other name, "C".
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"de_DE.ISO-8859-1@euro", "de_DE.UTF-8@euro"},
        {"de_DE@euro", "de_DE.UTF-8@euro"},
        {"en_US", "en_US.UTF-8"},
        {"ja_JP.eucJP", "ja_JP.UTF-8"},
        {"fr_FR.utf8", "fr_FR.UTF-8"},
        {"de", "de.UTF-8"},
        {"C", "C.UTF-8"},
        {"POSIX", "C.UTF-8"},
        {"C.UTF-8", "C.UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char *out = nullptr;
        // A fatal check, because the lines below read and release the string that a successful
        // call hands over.
        ASSERT_EQ(cu_get_utf8_locale_1(c.in, &out), 0);
        EXPECT_STREQ(out, c.out);
        cu_rel_utf8_locale_1(out);
    }
}

TEST(Utf8Locale, NamesWithoutAUtf8FormAreRefused)
{
    // One character over the limit, so the length check itself is exercised with characters that
    // are otherwise acceptable.
    std::string long_name(CU_LOCALE_NAME_MAX + 1, 'a');
    const char *cases[] = {nullptr, "", "../../etc", "de/DE", ".UTF-8", "@euro", "en US", "en\n",
                           "en\x7f", long_name.c_str()};
    for (const char *c : cases) {
        SCOPED_TRACE(c ? c : "(null)");
        // A marker address that is never dereferenced. Finding it unchanged after the call shows
        // that a refused name leaves the caller's pointer alone, where a null start value could
        // not tell "untouched" from "set to null".
        char *out = reinterpret_cast<char *>(0x1);
        EXPECT_EQ(cu_get_utf8_locale_1(c, &out), -1);
        EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
        EXPECT_EQ(thread_error_id(), CU_SYS_E_ARG);
    }
    EXPECT_EQ(cu_get_utf8_locale_1("C", nullptr), -1);
}

// The environment's locale variables, saved and put back around each case.
class LocaleEnv : public ::testing::Test {
  protected:
    // The order matters: saved_ is filled in this order and TearDown pairs the two by index.
    static constexpr const char *kVars[] = {"LC_ALL",      "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
                                            "LC_MONETARY", "LC_MESSAGES", "LANG"};
    void SetUp() override
    {
        // A variable that was unset is kept as nullopt, apart from one set to the empty string, so
        // TearDown can restore either state exactly. Clearing them all gives each case a known
        // start, whatever the shell exported.
        for (const char *v : kVars) {
            const char *val = getenv(v);
            saved_.push_back(val ? std::optional<std::string>(val) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setenv(kVars[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kVars[i]);
        }
        // Environment changes do not alter a locale already in force, so the process locale is
        // reset separately. Otherwise a case's setlocale call would carry over into later tests.
        setlocale(LC_ALL, "C");
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnv, PrepareDropsOnlyVariablesNamingMissingLocales)
{
    // LC_ALL outranks the other variables, so a missing locale here would spoil every category.
    // Two of the four values name missing locales, hence the result 2 below, and the two usable
    // ones must survive.
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    setenv("LC_MESSAGES", "yy_NOPE", 1);
    setenv("LC_CTYPE", "C.UTF-8", 1);
    setenv("LANG", "C", 1);
    EXPECT_EQ(cu_prepare_locale_1(), 2);
    EXPECT_EQ(getenv("LC_ALL"), nullptr);
    EXPECT_EQ(getenv("LC_MESSAGES"), nullptr);
    EXPECT_STREQ(getenv("LC_CTYPE"), "C.UTF-8");
    EXPECT_STREQ(getenv("LANG"), "C");
    // Without the preparation this would fail and leave every category at "C".
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    // A second run finds nothing left to drop, so the count is 0 and the call can be repeated
    // without further effect.
    EXPECT_EQ(cu_prepare_locale_1(), 0);
}

TEST_F(LocaleEnv, InfoReportsEveryCategoryAndTheCodeSet)
{
    // LC_CTYPE alone is set. SetUp removed LANG and the rest, so the other categories fall back to
    // "C", which lets the test see that categories are reported separately.
    setenv("LC_CTYPE", "C.UTF-8", 1);
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr);
    cu_locale_info_t *li = nullptr;
    ASSERT_EQ(cu_get_locale_info_1(&li), 0);
    EXPECT_STREQ(li->li_category[LC_CTYPE], "C.UTF-8");
    EXPECT_STREQ(li->li_category[LC_MESSAGES], "C");
    EXPECT_STREQ(li->li_codeset, "UTF-8");
    cu_rel_locale_info_1(li);
    EXPECT_EQ(cu_get_locale_info_1(nullptr), -1);
    EXPECT_EQ(thread_error_id(), CU_SYS_E_ARG);
}

// ---- code-set conversion ------------------------------------------------------------------

struct ConvCase {
    const char *what;
    const char *codeset;
    // Without CU_ICONV_FROM_UTF8 the conversion runs from codeset to UTF-8; with it, the other way
    // round.
    int flags;
    std::string in;
    int rc;
    // Compared for CU_ICONV_OK alone; the failing rows leave it empty.
    std::string out;
};

TEST(Iconv, ConversionsAndTheirResultCodes)
{
    // The s suffix keeps the literal's full length, so "ab\0"s is three bytes and the NUL reaches
    // the converter. For the character beyond the basic plane, U+1F600 less 0x10000 is 0xF600,
    // which splits into the UTF-16 units D83D and DE00, stored low byte first as 3d d8 00 de.
    const ConvCase cases[] = {
        {"latin-1 to UTF-8", "ISO-8859-1", 0, "\xe9t\xe9"s, CU_ICONV_OK, "\xc3\xa9t\xc3\xa9"s},
        {"the counted NUL is converted", "ISO-8859-1", 0, "ab\0"s, CU_ICONV_OK, "ab\0"s},
        {"empty input", "ISO-8859-1", 0, ""s, CU_ICONV_OK, ""s},
        {"UTF-8 to latin-1", "ISO-8859-1", CU_ICONV_FROM_UTF8, "\xc3\xa9"s, CU_ICONV_OK, "\xe9"s},
        {"invalid UTF-8 byte", "ISO-8859-1", CU_ICONV_FROM_UTF8, "a\xff"s, CU_ICONV_INVALID, ""s},
        {"overlong UTF-8", "ISO-8859-1", CU_ICONV_FROM_UTF8, "\xc0\xaf"s, CU_ICONV_INVALID, ""s},
        {"UTF-8 surrogate", "UTF-16LE", CU_ICONV_FROM_UTF8, "\xed\xa0\x80"s, CU_ICONV_INVALID, ""s},
        {"not representable", "ASCII", CU_ICONV_FROM_UTF8, "\xc3\xa9"s, CU_ICONV_INVALID, ""s},
        {"input ends inside a character", "ISO-8859-1", CU_ICONV_FROM_UTF8, "a\xc3"s, CU_ICONV_INCOMPLETE, ""s},
        {"beyond the basic plane", "UTF-16LE", CU_ICONV_FROM_UTF8, "\xf0\x9f\x98\x80"s, CU_ICONV_OK,
         "\x3d\xd8\x00\xde"s},
        {"beyond the basic plane refused from UTF-8", "UTF-16LE", CU_ICONV_FROM_UTF8 | CU_ICONV_UTF8_BMP_ONLY,
         "\xf0\x9f\x98\x80"s, CU_ICONV_INVALID, ""s},
        {"beyond the basic plane refused to UTF-8", "UTF-16LE", CU_ICONV_UTF8_BMP_ONLY, "\x3d\xd8\x00\xde"s,
         CU_ICONV_INVALID, ""s},
        {"basic plane passes the limit", "UTF-16LE", CU_ICONV_UTF8_BMP_ONLY | CU_ICONV_UTF8_NOT_MODIFIED,
         "\xe9\x00"s, CU_ICONV_OK, "\xc3\xa9"s},
        {"stateful code set closes its shift", "ISO-2022-JP", CU_ICONV_FROM_UTF8, "\xe6\x97\xa5"s, CU_ICONV_OK,
         "\x1b$BF|\x1b(B"s},
    };
    for (const ConvCase &c : cases) {
        SCOPED_TRACE(c.what);
        cu_iconv_t *h = nullptr;
        ASSERT_EQ(cu_iconv_open_1(c.codeset, c.flags, &h), CU_ICONV_OK);
        char *out = nullptr;
        // An arbitrary marker, checked again on the failure path to show that the length is not
        // written when the conversion fails.
        size_t out_len = 12345;
        EXPECT_EQ(cu_iconv_str_1(h, 0, c.in.data(), c.in.size(), &out, &out_len), c.rc);
        if (c.rc == CU_ICONV_OK) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, out_len), c.out);
            // Four zero bytes follow the result and are not counted in out_len. That terminates
            // the text even in a code set with four-byte units such as UTF-32.
            EXPECT_EQ(memcmp(out + out_len, "\0\0\0\0", 4), 0);
            free(out);
        } else {
            // No partial output is handed back, even when valid characters came before the bad
            // byte, as in "a\xff". There is nothing to free on this path.
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(out_len, 12345u);
            EXPECT_EQ(thread_error_id(), CU_SYS_E_ICONV);
        }
        EXPECT_EQ(cu_iconv_close_1(h), CU_ICONV_OK);
    }
}

TEST(Iconv, OpenAndCallErrors)
{
    // Another marker: the four failing opens that follow must leave the caller's handle as it was,
    // which is checked once after the last of them.
    cu_iconv_t *h = reinterpret_cast<cu_iconv_t *>(0x1);
    EXPECT_EQ(cu_iconv_open_1("NO-SUCH-CODE-SET", 0, &h), CU_ICONV_UNSUPPORTED);
    EXPECT_EQ(cu_iconv_open_1(nullptr, 0, &h), CU_ICONV_INVALID);
    EXPECT_EQ(cu_iconv_open_1("", 0, &h), CU_ICONV_INVALID);
    EXPECT_EQ(cu_iconv_open_1("ASCII", 0x100, &h), CU_ICONV_INVALID);
    EXPECT_EQ(h, reinterpret_cast<cu_iconv_t *>(0x1));
    EXPECT_EQ(cu_iconv_open_1("ASCII", 0, nullptr), CU_ICONV_INVALID);

    // This open replaces the marker with a real converter, so each call below fails because of its
    // one bad argument and not because of the handle.
    ASSERT_EQ(cu_iconv_open_1("ASCII", CU_ICONV_SYS_CODESET, &h), CU_ICONV_OK);
    char *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(cu_iconv_str_1(h, 1, "a", 1, &out, &len), CU_ICONV_INVALID);
    EXPECT_EQ(cu_iconv_str_1(h, 0, nullptr, 1, &out, &len), CU_ICONV_INVALID);
    EXPECT_EQ(cu_iconv_str_1(h, 0, "a", 1, nullptr, &len), CU_ICONV_INVALID);
    EXPECT_EQ(cu_iconv_str_1(nullptr, 0, "a", 1, &out, &len), CU_ICONV_INVALID);
    cu_iconv_close_1(h);
    // Closing null succeeds, so cleanup code need not test the handle first.
    EXPECT_EQ(cu_iconv_close_1(nullptr), CU_ICONV_OK);
}

TEST(Iconv, ALongInputGrowsTheOutput)
{
    // UTF-8 to UTF-32 with its byte-order mark: 4 bytes per input byte plus 4.
    cu_iconv_t *h = nullptr;
    ASSERT_EQ(cu_iconv_open_1("UTF-32", CU_ICONV_FROM_UTF8, &h), CU_ICONV_OK);
    std::string in(100000, 'x');
    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(cu_iconv_str_1(h, 0, in.data(), in.size(), &out, &len), CU_ICONV_OK);
    // 100000 input bytes give 400004 output bytes, so an output buffer sized from the input length
    // has to grow on the way.
    EXPECT_EQ(len, in.size() * 4 + 4);
    free(out);
    cu_iconv_close_1(h);
}

// One converter of a stateful code set shared by many threads: without the converter's own
// lock the shift states of concurrent calls mix and the output is garbled.
TEST(Iconv, OneConverterServesManyThreads)
{
    cu_iconv_t *h = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-2022-JP", CU_ICONV_FROM_UTF8, &h), CU_ICONV_OK);
    // ASCII and Japanese runs alternate, so the output has to shift into the two-byte set and back
    // twice. A shift state disturbed by another thread would then show up in the bytes.
    const std::string in = "a\xe6\x97\xa5\xe6\x9c\xac b\xe8\xaa\x9e c";
    char *ref = nullptr;
    size_t ref_len = 0;
    // The expected bytes come from a call made before any thread starts, when nothing can
    // interfere with it.
    ASSERT_EQ(cu_iconv_str_1(h, 0, in.data(), in.size(), &ref, &ref_len), CU_ICONV_OK);
    const std::string expected(ref, ref_len);
    free(ref);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                char *out = nullptr;
                size_t len = 0;
                // The comparison runs after a successful conversion alone, so a null out is never
                // turned into a string. On failure out is still null, which free accepts.
                if (cu_iconv_str_1(h, 0, in.data(), in.size(), &out, &len) != CU_ICONV_OK ||
                    std::string(out, len) != expected)
                    ++bad;
                free(out);
            }
        });
    // All threads must have finished before the converter they share is closed.
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    cu_iconv_close_1(h);
}

TEST(Iconv, Utf8Settings)
{
    EXPECT_EQ(cu_utf8_is_assumed_1(), 0);
    EXPECT_EQ(cu_utf8_is_not_modified_1(), 1);
    EXPECT_EQ(cu_utf8_is_limited_to_bmp_1(), 0);
}

// ---- clocks ----------------------------------------------------------------------------------

TEST(Clock, TickConversion)
{
    // Whole seconds are ticks / rate, and the remainder is scaled to nanoseconds: 3 ticks at rate
    // 2 give 1 s and 1 * 1e9 / 2 = 500000000 ns. Fractions are cut, not rounded: 59999999999 at
    // 30000000000 stays at 999999999 ns and does not carry into the next second.
    struct Case {
        uint64_t ticks, rate;
        long sec, nsec;
    } cases[] = {
        {1500000000, 1000000000, 1, 500000000},
        {0, 1000000000, 0, 0},
        {3, 2, 1, 500000000},
        {999, 1000, 0, 999000000},
        // the remainder times 1e9 passes 64 bits at this rate
        {59999999999ull, 30000000000ull, 1, 999999999},
        {UINT64_MAX, UINT64_MAX, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ticks);
        timespec ts{};
        ASSERT_EQ(cu_cvt_time_1(c.ticks, c.rate, &ts), 0);
        EXPECT_EQ(ts.tv_sec, c.sec);
        EXPECT_EQ(ts.tv_nsec, c.nsec);
    }
    timespec ts{};
    // A rate of 0 would mean a division by zero, so it is refused like a null result pointer.
    EXPECT_EQ(cu_cvt_time_1(5, 0, &ts), -1);
    EXPECT_EQ(cu_cvt_time_1(5, 1, nullptr), -1);
}

TEST(Clock, CounterMovesForwardAtTheReportedRate)
{
    const uint64_t rate = cu_get_procspeed_1();
    ASSERT_NE(rate, 0u);
    uint64_t a = cu_get_ctr_1();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t b = cu_get_ctr_1();
    // Fatal because the subtraction below is unsigned: a counter that ran backwards would become a
    // huge interval.
    ASSERT_GT(b, a);
    timespec d{};
    ASSERT_EQ(cu_cvt_time_1(b - a, rate, &d), 0);
    double secs = d.tv_sec + d.tv_nsec / 1e9;
    // The sleep is 20 ms. The lower bound leaves 1 ms for inaccuracy in the reported rate, and the
    // wide upper bound tolerates a loaded machine while still catching a rate that is wrong by
    // orders of magnitude.
    EXPECT_GE(secs, 0.019);
    EXPECT_LT(secs, 5.0);
}

TEST(Clock, TimeOfDay)
{
    timeval tv{};
    timespec ts{};
    ASSERT_EQ(cu_gettimeofday_1(&tv), 0);
    ASSERT_EQ(cu_get_current_time_1(&ts), 0);
    // The clocks are read one after another, so a second boundary may fall between the reads; two
    // seconds of slack absorb that.
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - time(nullptr)), 2);
    EXPECT_LE(std::llabs(static_cast<long long>(ts.tv_sec) - tv.tv_sec), 2);
    EXPECT_EQ(cu_gettimeofday_1(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cu_get_current_time_1(nullptr), -1);
}

// ---- code levels ---------------------------------------------------------------------------

TEST(CodeLevel, ComparisonFieldByField)
{
    // In the row with 300 and 44, 300 cut to a byte is 44 and would compare as equal. In the
    // 0xffffffff row, a signed difference would be -1 and give the wrong sign.
    struct Case {
        cu_vrmf_t a, b;
        int sign;
    } cases[] = {
        {{2, 4, 5, 0}, {2, 4, 5, 0}, 0},
        {{2, 4, 5, 0}, {2, 4, 5, 3}, -1},
        {{2, 4, 6, 0}, {2, 4, 5, 255}, 1},
        {{2, 3, 0, 10}, {2, 3, 1, 0}, -1},
        {{3, 0, 0, 0}, {2, 255, 255, 255}, 1},
        // fields wider than a byte must not wrap when compared
        {{2, 300, 0, 0}, {2, 44, 0, 0}, 1},
        {{0, 0, 0, 0xffffffffu}, {0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        // Just the sign of the result is relied on, so it is reduced to -1, 0 or 1. The swapped
        // call must give the opposite sign.
        int r = cu_cmp_vorn_versions_1(&c.a, &c.b);
        int back = cu_cmp_vorn_versions_1(&c.b, &c.a);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.cu_version << "." << c.a.cu_release;
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
    cu_vrmf_t v{2, 5, 0, 0};
    // A null level sorts before any real one, and two nulls are equal, so a missing level can be
    // compared without a separate test.
    EXPECT_LT(cu_cmp_vorn_versions_1(nullptr, &v), 0);
    EXPECT_GT(cu_cmp_vorn_versions_1(&v, nullptr), 0);
    EXPECT_EQ(cu_cmp_vorn_versions_1(nullptr, nullptr), 0);
}

TEST(CodeLevel, InstalledVersionIsFourDottedFields)
{
    const char *v = cu_get_version_1();
    ASSERT_NE(v, nullptr);
    unsigned f[4];
    char extra;
    // The trailing %c is there to fail: a count of 4 means nothing follows the fourth number, not
    // even a newline, while 5 would reveal extra text.
    ASSERT_EQ(sscanf(v, "%u.%u.%u.%u%c", &f[0], &f[1], &f[2], &f[3], &extra), 4) << v;
    for (unsigned x : f) EXPECT_LE(x, 255u);
}

// ---- thread stacks -------------------------------------------------------------------------

void *touch_stack(void *)
{
    // Writing to both ends touches the full 64 KiB, so a stack that is too small crashes the
    // thread. The volatile qualifier keeps the compiler from dropping the writes.
    volatile char buf[64 * 1024];
    buf[0] = 1;
    buf[sizeof buf - 1] = 1;
    return nullptr;
}

TEST(ThreadStack, PickedSizesAreUsable)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t min = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
    struct Case {
        // The lower bound doubles with 8-byte pointers: 102400 must yield at least 204800. For
        // 100001 the bound is 200002, and the page check then lifts it to 200704 with 4096-byte
        // pages. The SIZE_MAX row catches rounding that wraps round to a small size.
        size_t requested, at_least;
    } cases[] = {
        {1, min},
        {102400, 102400 * (sizeof(void *) / 4)},
        {100001, 100001 * (sizeof(void *) / 4)},
        {SIZE_MAX, SIZE_MAX / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        size_t s = cu_pick_thread_stacksize_1(c.requested);
        EXPECT_GE(s, c.at_least);
        EXPECT_EQ(s % page, 0u);
    }
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    size_t dflt = 0;
    pthread_attr_getstacksize(&attr, &dflt);
    // A request of 0 means no preference and gives the size a fresh attribute object carries.
    EXPECT_EQ(cu_pick_thread_stacksize_1(0), dflt);
    // The picked size has to be accepted by the thread library and then carry a real thread, which
    // the arithmetic checks above cannot show.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, cu_pick_thread_stacksize_1(102400)), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, touch_stack, nullptr), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace
