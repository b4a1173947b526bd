// regrawdump: prints every record of a table file with its fields and bytes, without the
// registry library. Reads the file in this machine's byte order; never reads outside it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "regrawdump_walk.h"


int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage:   %s table_file_name\n", argv[0]);
    std::printf("Example: %s /var/vn/IW/registry/local_tree/ZRQ,Association,Resources\n", argv[0]);
    return 255;
  }
  int fd = ::open(argv[1], O_RDWR);
  if (fd < 0) {
    std::perror("open");
    return 255;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    std::perror("lseek");
    return 255;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::perror("malloc");
    return 255;
  }
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the file shrank under us
      std::perror("read");
      return 255;
    }
    got += static_cast<size_t>(r);
  }
  return regraw::dump_records(buf.data(), buf.size());
}
