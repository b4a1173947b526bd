// vnaccesscheck: checks an ACL file line by line, optionally shows each entry and writes the
// file's ".cacl" cache. Everything it prints goes to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl_internal.h"
#include "vn/cu_error.h"

namespace {

void print_record() { acl_print_record(stderr); }

// A warning: printed at once, the exit code untouched.
void warn(int row, const char *arg = nullptr) {
  if (arg) acl_fail(1, row, arg);
  else acl_fail(1, row);
  print_record();
}

void print_text(int row) { std::fputs(vnsec_msg_text(row), stderr); }

struct Options {
  bool c = false, h = false, s = false, S = false, v = false;
  const char *file = nullptr, *user = nullptr, *t = nullptr;
};

// The file's owner and mode as -u asks.
bool owned_by(const struct stat &st, uid_t uid) { return st.st_uid == uid && !(st.st_mode & 022); }

int check(const Options &o) {
  std::string path;
  uid_t uid;
  int rc = sec__get_aclfname(o.file, o.user, &path, &uid);
  if (rc) {
    print_record();
    return rc;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    acl_fail(SEC_ACL_E_NAME, VNSEC_M_ACL(168), path.c_str(), errno);
    print_record();
    return SEC_ACL_E_NAME;
  }
  if (o.user && !owned_by(st, uid)) {
    acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(169), path.c_str(), o.user);
    print_record();
    return SEC_ACL_E_PERM;
  }
  // Never blocks on a special file swapped in after the test; the checks then hold for what
  // was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(170), path.c_str(), errno);
    print_record();
    return SEC_ACL_E_FILE;
  }
  struct stat fst;
  if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    acl_fail(SEC_ACL_E_NAME, VNSEC_M_ACL(168), path.c_str(), errno);
    print_record();
    ::close(fd);
    return SEC_ACL_E_NAME;
  }
  if (o.user && !owned_by(fst, uid)) {
    acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(169), path.c_str(), o.user);
    print_record();
    ::close(fd);
    return SEC_ACL_E_PERM;
  }
  char *text = nullptr;
  size_t n = 0;
  rc = acl__read_acl_file(path.c_str(), fd, &text, &n);
  ::close(fd);
  if (rc) {
    print_record();
    return rc;
  }
  if (n == 0) {
    if (o.v) warn(VNSEC_M_ACL(171), path.c_str());
    return 0;
  }

  // With -c every error is shown and the check goes on, unless memory ran out.
  acl__trees trees;
  uint32_t entries = 0;
  rc = 0;
  int first_error = acl_compile_lines(
      text, n, nullptr, &trees, &entries,
      [&](const sec_acle_desc &a) {
        if (o.v) sec__dump_acle(&a, nullptr, "");
      },
      [&](int code) {
        print_record();
        rc = code;
        return o.c && code != SEC_ACL_E_NOMEM;
      });
  if (o.s) {
    if (first_error) {
      if (rc != SEC_ACL_E_NOMEM) warn(VNSEC_M_ACL(176));
    } else {
      sec_acl_buffer_desc acl{0, nullptr};
      rc = sec__acltrees_to_acl(trees.trees.data(), trees.trees.size(), &acl);
      if (!rc) rc = sec__cache_aclbuffer(path.c_str(), &acl, 1);
      if (rc == 1) rc = 0;
      if (rc) print_record();
      std::free(acl.value);
      if (rc) first_error = rc;
    }
  }
  std::free(text);
  // With -c every error was shown; the first one is still the exit code.
  return first_error;
}

int opt_twice(bool &seen, const char *name, int &err) {
  if (seen) err = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(160), name);
  seen = true;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  Options o;
  bool seen_f = false, seen_t = false, seen_u = false;
  int err = 0;
  int ch;
  while ((ch = getopt(argc, argv, "cf:hsSt:u:v")) != -1) {
    switch (ch) {
      case 'c': opt_twice(o.c, "-c", err); break;
      case 'h': opt_twice(o.h, "-h", err); break;
      case 's': opt_twice(o.s, "-s", err); break;
      case 'S': opt_twice(o.S, "-S", err); break;
      case 'v': opt_twice(o.v, "-v", err); break;
      case 'f':
        opt_twice(seen_f, "-f", err);
        o.file = optarg;
        break;
      case 't':
        opt_twice(seen_t, "-t", err);
        o.t = optarg;
        break;
      case 'u':
        opt_twice(seen_u, "-u", err);
        o.user = optarg;
        break;
      default: err = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(161)); break;
    }
  }
  if (!err && !o.h) {
    if (!o.file) err = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(162));
  }
  if (err) {
    print_record();
    if (err == SEC_ACL_E_ARG) print_text(VNSEC_M_ACCESSCHECK_USAGE);
    return err;
  }
  if (o.h) {
    print_text(VNSEC_M_ACCESSCHECK_HELP);
    return 0;
  }
  if (o.S) {
    o.S = false;
    if (o.v) warn(VNSEC_M_ACL(163));
  }
  if (o.user && o.s) {
    o.s = false;
    warn(VNSEC_M_ACL(164));
  }
  int rc = check(o);
  return rc;
}
