/*
 * Builds run-root paths by joining the trimmed VN_ROOT value and a fixed path. The C functions
 * wrap root_path and treat a null `fixed` as empty.
 */
#include "vn/root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

extern "C" const char *vn_root_prefix(void) {
  const char *r = std::getenv("VN_ROOT");
  return r ? r : "";
}

namespace {
// The prefix without trailing slashes, so "VN_ROOT=/tmp/x/" does not double them.
std::string_view trimmed_prefix() {
  std::string_view p = vn_root_prefix();
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above keeps a last slash, so a root of "/" counts as no prefix.
  if (p == "/") return {};
  return p;
}
}  // namespace

namespace vn {
std::string root_path(std::string_view fixed) {
  std::string out(trimmed_prefix());
  if (!out.empty() && !fixed.empty() && fixed.front() != '/') out.push_back('/');
  out.append(fixed);
  return out;
}
}  // namespace vn

extern "C" char *vn_root_path(const char *fixed, char *buf, size_t len) {
  if (!buf || len == 0) return nullptr;
  std::string p = vn::root_path(fixed ? fixed : "");
  // The terminating zero must fit too: a 7-character path needs len 8.
  if (p.size() + 1 > len) {
    buf[0] = '\0';
    return nullptr;
  }
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}

extern "C" int vn_root_mkdirs(const char *fixed, unsigned int mode) {
  std::string p = vn::root_path(fixed ? fixed : "");
  if (p.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Starting at 1 skips the leading slash. "/a/b" creates "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    }
  }
  // EEXIST also arises when a plain file has the name, so the final path is checked to be a
  // directory.
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}
