// Multicasts hand-made messages on the SR group, as a misbehaving member would: a head naming
// another node as its source, version 2, a short head, then one good packet to node 2.
#include <corosync/cpg.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"

int main() {
  std::string domain;
  if (vn::read_file(vn::root_path("/var/vn/cfg/current_cluster"), domain, 256) != 0) return 1;
  while (!domain.empty() && (domain.back() == '\n' || domain.back() == ' ')) domain.pop_back();
  cpg_handle_t h;
  cpg_callbacks_t cb{};
  if (cpg_initialize(&h, &cb) != CS_OK) return 1;
  unsigned int self = 0;
  cpg_local_get(h, &self);
  cpg_name g{};
  std::string n = "vnprm:" + domain;
  g.length = static_cast<uint32_t>(n.size());
  std::memcpy(g.value, n.data(), n.size());
  if (cpg_join(h, &g) != CS_OK) return 1;
  auto head = [](uint32_t version, uint32_t dest, uint32_t src) {
    vn::Writer w(vn::Order::big);
    w.u32(version).u32(dest).u32(src).u32(1);
    std::vector<uint8_t> v = w.take();
    v.push_back('D');
    for (int k = 0; k < 8; ++k) v.push_back(0);
    return v;
  };
  std::vector<std::vector<uint8_t>> msgs = {head(1, 2, self + 2), head(2, 2, self), std::vector<uint8_t>(10, 1),
                                            head(1, 2, self)};
  for (auto& m : msgs) {
    iovec iov{m.data(), m.size()};
    while (cpg_mcast_joined(h, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) usleep(1000);
  }
  usleep(500000);
  cpg_finalize(h);
  std::printf("injected %zu\n", msgs.size());
  return 0;
}
