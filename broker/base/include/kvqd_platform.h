/* Common-utilities calls the daemon needs, in its own types: cluster information (from the
 * domain files: a node whose files cannot be read is in no cluster, "IW") and
 * resource-identifier parsing. */
#ifndef KVQD_PLATFORM_H
#define KVQD_PLATFORM_H

#include <stdint.h>

#include "kvqd_env.h"

/* 0, or non-zero with the thread's error set. */
int kvqd_cu_get_cluster_info(kvqd_cluster_info_t *info);
/* The first three 32-bit words of a resource identifier text. 0, or non-zero. */
int kvqd_cu_rsrc_id_from_string(const char *text, uint32_t words[3]);

#endif
