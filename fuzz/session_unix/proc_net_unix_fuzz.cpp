// The broker's reader of the kernel's socket table (/proc/net/unix), which keeps the socket
// files of clients whose path is still bound. Any text gives a verdict; the candidates left
// are some of those given, never more.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvqd_intake.h"

namespace {
constexpr const char* kRoot = "/tmp/vn-unix-fuzz";  // only names: nothing there is opened
int g_fd = -1;
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VN_ROOT", kRoot, 1);
  g_fd = memfd_create("proc_net_unix", 0);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  // The broker's log lines go to the stream stderr; sanitizer and fuzzer reports are written
  // to descriptor 2 directly and still show.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const stale_sock given[3] = {{4242, "/tmp/vn-unix-fuzz/var/tmp/.vn_vq_4242_0"},
                               {4243, "/tmp/vn-unix-fuzz/var/tmp/.vn_vq_4243_7"},
                               {7, "/tmp/vn-unix-fuzz/var/tmp/.vn_vq_7_1"}};
  stale_sock list[3];
  std::memcpy(list, given, sizeof list);
  int n = 3;
  int ok = verify_residual_client_sock_files_from(g_path.c_str(), list, &n);
  if ((ok != 0 && ok != 1) || n < 0 || n > 3) std::abort();
  for (int i = 0; i < n; ++i) {
    bool known = false;
    for (const stale_sock& g : given) known = known || (g.pid == list[i].pid && !std::strcmp(g.path, list[i].path));
    if (!known) std::abort();
    for (int j = 0; j < i; ++j)
      if (list[j].pid == list[i].pid) std::abort();
  }
  return 0;
}
