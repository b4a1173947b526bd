// Any bytes a peer could send on a DD/MN connection, through the library: accepted, read,
// checked, and answered or refused, on loopback. An input whose first byte is odd starts with
// a good unsigned greeting of the added node, so what follows reaches the frames behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn/prm_dd.h"

namespace {

constexpr uint64_t kSelf = 100, kPeer = 5;
constexpr uint32_t kToken = PRM_TOKEN_DD | 5;
uint16_t port = 0;
int fd = -1;

void cb(uint32_t token, void* tag, int status, int reason, int n) {
  if (status == PRM_STATUS_FAILED && reason != PRM_RSN_FINAL) PrmGiveUp(token, tag, status, reason, n, 1);
}
int lookup(const void* id, uint32_t* token) {
  uint64_t v;
  std::memcpy(&v, id, 8);
  if (v != kPeer) return -1;
  *token = kToken;
  return 0;
}

bool setup() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l) != 0)
    return false;
  port = ntohs(sa.sin_port);
  close(s);
  std::string svc = "port=" + std::to_string(htons(port));
  uint64_t self = kSelf, peer = kPeer;
  if (PrmDRCInit(svc.c_str(), cb, &fd, 0, &self, lookup, 16, nullptr, nullptr, nullptr, 5, nullptr) != 0) return false;
  PrmDRCTuneHeartbeat(1, 1, nullptr);
  return PrmDRCAddNode(kToken, &peer, nullptr, 0, 1, nullptr) == 0;
}

void drain() {
  std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
  for (int i = 0; i < 4; ++i) {
    uint32_t src = 0, len = uint32_t(buf.size());
    while (PrmRecvFrom(&src, buf.data(), &len, nullptr) != -2) len = uint32_t(buf.size());
    PrmDRCRedriveHB();
    PrmRetry();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ok = setup();
  if (!ok || size < 1) return 0;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (c >= 0) close(c);
    return 0;
  }
  std::vector<uint8_t> out;
  if (data[0] & 1) {
    vn::prm::dd::Greeting g;
    g.level = 16;
    g.id = kPeer;
    g.inc = 7;
    vn::prm::dd::put_greeting(out, g);
  }
  out.insert(out.end(), data + 1, data + size);
  size_t at = 0;
  // Interleave writing with the library's reading, so a full socket buffer never stalls.
  for (int round = 0; round < 64 && at < out.size(); ++round) {
    ssize_t k = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) at += size_t(k);
    else if (k < 0 && errno != EAGAIN) break;
    drain();
  }
  drain();
  close(c);
  drain();
  return 0;
}
