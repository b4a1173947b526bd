// gsd: group services on Corosync, subsystem "vngpvs". One per node. Its clients reach it
// over "/var/vn/run/gs/gsd.sock" (run root; root only); all gsds of a domain share one CPG
// group "vngs:<domain id>" and apply its messages, in agreed order, to the same replicated
// state (engine.h). Corosync orders, retransmits and detects failures; gsd adds groups,
// votes and time limits on top.
//
// Usage: gsd [-d DOMAIN_ID] [-Q QUORUM_GROUP_NAME] [-l V.R.M.F]
//
// -l is the domain's active code version, from the domain's configuration; without it gsd
// starts at the installed code level. A gsd joining a running domain takes the domain's.
//
// It traces into "/var/vn/run/gs/trace" of the run root (trace library, component "_GSD").
// Under sxmmstr as a socket subsystem it serves stop, status, refresh (the preferred group
// leaders are read again) and request 783 "complete V.R.M.F" (the domain's active code
// version, multicast to every gsd and told to every client; one below the active version is
// refused).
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
#include <sys/types.h>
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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "active_version.h"
#include "engine.h"
#include "vn/cu_sys.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/gp_vs.h"
#include "vn/gs_wire.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/tr.h"

using namespace vn::gs;

namespace {

constexpr const char* kHostGroup = "HostMembership";
constexpr const char* kAdapterGroup = "allAdapterMembership";
constexpr int kReqVersionComplete = 783;
constexpr uint16_t kPreferredFlag = 0x0100;       // of a peer-domain node table entry
constexpr size_t kMaxOut = 8u << 20;              // a client that reads nothing is closed
constexpr size_t kLogMax = 4u << 20;
constexpr double kUndecidedLimit = 60;            // s until gsd decides a merge itself

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// gsd traces through the trace library (component "_GSD", category "gsd"; tracereport reads
// the file). When the trace file cannot be had, a text log keeps the lines.
constexpr const char* kTraceComp = "_GSD";
constexpr const char* kTracePath = "/var/vn/run/gs/trace";
unsigned char trace_levels[1];
const tr_category_description_t trace_categories[] = {{0, "gsd", 1, 0}};
bool tracing = false;

std::string log_path;
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  if (tracing) {
    if (tr_level(trace_levels, 0) == 0) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    tr_record_printf_1(kTraceComp, "%s", line);
    return;
  }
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
  std::map<std::string, uint32_t> subs;       // subscriptions to provider groups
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

// One sub-domain of a merge not yet decided: its incarnation, its gsds (the lowest its
// coordinator) and its dissolve-on-merge groups.
struct Side {
  uint64_t inc = 0;
  std::vector<uint16_t> nodes;
  std::vector<std::string> groups;
};
struct Undecided {
  std::vector<Side> sides;  // the first is the side whose state was kept
  double start = 0;         // this node's time of the merge (the coordinator times it)
  bool sent = false;
};

class Gsd {
 public:
  int run(const std::string& domain, const std::string& quorum_group, uint32_t active);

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
  void mcast(Msg m, uint64_t inc = 0);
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
  void sxm_request();
  void send_preferred();
  void set_active(uint32_t version, uint16_t sender = 0);
  void apply(uint16_t sender, const Msg& m);
  void finish_sync_round();
  bool lineage_has(uint64_t inc) const;
  void end_clients(const char* why);
  void dissolve(uint16_t sender, const Msg& m);
  std::pair<Engine*, uint64_t> route(const std::string& group);
  void drain(Engine& e, uint64_t inc);
  std::string merge_blob() const;
  bool restore_merge(vn::Reader& r);
  void domain_event(const std::vector<Side>& added);
  std::string lineage_blob() const;
  bool restore_lineage(vn::Reader& r);
  void host_changed(const std::vector<uint32_t>& before);
  void quorum_changed();
  Note host_note(uint32_t control, uint32_t type, const std::vector<uint32_t>& changing);
  Note quorum_note(uint32_t control, uint32_t type);
  std::string quorum_value() const;
  Note adapter_note(uint32_t control, uint32_t type, const std::vector<uint32_t>& changing);

  std::string group_name_;
  std::string domain_;
  std::string quorum_group_;
  int sxm_fd_ = -1;                    // the controller's request socket, when it started gsd
  uint32_t active_ = 0;                // replicated; the start version until synchronised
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
  std::vector<uint64_t> merged_;   // incarnations of other sides merged into this one, newest last
  uint32_t seen_ = 0;              // messages (but SYNCs) delivered since the last change
  bool round_open_ = false;        // SYNCs of the last change still to come
  std::vector<std::pair<uint16_t, Msg>> buffer_;
  std::map<uint16_t, Sync> syncs_;

  // A merge whose dissolve-on-merge groups wait for one side to dissolve: the other sides'
  // copies of them are held apart (by incarnation), their clients served from there.
  std::optional<Undecided> merge_;
  std::map<uint64_t, Engine> held_;
  uint64_t side_ = 0;  // this node's side while a merge is undecided

  // Timing of the phases the engines started (this node's delivery time), by the engine's
  // incarnation (0: the current one), group, protocol and phase.
  struct Timed {
    double start = 0;
    uint32_t limit = 0;
    bool sent = false;
  };
  std::map<std::tuple<uint64_t, std::string, uint32_t, uint32_t>, Timed> phases_;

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

int Gsd::run(const std::string& domain, const std::string& quorum_group, uint32_t active) {
  group_name_ = "vngs:" + domain;
  active_ = active;
  domain_ = domain;
  struct stat st0;
  if (fstat(0, &st0) == 0 && S_ISSOCK(st0.st_mode)) sxm_fd_ = 0;
  quorum_group_ = quorum_group;
  vn_root_mkdirs("/var/vn/run/gs", 0700);
  tracing = tr_register_component_1(kTraceComp, trace_levels, trace_categories, 1) == 0 &&
            tr_set_filename_1(vn::root_path(kTracePath).c_str()) == 0;
  if (!tracing) log_path = vn::root_path("/var/vn/run/gs/gsd.log");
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
  logf("started: node %u, group %s, active version %s", node_, group_name_.c_str(), vrmf_text(active_).c_str());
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
    std::vector<pollfd> fds = {{cpg_fd_, POLLIN, 0}, {quorum_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0},
                               {sxm_fd_, POLLIN, 0}};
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
    if (fds[3].revents & POLLIN) sxm_request();
    for (size_t i = 4; i < fds.size(); ++i) {
      auto it = clients_.find(ids[i - 4]);
      if (it == clients_.end()) continue;
      if (fds[i].revents & POLLOUT) flush(*it->second);
      it = clients_.find(ids[i - 4]);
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
  std::map<uint64_t, Msg> fails;
  for (auto& [g, p] : c.providers) {
    Msg& m = fails[route(g).second];
    m.type = kMsgFail;
    m.list.push_back(p);
    m.groups.push_back(g);
  }
  for (auto& [inc, m] : fails) mcast(m, inc);
  engine_.drop_client(id);
  for (auto& [inc, e] : held_) e.drop_client(id);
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

void Gsd::mcast(Msg m, uint64_t inc) {
  m.incarnation = inc ? inc : incarnation_;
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
    reply(c, q.id, 0, node_, active_);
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
      auto [eng, inc] = route(q.group);
      // A provider of this node already in the group (or on its way: a client that ended
      // and whose failure the ring has not yet ordered) is a duplicate, told as the delayed
      // error the join would meet in the group, so that the joiner retries later.
      bool dup = false;
      if (const Group* g = eng->group(q.group))
        for (auto& m : g->members) dup = dup || m.id == p;
      for (auto& [id, other] : clients_)
        dup = dup || (other->providers.count(q.group) && other->providers[q.group] == p);
      if (dup) {
        reply(c, q.id, 0, p);
        Note n;
        n.ntype = GP_VS_DELAYED_ERROR_NOTIFICATION;
        n.group = q.group;
        n.request_type = GP_VS_JOIN_REQUEST;
        n.rc = GP_VS_DUPLICATE_INSTANCE_NUMBER;
        n.p.type = GP_VS_JOIN;
        send_note(c, n);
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
      mcast(m, inc);
      reply(c, q.id, 0, p);
      return;
    }
    case kVote: {
      uint32_t p = provider_of(q.group);
      auto [eng, inc] = route(q.group);
      const Group* g = eng->group(q.group);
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
      mcast(m, inc);
      reply(c, q.id, 0);
      return;
    }
    case kPropose: {
      uint32_t p = provider_of(q.group);
      auto [eng, inc] = route(q.group);
      const Group* g = eng->group(q.group);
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
      mcast(m, inc);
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
      mcast(m, route(q.group).second);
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
      } else if (const Group* g = route(q.group).first->group(q.group); g && !g->members.empty()) {
        route(q.group).first->subscribe(c.id, q.group, q.control);
        c.subs[q.group] = q.control;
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
      c.subs.erase(q.group);
      engine_.unsubscribe(c.id, q.group);
      for (auto& [inc, e] : held_) e.unsubscribe(c.id, q.group);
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
        mcast(m, route(g).second);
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
      // Only this node's own sub-domain: the current incarnation, or its side of a merge.
      uint64_t own = merge_ && side_ ? side_ : incarnation_;
      if (q.incarnation != own) {
        reply(c, q.id, GP_VS_BAD_ARGUMENT);
        return;
      }
      Msg m;
      m.type = kMsgDissolve;
      m.target = own;
      mcast(m);
      reply(c, q.id, 0);
      return;
    }
    case kDump: {
      char head[96];
      std::snprintf(head, sizeof head, "incarnation %016llx\n", static_cast<unsigned long long>(incarnation_));
      std::string text = head + engine_.dump();
      for (auto& [inc, e] : held_) {
        std::snprintf(head, sizeof head, "held %016llx\n", static_cast<unsigned long long>(inc));
        text += head + e.dump();
      }
      reply(c, q.id, 0, 0, 0, text);
      return;
    }
    default: reply(c, q.id, GP_VS_BAD_ARGUMENT); return;
  }
}

std::pair<Engine*, uint64_t> Gsd::route(const std::string& group) {
  if (merge_ && side_) {
    auto it = held_.find(side_);
    if (it != held_.end() && it->second.group(group)) return {&it->second, side_};
  }
  return {&engine_, 0};
}

void Gsd::drain_engine() {
  drain(engine_, 0);
  for (auto& [inc, e] : held_) drain(e, inc);
}

bool no_longer_member(const Note& n, uint32_t provider) {
  auto changing = [&] { return std::find(n.p.changing.begin(), n.p.changing.end(), provider) != n.p.changing.end(); };
  switch (n.ntype) {
    case GP_VS_REJECTED_NOTIFICATION: return n.p.type == GP_VS_JOIN && changing();
    case GP_VS_DELAYED_ERROR_NOTIFICATION: return n.request_type == GP_VS_JOIN_REQUEST;
    case GP_VS_APPROVED_NOTIFICATION:
      return n.p.type == GP_VS_EXPEL && changing() &&
             std::find(n.p.current.begin(), n.p.current.end(), provider) == n.p.current.end();
    default: return false;
  }
}

void Gsd::drain(Engine& e, uint64_t inc) {
  for (auto& t : e.take_traces()) logf("%s", t.c_str());
  double t = now_s();
  for (auto& s : e.take_phase_starts()) phases_[{inc, s.group, s.number, s.phase}] = {t, s.limit, false};
  for (auto& o : e.take_outputs()) {
    auto it = clients_.find(o.client);
    if (it == clients_.end()) continue;
    Client& c = *it->second;
    // A provider the client has said goodbye for hears nothing more of that group.
    bool sub = o.note.ntype == GP_VS_SUBSCRIPTION_NOTIFICATION;
    auto prov = c.providers.find(o.note.group);
    if (!sub && prov == c.providers.end()) continue;
    send_note(c, o.note);
    // A join that was rejected or failed, or an expel, leaves the provider outside the group:
    // the client may join again on the same connection.
    if (!sub && no_longer_member(o.note, prov->second)) c.providers.erase(prov);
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
  // A side of an undecided merge goes on in its held groups.
  auto h = held_.find(m.incarnation);
  if (h != held_.end() && m.type != kMsgDissolve) {
    h->second.apply(sender, m);
    drain_engine();
    return;
  }
  if (!lineage_has(m.incarnation)) {
    // A gsd of a side merged into this one stamps what it sends with its old incarnation
    // until its own SYNC round ends. Requests and failures (a join asked for, a client that
    // ended) still hold in the merged groups; dropped, the client would wait for ever or
    // stay a member that never votes. Its votes and time-outs were for protocols of its own
    // side, which ended with the merge.
    bool request = m.type == kMsgPropose || m.type == kMsgFail || m.type == kMsgSlow;
    if (!request || std::find(merged_.begin(), merged_.end(), m.incarnation) == merged_.end()) {
      logf("message type %u of another incarnation from node %u dropped", m.type, sender);
      return;
    }
    logf("message type %u of a side merged in from node %u taken", m.type, sender);
  }
  if (m.type == kMsgDissolve) {
    dissolve(sender, m);
    return;
  }
  if (m.type == kMsgActive) {
    set_active(m.qstate, sender);
    return;
  }
  engine_.apply(sender, m);
  if (m.type == kMsgPrefer)
    for (auto& [inc, e] : held_) e.apply(sender, m);
  drain_engine();
}

// A higher active version of the domain: every client hears domain-control event 3. A lower
// one from a node's request (its gsd had not yet seen a higher one) is not taken.
void Gsd::set_active(uint32_t version, uint16_t sender) {
  if (version < active_ && sender)
    logf("active version %s from node %u not taken: below the active version %s", vrmf_text(version).c_str(), sender,
         vrmf_text(active_).c_str());
  if (version <= active_) return;
  logf("active version %08x (was %08x)", version, active_);
  active_ = version;
  Note n;
  n.ntype = GP_VS_DOMAIN_CONTROL_NOTIFICATION;
  n.dc_type = 3;
  n.seq = version;
  for (auto& [id, c] : clients_)
    if (c->hello) send_note(*c, n);
}

namespace {
// The node numbers of the preferred group leaders: the entries of the peer-domain node table
// (type 4, written by the configuration daemon in this machine's byte order) whose flags have
// 0x0100. Nothing when the table is missing or not valid.
std::optional<std::vector<uint32_t>> read_preferred(const std::string& domain) {
  std::string data;
  if (vn::read_file(vn::root_path("/var/vn/" + domain + "/cfg/vnkvq.srcntbl"), data, 16u << 20) != 0) return std::nullopt;
  vn::Reader r(data.data(), data.size(), vn::host_order());
  uint32_t h[16];
  for (auto& x : h)
    if (!r.u32(x)) return std::nullopt;
  if (h[0] != data.size() || h[3] != 4) return std::nullopt;
  uint32_t check = h[0], x;
  vn::Reader words(data.data(), data.size(), vn::host_order());
  words.skip(8);
  while (words.u32(x)) check ^= x;
  if (check != h[1]) return std::nullopt;
  std::vector<uint32_t> out;
  vn::Reader all(data.data(), data.size(), vn::host_order()), entries;
  if (h[6] == 0) return out;
  if (!all.seek(h[5]) || !all.sub(h[6], entries) || h[7] > h[6] / 36) return std::nullopt;
  for (uint32_t i = 0; i < h[7]; ++i) {
    vn::Reader e;
    uint16_t node, flags;
    if (!entries.sub(36, e) || !e.skip(16) || !e.u16(node) || !e.skip(16) || !e.u16(flags)) return std::nullopt;
    if ((flags & kPreferredFlag) && node) out.push_back(node);
  }
  return out;
}
}  // namespace

void Gsd::send_preferred() {
  auto nodes = read_preferred(domain_);
  if (!nodes) {
    logf("no valid peer-domain node table: preferred group leaders unchanged");
    return;
  }
  Msg m;
  m.type = kMsgPrefer;
  m.list = *nodes;
  mcast(m);
}

// One request of the controller on its socket.
void Gsd::sxm_request() {
  uint8_t packet[SXM_PACKET_MIN + SXM_REQ_TEXT_MAX];
  ssize_t n = recv(sxm_fd_, packet, sizeof packet, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    logf("request channel of the controller closed");
    close(sxm_fd_);
    sxm_fd_ = -1;
    return;
  }
  if (n < SXM_PACKET_MIN) return;
  void* hdr = sxmrrqs(packet);
  if (!hdr) return;
  vn::Reader rd(packet, static_cast<size_t>(n), vn::host_order());
  uint16_t obj = 0, act = 0;
  char name[SXM_NAME_LEN] = {};
  std::string text;
  rd.seek(SXM_PKT_OBJTYPE);
  rd.u16(obj);
  rd.u16(act);
  rd.seek(SXM_PKT_OBJNAME);
  rd.bytes(name, SXM_NAME_LEN);
  // The text runs to the end of the packet (the controller sends it without its zero).
  rd.seek(SXM_PKT_TEXT);
  rd.str(rd.remaining(), text);
  text = text.substr(0, text.find('\0'));
  uint16_t rc = 0;
  std::string say;
  switch (act) {
    case SXM_ACT_STOP: stop_requested = 1; say = "stopping"; break;
    case SXM_ACT_STATUS: say = synced_ ? "active" : "joining its peers"; break;
    case SXM_ACT_REFRESH: send_preferred(); say = "refreshed"; break;
    case kReqVersionComplete: {
      Completion c = complete_request(text, active_);
      rc = c.rc;
      say = c.say;
      if (c.send) {
        Msg m;
        m.type = kMsgActive;
        m.qstate = c.version;
        mcast(m);
      }
      if (c.rc == kCompleteBelowActive) logf("request 783 (%s) refused: %s", text.c_str(), say.c_str());
      break;
    }
    default: rc = 1; say = "request not served"; break;
  }
  logf("controller request %u (%s): %u", act, text.c_str(), rc);
  vn::Writer w(vn::host_order());
  w.zeros(SXM_RPY_RC);
  w.u16(rc).u16(obj);
  // The text as the object's text and as the message, the field sxmctl prints.
  char t[SXM_RPY_MSG_LEN] = {};
  std::snprintf(t, sizeof t, "%s", say.c_str());
  w.bytes(t, SXM_RPY_OBJNAME - SXM_RPY_OBJTEXT - 1).u8(0);
  w.bytes(name, SXM_NAME_LEN);
  w.bytes(t, sizeof t);
  w.zeros(SXM_REPLY_LEN - w.size());
  sxmsrpy(hdr, w.data().data(), static_cast<int>(w.size()), SXM_END);
}

void Gsd::dissolve(uint16_t sender, const Msg& m) {
  if (!merge_) {
    // The whole sub-domain: every client ends, the groups start empty.
    if (!lineage_has(m.target)) {
      logf("DISSOLVE of another incarnation from node %u dropped", sender);
      return;
    }
    logf("dissolved by node %u", sender);
    engine_.clear();
    end_clients("dissolved");
    return;
  }
  auto& sides = merge_->sides;
  auto it = std::find_if(sides.begin(), sides.end(), [&](const Side& x) { return x.inc == m.target; });
  if (it == sides.end()) {
    logf("DISSOLVE of incarnation %016llx from node %u: no side of the merge, dropped",
         static_cast<unsigned long long>(m.target), sender);
    return;
  }
  logf("side %016llx of the merge dissolved by node %u", static_cast<unsigned long long>(m.target), sender);
  bool mine = side_ == m.target;
  if (it == sides.begin()) {
    // The kept side gives way: its dissolve-on-merge groups go, the next side's held copies
    // take their place (and that side's messages in flight reach them).
    for (auto& g : sides.front().groups) engine_.erase_group(g);
    if (sides.size() > 1) {
      uint64_t next = sides[1].inc;
      auto hn = held_.find(next);
      if (hn != held_.end()) {
        for (auto& [name, grp] : hn->second.groups()) {
          engine_.put_group(grp);
          // Its subscribers now hear of it from here.
          for (auto& [id, c] : clients_) {
            auto sc = c->subs.find(name);
            if (sc != c->subs.end()) engine_.subscribe(id, name, sc->second);
          }
        }
        held_.erase(hn);
      }
      lineage_.push_back(next);
      std::map<std::tuple<uint64_t, std::string, uint32_t, uint32_t>, Timed> keep;
      for (auto& [k, v] : phases_)
        keep[{std::get<0>(k) == next ? 0 : std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)}] = v;
      phases_ = std::move(keep);
    }
  } else {
    held_.erase(m.target);
  }
  sides.erase(it);
  if (sides.size() <= 1) merge_.reset();
  if (mine) {
    side_ = 0;
    end_clients("dissolved");
  }
  if (!merge_) side_ = 0;
  drain_engine();
}

// This node's group services start again empty: every subscription hears the dissolve (0x80)
// and the subscriber stays connected to subscribe again; a client with providers hears 512 in
// each of its groups and is closed, its providers failing where their groups go on (merged
// groups of a sub-domain that gave way).
void Gsd::end_clients(const char* why) {
  std::vector<uint32_t> ids;
  for (auto& [id, c] : clients_) ids.push_back(id);
  for (uint32_t id : ids) {
    auto& c = *clients_[id];
    std::vector<std::string> subs;
    for (auto& [g, control] : c.subs) subs.push_back(g);
    for (auto& [g, control] : c.special) subs.push_back(g);
    for (auto& g : subs) {
      Note n;
      n.ntype = GP_VS_SUBSCRIPTION_NOTIFICATION;
      n.group = g;
      n.sub_type = GP_VS_SUBSCRIPTION_DISSOLVED;
      send_note(c, n);
    }
    c.subs.clear();
    c.special.clear();
    engine_.drop_client(id);
    for (auto& [inc, e] : held_) e.drop_client(id);
    if (c.providers.empty()) continue;
    std::map<uint64_t, Msg> fails;
    for (auto& [g, p] : c.providers) {
      Note n;
      n.ntype = GP_VS_ANNOUNCEMENT_NOTIFICATION;
      n.group = g;
      n.summary = GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
      send_note(c, n);
      auto [e, inc] = route(g);
      if (!e->group(g)) continue;
      Msg& m = fails[inc];
      m.type = kMsgFail;
      m.list.push_back(p);
      m.groups.push_back(g);
    }
    c.providers.clear();
    for (auto& [inc, m] : fails) mcast(m, inc);
    close_client(id, why);
  }
}

// Merge event (domain control 2) to every client of this node: its own side first, then the
// other (the kept side hears of each side added, an added side of the kept one).
void Gsd::domain_event(const std::vector<Side>& added) {
  if (!merge_ || !side_) return;
  auto spec = [](const Side& sd) {
    DomainSpec d;
    d.node = sd.nodes.empty() ? 0 : sd.nodes.front();
    d.incarnation = sd.inc;
    d.size = static_cast<uint32_t>(sd.nodes.size());
    return d;
  };
  const Side* own = nullptr;
  for (auto& sd : merge_->sides)
    if (sd.inc == side_) own = &sd;
  if (!own) return;
  std::vector<const Side*> others;
  if (own == &merge_->sides.front()) {
    for (auto& sd : added) others.push_back(&sd);
  } else {
    others.push_back(&merge_->sides.front());
  }
  for (const Side* o : others) {
    Note n;
    n.ntype = GP_VS_DOMAIN_CONTROL_NOTIFICATION;
    n.dc_type = 2;
    n.own = spec(*own);
    n.other = spec(*o);
    logf("merge event: own %u/%016llx/%u, other %u/%016llx/%u", n.own.node,
         static_cast<unsigned long long>(n.own.incarnation), n.own.size, n.other.node,
         static_cast<unsigned long long>(n.other.incarnation), n.other.size);
    for (auto& [id, c] : clients_)
      if (c->hello) send_note(*c, n);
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
    for (auto& [inc, e] : held_) e.nodes_failed(gone);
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
    w.u32(static_cast<uint32_t>(lin.size())).str(lin).u32(static_cast<uint32_t>(snap.size())).str(snap);
    w.u32(active_).str(merge_blob());
    auto v = w.take();
    s.blob.assign(v.begin(), v.end());
  } else {
    s.blob = start_blob(active_);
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

// An undecided merge as the SYNC carries it: its sides, then the held groups of each.
std::string Gsd::merge_blob() const {
  vn::Writer w;
  w.u8(merge_ ? 1 : 0);
  if (merge_) {
    w.u16(static_cast<uint16_t>(merge_->sides.size()));
    for (auto& sd : merge_->sides) {
      w.u64(sd.inc).u16(static_cast<uint16_t>(sd.nodes.size()));
      for (uint16_t x : sd.nodes) w.u16(x);
      w.u16(static_cast<uint16_t>(sd.groups.size()));
      for (auto& g : sd.groups) put_str16(w, g);
    }
    w.u16(static_cast<uint16_t>(held_.size()));
    for (auto& [inc, e] : held_) {
      w.u64(inc);
      put_str32(w, e.snapshot());
    }
  }
  auto v = w.take();
  return std::string(v.begin(), v.end());
}

bool Gsd::restore_merge(vn::Reader& r) {
  uint8_t f;
  if (!r.u8(f) || f > 1) return false;
  std::optional<Undecided> u;
  std::map<uint64_t, Engine> held;
  if (f) {
    u.emplace();
    uint16_t ns;
    if (!r.u16(ns) || ns > 64) return false;
    for (uint16_t i = 0; i < ns; ++i) {
      Side sd;
      uint16_t n;
      if (!r.u64(sd.inc) || !r.u16(n) || n > 4096) return false;
      sd.nodes.resize(n);
      for (auto& x : sd.nodes)
        if (!r.u16(x)) return false;
      if (!r.u16(n) || n > kMaxList) return false;
      sd.groups.resize(n);
      for (auto& g : sd.groups)
        if (!get_str16(r, g, kMaxName) || !valid_name(g)) return false;
      u->sides.push_back(std::move(sd));
    }
    uint16_t nh;
    if (!r.u16(nh) || nh > 64) return false;
    for (uint16_t i = 0; i < nh; ++i) {
      uint64_t inc;
      std::string snap;
      Engine e(node_);
      if (!r.u64(inc) || !get_str32(r, snap, 1u << 20) || !e.restore(snap)) return false;
      held.emplace(inc, std::move(e));
    }
    u->start = now_s();
  }
  if (!r.empty()) return false;
  merge_ = std::move(u);
  held_ = std::move(held);
  return true;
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
  // sides merge into it. Dissolve-on-merge groups held by more than one side wait, each side
  // serving its own, until one side dissolves (domain control) or the time runs out. No
  // state anywhere: a new domain starts empty.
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
      std::vector<std::string> starts;
      for (auto& [n, sy] : syncs_) starts.push_back(sy.blob);
      active_ = formation_version(active_, starts);
      synced_ = true;
      logf("synchronised: new domain, incarnation %016llx, active version %s",
           static_cast<unsigned long long>(incarnation_), vrmf_text(active_).c_str());
      send_preferred();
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
    uint32_t active = 0;
    auto parse = [&](const Sync* s, std::vector<uint64_t>& lineage, std::string& groups, std::string* merge = nullptr) {
      vn::Reader r(s->blob.data(), s->blob.size());
      vn::Reader lin, snap;
      std::vector<uint64_t> keep = lineage_;
      bool ok = r.u32_prefixed(lin) && restore_lineage(lin) && r.u32_prefixed(snap) &&
                snap.str(snap.remaining(), groups) && r.u32(active);
      if (ok && merge) ok = r.str(r.remaining(), *merge);
      lineage = lineage_;
      lineage_ = keep;
      return ok;
    };
    auto nodes_of = [&](uint64_t inc) {
      std::vector<uint16_t> out;
      for (auto& [n, s] : syncs_)
        if (s.has_groups && s.incarnation == inc) out.push_back(n);
      return out;  // syncs_ is ordered: the first is the coordinator
    };
    const Sync* from = blob_of(win);
    uint64_t mine = incarnation_;
    bool was_synced = synced_;
    if (!synced_ || incarnation_ != win) {
      std::vector<uint64_t> lin;
      std::string groups, merge;
      Engine fresh(node_);
      vn::Reader mr;
      auto keep_merge = std::move(merge_);
      auto keep_held = std::move(held_);
      bool ok = parse(from, lin, groups, &merge) && fresh.restore(groups);
      if (ok) {
        mr = vn::Reader(merge.data(), merge.size());
        ok = restore_merge(mr);
      }
      if (!ok) {
        logf("SYNC of node %u does not parse: dropped", from->node);
        merge_ = std::move(keep_merge);
        held_ = std::move(keep_held);
        for (auto& [f, msg] : pending) buffer_.push_back({f, msg});
        syncs_.clear();
        return;
      }
      engine_.restore(groups);
      side_ = 0;
      bool first = !synced_;
      if (first) active_ = active;
      else set_active(active);
      lineage_ = lin;
      incarnation_ = win;
      synced_ = true;
      replay_from = from->seen;
      logf("synchronised from node %u, incarnation %016llx", from->node, static_cast<unsigned long long>(win));
      if (first) send_preferred();
    }
    // The other sides, in one order everywhere.
    std::vector<std::string> kept = engine_.dissolve_on_merge();
    std::vector<Side> losing;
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
      merged_.push_back(inc);
      if (merged_.size() > 16) merged_.erase(merged_.begin());
      if (dissolved.empty()) continue;
      if (kept.empty() && !merge_ && losing.empty()) {
        // Only that side has such groups: nothing to decide, they are taken as they are.
        for (auto& name : dissolved) {
          Group g = *other.group(name);
          g.running.reset();
          g.queue.clear();
          engine_.put_group(g);
        }
        kept = dissolved;
        continue;
      }
      Engine held(node_);
      for (auto& name : dissolved) held.put_group(*other.group(name));
      held_.insert_or_assign(inc, std::move(held));
      losing.push_back(Side{inc, nodes_of(inc), dissolved});
    }
    if (!losing.empty()) {
      if (!merge_) {
        merge_.emplace();
        merge_->sides.push_back(Side{win, nodes_of(win), kept});
        merge_->start = now_s();
      }
      for (auto& sd : losing) merge_->sides.push_back(sd);
      if (was_synced && !side_)
        for (auto& sd : merge_->sides)
          if (sd.inc == mine) side_ = mine;
      domain_event(losing);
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
  auto engine_of = [&](uint64_t inc) -> const Engine* {
    if (!inc) return &engine_;
    auto h = held_.find(inc);
    return h == held_.end() ? nullptr : &h->second;
  };
  for (auto it = phases_.begin(); it != phases_.end();) {
    auto& [inc, name, number, phase] = it->first;
    const Engine* e = engine_of(inc);
    const Group* g = e ? e->group(name) : nullptr;
    if (!g || !g->running || g->running->number != number || g->running->phase != phase) {
      it = phases_.erase(it);
      continue;
    }
    Timed& tm = it->second;
    if (coordinator && synced_ && !tm.sent && t - tm.start >= tm.limit) {
      tm.sent = true;
      Msg m;
      m.type = kMsgTimeout;
      m.group = name;
      m.number = number;
      m.phase = phase;
      mcast(m, inc);
    }
    ++it;
  }
  // A phase restored from a SYNC is timed from now (a new coordinator re-arms the rest).
  auto arm = [&](const Engine& e, uint64_t inc) {
    for (auto& [name, g] : e.groups())
      if (g.running && !phases_.count({inc, name, g.running->number, g.running->phase}))
        phases_[{inc, name, g.running->number, g.running->phase}] = {t, g.running->time_limit, false};
  };
  arm(engine_, 0);
  for (auto& [inc, e] : held_) arm(e, inc);
  // An undecided merge: after the limit the coordinator dissolves every side but the kept one
  // (the kept side has the most gsds, or as many and the lower coordinator).
  if (merge_ && coordinator && synced_ && !merge_->sent && t - merge_->start >= kUndecidedLimit) {
    merge_->sent = true;
    for (size_t i = 1; i < merge_->sides.size(); ++i) {
      logf("merge undecided after %.0f s: side %016llx dissolved", kUndecidedLimit,
           static_cast<unsigned long long>(merge_->sides[i].inc));
      Msg m;
      m.type = kMsgDissolve;
      m.target = merge_->sides[i].inc;
      mcast(m);
    }
  }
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
      std::map<uint64_t, Msg> slow;
      for (auto& [g, p] : c.providers) {
        Msg& m = slow[route(g).second];
        m.type = kMsgSlow;
        m.list.push_back(p);
        m.groups.push_back(g);
      }
      for (auto& [inc, m] : slow) mcast(m, inc);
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

// A peer domain's identifier as the configuration daemon makes it (cu_rsrc_id_to_string_1).
bool valid_domain(const std::string& s) {
  uint32_t words[4];
  return cu_rsrc_id_from_string_1(s.c_str(), words) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string domain, quorum_group = "QuorumGroup";
  const char* active_text = cu_get_version_1();
  int opt;
  while ((opt = getopt(argc, argv, "d:Q:l:")) != -1) {
    if (opt == 'd') domain = optarg;
    else if (opt == 'Q') quorum_group = optarg;
    else if (opt == 'l') active_text = optarg;
    else {
      std::fprintf(stderr, "usage: gsd [-d DOMAIN_ID] [-Q QUORUM_GROUP_NAME] [-l V.R.M.F]\n");
      return 2;
    }
  }
  std::optional<uint32_t> active = parse_vrmf(active_text);
  if (!active) {
    std::fprintf(stderr, "gsd: malformed active version \"%s\" (V.R.M.F, each 0-255)\n", active_text);
    return 2;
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
  return g.run(domain, quorum_group, *active);
}
