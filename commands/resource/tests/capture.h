// Captures what a call writes to standard output or standard error.
#ifndef VQCLI_TESTS_CAPTURE_H
#define VQCLI_TESTS_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "vqcli.h"

inline std::string capture_fd(int fd, const std::function<void()> &fn) {
  fflush(stdout);
  fflush(stderr);
  FILE *t = tmpfile();
  int saved = dup(fd);
  dup2(fileno(t), fd);
  fn();
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  rewind(t);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, t)) > 0) out.append(buf, n);
  fclose(t);
  return out;
}
inline std::string err_of(const std::function<void()> &fn) { return capture_fd(2, fn); }
inline std::string out_of(const std::function<void()> &fn) { return capture_fd(1, fn); }

// What a writer of a FILE* writes.
inline std::string written(const std::function<void(FILE *)> &fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Each test starts from the settings of a new command process.
struct Fresh {
  Fresh() {
    vqcli_reset_state();
    vqcli_set_progname("kvqlist-api");
  }
  ~Fresh() { vqcli_reset_state(); }
};

#endif
