// kvqlistacl-api's line over random decoded ACL replies: whatever bytes the broker sends as an
// ACL, only the bounded ACL library reads them. Byte 0: resource or class reply (0x1), reply
// byte order (0x2), -E (0x4), -t -m -e (0x8), -n -u -R (0x10); with 0x20 the rest is not a
// reply but entries built into a valid ACL by the ACL library, then damaged at chosen bytes.
#include "out.h"
#include "vn/bytes.h"
#include "vn/vq_wire.h"

#define main kvqlistacl_main
#include "kvqlistacl-api.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!vqcli_fuzz::quiet()) return 0;
  uint8_t sel = data[0];
  vqcli_fuzz::fresh(2);
  g = Opts{};
  g.E = sel & 0x4;
  g.t = g.m = g.e = sel & 0x8;
  g.n = g.u = g.R = sel & 0x10;
  vn::Order o = (sel & 0x2) ? vn::Order::big : vn::Order::little;
  RsrcDesc d;
  d.operand = d.class_name = "ZRQ.Fuzz";
  sec_acl_buffer_desc acl{};
  if (sel & 0x20) {
    // Entries {type, perm low, perm high, id length, id}, up to eight; then {offset, xor}
    // pairs that damage the buffer.
    vn::Reader in(data + 1, size - 1);
    sec_acl_buffer_desc made{};
    if (sec_create_empty_acl(&made) != 0) return 0;
    uint8_t type, lo, hi, len, ch;
    for (int i = 0; i < 8 && in.u8(type) && in.u8(lo) && in.u8(hi) && in.u8(len) && len != 0xFF; ++i) {
      std::string id;
      for (uint8_t k = 0; k < len && in.u8(ch); ++k) id.push_back(char(ch % 94 + 33));
      static const uint8_t types[] = {SEC_ACLE_UNAUTH, SEC_ACLE_OTHER, SEC_ACLE_USER, SEC_ACLE_EXPANDED};
      uint8_t t = types[type % 4];
      bool named = t == SEC_ACLE_USER || t == SEC_ACLE_EXPANDED;
      sec_acle_t a = nullptr;
      if (sec_create_acle(t, uint32_t(lo | (hi & 3) << 8), named ? (type & 4 ? "none" : "unix") : "",
                          named ? (id.empty() ? "x" : id.c_str()) : nullptr, &a) == 0) {
        sec_add_acle_to_acl(a, &made);
        sec_release_acle(a);
      }
    }
    auto *bytes = static_cast<uint8_t *>(made.value);
    uint8_t at, x;
    while (made.length > 0 && in.u8(at) && in.u8(x)) bytes[at % made.length] ^= x;
    vq_acl_t a{VQ_ACL_TYPE_RESOURCE, 0, made.value, uint32_t(made.length)};
    vn_resource_handle_t rh{};
    acl_line(&d, "ZRQ.Fuzz", "", "", &rh, a, &acl);
    vqcli_release_acl(&made);
  } else if (sel & 0x1) {
    vq::wire::RspBlock b(sizeof(vq_class_get_acl_rsp_t), 1);
    auto &r = *static_cast<vq_class_get_acl_rsp_t *>(b.entry(0));
    if (vq::wire::decode_class_get_acl(data + 1, size - 1, o, b, r))
      acl_line(&d, "ZRQ.Fuzz", r.vq_node_name ? r.vq_node_name : "", "", nullptr, r.vq_acl, &acl);
  } else {
    vq::wire::RspBlock b(sizeof(vq_get_acl_rsp_t), 1);
    auto &r = *static_cast<vq_get_acl_rsp_t *>(b.entry(0));
    if (vq::wire::decode_get_acl(data + 1, size - 1, o, b, r))
      acl_line(&d, "ZRQ.Fuzz", "", "", &r.vq_rsrc_hndl, r.vq_acl, &acl);
  }
  vqcli_release_acl(&acl);
  return 0;
}
