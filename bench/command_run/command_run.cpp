// /bin/true with both streams captured: the root command runner (user switch, clean environment,
// own process group, checked descriptor, bounded reading) and a sensor run (the sensor's report
// call: its environment, the user's switch, the runner's own process group and bounds, the output
// parse and the value update) against the plainest run of the same program (posix_spawn with two pipes, read to
// their end, waitpid), and of the same through "/bin/sh -c" as the sensor's command line runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "checksum.h"
#include "cmdexec.h"
#include "gauge_rm.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn_test_root.h"

extern char** environ;

namespace {

void spawnPipes(benchmark::State& state, char* const* argv) {
  char buf[2048];
  for (auto _ : state) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, -1) > 0)
      for (pollfd& p : fds)
        if (p.fd >= 0 && p.revents && read(p.fd, buf, sizeof buf) <= 0) {
          close(p.fd);
          p.fd = -1;
          --open_fds;
        }
    int st;
    waitpid(pid, &st, 0);
    benchmark::DoNotOptimize(st);
  }
}

void BM_PosixSpawnPipes(benchmark::State& state) {
  char a0[] = "/bin/true";
  char* argv[] = {a0, nullptr};
  spawnPipes(state, argv);
}
BENCHMARK(BM_PosixSpawnPipes)->UseRealTime();

void BM_PosixSpawnPipesShell(benchmark::State& state) {
  char a0[] = "/bin/sh", a1[] = "-c", a2[] = "/bin/true";
  char* argv[] = {a0, a1, a2, nullptr};
  spawnPipes(state, argv);
}
BENCHMARK(BM_PosixSpawnPipesShell)->UseRealTime();

void BM_CmdExecExecute(benchmark::State& state) {
  char a0[] = "/bin/true";
  char* argv[] = {a0, nullptr};
  privrm::FileFd fd(privrm::openRegularFile(a0));
  for (auto _ : state) {
    privrm::CmdExec x;
    char *out = nullptr, *err = nullptr;
    int st = x.Execute(argv, 3, &out, &err, fd.get());
    if (st != 0) state.SkipWithError("/bin/true failed");
    free(out);
    free(err);
  }
}
BENCHMARK(BM_CmdExecExecute)->UseRealTime();

// A sensor of a class in a private run root, without a broker.
struct SensorFixture {
  vn_test::RunRoot root;
  std::string dir;
  std::unique_ptr<gauge::GaugeRMVuva> vuva;
  gauge::SensorRcp* sensor = nullptr;
  std::string error;

  SensorFixture() {
    dir = root.make("command_run.");
    if (dir.empty()) {
      error = "mkdtemp";
      return;
    }
    std::filesystem::create_directories(dir + "/var/vn/cfg");
    vorn_rmf::wire::Cdb cdb;
    cdb.max_class_id = 0x63;
    cdb.classes = {{0x63, gauge::kClassName, 0, 0, 0}};
    vn::write_file_atomic(dir + "/var/vn/cfg/vq.ZRQ.GaugeRM.cdb", vorn_rmf::wire::build_cdb(cdb));
    vuva = std::make_unique<gauge::GaugeRMVuva>();
    cu_error_t* e = nullptr;
    auto* cls = static_cast<gauge::SensorRccp*>(vuva->createRCCP(gauge::kClassName, &e));
    if (!cls) {
      error = "class";
      return;
    }
    passwd* pw = getpwuid(geteuid());
    std::string user = pw ? pw->pw_name : "root";
    vorn_rmf::rm_attribute_value v[] = {{gauge::kName, VN_CHAR_PTR, {}},
                                        {gauge::kCommand, VN_CHAR_PTR, {}},
                                        {gauge::kRefreshInterval, VN_UINT32, {}},
                                        {gauge::kUserName, VN_CHAR_PTR, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>("true");
    v[1].rm_value.ptr_char = const_cast<char*>("/bin/true");
    v[3].rm_value.ptr_char = user.data();
    sensor = cls->define(nullptr, v, 4, &e);
    if (!sensor || sensor->startMonitoringId(gauge::kExitValue)) error = "sensor";
  }
  ~SensorFixture() { vuva.reset(); }
};

void BM_SensorRun(benchmark::State& state) {
  SensorFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int32_t id = gauge::kExitValue;
  for (auto _ : state) {
    f.sensor->reportDynAttributeValues(&id, 1, nullptr);
    if (f.sensor->timeCommandRun() == 0) state.SkipWithError("the sensor did not run");
  }
}
BENCHMARK(BM_SensorRun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
