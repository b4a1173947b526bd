// kvqd's processing of commands (kind 1) and rejects (kind 4) from peers, through its read
// handler over a double of the messaging library. The input is a series of (control byte,
// 2-byte length, bytes) entries. Control bits 0-1: 0 the bytes are a command message's payload,
// cut into packets where bits 4-7 say; 1 they are a reject's payload, whose named block is
// replaced by one of ours to node 3 when bit 3 is set; 2 they are a whole packet. Bit 2 writes
// the headers in the other byte order; bit 3 on a command first sends a command of ours to
// node 3. Whatever came is routed (or freed), answered and sent; nothing may end the daemon,
// and every block routed must belong to the sending node's connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci.h"
#include "kvqd_pci_cmd.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_session.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "pci_kit.h"
#include "prm_double.h"
#include "vn/bytes.h"

namespace {

prmdbl::Library lib;
struct Made {
  cmd_trkng_blk_t *ctb;
  uint32_t index, seq;
};
std::vector<Made> ours_made;

constexpr vn::Order kHost = vn::host_order();
constexpr vn::Order kForeign = kHost == vn::Order::little ? vn::Order::big : vn::Order::little;

struct Setup {
  cmdtest::TestDomain sr;
  std::vector<std::string> names;
  cmdtest::Session *client = nullptr;
  Setup() {
    pcikit::wire_engine();
    pcikit::install_peer_domain(sr, names, 4, 2);
    client = new cmdtest::Session(22, LCCB_F_SCOPE_PD);
  }
};

void install() {
  pci_reset();
  prmdbl::install(lib);
  pci_init_prm_SR();
}

std::vector<uint8_t> header(vn::Order o, uint8_t kind, uint16_t no, uint16_t count, size_t payload) {
  vn::Writer w(o);
  w.reserve(48);
  w.u8(1).u8(o == vn::Order::big ? 1 : 2).u8(1).u8(kind).u32(0x4242).u64(9).u32(7);
  w.u16(no).u16(count).u32(static_cast<uint32_t>(payload)).u16(0).u16(0).u16(0).zeros(14);
  return w.take();
}

// A command of ours to node 3, in flight: its block's index and sequence number.
std::pair<uint32_t, uint32_t> our_command(Setup &s) {
  cmd_trkng_blk_t *b = peerdbl::make_block(&s.client->lc, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 64, 1, 14, 4);
  b->flags |= CTB_F_SINGLE_NODE;
  b->select_data = reinterpret_cast<void *>(uintptr_t{3});
  ours_made.push_back({b, b->index, b->seq});
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->item = b;
  ++b->refs;
  cmd_send_cmds(e);
  auto *smb = static_cast<send_msg_blk_t *>(b->smb_next);
  if (!smb || reinterpret_cast<void *>(smb) == &b->smb_next) return {0, 0};
  return {smb->index, smb->seq};
}

// What came is routed nowhere: the blocks go, the answers are packed and sent, sent packets
// settle.
void settle() {
  for (cmd_trkng_blk_t *c : peerdbl::take_routed()) {
    if (c->session && c->session->socket < 0 && c->session != pci_peer_conn(0, 3)) __builtin_trap();
    cmdtest::free_block(c);
  }
  auto *lc = static_cast<log_conn_cb_t *>(response_queue.head);
  response_queue.head = response_queue.tail = nullptr;
  for (log_conn_cb_t *next; lc; lc = next) {
    next = lc->rspq_next;
    lc->rspq_next = nullptr;
    lc->flags &= ~LCCB_F_RSPQ;
    if (lc->socket < 0) pci_packet_rsp(lc);
    else if (lc->reply_cur) free_xcb(lc->reply_cur), lc->reply_cur = nullptr;
  }
  pci_send_to_node();
  prmdbl::settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  install();
  vn::Reader in(data, size);
  std::pair<uint32_t, uint32_t> ours{0, 0};
  while (!in.empty()) {
    uint8_t c = 0;
    uint16_t len = 0;
    if (!in.u8(c) || !in.u16(len)) break;
    if (len > in.remaining()) len = static_cast<uint16_t>(in.remaining());
    std::vector<uint8_t> bytes(in.current(), in.current() + len);
    in.skip(len);
    const vn::Order o = (c & 4) ? kForeign : kHost;
    switch (c & 3) {
      case 0: {
        if (c & 8) ours = our_command(setup);
        const size_t cut = bytes.size() * ((c >> 4) & 15) / 16;
        std::vector<std::vector<uint8_t>> parts;
        if (cut && cut < bytes.size() && cut <= 4024 && bytes.size() - cut <= 4024) {
          parts.emplace_back(bytes.begin(), bytes.begin() + static_cast<long>(cut));
          parts.emplace_back(bytes.begin() + static_cast<long>(cut), bytes.end());
        } else if (bytes.size() <= 4024) {
          parts.push_back(bytes);
        } else {
          parts.emplace_back(bytes.begin(), bytes.begin() + 4024);
          parts.emplace_back(bytes.begin() + 4024, bytes.end());
        }
        for (size_t i = 0; i < parts.size(); ++i) {
          std::vector<uint8_t> p = header(o, 1, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(parts.size()),
                                          parts[i].size());
          p.insert(p.end(), parts[i].begin(), parts[i].end());
          lib.inbox.push_back({3, std::move(p)});
        }
        break;
      }
      case 1: {
        bytes.resize(16);
        if ((c & 8) && ours.first) {
          vn::Writer w(o);
          w.u32(ours.first).u32(ours.second);
          std::memcpy(bytes.data() + 4, w.data().data(), 8);
        }
        std::vector<uint8_t> p = header(o, 4, 1, 1, bytes.size());
        p.insert(p.end(), bytes.begin(), bytes.end());
        lib.inbox.push_back({3, std::move(p)});
        break;
      }
      default:
        lib.inbox.push_back({3, std::move(bytes)});
    }
    prmdbl::receive_all();
    settle();
  }
  // Our commands still waiting are let go.
  for (const Made &m : ours_made)
    if (ctb_find(m.index, m.seq) == m.ctb) cmdtest::free_block(m.ctb);
  ours_made.clear();
  settle();
  cmdtest::reset_recording();
  return 0;
}
