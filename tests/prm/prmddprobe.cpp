// A DD/MN peer-messaging client for the multi-node tests, answering the library as the broker
// does: a failure is tried again while the node is reachable and given up once it is lost; a
// node lost for reason 1037 is suspended. Lines on standard output:
//   ready                                 listening
//   event TOKEN REASON                    a node event (1029, 1030, 1031, 1037)
//   refresh TOKEN reloaded|unchanged      the library asked for fresh keys
//   recv TOKEN GOT dup DUPS               every 1000th packet and at the end
//   sent TOKEN delivered D failed F       once every packet to TOKEN is settled
//   badpacket TOKEN                       a refused greeting or frame
//   done                                  everything expected arrived and everything sent settled
//   end recv TOKEN GOT dup DUPS           on the way out
// Commands on standard input, one a line: "q", "s TOKEN" suspend, "u TOKEN" unsuspend,
// "k TOKEN" read the peer's key file again and hand the key in,
// "a TOKEN ADDR" add an address, "h I C" tune heartbeats, "n" node report.
//
//   prmddprobe -i ID -p PORT -K KEYDIR [-n TOKEN:ID:POLICY:ADDR[,ADDR]...]... [-s TOKEN:COUNT:SIZE]...
//              [-e TOKEN:COUNT]... [-h INTERVAL:COUNT] [-g GIVEUP] [-t TIMEOUT]
// Keys: KEYDIR/ID.pvt is the own private key; KEYDIR/ID-sees-PEER.pub the peer's public key as
// this node has it (none when missing). -G KEYDIR ID... makes key pairs and exits.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn/prm_keys.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"

namespace {

using Clock = std::chrono::steady_clock;

// Everything the probe knows of one remote node. Options reach it through peers[a], which makes
// the entry at first use, so -n, -s and -e may come in any order; an entry that no -n filled keeps
// id 0 and is not added as a node.
struct Peer {
  uint32_t token = 0;
  uint64_t id = 0;
  int policy = 2;
  std::vector<in_addr> addrs;
  sec_key_desc key{};
  bool has_key = false;
  // The -1 is also what mtime_of gives for a missing file, so a key that was absent from the start
  // counts as unchanged and has_key stays false.
  long mtime = -1;
  // Follows the node events in cb and gates both new sends in main and retries of failed packets.
  bool up = false;
  // sending
  uint32_t count = 0, size = 0, sent = 0, delivered = 0, failed = 0;
  bool reported = false;
  // receiving
  uint32_t want = 0, got = 0, dups = 0;
  // Sequence numbers already received. A repeat still raises got, so the distinct packets are got
  // minus dups.
  std::set<uint32_t> seen;
};

std::string keydir;
uint64_t self_id = 0;
std::map<uint32_t, Peer> peers;
std::map<uint64_t, uint32_t> by_id;
// Owns the tag of each packet until exit, because the library hands the pointer back in cb,
// possibly several times when a packet is retried. Growth of the vector moves the pointers, not
// the numbers they point to.
std::vector<std::unique_ptr<uint32_t>> tags;
double giveup_s = 30;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Nanoseconds, so that two writes within one second still differ; -1 when the file cannot be
// found.
long mtime_of(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return -1;
  return long(st.st_mtim.tv_sec) * 1000000000L + st.st_mtim.tv_nsec;
}

// A missing file reads as an empty string and gives false before the parser is called.
bool load_key(const std::string& path, sec_key_desc& k) {
  std::string b = slurp(path);
  return !b.empty() && vn_prm_key_from_token(b.data(), b.size(), &k) == 0;
}

std::string pub_path(uint64_t peer) {
  return keydir + "/" + std::to_string(self_id) + "-sees-" + std::to_string(peer) + ".pub";
}

// The peer's key file as it is now: true when it changed since the last read.
bool reload(Peer& p) {
  long m = mtime_of(pub_path(p.id));
  if (m == p.mtime) return false;
  p.mtime = m;
  // The old key goes first because load_key writes over the descriptor. From here has_key alone
  // tells whether p.key holds something to release; a file that has vanished (m is -1) leaves the
  // peer without a key.
  if (p.has_key) sec_release_typed_key(&p.key);
  p.has_key = m >= 0 && load_key(pub_path(p.id), p.key);
  return true;
}

int lookup(const void* id, uint32_t* token) {
  uint64_t v;
  // Copied rather than cast, so the id needs no alignment, but eight bytes must be readable there.
  std::memcpy(&v, id, sizeof v);
  auto it = by_id.find(v);
  if (it == by_id.end()) return -1;
  *token = it->second;
  return 0;
}

// Handed to PrmDRCInit as the key refresh call. A new key, or null when the file is gone, is
// passed on only if reload saw a different file time; otherwise flags stays 0.
int refresh(uint32_t token, int* flags) {
  *flags = 0;
  auto it = peers.find(token);
  if (it == peers.end()) return -1;
  bool changed = reload(it->second);
  std::printf("refresh %#x %s\n", token, changed ? "reloaded" : "unchanged");
  if (changed) {
    PrmDRCChangePublicKey(token, it->second.has_key ? &it->second.key : nullptr);
    *flags = 2;
  }
  return 0;
}

// One clock for all peers and packets: it starts at the first failure of the run, and giveup_s is
// measured from there, not per packet.
Clock::time_point first_fail{};
bool failing = false;

// Takes both node events and packet outcomes. A packet may be counted in only one place, delivered
// or failed, since main calls a peer settled when the two add up to count; a retried packet is
// still open and counts as neither.
void cb(uint32_t token, void* tag, int status, int reason, int n) {
  auto it = peers.find(token);
  if (it == peers.end()) return;
  Peer& p = it->second;
  if (status == PRM_STATUS_NODE_EVENT) {
    std::printf("event %#x %d\n", token, reason);
    if (reason == PRM_RSN_REACHABLE) p.up = true;
    if (reason == PRM_RSN_LOST || reason == PRM_RSN_LOST_SUSPEND) p.up = false;
    if (reason == PRM_RSN_LOST_SUSPEND) {
      PrmDRCNodeRecovered(token);
      if (PrmDRCSuspendNode(token) == 0) std::printf("suspended %#x\n", token);
    }
    return;
  }
  if (!tag) return;
  if (status == PRM_STATUS_DELIVERED) {
    ++p.delivered;
    return;
  }
  // A final failure is only counted; neither a retry nor a give-up is asked for.
  if (reason == PRM_RSN_FINAL) {
    ++p.failed;
    return;
  }
  if (!failing) {
    failing = true;
    first_fail = Clock::now();
  }
  // With -g 3, a failure 2 s after the first one is tried again and one at 3 s is given up. A lost
  // peer means giving up at once, whatever the time.
  bool retry = p.up && std::chrono::duration<double>(Clock::now() - first_fail).count() < giveup_s;
  if (retry) {
    if (PrmTryAgain(token, tag, status, reason, n) != 0) std::printf("error tryagain %d\n", PrmErrno);
  } else {
    if (PrmGiveUp(token, tag, status, reason, n, 1) != 0) std::printf("error giveup %d\n", PrmErrno);
    ++p.failed;
  }
}

// The packet's number is p.sent, carried in its first four bytes for the receiver's duplicate
// check. The caller raises p.sent only on success, so a refused send uses the same number again.
bool send(Peer& p) {
  tags.push_back(std::make_unique<uint32_t>(p.sent));
  std::vector<uint8_t> b(p.size, 0x5a);
  std::memcpy(b.data(), &p.sent, sizeof p.sent);
  // Number and filler go as two pieces: size 1000 gives 4 and 996 bytes. At size 4 the second is
  // empty and only one is passed. The -s parser keeps size at 4 or more, so the subtraction cannot
  // wrap.
  PrmPiece pc[2] = {{b.data(), 4}, {b.data() + 4, p.size - 4}};
  int r = PrmSendMsg(p.token, pc, p.size > 4 ? 2 : 1, tags.back().get(), 0);
  if (r != 0) std::printf("error send %d\n", PrmErrno);
  return r == 0;
}

// main drops its own first argument, so argv[1] is the directory and the ids start at argv[2]. The
// first failure returns 1 and leaves the pairs already written.
int generate(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    sec_buffer_desc pv{0, nullptr}, pb{0, nullptr};
    if (sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pv, &pb) != 0) return 1;
    std::string base = std::string(argv[1]) + "/" + argv[i];
    std::ofstream(base + ".pvt", std::ios::binary).write(static_cast<char*>(pv.value), pv.length);
    std::ofstream(base + ".pub", std::ios::binary).write(static_cast<char*>(pb.value), pb.length);
    sec_release_host_token(&pv);
    sec_release_host_token(&pb);
  }
  return 0;
}

// Runs one input line. Tokens are read as hex, with or without 0x; a line whose token is missing
// or unreadable matches no branch and is ignored.
void command(const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string c;
  in >> c;
  unsigned long t = 0;
  if (c == "q") {
    quit = true;
  } else if (c == "s" && in >> std::hex >> t) {
    std::printf("suspend %#lx %d\n", t, PrmDRCSuspendNode(uint32_t(t)));
  } else if (c == "u" && in >> std::hex >> t) {
    std::printf("unsuspend %#lx %d\n", t, PrmDRCUnsuspendNode(uint32_t(t)));
  } else if (c == "k" && in >> std::hex >> t) {
    auto it = peers.find(uint32_t(t));
    if (it != peers.end()) {
      // The answer is not used: the key is handed in even when the file has not changed.
      reload(it->second);
      std::printf("rekey %#lx %d\n", t,
                  PrmDRCChangePublicKey(uint32_t(t), it->second.has_key ? &it->second.key : nullptr));
    }
  } else if (c == "a" && in >> std::hex >> t) {
    std::string a;
    in >> a;
    in_addr ia{};
    inet_pton(AF_INET, a.c_str(), &ia);
    int st = -1;
    std::printf("addaddr %#lx %d\n", t, PrmDRCAddIPAddr(uint32_t(t), &ia, &st, &ia));
  } else if (c == "h") {
    unsigned i = 0, n = 0;
    in >> std::dec >> i >> n;
    std::printf("tune %d\n", PrmDRCTuneHeartbeat(uint16_t(i), uint16_t(n), nullptr));
  } else if (c == "n") {
    PrmIPNode nodes[16];
    PrmIPReport r{16, 0, nodes};
    PrmDRCQueryIP(&r);
    // Bounded by the array as well as by the reported count, in case more nodes are reported than
    // there is room for.
    for (uint32_t i = 0; i < r.count && i < 16; ++i)
      std::printf("node %#x addrs %u connected %d reachable %u suspended %u signed %u\n", nodes[i].token,
                  nodes[i].addr_count, nodes[i].connected, nodes[i].reachable, nodes[i].suspended,
                  nodes[i].signed_session);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "-G") == 0) return generate(argc - 1, argv + 1);
  double timeout = 120;
  unsigned port = 0, hb_i = 0, hb_c = 0;
  int opt;
  while ((opt = getopt(argc, argv, "i:p:K:n:s:e:h:g:t:")) != -1) {
    unsigned long long id = 0;
    unsigned a = 0, b = 0, c = 0;
    // The %4095s width in the scans leaves one byte for the terminator.
    char addrs[4096];
    if (opt == 'i') self_id = std::strtoull(optarg, nullptr, 10);
    else if (opt == 'p') port = unsigned(std::atoi(optarg));
    else if (opt == 'K') keydir = optarg;
    else if (opt == 'n' && std::sscanf(optarg, "%x:%llu:%u:%4095s", &a, &id, &b, addrs) >= 3) {
      Peer& p = peers[a];
      p.token = a;
      p.id = id;
      p.policy = int(b);
      by_id[id] = a;
      // The first scan accepts three fields, a node without addresses. Scanning again for exactly
      // four tells whether addrs was written at all; it is uninitialised otherwise.
      if (std::sscanf(optarg, "%x:%llu:%u:%4095s", &a, &id, &b, addrs) == 4) {
        std::string s = addrs;
        // Splits at commas: for "a,b" the pieces start at 0 and 2, and at becomes 4, which ends
        // the loop. Pieces that do not parse as IPv4 are dropped.
        for (size_t at = 0; at < s.size();) {
          size_t e = s.find(',', at);
          if (e == std::string::npos) e = s.size();
          in_addr ia{};
          if (inet_pton(AF_INET, s.substr(at, e - at).c_str(), &ia) == 1) p.addrs.push_back(ia);
          at = e + 1;
        }
      }
    } else if (opt == 's' && std::sscanf(optarg, "%x:%u:%u", &a, &b, &c) == 3 && c >= 4 && c <= PRM_MAX_PACKET) {
      peers[a].count = b;
      peers[a].size = c;
    } else if (opt == 'e' && std::sscanf(optarg, "%x:%u", &a, &b) == 2) {
      peers[a].want = b;
    } else if (opt == 'h' && std::sscanf(optarg, "%u:%u", &a, &b) == 2) {
      hb_i = a;
      hb_c = b;
    } else if (opt == 'g') {
      giveup_s = std::atof(optarg);
    } else if (opt == 't') {
      timeout = std::atof(optarg);
    } else {
      std::fprintf(stderr, "usage: see the head of prmddprobe.cpp\n");
      return 2;
    }
  }
  // Output to a file would otherwise be held back in blocks; by line, a test polling the file sees
  // each event promptly, and a killed probe keeps the lines it finished.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::getenv("PRMDD_TRACE")) {
    PrmUseTrace(1);
    PrmTraceOn(std::atoi(std::getenv("PRMDD_TRACE")));
  }
  sec_key_desc priv{};
  bool have_priv = load_key(keydir + "/" + std::to_string(self_id) + ".pvt", priv);
  PrmKeyCache kc{vn_prm_key_ops(), nullptr};
  int fd = -1;
  // The service string takes the port in network byte order, printed as decimal: on a
  // little-endian machine 7001 (0x1b59) becomes 22811 (0x591b).
  std::string service = "port=" + std::to_string(htons(uint16_t(port)));
  if (PrmDRCInit(service.c_str(), cb, &fd, 0, &self_id, lookup, 16, &kc, refresh, have_priv ? &priv : nullptr, 5,
                 nullptr) != 0 ||
      PrmSet(2, 3, 0, 1) != 0) {
    std::printf("error init %d\n", PrmErrno);
    return 1;
  }
  if (hb_i || hb_c) PrmDRCTuneHeartbeat(uint16_t(hb_i), uint16_t(hb_c), nullptr);
  for (auto& [t, p] : peers) {
    if (p.id == 0) continue;
    // First read of the key file; it also sets the file time that later refreshes compare with.
    reload(p);
    if (PrmDRCAddNode(t, &p.id, p.addrs.data(), int(p.addrs.size()), p.policy, p.has_key ? &p.key : nullptr) != 0)
      std::printf("error addnode %#x %d\n", t, PrmErrno);
  }
  std::printf("ready\n");
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
  bool quit = false, finished = false;
  std::string line;
  while (!quit && Clock::now() < until) {
    // At most 64 packets per peer in a pass, so receiving and heartbeats get their turn during a
    // long stream: 3000 packets take at least 47 passes. Reachability is checked before each send.
    for (auto& [t, p] : peers)
      for (int k = 0; p.up && p.sent < p.count && k < 64; ++k)
        if (send(p)) ++p.sent;
    timeval a{}, b{};
    PrmNextTime(&a);
    PrmDRCNextHBTime(&b);
    // Sleeps until the nearer of the two library deadlines, 50 ms at the longest; a negative
    // tv_sec sets no deadline. With 20 ms and 1 s pending, the poll waits 20 ms.
    long ms = 50;
    if (a.tv_sec >= 0) ms = std::min<long>(ms, a.tv_sec * 1000 + a.tv_usec / 1000);
    if (b.tv_sec >= 0) ms = std::min<long>(ms, b.tv_sec * 1000 + b.tv_usec / 1000);
    pollfd ps[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    poll(ps, 2, int(ms));
    if (ps[1].revents) {
      char ch = 0;
      // One byte per pass, because a longer read loop could block on a half-written line. End of
      // input or a read error ends the probe.
      if (read(0, &ch, 1) <= 0) quit = true;
      else if (ch == '\n') {
        command(line, quit);
        line.clear();
      } else {
        line += ch;
      }
    }
    PrmRetry();
    PrmDRCRedriveHB();
    // Drains all that has arrived: -2 ends the loop, -3 is a refused packet whose source is still
    // reported, any other non-zero result ends the program. len is set afresh each time because
    // the call overwrites it with the received length.
    while (true) {
      uint32_t src = 0, len = uint32_t(buf.size());
      int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
      if (r == -2) break;
      if (r == -3) {
        std::printf("badpacket %#x\n", src);
        continue;
      }
      if (r != 0) {
        std::printf("error recv %d\n", PrmErrno);
        return 1;
      }
      auto it = peers.find(src);
      if (it == peers.end() || len < 4) continue;
      Peer& p = it->second;
      uint32_t seq = 0;
      std::memcpy(&seq, buf.data(), 4);
      if (!p.seen.insert(seq).second) ++p.dups;
      ++p.got;
      if (p.got % 1000 == 0) std::printf("recv %#x %u dup %u\n", src, p.got, p.dups);
    }
    bool all = true;
    for (auto& [t, p] : peers) {
      // A peer nothing is sent to is settled from the start (all zero), so only want holds it
      // back.
      bool settled = p.sent == p.count && p.delivered + p.failed == p.count;
      if (p.count && settled && !p.reported) {
        std::printf("sent %#x delivered %u failed %u\n", t, p.delivered, p.failed);
        p.reported = true;
      }
      all = all && settled && p.got >= p.want;
    }
    // Printed once, yet the loop goes on until "q", end of input or the timeout, so heartbeats,
    // commands and later events still work. Without -s and -e this holds on the first pass.
    if (all && !finished) {
      for (auto& [t, p] : peers)
        if (p.want || p.got) std::printf("recv %#x %u dup %u\n", t, p.got, p.dups);
      PrmStats st{};
      PrmGetStats(&st);
      std::printf("stats sent %llu delivered %llu failed %llu received %llu bad %llu unsettled %llu\n",
                  (unsigned long long)st.sent, (unsigned long long)st.delivered, (unsigned long long)st.failed,
                  (unsigned long long)st.received, (unsigned long long)st.bad,
                  (unsigned long long)st.unsettled_bytes);
      std::printf("done\n");
      finished = true;
    }
  }
  for (auto& [t, p] : peers) {
    // Repeats the totals because packets may have come in after the last recv line; the test's
    // tally takes the last match, which is this one.
    std::printf("end recv %#x %u dup %u\n", t, p.got, p.dups);
    // Shows how far a stream got when the run ended early; the exit code is 0 even then.
    if (!finished && p.count) std::printf("unsent %#x sent %u delivered %u failed %u\n", t, p.sent, p.delivered, p.failed);
  }
  // The library used them to the end of the loop; nothing of it runs after.
  for (auto& [t, p] : peers)
    if (p.has_key) sec_release_typed_key(&p.key);
  if (have_priv) sec_release_typed_key(&priv);
  return 0;
}
