// kvqd's read handler from the library's packet to dispatch: a series of (control byte, 2-byte
// length, packet) entries that the library's double hands out one per call. The control byte
// picks the token (peer-domain nodes 1-4, a managed node, a management server, node 0, one past
// the table) and may first bring node 3 up or down, or let 3 seconds pass (packets of a node not
// yet up are held 5 s). Every packet is counted once: received, bad, held or dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvqd_domain.h"
#include "kvqd_pci.h"
#include "kvqd_peer.h"
#include "kvqd_utils_node.h"
#include "pci_kit.h"
#include "prm_double.h"
#include "vn/bytes.h"

namespace {

prmdbl::Library lib;
double now = 0;

struct Setup {
  cmdtest::TestDomain sr;
  std::vector<std::string> names;
  Setup() {
    init_cluster_domain_info();
    pcikit::install_peer_domain(sr, names, 4, 2);
  }
};

void install() {
  pci_reset();
  prmdbl::install(lib);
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
    lib.inbox.push_back({tokens[c & 7], std::move(pkt)});
    ++entries;
    pci_receive(0);
  }
  now += 10;
  pci_sr_nodes_changed();
  if (pci_state.held - pci_state.held_expired > entries) __builtin_trap();
  return 0;
}
