// Other daemons' messages reach the provider's callbacks: nothing of them may end the process,
// read past what arrived, or leave an error nobody takes. The input: one selector byte, then
// length-prefixed (16-bit big-endian) pieces: two provider messages, a rejection reason and a
// state value.
#include <cstdint>
#include <vector>

#include "fake_gs.h"
#include "vn/bytes.h"

namespace {

using drmtest::Note;

std::vector<uint8_t> piece(vn::Reader& r) {
  uint16_t n = 0;
  std::span<const uint8_t> v;
  if (!r.u16(n) || !r.view(n > r.remaining() ? r.remaining() : n, v)) return {};
  return {v.begin(), v.end()};
}

// An approved stop of this node whose offline fails ends the daemon (for a restart): the
// double throws that end, which is no fault.
template <class F>
void call(F f) {
  try {
    f();
  } catch (const drmtest::Ended&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  uint8_t op = 0;
  if (!r.u8(op)) return 0;
  const std::vector<uint8_t> first = piece(r), second = piece(r), reason = piece(r), state = piece(r);

  drmtest::FakeProvider p;
  p.me = {0, 1};
  p.members = {{0, 1}, {0, 2}};
  Note own(GP_VS_JOIN, drmtest::providerU32(1));
  own.withProviders({{0, 1}, {0, 2}}, {{0, 1}}).withCurrentState(state);
  call([&] { p.approvedCb(own.get()); });

  const uint32_t proposer = drmtest::providerU32(op & 1 ? 1 : 2);
  Note a(GP_VS_PROVIDER_MESSAGE, proposer);
  a.withMessage(first);
  call([&] { p.nPhaseCb(a.get()); });
  Note b(GP_VS_PROVIDER_MESSAGE, proposer);
  b.withMessage(second);
  if (op & 2) call([&] { p.nPhaseCb(b.get()); });
  Note outcome(GP_VS_PROVIDER_MESSAGE, proposer);
  if (op & 4) {
    outcome.withReason(reason).summary(GP_VS_EXPLICIT_REJECT);
    call([&] { p.rejectedCb(outcome.get()); });
  } else {
    outcome.withMessage(op & 8 ? second : std::vector<uint8_t>{});
    call([&] { p.approvedCb(outcome.get()); });
  }
  Note announce(GP_VS_PROVIDER_MESSAGE, proposer);
  announce.withMessage(first).onePhase().withProviders({{0, 1}, {0, 2}}, {});
  call([&] { p.approvedCb(announce.get()); });
  Note joinNo(GP_VS_JOIN, drmtest::providerU32(2));
  joinNo.withReason(reason).withCurrentState(state).withProposedState(second);
  call([&] { p.rejectedCb(joinNo.get()); });
  call([&] { p.nPhaseCb(joinNo.get()); });
  if (cu_error_t* e = p.takeError()) cu_rel_error_1(e);
  return 0;
}
