// The list and operand parsers on hostile text. Byte 0 picks the parser, byte 1 the length of
// the separator that follows (empty counts as "::"); the rest is the operand.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  vqcli_fuzz::sink();
  vqcli_fuzz::fresh(data[0] & 0x80 ? 2 : 1);
  size_t sl = data[1] % 4;
  if (size < 2 + sl) return 0;
  std::string sep(reinterpret_cast<const char *>(data + 2), sl);
  sep = sep.c_str();
  if (sep.empty()) sep = "::";
  std::string text(reinterpret_cast<const char *>(data + 2 + sl), size - 2 - sl);
  text = text.c_str();
  const char *t = text.c_str(), *s = sep.c_str();
  vqcli_list_t l = nullptr, o = nullptr;
  uint32_t n = 0, on = 0;
  int wild = 0;
  RsrcDesc *d = nullptr;
  switch (data[0] % 11) {
    case 0: vqcli_parse_name_list(t, s, &l, &n, &wild); break;
    case 1: vqcli_parse_id_list(t, s, &l, &n); break;
    case 2: vqcli_parse_name_value_list(t, s, &l, &n, &o, &on); break;
    case 3: vqcli_parse_name_value_list(t, s, &l, &n); break;
    case 4:
      if (vqcli_parse_access_list(t, s, &l, &n) == 0) vqcli_check_acl_permissions(l, n);
      break;
    case 5: {
      char **names = nullptr;
      if (vqcli_parse_nodename_list(t, &names, &n) == 0) vqcli_free_nodename_list(names, n);
      n = 0;
      break;
    }
    case 6: parse_cnn(t, s, 0, data[0] & 0x40 ? VQCLI_NODES_NUMBERS : VQCLI_NODES_NAMES, &d); break;
    case 7: parse_cs(t, s, 0, data[0] & 0x40, &d); break;
    case 8: parse_rh(t, s, &d); break;
    case 9: parse_class_pd(t, s, &d); break;
    case 10: parse_class(t, s, &d); break;
  }
  // Every list must hold exactly its count of readable strings.
  for (uint32_t i = 0; l && i < n; ++i)
    if (!l[i]) __builtin_trap();
  for (uint32_t i = 0; o && i < on; ++i)
    if (!o[i]) __builtin_trap();
  if (d)
    for (uint32_t i = 0; i < d->name_count; ++i)
      if (!d->names[i]) __builtin_trap();
  free(l);
  free(o);
  freeRsrcDesc(d);
  return 0;
}
