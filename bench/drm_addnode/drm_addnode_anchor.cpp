// The bare steps the add-node benchmark sets beside the daemon, run in a rig node (through the
// rig's exec). Each mode times its own work and prints "us <microseconds>" on success:
//   harvest ADDR DOMAIN     one Harvest round: ZRQ.PeerDomain's "Harvest" at ADDR through the
//                           parallel-operation engine, as the daemon's HarvestInfo target asks it
//   protocol GROUP REQUEST BYTES
//                           one n-phase protocol through libgp_vs in GROUP (the other members
//                           approve every phase): the segments the daemon's update protocol
//                           makes of BYTES bytes, the first with the proposal and each next one
//                           with this member's continue vote, then the commit phase
//   listen NODEID           a raw CPG member that prints "joined <steady ns>" when a member on
//                           NODEID joins, until its input closes
#include <corosync/cpg.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drm_harvest.h"
#include "vn/drm_pgmsg.h"
#include "vn/gp_vs.h"
#include "vn_rig_cpg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace domainrm;

long long us_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

int harvest(const char* addr, const char* domain) {
  const auto t0 = Clock::now();
  KVQTargetVector v;
  auto* h = new HarvestInfo(addr);
  v.addTarget(h);
  h->addIpAddr(addr, IPADDR_ORDINARY);
  v.setFanout(1);
  vn_resource_handle_t rh{};
  HarvestInfoParms p;
  p.op = HARVEST_OP_HARVEST;
  p.pDomainName = domain;
  p.pRH = &rh;
  p.u.harvest = {12347, 12348, 657};  // the rig domain's ports, as the leader asks them
  runHarvestInfo(v, p, "HarvestRemoteNodes");
  const long long us = us_since(t0);
  if (!h->hasBeenHarvested()) {
    std::printf("harvest failed\n");
    return 1;
  }
  std::printf("us %lld\n", us);
  return 0;
}

// ---- the bare protocol ----
std::vector<uint8_t> payload;
groupMessage_hdr_t last;  // the header of the segment the group delivered last
bool all_sent = false, joined_group = false, ended = false, approved = false;
int phases = 0;

void nphase_cb(const gp_vs_n_phase_notification_t* n) {
  const gp_vs_proposal_t& p = n->gs_proposal;
  if (p.gs_protocol_type != GP_VS_PROVIDER_MESSAGE) {
    gp_vs_vote(n->gs_header.gs_token, GP_VS_VOTE_APPROVE, nullptr, nullptr, GP_VS_NULL_VOTE);
    return;
  }
  phases = int(p.gs_phase_number);
  GroupMsgSegment seg;
  if (p.gs_provider_message.gs_length &&
      readGroupMsgSegment(p.gs_provider_message.gs_message, p.gs_provider_message.gs_length, seg, nullptr))
    last = seg.hdr;
  std::vector<uint8_t> next;
  if (!all_sent && last.endPos + 1 < last.totalLen && buildNextSegment(last, payload, next)) {
    gp_vs_provider_message_t m{uint32_t(next.size()), next.data()};
    gp_vs_vote(n->gs_header.gs_token, GP_VS_VOTE_CONTINUE, nullptr, &m, GP_VS_NULL_VOTE);
    return;
  }
  if (!all_sent) {  // the whole payload is in: the apply phase; the commit phase follows
    all_sent = true;
    gp_vs_vote(n->gs_header.gs_token, GP_VS_VOTE_CONTINUE, nullptr, nullptr, GP_VS_NULL_VOTE);
    return;
  }
  gp_vs_vote(n->gs_header.gs_token, GP_VS_VOTE_APPROVE, nullptr, nullptr, GP_VS_NULL_VOTE);
}
void approved_cb(const gp_vs_approved_notification_t* n) {
  if (n->gs_proposal.gs_protocol_type == GP_VS_JOIN) joined_group = true;
  if (n->gs_proposal.gs_protocol_type == GP_VS_PROVIDER_MESSAGE) ended = approved = true;
}
void rejected_cb(const gp_vs_rejected_notification_t* n) {
  if (n->gs_proposal.gs_protocol_type == GP_VS_PROVIDER_MESSAGE) ended = true;
}

bool dispatch_until(const bool& flag, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!flag && Clock::now() < until) gp_vs_dispatch(GP_VS_BLOCKING);
  return flag;
}

int protocol(const char* group, int request, size_t bytes) {
  payload.assign(bytes, 'm');
  for (size_t i = 0; i < bytes; i += 61) payload[i] = '\n';
  int fd = -1, rc = 1;
  gp_vs_responsiveness_t r{0, 0, 0};
  for (int i = 0; i < 50 && rc; ++i) {
    rc = gp_vs_setup(20, 8, &fd, 0, &r, 0, nullptr, nullptr, nullptr, nullptr);
    if (rc) usleep(100000);
  }
  if (rc) return std::printf("no group services\n"), 1;
  static gp_vs_group_attributes_t a = {0, 44, 0, 3, 2, 1, 3, 3, 60, 30, nullptr, nullptr};
  gp_vs_join_request_t rq{&a, 16, group, nphase_cb, approved_cb, rejected_cb, nullptr, nullptr};
  gp_vs_token_t tok;
  if (gp_vs_join(&tok, &rq) != 0 || !dispatch_until(joined_group, 30)) return std::printf("no join\n"), 1;
  std::vector<uint8_t> first;
  if (!buildFirstSegment(request, payload, 0, firstSegmentCapacity(GP_VS_MAX_PROVIDER_MESSAGE_LENGTH), first))
    return std::printf("no first segment\n"), 1;
  const auto t0 = Clock::now();
  gp_vs_proposal_info_t info{GP_VS_N_PHASE, uint32_t(msg_request_time_limit_sec(request)),
                             {uint32_t(first.size()), first.data()}};
  if (gp_vs_send_message(tok, &info) != 0) return std::printf("send failed\n"), 1;
  const bool done = dispatch_until(ended, 120);
  const long long us = us_since(t0);
  gp_vs_quit();
  if (!done || !approved) return std::printf("protocol not approved\n"), 1;
  std::printf("us %lld phases %d\n", us, phases);
  return 0;
}

// ---- the raw member ----
uint32_t awaited = 0;
void raw_deliver(cpg_handle_t, const cpg_name*, uint32_t, uint32_t, void*, size_t) {}
void raw_confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t, const cpg_address*, size_t,
                 const cpg_address* joined, size_t njoined) {
  for (size_t i = 0; i < njoined; ++i)
    if (joined[i].nodeid == awaited) {
      std::printf("joined %lld\n", static_cast<long long>(Clock::now().time_since_epoch().count()));
      std::fflush(stdout);
    }
}

int listen(uint32_t node) {
  awaited = node;
  cpg_handle_t h = 0;
  uint32_t self = 0;
  if (!vn_rig::join_raw_group(raw_deliver, &h, &self, raw_confchg)) return std::printf("no raw group\n"), 1;
  int fd = -1;
  cpg_fd_get(h, &fd);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) break;
    if (p[0].revents & POLLIN) cpg_dispatch(h, CS_DISPATCH_ALL);
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  cpg_finalize(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "harvest" && argc == 4) return harvest(argv[2], argv[3]);
  if (mode == "protocol" && argc == 5) {
    const long long bytes = std::atoll(argv[4]);
    if (bytes <= 0 || bytes > kMaxGroupMsgTotalLen) return 2;
    return protocol(argv[2], std::atoi(argv[3]), size_t(bytes));
  }
  if (mode == "listen" && argc == 3) return listen(uint32_t(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: drm_addnode_anchor harvest ADDR DOMAIN | protocol GROUP REQUEST BYTES | listen NODEID\n");
  return 2;
}
