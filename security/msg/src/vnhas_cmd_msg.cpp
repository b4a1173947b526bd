// Message printing of the host-authentication commands.
#include "vn/vnhas_cmd_msg.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"
#include "vn/vnseclib_msg.h"

// With these defaults a command prints in normal style and filters nothing.
int probeout = 0;
int outlevel = 1;
int summaryout = 0;
const char *filtlist = nullptr;

namespace {

// The three process-wide texts: catalogue text, formatted message, probe form.
char g_cat[VNHAS_MSG_BUF], g_msg[VNHAS_MSG_BUF], g_probe[VNHAS_MSG_BUF];

// Cuts a longer text at VNHAS_MSG_BUF - 1 characters and turns null into an empty string, so the
// global buffers are always terminated.
void cut_copy(char *dst, const char *src) {
  std::snprintf(dst, VNHAS_MSG_BUF, "%s", src ? src : "");
}

// Formats message `num` into g_msg: the catalogue's text when it has one, the default
// otherwise; the arguments are typed by the default text.
void format(nl_catd cat, int num, va_list ap) {
  const char *dflt = vnsec_msg_text(num);
  cut_copy(g_cat, cu_catgets_1(cat, VNSEC_MSG_SET, num, dflt));
  cu_error_t *e = nullptr;
  char *out = nullptr;
  // The error record is built only to collect the arguments with their types. They are then put
  // into the catalogue's text, and a text that does not fit them gives way to the default.
  if (cu_vpkg_error_1(&e, 1, nullptr, VNSEC_MSG_CAT, VNSEC_MSG_SET, num, dflt, ap) == 0) {
    if (cu_fmt_args_1(g_cat, e->cu_args, e->cu_arg_cnt, &out) != CU_FMT_OK &&
        cu_fmt_args_1(dflt, e->cu_args, e->cu_arg_cnt, &out) != CU_FMT_OK)
      out = nullptr;
    cu_rel_error_1(e);
  }
  // If nothing could be formatted, the default is shown with its placeholders. The copy comes
  // before the release of `out`.
  cut_copy(g_msg, out ? out : dflt);
  cu_rel_errmsg_1(out);
}

// The probe form of g_msg with prefix message `row` made for the command.
const char *probe_form(nl_catd cat, const char *cmd, int row) {
  // Command names are cut to 80 characters.
  char name[81];
  std::snprintf(name, sizeof name, "%s", cmd ? cmd : "");
  const char *pf = cu_catgets_1(cat, VNSEC_MSG_SET, row, vnsec_msg_text(row));
  char *prefix = nullptr;
  cu_error_arg_t arg;
  arg.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  arg.cu_arg_value.cu_arg_char_str = name;
  if (cu_fmt_args_1(pf, &arg, 1, &prefix) != CU_FMT_OK && cu_fmt_args_1(vnsec_msg_text(row), &arg, 1, &prefix) != CU_FMT_OK)
    prefix = nullptr;
  vnhas_cmd_msg_probe_format(g_msg, prefix ? prefix : "", g_probe);
  cu_rel_errmsg_1(prefix);
  return g_probe;
}

// Kinds 2, 3 and 4 are their own level; report, detail and summary lines rank lowest, and kinds
// above 5 rank with internal errors.
int level_of(int kind) {
  if (kind == 0 || kind == 1 || kind == 5) return 1;
  if (kind > 5) return 4;
  return kind;
}

// Returns the text's length, whatever fputs reports.
int put(FILE *f, const char *s) {
  std::fputs(s, f);
  return static_cast<int>(std::strlen(s));
}

}  // namespace

extern "C" {

void vnhas_cmd_open_msgcat(nl_catd *cat) {
  // The locale must be set first, since NL_CAT_LOCALE picks the catalogue by it.
  std::setlocale(LC_ALL, "");
  *cat = cu_catopen_1(nullptr, VNSEC_MSG_CAT, NL_CAT_LOCALE);
  // The second attempt lets the LANG variable choose the catalogue.
  if (*cat == reinterpret_cast<nl_catd>(-1)) *cat = cu_catopen_1(nullptr, VNSEC_MSG_CAT, 0);
}

int vnhas_cmd_print_msg(nl_catd cat, const char *cmd, int kind, int num, ...) {
  va_list ap;
  va_start(ap, num);
  format(cat, num, ap);
  va_end(ap);
  if (probeout) {
    // Kind 5 is a report line: its prefix is the trace one, like kinds 0 to 2.
    int row = kind == 3 ? VNSEC_M_PROBE_ATTN : (kind == 4 || kind > 5) ? VNSEC_M_PROBE_INTERNAL : VNSEC_M_PROBE_TRACE;
    const char *text = probe_form(cat, cmd, row);
    // At outlevel 3, attention (3) and internal (4) lines appear while headings (2) do not. A
    // suppressed message still returns its length.
    if (level_of(kind) >= outlevel) return put(stdout, text);
    return static_cast<int>(std::strlen(text));
  }
  // Brief style shows report and summary lines only; normal style hides just the headings.
  bool show = summaryout ? (kind == 0 || kind == 5) : kind != 2;
  if (show) return put(stdout, g_msg);
  return static_cast<int>(std::strlen(g_msg));
}

int vnhas_cmd_print_error(nl_catd cat, const char *cmd, int num, ...) {
  va_list ap;
  va_start(ap, num);
  format(cat, num, ap);
  va_end(ap);
  if (filtlist) {
    for (const char *p = filtlist; *p;) {
      const char *end = std::strchr(p, ',');
      size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
      // An item matches when the message begins with it. Empty items are skipped, because
      // comparing zero characters would match every message.
      if (n && std::strncmp(g_msg, p, n) == 0) return 0;
      if (!end) break;
      p = end + 1;
    }
  }
  if (probeout) return put(stderr, probe_form(cat, cmd, VNSEC_M_PROBE_ERROR));
  return put(stderr, g_msg);
}

// Puts the prefix before each line of the text, keeping the newline with its line.
void vnhas_cmd_msg_probe_format(const char *text, const char *prefix, char *output) {
  size_t used = 0;
  output[0] = 0;
  auto append = [&](const char *s, size_t n) {
    if (used + 1 >= VNHAS_MSG_BUF) return;
    // Cuts the piece to the room left, with one byte kept for the NUL.
    if (n > VNHAS_MSG_BUF - 1 - used) n = VNHAS_MSG_BUF - 1 - used;
    std::memcpy(output + used, s, n);
    used += n;
    output[used] = 0;
  };
  for (const char *p = text; p && *p;) {
    const char *nl = std::strchr(p, '\n');
    size_t n = nl ? static_cast<size_t>(nl - p) + 1 : std::strlen(p);
    append(prefix, std::strlen(prefix));
    append(p, n);
    p += n;
  }
}

int vnhas_cmd_parse_filtered_msgs(nl_catd cat, const char *cmd, const char *list) {
  if (!list) return 0;
  for (const char *p = list; *p;) {
    const char *end = std::strchr(p, ',');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    const void *dash = std::memchr(p, '-', n);
    // An item has 8 characters with its first dash in fifth place, as in "2650-171". An empty item
    // between commas fails, while an empty list or a comma at the very end passes.
    if (n != 8 || dash != p + 4) {
      // `p` is not cut at the comma, so the message shows the list from the bad item to its end.
      vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_FILTER, cmd, "-e", p);
      return 4;
    }
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

}  // extern "C"
