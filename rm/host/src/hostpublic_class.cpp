// ZRQ.HostPublic: the host's public key and name as one resource, refreshed from the key file
// whenever a client reads it.
#include <errno.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machrm.h"
#include "vn/cu_sys.h"
#include "vn/rmf_values.h"
#include "vn/sec.h"
#include "vn/sec_hostkey.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace machrm {
namespace {


sr_sd_def_struct_t* publicKeySd() {
  static sr_sd_def_struct_t* d = [] {
    auto* s = static_cast<sr_sd_def_struct_t*>(malloc(sizeof(sr_sd_def_struct_t) + 2 * sizeof(sr_sd_field_t)));
    s->count = 2;
    s->fields[0] = {VN_CHAR_PTR, const_cast<char*>("Type")};
    s->fields[1] = {VN_CHAR_PTR, const_cast<char*>("Value")};
    return s;
  }();
  return d;
}

const RMPersAttrDefs* const persClassAttrs = kVarietyClassAttrs;
enum { K_HANDLE, K_VARIETY, K_NODEIDS, K_PUBKEY, K_PUBBIN, K_HOSTNAME, K_COUNT };
RMPersAttrDefs persResAttrs[K_COUNT] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
    {"PublicKey", VN_SD_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"PublicKeyBinary", VN_BINARY_PTR, nullptr, nullptr, 0, 0x33, {}},
    {"Hostname", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {}},
};

// The canonical name of this host, else its short name, else "".
std::string currentHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  struct hostent* he = nullptr;
  std::string name = buf;
  if (cu_gethostbyname_1(buf, &he) == 0 && he && he->h_name) name = he->h_name;
  return name;
}

class HostPublicRccp;

class HostPublicRcp : public RMRcp {
 public:
  HostPublicRcp(const vn_resource_handle_t* h, HostPublicRccp* c);
  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  void setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override;
  // Compares the key and name with the row and writes what changed in one update; the number
  // of attributes written.
  int updateKey();
  // ConfigChanged monitoring: a refresh at once, then every 60 s; a failed refresh ends it.
  void monitorConfigChanged(bool on);
  void stubUpdateKey();
  void startMonitoring(int32_t id, int32_t) override {
    if (id == 0) monitorConfigChanged(true);
  }
  void stopMonitoring(int32_t id) override {
    if (id == 0) monitorConfigChanged(false);
  }
  ~HostPublicRcp() override;

  uint32_t itsConfigChanged = 0;
  RMScheduleHandle pItsUpdateKeyOp = 0;
  bool itsMonitored = false;

 private:
  HostPublicRccp* cls();
  RMSchedule* getScheduler();
};

class HostPublicRccp : public RMRccp {
 public:
  HostPublicRccp(const char* name, rm_object_type t, MachRMVuva* v) : RMRccp(name, t, v), vuva_(v) {
    persResAttrs[K_PUBKEY].pSdDef = publicKeySd();
    openTables(v->getTree(), "/ZRQ/HostPublic/Class", {persClassAttrs, 1}, "/ZRQ/HostPublic/Resources", {persResAttrs, K_COUNT},
               pItsClassTable, pItsResourceTable);
    try {
      if (pItsResourceTable->getNumRows() == 0) createResource();
      const char* cols[] = {"ResourceHandle"};
      vn_data_type_t types[1];
      vn_value_t vals[1]{};
      for (uint32_t i = 0; i < pItsResourceTable->getNumRows(); ++i) {
        pItsResourceTable->getValues(i, cols, 1, types, vals);
        if (vals[0].ptr_rsrc_handle) new HostPublicRcp(vals[0].ptr_rsrc_handle, this);
        free(vals[0].ptr_rsrc_handle);
      }
    } catch (const std::exception& e) {
      // The class stays, without its resource until the next start.
      pTrace->recordString(TR_ERRORS, 1, 0x501, "host public key resource: %s", e.what());
    }
  }

  void getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override {
    readClassAttrs(rsp, ids, n, {persClassAttrs, 1}, pItsClassTable.get());
  }
  void setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) override {
    writeAttrs(rsp, v, n, {persClassAttrs, 1}, pItsClassTable.get(), nullptr);
  }
  void refreshConfig(RMSimpleResponse* rsp) override { rsp->respond(nullptr); }

  RMBaseTable* table() { return pItsResourceTable.get(); }
  MachRMVuva* vuva() { return vuva_; }

 private:
  void createResource() {
    vn_resource_handle_t h;
    makeResourceHandles(MachRMVuva::kNodeNumber, 1, 1, &h);
    vn_array_t* nodes = RMMakeArrayImm(VN_UINT64, 1, (long long)vuva_->getNodeId());
    std::unique_ptr<vn_array_t, void (*)(void*)> hold(nodes, free);
    vn_structured_data_t* key = RMMakeSdImm(2, VN_CHAR_PTR, "", VN_CHAR_PTR, "");
    std::unique_ptr<vn_structured_data_t, void (*)(void*)> holdKey(key, free);
    if (!nodes || !key) throw RMOperError("createResource", __LINE__, __FILE__, "malloc", ENOMEM);
    vn_binary_t empty{0};
    std::string host = currentHostName();
    const char* cols[] = {"ResourceHandle", "NodeIDs", "Variety", "PublicKeyBinary", "PublicKey", "Hostname"};
    vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_UINT64_ARRAY, VN_UINT32, VN_BINARY_PTR, VN_SD_PTR, VN_CHAR_PTR};
    vn_value_t vals[6]{};
    vals[0].ptr_rsrc_handle = &h;
    vals[1].ptr_array = nodes;
    vals[2].val_uint32 = 1;
    vals[3].ptr_binary = &empty;
    vals[4].ptr_sd = key;
    vals[5].ptr_char = const_cast<char*>(host.c_str());
    pItsResourceTable->addRow(cols, vals, types, 6);
  }

  MachRMVuva* vuva_;
  std::unique_ptr<RMBaseTable> pItsClassTable, pItsResourceTable;
};

HostPublicRcp::HostPublicRcp(const vn_resource_handle_t* h, HostPublicRccp* c) : RMRcp(h, c, 1) {}

HostPublicRcp::~HostPublicRcp() {
  if (pItsUpdateKeyOp) getScheduler()->removeAndWait(pItsUpdateKeyOp);
}

void HostPublicRcp::monitorConfigChanged(bool on) {
  std::lock_guard<RMControlPoint> g(*this);
  itsMonitored = on;
  if (!on) {
    if (pItsUpdateKeyOp) getScheduler()->removeOperation(pItsUpdateKeyOp);
    pItsUpdateKeyOp = 0;
    return;
  }
  if (!pItsUpdateKeyOp) stubUpdateKey();
}

void HostPublicRcp::stubUpdateKey() {
  std::lock_guard<RMControlPoint> g(*this);
  pItsUpdateKeyOp = 0;  // the operation running is no longer pending
  try {
    updateKey();
  } catch (const std::exception& e) {
    pTrace->recordString(TR_ERRORS, 1, 0x502, "key refresh: %s", e.what());
    return;
  }
  if (itsMonitored)
  {
    // The plain-function form, with the resource as the argument.
    struct timespec due = dueIn(std::chrono::seconds(60));
    pItsUpdateKeyOp = getScheduler()->addOperation(
        "UpdateKey", [](void* r) { static_cast<HostPublicRcp*>(r)->stubUpdateKey(); }, this, &due);
  }
}

HostPublicRccp* HostPublicRcp::cls() { return static_cast<HostPublicRccp*>(getRccp()); }

int HostPublicRcp::updateKey() {
  std::lock_guard<RMControlPoint> g(*this);
  RMBaseTable* t = cls()->table();
  const char* readCols[] = {"PublicKey", "PublicKeyBinary", "Hostname"};
  vn_data_type_t types[3];
  vn_value_t vals[3]{};
  sec_buffer_desc tok{0, nullptr};
  char *text = nullptr, *type = nullptr;
  vn_structured_data_t* key = nullptr;
  std::vector<uint8_t> bin;
  struct Cleanup {
    vn_value_t* v;
    sec_buffer_desc* tok;
    char** text;
    char** type;
    vn_structured_data_t** key;
    ~Cleanup() {
      for (int i = 0; i < 3; ++i) free(v[i].ptr_void);
      sec_release_buffer(tok);
      free(*text);
      free(*type);
      free(*key);
    }
  } cleanup{vals, &tok, &text, &type, &key};

  t->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, readCols, 3, types, vals);
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &tok);
  if (rc == 21) {
    tok.length = 0;
  } else if (rc != 0) {
    throw RMOperError("updateKey", __LINE__, __FILE__, "sec_get_localhost_token", rc);
  }
  const vn_binary_t* stored = vals[1].ptr_binary;
  bool same = stored && stored->length == uint32_t(tok.length) &&
              (tok.length == 0 || memcmp(stored->data, tok.value, size_t(tok.length)) == 0);
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> ctypes;
  std::vector<vn_value_t> cvals;
  if (!same) {
    bin.resize(sizeof(vn_binary_t) + size_t(tok.length));
    vn_binary_t* b = reinterpret_cast<vn_binary_t*>(bin.data());
    b->length = uint32_t(tok.length);
    if (tok.length) memcpy(b->data, tok.value, size_t(tok.length));
    if (tok.length) {
      if (int prc = sec_print_localhost_token(&text, &type))
        throw RMOperError("updateKey", __LINE__, __FILE__, "sec_print_localhost_token", prc);
    }
    key = RMMakeSdImm(2, VN_CHAR_PTR, type ? type : "", VN_CHAR_PTR, text ? text : "");
    if (!key) throw RMOperError("updateKey", __LINE__, __FILE__, "malloc", ENOMEM);
    vn_value_t v{};
    v.ptr_sd = key;
    cols.push_back("PublicKey");
    ctypes.push_back(VN_SD_PTR);
    cvals.push_back(v);
    v.ptr_binary = b;
    cols.push_back("PublicKeyBinary");
    ctypes.push_back(VN_BINARY_PTR);
    cvals.push_back(v);
  }
  std::string host = currentHostName();
  if (!vals[2].ptr_char || host != vals[2].ptr_char) {
    vn_value_t v{};
    v.ptr_char = const_cast<char*>(host.c_str());
    cols.push_back("Hostname");
    ctypes.push_back(VN_CHAR_PTR);
    cvals.push_back(v);
  }
  if (!cols.empty())
    t->setValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols.data(), ctypes.data(), cvals.data(),
                      uint32_t(cols.size()));
  return int(cols.size());
}

void HostPublicRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  try {
    updateKey();
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    for (uint32_t i = 0; i < n; ++i) rsp->addError(ids[i], e);
    cu_rel_error_1(e);
    rsp->complete();
    return;
  }
  readResourceAttrs(rsp, ids, n, {persResAttrs, K_COUNT}, cls()->table(), getResourceHandle());
}

void HostPublicRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  writeAttrs(rsp, v, n, {persResAttrs, K_COUNT}, cls()->table(), getResourceHandle());
}

RMSchedule* HostPublicRcp::getScheduler() { return cls()->vuva()->getScheduler(); }

}  // namespace

RMRccp* initHostPublic(const char* name, rm_object_type t, MachRMVuva* v) { return new HostPublicRccp(name, t, v); }

bool hostPublicMonitorConfigChanged(RMRccp* c, bool on) {
  std::vector<RMRcp*> rs = c->rcps();
  if (rs.empty()) return false;
  static_cast<HostPublicRcp*>(rs[0])->monitorConfigChanged(on);
  return true;
}

}  // namespace machrm
