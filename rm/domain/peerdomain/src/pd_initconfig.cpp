// Class actions "InitConfig" and "RemoveConfig": a domain's committed configuration placed on
// this node (the domain defined here, or its configuration replaced), or an offline domain's
// definition removed. Requests come from other daemons and from any client the broker admits:
// every element is checked by index and type, and a name reaches a path only after the rules.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <string>

#include "domainrm.h"
#include "drm_thl.h"
#include "vn/cu_sys.h"
#include "vn/pd_setup.h"
#include "vn/rmf_errors.h"

namespace domainrm {

namespace pdsetup {

namespace {
const vn_structured_data_element_t* at(const vn_structured_data_t* in, uint32_t i) {
  return i < in->element_count ? &in->elements[i] : nullptr;
}
}  // namespace

bool readInitConfigRequest(const vn_structured_data_t* in, InitConfigRequest& out) {
  static constexpr vn_data_type_t kTypes[9] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_CHAR_PTR,  VN_UINT32,
                                               VN_UINT32,   VN_UINT32,          VN_UINT32, VN_BINARY_PTR};
  if (!in || in->element_count < 9) return false;
  for (uint32_t i = 0; i < 9; ++i)
    if (in->elements[i].data_type != kTypes[i]) return false;
  for (uint32_t i = 9; i < 12; ++i)
    if (const auto* e = at(in, i); e && e->data_type != VN_UINT32) return false;
  const vn_value_t* v[9];
  for (uint32_t i = 0; i < 9; ++i) v[i] = &in->elements[i].value;
  if (!v[0]->ptr_char || !v[1]->ptr_rsrc_handle || !v[3]->ptr_char || !v[8]->ptr_binary) return false;
  // The length of the configuration is the binary's own; a sender stating another is refused
  // rather than trusted as the length of what it sent.
  if (const auto* e = at(in, 9); e && e->value.val_uint32 != v[8]->ptr_binary->length) return false;
  if (!validDomainName(v[0]->ptr_char) || !validVersionText(v[3]->ptr_char)) return false;
  out.domainName = v[0]->ptr_char;
  out.rh = v[1]->ptr_rsrc_handle;
  out.nodeNumber = v[2]->val_uint32;
  out.version = v[3]->ptr_char;
  out.mixedVersions = v[4]->val_uint32;
  out.tsPort = v[5]->val_uint32;
  out.gsPort = v[6]->val_uint32;
  out.kvqPort = v[7]->val_uint32;
  out.cfg = v[8]->ptr_binary;
  out.forceReplace = at(in, 10) ? at(in, 10)->value.val_uint32 : 0;
  out.quorumType = at(in, 11) ? at(in, 11)->value.val_uint32 : 0;
  return true;
}

bool readRemoveConfigRequest(const vn_structured_data_t* in, RemoveConfigRequest& out) {
  if (!in || in->element_count != 2 || in->elements[0].data_type != VN_CHAR_PTR ||
      in->elements[1].data_type != VN_RSRC_HANDLE_PTR || !in->elements[0].value.ptr_char ||
      !in->elements[1].value.ptr_rsrc_handle)
    return false;
  out.domainName = in->elements[0].value.ptr_char;
  out.rh = in->elements[1].value.ptr_rsrc_handle;
  return true;
}

}  // namespace pdsetup

namespace {

constexpr const char* kInitFn = "PeerDomainRccp::initConfigAction";
constexpr const char* kRemoveFn = "PeerDomainRccp::removeConfigAction";
// Group requests for a configuration with topology: before 2.3.3.0, and the form that
// rebuilds the interface resources.
constexpr int kUpdateCfgTopology = 2, kUpdateCfgTopologyReconstruct = 11;
constexpr uint32_t kLevelReconstruct = 0x02030300;

void sendError(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId, cu_error_t* e) {
  rsp->sendError(actionId, e);
  cu_rel_error_1(e);
}

// The result record of both actions: Result 0, MsgId 0.
void sendResultRecord(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId) {
  struct {
    uint32_t count = 2, reserved = 0;
    vn_structured_data_element_t el[2]{};
  } rec;
  static_assert(offsetof(decltype(rec), el) == offsetof(vn_structured_data_t, elements), "record layout");
  for (auto& e : rec.el) {
    e.data_type = VN_UINT32;
    e.value.val_uint64 = 0;
  }
  rsp->actionResponse(actionId, reinterpret_cast<const vn_structured_data_t*>(&rec));
}

struct TryLock {
  explicit TryLock(pthread_mutex_t* m) : m_(m), held(pthread_mutex_trylock(m) == 0) {}
  ~TryLock() {
    if (held) pthread_mutex_unlock(m_);
  }
  pthread_mutex_t* m_;
  bool held;
};

void deleteDomainRow(vorn_rmf::RMBaseTable* table, const vn_resource_handle_t* rh) {
  cu_expr_param_t p{};
  p.data_type = VN_RSRC_HANDLE_PTR;
  p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(rh);
  table->deleteRows("ResourceHandle == $RH", &p, 1);
}

std::string hexPrefix(const vn_binary_t* b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  const uint32_t n = b->length < 200 ? b->length : 200;
  for (uint32_t i = 0; i < n; ++i) {
    s += d[b->data[i] >> 4];
    s += d[b->data[i] & 15];
  }
  return s;
}

}  // namespace

void PeerDomainRccp::initConfigAction(uint32_t actionId, const vn_structured_data_t* in,
                                      vorn_rmf3v::RMActionResponse* rsp) {
  pdsetup::InitConfigRequest req;
  if (!pdsetup::readInitConfigRequest(in, req))
    return sendError(rsp, actionId, pkg_error(4, 10, kInitFn, __LINE__, __FILE__, nullptr));
  debugf(1, "initConfigAction DomainName=%s forceReplace=%d, ConfigDataLen=%d quorumType=%d, nodeNumber=%d",
         req.domainName, int(req.forceReplace), int(req.cfg->length), int(req.quorumType), int(req.nodeNumber));

  TryLock define(&itsMutexForDefineResource);
  if (!define.held)
    return sendError(rsp, actionId,
                     pkg_error(45, 118, kInitFn, __LINE__, __FILE__, nullptr, (unsigned long long)req.nodeNumber));
  PeerDomainRcp* d = findRcpByName(req.domainName);
  if (d && !req.forceReplace)
    return sendError(rsp, actionId, pkg_error(0x18004, 2, kInitFn, __LINE__, __FILE__, nullptr, req.domainName));
  if (req.nodeNumber == 0xFFFFFFFFu)
    return sendError(rsp, actionId, pkg_error(4, 73, kInitFn, __LINE__, __FILE__, nullptr));
  const bool exists = d != nullptr;
  const bool online = exists && d == pCurrentDomain && d->getOpState() == 1;

  vorn_rmf3v::RMVerUpd* vu = nullptr;
  bool obtained = false;
  auto dispose = [&] {
    if (obtained)
      d->releaseVerUpd();
    else
      delete vu;
    vu = nullptr;
    obtained = false;
  };
  cu_error_t* failure = nullptr;
  bool setUp = false;  // a failed set-up leaves nothing to clean up (and nothing of another's)
  try {
    const uint32_t packed = cvtVersionToNumeric(req.version);
    if (!exists) {
      setupDomainLocal(1, req.domainName, req.rh, req.nodeNumber, packed, &vu);
      setUp = true;
    } else {
      vu = d->obtainVerUpd();
      obtained = true;
    }
    debugf(1, "initConfigAction ConfigData=%s", hexPrefix(req.cfg).c_str());
    {
      TreeMount mount(vu->getTree());
      if (!online && pdsetup::initConfigApplySeam) {
        pdsetup::initConfigApplySeam(vu, req.cfg);
      } else if (!online) {
        vu->applyUpdates(req.cfg->data, req.cfg->length);
        vu->commitUpdates(req.cfg->data, req.cfg->length);
      } else {
        const int request =
            d->getVORNActiveVersionNum() < kLevelReconstruct ? kUpdateCfgTopology : kUpdateCfgTopologyReconstruct;
        DomainRMProvider* gp = cp_->getGroupProvider();
        if (!gp) throw vorn_rmf::RMOperError(kInitFn, __LINE__, __FILE__, "send_message", ENOTCONN);
        // The change stream itself, its length the binary's.
        const int rc = gp->send_message_proposal(request, int32_t(req.cfg->length), req.cfg->data, 1);
        if (rc != 0) throw vorn_rmf::RMOperError(kInitFn, __LINE__, __FILE__, "send_message", rc);
        if (pNetworkInterfaceRccp) pNetworkInterfaceRccp->reconstructNetworkInterfaceRcps();
      }
    }
    if (!exists) {
      PeerDomainRcp* made = new PeerDomainRcp(req.rh, req.domainName, this, req.tsPort, req.gsPort, req.kvqPort,
                                              req.version, req.mixedVersions, req.quorumType, 1);
      d = made;
      const char* cols[8] = {"Name",   "ResourceHandle", "VORNActiveVersion", "MixedVersions",
                             "TSPort", "GSPort",         "KVQPort",           "QuorumType"};
      vn_data_type_t types[8] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_UINT32,
                                 VN_UINT32,   VN_UINT32,          VN_UINT32,   VN_UINT32};
      vn_value_t vals[8] = {};
      vals[0].ptr_char = const_cast<char*>(req.domainName);
      vals[1].ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(req.rh);
      vals[2].ptr_char = const_cast<char*>(req.version);
      vals[3].val_uint32 = req.mixedVersions;
      vals[4].val_uint32 = req.tsPort;
      vals[5].val_uint32 = req.gsPort;
      vals[6].val_uint32 = req.kvqPort;
      vals[7].val_uint32 = req.quorumType;
      try {
        pItsTable->addRow(cols, vals, types, 8);
      } catch (...) {
        made->deleteRcp();
        d = nullptr;
        throw;
      }
    }
    genSecNodeFile(this);
    updDomainTHL(vu);
    enableAutoStart();
    if (!exists) {
      const int32_t defined = 0;
      reportDynAttributeValues(&defined, 1, nullptr);
    }
  } catch (const std::exception& x) {
    failure = vorn_rmf::RMMapExceptionToError(x);
  } catch (...) {
    failure = vorn_rmf::RMMapUnknownExceptionToError();
  }
  // Success answers the result record RemoveConfig answers (Result 0, MsgId 0): a completion
  // without any entry is the framework's "no answer" error, and an entry without output does
  // not cross the broker, so the asking node would roll the domain back.
  if (!failure) sendResultRecord(rsp, actionId);
  if (failure) {
    sendError(rsp, actionId, failure);
    if (!exists) {
      if (d) {
        try {
          deleteDomainRow(pItsTable, req.rh);
        } catch (const std::exception& x) {
          pdsetup::traceInfo(std::string("initConfigAction: ") + req.domainName + ": row left: " + x.what());
        }
        d->deleteRcp();
      }
      if (setUp) cleanupDomainLocal(1, req.domainName, req.rh);
    }
  }
  dispose();
}

void PeerDomainRccp::removeConfigAction(uint32_t actionId, const vn_structured_data_t* in,
                                        vorn_rmf3v::RMActionResponse* rsp) {
  AutoMutexLock g(&itsMutexForRemoveConfigAction);
  pdsetup::RemoveConfigRequest req;
  if (!pdsetup::readRemoveConfigRequest(in, req))
    return sendError(rsp, actionId, pkg_error(4, 10, kRemoveFn, __LINE__, __FILE__, nullptr));
  auto* d = dynamic_cast<PeerDomainRcp*>(findRcpByHandle(req.rh));
  if (!d) return sendError(rsp, actionId, pkg_error(6, 23, kRemoveFn, __LINE__, __FILE__, nullptr));
  if (d->getOpState() != 2 && d->getOpState() != 3) {
    std::string name = "Unknown";
    try {
      vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
      try {
        TreeMount mount(vu->getTree());
        NodeIdMap* map = nullptr;
        PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 1);
        if (const char* n = map ? PeerNodeRccp::lookupNodeName(map, cp_->getNodeId()) : nullptr) name = n;
        PeerNodeRccp::freeNodeIdMap(map);
      } catch (...) {
        name = "Unknown";
      }
      d->releaseVerUpd();
    } catch (...) {
      name = "Unknown";
    }
    return sendError(rsp, actionId, pkg_error(16, 17, kRemoveFn, __LINE__, __FILE__, nullptr, name.c_str()));
  }
  // Each step runs whatever the one before it did; the requester hears of none of their
  // failures (it could not undo them), so each one is traced.
  const std::string name = d->getName();
  const vn_resource_handle_t rh = *req.rh;
  cleanupDomainLocal(1, name.c_str(), &rh);
  try {
    deleteDomainRow(pItsTable, &rh);
  } catch (const std::exception& e) {
    pdsetup::traceInfo(std::string("removeConfigAction ") + name + ": deleting the row failed: " + e.what());
  }
  try {
    d->deleteRcp();
  } catch (const std::exception& e) {
    pdsetup::traceInfo(std::string("removeConfigAction ") + name + ": deleting the resource failed: " + e.what());
  }
  try {
    genSecNodeFile(this);
  } catch (const std::exception& e) {
    pdsetup::traceInfo(std::string("removeConfigAction ") + name + ": the node file failed: " + e.what());
  }
  const int32_t undefined = 1;
  reportDynAttributeValues(&undefined, 1, nullptr);
  notifyResourcesUndefined(&rh, 1);
  sendResultRecord(rsp, actionId);
}

}  // namespace domainrm
