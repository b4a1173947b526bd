// A raw ICMP socket and a clock of the test's own for the ping: datagrams the test queues (or a
// responder answers) arrive when their time comes; waiting and sleeping move the clock. Its
// identifier is the byte fixtures' 0x1234.
#ifndef VN_FAKE_PING_H
#define VN_FAKE_PING_H

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vn/drm_ping.h"

namespace drmtest {

using Bytes = std::vector<uint8_t>;

class FakePingSystem : public domainrm::PingSystem {
 public:
  static constexpr int kFd = 7;
  struct Sent {
    std::string to;  // dotted
    Bytes bytes;
    long mono;  // microseconds on the clock that never goes back
  };
  struct Arrival {
    long mono;
    std::string from;
    Bytes bytes;
  };

  // ---- what the test sets ----
  bool failOpen = false;
  ssize_t sendResult = -2;               // -2: the whole datagram; else what sendto returns
  std::map<std::string, std::string> hosts;  // name -> dotted address
  // Answers each request to an address with these bytes after a delay (microseconds).
  struct Responder {
    long delay;
    Bytes reply;
  };
  std::map<std::string, Responder> responders;

  // ---- what the test reads ----
  std::vector<Sent> sent;
  std::vector<long> sleeps;
  int opens = 0, closes = 0;

  // The wall clock is the monotonic one plus an offset that setting the clock back changes.
  long mono = 1000000;                 // microseconds since the test's start
  long wallOffset = 1700000000000000;  // microseconds
  void advance(long us) { mono += us; }
  void setBack(long us) { wallOffset -= us; }

  void queue(const std::string& from, Bytes bytes, long delay = 0) {
    Arrival a{mono + delay, from, std::move(bytes)};
    auto it = inbox_.begin();
    while (it != inbox_.end() && it->mono <= a.mono) ++it;
    inbox_.insert(it, std::move(a));
  }
  size_t pending() const { return inbox_.size(); }

  // ---- PingSystem ----
  int openSocket() override {
    if (failOpen) {
      errno = EPERM;
      return -1;
    }
    ++opens;
    return kFd;
  }
  int closeSocket(int) override {
    ++closes;
    return 0;
  }
  ssize_t sendTo(int, const void* buf, size_t len, const sockaddr_in& to) override {
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, b, sizeof b);
    const auto* p = static_cast<const uint8_t*>(buf);
    sent.push_back({b, Bytes(p, p + len), mono});
    auto r = responders.find(b);
    if (r != responders.end()) queue(b, r->second.reply, r->second.delay);
    return sendResult == -2 ? static_cast<ssize_t>(len) : sendResult;
  }
  int waitReadable(int, const timeval* tmo) override {
    long limit = tmo ? tmo->tv_sec * 1000000L + tmo->tv_usec : -1;
    if (!inbox_.empty() && (limit < 0 || inbox_.front().mono <= mono + limit)) {
      if (inbox_.front().mono > mono) mono = inbox_.front().mono;
      return 1;
    }
    if (limit < 0) {  // nothing will ever come: a wait without limit would hang
      errno = EBADF;
      return -1;
    }
    mono += limit;
    return 0;
  }
  ssize_t recvFrom(int, void* buf, size_t len, sockaddr_in* from) override {
    if (inbox_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    Arrival a = std::move(inbox_.front());
    inbox_.pop_front();
    *from = {};
    from->sin_family = AF_INET;
    inet_pton(AF_INET, a.from.c_str(), &from->sin_addr);
    size_t n = a.bytes.size() < len ? a.bytes.size() : len;
    if (n) std::memcpy(buf, a.bytes.data(), n);
    return static_cast<ssize_t>(n);
  }
  void now(timeval* tv) override {
    long w = mono + wallOffset;
    tv->tv_sec = w / 1000000;
    tv->tv_usec = w % 1000000;
  }
  void sleepUsecs(long us) override {
    sleeps.push_back(us);
    mono += us;
  }
  int lookupHost(const char* name, in_addr* out) override {
    auto it = hosts.find(name ? name : "");
    if (it == hosts.end()) return -1;
    inet_pton(AF_INET, it->second.c_str(), out);
    return 0;
  }
  uint16_t ident() override { return 0x1234; }

 private:
  std::deque<Arrival> inbox_;
};

}  // namespace drmtest

#endif
