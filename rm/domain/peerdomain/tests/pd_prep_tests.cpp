// Preparing targets of nodes to be added: names resolved (addresses keep their literal,
// unresolvable names go with 2632-043), a node named twice disabled with 2632-067, the key
// fetch left out after errors unless asked to go on, its errors under the node names, and the
// tokens a target's key gets.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "drm_harvest.h"
#include "answering_pinger.h"
#include "drm_parallel.h"
#include "harvest_answer.h"
#include "vn/sec_hostkey.h"
#include "vn/pd_prep.h"

using namespace domainrm;

namespace {

// name -> message numbers of its errors.
std::map<std::string, std::vector<int>> errors(const KVQTargetVector& v) {
  std::map<std::string, std::vector<int>> out;
  for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
    const char* k = nullptr;
    const cu_error_t* e = v.getError(i, &k);
    out[k ? k : ""].push_back(e->cu_msg_num);
  }
  return out;
}

HarvestInfo* target(KVQTargetVector& v, const char* name, std::vector<const char*> addrs) {
  auto* h = new HarvestInfo(name);
  for (const char* a : addrs) h->addIpAddr(a, IPADDR_ORDINARY);
  v.addTarget(h);
  return h;
}

class PrepTargets : public drmtest::DomainFixture {
 protected:
  void TearDown() override {
    prepTargetsKeyVectorHook = nullptr;
    DomainFixture::TearDown();
  }
};

TEST_F(PrepTargets, NamesDuplicatesAndStopOnErrors) {
  int fetches = 0;
  prepTargetsKeyVectorHook = [&](KVQTargetVector&) { ++fetches; };
  KVQTargetVector v;
  HarvestInfo* lit = target(v, "127.0.0.1", {"127.0.0.1"});
  target(v, "localhost", {"127.0.0.1"});
  target(v, "no-such-node.invalid", {});
  HarvestInfo* other = target(v, "::1", {"::1"});
  cls_->prepTargets(&v, 0);
  ASSERT_EQ(v.getNumTargets(), 3);  // the unresolvable one removed
  // A literal: its reverse look-up's name (when there is one), then the literal.
  ASSERT_FALSE(lit->getNodeNames().empty());
  EXPECT_LE(lit->getNodeNames().size(), 2u);
  EXPECT_EQ(lit->getNodeNames().back(), "127.0.0.1");
  // A host name: the official name, then the given one only when it differs.
  auto* named = dynamic_cast<HarvestInfo*>(v.getTargetByIndex(1));
  ASSERT_NE(named, nullptr);
  ASSERT_FALSE(named->getNodeNames().empty());
  EXPECT_EQ(named->getNodeNames().back(), "localhost");
  EXPECT_EQ(named->getNodeNames().size() == 1, named->getNodeNames()[0] == "localhost");
  EXPECT_EQ(other->getNodeNames().back(), "::1");
  EXPECT_TRUE(lit->isEnabled());
  EXPECT_FALSE(named->isEnabled());  // the address of an earlier target
  EXPECT_TRUE(other->isEnabled());
  EXPECT_EQ(errors(v), (std::map<std::string, std::vector<int>>{{"localhost", {67}}, {"no-such-node.invalid", {43}}}));
  EXPECT_EQ(fetches, 0);  // errors and no leave to go on
}

// Going on after errors: the enabled targets' keys are fetched under the same names (a session
// that cannot start is that node's error in the caller's list), nothing written without a key.
// The node named twice is disabled in both vectors, so its duplicate is listed twice.
TEST_F(PrepTargets, KeyFetchOfTheEnabledTargets) {
  std::set<std::string> asked;
  prepTargetsKeyVectorHook = [&](KVQTargetVector& keys) {
    for (int i = 0; i < keys.getNumTargets(); ++i)
      if (keys.getTargetByIndex(i)->isEnabled()) asked.insert(keys.getTargetByIndex(i)->getName());
    keys.setPingerFactory([] { return std::unique_ptr<TargetPinger>(new drmtest::Answering); });
    keys.setSessionOpener([](const char*, uint32_t) -> std::unique_ptr<RMACSessionV1> {
      throw vorn_rmf::RMOperError("open", __LINE__, __FILE__, "vq_start_session", 52);
    });
    keys.setUnauthPolicy([] { return false; });
    keys.setNetIfLister([](NetIfList** out, cu_error_t** err) {
      *out = nullptr;
      *err = nullptr;
    });
  };
  KVQTargetVector v;
  target(v, "127.0.0.1", {"127.0.0.1"});
  target(v, "localhost", {"127.0.0.1"});
  target(v, "::1", {"::1"});
  cls_->prepTargets(&v, 1);
  EXPECT_EQ(asked, (std::set<std::string>{"127.0.0.1", "::1"}));
  auto e = errors(v);
  EXPECT_EQ(e["localhost"], (std::vector<int>{67, 67}));
  EXPECT_EQ(e.count("127.0.0.1"), 1u);
  EXPECT_EQ(e.count("::1"), 1u);
  EXPECT_NE(access(vn::root_path("/var/vn/cfg/vn_has.thl").c_str(), F_OK), 0);
}

// The keys that came go into the list under their targets' tokens; an answer that is no public
// host token (here a private key's) is kept by no one and puts nothing in the list. (The
// answers are given before the run, whose sessions then fail: each target's error.)
TEST_F(PrepTargets, OnlyPublicHostTokensGoIntoTheList) {
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
  const std::vector<uint8_t> good(static_cast<uint8_t*>(pub.value), static_cast<uint8_t*>(pub.value) + pub.length);
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
  prepTargetsKeyVectorHook = [&](KVQTargetVector& keys) {
    for (int i = 0; i < keys.getNumTargets(); ++i) {
      auto* k = dynamic_cast<HarvestKey*>(keys.getTargetByIndex(i));
      ASSERT_NE(k, nullptr);
      const drmtest::Val v = drmtest::Bin(std::string(k->getName()) == "127.0.0.1" ? good : drmtest::token(1));
      drmtest::answerKeyQuery(*k, &v);
    }
    keys.setPingerFactory([] { return std::unique_ptr<TargetPinger>(new drmtest::Answering); });
    keys.setSessionOpener([](const char*, uint32_t) -> std::unique_ptr<RMACSessionV1> { return nullptr; });
    keys.setUnauthPolicy([] { return false; });
    keys.setNetIfLister([](NetIfList** out, cu_error_t** err) {
      *out = nullptr;
      *err = nullptr;
    });
  };
  KVQTargetVector v;
  target(v, "127.0.0.1", {"127.0.0.1"});
  target(v, "::1", {"::1"});
  cls_->prepTargets(&v, 1);
  auto e = errors(v);
  EXPECT_EQ(e["127.0.0.1"].size(), 1u);
  EXPECT_EQ(e["::1"].size(), 1u);
  sec_buffer_desc t{0, nullptr};
  ASSERT_EQ(sec_get_host_token("127.0.0.1", &t), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(t.value), static_cast<uint8_t*>(t.value) + t.length), good);
  sec_release_host_token(&t);
  EXPECT_NE(sec_get_host_token("::1", &t), 0);
  sec_release_host_token(&t);
}

// A key's tokens: the first host name, the host names that are addresses, the key query's
// addresses (the target's own further addresses are not the key's).
TEST(PrepTokens, FirstNameAddressNamesAndAddresses) {
  std::vector<uint8_t> tok(48, 0x44);
  const uint8_t head[] = {0, 2, 0, 1, 0, 0, 0x20, 0x02};
  std::copy(std::begin(head), std::end(head), tok.begin());
  std::vector<uint8_t> key(4 + tok.size());
  const uint32_t len = uint32_t(tok.size());
  std::memcpy(key.data(), &len, 4);
  std::memcpy(key.data() + 4, tok.data(), tok.size());
  const struct {
    const char* what;
    std::vector<const char*> names, targetAddrs, keyAddrs;
    std::vector<std::string> want;
  } cases[] = {
      {"a name", {"node4", "10.1.0.4"}, {"10.1.0.4", "10.1.1.4"}, {"10.1.0.4"}, {"node4", "10.1.0.4", "10.1.0.4"}},
      {"an address with its name", {"node4.example", "10.1.0.4"}, {"10.1.0.4"}, {"10.1.0.4"},
       {"node4.example", "10.1.0.4", "10.1.0.4"}},
      {"an address alone", {"10.1.0.4"}, {}, {"10.1.0.4"}, {"10.1.0.4", "10.1.0.4"}},
      {"a given name that is no address", {"node4.example", "node4"}, {"10.1.1.4"}, {"10.1.0.4"},
       {"node4.example", "10.1.0.4"}},
      {"no names", {}, {"10.1.0.4"}, {"10.1.0.4"}, {"t", "10.1.0.4"}},
      {"a forged name", {"node4 0x1\n", "10.1.0.4"}, {}, {}, {"10.1.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarvestInfo h("t");
    if (!c.names.empty()) h.setNodeNames(c.names.data(), int(c.names.size()));
    for (const char* a : c.targetAddrs) h.addIpAddr(a, IPADDR_ORDINARY);
    HarvestKey k("t", 0);
    for (const char* a : c.keyAddrs) k.addIpAddr(a, IPADDR_ORDINARY);
    sec_thlist_t t = nullptr;
    addTargetTokens(&h, &k, reinterpret_cast<const vn_binary_t*>(key.data()), &t);
    std::vector<std::string> got;
    for (sec_thlist_t l = t; l; l = l->stl_next) got.emplace_back(l->stl_hostname);
    EXPECT_EQ(got, c.want);
    sec_release_thl_list(t);
  }
}

}  // namespace
