// The authentication daemon's reload of its trusted host list cache: the daemon takes SIGUSR2
// for it; its process is the one the system resource controller names for "vncas".
#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec_thl.h"
#include "vn/sxm.h"

namespace {

// The pid of an active subsystem's status entry text "<group or -> [<pid>] <state>".
pid_t pid_of(const char *text, size_t n) {
  std::string t(text, strnlen(text, n));
  size_t a = t.find(' ');
  if (a == std::string::npos) return 0;
  while (a < t.size() && t[a] == ' ') ++a;
  size_t b = a;
  while (b < t.size() && t[b] >= '0' && t[b] <= '9') ++b;
  if (b == a || b - a > 9 || (b < t.size() && t[b] != ' ')) return 0;
  return pid_t(std::strtol(t.substr(a, b - a).c_str(), nullptr, 10));
}

}  // namespace

extern "C" int sec_vncas_refresh(void) {
  std::vector<unsigned char> buf(4096);
  short len = short(buf.size());
  int cont = SXM_NEWREQUEST;
  int rc = sxmstat("", "vncas", 0, &len, buf.data(), &cont);
  // Entries still waiting are not wanted: the first call holds the one subsystem asked for.
  for (int i = 0; cont != 0 && rc == 0 && i < 100; ++i) {
    std::vector<unsigned char> more(4096);
    short l2 = short(more.size());
    if (sxmstat("", "vncas", 0, &l2, more.data(), &cont) != 0) break;
  }
  if (rc != 0 || len < SXM_HDR_LEN || size_t(len) > buf.size()) return 21;
  size_t entries = (size_t(len) - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN;
  for (size_t i = 0; i < entries; ++i) {
    const unsigned char *e = buf.data() + SXM_HDR_LEN + i * SXM_STAT_ENTRY_LEN;
    int16_t type, state;
    memcpy(&type, e + SXM_STE_OBJTYPE, 2);
    memcpy(&state, e + SXM_STE_STATUS, 2);
    if (type != SXM_OBJ_SUBSYS) continue;
    pid_t pid = state == SXM_ST_ACTIVE ? pid_of(reinterpret_cast<const char *>(e + SXM_STE_TEXT), SXM_STE_TEXT_LEN) : 0;
    return pid > 1 && kill(pid, SIGUSR2) == 0 ? 0 : 21;
  }
  return 21;
}
