// A harvest of eight loop file systems (the partition list, the support probe and the attribute
// probe of each, with its tables and statistics) against the anchor measured in the same run:
// reading the same eight superblocks with pread and the statistics of their mounts with statfs.
// Needs root and loop devices; everything runs in a private mount namespace of this process and
// the loops it attaches are detached at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vn/volume_fs.h"

namespace {

struct Fixture {
  std::string dir, error;
  std::vector<std::string> loops, mounts;
  volume::Paths paths;

  Fixture() {
    char t[] = "/tmp/volume_harvest.XXXXXX";
    if (geteuid() != 0 || !mkdtemp(t)) {
      error = "needs root";
      return;
    }
    dir = t;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = "no private mount namespace";
      return;
    }
    std::string fstab;
    for (int i = 0; i < 8; ++i) {
      std::string img = dir + "/fs" + std::to_string(i) + ".img", mnt = dir + "/m" + std::to_string(i);
      std::string cmd = "truncate -s 8M " + img + " && mke2fs -q -F -t ext4 " + img + " && losetup -f --show " + img;
      FILE* f = popen(cmd.c_str(), "r");
      char buf[256] = {};
      if (!f || !fgets(buf, sizeof buf, f)) {
        if (f) pclose(f);
        error = "loop devices refused";
        return;
      }
      pclose(f);
      std::string dev(buf);
      while (!dev.empty() && dev.back() == '\n') dev.pop_back();
      loops.push_back(dev);
      mkdir(mnt.c_str(), 0755);
      if (mount(dev.c_str(), mnt.c_str(), "ext4", 0xC0ED0000, nullptr) != 0) {
        error = "mount refused";
        return;
      }
      mounts.push_back(mnt);
      fstab += dev + " " + mnt + " ext4 defaults 0 2\n";
    }
    paths.fstab = dir + "/fstab";
    paths.mtab = dir + "/mtab";
    FILE* f = fopen(paths.fstab.c_str(), "w");
    if (f) fputs(fstab.c_str(), f), fclose(f);
  }
  ~Fixture() {
    for (const std::string& m : mounts) umount(m.c_str());
    for (const std::string& l : loops) system(("losetup -d " + l).c_str());
    if (!dir.empty()) system(("rm -rf " + dir).c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool ours(const Fixture& f, const std::string& dev) {
  for (const std::string& l : f.loops)
    if (l == dev) return true;
  return false;
}

void BM_Harvest(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    std::string text;
    volume::read_table(f.paths.partitions, text);
    int n = 0;
    volume::Tables tables = volume::Tables::read(f.paths);
    for (const std::string& dev : volume::partition_devices(text)) {
      volume::SuperInfo sb;
      if (!ours(f, dev) || volume::is_supported(f.paths, dev, &sb) != volume::kProbeOk) continue;
      volume::FsAttrs a;
      if (volume::find_attrs(f.paths, tables, dev, dev, a, &sb) == volume::kProbeOk && a.mounted) ++n;
    }
    if (n != 8) return state.SkipWithError("not every file system was found mounted");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Harvest);

// The anchor: the superblocks and the statistics, read directly.
void BM_PreadStatfs(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  unsigned char sb[1024];
  for (auto _ : state) {
    for (size_t i = 0; i < f.loops.size(); ++i) {
      int fd = open(f.loops[i].c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(pread(fd, sb, sizeof sb, 1024));
      close(fd);
      struct statfs st;
      benchmark::DoNotOptimize(statfs(f.mounts[i].c_str(), &st));
    }
  }
}
BENCHMARK(BM_PreadStatfs);

}  // namespace

BENCHMARK_MAIN();
