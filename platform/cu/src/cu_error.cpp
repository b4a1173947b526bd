// Error records and the per-thread current error. A record is one allocation (record, then
// its arguments, then its texts), so a copy is a single block and release is one free.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cu_fmt_internal.h"
#include "vn/cu_error.h"
#include "vn/cu_msg.h"

namespace {

// Packs an error id, catalogue coordinates, a default text and typed arguments into one heap
// block, and keeps at most one such block per thread as the current error. Varargs calls first
// derive the argument types from the default text; all packing then goes through make_record,
// which copies the strings into the block. Setting an error hands the block to the thread slot,
// which frees its predecessor, while getting one returns a copy that the caller releases. Message
// text is built only on request, from the catalogue when it can take the arguments and otherwise
// from the default text.
size_t text_size(const char *s) { return s ? std::strlen(s) + 1 : 0; }

// Relies on the type codes from CU_ERROR_ARG_INT to CU_ERROR_ARG_VOID_PTR being consecutive.
bool valid_type(int t) { return t >= CU_ERROR_ARG_INT && t <= CU_ERROR_ARG_VOID_PTR; }

// Builds one block. Returns nullptr with errno set.
cu_error_t *make_record(int32_t id, const char *ffdc, const char *cat, int32_t set, int32_t num,
                        const char *dflt, const cu_error_arg_t *args, uint32_t cnt) {
  if (cnt > CU_ERROR_MAX_ARGS || (cnt > 0 && !args)) {
    errno = EINVAL;
    return nullptr;
  }
  // This total must match what put() writes below, because put() does no bounds check. A null text
  // adds 0 bytes and an empty one adds 1 for its terminator: no ffdc, catalogue "ab" and an empty
  // default need 0 + 3 + 1 = 4 bytes after the argument array.
  size_t size = sizeof(cu_error_t) + cnt * sizeof(cu_error_arg_t) + text_size(ffdc) +
                text_size(cat) + text_size(dflt);
  // Types are checked before the allocation, so a bad one returns with nothing to free.
  for (uint32_t i = 0; i < cnt; ++i) {
    if (!valid_type(vn::cu::arg_type(args[i]))) {
      errno = EINVAL;
      return nullptr;
    }
    if (vn::cu::arg_type(args[i]) == CU_ERROR_ARG_CHAR_STR)
      size += text_size(args[i].cu_arg_value.cu_arg_char_str);
  }
  auto *block = static_cast<unsigned char *>(std::calloc(1, size));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *e = reinterpret_cast<cu_error_t *>(block);
  auto *out_args = reinterpret_cast<cu_error_arg_t *>(block + sizeof(cu_error_t));
  // The texts come last because char data needs no alignment, whereas the argument array does.
  char *p = reinterpret_cast<char *>(out_args + cnt);
  auto put = [&p](const char *s) -> const char * {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    std::memcpy(p, s, n);
    const char *at = p;
    p += n;
    return at;
  };
  e->cu_error_id = id;
  e->cu_ffdc_id = put(ffdc);
  e->cu_msg_cat = put(cat);
  e->cu_msg_set = set;
  e->cu_msg_num = num;
  e->cu_msg_default = put(dflt);
  e->cu_arg_cnt = cnt;
  e->cu_args = cnt ? out_args : nullptr;
  for (uint32_t i = 0; i < cnt; ++i) {
    // The argument is copied whole, then a string argument gets its pointer redirected into the
    // block, so the record does not depend on the caller's text. A void pointer stays the caller's
    // address.
    out_args[i] = args[i];
    if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      out_args[i].cu_arg_value.cu_arg_char_str = put(args[i].cu_arg_value.cu_arg_char_str);
  }
  return e;
}

// Reads printf-style arguments typed by the default text's conversions.
bool collect_args(const char *dflt, va_list ap, cu_error_arg_t *args, uint32_t &cnt) {
  cnt = 0;
  if (!dflt) return true;
  vn::cu::FmtParse fp;
  if (vn::cu::parse_format(dflt, fp) != CU_FMT_OK) return false;
  bool seen[CU_ERROR_MAX_ARGS] = {};
  auto want = [&](int idx, cu_error_arg_type_t t) {
    if (idx < 0) return true;
    if (seen[idx] && args[idx].cu_arg_type != t) return false;  // one argument, two types
    seen[idx] = true;
    args[idx].cu_arg_type = t;
    return true;
  };
  // The types of all arguments are settled before the first one is read, because positional
  // conversions may name them in a different order from the one in which they were passed.
  for (const vn::cu::FmtConv &c : fp.convs) {
    cu_error_arg_type_t t;
    if (!vn::cu::vararg_type(c, t)) return false;
    if (!want(c.width_arg, CU_ERROR_ARG_INT) || !want(c.prec_arg, CU_ERROR_ARG_INT) ||
        !want(c.arg, t))
      return false;
  }
  for (int i = 0; i < fp.nargs; ++i)
    if (!seen[i]) return false;  // va_arg cannot step over an argument of unknown type
  // Reads in argument order, not text order. For "%2$d %1$s" the loop above sets args[1] to int
  // and args[0] to string, and this one then takes the string first and the int second.
  for (int i = 0; i < fp.nargs; ++i) {
    cu_error_arg_value_t &v = args[i].cu_arg_value;
    switch (args[i].cu_arg_type) {
      case CU_ERROR_ARG_INT: v.cu_arg_int = va_arg(ap, int); break;
      case CU_ERROR_ARG_LONG: v.cu_arg_long = va_arg(ap, long); break;
      case CU_ERROR_ARG_LONG_LONG: v.cu_arg_long_long = va_arg(ap, long long); break;
      case CU_ERROR_ARG_DOUBLE: v.cu_arg_double = va_arg(ap, double); break;
      case CU_ERROR_ARG_CHAR_STR: v.cu_arg_char_str = va_arg(ap, const char *); break;
      case CU_ERROR_ARG_VOID_PTR: v.cu_arg_void_ptr = va_arg(ap, void *); break;
      case CU_ERROR_ARG_RESERVED: break;
    }
  }
  cnt = static_cast<uint32_t>(fp.nargs);
  return true;
}

// The thread's current error; freed when the thread ends. Exit handlers and static
// destructors may still set an error after the cleaner ran, so the pointer itself is a plain
// thread-local that outlives it and is left empty, never freed twice.
thread_local cu_error_t *tl_err = nullptr;
struct ThreadErrorCleaner {
  ~ThreadErrorCleaner() {
    std::free(tl_err);
    tl_err = nullptr;
  }
};
thread_local ThreadErrorCleaner tl_cleaner;

// Takes ownership of e, which is later released with free(). Null leaves the thread with no error.
void replace_thread_error(cu_error_t *e) {
  (void)&tl_cleaner;  // makes sure this thread's cleaner exists
  std::free(tl_err);
  tl_err = e;
}

// Uses malloc because cu_rel_errmsg_1 releases the text with free(). Returns null when memory runs
// out and leaves errno to the caller.
char *dup_text(const std::string &s) {
  char *m = static_cast<char *>(std::malloc(s.size() + 1));
  if (m) std::memcpy(m, s.c_str(), s.size() + 1);
  return m;
}

}  // namespace

extern "C" {

// On failure returns -1 with errno set by make_record and leaves *err untouched; on success the
// caller owns the record.
int cu_apkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                    int32_t msg_set, int32_t msg_num, const char *msg_default,
                    const cu_error_arg_t *args, uint32_t arg_cnt) {
  if (!err) {
    errno = EINVAL;
    return -1;
  }
  cu_error_t *e =
      make_record(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args, arg_cnt);
  if (!e) return -1;
  *err = e;
  return 0;
}

int cu_vpkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                    int32_t msg_set, int32_t msg_num, const char *msg_default, va_list args) {
  if (!err) {
    errno = EINVAL;
    return -1;
  }
  cu_error_arg_t a[CU_ERROR_MAX_ARGS];
  uint32_t cnt = 0;
  va_list ap;
  // Works on a copy so that the caller's va_list is not advanced. The collected string arguments
  // still point at the caller's text until make_record copies them.
  va_copy(ap, args);
  bool ok = collect_args(msg_default, ap, a, cnt);
  va_end(ap);
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  return cu_apkg_error_1(err, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, a, cnt);
}

int cu_pkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                   int32_t msg_set, int32_t msg_num, const char *msg_default, ...) {
  va_list ap;
  va_start(ap, msg_default);
  int rc = cu_vpkg_error_1(err, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
  va_end(ap);
  return rc;
}

int32_t cu_vset_error_1(int32_t error_id, const char *ffdc_id, const char *msg_cat,
                        int32_t msg_set, int32_t msg_num, const char *msg_default, va_list args) {
  int saved = errno;  // callers often report errno right after recording
  cu_error_t *e = nullptr;
  // If the arguments do not fit the default text, the id and the texts are still recorded, without
  // arguments. e is still null at that point because packing writes it only on success.
  if (cu_vpkg_error_1(&e, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args) != 0)
    e = make_record(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, nullptr, 0);
  // Out of memory even for the bare record: the thread is left with no error rather than
  // a stale one that describes something else.
  replace_thread_error(e);
  errno = saved;
  return error_id;
}

int32_t cu_set_error_1(int32_t error_id, const char *ffdc_id, const char *msg_cat, int32_t msg_set,
                       int32_t msg_num, const char *msg_default, ...) {
  va_list ap;
  va_start(ap, msg_default);
  int32_t rc = cu_vset_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
  va_end(ap);
  return rc;
}

void cu_set_no_error_1(void) { replace_thread_error(nullptr); }

// The thread takes over err, so the caller must not release it afterwards. Null clears the current
// error.
void cu_pset_error_1(cu_error_t *err) { replace_thread_error(err); }

int cu_dup_error_1(const cu_error_t *src, cu_error_t **dst) {
  if (!src || !dst) {
    errno = EINVAL;
    return -1;
  }
  // A source without an argument array is copied with count 0, since make_record rejects a
  // non-zero count with a null array.
  return cu_apkg_error_1(dst, src->cu_error_id, src->cu_ffdc_id, src->cu_msg_cat, src->cu_msg_set,
                         src->cu_msg_num, src->cu_msg_default, src->cu_args,
                         src->cu_args ? src->cu_arg_cnt : 0);
}

// Hands out a copy, so the thread's own record stays in place. With no current error the caller
// gets a record with id 0 and no texts, which must be released just the same.
int cu_get_error_1(cu_error_t **err) {
  if (!err) {
    errno = EINVAL;
    return -1;
  }
  if (tl_err) return cu_dup_error_1(tl_err, err);
  return cu_apkg_error_1(err, 0, nullptr, nullptr, 0, 0, nullptr, nullptr, 0);
}

void cu_rel_error_1(cu_error_t *err) { std::free(err); }

// Tries the catalogue text with the arguments, then the default text with the arguments, then the
// default text as it stands. Without a default the raw catalogue text is used, and if there is
// none either, the result is an empty string rather than a failure.
int cu_get_errmsg_1(const cu_error_t *err, char **msg) {
  if (!err || !msg) {
    errno = EINVAL;
    return -1;
  }
  const cu_error_arg_t *args = err->cu_args;
  uint32_t cnt = args ? err->cu_arg_cnt : 0;
  std::string text;
  try {
    bool done = false;
    bool found = false;
    std::string cat_text;
    if (err->cu_msg_cat && *err->cu_msg_cat) {
      nl_catd catd = cu_catopen_1(nullptr, err->cu_msg_cat, NL_CAT_LOCALE);
      if (catd != (nl_catd)-1) {
        const char *t = catgets(catd, err->cu_msg_set, err->cu_msg_num, nullptr);
        found = t != nullptr;
        // Copied before catclose, because the text returned by catgets belongs to the open
        // catalogue.
        if (found) cat_text = t;
        catclose(catd);
        done = found && vn::cu::format_args(cat_text.c_str(), args, cnt, text) == CU_FMT_OK;
      }
    }
    // A text that cannot take the arguments is shown as it stands rather than lost.
    if (!done && err->cu_msg_default) {
      if (vn::cu::format_args(err->cu_msg_default, args, cnt, text) != CU_FMT_OK)
        text = err->cu_msg_default;
    } else if (!done) {
      text = cat_text;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  char *m = dup_text(text);
  if (!m) {
    errno = ENOMEM;
    return -1;
  }
  *msg = m;
  return 0;
}

void cu_rel_errmsg_1(char *msg) { std::free(msg); }

}  // extern "C"
