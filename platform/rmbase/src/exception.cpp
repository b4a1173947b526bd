// Exceptions of vorn_base: a text and a code, or a whole error record.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "vn/vorn_base.h"

namespace vorn_base {

CException::CException(const char* what, int code) : what_(what ? what : ""), code_(code) {}

CNoMemory::CNoMemory() : CException("memory could not be allocated", ENOMEM) {}
CNoMemory::CNoMemory(const char* what) : CException(what, ENOMEM) {}

void CErrorException::adopt(cu_error_t* err) {
  err_ = err;
  what_.clear();
  code_ = err ? err->cu_error_id : 0;
  char* m = nullptr;
  if (err && cu_get_errmsg_1(err, &m) == 0 && m) {
    what_ = m;
    cu_rel_errmsg_1(m);
  }
}

CErrorException::CErrorException(const char* className, const char* function, int line,
                                 const char* file, CTraceComponent* trc, int, int, int,
                                 uint32_t errorId, const char* ffdcId, const char* catalog,
                                 int set, int msgNum, const char* defaultText, ...)
    : function_(function ? function : ""), file_(file ? file : ""), line_(line) {
  (void)className;
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, defaultText);
  int rc = cu_vpkg_error_1(&e, int32_t(errorId), ffdcId, catalog, set, msgNum, defaultText, ap);
  va_end(ap);
  // Arguments that do not suit the text still leave the code and the message number.
  if (rc != 0) cu_pkg_error_1(&e, int32_t(errorId), ffdcId, catalog, set, msgNum, nullptr);
  if (!e) {
    what_ = defaultText ? defaultText : "";
    code_ = int(errorId);
  } else {
    adopt(e);
  }
  if (trc && err_) trc->recordError(0, function, line, file, err_);
}

CErrorException::CErrorException(const char* function, int line, const char* file,
                                 const cu_error_t* err)
    : function_(function ? function : ""), file_(file ? file : ""), line_(line) {
  cu_error_t* e = nullptr;
  if (err && cu_dup_error_1(err, &e) != 0) throw CNoMemory();
  adopt(e);
}

CErrorException::CErrorException(const CErrorException& o)
    : CException(o), function_(o.function_), file_(o.file_), line_(o.line_) {
  if (o.err_ && cu_dup_error_1(o.err_, &err_) != 0) err_ = nullptr;
}

CErrorException& CErrorException::operator=(const CErrorException& o) {
  if (this == &o) return *this;
  cu_error_t* e = nullptr;
  if (o.err_ && cu_dup_error_1(o.err_, &e) != 0) e = nullptr;
  cu_rel_error_1(err_);
  CException::operator=(o);
  err_ = e;
  function_ = o.function_;
  file_ = o.file_;
  line_ = o.line_;
  return *this;
}

CErrorException::~CErrorException() { cu_rel_error_1(err_); }

}  // namespace vorn_base
