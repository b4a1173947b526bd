// A get-attributes by handle through kvqd and the fake manager (client -> kvqd -> manager and
// back), beside a two-hop echo of the same request and reply bytes through a relay process.
// The broker runs under the controller master in a private run root.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_io.h"
#include "vn/vq.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using bench_io::exe_dir;

std::string bin(const std::string &name) { return exe_dir() + "/../bin/" + name; }
std::string source(const std::string &rel) { return std::string(VN_SOURCE_DIR) + "/" + rel; }
int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Broker {
  std::string root;
  pid_t master = -1;
  vq_sess_hndl_t s = 0;
  vn_resource_handle_t h{};

  bool start() {
    char t[] = "/tmp/vn_rm_get_bench_XXXXXX";
    if (!mkdtemp(t)) return false;
    root = t;
    setenv("VN_ROOT", root.c_str(), 1);
    const std::string cfg = root + "/usr/sbin/vorn/cfg", defs = cfg + "/rmdefs";
    if (sh("mkdir -p " + defs + " " + root + "/var/vn/cfg " + root + "/var/tmp && cp " + source("classdefs/vn_class_ids") +
           " " + cfg + "/vn_class_ids") != 0)
      return false;
    if (sh("sed 's/^\tFirstKey=1$/\tFirstKey=0/' " + source("classdefs/VN.TestTypes.cdefsrc") + " > " + root +
           "/t.cdefsrc && " + bin("vqcfg") + " -n " + root + "/t.cdefsrc " + defs + "/VN.TestTypes.cdef") != 0)
      return false;
    std::ofstream(root + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rw\n";
    std::ofstream(root + "/script.json") << R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 3600, "handles": 1}])";
    std::ofstream(defs + "/VN.TestRM.mdef") << "ResourceManager\n\tClassKey=1\n\tStartTime=30\n\tStartCommand=\"/usr/bin/python3 "
                                            << source("tests/rm/fakerm.py") << " --root " << root
                                            << " --name VN.TestRM --script " << root << "/script.json\"\n\tStopCommand=/bin/true\n";
    if (sh(bin("sxmmstr") + " -t 10") != 0) return false;
    std::ifstream(root + "/var/vn/sxm/sxmmstr.pid") >> master;
    if (sh(bin("sxmctl") + " add kvqd " + bin("kvqd") + " -r no") != 0 || sh(bin("sxmctl") + " start kvqd") != 0) return false;
    for (int i = 0; i < 500 && vq_start_session_1(nullptr, 0, 0, &s) != 0; ++i) usleep(20000);
    if (!s) return false;
    vq::wire::Bytes e;
    std::vector<vq::Record> out;
    if (!vq::wire::enumerate(e, "VN.TestTypes", nullptr) || vq::call(s, {{e}}, 0, out) != 0 || out.size() != 1 ||
        out[0].u32(80) != 1 || out[0].bytes.size() < 104)
      return false;
    std::memcpy(&h, out[0].bytes.data() + 84, sizeof h);
    return true;
  }
  void stop() {
    if (s) vq_end_session_1(s);
    s = 0;
    bench_io::stop_controlled_broker(bin("sxmctl"), root, master);
    if (!root.empty()) sh("rm -rf " + root);
    root.clear();
  }
};

Broker g_broker;
void stop_broker() { g_broker.stop(); }
size_t g_req_bytes, g_rsp_bytes;

void BM_GetAttributesThroughFakeManager(benchmark::State &st) {
  if (!g_broker.s) {
    std::atexit(stop_broker);
    if (!g_broker.start()) {
      st.SkipWithError("broker or manager did not start");
      return;
    }
  }
  const char *names[] = {"I32"};
  vq::wire::Bytes q;
  vq::wire::query_handle(q, false, g_broker.h, {names, 1});
  std::vector<vq::Record> out;
  for (auto _ : st) {
    out.clear();
    if (vq::call(g_broker.s, {{q}}, 0, out) != 0 || out.empty() || out[0].u32(32) != 0) {
      st.SkipWithError("get failed");
      return;
    }
  }
  g_req_bytes = vq::build_message(22, 1, 0, {{q}}).size();
  size_t rsp = 32;
  for (const vq::Record &r : out) rsp += r.bytes.size();
  g_rsp_bytes = rsp;
  st.counters["req_bytes"] = static_cast<double>(g_req_bytes);
  st.counters["rsp_bytes"] = static_cast<double>(g_rsp_bytes);
}
BENCHMARK(BM_GetAttributesThroughFakeManager)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The anchor: the request to a relay process, which passes it to an echo process that answers
// with the reply bytes, passed back by the relay.
void BM_TwoHopEchoThroughRelay(benchmark::State &st) {
  if (!g_req_bytes) {
    st.SkipWithError("run the kvqd benchmark first (it measures the sizes)");
    return;
  }
  bench_io::EchoPath path;
  if (!path.start(g_req_bytes, g_rsp_bytes, 2)) {
    st.SkipWithError("echo processes");
    return;
  }
  for (auto _ : st)
    if (!path.round_trip()) {
      st.SkipWithError("echo failed");
      break;
    }
}
BENCHMARK(BM_TwoHopEchoThroughRelay)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
