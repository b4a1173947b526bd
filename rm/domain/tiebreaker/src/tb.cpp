// The back-end table's common parts: error records, the device-information tokenizer, the
// Operator and Fail back ends and two small utilities.
#include "vn/tb.h"

#include <glob.h>
#include <sys/utsname.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cu_error.h"
#include "vn/domainrm_core.h"

using domainrm::debugf;

int tb_set_error(int errid, int msg_num, ...) {
  va_list ap;
  va_start(ap, msg_num);
  int rc = cu_vset_error_1(errid, nullptr, domainrm::kCatalog, domainrm::kMsgSet, msg_num,
                           domainrm::defaultText(msg_num), ap);
  va_end(ap);
  return rc;
}

extern "C" int tbdl_setError(const char* tieBreakerPath, const char* text) {
  return tb_set_error(-1, TB_MSG_SUBSYSTEM_ERROR, tieBreakerPath ? tieBreakerPath : "", text ? text : "");
}

// With Operator the daemon never decides a tie itself: an operator resolves it.
int op_reserve(void*) { return 2; }
int op_release(void*) { return 0; }
// With Fail a tie always loses.
int fail_reserve(void*) { return 1; }
int fail_release(void*) { return 0; }

const tb_func_table tb_operator = {sizeof(tb_func_table), nullptr, nullptr, nullptr, op_reserve,
                                   op_release,            nullptr, nullptr, nullptr};
const tb_func_table tb_fail = {sizeof(tb_func_table), nullptr, nullptr, nullptr, fail_reserve,
                               fail_release,          nullptr, nullptr, nullptr};

int get_kernel_version() {
  struct utsname u {};
  if (uname(&u) != 0) return 0;
  int maj = 0, min = 0;
  std::sscanf(u.release, "%d.%d", &maj, &min);
  debugf(5, "Kernel release=%s maj_ver=%d.%d\n", u.release, maj, min);
  return maj * 65536 + min;
}

int search_one_file_with_pattern(const char* filepattern, char* first_matched_file) {
  glob_t g{};
  int n = 0;
  if (filepattern && glob(filepattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    n = int(g.gl_pathc);
    if (first_matched_file) {
      std::snprintf(first_matched_file, 4096, "%s", g.gl_pathv[0]);
      debugf(5, "search_one_file_with_pattern -- returns %s, nmatch=%d\n", first_matched_file, n);
    }
  } else {
    debugf(5, "search_one_file_with_pattern(%s) - none is found\n", filepattern ? filepattern : "");
  }
  globfree(&g);
  return n;
}

void set_tbdebug_level(int) {}

// ---- Tokenizer ---------------------------------------------------------------------------------

int init_token(token_info* tokdata, const char* str, const char* seps) {
  tokdata->buffer = str ? strdup(str) : nullptr;
  tokdata->curptr = tokdata->buffer;
  tokdata->delims = strdup(seps ? seps : "");
  if ((str && !tokdata->buffer) || !tokdata->delims) {
    deinit_token(tokdata);
    return -1;
  }
  return 0;
}

int get_token(token_info* tokdata, char* word, int maxlen, const char* skips) {
  char* p = tokdata->curptr;
  if (!p || !*p || maxlen < 1) return 0;
  char* start = p;
  if (skips)
    while (*p && std::strchr(skips, *p)) ++p;
  if (!*p) {
    tokdata->curptr = p;
    return 0;
  }
  int n = 0;
  while (*p && !std::strchr(tokdata->delims, *p)) {
    if (n < maxlen - 1) word[n++] = *p;
    ++p;
  }
  word[n] = '\0';
  if (*p) ++p;  // the one delimiter that ended the word
  tokdata->curptr = p;
  return p != start ? 1 : 0;
}

void deinit_token(token_info* tokdata) {
  free(tokdata->buffer);
  free(tokdata->delims);
  tokdata->buffer = tokdata->curptr = tokdata->delims = nullptr;
}

std::string tb_join_device_info(const char* deviceInfo, const char* nodeInfo) {
  std::string s = deviceInfo ? deviceInfo : "";
  s += ' ';
  s += nodeInfo ? nodeInfo : "";
  return s;
}
