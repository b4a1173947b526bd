// What the host-authentication commands share: the authentication daemon's configuration as
// they use it, method names, paths handed to the services through the environment.
#ifndef VN_HBA_CMD_H
#define VN_HBA_CMD_H

#include <string>

namespace hbacmd {

struct Config {
  std::string file;  // the configuration file's path
  std::string pvt, pub, thl;  // configured key files and list ("" when not set)
  int method = 8194;
};

// Reads the daemon's configuration: 0, 6 out of memory, 21 missing or unreadable.
int read_cfg(Config& cfg);
// The configuration file's path as the daemon names it.
std::string cfg_fname();

// A method name: letters and digits only (at most 4096), compared lower-cased with "rsa512"
// and "rsa1024". 8193, 8194, or 0 when not valid.
int method_code(const char* name);
const char* method_name(int code);

// Sets NAME=path (cut to 4096 characters) for the life of the process: 0, or 6.
int set_path_env(const char* name, const std::string& path);

std::string dir_of(const std::string& path);

}  // namespace hbacmd

#endif

#include <nl_types.h>

namespace hbacmd {

// Options of the diagnostic commands (-b -d -e -h -l -m -s, and -p -q -t where the option
// string has them), parsed into the printing settings (probeout, outlevel, summaryout,
// filtlist). A usage error prints its message and gives false.
struct Diag {
  bool b = false, d = false, h = false, m = false, s = false;
  const char *e = nullptr, *p = nullptr, *q = nullptr, *t = nullptr;
  int level = 0;
};
bool parse_diag(nl_catd cat, const char* cmd, int argc, char** argv, const char* optstring, Diag& o);

// The command's name: the last component of its path.
const char* cmd_name(const char* argv0);

// The local host's name as the authentication daemon resolves it (gethostname, then its
// official name): 0, or 32 when it cannot be read or resolved.
int client_host(std::string& name);

// A name with control bytes shown as \xNN (names from the resolver are not trusted).
std::string printable(const char* name);

}  // namespace hbacmd
