// libvn_prm: packets between the brokers of a domain. The SR domain (the other nodes of the
// peer domain) rides on the CPG group "vnprm:<domain id>": one agreed-order message per packet,
// so ordering, delivery and retransmission are Corosync's. A packet counts as delivered when
// this process sees its own copy while the destination is a member of the group.
//
// Not thread-safe: every call, and every callback (made from within PrmRecvFrom, PrmRetry and
// PrmSendMsg), runs on the caller's one thread.
#ifndef VN_PRM_H
#define VN_PRM_H

#include <sys/time.h>

#include <cstdint>

// The library's error number of the last failed call.
extern int PrmErrno;

enum : int {
  PRM_ENODATA = -2,      // nothing to receive
  PRM_EBADPKT = 1005,    // a packet failed its checks (counted, dropped)
  PRM_ENOPORT = 1008,    // the service's port (or the group) cannot be had
  PRM_EINVAL = 1010,     // misuse: a bad argument, a token outside the domain, a call before init
  PRM_ENOTBUILT = 1011,  // the DD and MN domains are not available in this library
};

// Reasons of the callback.
enum : int {
  PRM_RSN_UNREACHABLE = 1027,  // the destination is not in the group: answer TryAgain or GiveUp
  PRM_RSN_FINAL = 1028,        // failed for good, no answer wanted
  PRM_RSN_REACHABLE = 1029,
  PRM_RSN_LOST = 1030,
  PRM_RSN_REMOVED = 1031,
  PRM_RSN_LOST_SUSPEND = 1037,
  PRM_RSN_LOST_SUSPEND2 = 1039,
};

enum : int {
  PRM_STATUS_DELIVERED = 0,
  PRM_STATUS_FAILED = -1,
  PRM_STATUS_NODE_EVENT = -4,
};

// Token bits of the domains; a token with neither names an SR node (its node number).
constexpr uint32_t PRM_TOKEN_DD = 0x10000000u;
constexpr uint32_t PRM_TOKEN_MN = 0x20000000u;

constexpr uint32_t PRM_MAX_PACKET = 4072;

// Settlement and node events: token, the tag handed to PrmSendMsg (or none), status, reason, n.
// Status 0 with n 0: delivered. A failure with a reason other than 1028 is answered by
// PrmTryAgain or PrmGiveUp with the same values.
using PrmCallback = void (*)(uint32_t token, void* tag, int status, int reason, int n);

struct PrmPiece {
  const void* addr;
  uint32_t len;
};

// SR domain set-up. `service` is "kvq" or "port=%d"; `sock` receives the one descriptor the
// caller polls for input. The domain is the run root's current one. The caller calls this once
// its own join to the peer group is approved. 0, or -1 with PrmErrno.
int PrmSRCInit(const char* service, PrmCallback cb, int* sock, int reserved, int version);

// DD and MN set-up (this library: -1 with PRM_ENOTBUILT).
using PrmTokenLookup = int (*)(const void* node_id, uint32_t* token);
using PrmKeyRefresh = int (*)(uint32_t token, int* flags);
using PrmAddrStatusCb = void (*)(uint32_t token, const void* addr, int state);
int PrmDRCInit(const char* service, PrmCallback cb, int* sock, int reserved, const void* local_node_id,
               PrmTokenLookup lookup, int local_level, void* key_cache, PrmKeyRefresh refresh,
               const void* private_key, int version, PrmAddrStatusCb addr_cb);

// Once after the first init.
int PrmSet(int a, int b, int c, int d);

// Bytes the library may add to a packet (0 for SR).
int PrmMaxTrailerSize();

// One packet of 1 to 3 pieces, at most 4072 bytes together, to `token`; the tag comes back in
// the callback. The packet is queued: transient transport errors never fail the call.
int PrmSendMsg(uint32_t token, const PrmPiece* pieces, int count, void* tag, int flags);

// 0 with a packet (its sender in *token, *len its length; *len is the buffer's size on entry),
// -2 when none is waiting, -3 (PrmErrno 1005) for a bad packet, -1 with PrmErrno on misuse,
// or with 1008 once the group is lost (corosync gone: the caller ends and is started again).
int PrmRecvFrom(uint32_t* token, void* buf, uint32_t* len, void* aux);

// When PrmRetry is next due, from now (tv_sec -1: nothing due), and the timed work itself.
int PrmNextTime(struct timeval* tv);
int PrmRetry();

// Answers to a failure: send again (after PrmNextTime) or drop the packet.
int PrmTryAgain(uint32_t token, void* tag, int status, int reason, int n);
int PrmGiveUp(uint32_t token, void* tag, int status, int reason, int n, int final);

// DD and MN calls (this library: -1 with PRM_ENOTBUILT).
int PrmDRCNextHBTime(struct timeval* tv);
int PrmDRCRedriveHB();
int PrmDRCGetRemoteToken(uint32_t token, void* info);
int PrmDRCNodeRecovered(uint32_t token);
int PrmDRCAddNode(uint32_t token, const void* node_entry, const void* addrs, int count, int policy,
                  const void* public_key);
int PrmDRCRemNode(uint32_t token);
int PrmDRCAddIPAddr(uint32_t token, const void* addr, int* state, const void* address);
int PrmDRCRemIPAddr(uint32_t token, const void* addr);
int PrmDRCChangePublicKey(uint32_t token, const void* key);
int PrmDRCChangePrivateKey(void* key_cache, const void* key);
int PrmDRCSuspendNode(uint32_t token);
int PrmDRCUnsuspendNode(uint32_t token);
int PrmDRCTuneHeartbeat(uint16_t interval, uint16_t count, const void* zero16);
int PrmDRCQueryIP(void* report);

// Trace: PrmTraceOn(level) writes the library's trace lines to the sink PrmUseTrace chose
// (1: standard error).
int PrmTraceOn(int level);
int PrmTraceOff();
int PrmUseTrace(int sink);

// Counters of what arrived and was dropped, for the daemon's status and the tests.
struct PrmStats {
  uint64_t sent, delivered, failed, received, bad, not_ours, try_again_stalls;
  uint64_t unsettled_bytes;
};
void PrmGetStats(PrmStats* out);

#endif
