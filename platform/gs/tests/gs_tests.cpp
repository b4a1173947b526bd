// The group-services engine, wire records, notification checks and quorum value without
// corosync (several engines fed the same messages in one order stand for the nodes), and the
// library against a double of gsd.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "active_version.h"
#include "client.h"
#include "engine.h"
#include "vn/cu_sys.h"
#include "vn/cu_rsrc.h"
#include "vn/gp_vs.h"
#include "vn/gscl.h"
#include "vn/gs_wire.h"
#include "vn/vn_quorum.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace vn::gs {
namespace {

uint32_t P(uint16_t node, uint16_t inst = 16) { return (static_cast<uint32_t>(node) << 16) | inst; }

// Three nodes; every message goes to every engine in one order.
struct Domain {
  std::vector<Engine> e{Engine(1), Engine(2), Engine(3)};
  std::vector<std::vector<Output>> out{{}, {}, {}};
  void deliver(uint16_t sender, const Msg& m) {
    // Through the wire, as CPG carries it.
    auto bytes = encode_msg(m);
    Reader r(bytes.data(), bytes.size());
    Msg d;
    ASSERT_TRUE(decode_msg(r, d));
    for (size_t i = 0; i < e.size(); ++i) {
      e[i].apply(sender, d);
      for (auto& o : e[i].take_outputs()) out[i].push_back(std::move(o));
    }
  }
  void node_failed(uint16_t n) {
    for (size_t i = 0; i < e.size(); ++i) {
      if (i + 1 == n) continue;
      e[i].node_failed(n);
      for (auto& o : e[i].take_outputs()) out[i].push_back(std::move(o));
    }
  }
  void join(uint16_t node, const std::string& g, Attrs a = {}) {
    Msg m;
    m.type = kMsgPropose;
    m.kind = GP_VS_JOIN;
    m.group = g;
    m.provider = P(node);
    m.client = node;
    m.attrs = a;
    deliver(node, m);
  }
  void vote(uint16_t node, const std::string& g, uint8_t v, const std::string& msg = "", uint8_t dv = 0) {
    const Group* gr = e[node - 1].group(g);
    ASSERT_TRUE(gr && gr->running);
    Msg m;
    m.type = kMsgVote;
    m.group = g;
    m.provider = P(node);
    m.number = gr->running->number;
    m.phase = gr->running->phase;
    m.vote = v;
    m.default_vote = dv;
    m.has_msg = !msg.empty();
    m.msg = msg;
    deliver(node, m);
  }
  void send(uint16_t node, const std::string& g, uint32_t phases, const std::string& msg) {
    Msg m;
    m.type = kMsgPropose;
    m.kind = GP_VS_PROVIDER_MESSAGE;
    m.group = g;
    m.provider = P(node);
    m.client = node;
    m.phases = phases;
    m.time_limit = 10;
    m.has_msg = true;
    m.msg = msg;
    deliver(node, m);
  }
  // Joins nodes in order, all approving.
  void form(const std::string& g, std::vector<uint16_t> order, Attrs a = {}) {
    for (uint16_t n : order) {
      join(n, g, a);
      while (const Group* gr = e[0].group(g)) {
        if (!gr->running) break;
        for (uint32_t v : std::vector<uint32_t>(gr->running->voters))
          if (!gr->running->votes.count(v)) {
            vote(static_cast<uint16_t>(v >> 16), g, GP_VS_VOTE_APPROVE);
            break;
          }
      }
    }
  }
  const Note* last(int node, uint16_t type) {
    for (auto it = out[node - 1].rbegin(); it != out[node - 1].rend(); ++it)
      if (it->note.ntype == type) return &it->note;
    return nullptr;
  }
  void same_everywhere() {
    for (size_t i = 1; i < e.size(); ++i) EXPECT_EQ(e[0].dump(), e[i].dump());
  }
};

TEST(Engine, JoinOrderIsLeaderOrder) {
  Domain d;
  d.form("g", {3, 2, 1});
  const Group* g = d.e[0].group("g");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->members.size(), 3u);
  EXPECT_EQ(g->members[0].id, P(3));
  EXPECT_EQ(g->members[2].id, P(1));
  d.same_everywhere();
  // Each node heard only of its own provider's notifications.
  for (int n = 1; n <= 3; ++n)
    for (auto& o : d.out[n - 1]) EXPECT_EQ(o.client, static_cast<uint32_t>(n));
}

struct PhaseCase {
  const char* name;
  std::vector<std::pair<uint16_t, uint8_t>> votes;  // in delivery order; repeated per phase
  uint16_t outcome;                                 // approved or rejected notification
  uint32_t summary;
  uint32_t phase;
  const char* msg;
};

class Phases : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(Phases, Outcome) {
  const PhaseCase& c = GetParam();
  Domain d;
  d.form("g", {1, 2, 3});
  d.send(1, "g", 2, "m1");
  for (auto [node, v] : c.votes) {
    const Group* g = d.e[0].group("g");
    if (!g || !g->running) break;
    d.vote(node, "g", v, v == GP_VS_VOTE_REJECT ? "r" + std::to_string(node) : v == GP_VS_VOTE_CONTINUE ? "c" + std::to_string(node) : "");
  }
  for (int n = 1; n <= 3; ++n) {
    const Note* note = d.last(n, c.outcome);
    ASSERT_TRUE(note) << c.name << " node " << n;
    EXPECT_EQ(note->summary, c.summary);
    EXPECT_EQ(note->p.phase, c.phase);
    EXPECT_EQ(note->p.msg, c.msg);
  }
  d.same_everywhere();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Phases,
    ::testing::Values(PhaseCase{"approve", {{1, 1}, {2, 1}, {3, 1}}, GP_VS_APPROVED_NOTIFICATION, 1, 1, "m1"},
                      // The last continue's message rides into phase 2.
                      PhaseCase{"continue", {{1, 2}, {2, 2}, {3, 1}, {1, 1}, {2, 1}, {3, 1}},
                                GP_VS_APPROVED_NOTIFICATION, 1, 2, "c2"},
                      // The first reject's message wins.
                      PhaseCase{"reject", {{3, 3}, {2, 3}, {1, 1}}, GP_VS_REJECTED_NOTIFICATION, 2, 1, "r3"}),
    [](const auto& i) { return std::string(i.param.name); });

// The message bit of a phase says a message came with it: the proposal's in phase 1, a continue
// vote's in the phase after that vote, none in a phase whose votes brought none; the outcome
// names the protocol's message.
TEST(Engine, MessageBitOnlyInAPhaseAMessageCameWith) {
  Domain d;
  d.form("g", {1, 2});
  d.send(1, "g", 3, "m1");
  auto phase = [&](uint32_t k) {
    const Note* n = d.last(2, GP_VS_N_PHASE_NOTIFICATION);
    EXPECT_TRUE(n && n->p.phase == k);
    return n ? n->p.changed & GP_VS_UPDATED_PROVIDER_MESSAGE : 0u;
  };
  EXPECT_TRUE(phase(1));
  d.vote(1, "g", GP_VS_VOTE_CONTINUE);
  d.vote(2, "g", GP_VS_VOTE_CONTINUE);
  EXPECT_FALSE(phase(2));
  d.vote(1, "g", GP_VS_VOTE_CONTINUE, "c1");
  d.vote(2, "g", GP_VS_VOTE_APPROVE);
  EXPECT_TRUE(phase(3));
  EXPECT_EQ(d.last(2, GP_VS_N_PHASE_NOTIFICATION)->p.msg, "c1");
  d.vote(1, "g", GP_VS_VOTE_APPROVE);
  d.vote(2, "g", GP_VS_VOTE_APPROVE);
  // The outcome still names the message.
  const Note* a = d.last(2, GP_VS_APPROVED_NOTIFICATION);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->p.changed & GP_VS_UPDATED_PROVIDER_MESSAGE);
  EXPECT_EQ(a->p.msg, "c1");
  d.same_everywhere();
}

TEST(Engine, OnePhaseNeedsNoVotes) {
  Domain d;
  d.form("g", {1, 2});
  d.send(2, "g", 1, "hello");
  const Note* n = d.last(1, GP_VS_APPROVED_NOTIFICATION);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->p.type, static_cast<uint32_t>(GP_VS_PROVIDER_MESSAGE));
  EXPECT_EQ(n->p.msg, "hello");
  EXPECT_EQ(d.last(1, GP_VS_N_PHASE_NOTIFICATION)->p.type, static_cast<uint32_t>(GP_VS_JOIN));
}

TEST(Engine, CollisionAndDuplicateAreDelayedErrors) {
  Domain d;
  d.form("g", {1, 2});
  d.send(1, "g", 2, "a");
  d.send(2, "g", 2, "b");
  const Note* e = d.last(2, GP_VS_DELAYED_ERROR_NOTIFICATION);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rc, static_cast<uint32_t>(GP_VS_COLLIDE));
  d.join(1, "g");
  e = d.last(1, GP_VS_DELAYED_ERROR_NOTIFICATION);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rc, static_cast<uint32_t>(GP_VS_DUPLICATE_INSTANCE_NUMBER));
}

TEST(Engine, TimeoutGivesDefaultsAndFailedVoterItsDefault) {
  Domain d;
  d.form("g", {1, 2, 3});
  d.send(1, "g", 2, "a");
  d.vote(1, "g", GP_VS_VOTE_APPROVE);
  d.vote(2, "g", GP_VS_VOTE_APPROVE);
  Msg t;
  t.type = kMsgTimeout;
  t.group = "g";
  t.number = d.e[0].group("g")->running->number;
  t.phase = 1;
  d.deliver(1, t);
  const Note* r = d.last(1, GP_VS_REJECTED_NOTIFICATION);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, static_cast<uint32_t>(GP_VS_DEFAULT_REJECT | GP_VS_TIME_LIMIT_EXCEEDED));
  // The trace names the voter that kept the phase open.
  std::string traced;
  for (const std::string& l : d.e[0].take_traces()) traced += l + "\n";
  EXPECT_NE(traced.find("phase 1 timed out; no vote from 0x30010\n"), std::string::npos) << traced;
  // A voter that fails mid-phase votes its default at its failure: 8 without 16; then the
  // failure leave follows, proposed by group services, with one reason per departed member.
  d.send(1, "g", 2, "b");
  d.vote(1, "g", GP_VS_VOTE_APPROVE);
  d.vote(2, "g", GP_VS_VOTE_APPROVE);
  d.node_failed(3);
  r = d.last(1, GP_VS_REJECTED_NOTIFICATION);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->p.msg, "b");
  EXPECT_EQ(r->summary, static_cast<uint32_t>(GP_VS_DEFAULT_REJECT));
  const Note* f = d.last(1, GP_VS_N_PHASE_NOTIFICATION);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->p.type, static_cast<uint32_t>(GP_VS_FAILURE_LEAVE));
  EXPECT_EQ(f->p.proposed_by, kGsProvider);
  EXPECT_EQ(f->p.changing, std::vector<uint32_t>{P(3)});
  EXPECT_EQ(f->p.reasons, std::vector<uint32_t>{kLeaveNodeFailed});
}

TEST(Engine, GsdsLeavingTogetherFailInOneProtocol) {
  Domain d;
  d.form("g", {3, 2, 1});
  d.e[0].nodes_failed({2, 3});
  auto out = d.e[0].take_outputs();
  ASSERT_FALSE(out.empty());
  const Note& n = out.back().note;
  EXPECT_EQ(n.ntype, GP_VS_N_PHASE_NOTIFICATION);
  EXPECT_EQ(n.p.type, static_cast<uint32_t>(GP_VS_FAILURE_LEAVE));
  EXPECT_EQ(n.p.changing, (std::vector<uint32_t>{P(3), P(2)}));
  EXPECT_EQ(n.p.reasons, (std::vector<uint32_t>{kLeaveNodeFailed, kLeaveNodeFailed}));
}

TEST(Engine, VotesOfOthersAndStaleVotesAreDropped) {
  Domain d;
  d.form("g", {1, 2});
  d.send(1, "g", 2, "a");
  Msg m;
  m.type = kMsgVote;
  m.group = "g";
  m.provider = P(2);  // node 1 cannot vote for node 2's provider
  m.number = d.e[0].group("g")->running->number;
  m.phase = 1;
  m.vote = GP_VS_VOTE_REJECT;
  d.deliver(1, m);
  EXPECT_TRUE(d.e[0].group("g")->running->votes.empty());
  m.provider = P(2);
  m.phase = 7;
  d.deliver(2, m);
  EXPECT_TRUE(d.e[0].group("g")->running->votes.empty());
}

// A healed partition: the other side's group had a failure leave under way (node 3's provider)
// and a join queued behind it (a second provider of node 2). Neither may be lost at the merge:
// the failed provider does not come in as a joiner, which would never vote, and the queued
// joiner is answered, whether this side has the group or not.
struct MergeCase {
  const char* name;
  bool here;                          // this side has the group
  uint32_t running;                   // the protocol that runs after the merge
  std::vector<uint32_t> changing;     // its providers
  std::vector<uint32_t> queued;       // what waits behind it
};
class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, KeepsTheOtherSidesUndecidedChanges) {
  const MergeCase& c = GetParam();
  Attrs a;
  a.merge = 3;
  Domain other;
  other.form("g", {2, 3}, a);
  Msg f;
  f.type = kMsgFail;
  f.list = {P(3)};
  f.groups = {"g"};
  other.deliver(3, f);
  Msg j;
  j.type = kMsgPropose;
  j.kind = GP_VS_JOIN;
  j.group = "g";
  j.provider = P(2, 17);
  j.client = 9;
  j.attrs = a;
  other.deliver(2, j);
  const Group* og = other.e[1].group("g");
  ASSERT_TRUE(og && og->running);
  ASSERT_EQ(og->running->type, static_cast<uint32_t>(GP_VS_FAILURE_LEAVE));
  ASSERT_EQ(og->queue.size(), 1u);
  Domain mine;
  if (c.here) mine.form("g", {1}, a);
  Engine& e = mine.e[0];
  e.take_outputs();
  e.merge_in(other.e[1], false);
  const Group* g = e.group("g");
  ASSERT_TRUE(g && g->running);
  EXPECT_EQ(g->running->type, c.running);
  std::vector<uint32_t> changing, queued;
  for (auto& m : g->running->changing) changing.push_back(m.id);
  for (auto& q : g->queue) queued.push_back(q.who.id);
  EXPECT_EQ(changing, c.changing);
  EXPECT_EQ(queued, c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Merging,
    ::testing::Values(MergeCase{"both_sides", true, GP_VS_JOIN, {P(2), P(2, 17)}, {}},
                      MergeCase{"other_side_only", false, GP_VS_FAILURE_LEAVE, {P(3)}, {P(2, 17)}}),
    [](const auto& i) { return std::string(i.param.name); });

// Preferred group leaders: join order holds, but when the leader goes, and at the first
// outcome after the preferred nodes changed, the first member on a preferred node leads.
struct PrefCase {
  const char* name;
  std::vector<uint16_t> order;      // join order
  std::vector<uint32_t> preferred;  // node numbers, delivered after the joins
  std::vector<std::string> events;  // "send", "goodbye N", "join N"
  std::vector<uint16_t> expect;     // nodes of the members, position 0 first
};

class Preferred : public ::testing::TestWithParam<PrefCase> {};

TEST_P(Preferred, Leader) {
  const PrefCase& c = GetParam();
  Domain d;
  d.form("g", c.order);
  Msg pm;
  pm.type = kMsgPrefer;
  pm.list = c.preferred;
  d.deliver(1, pm);
  auto settle = [&] {
    while (const Group* gr = d.e[0].group("g")) {
      if (!gr->running) break;
      for (uint32_t v : std::vector<uint32_t>(gr->running->voters))
        if (!gr->running->votes.count(v)) {
          d.vote(static_cast<uint16_t>(v >> 16), "g", GP_VS_VOTE_APPROVE);
          break;
        }
    }
  };
  for (const std::string& ev : c.events) {
    if (ev == "send") {
      d.send(c.order.front(), "g", 1, "x");
    } else if (ev.rfind("goodbye ", 0) == 0) {
      Msg m;
      m.type = kMsgPropose;
      m.kind = GP_VS_LEAVE;
      m.group = "g";
      m.provider = P(static_cast<uint16_t>(std::stoi(ev.substr(8))));
      d.deliver(static_cast<uint16_t>(m.provider >> 16), m);
    } else {
      d.join(static_cast<uint16_t>(std::stoi(ev.substr(5))), "g");
    }
    settle();
  }
  const Group* g = d.e[0].group("g");
  ASSERT_TRUE(g);
  std::vector<uint16_t> got;
  for (auto& m : g->members) got.push_back(static_cast<uint16_t>(m.id >> 16));
  EXPECT_EQ(got, c.expect);
  d.same_everywhere();
  // The members heard the order they now have.
  const Note* n = d.last(c.expect.front(), GP_VS_APPROVED_NOTIFICATION);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->p.current.front(), P(c.expect.front()));
  // The preference travels with the state.
  Engine copy(9);
  ASSERT_TRUE(copy.restore(d.e[0].snapshot()));
  EXPECT_EQ(copy.preferred(), d.e[0].preferred());
  EXPECT_EQ(copy.snapshot(), d.e[0].snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Preferred,
    ::testing::Values(PrefCase{"moves_at_the_next_outcome", {3, 2, 1}, {1}, {"send"}, {1, 3, 2}},
                      PrefCase{"preferred_leader_stays", {3, 2, 1}, {3, 1}, {"send"}, {3, 2, 1}},
                      PrefCase{"leader_goes_to_first_preferred", {3, 2, 1}, {3, 1}, {"send", "goodbye 3"}, {1, 2}},
                      PrefCase{"joiner_does_not_take_over", {3, 2}, {1}, {"send", "join 1"}, {3, 2, 1}},
                      PrefCase{"none_preferred_is_join_order", {3, 2, 1}, {}, {"goodbye 3"}, {2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, SnapshotRestoresTheSameState) {
  Domain d;
  d.form("g", {2, 1, 3});
  d.send(1, "g", 2, "x");
  d.vote(2, "g", GP_VS_VOTE_CONTINUE, "", GP_VS_VOTE_APPROVE);
  Engine fresh(3);
  ASSERT_TRUE(fresh.restore(d.e[0].snapshot()));
  EXPECT_EQ(fresh.dump(), d.e[0].dump());
  EXPECT_EQ(fresh.snapshot(), d.e[0].snapshot());
  std::string s = d.e[0].snapshot();
  for (size_t cut = 0; cut < s.size(); cut += 7) {
    Engine e(3);
    EXPECT_FALSE(e.restore(s.substr(0, cut))) << cut;
  }
}

// The library checks each notification against the client's own group and requests.
struct CheckCase {
  const char* name;
  int state;  // target state
  uint16_t ntype;
  uint32_t ptype, proposed_by;
  std::vector<uint32_t> current, changing, reasons;
  std::string group;
  bool ok;
};

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, Delivered) {
  const CheckCase& c = GetParam();
  Target t;
  t.group = "kvq_peers";
  t.provider = true;
  t.state = c.state;
  t.id = P(1);
  Note n;
  n.ntype = c.ntype;
  n.group = c.group;
  n.p.type = c.ptype;
  n.p.proposed_by = c.proposed_by;
  n.p.current = c.current;
  n.p.changing = c.changing;
  n.p.reasons = c.reasons;
  EXPECT_EQ(check_note(t, n).empty(), c.ok) << check_note(t, n);
}

INSTANTIATE_TEST_SUITE_P(
    Client, Checks,
    ::testing::Values(
        CheckCase{"own_join", 1, GP_VS_APPROVED_NOTIFICATION, GP_VS_JOIN, P(1), {P(2), P(1)}, {P(1)}, {}, "kvq_peers", true},
        CheckCase{"other_join_while_joining", 1, GP_VS_APPROVED_NOTIFICATION, GP_VS_JOIN, P(3), {P(2), P(3)}, {P(3)}, {},
                  "kvq_peers", false},
        CheckCase{"other_group", 2, GP_VS_N_PHASE_NOTIFICATION, GP_VS_JOIN, P(3), {P(1)}, {P(3)}, {}, "other", false},
        CheckCase{"failure_by_gs", 2, GP_VS_APPROVED_NOTIFICATION, GP_VS_FAILURE_LEAVE, kGsProvider, {P(1)}, {P(2)},
                  {2}, "kvq_peers", true},
        CheckCase{"failure_not_by_gs", 2, GP_VS_APPROVED_NOTIFICATION, GP_VS_FAILURE_LEAVE, P(2), {P(1)}, {P(2)}, {2},
                  "kvq_peers", false},
        CheckCase{"reasons_count_differs", 2, GP_VS_APPROVED_NOTIFICATION, GP_VS_FAILURE_LEAVE, kGsProvider, {P(1)},
                  {P(2), P(3)}, {2}, "kvq_peers", false},
        CheckCase{"unknown_type", 2, GP_VS_N_PHASE_NOTIFICATION, 9, P(2), {P(1)}, {P(2)}, {}, "kvq_peers", false},
        CheckCase{"empty_join", 2, GP_VS_N_PHASE_NOTIFICATION, GP_VS_JOIN, P(2), {P(1)}, {}, {}, "kvq_peers", false},
        CheckCase{"subscription_to_provider", 2, GP_VS_SUBSCRIPTION_NOTIFICATION, 0, 0, {}, {}, {}, "kvq_peers", false}),
    [](const auto& i) { return std::string(i.param.name); });

// Which of the process's targets a notification goes to: a provider joining again after a
// rejection or a goodbye hears its own protocols, not the idle target of the first join.
struct RouteCase {
  const char* name;
  std::vector<std::tuple<bool, int, bool>> targets;  // provider, state, requested (tokens 1, 2, ...)
  uint16_t ntype;
  std::string group;
  int token;  // expected, -1 none
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, Target) {
  const RouteCase& c = GetParam();
  std::map<int, Target> targets;
  int tok = 0;
  for (auto& [provider, state, requested] : c.targets) {
    Target t;
    t.token = ++tok;
    t.group = "kvq_peers";
    t.provider = provider;
    t.state = state;
    t.requested = requested;
    t.id = P(1);
    targets[tok] = t;
  }
  Note n;
  n.ntype = c.ntype;
  n.group = c.group;
  n.p.type = GP_VS_JOIN;
  n.p.changing = {P(1)};
  Target* t = target_for(targets, n);
  EXPECT_EQ(t ? t->token : -1, c.token);
}

INSTANTIATE_TEST_SUITE_P(
    Client, Routes,
    ::testing::Values(
        RouteCase{"join_again_after_rejection", {{true, 0, false}, {true, 1, true}}, GP_VS_N_PHASE_NOTIFICATION, "kvq_peers", 2},
        RouteCase{"join_again_after_goodbye", {{true, 0, false}, {true, 2, false}}, GP_VS_APPROVED_NOTIFICATION, "kvq_peers", 2},
        RouteCase{"rejection_before_the_new_join", {{true, 1, true}, {true, 1, true}}, GP_VS_REJECTED_NOTIFICATION, "kvq_peers", 1},
        RouteCase{"subscriber_beside_provider", {{false, 4, false}, {true, 2, false}}, GP_VS_SUBSCRIPTION_NOTIFICATION, "kvq_peers", 1},
        RouteCase{"provider_beside_subscriber", {{false, 4, false}, {true, 2, false}}, GP_VS_N_PHASE_NOTIFICATION, "kvq_peers", 2},
        RouteCase{"error_to_the_requester", {{true, 2, false}, {false, 3, true}}, GP_VS_DELAYED_ERROR_NOTIFICATION, "kvq_peers", 2},
        RouteCase{"error_to_the_rejoining_provider", {{true, 0, false}, {true, 1, true}}, GP_VS_DELAYED_ERROR_NOTIFICATION, "kvq_peers", 2},
        RouteCase{"no_target_of_the_group", {{true, 2, false}}, GP_VS_N_PHASE_NOTIFICATION, "other", -1}),
    [](const auto& i) { return std::string(i.param.name); });

// A notification of a join protocol of provider P(1).
Note nphase_of(const std::string& group, uint32_t number, uint16_t ntype = GP_VS_N_PHASE_NOTIFICATION,
               std::vector<uint32_t> current = {}) {
  Note n;
  n.ntype = ntype;
  n.group = group;
  n.p.type = GP_VS_JOIN;
  n.p.number = number;
  n.p.phase = 1;
  n.p.proposed_by = P(1);
  n.p.changing = {P(1)};
  n.p.current = std::move(current);
  return n;
}

// A group-services double on the run root's socket: it answers set-up and join, and sends the
// join's n-phase notification in the same write as the join's reply, so the library reads
// both while it waits for the reply.
class FakeGsd {
 public:
  // The notifications sent with the reply to the k-th join (from 0); by default its n-phase.
  using Script = std::function<std::vector<Note>(int k, const Request& join)>;
  explicit FakeGsd(Script script = nullptr) : script_(std::move(script)) {
    dir_ = root_.make("vngs-");
    std::filesystem::create_directories(dir_ + "/var/vn/run/gs");
    std::string path = dir_ + kSocketPath;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0;
    if (ok_) server_ = std::thread([this] { serve(); });
  }
  ~FakeGsd() {
    if (server_.joinable()) server_.join();
    if (listen_ >= 0) close(listen_);
  }
  bool ok() const { return ok_; }

 private:
  static void put(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& body) {
    Writer w;
    w.u32(static_cast<uint32_t>(body.size() + 2)).u16(type).bytes(body.data(), body.size());
    auto v = w.take();
    out.insert(out.end(), v.begin(), v.end());
  }
  void serve() {
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::vector<uint8_t> in;
    uint8_t buf[4096];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
      in.insert(in.end(), buf, buf + n);
      while (true) {
        Reader r(in.data(), in.size());
        uint32_t len;
        Reader body;
        if (!r.u32(len) || !r.sub(len, body)) break;
        Request q;
        bool parsed = decode_request(body, q);
        in.erase(in.begin(), in.begin() + 4 + len);
        if (!parsed) continue;
        std::vector<uint8_t> out;
        Reply rep;
        rep.id = q.id;
        if (q.type == kHello) {
          rep.a = 1;
          rep.b = 0x03010000;
          put(out, kReply, encode_reply(rep));
        } else if (q.type == kJoin) {
          rep.a = P(1);
          put(out, kReply, encode_reply(rep));
          for (const Note& n : script_ ? script_(joins_++, q) : std::vector<Note>{nphase_of(q.group, 1)})
            put(out, kNote, encode_note(n));
        } else {
          continue;
        }
        if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
      }
    }
    close(c);
  }
  Script script_;
  int joins_ = 0;
  vn_test::RunRoot root_;
  std::string dir_;
  int listen_ = -1;
  bool ok_ = false;
  std::thread server_;
};

int nphases_seen = 0;
void count_nphase(const gp_vs_n_phase_notification_t*) { ++nphases_seen; }

TEST(Client, NotificationReadWithAReplyKeepsTheDescriptorReadable) {
  FakeGsd gsd;
  ASSERT_TRUE(gsd.ok());
  int fd = -1;
  ASSERT_EQ(gp_vs_setup(20, 8, &fd, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
  gp_vs_group_attributes_t attrs{0, 44, 0, 3, 2, 1, 3, 3, 60, 30, "g_readahead", nullptr};
  gp_vs_join_request_t rq{&attrs, 16, "g_readahead", count_nphase, nullptr, nullptr, nullptr, nullptr};
  gp_vs_token_t tok = -1;
  ASSERT_EQ(gp_vs_join(&tok, &rq), 0);
  // The caller's loop waits on the descriptor: the notification already read must show there.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(gp_vs_dispatch(GP_VS_NON_BLOCKING), 0);
  EXPECT_EQ(nphases_seen, 1);
  // Nothing else waits: the descriptor is quiet again.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  gp_vs_quit();
}

// A member whose side of a merge is refused (a rejected join naming it among the joiners) is
// outside the group: its next join on the connection is a new target that hears its own
// protocols, as after a rejected join of its own.
int approvals_seen = 0;
void count_approved(const gp_vs_approved_notification_t*) { ++approvals_seen; }

TEST(Client, MemberRefusedAtAMergeJoinsAgain) {
  FakeGsd gsd([](int k, const Request& q) {
    if (k == 0)  // approved, then refused as the other side of a merge (the kept side is P(2))
      return std::vector<Note>{nphase_of(q.group, 1, GP_VS_APPROVED_NOTIFICATION, {P(1)}),
                               nphase_of(q.group, 2, GP_VS_REJECTED_NOTIFICATION, {P(2)})};
    return std::vector<Note>{nphase_of(q.group, 3, GP_VS_APPROVED_NOTIFICATION, {P(2), P(1)})};
  });
  ASSERT_TRUE(gsd.ok());
  int fd = -1;
  ASSERT_EQ(gp_vs_setup(20, 8, &fd, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
  gp_vs_group_attributes_t attrs{0, 44, 0, 3, 2, 1, 3, 3, 60, 30, "g_merge", nullptr};
  gp_vs_join_request_t rq{&attrs, 16, "g_merge", nullptr, count_approved, nullptr, nullptr, nullptr};
  gp_vs_token_t first = -1, second = -1;
  ASSERT_EQ(gp_vs_join(&first, &rq), 0);
  EXPECT_EQ(gp_vs_dispatch(GP_VS_NON_BLOCKING), 0);
  EXPECT_EQ(approvals_seen, 1);
  uint32_t count = 0;
  EXPECT_EQ(gp_vs_get_membership(first, nullptr, &count), GP_VS_NOT_A_MEMBER) << "refused: no longer a member";
  ASSERT_EQ(gp_vs_join(&second, &rq), 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(gp_vs_dispatch(GP_VS_NON_BLOCKING), 0);
  EXPECT_EQ(approvals_seen, 2) << "the new join's approval reached the new target";
  EXPECT_EQ(gp_vs_get_membership(second, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  gp_vs_quit();
}

// gsd sends a join's first n-phase notification right after the join's reply: a dispatch
// thread that reads them together must already know the joiner's identity, or it drops the
// joiner's own join ("not its own join"), the joiner never votes and gsd ends the protocol at
// its time limit. Through the C calls and through the classes, a reader waiting in its read
// at each join.
std::atomic<int> joins_heard{0};
void count_join(const gp_vs_n_phase_notification_t*) { ++joins_heard; }

class CountingProvider : public vorn_gscl_V1::GSProvider {
 public:
  using GSProvider::GSProvider;
  void nPhaseCb(const gp_vs_n_phase_notification_t* n) override { count_join(n); }
};

TEST(Client, OwnJoinHeardByAThreadReadingItsReply) {
  constexpr int kJoins = 12;
  for (bool classes : {false, true}) {
    SCOPED_TRACE(classes ? "classes" : "C calls");
    FakeGsd gsd;
    ASSERT_TRUE(gsd.ok());
    joins_heard = 0;
    vorn_gscl_V3::GSController controller(0x30014);
    int fd = -1;
    if (classes)
      ASSERT_EQ(controller.initialize(), 0);
    else
      ASSERT_EQ(gp_vs_setup(20, kJoins, &fd, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    std::thread reader([&] {
      while ((classes ? controller.dispatch(GP_VS_BLOCKING) : gp_vs_dispatch(GP_VS_BLOCKING)) == 0) {
      }
    });
    std::vector<std::unique_ptr<CountingProvider>> providers;
    for (int i = 0; i < kJoins; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is in its read
      const std::string name = "g_race" + std::to_string(i);
      gp_vs_group_attributes_t attrs{0, 44, 0, 3, 2, 1, 3, 3, 60, 30, name.c_str(), nullptr};
      if (classes) {
        providers.push_back(std::make_unique<CountingProvider>(name.c_str(), 16, nullptr));
        providers.back()->setGroupAttributes(attrs);
        ASSERT_EQ(providers.back()->joinGroup(), 0);
      } else {
        gp_vs_join_request_t rq{&attrs, 16, name.c_str(), count_join, nullptr, nullptr, nullptr, nullptr};
        gp_vs_token_t tok = -1;
        ASSERT_EQ(gp_vs_join(&tok, &rq), 0);
      }
    }
    for (int i = 0; i < 100 && joins_heard < kJoins; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(joins_heard, kJoins) << "every joiner hears its own join";
    if (classes)
      controller.quit();
    else
      gp_vs_quit();
    reader.join();
  }
}

TEST(Wire, RecordsRoundTripAndTruncationsFail) {
  Note n;
  n.ntype = GP_VS_APPROVED_NOTIFICATION;
  n.group = "kvq_peers";
  n.summary = 1;
  n.p.type = GP_VS_JOIN;
  n.p.current = {P(1), P(2)};
  n.p.changing = {P(2)};
  n.p.has_prop = true;
  n.p.prop_state = std::string(41, 'v');
  auto b = encode_note(n);
  Reader r(b.data(), b.size());
  Note back;
  ASSERT_TRUE(decode_note(r, back));
  EXPECT_EQ(back, n);
  for (size_t k = 0; k < b.size(); ++k) {
    Reader t(b.data(), k);
    Note x;
    EXPECT_FALSE(decode_note(t, x)) << k;
  }
  Request q;
  q.type = kVote;
  q.id = 7;
  q.group = "g";
  q.vote = 1;
  q.has_msg = true;
  q.msg = std::string(kMaxMessage + 1, 'm');  // one byte past the limit
  auto qb = encode_request(q);
  Reader qr(qb.data(), qb.size());
  Request qx;
  EXPECT_FALSE(decode_request(qr, qx));
}

struct QCase {
  const char* name;
  std::string bytes;
  int valid;
};

std::string qv(uint32_t state, int32_t owner, const char* magic = "VNQG", uint32_t version = 1) {
  Writer w;
  w.str(std::string(magic, 4)).u32(version).u32(state).i32(owner).zeros(16);
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

class Quorum : public ::testing::TestWithParam<QCase> {};

TEST_P(Quorum, Valid) {
  const QCase& c = GetParam();
  EXPECT_EQ(VNQM_valid_group_state_value(c.bytes.data(), c.bytes.size()), c.valid);
  vn_quorum_group_state_value v;
  EXPECT_EQ(VNQM_convert_to_readable_group_state(c.bytes.data(), c.bytes.size(), &v), c.valid ? 0 : -1);
}

INSTANTIATE_TEST_SUITE_P(Values, Quorum,
                         ::testing::Values(QCase{"has_quorum", qv(0, 1), 1}, QCase{"pending", qv(1, -1), 1},
                                           QCase{"no_quorum", qv(2, -1), 1}, QCase{"owner_without_quorum", qv(2, 3), 0},
                                           QCase{"quorum_without_owner", qv(0, -1), 0}, QCase{"state_3", qv(3, -1), 0},
                                           QCase{"magic", qv(0, 1, "VNQX"), 0}, QCase{"version", qv(0, 1, "VNQG", 2), 0},
                                           QCase{"short", qv(0, 1).substr(0, 31), 0}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Quorum, ReadableForm) {
  std::string b = qv(0, 3);
  vn_quorum_group_state_value v;
  ASSERT_EQ(VNQM_convert_to_readable_group_state(b.data(), b.size(), &v), 0);
  EXPECT_EQ(std::memcmp(v.fixedhdr, "VNQG", 4), 0);
  EXPECT_EQ(v.version, 1u);
  EXPECT_EQ(v.quorumstate, VNQM_HAS_QUORUM);
  EXPECT_EQ(v.ownernode, 3);
}

// The active version: its text, request 783 against it, and what a new domain starts with.
struct VersionText {
  const char* text;
  std::optional<uint32_t> packed;
};

class VersionTexts : public ::testing::TestWithParam<VersionText> {};

TEST_P(VersionTexts, Parse) {
  EXPECT_EQ(parse_vrmf(GetParam().text), GetParam().packed) << GetParam().text;
  if (GetParam().packed) {
    EXPECT_EQ(parse_vrmf(vrmf_text(*GetParam().packed)), GetParam().packed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionTexts,
    ::testing::Values(VersionText{CU_VORN_CODE_VERSION, 0x02050000}, VersionText{"2.4.5.0", 0x02040500},
                      VersionText{"2.3.1.10", 0x0203010a}, VersionText{"255.255.255.255", 0xffffffff},
                      VersionText{"0.0.0.0", 0}, VersionText{"2.05.0.0", 0x02050000}, VersionText{"2.4.5", std::nullopt},
                      VersionText{"2.4.5.0.1", std::nullopt}, VersionText{"2.4.256.0", std::nullopt},
                      VersionText{"2.4.0005.0", std::nullopt}, VersionText{"2..5.0", std::nullopt},
                      VersionText{"2.4.5.0 ", std::nullopt}, VersionText{" 2.4.5.0", std::nullopt},
                      VersionText{"2.4.-5.0", std::nullopt}, VersionText{"", std::nullopt}));

struct CompleteCase {
  const char* name;
  const char* text;
  uint32_t active;
  uint16_t rc;
  bool send;
  const char* say;
};

class Completes : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(Completes, Request) {
  const CompleteCase& c = GetParam();
  Completion got = complete_request(c.text, c.active);
  EXPECT_EQ(got.rc, c.rc);
  EXPECT_EQ(got.send, c.send);
  EXPECT_EQ(got.say, c.say);
  EXPECT_LE(got.say.size(), 64u);
  if (c.send) {
    EXPECT_EQ(got.version, parse_vrmf(std::string(c.text).substr(9)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Completes,
    ::testing::Values(
        CompleteCase{"higher", "complete 2.5.0.0", 0x02040500, 0, true, ""},
        CompleteCase{"higher_release", "complete 3.0.0.0", 0x02ffffff, 0, true, ""},
        CompleteCase{"higher_fix", "complete 2.4.5.1", 0x02040500, 0, true, ""},
        CompleteCase{"same", "complete 2.5.0.0", 0x02050000, 0, false, "2.5.0.0 is the active version already"},
        CompleteCase{"lower", "complete 2.4.5.0", 0x02050000, kCompleteBelowActive, false,
                     "2.4.5.0 is below the active version 2.5.0.0"},
        CompleteCase{"lowest_below_highest", "complete 0.0.0.0", 0xffffffff, kCompleteBelowActive, false,
                     "0.0.0.0 is below the active version 255.255.255.255"},
        CompleteCase{"no_word", "2.5.0.0", 0x02040500, kCompleteMalformed, false, "expected \"complete V.R.M.F\""},
        CompleteCase{"other_word", "finished", 0x02040500, kCompleteMalformed, false, "expected \"complete V.R.M.F\""},
        CompleteCase{"trailing", "complete 2.5.0.0x", 0x02040500, kCompleteMalformed, false,
                     "expected \"complete V.R.M.F\""},
        CompleteCase{"field_too_big", "complete 2.5.0.256", 0x02040500, kCompleteMalformed, false,
                     "expected \"complete V.R.M.F\""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ActiveVersion, NewDomainTakesTheLowestStart) {
  uint32_t own = 0x02050000;
  EXPECT_EQ(formation_version(own, {}), own);
  EXPECT_EQ(formation_version(own, {start_blob(own), start_blob(0x02040500), start_blob(0x02060000)}), 0x02040500u);
  // A SYNC without a start version (empty, or not four bytes) counts for nothing.
  std::string longer = start_blob(0x01000000) + "x";
  EXPECT_EQ(formation_version(own, {"", "\x01", longer, start_blob(0x02060000)}), own);
}

// gsd serves a domain whose identifier has the configuration daemon's form and no other.
TEST(Gsd, DomainIdentifierForm) {
  vn_test::RunRoot root("gsdid");
  vn_resource_handle_t rh{};
  rh.id[0] = 0x1a2b3c4d;
  rh.id[1] = 2;
  rh.id[2] = 0x80000001;
  rh.id[3] = 7;
  char id[CU_RSRC_ID_STRING_LEN + 1];
  ASSERT_EQ(cu_rsrc_id_to_string_1(&rh, id, sizeof id), 0);
  const std::string good = id;
  std::string dash = good;
  dash[5] = '-';
  const std::string gsd = vn_e2e::bin("gsd");
  for (const std::string& bad : {good + "0", good.substr(1), dash, std::string("IW"), std::string("rig_1")}) {
    vn_e2e::Cmd r = vn_e2e::sh("timeout 10 " + gsd + " -d '" + bad + "'");
    EXPECT_EQ(r.code, 1) << bad << ": " << r.out;
    EXPECT_NE(r.out.find("malformed domain id"), std::string::npos) << bad << ": " << r.out;
  }
  // Taken: whatever follows (no engine here), the identifier is not what stops it.
  vn_e2e::Cmd r = vn_e2e::sh("timeout -k 1 2 " + gsd + " -d " + good);
  EXPECT_EQ(r.out.find("malformed domain id"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vn::gs
