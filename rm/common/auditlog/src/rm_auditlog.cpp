// The managers' audit-log client. Sessions are counted references: a thread that took the
// session keeps it open while it works, and a session the client gave up is ended by whoever
// lets go of it last, whatever loss code brought it down.
#include "vn/rm_auditlog.h"

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_expr.h"
#include "vn/ffdc.h"
#include "vn/rmf_errors.h"
#include "vn/vq_cmds.h"

// Keeps one broker session per client and sends audit records through it. addAuditRecord opens a
// session if there is none, makes sure that the subsystem and templates are defined, then packs
// its variadic arguments into a structured-data block and invokes the action on the subsystem's
// handle. The dispatch thread polls the same session and runs the completion callbacks, which
// count lost records, clear the definition flags or drop the session, so that the next record
// rebuilds what is gone. mutex_ guards the session references and the in-flight counts, while
// defMu_ serialises the definition work.
__attribute__((weak)) vorn_base::CTraceComponent* pTrace = nullptr;

namespace {

constexpr const char* kAuditLogClass = "ZRQ.AuditLog";
constexpr const char* kTemplateClass = "ZRQ.AuditLogTemplate";
constexpr int kErrorCategory = 0;
constexpr uint32_t kErrorPoint = 0x40;
// Also the index at which a template's own fields start: a template with 3 fields gives an
// element_count of 7, its fields at elements 4 to 6.
constexpr size_t kCommonFields = 4;

// Time, Category, TemplateId, SourceNode: the head of every AddRecord input.
const vn_data_type_t defaultAddlogInput[kCommonFields] = {VN_INT64, VN_UINT32, VN_UINT32, VN_UINT32};

// Never null, so the result can go straight to a %s or to the trace.
const char* text_of(const vq_errnum_t& e) { return e.vq_error_msg ? e.vq_error_msg : ""; }

// "<attribute>==<quoted name>"; empty when the name cannot be quoted.
std::string select_on(const char* attr, const char* name) {
  char* q = nullptr;
  // A null name is quoted as an empty string. Callers take an empty result as failure and give up
  // before asking the broker.
  if (cu_quote_expr_str_1(name ? name : "", &q) != 0 || !q) return {};
  std::string s = std::string(attr) + "==" + q;
  free(q);
  return s;
}

// Only the pointer to the name is stored, so the name must outlive the attribute; the callers pass
// literals. The value starts zeroed and is filled in by the caller.
vq_attribute_t attr(const char* name, vn_data_type_t t) {
  vq_attribute_t a{};
  a.vq_at_name = const_cast<char*>(name);
  a.vq_at_dtype = t;
  return a;
}

// Stands in for a null pointer argument in addAuditRecord. The pointers lead to the library's
// shared constants, so they must not be written through or freed; the const_casts only fit the
// union's member types. All array types share one empty array, and any other type keeps a zeroed
// value.
vn_value_t empty_of(vn_data_type_t t) {
  vn_value_t v{};
  switch (t) {
    case VN_CHAR_PTR: v.ptr_char = const_cast<char*>(cu_ptr_empty_char_1); break;
    case VN_BINARY_PTR: v.ptr_binary = const_cast<vn_binary_t*>(cu_ptr_empty_binary_1); break;
    case VN_SBS_PTR: v.ptr_sbs = const_cast<vn_sbs_t*>(cu_ptr_empty_sbs_1); break;
    case VN_RSRC_HANDLE_PTR: v.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(cu_ptr_invld_rsrc_hndl_1); break;
    case VN_SD_PTR: v.ptr_sd = const_cast<vn_structured_data_t*>(cu_ptr_empty_sd_1); break;
    default:
      if (cu_dtc_is_array(t)) v.ptr_array = const_cast<vn_array_t*>(cu_ptr_empty_array_1);
  }
  return v;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

RMAuditLog::RMAuditLog(const RMAuditSSDef* ss, const RMAuditTPDef* tps, uint32_t tpCount, uint32_t options)
    : ss_(ss), tps_(tps), tpCount_(tpCount), options_(options) {
  // The handle holds the library's invalid value until defineAuditSS finds or creates the
  // resource.
  std::memcpy(&ssHandle_, cu_ptr_invld_rsrc_hndl_1, sizeof ssHandle_);
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) throw vorn_rmf::RMOperError("RMAuditLog::RMAuditLog", __LINE__, __FILE__, "pthread_mutex_init", rc);
  mutexMade_ = true;
  // Neither a missing session nor failed definitions stop the construction: the flags stay false
  // and addAuditRecord tries both again.
  if (ValidateSession()) defineAuditSSs(ss_, tps_, tpCount_);
  // Started last, because run() uses the mutex and the session reference at once.
  thread_ = std::make_unique<ALOGRunnable>(this);
  thread_->start(this);
}

// The order matters: wait for answers while the dispatch thread still runs, take the counts, set
// the stop flag, end the sessions, join the thread, and destroy the mutex only when no callback
// can lock it any more.
RMAuditLog::~RMAuditLog() {
  // Records sent without waiting are answered before the session ends, for a bounded time;
  // the dispatch thread runs their completions meanwhile.
  auto deadline = std::chrono::steady_clock::now() + kFlushBound;
  // Only the current session's records are worth waiting for; with no session this is false at
  // once. The count() test comes first so that operator[] does not insert an entry for an idle
  // session.
  auto waiting = [this] {
    pthread_mutex_lock(&mutex_);
    bool w = session_ && inFlight_.count(session_->handle()) && inFlight_[session_->handle()] > 0;
    pthread_mutex_unlock(&mutex_);
    return w;
  };
  while (waiting() && std::chrono::steady_clock::now() < deadline) usleep(5000);
  uint64_t unanswered = 0, lost = lostAsync_.load();
  pthread_mutex_lock(&mutex_);
  // Sums over all sessions, including entries left under a handle that is no longer current.
  for (const auto& [h, n] : inFlight_) unanswered += n;
  pthread_mutex_unlock(&mutex_);
  // The references are taken under the mutex but ended outside it, because completions running on
  // the dispatch thread lock the same mutex in settle. Both may name one session; Session::end
  // acts only the first time.
  SessionRef s, d;
  if (thread_) thread_->stop();
  pthread_mutex_lock(&mutex_);
  s.swap(session_);
  d = dispatching_;
  pthread_mutex_unlock(&mutex_);
  // Ended at once, so the dispatch thread's vq_dispatch_1 returns (also on a session given up
  // that someone still held).
  if (s) s->end();
  if (d) d->end();
  // Destroys the runnable, whose destructor joins the thread, so run() has finished with this
  // client from here on.
  thread_.reset();
  if (unanswered + lost > 0) {
    char text[256];
    snprintf(text, sizeof text,
             "Audit records of subsystem %s that were sent without waiting did not reach the audit log: "
             "%llu not answered when the client ended, %llu lost with their session.",
             ss_ && ss_->name ? ss_->name : "", (unsigned long long)unanswered, (unsigned long long)lost);
    traceErrorMsg("RMAuditLog::~RMAuditLog", text);
    fc_eid_t fid = "";
    fc_log_error_1(fid, nullptr, "RMAuditLog", "vorn", __FILE__, "1.1", __LINE__, 0, FFDC_ERROR, 0, nullptr, 0,
                   nullptr, "%s", text);
  }
  if (mutexMade_) pthread_mutex_destroy(&mutex_);
}

// ---- session -----------------------------------------------------------------------------

RMAuditLog::SessionRef RMAuditLog::currentSession() {
  // The copy is made under the mutex because another thread may be replacing session_; once
  // copied, it keeps the session open without the lock.
  pthread_mutex_lock(&mutex_);
  SessionRef s = session_;
  pthread_mutex_unlock(&mutex_);
  return s;
}

// Turns the bare handle a callback receives back into a reference, or gives null when the client
// has since moved to another session.
RMAuditLog::SessionRef RMAuditLog::sessionOf(vq_sess_hndl_t h) {
  SessionRef s = currentSession();
  return s && s->handle() == h ? s : nullptr;
}

RMAuditLog::SessionRef RMAuditLog::ValidateSession() {
  // Held across the start call, so that threads arriving together without a session open just one
  // and share it.
  pthread_mutex_lock(&mutex_);
  if (!session_) {
    vq_sess_hndl_t h = 0;
    if (vq_start_session_1(nullptr, 0, 0, &h) == 0) {
      try {
        session_ = std::make_shared<Session>(h);
      } catch (...) {
        // No Session object exists to own the handle when make_shared throws, so it is ended by
        // hand; session_ stays empty and the caller gets null.
        vq_end_session_1(h);
      }
    } else {
      traceErrorMsg("RMAuditLog::ValidateSession", "start_session fail");
    }
  }
  SessionRef s = session_;
  pthread_mutex_unlock(&mutex_);
  return s;
}

// Safe to repeat for the same session: several threads may notice one loss, and a late one must
// not drop the session opened since. The caller's own reference keeps the object alive through
// reset(), so vq_end_session_1 does not run under the mutex.
void RMAuditLog::InvalidateSession(const SessionRef& s, int rc) {
  if (!s) return;
  pthread_mutex_lock(&mutex_);
  bool ours = session_ == s;
  if (ours) session_.reset();
  // Records still unanswered on a session given up never reach the log through it.
  if (auto it = inFlight_.find(s->handle()); it != inFlight_.end()) {
    // Moves the whole count over and erases the entry, so a completion that arrives later finds
    // nothing in settle and is not counted twice.
    lostAsync_ += it->second;
    inFlight_.erase(it);
  }
  pthread_mutex_unlock(&mutex_);
  // Ended when the last thread using it lets go (3 and 11 included: the connection is gone
  // already, and a caller still inside a call on it must not meet an ended session).
  (void)rc;
}

// Bit 0 clears the subsystem flag and bit 1 the templates flag, so 3 clears both. The next
// addAuditRecord then goes through defineAuditSSs again.
void RMAuditLog::InvalidateSSTPs(uint32_t flags) {
  if (flags & 1) ssDefined_ = false;
  if (flags & 2) tpDefined_ = false;
}

// ---- definitions -------------------------------------------------------------------------

bool RMAuditLog::defineAuditSSs(const RMAuditSSDef* ss, const RMAuditTPDef* tps, uint32_t count) {
  // The flags are tested again under this lock: a thread that waited here while another finished
  // the definitions does no broker work. Templates come second because they refer to the subsystem
  // by name.
  std::lock_guard<std::mutex> g(defMu_);
  if (!ssDefined_) defineAuditSS(ss);
  if (ssDefined_ && !tpDefined_ && defineAuditTPs(tps, count, ss->name) == count) tpDefined_ = true;
  return ssDefined_ && tpDefined_;
}

// Looks for an existing resource of that name first and defines one only when none is found.
// Expects defMu_ to be held, since it writes ssHandle_.
bool RMAuditLog::defineAuditSS(const RMAuditSSDef* ss) {
  if (ssDefined_) return true;
  SessionRef s = currentSession();
  if (!s) return false;
  std::string sel = select_on("Name", ss->name);
  if (sel.empty()) return false;
  vq_enumerate_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vq_enumerate_resources_bp_1(s->handle(), &r, &n, kAuditLogClass, sel.c_str()) != 0) {
    traceErrorMsg("defineAuditSS--vq_enumerate_resources_bp", cu_current_errmsg().c_str());
    vq_free_response_1(r);
    return false;
  }
  uint32_t total = 0;
  vn_resource_handle_t found{};
  for (uint32_t i = 0; i < n; ++i) {
    if (r[i].vq_error.vq_errnum != 0) {
      traceErrorMsg("vq_enumerate_resources_bp error", text_of(r[i].vq_error));
      vq_free_response_1(r);
      return false;
    }
    // Copies the first handle by value, as the response is freed before it is used. Responses
    // holding 0 and then 1 handles give total 1 and the handle from the second.
    if (total == 0 && r[i].vq_rsrc_handle_count > 0) found = r[i].vq_rsrc_handles[0];
    total += r[i].vq_rsrc_handle_count;
  }
  vq_free_response_1(r);
  // With several matches there is no telling which one is meant, so nothing is chosen and nothing
  // new is defined.
  if (total > 1) {
    traceErrorMsg("defineAuditSS--vq_enumerate_resources_bp", "totalCount is more than one");
    return false;
  }
  if (total == 1) {
    ssHandle_ = found;
    ssDefined_ = true;
    return true;
  }
  vq_attribute_t a[4] = {attr("Name", VN_CHAR_PTR), attr("MessageCatalog", VN_CHAR_PTR),
                         attr("MessageSet", VN_UINT32), attr("DescriptionId", VN_UINT32)};
  a[0].vq_at_value.ptr_char = const_cast<char*>(ss->name);
  a[1].vq_at_value.ptr_char = const_cast<char*>(ss->catalog);
  a[2].vq_at_value.val_uint32 = ss->msgSet;
  a[3].vq_at_value.val_uint32 = ss->descMsgId;
  vq_define_rsrc_rsp_t* d = nullptr;
  if (vq_define_resource_bp_1(s->handle(), &d, kAuditLogClass, a, 4, nullptr) != 0) {
    traceErrorMsg("defineAuditSS-vq_define_resource_bp", cu_current_errmsg().c_str());
    vq_free_response_1(d);
    return false;
  }
  // A call that succeeds without a response counts as a failure too; the handle must be copied
  // before the response is freed.
  bool ok = d && d->vq_error.vq_errnum == 0;
  if (!ok) traceErrorMsg("defineAuditSS-vq_define_resource_bp", d ? text_of(d->vq_error) : "");
  if (ok) {
    ssHandle_ = d->vq_rsrc_hndl;
    ssDefined_ = true;
  }
  vq_free_response_1(d);
  return ok;
}

uint32_t RMAuditLog::defineAuditTPs(const RMAuditTPDef* tps, uint32_t count, const char* ssName) {
  SessionRef s = currentSession();
  if (!s) return 0;
  std::string sel = select_on("Subsystem", ssName);
  if (sel.empty()) return 0;
  const char* names[1] = {"TemplateId"};
  vq_query_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vq_query_p_select_bp_1(s->handle(), &r, &n, kTemplateClass, sel.c_str(), names, 1) != 0) {
    traceErrorMsg("defineAuditTP--vq_enumerate_resources_bp", cu_current_errmsg().c_str());
    vq_free_response_1(r);
    return 0;
  }
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n; ++i) {
    // A response with an error is passed over, not treated as a failure of the query; its template
    // ids then simply count as not known.
    if (r[i].vq_error.vq_errnum != 0) continue;
    for (uint32_t k = 0; k < r[i].vq_attr_count; ++k)
      if (r[i].vq_attrs[k].vq_at_dtype == VN_UINT32) ids.push_back(r[i].vq_attrs[k].vq_at_value.val_uint32);
  }
  vq_free_response_1(r);
  if (ids.size() >= count) return uint32_t(ids.size());
  // Counts leading templates that exist or were just made. With ids {1, 2} found and templates 1,
  // 2, 3 wanted, only 3 is defined and the result is 3; if that fails the result is 2.
  uint32_t have = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool known = false;
    for (uint32_t id : ids) known = known || id == tps[i].templateId;
    if (!known && !defineAuditTP(&tps[i], ssName)) break;
    ++have;
  }
  // All of them only when every missing one was made: a failed one is tried on the next record.
  return have;
}

bool RMAuditLog::defineAuditTP(const RMAuditTPDef* tp, const char* ssName) {
  SessionRef s = currentSession();
  if (!s) return false;
  const uint32_t nf = tp->fieldCount;
  // Backing store for the nested values, in 64-bit words for alignment. Each field needs 1 + 2 * 7
  // = 15 words: one for the count and two for each of the seven elements. The array needs one word
  // for its count and one pointer per field. The vectors must live until the define call returns,
  // as the attributes point into them.
  std::vector<std::vector<uint64_t>> sdMem(nf);
  std::vector<uint64_t> arrMem(1 + nf, 0);
  auto* arr = reinterpret_cast<vn_array_t*>(arrMem.data());
  arr->element_count = nf;
  for (uint32_t i = 0; i < nf; ++i) {
    const RMAuditFieldDef& f = tp->fields[i];
    sdMem[i].assign(1 + 2 * 7, 0);
    auto* sd = reinterpret_cast<vn_structured_data_t*>(sdMem[i].data());
    sd->element_count = 7;
    // The position fixes the meaning: these types must stay in step with the seven value
    // assignments below.
    const vn_data_type_t types[7] = {VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_CHAR_PTR, VN_UINT32, VN_CHAR_PTR, VN_UINT32};
    for (int e = 0; e < 7; ++e) sd->elements[e].data_type = types[e];
    sd->elements[0].value.ptr_char = const_cast<char*>(f.name ? f.name : "");
    sd->elements[1].value.val_uint32 = uint32_t(f.dataType);
    sd->elements[2].value.val_uint32 = f.displayNameMsgId;
    sd->elements[3].value.ptr_char = const_cast<char*>(f.displayName ? f.displayName : "");
    sd->elements[4].value.val_uint32 = f.descriptionMsgId;
    sd->elements[5].value.ptr_char = const_cast<char*>(f.description ? f.description : "");
    sd->elements[6].value.val_uint32 = f.properties;
    arr->elements[i].ptr_sd = sd;
  }
  vq_attribute_t a[5] = {attr("TemplateId", VN_UINT32), attr("Subsystem", VN_CHAR_PTR),
                         attr("FieldDefinitions", VN_SD_PTR_ARRAY), attr("FormatMessageId", VN_UINT32),
                         attr("FormatMessageText", VN_CHAR_PTR)};
  a[0].vq_at_value.val_uint32 = tp->templateId;
  a[1].vq_at_value.ptr_char = const_cast<char*>(ssName);
  a[2].vq_at_value.ptr_array = arr;
  a[3].vq_at_value.val_uint32 = tp->formatMsgId;
  a[4].vq_at_value.ptr_char = const_cast<char*>(tp->formatText ? tp->formatText : "");
  vq_define_rsrc_rsp_t* d = nullptr;
  if (vq_define_resource_bp_1(s->handle(), &d, kTemplateClass, a, 5, nullptr) != 0) {
    traceErrorMsg("defineAuditTP-vq_define_resource_bp", cu_current_errmsg().c_str());
    vq_free_response_1(d);
    return false;
  }
  bool ok = d && d->vq_error.vq_errnum == 0;
  if (!ok) traceErrorMsg("defineAuditTP-vq_define_resource_bp", d ? text_of(d->vq_error) : "");
  vq_free_response_1(d);
  return ok;
}

// ---- records -----------------------------------------------------------------------------

int RMAuditLog::addAuditRecord(uint32_t category, uint32_t tpIndex, ...) {
  if (tpIndex >= tpCount_) return 1;
  // Comes before the definitions, which take the session from currentSession and fail without one.
  // The local reference also keeps the session open to the end of this call, even if another
  // thread gives it up.
  SessionRef s = ValidateSession();
  if (!s) return 2;
  if ((!ssDefined_ || !tpDefined_) && !defineAuditSSs(ss_, tps_, tpCount_)) return 3;
  vn_resource_handle_t target;
  {
    // Copied under the lock because another thread may be defining the subsystem again and writing
    // the handle.
    std::lock_guard<std::mutex> g(defMu_);
    target = ssHandle_;
  }

  const RMAuditTPDef& tp = tps_[tpIndex];
  // One element more than is used: 3 fields allocate 8 while element_count says 7. calloc leaves
  // the rest zero.
  size_t elems = size_t(tp.fieldCount) + kCommonFields + 1;
  auto* in = static_cast<vn_structured_data_t*>(
      calloc(1, sizeof(vn_structured_data_t) + elems * sizeof(vn_structured_data_element_t)));
  if (!in) return 4;
  for (size_t i = 0; i < kCommonFields; ++i) in->elements[i].data_type = defaultAddlogInput[i];
  in->element_count = tp.fieldCount + uint32_t(kCommonFields);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Microseconds since the epoch, widened before the multiplication: 1700000000 s and 250000 us
  // give 1700000000250000.
  in->elements[0].value.val_int64 = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
  in->elements[1].value.val_uint32 = category;
  in->elements[2].value.val_uint32 = tp.templateId;
  in->elements[3].value.val_uint32 = 0;
  va_list ap;
  va_start(ap, tpIndex);
  // The template alone decides how each argument is read. An argument of another type than its
  // field is undefined behaviour and can throw off the ones after it.
  for (uint32_t i = 0; i < tp.fieldCount; ++i) {
    vn_data_type_t t = tp.fields[i].dataType;
    vn_structured_data_element_t& e = in->elements[kCommonFields + i];
    e.data_type = t;
    switch (t) {
      case VN_INT32: e.value.val_int32 = va_arg(ap, int32_t); break;
      case VN_UINT32: e.value.val_uint32 = va_arg(ap, uint32_t); break;
      // A float passed through an ellipsis arrives promoted to double, so it has to be read as one
      // and narrowed.
      case VN_FLOAT32: e.value.val_float32 = float(va_arg(ap, double)); break;
      case VN_INT64: e.value.val_int64 = va_arg(ap, int64_t); break;
      case VN_UINT64: e.value.val_uint64 = va_arg(ap, uint64_t); break;
      case VN_FLOAT64: e.value.val_float64 = va_arg(ap, double); break;
      default:
        e.value.ptr_void = va_arg(ap, void*);
        if (!e.value.ptr_void) e.value = empty_of(t);
    }
  }
  va_end(ap);

  vq_cmdgrp_hndl_t g = 0;
  int rc = vq_start_cmd_grp_1(s->handle(), 0, &g);
  if (rc != 0) {
    int result = rc >= 3 && rc <= 5 ? 2 : 5;
    if (result == 2) InvalidateSession(s, rc);
    traceErrorMsg("addAuditRecord-vq_invoke_action_bc", cu_current_errmsg().c_str());
    free(in);
    return result;
  }
  // A record that waits gets its own answer: 0 only when the audit log answered it without
  // error, which it does once the record is in the file.
  WaitedAnswer waited{this};
  const bool wait = options_ & kWaitForResponse;
  // The waiting form hands over the address of a local, so its answer has to arrive before this
  // function returns; the other form passes the client itself.
  rc = wait ? vq_invoke_action_ac_1(g, addLogWaitCb, &waited, target, "AddRecord", in)
            : vq_invoke_action_ac_1(g, addLogCb, this, target, "AddRecord", in);
  free(in);
  if (rc != 0) {
    int result = lost(rc) ? 2 : 5;
    if (result == 2) InvalidateSession(s, rc);
    // The message is read before the next call clears the thread's error. The group was never
    // sent, so it is cancelled here.
    traceErrorMsg("addAuditRecord-vq_invoke_action_bc", cu_current_errmsg().c_str());
    cu_set_no_error_1();
    vq_cancel_cmd_grp_1(g);
    return result;
  }
  if (wait) {
    rc = vq_send_cmd_grp_wait_1(g);
    if (rc != 0) {
      traceErrorMsg("addAuditRecord-vq_send_cmd_grp_wait", cu_current_errmsg().c_str());
      if (lost(rc)) {
        InvalidateSession(s, rc);
        return 2;
      }
      return 5;
    }
    // A successful send is not enough: without a callback, answered stays false and the result is
    // 5.
    return waited.answered && waited.error == 0 ? 0 : 5;
  }
  pthread_mutex_lock(&mutex_);
  // Counted before the send, because the dispatch thread may run the completion before the send
  // call returns. Counting afterwards would leave an entry nobody settles, and the destructor
  // would wait its full bound for it.
  ++inFlight_[s->handle()];
  pthread_mutex_unlock(&mutex_);
  // No completion is relied on for a failed send: -1 takes the count back and adds the record to
  // the lost ones the destructor reports.
  if (vq_send_cmd_grp_1(g, cmdCompleteCb, 0, this) != 0) settle(s->handle(), -1);
  return 0;
}

// ---- callbacks and the dispatch thread ---------------------------------------------------

void RMAuditLog::addLogCb(vq_sess_hndl_t, void* response, void* client) {
  auto* self = static_cast<RMAuditLog*>(client);
  auto* r = static_cast<vq_action_rsp_t*>(response);
  if (r && r->vq_error.vq_errnum != 0) {
    uint32_t code = r->vq_error.vq_errnum;
    char buf[512];
    snprintf(buf, sizeof buf, "addLog returns error(0x%x):%s", code, text_of(r->vq_error));
    traceErrorMsg("RMAuditLog::addLogCb", buf);
    // These two codes discard both the subsystem and the templates, other codes below 0x10000 the
    // templates only, and the rest leave the definitions alone. A code of 0x5, for example, has
    // just the templates looked up again on the next record.
    if (code == 0x40001 || code == 0x40002)
      self->InvalidateSSTPs(3);
    else if (code < 0x10000)
      self->InvalidateSSTPs(2);
  }
  vq_free_response_1(response);
}

void RMAuditLog::addLogWaitCb(vq_sess_hndl_t s, void* response, void* arg) {
  auto* w = static_cast<WaitedAnswer*>(arg);
  auto* r = static_cast<vq_action_rsp_t*>(response);
  // The result is noted before the call to addLogCb, which frees the response.
  w->answered = true;
  w->error = r ? r->vq_error.vq_errnum : 0;
  addLogCb(s, response, w->client);
}

void RMAuditLog::settle(vq_sess_hndl_t h, int rc) {
  pthread_mutex_lock(&mutex_);
  auto it = inFlight_.find(h);
  // No entry means that InvalidateSession has already counted this record as lost. An entry is
  // erased at zero, so the map holds only sessions with records outstanding.
  if (it != inFlight_.end()) {
    if (rc != 0) ++lostAsync_;
    if (--it->second == 0) inFlight_.erase(it);
  }
  pthread_mutex_unlock(&mutex_);
}

void RMAuditLog::cmdCompleteCb(vq_sess_hndl_t s, int rc, void* client) {
  auto* self = static_cast<RMAuditLog*>(client);
  // Settled first, so that this record is counted once and the invalidation adds just the others:
  // with 3 in flight and rc 4, settle adds 1 and InvalidateSession 2.
  self->settle(s, rc);
  if (lost(rc)) self->InvalidateSession(self->sessionOf(s), rc);
}

void RMAuditLog::traceErrorMsg(const char* name, const char* text) {
  if (!pTrace) return;
  const char* n = name ? name : "";
  const char* t = text ? text : "";
  // The lengths include the terminating null, so each item is a complete C string in the record.
  pTrace->recordData(kErrorCategory, 1, kErrorPoint, 2, n, std::strlen(n) + 1, t, std::strlen(t) + 1);
}

ALOGRunnable::~ALOGRunnable() {
  // Joined, never cancelled: a cancellation inside the library's waits would end the process.
  stop();
  join();
}

int ALOGRunnable::run(void*) {
  vq_sess_hndl_t last = 0;
  while (!stop_) {
    RMAuditLog::SessionRef s = client_->currentSession();
    // Idles while there is no session or the current one has already been served; a session with a
    // new handle ends the wait.
    if (!s || s->handle() == last) {
      pthread_testcancel();
      usleep(10000);
      continue;
    }
    last = s->handle();
    pthread_mutex_lock(&client_->mutex_);
    // Published so that the destructor can end the session this thread is in, even one the client
    // has given up.
    client_->dispatching_ = s;
    pthread_mutex_unlock(&client_->mutex_);
    // Closes a gap with the destructor, which sets the stop flag before it reads dispatching_:
    // either it sees the session published above, or this test sees the flag.
    if (stop_) s->end();
    // Polled, not blocking until the session ends: a session given up while its connection
    // still stands would hold this thread (and itself, open) for ever; here the thread lets
    // go of it as soon as it is no longer the current one, and its last holder ends it.
    int rc = 0;
    while (!stop_) {
      rc = vq_dispatch_1(last, VQ_DISPATCH_POLL);
      if (rc != 0 || client_->currentSession() != s) break;
      usleep(10000);
    }
    pthread_mutex_lock(&client_->mutex_);
    // The local reference is still held, so this reset cannot end the session while the mutex is
    // locked.
    client_->dispatching_.reset();
    pthread_mutex_unlock(&client_->mutex_);
    if (rc != 0) {
      char buf[64];
      snprintf(buf, sizeof buf, "vq_dispatch fail with error rc = %d", rc);
      RMAuditLog::traceErrorMsg("ALOGRunnable::run", buf);
      if (RMAuditLog::lost(rc)) client_->InvalidateSession(s, rc);
    }
  }
  return 0;
}
