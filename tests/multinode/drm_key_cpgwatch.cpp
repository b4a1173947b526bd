// A raw member of the rig's raw group in one node: "joined" once it is in, then one line for
// every configuration change it hears ("confchg MEMBERS LEFT JOINED"); it leaves when its input
// closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "vn_rig_cpg.h"

namespace {

void deliver(cpg_handle_t, const cpg_name*, uint32_t, uint32_t, void*, size_t) {}

int changes = 0;

void confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t members, const cpg_address*, size_t left,
             const cpg_address*, size_t joined) {
  // The first change is this member's own join.
  if (changes++ == 0) {
    std::printf("joined %zu\n", members);
  } else {
    std::printf("confchg %zu %zu %zu\n", members, left, joined);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  cpg_handle_t h = 0;
  uint32_t self = 0;
  if (!vn_rig::join_raw_group(deliver, &h, &self, confchg)) {
    std::printf("cannot join\n");
    return 1;
  }
  int fd = -1;
  if (cpg_fd_get(h, &fd) != CS_OK) return 1;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      char b[64];
      if (read(0, b, sizeof b) <= 0) break;
    }
    if (p[0].revents && cpg_dispatch(h, CS_DISPATCH_ALL) != CS_OK) {
      std::printf("lost the group service\n");
      std::fflush(stdout);
      break;
    }
  }
  cpg_finalize(h);
  return 0;
}
