// The configuration file "vnguardd.cfg" and the trace variables of the environment: read
// once at start-up and, in part, again on the controller's refresh request.
//
// A read parses the whole file into a working copy; the settings change only when every line
// was read without error, so a failed refresh changes nothing. Numbers that size the daemon
// ("RQUEUESIZE", "MAXTHREADS", "MINTHREADS", "THREADSTACK", "TRACESIZE") must be plain
// decimal numbers within the CAS_* bounds of cas.h: a ring of 0 slots, a negative pool or a
// stack the system refuses is a configuration error (21, 2649-004), not a crash later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas.h"
#include "vn/root.h"

char cas__config_fname[CAS_CFG_PATHLEN];
char cas__hba_private_key_fname[CAS_CFG_PATHLEN];
char cas__hba_public_key_fname[CAS_CFG_PATHLEN];
char cas__hba_trusted_host_list_fname[CAS_CFG_PATHLEN];
uint32_t cas__hba_key_generation_method = 8194;
int cas__hba_using_ssh_keys;
uint32_t cas__services[32];
int cas__no_of_services;
char *traceservices;
int cas__rqueue_size = 1024, cas__thpool_max = 10, cas__thpool_min = 1, cas__thread_stack_size;
int cas__sfilecleantime, hcred_ttl, cas__hba2_ttl = 300, cas__hba2_ctx_lifetime = 43200;
int cas__hba2_nonce_filemin = 4096;
char *tracefile, *tracelevel;
int tracesize = 0xF5000, trace = 1;
int tracefile_env, tracelevel_env, tracesize_env;
pthread_rwlock_t CAS_CONFIG = PTHREAD_RWLOCK_INITIALIZER;

namespace {

const uint32_t cas__services_def[2] = {CAS_C_SVC_HBA, CAS_C_SVC_CAS};
const char kDefaultLevels[] = "_SEC:Info=1,_SEC:Errors=1";
const char kOffLevels[] = "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0";
const char kDefaultTraceFile[] = "/var/vn/IW/log/vnsec/vnguardd/trace";
// A configuration file is a few hundred bytes; a larger one is not ours.
constexpr off_t kMaxCfgFile = 1 << 20;

// The settings of one read.
struct Settings {
  std::string prv, pub, thl;
  bool has_prv = false, has_pub = false, has_thl = false;
  uint32_t keygen = 8194;
  int ssh = 0;
  uint32_t services[32] = {};
  int nservices = 0;
  std::string svc_text;
  bool has_services = false;
  int rqueue = 1024, tmax = 10, tmin = 1, stack = 0, clean = 0, httl = 0, h2ttl = 300,
      h2ctx = 43200, nonce = 4096;
  std::string tfile, tlevel;
  bool tfile_set = false, tlevel_set = false;
  bool tfile_env = false, tlevel_env = false, tsize_env = false, trace_env = false;
  int tsize = 0xF5000, trace = 1;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\n' || c == '\f' || c == '\r';
}
bool is_eol(char c) { return c == '\n' || c == '\f' || c == '\r'; }

bool prefix_nocase(const char *s, size_t n, const char *word) {
  size_t k = std::strlen(word);
  if (n < k) return false;
  for (size_t i = 0; i < k; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}
bool value_is(const std::string &v, const char *word) { return prefix_nocase(v.data(), v.size(), word); }

const char *env_value(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int cfg_error() { return cas__set_error(21, CAS_M_2649_004); }

// A plain decimal number within [lo, hi].
bool bounded_number(const std::string &v, long lo, long hi, int &out) {
  if (v.empty() || v.size() > 12) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long n = std::strtol(v.c_str(), nullptr, 10);
  if (n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

int base10(const std::string &v) {
  errno = 0;
  long n = std::strtol(v.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

bool copy_path(const std::string &v, std::string &out) {
  if (v.size() > CAS_CFG_PATHLEN - 1) return false;
  out = v;
  return true;
}

// The services list: names cut at blanks, each known by its first three letters.
int parse_services(const std::string &v, Settings &s) {
  s.nservices = 0;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && is_blank(v[i])) ++i;
    if (i >= v.size()) break;
    size_t j = i;
    while (j < v.size() && !is_blank(v[j])) ++j;
    uint32_t code;
    if (prefix_nocase(v.data() + i, j - i, "HBA")) code = CAS_C_SVC_HBA;
    else if (prefix_nocase(v.data() + i, j - i, "CAS")) code = CAS_C_SVC_CAS;
    else return cfg_error();
    if (s.nservices == 32) return cfg_error();  // more names than the list holds
    s.services[s.nservices++] = code;
    i = j;
  }
  s.has_services = true;
  s.svc_text = v;
  return 0;
}

int take_keyword(int kw, const std::string &v, bool empty, int refresh, Settings &s) {
  int rc = 0;
  switch (kw) {
    case 0:  // TRACEFILE
      if (refresh || s.tfile_env) break;
      s.tfile = empty ? vn::root_path(kDefaultTraceFile) : v;
      s.tfile_set = true;
      break;
    case 1:  // TRACELEVELS
      if (s.tlevel_env) break;
      s.tlevel = empty ? kDefaultLevels : v;
      s.tlevel_set = true;
      break;
    case 2:  // TRACESIZE
      if (refresh || s.tsize_env || empty) break;
      if (!bounded_number(v, 0, CAS_TRACESIZE_MAX, s.tsize)) return cfg_error();
      break;
    case 3:  // TRACE
      if (refresh || s.trace_env || empty) break;
      if (value_is(v, "ON")) s.trace = 1;
      else if (value_is(v, "OFF") || value_is(v, "FALSE")) s.trace = 0;
      else return cfg_error();
      break;
    case 4:  // RQUEUESIZE
      if (refresh || empty) break;
      if (!bounded_number(v, CAS_RQUEUE_MIN, CAS_RQUEUE_MAX, s.rqueue)) return cfg_error();
      break;
    case 5:  // MAXTHREADS
      if (empty) break;
      if (!bounded_number(v, 0, CAS_THREADS_MAX, s.tmax)) return cfg_error();
      break;
    case 6:  // MINTHREADS
      if (empty) break;
      if (!bounded_number(v, 0, CAS_THREADS_MAX, s.tmin)) return cfg_error();
      break;
    case 7:  // SFILECLEANTIME
      if (empty) break;
      if ((rc = cas__convert_time_to_sec(v.c_str(), static_cast<int>(v.size()) + 1, &s.clean))) return rc;
      break;
    case 8:  // HBA_USING_SSH_KEYS
      if (refresh || empty) break;
      if (value_is(v, "TRUE")) s.ssh = 1;
      else if (value_is(v, "FALSE")) s.ssh = 0;
      else return cfg_error();
      break;
    case 9:
    case 10:
    case 11: {  // HBA_PRVKEYFILE, HBA_PUBKEYFILE, HBA_THLFILE
      if (refresh || empty) break;
      std::string &dst = kw == 9 ? s.prv : kw == 10 ? s.pub : s.thl;
      if (!copy_path(v, dst)) return cfg_error();
      (kw == 9 ? s.has_prv : kw == 10 ? s.has_pub : s.has_thl) = true;
      break;
    }
    case 12:  // HBA_KEYGEN_METHOD
      if (refresh || empty) break;
      if (value_is(v, "RSA512")) s.keygen = 8193;
      else if (value_is(v, "RSA1024")) s.keygen = 8194;
      else return cfg_error();
      break;
    case 13:  // HBA_CRED_TIMETOLIVE
      if (empty) break;
      if ((rc = cas__convert_time_to_sec(v.c_str(), static_cast<int>(v.size()) + 1, &s.httl))) return rc;
      break;
    case 14:  // HBA2_CRED_CTX_LIFETIME
      if (empty) break;
      if (v[0] == '-') {
        char *end = nullptr;
        errno = 0;
        long n = std::strtol(v.c_str(), &end, 0);
        if (errno || !end || *end || n != -1) return cfg_error();
        s.h2ctx = -1;
      } else if ((rc = cas__convert_time_to_sec(v.c_str(), static_cast<int>(v.size()) + 1, &s.h2ctx))) {
        return rc;
      }
      break;
    case 15: {  // HBA2_CRED_TIMETOLIVE
      if (empty) break;
      int t = 0;
      // The conversion belongs to the version-two service; without it the value stays.
      if (!hba2__convert_ttl_hook) break;
      // A value the conversion refuses (21) is passed over: the read keeps what it had.
      if ((rc = hba2__convert_ttl_hook(v.c_str(), &t)) == 21) break;
      if (rc) return rc;
      s.h2ttl = t;
      break;
    }
    case 16:  // HBA2_NONCE_FILEMIN
      if (refresh || empty) break;
      s.nonce = base10(v);
      if (s.nonce < 0) s.nonce = 4096;
      break;
    case 17:  // THREADSTACK
      if (refresh || empty) break;
      if (!bounded_number(v, 0, CAS_STACK_MAX, s.stack) || (s.stack != 0 && s.stack < CAS_STACK_MIN))
        return cfg_error();
      break;
    case 18:  // SERVICES
      if (refresh || empty) break;
      return parse_services(v, s);
  }
  return 0;
}

const char *const kKeywords[] = {
    "TRACEFILE",      "TRACELEVELS",        "TRACESIZE",      "TRACE",          "RQUEUESIZE",
    "MAXTHREADS",     "MINTHREADS",         "SFILECLEANTIME", "HBA_USING_SSH_KEYS",
    "HBA_PRVKEYFILE", "HBA_PUBKEYFILE",     "HBA_THLFILE",    "HBA_KEYGEN_METHOD",
    "HBA_CRED_TIMETOLIVE", "HBA2_CRED_CTX_LIFETIME", "HBA2_CRED_TIMETOLIVE",
    "HBA2_NONCE_FILEMIN",  "THREADSTACK",   "SERVICES"};

int parse(const char *buf, size_t len, int refresh, Settings &s) {
  size_t i = 0;
  while (i < len) {
    while (i < len && is_blank(buf[i])) ++i;
    if (i >= len) break;
    size_t end = i;
    while (end < len && !is_eol(buf[end])) ++end;
    const char *line = buf + i;
    size_t n = end - i;
    i = end;
    if (line[0] == '#') continue;
    int kw = -1;
    for (int k = 0; k < static_cast<int>(sizeof kKeywords / sizeof *kKeywords); ++k)
      if (prefix_nocase(line, n, kKeywords[k])) {
        kw = k;
        break;
      }
    if (kw < 0) continue;
    const char *eq = static_cast<const char *>(std::memchr(line, '=', n));
    if (!eq) return cfg_error();
    int vlen = 0;
    char *value = nullptr;
    int rc = casd_extract_attr_value(eq + 1, line + n, &vlen, &value);
    if (rc) return rc;
    std::string v = value ? value : "";
    std::free(value);
    if ((rc = take_keyword(kw, v, v.empty(), refresh, s))) return rc;
  }
  return 0;
}

char *dup_or_null(const std::string &s) { return strdup(s.c_str()); }

void set_path(char *dst, const std::string &v) { std::snprintf(dst, CAS_CFG_PATHLEN, "%s", v.c_str()); }

}  // namespace

const char *casd__get_cfg_fname(void) {
  static thread_local std::string path;
  const char *env = std::getenv("VN_CAS_CONFIG");
  if (env) return env;
  path = vn::root_path("/var/vn/cfg/vnguardd.cfg");
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return path.c_str();
  path = vn::root_path("/usr/sbin/vorn/cfg/vnguardd.cfg");
  return path.c_str();
}

int casd_extract_attr_value(const char *pos, const char *end, int *len, char **value) {
  *value = nullptr;
  *len = 0;
  while (pos < end && is_blank(*pos)) ++pos;
  while (end > pos && is_blank(end[-1])) --end;
  if (end == pos) return 0;
  size_t n = static_cast<size_t>(end - pos);
  char *v = static_cast<char *>(std::malloc(n + 1));
  if (!v) return cas__nomem(__FILE__, __LINE__);
  std::memcpy(v, pos, n);
  v[n] = '\0';
  *value = v;
  *len = static_cast<int>(n) + 1;
  return 0;
}

void cas__convert_toupper(const char *src, size_t n, char *dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(src[i])));
}

int cas__convert_time_to_sec(const char *value, int len, int *seconds) {
  if (!value || len < 1 || !seconds) return cfg_error();
  size_t n = std::strlen(value);
  if (n > 79) return cfg_error();  // longer than the working buffer holds
  char b[80];
  cas__convert_toupper(value, n, b);
  b[n] = '\0';
  int units[3] = {0, 0, 0};  // S M H
  for (size_t i = 0; i < n; ++i) {
    char c = b[i];
    if (c == 'S') ++units[0];
    else if (c == 'M') ++units[1];
    else if (c == 'H') ++units[2];
    else if (!std::isdigit(static_cast<unsigned char>(c)) && c != ' ' && c != '\t') return cfg_error();
  }
  for (int u : units)
    if (u > 1) return cfg_error();
  // One integer literal: a leading 0 means octal.
  auto number = [](const char *p, size_t k, long long &out) {
    out = 0;
    if (k == 0) return true;
    int base = (k > 1 && p[0] == '0') ? 8 : 10;
    for (size_t i = 0; i < k; ++i) {
      int d = p[i] - '0';
      if (d >= base) break;  // the conversion stops at a digit outside the base
      out = out * base + d;
      if (out > INT_MAX) out = INT_MAX;
    }
    return true;
  };
  if (!units[0] && !units[1] && !units[2]) {
    size_t a = 0, z = n;
    while (a < z && (b[a] == ' ' || b[a] == '\t')) ++a;
    while (z > a && (b[z - 1] == ' ' || b[z - 1] == '\t')) --z;
    for (size_t i = a; i < z; ++i)
      if (b[i] == ' ' || b[i] == '\t') return cfg_error();
    long long v;
    number(b + a, z - a, v);
    *seconds = static_cast<int>(v > INT_MAX ? INT_MAX : v);
    return 0;
  }
  long long sum = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (i >= n) break;
    size_t j = i;
    while (j < n && std::isdigit(static_cast<unsigned char>(b[j]))) ++j;
    long long v;
    number(b + i, j - i, v);
    long long mul = 1;
    if (j < n && b[j] == 'M') mul = 60;
    else if (j < n && b[j] == 'H') mul = 3600;
    long long term = v * mul;
    if (term > INT_MAX) term = INT_MAX;
    sum += term;
    if (sum > INT_MAX) sum = INT_MAX;
    i = j < n ? j + 1 : j;
  }
  *seconds = static_cast<int>(sum);
  return 0;
}

int (*hba2__convert_ttl_hook)(const char *text, int *seconds);

const char *cas__keygen_method_name(uint32_t method) {
  return method == 8193 ? "RSA512" : method == 8194 ? "RSA1024" : "UNKNOWN";
}

int casd__read_cfg_file(char **buf, int *len) {
  *buf = nullptr;
  *len = 0;
  const char *path = casd__get_cfg_fname();
  std::snprintf(cas__config_fname, sizeof cas__config_fname, "%s", path);
  int fd = open(cas__config_fname, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return cfg_error();
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > kMaxCfgFile) {
    close(fd);
    return cfg_error();
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *b = static_cast<char *>(std::malloc(size + 1));
  if (!b) {
    close(fd);
    return cas__nomem(__FILE__, __LINE__);
  }
  ssize_t n = read(fd, b, size);
  close(fd);
  if (n != static_cast<ssize_t>(size)) {
    std::free(b);
    return cfg_error();
  }
  b[size] = '\n';
  *buf = b;
  *len = static_cast<int>(size) + 1;
  return 0;
}

int casd__parse_cfg(const char *buf, size_t len, int refresh) {
  Settings s;
  return parse(buf, len, refresh, s);
}

int _casd__read_cfg(int refresh) {
  Settings s;
  if (!refresh) {
    s.prv = vn::root_path("/var/vn/cfg/vn_has.qkf");
    s.pub = vn::root_path("/var/vn/cfg/vn_has.pkf");
    s.thl = vn::root_path("/var/vn/cfg/vn_has.thl");
    if (const char *v = env_value("VN_TR_FILENAME")) s.tfile = v, s.tfile_set = s.tfile_env = true;
    if (const char *v = env_value("VN_TR_TRACELEVELS")) s.tlevel = v, s.tlevel_set = s.tlevel_env = true;
    if (const char *v = env_value("VN_TR_SIZE")) {
      if (!bounded_number(v, 0, CAS_TRACESIZE_MAX, s.tsize))
        return cas__set_error(4, CAS_M_2649_132, "VN_TR_SIZE");
      s.tsize_env = true;
    }
    if (const char *v = env_value("VN_TR_TRACE")) {
      if (strcasecmp(v, "ON") == 0) s.trace = 1;
      else if (strcasecmp(v, "OFF") == 0) s.trace = 0;
      else return cas__set_error(4, CAS_M_2649_132, "VN_TR_TRACE");
      s.trace_env = true;
    }
  } else if (const char *v = env_value("VN_TR_TRACELEVELS")) {
    s.tlevel = v;
    s.tlevel_set = s.tlevel_env = true;
  }
  char *buf = nullptr;
  int len = 0;
  int rc = casd__read_cfg_file(&buf, &len);
  if (rc) return rc;
  rc = parse(buf, static_cast<size_t>(len), refresh, s);
  std::free(buf);
  if (rc) return rc;

  if (!refresh) {
    if (!s.tfile_set) s.tfile = vn::root_path(kDefaultTraceFile);
    if (!s.tlevel_set) s.tlevel = kDefaultLevels;
    if (s.trace == 0) s.tlevel = kOffLevels, s.tlevel_env = false;
    set_path(cas__hba_private_key_fname, s.prv);
    set_path(cas__hba_public_key_fname, s.pub);
    set_path(cas__hba_trusted_host_list_fname, s.thl);
    // The host-key library finds the files through the environment.
    if (s.has_prv && setenv("VNSEC_TESTING_PVTK_FILE", s.prv.c_str(), 1) != 0) cas__nomem(__FILE__, __LINE__);
    if (s.has_pub && setenv("VNSEC_TESTING_PUBK_FILE", s.pub.c_str(), 1) != 0) cas__nomem(__FILE__, __LINE__);
    if (s.has_thl && setenv("VNSEC_TESTING_THL_FILE", s.thl.c_str(), 1) != 0) cas__nomem(__FILE__, __LINE__);
    cas__hba_key_generation_method = s.keygen;
    cas__hba_using_ssh_keys = s.ssh;
    if (s.has_services) {
      std::memcpy(cas__services, s.services, sizeof cas__services);
      cas__no_of_services = s.nservices;
      std::free(traceservices);
      traceservices = dup_or_null(s.svc_text);
    } else {
      std::memset(cas__services, 0, sizeof cas__services);
      std::memcpy(cas__services, cas__services_def, sizeof cas__services_def);
      cas__no_of_services = 2;
    }
    cas__rqueue_size = s.rqueue;
    cas__thread_stack_size = s.stack;
    cas__hba2_nonce_filemin = s.nonce;
    std::free(tracefile);
    tracefile = dup_or_null(s.tfile);
    tracefile_env = s.tfile_env;
    tracesize = s.tsize;
    tracesize_env = s.tsize_env;
    trace = s.trace;
  }
  std::free(tracelevel);
  tracelevel = s.tlevel_set || !refresh ? dup_or_null(s.tlevel) : nullptr;
  tracelevel_env = s.tlevel_env;
  cas__thpool_max = s.tmax;
  cas__thpool_min = s.tmin;
  cas__sfilecleantime = s.clean;
  pthread_rwlock_wrlock(&CAS_CONFIG);
  hcred_ttl = s.httl;
  cas__hba2_ttl = s.h2ttl;
  cas__hba2_ctx_lifetime = s.h2ctx;
  pthread_rwlock_unlock(&CAS_CONFIG);
  return 0;
}

int casd__read_cfg(void) { return _casd__read_cfg(0); }
