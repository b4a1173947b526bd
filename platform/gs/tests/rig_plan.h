// The seeded random run of group services: the actions one seed gives, for the rig (real
// corosync and gsds in namespaces) and for a fuzz target that plays the same actions against
// the engine in one process. A seed the fuzzer finds wrong is replayed on the rig with
// VN_GS_SEED.
#ifndef VN_GS_RIG_PLAN_H
#define VN_GS_RIG_PLAN_H

#include <random>
#include <vector>

namespace vn::gs {

struct RigStep {
  enum Kind { kJoin, kSend, kKillClient, kKillGsd, kPartition } kind = kJoin;
  int node = 1;       // join: the probe's node; kill of gsd: its node
  bool cont = false;  // join: the probe votes continue in the first phase
  int instance = 0;   // join: the provider's instance
  int probe = 0;      // send, kill of a client: index among the probes joined so far
  int split = 0;      // partition: nodes 1..split against the rest, then heal
};

// `steps` actions on `nodes` nodes (at least 2). The first three are joins.
inline std::vector<RigStep> rig_plan(unsigned seed, int nodes, int steps = 14) {
  std::mt19937 rnd(seed);
  std::vector<RigStep> out;
  int probes = 0;
  for (int step = 0; step < steps; ++step) {
    int action = static_cast<int>(rnd() % 6);
    if (probes < 3) action = 0;
    RigStep s;
    s.node = 1 + static_cast<int>(rnd() % nodes);
    if (action <= 1) {
      s.kind = RigStep::kJoin;
      s.cont = rnd() % 2;
      s.instance = 16 + step;
      ++probes;
    } else if (action == 2) {
      s.kind = RigStep::kSend;
      s.probe = static_cast<int>(rnd() % probes);
    } else if (action == 3) {
      s.kind = RigStep::kKillClient;
      s.probe = static_cast<int>(rnd() % probes);
    } else if (action == 4) {
      s.kind = RigStep::kKillGsd;
    } else {
      s.kind = RigStep::kPartition;
      s.split = 1 + static_cast<int>(rnd() % (nodes - 1));
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace vn::gs

#endif
