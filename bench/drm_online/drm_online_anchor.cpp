// The bare steps the domain-online benchmark sets beside the daemon, run in a rig node (through
// the rig's exec). Modes:
//   round ADDR...   one ping round to the addresses (the ping collection), then one class-action
//                   round to each node's kvqd through the parallel-operation engine (the toy
//                   action "GetDomainState", any answer counts, an error answer too): prints
//                   "us <total> ping <ping> error-answers <count>" (microseconds)
//   join GROUP      a bare libgp_vs provider joining GROUP with the configuration daemon's group
//                   attributes, responsiveness and instance, approving every phase; "joined" once
//                   in, then it stays until its input closes
//   watch GROUP     a subscriber of GROUP's membership: "ready", then "members <count> <steady
//                   ns>" at each change, until its input closes
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "domainrm.h"
#include "domainrm_group.h"
#include "drm_parallel.h"
#include "drm_parallel_probe_op.h"
#include "vn/drm_ping.h"
#include "vn/gp_vs.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace domainrm;

long long us_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}
long long now_ns() { return static_cast<long long>(Clock::now().time_since_epoch().count()); }

int round(int n, char** addrs) {
  const auto t0 = Clock::now();
  PingCollection pc;
  for (int i = 0; i < n; ++i) pc.addTarget(addrs[i], nullptr, 0);
  if (pc.initPing(0, 0, 0) < 0) return std::printf("no raw socket\n"), 1;
  while (!pc.IsPingComplete()) pc.doPingReceive(nullptr);
  const long long ping = us_since(t0);
  for (int i = 0; i < pc.getNumTargets(); ++i)
    if (pc.getTarget(i)->state != PING_REACHABLE) return std::printf("%s did not answer the ping\n", addrs[i]), 1;
  KVQTargetVector v;
  std::vector<drm_probe::ProbeOp*> ops;
  for (int i = 0; i < n; ++i) {
    const char* a = addrs[i];
    ops.push_back(new drm_probe::ProbeOp(a, 0, &a, 1));
    v.addTarget(ops.back());
  }
  v.setFanout(32);  // the domain's default fan-out
  v.doParallelOperation(nullptr, "bench");
  const long long us = us_since(t0);
  int errors = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i]->records == 0 && ops[i]->getActionErrorCode() == 0)
      return std::printf("no answer from %s\n", addrs[i]), 1;
    errors += ops[i]->getActionErrorCode() != 0;
  }
  std::printf("us %lld ping %lld error-answers %d\n", us, ping, errors);
  return 0;
}

// ---- the bare provider ----
bool joined_group = false, refused = false;

void nphase_cb(const gp_vs_n_phase_notification_t* n) {
  gp_vs_vote(n->gs_header.gs_token, GP_VS_VOTE_APPROVE, nullptr, nullptr, GP_VS_NULL_VOTE);
}
void approved_cb(const gp_vs_approved_notification_t* n) {
  if (n->gs_proposal.gs_protocol_type == GP_VS_JOIN) joined_group = true;
}
void rejected_cb(const gp_vs_rejected_notification_t* n) {
  if (n->gs_proposal.gs_protocol_type == GP_VS_JOIN) refused = true;
}
int responsive_cb(const gp_vs_responsiveness_notification_t*) { return 1; }

// Notifications until the input closes (its end or a hang-up), or gsd ends the connection.
void serve_until_input_closes(int gsfd) {
  for (;;) {
    pollfd p[2] = {{gsfd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, 1000) < 0) return;
    if ((p[0].revents & POLLIN) && gp_vs_dispatch(GP_VS_NON_BLOCKING) == 1) return;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char c;
      if (read(0, &c, 1) <= 0) return;
    }
  }
}

int connect(const gp_vs_responsiveness_t& r, int* fd) {
  int rc = 1;
  for (int i = 0; i < 50 && rc; ++i) {
    rc = gp_vs_setup(20, 8, fd, 0, &r, 0, responsive_cb, nullptr, nullptr, nullptr);
    if (rc) usleep(100000);
  }
  return rc;
}

int join(const char* group) {
  // As the daemon connects (no critical resources yet, the default sensitivity and period) and
  // as its provider's group is made.
  gp_vs_responsiveness_t r{};
  convert_to_resp_interval_timeout(DOMRM_GS_NO_CRIT_RESPONSIVENESS, &r, 0, 0);
  int fd = -1;
  if (connect(r, &fd)) return std::printf("no group services\n"), 1;
  gp_vs_group_attributes_t a{};
  a.gs_sizeof_group_attributes = 44;
  a.gs_batch_control = GP_VS_BATCH_BOTH;
  a.gs_num_phases = GP_VS_N_PHASE;
  a.gs_source_reflection_num_phases = 1;
  a.gs_group_default_vote = GP_VS_VOTE_REJECT;
  a.gs_merge_control = GP_VS_DISSOLVE_MERGE;
  a.gs_group_name = group;
  gp_vs_join_request_t rq{&a, 0, group, nphase_cb, approved_cb, rejected_cb, nullptr, nullptr};
  gp_vs_token_t tok;
  if (gp_vs_join(&tok, &rq) != 0) return std::printf("join refused\n"), 1;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!joined_group && !refused && Clock::now() < until) gp_vs_dispatch(GP_VS_BLOCKING);
  if (!joined_group) return std::printf("not joined\n"), 1;
  std::printf("joined %lld\n", now_ns());
  std::fflush(stdout);
  serve_until_input_closes(fd);
  gp_vs_quit();
  return 0;
}

// ---- the watcher ----
// A group is subscribed only once it exists: until then (and again after it dissolves) the
// subscription is asked for anew every few milliseconds.
bool resubscribe = false;

void subscription_cb(const gp_vs_subscription_notification_t* n) {
  if (n->gs_subscription_type & GP_VS_SUBSCRIPTION_DISSOLVED) resubscribe = true;
  if (!(n->gs_subscription_type & GP_VS_SUBSCRIBE_MEMBERSHIP)) return;
  std::printf("members %u %lld\n", n->gs_full_membership.gs_count, now_ns());
  std::fflush(stdout);
}
void error_cb(const gp_vs_delayed_error_notification_t* n) {
  if (n->gs_request_type == GP_VS_SUBSCRIBE_REQUEST) resubscribe = true;
}

int watch(const char* group) {
  int fd = -1, rc = 1;
  for (int i = 0; i < 50 && rc; ++i) {
    rc = gp_vs_init(20, 8, &fd, error_cb);
    if (rc) usleep(100000);
  }
  if (rc) return std::printf("no group services\n"), 1;
  gp_vs_token_t tok;
  if (gp_vs_subscribe(&tok, group, GP_VS_SUBSCRIBE_ALL_MEMBERSHIP, subscription_cb) != 0)
    return std::printf("no subscription\n"), 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, resubscribe ? 5 : 1000) < 0) break;
    if ((p[0].revents & POLLIN) && gp_vs_dispatch(GP_VS_NON_BLOCKING) == 1) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    if (resubscribe && !(p[0].revents & POLLIN)) {
      resubscribe = false;
      gp_vs_unsubscribe(tok);
      if (gp_vs_subscribe(&tok, group, GP_VS_SUBSCRIBE_ALL_MEMBERSHIP, subscription_cb) != 0) break;
    }
  }
  gp_vs_quit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "round" && argc >= 3) return round(argc - 2, argv + 2);
  if (mode == "join" && argc == 3) return join(argv[2]);
  if (mode == "watch" && argc == 3) return watch(argv[2]);
  std::fprintf(stderr, "usage: drm_online_anchor round ADDR... | join GROUP | watch GROUP\n");
  return 2;
}
