// hvshowmsg: prints a catalogue message named symbolically. The name is looked up in the
// message map file of the catalogue and set, and showmsg is run with the number, set and
// default text found there and the command's own arguments, each passed unchanged.
//
//   hvshowmsg SetName CatalogName MessageName [argument ...]
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "vn/cu_msg.h"
#include "vn/root.h"

extern char **environ;

const char *set_hv_com_hvshowmsg[] = {
    "%1$s: 2525-000 Cannot display message from script: missing arguments (%2$d).\n",
    "%1$s: 2525-001 Cannot display message from script: set name too long (%2$s).\n",
    "%1$s: 2525-002 Cannot display message from script: catalog name too long (%2$s).\n",
    "%1$s: 2525-003 Cannot display message from script: message name too long (%2$s).\n",
    "%1$s: 2525-004 Cannot display message from script: improperly formed catalog name (%2$s).\n",
    "%1$s: 2525-005 Cannot display message from script: cannot open message map file %2$s.\n",
    ("%1$s: 2525-006 Cannot display message from script: error in message map file %2$s at line "
     "%3$d.\n"),
    "%1$s: 2525-007 Cannot display message from script: cannot find message name %2$s.\n",
};

namespace {

constexpr size_t kMaxSetName = 63;
constexpr size_t kMaxCatName = 63;
constexpr size_t kMaxMsgName = 255;
constexpr size_t kMaxLine = 4094;  // characters of a map file line, without its newline

const char kShowmsg[] = "/usr/bin/showmsg";
const char kMapDir[] = "/usr/sbin/vorn/msgmaps";

nl_catd catd = (nl_catd)-1;
const char *prog = "hvshowmsg";

cu_error_arg_t str_arg(const char *s) { return {CU_ERROR_ARG_CHAR_STR, {.cu_arg_char_str = s}}; }
cu_error_arg_t int_arg(int v) { return {CU_ERROR_ARG_INT, {.cu_arg_int = v}}; }

// Prints message num (1 to 8) with the program name first, then the given arguments, and
// ends with 1. A catalogue text that does not suit the arguments gives way to the default.
[[noreturn]] void fail(int num, std::vector<cu_error_arg_t> args) {
  args.insert(args.begin(), str_arg(prog));
  const size_t n = sizeof(set_hv_com_hvshowmsg) / sizeof(set_hv_com_hvshowmsg[0]);
  char *text = nullptr;
  if (num < 1 || static_cast<size_t>(num) > n) {
    std::fprintf(stderr,
                 "getmsg_hv_com_hvshowmsg: Bad msg index(%d) for msg cat hv_com set hvshowmsg.",
                 num);
    std::exit(1);
  }
  const char *dflt = set_hv_com_hvshowmsg[num - 1];
  const char *t = cu_catgets_1(catd, 1, num, dflt);
  uint32_t cnt = static_cast<uint32_t>(args.size());
  if (cu_fmt_args_1(t, args.data(), cnt, &text) != CU_FMT_OK &&
      cu_fmt_args_1(dflt, args.data(), cnt, &text) != CU_FMT_OK)
    text = nullptr;
  std::fputs(text ? text : dflt, stderr);
  std::free(text);
  if (catd != (nl_catd)-1) catclose(catd);
  std::exit(1);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

struct MapEntry {
  std::string name, number, set, text;
};

// Splits a map line into its four fields; false when it has fewer.
bool split(const std::string &line, MapEntry &e) {
  size_t i = 0;
  std::string *fields[3] = {&e.name, &e.number, &e.set};
  for (std::string *f : fields) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i == start) return false;
    f->assign(line, start, i - start);
  }
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return false;
  e.text = line.substr(i);
  if (e.text.size() >= 2 && e.text.front() == '"' && e.text.back() == '"')
    e.text = e.text.substr(1, e.text.size() - 2);
  return true;
}

// Reads one line of at most kMaxLine characters. Returns 1 for a line, 0 at the end, -1 for
// a longer line.
int read_line(FILE *f, std::string &line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    if (line.size() == kMaxLine) return -1;
    line += static_cast<char>(c);
  }
  if (c == EOF && line.empty()) return 0;
  return 1;
}

int run_showmsg(const MapEntry &e, int argc, char **argv, int first) {
  std::string path = vn::root_path(kShowmsg);
  std::vector<std::string> args = {path, "-s", e.set, argv[2], e.number, e.text};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char *> av;
  for (std::string &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, av.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", prog, path.c_str(), std::strerror(rc));
    return 1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  if (argc > 0 && argv[0]) {
    const char *slash = std::strrchr(argv[0], '/');
    prog = slash ? slash + 1 : argv[0];
  }
  catd = cu_catopen_1(nullptr, "hv_com.cat", NL_CAT_LOCALE);

  if (argc - 1 < 3) fail(1, {int_arg(argc - 1)});
  const char *setname = argv[1];
  const char *catname = argv[2];
  const char *msgname = argv[3];
  if (std::strlen(setname) > kMaxSetName) fail(2, {str_arg(setname)});
  if (std::strlen(catname) > kMaxCatName) fail(3, {str_arg(catname)});
  if (std::strlen(msgname) > kMaxMsgName) fail(4, {str_arg(msgname)});
  const char *dot = std::strrchr(catname, '.');
  if (!dot) fail(5, {str_arg(catname)});

  const char *dir_env = std::getenv("MSGMAPPATH");
  std::string dir = dir_env ? dir_env : vn::root_path(kMapDir);
  std::string path = dir + "/" + std::string(catname, dot) + "." + setname + ".map";
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) fail(6, {str_arg(path.c_str())});

  std::string line;
  MapEntry e;
  for (int lineno = 1;; ++lineno) {
    int rc = read_line(f, line);
    if (rc == 0) break;
    if (rc < 0 || !split(line, e)) fail(7, {str_arg(path.c_str()), int_arg(lineno)});
    if (e.name == msgname) {
      std::fclose(f);
      int rc = run_showmsg(e, argc, argv, 4);
      if (catd != (nl_catd)-1) catclose(catd);
      return rc;
    }
  }
  std::fclose(f);
  fail(8, {str_arg(msgname)});
}
