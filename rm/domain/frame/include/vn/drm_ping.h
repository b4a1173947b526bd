// ICMP echo over one raw IPv4 socket, and PingCollection: many addresses pinged at once over one
// socket, paced, a few tries each, driven step by step by its one thread. Everything the ping
// does to the machine (the socket, the clock, sleeping, name look-ups) goes through a
// PingSystem, so that tests and fuzz targets drive it with a socket and a clock of their own.
#ifndef VN_DRM_PING_H
#define VN_DRM_PING_H

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace domainrm {

// ---- What the ping does to the machine -----------------------------------------------------

class PingSystem {
 public:
  virtual ~PingSystem() = default;
  // socket(AF_INET, SOCK_RAW, IPPROTO_ICMP): a descriptor, or -1 with errno.
  virtual int openSocket();
  virtual int closeSocket(int fd);
  // One datagram to an IPv4 address: what sendto returns.
  virtual ssize_t sendTo(int fd, const void* buf, size_t len, const sockaddr_in& to);
  // Waits until fd is readable, at most *tmo (null: no limit): 1 ready, 0 time-out, -1 error
  // (errno kept, EINTR included).
  virtual int waitReadable(int fd, const timeval* tmo);
  // One datagram (the IP header first, as a raw socket gives it) and its sender.
  virtual ssize_t recvFrom(int fd, void* buf, size_t len, sockaddr_in* from);
  // Wall-clock time, seconds and microseconds.
  virtual void now(timeval* tv);
  virtual void sleepUsecs(long usecs);
  // The first IPv4 address of a host name (cu_gethostbyname_1): 0, else -1.
  virtual int lookupHost(const char* name, in_addr* out);
  // The identifier of this process's echo requests: the low 16 bits of the process id, 0xffff
  // when those are 0.
  virtual uint16_t ident();
};
// The machine itself (stateless, shared by every thread).
PingSystem& realPingSystem();

// ---- Echo primitives -------------------------------------------------------------------------

constexpr size_t kPingPacketLen = 64;  // an echo request: 8 bytes of header, 56 zero bytes
constexpr size_t kPingAddrLen = 46;    // an address text with its NUL

struct vn_ping_response {
  char RespAddr[kPingAddrLen];  // sender of the reply
  char SrcAddr[kPingAddrLen];   // source in the reply's IP header
  char DstAddr[kPingAddrLen];   // destination in the reply's IP header
};

int vn_init_ping(PingSystem& sys = realPingSystem());
int vn_term_ping(int sock, PingSystem& sys = realPingSystem());
// 1 sent, -1 the name does not resolve, -5 the send failed.
int vn_send_ping(int sock, const char* addr, PingSystem& sys = realPingSystem());
// Builds one echo request for `to` and sends it: what the send returned.
int pinger(int sock, const sockaddr_in& to, PingSystem& sys = realPingSystem());
// The Internet checksum (RFC 1071) of len bytes at buf, 16 bits.
int in_cksum(const void* buf, int len);
int vn_select(int sock, const timeval* tmo, PingSystem& sys = realPingSystem());
// 1 an echo reply for this process arrived (resp filled when given), 0 nothing of ours
// (time-out, read error, short or foreign datagram), -1 a wait error.
int vn_receive_ping(int sock, const timeval* tmo, vn_ping_response* resp, PingSystem& sys = realPingSystem());
// As vn_receive_ping, reading on until a reply of ours, an error, or tmo in total.
int vn_receive_ping_ext(int sock, const timeval* tmo, vn_ping_response* resp, PingSystem& sys = realPingSystem());
// The dotted form of an address or host name into out (room for 64); an unresolvable input
// unchanged. Returns 0.
int vn_host_to_dottedip(const char* in, char* out, PingSystem& sys = realPingSystem());
// One request to each address of a null-terminated list: the count of sends that succeeded.
int vn_send_grping(int sock, const char* const* addrs, PingSystem& sys = realPingSystem());
// 1 answered, -4 no answer after `tries`, or vn_init_ping's negative result.
int vn_ping(const char* addr, int tries, PingSystem& sys = realPingSystem());
// The first address of the null-terminated list (the caller's text) that answers, or null.
const char* vn_ping_any(const char* const* addrs, PingSystem& sys = realPingSystem());

// Whether a whole datagram (IP header first) is an echo reply to this process's requests:
// type 0, code 0, identifier `ident`, sequence 1, 8 bytes of ICMP after an IP header of 20 to 60
// bytes. With resp given, its SrcAddr and DstAddr get the IP header's addresses.
bool parseEchoReply(const uint8_t* data, size_t len, uint16_t ident, vn_ping_response* resp);

// ---- Parallel ping ---------------------------------------------------------------------------

enum PingState_t {
  PING_NOT_STARTED = 0,
  PING_SENT = 1,
  PING_REACHABLE = 2,
  PING_UNREACHABLE = 3,
  PING_DISABLED = 4,
};

struct PingTarget {
  char pAddr[kPingAddrLen];  // the dotted text that answers are matched against
  void* handle;              // the caller's, not interpreted
  int subhandle;             // the caller's, not interpreted
  PingState_t state;
  vn_ping_response response;  // of the last answer
  timeval send_time;          // of the last request
  int num_pending;            // requests since (re)started
};

class PingCollection {
 public:
  explicit PingCollection(PingSystem& sys = realPingSystem());
  PingCollection(int count, const char* const* addrs, PingSystem& sys = realPingSystem());
  PingCollection(const PingCollection&) = delete;
  PingCollection& operator=(const PingCollection&) = delete;
  virtual ~PingCollection();

  // tries (below 2: 3), host interval (at most 99999: 800000 us), ping interval (at most 999:
  // 10000 us). The new socket, negative when it could not be opened: then do not drive it.
  virtual int initPing(int tries, long hostIntervalUsecs, long pingIntervalUsecs);
  // One step: at most one answer taken (waiting at most *wait, null 10 ms) and at most one
  // request sent. The target whose answer arrived in this step, or null.
  virtual PingTarget* doPingReceive(const timeval* wait);
  // Closes the socket, ends the run; 0.
  virtual int termPing();

  int addTarget(const char* addr, void* handle, int subhandle);
  PingTarget* findTarget(const char* addr);
  void eraseAllTargets();
  int getNumTargets() const { return _numTargets; }
  PingTarget* getTarget(int index);
  void retryTarget(PingTarget* t);
  void disableTarget(PingTarget* t);
  int IsPingComplete() const { return _pingComplete; }
  PingTarget* getLastTargetSent() const { return lastTargetSent; }
  PingTarget* getLastPingReceived() const { return lastPingReceived; }

 protected:
  void prepTargetSlots(int n);

  PingSystem& sys_;
  int _numTargetSlots = 0;
  int _numTargets = 0;
  std::vector<std::unique_ptr<PingTarget>> pTargets;  // _numTargetSlots slots
  int sockfd = -1;
  int numTargetCompleted = 0;
  int numReplyOutstanding = 0;
  int sendCursor = -1;
  timeval last_latched_tick_time{0, 0};
  timeval last_send_time{0, 0};
  int _pingComplete = 0;
  long ping_interval_usecs = 0;
  long host_interval_usecs = 0;
  int max_ping_tries = 0;
  PingTarget* lastTargetSent = nullptr;
  PingTarget* lastPingReceived = nullptr;
};

}  // namespace domainrm

#endif
