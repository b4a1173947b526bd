// The SR domain on CPG. Packets wait in one queue; at most 256 KiB of them are multicast and
// not yet seen back (so bulk traffic leaves the ring to the group protocols); a packet is
// settled when this process delivers its own copy: delivered when the destination is in the
// group's configuration at that point (every member of it delivers the message or leaves),
// else failed with a retryable reason. Nothing is retransmitted here: CPG does that.
#include <corosync/cpg.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "prm_core.h"
#include "vn/files.h"
#include "vn/prm.h"
#include "vn/prm_sr.h"
#include "vn/root.h"

// Set when a call fails or has nothing to hand out; a successful call here does not reset it.
int PrmErrno = 0;

namespace vn::prm::core {

namespace {
// Both stay -1 until poll_fd has made the pair, then they are kept.
int g_ep = -1, g_ev = -1;
int g_trace = 0, g_sink = 0;
PrmStats g_st{};
}  // namespace

// The descriptors are published only once the eventfd is registered. On failure both are closed
// and the globals stay -1, so a later call tries again.
int poll_fd() {
  if (g_ep >= 0) return g_ep;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct epoll_event b{};
  b.events = EPOLLIN;
  b.data.fd = ev;
  if (ep < 0 || ev < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, ev, &b) != 0) {
    if (ep >= 0) close(ep);
    if (ev >= 0) close(ev);
    return -1;
  }
  g_ep = ep;
  g_ev = ev;
  return g_ep;
}

bool watch(int fd) {
  struct epoll_event a{};
  // The data starts zeroed and a descriptor is not negative, so its top bit stays clear; the DD/MN
  // half tells its own sockets by that bit in the same epoll.
  a.events = EPOLLIN;
  a.data.fd = fd;
  return poll_fd() >= 0 && epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &a) == 0;
}

// The eventfd is written once until it is read again (each costs a system call).
bool g_woken = false;

void wake() {
  if (g_ev < 0 || g_woken) return;
  uint64_t one = 1;
  // The flag is set only after a successful write, so a failed one can be repeated by the next
  // wake.
  if (write(g_ev, &one, sizeof one) > 0) g_woken = true;
}

void unwake() {
  if (g_ev < 0 || !g_woken) return;
  uint64_t v;
  // The descriptor does not block: one read takes the whole counter, and the next one fails and
  // ends the loop.
  while (read(g_ev, &v, sizeof v) > 0) {
  }
  g_woken = false;
}

int fail(int e) {
  PrmErrno = e;
  return -1;
}

// Callers check `pieces` and `count` first. A piece of length 0 may have a null address; 0 as the
// result makes the senders refuse the packet.
size_t pieces_length(const PrmPiece* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (!pieces[i].addr && pieces[i].len) return 0;
    total += pieces[i].len;
  }
  return total > PRM_MAX_PACKET ? 0 : total;
}

void append_pieces(std::vector<uint8_t>& to, const PrmPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* b = static_cast<const uint8_t*>(pieces[i].addr);
    to.insert(to.end(), b, b + pieces[i].len);
  }
}

// `rx` must not be empty. A bad arrival carries no packet, so the byte count is left alone and the
// size of the caller's buffer does not matter.
int take_arrival(std::deque<Arrival>& rx, size_t& rx_bytes, uint32_t* token, void* buf, uint32_t* len) {
  Arrival& a = rx.front();
  if (a.bad) {
    *token = a.src;
    rx.pop_front();
    PrmErrno = PRM_EBADPKT;
    return -3;
  }
  if (*len < a.packet.size()) return fail(PRM_EINVAL);
  if (!a.packet.empty()) std::memcpy(buf, a.packet.data(), a.packet.size());  // an empty one has no data
  *len = static_cast<uint32_t>(a.packet.size());
  *token = a.src;
  rx_bytes -= a.packet.size();
  rx.pop_front();
  return 0;
}

// Prints only when the level is high enough and the sink is 1, so PrmTraceOn alone shows nothing
// until PrmUseTrace has been called.
void tracef(int level, const char* fmt, ...) {
  if (g_trace < level || g_sink != 1) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "prm: ");
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

PrmStats& stats() { return g_st; }

void set_trace(int level) { g_trace = level; }
void set_sink(int sink) { g_sink = sink; }

}  // namespace vn::prm::core

namespace {

using vn::prm::core::Arrival;
using vn::prm::core::Clock;
using vn::prm::core::fail;
using vn::prm::core::tracef;
using vn::prm::core::unwake;
using vn::prm::core::wake;
using vn::prm::SrCheck;
using vn::prm::SrHead;

// Counted in whole messages, the 16-byte head included.
constexpr size_t kWindow = 256 * 1024;
constexpr auto kRetryDelay = std::chrono::milliseconds(200);
constexpr auto kStallDelay = std::chrono::milliseconds(10);

// A retry sends `msg` again as it is, with the same head and sequence number.
struct Packet {
  uint32_t dest = 0;
  uint32_t seq = 0;
  void* tag = nullptr;
  int tries = 1;
  std::vector<uint8_t> msg;  // head + packet
  Clock::time_point due{};
};

// A packet moves from `queue` to `inflight` and is dropped there when delivered. A failed one goes
// through `failing` to `answering`, and from there to `retry` and back to `queue`, or is given up.
// `unsettled` counts the bytes of `inflight` alone, so every move into or out of that queue must
// change it too.
struct State {
  bool up = false;
  bool broken = false;
  bool set_done = false;
  PrmCallback cb = nullptr;
  cpg_handle_t cpg = 0;
  int cpg_fd = -1;
  uint32_t self = 0, self_pid = 0;
  uint32_t next_seq = 1;
  std::map<uint32_t, std::set<uint32_t>> members;  // node -> pids in the group
  std::deque<Packet> queue;                        // not yet multicast
  std::deque<Packet> inflight;                     // multicast, own copy not yet seen
  std::deque<Packet> failing;                      // to report as failed at the next callback point
  std::list<Packet> answering;                     // reported failed, awaiting TryAgain or GiveUp
  std::list<Packet> retry;                         // TryAgain granted, sent again when due
  std::deque<Arrival> rx;
  size_t rx_bytes = 0, unsettled = 0;
  bool stalled = false;
  Clock::time_point stalled_at{};
};

State S;

bool member(uint32_t node) {
  auto it = S.members.find(node);
  return it != S.members.end() && !it->second.empty();
}

// The name becomes part of the CPG group name: with the 6 characters of the prefix it is at most
// 69 bytes long.
bool valid_domain(const std::string& s) {
  if (s.empty() || s.size() > 63 || s == "IW") return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return true;
}

// Runs inside cpg_dispatch, called from PrmRecvFrom. Every message of the group comes through
// here, our own included: a copy of ours settles the oldest packet in flight, and a message for
// this node is queued in `rx`.
void on_deliver(cpg_handle_t, const struct cpg_name*, uint32_t nodeid, uint32_t pid, void* data, size_t len) {
  std::span<const uint8_t> msg(static_cast<const uint8_t*>(data), len);
  if (nodeid == S.self && pid == S.self_pid) {
    // Our own copy: the oldest in flight (CPG keeps a sender's order).
    if (S.inflight.empty()) return;
    // Taken off the queue, and its bytes off the window, before the callback runs, since the
    // callback may send and so change both.
    Packet p = std::move(S.inflight.front());
    S.inflight.pop_front();
    uint32_t dest = p.dest;
    S.unsettled -= p.msg.size();
    if (member(p.dest)) {
      ++vn::prm::core::stats().delivered;
      if (S.cb) S.cb(p.dest, p.tag, PRM_STATUS_DELIVERED, 0, 0);
    } else {
      // Not reported from here: report_failures does that once the dispatch has returned. The
      // destination was copied above because the packet is moved away.
      S.failing.push_back(std::move(p));
      wake();
    }
    // A packet to ourselves is both settled and received, so it goes on to the code below; for
    // other destinations our copy has done its work.
    if (dest != S.self) return;
  }
  SrHead h;
  std::span<const uint8_t> packet;
  SrCheck c = vn::prm::read_sr_head(msg, nodeid, h, packet);
  if (c == SrCheck::ok && h.dest != S.self) {
    ++vn::prm::core::stats().not_ours;
    return;
  }
  Arrival a;
  if (c != SrCheck::ok) {
    a.bad = true;
    // The head failed its check, so the source named is the one CPG gives. Such a message is
    // queued whatever destination it claims.
    a.src = nodeid;
    ++vn::prm::core::stats().bad;
    tracef(1, "bad packet from node %u (check %d, %zu bytes)", nodeid, static_cast<int>(c), len);
  } else {
    a.src = h.src;
    // CPG's buffer is valid only during this callback, so the packet is copied.
    a.packet.assign(packet.begin(), packet.end());
    ++vn::prm::core::stats().received;
  }
  S.rx_bytes += a.packet.size();
  S.rx.push_back(std::move(a));
  wake();
}

void on_confchg(cpg_handle_t, const struct cpg_name*, const struct cpg_address* mem, size_t nmem,
                const struct cpg_address*, size_t, const struct cpg_address*, size_t) {
  // CPG passes the full member list each time, so the map is rebuilt from it. A node with
  // processes 100 and 200 stays a member when 100 leaves. Before the first change is dispatched
  // the map is empty, and a packet flushed then counts as unreachable.
  S.members.clear();
  for (size_t i = 0; i < nmem; ++i) S.members[mem[i].nodeid].insert(mem[i].pid);
  tracef(1, "group has %zu members", nmem);
}

// Multicasts what the window allows. A destination outside the group fails without being sent.
void flush() {
  if (!S.up || S.broken) return;
  // After a stall, sending rests for 10 ms; PrmNextTime tells the caller when that is over.
  if (S.stalled && Clock::now() - S.stalled_at < kStallDelay) return;
  S.stalled = false;
  while (!S.queue.empty()) {
    Packet& p = S.queue.front();
    // Membership is checked at the moment of sending, since it may have changed while the packet
    // waited. A failed packet does not hold up those behind it.
    if (!member(p.dest)) {
      S.failing.push_back(std::move(p));
      S.queue.pop_front();
      wake();
      continue;
    }
    // With 260000 bytes unsettled, a message of 4088 would make 264088, above 262144, so it waits.
    // PrmRecvFrom flushes again after its dispatch has settled some.
    if (S.unsettled > 0 && S.unsettled + p.msg.size() > kWindow) return;
    struct iovec iov{p.msg.data(), p.msg.size()};
    cs_error_t e = cpg_mcast_joined(S.cpg, CPG_TYPE_AGREED, &iov, 1);
    if (e == CS_ERR_TRY_AGAIN) {
      // Corosync's queue is full: the packet stays first in line.
      S.stalled = true;
      S.stalled_at = Clock::now();
      ++vn::prm::core::stats().try_again_stalls;
      return;
    }
    if (e != CS_OK) {
      tracef(1, "cpg_mcast_joined: %d", e);
      // Nothing here clears this: sending stops, and PrmRecvFrom reports it once the arrivals are
      // used up.
      S.broken = true;
      return;
    }
    ++vn::prm::core::stats().sent;
    S.unsettled += p.msg.size();
    S.inflight.push_back(std::move(p));
    S.queue.pop_front();
  }
}

// Reports the failures found since the last callback point; each one waits for its answer.
void report_failures() {
  // The queue is looked at anew each round because a callback may add to it.
  while (!S.failing.empty()) {
    Packet p = std::move(S.failing.front());
    S.failing.pop_front();
    ++vn::prm::core::stats().failed;
    uint32_t dest = p.dest;
    void* tag = p.tag;
    // Queued for its answer before the callback, which may call PrmTryAgain or PrmGiveUp at once.
    // Either takes the packet out of the list, hence the copies of destination and tag.
    S.answering.push_back(std::move(p));
    // n 0: the packet's one destination. The broker counts a packet failed only for an n below
    // 2, at its last answer, however often it was tried again before.
    if (S.cb) S.cb(dest, tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  }
}

// Finds the oldest match, so packets with the same destination and tag are answered in the order
// they were reported.
std::list<Packet>::iterator awaiting(uint32_t token, void* tag) {
  for (auto it = S.answering.begin(); it != S.answering.end(); ++it)
    if (it->dest == token && it->tag == tag) return it;
  return S.answering.end();
}

void take_due_retries() {
  auto now = Clock::now();
  for (auto it = S.retry.begin(); it != S.retry.end();) {
    if (it->due <= now) {
      // A retried packet joins the end of the queue, behind newer ones to the same destination, so
      // their order is not kept.
      S.queue.push_back(std::move(*it));
      it = S.retry.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

// Joins the group named after the cluster and hands out the shared epoll, not CPG's own
// descriptor. `S` is filled in only after every step has worked, and the handle is finalized on
// failure, so a failed call can be made again.
int PrmSRCInit(const char* service, PrmCallback cb, int* sock, int reserved, int version) {
  if (S.up) return fail(PRM_EINVAL);
  if (!service || !cb || !sock || reserved != 0 || version != 1) return fail(PRM_EINVAL);
  std::string domain;
  if (vn::read_file(vn::root_path("/var/vn/cfg/current_cluster"), domain, 256) != 0) return fail(PRM_ENOPORT);
  while (!domain.empty() && (domain.back() == '\n' || domain.back() == ' ')) domain.pop_back();
  if (!valid_domain(domain)) return fail(PRM_ENOPORT);
  std::string group = "vnprm:" + domain;

  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = on_deliver;
  model.cpg_confchg_fn = on_confchg;
  cpg_handle_t h = 0;
  if (cpg_model_initialize(&h, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model), nullptr) != CS_OK)
    return fail(PRM_ENOPORT);
  unsigned int nodeid = 0;
  int fd = -1;
  cpg_name g{};
  g.length = static_cast<uint32_t>(group.size());
  std::memcpy(g.value, group.data(), group.size());
  cs_error_t e = CS_OK;
  // The CPG node number serves as this node's token, so it must be a valid SR token.
  if (cpg_local_get(h, &nodeid) != CS_OK || !vn::prm::sr_token(nodeid) || cpg_fd_get(h, &fd) != CS_OK) {
    cpg_finalize(h);
    return fail(PRM_ENOPORT);
  }
  // Waits at most 500 times 10 ms, about 5 seconds; `e` then holds the last result.
  for (int i = 0; i < 500 && (e = cpg_join(h, &g)) == CS_ERR_TRY_AGAIN; ++i) usleep(10000);
  if (e != CS_OK) {
    cpg_finalize(h);
    return fail(PRM_ENOPORT);
  }
  int ep = vn::prm::core::poll_fd();
  if (ep < 0 || !vn::prm::core::watch(fd)) {
    cpg_finalize(h);
    return fail(PRM_ENOPORT);
  }
  // Setting the state after the join is in time, because the CPG callbacks run only from the
  // dispatch in PrmRecvFrom.
  S.cpg = h;
  S.cpg_fd = fd;
  S.cb = cb;
  S.self = nodeid;
  S.self_pid = static_cast<uint32_t>(getpid());
  S.up = true;
  *sock = ep;
  tracef(1, "joined %s as node %u", group.c_str(), nodeid);
  return 0;
}

// Accepted once, after either half has been started; the arguments are not used.
int PrmSet(int, int, int, int) {
  if ((!S.up && !vn::prm::ddx::up()) || S.set_done) return fail(PRM_EINVAL);
  S.set_done = true;
  return 0;
}

int PrmMaxTrailerSize() { return vn::prm::ddx::up() ? 64 : 0; }

// A result of 0 means the packet was taken, not that it arrived; the outcome comes through the
// callback. For an SR token the callback does not run within this call: an unreachable destination
// only queues a failure and wakes the caller.
int PrmSendMsg(uint32_t token, const PrmPiece* pieces, int count, void* tag, int) {
  if (!vn::prm::sr_token(token)) return vn::prm::ddx::send(token, pieces, count, tag);
  if (!S.up) return fail(PRM_EINVAL);
  if (!pieces || count < 1 || count > 3) return fail(PRM_EINVAL);
  const size_t total = vn::prm::core::pieces_length(pieces, count);
  if (total == 0) return fail(PRM_EINVAL);
  Packet p;
  p.dest = token;
  p.tag = tag;
  p.seq = S.next_seq++;
  // The number after 4294967295 is 1, so 0 is not used.
  if (S.next_seq == 0) S.next_seq = 1;
  vn::prm::put_sr_head(p.msg, SrHead{vn::prm::kSrVersion, token, S.self, p.seq});
  p.msg.reserve(vn::prm::kSrHead + total);
  vn::prm::core::append_pieces(p.msg, pieces, count);
  S.queue.push_back(std::move(p));
  flush();
  return 0;
}

int PrmRecvFrom(uint32_t* token, void* buf, uint32_t* len, void*) {
  bool dd = vn::prm::ddx::up();
  if (!S.up && !dd) return fail(PRM_EINVAL);
  if (!token || !buf || !len) return fail(PRM_EINVAL);
  // Cleared before any work, so that a wake raised during this call survives it.
  unwake();
  if (!S.up) return vn::prm::ddx::recv(token, buf, len);
  // Nothing more is taken from CPG while arrivals still wait, which keeps `rx` from growing with
  // each call.
  if (S.rx.empty() && !S.broken) {
    cs_error_t e = cpg_dispatch(S.cpg, CS_DISPATCH_ALL);
    if (e != CS_OK && e != CS_ERR_TRY_AGAIN) {
      tracef(1, "cpg_dispatch: %d", e);
      S.broken = true;
    }
  }
  report_failures();
  // The dispatch may have opened the window, so waiting packets go out now. The second report
  // covers destinations this flush found gone.
  flush();
  report_failures();
  // SR arrivals go first, and they are still handed out after CPG has failed; the DD/MN half has
  // its turn when none is left.
  if (S.rx.empty()) {
    if (S.broken) return fail(PRM_ENOPORT);
    if (dd) return vn::prm::ddx::recv(token, buf, len);
    PrmErrno = PRM_ENODATA;
    return -2;
  }
  int r = vn::prm::core::take_arrival(S.rx, S.rx_bytes, token, buf, len);
  // The eventfd was cleared above and CPG's descriptor says nothing of messages already taken from
  // it, so the caller is woken again for what remains.
  if (r != -1 && (!S.rx.empty() || vn::prm::ddx::pending())) wake();
  return r;
}

int PrmNextTime(struct timeval* tv) {
  if (!tv) return fail(PRM_EINVAL);
  // Stays -1 seconds when nothing is timed.
  tv->tv_sec = -1;
  tv->tv_usec = 0;
  auto now = Clock::now();
  bool any = false;
  Clock::time_point at{};
  auto consider = [&](Clock::time_point t) {
    if (!any || t < at) at = t;
    any = true;
  };
  Clock::time_point dd_at;
  if (vn::prm::ddx::next_retry(dd_at)) consider(dd_at);
  for (auto& p : S.retry) consider(p.due);
  if (!S.failing.empty()) consider(now);
  if (!S.queue.empty()) consider(S.stalled ? S.stalled_at + kStallDelay : now);
  if (!any) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - now).count();
  // Something already due gives 0. A retry 150 ms ahead gives 0 seconds and 150000 microseconds.
  if (us < 0) us = 0;
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  return 0;
}

int PrmRetry() {
  if (!S.up && !vn::prm::ddx::up()) return fail(PRM_EINVAL);
  vn::prm::ddx::retry();
  if (!S.up) return 0;
  // Due packets join the queue before the flush, so one whose destination is still gone is
  // reported as failed again in this same call.
  take_due_retries();
  flush();
  report_failures();
  return 0;
}

int PrmTryAgain(uint32_t token, void* tag, int, int, int) {
  if (!vn::prm::sr_token(token)) return vn::prm::ddx::try_again(token, tag);
  auto it = awaiting(token, tag);
  if (it == S.answering.end()) return fail(PRM_EINVAL);
  it->tries++;
  it->due = Clock::now() + kRetryDelay;
  // Moves the list entry without copying the message. It is no longer awaiting an answer, so a
  // second answer for it finds nothing, unless another packet has the same destination and tag.
  S.retry.splice(S.retry.end(), S.answering, it);
  return 0;
}

int PrmGiveUp(uint32_t token, void* tag, int, int, int, int) {
  if (!vn::prm::sr_token(token)) return vn::prm::ddx::give_up(token, tag);
  auto it = awaiting(token, tag);
  if (it == S.answering.end()) return fail(PRM_EINVAL);
  // The packet is dropped here without a further report.
  S.answering.erase(it);
  return 0;
}

int PrmTraceOn(int level) {
  vn::prm::core::set_trace(level < 0 ? 0 : level);
  return 0;
}
int PrmTraceOff() {
  vn::prm::core::set_trace(0);
  return 0;
}
int PrmUseTrace(int sink) {
  if (sink != 1) return fail(PRM_EINVAL);
  vn::prm::core::set_sink(sink);
  return 0;
}

void PrmGetStats(PrmStats* out) {
  if (!out) return;
  *out = vn::prm::core::stats();
  // Added to the caller's copy at the time of asking. The SR share includes the 16-byte heads, the
  // DD/MN share packet bytes alone.
  out->unsettled_bytes = S.unsettled + vn::prm::ddx::unsettled_bytes();
}
