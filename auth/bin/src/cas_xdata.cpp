// Daemon messages: the nine-word header and payload, their wire form, and the framed,
// time-limited send and receive on a connected stream socket. Both the daemon and its
// clients use these routines.
//
// Every receive has one deadline for the whole frame and every send one for all its bytes,
// so a peer that trickles bytes cannot hold a worker longer than the limit. The announced
// frame length is checked against CAS_C_MAX_FRAME before anything is allocated. Waits use
// poll, which has no limit on descriptor numbers.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cas.h"
#include "vn/bytes.h"

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void tr_fail(const char *name, int rc) {
  if (cas__at(CAS_TR_ERRORS, 1, 2, 4, 8)) cas__tr_name_rc(77, name, rc);
}

// Waits until `sock` is ready for `events` or the absolute deadline (ms) passes.
int wait_until(int sock, short events, int64_t deadline, const char *name) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left < 0) left = 0;
    pollfd p{sock, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;  // the deadline stays as it was
      tr_fail(name, 10);
      return cas__set_error(10, CAS_M_2649_006, "poll()", e);
    }
    if (n == 0) {
      tr_fail(name, 102);
      return cas__set_error(102, CAS_M_2649_008);
    }
    // A peer that hung up is still readable: the read then sees the end.
    if ((p.revents & events) && !(p.revents & (POLLERR | POLLNVAL))) return 0;
    if ((events & POLLIN) && (p.revents & POLLHUP)) return 0;
    tr_fail(name, 10);
    return cas__set_error(10, CAS_M_2649_007);
  }
}

int wait_for(int sock, short events, int seconds, const char *name) {
  cas__tr_entry(name);
  int rc = wait_until(sock, events, now_ms() + static_cast<int64_t>(seconds) * 1000, name);
  cas__tr_exit(name, rc);
  return rc;
}

// Sends all of [p, p+n) before the deadline. The socket is tried first and waited for only
// when it cannot take more: most frames go out without a wait.
int send_all(int sock, const uint8_t *p, size_t n, int64_t deadline) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = send(sock, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return cas__set_error(10, CAS_M_2649_006, "send()", e);
      int rc = wait_until(sock, POLLOUT, deadline, "_cas__send_data");
      if (rc) return rc;
      continue;
    }
    done += static_cast<size_t>(k);
  }
  return 0;
}

// Reads exactly n bytes before the deadline; `piece_ms` > 0 also limits each wait.
int recv_all(int sock, uint8_t *p, size_t n, int64_t deadline, int64_t piece_ms) {
  size_t done = 0;
  while (done < n) {
    // Bytes already there are taken without a wait; the deadline still bounds the whole.
    ssize_t k = recv(sock, p + done, n - done, MSG_DONTWAIT);
    if (k < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return cas__set_error(10, CAS_M_2649_006, "recv()", e);
      int64_t d = deadline;
      if (piece_ms > 0 && done > 0) d = std::min(deadline, now_ms() + piece_ms);
      int rc = wait_until(sock, POLLIN, d, "_cas__receive_data");
      if (rc) return rc;
      continue;
    }
    if (k == 0) return cas__set_error(10, CAS_M_2649_010);
    done += static_cast<size_t>(k);
  }
  return 0;
}

}  // namespace

void cas__safe_free(void *p, size_t len) {
  if (!p) return;
  explicit_bzero(p, len);
  std::free(p);
}

int cas__marshal_xdata(const cas_xdata_s *msg, sec_buffer_s *out) {
  if (!msg) return 0;
  if (!out) return cas__set_error(4, CAS_M_2649_005, "cas__marshal_xdata()");
  out->length = 0;
  out->value = nullptr;
  if (msg->payload.length < 0 || msg->payload.length > CAS_C_MAX_FRAME - CAS_C_XDATA_HDRLEN ||
      (msg->payload.length > 0 && !msg->payload.value))
    return cas__set_error(4, CAS_M_2649_005, "cas__marshal_xdata()");
  size_t n = CAS_C_XDATA_HDRLEN + static_cast<size_t>(msg->payload.length);
  auto *b = static_cast<uint8_t *>(std::malloc(n));
  if (!b) return cas__nomem(__FILE__, __LINE__);
  vn::Writer w;
  w.reserve(CAS_C_XDATA_HDRLEN);
  w.u32(msg->magic).u32(msg->version).u32(msg->service).u32(msg->operation).u32(msg->status);
  w.u32(msg->reserved[0]).u32(msg->reserved[1]).u32(msg->reserved[2]);
  w.u32(static_cast<uint32_t>(msg->payload.length));
  std::memcpy(b, w.data().data(), CAS_C_XDATA_HDRLEN);
  if (msg->payload.length) std::memcpy(b + CAS_C_XDATA_HDRLEN, msg->payload.value, msg->payload.length);
  out->value = b;
  out->length = static_cast<int32_t>(n);
  return 0;
}

int cas__unmarshal_xdata(const sec_buffer_s *in, cas_xdata_s *msg) {
  if (!in) return 0;
  if (msg) std::memset(msg, 0, sizeof *msg);
  if (in->length == 0 || !msg) return cas__set_error(4, CAS_M_2649_005, "cas__unmarshal_xdata()");
  if (in->length < CAS_C_XDATA_HDRLEN || !in->value)
    return cas__set_error(7, CAS_M_2649_011, "cas__unmarshal_xdata()");
  vn::Reader r(in->value, static_cast<size_t>(in->length));
  uint32_t w[9];
  for (auto &x : w)
    if (!r.u32(x)) return cas__set_error(7, CAS_M_2649_011, "cas__unmarshal_xdata()");
  // The payload length is believed only as far as the frame's bytes go.
  if (w[8] > r.remaining()) return cas__set_error(7, CAS_M_2649_011, "cas__unmarshal_xdata()");
  msg->magic = w[0];
  msg->version = w[1];
  msg->service = w[2];
  msg->operation = w[3];
  msg->status = w[4];
  msg->reserved[0] = w[5];
  msg->reserved[1] = w[6];
  msg->reserved[2] = w[7];
  if (w[8]) {
    void *p = std::malloc(w[8]);
    if (!p) {
      std::memset(msg, 0, sizeof *msg);
      return cas__nomem(__FILE__, __LINE__);
    }
    r.bytes(p, w[8]);
    msg->payload.value = p;
    msg->payload.length = static_cast<int32_t>(w[8]);
  }
  return 0;
}

int cas__release_xdata(cas_xdata_s *msg) {
  if (!msg) return 0;
  if (msg->payload.length > 0 && msg->payload.value)
    cas__safe_free(msg->payload.value, static_cast<size_t>(msg->payload.length));
  std::memset(msg, 0, sizeof *msg);
  return 0;
}

void cas__release_buffer(sec_buffer_s *buf) {
  if (!buf || !buf->value) return;
  cas__safe_free(buf->value, buf->length > 0 ? static_cast<size_t>(buf->length) : 0);
  buf->value = nullptr;
  buf->length = 0;
}

int _cas__check_socket_for_writing(int sock, int seconds) {
  return wait_for(sock, POLLOUT, seconds, "_cas__check_socket_for_writing");
}
int _cas__check_socket_for_reading(int sock, int seconds) {
  return wait_for(sock, POLLIN, seconds, "_cas__check_socket_for_reading");
}

int _cas__send_data(int sock, int seconds, const sec_buffer_s *buf) {
  cas__tr_entry("_cas__send_data");
  int rc;
  if (!buf || buf->length < 0 || (buf->length > 0 && !buf->value)) {
    rc = cas__set_error(4, CAS_M_2649_005, "_cas__send_data()");
  } else {
    int64_t deadline = now_ms() + static_cast<int64_t>(seconds) * 1000;
    vn::Writer len;
    len.u32(static_cast<uint32_t>(buf->length));
    rc = send_all(sock, len.data().data(), 4, deadline);
    if (!rc && buf->length)
      rc = send_all(sock, static_cast<const uint8_t *>(buf->value), static_cast<size_t>(buf->length), deadline);
  }
  if (rc) tr_fail("_cas__send_data", rc);
  cas__tr_exit("_cas__send_data", rc);
  return rc;
}

int cas__send_data(int sock, const sec_buffer_s *buf) { return _cas__send_data(sock, 300, buf); }

int _cas__receive_data(int sock, int seconds, sec_buffer_s *buf) {
  cas__tr_entry("_cas__receive_data");
  int rc = 0;
  if (!buf) {
    rc = cas__set_error(4, CAS_M_2649_005, "_cas__receive_data()");
  } else {
    buf->length = 0;
    buf->value = nullptr;
    int64_t deadline = now_ms() + static_cast<int64_t>(seconds) * 1000;
    uint8_t len[4];
    // Further pieces of the length word each wait 5 s at most, within the one deadline.
    rc = recv_all(sock, len, 4, deadline, 5000);
    uint32_t n = 0;
    if (!rc) vn::Reader(len, sizeof len).u32(n);
    if (!rc && n > CAS_C_MAX_FRAME) rc = cas__set_error(7, CAS_M_2649_011, "_cas__receive_data()");
    if (!rc && n) {
      auto *p = static_cast<uint8_t *>(std::malloc(n));
      if (!p) {
        rc = cas__nomem(__FILE__, __LINE__);
      } else {
        rc = recv_all(sock, p, n, deadline, 0);
        if (rc) {
          cas__safe_free(p, n);
        } else {
          buf->value = p;
          buf->length = static_cast<int32_t>(n);
        }
      }
    }
  }
  if (rc) tr_fail("_cas__receive_data", rc);
  cas__tr_exit("_cas__receive_data", rc);
  return rc;
}

int cas__receive_data(int sock, sec_buffer_s *buf) { return _cas__receive_data(sock, 300, buf); }

void cas__add_elem_to_dllist(void *elem, void *head) {
  auto *e = static_cast<cas_dllist_s *>(elem);
  auto **h = static_cast<cas_dllist_s **>(head);
  e->prev = nullptr;
  e->next = *h;
  if (*h) (*h)->prev = e;
  *h = e;
}

void cas__rem_elem_from_dllist(void *elem, void *head) {
  auto *e = static_cast<cas_dllist_s *>(elem);
  auto **h = static_cast<cas_dllist_s **>(head);
  if (e->prev) e->prev->next = e->next;
  else if (*h == e) *h = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}

void cas__insert_elem_before_dllist(void *elem, void *pos) {
  auto *e = static_cast<cas_dllist_s *>(elem);
  auto **p = static_cast<cas_dllist_s **>(pos);
  cas_dllist_s *at = *p;
  e->next = at;
  e->prev = at ? at->prev : nullptr;
  if (at) {
    if (at->prev) at->prev->next = e;
    else *p = e;
    at->prev = e;
  } else {
    *p = e;
  }
}
