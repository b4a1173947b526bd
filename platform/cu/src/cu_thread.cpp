// Thread stack sizes.
#include <climits>
#include <pthread.h>
#include <unistd.h>

#include "vn/cu_sys.h"

extern "C" size_t cu_pick_thread_stacksize_1(size_t requested)
{
    if (requested == 0) {
        pthread_attr_t attr;
        size_t dflt = 0;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &dflt);
            pthread_attr_destroy(&attr);
        }
        return dflt;
    }
    // The figures callers pass were chosen for 4-byte words and pointers; frames here hold
    // twice as many bytes for the same work.
    constexpr size_t kScale = sizeof(void *) / 4;
    size_t want = requested > SIZE_MAX / kScale ? SIZE_MAX / kScale : requested * kScale;
    long min = sysconf(_SC_THREAD_STACK_MIN);
    size_t floor = min > 0 ? static_cast<size_t>(min) : 16384;
    if (want < floor) want = floor;
    long page = sysconf(_SC_PAGESIZE);
    size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    if (want > SIZE_MAX - p) return SIZE_MAX - (SIZE_MAX % p) - p;
    return (want + p - 1) / p * p;
}
