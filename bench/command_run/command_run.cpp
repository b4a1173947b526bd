// /bin/true with both streams captured: the root command runner (user switch, clean
// environment, own process group, checked descriptor, bounded reading) against the plainest
// run of the same program (posix_spawn with two pipes, read to their end, waitpid).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "checksum.h"
#include "cmdexec.h"

extern char** environ;

namespace {

void BM_PosixSpawnPipes(benchmark::State& state) {
  char a0[] = "/bin/true";
  char* argv[] = {a0, nullptr};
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
BENCHMARK(BM_PosixSpawnPipes)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
