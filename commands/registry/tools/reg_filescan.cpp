// reg_filescan: checks the record sequence of a table file under the writers' exclusive lock and
// finishes a commit cut short (a trailing unused record becomes the commit record). Prints
// nothing; the result is the exit status.
//
// Statuses above 255 cannot reach a shell whole; they are given as the low byte the shell
// would see anyway: 272 -> 16, 282 -> 26, 291 -> 35, 297 -> 41 (kExit below).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace {

enum Status {
  kOk = 0,
  kNoName = 128,
  kOpen = 137,
  kLock = 146,
  kSeekEnd = 155,
  kSeekStart = 164,
  kMemory = 173,
  kRead = 182,
  kVersion = 221,
  kBadRecord = 242,  // a type outside the five, or a length that leaves its record or the file
  kRepairSeek = 272,
  kRepairWrite = 282,
  kRepairFlush = 291,
  kNoCommit = 297
};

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
  const vn::Order o = vn::host_order();
  size_t off = 0, last_off = 0;
  int32_t last_type = 0;
  uint32_t last_len = 0;
  bool any = false;
  while (off < buf.size()) {
    if (buf.size() - off < SR_REC_HEADER_LEN) return kBadRecord;
    uint32_t len = vn::load_u32(buf.data() + off, o);
    int32_t type = static_cast<int32_t>(vn::load_u32(buf.data() + off + 8, o));
    if (len < SR_REC_HEADER_LEN || len > buf.size() - off) return kBadRecord;
    switch (type) {
      case SR_REC_METADATA:
        if (len < 20) return kBadRecord;
        if (vn::load_u32(buf.data() + off + 16, o) != SR_LAYOUT_VERSION) return kVersion;
        break;
      case SR_REC_COMMIT:
        return kOk;
      case SR_REC_UNUSED:
      case SR_REC_ROW:
      case SR_REC_DELETE:
        break;
      default:
        return kBadRecord;
    }
    any = true;
    last_off = off;
    last_type = type;
    last_len = len;
    off += len;
  }
  // A commit record needs its 24 bytes; a shorter unused record cannot become one.
  if (!any || last_type != SR_REC_UNUSED || last_len < SR_COMMIT_LEN) return kNoCommit;
  if (check_only) return kOk;
  if (::lseek(fd, static_cast<off_t>(last_off + SR_REC_TYPE_OFF), SEEK_SET) < 0) return kRepairSeek;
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
