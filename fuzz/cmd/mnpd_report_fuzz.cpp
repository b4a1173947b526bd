// Fuzz target of the peer-domain memberships that managed nodes report: random sequences of
// member reports (kinds 5 and 6 as the peer layer hands them over), removals and resizes on a
// management domain of 12 managed nodes; after every step the counters must agree with the
// blocks and entries. Each run starts from an empty state and frees all of it afterwards.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_domain.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "vn/bytes.h"

using namespace cmdtest;

namespace {

constexpr uint32_t kTable = 14;

void check() {
  if (!mn_peer_entry_array) {
    if (mn_peer_domains || icluster_ID_hash_table || mn_in_peer_domains_count) std::abort();
    return;
  }
  uint32_t members = 0, online = 0, blocks = 0;
  for (const mn_pd_blk_t *pd = mn_peer_domains; pd; pd = pd->list_next) {
    ++blocks;
    if (pd->eye_catcher != MNPD_EYE || pd->member_count == 0 || mnpd_by_id(pd->id) != pd) std::abort();
    for (uint32_t i = 0; i < pd->member_count; ++i) {
      int32_t m = pd->members[i].node;
      uint32_t n = static_cast<uint32_t>(m < 0 ? -m : m);
      if (n >= mn_peer_entry_count || mn_peer_entry_array[n].pd != pd) std::abort();
      if ((mn_peer_entry_array[n].member & 0x7fffu) != n) std::abort();
      if ((m < 0) != ((mn_peer_entry_array[n].member & 0x8000u) != 0)) std::abort();
      online += m > 0;
    }
    members += pd->member_count;
  }
  if (blocks != mn_peer_domains_count || blocks != mn_pd_tree.count || members != mn_in_peer_domains_count ||
      online != online_mn_in_peer_domains_count)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  init_cluster_domain_info();
  install_classes(standard_classes());
  TestDomain domain;
  std::vector<node_ID_info_t> entries;
  for (uint16_t n = 1; n <= 12; ++n)
    entries.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n,
                       static_cast<uint16_t>(n % 3 ? NODE_F_UP : 0), 16, nullptr});
  domain.install(1, NT_MANAGED_NODE, kTable, std::move(entries));

  vn::Reader r(data, size);
  uint8_t op = 0;
  for (int steps = 0; steps < 256 && r.u8(op); ++steps) {
    uint8_t reporter = 0, member = 0, cid = 0, len = 0;
    if (!r.u8(reporter) || !r.u8(member)) break;
    switch (op % 8) {
      case 6: {
        uint32_t key = 0;
        dcfg_rm_mn_in_pd(reporter % 16, &key);
        break;
      }
      case 7:
        // Only numbers no member holds may go, as the table swap guarantees.
        if (mn_peer_entry_array) {
          uint32_t need = 1;
          for (uint32_t n = 1; n < mn_peer_entry_count; ++n)
            if (mn_peer_entry_array[n].pd) need = n + 1;
          uint32_t want = kTable - reporter % 4;
          resize_mn_peer_entry_array(want > need ? want : need);
        }
        break;
      default: {
        std::span<const uint8_t> name;
        if (!r.u8(cid) || !r.u8(len) || !r.view(len <= r.remaining() ? len : r.remaining(), name)) break;
        // Names that share their first bytes meet with the length as the only difference.
        uint32_t claimed = static_cast<uint32_t>((op & 0x80) ? name.size() / 2 : name.size());
        dcfg_add_mn_in_pd(reinterpret_cast<const char *>(name.data()), claimed, reporter % 16, op & 0x40,
                          0x2, member % 16, cid, cid * 0x101u);
        break;
      }
    }
    check();
  }
  dcfg_clear_mn_pds();
  mn_in_peer_domains_count = 0;
  clear_domain_state();
  return 0;
}
