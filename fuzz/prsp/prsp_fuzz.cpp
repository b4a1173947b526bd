// kvqd's processors of peer answers against live blocks: a client's class-level command to
// nodes 1, 3 and 4, a resource-level one to two resources of node 3, a batch of three to node 4,
// a registration's messages to every node, and a registration of this node's client that went
// to node 3. The input is a series of (control byte, 2-byte length, bytes) entries: the control
// byte picks the answering node, kind 2 or 3, the responder's byte order, and whether the
// answer is made to name one of the live blocks (the first data byte picks which and how the
// records are cut into packets). Nothing may end the daemon; every record is parsed once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rsp.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_reg.h"
#include "kvqd_sched.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "pci_kit.h"
#include "peer_double.h"
#include "prm_double.h"
#include "vn/bytes.h"

namespace {

prmdbl::Library lib;

struct Setup {
  cmdtest::Session session{22, LCCB_F_SCOPE_PD};
  cmdtest::TestDomain sr;
  std::vector<std::string> names;
  Setup() {
    pcikit::wire_engine();
    pcikit::install_peer_domain(sr, names, 4, 2);
  }
};

void install() {
  pci_reset();
  pci_rsp_reset();
  prmdbl::install(lib);
}

struct Live {
  std::vector<cmd_trkng_blk_t *> blocks;
  std::vector<std::pair<uint32_t, uint32_t>> keys;  // index, sequence of every block answered
  std::vector<std::pair<uint32_t, uint32_t>> ids;   // the tracking blocks made
  cmd_trkng_blk_t *reg = nullptr;
};

cmd_trkng_blk_t *to_node(cmd_trkng_blk_t *c, uint16_t n) {
  c->flags |= CTB_F_SINGLE_NODE;
  c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
  return c;
}

Live make_live(log_conn_cb_t *lc) {
  Live l;
  const uint32_t f = SCOPE_PD | RT_NODES;
  l.blocks.push_back(peerdbl::make_block(lc, f | CTB_F_CLASS_LEVEL, 64, 1, 9, CTB_GENUS_DIRECT));
  cmd_trkng_blk_t *h = to_node(peerdbl::make_block(lc, f, 64, 1, 38, CTB_GENUS_DIRECT), 3);
  const vn_resource_handle_t rhs[] = {peerdbl::on_node(3, 1), peerdbl::on_node(3, 2)};
  cmdu_assign_rsrc_hndls(h, rhs, 2);
  l.blocks.push_back(h);
  l.blocks.push_back(to_node(peerdbl::make_group(lc, 3, f | CTB_F_CLASS_LEVEL, 9), 4));
  l.blocks.push_back(peerdbl::make_block(lc, f, 64, 1, 3, CTB_GENUS_EVENT_REG));
  for (cmd_trkng_blk_t *b : l.blocks) l.ids.push_back({b->index, b->seq});
  lib.out.clear();
  peerdbl::send_blocks(l.blocks);
  pci_send_to_node();
  for (const prmdbl::Out &o : lib.out) {
    auto *s = static_cast<send_msg_blk_t *>(static_cast<xmit_cb_t *>(o.tag)->owner);
    l.keys.push_back({s->index, s->seq});
  }
  prmdbl::settle();
  // A registration of this node's client, its messages gone to node 3.
  cmd_trkng_blk_t *r = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT | f | CTB_F_REGISTERED, "C");
  r->session = lc;
  r->genus = CTB_GENUS_EVENT_REG;
  r->class_id = cmdtest::C_FS;
  r->version = 22;
  r->targets[0].cmd_code = 3;
  event_reg_t *er = reg_new_event_reg(r, nullptr, nullptr);
  add_node_to_reg_nlm(&er->nodes, 3, ER_F_TARGETS);
  l.reg = r;
  l.blocks.push_back(r);
  l.keys.push_back({r->index, r->seq});
  l.ids.push_back({r->index, r->seq});
  return l;
}

// Makes every record of a kind-2 payload (in order o) name the block picked.
void aim_records(std::vector<uint8_t> &p, vn::Order o, uint32_t index, uint32_t seq) {
  size_t at = 0;
  while (at + 8 <= p.size()) {
    const uint32_t len = vn::load_u32(p.data() + at, o);
    const size_t rec = at + 8;
    if (len < 56 || len > p.size() - rec) break;
    const uint32_t toff = vn::load_u32(p.data() + rec + 52, o);
    if (toff <= len - 24 && toff >= 56) {
      vn::store_u32(p.data() + rec + toff, index, o);
      vn::store_u32(p.data() + rec + toff + 4, seq, o);
    }
    if (vn::load_u32(p.data() + rec + 4, o) & (1u << 29)) vn::store_u32(p.data() + rec + 16, index, o);
    at = rec + len;
  }
}

std::vector<uint8_t> header(uint8_t kind, uint16_t no, uint16_t count, uint32_t payload, uint16_t loff, uint16_t lcount) {
  kvqd::peer::PeerHdr h;
  h.kind = kind;
  h.seq = 1;
  h.pkt_no = no;
  h.pkt_count = count;
  h.payload_len = payload;
  h.list_off = loff;
  h.list_count = lcount;
  return kvqd::peer::put_header(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  install();
  Live live = make_live(&setup.session.lc);
  static const uint32_t nodes[] = {1, 3, 4, 3};
  const int other = vn::host_order() == vn::Order::little ? 1 : 2;
  vn::Reader in(data, size);
  while (!in.empty()) {
    uint8_t c = 0, sel = 0;
    uint16_t len = 0;
    if (!in.u8(c) || !in.u16(len) || !in.u8(sel)) break;
    if (len > in.remaining()) len = static_cast<uint16_t>(in.remaining());
    std::vector<uint8_t> bytes(in.current(), in.current() + len);
    in.skip(len);
    const uint32_t node = nodes[c & 3];
    const int cnv = (c & 0x8) ? other : 0;
    const auto &key = live.keys[sel % live.keys.size()];
    std::vector<std::vector<uint8_t>> packets;
    if (!(c & 0x4)) {
      const vn::Order o = cnv == 1 ? vn::Order::big : cnv == 2 ? vn::Order::little : vn::host_order();
      if (c & 0x10) aim_records(bytes, o, key.first, key.second);
      const size_t chunk = 16 + (sel >> 3) * 128u;
      size_t at = 0;
      do {
        const size_t n = std::min(chunk, bytes.size() - at);
        packets.push_back(header(2, 0, 0, static_cast<uint32_t>(n), 0, 0));
        packets.back().insert(packets.back().end(), bytes.begin() + at, bytes.begin() + at + n);
        at += n;
      } while (at < bytes.size());
      const uint32_t before = pci_rsp_stats.records;
      rcv_response(node, 0, packets, cnv);
      if (pci_rsp_stats.records - before > bytes.size() / 88) __builtin_trap();  // each record takes 8 + 80 bytes
    } else {
      // The answer (24 bytes) and what follows; the list offset and count from the first bytes.
      if (bytes.size() < 28) bytes.resize(28);
      uint16_t loff = 0, lcount = 0;
      std::memcpy(&loff, bytes.data() + 24, 2);
      std::memcpy(&lcount, bytes.data() + 26, 2);
      if (c & 0x10) {
        vn::store_u32(bytes.data() + 4, key.first, vn::host_order());
        vn::store_u32(bytes.data() + 8, key.second, vn::host_order());
      }
      const uint32_t plen = (c & 0x20) ? static_cast<uint32_t>(bytes.size()) : 24;
      packets.push_back(header(3, 1, (c & 0x40) ? 2 : 1, plen, loff % 4096, lcount % 256));
      packets.back().insert(packets.back().end(), bytes.begin(), bytes.end());
      if (c & 0x40) {
        packets.push_back(header(3, 2, 2, 0, 48, static_cast<uint16_t>(bytes.size() / 20)));
        packets.back().insert(packets.back().end(), bytes.begin(), bytes.end());
      }
      rcv_sami_response(node, 0, packets, cnv);
    }
  }
  pci_send_to_node();
  vqp_complete_response_queue();
  // Blocks re-issued or redirected by an answer, then the ones made here.
  std::vector<std::pair<uint32_t, uint32_t>> all = live.ids;
  for (cmd_trkng_blk_t *b : peerdbl::take_routed()) all.push_back({b->index, b->seq});
  for (const auto &[index, seq] : all) {
    cmd_trkng_blk_t *b = ctb_find(index, seq);
    if (!b) continue;
    if (b == live.reg) reg_free_event_reg(b);
    cmdtest::free_block(b);
  }
  while (peerdbl::run_sched()) {
  }
  cmdtest::reset_recording();
  return 0;
}
