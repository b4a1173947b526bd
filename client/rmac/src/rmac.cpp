// RMAC over the client library: requests become the library's blocking calls; each response
// entry is handed to the callback while its block is alive, then the block is freed.
#include "vn/rmac.h"

#include <cstdarg>
#include <cstring>
#include <memory>

#include "vn/rm_wire.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_values.h"
#include "vn/tr.h"

namespace {

// The library's record of the failed call (its thread error), or one naming the code.
cu_error_t* last_error(int rc, const char* call) {
  // The thread error is used only when it carries a non-zero id. A record with id 0 tells nothing,
  // so it is released before the pointer is reused for the common error that names the call and
  // its code. Either way the caller owns the record it gets.
  cu_error_t* e = nullptr;
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id != 0) return e;
  cu_rel_error_1(e);
  e = nullptr;
  vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EINTERNAL, "RMACSessionV1", &e, call, rc);
  return e;
}

// The common internal error of a failed session start. Its arguments are (return code, call),
// callers test the code; the common text takes them the other way round, so the record's text
// numbers its inserts for this order, and it names no catalogue, whose entry would not fit.
cu_error_t* start_error(int rc) {
  const vorn_rmf::rm_common_error_t* c = vorn_rmf::rm_get_common_error(vorn_rmf::RM_EINTERNAL);
  std::string text = c && c->text ? c->text : "";
  // Swaps the insert numbers in place: "%1$s" becomes "%2$s" and "%2$d" becomes "%1$d". The step
  // of 2 passes the percent sign and the character after it, so in "%%1$" the second sign is not
  // taken for the start of an insert.
  for (size_t at = 0; (at = text.find('%', at)) != std::string::npos; at += 2) {
    if (text.compare(at, 3, "%1$") == 0) text[at + 1] = '2';
    else if (text.compare(at, 3, "%2$") == 0) text[at + 1] = '1';
  }
  cu_error_t* e = nullptr;
  // The arguments follow the swapped numbering, rc first and the call second. When the record
  // cannot be built the result is null, and the constructor then throws with no record behind it.
  if (cu_pkg_error_1(&e, int32_t(vorn_rmf::RM_EINTERNAL), nullptr, nullptr, c ? c->set : 0, c ? c->number : 0,
                     text.c_str(), rc, "vq_start_session") != 0)
    e = nullptr;
  return e;
}

// Writes when the session's level reaches the wanted one: level 1 lets errors (1) through, level 0
// nothing. The text goes in as an argument of "%s", so a percent sign in it is not read as a
// conversion.
void trace(int level, int want, const std::string& text) {
  if (level >= want) tr_record_printf_1("_RCA", "%s", text.c_str());
}

// Frees a response block at the end of its scope, also when a callback throws. It copies the
// pointer, so it must be created after the call that fills the pointer in; response objects
// declared after it are destroyed before the block goes.
struct Freed {
  void* p;
  ~Freed() {
    if (p) vq_free_response_1(p);
  }
};

}  // namespace

// ---- trace ----

void RMACTrace::initializeRMACTrace() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const tr_category_description_t cats[] = {{0, "Errors", 1, 1}, {1, "Info", 0, 0}, {2, "Detail", 0, 0}};
    vorn_base::CTraceManager::newComponent("_RCA", cats, 3);
  });
}

// ---- requests ----

RMACRequestBaseV1::~RMACRequestBaseV1() { cu_rel_error_1(err_); }

// The record held so far is released first, so `err` must not be that same record.
void RMACRequestBaseV1::fail(int errnum, cu_error_t* err) {
  cu_rel_error_1(err_);
  failed_ = true;
  errnum_ = errnum;
  err_ = err;
}

// Clears an earlier failure so that the request can be submitted again. The pointer is set to null
// because the destructor and the next fail() release whatever it holds.
void RMACRequestBaseV1::reset() {
  cu_rel_error_1(err_);
  err_ = nullptr;
  failed_ = false;
  errnum_ = 0;
}

RMACInvokeClassActionRequestV1::RMACInvokeClassActionRequestV1(const char* cls, const char* action,
                                                               const char* const* nodeNames, uint32_t nNodes,
                                                               const vn_structured_data_t* input)
    : cls_(cls ? cls : ""), action_(action ? action : "") {
  // A null array gives an empty list whatever the count says; a null entry becomes an empty
  // string, so the other names keep their positions.
  for (uint32_t i = 0; nodeNames && i < nNodes; ++i) nodes_.emplace_back(nodeNames[i] ? nodeNames[i] : "");
  if (input) {
    vn_value_t v{};
    v.ptr_sd = const_cast<vn_structured_data_t*>(input);
    size_t n = vorn_rmf::RMValueCopySize(VN_SD_PTR, v);
    // SIZE_MAX is how the size function reports failure. The test must come before the allocation,
    // where SIZE_MAX + 8 would wrap round to 7 and give a tiny block.
    if (n == SIZE_MAX) throw vorn_rmf::RMOperError("RMACInvokeClassActionRequestV1", __LINE__, __FILE__, "input", EINVAL);
    auto* room = static_cast<uint8_t*>(malloc(n + 8));
    if (!room) throw vorn_base::CNoMemory();
    input_ = vorn_rmf::RMValueCopyInto(VN_SD_PTR, v, room).ptr_sd;
    if (reinterpret_cast<uint8_t*>(input_) != room) {
      // The copy starts at the room; anything else would leave the block unfreeable.
      free(room);
      input_ = nullptr;
      throw vorn_rmf::RMOperError("RMACInvokeClassActionRequestV1", __LINE__, __FILE__, "input", EINVAL);
    }
  }
}

namespace {
// Pairs (type, value) to one structured-data block, as RMMakeSdImm reads them.
vn_structured_data_t* sd_of(uint32_t n, va_list ap) {
  // No pairs means no input at all, not an empty block. Otherwise the result is a shallow block
  // from malloc: pointer values in it still refer to the caller's data.
  if (n == 0) return nullptr;
  std::vector<std::pair<vn_data_type_t, vn_value_t>> v;
  for (uint32_t i = 0; i < n; ++i) {
    // Arguments arrive promoted, so the reads use the promoted types: float comes as double.
    // Callers must pass 64-bit values as long long; a plain 5 is an int and would be read with the
    // wrong type. Types not listed are read as pointers.
    auto t = vn_data_type_t(va_arg(ap, int));
    vn_value_t x{};
    switch (t) {
      case VN_INT32:
      case VN_UINT32: x.val_int32 = va_arg(ap, int); break;
      case VN_INT64:
      case VN_UINT64: x.val_int64 = va_arg(ap, long long); break;
      case VN_FLOAT32: x.val_float32 = float(va_arg(ap, double)); break;
      case VN_FLOAT64: x.val_float64 = va_arg(ap, double); break;
      default: x.ptr_void = va_arg(ap, void*); break;
    }
    v.push_back({t, x});
  }
  auto* sd = static_cast<vn_structured_data_t*>(malloc(sizeof(vn_structured_data_t) + n * sizeof(vn_structured_data_element_t)));
  if (!sd) throw vorn_base::CNoMemory();
  sd->element_count = n;
  for (uint32_t i = 0; i < n; ++i) {
    sd->elements[i].data_type = v[i].first;
    sd->elements[i].value = v[i].second;
  }
  return sd;
}
}  // namespace

// Delegates with a null input, which copies the names and leaves input_ null. From then on the
// object counts as constructed, so its destructor runs if the rest of this body throws.
RMACInvokeClassActionRequestV1::RMACInvokeClassActionRequestV1(const char* cls, const char* action,
                                                               const char* const* nodeNames, uint32_t nNodes,
                                                               uint32_t nElems, ...)
    : RMACInvokeClassActionRequestV1(cls, action, nodeNames, nNodes, nullptr) {
  va_list ap;
  va_start(ap, nElems);
  vn_structured_data_t* shallow = nullptr;
  try {
    shallow = sd_of(nElems, ap);
  } catch (...) {
    // va_end has to run on this way out too, before the exception leaves the function that called
    // va_start.
    va_end(ap);
    throw;
  }
  va_end(ap);
  if (!shallow) return;
  // A deep copy of what the caller passed, in one block.
  RMACInvokeClassActionRequestV1 copy(cls, action, nullptr, 0, shallow);
  free(shallow);
  // Takes over the temporary's block. Its pointer is set to null so that its destructor does not
  // free what this request now owns.
  input_ = copy.input_;
  copy.input_ = nullptr;
}

// The input is a single malloc block, nested values included, so one free releases it all; null is
// fine.
RMACInvokeClassActionRequestV1::~RMACInvokeClassActionRequestV1() { free(input_); }

RMACQueryPersistentResAttrsRequestV1::RMACQueryPersistentResAttrsRequestV1(const char* cls,
                                                                           const char* const* attrNames, uint32_t n,
                                                                           const char* select)
    : cls_(cls ? cls : ""), select_(select ? select : "") {
  for (uint32_t i = 0; attrNames && i < n; ++i) attrs_.emplace_back(attrNames[i] ? attrNames[i] : "");
}

// ---- responses ----

RMACResponseBaseV1::~RMACResponseBaseV1() { cu_rel_error_1(err_); }

// Replaces any earlier error. Error number 0 leaves the record null, so getError() is non-null
// only for a failed entry.
void RMACResponseBaseV1::setError(const vq_errnum_t& e) {
  cu_rel_error_1(err_);
  err_ = nullptr;
  errnum_ = e.vq_errnum;
  if (!e.vq_errnum) return;
  vorn_rmf::wire::ErrorInfo i;
  i.id = e.vq_errnum;
  if (e.vq_ffdc_id) i.ffdc = e.vq_ffdc_id;
  // The library's text is formatted already: as the record's format it must read as it stands.
  if (e.vq_error_msg) i.text = vorn_rmf::RMTextAsFormat(e.vq_error_msg);
  err_ = vorn_rmf::wire::error_record(i);
}

int RMACCallbackBaseV1::handleCallback(RMACResponseBaseV1*) { return 0; }

// Null when no request is set or it is of another kind. The list belongs to the request, so the
// pointer is good only as long as the request lives.
const std::vector<std::string>* RMACCallbackBaseV1::getPersistentAttributes() {
  auto* q = dynamic_cast<RMACQueryPersistentResAttrsRequestV1*>(req_);
  return q ? &q->attrs() : nullptr;
}

// Keeps the pointer, not a copy: `r` must be non-null and its block must outlive this object.
RMACClassActionResponseV1::RMACClassActionResponseV1(const vq_class_action_rsp_2_t* r) : r_(r) { setError(r->vq_error); }

// Any out parameter may be null when the caller does not want that value. What is handed out stays
// owned by the response or its block, so the caller frees nothing.
void RMACClassActionResponseV1::getClassAction(uint32_t* errNum, const cu_error_t** err, const char** cls,
                                               vn_structured_data_t*** results, uint32_t* nResults,
                                               const char** nodeName) const {
  if (errNum) *errNum = getErrorNumber();
  if (err) *err = getError();
  if (cls) *cls = r_->vq_class_name;
  if (results) *results = r_->vq_sd_list;
  if (nResults) *nResults = r_->vq_sd_count;
  if (nodeName) *nodeName = r_->vq_node_name;
}

RMACQueryResourcesResponseV1::RMACQueryResourcesResponseV1(const vq_query_rsp_t* r, uint32_t n) : r_(r), n_(n) {
  // The first entry's error is the response's.
  if (n) setError(r[0].vq_error);
  // One list is stored for each entry, even an empty one, so that attrs_[i] belongs to r_[i]. An
  // error in a later entry shows only through getResourceQuery: with errors 0 and 5,
  // getErrorNumber() gives 0 and index 1 gives 5.
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<vorn_rmf::rm_attribute_value> a;
    for (uint32_t k = 0; k < r[i].vq_attr_count; ++k)
      a.push_back({r[i].vq_attrs[k].vq_at_id, r[i].vq_attrs[k].vq_at_dtype, r[i].vq_attrs[k].vq_at_value});
    attrs_.push_back(std::move(a));
  }
}

int RMACQueryResourcesResponseV1::getResourceQuery(uint32_t i, uint32_t* errNum, const vn_resource_handle_t** h,
                                                   const vorn_rmf::rm_attribute_value** attrs, uint32_t* n) const {
  // With two entries, indexes 0 and 1 are valid; for 2 the out parameters are left untouched.
  if (i >= n_) return 1;
  if (errNum) *errNum = r_[i].vq_error.vq_errnum;
  if (h) *h = &r_[i].vq_rsrc_hndl;
  if (attrs) *attrs = attrs_[i].empty() ? nullptr : attrs_[i].data();
  if (n) *n = uint32_t(attrs_[i].size());
  return 0;
}

// Drops the definitions of an earlier answer. The new ones point to names and texts inside the
// block of `r`, so an object kept after submitRequest returns must not have those strings read any
// more.
void RMACQdefResClassResponseV1::take(const vq_qdef_rsrc_class_rsp_t* r, uint32_t n) {
  defs_.clear();
  if (n) setError(r[0].vq_error);
  for (uint32_t i = 0; i < n; ++i)
    defs_.push_back(Def{r[i].vq_class_name, r[i].vq_properties, r[i].vq_class_action_count, r[i].vq_error.vq_errnum,
                        r[i].vq_error.vq_error_msg});
}

void RMACQdefResClassResponseV1::processResponse() {
  for (uint32_t i = 0; i < getNumDefs(); ++i) processIndividualResponse(i);
}
void RMACQdefResClassResponseV1::processIndividualResponse(uint32_t) {}
// The argument is not needed: take() has already put the definitions into this object, and must
// have run first.
int RMACQdefResClassResponseV1::handleCallback(RMACResponseBaseV1*) {
  processResponse();
  return 0;
}

// Joins the actions of all entries into one list in order: entries with 2 and 1 actions give
// indexes 0 to 2. Only the pointers are stored, so the names last as long as the block of `r`.
void RMACQdefActionResponseV1::take(const vq_qdef_actions_rsp_t* r, uint32_t n) {
  names_.clear();
  if (n) setError(r[0].vq_error);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t k = 0; k < r[i].vq_action_count; ++k) names_.push_back(r[i].vq_actions[k].vq_action_name);
}
int RMACQdefActionResponseV1::handleCallback(RMACResponseBaseV1*) {
  processResponse();
  return 0;
}

// ---- the session ----

RMACSessionV1::RMACSessionV1(int traceLevel, const char* contact, int port, uint32_t options, int startTimeout,
                             int actionTimeout)
    : traceLevel_(traceLevel), actionTimeout_(actionTimeout) {
  vn_contact_t c{};
  // A writable copy of the name, declared outside the branch because ct_contact points into it
  // until the start call returns.
  std::string host = contact ? contact : "";
  if (contact) {
    c.ct_type = VN_CONTACT_HOST;
    c.ct_contact = host.data();
    c.ct_port = uint32_t(port);
  }
  int rc = vq_start_session_tmo_1(contact ? &c : nullptr, contact ? 1 : 0, options,
                                  startTimeout > 0 ? uint32_t(startTimeout) : 0, &s_);
  // Throwing here means the destructor does not run, so no end call is made for a session that
  // never started. The exception is built from the record before the record is released.
  if (rc != 0) {
    cu_error_t* e = start_error(rc);
    trace(traceLevel_, RMAC_TRACE_LEVEL_ERROR, "session start failed: " + std::to_string(rc));
    RMACOperErrorV1 x("RMACSessionV1", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    throw x;
  }
  // A request not answered within it fails with 19 and the session stays usable.
  if (actionTimeout > 0 && (rc = vq_set_action_timeout_1(s_, uint32_t(actionTimeout))) != 0)
    trace(traceLevel_, RMAC_TRACE_LEVEL_ERROR, "action time-out not set: " + std::to_string(rc));
}

RMACSessionV1::~RMACSessionV1() { endSession(); }

void RMACSessionV1::endSession() {
  // The exchange lets just one caller through, so the library session is ended once even if
  // several threads call this and the destructor follows. The flag is set first, so a
  // submitRequest that tests it later fails without using the handle.
  if (ended_.exchange(true)) return;
  vq_end_session_1(s_);
}

// The request's dynamic type picks the library call. The return code is also stored in the request
// on failure, except for a null request, which has nowhere to keep it.
int RMACSessionV1::submitRequest(RMACRequestBaseV1* req, RMACCallbackBaseV1* cb) {
  if (!req) return VQ_EINVAL;
  // Only a warning: the request still goes ahead.
  if (vorn_rmf::core::RMVuva::onLastFreeCommandThread())
    tr_record_printf_1("_RMF", "%s",
                       "warning: a broker request from the last free command thread waits for the broker; "
                       "one that comes back to this manager finds no thread to serve it");
  req->reset();
  // Set before the call, so the callback can already reach its request and the attribute list
  // while it handles a response.
  if (cb) cb->setRequest(req);
  if (ended_) {
    req->fail(VQ_ESESSEND, last_error(VQ_ESESSEND, "session ended"));
    return VQ_ESESSEND;
  }
  uint32_t n = 0;
  int rc = 0;
  const char* call = "";
  if (auto* a = dynamic_cast<RMACInvokeClassActionRequestV1*>(req)) {
    call = "vq_invoke_class_action_bp_2";
    // These pointers refer to strings held by the request, which must stay unchanged until the
    // call returns. An empty list is passed as null with count 0.
    std::vector<const char*> nodes;
    for (const std::string& s : a->nodes()) nodes.push_back(s.c_str());
    vq_class_action_rsp_2_t* r = nullptr;
    rc = vq_invoke_class_action_bp_2(s_, &r, &n, a->getClassName(), a->getActionName(),
                                     nodes.empty() ? nullptr : nodes.data(), uint32_t(nodes.size()), a->input());
    Freed f{r};
    if (rc == 0)
      for (uint32_t i = 0; i < n && cb; ++i) {
        // One callback run per entry: three answering nodes give three runs, and no entry gives
        // none. The object is gone after its turn.
        RMACClassActionResponseV1 one(&r[i]);
        cb->handleCallback(&one);
      }
  } else if (auto* q = dynamic_cast<RMACQueryPersistentResAttrsRequestV1*>(req)) {
    call = "vq_query_p_select_bp_1";
    std::vector<const char*> names;
    for (const std::string& s : q->attrs()) names.push_back(s.c_str());
    vq_query_rsp_t* r = nullptr;
    rc = vq_query_p_select_bp_1(s_, &r, &n, q->getClassName(), q->select(), names.empty() ? nullptr : names.data(),
                                uint32_t(names.size()));
    Freed f{r};
    // All entries go to the callback in a single run, which happens even when nothing matched and
    // the count is 0.
    if (rc == 0 && cb) {
      RMACQueryResourcesResponseV1 all(r, n);
      cb->handleCallback(&all);
    }
  } else if (auto* d = dynamic_cast<RMACQdefResClassRequestV1*>(req)) {
    call = "vq_qdef_resource_class_bp_1";
    vq_qdef_rsrc_class_rsp_t* r = nullptr;
    rc = vq_qdef_resource_class_bp_1(s_, &r, &n, VQ_QDEF_OPTS_NODSCRP, d->getClassName());
    Freed f{r};
    if (rc == 0 && cb) {
      // A callback that is itself the response is filled and run directly. Any other callback gets
      // a temporary one, which ends with this branch.
      if (auto* own = dynamic_cast<RMACQdefResClassResponseV1*>(cb)) {
        own->take(r, n);
        own->handleCallback(own);
      } else {
        RMACQdefResClassResponseV1 tmp;
        tmp.take(r, n);
        cb->handleCallback(&tmp);
      }
    }
  } else if (auto* ac = dynamic_cast<RMACQdefActionRequestV1*>(req)) {
    call = "vq_qdef_actions_bp_1";
    vq_qdef_actions_rsp_t* r = nullptr;
    rc = vq_qdef_actions_bp_1(s_, &r, &n, VQ_QDEF_OPTS_NODSCRP, ac->getClassName(), ac->classActions() ? 1 : 0,
                              nullptr, 0);
    Freed f{r};
    if (rc == 0 && cb) {
      // Same choice as for class definitions: fill the callback itself if it can hold the actions,
      // else lend it a temporary.
      if (auto* own = dynamic_cast<RMACQdefActionResponseV1*>(cb)) {
        own->take(r, n);
        own->handleCallback(own);
      } else {
        RMACQdefActionResponseV1 tmp;
        tmp.take(r, n);
        cb->handleCallback(&tmp);
      }
    }
  } else {
    req->fail(VQ_EINVAL, last_error(VQ_EINVAL, "unknown request"));
    return VQ_EINVAL;
  }
  // No callback has run when rc is non-zero, since each branch tests it first. The failure is not
  // thrown: the caller sees it in the return value and in the request, for example 19 after an
  // action time-out.
  if (rc != 0) {
    trace(traceLevel_, RMAC_TRACE_LEVEL_ERROR, std::string(call) + " failed: " + std::to_string(rc));
    req->fail(rc, last_error(rc, call));
  }
  return rc;
}
