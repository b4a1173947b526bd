// The formatter over random decoded replies: hostile records go through the client library's
// decoders, and every value and definition that comes out is written as the commands write it.
// Byte 0 picks the decoder (low 2 bits), the byte order (0x4), quoting (0x8) and the output
// context (0x30).
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "vn/vq_wire.h"

namespace {

using vq::wire::RspBlock;

template <class T, class D, class F>
void run(const uint8_t *p, size_t n, vn::Order o, D dec, F use) {
  RspBlock b(sizeof(T), 1);
  T &r = *static_cast<T *>(b.entry(0));
  if (dec(p, n, o, b, r)) use(r);
  vq_free_response_1(b.release());
}

void attrs(FILE *f, const vq_attribute_t *a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    vqcli_format_attr_value(&a[i], f);
    vqcli_output_string(f, a[i].vq_at_name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  FILE *f = vqcli_fuzz::sink();
  if (!f) return 0;
  vqcli_fuzz::fresh(2);
  uint8_t sel = data[0];
  vn::Order o = (sel & 0x4) ? vn::Order::big : vn::Order::little;
  vqcli_set_quotestrings(sel & 0x8);
  int ctx = (sel >> 4) & 3;
  if (ctx) vqcli_push_output_type(ctx % 3);
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  namespace w = vq::wire;
  switch (sel & 3) {
    case 0:
      run<vq_query_rsp_t>(p, n, o, w::decode_query, [&](vq_query_rsp_t &r) {
        vqcli_format_rh(&r.vq_rsrc_hndl, f);
        attrs(f, r.vq_attrs, r.vq_attr_count);
      });
      break;
    case 1:
      run<vq_class_query_rsp_3_t>(p, n, o, w::decode_class_query, [&](vq_class_query_rsp_3_t &r) {
        vqcli_output_string(f, r.vq_peer_domain_name);
        attrs(f, r.vq_attrs, r.vq_attr_count);
      });
      break;
    case 2:
      run<vq_qdef_pattr_rsp_t>(p, n, o, w::decode_qdef_pattr,
                               [&](vq_qdef_pattr_rsp_t &r) { vqcli_print_attr_defs_p(&r, "::", 1, f); });
      break;
    case 3:
      run<vq_qdef_dattr_rsp_t>(p, n, o, w::decode_qdef_dattr,
                               [&](vq_qdef_dattr_rsp_t &r) { vqcli_print_attr_defs_d(&r, "::", 1, f); });
      break;
  }
  if (ctx) vqcli_pop_output_type();
  if (vqcli_output_depth() != 0) __builtin_trap();
  return 0;
}
