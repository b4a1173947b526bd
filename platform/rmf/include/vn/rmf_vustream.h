// The version-update object's two formats: the change stream "VUCS" (format 1), which carries a
// queue of changes between nodes of either byte order, and the versions blob "VUVS". Every
// integer is in the writer's order, told by the order word; a reader swaps when it reads
// 0x04030201 and refuses any other value. The readers take nothing on trust: lengths, counts,
// types, padding and the CRC are checked before anything is handed out.
#ifndef VN_RMF_VUSTREAM_H
#define VN_RMF_VUSTREAM_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_types.h"
#include "vn/rmf_values.h"

namespace vorn_rmf::core::vu {

// Record types.
enum : uint16_t { kClass = 1, kAdd = 2, kChg = 3, kDel = 4, kFile = 5, kReset = 6, kVersion = 7 };
// Stream flags.
enum : uint16_t { kFull = 0x1, kBuilt = 0x2 };
constexpr uint32_t kOrderWord = 0x01020304;
constexpr uint32_t kHeadLen = 64;

// One change. Values and options are deep copies in `room` (shared by copies of the record).
struct Record {
  uint16_t type = 0;
  uint32_t obj = 0;
  vn_resource_handle_t handle{};
  std::vector<rm_attribute_value> values;
  vn_structured_data_t* opts = nullptr;
  std::shared_ptr<uint8_t[]> room;
  uint32_t mode = 0;                 // kFile
  std::shared_ptr<std::vector<uint8_t>> bytes;  // kFile: the new content
  uint64_t version = 0;              // kVersion
};

// Copies values and options into r.values, r.opts and r.room. Throws RMOperError for a value
// that cannot be copied.
void copy_values(Record& r, const rm_attribute_value* v, uint32_t n, const vn_structured_data_t* opts);

struct Stream {
  uint16_t flags = 0;
  uint64_t base = 0, target = 0;
  uint32_t cluster[4] = {0, 0, 0, 0};
  uint32_t active = 0;
  uint32_t crc = 0;  // as read (reader), or of the bytes written (writer)
  std::vector<Record> records;
};

// CRC-32 (IEEE 802.3) of the bytes, continued from `crc` (0 to start).
uint32_t crc32(std::span<const uint8_t> b, uint32_t crc = 0);

// The bytes of a stream (flags, versions, cluster and active version as given; sequence numbers
// in record order).
std::vector<uint8_t> write_stream(const Stream& s, vn::Order order = vn::host_order());
// Reads a whole stream, optionally led by a 4-byte length word of the rest. "" when it is
// sound (then `out` holds it), else what is wrong (and `out` is unspecified). `at` gets where
// the stream starts in `in` (0, or 4 after a length word).
std::string read_stream(std::span<const uint8_t> in, Stream& out, size_t* at = nullptr);

struct ObjVersion {
  uint32_t type = 0, id = 0;
  uint64_t version = 0;
};
struct Versions {
  uint64_t committed = 0;
  uint32_t cluster[4] = {0, 0, 0, 0};
  uint32_t active = 0;
  std::vector<ObjVersion> objs;
};
std::vector<uint8_t> write_versions(const Versions& v, vn::Order order = vn::host_order());
std::string read_versions(std::span<const uint8_t> in, Versions& out);

}  // namespace vorn_rmf::core::vu

#endif
