/* The service map of version two ("vncas_hba2.map": which user a service's processes run as)
 * and the conversion of the time-to-live setting. The map is built once at start, before any
 * worker runs, and only read afterwards. */
#ifndef VN_HBA2_SVCMAP_H
#define VN_HBA2_SVCMAP_H

#include <stddef.h>

extern "C" {

#define HBA2_C_MAP_OVERRIDE "/var/vn/cfg/vncas_hba2.map"
#define HBA2_C_MAP_DEFAULT "/usr/sbin/vorn/cfg/vncas_hba2.map"

typedef struct hba2_svcmap_entry_s {
  char *service;
  char *user; /* null: the name maps to itself */
} hba2_svcmap_entry_desc;

typedef struct hba2_svcmap_list_s {
  int count;
  hba2_svcmap_entry_desc *entries;
} hba2_svcmap_list_desc;

extern hba2_svcmap_list_desc hba2__svcmap_list;

/* Reads the override map, else the installed one, and parses it into the map. 0; 21; 37; 6. */
int hba2_svcmap_init_mapping(void);
/* A map file that others than its owner can write, or owned by another user than root or
 * this process's, is refused (21): anyone could map a service to their own user. */
int hba2__svcmap_read_file(char **text, size_t *length);
/* Parses a NUL-terminated text into the map (emptied first); on failure the map is empty. */
int hba2__svcmap_parse(const char *text);
int hba2__svcmap_read_next_token(const char **pos, char **token, size_t *length);
void hba2__svcmap_clear(void);
/* out receives a new copy of the service's user name (the caller frees it). 0; 21; 6; 4. */
int hba2_svcmap_translate_name(const char *name, char **out);

/* Digits, blanks and tabs; at most three characters before the first blank. A leading 0 makes
 * an octal number when every digit is octal ("060" is 48); "08", "09" and the like are read
 * in base 10, not cut at their first non-octal digit. 0; 21. */
int hba2__convert_ttl_toseconds(const char *text, int *seconds);

}  // extern "C"

#endif
