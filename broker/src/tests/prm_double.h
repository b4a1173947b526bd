// A double of the messaging library as the peer layer calls it (pci_prm), shared by the peer
// layer's tests and fuzz targets: every packet handed to send is kept whole with its token and
// tag until the test settles it, packets queued in the inbox come out of recv one per call,
// and the set-up, timer and node calls answer as a healthy library does. A test that needs a
// call to answer otherwise replaces that one entry of pci_prm after install().
#ifndef PRM_DOUBLE_H
#define PRM_DOUBLE_H

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "kvqd_pci.h"
#include "kvqd_peer_wire.h"
#include "vn/bytes.h"
#include "vn/prm.h"

namespace prmdbl {

// One packet handed to PrmSendTo.
struct Out {
  uint32_t token;
  std::vector<uint8_t> bytes;
  void *tag;
  uint8_t kind() const { return bytes.size() > 3 ? bytes[3] : 0; }
  uint32_t seq() const { return word(4); }
  uint32_t index() const { return word(16); }
  uint32_t word(size_t off) const {
    uint32_t v = 0;
    vn::Reader(bytes, vn::host_order()).peek_at(off, v);
    return v;
  }
};

struct Library {
  std::vector<Out> out;
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> inbox;
  int err = 0;
  struct timeval next = {-1, 0};  // what PrmGetTimeout tells
};

// The double in use (the calls reach it through here), or null.
inline Library *current = nullptr;

// Installs `lib` as the library: every other entry of pci_prm is empty.
inline void install(Library &lib) {
  current = &lib;
  pci_prm = {};
  pci_prm.err = &lib.err;
  pci_prm.sr_init = [](const char *, PrmCallback, int *sock, int, int) {
    *sock = -1;
    return 0;
  };
  pci_prm.drc_init = [](const char *, PrmCallback, int *sock, int, const void *, PrmTokenLookup, int, void *,
                        PrmKeyRefresh, const void *, int, PrmAddrStatusCb) {
    *sock = -1;
    return 0;
  };
  pci_prm.set = [](int, int, int, int) { return 0; };
  pci_prm.max_trailer = [] { return 0; };
  pci_prm.send = [](uint32_t token, const PrmPiece *p, int n, void *tag, int) {
    Out o{token, {}, tag};
    for (int i = 0; i < n; ++i)
      o.bytes.insert(o.bytes.end(), static_cast<const uint8_t *>(p[i].addr),
                     static_cast<const uint8_t *>(p[i].addr) + p[i].len);
    current->out.push_back(std::move(o));
    return 0;
  };
  pci_prm.recv = [](uint32_t *token, void *buf, uint32_t *len, void *) {
    if (current->inbox.empty()) {
      current->err = PRM_ENODATA;
      return static_cast<int>(PRM_ENODATA);
    }
    auto [t, b] = std::move(current->inbox.front());
    current->inbox.pop_front();
    *token = t;
    const size_t n = std::min<size_t>(b.size(), *len);
    if (n) std::memcpy(buf, b.data(), n);  // an empty packet has no bytes to point at
    *len = static_cast<uint32_t>(b.size());
    return 0;
  };
  pci_prm.next_time = [](struct timeval *tv) {
    *tv = current->next;
    return 0;
  };
  pci_prm.hb_next_time = [](struct timeval *tv) {
    *tv = {-1, 0};
    return 0;
  };
  pci_prm.try_again = [](uint32_t, void *, int, int, int) { return 0; };
  pci_prm.give_up = [](uint32_t, void *, int, int, int, int) { return 0; };
  pci_prm.add_node = [](uint32_t, const void *, const void *, int, int, const void *) { return 0; };
}

// The library goes: the layer's calls answer -1 again.
inline void uninstall() {
  pci_prm = {};
  current = nullptr;
}

// Every packet handed over so far settles with one status (the library's callback).
inline void settle(int status = PRM_STATUS_DELIVERED, int reason = 0) {
  std::vector<Out> o = std::move(current->out);
  current->out.clear();
  for (const Out &p : o) prm_callback(p.token, p.tag, status, reason, 0);
}

// Hands everything queued to the read handler, one packet a call, as the loop does.
inline void receive_all() {
  while (!current->inbox.empty()) pci_receive(0);
}

// A packet of `kind` in this node's order: header (number `no` of `count`, sequence `seq`)
// and payload.
inline std::vector<uint8_t> packet(uint8_t kind, uint16_t no, uint16_t count, const uint8_t *p, size_t n,
                                   uint32_t seq = 1) {
  kvqd::peer::PeerHdr h;
  h.kind = kind;
  h.seq = seq;
  h.pkt_no = no;
  h.pkt_count = count;
  h.payload_len = static_cast<uint32_t>(n);
  std::vector<uint8_t> b = kvqd::peer::put_header(h);
  b.insert(b.end(), p, p + n);
  return b;
}

}  // namespace prmdbl

#endif
