// A small stand-in for the broker, on the client socket of a private run root: it answers the
// session-start dialogue (mechanism "none", protocol 22) and hands every later message to the
// test, which answers with records built here. Records go out in the broker's chosen byte
// order; of the reply header only the length word is in that order, the rest in the client's.
#ifndef VQ_CMDS_TESTS_FAKE_BROKER_H
#define VQ_CMDS_TESTS_FAKE_BROKER_H

#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vn/bytes.h"
#include "vn/root.h"
#include "vn_test_root.h"

namespace fake {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t N = 0xFFFFFFFFu;

// One command of a client message, as the client wrote it (the client's order).
struct Cmd {
  Bytes b;
  vn::Order o;
  uint32_t w(size_t off) const { return off + 4 <= b.size() ? vn::load_u32(b.data() + off, o) : N; }
  uint32_t code() const { return w(4); }
  uint32_t id() const { return w(8); }
};

struct Msg {
  uint16_t flags = 0;
  std::vector<Cmd> cmds;
};

// A record: the 56-byte head, then `body` (from offset 56), then `tail` bytes appended by the
// caller's layout; the length word is set at the end.
struct Rec {
  explicit Rec(vn::Order o) : f(o) {}
  Fx f;
  Rec &head(uint32_t code, uint32_t id, uint32_t flags, uint32_t err = 0, uint32_t reg = N) {
    f.w(0).w(code).w(id).w(flags).w(reg).w(N).w(0).w(N).w(err).w(N).w(N).w(N).w(0).w(N);
    return *this;
  }
  Bytes done() {
    f.pad();
    f.at(0, static_cast<uint32_t>(f.b.size()));
    return f.b;
  }
};

// A plain reply record of a command: error and nothing else (a fixed part of `fixed` bytes).
inline Bytes reply(vn::Order o, const Cmd &c, uint32_t err, uint32_t flags = 1, uint32_t reg = N,
                   size_t fixed = 56) {
  Rec r(o);
  r.head(c.code(), c.id(), flags, err, reg);
  r.f.z(fixed - 56);
  return r.done();
}

class Broker {
 public:
  // Answers every message after the session start; may call send() from inside.
  using Handler = std::function<void(Broker &, const Msg &)>;

  Broker(vn::Order rec_order, Handler h) : o_(rec_order), handler_(std::move(h)) {
    root_ = run_root_.make("vn-vqfake-");
    if (root_.empty()) return;
    std::string dir = vn::root_path("/var/vn/IW/soc/vq");
    std::string mk = "mkdir -p " + dir + " " + root_ + "/var/tmp";
    if (std::system(mk.c_str()) != 0) return;
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = vn::root_path("/var/vn/IW/soc/vq/clsrv");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0) return;
    th_ = std::thread([this] { serve(); });
  }
  ~Broker() {
    shutdown(lfd_, SHUT_RDWR);
    drop();
    if (th_.joinable()) th_.join();
    if (lfd_ >= 0) close(lfd_);
  }

  vn::Order order() const { return o_; }

  // One reply message holding the records.
  void send(const std::vector<Bytes> &recs) { send(recs.data(), recs.size()); }
  // One reply message as a broker forwards another broker's records: records and header in
  // that broker's order `o` (its mark in byte 5), the length word in this broker's own.
  void send_in(vn::Order o, const std::vector<Bytes> &recs) {
    std::lock_guard<std::mutex> g(wmu_);
    if (fd_ < 0) return;
    const uint32_t n = static_cast<uint32_t>(recs.size());
    uint32_t first = (28 + 4 * n + 7) & ~7u, total = first;
    for (const Bytes &r : recs) total += static_cast<uint32_t>(r.size());
    Fx h(o);
    h.w(total).s("\x16", 1);
    h.b.push_back(o == vn::Order::little ? 2 : 1);
    h.s("\x01\x00", 2).w(0x4B565150).h(0x5253).h(0).w(++rseq_).w(first).w(n).w(first);
    uint32_t off = first;
    for (uint32_t i = 0; i + 1 < n; ++i) h.w(off += static_cast<uint32_t>(recs[i].size()));
    h.pad();
    vn::store_u32(h.b.data(), total, o_);
    Bytes m = h.b;
    for (const Bytes &r : recs) m.insert(m.end(), r.begin(), r.end());
    write_all(m);
  }
  void send(const Bytes *recs, size_t count) {
    std::lock_guard<std::mutex> g(wmu_);
    if (fd_ < 0) return;
    uint32_t n = static_cast<uint32_t>(count);
    uint32_t first = (28 + 4 * n + 7) & ~7u, total = first;
    for (size_t i = 0; i < count; ++i) total += static_cast<uint32_t>(recs[i].size());
    Fx h(client_);
    h.w(total).s("\x16", 1);
    uint8_t code = client_ == vn::Order::little ? 2 : 1;
    h.b.push_back(code);
    h.s("\x01\x00", 2).w(0x4B565150).h(0x5253).h(0).w(++rseq_).w(first).w(n).w(first);
    uint32_t off = first;
    for (uint32_t i = 0; i + 1 < n; ++i) h.w(off += static_cast<uint32_t>(recs[i].size()));
    h.pad();
    vn::store_u32(h.b.data(), total, o_);  // the length word in the broker's own order
    Bytes m;
    m.reserve(total);
    m = h.b;
    for (size_t i = 0; i < count; ++i) m.insert(m.end(), recs[i].begin(), recs[i].end());
    write_all(m);
  }

  // Bytes as they are, e.g. the start of a message that never ends.
  void send_raw(const Bytes &m) {
    std::lock_guard<std::mutex> g(wmu_);
    if (fd_ >= 0) write_all(m);
  }

  // Closes the connection (the client sees the session lost).
  void drop() {
    std::lock_guard<std::mutex> g(wmu_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // the serving thread closes it
  }

  // Messages after the session start, in arrival order (a copy).
  std::vector<Msg> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return msgs_;
  }
  // Waits until at least n messages came (false after 5 s).
  bool wait_messages(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return msgs_.size() >= n; });
  }

 private:
  void write_all(const Bytes &m) {
    size_t done = 0;
    while (done < m.size()) {
      ssize_t w = ::send(fd_, m.data() + done, m.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }

  bool read_full(int fd, uint8_t *p, size_t n) {
    while (n) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  bool read_msg(int fd, Msg &m) {
    uint8_t head[8];
    if (!read_full(fd, head, 8)) return false;
    client_ = head[5] == 2 ? vn::Order::little : vn::Order::big;
    uint32_t total = vn::load_u32(head, client_);
    if (total < 32 || total > (1u << 26)) return false;
    Bytes b(total);
    std::memcpy(b.data(), head, 8);
    if (!read_full(fd, b.data() + 8, total - 8)) return false;
    m.flags = vn::load_u16(b.data() + 14, client_);
    uint32_t n = vn::load_u32(b.data() + 24, client_);
    for (uint32_t i = 0; i < n && 32 + 4 * i <= total; ++i) {
      uint32_t off = vn::load_u32(b.data() + (i == 0 ? 28 : 28 + 4 * i), client_);
      if (off + 8 > total) return false;
      uint32_t len = vn::load_u32(b.data() + off, client_);
      if (len < 12 || len > total - off) return false;
      m.cmds.push_back({Bytes(b.begin() + off, b.begin() + off + len), client_});
    }
    return true;
  }

  // The dialogue: one record per step, words 56 and 60 and data from 64.
  Bytes start_reply(const Cmd &c) {
    uint32_t flags = 1, v56 = 0, v60 = 0;
    Bytes data;
    switch (c.code()) {
      case 0x1: flags = 5; break;
      case 0x2c: v60 = 22; break;
      case 0x2d: {  // the client's own list of mechanisms, all of them accepted
        uint32_t off = c.w(32), len = c.w(36);
        if (off != N && off + len <= c.b.size()) data.assign(c.b.begin() + off, c.b.begin() + off + len);
        v56 = 64;
        v60 = static_cast<uint32_t>(data.size());
        break;
      }
      case 0x2: v56 = N; break;
      default: break;
    }
    Rec r(o_);
    r.head(c.code(), c.id(), flags);
    r.f.w(v56).w(v60);
    r.f.b.insert(r.f.b.end(), data.begin(), data.end());
    return r.done();
  }

  void serve() {
    for (;;) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> g(wmu_);
        fd_ = fd;
        rseq_ = 0;
      }
      bool established = false;
      Msg m;
      while (read_msg(fd, m)) {
        if (!established && m.cmds.size() == 1) {
          send({start_reply(m.cmds[0])});
          established = m.cmds[0].code() == 0x2e;
        } else {
          {
            std::lock_guard<std::mutex> g(mu_);
            msgs_.push_back(m);
          }
          cv_.notify_all();
          handler_(*this, m);
        }
        m = Msg{};
      }
      std::lock_guard<std::mutex> g(wmu_);
      close(fd);
      fd_ = -1;
    }
  }

  vn::Order o_;
  std::atomic<vn::Order> client_{vn::host_order()};  // set by the reading thread, read by senders
  Handler handler_;
  vn_test::RunRoot run_root_;
  std::string root_;
  int lfd_ = -1, fd_ = -1;
  uint32_t rseq_ = 0;
  std::mutex wmu_, mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::thread th_;
};

}  // namespace fake

#endif
