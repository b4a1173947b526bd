// The change stream "VUCS" and the versions blob "VUVS": writers and bounded readers.
#include <array>
#include <cstring>
#include <new>

#include "vn/crc32.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_vustream.h"

namespace vorn_rmf::core::vu {

namespace {

constexpr int kMaxDepth = 16;
constexpr uint32_t kNull = 0xFFFFFFFF;
constexpr size_t kMagicLen = 4;
const uint8_t kStreamMagic[kMagicLen] = {'V', 'U', 'C', 'S'};
const uint8_t kVersionsMagic[kMagicLen] = {'V', 'U', 'V', 'S'};
constexpr size_t kVersionsHead = 48, kVersionsEntry = 16;

size_t pad4(size_t n) { return (4 - n % 4) % 4; }

// ---- writing ----

void put_handle(vn::Writer& w, const vn_resource_handle_t& h) {
  w.u16(vn_rh_half(&h, 0)).u16(vn_rh_half(&h, 1));
  for (uint32_t x : h.id) w.u32(x);
  w.u32(0);
}

void put_value(vn::Writer& w, int32_t type, const vn_value_t& v, int depth) {
  if (depth > kMaxDepth) throw RMOperError("vu::write_stream", __LINE__, __FILE__, "value depth", type);
  switch (type) {
    case VN_UNKNOWN:
    case VN_NONE: return;
    case VN_INT32:
    case VN_UINT32:
    case VN_FLOAT32: w.u32(v.val_uint32); return;
    case VN_INT64:
    case VN_UINT64:
    case VN_FLOAT64: w.u64(v.val_uint64); return;
    case VN_CHAR_PTR: {
      if (!v.ptr_char) {
        w.u32(0);
        return;
      }
      size_t n = std::strlen(v.ptr_char) + 1;
      w.u32(uint32_t(n)).bytes(v.ptr_char, n).zeros(pad4(n));
      return;
    }
    case VN_BINARY_PTR:
      if (!v.ptr_binary) {
        w.u32(kNull);
        return;
      }
      w.u32(v.ptr_binary->length).bytes(v.ptr_binary->data, v.ptr_binary->length).zeros(pad4(v.ptr_binary->length));
      return;
    case VN_RSRC_HANDLE_PTR:
      if (!v.ptr_rsrc_handle) {
        w.u32(0);
        return;
      }
      w.u32(1);
      put_handle(w, *v.ptr_rsrc_handle);
      return;
    case VN_SD_PTR:
      if (!v.ptr_sd) {
        w.u32(kNull);
        return;
      }
      w.u32(v.ptr_sd->element_count);
      for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i) {
        const vn_structured_data_element_t& e = v.ptr_sd->elements[i];
        w.u32(uint32_t(e.data_type));
        put_value(w, e.data_type, e.value, depth + 1);
      }
      return;
    default:
      if (cu_dtc_is_array(type)) {
        if (!v.ptr_array) {
          w.u32(kNull);
          return;
        }
        w.u32(v.ptr_array->element_count);
        for (uint32_t i = 0; i < v.ptr_array->element_count; ++i)
          put_value(w, cu_dtc_base_type(type), v.ptr_array->elements[i], depth + 1);
        return;
      }
      throw RMOperError("vu::write_stream", __LINE__, __FILE__, "value type", type);
  }
}

void put_values(vn::Writer& w, const Record& r) {
  w.u32(uint32_t(r.values.size()));
  for (const rm_attribute_value& a : r.values) {
    w.i32(a.rm_attribute_id).u32(uint32_t(a.rm_data_type));
    put_value(w, a.rm_data_type, a.rm_value, 0);
  }
}

void put_opts(vn::Writer& w, const vn_structured_data_t* o) {
  if (!o) {
    w.u32(0);
    return;
  }
  w.u32(1);
  vn_value_t v{};
  v.ptr_sd = const_cast<vn_structured_data_t*>(o);
  put_value(w, VN_SD_PTR, v, 0);
}

// ---- reading ----

// Blocks the decoded values point into, until they are copied into their record.
class Arena {
 public:
  void* alloc(size_t n) {
    blocks_.emplace_back(new (std::nothrow) uint8_t[n ? n : 1]());
    if (!blocks_.back()) throw vorn_base::CNoMemory();
    return blocks_.back().get();
  }
  void clear() { blocks_.clear(); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

bool zeros(vn::Reader& r, size_t k) {
  std::span<const uint8_t> p;
  if (!r.view(k, p)) return false;
  for (uint8_t b : p)
    if (b) return false;
  return true;
}

bool get_handle(vn::Reader& r, vn_resource_handle_t& h) {
  uint16_t a, b;
  if (!r.u16(a) || !r.u16(b)) return false;
  std::memcpy(&h.header, &a, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(&h.header) + 2, &b, 2);
  for (uint32_t& x : h.id)
    if (!r.u32(x)) return false;
  return zeros(r, 4);
}

// Every element takes at least 4 bytes: a count above remaining / 4 cannot be there.
bool count_fits(const vn::Reader& r, uint32_t n) { return n <= r.remaining() / 4; }

bool get_value(vn::Reader& r, int32_t type, vn_value_t& v, Arena& a, int depth) {
  if (depth > kMaxDepth) return false;
  v = vn_value_t{};
  switch (type) {
    case VN_UNKNOWN:
    case VN_NONE: return true;
    case VN_INT32:
    case VN_UINT32:
    case VN_FLOAT32: return r.u32(v.val_uint32);
    case VN_INT64:
    case VN_UINT64:
    case VN_FLOAT64: return r.u64(v.val_uint64);
    case VN_CHAR_PTR: {
      uint32_t n;
      std::span<const uint8_t> p;
      if (!r.u32(n)) return false;
      if (n == 0) return true;
      // The NUL is the last byte and the only one.
      if (!r.view(n, p) || !zeros(r, pad4(n)) || std::memchr(p.data(), 0, n) != p.data() + n - 1) return false;
      auto* s = static_cast<char*>(a.alloc(n));
      std::memcpy(s, p.data(), n);
      v.ptr_char = s;
      return true;
    }
    case VN_BINARY_PTR: {
      uint32_t n;
      std::span<const uint8_t> p;
      if (!r.u32(n)) return false;
      if (n == kNull) return true;
      if (!r.view(n, p) || !zeros(r, pad4(n))) return false;
      auto* b = static_cast<vn_binary_t*>(a.alloc(sizeof(vn_binary_t) + n));
      b->length = n;
      if (n) std::memcpy(b->data, p.data(), n);
      v.ptr_binary = b;
      return true;
    }
    case VN_RSRC_HANDLE_PTR: {
      uint32_t present;
      if (!r.u32(present)) return false;
      if (present == 0) return true;
      if (present != 1) return false;
      auto* h = static_cast<vn_resource_handle_t*>(a.alloc(sizeof(vn_resource_handle_t)));
      v.ptr_rsrc_handle = h;
      return get_handle(r, *h);
    }
    case VN_SD_PTR: {
      uint32_t n;
      if (!r.u32(n)) return false;
      if (n == kNull) return true;
      if (!count_fits(r, n)) return false;
      auto* sd = static_cast<vn_structured_data_t*>(a.alloc(sizeof(vn_structured_data_t) + size_t(n) * 16));
      sd->element_count = n;
      v.ptr_sd = sd;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t t;
        if (!r.u32(t) || t >= CU_DTC_TABLE_SIZE || t == VN_SBS_PTR) return false;
        sd->elements[i].data_type = vn_data_type_t(t);
        if (!get_value(r, int32_t(t), sd->elements[i].value, a, depth + 1)) return false;
      }
      return true;
    }
    default: {
      if (!cu_dtc_is_array(type)) return false;  // VN_SBS_PTR and codes outside the table
      uint32_t n;
      if (!r.u32(n)) return false;
      if (n == kNull) return true;
      if (!count_fits(r, n)) return false;
      auto* arr = static_cast<vn_array_t*>(a.alloc(sizeof(vn_array_t) + size_t(n) * 8));
      arr->element_count = n;
      v.ptr_array = arr;
      for (uint32_t i = 0; i < n; ++i)
        if (!get_value(r, cu_dtc_base_type(type), arr->elements[i], a, depth + 1)) return false;
      return true;
    }
  }
}

bool get_values(vn::Reader& r, std::vector<rm_attribute_value>& out, Arena& a) {
  uint32_t n;
  if (!r.u32(n) || n > r.remaining() / 8) return false;  // id and type at least
  out.resize(n);
  for (rm_attribute_value& x : out) {
    uint32_t t;
    if (!r.i32(x.rm_attribute_id) || !r.u32(t) || t >= CU_DTC_TABLE_SIZE || t == VN_SBS_PTR) return false;
    x.rm_data_type = vn_data_type_t(t);
    if (!get_value(r, int32_t(t), x.rm_value, a, 0)) return false;
  }
  return true;
}

bool get_opts(vn::Reader& r, vn_structured_data_t*& o, Arena& a) {
  uint32_t present;
  if (!r.u32(present)) return false;
  o = nullptr;
  if (present == 0) return true;
  vn_value_t v;
  // Options present are structured data: a null one is written as none.
  if (present != 1 || !get_value(r, VN_SD_PTR, v, a, 0) || !v.ptr_sd) return false;
  o = v.ptr_sd;
  return true;
}

// The order a format's order word tells.
bool order_of(std::span<const uint8_t> in, size_t at, vn::Order& o) {
  if (in.size() < at + 4) return false;
  for (vn::Order c : {vn::Order::big, vn::Order::little})
    if (vn::load_u32(in.data() + at, c) == kOrderWord) {
      o = c;
      return true;
    }
  return false;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> b, uint32_t crc) { return vn::crc32(b, crc); }

void copy_values(Record& r, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts) {
  size_t need = 0;
  std::vector<size_t> sizes;
  sizes.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    size_t z = RMValueCopySize(v[i].rm_data_type, v[i].rm_value);
    if (z == SIZE_MAX) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "value", int(v[i].rm_data_type));
    sizes.push_back((z + 7) & ~size_t(7));
    need += sizes.back();
  }
  vn_value_t o{};
  o.ptr_sd = const_cast<vn_structured_data_t*>(opts);
  size_t oz = opts ? RMValueCopySize(VN_SD_PTR, o) : 0;
  if (oz == SIZE_MAX) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "options", VN_SD_PTR);
  need += (oz + 7) & ~size_t(7);
  r.room = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[need + 8]);
  if (!r.room) throw vorn_base::CNoMemory();
  uint8_t* at = r.room.get();
  r.values.clear();
  r.values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    rm_attribute_value x = v[i];
    x.rm_value = RMValueCopyInto(v[i].rm_data_type, v[i].rm_value, at);
    at += sizes[i];
    r.values.push_back(x);
  }
  r.opts = opts ? RMValueCopyInto(VN_SD_PTR, o, at).ptr_sd : nullptr;
}

std::vector<uint8_t> write_stream(const Stream& s, vn::Order order) {
  vn::Writer w(order);
  w.bytes(kStreamMagic, kMagicLen).u32(kOrderWord).u16(1).u16(s.flags).u32(kHeadLen).u32(0);
  w.u32(uint32_t(s.records.size())).u64(s.base).u64(s.target);
  for (uint32_t x : s.cluster) w.u32(x);
  w.u32(s.active).u32(0);
  uint32_t seq = 0;
  for (const Record& r : s.records) {
    size_t start = w.size();
    w.u16(r.type).u16(0).u32(0).u32(r.obj).u32(seq++);
    switch (r.type) {
      case kClass:
        put_values(w, r);
        put_opts(w, r.opts);
        break;
      case kAdd:
      case kChg:
        put_handle(w, r.handle);
        put_values(w, r);
        put_opts(w, r.opts);
        break;
      case kDel:
        put_handle(w, r.handle);
        put_opts(w, r.opts);
        break;
      case kFile: {
        size_t n = r.bytes ? r.bytes->size() : 0;
        w.u32(r.mode).u32(uint32_t(n));
        if (n) w.bytes(r.bytes->data(), n);
        w.zeros(pad4(n));
        put_opts(w, r.opts);
        break;
      }
      case kReset: break;
      case kVersion: w.u64(r.version); break;
      default: throw RMOperError("vu::write_stream", __LINE__, __FILE__, "record type", r.type);
    }
    w.align(8);
    if (w.size() - start > UINT32_MAX) throw RMOperError("vu::write_stream", __LINE__, __FILE__, "record length", 0);
    w.put_u32_at(start + 4, uint32_t(w.size() - start));
  }
  if (w.size() > UINT32_MAX) throw RMOperError("vu::write_stream", __LINE__, __FILE__, "stream length", 0);
  w.put_u32_at(16, uint32_t(w.size()));
  w.put_u32_at(60, crc32(w.data()));
  return w.take();
}

std::string read_stream(std::span<const uint8_t> in, Stream& out, size_t* at) {
  size_t off = 0;
  if (in.size() >= 8 && std::memcmp(in.data(), kStreamMagic, kMagicLen) != 0 &&
      std::memcmp(in.data() + 4, kStreamMagic, kMagicLen) == 0) {
    // A length word of the rest, in either order.
    uint32_t be = vn::load_u32(in.data(), vn::Order::big), le = vn::load_u32(in.data(), vn::Order::little);
    if (be != in.size() - 4 && le != in.size() - 4) return "length word";
    off = 4;
  }
  if (at) *at = off;
  in = in.subspan(off);
  if (in.size() < kHeadLen || std::memcmp(in.data(), kStreamMagic, kMagicLen) != 0) return "magic";
  vn::Order o;
  if (!order_of(in, 4, o)) return "order word";
  vn::Reader r(in, o);
  uint32_t order = 0, headLen = 0, total = 0, count = 0;
  uint16_t format = 0;
  r.skip(kMagicLen);
  r.u32(order);
  r.u16(format);
  r.u16(out.flags);
  r.u32(headLen);
  r.u32(total);
  r.u32(count);
  r.u64(out.base);
  r.u64(out.target);
  for (uint32_t& x : out.cluster) r.u32(x);
  r.u32(out.active);
  r.u32(out.crc);
  if (format != 1) return "format";
  if (headLen != kHeadLen) return "header length";
  if (total != in.size()) return "total length";
  if (out.flags & ~uint16_t(kFull | kBuilt)) return "flags";
  if (out.target == 0) return "target version";
  static const uint8_t kNoCrc[4] = {0, 0, 0, 0};
  uint32_t crc = crc32(in.first(60));
  crc = crc32(kNoCrc, crc);
  crc = crc32(in.subspan(kHeadLen), crc);
  if (crc != out.crc) return "CRC";
  if (count > r.remaining() / 16) return "record count";
  out.records.clear();
  out.records.reserve(count);
  Arena a;
  uint32_t resetOf = 0;
  bool inReset = false;
  for (uint32_t seq = 0; seq < count; ++seq) {
    std::string where = "record " + std::to_string(seq) + ": ";
    uint16_t type, zero;
    uint32_t len, s;
    Record rec;
    if (!r.u16(type) || !r.u16(zero) || !r.u32(len) || !r.u32(rec.obj) || !r.u32(s)) return where + "head";
    if (zero != 0) return where + "head";
    if (len < 16 || len % 8 || len - 16 > r.remaining()) return where + "length";
    if (s != seq) return where + "sequence";
    if (inReset && rec.obj != resetOf) return where + "inside another object's reset";
    rec.type = type;
    vn::Reader b;
    r.sub(len - 16, b);
    a.clear();
    std::vector<rm_attribute_value> vals;
    vn_structured_data_t* opts = nullptr;
    bool ok = true;
    switch (type) {
      case kClass: ok = get_values(b, vals, a) && get_opts(b, opts, a); break;
      case kAdd:
      case kChg: ok = get_handle(b, rec.handle) && get_values(b, vals, a) && get_opts(b, opts, a); break;
      case kDel: ok = get_handle(b, rec.handle) && get_opts(b, opts, a); break;
      case kFile: {
        uint32_t n;
        std::span<const uint8_t> p;
        ok = b.u32(rec.mode) && b.u32(n) && b.view(n, p) && zeros(b, pad4(n)) && get_opts(b, opts, a);
        if (ok) rec.bytes = std::make_shared<std::vector<uint8_t>>(p.begin(), p.end());
        break;
      }
      case kReset:
        if (inReset) return where + "reset inside a reset";
        inReset = true;
        resetOf = rec.obj;
        break;
      case kVersion:
        ok = b.u64(rec.version);
        inReset = false;
        break;
      default: return where + "type";
    }
    // What is left is the padding to 8, zeros.
    if (!ok || b.remaining() >= 8 || !zeros(b, b.remaining())) return where + "body";
    if (type != kReset && type != kVersion && type != kFile) copy_values(rec, vals.data(), uint32_t(vals.size()), opts);
    if (type == kFile && opts) copy_values(rec, nullptr, 0, opts);
    out.records.push_back(std::move(rec));
  }
  if (inReset) return "reset without its object version";
  if (!r.empty()) return "bytes after the last record";
  return "";
}

std::vector<uint8_t> write_versions(const Versions& v, vn::Order order) {
  vn::Writer w(order);
  w.bytes(kVersionsMagic, kMagicLen).u32(kOrderWord).u16(1).u16(uint16_t(v.objs.size()));
  w.u32(uint32_t(kVersionsHead + kVersionsEntry * v.objs.size())).u64(v.committed);
  for (uint32_t x : v.cluster) w.u32(x);
  w.u32(v.active).u32(0);
  for (const ObjVersion& o : v.objs) w.u32(o.type).u32(o.id).u64(o.version);
  return w.take();
}

std::string read_versions(std::span<const uint8_t> in, Versions& out) {
  if (in.size() < kVersionsHead || std::memcmp(in.data(), kVersionsMagic, kMagicLen) != 0) return "magic";
  vn::Order o;
  if (!order_of(in, 4, o)) return "order word";
  vn::Reader r(in, o);
  uint32_t order = 0, total = 0, zero = 0;
  uint16_t format = 0, n = 0;
  r.skip(kMagicLen);
  r.u32(order);
  r.u16(format);
  r.u16(n);
  r.u32(total);
  r.u64(out.committed);
  for (uint32_t& x : out.cluster) r.u32(x);
  r.u32(out.active);
  r.u32(zero);
  if (format != 1) return "format";
  if (total != in.size() || total != kVersionsHead + kVersionsEntry * n) return "total length";
  if (zero != 0) return "reserved word";
  out.objs.resize(n);
  for (ObjVersion& x : out.objs) r.u32(x.type), r.u32(x.id), r.u64(x.version);
  return "";
}

}  // namespace vorn_rmf::core::vu
