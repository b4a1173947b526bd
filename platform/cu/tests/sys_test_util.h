// Shared by the system-helper tests.
#ifndef VN_CU_SYS_TEST_UTIL_H
#define VN_CU_SYS_TEST_UTIL_H

#include <cstdint>

#include "vn/cu_error.h"

// The id of the calling thread's current error (-1 when it cannot be read).
inline int32_t thread_error_id()
{
    cu_error_t *e = nullptr;
    if (cu_get_error_1(&e) != 0) return -1;
    int32_t id = e->cu_error_id;
    cu_rel_error_1(e);
    return id;
}

#endif
