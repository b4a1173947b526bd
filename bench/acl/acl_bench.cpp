// ACL files of 10,000 entries: reading the cache through sec_read_acl_file beside a plain
// read() of the same file (the anchor), compiling the text, and one lookup in the buffer.
// Files live in a private folder under $VN_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vn/sec_acl.h"

namespace {

constexpr int kEntries = 10000;

struct Bed {
  std::string dir, file, cache;
  Bed() {
    const char *base = std::getenv("VN_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/acl_bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    dir = mkdtemp(buf.data());
    file = dir + "/big.acl";
    cache = file + ".cacl";
    std::ofstream f(file);
    f << "n r\no q\n";
    for (int i = 0; i < kEntries - 2; ++i)
      f << (i % 4 ? "u unix user" : "g group") << (i * 7919) % 100003 << "@node" << i % 17 << " rwq\n";
    f.close();
    // The file dated back, so the cache written now is strictly newer.
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, file.c_str(), ts, 0);
    sec_acl_buffer_desc acl{0, nullptr};
    uint32_t out = 0;
    if (sec_read_acl_file(file.c_str(), nullptr, nullptr, 2, &acl, &out) != 0 || !(out & 2)) std::abort();
    sec_release_acl(&acl);
  }
  ~Bed() {
    unlink(cache.c_str());
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

Bed &bed() {
  static Bed b;
  return b;
}

// Anchor: open, stat, read the cache's bytes into a new block, close.
void BM_ReadCacheBytes(benchmark::State &st) {
  Bed &b = bed();
  for (auto _ : st) {
    int fd = open(b.cache.c_str(), O_RDONLY);
    struct stat s;
    fstat(fd, &s);
    char *p = static_cast<char *>(std::malloc(static_cast<size_t>(s.st_size) + 1));
    if (read(fd, p, static_cast<size_t>(s.st_size)) != s.st_size) std::abort();
    close(fd);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_ReadCacheBytes);

void BM_ReadAclFileFromCache(benchmark::State &st) {
  Bed &b = bed();
  for (auto _ : st) {
    sec_acl_buffer_desc acl{0, nullptr};
    uint32_t out = 0;
    if (sec_read_acl_file(b.file.c_str(), nullptr, nullptr, 0, &acl, &out) != 0 || out != 0) std::abort();
    sec_release_acl(&acl);
  }
}
BENCHMARK(BM_ReadAclFileFromCache);

void BM_ReadAclFileValidated(benchmark::State &st) {
  Bed &b = bed();
  for (auto _ : st) {
    sec_acl_buffer_desc acl{0, nullptr};
    uint32_t out = 0;
    if (sec_read_acl_file(b.file.c_str(), nullptr, nullptr, 4, &acl, &out) != 0 || out != 4) std::abort();
    sec_release_acl(&acl);
  }
}
BENCHMARK(BM_ReadAclFileValidated);

void BM_CompileAclFile(benchmark::State &st) {
  Bed &b = bed();
  for (auto _ : st) {
    sec_acl_buffer_desc acl{0, nullptr};
    uint32_t out = 0;
    if (sec_read_acl_file(b.file.c_str(), nullptr, nullptr, 1, &acl, &out) != 0 || out != 1) std::abort();
    sec_release_acl(&acl);
  }
}
BENCHMARK(BM_CompileAclFile);

// A user lookup among 7,500 sorted user entries, and a group lookup.
void BM_LookupUser(benchmark::State &st) {
  Bed &b = bed();
  sec_acl_buffer_desc acl{0, nullptr};
  uint32_t out = 0;
  sec_read_acl_file(b.file.c_str(), nullptr, nullptr, 0, &acl, &out);
  std::string who = "user" + std::to_string((4999 * 7919) % 100003) + "@node" + std::to_string(4999 % 17);
  for (auto _ : st) {
    uint32_t perm = 0;
    if (sec__single_acle_perm(&acl, 4, "unix", nullptr, who.c_str(), &perm) != 0) std::abort();
    benchmark::DoNotOptimize(perm);
  }
  sec_release_acl(&acl);
}
BENCHMARK(BM_LookupUser);

}  // namespace

BENCHMARK_MAIN();
