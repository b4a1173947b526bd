// A response command for the tests: appends one record of what it was given (the monotonic
// clock first thing, its user, arguments and environment) to the file named by its first
// argument, then says "probe-out" on standard output.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc < 2) return 2;
  std::string rec = "mono=" + std::to_string(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) + "\n";
  rec += "uid=" + std::to_string(getuid()) + "\n";
  for (int i = 2; i < argc; ++i) rec += std::string("arg=") + argv[i] + "\n";
  for (char** e = environ; *e; ++e) rec += std::string("env=") + *e + "\n";
  rec += "end\n";
  int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  ssize_t n = write(fd, rec.data(), rec.size());
  close(fd);
  printf("probe-out\n");
  return n == ssize_t(rec.size()) ? 0 : 4;
}
