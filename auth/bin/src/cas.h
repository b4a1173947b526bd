// vnguardd, the authentication daemon: the shared records, process-wide state and the
// routines its parts call of one another. One process, many threads; every routine returns
// 0 or an error code that it has also recorded as the thread's error (cu_set_error_1).
#ifndef VN_CAS_H
#define VN_CAS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "vn/cu_error.h"
#include "vn/sec_types.h"  // sec_buffer_s: a length and the bytes its holder owns
#include "vn/vnhba_msg.h"

// ---- messages (catalogue "vnhba.cat", set 1) --------------------------------------------
#define CAS_MSG_CAT VNHBA_MSG_CAT
#define CAS_MSG_SET VNHBA_MSG_SET
// Rows of the message table that the daemon uses.
enum cas_msg {
  CAS_M_2649_001 = 2, CAS_M_2649_002 = 3, CAS_M_2649_003 = 4, CAS_M_2649_004 = 5,
  CAS_M_2649_005 = 6, CAS_M_2649_006 = 7, CAS_M_2649_007 = 8, CAS_M_2649_008 = 9,
  CAS_M_2649_009 = 10, CAS_M_2649_010 = 11, CAS_M_2649_011 = 12, CAS_M_2649_012 = 13,
  CAS_M_2649_013 = 14, CAS_M_2649_014 = 15, CAS_M_2649_016 = 17, CAS_M_2649_017 = 18,
  CAS_M_2649_019 = 20, CAS_M_2649_020 = 21, CAS_M_2649_023 = 24,
  CAS_M_2649_110 = 35, CAS_M_2649_111 = 36, CAS_M_2649_112 = 37, CAS_M_2649_113 = 38,
  CAS_M_2649_114 = 39, CAS_M_2649_115 = 40, CAS_M_2649_116 = 41, CAS_M_2649_117 = 42,
  CAS_M_2649_118 = 43, CAS_M_2649_119 = 44, CAS_M_2649_120 = 45, CAS_M_2649_121 = 46,
  CAS_M_2649_123 = 48, CAS_M_2649_124 = 49, CAS_M_2649_125 = 50, CAS_M_2649_126 = 51,
  CAS_M_2649_131 = 56, CAS_M_2649_132 = 57, CAS_M_2649_138 = 75,
  CAS_M_2649_165 = 147, CAS_M_2649_166 = 148,
  CAS_M_2649_173 = 156, CAS_M_2649_174 = 157, CAS_M_2649_175 = 158, CAS_M_2649_176 = 159,
  // the status texts of the subsystem controller's long status
  CAS_M_ST_FIRST = 160,
  CAS_M_COUNT = CAS_M_ST_FIRST + 24
};
// Records error `code` with message `num` of the table and its arguments; returns code.
int32_t cas__set_error(int32_t code, int num, ...);
// The trimmed source path ("src/..." onwards) for traces and messages.
const char *srcfilename(const char *path);
#define _srcfilename srcfilename
#define CAS_SRC srcfilename(__FILE__)
int32_t cas__nomem(const char *file, int line);  // code 6 with 2649-003
// The text of the thread's current error ("" when there is none).
std::string cas__error_text();

// ---- threads (start-up and shutdown) -----------------------------------------------------
enum { CAS_C_TH_KILLED = 0, CAS_C_TH_IDLE = 1, CAS_C_TH_ACTIVE = 2, CAS_C_TH_CANCELLED = 4 };
struct cas_thread_s {
  cas_thread_s *prev;
  cas_thread_s *next;
  int state;
  pthread_t thread;
};
const char *cas__thread_state_name(int state);

extern cas_thread_s main_thread, disp_thread, rseeder_thread, keyfer_thread, sig_thread;
extern const char *progname;
extern int bootstrap;
extern int udsocket;
extern char udsfilename[4097];
extern int SXMsocket;
extern time_t sfilelastcleantime;

// Fixed paths; every one goes through the run root (VN_ROOT).
#define CAS_SOC_DIR "/var/vn/IW/soc"
#define CAS_RUNPARENT_DIR "/var/vn/IW/run"
#define CAS_SOCK_PARENT "/var/vn/IW/soc/vncas"
#define CAS_CLIENT_DIR "/var/vn/IW/soc/vncas/client"
#define CAS_SERVER_DIR "/var/vn/IW/soc/vncas/server"
#define CAS_RUN_DIR "/var/vn/IW/run/vncas"
#define CAS_SERVER_SOCKET ".vncassrv"

int cas__daemon_init(void);
int cas__check_socket_directories(void);
int cas__check_current_directory(void);
int cas__create_directory(const char *path, unsigned mode);
int cas__make_unix_server(void);
void cas__clean_all_uds_files(void);
void cas__clean_residual_uds_files(void);
void cas__server_cleanup(void);
// Run by the main thread once its cancellation clean-up has run: waits until the shutdown is
// over and ends the process with status 0.
[[noreturn]] void cas__exit_after_shutdown(void);
void cas__thread_cleanup(void *rec);
void cas__print_usage_message(void);
// Whether a daemon answers on the server socket of this run root.
int cas__server_is_live(void);

// ---- daemon messages and transport -------------------------------------------------------
#define CAS_C_XDATA_MAGIC 0x6b656c6fu
#define CAS_C_XDATA_VERSION 1u
#define CAS_C_SVC_HBA 0x68626173u
#define CAS_C_SVC_HBA2 0x68626102u
#define CAS_C_SVC_CAS 0x63616973u
#define CAS_C_ST_UNKNOWN_SERVICE 100u
#define CAS_C_ST_UNKNOWN_OPERATION 101u
#define CAS_C_ST_QUEUE_FULL 109u
#define CAS_C_XDATA_HDRLEN 36
// The largest frame a receive accepts: a request or reply of the services is a few KiB at
// most, and a larger announced length is refused before anything is allocated.
#define CAS_C_MAX_FRAME 65536
struct cas_xdata_s {
  uint32_t magic;
  uint32_t version;
  uint32_t service;
  uint32_t operation;
  uint32_t status;
  uint32_t reserved[3];
  sec_buffer_s payload;
};
int cas__marshal_xdata(const cas_xdata_s *msg, sec_buffer_s *out);
int cas__unmarshal_xdata(const sec_buffer_s *in, cas_xdata_s *msg);
int cas__release_xdata(cas_xdata_s *msg);
void cas__release_buffer(sec_buffer_s *buf);
int _cas__send_data(int sock, int seconds, const sec_buffer_s *buf);
int cas__send_data(int sock, const sec_buffer_s *buf);
int _cas__receive_data(int sock, int seconds, sec_buffer_s *buf);
int cas__receive_data(int sock, sec_buffer_s *buf);
int _cas__check_socket_for_writing(int sock, int seconds);
int _cas__check_socket_for_reading(int sock, int seconds);
struct cas_dllist_s {
  cas_dllist_s *prev;
  cas_dllist_s *next;
};
void cas__add_elem_to_dllist(void *elem, void *head);
void cas__rem_elem_from_dllist(void *elem, void *head);
void cas__insert_elem_before_dllist(void *elem, void *pos);
void cas__safe_free(void *p, size_t len);

// ---- request queue -----------------------------------------------------------------------
struct cas_request_s {
  cas_request_s *prev;
  cas_request_s *next;
  int state;
  int sequence;
  time_t queued_at;
  uint64_t ticks;
  int socket;
  int in_use;
};
struct cas_rqueue_s {
  time_t created;
  pthread_mutex_t mutex;
  pthread_cond_t worker_cond;
  pthread_cond_t room_cond;
  pthread_cond_t disp_cond;
  pthread_cond_t start_cond;
  pthread_cond_t slot_cond;
  int dispatchers;
  int seed_outcome;
  int keyset_outcome;
  int size;
  int tail;
  int head;
  int last_sequence;
  int waiting;
  int active;
  cas_request_s *slots;
  cas_request_s *active_list;
  int slot_pending;
  cas_request_s slot_req;
  // The listener keeps serving the controller while the ring is full: a worker that frees
  // a slot then writes to this pipe, which the listener polls with the controller socket.
  int room_pipe[2];
  int room_wanted;
  int serving;  // the dispatcher passed its start gate: workers may take requests
};
extern cas_rqueue_s CAS_RQUEUE;
extern int cas__room_wait_seconds;  // how long a connection may wait for a slot (30)
// How long an accepted connection may stay silent before the listener closes it (5, the
// workers' receive limit).
extern int cas__silence_seconds;
int cas__request_queue_init(void);
int cas__start_dispatcher_thread(void);
void *cas__rqueue_dispatcher(void *);
void cas__listen_for_requests(void);
void cas__listen_for_requests_cleanup(void *);
int cas__queue_request(int sock, int in_use);
int cas__dequeue_request(cas_request_s **out);
void cas__cleanup_request(cas_request_s *req);
int cas__send_busy_reply(int sock);
void cas__report_outcome(int *member, int ok);

// ---- worker pool -------------------------------------------------------------------------
struct cas_thpool_s {
  pthread_mutex_t mutex;
  pthread_cond_t ended_cond;
  int max;
  int min;
  int total;
  int ended;
  int idle;
  cas_thread_s *active_list;
  cas_thread_s *idle_list;
};
extern cas_thpool_s CAS_THPOOL;
int cas__thread_pool_init(void);
int cas__start_worker_threads(void);
int cas__create_worker_thread(cas_thread_s **out);
void cas__destroy_worker_thread(cas_thread_s *rec);
int cas__replace_worker_thread(cas_thread_s *rec);
void cas__add_wthread_to_ipool(cas_thread_s *rec);
void cas__rem_wthread_from_ipool(cas_thread_s *rec);
void cas__move_wthread_to_apool(cas_thread_s *rec);
void cas__move_wthread_to_ipool(cas_thread_s *rec);
void *cas__worker_routine(void *rec);
void cas__pool_limits(int max_setting, int min_setting, int *max, int *min);
// Serves one accepted connection (receive, look up, handle, reply); the worker's step 3.7.
void cas__serve_request(cas_request_s *req);

// ---- service registry --------------------------------------------------------------------
typedef int (*cas_handler_t)(cas_request_s *req, sec_buffer_s *in, sec_buffer_s *out);
struct cas_operation_s {
  uint32_t code;
  cas_handler_t handler;
};
struct cas_service_s {
  uint32_t code;
  uint32_t second;
  int count;
  cas_operation_s *operations;
};
struct cas_registry_s {
  // Registrations take it for writing, lookups (every worker, every request) for reading.
  pthread_rwlock_t mutex;
  int capacity;
  int count;
  cas_service_s *entries;
};
extern cas_registry_s CAS_REGISTRY;
int cas__registry_init(void);
int cas__register_service(const cas_service_s *svc);
int cas__select_service_handler(cas_xdata_s *msg, cas_handler_t *handler);
int cas__register_services(void);
int cas__register_cas(void);
// The host-based services register through these hooks; until they are linked in, "hbas"
// registers nothing and its requests are answered with status 100.
extern int (*cas__register_hba_hook)(void);
extern int (*cas__register_hba2_hook)(void);
const char *cas__service_name(uint32_t code);
const char *cas__operation_name(uint32_t code);

// ---- configuration -----------------------------------------------------------------------
#define CAS_CFG_PATHLEN 4096
extern char cas__config_fname[CAS_CFG_PATHLEN];
extern char cas__hba_private_key_fname[CAS_CFG_PATHLEN];
extern char cas__hba_public_key_fname[CAS_CFG_PATHLEN];
extern char cas__hba_trusted_host_list_fname[CAS_CFG_PATHLEN];
extern uint32_t cas__hba_key_generation_method;
extern int cas__hba_using_ssh_keys;
extern uint32_t cas__services[32];
extern int cas__no_of_services;
extern char *traceservices;
extern int cas__rqueue_size, cas__thpool_max, cas__thpool_min, cas__thread_stack_size;
extern int cas__sfilecleantime, hcred_ttl, cas__hba2_ttl, cas__hba2_ctx_lifetime;
extern int cas__hba2_nonce_filemin;
extern char *tracefile, *tracelevel;
extern int tracesize, trace;
extern int tracefile_env, tracelevel_env, tracesize_env;
extern pthread_rwlock_t CAS_CONFIG;
// Bounds of the numeric settings (values outside fail the read with 21 and 2649-004).
#define CAS_RQUEUE_MIN 1
#define CAS_RQUEUE_MAX 65536
#define CAS_THREADS_MAX 1024
#define CAS_STACK_MIN 16384
#define CAS_STACK_MAX (64 * 1024 * 1024)
#define CAS_TRACESIZE_MAX 0x40000000
const char *casd__get_cfg_fname(void);
int _casd__read_cfg(int refresh);
int casd__read_cfg(void);
int casd__read_cfg_file(char **buf, int *len);
int casd__parse_cfg(const char *buf, size_t len, int refresh);
int casd_extract_attr_value(const char *pos, const char *end, int *len, char **value);
int cas__convert_time_to_sec(const char *value, int len, int *seconds);
void cas__convert_toupper(const char *src, size_t n, char *dst);
// The version-two service's conversion of HBA2_CRED_TIMETOLIVE, set when it is linked in.
extern int (*hba2__convert_ttl_hook)(const char *text, int *seconds);
const char *cas__keygen_method_name(uint32_t method);

// ---- tracing -----------------------------------------------------------------------------
enum { CAS_TR_ERRORS = 0, CAS_TR_API = 1, CAS_TR_INFO = 2, CAS_TR_PERF = 3 };
extern unsigned char cas__trace_detail_levels[4];
#define CAS_TR_COMP "_SEC"
static inline unsigned cas__lvl(int cat) {
  return __atomic_load_n(&cas__trace_detail_levels[cat], __ATOMIC_RELAXED);
}
static inline bool cas__at(int cat, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  unsigned l = cas__lvl(cat);
  return l && (l == a || l == b || l == c || l == d);
}
int cas__trace_register_vncas(void);
void cas__trace_register_once(void);
int cas__setup_trace(void);
void cas__trace_exit(void);
// Trace helpers: texts (zero-terminated) and 32-bit numbers, in the order given.
void cas__tr_strings(uint32_t id, int n, ...);
void cas__tr_ints(uint32_t id, int n, ...);
void cas__tr_name_rc(uint32_t id, const char *name, int rc);
void cas__tr_entry(const char *name);           // point 75 at Info 8
void cas__tr_exit(const char *name, int rc);    // point 76 at Info 8
void cas__time_text(time_t t, char *buf, size_t len);

// ---- first-failure entries ---------------------------------------------------------------
extern char fid[43];
void cas__fid_copy(char out[43]);
#define FEB_ARGS fid, CAS_SRC, "1.1", __LINE__
void feb_ERRID_CASD_UP_IN(char *f, const char *src, const char *ver, int line);
void feb_ERRID_CASD_DN_IN(char *f, const char *src, const char *ver, int line);
void feb_ERRID_CASD_TRACE_ER(char *f, const char *src, const char *ver, int line);
void feb_ERRID_CASD_ENV_VAR_ER(char *f, const char *src, const char *ver, int line);
void feb_ERRID_CASD_INT_ER(char *f, const char *src, const char *ver, int line, const char *caller);
void feb_ERRID_CASD_INT_ER_full(char *f, const char *src, const char *ver, int line,
                                const char *routine, int code, const char *caller);
void feb_ERRID_ARG_INT_ER(char *f, const char *src, const char *ver, int line, const char *caller);
void feb_ERRID_CTS_ENV_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                          const char *sockdir, const char *workdir);
void feb_ERRID_CTS_DCFG_ER(char *f, const char *src, const char *ver, int line);
void feb_ERRID_CTS_THRDI_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                            const char *type, const void *obj, size_t size);
void feb_ERRID_CTS_THRD_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                           int rc, const char *caller);
void feb_ERRID_CTS_QUE_ER(char *f, const char *src, const char *ver, int line, const char *routine,
                          size_t bytes);
void feb_ERRID_CTS_USVR_ER(char *f, const char *src, const char *ver, int line, const char *path);
// The entries that name one path (key files and the trusted host list).
enum feb_path_kind {
  FEB_KEYF_QCREA, FEB_KEYF_PCREA, FEB_KEYF_QLCK, FEB_KEYF_PLCK, FEB_KEYF_QSPC, FEB_KEYF_PSPC,
  FEB_KEYF_QDIR, FEB_KEYF_PDIR, FEB_KEYF_ACC, FEB_KEYF_CFG, FEB_THL_CREAT, FEB_THL_ACC,
  FEB_THL_SPC, FEB_THL_DIR
};
void feb_path_entry(feb_path_kind kind, char *f, const char *src, const char *ver, int line,
                    const char *path);
// The replay log's set-up entries; `kind` in the order of hba2_rply_feb.
void feb_rplyinit_entry(int kind, char *f, const char *src, const char *ver, int line, const char *path,
                        int err, int count);
void feb_ERRID_KEYF_STAT_ER(char *f, const char *src, const char *ver, int line, const char *path,
                            const char *routine, int code);
void feb_ERRID_THL_KEY_ER(char *f, const char *src, const char *ver, int line, const char *thl,
                          const char *pubkey);
void feb_ERRID_THL_MEM_ER(char *f, const char *src, const char *ver, int line);
void feb_ERRID_HID_MEM_ERR(char *f, const char *src, const char *ver, int line, const char *routine);
void feb_ERRID_I18N_MEM_ERR(char *f, const char *src, const char *ver, int line, const char *routine);

// ---- signals -----------------------------------------------------------------------------
int cas__setup_sys_signals(void);
int cas__setup_usr_signals(void);
void *cas__usr_sig_handler_routine(void *);
void cas__usr_sig_handler(int sig);
// Blocks every signal that the signal thread takes, in the calling thread.
void cas__block_daemon_signals(void);

// ---- subsystem-control requests ----------------------------------------------------------
int cas__queue_SXM_request(int sock);
int cas__queue_SXM_request_error(int sock);
int cas__process_SXM_request(void);
int cas__SXM_stop(void *hdr, const uint8_t *req);
int cas__SXM_status(void *hdr, const uint8_t *req);
int cas__SXM_refresh(void *hdr, const uint8_t *req);

// ---- seeder, key-file checker, cache refresher --------------------------------------------
int cas__start_randseeder_thread(void);
void *cas__random_seeder(void *);
int cas__start_keyfer_thread(void);
void *cas__keyfile_checker(void *);
int cas__setup_has(void);
int cas__refresh_handler(int sig);
void *cas__cacher_routine(void *);
int cas__seed_random(void);
// One reload of the trusted host list cache under a read hold of its lock; *changed tells
// whether the cache was loaded anew.
int cas__refresh_thl_cache(int *changed);
void cas__release_sec_buffer(sec_buffer_s *b);
int cas__test_hba_keyfiles(const char *pvt, const char *pub, const char *pvt_tmp, const char *pub_tmp);
int cas__create_init_hba_keyfiles(const char *pvt, const char *pub);
int cas__test_has_thlfile(const char *path);
int cas__check_host(void);

#endif
