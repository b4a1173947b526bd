// The replicated state machine of group services. Every gsd applies the same messages in CPG's
// agreed order to the same state, so all hold the same groups and reach the same outcomes;
// each then tells only its own clients. Nothing here reads a clock or a socket: time limits
// arrive as TIMEOUT messages, failures as FAIL messages and node departures.
#ifndef VN_GS_ENGINE_H
#define VN_GS_ENGINE_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "vn/gs_wire.h"

namespace vn::gs {

// Leave codes of failure-leave protocols.
inline constexpr uint32_t kLeaveGoodbye = 1;
inline constexpr uint32_t kLeaveClientFailed = 2;
inline constexpr uint32_t kLeaveNodeFailed = 4;
inline constexpr uint32_t kLeaveExpelled = 8;
inline constexpr uint32_t kLeaveNotResponding = 16;
inline constexpr uint32_t kDefaultPhaseLimit = 60;  // seconds, when a group's attributes say 0

struct Member {
  uint32_t id = 0;      // provider, node in the high half
  uint32_t client = 0;  // the connection on the provider's own node
  bool operator==(const Member&) const = default;
};

struct Change {
  uint8_t kind = 0;  // protocol type: join, failure leave, leave
  Member who;
  uint32_t reason = 0;
};

struct Proto {
  uint32_t number = 0, type = 0, phase = 1, nphases = 2, time_limit = 0;
  uint32_t proposer = 0;
  std::vector<Member> changing;
  std::vector<uint32_t> reasons;
  std::vector<uint32_t> voters;
  std::map<uint32_t, uint8_t> votes;     // this phase
  std::map<uint32_t, uint8_t> defaults;  // last non-null default vote of each voter
  std::set<uint32_t> failed;             // voters that failed during the protocol
  uint32_t summary = 0, changed = 0;
  bool has_prop = false, has_msg = false, has_reject_msg = false;
  std::string prop_state, msg, reject_msg;
};

struct Group {
  std::string name;
  Attrs attrs;
  std::vector<Member> members;  // join order: position 0 leads
  bool has_state = false;
  std::string state;
  uint32_t next_number = 1;
  std::optional<Proto> running;
  std::vector<Change> queue;
  bool recheck_leader = false;  // the preferred nodes changed since the last outcome
};

// A notification for one local client.
struct Output {
  uint32_t client = 0;
  Note note;
};

// A phase that began at this delivery (gsd times it).
struct PhaseStart {
  std::string group;
  uint32_t number = 0, phase = 0, limit = 0;
};

class Engine {
 public:
  explicit Engine(uint16_t node) : node_(node) {}

  uint16_t node() const { return node_; }
  void set_node(uint16_t n) { node_ = n; }

  // One delivered message from gsd `sender` (its nodeid). Malformed content is dropped.
  void apply(uint16_t sender, const Msg& m);
  // Every provider of `node` failed (its gsd left the CPG group).
  void node_failed(uint16_t node);
  // Several gsds left in one configuration change.
  void nodes_failed(const std::vector<uint16_t>& nodes);

  // Another side's groups after a partition healed. Groups this side lacks are taken as they
  // are (a protocol that ran there ends); in groups both have, members hear a merge and the
  // other side's providers join in one protocol, the state value of the side with the lower
  // coordinator kept (`other_lower`). Dissolve-on-merge groups are not merged: their names are
  // returned, so that the other side's gsds end those clients.
  std::vector<std::string> merge_in(const Engine& other, bool other_lower);

  // The replicated state as bytes (SYNC) and back; restore refuses what does not parse.
  std::string snapshot() const;
  bool restore(const std::string& blob);
  void clear() { groups_.clear(); }
  // A canonical text of every group (the debug request compares them across nodes).
  std::string dump() const;

  const std::map<std::string, Group>& groups() const { return groups_; }
  const std::vector<uint16_t>& preferred() const { return preferred_; }
  const Group* group(const std::string& name) const;
  // Groups moved as they are, while a merge is undecided and when it is decided.
  void erase_group(const std::string& name) { groups_.erase(name); }
  void put_group(const Group& g) { groups_[g.name] = g; }
  // The groups that dissolve rather than merge (merge control 0).
  std::vector<std::string> dissolve_on_merge() const;

  // Local subscriptions to provider groups: the engine tells them of approved changes.
  void subscribe(uint32_t client, const std::string& group, uint32_t control);
  void unsubscribe(uint32_t client, const std::string& group);
  void drop_client(uint32_t client);
  std::vector<std::string> subscriptions(uint32_t client) const;

  std::vector<Output> take_outputs() { return std::exchange(out_, {}); }
  std::vector<PhaseStart> take_phase_starts() { return std::exchange(starts_, {}); }

  // Trace lines of what was dropped and why.
  std::vector<std::string> take_traces() { return std::exchange(traces_, {}); }

 private:
  void propose(uint16_t sender, const Msg& m);
  void announce_slow(uint16_t sender, const Msg& m);
  void vote(uint16_t sender, const Msg& m);
  void timeout(const Msg& m);
  void fail(const std::string& group, uint32_t provider, uint32_t reason, bool start = true);
  void settle(const std::string& group);
  void maybe_start(Group& g);
  void start(Group& g, Proto p);
  void begin_phase(Group& g);
  void check_complete(Group& g);
  void complete_phase(Group& g, bool timed_out);
  void finish(Group& g, bool approved);
  uint8_t default_of(const Group& g, const Proto& p, uint32_t voter) const;
  Proposal proposal_of(const Group& g, const Proto& p) const;
  void notify_members(const Group& g, const Proto& p, uint16_t ntype, bool include_changing);
  void notify(uint32_t provider, uint32_t client, Note n);
  void notify_subscribers(const Group& g, uint32_t kind_bits, const std::vector<uint32_t>& changing);
  void delayed_error(uint32_t provider, uint32_t client, const std::string& group,
                     uint32_t request_type, uint32_t rc, uint32_t proto_type);
  bool known(const Group& g, uint32_t provider) const;
  void trace(std::string s) { traces_.push_back(std::move(s)); }
  void prefer(const Msg& m);
  void promote(Group& g) const;

  uint16_t node_;
  std::map<std::string, Group> groups_;
  std::vector<uint16_t> preferred_;  // sorted node numbers of preferred group leaders
  std::map<uint32_t, std::map<std::string, uint32_t>> subs_;  // client -> group -> control
  std::vector<Output> out_;
  std::vector<PhaseStart> starts_;
  std::vector<std::string> traces_;
};

}  // namespace vn::gs

#endif
