#include "vn/hba_cmd.h"

#include "cas.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vn/root.h"

namespace hbacmd {

int read_cfg(Config& cfg) {
  cfg = Config{};
  cfg.file = cfg_fname();
  // The daemon's own reader: the same file, keywords and defaults as vnguardd.
  int rc = casd__read_cfg();
  if (rc) return rc == 6 ? 6 : 21;
  cfg.pvt = cas__hba_private_key_fname;
  cfg.pub = cas__hba_public_key_fname;
  cfg.thl = cas__hba_trusted_host_list_fname;
  cfg.method = int(cas__hba_key_generation_method);
  return 0;
}

std::string cfg_fname() { return casd__get_cfg_fname(); }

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

#include <netdb.h>
#include <unistd.h>

#include "vn/cu_sys.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace hbacmd {

bool parse_diag(nl_catd cat, const char* cmd, int argc, char** argv, const char* optstring, Diag& o) {
  int seen[128] = {};
  int c;
  std::string opts = std::string(":") + optstring;  // a missing argument is told apart
  while ((c = getopt(argc, argv, opts.c_str())) != -1) {
    if (c == '?' || c == ':') {
      vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_OPT, cmd);
      return false;
    }
    if (seen[c]++) {
      char name[3] = {'-', char(c), 0};
      vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_TWICE, cmd, name);
      return false;
    }
    if (optarg && !*optarg && strchr("elpqt", c)) {
      vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_OPT, cmd);
      return false;
    }
    switch (c) {
      case 'b': o.b = true; break;
      case 'd': o.d = true; break;
      case 'h': o.h = true; break;
      case 'm': o.m = true; break;
      case 's': o.s = true; break;
      case 'e': o.e = optarg; break;
      case 'p': o.p = optarg; break;
      case 'q': o.q = optarg; break;
      case 't': o.t = optarg; break;
      case 'l':
        if (strlen(optarg) != 1 || optarg[0] < '1' || optarg[0] > '4') {
          vnhas_cmd_print_error(cat, cmd, VNSEC_M_CMD_OPT, cmd);
          return false;
        }
        o.level = optarg[0] - '0';
        break;
    }
  }
  if (o.e && vnhas_cmd_parse_filtered_msgs(cat, cmd, o.e) != 0) return false;
  filtlist = o.e;
  if (o.level) {
    probeout = 1;
    outlevel = o.level;
    summaryout = 0;
  } else {
    summaryout = o.b;
  }
  return true;
}

const char* cmd_name(const char* argv0) {
  const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
  return slash ? slash + 1 : (argv0 ? argv0 : "");
}

int client_host(std::string& name) {
  char host[257] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return 32;
  struct hostent* he = nullptr;
  if (cu_gethostbyname_1(host, &he) != CU_HOST_OK || !he || !he->h_name) return 32;
  name.assign(he->h_name, strnlen(he->h_name, 4096));
  return 0;
}

std::string printable(const char* name) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p) {
    if (*p < 0x20 || *p == 0x7f || *p == '\\') {
      char b[5];
      snprintf(b, sizeof b, "\\x%02x", *p);
      out += b;
    } else {
      out += char(*p);
    }
  }
  return out;
}

}  // namespace hbacmd

namespace hbacmd {

const KeyType kKeyTypes[6] = {
    {"des_cbc", 0x00010101, "CBC", "DES"},           {"des_md5", 0x00010202, "MD5", "DES"},
    {"3des_md5", 0x00020203, "MD5", "3DES"},         {"aes256_md5", 0x00030204, "MD5", "AES 256-bit"},
    {"rsa512_sha", 0x00040305, "SHA", "RSA 512-bit"}, {"rsa1024_sha", 0x00050306, "SHA", "RSA 1024-bit"},
};

const KeyType* key_type(const char* name, int first, int last) {
  for (int i = first; name && i <= last; ++i)
    if (strcasecmp(kKeyTypes[i].name, name) == 0) return &kKeyTypes[i];
  return nullptr;
}

const KeyType* key_type(uint32_t code) {
  for (const KeyType& t : kKeyTypes)
    if (t.code == code) return &t;
  return nullptr;
}

void info_option(nl_catd cat, const char* cmd, char which, int purpose, int syntax, int description, int summary) {
  probeout = summaryout = 0;
  if (which == 's') {
    vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_REPORT, summary, cmd);
    return;
  }
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_REPORT, purpose, cmd);
  vnhas_cmd_print_msg(cat, cmd, VNHAS_MSG_REPORT, which == 'h' ? syntax : description, cmd);
}

}  // namespace hbacmd
