// kvqd as a management server of managed nodes m1..m6 hearing what they send: a series of
// (control byte, 2-byte length, bytes) entries. The control byte picks the node and either a
// packet of a notification (kind 5, 6 or 7) or a class list (kind 8), handed over once bit 5
// ends the message, or a node event (reachable, lost, removed). After every step the managed
// peer-domain records must agree with their counters; nothing may end the daemon.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_mnpd.h"
#include "kvqd_pcdef.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "prm_double.h"
#include "vn/bytes.h"

namespace {

constexpr uint16_t kNodes = 6;
prmdbl::Library lib;

void check() {
  uint32_t members = 0, blocks = 0;
  for (const mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next) {
    ++blocks;
    if (pd->eye_catcher != MNPD_EYE || pd->member_count == 0) std::abort();
    members += pd->member_count;
  }
  if (blocks != mn_peer_domains_count || members != mn_in_peer_domains_count) std::abort();
}

struct Setup {
  std::vector<std::string> names;
  Setup() {
    init_cluster_domain_info();
    cmdtest::install_classes(cmdtest::standard_classes());
    for (uint16_t n = 0; n <= kNodes; ++n) names.push_back(std::string("m").append(std::to_string(n)));
  }
};

void install() {
  pci_reset();
  pcdef_reset();
  pcdef_send_hook = [](int, uint16_t, uint8_t, std::vector<std::vector<uint8_t>> &, bool) {};
  prmdbl::install(lib);
  pci_prm.remote_token = [](uint32_t token, void *info) {
    const uint16_t level = static_cast<uint16_t>(6 + (token & 0xF) * 2);  // m1 8, m2 10, ... m6 18
    std::memcpy(info, &level, 2);
    return 0;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  install();
  cmdtest::TestDomain dd;
  std::vector<node_ID_info_t> entries;
  for (uint16_t n = 1; n <= kNodes; ++n)
    entries.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n, 0, 16, setup.names[n].c_str()});
  dd.install(1, NT_MANAGED_NODE, kNodes + 1u, std::move(entries));
  kvqd_flags = KVQD_F_DD;
  vn::Reader r(data, size, vn::Order::little);
  std::vector<std::vector<uint8_t>> msg;
  for (int steps = 0; steps < 256 && !r.empty(); ++steps) {
    uint8_t ctl = 0;
    uint16_t len = 0;
    std::span<const uint8_t> body;
    if (!r.u8(ctl) || !r.u16(len)) break;
    if (!r.view(std::min<size_t>(len, r.remaining()), body)) break;
    const uint16_t node = static_cast<uint16_t>(1 + (ctl >> 2) % (kNodes + 1));  // 7: outside the table
    const uint32_t token = node | PRM_TOKEN_DD;
    switch (ctl & 3) {
      case 0:
      case 1: {  // a packet; bit 5 ends the message
        static const uint8_t kinds[4] = {5, 6, 7, 8};
        const uint8_t kind = kinds[((ctl & 1) << 1) | ((ctl >> 6) & 1)];
        msg.push_back(prmdbl::packet(kind, static_cast<uint16_t>(msg.size() + 1), 0, body.data(), body.size()));
        if ((ctl & 0x20) || msg.size() >= 8) {
          for (auto &p : msg) p[22] = static_cast<uint8_t>(msg.size());
          if (kind == 8) pcdef_receive(kind, node, 1, msg, 0);
          else pci_rec_receive(kind, node, 1, msg, 0);
          msg.clear();
        }
        break;
      }
      case 2:
        prm_callback(token, nullptr, PRM_STATUS_NODE_EVENT, (ctl & 0x20) ? PRM_RSN_LOST : PRM_RSN_REACHABLE, 0);
        break;
      case 3:
        prm_callback(token, nullptr, PRM_STATUS_NODE_EVENT, (ctl & 0x20) ? PRM_RSN_LOST_SUSPEND : PRM_RSN_REMOVED, 0);
        break;
    }
    check();
  }
  pci_send_to_node();
  prmdbl::settle();
  free_pma_table(1);
  dcfg_clear_mn_pds();
  pcdef_reset();
  pci_reset();
  cmdtest::clear_domain_state();
  kvqd_flags = 0;
  return 0;
}
