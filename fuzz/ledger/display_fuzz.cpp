// ledgerlist's record display on records of any shape, as a broker could answer them: the
// first byte picks table or long form and the element count, then per element a type byte
// and a value (a 64-bit number, or a text of up to 32 bytes of the input).
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vn/ledger_display.h"

using namespace ledgerlist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const vn_data_type_t types[] = {VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32,
                                         VN_FLOAT64, VN_CHAR_PTR, VN_CHAR_PTR};
  std::vector<std::string> texts;
  texts.reserve(32);
  std::vector<vn_structured_data_element_t> el;
  size_t i = 1, n = data[0] % 16;
  for (size_t k = 0; k < n && i < size; ++k) {
    vn_structured_data_element_t e{};
    e.data_type = types[data[i++] % 8];
    if (e.data_type == VN_CHAR_PTR) {
      size_t len = 0;
      if (i < size) {
        size_t want = data[i++] % 33;
        len = std::min(want, size - i);
      }
      texts.emplace_back(reinterpret_cast<const char*>(data + i), len);
      i += len;
      e.value.ptr_char = texts.back().data();
    } else {
      uint64_t v = 0;
      size_t len = std::min<size_t>(8, size - i);
      memcpy(&v, data + i, len);
      i += len;
      e.value.val_uint64 = v;
    }
    el.push_back(e);
  }
  Display d;
  d.longForm = data[0] & 0x10;
  d.cols = {C_NODE, C_TIME, C_SUBSYSTEM, C_CATEGORY, C_ID, C_SEQ, C_MESSAGE};
  for (int c = 0; c < 7; ++c) d.heading[c] = com_field_names[c];
  TemplateFieldDefs t;
  t.insertCount = data[0] >> 5;
  t.fields = {{VN_CHAR_PTR, 4, "Text"}, {VN_UINT32, 3, "Num"}, {VN_CHAR_PTR, 5, "Other"}};
  t.widestLabel = 5;
  d.getExtFDs = [&](const std::string&, uint32_t, const TemplateFieldDefs*& out) {
    out = &t;
    return 0;
  };
  packCbData(d, 1798000000);
  int msg;
  process_record("node1", d, el.data(), uint32_t(el.size()), msg);
  return 0;
}
