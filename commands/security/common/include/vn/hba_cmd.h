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
#include <stdint.h>
#include <stdio.h>

#include "vn/vnhas_cmd_msg.h"

namespace hbacmd {

// The command's catalogue and name, and its two printers: a report line on standard output,
// an error on standard error.
struct Printer {
  nl_catd cat = nullptr;
  const char* cmd = "";
  template <class... A>
  void out(int row, A... a) const {
    fflush(stdout);
    vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_REPORT, row, a...);
    fflush(stdout);
  }
  template <class... A>
  void err(int row, A... a) const {
    vnhas_cmd_print_error(cat, cmd, row, a...);
  }
};

// The key types of typed keys: name, code and the two description lines.
struct KeyType {
  const char* name;
  uint32_t code;
  const char* digest;
  const char* cipher;
};
extern const KeyType kKeyTypes[6];
// By name, without regard to case (rows `first` to `last` of the table); null when unknown.
const KeyType* key_type(const char* name, int first = 0, int last = 5);
const KeyType* key_type(uint32_t code);

// -h, -m and -s of the diagnostic commands: the purpose with the syntax or the description,
// or the summary line, on standard output.
void info_option(nl_catd cat, const char* cmd, char which, int purpose, int syntax, int description, int summary);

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
