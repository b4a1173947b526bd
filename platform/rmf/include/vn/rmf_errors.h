// vorn_rmf errors: the framework's exceptions, its common errors (catalogue "vn_rmf.cat",
// set 1), the mapping of any exception to an error record, and lists of errors that become
// one composite record.
#ifndef VN_RMF_ERRORS_H
#define VN_RMF_ERRORS_H

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vn/cu_error.h"
#include "vn/vorn_base.h"

namespace vorn_rmf {

// A failed system or library call: what() = "<function>: <call> failed, code <n> (<file>:<line>)".
class RMOperError : public vorn_base::CException {
 public:
  RMOperError(const char* function, int line, const char* file, const char* failingCall, int code);
  const char* getFunction() const { return function_.c_str(); }
  int getLine() const { return line_; }
  const char* getFile() const { return file_.c_str(); }
  const char* getFailingCall() const { return call_.c_str(); }

 private:
  std::string function_, file_, call_;
  int line_;
};

class RMNoTrace : public vorn_base::CException {
 public:
  RMNoTrace();
};

class RMNoTable : public vorn_base::CException {
 public:
  explicit RMNoTable(const char* table);
  const char* getTable() const { return table_.c_str(); }

 private:
  std::string table_;
};

// ---- Common errors -----------------------------------------------------------------------

constexpr uint32_t RM_ENOMEM = 0x10001;
constexpr uint32_t RM_EREADONLY = 0x10005;
constexpr uint32_t RM_EBADATTRID = 0x10006;
constexpr uint32_t RM_ENOCLASS = 0x10007;
constexpr uint32_t RM_ENORSRC = 0x10008;
constexpr uint32_t RM_EUNDEFINED = 0x1000a;
constexpr uint32_t RM_EIMPLICIT = 0x1000d;
constexpr uint32_t RM_EBADACTION = 0x1000e;
constexpr uint32_t RM_EBADVALUE = 0x1000f;
constexpr uint32_t RM_EBADTYPE = 0x10014;
constexpr uint32_t RM_ENOTSUPPORTED = 0x10015;
constexpr uint32_t RM_EBATCHNOTDONE = 0x10016;
constexpr uint32_t RM_EATTRNOTVALID = 0x18000;
constexpr uint32_t RM_EINTERNAL = 0x18001;
constexpr uint32_t RM_EREPEATED = 0x18004;
constexpr uint32_t RM_EREQUIRED = 0x18006;
constexpr uint32_t RM_ENOTCHANGED = 0x18026;
constexpr uint32_t RM_ENOCHANGES = 0x18032;

constexpr const char* RM_COMMON_CATALOG = "vn_rmf.cat";
constexpr int RM_COMMON_SET = 1;

struct rm_common_error_t {
  uint32_t id;
  const char* catalog;
  int set;
  int number;
  const char* text;  // default text, also the format of the arguments
};

// The entry of a common error id, or null for an id that is not one.
const rm_common_error_t* rm_get_common_error(uint32_t id);

// Builds the common error `id` into *out (the caller releases it with cu_rel_error_1). The
// arguments are those of the entry's text. Returns 0, or -1 for an unknown id or arguments
// that do not fit (then *out is an 0x18001 record when one could be made).
int RMPkgCommonError(uint32_t id, const char* function, cu_error_t** out, ...);

// A new record for any exception (the caller releases it): CErrorException → a copy of its
// record; RMOperError → 0x18001 (call, code); CNoMemory or bad_alloc → 0x10001; RMNoTable →
// 0x18001 ("table <name>", 0); anything else → 0x18001 (what(), 0). Never null unless memory
// ran out.
cu_error_t* RMMapExceptionToError(const std::exception& e);
// The same for an exception of unknown type (catch (...)).
cu_error_t* RMMapUnknownExceptionToError();

// The text of a record with its catalogue opened for `locale` (null: the process's), the
// default text as fallback.
std::string RMErrorText(const cu_error_t* err, const char* locale);

// A finished text as a record's format: its percent signs doubled, so it reads as it stands.
std::string RMTextAsFormat(const std::string& text);

// ---- Error lists -------------------------------------------------------------------------

// Errors collected by several workers (thread-safe), each with an optional key, made into one
// record at the end.
class RMErrorList {
 public:
  explicit RMErrorList(uint32_t initialRoom = 8);
  ~RMErrorList();
  RMErrorList(const RMErrorList&) = delete;
  RMErrorList& operator=(const RMErrorList&) = delete;

  void addError(const char* key, const cu_error_t* err);  // copies both
  void addError(const cu_error_t* err);
  uint32_t getNumErrors() const;
  // Owned by the list; *key may be null.
  const cu_error_t* getError(uint32_t i, const char** key = nullptr) const;
  void moveErrors(RMErrorList& to);
  void copyErrors(const RMErrorList& from);
  void emptyList();
  // A new record: id `errorId`, no catalogue, the header's text in `locale` followed by one
  // line "key: text" (or "text") per entry, entries rendered in `locale` too. The header's
  // arguments are kept with the record.
  cu_error_t* getCompositeError(const cu_error_t* header, uint32_t errorId, int flags = 0,
                                const char* locale = nullptr) const;

 private:
  struct Entry {
    std::string key;
    bool has_key;
    cu_error_t* err;
  };
  mutable std::mutex m_;
  std::vector<Entry> list_;
};

}  // namespace vorn_rmf

#endif
