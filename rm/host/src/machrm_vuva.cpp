// The control point of ZRQ.MachRMd, its messages and the attribute-request rules its classes
// share.
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "machrm.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace machrm {

// Null until main stores a trace component in it. The control point's constructor and createRCCP
// call through it unconditionally, so it has to be set before a MachRMVuva is built.
vorn_base::CTraceComponent* pTrace = nullptr;

// Indexed by message number, so the position of a text is its number: entry 6 is 2634-006. Entry 0
// only fills the slot. A new text goes at the end, with the array size and the upper bound in
// machErr raised together.
const char* const cu_mesgtbl_MachRM_set[17] = {
    "Reserved: DO NOT USE!",
    "2634-000 Attribute identifier is not valid.\n",
    "2634-002 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",
    "2634-003 The Resource Handle specified does not exist.\n",
    "2634-004 Error %1$d returned from registry function %2$s.\n",
    "2634-005 Attribute \"%1$s\" is read-only and cannot be set.\n",
    "2634-006 Attribute \"%1$s\" appears in request more than once.\n",
    "2634-007 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2634-008 Resource class name \"%1$s\" is not recognized by this resource manager.\n",
    "2634-009 The control point for resource class \"%1$s\" cannot be initialized.\n",
    "2634-010 The control point for the target resource cannot be initialized.\n",
    "2634-011 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2634-012 An unexpected exception %1$s was caught.\n",
    "2634-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2634-014 The values for the NodeList attribute must be less than or equal to 4096.\n",
    "2634-015 \n",
    "2634-016 \n",
};

// Builds an error that the caller owns and must release, directly or by handing it to attrError.
// One string insert is supported, for texts whose placeholder is %1$s. A number outside 0 to 16
// selects the fallback text instead of reading past the table, and a null insert becomes an empty
// string.
cu_error_t* machErr(uint32_t id, int num, const char* insert) {
  cu_error_t* e = nullptr;
  const char* text = num >= 0 && num <= 16 ? cu_mesgtbl_MachRM_set[num] : "Bad message id for message set MachRM_set";
  // The text decides whether an argument is passed: message 5 contains %1$s and gets the attribute
  // name, while message 1 does not and an insert given with it is dropped.
  bool takes = strstr(text, "%1$s") != nullptr;
  if (takes)
    cu_pkg_error_1(&e, int32_t(id), nullptr, kMachCat, 1, num, text, insert ? insert : "");
  else
    cu_pkg_error_1(&e, int32_t(id), nullptr, kMachCat, 1, num, text);
  return e;
}

// Consumes e: it is released as soon as the response has been given it, so callers pass a fresh
// machErr result and must not use it afterwards.
void attrError(RMAttributeValueResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->addError(id, e);
  cu_rel_error_1(e);
}
void attrError(RMAttributeIdResponse* rsp, int32_t id, cu_error_t* e) {
  rsp->respond(id, e);
  cu_rel_error_1(e);
}

// ---- attribute rules ----------------------------------------------------------------------

namespace {

// Types from VN_CHAR_PTR upward are taken to own malloc'd storage; lower ones hold their value
// inline and must not reach free.
void freeValue(vn_data_type_t t, vn_value_t& v) {
  if (t >= VN_CHAR_PTR) free(v.ptr_void);
  v.ptr_void = nullptr;
}

void mappedToAll(RMAttributeValueResponse* rsp, const std::vector<int32_t>& ids, const std::exception& ex) {
  cu_error_t* e = RMMapExceptionToError(ex);
  for (int32_t id : ids) rsp->addError(id, e);
  cu_rel_error_1(e);
}

// Reads the columns of `set` with `read`, which also answers them; a failure answers every id
// of the set with the mapped error. Pointer values are released afterwards.
template <class Read>
void readSet(RMAttributeValueResponse* rsp, const std::vector<int32_t>& set, AttrTable t, Read read) {
  // A request made up of rejected ids alone ends here without touching the table.
  if (set.empty()) return;
  std::vector<const char*> cols;
  // Ids index the definitions directly, so callers put only range-checked ids in the set.
  for (int32_t id : set) cols.push_back(t.defs[id].pName);
  std::vector<vn_data_type_t> types(set.size(), VN_UNKNOWN);
  // Zeroed, so that if the read throws before filling a slot, the release loop below finds a null
  // pointer there.
  std::vector<vn_value_t> vals(set.size());
  try {
    read(cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  } catch (const std::exception& ex) {
    mappedToAll(rsp, set, ex);
  }
  for (size_t k = 0; k < set.size(); ++k) freeValue(types[k], vals[k]);
}

}  // namespace

// Rejected ids are answered at once; the others are collected and read with one getValuesByKey
// call. A null `defined` accepts every id in range, otherwise it can refuse an attribute for this
// resource. complete() comes last, after both kinds of answer.
void readResourceAttrs(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrTable t, RMBaseTable* table,
                       const vn_resource_handle_t* h, bool (*defined)(int32_t, void*), void* ctx) {
  std::vector<int32_t> set;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || uint32_t(id) >= t.n) {
      attrError(rsp, id, machErr(RM_EATTRNOTVALID, 1));
      continue;
    }
    if (defined && !defined(id, ctx)) {
      attrError(rsp, id, machErr(RM_ENOTSUPPORTED, 1));
      continue;
    }
    // Each column is read once however often it is asked for: ids 3, 0, 3 give the set 3, 0, and
    // the three answers then use result slots 0, 1 and 0.
    if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
  }
  readSet(rsp, set, t, [&](const char* const* cols, uint32_t nc, vn_data_type_t* types, vn_value_t* vals) {
    table->getValuesByKey(h, VN_RSRC_HANDLE_PTR, cols, nc, types, vals);
    // Answered per position: an id named twice is answered twice.
    for (uint32_t i = 0; i < n; ++i) {
      auto it = std::find(set.begin(), set.end(), ids[i]);
      if (it == set.end()) continue;
      size_t k = size_t(it - set.begin());
      rm_attribute_value v{ids[i], types[k], vals[k]};
      rsp->addValues(&v, 1);
    }
  });
  rsp->complete();
}

// Unlike readResourceAttrs, this treats a repeated id as an error: ids 1, 1 give one value and one
// RM_EREPEATED. The values come from row 0, which openClassTable creates when the table is empty.
void readClassAttrs(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n, AttrTable t, RMBaseTable* table) {
  std::vector<int32_t> set;
  std::set<int32_t> met;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (!met.insert(id).second) {
      // Ids out of range are remembered too, so the name is looked up only after a range check;
      // the second use of such an id is reported as repeated, with an empty name.
      attrError(rsp, id, machErr(RM_EREPEATED, 6, id >= 0 && uint32_t(id) < t.n ? t.defs[id].pName : ""));
      continue;
    }
    if (id < 0 || uint32_t(id) >= t.n) {
      attrError(rsp, id, machErr(RM_EATTRNOTVALID, 1));
      continue;
    }
    set.push_back(id);
  }
  readSet(rsp, set, t, [&](const char* const* cols, uint32_t nc, vn_data_type_t* types, vn_value_t* vals) {
    table->getValues(0, cols, nc, types, vals);
    for (size_t k = 0; k < set.size(); ++k) {
      rm_attribute_value v{set[k], types[k], vals[k]};
      rsp->addValues(&v, 1);
    }
  });
  rsp->complete();
}

// Checks each value for repetition, unknown id, read-only and data type, in that order, then
// writes all accepted ones in one call, so they share one outcome. Returns how many were written,
// 0 if the table call throws. A non-null h selects a resource row, null the class row. With
// allReadOnly nothing is accepted, so table may then be null.
uint32_t writeAttrs(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n, AttrTable t,
                    RMBaseTable* table, const vn_resource_handle_t* h, bool allReadOnly) {
  std::vector<uint32_t> accepted;
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    bool known = id >= 0 && uint32_t(id) < t.n;
    const char* name = known ? t.defs[id].pName : "";
    // Only accepted ids count as earlier uses: a read-only id sent twice gets RM_EREADONLY twice,
    // while a writable id with the right type is accepted first and refused as repeated the second
    // time.
    if (known && std::find(accepted.begin(), accepted.end(), uint32_t(id)) != accepted.end())
      attrError(rsp, id, machErr(RM_EREPEATED, 6, name));
    else if (!known)
      attrError(rsp, id, machErr(RM_EATTRNOTVALID, 1));
    else if (allReadOnly || (t.defs[id].properties & 0x20))
      attrError(rsp, id, machErr(RM_EREADONLY, 5, name));
    else if (v[i].rm_data_type != t.defs[id].dataType)
      attrError(rsp, id, machErr(0x18005, 7, name));
    else {
      accepted.push_back(uint32_t(id));
      cols.push_back(name);
      types.push_back(v[i].rm_data_type);
      vals.push_back(v[i].rm_value);
    }
  }
  uint32_t written = 0;
  if (!accepted.empty()) {
    try {
      if (h) {
        table->setValuesByKey(h, VN_RSRC_HANDLE_PTR, cols.data(), types.data(), vals.data(), uint32_t(cols.size()));
      } else {
        // The class row's key is its Variety.
        const char* kc[] = {"Variety"};
        vn_data_type_t kt[1];
        vn_value_t kv[1];
        // The key is read back from row 0 rather than assumed to be 1, so the update finds the row
        // whatever Variety it holds.
        table->getValues(0, kc, 1, kt, kv);
        table->setValuesByKey(&kv[0].val_uint32, VN_UINT32, cols.data(), types.data(), vals.data(),
                              uint32_t(cols.size()));
      }
      for (uint32_t id : accepted) rsp->respond(int32_t(id), nullptr);
      written = uint32_t(accepted.size());
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      for (uint32_t id : accepted) rsp->respond(int32_t(id), e);
      cu_rel_error_1(e);
    }
  }
  rsp->complete();
  return written;
}

// Definition tables keep the address of this value and openClassTable reads it when a table is
// created, so the tables do not depend on its being initialised before them.
const vn_value_t kVarietyOne = [] {
  vn_value_t v{};
  v.val_uint32 = 1;
  return v;
}();
// The 0x20 is the property bit that writeAttrs tests to refuse a write as read-only.
const RMPersAttrDefs kVarietyClassAttrs[1] = {{"Variety", VN_UINT32, nullptr, &kVarietyOne, 1, 0x20, {}}};

// The tree is mounted only while the two tables are opened, and both the normal and the failing
// path unmount it, which keeps mounts and unmounts paired. A null tree, as left by a control point
// that could not build one, ends class creation with an exception.
void openTables(RMTree* tree, const char* clsPath, AttrTable cls, const char* resPath, AttrTable res,
                std::unique_ptr<RMBaseTable>& clsTable, std::unique_ptr<RMBaseTable>& resTable) {
  if (!tree) throw RMOperError("openTables", __LINE__, __FILE__, "RMTree", 0);
  tree->mountTree();
  try {
    clsTable = openClassTable(tree, clsPath, cls.defs, cls.n);
    resTable.reset(new vorn_rmf::RMCreateResourceTable(tree, resPath, res.defs, res.n));
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
}

// Absolute time `after` from now, with the nanoseconds carried into seconds. At 10 s 700000000 ns,
// 1500 ms gives ns = 1200000000, so the seconds grow by 1 + 1 to 12 and 200000000 ns remain.
struct timespec dueIn(std::chrono::milliseconds after) {
  struct timespec t = RMSchedule::getCurrentTime();
  int64_t ns = int64_t(t.tv_nsec) + (after.count() % 1000) * 1000000;
  t.tv_sec += time_t(after.count() / 1000 + ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  return t;
}

// With a response the values answer a request; a null rsp means nobody asked, and they go out as a
// change notification instead. An empty list sends neither.
void deliverDynValues(RMRcp* r, RMAttributeValueResponse* rsp, const std::vector<rm_attribute_value>& v) {
  if (v.empty()) return;
  if (rsp)
    rsp->addValues(v.data(), uint32_t(v.size()));
  else
    r->notifyDynamicResourceAttrsModified(v.data(), uint32_t(v.size()));
}

// Seeds a row from the defaults only when the table has none, so values stored by an earlier run
// are kept. The table is keyed by Variety, which is why writeAttrs looks that column up for class
// writes.
std::unique_ptr<RMBaseTable> openClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs, uint32_t n) {
  std::unique_ptr<RMBaseTable> t(new vorn_rmf::RMCreateResourceTable(tree, path, defs, n, "Variety"));
  if (t->getNumRows() == 0) {
    std::vector<const char*> cols;
    std::vector<vn_value_t> vals;
    std::vector<vn_data_type_t> types;
    for (uint32_t i = 0; i < n; ++i) {
      cols.push_back(defs[i].pName);
      // A column without a default starts with a zeroed value. For pointer types only the pointer
      // is copied, so the storage still belongs to the definition and is not freed here.
      vals.push_back(defs[i].pDefaultValue ? *defs[i].pDefaultValue : vn_value_t{});
      types.push_back(defs[i].dataType);
    }
    t->addRow(cols.data(), vals.data(), types.data(), n);
  }
  return t;
}

// ---- the control point ---------------------------------------------------------------------

namespace {

struct ClassRow {
  const char* name;
  RMRccp* (*init)(const char*, rm_object_type, MachRMVuva*);
};

const char pATMResTableName[] = "/ZRQ/ATMDevice/Resources", pATMClsTableName[] = "/ZRQ/ATMDevice/Class";
const char pEthernetResTableName[] = "/ZRQ/EthernetDevice/Resources",
           pEthernetClsTableName[] = "/ZRQ/EthernetDevice/Class";
const char pFDDIResTableName[] = "/ZRQ/FDDIDevice/Resources", pFDDIClsTableName[] = "/ZRQ/FDDIDevice/Class";
const char pTokenRingResTableName[] = "/ZRQ/TokenRingDevice/Resources",
           pTokenRingClsTableName[] = "/ZRQ/TokenRingDevice/Class";

// The last argument is the name prefix by which the class claims devices: with "eth" the Ethernet
// class takes eth0 but not tr0.
RMRccp* initATMDevice(const char* n, rm_object_type t, MachRMVuva* v) {
  return initNetDevice(n, t, v, pATMResTableName, pATMClsTableName, "atm");
}
RMRccp* initEthernetDevice(const char* n, rm_object_type t, MachRMVuva* v) {
  return initNetDevice(n, t, v, pEthernetResTableName, pEthernetClsTableName, "eth");
}
RMRccp* initFDDIDevice(const char* n, rm_object_type t, MachRMVuva* v) {
  return initNetDevice(n, t, v, pFDDIResTableName, pFDDIClsTableName, "fi");
}
RMRccp* initTokenRingDevice(const char* n, rm_object_type t, MachRMVuva* v) {
  return initNetDevice(n, t, v, pTokenRingResTableName, pTokenRingClsTableName, "tr");
}

// createRCCP searches this table by exact name, so adding a class means adding a row with its
// initialiser.
const ClassRow resourceClasses[] = {
    {"ZRQ.ATMDevice", initATMDevice},   {"ZRQ.EthernetDevice", initEthernetDevice},
    {"ZRQ.FDDIDevice", initFDDIDevice}, {"ZRQ.TokenRingDevice", initTokenRingDevice},
    {"ZRQ.Host", initHost},             {"ZRQ.Program", initProgram},
    {"ZRQ.HostPublic", initHostPublic},
};

}  // namespace

// A registry tree or scheduler that cannot be built is traced and its pointer stays null, so
// construction carries on; openTables later rejects the null tree.
MachRMVuva::MachRMVuva(const char* name, int version) : RMVuva(name, version, nullptr, 0, 1) {
  try {
    pItsTree = std::make_unique<RMTree>("/var/vn/IW/registry/local_tree");
  } catch (const std::exception& e) {
    pTrace->recordString(TR_ERRORS, 1, 0x101, "registry tree: %s", e.what());
  }
  try {
    pItsScheduler = std::make_unique<RMSchedule>();
  } catch (const std::exception& e) {
    pTrace->recordString(TR_ERRORS, 1, 0x105, "scheduler: %s", e.what());
  }
  // Has to come before nl_langinfo: until the environment's locale is adopted, the process runs in
  // the "C" locale and CODESET would name that one's code set for both converters.
  setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  int rc = cu_iconv_open_1(cs, 0, &itsSysToUtf8Conv);
  pTrace->recordString(TR_INFO, 1, 0x102, "sys to utf8 converter %s: %d", cs, rc);
  rc = cu_iconv_open_1(cs, CU_ICONV_FROM_UTF8, &itsUtf8ToSysConv);
  pTrace->recordString(TR_INFO, 1, 0x103, "utf8 to sys converter %s: %d", cs, rc);
}

MachRMVuva::~MachRMVuva() {
  cleanup();
  pItsScheduler.reset();
  cu_iconv_close_1(itsSysToUtf8Conv);
  cu_iconv_close_1(itsUtf8ToSysConv);
}

// On success *out holds a new string that the caller frees. A missing converter or input returns
// CU_ICONV_INVALID before *out is written, so callers set their pointer to null first.
static int convert(cu_iconv_t* c, const char* in, char** out) {
  if (!c || !in) return CU_ICONV_INVALID;
  *out = nullptr;
  // The length includes the terminating zero, so the converted result is itself a terminated
  // string.
  size_t len = 0;
  int rc = cu_iconv_str_1(c, 0, in, strlen(in) + 1, out, &len);
  if (rc) pTrace->recordString(TR_ERRORS, 1, 0x104, "code-set conversion: %d", rc);
  return rc;
}
int MachRMVuva::convUtf8ToSys(const char* in, char** out) { return convert(itsUtf8ToSysConv, in, out); }
int MachRMVuva::convSysToUtf8(const char* in, char** out) { return convert(itsSysToUtf8Conv, in, out); }

// Returns null with *err set in two distinct cases: RM_ENOCLASS for a name not in the table, and
// RM_EINTERNAL when the class is known but its initialiser threw. On success *err is left
// untouched.
RMRccp* MachRMVuva::createRCCP(const char* className, cu_error_t** err) {
  pTrace->recordString(TR_INFO, 1, 0x110, "createRCCP %s", className);
  for (const ClassRow& row : resourceClasses) {
    if (strcmp(row.name, className) != 0) continue;
    try {
      return row.init(className, RM_OBJECT_BASIC, this);
    } catch (const std::exception& e) {
      pTrace->recordString(TR_ERRORS, 1, 0x111, "class %s: %s", className, e.what());
      *err = machErr(RM_EINTERNAL, 9, className);
      return nullptr;
    }
  }
  *err = machErr(RM_ENOCLASS, 8, className);
  return nullptr;
}

void MachRMVuva::asyncError(int level, uint32_t errorId, const cu_error_t*) {
  pTrace->recordString(TR_ERRORS, 1, 0x120, "asynchronous error level %d id 0x%x", level, errorId);
  // These informational ids carry the broker mode in their low digit: 0x1003 sets mode 3. If the
  // host class does not exist yet, the mode is just stored.
  if (level == RM_ASYNC_INFORMATION && errorId >= 0x1000 && errorId <= 0x1007) {
    itsBrokerMode = errorId & 0xf;
    if (RMRccp* host = findRccpByName("ZRQ.Host")) hostReportScopes(host);
    return;
  }
  if (level == RM_ASYNC_ERROR_SEVERE) {
    fprintf(stderr, "errorLevel != RM_ASYNC_ERROR_SEVERE\n");
    abort();
  }
}

}  // namespace machrm
