/* The trusted host list: the file that maps host identities (host names and IP addresses) to
 * the public keys of the hosts this host trusts, and the in-memory cache of it that the
 * authentication daemon's workers look keys up in.
 *
 * File format, one format for every reader (the daemon, its commands, the cluster
 * configuration daemon): a sequence of records, nothing before, between or after them. A
 * record, all words big-endian:
 *    0  u32 thl_recsize   the record's bytes, this word included: 28 + thl_length
 *    4  u32 thl_length    the bytes after the 28-byte header: thl_namelen + thl_idlen
 *    8  u32 thl_magic     0x54484C45 ("THLE")
 *   12  u32 thl_active    0 in force; 1 withdrawn (read as absent, dropped by the next write)
 *   16  u32 thl_idtype    1 host name, 2 IP address (an IPv4 or IPv6 literal)
 *   20  u32 thl_idlen     the host token's bytes, 9 to 65536
 *   24  u32 thl_namelen   the identity's bytes with its terminating 0, 2 to 1025
 *   28      thl_nameid    the identity (no 0 byte inside), then its 0 byte
 *   28 + thl_namelen      the host token (vn/sec_hostkey.h), a public key
 * A file above SEC_THL_FILE_MAX bytes, a truncated record, counts that disagree, a name without
 * its 0 byte or a token whose header does not check out make the whole file unusable (21);
 * nothing is read outside the record. Identities are compared without regard to case; of
 * several records of one identity the first counts.
 *
 * Writing (sec_rec_thl_list and the edits below) replaces the file whole under the write lock
 * of "<list>.lck" (vn/sec_hbafiles.h): a temporary made with mode 0444, synced and renamed
 * over the list. An identity written again replaces its token (and type) where its
 * record stood; every other record stays, also other identities of the same host, since the
 * list cannot tell which identities belong to one host. Withdrawn records are dropped. While it
 * writes, the writer keeps the recovery file "<list>.cir" (SEC_THL_RECOVERY_SUFFIX): one found
 * at start-up means an update did not finish. A writer removes only a recovery file it made.
 *
 * Path: VNSEC_TESTING_THL_FILE when set, else "/var/vn/cfg/vn_has.thl" under the run root.
 * Results: 0, 4 bad argument, 6 no memory, 12 access denied, 16 no such identity, 21 missing,
 * unusable or no space, 23 internal, 27 a token that is not a public host token, 30 the file
 * lock was not granted in time, 37 no temporary file. */
#ifndef VN_SEC_THL_H
#define VN_SEC_THL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "vn/sec_rwlock.h"
#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_THL_MAGIC 0x54484C45u
#define SEC_THL_HEADER 28
#define SEC_THL_NAME_MAX 1025 /* with the 0 byte */
#define SEC_THL_FILE_MAX (16 * 1024 * 1024)
#define SEC_THL_RECOVERY_SUFFIX ".cir"

/* A listing of (identity, token) pairs to write; built with sec_add_host_token_to_list from an
 * empty (null) listing, which owns copies of both. */
typedef struct sec_thlist_s {
  char *stl_hostname;
  sec_buffer_desc stl_id; /* the host token */
  struct sec_thlist_s *stl_next;
  struct sec_thlist_s *stl_prev;
} sec_thlist_desc, *sec_thlist_t;

/* The list file path and its recovery file's path in force. */
const char *sec__thl_path(char *buf, size_t len);
const char *sec__thl_recovery_path(char *buf, size_t len);

/* The token of `host` read from the list file (a new buffer; release with
 * sec_release_host_token); 16 when it is not listed. */
int sec_get_host_token(const char *host, sec_buffer_t token);
/* Appends a copy of (host, token) to *listing (null for a new listing). */
int sec_add_host_token_to_list(const char *host, const sec_buffer_desc *token, sec_thlist_t *listing);
int sec_rec_thl_list(sec_thlist_t listing);
int sec_release_thl_list(sec_thlist_t listing);

/* Edits of the list, each one locked read-modify-write (vn/sec_hbafiles.h: replaced whole under
 * the write lock of "<list>.lck"), so concurrent writers lose nothing and a failed edit leaves
 * the file as it was. Storing replaces an identity's token where its record stood, or appends
 * it; a missing list is created by the store (*created tells), never by the other edits (21). */
int sec_store_host_token(const char *host, const sec_buffer_desc *token);
/* Every (identity, token) of `listing` in one write, or none; *err (may be null) receives the
 * errno value of a failed write (ENOSPC: no space). */
int sec__store_host_tokens(sec_thlist_t listing, int *created, int *err);
/* The merge of a listing into the list (the cluster configuration daemon's): elements without
 * a host name are passed over, the rest stored as sec__store_host_tokens does (one write or
 * none). 0; 4 no listing; 6 no memory; or the store's result. */
int sec_upd_thl_from_list(sec_thlist_t listing);
/* 16 when the identity is not listed (nothing written). */
int sec_delete_host_token(const char *host);
/* Rewrites the list without withdrawn or repeated records. */
int sec_collapse_thl(void);
/* The records in force, first of each identity, in file order (a new listing). */
#define SEC_THL_LIST_ALL 9
int sec_get_thl_list_opts(int opts, sec_thlist_t *listing);
/* A public host token of `method` from hexadecimal text (an optional "0x" first): a whole
 * token of that method is taken as it is, other bytes become the key value of a new token.
 * 31 for an odd number of digits, 4 for a character that is not a digit. */
int sec_set_host_token(const char *hex, int method, sec_buffer_t token);
/* The readable value ("0x" and two hexadecimal digits per byte of the token) and the method
 * name of a host token; both new strings, released with free. */
int sec_print_host_token(const sec_buffer_desc *token, char **value, char **method);
/* Identities are held in UTF-8, the commands' code set: a copy. */
int sec__conv_utf8_to_str(const char *in, char **out);
/* Asks the running authentication daemon (subsystem "vncas") to reload its cache of the list.
 * 0, or 21 when no daemon took the request. */
int sec_vncas_refresh(void);

/* The cache, in the caller's storage. Reloads build the new search structure aside and swap
 * it in under stc_swap, so a lookup (which holds stc_swap while it copies a token out) sees
 * the whole old structure or the whole new one; reloads run one at a time (stc_load) and with
 * cancellation disabled, so a cancelled refresher leaves no mutex held. */
typedef struct sec_thlcache_s {
  sec_rwlock_desc stc_mutex; /* taken for reading by lookups and by the refresher */
  char stc_name[4097];       /* the list path */
  time_t stc_tstamp;         /* the list file's modification time at the last load */
  time_t stc_rstamp;         /* when the last load was made */
  void *stc_cache;           /* the search structure (the library's) */
  pthread_mutex_t stc_swap;
  pthread_mutex_t stc_load;
} sec_thlcache_desc, *sec_thlcache_t;

/* Initialises the locks and loads the cache; on a failure the cache is usable and empty. */
int sec_init_thl_cache(sec_thlcache_t cache);
/* With the caller's read hold of stc_mutex: reloads when the file changed (modification time,
 * size or file identity). A list file that is gone empties the cache (21): a removed list
 * trusts no one. Any other failure keeps what the cache held. */
int sec__get_thl_cache(sec_thlcache_t cache);
/* The token of `host` from the cache (a new buffer); 16 when it is not listed. */
int sec_get_host_token_from_cache(const char *host, sec_thlcache_t cache, sec_buffer_t token);
/* Frees the search structure and destroys the locks. */
void sec_destroy_thl_cache(sec_thlcache_t cache);

#ifdef __cplusplus
}
#endif

#endif
