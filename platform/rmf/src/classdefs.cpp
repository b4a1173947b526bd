// The manager's class file and class definitions. The broker's reader keeps what it loads in
// process-wide tables; a manager copies out the few facts it needs and empties them again at
// once, under one lock, so nothing of the reader's state outlives a call.
#include <cerrno>
#include <cstring>

#include "vn/cdef.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/rmf_classdefs.h"
#include "vn/tr.h"

namespace vorn_rmf {

namespace {

// The mutex is built on first use, which C++ makes thread-safe. readDefinition holds it from the
// first reset to the last, because the reader's tables belong to the whole process.
std::mutex& reader_lock() {
  static std::mutex m;
  return m;
}

// The reader's messages go to the framework's trace, never to the broker's log.
void quiet_reader() {
  // A plain flag is enough here: the only caller, readDefinition, already holds reader_lock().
  static bool done = false;
  if (done) return;
  done = true;
  cdef_services s{};
  s.log_err = [](int msgno, const char* text, const cu_error_arg_t*, uint32_t, const char*, int) {
    tr_record_printf_1("_RMF", "class definition: message %d %s", msgno, text ? text : "");
  };
  s.trace = [](int, const char* text) { tr_record_printf_1("_RMF", "%s", text ? text : ""); };
  s.trace_level = []() { return 0; };
  cdef_set_services(s);
}

// Appends to out, so the caller clears it first. A null array adds nothing whatever its count
// says, and a null name becomes an empty one.
void copy_pattrs(const rsrc_pattr_t* a, uint16_t n, std::vector<RMAttrInfo>& out) {
  for (uint16_t i = 0; a && i < n; ++i)
    out.push_back({a[i].u_ra_name ? a[i].u_ra_name : "", a[i].ra_attr_id, a[i].ra_data_type, a[i].ra_props, 0});
}
void copy_dattrs(const rsrc_dattr_t* a, uint16_t n, std::vector<RMAttrInfo>& out) {
  for (uint16_t i = 0; a && i < n; ++i)
    out.push_back({a[i].u_ra_name ? a[i].u_ra_name : "", a[i].ra_attr_id, a[i].ra_data_type, a[i].ra_props,
                   a[i].ra_var_type, a[i].u_ra_vclass != nullptr});
}

// Guards names that become part of a path: "a/b", "..", an empty name and anything over 255 bytes
// are refused.
bool safe_name(const std::string& n) {
  return !n.empty() && n.size() < 256 && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

// Upper case picks the class attributes, lower case the resource ones; a kind other than P, D or p
// falls through to the dynamic resource list. The result points into this object's vector, so it
// lasts only as long as that vector is unchanged.
const RMAttrInfo* RMClassInfo::attr(char kind, int32_t id) const {
  const std::vector<RMAttrInfo>* v = kind == 'P' ? &pclass : kind == 'D' ? &dclass : kind == 'p' ? &pres : &dres;
  for (const RMAttrInfo& a : *v)
    if (a.id == id) return &a;
  return nullptr;
}

// Returns an empty string on success, else the reason. Both failures return before out is written,
// so the caller's record is then untouched.
std::string RMClassCatalog::readDefinition(const std::string& path, uint16_t classId, RMClassInfo& out) {
  std::lock_guard<std::mutex> g(reader_lock());
  quiet_reader();
  cdef_reset_all();
  if (read_reloc_cdef(path.c_str(), classId, CDEF_DIR_INSTALLED) != 0) {
    cdef_reset_all();
    return "the definition cannot be read";
  }
  // The table is indexed by class id, so the bound is checked before the slot is read; an empty
  // slot counts as a failure too.
  rsrc_class_ctrl* cc = classId < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[classId] : nullptr;
  if (!cc) {
    cdef_reset_all();
    return "the definition holds no class with that id";
  }
  out.name = cc->rc.u_rc_name ? cc->rc.u_rc_name : "";
  out.id = classId;
  out.props = cc->rc.rc_props;
  out.pclass.clear();
  out.dclass.clear();
  out.pres.clear();
  out.dres.clear();
  copy_pattrs(cc->rc.u_rc_pattrsC, cc->rc.rc_num_pattrsC, out.pclass);
  copy_dattrs(cc->rc.u_rc_dattrsC, cc->rc.rc_num_dattrsC, out.dclass);
  copy_pattrs(cc->rc.u_rc_pattrs, cc->rc.rc_num_pattrs, out.pres);
  copy_dattrs(cc->rc.u_rc_dattrs, cc->rc.rc_num_dattrs, out.dres);
  out.has_cdef = true;
  out.checksum = cc->cdef_checksum;
  // Only after the last use of cc, which points into the tables emptied here.
  cdef_reset_all();
  return "";
}

// The old list goes first, so a failed load leaves the catalog empty and earlier find() results
// dangling. A class without a usable definition does not fail the load: it is kept with its id and
// name alone.
std::string RMClassCatalog::load(const std::string& rmName) {
  classes_.clear();
  if (!safe_name(rmName)) return "manager name is not a file name";
  std::vector<uint8_t> bytes;
  std::string path = vn::root_path("/var/vn/cfg/vq." + rmName + ".cdb");
  int rc = vn::read_file(path, bytes, 1 << 20);
  if (rc != 0) return std::string("cannot read ") + path + ": " + strerror(rc);
  wire::Cdb cdb;
  std::string why = wire::parse_cdb(bytes, cdb);
  if (!why.empty()) return path + ": " + why;
  for (const wire::CdbClass& c : cdb.classes) {
    RMClassInfo info;
    info.id = c.id;
    info.name = c.name;
    if (safe_name(c.name)) {
      // Bit 0: the class came from the local definitions; fetched ones are the last resort.
      const char* dirs[] = {(c.flags & 1) ? "/var/vn/IW/cfg/rmdefs/" : "/usr/sbin/vorn/cfg/rmdefs/",
                            "/var/vn/IW/cfg/rmdefs.rem/"};
      // With bit 0 set, class X is tried as /var/vn/IW/cfg/rmdefs/X.cdef, then under rmdefs.rem.
      // The lookup goes by id, so the name is compared as well, and a mismatch moves on to the
      // next directory.
      for (const char* d : dirs) {
        RMClassInfo got;
        if (readDefinition(vn::root_path(std::string(d) + c.name + ".cdef"), c.id, got).empty() &&
            got.name == c.name) {
          info = std::move(got);
          break;
        }
      }
    }
    if (!info.has_cdef) tr_record_printf_1("_RMF", "class %s: no readable definition", c.name.c_str());
    // A definition newer than the class file (a reload in progress) is used and traced.
    info.checksum_differs = info.has_cdef && info.checksum != c.checksum;
    if (info.checksum_differs)
      tr_record_printf_1("_RMF", "class %s: definition checksum 0x%08x, class file 0x%08x", c.name.c_str(),
                         info.checksum, c.checksum);
    classes_.push_back(std::move(info));
  }
  return "";
}

// Null when no class matches; otherwise the pointer is good until the next load().
const RMClassInfo* RMClassCatalog::find(const std::string& name) const {
  for (const RMClassInfo& c : classes_)
    if (c.name == name) return &c;
  return nullptr;
}

const RMClassInfo* RMClassCatalog::find(uint16_t id) const {
  for (const RMClassInfo& c : classes_)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace vorn_rmf
