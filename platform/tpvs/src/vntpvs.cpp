// vntpvs: the topology daemon, subsystem "vntpvs". Corosync keeps membership, links and
// crypto; vntpvs builds its configuration and supervises it.
//
//   vntpvs -b -i TPVS.INFO -c CLUSTER.INFO -t TOPOLOGY.INFO -m OUT [-l V.R.M.F]
//       builder: writes the machine list (a node-independent corosync.conf) to OUT
//   vntpvs -V NETWORK_SENS:v | NETWORK_FREQ:v | PRIO
//       validator: exit 0 valid, 1 out of range, 2 otherwise; PRIO prints corosync's priority
//   vntpvs -m /var/vn/<id>/cfg/machine.lst [-M ""]
//       daemon under sxmmstr: corosync as its child, refresh reloads the configuration
//
// Paths are fixed paths of the run root (VN_ROOT).
#include <corosync/cfg.h>
#include <corosync/cmap.h>
#include <corosync/quorum.h>
#include <corosync/corotypes.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn/cu_protect.h"
#include "vn/cu_sys.h"
#include "vn/bytes.h"
#include "vn/dae.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/tpvs.h"
#include "vn/tpvs_switch.h"
#include "vn/vorn_base.h"

using namespace vn::tpvs;

namespace {

constexpr const char* kCorosync = "/usr/sbin/corosync";
constexpr int kStopWaitMs = 4000;   // SIGTERM to SIGKILL of corosync, inside sxmmstr's 5 s
constexpr int kAskMs = 500;         // the switch asks corosync this often

int usage() {
  std::fprintf(stderr,
               "usage: vntpvs -b -i TPVS.INFO -c CLUSTER.INFO -t TOPOLOGY.INFO -m OUT [-l V.R.M.F]\n"
               "       vntpvs -V NETWORK_SENS:v | NETWORK_FREQ:v | PRIO\n"
               "       vntpvs -m MACHINE.LST [-M VALUE]\n");
  return 2;
}

// ---- builder ----

int builder(const std::string& i, const std::string& c, const std::string& t, const std::string& m,
            const std::string& l) {
  Inputs in;
  in.tpvs_name = i;
  in.cluster_name = c;
  in.topology_name = t;
  in.version = l;
  for (auto [name, text] : {std::pair{&i, &in.tpvs}, {&c, &in.cluster}, {&t, &in.topology}}) {
    int e = vn::read_file(vn::root_path(*name), *text, kMaxInput);
    if (e) {
      std::fprintf(stderr, "vntpvs: %s: %s\n", name->c_str(), e == EFBIG ? "file too large" : std::strerror(e));
      return 1;
    }
  }
  Fault f;
  auto conf = build(in, f);
  if (!conf) {
    std::fprintf(stderr, "vntpvs: %s\n", f.text().c_str());
    return 1;
  }
  int e = vn::write_file_atomic(vn::root_path(m), render(*conf), 0644);
  if (e) {
    std::fprintf(stderr, "vntpvs: %s: cannot write: %s\n", m.c_str(), std::strerror(e));
    return 1;
  }
  return 0;
}

// ---- daemon ----

std::string now_text() {
  char b[40];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// vntpvs.log: vntpvs's own lines and corosync's stderr, rotated after a number of lines.
class Log {
 public:
  void open(const std::string& path, int max_lines) {
    std::lock_guard<std::mutex> g(m_);
    path_ = path;
    max_ = max_lines;
    std::string old;
    if (vn::read_file(path_, old, 64u << 20) == 0)
      for (char ch : old) lines_ += ch == '\n';
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  void line(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    if (fd_ < 0) return;
    if (lines_ >= max_) {
      ::close(fd_);
      std::rename(path_.c_str(), (path_ + ".1").c_str());
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      lines_ = 0;
      if (fd_ < 0) return;
    }
    std::string l = text + "\n";
    if (vn::write_all(fd_, l) == 0) ++lines_;
  }
  void say(const std::string& text) { line(now_text() + " vntpvs: " + text); }

 private:
  std::mutex m_;
  std::string path_;
  int max_ = kDefaultLogLines;
  int lines_ = 0;
  int fd_ = -1;
};

Log g_log;

// A live process of that command name (a zombie counts as gone).
bool proc_is(pid_t pid, const char* comm) {
  cu_proc_info_t pi;
  return cu_get_proc_info_1(pid, &pi) == 1 && pi.pi_state != 'Z' && std::strcmp(pi.pi_comm, comm) == 0;
}

// Every entry of a folder, then the folder (one level: libqb's connection folders hold files).
void remove_folder_at(int parent, const std::string& name) {
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = fdopendir(fd)) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  } else {
    ::close(fd);
  }
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// libqb leaves its shared-memory rings (a folder a client connection, and the blackbox) behind
// when corosync ends uncleanly.
void remove_qb_segments(pid_t pid) {
  DIR* d = opendir("/dev/shm");
  if (!d) return;
  std::string a = "qb-" + std::to_string(pid) + "-", b = "qb-corosync-" + std::to_string(pid) + "-";
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, a.size(), a) == 0 || n.compare(0, b.size(), b) == 0) names.push_back(n);
  }
  for (const auto& n : names)
    if (unlinkat(dirfd(d), n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) remove_folder_at(dirfd(d), n);
  closedir(d);
}

std::set<std::string> local_addresses() {
  std::set<std::string> out;
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return out;
  for (ifaddrs* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    char b[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, b, sizeof b)) out.insert(b);
  }
  freeifaddrs(ifa);
  return out;
}

// The node-local state that goes with a machine list: its files and what they hold.
struct Plan {
  Conf conf;
  std::string conf_text;
  std::string key;  // empty: no crypto
};

class Tpvs : public vorn_base::CDaemon {
 public:
  explicit Tpvs(std::string list) : CDaemon("vntpvs"), list_(std::move(list)) {}

  // The list, the local node and the key; "" when corosync can start with them.
  std::string plan(Plan& p) {
    std::string text;
    int e = vn::read_file(vn::root_path(list_), text, kMaxInput);
    if (e) return list_ + ": " + (e == EFBIG ? "file too large" : std::strerror(e));
    Fault f;
    auto c = parse_machine_list(text, list_, f);
    if (!c) return f.text();
    p.conf = *c;
    std::string dom = "/var/vn/" + c->cluster_id;
    run_dir_ = vn::root_path(dom + "/run/vntpvs");
    log_dir_ = vn::root_path(dom + "/log/vntpvs");
    auto mine = local_addresses();
    node_ = 0;
    for (const Node& n : c->nodes)
      for (const auto& a : n.addrs)
        if (!node_ && mine.count(a)) node_ = n.id;
    if (!node_) return "no node of " + list_ + " has an address of this host";
    knet_path_ = vn::root_path(dom + "/cfg/vn_cssk.kf.knet");
    bool present = false;
    std::string why;
    auto keys = load_knet_file(knet_path_, present, why);
    if (!keys) return why;
    // Corosync starts with the first key of the live file.
    p.key = keys->empty() ? std::string() : (*keys)[0];
    p.conf_text = text_of(p);
    return "";
  }

  std::string text_of(const Plan& p) const {
    Local loc;
    loc.state_dir = run_dir_ + "/state";
    if (!p.key.empty()) loc.keyfile = run_dir_ + "/authkey";
    return render(p.conf, &loc);
  }

  // Writes the key (first: the conf names it) and the conf. "" or why not.
  // The files as they were before a change that failed; a failure here is logged, since the
  // files then hold the change while corosync runs without it.
  void put_back(const Plan& old) {
    std::string why = write(old);
    if (!why.empty()) g_log.say("the earlier files could not be put back: " + why);
  }

  std::string write(const Plan& p) {
    std::string key_path = run_dir_ + "/authkey";
    int e = 0;
    if (!p.key.empty()) e = vn::write_file_atomic(key_path, p.key, 0600);
    if (e) return key_path + ": " + std::strerror(e);
    e = vn::write_file_atomic(conf_path(), p.conf_text, 0644);
    if (e) return conf_path() + ": " + std::strerror(e);
    if (p.key.empty()) unlink(key_path.c_str());
    return "";
  }

  std::string conf_path() const { return run_dir_ + "/corosync.conf"; }

  // What corosync's files hold now (no key: no authkey).
  Plan on_disk() const {
    Plan p;
    vn::read_file(conf_path(), p.conf_text, kMaxInput);
    vn::read_file(run_dir_ + "/authkey", p.key, 4096);
    return p;
  }
  std::string pid_path() const { return run_dir_ + "/corosync.pid"; }

  int start() {
    Plan p;
    std::string why = plan(p);
    if (!why.empty()) {
      // Nothing started, nothing written but this line of a rotated log (when its folder is known).
      if (!log_dir_.empty() && vn_root_mkdirs(("/var/vn/" + p.conf.cluster_id + "/log/vntpvs").c_str(), 0755) == 0) {
        g_log.open(log_dir_ + "/vntpvs.log", p.conf.log_lines);
        g_log.say("cannot start: " + why);
      }
      std::fprintf(stderr, "vntpvs: %s\n", why.c_str());
      return 1;
    }
    std::string dom = "/var/vn/" + p.conf.cluster_id;
    if (vn_root_mkdirs((dom + "/run/vntpvs/state").c_str(), 0750) != 0 ||
        vn_root_mkdirs((dom + "/log/vntpvs").c_str(), 0755) != 0) {
      std::fprintf(stderr, "vntpvs: cannot make the folders of %s: %s\n", dom.c_str(), std::strerror(errno));
      return 1;
    }
    chmod(run_dir_.c_str(), 0750);
    g_log.open(log_dir_ + "/vntpvs.log", p.conf.log_lines);
    if (p.conf.pin && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) g_log.say(std::string("mlockall: ") + std::strerror(errno));
    stop_earlier();
    why = write(p);
    if (!why.empty()) {
      g_log.say("cannot start: " + why);
      return 1;
    }
    running_ = p;
    current_ = p.conf;
    key_staged_ = key_running_ = p.key;
    sched_rr_ = p.conf.sched_rr;
    // The daemon library reaps children for daemons that do not wait for theirs; corosync's end
    // is ours to read.
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    if (!spawn()) return 1;
    watch_ = std::thread([this] { watch(); });
    reader_ = std::thread([this] { read_stderr(); });
    cfg_thread_ = std::thread([this] { wait_cfg(); });
    asker_ = std::thread([this] { ask(); });
    guard_ = std::thread([this] { guard(); });
    tracker_ = std::thread([this] { track_reloads(); });
    return 0;
  }

  // After the controller loop: corosync ends with us.
  int finish() {
    // Stopping corosync on purpose must not look like a hung corosync.
    disarm("vntpvs stops");
    {
      std::unique_lock<std::mutex> g(m_);
      stopping_ = true;
      if (!ended_) {
        kill(child_, SIGTERM);
        if (!cv_.wait_for(g, std::chrono::milliseconds(kStopWaitMs), [this] { return ended_; })) {
          g_log.say("corosync did not end in 4 s: killed");
          kill(child_, SIGKILL);
          cv_.wait(g, [this] { return ended_; });
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(sw_m_);
      sw_quit_ = true;
    }
    sw_cv_.notify_all();
    watch_.join();
    reader_.join();
    cfg_thread_.join();
    asker_.join();
    guard_.join();
    tracker_.join();
    {
      std::lock_guard<std::mutex> g(cfg_m_);
      if (cfg_) corosync_cfg_finalize(cfg_);
      cfg_ = 0;
    }
    unlink(pid_path().c_str());
    g_log.say(corosync_died_ ? "ended: corosync ended" : "ended");
    return corosync_died_ ? 1 : 0;
  }

  void stopCancel(int sig) override {
    g_log.say("signal " + std::to_string(sig) + ": stopping");
    disarm("vntpvs stops");
  }

  int otherRequest(int code, int, int, const char* text, int len) override {
    std::string_view t = text && len > 0 ? std::string_view(text, static_cast<size_t>(len)) : std::string_view();
    std::string why;
    switch (code) {
      case kReqArm: {
        auto a = parse_arming(t, why);
        if (!a) return refuse(code, why);
        arm(*a);
        return 0;
      }
      case kReqDisarm:
        if (!parse_disarming(t, why)) return refuse(code, why);
        disarm("request 557");
        return 0;
      case kReqKeys:
        return switch_keys(t);
      default:
        return 1;  // not ours: the library answers -9129
    }
  }

  void getStatus() override {
    dae_status_short();
    std::unique_lock<std::mutex> g(m_);
    std::string state = ended_ ? "ended" : active_ ? "active" : "starting";
    pid_t pid = child_;
    std::string refresh = last_refresh_, waiting = waiting_, end = end_text_;
    g.unlock();
    row("State:", state);
    row("Corosync pid:", std::to_string(pid));
    row("Node:", std::to_string(node_));
    row("Configuration:", conf_path());
    g.lock();
    std::string running = key_running_, staged = key_staged_, keys = last_keys_;
    g.unlock();
    row("Key:", running.empty() ? "none" : "aes256/sha256");
    row("Key running:", key_name(running));
    row("Key staged:", key_name(staged));
    row("Key switch:", keys.empty() ? "none" : keys);
    long silent = 0;
    {
      std::lock_guard<std::mutex> s(sw_m_);
      row("Switch:", !armed_ ? "not armed" : (fired_ ? "expired " : "armed ") + arming_text(*armed_));
      if (!expiry_.empty()) row("Switch expired:", expiry_);
      silent = ms_since(last_answer_);
    }
    if (!end.empty()) row("Corosync end:", end);
    // A corosync that does not answer would hold the status with it.
    bool answers = silent < 2 * kAskMs + 500;
    if (!answers && state == "active") row("Corosync:", "not answering for " + std::to_string(silent) + " ms");
    std::lock_guard<std::mutex> c(cfg_m_);
    if (cfg_ && answers) {
      row("Ring id:", ring_id());
      row("Members:", members());
      row("Links up:", links_up());
    }
    row("Last refresh:", refresh.empty() ? "none" : refresh);
    if (!waiting.empty()) row("Waiting for restart:", waiting);
  }

  void refresh() override {
    Plan p;
    std::string why = plan(p);
    if (why.empty() && p.conf.cluster_id != running_.conf.cluster_id) why = "the list is of another domain";
    // A key change is not reloaded node by node: the first node to reload would leave the ring
    // of the others. The key switch changes it on every node in one reload; else the next start.
    std::string staged;
    {
      std::lock_guard<std::mutex> g(m_);
      staged = key_staged_;
    }
    bool key_waits = why.empty() && p.key != staged;
    if (key_waits) {
      p.key = staged;
      p.conf_text = text_of(p);
    }
    const Plan old = on_disk();
    std::string result;
    if (!why.empty()) {
      result = "failed: " + why;
    } else if (p.conf_text == old.conf_text && p.key == old.key) {
      result = "unchanged";
    } else if (!(why = write(p)).empty()) {
      result = "failed: " + why;
    } else {
      cs_error_t e = reload();
      if (e != CS_OK) {
        why = "corosync_cfg_reload_config: " + std::to_string(e);
        put_back(old);
        result = "failed: " + why;
      } else {
        result = "reloaded";
      }
    }
    if (why.empty()) current_ = p.conf;
    std::lock_guard<std::mutex> g(m_);
    if (why.empty()) {
      // Against what corosync started with: a change and its undoing wait for nothing.
      auto wait = needs_restart(running_.conf, p.conf);
      if (key_waits) wait.push_back("key");
      waiting_.clear();
      for (const auto& s : wait) waiting_ += (waiting_.empty() ? "" : ", ") + s;
    }
    last_refresh_ = now_text() + " " + result;
    g_log.say("refresh: " + result + (waiting_.empty() ? "" : "; waiting for the next start: " + waiting_));
    if (!why.empty()) dae_error_printf("vntpvs: refresh %s\n", result.c_str());
  }

 private:
  cs_error_t reload() {
    cs_error_t e = CS_ERR_LIBRARY;
    {
      std::lock_guard<std::mutex> c(cfg_m_);
      if (cfg_) e = corosync_cfg_reload_config(cfg_);
    }
    if (e == CS_OK) reloaded();
    return e;
  }

  // Corosync has read the files again (our reload or another node's): it runs what is staged.
  void reloaded() {
    std::lock_guard<std::mutex> g(m_);
    key_running_ = key_staged_;
  }

  // A request refused: nothing changed, the reason goes back with the reply.
  int refuse(int code, const std::string& why) {
    g_log.say("request " + std::to_string(code) + " refused: " + why);
    dae_error_printf("%s\n", why.c_str());
    return SXM_EBADREQ;  // nothing changed: the library answers -9087 with the reason
  }

  // ---- dead-man switch ----
  using Clock = std::chrono::steady_clock;

  static long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }
  static std::string arming_text(const Arming& a) {
    return "-g " + std::to_string(a.g_ms) + " -e " + std::to_string(a.e_ms) + " -h " + std::to_string(a.method);
  }

  void arm(const Arming& a) {
    {
      std::lock_guard<std::mutex> g(sw_m_);
      armed_ = a;
      fired_ = false;
      armed_at_ = Clock::now();
    }
    sw_cv_.notify_all();
    g_log.say("dead-man switch armed " + arming_text(a) + (a.critical() ? "" : " (non-critical)"));
  }

  void disarm(const char* why) {
    bool was;
    {
      std::lock_guard<std::mutex> g(sw_m_);
      was = armed_.has_value();
      armed_.reset();
      fired_ = false;
    }
    sw_cv_.notify_all();
    if (was) g_log.say(std::string("dead-man switch disarmed: ") + why);
  }

  // Asks corosync through a cfg handle of its own; a call may hang with corosync, so the
  // switch itself only reads when the last answer came.
  void ask() {
    corosync_cfg_handle_t h = 0;
    std::unique_lock<std::mutex> g(sw_m_);
    while (!sw_quit_) {
      long every = armed_ ? std::clamp(armed_->g_ms / 2, 1L, static_cast<long>(kAskMs)) : kAskMs;
      g.unlock();
      bool ok = false;
      if (!h && corosync_cfg_initialize(&h, nullptr) != CS_OK) h = 0;
      if (h) {
        unsigned int id = 0;
        ok = corosync_cfg_local_get(h, &id) == CS_OK;
        if (!ok) {
          corosync_cfg_finalize(h);
          h = 0;
        }
      }
      g.lock();
      if (ok) last_answer_ = Clock::now();
      sw_cv_.wait_for(g, std::chrono::milliseconds(every), [this] { return sw_quit_; });
    }
    g.unlock();
    if (h) corosync_cfg_finalize(h);
  }

  // The switch: fires once per arming when corosync has not answered for G or this thread has
  // not run for E. Above every other thread of ours, below corosync.
  void guard() {
    if (sched_rr_) {
      sched_param sp{};
      sp.sched_priority = sched_get_priority_max(SCHED_RR) - 1;
      int e = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
      if (e) g_log.say(std::string("the switch keeps its scheduling: ") + std::strerror(e));
    }
    std::unique_lock<std::mutex> g(sw_m_);
    auto last_run = Clock::now();
    while (!sw_quit_) {
      long tick = armed_ ? std::clamp(std::min(armed_->g_ms, armed_->e_ms) / 2, 1L, static_cast<long>(kAskMs)) : kAskMs;
      sw_cv_.wait_for(g, std::chrono::milliseconds(tick));
      long ran = ms_since(last_run);
      last_run = Clock::now();
      if (!armed_ || fired_ || sw_quit_) continue;
      long silent = ms_since(std::max(last_answer_, armed_at_));
      std::string reason;
      if (ran > armed_->e_ms)
        reason = "the switch did not run for " + std::to_string(ran) + " ms";
      else if (silent > armed_->g_ms)
        reason = "corosync did not answer for " + std::to_string(silent) + " ms";
      if (reason.empty()) continue;
      Arming a = *armed_;
      fired_ = true;
      expiry_ = now_text() + " " + arming_text(a) + ": " + reason;
      g.unlock();
      g_log.say("dead-man switch expired (" + arming_text(a) + "): " + reason +
                (a.critical() ? "; protection method " + std::to_string(a.method) : "; non-critical: nothing done"));
      if (a.critical() && cu_protect_crit_rsrc_1(a.method) != 0)
        g_log.say(std::string("cu_protect_crit_rsrc_1: ") + std::strerror(errno));
      g.lock();
      sw_cv_.notify_all();
    }
  }

  // ---- key switch ----

  // A key as the long status names it: its place in the knet key file, never its bytes.
  std::string key_name(const std::string& key) const {
    if (key.empty()) return "none";
    bool present = false;
    std::string why;
    auto keys = load_knet_file(knet_path_, present, why);
    if (keys)
      for (size_t i = 0; i < keys->size(); ++i)
        if ((*keys)[i] == key) return "key " + std::to_string(i + 1);
    return "a key the knet key file no longer holds";
  }

  int switch_keys(std::string_view text) {
    std::string why;
    auto sel = parse_key_select(text, why);
    if (!sel) return refuse(kReqKeys, why);
    bool present = false;
    auto keys = load_knet_file(knet_path_, present, why);
    if (!keys) return refuse(kReqKeys, why);
    std::string running;
    {
      std::lock_guard<std::mutex> g(m_);
      running = key_running_;
    }
    auto step = key_step(*sel, *keys, running, changing_, why);
    if (!step) return refuse(kReqKeys, why);
    Plan next;
    next.conf = current_;
    next.key = step->files;
    next.conf_text = text_of(next);
    // Files that already hold it are left as they are (a settled step, a second step).
    const Plan old = on_disk();
    const bool same = next.conf_text == old.conf_text && next.key == old.key;
    std::string said = std::to_string(sel->sign) + " " + std::to_string(sel->auth);
    // Staged before the files change: another node's reload in between rereads the new files
    // and must take their key as the running one.
    std::string was_staged;
    {
      std::lock_guard<std::mutex> g(m_);
      was_staged = key_staged_;
      key_staged_ = next.key;
    }
    why = same ? "" : write(next);
    cs_error_t e = CS_OK;
    if (why.empty() && step->reload && (e = reload()) != CS_OK) why = "corosync_cfg_reload_config: " + std::to_string(e);
    if (!why.empty()) {
      if (!same) put_back(old);
      {
        std::lock_guard<std::mutex> g(m_);
        key_staged_ = was_staged;
      }
      g_log.say("key switch " + said + " failed: " + why);
      dae_error_printf("%s\n", why.c_str());
      return 0;
    }
    {
      std::lock_guard<std::mutex> g(m_);
      if (step->reload) key_running_ = next.key;
      changing_ = sel->auth == 3;
      last_keys_ = now_text() + " \"" + said + "\"" + (step->reload ? ", reloaded" : ", staged");
    }
    g_log.say("key switch " + said + ": staged " + key_name(next.key) + (step->reload ? ", reloaded" : ", no reload"));
    return 0;
  }

  // Another node's reload rereads our files too: config.reload_in_progress back to 0.
  static void reload_notify(cmap_handle_t, cmap_track_handle_t, int32_t, const char*, cmap_notify_value v,
                            cmap_notify_value, void* self) {
    vn::Reader r(v.data, v.data ? v.len : 0);
    uint8_t b = 1;
    if (v.type == CMAP_VALUETYPE_UINT8 && r.u8(b) && b == 0) static_cast<Tpvs*>(self)->reloaded();
  }

  void track_reloads() {
    cmap_handle_t h = 0;
    int fd = -1;
    std::unique_lock<std::mutex> g(sw_m_);
    while (!sw_quit_) {
      g.unlock();
      if (!h) {
        cmap_track_handle_t t;
        if (cmap_initialize(&h) != CS_OK) {
          h = 0;
        } else if (cmap_track_add(h, "config.reload_in_progress", CMAP_TRACK_ADD | CMAP_TRACK_MODIFY, reload_notify, this,
                                  &t) != CS_OK ||
                   cmap_fd_get(h, &fd) != CS_OK) {
          cmap_finalize(h);
          h = 0;
        }
      }
      bool wait = !h;
      if (h) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && cmap_dispatch(h, CS_DISPATCH_ALL) != CS_OK) {
          cmap_finalize(h);
          h = 0;
        }
      }
      g.lock();
      if (wait) sw_cv_.wait_for(g, std::chrono::milliseconds(200), [this] { return sw_quit_; });
    }
    g.unlock();
    if (h) cmap_finalize(h);
  }

  static void row(const char* label, const std::string& v) {
    dae_margin_printf(24, "%s", label);
    dae_status_printf("%s\n", v.c_str());
  }

  // A corosync left by an earlier vntpvs of this run root would hold corosync's pid file.
  void stop_earlier() {
    std::string t;
    if (vn::read_file(pid_path(), t, 64) != 0) return;
    auto pid = parse_int(t.substr(0, t.find('\n')));
    if (!pid || *pid <= 1 || !proc_is(static_cast<pid_t>(*pid), "corosync")) return;
    pid_t p = static_cast<pid_t>(*pid);
    g_log.say("stopping the corosync of an earlier vntpvs, pid " + std::to_string(p));
    kill(p, SIGTERM);
    for (int i = 0; i < kStopWaitMs / 50 && kill(p, 0) == 0 && proc_is(p, "corosync"); ++i) usleep(50000);
    if (kill(p, 0) == 0 && proc_is(p, "corosync")) {
      kill(p, SIGKILL);
      for (int i = 0; i < 40 && kill(p, 0) == 0; ++i) usleep(50000);
    }
    remove_qb_segments(p);
  }

  bool spawn() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      g_log.say(std::string("pipe: ") + std::strerror(errno));
      return false;
    }
    std::string conf = conf_path();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      g_log.say(std::string("fork: ") + std::strerror(errno));
      return false;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGTERM, SIGCHLD}) signal(s, SIG_DFL);
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execl(kCorosync, "corosync", "-f", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    err_fd_ = fds[0];
    child_ = pid;
    if (int e = vn::write_file_atomic(pid_path(), std::to_string(pid) + "\n", 0644))
      g_log.say(pid_path() + ": " + std::strerror(e));
    g_log.say("started corosync, pid " + std::to_string(pid) + ", node " + std::to_string(node_));
    return true;
  }

  void watch() {
    int st = 0;
    pid_t w;
    while ((w = waitpid(child_, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) st = -1;
    std::string how = st == -1 ? std::string("not known (") + std::strerror(errno) + ")"
                      : WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) + ")"
                                      : "exit status " + std::to_string(WEXITSTATUS(st));
    std::unique_lock<std::mutex> g(m_);
    ended_ = true;
    end_text_ = now_text() + " " + how;
    bool asked = stopping_;
    g.unlock();
    cv_.notify_all();
    remove_qb_segments(child_);
    if (asked) return;
    // Never restarted here: whoever starts the subsystem starts it again.
    corosync_died_ = true;
    g_log.say("corosync ended: " + how);
    std::string last;
    {
      std::lock_guard<std::mutex> l(tail_m_);
      for (const auto& s : tail_) last += "\n  " + s;
    }
    if (!last.empty()) g_log.line("last lines of corosync:" + last);
    {
      // Armed critical: a corosync gone is one that does not answer; the switch fires first.
      std::unique_lock<std::mutex> s(sw_m_);
      if (armed_ && armed_->critical() && !fired_) {
        g_log.say("the dead-man switch is armed: waiting for it to expire");
        sw_cv_.wait(s, [this] { return !armed_ || !armed_->critical() || fired_ || sw_quit_; });
      }
    }
    setExitCode(1);
    requestStop();
  }

  void read_stderr() {
    std::string part;
    char b[4096];
    while (true) {
      ssize_t n = read(err_fd_, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      part.append(b, static_cast<size_t>(n));
      size_t nl;
      while ((nl = part.find('\n')) != std::string::npos) {
        std::string l = part.substr(0, nl);
        part.erase(0, nl + 1);
        g_log.line(l);
        std::lock_guard<std::mutex> t(tail_m_);
        tail_.push_back(l);
        if (tail_.size() > 8) tail_.pop_front();
      }
      if (part.size() > 65536) part.clear();
    }
    if (!part.empty()) g_log.line(part);
    ::close(err_fd_);
  }

  // Active once corosync's cfg service answers.
  void wait_cfg() {
    while (true) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (ended_ || stopping_) return;
      }
      corosync_cfg_handle_t h;
      if (corosync_cfg_initialize(&h, nullptr) == CS_OK) {
        unsigned int id = 0;
        corosync_cfg_local_get(h, &id);
        {
          std::lock_guard<std::mutex> c(cfg_m_);
          cfg_ = h;
        }
        std::lock_guard<std::mutex> g(m_);
        active_ = true;
        g_log.say("corosync answers: active, nodeid " + std::to_string(id));
        return;
      }
      usleep(100000);
    }
  }

  static std::string cmap_str(cmap_handle_t m, const std::string& key) {
    char* v = nullptr;
    if (cmap_get_string(m, key.c_str(), &v) != CS_OK || !v) return "";
    std::string s = v;
    free(v);
    return s;
  }

  // The current ring as corosync's quorum service tells it ("<representative>.<seq>" in hex,
  // as corosync-quorumtool shows it).
  static std::string ring_id() {
    static thread_local std::string seen;
    seen = "unknown";
    quorum_model_v1_data_t md{};
    md.model = QUORUM_MODEL_V1;
    // The current state comes as a node-list notification.
    md.nodelist_notify_fn = [](quorum_handle_t, quorum_ring_id r, uint32_t, const uint32_t*, uint32_t, const uint32_t*,
                               uint32_t, const uint32_t*) {
      char b[40];
      std::snprintf(b, sizeof b, "%x.%llx", r.nodeid, static_cast<unsigned long long>(r.seq));
      seen = b;
    };
    quorum_handle_t q;
    uint32_t type = 0;
    if (quorum_model_initialize(&q, QUORUM_MODEL_V1, reinterpret_cast<quorum_model_data_t*>(&md), &type, nullptr) != CS_OK)
      return seen;
    if (quorum_trackstart(q, CS_TRACK_CURRENT) == CS_OK) quorum_dispatch(q, CS_DISPATCH_ONE);
    quorum_finalize(q);
    return seen;
  }

  std::string members() {
    cmap_handle_t m;
    if (cmap_initialize(&m) != CS_OK) return "unknown";
    std::string out;
    for (const Node& n : current_.nodes) {
      std::string s = cmap_str(m, "runtime.members." + std::to_string(n.id) + ".status");
      if (s == "joined") out += (out.empty() ? "" : " ") + std::to_string(n.id);
    }
    cmap_finalize(m);
    return out.empty() ? "none" : out;
  }

  std::string links_up() {
    std::string out;
    for (const Node& n : current_.nodes) {
      if (n.id == node_) continue;
      corosync_cfg_node_status_v1 st{};
      if (corosync_cfg_node_status_get(cfg_, static_cast<unsigned>(n.id), CFG_NODE_STATUS_V1, &st) != CS_OK) continue;
      std::string l;
      for (int k = 0; k < CFG_MAX_LINKS && k < static_cast<int>(current_.links.size()); ++k)
        if (st.link_status[k].connected) l += (l.empty() ? "" : ",") + std::to_string(k);
      out += (out.empty() ? "" : " ") + ("n" + std::to_string(n.id) + ":" + (l.empty() ? "-" : l));
    }
    return out.empty() ? "none" : out;
  }

  std::string list_;
  std::string run_dir_, log_dir_;
  int node_ = 0;
  Plan running_;  // what corosync started with
  Conf current_;  // the list last written (start or refresh)
  pid_t child_ = -1;
  int err_fd_ = -1;
  std::thread watch_, reader_, cfg_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false, stopping_ = false, active_ = false;
  std::atomic<bool> corosync_died_{false};
  std::string end_text_, last_refresh_, waiting_;
  std::mutex tail_m_;
  std::deque<std::string> tail_;
  std::mutex cfg_m_;
  corosync_cfg_handle_t cfg_ = 0;
  // Key switch (under m_): what corosync runs with and what its files hold; empty: no crypto.
  std::string knet_path_;
  std::string key_running_, key_staged_, last_keys_;
  bool changing_ = false;  // the last 559 was a step of a change
  // Dead-man switch (under sw_m_).
  bool sched_rr_ = false;
  std::thread asker_, guard_, tracker_;
  std::mutex sw_m_;
  std::condition_variable sw_cv_;
  bool sw_quit_ = false;
  std::optional<Arming> armed_;
  bool fired_ = false;
  Clock::time_point armed_at_{}, last_answer_ = Clock::now();
  std::string expiry_;
};

int daemon_mode(const std::string& list) {
  try {
    Tpvs d(list);
    int rc = d.start();
    if (rc != 0) return rc;
    d.handleSXM(0);
    return d.finish();
  } catch (const vorn_base::CException& e) {
    std::fprintf(stderr, "vntpvs: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string i, c, t, m, l, v;
  bool b = false, have_v = false;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "bi:c:t:m:l:V:M:")) != -1) {
    switch (opt) {
      case 'b': b = true; break;
      case 'i': i = optarg; break;
      case 'c': c = optarg; break;
      case 't': t = optarg; break;
      case 'm': m = optarg; break;
      case 'l': l = optarg; break;
      case 'V': v = optarg; have_v = true; break;
      case 'M': break;  // the daemon's -M has no use on corosync
      default: return usage();
    }
  }
  if (optind != argc) return usage();
  // Fixed paths of the run root.
  for (const std::string* p : {&i, &c, &t, &m})
    if (!p->empty() && (*p)[0] != '/') return usage();
  if (have_v) {
    if (b) return usage();
    int prio = 0;
    int rc = validate(v, &prio);
    if (rc == 0 && v == "PRIO") std::printf("%d\n", prio);
    return rc;
  }
  if (b) {
    if (i.empty() || c.empty() || t.empty() || m.empty()) return usage();
    return builder(i, c, t, m, l);
  }
  if (m.empty() || !i.empty() || !c.empty() || !t.empty() || !l.empty()) return usage();
  return daemon_mode(m);
}
