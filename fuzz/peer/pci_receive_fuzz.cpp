// kvqd's read handler from the library's packet to dispatch: a series of (control byte, 2-byte
// length, packet) entries that the library's double hands out one per call. The control byte
// picks the token (peer-domain nodes 1-4, a managed node, a management server, node 0, one past
// the table) and may first bring node 3 up or down, or let 3 seconds pass (packets of a node not
// yet up are held 5 s). Every packet is counted once: received, bad, held or dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_pci.h"
#include "kvqd_peer.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/bytes.h"

namespace {

std::deque<std::pair<uint32_t, std::vector<uint8_t>>> inbox;
int err = 0;
double now = 0;

struct Setup {
  cmdtest::TestDomain sr;
  std::vector<std::string> names{"n0", "n1", "n2", "n3", "n4"};
  Setup() {
    init_cluster_domain_info();
    std::vector<node_ID_info_t> entries;
    for (uint16_t n = 1; n <= 4; ++n)
      entries.push_back({0x100000000ull + n, nullptr, NT_SR_CLUSTER_NODE, n, NODE_F_UP, 16, names[n].c_str()});
    sr.install(0, NT_SR_CLUSTER_NODE, 5, std::move(entries));
    node_number_SR = 2;
  }
};

void install() {
  pci_reset();
  pci_prm = {};
  pci_prm.err = &err;
  pci_prm.sr_init = [](const char *, PrmCallback, int *sock, int, int) {
    *sock = -1;
    return 0;
  };
  pci_prm.recv = [](uint32_t *token, void *buf, uint32_t *len, void *) {
    if (inbox.empty()) return -2;
    auto &[t, b] = inbox.front();
    *token = t;
    const size_t n = std::min<size_t>(b.size(), *len);
    if (n) std::memcpy(buf, b.data(), n);  // an empty packet has no bytes to point at
    *len = static_cast<uint32_t>(b.size());
    inbox.pop_front();
    return 0;
  };
  pci_clock = [] { return now; };
  pci_init_prm_SR();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  install();
  node_entry(domain_entry(0), 3)->flags = 0;
  static const uint32_t tokens[] = {1, 2, 3, 4, 0x10000001, 0x20000002, 0, 5};
  vn::Reader in(data, size);
  uint64_t entries = 0;
  while (!in.empty()) {
    uint8_t c = 0;
    uint16_t len = 0;
    if (!in.u8(c) || !in.u16(len)) break;
    if (len > in.remaining()) len = static_cast<uint16_t>(in.remaining());
    std::vector<uint8_t> pkt(in.current(), in.current() + len);
    in.skip(len);
    if (c & 0x40) {
      node_entry(domain_entry(0), 3)->flags ^= NODE_F_UP;
      pci_sr_nodes_changed();
    }
    if (c & 0x80) now += 3;
    inbox.push_back({tokens[c & 7], std::move(pkt)});
    ++entries;
    pci_receive(0);
  }
  now += 10;
  pci_sr_nodes_changed();
  if (pci_state.held - pci_state.held_expired > entries) __builtin_trap();
  return 0;
}
