// The class ZRQ.FileSystem: attribute tables, registry tables, the class and resource control
// points, the harvest that keeps the resources in step with the partitions, and the state
// operations that mount and unmount.
#include <langinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

#include "vn/cu_msg.h"
#include "volume_rm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace volume {

namespace {

// Keeps one resource per recognised file system and mounts or unmounts it on request. The class
// constructor opens the registry tables, makes a control point for each stored row and runs the
// first harvest, which compares partitions with rows by device, then adds, deletes and updates,
// and schedules the next run. Probe results go from FsAttrs through probeValues into a row of
// resTable_, and clients are answered from that row, while dynamic values are worked out anew for
// each report. Texts on their way into a row are borrowed from FsAttrs; values read out of a row
// belong to RowValues, which frees them.
constexpr uint32_t kRO = 0x20;
// Variety masks in the layout has_variety reads: variety v is bit v % 8 of byte v / 8. Here 0xFE
// sets varieties 1 to 7 and the 0x01 of the next byte sets 8; likewise 0x48 in V36 is bits 3 and
// 6.
#define V1_8 {0xFE, 0x01, 0, 0, 0, 0, 0, 0}
#define V4_8 {0xF0, 0x01, 0, 0, 0, 0, 0, 0}
#define V1245 {0x36, 0, 0, 0, 0, 0, 0, 0}
#define V14 {0x12, 0, 0, 0, 0, 0, 0, 0}
#define V25 {0x24, 0, 0, 0, 0, 0, 0, 0}
#define V367 {0xC8, 0, 0, 0, 0, 0, 0, 0}
#define V36 {0x48, 0, 0, 0, 0, 0, 0, 0}

const vn_value_t kDefVariety = {.val_int64 = 1};


// The handle is borrowed, not copied, so it must live until the call that takes the parameter is
// over. The cast only fits the union's member type.
cu_expr_param_t handle_param(const vn_resource_handle_t* h) {
  cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
  p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(h);
  return p;
}

// Rests on the order of the type enumeration: from VN_CHAR_PTR on, values are held by pointer.
// free_values hands whatever passes this test to free.
bool is_pointer(vn_data_type_t t) { return t >= VN_CHAR_PTR; }

// Frees one block per pointer value and nothing inside it. A null pointer needs no test, as free
// ignores it.
void free_values(vn_data_type_t* types, vn_value_t* vals, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (is_pointer(types[i])) free(vals[i].ptr_void);
}

// Null reads as "", so a null column and an empty text compare equal in changed().
const char* text_of(const vn_value_t& v) { return v.ptr_char ? v.ptr_char : ""; }

// The values a client sees of one resource row, read in one call; pointer values freed at the end.
struct RowValues {
  // cols, types and vals run in parallel: index k in each belongs to the k-th id given to want().
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  RowValues() = default;
  // A copy would free the same pointers a second time.
  RowValues(const RowValues&) = delete;
  ~RowValues() { free_values(types.data(), vals.data(), uint32_t(vals.size())); }
  // Call it once, before byKey or byRow. A second call would append to cols and overwrite values
  // already read without freeing them.
  void want(const std::vector<int32_t>& ids) {
    for (int32_t id : ids) cols.push_back(persResAttrs[id].pName);
    types.assign(cols.size(), VN_UNKNOWN);
    vals.assign(cols.size(), vn_value_t{});
  }
  void byKey(RMBaseTable* t, const vn_resource_handle_t* h) {
    t->getValuesByKey(h, VN_RSRC_HANDLE_PTR, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  }
  void byRow(RMBaseTable* t, uint32_t row) {
    t->getValues(row, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  }
};

// Wanting every id in order makes vals[id] the value of attribute id, which the update step of
// harvest relies on.
std::vector<int32_t> all_ids() {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < kNumPers; ++i) v.push_back(i);
  return v;
}

// Borrows the text: s must outlive the value and whatever list it is put in, so never pass a
// temporary string.
rm_attribute_value text_value(int32_t id, const std::string& s) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = VN_CHAR_PTR;
  v.rm_value.ptr_char = const_cast<char*>(s.c_str());
  return v;
}
// Serves VN_INT32 too: a signed number travels as its bits, -1 as 0xFFFFFFFF, and reads back as -1
// through val_int32.
rm_attribute_value u32_value(int32_t id, vn_data_type_t t, uint32_t x) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = t;
  v.rm_value.val_uint32 = x;
  return v;
}
rm_attribute_value u64_value(int32_t id, uint64_t x) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = VN_UINT64;
  v.rm_value.val_uint64 = x;
  return v;
}

// A probed value differs from the row's (`updatePra`).
bool changed(int32_t id, const vn_value_t& row, const rm_attribute_value& v) {
  switch (id) {
    // Set once by addResource and not among the probed values, so there is nothing to compare.
    case kResourceHandle:
    case kNodeIDs:
      return false;
    // An empty probe does not erase these three: a row with "/data" and a probe of "" counts as
    // unchanged, so the resource keeps its last known name, mount point and device.
    case kName:
    case kMountPoint:
    case kDev:
      return v.rm_value.ptr_char && *v.rm_value.ptr_char && strcmp(text_of(row), v.rm_value.ptr_char) != 0;
    // The one 64-bit number. Compared through val_uint32, two sizes that differ by a multiple of
    // 2^32 KiB would look equal.
    case kSize:
      return row.val_uint64 != v.rm_value.val_uint64;
  }
  // For the other texts an empty probe is a value like any other: "clean" in the row and "" from
  // the probe is a change.
  if (persResAttrs[id].dataType == VN_CHAR_PTR) return strcmp(text_of(row), v.rm_value.ptr_char ? v.rm_value.ptr_char : "") != 0;
  return row.val_uint32 != v.rm_value.val_uint32;
}

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  // Nothing is formatted while this trace category is off.
  if (!pTrace || !pTrace->isOn(1, 1)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Cuts the text at 1023 characters, so a long device or directory name cannot overrun buf.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", because a percent sign in a device name would otherwise
  // be read as a format.
  pTrace->recordString(1, 1, 0x100, "%s", buf);
}

}  // namespace

// The class has this single persistent attribute, with id 0; that is why the class methods below
// test ids against 0 alone.
const RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", VN_UINT32, nullptr, &kDefVariety, 1, kRO, {0x02, 0, 0, 0, 0, 0, 0, 0}},
};

// The position in this table is the attribute's id, and pName is also its column name in the
// registry. A new entry must stand where its constant says, and the kNumPers checks guard each
// index that comes from a client.
const RMPersAttrDefs persResAttrs[kNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1_8},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x27, V1_8},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, V1_8},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, V4_8},
    {"ResourceType", VN_UINT32, nullptr, nullptr, 0, 0x32, V1_8},
    {"MountPoint", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_8},
    {"MountDir", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_8},
    {"Dev", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_8},
    {"Vfs", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_8},
    {"Log", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1245},
    {"Mount", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1245},
    {"Permissions", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1_8},
    {"Account", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1245},
    {"Type", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V1245},
    {"Size", VN_UINT64, nullptr, nullptr, 0, 0x33, V1_8},
    {"Frag", VN_UINT32, nullptr, nullptr, 0, 0x33, V14},
    {"Nbpi", VN_UINT32, nullptr, nullptr, 0, 0x33, V14},
    {"Compress", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V14},
    {"Bf", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V14},
    {"Ag", VN_UINT32, nullptr, nullptr, 0, 0x33, V14},
    {"AgBlkSize", VN_UINT32, nullptr, nullptr, 0, 0x33, V25},
    {"FsState", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V367},
    {"ErrorsBehavior", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V36},
    {"ReservedBlock", VN_UINT32, nullptr, nullptr, 0, 0x33, V36},
    {"MountCount", VN_UINT32, nullptr, nullptr, 0, 0x33, V36},
    {"MaxMntCount", VN_INT32, nullptr, nullptr, 0, 0x33, V36},
    {"NoDev", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V367},
    {"NoSuid", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, V367},
    {"DumpInterval", VN_UINT32, nullptr, nullptr, 0, 0x33, V367},
    {"FsckPass", VN_UINT32, nullptr, nullptr, 0, 0x33, V367},
    {"BlockSize", VN_UINT32, nullptr, nullptr, 0, 0x33, V367},
    {"ManualMode", VN_UINT32, nullptr, nullptr, 0, 0x31, V4_8},
};

const DynAttrDef dynClassAttrs[kNumDynClass] = {
    {"ResourceDefined", VN_NONE, KVQ_QUANTUM, 0, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {"ResourceUndefined", VN_NONE, KVQ_QUANTUM, 0, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    {"ConfigChanged", VN_NONE, KVQ_QUANTUM, 0, {0x02, 0, 0, 0, 0, 0, 0, 0}},
};

// Dynamic ids are numbered apart from the persistent ones, again by position. The variable type
// matters in startMonitoring: the two quantities follow the client's interval, the states do not.
const DynAttrDef dynResAttrs[kNumDyn] = {
    {"ConfigChanged", VN_UINT32, KVQ_STATE, 0, V1_8},
    {"OpState", VN_UINT32, KVQ_STATE, 1, V1_8},
    {"PercentTotUsed", VN_INT32, KVQ_QUANTITY, 1, V1_8},
    {"PercentINodeUsed", VN_INT32, KVQ_QUANTITY, 1, V1_8},
};

// Variety 8 is bit 0 of byte 1, which V1_8 and V4_8 set and V25 does not. From 64 on the answer is
// false, as the mask ends after eight bytes.
bool has_variety(const uint8_t* varieties, uint32_t v) { return v < 64 && (varieties[v / 8] >> (v % 8)) & 1; }

// ---- Class control point ----------------------------------------------------------------------

FileSystemRccp::FileSystemRccp(const char* className, rm_object_type t, RMVuva* v, Paths paths)
    : RMRccp(className, t, v), paths_(std::move(paths)) {
  // Names the code set of the locale in force now; a later change of locale does not reach the
  // converters opened here.
  const char* codeset = nl_langinfo(CODESET);
  static const char* const kOpenFail[] = {"Iconv - required memory could not be allocated",
                                          "Iconv - some system resource is not available",
                                          "Iconv - invalid arguments ere specified",
                                          "Iconv - conversion between system codeset and UTF-8 is not supported"};
  // Turn 0 opens system to UTF-8, turn 1 the way back.
  for (int dir = 0; dir < 2; ++dir) {
    int rc = cu_iconv_open_1(codeset, dir ? CU_ICONV_FROM_UTF8 : 0, dir ? &itsUtf8ToSysConv : &itsSysToUtf8Conv);
    // Codes 15 to 18 choose the text by rc - 15, so 18 gives the last one. The constructor goes on
    // after a failed open: toUtf8 and toSys return their input unchanged when a conversion fails.
    if (rc >= 15 && rc <= 18) trace("%s", kOpenFail[rc - 15]);
  }
  // Set before the first harvest, which hands paths_ to the table reader and the probes. Dev in
  // the registry is UTF-8, so the device names compared with it have to be as well.
  paths_.toUtf8 = [this](const std::string& s) { return toUtf8(s); };
  tree_ = static_cast<VolumeRMVuva*>(v)->getTree();
  // Tells the catch block whether the tree still has to be unmounted: yes for a failure while the
  // tables are opened, no for one in the harvest.
  bool mounted = false;
  try {
    tree_->mountTree();
    mounted = true;
    classTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/FileSystem/Class", persClassAttrs, 1, "Variety"));
    // Only an empty table gets the default row. A later start finds the row and keeps it, and the
    // readers below count on row 0 being there.
    if (classTable_->getNumRows() == 0) {
      const char* col[] = {"Variety"};
      vn_data_type_t type[] = {VN_UINT32};
      classTable_->addRow(col, &kDefVariety, type, 1);
    }
    // A node in no peer domain ("IW") sees every row, so no selection.
    resTable_.reset(new RMCreateResourceTable(tree_, "/ZRQ/FileSystem/Resources", persResAttrs, kNumPers,
                                              "ResourceHandle", nullptr, 1));
    tree_->unmountTree();
    mounted = false;
    setResourceTable(resTable_.get());  // event registrations' match sets read its rows
    uint32_t n = resTable_->getNumRows();
    for (uint32_t i = 0; i < n; ++i) {
      // The values come back in the order wanted: handle, manual mode, variety. The constructor
      // call takes the last two the other way round.
      RowValues r;
      r.want({kResourceHandle, kManualMode, kVariety});
      r.byRow(resTable_.get(), i);
      if (r.vals[0].ptr_rsrc_handle && !findRcpByHandle(r.vals[0].ptr_rsrc_handle))
        new FileSystemRcp(r.vals[0].ptr_rsrc_handle, this, r.vals[2].val_uint32, r.vals[1].val_uint32);
    }
    // Runs last because it needs both tables and the control points made above: a row without one
    // is neither updated nor deleted.
    harvest(true);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so this block gives back
    // by hand what was opened, then passes the exception on.
    if (mounted) tree_->unmountTree();
    // Withdrawn before the reset below destroys the table, so the base class is not left with a
    // dangling pointer.
    setResourceTable(nullptr);
    classTable_.reset();
    resTable_.reset();
    cu_iconv_close_1(itsSysToUtf8Conv);
    cu_iconv_close_1(itsUtf8ToSysConv);
    throw;
  }
}

FileSystemRccp::~FileSystemRccp() {
  // The table itself goes later, with the members, so the base class must let go of it first.
  setResourceTable(nullptr);
  cu_iconv_close_1(itsSysToUtf8Conv);
  cu_iconv_close_1(itsUtf8ToSysConv);
}

namespace {

// The whole text through one of the class's converters; 17 when the converter is not open.
int convert(cu_iconv_t* h, const std::string& in, std::string& out) {
  if (!h) return CU_ICONV_INVALID;
  // The converter allocates the result and it is freed here. out is assigned only on success, so
  // on failure the caller's string stays as it was.
  char* buf = nullptr;
  size_t len = 0;
  int rc = cu_iconv_str_1(h, 0, in.data(), in.size(), &buf, &len);
  if (rc != CU_ICONV_OK) {
    trace("Conversion of \"%s\" failed (%d)", in.c_str(), rc);
    return rc;
  }
  out.assign(buf, len);
  free(buf);
  return 0;
}

}  // namespace

int FileSystemRccp::convSysToUtf8(const std::string& in, std::string& out) { return convert(itsSysToUtf8Conv, in, out); }
int FileSystemRccp::convUtf8ToSys(const std::string& in, std::string& out) { return convert(itsUtf8ToSysConv, in, out); }

// Falls back to the text as it came, so a name that cannot be converted still gives a usable, if
// unconverted, value and the harvest goes on.
std::string FileSystemRccp::toUtf8(const std::string& s) {
  std::string o;
  return convSysToUtf8(s, o) == 0 ? o : s;
}
std::string FileSystemRccp::toSys(const std::string& s) {
  std::string o;
  return convUtf8ToSys(s, o) == 0 ? o : s;
}

// Without a response the event goes out as a notification, and only when the attribute is being
// monitored.
void FileSystemRccp::reportDynClass(int32_t id) { reportDynAttributeValues(&id, 1, nullptr); }

// The class's dynamic attributes are events: each monitored one reports the number 1.
void FileSystemRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> out;
  uint32_t listed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    // The bits of listed drop repeated ids: {0, 0, 2} reports 0 and 2 once each, provided both are
    // monitored.
    if (id < 0 || id >= kNumDynClass || ((listed >> id) & 1) || !testMonitoringFlag(id)) continue;
    listed |= 1u << id;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = VN_NONE;
    v.rm_value.val_int32 = 1;
    out.push_back(v);
  }
  if (out.empty()) return;
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyDynamicClassAttrsModified(out.data(), uint32_t(out.size()));
}

void FileSystemRccp::startMonitoringClassAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> fresh;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = m[i].rm_attribute_id;
    if (id < 0 || id >= kNumDynClass) {
      cu_error_t* e = pkg_common_error(RM_EBADATTRID, "startMonitoringClassAttrs", nullptr, int(id));
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Quanta are events, never sampled.
    if (!testMonitoringFlag(id)) fresh.push_back(id);
    // Set before the report below, which leaves out ids whose flag is off. The test before it
    // keeps an id that was already monitored from being reported again.
    setMonitoringFlag(id);
  }
  reportDynAttributeValues(fresh.data(), uint32_t(fresh.size()), rsp);
  rsp->complete();
}

void FileSystemRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> fresh;
  for (uint32_t i = 0; i < n; ++i) {
    // A wrong id gets its own error and the rest of the request is still served.
    if (ids[i] != 0) {
      cu_error_t* e = pkg_common_error(RM_EBADATTRID, "enablePersClassAttrsNotification", nullptr, int(ids[i]));
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    if (!testNotificationFlag(0)) fresh.push_back(0);
    // A second 0 in the same request finds the flag set, so Variety is reported once.
    setNotificationFlag(0);
  }
  reportPersAttributeValues(fresh.data(), uint32_t(fresh.size()), rsp);
  rsp->complete();
}

void FileSystemRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  bool want = false;
  // With one attribute the whole list comes down to a yes or no: is id 0 in it and is its
  // notification on?
  for (uint32_t i = 0; i < n; ++i) want = want || (ids[i] == 0 && testNotificationFlag(0));
  if (!want) return;
  const char* col[] = {"Variety"};
  vn_data_type_t type;
  vn_value_t val{};
  classTable_->getValues(0, col, 1, &type, &val);
  rm_attribute_value v = u32_value(0, VN_UINT32, val.val_uint32);
  if (rsp) rsp->addValues(&v, 1);
  else notifyPersistentClassAttrsModified(&v, 1);
}

void FileSystemRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  // No select string means that no row is filtered out.
  rsp->addSelected(resTable_.get(), nullptr);
  rsp->complete();
}

void FileSystemRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  rsp->addSelected(resTable_.get(), select);
  rsp->complete();
}

void FileSystemRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h,
                                             uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // A handle is valid when it has a control point; the table is not read. Each handle gets one
    // result, in the order given.
    if (findRcpByHandle(&h[i])) {
      rsp->addResult(&h[i], nullptr);
      continue;
    }
    cu_error_t* e = pkg_common_error(RM_ENORSRC, "validateResourceHandles", nullptr);
    rsp->addResult(&h[i], e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

void FileSystemRccp::refreshConfig(RMSimpleResponse* rsp) {
  // false, because the daily run is already scheduled and a refresh must not start a second chain.
  // The answer waits until the harvest is done, including one already running on another thread.
  harvest(false);
  rsp->respond(nullptr);
}

void FileSystemRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  // Each id is answered on its own: {0, 5, 0} gives the value, a bad id error and a repeated
  // error.
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (ids[i] != 0) e = pkg_common_error(RM_EBADATTRID, "getClassAttributeValues", nullptr, int(ids[i]));
    else if (seen) e = pkg_error(RM_EREPEATED, 7, "getClassAttributeValues", nullptr, "Variety");
    if (e) {
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    seen = true;
    try {
      const char* col[] = {"Variety"};
      vn_data_type_t type;
      vn_value_t val{};
      classTable_->getValues(0, col, 1, &type, &val);
      rm_attribute_value v = u32_value(0, VN_UINT32, val.val_uint32);
      rsp->addValues(&v, 1);
    } catch (const std::exception& ex) {
      cu_error_t* err = RMMapExceptionToError(ex);
      rsp->addError(ids[i], err);
      cu_rel_error_1(err);
    }
  }
  rsp->complete();
}

// Nothing can be set here: the first 0 is answered as read-only, a further 0 as repeated, and
// another id as bad. Each error is released once it has been handed to the response.
void FileSystemRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  bool seen = false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    if (id != 0) e = pkg_common_error(RM_EBADATTRID, "setClassAttributeValues", nullptr, int(id));
    else if (seen) e = pkg_error(RM_EREPEATED, 7, "setClassAttributeValues", nullptr, "Variety");
    else e = pkg_common_error(RM_EREADONLY, "setClassAttributeValues", nullptr, "Variety");
    if (id == 0) seen = true;
    rsp->respond(id, e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

// ---- Harvest --------------------------------------------------------------------------------

std::vector<rm_attribute_value> FileSystemRccp::probeValues(const FsAttrs& a, bool isNew) {
  // The texts point into a, which must therefore outlive the returned list. The resource takes its
  // name from the mount point.
  std::vector<rm_attribute_value> v = {text_value(kName, a.mountPoint), text_value(kMountPoint, a.mountPoint),
                                       text_value(kDev, a.dev), text_value(kVfs, a.type),
                                       text_value(kFsState, a.state)};
  // Only ext superblocks give these four; leaving them out keeps zeros from being written for a
  // reiserfs.
  if (a.ext) {
    v.push_back(text_value(kErrorsBehavior, a.errors));
    v.push_back(u32_value(kReservedBlock, VN_UINT32, a.reserved));
    v.push_back(u32_value(kMountCount, VN_UINT32, a.mountCount));
    v.push_back(u32_value(kMaxMntCount, VN_INT32, uint32_t(a.maxMountCount)));
  }
  v.push_back(u32_value(kDumpInterval, VN_UINT32, uint32_t(a.dump)));
  v.push_back(u32_value(kFsckPass, VN_UINT32, uint32_t(a.pass)));
  v.push_back(text_value(kMountDir, a.mountDir));
  v.push_back(text_value(kPermissions, a.perms));
  v.push_back(text_value(kNoDev, a.noDev));
  v.push_back(text_value(kNoSuid, a.noSuid));
  // An unmounted file system has no space figures, so a later harvest leaves the last known size
  // in the row. A new row, or any row at the first harvest, gets 0 instead.
  if (a.mounted || isNew || firstHarvest_) {
    v.push_back(u64_value(kSize, a.mounted ? a.sizeKiB : 0));
    v.push_back(u32_value(kBlockSize, VN_UINT32, a.mounted ? a.blockSize : 0));
  }
  v.push_back(u32_value(kResourceType, VN_UINT32, 1));
  v.push_back(u32_value(kVariety, VN_UINT32, kHarvestVariety));
  return v;
}

// Checks the whole value list before it creates anything, then makes the control point, the row,
// the saved mount data and the event, in that order. A failure is traced or dropped but not
// thrown, except for lack of memory, so one partition does not stop the harvest.
void FileSystemRccp::addResource(const FsAttrs& a, bool isNew) {
  std::vector<rm_attribute_value> vals = probeValues(a, isNew);
  std::set<int32_t> seen;
  cu_error_t* e = nullptr;
  for (const rm_attribute_value& v : vals) {
    if (v.rm_attribute_id < 0 || v.rm_attribute_id >= kNumPers) e = pkg_error(RM_EATTRNOTVALID, 1, "addResources", nullptr);
    else if (!seen.insert(v.rm_attribute_id).second)
      e = pkg_error(RM_EATTRNOTVALID, 7, "addResources", nullptr, persResAttrs[v.rm_attribute_id].pName);
    else if (v.rm_data_type != persResAttrs[v.rm_attribute_id].dataType)
      e = pkg_error(0x18005, 8, "addResources", nullptr, persResAttrs[v.rm_attribute_id].pName);
    if (e) break;
  }
  // Looks for the Name entry, not its text: an empty name passes.
  if (!e && !seen.count(kName)) e = pkg_error(RM_EREQUIRED, 14, "addResources", nullptr, "Name");
  if (e) {
    cu_rel_error_1(e);
    return;
  }
  uint64_t node = getVuva()->getNodeId();
  // Room for the array header and one element, this node's id. The block stays ours: both ways out
  // after addRow free it.
  vn_array_t* ids = static_cast<vn_array_t*>(calloc(1, sizeof(vn_array_t) + sizeof(vn_value_t)));
  if (!ids) throw vorn_base::CNoMemory();
  ids->element_count = 1;
  ids->elements[0].val_uint64 = node;
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  // These three come first and probeValues yields none of them, so no column is named twice.
  std::vector<const char*> cols = {"ResourceHandle", "NodeIDs", "ManualMode"};
  std::vector<vn_data_type_t> types = {VN_RSRC_HANDLE_PTR, VN_UINT64_ARRAY, VN_UINT32};
  std::vector<vn_value_t> data(3);
  data[0].ptr_rsrc_handle = &h;
  data[1].ptr_array = ids;
  data[2].val_uint32 = 0;
  for (const rm_attribute_value& v : vals) {
    cols.push_back(persResAttrs[v.rm_attribute_id].pName);
    types.push_back(v.rm_data_type);
    data.push_back(v.rm_value);
  }
  // Made before the row, so a failed addRow has to take it back with deleteRcp.
  FileSystemRcp* r = new FileSystemRcp(&h, this, kHarvestVariety, 0);
  try {
    resTable_->addRow(cols.data(), data.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    free(ids);
    r->deleteRcp();
    cu_error_t* err = RMMapExceptionToError(ex);
    trace_error("addResources", err);
    cu_rel_error_1(err);
    return;
  }
  free(ids);
  // Saved now so that a later offline can do without reading the row.
  r->saveMountInfo(a.dev, a.mountPoint, a.type);
  // Reached only when the row is stored, so no event tells of a resource that is not there.
  reportDynClass(kResourceDefined);
}

void FileSystemRccp::deleteResources(const std::vector<vn_resource_handle_t>& handles) {
  std::vector<vn_resource_handle_t> bound;
  bool removed = false;
  for (const vn_resource_handle_t& h : handles) {
    RMRcp* r = findRcpByHandle(&h);
    if (!r) {
      cu_rel_error_1(pkg_error(RM_ENORSRC, 4, "deleteResources", nullptr));
      // An unknown handle is passed over and the others are still deleted.
      continue;
    }
    try {
      cu_expr_param_t p = handle_param(&h);
      // The row goes first: if this throws, the control point is still there to match it.
      resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
      removed = true;
      // Has to be asked, and the handle copied, before deleteRcp ends the object; the notice goes
      // out after the loop by handle alone.
      if (r->isBoundTo()) bound.push_back(h);
      // Stops further samples, then waits for one that is running, and only then is the object
      // deleted. In another order a sample could call into a deleted control point.
      monitor_.removeAll(r);
      monitor_.waitIdle(r);
      r->deleteRcp();
    } catch (const std::exception& ex) {
      cu_rel_error_1(RMMapExceptionToError(ex));
    }
  }
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), uint32_t(bound.size()));
  // One event for the whole batch, however many rows went.
  if (removed) reportDynClass(kResourceUndefined);
}

// Reads the rows, then the partitions, compares the two, and adds, deletes and updates in that
// order. The lock admits one run at a time; a scheduled run and a refresh side by side could both
// add the same new partition.
int FileSystemRccp::harvest(bool reschedule) {
  std::lock_guard<std::mutex> g(harvestM_);
  // Rows of the registry: handle and Dev.
  std::vector<vn_resource_handle_t> rowHandles;
  std::vector<std::string> rowDevs, rowNames;
  uint32_t nrows = resTable_->getNumRows();
  for (uint32_t i = 0; i < nrows; ++i) {
    RowValues r;
    r.want({kResourceHandle, kName, kDev});
    r.byRow(resTable_.get(), i);
    // A row without a handle is left out of all three lists, so their indexes stay in step. From
    // here on they are positions in these lists, not row numbers of the table.
    if (!r.vals[0].ptr_rsrc_handle) continue;
    // Copied by value, because r frees its own handle at the end of this turn.
    rowHandles.push_back(*r.vals[0].ptr_rsrc_handle);
    rowNames.push_back(text_of(r.vals[1]));
    rowDevs.push_back(text_of(r.vals[2]));
  }
  trace("Number of file systems in registry table=%zu", rowHandles.size());

  std::string text;
  if (!read_table(paths_.partitions, text)) {
    trace("Cannot open file \"%s\"", paths_.partitions.c_str());
    // Unreadable for now: the next harvest comes all the same.
    if (reschedule) scheduleNext();
    return kCannotOpen;
  }
  // Three parallel lists: the system form opens the device, the UTF-8 form is compared with the
  // rows, and the superblock saves a second read.
  std::vector<std::string> partSys, partUtf8;
  std::vector<SuperInfo> supers;
  for (const std::string& dev : partition_devices(text, paths_.devDir)) {
    SuperInfo sb;
    // A partition without a recognised file system does not count. If one with a row is
    // overwritten by something else, its row finds no partner and is deleted below.
    if (is_supported(paths_, dev, &sb) != kProbeOk) continue;
    partSys.push_back(dev);
    partUtf8.push_back(toUtf8(dev));
    supers.push_back(sb);
  }
  trace("Number of current file systems=%zu", partSys.size());
  // The tables once for the whole harvest, and each device examined once.
  Tables tables = Tables::read(paths_);
  std::vector<DevId> partIds(partUtf8.begin(), partUtf8.end()), rowIds(rowDevs.begin(), rowDevs.end());

  CompareResult cmp = compare_lists(partIds, rowIds);
  // The update loop uses this to pass over partitions dealt with here, whether or not adding them
  // worked.
  std::set<size_t> added(cmp.added.begin(), cmp.added.end());
  for (size_t i : cmp.added) {
    FsAttrs a;
    // A partition that cannot be probed is skipped alone; the next harvest tries it again.
    if (find_attrs(paths_, tables, partUtf8[i], partSys[i], a, &supers[i]) != kProbeOk) {
      trace("New resource \"%s\" cannot be probed", partUtf8[i].c_str());
      continue;
    }
    trace("New resource \"%s\" found.", partUtf8[i].c_str());
    addResource(a, true);
  }
  std::vector<vn_resource_handle_t> gone;
  for (size_t j : cmp.removed) {
    trace("Resource \"%s\" to be deleted.", rowNames[j].c_str());
    gone.push_back(rowHandles[j]);
  }
  // Rows are deleted by handle, so the indexes of the lists read at the start stay good for the
  // updates below.
  if (!gone.empty()) deleteResources(gone);

  // Update the rows that still have their partition.
  for (size_t i = 0; i < partSys.size(); ++i) {
    if (added.count(i) || cmp.rowOf[i] < 0) continue;
    const vn_resource_handle_t& h = rowHandles[size_t(cmp.rowOf[i])];
    auto* rcp = static_cast<FileSystemRcp*>(findRcpByHandle(&h));
    if (!rcp) continue;
    FsAttrs a;
    // A failed probe leaves the row as it is; the next harvest tries again.
    if (find_attrs(paths_, tables, partUtf8[i], partSys[i], a, &supers[i]) != kProbeOk) continue;
    std::vector<rm_attribute_value> probe = probeValues(a, false);
    RowValues row;
    row.want(all_ids());
    row.byKey(resTable_.get(), &h);
    // The texts in it still point into a, which lives until the end of this turn, after
    // setPraValues has used them.
    std::vector<rm_attribute_value> changes;
    for (const rm_attribute_value& v : probe)
      if (changed(v.rm_attribute_id, row.vals[size_t(v.rm_attribute_id)], v)) changes.push_back(v);
    if (!changes.empty()) {
      trace("Resource \"%s\", \"%s\" had %zu changes in pers attr", text_of(row.vals[kName]), a.dev.c_str(),
            changes.size());
      rcp->setPraValues(changes);
    }
  }
  // Goes to every control point, those just added included. dynValues leaves out what is not
  // monitored and a state that has not changed.
  for (RMRcp* r : rcps()) static_cast<FileSystemRcp*>(r)->reportDyn({kConfigChanged, kOpState});
  // Not reached when the partition list could not be read, so the next run is still treated as the
  // first.
  firstHarvest_ = false;
  if (reschedule) scheduleNext();
  return 0;
}

bool FileSystemRccp::harvestScheduled() { return scheduled_.load(); }

void FileSystemRccp::scheduleNext() {
  struct timespec due = RMSchedule::getCurrentTime();
  // One day ahead. The entry serves a single run: stubHarvest calls harvest(true), which comes
  // back here for the next.
  due.tv_sec += 86400;
  schedule_.addOperation("Harvest", &FileSystemRccp::stubHarvest, this, &due);
  scheduled_ = true;
}

void FileSystemRccp::stubHarvest(void* self) {
  auto* c = static_cast<FileSystemRccp*>(self);
  // Cleared before the harvest, which sets it again when it schedules the next run; clearing it
  // afterwards would hide that entry.
  c->scheduled_ = false;
  c->harvest(true);
}

// ---- Resource control point --------------------------------------------------------------------

FileSystemRcp::FileSystemRcp(const vn_resource_handle_t* h, FileSystemRccp* c, uint32_t variety, uint32_t manualMode)
    : RMRcp(h, c, variety), fs_(c), manualMode_(manualMode) {}

// Works in two passes round a single table read. The first gives each id an error or puts it on
// the read list once; the second answers in the order of the request. Ids {5, 7, 5} read columns 5
// and 7 and take the answers from places 0, 1 and 0.
void FileSystemRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> read;
  std::vector<cu_error_t*> errs(n, nullptr);
  uint32_t variety = getResourceVariety();
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumPers) errs[i] = pkg_common_error(RM_EBADATTRID, "getAttributeValues", nullptr, int(id));
    else if (!has_variety(persResAttrs[id], variety))
      errs[i] = pkg_common_error(RM_ENOTSUPPORTED, "getAttributeValues", nullptr);
    else if (std::find(read.begin(), read.end(), id) == read.end())
      read.push_back(id);
  }
  RowValues row;
  cu_error_t* readErr = nullptr;
  // With no readable id left the table is not touched.
  if (!read.empty()) {
    row.want(read);
    try {
      row.byKey(fs_->resTable(), getResourceHandle());
    } catch (const std::exception& e) {
      // One failed read answers each readable id with the same error, so it is released once,
      // after the loop, and not at each use.
      readErr = RMMapExceptionToError(e);
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (errs[i]) {
      rsp->addError(ids[i], errs[i]);
      cu_rel_error_1(errs[i]);
      continue;
    }
    if (readErr) {
      rsp->addError(ids[i], readErr);
      continue;
    }
    size_t k = size_t(std::find(read.begin(), read.end(), ids[i]) - read.begin());
    rm_attribute_value v{};
    v.rm_attribute_id = ids[i];
    v.rm_data_type = persResAttrs[ids[i]].dataType;
    // Pointer values still belong to row, which lives until after complete().
    v.rm_value = row.vals[k];
    rsp->addValues(&v, 1);
  }
  cu_rel_error_1(readErr);
  rsp->complete();
}

void FileSystemRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  // Each entry of persResAttrs carries the kRO bit, so a known, supported id is answered as
  // read-only the first time and as repeated after that. Clients change nothing through here; the
  // harvest writes through setPraValues.
  std::set<int32_t> seen;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= kNumPers) e = pkg_common_error(RM_EBADATTRID, "setAttributeValues", nullptr, int(id));
    else if (!seen.insert(id).second) e = pkg_error(RM_EREPEATED, 7, "setAttributeValues", nullptr, persResAttrs[id].pName);
    else if (!has_variety(persResAttrs[id], getResourceVariety()))
      e = pkg_common_error(RM_ENOTSUPPORTED, "setAttributeValues", nullptr);
    else if (persResAttrs[id].properties & kRO)
      e = pkg_common_error(RM_EREADONLY, "setAttributeValues", nullptr, persResAttrs[id].pName);
    else if (v[i].rm_data_type != persResAttrs[id].dataType)
      e = pkg_common_error(RM_EBADTYPE, "setAttributeValues", nullptr, persResAttrs[id].pName);
    rsp->respond(id, e);
    cu_rel_error_1(e);
  }
  rsp->complete();
}

// The manager's own way to write a row, without the read-only test that clients meet. Returns the
// number of columns written, or 0 when nothing was left to write or the write failed.
uint32_t FileSystemRcp::setPraValues(const std::vector<rm_attribute_value>& changes) {
  std::set<int32_t> seen;
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  std::vector<rm_attribute_value> notify;
  for (const rm_attribute_value& c : changes) {
    int32_t id = c.rm_attribute_id;
    // Passes over a value that does not fit instead of failing the rest: for a resource of variety
    // 4, ErrorsBehavior (varieties 3 and 6) is dropped and the others are written.
    if (id < 0 || id >= kNumPers || !seen.insert(id).second || !has_variety(persResAttrs[id], getResourceVariety()) ||
        c.rm_data_type != persResAttrs[id].dataType)
      continue;
    cols.push_back(persResAttrs[id].pName);
    types.push_back(c.rm_data_type);
    vals.push_back(c.rm_value);
    if (testNotificationFlag(id)) notify.push_back(c);
  }
  if (cols.empty()) return 0;
  try {
    fs_->resTable()->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(),
                                    uint32_t(cols.size()));
  } catch (const std::exception& e) {
    cu_rel_error_1(RMMapExceptionToError(e));
    return 0;
  }
  // Only after the write went through, so clients are not told of values the row does not hold.
  if (!notify.empty()) notifyPersistentResourceAttrsModified(notify.data(), uint32_t(notify.size()));
  if (testMonitoringFlag(kConfigChanged)) {
    // Raised for this one report. dynValues takes it and puts 0 back in the same step; the line
    // after the report clears it in case the id was no longer monitored.
    configChanged_ = 1;
    reportDyn({kConfigChanged});
    configChanged_ = 0;
  }
  return uint32_t(cols.size());
}

// Keeps the device in both code sets; mounting works with the system forms.
void FileSystemRcp::saveMountInfo(const std::string& dev, const std::string& mountPoint, const std::string& type) {
  std::lock_guard<std::mutex> g(infoM_);
  itsDevice = dev;
  itsDeviceSys = fs_->toSys(dev);
  itsPathSys = fs_->toSys(mountPoint);
  itsType = type;
}

// Ends in saveMountInfo, which takes infoM_, so the caller must not hold that lock.
void FileSystemRcp::getMountInfo() {
  RowValues r;
  r.want({kDev, kMountPoint, kVfs});
  r.byKey(fs_->resTable(), getResourceHandle());
  saveMountInfo(text_of(r.vals[0]), text_of(r.vals[1]), text_of(r.vals[2]));
}

std::vector<rm_attribute_value> FileSystemRcp::dynValues(const int32_t* ids, uint32_t n, bool all) {
  std::vector<rm_attribute_value> out;
  FsAttrs a;
  // The default when the device is not mounted. Otherwise find_stat sets the state: 1 with
  // figures, 0 when the statistics cannot be read.
  a.opState = kOpOffline;
  {
    RowValues r;
    r.want({kDev});
    r.byKey(fs_->resTable(), getResourceHandle());
    std::string dir, dev = fs_->toSys(text_of(r.vals[0]));
    if (find_mount_dir(fs_->paths(), dev, dir) == 0) find_stat(dir, a);
  }
  uint32_t listed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kNumDyn || ((listed >> id) & 1)) continue;
    // all lifts the monitoring test as well as the test for a changed state below.
    if (!all && !testMonitoringFlag(id)) continue;
    listed |= 1u << id;
    rm_attribute_value v{};
    v.rm_attribute_id = id;
    v.rm_data_type = dynResAttrs[id].dataType;
    if (id == kConfigChanged) {
      // Read and cleared in one step, so two reports at once cannot both show the same change.
      v.rm_value.val_uint32 = configChanged_.exchange(0);
    } else if (id == kOpState) {
      // While stateOp runs, an announced state goes before the probed one: with last 2 and pending
      // 5 the report says 5, although the device is not mounted yet. Otherwise the probed state
      // counts, and is left out if it equals the last one reported, unless all is set.
      int32_t last = lastState_.load(), now;
      if (stateChanging_.load() && pendingState_.load() != last) now = pendingState_.load();
      else if (all || a.opState != last) now = a.opState;
      else continue;
      trace("reportDynAttributeValues: states: last=%d, current=%d", last, now);
      // Kept for the next comparison, also when the value goes into a response.
      lastState_ = now;
      v.rm_value.val_uint32 = uint32_t(now);
    } else {
      v.rm_value.val_int32 = id == kPercentTotUsed ? a.pctUsed : a.pctInode;
    }
    out.push_back(v);
  }
  return out;
}

void FileSystemRcp::reportDyn(std::initializer_list<int32_t> ids) {
  std::vector<int32_t> v(ids);
  reportDynAttributeValues(v.data(), uint32_t(v.size()), nullptr);
}

void FileSystemRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  // With a response (the start of monitoring) the current state is always given.
  std::vector<rm_attribute_value> v = dynValues(ids, n, rsp != nullptr);
  if (v.empty()) return;
  if (rsp) rsp->addValues(v.data(), uint32_t(v.size()));
  else notifyDynamicResourceAttrsModified(v.data(), uint32_t(v.size()));
}

void FileSystemRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* rsp, const rm_monitoring_data* m,
                                                 uint32_t n) {
  std::vector<int32_t> ok;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = m[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= kNumDyn) e = pkg_common_error(RM_EATTRNOTVALID, "startMonitoringResourceAttrs", nullptr, "id");
    else if (!has_variety(dynResAttrs[id].varieties, getResourceVariety()))
      e = pkg_common_error(RM_ENOTSUPPORTED, "startMonitoringResourceAttrs", nullptr);
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    startMonitoring(id, m[i].rm_reporting_interval);
    setMonitoringFlag(id);
    ok.push_back(id);
  }
  // The ids that passed, repeats included; dynValues lists each once. This is the first value the
  // client sees, before any sample.
  reportDynAttributeValues(ok.data(), uint32_t(ok.size()), rsp);
  rsp->complete();
}

void FileSystemRcp::startMonitoring(int32_t id, int32_t interval) {
  if (id < 0 || id >= kNumDyn) return;
  // Counters and quantities at the interval asked for; states every 60 seconds.
  bool sampled = dynResAttrs[id].varType == KVQ_COUNTER || dynResAttrs[id].varType == KVQ_QUANTITY;
  // PercentTotUsed with interval 30 is sampled every 30 seconds and with 0 every 60; OpState gets
  // 60 whatever was asked.
  uint32_t every = sampled && interval > 0 ? uint32_t(interval) : 60;
  fs_->getMonitor()->add(this, every, id, 0x1);
}

void FileSystemRcp::stopMonitoring(int32_t id) { fs_->getMonitor()->remove(this, id); }

void FileSystemRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* rsp, const int32_t* ids,
                                                        uint32_t n) {
  std::vector<int32_t> fresh;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    cu_error_t* e = nullptr;
    if (id < 0 || id >= kNumPers) e = pkg_common_error(RM_EATTRNOTVALID, "enablePersResourceAttrsNotification", nullptr, "id");
    else if (!has_variety(persResAttrs[id], getResourceVariety()))
      e = pkg_common_error(RM_ENOTSUPPORTED, "enablePersResourceAttrsNotification", nullptr);
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    if (!testNotificationFlag(id)) fresh.push_back(id);
    // Set before the report below, which drops ids whose flag is off. An id that was on already is
    // not reported again.
    setNotificationFlag(id);
  }
  reportPersAttributeValues(fresh.data(), uint32_t(fresh.size()), rsp);
  rsp->complete();
}

void FileSystemRcp::reportPersAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  // Range, flag and repeats are tested again here, so the list may hold any id.
  std::vector<int32_t> want;
  for (uint32_t i = 0; i < n; ++i)
    if (ids[i] >= 0 && ids[i] < kNumPers && testNotificationFlag(ids[i]) &&
        std::find(want.begin(), want.end(), ids[i]) == want.end())
      want.push_back(ids[i]);
  if (want.empty()) return;
  RowValues row;
  row.want(want);
  row.byKey(fs_->resTable(), getResourceHandle());
  std::vector<rm_attribute_value> out;
  for (size_t k = 0; k < want.size(); ++k) {
    rm_attribute_value v{};
    v.rm_attribute_id = want[k];
    v.rm_data_type = persResAttrs[want[k]].dataType;
    v.rm_value = row.vals[k];
    // Gives the control point's own handle. Only the pointer in v changes; row keeps its copy and
    // frees it.
    if (want[k] == kResourceHandle) v.rm_value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(getResourceHandle());
    out.push_back(v);
  }
  if (rsp) rsp->addValues(out.data(), uint32_t(out.size()));
  else notifyPersistentResourceAttrsModified(out.data(), uint32_t(out.size()));
}

int FileSystemRcp::stateOp(bool online) {
  // From here dynValues prefers the announced state to the probed one.
  stateChanging_ = 1;
  std::string dev, dir, type;
  {
    std::unique_lock<std::mutex> g(infoM_);
    // A mount reads the row each time, as a harvest may have changed the mount point since. An
    // unmount uses the saved data unless the device or the path is missing.
    if (online || itsDeviceSys.empty() || itsPathSys.empty()) {
      // getMountInfo locks infoM_ itself, and a std::mutex taken twice by one thread deadlocks.
      g.unlock();
      getMountInfo();
      g.lock();
    }
    // Copied under the lock, because the mount or unmount below runs without it.
    dev = itsDeviceSys;
    dir = itsPathSys;
    type = itsType;
  }
  auto announce = [this](int s) {
    // Stored first, as reportDyn reads it back through dynValues.
    pendingState_ = s;
    reportDyn({kOpState});
  };
  MountCalls sys = system_mount_calls(fs_->paths(), dev);
  int rc;
  if (online) {
    trace("Device \"%s\" is requested to be mounted at \"%s\".", dev.c_str(), dir.c_str());
    rc = run_online(fs_->paths(), dev, dir, type, sys, announce);
  } else {
    trace("Device \"%s\" is requested to be unmounted.", dev.c_str());
    rc = run_offline(fs_->paths(), dev, dir, sys, announce);
  }
  // Cleared before the last report, so that one carries the probed state, and only if it differs
  // from the last one announced.
  stateChanging_ = 0;
  reportDyn({kOpState});
  return rc;
}

void FileSystemRcp::answerStateOp(RMSimpleResponse* rsp, int err, bool unmount, const char* op) {
  if (!err) {
    rsp->respond(nullptr);
    return;
  }
  uint32_t id;
  int msg;
  // Without an entry for this errno, id and msg are not used, and the error is a general internal
  // one that carries the call's name and the number.
  cu_error_t* e = mount_error(err, unmount, id, msg) ? pkg_error(id, msg, op, nullptr)
                                                     : pkg_common_error(RM_EINTERNAL, op, nullptr, unmount ? "umount" : "mount", err);
  rsp->respond(e);
  cu_rel_error_1(e);
}

void FileSystemRcp::online(RMSimpleResponse* rsp, const uint64_t*, uint32_t, const vn_structured_data_t*) {
  // stateOp runs to its end before the answer is sent, so clients may see the state events first.
  // The node list and the options are not looked at.
  answerStateOp(rsp, stateOp(true), false, "online");
}

void FileSystemRcp::offline(RMSimpleResponse* rsp, rm_offline_opts, const vn_structured_data_t*) {
  answerStateOp(rsp, stateOp(false), true, "offline");
}

void FileSystemRcp::reset(RMSimpleResponse* rsp, const vn_structured_data_t*) {
  // The same unmount as offline; only the name given in an error differs.
  answerStateOp(rsp, stateOp(false), true, "reset");
}

}  // namespace volume
