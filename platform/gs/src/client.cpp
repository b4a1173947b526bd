/*
 * Keeps the process's one connection to gsd and shares it among threads. Whichever thread needs
 * input reads the socket for all of them: read_some sorts complete records into replies by request
 * id, notifications and pings. Requests wait for their own reply, while dispatch checks one queued
 * notification against its target, updates that target's state and runs its callback without the
 * lock. One mutex guards the queues and targets, reading_ admits a single reader, and the
 * condition variable tells the others that something changed. setup must succeed before requests
 * can be sent.
 */
#include "client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/root.h"

namespace vn::gs {

void Client::trace(const std::string& s) {
  if (std::getenv("VN_GS_TRACE")) std::fprintf(stderr, "gp_vs: %s\n", s.c_str());
}

namespace {

// The upper 16 bits must not be zero: 0x00010002 passes, 0x00000002 does not.
bool valid_provider(uint32_t p) { return (p >> 16) != 0; }

bool all_valid(const std::vector<uint32_t>& v) {
  return std::all_of(v.begin(), v.end(), valid_provider);
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Returns an empty string when the notification fits the target's present state, otherwise the
// reason that dispatch traces before dropping it. It must run before dispatch changes the state,
// since the checks for joining and joined differ.
std::string check_note(const Target& t, const Note& n) {
  if (n.group != t.group) return "another group";
  if (!t.provider) {
    if (n.ntype == GP_VS_SUBSCRIPTION_NOTIFICATION) {
      if (!all_valid(n.full) || !all_valid(n.changing)) return "bad provider in a subscription";
      return "";
    }
    if (n.ntype == GP_VS_DELAYED_ERROR_NOTIFICATION) return t.requested || t.state == 3 ? "" : "no request";
    return "a kind a subscriber does not get";
  }
  switch (n.ntype) {
    case GP_VS_N_PHASE_NOTIFICATION:
    case GP_VS_APPROVED_NOTIFICATION:
    case GP_VS_REJECTED_NOTIFICATION:
    case GP_VS_MERGE_NOTIFICATION: {
      const Proposal& p = n.p;
      if (p.type < GP_VS_JOIN || p.type > GP_VS_PROVIDER_MESSAGE) return "unknown protocol type";
      if (!all_valid(p.current) || !all_valid(p.changing)) return "bad provider id";
      if (p.type == GP_VS_FAILURE_LEAVE) {
        if (p.proposed_by != kGsProvider) return "failure leave not proposed by group services";
        // Reasons pair with departed providers by position, so both lists must have the same
        // length.
        if (p.changing.empty() || p.reasons.size() != p.changing.size()) return "departed and reasons differ";
      } else if (!valid_provider(p.proposed_by) && !(n.ntype == GP_VS_MERGE_NOTIFICATION && p.proposed_by == kGsProvider)) {
        return "bad proposer";
      }
      if ((p.type == GP_VS_JOIN || p.type == GP_VS_LEAVE || p.type == GP_VS_EXPEL) && p.changing.empty())
        return "membership protocol without members";
      if (t.state == 1) {
        // Joining: only its own join concerns it.
        if (p.type != GP_VS_JOIN || !contains(p.changing, t.id)) return "not its own join";
        if (n.ntype == GP_VS_APPROVED_NOTIFICATION && !contains(p.current, t.id)) return "approved join without it";
      } else if (t.state == 2) {
        // Being in either list is enough: a member being expelled, for example, may appear only
        // among the changing providers.
        if (!contains(p.current, t.id) && !contains(p.changing, t.id)) return "not a member of the protocol";
      } else {
        return "not joined";
      }
      return "";
    }
    case GP_VS_ANNOUNCEMENT_NOTIFICATION:
      // Accepted in whatever state the provider is, ahead of the membership check, because the end
      // of group services concerns joining providers too.
      if (n.summary == GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY) return "";
      if (t.state != 2) return "not joined";
      if (!all_valid(n.providers) || n.providers.empty()) return "bad announcement";
      return "";
    case GP_VS_DELAYED_ERROR_NOTIFICATION:
      if (!t.requested && t.state != 1) return "no request";
      return "";
    default: return "a kind a provider does not get";
  }
}

// Picks the target by group name and kind, as several targets may share a name. A delayed error
// may go to a provider or a subscriber and prefers one with a request outstanding (rank 2) over
// one merely active (1) or idle (0). On equal rank the lowest token wins, because a later target
// must rank strictly higher.
Target* target_for(std::map<int, Target>& targets, const Note& n) {
  const bool error = n.ntype == GP_VS_DELAYED_ERROR_NOTIFICATION;
  Target* t = nullptr;
  auto rank = [&](const Target& x) { return error ? (x.requested ? 2 : x.state != 0) : x.state != 0; };
  for (auto& [tok, tg] : targets)
    if (tg.group == n.group && (tg.provider == (n.ntype != GP_VS_SUBSCRIPTION_NOTIFICATION) || error))
      if (!t || rank(tg) > rank(*t)) t = &tg;
  return t;
}

Client& Client::get() {
  static Client c;
  return c;
}

int Client::fd() {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_;
}

bool Client::connected() {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_ >= 0 && !closed_;
}

// Connects, then sends the hello through the ordinary request path. Any failure after the
// descriptors are stored closes them again, so setup can be retried.
int Client::setup(const Request& hello, int& out_fd) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ >= 0 && !closed_) return GP_VS_ALREADY_INIT;
    // A connection that ended leaves its descriptors and queues behind until here. Clearing the
    // targets makes tokens of the former connection unknown; next_token_ is not reset, so they are
    // not handed out again.
    close_fds_locked();
    closed_ = false;
    died_sent_ = false;
    in_.clear();
    replies_.clear();
    joins_.clear();
    notes_.clear();
    targets_.clear();
  }
  std::string path = vn::root_path(kSocketPath);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating zero needs a byte too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof a.sun_path) return GP_VS_SOCK_CREATE_FAILED;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return GP_VS_SOCK_CREATE_FAILED;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(s);
    return e == ECONNREFUSED ? GP_VS_SOCK_INIT_FAILED : GP_VS_CONNECT_FAILED;
  }
  // The caller watches one descriptor for the socket and for what a request read ahead of
  // its reply (kept here, so the socket alone would no longer show it).
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event e1{EPOLLIN, {}}, e2{EPOLLIN, {}};
  e1.data.fd = s;
  e2.data.fd = ev;
  if (ep < 0 || ev < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, s, &e1) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e2) != 0) {
    for (int f : {s, ep, ev})
      if (f >= 0) close(f);
    return GP_VS_SOCK_CREATE_FAILED;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stored before the hello, because send_locked and read_some work on fd_.
    fd_ = s;
    poll_fd_ = ep;
    wake_fd_ = ev;
  }
  Reply r;
  int rc = request(hello, r);
  if (rc) {
    std::lock_guard<std::mutex> lk(mu_);
    close_fds_locked();
    return rc == GP_VS_CONNECTION_CLOSED ? GP_VS_SOCK_INIT_FAILED : rc;
  }
  // The hello's reply carries the node number in a and the domain's active version in b; dispatch
  // later raises version_ from it.
  node_ = static_cast<uint16_t>(r.a);
  version_ = r.b;
  out_fd = ep;
  return 0;
}

// The lock is held until the whole record is written, so records of different threads cannot mix
// in the stream.
int Client::send_locked(const Request& q) {
  if (fd_ < 0 || closed_) return GP_VS_NO_INIT;
  auto body = encode_request(q);
  auto rec = frame(body);
  size_t off = 0;
  while (off < rec.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that could end the
    // process.
    ssize_t n = send(fd_, rec.data() + off, rec.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      close_locked();
      return GP_VS_CONNECTION_CLOSED;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

int Client::request(Request q, Reply& out) {
  std::unique_lock<std::mutex> lk(mu_);
  q.id = next_id_++;
  int rc = send_locked(q);
  if (rc) return rc;
  return request_locked(lk, q.id, out);
}

int Client::request_join(Request q, int token, Reply& out) {
  std::unique_lock<std::mutex> lk(mu_);
  q.id = next_id_++;
  // Registered before sending, so that read_some can put the provider id into the target while it
  // parses the reply. An approved join right behind the reply in the same read then already finds
  // the id that check_note compares.
  joins_[q.id] = token;
  int rc = send_locked(q);
  if (rc == 0) rc = request_locked(lk, q.id, out);
  joins_.erase(q.id);
  return rc;
}

// Entered and left with the lock held. Any thread may read the reply, so each pass looks in
// replies_ first, then either becomes the reader or waits for the one there is. Notifications met
// on the way stay queued for dispatch.
int Client::request_locked(std::unique_lock<std::mutex>& lk, uint32_t id, Reply& out) {
  while (true) {
    auto it = replies_.find(id);
    if (it != replies_.end()) {
      out = it->second;
      replies_.erase(it);
      if (!notes_.empty() || !pings_.empty()) wake_locked();
      return static_cast<int>(out.rc);
    }
    // Tested after the lookup, so a reply that arrived just before the connection ended is still
    // returned.
    if (closed_) return GP_VS_CONNECTION_CLOSED;
    if (!reading_) {
      reading_ = true;
      read_some(lk, 200);
      reading_ = false;
      cv_.notify_all();
    } else {
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
  }
}

void Client::wake_locked() {
  // A failed write is ignored: the eventfd is non-blocking, and a full counter already shows as
  // readable.
  uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
  }
}

void Client::unwake_locked() {
  // One read resets the counter to zero, however many wakes were added; with nothing to read it
  // fails at once.
  uint64_t n;
  if (wake_fd_ >= 0 && read(wake_fd_, &n, sizeof n) < 0) {
  }
}

void Client::close_fds_locked() {
  for (int* f : {&fd_, &poll_fd_, &wake_fd_})
    if (*f >= 0) close(*f), *f = -1;
}

// Only marks the end and wakes the waiters. The descriptors stay open until quit or setup closes
// them.
void Client::close_locked() {
  if (!closed_) {
    closed_ = true;
    cv_.notify_all();
  }
}

// With the lock held on entry and exit; reads without it.
bool Client::read_some(std::unique_lock<std::mutex>& lk, int timeout_ms) {
  int fd = fd_;
  if (fd < 0 || closed_) return false;
  lk.unlock();
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, timeout_ms);
  uint8_t buf[65536];
  ssize_t got = 0;
  if (n > 0) got = read(fd, buf, sizeof buf);
  lk.lock();
  // A timeout is not an end: true tells the caller that the connection still stands.
  if (n <= 0) return true;
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    close_locked();
    return false;
  }
  if (got < 0) return true;
  // A read may end in the middle of a record; the rest stays in in_ until later reads complete it.
  in_.insert(in_.end(), buf, buf + got);
  while (true) {
    Reader r(in_.data(), in_.size());
    uint32_t len;
    Reader body;
    if (!r.u32(len)) break;
    // The stream cannot be followed past a length that is not believable, so this ends the
    // connection, whereas a bad body of acceptable length is merely dropped below.
    if (len > kMaxRecord + 64) {
      trace("record too long: connection closed");
      close_locked();
      return false;
    }
    if (!r.sub(len, body)) break;
    uint16_t type;
    bool ok = body.u16(type);
    if (ok && type == kReply) {
      Reply rep;
      ok = decode_reply(body, rep);
      if (ok) {
        auto j = joins_.find(rep.id);
        // Only a successful join reply gives the target its provider id.
        if (j != joins_.end() && rep.rc == 0) {
          auto t = targets_.find(j->second);
          if (t != targets_.end()) t->second.id = rep.a;
        }
        replies_[rep.id] = rep;
      }
    } else if (ok && type == kNote) {
      Note note;
      ok = decode_note(body, note);
      if (ok) notes_.push_back(std::move(note));
    } else if (ok && type == kPing) {
      uint32_t seq;
      ok = body.u32(seq) && body.empty();
      if (ok) pings_.push_back(seq);
    } else {
      ok = false;
    }
    if (!ok) trace("record from gsd does not parse: dropped");
    // Removes the prefix and the body, 14 bytes for a 10-byte body, whether or not it parsed. This
    // moves the remaining bytes, so the readers are built anew each round.
    in_.erase(in_.begin(), in_.begin() + 4 + len);
  }
  cv_.notify_all();
  return true;
}

int Client::add_target(Target t) {
  std::lock_guard<std::mutex> lk(mu_);
  t.token = next_token_++;
  // Read before the move below, after which t must not be relied on.
  int tok = t.token;
  targets_[tok] = std::move(t);
  return tok;
}

void Client::remove_target(int token) {
  std::lock_guard<std::mutex> lk(mu_);
  targets_.erase(token);
}

// Spares targets in a callback or with a request outstanding, since dispatch and wait_for still
// look those up by token.
void Client::drop_idle_providers(const std::string& group) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = targets_.begin(); it != targets_.end();) {
    const Target& t = it->second;
    if (t.provider && t.group == group && t.state == 0 && !t.busy && !t.requested) it = targets_.erase(it);
    else ++it;
  }
}

// fn runs with the mutex held, so it must be short and must not call Client methods that take the
// lock. False means the token is unknown.
bool Client::with_target(int token, const std::function<void(Target&)>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = targets_.find(token);
  if (it == targets_.end()) return false;
  fn(it->second);
  return true;
}

// Handles at most one ping or notification per call, pings first. Returns 0 when one was handled
// or dropped, or when a non-blocking call finds nothing, and GP_VS_CONNECTION_CLOSED once the
// connection has ended and its last notifications are out.
int Client::dispatch(bool block) {
  std::unique_lock<std::mutex> lk(mu_);
  unwake_locked();
  while (true) {
    if (!pings_.empty()) {
      uint32_t seq = pings_.front();
      pings_.erase(pings_.begin());
      // Copied so that it can run without the lock; the callback may then use the client itself.
      auto cb = on_ping;
      lk.unlock();
      int answer = cb ? cb(seq) : 1;
      lk.lock();
      // Any other answer sends no pong. Without a callback the answer is 1.
      if (answer == 1) {
        Request q;
        q.type = kPong;
        q.id = next_id_++;
        q.seq = seq;
        send_locked(q);
      }
      return 0;
    }
    // The first notification whose target is not in a callback.
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
      Note& n = *it;
      if (n.group.empty() || n.ntype == GP_VS_DOMAIN_CONTROL_NOTIFICATION || n.ntype == GP_VS_QUERY_NOTIFICATION) {
        Note copy = std::move(n);
        notes_.erase(it);
        // The domain's active version only rises; the one gp_vs_get_vorn_active_version reports.
        if (copy.ntype == GP_VS_DOMAIN_CONTROL_NOTIFICATION && copy.dc_type == 3) {
          if (copy.seq <= version_) {
            trace("active version " + std::to_string(copy.seq) + " not above the current: dropped");
            return 0;
          }
          version_ = copy.seq;
        }
        auto cb = copy.ntype == GP_VS_DOMAIN_CONTROL_NOTIFICATION ? on_domain : on_query;
        lk.unlock();
        if (cb) cb(copy);
        return 0;
      }
      Target* t = target_for(targets_, n);
      if (!t) {
        trace("notification of type " + std::to_string(n.ntype) + " for no group of ours: dropped");
        notes_.erase(it);
        return 0;
      }
      // Another thread is in this target's callback. Its notifications wait in the queue, which
      // keeps its callbacks one at a time, while those of other targets may overtake them.
      if (t->busy) continue;
      Note copy = std::move(n);
      notes_.erase(it);
      std::string why = check_note(*t, copy);
      if (!why.empty()) {
        trace("notification of type " + std::to_string(copy.ntype) + " for " + t->group + " dropped: " + why);
        return 0;
      }
      // The client's copy of the list is current before the callback runs.
      int tok = t->token;
      // Set when the notification ends the outstanding request. An n-phase notification does not:
      // the protocol runs on until it is approved or rejected.
      bool concludes = false;
      switch (copy.ntype) {
        case GP_VS_N_PHASE_NOTIFICATION:
          // Remembers which protocol and phase is open on this target.
          t->number = copy.p.number;
          t->phase = copy.p.phase;
          break;
        case GP_VS_APPROVED_NOTIFICATION:
          t->members = copy.p.current;
          if (t->state == 1 && copy.p.type == GP_VS_JOIN) t->state = 2;
          // The provider itself was expelled or declared failed: it is among the changing and no
          // longer among the current, so it becomes idle with an empty list.
          if ((copy.p.type == GP_VS_EXPEL || copy.p.type == GP_VS_FAILURE_LEAVE) && !contains(copy.p.current, t->id) &&
              contains(copy.p.changing, t->id))
            t->state = 0, t->members.clear();
          concludes = true;
          break;
        case GP_VS_REJECTED_NOTIFICATION:
          if (t->state == 1 && copy.p.type == GP_VS_JOIN) t->state = 0;
          // A member among the joiners of a rejected join: its side of a merge was refused,
          // and group services holds it outside the group now.
          if (t->state == 2 && copy.p.type == GP_VS_JOIN && contains(copy.p.changing, t->id) &&
              !contains(copy.p.current, t->id))
            t->state = 0, t->members.clear();
          if (copy.p.type == GP_VS_FAILURE_LEAVE) t->members = copy.p.current;
          concludes = true;
          break;
        case GP_VS_DELAYED_ERROR_NOTIFICATION:
          // The request failed later on, so a pending join or subscription falls back to idle; an
          // established member keeps its state.
          if (t->state == 1) t->state = 0;
          if (t->state == 3) t->state = 0;
          concludes = true;
          break;
        case GP_VS_ANNOUNCEMENT_NOTIFICATION:
          if (copy.summary == GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY) t->state = 0, t->members.clear();
          concludes = true;
          break;
        case GP_VS_SUBSCRIPTION_NOTIFICATION:
          if (t->state == 3) t->state = 4;
          if (copy.sub_type & GP_VS_SUBSCRIBE_MEMBERSHIP) t->members = copy.full;
          if (copy.sub_type & (GP_VS_SUBSCRIPTION_DISSOLVED | GP_VS_SUBSCRIPTION_GS_DIED)) t->state = 0;
          concludes = true;
          break;
        default: break;
      }
      t->busy = true;
      // Copied because the callback may remove its own target. For the same reason the target is
      // looked up again by token afterwards instead of through t.
      auto deliver = t->deliver;
      lk.unlock();
      if (deliver) deliver(copy);
      lk.lock();
      auto again = targets_.find(tok);
      if (again != targets_.end()) {
        again->second.busy = false;
        // Recorded only after the callback returned, which is what lets wait_for promise that
        // order to its caller.
        again->second.received.push_back({copy.ntype, copy.summary});
        if (concludes) again->second.requested = false;
      }
      cv_.notify_all();
      return 0;
    }
    // Reached only when no queued notification can be delivered now, so what gsd sent before the
    // end goes out before the death notices.
    if (closed_) {
      if (!died_sent_) {
        // gsd is gone: every group hears it once, then the caller learns the end.
        died_sent_ = true;
        for (auto& [tok, t] : targets_) {
          if (t.state == 0) continue;  // idle: nothing to end (or told already)
          Note n;
          n.group = t.group;
          if (t.provider) {
            n.ntype = GP_VS_ANNOUNCEMENT_NOTIFICATION;
            n.summary = GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
          } else {
            n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
            n.sub_type = GP_VS_SUBSCRIPTION_GS_DIED;
          }
          notes_.push_back(n);
        }
        // Back to the top to deliver the first notice; the others follow on later calls, as
        // died_sent_ keeps them from being queued twice.
        if (!notes_.empty()) continue;
      }
      bool busy = false;
      for (auto& [tok, t] : targets_) busy = busy || t.busy;
      // A blocking caller is told of the end only after callbacks running in other threads have
      // finished.
      if (!busy || !block) return GP_VS_CONNECTION_CLOSED;
      cv_.wait_for(lk, std::chrono::milliseconds(100));
      continue;
    }
    if (!reading_) {
      reading_ = true;
      size_t before = notes_.size() + pings_.size();
      read_some(lk, block ? 200 : 0);
      reading_ = false;
      cv_.notify_all();
      // A non-blocking call gives up when the read queued nothing new; otherwise it loops to
      // deliver what came or to handle the end.
      if (!block && notes_.size() + pings_.size() == before && !closed_) return 0;
    } else {
      if (!block) return 0;
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
  }
}

// Returns the GS_WAITFOR_ values: 2 with the oldest recorded result, 3 when not a member, 1 when
// the deadline passed, 0 when nothing was requested or the token is unknown. The deadline is an
// absolute CLOCK_REALTIME time; null waits without limit. It does not read the socket itself, so
// some thread must be running dispatch.
int Client::wait_for(int token, const struct timespec* deadline, uint32_t* type, uint32_t* summary) {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    auto it = targets_.find(token);
    if (it == targets_.end()) return 0;
    Target& t = it->second;
    // Results come first, so one is still delivered after the request has concluded or the target
    // went idle.
    if (!t.received.empty()) {
      if (type) *type = t.received.front().first;
      if (summary) *summary = t.received.front().second;
      t.received.pop_front();
      return 2;
    }
    if (!t.requested) return t.state == 0 && t.provider ? 3 : 0;
    if (closed_ && died_sent_) return 3;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (deadline && (now.tv_sec > deadline->tv_sec ||
                     (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)))
      return 1;
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

// Tells whether dispatch has work without touching the socket. An ended connection counts until
// its death notices were queued.
bool Client::pending() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!pings_.empty()) return true;
  if (closed_ && !died_sent_) return true;
  for (auto& n : notes_) {
    bool busy = false;
    // Matches by group name alone, so a busy target hides notifications for every target of that
    // group.
    for (auto& [tok, t] : targets_) busy = busy || (t.group == n.group && t.busy);
    if (!busy) return true;
  }
  return false;
}

void Client::quit() {
  Request q;
  q.type = kQuit;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) return;
    if (!closed_) {
      q.id = next_id_++;
      send_locked(q);
    }
    // Shutting down the socket ends the stream for a thread still polling it in read_some, which
    // closing the descriptor alone would not do.
    shutdown(fd_, SHUT_RDWR);
    close_fds_locked();
    closed_ = true;
    // A deliberate quit produces no death notices.
    died_sent_ = true;
    targets_.clear();
    notes_.clear();
    cv_.notify_all();
  }
}

}  // namespace vn::gs
