// libvn_prm: packets between the brokers of a domain. The SR domain (the other nodes of the
// peer domain) rides on the CPG group "vnprm:<domain id>": one agreed-order message per packet,
// so ordering, delivery and retransmission are Corosync's. A packet counts as delivered when
// this process sees its own copy while the destination is a member of the group.
// The DD and MN domains (managed nodes, management servers) ride on one TCP connection per
// peer (vn/prm_dd.h) with heartbeats of ours for liveness; a packet counts as delivered when the
// peer's heartbeat names it, and fails back to the caller when the connection ends before.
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

// DD and MN set-up: listens on the service's TCP port ("kvq", or "port=%d" with the port in
// network byte order as the broker keeps it); `sock` as for SR (the same descriptor when both
// run). `local_node_id` and the lookup's first argument point at a 64-bit node identifier;
// `key_cache` at a PrmKeyCache (or null: no signing); the keys are the caller's and stay
// where they are until changed (the library keeps the pointers).
using PrmTokenLookup = int (*)(const void* node_id, uint32_t* token);
using PrmKeyRefresh = int (*)(uint32_t token, int* flags);
using PrmAddrStatusCb = void (*)(uint32_t token, const void* addr, int state);
int PrmDRCInit(const char* service, PrmCallback cb, int* sock, int reserved, const void* local_node_id,
               PrmTokenLookup lookup, int local_level, void* key_cache, PrmKeyRefresh refresh,
               const void* private_key, int version, PrmAddrStatusCb addr_cb);

// Once after the first init.
int PrmSet(int a, int b, int c, int d);

// Bytes the library may add to a packet (0 for SR alone, 64 once DD and MN are set up).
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

// DD and MN calls. `node_entry` points at the node's 64-bit identifier, `addrs` at `count`
// IPv4 addresses (struct in_addr; beyond 64 only the first 64 are taken), `addr` at one.
// Policy 4: signed frames only; 2: signed when both sides hold keys, else unsigned; 1: never
// signed. PrmDRCGetRemoteToken's info starts with the peer's level (16 bits).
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

// What PrmDRCQueryIP reports: up to `capacity` added nodes.
struct PrmIPNode {
  uint32_t token;
  uint32_t addr_count;
  int32_t connected;  // index of the address the connection runs over, -1 for none
  uint8_t reachable, suspended, signed_session, reserved;
};
struct PrmIPReport {
  uint32_t capacity;  // in: entries of `nodes`
  uint32_t count;     // out: added nodes (may exceed capacity)
  PrmIPNode* nodes;
};

// The cryptography the DD and MN domains use, handed in through PrmKeyCache (the library
// itself holds none). seal: a fresh 32-byte key half, and in `sealed` (capacity in, length
// out) the half encrypted under the peer's public key with a signature of the local private
// key over `bind` and the encrypted half. open: the reverse, checking the signature under the
// peer's public key. Both 0, or -1 (no key, or it does not check out). mac: HMAC-SHA256.
struct PrmKeyOps {
  int (*seal)(void* ctx, const void* local_private, const void* peer_public, const uint8_t* bind,
              uint32_t bind_len, uint8_t half[32], uint8_t* sealed, uint32_t* sealed_len);
  int (*open)(void* ctx, const void* local_private, const void* peer_public, const uint8_t* bind,
              uint32_t bind_len, const uint8_t* sealed, uint32_t sealed_len, uint8_t half[32]);
  void (*mac)(const uint8_t key[32], const PrmPiece* pieces, int count, uint8_t out[32]);
};
struct PrmKeyCache {
  const PrmKeyOps* ops;
  void* ctx;  // the broker's session-key cache context, handed to the ops
};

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
