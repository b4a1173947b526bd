// Shared by the peer layer's tests and fuzz targets: the engine wired as the daemon wires it, a
// peer domain of a few nodes, and (for tests, after gtest.h) a fixture that keeps the blocks a
// test made.
#ifndef PCI_KIT_H
#define PCI_KIT_H

#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_conn.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "prm_double.h"

namespace pcikit {

// The engine's hooks and the standard classes; an empty scheduler.
inline void wire_engine() {
  init_cluster_domain_info();
  cmdtest::install_classes(cmdtest::standard_classes());
  cmdtest::reset_recording();
  vqp_install_hooks();
  smb_install_hooks();
  sched_timer = {[](long, long) { return 0; }, [](long *s, long *us) {
                   *s = *us = 0;
                   return 0;
                 }};
  while (peerdbl::run_sched()) {
  }
}

// A peer domain of nodes 1..count named n<number> (names keeps the texts), this node `self`,
// all up at level 16 and serving every class.
inline void install_peer_domain(cmdtest::TestDomain &sr, std::vector<std::string> &names, uint16_t count,
                                uint16_t self) {
  names.clear();
  for (uint16_t n = 0; n <= count; ++n) names.push_back(std::string("n").append(std::to_string(n)));
  std::vector<node_ID_info_t> entries;
  for (uint16_t n = 1; n <= count; ++n)
    entries.push_back({0x100000000ull + n, nullptr, NT_SR_CLUSTER_NODE, n, NODE_F_UP, 16, names[n].c_str()});
  sr.install(0, NT_SR_CLUSTER_NODE, count + 1u, std::move(entries));
  sr.domain()->local_name = names[self].c_str();  // as the table's loader records it
  node_number_SR = self;
  hop_count_SR = static_cast<uint16_t>(count + 1);
  for (uint16_t n = 1; n <= count; ++n) add_node_to_class_nlm(0, KVQ_NO_CLASS_ID, n);
}

#if defined(GTEST_INCLUDE_GTEST_GTEST_H_) || defined(GOOGLETEST_INCLUDE_GTEST_GTEST_H_)
class Fixture : public ::testing::Test {
 public:
  cmdtest::Session session{22, LCCB_F_SCOPE_PD};
  cmdtest::TestDomain sr;
  std::vector<std::string> names;
  struct Made {
    cmd_trkng_blk_t *ctb;
    uint32_t index, seq;
  };
  std::vector<Made> blocks;

  void wire() { wire_engine(); }
  // Sends what is queued, frees the blocks the test made and forgets the domains.
  void unwire() {
    pci_send_to_node();
    peerdbl::take_routed();
    for (const Made &m : blocks)
      if (ctb_find(m.index, m.seq) == m.ctb) cmdtest::free_block(m.ctb);
    while (peerdbl::run_sched()) {
    }
    drop_peer_conns();
    free_pma_table(0);
    free_pma_table(1);
    cmdtest::clear_domain_state();
    node_number_SR = 0;
    hop_count_SR = 0;
    pci_reset();
    prmdbl::uninstall();
  }
  void peer_domain(uint16_t count, uint16_t self) { install_peer_domain(sr, names, count, self); }
  // The peer connections go, each first off the response queue as the loop's turn leaves it.
  static void drop_peer_conns() {
    log_conn_cb_t *prev = nullptr;
    for (auto *p = static_cast<log_conn_cb_t *>(response_queue.head); p;) {
      log_conn_cb_t *next = p->rspq_next;
      if (p->socket < 0) {
        if (prev) prev->rspq_next = next;
        else response_queue.head = next;
        if (response_queue.tail == p) response_queue.tail = prev;
        p->rspq_next = nullptr;
        p->flags &= ~LCCB_F_RSPQ;
      } else {
        prev = p;
      }
      p = next;
    }
    pci_peer_conn_reset(nullptr);
  }
  node_ID_info_t *node(uint16_t n) { return node_entry(domain_entry(0), n); }
  cmd_trkng_blk_t *made(cmd_trkng_blk_t *c) {
    blocks.push_back({c, c->index, c->seq});
    return c;
  }
  bool live(const cmd_trkng_blk_t *c) const {
    for (const Made &m : blocks)
      if (m.ctb == c && ctb_find(m.index, m.seq) == c) return true;
    return false;
  }
};
#endif

}  // namespace pcikit

#endif
