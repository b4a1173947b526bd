// The interface class's own constants and the seams of its harvest: what the class control
// point, the harvest and the interface resources share beside the records (vn/netif.h).
#ifndef VN_NETIF_CLASS_H
#define VN_NETIF_CLASS_H

#include <time.h>

#include <cstdint>
#include <functional>

#include "vn/domainrm_core.h"
#include "vn/rmf_schedule.h"
#include "vn/rmf_tables.h"

namespace domainrm {

constexpr const char* kNetIfClassName = "ZRQ.NetworkInterface";
constexpr const char* kNetIfClassTable = "/ZRQ/NetworkInterface/Class";
constexpr const char* kNetIfResourceTable = "/ZRQ/NetworkInterface/Resources";

// Class attributes, dynamic class attributes, dynamic resource attributes.
enum { NI_CLASS_VARIETY = 0, NI_CLASS_HARVEST_INTERVAL = 1, NI_CLASS_ATTR_MAX = 1 };
enum { NI_DYN_RESOURCE_DEFINED = 0, NI_DYN_RESOURCE_UNDEFINED = 1, NI_DYN_CONFIG_CHANGED = 2, NI_DYN_CLASS_MAX = 2 };
enum { NI_DYN_OPSTATE = 0, NI_DYN_RES_CONFIG_CHANGED = 1, NI_DYN_RES_MAX = 1 };
// Resource attributes the class code names.
enum {
  NI_RH = 0, NI_NAME = 1, NI_VARIETY = 2, NI_NODEIDS = 3, NI_DEVICENAME = 4, NI_IPADDRESS = 5, NI_SUBNETMASK = 6,
  NI_SUBNET = 7, NI_COMMGROUP = 8, NI_HEARTBEAT = 9, NI_ALIASES = 10, NI_DSTADDRESS = 11, NI_DEVICESUBTYPE = 12,
  NI_LOGICALID = 13, NI_NETWORKID = 14, NI_NETWORKID64 = 15, NI_PORTID = 16, NI_HWADDRESS = 17,
  NI_DEVICEPATH = 18, NI_RES_ATTR_MAX = 18
};

constexpr uint32_t kHarvestIntervalDefault = 60, kHarvestIntervalMin = 5, kHarvestIntervalMax = 14400;
constexpr int KVQ_OPSTATE_ONLINE = 1, KVQ_OPSTATE_OFFLINE = 2;

// The class's definition as the domain's version-update object keeps it (object 1).
const vorn_rmf::RMClassDef* netifClassDef();
// The period the harvest is scheduled with: HarvestInterval, or the default in place of a 0
// read from the class table (the stored value stays).
uint32_t harvestScheduleInterval();
// Whether an interval a client sets is taken (5 to 14400 seconds).
inline bool harvestIntervalValid(uint32_t v) { return v >= kHarvestIntervalMin && v <= kHarvestIntervalMax; }

// Where the harvest takes its enumeration, clock, kernel device list and scheduler; empty
// members are the real ones. Tests replace them.
struct HarvestSeams {
  std::function<void(NetIfList**, cu_error_t**)> enumerate;
  std::function<void(struct timespec*)> now;
  std::function<int(const char*)> inDeviceList;
  std::function<vorn_rmf::core::RMScheduleHandle(const char* name, void (*fn)(void*), void* arg,
                                                 const struct timespec* due)>
      schedule;
  std::function<void(vorn_rmf::core::RMScheduleHandle)> unschedule;
};
HarvestSeams& harvestSeams();

// The heartbeat marks the harvest derives for an interface (name, kernel flags).
uint32_t harvestMarks(const char* name, uint32_t kernelFlags);
// A word with the harvest's bits replaced by `marks` (bit 0 cleared for a bonding slave).
uint32_t replaceHarvestMarks(uint32_t word, uint32_t marks);

}  // namespace domainrm

#endif
