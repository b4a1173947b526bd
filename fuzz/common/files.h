// Files of the fuzz programs: the seed writers' corpus folder and the writing of one seed
// into it; the private run root of a target that writes files (VN_ROOT names it, in memory
// when the machine has /dev/shm as every input rewrites files there; removed at exit).
#ifndef VN_FUZZ_COMMON_FILES_H
#define VN_FUZZ_COMMON_FILES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vn_test_root.h"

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

// The private run root, for the whole run: removed at exit by this process itself, not by a
// shell (a fork at exit breaks the leak checker's run), and never by a forked child.
inline vn_test::RunRoot& run_root() {
  static vn_test::RunRoot r;
  return r;
}
inline const std::string& root() { return run_root().path(); }

// Makes the root (`name` starts its folder's name) and sets VN_ROOT; aborts when it cannot.
inline const std::string& make_private_root(const char* name) {
  const std::string& dir =
      run_root().make(std::string(name) + "_", vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kMemory);
  if (dir.empty()) std::abort();
  return dir;
}

}  // namespace fuzzfiles

#endif
