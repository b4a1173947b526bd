// Commands from peers through kvqd's read handler over a double of the messaging library: the
// command rebuilt as a block of the peer's connection (packets cut anywhere, in either byte
// order), the checks of what the peer sent, rejects both ways, and the peer's answers packed
// into response messages. The command messages are written here from the packet format.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_domain.h"
#include "kvqd_mnpd.h"
#include "kvqd_env.h"
#include "kvqd_pci.h"
#include "kvqd_pci_cmd.h"
#include "kvqd_pcdef.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_later.h"
#include "kvqd_routg.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_engine_later.h"
#include "kvqd_sami.h"
#include "kvqd_sched.h"
#include "kvqd_session.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "vn/bytes.h"
#include "vn/cdef.h"
#include "vn/sec_mal.h"
#include "kvqd_secthr.h"
#include "vn_e2e.h"
#include "block_kit.h"
#include "pci_kit.h"
#include "prm_double.h"

using cmdtest::replies;
using prmdbl::Out;

namespace {

// ---- a peer's command, written from the packet format ---------------------------------------------

constexpr vn::Order kHost = vn::host_order();
constexpr vn::Order kForeign = kHost == vn::Order::little ? vn::Order::big : vn::Order::little;

// The protocol's locale block as a peer of order `o` writes it (its first and its third to
// ninth words in that order; version and count bytes): every form names `name`.
std::vector<uint8_t> locale_block(vn::Order o, const std::string &name) {
  vn::Writer w(o);
  w.u32(0x564E4C49u).u8(0).u8(1).u8(0).u8(7);
  for (int i = 0; i < 7; ++i) w.u32(36);
  w.bytes(name.c_str(), name.size() + 1);
  w.align(8);
  return w.take();
}

// Credentials: the five words, the identity area, the token part.
std::vector<uint8_t> credentials(vn::Order o, const std::string &id, const std::string &token,
                                 uint32_t w3 = 0, int32_t w4 = -1) {
  const uint32_t area = static_cast<uint32_t>(id.size() + 1);
  const uint32_t part1 = (20 + area + 7) & ~7u, part2 = (12 + static_cast<uint32_t>(token.size()) + 7) & ~7u;
  vn::Writer w(o);
  w.u32(part1 + part2).u32(1).u32(0).u32(w3).u32(w4 < 0 ? area : static_cast<uint32_t>(w4));
  w.bytes(id.c_str(), area);
  w.zeros(part1 - 20 - area);
  w.u32(part2).u32(2).u32(static_cast<uint32_t>(token.size()));
  w.bytes(token.data(), token.size());
  w.zeros(part1 + part2 - w.size());
  return w.take();
}

// A manager command group of one or more commands (0x4013 get attributes of `attr`, or a
// select enumerate of `select`).
std::vector<uint8_t> get_attrs(vn::Order o, uint32_t attr) {
  vn::Writer w(o);
  w.u32(16).u16(0x4013).u16(0).u32(1).u32(attr);
  return w.take();
}
std::vector<uint8_t> enumerate(vn::Order o, const std::string &select) {
  vn::Writer w(o);
  const uint32_t len = (8 + static_cast<uint32_t>(select.size()) + 1 + 7) & ~7u;
  w.u32(len).u16(0x4007).u16(0);
  w.bytes(select.c_str(), select.size() + 1);
  w.zeros(len - w.size());
  return w.take();
}
// A group as the sender's command layer makes one: the 64-byte header, the locale block at 64,
// the commands one behind the other from the offset at 56.
std::vector<uint8_t> group(vn::Order o, const std::vector<std::vector<uint8_t>> &cmds) {
  const std::vector<uint8_t> loc = locale_block(o, "en_US");
  const uint32_t first = 64 + static_cast<uint32_t>(loc.size());
  uint32_t total = first;
  for (const auto &c : cmds) total += static_cast<uint32_t>(c.size());
  vn::Writer w(o);
  w.u32(total + 0x02000000u).u32(0).u32(0).u32(0).u32(0).u32(static_cast<uint32_t>(cmds.size()));
  w.u32(0).u32(static_cast<uint32_t>(loc.size())).u32(0xFFFFFFFFu).u32(0).u32(64).u32(0).u32(0).u32(0);
  w.u32(first).u32(0);
  w.bytes(loc.data(), loc.size());
  for (const auto &c : cmds) w.bytes(c.data(), c.size());
  return w.take();
}

struct Cmd {
  uint16_t class_id = cmdtest::C_FS;
  uint16_t flags = 0x2408;  // class level, routed by nodes, peer-domain scope
  uint8_t genus = 4;
  uint8_t version = 22;
  std::vector<uint8_t> locale = locale_block(kHost, "en_US");
  std::vector<uint8_t> cred;
  std::vector<uint16_t> codes = {14};
  std::vector<uint8_t> data;
  // Overrides of header words, to make a peer lie.
  int64_t count = -1, codes_len = -1, words = 4;
  uint16_t loc_off = 32;
};

std::vector<uint8_t> body(const Cmd &c, vn::Order o) {
  const uint32_t n = static_cast<uint32_t>(c.codes.size());
  const uint32_t l3 = (2 * n + 7) & ~7u;
  vn::Writer w(o);
  w.u16(c.class_id).u16(c.flags).u8(c.genus).u8(c.version).u16(c.loc_off);
  w.u32(c.count < 0 ? n : static_cast<uint32_t>(c.count)).u32(static_cast<uint32_t>(c.words));
  w.u32(static_cast<uint32_t>(c.locale.size())).u32(static_cast<uint32_t>(c.cred.size()));
  w.u32(c.codes_len < 0 ? l3 : static_cast<uint32_t>(c.codes_len)).u32(static_cast<uint32_t>(c.data.size()));
  w.bytes(c.locale.data(), c.locale.size());
  w.bytes(c.cred.data(), c.cred.size());
  for (uint16_t code : c.codes) w.u16(code);
  w.zeros(l3 - 2 * n);
  w.bytes(c.data.data(), c.data.size());
  return w.take();
}

// The body cut at the given payload sizes (the rest in the last packet), with handle entries
// behind the last chunk.
std::vector<std::vector<uint8_t>> packets(const std::vector<uint8_t> &b, vn::Order o, std::vector<size_t> cuts,
                                          uint32_t seq = 0x5151, uint32_t index = 0x77,
                                          const std::vector<vn_resource_handle_t> &handles = {}) {
  std::vector<std::vector<uint8_t>> chunks;
  size_t at = 0;
  for (size_t k : cuts) {
    chunks.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + k));
    at += k;
  }
  chunks.emplace_back(b.begin() + static_cast<long>(at), b.end());
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    vn::Writer w(o);
    w.u8(1).u8(o == vn::Order::big ? 1 : 2).u8(1).u8(1).u32(seq).u64(0x0102030405060708ull).u32(index);
    w.u16(static_cast<uint16_t>(i + 1)).u16(static_cast<uint16_t>(chunks.size()));
    w.u32(static_cast<uint32_t>(chunks[i].size()));
    const uint16_t hoff = last && !handles.empty() ? static_cast<uint16_t>(48 + chunks[i].size()) : 0;
    w.u16(hoff).u16(last ? static_cast<uint16_t>(handles.size()) : 0).u16(0).zeros(14);
    w.bytes(chunks[i].data(), chunks[i].size());
    if (last)
      for (const vn_resource_handle_t &h : handles) {
        vn::Writer e(o);
        e.u16(vn_rh_half(&h, 0)).u16(vn_rh_half(&h, 1));
        for (uint32_t x : h.id) e.u32(x);
        w.bytes(e.data().data(), 20);
        w.u16(0).u16(0);
      }
    out.push_back(w.take());
  }
  return out;
}

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  vn::Reader(b, kHost).peek_at(off, v);
  return v;
}
uint16_t u16_at(const std::vector<uint8_t> &b, size_t off) {
  uint16_t v = 0;
  vn::Reader(b, kHost).peek_at(off, v);
  return v;
}

// What a routed block holds.
struct Seen {
  uint8_t genus = 0;
  uint16_t class_id = 0;
  uint32_t flags = 0, flags2 = 0, origin_index = 0, origin_seq = 0;
  std::vector<uint16_t> codes;
  std::string locale, identity;
  std::vector<std::vector<uint8_t>> slots;
  std::vector<uint8_t> kept;  // the locale block (a direct command: its group's) the block keeps
  uint32_t handles = 0;
  bool operator==(const Seen &o) const {
    return genus == o.genus && class_id == o.class_id && flags == o.flags && flags2 == o.flags2 &&
           origin_index == o.origin_index && origin_seq == o.origin_seq && codes == o.codes && locale == o.locale &&
           identity == o.identity && slots == o.slots && kept == o.kept && handles == o.handles;
  }
};

class Pcmd : public pcikit::Fixture {
 public:
  prmdbl::Library lib;
  uint16_t saved_max = 0;

  void SetUp() override {
    pci_reset();
    pcmd_reset();
    prmdbl::install(lib);
    wire();
    saved_max = CDB_max_class_id;
    peer_domain(4, 2);
    pci_init_prm_SR();
  }
  void TearDown() override {
    drain();
    flush_replies();
    pci_send_to_node();
    prmdbl::settle();
    CDB_max_class_id = saved_max;
    unwire();
  }
  log_conn_cb_t *peer(uint16_t node = 3) { return pci_peer_conn(0, node); }
  void deliver(const std::vector<std::vector<uint8_t>> &pkts, uint32_t token = 3) {
    for (const auto &p : pkts) lib.inbox.push_back({token, p});
    prmdbl::receive_all();
  }
  // The blocks routing_queue holds, read and then freed.
  std::vector<Seen> drain() {
    std::vector<Seen> out;
    for (cmd_trkng_blk_t *c : peerdbl::take_routed()) {
      Seen s;
      s.genus = c->genus;
      s.class_id = c->class_id;
      s.flags = c->flags;
      s.flags2 = c->flags2;
      s.origin_index = c->origin_index;
      s.origin_seq = c->origin_seq;
      for (uint32_t t = 0; t < c->target_count; ++t) s.codes.push_back(c->targets[t].cmd_code);
      s.locale = c->locale ? c->locale : "";
      s.kept.assign(c->cmd, c->cmd + c->cmd_len);
      if (c->identity) {
        const auto *rec = static_cast<const char *>(c->identity);
        s.identity = rec + 20;
      }
      for (uint32_t k = 0; c->cmd_buf && k < c->cmd_buf->slots_used; ++k) {
        const auto *b = static_cast<const uint8_t *>(c->cmd_buf->slots[k].buf);
        s.slots.emplace_back(b, b + c->cmd_buf->slots[k].length);
      }
      if (auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0])) s.handles = l->used;
      out.push_back(std::move(s));
      cmdtest::free_block(c);
    }
    return out;
  }
  // The reply step: the peer connections' replies become response messages.
  // (The kit's client sessions stay queued: the kit reads their replies.)
  void flush_replies() {
    auto *lc = static_cast<log_conn_cb_t *>(response_queue.head);
    response_queue.head = response_queue.tail = nullptr;
    std::vector<log_conn_cb_t *> keep;
    for (log_conn_cb_t *next; lc; lc = next) {
      next = lc->rspq_next;
      lc->rspq_next = nullptr;
      if (lc->socket >= 0) {
        keep.push_back(lc);
        continue;
      }
      lc->flags &= ~LCCB_F_RSPQ;
      cci_send_rsp(lc);
    }
    for (log_conn_cb_t *k : keep) {
      if (response_queue.tail) static_cast<log_conn_cb_t *>(response_queue.tail)->rspq_next = k;
      else response_queue.head = k;
      response_queue.tail = k;
    }
  }
  // Kind-2 and kind-4 messages handed to the library since the last look.
  std::vector<Out> taken(uint8_t kind) {
    pci_send_to_node();
    std::vector<Out> o;
    for (const Out &p : lib.out)
      if (p.kind() == kind) o.push_back(p);
    prmdbl::settle();
    return o;
  }
  Cmd get_attrs_cmd(vn::Order o) {
    Cmd c;
    c.locale = locale_block(o, "en_US");
    c.data = group(o, {get_attrs(o, 0)});
    return c;
  }
  // A command of ours (this node's client's block) to node 3: the command messages it left as.
  std::vector<Out> send_to_node3(cmd_trkng_blk_t *b) {
    b->flags |= CTB_F_SINGLE_NODE;
    b->select_data = reinterpret_cast<void *>(uintptr_t{3});
    cmd_send_cmds(static_cast<gen_q_elem_t *>(block_kit::element(b)));
    return taken(1);
  }
  // What came runs through this node's routing and command processing; the answers that leave
  // for peers.
  std::vector<Out> run_here() {
    auto *e = static_cast<gen_q_elem_t *>(routing_queue.head);
    routing_queue.head = routing_queue.tail = nullptr;
    rtg_route_cmds(e);
    vqp_complete_response_queue();
    flush_replies();
    return taken(2);
  }
};

// A reject of node 3 (kind 4, message sequence `msg`) naming our block `index`/`seq`.
std::vector<uint8_t> reject_packet(uint32_t reason, uint32_t index, uint32_t seq, uint8_t genus, uint32_t msg) {
  vn::Writer w(kHost);
  w.u8(1).u8(kHost == vn::Order::big ? 1 : 2).u8(1).u8(4).u32(msg).u64(1).u32(5).u16(1).u16(1).u32(16);
  w.zeros(20).u32(reason).u32(index).u32(seq).u16(cmdtest::C_FS).u8(genus).u8(0);
  return w.take();
}

// A reject this node sent: its reason, the sender's reply address, the class and genus.
void expect_reject(const Out &rej, uint32_t reason, uint32_t index, uint32_t seq, uint16_t class_id) {
  EXPECT_EQ(u32_at(rej.bytes, 48), reason);
  EXPECT_EQ(u32_at(rej.bytes, 52), index);
  EXPECT_EQ(u32_at(rej.bytes, 56), seq);
  EXPECT_EQ(u16_at(rej.bytes, 60), class_id);
  EXPECT_EQ(rej.bytes[62], 4);
}

// The first record of a response message, and the reply address its trailer carries.
std::vector<uint8_t> first_record(const std::vector<uint8_t> &p) {
  const uint32_t len = u32_at(p, 48);
  return std::vector<uint8_t>(p.begin() + 56, p.begin() + 56 + len);
}
std::pair<uint32_t, uint32_t> reply_address(const std::vector<uint8_t> &rec) {
  const uint32_t t = u32_at(rec, 52);
  return {u32_at(rec, t), u32_at(rec, t + 4)};
}

// A set-attributes manager command (0x4014) with no attribute.
std::vector<uint8_t> set_attrs(vn::Order o) {
  vn::Writer w(o);
  w.u32(24).u16(0x4014).u16(0).u32(24).u32(0).u32(0).u32(0);
  return w.take();
}

// The security layer ready to take tokens for the test's length.
struct TokensTaken {
  char stand_in[16] = {};
  sec_token_t saved = server_token;
  TokensTaken() { server_token = reinterpret_cast<sec_token_t>(stand_in); }
  ~TokensTaken() { server_token = saved; }
};

// ---- the connection index ---------------------------------------------------------------------------

// A peer's session is in the connection index with the client sessions, each under its own
// index, and leaves it when its connection closes: at once, even while its replies wait on the
// response queue and the record itself stays for the reply step.
TEST_F(Pcmd, PeerSessionsAreInTheConnectionIndexWhileTheirConnectionLasts) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "replies waiting" : "nothing waiting");
    log_conn_cb_t *three = peer(3), *four = peer(4);
    const uint32_t i3 = three->index, u3 = three->unique;
    EXPECT_NE(i3, four->index);
    EXPECT_EQ(cci_find_conn(i3, u3), three);
    EXPECT_EQ(cci_find_conn(four->index, four->unique), four);
    if (queued) {  // as a reply being made leaves it: after a command, which readied the connection
      pcmd_conn_ready(three);
      three->rspq_next = nullptr;
      response_queue.head = response_queue.tail = three;
      three->flags |= LCCB_F_RSPQ;
    }
    pci_close_peer_conn(3);
    EXPECT_EQ(cci_find_conn(i3, u3), nullptr);
    EXPECT_EQ(cci_find_conn(four->index, four->unique), four) << "the other peer stays";
    if (queued) {
      ASSERT_EQ(response_queue.head, three);
      flush_replies();  // the reply step frees the closed record
    }
    EXPECT_EQ(pci_peer_conn_find(0, 3), nullptr);
    const uint32_t i4 = four->index, u4 = four->unique;
    pci_close_peer_conn(4);
    EXPECT_EQ(cci_find_conn(i4, u4), nullptr);
  }
}

// Resources undefined here leave a peer's registration by handle on the registering node: this
// node tells it, naming its registering block, as the walk over every session finds it.
TEST_F(Pcmd, APeersRegistrationHearsOfItsResourcesUndefinedHere) {
  log_conn_cb_t *lc = peer(3);
  // The registering block as the peer's command left it: its id at 12, its sequence at 20.
  cmd_trkng_blk_t *c = made(alloc_ctb(1, nullptr, 0, nullptr, SCOPE_PD | RT_NODES, "C"));
  c->session = lc;
  c->class_id = cmdtest::C_FS;
  c->genus = CTB_GENUS_EVENT_REG;
  c->targets[0].cmd_code = 4;  // register by resource handles
  const uint32_t reg_index = 0x71, reg_seq = 0x72;
  xmit_cb_t *x = alloc_xcb(nullptr, 1, 48, 0);
  x->owner = c;
  x->slots_used = 1;
  x->slots[0].length = 48;
  std::memset(x->slots[0].buf, 0, 48);
  vn::store_u32(static_cast<uint8_t *>(x->slots[0].buf) + 12, reg_index, vn::host_order());
  vn::store_u32(static_cast<uint8_t *>(x->slots[0].buf) + 20, reg_seq, vn::host_order());
  c->cmd_buf = x;
  block_kit::record_registration(lc, c);
  static_cast<event_reg_t *>(c->genus_blk)->preds_used = 1;  // instances assigned
  const vn_resource_handle_t gone = peerdbl::on_node(2, 1);
  rsrc_class_rt_t *rt = class_rt(cmdtest::C_FS);
  rsrc_handle_cb_t *spare = rhcb_new();
  rh_find_or_insert(rt, &gone, &spare);
  if (spare) rhcb_free_spare(spare);
  cmdu_undefine_not(vqp_class(cmdtest::C_FS), reinterpret_cast<const uint8_t *>(&gone), 1);
  static_cast<event_reg_t *>(c->genus_blk)->preds_used = 0;
  std::vector<Out> told = taken(3);  // a match message
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].token, 3u);
  EXPECT_EQ(told[0].word(PEER_HDR_LEN), uint32_t(SAMI_OK));
  EXPECT_EQ(told[0].word(PEER_HDR_LEN + 4), reg_index);
  EXPECT_EQ(told[0].word(PEER_HDR_LEN + 8), reg_seq);
  EXPECT_EQ(told[0].word(PEER_HDR_LEN + 12), uint32_t(SAMI_MATCH_UNLINK));
  block_kit::drop_registration(c);
}

// ---- assembly -------------------------------------------------------------------------------------

// The node a peer's session names in its errors (a manager gone, a resource not here): in the
// peer domain this node, as every session of the domain; node 3 only asked.
TEST_F(Pcmd, APeerDomainSessionNamesThisNode) {
  log_conn_cb_t *lc = peer(3);
  ASSERT_NE(lc, nullptr);
  EXPECT_STREQ(lc->node_name, "n2");
}

// A command cut across packets at every byte, in both orders, is rebuilt once and the same way.
TEST_F(Pcmd, ACommandCutAnywhereIsAssembledOnce) {
  for (vn::Order o : {kHost, kForeign}) {
    SCOPED_TRACE(o == kHost ? "this node's order" : "the other order");
    Cmd c = get_attrs_cmd(o);
    c.cred = credentials(o, "alice@n3", "TOKEN-BYTES");
    c.codes = {14};
    const std::vector<uint8_t> b = body(c, o);
    deliver(packets(b, o, {}));
    std::vector<Seen> whole = drain();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].locale, "en_US");
    EXPECT_EQ(whole[0].identity, "UNAUTHENT") << "a token nothing verified gives no identity";
    EXPECT_EQ(whole[0].origin_index, 0x77u);
    EXPECT_EQ(whole[0].origin_seq, 0x5151u);
    ASSERT_EQ(whole[0].slots.size(), 2u);
    EXPECT_EQ(whole[0].slots[1], get_attrs(kHost, 0)) << "the manager command in this node's order";
    // The managers read the group's locale block, converted word by word into this node's order.
    const std::vector<uint8_t> host_block = locale_block(kHost, "en_US");
    EXPECT_EQ(whole[0].kept, host_block);
    ASSERT_GE(whole[0].slots[0].size(), 64 + host_block.size());
    EXPECT_EQ(u32_at(whole[0].slots[0], 28), host_block.size());
    EXPECT_EQ(std::vector<uint8_t>(whole[0].slots[0].begin() + 64, whole[0].slots[0].begin() + 64 + host_block.size()),
              host_block);
    // Every cut behind the command header (which packet 1 holds): inside the locale, the
    // credentials, the codes and the data.
    for (size_t cut = 32; cut < b.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      deliver(packets(b, o, {cut}));
      std::vector<Seen> got = drain();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0] == whole[0]);
    }
    // Three packets.
    deliver(packets(b, o, {40, 40}));
    std::vector<Seen> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == whole[0]);
  }
  EXPECT_EQ(pcmd_stats.bad, 0u);
}

// The code each command gets at the client's protocol version.
TEST_F(Pcmd, CodesFollowTheClientProtocolVersion) {
  struct Case {
    uint16_t wire;
    uint8_t version;
    uint16_t want;
  } cases[] = {
      {14, 17, 14}, {14, 19, 14}, {14, 20, 58}, {14, 22, 58},
      {15, 17, 15}, {15, 20, 59}, {32, 17, 32}, {32, 21, 60},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.wire) + " at " + std::to_string(k.version));
    Cmd c = get_attrs_cmd(kHost);
    c.codes = {k.wire};
    c.version = k.version;
    deliver(packets(body(c, kHost), kHost, {}));
    std::vector<Seen> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].codes, std::vector<uint16_t>{k.want});
  }
  // The first pair of a list in falling versions whose version is not above the client's.
  const vqp_peer_code_t list[] = {{22, 0, 60}, {18, 0, 40}, {16, 0, 30}, {0, 0, 0}};
  EXPECT_EQ(vqp_peer_code(list, 17, 9), 30);
  EXPECT_EQ(vqp_peer_code(list, 18, 9), 40);
  EXPECT_EQ(vqp_peer_code(list, 23, 9), 60);
}

// What the header says is checked against what came; such a message is counted, never run.
TEST_F(Pcmd, CountsAndLengthsThatDoNotFitAreDropped) {
  struct Case {
    const char *what;
    void (*edit)(Cmd &);
  } cases[] = {
      {"more commands than codes", [](Cmd &c) { c.count = 5; }},
      {"no command", [](Cmd &c) { c.count = 0; }},
      {"a huge count", [](Cmd &c) { c.count = 0x40000000; }},
      {"a code area of another size", [](Cmd &c) { c.codes_len = 16; }},
      {"three length words", [](Cmd &c) { c.words = 3; }},
      {"the locale elsewhere", [](Cmd &c) { c.loc_off = 40; }},
      {"an unknown code", [](Cmd &c) { c.codes = {200}; }},
      {"a code no client sends", [](Cmd &c) { c.codes = {1}; }},
      {"a group longer than its data", [](Cmd &c) { c.data[0] ^= 0x40; }},
      {"a manager command past the group", [](Cmd &c) { c.data[112] = 0xF0; }},
      {"data of a length not a multiple of 8", [](Cmd &c) { c.data.resize(c.data.size() - 4); }},
      {"two commands of a registration", [](Cmd &c) {
         c.genus = 1;
         c.codes = {3, 3};
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Cmd c = get_attrs_cmd(kHost);
    k.edit(c);
    const uint64_t bad = pcmd_stats.bad;
    const uint32_t counted = daemon_cntrs[46];
    deliver(packets(body(c, kHost), kHost, {}));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(pcmd_stats.bad, bad + 1);
    EXPECT_EQ(daemon_cntrs[46], counted + 1) << "joins the 2610-217 count";
    EXPECT_TRUE(taken(2).empty() && taken(4).empty()) << "never answered";
  }
  // A message longer than its header says.
  Cmd c = get_attrs_cmd(kHost);
  std::vector<uint8_t> b = body(c, kHost);
  b.resize(b.size() + 8);
  deliver(packets(b, kHost, {}));
  EXPECT_TRUE(drain().empty());
  // Shorter: the packets end inside the data.
  b = body(c, kHost);
  b.resize(b.size() - 8);
  deliver(packets(b, kHost, {}));
  EXPECT_TRUE(drain().empty());
}

// The identity a command runs under is never the peer's word alone.
TEST_F(Pcmd, IdentitiesThatAreNotVerifiedRunAsUnauthenticated) {
  struct Case {
    const char *what;
    std::vector<uint8_t> cred;
  } cases[] = {
      {"no credentials", {}},
      {"a token that does not verify", credentials(kHost, "root@n3", "T")},
      {"no token", credentials(kHost, "root@n3", "")},
      {"a mapped identity placed past the record", credentials(kHost, "root@n3", "T", 0x7FFFFFF0)},
      {"an identity area past the record", credentials(kHost, "root@n3", "T", 0, 0x7FFFFFF0)},
      {"a record shorter than its head", std::vector<uint8_t>(8, 0x11)},
  };
  TokensTaken ready;  // these ones it refuses
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Cmd c = get_attrs_cmd(kHost);
    c.cred = k.cred;
    c.cred.resize((c.cred.size() + 7) & ~size_t(7));
    deliver(packets(body(c, kHost), kHost, {}));
    std::vector<Seen> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].identity, "UNAUTHENT");
  }
}

// ---- rejects --------------------------------------------------------------------------------------

// A class this node does not define: reason 1, and the client of the node that sent it hears
// 2610-429 with 0x40017.
TEST_F(Pcmd, AClassNotDefinedHereIsRejectedAndItsClientIsTold) {
  CDB_max_class_id = 300;
  Cmd c = get_attrs_cmd(kHost);
  c.class_id = 5000;
  deliver(packets(body(c, kHost), kHost, {}, 0xAB01, 0x31));
  EXPECT_TRUE(drain().empty());
  std::vector<Out> rej = taken(4);
  ASSERT_EQ(rej.size(), 1u);
  EXPECT_EQ(rej[0].token, 3u);
  EXPECT_EQ(u32_at(rej[0].bytes, 24), 16u);
  expect_reject(rej[0], PCI_REJECT_CLASS, 0x31, 0xAB01, 5000);

  // The sending side: our command to node 3 is rejected by node 3.
  const std::vector<Out> cmd = send_to_node3(
      peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 64, 1, 14, CTB_GENUS_DIRECT));
  ASSERT_FALSE(cmd.empty());
  const uint32_t seq = cmd[0].seq(), index = cmd[0].index();
  auto reject = [&](uint32_t s, uint32_t i, uint32_t token) {
    deliver({reject_packet(PCI_REJECT_CLASS, i, s, 4, 0x999)}, token);
  };
  reject(seq, index, 4);
  EXPECT_EQ(pcmd_stats.rejects_stale, 1u) << "node 4 was not asked";
  EXPECT_TRUE(replies.empty());
  reject(seq + 1, index, 3);
  EXPECT_EQ(pcmd_stats.rejects_stale, 2u) << "another sequence number";
  reject(seq, index, 3);
  EXPECT_EQ(pcmd_stats.rejects_applied, 1u);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40017u);
  EXPECT_NE(replies[0].text.find("n3"), std::string::npos) << replies[0].text;
  reject(seq, index, 3);
  EXPECT_EQ(replies.size(), 1u) << "answered once";
}

// A batch of two set-attribute commands for a class without batch support.
TEST_F(Pcmd, ABatchTheClassCannotRunIsRejectedOnlyWhenRequired) {
  // in both orders: the group's two commands lie one behind the other after its locale block
  for (vn::Order o : {kHost, kForeign}) {
    for (uint16_t batch : {0x10, 0x20}) {
      SCOPED_TRACE(std::string(batch == 0x10 ? "required" : "optional") + (o == kHost ? "" : ", the other order"));
      Cmd c;
      c.class_id = cmdtest::C_GLOBAL;  // no batched set
      c.flags = static_cast<uint16_t>(0x2400 | batch);
      c.codes = {30, 30};
      c.locale = locale_block(o, "en_US");
      c.data = group(o, {set_attrs(o), set_attrs(o)});
      deliver(packets(body(c, o), o, {}, 0x600, 0x60), 3);
      std::vector<Seen> got = drain();
      std::vector<Out> rej = taken(4);
      if (batch == 0x10) {
        EXPECT_TRUE(got.empty());
        ASSERT_EQ(rej.size(), 1u);
        EXPECT_EQ(u32_at(rej[0].bytes, 48), PCI_REJECT_BATCH);
      } else {
        EXPECT_TRUE(rej.empty());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags2 & 0x30u, 0u) << "runs as single commands";
        EXPECT_EQ(got[0].codes.size(), 2u);
      }
    }
  }
}

// The byte fixtures of kinds 1 and 4 from the independent encoder, in both orders.
TEST_F(Pcmd, TheSharedFixturesOfKinds1And4) {
  auto c = vn_e2e::sh("python3 " + vn_e2e::source("broker/peer/tests/peer_fixtures.py"));
  ASSERT_EQ(c.code, 0) << c.out;
  std::istringstream in(c.out);
  int kind;
  std::string be, le;
  auto unhex = [](const std::string &h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
  };
  int seen = 0;
  while (in >> kind >> be >> le) {
    if (kind != 1 && kind != 4) continue;
    for (const std::string &hex : {be, le}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + (hex == be ? " big-endian" : " little-endian"));
      const uint32_t applied = pcmd_stats.rejects_applied, stale = pcmd_stats.rejects_stale;
      deliver({unhex(hex)});
      if (kind == 1) {
        // Class 0x0123 is not defined here: rejected with the sender's reply address.
        EXPECT_TRUE(drain().empty());
        std::vector<Out> rej = taken(4);
        ASSERT_EQ(rej.size(), 1u);
        expect_reject(rej[0], PCI_REJECT_CLASS, 0xabcd, 0x11223344, 0x0123);
      } else {
        EXPECT_EQ(pcmd_stats.rejects_stale, stale + 1) << "names no command of ours";
        EXPECT_EQ(pcmd_stats.rejects_applied, applied);
      }
      ++seen;
    }
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(pcmd_stats.bad, 0u);
}

// ---- selections and expressions -------------------------------------------------------------

TEST_F(Pcmd, SelectionsCompileAgainstThisNodesClassOrAnswerWithTheirError) {
  struct Case {
    const char *what;
    std::string select;
    bool routed;
  } cases[] = {
      {"an attribute of the class", "Name == \"x\"", true},
      {"none", "", true},
      {"an attribute the class lacks", "Bogus == 1", false},
      {"not an expression", "Name ==", false},
      {"a pseudo attribute the sender resolves", "NodeNameList |< {\"n1\"}", false},
      // What the sender's rewriting puts in front of the client's text.
      {"the sender's variety restriction", "(Variety |< {1..3}) && (Name == \"x\")", true},
      {"the sender's node restriction", "(NodeIDs |< {__NodeID}) && (Name == \"x\")", true},
      {"the sender's restrictions around a pseudo attribute",
       "(Variety |< {1,2}) && (NodeNameList |< {\"n1\"})", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Cmd c;
    c.codes = {9};
    c.data = group(kHost, {enumerate(kHost, k.select)});
    deliver(packets(body(c, kHost), kHost, {}, 0x700, 0x70));
    std::vector<Seen> got = drain();
    EXPECT_EQ(got.size(), k.routed ? 1u : 0u);
    // The error goes back as the command's answer, with its reply address.
    flush_replies();
    std::vector<Out> rsp = taken(2);
    ASSERT_EQ(rsp.size(), k.routed ? 0u : 1u);
    if (!k.routed) {
      const std::vector<uint8_t> rec = first_record(rsp[0].bytes);
      EXPECT_NE(u32_at(rec, 32), 0u) << "an error";
      EXPECT_EQ(reply_address(rec), std::make_pair(0x70u, 0x700u));
    }
  }
  // A select string without its NUL inside the command.
  Cmd c;
  c.codes = {9};
  std::vector<uint8_t> e = enumerate(kHost, "Name == \"abcd\"");
  std::fill(e.begin() + 8, e.end(), 'x');
  c.data = group(kHost, {e});
  deliver(packets(body(c, kHost), kHost, {}));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(pcmd_stats.refused, 5u);
}

// ---- responses ------------------------------------------------------------------------------

// The answers of a peer's command leave as response messages to that node, in order.
TEST_F(Pcmd, AnswersOfAPeersCommandGoBackAsResponseMessages) {
  Cmd c = get_attrs_cmd(kHost);
  deliver(packets(body(c, kHost), kHost, {}, 0x801, 0x81));
  ASSERT_NE(routing_queue.head, nullptr);
  auto *blk = static_cast<cmd_trkng_blk_t *>(static_cast<gen_q_elem_t *>(routing_queue.head)->item);
  log_conn_cb_t *lc = blk->session;
  ASSERT_EQ(lc, peer(3));
  ASSERT_LT(lc->socket, 0);
  // Two records as the engine makes them for a peer's session.
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t *trailer = nullptr;
    xcb_slot_t *s = vqprsp_d_common(lc, cmdtest::C_FS, 0x0400000e, 0, 2, 80, 0, nullptr, nullptr, i == 0, 0, &trailer);
    ASSERT_NE(trailer, nullptr);
    std::memcpy(trailer, &blk->origin_index, 4);
    std::memcpy(trailer + 4, &blk->origin_seq, 4);
    (void)s;
  }
  drain();
  ASSERT_NE(response_queue.head, nullptr);
  flush_replies();
  std::vector<Out> rsp = taken(2);
  ASSERT_EQ(rsp.size(), 1u);
  EXPECT_EQ(rsp[0].token, 3u);
  const std::vector<uint8_t> &p = rsp[0].bytes;
  const uint32_t len = u32_at(p, 48);
  EXPECT_EQ(len, 80u + RSP_TRAILER_LEN);
  EXPECT_EQ(u32_at(p, 24), 2 * (8 + len)) << "two records, each behind its head";
  EXPECT_EQ(u32_at(p, 56 + len - RSP_TRAILER_LEN), 0x81u);
  EXPECT_EQ(u32_at(p, 56 + len - RSP_TRAILER_LEN + 4), 0x801u);
  EXPECT_EQ(pcmd_stats.rsp_messages, 1u);
}


// The block runs through this node's routing and command processing: with no manager for the
// class here, the engine's own answer goes back to the sender with the sender's reply address.
TEST_F(Pcmd, TheEngineAnswersAPeersCommandThroughTheResponseMessages) {
  Cmd c = get_attrs_cmd(kHost);
  deliver(packets(body(c, kHost), kHost, {}, 0x901, 0x91));
  ASSERT_NE(routing_queue.head, nullptr);
  std::vector<Out> rsp = run_here();
  ASSERT_EQ(rsp.size(), 1u);
  const std::vector<uint8_t> rec = first_record(rsp[0].bytes);
  EXPECT_EQ(reply_address(rec), std::make_pair(0x91u, 0x901u));
  EXPECT_NE(u32_at(rec, 32), 0u) << "no manager: an error";
  EXPECT_NE(u32_at(rec, 12) & RSP_F_FINAL, 0u);
}


// A registration's event and rearm expressions compile against this node's class, or the
// registration is answered with its error.
TEST_F(Pcmd, ExpressionsCompileAgainstThisNodesClassOrAnswerWithTheirError) {
  auto reg = [](char kind, int32_t attr, const std::string &expr, const std::string &rearm, bool nul = true) {
    const uint32_t ea = 48 + 4, ra = ea + static_cast<uint32_t>(expr.size()) + 1;
    const uint32_t len = (ra + static_cast<uint32_t>(rearm.size()) + 1 + 7) & ~7u;
    vn::Writer w(kHost);
    w.u32(len).u32(0x44000005u).u32(7).u32(3).u32(3).u32(0).u32(0);
    w.u8(static_cast<uint8_t>(kind)).u8(0).u16(0);
    w.u32(static_cast<uint32_t>(attr)).u32(ea).u32(rearm.empty() ? 0xFFFFFFFFu : ra).u32(1).u32(static_cast<uint32_t>(attr));
    w.bytes(expr.c_str(), expr.size() + (nul ? 1 : 0));
    if (!rearm.empty()) w.bytes(rearm.c_str(), rearm.size() + 1);
    if (!nul) w.u8('x');
    std::vector<uint8_t> b = w.take();
    b.resize(len, nul ? 0 : 'x');
    return b;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> data;
    bool routed;
  } cases[] = {
      {"a dynamic attribute with its rearm", reg('d', 10, "Used > 5", "Used < 2"), true},
      {"no rearm", reg('d', 10, "Used > 5", ""), true},
      {"an attribute the class lacks", reg('d', 10, "Bogus > 1", ""), false},
      {"a rearm of another attribute", reg('d', 10, "Used > 5", "Total < 2"), false},
      {"not an expression", reg('d', 10, "Used >", ""), false},
      {"a pseudo attribute", reg('p', static_cast<int32_t>(ATTR_ID_NNL), "NodeNameList == \"n1\"", ""), false},
      {"an expression without its NUL", reg('d', 10, "Used > 5", "", false), false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Cmd c;
    c.genus = 1;
    c.flags = 0x2400;
    c.codes = {5};
    c.data = k.data;
    const uint32_t refused = pcmd_stats.refused;
    deliver(packets(body(c, kHost), kHost, {}, 0xA00, 0xA0));
    EXPECT_EQ(drain().size(), k.routed ? 1u : 0u);
    EXPECT_EQ(pcmd_stats.refused - refused, k.routed ? 0u : 1u);
    flush_replies();
    EXPECT_EQ(taken(2).size(), k.routed ? 0u : 1u);
  }
}

// A reject of a batch of ours: each of its commands goes to the node again on its own, and the
// batch's block ends.
TEST_F(Pcmd, ABatchRejectedByItsNodeIsSentAgainCommandByCommand) {
  cmd_trkng_blk_t *b = peerdbl::make_group(&session.lc, 3, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 30);
  const uint32_t bi = b->index, bs = b->seq;
  const std::vector<Out> cmd = send_to_node3(b);
  ASSERT_EQ(cmd.size(), 1u);
  deliver({reject_packet(PCI_REJECT_BATCH, cmd[0].index(), cmd[0].seq(), 4, 0x998)}, 3);
  EXPECT_EQ(pcmd_stats.rejects_applied, 1u);
  EXPECT_EQ(ctb_find(bi, bs), nullptr) << "the batch's block ended";
  std::vector<Seen> again = drain();
  ASSERT_EQ(again.size(), 3u);
  for (const Seen &s : again) {
    EXPECT_EQ(s.codes, std::vector<uint16_t>{30});
    EXPECT_EQ(s.flags2 & CTB_F2_SINGLE_NODE_GROUP, 0u);
  }
  EXPECT_TRUE(replies.empty()) << "nothing answered yet: the commands are on their way again";
}

// A select-and-monitor command rejected by a node: its registration's client hears 2610-429
// with 0x40017 for that node.
TEST_F(Pcmd, ARejectedSelectAndMonitorCommandTellsItsRegistration) {
  cmd_trkng_blk_t *reg = peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, 5, CTB_GENUS_EVENT_REG);
  reg->flags |= CTB_F_REGISTERED;
  for (uint32_t which : {0u, 1u})
    deliver({reject_packet(PCI_REJECT_CLASS, reg->index, which ? reg->seq : reg->seq + 1, 6, 0x997)}, 3);
  EXPECT_EQ(pcmd_stats.rejects_stale, 1u) << "another sequence number";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40017u);
  EXPECT_NE(replies[0].text.find("n3"), std::string::npos) << replies[0].text;
  cmdtest::free_block(reg);
}



// A token the security layer takes gives the block the identity it carries, whatever the
// record around it claims; a command whose manager wants the identity part then carries it.
TEST_F(Pcmd, AVerifiedTokenGivesTheIdentityItCarries) {
  TokensTaken ready;
  sec_privset_info_desc ps{const_cast<char *>("alice@n3"), const_cast<char *>("alice"), 0, nullptr};
  sec_buffer_desc idb{};
  ASSERT_EQ(sec__wrap_cid_buff(7, 1, SEC_CID_F_PRIVSET, &ps, &idb), 0);
  const std::string token(static_cast<const char *>(idb.value), static_cast<size_t>(idb.length));
  sec__free_buffer(&idb);
  struct Case {
    uint16_t code;
    bool identity_part;
  } cases[] = {{14, false}, {33, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.code);
    Cmd c = get_attrs_cmd(kHost);
    c.codes = {k.code};
    c.cred = credentials(kHost, "root@n3", token);
    deliver(packets(body(c, kHost), kHost, {}));
    std::vector<Seen> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].identity, "alice@n3") << "the token's, not the record's claim";
    EXPECT_EQ((got[0].flags2 & CTB_F2_EXTRA_SLOT) != 0, k.identity_part);
  }
}


TEST_F(Pcmd, TheLongStatusCountsPeerCommands) {
  CDB_max_class_id = 300;
  Cmd c = get_attrs_cmd(kHost);
  deliver(packets(body(c, kHost), kHost, {}));
  c.class_id = 5000;
  deliver(packets(body(c, kHost), kHost, {}));
  c.count = 9;
  deliver(packets(body(c, kHost), kHost, {}));
  const std::string s = pci_status_text();
  EXPECT_NE(s.find("Peer commands: 1 routed, 0 answered with their error, 1 rejected, 0 dropped, 1 not usable"),
            std::string::npos)
      << s;
}

// Both sides in one process: a client's command to node 3 leaves as a command message; taken in
// as node 3's broker would take it, it runs here (no manager serves the class, so the engine
// answers with its error), its answer leaves as a response message, and taken back in from
// node 3 it reaches the client that sent the command.
TEST_F(Pcmd, ACommandToAnotherNodeIsAnsweredThroughBothSides) {
  cmd_trkng_blk_t *b = peerdbl::make_group(&session.lc, 1, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 14);
  b->flags2 = 0;
  std::vector<Out> cmd = send_to_node3(b);
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].token, 3u);
  // Node 3's side.
  deliver({cmd[0].bytes}, 3);
  ASSERT_EQ(pcmd_stats.assembled, 1u);
  std::vector<Out> rsp = run_here();
  ASSERT_EQ(rsp.size(), 1u);
  EXPECT_EQ(rsp[0].token, 3u);
  // Back on this side: the answer from node 3.
  EXPECT_TRUE(replies.empty());
  deliver({rsp[0].bytes}, 3);
  vqp_complete_response_queue();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cmd_id, 100u) << "the client's own command id";
  EXPECT_NE(replies[0].error, 0u);
  EXPECT_NE(replies[0].flag_word & RSP_F_FINAL, 0u);
}

// The engine's own answers to a peer's batch of class commands name each command's place in
// the batch.
TEST_F(Pcmd, TheEnginesAnswersToAPeersBatchNameEachCommand) {
  Cmd c;
  c.flags = 0x2408 | 0x20;  // class level, a batch the class can run as one
  c.codes = {31, 31};
  c.data = group(kHost, {set_attrs(kHost), set_attrs(kHost)});
  deliver(packets(body(c, kHost), kHost, {}, 0xB01, 0xB1));
  ASSERT_NE(routing_queue.head, nullptr);
  std::vector<Out> rsp = run_here();
  ASSERT_EQ(rsp.size(), 1u);
  // The records one behind the other, each behind its 8-byte head.
  const std::vector<uint8_t> &p = rsp[0].bytes;
  std::vector<uint32_t> index;
  for (size_t at = 48; at + 8 <= p.size();) {
    const uint32_t len = u32_at(p, at);
    std::vector<uint8_t> rec(p.begin() + static_cast<long>(at + 8), p.begin() + static_cast<long>(at + 8 + len));
    index.push_back(u32_at(rec, u32_at(rec, 52) + 8));
    at += 8 + len;
  }
  EXPECT_EQ(index, (std::vector<uint32_t>{0, 1}));
}
}  // namespace
