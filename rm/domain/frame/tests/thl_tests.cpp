// The domain's nodes in the trusted host list and the node-information file: which names and
// addresses get tokens (no key, unusable addresses, names that are no node words), the list
// written from a domain's tree and listed by vntrustlist, and the node file of two domains that
// hold one node.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "drm_thl.h"
#include "vn/sec_hostkey.h"

using namespace domainrm;

namespace {

using Bytes = std::vector<uint8_t>;

// A public host token as the key files hold it: the 8-byte header, then the key value.
Bytes token(uint8_t fill) {
  Bytes t(48, fill);
  const uint8_t head[] = {0, 2, 0, 1, 0, 0, 0x20, 0x02};
  std::copy(std::begin(head), std::end(head), t.begin());
  return t;
}

vn_binary_t* binary(const Bytes& b) {
  auto* v = static_cast<vn_binary_t*>(std::malloc(4 + b.size()));
  v->length = uint32_t(b.size());
  std::memcpy(v->data, b.data(), b.size());
  return v;
}

// A string array in one block, as the registry hands it out.
vn_array_t* strings(const std::vector<std::string>& s) {
  size_t bytes = 8 + 8 * s.size();
  for (const std::string& x : s) bytes += x.size() + 1;
  auto* a = static_cast<vn_array_t*>(std::calloc(1, bytes));
  a->element_count = uint32_t(s.size());
  char* p = reinterpret_cast<char*>(a) + 8 + 8 * s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    std::memcpy(p, s[i].c_str(), s[i].size() + 1);
    a->elements[i].ptr_char = p;
    p += s[i].size() + 1;
  }
  return a;
}

struct If {
  std::string addr;
  uint32_t hb;
};
struct Node {
  uint64_t id;
  bool key;
  uint8_t fill;
  std::vector<std::string> names;  // empty: no name array
  std::vector<If> ifs;             // in list order
};

// A node list built as getNodeList gives it, freed with freeNodeList.
NodeList* nodeList(const std::vector<Node>& nodes) {
  auto* l = static_cast<NodeList*>(std::calloc(1, offsetof(NodeList, nodes) + (nodes.size() + 1) * sizeof(NodeList::NodeInfo)));
  l->maxEntries = l->numEntries = uint32_t(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    NodeList::NodeInfo& e = l->nodes[i];
    e.nodeId = nodes[i].id;
    if (nodes[i].key) e.pKey = binary(token(nodes[i].fill));
    if (!nodes[i].names.empty()) e.pNodeNames = strings(nodes[i].names);
    NetIfInfo** tail = &e.pNetIfList;
    for (const If& f : nodes[i].ifs) {
      *tail = NetworkInterfaceRccp::allocNetIfInfo("eth0", 0, nullptr, e.nodeId, 1, f.addr.c_str(), "255.0.0.0",
                                                   nullptr, nullptr, nullptr, nullptr, f.hb, 0, 0, 0, 0, 0, nullptr,
                                                   nullptr);
      tail = &(*tail)->pNext;
    }
  }
  return l;
}

std::vector<std::pair<std::string, uint8_t>> listed(sec_thlist_t t) {
  std::vector<std::pair<std::string, uint8_t>> out;
  for (; t; t = t->stl_next) out.emplace_back(t->stl_hostname, static_cast<uint8_t*>(t->stl_id.value)[8]);
  return out;
}

// Tokens for the first name and each usable address of every node with a key; names and
// addresses with blanks or control characters are refused.
TEST(NodeTokens, WhichIdentitiesGetTokens) {
  const struct {
    const char* what;
    Node node;
    std::vector<std::pair<std::string, uint8_t>> want;
  } cases[] = {
      {"name and usable addresses",
       {1, true, 0xa1, {"n1.example", "n1"}, {{"10.0.0.1", 0}, {"10.0.1.1", 0x40000000}, {"fe80::1", 0x80000000}}},
       {{"n1.example", 0xa1}, {"10.0.0.1", 0xa1}, {"fe80::1", 0xa1}}},
      {"no key", {2, false, 0, {"n2"}, {{"10.0.0.2", 0}}}, {}},
      {"no name array", {3, true, 0xa3, {}, {{"10.0.0.3", 0}}}, {{"10.0.0.3", 0xa3}}},
      {"empty first name", {4, true, 0xa4, {"", "n4"}, {{"10.0.0.4", 0}}}, {{"10.0.0.4", 0xa4}}},
      {"names and addresses that are no words",
       {5, true, 0xa5, {"n5 0x0000000000000001\n    ADDRESS: 10.9.9.9"}, {{"10.0.0.5\n", 0}, {"10.0.0.6", 0}}},
       {{"10.0.0.6", 0xa5}}},
      {"control character", {6, true, 0xa6, {"n6\x01"}, {{"10.0.0.7", 0}}}, {{"10.0.0.7", 0xa6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeList* l = nodeList({c.node});
    sec_thlist_t t = nullptr;
    addNodeListTokens(l, &t);
    EXPECT_EQ(listed(t), c.want);
    sec_release_thl_list(t);
    PeerNodeRccp::freeNodeList(l);
  }
}

class DomainTHL : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    pNetworkInterfaceRccp = new NetworkInterfaceRccp("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp_.get(),
                                                     nullptr);
  }
  void TearDown() override {
    delete pNetworkInterfaceRccp;
    DomainFixture::TearDown();
  }
  // A node row with its key and host names (none when fill is 0).
  static void addNode(vorn_rmf3v::RMVerUpd* vu, uint32_t k, uint64_t id, uint8_t fill,
                      const std::vector<std::string>& names) {
    struct Array {
      uint32_t n, reserved;
      vn_value_t e[1];
    } numbers{1, 0, {}}, ids{1, 0, {}};
    numbers.e[0].val_uint32 = k;
    ids.e[0].val_uint64 = id;
    vn_binary_t* key = binary(fill ? token(fill) : Bytes());
    vn_array_t* hosts = strings(names);
    const std::string name = "node" + std::to_string(k);
    vorn_rmf::rm_attribute_value v[5] = {{0, VN_CHAR_PTR, {}},
                                         {3, VN_UINT32_ARRAY, {}},
                                         {4, VN_UINT64_ARRAY, {}},
                                         {7, VN_BINARY_PTR, {}},
                                         {8, VN_CHAR_PTR_ARRAY, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>(name.c_str());
    v[1].rm_value.ptr_void = &numbers;
    v[2].rm_value.ptr_void = &ids;
    v[3].rm_value.ptr_binary = key;
    v[4].rm_value.ptr_array = hosts;
    vn_resource_handle_t h{};
    h.id[3] = k;
    vu->addResource(3, &h, v, 5, nullptr);
    std::free(key);
    std::free(hosts);
  }
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

// The domain's keyed nodes in the list under their first names (a node without a key under
// none), as vntrustlist lists it; a second merge replaces a token in its place.
TEST_F(DomainTHL, DomainTreeIntoTheListAndListed) {
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  addNode(vu, 1, 0x11, 0xb1, {"alpha.example", "alpha"});
  addNode(vu, 2, 0x22, 0, {"nokey.example"});
  addNode(vu, 3, 0x33, 0xb3, {"gamma.example"});
  drmtest::applyAndCommit(vu);
  updDomainTHL(vu);
  sec_thlist_t t = nullptr;
  ASSERT_EQ(sec_get_thl_list_opts(0, &t), 0);
  EXPECT_EQ(listed(t), (std::vector<std::pair<std::string, uint8_t>>{{"alpha.example", 0xb1}, {"gamma.example", 0xb3}}));
  sec_release_thl_list(t);
  const std::string out = run(std::string(VNTRUSTLIST) + " -l 2>&1");
  EXPECT_NE(out.find("Host Identity:                alpha.example\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Host Identity:                gamma.example\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("nokey"), std::string::npos) << out;
  // A changed key of the first node: the list keeps the order, the token is the new one.
  sec_thlist_t one = nullptr;
  const Bytes k = token(0xc1);
  sec_buffer_desc b{int32_t(k.size()), const_cast<uint8_t*>(k.data())};
  ASSERT_EQ(sec_add_host_token_to_list("new.example", &b, &one), 0);
  ASSERT_EQ(sec_add_host_token_to_list("ALPHA.example", &b, &one), 0);
  updateTHL(one);
  sec_release_thl_list(one);
  ASSERT_EQ(sec_get_thl_list_opts(0, &t), 0);
  EXPECT_EQ(listed(t), (std::vector<std::pair<std::string, uint8_t>>{
                           {"ALPHA.example", 0xc1}, {"gamma.example", 0xb3}, {"new.example", 0xc1}}));
  sec_release_thl_list(t);
  d_->releaseVerUpd();
  try {
    updateTHL(nullptr);
    ADD_FAILURE() << "no listing merged";
  } catch (const vorn_rmf::RMOperError& e) {
    EXPECT_NE(std::string(e.what()).find("sec_upd_thl_from_list"), std::string::npos) << e.what();
  }
}

// One node's tokens read from the control point's tree by its id.
TEST_F(DomainTHL, OneNodeFromTheControlPointsTree) {
  vorn_rmf::RMTree* tree = cp_->getTree();
  tree->mountTree();
  {
    std::unique_ptr<vorn_rmf::RMBaseTable> t(PeerNodeRccp::makeResourceTable(tree));
    const auto* nd = static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[0].data);
    vorn_rmf::RMCreateResourceTable ifs(tree, "/ZRQ/NetworkInterface/Resources", nd->pPersResAttrs,
                                        nd->persResAttrCount);
    for (uint64_t id : {0x41ull, 0x42ull}) {
      struct {
        uint32_t n, reserved;
        vn_value_t e[1];
      } ids{1, 0, {}};
      ids.e[0].val_uint64 = id;
      vn_binary_t* key = binary(token(uint8_t(id)));
      vn_array_t* hosts = strings({id == 0x41 ? "one.example" : "two.example"});
      vn_resource_handle_t h{};
      h.id[3] = uint32_t(id);
      const char* cols[] = {"ResourceHandle", "NodeIDs", "PublicKey", "NodeNames"};
      const vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_UINT64_ARRAY, VN_BINARY_PTR, VN_CHAR_PTR_ARRAY};
      vn_value_t v[4];
      v[0].ptr_rsrc_handle = &h;
      v[1].ptr_void = &ids;
      v[2].ptr_binary = key;
      v[3].ptr_array = hosts;
      t->addRow(cols, v, types, 4);
      std::free(key);
      std::free(hosts);
    }
  }
  auto* c = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  vn_resource_handle_t h{};
  h.id[3] = 0x42;
  auto* node = new PeerNodeRcp(&h, c, 2, 0x42, "two", 0, "2.5.0.0", 1, 1, 1);
  updNodeTHL(node);
  sec_thlist_t t = nullptr;
  ASSERT_EQ(sec_get_thl_list_opts(0, &t), 0);
  EXPECT_EQ(listed(t), (std::vector<std::pair<std::string, uint8_t>>{{"two.example", 0x42}}));
  sec_release_thl_list(t);
  delete c;
  tree->unmountTree();
}

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two domains that hold one node: one record, its CLUSTER line naming the domain of the higher
// committed version first; the local node as LOCALHOST; a node without id left out.
TEST_F(DomainTHL, NodeFileOfTwoDomains) {
  vn_resource_handle_t h2{};
  h2.id[0] = 0x5a5a5a5a;
  h2.id[1] = 2;
  h2.id[2] = 0x80000002;
  auto* d2 = new PeerDomainRcp(&h2, cls_.get(), "dom2", "1xYzYfZmI7CSzi0B7K2Zits", "2.5.0.0");
  const uint64_t self = cp_->getNodeId();
  ASSERT_NE(self, 0u);
  {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();  // dom1: one commit
    addNode(vu, 1, self, 0xb1, {"self.example", "self"});
    addNode(vu, 2, 0x22, 0xb2, {"shared.example"});
    addNode(vu, 3, 0, 0xb3, {"noid.example"});
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
  }
  {
    vorn_rmf3v::RMVerUpd* vu = d2->obtainVerUpd();  // dom2: three commits
    addNode(vu, 7, 0x22, 0xb2, {"shared.example"});
    drmtest::applyAndCommit(vu);
    addNode(vu, 8, 0x88, 0, {"bad name", "only.example"});
    drmtest::applyAndCommit(vu);
    addNode(vu, 9, 0x99, 0, {});
    drmtest::applyAndCommit(vu);
    d2->releaseVerUpd();
  }
  genSecNodeFile(cls_.get());
  char id[20];
  std::snprintf(id, sizeof id, "0x%016" PRIx64, self);
  const std::string want = std::string("NODE:\n    NAME:  shared.example 0x0000000000000022\n") +
                           "    ADDRESS: 0x0000000000000022\n    CLUSTER: dom2 dom1\n\n" +
                           "NODE:\n    NAME:  only.example 0x0000000000000088\n" +
                           "    ADDRESS: 0x0000000000000088\n    CLUSTER: dom2\n\n" +
                           "NODE:\n    NAME:  0x0000000000000099\n    ADDRESS: 0x0000000000000099\n    CLUSTER: dom2\n\n" +
                           "NODE:\n    NAME: LOCALHOST  self.example self " + id + "\n    ADDRESS: " + id +
                           "\n    CLUSTER: dom1\n\n";
  EXPECT_EQ(readFile(vn::root_path("/var/vn/cfg/vnsec.nodeinfo")), want);
  EXPECT_NE(access(vn::root_path("/var/vn/cfg/vnsec.nodeinfo.tmp").c_str(), F_OK), 0);
  delete d2;
}

// The file's records from the lists: addresses in list order, forged words left out; the
// domain list growing from 8 by doubling and its order.
TEST_F(DomainTHL, NodeFileRecordsAndDomainList) {
  vn_resource_handle_t h2{};
  h2.id[0] = 0x5a5a5a5a;
  h2.id[1] = 2;
  h2.id[2] = 0x80000002;
  auto* d2 = new PeerDomainRcp(&h2, cls_.get(), "dom2", "1xYzYfZmI7CSzi0B7K2Zits", "2.5.0.0");
  NodeList* a = nodeList({{0x5, false, 0, {"five"}, {{"10.0.0.5", 0}, {"10.0.0.55 0x1\n", 0}, {"fe80::5", 0}}},
                          {0x6, false, 0, {"six\n    CLUSTER: x"}, {}}});
  NodeList* b = nodeList({{0x5, false, 0, {"five"}, {}}});
  DomainList::Entry e[2] = {{d_, 9, a}, {d2, 3, b}};
  DomainList d;
  d.count = d.capacity = 2;
  d.entries = e;
  EXPECT_EQ(nodeFileText(d, 0x6),
            "NODE:\n    NAME:  five 0x0000000000000005\n    ADDRESS: 10.0.0.5 fe80::5 0x0000000000000005\n"
            "    CLUSTER: dom1 dom2\n\n"
            "NODE:\n    NAME: LOCALHOST  0x0000000000000006\n    ADDRESS: 0x0000000000000006\n    CLUSTER: dom1\n\n");
  PeerNodeRccp::freeNodeList(a);
  PeerNodeRccp::freeNodeList(b);

  DomainList grow;
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(accumDomains(&grow, i % 2 ? d_ : d2, 0), 1);
    EXPECT_EQ(grow.capacity, i < 8 ? 8u : i < 16 ? 16u : 32u);
  }
  EXPECT_EQ(grow.count, 17u);
  std::free(grow.entries);
  DomainList::Entry s[3] = {{nullptr, 0x100000001ull, nullptr}, {nullptr, 7, nullptr}, {nullptr, 2, nullptr}};
  std::qsort(s, 3, sizeof s[0], cmpDomainListEntries);
  EXPECT_EQ(s[0].version, 7u);  // the low 32 bits
  EXPECT_EQ(s[1].version, 2u);
  EXPECT_EQ(s[2].version, 0x100000001ull);
  delete d2;
}

}  // namespace
