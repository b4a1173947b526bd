// ICMP echo requests and replies on a raw IPv4 socket, and the collection that pings many
// addresses over one socket.
#include "vn/drm_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/domainrm_core.h"

namespace domainrm {

// ---- The machine -------------------------------------------------------------------------

int PingSystem::openSocket() { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }

int PingSystem::closeSocket(int fd) { return ::close(fd); }

ssize_t PingSystem::sendTo(int fd, const void* buf, size_t len, const sockaddr_in& to) {
  return ::sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// poll, not select: a daemon with many descriptors may well hand out one past FD_SETSIZE.
int PingSystem::waitReadable(int fd, const timeval* tmo) {
  pollfd p{fd, POLLIN, 0};
  timespec ts{};
  if (tmo) ts = {tmo->tv_sec, tmo->tv_usec * 1000L};
  int rc = ::ppoll(&p, 1, tmo ? &ts : nullptr, nullptr);
  return rc > 0 ? 1 : rc;
}

ssize_t PingSystem::recvFrom(int fd, void* buf, size_t len, sockaddr_in* from) {
  socklen_t fl = sizeof *from;
  return ::recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr*>(from), &fl);
}

void PingSystem::now(timeval* tv) { ::gettimeofday(tv, nullptr); }

void PingSystem::sleepUsecs(long usecs) {
  timespec ts{usecs / 1000000, (usecs % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// cu_gethostbyname_1: the look-up runs in several threads at once.
int PingSystem::lookupHost(const char* name, in_addr* out) {
  hostent* e = nullptr;
  if (cu_gethostbyname_1(name, &e) != CU_HOST_OK || !e || !e->h_addr_list || !e->h_addr_list[0]) return -1;
  if (e->h_addrtype != AF_INET || e->h_length != static_cast<int>(sizeof *out)) return e->h_addrtype;
  std::memcpy(out, e->h_addr_list[0], sizeof *out);
  return 0;
}

uint16_t PingSystem::ident() {
  uint16_t id = static_cast<uint16_t>(::getpid() & 0xffff);
  return id ? id : 0xffff;
}

PingSystem& realPingSystem() {
  static PingSystem sys;
  return sys;
}

// ---- Echo primitives -----------------------------------------------------------------------

namespace {

constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr uint16_t kSequence = 1;
constexpr size_t kIcmpHeaderLen = 8;
constexpr size_t kRecvMax = 4096;

long diffUsecs(const timeval& a, const timeval& b) {
  return (static_cast<long>(a.tv_sec) - b.tv_sec) * 1000000L + (a.tv_usec - b.tv_usec);
}

void timeAdd(timeval& t, long usecs) {
  t.tv_sec += usecs / 1000000;
  t.tv_usec += usecs % 1000000;
  if (t.tv_usec >= 1000000) {
    t.tv_sec += 1;
    t.tv_usec -= 1000000;
  } else if (t.tv_usec < 0) {
    t.tv_sec -= 1;
    t.tv_usec += 1000000;
  }
}

// A text bounded to `room` - 1 characters, NUL-terminated.
void copyBounded(char* to, size_t room, const char* from) {
  size_t n = from ? strnlen(from, room - 1) : 0;
  if (n) std::memcpy(to, from, n);
  to[n] = '\0';
}

void ntop(const in_addr& a, char* out) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, b, sizeof b);
  copyBounded(out, kPingAddrLen, b);
}

enum class Verdict { ours, short_datagram, bad_header, foreign_ident, not_reply };

struct Parsed {
  Verdict verdict = Verdict::bad_header;
  size_t hdrlen = 0;
  uint16_t id = 0;
  in_addr src{}, dst{};
};

Parsed parseDatagram(const uint8_t* data, size_t len, uint16_t ident) {
  Parsed p;
  vn::Reader r(data, len, vn::host_order());
  uint8_t vihl = 0;
  if (!r.u8(vihl)) return p;
  p.hdrlen = 4u * (vihl & 0x0fu);
  if (p.hdrlen < 20) return p;  // 60 at most by its four bits
  if (len < p.hdrlen + kIcmpHeaderLen) {
    p.verdict = Verdict::short_datagram;
    return p;
  }
  // The IP header's addresses at 12 and 16, in network order as they stand.
  r.seek(12);
  r.bytes(&p.src, sizeof p.src);
  r.bytes(&p.dst, sizeof p.dst);
  r.seek(p.hdrlen);
  uint8_t type = 0, code = 0;
  uint16_t cksum = 0, seq = 0;
  r.u8(type);
  r.u8(code);
  r.u16(cksum);
  r.u16(p.id);
  r.u16(seq);
  if (p.id != ident) {
    p.verdict = Verdict::foreign_ident;
    return p;
  }
  // Only a reply to our own requests: this process's request to a local address, an error
  // report quoting it or any forged datagram with our identifier is no answer.
  p.verdict = (type == kEchoReply && code == 0 && seq == kSequence) ? Verdict::ours : Verdict::not_reply;
  return p;
}

}  // namespace

bool parseEchoReply(const uint8_t* data, size_t len, uint16_t ident, vn_ping_response* resp) {
  Parsed p = parseDatagram(data, len, ident);
  if (p.verdict != Verdict::ours) return false;
  if (resp) {
    ntop(p.src, resp->SrcAddr);
    ntop(p.dst, resp->DstAddr);
  }
  return true;
}

int vn_init_ping(PingSystem& sys) {
  int fd = sys.openSocket();
  if (fd < 0) {
    debugf(10, "ping: socket error, fd=%d errno=%d", fd, errno);
    return -ENOENT;
  }
  return fd;
}

int vn_term_ping(int sock, PingSystem& sys) { return sys.closeSocket(sock); }

int in_cksum(const void* buf, int len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t sum = 0;
  int i = 0;
  for (; i + 1 < len; i += 2) sum += vn::load_u16(p + i, vn::host_order());
  if (i < len) {
    const uint8_t last[2] = {p[i], 0};
    sum += vn::load_u16(last, vn::host_order());
  }
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<int>(~sum & 0xffff);
}

int pinger(int sock, const sockaddr_in& to, PingSystem& sys) {
  // Identifier and sequence in this host's order, as the receiving side compares them.
  vn::Writer w(vn::host_order());
  w.u8(kEchoRequest).u8(0).u16(0).u16(sys.ident()).u16(kSequence).zeros(kPingPacketLen - kIcmpHeaderLen);
  w.put_u16_at(2, static_cast<uint16_t>(in_cksum(w.data().data(), static_cast<int>(kPingPacketLen))));
  ssize_t ret = sys.sendTo(sock, w.data().data(), kPingPacketLen, to);
  if (ret != static_cast<ssize_t>(kPingPacketLen))
    debugf(10, "ping: wrote %d chars, ret=%d. errno=%d", static_cast<int>(kPingPacketLen), static_cast<int>(ret), errno);
  return static_cast<int>(ret);
}

int vn_send_ping(int sock, const char* addr, PingSystem& sys) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  const char* name = addr ? addr : "";
  in_addr_t a = inet_addr(name);
  if (a != INADDR_NONE) {
    to.sin_addr.s_addr = a;
  } else {
    int rc = sys.lookupHost(name, &to.sin_addr);
    if (rc < 0) {
      debugf(10, "PING UNKNOWN - %s: unknown host %s", name, name);
      return -1;
    }
    if (rc > 0) {  // a host with no IPv4 address: the IPv4 socket cannot reach it
      debugf(10, "PING %s: %d n", name, rc);
      return -5;
    }
  }
  char dotted[kPingAddrLen];
  ntop(to.sin_addr, dotted);
  debugf(10, "PING %s ( %s )", name, dotted);
  int rc = pinger(sock, to, sys);
  if (rc != static_cast<int>(kPingPacketLen)) {
    debugf(10, "PING %s send_error rc=%d\n", name, rc);
    return -5;
  }
  return 1;
}

int vn_select(int sock, const timeval* tmo, PingSystem& sys) {
  for (;;) {
    int rc = sys.waitReadable(sock, tmo);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

int vn_receive_ping(int sock, const timeval* tmo, vn_ping_response* resp, PingSystem& sys) {
  int rc = vn_select(sock, tmo, sys);
  if (rc < 1) {
    int e = errno;
    int result = (rc < 0 && e != EINTR) ? -1 : 0;
    debugf(10, "vn_receive_ping rc=%d errno=%d, result=%d", rc, e, result);
    return result;
  }
  uint8_t buf[kRecvMax];
  sockaddr_in from{};
  ssize_t n = sys.recvFrom(sock, buf, sizeof buf, &from);
  if (n < 0) {
    debugf(10, "vn_receive_ping - recvfrom returns nbytes=%d, errno=%d", static_cast<int>(n), errno);
    return 0;
  }
  const uint16_t ident = sys.ident();
  Parsed p = parseDatagram(buf, static_cast<size_t>(n), ident);
  switch (p.verdict) {
    case Verdict::ours:
      break;
    case Verdict::short_datagram:
    case Verdict::bad_header:
      debugf(10, "vn_receive_ping - nbytes=%d is les that hdrlen=%d", static_cast<int>(n), static_cast<int>(p.hdrlen));
      return 0;
    case Verdict::foreign_ident:
      debugf(10, "vn_receive_ping - ident=%d id=%d are different", p.id, ident);
      return 0;
    case Verdict::not_reply:
      debugf(10, "vn_receive_ping - not an echo reply of ours from ident=%d", p.id);
      return 0;
  }
  if (resp) {
    ntop(from.sin_addr, resp->RespAddr);
    ntop(p.src, resp->SrcAddr);
    ntop(p.dst, resp->DstAddr);
    debugf(10, "vn_receive_ping RespAddr=%s SrcAddr=%s DstAddr=%s. icmp_id=%x", resp->RespAddr, resp->SrcAddr,
           resp->DstAddr, p.id);
  }
  return 1;
}

int vn_receive_ping_ext(int sock, const timeval* tmo, vn_ping_response* resp, PingSystem& sys) {
  if (!tmo) {
    for (;;)
      if (int rc = vn_receive_ping(sock, nullptr, resp, sys)) return rc;
  }
  timeval deadline;
  sys.now(&deadline);
  timeAdd(deadline, static_cast<long>(tmo->tv_sec) * 1000000L + tmo->tv_usec);
  for (;;) {
    timeval now;
    sys.now(&now);
    long left = diffUsecs(deadline, now);
    bool last = left <= 0;
    if (last) left = 0;
    timeval rem{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    int rc = vn_receive_ping(sock, &rem, resp, sys);
    if (rc != 0) return rc;
    if (last) return 0;
  }
}

int vn_host_to_dottedip(const char* in, char* out, PingSystem& sys) {
  constexpr size_t kRoom = 64;
  char name[kRoom];
  copyBounded(name, kRoom, in);
  in_addr a{};
  if (inet_addr(name) == INADDR_NONE && sys.lookupHost(name, &a) == 0) {
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, b, sizeof b);
    copyBounded(out, kRoom, b);
    return 0;
  }
  copyBounded(out, kRoom, name);
  return 0;
}

int vn_send_grping(int sock, const char* const* addrs, PingSystem& sys) {
  int sent = 0;
  for (; addrs && *addrs; ++addrs)
    if (vn_send_ping(sock, *addrs, sys) > 0) ++sent;
  return sent;
}

int vn_ping(const char* addr, int tries, PingSystem& sys) {
  int fd = vn_init_ping(sys);
  if (fd < 0) return fd;
  if (tries < 1) tries = 1;
  char dotted[64];
  vn_host_to_dottedip(addr, dotted, sys);
  int result = -4;
  for (int i = 0; i < tries; ++i) {
    vn_send_ping(fd, addr, sys);
    const timeval zero{0, 0};
    vn_ping_response r{};
    if (vn_receive_ping(fd, &zero, &r, sys) == 1) {
      if (std::strcmp(r.RespAddr, dotted) == 0) {
        result = 1;
        break;
      }
      sys.sleepUsecs(1000000);
    }
  }
  vn_term_ping(fd, sys);
  return result;
}

const char* vn_ping_any(const char* const* addrs, PingSystem& sys) {
  struct Entry {
    const char* addr;
    int sent;
  };
  int fd = vn_init_ping(sys);
  if (fd < 0) return nullptr;
  std::vector<Entry> list;
  for (; addrs && *addrs; ++addrs) list.push_back({*addrs, 0});
  const char* found = nullptr;
  for (size_t i = 0; i < list.size() && !found; ++i) {
    list[i].sent = vn_send_ping(fd, list[i].addr, sys);
    const timeval zero{0, 0};
    vn_ping_response r{};
    if (vn_receive_ping(fd, &zero, &r, sys) != 1) continue;
    for (size_t j = 0; j <= i && !found; ++j) {
      if (list[j].sent <= 0) continue;
      char dotted[64];
      vn_host_to_dottedip(list[j].addr, dotted, sys);
      if (std::strcmp(dotted, r.RespAddr) == 0) found = list[j].addr;
    }
  }
  vn_term_ping(fd, sys);
  return found;
}

// ---- PingCollection ------------------------------------------------------------------------

PingCollection::PingCollection(PingSystem& sys) : sys_(sys) {}

PingCollection::PingCollection(int count, const char* const* addrs, PingSystem& sys) : sys_(sys) {
  if (count > 0) prepTargetSlots(count);
  for (int i = 0; i < count && addrs; ++i) addTarget(addrs[i], nullptr, 0);
}

PingCollection::~PingCollection() {
  eraseAllTargets();
  PingCollection::termPing();
}

int PingCollection::initPing(int tries, long hostIntervalUsecs, long pingIntervalUsecs) {
  debugf(9, "PingCollection::initPing");
  termPing();
  host_interval_usecs = hostIntervalUsecs <= 99999 ? 800000 : hostIntervalUsecs;
  ping_interval_usecs = pingIntervalUsecs <= 999 ? 10000 : pingIntervalUsecs;
  max_ping_tries = tries < 2 ? 3 : tries;
  sys_.now(&last_latched_tick_time);
  last_send_time = {0, 0};
  for (int i = 0; i < _numTargets; ++i) {
    PingTarget& t = *pTargets[i];
    t.state = PING_NOT_STARTED;
    t.send_time = {0, 0};
    t.num_pending = 0;
  }
  _pingComplete = 0;
  numTargetCompleted = 0;
  numReplyOutstanding = 0;
  sendCursor = -1;
  sockfd = vn_init_ping(sys_);
  debugf(9, "PingCollection::initPing sockfd=%d", sockfd);
  return sockfd;
}

int PingCollection::termPing() {
  if (sockfd >= 0) vn_term_ping(sockfd, sys_);
  sockfd = -1;
  _pingComplete = 1;
  return 0;
}

PingTarget* PingCollection::doPingReceive(const timeval* wait) {
  lastTargetSent = nullptr;
  lastPingReceived = nullptr;
  if (sockfd < 0) return nullptr;
  if (_numTargets == 0) _pingComplete = 1;
  if (_pingComplete) {
    numTargetCompleted = _numTargets;
    return nullptr;
  }

  PingTarget* got = nullptr;
  if (numReplyOutstanding > 0) {
    const timeval dflt{0, 10000};
    vn_ping_response r{};
    int rc = vn_receive_ping(sockfd, wait ? wait : &dflt, &r, sys_);
    debugf(9, "START-RECV: nTargets=%d nCompleted=%d nOutstanding=%d, rc=%d, respAddr=%s", _numTargets,
           numTargetCompleted, numReplyOutstanding, rc, rc == 1 ? r.RespAddr : "");
    if (rc == 1) {
      if (PingTarget* t = findTarget(r.RespAddr)) {
        if (t->state != PING_REACHABLE && t->state != PING_UNREACHABLE) ++numTargetCompleted;
        t->num_pending = 0;
        t->state = PING_REACHABLE;
        t->response = r;
        --numReplyOutstanding;
        lastPingReceived = got = t;
        debugf(9, "PING-RECVD: %s num_pend=%d state=%d", t->pAddr, t->num_pending, t->state);
      }
    }
  }

  PingTarget* t = nullptr;
  int start = sendCursor + 1 >= _numTargets ? 0 : sendCursor + 1;
  for (int k = 0; k < _numTargets && !t; ++k) {
    int i = (start + k) % _numTargets;
    PingTarget* c = pTargets[i].get();
    if (c->state == PING_NOT_STARTED || c->state == PING_SENT) {
      t = c;
      sendCursor = i;
    }
  }
  if (!t) {
    _pingComplete = 1;
    return got;
  }

  timeval now;
  sys_.now(&now);
  long elapsed = diffUsecs(now, last_latched_tick_time);
  if (elapsed < 0) {
    // The clock was set back: the recorded times move with it, so the gaps stay as they were.
    debugf(9, "Clock must be gone back about %ld usecs\n", -elapsed);
    for (int i = 0; i < _numTargets; ++i)
      if (pTargets[i]->send_time.tv_sec > 0) timeAdd(pTargets[i]->send_time, elapsed);
    if (last_send_time.tv_sec > 0) timeAdd(last_send_time, elapsed);
  } else if (elapsed <= 999 && numReplyOutstanding > 0) {
    debugf(9, "Too tight loop...so sleep %d usecs", 1000);
    sys_.sleepUsecs(1000);
    timeAdd(now, 1000);
  }

  long sinceLast = diffUsecs(now, last_send_time);
  long sinceHost = diffUsecs(now, t->send_time);
  last_latched_tick_time = now;
  debugf(9, "TO SEND %s STATE=0x%x TimeDiff Last=%ld  Host=%ld HostPend=%d", t->pAddr, t->state, sinceLast,
         sinceHost, t->num_pending);

  if (t->num_pending < max_ping_tries &&
      (numReplyOutstanding == 0 ||
       (sinceLast > ping_interval_usecs && (sinceHost > host_interval_usecs || t->num_pending == 0)))) {
    lastTargetSent = t;
    int rc = vn_send_ping(sockfd, t->pAddr, sys_);
    t->send_time = now;
    last_send_time = now;
    ++t->num_pending;
    t->state = PING_SENT;
    ++numReplyOutstanding;
    debugf(9, "PING-SENT: %s. num_pend=%d rc=%d", t->pAddr, t->num_pending, rc);
    return got;
  }
  if (sinceHost > 500000 && t->num_pending >= max_ping_tries) {
    t->state = PING_UNREACHABLE;
    ++numTargetCompleted;
    debugf(9, "PING-TIMEOUT for %s Removed. nCompleted=%d", t->pAddr, numTargetCompleted);
  }
  return got;
}

void PingCollection::prepTargetSlots(int n) {
  if (_numTargetSlots > n) return;
  pTargets.resize(static_cast<size_t>(n) + 16);
  _numTargetSlots = n + 16;
}

int PingCollection::addTarget(const char* addr, void* handle, int subhandle) {
  int idx = _numTargets;
  prepTargetSlots(idx);
  auto t = std::make_unique<PingTarget>();
  std::memset(t.get(), 0, sizeof *t);
  copyBounded(t->pAddr, kPingAddrLen, addr);
  t->handle = handle;
  t->subhandle = subhandle;
  t->state = PING_NOT_STARTED;
  if (sockfd >= 0) sys_.now(&t->send_time);
  pTargets[idx] = std::move(t);
  ++_numTargets;
  _pingComplete = 0;
  return idx;
}

PingTarget* PingCollection::findTarget(const char* addr) {
  if (!addr) return nullptr;
  for (int i = 0; i < _numTargets; ++i)
    if (std::strcmp(pTargets[i]->pAddr, addr) == 0) return pTargets[i].get();
  return nullptr;
}

PingTarget* PingCollection::getTarget(int index) {
  return index >= 0 && index < _numTargets ? pTargets[index].get() : nullptr;
}

void PingCollection::retryTarget(PingTarget* t) {
  if (!t) return;
  if (t->state == PING_REACHABLE || t->state == PING_UNREACHABLE) --numTargetCompleted;
  _pingComplete = 0;
  t->num_pending = 0;
  t->state = PING_NOT_STARTED;
  t->send_time = {0, 0};
  if (sockfd >= 0) sys_.now(&t->send_time);
}

void PingCollection::disableTarget(PingTarget* t) {
  if (t && t->state != PING_REACHABLE) t->state = PING_DISABLED;
}

void PingCollection::eraseAllTargets() {
  for (auto& p : pTargets) p.reset();
  _numTargets = 0;
  _pingComplete = 0;
  // The last step's targets are gone with the rest.
  lastTargetSent = nullptr;
  lastPingReceived = nullptr;
}

}  // namespace domainrm
