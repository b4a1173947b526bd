// GetConfigDeltas (UpdateConfigOp), TestNetConnectivity (TestConnectivityOp) and GetDomainState
// (GetDomainStateOp) on one node each, and what the class-action operations share (drm_opkit.h).
#include "drm_deltas.h"

#include <errno.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "domainrm.h"
#include "drm_opkit.h"
#include "drm_thl.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_vustream.h"

namespace domainrm {

namespace {

std::mutex transportM;
ClassActionTransport transport;

constexpr uint32_t kObjNetIfTable = 1, kObjPeerNodeTable = 3;
constexpr uint32_t kMalformedAnswer = 52;

}  // namespace

void setClassActionTransport(ClassActionTransport t) {
  std::lock_guard<std::mutex> g(transportM);
  transport = std::move(t);
}

namespace opkit {

bool Elements::handle(uint32_t i, vn_resource_handle_t& out) const {
  if (!is(i, VN_RSRC_HANDLE_PTR)) return false;
  const vn_resource_handle_t* h = sd_->elements[i].value.ptr_rsrc_handle;
  out = h ? *h : *cu_ptr_invld_rsrc_hndl_1;
  return true;
}

bool Elements::binary(uint32_t i, std::vector<uint8_t>& out) const {
  if (!is(i, VN_BINARY_PTR)) return false;
  out.clear();
  const vn_binary_t* b = sd_->elements[i].value.ptr_binary;
  if (!b || b->length == 0) return true;
  vn::Reader r(b->data, b->length);
  out.resize(b->length);
  return r.bytes(out.data(), out.size());
}

int submitAction(RMACSessionV1* session, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
  ClassActionTransport t;
  {
    std::lock_guard<std::mutex> g(transportM);
    t = transport;
  }
  if (t) return t(session, req, cb);
  if (!session) throw vorn_rmf::RMOperError("submitAction", __LINE__, __FILE__, "session", EINVAL);
  return session->submitRequest(req, cb);
}

void checkRequest(const RMACRequestBaseV1& req, const char* function, int line) {
  if (!req.isFailed()) return;
  if (req.getErrorNumber() == int(kMalformedAnswer) && pTrace)
    pTrace->recordString(DRD_ERRORS, 1, 720, "%s: malformed answer", function);
  if (!req.getError()) throw vorn_rmf::RMOperError(function, line, __FILE__, "submitRequest", req.getErrorNumber());
  DRDException(function, line, __FILE__, req.getError());
}

void raiseAnswer(const char* function, int line, uint32_t errNum, const cu_error_t* err) {
  cu_error_t* m = err ? DRDMapRspToError(err) : nullptr;
  if (!m) throw vorn_rmf::RMOperError(function, line, __FILE__, "answer error", int(errNum));
  std::unique_ptr<cu_error_t, void (*)(cu_error_t*)> keep(m, cu_rel_error_1);
  DRDException(function, line, __FILE__, m);
}

ActionAnswer readAnswer(RMACResponseBaseV1* rsp, const char* function) {
  auto* r = dynamic_cast<RMACClassActionResponseV1*>(rsp);
  if (!r) throw vorn_rmf::RMOperError(function, __LINE__, __FILE__, "class action response", EINVAL);
  ActionAnswer a;
  r->getClassAction(&a.errNum, &a.err, nullptr, &a.sds, &a.count, nullptr);
  if (!a.sds) a.count = 0;
  return a;
}

bool asTargetError(KVQTargetInfo& t, vorn_rmf::RMErrorList* errors, const std::function<void()>& fn) {
  cu_error_t* e = nullptr;
  try {
    fn();
    return true;
  } catch (const std::exception& x) {
    e = vorn_rmf::RMMapExceptionToError(x);
  } catch (...) {
    e = vorn_rmf::RMMapUnknownExceptionToError();
  }
  if (errors && e) errors->addError(t.getName(), e);
  if (e) cu_rel_error_1(e);
  t.setState(TGT_FAILED);
  return false;
}

}  // namespace opkit

using namespace opkit;

// ---- UpdateConfigOp -----------------------------------------------------------------------------

UpdateConfigOp::UpdateConfigOp(const char* nodeName, uint64_t nodeId, PeerDomainRcp* domain, uint32_t forceResync)
    : KVQTargetInfo(nodeName, nodeId, nullptr, 0), pItsRcp(domain), force_resync(forceResync) {}

UpdateConfigOp::~UpdateConfigOp() = default;

void UpdateConfigOp::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void*) {
  static const char* const fn = "UpdateConfigOp::doOperation";
  pItsErrorList = errors;
  setActionErrorCode(0);
  itsResultCode = UPDCFG_RUNNING_OR_APPLY_FAILED;
  asTargetError(*this, errors, [&] {
    if (!pItsRcp) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "domain", EINVAL);
    pItsVerUpd = pItsRcp->obtainVerUpd();
    struct Release {
      UpdateConfigOp* op;
      ~Release() {
        if (!op->pItsVerUpd) return;
        op->pItsVerUpd = nullptr;
        try {
          op->pItsRcp->releaseVerUpd();
        } catch (const std::exception& e) {
          debugf(1, "UpdateConfigOp: releaseVerUpd: %s", e.what());
        }
      }
    } release{this};
    void* vbuf = nullptr;
    uint32_t vlen = 0;
    pItsVerUpd->getVersions(&vbuf, &vlen);
    std::unique_ptr<void, void (*)(void*)> keepVersions(vbuf, std::free);
    std::unique_ptr<vn_binary_t, void (*)(void*)> versions(
        static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + vlen)), std::free);
    if (!versions) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    versions->length = vlen;
    if (vlen) std::memcpy(versions->data, vbuf, vlen);
    auto* rh = const_cast<vn_resource_handle_t*>(pItsRcp->getResourceHandle());
    RMACInvokeClassActionRequestV1 req(kPeerDomainClass, "GetConfigDeltas", nullptr, 0, force_resync ? 4 : 3,
                                       VN_CHAR_PTR, pItsRcp->getName(), VN_RSRC_HANDLE_PTR, rh, VN_BINARY_PTR,
                                       versions.get(), VN_UINT32, force_resync);
    submitAction(session, &req, this);
    if (req.isFailed()) itsResultCode = UPDCFG_NOT_ANSWERED;
    checkRequest(req, fn, __LINE__);
  });
}

int UpdateConfigOp::handleCallback(RMACResponseBaseV1* rsp) {
  static const char* const fn = "UpdateConfigOp::handleCallback";
  itsResultCode = UPDCFG_NOT_ANSWERED;
  asTargetError(*this, pItsErrorList, [&] {
    const ActionAnswer a = readAnswer(rsp, fn);
    if (a.errNum != 0) {
      setActionErrorCode(a.errNum);
      raiseAnswer(fn, __LINE__, a.errNum, a.err);
    }
    Elements first(a.first());
    std::vector<uint8_t> stream;
    // No output is an answer without changes; output of another shape is no answer of this action.
    if (first.count() > 0 && !first.is(0, VN_BINARY_PTR))
      DRDException(fn, __LINE__, __FILE__, 13, 24, getName(), "GetConfigDeltas answer element 0 is not binary");
    if (first.count() > 0 && first.binary(0, stream) && !stream.empty()) {
      if (!pItsVerUpd) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "version-update object", EINVAL);
      const uint64_t nodesBefore = pItsVerUpd->getObjectVersion(kObjPeerNodeTable);
      const uint64_t ifsBefore = pItsVerUpd->getObjectVersion(kObjNetIfTable);
      // The stream is validated whole by applyUpdates; here only its base is looked at, so that
      // a node claiming to be ahead of a configuration this node never had leaves a trace.
      vorn_rmf::core::vu::Stream head;
      if (vorn_rmf::core::vu::read_stream(stream, head).empty() && head.base != pItsVerUpd->getCommittedVersion() &&
          pTrace)
        pTrace->recordString(DRD_ERRORS, 1, 721,
                             "GetConfigDeltas from %s: changes from version 0x%" PRIx64 " onto 0x%" PRIx64, getName(),
                             head.base, pItsVerUpd->getCommittedVersion());
      try {
        pItsVerUpd->applyUpdates(stream.data(), uint32_t(stream.size()), vorn_rmf::core::RM_VU_RECONSTRUCT);
        pItsVerUpd->commitUpdates(stream.data(), uint32_t(stream.size()));
      } catch (...) {
        itsResultCode = UPDCFG_RUNNING_OR_APPLY_FAILED;
        throw;
      }
      const bool nodesChanged = pItsVerUpd->getObjectVersion(kObjPeerNodeTable) != nodesBefore;
      const bool ifsChanged = pItsVerUpd->getObjectVersion(kObjNetIfTable) != ifsBefore;
      if (nodesChanged || ifsChanged) {
        genSecNodeFile(pItsRcp->getRccp() ? pItsRcp->getRccp() : pPeerDomainRccp);
        updDomainTHL(pItsVerUpd);
      }
      if (nodesChanged) updMixedVersions(pItsRcp);
    }
    itsResultCode = UPDCFG_COMMITTED;
    setState(TGT_DONE);
  });
  return 0;
}

// ---- TestConnectivityOp -------------------------------------------------------------------------

TestConnectivityOp::TestConnectivityOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count,
                                       vn_array_t* from, vn_array_t* const* to, uint32_t n)
    : KVQTargetInfo(nodeName, nodeId, addrs, count) {
  if (!to) n = 0;
  const size_t size = sizeof(vn_structured_data_t) + (size_t(n) + 1) * sizeof(vn_structured_data_element_t);
  pItsPingInfo = static_cast<vn_structured_data_t*>(std::calloc(1, size));
  if (!pItsPingInfo) throw vorn_rmf::RMOperError("TestConnectivityOp", __LINE__, __FILE__, "malloc", ENOMEM);
  pItsPingInfo->element_count = n + 1;
  pItsPingInfo->elements[0].data_type = VN_CHAR_PTR_ARRAY;
  pItsPingInfo->elements[0].value.ptr_array = from;
  for (uint32_t i = 0; i < n; ++i) {
    pItsPingInfo->elements[i + 1].data_type = VN_CHAR_PTR_ARRAY;
    pItsPingInfo->elements[i + 1].value.ptr_array = to[i];
  }
}

TestConnectivityOp::~TestConnectivityOp() { std::free(pItsPingInfo); }

void TestConnectivityOp::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void*) {
  static const char* const fn = "TestConnectivityOp::doOperation";
  pItsErrorList = errors;
  setActionErrorCode(0);
  asTargetError(*this, errors, [&] {
    RMACInvokeClassActionRequestV1 req(kPeerDomainClass, "TestNetConnectivity", nullptr, 0, pItsPingInfo);
    submitAction(session, &req, this);
    checkRequest(req, fn, __LINE__);
  });
}

int TestConnectivityOp::handleCallback(RMACResponseBaseV1* rsp) {
  static const char* const fn = "TestConnectivityOp::handleCallback";
  asTargetError(*this, pItsErrorList, [&] {
    const ActionAnswer a = readAnswer(rsp, fn);
    if (a.errNum != 0) {
      setActionErrorCode(a.errNum);
      raiseAnswer(fn, __LINE__, a.errNum, a.err);
    }
    uint32_t status = 0;
    itsConnectivityStatus = Elements(a.first()).u32(0, status) && status != 0 ? 1 : 0;
    setState(TGT_DONE);
  });
  return 0;
}

// ---- GetDomainStateOp ---------------------------------------------------------------------------

GetDomainStateOp::GetDomainStateOp(const char* nodeName, uint64_t nodeId, const char* const* addrs, int count)
    : KVQTargetInfo(nodeName, nodeId, addrs, count), itsRH(*cu_ptr_invld_rsrc_hndl_1) {}

GetDomainStateOp::~GetDomainStateOp() = default;

void GetDomainStateOp::doOperation(RMACSessionV1* session, vorn_rmf::RMErrorList* errors, void*) {
  static const char* const fn = "GetDomainStateOp::doOperation";
  pItsErrorList = errors;
  setActionErrorCode(0);
  asTargetError(*this, errors, [&] {
    RMACInvokeClassActionRequestV1 req(kPeerDomainClass, "GetDomainState", nullptr, 0, 1, VN_UINT32, 0u);
    submitAction(session, &req, this);
    checkRequest(req, fn, __LINE__);
  });
}

int GetDomainStateOp::handleCallback(RMACResponseBaseV1* rsp) {
  static const char* const fn = "GetDomainStateOp::handleCallback";
  asTargetError(*this, pItsErrorList, [&] {
    const ActionAnswer a = readAnswer(rsp, fn);
    if (a.errNum != 0) {
      setActionErrorCode(a.errNum);
      char* text = nullptr;
      if (a.err) cu_get_errmsg_1(a.err, &text);
      std::string why = text ? text : "";
      if (text) cu_rel_errmsg_1(text);
      DRDException(fn, __LINE__, __FILE__, 40, 102, getName(), why.c_str());
    }
    static const vn_data_type_t kRest[] = {VN_RSRC_HANDLE_PTR, VN_UINT64, VN_UINT32, VN_UINT32,
                                           VN_UINT32,          VN_UINT32, VN_UINT64};
    for (uint32_t i = 0; i < a.count; ++i) {
      Elements e(a.sds[i]);
      uint32_t result = 1, state = 0;
      if (e.count() < 2 || !e.u32(0, result) || !e.u32(1, state) || result != 0) continue;
      itsResultCode = result;
      itsOpState = state;
      if ((state == 1 || state == 4 || state == 5) && e.count() >= 9) {
        bool typed = true;
        for (uint32_t k = 0; k < 7; ++k) typed = typed && e.is(k + 2, kRest[k]);
        if (typed) {
          e.handle(2, itsRH);
          e.u64(3, itsConfigVersion);
          e.u32(4, itsOpQuorumState);
          e.u32(5, itsNodeCount);
          e.u32(6, itsCritRsrcState);
          e.u32(7, itsMinNodeNumber);
          e.u64(8, itsNodeId);
          itsValid = 1;
        }
      }
      break;
    }
    setState(TGT_DONE);
  });
  return 0;
}

}  // namespace domainrm
