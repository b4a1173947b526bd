// reg_filescan: checks the record sequence of a table file under the writers' exclusive lock and
// finishes a commit cut short (a trailing unused record becomes the commit record). Prints
// nothing; the result is the exit status.
//
// Statuses above 255 cannot reach a shell whole; they are given as the low byte the shell
// would see anyway: 272 -> 16, 282 -> 26, 291 -> 35, 297 -> 41 (exit_status below).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "reg_filescan_walk.h"

namespace {

using namespace regscan;

int exit_status(int s) { return s & 0xff; }

int scan(int argc, char** argv) {
  if (argc < 2) return kNoName;
  bool check_only = argc > 2;
  int fd = ::open(argv[1], O_RDWR);
  if (fd < 0) return kOpen;
  if (::lseek(fd, 0, SEEK_SET) < 0) return kLock;
  while (::lockf(fd, F_LOCK, 0) != 0) {
    if (errno != EINTR) return kLock;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return kSeekEnd;
  if (::lseek(fd, 0, SEEK_SET) < 0) return kSeekStart;
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kRead;
    got += static_cast<size_t>(r);
  }
  Walk walk = walk_records(buf.data(), buf.size());
  if (walk.status != kOk || !walk.repair || check_only) return walk.status;
  if (::lseek(fd, static_cast<off_t>(walk.repair_off + SR_REC_TYPE_OFF), SEEK_SET) < 0) return kRepairSeek;
  const vn::Order o = vn::host_order();
  uint8_t b[4];
  vn::store_u32(b, static_cast<uint32_t>(SR_REC_COMMIT), o);
  ssize_t w;
  do {
    w = ::write(fd, b, sizeof b);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(sizeof b)) return kRepairWrite;
  if (::fdatasync(fd) != 0) return kRepairFlush;
  return kOk;
}

}  // namespace

int main(int argc, char** argv) { return exit_status(scan(argc, argv)); }
