// Decoders of response records into response blocks. Every offset, count and length is
// checked against the record before it is followed; a record that does not fit becomes an
// entry with VQ_EPROTO and "malformed reply: <what>".
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "vn/cu_msg.h"
#include "vn/vq_wire.h"

namespace vq::wire {

// ---- response blocks ----

namespace {
constexpr uint64_t kMagic = 0x56515253424c4b31ull;  // "VQRSBLK1"
// Counts the data bytes of a chunk, without its header. It is also the size above which take
// places a new chunk behind the current one.
constexpr size_t kChunk = 4096;

// Guards live(), the set of first-entry addresses that release has handed out and free_block has
// not yet taken back.
std::mutex live_mu;
std::unordered_set<void *> &live() {
  // Allocated once and not destroyed, so blocks can still be freed while static objects are being
  // torn down at exit.
  static auto *s = new std::unordered_set<void *>;
  return *s;
}

// One allocation holding strings and arrays that entries point to. Chunks form a list whose first
// element is the current one; `used` grows in steps of 8, so each piece starts aligned.
struct Chunk {
  Chunk *next;
  size_t cap, used;
  alignas(8) unsigned char data[];
};
}  // namespace

// Header and entries share one allocation, and callers get the address of `entries`. free_block
// subtracts that member's offset to find the header again, so entries must stay directly inside
// this struct.
struct RspBlock::Header {
  uint64_t magic;
  size_t size;  // bytes of entries
  Chunk *chunks;
  alignas(8) unsigned char entries[];
};

namespace {
void free_chunks(Chunk *c) {
  while (c) {
    Chunk *n = c->next;
    std::free(c);
    c = n;
  }
}
}  // namespace

// Entry sizes and `room` are rounded up to 8. A room of 100 gives a first chunk of 256 bytes, 1001
// gives 1008, and 0 gives a full kChunk. A count of 0 still makes one entry, so there is an
// address to hand out. When calloc fails, head_ stays null, which the other methods test, except
// entry.
RspBlock::RspBlock(size_t entry_size, uint32_t count, size_t room)
    : entry_size_((entry_size + 7) & ~size_t(7)), first_(room ? std::max<size_t>((room + 7) & ~size_t(7), 256) : kChunk) {
  size_t n = entry_size_ * size_t(count ? count : 1);
  head_ = static_cast<Header *>(std::calloc(1, sizeof(Header) + n));
  if (head_) {
    head_->magic = kMagic;
    head_->size = n;
  }
}

// Frees only what was not released: release clears head_, and the block then belongs to whoever
// holds its address.
RspBlock::~RspBlock() {
  if (!head_) return;
  free_chunks(head_->chunks);
  head_->magic = 0;
  std::free(head_);
}

// Neither the index nor head_ is checked. The pointer is valid only until the next grow or resize,
// which may move the entries.
void *RspBlock::entry(uint32_t i) { return head_->entries + entry_size_ * i; }

// The old size is read before grow changes it, so that just the added entries are cleared: going
// from 2 to 5 entries of 24 bytes clears 72 bytes after the first 48. Shrinking clears nothing.
bool RspBlock::resize(uint32_t count) {
  size_t was = head_ ? head_->size : 0;
  if (!grow(count)) return false;
  if (head_->size > was) std::memset(head_->entries + was, 0, head_->size - was);
  return true;
}

// Changes the number of entries but leaves new ones uninitialised; resize clears them. Strings and
// arrays stay where they are, as they live in the chunks.
bool RspBlock::grow(uint32_t count) {
  if (!head_) return false;
  size_t n = entry_size_ * size_t(count ? count : 1);
  if (n == head_->size) return true;
  // A large block is moved by remapping its pages, not by copying them.
  auto *h = static_cast<Header *>(std::realloc(head_, sizeof(Header) + n));
  // A failed realloc leaves the old memory valid, and head_ still owns it.
  if (!h) return false;
  h->size = n;
  head_ = h;
  return true;
}

void *RspBlock::get(size_t n) {
  void *p = take(n);
  if (p) std::memset(p, 0, (n + 7) & ~size_t(7));
  return p;
}

// Hands out uncleared memory from the current chunk, for callers that overwrite it whole; get
// clears it. The pieces are freed only together with the block.
void *RspBlock::take(size_t n) {
  if (!head_) return nullptr;
  n = (n + 7) & ~size_t(7);
  Chunk *c = head_->chunks;
  // Only the first chunk is looked at. With 56 bytes left in it and 80 wanted, a new chunk of 4096
  // goes in front, and those 56 bytes are not used again.
  if (!c || c->cap - c->used < n) {
    size_t cap = std::max(n, c ? kChunk : first_);
    auto *nc = static_cast<Chunk *>(std::malloc(sizeof(Chunk) + cap));
    if (!nc) return nullptr;
    nc->cap = cap;
    nc->used = 0;
    // A large allocation gets its own chunk behind the current one, which keeps its room.
    if (c && n > kChunk) {
      // Linked second, this chunk is filled completely by the one request, so small requests go on
      // using the current chunk.
      nc->next = c->next;
      c->next = nc;
    } else {
      nc->next = c;
      head_->chunks = nc;
    }
    c = nc;
  }
  void *p = c->data + c->used;
  c->used += n;
  return p;
}

// Null means either a null input or no memory, so a caller that must tell them apart has to test
// `s` itself.
char *RspBlock::copy(const char *s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char *d = static_cast<char *>(get(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// Moves the chunks but not the entries: `from` keeps its own entries, whose pointers now lead into
// this block. The chunks go to the end of the list, so a current chunk here stays current. If
// either block has no memory, nothing moves. No lock is taken.
void RspBlock::adopt(RspBlock &from) {
  if (!head_ || !from.head_) return;
  Chunk **tail = &head_->chunks;
  while (*tail) tail = &(*tail)->next;
  *tail = from.head_->chunks;
  // Without this the destructor of `from` would free chunks that this block now owns.
  from.head_->chunks = nullptr;
  for (char *&n : from.names_) n = nullptr;  // copies that are now this block's
}

// Registers the address first and gives up ownership after that, so if the insert throws, the
// destructor still frees the block.
void *RspBlock::release() {
  if (!head_) return nullptr;
  void *p = head_->entries;
  {
    std::lock_guard<std::mutex> g(live_mu);
    live().insert(p);
  }
  head_ = nullptr;
  return p;
}

// Returns 0 when freed or null, and 1 for an address that is not in the live set, whose memory is
// then not touched. A second call with the same address gets 1 as long as no new block has taken
// that address.
int RspBlock::free_block(void *first) {
  if (!first) return 0;
  {
    std::lock_guard<std::mutex> g(live_mu);
    // Looking up and removing are one step under the lock, so of two threads freeing the same
    // block only one goes on to the memory.
    if (!live().erase(first)) return 1;
  }
  // The header sits just before the first entry; the live set proved the block is ours.
  auto *h = reinterpret_cast<Header *>(static_cast<unsigned char *>(first) - offsetof(Header, entries));
  free_chunks(h->chunks);
  h->magic = 0;
  std::free(h);
  return 0;
}

}  // namespace vq::wire

extern "C" int vq_free_response_1(void *response) { return vq::wire::RspBlock::free_block(response); }

namespace vq::wire {

// ---- records ----

namespace {

// Allocations of one record's decoding, charged against a budget: a record whose offsets all
// name the same long string (or value) would otherwise copy it once per entry.
class Charged : public vn::pval::Alloc {
 public:
  explicit Charged(RspBlock &b) : b_(b) {}
  // The budget starts at 0, so each nonempty request fails until this has been called.
  void set_budget(size_t n) { left_ = n; }
  // Charges the size asked for, before rounding, and keeps the charge even if the block then has
  // no memory. Callers see null in both cases.
  void *get(size_t n) override {
    if (n > left_) return nullptr;
    left_ -= n;
    return raw_ ? b_.take(n) : b_.get(n);
  }
  // What an allocation of n bytes would take of the budget, without the allocation.
  bool charge(size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  // Values decoded into the block are written whole by their decoder: not zeroed first.
  void raw(bool on) { raw_ = on; }
  // `s` must be non-null and terminated; str_at proves the end of the string before calling this.
  char *copy(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(get(n));
    if (d) std::memcpy(d, s, n);
    return d;
  }
  // The name of the i-th attribute of an entry: the block's copy of the same name when the
  // entry before had it at that place.
  char *name(const char *s, size_t i) {
    // Records of one reply tend to repeat the same attributes in the same places. A match costs
    // neither memory nor budget, but entries then share one string, so it must not be changed or
    // freed through one of them.
    char *last = b_.name_at(i);
    if (last && std::strcmp(last, s) == 0) return last;
    char *d = copy(s);
    if (d) b_.set_name_at(i, d);
    return d;
  }

 private:
  RspBlock &b_;
  size_t left_ = 0;
  bool raw_ = false;
};

// A cursor over one record: bounds checks, the budgeted allocator and the reason of a failure.
// Readers return false through bad() or with their own text, so calls can be chained with && and
// the first failure ends the decoding. Offsets count from p, except those inside values, which
// count from the data area.
struct Rec {
  const uint8_t *p;
  size_t len;
  vn::Order o;
  Charged b;
  std::string why;

  // Keeps the first reason, so a later failure does not hide what went wrong first.
  bool bad(const char *w) {
    if (why.empty()) why = w;
    return false;
  }
  bool u32(size_t off, uint32_t &v) {
    // Comparing off with len first keeps the subtraction from wrapping. In a record of 100 bytes,
    // offset 98 leaves 2 and is refused.
    if (off > len || len - off < 4) return bad("field beyond the record");
    v = vn::load_u32(p + off, o);
    return true;
  }
  uint32_t w(size_t off) {  // for fields inside the checked head or fixed part
    return vn::load_u32(p + off, o);
  }
  // Needs the record to hold [0, n).
  bool need(size_t n) { return n <= len ? true : bad("record shorter than its fixed part"); }
  // A string by its offset word; -1 is absent.
  bool str_at(uint32_t off, char *&out) {
    out = nullptr;
    if (off == kNone) return true;
    if (off >= len) return bad("string offset beyond the record");
    // The search for the terminator stops at the record's end. Only after it succeeds may b.copy
    // run strlen on these bytes.
    const void *z = std::memchr(p + off, 0, len - off);
    if (!z) return bad("string without its end");
    out = b.copy(reinterpret_cast<const char *>(p + off));
    // A spent budget and a failed allocation both end up as this message.
    return out ? true : bad("reply expands too far");
  }
  bool str(size_t field, char *&out) {
    uint32_t off;
    return u32(field, off) && str_at(off, out);
  }
  // An attribute name (place i of its entry) by its offset word, as str_at.
  bool name_at(uint32_t off, size_t i, char *&out) {
    out = nullptr;
    if (off == kNone) return true;
    if (off >= len) return bad("string offset beyond the record");
    if (!std::memchr(p + off, 0, len - off)) return bad("string without its end");
    // The same checks as str_at, but the copy may be shared with the previous entry, see
    // Charged::name.
    out = b.name(reinterpret_cast<const char *>(p + off), i);
    return out ? true : bad("reply expands too far");
  }
  bool handle(size_t off, vn_resource_handle_t &h) {
    if (off > len || len - off < 20) return bad("handle beyond the record");
    // Each half is converted on its own and stored at its own place; one 32-bit load would
    // exchange the halves when the record's byte order differs from the host's.
    uint16_t h0 = vn::load_u16(p + off, o), h1 = vn::load_u16(p + off + 2, o);
    std::memcpy(reinterpret_cast<uint8_t *>(&h.header), &h0, 2);
    std::memcpy(reinterpret_cast<uint8_t *>(&h.header) + 2, &h1, 2);
    for (int i = 0; i < 4; ++i) h.id[i] = vn::load_u32(p + off + 4 + 4 * i, o);
    return true;
  }
  // `n` entries of `size` bytes from `at`.
  bool array(size_t at, uint32_t n, size_t size) {
    // Divides instead of multiplying, so a huge count cannot overflow. With 200 bytes, at = 88 and
    // entries of 24, 112 / 24 allows 4. This also bounds the arrays that callers allocate from n.
    if (at > len || n > (len - at) / size) return bad("count beyond the record");
    return true;
  }
  // The record's data area (head 20/24).
  bool area(const uint8_t *&a, size_t &alen) {
    uint32_t off = w(20), n = w(24);
    a = nullptr;
    alen = 0;
    // A missing area is no error: the value decoder then gets a null area of length 0.
    if (off == kNone || n == 0) return true;
    if (off > len || n > len - off) return bad("data area beyond the record");
    a = p + off;
    alen = n;
    return true;
  }
  bool value(int32_t type, const uint8_t *cell, vn_value_t &v) {
    const uint8_t *a;
    size_t alen;
    return area(a, alen) && value_in(a, alen, type, cell, v);
  }
  // The same with the data area already found (a list of values takes it once).
  bool value_in(const uint8_t *a, size_t alen, int32_t type, const uint8_t *cell, vn_value_t &v) {
    std::string e;
    // Has to be switched off again right after the decode, because the arrays taken through get
    // elsewhere rely on cleared memory.
    b.raw(true);
    bool ok = vn::pval::decode(a, alen, o, type, cell, b, v, &e);
    b.raw(false);
    if (!ok) {
      // Replaces the reason outright, as the decoder's own text says more.
      why = "value: " + e;
      return false;
    }
    return true;
  }

  // The error fields of the head, or of a failed-attribute entry, into an error block.
  bool error(uint32_t num, uint32_t ffdc, uint32_t msg, uint32_t args, uint32_t count, vq_errnum_t &e) {
    // Decodes into `e`, which arrives zeroed. The message stays in `text` until the arguments are
    // complete, because formatting needs both.
    e.vq_errnum = num;
    if (!str_at(ffdc, e.vq_ffdc_id)) return false;
    char *text = nullptr;
    if (!str_at(msg, text)) return false;
    if (count && args == kNone) return bad("arguments without their array");
    // Applied before the array is looked at, so the formatter gets at most CU_ERROR_MAX_ARGS
    // arguments.
    if (count > CU_ERROR_MAX_ARGS) return bad("too many error arguments");
    if (count) {
      if (!array(args, count, 16)) return false;
      e.vq_args = static_cast<cu_error_arg_t *>(b.get(sizeof(cu_error_arg_t) * count));
      if (!e.vq_args) return bad("reply expands too far");
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *a = p + args + 16 * size_t(i);
        uint32_t t = vn::load_u32(a, o), lo = vn::load_u32(a + 8, o), hi = vn::load_u32(a + 12, o);
        // The low word comes first, whatever the byte order inside each word: lo = 1 and hi = 2
        // give 8589934593.
        uint64_t v64 = uint64_t(lo) | (uint64_t(hi) << 32);
        cu_error_arg_t &x = e.vq_args[i];
        x.cu_arg_type = cu_error_arg_type_t(t);
        switch (t) {
          case CU_ERROR_ARG_INT: x.cu_arg_value.cu_arg_int = int32_t(lo); break;
          case CU_ERROR_ARG_LONG: x.cu_arg_value.cu_arg_long = long(v64); break;
          case CU_ERROR_ARG_LONG_LONG: x.cu_arg_value.cu_arg_long_long = (long long)v64; break;
          // Copies the bit pattern; an assignment would convert the integer to a floating value.
          case CU_ERROR_ARG_DOUBLE: std::memcpy(&x.cu_arg_value.cu_arg_double, &v64, 8); break;
          case CU_ERROR_ARG_RESERVED: x.cu_arg_value.cu_arg_long_long = 0; break;
          case CU_ERROR_ARG_CHAR_STR: {
            char *s;
            if (!str_at(lo, s)) return false;
            x.cu_arg_value.cu_arg_char_str = s;
            break;
          }
          // A type unknown here leaves no way to tell which member of the value to fill, so the
          // whole record is refused.
          default: return bad("unknown error argument type");
        }
      }
      e.vq_arg_count = count;
    }
    e.vq_error_msg = text;
    // A text is a format with or without arguments: its "%%" reads "%" either way.
    if (text) {
      char *f = nullptr;
      if (cu_fmt_args_1(text, e.vq_args, count, &f) == 0 && f) {
        // If the formatted text does not fit the budget, the unformatted one stays and the record
        // is still good. The formatter's buffer is freed either way.
        char *m = b.copy(f);
        std::free(f);
        if (m) e.vq_error_msg = m;
      }  // a text that does not format, or formats too long, is kept as it came
    }
    return true;
  }

  bool head_error(vq_errnum_t &e) { return error(w(32), w(36), w(40), w(44), w(48), e); }

  // The peer-domain extension {-1, 0, name offset, 0} when flag 0x8 says it is there.
  bool extension(char *&name) {
    name = nullptr;
    // Word 28 is only looked at when the flag is set; otherwise the name stays null and the call
    // succeeds.
    if (!(w(12) & kExtension)) return true;
    uint32_t at = w(28);
    if (at > len || len - at < 16) return bad("extension beyond the record");
    return str_at(w(at + 8), name);
  }

  // Attribute entries {name, id, type, 0, cell} of 24 bytes.
  bool attrs(size_t count_field, size_t at, vq_attribute_t *&out, uint32_t &count) {
    uint32_t n = w(count_field);
    // Checked before the allocation and before the loop, whose w() calls do not check bounds
    // themselves.
    if (!array(at, n, 24)) return false;
    out = nullptr;
    count = 0;
    if (!n) return true;
    out = static_cast<vq_attribute_t *>(b.get(sizeof(vq_attribute_t) * n));
    if (!out) return bad("reply expands too far");
    for (uint32_t i = 0; i < n; ++i) {
      const size_t e = at + 24 * size_t(i);
      vq_attribute_t &a = out[i];
      if (!name_at(w(e), i, a.vq_at_name)) return false;
      a.vq_at_id = int32_t(w(e + 4));
      uint32_t t = w(e + 8);
      // The type comes from the wire, so it is checked before the cast and before the value
      // decoder sees it.
      if (t >= CU_DTC_TABLE_SIZE) return bad("unknown attribute type");
      a.vq_at_dtype = vn_data_type_t(t);
      if (!value(int32_t(t), p + e + 16, a.vq_at_value)) return false;
    }
    // Set last, so the count does not cover entries that were not decoded.
    count = n;
    return true;
  }

  // Failed-attribute entries of a set reply.
  bool error_attrs(vq_error_attr_t *&out, uint32_t &count) {
    uint32_t n = w(84);
    if (!array(88, n, 24)) return false;
    out = nullptr;
    count = 0;
    if (!n) return true;
    out = static_cast<vq_error_attr_t *>(b.get(sizeof(vq_error_attr_t) * n));
    if (!out) return bad("reply expands too far");
    for (uint32_t i = 0; i < n; ++i) {
      const size_t e = 88 + 24 * size_t(i);
      // The first five words of an entry mean the same as the head's words 32 to 48, so a failed
      // attribute can carry its own message arguments. Its name offset follows at +20.
      if (!error(w(e), w(e + 4), w(e + 8), w(e + 12), w(e + 16), out[i].vq_error)) return false;
      if (!str_at(w(e + 20), out[i].vq_at_name)) return false;
    }
    count = n;
    return true;
  }

  // SD outputs {offset in the data area, length} x k from 88.
  bool sd_list(vn_structured_data_t **&out, uint32_t &count) {
    uint32_t k = w(84);
    if (!array(88, k, 8)) return false;
    out = nullptr;
    count = 0;
    if (!k) return true;
    // Taken before raw(true), so the pointers start out null.
    out = static_cast<vn_structured_data_t **>(b.get(sizeof(void *) * k));
    if (!out) return bad("reply expands too far");
    const uint8_t *a;
    size_t alen;
    if (!area(a, alen)) return false;
    std::string e;
    b.raw(true);
    bool ok = vn::pval::decode_sd_list(a, alen, o, p + 88, k, b, out, &e);
    b.raw(false);
    if (!ok) {
      why = "value: " + e;
      return false;
    }
    count = k;
    return true;
  }

  bool varieties(uint32_t off, uint32_t n, vq_variety_t *&out, uint32_t &count) {
    out = nullptr;
    count = 0;
    // With no entries the offset word is ignored, whatever it holds.
    if (!n) return true;
    if (off == kNone || !array(off, n, 8)) return bad("variety list beyond the record");
    out = static_cast<vq_variety_t *>(b.get(sizeof(vq_variety_t) * n));
    if (!out) return bad("reply expands too far");
    for (uint32_t i = 0; i < n; ++i) {
      out[i].vq_low = int32_t(w(off + 8 * size_t(i)));
      out[i].vq_high = int32_t(w(off + 8 * size_t(i) + 4));
    }
    count = n;
    return true;
  }
};

// The frame of the record decoders: clears the entry, checks the head, sets the budget, makes sure
// the fixed part is there, decodes the head's error and then calls `body`. Bodies may therefore
// use w() below `fixed`. A failure is written into the entry itself, which is why one_block and
// block_maker can drop the returned bool.
template <class T, class F>
bool run(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, T &r, size_t fixed, F body) {
  std::memset(&r, 0, sizeof r);
  Head h;
  std::string e;
  Rec x{rec, len, o, Charged(b), {}};
  bool good = parse_head(rec, len, o, h, &e);
  if (!good) x.why = e;
  // Only the length that the head vouches for is read; the decoded entry may take a few times
  // the record (native pointers, formatted texts), never more.
  if (good) x.len = h.length;
  // Scales with the record and leaves room for small ones: 1000 bytes allow 8 * 1000 + 65536 =
  // 73536.
  x.b.set_budget(8 * x.len + 65536);
  good = good && x.need(fixed) && x.head_error(r.vq_error) && body(x);
  if (good) return true;
  // Wipes the pointers and counts of a half-decoded entry. Memory already taken stays in the block
  // until that is freed.
  std::memset(&r, 0, sizeof r);
  r.vq_error.vq_errnum = 52;
  std::string text = "malformed reply: " + x.why;
  r.vq_error.vq_error_msg = b.copy(text.c_str());  // outside the spent budget
  return false;
}

}  // namespace

// Accepts a buffer longer than the record, but not a length below the head or beyond the buffer.
// `h` is filled before the length is judged, so it may be used only after true; `err` may be null.
bool parse_head(const uint8_t *rec, size_t len, vn::Order o, Head &h, std::string *err) {
  auto fail = [&](const char *w) {
    if (err) *err = w;
    return false;
  };
  if (!rec || len < kHeadLen) return fail("record shorter than its head");
  uint32_t v[13];
  for (int i = 0; i < 13; ++i) v[i] = vn::load_u32(rec + 4 * i, o);
  h = Head{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
  if (h.length < kHeadLen || h.length > len) return fail("record length does not fit");
  return true;
}

bool decode_enumerate(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_enumerate_rsp_t &r) {
  return run(rec, len, o, b, r, 84, [&](Rec &x) {
    if (!x.str(76, r.vq_class_name)) return false;
    uint32_t n = x.w(80);
    if (!x.array(84, n, 20)) return false;
    if (n) {
      r.vq_rsrc_handles = static_cast<vn_resource_handle_t *>(x.b.get(20 * size_t(n)));
      if (!r.vq_rsrc_handles) return x.bad("reply expands too far");
      // The result can be ignored, as array has already proved that all n handles lie in the
      // record.
      for (uint32_t i = 0; i < n; ++i) x.handle(84 + 20 * size_t(i), r.vq_rsrc_handles[i]);
    }
    r.vq_rsrc_handle_count = n;
    return true;
  });
}

bool decode_query(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_query_rsp_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    return x.handle(56, r.vq_rsrc_hndl) && x.attrs(84, 88, r.vq_attrs, r.vq_attr_count);
  });
}

bool decode_class_query(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                        vq_class_query_rsp_3_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    // The class name sits in the fixed part, but the peer domain comes only through the optional
    // extension.
    return x.str(76, r.vq_class_name) && x.extension(r.vq_peer_domain_name) &&
           x.attrs(84, 88, r.vq_attrs, r.vq_attr_count);
  });
}

bool decode_set(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_set_rsp_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    return x.handle(56, r.vq_rsrc_hndl) && x.error_attrs(r.vq_error_attrs, r.vq_error_attr_count);
  });
}

bool decode_class_set(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                      vq_class_set_rsp_3_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    return x.str(76, r.vq_class_name) && x.extension(r.vq_peer_domain_name) &&
           x.error_attrs(r.vq_error_attrs, r.vq_error_attr_count);
  });
}

bool decode_define(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_define_rsrc_rsp_t &r) {
  return run(rec, len, o, b, r, 100, [&](Rec &x) {
    return x.str(76, r.vq_class_name) && x.handle(80, r.vq_rsrc_hndl);
  });
}

bool decode_rsrc_hndl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_rsrc_hndl_rsp_t &r) {
  return run(rec, len, o, b, r, 76, [&](Rec &x) {
    // Undefine replies name the resource at 80 and the class at 56.
    size_t at = (x.w(4) & 0xFFFFFFu) == (UNDEFINE & 0xFFFFFFu) ? 80 : 56;
    // The fixed part of 76 bytes covers a handle at 56. One at 80 needs 100 bytes, which handle
    // checks itself.
    return x.handle(at, r.vq_rsrc_hndl);
  });
}

bool decode_class(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_class_rsp_t &r) {
  return run(rec, len, o, b, r, 80, [&](Rec &x) { return x.str(76, r.vq_class_name); });
}

bool decode_action(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_action_rsp_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    return x.handle(56, r.vq_rsrc_hndl) && x.sd_list(r.vq_sd_list, r.vq_sd_count);
  });
}

bool decode_class_action(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                         vq_class_action_rsp_3_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    // The node-name word is 0 from brokers of protocol 16.
    uint32_t node = x.w(80);
    return x.str(76, r.vq_class_name) && x.str_at(node == 0 ? kNone : node, r.vq_node_name) &&
           x.extension(r.vq_peer_domain_name) && x.sd_list(r.vq_sd_list, r.vq_sd_count);
  });
}

// Makes the checks of decode_action but passes the values to `each` without building a response.
// False can come after some values have already been passed, so a caller that falls back to a full
// decode must discard what it collected.
bool view_action(const uint8_t *rec, size_t len, vn::Order o, ValueFn each, void *arg) {
  // The head's texts are copied as decode_action copies them, into a block of no use after.
  RspBlock scratch(sizeof(vq_action_rsp_t), 1, 256);
  Head h;
  if (!scratch.ok() || !parse_head(rec, len, o, h, nullptr)) return false;
  Rec x{rec, h.length, o, Charged(scratch), {}};
  x.b.set_budget(8 * x.len + 65536);
  vq_errnum_t e{};
  vn_resource_handle_t rh;
  // need has to come first, because w does not check. A record that carries an error is declined
  // here rather than viewed.
  if (!x.need(88) || x.w(32) != 0 || !x.head_error(e) || !x.handle(56, rh)) return false;
  // What sd_list checks and takes, in its order.
  const uint32_t k = x.w(84);
  if (!x.array(88, k, 8)) return false;
  if (!k) return true;
  const uint8_t *a;
  size_t alen;
  // Pays for the pointer array that sd_list would allocate, so that the budget runs out where it
  // would there.
  if (!x.b.charge(sizeof(void *) * k) || !x.area(a, alen)) return false;
  vn::pval::SdListView v(a, alen, o, rec + 88, k);
  for (;;) {
    const vn_structured_data_element_t *els;
    uint32_t n;
    size_t taken;
    switch (v.next(els, n, taken)) {
      case vn::pval::SdListView::Step::end: return true;
      case vn::pval::SdListView::Step::other: return false;
      case vn::pval::SdListView::Step::value:
        if (!x.b.charge(taken)) return false;
        break;
      // A null value costs nothing but still reaches `each`, which keeps the positions in the
      // list.
      case vn::pval::SdListView::Step::null: break;
    }
    each(arg, els, n ? v.lens() : nullptr, n);
  }
}

namespace {
// Reads words 96 to 108, so callers must pass a fixed part of at least 112. The ACL itself is
// copied as plain bytes, with no conversion of byte order.
bool acl_of(Rec &x, vq_acl_t &a) {
  uint32_t type = x.w(96), shared = x.w(100), off = x.w(104), n = x.w(108);
  a.vq_type = vq_acl_type_t(type);
  // Only the exact value 1 sets the flag; other values leave the flags at 0.
  a.vq_flags = shared == 1 ? VQ_ACL_USE_RESOURCE_SHARED : 0;
  // An absent ACL succeeds with a null value and length 0, as run has cleared the entry.
  if (off == kNone || n == 0) return true;
  if (off > x.len || n > x.len - off) return x.bad("ACL beyond the record");
  a.vq_value = x.b.get(n);
  if (!a.vq_value) return x.bad("reply expands too far");
  std::memcpy(a.vq_value, x.p + off, n);
  a.vq_length = n;
  return true;
}
}  // namespace

bool decode_get_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_get_acl_rsp_t &r) {
  return run(rec, len, o, b, r, 112, [&](Rec &x) { return x.handle(56, r.vq_rsrc_hndl) && acl_of(x, r.vq_acl); });
}

bool decode_class_get_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                          vq_class_get_acl_rsp_t &r) {
  return run(rec, len, o, b, r, 112, [&](Rec &x) {
    // Here node and peer domain are plain offset words, with kNone for absent; the extension is
    // not used.
    return x.str(76, r.vq_class_name) && x.str(80, r.vq_node_name) &&
           x.str(84, r.vq_peer_domain_name) && acl_of(x, r.vq_acl);
  });
}

bool decode_class_set_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                          vq_class_set_acl_rsp_t &r) {
  return run(rec, len, o, b, r, 88, [&](Rec &x) {
    return x.str(76, r.vq_class_name) && x.str(80, r.vq_node_name) && x.str(84, r.vq_peer_domain_name);
  });
}

bool decode_reg_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_reg_event_rsp_t &r) {
  return run(rec, len, o, b, r, 56, [&](Rec &x) {
    r.vq_reg_id = x.w(16);
    return true;
  });
}

bool decode_query_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                        vq_query_event_rsp_t &r) {
  return run(rec, len, o, b, r, 64, [&](Rec &x) {
    r.vq_reg_id = x.w(16);
    r.vq_status = x.w(56);
    return true;
  });
}

bool decode_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_event_2_t &r) {
  return run(rec, len, o, b, r, 104, [&](Rec &x) {
    r.vq_reg_id = x.w(16);
    r.vq_event_flags = x.w(56);
    r.vq_timestamp.vq_sec = int64_t(vn::load_u64(x.p + 88, o));
    r.vq_timestamp.vq_usec = x.w(96);
    uint32_t node = x.w(84);  // 0 when absent
    // A node word of 0 is turned into kNone, since offset 0 would otherwise be read as a string at
    // the start of the head.
    return x.handle(60, r.vq_rsrc_hndl) && x.str(80, r.vq_class_name) &&
           x.str_at(node == 0 ? kNone : node, r.vq_node_name) && x.extension(r.vq_domain_name) &&
           x.attrs(100, 104, r.vq_attrs, r.vq_attr_count);
  });
}

bool decode_qdef_class(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                       vq_qdef_rsrc_class_rsp_t &r) {
  return run(rec, len, o, b, r, 116, [&](Rec &x) {
    r.vq_properties = x.w(56);
    r.vq_class_id = vn::load_u16(x.p + 64, o);
    // The order of this table is the wire order: element i is read from 80 + 4 * i, so
    // vq_error_count comes from 104. Moving an element changes which count it receives.
    uint32_t *counts[7] = {&r.vq_class_pattr_count, &r.vq_class_dattr_count, &r.vq_pattr_count,
                           &r.vq_dattr_count,       &r.vq_action_count,      &r.vq_class_action_count,
                           &r.vq_error_count};
    for (int i = 0; i < 7; ++i) *counts[i] = x.w(80 + 4 * i);
    if (!x.str(60, r.vq_class_name) || !x.str(68, r.vq_display_name) ||
        !x.str(72, r.vq_description) || !x.str(76, r.vq_locator))
      return false;
    uint32_t m = x.w(112);
    if (!x.array(116, m, 12)) return false;
    if (m) {
      r.vq_rsrc_mgrs = static_cast<vq_rsrc_mgr_t *>(x.b.get(sizeof(vq_rsrc_mgr_t) * m));
      if (!r.vq_rsrc_mgrs) return x.bad("reply expands too far");
      for (uint32_t i = 0; i < m; ++i) {
        size_t e = 116 + 12 * size_t(i);
        if (!x.str(e, r.vq_rsrc_mgrs[i].vq_name)) return false;
        r.vq_rsrc_mgrs[i].vq_first_key = x.w(e + 4);
        r.vq_rsrc_mgrs[i].vq_last_key = x.w(e + 8);
      }
    }
    r.vq_rsrc_mgr_count = m;
    return true;
  });
}

namespace {
bool type_of(Rec &x, size_t at, vn_data_type_t &t) {
  uint32_t v = x.w(at);
  if (v >= CU_DTC_TABLE_SIZE) return x.bad("unknown data type");
  t = vn_data_type_t(v);
  return true;
}
// A definition value: numbers in the cell; a type held by reference from the data area, with
// the further cells (minimum, maximum) then carrying no value.
bool def_value(Rec &x, vn_data_type_t t, size_t at, vn_value_t &v) {
  // The cell's 8 bytes are not checked here; callers must have covered them with the fixed part or
  // array.
  return x.value(t, x.p + at, v);
}

// The part that persistent and dynamic attribute definitions share (56 to 87).
template <class T>
bool attr_def_head(Rec &x, T &r) {
  // A template because the two response types share these member names but no base. Callers must
  // have 88 bytes checked, which their fixed sizes of 104 and 152 do.
  r.vq_properties = x.w(56);
  r.vq_attr_id = int32_t(x.w(76));
  r.vq_group_id = x.w(80);
  return x.str(60, r.vq_program_name) && x.str(64, r.vq_display_name) && x.str(68, r.vq_group_name) &&
         x.str(72, r.vq_description) && type_of(x, 84, r.vq_data_type);
}

}  // namespace

bool decode_qdef_pattr(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_pattr_rsp_t &r) {
  return run(rec, len, o, b, r, 104, [&](Rec &x) {
    // The order matters: attr_def_head fills vq_data_type, which decides how the default value's
    // cell is read.
    return attr_def_head(x, r) &&
           x.varieties(x.w(88), x.w(92), r.vq_varieties, r.vq_variety_count) &&
           def_value(x, r.vq_data_type, 96, r.vq_default_value);
  });
}

bool decode_qdef_dattr(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_dattr_rsp_t &r) {
  return run(rec, len, o, b, r, 152, [&](Rec &x) {
    r.vq_variable_type = x.w(88);
    if (!attr_def_head(x, r) ||
        !x.varieties(x.w(92), x.w(96), r.vq_varieties, r.vq_variety_count) ||
        !def_value(x, r.vq_data_type, 104, r.vq_init_value))
      return false;
    // Minimum and maximum are numbers only; a type held by reference carries none.
    if (!cu_dtc_is_ptr(r.vq_data_type)) {
      def_value(x, r.vq_data_type, 112, r.vq_min_value);
      def_value(x, r.vq_data_type, 120, r.vq_max_value);
    }
    return x.str(128, r.vq_expression) && x.str(132, r.vq_expression_description) &&
           x.str(136, r.vq_rearm_expression) && x.str(140, r.vq_rearm_description) &&
           x.str(144, r.vq_gxr_name);
  });
}

bool decode_qdef_sd(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_sd_rsp_t &r) {
  return run(rec, len, o, b, r, 76, [&](Rec &x) {
    r.vq_id = int32_t(x.w(56));
    r.vq_usage = vq_sd_usage_t(x.w(64));
    if (!x.str(60, r.vq_program_name)) return false;
    uint32_t n = x.w(72);
    if (!x.array(76, n, 20)) return false;
    if (n) {
      r.vq_elements = static_cast<vq_sd_element_t *>(x.b.get(sizeof(vq_sd_element_t) * n));
      if (!r.vq_elements) return x.bad("reply expands too far");
      for (uint32_t i = 0; i < n; ++i) {
        // An element is three string offsets, the type and the index, 20 bytes in all.
        size_t e = 76 + 20 * size_t(i);
        vq_sd_element_t &el = r.vq_elements[i];
        if (!x.str(e, el.vq_element_name) || !x.str(e + 4, el.vq_display_name) ||
            !x.str(e + 8, el.vq_description) || !type_of(x, e + 12, el.vq_element_data_type))
          return false;
        el.vq_element_index = x.w(e + 16);
      }
    }
    r.vq_element_count = n;
    return true;
  });
}

bool decode_qdef_vv(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                    vq_qdef_valid_vals_rsp_t &r) {
  return run(rec, len, o, b, r, 80, [&](Rec &x) {
    r.vq_id = int32_t(x.w(56));
    r.vq_usage = vq_vv_usage_t(x.w(60));
    if (!type_of(x, 64, r.vq_data_type)) return false;
    uint32_t n = x.w(76);
    if (!x.array(80, n, 32)) return false;
    if (n) {
      r.vq_values = static_cast<vq_valid_value_t *>(x.b.get(sizeof(vq_valid_value_t) * n));
      if (!r.vq_values) return x.bad("reply expands too far");
      for (uint32_t i = 0; i < n; ++i) {
        // An entry holds the low cell at +0, the high cell at +8, then description, field index
        // and type. Each value has a type of its own, which may differ from the one at 64.
        size_t e = 80 + 32 * size_t(i);
        vq_valid_value_t &v = r.vq_values[i];
        if (!x.str(e + 16, v.vq_description) || !type_of(x, e + 24, v.vq_data_type)) return false;
        v.vq_field_index = x.w(e + 20);
        // Values held by reference are in the data area (arrays by their element type);
        // their high value is 0.
        vn_data_type_t t = cu_dtc_is_array(v.vq_data_type) ? cu_dtc_base_type(v.vq_data_type)
                                                            : v.vq_data_type;
        if (!def_value(x, t, e, v.vq_low_value)) return false;
        // For an array type whose elements are numbers, `t` is that number type, so both cells are
        // read.
        if (!cu_dtc_is_ptr(t) && !def_value(x, t, e + 8, v.vq_high_value)) return false;
      }
    }
    r.vq_value_count = n;
    return true;
  });
}

bool decode_qdef_actions(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                         vq_qdef_actions_rsp_t &r) {
  return run(rec, len, o, b, r, 64, [&](Rec &x) {
    r.vq_class_id = vn::load_u16(x.p + 56, o);
    uint32_t n = x.w(60);
    if (!x.array(64, n, 40)) return false;
    if (n) {
      r.vq_actions = static_cast<vq_action_t *>(x.b.get(sizeof(vq_action_t) * n));
      if (!r.vq_actions) return x.bad("reply expands too far");
      for (uint32_t i = 0; i < n; ++i) {
        size_t e = 64 + 40 * size_t(i);
        vq_action_t &a = r.vq_actions[i];
        a.vq_properties = x.w(e);
        a.vq_action_id = int32_t(x.w(e + 20));
        a.vq_timeout = x.w(e + 32);
        a.vq_permissions = x.w(e + 36);
        // The varieties lie elsewhere in the record; the entry holds just their offset and count,
        // which varieties checks.
        if (!x.str(e + 4, a.vq_action_name) || !x.str(e + 8, a.vq_display_name) ||
            !x.str(e + 12, a.vq_description) || !x.str(e + 16, a.vq_confirm_prompt) ||
            !x.varieties(x.w(e + 24), x.w(e + 28), a.vq_varieties, a.vq_variety_count))
          return false;
      }
    }
    r.vq_action_count = n;
    return true;
  });
}

// Joins the attributes of n entries into the first; counts of 2, 0 and 3 give one array of 5.
// Names and values are not copied, only the structures pointing to them, so `b` must own or
// outlive that memory. When it returns false, the entries are unchanged.
bool merge_query(RspBlock &b, vq_query_rsp_t *e, uint32_t n) {
  if (n < 2) return true;
  size_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += e[i].vq_attr_count;
  auto *a = static_cast<vq_attribute_t *>(b.get(sizeof(vq_attribute_t) * (total ? total : 1)));
  if (!a) return false;
  size_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Entries without attributes are skipped, as their array pointer is null and memcpy must not
    // get one.
    if (e[i].vq_attr_count) std::memcpy(a + k, e[i].vq_attrs, sizeof(vq_attribute_t) * e[i].vq_attr_count);
    k += e[i].vq_attr_count;
    // The first error found wins, and the first entry's own error is kept over the others.
    if (i && !e[0].vq_error.vq_errnum && e[i].vq_error.vq_errnum) e[0].vq_error = e[i].vq_error;
  }
  e[0].vq_attrs = total ? a : nullptr;
  e[0].vq_attr_count = uint32_t(total);
  return true;
}

// Adds up the statuses into the first entry and keeps the first error, as merge_query does. With n
// of 0 or 1 nothing is touched.
void merge_query_event(vq_query_event_rsp_t *e, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i) {
    if (!e[0].vq_error.vq_errnum && e[i].vq_error.vq_errnum) e[0].vq_error = e[i].vq_error;
    e[0].vq_status += e[i].vq_status;
  }
}

}  // namespace vq::wire
