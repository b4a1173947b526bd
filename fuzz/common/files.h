// Files of the fuzz programs: the seed writers' corpus folder and the writing of one seed
// into it; the private run root of a target that writes files (VN_ROOT names it, in memory
// when the machine has /dev/shm as every input rewrites files there; removed at exit).
#ifndef VN_FUZZ_COMMON_FILES_H
#define VN_FUZZ_COMMON_FILES_H

#include <sys/stat.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fuzzfiles {

// The seed writers' corpus folder.
inline std::string& folder() {
  static std::string dir;
  return dir;
}

// The folder from the command line (one argument); false, with the usage, otherwise.
inline bool take_folder(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return false;
  }
  folder() = argv[1];
  return true;
}

inline void put(const std::string& name, const std::vector<uint8_t>& b) {
  std::ofstream f(folder() + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The private run root.
inline std::string& root() {
  static std::string dir;
  return dir;
}

// Makes the root (`name` starts its folder's name) and sets VN_ROOT; aborts when it cannot.
inline const std::string& make_private_root(const char* name) {
  struct stat st;
  bool shm = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
  std::string tmpl = std::string(shm ? "/dev/shm/" : "/tmp/") + name + "_XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  root() = tmpl;
  setenv("VN_ROOT", root().c_str(), 1);
  // Removed in this process, not by a shell: a fork at exit breaks the leak checker's run.
  static const pid_t owner = getpid();
  std::atexit([] {
    if (getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  });
  return root();
}

}  // namespace fuzzfiles

#endif
