// The registry library's table-file reader on arbitrary bytes: it must refuse or read, never
// crash or read outside the buffer; what it reads must survive being written back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sr_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::sr::Image img;
  vn::sr::WalkResult res = vn::sr::load_image(data, size, img);
  if (res.end != vn::sr::End::committed) return 0;
  // What follows the commit record, read as the next writer's records.
  size_t tail = size_t{img.commit_off};
  if (tail < size) vn::sr::apply_tail(data + tail, size - tail, img);
  std::vector<uint8_t> again = vn::sr::encode_file(img, img.tcc);
  vn::sr::Image back;
  if (vn::sr::load_image(again.data(), again.size(), back).end != vn::sr::End::committed) __builtin_trap();
  if (back.row_count() != img.row_count() || back.cols.size() != img.cols.size()) __builtin_trap();
  return 0;
}
