// The device classes over veth devices of a network namespace of the test's own (run under
// `unshare -n -m`; /sys is mounted again so that it shows this namespace's devices).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "machrm.h"
#include "class_file.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace machrm;
using namespace vorn_rmf2v;

namespace {

const tr_category_description_t cats[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
MachRMVuva* vuva = nullptr;

int64_t kernelCounter(const char* dev, const char* name) {
  std::ifstream f(std::string("/sys/class/net/") + dev + "/statistics/" + name);
  int64_t v = -1;
  f >> v;
  return v;
}

RMRccp* cls(const char* name) {
  if (RMRccp* c = vuva->findRccpByName(name)) return c;
  cu_error_t* e = nullptr;
  RMRccp* c = vuva->createRCCP(name, &e);
  if (e) cu_rel_error_1(e);
  return c;
}

}  // namespace

TEST(NetNs, CountersAfterTraffic) {
  RMRccp* tr = cls("ZRQ.TokenRingDevice");
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->rcps().size(), 2u);  // tr0 and "tr", named exactly like the prefix
  // Frames sent out of eth7 arrive on its peer tr0.
  int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(s, 0);
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_ifindex = int(if_nametoindex("eth7"));
  a.sll_halen = 6;
  memset(a.sll_addr, 0xff, 6);
  unsigned char frame[100] = {};
  memset(frame, 0xff, 6);
  frame[12] = 0x88;
  frame[13] = 0xb5;  // a local experimental ethertype
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(sendto(s, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(sizeof frame));
  close(s);
  usleep(200000);
  int32_t ids[] = {6, 15, 7, 16, 0, 99};
  auto v = netDeviceDynValues(tr, "tr0", ids, 6, 0x7ffff);
  ASSERT_EQ(v.size(), 5u);
  int64_t kernel = kernelCounter("tr0", "rx_bytes");
  EXPECT_GE(kernel, 20 * 100);
  EXPECT_EQ(v[0].rm_value.val_int64, kernel);  // RecByteRate
  EXPECT_EQ(v[1].rm_value.val_int64, kernel);  // RecBytes: the same counter
  EXPECT_EQ(v[2].rm_value.val_int64, v[3].rm_value.val_int64);
  EXPECT_EQ(v[2].rm_value.val_int64, kernelCounter("tr0", "rx_packets"));
  EXPECT_EQ(v[4].rm_attribute_id, 0);
  // Nothing monitored: nothing reported.
  EXPECT_TRUE(netDeviceDynValues(tr, "tr0", ids, 6, 0).empty());
}

// A device gone since the harvest keeps its resource until the next one; its statistics
// cannot be fetched, so it reports ConfigChanged only.
TEST(NetNs, GoneDeviceReportsConfigChangedOnly) {
  ASSERT_EQ(system("ip link add eth9 type veth peer name q9"), 0);
  RMRccp* eth = cls("ZRQ.EthernetDevice");  // harvests eth7 and eth9
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->rcps().size(), 2u);
  ASSERT_EQ(system("ip link del eth9"), 0);
  int32_t ids[] = {0, 15};
  auto v = netDeviceDynValues(eth, "eth9", ids, 2, 0x7ffff);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rm_attribute_id, 0);
  EXPECT_EQ(netDeviceDynValues(eth, "eth7", ids, 2, 0x7ffff).size(), 2u);
  EXPECT_TRUE(cls("ZRQ.FDDIDevice") && cls("ZRQ.ATMDevice"));
  EXPECT_EQ(cls("ZRQ.FDDIDevice")->rcps().size(), 1u);
  EXPECT_EQ(cls("ZRQ.ATMDevice")->rcps().size(), 1u);
}

namespace {
// One column of row 0 of a table, as text (strings) or as its length (binary values).
std::string cell(const char* table, const char* col) {
  RMTree* tree = vuva->getTree();
  tree->mountTree();
  RMBaseTable* t = tree->openServerTable(table, 1);
  const char* cols[] = {col};
  vn_data_type_t types[1];
  vn_value_t vals[1]{};
  t->getValues(0, cols, 1, types, vals);
  std::string out;
  if (types[0] == VN_CHAR_PTR && vals[0].ptr_char) out = vals[0].ptr_char;
  if (types[0] == VN_BINARY_PTR) out = std::to_string(vals[0].ptr_binary ? vals[0].ptr_binary->length : 0);
  free(vals[0].ptr_void);
  tree->closeTable(t);
  tree->unmountTree();
  return out;
}
}  // namespace

// In a host-name namespace of the test's own: the harvest that ConfigChanged monitoring
// starts takes in a new host name.
TEST(NetNs, HarvestTakesANewHostName) {
  ASSERT_EQ(sethostname("vnhost-a", 8), 0);
  RMRccp* host = cls("ZRQ.Host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(cell("/ZRQ/Host/Resources", "Name"), "vnhost-a");
  ASSERT_EQ(sethostname("vnhost-b", 8), 0);
  ASSERT_TRUE(hostMonitorConfigChanged(host, true));
  for (int i = 0; i < 100 && cell("/ZRQ/Host/Resources", "Name") != "vnhost-b"; ++i) usleep(20000);
  EXPECT_EQ(cell("/ZRQ/Host/Resources", "Name"), "vnhost-b");
  // The refresh reported ConfigChanged 1 to the broker at once, which reset it.
  int32_t id = 0;
  auto v = hostDynValues(host, &id, 1, 1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].val.val_uint32, 0u);
  ASSERT_TRUE(hostMonitorConfigChanged(host, false));
}

// Starting ConfigChanged monitoring of the host key refreshes at once.
TEST(NetNs, KeyRefreshAtMonitoringStart) {
  RMRccp* hp = cls("ZRQ.HostPublic");
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(cell("/ZRQ/HostPublic/Resources", "PublicKeyBinary"), "0");
  const unsigned char token[] = {0, 2, 0, 1, 0, 0, 0x20, 0x02, 0x30, 0x03, 1, 2, 3};
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vn_has.pkf"), std::span<const uint8_t>(token, sizeof token)),
            0);
  ASSERT_TRUE(hostPublicMonitorConfigChanged(hp, true));
  EXPECT_EQ(cell("/ZRQ/HostPublic/Resources", "PublicKeyBinary"), std::to_string(sizeof token));
  ASSERT_TRUE(hostPublicMonitorConfigChanged(hp, false));
}

int main(int argc, char** argv) {
  if (mount("none", "/sys", "sysfs", 0, nullptr) != 0) {
    perror("mount sysfs (run under unshare -n -m)");
    return 1;
  }
  const char* setup =
      "ip link add eth7 type veth peer name tr0 && ip link add fi0 type veth peer name atm0 && "
      "ip link add tr type veth peer name q1 && ip link set eth7 up && ip link set tr0 up";
  if (system(setup) != 0) return 1;
  vn_test::RunRoot root("vn_machrm_ns_");
  if (root.path().empty() || !machrm_test::writeClassFile()) return 1;
  pTrace = vorn_base::CTraceManager::newComponent("_HOD", cats, 2);
  vuva = new MachRMVuva("ZRQ.MachRM", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  delete vuva;
  if (!root.remove()) rc = 1;
  return rc;
}
