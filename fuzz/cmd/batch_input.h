// The input layout of the command-batch fuzz target, shared by the target and its seed writer.
//
//   byte 0  bits 0-2 protocol version (16 + n), bits 3-4 session scope (local, peer domain,
//           management domain, none), bits 5-6 the world (see World), bit 7 a degraded world
//           (some nodes down, a class no managed node has)
//   byte 1  bit 0 an ordered group, bit 1 every trace category on
//   then    records of {u8 command-table row, u16 length (little endian), that many bytes}
//
// Each record becomes a command whose bytes from offset 12 on are the record's; its length and
// code word (the row's) are filled in, its id is its place in the batch (from 1). Inputs of the old layout (bits 5-7 clear)
// run as before: no domain tables.
#ifndef VN_FUZZ_CMD_BATCH_INPUT_H
#define VN_FUZZ_CMD_BATCH_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace batchfuzz {

enum Scope : uint8_t { S_LOCAL = 0, S_PD = 1, S_DM = 2, S_NONE = 3 };
enum World : uint8_t {
  W_NONE = 0,      // no domain tables, no peer domains
  W_TABLES = 1,    // domain tables; the session on its scope's table
  W_DETACHED = 2,  // domain tables; the session on none
  W_CROSSED = 3,   // domain tables; the session on the other scope's table
};

constexpr uint8_t head0(uint8_t version, Scope scope, World world, bool degraded = false) {
  return static_cast<uint8_t>((version - 16) % 8 | (scope << 3) | (world << 5) |
                              (degraded ? 0x80 : 0));
}

// One record: the command's bytes from offset 12 on (a built command's head is dropped).
inline void append_record(std::vector<uint8_t> &in, uint8_t row, const std::vector<uint8_t> &cmd) {
  const size_t len = cmd.size() > 12 ? cmd.size() - 12 : 0;
  in.push_back(row);
  in.push_back(static_cast<uint8_t>(len));
  in.push_back(static_cast<uint8_t>(len >> 8));
  if (len) in.insert(in.end(), cmd.begin() + 12, cmd.end());
}

}  // namespace batchfuzz

#endif
