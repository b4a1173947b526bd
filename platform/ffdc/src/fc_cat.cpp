// The tools' message catalogue "ffdc.cat": every text has a built-in default, and an
// installed catalogue text is used only when it suits the inserts of the default.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cu_error.h"
#include "vn/cu_msg.h"
#include "vn/fc_util.h"

extern "C" {

// Looks up and formats catalogue messages, with the caller's built-in table behind them. Opening
// fills the fc_cat_t, trying the locale flag before a plain open, and the later calls work from
// that struct, so it must come first. Printing and formatting share vformat, which types the
// inserts by the default text.
void fc_cat_open(fc_cat_t *cat, int set, const char *const *tbl, int count) {
  char name[32];
  fc_get_msgcat_name(name, "ffdc.cat");
  cat->set = set;
  cat->tbl = tbl;
  cat->count = count;
  cat->catd = cu_catopen_1(nullptr, name, NL_CAT_LOCALE);
  if (cat->catd == (nl_catd)-1) cat->catd = cu_catopen_1(nullptr, name, 0);
}

void fc_cat_close(fc_cat_t *cat) {
  if (cat->catd != (nl_catd)-1) catclose(cat->catd);
  // Resetting the handle makes a second close do nothing.
  cat->catd = (nl_catd)-1;
}

const char *fc_cat_text(const fc_cat_t *cat, int num) {
  const char *dflt = (num >= 0 && num < cat->count) ? cat->tbl[num] : "";
  return cu_catgets_1(cat->catd, cat->set, num, dflt);
}

namespace {
// Returns malloc'd text that the caller frees, or NULL without memory. A number outside the table
// gets an empty default.
char *vformat(const fc_cat_t *cat, int num, va_list ap) {
  const char *dflt = (num >= 0 && num < cat->count) ? cat->tbl[num] : "";
  const char *text = cu_catgets_1(cat->catd, cat->set, num, dflt);
  cu_error_t *err = nullptr;
  // The default's conversions type the inserts; a text that cannot be typed is given as it
  // stands.
  if (cu_vpkg_error_1(&err, 1, nullptr, nullptr, 0, 0, dflt, ap) != 0) return strdup(dflt);
  char *msg = nullptr;
  // Tries the catalogue text, then the default with the same packed inserts, then the bare
  // default.
  if (cu_fmt_args_1(text, err->cu_args, err->cu_arg_cnt, &msg) != CU_FMT_OK &&
      cu_fmt_args_1(dflt, err->cu_args, err->cu_arg_cnt, &msg) != CU_FMT_OK)
    msg = strdup(dflt);
  cu_rel_error_1(err);
  return msg;
}
}  // namespace

void fc_cat_vprint(FILE *out, const fc_cat_t *cat, int num, va_list ap) {
  char *msg = vformat(cat, num, ap);
  if (msg) fputs(msg, out);
  free(msg);
}

char *fc_cat_format(const fc_cat_t *cat, int num, ...) {
  va_list ap;
  va_start(ap, num);
  char *msg = vformat(cat, num, ap);
  va_end(ap);
  return msg;
}

void fc_cat_print(FILE *out, const fc_cat_t *cat, int num, ...) {
  va_list ap;
  va_start(ap, num);
  fc_cat_vprint(out, cat, num, ap);
  va_end(ap);
}

}  // extern "C"

extern "C" int fc_thread_error_number(int dflt) {
  cu_error_t *e = nullptr;
  if (cu_get_error_1(&e) != 0 || !e) return dflt;
  // The number is copied out before the error is released.
  int n = e->cu_error_id;
  cu_rel_error_1(e);
  return n;
}

std::vector<std::string> fc_split_commas(const std::string &list, size_t most) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < list.size() && out.size() < most) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    // For "a,,b" the second comma sits at pos 2, so that empty piece is skipped and "a" and "b"
    // remain.
    if (comma > pos) out.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}
