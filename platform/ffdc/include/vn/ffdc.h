/* The first-failure layer: a process's first-failure environment, error stack records,
 * error log and syslog entries, and the display of failure identifiers.
 *
 * Identifiers, stack files and records are written in the formats that the first-failure
 * tools read (vn/fc_eid.h, vn/fc_stack.h). Failures return non-zero and leave the calling
 * thread's current error (cu_get_error_1) with one of the FC_ERR_* numbers in cu_error_id.
 *
 * Environment of a process (set by fc_init_1 in the process itself, or by fc_init_main_1 for
 * the shell that reads "stackenv"):
 *   FFDCADDR   the node-address part of identifiers (25 characters)
 *   FFDCPNAME  the name of the process that established the environment
 *   FFDCPID    the process number that established it
 *   FFDCSTACK  the error stack file (absent for an environment without a stack)
 *   FFDCENVFILE  (read) where fc_init_main_1 writes the shell assignments for stackenv
 *   FFDCSDISABLE (read) when present, no error stack is created or inherited */
#ifndef VN_FFDC_H
#define VN_FFDC_H

#include <nl_types.h>
#include <stddef.h>
#include <stdint.h>

#include "vn/fc_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers of the thread's current error after a failed call. */
#define FC_ERR_ENV_EXISTS 14      /* the process has an environment already */
#define FC_ERR_NO_ENV 15          /* no environment (or none with an error stack) */
#define FC_ERR_CANNOT_ESTABLISH 16 /* no node address, or the settings cannot be handed over */
#define FC_ERR_ENV_CORRUPT 17     /* the environment variables are not valid */
#define FC_ERR_NO_MEMORY 18
#define FC_ERR_STACK_DIR 19       /* the error stack directory cannot be used */
#define FC_ERR_STACK_FILE 20      /* the error stack file cannot be used (missing, corrupt) */
#define FC_ERR_STACK_EXISTS 21    /* a stack file of that name exists already */
#define FC_ERR_STACK_LOCK 22
#define FC_ERR_STACK_IS_DIR 25
#define FC_ERR_DETAIL_BOTH 26     /* detail data and a detail file: the file was ignored */
#define FC_ERR_NO_RESOURCE 28     /* attention: no resource name */
#define FC_ERR_NO_SOURCE 29       /* attention: incomplete detecting-file information */
#define FC_ERR_NO_DEFAULT_MSG 30  /* attention: no default description */
#define FC_ERR_NO_CATALOG 31      /* attention: incomplete catalogue information */
#define FC_ERR_DUMP_COPY 32       /* attention: the detail file could not be copied */
#define FC_ERR_NO_SYSLOG_MSG 34   /* attention: no syslog message */
#define FC_ERR_NO_DETAILS 35      /* attention: no detail data */
#define FC_ERR_NO_UNIQUE_FID 37   /* attention: no identifier could be made */
#define FC_ERR_NO_SYSLOG 38       /* attention: the syslog entry could not be made */
#define FC_ERR_NO_SPACE 40        /* no room for an error stack file */
#define FC_ERR_STACK_WRITE 41     /* the stack's control information cannot be written */
#define FC_ERR_STACKS_DISABLED 42 /* FFDCSDISABLE forbids error stacks */
#define FC_ERR_TRUNCATED 44       /* attention: the record was cut to FC_STACK_VIEW_MAX bytes */
#define FC_ERR_INVALID_FID 27     /* an identifier that is not valid */

/* Modes of fc_init_1 and fc_init_main_1. */
#define FC_ENV_NO_STACK 0
#define FC_ENV_CREATE_STACK 1
#define FC_ENV_INHERIT_STACK 2

/* The error log: a local text file of entries, one block each (see fc_log_error_1). */
#define FC_ERRLOG_FILE "/var/adm/ffdc/errlog"

/* Error-log templates. The template identifier is 0 in a table; the layer fills it in from
 * the label (fc_templ_id_1) the first time the entry is used. */
typedef enum fc_err_detail_type {
  FC_ERROR_DETAIL_HEX = 0,
  FC_ERROR_DETAIL_DEC = 1,
  FC_ERROR_DETAIL_ALPHA = 2
} fc_err_detail_type_t;

typedef struct fc_err_detail {
  int32_t fc_detail_len;         /* bytes of the field in a detail record */
  int32_t fc_msg_set;            /* catalogue set and number of the field's name */
  int32_t fc_msg_num;
  const char *fc_default_name;
  int32_t fc_detail_type;        /* fc_err_detail_type_t */
} fc_err_detail_t;

typedef struct fc_err_tbl {
  uint32_t fc_templ_id;          /* 0 until the layer fills it in */
  const char *fc_label;
  int32_t fc_msg_set;            /* catalogue set and number of the description */
  int32_t fc_msg_num;
  const char *fc_default_desc;
  int32_t fc_detail_cnt;
  const fc_err_detail_t *fc_details;
} fc_err_tbl_t;

/* The template identifier of a label: a CRC-32 of it, never 0. */
uint32_t fc_templ_id_1(const char *label);

/* Sets up the calling process's own environment (daemons): FFDCADDR, FFDCPNAME, FFDCPID and,
 * with mode FC_ENV_CREATE_STACK, a new error stack. Call it before starting threads. 0, or
 * the error number. */
int fc_init_1(int mode);

/* Establishes the environment of the script whose process number is parent_pid (0: this
 * process's parent): mode FC_ENV_NO_STACK, FC_ENV_CREATE_STACK (inherit an ancestor's stack,
 * else create one) or FC_ENV_INHERIT_STACK (an ancestor's stack if there is one).
 * proc_name names the script (NULL: its command name). With to_shell 1 the settings go as
 * shell assignments to the file named by FFDCENVFILE, which "stackenv" reads into the shell;
 * with 0 they are set in this process. Result 0 (established as asked) or 1 (established
 * without a stack, as no ancestor had one); anything else: the thread's error. */
int fc_init_main_1(int mode, const char *proc_name, int parent_pid, int to_shell);

/* 0 when the process pid established the environment that this process carries. */
int fc_test_stack_main_1(int pid);

/* Records an entry on the environment's error stack for the calling script (the parent of
 * this process). The description's parameters follow default_desc as strings; the list
 * ends with a NULL pointer (at most 32 are used). fid_out (fc_eid_t) receives the new
 * identifier whenever an entry was recorded. 0: recorded without remark; otherwise the
 * thread's error says why (an "attention" number when the entry was recorded all the same). */
int fc_push_stack_cmd_1(char *fid_out, const char *assoc_fid, const char *resource,
                        const char *product, const char *src_file, const char *version, int line,
                        int reserved, const char *details, const char *detail_file,
                        const char *msg_cat, int msg_set, int msg_num, const char *default_desc,
                        ...);

/* Records an entry in the error log (FC_ERRLOG_FILE) and in syslog(3). templ_id 0 uses the
 * layer's own generic template. fmt and its arguments make the message. The identifier names
 * the error-log entry (or, when the error log cannot be written, the syslog entry). */
int fc_log_error_1(char *fid_out, const char *assoc_fid, const char *resource,
                   const char *product, const char *src_file, const char *version, int line,
                   int reserved, int event_type, uint32_t templ_id, const void *detail,
                   int detail_len, const char *detail_file, const char *fmt, ...)
    __attribute__((format(printf, 14, 15)));

/* The message text of a template and its detail record, in buf (at most size bytes with the
 * NUL; callers give 946): the label, the description (catalogue catd, else the default) and
 * each detail field. Every '%' is doubled, so the text may be handed to fc_log_error_1 as its
 * format. Fills entry->fc_templ_id when it is 0. 0, or -1 for bad arguments. */
int fc_mk_syslog_msg_1(fc_err_tbl_t *entry, const void *detail, int detail_len, char *buf,
                       size_t size, nl_catd catd);

/* Prints "2615-000 <identifier>" on standard output. 0, or non-zero with the thread's error
 * FC_ERR_INVALID_FID for an identifier that is not 42 characters of the identifier alphabet. */
int fc_display_fid_1(const char *fid);
/* The same for a command showing the identifier to its script: form 0 prints the identifier
 * alone on a line (for $(...)), any other form the 2615-000 message. */
int fc_display_fid_main_1(const char *fid, int form);

#ifdef __cplusplus
}
#endif

#endif
