// The node's IPv4 interfaces as the kernel lists them (SIOCGIFCONF), each with its flags, mask,
// peer or hardware address and the adapter data of the annotation; and the comparison that
// tells the harvest whether two enumerations differ.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "domainrm.h"
#include "vn/bytes.h"
#include "vn/netif.h"

namespace domainrm {

std::function<int(int, unsigned long, void*)> netifIoctl = [](int fd, unsigned long req, void* arg) {
  return ioctl(fd, req, arg);
};

namespace {

constexpr size_t kEntry = sizeof(struct ifreq);  // 40 bytes on x86_64
constexpr size_t kFirstEntries = 100, kGrowEntries = 10;

[[noreturn]] void fail(const char* call, int err, int line) {
  throw vorn_rmf::RMOperError("NetworkInterfaceRccp::getNetIfList", line, __FILE__, call, err);
}

std::string addrText(const sockaddr& sa) {
  sockaddr_in sin;
  std::memcpy(&sin, &sa, sizeof sin);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
  return text;
}

// The kernel's configuration, asked until two answers agree.
std::vector<uint8_t> readConfiguration(int s) {
  size_t size = kFirstEntries * kEntry;
  int remembered = 0;
  std::vector<uint8_t> buf;
  for (;;) {
    try {
      buf.assign(size, 0);
    } catch (const std::bad_alloc&) {
      fail("malloc", 0, __LINE__);
    }
    ifconf ifc{};
    ifc.ifc_len = int(size);
    ifc.ifc_buf = reinterpret_cast<char*>(buf.data());
    if (netifIoctl(s, SIOCGIFCONF, &ifc) < 0) {
      if (errno != EINVAL || remembered != 0) fail("ioctl", errno, __LINE__);
    } else if (ifc.ifc_len == remembered) {
      buf.resize(size_t(ifc.ifc_len) <= size ? size_t(ifc.ifc_len) : size);
      return buf;
    } else {
      remembered = ifc.ifc_len;
    }
    size += kGrowEntries * kEntry;
  }
}

}  // namespace

std::mutex& annotatePassMutex();

void NetworkInterfaceRccp::getNetIfList(NetIfList** out, cu_error_t** err) {
  *out = nullptr;
  NetIfList* head = nullptr;
  int s = -1;
  // One annotation pass at a time in the process, whoever enumerates.
  std::lock_guard<std::mutex> pass(annotatePassMutex());
  annotateInit(1);
  try {
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket", errno, __LINE__);
    const std::vector<uint8_t> conf = readConfiguration(s);
    vn::Reader r(conf.data(), conf.size(), vn::host_order());
    vn::Reader e;
    while (r.sub(kEntry, e)) {
      std::string raw;
      uint16_t family = 0;
      if (!e.str(IFNAMSIZ, raw) || !e.u16(family)) break;
      if (family != AF_INET) continue;
      const std::string name(raw.c_str());  // NUL-terminated within its 16 bytes
      if (name.find(':') != std::string::npos) continue;
      ifreq entry{};
      std::memcpy(entry.ifr_name, name.data(), name.size() < IFNAMSIZ ? name.size() : IFNAMSIZ - 1);
      if (!e.seek(IFNAMSIZ) || !e.bytes(&entry.ifr_addr, sizeof(sockaddr))) break;

      auto* rec = new (std::nothrow) NetIfList;
      if (!rec) fail("malloc", ENOMEM, __LINE__);
      rec->pNext = head;
      head = rec;
      rec->pName = name;
      rec->family = AF_INET;

      ifreq q = entry;
      if (netifIoctl(s, SIOCGIFFLAGS, &q) < 0) fail("ioctl", errno, __LINE__);
      rec->flags = uint32_t(int(q.ifr_flags));
      rec->variety = 1;
      rec->ipaddr = addrText(entry.ifr_addr);
      q = entry;
      if (netifIoctl(s, SIOCGIFNETMASK, &q) < 0) fail("ioctl(SIOCGIFNETMASK)", errno, __LINE__);
      rec->netmask = addrText(q.ifr_netmask);
      rec->pDeviceName.clear();
      rec->pDevicePathName.clear();
      if (rec->flags & IFF_POINTOPOINT) {
        rec->variety = 2;
        q = entry;
        if (netifIoctl(s, SIOCGIFDSTADDR, &q) < 0) fail("ioctl(SIOCGIFDSTADDR)", errno, __LINE__);
        rec->dstaddr = addrText(q.ifr_dstaddr);
      } else if (char* hw = getHardwareAddress(rec->pName.c_str(), &rec->adapterType, s)) {
        rec->pHardwareAddress = hw;
        std::free(hw);
      }
      annotateInterface(rec);
    }
    close(s);
    s = -1;
  } catch (const std::exception& ex) {
    if (s >= 0) close(s);
    freeNetIfList(head);
    head = nullptr;
    *err = vorn_rmf::RMMapExceptionToError(ex);
  }
  annotateTerm(1);
  *out = head;
}

void NetworkInterfaceRccp::freeNetIfList(NetIfList* list) {
  while (list) {
    NetIfList* n = list->pNext;
    freeNetIfBlock(list);
    list = n;
  }
}

void NetworkInterfaceRccp::freeNetIfBlock(NetIfList* rec) { delete rec; }

char* NetworkInterfaceRccp::getZQBNetworkDeviceName(const char*) { return nullptr; }

int NetworkInterfaceRccp::cmpNetIfList(const NetIfList* a, const NetIfList* b) {
  size_t na = 0, nb = 0;
  for (const NetIfList* p = a; p; p = p->pNext) ++na;
  for (const NetIfList* p = b; p; p = p->pNext) ++nb;
  if (na != nb) return 1;
  // An interface with several IPv4 addresses is listed once per address under one name: the
  // pair is the record of the other list with the same name and address.
  for (const NetIfList* x = a; x; x = x->pNext) {
    const NetIfList* y = b;
    while (y && (y->pName != x->pName || y->ipaddr != x->ipaddr)) y = y->pNext;
    if (!y) return 1;
    if (x->family != y->family || x->flags != y->flags || x->netmask != y->netmask || x->dstaddr != y->dstaddr ||
        x->pDeviceName != y->pDeviceName || x->adapterType != y->adapterType || x->adapterLID != y->adapterLID ||
        x->adapterNetworkID != y->adapterNetworkID || x->adapterNetworkID64 != y->adapterNetworkID64 ||
        x->adapterPortID != y->adapterPortID || x->pHardwareAddress != y->pHardwareAddress ||
        x->pDevicePathName != y->pDevicePathName)
      return 1;
  }
  return 0;
}

}  // namespace domainrm
