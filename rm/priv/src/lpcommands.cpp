// The class ZRQ.LPCommands: its definition, the checks of defines and changes, the
// protection of locked resources, the CheckSum upkeep, the history class action.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "privrm.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;
using namespace vorn_rmf3v;

namespace privrm {

namespace {

vn_value_t u32(uint32_t x) {
  vn_value_t v{};
  v.val_uint32 = x;
  return v;
}
vn_value_t text(const char* s) {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>(s);
  return v;
}
const vn_value_t DefLock = u32(0), DefControlFlags = u32(1), DefVariety = u32(1), DefRunCmdName = text("");

#define V1 {0x02, 0, 0, 0, 0, 0, 0, 0}
const RMPersAttrDefs persResAttrs[kNumPers] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, V1},
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, V1},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, V1},
    {"CommandPath", VN_CHAR_PTR, nullptr, nullptr, 0, 0x07, V1},
    {"Description", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"Lock", VN_UINT32, nullptr, &DefLock, 1, 0x0b, V1},
    {"CheckSum", VN_UINT32, nullptr, nullptr, 0, 0x0b, V1},
    {"ControlFlags", VN_UINT32, nullptr, &DefControlFlags, 1, 0x31, V1},
    {"RunCmdName", VN_CHAR_PTR, nullptr, &DefRunCmdName, 1, 0x0b, V1},
    {"FilterArg", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
    {"FilterScript", VN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, V1},
};
const RMPersAttrDefs persClassAttrs[] = {
    {"Variety", VN_UINT32, nullptr, &DefVariety, 1, 0x20, V1},
    {"ResourceType", VN_UINT32, nullptr, nullptr, 0, 0x20, V1},
};
constexpr uint32_t KVQ_STATE = 2, KVQ_QUANTUM = 3;
const RMDynAttrDefs dynClassAttrs[] = {
    {"ResourceDefined", VN_NONE, nullptr, KVQ_QUANTUM, 1, V1},
    {"ResourceUndefined", VN_NONE, nullptr, KVQ_QUANTUM, 1, V1},
    {"ConfigChanged", VN_NONE, nullptr, KVQ_QUANTUM, 1, V1},
};
const RMDynAttrDefs dynResAttrs[] = {{"ConfigChanged", VN_UINT32, nullptr, KVQ_STATE, 1, V1}};
// The field lists of the actions are in the class definition the broker reads.
const RMActionDefs classActions[] = {{"GetCommandHistory", nullptr, nullptr, 1, V1},
                                     {"DoFileTransfer", nullptr, nullptr, 1, V1}};
const RMActionDefs resActions[] = {{"RunRootCommand", nullptr, nullptr, 1, V1},
                                   {"ReCalCheckSum", nullptr, nullptr, 1, V1}};
#undef V1
const uint8_t LPCommandsInvAttrList[] = {0x85, 0x00};
const uint8_t LPCommandsReqdAttrList[] = {0x12, 0x00};
const uint8_t LPCommandsReqdRcpAttrList[] = {0xd5, 0x0d};

bool isBlankText(const char* s) { return isBlank(s); }

// The checksum of (file1, file2) into the CheckSum entry; a failure stores 0 and is traced.
void storeCheckSum(rm_attribute_value* byId, const char* file1, const char* file2) {
  uint32_t crc = 0;
  int rc = calcSecCRC32(file1, file2, &crc, LPCommandsRccp::checksumOptions());
  if (rc != 0) privrminfo_trace("Error (rc = %d) while calculating CHECKSUM, so assigning 0 to CheckSum attribute", rc);
  byId[kCheckSum].rm_attribute_id = kCheckSum;
  byId[kCheckSum].rm_data_type = VN_UINT32;
  byId[kCheckSum].rm_value.val_uint32 = crc;
}

bool given(const rm_attribute_value* byId, uint32_t n, int id) {
  return uint32_t(id) < n && byId[id].rm_data_type != VN_UNKNOWN;
}

// The checks define and change share: 0, or the error of that attribute.
cu_error_t* checkValue(const rm_attribute_value& a, int id, const char* fn) {
  switch (id) {
    case kCommandPath:
      if (containsCtrlChars(a.rm_value.ptr_char) || isBlankText(a.rm_value.ptr_char)) return pkg_error(2, 17, fn, nullptr);
      return nullptr;
    case kLock:
      return a.rm_value.val_uint32 > 1 ? pkg_error(7, 9, fn, nullptr) : nullptr;
    case kControlFlags:
      return a.rm_value.val_uint32 > 3 ? pkg_error(8, 10, fn, nullptr) : nullptr;
    case kRunCmdName:
      if (containsCtrlChars(a.rm_value.ptr_char) || isBlankText(a.rm_value.ptr_char)) return pkg_error(11, 18, fn, nullptr);
      return nullptr;
    default:
      return nullptr;
  }
}


}  // namespace

const RMClassDef LPCommandsClassDef = {kClassName, 0x33, LPCommandsInvAttrList, LPCommandsReqdAttrList,
                                       LPCommandsReqdRcpAttrList, persClassAttrs, 2, persResAttrs, kNumPers,
                                       dynClassAttrs, 3, dynResAttrs, 1, classActions, 2, resActions, 2};

ChecksumOptions LPCommandsRccp::checksumOptions() {
  ChecksumOptions o;
  o.trace = [](const char* t) { privrminfo_trace("%s", t); };
  return o;
}

// ---- the class control point ----

LPCommandsRccp::LPCommandsRccp(const RMClassDef* def, RMVuva* v, uint32_t flags) : RMRccp(def, v, flags) {
  privrminfo_trace("LPCommandsRccp: constructed");
  try {
    audit_ = std::make_unique<LPAuditLog>();
    createRCPs();
    repairRunCmdNames();
    audit_->start([this] { setNodeName(); });
  } catch (const std::exception& e) {
    privrminfo_trace("LPCommandsRccp: going on without a history (%s)", e.what());
    audit_.reset();
  }
}

LPCommandsRccp::~LPCommandsRccp() { audit_.reset(); }

void LPCommandsRccp::repairRunCmdNames() {
  RMBaseTable* t = getResourceTable();
  if (!t) return;
  RMRowSet* rs = nullptr;
  t->fetchRows(&rs);
  struct Release {
    RMBaseTable* t;
    RMRowSet* rs;
    ~Release() {
      if (rs) t->releaseRows(rs);
    }
  } rel{t, rs};
  int cName = -1, cRun = -1, cHandle = -1;
  for (uint32_t c = 0; c < rs->numColumns; ++c) {
    if (strcmp(rs->columnNames[c], "Name") == 0) cName = int(c);
    if (strcmp(rs->columnNames[c], "RunCmdName") == 0) cRun = int(c);
    if (strcmp(rs->columnNames[c], "ResourceHandle") == 0) cHandle = int(c);
  }
  if (cName < 0 || cRun < 0 || cHandle < 0) return;
  for (uint32_t r = 0; r < rs->numRows; ++r) {
    const vn_value_t* row = rs->values + size_t(r) * rs->numColumns;
    if (!isBlank(row[cRun].ptr_char) || !row[cHandle].ptr_rsrc_handle) continue;
    rm_attribute_value a{kRunCmdName, VN_CHAR_PTR, {}};
    a.rm_value.ptr_char = row[cName].ptr_char ? row[cName].ptr_char : const_cast<char*>("");
    RMVerUpd* vu = getVerUpd();
    RMVerUpdWrLock w(vu);
    vu->chgResource(vu->getObjectId(255, kClassName), row[cHandle].ptr_rsrc_handle, &a, 1, nullptr);
    vu->doUpdates(0);
  }
}

int LPCommandsRccp::setNodeName() {
  vq_sess_hndl_t s;
  int rc = vq_start_session_2(nullptr, 0, VQ_SESSION_OPTS_LOCAL_SCOPE, &s);
  if (rc != 0) {
    privrminfo_trace("setNodeName: vq_start_session_2 rc = %d", rc);
    return -1;
  }
  char select[64];
  snprintf(select, sizeof select, "NodeIDs==0x%016" PRIx64, getVuva()->getNodeId());
  const char* names[] = {"Name"};
  vq_query_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  rc = vq_query_p_select_bp_1(s, &rsp, &n, "ZRQ.Host", select, names, 1);
  if (rc != 0) {
    if (rsp) vq_free_response_1(rsp);
    vq_end_session_1(s);
    privrminfo_trace("setNodeName: query of ZRQ.Host rc = %d", rc);
    return -1;
  }
  bool ok = rsp && n > 0 && rsp[0].vq_error.vq_errnum == 0;
  if (ok && rsp[0].vq_attr_count > 0 && rsp[0].vq_attrs[0].vq_at_dtype == VN_CHAR_PTR &&
      rsp[0].vq_attrs[0].vq_at_value.ptr_char) {
    std::lock_guard<std::mutex> g(nodeM_);
    snprintf(nodeName_, sizeof nodeName_, "%s", rsp[0].vq_attrs[0].vq_at_value.ptr_char);
  }
  if (rsp) vq_free_response_1(rsp);
  vq_end_session_1(s);
  return ok ? 0 : -1;
}

std::string LPCommandsRccp::nodeName() {
  std::lock_guard<std::mutex> g(nodeM_);
  return nodeName_;
}

RMRcp* LPCommandsRccp::createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n) {
  uint32_t variety = 1, lock = 0, flags = 1, crc = 0;
  const char *cmd = nullptr, *arg = nullptr, *script = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const rm_attribute_value& a = v[i];
    switch (a.rm_attribute_id) {
      case kVariety: variety = a.rm_value.val_uint32; break;
      case kCommandPath: cmd = a.rm_value.ptr_char; break;
      case kLock: lock = a.rm_value.val_uint32; break;
      case kCheckSum: crc = a.rm_value.val_uint32; break;
      case kControlFlags: flags = a.rm_value.val_uint32; break;
      case kFilterArg: arg = a.rm_value.ptr_char; break;
      case kFilterScript: script = a.rm_value.ptr_char; break;
      default: break;
    }
  }
  auto* r = new LPCommandsRcp(h, this, variety, cmd, arg, script);
  r->setNumbers(lock, flags, crc);
  return r;
}

void LPCommandsRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts,
                                    const rm_attribute_value* v, uint32_t n) {
  const char* name = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id == kRunCmdName) return RMRccp::defineResource(rsp, opts, v, n);
    if (v[i].rm_attribute_id == kName && v[i].rm_data_type == VN_CHAR_PTR) name = v[i].rm_value.ptr_char;
  }
  std::vector<rm_attribute_value> with(v, v + n);
  if (name) {
    rm_attribute_value a{kRunCmdName, VN_CHAR_PTR, {}};
    a.rm_value.ptr_char = const_cast<char*>(name);
    with.push_back(a);
  }
  RMRccp::defineResource(rsp, opts, with.data(), uint32_t(with.size()));
}

int LPCommandsRccp::validateDefineParms(rm_attribute_value* byId, uint32_t n, const vn_structured_data_t*,
                                        cu_error_t** err, void**, void**) {
  *err = nullptr;
  privrminfo_trace("validateDefineParms: %u attributes", n);
  try {
    for (uint32_t id = 0; id < n && id < kNumPers && !*err; ++id) {
      if (byId[id].rm_data_type == VN_UNKNOWN) continue;
      *err = checkValue(byId[id], int(id), "LPCommandsRccp::validateDefineParms");
      if (*err) break;
      if (id == kCommandPath && !given(byId, n, kFilterScript)) storeCheckSum(byId, byId[id].rm_value.ptr_char, nullptr);
      if (id == kFilterScript)
        storeCheckSum(byId, given(byId, n, kCommandPath) ? byId[kCommandPath].rm_value.ptr_char : nullptr,
                      byId[id].rm_value.ptr_char);
    }
  } catch (const std::exception& e) {
    *err = RMMapExceptionToError(e);
  }
  return *err ? 1 : 0;
}

int LPCommandsRccp::isNotLocked(const vn_resource_handle_t* h, uint32_t n, std::vector<cu_error_t*>& errs) {
  int rc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    auto* r = dynamic_cast<LPCommandsRcp*>(findRcpByHandle(&h[i]));
    if (!r || r->fields().lock != 0) {
      errs[i] = pkg_error(3, 7, "LPCommandsRccp::isNotLocked", nullptr);
      rc = -1;
    }
  }
  return rc;
}

void LPCommandsRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                                       const vn_resource_handle_t* h, uint32_t n) {
  std::vector<cu_error_t*> errs(n, nullptr);
  struct Free {
    std::vector<cu_error_t*>& v;
    ~Free() {
      for (cu_error_t* e : v) cu_rel_error_1(e);
    }
  } freeErrs{errs};
  if (isNotLocked(h, n, errs) == 0) return RMRccp::undefineResources(rsp, opts, h, n);
  refuseOthers(errs);
  for (uint32_t i = 0; i < n; ++i) rsp->addResult(&h[i], errs[i]);
  rsp->complete();
}

// Nothing of a refused request is removed: no handle of it may be answered as removed.
void LPCommandsRccp::refuseOthers(std::vector<cu_error_t*>& errs) {
  for (cu_error_t*& e : errs)
    if (!e) e = pkg_error(3, 7, "LPCommandsRccp::undefineResources", nullptr);
}

void LPCommandsRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

void LPCommandsRccp::validateSetClassParms(rm_attribute_value*, cu_error_t** errs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) errs[i] = nullptr;
}

void LPCommandsRccp::invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  if (actionId == kGetCommandHistory) return getHistory(rsp, actionId, in);
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADACTION, "LPCommandsRccp::invokeClassAction", &e, int(actionId), kClassName);
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
  rsp->complete();
}

void LPCommandsRccp::getHistory(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  uint32_t num = 10;
  auto refuse = [&] {
    cu_error_t* e = pkg_error(9, 19, "LPCommandsRccp::getHistory", nullptr);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    rsp->complete();
  };
  if (in && in->element_count != 0) {
    if (in->element_count != 1 || in->elements[0].data_type != VN_UINT32) return refuse();
    num = in->elements[0].value.val_uint32;
    if (num > 1000) return refuse();
  }
  const vn_structured_data_t* out = cu_ptr_empty_sd_1;
  if (audit_) {
    if (num == 0)
      audit_->deleteAuditRecords();
    else
      out = audit_->getAuditRecords(num);
  }
  rsp->actionResponse(actionId, out);
  if (out != cu_ptr_empty_sd_1) free(const_cast<vn_structured_data_t*>(out));
  rsp->complete();
}

void LPCommandsRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  std::vector<rm_attribute_value> vals;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id > 2 || !testMonitoringFlag(id)) continue;
    bool seen = false;
    for (const rm_attribute_value& a : vals) seen = seen || a.rm_attribute_id == id;
    if (seen) continue;
    rm_attribute_value a{id, VN_NONE, {}};
    a.rm_value.val_uint32 = 1;
    vals.push_back(a);
  }
  if (vals.empty()) return;
  if (rsp) rsp->addValues(vals.data(), uint32_t(vals.size()));
  else notifyDynamicClassAttrsModified(vals.data(), uint32_t(vals.size()));
}

RMRccp* initLPCommands(RMVuva* cp) { return new LPCommandsRccp(&LPCommandsClassDef, cp, 0); }

// ---- the resource control point ----

LPCommandsRcp::LPCommandsRcp(const vn_resource_handle_t* h, LPCommandsRccp* c, uint32_t variety, const char* cmd,
                             const char* arg, const char* script)
    : RMRcp(h, c, variety), cls_(c) {
  f_.commandPath = cmd ? cmd : "";
  f_.hasFilterArg = arg != nullptr;
  f_.filterArg = arg ? arg : "";
  f_.hasFilterScript = script != nullptr;
  f_.filterScript = script ? script : "";
}

LPCommandsRcp::~LPCommandsRcp() = default;

LPCommandsRcp::Fields LPCommandsRcp::fields() {
  std::lock_guard<std::mutex> g(fm_);
  return f_;
}

void LPCommandsRcp::setNumbers(uint32_t lock, uint32_t flags, uint32_t crc) {
  std::lock_guard<std::mutex> g(fm_);
  f_.lock = lock;
  f_.controlFlags = flags;
  f_.checkSum = crc;
}

void LPCommandsRcp::validateSetResourceParms(rm_attribute_value* byId, cu_error_t** errs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) errs[i] = nullptr;
  bool cmd = given(byId, n, kCommandPath), script = given(byId, n, kFilterScript), both = cmd && script;
  Fields cur = fields();
  for (uint32_t id = 0; id < n && id < kNumPers; ++id) {
    if (byId[id].rm_data_type == VN_UNKNOWN) continue;
    try {
      errs[id] = checkValue(byId[id], int(id), "LPCommandsRcp::validateSetResourceParms");
      if (errs[id]) continue;
      if (id == kCommandPath && !both)
        storeCheckSum(byId, byId[id].rm_value.ptr_char, cur.hasFilterScript ? cur.filterScript.c_str() : nullptr);
      if (id == kFilterScript)
        storeCheckSum(byId, both ? byId[kCommandPath].rm_value.ptr_char : cur.commandPath.c_str(),
                      byId[id].rm_value.ptr_char);
    } catch (const std::exception& e) {
      errs[id] = RMMapExceptionToError(e);
    }
  }
}

void LPCommandsRcp::chgResourceCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  try {
    std::lock_guard<std::mutex> g(fm_);
    for (uint32_t i = 0; i < n; ++i) {
      const rm_attribute_value& a = v[i];
      switch (a.rm_attribute_id) {
        case kCommandPath: f_.commandPath = a.rm_value.ptr_char ? a.rm_value.ptr_char : ""; break;
        case kLock: f_.lock = a.rm_value.val_uint32; break;
        case kCheckSum: f_.checkSum = a.rm_value.val_uint32; break;
        case kControlFlags: f_.controlFlags = a.rm_value.val_uint32; break;
        case kFilterArg:
          f_.hasFilterArg = a.rm_value.ptr_char != nullptr;
          f_.filterArg = a.rm_value.ptr_char ? a.rm_value.ptr_char : "";
          break;
        case kFilterScript:
          f_.hasFilterScript = a.rm_value.ptr_char != nullptr;
          f_.filterScript = a.rm_value.ptr_char ? a.rm_value.ptr_char : "";
          break;
        default: break;
      }
    }
  } catch (const std::bad_alloc&) {
    // The table holds the change, this object cannot: a daemon that goes on would run what
    // the table no longer says. The controller sees a failure.
    privrminfo_trace("chgResourceCommitted: no memory for the changed values; ending");
    _exit(1);
  }
}

void LPCommandsRcp::reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) {
  bool want = false;
  for (uint32_t i = 0; i < n; ++i) want = want || (ids[i] == 0 && testMonitoringFlag(0));
  if (!want) return;
  rm_attribute_value a{0, VN_UINT32, {}};
  a.rm_value.val_uint32 = 1;
  if (rsp) rsp->addValues(&a, 1);
  else notifyDynamicResourceAttrsModified(&a, 1);
}

int LPCommandsRcp::validateCheckSum(FileFd* cmd, FileFd* filter) {
  Fields f = fields();
  uint32_t crc = 0;
  int rc = calcSecCRC32(f.commandPath.c_str(), f.hasFilterScript ? f.filterScript.c_str() : nullptr, &crc,
                        LPCommandsRccp::checksumOptions(), cmd, filter);
  if (rc != 0) return -1;
  return crc != f.checkSum ? 1 : 0;
}

}  // namespace privrm
