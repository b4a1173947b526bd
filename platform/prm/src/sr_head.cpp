#include "vn/bytes.h"
#include "vn/prm.h"
#include "vn/prm_sr.h"

namespace vn::prm {

bool sr_token(uint32_t token) { return token != 0 && token <= 0xffffu; }

void put_sr_head(std::vector<uint8_t>& out, const SrHead& h) {
  vn::Writer w(vn::Order::big);
  w.u32(h.version).u32(h.dest).u32(h.src).u32(h.seq);
  out = w.take();
}

SrCheck read_sr_head(std::span<const uint8_t> msg, uint32_t sender, SrHead& h,
                     std::span<const uint8_t>& packet) {
  vn::Reader r(msg, vn::Order::big);
  SrHead t;
  if (!r.u32(t.version) || !r.u32(t.dest) || !r.u32(t.src) || !r.u32(t.seq)) return SrCheck::short_head;
  if (t.version != kSrVersion) return SrCheck::bad_version;
  if (!sr_token(t.dest) || !sr_token(t.src)) return SrCheck::bad_token;
  if (t.src != sender) return SrCheck::spoofed;
  if (r.remaining() == 0) return SrCheck::empty;
  if (r.remaining() > PRM_MAX_PACKET) return SrCheck::too_long;
  h = t;
  packet = std::span<const uint8_t>(r.current(), r.remaining());
  return SrCheck::ok;
}

}  // namespace vn::prm
