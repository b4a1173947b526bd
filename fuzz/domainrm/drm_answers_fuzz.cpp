// Other nodes' answers to StartNode (and the InitConfig and RemoveConfig it sends),
// GetConfigDeltas, GetDomainState and TestNetConnectivity, through the operations that ask: no
// answer may end the process, keep an operation asking for ever, or leave a target neither done
// nor failed. A GetConfigDeltas stream reaches the domain's version-update object, which commits
// only what it validated.
//
// Input: a selector byte (bits 0-1 the operation: StartNode, GetConfigDeltas, GetDomainState,
// TestNetConnectivity; bit 2 the StartNode update flag), an error number byte (0: none), then
// records until the end: a count byte (at most 16 elements), then per element a type byte and
// its value: 0 u32 (4 bytes big-endian), 1 u64 (8), 2 i32 (4), 3 handle (20), 4 binary (u16
// length, bytes), 5 string (u8 length, bytes), 6 null binary, 7 null handle.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "class_file.h"
#include "domainrm.h"
#include "drm_deltas.h"
#include "drm_serve_double.h"
#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/vq_cmds.h"

using namespace domainrm;

namespace {

constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";

// One answer built from the input: its records (freed by the answer) point into blocks of
// their values.
struct Answer {
  drmtest::ServedAnswer served;
  std::vector<void*> blocks;
  ~Answer() {
    for (void* p : blocks) std::free(p);
  }
  void* keep(size_t n) {
    void* p = std::calloc(1, n ? n : 1);
    if (!p) std::abort();
    blocks.push_back(p);
    return p;
  }
  bool record(vn::Reader& r) {
    uint8_t count = 0;
    if (!r.u8(count)) return false;
    count &= 15;
    auto* sd = static_cast<vn_structured_data_t*>(
        std::calloc(1, sizeof(vn_structured_data_t) + count * sizeof(vn_structured_data_element_t)));
    if (!sd) std::abort();
    served.records.push_back(sd);
    uint32_t n = 0;
    for (; n < count; ++n) {
      uint8_t t = 0;
      if (!r.u8(t)) break;
      vn_structured_data_element_t& e = sd->elements[n];
      uint32_t u32 = 0;
      uint64_t u64 = 0;
      switch (t & 7) {
        case 0:
          if (!r.u32(u32)) return false;
          e.data_type = VN_UINT32;
          e.value.val_uint32 = u32;
          break;
        case 1:
          if (!r.u64(u64)) return false;
          e.data_type = VN_UINT64;
          e.value.val_uint64 = u64;
          break;
        case 2:
          if (!r.u32(u32)) return false;
          e.data_type = VN_INT32;
          e.value.val_int32 = int32_t(u32);
          break;
        case 3: {
          auto* h = static_cast<vn_resource_handle_t*>(keep(sizeof(vn_resource_handle_t)));
          if (!r.bytes(h, sizeof *h)) return false;
          e.data_type = VN_RSRC_HANDLE_PTR;
          e.value.ptr_rsrc_handle = h;
          break;
        }
        case 4: {
          uint16_t len = 0;
          if (!r.u16(len) || len > r.remaining()) return false;
          auto* b = static_cast<vn_binary_t*>(keep(sizeof(vn_binary_t) + len));
          b->length = len;
          if (!r.bytes(b->data, len)) return false;
          e.data_type = VN_BINARY_PTR;
          e.value.ptr_binary = b;
          break;
        }
        case 5: {
          uint8_t len = 0;
          if (!r.u8(len) || len > r.remaining()) return false;
          auto* s = static_cast<char*>(keep(size_t(len) + 1));
          if (!r.bytes(s, len)) return false;
          e.data_type = VN_CHAR_PTR;
          e.value.ptr_char = s;
          break;
        }
        case 6: e.data_type = VN_BINARY_PTR; break;
        default: e.data_type = VN_RSRC_HANDLE_PTR; break;
      }
    }
    sd->element_count = n;
    return n == count;
  }
};

// The domain the operations work on, under a root of its own for the whole run: three nodes
// committed.
struct Domain {
  std::unique_ptr<DomainRMVuva> cp;
  std::unique_ptr<PeerDomainRccp> cls;
  PeerDomainRcp* d = nullptr;
  std::string root;
  bool ok = false;
  Domain() {
    char dir[] = "/tmp/drm_answers_fuzz.XXXXXX";
    if (!mkdtemp(dir)) return;
    root = dir;
    setenv("VN_ROOT", dir, 1);
    if (vn_root_mkdirs("/var/vn/cfg", 0755) != 0) return;
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), drmtest::managerClassFile());
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), std::string("IW IW\n"));
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), std::string(kId) + "\n");
    vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n"));
    try {
      cp = std::make_unique<DomainRMVuva>(kRmName, 1);
      pVuva = cp.get();
      cls = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp.get());
      vn_resource_handle_t h{};
      h.id[0] = 0x1a2b3c4d, h.id[1] = 2, h.id[2] = 0x80000001;
      d = new PeerDomainRcp(&h, cls.get(), "dom1", kId, "2.5.0.0");
      ok = true;
    } catch (const std::exception&) {
    }
  }
  ~Domain() {
    setClassActionTransport(nullptr);
    cls.reset();
    cp.reset();
    pVuva = nullptr;
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Domain domain;
  if (!domain.ok) return 0;
  vn::Reader r(data, size);
  uint8_t sel = 0, err = 0;
  if (!r.u8(sel) || !r.u8(err)) return 0;
  Answer a;
  a.served.errnum = err;
  a.served.message = "refused";
  while (r.remaining() && a.record(r)) {
  }
  int submits = 0;
  setClassActionTransport([&](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
    // StartNode asks at most: RemoveConfig, InitConfig and StartNode twice.
    if (++submits > 4) __builtin_trap();
    req->reset();
    cb->setRequest(req);
    vq_class_action_rsp_2_t raw = a.served.raw();
    RMACClassActionResponseV1 rsp(&raw);
    cb->handleCallback(&rsp);
    return 0;
  });
  vorn_rmf::RMErrorList errors;
  const char* addrs[] = {"10.9.0.2"};
  switch (sel & 3) {
    case 0: {
      vn_resource_handle_t h = *domain.d->getResourceHandle();
      vn_structured_data_t* in = static_cast<vn_structured_data_t*>(
          std::calloc(1, sizeof(vn_structured_data_t) + 5 * sizeof(vn_structured_data_element_t)));
      in->element_count = 5;
      in->elements[0].data_type = VN_CHAR_PTR;
      in->elements[0].value.ptr_char = const_cast<char*>("dom1");
      in->elements[1].data_type = VN_RSRC_HANDLE_PTR;
      in->elements[1].value.ptr_rsrc_handle = &h;
      in->elements[2].data_type = VN_UINT64;
      in->elements[3].data_type = VN_UINT32;
      in->elements[4].data_type = VN_UINT32;
      StartNodeOp op("n2", 0x7602, addrs, 1, domain.d, (sel & 4) ? 1 : 0, nullptr);
      op.doOperation(nullptr, &errors, in);
      std::free(in);
      const uint8_t st = op.getState();
      if (st != TGT_DONE && st != TGT_FAILED) __builtin_trap();
      break;
    }
    case 1: {
      const uint64_t before = domain.d->getConfigVersion();
      UpdateConfigOp op("n1", 0x7601, domain.d, sel & 4);
      op.doOperation(nullptr, &errors, nullptr);
      const uint32_t res = op.getResult();
      if (res < 1 || res > 3 || (res == 1) != (op.getState() == TGT_DONE)) __builtin_trap();
      if (res == 3 && domain.d->getConfigVersion() != before) __builtin_trap();
      if (domain.d->getVerUpdUseCount() != 0) __builtin_trap();
      break;
    }
    case 2: {
      GetDomainStateOp op("n5", 0x7605, addrs, 1);
      op.doOperation(nullptr, &errors, nullptr);
      const uint32_t s = op.getOpState();
      if (op.isValid() && s != 1 && s != 4 && s != 5) __builtin_trap();
      if (!op.isValid() && op.getConfigVersion() != 0) __builtin_trap();
      if (op.getState() != TGT_DONE && op.getState() != TGT_FAILED) __builtin_trap();
      break;
    }
    default: {
      struct {
        uint32_t n = 0, reserved = 0;
      } none;
      vn_array_t* to[] = {reinterpret_cast<vn_array_t*>(&none)};
      TestConnectivityOp op("n3", 0x7603, addrs, 1, reinterpret_cast<vn_array_t*>(&none), to, 1);
      op.doOperation(nullptr, &errors, nullptr);
      if (op.getConnectivityStatus() > 1) __builtin_trap();
      break;
    }
  }
  setClassActionTransport(nullptr);
  return 0;
}
