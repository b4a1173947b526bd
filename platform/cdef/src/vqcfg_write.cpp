// Builds the ".cdef" image from a parsed source and writes it out: sections in the order
// classes, managers, maps, variable classes; every piece padded to 8 bytes; the header and
// checksum last. The image is built in native order and converted as a whole for -s.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "vn/bytes.h"
#include "vn/cdef_format.h"
#include "vn/cu_types.h"
#include "vn/vqcfg.h"

namespace vqcfg {

// Declared in vqcfg and not in the unnamed namespace, so the name has external linkage. `sd` may
// be null for types that have no structured definition, as attr_value passes it.
Value zero_value(int32_t type, const SdDef* sd);

namespace {

using namespace vn::cdef;
using vn::Writer;

// Leaves by exception, so a caller that holds a descriptor or a temporary file must release it
// first, as bail in write_output does.
[[noreturn]] void fail(const std::string& text) {
  Error e;
  e.text = text;
  throw e;
}

// A growable table: offsets handed out are relative to its start.
struct Table {
  Writer w{vn::host_order()};
  // The offset of the next byte to be written. Take it before writing a piece; pad() after the
  // piece keeps the next offset a multiple of 8.
  uint32_t off() const { return static_cast<uint32_t>(w.size()); }
  void pad() { w.align(8); }
};

// The tables of one class section.
struct ClassTables {
  // By-reference data and names go to `strings` while records for the other tables are being
  // built, so no table has its final size until the last record of the class is done.
  Table strings, vl, vv, sd;

  // Equal strings are not shared: each call adds a copy. A 3-character name fills 8 bytes with its
  // padding, so the next piece starts 8 further on.
  uint32_t str(const std::string& s) {
    uint32_t o = strings.off();
    strings.w.cstr(s);
    strings.pad();
    return o;
  }
  // A missing string becomes kAbsent; an empty one is still stored and gets a real offset.
  uint32_t opt_str(const std::optional<std::string>& s) { return s ? str(*s) : kAbsent; }

  // The 8-byte field of a value; by-reference data goes into the string area.
  uint64_t value(const Value& v, int32_t type) {
    // Numbers sit in the field itself and are handled before the absent check, so `absent` has no
    // effect on them. A 32-bit type drops the high word of `bits`.
    uint32_t p = cu_dtc_props(type);
    if (p & CU_DTC_32BIT) return static_cast<uint32_t>(v.bits);
    if (p & CU_DTC_64BIT) return v.bits;
    // The copy puts the offset in the first four bytes on either byte order, the same layout
    // put_ref writes. A plain conversion to 64 bits would put it in the second word on a
    // big-endian host.
    auto ref = [](uint32_t off) {
      uint64_t f = 0;
      memcpy(&f, &off, 4);  // offset in the first word, 0 in the second
      return f;
    };
    if (v.absent) return ref(kAbsent);
    switch (type) {
      case VN_CHAR_PTR:
        return ref(str(v.bytes));
      case VN_BINARY_PTR: {
        // The length goes first because binary data may contain zero bytes and so can't be ended
        // by one.
        uint32_t o = strings.off();
        strings.w.u32(static_cast<uint32_t>(v.bytes.size())).str(v.bytes);
        strings.pad();
        return ref(o);
      }
      case VN_RSRC_HANDLE_PTR: {
        uint32_t o = strings.off();
        strings.w.zeros(sizeof(vn_resource_handle_t));
        strings.pad();
        return ref(o);
      }
      case VN_SD_PTR: {
        // Members are converted before the offset is taken. They may append to the same string
        // area, and doing that after the count was written would put their data in the middle of
        // this record. elem_types must have an entry for each element.
        std::vector<uint64_t> fields;
        for (size_t i = 0; i < v.elems.size(); i++) fields.push_back(value(v.elems[i], v.elem_types[i]));
        uint32_t o = strings.off();
        // An 8-byte head, then 16 bytes per member: type, zero word, value field. Two members take
        // 8 + 2 * 16 = 40 bytes.
        strings.w.u32(static_cast<uint32_t>(fields.size())).u32(0);
        for (size_t i = 0; i < fields.size(); i++) {
          strings.w.u32(static_cast<uint32_t>(v.elem_types[i])).u32(0);
          strings.w.bytes(&fields[i], 8);
        }
        strings.pad();
        return ref(o);
      }
      default:
        break;
    }
    if (!cu_dtc_is_array(type)) return 0;
    // As for structured values, the elements come first and the record after them. The element
    // type isn't stored, since the array type implies it, so three elements take 8 + 3 * 8 = 32
    // bytes.
    int32_t et = cu_dtc_base_type(type);
    std::vector<uint64_t> fields;
    for (const Value& e : v.elems) fields.push_back(value(e, et));
    uint32_t o = strings.off();
    strings.w.u32(static_cast<uint32_t>(fields.size())).u32(0);
    for (uint64_t f : fields) strings.w.bytes(&f, 8);
    strings.pad();
    return ref(o);
  }

  // Returns an offset in the variety table, not in the section. Each call adds a new list, even
  // when the ranges equal those of an earlier one.
  uint32_t var_list(const std::vector<Range>& r) {
    uint32_t o = vl.off();
    vl.w.u32(kIdVarietyList).u32(static_cast<uint32_t>(r.size()));
    for (const Range& e : r) vl.w.u32(e.low).u32(e.high);
    // An empty list has count 0 but is still followed by one zeroed entry, so unlike valid_vals
    // this gives a real offset for it.
    if (r.empty()) vl.w.zeros(kVlEntrySize);
    vl.pad();
    return o;
  }

  // Needs both the flag and at least one entry; otherwise the reference is kAbsent. For an array
  // attribute the entries are single elements, so they are converted with the base type.
  uint32_t valid_vals(const std::vector<VVEntry>& list, bool has, int32_t type) {
    if (!has || list.empty()) return kAbsent;
    int32_t et = cu_dtc_is_array(type) ? cu_dtc_base_type(type) : type;
    std::vector<uint64_t> lows, highs;
    for (const VVEntry& e : list) {
      lows.push_back(value(e.low, et));
      highs.push_back(value(e.high, et));  // by-reference highs get their own copy
    }
    uint32_t o = vv.off();
    vv.w.u32(kIdValidVals).u32(static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); i++) {
      // 8 + 8 + 2 + 6 = 24 bytes per entry, which keeps the next pair of values aligned to 8.
      vv.w.bytes(&lows[i], 8).bytes(&highs[i], 8).u16(list[i].disp).zeros(6);
    }
    vv.pad();
    return o;
  }

  // A null definition gives kAbsent, while one without fields gives a real offset with count 0. A
  // definition shared by two attributes is written once for each.
  uint32_t sd_def(const std::shared_ptr<SdDef>& d) {
    if (!d) return kAbsent;
    struct F {
      uint32_t name, vv;
    };
    std::vector<F> f;
    // Passing true leaves the choice to the list: a field with no valid values gets kAbsent. The
    // braces evaluate left to right, so a field's name precedes its by-reference valid values in
    // the string area.
    for (const SdField& fd : d->fields) f.push_back({str(fd.name), valid_vals(fd.vv, true, fd.type)});
    uint32_t o = sd.off();
    sd.w.u32(kIdSdDef).u32(static_cast<uint32_t>(d->fields.size()));
    for (size_t i = 0; i < d->fields.size(); i++) {
      const SdField& fd = d->fields[i];
      sd.w.u32(f[i].name).u32(0).u32(static_cast<uint32_t>(fd.type)).u16(fd.disp).u16(fd.dscr);
      sd.w.u32(f[i].vv).u32(0).u32(0xFFFF).u16(1).u16(0);
    }
    if (d->fields.empty()) sd.w.zeros(kSdFieldSize);
    sd.pad();
    return o;
  }
};

void put_ref(Writer& w, uint32_t off) { w.u32(off).u32(0); }
// Copies the field as raw bytes, because value() has already arranged them for the host.
void put_val(Writer& w, uint64_t f) { w.bytes(&f, 8); }

// The default (or initial) value of an attribute of `type`.
Value attr_value(int32_t type, const std::vector<Value>& given, const SdDef* sd) {
  // Structured types are filled from the field definition and `given` is not looked at; the array
  // form gets one such element.
  if (type == VN_SD_PTR) return zero_value(VN_SD_PTR, sd);
  if (type == VN_SD_PTR_ARRAY) {
    Value a;
    a.type = type;
    a.elems.push_back(zero_value(VN_SD_PTR, sd));
    return a;
  }
  if (cu_dtc_is_array(type)) {
    if (given.empty()) return zero_value(type, nullptr);
    Value a;
    a.type = type;
    a.elems = given;
    return a;
  }
  // For a single value the last one given wins: {1, 2} yields 2 here, while an array type keeps
  // both as elements.
  return given.empty() ? zero_value(type, nullptr) : given.back();
}

// Range limits of a dynamic attribute without a Range (or with one, for numbers).
void limits(const Dattr& d, Value& min, Value& max) {
  int32_t t = d.type;
  int32_t et = cu_dtc_is_array(t) ? cu_dtc_base_type(t) : t;
  // Chooses the bit pattern by element type: 100 is stored as 0x42C80000 for a 32-bit float, but
  // as the integer 100 for integer types. Copying the bytes avoids a numeric conversion of the
  // float into `bits`.
  auto number = [&](double f, uint64_t i) {
    Value v;
    v.type = et;
    if (et == VN_FLOAT32) {
      float x = static_cast<float>(f);
      uint32_t b;
      memcpy(&b, &x, 4);
      v.bits = b;
    } else if (et == VN_FLOAT64) {
      memcpy(&v.bits, &f, 8);
    } else {
      v.bits = i;
    }
    return v;
  };
  Value lo, hi;
  // By-reference types have no limits even when a range was given; value() turns the absent mark
  // into a kAbsent reference.
  if (et == VN_CHAR_PTR || et == VN_BINARY_PTR || et == VN_RSRC_HANDLE_PTR) {
    lo.absent = hi.absent = true;
  } else if (et == VN_SD_PTR) {
    lo.type = hi.type = VN_SD_PTR;  // an empty structured value
    // A single structured value has absent limits. In the array form the element stays present, so
    // value() writes a structured record with count 0 for it.
    if (t == VN_SD_PTR) lo.absent = hi.absent = true;
  } else if (d.has_range) {
    lo = d.min;
    hi = d.max;
  } else {
    lo = number(0.0, 0);
    hi = number(100.0, 100);
  }
  // The caller converts the limits with the attribute's own type, so for an array each limit has
  // to be an array too, here with one element.
  if (cu_dtc_is_array(t)) {
    min = Value{};
    max = Value{};
    min.type = max.type = t;
    min.elems.push_back(lo);
    max.elems.push_back(hi);
  } else {
    min = lo;
    max = hi;
  }
}

// Works in two passes: first the record tables, which also fill the shared tables in `t`, then the
// offsets and the class record, once the sizes are known. If `dattrs` isn't null it receives
// pointers into c's lists, so those must not be resized while the pointers are in use.
std::vector<uint8_t> class_section(Class& c, const std::string& name, std::vector<Dattr*>* dattrs) {
  ClassTables t;
  // Stored first, so the class name is at offset 0 of the string area.
  uint32_t name_off = t.str(name);
  uint32_t alias_off = kAbsent;
  uint16_t locator = 0xFFFF;
  // The locator is stored as the id of the resource attribute with that name; 0xFFFF remains if
  // none was named or none matches.
  if (c.locator)
    for (const Pattr& p : c.pattrs)
      if (p.name == *c.locator) {
        locator = static_cast<uint16_t>(p.id);
        break;
      }

  uint32_t inputs[kInputs];
  for (int i = 0; i < kInputs; i++) inputs[i] = t.sd_def(c.inputs[i]);

  auto pattrs = [&](std::vector<Pattr>& list, uint32_t cbid) {
    Writer w(vn::host_order());
    for (Pattr& p : list) {
      // Everything that appends to the shared tables runs before the record is written, as the
      // record needs the offsets. The order of these calls also fixes the order of the data in the
      // string area.
      uint32_t n = t.str(p.name);
      uint64_t dflt = t.value(attr_value(p.type, p.defaults, p.sd.get()), p.type);
      uint32_t vl = t.var_list(p.varieties);
      uint32_t vv = t.valid_vals(p.vv, p.has_vv, p.type);
      uint32_t sd = (p.type == VN_SD_PTR || p.type == VN_SD_PTR_ARRAY) ? t.sd_def(p.sd) : kAbsent;
      // These writes must add up to kPattrSize: 72 bytes, from the leading id to the six zeros.
      // Readers step through the table by that size, so a field added here has to change the
      // constant as well.
      w.u32(cbid).u32(p.props);
      put_ref(w, n);
      w.u16(p.dscr).u16(p.disp).u16(p.group_msgid).u16(p.group_id);
      put_val(w, dflt);
      w.u32(p.id).u32(static_cast<uint32_t>(p.type));
      put_ref(w, vl);
      put_ref(w, vv);
      put_ref(w, sd);
      // The index is taken only when a definition was written, so an attribute of another type
      // gets 0xFFFF even if it carries one.
      w.u16(p.sd && sd != kAbsent ? static_cast<uint16_t>(p.sd->last_index) : 0xFFFF).zeros(6);
    }
    return w.take();
  };
  auto dattrs_tbl = [&](std::vector<Dattr>& list, uint32_t cbid) {
    Writer w(vn::host_order());
    for (Dattr& d : list) {
      uint32_t n = t.str(d.name);
      std::vector<Value> given;
      // Without an initial value the list stays empty and attr_value falls back to the zero value
      // of the type.
      if (d.has_init) given.push_back(d.init);
      uint64_t init = t.value(attr_value(d.type, given, d.sd.get()), d.type);
      Value mn, mx;
      limits(d, mn, mx);
      uint64_t fmin = t.value(mn, d.type), fmax = t.value(mx, d.type);
      uint32_t vl = t.var_list(d.varieties);
      uint32_t vv = t.valid_vals(d.vv, d.has_vv, d.type);
      uint32_t sd = (d.type == VN_SD_PTR || d.type == VN_SD_PTR_ARRAY) ? t.sd_def(d.sd) : kAbsent;
      uint32_t ex = t.opt_str(d.expr), re = t.opt_str(d.rearm);
      w.u32(cbid).u32(d.props);
      put_ref(w, n);
      w.zeros(16);  // u_ra_vclass, u_ra_next_in_vclass
      put_val(w, init);
      put_val(w, fmin);
      put_val(w, fmax);
      put_ref(w, vl);
      put_ref(w, vv);
      put_ref(w, sd);
      put_ref(w, ex);
      put_ref(w, re);
      put_ref(w, kAbsent);  // u_ra_GXR_name
      w.u32(static_cast<uint32_t>(d.type)).u32(d.var_type);
      w.u16(d.dscr).u16(d.disp).u16(d.group_msgid).u16(d.group_id);
      w.u32(d.id);
      w.u16(d.sd && sd != kAbsent ? static_cast<uint16_t>(d.sd->last_index) : 0xFFFF);
      w.u16(d.expr_desc).u16(d.rearm_desc).u16(0).u32(0);
      // `d` is a reference into the class's own list, so the pointer remains good after this table
      // is done; build uses it to collect the variable ids.
      if (dattrs) dattrs->push_back(&d);
    }
    return w.take();
  };
  auto actions = [&](std::vector<Action>& list, uint32_t cbid) {
    Writer w(vn::host_order());
    for (Action& a : list) {
      uint32_t n = t.str(a.name);
      uint32_t vl = t.var_list(a.varieties);
      uint32_t in = t.sd_def(a.sd_in), out = t.sd_def(a.sd_out);
      w.u32(cbid).u32(a.id).u32(a.props);
      w.u16(a.dscr).u16(a.disp).u16(a.confirm).u16(a.timeout).u32(a.perms);
      put_ref(w, n);
      put_ref(w, vl);
      put_ref(w, in);
      put_ref(w, out);
    }
    return w.take();
  };
  // The order matters twice: it lays out the string area, and it puts a class's own dynamic
  // attributes ahead of its resource ones in `dattrs`, which build relies on for the id lists. All
  // six must be done before any table is placed.
  std::vector<uint8_t> pC = pattrs(c.pattrsC, kIdPattrClass);
  std::vector<uint8_t> dC = dattrs_tbl(c.dattrsC, kIdDattrClass);
  std::vector<uint8_t> pR = pattrs(c.pattrs, kIdPattrRsrc);
  std::vector<uint8_t> dR = dattrs_tbl(c.dattrs, kIdDattrRsrc);
  std::vector<uint8_t> aC = actions(c.actionsC, kIdActionClass);
  std::vector<uint8_t> aR = actions(c.actions, kIdActionRsrc);

  // Place the tables after the record; offsets relative to the record.
  uint32_t at = kClassSize;
  // Returns the current position and moves on by the table's size. With a 224-byte record and two
  // 72-byte attributes in the first table, that table is at 224 and the second at 224 + 144 = 368.
  auto place = [&](size_t bytes) {
    uint32_t o = at;
    at += static_cast<uint32_t>(bytes);
    return o;
  };
  // Must name the tables in the same order as the loop that appends them below. An empty table
  // gets the same offset as the next one; its zero count or size in the record tells them apart.
  uint32_t o_pC = place(pC.size()), o_dC = place(dC.size()), o_pR = place(pR.size()),
           o_dR = place(dR.size()), o_aC = place(aC.size()), o_aR = place(aR.size()),
           o_vl = place(t.vl.w.size()), o_sd = place(t.sd.w.size()), o_vv = place(t.vv.w.size()),
           o_str = place(t.strings.w.size());

  Writer r(vn::host_order());
  // The record has to come to exactly kClassSize bytes, since the first table was placed there;
  // one field more or less would shift every table away from its offset.
  r.u32(kIdClass).u32(c.props);
  put_ref(r, name_off);
  put_ref(r, alias_off);
  put_ref(r, o_pC);
  put_ref(r, o_dC);
  put_ref(r, o_pR);
  put_ref(r, o_dR);
  for (int i = 0; i < kInputs; i++) put_ref(r, inputs[i]);
  put_ref(r, o_aC);
  put_ref(r, o_aR);
  put_ref(r, kAbsent);  // errors
  put_ref(r, kAbsent);  // dependencies
  put_ref(r, o_vl);
  put_ref(r, kAbsent);  // structured-byte-string definitions
  put_ref(r, o_sd);
  put_ref(r, o_vv);
  put_ref(r, o_str);
  r.u16(static_cast<uint16_t>(c.pattrsC.size())).u16(static_cast<uint16_t>(c.dattrsC.size()));
  r.u16(static_cast<uint16_t>(c.pattrs.size())).u16(static_cast<uint16_t>(c.dattrs.size()));
  r.u16(static_cast<uint16_t>(c.actionsC.size())).u16(static_cast<uint16_t>(c.actions.size()));
  r.u16(0).u16(0);
  r.u32(static_cast<uint32_t>(t.vl.w.size())).u32(0).u32(static_cast<uint32_t>(t.sd.w.size()));
  r.u32(static_cast<uint32_t>(t.vv.w.size()));
  r.u32(c.perm_temp).u32(c.perm_tempC);
  r.u16(0).u16(c.dscr).u16(c.disp).u16(locator).u32(c.version).u32(0);

  std::vector<uint8_t> out = r.take();
  for (const std::vector<uint8_t>* part : std::initializer_list<const std::vector<uint8_t>*>{&pC, &dC, &pR, &dR, &aC, &aR, &t.vl.w.data(), &t.sd.w.data(),
                           &t.vv.w.data(), &t.strings.w.data()})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

std::vector<uint8_t> padded_str(const std::string& s) {
  Writer w(vn::host_order());
  w.cstr(s).align(8);
  return w.take();
}

}  // namespace

// Sections hold offsets relative to themselves, so they can be built apart and joined unchanged.
// The pointers in `dattrs` refer to `src`, whose attribute lists must stay as they are until the
// variable classes are done.
std::vector<uint8_t> build(Source& src, const std::string& out_name, std::string* debug_out) {
  (void)debug_out;
  struct Sect {
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sect> sects;
  std::vector<Dattr*> dattrs;  // class attributes first, then resource attributes
  for (Class& c : src.classes) {
    std::string name;
    if (c.name) {
      name = *c.name;
    } else {
      // Used only for a class without a name: for "out/VN.Test.cdef" the suffix is at 11 and the
      // slash at 3, which leaves the 7 characters "VN.Test".
      size_t at = out_name.find(".cdef");
      if (at == std::string::npos) fail("Invalid cdef out file name (must end in .cdef)");
      // The class is named by the file, not by the folder it is written to.
      size_t slash = out_name.rfind('/', at);
      name = out_name.substr(slash == std::string::npos ? 0 : slash + 1,
                             at - (slash == std::string::npos ? 0 : slash + 1));
    }
    sects.push_back({CDB_DSECT_CLASS, class_section(c, name, &dattrs)});
  }
  if (sects.empty()) fail("No Rsrc Class Tables found");
  if (!src.map) fail("No Rsrc CMMAP tables");
  const Map& m = *src.map;
  {
    std::vector<uint8_t> s = padded_str(m.manager);
    Writer w(vn::host_order());
    w.u32(kIdMgr).u16(0).u16(0);
    // The name directly follows the 24-byte record, and its offset 0 counts from there.
    put_ref(w, 0);
    w.zeros(8);
    w.bytes(s);
    sects.push_back({CDB_DSECT_RSRC_MGR, w.take()});
  }
  {
    std::vector<uint8_t> s = padded_str(m.catalog);
    Writer w(vn::host_order());
    w.u32(kIdCmmap).u16(0).u16(0);
    put_ref(w, 0);
    put_ref(w, kCmmapSize);
    // The record ends at 60 bytes, not a multiple of 8, so the sections behind it are only aligned
    // to 4. "vntest.cat" with its padding adds 16, for a section of 76.
    w.u16(m.msg_set).u16(m.first).u16(m.last).zeros(10).zeros(16).zeros(4);
    w.bytes(s);
    sects.push_back({CDB_DSECT_CMMAP, w.take()});
  }
  for (const VarClass& vc : src.varclasses) {
    Writer strs(vn::host_order());
    uint32_t n = 0;
    strs.cstr(vc.name).align(8);
    uint32_t a = kAbsent;
    if (vc.alias) {
      a = static_cast<uint32_t>(strs.size());
      strs.cstr(*vc.alias).align(8);
    }
    std::vector<uint32_t> ids;
    // Looks through the attributes of all classes in the source. Bit 15 marks a class attribute:
    // Id 0 is stored as 0x8000, while a resource attribute with Id 4 stays 4.
    for (Dattr* d : dattrs)
      if (d->vclass && *d->vclass == vc.name) ids.push_back(d->cls ? (d->id | 0x8000u) : d->id);
    Writer w(vn::host_order());
    w.u32(kIdVarClass).u16(vc.obsv).u16(vc.report);
    put_ref(w, n);
    put_ref(w, a);
    // The size of the strings is stored because the id list begins right after them and can't be
    // found without it.
    w.u32(static_cast<uint32_t>(ids.size())).u32(static_cast<uint32_t>(strs.size())).zeros(8);
    w.bytes(strs.data());
    for (uint32_t id : ids) w.u32(id);
    w.align(8);
    sects.push_back({CDB_DSECT_VAR_CLASS, w.take()});
  }

  // Sections in the order classes, managers, maps, variable classes.
  std::vector<const Sect*> order;
  // One pass per type groups the sections while keeping source order within a type.
  for (uint32_t type : {CDB_DSECT_CLASS, CDB_DSECT_RSRC_MGR, CDB_DSECT_CMMAP, CDB_DSECT_VAR_CLASS})
    for (const Sect& s : sects)
      if (s.type == type) order.push_back(&s);

  Writer img(vn::host_order());
  // Header and anchors are reserved as zeros and patched later, because offsets and lengths are
  // known only once the sections are in. Fields not patched stay 0.
  img.zeros(kHeaderSize + kAnchorSize * order.size());
  for (size_t i = 0; i < order.size(); i++) {
    uint32_t off = static_cast<uint32_t>(img.size());
    img.bytes(order[i]->bytes);
    size_t a = kHeaderSize + kAnchorSize * i;
    img.put_u32_at(a + anc::type, order[i]->type);
    img.put_u32_at(a + anc::offset, off);
    img.put_u32_at(a + anc::length, static_cast<uint32_t>(order[i]->bytes.size()));
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The length doesn't count its own 4-byte word: an image of 1000 bytes stores 996.
  img.put_u32_at(hdr::length, static_cast<uint32_t>(img.size() - 4));
  img.put_u32_at(hdr::format, kFormatWord);
  img.put_u32_at(hdr::timestamp, static_cast<uint32_t>(tv.tv_sec));
  img.put_u32_at(hdr::timestamp + 4, static_cast<uint32_t>(tv.tv_usec));
  img.put_u32_at(hdr::dsect_count, static_cast<uint32_t>(order.size()));
  img.put_u16_at(hdr::max_rm_id, 0);
  img.put_u16_at(hdr::max_class_id, 0);
  const uint16_t sizes[] = {kClassSize, kCmmapSize, kMgrSize, kVarClassSize, kPattrSize,
                            kDattrSize, kActionSize, kErrorSize, kDependSize};
  for (size_t i = 0; i < 9; i++) img.put_u16_at(hdr::rsrc_class_size + 2 * i, sizes[i]);
  std::vector<uint8_t> out = img.take();
  // Must come after every other header write: the checksum covers the length, the timestamp and
  // the record sizes, so a later change would invalidate it.
  vn::store_u32(out.data() + hdr::checksum, checksum(out, vn::host_order()), vn::host_order());
  return out;
}

// With `swap` the caller's image is converted in place and stays converted. This happens before
// the temporary file exists, so a failed conversion leaves nothing behind.
void write_output(std::vector<uint8_t>& image, const std::string& out_path, bool swap) {
  if (swap && vqcfg_cdef_swap(image) != 0) fail("copy_this_type error");
  // Built beside the output and renamed over it, so a reader never maps half a file.
  std::string tmp = out_path + ".vqcfg." + std::to_string(getpid());
  // The temporary file is in the output's own folder because rename can't cross file systems, and
  // the process id keeps parallel runs apart.
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(std::string("Cannot create CDB file: ") + strerror(errno));
  // The message is built before the call, so strerror sees the errno of the failed step and not
  // one set by close or unlink.
  auto bail = [&](const std::string& text) {
    close(fd);
    unlink(tmp.c_str());
    fail(text);
  };
  static const char zeros[1024] = {};
  size_t have = 0;
  // Real blocks are written before mapping, so a full disk shows up here as a failed write and not
  // as a signal during the memcpy. An image of 2500 bytes gets 3072.
  while (have < image.size()) {
    ssize_t w = write(fd, zeros, sizeof zeros);
    // A short write doesn't set errno, so it is reported as lack of space.
    if (w != static_cast<ssize_t>(sizeof zeros))
      bail(std::string("Cannot create CDB file: ") + strerror(w < 0 ? errno : ENOSPC));
    have += sizeof zeros;
  }
  void* p = mmap(nullptr, have, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) bail(std::string("Cannot map CDB file: ") + strerror(errno));
  memcpy(p, image.data(), image.size());
  munmap(p, have);
  // Cuts the file back from whole blocks to the image size. The fsync comes before the rename, so
  // the final name isn't given to data that may not have reached the disk.
  if (ftruncate(fd, static_cast<off_t>(image.size())) != 0 || fsync(fd) != 0)
    bail(std::string("Cannot create CDB file: ") + strerror(errno));
  if (rename(tmp.c_str(), out_path.c_str()) != 0)
    bail(std::string("Cannot create CDB file: ") + strerror(errno));
  close(fd);
}

}  // namespace vqcfg
