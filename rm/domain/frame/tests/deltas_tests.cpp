// Starting a node, fetching configuration deltas, connectivity and domain state against the
// serving double (tests/support/drm_serve_double.h): the operations' requests as the serving
// side reads them, their answers as it gives them, the change stream built by a real
// version-update object from a copy of this node's domain that is ahead of it, and the shared
// key checked on the target with real key pairs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "drm_deltas.h"
#include "drm_serve_double.h"
#include "vn/files.h"
#include "vn/rmac.h"
#include "vn/root.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_thl.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

// Equals 0x7600 + 2, the id domainOf gives to node 2, so the rows that answer with it name a node
// the committed domain really holds.
constexpr uint64_t kTargetId = 0x7602;
constexpr const char* kTargetAddr = "10.9.0.2";

// The message numbers of the errors listed under the node, in order.
std::vector<int> errorsOf(const vorn_rmf::RMErrorList& l, const char* node) {
  // Errors filed under another node or under no node are left out, so an expected empty list says
  // nothing about them. An entry that has the node's key but no error object counts as -1, which
  // matches no message number in the rows.
  std::vector<int> out;
  for (uint32_t i = 0; i < l.getNumErrors(); ++i) {
    const char* key = nullptr;
    const cu_error_t* e = l.getError(i, &key);
    if (key && std::strcmp(key, node) == 0) out.push_back(e ? e->cu_msg_num : -1);
  }
  return out;
}

// Looks at the first error alone, whichever node it is under. The message text is allocated by
// cu_get_errmsg_1, so it is copied into the string before cu_rel_errmsg_1 gives it back.
std::string firstErrorText(const vorn_rmf::RMErrorList& l) {
  if (l.getNumErrors() == 0) return "";
  char* m = nullptr;
  cu_get_errmsg_1(l.getError(0), &m);
  std::string s = m ? m : "";
  if (m) cu_rel_errmsg_1(m);
  return s;
}

// The StartNode input of the caller: elements 0 to 4 and `addrs` addresses.
struct StartInput {
  // The block built below holds pointers into addrs and rh and to the caller's domain string. The
  // object therefore has to stay in place, uncopied, until the operation that was given get() has
  // finished.
  std::vector<std::string> addrs;
  vn_resource_handle_t rh{};
  std::vector<uint8_t> block;
  StartInput(const char* domain, const vn_resource_handle_t& h, std::vector<std::string> a) : addrs(std::move(a)), rh(h) {
    // Five fixed elements plus one for each address: one address gives 6 elements, none gives 5.
    // Element 4 repeats the address count, and the addresses start at element 5.
    const uint32_t n = 5 + uint32_t(addrs.size());
    // resize() zeroes the whole block, so the parts of the elements that are not set below read as
    // zero.
    block.resize(sizeof(vn_structured_data_t) + n * sizeof(vn_structured_data_element_t));
    auto* sd = get();
    sd->element_count = n;
    sd->elements[0].data_type = VN_CHAR_PTR;
    sd->elements[0].value.ptr_char = const_cast<char*>(domain);
    sd->elements[1].data_type = VN_RSRC_HANDLE_PTR;
    sd->elements[1].value.ptr_rsrc_handle = &rh;
    sd->elements[2].data_type = VN_UINT64;
    sd->elements[2].value.val_uint64 = 5;
    sd->elements[3].data_type = VN_UINT32;
    sd->elements[3].value.val_uint32 = 0;
    sd->elements[4].data_type = VN_UINT32;
    sd->elements[4].value.val_uint32 = uint32_t(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
      sd->elements[5 + i].data_type = VN_CHAR_PTR;
      sd->elements[5 + i].value.ptr_char = addrs[i].data();
    }
  }
  vn_structured_data_t* get() { return reinterpret_cast<vn_structured_data_t*>(block.data()); }
};

class Deltas : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    // The double gets this domain's own resource handle and no version-update object. A test that
    // needs real changes served builds another double with one, as behindBy does.
    vn_resource_handle_t h = *d_->getResourceHandle();
    double_ = std::make_unique<drmtest::DrmServeDouble>("dom1", h, nullptr);
    setClassActionTransport(double_->transport());
  }
  void TearDown() override {
    // The transport is taken away before the double it came from is destroyed, so no class action
    // can reach a double that is gone.
    setClassActionTransport(nullptr);
    double_.reset();
    DomainFixture::TearDown();
  }
  // Nodes 1..n committed in the domain (node 2 is the target).
  void domainOf(int n) {
    // All n nodes go into one commit, so a fresh domain ends at configuration version 1, which
    // behindBy asserts. The obtain is paired with a release; the UpdateConfigOp tests later expect
    // a use count of 0.
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    for (int i = 1; i <= n; ++i)
      drmtest::addNode(vu, uint32_t(i), ("n" + std::to_string(i)).c_str(), uint32_t(i), 0x7600 + uint64_t(i), 1);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
  }
  // A double of its own for one row, set up by `how` and answering from now on.
  std::unique_ptr<drmtest::DrmServeDouble> servedBy(const std::function<void(drmtest::DrmServeDouble&)>& how) {
    // The caller keeps the returned object for as long as its operation runs. `how` is applied
    // before the transport is installed, so the first request already meets the row's settings.
    auto d = std::make_unique<drmtest::DrmServeDouble>("dom1", *d_->getResourceHandle(), nullptr);
    how(*d);
    setClassActionTransport(d->transport());
    return d;
  }
  std::unique_ptr<drmtest::DrmServeDouble> double_;
};

// ---- StartNodeOp ------------------------------------------------------------------------------

struct StartRow {
  const char* name;
  std::vector<uint32_t> codes;  // the serving side's StartNode results in turn
  uint64_t answeredId;          // node id with each answer (0 none)
  uint8_t update;               // the update-configuration flag
  bool defined;                 // the target holds the definition at the start
  // The actions that must reach the double, in this order and with none besides.
  std::vector<std::string> calls;
  std::vector<int> errors;  // message numbers under the node
  uint8_t state;
  // The last StartNode result received, not the first: the codes 4 then 0 leave 0 here, while 4
  // then 4 leave 4.
  uint32_t result;
};

TEST_F(Deltas, StartNodeResultsAndTheDefinitionPlaced) {
  // Result 4 is what triggers placing the definition. With {4, 0} the first StartNode gets 4,
  // InitConfig follows, and the second StartNode gets 0, so the target is done without an error. A
  // second 4 ends in error 23 instead of another round. A 4 that comes with a node id other than
  // the target's, 0x9999, places nothing and gives error 120.
  const StartRow rows[] = {
      {"0 started", {0}, kTargetId, 0, true, {"StartNode"}, {}, TGT_DONE, 0},
      {"1 a change in progress counts as started", {1}, kTargetId, 0, true, {"StartNode"}, {}, TGT_DONE, 1},
      {"3 already online counts as started", {3}, 0, 0, true, {"StartNode"}, {}, TGT_DONE, 3},
      {"2 online in another domain", {2}, kTargetId, 0, true, {"StartNode"}, {50}, TGT_FAILED, 2},
      {"4 then 0: the definition placed, started again",
       {4, 0}, kTargetId, 0, false, {"StartNode", "InitConfig", "StartNode"}, {}, TGT_DONE, 0},
      {"4 twice: the domain does not exist",
       {4, 4}, kTargetId, 0, false, {"StartNode", "InitConfig", "StartNode"}, {23}, TGT_FAILED, 4},
      {"4 from another node id", {4}, 0x9999, 0, false, {"StartNode"}, {120}, TGT_FAILED, 4},
      {"7 is the target's error, asked once", {7}, kTargetId, 0, true, {"StartNode"}, {24}, TGT_FAILED, 7},
      {"update flag: remove, place, start", {0}, kTargetId, 1, true,
       {"RemoveConfig", "InitConfig", "StartNode"}, {}, TGT_DONE, 0},
      {"update flag on a node without the definition: RemoveConfig's 6 is no error", {0}, kTargetId, 1, false,
       {"RemoveConfig", "InitConfig", "StartNode"}, {}, TGT_DONE, 0},
  };
  domainOf(3);
  for (const StartRow& r : rows) {
    SCOPED_TRACE(r.name);
    // The double is shared by all rows, so both its result codes and whether it holds the
    // definition are set anew for each one.
    double_->setStartResults(r.codes, r.answeredId);
    double_->setDefined(r.defined);
    // The double's call list grows over the whole test. Remembering its length here lets the
    // comparison below look at this row's calls alone.
    const size_t before = double_->calls().size();
    StartInput in("dom1", *d_->getResourceHandle(), {"10.9.0.1"});
    const char* addrs[] = {kTargetAddr};
    StartNodeOp op("n2", kTargetId, addrs, 1, d_, r.update, nullptr);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, in.get());
    const std::vector<std::string> all = double_->calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), r.calls);
    EXPECT_EQ(errorsOf(errors, "n2"), r.errors) << firstErrorText(errors);
    EXPECT_EQ(op.getState(), r.state);
    EXPECT_EQ(op.getResultCode(), r.result);
    // The id is expected as answered, even where it is wrong for the target (0x9999) or absent (0
    // in the row for result 3).
    EXPECT_EQ(op.getResultNodeId(), r.answeredId);
    if (std::find(r.calls.begin(), r.calls.end(), "InitConfig") != r.calls.end()) {
      // The whole committed configuration, and the target's number in the domain.
      EXPECT_EQ(double_->initNodeNumber(), 2u);
      // read_stream returns an empty string on success and the reason otherwise, so a stream that
      // cannot be read shows its reason in the failure output. The fatal assertion keeps the
      // checks below from looking at a half-filled Stream.
      vorn_rmf::core::vu::Stream s;
      ASSERT_EQ(vorn_rmf::core::vu::read_stream(double_->initStream(), s), "");
      EXPECT_TRUE(s.flags & vorn_rmf::core::vu::kFull);
      EXPECT_EQ(s.target, d_->getConfigVersion());
    }
  }
}

// Answers the serving side never gives: nothing of them is taken.
TEST_F(Deltas, StartNodeAnswersOutsideTheFormatAreTheTargetsError) {
  struct Row {
    const char* name;
    // Called inside the transport, so the record is built afresh when the request arrives.
    std::function<vn_structured_data_t*()> record;  // null: an answer without records
    std::vector<int> errors;
  };
  // Builds a record from pairs of type and value. Each value is written through the 64-bit member
  // of the union whatever its type, so a 32-bit element reads back the low half on a little-endian
  // host.
  auto sd = [](std::vector<std::pair<vn_data_type_t, uint64_t>> elems) {
    auto* s = static_cast<vn_structured_data_t*>(
        std::calloc(1, sizeof(vn_structured_data_t) + elems.size() * sizeof(vn_structured_data_element_t)));
    s->element_count = uint32_t(elems.size());
    for (size_t i = 0; i < elems.size(); ++i) {
      s->elements[i].data_type = elems[i].first;
      s->elements[i].value.val_uint64 = elems[i].second;
    }
    return s;
  };
  // The last row is the control: it goes through the same builder and transport with the right
  // types and must give no error. That ties error 24 in the other rows to the shape of their
  // records.
  const Row rows[] = {
      {"no result record", nullptr, {24}},
      {"result of the wrong type", [&] { return sd({{VN_INT32, 0}}); }, {24}},
      {"node id of the wrong type", [&] { return sd({{VN_UINT32, 0}, {VN_UINT32, kTargetId}}); }, {24}},
      {"a good answer", [&] { return sd({{VN_UINT32, 3}, {VN_UINT64, kTargetId}}); }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A transport has to attach the request to the callback and then deliver the response. Here it
    // is delivered before the function returns, so the answer, its raw form and the response can
    // all be locals.
    setClassActionTransport([&](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
      req->reset();
      cb->setRequest(req);
      drmtest::ServedAnswer a;
      if (r.record) a.records.push_back(r.record());
      vq_class_action_rsp_2_t raw = a.raw();
      RMACClassActionResponseV1 rsp(&raw);
      cb->handleCallback(&rsp);
      return 0;
    });
    // No addresses, so the input has 5 elements and element 4 is 0.
    StartInput in("dom1", *d_->getResourceHandle(), {});
    StartNodeOp op("n2", kTargetId, nullptr, 0, d_, 0, nullptr);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, in.get());
    EXPECT_EQ(errorsOf(errors, "n2"), r.errors) << firstErrorText(errors);
  }
}

// ---- The shared key with StartNode ------------------------------------------------------------

struct KeyPair {
  // Both tokens belong to this object and are released in its destructor. The rows of the test
  // refer to a pair by pointer and do not take tokens over.
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed key
  // generation is recorded here and the test goes on.
  KeyPair() { EXPECT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0); }
  ~KeyPair() {
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  // The private key as a typed key over the token's material (not owned).
  sec_key_desc privateKey() const {
    // The header in front of the token is skipped: the length is cut by SEC_HOSTKEY_HEADER and the
    // pointer moved on by the same amount. The result points into pvt, so the pair must outlive
    // any use of it.
    return {SEC_C_KEYTYPE_RSA512_SHA, 0, pvt.length - SEC_HOSTKEY_HEADER,
            static_cast<unsigned char*>(pvt.value) + SEC_HOSTKEY_HEADER, nullptr};
  }
  std::vector<uint8_t> publicToken() const {
    // The public token is copied whole, with its header, unlike the private key above.
    return std::vector<uint8_t>(static_cast<uint8_t*>(pub.value), static_cast<uint8_t*>(pub.value) + pub.length);
  }
};

TEST_F(Deltas, SharedKeyTravelsEncryptedForTheTargetAndSigned) {
  domainOf(3);
  // The sender signs what the target's public key encrypts. The stranger's private key makes a
  // well-formed signature that does not match the sender's public token, the one the double checks
  // against.
  KeyPair sender, target, stranger;
  // The domain's key file and the target in this node's trusted host list.
  ASSERT_EQ(vn_root_mkdirs((std::string("/var/vn/") + kId + "/cfg").c_str(), 0755), 0);
  sec_key_desc shared{};
  ASSERT_EQ(sec_generate_sym_key2(SEC_C_KEYTYPE_AES256_MD5, &shared), 0);
  // Set before the key is written and marshalled, so that the file and the expected bytes come
  // from the same descriptor.
  shared.version = 3;
  const std::string keyFile = vn::root_path(std::string("/var/vn/") + kId + "/cfg/vn_cssk.kf");
  ASSERT_EQ(sec_write_typed_key(keyFile.c_str(), &shared), 0);
  sec_buffer_desc marshalled{0, nullptr};
  ASSERT_EQ(sec_marshal_typed_key(&shared, &marshalled), 0);
  // The bytes the target should end up with, copied out so that the marshalled buffer can be freed
  // at once. What the double decrypts is compared with them.
  const std::vector<uint8_t> want(static_cast<uint8_t*>(marshalled.value),
                                  static_cast<uint8_t*>(marshalled.value) + marshalled.length);
  std::free(marshalled.value);
  sec_release_typed_key(&shared);
  ASSERT_EQ(sec_store_host_token(kTargetAddr, &target.pub), 0);
  // These two numbers travel together as one 64-bit element: node number 1 in the upper half and
  // iterator 9 in the lower, so (1 << 32) | 9 = 4294967305.
  d_->getCSSKVer()->nodenum = 1;
  d_->getCSSKVer()->iterator = 9;
  // The double plays the target: it gets the target's private key to decrypt with and the sender's
  // public token to check the signature.
  double_->setKeyPair(target.privateKey(), sender.publicToken());

  enum Tamper { kNone, kEncrypted, kSignature, kVersion };
  struct Row {
    const char* name;
    bool withKey;
    const KeyPair* signer;  // whose private key signs
    Tamper tamper;
    const char* address;  // the target's current address
    // With one address the caller's data has 6 elements and the shared key adds five, which makes
    // 11. A 0 means that no StartNode may reach the target.
    uint32_t elements;    // StartNode elements the target saw
    std::string refusal;  // the target's verdict on the key
    bool keyArrives;
    const char* error;  // in the text of the one error under the node; null none
  };
  // Changing the encrypted element and changing the signature must both end in the verdict
  // "signature", so damaged ciphertext is caught by the signature check and does not show up as a
  // failed decryption. The first row checks that the caller's data passes without additions when
  // there is no key to sign with.
  const Row rows[] = {
      {"no private key: the caller's data exactly", false, nullptr, kNone, kTargetAddr, 6, "", false, nullptr},
      {"signed and encrypted: the target reads the key", true, &sender, kNone, kTargetAddr, 11, "", true, nullptr},
      {"encrypted element changed on the way", true, &sender, kEncrypted, kTargetAddr, 11, "signature", false,
       "shared key refused: signature"},
      {"signature changed on the way", true, &sender, kSignature, kTargetAddr, 11, "signature", false,
       "shared key refused: signature"},
      {"signed by a node the target does not know", true, &stranger, kNone, kTargetAddr, 11, "signature", false,
       "shared key refused: signature"},
      {"a target without a trusted public key: nothing sent", true, &sender, kNone, "10.9.0.77", 0, "", false,
       "sec_read_host_keys target public"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = double_->startElementCounts().size();
    drmtest::DrmServeDouble& dbl = *double_;
    // Stands between the operation and the double and changes the request in place before passing
    // it on, as if it were altered on the way. The count of 11 picks out requests that carry a
    // key; elements 6 to 10 do not exist in the others.
    setClassActionTransport([&](RMACSessionV1* s, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
      vn_structured_data_t* in = req->input();
      if (std::strcmp(req->getActionName(), "StartNode") == 0 && in && in->element_count == 11) {
        EXPECT_EQ(in->elements[8].value.val_uint64, uint64_t(1) << 32 | 9);
        EXPECT_EQ(in->elements[10].value.val_uint32, uint32_t(d_->getCachedNodeNum()));
        // Flipping a single bit is enough and leaves the length as it was, so the refusal cannot
        // come from a wrong size.
        if (r.tamper == kEncrypted) in->elements[6].value.ptr_binary->data[3] ^= 0x40;
        if (r.tamper == kSignature) in->elements[7].value.ptr_binary->data[0] ^= 0x01;
      }
      return dbl.transport()(s, req, cb);
    });
    StartInput in("dom1", *d_->getResourceHandle(), {"10.9.0.1"});
    const char* addrs[] = {r.address};
    // A local copy that lives until the row ends, because the operation is given a pointer to it.
    // Rows without a signer pass null instead.
    sec_key_desc signing = r.signer ? r.signer->privateKey() : sec_key_desc{};
    double_->setStartResults({0}, kTargetId);
    StartNodeOp op("n2", kTargetId, addrs, 1, d_, 0, r.withKey ? &signing : nullptr);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, in.get());
    const std::vector<uint32_t> counts = double_->startElementCounts();
    if (r.elements) {
      // Exactly one more StartNode than before: a refused key does not make the operation ask
      // again.
      ASSERT_EQ(counts.size(), before + 1);
      EXPECT_EQ(counts.back(), r.elements);
      EXPECT_EQ(double_->keyRefusal(), r.refusal);
      // Compares two truth values: where keyArrives is false, the double must not be left with the
      // shared key, which also rules out one kept from an earlier row.
      EXPECT_EQ(double_->receivedKey() == want, r.keyArrives);
    } else {
      EXPECT_EQ(counts.size(), before);
    }
    if (r.error) {
      EXPECT_EQ(errorsOf(errors, "n2").size(), 1u);
      EXPECT_NE(firstErrorText(errors).find(r.error), std::string::npos) << firstErrorText(errors);
    } else {
      EXPECT_EQ(errors.getNumErrors(), 0u) << firstErrorText(errors);
    }
    // The lambda above refers to this iteration's locals, so it is replaced before they go out of
    // scope.
    setClassActionTransport(double_->transport());
  }
}

// ---- UpdateConfigOp ---------------------------------------------------------------------------

class Behind : public Deltas {
 protected:
  // This node's domain with nodes 1 to 3 and, in a copy taken then, `ahead` applied on top: the
  // answer the copy gives to this node's versions, then this node back where it was.
  void behindBy(const std::function<void(vorn_rmf3v::RMVerUpd*)>& ahead, uint32_t force = 0) {
    // The live domain itself is moved ahead, and its directory is then put back from a copy saved
    // beforehand. The answer is recorded in between, while the newer version is still in place.
    domainOf(3);
    const std::string dir = vn::root_path(std::string("/var/vn/") + kId);
    const std::string copy = vn::root_path("/behind");
    // A copy left by an earlier row would make fs::copy fail, as it does not overwrite existing
    // files by default.
    fs::remove_all(copy);
    fs::copy(dir, copy, fs::copy_options::recursive);
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    void* v = nullptr;
    uint32_t vlen = 0;
    // Taken before `ahead` runs, so these are the versions of the node that is behind. getVersions
    // hands over a buffer that is freed here after copying.
    vu->getVersions(&v, &vlen);
    versions_.assign(static_cast<uint8_t*>(v), static_cast<uint8_t*>(v) + vlen);
    std::free(v);
    ahead(vu);
    drmtest::applyAndCommit(vu);
    // Read while the version update is still held; after the restore below, the domain reports the
    // old version again.
    aheadVersion_ = vu->getCommittedVersion();
    // Given the version-update object, this double can build a real change stream. It is a local,
    // so its answer is moved into answer_ for later replay.
    drmtest::DrmServeDouble source("dom1", *d_->getResourceHandle(), vu);
    vn_binary_t* b = static_cast<vn_binary_t*>(std::malloc(sizeof(vn_binary_t) + versions_.size()));
    b->length = uint32_t(versions_.size());
    std::memcpy(b->data, versions_.data(), versions_.size());
    vn_resource_handle_t h = *d_->getResourceHandle();
    std::vector<uint8_t> block(sizeof(vn_structured_data_t) + 4 * sizeof(vn_structured_data_element_t));
    auto* in = reinterpret_cast<vn_structured_data_t*>(block.data());
    // The block always has room for four elements, but the force flag counts as part of the
    // request just when it is set; otherwise three are sent.
    in->element_count = force ? 4 : 3;
    in->elements[0] = {VN_CHAR_PTR, 0, {}};
    in->elements[0].value.ptr_char = const_cast<char*>("dom1");
    in->elements[1] = {VN_RSRC_HANDLE_PTR, 0, {}};
    in->elements[1].value.ptr_rsrc_handle = &h;
    in->elements[2] = {VN_BINARY_PTR, 0, {}};
    in->elements[2].value.ptr_binary = b;
    in->elements[3] = {VN_UINT32, 0, {}};
    in->elements[3].value.val_uint32 = force;
    answer_ = std::make_unique<drmtest::ServedAnswer>(source.serve("GetConfigDeltas", in));
    std::free(b);
    // Released before the files under it are removed, so that no version update is held on the
    // directory while it is replaced.
    d_->releaseVerUpd();
    fs::remove_all(dir);
    fs::copy(copy, dir, fs::copy_options::recursive);
    // Confirms that the domain object follows the restored files. This assertion returns from the
    // helper alone, so the caller wraps the call in ASSERT_NO_FATAL_FAILURE. The node file is
    // deleted next, so that finding it later proves the operation wrote it.
    ASSERT_EQ(d_->getConfigVersion(), 1u);
    ::unlink(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str());
  }
  // The recorded answer for a request that names this node's versions.
  ClassActionTransport replay(std::function<void(std::vector<uint8_t>&)> change = nullptr) {
    return [this, change](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
      req->reset();
      cb->setRequest(req);
      const vn_structured_data_t* in = req->input();
      requestElements_ = in ? in->element_count : 0;
      EXPECT_EQ(std::string(req->getActionName()), "GetConfigDeltas");
      // The operation must send byte for byte the versions recorded by behindBy; a stream made for
      // other versions would not fit this node.
      if (in && in->element_count >= 3 && in->elements[2].data_type == VN_BINARY_PTR) {
        const vn_binary_t* b = in->elements[2].value.ptr_binary;
        EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->length), versions_);
      }
      // The change is made in the recorded answer itself and stays there, so a second request
      // would be changed twice. The test records a new answer for each row.
      if (change && !answer_->records.empty()) {
        vn_binary_t* s = answer_->records[0]->elements[0].value.ptr_binary;
        std::vector<uint8_t> bytes(s->data, s->data + s->length);
        change(bytes);
        // The element keeps its length: a longer result is cut off and a shorter one leaves the
        // old tail in place. Changes to the content can be tested this way, but not truncation.
        std::memcpy(s->data, bytes.data(), std::min<size_t>(bytes.size(), s->length));
      }
      vq_class_action_rsp_2_t raw = answer_->raw();
      RMACClassActionResponseV1 rsp(&raw);
      cb->handleCallback(&rsp);
      return 0;
    };
  }
  bool nodeFileWritten() { return ::access(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str(), F_OK) == 0; }
  // Whether this node's trusted host list holds the name.
  static bool trusted(const char* name) {
    // The token's content is not examined; it is enough that the lookup by name succeeds. A token
    // that was found is allocated and has to be released.
    sec_buffer_desc t{0, nullptr};
    const int rc = sec_get_host_token(name, &t);
    if (rc == 0) sec_release_host_token(&t);
    return rc == 0;
  }

  // The versions of the node that is behind, as the request must carry them.
  std::vector<uint8_t> versions_;
  uint64_t aheadVersion_ = 0;
  std::unique_ptr<drmtest::ServedAnswer> answer_;
  // Set on each replayed request: 3 for an ordinary one, 4 for a forced one.
  uint32_t requestElements_ = 0;
};

// A public host token of a node the copy that is ahead adds.
const std::vector<uint8_t>& newKey() {
  // Static, so the pointer given to addNode stays valid. The token is 80 bytes, eight leading ones
  // and a filler of 0x5a; it is stored and looked up by name here and never encrypts anything.
  static const std::vector<uint8_t> key = [] {
    std::vector<uint8_t> t = {0, 2, 0, 1, 0, 0, 0x20, 0x01};
    t.resize(80, 0x5a);
    return t;
  }();
  return key;
}

// The attribute values point to the caller's strings for the length of the call. `k` keeps the
// resource handles apart: 1 gives 0x501 in the last id word.
void addInterface(vorn_rmf3v::RMVerUpd* vu, uint32_t k, const char* addr) {
  vorn_rmf::rm_attribute_value v[2] = {{1, VN_CHAR_PTR, {}}, {5, VN_CHAR_PTR, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("eth9");
  v[1].rm_value.ptr_char = const_cast<char*>(addr);
  vn_resource_handle_t h{};
  h.id[3] = 0x500 + k;
  vu->addResource(1, &h, v, 2, nullptr);
}

struct DeltaRow {
  const char* name;
  std::function<void(vorn_rmf3v::RMVerUpd*)> ahead;
  uint32_t force;
  std::function<void(std::vector<uint8_t>&)> onTheWay;  // the stream changed in transit
  // 1 means applied or nothing to apply, 2 that the received stream was refused. The test after
  // this one also meets 3, where no usable answer came.
  uint32_t result;
  bool committed;   // this node now holds the copy's version
  bool nodeFile;    // the node file (and trusted host list) rewritten
  uint32_t mixed;   // MixedVersions after (preset 0)
  size_t errors;
  bool listed = false;  // the new node's key in this node's trusted host list
};

TEST_F(Behind, ConfigDeltasAppliedAndCommittedOutsideTheGroup) {
  // Just the first row adds a node with a version level of its own, and it alone expects
  // MixedVersions to become 1. The two rows with altered streams expect version 1, no node file
  // and one error, which shows that a refused stream leaves no part of itself behind.
  const DeltaRow rows[] = {
      {"a node added at another level: files and MixedVersions",
       [](vorn_rmf3v::RMVerUpd* vu) { drmtest::addNode(vu, 4, "n4.example", 4, 0x7604, 1, "2.4.0.0", &newKey()); },
       0, nullptr, 1, true, true, 1, 0, true},
      {"an interface alone: the files, not MixedVersions",
       [](vorn_rmf3v::RMVerUpd* vu) { addInterface(vu, 1, "10.9.0.9"); }, 0, nullptr, 1, true, true, 0, 0},
      {"forced resynchronisation: the whole configuration",
       [](vorn_rmf3v::RMVerUpd* vu) { drmtest::addNode(vu, 4, "n4", 4, 0x7604, 1); }, 1, nullptr, 1, true, true, 0, 0},
      {"a stream changed on the way: refused whole, nothing committed",
       [](vorn_rmf3v::RMVerUpd* vu) { drmtest::addNode(vu, 4, "n4", 4, 0x7604, 1); }, 0,
       [](std::vector<uint8_t>& s) { s[s.size() - 9] ^= 0x20; }, 2, false, false, 0, 1},
      {"a stream of another domain: refused whole",
       [](vorn_rmf3v::RMVerUpd* vu) { drmtest::addNode(vu, 4, "n4", 4, 0x7604, 1); }, 0,
       [](std::vector<uint8_t>& s) {
         s[40] ^= 0x01;  // the cluster id, the CRC made to match
         std::memset(s.data() + 60, 0, 4);
         // The checksum is computed with its own four bytes at zero, hence the memset before it.
         // With a matching CRC the stream passes the integrity check, so the refusal has to come
         // from the foreign domain id.
         const uint32_t crc = vorn_rmf::core::vu::crc32(s);
         std::memcpy(s.data() + 60, &crc, 4);
       },
       2, false, false, 0, 1},
  };
  for (const DeltaRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs a domain that starts from nothing. The framework has already called SetUp and
    // will call TearDown at the end, so taking down first and setting up again keeps the calls
    // paired.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(behindBy(r.ahead, r.force));
    setClassActionTransport(replay(r.onTheWay));
    UpdateConfigOp op("n1", 0x7601, d_, r.force);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, nullptr);
    EXPECT_EQ(requestElements_, r.force ? 4u : 3u);
    EXPECT_EQ(op.getResult(), r.result);
    EXPECT_EQ(op.getState(), r.result == 1 ? TGT_DONE : TGT_FAILED);
    // The operation either reaches exactly the version the stream was built from or stays at 1; no
    // version in between is accepted.
    EXPECT_EQ(d_->getConfigVersion(), r.committed ? aheadVersion_ : 1u);
    EXPECT_EQ(nodeFileWritten(), r.nodeFile);
    EXPECT_EQ(trusted("n4.example"), r.listed);
    EXPECT_EQ(d_->getMixedVersions(), r.mixed);
    EXPECT_EQ(errorsOf(errors, "n1").size(), r.errors) << firstErrorText(errors);
    // The operation has to give back its version update on the refused path too, or the domain
    // would stay held after a failure.
    EXPECT_EQ(d_->getVerUpdUseCount(), 0u);
  }
}

// Answers that carry no changes, errors and a broken session.
TEST_F(Deltas, ConfigDeltasWithoutChangesAndFailures) {
  struct Row {
    const char* name;
    std::function<void(drmtest::DrmServeDouble&)> serving;
    uint32_t result;
    uint8_t state;
    size_t errors;
    // Stays 0 when the request itself fails, because no answer arrived; the operation still ends
    // as failed with one error.
    uint32_t actionError;  // what the parallel engine sees of the answer
  };
  // The double has no version-update object, so by default it answers without changes. That counts
  // as success, yet unlike an applied stream it must not cause the node file to be written.
  const Row rows[] = {
      {"no changes: result 1, no node file", [](drmtest::DrmServeDouble&) {}, 1, TGT_DONE, 0, 0},
      {"an error answer", [](drmtest::DrmServeDouble& d) { d.failAction("GetConfigDeltas", 6, "2632-023 none\n"); },
       3, TGT_FAILED, 1, 6},
      // The engine asks again without IP authentication only where this node's policy allows it.
      {"IP authentication failed there",
       [](drmtest::DrmServeDouble& d) { d.failAction("GetConfigDeltas", kIpAuthFailedError, "not authenticated"); }, 3,
       TGT_FAILED, 1, kIpAuthFailedError},
      {"the request failed", [](drmtest::DrmServeDouble& d) { d.dropAction("GetConfigDeltas", 19); }, 3, TGT_FAILED,
       1, 0},
  };
  domainOf(3);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Named and kept to the end of the row, because the operation's request is served by this
    // object.
    auto dbl = servedBy(r.serving);
    ::unlink(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str());
    UpdateConfigOp op("n1", 0x7601, d_, 0);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, nullptr);
    EXPECT_EQ(op.getResult(), r.result);
    EXPECT_EQ(op.getState(), r.state);
    EXPECT_EQ(errors.getNumErrors(), r.errors);
    EXPECT_EQ(op.getActionErrorCode(), r.actionError);
    EXPECT_NE(::access(vn::root_path("/var/vn/cfg/vnsec.nodeinfo").c_str(), F_OK), 0);
    EXPECT_EQ(d_->getVerUpdUseCount(), 0u);
  }
  // An answer of another shape is that node's error, not an answer without changes.
  setClassActionTransport([](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
    req->reset();
    cb->setRequest(req);
    drmtest::ServedAnswer a;
    auto* sd = static_cast<vn_structured_data_t*>(
        std::calloc(1, sizeof(vn_structured_data_t) + sizeof(vn_structured_data_element_t)));
    // A well-formed record with one 32-bit number where a change stream would be binary. Reading
    // it as "no changes" would give result 1 and hide the problem, so result 3 and error 24 are
    // expected.
    sd->element_count = 1;
    sd->elements[0].data_type = VN_UINT32;
    a.records.push_back(sd);
    vq_class_action_rsp_2_t raw = a.raw();
    RMACClassActionResponseV1 rsp(&raw);
    cb->handleCallback(&rsp);
    return 0;
  });
  UpdateConfigOp op("n1", 0x7601, d_, 0);
  vorn_rmf::RMErrorList errors;
  op.doOperation(nullptr, &errors, nullptr);
  EXPECT_EQ(op.getResult(), 3u);
  EXPECT_EQ(errorsOf(errors, "n1"), std::vector<int>{24});
}

// ---- TestConnectivityOp -----------------------------------------------------------------------

TEST_F(Deltas, ConnectivityStatus) {
  struct Row {
    const char* name;
    uint32_t arrays;  // further address arrays
    std::function<void(drmtest::DrmServeDouble&)> serving;
    // What the operation reports, not the served number: a served 7 becomes 1 and a served 0 stays
    // 0. Not connected is still a completed test, so its state is TGT_DONE.
    uint32_t status;
    uint8_t state;
  };
  const Row rows[] = {
      {"status 7 is connected", 1, [](drmtest::DrmServeDouble& d) { d.setConnectStatus(7); }, 1, TGT_DONE},
      {"status 0 is not", 2, [](drmtest::DrmServeDouble& d) { d.setConnectStatus(0); }, 0, TGT_DONE},
      {"one array alone is refused by the node", 0, [](drmtest::DrmServeDouble&) {}, 0, TGT_FAILED},
      {"an error answer", 1,
       [](drmtest::DrmServeDouble& d) { d.failAction("TestNetConnectivity", 4, "refused"); }, 0, TGT_FAILED},
  };
  // Laid out like a vn_array_t that holds one value: the count, a reserved word, then the values.
  // The casts below depend on that order and on the field sizes.
  struct Strings {
    uint32_t n = 1, reserved = 0;
    vn_value_t e[1];
  } from, to1, to2;
  from.e[0].ptr_char = const_cast<char*>("10.9.0.1");
  to1.e[0].ptr_char = const_cast<char*>("10.9.1.1");
  to2.e[0].ptr_char = const_cast<char*>("10.9.2.1");
  // Both arrays are always present; the row's count decides how many are used. With 0 the request
  // carries the `from` array alone, which the double refuses.
  vn_array_t* to[] = {reinterpret_cast<vn_array_t*>(&to1), reinterpret_cast<vn_array_t*>(&to2)};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto dbl = servedBy(r.serving);
    TestConnectivityOp op("n2", kTargetId, nullptr, 0, reinterpret_cast<vn_array_t*>(&from), to, r.arrays);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, nullptr);
    EXPECT_EQ(op.getConnectivityStatus(), r.status);
    EXPECT_EQ(op.getState(), r.state);
    EXPECT_EQ(errors.getNumErrors(), r.state == TGT_DONE ? 0u : 1u);
  }
}

// The domain state the tables answer with (node 5's view).
drmtest::DrmServeDouble::DomainState sampleState(uint32_t opState) {
  // The values after opState all differ from one another, so a getter that returned a neighbouring
  // field would be noticed.
  drmtest::DrmServeDouble::DomainState s;
  s.opState = opState;
  s.configVersion = 0x1234;
  s.quorumState = 2;
  s.nodeCount = 5;
  s.critState = 1;
  s.minNodeNumber = 3;
  s.nodeId = 0x7605;
  return s;
}

// ---- GetDomainStateOp -------------------------------------------------------------------------

TEST_F(Deltas, DomainStateOfAnotherPartition) {
  struct Row {
    const char* name;
    uint32_t opState;
    bool fail;
    uint32_t valid;
    // In the failing row the double is set to state 1 but the operation must report 2, the same
    // state as an offline node, with valid 0.
    uint32_t gotState;
    std::vector<int> errors;
  };
  const Row rows[] = {
      {"offline: elements 0 and 1 only", 2, false, 0, 2, {}},
      {"online", 1, false, 1, 1, {}},
      {"stuck online", 4, false, 1, 4, {}},
      {"pending online", 5, false, 1, 5, {}},
      {"an error answer: 2632-102 naming the node", 1, true, 0, 2, {102}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken before the operation runs, to be compared byte for byte with the handle from the
    // answer.
    vn_resource_handle_t h = *d_->getResourceHandle();
    const drmtest::DrmServeDouble::DomainState s = sampleState(r.opState);
    auto dbl = servedBy([&](drmtest::DrmServeDouble& d) {
      d.setDomainState(s);
      if (r.fail) d.failAction("GetDomainState", 22, "no such class");
    });
    GetDomainStateOp op("n5", 0x7605, nullptr, 0);
    vorn_rmf::RMErrorList errors;
    op.doOperation(nullptr, &errors, nullptr);
    EXPECT_EQ(op.isValid(), r.valid);
    EXPECT_EQ(op.getOpState(), r.gotState);
    EXPECT_EQ(errorsOf(errors, "n5"), r.errors);
    if (r.fail) {
      EXPECT_NE(firstErrorText(errors).find("n5"), std::string::npos) << firstErrorText(errors);
      EXPECT_NE(firstErrorText(errors).find("no such class"), std::string::npos) << firstErrorText(errors);
    }
    // An offline answer ends after element 1, so the remaining getters are checked only when the
    // state was marked valid.
    if (r.valid) {
      EXPECT_EQ(op.getConfigVersion(), 0x1234u);
      EXPECT_EQ(op.getOpQuorumState(), 2u);
      EXPECT_EQ(op.getNodeCount(), 5u);
      EXPECT_EQ(op.getCritRsrcState(), 1u);
      EXPECT_EQ(op.getMinNodeNumber(), 3u);
      EXPECT_EQ(op.getNodeId(), 0x7605u);
      EXPECT_EQ(std::memcmp(op.getRH(), &h, sizeof h), 0);
    }
  }
}

// ---- The messages against the fixtures the serving side shares -------------------------------

// One element in the fixtures' form (deltas_encoder.py).
std::string rendered(const vn_structured_data_element_t& e) {
  // Large enough for the longest use, a handle: five groups of eight hex digits with separators
  // take 46 characters. Binary content is written as "b:*", so streams, keys and versions are
  // compared by position and not by their bytes. A 64-bit 0x7602 becomes "u64:0x7602", while
  // 32-bit numbers are decimal.
  char buf[96];
  switch (e.data_type) {
    case VN_UINT32: return "u32:" + std::to_string(e.value.val_uint32);
    case VN_UINT64: std::snprintf(buf, sizeof buf, "u64:0x%llx", (unsigned long long)e.value.val_uint64); return buf;
    case VN_CHAR_PTR: return std::string("s:") + (e.value.ptr_char ? e.value.ptr_char : "");
    case VN_BINARY_PTR: return "b:*";
    case VN_RSRC_HANDLE_PTR: {
      const vn_resource_handle_t* h = e.value.ptr_rsrc_handle;
      if (!h) return "h:null";
      std::snprintf(buf, sizeof buf, "h:%08x.%08x.%08x.%08x.%08x", h->header, h->id[0], h->id[1], h->id[2], h->id[3]);
      return buf;
    }
    case VN_CHAR_PTR_ARRAY: {
      std::string out = "as:";
      const vn_array_t* a = e.value.ptr_array;
      for (uint32_t i = 0; a && i < a->element_count; ++i) out += (i ? "," : "") + std::string(a->elements[i].ptr_char);
      return out;
    }
    // A type without a form of its own still leaves a mark in the text, so an unexpected element
    // makes the comparison fail instead of vanishing.
    default: return "type:" + std::to_string(int(e.data_type));
  }
}

std::string rendered(const std::string& action, const vn_structured_data_t* sd) {
  std::string out = action;
  // Without structured data the result is the action name alone.
  for (uint32_t i = 0; sd && i < sd->element_count; ++i) out += " " + rendered(sd->elements[i]);
  return out;
}

// name -> "action elements" of the fixture file.
std::map<std::string, std::string> fixtures() {
  // Each line holds a name, a side and the text. The side is read to get past it and then dropped.
  // If a name occurs twice, the later line wins.
  std::map<std::string, std::string> out;
  std::ifstream in(DRM_DELTAS_FIXTURES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, side, rest;
    ls >> name >> side;
    std::getline(ls >> std::ws, rest);
    out[name] = rest;
  }
  return out;
}

TEST_F(Deltas, MessagesMatchTheSharedFixtures) {
  const auto fx = fixtures();
  // A fixture file that cannot be opened gives an empty map, so the test stops here with a clear
  // failure instead of at the first lookup.
  ASSERT_FALSE(fx.empty());
  domainOf(3);
  std::vector<std::string> requests, answers;
  drmtest::DrmServeDouble& dbl = *double_;
  setClassActionTransport([&](RMACSessionV1*, RMACInvokeClassActionRequestV1* req, RMACCallbackBaseV1* cb) {
    req->reset();
    cb->setRequest(req);
    // Written down before serving, so the text shows the request as the operation sent it.
    // Requests and answers go to separate lists because InitConfig and RemoveConfig are answered
    // without a record and would leave gaps.
    requests.push_back(rendered(req->getActionName(), req->input()));
    drmtest::ServedAnswer a = dbl.serve(req->getActionName(), req->input());
    EXPECT_EQ(a.errnum, 0u) << a.message;
    for (vn_structured_data_t* r : a.records) answers.push_back(rendered(req->getActionName(), r));
    vq_class_action_rsp_2_t raw = a.raw();
    RMACClassActionResponseV1 rsp(&raw);
    cb->handleCallback(&rsp);
    return 0;
  });
  vorn_rmf::RMErrorList errors;
  {
    // The first operation gets 4, places the definition and starts again. The second has the
    // update flag set and sends RemoveConfig, InitConfig and StartNode. Together they make six
    // requests but three recorded answers.
    double_->setStartResults({4, 0}, kTargetId);
    StartInput in("dom1", *d_->getResourceHandle(), {"10.9.0.1"});
    StartNodeOp op("n2", kTargetId, nullptr, 0, d_, 0, nullptr);
    op.doOperation(nullptr, &errors, in.get());
    StartNodeOp again("n2", kTargetId, nullptr, 0, d_, 1, nullptr);
    double_->setStartResults({0}, kTargetId);
    again.doOperation(nullptr, &errors, in.get());
  }
  // The forced request differs from the ordinary one, but this double has no changes to serve, so
  // the same answer is expected for both.
  for (uint32_t force : {0u, 1u}) {
    UpdateConfigOp op("n1", 0x7601, d_, force);
    op.doOperation(nullptr, &errors, nullptr);
  }
  {
    struct Strings {
      uint32_t n = 1, reserved = 0;
      vn_value_t e[1];
    } from, to1;
    from.e[0].ptr_char = const_cast<char*>("10.9.0.1");
    to1.e[0].ptr_char = const_cast<char*>("10.9.1.1");
    vn_array_t* to[] = {reinterpret_cast<vn_array_t*>(&to1)};
    TestConnectivityOp op("n2", kTargetId, nullptr, 0, reinterpret_cast<vn_array_t*>(&from), to, 1);
    op.doOperation(nullptr, &errors, nullptr);
  }
  // Online first, then offline: the requests are identical and just the answers differ, in the
  // order the lists below expect.
  for (uint32_t state : {1u, 2u}) {
    double_->setDomainState(sampleState(state));
    GetDomainStateOp op("n5", 0x7605, nullptr, 0);
    op.doOperation(nullptr, &errors, nullptr);
  }
  EXPECT_EQ(errors.getNumErrors(), 0u) << firstErrorText(errors);
  // Both lists are in the order of the operations above, so moving an operation means moving its
  // entries here. at() throws for a name the fixture file lacks, which fails the test instead of
  // comparing with an empty text.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          fx.at("startnode_request"), fx.at("initconfig_request"), fx.at("startnode_request"),
                          fx.at("removeconfig_request"), fx.at("initconfig_request"), fx.at("startnode_request"),
                          fx.at("getconfigdeltas_request"), fx.at("getconfigdeltas_request_forced"),
                          fx.at("testnet_request"), fx.at("getdomainstate_request"), fx.at("getdomainstate_request")}));
  EXPECT_EQ(answers, (std::vector<std::string>{
                         fx.at("startnode_answer_not_defined"), fx.at("startnode_answer_started"),
                         fx.at("startnode_answer_started"), fx.at("getconfigdeltas_answer"),
                         fx.at("getconfigdeltas_answer"), fx.at("testnet_answer"),
                         fx.at("getdomainstate_answer_online"), fx.at("getdomainstate_answer_offline")}));
}

}  // namespace
