// ZRQ.HostPublic: the host's public key and name as one resource, refreshed from the key file
// whenever a client reads it. Built from its class definition: the framework keeps its tables and
// answers most requests, and every row change goes through the class's own version update.
#include <errno.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machrm.h"
#include "vn/cu_sys.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_values.h"
#include "vn/rmf_verupd.h"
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

enum { K_HANDLE, K_VARIETY, K_NODEIDS, K_PUBKEY, K_PUBBIN, K_HOSTNAME, K_COUNT };
RMPersAttrDefs persResAttrs[K_COUNT] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x02}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x32, {0x02}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {0x02}},
    {"PublicKey", VN_SD_PTR, nullptr, nullptr, 0, 0x33, {0x02}},
    {"PublicKeyBinary", VN_BINARY_PTR, nullptr, nullptr, 0, 0x33, {0x02}},
    {"Hostname", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, {0x02}},
};
const RMDynAttrDefs dynClassAttrs[] = {
    {"ResourceDefined", VN_NONE, nullptr, 3, 0, {}},
    {"ResourceUndefined", VN_NONE, nullptr, 3, 0, {}},
    {"ConfigChanged", VN_NONE, nullptr, 3, 0, {}},
};
const RMDynAttrDefs dynResAttrs[] = {{"ConfigChanged", VN_UINT32, nullptr, 2, 0, {}}};
const uint8_t HostPublicInvAttrList[] = {0x1b};
const uint8_t HostPublicReqdAttrList[] = {0x00};
const uint8_t HostPublicReqdRcpAttrList[] = {0x03};
const RMClassDef HostPublicClassDef = {"ZRQ.HostPublic", 2, HostPublicInvAttrList, HostPublicReqdAttrList,
                                       HostPublicReqdRcpAttrList, kVarietyClassAttrs, 1, persResAttrs, K_COUNT,
                                       dynClassAttrs, 3, dynResAttrs, 1, nullptr, 0, nullptr, 0};

rm_attribute_value attrValue(int32_t id, vn_data_type_t t, vn_value_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = t;
  a.rm_value = v;
  return a;
}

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
  HostPublicRcp(const vn_resource_handle_t* h, HostPublicRccp* c, const rm_attribute_value* v, uint32_t n);
  void getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) override;
  // Compares the key and name with the row and writes what changed in one version update; the
  // number of attributes written.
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
  HostPublicRccp(MachRMVuva* v) : RMRccp(&HostPublicClassDef, v, 0), vuva_(v) {
    try {
      if (getResourceTable()->getNumRows() == 0) createResource();
      createRCPs();
    } catch (const std::exception& e) {
      // The class stays, without its resource until the next start.
      pTrace->recordString(TR_ERRORS, 1, 0x501, "host public key resource: %s", e.what());
    }
  }

  RMRcp* createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v, uint32_t n) override {
    return new HostPublicRcp(h, this, v, n);
  }
  void refreshConfig(RMSimpleResponse* rsp) override { rsp->respond(nullptr); }

  MachRMVuva* vuva() { return vuva_; }
  uint32_t objectId() { return getVerUpd()->getObjectId(255, "ZRQ.HostPublic"); }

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
    vn_value_t v[6]{};
    v[0].ptr_rsrc_handle = &h;
    v[1].ptr_array = nodes;
    v[2].val_uint32 = 1;
    v[3].ptr_binary = &empty;
    v[4].ptr_sd = key;
    v[5].ptr_char = const_cast<char*>(host.c_str());
    rm_attribute_value vals[] = {attrValue(K_HANDLE, VN_RSRC_HANDLE_PTR, v[0]), attrValue(K_NODEIDS, VN_UINT64_ARRAY, v[1]),
                                 attrValue(K_VARIETY, VN_UINT32, v[2]),         attrValue(K_PUBBIN, VN_BINARY_PTR, v[3]),
                                 attrValue(K_PUBKEY, VN_SD_PTR, v[4]),          attrValue(K_HOSTNAME, VN_CHAR_PTR, v[5])};
    getVerUpd()->addResource(objectId(), &h, vals, 6, nullptr);
    getVerUpd()->doUpdates(0);
  }

  MachRMVuva* vuva_;
};

HostPublicRcp::HostPublicRcp(const vn_resource_handle_t* h, HostPublicRccp* c, const rm_attribute_value* v, uint32_t n)
    : RMRcp(h, c, v, n) {}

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
  RMBaseTable* t = cls()->getResourceTable();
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
  std::vector<rm_attribute_value> changes;
  vn_value_t v{};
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
    v.ptr_sd = key;
    changes.push_back(attrValue(K_PUBKEY, VN_SD_PTR, v));
    v.ptr_binary = b;
    changes.push_back(attrValue(K_PUBBIN, VN_BINARY_PTR, v));
  }
  std::string host = currentHostName();
  if (!vals[2].ptr_char || host != vals[2].ptr_char) {
    v.ptr_char = const_cast<char*>(host.c_str());
    changes.push_back(attrValue(K_HOSTNAME, VN_CHAR_PTR, v));
  }
  if (!changes.empty()) {
    RMVerUpd* vu = cls()->getVerUpd();
    vu->chgResource(cls()->objectId(), getResourceHandle(), changes.data(), uint32_t(changes.size()), nullptr);
    vu->doUpdates(0);
  }
  return int(changes.size());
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
  RMRcp::getAttributeValues(rsp, ids, n);
}

RMSchedule* HostPublicRcp::getScheduler() { return cls()->vuva()->getScheduler(); }

}  // namespace

RMRccp* initHostPublic(const char*, rm_object_type, MachRMVuva* v) {
  // Its tables and defaults come from its class definition, in the daemon's one registry tree: a
  // second tree over the same directory cannot be mounted, so the framework is given this one.
  RMTree* tree = v->getTree();
  if (!tree) throw RMOperError("initHostPublic", __LINE__, __FILE__, "RMTree", 0);
  v->setTree(tree);
  persResAttrs[K_PUBKEY].pSdDef = publicKeySd();
  tree->mountTree();
  struct Unmount {
    RMTree* t;
    ~Unmount() { t->unmountTree(); }
  } unmount{tree};
  return new HostPublicRccp(v);
}

bool hostPublicMonitorConfigChanged(RMRccp* c, bool on) {
  std::vector<RMRcp*> rs = c->rcps();
  if (rs.empty()) return false;
  static_cast<HostPublicRcp*>(rs[0])->monitorConfigChanged(on);
  return true;
}

}  // namespace machrm
