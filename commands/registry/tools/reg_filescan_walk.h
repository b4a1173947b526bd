// The record walk of reg_filescan over a table file's bytes, apart from the file handling so
// that it can be tried on any bytes.
#ifndef VN_REG_FILESCAN_WALK_H
#define VN_REG_FILESCAN_WALK_H

#include <cstddef>
#include <cstdint>

#include "vn/bytes.h"
#include "vn/sr_format.h"

namespace regscan {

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

struct Walk {
  int status;         // kOk when the file ends with a commit or can be given one
  bool repair;        // the last record is an unused one that becomes the commit record
  size_t repair_off;  // its offset
};

inline Walk walk_records(const uint8_t* data, size_t size) {
  const vn::Reader file(data, size, vn::host_order());
  size_t off = 0, last_off = 0;
  int32_t last_type = 0;
  uint32_t last_len = 0;
  bool any = false;
  while (off < size) {
    uint32_t len, type_word;
    if (size - off < SR_REC_HEADER_LEN || !file.peek_at(off, len) || !file.peek_at(off + SR_REC_TYPE_OFF, type_word))
      return {kBadRecord, false, 0};
    int32_t type = static_cast<int32_t>(type_word);
    if (len < SR_REC_HEADER_LEN || len > size - off) return {kBadRecord, false, 0};
    switch (type) {
      case SR_REC_METADATA: {
        uint32_t version;
        if (len < 20 || !file.peek_at(off + 16, version)) return {kBadRecord, false, 0};
        if (version != SR_LAYOUT_VERSION) return {kVersion, false, 0};
        break;
      }
      case SR_REC_COMMIT:
        return {kOk, false, 0};
      case SR_REC_UNUSED:
      case SR_REC_ROW:
      case SR_REC_DELETE:
        break;
      default:
        return {kBadRecord, false, 0};
    }
    any = true;
    last_off = off;
    last_type = type;
    last_len = len;
    off += len;
  }
  // A commit record needs its 24 bytes; a shorter unused record cannot become one.
  if (!any || last_type != SR_REC_UNUSED || last_len < SR_COMMIT_LEN) return {kNoCommit, false, 0};
  return {kOk, true, last_off};
}

}  // namespace regscan

#endif
