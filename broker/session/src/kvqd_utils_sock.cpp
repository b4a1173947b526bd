// kvqd_utils_sock: framed reads and gather writes on non-blocking stream sockets.
#define KVQD_SRC "kvqd_utils_sock"
#include "kvqd_sock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_err.h"
#include "kvqd_intake.h"
#include "kvqd_secthr.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/bytes.h"
#include "vn/pmsg.h"

namespace {
constexpr int kCntWritev = 3, kCntMsgsWritten = 4, kCntMaxdWritten = 5;
constexpr uint32_t kMaxIov = 1024;
// What one gather write takes at most, in bytes (a slot is never split for it): a socket takes
// about its send window per call, and a listing's queue of megabytes gathered whole for every
// call cost more than the call.
constexpr size_t kGatherBytes = 256 * 1024;

uint32_t word0(const uint8_t *b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

bool io_trace_on() { return trc_on(TRC_KVQCTRL, 1) || trc_on(TRC_CCI, 1); }

void trace_message(const uint8_t *buf, uint32_t len, int kind, uint32_t id) {
  const void *seg[1] = {buf};
  uint32_t seg_len[1] = {len};
  dump_msg_segments(static_cast<uint32_t>(kind), 0, id, seg, seg_len, 1);
}

// Bound on a message's total length, checked before the buffer grows to it.
uint32_t max_len(const log_conn_cb *lc) {
  if (!lc) return VN_PMSG_MAX_MSG_LEN;
  return lc->state == SS_ESTABLISHED ? VN_PMSG_MAX_MSG_LEN : KVQD_MAX_START_MSG;
}

// Takes a session's receive buffer from `from` to `to` bytes in the daemon-wide count; past
// the bound the session is to be closed (its 2610-204 message is written here).
bool charge(log_conn_cb *lc, uint32_t from, uint32_t to) {
  if (!lc) return true;
  uint64_t grow = to - from;
  if (client_pending_bytes + grow > client_pending_limit) {
    cci_log_bad_msg(lc, E_PENDING);
    return false;
  }
  client_pending_bytes += grow;
  lc->pending += static_cast<uint32_t>(grow);
  return true;
}
}  // namespace

ssize_t sock_read(log_conn_cb *lc, int fd, void *dst, uint32_t want, int trace_kind) {
  auto *out = static_cast<uint8_t *>(dst);
  uint32_t done = 0;
  bool emptied = false;  // by a read of this call
  for (;;) {
    if (!lc) {
      ssize_t got = read(fd, out, want);
      int err = errno;
      if (io_trace_on())
        tr_record_values_32_1(KVQD_TRC_COMP, 355, 4, fd, static_cast<uint32_t>(got), err, trace_kind);
      errno = err;
      return got;
    }
    if (lc->in_off < lc->in_len) {
      vn::Reader held(lc->in_buf, lc->in_len);
      uint32_t n = std::min(want - done, lc->in_len - lc->in_off);
      held.seek(lc->in_off);
      held.bytes(out + done, n);
      done += n;
      lc->in_off += n;
      if (lc->in_off == lc->in_len) lc->in_off = lc->in_len = 0;
    }
    if (done == want || emptied) return done;
    // A large rest goes straight to its place; a small one fills the buffer first.
    uint32_t rest = want - done;
    bool direct = rest >= KVQD_CONN_READ_AHEAD;
    if (!direct && !lc->in_buf) lc->in_buf = static_cast<uint8_t *>(kvqd_malloc(KVQD_CONN_READ_AHEAD));
    uint32_t ask = direct ? rest : KVQD_CONN_READ_AHEAD;
    ssize_t got = read(fd, direct ? out + done : lc->in_buf, ask);
    int err = errno;
    if (io_trace_on())
      tr_record_values_32_1(KVQD_TRC_COMP, 355, 4, fd, static_cast<uint32_t>(got), err, trace_kind);
    if (got <= 0) {
      if (done) return done;  // the end or the error comes again with the next read
      errno = err;
      return got;
    }
    if (static_cast<uint32_t>(got) < ask) {
      emptied = true;
      lc->in_drained = 1;
    }
    if (direct) done += static_cast<uint32_t>(got);
    else lc->in_len = static_cast<uint32_t>(got);
  }
}

int sock_read_ahead(const log_conn_cb *lc) { return lc->in_off < lc->in_len; }

uint64_t client_pending_bytes;
uint64_t client_pending_limit = KVQD_PENDING_LIMIT_DEFAULT;

void sock_release_pending(log_conn_cb *lc) {
  client_pending_bytes -= lc->pending;
  lc->pending = 0;
}

int read_stream_soc(int fd, uint8_t **buf, uint32_t *size, uint32_t *received, uint32_t hdr_size,
                    log_conn_cb *lc, int trace_kind, uint32_t trace_id) {
  for (;;) {
    uint32_t want;
    if (!*buf) {
      if (!charge(lc, 0, 512)) return -1;
      *buf = static_cast<uint8_t *>(kvqd_malloc(512));
      *size = 512;
      *received = 0;
      want = hdr_size;
    } else if (*received < hdr_size) {
      want = hdr_size - *received;
    } else {
      uint32_t total = word0(*buf);
      if (total < *received) return -1;
      // Only what the buffer holds: it grows as the bytes arrive, not to what the header
      // declares.
      want = std::min(total, *size) - *received;
    }
    ssize_t got = want ? sock_read(lc, fd, *buf + *received, want, trace_kind) : 0;
    int err = errno;
    if (want) {
      if (got == 0) return -1;
      if (got < 0) return (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) ? 0 : -1;
      *received += static_cast<uint32_t>(got);
    }
    bool header_now = *received == hdr_size && want;
    if (header_now && lc) {
      if ((lc->flags & LCCB_F_SIGNING) && dsec_verify_message(lc, 0) < 0) return -1;
      int cnv = 0;
      if (vn_pmsg_cnv_required_1(*buf, &cnv) != 0) return -1;
      lc->cnv = cnv;
      if (cnv && vn_pmsg_convert_kvqcp_hdr_1(*buf, 1) != 0) return -1;
      if (cci_check_pmsg_header(lc) < 0) return -1;
    }
    if (*received >= hdr_size) {
      uint32_t total = word0(*buf);
      if (total < *received || total > max_len(lc)) return -1;
      if (total == *received) {
        if (lc) {
          if ((lc->flags & LCCB_F_SIGNING) && dsec_verify_message(lc, 1) < 0) return -1;
          if (lc->cnv) {
            uint32_t n;
            std::memcpy(&n, *buf + 24, 4);
            if (n > 1 && vn_pmsg_convert_kvqcp_offsets_1(*buf + 32, n - 1) != 0) return -1;
            if (vn_pmsg_convert_kvqcp_commands_1(*buf) != 0) return -1;
          }
          sock_release_pending(lc);  // the message leaves the receive side
        }
        if (trc_on(TRC_MSGS, 0)) trace_message(*buf, total, trace_kind, trace_id);
        return 1;
      }
      if (total > *size && (*received == *size || header_now)) {
        uint32_t nsize = vn_pmsg_next_buffer_size(*size, (total + 3u) & ~3u);
        if (!charge(lc, *size, nsize)) return -1;
        auto *nb = static_cast<uint8_t *>(kvqd_realloc_no_err_chk(*buf, nsize));
        if (!nb) {
          nb = static_cast<uint8_t *>(kvqd_malloc_no_err_chk(nsize));
          if (!nb) return -1;
          std::memcpy(nb, *buf, *received);
          std::free(*buf);
        }
        *buf = nb;
        *size = nsize;
      }
    }
    if (static_cast<uint32_t>(got) < want) return 0;
  }
}

namespace {
// A whole stream's length at `p` (of `have` bytes), 0 while it is not whole, UINT32_MAX when
// its length cannot be a stream's.
uint32_t whole_stream_at(const uint8_t *p, uint32_t have, uint32_t hdr_size) {
  if (have < hdr_size) return 0;
  uint32_t total = word0(p);
  if (total < hdr_size || total > VN_PMSG_MAX_MSG_LEN) return UINT32_MAX;
  return total <= have ? total : 0;
}
}  // namespace

int read_streams_ahead(int fd, uint8_t **buf, uint32_t *size, uint32_t *received, uint32_t hdr_size,
                       int trace_kind, uint32_t trace_id, bool *drained, stream_taker_t take, void *arg) {
  for (;;) {
    if (!*buf) {
      *buf = static_cast<uint8_t *>(kvqd_malloc(KVQD_READ_AHEAD));
      *size = KVQD_READ_AHEAD;
      *received = 0;
    }
    uint32_t first = whole_stream_at(*buf, *received, hdr_size);
    if (first == UINT32_MAX) return -1;
    if (first) break;
    if (*received >= hdr_size) {
      uint32_t total = word0(*buf);
      // A manager's stream (its length bounded above) is read straight into a buffer of its
      // whole length: growing by steps would copy about a byte for each byte received.
      if (total > *size && *received == *size) {
        uint32_t nsize = (total + 7u) & ~7u;
        auto *nb = static_cast<uint8_t *>(kvqd_realloc_no_err_chk(*buf, nsize));
        if (!nb) return -1;
        *buf = nb;
        *size = nsize;
      }
    }
    if (*drained) return 0;
    uint32_t want = *size - *received;
    ssize_t got = read(fd, *buf + *received, want);
    int err = errno;
    if (io_trace_on())
      tr_record_values_32_1(KVQD_TRC_COMP, 355, 4, fd, static_cast<uint32_t>(got), err, trace_kind);
    if (got == 0) return -1;
    if (got < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -1;
      *drained = true;
      return 0;
    }
    *received += static_cast<uint32_t>(got);
    // A short read emptied the socket: the loop's next wait says when more comes.
    if (static_cast<uint32_t>(got) < want) *drained = true;
  }
  // The buffer leaves the connection while its streams are handled: a handler may end it.
  // Replies may keep pieces of it (xcb_slot_share): it is freed when the last of them goes.
  uint8_t *b = *buf;
  uint32_t have = *received, off = 0;
  *buf = nullptr;
  *size = *received = 0;
  const uint32_t previous = xcb_block_offer(b, have);
  int rc = 1;
  for (;;) {
    uint32_t len = whole_stream_at(b + off, have - off, hdr_size);
    if (len == 0) break;
    if (len == UINT32_MAX) {
      rc = -1;
      break;
    }
    if (trc_on(TRC_MSGS, 0)) trace_message(b + off, len, trace_kind, trace_id);
    off += len;
    if (!take(arg, b + off - len, len)) {
      rc = 2;
      break;
    }
  }
  if (rc == 1 && off < have) {
    // The start of the next stream stays for the next read.
    uint32_t rest = have - off;
    uint32_t nsize = rest > KVQD_READ_AHEAD ? (rest + 7u) & ~7u : KVQD_READ_AHEAD;
    *buf = static_cast<uint8_t *>(kvqd_malloc(nsize));
    std::memcpy(*buf, b + off, rest);
    *size = nsize;
    *received = rest;
  }
  xcb_block_withdraw(previous);
  return rc;
}

// Pops a block the writer has finished: kept blocks are reset for their owners, others freed.
// True when it was a stop-after block.
namespace {
bool finish_block(xcb_queue_t *queue) {
  xmit_cb_t *x = queue->head;
  KVQD_ASSERT(x->bytes_written == x->total_length, x->bytes_written, x->total_length);
  queue->head = x->next;
  if (!queue->head) queue->tail = nullptr;
  x->next = nullptr;
  if (x->flags & XCB_F_KEEP) {
    x->bytes_written = 0;
    x->flags &= static_cast<uint8_t>(~XCB_F_TRACED);
    if (x->kind == XCB_CMDLIST && x->owner) ctb_command_written(x->owner);
    return false;
  }
  bool end = x->flags & XCB_F_END;
  free_xcb(x);
  return end;
}
}  // namespace

// One gather write takes the unwritten slots of as many blocks as fit in 1024 pieces and
// kGatherBytes, up to and including a stop-after block, so that a queue of many small messages
// costs few calls.
int write_stream_soc(int fd, xcb_queue_t *queue, uint32_t trace_id) {
  while (queue->head) {
    struct iovec iov[kMaxIov];
    uint32_t n = 0;
    size_t sum = 0;
    for (xmit_cb_t *x = queue->head; x && n < kMaxIov && sum < kGatherBytes; x = x->next) {
      if (trc_on(TRC_MSGS, 0) && !(x->flags & XCB_F_TRACED)) {
        dump_msg(x, trace_id);
        x->flags |= XCB_F_TRACED;
      }
      uint32_t slot = x->first_slot;
      uint32_t skip_into = 0;  // bytes of `slot` already written
      if (x->bytes_written == 0) {
        ++daemon_cntrs[kCntMsgsWritten];
        if (x->slots_used - x->first_slot > kMaxIov) ++daemon_cntrs[kCntMaxdWritten];
      } else {
        uint32_t done = 0;
        while (slot < x->slots_used && done + x->slots[slot].length <= x->bytes_written) {
          done += x->slots[slot].length;
          ++slot;
        }
        skip_into = x->bytes_written - done;
      }
      for (; slot < x->slots_used && n < kMaxIov && sum < kGatherBytes; ++slot) {
        uint32_t len = x->slots[slot].length - skip_into;
        if (len == 0) continue;
        uint8_t *base = static_cast<uint8_t *>(x->slots[slot].buf) + skip_into;
        skip_into = 0;
        sum += len;
        // Pieces that follow each other in memory go as one.
        if (n > 0 && static_cast<uint8_t *>(iov[n - 1].iov_base) + iov[n - 1].iov_len == base) {
          iov[n - 1].iov_len += len;
          continue;
        }
        iov[n].iov_base = base;
        iov[n].iov_len = len;
        ++n;
      }
      if (x->flags & XCB_F_END) break;
    }
    ssize_t w = 0;
    int err = 0;
    // Nothing to write is only right for a block that is already complete.
    if (n == 0)
      KVQD_ASSERT(queue->head->bytes_written == queue->head->total_length,
                  queue->head->bytes_written, queue->head->total_length);
    if (n > 0) {
      errno = 0;
      w = writev(fd, iov, static_cast<int>(n));
      err = errno;
      ++daemon_cntrs[kCntWritev];
      if (io_trace_on())
        tr_record_values_32_1(KVQD_TRC_COMP, 356, 5, fd, n, static_cast<uint32_t>(w), err, queue->head->kind);
    }
    if (w < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
      if (err == EPIPE || err == ENETDOWN || err == ENETUNREACH || err == ENETRESET ||
          err == ECONNRESET || err == ENOBUFS || err == ETIMEDOUT || err == EHOSTDOWN ||
          err == EHOSTUNREACH)
        return -1;
      KVQD_SYSCALL_ERR("writev", err);
      kvqd_exit(1);
    }
    // Hands the written bytes to the blocks in order; finished ones leave the queue.
    size_t left = static_cast<size_t>(w);
    while (queue->head) {
      xmit_cb_t *x = queue->head;
      uint32_t want = x->total_length - x->bytes_written;
      uint32_t take = left < want ? static_cast<uint32_t>(left) : want;
      x->bytes_written += take;
      left -= take;
      if (x->bytes_written < x->total_length) break;
      if (finish_block(queue)) return 2;
      if (left == 0 && static_cast<size_t>(w) == sum) break;
    }
    if (static_cast<size_t>(w) < sum) return 1;
  }
  return 0;
}
