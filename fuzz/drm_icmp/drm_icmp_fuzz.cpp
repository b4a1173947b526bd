// A whole datagram, as the raw socket hands it over (IP header first), arrives from a target's
// address: nothing of it may be read past its end, and it is taken as an answer exactly when it
// is an echo reply of ours; otherwise the collection is left as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_ping.h"
#include "vn/drm_ping.h"

using namespace domainrm;

namespace {

class Probe : public PingCollection {
 public:
  using PingCollection::PingCollection;
  int outstanding() const { return numReplyOutstanding; }
  int completed() const { return numTargetCompleted; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket reads at most 4096 bytes of a datagram.
  if (size > 4096) size = 4096;
  drmtest::Bytes d(data, data + size);
  const bool ours = parseEchoReply(d.data(), d.size(), 0x1234, nullptr);

  drmtest::FakePingSystem sys;
  sys.queue("10.0.0.2", d);
  const timeval zero{0, 0};
  vn_ping_response r{};
  if (vn_receive_ping(drmtest::FakePingSystem::kFd, &zero, &r, sys) != (ours ? 1 : 0)) std::abort();
  if (ours && std::strcmp(r.RespAddr, "10.0.0.2") != 0) std::abort();

  Probe pc(sys);
  pc.addTarget("10.0.0.2", nullptr, 0);
  if (pc.initPing(0, 0, 0) < 0) std::abort();
  pc.doPingReceive(nullptr);  // a request to 10.0.0.2
  sys.queue("10.0.0.2", d);
  PingTarget* got = pc.doPingReceive(nullptr);
  PingTarget* t = pc.getTarget(0);
  if (ours != (got == t) || t->state != (ours ? PING_REACHABLE : PING_SENT)) std::abort();
  if (pc.outstanding() != (ours ? 0 : 1) || pc.completed() != (ours ? 1 : 0)) std::abort();
  return 0;
}
