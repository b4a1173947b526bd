// The class action the parallel-operation rig tests and benchmark run on each target:
// "GetDomainState" of ZRQ.PeerDomain (or another class action) on the session's node, as every
// operation class does it
// (the callback base first, the target second; errors under the node's name, state 4 or 5).
#ifndef VN_DRM_PARALLEL_PROBE_OP_H
#define VN_DRM_PARALLEL_PROBE_OP_H

#include <memory>

#include "drm_parallel.h"
#include "vn/cu_types.h"

namespace drm_probe {

class ProbeOp : public RMACClassActionCallbackV1, public domainrm::KVQTargetInfo {
 public:
  using KVQTargetInfo::KVQTargetInfo;
  void doOperation(RMACSessionV1* s, vorn_rmf::RMErrorList* errs, void*) override {
    errs_ = errs;
    setActionErrorCode(0);
    try {
      std::unique_ptr<RMACInvokeClassActionRequestV1> req(
          withInput ? new RMACInvokeClassActionRequestV1(cls, action, nullptr, 0, 1, VN_UINT32, 0u)
                    : new RMACInvokeClassActionRequestV1(cls, action, nullptr, 0, static_cast<const vn_structured_data_t*>(nullptr)));
      s->submitRequest(req.get(), this);
      if (req->isFailed()) domainrm::DRDException("ProbeOp::doOperation", __LINE__, __FILE__, req->getError());
    } catch (const std::exception& e) {
      fail(e);
    }
  }
  int handleCallback(RMACResponseBaseV1* rsp) override {
    try {
      auto* r = dynamic_cast<RMACClassActionResponseV1*>(rsp);
      uint32_t n = 0, errNum = 0;
      const cu_error_t* err = nullptr;
      if (r) r->getClassAction(&errNum, &err, nullptr, nullptr, &n, nullptr);
      if (errNum) {
        setActionErrorCode(errNum);
        cu_error_t* e = domainrm::DRDMapRspToError(err);
        vorn_base::CErrorException x("ProbeOp::handleCallback", __LINE__, __FILE__, e);
        cu_rel_error_1(e);
        throw x;
      }
      records += n;
      setState(domainrm::TGT_DONE);
    } catch (const std::exception& e) {
      fail(e);
    }
    return 0;
  }
  uint32_t records = 0;
  // Another class's action (the input left out when it takes none).
  const char* cls = "ZRQ.PeerDomain";
  const char* action = "GetDomainState";
  bool withInput = true;

 private:
  void fail(const std::exception& e) {
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    if (err) {
      errs_->addError(getName(), err);
      cu_rel_error_1(err);
    }
    setState(domainrm::TGT_FAILED);
  }
  vorn_rmf::RMErrorList* errs_ = nullptr;
};

}  // namespace drm_probe

#endif
