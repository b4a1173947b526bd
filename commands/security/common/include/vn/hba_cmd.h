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
