// Another node's answers as the client library hands them to HarvestInfo and HarvestKey. Byte 0
// picks the answer: bit 0 a key query (else a class action), bits 1-2 the action (Harvest,
// InitConfig, RemoveConfig, another name), bit 3 an error answer. Then values: for a class
// action each record is an element count (u8) and its elements; for a key query one element.
// An element is its type (u8; 0x80 set: a null pointer) and, by type, u32 (u32, i32), u64,
// u16-prefixed text, u32-prefixed binary, u16 count of u32 codes, or a u32 handle word; any other
// type carries no value. Whatever was kept afterwards must keep the answers' bounds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drm_harvest.h"
#include "harvest_answer.h"
#include "vn/bytes.h"
#include "vn/sec_hostkey.h"

using namespace domainrm;
using namespace drmtest;

namespace {

bool element(vn::Reader& in, Val& v) {
  uint8_t t = 0;
  if (!in.u8(t)) return false;
  const bool null = (t & 0x80) != 0;
  v = Val{};
  v.t = vn_data_type_t(t & 0x7f);
  v.null = null;
  uint32_t w = 0;
  uint16_t k = 0;
  switch (v.t) {
    case VN_UINT32:
    case VN_INT32:
      if (!in.u32(w)) return false;
      v.n = w;
      return true;
    case VN_UINT64:
    case VN_INT64:
      return in.u64(v.n);
    case VN_CHAR_PTR: {
      if (!in.u16(k) || !in.str(k, v.s)) return false;
      v.s.resize(strnlen(v.s.c_str(), v.s.size()));  // a text ends at its first NUL
      return true;
    }
    case VN_BINARY_PTR: {
      if (!in.u32(w) || w > in.remaining()) return false;
      v.bin.resize(w);
      return in.bytes(v.bin.data(), w);
    }
    case VN_UINT32_ARRAY:
      if (!in.u16(k)) return false;
      for (uint16_t i = 0; i < k; ++i) {
        if (!in.u32(w)) return false;
        v.arr.push_back(w);
      }
      return true;
    case VN_RSRC_HANDLE_PTR:
      if (!in.u32(w)) return false;
      v.h = {0x4007u, {w, 0, 0, 1}};
      return true;
    default:
      // A pointer type this answer cannot carry a value of reads as null.
      v.null = true;
      return true;
  }
}

void check(const HarvestInfo& h) {
  if (h.getVORNVersion() && !harvestWordAcceptable(h.getVORNVersion(), kHarvestMaxVersion)) __builtin_trap();
  if (const vn_binary_t* k = h.getPublicKey(); k && !harvestKeyAcceptable(k->data, k->length)) __builtin_trap();
  if (h.getCSSKTypes().size() > kHarvestMaxCSSKTypes || h.getSecCfgInfo().size() > kHarvestMaxSecCfg) __builtin_trap();
  if (size_t(h.getNumNetworkInterfaces()) > kHarvestMaxInterfaces) __builtin_trap();
  for (int i = 0; i < h.getNumNetworkInterfaces(); ++i) {
    const NetIfInfo* n = h.getNetIfInfo(i);
    if (!n || !harvestWordAcceptable(n->pName.c_str(), kHarvestMaxName) || !harvestAddrAcceptable(n->pIpAddr.c_str()))
      __builtin_trap();
    for (const std::string* s : {&n->pDeviceName, &n->pHardwareAddress, &n->pDevicePathName, &n->pSubnetMask})
      if (!s->empty() && !harvestWordAcceptable(s->c_str(), kHarvestMaxPath)) __builtin_trap();
  }
  if (h.getState() == TGT_FAILED && h.hasBeenHarvested()) __builtin_trap();
}

struct Target : HarvestInfo {
  Target() : HarvestInfo("fuzz") {
    addIpAddr("10.0.0.1", 0);
    pItsErrorList = &errors;
  }
  vorn_rmf::RMErrorList errors;
};
struct Key : HarvestKey {
  Key() : HarvestKey("fuzz", 0) { pItsErrorList = &errors; }
  vorn_rmf::RMErrorList errors;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader in(data, size);
  uint8_t sel = 0;
  if (!in.u8(sel)) return 0;
  const uint32_t errnum = (sel & 8) ? 0x40010 : 0;
  if (sel & 1) {
    Val v;
    const bool has = element(in, v);
    Key k;
    answerKeyQuery(k, has ? &v : nullptr, errnum);
    if (const vn_binary_t* b = k.getPubKey(); b && !harvestKeyAcceptable(b->data, b->length)) __builtin_trap();
    return 0;
  }
  std::vector<Record> recs;
  uint8_t n = 0;
  while (recs.size() < 400 && in.u8(n)) {
    Record r;
    Val v;
    for (uint8_t i = 0; i < n && element(in, v); ++i) r.push_back(v);
    recs.push_back(std::move(r));
  }
  static const char* const actions[] = {"Harvest", "InitConfig", "RemoveConfig", "Probe"};
  Target t;
  Answer a(recs, errnum, "refused");
  answerAction(t, actions[(sel >> 1) & 3], a);
  check(t);
  return 0;
}
