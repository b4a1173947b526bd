// The DD and MN domains on TCP. One connection per peer, opened by the side with the lower node
// identifier to the peer's addresses in order; TCP carries and retransmits, we only add
// liveness (heartbeats) and settlement: every heartbeat names the highest data sequence number
// taken from the peer, so a packet is delivered once that number reaches it, and fails back to
// the caller when the connection ends first. Sequence numbers run on across connections and a
// receiver drops any it has already handed out, so nothing arrives twice.
//
// State changes never run a callback directly: reports wait in one list and go out at the end
// of the entry point (the caller may call back into the library from its callback).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "prm_core.h"
#include "vn/prm.h"
#include "vn/prm_dd.h"

namespace {

using vn::prm::core::Arrival;
using vn::prm::core::Clock;
using vn::prm::core::fail;
using vn::prm::core::tracef;
namespace dd = vn::prm::dd;

constexpr size_t kMaxAddrs = 64;
constexpr size_t kOutHigh = 512 * 1024;   // written frames waiting in our buffer
constexpr size_t kRxHigh = 256 * 1024;    // arrivals waiting for the caller
constexpr size_t kMaxPending = 64;        // accepted connections not yet greeted
constexpr auto kRetryDelay = std::chrono::milliseconds(200);

struct Packet {
  uint32_t seq = 0;
  void* tag = nullptr;
  int tries = 1;
  std::vector<uint8_t> data;
  Clock::time_point due{};
};

enum class Cs { none, connecting, greeting, open };

// Every watched connection has a serial number of its own, the epoll data: an event still
// queued for a connection closed earlier in the same batch finds nothing. The sockets sit in
// the caller's own epoll (no nested epoll to wake through), beside its other descriptors,
// whose data never has the top bit that ours carry.
constexpr uint64_t kOurs = 1ull << 63;
uint64_t g_serial = 0;
std::map<uint64_t, struct Conn*> g_live;

struct Conn {
  uint64_t serial = ++g_serial;
  Conn() { g_live[serial] = this; }
  ~Conn() { g_live.erase(serial); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd = -1;
  Cs state = Cs::none;
  bool dialer = false;
  int addr = -1;  // index of the node's address the connection runs over (-1: none of them)
  bool addr_up = false;  // that address was reported up (at the connection's first heartbeat)
  dd::StreamReader rd;
  std::vector<uint8_t> out;
  size_t out_off = 0;
  bool want_out = false;
  bool sent_greeting = false, got_greeting = false, got_hb = false;
  bool sign = false;
  uint8_t my_half[32]{}, key[32]{};
  uint64_t tx_frames = 0, rx_frames = 0;
  uint64_t peer_inc = 0;
  uint16_t peer_level = 0;
  Clock::time_point since{};
};

struct Node {
  uint32_t token = 0;
  uint64_t id = 0;
  std::vector<in_addr> addrs;
  int policy = 2;
  const void* pub = nullptr;
  bool suspended = false, reachable = false;
  uint16_t level = 0;
  std::unique_ptr<Conn> c;
  size_t next_addr = 0;
  int pass_failures = 0;
  Clock::time_point next_dial{}, last_rx{}, next_hb{};
  Clock::time_point doubt_until{};  // lost: unsettled packets wait this long for the peer's count
  bool ack_due = false;
  uint32_t tx_next = 1;          // next sequence number to write
  std::deque<Packet> unsettled;  // written on the current connection, oldest first
  std::deque<Packet> queue;      // waiting for an open connection
  uint32_t rx_last = 0;          // highest sequence number handed to the caller
  uint64_t peer_inc = 0;         // the peer incarnation rx_last belongs to
  size_t unsettled_bytes = 0;
};

struct Report {
  enum Kind { status, addr } kind = status;
  uint32_t token = 0;
  void* tag = nullptr;
  int st = 0, reason = 0, n = 0;
  in_addr a{};
};

struct Answering {
  uint32_t token;
  Packet p;
  bool final;
};

struct State {
  bool up = false;
  PrmCallback cb = nullptr;
  PrmTokenLookup lookup = nullptr;
  PrmKeyRefresh refresh = nullptr;
  PrmAddrStatusCb addr_cb = nullptr;
  const PrmKeyCache* keys = nullptr;
  const void* priv = nullptr;
  uint64_t self_id = 0, inc = 0;
  uint16_t level = 16;
  uint16_t port = 0;  // host order
  int lfd = -1, ep = -1;
  int interval = 2, count = 5;
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::list<std::unique_ptr<Conn>> pending;  // accepted, not yet greeted
  std::deque<Report> reports;
  std::list<Answering> answering;  // reported failed, awaiting TryAgain or GiveUp
  std::list<Answering> retry;      // TryAgain granted
  std::deque<Arrival> rx;
  size_t rx_bytes = 0;
  bool delivering = false;
  bool receiving = false;  // within PrmRecvFrom: what arrives is handed out before it returns
  // The caller's buffer while it receives and nothing waits before: the first packet to
  // arrive goes straight into it.
  uint8_t* direct = nullptr;
  uint32_t direct_cap = 0, direct_len = 0, direct_src = 0;
  bool direct_got = false;
};

State D;

// Makes the caller's descriptor readable for arrivals and reports. Not while the caller is
// receiving: that call hands them out itself, and says at its end whether more wait (the
// eventfd costs two system calls and a wake-up for nothing otherwise).
void wake_caller() {
  if (!D.receiving) vn::prm::core::wake();
}

bool dd_token(uint32_t t) {
  uint32_t bits = t & 0x30000000u;
  uint32_t node = t & ~0x30000000u;
  return (bits == PRM_TOKEN_DD || bits == PRM_TOKEN_MN) && node >= 1 && node <= 0xffffu;
}

std::chrono::seconds lost_after() { return std::chrono::seconds(static_cast<long>(D.interval) * D.count); }

Node* find(uint32_t token) {
  auto it = D.nodes.find(token);
  return it == D.nodes.end() ? nullptr : it->second.get();
}

void report(uint32_t token, void* tag, int st, int reason, int n) {
  Report r;
  r.token = token;
  r.tag = tag;
  r.st = st;
  r.reason = reason;
  r.n = n;
  D.reports.push_back(r);
  wake_caller();
}

void report_addr(uint32_t token, in_addr a, int state) {
  if (!D.addr_cb) return;
  Report r;
  r.kind = Report::addr;
  r.token = token;
  r.a = a;
  r.st = state;
  D.reports.push_back(r);
}

void bad(uint32_t token) {
  Arrival a;
  a.bad = true;
  a.src = token;
  D.rx.push_back(std::move(a));
  ++vn::prm::core::stats().bad;
  wake_caller();
}

// Hands the reports out; a callback may call back in, so the list is re-read each time.
void deliver() {
  if (D.delivering) return;
  D.delivering = true;
  while (!D.reports.empty()) {
    Report r = D.reports.front();
    D.reports.pop_front();
    if (r.kind == Report::addr) {
      if (D.addr_cb) D.addr_cb(r.token, &r.a, r.st);
    } else if (D.cb) {
      D.cb(r.token, r.tag, r.st, r.reason, r.n);
    }
  }
  D.delivering = false;
}

// A packet failed back: it waits for the caller's answer (none wanted for 1028).
void fail_packet(uint32_t token, Packet&& p, int reason) {
  ++vn::prm::core::stats().failed;
  void* tag = p.tag;
  if (reason != PRM_RSN_FINAL) D.answering.push_back(Answering{token, std::move(p), false});
  // n 0, as in the peer domain: one destination, counted at its last answer.
  report(token, tag, PRM_STATUS_FAILED, reason, 0);
}

void fail_all(Node& n, int reason) {
  while (!n.unsettled.empty()) {
    n.unsettled_bytes -= n.unsettled.front().data.size();
    fail_packet(n.token, std::move(n.unsettled.front()), reason);
    n.unsettled.pop_front();
  }
  while (!n.queue.empty()) {
    fail_packet(n.token, std::move(n.queue.front()), reason);
    n.queue.pop_front();
  }
}

void unwatch(Conn& c) {
  if (c.fd >= 0) {
    epoll_ctl(D.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
  }
}

void arm(Conn& c, bool out) {
  if (c.fd < 0 || c.want_out == out) return;
  c.want_out = out;
  struct epoll_event e{};
  e.events = out ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
  e.data.u64 = kOurs | c.serial;
  epoll_ctl(D.ep, EPOLL_CTL_MOD, c.fd, &e);
}

// Ends the node's connection; what was written on it stays unsettled until the next
// connection's first heartbeat says what came through, or the node is lost.
void drop_conn(Node& n) {
  if (!n.c) return;
  // Only an address reported up is reported down: a connection that never got as far as a
  // heartbeat said nothing about its address.
  if (n.c->addr_up && n.c->addr >= 0 && static_cast<size_t>(n.c->addr) < n.addrs.size())
    report_addr(n.token, n.addrs[n.c->addr], 0);
  unwatch(*n.c);
  n.c.reset();
}

// A lost peer. What was written and not settled may have arrived: it waits one more
// interval x count for the peer to come back and say (its first heartbeat settles or fails
// each), then fails. For 1037 (the peer does not check out) it fails at once.
void lose(Node& n, int reason) {
  drop_conn(n);
  bool was = n.reachable;
  n.reachable = false;
  if (was) report(n.token, nullptr, PRM_STATUS_NODE_EVENT, reason, 0);
  if (reason == PRM_RSN_LOST && !n.unsettled.empty()) {
    n.doubt_until = Clock::now() + lost_after();
    while (!n.queue.empty()) {
      fail_packet(n.token, std::move(n.queue.front()), PRM_RSN_UNREACHABLE);
      n.queue.pop_front();
    }
  } else {
    fail_all(n, PRM_RSN_UNREACHABLE);
  }
  n.pass_failures = 0;
  n.next_addr = 0;
  n.next_dial = Clock::now() + std::chrono::seconds(D.interval);
}

bool write_some(Conn& c) {
  while (c.out_off < c.out.size()) {
    ssize_t k = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (k > 0) {
      c.out_off += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(c, true);
      return true;
    }
    return false;
  }
  c.out.clear();
  c.out_off = 0;
  arm(c, false);
  return true;
}

void sign_frame(Conn& c, size_t at) {
  uint8_t dir = static_cast<uint8_t>(c.dialer ? 0 : 1);
  uint8_t no[8];
  for (int i = 0; i < 8; ++i) no[i] = static_cast<uint8_t>(c.tx_frames >> (56 - 8 * i));
  PrmPiece pcs[3] = {{&dir, 1}, {no, 8}, {c.out.data() + at + 4, static_cast<uint32_t>(c.out.size() - at - 4)}};
  uint8_t mac[32];
  D.keys->ops->mac(c.key, pcs, 3, mac);
  c.out.insert(c.out.end(), mac, mac + 32);
  ++c.tx_frames;
}

bool check_frame(Conn& c, const dd::Frame& f) {
  bool has = (f.flags & dd::kSigned) != 0;
  if (has != c.sign) return false;
  if (!c.sign) return true;
  uint8_t dir = static_cast<uint8_t>(c.dialer ? 1 : 0);
  uint8_t no[8];
  for (int i = 0; i < 8; ++i) no[i] = static_cast<uint8_t>(c.rx_frames >> (56 - 8 * i));
  PrmPiece pcs[3] = {{&dir, 1}, {no, 8}, {f.signed_part.data(), static_cast<uint32_t>(f.signed_part.size())}};
  uint8_t mac[32];
  D.keys->ops->mac(c.key, pcs, 3, mac);
  ++c.rx_frames;
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(mac[i] ^ f.mac[i]);
  return diff == 0;
}

void queue_heartbeat(Node& n) {
  Conn& c = *n.c;
  size_t at = c.out.size();
  dd::put_heartbeat(c.out, n.rx_last, c.sign);
  if (c.sign) sign_frame(c, at);
  n.ack_due = false;
  n.next_hb = Clock::now() + std::chrono::seconds(D.interval);
}

// Moves queued packets onto the open connection while our buffer has room; the heartbeat that
// settles what we took rides behind them (`ack`), or waits until the caller has read all that
// came, so that an answer and the heartbeat go out in one write.
bool flush(Node& n, bool ack = true) {
  if (!n.c || n.c->state != Cs::open || !n.c->got_hb) return true;
  Conn& c = *n.c;
  while (!n.queue.empty() && c.out.size() - c.out_off < kOutHigh) {
    Packet p = std::move(n.queue.front());
    n.queue.pop_front();
    p.seq = n.tx_next++;
    if (n.tx_next == 0) n.tx_next = 1;
    size_t at = c.out.size();
    dd::put_data_head(c.out, p.seq, static_cast<uint32_t>(p.data.size()), c.sign);
    c.out.insert(c.out.end(), p.data.begin(), p.data.end());
    if (c.sign) sign_frame(c, at);
    n.unsettled_bytes += p.data.size();
    ++vn::prm::core::stats().sent;
    n.unsettled.push_back(std::move(p));
  }
  if (n.ack_due && ack) queue_heartbeat(n);
  return write_some(c);
}

// The greeting bound into the sealed half: sender, receiver, the sender's incarnation, level.
std::vector<uint8_t> bind_of(uint64_t from, uint64_t to, uint64_t inc, uint16_t level) {
  std::vector<uint8_t> b;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(from, 8);
  put(to, 8);
  put(inc, 8);
  put(level, 2);
  return b;
}

bool may_sign(const Node& n) {
  return n.policy != 1 && D.keys && D.keys->ops && D.priv && n.pub;
}

void send_greeting(Node& n) {
  Conn& c = *n.c;
  dd::Greeting g;
  g.level = D.level;
  g.id = D.self_id;
  g.inc = D.inc;
  uint8_t sealed[dd::kMaxSealed];
  uint32_t len = sizeof sealed;
  std::vector<uint8_t> b = bind_of(D.self_id, n.id, D.inc, D.level);
  bool offer = may_sign(n) &&
               D.keys->ops->seal(D.keys->ctx, D.priv, n.pub, b.data(), static_cast<uint32_t>(b.size()), c.my_half,
                                 sealed, &len) == 0 &&
               len <= sizeof sealed;
  if (offer) g.sealed = std::span<const uint8_t>(sealed, len);
  c.sign = offer;  // provisional: both halves needed
  dd::put_greeting(c.out, g);
  c.sent_greeting = true;
}

// The peer's greeting on the node's connection: decides whether the session is signed.
// false refuses it.
bool take_greeting(Node& n, const dd::Greeting& g) {
  Conn& c = *n.c;
  bool offered = c.sent_greeting ? c.sign : may_sign(n);
  bool signed_s = false;
  if (n.policy != 1 && offered && !g.sealed.empty()) {
    std::vector<uint8_t> b = bind_of(g.id, D.self_id, g.inc, g.level);
    uint8_t half[32];
    auto open = [&] {
      return D.keys->ops->open(D.keys->ctx, D.priv, n.pub, b.data(), static_cast<uint32_t>(b.size()),
                               g.sealed.data(), static_cast<uint32_t>(g.sealed.size()), half) == 0;
    };
    bool ok = open();
    if (!ok && D.refresh) {
      // The keys may have changed on disk; the caller reloads and hands them in.
      int flags = 0;
      D.refresh(n.token, &flags);
      if (flags && may_sign(n)) ok = open();
    }
    if (!ok) {
      tracef(1, "node %#x: the key half does not check out", n.token);
      return false;
    }
    if (!c.sent_greeting) {
      // Acceptor: our half goes out now, sealed under the (possibly refreshed) keys.
      send_greeting(n);
      if (!c.sign) return false;
    }
    // Key = HMAC(dialer's half, acceptor's half | identifiers | incarnations).
    const uint8_t* hd = c.dialer ? c.my_half : half;
    const uint8_t* ha = c.dialer ? half : c.my_half;
    std::vector<uint8_t> ctx = c.dialer ? bind_of(D.self_id, g.id, D.inc, 0) : bind_of(g.id, D.self_id, g.inc, 0);
    std::vector<uint8_t> more = bind_of(c.dialer ? g.inc : D.inc, 0, 0, 0);
    PrmPiece pcs[3] = {{ha, 32}, {ctx.data(), static_cast<uint32_t>(ctx.size())}, {more.data(), 8}};
    D.keys->ops->mac(hd, pcs, 3, c.key);
    explicit_bzero(half, sizeof half);
    signed_s = true;
  } else {
    if (n.policy == 4) {
      tracef(1, "node %#x: unsigned greeting refused", n.token);
      return false;
    }
    if (!c.sent_greeting) {
      // Policy 1 offers nothing; a policy-2 side with keys whose peer offered nothing goes unsigned.
      send_greeting(n);
    }
    if (c.sign && g.sealed.empty() && n.policy == 4) return false;
  }
  c.sign = signed_s;
  explicit_bzero(c.my_half, sizeof c.my_half);
  c.got_greeting = true;
  c.peer_inc = g.inc;
  c.peer_level = g.level;
  c.state = Cs::open;
  // Our first heartbeat names what we hold of this incarnation of the peer.
  size_t at = c.out.size();
  dd::put_heartbeat(c.out, g.inc == n.peer_inc ? n.rx_last : 0, c.sign);
  if (c.sign) sign_frame(c, at);
  n.next_hb = Clock::now() + std::chrono::seconds(D.interval);
  return true;
}

// The peer's heartbeat: settles what it names; the first one on a connection also settles
// or fails what the last connection left, and makes the node reachable.
void take_heartbeat(Node& n, uint32_t count) {
  Conn& c = *n.c;
  bool first = !c.got_hb;
  if (first) {
    c.got_hb = true;
    if (c.peer_inc != n.peer_inc) {
      n.peer_inc = c.peer_inc;
      n.rx_last = 0;
    }
    n.level = c.peer_level;
  }
  while (!n.unsettled.empty() && static_cast<int32_t>(count - n.unsettled.front().seq) >= 0) {
    Packet p = std::move(n.unsettled.front());
    n.unsettled.pop_front();
    n.unsettled_bytes -= p.data.size();
    ++vn::prm::core::stats().delivered;
    report(n.token, p.tag, PRM_STATUS_DELIVERED, 0, 0);
  }
  if (first) {
    // What the last connection left beyond that count did not come through.
    while (!n.unsettled.empty()) {
      n.unsettled_bytes -= n.unsettled.front().data.size();
      fail_packet(n.token, std::move(n.unsettled.front()), PRM_RSN_UNREACHABLE);
      n.unsettled.pop_front();
    }
  }
  if (!n.reachable) {
    n.reachable = true;
    n.pass_failures = 0;
    tracef(1, "node %#x reachable (level %u, %s)", n.token, n.level, c.sign ? "signed" : "unsigned");
    report(n.token, nullptr, PRM_STATUS_NODE_EVENT, PRM_RSN_REACHABLE, 0);
  }
  // Every connection's address goes up at its first heartbeat, also when the node stayed
  // reachable across a reconnection (its last address went down when that connection ended).
  if (first && c.addr >= 0 && static_cast<size_t>(c.addr) < n.addrs.size()) {
    c.addr_up = true;
    report_addr(n.token, n.addrs[c.addr], 1);
  }
}

void take_data(Node& n, uint32_t seq, std::span<const uint8_t> packet) {
  if (static_cast<int32_t>(seq - n.rx_last) <= 0) return;  // already handed out
  n.rx_last = seq;
  n.ack_due = true;
  if (D.direct && !D.direct_got && D.rx.empty() && packet.size() <= D.direct_cap) {
    std::memcpy(D.direct, packet.data(), packet.size());
    D.direct_got = true;
    D.direct_len = static_cast<uint32_t>(packet.size());
    D.direct_src = n.token;
    ++vn::prm::core::stats().received;
    return;
  }
  Arrival a;
  a.src = n.token;
  a.packet.assign(packet.begin(), packet.end());
  D.rx_bytes += a.packet.size();
  D.rx.push_back(std::move(a));
  ++vn::prm::core::stats().received;
  wake_caller();
}

// A frame on a node's connection. false: the connection ends (and, for `suspend`, the node
// is lost for reason 1037).
bool take_frame(Node& n, const dd::Frame& f, bool& suspend) {
  Conn& c = *n.c;
  if (f.type == dd::Type::greeting) {
    if (c.got_greeting) return false;
    dd::Greeting g;
    if (dd::read_greeting(f.body, g) != dd::Check::ok || g.id != n.id) return false;
    if (!take_greeting(n, g)) {
      suspend = n.reachable;
      return false;
    }
    return true;
  }
  if (!c.got_greeting) return false;
  if (!check_frame(c, f)) {
    suspend = n.reachable;
    return false;
  }
  if (f.type == dd::Type::heartbeat) {
    uint32_t count = 0;
    if (dd::read_heartbeat(f.body, count) != dd::Check::ok) return false;
    take_heartbeat(n, count);
    return true;
  }
  if (!c.got_hb) return false;
  uint32_t seq = 0;
  std::span<const uint8_t> packet;
  if (dd::read_data(f.body, seq, packet) != dd::Check::ok) return false;
  take_data(n, seq, packet);
  return true;
}

void conn_broke(Node& n, bool was_bad, bool suspend) {
  if (was_bad) bad(n.token);
  drop_conn(n);
  if (suspend) {
    lose(n, PRM_RSN_LOST_SUSPEND);
    return;
  }
  n.next_addr = 0;
  n.next_dial = Clock::now();
}

void read_node(Node& n) {
  Conn& c = *n.c;
  while (D.rx_bytes < kRxHigh) {
    size_t room = c.rd.space();
    if (room == 0) break;
    ssize_t k = recv(c.fd, c.rd.tail(), room, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (k <= 0) {
      tracef(1, "node %#x: connection ended", n.token);
      conn_broke(n, false, false);
      return;
    }
    c.rd.commit(static_cast<size_t>(k));
    n.last_rx = Clock::now();
    bool drained = static_cast<size_t>(k) < room;  // level-triggered: a later wait tells of more
    dd::Frame f;
    dd::Check ck;
    while ((ck = c.rd.next(f)) == dd::Check::ok) {
      bool suspend = false;
      if (!take_frame(n, f, suspend)) {
        conn_broke(n, true, suspend);
        return;
      }
      if (!n.c) return;
    }
    if (ck != dd::Check::more) {
      conn_broke(n, true, false);
      return;
    }
    if (drained) break;
  }
  if (n.c && !flush(n, false)) conn_broke(n, false, false);
}

bool add_watch(Conn& c, uint32_t events) {
  struct epoll_event e{};
  e.events = events;
  e.data.u64 = kOurs | c.serial;
  c.want_out = (events & EPOLLOUT) != 0;
  return epoll_ctl(D.ep, EPOLL_CTL_ADD, c.fd, &e) == 0;
}

// The next address of a dialler node that is not connected.
void dial(Node& n) {
  auto now = Clock::now();
  if (n.c || n.suspended || n.addrs.empty() || D.self_id >= n.id || now < n.next_dial) return;
  if (n.next_addr >= n.addrs.size()) {
    // A whole pass failed: a reachable node counts as lost.
    n.next_addr = 0;
    if (n.reachable) {
      lose(n, PRM_RSN_LOST);
      return;
    }
    n.next_dial = now + std::chrono::seconds(D.interval);
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    n.next_dial = now + std::chrono::seconds(1);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(D.port);
  sa.sin_addr = n.addrs[n.next_addr];
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->dialer = true;
  c->addr = static_cast<int>(n.next_addr);
  c->since = now;
  ++n.next_addr;
  tracef(2, "node %#x: connecting to address %zu", n.token, n.next_addr - 1);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS) {
    close(fd);
    return;  // the next address at the next turn
  }
  c->state = Cs::connecting;
  if (!add_watch(*c, EPOLLIN | EPOLLOUT)) {
    close(fd);
    return;
  }
  n.c = std::move(c);
}

void connected(Node& n) {
  Conn& c = *n.c;
  int err = 0;
  socklen_t el = sizeof err;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
    tracef(2, "node %#x: connect failed (%d)", n.token, err);
    drop_conn(n);
    return;  // the next address
  }
  c.state = Cs::greeting;
  c.since = Clock::now();
  send_greeting(n);
  if (!write_some(c)) drop_conn(n);
}

// An accepted connection's greeting: it finds its node.
void read_pending(std::list<std::unique_ptr<Conn>>::iterator it) {
  Conn& c = **it;
  size_t room = c.rd.space();
  ssize_t k = room ? recv(c.fd, c.rd.tail(), room, 0) : 0;
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  auto refuse = [&](bool counted) {
    if (counted) bad(0);
    unwatch(c);
    D.pending.erase(it);
  };
  if (k <= 0) return refuse(false);
  c.rd.commit(static_cast<size_t>(k));
  dd::Frame f;
  dd::Check ck = c.rd.next(f);
  if (ck == dd::Check::more) return;
  dd::Greeting g;
  if (ck != dd::Check::ok || f.type != dd::Type::greeting || dd::read_greeting(f.body, g) != dd::Check::ok)
    return refuse(true);
  uint32_t token = 0;
  uint64_t id = g.id;
  Node* n = nullptr;
  if (D.lookup && D.lookup(&id, &token) == 0) n = find(token);
  if (!n || n->id != g.id || n->suspended || g.id == D.self_id || g.id > D.self_id) {
    tracef(1, "greeting of node id %llu refused", static_cast<unsigned long long>(g.id));
    // Unknown, suspended, or a peer that should be waiting for our call.
    if (n && !n->suspended) bad(n->token);
    else if (!n) bad(0);
    unwatch(c);
    D.pending.erase(it);
    return;
  }
  // The new connection replaces any older one of the node.
  drop_conn(*n);
  n->c = std::move(*it);
  D.pending.erase(it);
  Conn& nc = *n->c;
  struct epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kOurs | nc.serial;
  epoll_ctl(D.ep, EPOLL_CTL_MOD, nc.fd, &e);
  nc.want_out = false;
  nc.state = Cs::greeting;
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  if (getpeername(nc.fd, reinterpret_cast<sockaddr*>(&from), &fl) == 0)
    for (size_t i = 0; i < n->addrs.size(); ++i)
      if (n->addrs[i].s_addr == from.sin_addr.s_addr) {
        nc.addr = static_cast<int>(i);
        break;
      }
  n->last_rx = Clock::now();
  bool suspend = false;
  if (!take_frame(*n, f, suspend)) {
    conn_broke(*n, true, suspend);
    return;
  }
  // Frames behind the greeting in the same read.
  while (n->c && (ck = n->c->rd.next(f)) == dd::Check::ok) {
    if (!take_frame(*n, f, suspend)) {
      conn_broke(*n, true, suspend);
      return;
    }
  }
  if (n->c && ck != dd::Check::more) {
    conn_broke(*n, true, false);
    return;
  }
  if (n->c && !write_some(*n->c)) conn_broke(*n, false, false);
}

void accept_all() {
  while (true) {
    int fd = accept4(D.lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (D.pending.size() >= kMaxPending) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->since = Clock::now();
    if (!add_watch(*c, EPOLLIN)) {
      close(fd);
      continue;
    }
    D.pending.push_back(std::move(c));
  }
}

Node* owner(Conn* c) {
  for (auto& [t, n] : D.nodes)
    if (n->c.get() == c) return n.get();
  return nullptr;
}

// Socket events, without waiting.
void pump() {
  struct epoll_event ev[64];
  int k = epoll_wait(D.ep, ev, 64, 0);
  for (int i = 0; i < k; ++i) {
    if (!(ev[i].data.u64 & kOurs)) continue;  // the caller's eventfd or the group's descriptor
    if (ev[i].data.u64 == kOurs) {
      accept_all();
      continue;
    }
    auto live = g_live.find(ev[i].data.u64 & ~kOurs);
    if (live == g_live.end()) continue;
    Conn* c = live->second;
    Node* n = owner(c);
    if (!n) {
      for (auto it = D.pending.begin(); it != D.pending.end(); ++it)
        if (it->get() == c) {
          read_pending(it);
          break;
        }
      continue;
    }
    if (c->state == Cs::connecting) {
      if (ev[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(*n);
      continue;
    }
    if (ev[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_node(*n);
    if (n->c.get() == c && (ev[i].events & EPOLLOUT) && !write_some(*c)) conn_broke(*n, false, false);
  }
}

// Timed work: connects, heartbeats, lost peers, stale greetings.
void timers() {
  auto now = Clock::now();
  for (auto& [t, np] : D.nodes) {
    Node& n = *np;
    if (n.suspended) continue;
    if (!n.reachable && !n.unsettled.empty() && now >= n.doubt_until) fail_all(n, PRM_RSN_UNREACHABLE);
    if (n.reachable && now - n.last_rx >= lost_after()) {
      tracef(1, "node %#x: silent for %d x %d s", n.token, D.count, D.interval);
      lose(n, PRM_RSN_LOST);
      continue;
    }
    if (n.c) {
      Conn& c = *n.c;
      if (c.state == Cs::connecting && now - c.since >= std::chrono::seconds(D.interval)) {
        drop_conn(n);  // the next address
      } else if ((c.state != Cs::open || !c.got_hb) && now - c.since >= lost_after()) {
        drop_conn(n);  // a greeting that never came
      } else if (c.state == Cs::open && c.got_hb && now >= n.next_hb) {
        queue_heartbeat(n);
        if (!write_some(c)) conn_broke(n, false, false);
      }
    }
    if (!n.c) dial(n);
  }
  for (auto it = D.pending.begin(); it != D.pending.end();) {
    if (now - (*it)->since >= lost_after()) {
      unwatch(**it);
      it = D.pending.erase(it);
    } else {
      ++it;
    }
  }
}

bool parse_port(const char* service, uint16_t& port) {
  if (std::strncmp(service, "port=", 5) == 0) {
    char* end = nullptr;
    long v = std::strtol(service + 5, &end, 10);
    if (!end || *end || v <= 0 || v > 0xffff) return false;
    port = ntohs(static_cast<uint16_t>(v));  // the broker keeps it in network order
    return port != 0;
  }
  struct servent* se = getservbyname(service, "tcp");
  endservent();
  if (!se) return false;
  port = ntohs(static_cast<uint16_t>(se->s_port));
  return true;
}

void take_due_retries() {
  auto now = Clock::now();
  for (auto it = D.retry.begin(); it != D.retry.end();) {
    if (it->p.due > now) {
      ++it;
      continue;
    }
    Node* n = find(it->token);
    if (!n) {
      fail_packet(it->token, std::move(it->p), PRM_RSN_FINAL);
    } else if (!n->reachable || n->suspended) {
      fail_packet(n->token, std::move(it->p), PRM_RSN_UNREACHABLE);
    } else {
      n->queue.push_back(std::move(it->p));
    }
    it = D.retry.erase(it);
  }
}

void flush_all() {
  for (auto& [t, n] : D.nodes)
    if (n->c && !flush(*n)) conn_broke(*n, false, false);
}

std::list<Answering>::iterator awaiting(uint32_t token, void* tag) {
  for (auto it = D.answering.begin(); it != D.answering.end(); ++it)
    if (it->token == token && it->p.tag == tag) return it;
  return D.answering.end();
}

}  // namespace

namespace vn::prm::ddx {

bool up() { return D.up; }

bool pending() { return D.up && (!D.rx.empty() || !D.reports.empty()); }

uint64_t unsettled_bytes() {
  uint64_t b = 0;
  for (auto& [t, n] : D.nodes) b += n->unsettled_bytes;
  return b;
}

int send(uint32_t token, const PrmPiece* pieces, int count, void* tag) {
  if (!D.up || !dd_token(token) || !pieces || count < 1 || count > 3) return fail(PRM_EINVAL);
  Node* n = find(token);
  if (!n) return fail(PRM_EINVAL);
  const size_t total = vn::prm::core::pieces_length(pieces, count);
  if (total == 0) return fail(PRM_EINVAL);
  Packet p;
  p.tag = tag;
  p.data.reserve(total);
  vn::prm::core::append_pieces(p.data, pieces, count);
  if (!n->reachable || n->suspended) {
    fail_packet(token, std::move(p), PRM_RSN_UNREACHABLE);
    return 0;
  }
  n->queue.push_back(std::move(p));
  if (n->c && !flush(*n)) conn_broke(*n, false, false);
  if (!D.delivering) deliver();
  return 0;
}

int recv(uint32_t* token, void* buf, uint32_t* len) {
  struct Receiving {
    bool outer = !D.receiving;  // a callback may receive too; the outer call owns the buffer
    Receiving(uint8_t* buf, uint32_t cap) {
      if (!outer) return;
      D.receiving = true;
      if (D.rx.empty()) D.direct = buf, D.direct_cap = cap, D.direct_got = false;
    }
    ~Receiving() {
      if (!outer) return;
      D.receiving = false;
      D.direct = nullptr;
      D.direct_got = false;
      if (!D.rx.empty() || !D.reports.empty()) vn::prm::core::wake();
    }
  } receiving(static_cast<uint8_t*>(buf), *len);
  pump();
  if (D.rx.empty() && !D.direct_got) flush_all();
  deliver();
  if (D.direct_got) {
    *token = D.direct_src;
    *len = D.direct_len;
    return 0;
  }
  if (D.rx.empty()) {
    PrmErrno = PRM_ENODATA;
    return -2;
  }
  return vn::prm::core::take_arrival(D.rx, D.rx_bytes, token, buf, len);
}

int try_again(uint32_t token, void* tag) {
  auto it = awaiting(token, tag);
  if (it == D.answering.end()) return fail(PRM_EINVAL);
  it->p.tries++;
  it->p.due = Clock::now() + kRetryDelay;
  D.retry.splice(D.retry.end(), D.answering, it);
  return 0;
}

int give_up(uint32_t token, void* tag) {
  auto it = awaiting(token, tag);
  if (it == D.answering.end()) return fail(PRM_EINVAL);
  D.answering.erase(it);
  return 0;
}

bool next_retry(Clock::time_point& at) {
  bool any = false;
  for (auto& a : D.retry)
    if (!any || a.p.due < at) {
      at = a.p.due;
      any = true;
    }
  // Heartbeats that settle what was taken go out at once from PrmRetry, unless an answer
  // takes them along first.
  bool acks = false;
  for (auto it = D.nodes.begin(); !acks && it != D.nodes.end(); ++it) acks = it->second->ack_due && it->second->c;
  if (!D.reports.empty() || acks) {
    at = Clock::now();
    any = true;
  }
  return any;
}

void retry() {
  if (!D.up) return;
  take_due_retries();
  flush_all();
  deliver();
}

}  // namespace vn::prm::ddx

int PrmDRCInit(const char* service, PrmCallback cb, int* sock, int reserved, const void* local_node_id,
               PrmTokenLookup lookup, int local_level, void* key_cache, PrmKeyRefresh refresh,
               const void* private_key, int version, PrmAddrStatusCb addr_cb) {
  if (D.up) return fail(PRM_EINVAL);
  if (!service || !cb || !sock || reserved != 0 || !local_node_id || !lookup || local_level < 1 ||
      local_level > 0xffff || version != 5)
    return fail(PRM_EINVAL);
  uint64_t id = 0;
  std::memcpy(&id, local_node_id, sizeof id);
  if (id == 0) return fail(PRM_EINVAL);
  const PrmKeyCache* kc = static_cast<const PrmKeyCache*>(key_cache);
  if (kc && (!kc->ops || !kc->ops->seal || !kc->ops->open || !kc->ops->mac)) return fail(PRM_EINVAL);
  uint16_t port = 0;
  if (!parse_port(service, port)) return fail(PRM_ENOPORT);
  int outer = vn::prm::core::poll_fd();
  if (outer < 0) return fail(PRM_ENOPORT);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  const int ep = outer;
  if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0) {
    if (lfd >= 0) close(lfd);
    return fail(PRM_ENOPORT);
  }
  struct epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kOurs;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &e) != 0) {
    close(lfd);
    return fail(PRM_ENOPORT);
  }
  uint64_t inc = 0;
  while (inc == 0)
    if (getrandom(&inc, sizeof inc, 0) != sizeof inc) inc = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  D.cb = cb;
  D.lookup = lookup;
  D.refresh = refresh;
  D.addr_cb = addr_cb;
  D.keys = kc;
  D.priv = private_key;
  D.self_id = id;
  D.inc = inc;
  D.level = static_cast<uint16_t>(local_level);
  D.port = port;
  D.lfd = lfd;
  D.ep = ep;
  D.up = true;
  *sock = outer;
  tracef(1, "DD/MN listening on port %u", port);
  return 0;
}

int PrmDRCNextHBTime(struct timeval* tv) {
  if (!tv) return fail(PRM_EINVAL);
  tv->tv_sec = -1;
  tv->tv_usec = 0;
  if (!D.up) return fail(PRM_EINVAL);
  if (D.nodes.empty() && D.pending.empty()) return 0;
  auto now = Clock::now();
  Clock::time_point at = now + std::chrono::seconds(D.interval);
  auto consider = [&](Clock::time_point t) { at = std::min(at, t); };
  for (auto& [t, np] : D.nodes) {
    Node& n = *np;
    if (n.suspended) continue;
    if (n.reachable) consider(n.last_rx + lost_after());
    if (!n.reachable && !n.unsettled.empty()) consider(n.doubt_until);
    if (n.c) {
      if (n.c->state == Cs::connecting) consider(n.c->since + std::chrono::seconds(D.interval));
      else if (!n.c->got_hb) consider(n.c->since + lost_after());
      if (n.c->state == Cs::open && n.c->got_hb) consider(n.next_hb);
    } else if (D.self_id < n.id && !n.addrs.empty()) {
      consider(n.next_dial);
    }
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - now).count();
  if (us < 0) us = 0;
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  return 0;
}

int PrmDRCRedriveHB() {
  if (!D.up) return fail(PRM_EINVAL);
  pump();
  timers();
  flush_all();
  deliver();
  return 0;
}

int PrmDRCGetRemoteToken(uint32_t token, void* info) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n || !info) return fail(PRM_EINVAL);
  std::memcpy(info, &n->level, sizeof n->level);
  return 0;
}

int PrmDRCNodeRecovered(uint32_t token) {
  if (!D.up || !find(token)) return fail(PRM_EINVAL);
  return 0;
}

int PrmDRCAddNode(uint32_t token, const void* node_entry, const void* addrs, int count, int policy,
                  const void* public_key) {
  if (!D.up || !dd_token(token) || !node_entry || count < 0 || (count > 0 && !addrs) ||
      (policy != 1 && policy != 2 && policy != 4) || find(token))
    return fail(PRM_EINVAL);
  auto n = std::make_unique<Node>();
  n->token = token;
  std::memcpy(&n->id, node_entry, sizeof n->id);
  if (n->id == 0 || n->id == D.self_id) return fail(PRM_EINVAL);
  const in_addr* a = static_cast<const in_addr*>(addrs);
  for (int i = 0; i < count && n->addrs.size() < kMaxAddrs; ++i) n->addrs.push_back(a[i]);
  n->policy = policy;
  n->pub = public_key;
  n->next_dial = Clock::now();
  tracef(1, "node %#x added (%zu addresses, policy %d)", token, n->addrs.size(), policy);
  Node& ref = *n;
  D.nodes[token] = std::move(n);
  dial(ref);
  return 0;
}

int PrmDRCRemNode(uint32_t token) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n) return fail(PRM_EINVAL);
  drop_conn(*n);
  fail_all(*n, PRM_RSN_FINAL);
  for (auto it = D.retry.begin(); it != D.retry.end();) {
    if (it->token == token) {
      fail_packet(token, std::move(it->p), PRM_RSN_FINAL);
      it = D.retry.erase(it);
    } else {
      ++it;
    }
  }
  D.nodes.erase(token);
  report(token, nullptr, PRM_STATUS_NODE_EVENT, PRM_RSN_REMOVED, 0);
  deliver();
  return 0;
}

int PrmDRCAddIPAddr(uint32_t token, const void* addr, int* state, const void*) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n || !addr || !state) return fail(PRM_EINVAL);
  in_addr a;
  std::memcpy(&a, addr, sizeof a);
  for (size_t i = 0; i < n->addrs.size(); ++i)
    if (n->addrs[i].s_addr == a.s_addr) {
      *state = n->c && n->c->addr_up && n->c->addr == static_cast<int>(i) ? 1 : 0;
      return 0;
    }
  if (n->addrs.size() >= kMaxAddrs) return fail(PRM_EINVAL);
  n->addrs.push_back(a);
  *state = 0;
  return 0;
}

int PrmDRCRemIPAddr(uint32_t token, const void* addr) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n || !addr) return fail(PRM_EINVAL);
  in_addr a;
  std::memcpy(&a, addr, sizeof a);
  for (size_t i = 0; i < n->addrs.size(); ++i) {
    if (n->addrs[i].s_addr != a.s_addr) continue;
    const int at = static_cast<int>(i);
    if (n->c && n->c->addr == at && n->c->dialer) {
      conn_broke(*n, false, false);  // dial the remaining addresses
    } else if (n->c && n->c->addr == at) {
      // The peer called from it: the connection stays, its address is no longer one of ours.
      if (n->c->addr_up) report_addr(n->token, a, 0);
      n->c->addr = -1;
      n->c->addr_up = false;
    } else if (n->c && n->c->addr > at) {
      --n->c->addr;  // whichever side called, the index follows the list
    }
    n->addrs.erase(n->addrs.begin() + static_cast<long>(i));
    n->next_addr = 0;
    deliver();
    return 0;
  }
  return fail(PRM_EINVAL);
}

int PrmDRCChangePublicKey(uint32_t token, const void* key) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n) return fail(PRM_EINVAL);
  n->pub = key;
  return 0;
}

int PrmDRCChangePrivateKey(void* key_cache, const void* key) {
  if (!D.up) return fail(PRM_EINVAL);
  const PrmKeyCache* kc = static_cast<const PrmKeyCache*>(key_cache);
  if (kc && (!kc->ops || !kc->ops->seal || !kc->ops->open || !kc->ops->mac)) return fail(PRM_EINVAL);
  D.keys = kc;
  D.priv = key;
  return 0;
}

int PrmDRCSuspendNode(uint32_t token) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n) return fail(PRM_EINVAL);
  n->suspended = true;
  drop_conn(*n);
  n->reachable = false;
  fail_all(*n, PRM_RSN_UNREACHABLE);
  if (!D.delivering) deliver();
  return 0;
}

int PrmDRCUnsuspendNode(uint32_t token) {
  Node* n = D.up ? find(token) : nullptr;
  if (!n) return fail(PRM_EINVAL);
  if (n->suspended) {
    n->suspended = false;
    n->next_addr = 0;
    n->next_dial = Clock::now();
    n->last_rx = Clock::now();
    dial(*n);
  }
  return 0;
}

int PrmDRCTuneHeartbeat(uint16_t interval, uint16_t count, const void*) {
  if (!D.up || interval > 3600 || count > 1000) return fail(PRM_EINVAL);
  if (interval) D.interval = interval;
  if (count) D.count = count;
  return 0;
}

int PrmDRCQueryIP(void* report) {
  PrmIPReport* r = static_cast<PrmIPReport*>(report);
  if (!D.up || !r || (r->capacity && !r->nodes)) return fail(PRM_EINVAL);
  r->count = 0;
  for (auto& [t, n] : D.nodes) {
    if (r->count < r->capacity) {
      PrmIPNode& e = r->nodes[r->count];
      e.token = t;
      e.addr_count = static_cast<uint32_t>(n->addrs.size());
      e.connected = n->c && n->c->state == Cs::open ? n->c->addr : -1;
      e.reachable = n->reachable;
      e.suspended = n->suspended;
      e.signed_session = n->c && n->c->state == Cs::open && n->c->sign;
      e.reserved = 0;
    }
    ++r->count;
  }
  return 0;
}
