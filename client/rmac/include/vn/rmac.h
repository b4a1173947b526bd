// RMAC: the broker-client classes managers use to call the broker (and through it other
// managers) from inside a manager, over the client library. A request is submitted on a
// session and answered synchronously: the callback runs with each response before
// submitRequest returns. Everything a response holds lives until the callback returns.
#ifndef VN_RMAC_H
#define VN_RMAC_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/rmf_values.h"
#include "vn/vorn_base.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

constexpr int RMAC_TRACE_LEVEL_NONE = 0, RMAC_TRACE_LEVEL_ERROR = 1, RMAC_TRACE_LEVEL_FYI = 2,
              RMAC_TRACE_LEVEL_DETAIL = 3;

class RMACTrace {
 public:
  // Registers the trace component "_RCA" once per process.
  static void initializeRMACTrace();
};

class RMACOperErrorV1 : public vorn_base::CErrorException {
 public:
  using CErrorException::CErrorException;
};

class RMACRequestBaseV1 {
 public:
  virtual ~RMACRequestBaseV1();
  bool isFailed() const { return failed_; }
  int getErrorNumber() const { return errnum_; }
  const cu_error_t* getError() const { return err_; }

  // Framework side.
  void fail(int errnum, cu_error_t* err);  // takes `err`
  void reset();

 private:
  bool failed_ = false;
  int errnum_ = 0;
  cu_error_t* err_ = nullptr;
};

class RMACInvokeClassActionRequestV1 : public RMACRequestBaseV1 {
 public:
  // nElems pairs (data type, value) as RMMakeSdImm takes them.
  RMACInvokeClassActionRequestV1(const char* cls, const char* action, const char* const* nodeNames, uint32_t nNodes,
                                 uint32_t nElems, ...);
  RMACInvokeClassActionRequestV1(const char* cls, const char* action, const char* const* nodeNames, uint32_t nNodes,
                                 const vn_structured_data_t* input);
  ~RMACInvokeClassActionRequestV1() override;
  const char* getActionName() const { return action_.c_str(); }
  const char* getClassName() const { return cls_.c_str(); }
  const std::vector<std::string>& nodes() const { return nodes_; }
  vn_structured_data_t* input() const { return input_; }

 private:
  std::string cls_, action_;
  std::vector<std::string> nodes_;
  vn_structured_data_t* input_ = nullptr;  // one block (copy)
};

class RMACQueryPersistentResAttrsRequestV1 : public RMACRequestBaseV1 {
 public:
  RMACQueryPersistentResAttrsRequestV1(const char* cls, const char* const* attrNames, uint32_t n,
                                       const char* select = nullptr);
  const char* getClassName() const { return cls_.c_str(); }
  const std::vector<std::string>& attrs() const { return attrs_; }
  const char* select() const { return select_.empty() ? nullptr : select_.c_str(); }

 private:
  std::string cls_, select_;
  std::vector<std::string> attrs_;
};

class RMACQdefResClassRequestV1 : public RMACRequestBaseV1 {
 public:
  explicit RMACQdefResClassRequestV1(const char* cls = nullptr) : cls_(cls ? cls : ""), all_(!cls) {}
  const char* getClassName() const { return all_ ? nullptr : cls_.c_str(); }

 private:
  std::string cls_;
  bool all_;
};

class RMACQdefActionRequestV1 : public RMACRequestBaseV1 {
 public:
  RMACQdefActionRequestV1(const char* cls, char kind = 'c') : cls_(cls ? cls : ""), kind_(kind) {}
  const char* getClassName() const { return cls_.c_str(); }
  bool classActions() const { return kind_ == 'c'; }

 private:
  std::string cls_;
  char kind_;
};

class RMACResponseBaseV1 {
 public:
  RMACResponseBaseV1() = default;
  virtual ~RMACResponseBaseV1();
  RMACResponseBaseV1(const RMACResponseBaseV1&) = delete;
  RMACResponseBaseV1& operator=(const RMACResponseBaseV1&) = delete;
  uint32_t getErrorNumber() const { return errnum_; }
  const cu_error_t* getError() const { return err_; }

  // Framework side: the entry's error (a record of its number and text).
  void setError(const vq_errnum_t& e);

 private:
  uint32_t errnum_ = 0;
  cu_error_t* err_ = nullptr;
};

class RMACCallbackBaseV1 {
 public:
  virtual ~RMACCallbackBaseV1() = default;
  // Called with each response before submitRequest returns; the result is not used.
  virtual int handleCallback(RMACResponseBaseV1* rsp);
  virtual void setRequest(RMACRequestBaseV1* r) { req_ = r; }
  virtual RMACRequestBaseV1* getRequest() { return req_; }
  // The attribute lists of query requests (null otherwise).
  virtual const std::vector<std::string>* getPersistentAttributes();
  virtual const std::vector<std::string>* getDynamicAttributes() { return nullptr; }

 private:
  RMACRequestBaseV1* req_ = nullptr;
};

class RMACClassActionCallbackV1 : public RMACCallbackBaseV1 {};
class RMACQueryResourcesCallbackV1 : public RMACCallbackBaseV1 {};

// One node's answer of a class action.
class RMACClassActionResponseV1 : public RMACResponseBaseV1 {
 public:
  explicit RMACClassActionResponseV1(const vq_class_action_rsp_2_t* r);
  void getClassAction(uint32_t* errNum, const cu_error_t** err, const char** cls, vn_structured_data_t*** results,
                      uint32_t* nResults, const char** nodeName) const;

 private:
  const vq_class_action_rsp_2_t* r_;
};

// The resources a query matched, with their persistent attributes.
class RMACQueryResourcesResponseV1 : public RMACResponseBaseV1 {
 public:
  RMACQueryResourcesResponseV1(const vq_query_rsp_t* r, uint32_t n);
  uint32_t getCount() const { return n_; }
  // 0, or non-zero for an index out of range.
  int getResourceQuery(uint32_t i, uint32_t* errNum, const vn_resource_handle_t** h, const vorn_rmf::rm_attribute_value** attrs,
                       uint32_t* n) const;

 private:
  const vq_query_rsp_t* r_;
  uint32_t n_;
  std::vector<std::vector<vorn_rmf::rm_attribute_value>> attrs_;
};

// A class-definition query: the response is its own callback (processResponse runs for it).
class RMACQdefResClassResponseV1 : public RMACCallbackBaseV1, public RMACResponseBaseV1 {
 public:
  struct Def {
    const char* className;
    uint32_t properties;
    uint32_t classActionCount;
    uint32_t errorNumber;
    const char* errorText;
  };
  // Default: processIndividualResponse for each definition.
  virtual void processResponse();
  virtual void processIndividualResponse(uint32_t i);
  uint32_t getNumDefs() const { return uint32_t(defs_.size()); }
  const Def* getDef(uint32_t i) const { return i < defs_.size() ? &defs_[i] : nullptr; }
  int handleCallback(RMACResponseBaseV1*) override;

  // Framework side.
  void take(const vq_qdef_rsrc_class_rsp_t* r, uint32_t n);

 private:
  std::vector<Def> defs_;
};

// A class's actions; error 0x3003C: the class has no class actions.
class RMACQdefActionResponseV1 : public RMACCallbackBaseV1, public RMACResponseBaseV1 {
 public:
  virtual void processResponse() {}
  uint32_t getNumActions() const { return uint32_t(names_.size()); }
  const char* getActionName(uint32_t i) const { return i < names_.size() ? names_[i] : nullptr; }
  int handleCallback(RMACResponseBaseV1*) override;

  // Framework side.
  void take(const vq_qdef_actions_rsp_t* r, uint32_t n);

 private:
  std::vector<const char*> names_;
};

class RMACSessionV1 {
 public:
  // contact null: the local broker. options: VQ_SESSION_OPTS_*. Throws RMACOperErrorV1 whose
  // record carries (return code, "vq_start_session"). actionTimeout > 0: seconds a request
  // waits for its answer before it fails with 19 (VQ_ETIMEDOUT).
  RMACSessionV1(int traceLevel, const char* contact, int port, uint32_t options, int startTimeout,
                int actionTimeout);
  ~RMACSessionV1();
  RMACSessionV1(const RMACSessionV1&) = delete;
  RMACSessionV1& operator=(const RMACSessionV1&) = delete;

  // From any thread: a request waiting on the session returns failed.
  void endSession();
  // 0 when the callback ran with the response(s); otherwise the request tells why.
  int submitRequest(RMACRequestBaseV1* req, RMACCallbackBaseV1* cb);

 private:
  std::mutex m_;
  vq_sess_hndl_t s_ = 0;
  std::atomic<bool> ended_{false};
  int traceLevel_, actionTimeout_;
};
using RMACSession = RMACSessionV1;

#endif
