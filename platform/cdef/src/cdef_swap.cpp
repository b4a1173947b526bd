// Byte-order conversion of a whole class-definition image. One walk serves both directions:
// every count, type and offset the walk needs is read in native order at the moment it is
// needed (after converting when going to native order, before when leaving it). Every access
// is bounded by the image or its section, a structure referenced twice is converted once and
// a field is never converted twice, so a hostile image fails cleanly instead of corrupting.
#include <unordered_set>
#include <vector>

#include "vn/cdef_format.h"
#include "vn/cu_types.h"

namespace vn::cdef {
namespace {

// Converts an image in place by walking its header, anchors and sections and reversing each field
// it meets. swap_image checks the length word, runs one Swapper and then stores a fresh checksum
// in the new order. klass sets the table bases against which the list and value walkers resolve
// offsets. The marks and the set of followed structures cover the whole image, while the bounds
// narrow to one section at a time. A broken bound throws Bad, which swap_image turns into -1; the
// image may be partly converted by then, so the caller must discard it.
struct Bad {};

class Swapper {
 public:
  Swapper(std::span<uint8_t> img, bool to_native)
      : img_(img), to_native_(to_native), marks_(img.size(), 0) {}

  void run();

 private:
  // Bounds of the section being walked; every field access stays inside [lo_, hi_).
  void check(size_t off, size_t n) const {
    // off is compared with hi_ first, so the subtraction cannot wrap. With hi_ 104, off 100 and n
    // 8, only 4 bytes remain and it throws.
    if (off < lo_ || off > hi_ || hi_ - off < n) throw Bad{};
  }
  void mark(size_t off, size_t n) {
    check(off, n);
    for (size_t i = 0; i < n; i++) {
      // A marked byte means two structures overlap. Reversing it again would undo the first
      // conversion, so the walk stops.
      if (marks_[off + i]) throw Bad{};
      marks_[off + i] = 1;
    }
  }
  // Returns the value in native order for both directions. On a little-endian host, bytes 00 05
  // load as 0x0500 and return 5 when converting to native; bytes 05 00 load as 5 and return 5 when
  // leaving it.
  uint16_t f16(size_t off) {
    mark(off, 2);
    uint8_t* p = img_.data() + off;
    uint16_t v = load_u16(p, host_order());
    store_u16(p, bswap16(v), host_order());
    return to_native_ ? bswap16(v) : v;
  }
  uint32_t f32(size_t off) {
    mark(off, 4);
    uint8_t* p = img_.data() + off;
    uint32_t v = load_u32(p, host_order());
    store_u32(p, bswap32(v), host_order());
    return to_native_ ? bswap32(v) : v;
  }
  // Returns nothing, because the walk takes no count or offset from a 64-bit field.
  void f64(size_t off) {
    mark(off, 8);
    uint8_t* p = img_.data() + off;
    swap_u64_at(p);
  }
  // Only the offset word of an 8-byte reference converts.
  uint32_t ref(size_t off) { return f32(off); }
  // Absolute position of a referenced structure; false when absent or already followed.
  bool follow(size_t base, uint32_t off, size_t& at, unsigned kind) {
    if (off == kAbsent) return false;
    at = base + off;
    check(at, 1);
    // The kinds 1 to 4 fit below 8, so position and kind share one key: position 100 gives 803 for
    // kind 3 and 804 for kind 4. Reaching one position as two kinds passes here but then fails in
    // mark().
    return seen_.insert(at * 8 + kind).second;
  }

  void header();
  void section(uint32_t type, size_t off, size_t len);
  void klass(size_t b);
  void pattr(size_t p);
  void dattr(size_t p);
  void action(size_t p);
  void error(size_t p);
  void var_list(uint32_t off);
  void valid_vals(uint32_t off, int32_t type);
  void sd_def(uint32_t off);
  void value(size_t pos, int32_t type, int depth);

  std::span<uint8_t> img_;
  bool to_native_;
  // One flag per image byte, set once that byte has been converted.
  std::vector<uint8_t> marks_;
  std::unordered_set<size_t> seen_;
  size_t lo_ = 0, hi_ = 0;
  // Table bases of the class section being walked.
  size_t strings_ = 0, vv_ = 0, vl_ = 0, sd_ = 0;
};

void Swapper::run() {
  lo_ = 0;
  hi_ = img_.size();
  if (img_.size() < kHeaderSize) throw Bad{};
  header();
}

// The checksum word is not converted here because swap_image writes a new one after the walk.
void Swapper::header() {
  f32(hdr::length);
  f32(hdr::format);
  f32(hdr::seqno);
  f32(hdr::timestamp);
  f32(hdr::timestamp + 4);
  uint32_t count = f32(hdr::dsect_count);
  for (size_t o = hdr::rsrc_class_size; o <= hdr::rsrc_depend_size; o += 2) f16(o);
  // Not meaningful to a reader of the other order; cleared in both directions.
  store_u16(img_.data() + hdr::max_rm_id, 0, host_order());
  store_u16(img_.data() + hdr::max_class_id, 0, host_order());
  // The two cleared fields are marked too, so no section can claim their bytes.
  mark(hdr::max_rm_id, 4);
  // Dividing the room left by the anchor size bounds count without a product that could overflow.
  if (count > (img_.size() - kHeaderSize) / kAnchorSize) throw Bad{};
  for (uint32_t i = 0; i < count; i++) {
    size_t a = kHeaderSize + kAnchorSize * i;
    // section() narrowed the bounds to its own range, so they are widened again before the next
    // anchor is read.
    lo_ = 0;
    hi_ = img_.size();
    uint32_t type = f32(a + anc::type);
    uint32_t off = f32(a + anc::offset);
    uint32_t len = f32(a + anc::length);
    f32(a + anc::revision);
    if (off > img_.size() || img_.size() - off < len) throw Bad{};
    section(type, off, len);
  }
}

void Swapper::section(uint32_t type, size_t off, size_t len) {
  lo_ = off;
  hi_ = off + len;
  switch (type) {
    case CDB_DSECT_RSRC_MGR:
      f32(off + mgr::cb_ID);
      f16(off + mgr::id);
      f16(off + mgr::spare);
      ref(off + mgr::RMname);
      break;
    case CDB_DSECT_VAR_CLASS: {
      f32(off + rvc::cb_ID);
      f16(off + rvc::obsv_interval);
      f16(off + rvc::report_interval);
      ref(off + rvc::name);
      ref(off + rvc::compat_name);
      uint32_t n = f32(off + rvc::var_count);
      uint32_t tbl = f32(off + rvc::string_tbl_size);
      // The ids follow the string table. Adding as size_t keeps a huge table size from wrapping to
      // a small position.
      size_t ids = off + kVarClassSize + static_cast<size_t>(tbl);
      // Proves that ids is not past hi_; otherwise the subtraction in the next test would wrap.
      check(ids, 0);
      if (n > (hi_ - ids) / 4) throw Bad{};
      for (uint32_t i = 0; i < n; i++) f32(ids + 4 * i);
      break;
    }
    case CDB_DSECT_CLASS:
      klass(off);
      break;
    case CDB_DSECT_CMMAP:
      f32(off + rcm::cb_ID);
      f16(off + rcm::class_ID);
      f16(off + rcm::rm_ID);
      ref(off + rcm::msg_file);
      ref(off + rcm::strings);
      for (size_t o = rcm::dscr_msg_set; o <= rcm::num_ctx_tmplts; o += 2) f16(off + o);
      for (size_t o = rcm::static_contexts; o <= rcm::ctx_tmplts; o += 4) f32(off + o);
      break;
    case CDB_DSECT_CLASS_HASH: {
      f32(off + rch::cb_ID);
      uint32_t n = f32(off + rch::num_hash_blocks);
      size_t blocks = off + rch::blocks;
      check(blocks, 0);
      if (n > (hi_ - blocks) / rch::block_size) throw Bad{};
      // Each hash block is converted as four words.
      for (size_t i = 0; i < 4 * static_cast<size_t>(n); i++) f32(blocks + 4 * i);
      break;
    }
    default:  // 0, 1, 2 and unknown types hold nothing to convert
      break;
  }
}

// Converts the fixed fields first and keeps the native references and counts, because the tables
// can be found only through them. The bases must be set before a table is walked, since its
// records lead into the shared lists.
void Swapper::klass(size_t b) {
  f32(b + rc::cb_ID);
  f32(b + rc::props);
  ref(b + rc::name);
  uint32_t refs[19];
  for (int k = 0; k < 19; k++) refs[k] = ref(b + rc::alias + 8 * k);
  // The references lie 8 bytes apart from rc::alias, so a field 24 bytes after it is refs[3].
  auto refof = [&](size_t field) { return refs[(field - rc::alias) / 8]; };
  uint16_t counts[8];
  for (int k = 0; k < 8; k++) counts[k] = f16(b + rc::num_pattrsC + 2 * k);
  for (size_t o = rc::varlist_size; o <= rc::perm_tempC; o += 4) f32(b + o);
  for (size_t o = rc::class_id; o <= rc::locator; o += 2) f16(b + o);
  f32(b + rc::version);

  auto base = [&](size_t field) -> size_t {
    uint32_t o = refof(field);
    // SIZE_MAX marks an absent table, and the list walkers return before adding an offset to it.
    if (o == kAbsent) return SIZE_MAX;
    return b + o;
  };
  strings_ = base(rc::strings);
  vv_ = base(rc::valid_vals);
  vl_ = base(rc::variety_lists);
  sd_ = base(rc::sd_defs);

  // Walks n fixed-size records after proving that they fit in the section. Tables are not recorded
  // in seen_, so two that share records fail in mark().
  auto table = [&](size_t field, uint16_t n, size_t rsize, void (Swapper::*fn)(size_t)) {
    uint32_t o = refof(field);
    if (o == kAbsent || n == 0) return;
    size_t at = b + o;
    check(at, 0);
    if (n > (hi_ - at) / rsize) throw Bad{};
    for (uint16_t i = 0; i < n; i++) (this->*fn)(at + rsize * i);
  };
  table(rc::pattrsC, counts[0], kPattrSize, &Swapper::pattr);
  table(rc::dattrsC, counts[1], kDattrSize, &Swapper::dattr);
  table(rc::pattrs, counts[2], kPattrSize, &Swapper::pattr);
  table(rc::dattrs, counts[3], kDattrSize, &Swapper::dattr);
  for (size_t f = rc::def_input; f <= rc::reset_input; f += 8) sd_def(refof(f));
  table(rc::actionsC, counts[4], kActionSize, &Swapper::action);
  table(rc::actions, counts[5], kActionSize, &Swapper::action);
  table(rc::errors, counts[6], kErrorSize, &Swapper::error);
  uint32_t dep = refof(rc::depends);
  if (dep != kAbsent && counts[7]) {
    size_t at = b + dep;
    check(at, 0);
    if (counts[7] > (hi_ - at) / kDependSize) throw Bad{};
    for (uint16_t i = 0; i < counts[7]; i++) {
      f32(at + kDependSize * i + rd::cb_ID);
      f16(at + kDependSize * i + rd::class_ID);
    }
  }
}

void Swapper::pattr(size_t p) {
  f32(p + pa::cb_ID);
  f32(p + pa::props);
  ref(p + pa::name);
  for (size_t o = pa::dscr_msgid; o <= pa::group_id; o += 2) f16(p + o);
  // The type must be known before the default value, which converts by type.
  int32_t type = static_cast<int32_t>(f32(p + pa::data_type));
  value(p + pa::dflt_value, type, 0);
  f32(p + pa::attr_id);
  uint32_t vl = ref(p + pa::variety_list);
  uint32_t vv = ref(p + pa::valid_vals);
  uint32_t sd = ref(p + pa::sd);
  f16(p + pa::max_sd_idx);
  var_list(vl);
  valid_vals(vv, type);
  sd_def(sd);
}

void Swapper::dattr(size_t p) {
  f32(p + da::cb_ID);
  f32(p + da::props);
  ref(p + da::name);
  ref(p + da::vclass);
  // The link is converted but not followed, because the table loop reaches each record itself.
  ref(p + da::next_in_vclass);
  int32_t type = static_cast<int32_t>(f32(p + da::data_type));
  f32(p + da::var_type);
  value(p + da::init_value, type, 0);
  value(p + da::min_value, type, 0);
  value(p + da::max_value, type, 0);
  uint32_t vl = ref(p + da::variety_list);
  uint32_t vv = ref(p + da::valid_vals);
  uint32_t sd = ref(p + da::sd);
  ref(p + da::express);
  ref(p + da::rearm_expr);
  ref(p + da::GXR_name);
  for (size_t o = da::dscr_msgid; o <= da::group_id; o += 2) f16(p + o);
  f32(p + da::attr_id);
  for (size_t o = da::max_sd_idx; o <= da::range_desc; o += 2) f16(p + o);
  var_list(vl);
  valid_vals(vv, type);
  sd_def(sd);
}

void Swapper::action(size_t p) {
  f32(p + ac::cb_ID);
  f32(p + ac::action_id);
  f32(p + ac::props);
  for (size_t o = ac::dscr_msgid; o <= ac::timeout; o += 2) f16(p + o);
  f32(p + ac::perms);
  ref(p + ac::name);
  uint32_t vl = ref(p + ac::variety_list);
  uint32_t in = ref(p + ac::sd_input);
  uint32_t out = ref(p + ac::sd_resp);
  var_list(vl);
  sd_def(in);
  sd_def(out);
}

void Swapper::error(size_t p) {
  f32(p + re::cb_ID);
  f32(p + re::error_id);
  f32(p + re::props);
  f16(p + re::dscr_msgid);
  f16(p + re::disp_msgid);
  ref(p + re::name);
  uint32_t vl = ref(p + re::variety_list);
  uint32_t in = ref(p + re::sd_input);
  f32(p + re::perms);
  var_list(vl);
  sd_def(in);
}

// A list is an id, a count and low/high pairs, so pair 0 lies at bytes 8 and 12. A list shared by
// several attributes is converted on the first visit and skipped afterwards.
void Swapper::var_list(uint32_t off) {
  size_t v;
  if (vl_ == SIZE_MAX || !follow(vl_, off, v, 1)) return;
  f32(v);
  uint32_t n = f32(v + 4);
  check(v + 8, 0);
  if (n > (hi_ - v - 8) / kVlEntrySize) throw Bad{};
  for (uint32_t i = 0; i < n; i++) {
    f32(v + 8 + 8 * i);
    f32(v + 12 + 8 * i);
  }
}

// A shared list converts with the type of the first attribute that reaches it, because follow()
// turns later visits away.
void Swapper::valid_vals(uint32_t off, int32_t type) {
  size_t v;
  if (vv_ == SIZE_MAX || !follow(vv_, off, v, 2)) return;
  // Limits for an array attribute apply to its elements, so they have the base type.
  int32_t et = cu_dtc_is_array(type) ? cu_dtc_base_type(type) : type;
  f32(v);
  uint32_t n = f32(v + 4);
  check(v + 8, 0);
  if (n > (hi_ - v - 8) / kVvEntrySize) throw Bad{};
  for (uint32_t i = 0; i < n; i++) {
    size_t e = v + 8 + kVvEntrySize * i;
    value(e, et, 0);
    value(e + 8, et, 0);
    f16(e + 16);
  }
}

void Swapper::sd_def(uint32_t off) {
  size_t s;
  if (sd_ == SIZE_MAX || !follow(sd_, off, s, 3)) return;
  f32(s);
  uint32_t n = f32(s + 4);
  check(s + 8, 0);
  if (n > (hi_ - s - 8) / kSdFieldSize) throw Bad{};
  for (uint32_t i = 0; i < n; i++) {
    size_t f = s + 8 + kSdFieldSize * i;
    ref(f + sdf::field_name);
    int32_t type = static_cast<int32_t>(f32(f + sdf::field_type));
    f16(f + sdf::disp_msgid);
    f16(f + sdf::dscr_msgid);
    uint32_t vv = ref(f + sdf::valid_vals);
    f32(f + sdf::action_id);
    f16(f + sdf::valid_type);
    valid_vals(vv, type);
  }
}

// Scalars convert in the slot itself. For pointer types the slot holds an offset, and the data in
// the string area is converted on the first visit only.
void Swapper::value(size_t pos, int32_t type, int depth) {
  // A field starts at depth 0 and elements may nest down to depth 4; the limit bounds the
  // recursion.
  if (depth > 4) throw Bad{};
  switch (type) {
    case VN_INT32: case VN_UINT32: case VN_FLOAT32:
      f32(pos);
      return;
    case VN_INT64: case VN_UINT64: case VN_FLOAT64:
      f64(pos);
      return;
    case VN_CHAR_PTR: case VN_RSRC_HANDLE_PTR:
      ref(pos);
      return;
    default:
      break;
  }
  // Types outside these groups hold nothing that needs converting, so the slot stays untouched.
  if (type != VN_BINARY_PTR && type != VN_SD_PTR && !cu_dtc_is_array(type)) return;
  uint32_t off = ref(pos);
  size_t d;
  if (strings_ == SIZE_MAX || !follow(strings_, off, d, 4)) return;
  uint32_t n = f32(d);
  // Only the length word of binary data has a byte order; its bytes stay as they are.
  if (type == VN_BINARY_PTR) return;
  check(d + 8, 0);
  if (type == VN_SD_PTR) {
    if (n > (hi_ - d - 8) / 16) throw Bad{};
    for (uint32_t i = 0; i < n; i++) {
      int32_t et = static_cast<int32_t>(f32(d + 8 + 16 * i));
      // Elements are 16 bytes with the type first and the value 8 bytes later: element 0 has its
      // type at d + 8 and its value at d + 16.
      value(d + 16 + 16 * i, et, depth + 1);
    }
    return;
  }
  if (n > (hi_ - d - 8) / 8) throw Bad{};
  int32_t et = cu_dtc_base_type(type);
  for (uint32_t i = 0; i < n; i++) value(d + 8 + 8 * i, et, depth + 1);
}

}  // namespace

int swap_image(std::span<uint8_t> image, bool to_native) {
  if (image.size() < kHeaderSize) return -1;
  // The image must be whole: its length word, read in the image's present order.
  Order now = to_native ? (host_order() == Order::little ? Order::big : Order::little)
                        : host_order();
  // The length word does not count itself, so a 1000-byte image must hold 996.
  if (load_u32(image.data(), now) != image.size() - 4) return -1;
  try {
    Swapper(image, to_native).run();
  } catch (const Bad&) {
    return -1;
  }
  Order after = to_native ? host_order()
                          : (host_order() == Order::little ? Order::big : Order::little);
  // Computed last and in the new order, because the walk changed the words it covers.
  store_u32(image.data() + hdr::checksum, checksum(image, after), after);
  return 0;
}

}  // namespace vn::cdef

int cdef_swap(std::span<uint8_t> image) { return vn::cdef::swap_image(image, true); }
int vqcfg_cdef_swap(std::span<uint8_t> image) { return vn::cdef::swap_image(image, false); }
