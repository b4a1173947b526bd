// The framework's exceptions, common errors and error lists.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vn/cu_msg.h"
#include "vn/rmf_errors.h"

// Builds cu_error_t records for the framework's failures and renders them back to text. Error ids
// are resolved through a table joining each id to its catalog position and its default text from
// this array; RMPkgCommonError packs a record from it, and the exception mappers either go through
// it or duplicate a record the exception carries. RMErrorList owns duplicates of the records added
// to it, guards them with a mutex, and can fold them into one composite record. Records handed out
// through an out parameter or as a non-const pointer are the caller's to release.
const char* cu_mesgtbl_rmf_set[] = {
    "Reserved: DO NOT USE!",
    "2620-001 Memory could not be allocated for %1$s.\n",
    "2620-002 The attribute %1$s is read-only.\n",
    "2620-003 The attribute identifier %1$d is not valid for the resource class.\n",
    "2620-004 The resource class %1$s is not served by this resource manager.\n",
    "2620-005 No resource exists for the resource handle.\n",
    "2620-006 The resource is undefined.\n",
    "2620-007 An implicitly defined resource cannot be removed.\n",
    "2620-008 The action %1$d is not valid for the resource class.\n",
    "2620-009 The value of %1$s is not valid.\n",
    "2620-010 The value of %1$s has the wrong data type.\n",
    "2620-011 The attribute is not present for the variety of the resource or cannot be monitored.\n",
    "2620-012 The member of the batch was not carried out.\n",
    "2620-013 The attribute %1$s is not valid here.\n",
    "2620-014 An internal error occurred: %1$s %2$d.\n",
    "2620-015 The attribute %1$s is given more than once.\n",
    "2620-016 The attribute %1$s must be given when the resource is defined.\n",
    "2620-017 The attribute %1$s was not changed because another attribute of the request failed.\n",
    "2620-018 The changes since the versions of the requester cannot be built.\n",
};
const char* cu_badid_rmf_set = "Bad message id for message set rmf_set";

namespace vorn_rmf {

namespace {

// Columns are id, catalog, set, message number and default text. The text stays null here and is
// filled in by CommonTable.
const rm_common_error_t kCommon[] = {
    {RM_ENOMEM, RM_COMMON_CATALOG, 1, 1, nullptr},
    {RM_EREADONLY, RM_COMMON_CATALOG, 1, 2, nullptr},
    {RM_EBADATTRID, RM_COMMON_CATALOG, 1, 3, nullptr},
    {RM_ENOCLASS, RM_COMMON_CATALOG, 1, 4, nullptr},
    {RM_ENORSRC, RM_COMMON_CATALOG, 1, 5, nullptr},
    {RM_EUNDEFINED, RM_COMMON_CATALOG, 1, 6, nullptr},
    {RM_EIMPLICIT, RM_COMMON_CATALOG, 1, 7, nullptr},
    {RM_EBADACTION, RM_COMMON_CATALOG, 1, 8, nullptr},
    {RM_EBADVALUE, RM_COMMON_CATALOG, 1, 9, nullptr},
    {RM_EBADTYPE, RM_COMMON_CATALOG, 1, 10, nullptr},
    {RM_ENOTSUPPORTED, RM_COMMON_CATALOG, 1, 11, nullptr},
    {RM_EBATCHNOTDONE, RM_COMMON_CATALOG, 1, 12, nullptr},
    {RM_EATTRNOTVALID, RM_COMMON_CATALOG, 1, 13, nullptr},
    {RM_EINTERNAL, RM_COMMON_CATALOG, 1, 14, nullptr},
    {RM_EREPEATED, RM_COMMON_CATALOG, 1, 15, nullptr},
    {RM_EREQUIRED, RM_COMMON_CATALOG, 1, 16, nullptr},
    {RM_ENOTCHANGED, RM_COMMON_CATALOG, 1, 17, nullptr},
    {RM_ENOCHANGES, RM_COMMON_CATALOG, 1, 18, nullptr},
};

struct CommonTable {
  rm_common_error_t e[sizeof kCommon / sizeof kCommon[0]];
  CommonTable() {
    for (size_t i = 0; i < sizeof kCommon / sizeof kCommon[0]; ++i) {
      e[i] = kCommon[i];
      // The message number is the direct index into the text array: RM_EREADONLY has number 2 and
      // gets the 2620-002 text. The reserved entry at index 0 keeps the two aligned, so a new row
      // needs its text at exactly that position.
      e[i].text = cu_mesgtbl_rmf_set[kCommon[i].number];
    }
  }
};
// Built on first use, once even when several threads arrive together, and unchanged afterwards, so
// lookups need no lock.
const CommonTable& table() {
  static const CommonTable t;
  return t;
}

// For example ("f", "open", 2, "a.cpp", 40) gives "f: open failed, code 2 (a.cpp:40)". Null
// pointers become empty text, because a std::string must not be built from null.
std::string what_text(const char* function, const char* call, int code, const char* file, int line) {
  char buf[64];
  snprintf(buf, sizeof buf, "%d", code);
  std::string s = function ? function : "";
  s += ": ";
  s += call ? call : "";
  s += " failed, code ";
  s += buf;
  s += " (";
  s += file ? file : "";
  snprintf(buf, sizeof buf, ":%d)", line);
  return s + buf;
}

// RMPkgCommonError calls this for an unknown id, and this calls it back with RM_EINTERNAL. The
// recursion ends only because RM_EINTERNAL has a row in kCommon.
cu_error_t* internal(const char* what, int code) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EINTERNAL, "RMMapExceptionToError", &e, what ? what : "", code);
  return e;
}

// Trailing newlines of a rendered text, for texts that become one line of a composite.
std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

RMOperError::RMOperError(const char* function, int line, const char* file, const char* failingCall,
                         int code)
    : CException(what_text(function, failingCall, code, file, line).c_str(), code),
      function_(function ? function : ""), file_(file ? file : ""),
      call_(failingCall ? failingCall : ""), line_(line) {}

RMNoTrace::RMNoTrace() : CException("the trace component could not be registered", 0) {}

RMNoTable::RMNoTable(const char* table)
    : CException((std::string("no table ") + (table ? table : "")).c_str(), 0),
      table_(table ? table : "") {}

// The result points into the static table: it stays valid, must not be freed, and is null for an
// unknown id.
const rm_common_error_t* rm_get_common_error(uint32_t id) {
  for (const rm_common_error_t& e : table().e)
    if (e.id == id) return &e;
  return nullptr;
}

// The variable arguments must match the conversions of the id's text in number, order and type:
// RM_EBADATTRID takes an int, RM_EINTERNAL a string and then an int. The compiler does not check
// this.
int RMPkgCommonError(uint32_t id, const char* function, cu_error_t** out, ...) {
  (void)function;
  if (!out) return -1;
  const rm_common_error_t* c = rm_get_common_error(id);
  if (!c) {
    *out = internal("RMPkgCommonError", int(id));
    // The caller still gets a record here, an internal error carrying the unknown id, so -1 does
    // not mean that *out was left unset.
    return -1;
  }
  va_list ap;
  va_start(ap, out);
  int rc = cu_vpkg_error_1(out, int32_t(id), nullptr, c->catalog, c->set, c->number, c->text, ap);
  va_end(ap);
  return rc == 0 ? 0 : -1;
}

// The specific types are tested before CException: RMOperError and RMNoTable derive from it, and
// its branch would otherwise take them and lose their details.
cu_error_t* RMMapExceptionToError(const std::exception& e) {
  if (auto* x = dynamic_cast<const vorn_base::CErrorException*>(&e)) {
    cu_error_t* c = nullptr;
    if (x->getError() && cu_dup_error_1(x->getError(), &c) == 0) return c;
    // Reached when the exception holds no record or its record could not be duplicated.
    return internal(x->what(), x->getErrorCode());
  }
  // Only the failing call and its code go into the record: a failed "vn_root_mkdirs" with code 13
  // reads "An internal error occurred: vn_root_mkdirs 13."
  if (auto* x = dynamic_cast<const RMOperError*>(&e)) return internal(x->getFailingCall(), x->getErrorCode());
  if (auto* x = dynamic_cast<const RMNoTable*>(&e))
    return internal((std::string("table ") + x->getTable()).c_str(), 0);
  if (dynamic_cast<const vorn_base::CNoMemory*>(&e) || dynamic_cast<const std::bad_alloc*>(&e)) {
    cu_error_t* c = nullptr;
    RMPkgCommonError(RM_ENOMEM, "RMMapExceptionToError", &c, e.what());
    return c;
  }
  if (auto* x = dynamic_cast<const vorn_base::CException*>(&e)) return internal(x->what(), x->getErrorCode());
  return internal(e.what(), 0);
}

cu_error_t* RMMapUnknownExceptionToError() { return internal("unknown exception", 0); }

std::string RMErrorText(const cu_error_t* err, const char* locale) {
  if (!err) return "";
  const char* dflt = err->cu_msg_default ? err->cu_msg_default : "";
  std::string fmt = dflt;
  if (err->cu_msg_cat) {
    nl_catd cd = cu_catopen_1(locale, err->cu_msg_cat, locale ? 0 : NL_CAT_LOCALE);
    // The text is copied into fmt before the catalog is closed, as catalog text need not outlive
    // its catalog.
    fmt = cu_catgets_1(cd, err->cu_msg_set, err->cu_msg_num, dflt);
    if (cd != (nl_catd)-1) catclose(cd);
  }
  // The catalog's text is tried first, then the default, so a translation that cannot be formatted
  // with the record's arguments does not lose the message. If both fail, the default is returned
  // with its conversions unfilled.
  for (const std::string& f : {fmt, std::string(dflt)}) {
    char* out = nullptr;
    if (cu_fmt_args_1(f.c_str(), err->cu_args, err->cu_arg_cnt, &out) == CU_FMT_OK && out) {
      std::string s = out;
      free(out);
      return s;
    }
  }
  return dflt;
}

// "50% full" becomes "50%% full", which the formatter in RMErrorText turns back into the original.
std::string RMTextAsFormat(const std::string& text) {
  std::string fmt;
  fmt.reserve(text.size());
  for (char ch : text) {
    fmt += ch;
    if (ch == '%') fmt += '%';
  }
  return fmt;
}

RMErrorList::RMErrorList(uint32_t initialRoom) { list_.reserve(initialRoom); }

RMErrorList::~RMErrorList() { emptyList(); }

// The list stores a duplicate, so the caller keeps its own record. A null record is ignored.
void RMErrorList::addError(const char* key, const cu_error_t* err) {
  if (!err) return;
  cu_error_t* c = nullptr;
  if (cu_dup_error_1(err, &c) != 0) throw vorn_base::CNoMemory();
  std::lock_guard<std::mutex> g(m_);
  try {
    list_.push_back({key ? key : "", key != nullptr, c});
  } catch (...) {
    // The list owns the duplicate only once push_back has succeeded; until then it must be
    // released here.
    cu_rel_error_1(c);
    throw vorn_base::CNoMemory();
  }
}

void RMErrorList::addError(const cu_error_t* err) { addError(nullptr, err); }

uint32_t RMErrorList::getNumErrors() const {
  std::lock_guard<std::mutex> g(m_);
  return uint32_t(list_.size());
}

// Both pointers stay the list's property, and the lock ends with the call. A later add may move
// the key's storage, and emptyList releases the record.
const cu_error_t* RMErrorList::getError(uint32_t i, const char** key) const {
  std::lock_guard<std::mutex> g(m_);
  if (i >= list_.size()) {
    if (key) *key = nullptr;
    return nullptr;
  }
  // A null key marks an entry added without one, as distinct from an empty key.
  if (key) *key = list_[i].has_key ? list_[i].key.c_str() : nullptr;
  return list_[i].err;
}

void RMErrorList::moveErrors(RMErrorList& to) {
  // Locking the same mutex twice below would be undefined.
  if (&to == this) return;
  // Taking both locks together avoids a deadlock when two threads move in opposite directions.
  std::scoped_lock g(m_, to.m_);
  for (Entry& e : list_) to.list_.push_back(std::move(e));
  // Drops the entries without releasing their records, which now belong to the other list.
  list_.clear();
}

void RMErrorList::copyErrors(const RMErrorList& from) {
  if (&from == this) return;
  std::scoped_lock g(m_, from.m_);
  for (const Entry& e : from.list_) {
    cu_error_t* c = nullptr;
    if (cu_dup_error_1(e.err, &c) != 0) throw vorn_base::CNoMemory();
    list_.push_back({e.key, e.has_key, c});
  }
}

void RMErrorList::emptyList() {
  std::lock_guard<std::mutex> g(m_);
  for (Entry& e : list_) cu_rel_error_1(e.err);
  list_.clear();
}

// With header "Failed" and one error under key "A", the text is "Failed", a newline, then "A: "
// and the error's text on its own line.
cu_error_t* RMErrorList::getCompositeError(const cu_error_t* header, uint32_t errorId, int flags,
                                           const char* locale) const {
  (void)flags;
  std::string text = header ? RMErrorText(header, locale) : "";
  if (!text.empty() && text.back() != '\n') text += '\n';
  {
    std::lock_guard<std::mutex> g(m_);
    for (const Entry& e : list_) {
      if (e.has_key) text += e.key + ": ";
      text += trim_nl(RMErrorText(e.err, locale)) + "\n";
    }
  }
  // The composed text is the record's format now.
  const std::string fmt = RMTextAsFormat(text);
  cu_error_t* out = nullptr;
  // The escaped format uses no arguments; the header's are attached only as data. If that packing
  // fails, the record is built again without them.
  if (header && header->cu_arg_cnt &&
      cu_apkg_error_1(&out, int32_t(errorId), nullptr, nullptr, 0, 0, fmt.c_str(), header->cu_args,
                      header->cu_arg_cnt) == 0)
    return out;
  if (cu_apkg_error_1(&out, int32_t(errorId), nullptr, nullptr, 0, 0, fmt.c_str(), nullptr, 0) != 0)
    throw vorn_base::CNoMemory();
  return out;
}

}  // namespace vorn_rmf
