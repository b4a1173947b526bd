// The command history: records of the audit subsystem "PrivRM", through the broker.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "privrm.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;

namespace privrm {

// Ended when the last call that uses it lets it go, so giving it up never pulls it from
// under a call of another thread.
struct LPAuditLog::Session {
  vq_sess_hndl_t h;
  explicit Session(vq_sess_hndl_t s) : h(s) {}
  ~Session() { vq_end_session_1(h); }
};

namespace {

constexpr const char* kAuditClass = "ZRQ.AuditLog";
constexpr const char* kTemplateClass = "ZRQ.AuditLogTemplate";

void trace_call(const char* fn, int rc) {
  cu_error_t* e = nullptr;
  char* msg = nullptr;
  if (cu_get_error_1(&e) == 0 && e && cu_get_errmsg_1(e, &msg) == 0 && msg)
    privrminfo_trace("%s: rc = %d, %s", fn, rc, msg);
  else
    privrminfo_trace("%s: rc = %d", fn, rc);
  if (msg) cu_rel_errmsg_1(msg);
  if (e) cu_rel_error_1(e);
}

bool gives_up(int rc) { return rc == 3 || rc == 4 || rc == 5 || rc == 11; }

vq_attribute_t attr(const char* name, int32_t id, vn_data_type_t t, vn_value_t v) {
  return vq_attribute_t{const_cast<char*>(name), id, t, v};
}
vn_value_t txt(const char* s) {
  vn_value_t v{};
  v.ptr_char = const_cast<char*>(s);
  return v;
}
vn_value_t num(uint32_t x) {
  vn_value_t v{};
  v.val_uint32 = x;
  return v;
}

struct Field {
  const char* name;
  vn_data_type_t type;
  int label, description;
};
const Field kFields[] = {{"Command", VN_CHAR_PTR, 14, 15},    {"CommandName", VN_CHAR_PTR, 21, 22},
                         {"Mechanism", VN_CHAR_PTR, 23, 24},  {"UserID", VN_CHAR_PTR, 25, 26},
                         {"MappedID", VN_CHAR_PTR, 27, 28},   {"ReturnCode", VN_INT32, 29, 30},
                         {"StdErr", VN_CHAR_PTR, 31, 32},     {"NodeName", VN_CHAR_PTR, 33, 34}};

// The field definitions of a template: the first `n` fields.
vn_array_t* field_definitions(size_t n) {
  std::vector<vn_structured_data_t*> sds;
  for (size_t i = 0; i < n; ++i)
    sds.push_back(RMMakeSdImm(7, VN_CHAR_PTR, kFields[i].name, VN_UINT32, int(kFields[i].type), VN_UINT32,
                              kFields[i].label, VN_CHAR_PTR, message_text(kFields[i].label), VN_UINT32,
                              kFields[i].description, VN_CHAR_PTR, message_text(kFields[i].description), VN_UINT32,
                              0));
  vn_array_t* a = nullptr;
  bool ok = true;
  for (auto* s : sds) ok = ok && s;
  if (ok) {
    if (n == 1)
      a = RMMakeArrayImm(VN_SD_PTR, 1, sds[0]);
    else
      a = RMMakeArrayImm(VN_SD_PTR, 8, sds[0], sds[1], sds[2], sds[3], sds[4], sds[5], sds[6], sds[7]);
  }
  for (auto* s : sds) free(s);
  return a;
}

}  // namespace

LPAuditLog::LPAuditLog() : handle_(*cu_ptr_invld_rsrc_hndl_1) {}

LPAuditLog::~LPAuditLog() {
  if (starter_.joinable()) starter_.join();
}

void LPAuditLog::start(std::function<void()> after) {
  starter_ = std::thread([this, after = std::move(after)] {
    if (ValidateSession()) {
      defineAuditSS();
      defineAuditTP();
    }
    {
      std::lock_guard<std::mutex> g(startM_);
      started_ = true;
      startCv_.notify_all();
    }
    if (after) after();  // the node name: records made before it have an empty one
  });
}

void LPAuditLog::waitStarted() {
  std::unique_lock<std::mutex> g(startM_);
  startCv_.wait_for(g, std::chrono::seconds(60), [this] { return started_ || !starter_.joinable(); });
}

std::shared_ptr<LPAuditLog::Session> LPAuditLog::ValidateSession() {
  std::lock_guard<std::mutex> g(m_);
  if (session_) return session_;
  vq_sess_hndl_t s;
  int rc = vq_start_session_2(nullptr, 0, VQ_SESSION_OPTS_NONE, &s);
  if (rc != 0) {
    trace_call("LPAuditLog::ValidateSession", rc);
    return nullptr;
  }
  session_ = std::make_shared<Session>(s);
  return session_;
}

void LPAuditLog::InvalidateSession(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> g(m_);
  if (session_ == s) session_.reset();
}

bool LPAuditLog::subsystem(vn_resource_handle_t* h) {
  std::lock_guard<std::mutex> g(m_);
  if (haveHandle_) *h = handle_;
  return haveHandle_;
}

int LPAuditLog::defineAuditSS() {
  vn_resource_handle_t h;
  if (subsystem(&h)) return 0;
  auto s = ValidateSession();
  if (!s) return 1;
  vq_enumerate_rsp_t* er = nullptr;
  uint32_t n = 0;
  int result = 0;
  bool found = false;
  int rc = vq_enumerate_resources_bp_1(s->h, &er, &n, kAuditClass, "Name == \"PrivRM\"");
  if (rc != 0 || (er && n > 0 && er[0].vq_error.vq_errnum != 0)) {
    trace_call("defineAuditSS: vq_enumerate_resources_bp_1", rc);
    if (gives_up(rc)) InvalidateSession(s);
    result = 1;
  } else if (er && n > 0 && er[0].vq_rsrc_handle_count > 1) {
    privrminfo_trace("defineAuditSS: totalCount is more than one");
    result = 1;
  } else if (er && n > 0 && er[0].vq_rsrc_handle_count == 1) {
    std::lock_guard<std::mutex> g(m_);
    handle_ = er[0].vq_rsrc_handles[0];
    haveHandle_ = true;
    found = true;
  }
  if (er) vq_free_response_1(er);
  if (result == 1 || found) return result;
  vq_attribute_t attrs[] = {attr("Name", 0, VN_CHAR_PTR, txt(kAuditSubsystem)),
                            attr("MessageCatalog", 3, VN_CHAR_PTR, txt(kCatalog)),
                            attr("MessageSet", 4, VN_UINT32, num(1)), attr("DescriptionId", 5, VN_UINT32, num(12))};
  vq_define_rsrc_rsp_t* dr = nullptr;
  rc = vq_define_resource_bp_1(s->h, &dr, kAuditClass, attrs, 4, nullptr);
  if (rc != 0 || !dr || dr->vq_error.vq_errnum != 0) {
    if (rc != 0) trace_call("defineAuditSS: vq_define_resource_bp_1", rc);
    if (gives_up(rc)) InvalidateSession(s);
    else if (dr) privrminfo_trace("defineAuditSS: %s", dr->vq_error.vq_error_msg ? dr->vq_error.vq_error_msg : "");
    result = 1;
  } else {
    std::lock_guard<std::mutex> g(m_);
    handle_ = dr->vq_rsrc_hndl;
    haveHandle_ = true;
  }
  if (dr) vq_free_response_1(dr);
  return result;
}

int LPAuditLog::defineAuditTP() {
  auto s = ValidateSession();
  if (!s) return 1;
  vq_enumerate_rsp_t* er = nullptr;
  uint32_t n = 0;
  int rc = vq_enumerate_resources_bp_1(s->h, &er, &n, kTemplateClass, "Subsystem == \"PrivRM\" && TemplateId <= 2");
  int result = 0;
  uint32_t count = 0;
  if (rc != 0 || (er && n > 0 && er[0].vq_error.vq_errnum != 0)) {
    trace_call("defineAuditTP: vq_enumerate_resources_bp_1", rc);
    result = 1;
  } else {
    count = er && n > 0 ? er[0].vq_rsrc_handle_count : 0;
    if (count > 2) {
      privrminfo_trace("Unexpected number of templates. Error occured.");
      result = 1;
    }
  }
  if (er) vq_free_response_1(er);
  if (result == 1 || count == 2) return result;
  for (uint32_t id = 1; id <= 2 && result == 0; ++id) {
    vn_array_t* fields = field_definitions(id == 1 ? 1 : 8);
    if (!fields) return 1;
    vn_value_t fv{};
    fv.ptr_array = fields;
    int fmt = id == 1 ? 13 : 20;
    vq_attribute_t attrs[] = {attr("TemplateId", 2, VN_UINT32, num(id)),
                              attr("Subsystem", 3, VN_CHAR_PTR, txt(kAuditSubsystem)),
                              attr("FieldDefinitions", 4, VN_SD_PTR_ARRAY, fv),
                              attr("FormatMessageId", 5, VN_UINT32, num(uint32_t(fmt))),
                              attr("FormatMessageText", 6, VN_CHAR_PTR, txt(message_text(fmt)))};
    vq_define_rsrc_rsp_t* dr = nullptr;
    rc = vq_define_resource_bp_1(s->h, &dr, kTemplateClass, attrs, 5, nullptr);
    free(fields);
    if (rc != 0) {
      trace_call("defineAuditTP: vq_define_resource_bp_1", rc);
      result = 1;
    } else if (dr && dr->vq_error.vq_errnum != 0) {
      privrminfo_trace("defineAuditTP: %s", dr->vq_error.vq_error_msg ? dr->vq_error.vq_error_msg : "");
      if (dr->vq_error.vq_errnum != 11) result = 1;  // 11: that template id is defined already
    }
    if (dr && vq_free_response_1(dr) != 0) result = 1;
  }
  return result;
}

int LPAuditLog::addAuditRecord(vn_structured_data_t* record) {
  waitStarted();
  int status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = ValidateSession();
    if (!s) {
      status = 1;
      break;
    }
    vn_resource_handle_t h;
    if (!subsystem(&h) && defineAuditSS() != 0) {
      status = 5;
      break;
    }
    subsystem(&h);
    vq_action_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_action_bp_1(s->h, &rsp, &n, h, "AddRecord", record);
    if (rc != 0) {
      trace_call("LPAuditLog::addAuditRecord", rc);
      if (gives_up(rc)) InvalidateSession(s);
      status = 2;
    } else if (!rsp || n == 0) {
      status = 3;
    } else if (rsp[0].vq_error.vq_errnum != 0) {
      privrminfo_trace("addAuditRecord: %s",
                       rsp[0].vq_error.vq_error_msg ? rsp[0].vq_error.vq_error_msg : "Error in addAuditRecord");
      status = 4;
    } else {
      status = 0;
    }
    if (rsp) vq_free_response_1(rsp);
    if (rc != 3) break;
    privrminfo_trace("LPAuditLog::addAuditRecord- Trying again, previous call to add audit record failed");
  }
  privrminfo_trace("addAuditRecord: status %d", status);
  return status;
}

int LPAuditLog::classAction(const char* action, vn_structured_data_t* in, vq_class_action_rsp_2_t** rsp,
                            uint32_t* n, const std::shared_ptr<Session>& s) {
  int rc = vq_invoke_class_action_bp_2(s->h, rsp, n, kAuditClass, action, nullptr, 0, in);
  if (rc != 0) {
    trace_call(action, rc);
    if (gives_up(rc)) InvalidateSession(s);
  }
  return rc;
}

// One class action of the audit log, a second attempt only after a lost connection (3):
// the status, `take`'s on a good response.
int LPAuditLog::recordAction(const char* action, bool read, vn_structured_data_t* (*input)(),
                             const std::function<int(const vq_class_action_rsp_2_t*, uint32_t)>& take) {
  waitStarted();
  int status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = ValidateSession();
    if (!s) return read ? 5 : 1;
    vn_resource_handle_t h;
    if (!subsystem(&h) && defineAuditSS() != 0) return 5;
    vn_structured_data_t* in = input();
    if (!in) {
      InvalidateSession(s);
      return 5;
    }
    vq_class_action_rsp_2_t* rsp = nullptr;
    uint32_t n = 0;
    int rc = classAction(action, in, &rsp, &n, s);
    free(in);
    if (rc != 0) {
      status = 2;
    } else if (!rsp || n == 0) {
      status = 3;
    } else if (rsp[0].vq_error.vq_errnum != 0) {
      privrminfo_trace("%s: %s", action, rsp[0].vq_error.vq_error_msg ? rsp[0].vq_error.vq_error_msg : "error");
      status = 4;
    } else {
      status = take(rsp, n);
    }
    if (rsp) vq_free_response_1(rsp);
    if (rc != 3) break;
  }
  privrminfo_trace("%s: status %d", action, status);
  return status;
}

vn_structured_data_t* LPAuditLog::getAuditRecords(uint32_t want) {
  vn_structured_data_t* answer = const_cast<vn_structured_data_t*>(cu_ptr_empty_sd_1);
  recordAction(
      "GetRecords", true,
      [] { return RMMakeSdImm(2, VN_CHAR_PTR, "Subsystem == 'PrivRM' && TemplateId == 2", VN_UINT32, 0); },
      [&](const vq_class_action_rsp_2_t* rsp, uint32_t n) {
        if (rsp[0].vq_sd_count == 0) return 6;  // no record
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < n; ++i)
          for (uint32_t k = 0; k < rsp[i].vq_sd_count; ++k) {
            const vn_structured_data_t* r = rsp[i].vq_sd_list[k];
            // A record read back: six common elements, then its fields; Command is the first.
            if (r && r->element_count > 6 && r->elements[6].data_type == VN_CHAR_PTR)
              lines.emplace_back(r->elements[6].value.ptr_char ? r->elements[6].value.ptr_char : "");
          }
        std::vector<std::string> pick = newestFirst(lines, want);
        auto* arr = static_cast<vn_array_t*>(malloc(sizeof(vn_array_t) + pick.size() * sizeof(vn_value_t)));
        if (!arr) return 5;
        arr->element_count = uint32_t(pick.size());
        arr->reserved = 0;
        for (size_t i = 0; i < pick.size(); ++i) arr->elements[i].ptr_char = pick[i].data();
        vn_structured_data_t* out = RMMakeSdImm(1, VN_CHAR_PTR_ARRAY, arr);  // copies the texts
        free(arr);
        if (!out) return 5;
        if (answer != cu_ptr_empty_sd_1) free(answer);
        answer = out;
        return 0;
      });
  return answer;
}

int LPAuditLog::deleteAuditRecords() {
  return recordAction(
      "DeleteRecords", false, [] { return RMMakeSdImm(1, VN_CHAR_PTR, "Subsystem == 'PrivRM'"); },
      [](const vq_class_action_rsp_2_t*, uint32_t) { return 0; });
}

}  // namespace privrm
