// The far side of the peer-messaging benchmark, in a rig node: "prmecho prm" answers through
// libvn_prm, "prmecho raw" over the bare CPG group "vnbench:raw"; "prmecho dd PORT KEYDIR
// PEERADDR" through the library's DD/MN domain (signed, as node 2 to its management server 1),
// "prmecho tcp PORT" over a bare TCP connection, each message behind a 32-bit length.
#include <arpa/inet.h>
#include <corosync/cpg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echo.h"
#include "vn/prm.h"
#include "vn/prm_keys.h"
#include "vn_rig_cpg.h"

namespace {

// A process serves one mode, so the stream count in here belongs to one path and the library's and
// raw CPG's streams don't mix.
EchoRule rule;
cpg_handle_t raw = 0;
unsigned int self = 0;

// An undelivered answer is given up, not tried again; the bench side then sees a missing answer as
// a timeout.
void prm_cb(uint32_t token, void* tag, int status, int reason, int n) {
  if (status != PRM_STATUS_DELIVERED && reason != PRM_RSN_FINAL) PrmGiveUp(token, tag, status, reason, n, 1);
}

// Our own multicasts come back too. The answer to an 'E' message is itself an 'E' message, so
// without the node test it would be echoed again without end.
void raw_deliver(cpg_handle_t h, const cpg_name*, uint32_t nodeid, uint32_t, void* msg, size_t len) {
  if (nodeid == self) return;
  auto a = rule.answer({static_cast<const uint8_t*>(msg), len});
  if (a.empty()) return;
  // The answer may point into msg, so it is sent before the callback returns. Between tries this
  // sleeps, as it already runs inside cpg_dispatch.
  iovec iov{const_cast<uint8_t*>(a.data()), a.size()};
  while (cpg_mcast_joined(h, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) usleep(100);
}

int run_raw() {
  if (!vn_rig::join_raw_group(raw_deliver, &raw, &self)) return 1;
  while (cpg_dispatch(raw, CS_DISPATCH_BLOCKING) == CS_OK) {
  }
  return 0;
}

int run_prm() {
  int fd = -1;
  if (PrmSRCInit("kvq", prm_cb, &fd, 0, 1) != 0) return 1;
  std::vector<uint8_t> buf(PRM_MAX_PACKET);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    PrmRetry();
    // Drains what has arrived before polling again: -2 means empty, -3 is passed over, another
    // error ends the process. An 'E' answer is a view of buf, so it is sent before the next
    // receive overwrites it.
    while (true) {
      uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
      int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
      if (r == -2) break;
      if (r == -3) continue;
      if (r != 0) return 1;
      auto a = rule.answer({buf.data(), len});
      if (a.empty()) continue;
      PrmPiece pc{a.data(), static_cast<uint32_t>(a.size())};
      PrmSendMsg(src, &pc, 1, nullptr, 0);
    }
  }
}

bool key_of(const std::string& path, sec_key_desc& k) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  return !b.empty() && vn_prm_key_from_token(b.data(), b.size(), &k) == 0;
}

// The mirror of the bench side's lookup: only id 1, the management server, has a token here.
int lookup_mn1(const void* id, uint32_t* token) {
  uint64_t v;
  std::memcpy(&v, id, 8);
  if (v != 1) return -1;
  *token = PRM_TOKEN_MN | 1;
  return 0;
}

int run_dd(int port, const std::string& keys, const std::string& peer) {
  // Static, because the library is given pointers to the keys and the cache, which then stay valid
  // until the process ends.
  static sec_key_desc priv{}, pub{};
  if (!key_of(keys + "/2.pvt", priv) || !key_of(keys + "/1.pub", pub)) return 1;
  static PrmKeyCache kc{vn_prm_key_ops(), nullptr};
  uint64_t self = 2, one = 1;
  int fd = -1;
  std::string svc = "port=" + std::to_string(htons(uint16_t(port)));
  if (PrmDRCInit(svc.c_str(), prm_cb, &fd, 0, &self, lookup_mn1, 16, &kc, nullptr, &priv, 5, nullptr) != 0) return 1;
  in_addr a{};
  inet_pton(AF_INET, peer.c_str(), &a);
  int policy = std::getenv("PRMB_DD_POLICY") ? std::atoi(std::getenv("PRMB_DD_POLICY")) : 4;
  if (PrmDRCAddNode(PRM_TOKEN_MN | 1, &one, &a, 1, policy, &pub) != 0) return 1;
  std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
  // As the broker drives it: one packet per readable wake-up, the timed work when due.
  while (true) {
    timeval a{}, b{};
    PrmNextTime(&a);
    PrmDRCNextHBTime(&b);
    // Turns a due time into a poll timeout of at most 100 ms: 0 s and 25,000 us give 25, 2 s gives
    // 100, and a negative tv_sec (nothing scheduled) also gives 100. Less than 1 ms rounds down to
    // 0, which counts as due now.
    auto ms_of = [](const timeval& t) { return t.tv_sec < 0 ? 100L : std::min<long>(100, t.tv_sec * 1000 + t.tv_usec / 1000); };
    long wa = ms_of(a), wb = ms_of(b);
    pollfd p{fd, POLLIN, 0};
    int k = poll(&p, 1, int(std::min(wa, wb)));
    if (k > 0) {
      uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
      int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
      if (r != 0 && r != -2 && r != -3) return 1;
      if (r == 0) {
        auto ans = rule.answer({buf.data(), len});
        if (!ans.empty()) {
          PrmPiece pc{ans.data(), static_cast<uint32_t>(ans.size())};
          PrmSendMsg(src, &pc, 1, nullptr, 0);
        }
      }
    }
    // Timed work runs when the poll timed out, or when its own wait was already 0. The second case
    // keeps steady traffic from holding it off for good.
    if (a.tv_sec >= 0 && (k == 0 || wa == 0)) PrmRetry();
    if (b.tv_sec >= 0 && (k == 0 || wb == 0)) PrmDRCRedriveHB();
  }
}

// A stream read may return fewer bytes than asked, so this goes on until n are in. End of stream
// or an error gives false; n = 0 gives true without reading.
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t k = read(fd, b, n);
    if (k <= 0) return false;
    b += k;
    n -= size_t(k);
  }
  return true;
}

int run_tcp(int port) {
  int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 4) != 0) return 1;
  // Connections are served one after another; the next is accepted once the current one is closed.
  while (true) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) return 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> m(PRM_MAX_PACKET);
    uint32_t len = 0;
    // The order matters: the length is checked against the buffer before the payload is read into
    // it. A length that is too large ends the connection. A length of 0 passes, and the rule gives
    // no answer to it.
    while (read_all(c, &len, 4) && len <= m.size() && read_all(c, m.data(), len)) {
      auto ans = rule.answer({m.data(), len});
      if (ans.empty()) continue;
      std::vector<uint8_t> out(4 + ans.size());
      uint32_t n = uint32_t(ans.size());
      std::memcpy(out.data(), &n, 4);
      std::memcpy(out.data() + 4, ans.data(), ans.size());
      if (write(c, out.data(), out.size()) != ssize_t(out.size())) break;
    }
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "raw") return run_raw();
  if (mode == "prm") return run_prm();
  // "dd" and "tcp" need their exact argument count; otherwise the call falls through to the usage
  // text and status 2.
  if (mode == "dd" && argc == 5) return run_dd(std::atoi(argv[2]), argv[3], argv[4]);
  if (mode == "tcp" && argc == 3) return run_tcp(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: prmecho prm|raw|dd PORT KEYDIR PEERADDR|tcp PORT\n");
  return 2;
}
