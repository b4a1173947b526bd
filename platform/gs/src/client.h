// The one connection of a process to gsd, shared by the C calls and the classes. Requests may
// come from any thread; notifications are handed out by dispatch, one per target at a time
// and in order, targets in parallel. Every notification is checked against the target's own
// group and requests before a callback sees it.
#ifndef VN_GS_CLIENT_H
#define VN_GS_CLIENT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vn/gp_vs.h"
#include "vn/gs_wire.h"

namespace vn::gs {

// A group this process joined or subscribed to.
struct Target {
  int token = -1;
  std::string group;
  bool provider = true;
  uint16_t instance = 0;
  uint32_t id = 0;          // provider identity once known
  int state = 0;            // 0 idle, 1 joining, 2 joined, 3 subscribing, 4 subscribed
  std::vector<uint32_t> members;
  uint32_t number = 0, phase = 0;  // the protocol and phase last announced to it
  bool busy = false;        // a callback of it runs
  bool requested = false;   // a request waits for its outcome
  std::deque<std::pair<uint32_t, uint32_t>> received;  // (type, summary) after callbacks
  std::function<void(const Note&)> deliver;
};

// Checks a notification for a target; "" when it may be delivered, else why not.
std::string check_note(const Target& t, const Note& n);

// The target a notification goes to: the provider or the subscriber of its group (a delayed
// error to the one waiting for an outcome). Of a group's providers, the first one still
// joining or joined: an earlier one that was rejected or said goodbye stays idle, and a join
// made again after it hears its own protocols. None when no target has the group.
Target* target_for(std::map<int, Target>& targets, const Note& n);

class Client {
 public:
  static Client& get();

  int setup(const Request& hello, int& fd);
  bool connected();
  int request(Request q, Reply& out);
  // A join: the target takes the provider identity of a successful reply as the reply is read,
  // before any notification after it is checked (its first n-phase follows closely).
  int request_join(Request q, int token, Reply& out);
  int add_target(Target t);
  void remove_target(int token);
  // Forgets the group's idle providers (rejected, ended or gone): a new join replaces them.
  void drop_idle_providers(const std::string& group);
  // Runs fn on the target under the lock; false when there is none.
  bool with_target(int token, const std::function<void(Target&)>& fn);
  // One notification to its callback. 0 done (or nothing, non-blocking), 1 connection ended.
  int dispatch(bool block);
  // 0 not requested, 1 pending at the deadline, 2 received, 3 not a member.
  int wait_for(int token, const struct timespec* deadline, uint32_t* type, uint32_t* summary);
  void quit();
  // Notifications or pings read and not yet handed out (a busy target's do not count).
  bool pending();
  int fd();
  uint16_t node() const { return node_; }
  uint32_t active_version() {
    std::lock_guard<std::mutex> lk(mu_);
    return version_;
  }

  // Connection-wide callbacks (the C calls' or the controller's).
  std::function<int(uint32_t seq)> on_ping;
  std::function<void(const Note&)> on_domain;
  std::function<void(const Note&)> on_error;
  std::function<void(const Note&)> on_query;

  // Trace of dropped notifications.
  static void trace(const std::string& s);

 private:
  bool read_some(std::unique_lock<std::mutex>& lk, int timeout_ms);
  void close_locked();
  void close_fds_locked();
  void wake_locked();
  void unwake_locked();
  int send_locked(const Request& q);
  int request_locked(std::unique_lock<std::mutex>& lk, uint32_t id, Reply& out);

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  int poll_fd_ = -1, wake_fd_ = -1;  // what the caller watches: the socket and a wake-up
  bool reading_ = false, closed_ = false, died_sent_ = false;
  uint32_t next_id_ = 1;
  std::vector<uint8_t> in_;
  std::map<uint32_t, Reply> replies_;
  std::map<uint32_t, int> joins_;  // request id -> the joining target
  std::deque<Note> notes_;
  std::map<int, Target> targets_;
  int next_token_ = 1;
  uint16_t node_ = 0;
  uint32_t version_ = 0;
  std::vector<uint32_t> pings_;
};

}  // namespace vn::gs

#endif
