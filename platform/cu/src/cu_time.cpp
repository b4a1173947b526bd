// Clocks and the high-resolution counter. The counter is the monotonic clock in nanoseconds:
// it never goes back, is the same on every processor, and its rate is known exactly.
#include <cerrno>
#include <ctime>
#include <sys/time.h>

#include "cu_types_err.h"
#include "vn/cu_sys.h"

using namespace vn::cusys;

namespace {
constexpr uint64_t kNanosPerSecond = 1000000000ull;
}

extern "C" {

int cu_gettimeofday_1(struct timeval *tv)
{
    if (tv == nullptr) {
        errno = EINVAL;
        fail_arg("cu_gettimeofday_1");
        return -1;
    }
    if (gettimeofday(tv, nullptr) != 0) {
        fail_system("cu_gettimeofday_1", "gettimeofday", errno);
        return -1;
    }
    return 0;
}

int cu_get_current_time_1(struct timespec *ts)
{
    if (ts == nullptr) {
        errno = EINVAL;
        fail_arg("cu_get_current_time_1");
        return -1;
    }
    if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
        fail_system("cu_get_current_time_1", "clock_gettime", errno);
        return -1;
    }
    return 0;
}

uint64_t cu_get_ctr_1(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t cu_get_procspeed_1(void) { return kNanosPerSecond; }

int cu_cvt_time_1(uint64_t ticks, uint64_t ticks_per_second, struct timespec *out)
{
    if (out == nullptr || ticks_per_second == 0) {
        fail_arg("cu_cvt_time_1");
        return -1;
    }
    uint64_t rest = ticks % ticks_per_second;
    // rest * 1e9 can pass 64 bits for rates above about 18 GHz.
    auto nanos = static_cast<unsigned __int128>(rest) * kNanosPerSecond / ticks_per_second;
    out->tv_sec = static_cast<time_t>(ticks / ticks_per_second);
    out->tv_nsec = static_cast<long>(nanos);
    return 0;
}

}  // extern "C"
