// libvn_vq sessions: transport, session-start dialogue, framing, the reader thread, the
// pending-command table and the dispatch queue.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/pmsg.h"
#include "vn/root.h"
#include "vn/sec.h"
#include "vn/sec_mal.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vq_internal.h"

namespace vq {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint8_t kVersion = 22;
constexpr uint32_t kDefaultStart = 300;
constexpr const char *kClientServer = "/var/vn/IW/soc/vq/clsrv";
constexpr uint32_t kEventCode = 0x20000000u;
constexpr uint32_t kStart = 0x1, kAuth = 0x2, kNegotiate = 0x2c, kReconcile = 0x2d, kSessInfo = 0x2e,
                   kProtect = 0x1000037;

uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint32_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// A sent message: its sink and the number of its commands still without a final record.
// It lives while it has entries in the pending table, which count it in `refs`: the table is
// under the session's lock, so the count needs no atomic operation.
struct Msg {
  std::shared_ptr<Sink> sink;
  size_t left = 0;
  bool finished = false;
  bool waited = false;  // a blocking call waits for it
  bool prepared = false;  // its sink prepares its records (Session::preparing counts it)
  size_t refs = 0;
};
// A pending entry's hold on its message; made, copied and dropped under the session's lock.
class MsgRef {
 public:
  MsgRef() = default;
  explicit MsgRef(Msg *m) : m_(m) {
    if (m_) ++m_->refs;
  }
  MsgRef(const MsgRef &o) : MsgRef(o.m_) {}
  MsgRef(MsgRef &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MsgRef &operator=(MsgRef o) noexcept {
    std::swap(m_, o.m_);
    return *this;
  }
  ~MsgRef() {
    if (m_ && --m_->refs == 0) delete m_;
  }
  Msg *operator->() const { return m_; }
  Msg &operator*() const { return *m_; }

 private:
  Msg *m_ = nullptr;
};
struct Pending {
  MsgRef msg;
  size_t index = 0;
};

// The commands waiting for records, by identifier: open addressing with linear probing, since
// a group puts one entry per command and identifiers (never 0) mostly come in sequence, each
// to a slot of its own. A taken entry leaves a mark that lookups pass over and inserts reuse.
class PendingTable {
 public:
  static constexpr size_t npos = ~size_t(0);
  size_t size() const { return used_; }
  // The slot of an identifier, or npos.
  size_t find(uint32_t id) const {
    if (slots_.empty()) return npos;
    for (size_t i = id & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].state == kEmpty) return npos;
      if (slots_[i].state == kFull && slots_[i].id == id) return i;
    }
  }
  Pending &at(size_t i) { return slots_[i].p; }
  void insert(uint32_t id, Pending p) {
    size_t f = find(id);
    if (f != npos) {
      slots_[f].p = std::move(p);
      return;
    }
    insert_new(id, std::move(p));
  }
  // Before a burst of inserts: a table that has emptied drops its marks in place, rather than
  // by a rehash in the middle of the burst (a table that fills and empties by whole groups).
  void settle() {
    if (used_ != 0 || 8 * marks_ < slots_.size()) return;
    for (Slot &sl : slots_) sl.state = kEmpty;
    marks_ = 0;
  }
  // An identifier that find() did not see.
  void insert_new(uint32_t id, Pending p) {
    if (4 * (used_ + marks_ + 1) > 3 * slots_.size()) rehash();
    size_t i = id & mask_;
    while (slots_[i].state == kFull) i = (i + 1) & mask_;
    if (slots_[i].state == kMark) --marks_;
    slots_[i] = Slot{id, kFull, std::move(p)};
    ++used_;
  }
  Pending take(size_t i) {
    Pending out = std::move(slots_[i].p);
    slots_[i].p = Pending{};
    slots_[i].state = kMark;
    --used_;
    ++marks_;
    return out;
  }
  void erase(uint32_t id) {
    size_t i = find(id);
    if (i != npos) take(i);
  }
  template <class F>
  void each(F f) {
    for (Slot &sl : slots_)
      if (sl.state == kFull) f(sl.p);
  }
  void clear() {
    for (Slot &sl : slots_) sl = Slot{};
    used_ = marks_ = 0;
  }

 private:
  enum : uint8_t { kEmpty, kFull, kMark };
  struct Slot {
    uint32_t id = 0;
    uint8_t state = kEmpty;
    Pending p;
  };
  // Drops the marks, and doubles when at least half the slots hold entries.
  void rehash() {
    std::vector<Slot> old = std::move(slots_);
    size_t cap = old.empty() ? 64 : 4 * used_ >= old.size() ? 2 * old.size() : old.size();
    slots_.clear();
    slots_.resize(cap);
    mask_ = cap - 1;
    used_ = marks_ = 0;
    for (Slot &sl : old)
      if (sl.state == kFull) {
        size_t i = sl.id & mask_;
        while (slots_[i].state == kFull) i = (i + 1) & mask_;
        slots_[i] = std::move(sl);
        ++used_;
      }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0, marks_ = 0;
};

// An event registration; `running` counts its handlers being run by the dispatcher.
struct Reg {
  EventFn fn;
  bool alive = true;
  int running = 0;
};

enum class State { live, lost, ended };

// Bytes read past the message being framed, so that a reply usually costs one read: used
// by the reader, and by the start dialogue, whose answers come only to the commands sent,
// so that none is left when a security round (whose mechanism may read the socket itself)
// or the reader comes. Small: what passes through it is copied once
// more, while larger reads go straight to their buffer.
struct ReadAhead {
  static constexpr size_t kCap = 2048;
  std::unique_ptr<uint8_t[]> p;
  size_t off = 0, len = 0;
  bool on = false;
};

// The reader's buffer for reply messages, kept from one reply to the next (and not filled
// with zeros first) when it stays small.
struct RecvBuf {
  static constexpr size_t kKeep = 1u << 20;
  std::unique_ptr<uint8_t[]> p;
  size_t cap = 0;
  size_t given = 0;  // the room of the last buffer handed on with its records, kept at most
  // Room for the first bytes of a message of `total`: after a buffer went with its records, as
  // much as that one had (no more than a kept one), so that the next reply of that size is not
  // copied as it grows.
  uint8_t *start(size_t total) {
    if (!p && given) room(std::min({total, given, kKeep}), 0);
    return room(4, 0);
  }
  // The buffer, handed on with the records that stay in it; the next message gets another.
  std::shared_ptr<const uint8_t> give() {
    given = cap;
    cap = 0;
    return std::shared_ptr<const uint8_t>(p.release(), [](const uint8_t *q) { delete[] q; });
  }
  // Room for n bytes, the first `have` of them kept.
  uint8_t *room(size_t n, size_t have) {
    if (n > cap) {
      std::unique_ptr<uint8_t[]> q(new uint8_t[n]);
      if (have) std::memcpy(q.get(), p.get(), have);
      p = std::move(q);
      cap = n;
    }
    return p.get();
  }
  void done() {
    if (cap > kKeep) {
      p.reset();
      cap = 0;
    }
  }
};

pid_t this_pid();

struct Session {
  std::mutex mu;
  std::condition_variable cv;
  std::mutex wmu;  // write order = sequence order; taken before closing the socket
  int fd = -1;
  std::string client_path;
  uint8_t version = kVersion;
  uint32_t seq = 0;   // last message sent
  uint32_t rseq = 0;  // last reply read
  uint32_t next_id = 0;
  sec_context_t ctx = nullptr;
  bool signing = false;
  vn::Order rec_order = vn::host_order();
  State state = State::live;
  PendingTable pending;
  RecvBuf rbuf;      // the reader's alone
  ReadAhead ahead;  // the reader's alone
  std::map<uint32_t, std::shared_ptr<Reg>> regs;
  uint32_t next_reg = 0;
  std::deque<std::function<void()>> queue;
  bool dispatching = false;
  std::thread::id dispatcher;
  // The waiting dispatcher sleeps on this word (not on cv: a thread woken from a condition
  // variable takes the lock back marked as contended, so its next unlock costs a system call
  // before the handler runs). dispatcher_asleep is under mu.
  std::atomic<uint32_t> dispatch_word{0};
  bool dispatcher_asleep = false;
  // Who reads the socket, under mu. A dispatcher that waits until the end reads it itself
  // while its queue is empty, so that an event reaches the thread of its callback with no
  // hand-over; the reader thread is parked meanwhile. It reads again when no dispatcher waits
  // so, and while the dispatcher runs callbacks with blocking calls outstanding (a callback may
  // make one, or wait for a thread that does).
  bool reading = false;           // a thread polls or reads the socket
  bool dispatcher_reads = false;  // a dispatcher until the end is there
  bool need_reader = false;       // the reader thread reads although it is
  bool reader_parked = false;
  bool closed = false;            // lose() closed the socket
  size_t waited_msgs = 0;         // unfinished messages a blocking call waits for
  // Unfinished messages whose sink prepares its records; changed under mu, read without it by
  // the thread that sorts a reply, which looks for their sinks only when there are some.
  std::atomic<size_t> preparing{0};
  // While nothing is to be read (no registration, no message but those of callers that read
  // for themselves and are in line now), the reader thread only watches the socket for the
  // broker's hang-up: a blocking call then neither kicks it out of its poll nor hands the
  // input back to it.
  bool reader_watches = false;
  int watch_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // wakes the watching reader
  // Blocking callers that read the input themselves while they wait (WaitSink::lead_with): the
  // one reading, and the ones in line for it. The reader thread and the dispatcher leave the
  // input to them; whoever gives it up turns the first in line.
  bool caller_reads = false;
  std::deque<WaitSink *> leads;
  std::condition_variable reader_cv;
  std::atomic<bool> dispatcher_polling{false};
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // wakes the thread that polls the socket
  std::atomic<uint32_t> action_s{0};  // seconds; 0 = blocking calls wait without end
  // The reader, joined when the session ends, so that no thread of an ended session outlives
  // it (a program that exits right after ending it would race the reader's clean-up).
  pthread_t reader{};
  bool reader_made = false;
  pid_t reader_pid = 0;  // a child of fork has no reader to wait for
  // Under mu: 0 while the start dialogue runs (the reader, made meanwhile, waits), 1 the
  // reader reads, -1 it leaves without reading.
  int reader_gate = 0;
  bool own_reader() const { return reader_made && !pthread_equal(reader, pthread_self()) && reader_pid == this_pid(); }
  // Wakes the reader, which closes the socket and ends.
  void stop_reader() {
    if (!own_reader()) return;
    std::lock_guard<std::mutex> w(wmu);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void join_reader(bool stopped = false) {
    if (!reader_made) return;
    if (!own_reader()) {
      reader_made = false;
      pthread_detach(reader);
      return;
    }
    if (!stopped) stop_reader();
    reader_made = false;
    // Woken, the reader ends within microseconds once it runs. When it has not ended soon, it
    // waits for a turn on a busy CPU (for milliseconds, while this one would stand idle): it
    // is moved to this thread's CPU, where it runs as this thread waits.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 50 * 1000;
    if (until.tv_nsec >= 1000000000) until.tv_sec += 1, until.tv_nsec -= 1000000000;
    if (pthread_clockjoin_np(reader, nullptr, CLOCK_MONOTONIC, &until) == 0) return;
    int cpu = sched_getcpu();
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(reader, sizeof one, &one);
    }
    pthread_join(reader, nullptr);
  }
  ~Session() {
    join_reader();
    if (fd >= 0) close(fd);
    if (wake_fd >= 0) close(wake_fd);
    if (watch_fd >= 0) close(watch_fd);
    if (ctx) sec_end_context(nullptr, &ctx);
  }
};

// Wakes the dispatcher if it sleeps; `asleep` was read under the session's lock after what it
// is woken for, and this runs after the lock was released.
void kick_poller(Session &s) {
  uint64_t one = 1;
  if (s.wake_fd >= 0 && write(s.wake_fd, &one, sizeof one) < 0) {
  }
}

// The watching reader looks again at what it is to do; `watching` was read under the
// session's lock.
void kick_watcher(Session &s, bool watching) {
  uint64_t one = 1;
  if (watching && s.watch_fd >= 0 && write(s.watch_fd, &one, sizeof one) < 0) {
  }
}

void wake_dispatcher(Session &s, bool asleep) {
  if (s.dispatcher_polling.load(std::memory_order_acquire)) return kick_poller(s);
  if (!asleep) return;
  s.dispatch_word.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&s.dispatch_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps (the lock held on entry and on return) until woken or `ready` holds.
template <typename Ready>
void dispatcher_sleep(Session &s, std::unique_lock<std::mutex> &g, Ready ready) {
  while (!ready()) {
    uint32_t seen = s.dispatch_word.load(std::memory_order_acquire);
    s.dispatcher_asleep = true;
    g.unlock();
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&s.dispatch_word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    g.lock();
    s.dispatcher_asleep = false;
  }
}

// The process's id, read once (a child of fork reads its own): a blocking call asks for it
// each time, and getpid is a system call.
pid_t this_pid() {
  static std::atomic<pid_t> pid{0};
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, [] { pid.store(0, std::memory_order_relaxed); }); });
  pid_t p = pid.load(std::memory_order_relaxed);
  if (!p) {
    p = getpid();
    pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

HandleTable<Session> &sessions() {
  static auto *t = new HandleTable<Session>;
  return *t;
}
vq_sess_hndl_t add_session(std::shared_ptr<Session> s) { return sessions().add(std::move(s)); }
std::shared_ptr<Session> find_session(vq_sess_hndl_t h, bool remove = false) { return sessions().find(h, remove); }

// ---- blocking I/O with an optional deadline (ms since the epoch; 0 = none) ----------------

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd can be read; false once the deadline has passed (or poll failed).
bool wait_readable(int fd, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// begun: part of the message has come, so the rest is usually there: it is taken before any
// wait (one poll less a reply).
bool read_full(int fd, void *buf, size_t n, int64_t deadline, bool begun = false) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n) {
    if (deadline && begun) {
      ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
      if (got > 0) {
        p += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      if (got == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return false;
      begun = false;  // nothing there yet (or not a socket): wait for it below
    }
    if (deadline && !wait_readable(fd, deadline)) return false;
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::vector<iovec> iov) {
  size_t i = 0;
  while (i < iov.size()) {
    msghdr m{};
    m.msg_iov = iov.data() + i;
    m.msg_iovlen = std::min<size_t>(iov.size() - i, 1024);
    ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t left = static_cast<size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left) {
      iov[i].iov_base = static_cast<uint8_t *>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
}

// n bytes of the session's stream: first what was read ahead, then from the socket (small
// reads through the read-ahead buffer, large ones straight into the destination). begun: as
// for read_full.
bool read_in(Session &s, void *buf, size_t n, int64_t deadline, bool begun = true) {
  if (!n) return true;  // an empty block's buffer may be null, which memcpy must not get
  auto *p = static_cast<uint8_t *>(buf);
  ReadAhead &a = s.ahead;
  if (a.len) {
    size_t take = std::min(n, a.len);
    std::memcpy(p, a.p.get() + a.off, take);
    a.off += take;
    a.len -= take;
    p += take;
    n -= take;
  }
  if (!n) return true;
  if (!a.on || n >= ReadAhead::kCap) return read_full(s.fd, p, n, deadline, begun);
  if (!a.p) a.p.reset(new uint8_t[ReadAhead::kCap]);
  size_t have = 0;
  while (have < n) {
    if (deadline && !wait_readable(s.fd, deadline)) return false;
    ssize_t got = read(s.fd, a.p.get() + have, ReadAhead::kCap - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  std::memcpy(p, a.p.get(), n);
  a.off = n;
  a.len = have - n;
  return true;
}

bool plausible_total(uint32_t v) { return v % 8 == 0 && v >= 32 + 56 && v <= VN_PMSG_MAX_MSG_LEN; }

// Reads one reply message: optional signature blocks, then the message, whose records are
// framed where they lie in the reader's buffer (valid until the next read). Returns 0, 3
// (lost) or 52 (the broker broke the protocol).
int read_message(Session &s, int64_t deadline, std::vector<RecordView> &recs);

// Records of their own, for a reader that keeps them.
int read_reply(Session &s, int64_t deadline, std::vector<Record> &recs) {
  std::vector<RecordView> views;
  int rc = read_message(s, deadline, views);
  if (rc == 0) {
    recs.reserve(recs.size() + views.size());
    for (const RecordView &v : views) recs.push_back(Record{std::vector<uint8_t>(v.data, v.data + v.size), v.order});
  }
  s.rbuf.done();
  return rc;
}

int read_message(Session &s, int64_t deadline, std::vector<RecordView> &recs) {
  uint8_t head[4];
  if (!read_in(s, head, 4, deadline, false)) return VQ_ECOMM;
  std::vector<uint8_t> sig1, sig2;
  if (head[0] == 0xFF) {
    uint16_t l1 = static_cast<uint16_t>((head[1] << 8) | head[2]);
    if (head[3] != 0xEF || l1 > 4096) return VQ_EPROTO;
    sig1.resize(l1);
    uint8_t h2[4];
    if (!read_in(s, sig1.data(), l1, deadline) || !read_in(s, h2, 4, deadline)) return VQ_ECOMM;
    uint16_t l2 = static_cast<uint16_t>((h2[1] << 8) | h2[2]);
    if (h2[0] != 0xFF || h2[3] != 0xDF || l2 > 4096) return VQ_EPROTO;
    sig2.resize(l2);
    if (!read_in(s, sig2.data(), l2, deadline) || !read_in(s, head, 4, deadline)) return VQ_ECOMM;
  } else if (s.signing) {
    return VQ_EPROTO;
  }
  uint32_t total = load32(head);
  if (!plausible_total(total)) total = swap32(total);
  if (!plausible_total(total)) return VQ_EPROTO;
  // The buffer grows with the bytes that arrive, not at once to what the broker declares.
  std::memcpy(s.rbuf.start(total), head, 4);
  for (size_t have = 4; have < total;) {
    size_t next = vn_pmsg_next_buffer_size(static_cast<uint32_t>(have), total);
    uint8_t *b = s.rbuf.room(next, have);
    if (!read_in(s, b + have, next - have, deadline)) return VQ_ECOMM;
    have = next;
  }
  uint8_t *m = s.rbuf.p.get();
  // The header past its length word is in the order of the records it carries when they come
  // from a broker of the other order (a reply holds records of one order); the magic word
  // tells which.
  vn::Order ho = vn::host_order();
  if (load32(m + 8) != VN_PMSG_MAGIC && swap32(load32(m + 8)) == VN_PMSG_MAGIC)
    ho = ho == vn::Order::little ? vn::Order::big : vn::Order::little;
  vn::Reader r(m, total, ho);
  uint32_t magic, seq, first, n;
  uint16_t kind, flags;
  if (!r.seek(8) || !r.u32(magic) || !r.u16(kind) || !r.u16(flags) || !r.u32(seq) || !r.u32(first) ||
      !r.u32(n))
    return VQ_EPROTO;
  uint32_t want = s.rseq == 0xFFFFFFFFu ? 1 : s.rseq + 1;
  if (magic != VN_PMSG_MAGIC || kind != VN_PMSG_KIND_REPLY || seq != want || n == 0 ||
      n > (total - 28) / 4 || first < 28 + 4 * n || first > total)
    return VQ_EPROTO;
  s.rseq = seq;
  if (!sig1.empty() || !sig2.empty()) {
    iovec v1{m, 32}, v2{m + first, total - first};
    sec_buffer_desc b1{static_cast<int32_t>(sig1.size()), sig1.data()};
    sec_buffer_desc b2{static_cast<int32_t>(sig2.size()), sig2.data()};
    if (!s.ctx || sec_verify_data_v(nullptr, s.ctx, &v1, 1, &b1) != 0 ||
        sec_verify_data_v(nullptr, s.ctx, &v2, 1, &b2) != 0)
      return VQ_EPROTO;
  }
  recs.reserve(recs.size() + n);
  // The records' order, from the first record's length: one reply holds records of one order,
  // but a broker forwards another broker's records in that broker's order, so it may differ
  // from one reply to the next.
  bool order_known = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = 0;
    if (!r.peek_at(28 + 4 * i, off)) return VQ_EPROTO;
    if (off < first || off > total - 56) return VQ_EPROTO;
    uint32_t len = load32(m + off);
    if (!order_known) {
      auto ok = [&](uint32_t v) { return v % 8 == 0 && v >= 56 && v <= total - off; };
      if (ok(len)) s.rec_order = vn::host_order();
      else if (ok(swap32(len))) s.rec_order = vn::host_order() == vn::Order::little ? vn::Order::big : vn::Order::little;
      else return VQ_EPROTO;
      order_known = true;
    }
    if (s.rec_order != vn::host_order()) len = swap32(len);
    if (len % 8 || len < 56 || len > total - off) return VQ_EPROTO;
    recs.push_back(RecordView{m + off, len, s.rec_order});
  }
  return 0;
}

std::vector<uint8_t> build(uint8_t version, uint32_t seq, uint16_t flags, const std::vector<Command> &cmds,
                           const uint32_t *ids);

// `ids` go into the identifier words of the commands in the message (the commands stay as
// the caller has them).
int send_message(Session &s, const std::vector<Command> &cmds, const uint32_t *ids, uint16_t flags) {
  std::lock_guard<std::mutex> w(s.wmu);
  if (s.fd < 0) return VQ_ECOMM;
  if (++s.seq == 0) s.seq = 1;
  std::vector<uint8_t> msg = build(s.version, s.seq, flags, cmds, ids);
  std::vector<iovec> iov;
  std::vector<uint8_t> sigs;
  if (s.signing) {
    iovec v1{msg.data(), 32};
    uint32_t first = load32(msg.data() + 20);
    iovec v2{msg.data() + first, msg.size() - first};
    sec_buffer_desc b1{}, b2{};
    if (sec_sign_data_v(nullptr, s.ctx, &v1, 1, &b1) != 0 || sec_sign_data_v(nullptr, s.ctx, &v2, 1, &b2) != 0 ||
        b1.length > 4096 || b2.length > 4096) {
      sec_release_buffer(&b1);
      sec_release_buffer(&b2);
      return VQ_ECOMM;
    }
    for (auto [b, mark] : {std::pair{&b1, 0xEF}, std::pair{&b2, 0xDF}}) {
      sigs.push_back(0xFF);
      sigs.push_back(static_cast<uint8_t>(b->length >> 8));
      sigs.push_back(static_cast<uint8_t>(b->length));
      sigs.push_back(static_cast<uint8_t>(mark));
      sigs.insert(sigs.end(), static_cast<uint8_t *>(b->value), static_cast<uint8_t *>(b->value) + b->length);
      sec_release_buffer(b);
    }
    iov.push_back({sigs.data(), sigs.size()});
  }
  iov.push_back({msg.data(), msg.size()});
  return write_all(s.fd, iov) ? 0 : VQ_ECOMM;
}

void lose(Session &s);

// ---- session start ------------------------------------------------------------------------

std::vector<uint8_t> locale_block() {
  cu_locale_info_t *li = nullptr;
  std::vector<uint8_t> b;
  int size = 0;
  if (cu_get_locale_info_1(&li) != 0 || !li) return b;
  if (vn_pmsg_size_protocol_locale_info_1(&li, &size) == 0) {
    b.resize(static_cast<size_t>(size));
    if (vn_pmsg_build_protocol_locale_info_1(&li, b.data(), size) != 0) b.clear();
  }
  cu_rel_locale_info_1(li);
  return b;
}

void process_start(uint32_t &sec, uint32_t &usec) {
  static uint32_t s0 = 0, u0 = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    uint64_t start = 0;
    long tck = sysconf(_SC_CLK_TCK);
    int64_t btime = 0;
    if (cu_get_boot_time_1(&btime) == 0 && tck > 0 && cu_get_proc_start_1(getpid(), &start) == 1) {
      s0 = static_cast<uint32_t>(btime + static_cast<int64_t>(start / static_cast<uint64_t>(tck)));
      u0 = static_cast<uint32_t>((start % static_cast<uint64_t>(tck)) * (1000000 / tck));
    } else {
      s0 = static_cast<uint32_t>(time(nullptr));
    }
  });
  sec = s0;
  usec = u0;
}

// A session-start command: fixed words to `fixed` bytes, then items appended after it.
struct CmdBuilder {
  std::vector<uint8_t> b;
  explicit CmdBuilder(uint32_t code, uint32_t fixed) : b(fixed, 0) {
    put32(b, 4, code);
    for (uint32_t off = 32; off + 4 <= fixed; off += 4) put32(b, off, 0);
  }
  void word(uint32_t off, uint32_t v) { put32(b, off, v); }
  void item(uint32_t off, const void *p, size_t n) {
    if (!n) {
      word(off, kNone);
      word(off + 4, 0);
      return;
    }
    b.resize(round8(static_cast<uint32_t>(b.size())));
    word(off, static_cast<uint32_t>(b.size()));
    word(off + 4, static_cast<uint32_t>(n));
    const uint8_t *q = static_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n);
  }
  Command done() {
    b.resize(round8(static_cast<uint32_t>(b.size())));
    put32(b, 0, static_cast<uint32_t>(b.size()));
    return Command{b};
  }
};

void session_info(CmdBuilder &c, uint32_t options) {
  uint32_t sec, usec;
  process_start(sec, usec);
  c.word(48, static_cast<uint32_t>(this_pid()));
  c.word(52, 0);
  c.word(56, sec);
  c.word(60, usec);
  c.word(64, 0);
  const char *name = program_invocation_short_name ? program_invocation_short_name : "";
  c.item(68, name, std::strlen(name) + 1);  // 68 offset, 72 overwritten below
  c.word(72, 0xFFFF);
  c.word(76, 8);
  c.word(80, 0xFF);
  c.word(84, 0);
  c.word(88, options & 0x3F7u);
}

struct StartErr {
  int rc;
};

// Sends commands of the dialogue, each in a message of its own, in one write; `ids` gets
// their identifiers. Several go only while nothing is signed.
int send_each(Session &s, std::vector<Command> &cmds, uint32_t *ids) {
  if (cmds.size() == 1) {
    ids[0] = ++s.next_id;
    return send_message(s, cmds, ids, 0);
  }
  std::lock_guard<std::mutex> w(s.wmu);
  if (s.fd < 0 || s.signing) return VQ_ECOMM;
  std::vector<std::vector<uint8_t>> msgs;
  std::vector<iovec> iov;
  for (size_t i = 0; i < cmds.size(); ++i) {
    ids[i] = ++s.next_id;
    if (++s.seq == 0) s.seq = 1;
    std::vector<Command> one{std::move(cmds[i])};
    msgs.push_back(build(s.version, s.seq, 0, one, &ids[i]));
    iov.push_back({msgs.back().data(), msgs.back().size()});
  }
  return write_all(s.fd, iov) ? 0 : VQ_ECOMM;
}

// Reads the reply record of the command `id` (the first record of the next reply message).
int answer(Session &s, uint32_t id, int64_t deadline, Record &rec) {
  std::vector<Record> recs;
  int rc = read_reply(s, deadline, recs);
  if (rc == VQ_ECOMM) return VQ_ENOSESSION;
  if (rc) return rc;
  if (recs.empty() || recs[0].u32(8) != id) return VQ_EPROTO;
  rec = std::move(recs[0]);
  return 0;
}

std::vector<uint8_t> record_data(const Record &r) {
  uint32_t off = r.u32(56), len = r.u32(60);
  if (off == kNone || len == 0 || off > r.bytes.size() || len > r.bytes.size() - off) return {};
  return std::vector<uint8_t>(r.bytes.begin() + off, r.bytes.begin() + off + len);
}

int connect_unix(Session &s, std::string &detail) {
  static std::atomic<unsigned> counter{0};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return detail = "socket", VQ_ENOSESSION;
  char fixed[64];
  std::snprintf(fixed, sizeof fixed, "/var/tmp/.vn_vq_%d_%u", static_cast<int>(this_pid()), counter++);
  std::string mine = vn::root_path(fixed), srv = vn::root_path(kClientServer);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (mine.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, mine.c_str(), mine.size() + 1);
    auto bound = [&] { return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0; };
    // The folder is usually there and the name new: the folder is made, or a name left by an
    // earlier process of this number removed, only when the bind says so.
    bool ok = bound();
    if (!ok && errno == ENOENT && vn_root_mkdirs("/var/tmp", 01777) == 0) ok = bound();
    if (!ok && errno == EADDRINUSE && unlink(mine.c_str()) == 0) ok = bound();
    if (ok) s.client_path = mine;
  }
  sockaddr_un b{};
  b.sun_family = AF_UNIX;
  if (srv.size() >= sizeof b.sun_path) {
    close(fd);
    return detail = "server path too long", VQ_ENOSESSION;
  }
  std::memcpy(b.sun_path, srv.c_str(), srv.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
    detail = std::string("connect: ") + strerror(errno);
    close(fd);
    if (!s.client_path.empty()) unlink(s.client_path.c_str());
    s.client_path.clear();
    return VQ_ENOSESSION;
  }
  s.fd = fd;
  return 0;
}

int connect_tcp(Session &s, const std::string &host, uint32_t port, std::string &detail) {
  if (port == 0) {
    servent se{}, *res = nullptr;
    char buf[1024];
    if (getservbyname_r("kvq", "tcp", &se, buf, sizeof buf, &res) != 0 || !res)
      return detail = "service kvq/tcp unknown", VQ_ENOSESSION;
    port = ntohs(static_cast<uint16_t>(res->s_port));
  }
  addrinfo hints{}, *ai = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai)
    return detail = "unknown host " + host, VQ_ENOSESSION;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd >= 0 ? connect(fd, ai->ai_addr, ai->ai_addrlen) : -1;
  freeaddrinfo(ai);
  if (rc != 0) {
    detail = std::string("connect: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return VQ_ENOSESSION;
  }
  s.fd = fd;
  return 0;
}

int map_error(uint32_t step, uint32_t err) {
  switch (err) {
    case 0x20001: return VQ_EPROTO;
    case 0x30044: return VQ_ESCOPE;
    case 0x70001: return step == kReconcile ? VQ_ESECMETHOD : VQ_EAUTHFAIL;
    case 0x70002: return VQ_EAUTHFAIL;
    default: return step == 1 ? VQ_ENOSESSION : VQ_EPROTO;
  }
}


// A failed step with the mechanism's reason (its daemon's message, say), without the final
// period the error text adds again.
std::string with_reason(const char *step, const sec_status_desc &st) {
  std::string why(st.desc, strnlen(st.desc, sizeof st.desc));
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  return why.empty() ? step : std::string(step) + ": " + why;
}

// The commands of the dialogue sent and not yet answered, in order. A command whose sending
// does not hang on the answer before it goes with that one: the start
// with the negotiation and the methods (the answers carry nothing those commands use), and
// the protection with the session information (without protection asked for, the answer
// cannot turn signing on). An answer with an error ends the session after it, and the broker
// passes over what came after; the answers come in order. Security rounds go alone: a broker
// may hand one to its security thread and take a command that comes meanwhile as out of turn.
struct Ahead {
  std::vector<Command> cmds;
  uint32_t ids[4] = {};
  size_t sent = 0, read = 0;
};

// The methods a session offers: "none" alone with VQ_SESSION_OPTS_MECH_NONE; with IP
// authentication toward a contact only the configured host-based mechanisms (whose credential
// names the contact's address); otherwise the configured list. 0, or VQ_ESECMETHOD.
int session_methods(uint32_t options, bool tcp, sec_buffer_desc &out, std::string &detail) {
  if (options & VQ_SESSION_OPTS_MECH_NONE) {
    static const uint8_t kNoneOnly[] = {SEC_LIST_TYPE, 1, 0, 0, 0, SEC_MECH_NONE};
    out.length = sizeof kNoneOnly;
    out.value = std::malloc(sizeof kNoneOnly);
    if (!out.value) return detail = "no memory", VQ_ENOMEM;
    std::memcpy(out.value, kNoneOnly, sizeof kNoneOnly);
    return 0;
  }
  if (sec_get_client_methods(nullptr, &out) != 0) return detail = "no security method", VQ_ESECMETHOD;
  if (!(options & VQ_SESSION_OPTS_IP_AUTHENTICATION) || !tcp) return 0;
  vn::Reader r(out.value, static_cast<size_t>(out.length), vn::Order::big);
  uint8_t type = 0, ver = 0;
  vn::Writer w(vn::Order::big);
  w.u8(SEC_LIST_TYPE);
  w.u8(1);
  size_t kept = 0;
  if (r.u8(type) && r.u8(ver) && type == SEC_LIST_TYPE) {
    for (uint32_t code; r.u32(code);) {
      uint8_t one[6] = {SEC_LIST_TYPE, 1, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
      sec_buffer_desc b{static_cast<int32_t>(sizeof one), one};
      char name[SEC_MNEMONIC_MAX + 2] = "";
      if (sec__translate_mech_codes(&b, 1, name, sizeof name) != 0) continue;
      std::string n(name);
      while (!n.empty() && n.back() == ' ') n.pop_back();
      if (n == "hba" || n == "hba2") {
        w.u32(code);
        ++kept;
      }
    }
  }
  sec_release_buffer(&out);
  if (!kept) return detail = "no host-based security method", VQ_ESECMETHOD;
  out.length = static_cast<int32_t>(w.size());
  out.value = std::malloc(w.size());
  if (!out.value) return detail = "no memory", VQ_ENOMEM;
  std::memcpy(out.value, w.data().data(), w.size());
  return 0;
}

// The dialogue: start (negotiate), negotiate 22, reconcile, authenticate rounds, protection,
// session information. Returns 0 or the call's return code.
// `waiting` runs once, after the first commands went out (work that need not wait for the
// answers).
int dialogue(Session &s, uint32_t options, bool tcp, int64_t deadline, std::string &detail,
             const std::function<void()> &waiting = {}) {
  std::vector<uint8_t> loc = locale_block();
  Record r;
  auto failed = [&](uint32_t step, const Record &rec) -> int {
    uint32_t err = rec.u32(32);
    char b[64];
    std::snprintf(b, sizeof b, "step 0x%x error 0x%x", step, err);
    detail = b;
    return map_error(step, err);
  };
  Ahead a;
  bool ran = false;
  s.ahead.on = true;
  // The next answer: the commands still unsent go first.
  auto next = [&](Record &rec) -> int {
    if (a.sent == a.read) {
      size_t n = a.cmds.size() - a.sent;
      std::vector<Command> v(std::make_move_iterator(a.cmds.begin() + static_cast<std::ptrdiff_t>(a.sent)),
                             std::make_move_iterator(a.cmds.begin() + static_cast<std::ptrdiff_t>(a.sent + n)));
      if (send_each(s, v, a.ids + a.sent) != 0) return VQ_ENOSESSION;
      a.sent += n;
      if (waiting && !ran) waiting();
      ran = true;
    }
    return answer(s, a.ids[a.read++], deadline, rec);
  };
  sec_buffer_desc methods{}, reconciled{};
  if (int rc = session_methods(options, tcp, methods, detail)) return rc;
  {
    CmdBuilder c(kStart, 92);
    c.word(12, 4u);
    c.item(32, loc.data(), loc.size());
    c.word(40, kNone);
    c.word(44, 0);
    session_info(c, options);
    a.cmds.push_back(c.done());
  }
  {
    CmdBuilder c(kNegotiate, 48);
    c.item(32, loc.data(), loc.size());
    c.word(40, 1);
    c.word(44, kVersion);
    a.cmds.push_back(c.done());
  }
  {
    CmdBuilder c(kReconcile, 40);
    c.item(32, methods.value, static_cast<size_t>(methods.length));
    sec_release_buffer(&methods);
    a.cmds.push_back(c.done());
  }
  {
    int rc = next(r);
    if (rc) return detail = "start session", rc;
    if (r.u32(32)) return failed(kStart, r);
    if ((r.u32(12) & 5) != 5) return detail = "no negotiation offered", VQ_EPROTO;
  }
  {
    int rc = next(r);
    if (rc) return detail = "negotiate", rc;
    if (r.u32(32)) return failed(kNegotiate, r);
    if (r.u32(60) != kVersion) return detail = "version not offered", VQ_EPROTO;
    s.version = kVersion;
  }
  {
    int rc = next(r);
    if (rc) return detail = "reconcile", rc;
    if (r.u32(32)) return failed(kReconcile, r);
    std::vector<uint8_t> d = record_data(r);
    if (d.empty()) return detail = "no reconciled methods", VQ_EPROTO;
    reconciled.length = static_cast<int32_t>(d.size());
    reconciled.value = std::malloc(d.size());
    std::memcpy(reconciled.value, d.data(), d.size());
  }
  sec_buffer_desc in = reconciled;
  uint32_t kind = tcp ? SEC_SOCK_TCP : SEC_SOCK_UNIX;
  for (int round = 0;; ++round) {
    sec_buffer_desc tok{};
    sec_status_desc st{};
    int crc = sec_initiate_sec_context(&st, s.fd, kind, &in, &s.ctx, &tok);
    sec_release_buffer(&in);
    if (crc != SEC_S_OK && crc != SEC_S_CONTINUE) {
      sec_release_buffer(&tok);
      detail = with_reason("client security context", st);
      return crc == SEC_S_NO_COMMON_METHOD ? VQ_ESECMETHOD : VQ_EAUTHFAIL;
    }
    CmdBuilder c(kAuth, 40);
    c.item(32, tok.value, static_cast<size_t>(tok.length));
    sec_release_buffer(&tok);
    a = Ahead{};
    a.cmds.push_back(c.done());
    int rc = next(r);
    if (rc) return detail = "authenticate", rc;
    if (r.u32(32)) return failed(kAuth, r);
    std::vector<uint8_t> d = record_data(r);
    bool final = r.u32(12) & 1;
    if (final != (crc == SEC_S_OK) && !(final && crc == SEC_S_CONTINUE && !d.empty()))
      return detail = "authentication rounds disagree", VQ_EAUTHFAIL;
    in.length = static_cast<int32_t>(d.size());
    in.value = d.empty() ? nullptr : std::malloc(d.size());
    if (!d.empty()) std::memcpy(in.value, d.data(), d.size());
    if (final) {
      if (!d.empty()) {
        sec_buffer_desc last{};
        sec_status_desc lst{};
        int frc = sec_initiate_sec_context(&lst, s.fd, kind, &in, &s.ctx, &last);
        sec_release_buffer(&last);
        sec_release_buffer(&in);
        if (frc != SEC_S_OK) return detail = with_reason("daemon's last token", lst), VQ_EAUTHFAIL;
      }
      break;
    }
    if (round > 64) return detail = "too many rounds", VQ_EAUTHFAIL;
  }
  uint32_t attr = 0;
  bool ask = tcp && s.ctx && sec_get_ctx_attribute(nullptr, s.ctx, SEC_CTX_ATTR_FLAGS, &attr) == 0 &&
             (attr & SEC_CTX_F_PROTECT);
  a = Ahead{};
  {
    CmdBuilder c(kProtect, 40);
    c.word(32, ask ? 1 : 0);
    a.cmds.push_back(c.done());
  }
  // With protection asked for, the answer may turn signing on for what follows.
  if (!ask) {
    CmdBuilder c(kSessInfo, 92);
    session_info(c, options);
    a.cmds.push_back(c.done());
  }
  {
    int rc = next(r);
    if (rc == VQ_ENOSESSION) return detail = "closed after authentication", VQ_ENOTAUTH;
    if (rc) return detail = "protection", rc;
    if (r.u32(32)) return failed(kProtect, r);
    if (r.u32(56) == 1) s.signing = true;
  }
  if (ask) {
    CmdBuilder c(kSessInfo, 92);
    session_info(c, options);
    a.cmds.push_back(c.done());
  }
  {
    int rc = next(r);
    if (rc) return detail = "session information", rc;
    if (r.u32(32)) return failed(kSessInfo, r);
  }
  return 0;
}

// ---- sorting records (the session's lock held) ----------------------------------------------

// Queues what a sink or an event hands over; nothing is queued on an ended session.
void post(Session &s, std::function<void()> fn) {
  if (!fn || s.state == State::ended) return;
  s.queue.push_back(std::move(fn));
}

// The message gets no more records (the session's lock held).
void mark_finished(Session &s, Msg &m) {
  if (m.finished) return;
  m.finished = true;
  if (m.waited) --s.waited_msgs;
  if (m.prepared) s.preparing.fetch_sub(1, std::memory_order_relaxed);
}

// Every message still waiting ends with rc.
void finish_all(Session &s, int rc) {
  s.pending.each([&](Pending &p) {
    if (!p.msg->finished) {
      mark_finished(s, *p.msg);
      post(s, p.msg->sink->finish(rc));
    }
  });
  s.pending.clear();
}

// An event goes to its registration's handler through the dispatch queue; events of ids
// not registered (or no longer) are dropped, also when they were queued before.
void route_event(Session &s, uint32_t reg_id, Record rec) {
  auto it = s.regs.find(reg_id);
  if (it == s.regs.end()) return;
  std::shared_ptr<Reg> reg = it->second;
  Session *sp = &s;  // the dispatcher that runs this holds the session
  post(s, [sp, reg, rec = std::move(rec)]() mutable {
    {
      std::lock_guard<std::mutex> g(sp->mu);
      if (!reg->alive) return;
      ++reg->running;
    }
    reg->fn(std::move(rec));
    std::lock_guard<std::mutex> g(sp->mu);
    --reg->running;
    sp->cv.notify_all();
  });
}

// A sink that got records is added to `touched` (once per run of records), to be flushed
// when the whole reply message was sorted. `v` is where the record lies in the reply.
void route(Session &s, const RecordView &v, Record rec, std::vector<std::shared_ptr<Sink>> &touched) {
  if (v.u32(4) & kEventCode) return route_event(s, v.u32(16), std::move(rec));
  size_t slot = s.pending.find(v.u32(8));
  if (slot == PendingTable::npos) return;  // abandoned request, or a record after the final one
  bool final = v.u32(12) & 1;
  Pending taken;
  if (final) taken = s.pending.take(slot);
  Pending &p = final ? taken : s.pending.at(slot);
  Msg &msg = *p.msg;
  size_t index = p.index;
  if (touched.empty() || touched.back() != msg.sink) touched.push_back(msg.sink);
  post(s, msg.sink->record(index, std::move(rec), final));
  if (final && --msg.left == 0 && !msg.finished) {
    mark_finished(s, msg);
    post(s, msg.sink->finish(0));
  }
}

// The runs of records of one reply whose sinks prepare them go to those sinks first, on this
// thread and without the lock (what the sink made then goes instead of the bytes).
void prepare_all(Session &s, const std::vector<RecordView> &views, std::vector<Record> &recs,
                 std::vector<char> &shared) {
  if (s.preparing.load(std::memory_order_relaxed) == 0) return;
  int waiting = 0;
  const bool behind = s.ahead.len || (ioctl(s.fd, FIONREAD, &waiting) == 0 && waiting > 0);
  struct Run {
    size_t from, to;
    std::shared_ptr<Sink> sink;
  };
  std::vector<Run> runs;
  std::vector<size_t> index(views.size());
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (size_t i = 0; i < views.size(); ++i) {
      if (views[i].u32(4) & kEventCode) continue;
      size_t slot = s.pending.find(views[i].u32(8));
      if (slot == PendingTable::npos) continue;
      const Pending &p = s.pending.at(slot);
      const std::shared_ptr<Sink> &sink = p.msg->sink;
      shared[i] = sink->shares();
      if (!sink->prepares() || (behind && sink->caught_up_only())) continue;
      index[i] = p.index;
      if (!runs.empty() && runs.back().to == i && runs.back().sink == sink) ++runs.back().to;
      else runs.push_back(Run{i, i + 1, sink});
    }
  }
  // The sinks are held by the runs: a message finished meanwhile drops what was made for it.
  for (Run &r : runs) r.sink->prepare(views.data() + r.from, index.data() + r.from, recs.data() + r.from, r.to - r.from);
}

// Sorts the records of one reply message, then hands them over to each sink at once.
void route_all(Session &s, const std::vector<RecordView> &views) {
  std::vector<Record> recs(views.size(), Record{{}, vn::host_order()});
  std::vector<char> shared(views.size(), 0);
  prepare_all(s, views, recs, shared);
  // The reply's buffer, once a record stays in it: the others are still copied out of it.
  std::shared_ptr<const uint8_t> whole;
  for (size_t i = 0; i < views.size(); ++i) {
    recs[i].order = views[i].order;
    if (recs[i].made) continue;
    if (shared[i]) {
      if (!whole) whole = s.rbuf.give();
      recs[i].in = std::shared_ptr<const uint8_t>(whole, views[i].data);
      recs[i].in_size = views[i].size;
    } else {
      recs[i].bytes.assign(views[i].data, views[i].data + views[i].size);
    }
  }
  std::vector<std::shared_ptr<Sink>> touched;
  bool asleep;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (size_t i = 0; i < views.size(); ++i) route(s, views[i], std::move(recs[i]), touched);
    for (auto &sink : touched) sink->flush();
    asleep = s.dispatcher_asleep && !s.queue.empty();
  }
  // Woken after the unlock, the dispatcher does not block on the lock at once.
  wake_dispatcher(s, asleep);
}

// Reads and sorts one reply message; its code (the session is not lost here).
int read_sort(Session &s) {
  std::vector<RecordView> views;
  int rc = read_message(s, 0, views);
  if (rc == 0) route_all(s, views);
  s.rbuf.done();  // after the views into it
  return rc;
}

void lose(Session &s) {
  {
    std::lock_guard<std::mutex> w(s.wmu);
    if (s.fd >= 0) {
      close(s.fd);
      s.fd = -1;
    }
  }
  bool asleep;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.state == State::live) s.state = State::lost;
    s.closed = true;
    finish_all(s, VQ_ESENTINTRPT);
    s.cv.notify_all();
    s.reader_cv.notify_all();
    asleep = s.dispatcher_asleep;
  }
  kick_poller(s);  // a thread in poll on the closed socket is not woken by the close
  kick_watcher(s, true);
  wake_dispatcher(s, asleep);
}

// Waits for `events` on the socket or for the eventfd `wake` (emptied); true: the socket.
bool wait_socket(Session &s, short events, int wake) {
  pollfd p[2] = {{s.fd, events, 0}, {wake, POLLIN, 0}};
  while (poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  if (p[1].revents) {
    uint64_t n;
    if (read(wake, &n, sizeof n) < 0) {
    }
  }
  return p[0].revents != 0;
}

// Waits until the socket or the wake descriptor can be read; true: the socket, or bytes read
// ahead that wait already.
bool poll_input(Session &s) { return s.ahead.len || wait_socket(s, POLLIN, s.wake_fd); }

// The watching reader's wait; true when the socket hung up (or failed).
bool watch_input(Session &s) { return wait_socket(s, POLLRDHUP, s.watch_fd); }

// Reads and sorts one reply message; false when the session is lost (lose() was called).
bool read_and_route(Session &s) {
  if (read_sort(s) != 0) {
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.reading = s.caller_reads = false;
    }
    lose(s);
    return false;
  }
  return true;
}

// The session's reader thread: frames replies and sorts records to their commands and
// registrations, unless a waiting dispatcher reads. It holds no reference: the session joins it
// before it goes.
void reader(Session *s) {
  bool hung_up = false;
  for (;;) {
    bool watch;
    {
      std::unique_lock<std::mutex> g(s->mu);
      while (!s->closed &&
             (s->reading || !s->leads.empty() ||
              (s->dispatcher_reads && !s->need_reader && s->state == State::live))) {
        s->reader_parked = true;
        s->reader_cv.wait(g);
      }
      s->reader_parked = false;
      if (s->closed) return;
      watch = !hung_up && s->watch_fd >= 0 && s->state == State::live && s->regs.empty() && s->pending.size() == 0 &&
              s->ahead.len == 0;
      if (watch) s->reader_watches = true;
      else s->reading = true;
    }
    if (watch) {
      // A hang-up is taken as now: the reader reads what is left and then the end.
      hung_up = watch_input(*s);
      std::lock_guard<std::mutex> g(s->mu);
      s->reader_watches = false;
      continue;
    }
    if ((s->wake_fd < 0 || poll_input(*s)) && !read_and_route(*s)) return;
    bool wake;
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->reading = false;
      if (!s->leads.empty()) s->leads.front()->turn();
      // The dispatcher took the input back: it waits for this thread to leave it.
      wake = s->dispatcher_reads && !s->need_reader && s->dispatcher_asleep;
    }
    wake_dispatcher(*s, wake);
  }
}

// One turn of the thread holding the input (the lock held on entry and on return): waits for
// input, then reads and sorts one message; false when the session was lost (the input is then
// let go). The dispatcher is woken from this poll for its queue, as from its sleep.
bool input_turn(Session &s, std::unique_lock<std::mutex> &g, bool dispatcher) {
  if (dispatcher) {
    s.dispatcher_asleep = true;
    s.dispatcher_polling.store(true, std::memory_order_release);
  }
  g.unlock();
  bool got = poll_input(s);
  if (dispatcher) s.dispatcher_polling.store(false, std::memory_order_release);
  g.lock();
  if (dispatcher) s.dispatcher_asleep = false;
  if (!got || s.closed) return true;
  g.unlock();
  bool live = read_and_route(s);
  g.lock();
  return live;
}

// The dispatcher's wait (the lock held on entry and on return) until its queue has work or the
// session is no longer live, reading the socket itself meanwhile when it can.
void dispatch_wait(Session &s, std::unique_lock<std::mutex> &g) {
  auto ready = [&] { return !s.queue.empty() || s.state != State::live; };
  const bool reads = s.wake_fd >= 0 && s.reader_pid == getpid();
  s.dispatcher_reads = reads;
  while (!ready()) {
    if (reads && !s.reading && s.leads.empty()) {
      s.reading = true;
      if (!input_turn(s, g, true)) continue;
      s.reading = false;
      if (!s.leads.empty()) s.leads.front()->turn();
      if (!ready()) s.need_reader = false;  // this thread reads on
      continue;
    }
    if (reads && s.need_reader) {
      s.need_reader = false;  // back: the reader thread leaves the input to this one
      kick_poller(s);
    }
    dispatcher_sleep(s, g, [&] { return ready() || (reads && !s.reading && s.leads.empty()); });
  }
  // Callbacks run next: while they do, the answers blocking calls wait for are read by the
  // reader thread (a callback may wait for such a call, or make one).
  if (reads && s.waited_msgs != 0) s.need_reader = true;
  if (s.reader_parked && (s.need_reader || s.state != State::live)) s.reader_cv.notify_one();
  kick_watcher(s, s.reader_watches && s.need_reader);
}

// The dispatcher is gone: the reader thread reads on.
void dispatch_leave(Session &s) {
  if (!s.dispatcher_reads) return;
  s.dispatcher_reads = false;
  s.need_reader = false;
  if (s.reader_parked) s.reader_cv.notify_one();
}

// The input is free (the lock held): the first caller in line, else the dispatcher or the
// reader thread, takes it.
void hand_on(Session &s) {
  if (!s.leads.empty()) return s.leads.front()->turn();
  kick_watcher(s, s.reader_watches && s.pending.size() != 0);  // records still to come: read them on
  if (s.reader_parked && !(s.dispatcher_reads && !s.need_reader && s.state == State::live)) s.reader_cv.notify_one();
  if (s.dispatcher_asleep) wake_dispatcher(s, true);
}

// Puts a blocking caller in line for the input (the lock held): the reader thread or the
// dispatcher waiting in poll gives it up.
void join_line(Session &s, WaitSink *w) {
  if (std::find(s.leads.begin(), s.leads.end(), w) != s.leads.end()) return;
  s.leads.push_back(w);
  if (s.reading && !s.caller_reads) kick_poller(s);
}

// A blocking caller's wait (WaitSink::lead_with): with `want`, it reads while no one else does
// until records came for `w` (so that its answer needs no other thread), else takes a place in
// line; without, it leaves the line.
void caller_lead(Session &s, WaitSink *w, bool want) {
  std::unique_lock<std::mutex> g(s.mu);
  auto it = std::find(s.leads.begin(), s.leads.end(), w);
  if (!want || s.state != State::live || s.closed) {
    if (it == s.leads.end()) return;
    bool first = it == s.leads.begin();
    s.leads.erase(it);
    if (first && !s.reading) hand_on(s);
    return;
  }
  if (it == s.leads.end()) join_line(s, w);
  if (s.reading || s.leads.front() != w) return;
  s.leads.pop_front();
  s.reading = s.caller_reads = true;
  // Its records may have come meanwhile (read by the thread it took over from).
  while (!w->has_news()) {
    if (!input_turn(s, g, false)) return;  // lost: every sink was told
    if (s.closed || s.state != State::live) break;
  }
  s.reading = s.caller_reads = false;
  hand_on(s);
}

}  // namespace

int replay_session(int fd, bool start, uint32_t options, bool tcp, std::vector<Record> &out) {
  auto s = std::make_shared<Session>();
  s->fd = fd;
  std::string detail;
  if (start) {
    int rc = dialogue(*s, options, tcp, now_ms() + 5000, detail);
    if (rc) return rc;
  }
  s->ahead.on = true;  // as the reader does
  auto sink = std::make_shared<WaitSink>();
  auto *msg = new Msg;  // held by its entries from here
  msg->sink = sink;
  msg->left = 4;
  auto reg = std::make_shared<Reg>();
  reg->fn = [&out](Record r) { out.push_back(std::move(r)); };
  {
    std::lock_guard<std::mutex> g(s->mu);
    for (size_t i = 0; i < 4; ++i)
      s->pending.insert(s->next_id + 1 + static_cast<uint32_t>(i), Pending{MsgRef(msg), i});
    s->regs[1] = reg;
  }
  auto run_queue = [&] {
    std::unique_lock<std::mutex> g(s->mu);
    while (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      g.unlock();
      fn();
      g.lock();
    }
  };
  int rc;
  for (;;) {
    if ((rc = read_sort(*s)) != 0) break;
    run_queue();
  }
  lose(*s);
  run_queue();
  WaitSink::Item it;
  int end;
  while (sink->next(it, end))
    if (handed_out(it.rec)) out.push_back(std::move(it.rec));
  return rc;
}

namespace {

std::vector<uint8_t> build(uint8_t version, uint32_t seq, uint16_t flags, const std::vector<Command> &cmds,
                           const uint32_t *ids) {
  uint32_t n = static_cast<uint32_t>(cmds.size());
  uint32_t first = round8(28 + 4 * n), total = first;
  for (const auto &c : cmds) total += round8(static_cast<uint32_t>(c.bytes.size()));
  // Laid out at once: the padding behind each command stays zero.
  std::vector<uint8_t> m(total, 0);
  put32(m, 0, total);
  m[4] = version;
  m[5] = vn_pmsg_host_order_code();
  m[6] = 1;
  m[7] = 0;
  put32(m, 8, VN_PMSG_MAGIC);
  uint16_t kind = VN_PMSG_KIND_REQUEST;
  std::memcpy(m.data() + 12, &kind, 2);
  std::memcpy(m.data() + 14, &flags, 2);
  put32(m, 16, seq);
  put32(m, 20, first);
  put32(m, 24, n);
  uint32_t off = first;
  for (uint32_t i = 0; i < n; ++i) {
    put32(m, 28 + 4 * i, off);
    const std::vector<uint8_t> &c = cmds[i].bytes;
    uint32_t len = round8(static_cast<uint32_t>(c.size()));
    if (!c.empty()) std::memcpy(m.data() + off, c.data(), c.size());
    put32(m, off, len);
    if (ids && c.size() >= 12) put32(m, off + 8, ids[i]);
    off += len;
  }
  return m;
}

}  // namespace

std::vector<uint8_t> build_message(uint8_t version, uint32_t seq, uint16_t flags, const std::vector<Command> &cmds) {
  return build(version, seq, flags, cmds, nullptr);
}

bool handed_out(const Record &r) { return r.made || !((r.u32(12) & 2) && r.u32(32) == 0); }
bool handed_out(const RecordView &r) { return !((r.u32(12) & 2) && r.u32(32) == 0); }

namespace {
// Moves the staged records behind those not taken yet (most often none: the vectors swap).
void hand_over(std::vector<WaitSink::Item> &items, std::vector<WaitSink::Item> &staged) {
  if (items.empty()) {
    items.swap(staged);
    return;
  }
  for (WaitSink::Item &it : staged) items.push_back(std::move(it));
  staged.clear();
}
}  // namespace

void WaitSink::prepare(const RecordView *v, const size_t *index, Record *out, size_t n) {
  size_t have = ahead_.load(std::memory_order_relaxed);
  if (have >= ahead_cap_) return;  // the caller is behind: it takes the rest as they are
  size_t room = ahead_cap_ - have;
  if (ahead_bytes_) {
    size_t k = 0;
    for (size_t sum = 0; k < n && sum < room; ++k) sum += v[k].size;
    n = k;
  } else {
    n = std::min(n, room);
  }
  prep_(v, index, out, n);
  size_t added = 0;
  for (size_t i = 0; i < n; ++i)
    if (out[i].made) added += out[i].ahead = ahead_bytes_ ? static_cast<uint32_t>(v[i].size) : 1;
  ahead_.fetch_add(added, std::memory_order_relaxed);
}

std::function<void()> WaitSink::record(size_t index, Record rec, bool final) {
  staged_.push_back(Item{index, std::move(rec), final});
  return nullptr;
}

void WaitSink::flush() {
  if (staged_.empty()) return;
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    hand_over(items_, staged_);
    wake = waiting_;
  }
  // After the unlock, so that the woken consumer does not block on the lock at once (the
  // message holds the sink meanwhile).
  if (wake) cv_.notify_one();
}

std::function<void()> WaitSink::finish(int rc) {
  if (rc == VQ_ESESSEND) staged_.clear();
  // The final records and the end are handed over under one lock with one wake-up: a waiter
  // woken for the records alone would wait again for the end.
  {
    std::lock_guard<std::mutex> g(mu_);
    hand_over(items_, staged_);
    done_ = true;
    rc_ = rc;
    if (rc == VQ_ESESSEND) {  // no callback runs after the end
      ended_ = true;
      items_.clear();
    }
  }
  cv_.notify_all();
  return nullptr;
}

void WaitSink::turn() {
  {
    std::lock_guard<std::mutex> g(mu_);
    turn_ = true;
  }
  cv_.notify_all();
}

bool WaitSink::has_news() {
  std::lock_guard<std::mutex> g(mu_);
  return !items_.empty() || done_;
}

void WaitSink::arm(std::chrono::steady_clock::time_point deadline, std::function<bool()> abandon) {
  std::lock_guard<std::mutex> g(mu_);
  deadline_ = deadline;
  abandon_ = std::move(abandon);
}

bool WaitSink::next(Item &item, int &rc) {
  if (pos_ == taken_.size() || ended_) {
    taken_.clear();
    pos_ = 0;
    std::unique_lock<std::mutex> g(mu_);
    waiting_ = true;
    bool in_line = bool(lead_);  // in line since send_wait, or from the wait below
    // Past the deadline no more records are handed out, also ones already here, unless the
    // message is complete.
    while (!done_) {
      if (abandon_ && std::chrono::steady_clock::now() >= deadline_) {
        auto abandon = std::move(abandon_);
        abandon_ = nullptr;
        g.unlock();  // the reader takes the session's lock, then this one
        bool gave_up = abandon();
        g.lock();
        if (gave_up) {
          waiting_ = false;
          items_.clear();
          done_ = true;
          rc_ = rc = VQ_ETIMEDOUT;
          return false;
        }
        continue;  // complete meanwhile: done_ holds
      }
      if (!items_.empty()) break;
      if (lead_) {
        // Reads for itself, or waits in line for the input (or for records another thread read).
        turn_ = false;
        g.unlock();
        lead_(true);
        g.lock();
        if (items_.empty() && !done_ && !turn_) cv_.wait(g);
        continue;
      }
      if (abandon_) cv_.wait_until(g, deadline_);
      else cv_.wait(g);
    }
    waiting_ = false;
    if (in_line) {
      g.unlock();
      lead_(false);
      g.lock();
    }
    taken_.swap(items_);
    if (taken_.empty()) {
      rc = rc_;
      return false;
    }
  }
  item = std::move(taken_[pos_++]);
  if (item.rec.made) ahead_.fetch_sub(item.rec.ahead, std::memory_order_relaxed);
  return true;
}

int send(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags, std::shared_ptr<Sink> sink,
         std::vector<uint32_t> *ids) {
  auto s = find_session(h);
  if (!s) return VQ_EBADSESS;
  if (cmds.empty() || !sink) return VQ_EINVAL;
  for (auto &c : cmds)
    if (c.bytes.size() < 12) return VQ_EINVAL;
  // The message is this call's until the lock is taken, then held there until its entries
  // hold it (it goes at once when none are made).
  std::unique_ptr<Msg> made(new Msg);
  Msg *msg = made.get();
  msg->sink = std::move(sink);
  msg->left = cmds.size();
  auto *ws = dynamic_cast<WaitSink *>(msg->sink.get());
  msg->waited = ws && !ws->leads();  // a caller that reads for itself needs no other reader
  msg->prepared = msg->sink->prepares() || msg->sink->shares();
  if (ws) ws->expect(cmds.size());
  std::vector<uint32_t> mine;
  mine.reserve(cmds.size());
  bool watching;
  {
    std::lock_guard<std::mutex> g(s->mu);
    MsgRef hold(made.release());
    if (s->state == State::lost) return VQ_ECOMM;
    if (s->state == State::ended) return VQ_ESESSENDING;
    s->pending.settle();
    for (size_t i = 0; i < cmds.size(); ++i) {
      uint32_t id;
      do {
        if (++s->next_id == 0) s->next_id = 1;
        id = s->next_id;
      } while (s->pending.find(id) != PendingTable::npos);
      s->pending.insert_new(id, Pending{MsgRef(msg), i});
      mine.push_back(id);
    }
    if (msg->waited) ++s->waited_msgs;
    if (msg->prepared) s->preparing.fetch_add(1, std::memory_order_relaxed);
    watching = !(ws && ws->leads()) && s->reader_watches;
  }
  // From here the message may be gone (its entries taken by another thread): it is reached
  // only through its entries, under the lock.
  kick_watcher(*s, watching);  // its records are the reader's to read
  if (ids) *ids = mine;
  if (send_message(*s, cmds, mine.data(), hdr_flags) != 0) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      // No record can have come for a message not sent: its entries are all there, or all
      // gone with the end of the session, which told the sink.
      size_t i = s->pending.find(mine[0]);
      if (i == PendingTable::npos || s->pending.at(i).msg->finished) return 0;
      mark_finished(*s, *s->pending.at(i).msg);
      for (uint32_t id : mine) s->pending.erase(id);
    }
    lose(*s);
    return VQ_ECOMM;
  }
  return 0;
}

int send_wait(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags,
              const std::shared_ptr<WaitSink> &sink) {
  auto s = find_session(h);
  uint32_t tmo = s ? s->action_s.load() : 0;
  // The action time-out counts from here.
  auto start = tmo ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (s && !tmo && s->wake_fd >= 0 && s->reader_pid == this_pid()) {
    std::weak_ptr<Session> ws = s;
    WaitSink *w = sink.get();
    sink->lead_with([ws, w](bool want) {
      if (auto s = ws.lock()) caller_lead(*s, w, want);
    });
    // In line before the message goes, so that the input comes free while the broker works.
    std::lock_guard<std::mutex> g(s->mu);
    if (s->state == State::live) join_line(*s, w);
  }
  std::vector<uint32_t> ids;
  // The identifiers are kept only for the time-out, which abandons them.
  if (int rc = send(h, cmds, hdr_flags, sink, tmo ? &ids : nullptr)) {
    if (s && sink->leads()) caller_lead(*s, sink.get(), false);
    return rc;
  }
  if (s && !sink->leads()) {
    // The answer is waited for: someone must read while the dispatcher runs callbacks.
    std::lock_guard<std::mutex> g(s->mu);
    if (s->dispatcher_reads && !s->reading && !s->need_reader) {
      s->need_reader = true;
      if (s->reader_parked) s->reader_cv.notify_one();
    }
  }
  if (!tmo) return 0;
  std::weak_ptr<Session> ws = s;
  const Sink *mine = sink.get();
  sink->arm(start + std::chrono::seconds(tmo), [ws, ids = std::move(ids), mine] {
    auto s = ws.lock();
    if (!s) return false;  // the session is gone, so the message was finished
    std::lock_guard<std::mutex> g(s->mu);
    bool left = false;
    for (uint32_t id : ids) {
      size_t i = s->pending.find(id);
      if (i == PendingTable::npos || s->pending.at(i).msg->sink.get() != mine) continue;
      mark_finished(*s, *s->pending.at(i).msg);
      s->pending.take(i);  // later records of the command are dropped as unknown
      left = true;
    }
    return left;
  });
  return 0;
}

namespace {
// The records handed out go to `each` as they arrive (a template: the common caller that only
// keeps them makes no call through a std::function per record).
template <class Each>
int call_with(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags, const Each &each,
              WaitSink::PrepareFn prep = nullptr) {
  auto sink = std::make_shared<WaitSink>();
  if (prep) sink->prepare_with(std::move(prep));
  int rc = send_wait(h, cmds, hdr_flags, sink);
  if (rc) return rc;
  WaitSink::Item it;
  while (sink->next(it, rc))
    if (handed_out(it.rec)) each(it.rec);
  return rc;
}
}  // namespace

int call(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags,
         const std::function<void(Record &)> &each) {
  return call_with(h, cmds, hdr_flags, each);
}

int call(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags, WaitSink::PrepareFn prep,
         const std::function<void(Record &)> &each) {
  return call_with(h, cmds, hdr_flags, each, std::move(prep));
}

int call(vq_sess_hndl_t h, const std::vector<Command> &cmds, uint16_t hdr_flags, std::vector<Record> &out) {
  return call_with(h, cmds, hdr_flags, [&](Record &r) { out.push_back(std::move(r)); });
}

int check_session(vq_sess_hndl_t h) {
  auto s = find_session(h);
  if (!s) return VQ_EBADSESS;
  std::lock_guard<std::mutex> g(s->mu);
  return s->state == State::live ? 0 : s->state == State::lost ? VQ_ECOMM : VQ_ESESSENDING;
}

int add_registration(vq_sess_hndl_t h, EventFn fn, uint32_t &id) {
  auto s = find_session(h);
  if (!s) return VQ_EBADSESS;
  std::lock_guard<std::mutex> g(s->mu);
  if (s->state == State::lost) return VQ_ECOMM;
  if (s->state == State::ended) return VQ_ESESSENDING;
  constexpr uint32_t kLimit = 1u << 24;
  if (s->regs.size() >= kLimit - 1) return VQ_ENOMEM;
  do {
    if (++s->next_reg >= kLimit) s->next_reg = 1;
  } while (s->regs.count(s->next_reg));
  id = s->next_reg;
  auto reg = std::make_shared<Reg>();
  reg->fn = std::move(fn);
  s->regs[id] = std::move(reg);
  kick_watcher(*s, s->reader_watches);  // events are the reader's to read
  return 0;
}

void forget_registration(vq_sess_hndl_t h, uint32_t id) {
  auto s = find_session(h);
  if (!s) return;
  std::unique_lock<std::mutex> g(s->mu);
  auto it = s->regs.find(id);
  if (it == s->regs.end()) return;
  std::shared_ptr<Reg> reg = it->second;
  reg->alive = false;
  s->regs.erase(it);
  // The caller may free the handler's argument next; a handler inside the dispatcher that
  // forgets its own registration must not wait for itself.
  if (!(s->dispatching && s->dispatcher == std::this_thread::get_id()))
    s->cv.wait(g, [&] { return reg->running == 0; });
}

bool queue_dispatch(vq_sess_hndl_t h, std::function<void()> fn) {
  auto s = find_session(h);
  if (!s) return false;
  bool asleep;
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->state != State::live) return false;
    s->queue.push_back(std::move(fn));
    s->cv.notify_all();
    asleep = s->dispatcher_asleep;
  }
  wake_dispatcher(*s, asleep);
  return true;
}

int set_error(int rc, const char *call, const char *detail) {
  if (rc == 0) {
    cu_set_no_error_1();
    return 0;
  }
  return cu_set_error_1(rc, nullptr, "vn_vq.cat", 1, 1,
                        "2613-001 The client library call %2$s ended with return code %1$d: %3$s.\n", rc,
                        call ? call : "", detail ? detail : "");
}

namespace {

void *reader_main(void *arg) {
  auto *s = static_cast<Session *>(arg);
  {
    std::unique_lock<std::mutex> g(s->mu);
    s->cv.wait(g, [s] { return s->reader_gate != 0; });
    if (s->reader_gate < 0) return nullptr;
  }
  reader(s);
  return nullptr;
}

// The session's reader, with every signal blocked (the program's handlers run in its own
// threads); it waits for the end of the start dialogue.
void make_reader(Session *s) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  s->reader_made = pthread_create(&s->reader, nullptr, reader_main, s) == 0;
  s->reader_pid = this_pid();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int start_session(vn_contact_t *contacts, uint32_t count, uint32_t options, uint32_t start_s,
                  vq_sess_hndl_t *out, const char *name) {
  if (!out || (count && !contacts)) return set_error(VQ_EINVAL, name, "bad argument");
  *out = 0;
  int64_t deadline = now_ms() + static_cast<int64_t>(start_s ? start_s : kDefaultStart) * 1000;
  struct Target {
    bool tcp;
    std::string host;
    uint32_t port;
  };
  std::vector<Target> targets;
  for (uint32_t i = 0; i < count; ++i) {
    const vn_contact_t &c = contacts[i];
    if (c.ct_type == VN_CONTACT_ENV_VAR) {
      const char *env = std::getenv("VN_CONTACT");
      if (!env || !*env) {
        targets.push_back({false, "", 0});
        continue;
      }
      std::string v = env;
      uint32_t port = 0;
      size_t colon = v.rfind(':');
      if (colon != std::string::npos) {
        port = static_cast<uint32_t>(std::strtoul(v.c_str() + colon + 1, nullptr, 10));
        v.resize(colon);
      }
      targets.push_back({true, v, port});
    } else if (c.ct_type == VN_CONTACT_HOST && c.ct_contact) {
      targets.push_back({true, c.ct_contact, c.ct_port});
    } else {
      return set_error(VQ_EINVAL, name, "bad contact");
    }
  }
  if (targets.empty()) targets.push_back({false, "", 0});
  int rc = VQ_ENOSESSION;
  std::string detail = "no contact";
  for (const auto &t : targets) {
    auto s = std::make_shared<Session>();
    rc = t.tcp ? connect_tcp(*s, t.host, t.port, detail) : connect_unix(*s, detail);
    // The reader is made while the broker answers the first commands.
    if (rc == 0) rc = dialogue(*s, options, t.tcp, deadline, detail, [&s] { make_reader(s.get()); });
    if (rc == 0 && !s->reader_made) rc = VQ_ENOMEM, detail = "no reader thread";
    vq_sess_hndl_t h = rc == 0 ? add_session(s) : 0;
    if (rc == 0 && !h) rc = VQ_ENOMEM, detail = "session table full";
    {
      // The read-ahead buffer (what the dialogue left in it) is the reader's from here on.
      std::lock_guard<std::mutex> g(s->mu);
      s->reader_gate = rc == 0 ? 1 : -1;
    }
    s->cv.notify_all();
    if (rc == 0) {
      *out = h;
      return set_error(0, name, nullptr);
    }
    s->join_reader();
    if (!s->client_path.empty()) unlink(s->client_path.c_str());
    if (rc == VQ_ENOMEM) return set_error(rc, name, detail.c_str());
  }
  return set_error(rc, name, detail.c_str());
}

}  // namespace
}  // namespace vq

extern "C" {

int vq_start_session_tmo_1(vn_contact_t *contacts, uint32_t count, uint32_t options, uint32_t start_s,
                           vq_sess_hndl_t *s) {
  return vq::start_session(contacts, count, options, start_s, s, "vq_start_session");
}
int vq_start_session_1(vn_contact_t *c, uint32_t n, uint32_t o, vq_sess_hndl_t *s) {
  return vq::start_session(c, n, o, 0, s, "vq_start_session_1");
}
int vq_start_session_2(vn_contact_t *c, uint32_t n, uint32_t o, vq_sess_hndl_t *s) {
  return vq::start_session(c, n, o, 0, s, "vq_start_session_2");
}
int vq_start_session_4(vn_contact_t *c, uint32_t n, uint32_t o, vq_sess_hndl_t *s) {
  return vq::start_session(c, n, o, 0, s, "vq_start_session_4");
}
int vq_start_session_5(vn_contact_t *c, uint32_t n, uint32_t o, vq_sess_hndl_t *s) {
  return vq::start_session(c, n, o, 0, s, "vq_start_session_5");
}

int vq_set_action_timeout_1(vq_sess_hndl_t h, uint32_t action_s) {
  const char *name = "vq_set_action_timeout_1";
  auto s = vq::find_session(h);
  if (!s) return vq::set_error(VQ_EBADSESS, name, "not a session");
  if (int rc = vq::check_session(h)) return vq::set_error(rc, name, "the session is not usable");
  s->action_s = action_s;
  return vq::set_error(0, name, nullptr);
}

int vq_end_session_1(vq_sess_hndl_t h) {
  auto s = vq::find_session(h, true);
  if (!s) return vq::set_error(VQ_EBADSESS, "vq_end_session_1", "not a session");
  bool asleep;
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->state = vq::State::ended;
    s->queue.clear();
    vq::finish_all(*s, VQ_ESESSEND);
    for (auto &[id, reg] : s->regs) reg->alive = false;
    s->regs.clear();
    s->cv.notify_all();
    s->reader_cv.notify_all();
    asleep = s->dispatcher_asleep;
  }
  vq::wake_dispatcher(*s, asleep);
  // The name goes while the reader wakes up.
  s->stop_reader();
  if (!s->client_path.empty()) unlink(s->client_path.c_str());
  s->join_reader(true);
  return vq::set_error(0, "vq_end_session_1", nullptr);
}

int vq_dispatch_1(vq_sess_hndl_t h, int option) {
  if (option != VQ_DISPATCH_POLL && option != VQ_DISPATCH_UNTIL_END)
    return vq::set_error(VQ_EINVAL, "vq_dispatch_1", "option");
  auto s = vq::find_session(h);
  if (!s) return vq::set_error(VQ_EBADSESS, "vq_dispatch_1", "not a session");
  std::unique_lock<std::mutex> g(s->mu);
  if (s->dispatching) return vq::set_error(VQ_EBUSY, "vq_dispatch_1", "another dispatcher");
  s->dispatching = true;
  s->dispatcher = std::this_thread::get_id();
  int rc = 0;
  for (;;) {
    if (option == VQ_DISPATCH_UNTIL_END) vq::dispatch_wait(*s, g);
    if (s->state == vq::State::ended) {
      rc = VQ_ESESSEND;
      break;
    }
    if (s->queue.empty()) {
      rc = s->state == vq::State::lost ? VQ_ECOMM : 0;
      break;
    }
    auto fn = std::move(s->queue.front());
    s->queue.pop_front();
    g.unlock();
    fn();
    g.lock();
  }
  s->dispatching = false;
  vq::dispatch_leave(*s);
  g.unlock();
  return rc ? vq::set_error(rc, "vq_dispatch_1", rc == VQ_ECOMM ? "connection lost" : "session ended")
            : vq::set_error(0, "vq_dispatch_1", nullptr);
}

int vq_session_version_1(vq_sess_hndl_t h) {
  auto s = vq::find_session(h);
  return s ? s->version : 0;
}

}  // extern "C"
