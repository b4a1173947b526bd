// The built system at the scale users run it: kvqd, ZRQ.GaugeRMd, ZRQ.PrivRMd and ZRQ.LedgerRMd
// under the controller master in a private run root (in /dev/shm where it can be). Each
// iteration runs a command and its anchor one after the other, so both see the same machine;
// the counters are the medians of both times and their ratio:
// - kvqlist-api of N sensors / least-privilege commands beside cat of the same output bytes,
//   and beside reglisttable-api of the same selection of the manager's own table;
// - ledgerlist of N audit records beside cat of the same text; the audit-log manager's peak and
//   resident memory after the listings beside the log's size;
// - the resident memory of kvqd and each manager once every class holds 10,000 resources;
// - with N sensors defined, the per-command cost of kvqd (one enumerate of a class that does not
//   exist, a group of 100 get-ACL commands of the sensors' class) and a session's open and close,
//   each beside a Unix-socket echo of the same bytes run in turn in the same iteration.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vn_e2e.h"

namespace {

std::string bin(const std::string& name) { return bench_io::exe_dir() + "/../bin/" + name; }
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using bench_io::median;

// Runs a program with its output into `out` (a file) or /dev/null; milliseconds, -1 on failure.
double run_ms(const std::string& prog, const std::vector<std::string>& args, const char* out = nullptr) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t p = fork();
  if (p == 0) {
    int fd = open(out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 2);
    std::vector<char*> av{const_cast<char*>(prog.c_str())};
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(prog.c_str(), av.data());
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

// kB of a /proc/<pid>/status line ("VmRSS", "VmHWM").
double status_kb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, strlen(key), key) == 0 && line[strlen(key)] == ':') return std::atof(line.c_str() + strlen(key) + 1);
  return 0;
}

pid_t pid_of(const std::string& root, const std::string& prog) {
  for (pid_t p : vn_e2e::pids_of_root(root)) {
    std::string exe = vn_e2e::slurp("/proc/" + std::to_string(p) + "/comm");
    while (!exe.empty() && exe.back() == '\n') exe.pop_back();
    if (prog.compare(0, exe.size(), exe) == 0 && !exe.empty()) return p;
  }
  return -1;
}

struct Values {
  std::vector<std::vector<uint64_t>> blocks;
  std::vector<std::string> texts;
  vn_structured_data_t* sd(size_t n) {
    blocks.emplace_back(1 + 2 * n, 0);
    auto* p = reinterpret_cast<vn_structured_data_t*>(blocks.back().data());
    p->element_count = uint32_t(n);
    return p;
  }
};

struct Node {
  std::string root;
  vq_sess_hndl_t s = 0;
  size_t sensors = 0, commands = 0, records = 0;
  vn_resource_handle_t subsystem{};
  bool ok = false;

  ~Node() {
    if (root.empty()) return;
    if (s) vq_end_session_1(s);
    sh(bin("sxmctl") + " stop kvqd");
    vn_e2e::end_processes_of_root(root);
    vn_e2e::remove_rm_segments(root);
    sh("rm -rf " + root);
  }

  bool start() {
    char t[] = "/dev/shm/vn_scale_XXXXXX", t2[] = "/tmp/vn_scale_XXXXXX";
    const char* d = mkdtemp(t);
    if (!d) d = mkdtemp(t2);
    if (!d) return false;
    root = d;
    setenv("VN_ROOT", root.c_str(), 1);
    if (sh("cp -a " + bench_io::exe_dir() + "/../root/. " + root) != 0) return false;
    sh("mkdir -p " + root + "/var/vn/cfg " + root + "/var/tmp " + root + "/var/vn/lck");
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rwx\n";
    if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
    // A manager's subsystem carries the manager's name.
    const std::pair<const char*, const char*> subs[] = {
        {"ZRQ.GaugeRM", "ZRQ.GaugeRMd"}, {"ZRQ.LedgerRM", "ZRQ.LedgerRMd"},
        {"ZRQ.PrivRM", "ZRQ.PrivRMd"}, {"kvqd", "kvqd"}};
    for (auto [sub, prog] : subs)
      if (sh(bin("sxmctl") + " add " + sub + " " + bin(prog) + " -r no") != 0) return false;
    if (sh(bin("sxmctl") + " start kvqd") != 0) return false;
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    ok = s != 0;
    return ok;
  }

  bool define(const char* cls, const std::vector<std::pair<const char*, std::string>>& strs,
              std::vector<std::pair<const char*, uint32_t>> nums = {}, vn_resource_handle_t* out = nullptr) {
    std::vector<vq_attribute_t> a;
    for (auto& [k, v] : strs) {
      vq_attribute_t x{};
      x.vq_at_name = const_cast<char*>(k);
      x.vq_at_dtype = VN_CHAR_PTR;
      x.vq_at_value.ptr_char = const_cast<char*>(v.c_str());
      a.push_back(x);
    }
    for (auto& [k, v] : nums) {
      vq_attribute_t x{};
      x.vq_at_name = const_cast<char*>(k);
      x.vq_at_dtype = VN_UINT32;
      x.vq_at_value.val_uint32 = v;
      a.push_back(x);
    }
    vq_define_rsrc_rsp_t* r = nullptr;
    int rc = vq_define_resource_bp_1(s, &r, cls, a.data(), uint32_t(a.size()), nullptr);
    bool good = rc == 0 && r && r->vq_error.vq_errnum == 0;
    if (!good) std::fprintf(stderr, "define %s: %d %s\n", cls, rc, r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    if (good && out) *out = r->vq_rsrc_hndl;
    vq_free_response_1(r);
    return good;
  }

  bool grow(const char* cls, size_t want) {
    const char* user = getenv("USER") && geteuid() ? getenv("USER") : "daemon";
    size_t& have = std::strcmp(cls, "ZRQ.Sensor") == 0 ? sensors : commands;
    for (; have < want; ++have) {
      std::string name = std::string("r").append(std::to_string(have));
      bool good = std::strcmp(cls, "ZRQ.Sensor") == 0
                      ? define(cls, {{"Name", name}, {"Command", "/bin/true"}, {"UserName", user}}, {{"RefreshInterval", 0}})
                      : define(cls, {{"Name", name}, {"CommandPath", "/bin/true"}});
      if (!good) return false;
    }
    return true;
  }

  bool invoke(const vn_resource_handle_t& h, const char* action, vn_structured_data_t* in) {
    vq_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    int rc = vq_invoke_action_bp_1(s, &r, &n, h, action, in);
    bool good = rc == 0 && r && n && r[0].vq_error.vq_errnum == 0;
    if (!good && r && n) std::fprintf(stderr, "%s: %s\n", action, r[0].vq_error.vq_error_msg ? r[0].vq_error.vq_error_msg : "");
    if (r) vq_free_response_1(r);
    return good;
  }

  bool records_to(size_t want) {
    if (!records) {
      std::ofstream(root + "/bench.cat");  // no catalogue: the stored texts are shown
      if (!define("ZRQ.AuditLog", {{"Name", "Bench"}, {"MessageCatalog", "bench.cat"}}, {{"MessageSet", 1}, {"DescriptionId", 1}, {"MaxSize", 256}},
                  &subsystem))
        return false;
      Values b;
      vn_structured_data_t* f1 = b.sd(7);
      vn_structured_data_t* f2 = b.sd(7);
      const char* names[2] = {"User", "Code"};
      vn_structured_data_t* fs[2] = {f1, f2};
      uint32_t types[2] = {VN_CHAR_PTR, VN_INT32};
      for (int i = 0; i < 2; ++i) {
        vn_structured_data_element_t* e = fs[i]->elements;
        e[0].data_type = VN_CHAR_PTR, e[0].value.ptr_char = const_cast<char*>(names[i]);
        e[1].data_type = VN_UINT32, e[1].value.val_uint32 = types[i];
        e[2].data_type = VN_UINT32, e[2].value.val_uint32 = 0;
        e[3].data_type = VN_CHAR_PTR, e[3].value.ptr_char = const_cast<char*>(names[i]);
        e[4].data_type = VN_UINT32, e[4].value.val_uint32 = 0;
        e[5].data_type = VN_CHAR_PTR, e[5].value.ptr_char = const_cast<char*>("");
        e[6].data_type = VN_UINT32, e[6].value.val_uint32 = 0;
      }
      std::vector<uint64_t> arr(1 + 2, 0);
      auto* a = reinterpret_cast<vn_array_t*>(arr.data());
      a->element_count = 2;
      a->elements[0].ptr_sd = f1;
      a->elements[1].ptr_sd = f2;
      vq_attribute_t at[5]{};
      at[0] = {const_cast<char*>("TemplateId"), 0, VN_UINT32, {}};
      at[0].vq_at_value.val_uint32 = 1;
      at[1] = {const_cast<char*>("Subsystem"), 0, VN_CHAR_PTR, {}};
      at[1].vq_at_value.ptr_char = const_cast<char*>("Bench");
      at[2] = {const_cast<char*>("FieldDefinitions"), 0, VN_SD_PTR_ARRAY, {}};
      at[2].vq_at_value.ptr_array = a;
      at[3] = {const_cast<char*>("FormatMessageId"), 0, VN_UINT32, {}};
      at[3].vq_at_value.val_uint32 = 1;
      at[4] = {const_cast<char*>("FormatMessageText"), 0, VN_CHAR_PTR, {}};
      at[4].vq_at_value.ptr_char = const_cast<char*>("%s ended with %d");
      vq_define_rsrc_rsp_t* r = nullptr;
      int rc = vq_define_resource_bp_1(s, &r, "ZRQ.AuditLogTemplate", at, 5, nullptr);
      bool good = rc == 0 && r && r->vq_error.vq_errnum == 0;
      if (!good) std::fprintf(stderr, "template: %s\n", r && r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
      vq_free_response_1(r);
      if (!good) return false;
    }
    int64_t now = int64_t(time(nullptr)) * 1000000;
    for (; records < want; ++records) {
      Values b;
      vn_structured_data_t* in = b.sd(6);
      vn_structured_data_element_t* e = in->elements;
      e[0].data_type = VN_INT64, e[0].value.val_int64 = now + int64_t(records);
      e[1].data_type = VN_UINT32, e[2].data_type = VN_UINT32, e[2].value.val_uint32 = 1;
      e[3].data_type = VN_UINT32;
      std::string user = "user" + std::to_string(records % 97);
      e[4].data_type = VN_CHAR_PTR, e[4].value.ptr_char = user.data();
      e[5].data_type = VN_INT32, e[5].value.val_int32 = int32_t(records % 256);
      if (!invoke(subsystem, "AddRecord", in)) return false;
    }
    return true;
  }
};

Node* node() {
  static Node* n = [] {
    auto* x = new Node;
    if (!x->start()) std::fprintf(stderr, "scale_bench: the node did not start\n");
    std::atexit([] { delete node(); });
    return x;
  }();
  return n;
}

// A command beside cat of its own output, and optionally beside another command.
void beside(benchmark::State& state, const std::vector<std::string>& cmd, const std::vector<std::string>* other,
            const char* otherName) {
  const std::string out = node()->root + "/bench.out";
  if (run_ms(cmd[0], {cmd.begin() + 1, cmd.end()}, out.c_str()) < 0) {
    state.SkipWithError((cmd[0] + " failed").c_str());
    return;
  }
  std::vector<double> a, c, o;
  for (auto _ : state) {
    a.push_back(run_ms(cmd[0], {cmd.begin() + 1, cmd.end()}));
    c.push_back(run_ms("/bin/cat", {out}));
    if (other) o.push_back(run_ms((*other)[0], {other->begin() + 1, other->end()}));
  }
  double m = median(a), k = median(c);
  state.counters["cmd_ms"] = m;
  state.counters["cat_ms"] = k;
  state.counters["x_cat"] = k > 0 ? m / k : 0;
  struct stat st {};
  stat(out.c_str(), &st);
  state.counters["bytes"] = double(st.st_size);
  if (other) {
    double q = median(o);
    state.counters[std::string(otherName) + "_ms"] = q;
    state.counters[std::string("x_") + otherName] = q > 0 ? m / q : 0;
  }
}

void BM_List(benchmark::State& state, const char* cls, const char* table, const char* cols) {
  Node* n = node();
  if (!n->ok || !n->grow(cls, size_t(state.range(0)))) return state.SkipWithError("set-up failed");
  std::vector<std::string> list{bin("kvqlist-api"), "-s", std::string(cls) + "::::" + cols};
  std::string tcols = std::string(table) + "::::" + cols;
  std::vector<std::string> reg{bin("reglisttable-api"), "-s", tcols};
  beside(state, list, &reg, "reg");
}

void BM_Ledgerlist(benchmark::State& state) {
  Node* n = node();
  if (!n->ok || !n->records_to(size_t(state.range(0)))) return state.SkipWithError("set-up failed");
  beside(state, {bin("ledgerlist"), "-S", "Bench"}, nullptr, nullptr);
  pid_t p = pid_of(n->root, "ZRQ.LedgerRMd");
  struct stat st {};
  stat((n->root + "/var/vn/IW/run/vq/ZRQ.LedgerRM/auditlog").c_str(), &st);
  state.counters["log_MiB"] = double(st.st_size) / (1 << 20);
  state.counters["rm_peak_MiB"] = status_kb(p, "VmHWM") / 1024;
  state.counters["rm_rss_MiB"] = status_kb(p, "VmRSS") / 1024;
}

// Resident memory with 10,000 resources in each manager's class and 10,000 audit records.
void BM_Memory(benchmark::State& state) {
  Node* n = node();
  if (!n->ok || !n->grow("ZRQ.Sensor", 10000) || !n->grow("ZRQ.LPCommands", 10000) || !n->records_to(10000))
    return state.SkipWithError("set-up failed");
  for (auto _ : state) {
  }
  for (const char* prog : {"kvqd", "ZRQ.GaugeRMd", "ZRQ.PrivRMd", "ZRQ.LedgerRMd"}) {
    pid_t p = pid_of(n->root, prog);
    state.counters[std::string(prog) + "_rss_MiB"] = status_kb(p, "VmRSS") / 1024;
    state.counters[std::string(prog) + "_peak_MiB"] = status_kb(p, "VmHWM") / 1024;
  }
}

// The request and reply bytes of one call of `cmds` (its answer `out`).
std::pair<size_t, size_t> call_bytes(const std::vector<vq::Command>& cmds, const std::vector<vq::Record>& out) {
  size_t rsp = (28 + 4 * cmds.size() + 7) & ~size_t(7);
  for (const vq::Record& r : out) rsp += r.bytes.size();
  return {vq::build_message(22, 1, 0, cmds).size(), rsp};
}

// Each iteration: 40 enumerates of a class that does not exist, 4 groups of 100 get-ACL
// commands and 10 sessions opened and closed, each run followed by as many echo round trips
// of its bytes; the counters are medians over the iterations.
void BM_CommandsBesideEcho(benchmark::State& state) {
  Node* n = node();
  if (!n->ok || !n->grow("ZRQ.Sensor", size_t(state.range(0)))) return state.SkipWithError("set-up failed");
  vq::wire::Bytes e, a;
  vq::wire::enumerate(e, "VN.NoSuchClass", nullptr);
  vq::wire::class_get_acl(a, "ZRQ.Sensor", {}, 0, VQ_ACL_TYPE_CLASS);
  const std::vector<vq::Command> one{{e}}, group(100, vq::Command{a});
  std::vector<vq::Record> out;
  if (vq::call(n->s, one, 0, out) != 0 || out.size() != 1) return state.SkipWithError("enumerate failed");
  auto [one_req, one_rsp] = call_bytes(one, out);
  out.clear();
  if (vq::call(n->s, group, 0, out) != 0 || out.size() != group.size()) return state.SkipWithError("group failed");
  auto [grp_req, grp_rsp] = call_bytes(group, out);
  bench_io::EchoPeer one_echo(one_req, one_rsp), grp_echo(grp_req, grp_rsp), sess_echo(128, 96);
  if (one_echo.sv[0] < 0 || grp_echo.sv[0] < 0 || sess_echo.sv[0] < 0) return state.SkipWithError("socketpair");
  using Clock = std::chrono::steady_clock;
  auto us = [](Clock::duration d, int k) { return std::chrono::duration<double, std::micro>(d).count() / k; };
  // One run of k calls of f, then k round trips of the echo; their times per call.
  auto beside = [&](int k, auto&& f, bench_io::EchoPeer& echo, std::vector<double>& cmd_us, std::vector<double>& x) {
    auto t0 = Clock::now();
    for (int i = 0; i < k; ++i)
      if (!f()) return false;
    auto t1 = Clock::now();
    for (int i = 0; i < k; ++i)
      if (!echo.round_trip()) return false;
    cmd_us.push_back(us(t1 - t0, k));
    x.push_back(cmd_us.back() / us(Clock::now() - t1, k));
    return true;
  };
  auto calls = [&](const std::vector<vq::Command>& cmds) {
    return [&] {
      out.clear();
      return vq::call(n->s, cmds, 0, out) == 0 && out.size() == cmds.size();
    };
  };
  auto session = [] {
    vq_sess_hndl_t s = 0;
    return vq_start_session_1(nullptr, 0, 0, &s) == 0 && vq_end_session_1(s) == 0;
  };
  std::vector<double> one_us, one_x, grp_us, grp_x, sess_us, sess_x;
  for (auto _ : state) {
    if (!beside(40, calls(one), one_echo, one_us, one_x) || !beside(4, calls(group), grp_echo, grp_us, grp_x) ||
        !beside(10, session, sess_echo, sess_us, sess_x))
      return state.SkipWithError("command failed");
  }
  state.counters["one_us"] = median(one_us);
  state.counters["x_echo_one"] = median(one_x);
  state.counters["group100_us"] = median(grp_us);
  state.counters["x_echo_group100"] = median(grp_x);
  state.counters["open_close_us"] = median(sess_us);
  state.counters["x_echo_open_close"] = median(sess_x);
}

// The command rows run with as many sensors as the listing before them.
#define VN_SENSORS_AT(n)                                                                                      \
  BENCHMARK_CAPTURE(BM_List, sensors, "ZRQ.Sensor", "/ZRQ/Sensor/Resources", "Name::Command::UserName")       \
      ->Arg(n)->Iterations(5)->Unit(benchmark::kMillisecond);                                                 \
  BENCHMARK(BM_CommandsBesideEcho)->Arg(n)->Iterations(21)->Unit(benchmark::kMillisecond)
VN_SENSORS_AT(100);
VN_SENSORS_AT(1000);
VN_SENSORS_AT(10000);
BENCHMARK_CAPTURE(BM_List, lpcommands, "ZRQ.LPCommands", "/ZRQ/LPCommands/Resources", "Name::CommandPath")
    ->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Iterations(1);
BENCHMARK(BM_Ledgerlist)->Arg(10000)->Arg(50000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
