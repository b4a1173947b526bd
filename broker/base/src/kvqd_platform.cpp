// The common-utilities calls the daemon needs, in the daemon's own types.
#include <cstdio>
#include <cstring>

#include "kvqd_platform.h"
#include "vn/cu_rsrc.h"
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
  // Identifiers are written as dot-separated hexadecimal words, as the three words' 24
  // hexadecimal digits in a row, or as a peer domain's identifier (22 base-62 characters of
  // a handle's four id words, cu_rsrc_id_to_string_1): its first three words are the daemon's,
  // the fourth (the handle's uniqueness) is not kept.
  if (!text) return 1;
  if (std::strlen(text) == CU_RSRC_ID_STRING_LEN && !std::strchr(text, '.')) {
    uint32_t id[4];
    if (cu_rsrc_id_from_string_1(text, id) != 0) return 1;
    words[0] = id[0];
    words[1] = id[1];
    words[2] = id[2];
    return 0;
  }
  unsigned a = 0, b = 0, c = 0;
  char tail = 0;
  if (std::sscanf(text, "%8x.%8x.%8x%c", &a, &b, &c, &tail) >= 3) {
    words[0] = a;
    words[1] = b;
    words[2] = c;
    return 0;
  }
  if (std::strlen(text) != 24) return 1;
  for (int w = 0; w < 3; ++w) {
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) {
      const char ch = text[w * 8 + k];
      const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (d < 0) return 1;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    words[w] = v;
  }
  return 0;
}
