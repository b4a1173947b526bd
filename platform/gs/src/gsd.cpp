// gsd: group services on Corosync, subsystem "vngpvs". One per node. Its clients reach it
// over "/var/vn/run/gs/gsd.sock" (run root; root only); all gsds of a domain share one CPG
// group "vngs:<domain id>" and apply its messages, in agreed order, to the same replicated
// state (engine.h). Corosync orders, retransmits and detects failures; gsd adds groups,
// votes and time limits on top.
//
// Usage: gsd [-d DOMAIN_ID] [-Q QUORUM_GROUP_NAME]
#include <arpa/inet.h>
#include <corosync/cfg.h>
#include <corosync/corotypes.h>
#include <corosync/cpg.h>
#include <corosync/quorum.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "vn/files.h"
#include "vn/gp_vs.h"
#include "vn/gs_wire.h"
#include "vn/root.h"

using namespace vn::gs;

namespace {

constexpr const char* kHostGroup = "HostMembership";
constexpr const char* kAdapterGroup = "allAdapterMembership";
constexpr uint32_t kActiveVersion = 0x03010000;  // 3.1.0.0
constexpr size_t kMaxOut = 8u << 20;              // a client that reads nothing is closed
constexpr size_t kLogMax = 4u << 20;

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string log_path;
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  if (log_path.empty()) return;
  struct stat st;
  if (stat(log_path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kLogMax) {
    std::string old = log_path + ".1";
    rename(log_path.c_str(), old.c_str());
  }
  FILE* f = std::fopen(log_path.c_str(), "a");
  if (!f) return;
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  std::fprintf(f, "%ld.%06ld ", static_cast<long>(t.tv_sec), t.tv_nsec / 1000);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

struct Client {
  uint32_t id = 0;
  int fd = -1;
  pid_t pid = 0;
  bool hello = false;
  std::vector<uint8_t> in, out;
  std::map<std::string, uint32_t> providers;  // group -> provider id
  std::map<std::string, uint32_t> special;    // subscriptions served by gsd itself
  uint32_t resp_type = 0, interval = 0, limit = 0;
  double next_ping = 0, ping_sent = 0;
  uint32_t ping_seq = 0;
  bool awaiting = false, slow_reported = false;
};

struct Sync {
  uint16_t node = 0;
  bool has_groups = false;
  uint64_t incarnation = 0;
  uint32_t seen = 0;
  std::string blob;
};

class Gsd {
 public:
  int run(const std::string& domain, const std::string& quorum_group);

 private:
  bool setup_cpg();
  bool setup_quorum();
  bool setup_socket();
  void loop();
  void accept_client();
  void read_client(Client& c);
  void close_client(uint32_t id, const char* why);
  void serve(Client& c, const Request& q);
  void reply(Client& c, uint32_t id, uint32_t rc, uint32_t a = 0, uint32_t b = 0, std::string text = "");
  void send_note(Client& c, const Note& n);
  void send_raw(Client& c, uint16_t type, const std::vector<uint8_t>& body);
  void flush(Client& c);
  void mcast(Msg m);
  void flush_mcast();
  void drain_engine();
  void timers();
  void responsiveness();

 public:
  // Corosync callbacks.
  void on_deliver(uint32_t nodeid, const void* msg, size_t len);
  void on_confchg(const cpg_address* members, size_t nm, const cpg_address* left, size_t nl,
                  const cpg_address* joined, size_t nj);
  void on_quorum(uint32_t quorate, uint64_t ring, uint32_t n, const uint32_t* view);
  void poll_adapters();

 private:
  void apply(uint16_t sender, const Msg& m);
  void finish_sync_round();
  bool lineage_has(uint64_t inc) const;
  void end_clients(const char* why);
  std::string lineage_blob() const;
  bool restore_lineage(vn::Reader& r);
  void host_changed(const std::vector<uint32_t>& before);
  void quorum_changed();
  Note host_note(uint32_t control, uint32_t type, const std::vector<uint32_t>& changing);
  Note quorum_note(uint32_t control, uint32_t type);
  std::string quorum_value() const;
  Note adapter_note(uint32_t control, uint32_t type, const std::vector<uint32_t>& changing);

  std::string group_name_;
  std::string quorum_group_;
  cpg_handle_t cpg_ = 0;
  quorum_handle_t quorum_ = 0;
  int cpg_fd_ = -1, quorum_fd_ = -1, listen_fd_ = -1;
  uint16_t node_ = 0;
  bool node_ok_ = false;
  Engine engine_{0};
  std::map<uint32_t, std::unique_ptr<Client>> clients_;
  uint32_t next_client_ = 1;
  std::deque<std::vector<uint8_t>> outq_;

  // Synchronisation after each configuration change.
  std::vector<uint32_t> cpg_members_;
  bool synced_ = false;
  uint64_t incarnation_ = 0;
  std::vector<uint64_t> lineage_;  // earlier incarnations of this side, newest last
  uint32_t seen_ = 0;              // messages (but SYNCs) delivered since the last change
  bool round_open_ = false;        // SYNCs of the last change still to come
  std::vector<std::pair<uint16_t, Msg>> buffer_;
  std::map<uint16_t, Sync> syncs_;

  // Timing of the phases the engine started (this node's delivery time).
  struct Timed {
    double start = 0;
    uint32_t limit = 0;
    bool sent = false;
  };
  std::map<std::tuple<std::string, uint32_t, uint32_t>, Timed> phases_;

  // Addresses with a connected knet link, from cfg's node status (polled each second).
  corosync_cfg_handle_t cfg_ = 0;
  bool cfg_ok_ = false;
  std::vector<uint32_t> adapters_;
  double next_adapter_poll_ = 0;

  // Host membership and quorum from libquorum.
  std::vector<uint32_t> view_;
  bool quorum_known_ = false;
  uint32_t quorate_ = 0;
};

Gsd* self = nullptr;

void cpg_deliver_cb(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void* msg, size_t len) {
  self->on_deliver(nodeid, msg, len);
}
void cpg_confchg_cb(cpg_handle_t, const cpg_name*, const cpg_address* m, size_t nm, const cpg_address* l,
                    size_t nl, const cpg_address* j, size_t nj) {
  self->on_confchg(m, nm, l, nl, j, nj);
}
void quorum_cb(quorum_handle_t, uint32_t quorate, uint64_t ring, uint32_t n, uint32_t* view) {
  self->on_quorum(quorate, ring, n, view);
}

uint64_t mix(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  return h;
}

bool Gsd::setup_cpg() {
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = cpg_deliver_cb;
  model.cpg_confchg_fn = cpg_confchg_cb;
  cs_error_t e = CS_OK;
  for (int i = 0; i < 100; ++i) {
    e = cpg_model_initialize(&cpg_, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model), nullptr);
    if (e == CS_OK) break;
    usleep(100000);
  }
  if (e != CS_OK) {
    logf("cpg_model_initialize: %d", e);
    return false;
  }
  unsigned int nodeid = 0;
  if (cpg_local_get(cpg_, &nodeid) != CS_OK || nodeid == 0 || nodeid > 0xffff) {
    logf("cpg_local_get failed or node id %u out of range", nodeid);
    return false;
  }
  node_ = static_cast<uint16_t>(nodeid);
  engine_.set_node(node_);
  cpg_name g{};
  g.length = static_cast<uint32_t>(group_name_.size());
  std::memcpy(g.value, group_name_.data(), group_name_.size());
  while ((e = cpg_join(cpg_, &g)) == CS_ERR_TRY_AGAIN) usleep(10000);
  if (e != CS_OK) {
    logf("cpg_join %s: %d", group_name_.c_str(), e);
    return false;
  }
  cpg_fd_get(cpg_, &cpg_fd_);
  return true;
}

bool Gsd::setup_quorum() {
  quorum_callbacks_t cb{};
  cb.quorum_notify_fn = quorum_cb;
  uint32_t type = 0;
  if (quorum_initialize(&quorum_, &cb, &type) != CS_OK) {
    logf("quorum_initialize failed");
    return false;
  }
  quorum_trackstart(quorum_, CS_TRACK_CHANGES | CS_TRACK_CURRENT);
  quorum_fd_get(quorum_, &quorum_fd_);
  return true;
}

bool Gsd::setup_socket() {
  std::string path = vn::root_path(kSocketPath);
  if (vn_root_mkdirs("/var/vn/run/gs", 0700) != 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    logf("socket path too long: %s", path.c_str());
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  unlink(path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0) {
    logf("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  chmod(path.c_str(), 0600);
  return true;
}

int Gsd::run(const std::string& domain, const std::string& quorum_group) {
  group_name_ = "vngs:" + domain;
  quorum_group_ = quorum_group;
  log_path = vn::root_path("/var/vn/run/gs/gsd.log");
  vn_root_mkdirs("/var/vn/run/gs", 0700);
  // The node number of the domain's node definition must be corosync's node id.
  std::string def;
  int def_node = -1;
  if (vn::read_file(vn::root_path("/var/vn/" + domain + "/cfg/nodedef.cfg"), def, 4096) == 0)
    std::sscanf(def.c_str(), "%d", &def_node);
  if (!setup_cpg() || !setup_quorum()) return 1;
  cfg_ok_ = corosync_cfg_initialize(&cfg_, nullptr) == CS_OK;
  if (!cfg_ok_) logf("corosync_cfg_initialize failed: no adapter membership");
  node_ok_ = def_node == node_;
  if (!node_ok_) logf("node id %u is not the domain's local node number %d: clients refused", node_, def_node);
  if (!setup_socket()) return 1;
  logf("started: node %u, group %s", node_, group_name_.c_str());
  loop();
  for (auto& [id, c] : clients_) close(c->fd);
  unlink(vn::root_path(kSocketPath).c_str());
  cpg_finalize(cpg_);
  quorum_finalize(quorum_);
  if (cfg_ok_) corosync_cfg_finalize(cfg_);
  logf("ended");
  return 0;
}

void Gsd::loop() {
  double next_tick = now_s();
  while (!stop_requested) {
    std::vector<pollfd> fds = {{cpg_fd_, POLLIN, 0}, {quorum_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<uint32_t> ids;
    for (auto& [id, c] : clients_) {
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    int n = poll(fds.data(), fds.size(), 50);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      cs_error_t e = cpg_dispatch(cpg_, CS_DISPATCH_ALL);
      if (e != CS_OK && e != CS_ERR_TRY_AGAIN) {
        logf("cpg_dispatch: %d, corosync is gone", e);
        break;
      }
    }
    if (fds[1].revents) {
      cs_error_t e = quorum_dispatch(quorum_, CS_DISPATCH_ALL);
      if (e != CS_OK && e != CS_ERR_TRY_AGAIN) {
        logf("quorum_dispatch: %d, corosync is gone", e);
        break;
      }
    }
    if (fds[2].revents & POLLIN) accept_client();
    for (size_t i = 3; i < fds.size(); ++i) {
      auto it = clients_.find(ids[i - 3]);
      if (it == clients_.end()) continue;
      if (fds[i].revents & POLLOUT) flush(*it->second);
      it = clients_.find(ids[i - 3]);
      if (it != clients_.end() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_client(*it->second);
    }
    flush_mcast();
    if (now_s() >= next_tick) {
      next_tick = now_s() + 0.1;
      timers();
      responsiveness();
      if (now_s() >= next_adapter_poll_) {
        next_adapter_poll_ = now_s() + 1.0;
        poll_adapters();
      }
    }
  }
}

void Gsd::accept_client() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || cr.uid != 0) {
    logf("connection of uid %u refused", static_cast<unsigned>(cr.uid));
    close(fd);
    return;
  }
  auto c = std::make_unique<Client>();
  c->id = next_client_++;
  c->fd = fd;
  c->pid = cr.pid;
  clients_[c->id] = std::move(c);
}

void Gsd::read_client(Client& c) {
  uint8_t buf[65536];
  ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close_client(c.id, "connection closed");
    return;
  }
  if (n < 0) return;
  c.in.insert(c.in.end(), buf, buf + n);
  uint32_t id = c.id;
  while (true) {
    vn::Reader r(c.in.data(), c.in.size());
    uint32_t len;
    if (!r.u32(len)) break;
    if (len > kMaxRecord) {
      close_client(id, "record too long");
      return;
    }
    vn::Reader body;
    if (!r.sub(len, body)) break;
    Request q;
    if (!decode_request(body, q)) {
      close_client(id, "record does not parse");
      return;
    }
    c.in.erase(c.in.begin(), c.in.begin() + 4 + len);
    serve(c, q);
    if (!clients_.count(id)) return;
  }
}

void Gsd::close_client(uint32_t id, const char* why) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  logf("client %u (pid %d) closed: %s", id, static_cast<int>(c.pid), why);
  if (!c.providers.empty()) {
    Msg m;
    m.type = kMsgFail;
    for (auto& [g, p] : c.providers) {
      m.list.push_back(p);
      m.groups.push_back(g);
    }
    mcast(m);
  }
  engine_.drop_client(id);
  close(c.fd);
  clients_.erase(it);
}

void Gsd::send_raw(Client& c, uint16_t type, const std::vector<uint8_t>& body) {
  vn::Writer w;
  w.u32(static_cast<uint32_t>(body.size() + 2)).u16(type).bytes(body.data(), body.size());
  auto v = w.take();
  c.out.insert(c.out.end(), v.begin(), v.end());
  flush(c);
}

void Gsd::flush(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      c.out.clear();
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  if (c.out.size() > kMaxOut) c.out.clear(), shutdown(c.fd, SHUT_RDWR);
}

void Gsd::reply(Client& c, uint32_t id, uint32_t rc, uint32_t a, uint32_t b, std::string text) {
  Reply r;
  r.id = id;
  r.rc = rc;
  r.a = a;
  r.b = b;
  r.text = std::move(text);
  send_raw(c, kReply, encode_reply(r));
}

void Gsd::send_note(Client& c, const Note& n) { send_raw(c, kNote, encode_note(n)); }

void Gsd::mcast(Msg m) {
  m.incarnation = incarnation_;
  outq_.push_back(encode_msg(m));
  flush_mcast();
}

void Gsd::flush_mcast() {
  while (!outq_.empty()) {
    iovec iov{outq_.front().data(), outq_.front().size()};
    cs_error_t e = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &iov, 1);
    if (e == CS_ERR_TRY_AGAIN) return;  // kept in order for the next round
    if (e != CS_OK) logf("cpg_mcast_joined: %d", e);
    outq_.pop_front();
  }
}

void Gsd::serve(Client& c, const Request& q) {
  if (q.type == kHello) {
    if (!synced_ || !node_ok_) {
      reply(c, q.id, GP_VS_CONNECT_FAILED);
      return;
    }
    c.hello = true;
    c.resp_type = q.resp_type;
    c.interval = q.interval;
    c.limit = std::min<uint32_t>(q.limit, 65535);
    c.next_ping = now_s() + c.interval;
    reply(c, q.id, 0, node_, kActiveVersion);
    return;
  }
  if (!c.hello) {
    close_client(c.id, "request before set-up");
    return;
  }
  auto provider_of = [&](const std::string& g) -> uint32_t {
    auto it = c.providers.find(g);
    return it == c.providers.end() ? 0 : it->second;
  };
  switch (q.type) {
    case kJoin: {
      if (provider_of(q.group) || q.group == kHostGroup || q.group == kAdapterGroup || q.group == quorum_group_) {
        reply(c, q.id, provider_of(q.group) ? GP_VS_ALREADY_MEMBER : GP_VS_BAD_ARGUMENT);
        return;
      }
      uint32_t p = (static_cast<uint32_t>(node_) << 16) | q.instance;
      // A provider of this node already in the group (or on its way) is a duplicate.
      if (const Group* g = engine_.group(q.group)) {
        bool dup = false;
        for (auto& m : g->members) dup = dup || m.id == p;
        if (dup) {
          reply(c, q.id, GP_VS_DUPLICATE_INSTANCE_NUMBER);
          return;
        }
      }
      for (auto& [id, other] : clients_)
        if (other->providers.count(q.group) && other->providers[q.group] == p) {
          reply(c, q.id, GP_VS_DUPLICATE_INSTANCE_NUMBER);
          return;
        }
      c.providers[q.group] = p;
      Msg m;
      m.type = kMsgPropose;
      m.kind = GP_VS_JOIN;
      m.group = q.group;
      m.provider = p;
      m.client = c.id;
      m.attrs = q.attrs;
      mcast(m);
      reply(c, q.id, 0, p);
      return;
    }
    case kVote: {
      uint32_t p = provider_of(q.group);
      const Group* g = engine_.group(q.group);
      if (!p || !g) {
        reply(c, q.id, GP_VS_NOT_A_MEMBER);
        return;
      }
      const Proto* pr = g->running ? &*g->running : nullptr;
      if (!pr || pr->number != q.number || pr->phase != q.phase ||
          std::find(pr->voters.begin(), pr->voters.end(), p) == pr->voters.end() || pr->votes.count(p)) {
        reply(c, q.id, GP_VS_STALE_VOTE);
        return;
      }
      if (q.vote < GP_VS_VOTE_APPROVE || q.vote > GP_VS_VOTE_REJECT) {
        reply(c, q.id, GP_VS_BAD_ARGUMENT);
        return;
      }
      Msg m;
      m.type = kMsgVote;
      m.group = q.group;
      m.provider = p;
      m.number = q.number;
      m.phase = q.phase;
      m.vote = q.vote;
      m.default_vote = q.default_vote;
      m.has_state = q.has_state;
      m.state = q.state;
      m.has_msg = q.has_msg;
      m.msg = q.msg;
      mcast(m);
      reply(c, q.id, 0);
      return;
    }
    case kPropose: {
      uint32_t p = provider_of(q.group);
      const Group* g = engine_.group(q.group);
      bool member = false;
      if (g)
        for (auto& mm : g->members) member = member || mm.id == p;
      if (!p || !member) {
        reply(c, q.id, GP_VS_NOT_A_MEMBER);
        return;
      }
      if (q.kind != GP_VS_EXPEL && q.kind != GP_VS_CHANGE_STATE_VALUE && q.kind != GP_VS_PROVIDER_MESSAGE) {
        reply(c, q.id, GP_VS_BAD_ARGUMENT);
        return;
      }
      if (g->running || !g->queue.empty()) {
        reply(c, q.id, GP_VS_COLLIDE);
        return;
      }
      Msg m;
      m.type = kMsgPropose;
      m.kind = q.kind;
      m.group = q.group;
      m.provider = p;
      m.client = c.id;
      m.phases = q.phases;
      m.time_limit = q.time_limit ? q.time_limit : kDefaultPhaseLimit;
      m.has_state = q.has_state;
      m.state = q.state;
      m.has_msg = q.has_msg;
      m.msg = q.msg;
      m.list = q.list;
      mcast(m);
      reply(c, q.id, 0);
      return;
    }
    case kGoodbye: {
      uint32_t p = provider_of(q.group);
      if (!p) {
        reply(c, q.id, GP_VS_NOT_A_MEMBER);
        return;
      }
      Msg m;
      m.type = kMsgPropose;
      m.kind = GP_VS_LEAVE;
      m.group = q.group;
      m.provider = p;
      m.client = c.id;
      mcast(m);
      c.providers.erase(q.group);
      reply(c, q.id, 0);
      return;
    }
    case kSubscribe: {
      reply(c, q.id, 0);
      if (q.group == kHostGroup) {
        c.special[q.group] = q.control;
        send_note(c, host_note(q.control, GP_VS_SUBSCRIBE_MEMBERSHIP, {}));
      } else if (q.group == kAdapterGroup) {
        c.special[q.group] = q.control;
        send_note(c, adapter_note(q.control, GP_VS_SUBSCRIBE_MEMBERSHIP, {}));
      } else if (q.group == quorum_group_) {
        c.special[q.group] = q.control;
        if (quorum_known_) send_note(c, quorum_note(q.control, GP_VS_SUBSCRIBE_MEMBERSHIP | GP_VS_SUBSCRIBE_STATE));
      } else if (const Group* g = engine_.group(q.group); g && !g->members.empty()) {
        engine_.subscribe(c.id, q.group, q.control);
        Note n;
        n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
        n.group = q.group;
        n.sub_type = GP_VS_SUBSCRIBE_MEMBERSHIP;
        for (auto& m : g->members) n.full.push_back(m.id);
        if ((q.control & GP_VS_SUBSCRIBE_STATE) && g->has_state) {
          n.sub_type |= GP_VS_SUBSCRIBE_STATE;
          n.has_state = true;
          n.state = g->state;
        }
        send_note(c, n);
      } else {
        Note n;
        n.ntype = GP_VS_DELAYED_ERROR_NOTIFICATION;
        n.group = q.group;
        n.request_type = GP_VS_SUBSCRIBE_REQUEST;
        n.rc = GP_VS_UNKNOWN_GROUP;
        send_note(c, n);
      }
      return;
    }
    case kUnsubscribe:
      c.special.erase(q.group);
      engine_.unsubscribe(c.id, q.group);
      reply(c, q.id, 0);
      return;
    case kQuit: {
      for (auto& [g, p] : c.providers) {
        Msg m;
        m.type = kMsgPropose;
        m.kind = GP_VS_LEAVE;
        m.group = g;
        m.provider = p;
        m.client = c.id;
        mcast(m);
      }
      c.providers.clear();
      close_client(c.id, "quit");
      return;
    }
    case kPong:
      if (q.seq == c.ping_seq) c.awaiting = false, c.slow_reported = false;
      return;
    case kChangeResp:
      c.resp_type = q.resp_type;
      c.interval = q.interval;
      c.limit = std::min<uint32_t>(q.limit, 65535);
      c.next_ping = now_s() + c.interval;
      c.awaiting = false;
      reply(c, q.id, 0);
      return;
    case kDissolve: {
      Msg m;
      m.type = kMsgDissolve;
      mcast(m);
      reply(c, q.id, 0);
      return;
    }
    case kDump: {
      char head[96];
      std::snprintf(head, sizeof head, "incarnation %016llx\n", static_cast<unsigned long long>(incarnation_));
      reply(c, q.id, 0, 0, 0, head + engine_.dump());
      return;
    }
    default: reply(c, q.id, GP_VS_BAD_ARGUMENT); return;
  }
}

void Gsd::drain_engine() {
  for (auto& t : engine_.take_traces()) logf("%s", t.c_str());
  double t = now_s();
  for (auto& s : engine_.take_phase_starts()) phases_[{s.group, s.number, s.phase}] = {t, s.limit, false};
  for (auto& o : engine_.take_outputs()) {
    auto it = clients_.find(o.client);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    // A provider the client has said goodbye for hears nothing more of that group.
    bool sub = o.note.ntype == GP_VS_SUBSCRIPTION_NOTIFICATION;
    if (!sub && !c.providers.count(o.note.group)) continue;
    send_note(c, o.note);
  }
}

void Gsd::on_deliver(uint32_t nodeid, const void* data, size_t len) {
  vn::Reader r(data, len);
  Msg m;
  if (!decode_msg(r, m) || nodeid == 0 || nodeid > 0xffff) {
    logf("message of %zu bytes from node %u dropped: it does not parse", len, nodeid);
    return;
  }
  uint16_t sender = static_cast<uint16_t>(nodeid);
  if (m.type == kMsgSync) {
    Sync s;
    s.node = sender;
    s.has_groups = m.has_groups;
    s.incarnation = m.incarnation;
    s.seen = m.seen;
    s.blob = m.blob;
    syncs_[sender] = std::move(s);
    if (syncs_.size() >= cpg_members_.size()) finish_sync_round();
    return;
  }
  ++seen_;
  // While the SYNCs of a change are still coming, messages wait: at the end of the round every
  // gsd applies them to the same state (a merge may change it first).
  if (round_open_ || !synced_) buffer_.push_back({sender, m});
  else apply(sender, m);
}

void Gsd::apply(uint16_t sender, const Msg& m) {
  if (!lineage_has(m.incarnation)) {
    logf("message type %u of another incarnation from node %u dropped", m.type, sender);
    return;
  }
  if (m.type == kMsgDissolve) {
    // Every client of this incarnation ends; the groups start empty.
    logf("dissolved by node %u", sender);
    end_clients("dissolved");
    engine_.clear();
    return;
  }
  engine_.apply(sender, m);
  drain_engine();
}

// Every client ends as when group services die (announcement 512 to each of its groups).
void Gsd::end_clients(const char* why) {
  std::vector<uint32_t> ids;
  for (auto& [id, c] : clients_) ids.push_back(id);
  for (uint32_t id : ids) {
    auto& c = *clients_[id];
    for (auto& [g, p] : c.providers) {
      Note n;
      n.ntype = GP_VS_ANNOUNCEMENT_NOTIFICATION;
      n.group = g;
      n.summary = GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
      send_note(c, n);
    }
    c.providers.clear();
    close_client(id, why);
  }
}

bool Gsd::lineage_has(uint64_t inc) const {
  return inc == incarnation_ || std::find(lineage_.begin(), lineage_.end(), inc) != lineage_.end();
}

void Gsd::on_confchg(const cpg_address* members, size_t nm, const cpg_address* left, size_t nl,
                     const cpg_address*, size_t nj) {
  std::vector<uint32_t> before = cpg_members_;
  cpg_members_.clear();
  for (size_t i = 0; i < nm; ++i) cpg_members_.push_back(members[i].nodeid);
  std::sort(cpg_members_.begin(), cpg_members_.end());
  std::string list;
  for (uint32_t x : cpg_members_) list += " " + std::to_string(x);
  logf("configuration:%s (%zu joined, %zu left)", list.c_str(), nj, nl);
  if (round_open_ && synced_) {
    // The round ended unfinished: what waited was delivered before this change.
    auto pending = std::move(buffer_);
    buffer_.clear();
    round_open_ = false;
    for (auto& [from, msg] : pending) apply(from, msg);
  }
  if (nl && synced_) {
    // A gsd that left takes its providers with it; this side is a new incarnation.
    std::vector<uint16_t> gone;
    for (size_t i = 0; i < nl; ++i)
      if (left[i].nodeid != node_) gone.push_back(static_cast<uint16_t>(left[i].nodeid));
    engine_.nodes_failed(gone);
    lineage_.push_back(incarnation_);
    if (lineage_.size() > 16) lineage_.erase(lineage_.begin());
    uint64_t h = mix(1469598103934665603ull, incarnation_);
    for (uint32_t x : cpg_members_) h = mix(h, x);
    incarnation_ = h;
    drain_engine();
  }
  seen_ = 0;
  buffer_.clear();
  syncs_.clear();
  round_open_ = true;
  Msg s;
  s.type = kMsgSync;
  s.seen = 0;
  s.has_groups = synced_;
  if (synced_) {
    vn::Writer w;
    std::string snap = engine_.snapshot();
    std::string lin = lineage_blob();
    w.u32(static_cast<uint32_t>(lin.size())).str(lin).str(snap);
    auto v = w.take();
    s.blob.assign(v.begin(), v.end());
  }
  mcast(s);
}

std::string Gsd::lineage_blob() const {
  vn::Writer w;
  w.u16(static_cast<uint16_t>(lineage_.size()));
  for (uint64_t x : lineage_) w.u64(x);
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

bool Gsd::restore_lineage(vn::Reader& r) {
  uint16_t n;
  if (!r.u16(n) || n > 64) return false;
  std::vector<uint64_t> out(n);
  for (auto& x : out)
    if (!r.u64(x)) return false;
  lineage_ = std::move(out);
  return true;
}

void Gsd::finish_sync_round() {
  // Every member has said what it holds. Sides with state: the one with more gsds wins (equal:
  // the one whose lowest node is lower) and every gsd takes its state; groups of the other
  // sides merge into it, but for dissolve-on-merge groups, whose clients end. No state
  // anywhere: a new domain starts empty.
  std::map<uint64_t, std::pair<int, uint16_t>> sides;  // incarnation -> gsds, lowest node
  for (auto& [n, s] : syncs_) {
    if (!s.has_groups) continue;
    auto& e = sides[s.incarnation];
    if (e.first == 0 || n < e.second) e.second = n;
    ++e.first;
  }
  auto pending = std::move(buffer_);
  buffer_.clear();
  round_open_ = false;
  size_t replay_from = 0;
  if (sides.empty()) {
    if (!synced_) {
      uint64_t h = 1469598103934665603ull;
      for (uint32_t x : cpg_members_) h = mix(h, x);
      incarnation_ = h;
      lineage_.clear();
      engine_.clear();
      synced_ = true;
      logf("synchronised: new domain, incarnation %016llx", static_cast<unsigned long long>(incarnation_));
    }
  } else {
    uint64_t win = 0;
    std::pair<int, uint16_t> best{0, 0};
    for (auto& [inc, e] : sides)
      if (e.first > best.first || (e.first == best.first && e.second < best.second)) {
        best = e;
        win = inc;
      }
    auto blob_of = [&](uint64_t inc) -> const Sync* {
      const Sync* from = nullptr;
      for (auto& [n, s] : syncs_)
        if (s.has_groups && s.incarnation == inc && (!from || n < from->node)) from = &s;
      return from;
    };
    auto parse = [&](const Sync* s, std::vector<uint64_t>& lineage, std::string& groups) {
      vn::Reader r(s->blob.data(), s->blob.size());
      vn::Reader lin;
      std::vector<uint64_t> keep = lineage_;
      bool ok = r.u32_prefixed(lin) && restore_lineage(lin) && r.str(r.remaining(), groups);
      lineage = lineage_;
      lineage_ = keep;
      return ok;
    };
    const Sync* from = blob_of(win);
    uint64_t mine = incarnation_;
    bool was_synced = synced_;
    if (!synced_ || incarnation_ != win) {
      std::vector<uint64_t> lin;
      std::string groups;
      Engine fresh(node_);
      if (!parse(from, lin, groups) || !fresh.restore(groups)) {
        logf("SYNC of node %u does not parse: dropped", from->node);
        for (auto& [f, msg] : pending) buffer_.push_back({f, msg});
        syncs_.clear();
        return;
      }
      engine_.restore(groups);
      lineage_ = lin;
      incarnation_ = win;
      synced_ = true;
      replay_from = from->seen;
      logf("synchronised from node %u, incarnation %016llx", from->node, static_cast<unsigned long long>(win));
    }
    // The other sides, in one order everywhere.
    for (auto& [inc, e] : sides) {
      if (inc == win) continue;
      std::vector<uint64_t> lin;
      std::string groups;
      Engine other(node_);
      if (!parse(blob_of(inc), lin, groups) || !other.restore(groups)) {
        logf("SYNC of incarnation %016llx does not parse: its groups are dropped", static_cast<unsigned long long>(inc));
        continue;
      }
      std::vector<std::string> dissolved = engine_.merge_in(other, e.second < best.second);
      logf("incarnation %016llx merged in", static_cast<unsigned long long>(inc));
      if (was_synced && mine == inc) {
        // This side's clients of dissolve-on-merge groups end, as after a dissolve.
        std::vector<uint32_t> ids;
        for (auto& [id, c] : clients_)
          for (auto& g : dissolved)
            if (c->providers.count(g)) ids.push_back(id);
        for (uint32_t id : ids) {
          auto it = clients_.find(id);
          if (it == clients_.end()) continue;
          for (auto& [g, p] : it->second->providers) {
            Note n;
            n.ntype = GP_VS_ANNOUNCEMENT_NOTIFICATION;
            n.group = g;
            n.summary = GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
            send_note(*it->second, n);
          }
          it->second->providers.clear();
          close_client(id, "dissolved at a merge");
        }
      }
    }
    drain_engine();
  }
  // What waited, in order (what the state's sender had applied already excepted).
  for (size_t i = replay_from; i < pending.size(); ++i) apply(pending[i].first, pending[i].second);
  syncs_.clear();
}

void Gsd::timers() {
  double t = now_s();
  bool coordinator = !cpg_members_.empty() && cpg_members_.front() == node_;
  for (auto it = phases_.begin(); it != phases_.end();) {
    const Group* g = engine_.group(std::get<0>(it->first));
    if (!g || !g->running || g->running->number != std::get<1>(it->first) ||
        g->running->phase != std::get<2>(it->first)) {
      it = phases_.erase(it);
      continue;
    }
    Timed& tm = it->second;
    if (coordinator && synced_ && !tm.sent && t - tm.start >= tm.limit) {
      tm.sent = true;
      Msg m;
      m.type = kMsgTimeout;
      m.group = std::get<0>(it->first);
      m.number = std::get<1>(it->first);
      m.phase = std::get<2>(it->first);
      mcast(m);
    }
    ++it;
  }
  // A phase restored from a SYNC is timed from now (a new coordinator re-arms the rest).
  for (auto& [name, g] : engine_.groups())
    if (g.running && !phases_.count({name, g.running->number, g.running->phase}))
      phases_[{name, g.running->number, g.running->phase}] = {t, g.running->time_limit, false};
}

void Gsd::responsiveness() {
  double t = now_s();
  std::vector<uint32_t> ids;
  for (auto& [id, c] : clients_) ids.push_back(id);
  for (uint32_t id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    if (!(c.resp_type & GP_VS_PING_RESPONSIVENESS) || c.interval == 0) continue;
    if (!c.awaiting && t >= c.next_ping) {
      c.awaiting = true;
      c.ping_sent = t;
      ++c.ping_seq;
      c.next_ping = t + c.interval;
      send_raw(c, kPing, encode_ping(c.ping_seq));
      continue;
    }
    if (!c.awaiting || t - c.ping_sent < c.limit) continue;
    if (c.resp_type & GP_VS_DAEMON_MUST_DIE_WHEN_SLOW) {
      logf("client %u (pid %d) did not answer in %u s: killed", id, static_cast<int>(c.pid), c.limit);
      if (c.pid > 0) kill(c.pid, SIGKILL);
      close_client(id, "not responsive");
    } else if (c.resp_type & GP_VS_CLOSE_CLIENT_SOCKET) {
      close_client(id, "not responsive");
    } else if ((c.resp_type & GP_VS_ANNOUNCEMENT_WHEN_SLOW) && !c.slow_reported) {
      c.slow_reported = true;
      Msg m;
      m.type = kMsgSlow;
      for (auto& [g, p] : c.providers) {
        m.list.push_back(p);
        m.groups.push_back(g);
      }
      if (!m.list.empty()) mcast(m);
    }
  }
}

void Gsd::on_quorum(uint32_t quorate, uint64_t, uint32_t n, const uint32_t* view) {
  std::vector<uint32_t> before = view_;
  view_.assign(view, view + n);
  std::sort(view_.begin(), view_.end());
  bool first = !quorum_known_;
  quorum_known_ = true;
  quorate_ = quorate;
  if (!first) host_changed(before);
  quorum_changed();
}

Note Gsd::host_note(uint32_t, uint32_t type, const std::vector<uint32_t>& changing) {
  Note n;
  n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
  n.group = kHostGroup;
  n.sub_type = type;
  if (type & GP_VS_SUBSCRIBE_MEMBERSHIP)
    for (uint32_t x : view_) n.full.push_back(x << 16);
  for (uint32_t x : changing) n.changing.push_back(x << 16);
  return n;
}

void Gsd::host_changed(const std::vector<uint32_t>& before) {
  std::vector<uint32_t> joined, left;
  for (uint32_t x : view_)
    if (!std::binary_search(before.begin(), before.end(), x)) joined.push_back(x);
  for (uint32_t x : before)
    if (!std::binary_search(view_.begin(), view_.end(), x)) left.push_back(x);
  for (auto& [id, c] : clients_) {
    auto it = c->special.find(kHostGroup);
    if (it == c->special.end()) continue;
    if (!joined.empty()) send_note(*c, host_note(it->second, GP_VS_SUBSCRIBE_JOINS, joined));
    if (!left.empty()) send_note(*c, host_note(it->second, GP_VS_SUBSCRIBE_LEAVES, left));
  }
}

std::string Gsd::quorum_value() const {
  // "VNQG", version 1, quorum state (0 quorate, 2 not, 1 before the first ring), owner node
  // (lowest of the quorate partition, -1 without quorum), 16 zero bytes; big-endian.
  vn::Writer w;
  w.str("VNQG").u32(1);
  uint32_t state = !quorum_known_ ? 1 : quorate_ ? 0 : 2;
  int32_t owner = quorate_ && !view_.empty() ? static_cast<int32_t>(view_.front()) : -1;
  w.u32(state).i32(owner).zeros(16);
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

Note Gsd::quorum_note(uint32_t, uint32_t type) {
  Note n;
  n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
  n.group = quorum_group_;
  n.sub_type = type;
  if (type & GP_VS_SUBSCRIBE_MEMBERSHIP)
    for (uint32_t x : view_) n.full.push_back(x << 16);
  n.has_state = true;
  n.state = quorum_value();
  return n;
}

void Gsd::quorum_changed() {
  for (auto& [id, c] : clients_) {
    auto it = c->special.find(quorum_group_);
    if (it == c->special.end()) continue;
    send_note(*c, quorum_note(it->second, GP_VS_SUBSCRIBE_MEMBERSHIP | GP_VS_SUBSCRIBE_STATE));
  }
}

namespace {
// An IPv4 address in corosync's text form, read within its field.
bool ipv4_of(const char* text, size_t cap, uint32_t& out) {
  size_t n = strnlen(text, cap);
  if (n == 0 || n >= cap) return false;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text, n).c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}
}  // namespace

void Gsd::poll_adapters() {
  if (!cfg_ok_) return;
  // An address is up while a link from or to it is connected.
  std::vector<uint32_t> up;
  for (uint32_t node : view_) {
    if (node == node_) continue;
    corosync_cfg_node_status_v1 st{};
    if (corosync_cfg_node_status_get(cfg_, node, CFG_NODE_STATUS_V1, &st) != CS_OK) continue;
    for (const auto& l : st.link_status) {
      if (!l.enabled || !l.connected) continue;
      uint32_t a;
      if (ipv4_of(l.src_ipaddr, sizeof l.src_ipaddr, a)) up.push_back(a);
      if (ipv4_of(l.dst_ipaddr, sizeof l.dst_ipaddr, a)) up.push_back(a);
    }
  }
  std::sort(up.begin(), up.end());
  up.erase(std::unique(up.begin(), up.end()), up.end());
  if (up == adapters_) return;
  std::vector<uint32_t> joined, left;
  std::set_difference(up.begin(), up.end(), adapters_.begin(), adapters_.end(), std::back_inserter(joined));
  std::set_difference(adapters_.begin(), adapters_.end(), up.begin(), up.end(), std::back_inserter(left));
  adapters_ = std::move(up);
  for (auto& [id, c] : clients_) {
    auto it = c->special.find(kAdapterGroup);
    if (it == c->special.end()) continue;
    if (!joined.empty()) send_note(*c, adapter_note(it->second, GP_VS_SUBSCRIBE_JOINS, joined));
    if (!left.empty()) send_note(*c, adapter_note(it->second, GP_VS_SUBSCRIBE_LEAVES, left));
  }
}

Note Gsd::adapter_note(uint32_t control, uint32_t type, const std::vector<uint32_t>& changing) {
  Note n;
  n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
  n.group = kAdapterGroup;
  n.sub_type = type;
  // With the full list when the subscriber asked for it (or at subscribe).
  if ((control & GP_VS_SUBSCRIBE_MEMBERSHIP) || type == GP_VS_SUBSCRIBE_MEMBERSHIP) {
    n.sub_type |= GP_VS_SUBSCRIBE_MEMBERSHIP;
    n.full_addr = adapters_;
  }
  n.changing_addr = changing;
  return n;
}

bool valid_domain(const std::string& s) {
  if (s.empty() || s.size() > 63 || s == "IW") return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string domain, quorum_group = "QuorumGroup";
  int opt;
  while ((opt = getopt(argc, argv, "d:Q:")) != -1) {
    if (opt == 'd') domain = optarg;
    else if (opt == 'Q') quorum_group = optarg;
    else {
      std::fprintf(stderr, "usage: gsd [-d DOMAIN_ID] [-Q QUORUM_GROUP_NAME]\n");
      return 2;
    }
  }
  if (domain.empty()) {
    std::string text;
    if (vn::read_file(vn::root_path("/var/vn/cfg/current_cluster"), text, 256) == 0) {
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      domain = text;
    }
  }
  if (!valid_domain(domain)) {
    std::fprintf(stderr, "gsd: no current domain (or a malformed domain id)\n");
    return 1;
  }
  if (!valid_name(quorum_group)) {
    std::fprintf(stderr, "gsd: malformed quorum group name\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  Gsd g;
  self = &g;
  return g.run(domain, quorum_group);
}
