// Stand-ins for the common-utilities cluster calls: this node belongs to no cluster ("IW").
#include <cstdio>
#include <cstring>

#include "kvqd_platform.h"

int kvqd_cu_get_cluster_info(kvqd_cluster_info_t *info) {
  std::memset(info, 0, sizeof *info);
  std::snprintf(info->cluster_name, sizeof info->cluster_name, "%s", "IW");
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
