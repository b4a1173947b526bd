// A PingCollection round from node 1 to one address of each other node (4 addresses, the
// collection's defaults), beside the bare anchor: one raw socket, one echo request to each
// address in turn and its reply awaited. Both open their socket inside the round; an address
// that does not answer fails the row.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drm_parallel_rig.h"
#include "vn/bytes.h"
#include "vn/drm_ping.h"

namespace {

using namespace domainrm;

std::vector<std::string> targets() {
  std::vector<std::string> v;
  for (int j = 2; j <= drm_parallel::kNodes; ++j) v.push_back(drm_parallel::rig().addr(j, 0));
  return v;
}

void BM_PingRound(benchmark::State& state) {
  if (!drm_parallel::rig().ok) return state.SkipWithError(drm_parallel::rig().why.c_str());
  const auto addrs = targets();
  for (auto _ : state) {
    PingCollection pc;
    for (auto& a : addrs) pc.addTarget(a.c_str(), nullptr, 0);
    if (pc.initPing(0, 0, 0) < 0) return state.SkipWithError("no raw socket");
    while (!pc.IsPingComplete()) pc.doPingReceive(nullptr);
    for (int i = 0; i < pc.getNumTargets(); ++i)
      if (pc.getTarget(i)->state != PING_REACHABLE) return state.SkipWithError("an address did not answer");
  }
}

// One echo request, written here from the ICMP layout, and the wait for its reply.
bool bareEcho(int fd, const sockaddr_in& to, uint16_t id) {
  uint8_t req[64] = {8, 0};
  vn::store_u16(req + 4, id, vn::host_order());
  vn::store_u16(req + 6, 1, vn::host_order());
  uint32_t sum = 0;
  for (int i = 0; i < 64; i += 2) sum += vn::load_u16(req + i, vn::host_order());
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  vn::store_u16(req + 2, static_cast<uint16_t>(~sum), vn::host_order());
  if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != sizeof req) return false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    vn::Reader r(buf, static_cast<size_t>(n), vn::host_order());
    uint8_t vihl = 0, type = 0;
    uint16_t rid = 0;
    if (r.u8(vihl) && r.seek(4u * (vihl & 0xf)) && r.u8(type) && r.skip(3) && r.u16(rid) && type == 0 && rid == id)
      return true;
  }
}

void BM_PingRound_Bare(benchmark::State& state) {
  if (!drm_parallel::rig().ok) return state.SkipWithError(drm_parallel::rig().why.c_str());
  std::vector<sockaddr_in> to;
  for (auto& a : targets()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, a.c_str(), &s.sin_addr);
    to.push_back(s);
  }
  const uint16_t id = realPingSystem().ident();
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return state.SkipWithError("no raw socket");
    bool ok = true;
    for (auto& s : to) ok = ok && bareEcho(fd, s, id);
    close(fd);
    if (!ok) return state.SkipWithError("an address did not answer");
  }
}

BENCHMARK(BM_PingRound)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PingRound_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
