// Peer messaging set-up of the peer domain and receiving from peers: the reserved port and its
// sink, starting the library when the node's own join is approved, the read handler of the
// library's descriptor, packets of nodes not yet up held for a while, and the hand-off of
// complete messages to their processors.
#define KVQD_SRC "kvqd_pci"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <corosync/cmap.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_pci.h"
#include "kvqd_pcdef.h"
#include "kvqd_pci_rsp.h"
#include "kvqd_pci_cmd.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"

// pci_reset assigns this same initializer again, so a field added or reordered in pci_state_t has
// to be changed in both places.
pci_state_t pci_state = {false, false, false, false, false, -1, 256, 0, 0, 0, 0, {}, 0, 0};

namespace {

// Put into PrmErrno by the two stub inits below, so pci_prm_first_init finds a reason through
// pci_prm.err and takes its "not started" path instead of calling a null pointer.
constexpr int kNoLibrary = 1011;  // what an init answers before a library is installed

int no_init(const char *, PrmCallback, int *, int, int) {
  PrmErrno = kNoLibrary;
  return -1;
}
int no_drc_init(const char *, PrmCallback, int *, int, const void *, PrmTokenLookup, int, void *, PrmKeyRefresh,
                const void *, int, PrmAddrStatusCb) {
  PrmErrno = kNoLibrary;
  return -1;
}

// The ring's own crypto settings: a shared key is in force when a cipher other than "none" is.
int ring_authenticated() {
  cmap_handle_t h;
  // -1 stands for settings that could not be read, apart from 0 for no cipher. pci_init_prm_SR
  // logs its notice for both, since it accepts only 1.
  if (cmap_initialize(&h) != CS_OK) return -1;
  char *cipher = nullptr;
  int r = 0;
  // A missing key leaves r at 0, the same answer as the cipher "none". The string is allocated by
  // cmap for the caller, hence the free.
  if (cmap_get_string(h, "totem.crypto_cipher", &cipher) == CS_OK && cipher) {
    r = std::strcmp(cipher, "none") != 0 ? 1 : 0;
    std::free(cipher);
  }
  cmap_finalize(h);
  return r;
}

}  // namespace

// Until pci_use_prm_library runs, only the two inits and the error pointer are set. Callers
// therefore test the optional entries (set, max_trailer, recv, sr_authenticated) before using
// them.
pci_prm_lib pci_prm = {no_init, no_drc_init, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, &PrmErrno, nullptr, nullptr};

void pci_use_prm_library(void) {
  // Filled by position: the order must match the members of pci_prm_lib, and entries with the same
  // signature could be swapped without the compiler noticing.
  pci_prm = {PrmSRCInit,     PrmDRCInit,         PrmSet,           PrmMaxTrailerSize,
             PrmSendMsg,     PrmRecvFrom,        PrmNextTime,      PrmRetry,
             PrmTryAgain,    PrmGiveUp,          PrmDRCNextHBTime, PrmDRCRedriveHB,
             PrmDRCGetRemoteToken, PrmDRCAddNode, PrmDRCRemNode,   PrmDRCAddIPAddr,
             PrmDRCRemIPAddr, PrmDRCChangePublicKey, PrmDRCChangePrivateKey, PrmDRCSuspendNode,
             PrmDRCUnsuspendNode, PrmDRCTuneHeartbeat, &PrmErrno, ring_authenticated, PrmDRCNodeRecovered};
}

void pci_send_callback(uint32_t token, void *tag, int status, int reason, int n);
void pci_send_reset(void);

namespace {

// Indexes into daemon_cntrs, the daemon-wide counter array, not values of their own.
enum : int { kCntLccbCreated = 16, kCntRcvd = 43, kCntNoData = 44, kCntHbRecv = 45, kCntBad = 46 };

// Allocated by pci_reserve_port and freed by pci_choose_service when the socket goes to the
// library. It may be null, in which case pci_data_sink reads into its stack buffer.
unsigned char *sink_buf;
int udp_port = 0;  // network order, as the service database gives it

constexpr double kHoldSeconds = 5.0;
constexpr size_t kHoldMax = 1024;  // packets; beyond that the oldest go

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double now_seconds() { return pci_clock(); }

// An unknown node has no entry and counts as not reported. Either flag is enough, so a node that
// is only waiting already gets its packets processed.
bool reported(int domain, uint32_t node) {
  const node_ID_info_t *e = node_entry(domain_entry(domain), node);
  return e && (e->flags & (PCI_NF_UP | PCI_NF_WAITING));
}

// The lambdas outlive this call, so they capture the domain by value. They look the node table up
// on each call and so see later changes without the receiver being rebuilt.
kvqd::peer::NodeView view(int domain) {
  kvqd::peer::NodeView v;
  v.reported = [domain](uint32_t n) { return reported(domain, n); };
  v.live_slots = [domain]() { return domain_node_count(domain_entry(domain)); };
  return v;
}

// Declared ahead because rcv() passes dispatch to the receiver, while dispatch itself calls rcv()
// to count bad messages.
void dispatch(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv);

std::unique_ptr<kvqd::peer::Receiver> receiver;
std::vector<uint8_t> rbuf;

struct Held {
  uint32_t token;
  double at;
  std::vector<uint8_t> bytes;
};
// Appended in order of arrival, so the front is the oldest packet, the one hold() evicts when the
// queue is full.
std::deque<Held> held;

// Builds the receiver on first use, with views of domains 0, 1 and 2 in that order. After a
// reset() the next call starts a new one with no partly assembled messages.
kvqd::peer::Receiver &rcv() {
  if (!receiver)
    receiver = std::make_unique<kvqd::peer::Receiver>(
        view(0), view(1), view(2), dispatch,
        [](const std::string &line) { log_err_text((line + "\n").c_str()); }, now_seconds);
  return *receiver;
}

// Hands a packet to the receive path, keeping the daemon's counters in step with it.
void take(uint32_t token, std::vector<uint8_t> bytes) {
  kvqd::peer::Receiver &r = rcv();
  // The receiver keeps running totals, so the daemon counters get only the difference made by this
  // packet: bad_total going from 7 to 9 adds 2 to kCntBad.
  const uint64_t got = r.received(), bad = r.bad_total(), conns = r.connections();
  r.packet(token, std::move(bytes));
  daemon_cntrs[kCntRcvd] += static_cast<uint32_t>(r.received() - got);
  daemon_cntrs[kCntBad] += static_cast<uint32_t>(r.bad_total() - bad);
  daemon_cntrs[kCntLccbCreated] += static_cast<uint32_t>(r.connections() - conns);
}

// Packets of peer-domain nodes this node has not yet seen approved: the sender may have been
// approved a moment before us. Offered again once the node is up; after 5 s they go.
void offer_held(double now) {
  for (auto it = held.begin(); it != held.end();) {
    const uint32_t node = it->token & ~0x30000000u;
    // Age is tested before the node's state, so a packet that has waited 5 s is dropped even if
    // its node has come up by now.
    if (now - it->at >= kHoldSeconds) {
      ++pci_state.held_expired;
      if (trc_on(TRC_PCI, 1)) trc_printf("pci: held packet of node %u dropped after %.1f s\n", node, now - it->at);
      it = held.erase(it);
    } else if (reported(0, node)) {
      // Token and bytes are taken out before the erase, which destroys the element they live in.
      std::vector<uint8_t> b = std::move(it->bytes);
      const uint32_t t = it->token;
      it = held.erase(it);
      take(t, std::move(b));
    } else {
      ++it;
    }
  }
}

void hold(uint32_t token, std::vector<uint8_t> bytes, double now) {
  // An eviction counts as expired too, whatever the packet's age. With 1024 packets queued, the
  // next one pushes out the front and the size stays at 1024.
  if (held.size() >= kHoldMax) {
    held.pop_front();
    ++pci_state.held_expired;
  }
  // A running total of packets ever held, not the current depth, which is held.size().
  ++pci_state.held;
  held.push_back({token, now, std::move(bytes)});
}

// The processors of peer commands, responses, recovery and class definitions are not part of
// this daemon yet: their messages are counted and dropped here.
void dispatch(uint8_t kind, uint32_t node, int domain, std::vector<std::vector<uint8_t>> &packets, int cnv) {
  // Class definition messages are not entered in pci_state.dispatched here; a nonzero return is
  // reported to the receiver as one bad message.
  if (kind >= kvqd::peer::kClassList && kind <= kvqd::peer::kCdefData) {
    if (pcdef_receive(kind, node, domain, packets, cnv) != 0) rcv().library_bad();
    return;
  }
  if (kind == kvqd::peer::kResponse || kind == kvqd::peer::kSamiResponse) {
    ++pci_state.dispatched[kind];
    // drops may be more than one, yet library_bad() is called once per message, not once per
    // dropped record.
    const int drops = kind == kvqd::peer::kResponse ? rcv_response(node, domain, packets, cnv)
                                                    : rcv_sami_response(node, domain, packets, cnv);
    if (drops) rcv().library_bad();
    return;
  }
  if (kind == kvqd::peer::kCommand || kind == kvqd::peer::kReject) {
    ++pci_state.dispatched[kind];
    log_conn_cb_t *lc = pci_peer_conn(domain, static_cast<uint16_t>(node));
    const int rc = kind == kvqd::peer::kCommand ? rcv_command(lc, packets, cnv) : rcv_reject_response(lc, packets, cnv);
    if (rc != 0) rcv().library_bad();
    return;
  }
  if (kind >= kvqd::peer::kPdNotify && kind <= kvqd::peer::kLevelNotify) {
    if (pci_rec_receive(kind, node, domain, packets, cnv) != 0) rcv().library_bad();
    return;
  }
  // The range test guards the index into dispatched; kinds outside 1 to 10 are only traced.
  if (kind >= 1 && kind <= 10) ++pci_state.dispatched[kind];
  if (trc_on(TRC_PCI, 1))
    trc_printf("pci: message kind %u from node %u domain %d, %zu packets, cnv %d: no processor\n", kind, node,
               domain, packets.size(), cnv);
}

}  // namespace

// The clock behind now_seconds(), replaceable through this pointer. The default is monotonic, so
// setting the system time neither expires held packets early nor keeps them longer.
double (*pci_clock)(void) = monotonic_seconds;

// Service argument and socket of an init: the reserved socket is handed over when there is one.
void pci_choose_service(char *service, size_t size, int *sock) {
  *sock = -1;
  // The handover happens once: the read handler is removed before the library owns the descriptor,
  // and the global becomes -1. A later init then gets the service name "kvq" and socket -1.
  if (pci_reserved_udp_soc >= 0) {
    std::free(sink_buf);
    sink_buf = nullptr;
    free_read_select(pci_reserved_udp_soc);
    *sock = pci_reserved_udp_soc;
    pci_reserved_udp_soc = -1;
    // The number is printed as stored, in network order: on a little-endian machine port 8700
    // (0x21FC) appears as port=64545 (0xFC21).
    std::snprintf(service, size, "port=%d", udp_port);
  } else {
    std::snprintf(service, size, "kvq");
  }
}

// Once per init: 0 when the library is running.
int pci_prm_first_init(const char *service, int sock, int rc) {
  if (rc != 0) {
    const int err = pci_prm.err ? *pci_prm.err : 0;
    // No usable port is the one init failure that ends the daemon; other failures return -1 and
    // leave it running without peer messaging.
    if (err == PRM_ENOPORT) {
      kvqd_detail_t d{};
      kvqd_detail_text(&d, service, 7);
      kvqd_detail_text(&d, "udp", 7);
      log_error(KVQD_2610_117_ER, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
      kvqd_exit(0);
    }
    // The library fails only on misuse or when it is not there: peer messaging stays off.
    ++pci_state.lib_errors;
    KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, err, "peer messaging not started");
    return -1;
  }
  // A second successful init, for the other kind of messaging, stops here: the descriptor is
  // already registered, and rebuilding the receiver would lose messages in assembly.
  if (pci_state.first_init_done) return 0;
  pci_state.first_init_done = true;
  if (pci_prm.set) pci_prm.set(2, 3, 0, 1);
  pci_state.prm_fd = sock;
  // A negative socket means there is no descriptor to watch, so no handler is registered.
  if (sock >= 0) set_read_select(sock, static_cast<uintptr_t>(sock), pci_receive);
  receiver.reset();
  rcv();  // the unrecognized-message interval starts now
  // Needed by pci_receive, which adds it to the packet maximum when sizing its buffer; 0 when the
  // library has no such entry.
  pci_state.trailer_size = pci_prm.max_trailer ? static_cast<uint32_t>(pci_prm.max_trailer()) : 0;
  return 0;
}

void pci_init_prm_SR(void) {
  // The flag is set only after success, so a failed start can be tried again by a later call. That
  // retry uses the service name, because the reserved socket was already given up.
  if (pci_state.sr_init_done) return;
  char service[32];
  int sock = -1;
  pci_choose_service(service, sizeof service, &sock);
  // The socket goes in by address, so the library can store a descriptor of its own; the value
  // after the call is the one registered for reading.
  int rc = pci_prm.sr_init(service, prm_callback, &sock, 0, 1);
  if (pci_prm_first_init(service, sock, rc) == 0) {
    pci_state.sr_init_done = true;
    if ((pci_prm.sr_authenticated ? pci_prm.sr_authenticated() : -1) != 1)
      log_err_text("kvqd: peer-domain messaging is not authenticated: the domain runs without a shared key\n");
  }
  if (trc_on(TRC_PCI, 0)) trc_printf("pci: peer-domain messaging %s (%s)\n", rc == 0 ? "started" : "failed", service);
}

void pci_forget_assembly(int domain, uint32_t node) {
  // Without a receiver there is no assembly to forget, so none is built for this.
  if (receiver) receiver->forget(domain, node);
}

void pci_sr_nodes_changed(void) {
  // Releases packets as soon as a node is up, rather than waiting for the next packet to arrive.
  if (!held.empty()) offer_held(now_seconds());
}

// Takes at most one packet per call. Held packets are offered first, so those of a node that has
// just come up are processed ahead of its newer one.
void pci_receive(uintptr_t) {
  const double now = now_seconds();
  if (!held.empty()) offer_held(now);
  rbuf.resize(PRM_MAX_PACKET + pci_state.trailer_size);
  uint32_t token = 0, len = PRM_MAX_PACKET;
  // With no recv entry the -2 falls through to the general error branch and counts as a library
  // error.
  int rc = pci_prm.recv ? pci_prm.recv(&token, rbuf.data(), &len, nullptr) : -2;
  // Done before the result is looked at, so the redrive is scheduled even when the call brought no
  // data or failed.
  if (!pci_state.msg_redrive_scheduled) sched_redrive(1);
  const int err = pci_prm.err ? *pci_prm.err : 0;
  // An empty read may come as the return code itself or as -1 with the error variable; both are
  // normal and only counted.
  if (rc == PRM_ENODATA || (rc == -1 && err == PRM_ENODATA)) {
    ++daemon_cntrs[kCntNoData];
    return;
  }
  if (rc == -5) {
    ++daemon_cntrs[kCntHbRecv];
    return;
  }
  if (rc == -3 || (rc == -1 && err == PRM_EBADPKT)) {
    // This path bypasses take(), so the daemon counter has to be brought in step here.
    const uint64_t bad = rcv().bad_total();
    rcv().library_bad();
    daemon_cntrs[kCntBad] += static_cast<uint32_t>(rcv().bad_total() - bad);
    return;
  }
  if (rc != 0) {
    ++pci_state.lib_errors;
    KVQD_LOG_ERR(KVQD_MSG_2610_218, rc, err, "PrmRecvFrom");
    if (err == PRM_ENOPORT && pci_state.prm_fd >= 0) {
      // The group is gone (corosync stopped): nothing more will come on this descriptor.
      free_read_select(pci_state.prm_fd);
      pci_state.prm_fd = -1;
    }
    return;
  }
  if (len > PRM_MAX_PACKET) len = PRM_MAX_PACKET + 1;  // counted as a long packet
  // Copied out because rbuf is reused by the next call, while this packet may stay in the held
  // queue for seconds.
  std::vector<uint8_t> bytes(rbuf.begin(), rbuf.begin() + std::min<size_t>(len, rbuf.size()));
  if (trc_on(TRC_PCI, 2)) trc_printf("pci: packet of %u bytes from token 0x%08x\n", len, token);
  // Only peer-domain tokens, with both mask bits clear, can be held: 0x00000007 waits if node 7 is
  // not reported, while 0x10000007 goes straight to take(). offer_held relies on this when it
  // checks domain 0 alone.
  if ((token & 0x30000000u) == 0 && rcv().unreported(token)) {
    hold(token, std::move(bytes), now);
    return;
  }
  take(token, std::move(bytes));
}

void prm_callback(uint32_t token, void *tag, int status, int reason, int n) {
  // A null tag means no packet of ours is involved, so it is handled as a node event whatever the
  // status. For node events the reason argument carries the event.
  if (status == PRM_STATUS_NODE_EVENT || !tag) {
    if (tag) {
      // A packet of ours does not come with a node event: the event stands, the tag is not read.
      ++pci_state.lib_errors;
      if (trc_on(TRC_PCI, 0)) trc_printf("pci: node event %d of token 0x%08x came with a packet\n", reason, token);
    }
    pci_node_event(token, reason);
    return;
  }
  pci_send_callback(token, tag, status, reason, n);
}

// ---- the reserved port ------------------------------------------------------------------------

int pci_reserve_port(int *err) {
  // Returns 0 when the port is reserved, 1 when the service is not defined, 2 when no socket could
  // be made, 3 when the port is in use and 4 for other bind failures. *err is written only for 2
  // and 4.
  struct servent *se = getservbyname("kvq", "udp");
  if (!se) {
    endservent();
    return 1;
  }
  int port = se->s_port;  // network order already
  endservent();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return 2;
  }
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = static_cast<in_port_t>(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    close(fd);
    if (e == EADDRINUSE) return 3;
    *err = e;
    return 4;
  }
  // Non-blocking, so a read in pci_data_sink returns at once when nothing is waiting instead of
  // stalling the daemon.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pci_reserved_udp_soc = fd;
  udp_port = port;
  // The result needs no check, since pci_data_sink falls back to its own buffer on null.
  sink_buf = static_cast<unsigned char *>(std::malloc(64));
  return 0;
}

void pci_data_sink(uintptr_t fd) {
  struct sockaddr_in from;
  socklen_t len = sizeof from;
  unsigned char scratch[64];
  // The read serves to empty the socket. A datagram longer than 64 bytes is cut and its remainder
  // discarded, so one call removes one datagram.
  ssize_t n = recvfrom(static_cast<int>(fd), sink_buf ? sink_buf : scratch, 64, 0,
                       reinterpret_cast<sockaddr *>(&from), &len);
  if (n < 0) return;
  ++daemon_cntrs[CNT_DATA_SINK];
  if (trc_on(TRC_PCI, 2)) {
    char addr[INET_ADDRSTRLEN] = "?";
    if (len >= sizeof from) inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    trc_printf("pci: data sink %s:%d\n", len >= sizeof from ? addr : "no address received", ntohs(from.sin_port));
  }
}

// ---- status and tests -------------------------------------------------------------------------

std::string pci_status_text(void) {
  uint32_t reachable = 0;
  // Domain 0, the peer domain, is left out of the reachable count, and slot 0 of each table is
  // skipped.
  for (int d : {1, 2})
    for (uint32_t n = 1; n < domain_node_count(domain_entry(d)); ++n)
      if (const node_ID_info_t *e = node_entry(domain_entry(d), n); e && (e->flags & (PCI_NF_UP | PCI_NF_WAITING)))
        ++reachable;
  char b[512];
  std::snprintf(b, sizeof b,
                "Peer messaging: peer domain %s, management domain %s, trailer %u bytes, %u DD/MN nodes added, "
                "%u reachable\n"
                "Peer messages taken: commands %u, responses %u, other %u; held %u (expired %u); "
                "library errors %u\n",
                pci_state.sr_init_done ? "started" : "not started", pci_state.drc_init_done ? "started" : "not started",
                pci_state.trailer_size, pci_state.drc_node_count, reachable, pci_state.dispatched[1], pci_state.dispatched[2],
                pci_state.dispatched[3] + pci_state.dispatched[4] + pci_state.dispatched[5] + pci_state.dispatched[6] +
                    pci_state.dispatched[7] + pci_state.dispatched[8] + pci_state.dispatched[9] +
                    pci_state.dispatched[10],
                pci_state.held, pci_state.held_expired, pci_state.lib_errors);
  std::string s = b;
  // b can be reused because its first text was already copied into s.
  std::snprintf(b, sizeof b,
                "Peer response records: %u parsed, %u forwarded, %u stale, %u dropped; select-and-monitor answers %u\n",
                pci_rsp_stats.records, pci_rsp_stats.forwarded, pci_rsp_stats.stale, pci_rsp_stats.bad,
                pci_rsp_stats.sami);
  s += b;
  s += pci_rec_status_text();
  s += pcmd_status_text();
  if (pci_state.key_cache_fallbacks) {
    std::snprintf(b, sizeof b,
                  "Daemon message authentication is off: the session-key cache could not start (%u times)\n",
                  pci_state.key_cache_fallbacks);
    s += b;
  }
  return s;
}

void pci_reset(void) {
  // Held packets are discarded without being counted as expired.
  held.clear();
  receiver.reset();
  pci_send_reset();
  pci_dm_reset();
  pci_rec_reset();
  pci_rsp_reset();
  // Comes last, so anything the resets above changed in pci_state is wiped too. With
  // first_init_done false again, the next successful init repeats the whole set-up.
  pci_state = {false, false, false, false, false, -1, 256, 0, 0, 0, 0, {}, 0, 0};
}
