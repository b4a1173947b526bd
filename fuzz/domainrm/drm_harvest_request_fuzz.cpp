// A Harvest request as any client may send it, read the way the class action reads it. Input:
// elements one after the other, each a type byte (0x80 set: a null pointer) then, by type, a
// u8-prefixed text, a u32 handle word, or eight value bytes. Whatever the reader accepts must
// be six checked elements with texts and handles that are there.
#include <cstdint>
#include <string>

#include "harvest_answer.h"
#include "vn/bytes.h"
#include "vn/pd_actions.h"

using namespace domainrm;
using namespace drmtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader in(data, size);
  Record rec;
  uint8_t t = 0;
  while (rec.size() < 64 && in.u8(t)) {
    Val v;
    v.t = vn_data_type_t(t & 0x7f);
    v.null = (t & 0x80) != 0;
    uint8_t len = 0;
    uint32_t w = 0;
    if (v.t == VN_CHAR_PTR) {
      if (!in.u8(len) || !in.str(len, v.s)) break;
      v.s.resize(strnlen(v.s.c_str(), v.s.size()));
    } else if (v.t == VN_RSRC_HANDLE_PTR) {
      if (!in.u32(w)) break;
      v = H(w);
      v.null = (t & 0x80) != 0;
    } else if (cu_dtc_is_ptr(v.t)) {
      v.null = true;  // a pointer type this request cannot carry reads as null
    } else if (!in.u64(v.n)) {
      break;
    }
    rec.push_back(v);
  }
  Answer a({rec});
  const vn_structured_data_t* sd = a.raw().vq_sd_list[0];
  HarvestRequest r;
  if (!readHarvestRequest(sd, r)) return 0;
  if (sd->element_count < 6 || !r.domainName || !r.rh) __builtin_trap();
  if (sd->elements[0].data_type != VN_UINT32 || sd->elements[5].data_type != VN_UINT32) __builtin_trap();
  volatile size_t n = std::string(r.domainName).size();  // the text is there and ends
  (void)n;
  return 0;
}
