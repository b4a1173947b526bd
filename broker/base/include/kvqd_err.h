/* kvqd_err, kvqd_cat: error-log entries from the template table, assertions, catalogue
 * messages to the default log, rotation of the default log, and the message catalogue.
 *
 * Each source file defines KVQD_SRC (its module name) before using the macros below, so that
 * every entry names the module and line that wrote it. */
#ifndef KVQD_ERR_H
#define KVQD_ERR_H

#include <nl_types.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "vn/cu_error.h"
#include "vn/ffdc.h"

/* Template indexes of fc_errtbl_kvqd. */
enum {
  KVQD_INFO_0_ST = 0,    /* The daemon is started. */
  KVQD_INFO_1_ST = 1,    /* The daemon is stopped. */
  KVQD_INFO_2_ST = 2,    /* The default log file has been changed. */
  KVQD_2610_100_ER = 3,  /* Incorrect command argument detected. */
  KVQD_2610_101_ER = 4,  /* Internal error. */
  KVQD_2610_102_ER = 5,  /* Cannot execute with the current user ID. */
  KVQD_2610_103_ER = 6,  /* Unexpected system call error. */
  KVQD_2610_104_ER = 7,
  KVQD_2610_105_ER = 8,
  KVQD_2610_106_ER = 9,
  KVQD_2610_107_ER = 10,
  KVQD_2610_108_ER = 11, /* Cannot create default log file. */
  KVQD_2610_109_ER = 12, /* Cannot create run directory. */
  KVQD_2610_110_ER = 13, /* Cannot create lock file. */
  KVQD_2610_111_ER = 14,
  KVQD_2610_112_ER = 15,
  KVQD_2610_113_ER = 16,
  KVQD_2610_114_ER = 17,
  KVQD_2610_115_ER = 18, /* Cannot create message trace file. */
  KVQD_2610_116_ER = 19, /* Trace error. */
  KVQD_2610_117_ER = 20,
  KVQD_2610_118_ER = 21,
  KVQD_2610_119_ER = 22,
  KVQD_TEMPLATE_COUNT = 23
};

#define KVQD_LOG_KIND_ERROR 1
#define KVQD_LOG_KIND_INFO 2

extern fc_err_tbl_t fc_errtbl_kvqd[KVQD_TEMPLATE_COUNT];
/* Total bytes of a template's detail record. */
int kvqd_template_detail_len(int index);

/* Builder of a detail record: fields laid end to end in the template's order, integers in
 * host order (4 bytes), texts NUL-terminated within their length. */
typedef struct kvqd_detail {
  unsigned char buf[512];
  int len;
} kvqd_detail_t;
void kvqd_detail_int(kvqd_detail_t *d, int32_t v);
void kvqd_detail_text(kvqd_detail_t *d, const char *text, int field_len);

void log_error(int index, const char *src, int line, const char *ver, int kind,
               const void *detail, int detail_len, int extra);
void log_syscall_err(const char *src, int line, const char *ver, const char *call, int err);
void log_trace_err(const char *src, int line, const char *ver, int trc_err, const char *arg);
[[noreturn]] void log_assert(const char *src, int line, const char *ver, uintptr_t v1,
                             uintptr_t v2, const char *text);
[[noreturn]] void log_assert_no_core(const char *src, int line, const char *ver, uintptr_t v1,
                                     uintptr_t v2, const char *text);

/* Writes template index with one text field / one integer and one text field. */
void log_error_text(int index, const char *src, int line, int kind, const char *text);
void log_error_int_text(int index, const char *src, int line, int kind, int32_t v,
                        const char *text);

/* Catalogue message of set 3 to standard error (destination 2). */
#define KVQD_LOGFILE 1 /* "kvqd_log" in the working directory */
#define KVQD_STDERR 2
void log_err(int dest, const char *src, int line, const char *ver, int msgnum, ...);
/* The same with typed arguments for numbered conversions ("%1$s"); default_text is used when
 * the catalogue's text does not take them. */
void log_err_args(int dest, const char *src, int line, const char *ver, int msgnum,
                  const char *default_text, const cu_error_arg_t *args, uint32_t nargs);

/* Writes a text exactly as given (already formatted; no header, no conversions) to standard
 * error under log_err_mutex. */
void log_err_text(const char *text);

/* "2610-209": a program could not be loaded (a child that failed to run it). */
void log_load_error(const char *call, const char *object);

/* The default log and its rotation. */
extern int stderr_is_default;
#define KVQD_DEFAULT_LOG "/var/vn/IW/log/vq/default"
#define KVQD_DEFAULT_LOG_LIMIT 262144
void log_open_default(void);
void log_test_default(void);

/* ---- catalogue (kvqd_cat) ------------------------------------------------------------ */
#define KVQD_CATALOG "vn_kvq.cat"
#define KVQD_MSG_SET 3
#define KVQD_TEMPLATE_SET 2
#define KVQD_MSG_COUNT 242
extern nl_catd daemon_catd;
extern pthread_mutex_t log_err_mutex;
extern "C" {
extern const char *cu_mesgtbl_kvqd_set[KVQD_MSG_COUNT];
extern const char *cu_badid_kvqd_set;
}
/* The text of message num of set 3: the catalogue's, else the default (bad-id text for 0,
 * numbers above 241 and numbers without a text). */
const char *cat_msg_text(int num);
void cat_open_cat(void);
void cat_close_cat(void);
/* Formats message num (printf conversions; numbered ones are taken as given) into buf. */
int cat_get_infomsg(char *buf, size_t size, int num, ...);
/* The catalogue catname in the UTF-8 form of a client's locale, or (nl_catd)-1. Opened once
 * per locale and catalogue and kept, a failed open too; the descriptor belongs to the table
 * (never close it) and stays valid until the next call or cat_close_loc_cats. Main thread. */
nl_catd cat_open_loc_cat(const char *locale, const char *catname);
/* Message num (1 to KVQD_MSG_COUNT - 1) of set 3 as cu_catgets_1 gives it from
 * cat_open_loc_cat(locale, KVQD_CATALOG), dflt being num's default text, with its length in
 * *len. Looked up once while the table keeps that catalogue; valid as long as its descriptor. */
const char *cat_loc_msg_text(const char *locale, int num, const char *dflt, size_t *len);
/* While the text at `locale` stays as it is (null: no more), cat_loc_msg_text called with that
 * very pointer finds its entry without comparing names again. */
void cat_loc_hold(const char *locale);
/* Closes the kept catalogues and forgets the failed opens. */
void cat_close_loc_cats(void);

/* Message numbers of set 3 that the daemon core writes. */
enum {
  KVQD_MSG_TRACE_FLAGS = 1,
  KVQD_MSG_CDB_VERSION = 3,
  KVQD_MSG_STARTED_ON = 5,
  KVQD_MSG_RUNNING = 6,
  KVQD_MSG_GROUP_STATE = 14,
  KVQD_MSG_2610_202 = 35, /* system call returned an error */
  KVQD_MSG_2610_203 = 36,
  KVQD_MSG_2610_204 = 37,
  KVQD_MSG_2610_208 = 41, /* directory operation failed */
  KVQD_MSG_2610_209 = 42, /* load failed */
  KVQD_MSG_2610_218 = 137, /* internal error with data */
  KVQD_MSG_2610_222 = 186,
  KVQD_MSG_2610_223 = 200, /* cannot bind to the service port */
};

#define KVQD_SYSCALL_ERR(call, err) log_syscall_err(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, call, err)
#define KVQD_ASSERT_FAIL(v1, v2, text) \
  log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, (uintptr_t)(v1), (uintptr_t)(v2), text)
#define KVQD_ASSERT(cond, v1, v2)                     \
  do {                                                \
    if (!(cond)) KVQD_ASSERT_FAIL(v1, v2, #cond);     \
  } while (0)
#define KVQD_LOG_ERR(num, ...) log_err(KVQD_STDERR, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, num, ##__VA_ARGS__)

#endif
