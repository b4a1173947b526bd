// Recording stand-in for the session layer's reply and tracking-block calls, the session and
// the command builder of the test kit.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_utils.h"
#include "vn/cu_error.h"

namespace cmdtest {

// One entry for each vqprsp_d_common() call, in call order. The newest entry has no bytes and a
// flag word of 0 until flush_last() runs, so tests should read it after vqp_complete_response().
std::vector<Reply> replies;
int completed = 0;
// Counts bytes, not replies: every guard byte that was changed behind a reply adds one.
int overruns = 0;

// The text is found through text_off and must end in a zero byte. A null descriptor gives "",
// which lets tests compare messages without first asking whether there was an error.
std::string ced_text(const cmd_err_desc_t *ced) {
  if (!ced) return "";
  return std::string(reinterpret_cast<const char *>(ced->body) + ced->text_off);
}

// Slots that are still open stay in g_slots. flush_last() copes with that, because it returns at
// once while replies is empty.
void reset_recording() {
  replies.clear();
  completed = 0;
  overruns = 0;
}

void free_block(cmd_trkng_blk_t *c) {
  // With CTB_F_SINGLE_NODE set, select_data is a node number stored in the pointer itself, so
  // passing it to free() would be an error. Otherwise it is a heap block or null.
  std::free(c->select_data == nullptr || (c->flags & CTB_F_SINGLE_NODE) ? nullptr : c->select_data);
  if (xmit_cb_t *x = c->cmd_buf) {
    // Goes over all slots, not just the used ones. A capacity of 0 marks a slot that owns no
    // buffer.
    for (uint32_t i = 0; i < x->slot_count; ++i)
      if (x->slots[i].capacity) std::free(x->slots[i].buf);
    std::free(x);
  }
  std::free(c->locale);
  std::free(c);
}

// Works in two passes. The first copies each queued block into a Routed and empties the queue; the
// second frees the blocks through the session's two lists. The blocks have to survive the first
// pass because the lists still link them. The results are copies and outlive both.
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
    // Slot 0 is included, so when a group header was made it is segments[0] and the commands start
    // at segments[1].
    if (xmit_cb_t *x = c->cmd_buf)
      for (uint32_t i = 0; i < x->slots_used; ++i) {
        const auto *p = static_cast<const uint8_t *>(x->slots[i].buf);
        r.segments.emplace_back(p, p + x->slots[i].length);
      }
    if (c->flags & CTB_F_SINGLE_NODE)
      r.single_node = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->select_data));
    else if (auto *l = static_cast<const node_list_t *>(c->select_data))
      for (uint32_t i = 0; i < l->count; ++i) r.node_ranges.push_back({l->ranges[i].first, l->ranges[i].last});
    out.push_back(r);
    // Takes back the queue's reference and mark, as the element that held the block is about to
    // go.
    c->refs--;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    // Read before free_element(), after which the element must not be touched.
    auto *next = e->next;
    free_element(POOL_GENERIC_Q, e);
    e = next;
  }
  routing_queue.head = routing_queue.tail = nullptr;
  for (ctb_list_t *head : {&lc->cmd_list, &lc->reg_list}) {
    // The lists are circular and end at their own head, so the head is cast to a block pointer
    // just for this comparison. It is never used as a block.
    auto *h = reinterpret_cast<cmd_trkng_blk_t *>(head);
    auto *c = static_cast<cmd_trkng_blk_t *>(head->next);
    while (c && c != h) {
      auto *next = static_cast<cmd_trkng_blk_t *>(c->next);
      free_block(c);
      c = next;
    }
    // A head that points to itself is an empty list. This makes a second drain harmless, and one
    // does happen when a test drains and the Session destructor then does so again.
    head->next = head->prev = head;
  }
  return out;
}

Session::Session(uint32_t version, uint32_t scope) {
  lc.eye_catcher = LCCB_EYE;
  lc.version = static_cast<uint16_t>(version);
  lc.flags = scope;
  lc.socket = 3;
  // Points to a string literal, so nothing may write to it or free it.
  lc.locale = const_cast<char *>("C");
  lc.reg_list.next = lc.reg_list.prev = &lc.reg_list;
  lc.cmd_list.next = lc.cmd_list.prev = &lc.cmd_list;
}
// Frees the blocks a test left on the lists and also empties the global routing queue, which would
// otherwise hold pointers to them in the next test.
Session::~Session() { drain_routing_queue(&lc); }

// ---- commands ------------------------------------------------------------------------------------

CmdBuilder::CmdBuilder(uint32_t code_word, uint32_t id, uint32_t fixed_len)
    : fixed_(fixed_len), buf_(fixed_len, 0) {
  word(CMD_CODE, code_word);
  word(CMD_ID, id);
  // The offset fields start as CMD_NO_OFFSET because the buffer is zero-filled and 0 would read as
  // an offset. The ones a test does not set then count as absent.
  word(CMD_DATA_OFF, CMD_NO_OFFSET);
  word(CMD_TARGET_OFF, CMD_NO_OFFSET);
  word(CMD_TARGET, CMD_NO_OFFSET);
  word(CMD_SELECT, CMD_NO_OFFSET);
}

// Call it once, directly after construction. It swaps 32-bit words, so a 64-bit value or a
// handle's 16-bit class ID written earlier would end up in the wrong order. Later writes swap
// themselves through swap_.
CmdBuilder &CmdBuilder::other_order() {
  // Re-write what the constructor put in host order.
  swap_ = true;
  // Starts at 4 because word 0, the total length, is written by build() at the very end and
  // swapped there.
  for (uint32_t off = 4; off + 4 <= buf_.size(); off += 4) {
    uint32_t v;
    std::memcpy(&v, buf_.data() + off, 4);
    v = __builtin_bswap32(v);
    std::memcpy(buf_.data() + off, &v, 4);
  }
  return *this;
}
// Takes the buffer as a parameter so that build(), which is const, can patch its own copy. It does
// not grow the buffer: the field must already lie inside.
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
// Only notes the string. Its offset depends on the final length of the fixed part, so build()
// fills in the field. Unlike word(), this does not enlarge the buffer, so the field has to lie
// within it.
CmdBuilder &CmdBuilder::str(uint32_t field_off, const std::string &s) {
  strings_.push_back({field_off, s});
  return *this;
}
CmdBuilder &CmdBuilder::names(uint32_t count_off, uint32_t offs_off,
                              const std::vector<std::string> &n) {
  word(count_off, static_cast<uint32_t>(n.size()));
  // The offset fields are 4 bytes apart: with offs_off 60, three names use 60, 64 and 68.
  for (size_t i = 0; i < n.size(); ++i) str(offs_off + 4 * static_cast<uint32_t>(i), n[i]);
  return *this;
}
CmdBuilder &CmdBuilder::handle(uint32_t off, uint16_t class_id, uint32_t id3) {
  if (buf_.size() < off + 4) buf_.resize(off + 4, 0);
  // The first word is two 16-bit halves, and only the class ID half is swapped. Going through
  // word() would swap all four bytes and move the class ID into the other half.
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
  // Kept apart from the contents, so that an empty data area can still be given: it gets a real
  // offset and a length of 0.
  has_data_ = true;
  return *this;
}

CmdBuilder &CmdBuilder::data_ref(uint32_t field_off, uint32_t delta) {
  // Makes sure the field exists. It stays 0 unless data() is called too, since build() resolves
  // references only when there is a data area.
  word(field_off, 0);
  data_refs_.push_back({field_off, delta});
  return *this;
}

// Appends the strings, pads to a multiple of 8, appends the data and writes the total length last,
// when it is known. Strings ending at 85 put the data at 88. It works on a copy, so a builder can
// be built again or extended afterwards.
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
    // delta counts from the start of the data area: with data at 88, a delta of 16 stores 104.
    for (auto [field, delta] : data_refs_) put(b, field, off + delta);
  }
  put(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

std::vector<uint8_t> make_message(const std::vector<std::vector<uint8_t>> &cmds, bool ordered) {
  uint32_t n = static_cast<uint32_t>(cmds.size());
  uint32_t off = 28 + 4 * n;
  // Rounds up so that the first command starts on an 8-byte boundary. Two commands give 28 + 8 =
  // 36, which becomes 40.
  off = (off + 7) & ~7u;
  std::vector<uint8_t> m(off, 0);
  std::vector<uint32_t> offs;
  for (const auto &c : cmds) {
    offs.push_back(static_cast<uint32_t>(m.size()));
    m.insert(m.end(), c.begin(), c.end());
  }
  uint32_t total = static_cast<uint32_t>(m.size());
  // The message header is written in host order, even when the commands were built with
  // other_order().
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

}  // namespace cmdtest

using namespace cmdtest;

// ---- the session layer's calls, recorded -------------------------------------------------------

cmd_err_desc_t *vqp_make_ced(const char *, int msg_id, const char *fmt, ...) {
  // Each format letter consumes one argument: 'i' an int32_t, 'L' an int64_t, any other letter a
  // string. Message 86 with "is", 0 and "Nope" gives "[86] 0 Nope"; a null format gives the number
  // alone, as in "[105]".
  std::string text = "[" + std::to_string(msg_id) + "]";
  va_list ap;
  va_start(ap, fmt);
  for (const char *f = fmt ? fmt : ""; *f; ++f) {
    text += ' ';
    if (*f == 'i') text += std::to_string(va_arg(ap, int32_t));
    else if (*f == 'L') text += std::to_string(va_arg(ap, int64_t));
    else {
      const char *s = va_arg(ap, const char *);
      text += s ? s : "";
    }
  }
  va_end(ap);
  size_t n = text.size() + 1;
  // Descriptor and text share one allocation, so a single free() releases both. The memory is
  // cleared, which leaves text_off at 0, the start of the body.
  auto *c = static_cast<cmd_err_desc_t *>(kvqd_malloc_clear(sizeof(cmd_err_desc_t) + n));
  c->body_len = static_cast<uint32_t>(n);
  std::memcpy(c->body, text.c_str(), n);
  return c;
}

// The number goes through message 0, so the text reads "[0] " and the library's code, or "[0] -1"
// when there is no error object.
cmd_err_desc_t *vqp_make_ced_from_cu_error(const char *, const cu_error *err) {
  // "[cu <code>]": the library's own error, recognisable in the tests.
  return vqp_make_ced(nullptr, 0, "i", err ? static_cast<int32_t>(err->cu_error_id) : -1);
}

namespace {
// slot.buf points into buf, so the pair must stay where it is while the caller writes. That is why
// g_slots holds pointers: the vector may grow without moving them.
struct SlotStore {
  xcb_slot_t slot{};
  std::vector<uint8_t> buf;
};
std::vector<SlotStore *> g_slots;
// The caller fills a reply only after it has received the slot, so the contents are picked up
// late: when the next reply begins, or at completion.
void flush_last() {
  if (g_slots.empty() || replies.empty()) return;
  const auto &buf = g_slots.back()->buf;
  for (size_t i = replies.back().rsp_size; i < buf.size(); ++i)
    if (buf[i] != 0xAB) ++overruns;
  uint32_t f;
  std::memcpy(&f, buf.data() + 12, 4);
  replies.back().flag_word = f;
  replies.back().bytes.assign(buf.begin(), buf.begin() + replies.back().rsp_size);
}
}  // namespace

xcb_slot_t *vqprsp_d_common(log_conn_cb *, uint16_t, uint32_t code, uint32_t id, uint32_t slots,
                            uint32_t fixed, uint32_t err, const char *, const cmd_err_desc_t *ced,
                            int, uint32_t batch_index, uint8_t **trailer) {
  flush_last();
  replies.push_back({code, id, slots, fixed, err, batch_index, 0, ced_text(ced), {}});
  auto *s = new SlotStore;
  // Leaves 64 guard bytes behind the reply. For a fixed size of 40, bytes 40 to 103 must still be
  // 0xAB when flush_last() looks.
  s->buf.assign(fixed + 64, 0xAB);
  s->slot.buf = s->buf.data();
  s->slot.capacity = static_cast<uint32_t>(s->buf.size());
  s->slot.length = fixed;
  g_slots.push_back(s);
  if (trailer) *trailer = nullptr;
  return &s->slot;
}

void vqp_complete_response(log_conn_cb *) {
  // Must come before the deletes, as it reads the last slot's buffer. Slot pointers handed out
  // earlier are invalid after this call.
  flush_last();
  ++completed;
  for (auto *s : g_slots) delete s;
  g_slots.clear();
}

// ---- tracking blocks and message buffers, as far as the command layer uses them --------------

cmd_trkng_blk_t *alloc_ctb(uint32_t targets, const void *cmd, uint32_t cmd_len, const void *,
                           uint32_t flags, const char *locale) {
  // Block, target array and command copy are one zeroed allocation. free_block() therefore frees
  // neither the targets nor cmd separately, only the locale, which is a separate copy.
  auto *c = static_cast<cmd_trkng_blk_t *>(
      kvqd_malloc_clear(sizeof(cmd_trkng_blk_t) + targets * sizeof(ctb_target_t) + cmd_len));
  c->eye_catcher = CTB_EYE;
  c->cmd = reinterpret_cast<uint8_t *>(c) + sizeof(cmd_trkng_blk_t) + targets * sizeof(ctb_target_t);
  c->cmd_len = cmd_len;
  if (cmd_len) std::memcpy(c->cmd, cmd, cmd_len);
  c->target_count = static_cast<uint16_t>(targets);
  c->flags = flags;
  c->class_id = 8191;
  // Derived from the target count alone, so blocks with one target all get 1001. Tests can expect
  // the value but cannot tell blocks apart by it.
  c->seq = 1000 + targets;
  c->locale = strdup(locale ? locale : "C");
  return c;
}

xmit_cb_t *alloc_xcb(xcb_queue_t *, uint32_t slot_count, ...) {
  auto *x = static_cast<xmit_cb_t *>(
      kvqd_malloc_clear(sizeof(xmit_cb_t) + slot_count * sizeof(xcb_slot_t)));
  x->eye_catcher = XCB_EYE;
  x->slot_count = slot_count;
  va_list ap;
  va_start(ap, slot_count);
  for (uint32_t i = 0; i < slot_count; ++i) {
    int size = va_arg(ap, int);
    // The sizes after slot_count are ints, ended by a 0 unless there is one for each slot. A size
    // of 1 passes over a slot without giving it a buffer, so its capacity stays 0.
    if (size == 0) break;
    if (size > 1) {
      x->slots[i].buf = kvqd_malloc(static_cast<size_t>(size));
      x->slots[i].capacity = static_cast<uint32_t>(size);
    }
  }
  va_end(ap);
  return x;
}

// Slot 0 is kept for the group header, as in the session layer.
xcb_slot_t *vqp_get_next_cmd_buf(cmd_trkng_blk_t *ctb, uint32_t size, uint32_t slots) {
  if (!ctb->cmd_buf) {
    // The first call fixes the number of slots for good: asking for 3 gives 5, one for the header,
    // three for commands and one spare. Later calls ignore their slots argument, so the first has
    // to cover them all.
    ctb->cmd_buf = alloc_xcb(nullptr, slots + 2, 1, 0);
    ctb->cmd_buf->slots_used = 1;
  }
  xmit_cb_t *x = ctb->cmd_buf;
  xcb_slot_t *s = &x->slots[x->slots_used++];
  s->buf = kvqd_malloc(size);
  s->capacity = size;
  // length is still 0 here. The caller sets it once the command is written, and
  // drain_routing_queue() copies just that many bytes.
  return s;
}

// Records the header's presence: one word, the number of commands.
void vqp_make_cmd_grp_pkt_hdr(cmd_trkng_blk_t *ctb) {
  // Needs at least one earlier vqp_get_next_cmd_buf() call, which creates cmd_buf and sets aside
  // slot 0.
  xmit_cb_t *x = ctb->cmd_buf;
  auto *h = static_cast<uint32_t *>(kvqd_malloc(4));
  *h = x->slots_used - 1;
  // The nonzero capacity makes free_block() release the word along with the command buffers.
  x->slots[0] = {4, h, 4};
}
