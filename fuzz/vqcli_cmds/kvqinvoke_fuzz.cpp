// kvqinvoke-api's response callbacks over random decoded replies, and its permission operands.
// Byte 0: the kind (low 2 bits: resource reply, class reply, -P operand, -W operand), -t
// (0x4), reply byte order (0x8), -e -n -b -u (0x10 to 0x80).
#include "out.h"
#include "vn/vq_wire.h"

#define main kvqinvoke_main
#include "kvqinvoke-api.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!vqcli_fuzz::quiet()) return 0;
  uint8_t sel = data[0];
  vqcli_fuzz::fresh((sel & 3) < 2 ? 2 : 1);
  g = Ctx{};
  g.t = sel & 0x4;
  g.e = sel & 0x10, g.n = sel & 0x20, g.b = sel & 0x40, g.u = sel & 0x80;
  vn::Order o = (sel & 0x8) ? vn::Order::big : vn::Order::little;
  const uint8_t *p = data + 1;
  size_t n = size - 1;
  RsrcDesc d;
  d.operand = d.class_name = "ZRQ.Fuzz";
  d.action = std::string("Go");
  g.d = &d;
  switch (sel & 3) {
    case 0: {
      vq::wire::RspBlock b(sizeof(vq_action_rsp_t), 1);
      vq::wire::decode_action(p, n, o, b, *static_cast<vq_action_rsp_t *>(b.entry(0)));
      processResResponse(0, b.release(), nullptr);
      break;
    }
    case 1: {
      vq::wire::RspBlock b(sizeof(vq_class_action_rsp_3_t), 1);
      vq::wire::decode_class_action(p, n, o, b, *static_cast<vq_class_action_rsp_3_t *>(b.entry(0)));
      processClassResponse(0, b.release(), nullptr);
      break;
    }
    default: {
      std::string text(reinterpret_cast<const char *>(p), n);
      text.resize(strlen(text.c_str()));
      vqcli_set_operand_layout(VQCLI_TRAIL_PAIRS, VQCLI_FIELD_ACTION);
      RsrcDesc *out = nullptr;
      if (parse_cs_perm(text.c_str(), "::", (sel & 3) == 3, &out) == 0) {
        if (!out || out->action.empty() || out->name_count % 2) __builtin_trap();
        freeRsrcDesc(out);
      } else if (out) {
        __builtin_trap();  // a failed parse leaves no descriptor
      }
      break;
    }
  }
  if (vqcli_output_depth() != 0) __builtin_trap();
  return 0;
}
