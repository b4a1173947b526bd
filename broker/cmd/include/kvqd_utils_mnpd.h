/* kvqd_utils (peer-domain views): the command library's forms of the class-definition
 * loader's calls into the node-list maps and the preferred-node cache. The daemon core reaches
 * them through the hooks of kvqd_peer.h (assign_nodes_to_nlms_hook,
 * update_mnpd_pnc_with_new_pd_hook), which the daemon installs at start; the names the loader
 * and the domain layer call stay in the core and forward. Main thread only. */
#ifndef KVQD_UTILS_MNPD_H
#define KVQD_UTILS_MNPD_H

#include <stdint.h>

#include "kvqd_mnpd.h"

/* Adds every node of the domain's table to the class's node-list map for the domain's mode;
 * nothing before the class definitions are loaded. */
void cmd_assign_nodes_to_nlms(cluster_domain_info_t *d, uint16_t class_id);
/* Widens the preferred-node cache when a domain id reaches its capacity; 65535 rebuilds it at
 * the same capacity for reloaded class definitions. Rows keep their entries. */
void cmd_update_mnpd_pnc_with_new_pd(uint16_t pd_id);
/* Frees the cache and unhooks every class's row (tests, reloads). */
void free_mnpd_pnc(void);

#endif
