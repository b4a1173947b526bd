// HarvestInfo and HarvestKey on answers as the client library hands them over: what a Harvest
// answer leaves in the target (host record, interface records of each length, heartbeat words),
// what is skipped, what is refused whole (and the target then disabled), the comparison of two
// harvests, and the key query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drm_harvest.h"
#include "harvest_answer.h"
#include "vn/sec_hostkey.h"

using namespace domainrm;
using namespace drmtest;

namespace {

// A HarvestInfo that can take an answer without the parallel run around it: it brings its own
// error list and starts in a state that is neither done nor failed. pItsErrorList points into the
// object itself, so a Target must not be copied or moved.
struct Target : HarvestInfo {
  explicit Target(const char* name, const char* first = "10.0.0.1") : HarvestInfo(name) {
    // The harvest compares each interface address with this first address to choose the preferred
    // one. With `first` null the target has no address, and no interface can match.
    if (first) addIpAddr(first, 0);
    pItsErrorList = &errors;
    setState(TGT_WORKING);
  }
  vorn_rmf::RMErrorList errors;
};

// Element 0 tells the kind of record: 2 here, 1 for an interface. The tests replace elements by
// position: 3 is the version, 4 the key token, 5 the value behind getDomainExist, 6 the shared-key
// types, 7 the security configuration. Moving an element means moving those indexes too.
Record host(uint64_t id = 0x1234) {
  return {U32(2), U64(id), H(9), Str("2.4.5.0"), Bin(token()), U32(0), U32s({1, 2}), Bin({0xAB, 0xCD})};
}
// An interface record of `n` elements (10, 13 or 17).
Record iface(const char* name, const char* addr, uint32_t flags = 0, size_t n = 10) {
  // `flags` lands in element 9 and is read back through heartbeatActive. It does not reach
  // NetIfInfo::flags, which stays 1 whatever is passed here. Element 4 must keep its 64-bit type,
  // or the whole record is skipped.
  Record r = {U32(1), Str(name), Str(addr), Str("255.255.255.0"), U64(0x1234), H(3), U32(1), Str(""),
              Str("dev0"), U32(flags)};
  // The two groups add up: 10 + 3 = 13, and 13 + 4 = 17. Any other `n` gives the next shorter of
  // these lengths, so 12 still makes a record of 10.
  if (n >= 13) r.insert(r.end(), {U32(5), I32(7), U32(8)});
  if (n >= 17) r.insert(r.end(), {U64(0x99), U32(4), Str("00:11:22:33:44:55"), Str("/dev/eth/0")});
  return r;
}

TEST(HarvestAnswer, HostRecordOnly) {
  Target t("n1");
  Answer a({host()});
  answerAction(t, "Harvest", a);
  EXPECT_EQ(t.getState(), TGT_DONE);
  EXPECT_EQ(t.hasBeenHarvested(), 1);
  EXPECT_EQ(t.getNumNetworkInterfaces(), 0);
  EXPECT_EQ(t.getNodeId(), 0x1234u);
  EXPECT_EQ(t.getResourceHandle()->id[0], 9u);
  EXPECT_STREQ(t.getVORNVersion(), "2.4.5.0");
  ASSERT_NE(t.getPublicKey(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(t.getPublicKey()->data, t.getPublicKey()->data + t.getPublicKey()->length), token());
  // host() sends 0 while the value without an answer is 1, so this shows that the element was
  // read.
  EXPECT_EQ(t.getDomainExist(), 0u);
  EXPECT_EQ(t.getCSSKTypes(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(t.getSecCfgInfo(), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(t.errors.getNumErrors(), 0u);
}

// A short host record: each value only when its element is there with its type.
TEST(HarvestAnswer, ShortHostRecordKeepsDefaults) {
  Target t("n1");
  // Two host records in one answer. The first supplies id 5 with a handle; the second has a plain
  // number where the handle belongs, so its id 6 is not taken and 5 stays.
  Answer a({{U32(2), U64(5), H(1), Str("")}, {U32(2), U64(6), U32(1)}});
  answerAction(t, "Harvest", a);
  EXPECT_EQ(t.hasBeenHarvested(), 1);
  EXPECT_EQ(t.getNodeId(), 5u) << "a node id is taken only with a handle beside it";
  EXPECT_EQ(t.getResourceHandle()->id[0], 1u);
  EXPECT_EQ(t.getVORNVersion(), nullptr) << "an empty version counts as none";
  EXPECT_EQ(t.getPublicKey(), nullptr);
  EXPECT_EQ(t.getDomainExist(), 1u);
  EXPECT_TRUE(t.getCSSKTypes().empty());
}

// One interface record and what the target must hold after it. `hb` is the whole heartbeat word,
// compared bit for bit, so a stray bit fails the case as much as a missing one.
struct IfCase {
  const char* what;
  Record rec;
  uint32_t hb, adapterType, lid, netId;
  uint64_t netId64;
  uint32_t port;
  const char* hw;
  const char* path;
};

TEST(HarvestAnswer, InterfaceRecords) {
  const IfCase cases[] = {
      {"10 elements: all seven at their defaults", iface("eth1", "10.0.0.9"), 0x1, 0, 0xFFFFFFFFu, 0, 0, 0, "", ""},
      {"13 elements: adapter values, newer ones at defaults", iface("eth1", "10.0.0.9", 0, 13), 0x1, 5, 7, 8, 0, 0, "",
       ""},
      {"17 elements: all", iface("eth1", "10.0.0.9", 0, 17), 0x1, 5, 7, 8, 0x99, 4, "00:11:22:33:44:55",
       "/dev/eth/0"},
      {"the first address: preferred", iface("eth0", "10.0.0.1"), 0x80000001u, 0, 0xFFFFFFFFu, 0, 0, 0, "", ""},
      {"the first address excluded (bit 28): not preferred, not active", iface("eth0", "10.0.0.1", 0x10000000u),
       0x10000000u, 0, 0xFFFFFFFFu, 0, 0, 0, "", ""},
      {"unusable (bit 27) carried, bit 0 cleared", iface("eth1", "10.0.0.9", 0x08000001u), 0x08000000u, 0,
       0xFFFFFFFFu, 0, 0, 0, "", ""},
      {"a virtual interface: bit 29 set, bit 0 cleared", iface("dummy3", "10.0.0.9", 0x1), 0x20000000u, 0,
       0xFFFFFFFFu, 0, 0, 0, "", ""},
      {"a virtual interface on the first address", iface("dummy0", "10.0.0.1"), 0xA0000000u, 0, 0xFFFFFFFFu, 0, 0, 0,
       "", ""},
      {"an IPv6 address", iface("eth2", "fe80::1"), 0x1, 0, 0xFFFFFFFFu, 0, 0, 0, "", ""},
  };
  for (const IfCase& c : cases) {
    SCOPED_TRACE(c.what);
    Target t("n1");
    Answer a({host(), c.rec});
    answerAction(t, "Harvest", a);
    ASSERT_EQ(t.getState(), TGT_DONE);
    // The count is asserted, not just expected, because the pointer fetched next is dereferenced
    // for the rest of the loop.
    ASSERT_EQ(t.getNumNetworkInterfaces(), 1);
    const NetIfInfo* n = t.getNetIfInfo(0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->heartbeatActive, c.hb);
    EXPECT_EQ(n->adapterType, c.adapterType);
    EXPECT_EQ(n->adapterLID, c.lid);
    EXPECT_EQ(n->adapterNetworkID, c.netId);
    EXPECT_EQ(n->adapterNetworkID64, c.netId64);
    EXPECT_EQ(n->adapterPortID, c.port);
    EXPECT_EQ(n->pHardwareAddress, c.hw);
    EXPECT_EQ(n->pDevicePathName, c.path);
    EXPECT_EQ(n->flags, 1u);
    EXPECT_EQ(n->nodeId, 0x1234u);
    EXPECT_EQ(n->pDeviceName, "dev0");
    EXPECT_EQ(n->pSubnetId, std::string(c.rec[2].s).find(':') == std::string::npos ? "10.0.0.0" : "");
  }
}

// Records that are not what they claim are skipped, not errors.
TEST(HarvestAnswer, WrongTypesSkipped) {
  Record badNodeId = iface("eth1", "10.0.0.9");
  badNodeId[4] = U32(1);
  Record nine = iface("eth1", "10.0.0.9");
  nine.pop_back();
  Record badNewer = iface("eth1", "10.0.0.9", 0, 13);
  badNewer[11] = U32(7);  // the logical id is signed
  // Elements 10 to 12 and 13 to 16 are judged as separate groups. A wrong type in the second group
  // must not cost the first one, so this record still delivers its logical id of 7.
  Record badNewest = iface("eth1", "10.0.0.9", 0, 17);
  badNewest[15] = U32(0);
  Target t("n1");
  // Eight records go in and two interfaces come out. A wrong node id type, a missing tenth
  // element, an unknown kind, a kind that is no number and an empty record each drop the record;
  // badNewer and badNewest stay and become indexes 0 and 1.
  Answer a({host(), badNodeId, nine, {U32(5), Str("other kind")}, {Str("no kind")}, {}, badNewer, badNewest});
  answerAction(t, "Harvest", a);
  EXPECT_EQ(t.getState(), TGT_DONE);
  EXPECT_EQ(t.hasBeenHarvested(), 1);
  ASSERT_EQ(t.getNumNetworkInterfaces(), 2);
  EXPECT_EQ(t.getNetIfInfo(0)->adapterLID, 0xFFFFFFFFu) << "elements 10-12 of the wrong types left at defaults";
  EXPECT_EQ(t.getNetIfInfo(1)->adapterLID, 7u);
  EXPECT_EQ(t.getNetIfInfo(1)->pHardwareAddress, "") << "elements 13-16 of the wrong types left at defaults";
  EXPECT_EQ(t.errors.getNumErrors(), 0u);
}

// An answer with one bad value is refused whole: the target's error under its name, nothing kept,
// the target disabled for the runs that follow.
TEST(HarvestAnswer, BadValuesRefuseTheAnswer) {
  // Replaces elements of a good host record by position, so that each case differs from an
  // accepted answer in one value. The index is not checked and must be below 8.
  auto withHost = [](std::initializer_list<std::pair<size_t, Val>> changes) {
    Record h = host();
    for (const auto& c : changes) h[c.first] = c.second;
    return h;
  };
  // The default length of 17 matters for elements 15 and 16: a shorter record does not have them,
  // and r[i] would write past its end.
  auto withIf = [](size_t i, Val v, size_t n = 17) {
    Record r = iface("eth1", "10.0.0.9", 0, n);
    r[i] = std::move(v);
    return r;
  };
  std::vector<Record> many = {host()};
  // With `<=` the loop adds one interface more than the limit, the smallest number that has to be
  // refused.
  for (int i = 0; i <= int(kHarvestMaxInterfaces); ++i) many.push_back(iface("eth1", "10.0.0.9"));
  struct Bad {
    const char* what;
    std::vector<Record> recs;
  };
  // Where a case breaks a length limit it does so by as little as possible, and
  // ValuesAtTheirBounds keeps the value just below: 65 against 64 for names, 1025 against 1024 for
  // the path, 33 against 32 for the version. The nine-byte key is longer than a token header, so
  // it is its content that gets refused. The last case puts two good records in front of the bad
  // one, to show that these are not kept either.
  const Bad cases[] = {
      {"interface name of 65 characters", {host(), withIf(1, Str(std::string(65, 'e')))}},
      {"interface name with a blank", {host(), withIf(1, Str("eth 0"))}},
      {"interface name with a line end", {host(), withIf(1, Str("eth0\n10.9.9.9"))}},
      {"interface name with a tab", {host(), withIf(1, Str("eth\t0"))}},
      {"interface name empty", {host(), withIf(1, Str(""))}},
      {"address of 46 characters", {host(), withIf(2, Str("1111:2222:3333:4444:5555:6666:7777:8888:99999"))}},
      {"address not numeric", {host(), withIf(2, Str("node4.example"))}},
      {"address with a scope", {host(), withIf(2, Str("fe80::1%eth0"))}},
      {"address absent", {host(), withIf(2, Null(VN_CHAR_PTR))}},
      {"mask not numeric", {host(), withIf(3, Str("255.255.255.0 x"))}},
      {"destination address not numeric", {host(), withIf(7, Str("peer"))}},
      {"device name with a control character", {host(), withIf(8, Str("dev\x01"))}},
      {"device name of 65 characters", {host(), withIf(8, Str(std::string(65, 'd')))}},
      {"hardware address with a blank", {host(), withIf(15, Str("00 11"))}},
      {"device path of 1025 characters", {host(), withIf(16, Str("/" + std::string(1024, 'p')))}},
      {"device path with a line end", {host(), withIf(16, Str("/dev/x\r"))}},
      {"too many interface records", many},
      {"code version with a blank", {withHost({{3, Str("2.4.5.0 x")}})}},
      {"code version of 33 characters", {withHost({{3, Str(std::string(33, '1'))}})}},
      {"key not a host token", {withHost({{4, Bin({1, 2, 3, 4, 5, 6, 7, 8, 9})}})}},
      {"key a private token", {withHost({{4, Bin(token(1))}})}},
      {"key header only", {withHost({{4, Bin(token(2, 0))}})}},
      {"key above the largest key file", {withHost({{4, Bin(token(2, SEC_HOSTKEY_MAX))}})}},
      {"65 shared-key types", {withHost({{6, U32s(std::vector<uint32_t>(65, 1))}})}},
      {"security configuration above 4096 bytes", {withHost({{7, Bin(std::vector<uint8_t>(4097, 1))}})}},
      {"a bad interface after a good host record", {host(), iface("eth0", "10.0.0.1"), withIf(2, Str("x"))}},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    Target t("n1");
    Answer a(c.recs);
    answerAction(t, "Harvest", a);
    EXPECT_EQ(t.getState(), TGT_FAILED);
    EXPECT_EQ(t.hasBeenHarvested(), 0);
    EXPECT_FALSE(t.isEnabled());
    EXPECT_EQ(t.getNumNetworkInterfaces(), 0);
    EXPECT_EQ(t.getNodeId(), 0u);
    EXPECT_EQ(t.getPublicKey(), nullptr);
    EXPECT_EQ(t.getVORNVersion(), nullptr);
    ASSERT_EQ(t.errors.getNumErrors(), 1u);
    // Starts as null so that, if getError does not set it, the comparison fails cleanly and does
    // not read an uninitialised pointer.
    const char* key = nullptr;
    t.errors.getError(0, &key);
    EXPECT_STREQ(key, "n1");
  }
}

// Values at their bounds are kept.
TEST(HarvestAnswer, ValuesAtTheirBounds) {
  Record r = iface(std::string(64, 'e').c_str(), "1111:2222:3333:4444:5555:6666:7777:8888", 0, 17);
  // An IPv6 mask of 64 bits, so the subnet checked at the end is the first four groups of the
  // address followed by "::".
  r[3] = Str("ffff:ffff:ffff:ffff::");
  r[16] = Str("/" + std::string(1023, 'p'));
  Record h = host();
  h[3] = Str(std::string(32, '1'));
  // The second argument counts the bytes after the token's 8-byte header. SEC_HOSTKEY_MAX - 8
  // therefore makes a key of exactly SEC_HOSTKEY_MAX bytes, the length asserted below.
  h[4] = Bin(token(2, SEC_HOSTKEY_MAX - 8));
  h[6] = U32s(std::vector<uint32_t>(64, 3));
  h[7] = Bin(std::vector<uint8_t>(4096, 2));
  std::vector<Record> recs = {h, r};
  // Counts from 1 because `r` is already the first interface, which brings the total to exactly
  // the limit.
  for (size_t i = 1; i < kHarvestMaxInterfaces; ++i) recs.push_back(iface("eth1", "10.0.0.9"));
  Target t("n1");
  Answer a(recs);
  answerAction(t, "Harvest", a);
  EXPECT_EQ(t.getState(), TGT_DONE);
  EXPECT_EQ(t.getNumNetworkInterfaces(), int(kHarvestMaxInterfaces));
  EXPECT_EQ(t.getPublicKey()->length, uint32_t(SEC_HOSTKEY_MAX));
  EXPECT_EQ(t.getNetIfInfo(0)->pSubnetId, "1111:2222:3333:4444::");
}

// An error answer: the action error code kept, the target disabled, so the next run (InitConfig)
// leaves it out; InitConfig and RemoveConfig set and clear the seeded mark.
TEST(HarvestAnswer, ErrorAnswersAndSeeding) {
  {
    Target t("n1");
    // The error comes together with a complete host record, so that a node id still at 0 proves
    // the records were ignored and not just absent.
    Answer a({host()}, 0x40010, "the domain exists");
    answerAction(t, "Harvest", a);
    EXPECT_EQ(t.getState(), TGT_FAILED);
    EXPECT_EQ(t.getActionErrorCode(), 0x40010u);
    EXPECT_FALSE(t.isEnabled());
    EXPECT_EQ(t.hasBeenHarvested(), 0);
    EXPECT_EQ(t.getNodeId(), 0u) << "an error answer's records are not read";
    t.init();
    EXPECT_EQ(t.getState(), TGT_DONE) << "a disabled target is collected without a session";
  }
  Target t("n1");
  Answer ok({});
  answerAction(t, "InitConfig", ok);
  EXPECT_EQ(t.hasBeenSeeded(), 1);
  EXPECT_EQ(t.getState(), TGT_DONE);
  Answer no({}, 6, "no such domain");
  answerAction(t, "RemoveConfig", no);
  EXPECT_EQ(t.hasBeenSeeded(), 1) << "a refused RemoveConfig leaves the mark";
  EXPECT_TRUE(t.isEnabled());
  EXPECT_EQ(t.getState(), TGT_FAILED);
  answerAction(t, "RemoveConfig", ok);
  EXPECT_EQ(t.hasBeenSeeded(), 0);
  // The mark is already clear here, so this shows that a refused InitConfig does not set it.
  // Unlike a refused RemoveConfig, it also disables the target.
  answerAction(t, "InitConfig", no);
  EXPECT_EQ(t.hasBeenSeeded(), 0);
  EXPECT_FALSE(t.isEnabled());
  EXPECT_EQ(t.getActionErrorCode(), 6u);
  // One error for each of the two refused operations; the accepted ones add nothing.
  EXPECT_EQ(t.errors.getNumErrors(), 2u);
}

// An operation other than the four, and no session: the target's error.
TEST(HarvestAnswer, OperationOutsideTheFourIsTheTargetsError) {
  for (uint32_t op : {4u, 0xFFFFFFFFu}) {
    Target t("n1");
    HarvestInfoParms p;
    p.op = op;
    // The session is null, so the operation number has to be refused before the session is used.
    // The list passed here is also the target's own, and the count of 1 shows that the error is
    // not entered twice.
    t.doOperation(nullptr, &t.errors, &p);
    EXPECT_EQ(t.getState(), TGT_FAILED);
    EXPECT_EQ(t.errors.getNumErrors(), 1u);
  }
}

TEST(HarvestCompare, Results) {
  auto harvested = [](uint64_t id, std::vector<Record> ifs) {
    // Without an address of its own the target marks no interface as preferred, so the interfaces
    // stay in record order and the index in the result can be predicted. The target also outlives
    // the answer made below, so nothing it keeps may point into that answer.
    auto t = std::make_unique<Target>("n", nullptr);
    std::vector<Record> recs = {host(id)};
    recs.insert(recs.end(), ifs.begin(), ifs.end());
    Answer a(recs);
    answerAction(*t, "Harvest", a);
    return t;
  };
  auto a = harvested(1, {iface("eth0", "10.0.0.1"), iface("eth1", "10.0.1.1")});
  EXPECT_EQ(a->compare(*a), 1);
  auto sameOther = harvested(1, {iface("eth0", "10.0.1.1"), iface("eth1", "10.0.0.1")});
  EXPECT_EQ(a->compare(*sameOther), 1) << "the same addresses in another order";
  auto fewer = harvested(1, {iface("eth0", "10.0.0.1")});
  EXPECT_EQ(a->compare(*fewer), -1);
  auto moved = harvested(1, {iface("eth0", "10.0.0.1"), iface("eth1", "10.0.2.1")});
  EXPECT_EQ(a->compare(*moved), -1);
  auto sharing = harvested(2, {iface("eth5", "10.0.9.9"), iface("eth6", "10.0.1.1")});
  EXPECT_EQ(a->compare(*sharing), 101) << "the index of our interface with the shared address";
  auto unusable = harvested(2, {iface("eth6", "10.0.1.1", 0x08000000u)});
  EXPECT_EQ(a->compare(*unusable), 0) << "an unusable interface of the other is passed over";
  auto apart = harvested(2, {iface("eth0", "10.0.7.1")});
  EXPECT_EQ(a->compare(*apart), 0);
}

TEST(HarvestInfoRecords, HandOverAndOrder) {
  Target t("n1");
  Answer a({host(), iface("eth0", "10.0.0.5"), iface("eth1", "10.0.0.6")});
  answerAction(t, "Harvest", a);
  ASSERT_EQ(t.getNumNetworkInterfaces(), 2);
  // Takes the interface out and leaves its slot null, so a second call finds nothing. Until
  // addNetworkInterface hands it back, the pointer belongs to the test.
  NetIfInfo* mine = t.getAndForgetNetIfInfo(0);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(t.getNetIfInfo(0), nullptr);
  EXPECT_EQ(t.getAndForgetNetIfInfo(0), nullptr);
  EXPECT_EQ(t.getNetIfInfo(5), nullptr);
  mine->heartbeatActive |= HB_PREFERRED;
  t.addNetworkInterface(mine);  // a preferred one goes to the front
  EXPECT_EQ(t.getNetIfInfo(0), mine);
  const char* names[] = {nullptr, "n1.example", nullptr, "10.0.0.5"};
  t.setNodeNames(names, 4);
  EXPECT_EQ(t.getNodeNames(), (std::vector<std::string>{"n1.example", "10.0.0.5"}));
  const char* none[] = {nullptr};
  t.setNodeNames(none, 1);
  EXPECT_EQ(t.getNodeNames().size(), 2u) << "no name given keeps what was stored";
}

TEST(HarvestKeyAnswer, Cases) {
  struct Case {
    const char* what;
    bool hasAttr;
    Val v;
    uint32_t errnum;
    uint8_t state;
    bool key;
  };
  // A missing, empty, null or differently typed key means the node has none, and the query still
  // succeeds. A key that is there but malformed fails the target while the action error code stays
  // 0; only an error in the answer itself sets that code.
  const Case cases[] = {
      {"the node's key", true, Bin(token()), 0, TGT_DONE, true},
      {"no resource attribute", false, {}, 0, TGT_DONE, false},
      {"an empty key", true, Bin({}), 0, TGT_DONE, false},
      {"a null key", true, Null(VN_BINARY_PTR), 0, TGT_DONE, false},
      {"another type", true, Str("0x0002"), 0, TGT_DONE, false},
      {"not a host token", true, Bin({9, 9, 9, 9, 9, 9, 9, 9, 9}), 0, TGT_FAILED, false},
      {"a private token", true, Bin(token(1)), 0, TGT_FAILED, false},
      {"above the largest key file", true, Bin(token(2, SEC_HOSTKEY_MAX)), 0, TGT_FAILED, false},
      {"the ACL's refusal", false, {}, 0x30009, TGT_FAILED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Key : HarvestKey {
      Key() : HarvestKey("n4", 3) { pItsErrorList = &errors; }
      vorn_rmf::RMErrorList errors;
    } k;
    answerKeyQuery(k, c.hasAttr ? &c.v : nullptr, c.errnum);
    EXPECT_EQ(k.getState(), c.state);
    EXPECT_EQ(k.getIndex(), 3u);
    EXPECT_EQ(k.getActionErrorCode(), c.errnum);
    EXPECT_EQ(k.errors.getNumErrors(), c.state == TGT_FAILED ? 1u : 0u);
    ASSERT_EQ(k.getPubKey() != nullptr, c.key);
    if (c.key) {
      EXPECT_EQ(std::vector<uint8_t>(k.getPubKey()->data, k.getPubKey()->data + k.getPubKey()->length), token());
    }
  }
}

// The second argument is the greatest length still accepted, so five characters against 4 fail.
// 0x7f is a control character although it lies above the printable range. An address has to be
// numeric as a whole string: a leading blank or a part above 255 is enough to refuse it.
TEST(HarvestChecks, Words) {
  EXPECT_TRUE(harvestWordAcceptable("eth0", 64));
  EXPECT_FALSE(harvestWordAcceptable("", 64));
  EXPECT_FALSE(harvestWordAcceptable(nullptr, 64));
  EXPECT_FALSE(harvestWordAcceptable("a\x7f", 64));
  EXPECT_FALSE(harvestWordAcceptable("abcde", 4));
  EXPECT_TRUE(harvestAddrAcceptable("::ffff:10.0.0.1"));
  EXPECT_FALSE(harvestAddrAcceptable("10.0.0.256"));
  EXPECT_FALSE(harvestAddrAcceptable(" 10.0.0.1"));
}

}  // namespace
