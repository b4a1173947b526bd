/* libsxm: the client side of the system resource controller.
 *
 * Daemons started by the controller master `sxmmstr` answer its requests with sxmrrqs and
 * sxmsrpy; programs that control subsystems ask for status (sxmstat), start (sxmstrt), stop
 * (sxmstop) and send any other request (sxmsrqt_r). All calls talk to the master of the
 * current run root (VN_ROOT) over its Unix socket; only the local host is served.
 *
 * Records exchanged with subsystems (request packet, 474-byte reply, 100-byte status entry)
 * use the machine's byte order, as the daemons that read and write them expect.
 */
#ifndef VN_SXM_H
#define VN_SXM_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record sizes. */
#define SXM_HDR_LEN 118          /* controller header at the start of every packet */
#define SXM_REQ_LEN 38           /* subsystem request: type, action, 2 parameters, name */
#define SXM_REQ_TEXT_MAX 1962    /* request text including its terminating zero */
#define SXM_PACKET_MIN 156       /* header + subsystem request */
#define SXM_REPLY_LEN 474        /* reply record */
#define SXM_STAT_ENTRY_LEN 100   /* status entry */
#define SXM_STAT_RECORD_MAX 8118 /* header + 80 status entries */
#define SXM_NAME_LEN 30          /* subsystem name field, zero-terminated */

/* Offsets inside a request packet (after the header). */
#define SXM_PKT_OBJTYPE 118
#define SXM_PKT_ACTION 120
#define SXM_PKT_PARM1 122
#define SXM_PKT_PARM2 124
#define SXM_PKT_OBJNAME 126
#define SXM_PKT_TEXT 156

/* Offsets inside a reply record. */
#define SXM_RPY_RC 118
#define SXM_RPY_OBJTYPE 120
#define SXM_RPY_OBJTEXT 122
#define SXM_RPY_OBJNAME 187
#define SXM_RPY_MSG 217
#define SXM_RPY_MSG_LEN 256

/* Offsets inside a status entry. */
#define SXM_STE_OBJTYPE 0
#define SXM_STE_STATUS 2
#define SXM_STE_TEXT 4
#define SXM_STE_TEXT_LEN 65
#define SXM_STE_LABEL 69
#define SXM_STE_LABEL_LEN 30

/* Object code of a subsystem itself. */
#define SXM_OBJ_SUBSYS 17

/* Request (action) codes; codes above 255 are the subsystem's own. */
#define SXM_ACT_START 0
#define SXM_ACT_STOP 1
#define SXM_ACT_STATUS 2
#define SXM_ACT_TRACE 4
#define SXM_ACT_REFRESH 5

/* Stop kinds (sxmstop). Normal and forced reach the subsystem as stop requests (or its stop
 * signals); cancel sends SIGTERM and, after the definition's wait time, SIGKILL. */
#define SXM_STOP_NORMAL 0
#define SXM_STOP_FORCED 1
#define SXM_STOP_CANCEL 2

/* Continuation values: of a reply (0 last, 1 informational, 2 status entries follow) and
 * the value that starts a new status or request exchange. */
#define SXM_END 0
#define SXM_CONTINUED 1
#define SXM_STATCONTINUED 2
#define SXM_NEWREQUEST 3

/* Subsystem states in status entries. */
#define SXM_ST_ACTIVE 1
#define SXM_ST_INOPERATIVE 2
#define SXM_ST_STOPPING 3
#define SXM_ST_STARTING 6
#define SXM_ST_FAILED 11 /* ended too often; not restarted until started again */

/* sxmstrt restart argument. */
#define SXM_RESTART_DEFINED 0 /* as the subsystem's definition says */
#define SXM_RESTART_NEVER 1   /* do not restart this run */

/* Result codes (negative; 0 is success). */
#define SXM_OK 0
#define SXM_ENOMASTER (-9001)  /* sxmmstr is not running for this run root */
#define SXM_ENOMEM (-9002)
#define SXM_ECOMM (-9003)      /* talking to sxmmstr failed */
#define SXM_ESTOPPING (-9004)  /* the subsystem is already stopping */
#define SXM_ENOTACTIVE (-9006) /* the subsystem is not active */
#define SXM_EPERM (-9010)      /* the caller may not make this request */
#define SXM_ENOSUBSYS (-9011)  /* no such subsystem (or no subsystem with that process id) */
#define SXM_EEXIST (-9012)     /* a subsystem of that name is already defined */
#define SXM_EACTIVE (-9013)    /* the subsystem is active (cannot be removed) */
#define SXM_EBADDEF (-9020)    /* malformed subsystem definition */
#define SXM_ETIMEOUT (-9021)   /* the subsystem did not answer in time */
#define SXM_ESTART (-9023)     /* the subsystem's program could not be started */
#define SXM_EALREADY (-9029)   /* the subsystem is already active */
#define SXM_EHOST (-9035)      /* only the local host is served */
#define SXM_EEXITED (-9036)    /* the subsystem ended while its request was served */
#define SXM_EBADMSG (-9040)    /* malformed packet, handle or frame */
#define SXM_EBUSY (-9056)      /* the subsystem's request channel is full; try again */
#define SXM_EBADREQ (-9087)    /* request code or parameter not valid */
#define SXM_EBUFSIZE (-9091)   /* the caller's buffer is too small */
#define SXM_ENOTSUPP (-9129)   /* the request is not served by this subsystem */

/* A fixed text for a result code ("unknown controller error" for others). */
const char *sxm_strerror(int rc);

/* Validates the controller header of a received request packet (at least SXM_HDR_LEN
 * bytes, without the leading message type) and returns the reply handle that addresses the
 * requester: the packet's own address. NULL when the header is not the master's. */
void *sxmrrqs(void *packet);

/* Sends one reply record (at most SXM_STAT_RECORD_MAX bytes) for the request of `handle`.
 * continuation: SXM_END for the final reply, SXM_CONTINUED or SXM_STATCONTINUED when more
 * follow. Returns 0 or a negative code. */
int sxmsrpy(void *handle, const void *reply, int len, int continuation);

/* Short status. host: NULL or "" (local). subsys: name, "" for all, or "\001group" for the
 * members of a group; pid: 0, or the process of the subsystem to report (with subsys "").
 * *len: the buffer size in, the bytes written out (SXM_HDR_LEN + 100 * entries). The first
 * entry is a heading (object type 0); each subsystem is one entry of object type 17 whose
 * label is its name and whose text is "<group or -> [<pid>] <state>". *cont: SXM_NEWREQUEST
 * on the first call; non-zero on return while more entries are waiting for the next call of
 * this thread. Returns 0 or a negative code. */
int sxmstat(const char *host, const char *subsys, pid_t pid, short *len, void *buf, int *cont);

/* Stops a subsystem (by name, or by pid with an empty name). stoptype: SXM_STOP_*. The final
 * reply record of the subsystem (or one made by the master) goes to reply (*replen bytes at
 * most; out: bytes written). stopfrom is recorded only. Returns 0 or a negative code. */
int sxmstop(const char *host, const char *subsys, pid_t pid, int stoptype, short *replen,
            void *reply, int stopfrom);

/* Starts a subsystem. env: blank-separated NAME=value items added to the definition's
 * environment; args: blank-separated arguments (double quotes group) used instead of the
 * definition's when not empty. restart: SXM_RESTART_*. Returns the process id or a negative
 * code. */
int sxmstrt(const char *host, const char *subsys, const char *env, const char *args,
            int restart, int startfrom);

/* Exchange state of sxmsrqt_r; zero it (or leave it to the first call) before a new request. */
typedef struct sxm_rqhandle {
  int fd;          /* connection to the master, -1 when none */
  uint32_t serial; /* guards against reuse of a stale handle */
} sxm_rqhandle_t;

/* Sends a subsystem request (SXM_REQ_LEN bytes: object type, action, parameter 1, parameter
 * 2 as 16-bit values, the 30-byte name; then optional text) to the subsystem `name` (or the
 * one with `pid`), and returns its replies one per call: call first with *cont ==
 * SXM_NEWREQUEST, then again with the same handle while *cont is non-zero. reply receives one
 * reply record (*replen in: size, out: bytes). startflag is unused. Returns 0, the non-zero
 * return code of the final reply record, or a negative code. */
int sxmsrqt_r(const char *host, const char *name, pid_t pid, short reqlen, const void *request,
              short *replen, void *reply, int startflag, int *cont, sxm_rqhandle_t *handle);

#ifdef __cplusplus
}
#endif

#endif
