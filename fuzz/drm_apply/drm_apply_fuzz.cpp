// Another node's update stream reaches the domain's version-update object, whose apply runs the
// peer-node class's callbacks; the stream is then aborted. Nothing of it may end the process or
// leave anything behind. Byte 0: bit 0 the rest is the stream itself; otherwise the rest is
// records turned into a stream here (so that the callbacks see well-formed streams of any
// content), bit 1 then flips the stream bytes the last two input bytes name. A record: its kind
// (u8: 0 add a node, 1 remove one, 2 change one, 3 change the class), the node (u8), a value
// count (u8) and the values: id (u8), type (u8) and by type a u32, a u64, a u8-prefixed text,
// or a u8 count of u8-prefixed texts (a name array); other types carry nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/files.h"
#include "domainrm.h"
#include "fake_gs.h"
#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"

using namespace domainrm;
using vorn_rmf::rm_attribute_value;

namespace {

struct Domain {
  std::unique_ptr<DomainRMVuva> cp;
  std::unique_ptr<PeerDomainRccp> cls;
  drmtest::FakeProvider* provider = nullptr;
  vorn_rmf3v::RMVerUpd* vu = nullptr;
};

// A node in a domain of three nodes, as the class tests set it up, once for the run.
Domain& domain() {
  static Domain d = [] {
    Domain x;
    fuzzfiles::make_private_root("drm_apply");
    vorn_rmf::wire::Cdb cdb;
    cdb.classes = {{1, "ZRQ.NetworkInterface", 0, 0, 0}, {2, "ZRQ.VORNParameters", 0, 0, 0},
                   {3, "ZRQ.PeerNode", 0, 0, 0},         {4, "ZRQ.CommunicationGroup", 0, 0, 0},
                   {5, "ZRQ.PeerDomain", 0, 0, 0},       {8, "ZRQ.TieBreaker", 0, 0, 0}};
    cdb.max_class_id = 8;
    if (vn_root_mkdirs("/var/vn/cfg", 0755) != 0 ||
        vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), vorn_rmf::wire::build_cdb(cdb)) ||
        vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), std::string("IW IW\n")) ||
        vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), std::string("0nNYfZmI7CSzi0B7K2Zits\n")) ||
        vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n")))
      std::abort();
    x.cp = std::make_unique<DomainRMVuva>(kRmName, 1);
    pVuva = x.cp.get();
    x.cls = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, x.cp.get());
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[2] = 0x80000001;
    pCurrentDomain = new PeerDomainRcp(&h, x.cls.get(), "dom1", "0nNYfZmI7CSzi0B7K2Zits", "2.5.0.0");
    x.provider = new drmtest::FakeProvider(x.cp->getGSController());
    x.provider->setPeerDomainRcp(pCurrentDomain);
    x.cp->replaceGroupProvider(x.provider);
    x.vu = pCurrentDomain->obtainVerUpd();
    pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, x.cp.get(), x.vu);
    for (uint32_t i = 1; i <= 3; ++i) {
      vn_resource_handle_t n{3u | VN_RH_HAS_NODE_ID, {0, 0x7000 + i, 0, i}};
      PeerNodeRccp::addNode(x.vu, ("n" + std::to_string(i)).c_str(), &n, 0x7000 + i, int32_t(i), "2.5.0.0", nullptr,
                            nullptr, 1, 1);
    }
    void* buf = nullptr;
    uint32_t len = 0;
    x.vu->getUpdates(&buf, &len);
    x.vu->applyUpdates(buf, len);
    x.vu->commitUpdates(buf, len);
    std::free(buf);
    x.vu->clearUpdates();
    pPeerNodeRccp->freeNodeChgList();
    pPeerNodeRccp->getNewNodesAddedToQuorumSet().clear();
    PeerNodeRccp::testSubsysRequest = [](const char*, int, int, const char*) { return 0; };
    return x;
  }();
  return d;
}

// The values of one record; texts and arrays live here until the record is queued.
struct Values {
  std::vector<rm_attribute_value> v;
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<std::vector<uint64_t>> arrays;  // vn_array_t layout: count word, reserved, elements
};

bool value(vn::Reader& in, Values& out) {
  uint8_t id = 0, type = 0;
  if (!in.u8(id) || !in.u8(type)) return false;
  rm_attribute_value a{int32_t(int8_t(id)), vn_data_type_t(type), {}};
  auto text = [&](std::string*& s) {
    uint8_t n = 0;
    std::string t;
    if (!in.u8(n) || !in.str(n, t)) return false;
    out.texts.push_back(std::make_unique<std::string>(t.c_str()));
    s = out.texts.back().get();
    return true;
  };
  uint32_t w = 0;
  uint64_t q = 0;
  std::string* s = nullptr;
  switch (a.rm_data_type) {
    case VN_UINT32:
    case VN_INT32:
      if (!in.u32(w)) return false;
      a.rm_value.val_uint32 = w;
      break;
    case VN_UINT64:
    case VN_INT64:
      if (!in.u64(q)) return false;
      a.rm_value.val_uint64 = q;
      break;
    case VN_CHAR_PTR:
      if (!text(s)) return false;
      a.rm_value.ptr_char = s->data();
      break;
    case VN_UINT32_ARRAY:
    case VN_UINT64_ARRAY:
    case VN_CHAR_PTR_ARRAY: {
      uint8_t n = 0;
      if (!in.u8(n)) return false;
      std::vector<uint64_t>& arr = out.arrays.emplace_back(1 + n, 0);
      arr[0] = n;  // count and reserved word
      for (uint8_t i = 0; i < n; ++i) {
        if (a.rm_data_type == VN_CHAR_PTR_ARRAY) {
          if (!text(s)) return false;
          arr[1 + i] = reinterpret_cast<uintptr_t>(s->data());
        } else if (!in.u64(arr[1 + i])) {
          return false;
        }
      }
      a.rm_value.ptr_void = arr.data();
      break;
    }
    default:
      a.rm_data_type = VN_UINT32;
      break;
  }
  out.v.push_back(a);
  return true;
}

// The records queued; false when the input ran out.
bool record(vn::Reader& in, vorn_rmf3v::RMVerUpd* vu) {
  uint8_t kind = 0, node = 0, count = 0;
  if (!in.u8(kind) || !in.u8(node) || !in.u8(count)) return false;
  Values vals;
  for (uint8_t i = 0; i < count; ++i)
    if (!value(in, vals)) return false;
  const vn_resource_handle_t h{3u | VN_RH_HAS_NODE_ID, {0, 0x7000u + node, 0, node}};
  const uint32_t n = uint32_t(vals.v.size());
  try {
    switch (kind % 4) {
      case 0: vu->addResource(3, &h, vals.v.data(), n, nullptr); break;
      case 1: vu->delResource(3, &h, nullptr); break;
      case 2: vu->chgResource(3, &h, vals.v.data(), n, nullptr); break;
      default: vu->chgClass(3, vals.v.data(), n, nullptr); break;
    }
  } catch (const std::exception&) {
    // A change the queue does not take.
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Domain& d = domain();
  vn::Reader in(data, size);
  uint8_t mode = 0;
  if (!in.u8(mode)) return 0;
  std::vector<uint8_t> stream;
  if (mode & 1) {
    stream.assign(data + 1, data + size);
  } else {
    while (in.remaining() && record(in, d.vu)) {
    }
    void* buf = nullptr;
    uint32_t len = 0;
    d.vu->getUpdates(&buf, &len);
    d.vu->clearUpdates();
    if (buf) stream.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    std::free(buf);
    if ((mode & 2) && size >= 3 && !stream.empty()) {
      stream[data[size - 2] % stream.size()] ^= data[size - 1];
    }
  }
  try {
    d.vu->applyUpdates(stream.data(), uint32_t(stream.size()));
  } catch (const std::exception&) {
  }
  d.vu->abortUpdates();
  pPeerNodeRccp->freeNodeChgList();
  pPeerNodeRccp->getNodesAddedToQuorumSet().clear();
  pPeerNodeRccp->getNodesRemovedFromQuorumSet().clear();
  pPeerNodeRccp->getNewNodesAddedToQuorumSet().clear();
  pPeerNodeRccp->resetNumPreferredNodesChanges();
  return 0;
}
