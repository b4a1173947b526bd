// Writes to standard error each descriptor above 2 it was started with; exits with their count.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main() {
  int n = 0;
  for (int fd = 3; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) {
      std::fprintf(stderr, "fd %d\n", fd);
      ++n;
    }
  return n;
}
