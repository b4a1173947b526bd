// cu_protect_crit_rsrc_1 (vn/cu_protect.h).
#include "vn/cu_protect.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "vn/files.h"
#include "vn/root.h"

namespace {

constexpr const char* kCorosyncPid = "/var/run/corosync.pid";  // corosync's compiled-in place
constexpr const char* kRecord = "/var/vn/run/protect.log";

// Gives an empty string when the process is gone, which matches no expected name. The kernel ends
// comm with a newline, stripped here so that an exact comparison works.
std::string comm_of(long pid) {
  std::string c;
  if (vn::read_file("/proc/" + std::to_string(pid) + "/comm", c, 64) != 0) return "";
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// Under a run root the corosync must be of that root (vntpvs passes VN_ROOT on to it): a test
// never reaches the machine's own corosync.
bool of_this_root(long pid) {
  std::string env;
  if (vn::read_file("/proc/" + std::to_string(pid) + "/environ", env, 1u << 20) != 0) return false;
  std::string want = std::string("VN_ROOT=") + vn_root_prefix();
  size_t b = 0;
  // Entries are NUL-separated and compared whole, so a root of /tmp/a does not match
  // VN_ROOT=/tmp/ab; a last entry without its NUL still counts.
  while (b < env.size()) {
    size_t e = env.find('\0', b);
    if (e == std::string::npos) e = env.size();
    if (env.compare(b, e - b, want) == 0) return true;
    b = e + 1;
  }
  return false;
}

// The node's corosync, only when the pid file still names a running corosync.
int kill_corosync(bool test_root) {
  std::string t;
  if (vn::read_file(kCorosyncPid, t, 64) != 0) return 0;
  long pid = 0;
  size_t i = 0;
  // The bound stops the loop before pid can overflow: 99999999 takes one more digit, and any digit
  // left after that fails the newline test below.
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (t[i] - '0');
  // An empty file leaves 0, which kill() would take as the caller's whole process group; 1 is
  // init. The name check catches a stale file whose pid now belongs to another program.
  if (pid <= 1 || (i < t.size() && t[i] != '\n') || comm_of(pid) != "corosync") return 0;
  if (test_root && !of_this_root(pid)) return 0;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH ? 0 : -1;
}

// Appends one line per call: method 6 at 1700000000 s and 123456789 ns gives "6 1700000000.123".
int record(int method) {
  if (vn_root_mkdirs("/var/vn/run", 0755) != 0) return -1;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[64];
  int n = std::snprintf(line, sizeof line, "%d %lld.%03ld\n", method, static_cast<long long>(ts.tv_sec),
                        ts.tv_nsec / 1000000);
  std::string path = vn::root_path(kRecord);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  int e = vn::write_all(fd, std::string(line, static_cast<size_t>(n)));
  if (fsync(fd) != 0 && !e) e = errno;
  close(fd);
  if (e) errno = e;
  return e ? -1 : 0;
}

}  // namespace

extern "C" int cu_protect_crit_rsrc_1(int method) {
  bool test_root = vn_root_prefix()[0] != '\0';
  if (test_root) {
    int rc = record(method);
    // The kill is tried even when the record failed, and either failure gives -1.
    if (method == 6 && kill_corosync(true) != 0) rc = -1;
    return rc;
  }
  switch (method) {
    case 1:
    case 3:
      return reboot(RB_AUTOBOOT);
    case 2:
    case 4:
      return reboot(RB_HALT_SYSTEM);
    case 6:
      return kill_corosync(false);
    default:
      // Methods not listed, 5 among them, do nothing here and report success.
      return 0;
  }
}
