/* kvqd: the daemon's flag word, the select loop's handler tables and work queues, and the
 * exit routines. The loop itself and start-up are broker/src's (kvqd_loop.h).
 *
 * Everything here belongs to the main thread. Handler arguments are pointer-wide so that an
 * owner may pass its record's address. */
#ifndef KVQD_H
#define KVQD_H

#include <signal.h>
#include <stdint.h>
#include <sys/select.h>

/* ---- kvqd_flags ---------------------------------------------------------------------- */
#define KVQD_F_SR 0x1u               /* node in a peer domain */
#define KVQD_F_DD 0x2u               /* management control point */
#define KVQD_F_MN 0x4u               /* managed node */
#define KVQD_F_REMOTE 0x8u           /* TCP clients accepted */
#define KVQD_F_STOP 0x20u            /* normal stop requested */
#define KVQD_F_FORCED_STOP 0x40u     /* forced stop requested */
#define KVQD_F_IMMED_OBSV 0x80u      /* immediate observation pending */
#define KVQD_F_AWAKE 0x100u          /* awake queue has entries */
#define KVQD_F_QRY_AWAKE 0x200u      /* query-awake queue has entries */
#define KVQD_F_PD_ONLINE 0x400u
#define KVQD_F_GS_INIT 0x800u
#define KVQD_F_COMM_OPEN 0x1000u     /* communication interfaces open */
#define KVQD_F_DD_NODENUM 0x2000u
#define KVQD_F_SHUTDOWN 0x4000u      /* shutdown pending: no manager is started */
#define KVQD_F_SEC_THREAD 0x80000u
#define KVQD_F_UTIL_FROZEN 0x100000u
#define KVQD_F_NO_WAIT 0x200000u     /* skip the wait of the next loop turn */
#define KVQD_F_CDEFS_LOADED 0x400000u
#define KVQD_F_MSG_REQUIRED 0x1000000u
#define KVQD_F_MSG_DISABLED 0x2000000u
#define KVQD_F_MSG_POLICY (KVQD_F_MSG_REQUIRED | KVQD_F_MSG_DISABLED)
#define KVQD_F_IP_STATUS 0x4000000u
#define KVQD_F_DMSG_REQUIRED 0x8000000u
#define KVQD_F_DMSG_DISABLED 0x10000000u
#define KVQD_F_RH_GC 0x20000000u
#define KVQD_F_NODE_STATUS 0x40000000u
#define KVQD_F_CLIENT_TIMERS 0x80000000u

extern uint32_t kvqd_flags;

/* ---- start options ----------------------------------------------------------------- */
extern double redir_delay_SR;
extern const char *peer_group_name;
extern int32_t shm_alloc_size;
extern int32_t client_msg_timeout;
extern int32_t client_start_timeout;
extern int32_t client_cmd_timeout;
extern int32_t first_cmd_threshold;
extern int32_t first_cmd_authent_user;


/* ---- exit and process state ------------------------------------------------------------- */
extern int32_t core_signals_set;
extern const int siglist[];
extern sigset_t signal_mask;
extern int dsig_pfds[2];
extern unsigned char *daemon_locale_info;
extern int daemon_locale_info_len;

/* Ends the process: exit(status) while core signals are not set or when status is 0,
 * abort() (core file) otherwise. */
[[noreturn]] void kvqd_exit(int status);
/* Closes descriptors first_fd..265 and resets signal dispositions (both lists zero-ended,
 * either may be null). */
void kleenup(int first_fd, const int *ignore, const int *keep);
void set_core_signals(void);
/* Start-up steps 17 and 18: the signal pipe, the loop signals' handlers and the blocked set. */
void install_signal_pipe(void);
/* Sets the loop signals' mask (signal_mask) with pthread_sigmask's `how`; ends the daemon when
 * that fails. */
void sigmask_or_exit(int how);

/* ---- select loop ------------------------------------------------------------------------ */
#define KVQD_MAX_FD 256

typedef void (*kvqd_handler_t)(uintptr_t arg);
typedef struct soc_call_entry {
  uintptr_t arg;
  kvqd_handler_t handler;
} soc_call_entry_t;

extern soc_call_entry_t soc_call_tbl[KVQD_MAX_FD];
extern soc_call_entry_t wsoc_call_tbl[KVQD_MAX_FD];
extern fd_set read_select_mask;
extern fd_set write_select_mask;
extern int32_t highest_fd;
extern int32_t num_wfds;
/* The loop's epoll instance (-1: none, the loop selects): the read set is registered there
 * (set_read_select's descriptors by the next wait; free_read_select and close_read_select
 * take them out), so the wait costs nothing per idle descriptor. */
extern int read_select_epoll;
/* The descriptors registered in read_select_epoll. */
extern fd_set read_select_polled;
/* Registers fd in read_select_epoll (a number taken again replaces what it stood for); false
 * when epoll refuses it (e.g. a plain file). */
bool read_select_register(int fd);
extern uint32_t loop_count;
extern volatile sig_atomic_t caught_alrm;
extern volatile sig_atomic_t caught_term;
extern volatile sig_atomic_t caught_chld;
extern uint32_t signal_count;
extern uint32_t signal_caught_count;

/* A {head, tail} queue of records chained through their own next field. The records are
 * defined by later modules; the loop only hands chains over. */
typedef struct kvqd_queue {
  void *head;
  void *tail;
} kvqd_queue_t;
extern kvqd_queue_t routing_queue;
extern kvqd_queue_t delayed_routing_queue;
extern kvqd_queue_t response_queue;
extern kvqd_queue_t command_queue;

void null_func(uintptr_t arg);
/* Fills both handler tables with {fd, null_func} (start-up). */
void init_handler_tables(void);
/* Registers a read handler for fd (fd must be below KVQD_MAX_FD: assertion otherwise). */
void set_read_select(int fd, uintptr_t arg, kvqd_handler_t handler);
void free_read_select(int fd);
/* Serves fd's read handler in the next turn as if the wait said it ready (its input is held
 * in hand, where no wait sees it); that turn does not wait for others. */
void read_select_ready(int fd);
/* The descriptors read_select_ready named, and their count. */
extern fd_set read_select_readied;
extern int32_t num_readied;
/* free_read_select, then close(fd): the one holder of the descriptor's file lets the close
 * end its registration in read_select_epoll. */
void close_read_select(int fd);
void dsig_read(uintptr_t arg);
void catch_alrm(int sig);
void catch_term(int sig);
void catch_chld(int sig);

/* The source identification every module passes to the error routines. */
#define KVQD_SRC_VERSION "1.1"

#endif
