/* Common-utilities calls the daemon needs that the utilities layer does not offer yet:
 * cluster information and resource-identifier parsing. Until it does, kvqd_platform.cpp
 * answers for a node in no cluster. Replace the bodies, not the callers. */
#ifndef KVQD_PLATFORM_H
#define KVQD_PLATFORM_H

#include <stdint.h>

#include "kvqd_env.h"

/* 0, or non-zero with the thread's error set. */
int kvqd_cu_get_cluster_info(kvqd_cluster_info_t *info);
/* The first three 32-bit words of a resource identifier text. 0, or non-zero. */
int kvqd_cu_rsrc_id_from_string(const char *text, uint32_t words[3]);

#endif
