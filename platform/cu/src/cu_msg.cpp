// Message catalogues: installed catalogues under the run root, found by locale name, and the
// built-in default tables that stand in when none is installed.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "vn/cu_msg.h"
#include "vn/root.h"

namespace {

// Names that come from clients and peers (locales, catalogue names in error records) must
// name a file in the catalogue folder, not elsewhere.
bool safe_name(const char *s) {
  return s && *s && *s != '.' && std::strchr(s, '/') == nullptr;
}

// The folders to try for a locale, most specific first.
std::vector<std::string> locale_dirs(const std::string &loc) {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string &d) {
    if (d.empty()) return;
    for (const std::string &x : dirs)
      if (x == d) return;
    dirs.push_back(d);
  };
  if (loc.empty() || loc == "POSIX") {
    add("C");
    return dirs;
  }
  add(loc);
  std::string s = loc.substr(0, loc.find('@'));
  add(s);
  s = s.substr(0, s.find('.'));
  add(s);
  add(s.substr(0, s.find('_')));
  return dirs;
}

}  // namespace

extern "C" {

const char *cu_mesgtbl_text_1(const char *const *tbl, size_t count, int num, const char *badid) {
  if (tbl && num >= 1 && static_cast<size_t>(num) < count && tbl[num]) return tbl[num];
  return badid;
}

nl_catd cu_catopen_1(const char *locale, const char *catname, int flag) {
  if (!safe_name(catname)) {
    errno = EINVAL;
    return (nl_catd)-1;
  }
  std::string loc;
  if (locale && *locale) {
    loc = locale;
  } else if (flag == NL_CAT_LOCALE) {
    const char *l = std::setlocale(LC_MESSAGES, nullptr);
    loc = l ? l : "C";
  } else {
    const char *l = std::getenv("LANG");
    loc = (l && *l) ? l : "C";
  }
  if (!safe_name(loc.c_str())) {
    errno = EINVAL;
    return (nl_catd)-1;
  }
  for (const std::string &dir : locale_dirs(loc)) {
    std::string path = vn::root_path(std::string(CU_MSG_CAT_DIR) + "/" + dir + "/" + catname);
    if (access(path.c_str(), R_OK) != 0) continue;
    nl_catd catd = catopen(path.c_str(), flag);
    if (catd != (nl_catd)-1) return catd;
  }
  errno = ENOENT;
  return (nl_catd)-1;
}

const char *cu_catgets_1(nl_catd catd, int set, int num, const char *dflt) {
  if (catd == (nl_catd)-1) return dflt;
  return catgets(catd, set, num, dflt);
}

}  // extern "C"
