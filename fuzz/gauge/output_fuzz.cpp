// Sensor command output as it comes: every position stays inside the text, a failure leaves
// the whole text as String, and the values update applies without reading outside it.
#include <cstdint>
#include <string_view>

#include "vn/gauge_output.h"
#include "vn/gauge_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  std::string_view text = out.substr(0, std::min(out.size(), out.find('\0')));
  gauge::SensorOutput o = gauge::parse_sensor_output(out);
  if (o.stringStart + o.stringLen > text.size() || o.savedStart + o.savedLen > text.size()) __builtin_trap();
  if (o.keywords == 0 && (o.found != (1u << gauge::kString) || o.stringStart != 0 || o.stringLen != text.size()))
    __builtin_trap();
  if (o.found & ~((1u << gauge::kString) | (1u << gauge::kInt32) | (1u << gauge::kUint32) | (1u << gauge::kInt64) |
                  (1u << gauge::kUint64) | (1u << gauge::kFloat32) | (1u << gauge::kFloat64) |
                  (1u << gauge::kQuantum) | (1u << gauge::kSavedDataKw)))
    __builtin_trap();
  gauge::SensorValues v;
  gauge::update_values(v, out, 0);
  if (!v.savedEntry.empty() && v.savedEntry.rfind(gauge::kSavedPrefix, 0) != 0) __builtin_trap();
  return 0;
}
