// The value parser on hostile text, for every type, with a random structured-data layout.
// Byte 0: the type (mod 23); byte 1: the layout's element count (low 3 bits), quoting (0x8),
// an output context (0x30), stop characters (0xc0); then one byte per element type; the rest
// is the text. What parses is written back and freed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  FILE *out = vqcli_fuzz::sink();
  vqcli_fuzz::fresh(2);
  int32_t type = data[0] % CU_DTC_TABLE_SIZE;
  uint8_t ctl = data[1];
  size_t k = ctl & 7;
  if (size < 2 + k) return 0;
  std::vector<vq_sd_element_t> els(k);
  for (size_t i = 0; i < k; ++i) {
    els[i] = vq_sd_element_t{};
    els[i].vq_element_data_type = vn_data_type_t(data[2 + i] % CU_DTC_TABLE_SIZE);
    els[i].vq_element_index = uint32_t(i);
  }
  vq_qdef_sd_rsp_t def{};
  def.vq_elements = els.data();
  def.vq_element_count = uint32_t(k);
  std::string text(reinterpret_cast<const char *>(data + 2 + k), size - 2 - k);
  text = text.c_str();  // the parsers take C strings
  static const char *const stops[4] = {nullptr, ",", ",]", ",}"};
  vqcli_set_quotestrings(ctl & 0x8);
  const char *cur = text.c_str();
  vn_value_t v{};
  if (vqcli_string_to_value(&v, &cur, type, stops[ctl >> 6], (ctl & 0x4) ? nullptr : &def) == 0) {
    if (cur < text.c_str() || cur > text.c_str() + text.size()) __builtin_trap();
    int ctx = (ctl >> 4) & 3;
    if (ctx) vqcli_push_output_type(ctx % 3);
    if (out) vqcli_format_value(v, type, out);
    if (ctx) vqcli_pop_output_type();
    free_indirect_data(&v, type);
  }
  if (vqcli_output_depth() != 0) __builtin_trap();
  return 0;
}
