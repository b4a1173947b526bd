// Peers' packets from the library to dispatch: a series of (token byte, 2-byte length, packet)
// entries over three connections, each packet first through the SR head a CPG message carries;
// a packet of the other order is converted on arrival, before it is assembled.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvqd_peer_wire.h"
#include "vn/bytes.h"
#include "vn/prm_sr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvqd::peer;
  double now = 0;
  Receiver r(NodeView{4, [](uint32_t n) { return n != 3; }}, NodeView{3, [](uint32_t) { return true; }},
             NodeView{3, [](uint32_t) { return true; }},
             [](uint8_t, uint32_t, int, std::vector<std::vector<uint8_t>>& msg, int) {
               // Every packet of a complete message is whole and within bounds.
               for (auto& p : msg)
                 if (p.size() < kHdrLen || p.size() > kMaxPacket) __builtin_trap();
             },
             nullptr, [&now] { return now += 1; });
  vn::Reader in(data, size);
  static const uint32_t tokens[] = {1, 2, 3, 0x10000001, 0x20000002, 0, 9};
  while (!in.empty()) {
    uint8_t t = 0;
    uint16_t len = 0;
    if (!in.u8(t) || !in.u16(len)) break;
    if (len > in.remaining()) len = static_cast<uint16_t>(in.remaining());
    std::span<const uint8_t> msg(in.current(), len);
    in.skip(len);
    vn::prm::SrHead h;
    std::span<const uint8_t> pkt;
    uint32_t token = tokens[t % 7];
    if (t & 0x80) {
      if (vn::prm::read_sr_head(msg, token, h, pkt) != vn::prm::SrCheck::ok) continue;
    } else {
      pkt = msg;
    }
    r.packet(token, std::vector<uint8_t>(pkt.begin(), pkt.end()));
  }
  return 0;
}
