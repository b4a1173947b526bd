// Registration of conditions with the broker: the sessions per management scope, reference
// counting, the dispatch threads, the event callback, recovery after a lost session, and the
// audit writer that records it all.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/cu_error.h"
#include "vn/cu_expr.h"
#include "vn/rmf_errors.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

namespace {

// Widening tv_sec to int64_t before the multiplication keeps the product in 64 bits even where
// time_t is narrower. A time of 5 s and 250 us gives 5000250.
int64_t nowUsec() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}


// Gives an empty string when there is no error object or no message can be fetched, so callers can
// pass the result straight into an audit field. The text is copied before cu_rel_errmsg_1 because
// msg may not be used after it.
std::string errText(const cu_error_t* e) {
  std::string t;
  char* msg = nullptr;
  if (e && cu_get_errmsg_1(const_cast<cu_error_t*>(e), &msg) == 0 && msg) {
    t = msg;
    cu_rel_errmsg_1(msg);
  }
  return t;
}

// The value goes through cu_quote_expr_str_1 so that quotes inside it cannot end the literal
// early. The library allocates the quoted copy and it is freed here; an empty result means that
// quoting failed.
std::string quoted(const char* attr, const char* op, const char* value) {
  char* q = nullptr;
  if (cu_quote_expr_str_1(value, &q) != 0 || !q) return {};
  std::string s = std::string(attr) + " " + op + " " + q;
  free(q);
  return s;
}

}  // namespace

// ---- sessions --------------------------------------------------------------------------

CondSessions::Slot* CondSessions::slot(int scope) {
  // The slots are stored in the order local (1), 4, 2, so a scope value is not an index. An
  // unknown scope gives nullptr, which callers working from a condition's mgmtScope_ have to test
  // for.
  switch (scope) {
    case 1: return &slots_[0];
    case 4: return &slots_[1];
    case 2: return &slots_[2];
    default: return nullptr;
  }
}

CondSessions::Slot* CondSessions::startSession(int scope) {
  Slot* s = slot(scope);
  if (!s) return nullptr;
  vq_sess_hndl_t h = 0;
  int rc = vq_start_session_5(nullptr, 0, uint32_t(scope), &h);
  if (rc == 0) {
    s->handle = h;
    s->status = 1;
    // A broker that stops answering must not hold the manager's threads for ever.
    vq_set_action_timeout_1(h, 120);
  } else {
    s->handle = 0;
    // Status 3 keeps a scope the broker refuses apart from any other failure, which is 2. regKVQ
    // relies on it: for 3 it writes record 36 and returns, for a missing handle it writes record 2
    // and wakes the retry thread.
    s->status = rc == VQ_ESCOPE ? 3 : 2;
  }
  return s;
}

// Does nothing on an empty slot, so it may be called repeatedly. The slot is cleared even if
// ending the session fails; the resulting status 0 is what makes regKVQ and regAdjust open a new
// session, since they test for status 1.
void CondSessions::resetSessHndl(int scope) {
  Slot* s = slot(scope);
  if (!s || !s->handle) return;
  if (vq_end_session_1(s->handle) != 0) traceText(0, "resetSessHndl", "vq_end_session_1 failed");
  s->handle = 0;
  s->status = 0;
}

void CondSessions::endAllSessions() {
  for (int scope : {1, 4, 2}) resetSessHndl(scope);
}

// ---- audit writer ----------------------------------------------------------------------

std::atomic<uint64_t> ERAuditLog::sent_{0}, ERAuditLog::refused_{0};

// The resource handle in ss_ was obtained through the previous session, so it is forgotten and
// post looks it up again. Passing 0 means there is no session, and post then drops records until a
// new one is set.
void ERAuditLog::setSession(vq_sess_hndl_t s) {
  std::lock_guard<std::mutex> g(m_);
  session_ = s;
  ss_.reset();
}

vq_sess_hndl_t ERAuditLog::session() {
  std::lock_guard<std::mutex> g(m_);
  return session_;
}

// Null arguments are replaced by fixed texts because strlen needs a real string. The recorded
// lengths include the terminating zero, so "abc" is traced as 4 bytes.
void ERAuditLog::traceErrorMsg(const char* fn, const char* text) {
  if (!pTrace) return;
  const char* f = fn ? fn : "no funcname";
  const char* t = text ? text : "no errormsg in cumsg";
  pTrace->recordData(0, 1, 0x40, 2, f, strlen(f) + 1, t, strlen(t) + 1);
}

// Returns 0 with the total number of matching handles, or 1 with a count of 0 when the call or the
// first response reports an error. No match is a success with count 0, so callers test both the
// result and the count. The argument first may be null when only the count matters.
int ERAuditLog::enumerateResources(vq_sess_hndl_t s, const char* cls, const char* select, vn_resource_handle_t* first,
                                   uint32_t* count) {
  *count = 0;
  vq_enumerate_rsp_t* r = nullptr;
  uint32_t n = 0;
  if (vq_enumerate_resources_bp_1(s, &r, &n, cls, select) != 0) {
    traceErrorMsg("enumerateResources", cu_current_errmsg().c_str());
    return 1;
  }
  if (n > 0 && r[0].vq_error.vq_errnum != 0) {
    traceErrorMsg("error vq_err enumerateResources", r[0].vq_error.vq_error_msg);
    vq_free_response_1(r);
    return 1;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A response may carry no handles, so the first handle is taken while the running total is
    // still 0. Responses with 0, 2 and 1 handles give a count of 3 and the first handle of the
    // second response.
    if (total == 0 && r[i].vq_rsrc_handle_count > 0 && first) *first = r[i].vq_rsrc_handles[0];
    total += r[i].vq_rsrc_handle_count;
  }
  vq_free_response_1(r);
  *count = total;
  return 0;
}

// Looks for the audit log resource before defining it, so it can run at every session opening and
// every refresh without creating a second one. A failed lookup also goes on to the definition
// attempt.
int ERAuditLog::defineAuditSS() {
  vq_sess_hndl_t s = session();
  if (!s) return 1;
  std::string sel = quoted("Name", "==", "REACTRM");
  vn_resource_handle_t h{};
  uint32_t count = 0;
  if (enumerateResources(s, "ZRQ.AuditLog", sel.c_str(), &h, &count) == 0 && count > 0) {
    std::lock_guard<std::mutex> g(m_);
    // The lock is not held during the broker calls, so setSession may have replaced the session
    // meanwhile. Storing the handle then would tie it to a session it did not come from.
    if (session_ == s) ss_ = h;
    return 0;
  }
  vq_attribute_t a[4] = {};
  a[0] = {const_cast<char*>("Name"), 0, VN_CHAR_PTR, {}};
  a[0].vq_at_value.ptr_char = const_cast<char*>("REACTRM");
  a[1] = {const_cast<char*>("MessageCatalog"), 3, VN_CHAR_PTR, {}};
  a[1].vq_at_value.ptr_char = const_cast<char*>(kCatalog);
  a[2] = {const_cast<char*>("MessageSet"), 4, VN_UINT32, {}};
  a[2].vq_at_value.val_uint32 = 1;
  a[3] = {const_cast<char*>("DescriptionId"), 5, VN_UINT32, {}};
  a[3].vq_at_value.val_uint32 = 38;
  vq_define_rsrc_rsp_t* d = nullptr;
  if (vq_define_resource_bp_1(s, &d, "ZRQ.AuditLog", a, 4, nullptr) != 0) {
    traceErrorMsg("defineAuditSS-vq_define_resource_bp", cu_current_errmsg().c_str());
    vq_free_response_1(d);
    return 1;
  }
  int rc = 0;
  // Two levels are checked: the return code of the call above tells whether the request went
  // through, and vq_errnum whether the broker accepted it. A call that succeeds can still carry a
  // refusal.
  if (!d || d->vq_error.vq_errnum != 0) {
    traceErrorMsg("defineAuditSS-vq_define_resource_bp", d ? d->vq_error.vq_error_msg : nullptr);
    rc = 1;
  } else {
    std::lock_guard<std::mutex> g(m_);
    if (session_ == s) ss_ = d->vq_rsrc_hndl;
  }
  vq_free_response_1(d);
  return rc;
}

// Defines one template. The attribute array and everything it points to stay with the caller,
// which keeps them in its arena; only the response is released here.
int ERAuditLog::vqdefineTP(vq_sess_hndl_t s, vq_attribute_t* attrs, uint32_t n) {
  vq_define_rsrc_rsp_t* d = nullptr;
  if (vq_define_resource_bp_1(s, &d, "ZRQ.AuditLogTemplate", attrs, n, nullptr) != 0) {
    traceErrorMsg("vqdefineTP-vq_define_resource_bp", cu_current_errmsg().c_str());
    vq_free_response_1(d);
    return 1;
  }
  int rc = 0;
  if (!d || d->vq_error.vq_errnum != 0) {
    traceErrorMsg("vqdefineTP-vq_define_resource_bp", d ? d->vq_error.vq_error_msg : nullptr);
    rc = 1;
  }
  vq_free_response_1(d);
  return rc;
}

int ERAuditLog::defineAuditTP() {
  vq_sess_hndl_t s = session();
  if (!s) return 1;
  char sel[128];
  snprintf(sel, sizeof sel, "Subsystem == \"REACTRM\" && TemplateId <= %d", int(kTemplateCount));
  uint32_t count = 0;
  // The definitions are skipped only when at least kTemplateCount templates are found. If some are
  // missing, or the lookup fails, the whole set is sent, not just the missing ones.
  if (enumerateResources(s, "ZRQ.AuditLogTemplate", sel, nullptr, &count) == 0 && count > kTemplateCount - 1) return 0;
  // The thirteen field definitions once; each template's array of them.
  Arena a;
  vn_structured_data_t* defs[13];
  for (int i = 0; i < 13; ++i) {
    const AuditField& f = kAuditFields[i];
    // The element order is fixed by the types array: name, type, label number, label text,
    // description number, description text, properties. The numbers and the texts come from the
    // same message ids, so the types and the assignments below must change together.
    vn_structured_data_t* sd = a.sd(7);
    const vn_data_type_t types[7] = {VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_CHAR_PTR, VN_UINT32, VN_CHAR_PTR, VN_UINT32};
    for (int e = 0; e < 7; ++e) sd->elements[e].data_type = types[e];
    sd->elements[0].value.ptr_char = const_cast<char*>(f.name);
    sd->elements[1].value.val_uint32 = uint32_t(f.type);
    sd->elements[2].value.val_uint32 = f.labelMsg;
    sd->elements[3].value.ptr_char = const_cast<char*>(msgText(int(f.labelMsg)));
    sd->elements[4].value.val_uint32 = f.descMsg;
    sd->elements[5].value.ptr_char = const_cast<char*>(msgText(int(f.descMsg)));
    sd->elements[6].value.val_uint32 = f.props;
    defs[i] = sd;
  }
  uint32_t ok = 0;
  for (const AuditTemplate& t : auditTemplates()) {
    vn_array_t* arr = a.array(uint32_t(t.fields.size()));
    // t.fields holds pointers into kAuditFields, so subtracting the array's start gives the
    // field's index: a pointer to kAuditFields[4] selects defs[4]. Templates share these
    // definitions, which live in the arena until the last define call has returned.
    for (size_t k = 0; k < t.fields.size(); ++k) arr->elements[k].ptr_sd = defs[t.fields[k] - kAuditFields];
    vq_attribute_t at[5] = {};
    at[0] = {const_cast<char*>("TemplateId"), 2, VN_UINT32, {}};
    at[0].vq_at_value.val_uint32 = t.id;
    at[1] = {const_cast<char*>("Subsystem"), 3, VN_CHAR_PTR, {}};
    at[1].vq_at_value.ptr_char = const_cast<char*>("REACTRM");
    at[2] = {const_cast<char*>("FieldDefinitions"), 4, VN_SD_PTR_ARRAY, {}};
    at[2].vq_at_value.ptr_array = arr;
    at[3] = {const_cast<char*>("FormatMessageId"), 5, VN_UINT32, {}};
    at[3].vq_at_value.val_uint32 = t.formatMsg;
    at[4] = {const_cast<char*>("FormatMessageText"), 6, VN_CHAR_PTR, {}};
    at[4].vq_at_value.ptr_char = const_cast<char*>(msgText(int(t.formatMsg)));
    if (vqdefineTP(s, at, 5) == 0) ++ok;
  }
  return ok == kTemplateCount ? 0 : 1;
}

// Runs once the broker answers an AddRecord sent by post. A refused record was already counted in
// sent_, so it shows up in both counters. The response belongs to this callback and is freed here,
// with or without an error.
void ERAuditLog::addAuditRecord_cb(vq_sess_hndl_t, void* rsp, void*) {
  auto* r = static_cast<vq_action_rsp_t*>(rsp);
  if (r && r->vq_error.vq_errnum != 0) {
    ++refused_;
    traceErrorMsg("addAuditRecord_cb", r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "Error in addAuditRecord_cb");
  }
  vq_free_response_1(rsp);
}

namespace {
// Called for the command group as a whole. A nonzero code is only traced; the record is not sent
// again.
void sentCb(vq_sess_hndl_t, int code, void*) {
  if (code != 0) ERAuditLog::traceErrorMsg("addAuditRecord", "the session ended before the answer");
}
}  // namespace

// True means that the record was handed to the session, not that the broker stored it; a later
// refusal reaches addAuditRecord_cb. Without a session or a resource handle the record is dropped,
// not queued.
bool ERAuditLog::post(const vn_structured_data_t* record) {
  std::unique_lock<std::mutex> g(m_);
  vq_sess_hndl_t s = session_;
  if (!s) {
    g.unlock();
    traceErrorMsg("addAuditRecord", "no session: record dropped");
    return false;
  }
  if (!ss_) {
    // Looked up once per session opening, under the lock: several threads write records.
    vn_resource_handle_t h{};
    uint32_t count = 0;
    std::string sel = quoted("Name", "==", "REACTRM");
    if (enumerateResources(s, "ZRQ.AuditLog", sel.c_str(), &h, &count) != 0 || count == 0) {
      g.unlock();
      traceErrorMsg("addAuditRecord-vq_invoke_action_bc", "Cannot get REACTRM resource handle");
      return false;
    }
    ss_ = h;
  }
  // The handle is copied while the lock is held, because setSession may clear ss_ as soon as it is
  // released. The send itself runs unlocked so that other writers need not wait for it.
  vn_resource_handle_t target = *ss_;
  g.unlock();
  // Sent without waiting: the answer comes to the callback on the session's dispatch thread.
  vq_cmdgrp_hndl_t grp = 0;
  if (vq_start_cmd_grp_1(s, 0, &grp) != 0) {
    traceErrorMsg("addAuditRecord-vq_invoke_action_bc", cu_current_errmsg().c_str());
    return false;
  }
  if (vq_invoke_action_ac_1(grp, addAuditRecord_cb, nullptr, target, "AddRecord",
                            const_cast<vn_structured_data_t*>(record)) != 0) {
    traceErrorMsg("addAuditRecord-vq_invoke_action_bc", cu_current_errmsg().c_str());
    // The group was started but will not be sent, so it is cancelled here instead of being left
    // open on the session.
    vq_cancel_cmd_grp_1(grp);
    return false;
  }
  if (vq_send_cmd_grp_1(grp, sentCb, 0, nullptr) != 0) {
    traceErrorMsg("addAuditRecord-vq_invoke_action_bc", cu_current_errmsg().c_str());
    return false;
  }
  ++sent_;
  return true;
}

// ---- records ---------------------------------------------------------------------------

bool ConditionRccp::makeAuditRecord(uint32_t templateId, uint32_t category, uint32_t extra,
                                    const std::vector<AuditValue>& v) {
  // The arena owns the record and everything built into it, so it must outlive the call to post at
  // the end. A null record means that the values do not fit the template, and nothing is sent.
  Arena a;
  vn_structured_data_t* rec = buildAuditRecord(a, nowUsec(), category, templateId, extra, v);
  if (!rec) {
    traceText(0, "makeAuditRecord", "the record does not match its template");
    return false;
  }
  if (pTrace) pTrace->recordString(1, 1, 0x200, "audit REACTRM template %u", templateId);
  return audit_.post(rec);
}

void ConditionRccp::packLog(ConditionRcp* c, uint32_t templateId, std::vector<std::string> fields) {
  // The first field is the condition's name, and an absent or empty one is filled in from the
  // stored attributes. So {} becomes {name} and {"", "text"} becomes {name, "text"}. If c is null
  // or its row cannot be read, the name stays empty.
  if (fields.empty() || fields[0].empty()) {
    std::string name;
    if (c) {
      ConditionRcp::Row r;
      if (c->getPersResourceAttrsFromTable({kName}, r, nullptr) == 0 && r.text(0)) name = r.text(0);
    }
    if (fields.empty()) fields.push_back(name);
    else fields[0] = name;
  }
  // Template ids start at 1 and the table at 0, so id 36 is entry 35; an id outside the table must
  // not be passed. The resize below pads missing fields with empty strings or drops surplus ones,
  // so that the number of values matches the template.
  const AuditTemplate& t = auditTemplates()[templateId - 1];
  // Template 34 names the resource before the condition.
  if (t.fields.size() != fields.size()) fields.resize(t.fields.size());
  makeAuditRecord(templateId, auditCategory(templateId), 1, packLogValues(templateId, fields));
}

void ConditionRccp::packEventLog(int64_t sec, int64_t usec, uint32_t flags, const std::string& cond,
                                 const std::string& rsrc, const std::optional<std::string>& node) {
  makeAuditRecord(eventLogTemplate(node.has_value()), 0, 3, packEventLogValues(sec, usec, flags, cond, rsrc, node));
}

// ---- broker checks ---------------------------------------------------------------------

int ConditionRccp::validateKVQregSyntax(const char* cls, const char* sel, const char* expr, const char* rearm,
                                        const std::vector<std::optional<std::string>>& nodes, cu_error_t** err) {
  // Asks the broker to check the class, selection and expressions without registering anything.
  // Returns 0, or 307 with *err set, so err must not be null. With no session it tries to open one
  // first, and gives 307 if that fails.
  const char* fn = "validateKVQregSyntax";
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  CondSessions::Slot* s = sessions_.slot(1);
  if (!s->handle) {
    sessions_.startSession(1);
    if (s->handle) openedSession(1, s->handle);
  }
  if (!s->handle) {
    // Nothing unchecked is stored: without the broker the definition waits for it.
    *err = pkgError(307, 37, fn, "no session with the resource broker");
    return 307;
  }
  std::string select = sel ? sel : "";
  // The node names are worked into select here, so the length test that follows must see the
  // finished string and not the one the user gave.
  if (!buildRegSelStr(select, nodes)) {
    *err = pkgError(307, 37, fn, "the selection string or a node name cannot be part of a select string");
    return 307;
  }
  if (auto tooLong = regSelTooLong(select)) {
    *err = pkgError(307, 37, fn, tooLong->c_str());
    return 307;
  }
  vq_reg_event_rsp_t* r = nullptr;
  int rc = vq_reg_event_select_bp_2(s->handle, &r, VQ_REG_OPTS_CHECK_ONLY, cls, select.empty() ? nullptr : select.c_str(),
                                    nullptr, 0, expr, rearm && *rearm ? rearm : nullptr, cond_event_cb, nullptr);
  // A check-only request that passes is answered with 0x30026 and not with 0. Any other number, 0
  // included, is therefore reported as 307, unlike in regKVQ_I, where 0 is the success value.
  int result = 0;
  if (rc != 0) {
    *err = pkgError(307, 37, fn, cu_current_errmsg().c_str());
    result = 307;
  } else if (!r || r->vq_error.vq_errnum != 0x30026) {
    *err = pkgError(307, 37, fn, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    result = 307;
  }
  vq_free_response_1(r);
  return result;
}

// A failed query counts as an attribute that does not exist. regKVQ_I then leaves it out of the
// request.
bool ConditionRccp::isPattrExisted(vq_sess_hndl_t s, const char* cls, const char* attr) {
  vq_qdef_pattr_rsp_t* r = nullptr;
  uint32_t n = 0;
  const char* names[1] = {attr};
  bool ok = vq_qdef_p_attribute_bp_1(s, &r, &n, VQ_QDEF_OPTS_NODSCRP, cls, 0, names, 1) == 0 && n > 0 &&
            r[0].vq_error.vq_errnum == 0;
  vq_free_response_1(r);
  return ok;
}

// The name is copied into the result because it lies inside the response, which is freed before
// returning. No value means that the query failed, the class was not found or it has no display
// name.
std::optional<std::string> ConditionRccp::classDisplayName(vq_sess_hndl_t s, const char* cls) {
  vq_qdef_rsrc_class_rsp_t* r = nullptr;
  uint32_t n = 0;
  std::optional<std::string> out;
  if (vq_qdef_resource_class_bp_1(s, &r, &n, VQ_QDEF_OPTS_NODSCRP, cls) == 0 && n > 0 && r[0].vq_error.vq_errnum == 0 &&
      r[0].vq_display_name)
    out = r[0].vq_display_name;
  vq_free_response_1(r);
  return out;
}

// Works like classDisplayName, but for one dynamic attribute: the names array limits the query to
// attr, so only r[0] is looked at.
std::optional<std::string> ConditionRccp::dattrDisplayName(vq_sess_hndl_t s, const char* cls, const char* attr) {
  vq_qdef_dattr_rsp_t* r = nullptr;
  uint32_t n = 0;
  const char* names[1] = {attr};
  std::optional<std::string> out;
  if (vq_qdef_d_attribute_bp_1(s, &r, &n, VQ_QDEF_OPTS_NODSCRP, cls, 0, names, 1) == 0 && n > 0 &&
      r[0].vq_error.vq_errnum == 0 && r[0].vq_display_name)
    out = r[0].vq_display_name;
  vq_free_response_1(r);
  return out;
}

// ---- registration ----------------------------------------------------------------------

int ConditionRccp::regKVQ_I(ConditionRcp* c, vq_sess_hndl_t s, cu_error_t** err) {
  // The caller holds classMutex_ and passes an open session. Returns 0, 290 when the stored
  // attributes cannot be read, or 307 when the definition or the broker refuses; registered_ is
  // true afterwards only for 0.
  const char* fn = "regKVQ_I";
  c->errorEvent_ = false;
  ConditionRcp::Row r;
  // The row keeps the order of this list, and the code below uses the positions: 0 class, 1
  // selection, 2 event expression, 3 rearm expression, 4 node names, 5 no-toggle flag. Inserting
  // an attribute shifts the later indexes.
  if (c->getPersResourceAttrsFromTable({kResourceClass, kSelectionString, kEventExpression, kRearmExpression,
                                        kNodeNames, kNoToggleExprFlag},
                                       r, err) != 0) {
    c->registered_ = false;
    return 290;
  }
  const char* cls = r.text(0) ? r.text(0) : "";
  std::string select = r.text(1) ? r.text(1) : "";
  std::vector<std::optional<std::string>> nodes;
  if (r.types[4] == VN_CHAR_PTR_ARRAY && r.vals[4].ptr_array)
    for (uint32_t i = 0; i < r.vals[4].ptr_array->element_count; ++i) {
      const char* n = r.vals[4].ptr_array->elements[i].ptr_char;
      // A null element is kept as an empty optional instead of being skipped, which leaves it to
      // buildRegSelStr to accept or refuse the list.
      nodes.push_back(n ? std::optional<std::string>(n) : std::nullopt);
    }
  const char* rearm = r.text(3);
  // A condition stored before its select string was bounded is refused here, never wrapped.
  std::optional<std::string> refused;
  if (isOwnClass(cls) || !buildRegSelStr(select, nodes)) refused = "the condition cannot be registered as defined";
  else refused = regSelTooLong(select);
  if (refused) {
    c->regId_ = 0;
    c->registered_ = false;
    *err = pkgError(307, 37, fn, refused->c_str());
    return 307;
  }
  uint32_t opts = VQ_REG_OPTS_IMMED_EVAL;
  // An empty rearm expression counts as none. The same test decides below whether the expression
  // is passed, so the option and the argument always agree.
  if (rearm && *rearm) opts |= VQ_REG_OPTS_REARM_EVENT;
  if (r.vals[5].val_uint32 == 1) opts |= VQ_REG_OPTS_NO_TOGGLE;
  // Name and NodeNameList are requested only if the class has them. The lookup uses the local
  // session even for conditions of other scopes; without one neither is requested, and
  // eventCallback then reports the resource as Unknown_Resource_Name.
  std::vector<const char*> attrs;
  vq_sess_hndl_t local = sessions_.slot(1)->handle;
  if (local) {
    if (isPattrExisted(local, cls, "Name")) attrs.push_back("Name");
    if (isPattrExisted(local, cls, "NodeNameList")) attrs.push_back("NodeNameList");
  }
  vq_reg_event_rsp_t* rsp = nullptr;
  // The callback argument is c->ref_ and not c itself. cond_event_cb turns it back into a
  // condition through acquire, so an event that comes in when the condition can no longer be
  // acquired is discarded.
  int rc = vq_reg_event_select_bp_2(s, &rsp, opts, cls, select.empty() ? nullptr : select.c_str(), attrs.data(),
                                    uint32_t(attrs.size()), r.text(2), rearm && *rearm ? rearm : nullptr,
                                    cond_event_cb, c->ref_);
  int result = 0;
  if (rc == 0 && rsp && rsp->vq_error.vq_errnum == 0) {
    c->regId_ = rsp->vq_reg_id;
    c->registered_ = true;
  } else {
    c->regId_ = 0;
    c->registered_ = false;
    *err = pkgError(307, 37, fn,
                    rc ? cu_current_errmsg().c_str() : rsp && rsp->vq_error.vq_error_msg ? rsp->vq_error.vq_error_msg : "");
    result = 307;
  }
  vq_free_response_1(rsp);
  return result;
}

// The local state is cleared before the answer is examined, so a failed request also leaves the
// condition marked as unregistered, and 308 only reports the failure. regId_ has to be passed to
// the broker before it is zeroed.
int ConditionRccp::unregKVQ_I(ConditionRcp* c, vq_sess_hndl_t s, cu_error_t** err) {
  vq_reg_event_rsp_t* rsp = nullptr;
  int rc = vq_unreg_event_bp_1(s, &rsp, c->regId_);
  c->regId_ = 0;
  c->registered_ = false;
  c->errorEvent_ = false;
  int result = 0;
  if (rc != 0 || !rsp || rsp->vq_error.vq_errnum != 0) {
    *err = pkgError(308, 37, "unregKVQ_I",
                    rc ? cu_current_errmsg().c_str() : rsp && rsp->vq_error.vq_error_msg ? rsp->vq_error.vq_error_msg : "");
    result = 308;
  }
  vq_free_response_1(rsp);
  return result;
}

void ConditionRccp::openedSession(int scope, vq_sess_hndl_t h) {
  // Called after startSession has produced a handle. The audit writer needs the session before its
  // resource and templates can be defined, and those come before the leftover records are written.
  // Other scopes only need the dispatch thread started at the end, which delivers the session's
  // events.
  if (scope == 1) {
    audit_.setSession(h);
    audit_.defineAuditSS();
    audit_.defineAuditTP();
    // What a killed predecessor left unrecorded goes first.
    if (EventResponseRccp* er = er_.load()) er->recordLeftovers();
  }
  assignEventCBthread(scope);
}

// Returns 0 whatever the outcome; success or failure shows in registered_, the monitor status and
// the audit records. References are counted before any attempt, so a condition that cannot be
// registered now is still found by regAdjust and the retry thread. kForced leaves the counts
// alone.
int ConditionRccp::regKVQ(ConditionRcp* c, uint32_t opts) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  if (c->isDeleted()) return 0;
  if (!(opts & kForced)) {
    bool first = false;
    if (opts & kAssocRef) first = c->assocRefs_++ == 0;
    // The increment must stand to the left of the ||. Written the other way round, a true first
    // would short-circuit the expression and the monitoring reference would not be counted.
    if (opts & kMonitorRef) first = c->monitorRefs_++ == 0 || first;
    if (first) c->updateMonitorStatus(0);
    // A second reference registers only when the first could not.
    if (c->assocRefs_ + c->monitorRefs_ >= 2 && c->registered_) return 0;
  }
  CondSessions::Slot* s = sessions_.slot(c->mgmtScope_);
  if (!s) return 0;
  if (s->status != 1) {
    sessions_.startSession(c->mgmtScope_);
    // The scope is refused, so this path does not wake the retry thread. The references stay
    // counted.
    if (s->status == 3) {
      if (opts & kAudit) packLog(c, 36, {});
      c->updateMonitorStatus(0);
      return 0;
    }
    if (s->handle) openedSession(c->mgmtScope_, s->handle);
  }
  if (!s->handle) {
    if (opts & kAudit) packLog(c, 2, {"", "no session with the resource broker"});
    c->updateMonitorStatus(0);
    wakeRetry(true);
    return 0;
  }
  cu_error_t* e = nullptr;
  int rc = regKVQ_I(c, s->handle, &e);
  if (opts & kAudit) {
    if (rc == 0) packLog(c, 1, {});
    else packLog(c, 2, {"", errText(e)});
  }
  // The error object is released only after errText has copied its text into the audit record.
  if (e) cu_rel_error_1(e);
  c->updateMonitorStatus(0);
  return 0;
}

int ConditionRccp::unregKVQ(ConditionRcp* c, uint32_t opts) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  if (c->isDeleted()) return 0;
  bool forced = opts & kForced;
  if (!forced) {
    // All the checks come before the first decrement, so asking to drop both kinds of reference
    // while holding only one returns 309 and changes neither count.
    if (c->assocRefs_ + c->monitorRefs_ < 1) return 309;
    if ((opts & kAssocRef) && c->assocRefs_ == 0) return 309;
    if ((opts & kMonitorRef) && c->monitorRefs_ == 0) return 309;
    bool last = false;
    if (opts & kAssocRef) last = --c->assocRefs_ == 0;
    if (opts & kMonitorRef) last = --c->monitorRefs_ == 0 || last;
    if (last) c->updateMonitorStatus(0);
  }
  // With one association and one monitoring reference, dropping the latter leaves a sum of 1 and
  // the registration stays. A forced call withdraws it whatever the counts are, and does not
  // change them.
  if (forced || c->assocRefs_ + c->monitorRefs_ == 0) {
    if (c->registered_) {
      CondSessions::Slot* s = sessions_.slot(c->mgmtScope_);
      cu_error_t* e = nullptr;
      // Without a session there is nothing to send the request through. Only the local state is
      // cleared, and the audit gets the failure record 4 with an empty reason.
      int rc = s && s->handle ? unregKVQ_I(c, s->handle, &e) : 308;
      if (!s || !s->handle) {
        c->regId_ = 0;
        c->registered_ = false;
        c->errorEvent_ = false;
      }
      if (opts & kAudit) {
        if (rc == 0) packLog(c, 3, {});
        else packLog(c, 4, {"", e ? errText(e) : std::string()});
      }
      if (e) cu_rel_error_1(e);
    }
    // Runs even if the condition was never registered, so the event state is also reset when the
    // last reference goes while the broker is down.
    c->resetEventState(true);
    c->updateMonitorStatus(0x40);
  }
  return 0;
}

// ---- the start ---------------------------------------------------------------------------

int ConditionRccp::StartUp() {
  // A broker that cannot be reached does not fail the start: the retry thread is woken and 0 is
  // returned. The local session comes first because audit records are sent through it.
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  CondSessions::Slot* s = sessions_.startSession(1);
  if (s && s->handle) {
    openedSession(1, s->handle);
  } else {
    traceText(0, "StartUp", "the local session cannot be started");
    wakeRetry(true);
  }
  // Registrations that cannot be made now are retried with the others.
  if (AssociationRccp* a = assoc_.load()) a->registerActiveRes();
  else traceText(1, "StartUp", "no association class: no active association to register");
  return 0;
}

void ConditionRccp::assignEventCBthread(int scope) {
  auto r = std::make_unique<CondKVQRunnable>(this);
  r->scope = scope;
  // The raw pointer stays valid after the move because runnables_ keeps the object. The thread
  // reads its scope through the address passed to start, so the object must not be destroyed while
  // the thread runs.
  CondKVQRunnable* raw = r.get();
  {
    std::lock_guard<std::mutex> g(dispM_);
    // Counted before the thread exists, and balanced by dispEnded_ either at the end of
    // KVQdispatch or in the handler below if the thread cannot be started. Equal counts therefore
    // mean that no dispatch thread is outstanding.
    ++dispStarted_;
    runnables_.push_back(std::move(r));
  }
  raw->start(&raw->scope);
  try {
    pthread_t tid;
    getVuva()->startCallbackThread(&tid, raw);
  } catch (const std::exception& ex) {
    traceText(0, "assignEventCBthread", ex.what());
    std::lock_guard<std::mutex> g(dispM_);
    ++dispEnded_;
  }
}

int CondKVQRunnable::run(void* arg) {
  cls_->KVQdispatch(*static_cast<int*>(arg));
  return 0;
}

void ConditionRccp::KVQdispatch(int scope) {
  vq_sess_hndl_t h;
  {
    std::lock_guard<std::recursive_mutex> g(classMutex_);
    CondSessions::Slot* s = sessions_.slot(scope);
    // The handle is copied under the lock and the lock is released before dispatching, which
    // blocks until the session ends. Holding classMutex_ that long would stop every registration.
    // A handle of 0 is treated like a session that has already ended.
    h = s->handle;
    s->dispatchDone = 0;
  }
  int rc = h ? vq_dispatch_1(h, VQ_DISPATCH_UNTIL_END) : VQ_ESESSEND;
  {
    std::lock_guard<std::recursive_mutex> g(classMutex_);
    CondSessions::Slot* s = sessions_.slot(scope);
    // While this thread was dispatching, the slot may have been given a newer session with its own
    // thread, whose flag must not be touched.
    if (s->handle == h) s->dispatchDone = 1;
  }
  // VQ_ESESSEND is the ordinary end of a session and needs no recovery. Any other result is
  // handled as a loss, unless the class is stopping. The thread counts itself as ended only
  // afterwards, so nobody waiting on dispCv_ sees it as finished while it is still recovering.
  if (rc != VQ_ESESSEND && !stopping_) doRptSessLost(scope, h);
  {
    std::lock_guard<std::mutex> g(dispM_);
    ++dispEnded_;
  }
  dispCv_.notify_all();
}

// Probes the broker with a small class query. Only the return code of the call matters: an error
// inside the response still proves that the session answers.
bool ConditionRccp::localAlive() {
  CondSessions::Slot* s = sessions_.slot(1);
  if (!s->handle) return false;
  vq_qdef_rsrc_class_rsp_t* r = nullptr;
  uint32_t n = 0;
  bool ok = vq_qdef_resource_class_bp_1(s->handle, &r, &n, VQ_QDEF_OPTS_NODSCRP, kCondClass) == 0;
  vq_free_response_1(r);
  return ok;
}

void ConditionRccp::doRptSessLost(int scope, vq_sess_hndl_t lostHandle) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  CondSessions::Slot* s = sessions_.slot(scope);
  // The slot may hold a newer session already; only the lost one is reset.
  if (s->handle != lostHandle) return;
  // Losing another scope's session does not imply that the local one is lost, so it is probed and
  // kept if it answers. When the local session itself was lost, the probe is skipped.
  bool alive = scope != 1 && localAlive();
  // The audit writer lets go of the handle before the session is ended, so that later records are
  // dropped instead of being posted to a dead session.
  if (scope == 1) audit_.setSession(0);
  sessions_.resetSessHndl(scope);
  if (!alive) {
    CondSessions::Slot* l = sessions_.startSession(1);
    if (l->handle) {
      alive = true;
      openedSession(1, l->handle);
    }
  }
  if (stopping_) return;
  for (RMRcp* r : rcps()) {
    auto* c = dynamic_cast<ConditionRcp*>(r);
    if (!c || c->isDeleted() || c->mgmtScope_ != scope || c->assocRefs_ + c->monitorRefs_ == 0) continue;
    // Record 36 is sent through the local session, so it is attempted only if that one exists. The
    // registration ids belonged to the lost session, which is why they are cleared without an
    // unregister call.
    if (sessions_.slot(1)->handle) packLog(c, 36, {});
    c->registered_ = false;
    c->regId_ = 0;
    c->updateMonitorStatus(0);
  }
  if (alive) regAdjust(scope);
  // The retry thread is woken even if regAdjust registered everything. It then finds nothing
  // pending and puts its delay back to the first value.
  wakeRetry(true);
}

// Registers the conditions that have references but no registration; scope 0 stands for all
// scopes. Conditions already registered are skipped, so repeated calls do no harm. Whatever still
// fails is handed to the retry thread.
void ConditionRccp::regAdjust(int scope) {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  bool missing = false;
  for (RMRcp* r : rcps()) {
    auto* c = dynamic_cast<ConditionRcp*>(r);
    if (!c || c->isDeleted() || c->assocRefs_ + c->monitorRefs_ == 0 || c->registered_) continue;
    if (scope != 0 && c->mgmtScope_ != scope) continue;
    CondSessions::Slot* s = sessions_.slot(c->mgmtScope_);
    if (!s) continue;
    if (s->status != 1) {
      sessions_.startSession(c->mgmtScope_);
      if (s->handle) openedSession(c->mgmtScope_, s->handle);
    }
    if (!s->handle) {
      missing = true;
      continue;
    }
    cu_error_t* e = nullptr;
    if (regKVQ_I(c, s->handle, &e) == 0) packLog(c, 20, {});
    else {
      packLog(c, 2, {"", errText(e)});
      missing = true;
    }
    if (e) cu_rel_error_1(e);
    c->updateMonitorStatus(0);
  }
  if (missing) wakeRetry(true);
}

void ConditionRccp::processClusterCfg() {
  std::lock_guard<std::recursive_mutex> g(classMutex_);
  CondSessions::Slot* s = sessions_.slot(1);
  if (!s->handle) {
    sessions_.startSession(1);
    // Without the local session nothing is adjusted now; the retry thread opens it and calls
    // regAdjust(0) itself.
    if (!s->handle) return wakeRetry(true);
    openedSession(1, s->handle);
  }
  regAdjust(0);
}

void ConditionRccp::refreshConfig(RMSimpleResponse* rsp) {
  {
    std::lock_guard<std::recursive_mutex> g(classMutex_);
    audit_.defineAuditSS();
    audit_.defineAuditTP();
    regAdjust(0);
  }
  // The answer is sent after classMutex_ has been released, so the response code does not run
  // under the lock.
  rsp->respond(nullptr);
}

// ---- retries ---------------------------------------------------------------------------
// The Parts retry only at a session loss, a daemon-mode change and a refresh; a broker that is
// still down at the loss (its restart) would leave the conditions unregistered for good. This
// thread tries again with a doubling back-off until every condition with references is
// registered, and drops monitoring references the broker did not start again after its loss.

void ConditionRccp::wakeRetry(bool failed) {
  {
    std::lock_guard<std::mutex> g(retryM_);
    retryWanted_ = true;
    // A failure keeps the current delay, because setting it back on each failed attempt would
    // defeat the back-off. Only a call with failed false starts again from kRetryFirstMs.
    if (!failed) retryDelayMs_ = kRetryFirstMs;
  }
  retryCv_.notify_all();
}

void ConditionRccp::retryLoop() {
  std::unique_lock<std::mutex> g(retryM_);
  while (!retryStop_) {
    // With nothing to retry the loop still wakes every 5 seconds, which the check for stale
    // monitoring needs. There is no predicate, so a spurious wake-up merely causes an early pass.
    retryCv_.wait_for(g, std::chrono::milliseconds(retryWanted_ ? retryDelayMs_ : 5000));
    if (retryStop_) return;
    bool wanted = retryWanted_;
    retryWanted_ = false;
    // retryM_ must be free during the pass: regAdjust may call wakeRetry on this same thread,
    // which locks retryM_. It also avoids holding it while waiting for classMutex_.
    g.unlock();
    bool pending = false;
    {
      std::lock_guard<std::recursive_mutex> cg(classMutex_);
      int64_t now = time(nullptr);
      for (RMRcp* r : rcps()) {
        auto* c = dynamic_cast<ConditionRcp*>(r);
        if (!c || c->isDeleted()) continue;
        int64_t since = c->staleSince_.load();
        if (since && now - since > kStaleMonitorSeconds && c->monitorRefs_ > 0) {
          // Clearing the mark first means that one mark drops one monitoring reference. unregKVQ
          // locks classMutex_ again, which works because the mutex is recursive.
          c->staleSince_ = 0;
          unregKVQ(c, kMonitorRef | kAudit);
        }
        if (c->assocRefs_ + c->monitorRefs_ > 0 && !c->registered_) pending = true;
      }
      // A pass from the 5-second tick that finds something pending only sets retryWanted_ below,
      // and the attempt follows after the retry delay.
      if (pending && wanted) {
        CondSessions::Slot* l = sessions_.slot(1);
        if (!l->handle) {
          sessions_.startSession(1);
          if (l->handle) openedSession(1, l->handle);
        }
        regAdjust(0);
      }
    }
    g.lock();
    // pending was computed before regAdjust ran, so a successful attempt is followed by one more
    // pass, which finds nothing and resets the delay. While attempts keep failing, a first delay d
    // grows to 2d, then 4d, until kRetryMaxMs caps it.
    if (pending) {
      retryWanted_ = true;
      if (wanted) retryDelayMs_ = std::min(retryDelayMs_ * 2, kRetryMaxMs);
    } else {
      retryDelayMs_ = kRetryFirstMs;
    }
  }
}

// ---- the event callback ------------------------------------------------------------------

void ConditionRccp::cond_event_cb(vq_sess_hndl_t, vq_event_2_t* ev, void* arg) {
  auto* ref = static_cast<CondRef*>(arg);
  // A null argument is what the check-only registration passes. These early exits free the event
  // themselves; otherwise eventCallback hands it to an EventObject.
  if (!ref || !ev) return (void)vq_free_response_1(ev);
  ConditionRcp* c = ref->cls->acquire(ref->handle);
  if (!c) return (void)vq_free_response_1(ev);
  ref->cls->eventCallback(c, ev);
  ref->cls->release(c);
}

namespace {
// These errors are recorded against the node that reported them, in the condition's node list. All
// others set errorEvent_ for the condition as a whole.
bool perNodeError(uint32_t e) {
  return e == 0x40003 || e == 0x40004 || e == 0x4000a || e == 0x4000b || e == 0x4000c || e == 0x4000d ||
         e == 0x40010 || e == 0x40017;
}
}  // namespace

void ConditionRccp::eventCallback(ConditionRcp* c, vq_event_2_t* ev) {
  // The shared object is also stored in the last event state, so the event outlives this callback.
  // The pointers read from ev below depend on it.
  auto obj = std::make_shared<EventObject>(ev);
  const uint32_t errnum = ev->vq_error.vq_errnum;
  const std::string node = ev->vq_node_name ? ev->vq_node_name : "";
  const uint32_t flags = ev->vq_event_flags;
  bool resume = false, isError = errnum != 0;
  if (isError) {
    if (perNodeError(errnum)) {
      std::lock_guard<std::recursive_mutex> g(c->mu_);
      // Only the first error from a node changes the list and the status; repeated ones are still
      // stored and audited further down.
      if (!c->nodes_.isNodeNameExisted(node.c_str())) {
        c->nodes_.addNodeName(node.c_str(), 1);
        c->updateMonitorStatus(0x20);
      }
    } else {
      std::lock_guard<std::recursive_mutex> g(c->mu_);
      c->errorEvent_ = true;
      c->updateMonitorStatus(0);
    }
  } else {
    std::lock_guard<std::recursive_mutex> g(c->mu_);
    c->errorEvent_ = false;
    // A normal event from a node on the error list shows that it works again: it is removed, and
    // resume leads to record 33.
    if (c->nodes_.isNodeNameExisted(node.c_str())) {
      c->nodes_.removeNodeName(node.c_str());
      c->updateMonitorStatus(0x20);
      resume = true;
    } else {
      c->updateMonitorStatus(0);
    }
  }
  // The expression counts as true when bit 0x2 is clear. With flags 0x22 and no error, truth is
  // false and unassigned is true, so record 34 is written but nothing is propagated.
  const bool truth = !(flags & 0x2), unassigned = flags & 0x20, noMatch = flags & 0x80,
             noGroup = flags & 0x100, query = flags & 0x200;
  if (!isError && (flags & 0x8)) resume = true;
  int32_t kind = isError ? kError : noMatch ? kNoMatch : kNormal;

  // Only the attributes the registration asked for are looked at, and only so many.
  uint32_t nAttrs = ev->vq_attrs ? std::min(ev->vq_attr_count, kMaxEventAttrs) : 0;
  std::string rsrcName = "Unknown_Resource_Name";
  std::optional<std::vector<std::string>> nodeList;
  // Starts as the very first attribute and is replaced below by the first one with another name.
  // Name, NodeNameList, X selects X; with Name alone, Name itself is used.
  const vq_attribute_t* first = nullptr;
  for (uint32_t i = 0; i < nAttrs; ++i) {
    const vq_attribute_t& a = ev->vq_attrs[i];
    if (!first) first = &a;
    if (!a.vq_at_name) continue;
    if (strcmp(a.vq_at_name, "Name") == 0 && a.vq_at_dtype == VN_CHAR_PTR && a.vq_at_value.ptr_char)
      rsrcName = a.vq_at_value.ptr_char;
    else if (strcmp(a.vq_at_name, "NodeNameList") == 0 && a.vq_at_dtype == VN_CHAR_PTR_ARRAY && a.vq_at_value.ptr_array) {
      nodeList.emplace();
      const vn_array_t* arr = a.vq_at_value.ptr_array;
      for (uint32_t k = 0; k < arr->element_count && k < kMaxErrorNodes; ++k)
        nodeList->emplace_back(arr->elements[k].ptr_char ? arr->elements[k].ptr_char : "");
    }
  }
  // The first attribute that is neither Name nor NodeNameList is the monitored one.
  for (uint32_t i = 0; i < nAttrs; ++i) {
    const char* n = ev->vq_attrs[i].vq_at_name;
    if (n && strcmp(n, "Name") != 0 && strcmp(n, "NodeNameList") != 0) {
      first = &ev->vq_attrs[i];
      break;
    }
  }
  std::optional<vn_resource_handle_t> rh;
  // The broker marks an event without a resource by the invalid handle, which becomes an empty
  // optional here.
  if (memcmp(&ev->vq_rsrc_hndl, cu_ptr_invld_rsrc_hndl_1, sizeof ev->vq_rsrc_hndl) != 0) rh = ev->vq_rsrc_hndl;

  EventOccurState eo;
  eo.kind = kind;
  eo.errNum = int32_t(errnum);
  if (isError) eo.errMsg = ev->vq_error.vq_error_msg ? ev->vq_error.vq_error_msg : "";
  eo.flags = int32_t(flags);
  eo.sec = ev->vq_timestamp.vq_sec;
  eo.usec = ev->vq_timestamp.vq_usec;
  eo.handle = rh;
  eo.resourceName = rsrcName;
  eo.nodeName = node;
  // Error and no-match events carry no value, so the stored occurrence keeps its data type and
  // value unset.
  if (!isError && kind != kNoMatch && first) {
    eo.dataType = first->vq_at_dtype;
    eo.value = ReactRMVnValueToSD(first->vq_at_dtype, first->vq_at_value);
  }
  LastEventState le;
  le.kind = kind;
  le.errNum = int32_t(errnum);
  if (isError) le.errMsg = eo.errMsg;
  le.flags = int32_t(flags);
  le.sec = eo.sec;
  le.usec = eo.usec;
  le.handle = rh;
  le.nodeName = node;
  le.numAttrs = nAttrs;
  le.event = obj;
  // Both states are stored before the returns below, so errors and query answers update them too,
  // although they are never propagated.
  c->updateEventOccur(std::move(eo));
  c->updateLastEvent(std::move(le));

  if (isError) {
    packLog(c, 32, {"", node, ev->vq_error.vq_error_msg ? ev->vq_error.vq_error_msg : ""});
    return;
  }
  // An answer to a query only refreshes the stored state; it is neither audited nor passed to the
  // associations.
  if (query) return;
  ConditionRcp::Row r;
  std::string condName = "Unknown_Resource_Name";
  if (c->getPersResourceAttrsFromTable({kName, kSeverity, kResourceClass, kEventExpression, kRearmExpression}, r,
                                       nullptr) == 0 && r.text(0))
    condName = r.text(0);
  if (resume) packLog(c, 33, {condName, node});
  // A local-scope condition's events are all this node's: the record without a node (37).
  if (truth && !noMatch && !noGroup)
    packEventLog(eo.sec, eo.usec, flags, condName, rsrcName,
                 c->mgmtScope_ == 1 || node.empty() ? std::nullopt : std::optional<std::string>(node));
  if (unassigned) packLog(c, 34, {rsrcName, condName, node});
  // Only a true event for an existing resource or group goes on to the associations.
  if (!truth || noMatch || noGroup) return;
  AssociationRccp* assoc = assoc_.load();
  if (!assoc) {
    traceText(0, "cond_event_cb", "2636-054 The AssociationRccp control point cannot be obtained.");
    return;
  }
  EventInput in;
  in.condHandle = *c->getResourceHandle();
  in.condName = condName;
  in.nodeName = node;
  in.nodeNameList = nodeList;
  in.severity = r.types.size() > 1 && r.types[1] == VN_UINT32 ? r.vals[1].val_uint32 : 0;
  if (rh) in.rsrcHandle = *rh;
  in.rsrcName = rsrcName;
  in.className = r.text(2) ? r.text(2) : "";
  in.sec = eo.sec;
  in.usec = eo.usec;
  in.flags = flags;
  // Bit 0x1 tells which expression fired: text(4) is the rearm expression and text(3) the event
  // expression, following the order of the attribute list above.
  const char* fired = (flags & 0x1) ? r.text(4) : r.text(3);
  in.expression = fired ? fired : "";
  if (first) {
    if (first->vq_at_name) in.attrName = first->vq_at_name;
    in.dataType = first->vq_at_dtype;
    in.value = first->vq_at_value;
  }
  // obj is still held here, so event memory that the input refers to remains valid throughout the
  // call.
  assoc->propagateEvent(in);
}

void ConditionRccp::queryEventStatus(ConditionRcp* c, RMActionResponse* rsp) {
  // 312 means that the condition is not registered or has no session, and 313 that the query call
  // failed. Otherwise status is the broker's own error number, and value is filled only if that is
  // 0.
  int32_t status = 312, value = 0;
  {
    std::lock_guard<std::recursive_mutex> g(classMutex_);
    CondSessions::Slot* s = sessions_.slot(c->mgmtScope_);
    if (c->registered_ && s && s->handle) {
      vq_query_event_rsp_t* r = nullptr;
      if (vq_query_event_bp_2(s->handle, &r, c->regId_) != 0 || !r) {
        status = 313;
      } else {
        status = int32_t(r->vq_error.vq_errnum);
        value = status == 0 ? int32_t(r->vq_status) : 0;
      }
      vq_free_response_1(r);
    }
  }
  Arena a;
  vn_structured_data_t* out = a.sd(2);
  out->elements[0].data_type = VN_INT32;
  out->elements[0].value.val_int32 = status;
  out->elements[1].data_type = VN_INT32;
  out->elements[1].value.val_int32 = value;
  // The action itself is answered with 0 in every case; the caller finds the outcome in the first
  // element. The lock has been released by now, and the arena must last until this call returns.
  rsp->actionResponse(0, out);
}

}  // namespace react
