// Creating a domain: the define request's checks of its attributes and options as one table
// (each refusal with its code, message and inserts; each accepted request with the values handed
// on), the ports, and the frame of the call on the class: one answer, nothing made or changed
// while the commit is not there.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "harvest_answer.h"
#include "request_values.h"
#include "vn/rmf_tables.h"
#include "vn/sec.h"
#include "response_double.h"
#include "vn/mss.h"
#include "vn/pd_create.h"
#include "vn/pd_settle.h"

using namespace domainrm;
using drmtest::El;
using drmtest::I;
using drmtest::Names;
using drmtest::NullOf;
using drmtest::Nums;
using drmtest::S;
using drmtest::U;

namespace {

// The values are the attribute ids of the request, 0 to 9 in this order, which is why the table
// below uses 10 and -1 as ids out of range.
enum : int32_t { aName = 0, aHandle, aVariety, aActive, aMixed, aTS, aGS, aKVQ, aClasses, aQuorum };

// The message of a record ("2632-014 The value ..."), empty for none.
std::string text(const cu_error_t* e) {
  // An existing error whose message cannot be fetched gives "?", so it is not mistaken for no
  // error. The message is copied before it is released.
  if (!e) return "";
  char* m = nullptr;
  if (cu_get_errmsg_1(e, &m) != 0 || !m) return "?";
  std::string s = m;
  cu_rel_errmsg_1(m);
  return s;
}

// Options with the given elements; the ones below the highest given are filled as a client
// fills them to reach a later one (empty arrays, 0, empty texts), element 0 two names.
std::vector<El> opts(std::map<uint32_t, El> given) {
  const El fill[9] = {Names({"n1", "n2"}), Nums({}), U(0), S(""), U(0), S(""), I(0), Nums({}), Nums({})};
  // The highest given position sets the length. For {4: U(15)} that makes five elements: two
  // names, no numbers, 0, an empty text and 15. Positions 5 to 8 are then absent, not empty, and
  // an empty map gives the names alone.
  uint32_t count = given.empty() ? 1 : given.rbegin()->first + 1;
  std::vector<El> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(given.count(i) ? given[i] : fill[i]);
  return out;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A null value is enough here, since the attribute is refused for being given at all.
El Handle() { return NullOf(VN_RSRC_HANDLE_PTR); }

// ---- The checks ------------------------------------------------------------------------------

struct CheckRow {
  const char* what;
  // Kept in the order of the request, because with two bad attributes the first one decides the
  // answer.
  std::vector<std::pair<int32_t, El>> attrs;
  std::vector<El> options;
  // Tells a request with a null options pointer from one whose options hold no element; both must
  // end in the same message.
  bool noOptions = false;   // the request carries none at all
  uint32_t id = 0;          // the error's code; 0 accepted
  std::string msg;          // the message begins so (accepted: empty)
  std::vector<std::string> has;  // in the message, or (accepted) in the values handed on
};

const std::vector<std::pair<int32_t, El>> kName = {{aName, S("dom2")}};

// Puts a good Name in front, so a refusal can come only from the attributes added after it.
std::vector<std::pair<int32_t, El>> withName(std::vector<std::pair<int32_t, El>> more) {
  more.insert(more.begin(), {aName, S("dom2")});
  return more;
}

TEST(CreateRequestChecks, EachRefusalAndWhatIsHandedOn) {
  // One name at the limit of 64 and one beyond it. The second with a blank added breaks two rules,
  // and the row for it expects the character's message, 2632-128, before the length's, 2632-008.
  const std::string n64 = repeat('a', 64), n65 = repeat('b', 65);
  // Most limits appear as pairs just inside and just outside, such as TSPort 1023 and 1024 or
  // fan-out 2048 and 2049. Rows with two mistakes fix the order of the checks: attributes as they
  // come, fan-out before continue on error, quorum flags before node numbers, preferred flags
  // before quorum flags. Changing that order changes which message a client sees, even though each
  // check alone still works.
  const CheckRow rows[] = {
      // ---- attributes, in request order ----
      {"no Name", {}, opts({}), false, 0x18006, "2632-005", {"\"Name\""}},
      {"Name twice", {{aName, S("a")}, {aName, S("b")}}, opts({}), false, 0x18004, "2632-002", {"Name"}},
      {"Name IW", {{aName, S("IW")}}, opts({}), false, 2, "2632-128", {}},
      {"Name .", {{aName, S(".")}}, opts({}), false, 2, "2632-128", {}},
      {"Name ..", {{aName, S("..")}}, opts({}), false, 2, "2632-128", {}},
      {"Name empty", {{aName, S("")}}, opts({}), false, 2, "2632-128", {}},
      {"Name null", {{aName, NullOf(VN_CHAR_PTR)}}, opts({}), false, 2, "2632-128", {}},
      {"Name with a blank", {{aName, S("a b")}}, opts({}), false, 2, "2632-128", {}},
      {"Name with a slash", {{aName, S("a/b")}}, opts({}), false, 2, "2632-128", {}},
      {"Name with a tab", {{aName, S("a\tb")}}, opts({}), false, 2, "2632-128", {}},
      {"Name of 64 characters", {{aName, S(n64)}}, opts({}), false, 0, "", {"Name=" + n64 + " "}},
      {"Name of 65 characters", {{aName, S(n65)}}, opts({}), false, 3, "2632-008", {n65}},
      {"a long name's bad character first", {{aName, S(n65 + " ")}}, opts({}), false, 2, "2632-128", {}},
      {"Name of a domain here", {{aName, S("dom1")}}, opts({}), false, 1, "2632-006", {"\"dom1\""}},
      {"ResourceHandle given", withName({{aHandle, Handle()}}), opts({}), false, 0x10006, "2632-001",
       {"\"ResourceHandle\""}},
      {"Variety given", withName({{aVariety, U(1)}}), opts({}), false, 0x10006, "2632-001", {"\"Variety\""}},
      {"VORNActiveVersion given", withName({{aActive, S("2.5.0.0")}}), opts({}), false, 0x10006, "2632-001",
       {"\"VORNActiveVersion\""}},
      {"MixedVersions given", withName({{aMixed, U(0)}}), opts({}), false, 0x10006, "2632-001", {"\"MixedVersions\""}},
      {"ResourceClasses given", withName({{aClasses, NullOf(VN_SD_PTR_ARRAY)}}), opts({}), false, 0x10006, "2632-001",
       {"\"ResourceClasses\""}},
      {"an attribute id above 9", withName({{10, U(1)}}), opts({}), false, vorn_rmf::RM_EBADATTRID, "", {}},
      {"a negative attribute id", withName({{-1, U(1)}}), opts({}), false, vorn_rmf::RM_EBADATTRID, "", {}},
      {"TSPort of another type", withName({{aTS, S("2000")}}), opts({}), false, vorn_rmf::RM_EBADTYPE, "", {}},
      {"TSPort 1023", withName({{aTS, U(1023)}}), opts({}), false, 8, "2632-014", {"TSPort"}},
      {"TSPort 1024", withName({{aTS, U(1024)}}), opts({}), false, 0, "", {"TSPort=1024 "}},
      {"TSPort 65000", withName({{aTS, U(65000)}}), opts({}), false, 0, "", {"TSPort=65000 "}},
      {"TSPort 65001", withName({{aTS, U(65001)}}), opts({}), false, 8, "2632-014", {"TSPort"}},
      {"GSPort 65001", withName({{aGS, U(65001)}}), opts({}), false, 8, "2632-014", {"GSPort"}},
      {"KVQPort 657 given", withName({{aKVQ, U(657)}}), opts({}), false, 8, "2632-014", {"KVQPort"}},
      {"ports left out", kName, opts({}), false, 0, "", {"TSPort=12347 GSPort=12348 KVQPort=657 "}},
      {"QuorumType 3", withName({{aQuorum, U(3)}}), opts({}), false, 0, "", {"QuorumType=3 "}},
      {"QuorumType 4", withName({{aQuorum, U(4)}}), opts({}), false, 44, "2632-116", {}},
      {"the first error in request order", {{aTS, U(1)}, {aName, S("IW")}}, opts({}), false, 8, "2632-014", {}},
      {"a refused value before the missing Name", {{aTS, U(1)}}, opts({}), false, 8, "2632-014", {}},
      // ---- node names ----
      {"no options", kName, {}, true, 2, "2632-041", {}},
      {"options without an element", kName, {}, false, 2, "2632-041", {}},
      {"an empty name list", kName, opts({{0, Names({})}}), false, 2, "2632-041", {}},
      {"names of another type", kName, opts({{0, S("n1")}}), false, 2, "2632-041", {}},
      {"a null name list", kName, opts({{0, NullOf(VN_CHAR_PTR_ARRAY)}}), false, 2, "2632-041", {}},
      {"an empty name in the list", kName, opts({{0, Names({"n1", ""})}}), false, 2, "2632-041", {}},
      {"names alone", kName, opts({}), false, 0, "",
       {"Fanout=32 ContinueOnError=0 Nodes=2 NodeNumbers=- QuorumNodes=- PreferredNodes=-"}},
      // ---- node numbers ----
      {"numbers {1,1}", kName, opts({{1, Nums({1, 1})}}), false, 30, "2632-066", {}},
      {"numbers {2048,1}", kName, opts({{1, Nums({2048, 1})}}), false, 30, "2632-066", {}},
      {"numbers {1,2048}", kName, opts({{1, Nums({1, 2048})}}), false, 30, "2632-066", {}},
      {"numbers {0,1}: 0 is no node id", kName, opts({{1, Nums({0, 1})}}), false, 30, "2632-066", {}},
      {"three numbers for two names", kName, opts({{1, Nums({1, 2, 3})}}), false, 30, "2632-065", {}},
      {"numbers of another type", kName, opts({{1, U(1)}}), false, 30, "2632-065", {}},
      {"an empty number array", kName, opts({{1, Nums({})}}), false, 0, "", {"NodeNumbers=- "}},
      {"numbers {2047,5}", kName, opts({{1, Nums({2047, 5})}}), false, 0, "", {"NodeNumbers=2047,5 "}},
      // ---- continue on error, quorum group name, fan-out ----
      {"continue on error 2", kName, opts({{2, U(2)}}), false, 30, "2632-064", {}},
      {"continue on error of another type", kName, opts({{2, I(1)}}), false, 30, "2632-064", {}},
      {"continue on error 1", kName, opts({{2, U(1)}}), false, 0, "", {"ContinueOnError=1 "}},
      {"a group name with a blank", kName, opts({{3, S("a b")}}), false, 30, "2632-064", {}},
      {"a group name with a line end", kName, opts({{3, S("a\nb")}}), false, 30, "2632-064", {}},
      {"a group name not ASCII", kName, opts({{3, S("gr\xc3\xbcn")}}), false, 30, "2632-064", {}},
      {"a group name of 127 bytes", kName, opts({{3, S(repeat('q', 127))}}), false, 0, "",
       {"QuorumGroupName=" + repeat('q', 127) + " "}},
      {"a group name of 128 bytes", kName, opts({{3, S(repeat('q', 128))}}), false, 30, "2632-064", {}},
      {"a null group name", kName, opts({{3, NullOf(VN_CHAR_PTR)}}), false, 30, "2632-064", {}},
      {"a group name of another type", kName, opts({{3, U(1)}}), false, 30, "2632-064", {}},
      {"an empty group name is the default", kName, opts({{3, S("")}}), false, 0, "", {"QuorumGroupName=- "}},
      {"fan-out 15", kName, opts({{4, U(15)}}), false, 30, "2632-123", {"16 to 2048"}},
      {"fan-out 2049", kName, opts({{4, U(2049)}}), false, 30, "2632-123", {"16 to 2048"}},
      {"fan-out of another type", kName, opts({{4, I(32)}}), false, 30, "2632-123", {}},
      {"fan-out 0", kName, opts({{4, U(0)}}), false, 0, "", {"Fanout=32 "}},
      {"fan-out 16", kName, opts({{4, U(16)}}), false, 0, "", {"Fanout=16 "}},
      {"fan-out 2048", kName, opts({{4, U(2048)}}), false, 0, "", {"Fanout=2048 "}},
      // ---- the shared key ----
      {"no key type, interval 300", kName, opts({{6, I(300)}}), false, 0, "",
       {"CSSKType=CSSKTYPE_None CSSKRefreshInterval=0"}},
      {"key type none, interval 300", kName, opts({{5, S("CSSKTYPE_None")}, {6, I(300)}}), false, 30, "2632-135", {}},
      {"key type none, interval 0", kName, opts({{5, S("CSSKTYPE_None")}, {6, I(0)}}), false, 0, "",
       {"CSSKType=CSSKTYPE_None CSSKRefreshInterval=0"}},
      {"key type none, no interval", kName, opts({{5, S("CSSKTYPE_None")}}), false, 0, "", {"CSSKRefreshInterval=0"}},
      {"AES without interval", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}}), false, 0, "",
       {"CSSKType=CSSKTYPE_AES256_MD5 CSSKRefreshInterval=86400"}},
      {"AES, interval 29", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(29)}}), false, 30, "2632-133", {}},
      {"AES, interval 30", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(30)}}), false, 0, "",
       {"CSSKRefreshInterval=30"}},
      {"AES, interval 2592000", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(2592000)}}), false, 0, "",
       {"CSSKRefreshInterval=2592000"}},
      {"AES, interval 2592001", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(2592001)}}), false, 30, "2632-133",
       {}},
      {"AES, no refresh", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(0)}}), false, 0, "",
       {"CSSKRefreshInterval=0"}},
      {"AES, a negative interval", kName, opts({{5, S("CSSKTYPE_AES256_MD5")}, {6, I(-1)}}), false, 30, "2632-133",
       {}},
      {"DES without interval", kName, opts({{5, S("CSSKTYPE_DES_MD5")}}), false, 0, "",
       {"CSSKType=CSSKTYPE_DES_MD5 CSSKRefreshInterval=86400"}},
      {"an interval of another type", kName, opts({{6, U(300)}}), false, 30, "2632-133", {}},
      {"an unknown key type", kName, opts({{5, S("CSSKTYPE_AES128_MD5")}}), false, 30, "2632-134", {}},
      {"a key type of another type", kName, opts({{5, U(0x30204)}}), false, 30, "2632-134", {}},
      {"an empty key type is none", kName, opts({{5, S("")}, {6, I(300)}}), false, 0, "",
       {"CSSKType=CSSKTYPE_None CSSKRefreshInterval=0"}},
      // ---- the flag arrays ----
      {"quorum flags {0,0}", kName, opts({{7, Nums({0, 0})}}), false, 30, "2632-151", {}},
      {"preferred flags {0,0}", kName, opts({{8, Nums({0, 0})}}), false, 30, "2632-152", {}},
      {"both {0,0}: the preferred ones first", kName, opts({{7, Nums({0, 0})}, {8, Nums({0, 0})}}), false, 30,
       "2632-152", {}},
      {"quorum flags for one of two names", kName, opts({{7, Nums({1})}}), false, 30, "2632-153", {}},
      {"preferred flags for three of two names", kName, opts({{8, Nums({1, 1, 1})}}), false, 30, "2632-153", {}},
      {"quorum flags of another type", kName, opts({{7, U(1)}}), false, 30, "2632-153", {}},
      {"empty flag arrays", kName, opts({{7, Nums({})}, {8, Nums({})}}), false, 0, "",
       {"QuorumNodes=- PreferredNodes=-"}},
      {"flags {0,1} and {1,0}", kName, opts({{7, Nums({0, 1})}, {8, Nums({1, 0})}}), false, 0, "",
       {"QuorumNodes=0,1 PreferredNodes=1,0"}},
      // ---- the order of the options' checks ----
      {"flags before the numbers", kName, opts({{1, Nums({1, 1})}, {7, Nums({0, 0})}}), false, 30, "2632-151", {}},
      {"fan-out before continue on error", kName, opts({{2, U(5)}, {4, U(1)}}), false, 30, "2632-123", {}},
  };
  for (const CheckRow& r : rows) {
    SCOPED_TRACE(r.what);
    drmtest::Values vals;
    std::vector<vorn_rmf::rm_attribute_value> v = vals.attrs(r.attrs);
    const vn_structured_data_t* o = r.noOptions ? nullptr : vals.sd(r.options);
    CreateRequest req;
    // The function passed in stands for the lookup of existing domains and knows "dom1" only, so
    // these checks need no class or table.
    cu_error_t* e = checkCreateRequest(v.data(), uint32_t(v.size()), o,
                                       [](const char* s) { return std::string(s) == "dom1"; }, &req);
    const std::string msg = text(e);
    EXPECT_EQ(e ? uint32_t(e->cu_error_id) : 0u, r.id) << msg;
    // Compares only the beginning. An empty expected text matches anything, so rows like the bad
    // attribute ids check the code alone.
    EXPECT_EQ(msg.compare(0, r.msg.size(), r.msg), 0) << msg;
    // An accepted request is judged by its one-line description. Several expected pieces end in a
    // blank, so that "TSPort=1024 " would not be found in a longer number.
    const std::string seen = e ? msg : describeCreateRequest(req);
    for (const std::string& h : r.has) EXPECT_NE(seen.find(h), std::string::npos) << h << "\n" << seen;
    if (e) cu_rel_error_1(e);
  }
}

// What an accepted request hands on besides its one trace line: the given attributes for the
// new row behind the reserved handle slot, the numbers and flags by position.
TEST(CreateRequestChecks, AcceptedRequestKeepsColumnsAndPositions) {
  drmtest::Values vals;
  // Name is deliberately not first here: the columns must follow the order of the request and not
  // the order of the ids.
  std::vector<vorn_rmf::rm_attribute_value> v = vals.attrs({{aQuorum, U(1)}, {aName, S("dom2")}, {aGS, U(2000)}});
  const vn_structured_data_t* o =
      vals.sd(opts({{0, Names({"a", "b", "c"})}, {1, Nums({7, 3, 9})}, {7, Nums({1, 0, 1})}, {8, Nums({})}}));
  CreateRequest req;
  // No lookup function is passed, and the request is still accepted.
  cu_error_t* e = checkCreateRequest(v.data(), 3, o, nullptr, &req);
  ASSERT_EQ(e, nullptr) << text(e);
  // Three given attributes and the reserved slot in front make four columns, so the given ones
  // start at index 1.
  ASSERT_EQ(req.columns.size(), 4u);
  EXPECT_STREQ(req.columns[0].name, "ResourceHandle");
  EXPECT_STREQ(req.columns[1].name, "QuorumType");
  EXPECT_STREQ(req.columns[2].name, "Name");
  EXPECT_STREQ(req.columns[2].value.ptr_char, "dom2");
  EXPECT_STREQ(req.columns[3].name, "GSPort");
  EXPECT_EQ(req.columns[3].value.val_uint32, 2000u);
  EXPECT_EQ(req.gsPort, 2000u);
  EXPECT_EQ(req.numNames(), 3u);
  // Values that are neither sorted nor equal to their positions show that number and flag stay
  // with the name at the same index.
  const uint32_t numbers[3] = {7, 3, 9}, quorum[3] = {1, 0, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(req.nodeNumberAt(i), numbers[i]);
    EXPECT_EQ(req.quorumFlagAt(i), quorum[i]);
    EXPECT_EQ(req.preferredFlagAt(i), 1u) << "an empty array is every node";
  }
  // Without numbers the nodes are numbered from 1 by position, so the first name gets 1 and the
  // second 2.
  CreateRequest plain;
  v = vals.attrs(kName);
  ASSERT_EQ(checkCreateRequest(v.data(), 1, vals.sd(opts({})), nullptr, &plain), nullptr);
  EXPECT_EQ(plain.nodeNumberAt(0), 1u);
  EXPECT_EQ(plain.nodeNumberAt(1), 2u);
}

TEST(CreateRequestChecks, QuorumGroupNamesGsdTakes) {
  // "!" and "~" are the first and last visible ASCII characters; the blank, 0x7f and 0x01 lie
  // outside them. The length ends at 127. An empty name is invalid here, although the request
  // checks take an empty option as the default.
  const struct {
    std::string name;
    bool ok;
  } rows[] = {{"QuorumMembership", true}, {"!~", true}, {repeat('x', 127), true}, {"", false},
              {repeat('x', 128), false}, {"a b", false}, {"a\x7f", false}, {"\x01", false}};
  for (const auto& r : rows) EXPECT_EQ(validQuorumGroupName(r.name.c_str()), r.ok) << r.name;
  EXPECT_FALSE(validQuorumGroupName(nullptr));
}

// The key type a creation asks for is looked up in what each node's message security
// supports (the seven codes its Harvest answer carries, in this order): every name the checks
// take names one of them.
TEST(CreateRequestChecks, KeyTypeCodesAreMessageSecurityTypes) {
  const uint32_t seven[7] = {0x00010101, 0x00010202, 0x00020203, 0x00030204, 0x00040305, 0x00050306, 0x00060207};
  sec_buffer_desc b{};
  int32_t count = 0;
  uint32_t* codes = nullptr;
  ASSERT_EQ(mss__get_key_types(&b, &count, &codes), 0);
  ASSERT_EQ(count, 7);
  // Seven codes of four bytes each make 28.
  EXPECT_EQ(b.length, 28);
  EXPECT_EQ(std::vector<uint32_t>(codes, codes + 7), std::vector<uint32_t>(seven, seven + 7));
  for (const char* name : {"CSSKTYPE_DES_MD5", "CSSKTYPE_3DES_MD5", "CSSKTYPE_AES256_MD5"}) {
    uint32_t code = 0;
    ASSERT_TRUE(VORNParametersRccp::isValidCSSKTypeStr(name, &code)) << name;
    EXPECT_NE(std::find(codes, codes + 7, code), codes + 7) << name;
  }
  // Starts at 1 so that the 0 written for "CSSKTYPE_None" can be seen.
  uint32_t none = 1;
  EXPECT_TRUE(VORNParametersRccp::isValidCSSKTypeStr("CSSKTYPE_None", &none));
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(VORNParametersRccp::isValidCSSKTypeStr("CSSKTYPE_AES128_MD5", &none)) << "not a shared key type";
  // Released only here, after the last comparison that reads the codes.
  sec_release_buffer(&b);
}

// ---- Ports ---------------------------------------------------------------------------------------

TEST(CreatePorts, GivenPortsAreInRangeOrLeftUnchanged) {
  // Both ends, 1024 and 65000, belong to the range. 70000 would not fit a 16-bit port at all and
  // must be refused, not cut to size.
  const struct {
    uint32_t value;
    bool ok;
  } rows[] = {{0, false}, {1023, false}, {1024, true}, {12347, true}, {65000, true}, {65001, false}, {70000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    // A value that no row uses, so an untouched port can be told from one that was written.
    uint32_t port = 4242;
    cu_error_t* e = nullptr;
    // Writes the port only when the value is good: 1024 replaces 4242, while 1023 leaves 4242 and
    // sets the error. A caller can therefore load a default first and keep it after a refusal.
    PeerDomainRccp::validatePort(&port, r.value, "GSPort", &e);
    EXPECT_EQ(e == nullptr, r.ok);
    EXPECT_EQ(port, r.ok ? r.value : 4242u);
    if (e) {
      EXPECT_EQ(e->cu_error_id, 8);
      // rfind with position 0 looks only at the beginning, so this is a test for the prefix.
      EXPECT_EQ(text(e).rfind("2632-014 The value specified for GSPort is not valid.", 0), 0u) << text(e);
      cu_rel_error_1(e);
    }
  }
}

// The services database of the machine: port 53 is "domain" for udp wherever one is installed;
// a port none registers is free for any of the three.
TEST(CreatePorts, RegisteredForAnotherService) {
  // getservbyport takes the port in network byte order, hence htons. A machine without the entry
  // cannot show the refusal, so the test is skipped there.
  if (!getservbyport(int(htons(53)), "udp")) GTEST_SKIP() << "no services database with 53/udp";
  uint32_t unregistered = 0;
  // Stops at the first port from 40001 on that has no udp entry; finding none up to 40099 leaves 0
  // and fails the test below.
  for (uint32_t p = 40001; p < 40100 && !unregistered; ++p)
    if (!getservbyport(int(htons(uint16_t(p))), "udp")) unregistered = p;
  ASSERT_NE(unregistered, 0u);
  // The free port fills the places a row is not about, so the refusal can come only from the 53.
  // In the last row the TSPort is named, which shows that it is looked at before the GSPort.
  const struct {
    const char* what;
    uint32_t ts, gs, kvq;
    int port;  // the one refused, 0 none
  } rows[] = {
      {"none registered", unregistered, unregistered, unregistered, 0},
      {"TSPort taken", 53, unregistered, unregistered, 53},
      {"GSPort taken", unregistered, 53, unregistered, 53},
      {"KVQPort taken", unregistered, unregistered, 53, 53},
      {"the first of two", 53, 69, unregistered, 53},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A pointer that is not null makes the accepted row meaningful: the check below passes only if
    // the call itself sets it to null.
    cu_error_t* e = reinterpret_cast<cu_error_t*>(1);  // cleared first
    PeerDomainRccp::checkPortInUse(r.ts, r.gs, r.kvq, &e);
    if (!r.port) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 5);
    EXPECT_EQ(text(e).rfind("2632-011 Port " + std::to_string(r.port) + " is in use.", 0), 0u) << text(e);
    cu_rel_error_1(e);
  }
  cu_error_t* e = nullptr;
  // A registered port is refused only when the registered name differs from the given one: 53
  // passes as "domain" and fails as "vngpvs".
  checkPort(53, "domain", &e);
  EXPECT_EQ(e, nullptr) << "registered under its own name";
  checkPort(53, "vngpvs", &e);
  ASSERT_NE(e, nullptr);
  cu_rel_error_1(e);
}

// ---- The frame of the call -------------------------------------------------------------------------

using Reply = drmtest::ResponseDouble<vorn_rmf3v::RMDefineResourceResponse, 1>;

// Sends define requests through the real class and looks at the one response. The tests switch on
// createEndsAfterSettling and replace settleSteps themselves, since both are global and off by
// default here.
class CreateFrame : public drmtest::DomainFixture {
 protected:
  // The replaced steps may refer to locals of the test and debugSink to a local list, so all of
  // them are reset before the next test can run a creation.
  void TearDown() override {
    createEndsAfterSettling = false;
    settleSteps = {};
    debugSink = nullptr;
    DomainFixture::TearDown();
  }
  struct Outcome {
    bool completed = false;
    uint32_t error = 0;
    std::string text;
    bool handle = false;  // a valid handle came back
  };
  // Runs on the calling thread and returns once defineResource has come back, which lets the last
  // test use one thread for each request. The response is local to the call, so the outcome copies
  // what it needs.
  Outcome define(const std::vector<std::pair<int32_t, El>>& attrs, const std::vector<El>& options) {
    drmtest::Values vals;
    std::vector<vorn_rmf::rm_attribute_value> v = vals.attrs(attrs);
    Reply r(cp_.get());
    cls_->defineResource(&r, vals.sd(options), v.data(), uint32_t(v.size()));
    Outcome a;
    a.completed = r.isCompleted();
    const auto& raw = r.raw();
    if (raw.error) {
      a.error = raw.error->id;
      cu_error_t* e = vorn_rmf::wire::error_record(*raw.error);
      a.text = text(e);
      // The record made from the wire form belongs to this function, so it is released once its
      // text is copied.
      if (e) cu_rel_error_1(e);
    }
    a.handle = raw.handles.size() == 1 && std::memcmp(&raw.handles[0], cu_ptr_invld_rsrc_hndl_1, sizeof raw.handles[0]) != 0;
    return a;
  }
  // The class can hold other resources too, so only those that are peer domains are listed.
  std::vector<std::string> domains() {
    std::vector<std::string> out;
    for (vorn_rmf3v::RMRcp* r : cls_->rcps())
      if (auto* d = dynamic_cast<PeerDomainRcp*>(r)) out.push_back(d->getName());
    return out;
  }
};

// A refused request and, while the commit is missing, an accepted one: each answered once
// without a handle, no domain made, the class's table as it was.
TEST_F(CreateFrame, OneAnswerAndNothingMade) {
  const struct {
    const char* what;
    std::vector<std::pair<int32_t, El>> attrs;
    std::vector<El> options;
    uint32_t error;
    const char* has;
  } rows[] = {
      {"a refused name", {{aName, S("IW")}}, opts({}), 2, "2632-128"},
      {"a domain of that name here", {{aName, S("dom1")}}, opts({}), 1, "2632-006"},
      {"no names", kName, {}, 2, "2632-041"},
      {"a domain's name in another case", {{aName, S("DOM1")}}, opts({{0, Names({"127.0.0.1"})}}),
       vorn_rmf::RM_EINTERNAL, "not built"},
      {"accepted, the commit not there", kName, opts({{0, Names({"127.0.0.1"})}}), vorn_rmf::RM_EINTERNAL,
       "not built"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Outcome a = define(r.attrs, r.options);
    EXPECT_TRUE(a.completed);
    EXPECT_EQ(a.error, r.error) << a.text;
    EXPECT_NE(a.text.find(r.has), std::string::npos) << a.text;
    EXPECT_FALSE(a.handle);
    EXPECT_EQ(domains(), std::vector<std::string>{"dom1"});
    // The fixture's "dom1" exists as a resource without a table row, so an unchanged table has
    // none.
    EXPECT_EQ(cls_->getTable()->getNumRows(), 0u) << "no row written";
  }
}

// With the rig's switch on, a creation ends once its members are settled: the settled table
// in the trace, the new handle answered with the problems continue-on-error let pass, or the
// settling's error alone; nothing is made or written either way. Names that start with "nx"
// do not resolve, the others answer Harvest as this node with one IPv4 interface and one
// security mechanism.
TEST_F(CreateFrame, EndsAfterSettlingBehindTheSwitch) {
  createEndsAfterSettling = true;
  const uint64_t self = cp_->getNodeId();
  settleSteps.prep = [](KVQTargetVector* v, int) {
    // The index moves on only past a name that is kept: after a removal the next target sits at
    // the same index, and advancing then would pass over it.
    for (int i = 0; i < v->getNumTargets();) {
      // A copy of the name, so it can still be used whatever happens to the target.
      const std::string name = v->getTargetByIndex(i)->getName();
      if (name.rfind("nx", 0) != 0) {
        ++i;
        continue;
      }
      cu_error_t* e = pkg_error(23, 43, "test", __LINE__, "test", nullptr, name.c_str());
      v->addError(name.c_str(), e);
      cu_rel_error_1(e);
      v->removeTargetByIndex(i);
    }
  };
  settleSteps.harvest = [self](KVQTargetVector* v) {
    using namespace drmtest;
    for (int i = 0; i < v->getNumTargets(); ++i) {
      // Only the names that were not removed get here. The answer gives this node's own id, so the
      // settled member is the node the test runs on.
      auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
      Answer a({{U32(2), U64(self), H(7), Str("2.5.0.0"), Bin({}), U32(0), U32s({0x30204}),
                 Bin({0x8C, 1, 0, 1, 0, 0, 0, 1})},
                {U32(1), Str("eth0"), Str("10.0.0.1"), Str("255.0.0.0"), U64(self), H(8), U32(1), Str(""), Str("eth0"),
                 U32(0)}});
      answerAction(*h, "Harvest", a);
    }
  };
  // With {"me","nx2"} the same unresolved name has two results: without continue on error the
  // answer is 21 and no handle, with it 512 and a handle, the problem of nx2 being in the text
  // both times. With no name left there is nothing to go on with.
  const struct {
    const char* what;
    std::vector<std::string> names;
    uint32_t continueOnError;
    uint32_t error;   // of the answer, 0 none
    std::string has;  // in its text
    bool handle;
  } rows[] = {
      {"no name resolves", {"nx1", "nx2"}, 0, 21, "2632-044", false},
      {"one does not, continue on error 0", {"me", "nx2"}, 0, 21, "nx2: 2632-043", false},
      {"one does not, continue on error 1", {"me", "nx2"}, 1, 512, "nx2: 2632-043", true},
      {"this node alone", {"me"}, 0, 0, "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Notes lines;
    // Collects the trace of this one call only; it is cleared again because the list ends with the
    // loop's pass.
    debugSink = &lines;
    const Outcome a = define(kName, opts({{0, Names(r.names)}, {2, U(r.continueOnError)}}));
    debugSink = nullptr;
    EXPECT_TRUE(a.completed);
    EXPECT_EQ(a.error, r.error) << a.text;
    if (r.error) {
      EXPECT_NE(a.text.find(r.has), std::string::npos) << a.text;
    }
    EXPECT_EQ(a.handle, r.handle);
    bool member = false, domain = false;
    // The prefix "settled member me " ends in a blank, so only the member with exactly that name
    // matches.
    for (const std::string& l : lines) {
      member |= l.rfind("settled member me ", 0) == 0;
      domain |= l.rfind("settled domain ", 0) == 0;
    }
    // Both lines are expected exactly when a handle comes back, so a failed settling must leave
    // neither.
    EXPECT_EQ(member, r.handle) << "the settled member in the trace";
    EXPECT_EQ(domain, r.handle);
    EXPECT_EQ(domains(), std::vector<std::string>{"dom1"});
    EXPECT_EQ(cls_->getTable()->getNumRows(), 0u) << "no row written";
  }
}

// Creations on one node run one at a time: a second request is not looked at while the first
// is settling its members (here held in its preparation), and goes on once the first answered.
TEST_F(CreateFrame, OneCreationAtATime) {
  // With the switch on, the creation needs nothing after settling, so the preparation is the one
  // place where the threads have to be held.
  createEndsAfterSettling = true;
  std::atomic<int> preps{0};
  std::promise<void> entered, release;
  // The step refers to this future and to the counters above, which therefore have to live until
  // both threads are joined.
  std::shared_future<void> go = release.get_future().share();
  settleSteps.prep = [&](KVQTargetVector* v, int) {
    // Only the first call sees 0. It reports its arrival and waits; the second must do neither, as
    // a promise can be set only once.
    if (preps++ == 0) {
      entered.set_value();
      go.wait();
    }
    // Taking out all targets ends each creation quickly with 21, as when no name resolves. The
    // error is added before the removal because the name still comes from the target.
    while (v->getNumTargets()) {
      cu_error_t* e = pkg_error(23, 43, "test", __LINE__, "test", nullptr, v->getTargetByIndex(0)->getName());
      v->addError(v->getTargetByIndex(0)->getName(), e);
      cu_rel_error_1(e);
      v->removeTargetByIndex(0);
    }
  };
  Outcome first, second;
  std::atomic<bool> secondDone{false};
  std::thread a([&] { first = define(kName, opts({})); });
  // The second request may start only when the first is inside its preparation; otherwise either
  // of them could be the one that is held.
  entered.get_future().wait();
  std::thread b([&] {
    // Another name, so the second request passes the checks on its own and would reach its
    // preparation if nothing held it back.
    second = define({{aName, S("dom3")}}, opts({}));
    secondDone = true;
  });
  // Gives the second request time to get as far as it can. A slow start of that thread cannot make
  // the two checks fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // These checks do not leave the test on failure: a return here would destroy threads that are
  // not joined, which ends the program, and the first would still be waiting.
  EXPECT_EQ(preps.load(), 1) << "the second creation started beside the first";
  EXPECT_FALSE(secondDone.load());
  release.set_value();
  a.join();
  b.join();
  // Both creations reached their preparation, so the second was held back and not refused.
  EXPECT_EQ(preps.load(), 2);
  EXPECT_EQ(first.error, 21u) << first.text;
  EXPECT_EQ(second.error, 21u) << second.text;
}

}  // namespace
