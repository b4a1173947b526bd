// The common-utilities calls the daemon needs, in the daemon's own types.
#include <cstdio>
#include <cstring>

#include "kvqd_platform.h"
#include "vn/cu_sys.h"

int kvqd_cu_get_cluster_info(kvqd_cluster_info_t *info) {
  cu_cluster_info_t ci;
  int rc = cu_get_cluster_info_1(&ci);
  if (rc != 0) return rc;
  static_assert(sizeof info->cluster_id == sizeof ci.cluster_id, "cluster id field");
  static_assert(sizeof info->cluster_name == sizeof ci.cluster_name, "cluster name field");
  std::memcpy(info->cluster_id, ci.cluster_id, sizeof ci.cluster_id);
  std::memcpy(info->cluster_name, ci.cluster_name, sizeof ci.cluster_name);
  info->node_number = ci.node_number;
  return 0;
}

int kvqd_cu_rsrc_id_from_string(const char *text, uint32_t words[3]) {
  // Identifiers are written as dot-separated hexadecimal words.
  unsigned a = 0, b = 0, c = 0;
  char tail = 0;
  if (!text || std::sscanf(text, "%8x.%8x.%8x%c", &a, &b, &c, &tail) < 3) return 1;
  words[0] = a;
  words[1] = b;
  words[2] = c;
  return 0;
}
