// The daemon's trace component "_SEC": registration, the trace file set-up and the small
// helpers every part uses to write its points.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cas.h"
#include "vn/cu_sys.h"
#include "vn/root.h"
#include "vn/tr.h"

// Registers the trace component with its four categories, chooses a usable trace file and wraps
// the trace library's recording calls. Set-up settles the path and directories first, then
// registers, and only then applies file, size and levels. Problems with tracing are cleared from
// the thread's error state. The recording helpers turn variable arguments into the counts, lengths
// and pointers that the library takes.
unsigned char cas__trace_detail_levels[4];

namespace {

const tr_category_description_t cas__trace_categories[] = {
    {CAS_TR_ERRORS, "Errors", 0, 0},
    {CAS_TR_API, "API", 0, 0},
    {CAS_TR_INFO, "Info", 0, 0},
    {CAS_TR_PERF, "Perf", 0, 0},
};
pthread_once_t cas__trace_register_guard = PTHREAD_ONCE_INIT;
uint64_t timeinfo;

const char kDefaultTraceFile[] = "/var/vn/IW/log/vnsec/vnguardd/trace";

void register_once() { cas__trace_register_vncas(); }

}  // namespace

// Keeps the thread's current error across the registration, so a caller in the middle of reporting
// a failure does not lose it.
int cas__trace_register_vncas(void) {
  cu_error_t *saved = nullptr;
  cu_get_error_1(&saved);
  int rc = tr_register_component_1(CAS_TR_COMP, cas__trace_detail_levels, cas__trace_categories, 4);
  cu_pset_error_1(saved);
  timeinfo = cu_get_procspeed_1();
  return rc;
}

void cas__trace_register_once(void) { pthread_once(&cas__trace_register_guard, register_once); }

int cas__setup_trace(void) {
  std::string deflt = vn::root_path(kDefaultTraceFile);
  std::string requested, use = tracefile ? tracefile : deflt;
  bool fell_back = false;
  if (use != deflt) {
    requested = use;
    struct stat st;
    size_t slash = use.rfind('/');
    // The path needs a slash, at most 4095 characters, and must not name an existing directory.
    // "/trace" gives the parent "/", while a bare "trace" has no slash and falls back to the
    // default, as does a path whose parent directory is missing.
    bool ok = use.size() <= 4095 && slash != std::string::npos &&
              !(stat(use.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (ok) {
      std::string dir = slash == 0 ? "/" : use.substr(0, slash);
      ok = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!ok) {
      use = deflt;
      fell_back = true;
    }
  }
  // The mask is set twice on purpose: 022 lets the directories get their full 0755, whereas 0137
  // would strip their search bits. The later 0137 limits a file created with 0666 to 0640 and
  // stays in force for the process after the return.
  umask(022);
  if (use == deflt) {
    cas__create_directory(vn::root_path("/var/vn/IW/log/vnsec").c_str(), 0755);
    cas__create_directory(vn::root_path("/var/vn/IW/log/vnsec/vnguardd").c_str(), 0755);
    cu_set_no_error_1();
  }
  umask(0137);
  cas__trace_register_vncas();
  int rc = 0;
  if (trace == 1) {
    uint32_t size = static_cast<uint32_t>(tracesize);
    // Sizes from 1 to 4095 are raised to 4096; 0 skips the size call and leaves the library's own
    // setting.
    if (size >= 1 && size <= 4095) size = 4096;
    rc = tr_set_filename_1(use.c_str());
    if (rc == 0) {
      if (size) rc = tr_set_size_1(size);
      if (tracelevel && *tracelevel) rc = tr_set_trace_levels_1(tracelevel);
    }
    if (rc) cu_set_no_error_1();
  }
  cas__trace_register_once();
  unsigned perf = cas__lvl(CAS_TR_PERF);
  if (perf == 1 || perf == 2 || perf == 3 || perf == 4 || perf == 7) {
    char name[4096];
    uint32_t sz = 0;
    if (tr_get_filename_1(name, sizeof name) != 0) std::strcpy(name, "unknown");
    tr_get_size_1(&sz);
    tr_record_data_1(CAS_TR_COMP, 4, 3, &perf, 4u, name, static_cast<unsigned>(std::strlen(name) + 1), &sz, 4u);
  }
  // The fallback is recorded only now, because before the set-up above the point could not reach
  // the chosen file.
  if (fell_back && cas__at(CAS_TR_INFO, 1, 4, 8))
    cas__tr_strings(99, 2, requested.c_str(), deflt.c_str());
  return rc;
}

void cas__trace_exit(void) {
  // Makes the exit point usable even if the set-up never ran.
  cas__trace_register_once();
  if (cas__at(CAS_TR_INFO, 1, 4, 8)) {
    int32_t pid = getpid();
    tr_record_data_1(CAS_TR_COMP, 2, 2, "vnguardd", 9u, &pid, 4u);
  }
}

// The n arguments must all be of type const char *. At most five are recorded: a larger n ends in
// the default case, which passes the first five.
void cas__tr_strings(uint32_t id, int n, ...) {
  va_list ap;
  va_start(ap, n);
  const char *s[8] = {};
  for (int i = 0; i < n && i < 8; ++i) s[i] = va_arg(ap, const char *);
  va_end(ap);
  switch (n) {
    case 1: tr_record_strings_1(CAS_TR_COMP, id, 1, s[0]); break;
    case 2: tr_record_strings_1(CAS_TR_COMP, id, 2, s[0], s[1]); break;
    case 3: tr_record_strings_1(CAS_TR_COMP, id, 3, s[0], s[1], s[2]); break;
    case 4: tr_record_strings_1(CAS_TR_COMP, id, 4, s[0], s[1], s[2], s[3]); break;
    default: tr_record_strings_1(CAS_TR_COMP, id, 5, s[0], s[1], s[2], s[3], s[4]); break;
  }
}

// Arguments must be int, as a wider type would be misread, and n must not exceed 8. All eight
// slots are passed on, unused ones as 0, with n as the count; -1 is recorded as 0xFFFFFFFF.
void cas__tr_ints(uint32_t id, int n, ...) {
  va_list ap;
  va_start(ap, n);
  unsigned v[8] = {};
  for (int i = 0; i < n && i < 8; ++i) v[i] = static_cast<unsigned>(va_arg(ap, int));
  va_end(ap);
  tr_record_values_32_1(CAS_TR_COMP, id, static_cast<uint32_t>(n), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

void cas__tr_name_rc(uint32_t id, const char *name, int rc) {
  int32_t v = rc;
  tr_record_data_1(CAS_TR_COMP, id, 2, name, static_cast<unsigned>(std::strlen(name) + 1), &v, 4u);
}

void cas__tr_entry(const char *name) {
  // Entry and exit points appear at level 8 exactly, not at lower levels.
  if (cas__lvl(CAS_TR_INFO) == 8)
    tr_record_data_1(CAS_TR_COMP, 75, 1, name, static_cast<unsigned>(std::strlen(name) + 1));
}

void cas__tr_exit(const char *name, int rc) {
  if (cas__lvl(CAS_TR_INFO) == 8) cas__tr_name_rc(76, name, rc);
}

void cas__time_text(time_t t, char *buf, size_t len) {
  struct tm tm;
  // strftime returns 0 when the result does not fit: "Jan  5 09:07:03" needs 16 bytes with its
  // terminator. The substitute text needs 17 and is cut to fit a shorter buffer.
  if (!localtime_r(&t, &tm) || strftime(buf, len, "%b %e %T", &tm) == 0)
    std::snprintf(buf, len, "non-translatable");
}
