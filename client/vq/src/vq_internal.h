// A look inside the session layer for its fuzz target, which has no broker to talk to.
#ifndef VN_VQ_INTERNAL_H
#define VN_VQ_INTERNAL_H

#include <cstdint>
#include <vector>

#include "vn/vq_session.h"

namespace vq {

// Runs a client session over the connected socket fd (which it closes): the session-start
// dialogue when `start`, then the reader thread's work, in this thread, until a reply
// message fails. Replies go to four pending commands (the next identifiers) and to event
// registration 1; what reaches them is appended to `out`. Returns the code that ended the
// dialogue, or that of the failed reply message.
int replay_session(int fd, bool start, uint32_t options, bool tcp, std::vector<Record> &out);

}  // namespace vq

#endif
