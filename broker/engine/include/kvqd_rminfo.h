/* kvq_rminfo: the resource managers' definition files "/usr/sbin/vorn/cfg/rmdefs/%s.mdef".
 *
 * A file holds one ResourceManager stanza of attribute lines. The reader never logs; its
 * caller (the class-definition loader) logs a non-zero code. */
#ifndef KVQD_RMINFO_H
#define KVQD_RMINFO_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cdef.h"

#define KVQ_RMDEF_DIR "/usr/sbin/vorn/cfg/rmdefs"

/* Property keywords of the Properties attribute (bits of rm_props). */
#define RM_PROP_MKDIRS 0x001
#define RM_PROP_AUTOSTART 0x002
#define RM_PROP_REQ_CLCFG 0x004
#define RM_PROP_ONLINE_COND 0x008 /* not a keyword: the start condition says "online" */
#define RM_PROP_REQ_IP 0x010
#define RM_PROP_REQ_PEER_NODE 0x020
#define RM_PROP_REQ_MANAGED_NODE 0x040
#define RM_PROP_REQ_MCP_NODE 0x080
#define RM_PROP_EXPLICIT_SUSPEND 0x100
#define RM_PROP_IMPLICIT_SUSPEND 0x200

/* Return codes of kvq_get_rm_info. */
enum {
  RMI_OK = 0,
  RMI_NO_MEMORY = 1,
  RMI_OPEN = 2,
  RMI_SECOND_STANZA = 3,
  RMI_NO_STANZA = 4,
  RMI_NO_EQUALS = 5,
  RMI_UNKNOWN_ATTR = 6,
  RMI_BAD_STANZA = 7,
  RMI_EMPTY_VALUE = 8,
  RMI_ATTR_TWICE = 9,
  RMI_BAD_VALUE = 10,
  RMI_UNKNOWN_KEYWORD = 11,
  RMI_KEYWORD_TWICE = 12,
  RMI_QUOTE = 13,
  RMI_MISSING = 14,
};

/* Reads the definition of manager `name`. 0 with *out set (free with kvq_free_rm_info), 0
 * with *out null when there is no file, else a code with *err filled. The error name stays
 * valid until the next call. A name that is not one file name (empty, ".", "..", or holding a
 * "/") is not opened: code 2 with EINVAL. */
int kvq_get_rm_info(const char *name, rsrc_manager_t **out, kvq_rminfo_err_t *err);
/* The same over a file's bytes already read (tests, fuzzing). */
int kvq_parse_rm_info(const char *name, const uint8_t *data, size_t len, rsrc_manager_t **out,
                      kvq_rminfo_err_t *err);
void kvq_free_rm_info(rsrc_manager_t *rec);

/* Largest definition file read (a definition is a few lines). */
#define KVQ_RMDEF_MAX_SIZE (1024u * 1024u)

#endif
