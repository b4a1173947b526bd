/*
 * Keeps the groups and runs their votes as a state machine driven by the messages given to apply.
 * A join or leave waits in its group's queue, other proposals start at once or fail; start fixes
 * the voters, begin_phase announces a phase, and votes, failures or a timeout complete it. Then
 * finish applies the outcome and starts the next queued change. Notifications collect in out_ and
 * begun phases in starts_. Engines given the same calls in the same order hold the same groups,
 * since the node's own number matters only in notify. finish may erase the group, so a Group
 * reference can dangle after a call that reaches it.
 */
#include "engine.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "vn/gp_vs.h"

namespace vn::gs {
namespace {

// The upper 16 bits of a provider id are its node: 0x00030007 belongs to node 3. The sender checks
// and the handling of lost nodes rest on this layout.
uint16_t node_of(uint32_t provider) { return static_cast<uint16_t>(provider >> 16); }

bool has(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Maps a protocol type to the request named in a delayed error. A type not listed, even one that
// propose would later drop, is reported as a provider message request.
uint32_t request_of(uint32_t type) {
  switch (type) {
    case GP_VS_JOIN: return GP_VS_JOIN_REQUEST;
    case GP_VS_LEAVE: return GP_VS_LEAVE_REQUEST;
    case GP_VS_EXPEL: return GP_VS_EXPEL_REQUEST;
    case GP_VS_CHANGE_STATE_VALUE: return GP_VS_STATE_VALUE_REQUEST;
    default: return GP_VS_PROVIDER_MESSAGE_REQUEST;
  }
}

}  // namespace

// Null when there is no such group. The pointer lasts until the group ends or restore replaces the
// map, so it should not be kept across calls that change the engine.
const Group* Engine::group(const std::string& name) const {
  auto it = groups_.find(name);
  return it == groups_.end() ? nullptr : &it->second;
}

// True for a member, a queued joiner or a joiner in the running protocol. A joiner that failed
// during its own join still counts until that protocol ends. propose uses this to refuse a second
// join under one id, and merge_in to avoid adding a provider twice.
bool Engine::known(const Group& g, uint32_t provider) const {
  for (auto& m : g.members)
    if (m.id == provider) return true;
  for (auto& c : g.queue)
    if (c.who.id == provider && c.kind == GP_VS_JOIN) return true;
  if (g.running && g.running->type == GP_VS_JOIN)
    for (auto& c : g.running->changing)
      if (c.id == provider) return true;
  return false;
}

// Messages that speak for a provider are checked against the sending node here or in the handler,
// so a node can act only for its own providers. Timeouts and preferred nodes carry no provider,
// and their handlers are not given the sender.
void Engine::apply(uint16_t sender, const Msg& m) {
  switch (m.type) {
    case kMsgPropose: propose(sender, m); break;
    case kMsgVote: vote(sender, m); break;
    case kMsgTimeout: timeout(m); break;
    case kMsgPrefer: prefer(m); break;
    case kMsgFail:
    case kMsgSlow:
      // The entry at i pairs a provider in list with its group in groups; the loop stops at the
      // shorter of the two. A foreign provider is skipped without losing the rest of the message.
      for (size_t i = 0; i < m.list.size() && i < m.groups.size(); ++i) {
        if (node_of(m.list[i]) != sender) {
          trace("FAIL for a provider of another node dropped");
          continue;
        }
        if (m.type == kMsgFail) fail(m.groups[i], m.list[i], kLeaveClientFailed);
      }
      if (m.type == kMsgSlow) announce_slow(sender, m);
      break;
    default: trace("message type " + std::to_string(m.type) + " not for the engine"); break;
  }
}

// Replaces the set of preferred nodes. One number outside 1 to 65535 drops the whole message, so a
// partly valid list changes nothing; an empty list clears the preference.
void Engine::prefer(const Msg& m) {
  std::vector<uint16_t> nodes;
  for (uint32_t x : m.list) {
    if (x == 0 || x > 0xffff) {
      trace("PREFER naming node " + std::to_string(x) + " dropped");
      return;
    }
    nodes.push_back(static_cast<uint16_t>(x));
  }
  // Sorting and removing repeats makes {3, 1, 3} into {1, 3}, so the comparison below ignores
  // order and duplicates. promote depends on the sorted order for its binary search.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  if (nodes == preferred_) return;
  preferred_ = std::move(nodes);
  // Each group's leader is checked at its next outcome.
  for (auto& [name, g] : groups_) g.recheck_leader = true;
}

// The first member on a preferred node moves to position 0 (the others keep their order);
// nothing moves while the leader is preferred or no member is.
void Engine::promote(Group& g) const {
  auto preferred = [&](const Member& m) { return std::binary_search(preferred_.begin(), preferred_.end(), node_of(m.id)); };
  if (g.members.empty() || preferred(g.members.front())) return;
  auto it = std::find_if(g.members.begin(), g.members.end(), preferred);
  // Rotating keeps the join order of the rest: with node 3 preferred, members 1.1, 2.1, 3.1 become
  // 3.1, 1.1, 2.1.
  if (it != g.members.end()) std::rotate(g.members.begin(), it, it + 1);
}

// Tells a group's members which providers are slow. Membership and the running vote are untouched,
// so a slow provider goes on voting as before.
void Engine::announce_slow(uint16_t sender, const Msg& m) {
  // One announcement per group, naming its providers that stopped answering.
  std::map<std::string, std::vector<uint32_t>> by_group;
  for (size_t i = 0; i < m.list.size() && i < m.groups.size(); ++i)
    if (node_of(m.list[i]) == sender) by_group[m.groups[i]].push_back(m.list[i]);
  for (auto& [name, ids] : by_group) {
    auto it = groups_.find(name);
    if (it == groups_.end()) continue;
    Note n;
    n.ntype = GP_VS_ANNOUNCEMENT_NOTIFICATION;
    n.group = name;
    n.summary = GP_VS_PROVIDER_IS_SLOW;
    n.providers = ids;
    for (auto& mm : it->second.members) notify(mm.id, mm.client, n);
  }
}

// Turns a request into a queued membership change or a running protocol. Refusals about the group
// or its members go back to the proposer as a delayed error, while malformed or foreign proposals
// are just traced. The engine's own provider id is refused, because it marks protocols that the
// engine starts itself.
void Engine::propose(uint16_t sender, const Msg& m) {
  if (node_of(m.provider) != sender || m.provider == kGsProvider) {
    trace("PROPOSE for a provider of another node dropped");
    return;
  }
  Member who{m.provider, m.client};
  if (m.kind == GP_VS_JOIN) {
    auto it = groups_.find(m.group);
    if (it == groups_.end()) {
      Group g;
      g.name = m.group;
      g.attrs = m.attrs;
      // The first joiner's attributes become the group's. Those sent with later joins are not
      // looked at while the group exists.
      it = groups_.emplace(m.group, std::move(g)).first;
    }
    Group& g = it->second;
    if (known(g, m.provider)) {
      delayed_error(m.provider, m.client, g.name, GP_VS_JOIN_REQUEST,
                    GP_VS_DUPLICATE_INSTANCE_NUMBER, GP_VS_JOIN);
      return;
    }
    // Queued even when a protocol runs: maybe_start then does nothing, and finish takes the queue
    // up once the running one has ended.
    g.queue.push_back({GP_VS_JOIN, who, 0});
    maybe_start(g);
    return;
  }
  auto it = groups_.find(m.group);
  if (it == groups_.end()) {
    delayed_error(m.provider, m.client, m.group, request_of(m.kind), GP_VS_UNKNOWN_GROUP, m.kind);
    return;
  }
  Group& g = it->second;
  auto mem = std::find_if(g.members.begin(), g.members.end(), [&](const Member& x) { return x.id == m.provider; });
  if (mem == g.members.end()) {
    delayed_error(m.provider, m.client, g.name, request_of(m.kind), GP_VS_NOT_A_MEMBER, m.kind);
    return;
  }
  if (m.kind == GP_VS_LEAVE) {
    for (auto& c : g.queue)
      if (c.who.id == m.provider) return;  // already on its way out
    // The entry takes the stored member rather than the one built from the message, so the client
    // number is the one given at the join.
    g.queue.push_back({GP_VS_LEAVE, *mem, kLeaveGoodbye});
    maybe_start(g);
    return;
  }
  if (m.kind != GP_VS_EXPEL && m.kind != GP_VS_CHANGE_STATE_VALUE && m.kind != GP_VS_PROVIDER_MESSAGE) {
    trace("PROPOSE of protocol type " + std::to_string(m.kind) + " dropped");
    return;
  }
  // One protocol at a time: a proposal that meets another (or queued membership changes) fails.
  if (g.running || !g.queue.empty()) {
    delayed_error(m.provider, m.client, g.name, request_of(m.kind), GP_VS_COLLIDE, m.kind);
    return;
  }
  // From here the group is idle with an empty queue, so the protocol can start without waiting.
  Proto p;
  p.type = m.kind;
  p.proposer = m.provider;
  // Zero phases count as one, and a protocol of one phase is approved in start without a vote.
  p.nphases = m.phases == 0 ? 1 : m.phases;
  p.time_limit = m.time_limit;
  p.has_prop = m.has_state;
  p.prop_state = m.state;
  p.has_msg = m.has_msg;
  p.msg = m.msg;
  if (m.kind == GP_VS_EXPEL) {
    for (uint32_t x : m.list)
      for (auto& mm : g.members)
        if (mm.id == x && x != m.provider) {
          p.changing.push_back(mm);
          p.reasons.push_back(kLeaveExpelled);
        }
    // Ids that are not members, and the proposer's own, were passed over above. If nobody remains
    // there is nothing to vote on, and the proposer gets an error instead of an empty protocol.
    if (p.changing.empty()) {
      delayed_error(m.provider, m.client, g.name, GP_VS_EXPEL_REQUEST, GP_VS_BAD_ARGUMENT, m.kind);
      return;
    }
  }
  start(g, std::move(p));
}

// Starts the next queued membership change, if the group is idle. It may run several in a row: a
// change that needs no vote finishes at once, and finish calls back here until the queue is empty
// or a vote is open.
void Engine::maybe_start(Group& g) {
  if (g.running || g.queue.empty()) return;
  // Failures first, then leaves, then joins; batched when the group's batch control says so.
  uint8_t kind = GP_VS_JOIN;
  for (auto& c : g.queue)
    if (c.kind == GP_VS_FAILURE_LEAVE) kind = GP_VS_FAILURE_LEAVE;
  if (kind == GP_VS_JOIN)
    for (auto& c : g.queue)
      if (c.kind == GP_VS_LEAVE) kind = GP_VS_LEAVE;
  // Failures share the batch setting of leaves. Take the queue join A, leave B, join C, leave D:
  // with leaves batched, B and D go in one protocol and A, C stay in order; without, only B goes
  // and D waits for the next round.
  bool batch = kind == GP_VS_JOIN ? (g.attrs.batch & GP_VS_BATCH_JOINS) : (g.attrs.batch & GP_VS_BATCH_LEAVES);
  Proto p;
  p.type = kind;
  std::vector<Change> rest;
  for (auto& c : g.queue) {
    if (c.kind == kind && (batch || p.changing.empty())) {
      p.changing.push_back(c.who);
      // reasons runs parallel to changing for leaves and failures, and stays empty for joins.
      // merge_in relies on this pairing.
      if (kind != GP_VS_JOIN) p.reasons.push_back(c.reason);
    } else {
      rest.push_back(c);
    }
  }
  g.queue = std::move(rest);
  // Failed providers cannot propose, so the engine stands as proposer of their leave. Otherwise it
  // is the first provider taken from the queue, even when the batch holds more.
  p.proposer = kind == GP_VS_FAILURE_LEAVE ? kGsProvider : p.changing.front().id;
  p.nphases = g.attrs.phases == 0 ? 1 : g.attrs.phases;
  uint32_t tl = kind == GP_VS_JOIN ? g.attrs.tl_join : g.attrs.tl_leave;
  // A limit of zero in the attributes means the default here. Protocols started directly by
  // propose keep the limit of their message as it came.
  p.time_limit = tl ? tl : kDefaultPhaseLimit;
  start(g, std::move(p));
}

// Gives the protocol its number, fixes who votes and opens phase 1. The voters stay the same to
// the end: a provider that fails later remains in the list and votes its default. The group must
// have no running protocol, as this would overwrite it.
void Engine::start(Group& g, Proto p) {
  // The number tells votes and timeouts of this protocol from those of an earlier one, so the
  // counter goes up even for protocols that end without a vote.
  p.number = g.next_number++;
  p.phase = 1;
  auto changing_has = [&](uint32_t id) {
    for (auto& c : p.changing)
      if (c.id == id) return true;
    return false;
  };
  for (auto& m : g.members) {
    if (p.type != GP_VS_JOIN && changing_has(m.id)) continue;  // leavers, failed, expelled
    p.voters.push_back(m.id);
  }
  // Joiners vote on their own join along with the members. They are not in the member list yet, so
  // no voter is listed twice.
  if (p.type == GP_VS_JOIN)
    for (auto& c : p.changing) p.voters.push_back(c.id);
  p.changed = GP_VS_UPDATED_MEMBERSHIP;
  if (p.type == GP_VS_PROVIDER_MESSAGE || p.type == GP_VS_CHANGE_STATE_VALUE)
    p.changed = (p.has_msg ? GP_VS_UPDATED_PROVIDER_MESSAGE : 0) | (p.has_prop ? GP_VS_UPDATED_STATE_VALUE : 0);
  g.running = std::move(p);
  // With a single phase, or with nobody left to vote, as when the last member leaves, the change
  // is approved at once. Nothing may use g afterwards, because finish may have erased the group.
  if (g.running->nphases <= 1 || g.running->voters.empty()) {
    finish(g, true);
    return;
  }
  begin_phase(g);
}

// Opens the phase that p.phase names: old votes are cleared, failed voters filled in, and the
// voters notified. Defaults are only approve or reject, so if every voter has failed the check at
// the end finishes the protocol rather than looping through further phases.
void Engine::begin_phase(Group& g) {
  Proto& p = *g.running;
  p.votes.clear();
  // Voters that failed earlier in the protocol vote their default at once.
  for (uint32_t f : p.failed) p.votes[f] = default_of(g, p, f);
  // Recorded with number and phase, which timeout compares with the running protocol, so a limit
  // that runs out after the phase has ended has no effect.
  starts_.push_back({g.name, p.number, p.phase, p.time_limit});
  notify_members(g, p, GP_VS_N_PHASE_NOTIFICATION, true);
  // The message bit says a message came with this phase: the next phase has it only when a
  // continue vote of this one brings one (members read a set bit as a new segment).
  p.changed &= ~GP_VS_UPDATED_PROVIDER_MESSAGE;
  // Must come last, since it may complete the phase, end the protocol and erase the group that g
  // and p refer to.
  check_complete(g);
}

// The vote counted for a provider that gave none: first the default it sent with an earlier vote
// in this protocol, then the group's default. Anything other than approve or reject becomes a
// reject, so silence cannot keep a protocol going with a continue.
uint8_t Engine::default_of(const Group& g, const Proto& p, uint32_t voter) const {
  auto it = p.defaults.find(voter);
  if (it != p.defaults.end()) return it->second;
  uint32_t d = g.attrs.default_vote;
  return d == GP_VS_VOTE_APPROVE || d == GP_VS_VOTE_REJECT ? static_cast<uint8_t>(d) : GP_VS_VOTE_REJECT;
}

// Takes one vote per voter and phase. A vote counts only with the running number and phase, from a
// listed voter that has not voted yet. For a provider that failed, the default already stands in
// votes, so a late vote of it is dropped here.
void Engine::vote(uint16_t sender, const Msg& m) {
  if (node_of(m.provider) != sender) {
    trace("VOTE for a provider of another node dropped");
    return;
  }
  auto it = groups_.find(m.group);
  if (it == groups_.end() || !it->second.running) {
    trace("VOTE without a protocol dropped");
    return;
  }
  Group& g = it->second;
  Proto& p = *g.running;
  if (m.number != p.number || m.phase != p.phase || !has(p.voters, m.provider) ||
      p.votes.count(m.provider) || m.vote < GP_VS_VOTE_APPROVE || m.vote > GP_VS_VOTE_REJECT) {
    trace("stale or duplicate VOTE dropped");
    return;
  }
  p.votes[m.provider] = m.vote;
  // Kept for the rest of the protocol: a voter that continues in phase 1 with default approve and
  // is silent in phase 2 counts as approving there.
  if (m.default_vote == GP_VS_VOTE_APPROVE || m.default_vote == GP_VS_VOTE_REJECT)
    p.defaults[m.provider] = m.default_vote;
  if (m.vote == GP_VS_VOTE_REJECT) {
    // The first rejecting message is kept, unlike proposed values and messages, where a later one
    // replaces an earlier one. finish puts it in place of the protocol's message if the outcome is
    // a rejection.
    if (m.has_msg && !p.has_reject_msg) {
      p.has_reject_msg = true;
      p.reject_msg = m.msg;
    }
  } else {
    // The last vote in the order that carries a value or a message wins.
    if (m.has_state) {
      p.has_prop = true;
      p.prop_state = m.state;
      p.changed |= GP_VS_UPDATED_STATE_VALUE;
    }
    // Only a continue leads to another phase that could announce the message, so one sent with an
    // approve is ignored. A proposed value is taken from an approve as well.
    if (m.has_msg && m.vote == GP_VS_VOTE_CONTINUE) {
      p.has_msg = true;
      p.msg = m.msg;
      p.changed |= GP_VS_UPDATED_PROVIDER_MESSAGE;
    }
  }
  check_complete(g);
}

// Ends the phase once every voter has an entry in votes, whether cast or filled in as a default.
// After this call the group may be gone or already running its next protocol.
void Engine::check_complete(Group& g) {
  if (!g.running) return;
  Proto& p = *g.running;
  for (uint32_t v : p.voters)
    if (!p.votes.count(v)) return;
  complete_phase(g, false);
}

// Ends the phase with whatever votes are there; complete_phase gives the missing ones their
// defaults.
void Engine::timeout(const Msg& m) {
  auto it = groups_.find(m.group);
  if (it == groups_.end() || !it->second.running) return;
  Proto& p = *it->second.running;
  if (p.number != m.number || p.phase != m.phase) return;  // the phase ended meanwhile
  // Who kept the phase open: a provider that never voted is what to look at.
  std::string silent;
  char id[16];
  for (uint32_t v : p.voters)
    if (!p.votes.count(v)) {
      // A blank, 0x and up to 8 hex digits make 11 characters, which fits the 16-byte buffer.
      std::snprintf(id, sizeof id, " 0x%x", v);
      silent += id;
    }
  trace("group " + m.group + " protocol " + std::to_string(p.number) + " phase " + std::to_string(p.phase) +
        " timed out; no vote from" + silent);
  complete_phase(it->second, true);
}

// Weighs the votes of a phase: one reject ends the protocol as rejected, otherwise one continue
// opens the next phase, otherwise it is approved. Thus approve, continue, reject is a rejection,
// and approve, continue goes on. The phase count is no limit here; continue votes can carry a
// protocol past nphases.
void Engine::complete_phase(Group& g, bool timed_out) {
  Proto& p = *g.running;
  bool reject = false, cont = false;
  for (uint32_t v : p.voters) {
    auto it = p.votes.find(v);
    uint8_t vote;
    if (it == p.votes.end()) {
      vote = default_of(g, p, v);
      if (vote == GP_VS_VOTE_REJECT) p.summary |= GP_VS_DEFAULT_REJECT;
      else p.summary |= GP_VS_DEFAULT_APPROVE;
    } else {
      vote = it->second;
      // The entry of a failed voter may be a default that fail or begin_phase filled in, so its
      // reject is not reported as an explicit one.
      if (vote == GP_VS_VOTE_REJECT && !p.failed.count(v)) p.summary |= GP_VS_EXPLICIT_REJECT;
    }
    reject = reject || vote == GP_VS_VOTE_REJECT;
    cont = cont || vote == GP_VS_VOTE_CONTINUE;
  }
  if (timed_out) p.summary |= GP_VS_TIME_LIMIT_EXCEEDED;
  if (reject) {
    finish(g, false);
  } else if (cont) {
    ++p.phase;
    begin_phase(g);
  } else {
    finish(g, true);
  }
}

// Applies the outcome: members first, then leader and state, then notifications, then the next
// queued change. The notifications read the group as it stands, so they carry the member list and
// state after the change. The group is erased only after its subscribers have heard of the last
// leave.
void Engine::finish(Group& g, bool approved) {
  // Taken out of the group first, because maybe_start does nothing while a protocol is running.
  // The local copy also outlives the group if that is erased below.
  Proto p = std::move(*g.running);
  g.running.reset();
  std::vector<uint32_t> changing_ids;
  for (auto& c : p.changing) changing_ids.push_back(c.id);
  if (approved) p.summary |= GP_VS_SUMMARY_APPROVED;
  // The outcome names the protocol's message, whichever phase brought it.
  if (p.has_msg && (p.type == GP_VS_PROVIDER_MESSAGE || p.type == GP_VS_CHANGE_STATE_VALUE))
    p.changed |= GP_VS_UPDATED_PROVIDER_MESSAGE;
  // A failure is a fact: the failed leave even when a member rejected their protocol.
  bool remove = p.type == GP_VS_FAILURE_LEAVE || (approved && (p.type == GP_VS_LEAVE || p.type == GP_VS_EXPEL));
  // Read before the removals, since erasing the first member moves the next one to the front and
  // the loss of the leader could no longer be seen.
  uint32_t leader = g.members.empty() ? 0 : g.members.front().id;
  if (approved && p.type == GP_VS_JOIN) {
    for (auto& c : p.changing)
      if (!p.failed.count(c.id)) g.members.push_back(c);
  }
  std::vector<Member> gone;
  if (remove) {
    for (auto& c : p.changing) {
      auto it = std::find_if(g.members.begin(), g.members.end(), [&](const Member& m) { return m.id == c.id; });
      // A provider may have left already: when it fails while its goodbye is being voted on, the
      // failure is queued and runs after the goodbye has removed it.
      if (it != g.members.end()) {
        gone.push_back(*it);
        g.members.erase(it);
      }
    }
  }
  // Preferred leaders: when the leader went, or the preferred nodes changed since the last
  // outcome, the first preferred member leads; otherwise join order holds. Only outcomes that
  // carry the member list to every member move it.
  bool leader_went = std::any_of(gone.begin(), gone.end(), [&](const Member& m) { return m.id == leader; });
  if (approved || remove) {
    // After a rejection that removes nobody this is skipped and the flag stays set, so the check
    // waits for the next outcome that qualifies.
    if (leader_went || g.recheck_leader) promote(g);
    g.recheck_leader = false;
  }
  // A value brought by a vote in a join or expel also becomes the group's state. One that came
  // during a leave or failure is not stored.
  if (approved && p.has_prop && p.type != GP_VS_FAILURE_LEAVE && p.type != GP_VS_LEAVE) {
    g.has_state = true;
    g.state = p.prop_state;
  }
  if (!approved && p.has_reject_msg) {
    p.has_msg = true;
    p.msg = p.reject_msg;
  }
  uint16_t nt = approved ? GP_VS_APPROVED_NOTIFICATION : GP_VS_REJECTED_NOTIFICATION;
  // Joiners hear of their own rejection; the expelled of theirs.
  notify_members(g, p, nt, p.type == GP_VS_JOIN || p.type == GP_VS_EXPEL);
  if (approved || remove) {
    if (p.type == GP_VS_JOIN) notify_subscribers(g, GP_VS_SUBSCRIBE_JOINS, changing_ids);
    else if (remove) notify_subscribers(g, GP_VS_SUBSCRIBE_LEAVES, changing_ids);
    else if (p.has_prop) notify_subscribers(g, GP_VS_SUBSCRIBE_STATE, {});
  }
  if (g.members.empty() && g.queue.empty()) {
    // The group ends with its last member; a later joiner makes it anew.
    std::string name = g.name;
    // Erasing destroys the object behind g, so the name is copied first and nothing after this
    // touches g.
    groups_.erase(name);
    return;
  }
  maybe_start(g);
}

// Marks a provider as failed in one group. A queued join or goodbye of it is dropped, its open
// vote becomes its default, and a member gets a failure leave in the queue. With start false the
// group is left unsettled, and the caller has to call settle for a completed vote to take effect.
void Engine::fail(const std::string& group, uint32_t provider, uint32_t reason, bool start) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  Group& g = it->second;
  // Not yet a member: it just goes from the queue.
  g.queue.erase(std::remove_if(g.queue.begin(), g.queue.end(),
                               [&](const Change& c) { return c.who.id == provider && c.kind != GP_VS_FAILURE_LEAVE; }),
                g.queue.end());
  bool member = false;
  Member who;
  for (auto& m : g.members)
    if (m.id == provider) {
      member = true;
      who = m;
    }
  if (g.running) {
    Proto& p = *g.running;
    // A vote the provider cast before failing stands for this phase; from the next one on,
    // begin_phase enters its default.
    if (has(p.voters, provider) && !p.failed.count(provider)) {
      p.failed.insert(provider);
      if (!p.votes.count(provider)) {
        uint8_t d = default_of(g, p, provider);
        p.votes[provider] = d;
        if (d == GP_VS_VOTE_REJECT) p.summary |= GP_VS_DEFAULT_REJECT;
      }
    }
  }
  if (member) {
    bool queued = false;
    for (auto& c : g.queue)
      if (c.who.id == provider && c.kind == GP_VS_FAILURE_LEAVE) queued = true;
    bool in_running = g.running && g.running->type == GP_VS_FAILURE_LEAVE &&
                      std::any_of(g.running->changing.begin(), g.running->changing.end(),
                                  [&](const Member& m) { return m.id == provider; });
    // Reporting the same failure twice adds nothing, whether the first is still queued or already
    // being voted on. A failure queued behind another protocol waits for that one to end.
    if (!queued && !in_running) {
      // A queued goodbye of the same provider becomes its failure.
      g.queue.erase(std::remove_if(g.queue.begin(), g.queue.end(), [&](const Change& c) { return c.who.id == provider; }),
                    g.queue.end());
      g.queue.push_back({GP_VS_FAILURE_LEAVE, who, reason});
    }
  }
  if (start) settle(group);
}

void Engine::node_failed(uint16_t node) { nodes_failed({node}); }

// Collects the lost providers before changing anything, as fail and settle alter the queues and
// may erase groups while they would be walked. With leaves batched, members 2.1 and 2.2 of lost
// node 2 go in one protocol; settling after the first would start its leave with 2.2 still listed
// as a voter.
void Engine::nodes_failed(const std::vector<uint16_t>& nodes) {
  // Every provider of the departed gsds fails first, then one failure leave per group takes
  // them all (with the group's batch control).
  auto gone = [&](uint32_t id) { return std::find(nodes.begin(), nodes.end(), node_of(id)) != nodes.end(); };
  std::vector<std::pair<std::string, uint32_t>> lost;
  for (auto& [name, g] : groups_) {
    for (auto& m : g.members)
      if (gone(m.id)) lost.push_back({name, m.id});
    for (auto& c : g.queue)
      if (gone(c.who.id) && c.kind == GP_VS_JOIN) lost.push_back({name, c.who.id});
    if (g.running && g.running->type == GP_VS_JOIN)
      for (auto& c : g.running->changing)
        if (gone(c.id)) lost.push_back({name, c.id});
  }
  std::set<std::string> touched;
  for (auto& [name, id] : lost) {
    fail(name, id, kLeaveNodeFailed, false);
    touched.insert(name);
  }
  // The set settles a group once, however many providers it lost.
  for (auto& name : touched) settle(name);
}

// Brings a group forward after failures: completes the phase if the defaults were the last votes
// needed, drops an empty group or starts the next change.
void Engine::settle(const std::string& name) {
  auto it = groups_.find(name);
  if (it == groups_.end()) return;
  check_complete(it->second);
  // Looked up again because completing the phase may have erased the group.
  it = groups_.find(name);
  if (it == groups_.end()) return;
  // Reached when the sole joiner failed while still queued or before a protocol of its own could
  // end the group; finish does not run then, so the empty group is removed here.
  if (it->second.members.empty() && it->second.queue.empty() && !it->second.running) {
    groups_.erase(it);
    return;
  }
  maybe_start(it->second);
}

// Takes the other side's groups into this engine and leaves the other untouched. Groups set to
// dissolve are not merged, and their names are returned for the caller. A group missing here is
// copied with members and state; one present on both sides gets the other's members as ordinary
// joins, so they are voted on.
std::vector<std::string> Engine::merge_in(const Engine& other, bool other_lower) {
  std::vector<std::string> dissolved;
  for (auto& [name, og] : other.groups_) {
    auto it = groups_.find(name);
    // When both sides have the group, this side's merge setting decides.
    uint32_t merge = it == groups_.end() ? og.attrs.merge : it->second.attrs.merge;
    if (merge == GP_VS_DISSOLVE_MERGE) {
      dissolved.push_back(name);
      continue;
    }
    // What the other side had not yet decided: the protocol that ran there ends with the
    // merge, so its membership changes (a join asked for, a failure, a goodbye) go on here
    // rather than being lost, which would leave a joiner unanswered or a failed provider a
    // member that never votes.
    std::vector<Change> undecided;
    if (og.running && (og.running->type == GP_VS_JOIN || og.running->type == GP_VS_FAILURE_LEAVE ||
                       og.running->type == GP_VS_LEAVE)) {
      const Proto& op = *og.running;
      for (size_t i = 0; i < op.changing.size(); ++i) {
        // A joiner that had already failed on the other side is not asked in again.
        if (op.type == GP_VS_JOIN && op.failed.count(op.changing[i].id)) continue;
        undecided.push_back({static_cast<uint8_t>(op.type), op.changing[i], i < op.reasons.size() ? op.reasons[i] : 0});
      }
    }
    undecided.insert(undecided.end(), og.queue.begin(), og.queue.end());
    if (it == groups_.end()) {
      Group g = og;
      // The copied group starts with no protocol. An expel, state change or message that was
      // running there is not resumed; joins, goodbyes and failures were put at the front of the
      // queue above.
      g.running.reset();
      g.queue = undecided;
      if (g.members.empty() && g.queue.empty()) continue;
      maybe_start(groups_.emplace(name, std::move(g)).first->second);
      continue;
    }
    Group& g = it->second;
    auto leaving = [&](uint32_t id) {
      return std::any_of(undecided.begin(), undecided.end(),
                         [&](const Change& c) { return c.who.id == id && c.kind != GP_VS_JOIN; });
    };
    std::vector<Member> joiners;
    // Members on their way out there are not invited here, which settles their leave. With C and D
    // on the other side and D's goodbye undecided, only C joins.
    for (auto& m : og.members)
      if (!known(g, m.id) && !leaving(m.id)) joiners.push_back(m);
    for (auto& c : undecided)
      if (c.kind == GP_VS_JOIN && !known(g, c.who.id) &&
          std::none_of(joiners.begin(), joiners.end(), [&](const Member& j) { return j.id == c.who.id; }))
        joiners.push_back(c.who);
    // With nobody to take in, no merge is announced and the other side's state is not taken over
    // either.
    if (joiners.empty()) continue;
    if (other_lower && og.has_state) {
      g.has_state = true;
      g.state = og.state;
    }
    // Each side hears of the other: the members of this side see the joiners as changing,
    // the joiners see this side.
    Note n;
    n.ntype = GP_VS_MERGE_NOTIFICATION;
    n.group = name;
    n.p.type = GP_VS_JOIN;
    n.p.proposed_by = kGsProvider;
    // One note serves both sides, with this side as current and the other as changing. It is
    // queued before maybe_start, so providers hear of the merge ahead of the join's first phase.
    for (auto& m : g.members) n.p.current.push_back(m.id);
    for (auto& m : joiners) n.p.changing.push_back(m.id);
    n.p.has_cur = g.has_state;
    n.p.cur_state = g.state;
    for (auto& m : g.members) notify(m.id, m.client, n);
    for (auto& m : joiners) notify(m.id, m.client, n);
    for (auto& m : joiners) g.queue.push_back({GP_VS_JOIN, m, 0});
    maybe_start(g);
  }
  return dissolved;
}

// Copies the protocol together with the group's present members and state. Called from finish it
// therefore shows the group after the change; during a phase, the group before it.
Proposal Engine::proposal_of(const Group& g, const Proto& p) const {
  Proposal q;
  q.number = p.number;
  q.type = p.type;
  q.phase = p.phase;
  q.nphases = p.nphases;
  q.time_limit = p.time_limit;
  q.changed = p.changed;
  q.proposed_by = p.proposer;
  for (auto& m : g.members) q.current.push_back(m.id);
  for (auto& c : p.changing) q.changing.push_back(c.id);
  q.reasons = p.reasons;
  q.has_cur = g.has_state;
  q.cur_state = g.state;
  q.has_prop = p.has_prop;
  q.prop_state = p.prop_state;
  q.has_msg = p.has_msg;
  q.msg = p.msg;
  return q;
}

// Sends a phase to its voters or an outcome to the members. include_changing matters for outcomes
// only, since the phase branch returns before it is read.
void Engine::notify_members(const Group& g, const Proto& p, uint16_t ntype, bool include_changing) {
  Note n;
  n.ntype = ntype;
  n.group = g.name;
  n.summary = p.summary;
  n.p = proposal_of(g, p);
  std::set<uint32_t> sent;
  auto to = [&](const Member& m) {
    // Approved joiners are both members and changing by now; the set keeps them from getting the
    // outcome twice.
    if (sent.insert(m.id).second) notify(m.id, m.client, n);
  };
  if (ntype == GP_VS_N_PHASE_NOTIFICATION) {
    // Voters only: a leaver does not vote, a failed voter is gone.
    for (auto& m : g.members)
      if (has(p.voters, m.id) && !p.failed.count(m.id)) to(m);
    for (auto& c : p.changing)
      if (has(p.voters, c.id) && !p.failed.count(c.id)) to(c);
    return;
  }
  for (auto& m : g.members) to(m);
  if (include_changing)
    for (auto& c : p.changing)
      if (!p.failed.count(c.id)) to(c);
}

// Drops notes for providers of other nodes. Callers can address the whole group without looking at
// nodes, and an engine on another node with the same groups queues the notes for its own.
void Engine::notify(uint32_t provider, uint32_t client, Note n) {
  if (node_of(provider) != node_) return;
  out_.push_back({client, std::move(n)});
}

// Tells a proposer why its request was refused. It passes through notify, so only the engine on
// the proposer's node queues it.
void Engine::delayed_error(uint32_t provider, uint32_t client, const std::string& group,
                           uint32_t request_type, uint32_t rc, uint32_t proto_type) {
  Note n;
  n.ntype = GP_VS_DELAYED_ERROR_NOTIFICATION;
  n.group = group;
  n.request_type = request_type;
  n.rc = rc;
  n.p.type = proto_type;
  notify(provider, client, std::move(n));
}

// A second subscription of a client to the same group replaces the first one's control bits. The
// group need not exist, and the entry stays when a group ends.
void Engine::subscribe(uint32_t client, const std::string& group, uint32_t control) {
  subs_[client][group] = control;
}
void Engine::unsubscribe(uint32_t client, const std::string& group) {
  auto it = subs_.find(client);
  if (it != subs_.end()) it->second.erase(group);
}
void Engine::drop_client(uint32_t client) { subs_.erase(client); }

std::vector<std::string> Engine::subscriptions(uint32_t client) const {
  std::vector<std::string> out;
  auto it = subs_.find(client);
  if (it != subs_.end())
    for (auto& [g, control] : it->second) out.push_back(g);
  return out;
}

std::vector<std::string> Engine::dissolve_on_merge() const {
  std::vector<std::string> out;
  for (auto& [name, g] : groups_)
    if (g.attrs.merge == GP_VS_DISSOLVE_MERGE) out.push_back(name);
  return out;
}

// Builds a note for each client subscribed to the group, holding the parts its control bits ask
// for. These go to out_ directly, without the node check of notify, as subscribers are known by
// client and not by provider id.
void Engine::notify_subscribers(const Group& g, uint32_t bits, const std::vector<uint32_t>& changing) {
  for (auto& [client, groups] : subs_) {
    auto it = groups.find(g.name);
    if (it == groups.end()) continue;
    uint32_t control = it->second;
    Note n;
    n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
    n.group = g.name;
    n.sub_type = 0;
    // The full list goes out with joins and leaves, but not when just the state changed. After the
    // last member left it is empty.
    if ((control & GP_VS_SUBSCRIBE_MEMBERSHIP) && bits != GP_VS_SUBSCRIBE_STATE) {
      n.sub_type |= GP_VS_SUBSCRIBE_MEMBERSHIP;
      for (auto& m : g.members) n.full.push_back(m.id);
    }
    if (control & bits & (GP_VS_SUBSCRIBE_JOINS | GP_VS_SUBSCRIBE_LEAVES)) {
      n.sub_type |= bits;
      n.changing = changing;
    }
    // State subscribers get the present state with joins and leaves too, as soon as the group has
    // one.
    if ((control & GP_VS_SUBSCRIBE_STATE) && g.has_state) {
      n.sub_type |= GP_VS_SUBSCRIBE_STATE;
      n.has_state = true;
      n.state = g.state;
    }
    // Nothing is sent when no part applied, as for a client that asked only for joins when a
    // provider leaves.
    if (n.sub_type) out_.push_back({client, std::move(n)});
  }
}

namespace {

void put_member(Writer& w, const Member& m) { w.u32(m.id).u32(m.client); }
bool get_member(Reader& r, Member& m) { return r.u32(m.id) && r.u32(m.client); }
template <typename T, typename F>
bool get_vec(Reader& r, std::vector<T>& v, F f) {
  uint16_t n;
  if (!r.u16(n) || n > kMaxList) return false;
  v.resize(n);
  for (auto& x : v)
    if (!f(x)) return false;
  return true;
}
}  // namespace

// Writes the groups with queues and running protocols, then the preferred nodes. restore reads the
// fields in exactly this order, so a change here needs the same change there. Subscriptions,
// queued notes and recorded phase starts are not included.
std::string Engine::snapshot() const {
  Writer w;
  w.u16(static_cast<uint16_t>(groups_.size()));
  for (auto& [name, g] : groups_) {
    put_str16(w, g.name);
    put_attrs(w, g.attrs);
    w.u16(static_cast<uint16_t>(g.members.size()));
    for (auto& m : g.members) put_member(w, m);
    w.u8(g.has_state);
    put_str16(w, g.state);
    w.u32(g.next_number);
    w.u16(static_cast<uint16_t>(g.queue.size()));
    for (auto& c : g.queue) {
      w.u8(c.kind);
      put_member(w, c.who);
      w.u32(c.reason);
    }
    // A flag byte tells restore whether protocol fields follow. They include votes, defaults and
    // failed voters, so a vote can go on in the middle of a phase.
    w.u8(g.running ? 1 : 0);
    if (g.running) {
      const Proto& p = *g.running;
      w.u32(p.number).u32(p.type).u32(p.phase).u32(p.nphases).u32(p.time_limit).u32(p.proposer);
      w.u16(static_cast<uint16_t>(p.changing.size()));
      for (auto& m : p.changing) put_member(w, m);
      w.u16(static_cast<uint16_t>(p.reasons.size()));
      for (uint32_t x : p.reasons) w.u32(x);
      w.u16(static_cast<uint16_t>(p.voters.size()));
      for (uint32_t x : p.voters) w.u32(x);
      w.u16(static_cast<uint16_t>(p.votes.size()));
      for (auto& [k, v] : p.votes) w.u32(k).u8(v);
      w.u16(static_cast<uint16_t>(p.defaults.size()));
      for (auto& [k, v] : p.defaults) w.u32(k).u8(v);
      w.u16(static_cast<uint16_t>(p.failed.size()));
      for (uint32_t x : p.failed) w.u32(x);
      w.u32(p.summary).u32(p.changed);
      w.u8(p.has_prop).u8(p.has_msg).u8(p.has_reject_msg);
      put_str16(w, p.prop_state);
      put_str32(w, p.msg);
      put_str32(w, p.reject_msg);
    }
    w.u8(g.recheck_leader);
  }
  w.u16(static_cast<uint16_t>(preferred_.size()));
  for (uint16_t x : preferred_) w.u16(x);
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

// Builds the new groups aside and replaces the present ones only once the whole blob has been
// read. On false the engine is as it was before the call.
bool Engine::restore(const std::string& blob) {
  Reader r(blob.data(), blob.size());
  std::map<std::string, Group> out;
  uint16_t ng;
  if (!r.u16(ng)) return false;
  for (uint16_t i = 0; i < ng; ++i) {
    Group g;
    uint8_t f;
    uint16_t n;
    if (!get_str16(r, g.name, kMaxName) || !valid_name(g.name) || !get_attrs(r, g.attrs)) return false;
    if (!get_vec(r, g.members, [&](Member& m) { return get_member(r, m); })) return false;
    // Flags must be 0 or 1; another value fails the restore instead of counting as true.
    if (!r.u8(f) || f > 1 || !get_str16(r, g.state, kMaxState) || !r.u32(g.next_number)) return false;
    g.has_state = f;
    if (!get_vec(r, g.queue, [&](Change& c) { return r.u8(c.kind) && get_member(r, c.who) && r.u32(c.reason); }))
      return false;
    if (!r.u8(f) || f > 1) return false;
    if (f) {
      Proto p;
      uint8_t a, b, c;
      if (!(r.u32(p.number) && r.u32(p.type) && r.u32(p.phase) && r.u32(p.nphases) &&
            r.u32(p.time_limit) && r.u32(p.proposer)))
        return false;
      if (!get_vec(r, p.changing, [&](Member& m) { return get_member(r, m); })) return false;
      if (!get_vec(r, p.reasons, [&](uint32_t& x) { return r.u32(x); })) return false;
      if (!get_vec(r, p.voters, [&](uint32_t& x) { return r.u32(x); })) return false;
      if (!r.u16(n) || n > kMaxList) return false;
      for (uint16_t k = 0; k < n; ++k) {
        uint32_t id;
        uint8_t v;
        if (!r.u32(id) || !r.u8(v)) return false;
        p.votes[id] = v;
      }
      if (!r.u16(n) || n > kMaxList) return false;
      for (uint16_t k = 0; k < n; ++k) {
        uint32_t id;
        uint8_t v;
        if (!r.u32(id) || !r.u8(v)) return false;
        p.defaults[id] = v;
      }
      if (!r.u16(n) || n > kMaxList) return false;
      for (uint16_t k = 0; k < n; ++k) {
        uint32_t id;
        if (!r.u32(id)) return false;
        p.failed.insert(id);
      }
      if (!(r.u32(p.summary) && r.u32(p.changed) && r.u8(a) && r.u8(b) && r.u8(c) && a <= 1 && b <= 1 && c <= 1))
        return false;
      p.has_prop = a;
      p.has_msg = b;
      p.has_reject_msg = c;
      if (!get_str16(r, p.prop_state, kMaxState) || !get_str32(r, p.msg, kMaxMessage) ||
          !get_str32(r, p.reject_msg, kMaxMessage))
        return false;
      g.running = std::move(p);
    }
    if (!r.u8(f) || f > 1) return false;
    g.recheck_leader = f;
    std::string name = g.name;
    out[name] = std::move(g);
  }
  std::vector<uint16_t> pref;
  if (!get_vec(r, pref, [&](uint16_t& x) { return r.u16(x) && x != 0; })) return false;
  // promote searches the list by halves, so an unsorted one is refused. Bytes left over after the
  // last field also fail the restore.
  if (!std::is_sorted(pref.begin(), pref.end()) || !r.empty()) return false;
  groups_ = std::move(out);
  preferred_ = std::move(pref);
  return true;
}

// Gives one line of text per group, in name order, with providers as node and lower id half:
// 0x00030007 prints as 3.7. Of the state only the size is shown.
std::string Engine::dump() const {
  std::string s;
  char buf[64];
  for (auto& [name, g] : groups_) {
    s += "group " + name + " members";
    for (auto& m : g.members) {
      std::snprintf(buf, sizeof buf, " %u.%u", m.id >> 16, m.id & 0xffff);
      s += buf;
    }
    s += " state " + std::to_string(g.has_state ? g.state.size() : 0) + " next " + std::to_string(g.next_number);
    if (g.running) {
      // The fixed text has 22 characters and three 32-bit numbers take at most 30, so 64 bytes are
      // enough.
      std::snprintf(buf, sizeof buf, " running %u type %u phase %u", g.running->number, g.running->type,
                    g.running->phase);
      s += buf;
    }
    s += " queued " + std::to_string(g.queue.size()) + "\n";
  }
  return s;
}

}  // namespace vn::gs
