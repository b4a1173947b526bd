/* The security mechanism layer: the mechanism configuration file (vnsec.cfg), the table of
 * mechanism plug-ins (MPMs), mechanism data of service tokens, the saved per-thread error,
 * and the self-describing buffers (mechanism lists, context, sealed data, client identity).
 *
 * Failures set the thread's error (catalogue "vnseclib.cat", set 1) and return its code:
 * 6 memory, 7 bad buffer, 8 mechanism unknown or unusable, 9 bad version, 21 configuration,
 * 22 plug-in load, 23 and 26 code-set conversion. */
#ifndef VN_SEC_MAL_H
#define VN_SEC_MAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_MPM_MAX 8
#define SEC_MPM_SLOTS 23
#define SEC_MNEMONIC_MAX 16 /* longest mnemonic in a mechanism list string */

/* Entry state bits. */
#define SEC_MPM_RESERVED 0x00000001u
#define SEC_MPM_LOADED 0x00000002u /* a load was attempted */
#define SEC_MPM_INCONSISTENT 0x40000000u
#define SEC_MPM_UNCONFIRMED 0x80000000u

/* Configuration record flags (letters i, u, z). */
#define SEC_CFG_F_I 1u
#define SEC_CFG_F_U 2u
#define SEC_CFG_F_Z 4u

typedef struct sec_config_rec_s {
  struct sec_config_rec_s *prev, *next;
  uint32_t magic;
  uint32_t code;
  uint32_t priority;
  uint32_t flags;
  char *name;
  char *zname;
  char *path;
} sec_config_rec_desc, *sec_config_rec_t;

typedef struct sec_config_s {
  char *fname;
  int64_t rtime; /* 0: never read. 64-bit so that it outlives 2038 */
  int32_t count;
  sec_config_rec_t cfg_recs;
} sec_config_desc;

typedef struct sec_mpm_entry_s {
  struct sec_mpm_entry_s *next;
  uint32_t magic;
  uint32_t state;
  pthread_mutex_t lock;
  uint32_t code;
  uint32_t zcode;
  int64_t ltime;
  char *name;
  char *zname;
  char *path;
  void *object;
  uintptr_t symtble[SEC_MPM_SLOTS]; /* all ones until bound */
} sec_mpm_entry_desc, *sec_mpm_entry_t;

typedef struct sec_mpm_s {
  int32_t count;
  sec_mpm_entry_desc entries[SEC_MPM_MAX];
} sec_mpm_desc;

typedef struct sec_state_s {
  pthread_mutex_t lock;
  sec_config_desc config;
  sec_mpm_desc mpms;
} sec_state_desc;

extern sec_state_desc SEC_STATE;

typedef struct sec_mech_data_s {
  uint32_t state;
  void *mtoken;
  sec_mpm_entry_t mpm;
  struct sec_mech_data_s *next;
} sec_mech_data_desc, *sec_mech_data_t;

/* The layer's part of a service token. */
typedef struct sec_mal_token_s {
  uint32_t magic;
  pthread_mutex_t lock;
  uint32_t state;
  char *svc_name;
  uint32_t sflags;
  sec_mech_data_t mdata_list;
} sec_mal_token_desc, *sec_mal_token_t;
#define SEC_SVC_TOKEN_MAGIC 0x73657276u

/* The privilege set a client identity buffer carries. */
typedef struct sec_privset_info_s {
  char *name;
  char *mname;
  int gcount;
  sec_buffer_desc *groups;
} sec_privset_info_desc, *sec_privset_info_t;

typedef struct sec_mal_status_s {
  uint32_t maj_stat;
  uint32_t min_stat;
  uint32_t mech_code;
  char desc[64];
} sec_mal_status_desc, *sec_mal_status_t;

/* ---- configuration and plug-in table ---------------------------------------------------- */
extern pthread_once_t sec__init_once_block;
int sec__cts_init(void);
void sec__init_once(void); /* pthread_once(&sec__init_once_block, ...) of sec__cts_init */
int sec__simple_init(pthread_mutex_t *m); /* the lock library's (vn/sec_rwlock.h) */
int sec__check_cfg_file(int64_t *mtime, int64_t *size);
int sec__read_config(void);
int sec__read_config_file(int64_t size, sec_config_rec_t *recs, int32_t *count);
/* Parses one record (a NUL-terminated line without its newline); 0 with *rec NULL for a
 * comment or blank line. */
int sec__parse_config_rec(const char *line, sec_config_rec_t *rec);
void sec__free_config_recs(sec_config_rec_t recs);
int sec__reserve_mpm(sec_config_rec_t rec, sec_mpm_entry_t *entry);
int sec__select_mpms(sec_mpm_entry_t **list);
int sec__read_reserve_select(sec_mpm_entry_t **list);
/* Loads the plug-in of an entry. 0 or 22. The file must be a regular file owned by root or
 * the caller and not writable by others. */
int sec__load_mpm(sec_mpm_entry_t entry);
/* Opens a plug-in file for loading after those checks (and non-zero size); 0 or an errno
 * value (ENOENT for an empty or irregular file, EPERM for a wrong owner or mode). */
int sec__open_mpm_file(const char *path, int *fd);
/* dlopen of `path` with immediate binding, kept only when the loader mapped the file behind
 * the descriptor that sec__open_mpm_file checked; NULL otherwise (dlerror() may tell why). */
void *sec__dlopen_mpm_fd(int fd, const char *path);
sec_mpm_entry_t sec__get_mpm_entry(uint32_t code);
int sec__check_mech_data(sec_mal_token_t token, sec_mpm_entry_t entry, sec_mech_data_t *data);
int sec__check_mech_data2(sec_mal_token_t token, uint32_t code, sec_mech_data_t *data);
int sec__check_mech_data3(sec_mal_token_t token, const char *mnemonic, sec_mech_data_t *data);
int sec__error_capture(int rc, const sec_mal_status_desc *status);
int sec__error_retrieve(int *rc, sec_mal_status_t status);
void sec__error_clear(sec_mal_status_t status);
void sec__free_privset_info(sec_privset_info_t ps);
/* An entry is usable while neither inconsistent nor unconfirmed. */
int sec__mpm_usable(const sec_mpm_entry_desc *entry);

/* ---- trace component "_SEA" (categories Errors, Info, API, Buffer, SVCTKN, CTXTKN) ------- */
void sec__trace_register_vnsec(void);
/* Registers a trace component of the security libraries, the thread's error left as it was. */
struct tr_category_description;
void sec__trace_register_keep_error(const char *id, unsigned char *levels,
                                    const struct tr_category_description *cats, int ncats);
void sec__trace_unregister_vnsec(void);
void sec__trace_routine_end(const char *routine, int rc, const sec_mal_status_desc *status);
void sec__trace_buffer(const sec_buffer_desc *buf);
/* Plug-in load points: 238 opened, 239 done, 232 before mpm_init; errors 234 file missing,
 * 235 load failed, 233 no mpm_init. */
void sec__trace_mpm_load(int point, const sec_mpm_entry_desc *entry, int err, const char *msg);

/* ---- buffers --------------------------------------------------------------------------- */
#define SEC_BUF_MECHLIST 0x81
#define SEC_BUF_CONTEXT 0x82
#define SEC_BUF_SEALED 0x86
#define SEC_BUF_CLIENTID 0x87
#define SEC_CID_F_ALWAYS 0x200u
#define SEC_CID_F_PRIVSET 0x400000u
extern const int sec__buff_tv_len;   /* 2 */
extern const int sec__buff_tvm_len;  /* 6 */
extern const int sec__buff_tvms_len; /* 8 */

int sec__wrap_mech_ccdb(const sec_buffer_desc *data, uint32_t code, int version, int seqno,
                        int flags, sec_buffer_t out);
int sec__unwrap_mech_ccdb(const sec_buffer_desc *buf, uint32_t *code, int *version, int *seqno,
                          int *flags, sec_buffer_t data);
int sec__wrap_seal_buff(const sec_buffer_desc *data, uint32_t code, int version, sec_buffer_t out);
int sec__unwrap_seal_buff(const sec_buffer_desc *buf, uint32_t *code, int *version,
                          sec_buffer_t data);
int sec__wrap_cid_buff(uint32_t code, int version, uint32_t flags, const sec_privset_info_desc *ps,
                       sec_buffer_t out);
int sec__unwrap_cid_buff(const sec_buffer_desc *buf, uint32_t *code, int *version,
                         uint64_t *node_id, uint32_t *flags, sec_privset_info_t ps);
int sec__translate_mech_mnemonics(int force, const char *mnemonics, sec_buffer_t list,
                                  int *count);
/* `out` holds `out_size` bytes; 7 when `count` disagrees with the list's length, 21 when the
 * text does not fit. */
int sec__translate_mech_codes(const sec_buffer_desc *list, int count, char *out, size_t out_size);
/* The number of codes of a list buffer: (length - 2) / 4, or -1 for a malformed list. */
int sec__mech_list_count(const sec_buffer_desc *list);
int sec__contains_mech_none(const char *mnemonics);
int sec__create_varval(const char *name, const char *value, char **text);
int sec__create_empty_varval(const char *name, char **text);
int sec__convert_to_utf8(const char *local, size_t *local_len, char **utf8, size_t *utf8_len);
int sec__convert_from_utf8(const char *utf8, size_t *utf8_len, char **local, size_t *local_len);
void sec__free_buffer(sec_buffer_t buf);
uint64_t htonl64(uint64_t v);
uint64_t ntohl64(uint64_t v);

#ifdef __cplusplus
}
#endif
#endif
