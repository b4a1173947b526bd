// Fuzz target of the client command layer: random and mutated batches through the batch
// parser and every validator, and the same commands through the byte-order converters.
//
// Input: byte 0 picks the protocol version (16 + n % 8) and session scope, byte 1 bit 0 marks an
// ordered group; then records of {u8 command-table row, u16 length, that many body bytes}. Each
// body becomes a command with the row's code word, so most inputs reach a validator.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "vn/pmsg_cmds.h"

using namespace cmdtest;

namespace {
struct Setup {
  Setup() { install_classes(standard_classes()); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup once;
  if (size < 2) return 0;
  const uint32_t version = 16 + data[0] % 8;
  static const uint32_t scopes[4] = {LCCB_F_SCOPE_LOCAL, LCCB_F_SCOPE_PD, LCCB_F_SCOPE_DM, 0};
  const uint32_t scope = scopes[(data[0] >> 3) & 3];
  const bool ordered = data[1] & 1;
  std::vector<std::vector<uint8_t>> cmds;
  size_t pos = 2;
  while (pos + 3 <= size && cmds.size() < 64) {
    uint32_t row = data[pos] % CMD_VGF_ROWS;
    size_t len = data[pos + 1] | (size_t(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> c(12 + len, 0);
    std::memcpy(c.data() + 12, data + pos, len);
    pos += len;
    uint32_t total = static_cast<uint32_t>(c.size());
    std::memcpy(c.data(), &total, 4);
    std::memcpy(c.data() + 4, &cmd_vgf_funcs[row].code_word, 4);
    cmds.push_back(std::move(c));
  }
  if (cmds.empty()) return 0;
  // The converters on each command as if it came from the other order: bounded, never outside.
  for (const auto &c : cmds) {
    std::vector<uint8_t> copy = c;
    uint32_t cw;
    std::memcpy(&cw, copy.data() + 4, 4);
    if (vn_pmsg_cmd_cnv_t f = vn_pmsg_batch_command_converter(cw))
      f(copy.data(), static_cast<uint32_t>(copy.size()));
  }
  Session s(version, scope);
  reset_recording();
  vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds, ordered)));
  drain_routing_queue(&s.lc);
  return 0;
}
