// The client library's reading of whole replies from a broker: framing and the byte order of
// records, signature blocks, the session-start dialogue's replies (negotiation, methods,
// authentication rounds, protection), and the sorting of records to commands and events.
// The first byte picks the run: bit 0 the session-start dialogue first, bit 1 a TCP session
// (which asks for protection); the second byte is the session options. The rest is what the
// broker sends; what the client sends goes unread.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "replies.h"
#include "vq_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sec_register_mechanism(&vqfuzz::kOps) != 0) std::abort();
  setenv("VN_SEC_IMP_MECHS", "fz,none", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < size - 2) {
    ssize_t w = write(sv[1], data + 2 + done, size - 2 - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  shutdown(sv[1], SHUT_WR);  // the broker is done: end of file after its bytes
  std::vector<vq::Record> out;
  int rc = vq::replay_session(sv[0], data[0] & 1, data[1], data[0] & 2, out);
  if (rc == 0) std::abort();  // the stream always ends, and a session ends with it
  for (const vq::Record& r : out)
    if (r.bytes.size() < 56 || r.bytes.size() % 8 || r.u32(0) != r.bytes.size()) std::abort();
  close(sv[1]);
  return 0;
}
