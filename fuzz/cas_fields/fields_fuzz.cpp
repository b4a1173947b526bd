// One tagged-field reader (chosen at build time by CAS_FUZZ_READER) over any bytes: the label
// first, then the field. Whatever is read lies within the input, and a read that succeeds
// gives values that the matching writer writes back to the same bytes where the encoding is
// canonical (integers, byte streams, keys).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/cas_fields.h"

namespace {

struct Out {
  unsigned char* start = nullptr;
  unsigned char* pos = nullptr;
  uint32_t cap = 0;
  ~Out() { free(start); }
  size_t size() const { return size_t(pos - start); }
};

[[maybe_unused]] void same(const Out& o, const uint8_t* data, size_t n) {
  if (o.size() != n || memcmp(o.start, data, n) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // nothing may read past the input
  vn::Reader r(copy.data(), copy.size());
  uint16_t label;
  if (cas__unmarshal_16label(&r, &label)) return 0;
  Out o;
#if CAS_FUZZ_READER == 1
  uint32_t v32;
  uint64_t v64;
  if (copy.size() >= 6 && copy[5] == 8) {
    if (cas__unmarshal_64int(&r, &v64) == 0) {
      cas__marshal_64int(label, v64, 1, &o.cap, &o.start, &o.pos);
      same(o, copy.data(), r.position());
    }
  } else if (cas__unmarshal_32int(&r, &v32) == 0) {
    cas__marshal_32int(label, v32, 1, &o.cap, &o.start, &o.pos);
    same(o, copy.data(), r.position());
  }
#elif CAS_FUZZ_READER == 2
  uint32_t len;
  char* text = nullptr;
  unsigned char* bytes = nullptr;
  if (cas__unmarshal_string(&r, &len, &text) == 0) {
    if (text && strlen(text) + 1 != len) abort();
    free(text);
  }
  vn::Reader r2(copy.data() + 2, copy.size() - 2);
  if (cas__unmarshal_bytestream(&r2, &len, &bytes) == 0) {
    cas__marshal_bytestream(label, bytes, len, 1, &o.cap, &o.start, &o.pos);
    same(o, copy.data(), r2.position() + 2);
    free(bytes);
  }
#elif CAS_FUZZ_READER == 3
  uint32_t len;
  cu_error_t* err = nullptr;
  if (cas__unmarshal_errblock(&r, &len, &err) == 0) {
    if (err && err->cu_arg_cnt > CU_ERROR_MAX_ARGS) abort();
    // What was read can be written again.
    cas__marshal_errblock(label, err, 1, &o.cap, &o.start, &o.pos);
    cu_rel_error_1(err);
  }
#elif CAS_FUZZ_READER == 4
  uint32_t len;
  hba_skey_desc key;
  if (cas__unmarshal_seckey(&r, &len, &key) == 0) {
    if (key.length < 0 || (key.length > 0) != (key.value != nullptr)) abort();
    cas__safe_free(key.value, uint32_t(key.length));
  }
#else
  hba_hostidlist_desc list{0, nullptr};
  if (cas__unmarshal_hostidlist(&r, &list) == 0) {
    for (uint32_t i = 0; i < list.count; ++i)
      if (list.ids[i].text && strlen(list.ids[i].text) + 1 != list.ids[i].length) abort();
    cas__marshal_hostidlist(label, &list, 1, &o.cap, &o.start, &o.pos);
    cas__release_hostidlist(&list, 0);
  } else if (list.count || list.ids) {
    abort();
  }
#endif
  return 0;
}
