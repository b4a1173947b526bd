// Reply decoders and the value codec on hostile bytes. Byte 0 picks the decoder (low 5 bits)
// and the byte order (0x20); with 0x40 the rest is a value instead: byte 1 its type, bytes 2-9
// its cell, the remainder its data area. Every pointer of a decoded response is followed, so a
// decoder that lets one point outside its block shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vn/pvalue.h"
#include "vn/vq_wire.h"
#include "walk.h"

namespace {

using namespace vq_fuzz;
using vq::wire::RspBlock;

// Carries one reply through its whole life: a one-entry block, the decode into it, the walk and
// the free. T is the response type, dec the decoder that fills it, and walk follows the pointers
// that only T has, since the error part common to all is handled here.
template <class T, class D, class F>
void run(const uint8_t *p, size_t n, vn::Order o, D dec, F walk) {
  RspBlock b(sizeof(T), 1);
  // r lies inside the block, so it is valid only until the block is freed at the end.
  T &r = *static_cast<T *>(b.entry(0));
  // The decoder's result is not looked at, so the walk also covers what a failed decode leaves
  // behind: counts and pointers have to agree on that path too.
  dec(p, n, o, b, r);
  touch_err(r.vq_error);
  walk(r);
  // release() gives up the block, and the library's own free call takes it from there, which puts
  // that call under test for each decoded shape.
  vq_free_response_1(b.release());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // For example, 0x2F picks decoder 15 with big-endian input, and 0x0F the same decoder with
  // little-endian input. Bit 0x80 has no effect.
  const uint8_t sel = data[0];
  const vn::Order o = (sel & 0x20) ? vn::Order::big : vn::Order::little;
  const uint8_t *p = data + 1;
  const size_t n = size - 1;
  namespace w = vq::wire;
  if (sel & 0x40) {
    // One type byte and eight cell bytes are the least a value needs. With exactly nine the data
    // area is empty, which is still a case worth decoding.
    if (n < 9) return 0;
    vn::pval::Arena a;
    vn_value_t v;
    // v starts out unset, so it is walked only after a successful decode. The arena is declared
    // outside the condition and so outlives the walk.
    if (vn::pval::decode(p + 9, n - 9, o, p[0], p + 1, a, v)) touch_value(p[0], v);
    std::vector<uint8_t> blk;
    // The same bytes go through the second conversion whether or not the first accepted them; its
    // result is ignored.
    vn::pval::to_host_block(p + 9, n - 9, o, p[0], p + 1, blk);
    return 0;
  }
  // Five bits give 0 to 31, but decoders end at 21: a first byte of 0x36 selects 22 and falls to
  // the default, where nothing is decoded.
  switch (sel & 0x1f) {
    case 0: run<vq_enumerate_rsp_t>(p, n, o, w::decode_enumerate, [](auto &r) { touch(r.vq_class_name); for (uint32_t i = 0; i < r.vq_rsrc_handle_count; ++i) sink = sink + r.vq_rsrc_handles[i].id[0]; }); break;
    case 1: run<vq_query_rsp_t>(p, n, o, w::decode_query, [](auto &r) { touch_attrs(r.vq_attrs, r.vq_attr_count); }); break;
    case 2: run<vq_class_query_rsp_3_t>(p, n, o, w::decode_class_query, [](auto &r) { touch(r.vq_class_name); touch(r.vq_peer_domain_name); touch_attrs(r.vq_attrs, r.vq_attr_count); }); break;
    case 3: run<vq_set_rsp_t>(p, n, o, w::decode_set, [](auto &r) { for (uint32_t i = 0; i < r.vq_error_attr_count; ++i) { touch_err(r.vq_error_attrs[i].vq_error); touch(r.vq_error_attrs[i].vq_at_name); } }); break;
    case 4: run<vq_class_set_rsp_3_t>(p, n, o, w::decode_class_set, [](auto &r) { touch(r.vq_peer_domain_name); for (uint32_t i = 0; i < r.vq_error_attr_count; ++i) touch_err(r.vq_error_attrs[i].vq_error); }); break;
    case 5: run<vq_define_rsrc_rsp_t>(p, n, o, w::decode_define, [](auto &r) { touch(r.vq_class_name); }); break;
    // An empty walk still has the error's strings and arguments followed, because run does that
    // for every type.
    case 6: run<vq_rsrc_hndl_rsp_t>(p, n, o, w::decode_rsrc_hndl, [](auto &) {}); break;
    case 7: run<vq_class_rsp_t>(p, n, o, w::decode_class, [](auto &r) { touch(r.vq_class_name); }); break;
    case 8: run<vq_action_rsp_t>(p, n, o, w::decode_action, [](auto &r) { touch_sds(r.vq_sd_list, r.vq_sd_count); }); break;
    case 9: run<vq_class_action_rsp_3_t>(p, n, o, w::decode_class_action, [](auto &r) { touch(r.vq_node_name); touch(r.vq_peer_domain_name); touch_sds(r.vq_sd_list, r.vq_sd_count); }); break;
    // The list is an untyped run of bytes, so each one is read: a length larger than the data
    // shows up at the first byte past it.
    case 10: run<vq_get_acl_rsp_t>(p, n, o, w::decode_get_acl, [](auto &r) { for (uint32_t i = 0; i < r.vq_acl.vq_length; ++i) sink = sink + static_cast<uint8_t *>(r.vq_acl.vq_value)[i]; }); break;
    case 11: run<vq_class_get_acl_rsp_t>(p, n, o, w::decode_class_get_acl, [](auto &r) { touch(r.vq_node_name); touch(r.vq_peer_domain_name); }); break;
    case 12: run<vq_class_set_acl_rsp_t>(p, n, o, w::decode_class_set_acl, [](auto &r) { touch(r.vq_node_name); }); break;
    case 13: run<vq_reg_event_rsp_t>(p, n, o, w::decode_reg_event, [](auto &) {}); break;
    case 14: run<vq_query_event_rsp_t>(p, n, o, w::decode_query_event, [](auto &) {}); break;
    case 15: run<vq_event_2_t>(p, n, o, w::decode_event, [](auto &r) { touch(r.vq_class_name); touch(r.vq_node_name); touch(r.vq_domain_name); touch_attrs(r.vq_attrs, r.vq_attr_count); }); break;
    case 16: run<vq_qdef_rsrc_class_rsp_t>(p, n, o, w::decode_qdef_class, [](auto &r) { touch(r.vq_locator); for (uint32_t i = 0; i < r.vq_rsrc_mgr_count; ++i) touch(r.vq_rsrc_mgrs[i].vq_name); }); break;
    // The default value is read by the type in the same reply, so a decoder must leave the two in
    // agreement.
    case 17: run<vq_qdef_pattr_rsp_t>(p, n, o, w::decode_qdef_pattr, [](auto &r) { touch(r.vq_description); touch_value(r.vq_data_type, r.vq_default_value); for (uint32_t i = 0; i < r.vq_variety_count; ++i) sink = sink + uint32_t(r.vq_varieties[i].vq_low); }); break;
    case 18: run<vq_qdef_dattr_rsp_t>(p, n, o, w::decode_qdef_dattr, [](auto &r) { touch(r.vq_expression); touch(r.vq_gxr_name); touch_value(r.vq_data_type, r.vq_init_value); }); break;
    case 19: run<vq_qdef_sd_rsp_t>(p, n, o, w::decode_qdef_sd, [](auto &r) { for (uint32_t i = 0; i < r.vq_element_count; ++i) touch(r.vq_elements[i].vq_description); }); break;
    // The type may be an array while the low value is a single element, so the base type is used
    // to pick the right member of the value.
    case 20: run<vq_qdef_valid_vals_rsp_t>(p, n, o, w::decode_qdef_vv, [](auto &r) { for (uint32_t i = 0; i < r.vq_value_count; ++i) { touch(r.vq_values[i].vq_description); vn_data_type_t t = r.vq_values[i].vq_data_type; touch_value(cu_dtc_is_array(t) ? cu_dtc_base_type(t) : t, r.vq_values[i].vq_low_value); } }); break;
    case 21: run<vq_qdef_actions_rsp_t>(p, n, o, w::decode_qdef_actions, [](auto &r) { for (uint32_t i = 0; i < r.vq_action_count; ++i) { touch(r.vq_actions[i].vq_confirm_prompt); for (uint32_t k = 0; k < r.vq_actions[i].vq_variety_count; ++k) sink = sink + uint32_t(r.vq_actions[i].vq_varieties[k].vq_high); } }); break;
    default: break;
  }
  return 0;
}
