// ACL entries: permission letters, creation, display and release, the parser of one line of
// ACL text, UTF-8 conversion, error records and the trace component.
#include <langinfo.h>
#include <pthread.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "acl_internal.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/tr.h"

// ---- errors --------------------------------------------------------------------------------

int32_t acl_fail(int32_t code, int row, ...) {
  // Returns the code it records, so a caller can fail in one statement. The arguments after `row`
  // must agree in number and type with that message's text; the compiler can't check them.
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(code, nullptr, VNSEC_MSG_CAT, VNSEC_MSG_SET, row, vnsec_msg_text(row), ap);
  va_end(ap);
  return code;
}

// For the case where the returned code and the recorded one differ: sec_release_acl returns
// SEC_ACL_E_CORRUPT while the record says SEC_ACL_E_NOMEM.
int32_t acl_fail_as(int32_t code, int32_t recorded, int row, ...) {
  va_list ap;
  va_start(ap, row);
  cu_vset_error_1(recorded, nullptr, VNSEC_MSG_CAT, VNSEC_MSG_SET, row, vnsec_msg_text(row), ap);
  va_end(ap);
  return code;
}

// "a/b/c.cpp" gives "c.cpp", and a path without a slash comes back whole. The result points into
// `path`.
const char *acl_base_name(const char *path) {
  const char *s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// ---- trace ---------------------------------------------------------------------------------

unsigned char acl__trace_detail_levels[5];

namespace {

const char kComp[] = "_SEL";
const tr_category_description_t kCats[5] = {
    {0, "Errors", 0, 0}, {1, "Info", 0, 0}, {2, "API", 0, 0}, {3, "Buffer", 0, 0}, {4, "Perf", 0, 0}};
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;
// Starts at 1, so that a time worked out before registration doesn't divide by zero.
uint64_t g_procspeed = 1;

void trace_register() {
  // Registration may record an error; the caller's record is put back.
  cu_error_t *saved = nullptr;
  bool have = cu_get_error_1(&saved) == 0;
  tr_register_component_1(kComp, acl__trace_detail_levels, kCats, 5);
  g_procspeed = cu_get_procspeed_1();
  // An earlier error goes back to the thread and is not released here. If there was none, any
  // record left by the registration is cleared, so tracing never shows up as an error of the
  // routine that happened to trigger it.
  if (have && saved->cu_error_id != 0) {
    cu_pset_error_1(saved);
  } else {
    cu_rel_error_1(saved);
    if (have) cu_set_no_error_1();
  }
  if (tr_level(acl__trace_detail_levels, ACL_TR_PERF))
    tr_record_values_32_1(kComp, 1, 1, static_cast<unsigned>(tr_level(acl__trace_detail_levels, ACL_TR_PERF)));
}

}  // namespace

// pthread_once makes concurrent first callers wait until the registration is complete, so none of
// them sees it half done.
void acl_trace_init() { pthread_once(&g_trace_once, trace_register); }

unsigned acl_trace_level(int cat) {
  // Registration comes first because it is what ties the level array to the trace component; a
  // level read earlier would be just the initial 0.
  acl_trace_init();
  return tr_level(acl__trace_detail_levels, static_cast<unsigned>(cat));
}

// Entry is recorded under id 9 and exit under 10. At level 8 or higher the exit uses id 11 and
// adds the 4 bytes of the result; at lower levels the result isn't recorded.
void acl_trace_api(const char *routine, bool exit, int32_t result) {
  unsigned lvl = acl_trace_level(ACL_TR_API);
  if (lvl == 0) return;
  if (lvl >= 8 && exit)
    tr_record_data_1(kComp, 11, 2, routine, static_cast<unsigned>(std::strlen(routine) + 1), &result, 4u);
  else
    tr_record_strings_1(kComp, exit ? 10 : 9, 1, routine);
}

void acl_trace_info(const char *what, const char *path) {
  if (acl_trace_level(ACL_TR_INFO)) tr_record_strings_1(kComp, 20, 2, what, path ? path : "");
}

void acl_trace_perf(const char *what, uint64_t ticks, uint32_t count) {
  if (acl_trace_level(ACL_TR_PERF) == 0) return;
  // The speed acts as ticks per second: 500 ticks at 2000000 give 500 * 1000000 / 2000000 = 250
  // microseconds.
  uint64_t us = ticks * 1000000u / (g_procspeed ? g_procspeed : 1);
  tr_record_printf_1(kComp, "%s: %u item(s), %llu us", what, count, static_cast<unsigned long long>(us));
}

// ---- permission templates ------------------------------------------------------------------

extern "C" {
// Each code is a single bit and each letter occurs once, with case significant: 'c' is control and
// 'C' is cancel. Lookups go both ways, so a new row needs its own bit and its own letter, and the
// count in acl__default_perm_set must grow with it.
const sec_perm_desc acl__default_perm_list[13] = {
    {0x00000001, 'r', "read", "general purpose read operation"},
    {0x00000002, 'w', "write", "general purpose write operation"},
    {0x00000004, 'c', "control", "general purpose control operation"},
    {0x00000008, 'x', "execute", "general purpose execute operation"},
    {0x00000010, 'C', "cancel", "general purpose cancel operation"},
    {0x00000020, 'q', "query", "KVQ query resource"},
    {0x00000040, 'l', "list", "KVQ enumerate resource"},
    {0x00000080, 'e', "event", "KVQ event registration/unregistration/quering"},
    {0x00000100, 'd', "define", "KVQ define/undefine resource"},
    {0x00000200, 'v', "validate", "KVQ validate resource handle"},
    {0x00000400, 's', "set", "KVQ set attribute"},
    {0x00000800, 'a', "set", "KVQ administrative control"},
    {0x00001000, 'o', "set", "KVQ online/offline/reset resource"},
};
const sec_perm_set_desc acl__default_perm_set = {13, acl__default_perm_list};
}

const sec_perm_set_desc *acl_set_or_default(const sec_perm_set_desc *set) {
  return set ? set : &acl__default_perm_set;
}

char acl_type_letter(uint8_t type) {
  switch (type) {
    case SEC_ACLE_UNAUTH: return 'n';
    case SEC_ACLE_OTHER: return 'o';
    case SEC_ACLE_USER: return 'u';
    case SEC_ACLE_EXPANDED: return 'e';
    case SEC_ACLE_GROUP: return 'g';
    default: return '?';
  }
}

bool acl_type_valid(uint8_t type) {
  // The types are distinct bits, but an entry has exactly one, so a combination such as 3 is
  // refused.
  return type == 1 || type == 2 || type == 4 || type == 8 || type == 16;
}

namespace {

// The template of a letter, or null. A caller's set may be larger than its array says, so
// only `count` templates are looked at, and a negative count as none.
const sec_perm_desc *perm_of_char(const sec_perm_set_desc *set, char c) {
  for (int32_t i = 0; set->perms && i < set->count; ++i)
    if (set->perms[i].printchar == c) return &set->perms[i];
  return nullptr;
}
// The whole code is compared, so a template covering several bits can be used to read letters but
// is never found when a mask is turned back into text.
const sec_perm_desc *perm_of_bit(const sec_perm_set_desc *set, uint32_t bit) {
  for (int32_t i = 0; set->perms && i < set->count; ++i)
    if (set->perms[i].code == bit) return &set->perms[i];
  return nullptr;
}

// Letters into a mask without touching the error record; *bad receives a letter that has no
// template (0 when all are known).
uint32_t letters_to_mask(const char *text, const sec_perm_set_desc *set, char *bad) {
  // Null or empty text is a valid mask of 0, and a repeated letter changes nothing: "rrw" gives 3
  // with the default set. The scan stops at the first unknown letter and returns the bits
  // collected so far.
  uint32_t m = 0;
  *bad = 0;
  for (const char *p = text; p && *p; ++p) {
    const sec_perm_desc *t = perm_of_char(set, *p);
    if (!t) {
      *bad = *p;
      return m;
    }
    m |= t->code;
  }
  return m;
}

}  // namespace

// The mask is stored before the check, so with "rz" and the default set `*perm` is 1 although the
// call fails. The cast through unsigned char keeps a letter above 127 from becoming a negative
// argument.
int sec__translate_perms(const char *text, const sec_perm_set_desc *set, uint32_t *perm) {
  char bad;
  *perm = letters_to_mask(text, set, &bad);
  if (bad) return acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(146), static_cast<int>(static_cast<unsigned char>(bad)));
  return 0;
}

// `text` needs room for 33 characters. Letters follow the bits from the lowest up, whatever order
// they were typed in: mask 5 with the default set gives "rc". A set bit without a template fails
// the whole translation, so the letters are usable only when 0 is returned.
int sec__translate_bitmask(uint32_t perm, const sec_perm_set_desc *set, char *text) {
  size_t n = 0;
  text[0] = 0;
  for (int b = 0; b < 32; ++b) {
    uint32_t bit = 1u << b;
    if (!(perm & bit)) continue;
    const sec_perm_desc *t = perm_of_bit(set, bit);
    if (!t) return acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(178), static_cast<int>(bit));
    text[n++] = t->printchar;
  }
  text[n] = 0;
  return 0;
}

extern "C" int sec_translate_perms(const char *text, const sec_perm_set_desc *set, uint32_t *perm) {
  int32_t rc = 0;
  AclApi api("sec_translate_perms", &rc);
  if (!perm) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_translate_perms", 3, 0);
  cu_set_no_error_1();
  return rc = sec__translate_perms(text, acl_set_or_default(set), perm);
}

extern "C" int sec_translate_bitmask(uint32_t perm, const sec_perm_set_desc *set, char *text) {
  int32_t rc = 0;
  AclApi api("sec_translate_bitmask", &rc);
  if (!text) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_translate_mask", 3, 0);
  cu_set_no_error_1();
  return rc = sec__translate_bitmask(perm, acl_set_or_default(set), text);
}

// ---- UTF-8 conversion ----------------------------------------------------------------------

namespace {

// One conversion handle per direction, opened on first use and shared by all threads afterwards.
// The codeset is therefore the one in force at that first use; a later locale change has no effect
// on the handle.
struct Converter {
  pthread_once_t once = PTHREAD_ONCE_INIT;
  cu_iconv_t *handle = nullptr;
};
Converter g_to, g_from;

const char *process_codeset() {
  if (cu_utf8_is_assumed_1()) return "UTF-8";
  const char *cs = nl_langinfo(CODESET);
  // If the locale names no codeset, plain ASCII is assumed.
  return cs && *cs ? cs : "ANSI_X3.4-1968";
}
int base_flags() {
  int f = 0;
  if (cu_utf8_is_not_modified_1()) f |= CU_ICONV_UTF8_NOT_MODIFIED;
  if (cu_utf8_is_limited_to_bmp_1()) f |= CU_ICONV_UTF8_BMP_ONLY;
  return f;
}
// pthread_once takes a function without arguments, so each direction has its own opener working on
// its own global.
void open_to() {
  // A failure to open is reported by each use; the thread error it leaves is not ours.
  if (cu_iconv_open_1(process_codeset(), base_flags(), &g_to.handle) != CU_ICONV_OK) g_to.handle = nullptr;
}
void open_from() {
  if (cu_iconv_open_1(process_codeset(), CU_ICONV_FROM_UTF8 | base_flags(), &g_from.handle) != CU_ICONV_OK)
    g_from.handle = nullptr;
}

int convert(Converter &c, void (*opener)(), const char *routine, const char *in, size_t *in_len,
            char **out, size_t *out_len) {
  pthread_once(&c.once, opener);
  // A failed open is not tried again, because the once-control is already spent; the null handle
  // makes every later conversion in that direction fail with this message.
  if (!c.handle) return acl_fail(SEC_ACL_E_CONV, VNSEC_M_ACL(142));
  int rc = cu_iconv_str_1(c.handle, 0, in, *in_len, out, out_len);
  switch (rc) {
    case CU_ICONV_OK: return 0;
    case CU_ICONV_NOMEM: return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), routine, static_cast<int>(*in_len * 4));
    // Input that is not valid in the source codeset is reported as an internal error carrying the
    // location and the converter's code, apart from the general conversion failure below.
    case CU_ICONV_INVALID:
    case CU_ICONV_INCOMPLETE: return acl_fail(SEC_ACL_E_INTERNAL, VNSEC_M_ACL(104), ACL_LOC, rc);
    default: return acl_fail(SEC_ACL_E_CONV, VNSEC_M_ACL(143));
  }
}

}  // namespace

// The callers include the terminating zero in `*in_len`, so the output ends with one as well. They
// own `*out` and release it with free.
int acl__convert_to_utf8(const char *in, size_t *in_len, char **out, size_t *out_len) {
  return convert(g_to, open_to, "acl__convert_to_utf8", in, in_len, out, out_len);
}
int acl__convert_from_utf8(const char *in, size_t *in_len, char **out, size_t *out_len) {
  return convert(g_from, open_from, "acl__convert_from_utf8", in, in_len, out, out_len);
}

// ---- creating, displaying and releasing ----------------------------------------------------

namespace {

char *dup_cstr(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

}  // namespace

// The caller must have checked the arguments, since `mech` and `id` go straight to strlen or
// strncpy where the type needs them. `convert` is 1 for text in the process codeset and 0 for text
// to be stored as it is. On failure `*acle` stays null and the partly built entry is released.
int sec__create_acle(uint8_t type, uint32_t perm, const char *mech, const char *id, int convert,
                     sec_acle_t *acle) {
  *acle = nullptr;
  auto *a = static_cast<sec_acle_s *>(std::calloc(1, sizeof(sec_acle_s)));
  if (!a) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__create_acle", static_cast<int>(sizeof(sec_acle_s)));
  a->perm = perm;
  a->type = type;
  if (type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED) {
    if (convert) {
      size_t in = std::strlen(mech) + 1, outn = 0;
      char *m = nullptr;
      int rc = acl__convert_to_utf8(mech, &in, &m, &outn);
      if (rc) {
        sec_release_acle(a);
        return rc;
      }
      // The length is checked again after the conversion because UTF-8 can be longer: a letter
      // taking one byte in a Latin codeset may take two, so a name that passed sec_create_acle's
      // test may no longer fit.
      size_t ml = std::strlen(m);
      if (ml == 0 || ml > SEC_ACL_MECH_MAX) {
        std::free(m);
        sec_release_acle(a);
        return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_acle", 3, 0);
      }
      std::memcpy(a->mech, m, ml + 1);
      std::free(m);
    } else {
      // A longer name is cut to SEC_ACL_MECH_MAX bytes. strncpy adds no zero then, but the zeroed
      // allocation has left one behind them.
      std::strncpy(a->mech, mech, SEC_ACL_MECH_MAX);
    }
  }
  if (type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED || type == SEC_ACLE_GROUP) {
    if (convert) {
      size_t in = std::strlen(id) + 1, outn = 0;
      int rc = acl__convert_to_utf8(id, &in, &a->id, &outn);
      if (rc) {
        // Whatever the failed conversion left in the pointer must not reach the free in
        // sec_release_acle.
        a->id = nullptr;
        sec_release_acle(a);
        return rc;
      }
    } else {
      a->id = dup_cstr(id);
      if (!a->id) {
        sec_release_acle(a);
        return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__create_acle", static_cast<int>(std::strlen(id) + 1));
      }
    }
  }
  *acle = a;
  return 0;
}

extern "C" int sec_create_acle(uint8_t type, uint32_t perm, const char *mech, const char *id,
                               sec_acle_t *acle) {
  int32_t rc = 0;
  AclApi api("sec_create_acle", &rc);
  if (!acl_type_valid(type)) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_acle", 1, static_cast<int>(type));
  bool um = type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED;
  // Arguments are judged only where the type uses them: a group entry may have a null mechanism,
  // and unauthenticated and any-other entries may have a null id too. The length counts bytes in
  // the process codeset.
  if (um && (!mech || !*mech || std::strlen(mech) > SEC_ACL_MECH_MAX))
    return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_acle", 3, 0);
  if ((um || type == SEC_ACLE_GROUP) && (!id || !*id))
    return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_acle", 4, 0);
  if (!acle) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_create_acle", 5, 0);
  cu_set_no_error_1();
  return rc = sec__create_acle(type, perm, mech, id, 1, acle);
}

extern "C" void sec_release_acle(sec_acle_t acle) {
  if (!acle) return;
  std::free(acle->id);
  std::free(acle);
}

// On success the caller frees both strings. Entry types without a name succeed with both null, and
// a group entry gives only an id. Failures after the argument checks leave both null, so there is
// nothing to free.
extern "C" int sec_display_acle_id(const sec_acle_desc *acle, char **mech, char **id) {
  int32_t rc = 0;
  AclApi api("sec_display_acle_id", &rc);
  if (!acle) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_display_acle_id", 1, 0);
  if (!mech) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_display_acle_id", 2, 0);
  if (!id) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_display_acle_id", 3, 0);
  *mech = nullptr;
  *id = nullptr;
  cu_set_no_error_1();
  switch (acle->type) {
    case SEC_ACLE_UNAUTH:
    case SEC_ACLE_OTHER: return 0;
    case SEC_ACLE_USER:
    case SEC_ACLE_EXPANDED:
      if (!acle->mech[0] || !acle->id || !acle->id[0])
        return rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(108), static_cast<int>(acle->type));
      break;
    case SEC_ACLE_GROUP:
      if (!acle->id || !acle->id[0])
        return rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(108), static_cast<int>(acle->type));
      break;
    default: return rc = acl_fail(SEC_ACL_E_NOMATCH, VNSEC_M_ACL(107), static_cast<int>(acle->type));
  }
  size_t outn = 0;
  if (acle->type != SEC_ACLE_GROUP) {
    char m[SEC_ACL_MECH_MAX + 1];
    // The stored field may be full without a zero, so it is copied to a buffer one byte longer and
    // ended there before strlen looks at it.
    std::memcpy(m, acle->mech, SEC_ACL_MECH_MAX);
    m[SEC_ACL_MECH_MAX] = 0;
    size_t in = std::strlen(m) + 1;
    if ((rc = acl__convert_from_utf8(m, &in, mech, &outn)) != 0) {
      *mech = nullptr;
      return rc;
    }
  }
  size_t in = std::strlen(acle->id) + 1;
  if ((rc = acl__convert_from_utf8(acle->id, &in, id, &outn)) != 0) {
    // The mechanism has already been converted by now, and the caller won't free anything after a
    // failure. For a group it is null.
    std::free(*mech);
    *mech = nullptr;
    *id = nullptr;
    return rc;
  }
  return 0;
}

// ---- one line of ACL text ------------------------------------------------------------------

namespace {

// Counts the end character too, so a line can hold 1095 characters of text.
constexpr int32_t kMaxLine = 1096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v'; }
bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\f' || c == '\r'; }
// Each of these characters ends a line by itself, so a carriage return followed by a newline
// yields an extra empty line and moves the line number on by two.
bool is_line_end(char c) { return c == '\n' || c == '\f' || c == '\r'; }

// A line of the text: [0, len) with its end character (or zero) at len - 1.
struct Line {
  char *p;
  int32_t len;   // counting the end character or the zero
  bool at_zero;  // ended at a zero (or at the end of the caller's bytes)
  // Set when the byte count ran out before a zero or a line end; `len` then covers text only, with
  // no end character to overwrite.
  bool unterminated;
};

// Token scanning over the line without its end character, through a bounded reader; the
// zeros that end tokens are written at positions the reader has vouched for.
struct Scan {
  char *base;     // the line's first byte
  vn::Reader r;   // over [0, end) of the line
  size_t end;     // the line's end character (or its zero), where the last token ends
  // Looks without moving; false means that the line is used up.
  bool peek(char &c) const {
    uint8_t u;
    if (!r.peek_at(r.position(), u)) return false;
    c = static_cast<char>(u);
    return true;
  }
  void blanks() {
    char c;
    while (peek(c) && is_blank(c)) r.skip(1);
  }
  bool at_token() const {
    char c;
    // '#' begins a comment only where a token could start. Inside a token it is an ordinary
    // character, so "a#b" is one name.
    return peek(c) && c != '#';
  }
  bool at_end() const { return r.empty(); }
  // The token at the reader's position, zero-terminated in place.
  char *token() {
    // In "u krb5 bob rw" plus newline, `end` is 13. "u" gets its zero at 1, "krb5" at 6 and "bob"
    // at 10, each over a blank. "rw" runs to the end of the reader, so its zero replaces the
    // newline at 13. The position is taken before the blank is skipped, and the skip keeps the
    // next scan from stopping at that zero.
    size_t s = r.position();
    char c;
    while (peek(c) && !is_space(c)) r.skip(1);
    size_t at = r.empty() ? end : r.position();
    if (!r.empty()) r.skip(1);  // a blank ends the token: it becomes the zero
    base[at] = 0;               // else the line's end character (or its zero) does
    return base + s;
  }
};

uint8_t type_of_token(const char *t) {
  // Only one-letter tokens count, so "user" is as unknown as "z". The 0 returned is not a valid
  // entry type.
  if (!t[0] || t[1]) return 0;
  switch (t[0]) {
    case 'N': case 'n': return SEC_ACLE_UNAUTH;
    case 'O': case 'o': return SEC_ACLE_OTHER;
    case 'U': case 'u': return SEC_ACLE_USER;
    case 'E': case 'e': return SEC_ACLE_EXPANDED;
    case 'G': case 'g': return SEC_ACLE_GROUP;
    default: return 0;
  }
}

// Parses the tokens of one line; 1 on success.
int parse_line(const sec_perm_set_desc *set, Scan &s, int32_t lineno, sec_acle_desc *acle) {
  // Errors come back as the code from acl_fail and success as 1, so 0 stays free for the caller's
  // "no more text". The tokens are cut out of the line itself, which alters the caller's text even
  // when the line is refused.
  s.blanks();
  if (!s.at_token()) return 1;  // empty line or comment: type stays 0
  char *tt = s.token();
  uint8_t type = type_of_token(tt);
  if (!type) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(179), lineno, tt);
  char *mech = nullptr, *id = nullptr;
  if (type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED) {
    s.blanks();
    if (!s.at_token()) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(172), lineno);
    mech = s.token();
    if (std::strlen(mech) > SEC_ACL_MECH_MAX) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(145), mech, lineno);
  }
  if (type == SEC_ACLE_USER || type == SEC_ACLE_EXPANDED || type == SEC_ACLE_GROUP) {
    s.blanks();
    if (!s.at_token()) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(172), lineno);
    id = s.token();
  }
  // The permission token is optional: "g staff" is a valid entry with mask 0.
  uint32_t perm = 0;
  s.blanks();
  if (s.at_token()) {
    char *pt = s.token();
    char bad;
    perm = letters_to_mask(pt, set, &bad);
    if (bad) return acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(180), lineno, pt);
  }
  s.blanks();
  // A fifth token, or a fourth for a group, is an error, but a comment may follow.
  if (s.at_token()) return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(173), lineno);
  acle->type = type;
  acle->perm = perm;
  // Mechanisms are stored in lower case. The name was limited to SEC_ACL_MECH_MAX above and the
  // caller has zeroed the entry, so it ends with a zero.
  if (mech)
    for (size_t i = 0; mech[i]; ++i) acle->mech[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mech[i])));
  // Points into the caller's text and is not a heap copy. It is valid only while that text is, and
  // the entry must not go to sec_release_acle.
  acle->id = id;
  return 1;
}

}  // namespace

// Returns 0 when there is no more text, 1 for a line read and an error code otherwise. A blank or
// comment line also gives 1, with type 0, so callers must test the type. The cursor and line
// number have already moved when a line is refused, so the caller may go on with the next one.
int sec__read_acle_from_text(const sec_perm_set_desc *set, char **cursor, int32_t *remaining,
                             int32_t *line, sec_acle_desc *acle) {
  if (!cursor || !*cursor || !remaining || *remaining <= 0) return 0;
  char *p = *cursor;
  const int32_t rem = *remaining;
  // Only the closing zero is left after the last newline; this is the end of the text and not one
  // more empty line.
  if (p[0] == 0 && rem == 1) return 0;
  set = acl_set_or_default(set);
  std::memset(acle, 0, sizeof *acle);
  // Find the line's end within the caller's bytes.
  Line l{p, 0, false, false};
  vn::Reader lr(p, static_cast<size_t>(rem));
  // Keeps the last byte read, so after the loop it tells the three cases apart: a zero, a line
  // end, or the bytes running out in the middle of the text.
  uint8_t c = 1;
  while (lr.u8(c) && c != 0 && !is_line_end(static_cast<char>(c))) {
  }
  if (c != 0 && !is_line_end(static_cast<char>(c))) {
    l.unterminated = true;  // no zero where the count says the text ends
    l.at_zero = true;
    l.len = rem;
  } else {
    l.at_zero = c == 0;
    // The reader has already taken the end character, so its position counts it.
    l.len = static_cast<int32_t>(lr.position());
  }
  int32_t lineno = *line;
  ++*line;
  // Consume the line whatever comes of it.
  if (l.at_zero) {
    *cursor = nullptr;
    *remaining = 0;
  } else {
    *cursor = p + l.len;
    *remaining = rem - l.len;
  }
  if (l.len > kMaxLine) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(158), lineno);
  // A zero may stand only as the very last byte of the count. "n r" and its zero with 4 bytes
  // remaining is accepted; with 6 remaining, two bytes lie behind the zero and the text is
  // refused.
  if (l.unterminated || (l.at_zero && l.len != rem)) {
    return acl_fail(SEC_ACL_E_CORRUPT, VNSEC_M_ACL(144), lineno);
  }
  // The reader stops before the end character, while `end` names its position, so the last token
  // can be closed there without writing outside the caller's bytes.
  Scan s{p, vn::Reader(p, static_cast<size_t>(l.len - 1)), static_cast<size_t>(l.len - 1)};
  int rc = parse_line(set, s, lineno, acle);
  if (rc != 1) {
    std::memset(acle, 0, sizeof *acle);
    return rc;
  }
  return 1;
}
