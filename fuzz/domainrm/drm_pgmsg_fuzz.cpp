// The provider group's messages as another daemon may send them: the first byte picks the
// reader, the rest is its input. Segments come as a run of messages (each a 16-bit big-endian
// length and its bytes) into one reassembly; nothing is read past what arrived, and what is
// accepted holds together.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/bytes.h"
#include "vn/drm_pgmsg.h"

using namespace domainrm;

namespace {

void segments(vn::Reader& in) {
  std::unique_ptr<groupMessage_receive_t> state;
  vn::Reader one;
  while (in.u16_prefixed(one)) {
    std::vector<uint8_t> msg(one.current(), one.current() + one.size());  // exactly its bytes
    GroupMsgSegment seg;
    PGMsgFault f;
    PGMsgReceive r = receiveGroupMessage(state, msg.data(), msg.size(), &seg, &f);
    if (r == PGMsgReceive::Refused && f == PGMsgFault::None) __builtin_trap();
    if (!state) continue;
    if (state->totalLen < 0 || state->totalLen > kMaxGroupMsgTotalLen) __builtin_trap();
    if (state->data.size() != size_t(state->totalLen) || state->endPos >= state->totalLen) __builtin_trap();
    if (r != PGMsgReceive::Refused && (r == PGMsgReceive::Complete) != state->complete()) __builtin_trap();
    if (r == PGMsgReceive::Complete) {
      std::span<const uint8_t> p = state->payload();
      if (p.size() != size_t(state->totalLen)) __builtin_trap();
      // The stop payloads read from the reassembled bytes.
      std::vector<int32_t> nodes;
      decode_stop_multiple_request_message(state->origMsgEndian, p, nodes, nullptr);
      int32_t n;
      std::string name;
      decode_stop_request_message(p, n, name, nullptr);
      // The proposer's next segment after this one: there is none once complete.
      std::vector<uint8_t> next;
      std::vector<uint8_t> whole(p.begin(), p.end());
      if (buildNextSegment(seg.hdr, {whole.data(), whole.size()}, next)) __builtin_trap();
    }
  }
}

void gsl(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(data, data + size);
  const int rc = byteSwapGSLMsg({msg.data(), msg.size()});
  if (rc != 0) {
    if (size && std::memcmp(msg.data(), data, size) != 0) __builtin_trap();  // refused: unchanged
  } else {
    // In local order now: a second conversion changes nothing.
    std::vector<uint8_t> again = msg;
    if (byteSwapGSLMsg({again.data(), again.size()}) != 0 || again != msg) __builtin_trap();
  }
  cu_error_t* e = nullptr;
  const int crc = convertGSLMsgToError(data, size, &e);
  if (crc == 0 && rc != 0) __builtin_trap();
  if (e) {
    // What was read builds again and reads back alike.
    std::vector<uint8_t> built = buildGSLErrorMsg(1, e, "", {});
    cu_error_t* back = nullptr;
    if (!built.empty()) {
      if (convertGSLMsgToError(built.data(), built.size(), &back) != 0) __builtin_trap();
      if (back && (back->cu_arg_cnt != e->cu_arg_cnt || back->cu_msg_num != e->cu_msg_num)) __builtin_trap();
    }
    cu_rel_error_1(back);
    cu_rel_error_1(e);
  }
  GSLMsgHdr h;
  if (readGSLMsgHdr(data, size, h) && (h.length > size || h.length < kGSLHdrLen)) __builtin_trap();
}

void stopList(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::vector<int32_t> nodes;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (decode_stop_multiple_request_message(data[0], in, nodes, nullptr)) {
    if (nodes.size() > size_t(kMaxStopNodes)) __builtin_trap();
    if (!nodes.empty() && in.size() < 4 + 4 * nodes.size()) __builtin_trap();
  }
}

void nodeText(const uint8_t* data, size_t size) {
  int32_t n = 0;
  std::string name;
  if (decode_stop_request_message({data, size}, n, name, nullptr)) {
    if (size > kMaxNodeTextLen || name.size() >= size + (size == 0)) __builtin_trap();
    std::string text;
    encode_stop_request_message(n, name, text);
  }
}

void announcements(const uint8_t* data, size_t size) {
  uint64_t v = 1;
  int format = unpackState(data, size, &v);
  if ((size < 8 && format != -1) || (format != 1 && format != 2 && v != 0)) __builtin_trap();
  if (size >= 1) {
    uint32_t s = 0;
    if (decodeOpQuorumState(data[0], {data + 1, size - 1}, s, nullptr) && s > 2) __builtin_trap();
    uint8_t b;
    decodeNodeState({data + 1, size - 1}, b, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  vn::Reader in(data, size);
  switch (mode % 5) {
    case 0: segments(in); break;
    case 1: gsl(data, size); break;
    case 2: stopList(data, size); break;
    case 3: nodeText(data, size); break;
    default: announcements(data, size); break;
  }
  return 0;
}
