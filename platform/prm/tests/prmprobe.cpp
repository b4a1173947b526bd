// A peer-messaging client for the multi-node tests. It joins the SR domain, greets each
// destination until one greeting is delivered (so the stream starts with the destination in
// the group), streams COUNT numbered packets of SIZE bytes to each, and checks that every
// sender's stream arrives once and in order. Failures are retried until GIVEUP seconds after the
// first failure for that destination, then given up. Lines on standard output:
//   ready                              joined
//   recv SRC N ok|bad                  after each 1000th packet and at the end
//   sent DEST delivered D failed F     when every packet to DEST is settled
//   done                               everything expected arrived and everything sent settled
//
//   prmprobe [-s DEST:COUNT:SIZE]... [-e SRC:COUNT]... [-g GIVEUP] [-t TIMEOUT]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "vn/prm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tag {
  uint32_t dest;
  bool hello;
};

struct Out {
  uint32_t count = 0, size = 0, sent = 0, delivered = 0, failed = 0;
  bool greeted = false, hello_out = false, reported = false;
  Clock::time_point first_fail{};
  bool failing = false;
};

struct In {
  uint32_t want = 0, got = 0, next = 0;
  bool bad = false;
};

std::map<uint32_t, Out> outs;
std::map<uint32_t, In> ins;
std::vector<std::unique_ptr<Tag>> tags;
double giveup_s = 10;

void cb(uint32_t token, void* tag, int status, int reason, int n) {
  Tag* t = static_cast<Tag*>(tag);
  if (!t) return;
  Out& o = outs[t->dest];
  if (status == PRM_STATUS_DELIVERED) {
    if (t->hello) {
      o.greeted = true;
      o.hello_out = false;
    } else {
      ++o.delivered;
    }
    return;
  }
  if (reason == PRM_RSN_FINAL) return;
  if (!o.failing) {
    o.failing = true;
    o.first_fail = Clock::now();
  }
  bool retry = t->hello || std::chrono::duration<double>(Clock::now() - o.first_fail).count() < giveup_s;
  if (retry) {
    if (PrmTryAgain(token, tag, status, reason, n) != 0) std::printf("error tryagain %d\n", PrmErrno);
  } else {
    if (PrmGiveUp(token, tag, status, reason, n, 1) != 0) std::printf("error giveup %d\n", PrmErrno);
    ++o.failed;
  }
}

bool send(uint32_t dest, bool hello, uint32_t seq, uint32_t size) {
  tags.push_back(std::make_unique<Tag>(Tag{dest, hello}));
  std::vector<uint8_t> b(hello ? 1 : size, 0);
  b[0] = hello ? 'H' : 'D';
  if (!hello) std::memcpy(b.data() + 1, &seq, sizeof seq);
  PrmPiece pc[2] = {{b.data(), 1}, {b.data() + 1, static_cast<uint32_t>(b.size() - 1)}};
  int r = PrmSendMsg(dest, pc, hello ? 1 : 2, tags.back().get(), 0);
  if (r != 0) std::printf("error send %d\n", PrmErrno);
  return r == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 120;
  int opt;
  while ((opt = getopt(argc, argv, "s:e:g:t:")) != -1) {
    unsigned a = 0, b = 0, c = 0;
    if (opt == 's' && std::sscanf(optarg, "%u:%u:%u", &a, &b, &c) == 3 && c >= 5 && c <= PRM_MAX_PACKET) {
      outs[a].count = b;
      outs[a].size = c;
    } else if (opt == 'e' && std::sscanf(optarg, "%u:%u", &a, &b) == 2) {
      ins[a].want = b;
    } else if (opt == 'g') {
      giveup_s = std::atof(optarg);
    } else if (opt == 't') {
      timeout = std::atof(optarg);
    } else {
      std::fprintf(stderr, "usage: prmprobe [-s DEST:COUNT:SIZE]... [-e SRC:COUNT]... [-g S] [-t S]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = -1;
  if (PrmSRCInit("kvq", cb, &fd, 0, 1) != 0 || PrmSet(2, 3, 0, 1) != 0) {
    std::printf("error init %d\n", PrmErrno);
    return 1;
  }
  std::printf("ready\n");
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  std::vector<uint8_t> buf(PRM_MAX_PACKET);
  auto last_hello = Clock::now() - std::chrono::seconds(1);
  while (Clock::now() < until) {
    // Greetings, then as much of each stream as the library takes in one round.
    for (auto& [d, o] : outs) {
      if (!o.greeted && !o.hello_out && Clock::now() - last_hello > std::chrono::milliseconds(100)) {
        o.hello_out = send(d, true, 0, 0);
        last_hello = Clock::now();
      }
      for (int k = 0; o.greeted && o.sent < o.count && k < 64; ++k)
        if (send(d, false, o.sent, o.size)) ++o.sent;
    }
    timeval tv{};
    PrmNextTime(&tv);
    int wait_ms = 50;
    if (tv.tv_sec >= 0) wait_ms = static_cast<int>(std::min<long>(50, tv.tv_sec * 1000 + tv.tv_usec / 1000));
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, wait_ms);
    PrmRetry();
    while (true) {
      uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
      int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
      if (r == -2) break;
      if (r == -3) {
        std::printf("badpacket %u\n", src);
        continue;
      }
      if (r != 0) {
        std::printf("error recv %d\n", PrmErrno);
        return 1;
      }
      if (len < 1 || buf[0] == 'H') continue;
      In& in = ins[src];
      uint32_t seq = 0;
      if (len < 5) {
        in.bad = true;
        continue;
      }
      std::memcpy(&seq, buf.data() + 1, sizeof seq);
      if (seq != in.next) in.bad = true;
      in.next = seq + 1;
      ++in.got;
      if (in.got % 1000 == 0) std::printf("recv %u %u %s\n", src, in.got, in.bad ? "bad" : "ok");
    }
    bool all = true;
    for (auto& [d, o] : outs) {
      bool settled = o.sent == o.count && o.delivered + o.failed == o.count;
      if (settled && !o.reported) {
        std::printf("sent %u delivered %u failed %u\n", d, o.delivered, o.failed);
        o.reported = true;
      }
      all = all && settled;
    }
    for (auto& [s, in] : ins) all = all && in.got >= in.want;
    if (all) break;
  }
  for (auto& [s, in] : ins) std::printf("recv %u %u %s\n", s, in.got, in.bad ? "bad" : "ok");
  PrmStats st{};
  PrmGetStats(&st);
  std::printf("stats sent %llu delivered %llu failed %llu received %llu bad %llu stalls %llu unsettled %llu\n",
              (unsigned long long)st.sent, (unsigned long long)st.delivered, (unsigned long long)st.failed,
              (unsigned long long)st.received, (unsigned long long)st.bad, (unsigned long long)st.try_again_stalls,
              (unsigned long long)st.unsettled_bytes);
  std::printf("done\n");
  // Stay in the group, still reading, until told to go (a line "q" or the end of input).
  while (true) {
    pollfd ps[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    poll(ps, 2, 100);
    if (ps[1].revents) {
      char c = 0;
      if (read(0, &c, 1) <= 0 || c == 'q') break;
    }
    uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
    while (PrmRecvFrom(&src, buf.data(), &len, nullptr) != -2) len = static_cast<uint32_t>(buf.size());
    PrmRetry();
  }
  return 0;
}
