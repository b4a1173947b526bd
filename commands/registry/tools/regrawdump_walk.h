// The record walk of regrawdump over a table file's bytes, apart from the file handling so
// that it can be tried on any bytes. Prints each record to stdout; 0, or 255 at the first
// damaged record.
#ifndef VN_REGRAWDUMP_WALK_H
#define VN_REGRAWDUMP_WALK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace regraw {

// Returns 255 so that the walk can report and stop in one statement. The walk passes a length of 0
// when the header is cut off, since none was read.
inline int damaged(const char* what, size_t off, uint32_t len) {
  std::printf("%s at off(0x%.8zx/%zu) len(%u)\n", what, off, off, len);
  std::printf("quitting....\n");
  return 255;
}

// Records lie back to back, so each length gives the next offset. The totals appear only when the
// walk ends exactly at the size; empty input prints zero totals and returns 0.
inline int dump_records(const uint8_t* data, size_t size) {
  const vn::Reader file(data, size, vn::host_order());
  // Every offset asked for lies in a record already checked against the file.
  auto u32_at = [&](size_t off) {
    uint32_t v = 0;
    file.peek_at(off, v);
    return v;
  };
  auto u64_at = [&](size_t off) {
    uint64_t v = 0;
    file.peek_at(off, v);
    return v;
  };
  unsigned meta = 0, rows = 0, dels = 0, unused = 0, commits = 0;
  size_t off = 0;
  while (off < size) {
    // The subtraction cannot wrap because the loop holds off below size. This must come before the
    // length and type are read.
    if (size - off < SR_REC_HEADER_LEN) return damaged("record header cut off", off, 0);
    uint32_t len = u32_at(off);
    int32_t type = static_cast<int32_t>(u32_at(off + 8));
    // The lower bound keeps a length of 0 from looping forever; the upper bound keeps the byte
    // dump inside the data. With 20 bytes left, 20 can pass and 21 is refused.
    if (len < SR_REC_HEADER_LEN || len > size - off) return damaged("record length not valid", off, len);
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
    // Must precede the second switch, which reads the fixed fields that this length covers.
    if (len < need) return damaged("record shorter than its fields", off, len);
    std::printf("%s off(0x%.8zx/%zu) len(%u) ", kind, off, off, len);
    switch (type) {
      case SR_REC_UNUSED:
        std::printf("\n");
        ++unused;
        break;
      case SR_REC_METADATA:
        std::printf("end(%u) ver(%u) cols(%u) vcols(%u)\n", u32_at(off + 12), u32_at(off + 16),
                    u32_at(off + 20), u32_at(off + 24));
        ++meta;
        break;
      case SR_REC_ROW:
        std::printf("rep(%u)\n", u32_at(off + 12));
        ++rows;
        break;
      case SR_REC_DELETE: {
        uint32_t total = u32_at(off + 12);
        std::printf("total(%u) offsets(", total);
        // Only the offsets the record really holds.
        uint32_t fit = (len - SR_DELETE_FIXED_LEN) / 4;
        // With 10 bytes after the fixed part, fit is 2, so a total of 3 prints two offsets and
        // then ends the walk below.
        for (uint32_t i = 0; i < total && i < fit; ++i)
          std::printf(i ? " %u" : "%u", u32_at(off + SR_DELETE_FIXED_LEN + 4 * size_t{i}));
        std::printf(")\n");
        if (total > fit) return damaged("delete record count exceeds the record", off, len);
        ++dels;
        break;
      }
      case SR_REC_COMMIT:
        std::printf("cml(%u) tcc(%llu)\n", u32_at(off + 12),
                    static_cast<unsigned long long>(u64_at(off + 16)));
        ++commits;
        break;
    }
    // Groups of four bytes, 32 to a line. The test for 32 comes first because its multiples are
    // also multiples of 4.
    for (uint32_t i = 0; i < len; ++i) {
      std::printf("%.2x", data[off + i]);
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

}  // namespace regraw

#endif
