/* libvn_acl: access control lists. Entries (ACLEs), permission letters, the parser of one line
 * of ACL file text, serialised ACL buffers, ACL files with their ".cacl" caches, and the
 * permission lookups by identity.
 *
 * Every routine gives 0 or an error code and records its failure in the thread's error record
 * (catalogue "vnseclib.cat", set 1); a routine that succeeds clears the record first. Memory
 * handed out (ACLEs, identity strings, buffer bytes, lists) comes from malloc. */
#ifndef VN_SEC_ACL_H
#define VN_SEC_ACL_H

#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define SEC_ACL_E_ARG 4        /* incorrect argument or ACLE description */
#define SEC_ACL_E_NOMEM 6
#define SEC_ACL_E_USER 15      /* unknown user */
#define SEC_ACL_E_ENTRY 18     /* entry present where it must not be, or absent */
#define SEC_ACL_E_INTERNAL 23
#define SEC_ACL_E_CONV 26      /* UTF-8 conversion */
#define SEC_ACL_E_PERM 36      /* letters or bits without a template; file of the wrong owner */
#define SEC_ACL_E_FILE 37      /* ACL or cache file cannot be read or written */
#define SEC_ACL_E_CORRUPT 42   /* corrupt ACL buffer or incorrect ACL text */
#define SEC_ACL_E_NOMATCH 43   /* incorrect ACLE, or no matching ACLE */
#define SEC_ACL_E_NAME 105     /* ACL file name cannot be formed or found */

/* ACLE types and their letters in ACL text. */
#define SEC_ACLE_UNAUTH 1   /* n */
#define SEC_ACLE_OTHER 2    /* o */
#define SEC_ACLE_USER 4     /* u */
#define SEC_ACLE_EXPANDED 8 /* e */
#define SEC_ACLE_GROUP 16   /* g */

#define SEC_ACL_MECH_MAX 16

typedef struct sec_acle_s {
  uint32_t perm;
  char mech[SEC_ACL_MECH_MAX + 1]; /* lower case for parsed entries; empty for types 1, 2, 16 */
  uint8_t type;
  char *id;                        /* NULL for types 1 and 2 */
} sec_acle_desc, *sec_acle_t;

typedef struct sec_acle_list_s {
  int32_t count;
  sec_acle_t *acles;
} sec_acle_list_desc, *sec_acle_list_t;

typedef struct sec_perm_s {
  uint32_t code;        /* exactly one bit */
  char printchar;
  char printstring[14];
  char printhelp[64];
} sec_perm_desc;

typedef struct sec_perm_set_s {
  int32_t count;
  const sec_perm_desc *perms;
} sec_perm_set_desc, *sec_perm_set_t;

/* The 13 templates r w c x C q l e d v s a o. */
extern const sec_perm_desc acl__default_perm_list[13];
extern const sec_perm_set_desc acl__default_perm_set;

typedef sec_buffer_desc sec_acl_buffer_desc;
typedef sec_buffer_t sec_acl_buffer_t;

/* ---- entries and letters ---------------------------------------------------------------- */
int sec_translate_perms(const char *text, const sec_perm_set_desc *set, uint32_t *perm);
/* text: room for 33 characters. */
int sec_translate_bitmask(uint32_t perm, const sec_perm_set_desc *set, char *text);
int sec_create_acle(uint8_t type, uint32_t perm, const char *mech, const char *id, sec_acle_t *acle);
void sec_release_acle(sec_acle_t acle);
/* *mech and *id receive new strings in the process's code set (or NULL); free them. */
int sec_display_acle_id(const sec_acle_desc *acle, char **mech, char **id);

/* ---- buffers ---------------------------------------------------------------------------- */
int sec_create_empty_acl(sec_acl_buffer_t acl);
int sec_read_acl_from_data(int32_t length, const void *data, sec_acl_buffer_t acl);
/* A refused buffer is left as it was; a converted one is validated. */
int sec_convert_acl_to_host(int check, sec_acl_buffer_t acl);
int sec_list_acl(const sec_acl_buffer_desc *acl, sec_acle_list_t list);
int sec_list_acl_by_type(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech,
                         sec_acle_list_t list);
void sec_release_aclelist(sec_acle_list_t list);
int sec_add_acle_to_acl(const sec_acle_desc *acle, sec_acl_buffer_t acl);
int sec_add_acle_to_acl2(const sec_acle_desc *acle, sec_acl_buffer_t acl);
int sec_del_acle_from_acl(const sec_acle_desc *acle, sec_acl_buffer_t acl);
int sec_release_acl(sec_acl_buffer_t acl);

/* ---- files ------------------------------------------------------------------------------ */
/* Read flags, passed in and handed back. */
#define SEC_ACL_F_TEXT 0x1     /* in: compile the text; out: compiled from the text */
#define SEC_ACL_F_CACHE 0x2    /* in: write the cache; out: a cache was written */
#define SEC_ACL_F_VALIDATE 0x4 /* in: validate a cache; out: the cache used was validated */
int sec_read_acl_file(const char *file, const char *user, const sec_perm_set_desc *set,
                      uint32_t flags, sec_acl_buffer_t acl, uint32_t *flags_out);

/* ---- lookups ---------------------------------------------------------------------------- */
/* A handler takes the client's identity and an entry's identity. Matchers (kind 1) give 0
 * when the identity fits an expanded entry; comparators (kind 2) order like strcasecmp. */
typedef int32_t (*sec_acl_id_handler)(const char *client_id, const char *entry_id);
#define SEC_ACL_H_MATCHER 1
#define SEC_ACL_H_COMPARATOR 2
#define SEC_ACL_LOOKUP_COMPARATOR 0x80 /* type bit: use the registered comparator */

int sec__register_id_handler(int32_t kind, const char *mech, sec_acl_id_handler handler);
int sec__get_id_handler(int32_t kind, const char *mech, sec_acl_id_handler *handler);
int sec__single_acle_perm(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech,
                          const char *lookup_mech, const char *identity, uint32_t *perm);
/* groups: `count` buffers whose value is a zero-terminated group name. */
int sec__group_acles_perm(const sec_acl_buffer_desc *acl, int32_t count,
                          const sec_buffer_desc *groups, uint32_t *perm);

#ifdef __cplusplus
}
#endif

#endif
