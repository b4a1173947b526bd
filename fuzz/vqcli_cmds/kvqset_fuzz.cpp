// kvqset-api's response callback over random decoded set replies. Byte 0: reply byte order
// (0x1), -e (0x2), -i (0x4), a handle operand (0x8).
#include "out.h"
#include "vn/vq_wire.h"

#define main kvqset_main
#include "kvqset-api.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!vqcli_fuzz::quiet()) return 0;
  uint8_t sel = data[0];
  vqcli_fuzz::fresh(2);
  vn::Order o = (sel & 0x1) ? vn::Order::big : vn::Order::little;
  RsrcDesc d;
  d.operand = d.class_name = "ZRQ.Fuzz";
  d.kind = (sel & 0x8) ? VQCLI_KIND_RH : VQCLI_KIND_CS;
  SetCtx c{bool(sel & 0x2), bool(sel & 0x4), &d};
  vq::wire::RspBlock b(sizeof(vq_set_rsp_t), 1);
  vq::wire::decode_set(data + 1, size - 1, o, b, *static_cast<vq_set_rsp_t *>(b.entry(0)));
  processSetAttrResponse(0, b.release(), &c);
  if (d.lines > 1) __builtin_trap();  // one response, at most one line
  return 0;
}
