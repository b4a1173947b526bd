// What other nodes' brokers send about registrations: unregister and partial-unregister bodies
// (genus 8, 10) and select-and-monitor starts and stops (genus 6, 7) run here for a peer's
// registrations, match answers (codes and handles, with the answering node's id) change a
// client registration's resource list, and node errors, level errors, departed nodes and
// re-sends play against it through the peer layer's double. The lists must stay consistent;
// nothing may end the daemon. Each input builds everything afresh and lets go of it after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../common/files.h"
#include "block_kit.h"
#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_reg.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "peer_fuzz_setup.h"
#include "vn/bytes.h"

namespace {

constexpr uint16_t kRegByHandles = 4;
constexpr uint8_t kGenusSami = 6, kGenusUnsami = 7, kGenusPunreg = 10;

struct Made {
  cmd_trkng_blk_t *ctb;
  uint32_t index, seq;
};

cmd_trkng_blk_t *registration(log_conn_cb_t *lc, std::vector<Made> &made, uint32_t flags) {
  cmd_trkng_blk_t *c = peerdbl::make_block(lc, flags, 64, 1, kRegByHandles, CTB_GENUS_EVENT_REG);
  block_kit::record_registration(lc, c);
  made.push_back({c, c->index, c->seq});
  return c;
}

// A daemon command from the peer: its body in the block's first slot, as local processing
// reads it, with the given local handles.
cmd_trkng_blk_t *peer_command(log_conn_cb_t *lc, uint8_t genus, const uint8_t *body, uint32_t len,
                              const std::vector<vn_resource_handle_t> &handles) {
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_PD, "C");
  c->session = lc;
  c->genus = genus;
  c->class_id = cmdtest::C_FS;
  c->version = 22;
  c->targets[0].cmd_code = 8;
  xmit_cb_t *x = alloc_xcb(nullptr, 2, static_cast<int>(len < 2 ? 2 : len), 1, 0);
  std::memcpy(x->slots[0].buf, body, len);
  x->slots[0].length = len;
  x->slots_used = 1;
  x->kind = XCB_CMDLIST;
  x->flags |= XCB_F_KEEP;
  x->owner = c;
  c->cmd_buf = x;
  if (!handles.empty()) cmdu_assign_rsrc_hndls(c, handles.data(), static_cast<uint32_t>(handles.size()));
  if (auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0])) l->next = 0;
  return c;
}

void run_local(cmd_trkng_blk_t *c, void (*step)(void *)) {
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->item = c;
  ++c->refs;
  step(e);
}

vn_resource_handle_t handle(uint8_t node, uint8_t n) { return peerdbl::on_node(node % 6, n % 8, 0); }

void check(cmd_trkng_blk_t *c) {
  const auto *er = static_cast<const event_reg_t *>(c->genus_blk);
  if (!er) return;
  uint32_t n = 0, pending = 0;
  for (const event_rsrc_cb_t *r = reg_erl_first(er); r; r = r->next, ++n) {
    if (!r->rhcb || r->rhcb->refs < 2) abort();  // the list holds a reference besides the tree's
    if (r->state & (ERL_S_REFRESH_SENT | ERL_S_REG_SENT | ERL_S_REFRESH_PEND)) ++pending;
  }
  if (n != reg_erl_count(er) || pending != reg_erl_pending(er)) abort();
}

// Internal blocks the calls queued (unregisters), sent on or let go.
void settle(bool send, std::vector<Made> &made, const std::vector<cmd_trkng_blk_t *> &regs) {
  std::vector<cmd_trkng_blk_t *> remote;
  for (cmd_trkng_blk_t *c : peerdbl::take_routed()) {
    bool ours = false;
    for (cmd_trkng_blk_t *r : regs) ours |= r == c;
    if (ours) {
      if (send && c->hlist[1]) remote.push_back(c);
      continue;
    }
    made.push_back({c, c->index, c->seq});
    if (send && (c->hlist[1] || c->genus == CTB_GENUS_UNREG)) remote.push_back(c);
  }
  if (!remote.empty()) peerdbl::send_blocks(remote);
}

void play(vn::Reader &in) {
  cmdtest::install_classes(cmdtest::standard_classes());
  vqp_install_hooks();
  cmdtest::Session client(22, LCCB_F_SCOPE_PD), peer(22, LCCB_F_SCOPE_PD);
  peer.lc.socket = -1;
  peer.lc.sess_values[2] = 0xFF;  // ids split by their low byte
  const uint16_t ci = save_ptr_get_index(&idxctrl_log_conn_cb, &client.lc);
  const uint16_t pi = save_ptr_get_index(&idxctrl_log_conn_cb, &peer.lc);
  std::vector<Made> made;
  {
    peerdbl::PeerDouble peers;
    peers.peer_domain(5, 2);
    std::vector<cmd_trkng_blk_t *> regs = {
        registration(&client.lc, made, SCOPE_PD | RT_NODES),
        registration(&client.lc, made, SCOPE_PD | RT_PEER_DOMAINS),
        registration(&client.lc, made, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL),
    };
    // A peer's registrations here, by the ids its broker gave (their registering blocks).
    std::vector<cmd_trkng_blk_t *> served;
    for (uint32_t id : {1u, 2u}) {
      cmd_trkng_blk_t *c = registration(&peer.lc, made, SCOPE_PD | RT_NODES);
      reg_table_put(&peer.lc, id, c->index);
      served.push_back(c);
      regs.push_back(c);
    }
    // Each block's index and sequence as made: a block an unregister freed is never read again.
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (cmd_trkng_blk_t *r : regs) ids.emplace_back(r->index, r->seq);
    uint8_t op;
    for (int steps = 0; steps < 48 && in.u8(op); ++steps) {
      uint8_t a = 0, b = 0, n = 0;
      in.u8(a) && in.u8(b) && in.u8(n);
      cmd_trkng_blk_t *c = regs[a % 3];
      if (!(c->flags & CTB_F_REGISTERED)) continue;
      std::vector<vn_resource_handle_t> hs;
      for (uint32_t i = 0; i < n % 6u; ++i) {
        uint8_t node = 0, id = 0;
        in.u8(node) && in.u8(id);
        hs.push_back(handle(node, id));
      }
      const uint64_t from = peerdbl::PeerDouble::node_id(0, b % 6);
      switch (op % 12) {
        case 0: {  // a match answer of code b
          const int code = b % 12;
          if (code >= 1 && code <= 4) {
            reg_add_refresh_event_rsrc_handles(c, hs.data(), static_cast<uint32_t>(hs.size()), code, op >> 4, from);
          } else if ((code == 5 || code == 8 || code == 10) && !hs.empty()) {
            std::vector<rsrc_handle_cb_t *> recs;
            for (const auto &h : hs)
              if (rsrc_handle_cb_t *r = rh_find(&h)) recs.push_back(r);
            if (!recs.empty())
              reg_remove_from_event_rsrc_list(c, recs.data(), static_cast<uint32_t>(recs.size()),
                                              code == 5 ? 1 : code == 8 ? 0 : 5);
          }
          break;
        }
        case 1: {  // a node error
          static const uint32_t errors[] = {0x40011, 0x40015, 0x40017};
          reg_node_error(c, static_cast<uint16_t>(b % 7), errors[op % 3], (op >> 4) % 3);
          break;
        }
        case 2: {  // a level error for the message's entries (raw bytes)
          std::vector<uint8_t> entries(static_cast<size_t>(n % 5) * 24);
          in.bytes(entries.data(), entries.size()) || in.skip(in.remaining());
          reg_node_dfl_error(c, static_cast<uint16_t>(b % 6), (c->flags & RT_PEER_DOMAINS) ? 0x4001C : 0x4001B,
                             entries.data(), n % 5);
          break;
        }
        case 3: {
          static const int reasons[] = {4, 5, 6, 9};
          reg_delete_from_erl(c, reasons[op % 4], b % 6, 0xFFFF, from);
          break;
        }
        case 4:
          reg_remove_node_rh_from_event_rsrc_list(0, static_cast<uint16_t>(b % 6), from, op % 3);
          break;
        case 5:
          reg_scan_event_rsrc_list_for_send(0, c, static_cast<uint16_t>(1 + b % 5), 0);
          break;
        case 6: {  // an unregister or partial unregister from the peer: raw body words
          uint8_t body[24] = {24};
          in.bytes(body + 4, 20) || in.skip(in.remaining());
          const uint8_t genus = (op & 0x10) ? static_cast<uint8_t>(CTB_GENUS_UNREG) : kGenusPunreg;
          cmd_trkng_blk_t *p = peer_command(&peer.lc, genus, body, sizeof body, hs);
          run_local(p, genus == CTB_GENUS_UNREG ? cmd_unreg : cmd_punreg);
          for (size_t i = 0; i < served.size(); ++i)
            if (served[i] && ctb_find(ids[3 + i].first, ids[3 + i].second) != served[i]) served[i] = nullptr;
          break;
        }
        case 7: {  // a select-and-monitor start or stop from the peer
          uint8_t body[32] = {32};
          in.bytes(body + 4, 28) || in.skip(in.remaining());
          cmd_trkng_blk_t *p = peer_command(&peer.lc, (op & 0x10) ? kGenusSami : kGenusUnsami, body, sizeof body, {});
          run_local(p, (op & 0x10) ? cmd_sami : cmd_unsami);
          break;
        }
        case 8:  // the router's remote pass, then delivery (a node maybe down)
          settle(true, made, regs);
          peers.send({static_cast<uint16_t>(b % 7)});
          break;
        case 9:  // the domain's level rises; a node joins
          c->func_level = static_cast<uint16_t>(b % 4);
          cmdu_redrive_SR_global_regs(static_cast<uint16_t>(n % 4), static_cast<uint16_t>(b % 5));
          break;
        case 10:
          cmdu_reg_to_new_nodes(0, static_cast<uint16_t>(1 + b % 5), op & 0x10);
          break;
        default:
          peerdbl::run_sched();
          break;
      }
      for (size_t i = 0; i < regs.size(); ++i)
        if (ctb_find(ids[i].first, ids[i].second) == regs[i]) check(regs[i]);
    }
    peers.send();
    while (peerdbl::run_sched()) {
    }
    settle(false, made, regs);
    for (const Made &m : made) {
      if (ctb_find(m.index, m.seq) != m.ctb) continue;
      cmd_trkng_blk_t *c = m.ctb;
      if (c->genus == CTB_GENUS_EVENT_REG && c->genus_blk) block_kit::drop_registration(c);
      else block_kit::unlink_registration(c);
      cmdtest::free_block(c);
    }
    peers.send();
  }
  reg_table_free(&peer.lc);
  remove_ptr_for_index(&idxctrl_log_conn_cb, ci);
  remove_ptr_for_index(&idxctrl_log_conn_cb, pi);
  cmdtest::reset_recording();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  peer_fuzz_setup();
  vn::Reader in(data, size, vn::host_order());
  play(in);
  return 0;
}
