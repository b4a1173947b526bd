// The toy engine over libcpg: PING (one own delivery), PROPOSE (seq, k), VOTE (seq, phase),
// STOP. Every member applies the same deliveries and votes once per phase.
#ifndef VN_BENCH_CPGTOY_H
#define VN_BENCH_CPGTOY_H

#include <corosync/cpg.h>
#include <poll.h>

#include <cstdint>
#include <cstring>

// CPG delivers agreed messages to all members in one order, the sender included, so each member's
// counters pass through the same states without a coordinator. One Toy per process, as self_ holds
// a single pointer.
class Toy {
 public:
  enum : uint32_t { kPing = 1, kPropose = 2, kVote = 3, kStop = 4 };
  struct Msg {
    uint32_t type, seq, phase, k;
  };

  bool open(int members) {
    members_ = members;
    // The CPG callbacks are plain functions without a capture and find the object through self_,
    // so it is set before any can run.
    self_() = this;
    cpg_callbacks_t cb{};
    cb.cpg_deliver_fn = [](cpg_handle_t, const cpg_name*, uint32_t, uint32_t, void* d, size_t len) {
      if (len >= sizeof(Msg)) {
        Msg m;
        std::memcpy(&m, d, sizeof m);
        self_()->deliver(m);
      }
    };
    cb.cpg_confchg_fn = [](cpg_handle_t, const cpg_name*, const cpg_address*, size_t n, const cpg_address*, size_t,
                           const cpg_address*, size_t) { self_()->now_ = static_cast<int>(n); };
    if (cpg_initialize(&h_, &cb) != CS_OK) return false;
    cpg_name g{};
    // The length leaves out a terminating zero: "vnbench" has 7 characters.
    g.length = 7;
    std::memcpy(g.value, "vnbench", 7);
    if (cpg_join(h_, &g) != CS_OK) return false;
    cpg_fd_get(h_, &fd_);
    while (now_ < members_) pump(100);
    return true;
  }
  void close() {
    cpg_finalize(h_);
  }
  void pump(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) cpg_dispatch(h_, CS_DISPATCH_ALL);
  }
  void send(uint32_t type, uint32_t seq, uint32_t phase, uint32_t k) {
    Msg m{type, seq, phase, k};
    // The struct travels as raw memory, so all members must share its layout and byte order.
    iovec v{&m, sizeof m};
    while (cpg_mcast_joined(h_, CPG_TYPE_AGREED, &v, 1) == CS_ERR_TRY_AGAIN) cpg_dispatch(h_, CS_DISPATCH_ONE);
  }
  // One own delivery.
  void ping(uint32_t seq) {
    // The wait ends when ping_ equals seq, so each call needs a new, nonzero number. The same
    // holds for protocol() and done_.
    send(kPing, seq, 0, 0);
    while (ping_ != seq) cpg_dispatch(h_, CS_DISPATCH_ONE);
  }
  // A k-phase protocol, to its approval here.
  void protocol(uint32_t seq, uint32_t k) {
    send(kPropose, seq, 0, k);
    while (done_ != seq) cpg_dispatch(h_, CS_DISPATCH_ONE);
  }
  void stop_all() { send(kStop, 0, 0, 0); }
  bool stopped() const { return stop_; }

 private:
  static Toy*& self_() {
    static Toy* t = nullptr;
    return t;
  }
  void deliver(const Msg& m) {
    if (m.type == kStop) stop_ = true;
    if (m.type == kPing) ping_ = m.seq;
    if (m.type == kPropose) {
      // State is set before the vote goes out, because send may dispatch while it retries and so
      // enter deliver again.
      seq_ = m.seq;
      phase_ = 1;
      k_ = m.k;
      votes_ = 0;
      send(kVote, m.seq, 1, m.k);
    }
    // The count rises only for votes of the current protocol and phase. With 3 members and k = 2,
    // the third vote of phase 1 opens phase 2 and the third vote there sets done_.
    if (m.type == kVote && m.seq == seq_ && m.phase == phase_ && ++votes_ == static_cast<uint32_t>(members_)) {
      if (phase_ < k_) {
        ++phase_;
        votes_ = 0;
        send(kVote, seq_, phase_, k_);
      } else {
        done_ = seq_;
      }
    }
  }
  cpg_handle_t h_ = 0;
  int fd_ = -1, members_ = 0, now_ = 0;
  bool stop_ = false;
  uint32_t ping_ = 0, done_ = 0, seq_ = 0, phase_ = 0, k_ = 0, votes_ = 0;
};

#endif
