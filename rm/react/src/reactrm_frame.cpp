// ZRQ.ReactRMd's frame: its settings for the shared daemon frame, its control point (class
// creation, asynchronous errors, connection changes, catalogue and code-set services).
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reactrm.h"
#include "vn/cu_msg.h"
#include "vn/rmf_errors.h"

vorn_base::CTraceComponent* pTrace = nullptr;

namespace react {

namespace {
const tr_category_description_t kTraceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
// All three are made at the start (the daemon's prepare step); the table names them for the
// broker's binds.
const vn_rmframe::ClassEntry kResourceClasses[] = {
    {kCondClass, initCondition, nullptr}, {kERClass, initEventResponse, nullptr}, {kAssocClass, initAssociation, nullptr}};
}  // namespace

const vn_rmframe::DaemonSettings kSettings = {
    kRmName, 2, "_ERD", kTraceCategories, 2, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_ERD:Info=1", "*:*=255",
    kResourceClasses, 3, 1, kCatalog, {8, cu_mesgtbl_ReactRM_set[8]}, {9, cu_mesgtbl_ReactRM_set[9]}, true, &pTrace};

void traceText(int cat, const char* fn, const char* text) {
  if (pTrace) pTrace->recordString(cat, 1, 0x100, "%s: %s", fn ? fn : "no funcname", text ? text : "");
}

cu_error_t* pkgError(uint32_t code, int msg, const char* fn, ...) {
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, fn);
  if (cu_vpkg_error_1(&e, int32_t(code), nullptr, kCatalog, kMsgSet, msg, msgText(msg), ap) != 0)
    cu_pkg_error_1(&e, int32_t(code), nullptr, kCatalog, kMsgSet, msg, msgText(msg));
  va_end(ap);
  if (pTrace && e) pTrace->recordError(0, fn, __LINE__, __FILE__, e);
  return e;
}

std::vector<int32_t> setIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeValueResponse* rsp,
                            const int32_t* ids, uint32_t n, const char* fn, bool onlyNew) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= limit) {
      cu_error_t* e = pkgError(vorn_rmf::RM_EATTRNOTVALID, 1, fn);
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    uint32_t b = 1u << ids[i];
    if (!(bits.fetch_or(b) & b) || !onlyNew) out.push_back(ids[i]);
  }
  return out;
}

void clearIds(std::atomic<uint32_t>& bits, int32_t limit, vorn_rmf2v::RMAttributeIdResponse* rsp, const int32_t* ids,
              uint32_t n, const char* fn) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (ids[i] < 0 || ids[i] >= limit) e = pkgError(vorn_rmf::RM_EATTRNOTVALID, 1, fn);
    else bits.fetch_and(~(1u << ids[i]));
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
}

std::vector<int32_t> listed(const std::atomic<uint32_t>& bits, int32_t limit, const int32_t* ids, uint32_t n) {
  std::vector<int32_t> out;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= limit || (seen & (1u << id)) || !(bits.load() & (1u << id))) continue;
    seen |= 1u << id;
    out.push_back(id);
  }
  return out;
}

std::vector<std::optional<std::string>> namesOf(const vn_array_t* a) {
  std::vector<std::optional<std::string>> out;
  for (uint32_t i = 0; a && i < a->element_count; ++i) {
    const char* s = a->elements[i].ptr_char;
    out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
  }
  return out;
}

vorn_rmf2v::RMRccp* initCondition(const char* className, vorn_rmf::rm_object_type t, vorn_rmf2v::RMVuva* v) { return new ConditionRccp(className, t, v); }

ReactRMVuva::ReactRMVuva() : FrameVuva(kSettings, 1) {
  setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  int rc = cu_iconv_open_1(cs, 0, &sysToUtf8_);
  if (pTrace) pTrace->recordString(1, 1, 0x10, "converter to UTF-8: %d", rc);
  rc = cu_iconv_open_1(cs, CU_ICONV_FROM_UTF8, &utf8ToSys_);
  if (pTrace) pTrace->recordString(1, 1, 0x11, "converter from UTF-8: %d", rc);
}

ReactRMVuva::~ReactRMVuva() {
  cleanup();
  cu_iconv_close_1(sysToUtf8_);
  cu_iconv_close_1(utf8ToSys_);
  if (catalog_ != nl_catd(-1))
    while (catclose(catalog_) != 0 && errno == EINTR) {
    }
  if (utf8Catalog_ != nl_catd(-1)) catclose(utf8Catalog_);
}

void ReactRMVuva::connectionChanged(int state) {
  if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kCondClass))) c->processConnectionChange(state);
  else traceText(1, "connectionChanged", "no condition class");
}

void ReactRMVuva::asyncError(int level, uint32_t errorId, const cu_error_t* err) {
  if (pTrace) pTrace->recordString(0, 1, 0x12, "asyncError level %d id 0x%x", level, errorId);
  if (errorId & 0x1000) {
    if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kCondClass))) c->processClusterCfg();
    else traceText(0, "asyncError", "no condition class");
    return;
  }
  if (level == vorn_rmf::RM_ASYNC_ERROR_SEVERE) {
    // The framework cannot go on: a trace, a failure status, no core file.
    traceText(0, "asyncError", "errorLevel != RM_ASYNC_ERROR_SEVERE");
    fprintf(stderr, "Resource manager %s ends after a severe asynchronous error 0x%x\n", kRmName, errorId);
    fflush(stderr);
    _exit(1);
  }
  (void)err;
}

std::optional<std::string> ReactRMVuva::getSysUtf8Msg(int n) {
  std::lock_guard<std::mutex> g(catM_);
  if (utf8Catalog_ == nl_catd(-1)) {
    const char* cur = setlocale(LC_MESSAGES, nullptr);
    char* utf8 = nullptr;
    if (cu_get_utf8_locale_1(cur ? cur : "", &utf8) == 0 && utf8) {
      utf8Catalog_ = cu_catopen_1(utf8, kCatalog, NL_CAT_LOCALE);
      cu_rel_utf8_locale_1(utf8);
    }
  }
  if (utf8Catalog_ == nl_catd(-1)) return std::nullopt;
  const char* t = cu_catgets_1(utf8Catalog_, kMsgSet, n, msgText(n));
  return t ? std::optional<std::string>(t) : std::nullopt;
}

std::string ReactRMVuva::getSysMsg(int n) {
  std::lock_guard<std::mutex> g(catM_);
  if (catalog_ == nl_catd(-1)) {
    do catalog_ = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
    while (catalog_ == nl_catd(-1) && errno == EINTR);
  }
  const char* t;
  do {
    errno = 0;
    t = cu_catgets_1(catalog_, kMsgSet, n, msgText(n));
  } while (t == msgText(n) && errno == EINTR);
  return t ? t : "";
}

namespace {
int conv(cu_iconv_t* c, const char* in, char** out) {
  if (!c) return 17;
  *out = nullptr;
  size_t len = 0;
  return cu_iconv_str_1(c, 0, in, strlen(in) + 1, out, &len);
}
}  // namespace

int ReactRMVuva::convUtf8ToSys(const char* in, char** out) { return conv(utf8ToSys_, in, out); }
int ReactRMVuva::convSysToUtf8(const char* in, char** out) { return conv(sysToUtf8_, in, out); }

}  // namespace react
