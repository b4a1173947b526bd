/* System helpers of the common utilities: locales, code-set conversion, clocks and counters,
 * the node identifier, host lookups, code levels, process information and thread stacks.
 *
 * Functions that can fail return a documented code and, unless said otherwise, record the
 * calling thread's error (cu_get_error_1) with an error id from the CU_SYS_E_* list below and a
 * text of catalogue CU_SYS_MSG_CAT, set CU_SYS_MSG_SET. */
#ifndef VN_CU_SYS_H
#define VN_CU_SYS_H

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CU_SYS_MSG_CAT "vn_cu.cat"
#define CU_SYS_MSG_SET 2

/* Error ids recorded in the thread's error. */
#define CU_SYS_E_ARG 1      /* a null or unusable argument */
#define CU_SYS_E_NOMEM 2    /* memory ran out */
#define CU_SYS_E_SYSTEM 3   /* a system call failed (its errno is the third argument) */
#define CU_SYS_E_BADFILE 4  /* a file's content cannot be used */
#define CU_SYS_E_HOST 5     /* a host name or address could not be resolved */
#define CU_SYS_E_ICONV 6    /* a code-set converter could not be opened or failed */

/* ---- Locales ------------------------------------------------------------------------------ */

/* Makes the locale variables of the environment (LC_ALL, LC_CTYPE ... LC_MESSAGES, LANG)
 * usable before the caller sets the locale from them: a variable naming a locale this system
 * cannot load is removed, so that setlocale(LC_ALL, "") keeps the usable ones instead of
 * falling back to "C" for every category. Returns the number of variables removed, or -1. */
int cu_prepare_locale_1(void);

/* The process's locale: the name of each category, indexed by its number (LC_CTYPE 0,
 * LC_NUMERIC 1, LC_TIME 2, LC_COLLATE 3, LC_MONETARY 4, LC_MESSAGES 5), and its code set. */
#define CU_LOCALE_CATEGORIES 6
typedef struct cu_locale_info {
  char *li_category[CU_LOCALE_CATEGORIES];
  char *li_codeset;
} cu_locale_info_t;

/* *info receives the seven values (release with cu_rel_locale_info_1). Returns 0 or -1. */
int cu_get_locale_info_1(cu_locale_info_t **info);
void cu_rel_locale_info_1(cu_locale_info_t *info);

/* *utf8 receives the UTF-8 form of a locale name: language[_territory].UTF-8[@modifier]
 * ("de_DE.ISO-8859-1@euro" gives "de_DE.UTF-8@euro", "C" and "POSIX" give "C.UTF-8").
 * Returns 0, or -1 when the name has no UTF-8 form: null, empty, longer than
 * CU_LOCALE_NAME_MAX, or holding "/", blanks or control characters (names from clients end up
 * in catalogue paths). Release with cu_rel_utf8_locale_1. */
#define CU_LOCALE_NAME_MAX 255
int cu_get_utf8_locale_1(const char *locale, char **utf8);
void cu_rel_utf8_locale_1(char *utf8);

/* ---- Code-set conversion ---------------------------------------------------------------- */

/* Flags of cu_iconv_open_1. Without CU_ICONV_FROM_UTF8 the converter goes from the named
 * code set to UTF-8. The UTF-8 made and accepted here is always the standard form, so
 * CU_ICONV_UTF8_NOT_MODIFIED and CU_ICONV_SYS_CODESET change nothing. */
#define CU_ICONV_FROM_UTF8 0x01         /* from UTF-8 to the named code set */
#define CU_ICONV_SYS_CODESET 0x04       /* the name is the process's own code set */
#define CU_ICONV_UTF8_NOT_MODIFIED 0x08 /* standard UTF-8 */
#define CU_ICONV_UTF8_BMP_ONLY 0x20     /* characters above U+FFFF are refused */

/* Result codes of the converter functions. */
#define CU_ICONV_OK 0
#define CU_ICONV_NOMEM 15         /* memory ran out */
#define CU_ICONV_ERROR 16         /* any other failure (converter resources, a system error) */
#define CU_ICONV_INVALID 17       /* bytes not valid in the source code set, or a bad argument */
#define CU_ICONV_UNSUPPORTED 18   /* no converter between the code set and UTF-8 */
#define CU_ICONV_INCOMPLETE 20    /* the input ends inside a character */

typedef struct cu_iconv cu_iconv_t;

/* *handle receives a converter between codeset and UTF-8. Several threads may use one
 * converter at once. Returns a CU_ICONV_* code; *handle is left as it was on failure. */
int cu_iconv_open_1(const char *codeset, int flags, cu_iconv_t **handle);

/* Converts in_len bytes of in (a terminating 0 byte, when counted, is converted too). *out
 * receives a new buffer (release with free) holding the converted bytes followed by four 0
 * bytes, and *out_len the number of converted bytes. flags must be 0. Returns a CU_ICONV_*
 * code; *out and *out_len are left as they were on failure. */
int cu_iconv_str_1(cu_iconv_t *handle, int flags, const char *in, size_t in_len, char **out,
                   size_t *out_len);

/* Closes a converter (null does nothing). Returns CU_ICONV_OK. */
int cu_iconv_close_1(cu_iconv_t *handle);

/* How this build treats UTF-8: the process code set is taken from the locale (not assumed to
 * be UTF-8), UTF-8 is the standard form and not limited to the basic plane. */
int cu_utf8_is_assumed_1(void);
int cu_utf8_is_not_modified_1(void);
int cu_utf8_is_limited_to_bmp_1(void);

/* ---- Clocks and counters ---------------------------------------------------------------- */

/* The time of day. Returns 0, or -1 with errno set (and the thread's error). */
int cu_gettimeofday_1(struct timeval *tv);
/* The time of day as a timespec (the clock of scheduler due times). Returns 0, or -1. */
int cu_get_current_time_1(struct timespec *ts);

/* A high-resolution counter that only moves forward, in ticks; cu_get_procspeed_1 gives the
 * ticks per second. The counter never fails (0 when no clock can be read). */
uint64_t cu_get_ctr_1(void);
/* The rate of cu_get_ctr_1 in ticks per second (never 0). */
uint64_t cu_get_procspeed_1(void);
/* Turns a tick count (a difference of two counter readings) into seconds and nanoseconds.
 * Returns 0, or -1 for a null out or a rate of 0. */
int cu_cvt_time_1(uint64_t ticks, uint64_t ticks_per_second, struct timespec *out);

/* ---- Node identity ---------------------------------------------------------------------- */

/* The file (under the run root) that keeps this node's identifier: one line "0x%016llx". */
#define CU_NODE_ID_FILE "/var/vn/cfg/vn_node_id"

/* *node_id receives this node's 64-bit identifier. The first call on a node makes a random
 * non-zero identifier and writes it; concurrent first calls (threads or processes) all get the
 * one that was written first. Returns 0, or -1 (CU_SYS_E_ARG, CU_SYS_E_SYSTEM, or
 * CU_SYS_E_BADFILE for a file that holds no identifier, which is left as it is). */
int cu_get_node_id_1(uint64_t *node_id);

/* ---- Cluster information ------------------------------------------------------------- */

/* The domain the node is online in now (its identifier, one line), the list of known domains
 * ("<id> <name>" lines) and the domain's node definition ("<number> ..." first). */
#define CU_CURRENT_CLUSTER_FILE "/var/vn/cfg/current_cluster"
#define CU_CLUSTERS_FILE "/var/vn/cfg/clusters"

typedef struct cu_cluster_info {
    char cluster_id[64];
    char cluster_name[64];
    int32_t node_number;
} cu_cluster_info_t;

/* *info receives the peer domain the node is online in: its identifier, its name from the
 * domain list and this node's number in it. A node in no domain (no current-domain file, one
 * naming "IW" or the list's "IW" entry, an identifier that is no plain name, or a file that
 * cannot be read) gets the name "IW", the identifier of the list's "IW" entry (else empty) and
 * number 0. Returns 0, or -1 (CU_SYS_E_ARG) for a null out. */
int cu_get_cluster_info_1(cu_cluster_info_t *info);

/* ---- Host lookups ----------------------------------------------------------------------- */

/* Result codes of the host lookups. */
#define CU_HOST_OK 0
#define CU_HOST_NOT_FOUND 1 /* no such host (or no address of the asked kind) */
#define CU_HOST_TRY_AGAIN 2 /* a temporary failure of the name service */
#define CU_HOST_FAILED 3    /* an unrecoverable failure of the name service */
#define CU_HOST_BAD_ARG 4   /* a null or unusable argument */
#define CU_HOST_NOMEM 5     /* memory ran out */

/* *entry receives the host entry of a name or address text: the official (canonical) name,
 * the aliases, and the IPv4 addresses, or the IPv6 ones when the host has no IPv4 address.
 * The entry belongs to the calling thread and stays valid until the thread's next call of the
 * same function; the caller frees nothing. Returns a CU_HOST_* code. */
int cu_gethostbyname_1(const char *name, struct hostent **entry);
/* The same for an address (4 bytes for AF_INET, 16 for AF_INET6): the official name, and the
 * address itself as the only address. */
int cu_gethostbyaddr_1(const void *addr, socklen_t len, int family, struct hostent **entry);

/* ---- Code levels ------------------------------------------------------------------------ */

/* A code level: version, release, modification, fix ("2.5.0.0"). */
typedef struct cu_vrmf {
  uint32_t cu_version;
  uint32_t cu_release;
  uint32_t cu_mod;
  uint32_t cu_fix;
} cu_vrmf_t;

/* The code level of this build, "%d.%d.%d.%d". */
#define CU_VORN_CODE_VERSION "2.5.0.0"

/* A test seam, inert without a run root: with VN_ROOT set, this file under it (one line
 * "V.R.M.F", fields 0 to 255) is the installed level; anything else there is passed over. */
#define CU_TEST_VERSION_FILE "/var/vn/cfg/test_installed_version"

/* The installed code level as text (never null, never to be freed): the build's, or the test
 * seam's read at the first call. */
const char *cu_get_version_1(void);
/* Compares two code levels field by field: negative, 0 or positive as a is below, equal to
 * or above b. A null level is below every other. */
int cu_cmp_vorn_versions_1(const cu_vrmf_t *a, const cu_vrmf_t *b);

/* ---- Process information ---------------------------------------------------------------- */
/* These report failures through errno only; the thread's error is not touched. */

/* One process, from /proc. */
#define CU_PROC_COMM_MAX 40
typedef struct cu_proc_info {
  pid_t pi_pid;
  uid_t pi_uid;                    /* real user id */
  uid_t pi_suid;                   /* effective user id */
  uint64_t pi_start;               /* start time, clock ticks since boot */
  char pi_state;                   /* state letter: R, S, D, Z, T, ... */
  uint32_t pi_flags;               /* kernel flags: 0x2 idle, 0x4 exiting, 0x40 forked, no exec */
  char pi_comm[CU_PROC_COMM_MAX];  /* command name, NUL-terminated */
} cu_proc_info_t;

/* *procs receives every process of the system (release with free), *count their number.
 * Processes that end while the table is read are left out. Returns 0, or -1 with errno. */
int cu_get_procs_1(cu_proc_info_t **procs, int *count);
/* Reads one process. Returns 1 when it exists (info filled), 0 when it does not, -1 on another
 * failure (errno). */
int cu_get_proc_info_1(pid_t pid, cu_proc_info_t *info);
/* *start receives one process's start time in clock ticks since boot (pi_start of
 * cu_get_proc_info_1), read from its stat file alone. Returns 1, 0 when there is no such
 * process, -1 on another failure (errno). */
int cu_get_proc_start_1(pid_t pid, uint64_t *start);
/* *seconds receives the system's boot time in whole seconds since the epoch, the "btime" of
 * /proc/stat. Returns 0, or -1 with errno. */
int cu_get_boot_time_1(int64_t *seconds);
/* Writes the process's arguments into buf: each NUL-terminated, the last followed by one more
 * NUL (no arguments: one NUL). Returns 0, or -1 with errno: EFAULT when size is too small,
 * ESRCH when there is no such process, EINVAL for a null buf. */
int cu_get_proc_args_1(pid_t pid, char *buf, size_t size);

/* ---- Threads ---------------------------------------------------------------------------- */

/* The stack size to give pthread_attr_setstacksize for a request in bytes. Requests are
 * figures of a 32-bit build, so they are scaled to the word size, raised to the system
 * minimum and rounded up to whole pages; 0 gives the system default. */
size_t cu_pick_thread_stacksize_1(size_t requested);

#ifdef __cplusplus
}

#include <string_view>

namespace vn {
// A word cu_get_cluster_info_1 reads as a domain identifier or name: 1-63 bytes, none of them
// blank, control, '/' or above 0x7e, and not "." or ".." (it may become a path component).
bool cluster_word_ok(std::string_view w);
}  // namespace vn
#endif

#endif
