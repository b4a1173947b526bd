// The sensor command's output syntax: keyword=value pairs that become the sensor's dynamic
// values. The parser only reads; the sensor decides what changes (gauge_values.h).
#ifndef VN_GAUGE_OUTPUT_H
#define VN_GAUGE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gauge {

// Ids of the dynamic resource attributes; kSavedDataKw only names an output keyword.
enum DynId : int32_t {
  kConfigChanged, kExitValue, kString, kInt32, kUint32, kInt64, kUint64, kFloat32, kFloat64, kQuantum, kSD,
  kTimeCommandRun, kErrorMessage, kSavedDataKw, kNumDyn = 13
};

// What one output gave. `found` has bit (1 << id) for each value found; text values are
// positions in the examined text.
struct SensorOutput {
  uint16_t found = 0;
  int keywords = 0;
  int32_t int32 = 0;
  uint32_t uint32 = 0;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  float float32 = 0;
  double float64 = 0;
  size_t stringStart = 0, stringLen = 0;
  size_t savedStart = 0, savedLen = 0;
  bool has(int32_t id) const { return (found >> id) & 1; }
};

// Keywords and numbers longer than this are refused.
constexpr size_t kMaxToken = 31;

// Parses `out` (up to its first zero byte). Output that breaks the syntax is no error: then,
// as when no keyword was recognised, the whole examined text is the String value.
SensorOutput parse_sensor_output(std::string_view out);

}  // namespace gauge

#endif
