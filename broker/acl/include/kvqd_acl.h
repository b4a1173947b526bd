/* kvqd_acl: the broker's ACL file, the permission checks of client commands, the permission
 * each command needs, the letter that names a denied one and the empty ACL template.
 *
 * Everything runs on the daemon's main thread; nothing is locked. The daemon hands in its
 * logging, trace and command-table services once (acl_set_services) before the first refresh. */
#ifndef KVQD_ACL_H
#define KVQD_ACL_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cdef.h"
#include "vn/cu_error.h"
#include "vn/sec_idctx.h"

#define ACLC_EYE 0x41434C43u /* "ACLC" */

/* Object types and identity kinds of an entry. */
#define ACL_OTYPE_C 1u
#define ACL_OTYPE_R 2u
#define ACL_OTYPE_ANY 3u
#define ACL_UTYPE_NET 1u
#define ACL_UTYPE_LOCAL 2u
#define ACLE_F_HOST_ONLY 0x0001u
#define ACLE_F_ANY 0x0002u
#define ACLE_F_LOCALHOST 0x0004u

/* Required-permission words. */
#define ACL_PERM_ROOT_OVERRIDE 0x40000000u
#define ACL_PERM_ACTION 0x80000003u
#define ACL_PERM_CDEF_ONLY 0x80000002u /* reads class definitions only: not checked */
#define ACL_PERM_NO_ACTION 0xA0000000u

#define ACL_LINE_MAX 1022

typedef struct aclc_entry {
  uint32_t perms;
  uint8_t otype;
  uint8_t utype;
  uint16_t flags;
  char user[1]; /* sized to the identity */
} aclc_entry_t;

typedef struct aclc {
  uint32_t eye;
  int32_t ref_count;
  int32_t count;
  int32_t max;
  aclc_entry_t **entries;
} aclc_t;

/* One command as the checks see it. The identity fields come from the session's identity
 * record; a command the daemon made itself has daemon_made set and is never checked. A client's
 * or peer's command without an identity counts as "UNAUTHENT". */
typedef struct acl_cmd {
  int daemon_made;
  const char *identity;  /* network identity ("LOCALHOST" host already the node id), or null */
  size_t host_off;       /* start of the host part (0: the whole identity) */
  const char *mapped;    /* mapped local user name, or null */
  kvq_resource_class_id_t class_id;
  int class_cmd;         /* addresses the class (else resources) */
  int one_for_all;       /* the first element's check stands for all */
  uint32_t n_elems;
  const uint32_t *codes;      /* command code of each element */
  const int32_t *action_ids;  /* action identifier of each element (actions only), or null */
  /* The client's security identity context for per-resource ACL checks: the session's, filled
   * by the security mechanism layer. Null: obtained per command through get_id_context. */
  const sec_id_context_desc *idctx;
} acl_cmd_t;

/* ACL bytes of a per-resource ACL class or resource: a length word and the ACL buffer. */
typedef struct acl_value {
  uint32_t length;
  const uint8_t *bytes;
} acl_value_t;

typedef struct kvqd_acl_services {
  /* A catalogue message of the daemon's set 3 into the error log (source file and line that
   * logs it, index, default, arguments). */
  void (*log)(const char *src, int line, int msgno, const char *dflt, const cu_error_arg_t *args, uint32_t nargs);
  void (*trace)(const char *text);
  int (*trace_level)(void); /* the "sec" category */
  /* An internal error: records it and ends the daemon (must not return). */
  void (*fail)(const char *what, uintptr_t v1, uintptr_t v2);
  /* The required-permission word of a command code in the command layer's table. */
  uint32_t (*table_perm)(uint32_t code);
  /* The identity context for a command whose session has none (the mechanism layer's); null
   * when that layer is absent. */
  const sec_id_context_desc *(*get_id_context)(const acl_cmd_t *cmd);
  /* Class ACL (kind 3) or Resource Shared ACL (kind 2) of a per-resource ACL class: 0 and *v, or
   * nonzero when it has none. Null until the per-resource tables are bound by the engine. */
  int (*class_acl)(kvq_resource_class_id_t id, int kind, acl_value_t *v);
  const char *node_id;        /* "0x%016llx" of the local node */
  const char *local_file;     /* the node's ACL file, the installed one (run-root paths) */
  const char *installed_file;
  uint32_t *cnt_created, *cnt_freed; /* the daemon's counters of ACL records, or null */
} kvqd_acl_services_t;

void acl_set_services(const kvqd_acl_services_t *s);
/* Installs the daemon's services (error log, trace, node identifier, the ACL files' paths,
 * counters); start-up calls it before the first load. */
void kvqd_acl_services(void);
/* The command layer's required-permission word of a command code (its table). The command
 * layer sits above this room and sets it at start-up (vqp_acl_install); null answers 0. */
extern uint32_t (*acl_table_perm_hook)(uint32_t code);
/* Where per-resource ACL checks find a class's ACLs (the engine's bound class, once it exists). */
void acl_set_class_acl_source(int (*fn)(kvq_resource_class_id_t id, int kind, acl_value_t *v));

/* Daemon counters "ACL's created" and "ACL's freed" (read by the daemon's counter dump). */
extern uint32_t acl_cnt_created, acl_cnt_freed;

int acl_refresh(int error_defaults);
/* Nonzero while the last reading of the ACL file failed (the ACLs in force are older ones or
 * the error defaults); the long status says so. */
int acl_file_refused(void);
/* Changes whenever acl_refresh installs a new set (a grant cached under an older one is stale). */
uint32_t acl_generation(void);
/* 0 permitted; else the letter of the denied permission. target: a resource's or the class's
 * ACL for per-resource ACL classes (null: none). */
char acl_check(const acl_cmd_t *cmd, const acl_value_t *target, uint32_t perm);
char acl_check_new(const acl_cmd_t *cmd, const acl_value_t *target, uint32_t perm);
uint32_t get_reqd_perm(const acl_cmd_t *cmd, uint32_t elem);
char convert_mask_to_char(uint32_t perm);
void acl_mk_empty_acl(void);
extern unsigned char acl_empty_acl[4 + 8];
void *acl_dup_empty_acl(void);
/* 0 valid (converted in place to host order), 1 not valid. */
int acl_validate_input_acl(void *acl, uint32_t len);
void acl_set_class_list(const char *list);
/* Nonzero when the -a list names the class as a whole name. */
int acl_is_supported_class(const char *name);
/* A class name fit to become part of a table name: letters, digits, "_" and "." only. */
int acl_class_name_ok(const char *name);
void acl_dump(void);
void dump_acle(const aclc_t *a);

/* Read-only views for tests and the per-resource table migration. */
const aclc_t *acl_class_aclc(kvq_resource_class_id_t id);
const aclc_t *acl_default_aclc(void);
/* Releases every ACL in force (tests). */
void acl_reset(void);

/* ---- per-resource ACLs in registry tables --------------------------------------------------
 * Kinds: 0 Resource ACL (ResourceACLs), 1 Resource Initial, 2 Resource Shared, 3 Class ACL
 * (ClassACLs). Values are a length word and the ACL bytes, one allocation owned by the
 * caller. */
void acl_load_db(void);
/* Closes every table and the tree (tests; the daemon keeps them for its life). */
void acl_close_db(void);
char *make_table_name(char *buf, size_t size, const char *class_name, const char *table);
int acl_set_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh, int kind, uint32_t len,
                const void *acl, void **stored);
int acl_get_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh, int kind, void **value);
void acl_unset_acl(kvq_resource_class_id_t id, const vn_resource_handle_t *rh);
/* Around one pass over the commands routed together: a table's file is looked at by the pass's
 * first read of it only, and its later reads take the table as that read and the daemon's own
 * writes since left it. Outside a pass every read looks at the file. */
void acl_reads_begin(void);
void acl_reads_end(void);
/* Whether the class has both tables open. */
int acl_has_tables(kvq_resource_class_id_t id);

#endif
