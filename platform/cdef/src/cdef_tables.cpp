// Resource-manager and class control tables: the section handlers that build them from a
// mapped ".cdef" file, the built-in attributes and actions, the lookups and the reload
// hand-over. Section bytes are read only through bounded loads; every reference is checked
// against the table it points into before it becomes a pointer into a private copy.
#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

#include "cdef_internal.h"

// Holds the manager and class tables, both indexed by id, and fills them from the sections of a
// definition file. load_rsrc_manager gives out manager ids, load_rsrc_class decodes a class into
// an arena of its own, and the variable-class and map handlers then attach to that class, so they
// must run after it. Map sections must be counted before they are loaded, because the loader
// asserts on the count. The cdbi_ lookups read the finished tables. free_class_ctrl and
// free_all_tables release what the handlers built.
rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs = nullptr;
uint32_t num_rsrc_mgr_ctrl_ptrs = 0;
// 0xFFFF means no manager yet. Adding one and cutting to 16 bits gives 0, so the first manager
// gets id 0.
uint16_t CDB_max_rm_id = 0xFFFF;
rsrc_class_ctrl** rsrc_class_ctrl_ptrs = nullptr;
uint32_t num_rsrc_class_ctrl_ptrs = 0;
uint16_t CDB_max_class_id = 0;
uint32_t CDB_number_classes = 0;
uint32_t CDB_number_global_classes = 0;
// Set when a class named "ZRQ.PeerDomain" loads.
kvq_resource_class_id_t PD_class_id = KVQ_NO_CLASS_ID;
// The array is owned here, but its entries point at the controls in the id table, so it must be
// rebuilt after a class is replaced or freed.
rsrc_class_ctrl** sorted_rsrc_class_ctrl_ptrs = nullptr;
// Managers with any of the property bits 0xF4, chained through rm_spec_prop_next in load order.
rsrc_mgr_ctrl* rsrc_mgr_spec_prop_list_head = nullptr;
rsrc_mgr_ctrl* rsrc_mgr_spec_prop_list_tail = nullptr;

namespace vn::cdef {

// The position is the file's own manager index and the value is the broker's id. With {3, 0}, a
// map that names manager 0 means broker id 3.
std::vector<uint16_t> current_rm_ids;

namespace {

struct Bad {};

constexpr size_t kMaxFileManagers = 8;
constexpr uint16_t kMaxVarieties = 64;

// Bounded native-order view of a byte range.
struct View {
  // Borrowed bytes: the view must not outlive the section or the arena copy it points into.
  const uint8_t* p;
  size_t n;
  void need(size_t off, size_t k) const {
    // The offset is tested first so that n - off cannot wrap. With n 10, off 8 and k 4, only 2
    // bytes remain and it throws.
    if (off > n || n - off < k) throw Bad{};
  }
  uint16_t u16(size_t off) const { need(off, 2); return load_u16(p + off, host_order()); }
  uint32_t u32(size_t off) const { need(off, 4); return load_u32(p + off, host_order()); }
  uint64_t u64(size_t off) const { need(off, 8); return load_u64(p + off, host_order()); }
};

// Decodes one class section into native records owned by an arena.
class ClassDecoder {
 public:
  ClassDecoder(View sect, CdefArena* arena) : s_(sect), a_(arena) {
    // Caps the total decoding work. A 1000-byte section gets 8096 units, so arrays that refer to
    // the same data again and again cannot make memory grow without limit.
    budget_ = 4 * sect.n + 4096;
  }
  void run(rsrc_class_t& rc);

  char* str(uint32_t off);  // string area reference; null when absent
  vn_value_t value(const View& v, size_t pos, int32_t type, int depth);

 private:
  uint8_t* copy_table(uint32_t off, size_t bytes, View* view);
  variety_list_t* var_list(uint32_t off);
  valid_values_t* valid_vals(uint32_t off, int32_t type);
  sd_def_t* sd_def(uint32_t off);
  void pattr(size_t at, rsrc_pattr_t& p);
  void dattr(size_t at, rsrc_dattr_t& d);
  void action(size_t at, rsrc_action_t& a);
  // The entry count of a list {cb_ID, count, entries} at `off`, its entries bounded and paid for.
  uint32_t counted(const View& v, uint32_t off, size_t esize) {
    // Widened before adding, so an offset near the 32-bit limit cannot wrap to the start of the
    // table.
    uint32_t n = v.u32(static_cast<size_t>(off) + 4);
    v.need(static_cast<size_t>(off) + 8, static_cast<size_t>(n) * esize);
    spend(n);
    return n;
  }
  void spend(size_t k) {
    if (k > budget_) throw Bad{};
    budget_ -= k;
  }

  View s_;
  CdefArena* a_;
  size_t budget_;
  // An absent table keeps an empty view, so a reference into it throws instead of reading through
  // null.
  View strings_{nullptr, 0}, vl_{nullptr, 0}, vv_{nullptr, 0}, sd_{nullptr, 0};
  char* strings_copy_ = nullptr;
  // Lists already decoded, by offset. Attributes that share a list get the same pointer.
  std::unordered_map<uint32_t, variety_list_t*> vl_seen_;
  std::unordered_map<uint64_t, valid_values_t*> vv_seen_;
  std::unordered_map<uint32_t, sd_def_t*> sd_seen_;
};

// Copies a table into the arena and points the view at the copy, so later reads and pointers do
// not depend on the mapped file. Zero bytes or an absent offset give null and an empty view.
uint8_t* ClassDecoder::copy_table(uint32_t off, size_t bytes, View* view) {
  if (bytes == 0 || off == kAbsent) {
    if (view) *view = View{nullptr, 0};
    return nullptr;
  }
  s_.need(off, bytes);
  uint8_t* c = static_cast<uint8_t*>(a_->alloc(bytes));
  memcpy(c, s_.p + off, bytes);
  if (view) *view = View{c, bytes};
  return c;
}

char* ClassDecoder::str(uint32_t off) {
  if (off == kAbsent) return nullptr;
  // The copy carries one extra NUL, so every offset inside it names a terminated string.
  if (off >= strings_.n) throw Bad{};
  return strings_copy_ + off;
}

// Reads one 8-byte value slot. Numbers are copied, text and binary data point into the string
// copy, and arrays and structured data are built anew in the arena with their elements decoded by
// recursion.
vn_value_t ClassDecoder::value(const View& v, size_t pos, int32_t type, int depth) {
  vn_value_t out;
  // Clears the whole union, so a 32-bit value has no stray bytes and undecoded types come back as
  // zero.
  out.val_uint64 = 0;
  if (depth > 4) throw Bad{};
  // Each value costs one unit besides the element counts paid below. An array of 3 integers costs
  // 1 + 3 + 3 = 7.
  spend(1);
  uint32_t props = cu_dtc_props(type);
  if (props & CU_DTC_32BIT) {
    out.val_uint32 = v.u32(pos);
    return out;
  }
  if (props & CU_DTC_64BIT) {
    out.val_uint64 = v.u64(pos);
    return out;
  }
  // Types without a pointer, and VN_SBS_PTR, are not decoded and stay zero.
  if (!(props & CU_DTC_PTR) || type == VN_SBS_PTR) return out;
  uint32_t off = v.u32(pos);
  if (off == kAbsent) return out;  // absent limits and elements stay null
  const View& sv = strings_;
  if (type == VN_CHAR_PTR) {
    out.ptr_char = str(off);
    return out;
  }
  // Binary, handle, arrays and structured data are read as words: keep them aligned.
  if (off % 4) throw Bad{};
  if (type == VN_BINARY_PTR) {
    uint32_t len = sv.u32(off);
    // Proves that the bytes lie inside the string area, because the result points at them and is
    // not a copy.
    sv.need(off + 4, len);
    out.ptr_binary = reinterpret_cast<vn_binary_t*>(strings_copy_ + off);
    return out;
  }
  if (type == VN_RSRC_HANDLE_PTR) {
    sv.need(off, sizeof(vn_resource_handle_t));
    out.ptr_rsrc_handle = reinterpret_cast<vn_resource_handle_t*>(strings_copy_ + off);
    return out;
  }
  uint32_t count = sv.u32(off);
  if (type == VN_SD_PTR) {
    // The count is proved against the bytes present before it sizes the allocation, so a false
    // count cannot ask for huge memory.
    sv.need(off + 8, static_cast<size_t>(count) * 16);
    spend(count);
    // An 8-byte head and 16 bytes per element: two elements take 40 bytes.
    auto* sd = static_cast<vn_structured_data_t*>(a_->alloc(8 + 16 * static_cast<size_t>(count)));
    sd->element_count = count;
    for (uint32_t i = 0; i < count; i++) {
      size_t e = off + 8 + 16 * static_cast<size_t>(i);
      int32_t et = static_cast<int32_t>(sv.u32(e));
      sd->elements[i].data_type = static_cast<vn_data_type_t>(et);
      sd->elements[i].value = value(sv, e + 8, et, depth + 1);
    }
    out.ptr_sd = sd;
    return out;
  }
  sv.need(off + 8, static_cast<size_t>(count) * 8);
  spend(count);
  auto* arr = static_cast<vn_array_t*>(a_->alloc(8 + 8 * static_cast<size_t>(count)));
  arr->element_count = count;
  // Array elements carry no type of their own, unlike structured data, so all of them use the base
  // type.
  int32_t et = cu_dtc_base_type(type);
  for (uint32_t i = 0; i < count; i++)
    arr->elements[i] = value(sv, off + 8 + 8 * static_cast<size_t>(i), et, depth + 1);
  out.ptr_array = arr;
  return out;
}

variety_list_t* ClassDecoder::var_list(uint32_t off) {
  if (off == kAbsent) return nullptr;
  auto it = vl_seen_.find(off);
  if (it != vl_seen_.end()) return it->second;
  uint32_t n = counted(vl_, off, kVlEntrySize);
  auto* vl = a_->make<variety_list_t>();
  vl->vl_cb_ID = vl_.u32(off);
  vl->vl_count = n;
  vl->vl_entries = a_->make<vl_entry>(n);
  for (uint32_t i = 0; i < n; i++) {
    vl->vl_entries[i].vl_low_val = vl_.u32(static_cast<size_t>(off) + 8 + 8 * i);
    vl->vl_entries[i].vl_high_val = vl_.u32(static_cast<size_t>(off) + 12 + 8 * i);
  }
  vl_seen_[off] = vl;
  return vl;
}

// Works like var_list, but the limits are decoded by type, so the type is part of the key.
valid_values_t* ClassDecoder::valid_vals(uint32_t off, int32_t type) {
  if (off == kAbsent) return nullptr;
  // The offset sits above the low type byte: offset 0x20 with type 5 gives 0x2005.
  uint64_t key = (static_cast<uint64_t>(off) << 8) | static_cast<uint8_t>(type);
  auto it = vv_seen_.find(key);
  if (it != vv_seen_.end()) return it->second;
  int32_t et = cu_dtc_is_array(type) ? cu_dtc_base_type(type) : type;
  uint32_t n = counted(vv_, off, kVvEntrySize);
  auto* vv = a_->make<valid_values_t>();
  vv->vv_cb_ID = vv_.u32(off);
  vv->vv_count = n;
  vv->vv_entries = a_->make<vv_entry>(n);
  for (uint32_t i = 0; i < n; i++) {
    size_t e = static_cast<size_t>(off) + 8 + kVvEntrySize * i;
    vv->vv_entries[i].vv_low_val = value(vv_, e, et, 0);
    vv->vv_entries[i].vv_high_val = value(vv_, e + 8, et, 0);
    vv->vv_entries[i].vv_disp_msgid = vv_.u16(e + 16);
  }
  vv_seen_[key] = vv;
  return vv;
}

// Decodes a field list once per offset. Field names come from the string area, and a field may
// have its own list of valid values.
sd_def_t* ClassDecoder::sd_def(uint32_t off) {
  if (off == kAbsent) return nullptr;
  auto it = sd_seen_.find(off);
  if (it != sd_seen_.end()) return it->second;
  uint32_t n = counted(sd_, off, kSdFieldSize);
  auto* sd = a_->make<sd_def_t>();
  sd->sd_cb_ID = sd_.u32(off);
  sd->sd_count = n;
  sd->sd_fields = a_->make<sd_field>(n);
  for (uint32_t i = 0; i < n; i++) {
    size_t f = static_cast<size_t>(off) + 8 + kSdFieldSize * i;
    sd_field& fd = sd->sd_fields[i];
    // An absent name stays null here, and cdbi_get_sd_field_id skips such fields.
    fd.u_sd_field_name = str(sd_.u32(f + sdf::field_name));
    fd.sd_field_type = static_cast<vn_data_type_t>(sd_.u32(f + sdf::field_type));
    fd.sd_disp_msgid = sd_.u16(f + sdf::disp_msgid);
    fd.sd_dscr_msgid = sd_.u16(f + sdf::dscr_msgid);
    fd.sd_action_id = sd_.u32(f + sdf::action_id);
    fd.sd_valid_type = sd_.u16(f + sdf::valid_type);
    // The reference is read as a value list only for valid type 1; for other types the pointer is
    // null.
    fd.u_sd_valid_vals =
        fd.sd_valid_type == 1 ? valid_vals(sd_.u32(f + sdf::valid_vals), fd.sd_field_type)
                              : nullptr;
  }
  sd_seen_[off] = sd;
  return sd;
}

void ClassDecoder::pattr(size_t at, rsrc_pattr_t& p) {
  p.ra_cb_ID = s_.u32(at + pa::cb_ID);
  p.ra_props = s_.u32(at + pa::props);
  p.u_ra_name = str(s_.u32(at + pa::name));
  p.ra_dscr_msgid = s_.u16(at + pa::dscr_msgid);
  p.ra_disp_msgid = s_.u16(at + pa::disp_msgid);
  p.ra_group_msgid = s_.u16(at + pa::group_msgid);
  p.ra_group_id = s_.u16(at + pa::group_id);
  p.ra_attr_id = static_cast<int32_t>(s_.u32(at + pa::attr_id));
  p.ra_data_type = static_cast<vn_data_type_t>(s_.u32(at + pa::data_type));
  // Needs ra_data_type from the line before, since the type decides how the slot is read.
  p.ra_dflt_value = value(s_, at + pa::dflt_value, p.ra_data_type, 0);
  p.u_ra_variety_list = var_list(s_.u32(at + pa::variety_list));
  p.u_ra_valid_vals = valid_vals(s_.u32(at + pa::valid_vals), p.ra_data_type);
  p.u_ra_sd = sd_def(s_.u32(at + pa::sd));
  p.ra_max_sd_idx = s_.u16(at + pa::max_sd_idx);
  // The lookups and the load steps call strcmp on the name, so a record without one refuses the
  // class.
  if (!p.u_ra_name) throw Bad{};
}

void ClassDecoder::dattr(size_t at, rsrc_dattr_t& d) {
  d.ra_cb_ID = s_.u32(at + da::cb_ID);
  d.ra_props = s_.u32(at + da::props);
  d.u_ra_name = str(s_.u32(at + da::name));
  // The file's own variable-class references are ignored. load_rsrc_variable_class sets this
  // pointer later, and drop_vclass relies on null for unlinked attributes.
  d.u_ra_vclass = nullptr;
  d.u_ra_next_in_vclass = nullptr;
  d.ra_data_type = static_cast<vn_data_type_t>(s_.u32(at + da::data_type));
  d.ra_var_type = s_.u32(at + da::var_type);
  d.ra_init_value = value(s_, at + da::init_value, d.ra_data_type, 0);
  d.ra_min_value = value(s_, at + da::min_value, d.ra_data_type, 0);
  d.ra_max_value = value(s_, at + da::max_value, d.ra_data_type, 0);
  d.u_ra_variety_list = var_list(s_.u32(at + da::variety_list));
  d.u_ra_valid_vals = valid_vals(s_.u32(at + da::valid_vals), d.ra_data_type);
  d.u_ra_sd = sd_def(s_.u32(at + da::sd));
  d.u_ra_express = str(s_.u32(at + da::express));
  d.u_ra_rearm_expr = str(s_.u32(at + da::rearm_expr));
  d.ra_dscr_msgid = s_.u16(at + da::dscr_msgid);
  d.ra_disp_msgid = s_.u16(at + da::disp_msgid);
  d.ra_group_msgid = s_.u16(at + da::group_msgid);
  d.ra_group_id = s_.u16(at + da::group_id);
  d.ra_attr_id = static_cast<int32_t>(s_.u32(at + da::attr_id));
  d.ra_max_sd_idx = s_.u16(at + da::max_sd_idx);
  d.ra_expr_desc = s_.u16(at + da::expr_desc);
  d.ra_rearm_desc = s_.u16(at + da::rearm_desc);
  d.ra_range_desc = s_.u16(at + da::range_desc);
  if (!d.u_ra_name) throw Bad{};
}

// Both input and response lists go through sd_def, so actions with the same layout share one
// decoded list.
void ClassDecoder::action(size_t at, rsrc_action_t& a) {
  a.ac_cb_ID = s_.u32(at + ac::cb_ID);
  a.ac_action_id = s_.u32(at + ac::action_id);
  a.ac_props = s_.u32(at + ac::props);
  a.ac_dscr_msgid = s_.u16(at + ac::dscr_msgid);
  a.ac_disp_msgid = s_.u16(at + ac::disp_msgid);
  a.ac_confirm_msgid = s_.u16(at + ac::confirm_msgid);
  a.ac_timeout = s_.u16(at + ac::timeout);
  a.ac_perms = s_.u32(at + ac::perms);
  a.u_ac_name = str(s_.u32(at + ac::name));
  a.u_ac_variety_list = var_list(s_.u32(at + ac::variety_list));
  a.u_ac_sd_input = sd_def(s_.u32(at + ac::sd_input));
  a.u_ac_sd_resp = sd_def(s_.u32(at + ac::sd_resp));
  if (!a.u_ac_name) throw Bad{};
}

// Fills rc in dependency order: counts and sizes, the string copy, the shared tables, then the
// records that refer to them. A decoding error throws Bad and leaves rc half filled, so the caller
// must drop it with its arena.
void ClassDecoder::run(rsrc_class_t& rc) {
  s_.need(0, kClassSize);
  // Fields not set below are then zero or null.
  memset(&rc, 0, sizeof rc);
  rc.rc_cb_ID = s_.u32(rc::cb_ID);
  rc.rc_props = s_.u32(rc::props);
  rc.rc_num_pattrsC = s_.u16(rc::num_pattrsC);
  rc.rc_num_dattrsC = s_.u16(rc::num_dattrsC);
  rc.rc_num_pattrs = s_.u16(rc::num_pattrs);
  rc.rc_num_dattrs = s_.u16(rc::num_dattrs);
  rc.rc_num_actionsC = s_.u16(rc::num_actionsC);
  rc.rc_num_actions = s_.u16(rc::num_actions);
  rc.rc_num_errors = s_.u16(rc::num_errors);
  rc.rc_num_depends = s_.u16(rc::num_depends);
  rc.rc_varlist_size = s_.u32(rc::varlist_size);
  rc.rc_sbs_size = s_.u32(rc::sbs_size);
  rc.rc_sd_size = s_.u32(rc::sd_size);
  rc.rc_valval_size = s_.u32(rc::valval_size);
  rc.rc_perm_temp = s_.u32(rc::perm_temp);
  rc.rc_perm_tempC = s_.u32(rc::perm_tempC);
  rc.rc_class_id = s_.u16(rc::class_id);
  rc.rc_dscr_msgid = s_.u16(rc::dscr_msgid);
  rc.rc_disp_msgid = s_.u16(rc::disp_msgid);
  rc.rc_locator = s_.u16(rc::locator);
  rc.rc_version = s_.u32(rc::version);

  // String area: from u_rc_strings to the end of the section, plus a NUL of our own.
  uint32_t soff = s_.u32(rc::strings);
  if (soff == kAbsent || soff > s_.n) throw Bad{};
  // The area runs to the section end: with 1000 bytes and offset 900, slen is 100 and the copy
  // takes 101.
  size_t slen = s_.n - soff;
  // Nothing here writes the extra byte, so the terminator depends on alloc returning zeroed
  // memory.
  strings_copy_ = static_cast<char*>(a_->alloc(slen + 1));
  memcpy(strings_copy_, s_.p + soff, slen);
  strings_ = View{reinterpret_cast<uint8_t*>(strings_copy_), slen};
  rc.u_rc_strings = strings_copy_;
  rc.rc_strings_size = static_cast<uint32_t>(slen);

  // Must come before the first sd_def, valid_vals or var_list call, because these read through the
  // views set here.
  rc.u_rc_variety_lists = copy_table(s_.u32(rc::variety_lists), rc.rc_varlist_size, &vl_);
  // No view is kept, since value() does not decode the type that would refer to this table.
  rc.u_rc_sbs_defs = copy_table(s_.u32(rc::sbs_defs), rc.rc_sbs_size, nullptr);
  rc.u_rc_sd_defs = copy_table(s_.u32(rc::sd_defs), rc.rc_sd_size, &sd_);
  rc.u_rc_valid_vals = copy_table(s_.u32(rc::valid_vals), rc.rc_valval_size, &vv_);

  rc.u_rc_name = str(s_.u32(rc::name));
  if (!rc.u_rc_name) throw Bad{};
  rc.u_rc_alias = str(s_.u32(rc::alias));
  rc.u_rc_def_input = sd_def(s_.u32(rc::def_input));
  rc.u_rc_undef_input = sd_def(s_.u32(rc::undef_input));
  rc.u_rc_online_input = sd_def(s_.u32(rc::online_input));
  rc.u_rc_offline_input = sd_def(s_.u32(rc::offline_input));
  rc.u_rc_reset_input = sd_def(s_.u32(rc::reset_input));

  // Proves that all n records lie in the section before one is read. An empty table gives
  // SIZE_MAX, which is not used because the loops then run zero times.
  auto table_at = [&](size_t field, size_t n, size_t rsize) -> size_t {
    uint32_t off = s_.u32(field);
    if (n == 0) return SIZE_MAX;
    s_.need(off, n * rsize);
    return off;
  };
  // Class actions get room for the two built-in quorum actions.
  size_t at = table_at(rc::actionsC, rc.rc_num_actionsC, kActionSize);
  // The count still covers file actions only. With 3 of them, slots 3 and 4 wait for
  // load_rsrc_class.
  rc.u_rc_actionsC = a_->make<rsrc_action_t>(rc.rc_num_actionsC + 2u);
  for (size_t i = 0; i < rc.rc_num_actionsC; i++) action(at + kActionSize * i, rc.u_rc_actionsC[i]);
  at = table_at(rc::actions, rc.rc_num_actions, kActionSize);
  rc.u_rc_actions = rc.rc_num_actions ? a_->make<rsrc_action_t>(rc.rc_num_actions) : nullptr;
  for (size_t i = 0; i < rc.rc_num_actions; i++) action(at + kActionSize * i, rc.u_rc_actions[i]);

  at = table_at(rc::pattrsC, rc.rc_num_pattrsC, kPattrSize);
  rc.u_rc_pattrsC = rc.rc_num_pattrsC ? a_->make<rsrc_pattr_t>(rc.rc_num_pattrsC) : nullptr;
  for (size_t i = 0; i < rc.rc_num_pattrsC; i++) pattr(at + kPattrSize * i, rc.u_rc_pattrsC[i]);
  at = table_at(rc::dattrsC, rc.rc_num_dattrsC, kDattrSize);
  rc.u_rc_dattrsC = rc.rc_num_dattrsC ? a_->make<rsrc_dattr_t>(rc.rc_num_dattrsC) : nullptr;
  for (size_t i = 0; i < rc.rc_num_dattrsC; i++) dattr(at + kDattrSize * i, rc.u_rc_dattrsC[i]);
  at = table_at(rc::pattrs, rc.rc_num_pattrs, kPattrSize);
  rc.u_rc_pattrs = rc.rc_num_pattrs ? a_->make<rsrc_pattr_t>(rc.rc_num_pattrs) : nullptr;
  for (size_t i = 0; i < rc.rc_num_pattrs; i++) pattr(at + kPattrSize * i, rc.u_rc_pattrs[i]);
  at = table_at(rc::dattrs, rc.rc_num_dattrs, kDattrSize);
  rc.u_rc_dattrs = rc.rc_num_dattrs ? a_->make<rsrc_dattr_t>(rc.rc_num_dattrs) : nullptr;
  for (size_t i = 0; i < rc.rc_num_dattrs; i++) dattr(at + kDattrSize * i, rc.u_rc_dattrs[i]);

  at = table_at(rc::errors, rc.rc_num_errors, kErrorSize);
  rc.u_rc_errors = rc.rc_num_errors ? a_->make<rsrc_error_t>(rc.rc_num_errors) : nullptr;
  for (size_t i = 0; i < rc.rc_num_errors; i++) {
    size_t e = at + kErrorSize * i;
    rsrc_error_t& r = rc.u_rc_errors[i];
    r.re_cb_ID = s_.u32(e + re::cb_ID);
    r.re_error_id = s_.u32(e + re::error_id);
    r.re_props = s_.u32(e + re::props);
    r.re_dscr_msgid = s_.u16(e + re::dscr_msgid);
    r.re_disp_msgid = s_.u16(e + re::disp_msgid);
    // Errors keep table offsets instead of pointers, so code that resolves them must do the range
    // checks that str() and the list readers do.
    r.u_re_name_off = s_.u32(e + re::name);
    r.u_re_variety_list_off = s_.u32(e + re::variety_list);
    r.u_re_sd_input_off = s_.u32(e + re::sd_input);
    r.re_perms = s_.u32(e + re::perms);
  }
  at = table_at(rc::depends, rc.rc_num_depends, kDependSize);
  rc.u_rc_depends = rc.rc_num_depends ? a_->make<rsrc_depend_t>(rc.rc_num_depends) : nullptr;
  for (size_t i = 0; i < rc.rc_num_depends; i++) {
    rc.u_rc_depends[i].rd_cb_ID = s_.u32(at + kDependSize * i + rd::cb_ID);
    rc.u_rc_depends[i].rd_class_ID = s_.u16(at + kDependSize * i + rd::class_ID);
  }
}

// The broker's own quorum actions for global classes (when the broker gives none).
struct QuorumActions {
  sd_field proposed_fields[2];
  sd_def_t proposed_sd;
  sd_field complete_fields[1];
  sd_def_t complete_sd;
  variety_list_t empty_vl;
  rsrc_action_t proposed, complete;
  // The actions point at lists inside this same object, so it must not be copied or moved once
  // built.
  QuorumActions() {
    memset(this, 0, sizeof *this);
    static char added[] = "NodesAdded", removed[] = "NodesRemoved", result[] = "Result";
    static char n1[] = "quorumChangeProposed", n2[] = "quorumChangeComplete";
    proposed_fields[0] = {added, VN_UINT32_ARRAY, 0, 0, nullptr, 0xFFFF, 1};
    proposed_fields[1] = {removed, VN_UINT32_ARRAY, 0, 0, nullptr, 0xFFFF, 1};
    proposed_sd = {kIdSdDef, 2, proposed_fields};
    complete_fields[0] = {result, VN_INT32, 0, 0, nullptr, 0xFFFF, 1};
    complete_sd = {kIdSdDef, 1, complete_fields};
    empty_vl = {kIdVarietyList, 0, nullptr};
    uint32_t cbid;
    // Copying the bytes gives the same tag in memory on either byte order.
    memcpy(&cbid, "cBDC", 4);
    // The action id here does not last: load_rsrc_class overwrites it in its copy with the index
    // in the class's table.
    proposed = {cbid, 0x7FFFFFFE, 0, 0, 0, 0, 0, 0x40, n1, &empty_vl, &proposed_sd, nullptr};
    complete = {cbid, 0x7FFFFFFD, 0, 0, 0, 0, 0, 0x40, n2, &empty_vl, &complete_sd, nullptr};
  }
};
// Built on first use and kept until exit, so the pointers copied into class tables stay valid.
const QuorumActions& quorum_actions() {
  static const QuorumActions q;
  return q;
}

// Gate for work done only for installed or local definitions: asking for manager details, adding
// the quorum actions and binding a class to its manager.
bool defined_here(int flags) { return (flags & (CDEF_DIR_INSTALLED | CDEF_DIR_LOCAL)) != 0; }

bool is_global(const rsrc_class_t& rc) { return (rc.rc_props & MtypGlobal) != 0; }

void make_class_rh(rsrc_class_ctrl* cc, kvq_resource_class_id_t id) {
  // Class handle: node-id words all ones, the 16-bit field all ones, the class id; flag 0x4
  // (upper half of the header) while no local manager serves the class.
  memset(&cc->class_rh, 0, sizeof cc->class_rh);
  uint16_t lo = id & VN_RH_CLASS_ID_MASK, hi = 0x4;
  // The halves are addressed by byte position, so the flag sits in bytes 2 and 3 whatever the host
  // order.
  memcpy(reinterpret_cast<uint8_t*>(&cc->class_rh.header), &lo, 2);
  memcpy(reinterpret_cast<uint8_t*>(&cc->class_rh.header) + 2, &hi, 2);
  cc->class_rh.id[0] = 0xFFFFFFFF;
  cc->class_rh.id[1] = 0xFFFFFFFF;
  // Class id 5 gives 0xFFFF0005.
  cc->class_rh.id[2] = 0xFFFF0000u | id;
  cc->class_rh.id[3] = 0;
}
// Changes one bit and keeps the rest of the upper half. load_class_mgr_map clears it when the
// class gets an owner.
void set_rh_flag4(rsrc_class_ctrl* cc, bool on) {
  uint16_t hi;
  memcpy(&hi, reinterpret_cast<uint8_t*>(&cc->class_rh.header) + 2, 2);
  hi = on ? (hi | 0x4) : (hi & ~0x4);
  memcpy(reinterpret_cast<uint8_t*>(&cc->class_rh.header) + 2, &hi, 2);
}

// Only ever raises the maximum. A high value of 70000 is held as 65535, which does not fit a
// smaller range by wrapping and still fails the limit check in load_rsrc_class.
void raise_variety(rsrc_class_ctrl* cc, const variety_list_t* vl) {
  if (!vl) return;
  for (uint32_t i = 0; i < vl->vl_count; i++) {
    uint32_t h = vl->vl_entries[i].vl_high_val;
    if (h > cc->max_variety) cc->max_variety = h > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(h);
  }
}

// Raises the variety limit from resource attributes and, where the class has "NodeIDs", builds a
// "NodeNameList" attribute to be shown in its place.
void relocate_pattrs(rsrc_class_ctrl* cc, rsrc_pattr_t* t, uint16_t n, bool rsrc) {
  static char nnl[] = "NodeNameList";
  for (uint16_t i = 0; i < n; i++) {
    rsrc_pattr_t& p = t[i];
    if (rsrc) {
      raise_variety(cc, p.u_ra_variety_list);
      // Both name and type must match, because the built attribute stands for an array of node
      // ids.
      if (strcmp(p.u_ra_name, "NodeIDs") == 0 && p.ra_data_type == VN_UINT64_ARRAY) {
        cc->node_ids_attr_id = p.ra_attr_id;
        rsrc_pattr_t& b = cc->node_name_list;
        memset(&b, 0, sizeof b);
        b.ra_cb_ID = kIdPattrRsrc;
        // Taken before PA_Public is cleared from NodeIDs below; the added bit makes the built
        // attribute public in any case.
        b.ra_props = p.ra_props | PA_Public;
        b.u_ra_name = nnl;
        b.ra_data_type = VN_CHAR_PTR_ARRAY;
        b.ra_attr_id = 0x7FFFFFFF;
        // The shared empty array belongs to the library, so it must be neither changed nor freed
        // through this pointer.
        b.ra_dflt_value.ptr_array = const_cast<vn_array_t*>(cu_ptr_empty_array_1);
        // Points at the list of NodeIDs in the same arena, so both attributes apply to the same
        // varieties.
        b.u_ra_variety_list = p.u_ra_variety_list;
        b.ra_group_msgid = p.ra_group_msgid;
        b.ra_group_id = p.ra_group_id;
        b.ra_dscr_msgid = 181;
        b.ra_disp_msgid = 180;
        b.ra_max_sd_idx = 0xFFFF;
        p.ra_dscr_msgid = 179;
        p.ra_disp_msgid = 178;
        p.ra_props &= ~PA_Public;
      }
    }
    trace(1, "        Load persistent %s attribute %s\n", rsrc ? "Resource" : "Class", p.u_ra_name);
  }
}

void relocate_dattrs(rsrc_class_ctrl* cc, rsrc_dattr_t* t, uint16_t n, bool rsrc) {
  for (uint16_t i = 0; i < n; i++) {
    rsrc_dattr_t& d = t[i];
    // load_class_mgr_map reads this flag to set RMC_SHM_COUNTERS on the manager, so the class must
    // be loaded before its map.
    if (d.ra_var_type == KVQ_COUNTER || d.ra_var_type == KVQ_QUANTITY) cc->flags |= RCC_COUNTERS;
    if (rsrc) raise_variety(cc, d.u_ra_variety_list);
    trace(1, "        Load dynamic %s attribute %s\n", rsrc ? "Resource" : "Class", d.u_ra_name);
  }
}

// Builds the "ActivePeerDomain" attribute inside the control itself. It is not counted in the
// file's table; cdbi_get_pattr_p checks for it separately.
void fill_active_peer_domain(rsrc_class_ctrl* cc) {
  static char apd[] = "ActivePeerDomain";
  rsrc_pattr_t& b = cc->active_peer_domain;
  memset(&b, 0, sizeof b);
  b.ra_cb_ID = kIdPattrRsrc;
  b.ra_props = is_global(cc->rc) ? 0x39 : 0x35;
  b.u_ra_name = apd;
  b.ra_data_type = VN_CHAR_PTR;
  b.ra_attr_id = 0x7FFFFFFE;
  b.ra_dflt_value.ptr_char = const_cast<char*>(cu_ptr_empty_char_1);
  // Covers variety 1 up to the highest seen so far, so relocate_pattrs must have scanned the
  // resource attributes first.
  cc->apd_variety_entry = {1, cc->max_variety};
  // The list points at members of cc, so a control must stay where it was allocated.
  cc->apd_variety_list = {kIdVarietyList, 1, &cc->apd_variety_entry};
  b.u_ra_variety_list = &cc->apd_variety_list;
  b.ra_dscr_msgid = 198;
  b.ra_disp_msgid = 197;
  b.ra_group_msgid = 199;
  b.ra_group_id = 0;
  b.ra_max_sd_idx = 0xFFFF;
}

// Takes a class out of its manager's ring. A class without an owner is left alone, so this also
// works for classes that were never bound.
void unlink_from_manager(rsrc_class_ctrl* cc) {
  rsrc_mgr_ctrl* m = cc->owner;
  if (!m) return;
  // A ring of one points at itself; removing it leaves the manager without classes.
  if (cc->next == cc) {
    m->rm_class_list = nullptr;
  } else {
    cc->prev->next = cc->next;
    cc->next->prev = cc->prev;
    // Moves the head on, or the manager would keep a pointer to a freed class.
    if (m->rm_class_list == cc) m->rm_class_list = cc->next;
  }
  cc->next = cc->prev = nullptr;
  cc->owner = nullptr;
}

// Drops one reference per linked attribute. A variable class shared by 3 attributes, 2 in the
// class table and 1 in the resource table, is freed with the third.
void drop_vclass(rsrc_dattr_t* t, uint16_t n) {
  for (uint16_t i = 0; i < n; i++) {
    rsrc_variable_class_t* vc = t[i].u_ra_vclass;
    t[i].u_ra_vclass = nullptr;
    if (!vc) continue;
    if (--vc->rvc_var_count == 0) {
      // The observation lists belong to the service that made them, so they go first; the
      // assertion holds it to clearing the pointer.
      if (svc().free_obsv_lists) svc().free_obsv_lists(vc);
      CDEF_ASSERT(vc->rvc_obsv_lists == nullptr, 0, 0, 0);
      delete[] vc->rvc_strings;
      delete vc;
    }
  }
}

}  // namespace

void free_class_ctrl(rsrc_class_ctrl* cc) {
  if (!cc) return;
  // Run-time state goes first, while the hook can still read the whole class.
  if (cc->rt && cdef_free_class_rt) cdef_free_class_rt(cc);
  unlink_from_manager(cc);
  // The attribute tables live in the arena, so the variable classes must be released before it is
  // deleted.
  drop_vclass(cc->rc.u_rc_dattrsC, cc->rc.rc_num_dattrsC);
  drop_vclass(cc->rc.u_rc_dattrs, cc->rc.rc_num_dattrs);
  delete cc->arena;
  delete cc;
}

// Classes go before managers, because unlinking a class writes to its owner. Afterwards the
// globals hold their starting values, so loading can begin again.
void free_all_tables() {
  for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; i++) free_class_ctrl(rsrc_class_ctrl_ptrs[i]);
  delete[] rsrc_class_ctrl_ptrs;
  rsrc_class_ctrl_ptrs = nullptr;
  num_rsrc_class_ctrl_ptrs = 0;
  for (uint32_t i = 0; i < num_rsrc_mgr_ctrl_ptrs; i++) delete rsrc_mgr_ctrl_ptrs[i];
  delete[] rsrc_mgr_ctrl_ptrs;
  rsrc_mgr_ctrl_ptrs = nullptr;
  num_rsrc_mgr_ctrl_ptrs = 0;
  delete[] sorted_rsrc_class_ctrl_ptrs;
  sorted_rsrc_class_ctrl_ptrs = nullptr;
  CDB_max_rm_id = 0xFFFF;
  CDB_max_class_id = 0;
  CDB_number_classes = 0;
  CDB_number_global_classes = 0;
  PD_class_id = KVQ_NO_CLASS_ID;
  rsrc_mgr_spec_prop_list_head = rsrc_mgr_spec_prop_list_tail = nullptr;
  current_rm_ids.clear();
}

}  // namespace vn::cdef

// Stays null until run-time code installs it; free_class_ctrl then skips the call.
void (*cdef_free_class_rt)(rsrc_class_ctrl* cc) = nullptr;

using namespace vn::cdef;
using vn::load_u16;
using vn::load_u32;
using vn::host_order;

// ---- Section handlers ---------------------------------------------------------------------

int load_rsrc_manager(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t) {
  if (len < kMgrSize) {
    log_internal(4, static_cast<long long>(len), ctx->path, __FILE__, __LINE__);
    return 1;
  }
  uint32_t cbid = load_u32(sect + mgr::cb_ID, host_order());
  uint32_t noff = load_u32(sect + mgr::RMname, host_order());
  size_t sarea = len - kMgrSize;
  const char* sbase = reinterpret_cast<const char*>(sect + kMgrSize);
  // The name must end inside the section. The range test comes first, so the length given to
  // memchr is not negative.
  if (noff >= sarea || !memchr(sbase + noff, 0, sarea - noff)) {
    log_internal(4, noff, ctx->path, __FILE__, __LINE__);
    return 1;
  }
  std::string name(sbase + noff);

  // A manager known from an earlier file keeps its id and details; only its place in this file is
  // recorded.
  int existing = cdbi_get_rm_id(name.c_str());
  if (current_rm_ids.size() >= kMaxFileManagers) {
    // The list is full here, so the logged count is the size it would have reached: 9 for the
    // ninth manager.
    log_internal(5, static_cast<long long>(current_rm_ids.size() + 1), ctx->path, __FILE__, __LINE__);
    return 1;
  }
  if (existing >= 0) {
    current_rm_ids.push_back(static_cast<uint16_t>(existing));
    return 0;
  }
  uint16_t id = static_cast<uint16_t>(CDB_max_rm_id + 1);
  CDB_max_rm_id = id;
  current_rm_ids.push_back(id);
  if (id >= num_rsrc_mgr_ctrl_ptrs) {
    // Grows in steps of 4: id 4 with 4 slots gives 8. The new slots start as null, which the scans
    // read as unused.
    uint32_t n = num_rsrc_mgr_ctrl_ptrs + 4;
    while (n <= id) n += 4;
    auto** t = new rsrc_mgr_ctrl*[n]();
    std::copy(rsrc_mgr_ctrl_ptrs, rsrc_mgr_ctrl_ptrs + num_rsrc_mgr_ctrl_ptrs, t);
    delete[] rsrc_mgr_ctrl_ptrs;
    rsrc_mgr_ctrl_ptrs = t;
    num_rsrc_mgr_ctrl_ptrs = n;
  }

  rsrc_manager_t* def = nullptr;
  // Without this service, or for files from other directories, the manager is entered with little
  // more than its name and id.
  if (defined_here(ctx->load_flags) && svc().get_rm_info) {
    kvq_rminfo_err_t err{};
    int rc = svc().get_rm_info(name.c_str(), &def, &err);
    if (rc != 0) {
      if (svc().log_rm_info_error) svc().log_rm_info_error(rc, &err, name.substr(0, 79).c_str());
      trace(1, "    Cannot load resource manager %s\n        err=%d, errno=%d, errlin=%d, "
               "errpos=%d\n        errnam=%s\n", name.c_str(), rc, err.rre_errno,
            err.rre_error_line, err.rre_error_position,
            err.rre_error_name ? err.rre_error_name : "");
      // Failing to get the details does not refuse the file; the manager goes on as if it had
      // none.
      def = nullptr;
    }
  }

  CDEF_ASSERT(rsrc_mgr_ctrl_ptrs[id] == nullptr, id, 0, 0);
  auto* m = new rsrc_mgr_ctrl();
  m->rm_strings[0] = name;
  if (def) {
    // This also copies pointers into def, which free_rm_info ends below. The strings are therefore
    // copied first and the pointers set again afterwards.
    m->rm = *def;
    if (def->rm_start_cmd) m->rm_strings[1] = def->rm_start_cmd;
    if (def->rm_stop_cmd) m->rm_strings[2] = def->rm_stop_cmd;
    if (def->rm_user_name) m->rm_strings[3] = def->rm_user_name;
    // The condition name is read only when property 0x2 says there is one.
    if ((def->rm_props & 0x2) && def->rm_condition_name) m->rm_strings[4] = def->rm_condition_name;
    if (svc().free_rm_info) svc().free_rm_info(def);
    if (m->rm.rm_props & 0xF4) {
      if (rsrc_mgr_spec_prop_list_tail)
        rsrc_mgr_spec_prop_list_tail->rm_spec_prop_next = m;
      else
        rsrc_mgr_spec_prop_list_head = m;
      rsrc_mgr_spec_prop_list_tail = m;
    }
    if (svc().kvqd_flags) {
      if (m->rm.rm_props & 0x10) *svc().kvqd_flags |= KVQD_REQ_IP_STAT;
      if (m->rm.rm_props & 0xE0) *svc().kvqd_flags |= KVQD_REQ_NODE_STAT;
    }
    if (m->rm.rm_props & 0x2) {
      const std::string& cond = m->rm_strings[4];
      if (cond.find("online") != std::string::npos) m->rm.rm_props |= 0x8;
      struct stat st;
      bool exists = !cond.empty() && stat(cond.c_str(), &st) == 0;
      // Property 0x2 survives only if the condition file exists and its path does not contain
      // "online". A missing file, an empty name or an "online" path clears it.
      if (!(exists && !(m->rm.rm_props & 0x8))) m->rm.rm_props &= ~0x2;
    }
  }
  // These pointers lead into rm_strings, so the strings must not change while the manager is in
  // use.
  m->rm.rm_name = m->rm_strings[0].data();
  // def may already be freed; from here on it is only tested for null and not read.
  m->rm.rm_start_cmd = def ? m->rm_strings[1].data() : nullptr;
  m->rm.rm_stop_cmd = def ? m->rm_strings[2].data() : nullptr;
  m->rm.rm_user_name = def ? m->rm_strings[3].data() : nullptr;
  m->rm.rm_condition_name = def && !m->rm_strings[4].empty() ? m->rm_strings[4].data() : nullptr;
  m->rm.rm_cbID = cbid;
  m->rm.rm_ID = id;
  // -1 stands for no open descriptor, since 0 would be a valid one.
  m->rm_socket = -1;
  m->rm_cmd_output = -1;
  // Entered only once complete, so a lookup by id cannot find a half-built manager.
  rsrc_mgr_ctrl_ptrs[id] = m;
  trace(1, "    Load resource manager %s, ID=%d, Classkey=%d\n        Props=0x%04x, StartTime=%d, "
           "StartCmd=\"%s\", User=%s\n        ConditionName=%s", name.c_str(), id,
        m->rm.rm_classkey, m->rm.rm_props, m->rm.rm_start_time,
        m->rm.rm_start_cmd ? m->rm.rm_start_cmd : "", m->rm.rm_user_name ? m->rm.rm_user_name : "",
        m->rm.rm_condition_name ? m->rm.rm_condition_name : "");
  return 0;
}

// Counts the map sections beforehand: load_rsrc_class reserves room by this number and
// load_class_mgr_map asserts that it is not exceeded.
int count_class_mgr_map(const uint8_t*, size_t, cdef_load_ctx* ctx, uint32_t) {
  ctx->num_cmmaps++;
  return 0;
}

int load_rsrc_class(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t) {
  kvq_resource_class_id_t id = ctx->class_id;
  if (id >= KVQ_NO_CLASS_ID) return 1;
  if (!rsrc_class_ctrl_ptrs) {
    // The first table has at least 32 slots: id 5 gives 32 and id 40 gives 48.
    uint32_t n = id >= 32 ? id + 8u : 32u;
    rsrc_class_ctrl_ptrs = new rsrc_class_ctrl*[n]();
    num_rsrc_class_ctrl_ptrs = n;
  } else if (id >= num_rsrc_class_ctrl_ptrs) {
    uint32_t n = id + 8u;
    auto** t = new rsrc_class_ctrl*[n]();
    std::copy(rsrc_class_ctrl_ptrs, rsrc_class_ctrl_ptrs + num_rsrc_class_ctrl_ptrs, t);
    delete[] rsrc_class_ctrl_ptrs;
    rsrc_class_ctrl_ptrs = t;
    num_rsrc_class_ctrl_ptrs = n;
  }
  // A slot in use is refused, so a reload must empty it before this handler runs.
  if (rsrc_class_ctrl_ptrs[id]) return 1;

  auto* cc = new rsrc_class_ctrl();
  cc->arena = new CdefArena();
  try {
    ClassDecoder(View{sect, len}, cc->arena).run(cc->rc);
  } catch (const Bad&) {
    // A section whose references lead outside their tables: refuse the file.
    log_internal(4, static_cast<long long>(len), ctx->path, __FILE__, __LINE__);
    // cc is not in the table, a ring or a variable class yet, so deleting it and its arena is
    // enough.
    delete cc->arena;
    delete cc;
    return 1;
  }
  // Room is made up front, so adding maps later does not move the earlier ones.
  cc->maps.reserve(ctx->num_cmmaps);
  cc->cdef_checksum = ctx->checksum;
  cc->dsect_size = static_cast<uint32_t>(len);
  // The id given by the load context replaces the one decoded from the section.
  cc->rc.rc_class_id = id;
  if (defined_here(ctx->load_flags)) cc->flags |= RCC_DEFINED_HERE;
  if (ctx->load_flags & CDEF_DIR_LOCAL) cc->flags |= RCC_LOCAL_DIR;
  // -1 means there is no NodeIDs attribute. It must be set before relocate_pattrs, which may store
  // a real id.
  cc->node_ids_attr_id = -1;
  make_class_rh(cc, id);
  // Taken before the built-in actions are added, so file actions can still be told from them.
  cc->num_file_actionsC = cc->rc.rc_num_actionsC;

  rsrc_class_t& rc = cc->rc;
  // The built-in actions go only to global classes that do not opt out and come from an installed
  // or local definition.
  if (is_global(rc) && !(rc.rc_props & kNoQuorumActions) && defined_here(ctx->load_flags)) {
    const rsrc_action_t* p = svc().dflt_act_quorum_change_proposed
                                 ? svc().dflt_act_quorum_change_proposed
                                 : &quorum_actions().proposed;
    const rsrc_action_t* c = svc().dflt_act_quorum_change_complete
                                 ? svc().dflt_act_quorum_change_complete
                                 : &quorum_actions().complete;
    rc.u_rc_actionsC[rc.rc_num_actionsC] = *p;
    // The id becomes the table index. With 3 file actions the built-in ones get ids 3 and 4, and
    // the count becomes 5.
    rc.u_rc_actionsC[rc.rc_num_actionsC].ac_action_id = rc.rc_num_actionsC;
    rc.u_rc_actionsC[rc.rc_num_actionsC + 1] = *c;
    rc.u_rc_actionsC[rc.rc_num_actionsC + 1].ac_action_id = rc.rc_num_actionsC + 1u;
    rc.rc_num_actionsC = static_cast<uint16_t>(rc.rc_num_actionsC + 2);
  }
  trace(1, "    Load resource class %s, ID=%d\n", rc.u_rc_name, id);

  relocate_pattrs(cc, rc.u_rc_pattrsC, rc.rc_num_pattrsC, false);
  relocate_dattrs(cc, rc.u_rc_dattrsC, rc.rc_num_dattrsC, false);
  relocate_pattrs(cc, rc.u_rc_pattrs, rc.rc_num_pattrs, true);
  fill_active_peer_domain(cc);
  relocate_dattrs(cc, rc.u_rc_dattrs, rc.rc_num_dattrs, true);
  // The variety count is a mask width elsewhere in the broker; a file with more is refused.
  if (cc->max_variety > kMaxVarieties) {
    // This test follows the attribute scans that raise max_variety and precedes the change of any
    // global table, so refusing the file needs no undo there.
    log_internal(8, cc->max_variety, ctx->path, __FILE__, __LINE__);
    delete cc->arena;
    delete cc;
    return 1;
  }

  if (id > CDB_max_class_id) CDB_max_class_id = id;
  if (strcmp(rc.u_rc_name, "ZRQ.PeerDomain") == 0) PD_class_id = id;
  rsrc_class_ctrl_ptrs[id] = cc;
  if (is_global(rc)) CDB_number_global_classes++;
  // A reload replaces a class that was already counted.
  if (!(ctx->load_flags & CDEF_RELOAD)) CDB_number_classes++;
  return 0;
}

int load_rsrc_variable_class(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t) {
  if (len < kVarClassSize) {
    log_internal(4, static_cast<long long>(len), ctx->path, __FILE__, __LINE__);
    return 1;
  }
  uint32_t count = load_u32(sect + rvc::var_count, host_order());
  if (count == 0) return 0;
  uint32_t tbl = load_u32(sect + rvc::string_tbl_size, host_order());
  uint32_t noff = load_u32(sect + rvc::name, host_order());
  uint32_t coff = load_u32(sect + rvc::compat_name, host_order());
  size_t avail = len - kVarClassSize;
  // tbl is tested before avail - tbl is formed. With 40 bytes available and a table of 20, at most
  // 5 ids fit.
  if (tbl > avail || count > (avail - tbl) / 4 || noff >= tbl || (coff != kAbsent && coff >= tbl)) {
    log_internal(4, static_cast<long long>(len), ctx->path, __FILE__, __LINE__);
    return 1;
  }
  // A file without a class, or naming an attribute it does not have, is refused rather than
  // asserted on: the bytes come from a file, not from the broker's own bookkeeping.
  rsrc_class_ctrl* cc = ctx->class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[ctx->class_id] : nullptr;
  if (!cc) {
    log_internal(10, ctx->class_id, ctx->path, __FILE__, __LINE__);
    return 1;
  }
  // Check every id before linking any, so a bad file leaves nothing half-linked.
  const uint8_t* ids = sect + kVarClassSize + tbl;
  for (uint32_t i = 0; i < count; i++) {
    // Bit 0x8000 selects the class table and the rest is the index: 0x8002 is class attribute 2,
    // 0x0002 resource attribute 2.
    uint16_t v = static_cast<uint16_t>(load_u32(ids + 4 * i, host_order()) & 0xFFFF);
    bool cls = v & 0x8000;
    uint16_t idx = v & 0x7FFF;
    uint16_t n = cls ? cc->rc.rc_num_dattrsC : cc->rc.rc_num_dattrs;
    if (idx >= n) {
      log_internal(7, v, ctx->path, __FILE__, __LINE__);
      return 1;
    }
  }
  auto* vc = new rsrc_variable_class_t();
  vc->rvc_cb_ID = load_u32(sect + rvc::cb_ID, host_order());
  vc->rvc_obsv_interval = load_u16(sect + rvc::obsv_interval, host_order());
  vc->rvc_report_interval = load_u16(sect + rvc::report_interval, host_order());
  vc->rvc_string_tbl_size = tbl;
  // The extra zero byte ends the last string even if the file's table lacks a terminator.
  vc->rvc_strings = new char[tbl + 1]();
  memcpy(vc->rvc_strings, sect + kVarClassSize, tbl);
  vc->u_rvc_name = vc->rvc_strings + noff;
  vc->u_rvc_compat_name = coff == kAbsent ? nullptr : vc->rvc_strings + coff;
  for (uint32_t i = 0; i < count; i++) {
    uint16_t v = static_cast<uint16_t>(load_u32(ids + 4 * i, host_order()) & 0xFFFF);
    rsrc_dattr_t* t = (v & 0x8000) ? cc->rc.u_rc_dattrsC : cc->rc.u_rc_dattrs;
    rsrc_dattr_t& d = t[v & 0x7FFF];
    if (d.u_ra_vclass) {
      // An attribute listed twice keeps its first variable class.
      continue;
    }
    d.u_ra_vclass = vc;
    // Counts links made, not ids listed, because drop_vclass counts down once per linked
    // attribute.
    vc->rvc_var_count++;
  }
  trace(1, "    Load resource var class %s, compat name %s, var count %d, obsv interval %d, "
           "reporting interval %d\n", vc->u_rvc_name,
        vc->u_rvc_compat_name ? vc->u_rvc_compat_name : "No_compat_name", vc->rvc_var_count,
        vc->rvc_obsv_interval, vc->rvc_report_interval);
  // All the listed attributes already had a variable class, so nothing points at this one and it
  // is freed here.
  if (vc->rvc_var_count == 0) {
    delete[] vc->rvc_strings;
    delete vc;
    return 0;
  }
  if (svc().init_obsv_lists) svc().init_obsv_lists(vc);
  return 0;
}

// Records which manager and key range a class maps to and, if the range fits the local manager,
// makes that manager its owner. A short section or unknown manager index is logged and skipped
// with 0; a missing class returns 1.
int load_class_mgr_map(const uint8_t* sect, size_t len, cdef_load_ctx* ctx, uint32_t) {
  if (len < kCmmapSize) {
    log_internal(4, static_cast<long long>(len), ctx->path, __FILE__, __LINE__);
    return 0;
  }
  uint16_t rmidx = load_u16(sect + rcm::rm_ID, host_order());
  if (rmidx >= current_rm_ids.size()) {
    log_internal(6, rmidx, ctx->path, __FILE__, __LINE__);
    return 0;
  }
  kvq_resource_class_id_t id = ctx->class_id;
  rsrc_class_ctrl* cc = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  if (!cc) {
    log_internal(10, id, ctx->path, __FILE__, __LINE__);
    return 1;
  }
  CDEF_ASSERT(cc->maps.size() < ctx->num_cmmaps, id, 0, 0);
  uint16_t rm_id = current_rm_ids[rmidx];
  uint16_t first = load_u16(sect + rcm::first_key, host_order());
  uint16_t last = load_u16(sect + rcm::last_key, host_order());
  // Kept even when the class is not bound here, so maps lists the ranges for other keys too.
  cc->maps.push_back({id, rm_id, first, last});
  cc->num_maps = static_cast<uint16_t>(cc->maps.size());
  trace(1, "    Load class to manager map: classID=%d,rmID=%d,1st=%d,last=%d\n", id, rm_id, first, last);
  rsrc_mgr_ctrl* m = rm_id < num_rsrc_mgr_ctrl_ptrs ? rsrc_mgr_ctrl_ptrs[rm_id] : nullptr;
  CDEF_ASSERT(m != nullptr, id, rm_id, 0);

  uint16_t key = m->rm.rm_classkey;
  // Both ends of the range count: keys 1 to 10 bind a manager with key 10 but not 11. An unbound
  // class keeps flag 0x4 in its handle.
  if (!defined_here(ctx->load_flags) || key < first || key > last) return 0;
  if (cc->owner) {  // a second map of the file binding the class locally: keep the first
    log_internal(9, rm_id, ctx->path, __FILE__, __LINE__);
    return 0;
  }
  cc->owner = m;
  if (!m->rm_class_list) {
    m->rm_class_list = cc;
    cc->next = cc->prev = cc;
  } else {
    // Inserts before the head, which is the end of the ring: A, B and a new C give A, B, C with A
    // still first.
    rsrc_class_ctrl* head = m->rm_class_list;
    cc->prev = head->prev;
    cc->next = head;
    head->prev->next = cc;
    head->prev = cc;
  }
  set_rh_flag4(cc, false);
  uint32_t soff = load_u32(sect + rcm::strings, host_order());
  uint32_t moff = load_u32(sect + rcm::msg_file, host_order());
  cc->msg_catalog.clear();
  // soff is checked before len - soff is formed. The file name offset counts from the strings, not
  // from the section start.
  if (soff != kAbsent && moff != kAbsent && soff <= len && moff < len - soff) {
    const char* s = reinterpret_cast<const char*>(sect + soff + moff);
    // strnlen stops at the section end, so a name without a terminator cannot read past it.
    cc->msg_catalog.assign(s, strnlen(s, len - soff - moff));
  }
  cc->msg_set = load_u16(sect + rcm::dscr_msg_set, host_order());
  if (cc->flags & RCC_COUNTERS) m->rm_flags |= RMC_SHM_COUNTERS;
  if (is_global(cc->rc)) {
    m->rm_flags |= RMC_GLOBAL_CLASS;
    // Serving a single global class is enough to set the manager's idle time to 0.
    m->rm.rm_idle_time = 0;
  }
  if ((cc->rc.rc_props & MtypDivided) && svc().acl_is_supported_class &&
      svc().acl_is_supported_class(cc->rc.u_rc_name))
    cc->flags |= RCC_RSRC_ACLS;
  trace(1, "        Class %s mapped to RM %s, catalog=%s, msg_set=%d\n", cc->rc.u_rc_name,
        m->rm.rm_name, cc->msg_catalog.c_str(), cc->msg_set);
  return 0;
}

// ---- Lookups --------------------------------------------------------------------------------

int cdbi_get_rm_id(const char* name) {
  // -1 covers a null name, an empty table and an unknown name alike.
  if (!name || CDB_max_rm_id == 0xFFFF) return -1;
  for (uint32_t i = 0; i <= CDB_max_rm_id && i < num_rsrc_mgr_ctrl_ptrs; i++) {
    rsrc_mgr_ctrl* m = rsrc_mgr_ctrl_ptrs[i];
    if (m && m->rm_strings[0] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {
// Unlike the section handlers, which refuse a bad file, the lookups treat an unknown class id as a
// broker error and assert.
rsrc_class_ctrl* class_or_assert(kvq_resource_class_id_t id) {
  rsrc_class_ctrl* cc = id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[id] : nullptr;
  CDEF_ASSERT(cc != nullptr, id, 0, 0);
  return cc;
}
// One search serves all record types: the member pointer says which field holds the name. An empty
// table may be null, since the loop then does not run.
template <typename T>
T* find_named(T* t, uint32_t n, const char* name, char* T::*field) {
  for (uint32_t i = 0; i < n; i++)
    if (strcmp(t[i].*field, name) == 0) return &t[i];
  return nullptr;
}
}  // namespace

// 'P' searches the class attributes and 'p' the resource ones. For 'p' the file's attributes come
// first, so they win over a built-in one of the same name.
rsrc_pattr_t* cdbi_get_pattr_p(kvq_resource_class_id_t id, const char* name, char kind) {
  rsrc_class_ctrl* cc = class_or_assert(id);
  if (kind == 'P') return find_named(cc->rc.u_rc_pattrsC, cc->rc.rc_num_pattrsC, name, &rsrc_pattr_t::u_ra_name);
  CDEF_ASSERT(kind == 'p', id, static_cast<uint32_t>(kind), 0);
  if (rsrc_pattr_t* p = find_named(cc->rc.u_rc_pattrs, cc->rc.rc_num_pattrs, name, &rsrc_pattr_t::u_ra_name))
    return p;
  // node_name_list has a name only when NodeIDs was found, so the id is tested before strcmp.
  if (cc->node_ids_attr_id != -1 && strcmp(name, cc->node_name_list.u_ra_name) == 0)
    return &cc->node_name_list;
  if (strcmp(name, cc->active_peer_domain.u_ra_name) == 0) return &cc->active_peer_domain;
  return nullptr;
}

rsrc_dattr_t* cdbi_get_dattr_p(kvq_resource_class_id_t id, const char* name, char kind) {
  rsrc_class_ctrl* cc = class_or_assert(id);
  if (kind == 'D') return find_named(cc->rc.u_rc_dattrsC, cc->rc.rc_num_dattrsC, name, &rsrc_dattr_t::u_ra_name);
  CDEF_ASSERT(kind == 'd', id, static_cast<uint32_t>(kind), 0);
  return find_named(cc->rc.u_rc_dattrs, cc->rc.rc_num_dattrs, name, &rsrc_dattr_t::u_ra_name);
}

// 'c' also finds the built-in quorum actions, because they sit in the class table and are counted
// there.
rsrc_action_t* cdbi_get_action_p(kvq_resource_class_id_t id, const char* name, char kind) {
  rsrc_class_ctrl* cc = class_or_assert(id);
  if (kind == 'c') return find_named(cc->rc.u_rc_actionsC, cc->rc.rc_num_actionsC, name, &rsrc_action_t::u_ac_name);
  CDEF_ASSERT(kind == 'r', id, static_cast<uint32_t>(kind), 0);
  return find_named(cc->rc.u_rc_actions, cc->rc.rc_num_actions, name, &rsrc_action_t::u_ac_name);
}

int cdbi_attr_is_locator(kvq_resource_class_id_t id, kvq_attribute_id_t attr_id) {
  rsrc_class_ctrl* cc = class_or_assert(id);
  // 0xFFFF means the class has no locator, so it must not be compared as an id.
  return cc->rc.rc_locator != 0xFFFF && attr_id == static_cast<kvq_attribute_id_t>(cc->rc.rc_locator);
}

// Returns the index of the first field with that name, or -1 if there is none or an argument is
// null.
int cdbi_get_sd_field_id(const sd_def_t* sd, const char* name) {
  if (!sd || !name) return -1;
  for (uint32_t i = 0; i < sd->sd_count; i++)
    if (sd->sd_fields[i].u_sd_field_name && strcmp(sd->sd_fields[i].u_sd_field_name, name) == 0)
      return static_cast<int>(i);
  return -1;
}

void mk_sorted_rsrc_class_list() {
  delete[] sorted_rsrc_class_ctrl_ptrs;
  // The extra slot leaves a null after the last class.
  sorted_rsrc_class_ctrl_ptrs = new rsrc_class_ctrl*[CDB_number_classes + 1]();
  uint32_t n = 0;
  for (uint32_t i = 0; i < num_rsrc_class_ctrl_ptrs; i++) {
    if (!rsrc_class_ctrl_ptrs[i]) continue;
    // Stops before the array could overflow if the class count and the table disagree.
    CDEF_ASSERT(n < CDB_number_classes, n, CDB_number_classes, 0);
    sorted_rsrc_class_ctrl_ptrs[n++] = rsrc_class_ctrl_ptrs[i];
  }
  std::sort(sorted_rsrc_class_ctrl_ptrs, sorted_rsrc_class_ctrl_ptrs + n,
            [](const rsrc_class_ctrl* a, const rsrc_class_ctrl* b) {
              return strcmp(a->rc.u_rc_name, b->rc.u_rc_name) < 0;
            });
  trace(1, "Sorted resource class names\n");
  for (uint32_t i = 0; i < n; i++) trace(1, "\t%s\n", sorted_rsrc_class_ctrl_ptrs[i]->rc.u_rc_name);
}

// Without a callback no class counts as busy.
int check_class_busy(rsrc_class_ctrl* cc) {
  return svc().class_busy ? svc().class_busy(cc) : 0;
}

// Hands the run-time state of a replaced class to its successor and then frees the old control.
// The two kept flags are added to those the new class already has.
void copy_and_free_cct(rsrc_class_ctrl* to, rsrc_class_ctrl* from) {
  to->flags |= from->flags & (RCC_KEEP_2 | RCC_KEEP_4);
  if (svc().move_runtime) svc().move_runtime(to, from);
  // A tree inside run-time state that stayed with `from` is freed with it: not taken over.
  if (!from->rt) to->rh_tree = from->rh_tree;
  from->rh_tree = nullptr;
  // Does not clear a table slot, so the caller must already have taken `from` out of
  // rsrc_class_ctrl_ptrs.
  free_class_ctrl(from);
}


