// Seeds of the rig's random run, played against engines in one process: the input's first four
// bytes are the seed (the rest, if any, its number of steps). Each node is an engine; every
// message goes through the wire to the engines of the sender's side in one order, as CPG
// delivers it; probes vote at once (approve, or continue in the first phase); a killed gsd
// fails its node and comes back with its side's state; a partition fails the other side on
// each side, and the heal keeps the larger side's state and merges the other in, as gsd does.
// After every step the engines of a side hold the same groups and each state round-trips; at
// the end every probe still running is a member. A
// seed that fails here is replayed on the rig with VN_GS_SEED.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "engine.h"
#include "rig_plan.h"
#include "vn/gp_vs.h"
#include "vn/gs_wire.h"

namespace {

using namespace vn::gs;

constexpr int kNodes = 5;
const char* const kGroup = "rnd";

struct ProbeState {
  uint16_t node = 0;
  uint32_t provider = 0;
  bool cont = false, alive = true;
};

struct Model {
  std::vector<Engine> e;
  std::vector<int> side = std::vector<int>(kNodes + 1, 0);  // by node
  std::vector<ProbeState> probes;                           // client id = index + 1
  std::deque<std::pair<uint16_t, Msg>> queue;

  Model() {
    for (int i = 1; i <= kNodes; ++i) e.emplace_back(static_cast<uint16_t>(i));
  }
  Engine& at(int node) { return e[static_cast<size_t>(node - 1)]; }

  void send(uint16_t sender, const Msg& m) { queue.push_back({sender, m}); }

  // Delivers everything queued (and what the probes answer) to the sender's side.
  void run() {
    int budget = 10000;
    while (!queue.empty() && --budget > 0) {
      auto [sender, m] = queue.front();
      queue.pop_front();
      auto bytes = encode_msg(m);
      vn::Reader r(bytes.data(), bytes.size());
      Msg d;
      if (!decode_msg(r, d)) std::abort();
      for (int n = 1; n <= kNodes; ++n)
        if (side[n] == side[sender]) {
          at(n).apply(sender, d);
          answer(n);
        }
    }
    if (budget <= 0) std::abort();  // the protocols never settle
  }

  // Probes vote on what their node tells them.
  void answer(int node) {
    for (auto& o : at(node).take_outputs()) {
      if (o.note.ntype != GP_VS_N_PHASE_NOTIFICATION || o.client == 0 || o.client > probes.size()) continue;
      ProbeState& p = probes[o.client - 1];
      if (!p.alive) continue;
      Msg v;
      v.type = kMsgVote;
      v.group = kGroup;
      v.provider = p.provider;
      v.number = o.note.p.number;
      v.phase = o.note.p.phase;
      v.vote = p.cont && o.note.p.phase <= 1 ? GP_VS_VOTE_CONTINUE : GP_VS_VOTE_APPROVE;
      send(p.node, v);
    }
    at(node).take_phase_starts();
    at(node).take_traces();
  }

  // What still runs ends by its time limit, timed by each side's lowest node.
  void time_out() {
    for (int round = 0; round < 8; ++round) {
      bool any = false;
      for (int n = 1; n <= kNodes; ++n) {
        bool lowest = true;
        for (int k = 1; k < n; ++k) lowest = lowest && side[k] != side[n];
        const Group* g = at(n).group(kGroup);
        if (!lowest || !g || !g->running) continue;
        Msg t;
        t.type = kMsgTimeout;
        t.group = kGroup;
        t.number = g->running->number;
        t.phase = g->running->phase;
        send(static_cast<uint16_t>(n), t);
        any = true;
      }
      run();
      if (!any) return;
    }
  }

  // Nodes of other sides fail on each side.
  void split(int k) {
    for (int n = 1; n <= kNodes; ++n) side[n] = n <= k ? 0 : 1;
    for (int n = 1; n <= kNodes; ++n) {
      std::vector<uint16_t> gone;
      for (int o = 1; o <= kNodes; ++o)
        if (side[o] != side[n]) gone.push_back(static_cast<uint16_t>(o));
      at(n).nodes_failed(gone);
      answer(n);
    }
    run();
    time_out();
  }

  // The side with more gsds (equal: the lower lowest node) keeps its state; the other merges in.
  void heal(int k) {
    int a = k, b = kNodes - k;
    int win = a >= b ? 1 : k + 1, lose = a >= b ? k + 1 : 1;
    std::string keep = at(win).snapshot(), other = at(lose).snapshot();
    bool other_lower = lose < win;
    for (int n = 1; n <= kNodes; ++n) {
      side[n] = 0;
      Engine o(static_cast<uint16_t>(n));
      if (!at(n).restore(keep) || !o.restore(other)) std::abort();
      at(n).merge_in(o, other_lower);
    }
    for (int n = 1; n <= kNodes; ++n) answer(n);
    run();
    time_out();
  }

  void check() {
    for (int n = 1; n <= kNodes; ++n) {
      Engine copy(static_cast<uint16_t>(n));
      if (!copy.restore(at(n).snapshot()) || copy.snapshot() != at(n).snapshot()) std::abort();
      for (int k = 1; k < n; ++k)
        if (side[k] == side[n] && at(k).dump() != at(n).dump()) std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  unsigned seed = static_cast<unsigned>(data[0]) << 24 | static_cast<unsigned>(data[1]) << 16 |
                  static_cast<unsigned>(data[2]) << 8 | data[3];
  int steps = size > 4 ? 1 + data[4] % 40 : 14;
  Model m;
  int step = 0;
  for (const RigStep& st : rig_plan(seed, kNodes, steps)) {
    if (st.kind == RigStep::kJoin) {
      ProbeState p;
      p.node = static_cast<uint16_t>(st.node);
      p.provider = (static_cast<uint32_t>(st.node) << 16) | static_cast<uint32_t>(st.instance);
      p.cont = st.cont;
      m.probes.push_back(p);
      Msg j;
      j.type = kMsgPropose;
      j.kind = GP_VS_JOIN;
      j.group = kGroup;
      j.provider = p.provider;
      j.client = static_cast<uint32_t>(m.probes.size());
      j.attrs.merge = 3;  // the probe's settings: merged at a heal
      j.attrs.tl_join = 4;
      j.attrs.tl_leave = 2;
      m.send(p.node, j);
    } else if (st.kind == RigStep::kSend) {
      ProbeState& p = m.probes[static_cast<size_t>(st.probe)];
      const Group* g = m.at(p.node).group(kGroup);
      bool member = false;
      if (g)
        for (auto& mm : g->members) member = member || mm.id == p.provider;
      // gsd answers 16 at once while it knows of a protocol, 5 to a non-member.
      if (p.alive && member && !g->running && g->queue.empty()) {
        Msg s;
        s.type = kMsgPropose;
        s.kind = GP_VS_PROVIDER_MESSAGE;
        s.group = kGroup;
        s.provider = p.provider;
        s.client = static_cast<uint32_t>(st.probe + 1);
        s.phases = 2;
        s.time_limit = 4;
        s.has_msg = true;
        s.msg = "step" + std::to_string(step);
        m.send(p.node, s);
      }
    } else if (st.kind == RigStep::kKillClient) {
      ProbeState& p = m.probes[static_cast<size_t>(st.probe)];
      if (p.alive) {
        p.alive = false;
        Msg f;
        f.type = kMsgFail;
        f.list = {p.provider};
        f.groups = {kGroup};
        m.send(p.node, f);
      }
    } else if (st.kind == RigStep::kKillGsd) {
      // Its clients are gone with it; the others fail its node; it comes back empty and takes
      // the state of its peers.
      for (auto& p : m.probes)
        if (p.node == st.node) p.alive = false;
      for (int n = 1; n <= kNodes; ++n)
        if (n != st.node) {
          m.at(n).nodes_failed({static_cast<uint16_t>(st.node)});
          m.answer(n);
        }
      m.run();
      m.time_out();
      int from = st.node == 1 ? 2 : 1;
      if (!m.at(st.node).restore(m.at(from).snapshot())) std::abort();
    } else {
      m.split(st.split);
      m.check();
      m.heal(st.split);
    }
    m.run();
    m.time_out();
    m.check();
    ++step;
  }
  // Nothing is lost: every probe still running is a member.
  for (auto& p : m.probes) {
    if (!p.alive) continue;
    const Group* g = m.at(1).group(kGroup);
    bool member = false;
    if (g)
      for (auto& mm : g->members) member = member || mm.id == p.provider;
    if (!member) std::abort();
  }
  return 0;
}
