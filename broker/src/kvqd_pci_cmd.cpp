// Commands from other nodes' brokers. A complete command message is joined from its packets and
// read through the bounded reader: every count, length and offset the peer sent is checked
// against what came before anything is allocated by it. The command becomes a tracking block of
// the peer's logical connection laid out as a local client's block of its genus, with the
// identity this node verified (a command whose token does not verify runs as UNAUTHENT), and
// goes to routing; a command for a class this node lacks, or a batch it cannot run as one, is
// rejected; a selection or expression that does not compile against this node's classes is
// answered with its error. Rejects from peers answer or re-issue our commands.
#define KVQD_SRC "kvqd_pci_cmd"
#include "kvqd_pci_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sys/time.h>
#include <string>

#include "kvqd.h"
#include "kvqd_blk.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdutils.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_peer_cnv.h"
#include "kvqd_routg.h"
#include "kvqd_secthr.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_batch.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"
#include "vn/cdef.h"
#include "vn/cu_expr.h"
#include "vn/pmsg.h"
#include "vn/sec.h"

pcmd_stats_t pcmd_stats = {};

namespace {

constexpr size_t kHdr = PEER_HDR_LEN;
constexpr uint32_t kCmdHdr = 32;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kGroupHead = 64;    // a manager command group's header
constexpr uint32_t kDataLenMark = 0x02000000u;
constexpr uint32_t kErrClass = 0x40017u;
constexpr int kMsg408 = 125, kMsg429 = 159;
constexpr uint8_t kGenusSami = 6, kGenusUnsami = 7, kGenusPunreg = 10;
constexpr uint32_t kCtbRegistered = 0x1000u;  // a registration spanning nodes
constexpr uint32_t kBatchRequired = CTB_F2_SINGLE_NODE_GROUP, kBatchOptional = CTB_F2_GROUPED_SET;
constexpr uint32_t kCtbGenus1Pass = CTB_F_FIRST_PASS;

const cu_mem_funcs_t kMem = {kvqd_mem_funcs.mem_malloc, kvqd_mem_funcs.mem_free, kvqd_mem_funcs.mem_realloc};

uint32_t round8(uint64_t v) { return static_cast<uint32_t>((v + 7u) & ~uint64_t(7)); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void trace(const char *what, const log_conn_cb_t *lc, uint32_t a = 0, uint32_t b = 0) {
  if (trc_on(TRC_PCI, 0)) trc_printf("pcmd: %s (node %u, %u, %u)\n", what, lc ? lc->peer_node : 0, a, b);
}

int bad(const char *what, const log_conn_cb_t *lc, uint32_t a = 0, uint32_t b = 0) {
  ++pcmd_stats.bad;
  trace(what, lc, a, b);
  return 1;
}

// The header fields of a received packet (already in this machine's order).
struct PktHdr {
  uint32_t seq = 0, index = 0, payload = 0;
  uint16_t list_off = 0, list_count = 0, node_flag = 0;
};
bool read_hdr(const std::vector<uint8_t> &p, PktHdr &h) {
  vn::Reader r(p, vn::host_order());
  return r.peek_at(4, h.seq) && r.peek_at(16, h.index) && r.peek_at(24, h.payload) && r.peek_at(28, h.list_off) &&
         r.peek_at(30, h.list_count) && r.peek_at(32, h.node_flag) && h.payload <= p.size() - kHdr;
}

// The command message: its packets' payloads joined, and where each packet's payload ends.
struct Joined {
  std::vector<uint8_t> body;
  std::vector<uint64_t> ends;
  std::vector<PktHdr> hdrs;
};
bool join(const std::vector<std::vector<uint8_t>> &packets, Joined &j) {
  for (const std::vector<uint8_t> &p : packets) {
    PktHdr h;
    if (p.size() < kHdr || !read_hdr(p, h)) return false;
    vn::Reader r(p, vn::host_order());
    std::span<const uint8_t> v;
    if (!r.seek(kHdr) || !r.view(h.payload, v)) return false;
    j.body.insert(j.body.end(), v.begin(), v.end());
    j.ends.push_back(j.body.size());
    j.hdrs.push_back(h);
  }
  return !j.hdrs.empty();
}

// The command header of packet 1.
struct CmdHdr {
  uint16_t class_id = 0, flags = 0, loc_off = 0;
  uint8_t genus = 0, version = 0;
  uint32_t count = 0, words = 0, loc = 0, cred = 0, codes = 0, data = 0;
  uint64_t loc_at = 0, cred_at = 0, codes_at = 0, data_at = 0, end = 0;
};
bool read_cmd_hdr(const std::vector<uint8_t> &body, CmdHdr &c) {
  vn::Reader r(body, vn::host_order());
  if (!r.u16(c.class_id) || !r.u16(c.flags) || !r.u8(c.genus) || !r.u8(c.version) || !r.u16(c.loc_off) ||
      !r.u32(c.count) || !r.u32(c.words) || !r.u32(c.loc) || !r.u32(c.cred) || !r.u32(c.codes) || !r.u32(c.data))
    return false;
  c.loc_at = kCmdHdr;
  c.cred_at = c.loc_at + c.loc;
  c.codes_at = c.cred_at + c.cred;
  c.data_at = c.codes_at + c.codes;
  c.end = c.data_at + c.data;
  return true;
}

// The smallest command data of each genus that its readers take (their fixed words).
uint32_t min_data(uint8_t genus) {
  switch (genus) {
    case 1: return 48;
    case 2: return 24;
    case 4: return kGroupHead + 8;
    case 6: case 7: return 24;
    case 8: case 10: return 24;
    case 11: return 32;
    case 12: return 16;
  }
  return 8;
}

// A locale name a peer may name: what a file or catalogue name may hold.
bool locale_name_ok(const std::string &s) {
  if (s.empty() || s.size() > 64 || s[0] == '.') return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
          ch == '.' || ch == '-' || ch == '@'))
      return false;
  return true;
}

// The client's message locale from its locale block (converted into this node's order when the
// sender's differs); "C" when it does not read as one.
std::string locale_of(std::span<const uint8_t> block) {
  char *name = nullptr;
  std::string s;
  if (vn_pmsg_get_locale_1(block.data(), static_cast<uint32_t>(block.size()), 5, &name) == 0) {
    s = name;
    std::free(name);
  }
  return locale_name_ok(s) ? s : "C";
}

// The identity record a peer's command runs under: the verified one, else UNAUTHENT. The
// peer's record is only read (its five words against what came); what the block keeps is
// built here from the context the security layer made of its token.
void *take_identity(cmd_trkng_blk_t *ctb, std::span<const uint8_t> cred) {
  uint32_t w[5] = {};
  vn::Reader r(cred, vn::host_order());
  bool ok = cred.size() >= 20;
  for (uint32_t &x : w) ok = ok && r.u32(x);
  // Total within what came, the identity area inside the record, the token part after it.
  ok = ok && w[0] >= 20 && w[0] <= cred.size() && w[4] <= w[0] - 20;
  const uint32_t part1 = ok ? round8(uint64_t(20) + w[4]) : 0;
  uint32_t p2[3] = {};
  if (ok && uint64_t(part1) + 12 <= w[0]) {
    vn::Reader t(cred.subspan(0, w[0]), vn::host_order());
    ok = t.seek(part1) && t.u32(p2[0]) && t.u32(p2[1]) && t.u32(p2[2]) && p2[1] == 2 &&
         p2[2] <= w[0] - part1 - 12;
  } else {
    ok = false;
  }
  if (ok && p2[2]) {
    void *peer = kvqd_malloc(w[0]);
    std::memcpy(peer, cred.data(), w[0]);
    ctb->identity = peer;
    char *mapped = nullptr;
    dsec_get_cid_ctx(ctb, &mapped);
    ctb->identity = nullptr;
    void *rec = nullptr;
    if (ctb->sec_ctx) {
      sec_status_desc st{};
      char *name = nullptr, *m = nullptr;
      if (sec_get_client_identity(&st, static_cast<sec_context_t>(ctb->sec_ctx), &name, &m, 0) == 0 && name)
        rec = dsec_make_identity(name, mapped ? mapped : m, cred.data() + part1 + 12, p2[2]);
      sec_release_name(name);
      sec_release_name(m);
    }
    if (mapped) dsec_free_mapped_id(mapped);
    std::free(peer);
    if (rec) return rec;
    if (ctb->sec_ctx) {
      sec_context_t ctx = static_cast<sec_context_t>(ctb->sec_ctx);
      dsec_free_context(&ctx);
      ctb->sec_ctx = nullptr;
    }
  }
  trace("command runs unauthenticated", ctb->session, ctb->index, static_cast<uint32_t>(cred.size()));
  return dsec_make_identity(SEC_UNAUTHENT, nullptr, nullptr, 0);
}

void link_into(ctb_list_t *head, cmd_trkng_blk_t *c) {
  auto *tail = static_cast<cmd_trkng_blk_t *>(head->prev);
  c->next = head;
  c->prev = tail;
  static_cast<ctb_list_t *>(static_cast<void *>(tail))->next = c;
  head->prev = c;
}

// Frees a block that never reached routing.
void release(cmd_trkng_blk_t *c) {
  c->outstanding = 0;
  for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
  c->refs = 0;
  free_ctb_check(c);
}

// Every command of the block answered with the error (a record per command, the last mark
// set), then the block goes.
void answer_refused(cmd_trkng_blk_t *c, uint32_t error, cmd_err_desc_t *ced) {
  log_conn_cb_t *lc = c->session;
  for (uint32_t i = 0; lc && i < c->target_count; ++i) {
    const uint16_t code = c->targets[i].cmd_code;
    const cmd_vgf_entry_t &row = cmd_vgf_funcs[code < CMD_VGF_ROWS ? code : 0];
    uint32_t fixed = round8(row.rsp_size < RSP_HEAD_LEN ? RSP_HEAD_LEN : row.rsp_size);
    uint8_t *trailer = nullptr;
    xcb_slot_t *s = vqprsp_d_common(lc, c->class_id, row.code_word, c->targets[i].reply_id, c->target_count, fixed,
                                    error, nullptr, ced, 0, i, &trailer);
    auto *r = static_cast<uint8_t *>(s->buf);
    put32(r + 12, get32(r + 12) | RSP_F_FINAL);
    if (trailer) {
      put32(trailer, c->origin_index);
      put32(trailer + 4, c->origin_seq);
    }
  }
  ++pcmd_stats.refused;
  trace("command answered with its error", lc, c->index, error);
  std::free(ced);
  release(c);
}

// A NUL-terminated text inside [from, to) of the data.
bool text_at(std::span<const uint8_t> d, uint64_t from, uint64_t to, const char **out) {
  if (from >= to || to > d.size()) return false;
  if (!std::memchr(d.data() + from, 0, to - from)) return false;
  *out = reinterpret_cast<const char *>(d.data() + from);
  return true;
}

// A registration's event and rearm expressions, compiled against this node's class as a
// client's are. 0, or the error with *ced.
uint32_t check_expressions(cmd_trkng_blk_t *c, std::span<const uint8_t> d, cmd_err_desc_t **ced) {
  vn::Reader r(d, vn::host_order());
  uint8_t kind = 0;
  int32_t attr = 0;
  uint32_t eoff = 0, roff = 0;
  if (!r.peek_at(28, kind) || !r.peek_at(32, attr) || !r.peek_at(36, eoff) || !r.peek_at(40, roff)) {
    *ced = vqp_make_ced(c->locale, kMsg408, "");
    return VQP_E_MALFORMED;
  }
  if (c->class_id == KVQ_NO_CLASS_ID) return 0;
  const char *expr = nullptr, *rearm = nullptr;
  const uint64_t eend = roff != kNone ? roff : d.size();
  if (!text_at(d, eoff, eend, &expr) || (roff != kNone && !text_at(d, roff, d.size(), &rearm))) {
    *ced = vqp_make_ced(c->locale, kMsg408, "");
    return VQP_E_MALFORMED;
  }
  rsrc_class_ctrl *cc = vqp_class(c->class_id);
  if ((kind == 'p' || kind == 'P') &&
      (attr == static_cast<int32_t>(ATTR_ID_NNL) || attr == static_cast<int32_t>(ATTR_ID_APD) ||
       (cc && attr == cc->node_ids_attr_id))) {
    *ced = vqp_make_ced(c->locale, 194, "");
    return VQP_E_EXPR_PSEUDO;
  }
  for (const char *text : {expr, rearm}) {
    if (!text || !*text) continue;
    cu_expr *out = nullptr;
    if (int rc = reg_comp_expr(c->class_id, static_cast<char>(kind), attr, text, &out)) {
      *ced = vqp_make_ced(c->locale, kMsg408, "");
      return static_cast<uint32_t>(rc) + 0x50000u;
    }
    cu_free_expr_1(out, &kMem);
  }
  return 0;
}

// The manager commands of a peer's command group: where each begins, one behind the other
// from the offset the group names, every one inside the group and of a known code.
bool group_commands(std::span<const uint8_t> d, uint32_t n, uint32_t *first,
                    std::vector<std::pair<uint32_t, uint32_t>> &cmds) {
  vn::Reader r(d, vn::host_order());
  uint32_t w0 = 0, at = 0;
  if (!r.peek_at(0, w0) || w0 != d.size() + kDataLenMark || !r.peek_at(56, at)) return false;
  if (at < kGroupHead || at > d.size()) return false;
  *first = at;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    uint16_t code = 0;
    if (!r.peek_at(at, len) || !r.peek_at(at + 4ull, code) || len < 8 || len > d.size() - at) return false;
    if (code < 0x4001 || code > 0x4024) return false;
    cmds.push_back({at, len});
    at += len;
  }
  return true;
}

int domain_of(const log_conn_cb_t *lc) {
  if (!lc || !lc->domain_info) return -1;
  return static_cast<int>(static_cast<const cluster_domain_info_t *>(lc->domain_info) - cluster_domain_info);
}

// A kind-4 message naming the command (its reply address, or for a select-and-monitor command
// the registration it serves); genus 7, 8 and 10 are never rejected by message.
void send_reject(log_conn_cb_t *lc, uint32_t reason, uint32_t index, uint32_t seq, uint16_t class_id, uint8_t genus) {
  trace(reason == PCI_REJECT_CLASS ? "command rejected: class" : "command rejected: batch", lc, class_id, genus);
  const int domain = domain_of(lc);
  if (genus == kGenusUnsami || genus == CTB_GENUS_UNREG || genus == kGenusPunreg || domain < 0 || domain > 2) {
    ++pcmd_stats.dropped;
    return;
  }
  send_msg_blk_t *s = nullptr;
  xmit_cb_t *x = make_common_peer_rsp(&s, lc->peer_node, static_cast<uint16_t>(domain), 16, 4);
  vn::Writer w(vn::host_order());
  w.u32(reason).u32(index).u32(seq).u16(class_id).u8(genus).u8(0);
  std::memcpy(static_cast<uint8_t *>(x->slots[0].buf) + kHdr, w.data().data(), 16);
  pci_enqueue_smb(s);
  ++pcmd_stats.rejects_sent;
}

// Where a select-and-monitor command names its registration (its words at 4 and 8).
bool sami_ids(std::span<const uint8_t> d, uint32_t &index, uint32_t &seq) {
  vn::Reader r(d, vn::host_order());
  return r.peek_at(4, index) && r.peek_at(8, seq);
}

}  // namespace

// ---- the connection -------------------------------------------------------------------------

void pcmd_conn_ready(log_conn_cb_t *lc) {
  if (!lc->cmd_list.next) lc->cmd_list.next = lc->cmd_list.prev = &lc->cmd_list;
  if (!lc->reg_list.next) lc->reg_list.next = lc->reg_list.prev = &lc->reg_list;
  // The connection's own texts are the daemon's (each command carries its client's locale).
  static char c_locale[] = "C";
  if (!lc->locale) lc->locale = c_locale;
  if (!lc->version) lc->version = 22;
  if (!lc->reply_order) lc->reply_order = vn_pmsg_host_order_code();
  if (!cci_peer_rsp_hook) cci_peer_rsp_hook = [](log_conn_cb_t *c) { pci_packet_rsp(c); };
}

// ---- commands ---------------------------------------------------------------------------------

int rcv_command(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  if (!lc || packets.empty()) return 1;
  vn::Reader r(packets[0], vn::host_order());
  uint8_t genus = 0;
  if (!r.seek(kHdr + 4) || !r.u8(genus)) return bad("command header missing", lc);
  switch (genus) {
    case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 11: case 12:
      return assemble_direct(lc, packets, cnv);
  }
  ++pcmd_stats.dropped;
  trace("command of a genus no peer sends dropped", lc, genus);
  return 0;
}

int assemble_direct(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  Joined j;
  if (!join(packets, j)) return bad("packets do not hold together", lc);
  CmdHdr h;
  if (j.hdrs[0].payload < kCmdHdr || !read_cmd_hdr(j.body, h)) return bad("command header not in packet 1", lc);
  // What the header says against what came: the block's size and every placement follow it.
  if (h.loc_off != kCmdHdr || h.words != 4) return bad("command header layout", lc, h.loc_off, h.words);
  if (h.count == 0 || h.count > 0xFFFF || h.codes != round8(2ull * h.count)) return bad("command count", lc, h.count, h.codes);
  if (h.genus != CTB_GENUS_DIRECT && h.count != 1) return bad("several commands of a daemon genus", lc, h.count);
  if (h.data % 8 || h.data < min_data(h.genus)) return bad("command data length", lc, h.data);
  if (h.end != j.body.size()) return bad("command length", lc, static_cast<uint32_t>(h.end), static_cast<uint32_t>(j.body.size()));
  // Whatever the first packet did not hold whole was not converted on arrival.
  if (cnv && h.end > j.hdrs[0].payload) {
    kvqd::peer::CnvView v(j.body);
    if ((h.loc && kvqd::peer::vn_convert_peer_locinfo(v, h.loc_at) != 0) ||
        (h.cred && kvqd::peer::vn_convert_peer_credinfo(v, h.cred_at) != 0) ||
        kvqd::peer::vn_convert_peer_commands(v, h.data_at, h.genus) != 0)
      return bad("command cannot be converted", lc, h.genus);
  }
  pcmd_conn_ready(lc);
  const std::span<const uint8_t> body(j.body);
  const std::span<const uint8_t> data = body.subspan(h.data_at, h.data);

  // Class: one this node defines, or none for the genera that name no class. A class this
  // node lacks is rejected before anything of the command is read further.
  const bool no_class = h.class_id == KVQ_NO_CLASS_ID &&
                        (h.genus == CTB_GENUS_UNREG || h.genus == CTB_GENUS_QEVENT || h.genus == kGenusPunreg ||
                         h.genus == kGenusSami || h.genus == kGenusUnsami);
  if (!no_class && (h.class_id > CDB_max_class_id || !vqp_class(h.class_id))) {
    uint32_t index = j.hdrs[0].index, seq = j.hdrs[0].seq;
    if (h.genus != kGenusSami || sami_ids(data, index, seq)) send_reject(lc, PCI_REJECT_CLASS, index, seq, h.class_id, h.genus);
    return 0;
  }

  // Codes, each under the code this node knows it by at the client's protocol version.
  std::vector<uint16_t> codes(h.count);
  {
    vn::Reader cr(body.subspan(h.codes_at, h.codes), vn::host_order());
    for (uint16_t &code : codes) {
      if (!cr.u16(code)) return bad("codes", lc);
      if (cnv) code = static_cast<uint16_t>((code >> 8) | (code << 8));
      if (code >= CMD_VGF_ROWS || !cmd_vgf_funcs[code].validate) return bad("command code", lc, code);
      code = vqp_peer_code(cmd_vgf_funcs[code].peer_cmd, h.version, code);
      if (code >= CMD_VGF_ROWS) return bad("command code", lc, code);
    }
  }
  // A direct command's manager commands, one per command.
  std::vector<std::pair<uint32_t, uint32_t>> cmds;
  uint32_t first = 0;
  if (h.genus == CTB_GENUS_DIRECT && !group_commands(data, h.count, &first, cmds))
    return bad("command group", lc, h.count);

  const uint32_t f = h.flags, f1 = (f & 0x600Cu) | (((f >> 8) & 0xFu) << 28), f2 = f & 0x32u;
  const std::span<const uint8_t> loc_block = body.subspan(h.loc_at, h.loc);
  const std::string locale = h.loc ? locale_of(loc_block) : (lc->locale ? lc->locale : "C");
  // The block keeps the client's locale block; a direct command keeps what its manager group
  // carries in front of the commands (the locale block the managers read, its targets).
  const std::span<const uint8_t> kept =
      h.genus == CTB_GENUS_DIRECT ? data.subspan(kGroupHead, first - kGroupHead) : loc_block;
  cmd_trkng_blk_t *c = alloc_ctb(h.count, kept.data(), static_cast<uint32_t>(kept.size()), nullptr,
                                 f1 | CTB_F_LOCAL_ONLY, locale.c_str());
  c->session = lc;
  c->genus = h.genus;
  c->version = h.version;
  c->class_id = h.class_id;
  c->flags2 = f2;
  c->origin_index = j.hdrs[0].index;
  c->origin_seq = j.hdrs[0].seq;
  for (uint32_t i = 0; i < h.count; ++i) {
    c->targets[i].cmd_code = codes[i];
    c->targets[i].reply_id = i;
  }
  c->identity = take_identity(c, h.cred ? body.subspan(h.cred_at, h.cred) : std::span<const uint8_t>());
  bool differ = false;
  for (uint32_t i = 1; i < h.count; ++i) differ |= codes[i] != codes[0];
  if (c->sec_ctx)
    for (uint16_t code : codes)
      if (cmd_vgf_funcs[code].peer_code_opts & CMD_VGF_OPT_SEGMENT) c->flags2 |= CTB_F2_IDENTITY;

  // The command data, laid out as the block of a local client's command of the genus.
  if (h.genus == CTB_GENUS_DIRECT) {
    for (uint32_t i = 0; i < h.count; ++i) {
      xcb_slot_t *s = vqp_get_next_cmd_buf(c, cmds[i].second, h.count);
      std::memcpy(s->buf, data.data() + cmds[i].first, cmds[i].second);
      s->length = cmds[i].second;
    }
    vqp_make_cmd_grp_pkt_hdr(c);
  } else {
    xmit_cb_t *x = alloc_xcb(nullptr, 2, static_cast<int>(h.data), 1, 0);
    std::memcpy(x->slots[0].buf, data.data(), h.data);
    x->slots[0].length = h.data;
    x->slots_used = 1;
    x->kind = XCB_CMDLIST;
    x->flags |= XCB_F_KEEP;
    x->owner = c;
    c->cmd_buf = x;
  }

  // Batch: run as one only when the class offers it for these commands.
  if (f2 & (kBatchRequired | kBatchOptional)) {
    const cmd_vgf_entry_t &row = cmd_vgf_funcs[codes[0]];
    rsrc_class_ctrl *cc = vqp_class(h.class_id);
    const bool can = !differ && cc && row.class_prop_mask && (cc->rc.rc_props & row.class_prop_mask);
    if (!can) {
      if (f2 & kBatchRequired) {
        reject_cmd(c, PCI_REJECT_BATCH);
        return 0;
      }
      c->flags2 &= ~kBatchOptional;
    }
  }
  // Selections and expressions the managers would evaluate: compiled here first.
  cmd_err_desc_t *ced = nullptr;
  uint32_t err = 0;
  if (h.genus == CTB_GENUS_EVENT_REG) {
    err = check_expressions(c, data, &ced);
  } else if (h.genus == CTB_GENUS_DIRECT) {
    for (uint32_t i = 0; i < h.count && !err; ++i) {
      vn::Reader cr(data.subspan(cmds[i].first, cmds[i].second), vn::host_order());
      uint16_t code = 0;
      cr.peek_at(4, code);
      if (code != KVQ_CMD_ENUMERATE_SELECT) continue;
      const char *sel = nullptr;
      if (!text_at(data, cmds[i].first + 8ull, cmds[i].first + uint64_t(cmds[i].second), &sel)) {
        ced = vqp_make_ced(c->locale, kMsg408, "");
        err = VQP_E_MALFORMED;
      } else {
        err = vqp_check_peer_select(h.class_id, sel, c->locale, &ced);
      }
    }
  }
  if (err) {
    answer_refused(c, err, ced);
    return 0;
  }
  if (uint32_t rule = cmd_check_peer_block(c)) {
    release(c);
    return bad("block would not route", lc, rule, h.genus);
  }

  // Handles: from the packet where the command data ended on.
  size_t from = 0;
  while (from + 1 < j.ends.size() && j.ends[from] < h.end) ++from;
  for (size_t k = from; k < packets.size(); ++k) {
    const PktHdr &ph = j.hdrs[k];
    if (!ph.list_count) continue;
    vn::Reader pr(packets[k], vn::host_order());
    std::span<const uint8_t> list;
    if (!pr.seek(ph.list_off) || !pr.view(PEER_HENTRY_LEN * size_t(ph.list_count), list) ||
        cmdu_assign_rhs_from_peer(c, list.data(), ph.list_count) != 0) {
      release(c);
      return bad("handle list", lc, ph.list_off, ph.list_count);
    }
  }

  // Expected answers of a command processed here.
  if ((c->flags & CTB_F_CLASS_LEVEL) &&
      (h.genus == CTB_GENUS_QDA || h.genus == CTB_GENUS_DIRECT || h.genus == CTB_GENUS_QEVENT ||
       h.genus == CTB_GENUS_ENUM_PERM)) {
    c->outstanding = c->target_count;
    for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 1;
  } else if (h.genus == kGenusSami || h.genus == kGenusUnsami || h.genus == kGenusPunreg) {
    c->outstanding = c->target_count;
  }
  if (h.genus == CTB_GENUS_EVENT_REG) {
    c->flags |= kCtbGenus1Pass;
    if (j.hdrs[0].node_flag == 1 && (c->flags & CTB_F_CLASS_LEVEL)) c->flags |= 0x8000u;
    link_into(&lc->reg_list, c);
  } else {
    link_into(&lc->cmd_list, c);
  }
  lc->version = h.version;
  rtg_queue(c);
  ++pcmd_stats.assembled;
  if (trc_on(TRC_PCI, 1))
    trc_printf("pcmd: block %u from node %u: genus %u class %u, %u commands\n", c->index, lc->peer_node, h.genus,
               h.class_id, h.count);
  return 0;
}

// ---- rejects ------------------------------------------------------------------------------------

void reject_cmd(cmd_trkng_blk_t *c, uint32_t reason) {
  uint32_t index = c->origin_index, seq = c->origin_seq;
  bool named = true;
  if (c->genus == kGenusSami) {
    const xmit_cb_t *x = c->cmd_buf;
    named = x && x->slots_used &&
            sami_ids({static_cast<const uint8_t *>(x->slots[0].buf), x->slots[0].length}, index, seq);
  }
  if (named) send_reject(c->session, reason, index, seq, c->class_id, c->genus);
  else ++pcmd_stats.dropped;
  release(c);
}

void remote_cmd_batch_reject(send_msg_blk_t *s) {
  cmd_trkng_blk_t *c = s->ctb;
  // Only a batch of ours can be re-issued; a reject naming anything else changes nothing.
  if (!c || c->genus != CTB_GENUS_DIRECT || !(c->flags2 & CTB_F2_SINGLE_NODE_GROUP) || (c->flags & CTB_F_INTERNALS) ||
      c->func_level) {
    trace("batch reject for a command that is no batch", nullptr, s->index, c ? c->genus : 0);
    return;
  }
  if (c->flags & CTB_F_CLASS_LEVEL) {
    for (uint32_t i = 0; i < c->target_count; ++i)
      if (!smb_cmd_answered(s, i) && c->targets[i].outstanding)
        vqp_convert_cmd_batch_cmd(c, &c->targets[i], nullptr, s->node);
  } else if (s->hlist) {
    for (uint32_t k = 0; k < s->hlist->used; ++k) {
      const rhcl_entry_t &e = s->hlist->entries[k];
      if (!e.rhcb || e.first_cmd >= c->target_count) continue;
      vqp_convert_cmd_batch_cmd(c, &c->targets[e.first_cmd], &e, s->node);
    }
  }
  s->seq = 0;  // late answers to the batch no longer match
  c->outstanding = 0;
  for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
  free_ctb_check(c);
}

int rcv_reject_response(log_conn_cb_t *lc, std::vector<std::vector<uint8_t>> &packets, int) {
  if (!lc || packets.empty()) return 1;
  vn::Reader r(packets[0], vn::host_order());
  uint32_t payload = 0, reason = 0, index = 0, seq = 0;
  uint16_t class_id = 0;
  uint8_t genus = 0;
  if (!r.peek_at(24, payload) || payload < 16 || !r.seek(kHdr) || !r.u32(reason) || !r.u32(index) || !r.u32(seq) ||
      !r.u16(class_id) || !r.u8(genus))
    return bad("reject short", lc);
  const int domain = domain_of(lc);
  bool done = false;
  if (genus == kGenusSami) {
    cmd_trkng_blk_t *reg = ctb_find(index, seq);
    if (reg && (reg->flags & kCtbRegistered) && domain >= 0 && domain <= 2) {
      const char *name = get_node_name_from_number(domain, lc->peer_node);
      cmd_err_desc_t *ced = vqp_make_ced(reg->locale, kMsg429, "s", name ? name : "");
      gettimeofday(&current_timestamp, nullptr);
      evgen_err_event_notify(reg, &invalid_resource_handle, kErrClass, 0, ced, name, 0, name, lc->peer_node);
      std::free(ced);
      done = true;
    }
  } else {
    send_msg_blk_t *s = smb_find(index, seq);
    // Only the node a command went to may reject it, and only while it is ours to answer.
    if (s && s->ctb && !(s->flags & (SMB_F_FREE_PENDING | SMB_F_RESPONSES)) && s->node == lc->peer_node &&
        static_cast<int>(s->domain) == domain) {
      if (reason == PCI_REJECT_BATCH) {
        remote_cmd_batch_reject(s);
      } else {
        s->flags |= SMB_F_CLASS_REJECTED;
        pci_no_node_error(s, 0);
      }
      done = true;
    }
  }
  if (done) {
    ++pcmd_stats.rejects_applied;
    vqp_complete_response_queue();
  } else {
    ++pcmd_stats.rejects_stale;
  }
  trace(done ? "reject applied" : "reject matches nothing", lc, index, reason);
  return 0;
}

// ---- responses ---------------------------------------------------------------------------------

void pci_packet_rsp(void *arg) {
  auto *lc = static_cast<log_conn_cb_t *>(arg);
  if (!lc) return;
  if (lc->flags & LCCB_F_CLOSED_RSPQ) {
    // Closed while its replies waited: they go with it.
    if (lc->reply_cur) free_xcb(lc->reply_cur);
    lc->reply_cur = nullptr;
    free_xcb_queue(&lc->replies);
    pci_peer_conn_free(lc);
    return;
  }
  if (lc->reply_cur) vqp_complete_response(lc);
  const int domain = domain_of(lc);
  xmit_cb_t *x = lc->replies.head;
  lc->replies.head = lc->replies.tail = nullptr;
  while (x) {
    xmit_cb_t *next = x->next;
    x->next = nullptr;
    std::vector<const uint8_t *> recs;
    std::vector<uint32_t> lens;
    for (uint32_t i = 2; i < x->slots_used; ++i)
      if (x->slots[i].buf && x->slots[i].length) {
        recs.push_back(static_cast<const uint8_t *>(x->slots[i].buf));
        lens.push_back(x->slots[i].length);
      }
    if (!recs.empty() && domain >= 0 && domain <= 2) {
      pci_pack_responses(lc->peer_node, static_cast<uint16_t>(domain), recs.data(), lens.data(),
                         static_cast<uint32_t>(recs.size()));
      ++pcmd_stats.rsp_messages;
    }
    free_xcb(x);
    x = next;
  }
}

std::string pcmd_status_text(void) {
  char b[320];
  const pcmd_stats_t &p = pcmd_stats;
  std::snprintf(b, sizeof b,
                "Peer commands: %u routed, %u answered with their error, %u rejected, %u dropped, %u not usable; "
                "rejects taken %u, matching nothing %u; response messages %u\n",
                p.assembled, p.refused, p.rejects_sent, p.dropped, p.bad, p.rejects_applied, p.rejects_stale,
                p.rsp_messages);
  return b;
}

void pcmd_reset(void) { pcmd_stats = {}; }
