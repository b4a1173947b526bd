// Answers of other brokers: kind-2 records split out of their packets and matched to the
// send-message block (or, for events, the registration) they name, forwarded to the client in
// the responder's byte order, and accounted per command, per node and per block; kind-3
// select-and-monitor answers. A peer's bytes are only read through vn::Reader in the
// responder's order; a record or answer that does not fit the live blocks is dropped and
// counted, never allowed to end the daemon.
#define KVQD_SRC "kvqd_pci_rsp"
#include "kvqd_pci_rsp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_cmdutils_redir.h"
#include "kvqd_conn.h"
#include "kvqd_domain.h"
#include "kvqd_evgn.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"
#include "vn/pmsg.h"

pci_rsp_stats_t pci_rsp_stats;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kHead = 8;  // record head: length, zero
constexpr uint32_t kCodeByIndex = 1u << 29, kCodeRegister = 1u << 30;
constexpr uint32_t kErrNotFound = 0x40008u, kErrBatchMember = 0x10016u, kErrPermission = 0x40010u,
                   kErrEnumFirst = 0x4000Au, kErrEnumLast = 0x4000Cu, kErrEventRedirected = 0x40015u;
constexpr uint32_t kRecLast = 0x1u, kRecIgnorable = 0x2u;
constexpr uint16_t kTgtForwarded = CTB_TGT_REPLIED;
// Handle validation children carry this first-word bit beside the internal one.
constexpr uint32_t kFlagValrhChild = 0x4u;
// Largest record taken: a response never exceeds what one message of its kind may carry.
constexpr uint32_t kMaxRecord = 16u << 20;
constexpr int kMsg412 = 129, kMsg413 = 130, kMsg418 = 135, kMsg426 = 156;

vn::Order order_of(int cnv) {
  if (cnv == 1) return vn::Order::big;
  if (cnv == 2) return vn::Order::little;
  return vn::host_order();
}

int bad(const char *why, uint32_t a, uint32_t b) {
  ++pci_rsp_stats.bad;
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: response dropped: %s (%u, %u)\n", why, a, b);
  return 1;
}
void stale(const char *why, uint32_t index, uint32_t seq) {
  ++pci_rsp_stats.stale;
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: stale response (%s) for block %u seq %u\n", why, index, seq);
}

// One record in the responder's order: every read is bounded by its length; the fields the
// client sees rewritten are written back in the same order.
struct Record {
  uint8_t *p;
  uint32_t len;
  vn::Order o;
  vn::Reader r() const { return vn::Reader(p, len, o); }
  uint32_t u32(uint32_t off) const {
    uint32_t v = 0;
    r().peek_at(off, v);
    return v;
  }
  void put32(uint32_t off, uint32_t v) {
    if (off + 4 <= len) vn::store_u32(p + off, v, o);
  }
};

// A 20-byte handle in its sender's order: two 16-bit fields, then four 32-bit words.
bool read_handle(vn::Reader &r, vn_resource_handle_t &h) {
  uint16_t a = 0, b = 0;
  if (!r.u16(a) || !r.u16(b)) return false;
  std::memcpy(&h.header, &a, 2);
  std::memcpy(reinterpret_cast<uint8_t *>(&h.header) + 2, &b, 2);
  for (uint32_t &w : h.id)
    if (!r.u32(w)) return false;
  return true;
}

bool read_trailer(const Record &rec, uint32_t at, pci_rsp_trailer &t) {
  vn::Reader r = rec.r();
  uint16_t reserved;
  return r.seek(at) && r.u32(t.msg_index) && r.u32(t.msg_seq) && r.u32(t.index) && r.u16(t.flags) &&
         r.u16(reserved) && r.u64(t.value);
}

// The head and trailer of a record in this machine's order, as the engine's redirect entry
// points read an answer: the head's words, the trailer right behind it.
std::vector<uint8_t> host_answer(const Record &rec, const pci_rsp_trailer &t) {
  vn::Writer w(vn::host_order());
  for (uint32_t off = 0; off < RSP_HEAD_LEN; off += 4) w.u32(off == 0 ? RSP_HEAD_LEN + RSP_TRAILER_LEN
                                                               : off == 52 ? RSP_HEAD_LEN : rec.u32(off));
  w.u32(t.msg_index).u32(t.msg_seq).u32(t.index).u16(t.flags).u16(0).u64(t.value);
  return w.take();
}

// The code a client of `version` gets for a record of `code` (the row's list of protocol
// versions and codes; the code itself when none applies).
uint16_t client_code(uint16_t code, uint32_t version) {
  if (code >= CMD_VGF_ROWS) return code;
  return vqp_peer_code(cmd_vgf_funcs[code].peer_rsp, version, code);
}

bool has_client(const cmd_trkng_blk_t *c) { return c && c->session && !(c->flags & CTB_F_INTERNAL); }
bool is_batch(const cmd_trkng_blk_t *c) { return c->flags2 & CTB_F2_SINGLE_NODE_GROUP; }

// The client's own registration identifier of a query event: word 12 of its formatted command
// (the copy that went to the peer carries the registering block's index there instead).
uint32_t client_reg_id(const cmd_trkng_blk_t *c) {
  const xmit_cb_t *x = c->cmd_buf;
  if (!x) return 0;
  for (uint32_t i = 0; i < x->slots_used && i < 2; ++i)
    if (x->slots[i].buf && x->slots[i].length >= 16) {
      uint32_t v = 0;
      vn::Reader(x->slots[i].buf, x->slots[i].length, vn::host_order()).peek_at(12, v);
      return v;
    }
  return 0;
}

void set_rec_flag(Record &rec, uint32_t bits) { rec.put32(12, rec.u32(12) | bits); }

// Hands the record to a client (the reply slot owns it from here on): the client sees it up
// to the trailer, in the responder's order.
void forward(log_conn_cb_t *lc, Record &rec, uint32_t toff) {
  rec.put32(0, toff);
  rec.put32(52, kNone);
  const uint8_t order = rec.o == vn::Order::big ? 1 : 2;
  xcb_slot_t *s = vqp_get_next_rsp_buf(lc, 0, 1, order, 0xFFFF);
  s->buf = rec.p;
  s->capacity = rec.len;
  s->length = toff;
  rec.p = nullptr;
  ++pci_rsp_stats.forwarded;
}

void drop_answers(cmd_trkng_blk_t *c, uint32_t cmd, uint32_t n) {
  if (cmd < c->target_count) c->targets[cmd].outstanding -= std::min(c->targets[cmd].outstanding, n);
}

// The owner expects nothing more: it goes, and a handle fetch's enumerate lets the fetching
// command go on.
bool release_owner(cmd_trkng_blk_t *c) {
  if (c->outstanding) return false;
  const bool fetch = c->flags & CTB_F_ENUM_FETCH;
  const uint32_t oi = c->origin_index, os = c->origin_seq;
  const bool freed = free_ctb_check(c) != 0;
  if (fetch) cmd_fetch_handles_complete(oi, os);
  return freed;
}

void drop_block(send_msg_blk_t *s) {
  smb_unlink(s);
  free_smb(s);
}

// The error kind and data of a peer's answer to an internal handle fetch, and the handles it
// found, given to the command engine.
int fetch_answer(cmd_trkng_blk_t *owner, const Record &rec, uint32_t toff, int cnv, uint32_t node, uint32_t error);

// ---- registrations (genus 1) -----------------------------------------------------------------

// The block's one answer came: the owner expects one less and goes with all its blocks when
// nothing remains, else only this block goes.
void answered_once(send_msg_blk_t *s, cmd_trkng_blk_t *owner) {
  s->flags |= SMB_F_ANSWERED;
  if (owner->outstanding) --owner->outstanding;
  s->awaited = 0;
  if (!owner->outstanding) {
    free_smbs(owner);
    free_ctb_check(owner);
  } else {
    drop_block(s);
  }
}

int register_answer(send_msg_blk_t *s, cmd_trkng_blk_t *owner, uint32_t code_word) {
  if (!(code_word & kCodeRegister) || (s->flags & SMB_F_ANSWERED))
    return bad("registration answer", code_word, s->flags);
  answered_once(s, owner);
  return 0;
}

// ---- events (code word bit 29) -----------------------------------------------------------------

int event_answer(Record &rec, uint32_t toff, const pci_rsp_trailer &t, uint32_t node, int domain) {
  const uint32_t reg_index = rec.u32(16);
  cmd_trkng_blk_t *reg = t.msg_seq ? ctb_find(reg_index, t.msg_seq) : nullptr;
  if (!reg || reg->genus != CTB_GENUS_EVENT_REG) {
    stale("event", reg_index, t.msg_seq);
    return 0;
  }
  // Only a node the registration went to sends its events.
  auto *ereg = static_cast<event_reg_t *>(reg->genus_blk);
  if (!ereg || ereg->eye_catcher != EVENT_REG_EYE || !check_node_in_reg_nlm(&ereg->nodes, node, ER_F_TARGETS)) {
    stale("event of a node the registration did not go to", reg_index, node);
    return 0;
  }
  if (!reg->session) return 0;
  uint32_t error = rec.u32(32);
  vn_resource_handle_t rh{};
  vn::Reader hr = rec.r();
  if (!hr.seek(60) || !read_handle(hr, rh)) return bad("event handle", reg_index, rec.len);
  if (t.flags & PRT_F_REDIRECT) {
    // The resource moved on: a suspension the registration's refresh already expects is no
    // error, and the resource is refreshed where it went.
    const bool class_level = reg->flags & CTB_F_CLASS_LEVEL;
    rsrc_handle_cb_t *rhcb = class_level ? nullptr : rh_find(&rh);
    if (class_level || rhcb) {
      const int st = reg_set_refresh_state(reg, rhcb, 2, nullptr);
      if (error == kErrEventRedirected && st >= 0 && (st & ERL_S_REFRESH_PEND)) error = 0;
      reg_set_refresh_state(reg, rhcb, 0, nullptr);
    }
    int32_t entry = -1;
    if (domain == 1 && reg->ptb) {
      auto *ptb = static_cast<peer_domain_trkng_blk_t *>(reg->ptb);
      if (ptb_entry_t *e = get_ptb_info_from_node(ptb, static_cast<uint16_t>(node)))
        entry = static_cast<int32_t>(e - ptb->entries);
    }
    const std::vector<uint8_t> a = host_answer(rec, t);
    const int rc = cmdu_redirect_event(reg, a.data(), static_cast<uint32_t>(a.size()), class_level ? nullptr : &rh, entry);
    if (error != kErrEventRedirected) {
      // The node no longer serves it: a subdivided registration, or a management-domain one
      // to a node of no managed peer domain, takes the node out of its maps.
      const bool unmanaged = domain == 1 && get_mnpd_id_from_node(static_cast<uint16_t>(node)) == NO_NODE;
      if (rc == REDIR_OK && ((reg->flags & RT_NODES) || unmanaged))
        remove_node_from_reg_nlm(&ereg->nodes, node, ER_F_TARGETS);
      return 0;
    }
  }
  rec.put32(4, (rec.u32(4) & 0xFFFF0000u) | client_code(static_cast<uint16_t>(rec.u32(4) & 0xFFFFu), reg->version));
  const uint32_t id = client_reg_id(reg);
  rec.put32(8, id);
  rec.put32(16, id);
  rec.put32(32, error);
  forward(reg->session, rec, toff);
  return 0;
}

// ---- answers of genus 2, 4, 11 and 12 --------------------------------------------------------

struct Answer {
  send_msg_blk_t *s;
  cmd_trkng_blk_t *owner;
  pci_rsp_trailer t;
  Record *rec;
  uint32_t toff;
  uint32_t error;
  uint32_t node;
  int domain;
  int cnv;
};

// The command an answer is for and, with a handle list, the list entry.
struct Target {
  uint32_t cmd = 0;
  rhcl_entry_t *entry = nullptr;
};
bool target_of(const Answer &a, Target &tg) {
  cmd_trkng_blk_t *c = a.owner;
  if (a.s->hlist && c->genus != CTB_GENUS_ENUM_PERM) {
    if (a.t.index >= a.s->hlist->used) return false;
    tg.entry = &a.s->hlist->entries[a.t.index];
    if (tg.entry->flags & RHCL_F_DONE) return false;
    tg.cmd = tg.entry->first_cmd;
  } else {
    tg.cmd = c->genus == CTB_GENUS_ENUM_PERM ? 0 : a.t.index;
  }
  return tg.cmd < c->target_count;
}

// Progress of the node on the block (step by step towards the block's last answer).
void node_progress(Answer &a, const Target &tg, bool last, bool forwarded, bool all_remaining) {
  cmd_trkng_blk_t *c = a.owner;
  send_msg_blk_t *s = a.s;
  if (forwarded) c->targets[tg.cmd].flags |= kTgtForwarded;
  if (!tg.entry) {
    if (s->status_words) smb_set_cmd_status(s, tg.cmd, last ? 1 : 0);
    else s->flags = static_cast<uint16_t>((s->flags & ~(SMB_F_ANSWERED | SMB_F_ANSWERED_PART)) |
                                          (last && s->awaited <= 1 ? SMB_F_ANSWERED : SMB_F_ANSWERED_PART));
    return;
  }
  if (!last) {
    tg.entry->flags |= RHCL_F_ANSWERING;
    return;
  }
  tg.entry->flags &= ~RHCL_F_ANSWERING;
  if (all_remaining || is_batch(c)) tg.entry->first_cmd = c->target_count;
  else ++tg.entry->first_cmd;
  if (tg.entry->first_cmd >= c->target_count) tg.entry->flags |= RHCL_F_DONE;
}

// The last answer of a command from this node: the command, the owner and the block expect
// one less (a redirect that cannot be followed stands for all the remaining commands).
// Returns true when the owner was freed.
bool account_last(Answer &a, const Target &tg, bool all_remaining, uint8_t *forwarded_rec) {
  cmd_trkng_blk_t *c = a.owner;
  const uint32_t n = c->genus == CTB_GENUS_ENUM_PERM ? std::max<uint32_t>(a.t.index, 1) : 1;
  drop_answers(c, tg.cmd, n);
  uint32_t owner_less = n, block_less = 1;
  if (all_remaining) {
    for (uint32_t j = tg.cmd + 1; j < c->target_count; ++j)
      if (c->targets[j].outstanding) {
        --c->targets[j].outstanding;
        ++owner_less;
        ++block_less;
      }
  }
  if (forwarded_rec && !(c->flags & (CTB_F_INTERNAL | CTB_F_HFETCH)) && c->targets[tg.cmd].outstanding == 0) {
    Record fr{forwarded_rec, RSP_HEAD_LEN, a.rec->o};
    set_rec_flag(fr, kRecLast);
  }
  c->outstanding -= std::min(c->outstanding, owner_less);
  a.s->awaited -= std::min(a.s->awaited, block_less);
  if (release_owner(c)) return true;
  if (a.s->awaited == 0) {
    a.s->flags |= SMB_F_ANSWERED;
    drop_block(a.s);
  }
  return false;
}

int peer_answer(Answer &a) {
  cmd_trkng_blk_t *c = a.owner;
  Record &rec = *a.rec;
  // A batch the responder redirected as a whole.
  if (a.t.flags & PRT_F_BATCH_REDIRECT) {
    // Only a client's batch for one node is redirected as a whole.
    if (!is_batch(c) || c->genus != CTB_GENUS_DIRECT) return bad("batch redirect of no batch", c->genus, c->flags2);
    const std::vector<uint8_t> h = host_answer(rec, a.t);
    if (cmdu_batch_redirect_response(a.s, h.data(), static_cast<uint32_t>(h.size())) != REDIR_OK)
      return bad("batch redirect refused", a.t.msg_index, c->index);
    return 0;
  }
  // A handle validation's child answers through the command it validates for.
  cmd_trkng_blk_t *parent = nullptr;
  if (c->flags & kFlagValrhChild) {
    parent = ctb_find(c->origin_index, c->origin_seq);
    if (!parent || parent == c) return bad("validation without its command", c->origin_index, c->origin_seq);
  }
  bool all_remaining = false;
  if (a.t.flags & PRT_F_REDIRECT) {
    if (is_batch(c)) return bad("redirect of a batch member", a.t.msg_index, c->index);
    if (((c->flags & CTB_F_INTERNAL) || c->session) && (!parent || parent->session)) {
      Target tg;
      uint32_t entry = 0;
      if (a.s->hlist) {
        if (!target_of(a, tg)) return bad("redirect entry", a.t.index, a.s->hlist->used);
        entry = a.t.index;
      }
      const std::vector<uint8_t> h = host_answer(rec, a.t);
      if (cmdu_redirect_response(a.s, h.data(), static_cast<uint32_t>(h.size()), entry, 0) != REDIR_OK)
        return bad("redirect refused", a.t.msg_index, c->index);
      return 0;
    }
    all_remaining = true;
  }
  Target tg;
  if (!target_of(a, tg)) return bad("command index", a.t.index, c->target_count);
  const bool last = (a.t.flags & PRT_F_LAST) || all_remaining;
  rec.put32(12, rec.u32(12) & ~(kRecLast | kRecIgnorable));

  uint8_t *fwd = nullptr;  // the forwarded record, for its last flag
  if (has_client(c) && !all_remaining) {
    ctb_target_t &tgt = c->targets[tg.cmd];
    bool send = true;
    if (a.error == kErrNotFound) {
      send = last && !(c->flags & CTB_F_HFETCH) && tgt.outstanding == 1;
      if (send && (tgt.flags & kTgtForwarded)) set_rec_flag(rec, kRecLast | kRecIgnorable);
    } else if (a.error == kErrBatchMember && last && is_batch(c)) {
      if (remote_cmd_batch_error(c, a.s, a.t, tg.cmd) != 0) return 1;
      send = false;
    }
    if (send) {
      rec.put32(4, (rec.u32(4) & 0xFFFF0000u) | client_code(static_cast<uint16_t>(rec.u32(4) & 0xFFFFu), c->version));
      rec.put32(8, tgt.reply_id);
      if (c->genus == CTB_GENUS_QEVENT) rec.put32(16, client_reg_id(c));
      fwd = rec.p;
      forward(c->session, rec, a.toff);
    }
  } else if (parent) {
    if (parent->session) {
      rec.put32(4, (rec.u32(4) & 0xFFFF0000u) |
                       client_code(static_cast<uint16_t>(rec.u32(4) & 0xFFFFu), parent->version));
      rec.put32(8, parent->target_count ? parent->targets[0].reply_id : 0);
      fwd = rec.p;
      forward(parent->session, rec, a.toff);
    }
    if (last && parent->outstanding) {
      --parent->outstanding;
      if (!parent->outstanding) {
        if (fwd) {
          Record fr{fwd, RSP_HEAD_LEN, rec.o};
          set_rec_flag(fr, kRecLast);
        }
        free_ctb_check(parent);
      }
    }
    fwd = nullptr;  // the parent's last flag is set above, not the child's
  } else if ((c->flags & CTB_F_INTERNAL) && !all_remaining) {
    if (!(c->flags & CTB_F_ENUM_FETCH)) return bad("internal answer", c->flags, c->index);
    if (fetch_answer(c, rec, a.toff, a.cnv, a.node, a.error) != 0) return 1;
  }
  node_progress(a, tg, last, fwd != nullptr, all_remaining);
  if (last) account_last(a, tg, all_remaining, fwd);
  return 0;
}

// ---- handle fetches ----------------------------------------------------------------------------

// A copy of the record's head and error arguments in this machine's order, for the descriptor
// builder (which reads them in this order).
std::vector<uint8_t> host_error_copy(const Record &rec) {
  std::vector<uint8_t> c(rec.p, rec.p + rec.len);
  if (rec.o == vn::host_order()) return c;
  for (uint32_t off = 0; off + 4 <= RSP_HEAD_LEN; off += 4) vn::store_u32(c.data() + off, rec.u32(off), vn::host_order());
  const uint32_t args = rec.u32(44), n = rec.u32(48);
  if (args != kNone && n <= CED_MAX_ARGS && args <= rec.len && uint64_t(n) * 16 <= rec.len - args) {
    vn::Reader r = rec.r();
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t type = 0;
      uint64_t value = 0;
      r.peek_at(args + 16 * i, type);
      r.peek_at(args + 16 * i + 8, value);
      vn::store_u32(c.data() + args + 16 * i, type, vn::host_order());
      vn::store_u64(c.data() + args + 16 * i + 8, value, vn::host_order());
    }
  }
  return c;
}

int fetch_answer(cmd_trkng_blk_t *owner, const Record &rec, uint32_t toff, int cnv, uint32_t node, uint32_t error) {
  int kind = 0;
  cmd_err_desc_t *ced = nullptr;
  std::string node_name, extra;
  const char *ffdc = nullptr;
  std::vector<uint8_t> host;
  if (error == 0) {
    kind = 0;
  } else if (error >= kErrEnumFirst && error <= kErrEnumLast) {
    kind = 1;
  } else if (error == kErrPermission) {
    kind = 9;
    if (get_fetch_error_args(owner, rec.p, rec.len, cnv, node, &node_name, &extra) < 0)
      return bad("fetch permission data", owner->index, rec.len);
  } else {
    kind = 2;
    host = host_error_copy(rec);
    if (vqp_make_ced_rsp_error(host.data(), toff, &ced, &ffdc) != 0) return bad("fetch error data", owner->index, toff);
  }
  std::vector<vn_resource_handle_t> hs;
  const uint32_t count = rec.u32(80);
  if (kind == 0 && count) {
    if (count > (toff > 84 ? (toff - 84) / 20 : 0)) {
      std::free(ced);
      return bad("fetch handle count", count, toff);
    }
    hs.resize(count);
    vn::Reader r = rec.r();
    r.seek(84);
    for (vn_resource_handle_t &h : hs) read_handle(r, h);
  }
  cmd_enumerate_rsp(owner, hs.data(), static_cast<uint32_t>(hs.size()), kind,
                    node_name.empty() ? nullptr : node_name.c_str(), extra.empty() ? nullptr : extra.c_str(), nullptr,
                    ced, kind == 2 ? error : 0);
  std::free(ced);
  return 0;
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------------

int get_fetch_error_args(const cmd_trkng_blk_t *ctb, const uint8_t *p, uint32_t len, int cnv, uint32_t node,
                         std::string *node_name, std::string *extra) {
  const Record rec{const_cast<uint8_t *>(p), len, order_of(cnv)};
  const uint32_t count = rec.u32(48), data = rec.u32(44);
  if (count == 0 || data == kNone) return 0;
  vn::Reader r = rec.r();
  uint32_t kind = 0;
  uint64_t extra_off = 0;  // the argument's 64-bit value
  if (!r.seek(data) || !r.u32(kind) || !r.seek(data + 8) || !r.u64(extra_off)) return -1;
  if (kind != 5) return 0;
  int mode;
  if (ctb->flags & SCOPE_PD) mode = 0;
  else if (ctb->flags & SCOPE_DM) mode = 1;
  else return -1;
  // A text argument's value is its offset in the record.
  std::string x;
  if (!r.seek(extra_off) || !r.cstr(x)) return -1;
  *node_name = get_node_name_from_number(mode, node);
  *extra = x;
  return 1;
}

int remote_cmd_batch_error(cmd_trkng_blk_t *ctb, send_msg_blk_t *s, const pci_rsp_trailer &t, uint32_t cmd) {
  if (!is_batch(ctb) || !(t.flags & PRT_F_LAST) || cmd >= ctb->target_count)
    return bad("batch member error", cmd, ctb->target_count);
  // What re-issuing takes for granted: a client's direct batch with the member still in its
  // slot, a handle entry exactly for a resource-level batch, a target it can carry over.
  const xmit_cb_t *x = ctb->cmd_buf;
  if (ctb->genus != CTB_GENUS_DIRECT || (ctb->flags & CTB_F_INTERNALS) || ctb->func_level != 0 || !x ||
      1 + cmd >= x->slots_used || !x->slots[1 + cmd].buf)
    return bad("batch member not re-issuable", cmd, ctb->genus);
  const bool class_level = ctb->flags & CTB_F_CLASS_LEVEL;
  rhcl_entry_t *e = nullptr;
  if (s->hlist) {
    if (class_level || t.index >= s->hlist->used || !s->hlist->entries[t.index].rhcb)
      return bad("batch member entry", t.index, s->hlist->used);
    e = &s->hlist->entries[t.index];
  } else {
    const uint32_t routing = ctb->flags & (RT_NODES | RT_PEER_DOMAINS), scope = ctb->flags & LCCB_F_SCOPES;
    const auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(ctb->ptb);
    const bool dm = routing == RT_PEER_DOMAINS && scope == SCOPE_DM;
    if (!class_level || !(routing == RT_NODES || (routing == RT_PEER_DOMAINS && scope == SCOPE_PD) || dm) ||
        (dm && (!ptb || ptb->count > 1 || s->node == 0)))
      return bad("batch member target", routing, scope);
  }
  vqp_convert_cmd_batch_cmd(ctb, &ctb->targets[cmd], e, s->domain == 1 ? s->node : 0);
  return 0;
}

int parse_response(uint8_t *p, uint32_t len, int cnv, uint32_t node, int domain) {
  ++pci_rsp_stats.records;
  Record rec{p, len, order_of(cnv)};
  struct Free {
    Record &r;
    ~Free() { std::free(r.p); }
  } owner_of_rec{rec};
  // The trailer lies between the response head and the record's end.
  const uint32_t toff = rec.u32(52);
  if (len < RSP_HEAD_LEN + RSP_TRAILER_LEN || toff == kNone || toff < RSP_HEAD_LEN || toff > len - RSP_TRAILER_LEN)
    return bad("trailer offset", toff, len);
  pci_rsp_trailer t{};
  if (!read_trailer(rec, toff, t)) return bad("trailer", toff, len);
  const uint32_t error = rec.u32(32), code_word = rec.u32(4);
  if (code_word & kCodeByIndex) return event_answer(rec, toff, t, node, domain);

  send_msg_blk_t *s = t.msg_seq ? smb_find(t.msg_index, t.msg_seq) : nullptr;
  if (!s || !s->ctb || (s->flags & (SMB_F_FREE_PENDING | SMB_F_RESPONSES))) {
    stale("no block", t.msg_index, t.msg_seq);
    return 0;
  }
  // Only the node the command went to answers for it.
  if (s->node != node || s->domain != domain) return bad("answer from another node", node, s->node);
  cmd_trkng_blk_t *owner = s->ctb;
  if (trc_on(TRC_PCI, 1))
    trc_printf("pci: response of node %u for block %u (ctb %u genus %u), error 0x%x, flags 0x%x\n", node, s->index,
               owner->index, owner->genus, error, t.flags);
  switch (owner->genus) {
    case CTB_GENUS_EVENT_REG: return register_answer(s, owner, code_word);
    case CTB_GENUS_QDA:
    case CTB_GENUS_DIRECT:
    case CTB_GENUS_QEVENT:
    case CTB_GENUS_ENUM_PERM: {
      Answer a{s, owner, t, &rec, toff, error, node, domain, cnv};
      return peer_answer(a);
    }
    default:
      if (trc_on(TRC_PCI, 1)) trc_printf("pci: response for genus %u ignored\n", owner->genus);
      return 0;
  }
}

int rcv_response(uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  const vn::Order o = order_of(cnv);
  // What every packet's payload holds, for a record spanning them.
  std::vector<vn::Reader> payloads;
  uint64_t total = 0;
  for (const std::vector<uint8_t> &pkt : packets) {
    vn::Reader h(pkt, vn::host_order());
    uint32_t plen = 0;
    if (!h.peek_at(24, plen) || plen > pkt.size() - std::min(pkt.size(), size_t(PEER_HDR_LEN)))
      return bad("packet payload", plen, static_cast<uint32_t>(pkt.size()));
    payloads.emplace_back(pkt.data() + PEER_HDR_LEN, plen, o);
    total += plen;
  }
  int drops = 0;
  size_t k = 0;
  auto next_nonempty = [&]() {
    while (k < payloads.size() && payloads[k].empty()) ++k;
    return k < payloads.size();
  };
  while (next_nonempty()) {
    vn::Reader &r = payloads[k];
    uint32_t len = 0, zero = 0;
    // A head is never split across packets.
    if (r.remaining() < kHead || !r.u32(len) || !r.u32(zero)) return drops + bad("record head", r.remaining(), 0);
    total -= kHead;
    if (len < RSP_HEAD_LEN + RSP_TRAILER_LEN || len > kMaxRecord) return drops + bad("record length", len, 0);
    if (len > total) return drops + bad("record incomplete after the last packet", len, static_cast<uint32_t>(total));
    auto *buf = static_cast<uint8_t *>(kvqd_malloc(len));
    uint32_t got = 0;
    while (got < len) {
      if (!next_nonempty()) break;  // cannot happen: the total was checked
      vn::Reader &pr = payloads[k];
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(len - got, pr.remaining()));
      pr.bytes(buf + got, take);
      got += take;
    }
    total -= len;
    if (got != len) {
      std::free(buf);
      return drops + bad("record short", got, len);
    }
    drops += parse_response(buf, len, cnv, node, domain);
  }
  vqp_complete_response_queue();
  return drops;
}

int rcv_sami_response(uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  (void)cnv;  // the receiver converted the answers and handle lists
  if (packets.empty()) return bad("no packets", 0, 0);
  vn::Reader first(packets[0], vn::host_order());
  uint32_t plen = 0, status = 0, index = 0, seq = 0, sub = 0;
  uint64_t value = 0;
  if (!first.peek_at(24, plen) || plen != 24 || !first.seek(PEER_HDR_LEN) || !first.u32(status) || !first.u32(index) ||
      !first.u32(seq) || !first.u32(sub) || !first.u64(value))
    return bad("select-and-monitor answer", plen, 0);
  ++pci_rsp_stats.sami;
  if (sub == SAMI_MATCH_ACK) {
    send_msg_blk_t *s = seq ? smb_find(index, seq) : nullptr;
    if (!s || !s->ctb || (s->flags & (SMB_F_ANSWERED | SMB_F_FREE_PENDING)) || s->node != node || s->domain != domain) {
      stale("select-and-monitor acknowledgement", index, seq);
      return 0;
    }
    answered_once(s, s->ctb);
    return 0;
  }
  cmd_trkng_blk_t *reg = seq ? ctb_find(index, seq) : nullptr;
  auto *er = reg && reg->genus == CTB_GENUS_EVENT_REG ? static_cast<event_reg_t *>(reg->genus_blk) : nullptr;
  if (!er || er->eye_catcher != EVENT_REG_EYE) {
    stale("select-and-monitor answer", index, seq);
    return 0;
  }
  const char *node_name = get_node_name_from_number(domain, node);
  if (status != SAMI_OK) {
    uint16_t loff = 0, lcount = 0;
    vn::Reader h(packets[0], vn::host_order());
    h.peek_at(28, loff);
    h.peek_at(30, lcount);
    std::string name, identity;
    vn::Reader nr(packets[0], vn::host_order());
    if (loff && nr.seek(loff)) nr.cstr(name);
    if (status == SAMI_ERR_ACCESS && lcount) {
      vn::Reader ir(packets[0], vn::host_order());
      if (!ir.seek(lcount) || !ir.cstr(identity)) identity.clear();
    }
    const char *arg = name.empty() ? nullptr : name.c_str();
    cmd_err_desc_t *ced = nullptr;
    uint32_t code = 0;
    switch (status) {
      case SAMI_ERR_RM_GONE: code = 0x4000Du; ced = vqp_make_ced(reg->locale, kMsg412, ""); break;
      case SAMI_ERR_ENUM: code = 0x4000Eu; ced = vqp_make_ced(reg->locale, kMsg413, ""); break;
      case SAMI_ERR_ACCESS:
        code = kErrPermission;
        ced = identity.empty() ? vqp_make_ced(reg->locale, kMsg418, "") : make_eaccess_l_ced(reg, identity.c_str(), node_name);
        break;
      case SAMI_ERR_NOT_HERE: {
        const node_ID_info_t *e = node_entry(domain_entry(domain), node);
        if (sami_redirect_rsp(reg, value ? value : (e ? e->node_id : 0), static_cast<int>(status)) == 0) {
          vqp_complete_response_queue();
          return 0;
        }
        code = 0x40014u;
        ced = vqp_make_ced(reg->locale, kMsg426, "s", node_name);
        break;
      }
      default: return bad("select-and-monitor status", status, index);
    }
    evgen_err_event_notify(reg, &invalid_resource_handle, code, 0, ced, arg, 0, node_name, 0);
    std::free(ced);
    vqp_complete_response_queue();
    return 0;
  }
  // Resources to add count only from a node the registration went to.
  const bool adds = sub >= SAMI_MATCH_START && sub <= SAMI_MATCH_RESTART;
  if (adds && !check_node_in_reg_nlm(&er->nodes, node, ER_F_TARGETS)) {
    stale("select-and-monitor answer of a node not targeted", index, node);
    return 0;
  }
  const node_ID_info_t *ne = node_entry(domain_entry(domain), node);
  const uint64_t node_id = ne ? ne->node_id : 0;
  for (size_t p = 0; p < packets.size(); ++p) {
    vn::Reader h(packets[p], vn::host_order());
    uint16_t loff = 0, lcount = 0;
    h.peek_at(28, loff);
    h.peek_at(30, lcount);
    std::vector<vn_resource_handle_t> hs(lcount);
    vn::Reader r(packets[p], vn::host_order());
    if (lcount && (!r.seek(loff) || !r.bytes(hs.data(), 20ull * lcount)))
      return bad("select-and-monitor handles", loff, lcount);
    if (!lcount) continue;
    // Only resources of the registration's class.
    for (const vn_resource_handle_t &rh : hs) {
      uint16_t half = 0;
      std::memcpy(&half, &rh.header, 2);
      if ((half & VN_RH_CLASS_ID_MASK) != reg->class_id) return bad("select-and-monitor handle class", half, reg->class_id);
    }
    uint32_t options = 0;
    if (p == 0) options |= 0x1u;
    if (p + 1 == packets.size()) options |= 0x2u;
    if (sub == SAMI_MATCH_UNLINK || sub == SAMI_MATCH_REMOVE || sub == SAMI_MATCH_UNDEFINED) {
      std::vector<rsrc_handle_cb_t *> recs;
      for (const vn_resource_handle_t &rh : hs)
        if (rsrc_handle_cb_t *rc = rh_find(&rh)) recs.push_back(rc);
      const int mode = sub == SAMI_MATCH_UNLINK ? 0 : sub == SAMI_MATCH_REMOVE ? 1 : 5;
      if (!recs.empty()) reg_remove_from_event_rsrc_list(reg, recs.data(), static_cast<uint32_t>(recs.size()), mode);
    } else if (adds) {
      reg_add_refresh_event_rsrc_handles(reg, hs.data(), lcount, static_cast<int>(sub), options, node_id);
    } else {
      return bad("select-and-monitor sub-kind", sub, index);
    }
  }
  vqp_complete_response_queue();
  return 0;
}

void pci_rsp_reset(void) { pci_rsp_stats = {}; }
