// Shared by the tests of commands sent to other nodes: the standard classes, the peer layer's
// double, hooks wired as the daemon wires them, and builders of tracking blocks as formatting
// and routing leave them.
#ifndef REMOTE_KIT_H
#define REMOTE_KIT_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_env.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"

namespace remote_kit {

constexpr uint16_t kOnline = 38;     // a resource-level command (online)
constexpr uint16_t kEnumerate = 9;   // a class-level command

class Remote : public ::testing::Test {
 public:
  cmdtest::Session session{22, LCCB_F_SCOPE_PD};
  peerdbl::PeerDouble peers;
  struct Made {
    cmd_trkng_blk_t *ctb;
    uint32_t index, seq;
  };
  std::vector<Made> blocks;
  node_list_map_t *saved_map = nullptr;  // a class's map a test took away

  void SetUp() override {
    cmdtest::install_classes(cmdtest::standard_classes());
    cmdtest::reset_recording();
    vqp_install_hooks();
    smb_install_hooks();
    sched_timer = {[](long, long) { return 0; }, [](long *s, long *us) {
                     *s = *us = 0;
                     return 0;
                   }};
    while (drain_sched()) {
    }
    redir_delay_SR = 1.0;
  }
  void TearDown() override {
    peers.send();
    while (drain_sched()) {
    }
    take_routed();
    for (const Made &m : blocks)
      if (ctb_find(m.index, m.seq) == m.ctb) cmdtest::free_block(m.ctb);
    peers.send();
    EXPECT_EQ(cmdtest::overruns, 0);
  }
  // Whether a block made by block() is still alive (its memory is not read).
  bool live(const cmd_trkng_blk_t *c) const {
    for (const Made &m : blocks)
      if (m.ctb == c && ctb_find(m.index, m.seq) == c) return true;
    return false;
  }

  // A block of `targets` commands of `code` for the standard file-system class, with a
  // formatted command of `body` bytes (a pattern) and the given flags.
  cmd_trkng_blk_t *block(uint32_t flags, uint32_t body = 64, uint32_t targets = 1, uint16_t code = kOnline,
                         uint8_t genus = CTB_GENUS_DIRECT) {
    return made(peerdbl::make_block(&session.lc, flags, body, targets, code, genus));
  }
  // A client's batch of n commands grouped for one node.
  cmd_trkng_blk_t *group(uint32_t n, uint32_t flags) {
    return made(peerdbl::make_group(&session.lc, n, flags, kEnumerate));
  }
  cmd_trkng_blk_t *made(cmd_trkng_blk_t *c) {
    blocks.push_back({c, c->index, c->seq});
    return c;
  }
  void to_node(cmd_trkng_blk_t *c, uint16_t node) {
    c->flags |= CTB_F_SINGLE_NODE;
    c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(node));
  }
  static vn_resource_handle_t on_node(uint16_t node, uint32_t n, int domain = 0) {
    return peerdbl::on_node(node, n, domain);
  }
  static void send(const std::vector<cmd_trkng_blk_t *> &cs) { peerdbl::send_blocks(cs); }
  static std::vector<cmd_trkng_blk_t *> take_routed() { return peerdbl::take_routed(); }
  static bool drain_sched() { return peerdbl::run_sched(); }
  static std::vector<uint16_t> nodes_of(const std::vector<peerdbl::Sent> &s) {
    std::vector<uint16_t> out;
    for (const auto &x : s) out.push_back(x.node);
    return out;
  }
};

}  // namespace remote_kit

#endif
