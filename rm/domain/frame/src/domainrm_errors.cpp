// Error records of the daemon's catalogue, their packed form and the error-log entries.
#include <nl_types.h>

#include <cstdarg>
#include <cstring>

#include "vn/bytes.h"
#include "vn/cu_msg.h"
#include "vn/fc_util.h"
#include "vn/domainrm_core.h"
#include "vn/vorn_base.h"

namespace domainrm {

// Builds the daemon's error records from its message catalogue, throws them as exceptions, packs
// them into fixed buffers for the error log and writes log entries. pkg_error and the DRDException
// variant that takes a message id both go through vpkg, and then record the error in the trace if
// there is one. DRDMapRspToError does the reverse job for records received from elsewhere, giving
// them this daemon's catalogue where it can. Packing and logging are separate steps: log_error
// takes the detail as plain bytes.
vorn_base::CTraceComponent* pTrace = nullptr;
int DomainRMDebug = 0;
pthread_t main_thread_tid{};
bool main_thread_recorded = false;

namespace {
// A message id outside the table keeps no inserts: the bad-id text has no conversions.
cu_error_t* vpkg(uint32_t errorId, int msgId, const char* ffdcId, va_list ap) {
  const bool known = msgId >= 1 && msgId < kMsgCount;
  cu_error_t* e = nullptr;
  // The inserts are read only for a known id. If this call fails, the record is made without
  // inserts, because the argument list cannot be read a second time.
  if (known && cu_vpkg_error_1(&e, int32_t(errorId), ffdcId, kCatalog, kMsgSet, msgId, defaultText(msgId), ap) == 0)
    return e;
  cu_apkg_error_1(&e, int32_t(errorId), ffdcId, kCatalog, kMsgSet, msgId, defaultText(msgId), nullptr, 0);
  return e;
}
}  // namespace

// The record is returned to the caller, who has to release it; tracing does not take it over.
cu_error_t* pkg_error(uint32_t errorId, int msgId, const char* function, int line, const char* file,
                      const char* ffdcId, ...) {
  va_list ap;
  va_start(ap, ffdcId);
  cu_error_t* e = vpkg(errorId, msgId, ffdcId, ap);
  va_end(ap);
  if (pTrace && e) pTrace->recordError(DRD_ERRORS, function, line, file, e);
  return e;
}

void DRDException(const char* function, int line, const char* file, uint32_t errorId, int msgId, ...) {
  va_list ap;
  va_start(ap, msgId);
  cu_error_t* e = vpkg(errorId, msgId, nullptr, ap);
  va_end(ap);
  if (pTrace && e) pTrace->recordError(DRD_ERRORS, function, line, file, e);
  vorn_base::CErrorException x(function, line, file, e);
  // The local record is released before the throw, so a handler may use only what the exception
  // holds.
  cu_rel_error_1(e);
  throw x;
}

// Here the record stays the caller's: it is traced and given to the exception, but not released.
void DRDException(const char* function, int line, const char* file, const cu_error_t* err) {
  if (pTrace && err) pTrace->recordError(DRD_ERRORS, function, line, file, err);
  throw vorn_base::CErrorException(function, line, file, err);
}

void packErrorDetail(const cu_error_t* err, uint8_t* buf, size_t size) {
  if (!buf) return;
  // Clearing everything first means that a short or early-ended packing leaves zeros behind. The
  // fixed head takes 4 + 20 + 2 + 2 = 28 bytes, so a smaller buffer stays all zero.
  std::memset(buf, 0, size);
  if (size < 28 || !err) return;
  const vn::Order o = vn::host_order();
  vn::Writer w(o);
  w.u32(uint32_t(err->cu_error_id));
  char cat[20] = {};
  // At most 19 characters are copied into the cleared array, so the name always ends with a zero.
  if (err->cu_msg_cat) std::strncpy(cat, err->cu_msg_cat, sizeof cat - 1);
  w.bytes(cat, sizeof cat);
  w.u16(uint16_t(err->cu_msg_set));
  w.u16(uint16_t(err->cu_msg_num));
  for (uint32_t i = 0; i < err->cu_arg_cnt && err->cu_args; ++i) {
    const size_t left = size - w.size();
    const cu_error_arg_t& a = err->cu_args[i];
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
      case CU_ERROR_ARG_LONG:
        // The type and value take 8 bytes, but more than 8 must be left: a 36-byte buffer ends
        // after the head, a 37-byte one takes the number. A long keeps only its low 32 bits.
        if (left <= 8) goto done;
        w.u32(uint32_t(a.cu_arg_type));
        w.u32(a.cu_arg_type == CU_ERROR_ARG_INT ? uint32_t(a.cu_arg_value.cu_arg_int)
                                                : uint32_t(a.cu_arg_value.cu_arg_long));
        break;
      case CU_ERROR_ARG_LONG_LONG:
      case CU_ERROR_ARG_DOUBLE: {
        if (left <= 12) goto done;
        w.u32(uint32_t(a.cu_arg_type));
        uint64_t v = 0;
        if (a.cu_arg_type == CU_ERROR_ARG_LONG_LONG)
          v = uint64_t(a.cu_arg_value.cu_arg_long_long);
        else
          std::memcpy(&v, &a.cu_arg_value.cu_arg_double, sizeof v);
        w.u64(v);
        break;
      }
      case CU_ERROR_ARG_CHAR_STR: {
        // Nine bytes leave at least 5 after the type word. With exactly 5, "abcdef" is cut to
        // "abcd" and its zero.
        if (left < 9) goto done;
        w.u32(uint32_t(a.cu_arg_type));
        const char* s = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : "";
        // The string and its zero, cut so that the buffer ends with a zero byte.
        const size_t room = size - w.size();
        size_t n = std::strlen(s);
        bool cut = n + 1 > room;
        if (cut) n = room - 1;
        w.bytes(s, n);
        w.zeros(1);
        w.align(4);
        // The alignment can carry the writer past `size`. Going on would make the unsigned `left`
        // wrap to a huge number.
        if (cut || w.size() >= size) goto done;
        break;
      }
      default:
        goto done;
    }
  }
done:
  const auto& d = w.data();
  // Limited to `size` because of that padding.
  std::memcpy(buf, d.data(), d.size() < size ? d.size() : size);
}

void log_error(int tmpl, const char* file, int line, const char* version, int kind, const void* detail,
               int detailLen, const char* detailFile) {
  // An unknown template number is dropped without an entry.
  if (tmpl < 0 || tmpl >= kTemplateCount) return;
  fc_err_tbl_t* t = &fc_errtbl_DomainRM[tmpl];
  nl_catd cd = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
  char text[946];
  // If the text cannot be built, the template's label takes its place. It is later passed through
  // "%s", so percent signs in it do no harm.
  if (fc_mk_syslog_msg_1(t, detail, detailLen, text, sizeof text, cd) != 0)
    std::snprintf(text, sizeof text, "%s", t->fc_label);
  fc_eid_t fid = "";
  fc_log_error_1(fid, nullptr, "DomainRM", "VORN", file, version ? version : "1.1", line, 0,
                 kind, t->fc_templ_id, detail, detailLen,
                 detailFile, "%s", text);
  if (cd != (nl_catd)-1) catclose(cd);
}

// The result is a new record for the caller to release, or null for null; `rsp` is left as it is.
cu_error_t* DRDMapRspToError(const cu_error_t* rsp) {
  if (!rsp) return nullptr;
  cu_error_t* e = nullptr;
  const char* cat = rsp->cu_msg_cat;
  // "2632-NNN" messages of another node's daemon: this node's catalogue names them.
  const char* t = rsp->cu_msg_default;
  if (t && std::strncmp(t, "2632-", 5) == 0 && (!cat || std::strcmp(cat, kCatalog) != 0)) {
    int id = 0;
    // "2632-045" gives 45. Text without a number in range falls through to the plain copy.
    if (std::sscanf(t + 5, "%3d", &id) == 1 && id >= 1 && id <= 999) {
      cu_apkg_error_1(&e, rsp->cu_error_id, rsp->cu_ffdc_id, kCatalog, kMsgSet, id, t, rsp->cu_args,
                      rsp->cu_arg_cnt);
      if (e) return e;
    }
  }
  cu_dup_error_1(rsp, &e);
  return e;
}

}  // namespace domainrm
