#include "vn/hba_cmd.h"

#include <cstdlib>
#include <cstring>

#include "vn/root.h"

namespace hbacmd {

int read_cfg(Config& cfg) {
  cfg = Config{};
  cfg.file = cfg_fname();
  return 21;
}

std::string cfg_fname() {
  const char* env = getenv("VN_CAS_CONFIG");
  if (env && *env) return env;
  return vn::root_path("/var/vn/cfg/vnguardd.cfg");
}

int method_code(const char* name) {
  if (!name) return 0;
  size_t n = strnlen(name, 4097);
  if (n == 0 || n > 4096) return 0;
  std::string l;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return 0;
    l += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  if (l == "rsa512") return 8193;
  if (l == "rsa1024") return 8194;
  return 0;
}

const char* method_name(int code) { return code == 8193 ? "rsa512" : code == 8194 ? "rsa1024" : nullptr; }

int set_path_env(const char* name, const std::string& path) {
  std::string text = std::string(name) + "=" + path;
  if (text.size() > 4096) text.resize(4096);
  // putenv keeps the text: it stays allocated for the life of the process.
  char* keep = strdup(text.c_str());
  if (!keep) return 6;
  return putenv(keep) == 0 ? 0 : 6;
}

std::string dir_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

}  // namespace hbacmd
