// libsxm calls: each opens one connection to the master of the run root, sends one request
// frame and reads its answers. Replies of subsystems go as datagrams to the path that the
// master wrote into the request's header.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace {

using namespace vn::sxm;

constexpr int kAnswerTimeoutSec = 120;  // the master times requests out well before this

// The comparison is exact: a host name in other letter case, or a qualified name where gethostname
// gives the short one, does not count as local. The extra zeroed byte keeps `me` terminated.
bool local_host(const char* host) {
  if (!host || !*host || std::strcmp(host, "localhost") == 0) return true;
  char me[HOST_NAME_MAX + 1] = {};
  return gethostname(me, sizeof me - 1) == 0 && std::strcmp(me, host) == 0;
}

bool fill_addr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path as long as sun_path is refused; cutting it would
  // address a different socket.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// On success the caller owns fd and must close it. On failure fd stays -1, which sxmsrqt_r relies
// on to tell a failed connect from a failed send.
int connect_master(int& fd) {
  fd = -1;
  sockaddr_un a;
  if (!fill_addr(vn::root_path(kCtlSocket), a)) return SXM_ECOMM;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return SXM_ECOMM;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, so it is read first.
    int e = errno;
    close(s);
    // Either there is no socket file, or one is left over with nobody listening.
    if (e == ENOENT || e == ECONNREFUSED) return SXM_ENOMASTER;
    if (e == EACCES || e == EPERM) return SXM_EPERM;
    return SXM_ECOMM;
  }
  timeval tv{kAnswerTimeoutSec, 0};
  // An expired receive timeout shows up as EAGAIN, which recv_answer reports as SXM_ETIMEOUT.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  fd = s;
  return SXM_OK;
}

int send_frame(int fd, const Frame& f) {
  auto b = encode_frame(f);
  // SOCK_SEQPACKET keeps message boundaries, so one send carries one whole frame. MSG_NOSIGNAL
  // turns a vanished master into an error instead of a SIGPIPE that could end the calling program.
  ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(b.size()) ? SXM_OK : SXM_ECOMM;
}

int recv_answer(int fd, Answer& out) {
  // A record longer than the buffer would lose its tail on a SOCK_SEQPACKET socket, hence the
  // generous size.
  std::vector<uint8_t> buf(4 * SXM_STAT_RECORD_MAX + 64);
  ssize_t n;
  do {
    n = recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? SXM_ETIMEOUT : SXM_ECOMM;
  // The master closed the connection without a further answer.
  if (n == 0) return SXM_ECOMM;
  auto a = decode_answer({buf.data(), static_cast<size_t>(n)});
  if (!a) return SXM_EBADMSG;
  out = std::move(*a);
  return SXM_OK;
}

int call(const Frame& f, Answer& a) { return call_master(f, a); }

// Cuts a record that is too long without an error: 474 bytes into a 200-byte buffer leave 200 and
// set *len to 200. Callers therefore take return codes from the full payload, not from this copy.
void copy_out(const std::string& rec, short* len, void* buf) {
  if (!len || !buf || *len <= 0) {
    if (len) *len = 0;
    return;
  }
  size_t n = std::min(rec.size(), static_cast<size_t>(*len));
  std::memcpy(buf, rec.data(), n);
  *len = static_cast<short>(n);
}

// Status entries still to be handed out by the next sxmstat call of this thread.
thread_local std::string stat_entries;
// Byte offset into stat_entries, moved in whole entries. Two listings interleaved on one thread
// would share this position.
thread_local size_t stat_pos = 0;

}  // namespace

// The returned code covers only the exchange itself; the master's verdict is in a.result and has
// to be checked separately.
int vn::sxm::call_master(const Frame& f, Answer& a) {
  int fd;
  int rc = connect_master(fd);
  if (rc != SXM_OK) return rc;
  rc = send_frame(fd, f);
  if (rc == SXM_OK) rc = recv_answer(fd, a);
  close(fd);
  return rc;
}

// No length is passed, so the caller must guarantee SXM_HDR_LEN readable bytes. Nothing is
// allocated: the packet buffer must stay unchanged until the last sxmsrpy for it.
extern "C" void* sxmrrqs(void* packet) {
  if (!packet) return nullptr;
  auto h = decode_header({static_cast<const uint8_t*>(packet), SXM_HDR_LEN});
  return h ? packet : nullptr;
}

extern "C" int sxmsrpy(void* handle, const void* reply, int len, int continuation) {
  if (!handle || (!reply && len > 0) || len < 0 || len > SXM_STAT_RECORD_MAX)
    return SXM_EBADMSG;
  if (continuation < SXM_END || continuation > SXM_STATCONTINUED) return SXM_EBADMSG;
  auto h = decode_header({static_cast<const uint8_t*>(handle), SXM_HDR_LEN});
  if (!h) return SXM_EBADMSG;
  sockaddr_un a;
  if (!fill_addr(h->reply_path, a)) return SXM_EBADMSG;
  ReplyDgram d;
  d.request_id = h->request_id;
  d.cont = continuation;
  d.record.assign(static_cast<const char*>(reply), static_cast<size_t>(len));
  auto b = encode_reply(d);
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return SXM_ECOMM;
  // Bounds the wait when the master's receive queue is full, so a daemon does not hang in its
  // reply.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int saved = errno;
  ssize_t n;
  do {
    n = sendto(s, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  close(s);
  errno = saved;
  if (n == static_cast<ssize_t>(b.size())) return SXM_OK;
  return (e == ENOENT || e == ECONNREFUSED) ? SXM_ENOMASTER : SXM_ECOMM;
}

// Fetches the whole listing once, then pages through it. With 25 entries and a 1118-byte buffer,
// three calls return 10, 10 and 5 entries, with *cont 1, 1 and 0. Since *len is overwritten with
// the bytes written, the caller must set it to the buffer size before each call.
extern "C" int sxmstat(const char* host, const char* subsys, pid_t pid, short* len, void* buf,
                       int* cont) {
  if (!len || !buf || !cont) return SXM_EBADMSG;
  if (!local_host(host)) return SXM_EHOST;
  if (*len < SXM_HDR_LEN + SXM_STAT_ENTRY_LEN) return SXM_EBUFSIZE;
  // While entries are left over, subsys and pid are ignored; once none are left, the master is
  // asked again whatever *cont says.
  if (*cont == SXM_NEWREQUEST || stat_pos >= stat_entries.size()) {
    Frame f;
    f.op = Op::status;
    f.name = subsys ? subsys : "";
    if (f.name.size() >= SXM_NAME_LEN) return SXM_ENOSUBSYS;
    f.pid = pid;
    Answer a;
    int rc = call(f, a);
    if (rc == SXM_OK) rc = a.result;
    // Cleared before the result is checked, so a failed request cannot leave entries of an earlier
    // listing behind.
    stat_entries.clear();
    stat_pos = 0;
    if (rc != SXM_OK) {
      *cont = SXM_END;
      return rc;
    }
    // The size is tested first because the unsigned subtraction would wrap on a payload shorter
    // than the header.
    if (a.payload.size() < SXM_HDR_LEN || (a.payload.size() - SXM_HDR_LEN) % SXM_STAT_ENTRY_LEN)
      return SXM_EBADMSG;
    stat_entries = a.payload.substr(SXM_HDR_LEN);
  }
  size_t room = (static_cast<size_t>(*len) - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN;
  size_t left = (stat_entries.size() - stat_pos) / SXM_STAT_ENTRY_LEN;
  size_t k = std::min(room, left);
  auto* out = static_cast<uint8_t*>(buf);
  // Callers get a zeroed header; the one the master sent was dropped above.
  std::memset(out, 0, SXM_HDR_LEN);
  std::memcpy(out + SXM_HDR_LEN, stat_entries.data() + stat_pos, k * SXM_STAT_ENTRY_LEN);
  stat_pos += k * SXM_STAT_ENTRY_LEN;
  *len = static_cast<short>(SXM_HDR_LEN + k * SXM_STAT_ENTRY_LEN);
  if (stat_pos >= stat_entries.size()) {
    stat_entries.clear();
    stat_pos = 0;
    *cont = SXM_END;
  } else {
    *cont = SXM_CONTINUED;
  }
  return SXM_OK;
}

extern "C" int sxmstop(const char* host, const char* subsys, pid_t pid, int stoptype,
                       short* replen, void* reply, int stopfrom) {
  if (!local_host(host)) return SXM_EHOST;
  Frame f;
  f.op = Op::stop;
  f.name = subsys ? subsys : "";
  if (f.name.size() >= SXM_NAME_LEN) return SXM_ENOSUBSYS;
  f.pid = pid;
  f.kind = stoptype;
  f.origin = stopfrom;
  Answer a;
  int rc = call(f, a);
  if (rc != SXM_OK) {
    if (replen) *replen = 0;
    return rc;
  }
  // Copied before the results are looked at, so the caller can read the record's message even when
  // the stop was refused.
  copy_out(a.payload, replen, reply);
  if (a.result != SXM_OK) return a.result;
  return read_reply_record(a.payload).rc;
}

extern "C" int sxmstrt(const char* host, const char* subsys, const char* env, const char* args,
                       int restart, int startfrom) {
  if (!local_host(host)) return SXM_EHOST;
  Frame f;
  f.op = Op::start;
  f.name = subsys ? subsys : "";
  if (f.name.size() >= SXM_NAME_LEN) return SXM_ENOSUBSYS;
  f.env = env ? env : "";
  f.args = args ? args : "";
  f.kind = restart;
  f.origin = startfrom;
  Answer a;
  int rc = call(f, a);
  if (rc != SXM_OK) return rc;
  // Process ids are positive and codes negative, so the sign tells them apart.
  return a.result != SXM_OK ? a.result : a.value;
}

// The connection stays open in the handle between calls, and each call reads one answer from it. A
// caller that stops before *cont becomes SXM_END keeps the descriptor open until it starts a new
// request with the same handle.
extern "C" int sxmsrqt_r(const char* host, const char* name, pid_t pid, short reqlen,
                         const void* request, short* replen, void* reply, int startflag,
                         int* cont, sxm_rqhandle_t* handle) {
  (void)startflag;
  if (!cont || !handle) return SXM_EBADMSG;
  if (*cont == SXM_NEWREQUEST) {
    // Descriptor 0 counts as none, so a zeroed handle does not close standard input.
    if (handle->fd > 0) close(handle->fd);
    handle->fd = -1;
    if (!local_host(host)) return SXM_EHOST;
    if (!request || reqlen < SXM_REQ_LEN) return SXM_EBADMSG;
    Frame f;
    f.op = Op::request;
    f.name = name ? name : "";
    if (f.name.size() >= SXM_NAME_LEN) return SXM_ENOSUBSYS;
    f.pid = pid;
    f.body.assign(static_cast<const char*>(request), static_cast<size_t>(reqlen));
    int fd;
    int rc = connect_master(fd);
    if (rc == SXM_OK) rc = send_frame(fd, f);
    if (rc != SXM_OK) {
      if (fd >= 0) close(fd);
      *cont = SXM_END;
      return rc;
    }
    handle->fd = fd;
    handle->serial++;
  } else if (handle->fd <= 0) {
    *cont = SXM_END;
    return SXM_EBADMSG;
  }
  Answer a;
  int rc = recv_answer(handle->fd, a);
  // From here a refusal by the master and a broken connection end the exchange alike.
  if (rc == SXM_OK && a.result != SXM_OK) rc = a.result;
  if (rc != SXM_OK) {
    close(handle->fd);
    handle->fd = -1;
    *cont = SXM_END;
    if (replen) copy_out(a.payload, replen, reply);
    return rc;
  }
  copy_out(a.payload, replen, reply);
  *cont = a.cont;
  // Only the final record's return code reaches the caller; for earlier records the call returns 0
  // and the code must be read from the reply buffer.
  if (a.cont == SXM_END) {
    close(handle->fd);
    handle->fd = -1;
    return read_reply_record(a.payload).rc;
  }
  return SXM_OK;
}
