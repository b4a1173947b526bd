/* kvqd_utils_sock: framed stream socket I/O (non-blocking; partial reads and writes kept). */
#ifndef KVQD_SOCK_H
#define KVQD_SOCK_H

#include <stdint.h>
#include <sys/types.h>

#include "kvqd_blk.h"

struct log_conn_cb;

/* Largest message a client may send before its session is established; the session-start
 * commands are far smaller, and nothing bigger is allocated for an unauthenticated peer. */
#define KVQD_MAX_START_MSG (256u * 1024u)

/* Bytes that the receive buffers of all client sessions hold for messages not yet complete,
 * and their bound: a session whose buffer would take the count past it is closed with its
 * 2610-204 message (mask 0x40000). The bound is VN_KVQD_PENDING_MIB mebibytes from the
 * environment at start (1 to 4096), else 256 MiB: four messages of the largest size. */
#define KVQD_PENDING_LIMIT_DEFAULT (256ull * 1024u * 1024u)
extern uint64_t client_pending_bytes;
extern uint64_t client_pending_limit;
/* Takes a session's receive buffer out of the count (its message is complete, or the
 * buffer goes with the session). */
void sock_release_pending(struct log_conn_cb *session);

/* Bytes a client connection reads from its socket at a time. */
#define KVQD_CONN_READ_AHEAD 4096u
/* A read of a client connection (read(2)'s results and errno): what its buffer holds first,
 * then the socket, so that one read takes what several messages and signatures brought. With
 * no session it is a plain read. A read of the socket that came back short sets in_drained
 * (the handler clears it when called): the socket was empty then. */
ssize_t sock_read(struct log_conn_cb *session, int fd, void *dst, uint32_t want, int trace_kind);
/* True when the connection holds bytes read ahead of what was taken: the loop must call its
 * handler again (read_select_ready), as no wait will say the socket is ready. */
int sock_read_ahead(const struct log_conn_cb *session);

/* Reads what is available of one framed message. 1: the whole message is in *buf (the caller
 * takes it and sets *buf to null); 0: wait for more; -1: finished or broken. The buffer grows
 * with the bytes that arrived (to at most twice them, or 64 KiB), never at once to the
 * length a header declares. */
int read_stream_soc(int fd, uint8_t **buf, uint32_t *size, uint32_t *received, uint32_t hdr_size,
                    struct log_conn_cb *session, int trace_kind, uint32_t trace_id);
/* Bytes a read-ahead buffer starts with. */
#define KVQD_READ_AHEAD 4096u
/* Gets one whole stream, off its connection; false when the connection ended or is to end
 * (nothing more of the buffer is handed over). */
typedef bool (*stream_taker_t)(void *arg, const uint8_t *stream, uint32_t len);
/* For a connection whose peer needs no session checks (a manager's): reads what the socket
 * holds, as much as the buffer has room for, so one read may bring several framed streams
 * (first word: the length) or the start of the next, and hands every whole one to `take` in
 * order; what follows them stays in the buffer. Reads stop once a read came back short or
 * would block (*drained set; the caller starts with it false). 1: streams were taken (call
 * again for more); 0: none whole yet; 2: `take` stopped (the buffer pointers may be gone
 * with the connection); -1: finished or broken. Once a stream's header is in, the buffer
 * takes that stream's whole length at once (at most VN_PMSG_MAX_MSG_LEN). */
int read_streams_ahead(int fd, uint8_t **buf, uint32_t *size, uint32_t *received, uint32_t hdr_size,
                       int trace_kind, uint32_t trace_id, bool *drained, stream_taker_t take, void *arg);
/* Writes a queue of message buffers with gather writes of at most 1024 pieces. 0: queue
 * empty; 1: would block; 2: a buffer flagged XCB_F_END was written; -1: connection lost. */
int write_stream_soc(int fd, xcb_queue_t *queue, uint32_t trace_id);

#endif
