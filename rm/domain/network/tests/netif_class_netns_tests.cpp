// The interface class over the kernel's own interfaces, in a network namespace of the test's own
// (run under `unshare -n`): the adapter data of the interface-data file reach the rows, and an
// interface annotated as InfiniBand (devType 32) marks the leader state manager for start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "domain_fixture.h"
#include "domainrm.h"
#include "vn/files.h"
#include "vn/netif.h"
#include "vn/netif_class.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// Builds a pair of linked virtual interfaces with shell commands, then runs the interface class
// over them with an adapter record for one end. main makes the interfaces before any test starts
// and gives up if a command fails, since sh counts only exit status 0 as success. The test writes
// the data file, constructs the manager and then the class, and reads the resulting rows back
// through the cluster tree.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(NetIfClassNetns, AnnotatedInfiniBandInterfaceStartsTheLeaderStateManager) {
  vn_test::RunRoot root;
  ASSERT_FALSE(root.make("netif_netns.").empty());
  ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
  ASSERT_EQ(vn_root_mkdirs("/tmp", 0755), 0);
  const std::string data = vn::root_path("/tmp/ifData.txt");
  ASSERT_EQ(vn::write_file_atomic(data, std::string("# adapters\nib7 hca0 /dev/hca0 32 * 5 4294967297 1\n")), 0);
  // Group or others must not be able to write the file, or it would be ignored.
  ASSERT_EQ(chmod(data.c_str(), 0644), 0);
  // A static that outlives objects; setting it first shows that constructing the class is what
  // changes it.
  NetworkInterfaceRccp::itsHaveHPCIF = HarvestHPCNoIF;
  auto cp = std::make_unique<DomainRMVuva>(kRmName, 1);
  // This global and pNetworkInterfaceRccp below only borrow; the unique_ptrs own the objects.
  pVuva = cp.get();
  auto cls = std::make_unique<NetworkInterfaceRccp>(kNetIfClassName, vorn_rmf::RM_OBJECT_BASIC, cp.get(), nullptr);
  pNetworkInterfaceRccp = cls.get();
  EXPECT_EQ(NetworkInterfaceRccp::itsHaveHPCIF.load(), int(HarvestHPCShouldStartVUZO));

  NetIfInfo* rows = nullptr;
  vorn_rmf::RMTree* t = cp->openClusterTree("IW");
  t->mountTree();
  NetworkInterfaceRccp::getNetIfInfo(&rows, t, nullptr);
  t->unmountTree();
  cp->closeClusterTree(t);
  const NetIfInfo* ib = nullptr;
  int count = 0;
  for (const NetIfInfo* r = rows; r; r = r->pNext, ++count)
    if (r->pName == "ib7") ib = r;
  EXPECT_EQ(count, 2);  // ib7 and ib8; lo has none
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->pIpAddr, "10.66.0.1");
  EXPECT_EQ(ib->adapterType, 32u);
  EXPECT_EQ(ib->pDeviceName, "hca0");
  EXPECT_EQ(ib->pDevicePathName, "/dev/hca0");
  EXPECT_EQ(ib->adapterLID, 5);
  // 2^32 + 1, so the value must reach the row in full 64-bit width.
  EXPECT_EQ(ib->adapterNetworkID64, 4294967297ull);
  EXPECT_EQ(ib->adapterPortID, 1u);
  NetworkInterfaceRccp::freeNetIfInfo(rows);
  ASSERT_NE(cls->findRcpByIpAddr("10.66.0.1"), nullptr);
  EXPECT_EQ(cls->findRcpByIpAddr("10.66.0.1")->getOpState(), 1);

  // Goes before cp, which it was constructed with; both globals are cleared before the manager
  // itself is destroyed.
  cls.reset();
  pNetworkInterfaceRccp = nullptr;
  pVuva = nullptr;
  cp.reset();
  EXPECT_TRUE(root.remove());
}

}  // namespace

int main(int argc, char** argv) {
  // A veth link always comes as two ends, hence the second row for ib8, which has no adapter
  // record.
  if (!sh("ip link set lo up && ip link add ib7 type veth peer name ib8 && ip addr add 10.66.0.1/24 dev ib7 && "
          "ip addr add 10.66.1.1/24 dev ib8 && ip link set ib7 up && ip link set ib8 up")) {
    std::fprintf(stderr, "the namespace's interfaces could not be made (run under unshare -n)\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
