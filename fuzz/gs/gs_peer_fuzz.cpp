// Other gsds' messages into a live engine: a group of three members with a protocol running.
// The input is a series of (sender byte, 2-byte length, message) entries. The whole input is
// also a controller's request 783 text, and each SYNC's blob a start version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "active_version.h"
#include "engine.h"
#include "vn/gp_vs.h"
#include "vn/gs_wire.h"

namespace {

void join(vn::gs::Engine& e, uint16_t node) {
  vn::gs::Msg m;
  m.type = vn::gs::kMsgPropose;
  m.kind = GP_VS_JOIN;
  m.group = "g";
  m.provider = (static_cast<uint32_t>(node) << 16) | 16;
  e.apply(node, m);
  const vn::gs::Group* g = e.group("g");
  while (g && g->running) {
    uint32_t v = 0;
    for (uint32_t x : g->running->voters)
      if (!g->running->votes.count(x)) v = x;
    vn::gs::Msg vote;
    vote.type = vn::gs::kMsgVote;
    vote.group = "g";
    vote.provider = v;
    vote.number = g->running->number;
    vote.phase = g->running->phase;
    vote.vote = GP_VS_VOTE_APPROVE;
    e.apply(static_cast<uint16_t>(v >> 16), vote);
    g = e.group("g");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::gs;
  const uint32_t active = 0x02050000;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Completion c = complete_request(text, active);
  if (c.say.size() > 64 || (c.send && (c.rc || c.version <= active)) ||
      (c.rc == kCompleteBelowActive && c.version >= active) || (c.send && parse_vrmf(vrmf_text(c.version)) != c.version))
    std::abort();
  Engine e(1);
  for (uint16_t n : {1, 2, 3}) join(e, n);
  Msg send;
  send.type = kMsgPropose;
  send.kind = GP_VS_PROVIDER_MESSAGE;
  send.group = "g";
  send.provider = (1u << 16) | 16;
  send.phases = 2;
  e.apply(1, send);
  vn::Reader r(data, size);
  uint8_t sender;
  uint16_t len;
  while (r.u8(sender) && r.u16(len)) {
    vn::Reader body;
    if (!r.sub(len, body)) break;
    Msg m;
    if (!decode_msg(body, m)) continue;
    if (sender % 8 == 7) {
      e.node_failed(static_cast<uint16_t>(sender % 4));
      continue;
    }
    if (m.type == kMsgSync) {
      Engine other(2);
      other.restore(m.blob);
      if (formation_version(active, {m.blob}) > active) std::abort();
      continue;
    }
    e.apply(static_cast<uint16_t>(sender % 4), m);
  }
  // Whatever happened, the state still round-trips.
  Engine copy(1);
  if (!copy.restore(e.snapshot()) || copy.snapshot() != e.snapshot()) std::abort();
  e.take_outputs();
  return 0;
}
