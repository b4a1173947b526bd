// A process's first-failure environment: its set-up (for a daemon itself, or for the shell
// that reads "stackenv"), its test, and the display of identifiers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ffdc_internal.h"
#include "vn/cu_error.h"
#include "vn/fc_eid.h"
#include "vn/fc_stack.h"
#include "vn/ffdc.h"
#include "vn/files.h"
#include "vn/root.h"

namespace vn::ffdc {

// The text travels as the argument of a fixed "%1$s" format, so a percent sign in it is not read
// as a conversion.
int fail(int num, const char *text) {
  cu_set_error_1(num, nullptr, "ffdc.cat", 1, num, "%1$s", text);
  return num;
}

// A preset FFDCADDR wins on its length alone: 25 characters, 24 of address and one for the type.
// Otherwise the same layout is built from the interfaces, so callers test for a size of 25 to
// learn whether an address exists.
std::string node_addr() {
  const char *a = std::getenv("FFDCADDR");
  if (a && std::strlen(a) == 25) return a;
  char addr[26], type;
  if (fc_get_ipaddr(0, nullptr, addr, &type) != FFDC_SUCCESS) return {};
  addr[24] = type;
  addr[25] = '\0';
  return addr;
}

// Keeps what follows the last slash and turns each character outside the list into an underscore:
// "/opt/my tool" gives "my_tool". The result is never empty and never starts with a dot: "dir/"
// gives "_" and ".rc" gives "_.rc".
std::string safe_name(const std::string &name) {
  std::string base = name;
  size_t slash = base.find_last_of('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  std::string out;
  for (char c : base) {
    if (out.size() >= 32) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    out += ok ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

int parent_of(int pid) {
  std::string stat;
  if (read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096) != 0) return 0;
  // The command name stands in parentheses and may itself hold spaces or a ')', so parsing starts
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

std::string command_of(int pid) {
  std::string comm;
  if (read_file("/proc/" + std::to_string(pid) + "/comm", comm, 256) != 0 || comm.empty())
    return "unknown";
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool path_in_stack_dir(const std::string &path) {
  std::string dir = root_path(FC_STACK_DIR);
  // The size test comes first, so that path[dir.size()] exists and the name is not empty. With a
  // directory "/d", "/d/x" passes, while "/d/", "/dx", "/d/x/y" and "/d/.." do not. Only the text
  // is tested; the file need not exist.
  if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
      path[dir.size()] != '/')
    return false;
  std::string name = path.substr(dir.size() + 1);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

namespace {

struct Settings {
  std::string addr, pname, pid, stack;  // an empty stack means none
};

// Single quotes for a shell: a quote inside becomes '\''.
std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int hand_over(const Settings &s, int to_shell) {
  if (!to_shell) {
    if (setenv("FFDCADDR", s.addr.c_str(), 1) != 0 || setenv("FFDCPNAME", s.pname.c_str(), 1) != 0 ||
        setenv("FFDCPID", s.pid.c_str(), 1) != 0)
      return fail(FC_ERR_CANNOT_ESTABLISH, "The process environment cannot be changed.");
    // An inherited FFDCSTACK must go, or child processes would go on using a stack that these
    // settings do not name.
    if (s.stack.empty())
      unsetenv("FFDCSTACK");
    else if (setenv("FFDCSTACK", s.stack.c_str(), 1) != 0)
      return fail(FC_ERR_CANNOT_ESTABLISH, "The process environment cannot be changed.");
    return 0;
  }
  // The file was made by stackenv (mktemp): it must exist, be ours and be a plain file.
  const char *file = std::getenv("FFDCENVFILE");
  if (!file || !*file) return fail(FC_ERR_CANNOT_ESTABLISH, "FFDCENVFILE names no file.");
  int fd = open(file, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    if (fd >= 0) close(fd);
    return fail(FC_ERR_CANNOT_ESTABLISH, "The settings file cannot be written.");
  }
  std::string text;
  // Builds one line per variable, such as FFDCPID='42'; export FFDCPID, quoted because a shell
  // reads the file as commands.
  auto put = [&](const char *name, const std::string &v) {
    text += std::string(name) + "=" + shell_quote(v) + "; export " + name + "\n";
  };
  put("FFDCADDR", s.addr);
  put("FFDCPNAME", s.pname);
  put("FFDCPID", s.pid);
  if (s.stack.empty())
    text += "unset FFDCSTACK\n";
  else
    put("FFDCSTACK", s.stack);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (!ok) return fail(FC_ERR_CANNOT_ESTABLISH, "The settings file cannot be written.");
  return 0;
}

bool all_digits(const char *s) {
  if (!s || !*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// 0 no environment, 1 a valid one, -1 a corrupted one.
int inherited_env() {
  // FFDCPID marks an environment; FFDCADDR alone only names the node's address.
  const char *pid = std::getenv("FFDCPID");
  const char *addr = std::getenv("FFDCADDR");
  if (!pid) return 0;
  // Callers pass FFDCPID to atoi after a result of 1, so anything but digits is refused here.
  if (!all_digits(pid) || !addr || std::strlen(addr) != 25) return -1;
  const char *stack = std::getenv("FFDCSTACK");
  // An empty FFDCSTACK counts as no stack, not as corruption.
  if (stack && *stack && !path_in_stack_dir(stack)) return -1;
  return 1;
}

// Returns 0, an error number, or 1 when a stack was to be inherited and none was found; in that
// last case the environment is still established, without a stack. The checks on mode, environment
// and address run before create_stack, so a call they refuse leaves no file behind.
int establish(int mode, const std::string &pname, int proc, int to_shell) {
  if (mode < FC_ENV_NO_STACK || mode > FC_ENV_INHERIT_STACK)
    return fail(FC_ERR_CANNOT_ESTABLISH, "Unknown first-failure environment mode.");
  if (mode != FC_ENV_NO_STACK && std::getenv("FFDCSDISABLE"))
    return fail(FC_ERR_STACKS_DISABLED, "Error stacks are disabled in this environment.");
  int env = inherited_env();
  if (env < 0) return fail(FC_ERR_ENV_CORRUPT, "The first-failure environment is corrupted.");
  // Only the same process id is a conflict. With another id the environment was inherited, and its
  // stack may be taken over below.
  if (env == 1 && std::atoi(std::getenv("FFDCPID")) == proc)
    return fail(FC_ERR_ENV_EXISTS, "The process has a first-failure environment already.");
  Settings s;
  s.addr = node_addr();
  if (s.addr.size() != 25)
    return fail(FC_ERR_CANNOT_ESTABLISH, "No network address is known for this node.");
  s.pname = pname;
  s.pid = std::to_string(proc);
  int result = 0;
  std::string ancestor;
  if (env == 1 && std::getenv("FFDCSTACK")) {
    struct stat st;
    const char *p = std::getenv("FFDCSTACK");
    // lstat does not follow links, so a symbolic link, like a missing file, counts as no ancestor
    // stack.
    if (*p && lstat(p, &st) == 0 && S_ISREG(st.st_mode)) ancestor = p;
  }
  if (mode == FC_ENV_CREATE_STACK) {
    if (!ancestor.empty()) {
      s.stack = ancestor;
    } else {
      int rc = create_stack(pname, proc, &s.stack);
      if (rc != 0) return rc;
    }
  } else if (mode == FC_ENV_INHERIT_STACK) {
    if (!ancestor.empty())
      s.stack = ancestor;
    else
      result = 1;
  }
  int rc = hand_over(s, to_shell);
  if (rc != 0) {
    // A stack made for this call is of no use to anyone now.
    if (mode == FC_ENV_CREATE_STACK && ancestor.empty() && !s.stack.empty()) unlink(s.stack.c_str());
    return rc;
  }
  cu_set_no_error_1();
  return result;
}

bool print_fid(const char *fid, int form) {
  if (!fc_eid_text_ok(fid)) {
    fail(FC_ERR_INVALID_FID, "The FFDC Error Identifier is not valid.");
    return false;
  }
  if (form == 0)
    std::printf("%s\n", fid);
  else
    std::printf("2615-000 %s\n", fid);
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace vn::ffdc

using namespace vn::ffdc;

extern "C" {

// The result 1 of establish, no stack to inherit, becomes success here; fc_init_main_1 passes it
// on to its caller.
int fc_init_1(int mode) {
  int rc = establish(mode, program_invocation_short_name, static_cast<int>(getpid()), 0);
  return rc == 1 ? 0 : rc;
}

int fc_init_main_1(int mode, const char *proc_name, int parent_pid, int to_shell) {
  // Without a given id the environment is recorded for the parent process, because the settings
  // have to serve the shell after this command has ended.
  int proc = parent_pid > 0 ? parent_pid : static_cast<int>(getppid());
  std::string pname = proc_name && *proc_name ? proc_name : command_of(proc);
  return establish(mode, pname, proc, to_shell);
}

// An environment inherited from another process does not count: FFDCPID has to equal pid.
int fc_test_stack_main_1(int pid) {
  int env = inherited_env();
  if (env < 0) return fail(FC_ERR_ENV_CORRUPT, "The first-failure environment is corrupted.");
  if (env == 0 || std::atoi(std::getenv("FFDCPID")) != pid)
    return fail(FC_ERR_NO_ENV, "No first-failure environment was established by this process.");
  cu_set_no_error_1();
  return 0;
}

int fc_display_fid_1(const char *fid) { return print_fid(fid, 1) ? 0 : FC_ERR_INVALID_FID; }

int fc_display_fid_main_1(const char *fid, int form) {
  return print_fid(fid, form) ? 0 : FC_ERR_INVALID_FID;
}

}  // extern "C"
