// Answers of other nodes' brokers: any bytes played as redirect answers, batch redirects, node
// failures, returning nodes and re-sends against live commands in a peer domain or a
// management domain, through the peer layer's double. Each input builds its domain and
// commands afresh and lets go of everything afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../common/files.h"
#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_sched.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "peer_fuzz_setup.h"
#include "vn/bytes.h"

namespace {

struct Made {
  cmd_trkng_blk_t *ctb;
  uint32_t index, seq;
};

cmd_trkng_blk_t *block(log_conn_cb_t *lc, std::vector<Made> &made, uint32_t flags, uint32_t targets,
                       uint16_t class_id) {
  cmd_trkng_blk_t *c = peerdbl::make_block(lc, flags, 64, targets, (flags & 0x8u) ? 9 : 38, CTB_GENUS_DIRECT);
  c->class_id = class_id;
  made.push_back({c, c->index, c->seq});
  return c;
}

// What the router would send again of the redirected blocks: work on other nodes only (none
// when letting go).
void route_again(int domain, bool resend = true) {
  std::vector<cmd_trkng_blk_t *> remote;
  const uint16_t self = domain == 0 ? node_number_SR : node_number_DD;
  for (cmd_trkng_blk_t *c : peerdbl::take_routed()) {
    const bool single_remote = (c->flags & CTB_F_SINGLE_NODE) &&
                               static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data)) != self;
    if (resend && (c->hlist[1] || c->ptb || single_remote)) remote.push_back(c);
  }
  peerdbl::send_blocks(remote);
}

void play(vn::Reader &in) {
  uint8_t world = 0;
  in.u8(world);
  const int domain = world & 1;
  cmdtest::install_classes(cmdtest::standard_classes());
  vqp_install_hooks();
  cmdtest::Session session(22, domain == 0 ? LCCB_F_SCOPE_PD : LCCB_F_SCOPE_DM);
  std::vector<Made> made;
  {
    peerdbl::PeerDouble peers;
    std::vector<cmd_trkng_blk_t *> first;
    if (domain == 0) {
      peers.peer_domain(5, 2);
      cmd_trkng_blk_t *c = block(&session.lc, made, SCOPE_PD | RT_PEER_DOMAINS | 0x8u, 1, cmdtest::C_FS);
      c->flags |= CTB_F_SINGLE_NODE;
      c->select_data = reinterpret_cast<void *>(uintptr_t{3});
      c->hops = static_cast<uint16_t>(world >> 1);
      first.push_back(c);
      // A class batch grouped for node 4.
      cmd_trkng_blk_t *g = peerdbl::make_group(&session.lc, 3, SCOPE_PD | RT_PEER_DOMAINS | 0x8u, 9);
      made.push_back({g, g->index, g->seq});
      g->flags |= CTB_F_SINGLE_NODE;
      g->select_data = reinterpret_cast<void *>(uintptr_t{4});
      g->hops = static_cast<uint16_t>(world >> 3);
      first.push_back(g);
    } else {
      peers.management_domain(8, 1);
      const int32_t a[] = {2, 3}, b[] = {4};
      mn_pd_blk_t *alpha = mnpd_build_domain("alpha", cmdtest::kAlphaCid, a, 2);
      mnpd_build_domain("beta", cmdtest::kBetaCid, b, 1);
      cmd_trkng_blk_t *c = block(&session.lc, made, SCOPE_DM | RT_PEER_DOMAINS | 0x8u, 1, cmdtest::C_GLOBAL);
      peer_domain_trkng_blk_t *ptb = ptb_new(1);
      ptb->count = 1;
      ptb->entries[0] = {alpha->id, 2, static_cast<uint16_t>(world >> 1), 0, 0, 0, 2};
      ptb->owner = c;
      c->ptb = ptb;
      first.push_back(c);
    }
    // Resource-level commands: a single one and a batch, handles on three nodes.
    for (uint32_t targets : {1u, 3u}) {
      const uint32_t scope = domain == 0 ? SCOPE_PD : SCOPE_DM;
      cmd_trkng_blk_t *c = block(&session.lc, made, scope | RT_NODES, targets, cmdtest::C_FS);
      const vn_resource_handle_t rhs[] = {peerdbl::on_node(1, 1, domain), peerdbl::on_node(3, 2, domain),
                                          peerdbl::on_node(4, 3, domain), peerdbl::on_node(3, 4, domain)};
      cmdu_assign_rsrc_hndls(c, rhs, 4);
      if (auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[1]))
        for (uint32_t i = 0; i < l->used; ++i) l->entries[i].hops = static_cast<uint16_t>(world >> (2 + i));
      first.push_back(c);
    }
    peerdbl::send_blocks(first);
    peers.send();

    uint8_t op;
    for (int steps = 0; steps < 64 && in.u8(op); ++steps) {
      uint8_t k = 0, b = 0;
      in.u8(k);
      const size_t which = peers.sent.empty() ? 0 : k % peers.sent.size();
      switch (op % 8) {
        case 0:
        case 1: {  // raw answer bytes
          uint32_t entry = 0;
          in.u8(b);
          std::vector<uint8_t> ans(b % 97);
          in.bytes(ans.data(), ans.size()) || in.skip(in.remaining());
          in.u32(entry);
          if (op % 8 == 0)
            cmdu_redirect_response(peers.smb(which), ans.data(), static_cast<uint32_t>(ans.size()), entry, op & 0x10);
          else
            cmdu_batch_redirect_response(peers.smb(which), ans.data(), static_cast<uint32_t>(ans.size()));
          break;
        }
        case 2: {  // a well-formed redirect naming a node, maybe unknown
          uint16_t node = 0;
          in.u16(node);
          in.u8(b);
          if (!peers.sent.empty()) peers.redirect(which, static_cast<uint16_t>(node % 12), b % 5, op & 0x10);
          break;
        }
        case 3:
          peers.fail(which, op & 0x10);
          break;
        case 4:
          in.u8(b);
          peers.node_back(b % 10);
          break;
        case 5:
          peerdbl::run_sched();
          break;
        case 6:
          route_again(domain);
          in.u8(b);
          peers.send({static_cast<uint16_t>(b % 6)});
          break;
        case 7:
          peers.answer(which);
          break;
      }
    }
    // Let go of everything still alive (a redirect that runs now queues its block again).
    peers.send();
    while (peerdbl::run_sched()) {
    }
    route_again(domain, false);
    for (const Made &m : made)
      if (ctb_find(m.index, m.seq) == m.ctb) cmdtest::free_block(m.ctb);
    peers.send();
  }
  cmdtest::reset_recording();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  peer_fuzz_setup();
  vn::Reader in(data, size, vn::host_order());
  play(in);
  return 0;
}
