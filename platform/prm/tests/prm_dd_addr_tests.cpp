// The address-status reports of the DD/MN domains, on loopback: the library accepts a peer
// that calls from one of the node's addresses, and the test plays that peer with frames of the
// stream format. An address is up from the connection's first heartbeat until it ends, also
// when the node stays reachable across a reconnection; other addresses stay down.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn/prm_dd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSelf = 100, kPeer = 5;  // the lower identifier calls
constexpr uint32_t kToken = PRM_TOKEN_DD | 5;

struct Seen {
  uint32_t token;
  std::string addr;
  int state;
};
std::vector<Seen> seen;
std::vector<int> events;

std::string text(const void* a) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, a, b, sizeof b);
  return b;
}
in_addr ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a;
}

void on_status(uint32_t token, const void* addr, int state) { seen.push_back({token, text(addr), state}); }
void on_event(uint32_t, void*, int status, int reason, int) {
  if (status == PRM_STATUS_NODE_EVENT) events.push_back(reason);
}
int lookup(const void* id, uint32_t* token) {
  uint64_t v;
  std::memcpy(&v, id, 8);
  if (v != kPeer) return -1;
  *token = kToken;
  return 0;
}

class DdAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    ASSERT_GE(s, 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l), 0);
    port_ = ntohs(sa.sin_port);
    close(s);
    const std::string svc = "port=" + std::to_string(htons(port_));
    uint64_t self = kSelf;
    ASSERT_EQ(PrmDRCInit(svc.c_str(), on_event, &fd_, 0, &self, lookup, 16, nullptr, nullptr, nullptr, 5, on_status),
              0);
    // 127.0.0.9 is never called from; the peer calls from 127.0.0.1 (and, once, 127.0.0.3).
    uint64_t peer = kPeer;
    in_addr addrs[2] = {ip("127.0.0.9"), ip("127.0.0.1")};
    ASSERT_EQ(PrmDRCAddNode(kToken, &peer, addrs, 2, 1, nullptr), 0);
  }
  void TearDown() override {
    for (int c : conns_) close(c);
  }

  // Runs the library until `done` holds (or `ms` pass).
  bool pump(const std::function<bool()>& done, int ms = 5000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
    while (!done()) {
      if (Clock::now() > until) return false;
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 10);
      uint32_t src = 0, len = uint32_t(buf.size());
      while (PrmRecvFrom(&src, buf.data(), &len, nullptr) != -2) len = uint32_t(buf.size());
      PrmDRCRedriveHB();
      PrmRetry();
    }
    return true;
  }
  // A connection of the peer from `from`, greeted; with `heartbeat` its first heartbeat too.
  int call(const char* from, bool heartbeat) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = ip(from);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr = ip("127.0.0.1");
    EXPECT_EQ(bind(c, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::vector<uint8_t> out;
    vn::prm::dd::Greeting g;
    g.level = 16;
    g.id = kPeer;
    g.inc = 7;
    vn::prm::dd::put_greeting(out, g);
    if (heartbeat) vn::prm::dd::put_heartbeat(out, 0, false);
    EXPECT_EQ(send(c, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    conns_.push_back(c);
    return c;
  }
  // Gives the library time to take what is under way.
  void settle() { pump([] { return false; }, 300); }
  void hang_up(int c) {
    close(c);
    std::erase(conns_, c);
  }
  int state_of(const char* a) {
    in_addr x = ip(a);
    int st = -1;
    EXPECT_EQ(PrmDRCAddIPAddr(kToken, &x, &st, &x), 0);
    return st;
  }
  size_t reports(const std::string& a, int state) const {
    size_t n = 0;
    for (const Seen& s : seen) n += s.token == kToken && s.addr == a && s.state == state;
    return n;
  }

  uint16_t port_ = 0;
  int fd_ = -1;
  std::vector<int> conns_;
};

TEST_F(DdAddresses, TheConnectionsAddressIsUpFromItsFirstHeartbeatToItsEnd) {
  // Greeted but no heartbeat yet: nothing said about the address; its end says nothing either.
  int c = call("127.0.0.1", false);
  settle();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(state_of("127.0.0.1"), 0);
  hang_up(c);
  settle();
  EXPECT_TRUE(seen.empty()) << "a connection that never got a heartbeat reports no address";

  // The first heartbeat: reachable, then its address up; the other address stays down.
  c = call("127.0.0.1", true);
  ASSERT_TRUE(pump([&] { return reports("127.0.0.1", 1) == 1; }));
  ASSERT_EQ(events, std::vector<int>{PRM_RSN_REACHABLE});
  EXPECT_EQ(state_of("127.0.0.1"), 1);
  EXPECT_EQ(state_of("127.0.0.9"), 0);
  EXPECT_EQ(reports("127.0.0.9", 1), 0u);

  // The connection ends: its address goes down while the node is still reachable; the next
  // connection's first heartbeat brings it up again without a second 1029.
  hang_up(c);
  ASSERT_TRUE(pump([&] { return reports("127.0.0.1", 0) == 1; }));
  EXPECT_EQ(state_of("127.0.0.1"), 0);
  c = call("127.0.0.1", true);
  ASSERT_TRUE(pump([&] { return reports("127.0.0.1", 1) == 2; }));
  EXPECT_EQ(events, std::vector<int>{PRM_RSN_REACHABLE});

  // The address taken out of the node's list while the peer's call runs over it: down at once,
  // and the connection stays.
  in_addr one = ip("127.0.0.1");
  ASSERT_EQ(PrmDRCRemIPAddr(kToken, &one), 0);
  EXPECT_EQ(reports("127.0.0.1", 0), 2u);
  hang_up(c);
  settle();
  EXPECT_EQ(reports("127.0.0.1", 0), 2u) << "an address no longer listed is not reported again";
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(DdAddresses, ACallFromAnAddressNotListedReportsNone) {
  call("127.0.0.3", true);
  ASSERT_TRUE(pump([] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<int>{PRM_RSN_REACHABLE});
  settle();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(state_of("127.0.0.1"), 0);
}

// An address of the list ahead of the connection's one leaves: the connection's index follows,
// so the address reported down at its end is still the one it ran over.
TEST_F(DdAddresses, RemovingAnEarlierAddressKeepsTheConnectionsOwn) {
  int c = call("127.0.0.1", true);
  ASSERT_TRUE(pump([&] { return reports("127.0.0.1", 1) == 1; }));
  in_addr nine = ip("127.0.0.9");
  ASSERT_EQ(PrmDRCRemIPAddr(kToken, &nine), 0);
  EXPECT_EQ(state_of("127.0.0.1"), 1);
  hang_up(c);
  ASSERT_TRUE(pump([&] { return reports("127.0.0.1", 0) == 1; }));
  EXPECT_EQ(reports("127.0.0.9", 0), 0u);
}

}  // namespace
