// Writes the seeds of the client-session target into a folder (the corpus folder when run by
// hand): whole broker streams for a session start with mechanism "none" or the target's
// signing mechanism (one or two authentication rounds), then replies in either byte order
// with records for the pending commands and an event.
//
//   vq_session_seeds <corpus folder>
#include <string>

#include "../common/files.h"
#include "replies.h"

using namespace vqfuzz;

namespace {

void put(const std::string& name, uint8_t mode, uint8_t options, const std::vector<Bytes>& msgs) {
  Bytes b{mode, options};
  for (auto& m : msgs) b.insert(b.end(), m.begin(), m.end());
  fuzzfiles::put(name, b);
}

Bytes list(uint32_t code) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_LIST_TYPE).u8(1).u16(1).u32(code);
  return w.take();
}
Bytes token(const std::string& payload) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_TOKEN_TYPE).u8(1).u16(0).u32(kMech).str(payload);
  return w.take();
}

// Replies after the start: records for the four pending commands (the first two in one
// message, one not final), then an event of registration 1 and an unknown one.
std::vector<Bytes> later(vn::Order o, uint32_t seq, uint32_t first_id, bool sign) {
  std::vector<Bytes> m;
  m.push_back(message(o, seq, {record(o, 0x10, first_id, 0, 0, N, 0, 0, {'a', 'b'}),
                               record(o, 0x10, first_id + 1, 1, 0, N, 0, 0)},
                      sign));
  m.push_back(message(o, seq + 1, {record(o, 0x10, first_id, 1, 0x30038, N, 0, 0),
                                   record(o, 0x20000010, 0, 0, 0, 1, 0, 0, {'e', 'v', 0}),
                                   record(o, 0x20000010, 0, 0, 0, 9, 0, 0)},
                      sign));
  m.push_back(message(o, seq + 2, {record(o, 0x10, first_id + 2, 3, 0, N, 0, 0),
                                   record(o, 0x10, first_id + 3, 1, 0, N, 0, 0, Bytes(20, 'x'))},
                      sign));
  return m;
}

// The dialogue's replies; ids count from 1, one per exchange.
std::vector<Bytes> start(vn::Order o, uint32_t mech, int rounds, bool signing) {
  std::vector<Bytes> m;
  uint32_t id = 0, seq = 0;
  m.push_back(message(o, ++seq, {record(o, 0x1, ++id, 5, 0, N, 0, 0)}, false));
  m.push_back(message(o, ++seq, {record(o, 0x2c, ++id, 1, 0, N, 0, 22)}, false));
  m.push_back(message(o, ++seq, {record(o, 0x2d, ++id, 1, 0, N, 0, 0, list(mech))}, false));
  for (int r = 1; r < rounds; ++r) m.push_back(message(o, ++seq, {record(o, 0x2, ++id, 0, 0, N, 0, 0, token("c"))}, false));
  m.push_back(message(o, ++seq, {mech == kMech ? record(o, 0x2, ++id, 1, 0, N, 0, 0, token(""))
                                               : record(o, 0x2, ++id, 1, 0, N, N, 0)},
                      false));
  m.push_back(message(o, ++seq, {record(o, 0x1000037, ++id, 1, 0, N, signing ? 1 : 0, 0)}, false));
  m.push_back(message(o, ++seq, {record(o, 0x2e, ++id, 1, 0, N, 0, 0)}, signing));
  for (auto& x : later(o, seq + 1, id + 1, signing)) m.push_back(x);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fuzzfiles::take_folder(argc, argv)) return 2;
  const vn::Order me = vn::host_order();
  const vn::Order other = me == vn::Order::big ? vn::Order::little : vn::Order::big;
  put("replies_native", 0, 0, later(me, 1, 1, false));
  put("replies_other_order", 0, 0, later(other, 1, 1, false));
  put("start_none_unix", 1, 0, start(me, SEC_MECH_NONE, 1, false));
  put("start_none_other_order", 1, 0x10, start(other, SEC_MECH_NONE, 1, false));
  put("start_fz_tcp_signed", 3, 0, start(me, kMech, 2, true));
  put("start_fz_unix_one_round", 1, 0, start(me, kMech, 1, false));
  put("start_refused", 1, 0, {message(me, 1, {record(me, 0x1, 1, 1, 0x30044, N, 0, 0)}, false)});
  // A signature block of no bytes, read while more bytes wait in the read-ahead buffer.
  put("empty_signature_block", 0, 0x50, {Bytes{0xff, 0x00, 0x00, 0xef, 0xff}});
  return 0;
}
