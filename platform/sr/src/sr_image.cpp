#include "sr_image.h"

#include <algorithm>
#include <cstring>

#include "sr_internal.h"
#include "sr_value.h"
#include "vn/sr.h"
#include "vn/sr_format.h"

namespace vn::sr {

Image::~Image() { clear(); }

void Image::free_row(Row& r) {
  for (size_t i = 0; i < r.v.size() && i < cols.size(); ++i) free_value(cols[i].type, r.v[i]);
  r.v.clear();
}

void Image::clear() {
  for (auto& s : slots_)
    if (s.row) free_row(*s.row);
  slots_.clear();
  pool_.clear();
  spare_.clear();
  live_ = 0;
  next_seq_ = 0;
  for (auto& c : cols) free_value(c.type, c.def);
  cols.clear();
  by_off.clear();
  by_key.clear();
  keys_due_ = false;
  pk = -1;
  commit_off = 0;
  tcc = 0;
  dead = 0;
}

int Image::col_index(const char* name) const {
  if (!name) return -1;
  for (size_t i = 0; i < cols.size(); ++i)
    if (std::strcmp(cols[i].name.c_str(), name) == 0) return static_cast<int>(i);  // no length of name first
  return -1;
}

void Image::set_columns_derived() {
  pk = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    int q = cols[i].qualifier & 0xf;
    if (q == SR_PRIMARY_KEY || q == SR_PRIMARY_KEY_NOCHECK) {
      pk = static_cast<int>(i);
      pk_checked = (q == SR_PRIMARY_KEY);
    }
  }
}

unsigned long g_index_passes = 0;

void Image::index_keys_if_due() const {
  if (!keys_due_) return;
  keys_due_ = false;
  ++g_index_passes;
  by_key.clear();
  if (pk < 0) return;
  by_key.reserve(live_);
  each_row([this](const Row& r) { by_key.insert(key_view(cols[pk].type, r.v[pk]), const_cast<Row*>(&r)); });
}

void Image::reserve(size_t rows) {
  slots_.reserve(rows);
  by_off.reserve(rows);
  by_key.reserve(rows);
}

Row& Image::row(size_t i) {
  compact();
  return *slots_[i].row;
}

Row& Image::append(Row&& r, bool index) {
  r.seq = next_seq_++;
  Row* p;
  if (!spare_.empty()) {
    p = spare_.back();
    spare_.pop_back();
    *p = std::move(r);
  } else {
    p = &pool_.emplace_back(std::move(r));
  }
  slots_.push_back(Slot{p->seq, p});
  ++live_;
  Row& nr = *p;
  if (index) {
    by_off[nr.off] = &nr;
    if (pk >= 0) by_key.insert(key_view(cols[pk].type, nr.v[pk]), &nr);
  }
  return nr;
}

void Image::unindex_key(Row& r) {
  if (pk < 0) return;
  by_key.erase(key_view(cols[pk].type, r.v[pk]), &r);
}

void Image::replace(Row& old, Row&& r) {
  unindex_key(old);
  by_off.erase(old.off);
  dead += old.len;
  free_row(old);
  r.seq = old.seq;
  old = std::move(r);
  by_off[old.off] = &old;
  if (pk >= 0) by_key.insert(key_view(cols[pk].type, old.v[pk]), &old);
}

void Image::remove(Row& r) {
  unindex_key(r);
  by_off.erase(r.off);
  dead += r.len;
  free_row(r);
  auto it = std::lower_bound(slots_.begin(), slots_.end(), r.seq, [](const Slot& s, uint64_t q) { return s.seq < q; });
  it->row = nullptr;
  spare_.push_back(&r);
  --live_;
  // Close the places once they outnumber the rows: each compaction follows as many removals
  // as it moves rows.
  if (slots_.size() - live_ > live_ && slots_.size() - live_ >= 64) compact();
}

void Image::compact() {
  if (live_ == slots_.size()) return;
  ++g_index_passes;
  size_t w = 0;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].row) slots_[w++] = slots_[i];
  slots_.resize(w);
}

namespace {

bool is_var(int32_t t) { return !SR_FIXED_TYPE(t); }

// Reads a zero-terminated text at `off` of an area.
bool area_cstr(const uint8_t* area, size_t n, uint32_t off, std::string& out) {
  if (off >= n) return false;
  Reader r(area + off, n - off);
  return r.cstr(out);
}

// {offset, length} into an area, decoded as a value of type t.
bool area_value(int32_t t, const uint8_t* area, size_t n, uint32_t off, uint32_t len, Order o,
                vn_value_t& out, bool& nomem) {
  if (off > n || len > n - off) return false;
  if (len == 0) {
    if (!copy_value(t, vn_value_t{}, out)) return nomem = true, false;
    return true;
  }
  return decode_value(t, Reader(area + off, len, o), out, nomem);
}

bool parse_metadata(const uint8_t* rec, uint32_t len, Order o, Image& img, WalkResult& res) {
  Reader r(rec, len, o);
  uint32_t end, ver, ncols, nvcols;
  r.skip(12);
  if (!r.u32(end) || !r.u32(ver) || !r.u32(ncols) || !r.u32(nvcols)) return res.why = "short metadata record", false;
  if (ver != SR_LAYOUT_VERSION) return res.why = "layout version not supported", false;
  if (ncols > (len - SR_META_FIXED_LEN) / SR_COLUMN_DESC_LEN) return res.why = "column count exceeds the metadata record", false;
  const uint8_t* area = rec + SR_META_FIXED_LEN + size_t{ncols} * SR_COLUMN_DESC_LEN;
  size_t area_n = len - SR_META_FIXED_LEN - size_t{ncols} * SR_COLUMN_DESC_LEN;
  uint32_t vcount = 0;
  img.cols.resize(ncols);
  for (uint32_t i = 0; i < ncols; ++i) {
    ColumnDef& c = img.cols[i];
    uint32_t name_off = 0, sd_off = 0, doff = 0, dlen = 0;
    int32_t type = 0, qual = 0, props = 0;
    r.u32(name_off);
    r.i32(type);
    r.i32(qual);
    r.i32(props);
    r.u32(sd_off);
    if (type < 0 || type > VN_SD_PTR_ARRAY) return res.why = "column type not valid", false;
    c.type = type;
    c.qualifier = qual;
    c.properties = props;
    if (!area_cstr(area, area_n, name_off, c.name) || c.name.empty()) return res.why = "column name outside the metadata record", false;
    if (is_var(type)) {
      ++vcount;
      r.u32(doff);
      r.u32(dlen);
      if (!area_value(type, area, area_n, doff, dlen, o, c.def, res.nomem)) return res.why = "default value not valid", false;
    } else {
      c.def = decode_fixed(type, r);
    }
    if ((type == VN_SD_PTR || type == VN_SD_PTR_ARRAY) && sd_off != 0) {
      if (sd_off >= area_n) return res.why = "structured-data definition outside the metadata record", false;
      Reader d(area + sd_off, area_n - sd_off, o);
      uint32_t nf;
      if (!d.u32(nf) || nf > d.remaining() / 5) return res.why = "structured-data definition not valid", false;
      c.has_sd = true;
      for (uint32_t f = 0; f < nf; ++f) {
        int32_t ft;
        std::string fname;
        if (!d.i32(ft) || !d.cstr(fname)) return res.why = "structured-data definition not valid", false;
        c.sd.fields.emplace_back(ft, std::move(fname));
      }
    }
  }
  if (vcount != nvcols) return res.why = "variable-length column count does not match", false;
  for (size_t i = 0; i < ncols; ++i)
    for (size_t j = 0; j < i; ++j)
      if (img.cols[i].name == img.cols[j].name) return res.why = "column name defined twice", false;
  img.set_columns_derived();
  return true;
}

bool parse_row(const uint8_t* rec, uint32_t len, uint32_t off, Order o, Image& img, WalkResult& res) {
  size_t ncols = img.cols.size();
  if (len < SR_ROW_FIXED_LEN + 8 * ncols) return res.why = "row record shorter than its columns", false;
  Reader r(rec, len, o);
  uint32_t rep = 0;
  r.skip(12);
  r.u32(rep);
  const uint8_t* area = rec + SR_ROW_FIXED_LEN + 8 * ncols;
  size_t area_n = len - SR_ROW_FIXED_LEN - 8 * ncols;
  Row row;
  row.off = off;
  row.len = len;
  row.v.resize(ncols);
  for (size_t i = 0; i < ncols; ++i) {
    int32_t t = img.cols[i].type;
    if (is_var(t)) {
      uint32_t voff = 0, vlen = 0;
      r.u32(voff);
      r.u32(vlen);
      if (!area_value(t, area, area_n, voff, vlen, o, row.v[i], res.nomem)) {
        img.free_row(row);
        return res.why = "row value outside its record", false;
      }
    } else {
      row.v[i] = decode_fixed(t, r);
    }
  }
  if (rep != 0) {
    auto it = img.by_off.find(rep);
    if (it == img.by_off.end()) {
      img.free_row(row);
      return res.why = "row record replaces no live row", false;
    }
    img.replace(*it->second, std::move(row));
    return true;
  }
  img.append(std::move(row), true);
  return true;
}

bool parse_delete(const uint8_t* rec, uint32_t len, Image& img, Order o, WalkResult& res) {
  Reader r(rec, len, o);
  uint32_t n;
  r.skip(12);
  if (!r.u32(n) || n > r.remaining() / 4) return res.why = "delete record count exceeds the record", false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = 0;
    r.u32(off);
    auto it = img.by_off.find(off);
    if (it == img.by_off.end()) return res.why = "delete record names no live row", false;
    img.remove(*it->second);
  }
  return true;
}

// Walks records of buf (which starts at file offset base) and applies them to img until the
// first commit record.
WalkResult walk(const uint8_t* buf, size_t n, uint32_t base, Image& img, bool need_metadata) {
  WalkResult res;
  size_t pos = 0;
  int32_t last_type = 1;
  bool any = false;
  while (pos < n) {
    if (n - pos < SR_REC_HEADER_LEN) {
      res.why = "record header cut off";
      return res;
    }
    uint32_t len = load_u32(buf + pos, img.order);
    int32_t type = static_cast<int32_t>(load_u32(buf + pos + 8, img.order));
    if (len < SR_REC_HEADER_LEN || len > n - pos) {
      res.why = "record length not valid";
      return res;
    }
    if (size_t{base} + pos + len > UINT32_MAX) {
      res.why = "record beyond 32-bit offsets";
      return res;
    }
    uint32_t off = static_cast<uint32_t>(base + pos);
    const uint8_t* rec = buf + pos;
    if (need_metadata && type != SR_REC_METADATA) {
      res.why = "the file does not begin with a metadata record";
      return res;
    }
    bool ok = true;
    switch (type) {
      case SR_REC_METADATA:
        if (!need_metadata) {
          res.why = "a second metadata record";
          return res;
        }
        ok = len >= SR_META_FIXED_LEN && parse_metadata(rec, len, img.order, img, res);
        if (len < SR_META_FIXED_LEN) res.why = "short metadata record";
        need_metadata = false;
        break;
      case SR_REC_ROW:
        ok = parse_row(rec, len, off, img.order, img, res);
        break;
      case SR_REC_DELETE:
        ok = len >= SR_DELETE_FIXED_LEN && parse_delete(rec, len, img, img.order, res);
        if (len < SR_DELETE_FIXED_LEN) res.why = "short delete record";
        img.dead += len;
        break;
      case SR_REC_UNUSED:
        img.dead += len;
        break;
      case SR_REC_COMMIT:
        if (len < SR_COMMIT_LEN) {
          res.why = "short commit record";
          return res;
        }
        img.commit_off = off;
        img.tcc = load_u64(rec + 16, img.order);
        res.end = End::committed;
        return res;
      default:
        res.why = "record type not valid";
        return res;
    }
    if (!ok) return res;
    any = true;
    last_type = type;
    res.last_off = off;
    pos += len;
  }
  if (need_metadata) {
    res.why = "empty table file";
    return res;
  }
  res.end = (any && last_type == SR_REC_UNUSED) ? End::trailing_unused : End::no_commit;
  if (res.end == End::no_commit) res.why = "no commit record";
  return res;
}

// Row records before the first commit record: at least the rows a load ends with, so the
// indexes are sized once. Stops quietly where the walk will find the file damaged.
size_t count_rows(const uint8_t* buf, size_t n, Order o) {
  Reader r(buf, n, o);
  size_t rows = 0;
  while (r.remaining() >= SR_REC_HEADER_LEN) {
    size_t at = r.position();
    uint32_t len = 0;
    int32_t type = 0;
    r.u32(len);
    r.skip(4);
    r.i32(type);
    if (type == SR_REC_COMMIT || len < SR_REC_HEADER_LEN || !r.seek(at + len)) break;
    if (type == SR_REC_ROW) ++rows;
  }
  return rows;
}

}  // namespace

WalkResult load_image(const uint8_t* buf, size_t n, Image& img) {
  img.clear();
  WalkResult res;
  if (n < 16) {
    res.why = n ? "table file cut off" : "empty table file";
    return res;
  }
  // The byte-order flag is 0 or 1 in the writer's order.
  if (buf[12] == 0 && buf[13] == 0 && buf[14] == 0 && buf[15] == 1)
    img.order = Order::big;
  else if (buf[12] == 0 && buf[13] == 0 && buf[14] == 0 && buf[15] == 0)
    img.order = Order::little;
  else {
    res.why = "byte-order flag not valid";
    return res;
  }
  img.reserve(count_rows(buf, n, img.order));
  res = walk(buf, n, 0, img, true);
  if (res.end != End::committed && res.end != End::trailing_unused) img.clear();
  return res;
}

WalkResult apply_tail(const uint8_t* buf, size_t n, Image& img) { return walk(buf, n, img.commit_off, img, false); }

void encode_metadata(const std::vector<ColumnDef>& cols, Order order, Writer& w) {
  size_t start = w.size();
  uint32_t vcols = 0;
  for (auto& c : cols) vcols += is_var(c.type) ? 1 : 0;
  w.u32(0).u32(0).i32(SR_REC_METADATA);
  w.u32(order == Order::big ? 1 : 0).u32(SR_LAYOUT_VERSION).u32(static_cast<uint32_t>(cols.size())).u32(vcols);
  // The indirect area: defaults of variable-length columns, then names and definitions.
  Writer area(order);
  std::vector<std::pair<uint32_t, uint32_t>> defs(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!is_var(cols[i].type)) continue;
    uint32_t at = static_cast<uint32_t>(area.size());
    encode_value(cols[i].type, cols[i].def, area);
    defs[i] = {at, static_cast<uint32_t>(area.size() - at)};
  }
  std::vector<std::pair<uint32_t, uint32_t>> names(cols.size());  // {name, sd}
  for (size_t i = 0; i < cols.size(); ++i) {
    names[i].first = static_cast<uint32_t>(area.size());
    area.cstr(cols[i].name);
    if ((cols[i].type == VN_SD_PTR || cols[i].type == VN_SD_PTR_ARRAY) && cols[i].has_sd) {
      names[i].second = static_cast<uint32_t>(area.size());
      area.u32(static_cast<uint32_t>(cols[i].sd.fields.size()));
      for (auto& f : cols[i].sd.fields) area.i32(f.first).cstr(f.second);
    }
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    const ColumnDef& c = cols[i];
    w.u32(names[i].first).i32(c.type).i32(c.qualifier).i32(c.properties).u32(names[i].second);
    if (is_var(c.type))
      w.u32(defs[i].first).u32(defs[i].second);
    else
      encode_fixed(c.type, c.def, w);
  }
  w.bytes(area.data().data(), area.size());
  w.put_u32_at(start, static_cast<uint32_t>(w.size() - start));
}

void encode_row(const std::vector<ColumnDef>& cols, const vn_value_t* vals, uint32_t rep, Writer& w) {
  size_t start = w.size();
  w.u32(0).u32(0).i32(SR_REC_ROW).u32(rep);
  Writer area(w.order());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (is_var(cols[i].type)) {
      uint32_t at = static_cast<uint32_t>(area.size());
      encode_value(cols[i].type, vals[i], area);
      w.u32(at).u32(static_cast<uint32_t>(area.size() - at));
    } else {
      encode_fixed(cols[i].type, vals[i], w);
    }
  }
  w.bytes(area.data().data(), area.size());
  w.put_u32_at(start, static_cast<uint32_t>(w.size() - start));
}

void encode_delete(const std::vector<uint32_t>& offs, Writer& w) {
  w.u32(static_cast<uint32_t>(SR_DELETE_FIXED_LEN + 4 * offs.size())).u32(0).i32(SR_REC_DELETE);
  w.u32(static_cast<uint32_t>(offs.size()));
  for (uint32_t o : offs) w.u32(o);
}

void encode_commit(uint64_t tcc, int32_t type, Writer& w) {
  w.u32(SR_COMMIT_LEN).u32(0).i32(type).u32(SR_COMMIT_CML).u64(tcc);
}

std::vector<uint8_t> encode_file(const Image& img, uint64_t tcc) {
  Writer w(img.order);
  encode_metadata(img.cols, img.order, w);
  img.each_row([&](const Row& r) { encode_row(img.cols, r.v.data(), 0, w); });
  encode_commit(tcc, SR_REC_COMMIT, w);
  return w.take();
}

}  // namespace vn::sr
