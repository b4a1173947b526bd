// The request layer of libvn_vq that the command calls are built on: framing of command
// messages, the pending-command table filled by the session's reader thread, and the
// dispatch queue run by vq_dispatch_1.
#ifndef VN_VQ_SESSION_H
#define VN_VQ_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vn/bytes.h"
#include "vn/vq.h"

namespace vq {

// One response record as received, in the broker's byte order.
struct Record {
  std::vector<uint8_t> bytes;
  vn::Order order;
  uint32_t u32(size_t off) const;  // 0xFFFFFFFF when outside the record
};

// One command to send: its bytes from offset 0 (the identifier word at 8 is filled in).
struct Command {
  std::vector<uint8_t> bytes;
};

// The message header and command offsets for commands laid end to end (each padded to 8).
std::vector<uint8_t> build_message(uint8_t version, uint32_t seq, uint16_t flags,
                                   const std::vector<Command> &cmds);

// Sends the commands as one message and waits for the final record of each; records are
// appended in arrival order. Returns 0, 3, 4, 5, 10 or 11.
int call(vq_sess_hndl_t s, std::vector<Command> cmds, uint16_t hdr_flags, std::vector<Record> &out);

// Queues a callback for the session's dispatcher. False when the session is not live.
bool queue_dispatch(vq_sess_hndl_t s, std::function<void()> fn);

// Sets the thread's error for a failed call (catalogue "vn_vq.cat", set 1) and returns rc;
// rc 0 clears it.
int set_error(int rc, const char *call, const char *detail);

}  // namespace vq

#endif
