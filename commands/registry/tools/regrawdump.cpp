// regrawdump: prints every record of a table file with its fields and bytes, without the
// registry library. Reads the file in this machine's byte order; never reads outside it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) { return vn::load_u32(b.data() + off, vn::host_order()); }

int damaged(const char* what, size_t off, uint32_t len) {
  std::printf("%s at off(0x%.8zx/%zu) len(%u)\n", what, off, off, len);
  std::printf("quitting....\n");
  return 255;
}

}  // namespace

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
  unsigned meta = 0, rows = 0, dels = 0, unused = 0, commits = 0;
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < SR_REC_HEADER_LEN) return damaged("record header cut off", off, 0);
    uint32_t len = u32_at(buf, off);
    int32_t type = static_cast<int32_t>(u32_at(buf, off + 8));
    if (len < SR_REC_HEADER_LEN || len > buf.size() - off) return damaged("record length not valid", off, len);
    const char* kind = nullptr;
    size_t need = SR_REC_HEADER_LEN;
    switch (type) {
      case SR_REC_UNUSED: kind = "unused record"; break;
      case SR_REC_METADATA: kind = "metadata record"; need = SR_META_FIXED_LEN; break;
      case SR_REC_ROW: kind = "row record"; need = SR_ROW_FIXED_LEN; break;
      case SR_REC_DELETE: kind = "delete record"; need = SR_DELETE_FIXED_LEN; break;
      case SR_REC_COMMIT: kind = "commit record"; need = SR_COMMIT_LEN; break;
      default:
        std::printf("encountered invalid record type: %d\n", type);
        std::printf("quitting....\n");
        return 255;
    }
    if (len < need) return damaged("record shorter than its fields", off, len);
    std::printf("%s off(0x%.8zx/%zu) len(%u) ", kind, off, off, len);
    switch (type) {
      case SR_REC_UNUSED:
        std::printf("\n");
        ++unused;
        break;
      case SR_REC_METADATA:
        std::printf("end(%u) ver(%u) cols(%u) vcols(%u)\n", u32_at(buf, off + 12), u32_at(buf, off + 16),
                    u32_at(buf, off + 20), u32_at(buf, off + 24));
        ++meta;
        break;
      case SR_REC_ROW:
        std::printf("rep(%u)\n", u32_at(buf, off + 12));
        ++rows;
        break;
      case SR_REC_DELETE: {
        uint32_t total = u32_at(buf, off + 12);
        std::printf("total(%u) offsets(", total);
        // Only the offsets the record really holds.
        uint32_t fit = (len - SR_DELETE_FIXED_LEN) / 4;
        for (uint32_t i = 0; i < total && i < fit; ++i)
          std::printf(i ? " %u" : "%u", u32_at(buf, off + SR_DELETE_FIXED_LEN + 4 * size_t{i}));
        std::printf(")\n");
        if (total > fit) return damaged("delete record count exceeds the record", off, len);
        ++dels;
        break;
      }
      case SR_REC_COMMIT:
        std::printf("cml(%u) tcc(%llu)\n", u32_at(buf, off + 12),
                    static_cast<unsigned long long>(vn::load_u64(buf.data() + off + 16, vn::host_order())));
        ++commits;
        break;
    }
    for (uint32_t i = 0; i < len; ++i) {
      std::printf("%.2x", buf[off + i]);
      if ((i + 1) % 32 == 0)
        std::printf("\n");
      else if ((i + 1) % 4 == 0)
        std::printf(" ");
    }
    std::printf("\n\n");
    off += len;
  }
  std::printf("total_metadata_records(%u)\n", meta);
  std::printf("total_row_records(%u)\n", rows);
  std::printf("total_delete_records(%u)\n", dels);
  std::printf("total_unused_records(%u)\n", unused);
  std::printf("total_commit_records(%u)\n", commits);
  return 0;
}
