/* Message catalogues and the message formatter.
 *
 * Every message set has a built-in default table, compiled into the program that owns it:
 *
 *     const char *cu_mesgtbl_showmsg_set[] = { "Reserved: DO NOT USE!", "Usage: ...", ... };
 *     const char *cu_badid_showmsg_set = "Bad message id for message set showmsg_set";
 *
 * (declare them with CU_MESGTBL_DECLARE(showmsg_set)). Entry n is the default text of message
 * n; entry 0 is reserved. An installed catalogue (built with gencat) overrides the defaults:
 * cu_catopen_1 finds it under the run root at
 *     /usr/sbin/vorn/msgs/<locale>/<catalogue name>
 * trying the locale name as given ("de_DE.UTF-8@euro"), without its modifier, without its
 * code set ("de_DE"), and the language alone ("de"). The "C" and "POSIX" locales use the
 * folder "C". Texts are then read with catgets, the built-in text as the default.
 *
 * The formatter takes its format from catalogues, templates and files that users can change,
 * so it trusts nothing in it: each conversion must suit the argument's type, %n is refused,
 * an argument index must name an argument that was given, widths and precisions are bounded,
 * and a failure is reported, never undefined behaviour. */
#ifndef VN_CU_MSG_H
#define VN_CU_MSG_H

#include <nl_types.h>
#include <stddef.h>
#include <stdint.h>

#include "vn/cu_error.h"
#include "vn/cu_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The folder under which installed catalogues live (a fixed path, taken through the run
 * root). */
#define CU_MSG_CAT_DIR "/usr/sbin/vorn/msgs"

/* Declares a set's default table and bad-id text. */
#define CU_MESGTBL_DECLARE(set)          \
  extern const char *cu_mesgtbl_##set[]; \
  extern const char *cu_badid_##set

/* The default text of message num: tbl[num] for 1 <= num < count, otherwise badid. */
const char *cu_mesgtbl_text_1(const char *const *tbl, size_t count, int num, const char *badid);

/* Opens the catalogue catname for a locale. locale NULL or "" means the process's own:
 * its LC_MESSAGES locale when flag is NL_CAT_LOCALE (1), else the LANG variable. Returns
 * the descriptor (release with catclose), or (nl_catd)-1 with errno set: ENOENT when the
 * catalogue is not installed for the locale, EINVAL for a null or empty catalogue name or
 * for a catalogue or locale name that holds "/" or begins with "." (names from peers and
 * clients must not pick a file elsewhere). */
nl_catd cu_catopen_1(const char *locale, const char *catname, int flag);

/* catgets that accepts a closed catalogue ((nl_catd)-1): the text of (set, num), else dflt. */
const char *cu_catgets_1(nl_catd catd, int set, int num, const char *dflt);

/* Result codes of the formatter (also the cu_error_id of the thread error it records, with
 * catalogue "vn_cu.cat", set 1). */
#define CU_FMT_OK 0
#define CU_FMT_E_ARG 1      /* null format or output, or arguments missing for a count */
#define CU_FMT_E_NOMEM 2    /* memory ran out, or the text would pass CU_FMT_MAX_OUTPUT */
#define CU_FMT_E_SPEC 3     /* a conversion that cannot be read or is not supported */
#define CU_FMT_E_PERCENT_N 4 /* %n: never honoured */
#define CU_FMT_E_MIXED 5    /* numbered (%1$s) and sequential (%s) conversions mixed */
#define CU_FMT_E_INDEX 6    /* an argument index past the arguments given (or 0) */
#define CU_FMT_E_TYPE 7     /* a conversion that does not suit its argument's type */
#define CU_FMT_E_WIDTH 8    /* a width or precision over CU_FMT_MAX_WIDTH */

#define CU_FMT_MAX_WIDTH 4096
#define CU_FMT_MAX_OUTPUT (1u << 20)

/* Formats fmt with typed arguments into a new text (*out; release with cu_rel_errmsg_1 or
 * free). Conversions are those of printf: flags, width and precision (numbers, "*" or
 * "*m$"), the length modifiers hh h l ll q j z t, and d i o u x X c (integers), e f g a
 * E F G A (doubles), s (texts), p (pointers), "%%" (no %Lf, %ls, %lc, %m: not carried). An
 * integer conversion takes any of the integer argument types, converted as its length
 * modifier says; flags that C leaves undefined for a conversion are ignored. Returns
 * CU_FMT_OK or a CU_FMT_E_* code, and on failure records the thread's error and leaves
 * *out unset. */
int cu_fmt_args_1(const char *fmt, const cu_error_arg_t *args, uint32_t arg_cnt, char **out);

/* The same with structured-data elements as the inserts (audit records): 32-bit and 64-bit
 * integers, floats and strings; other types suit no conversion. */
int cu_fmt_msg_1(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count,
                 char **out);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace vn::cu {
/* cu_fmt_msg_1 into the thread's own buffer: `out` holds until the thread's next call of a
 * formatter (for a caller that prints many records and would otherwise free every text). */
int format_msg(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string_view &out);
/* The same text appended to `out` (a line being built); on a failure `out` is as it was. */
int format_msg_into(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string &out);
/* The format of a caller's last call of the one below, on the thread that made it. The
 * caller vouches that while `fmt` is the same pointer it still holds the same text (clear it
 * whenever that may no longer hold, e.g. when the memory of the texts is freed). */
struct FormatMemo {
  const char *fmt = nullptr;
  const void *entry = nullptr;
  uint64_t stamp = 0;
};
/* format_msg_into, finding the parsed format without reading the text again when it is the
 * one of the memo. */
int format_msg_into(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count, std::string &out,
                    FormatMemo &memo);
/* The text format_msg_into(..., memo) appends, written to dst[0, room) instead, when the memo
 * holds `fmt` and its conversions are plain ones: true with its length in n. False with
 * nothing to go by (dst may have been written): the caller makes it with format_msg_into.
 * `lens`, when given, holds each insert's text length with its NUL (0: not known), as its
 * decoder measured it. */
bool format_plain_to(const char *fmt, const vn_structured_data_element_t *inserts, uint32_t count,
                     const FormatMemo &memo, char *dst, size_t room, size_t &n, const uint32_t *lens = nullptr);
}  // namespace vn::cu
#endif

#endif
