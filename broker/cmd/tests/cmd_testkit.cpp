// The test kit's readers of the session layer's replies and tracking blocks, its session and
// its command builder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils_mnpd.h"
#include "kvqd_utils.h"
#include "vn/cu_error.h"
#include "vn/root.h"
#include "kvqd_domain.h"
#include "kvqd_vqpacl.h"
#include "vn/sec_acl.h"
#include "vn_test_root.h"

namespace cmdtest {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The message catalogue is looked up under the run root: a private, empty one makes every
// descriptor carry the default text, and keeps the tests off the machine's own folders.
struct PrivateRoot {
  vn_test::RunRoot root;
  PrivateRoot() {
    if (const char *r = std::getenv("VN_ROOT"); r && *r) return;
    root.make("vn_cmdkit_");
  }
} private_root;

// Every command is checked where the command layer hands it on; the kit's sessions are
// unauthenticated, so its run root's ACL file grants them everything.
struct GrantAll {
  GrantAll() {
    std::error_code ec;
    std::string cfg = vn::root_path("/var/vn/cfg");
    std::filesystem::create_directories(cfg, ec);
    if (FILE *f = std::fopen((cfg + "/vnkvq.acls").c_str(), "w")) {
      std::fputs("DEFAULT\n UNAUTHENT * rwax\n * * rwax\n", f);
      std::fclose(f);
    }
    kvqd_acl_services();
    vqp_acl_install();
    acl_refresh(0);
    sec_acle_t e = nullptr;
    if (sec_create_acle(1, 0x3FF, nullptr, nullptr, &e) == 0) {
      sec_add_acle_to_acl2(e, &open_acl);
      sec_release_acle(e);
    }
    acl_set_class_acl_source([](kvq_resource_class_id_t, int, acl_value_t *v) {
      v->length = static_cast<uint32_t>(open_acl.length);
      v->bytes = static_cast<const uint8_t *>(open_acl.value);
      return open_acl.length > 0 ? 0 : 1;
    });
  }
  static inline sec_acl_buffer_desc open_acl{0, nullptr};
} grant_all;

// "[<number>] arg arg" from a descriptor laid out at base (size bytes): the text at text_off,
// count arguments of 16 bytes at args_off, string arguments at offsets from base. ok turns
// false when a position lies outside.
std::string describe(const uint8_t *base, uint32_t size, uint32_t text_off, uint32_t args_off,
                     uint32_t count, bool &ok) {
  auto text_at = [&](uint64_t off, std::string &out) {
    if (off >= size || !std::memchr(base + off, 0, size - off)) return ok = false;
    out.assign(reinterpret_cast<const char *>(base + off));
    return true;
  };
  ok = true;
  std::string text;
  if (!text_at(text_off, text)) return "";
  std::string out;
  for (int id = 1; id < KVQD_MSG_COUNT; ++id)
    if (cu_mesgtbl_kvqd_set[id] && text == cu_mesgtbl_kvqd_set[id]) {
      out = std::string("[").append(std::to_string(id)) + "]";
      break;
    }
  if (out.empty()) out = text;
  if (count > CED_MAX_ARGS || (count && (args_off > size || 16ull * count > size - args_off))) {
    ok = false;
    return out;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *a = base + args_off + 16 * i;
    const uint64_t v = get32(a + 8) | (static_cast<uint64_t>(get32(a + 12)) << 32);
    std::string s;
    switch (get32(a)) {
      case CU_ERROR_ARG_INT: s = std::to_string(static_cast<int32_t>(v)); break;
      case CU_ERROR_ARG_LONG:
      case CU_ERROR_ARG_LONG_LONG: s = std::to_string(static_cast<int64_t>(v)); break;
      case CU_ERROR_ARG_DOUBLE: {
        double d;
        std::memcpy(&d, &v, 8);
        s = std::to_string(d);
        break;
      }
      case CU_ERROR_ARG_CHAR_STR: text_at(v, s); break;
      default: ok = false;
    }
    out += " " + s;
  }
  return out;
}

// ---- the sessions' replies ----------------------------------------------------------------------

struct Tracked {
  log_conn_cb_t *lc;
  size_t taken;  // records already in `log`
};
std::vector<Tracked> sessions;
std::vector<Reply> log;
int completed_gone = 0;  // completions of sessions no longer tracked
int damaged = 0;

Reply read_record(const log_conn_cb_t *lc, const xmit_cb_t *x, const xcb_slot_t &s) {
  const auto *r = static_cast<const uint8_t *>(s.buf);
  const uint32_t n = s.length;
  Reply rep{0, 0, x->slot_count - 2, n, 0, kNone, 0, {}, {}};
  if (!r || n < RSP_HEAD_LEN) {
    ++damaged;
    if (r) rep.bytes.assign(r, r + n);
    return rep;
  }
  const bool peer = lc->socket < 0;
  const uint32_t ffdc = get32(r + 36), text = get32(r + 40), args = get32(r + 44),
                 count = get32(r + 48), trailer = get32(r + 52);
  rep.code_word = get32(r + 4);
  rep.cmd_id = get32(r + 8);
  rep.flag_word = get32(r + 12);
  rep.error = get32(r + 32);
  bool ok = get32(r) == n;
  // The descriptor's body, then the first-failure identifier, then a peer's trailer follow
  // the fixed part.
  uint32_t fixed = n;
  if (text != kNone) fixed = text - 16 * count;
  else if (ffdc != kNone) fixed = ffdc;
  else if (peer && trailer != kNone) fixed = trailer;
  if (fixed > n || fixed < RSP_HEAD_LEN) {
    ok = false;
    fixed = n;
  }
  rep.rsp_size = fixed;
  if (text != kNone) {
    bool good;
    rep.text = describe(r, n, text, args, count, good);
    ok = ok && good;
  }
  if (peer) {
    if (trailer != kNone && trailer <= n && n - trailer >= RSP_TRAILER_LEN) rep.batch_index = get32(r + trailer + 8);
    else ok = false;
  }
  if (!ok) ++damaged;
  rep.bytes.assign(r, r + fixed);
  return rep;
}

// Takes in the records queued since the last read.
void take_in() {
  for (Tracked &t : sessions) {
    size_t k = 0;
    auto visit = [&](const xmit_cb_t *x) {
      for (uint32_t i = 2; i < x->slots_used; ++i, ++k)
        if (k >= t.taken) {
          log.push_back(read_record(t.lc, x, x->slots[i]));
          t.taken = k + 1;
        }
    };
    for (const xmit_cb_t *x = t.lc->replies.head; x; x = x->next) visit(x);
    if (t.lc->reply_cur) visit(t.lc->reply_cur);
  }
}

int completions(const log_conn_cb_t *lc) {
  int n = 0;
  for (const xmit_cb_t *x = lc->replies.head; x; x = x->next) ++n;
  return n;
}

// Frees what the session layer queued for a session and takes it off response_queue.
void free_replies(log_conn_cb_t *lc) {
  free_xcb_queue(&lc->replies);
  if (lc->reply_cur) free_xcb(lc->reply_cur);
  lc->reply_cur = nullptr;
  log_conn_cb_t *prev = nullptr;
  for (auto *p = static_cast<log_conn_cb_t *>(response_queue.head); p; prev = p, p = p->rspq_next) {
    if (p != lc) continue;
    if (prev) prev->rspq_next = p->rspq_next;
    else response_queue.head = p->rspq_next;
    if (response_queue.tail == p) response_queue.tail = prev;
    break;
  }
  lc->rspq_next = nullptr;
  lc->flags &= ~LCCB_F_RSPQ;
}

int read_completed() {
  int n = completed_gone;
  for (const Tracked &t : sessions) n += completions(t.lc);
  return n;
}
int read_overruns() {
  take_in();
  return damaged;
}

}  // namespace

ReplyLog replies;
const KitCount completed(read_completed);
const KitCount overruns(read_overruns);

const std::vector<Reply> &ReplyLog::all() const {
  take_in();
  return log;
}

std::string ced_text(const cmd_err_desc_t *ced) {
  if (!ced) return "";
  bool ok;
  return describe(ced->body, ced->body_len, ced->text_off, 0, ced->arg_count, ok);
}

void reset_recording() {
  for (Tracked &t : sessions) {
    free_replies(t.lc);
    t.taken = 0;
  }
  log.clear();
  completed_gone = 0;
  damaged = 0;
}

// ---- tracking blocks ----------------------------------------------------------------------------

void free_block(cmd_trkng_blk_t *c) {
  c->refs = 0;
  c->outstanding = 0;
  c->flags &= ~CTB_F_KEEP;
  // The daemon installs the release hook of peer-domain blocks; tests need not.
  cmd_release_ctb_parts(c);
  free_ctb_check(c);
}

std::vector<Routed> drain_routing_queue(log_conn_cb_t *lc) {
  std::vector<Routed> out;
  auto *e = static_cast<gen_q_elem_t *>(routing_queue.head);
  while (e) {
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    Routed r{c->target_count, c->flags, c->flags2, c->class_id, c->genus, {}, {}, {}, {}};
    for (uint32_t i = 0; i < c->target_count; ++i) {
      r.codes.push_back(c->targets[i].cmd_code);
      r.ids.push_back(c->targets[i].reply_id);
    }
    if (xmit_cb_t *x = c->cmd_buf)
      for (uint32_t i = 0; i < x->slots_used; ++i) {
        const auto *p = static_cast<const uint8_t *>(x->slots[i].buf);
        if (p) r.segments.emplace_back(p, p + x->slots[i].length);
        else r.segments.emplace_back();
      }
    if (c->flags & CTB_F_SINGLE_NODE)
      r.single_node = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->select_data));
    else if (auto *l = static_cast<const node_list_t *>(c->select_data))
      for (uint32_t i = 0; i < l->count; ++i) r.node_ranges.push_back({l->ranges[i].first, l->ranges[i].last});
    out.push_back(r);
    c->refs--;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    auto *next = e->next;
    free_element(POOL_GENERIC_Q, e);
    e = next;
  }
  routing_queue.head = routing_queue.tail = nullptr;
  for (ctb_list_t *head : {&lc->cmd_list, &lc->reg_list}) {
    auto *h = reinterpret_cast<cmd_trkng_blk_t *>(head);
    auto *c = static_cast<cmd_trkng_blk_t *>(head->next);
    while (c && c != h) {
      auto *next = static_cast<cmd_trkng_blk_t *>(c->next);
      free_block(c);
      c = next;
    }
    head->next = head->prev = head;
  }
  return out;
}

// ---- session -------------------------------------------------------------------------------------

Session::Session(uint32_t version, uint32_t scope) {
  lc.eye_catcher = LCCB_EYE;
  lc.version = static_cast<uint16_t>(version);
  lc.flags = scope;
  lc.socket = 3;
  lc.locale = const_cast<char *>("C");
  lc.reg_list.next = lc.reg_list.prev = &lc.reg_list;
  lc.cmd_list.next = lc.cmd_list.prev = &lc.cmd_list;
  sessions.push_back({&lc, 0});
}

Session::~Session() {
  drain_routing_queue(&lc);
  take_in();
  for (size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].lc == &lc) {
      completed_gone += completions(&lc);
      sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  free_replies(&lc);
}

// ---- commands ------------------------------------------------------------------------------------

CmdBuilder::CmdBuilder(uint32_t code_word, uint32_t id, uint32_t fixed_len)
    : fixed_(fixed_len), buf_(fixed_len, 0) {
  word(CMD_CODE, code_word);
  word(CMD_ID, id);
  word(CMD_DATA_OFF, CMD_NO_OFFSET);
  word(CMD_TARGET_OFF, CMD_NO_OFFSET);
  word(CMD_TARGET, CMD_NO_OFFSET);
  word(CMD_SELECT, CMD_NO_OFFSET);
}

CmdBuilder &CmdBuilder::other_order() {
  // Re-write what the constructor put in host order.
  swap_ = true;
  for (uint32_t off = 4; off + 4 <= buf_.size(); off += 4) {
    uint32_t v;
    std::memcpy(&v, buf_.data() + off, 4);
    v = __builtin_bswap32(v);
    std::memcpy(buf_.data() + off, &v, 4);
  }
  return *this;
}
void CmdBuilder::put(std::vector<uint8_t> &b, uint32_t off, uint32_t v) const {
  if (swap_) v = __builtin_bswap32(v);
  std::memcpy(b.data() + off, &v, 4);
}
CmdBuilder &CmdBuilder::word(uint32_t off, uint32_t v) {
  if (buf_.size() < off + 4) buf_.resize(off + 4, 0);
  put(buf_, off, v);
  return *this;
}
CmdBuilder &CmdBuilder::word64(uint32_t off, uint64_t v) {
  if (buf_.size() < off + 8) buf_.resize(off + 8, 0);
  if (swap_) v = __builtin_bswap64(v);
  std::memcpy(buf_.data() + off, &v, 8);
  return *this;
}
CmdBuilder &CmdBuilder::str(uint32_t field_off, const std::string &s) {
  strings_.push_back({field_off, s});
  return *this;
}
CmdBuilder &CmdBuilder::names(uint32_t count_off, uint32_t offs_off,
                              const std::vector<std::string> &n) {
  word(count_off, static_cast<uint32_t>(n.size()));
  for (size_t i = 0; i < n.size(); ++i) str(offs_off + 4 * static_cast<uint32_t>(i), n[i]);
  return *this;
}
CmdBuilder &CmdBuilder::handle(uint32_t off, uint16_t class_id, uint32_t id3) {
  if (buf_.size() < off + 4) buf_.resize(off + 4, 0);
  uint16_t halves[2] = {class_id, 0};
  if (swap_) halves[0] = __builtin_bswap16(halves[0]);
  std::memcpy(buf_.data() + off, halves, 4);
  word(off + 4, 0);
  word(off + 8, 0);
  word(off + 12, 0);
  word(off + 16, id3);
  return *this;
}
CmdBuilder &CmdBuilder::data(const std::vector<uint8_t> &d) {
  data_ = d;
  has_data_ = true;
  return *this;
}

CmdBuilder &CmdBuilder::data_ref(uint32_t field_off, uint32_t delta) {
  word(field_off, 0);
  data_refs_.push_back({field_off, delta});
  return *this;
}

std::vector<uint8_t> CmdBuilder::build() const {
  std::vector<uint8_t> b = buf_;
  if (b.size() < fixed_) b.resize(fixed_, 0);
  for (const auto &[field, s] : strings_) {
    uint32_t off = static_cast<uint32_t>(b.size());
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    put(b, field, off);
  }
  while (b.size() % 8) b.push_back(0);
  if (has_data_) {
    uint32_t off = static_cast<uint32_t>(b.size()), len = static_cast<uint32_t>(data_.size());
    b.insert(b.end(), data_.begin(), data_.end());
    put(b, CMD_DATA_OFF, off);
    put(b, CMD_DATA_LEN, len);
    for (auto [field, delta] : data_refs_) put(b, field, off + delta);
  }
  put(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

std::vector<uint8_t> make_message(const std::vector<std::vector<uint8_t>> &cmds, bool ordered) {
  uint32_t n = static_cast<uint32_t>(cmds.size());
  uint32_t off = 28 + 4 * n;
  off = (off + 7) & ~7u;
  std::vector<uint8_t> m(off, 0);
  std::vector<uint32_t> offs;
  for (const auto &c : cmds) {
    offs.push_back(static_cast<uint32_t>(m.size()));
    m.insert(m.end(), c.begin(), c.end());
  }
  uint32_t total = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &total, 4);
  uint32_t magic = 0x4B565150u;
  std::memcpy(m.data() + 8, &magic, 4);
  uint16_t flags = ordered ? 1 : 0;
  std::memcpy(m.data() + 14, &flags, 2);
  std::memcpy(m.data() + 24, &n, 4);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(m.data() + 28 + 4 * i, &offs[i], 4);
  return m;
}

uint8_t *to_heap(const std::vector<uint8_t> &msg) {
  auto *p = static_cast<uint8_t *>(kvqd_malloc(msg.size()));
  std::memcpy(p, msg.data(), msg.size());
  return p;
}

// ---- domains --------------------------------------------------------------------------------------

std::vector<uint32_t> bits(const vqp_bit_map_t *m) {
  std::vector<uint32_t> v;
  if (!m) return v;
  for (uint32_t n = 0; n <= m->highest; ++n)
    if (test_bit_map(m, n)) v.push_back(n);
  return v;
}

std::vector<std::pair<uint16_t, uint16_t>> ranges(const node_list_t *l) {
  std::vector<std::pair<uint16_t, uint16_t>> v;
  if (!l) return v;
  for (uint32_t i = 0; i < l->count; ++i) v.emplace_back(l->ranges[i].first, l->ranges[i].last);
  return v;
}

vn_resource_handle_t node_handle(uint16_t class_id, uint32_t node) {
  vn_resource_handle_t h{};
  h.header = class_id | VN_RH_HAS_NODE_ID;
  h.id[0] = 2;
  h.id[1] = node;
  h.id[2] = 7;
  return h;
}

vn_resource_handle_t cluster_handle(uint16_t class_id, uint64_t cid) {
  vn_resource_handle_t h{};
  h.header = class_id;
  h.id[0] = static_cast<uint32_t>(cid >> 32);
  h.id[1] = static_cast<uint32_t>(cid);
  h.id[2] = 5;
  h.id[3] = 0x80000001u;
  return h;
}

void clear_domain_state() {
  dcfg_clear_mn_pds();
  free_mnpd_pnc();
  update_mnpd_pnc_with_new_pd_hook = nullptr;
  free_class_rts();
  clear_classes();
  free_node_ID_hash_table();
  init_cluster_domain_info();
}

void install_managed_domain(TestDomain &d, uint16_t count) {
  update_mnpd_pnc_with_new_pd_hook = cmd_update_mnpd_pnc_with_new_pd;
  std::vector<node_ID_info_t> entries;
  for (uint16_t n = 1; n <= count; ++n)
    entries.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n, NODE_F_UP, 16, nullptr});
  d.install(1, NT_MANAGED_NODE, 10, std::move(entries));
  for (uint16_t n = 1; n <= count; ++n) add_node_to_class_nlm(1, KVQ_NO_CLASS_ID, n);
}

void TestDomain::install(uint32_t index, uint32_t table_type, uint32_t size,
                         std::vector<node_ID_info_t> entries, bool hash) {
  if (hash) free_node_ID_hash_table();
  index_ = index;
  table_[0] = 0;
  table_[1] = table_type;
  nodes = std::move(entries);
  by_number_.assign(size, nullptr);
  for (auto &n : nodes) {
    by_number_.at(n.node_number) = &n;
    if (hash) node_ID_hash_add(&n);
  }
  cluster_domain_info_t *d = domain();
  d->config_table = table_;
  d->nodes_by_number = by_number_.data();
  d->node_count = size;
}

cluster_domain_info_t *TestDomain::domain() const { return &cluster_domain_info[index_]; }

}  // namespace cmdtest
