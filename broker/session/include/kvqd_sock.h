/* kvqd_utils_sock: framed stream socket I/O (non-blocking; partial reads and writes kept). */
#ifndef KVQD_SOCK_H
#define KVQD_SOCK_H

#include <stdint.h>

#include "kvqd_blk.h"

struct log_conn_cb;

/* Largest message a client may send before its session is established; the session-start
 * commands are far smaller, and nothing bigger is allocated for an unauthenticated peer. */
#define KVQD_MAX_START_MSG (256u * 1024u)

/* Reads what is available of one framed message. 1: the whole message is in *buf (the caller
 * takes it and sets *buf to null); 0: wait for more; -1: finished or broken. */
int read_stream_soc(int fd, uint8_t **buf, uint32_t *size, uint32_t *received, uint32_t hdr_size,
                    struct log_conn_cb *session, int trace_kind, uint32_t trace_id);
/* Writes a queue of message buffers with gather writes of at most 1024 pieces. 0: queue
 * empty; 1: would block; 2: a buffer flagged XCB_F_END was written; -1: connection lost. */
int write_stream_soc(int fd, xcb_queue_t *queue, uint32_t trace_id);

#endif
