// kvqd_cmdsend: formatting of peer commands, their destinations, send-message blocks with their
// packets, and the answers each destination owes.
#define KVQD_SRC "kvqd_cmdsend"
#include "kvqd_cmdsend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_reg.h"
#include "kvqd_trc.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/pmsg.h"

namespace {

// kGenusMax is the highest genus number cmd_check_peer_block lets through. kGenusPartialUnreg
// matters in cmd_enq_via_rsrc_hndls, where such a block counts one outstanding item for each
// destination.
constexpr uint32_t kFlagClassLevel = 0x8u, kFlagLocalOnly = 0x20u, kFlagReleaseRequested = 0x200000u;
constexpr uint8_t kGenusPartialUnreg = 10, kGenusMax = 12;

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16, 0 stays 0.
uint32_t round8(uint32_t v) { return (v + 7u) & ~7u; }

// 0 peer domain, 1 management domain; -1 for any other scope.
int scope_domain(const cmd_trkng_blk_t *ctb) {
  if (ctb->flags & SCOPE_PD) return 0;
  if (ctb->flags & SCOPE_DM) return 1;
  return -1;
}
// For code that is about to send. A block of local scope has no domain to send in, so reaching
// this with one is an assertion failure and not a case to handle.
int send_domain(const cmd_trkng_blk_t *ctb) {
  const int d = scope_domain(ctb);
  KVQD_ASSERT(d >= 0, ctb->flags, ctb->index);
  return d;
}
uint16_t local_node(int domain) { return domain == 0 ? node_number_SR : node_number_DD; }

// An unregister block marks its single node with a flag of its own, so the genus has to be looked
// at first. When this holds, select_data carries a node number and must not be followed as a
// pointer.
bool single_node(const cmd_trkng_blk_t *ctb) {
  return ctb->genus == CTB_GENUS_UNREG ? (ctb->flags & CTB_F_UNREG_NODE) : (ctb->flags & CTB_F_SINGLE_NODE);
}
// The node number is stored in the pointer value itself. Call this only when single_node() holds;
// otherwise select_data is null or points to a list or a map.
uint16_t node_of(const cmd_trkng_blk_t *ctb) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(ctb->select_data));
}

// Null when the class is unknown, has no runtime part or has no map for the domain.
// cmd_check_peer_block turns that into a refusal, while cmd_enq_via_node_list_map asserts on it.
const node_list_map_t *class_map(const cmd_trkng_blk_t *ctb, int domain) {
  rsrc_class_ctrl *cc = vqp_class(ctb->class_id);
  rsrc_class_rt_t *rt = cc ? class_rt(ctb->class_id) : nullptr;
  return rt ? rt->nlm[domain == 0 ? 0 : 1] : nullptr;
}
// With own set, the map is the one the block itself carries in select_data, as an unregister block
// does; otherwise it is the class's map for the domain.
const node_list_map_t *send_map(const cmd_trkng_blk_t *ctb, int own, int domain) {
  return own ? static_cast<const node_list_map_t *>(ctb->select_data) : class_map(ctb, domain);
}

// The leading slots of a direct command's buffer that go to the peer.
uint32_t direct_slots(const xmit_cb_t *x, uint32_t flags2) {
  // A full buffer keeps its last slot back, and CTB_F2_EXTRA_SLOT keeps back one more once at most
  // one slot is free. With 4 slots, 3 used: all 3 go without the flag, 2 with it. With 4 used: 3
  // go without the flag, 2 with it.
  uint32_t n = x->slots_used;
  if (n == x->slot_count) --n;
  if ((flags2 & CTB_F2_EXTRA_SLOT) && x->slots_used + 1 >= x->slot_count && n) --n;
  return n;
}
// The formatted command of a block of another genus: the first slot that holds one. The
// daemon-level formatter and the internal makers write it into slot 0 (a registration by select
// string keeps its strings in the slots after it); a block laid out as a manager command keeps
// slot 0 free and the command in slot 1.
const xcb_slot_t *formatted(const xmit_cb_t *x) {
  // Slots with no buffer or no length are passed over, and nothing after slot 1 is looked at, so
  // strings kept in later slots are not taken for the command.
  for (uint32_t i = 0; i < x->slots_used && i < 2; ++i)
    if (x->slots[i].buf && x->slots[i].length) return &x->slots[i];
  return nullptr;
}
// The command bodies' length, or 0 when the buffer cannot give one.
uint32_t body_length(const cmd_trkng_blk_t *ctb) {
  // Must agree with what cmd_fmt_sm_command writes, since the result goes into the header as the
  // body's length. Both therefore choose their slots through direct_slots() and formatted().
  const xmit_cb_t *x = ctb->cmd_buf;
  if (!x) return 0;
  if (ctb->genus == CTB_GENUS_DIRECT) {
    uint64_t len = 0;
    // Summed in 64 bits so that a total too large for the 32-bit length field comes out as 0,
    // which callers refuse, and not as a small wrapped length.
    for (uint32_t i = 0, n = direct_slots(x, ctb->flags2); i < n; ++i)
      if (x->slots[i].buf) len += x->slots[i].length;
    return len <= 0xFFFFFFF0u ? static_cast<uint32_t>(len) : 0;
  }
  const xcb_slot_t *f = formatted(x);
  return f ? f->length : 0;
}

// One packet of a send-message block: header, a piece of the command, handle entries.
void add_packet(send_msg_blk_t *s, const uint8_t *payload, uint32_t len, const uint8_t *entries,
                uint32_t count) {
  // Only the header has storage of its own here. The payload and entry slots point into the common
  // message and the handle array, which must therefore live as long as the packet. The header
  // stays unwritten until complete_enqueue, because it needs the final packet count. Slot 2 is set
  // even when there are no entries, since complete_enqueue reads its length.
  xmit_cb_t *x = alloc_xcb(&s->chain, 3, static_cast<int>(PEER_HDR_LEN), 1, 1, 0);
  x->kind = XCB_TOPEER;
  x->owner = s;
  x->slots[0].length = PEER_HDR_LEN;
  x->slots[1] = {0, const_cast<uint8_t *>(payload), len};
  x->slots[2] = {0, const_cast<uint8_t *>(entries), count * PEER_HENTRY_LEN};
  x->slots_used = count ? 3 : 2;
  x->total_length = PEER_HDR_LEN + len + count * PEER_HENTRY_LEN;
  ++s->packets;
}

// The handle entries after the command: into the last command packet while they fit, the rest
// in packets of their own.
void pack_handles(send_msg_blk_t *s) {
  // Runs between start_enqueue and complete_enqueue: the chain then holds just the command's
  // packets, so its tail is the last piece of the command. If that piece leaves room for 3 entries
  // and there are 10, 3 go with it and the other 7 follow in packets of at most PEER_HENTRIES_MAX
  // entries.
  smb_harray_t *a = s->u.harray;
  uint32_t done = 0;
  xmit_cb_t *last = s->chain.tail;
  // Without room for at least one whole entry the packet is left as it is; an entry is not split
  // across packets.
  if (last && last->slots[1].length + PEER_HENTRY_LEN <= PEER_PKT_MAX) {
    done = std::min(a->used, (PEER_PKT_MAX - last->slots[1].length) / PEER_HENTRY_LEN);
    last->slots[2] = {0, a->entries, done * PEER_HENTRY_LEN};
    last->slots_used = 3;
    last->total_length += done * PEER_HENTRY_LEN;
  }
  while (done < a->used) {
    const uint32_t n = std::min(a->used - done, PEER_HENTRIES_MAX);
    add_packet(s, nullptr, 0, a->entries + done * PEER_HENTRY_LEN, n);
    done += n;
  }
}

// Each of the n destinations owes one answer per target. With 3 nodes and 2 targets the block's
// count grows by 6 and each target's by 3.
void account(cmd_trkng_blk_t *ctb, uint32_t n) {
  ctb->outstanding += n * ctb->target_count;
  for (uint32_t t = 0; t < ctb->target_count; ++t) ctb->targets[t].outstanding += n;
}

// Sends one block to `node` without handles and hands it over.
void send_plain(cmd_trkng_blk_t *ctb, uint16_t node, uint16_t refresh) {
  complete_enqueue(start_enqueue(ctb, node, refresh));
}

bool in_map(const node_list_map_t *m, uint32_t node) { return check_node_in_nlm(m, node) != 0; }

// Null for a block of another genus and for a registration whose event block is absent or fails
// its eye-catcher check. Callers take null as "no registration state to consult", so has_it() is
// false for such blocks and they are sent.
event_reg_t *reg_of(const cmd_trkng_blk_t *ctb) {
  auto *er = ctb->genus == CTB_GENUS_EVENT_REG ? static_cast<event_reg_t *>(ctb->genus_blk) : nullptr;
  return er && er->eye_catcher == EVENT_REG_EYE ? er : nullptr;
}
// A registration is not sent again to a node that already has it.
bool has_it(const cmd_trkng_blk_t *ctb, uint32_t node) {
  const event_reg_t *er = reg_of(ctb);
  return er && check_node_in_reg_nlm(&er->nodes, node, ER_F_TARGETS);
}

// The refresh mark of a class-level registration's packets to `node`.
uint16_t class_refresh(const cmd_trkng_blk_t *ctb, const send_msg_blk_t *s, uint16_t given) {
  // Decides for class-level registrations only; for the others the caller's value stands, which
  // the handle and peer-domain paths work out per destination. It reads the send block's node,
  // domain and mnpd_id, so start_enqueue has to fill those in first.
  const event_reg_t *er = reg_of(ctb);
  if (!er || !(ctb->flags & kFlagClassLevel)) return given;
  const bool subdivided = ctb->flags & RT_NODES;
  if (!subdivided && (ctb->flags & SCOPE_PD) && (er->nodes.flags & ER_F_REFRESH)) return 1;
  // Management-domain nodes that belong to no peer domain: start_enqueue has left mnpd_id at -1
  // for them.
  const bool dm_other = (ctb->flags & RT_PEER_DOMAINS) && s->domain == 1 && s->mnpd_id < 0;
  if ((subdivided || dm_other) && check_node_in_reg_nlm(&er->nodes, s->node, ER_F_LEFT)) return 1;
  return given;
}

}  // namespace

// ---- formatting ---------------------------------------------------------------------------------

namespace {
// A locale block naming one locale for every category (its code set from the name).
std::vector<uint8_t> locale_block_of(const char *name) {
  // The code set is what stands between the dot and an optional modifier: "de_DE.UTF-8@euro" gives
  // "UTF-8". A name without a dot gives an empty code set.
  std::string codeset;
  if (const char *dot = std::strchr(name, '.')) codeset.assign(dot + 1, std::strcspn(dot + 1, "@"));
  cu_locale_info_t li{};
  for (char *&c : li.li_category) c = const_cast<char *>(name);
  li.li_codeset = const_cast<char *>(codeset.c_str());
  cu_locale_info_t *p = &li;
  int size = 0;
  std::vector<uint8_t> b;
  // The size call comes first because the build call fills a buffer of exactly that size. If
  // either fails the result is empty, and peer_locale_block goes on to its next choice.
  if (vn_pmsg_size_protocol_locale_info_1(&p, &size) == 0) {
    b.assign(static_cast<size_t>(size), 0);
    if (vn_pmsg_build_protocol_locale_info_1(&p, b.data(), size) != 0) b.clear();
  }
  return b;
}

// The locale block a peer gets: the block's own, else one made of the block's locale name;
// its words in this node's order, which is what a peer of the other order converts.
std::vector<uint8_t> peer_locale_block(const cmd_trkng_blk_t *ctb) {
  std::vector<uint8_t> b;
  char *name = nullptr;
  // The lookup serves only as a test that the stored bytes can be read as a locale block; the name
  // it returns is dropped and the bytes themselves are copied.
  if (ctb->cmd_len && vn_pmsg_get_locale_1(ctb->cmd, ctb->cmd_len, 5, &name) == 0) {
    std::free(name);
    b.assign(ctb->cmd, ctb->cmd + ctb->cmd_len);
  }
  if (b.empty() && ctb->locale) b = locale_block_of(ctb->locale);
  if (b.empty()) b = locale_block_of("C");
  // The conversion takes place inside this check, on the copy, so the expression has to be
  // evaluated. The bytes held by the block keep their order.
  KVQD_ASSERT(vn_pmsg_locale_to_host_1(b.data(), static_cast<uint32_t>(b.size())) == 0, ctb->index, b.size());
  return b;
}
}  // namespace

// Builds the one message that all destinations of the block share: fixed header, locale, identity,
// command codes, body. The header gives the length of each part after padding to 8. The block's
// buffer must already hold the formatted command; the result goes into common_smb, which
// start_enqueue requires.
void cmd_fmt_sm_command(cmd_trkng_blk_t *ctb) {
  const xmit_cb_t *x = ctb->cmd_buf;
  KVQD_ASSERT(x != nullptr, ctb->index, ctb->genus);
  const std::vector<uint8_t> locale = peer_locale_block(ctb);
  const uint32_t loc_len = static_cast<uint32_t>(locale.size());
  uint32_t id_size = 0;
  // The identity starts with its own size in 32 bits. Without an identity the size stays 0 and
  // that part takes no room.
  if (ctb->identity) std::memcpy(&id_size, ctb->identity, 4);
  const uint32_t l1 = round8(loc_len), l2 = round8(id_size), l3 = round8(2u * ctb->target_count);
  const uint32_t l4 = body_length(ctb);
  // The body is the last part and gets no padding, so it must be a nonzero multiple of 8 already.
  // cmd_check_peer_block tests the same for blocks made from peer commands.
  KVQD_ASSERT(l4 && l4 % 8 == 0, l4, ctb->index);
  if (ctb->genus != CTB_GENUS_DIRECT) KVQD_ASSERT(ctb->target_count == 1, ctb->target_count, ctb->genus);

  const uint32_t f = ctb->flags, f2 = ctb->flags2;
  // Three sources packed into bits that do not overlap: flag bits 2, 3, 13 and 14 stay in place,
  // the top four flag bits move to bits 8 to 11, and bits 1, 4 and 5 come from flags2. Flags
  // 0xA0000008 with flags2 0x2 give 0xA0A.
  const uint16_t peer_flags = static_cast<uint16_t>((f & 0x600Cu) | ((f >> 28) << 8) | (f2 & 0x32u));
  vn::Writer w(vn::host_order());
  w.reserve(PEER_CMD_HDR_LEN + l1 + l2 + l3 + l4);
  w.u16(ctb->class_id).u16(peer_flags).u8(ctb->genus).u8(ctb->version).u16(PEER_CMD_HDR_LEN);
  // The fixed part comes to 32 bytes, 8 above and 24 here. As that is a multiple of 8, aligning
  // the whole message after each part pads that part to the rounded length announced here.
  w.u32(ctb->target_count).u32(4).u32(l1).u32(l2).u32(l3).u32(l4);
  w.bytes(locale.data(), loc_len).align(8);
  if (id_size) {
    // The offset is noted before writing so that one word of the identity can be cleared in the
    // message alone. The size test keeps the cleared word, bytes 12 to 15, inside the identity.
    const size_t at = w.size();
    w.bytes(ctb->identity, id_size).align(8);
    // A management-domain command does not carry this node's mapped identity word.
    if ((f & SCOPE_DM) && id_size >= 16) w.put_u32_at(at + 12, 0);
  }
  const size_t codes_at = w.size();
  for (uint32_t t = 0; t < ctb->target_count; ++t) {
    // The peer's code is the low half of the table word. A row with 0 there, or a code beyond the
    // table, sends the block's own code unchanged.
    const uint16_t code = ctb->targets[t].cmd_code;
    const uint16_t peer = code < CMD_VGF_ROWS ? static_cast<uint16_t>(cmd_vgf_funcs[code].peer_code_opts & 0xFFFFu) : 0;
    w.u16(peer ? peer : code);
  }
  // Fills the codes up to their announced length: 3 codes take 6 bytes and get 2 zero bytes.
  w.zeros(codes_at + l3 - w.size());
  const size_t body_at = w.size();
  if (ctb->genus == CTB_GENUS_DIRECT) {
    for (uint32_t i = 0, n = direct_slots(x, f2); i < n; ++i)
      if (x->slots[i].buf) w.bytes(x->slots[i].buf, x->slots[i].length);
    // The first word of the body is replaced in the message, not in the slots: a body of 64 bytes
    // gets 0x2000040.
    w.put_u32_at(body_at, l4 + 0x2000000u);
  } else {
    const xcb_slot_t *body = formatted(x);
    w.bytes(body->buf, l4);
    // The index is at offset 16, where cmd_pre_register and cmd_pre_qevent put it, so the body
    // needs at least 20 bytes. It replaces the client's registration id at offset 12 in the
    // message only; the block's own command keeps that id for replies to the client.
    if ((ctb->genus == CTB_GENUS_EVENT_REG || ctb->genus == CTB_GENUS_QEVENT) && l4 >= 20) {
      // Other nodes name the registration by its registering block's index.
      uint32_t reg_index;
      std::memcpy(&reg_index, static_cast<const uint8_t *>(body->buf) + 16, 4);
      w.put_u32_at(body_at + 12, reg_index);
    }
  }
  std::vector<uint8_t> msg = w.take();
  // The message moves to memory that outlives this function, because packets of every destination
  // point into it.
  auto *copy = static_cast<uint8_t *>(kvqd_malloc(msg.size()));
  std::memcpy(copy, msg.data(), msg.size());
  ctb->common_smb = alloc_common_smb(ctb, copy, static_cast<uint32_t>(msg.size()));
}

// ---- send-message blocks ------------------------------------------------------------------------

send_msg_blk_t *start_enqueue(cmd_trkng_blk_t *ctb, uint16_t node, uint16_t refresh) {
  // Makes the send block for one destination with the command's packets, but does not send it. The
  // caller may add handles and must then call complete_enqueue. The common message has to be
  // formatted before this.
  const int dom = send_domain(ctb);
  KVQD_ASSERT(node < domain_node_count(domain_entry(dom)), node, dom);
  auto *common = static_cast<common_smb_t *>(ctb->common_smb);
  KVQD_ASSERT(common != nullptr, ctb->index, node);
  const bool status = (ctb->flags & kFlagClassLevel) && (ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP);
  send_msg_blk_t *s = alloc_smb(status ? ctb->target_count : 0);
  // Linked at the tail of the block's circular list.
  auto *head = reinterpret_cast<send_msg_blk_t *>(&ctb->smb_next);
  // The list head is the pair of pointers inside the tracking block, viewed as a send block. That
  // works only while next is the first member of send_msg_blk_t. In an empty list smb_prev has to
  // point at the head itself, so that the write to tail->next sets smb_next.
  auto *tail = static_cast<send_msg_blk_t *>(ctb->smb_prev);
  s->next = head;
  s->prev = tail;
  tail->next = s;
  ctb->smb_prev = s;
  s->ctb = ctb;
  // One use of the shared message per send block.
  ++common->uses;
  s->common = common;
  s->node = node;
  s->domain = static_cast<uint16_t>(dom);
  // Comes before class_refresh, which tells by mnpd_id whether the node belongs to a peer domain.
  if (dom == 1 && (ctb->flags & RT_PEER_DOMAINS)) {
    const uint16_t pd = get_mnpd_id_from_node(node);
    s->mnpd_id = pd == NO_NODE ? -1 : static_cast<int16_t>(pd);
  }
  s->awaited = ctb->target_count;
  // A registration awaits one answer per destination and counts it right here, which is why
  // cmd_send_cmds leaves registrations out of account(). Adding them there as well would count
  // their answers twice.
  if (ctb->genus == CTB_GENUS_EVENT_REG) {
    ++ctb->outstanding;
    s->awaited = 1;
    s->flags |= SMB_F_REG;
    refresh = class_refresh(ctb, s, refresh);
  }
  s->refresh = refresh;
  // Cuts the message into pieces of PEER_PKT_MAX; the last piece takes what remains. The message
  // has at least its header, so there is at least one packet.
  for (uint32_t off = 0; off < common->len; off += PEER_PKT_MAX)
    add_packet(s, common->msg + off, std::min(PEER_PKT_MAX, common->len - off), nullptr, 0);
  return s;
}

// Headers are written only now because each carries the total number of packets, which
// pack_handles may still raise after start_enqueue. No packet may be added after this.
void complete_enqueue(send_msg_blk_t *s) {
  uint16_t n = 0;
  for (xmit_cb_t *x = s->chain.head; x; x = x->next) {
    // The numbers start at 1. The position of the handle entries counts from the start of the
    // packet, header included, and is 0 when there are none. The refresh mark goes only on packets
    // that carry a piece of the command, not on those holding handles alone.
    const uint32_t payload = x->slots[1].length, count = x->slots[2].length / PEER_HENTRY_LEN;
    put_peer_msg_hdr(static_cast<uint8_t *>(x->slots[0].buf), PEER_MSG_COMMAND, s->seq, s->index, ++n,
                     s->packets, payload, static_cast<uint16_t>(count ? PEER_HDR_LEN + payload : 0),
                     static_cast<uint16_t>(count), payload ? s->refresh : 0);
  }
  if (trc_on(TRC_PCI, 1))
    trc_printf("cmdsend: smb %u to node %u (domain %u), %u packets\n", s->index, s->node, s->domain, s->packets);
  pci_enqueue_smb(s);
}

// ---- destinations -------------------------------------------------------------------------------

uint32_t cmd_enq_via_node_number(cmd_trkng_blk_t *ctb) {
  send_plain(ctb, node_of(ctb), 0);
  return 1;
}

// Ranges include both ends, and this node is left out: range 3 to 5 on node 4 sends to 3 and 5 and
// returns 2. The result may be 0, which cmd_send_cmds handles.
uint32_t cmd_enq_via_node_list(cmd_trkng_blk_t *ctb) {
  const uint16_t self = local_node(send_domain(ctb));
  const auto *l = static_cast<const node_list_t *>(ctb->select_data);
  KVQD_ASSERT(l != nullptr, ctb->index, ctb->flags);
  uint32_t n = 0;
  for (uint32_t r = 0; r < l->count; ++r)
    for (uint32_t node = l->ranges[r].first; node <= l->ranges[r].last; ++node)
      if (node != self) {
        send_plain(ctb, static_cast<uint16_t>(node), 0);
        ++n;
      }
  return n;
}

uint32_t cmd_enq_via_node_list_map(cmd_trkng_blk_t *ctb, int own) {
  const int dom = send_domain(ctb);
  const uint16_t self = local_node(dom);
  const node_list_map_t *m = send_map(ctb, own, dom);
  KVQD_ASSERT(m != nullptr, ctb->index, ctb->class_id);
  // The test for nodes that already have the registration applies only to the class's map; a map
  // the block brings along is followed as it stands.
  const bool skip_had = !own && ctb->genus == CTB_GENUS_EVENT_REG;
  uint32_t n = 0;
  // Each map word covers 32 nodes and node 0 is not a destination: 2 words give nodes 1 to 63.
  for (uint32_t node = 1; node < 32u * m->words; ++node)
    if (node != self && in_map(m, node) && !(skip_had && has_it(ctb, node))) {
      send_plain(ctb, static_cast<uint16_t>(node), 0);
      ++n;
    }
  return n;
}

// Sends to the preferred node of each peer domain, then to the separate nodes of the list. It may
// run again for the same registration: entries already sent have no preferred node left, and
// has_it() holds back nodes that have the registration.
uint32_t cmd_enq_via_ptb(cmd_trkng_blk_t *ctb) {
  auto *ptb = static_cast<peer_domain_trkng_blk_t *>(ctb->ptb);
  KVQD_ASSERT(ptb != nullptr, ctb->index, 0);
  uint32_t n = 0;
  for (uint32_t i = 0; i < ptb->count; ++i) {
    ptb_entry_t &e = ptb->entries[i];
    if (e.preferred == NO_NODE || (e.flags & PTBE_F_DONE) || has_it(ctb, e.preferred)) continue;
    const uint16_t refresh = ctb->genus == CTB_GENUS_EVENT_REG && (e.flags & PTBE_F_REFRESH) ? 1 : 0;
    send_msg_blk_t *s = start_enqueue(ctb, e.preferred, refresh);
    // The flag tells which member of u is in use: the entry's index here, the handle array for
    // SMB_F_HANDLES.
    s->flags |= SMB_F_PTB;
    s->u.ptb_index = i;
    // The node moves from preferred to serving, so the entry records where the command went and is
    // skipped on a later pass until a preferred node is set again.
    e.serving = e.preferred;
    e.preferred = NO_NODE;  // sent
    complete_enqueue(s);
    ++n;
  }
  if (node_list_t *l = ptb->nodes) {
    for (uint32_t r = 0; r < l->count; ++r)
      for (uint32_t node = l->ranges[r].first; node <= l->ranges[r].last; ++node)
        if (node != node_number_DD && !has_it(ctb, node)) {
          send_plain(ctb, static_cast<uint16_t>(node), 0);
          ++n;
        }
    // A registration keeps its nodes for later sends.
    if (ctb->genus != CTB_GENUS_EVENT_REG) {
      std::free(l);
      ptb->nodes = nullptr;
    }
  }
  return n;
}

// Sends each remote handle to the node it was placed on, in three steps: count the handles per
// node in the message anchors, sort them into an array and a list per node, then make one send
// block per node in anchor order. The counts must be 0 on entry and are put back to 0 while
// sending.
uint32_t cmd_enq_via_rsrc_hndls(cmd_trkng_blk_t *ctb) {
  const int dom = send_domain(ctb);
  auto *remote = static_cast<rsrc_handle_list_t *>(ctb->hlist[1]);
  KVQD_ASSERT(remote != nullptr, ctb->index, 0);
  const bool group = ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP;

  // Counted in advance so that each node's array and list can be allocated once at full size.
  for (uint32_t i = 0; i < remote->used; ++i) ++get_pma(dom, remote->entries[i].node)->handles;
  struct per_node {
    smb_harray_t *array;
    rsrc_handle_list_t *list;
    uint32_t awaited;
    uint16_t refresh;
  };
  std::map<uint16_t, per_node> nodes;
  const bool subdivided_reg = reg_of(ctb) && (ctb->flags & RT_NODES);
  for (uint32_t i = 0; i < remote->used; ++i) {
    rhcl_entry_t &e = remote->entries[i];
    auto *rec = static_cast<rsrc_handle_cb_t *>(e.rhcb);
    // Flag bits 6 to 8 become state bits 0 to 2: 0x40 gives 1, 0x80 gives 2, 0x100 gives 4. These
    // are the flags from which cmd_register_local_cmplt chooses its marks.
    uint16_t state = static_cast<uint16_t>((e.flags >> 6) & 0x7u);
    if (subdivided_reg) {
      const int rs = reg_set_refresh_state(ctb, rec, 2, nullptr);
      if (rs < 0) {
        // Left the registration's list after it was queued (a match set or an undefine
        // meanwhile): nothing to register there any more.
        --get_pma(dom, e.node)->handles;
        // The entry's reference is given back here, as no node list will take it over. With the
        // count lowered too, a node left with no handles is passed over in the sending loop.
        if (rhcb_release) rhcb_release(rec);
        e.rhcb = nullptr;
        continue;
      }
      if (rs & ERL_S_REFRESH_PEND) state |= 0x4u;
    }
    // The first use of a node creates a zeroed record, so a null array means that nothing has been
    // allocated for it yet.
    per_node &p = nodes[e.node];
    if (!p.array) {
      const uint32_t count = get_pma(dom, e.node)->handles;
      p.array = static_cast<smb_harray_t *>(kvqd_malloc_clear(sizeof(smb_harray_t) + PEER_HENTRY_LEN * count));
      p.array->count = count;
      p.list = alloc_rhcl(count);
      p.list->owner = ctb;
    }
    // Entry layout: the resource handle first, then first_cmd at offset 20 and the state at 22,
    // two bytes each.
    uint8_t *out = p.array->entries + PEER_HENTRY_LEN * p.array->used++;
    std::memcpy(out, &rec->rh, sizeof rec->rh);
    std::memcpy(out + 20, &e.first_cmd, 2);
    std::memcpy(out + 22, &state, 2);
    // Each destination's refresh mark comes from its own handles.
    if (state & 0x4u) p.refresh = 1;
    // List and array grow together, so the same position in both stands for the same handle.
    p.list->entries[p.list->used++] = e;
    e.rhcb = nullptr;  // the reference moves to the node's list
    // A handle is answered from its first_cmd onward: with 3 targets and first_cmd 1 it owes 2
    // answers. In a single-node group it owes one in all.
    p.awaited += group ? 1u : ctb->target_count - std::min<uint32_t>(e.first_cmd, ctb->target_count);
  }

  uint32_t n = 0;
  for (peer_msg_anchor_t *a = pma_first(static_cast<uint32_t>(dom)); a; a = a->next) {
    if (!a->handles) continue;
    // Reset for the next call, which counts upward from what it finds here.
    a->handles = 0;
    auto it = nodes.find(a->node);
    KVQD_ASSERT(it != nodes.end(), a->node, ctb->index);
    per_node &p = it->second;
    send_msg_blk_t *s = start_enqueue(ctb, a->node, p.refresh);
    // A registration has been counted by start_enqueue already; this genus is counted here.
    if (ctb->genus == kGenusPartialUnreg) ++ctb->outstanding;
    // The send block takes over both the list, with its handle references, and the array that its
    // packets point into.
    s->hlist = p.list;
    s->u.harray = p.array;
    s->flags |= SMB_F_HANDLES;
    // Replaces the value from start_enqueue, which knows nothing of the handles.
    s->awaited = p.awaited;
    // A null array marks the node as sent. The check after the loop thereby finds a node whose
    // handles were sorted but whose anchor was not visited.
    p.array = nullptr;
    pack_handles(s);
    complete_enqueue(s);
    ++n;
  }
  for (const auto &kv : nodes) KVQD_ASSERT(kv.second.array == nullptr, kv.first, ctb->index);
  // The entries' references have been moved or given back by now, so only the list itself goes.
  free_rhcl(remote);
  ctb->hlist[1] = nullptr;
  return n;
}

// ---- the sender ---------------------------------------------------------------------------------

void cmd_send_cmds(void *remote) {
  auto *first = static_cast<gen_q_elem_t *>(remote);
  // Blocks that get send-message blocks must release them: the release is chained in here,
  // before the first is made.
  smb_install_hooks();
  for (gen_q_elem_t *e = first, *next; e; e = next) {
    // Read before the element returns to its pool.
    next = e->next;
    auto *ctb = static_cast<cmd_trkng_blk_t *>(e->item);
    free_element(POOL_GENERIC_Q, e);
    KVQD_ASSERT(ctb && ctb->eye_catcher == CTB_EYE, ctb, 0);
    // Gives up the reference the queue element held on the block.
    --ctb->refs;
    // Formatted once; a block that is sent again reuses its message.
    if (!ctb->common_smb) cmd_fmt_sm_command(ctb);

    uint32_t n;
    bool handles = false;
    // The order of these tests matters. Handles come first because they name their own nodes.
    // Unregister blocks come next, since they mark a single node with a different flag and carry
    // their own map in select_data. Only then is select_data read as a node list, or as a node
    // number under CTB_F_SINGLE_NODE.
    if (ctb->hlist[1]) {
      n = cmd_enq_via_rsrc_hndls(ctb);
      handles = true;
    } else if (ctb->genus == CTB_GENUS_UNREG) {
      n = (ctb->flags & CTB_F_UNREG_NODE) ? cmd_enq_via_node_number(ctb) : cmd_enq_via_node_list_map(ctb, 1);
    } else if (ctb->ptb) {
      n = cmd_enq_via_ptb(ctb);
    } else if (!(ctb->flags & CTB_F_SINGLE_NODE)) {
      n = ctb->select_data ? cmd_enq_via_node_list(ctb) : cmd_enq_via_node_list_map(ctb, 0);
    } else {
      n = cmd_enq_via_node_number(ctb);
    }
    KVQD_ASSERT(!(ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP) || n <= 1, n, ctb->index);
    // Handle sends are not added to the counts here, and registrations were counted per send
    // block. For the rest, a send to nobody leaves no answer to wait for, so free_ctb_check gets
    // its chance to end the block now.
    if (!handles && ctb->genus != CTB_GENUS_EVENT_REG) {
      if (n) account(ctb, n);
      else free_ctb_check(ctb);
    } else if (!n) {
      free_ctb_check(ctb);
    }
  }
}

// ---- blocks made from peer commands -------------------------------------------------------------

uint32_t cmd_check_peer_block(const cmd_trkng_blk_t *ctb) {
  // Tests in advance what the formatter and the senders above assert, so that a block made from a
  // peer's command is refused with a code and does not stop the daemon. The early tests protect
  // the later ones: class, scope and target count must hold before maps, nodes and handles are
  // looked at. A new assertion in the sending path may need a matching test here.
  if (!ctb || ctb->eye_catcher != CTB_EYE || ctb->genus > kGenusMax) return PEER_BLK_GENUS;
  if (ctb->class_id != KVQ_NO_CLASS_ID && !vqp_class(ctb->class_id)) return PEER_BLK_CLASS;
  // Exactly one way of routing must be set, nodes or peer domains, unless the block stays local or
  // is of genus CTB_GENUS_QDEF.
  const uint32_t f = ctb->flags;
  const uint32_t routing = f & (RT_NODES | RT_PEER_DOMAINS);
  if (!(f & kFlagLocalOnly) && ctb->genus != CTB_GENUS_QDEF && routing != RT_NODES && routing != RT_PEER_DOMAINS)
    return PEER_BLK_ROUTING;
  const uint32_t scope = f & (SCOPE_LOCAL | SCOPE_PD | SCOPE_DM);
  // Comparing with each bit alone refuses both a missing scope and a combination of scopes.
  if (scope != SCOPE_LOCAL && scope != SCOPE_PD && scope != SCOPE_DM) return PEER_BLK_SCOPE;
  if ((f & RT_PEER_DOMAINS) && scope == SCOPE_LOCAL && !(f & kFlagLocalOnly)) return PEER_BLK_SCOPE;
  if (ctb->genus == CTB_GENUS_UNREG && scope == SCOPE_LOCAL && !ctb->hlist[0]) return PEER_BLK_SCOPE;
  if (!ctb->target_count || (ctb->genus != CTB_GENUS_DIRECT && ctb->target_count != 1)) return PEER_BLK_TARGETS;
  for (uint32_t t = 0; t < ctb->target_count; ++t)
    if (ctb->targets[t].cmd_code >= CMD_VGF_ROWS) return PEER_BLK_TARGETS;
  if (f & kFlagReleaseRequested) return PEER_BLK_ROUTING;
  // The 20 bytes are what the formatter needs to read the registration index at offset 16.
  const uint32_t body = body_length(ctb);
  if (!body || body % 8 || ((ctb->genus == CTB_GENUS_EVENT_REG || ctb->genus == CTB_GENUS_QEVENT) && body < 20))
    return PEER_BLK_BODY;
  if (ctb->genus == CTB_GENUS_QDEF) return ctb->hlist[1] ? PEER_BLK_HANDLES : PEER_BLK_OK;
  // Such blocks are not sent, so the node, map and handle tests below do not concern them.
  if (scope == SCOPE_LOCAL || (f & kFlagLocalOnly)) return PEER_BLK_OK;

  const int dom = scope == SCOPE_PD ? 0 : 1;
  const uint32_t nodes = domain_node_count(domain_entry(dom));
  // Valid nodes run from 1 to one below the domain's node count: a count of 5 allows 1 to 4.
  auto node_ok = [&](uint32_t n) { return n >= 1 && n < nodes && n != NO_NODE; };
  const bool group = ctb->flags2 & CTB_F2_SINGLE_NODE_GROUP;
  const auto *local = static_cast<const rsrc_handle_list_t *>(ctb->hlist[0]);
  const auto *remote = static_cast<const rsrc_handle_list_t *>(ctb->hlist[1]);
  // A single-node group cannot have handles still to process here and others to send, as that
  // would make two nodes.
  if (group && local && local->used > local->next && remote && remote->used) return PEER_BLK_GROUP;
  if (remote) {
    for (uint32_t i = 0; i < remote->used; ++i) {
      const rhcl_entry_t &e = remote->entries[i];
      // first_cmd must name an existing target; otherwise the handle would owe no answer at all.
      if (!e.rhcb || !node_ok(e.node) || e.first_cmd >= ctb->target_count) return PEER_BLK_HANDLES;
      if (group && e.node != remote->entries[0].node) return PEER_BLK_GROUP;
    }
    return PEER_BLK_OK;
  }
  if (local) return PEER_BLK_OK;  // local handles only: not sent
  // Routing by nodes reads the class's node map of the scope whatever the target.
  if ((f & RT_NODES) && ctb->genus != CTB_GENUS_UNREG && !class_map(ctb, dom)) return PEER_BLK_MAP;
  // Tested before the group rule below: a group without handles is acceptable only when it names
  // its one node. Any other form could reach several nodes, which cmd_send_cmds asserts against.
  if (single_node(ctb)) return node_ok(node_of(ctb)) ? PEER_BLK_OK : PEER_BLK_NODE;
  if (group) return PEER_BLK_GROUP;
  if (ctb->genus == CTB_GENUS_UNREG) {
    const node_list_map_t *m = send_map(ctb, 1, dom);
    return m ? PEER_BLK_OK : PEER_BLK_MAP;
  }
  if ((f & RT_PEER_DOMAINS) && dom == 1) {
    const auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(ctb->ptb);
    if (!ptb || ptb->eye_catcher != PTB_EYE) return PEER_BLK_PTB;
    // An entry without a preferred node is fine, because cmd_enq_via_ptb skips it.
    for (uint32_t i = 0; i < ptb->count; ++i)
      if (ptb->entries[i].preferred != NO_NODE && !node_ok(ptb->entries[i].preferred)) return PEER_BLK_PTB;
    if (const node_list_t *l = ptb->nodes)
      for (uint32_t r = 0; r < l->count; ++r)
        if (l->ranges[r].first > l->ranges[r].last || !node_ok(l->ranges[r].first) || !node_ok(l->ranges[r].last))
          return PEER_BLK_NODE_LIST;
    return PEER_BLK_OK;
  }
  if (f & RT_PEER_DOMAINS) return PEER_BLK_OK;  // peer domain: this node, or one node above
  // Same choice as in cmd_send_cmds: an explicit list wins, else the class's map is used. Checking
  // both ends and their order is enough to keep every node of a range valid.
  if (const auto *l = static_cast<const node_list_t *>(ctb->select_data)) {
    for (uint32_t r = 0; r < l->count; ++r)
      if (l->ranges[r].first > l->ranges[r].last || !node_ok(l->ranges[r].first) || !node_ok(l->ranges[r].last))
        return PEER_BLK_NODE_LIST;
    return PEER_BLK_OK;
  }
  return class_map(ctb, dom) ? PEER_BLK_OK : PEER_BLK_MAP;
}
