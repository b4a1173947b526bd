// One host added to a trusted host list of 10,000 hosts, beside writing the list's bytes with
// write, fsync and rename (the anchor, in the same loop): by the services' edit
// (sec_store_host_token: lock, read, check, rewrite, sync, rename) and by vntrustlist -a (the
// same plus a process and its refresh request). Counter ratio: the anchor's time over the
// edit's (1 = as fast; the aim is above 0.5).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../crypto/beside.h"
#include "vn/sec_thl.h"
#include "vn_test_root.h"

namespace {

struct List {
  vn_test::RunRoot root{"vn_thl_bench_", vn_test::RunRoot::Env::kLeave};
  std::string dir = root.path(), path;
  std::vector<uint8_t> bytes;
  List() {
    path = dir + "/vn_has.thl";
    setenv("VNSEC_TESTING_THL_FILE", path.c_str(), 1);
    std::vector<uint8_t> tok = {0, 2, 0, 1, 0, 0, 0x20, 0x02};
    tok.resize(8 + 162, 0x5a);  // an RSA-1024 public key's size
    sec_buffer_desc b{int32_t(tok.size()), tok.data()};
    sec_thlist_t l = nullptr;
    for (int i = 0; i < 10000; ++i) sec_add_host_token_to_list(("host" + std::to_string(i) + ".example").c_str(), &b, &l);
    sec__store_host_tokens(l, nullptr, nullptr);
    sec_release_thl_list(l);
    FILE* f = fopen(path.c_str(), "rb");
    bytes.resize(size_t(lseek(fileno(f), 0, SEEK_END)));
    pread(fileno(f), bytes.data(), bytes.size(), 0);
    fclose(f);
  }
};

List& list() {
  static List l;
  return l;
}

void anchor() {
  List& l = list();
  std::string tmp = l.dir + "/anchor.tmp", dst = l.dir + "/anchor";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
  size_t done = 0;
  while (done < l.bytes.size()) done += size_t(write(fd, l.bytes.data() + done, l.bytes.size() - done));
  fsync(fd);
  close(fd);
  rename(tmp.c_str(), dst.c_str());
}

void BM_StoreHostToken(benchmark::State& st) {
  List& l = list();
  int n = 0;
  std::vector<uint8_t> tok = {0, 2, 0, 1, 0, 0, 0x20, 0x02, 0, 0};
  beside(
      st,
      [&] {
        tok[8] = uint8_t(++n);
        sec_buffer_desc b{int32_t(tok.size()), tok.data()};
        if (sec_store_host_token("bench-added.example", &b) != 0) st.SkipWithError("store failed");
      },
      anchor, 1, "edit", "anchor");
  (void)l;
}
BENCHMARK(BM_StoreHostToken)->Unit(benchmark::kMillisecond);

void BM_VntrustlistAdd(benchmark::State& st) {
  List& l = list();
  // The build's own command unless VN_BIN_DIR names another, wherever the bench runs from.
  std::string bin = getenv("VN_BIN_DIR") ? getenv("VN_BIN_DIR") : VN_BIN_DIR_STR;
  std::string prog = bin + "/vntrustlist";
  int n = 0;
  beside(
      st,
      [&] {
        char value[8];
        snprintf(value, sizeof value, "%04x", ++n & 0xffff);
        pid_t p = fork();
        if (p == 0) {
          int null = open("/dev/null", O_WRONLY);
          dup2(null, 1);
          dup2(null, 2);
          execl(prog.c_str(), "vntrustlist", "-a", "-f", l.path.c_str(), "-n", "bench-cmd.example", "-m", "rsa1024",
                "-p", value, static_cast<char*>(nullptr));
          _exit(127);
        }
        int status = 0;
        waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) st.SkipWithError("vntrustlist failed");
      },
      anchor, 1, "command", "anchor");
}
BENCHMARK(BM_VntrustlistAdd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
