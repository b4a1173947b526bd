// What the tests of the daemon's objects share: a run root with the manager's class file, one
// control point and one domain resource of the domain class, and committed changes.
#ifndef VN_DRM_DOMAIN_FIXTURE_H
#define VN_DRM_DOMAIN_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "class_file.h"
#include "domainrm.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"
#include "vn_test_root.h"

namespace drmtest {

// The queued changes applied and committed on this node alone, as the group's approval does.
inline void applyAndCommit(vorn_rmf3v::RMVerUpd* vu) {
  void* buf = nullptr;
  uint32_t len = 0;
  vu->getUpdates(&buf, &len);
  ASSERT_NE(buf, nullptr);
  vu->applyUpdates(buf, len);
  vu->commitUpdates(buf, len);
  std::free(buf);
  vu->clearUpdates();
}

// What the current domain's version-update object holds, applied and committed as the group's
// approval of a proposal does.
inline void commitCurrentDomain() {
  vorn_rmf3v::RMVerUpd* vu = domainrm::pCurrentDomain->obtainVerUpd();
  applyAndCommit(vu);
  domainrm::pCurrentDomain->releaseVerUpd();
}

// The node class's committed counters MaxNodeNumAllocated and LastNodeNumAssigned.
inline std::vector<uint32_t> committedNodeCounters(vorn_rmf3v::RMVerUpd* vu) {
  vorn_rmf::RMTree* tree = vu->getTree();
  tree->mountTree();
  vorn_rmf::RMBaseTable* t = domainrm::PeerNodeRccp::makeClassTable(tree);
  const char* cols[] = {"MaxNodeNumAllocated", "LastNodeNumAssigned"};
  vn_data_type_t types[2] = {};
  vn_value_t vals[2] = {};
  t->getValues(0, cols, 2, types, vals);
  delete t;
  tree->unmountTree();
  return {vals[0].val_uint32, vals[1].val_uint32};
}

// One node row queued in the domain's tree (node class, object 3); with a public host token,
// the token and the node's name as its one host name too.
inline void addNode(vorn_rmf3v::RMVerUpd* vu, uint32_t k, const char* name, uint32_t number, uint64_t id,
                    uint32_t quorum, const char* level = "2.5.0.0", const std::vector<uint8_t>* key = nullptr) {
  struct Array {
    uint32_t n, reserved;
    vn_value_t e[1];
  } numbers{1, 0, {}}, ids{1, 0, {}}, hosts{1, 0, {}};
  numbers.e[0].val_uint32 = number;
  ids.e[0].val_uint64 = id;
  hosts.e[0].ptr_char = const_cast<char*>(name);
  std::vector<uint8_t> keyBlock(sizeof(vn_binary_t) + (key ? key->size() : 0));
  auto* keyValue = reinterpret_cast<vn_binary_t*>(keyBlock.data());
  if (key) {
    keyValue->length = uint32_t(key->size());
    std::copy(key->begin(), key->end(), keyValue->data);
  }
  vorn_rmf::rm_attribute_value v[7] = {{0, VN_CHAR_PTR, {}},  {3, VN_UINT32_ARRAY, {}}, {4, VN_UINT64_ARRAY, {}},
                                       {5, VN_CHAR_PTR, {}},  {10, VN_UINT32, {}},      {7, VN_BINARY_PTR, {}},
                                       {8, VN_CHAR_PTR_ARRAY, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>(name);
  v[1].rm_value.ptr_void = &numbers;
  v[2].rm_value.ptr_void = &ids;
  v[3].rm_value.ptr_char = const_cast<char*>(level);
  v[4].rm_value.val_uint64 = 0;
  v[4].rm_value.val_uint32 = quorum;
  v[5].rm_value.ptr_binary = keyValue;
  v[6].rm_value.ptr_void = &hosts;
  vn_resource_handle_t h{};
  h.id[3] = k;
  vu->addResource(3, &h, v, key ? 7 : 5, nullptr);
}

// One interface row of a node queued in the domain's tree (interface class, object 1): name
// "eth0", the owner's id and the address; the handle's last word is k.
inline void addInterface(vorn_rmf3v::RMVerUpd* vu, uint32_t k, uint64_t id, const std::string& addr) {
  struct {
    uint32_t n = 1, reserved = 0;
    vn_value_t e[1] = {};
  } ids;
  ids.e[0].val_uint64 = id;
  vorn_rmf::rm_attribute_value v[3] = {{1, VN_CHAR_PTR, {}}, {3, VN_UINT64_ARRAY, {}}, {5, VN_CHAR_PTR, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("eth0");
  v[1].rm_value.ptr_void = &ids;
  v[2].rm_value.ptr_char = const_cast<char*>(addr.c_str());
  vn_resource_handle_t h{};
  h.id[0] = 1;
  h.id[3] = k;
  vu->addResource(1, &h, v, 3, nullptr);
}

// The committed node rows: name -> (IsQuorumNode, IsPreferredGSGL).
inline std::map<std::string, std::pair<uint32_t, uint32_t>> committedNodeFlags(vorn_rmf3v::RMVerUpd* vu) {
  std::map<std::string, std::pair<uint32_t, uint32_t>> out;
  vorn_rmf::RMTree* tree = vu->getTree();
  tree->mountTree();
  vorn_rmf::RMBaseTable* t = domainrm::PeerNodeRccp::makeResourceTable(tree);
  const char* cols[] = {"Name", "IsQuorumNode", "IsPreferredGSGL"};
  for (uint32_t i = 0; i < t->getNumRows(); ++i) {
    vn_data_type_t types[3] = {};
    vn_value_t vals[3] = {};
    t->getValues(i, cols, 3, types, vals);
    out[vals[0].ptr_char ? vals[0].ptr_char : ""] = {vals[1].val_uint32, vals[2].val_uint32};
    std::free(vals[0].ptr_char);
  }
  delete t;
  tree->unmountTree();
  return out;
}

// The domain's classes a request of the node class needs, over the committed tree: the
// interface class first (made before the domain is current, so that it subscribes to
// nothing), then the domain made current and the node and parameter classes on its
// version-update object (one use of it, returned).
inline vorn_rmf3v::RMVerUpd* makeDomainClasses(domainrm::DomainRMVuva* cp, domainrm::PeerDomainRcp* d) {
  using namespace domainrm;
  pNetworkInterfaceRccp = new NetworkInterfaceRccp("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp, nullptr);
  pCurrentDomain = d;
  vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
  pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp, vu);
  pVORNParametersRccp = new VORNParametersRccp("ZRQ.VORNParameters", vorn_rmf::RM_OBJECT_BASIC, cp, vu);
  return vu;
}

// The domain's classes a request test made, deleted and their globals cleared.
inline void deleteDomainClasses() {
  delete domainrm::pVORNParametersRccp;
  domainrm::pVORNParametersRccp = nullptr;
  delete domainrm::pNetworkInterfaceRccp;
  domainrm::pNetworkInterfaceRccp = nullptr;
  delete domainrm::pPeerNodeRccp;
  domainrm::pPeerNodeRccp = nullptr;
}

// The domain list with its "IW" entry, the default domain `id`, the current one "IW": the
// peer-domain class starts on such a node without touching a subsystem.
inline void writeDomainFiles(const std::string& id) {
  ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), std::string("IW IW\n")), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/default_cluster"), id + "\n"), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/current_cluster"), std::string("IW\n")), 0);
}

// The manager's class file with the six classes' ids, and the domain files of a node starting
// in a domain, in the run root.
inline void writeClassFile() {
  ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), managerClassFile()), 0);
  ASSERT_NO_FATAL_FAILURE(writeDomainFiles("0nNYfZmI7CSzi0B7K2Zits"));
}

class DomainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("drm_domain.").empty());
    ASSERT_NO_FATAL_FAILURE(writeClassFile());
    cp_ = std::make_unique<domainrm::DomainRMVuva>(domainrm::kRmName, 1);
    domainrm::pVuva = cp_.get();
    cls_ = std::make_unique<domainrm::PeerDomainRccp>(domainrm::kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
    vn_resource_handle_t h{};
    h.id[0] = 0x1a2b3c4d;
    h.id[1] = 2;
    h.id[2] = 0x80000001;
    d_ = new domainrm::PeerDomainRcp(&h, cls_.get(), "dom1", kId, "2.5.0.0");
  }
  void TearDown() override {
    delete domainrm::pPeerNodeRccp;
    domainrm::pPeerNodeRccp = nullptr;
    domainrm::pCurrentDomain = nullptr;
    cls_.reset();
    domainrm::pVuva = nullptr;
    cp_.reset();
  }
  static constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";
  vn_test::RunRoot root_;
  std::unique_ptr<domainrm::DomainRMVuva> cp_;
  std::unique_ptr<domainrm::PeerDomainRccp> cls_;
  domainrm::PeerDomainRcp* d_ = nullptr;
};

}  // namespace drmtest

#endif
