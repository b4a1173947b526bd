// The node's interfaces from the kernel: the configuration read with a growing buffer (through
// the ioctl seam), the enumeration of a network namespace the test builds (veth pairs, a
// bridge, a point-to-point tun), and the comparison of two enumerations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// Flattens an error into one string: the default message, then each string argument with a space
// before it. AFailedRequestFailsTheWholeEnumeration searches for an argument by those spaces. A
// null error gives "", so the expectations can print it unconditionally.
std::string errorText(const cu_error_t* e) {
  std::string s;
  if (!e) return s;
  if (e->cu_msg_default) s += e->cu_msg_default;
  for (uint32_t i = 0; i < e->cu_arg_cnt; ++i)
    if (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR && e->cu_args[i].cu_arg_value.cu_arg_char_str)
      s += std::string(" ") + e->cu_args[i].cu_arg_value.cu_arg_char_str;
  return s;
}

// Owns one enumeration's result. recs holds borrowed pointers to the records linked from head, so
// they are valid just as long as this object. The tests call take() once per object, because it
// appends to recs without clearing it.
struct Listed {
  std::vector<NetIfList*> recs;
  NetIfList* head = nullptr;
  cu_error_t* err = nullptr;
  // Runs after failed enumerations too, with head still null.
  ~Listed() {
    NetworkInterfaceRccp::freeNetIfList(head);
    if (err) cu_rel_error_1(err);
  }
  void take() {
    NetworkInterfaceRccp::getNetIfList(&head, &err);
    for (NetIfList* p = head; p; p = p->pNext) recs.push_back(p);
  }
  // Keeps the list's order, which the seam tests compare exactly; the namespace test sorts the
  // result first.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const NetIfList* r : recs) v.push_back(r->pName + "/" + r->ipaddr);
    return v;
  }
  // Returns the first record that matches, or null. An empty addr matches any address, so a name
  // listed twice, such as "va", needs the address as well.
  const NetIfList* find(const std::string& name, const std::string& addr = "") const {
    for (const NetIfList* r : recs)
      if (r->pName == name && (addr.empty() || r->ipaddr == addr)) return r;
    return nullptr;
  }
};

// ---- The configuration through the seam --------------------------------------------------

struct FakeKernel {
  // addr is parsed as IPv4 text whatever family says, so an entry marked AF_INET6 still carries a
  // dotted address and differs from its neighbours in the family alone.
  struct Entry {
    const char* name;
    int family;
    const char* addr;
  };
  std::vector<std::vector<Entry>> answers;  // one per SIOCGIFCONF request, the last repeated
  std::vector<int> confErrno;               // errno of the first requests (0: answer)
  std::vector<int> sizes;                   // buffer size of each request
  // The request code that fails with EADDRNOTAVAIL; 0 stands for none.
  unsigned long failRequest = 0;
  // Counts SIOCGIFCONF requests, failed ones included, and indexes both confErrno and answers.
  // With confErrno {EINVAL} and one answer, request 0 fails and request 1 gets the last answer,
  // which is answers[0].
  int requests = 0;

  // Keeps the contract of ioctl(): 0 on success, -1 with errno set on failure, and results written
  // through arg.
  int operator()(int, unsigned long req, void* arg) {
    if (req == failRequest) {
      errno = EADDRNOTAVAIL;
      return -1;
    }
    if (req == SIOCGIFCONF) {
      auto* c = static_cast<ifconf*>(arg);
      // ifc_len goes both ways: on entry the size of the caller's buffer, on return the bytes
      // filled. It has to be recorded before it is overwritten below, and before a planned failure
      // returns.
      sizes.push_back(c->ifc_len);
      const size_t i = size_t(requests++);
      if (i < confErrno.size() && confErrno[i]) {
        errno = confErrno[i];
        return -1;
      }
      const auto& a = answers[i < answers.size() ? i : answers.size() - 1];
      // Cuts the answer to whole entries without an error, as the kernel does. For 105 entries and
      // a buffer of 4000 bytes, 4000 / 40 = 100 fit, so the caller can't tell from the return code
      // that five are missing.
      const size_t fit = std::min(a.size(), size_t(c->ifc_len) / sizeof(ifreq));
      for (size_t k = 0; k < fit; ++k) {
        ifreq r{};
        std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", a[k].name);
        sockaddr_in sin{};
        sin.sin_family = sa_family_t(a[k].family);
        inet_pton(AF_INET, a[k].addr, &sin.sin_addr);
        // A sockaddr_in is as large as the sockaddr in ifr_addr; copying the bytes avoids writing
        // one type through a pointer to the other.
        std::memcpy(&r.ifr_addr, &sin, sizeof sin);
        std::memcpy(c->ifc_buf + k * sizeof(ifreq), &r, sizeof r);
      }
      c->ifc_len = int(fit * sizeof(ifreq));
      return 0;
    }
    auto* r = static_cast<ifreq*>(arg);
    const std::string name = r->ifr_name;
    auto put = [&](sockaddr* sa, const char* text) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      inet_pton(AF_INET, text, &sin.sin_addr);
      std::memcpy(sa, &sin, sizeof sin);
    };
    switch (req) {
      case SIOCGIFFLAGS:
        // The name alone decides the kind: "ppp0" is point-to-point, every other name is not.
        r->ifr_flags = short(IFF_UP | IFF_RUNNING | (name == "ppp0" ? IFF_POINTOPOINT : 0));
        return 0;
      case SIOCGIFNETMASK:
        put(&r->ifr_netmask, "255.255.255.0");
        return 0;
      case SIOCGIFDSTADDR:
        put(&r->ifr_dstaddr, "192.0.2.9");
        return 0;
      case SIOCGIFHWADDR:
        r->ifr_hwaddr.sa_family = 1;
        // These values are above 0x7f and so negative where char is signed. Formatting them
        // without going through unsigned char would show as ff digits in the expected
        // "a0:a1:a2:a3:a4:a5".
        for (int k = 0; k < 6; ++k) r->ifr_hwaddr.sa_data[k] = char(0xa0 + k);
        return 0;
      default:
        errno = EINVAL;
        return -1;
    }
  }
};

class NetIfSeam : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.make("netifseam.").empty()); }
  void TearDown() override {
    // The tests leave netifIoctl referring to a FakeKernel on their own stack, which is gone by
    // now. The real call has to be back before any later test enumerates.
    netifIoctl = [](int fd, unsigned long req, void* arg) { return ioctl(fd, req, arg); };
  }
  vn_test::RunRoot root_;
};

// The expected sizes show the rule: start with room for 100 entries, add 10 per request, and stop
// when two answers in a row have the same length. In the first case the answers are 80, 120 and
// 120 bytes, hence three requests. An empty answer ends the search at once, and an EINVAL counts
// as no answer, so two more requests follow.
TEST_F(NetIfSeam, TheBufferGrowsUntilTwoAnswersAgree) {
  const int e = int(sizeof(ifreq));
  ASSERT_EQ(e, 40);  // x86_64
  using E = FakeKernel::Entry;
  // "eth0:1" is an alias name; no expected list contains it, because the enumeration leaves such
  // names out. The expected lists also run opposite to the kernel's order, with "ppp0" first.
  const std::vector<E> two = {{"eth0", AF_INET, "10.0.0.1"}, {"eth0:1", AF_INET, "10.0.0.2"}};
  std::vector<E> three = two;
  three.push_back({"ppp0", AF_INET, "10.0.1.1"});
  std::vector<E> many;
  // 105 entries overflow the first buffer of 100 and fit the second of 110. The lengths then are
  // 100, 105 and 105 entries, so the third request confirms the second.
  for (int i = 0; i < 105; ++i) many.push_back({"e", AF_INET, "10.0.2.1"});
  const struct {
    const char* what;
    std::vector<std::vector<E>> answers;
    std::vector<int> confErrno;
    std::vector<int> sizes;
    std::vector<std::string> names;  // in list order
  } cases[] = {
      {"grows between two requests", {two, three}, {}, {100 * e, 110 * e, 120 * e}, {"ppp0/10.0.1.1", "eth0/10.0.0.1"}},
      {"steady", {three}, {}, {100 * e, 110 * e}, {"ppp0/10.0.1.1", "eth0/10.0.0.1"}},
      {"empty at once", {{}}, {}, {100 * e}, {}},
      {"EINVAL first", {two}, {EINVAL}, {100 * e, 110 * e, 120 * e}, {"eth0/10.0.0.1"}},
      {"more than the first buffer", {many}, {}, {100 * e, 110 * e, 120 * e}, std::vector<std::string>(105, "e/10.0.2.1")},
      {"not AF_INET", {{{"sit0", AF_INET6, "10.0.0.3"}, {"eth1", AF_INET, "10.0.0.4"}}}, {}, {100 * e, 110 * e},
       {"eth1/10.0.0.4"}},
  };
  for (const auto& c : cases) {
    FakeKernel k;
    k.answers = c.answers;
    k.confErrno = c.confErrno;
    // Passed by reference so that the sizes are recorded in k itself; a std::function holding a
    // copy would leave k.sizes empty.
    netifIoctl = std::ref(k);
    Listed l;
    l.take();
    EXPECT_EQ(l.err, nullptr) << c.what << ": " << errorText(l.err);
    EXPECT_EQ(k.sizes, c.sizes) << c.what;
    EXPECT_EQ(l.names(), c.names) << c.what;
  }
  FakeKernel k;
  k.answers = {three};
  netifIoctl = std::ref(k);
  Listed l;
  l.take();
  const NetIfList* ppp = l.find("ppp0");
  const NetIfList* eth = l.find("eth0");
  ASSERT_TRUE(ppp && eth);
  EXPECT_EQ(ppp->variety, 2u);
  EXPECT_EQ(ppp->dstaddr, "192.0.2.9");
  // The fake answers SIOCGIFHWADDR for every name, so the empty string shows that a point-to-point
  // record carries no hardware address even where one could be read.
  EXPECT_EQ(ppp->pHardwareAddress, "");
  EXPECT_EQ(eth->variety, 1u);
  EXPECT_EQ(eth->family, AF_INET);
  EXPECT_EQ(eth->netmask, "255.255.255.0");
  EXPECT_EQ(eth->pHardwareAddress, "a0:a1:a2:a3:a4:a5");  // six bytes
  EXPECT_EQ(eth->adapterType, 1u);
  EXPECT_EQ(eth->flags & (IFF_UP | IFF_RUNNING), unsigned(IFF_UP | IFF_RUNNING));
}

// Each row breaks one request. SIOCGIFDSTADDR concerns "ppp0" alone, yet it has to cost "eth0" its
// record too. EPERM on the configuration request fails at once, unlike the EINVAL that makes the
// buffer grow.
TEST_F(NetIfSeam, AFailedRequestFailsTheWholeEnumeration) {
  const struct {
    unsigned long req;
    int confErrno;
    const char* call;
  } cases[] = {{SIOCGIFFLAGS, 0, "ioctl"},
               {SIOCGIFNETMASK, 0, "ioctl(SIOCGIFNETMASK)"},
               {SIOCGIFDSTADDR, 0, "ioctl(SIOCGIFDSTADDR)"},
               {0, EPERM, "ioctl"},
               {SIOCGIFHWADDR, 0, nullptr}};  // no hardware address: not a failure
  for (const auto& c : cases) {
    FakeKernel k;
    k.answers = {{{"eth0", AF_INET, "10.0.0.1"}, {"ppp0", AF_INET, "10.0.1.1"}}};
    k.failRequest = c.req;
    if (c.confErrno) k.confErrno = {c.confErrno};
    netifIoctl = std::ref(k);
    Listed l;
    l.take();
    if (!c.call) {
      EXPECT_EQ(l.err, nullptr);
      ASSERT_EQ(l.recs.size(), 2u);
      EXPECT_EQ(l.find("eth0")->pHardwareAddress, "");
      continue;
    }
    // No partial list comes with an error: the caller gets either records or an error.
    EXPECT_EQ(l.head, nullptr) << c.call;
    ASSERT_NE(l.err, nullptr) << c.call;
    // The spaces on both sides make this a match of a whole argument: " ioctl " is not found in "
    // ioctl(SIOCGIFNETMASK) ". The one appended lets the last argument match as well.
    EXPECT_NE((errorText(l.err) + " ").find(" " + std::string(c.call) + " "), std::string::npos) << errorText(l.err);
  }
}

// ---- Comparison ----------------------------------------------------------------------------

NetIfList* rec(const char* name, const char* addr, NetIfList* next = nullptr) {
  // Taking the next record as a parameter lets nested calls spell a list from front to back. The
  // caller owns the list and gives it to freeNetIfList; fields not set here keep their defaults.
  auto* r = new NetIfList;
  r->pName = name;
  r->ipaddr = addr;
  r->family = AF_INET;
  r->netmask = "255.255.255.0";
  r->flags = IFF_UP;
  r->pNext = next;
  return r;
}

TEST(NetIfCompare, SameInterfacesInAnyOrder) {
  struct Lists {
    NetIfList *a, *b;
  };
  // Builds new records at every call: both sides of a case are freed separately and must not share
  // any.
  auto vaTwice = [] { return rec("va", "10.77.0.1", rec("va", "10.77.1.1", rec("eth0", "10.0.0.1"))); };
  const struct {
    const char* what;
    // A function instead of finished lists, so each case allocates its records just before the
    // loop compares and frees them.
    std::function<Lists()> make;
    int result;
  } cases[] = {
      {"both null", [] { return Lists{nullptr, nullptr}; }, 0},
      {"one null", [] { return Lists{rec("eth0", "10.0.0.1"), nullptr}; }, 1},
      {"other null", [] { return Lists{nullptr, rec("eth0", "10.0.0.1")}; }, 1},
      {"order", [] { return Lists{rec("a", "10.0.0.1", rec("b", "10.0.0.2")), rec("b", "10.0.0.2", rec("a", "10.0.0.1"))}; }, 0},
      {"variety only",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         // The one field varied here that does not count as a difference.
         l.b->variety = 2;
         return l;
       },
       0},
      {"one name, two addresses, against itself", [&] { return Lists{vaTwice(), vaTwice()}; }, 0},
      {"two addresses in the other order",
       [] {
         return Lists{rec("va", "10.77.0.1", rec("va", "10.77.1.1")), rec("va", "10.77.1.1", rec("va", "10.77.0.1"))};
       },
       0},
      {"an address moved", [] { return Lists{rec("va", "10.77.0.1", rec("va", "10.77.1.1")), rec("va", "10.77.0.1", rec("va", "10.77.2.1"))}; }, 1},
      {"count", [] { return Lists{rec("a", "10.0.0.1"), rec("a", "10.0.0.1", rec("b", "10.0.0.2"))}; }, 1},
      {"name", [] { return Lists{rec("a", "10.0.0.1"), rec("b", "10.0.0.1")}; }, 1},
      {"flags",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         l.b->flags = 0;
         return l;
       },
       1},
      {"mask",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         l.b->netmask = "255.255.0.0";
         return l;
       },
       1},
      {"hardware address",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         l.b->pHardwareAddress = "02:00:00:00:00:01";
         return l;
       },
       1},
      {"logical id",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         l.b->adapterLID = 3;
         return l;
       },
       1},
      {"64-bit network id",
       [] {
         Lists l{rec("a", "10.0.0.1"), rec("a", "10.0.0.1")};
         // The low 32 bits of this value are zero, so a comparison cut to 32 bits would take it
         // for 0.
         l.b->adapterNetworkID64 = 1ull << 32;
         return l;
       },
       1},
  };
  for (const auto& c : cases) {
    Lists l = c.make();
    EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(l.a, l.b), c.result) << c.what;
    // The result must not depend on the argument order. In the "count" case the shorter list is
    // wholly contained in the longer one, so a walk over the first list alone would find nothing
    // missing.
    EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(l.b, l.a), c.result) << c.what << " (swapped)";
    NetworkInterfaceRccp::freeNetIfList(l.a);
    NetworkInterfaceRccp::freeNetIfList(l.b);
  }
}

// ---- A namespace of the test's own ----------------------------------------------------------

class NetIfNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs; made_ tells it
    // whether there is a namespace to delete.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_FALSE(root_.make("netifns.").empty());
    // The process id keeps test processes running at the same time from using one name.
    ns_ = "vnnetif" + std::to_string(getpid());
    ASSERT_TRUE(sh("ip netns add " + ns_));
    made_ = true;
  }
  void TearDown() override {
    if (made_) sh("ip netns del " + ns_);
  }
  // Records a failure for a command with a non-zero status and also returns it, so that a caller
  // can stop with ASSERT_TRUE while TearDown just goes on.
  bool sh(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
  }
  bool ip(const std::string& args) { return sh("ip -n " + ns_ + " " + args); }
  // Returns what the command printed, or "" if it could not be started. The exit status is not
  // looked at, so the caller has to check the text.
  std::string out(const std::string& args) {
    std::string s;
    if (FILE* p = popen(("ip -n " + ns_ + " " + args).c_str(), "r")) {
      char b[512];
      while (std::fgets(b, sizeof b, p)) s += b;
      pclose(p);
    }
    return s;
  }
  // The enumeration run on a thread inside the namespace.
  void take(Listed& l) {
    // setns moves just the calling thread, so a short-lived thread leaves the test's own thread in
    // its original namespace. If entering fails, l stays empty and the failure is recorded.
    std::thread t([&] {
      const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns " << ns_ << ": " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return;
      }
      // The thread stays in the namespace after the descriptor is closed.
      close(fd);
      l.take();
    });
    t.join();
  }
  vn_test::RunRoot root_;
  std::string ns_;
  bool made_ = false;
};

TEST_F(NetIfNamespace, VethBridgeTunAndAliases) {
  {
    Listed none;
    take(none);  // a new namespace: lo down, no address
    EXPECT_EQ(none.err, nullptr) << errorText(none.err);
    EXPECT_EQ(none.head, nullptr);
  }
  ASSERT_TRUE(ip("link set lo up"));
  ASSERT_TRUE(ip("link add va type veth peer name vb"));
  ASSERT_TRUE(ip("addr add 10.77.0.1/24 dev va"));
  // Without a label the second address is listed under "va" again, which gives two records with
  // one name.
  ASSERT_TRUE(ip("addr add 10.77.1.1/24 dev va"));
  ASSERT_TRUE(ip("addr add 10.77.0.2/24 dev vb"));
  // The label makes the kernel report this address under the name "vb:1", and the expected names
  // below have no 10.77.3.1.
  ASSERT_TRUE(ip("addr add 10.77.3.1/24 dev vb label vb:1"));
  // No dummy devices on this kernel: "dummy0" is a renamed veth.
  ASSERT_TRUE(ip("link add dtmp type veth peer name dpeer"));
  ASSERT_TRUE(ip("link set dtmp name dummy0"));
  ASSERT_TRUE(ip("addr add 10.78.0.1/24 dev dummy0"));
  ASSERT_TRUE(ip("link add br0 type bridge"));
  ASSERT_TRUE(ip("addr add 10.79.0.1/16 dev br0"));
  ASSERT_TRUE(ip("tuntap add dev tun0 mode tun"));
  ASSERT_TRUE(ip("addr add 10.80.0.1 peer 10.80.0.2 dev tun0"));
  // "dpeer" comes up without an address, so it is missing from the enumeration and yet present in
  // the device list checked further down.
  for (const char* d : {"va", "vb", "dummy0", "dpeer", "br0", "tun0"}) ASSERT_TRUE(ip(std::string("link set ") + d + " up"));

  Listed l;
  take(l);
  ASSERT_EQ(l.err, nullptr) << errorText(l.err);
  std::vector<std::string> names = l.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"br0/10.79.0.1", "dummy0/10.78.0.1", "lo/127.0.0.1", "tun0/10.80.0.1",
                                             "va/10.77.0.1", "va/10.77.1.1", "vb/10.77.0.2"}));
  const NetIfList* tun = l.find("tun0");
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->variety, 2u);
  EXPECT_TRUE(tun->flags & IFF_POINTOPOINT);
  EXPECT_EQ(tun->dstaddr, "10.80.0.2");
  EXPECT_EQ(tun->netmask, "255.255.255.255");
  EXPECT_EQ(tun->pHardwareAddress, "");

  // The veth's own address, as the kernel shows it.
  const std::string link = out("-o link show va");
  const size_t at = link.find("link/ether ");
  ASSERT_NE(at, std::string::npos) << link;
  // "link/ether " is 11 characters long, and an address of six bytes prints as 6 * 2 digits and 5
  // colons, 17 characters.
  const std::string mac = link.substr(at + 11, 17);
  for (const char* a : {"10.77.0.1", "10.77.1.1"}) {
    const NetIfList* va = l.find("va", a);
    ASSERT_NE(va, nullptr) << a;
    EXPECT_EQ(va->variety, 1u);
    EXPECT_EQ(va->pHardwareAddress, mac);
    EXPECT_EQ(va->adapterType, 1u);
    EXPECT_EQ(va->netmask, "255.255.255.0");
    EXPECT_EQ(va->dstaddr, "");
    EXPECT_TRUE(va->flags & IFF_UP);
  }
  // 772 is the kernel's hardware type for loopback, as 1 is for Ethernet.
  EXPECT_EQ(l.find("lo")->adapterType, 772u);
  EXPECT_EQ(l.find("br0")->netmask, "255.255.0.0");
  EXPECT_EQ(isInterfaceVirtual(l.find("dummy0")->pName.c_str()), 1);
  // The kernel's device list knows interfaces without an address too. "/proc/net" is the
  // process's namespace, so a child process enters it (bit i of its status: name i listed).
  const pid_t child = fork();
  // The child leaves through _exit on every path, so it never returns into the test framework or
  // flushes output buffers copied from the parent. Status 255 marks a failed setns; five result
  // bits reach 31 at most.
  if (child == 0) {
    const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(255);
    int bits = 0, i = 0;
    // "dpeer", "va" and "lo" set bits 0 to 2, giving 0x7. "dpee" is a prefix of a real name and
    // must leave bit 4 clear, so names have to match in full.
    for (const char* n : {"dpeer", "va", "lo", "nosuch", "dpee"}) bits |= isInterfaceInDeviceList(n) << i++;
    _exit(bits);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0x7);

  // An enumeration of an unchanged namespace equals the first; a change of flags or a new
  // address does not.
  Listed again;
  take(again);
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(l.head, again.head), 0);
  // Taking the link down keeps its IPv4 address, so "vb" is still listed and the lists differ by
  // flags, not by count.
  ASSERT_TRUE(ip("link set vb down"));
  Listed down;
  take(down);
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(l.head, down.head), 1);
  EXPECT_FALSE(down.find("vb")->flags & IFF_UP);
  ASSERT_TRUE(ip("addr add 10.77.4.1/24 dev va"));
  Listed more;
  take(more);
  EXPECT_EQ(more.recs.size(), l.recs.size() + 1);
  // Compared with the list taken just before, so the link already being down does not account for
  // the difference.
  EXPECT_EQ(NetworkInterfaceRccp::cmpNetIfList(down.head, more.head), 1);
}

}  // namespace
