/* Daemon-support library: turns a process into a daemon run by the system resource
 * controller (sxmmstr) and serves the controller's requests.
 *
 *   1. describe the daemon with the dae_init_* setters (before dae_init);
 *   2. dae_init: checks who started the process, detaches it, sets up descriptors, signals,
 *      the controller interface and the single-instance lock;
 *   3. when the controller descriptor is readable, call dae_SXM_req; the request handlers
 *      write their answer with the dae_*_printf / dae_*_puts output streams.
 *
 * Process-wide state, one thread.
 */
#ifndef VN_DAE_H
#define VN_DAE_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start modes and their mask bits. */
#define DAE_MODE_SXM 0   /* started by the controller master sxmmstr */
#define DAE_MODE_INETD 1 /* started by inetd (descriptors 0-2 one IPv4 socket) */
#define DAE_MODE_OTHER 2 /* started any other way */
#define DAE_M_SXM 0x1
#define DAE_M_INETD 0x2
#define DAE_M_OTHER 0x4

/* Results of dae_init. */
#define DAE_OK 0
#define DAE_E_NOTAGAIN 1
#define DAE_E_PINVALID 2
#define DAE_E_PWRONG 3
#define DAE_E_PARENT 4
#define DAE_E_FORK 5
#define DAE_E_SESSION 6
#define DAE_E_SIGACTION 7
#define DAE_E_NULLFD 9
#define DAE_E_CHDIR 10
#define DAE_E_SXM 11
#define DAE_E_NOPSALLOC 12
#define DAE_E_AINVALID 13
#define DAE_E_EXCLINVALID 15
#define DAE_E_EXCLSYS 16
#define DAE_E_EXCLBUSY 17

/* Controller interface kinds. */
#define DAE_SXM_SIG 0
#define DAE_SXM_MSQ 1
#define DAE_SXM_SOCK 2

/* Why a library operation failed. */
typedef struct dae_detail {
  char function[20]; /* the operation called, e.g. "dae_init" */
  char error[80];    /* symbolic id ("DAE_EM_SESSION") or "<call> failed: <text>" */
  char file[20];     /* source file that found it */
  char revision[10];
  uint32_t line;     /* 0: nothing recorded */
} dae_detail_t;

#ifdef __cplusplus
static_assert(sizeof(dae_detail_t) == 136, "error-detail record layout");
#endif

/* One process as /proc shows it. */
typedef struct dae_proc {
  int32_t pid;
  int32_t ppid;
  int32_t sid;
  int32_t pgid;
  int32_t uid;     /* real user id */
  int32_t state;   /* 4 running or sleeping, 3 stopped, 2 zombie, 0 other */
  uint32_t flags;  /* kernel flags word */
  int32_t tty;     /* controlling terminal number, 0 none */
  char comm[16];
} dae_proc_t;

typedef void (*dae_sig_handler_t)(int);

/* Handlers of controller requests (socket and message-queue kinds). Any may be null. */
typedef struct dae_SXM_handlers {
  void (*stop_normal)(void);  /* null: the process exits with status 0 */
  void (*stop_forced)(void);
  dae_sig_handler_t term;     /* installed for SIGTERM; null: default action */
  void (*trace_on)(int long_trace);
  void (*trace_off)(void);
  void (*refresh)(void);
  void (*long_status)(void);
  /* 0 when served, non-zero when the request is not one of this daemon's */
  int (*other)(int code, int parm1, int parm2, char *text, int len);
} dae_SXM_handlers_t;

/* Profile setters; each does nothing once dae_init has run. */
void dae_init_psalloc(int modes, int32_t policy, int32_t v2, int32_t v3);
void dae_init_lowps(int modes, void (*handler)(int), int flag);
void dae_init_prevent_zombies(int modes, int restart);
void dae_init_exclusive(int modes, const char *path, int project);
void dae_init_keep_files_open(int modes);
void dae_init_term_sig(dae_sig_handler_t handler, int restart);
/* handlers: normal stop, forced stop, termination (or null) */
void dae_init_SXM_sig(int normal_sig, int forced_sig, const dae_sig_handler_t handlers[3],
                      int restart);
void dae_init_SXM_msq(int *fd, int32_t key, int32_t mtype, const dae_SXM_handlers_t *handlers,
                      int restart);
/* *fd on entry: the wanted descriptor (below 0: the lowest free one from 3 up) */
void dae_init_SXM_sock(int *fd, const dae_SXM_handlers_t *handlers, int restart);
void dae_init_SXM_sock_block(void);

/* modes: in the allowed start-mode mask, out the detected mode's bit (0 when unknown).
 * detail: null or the record that says why it failed. Returns DAE_OK or DAE_E_*. */
int dae_init(int *modes, dae_detail_t *detail);
int dae_process_is_the_daemon(void);
int dae_pause_for_debugger(void);

/* Serves one waiting controller request. */
void dae_SXM_req(void);

/* Output streams, open only while a request handler runs; -1 otherwise. */
int dae_status_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_margin_printf(int margin, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dae_inform_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_error_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_status_puts(const char *text);
int dae_margin_puts(int margin, const char *text);
int dae_inform_puts(const char *text);
int dae_error_puts(const char *text);
int dae_status_flush(void);
int dae_inform_flush(void);
int dae_status_short(void);
char *dae_subsysname(void); /* malloc'd; the caller frees it */

/* Process records and the single-instance lock. */
int dae_getprocs(pid_t pid, dae_proc_t *rec);
void dae_release(void);

/* Library-internal, declared for the library's own sources and tests. */
int dae_exclusive__INTERNAL__(const char *path, int project);
void dae_detail_init__INTERNAL__(dae_detail_t *rec, const char *function);
void dae_detail_error__INTERNAL__(const char *error, const char *source, const char *revision,
                                  unsigned line);
void dae_detail_errno__INTERNAL__(const char *call, int err, const char *source,
                                  const char *revision, unsigned line);
int dae_detail_is_set__INTERNAL__(void);

#ifdef __cplusplus
}
#endif

#endif
