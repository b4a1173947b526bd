/* Identity mapping: the identity map files, the translator contract of mechanism plug-ins and
 * the native rule matching. A plug-in's mpm_init registers its mechanism's translator with
 * idm__native_register_translator, which the programs that load plug-ins export.
 *
 * Results: 0 success, 4 bad argument, 6 memory, 15 user or group lookup, 21/23/30/36/37 map
 * files (see the map-file calls), 22 no translator, 31 bad identity, 32 entry bypassed,
 * 38 no map, 39 invalid rule. */
#ifndef VN_SEC_IDM_H
#define VN_SEC_IDM_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- map files ---------------------------------------------------------------------------- */
#define IDM_MAPFILE_COUNT 3
#define IDM_CACHEF_MAGIC 0x1dcde501u
#define IDM_LINE_MAX 1024 /* a line holds at most 1023 characters with its newline */

#define IDM_F_EXISTS 0x1u
#define IDM_F_INUSE 0x2u
#define IDM_F_GONE 0x4u
#define IDM_F_CHANGED 0x80000000u

/* Times are 64-bit seconds, so the record outlives 2038. */
typedef struct sec_idm_native_cachef_s {
  uint32_t sinc_magic;
  int32_t sinc_fcount;
  char *sinc_fname[IDM_MAPFILE_COUNT];
  uint32_t sinc_flags[IDM_MAPFILE_COUNT];
  int64_t sinc_fmtime[IDM_MAPFILE_COUNT];
  int64_t sinc_frtime[IDM_MAPFILE_COUNT];
} sec_idm_native_cachef_desc, *sec_idm_native_cachef_t;

typedef struct sec_idm_native_entry_s {
  int64_t time;
  uint32_t flags; /* 1: the entry denies a mapping */
  char *lhmap;
  char *rhmap;    /* NULL for a denial */
  int32_t crindex;
} sec_idm_native_entry_desc, *sec_idm_native_entry_t;

int idm__native_get_mapfile_names(sec_idm_native_cachef_t *rec);
int idm__native_test_mapfiles(sec_idm_native_cachef_t rec);
int idm__native_test_mapfiles_v1(sec_idm_native_cachef_t rec, int index, int overriding);
int idm__ready_mapfile(const char *path, int *fd, FILE **stream);
int idm__parse_mapfile(const char *mnemonic, const char *path, FILE *stream, int32_t *count,
                       sec_idm_native_entry_t *entries);
int idm__test_entry_mech(const char *mnemonic, const char *line);
int idm__read_mapfile_entries(const char *line, int32_t *count, sec_idm_native_entry_t *entries);
int idm__alloc_entries(int32_t count, sec_idm_native_entry_t *entries);
int idm__native_read_mapfiles(const char *mnemonic, sec_idm_native_cachef_t *rec, int32_t *count,
                              sec_idm_native_entry_t *entries);
void idm__native_release_entry_list(int32_t *count, sec_idm_native_entry_t *entries);
void idm__native_release_cachef(sec_idm_native_cachef_t *rec);

/* ---- translator records (the plug-in contract; field order fixed) ------------------------ */
typedef struct sec_idm_native_rule_s {
  uint32_t state; /* low 16 bits: 0 unchecked, 1 valid, else faults; high 16: wildcard token */
  char *rgy_type;
  char *rgy_name;
  int32_t count;
  char **tokens;
  sec_buffer_desc *mapping; /* NULL for a denial */
} sec_idm_native_rule_desc, *sec_idm_native_rule_t;

#define IDM_RULE_UNCHECKED 0u
#define IDM_RULE_VALID 1u
#define IDM_RULE_F_WILDCARD 0x2u
#define IDM_RULE_F_TOKENS 0x4u
#define IDM_RULE_F_RGY 0x8u
#define IDM_RULE_F_MAPPING 0x10u
#define IDM_RULE_F_REFUSED 0x20u

typedef struct sec_idm_native_id_s {
  char *rgy_type;
  char *rgy_name;
  int32_t count;
  char **tokens;
} sec_idm_native_id_desc, *sec_idm_native_id_t;

typedef int32_t (*sec_idm_native_translator)(sec_idm_native_entry_t entry, const char *netid,
                                             sec_idm_native_rule_t rule, sec_idm_native_id_t id);
typedef void (*sec_idm_native_cleanup)(sec_idm_native_rule_t rule, sec_idm_native_id_t id);

int idm__native_register_translator(const char *mnemonic, sec_idm_native_translator translator,
                                    sec_idm_native_cleanup cleanup);
/* The routines a mechanism registered: 0, 4 for a missing argument; both outputs NULL when
 * none was registered. */
int _sec_idm_get_translator(const char *mnemonic, sec_idm_native_translator *translator,
                            sec_idm_native_cleanup *cleanup);
int idm__native_map_identity(const char *mnemonic, const char *netid, sec_buffer_t mapping);
int idm__native_get_groups(const sec_buffer_desc *user, int32_t *count, sec_buffer_desc **groups);
int idm__native_apply_rule(sec_idm_native_rule_t rule, sec_idm_native_id_t id, sec_buffer_t mapping);
int idm__native_check_rule(sec_idm_native_rule_t rule);
int idm__native_check_id(sec_idm_native_id_t id);
int idm__native_match_rgy(const char *pattern, const char *value);
int idm__native_match_token(const char *pattern, const char *value);
int idm__strncmpr(const char *first, const char *second, size_t n);
int idm__native_get_mapping(sec_idm_native_rule_t rule, sec_idm_native_id_t id, sec_buffer_t mapping);
void idm__release_buffer(sec_buffer_t buf);

#ifdef __cplusplus
}
#endif
#endif
