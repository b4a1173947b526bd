// The daemon's catalogue and errors, internal_cfg, the exit mark file, code versions, helpers.
#include <gtest/gtest.h>

#include <nl_types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "vn/domainrm_core.h"
#include "vn/cu_msg.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/vorn_base.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// Pins down the observable results of the daemon's core helpers with fixed inputs: message texts
// and error records, their packed byte form, configuration parsing, the exit mark file, version
// arithmetic and interface ordering. Most tests are tables of input and expected value, run
// through one loop that prints the failing row. Those that need files work under a RunRoot of
// their own. A changed expectation here means changed behaviour for whatever reads those texts,
// bytes or files.
TEST(Messages, TableNumbersEveryEntryAndTheBadIdText) {
  for (int i = 1; i < kMsgCount; ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "2632-%03d ", i);
    EXPECT_EQ(std::strncmp(cu_mesgtbl_DomainRM_set[i], want, 9), 0) << i;
  }
  // A bare "%1$" conversion would fail every formatting of the record.
  EXPECT_NE(std::strstr(defaultText(19), "on node %1$s:\n"), nullptr);
  // Ids outside the table on either side must still yield an error record, with a fixed text in
  // place of the message.
  for (int id : {0, 163, -1}) {
    cu_error_t* e = pkg_error(0x18001, id, "t", __LINE__, __FILE__, nullptr);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_STREQ(e->cu_msg_default, "Bad message id for message set DomainRM_set") << id;
    cu_rel_error_1(e);
  }
  cu_error_t* e = pkg_error(0x10007, 3, "t", __LINE__, __FILE__, nullptr, "ZRQ.Nothing");
  char* msg = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
  EXPECT_STREQ(msg, "2632-003 Class name ZRQ.Nothing is not recognized by this resource manager.\n");
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);
  EXPECT_EQ(fc_errtbl_DomainRM[DOMAINRM_ERROR_ER].fc_detail_cnt, 5);
  EXPECT_STREQ(fc_errtbl_DomainRM[18].fc_label, "DOMAINRM_EXITNR_ONLINEFAILED_ER");
}

// The installed catalogue says what the table says; without it the table's texts answer.
TEST(Messages, CatalogueAgreesWithTheTable) {
  const char* bin = std::getenv("VN_BIN_DIR");
  // The test needs the built catalogue, which it finds relative to the program directory, so it is
  // skipped where that isn't set.
  if (!bin) GTEST_SKIP() << "VN_BIN_DIR names the build's programs";
  vn_test::RunRoot root("domaincat");
  const std::string built = std::string(bin) + "/../root/usr/sbin/vorn/msgs/C/ZRQ.DomainRM.cat";
  std::vector<uint8_t> cat;
  ASSERT_EQ(vn::read_file(built, cat), 0) << built;
  ASSERT_EQ(vn_root_mkdirs("/usr/sbin/vorn/msgs/C", 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(root / "usr/sbin/vorn/msgs/C/ZRQ.DomainRM.cat", cat), 0);
  nl_catd cd = cu_catopen_1("C", kCatalog, 0);
  ASSERT_NE(cd, (nl_catd)-1);
  // The fallback "(none)" differs from the table's text, so an entry absent from the catalogue
  // fails the comparison and can't pass unnoticed.
  for (int i = 1; i < kMsgCount; ++i) EXPECT_STREQ(cu_catgets_1(cd, kMsgSet, i, "(none)"), defaultText(i)) << i;
  for (const fc_err_tbl_t& t : fc_errtbl_DomainRM)
    EXPECT_STREQ(cu_catgets_1(cd, kTemplateSet, t.fc_msg_num, "(none)"), t.fc_default_desc) << t.fc_label;
  catclose(cd);
  // With the catalogue closed and gone, the message below has to come from the built-in table and
  // read the same.
  unlink((root / "usr/sbin/vorn/msgs/C/ZRQ.DomainRM.cat").c_str());
  cu_error_t* e = pkg_error(0x10007, 3, "t", __LINE__, __FILE__, nullptr, "X");
  char* msg = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
  EXPECT_STREQ(msg, "2632-003 Class name X is not recognized by this resource manager.\n");
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);
}

TEST(Messages, DRDExceptionCarriesTheRecord) {
  try {
    DRDException("f", 1, "file", 0x18001, 21);
    // Reached if nothing was thrown; without it a DRDException that simply returned would pass the
    // test.
    FAIL();
  } catch (const vorn_base::CErrorException& x) {
    ASSERT_NE(x.getError(), nullptr);
    EXPECT_EQ(x.getError()->cu_msg_num, 21);
    EXPECT_STREQ(x.getError()->cu_msg_cat, kCatalog);
  }
}

std::vector<uint8_t> packed(const cu_error_t* e, size_t n) {
  // The 0xee fill shows up any byte that packErrorDetail fails to write, which the checks for zero
  // rely on.
  std::vector<uint8_t> b(n, 0xee);
  packErrorDetail(e, b.data(), n);
  return b;
}

TEST(PackErrorDetail, ByteFixtures) {
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 0x10007, nullptr, kCatalog, 1, 3, "%1$s", "abc"), 0);
  // The layout being pinned: error id at 0, catalogue name in a 20-byte field at 4, set at 24,
  // message number at 26, then the arguments from 28, each a 32-bit type word followed by its
  // value. The name takes 16 bytes, so 20 to 23 must be zero.
  auto b = packed(e, 100);
  uint32_t id;
  std::memcpy(&id, b.data(), 4);
  EXPECT_EQ(id, 0x10007u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 4), 16), "ZRQ.DomainRM.cat");
  for (int i = 20; i < 24; ++i) EXPECT_EQ(b[i], 0) << i;
  uint16_t set, num;
  uint32_t type;
  std::memcpy(&set, b.data() + 24, 2);
  std::memcpy(&num, b.data() + 26, 2);
  std::memcpy(&type, b.data() + 28, 4);
  EXPECT_EQ(set, 1);
  EXPECT_EQ(num, 3);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 32), 3), "abc");
  // Covers the string's end byte at 35 and the unused rest of the buffer.
  for (size_t i = 35; i < 100; ++i) EXPECT_EQ(b[i], 0) << i;

  // One byte less than the 28 that the fixed part needs: no partial header is written, the buffer
  // is just cleared.
  auto small = packed(e, 27);
  for (uint8_t c : small) EXPECT_EQ(c, 0);
  cu_rel_error_1(e);

  // A string longer than the room left is cut to end the buffer with a zero byte.
  std::string longText(200, 'x');
  ASSERT_EQ(cu_pkg_error_1(&e, 1, nullptr, kCatalog, 1, 51, "%1$s %2$d", longText.c_str(), 7), 0);
  // The text starts at 32, so 28 bytes are left: 27 characters and the zero at 59. The integer
  // argument that follows is dropped.
  auto cut = packed(e, 60);
  for (size_t i = 32; i < 59; ++i) EXPECT_EQ(cut[i], 'x') << i;
  EXPECT_EQ(cut[59], 0);
  cu_rel_error_1(e);

  // Integer, 64-bit and double each get their type word and value, in order.
  ASSERT_EQ(cu_pkg_error_1(&e, 1, nullptr, kCatalog, 1, 118, "%1$d %2$lld", 5, 0x1122334455667788LL), 0);
  auto nums = packed(e, 100);
  uint32_t t0, v0, t1;
  uint64_t v1;
  std::memcpy(&t0, nums.data() + 28, 4);
  std::memcpy(&v0, nums.data() + 32, 4);
  std::memcpy(&t1, nums.data() + 36, 4);
  std::memcpy(&v1, nums.data() + 40, 8);
  EXPECT_EQ(t0, 0u);
  EXPECT_EQ(v0, 5u);
  EXPECT_EQ(t1, 2u);
  EXPECT_EQ(v1, 0x1122334455667788ULL);
  // No room for the 64-bit value (12 bytes needed past its start): packing ends there.
  auto tight = packed(e, 48);
  for (size_t i = 36; i < 48; ++i) EXPECT_EQ(tight[i], 0) << i;
  cu_rel_error_1(e);
}

// ---- internal_cfg ------------------------------------------------------------------------

struct CfgCase {
  const char* text;
  // A pointer to member lets each row name the one setting it checks, so a single loop serves them
  // all.
  int InternalCfg::*field;
  int want;
};

TEST(InternalCfg, EdgeCases) {
  // The key and value take 15 characters and the padding 185, so the junk begins after 200. The
  // value 44 is still expected, whereas junk directly attached to a number, as in 12abc, makes it
  // invalid.
  std::string longLine = "RMAC_timeout 44" + std::string(185, ' ') + "junk words";
  // The rows separate three outcomes. Unusable values leave the default, such as 2147483648, which
  // is one past the largest int. Values out of a setting's range are adjusted, as 70000 becomes
  // 65535 and a divider of 0 becomes 4. A key can also set two fields, as RMAC_timeout does.
  const CfgCase cases[] = {
      {"propagationFanoutDivider 0\n", &InternalCfg::propagationFanoutDivider, 4},
      {"propagationFanoutDivider 3\n", &InternalCfg::propagationFanoutDivider, 3},
      {"propagationMinNodesRemoteProp -1\n", &InternalCfg::propagationMinNodesRemoteProp, 0},
      {"RMAC_timeout 30\n", &InternalCfg::rmacSessActTimeout, 30},
      {"RMAC_timeout 30\n", &InternalCfg::rmacSessStartTimeout, 30},
      {longLine.c_str(), &InternalCfg::rmacSessStartTimeout, 44},
      {"  \t# PING_strict 5\n", &InternalCfg::check_ping_resp_dest, 0},
      {"PING_strict\n\nPING_strict 2\n", &InternalCfg::check_ping_resp_dest, 2},
      {"PING_strict 2147483648\n", &InternalCfg::check_ping_resp_dest, 0},
      {"PING_strict 2147483647\n", &InternalCfg::check_ping_resp_dest, 2147483647},
      {"PING_strict 12abc\n", &InternalCfg::check_ping_resp_dest, 0},
      {"PING_strict +7", &InternalCfg::check_ping_resp_dest, 7},
      {"Responsiveness 70000\n", &InternalCfg::crit_rsrc_prot_gpvs_resp_time_sec, 65535},
      {"GPVS_Responsiveness_no_crit_rsrc 70000\n", &InternalCfg::no_crit_rsrc_prot_gpvs_resp_time_sec, 65535},
      {"Responsiveness_no_crit_rsrc 12\n", &InternalCfg::no_crit_rsrc_prot_gpvs_resp_time_sec, 12},
      {"SafeFailoverDelayTime -3\n", &InternalCfg::SafeFailoverDelayTime, -3},
      {"NoSuchKey 1\n", &InternalCfg::SafeFailoverDelayTime, -1},
  };
  for (const CfgCase& c : cases) {
    // A fresh object for each row, so that the expected defaults can't be hidden by an earlier
    // row's value.
    InternalCfg cfg;
    Notes notes;
    readInternalCfgText(cfg, c.text, &notes);
    EXPECT_EQ(cfg.*c.field, c.want) << c.text;
  }
  InternalCfg cfg;
  Notes notes;
  // Each of the four lines earns a note: blank, key without value, unknown key, value that isn't a
  // number. Lines are counted from 1, and the blank one counts.
  readInternalCfgText(cfg, "\nonlyone\nNoSuchKey 1\nPING_strict x\n", &notes);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].rfind("line 1:", 0), 0u);
  EXPECT_EQ(notes[1].rfind("line 2:", 0), 0u);
}

TEST(InternalCfg, RefreshResetsResponsivenessButNotPingStrict) {
  vn_test::RunRoot root("domaincfg");
  std::string p = root / "internal_cfg";
  InternalCfg cfg;
  ASSERT_EQ(vn::write_file_atomic(p, std::string("Responsiveness 40\nPING_strict 1\nSafeFailoverDelayTime 9\n")), 0);
  readInternalCfgFile(cfg, p.c_str(), nullptr);
  EXPECT_EQ(cfg.crit_rsrc_prot_gpvs_resp_time_sec, 40);
  // The second file names neither Responsiveness nor SafeFailoverDelayTime, so both must return to
  // their defaults, 0 and -1, while PING_strict keeps the 1 read before.
  ASSERT_EQ(vn::write_file_atomic(p, std::string("RMAC_timeout 20\n")), 0);
  readInternalCfgFile(cfg, p.c_str(), nullptr);
  EXPECT_EQ(cfg.crit_rsrc_prot_gpvs_resp_time_sec, 0);
  EXPECT_EQ(cfg.SafeFailoverDelayTime, -1);
  EXPECT_EQ(cfg.check_ping_resp_dest, 1);
  // A missing file is not an error: both timeouts go back to 150 and do not stay at the 20 read
  // last.
  unlink(p.c_str());
  readInternalCfgFile(cfg, p.c_str(), nullptr);
  EXPECT_EQ(cfg.rmacSessStartTimeout, 150);
  EXPECT_EQ(cfg.rmacSessActTimeout, 150);
}

TEST(ExitMarkfile, SixQuickExitsAndTheSameSecond) {
  vn_test::RunRoot root("domainmark");
  std::string p = root / "DomainRM_exit_markfile";
  time_t t = 1700000000;
  // The time moves on inside the call: five exits 299 s apart stay under the threshold, and the
  // sixth, 10 s later, crosses it. The mark file must then hold that sixth time with the count
  // back at 1.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(markfileExitThresholdExceeded(p, t += 299, nullptr)) << i;
  EXPECT_TRUE(markfileExitThresholdExceeded(p, t += 10, nullptr));
  std::string text;
  ASSERT_EQ(vn::read_file(p, text), 0);
  EXPECT_NE(text.find("DomainRM_exit_markfile Version:1 " + std::to_string(t) + " 1\n"), std::string::npos) << text;
  // The next run of quick exits starts again at 1; an exit in the same second restarts it.
  EXPECT_FALSE(markfileExitThresholdExceeded(p, t += 1, nullptr));
  EXPECT_FALSE(markfileExitThresholdExceeded(p, t, nullptr));
  ASSERT_EQ(vn::read_file(p, text), 0);
  EXPECT_NE(text.find(" 1\n"), std::string::npos);
  // 300 s apart is not quick; a file without the mark line counts as a first exit.
  EXPECT_FALSE(markfileExitThresholdExceeded(p, t += 300, nullptr));
  ASSERT_EQ(vn::write_file_atomic(p, std::string("garbage\n")), 0);
  Notes notes;
  EXPECT_FALSE(markfileExitThresholdExceeded(p, t + 1, &notes));
  // A single note must quote the unreadable text, so whoever reads the log can see what was in the
  // file.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("garbage"), std::string::npos);
}

// ---- Code versions ---------------------------------------------------------------------------

TEST(Versions, Conversion) {
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"2.4.5", 0x02040500},  {"2.3.1.10", 0x0203010A}, {"2.5.0.0", 0x02050000}, {"255.255.255.255", 0xFFFFFFFF},
      {"2.300.0.0", 0},       {"2.-1.0.0", 0},           {"", 0},                {"x", 0},
      {"2", 0x02000000},
  };
  for (const auto& c : cases) EXPECT_EQ(cvtVersionToNumeric(c.text), c.want) << c.text;
  EXPECT_EQ(versionText(0x0203010A), "2.3.1.10");
}

TEST(Versions, Equivalence) {
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"2.2.1.10", "2.2.1.255", 1}, {"2.2.1.10", "2.3.0.0", 0}, {"2.2.1.9", "2.2.1.9", 0},
      {"2.4.5.0", "2.4.5.3", 1},    {"2.4.5.0", "2.4.6.0", 0},  {"2.3.0.4", "2.3.0.200", 1},
      {"2.2.1.10", "2.2.2.10", 0},  {"2.3.1.0", "2.3.1.7", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(equivVORNVersions(cvtVersionToNumeric(c.a), cvtVersionToNumeric(c.b)), c.want) << c.a << " " << c.b;
  EXPECT_LT(compareVORNVersions(0x02040400, 0x02040500, 0), 0);
  EXPECT_EQ(compareVORNVersions(0x02040500, 0x02040500, 1), 0);
}

TEST(Versions, EpochsAndMixed) {
  // Calling an empty std::function throws, so the rows using it also prove that a nonzero version
  // is judged without asking for another one.
  auto none = std::function<uint32_t()>();
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(2, 0x02040400, none), 0);
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(2, 0x02040500, none), 1);
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(1, 0x02030100, none), 1);
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(1, 0x020300FF, none), 0);
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(3, 0x7f000000, none), 0);
  // With version 0 the function supplies the version, and its 0x02040500 is enough for the second
  // epoch.
  EXPECT_EQ(areNewNetworkInterfaceAttributesAvailable(2, 0, [] { return 0x02040500u; }), 1);
  // Empty version strings are ignored, so two of them don't make the domain mixed; a single
  // differing version does. Without an active version the answer is 0.
  EXPECT_EQ(evalMixedVersions("2.5.0.0", {"", ""}), 0);
  EXPECT_EQ(evalMixedVersions("2.5.0.0", {"2.5.0.0", "2.4.5.0"}), 1);
  EXPECT_EQ(evalMixedVersions(nullptr, {"2.4.5.0"}), 0);
}

// ---- Helpers -----------------------------------------------------------------------------

TEST(Helpers, HeartbeatAddressOrder) {
  // Links five interfaces of node 7, one per flag of interest, and ends with one of node 8. It is
  // run again before each call so that flags and links start out the same; the vector already has
  // six elements by then, so its addresses stay put.
  auto build = [](std::vector<NetIfInfo>& v) {
    const uint32_t flags[] = {0, HB_PREFERRED, HB_LAST, 0, HB_UNUSABLE};
    const char* addrs[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    v.resize(6);
    for (int i = 0; i < 5; ++i) {
      v[i].nodeId = 7;
      v[i].heartbeatActive = flags[i];
      v[i].pIpAddr = addrs[i];
      v[i].pNext = &v[i + 1];
    }
    v[5].nodeId = 8;
    v[5].pIpAddr = "other";
    return &v[0];
  };
  std::vector<NetIfInfo> v;
  NetIfInfo* list = build(v);
  std::vector<std::string> out;
  EXPECT_EQ(bldIpAddrList(&list, nullptr, 7, out, 10), 4);
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.4", "10.0.0.3"}));
  list = build(v);
  // The limit applies after the ordering, so the preferred address survives though it is second in
  // the list. The earlier contents of out are replaced.
  EXPECT_EQ(bldIpAddrList(&list, nullptr, 7, out, 2), 2);
  EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  // With a free list every interface of the node leaves the list, the unusable one too.
  list = build(v);
  NetIfInfo* freed = nullptr;
  bldIpAddrList(&list, &freed, 7, out, 10);
  int n = 0;
  for (NetIfInfo* p = freed; p; p = p->pNext) ++n;
  EXPECT_EQ(n, 5);
  // The list head itself must have moved on to the interface of node 8, the sole one left.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->pIpAddr, "other");
  EXPECT_EQ(list->pNext, nullptr);
}

TEST(Helpers, InterfaceKindsAndBlockageArguments) {
  NetIfInfo eth, sn, other, en, eth2;
  eth.pName = "eth0";
  sn.pName = "sn0";
  other.pName = "ib0";
  en.pName = "en0";
  eth2.pName = "eth0";
  eth.pIpAddr = "10.0.0.2";
  eth2.pIpAddr = "10.0.0.1";
  EXPECT_LT(cmpNetIfInfoForHB(eth, sn), 0);
  EXPECT_LT(cmpNetIfInfoForHB(sn, other), 0);
  EXPECT_LT(cmpNetIfInfoForHB(en, eth), 0);
  EXPECT_GT(cmpNetIfInfoForHB(eth, eth2), 0);
  NetIfInfo unusable;
  // Both flags are set to show that unusable outweighs last.
  unusable.heartbeatActive = HB_UNUSABLE | HB_LAST;
  EXPECT_EQ(mapIpAddrType(unusable), 255);
  // Seconds are capped at 65535 and turned into milliseconds, so 70000 gives 65535000 and 3 gives
  // 3000. The last argument chooses whether -h takes the second argument or 100.
  EXPECT_EQ(blockageProtectionArgs(70000, 2, 1), "-g 65535000 -e 65535000 -h 2");
  EXPECT_EQ(blockageProtectionArgs(3, 2, 0), "-g 3000 -e 3000 -h 100");
  Notes sink;
  debugSink = &sink;
  debugf(0, "always %d", 1);
  debugf(8, "only at eight");
  // debugSink is shared by the whole program and sink is local, so the pointer must be cleared
  // before the test returns.
  debugSink = nullptr;
  EXPECT_EQ(sink, (Notes{"always 1"}));
}

}  // namespace
