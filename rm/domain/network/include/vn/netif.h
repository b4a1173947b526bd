// The network room's interface records, the local enumeration and its annotation: what the
// interface class, the harvest and the interface resources share. The record operations are
// static members of NetworkInterfaceRccp (domainrm_neighbours.h); the free helpers are here.
#ifndef VN_NETIF_H
#define VN_NETIF_H

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vn/domainrm_core.h"
#include "vn/rmf3v.h"

namespace domainrm {

class NetworkInterfaceRccp;

// ---- Records and interface helpers ------------------------------------------------------

// Change marks of a record.
constexpr uint32_t NETIF_NEW = 0x1, NETIF_DELETED = 0x2, NETIF_CHANGED = 0x4, NETIF_CG_BY_CLIENT = 0x8;
// Heartbeat word marks above the user's setting.
constexpr uint32_t HB_FLAGS_UNUSABLE = 0x08000000u, HB_FLAGS_BOND_SLAVE = 0x10000000u,
                   HB_FLAGS_VIRTUAL = 0x20000000u, HB_FLAGS_LEFT_OUT = 0x40000000u,
                   HB_FLAGS_REACHED_BY = 0x80000000u, HB_FLAGS_HARVEST_MASK = 0x38000000u;

// The harvest schedule lock (recursive), made once through pthread_once.
void initialize_HarvestScheduleLock();
// The lock, made on first use.
pthread_mutex_t* harvestScheduleLock();
// Deletes the class control point (none of the daemon's code calls it).
void deleteNetworkInterfaceRccp(NetworkInterfaceRccp*& p);
int mapInterfaceType(int kernelHwType);
// SIOCGIFHWADDR of the interface: 6 (bytes in out[0..5], *type mapped when given), 0 when the
// kernel does not answer, -1 when no socket opens (sock -1: a socket of its own).
int get_hw_addr(const char* name, int size, unsigned char* out, uint32_t* type, int sock);
// "aa:bb:cc:dd:ee:ff"; null when the kernel does not answer; "" when no socket opens.
char* getHardwareAddress(const char* name, uint32_t* type, int sock);
// 1 for "dummy<digit>...".
int isInterfaceVirtual(const char* name);
// 1 exactly for "0.0.0.0".
int isInvalidIPAddress(const char* addr);
int isInvalidForHeartbeat(const NetIfInfo* rec);
void requestReEvaluateNeworkInterfaceOpStates();
int queryAndClearForceReEvalOpStates();
// 1 when "/proc/net/dev" lists the interface.
int isInterfaceInDeviceList(const char* name);
// 1 on a console ("/opt/pxs/bin/lspxs" exists); cached once known.
int runningOnAnPXC();
// Tests: forget the cached console answer.
void runningOnAnPXCResetForTest();
int isHPCIF(uint32_t adapterType);
// Epoch 2: clears the record's epoch-2 fields; other epochs change nothing.
void filterOutAttrByEpoch(NetIfInfo* rec, int epoch);
// The epochs the domain's level allows (1 and 2); `packed` 0: the committed or installed level.
int netifEpochAvailable(int epoch, uint32_t packed = 0);

// ---- Where updateNetIfInfo queues (tests record the calls) --------------------------------

struct NetIfQueue {
  std::function<void(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value*, uint32_t)> add;
  std::function<void(const vn_resource_handle_t*, const vorn_rmf::rm_attribute_value*, uint32_t)> chg;
  std::function<void(const vn_resource_handle_t*)> del;
  std::function<void(uint16_t classId, vn_resource_handle_t*)> newHandle;
  // The epochs of the domain's level (1 and 2).
  std::function<int(int)> epoch;
};
// The queue of a version-update object (object 1, ZRQ.NetworkInterface): handles from the
// control point, epochs of the domain's level.
NetIfQueue verUpdQueue(vorn_rmf3v::RMVerUpd* vu);
int updateNetIfInfo(NetIfInfo* list, const NetIfQueue& q, uint16_t classId);

// ---- Enumeration seams ---------------------------------------------------------------------

// The interface ioctls of the enumeration (SIOCGIFCONF, SIOCGIFFLAGS, ...); tests replace it.
extern std::function<int(int fd, unsigned long req, void* arg)> netifIoctl;

// ---- Annotation ------------------------------------------------------------------------------

// One pass: annotateInit(1), annotateInterface per interface, annotateTerm(1), all under
// annotatePassMutex() (getNetIfList holds it): one pass at a time in the process.
int annotateInit(int flag);
int annotateInterface(NetIfList* rec);
int annotateTerm(int flag);
std::mutex& annotatePassMutex();

// One adapter record.
struct ExtIfInfo {
  char ifName[32];
  char devName[32];
  char devPathName[256];
  int32_t devSubType;
  uint32_t localId;
  uint64_t networkId64;
  uint32_t portId;
  char hwAddr[64];
};
constexpr int kExtIfSlots = 128;
constexpr size_t kKmuxReplySize = 156;
constexpr unsigned long kKmuxReadRequest = 0x809CFC01ul;

// The interface-data file's lines into records (the reader of extInfoInit); `errors` gets the
// messages the daemon writes to standard error.
struct IfDataResult {
  std::vector<ExtIfInfo> records;
  std::vector<std::string> errors;
  int lines = 0;
};
IfDataResult parseIfData(std::span<const uint8_t> bytes);
// A multiplexer reply (exactly kKmuxReplySize bytes read) into records for `path`; false when
// it is shorter.
bool decodeKmuxReply(std::span<const uint8_t> reply, const char* path, std::vector<ExtIfInfo>& out);

// Test seams of the sources.
struct AnnotateSeams {
  // The multiplexer read (kKmuxReadRequest) into 156 bytes; default ioctl.
  std::function<int(int fd, unsigned long req, void* reply)> kmuxIoctl;
  // The loader's name tried after the four paths; empty: none.
  std::string verbsSoname = "libibverbs.so.1";
  // The owner the interface-data file must have (root).
  uid_t ifDataOwner = 0;
};
AnnotateSeams& annotateSeams();
// Tests: forget the set-up pass and the verbs library (the next annotateInit runs it again).
void annotateResetForTest();
// The record table as it stands (tests).
std::vector<ExtIfInfo> annotateRecordsForTest();
// The sources' trace lines go to debugSink too while their level is not traced.

}  // namespace domainrm

#endif
