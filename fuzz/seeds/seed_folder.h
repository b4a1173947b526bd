// What the seed writers of the fuzz folders share: the corpus folder they were given and
// the writing of one seed file into it.
#ifndef VN_FUZZ_SEED_FOLDER_H
#define VN_FUZZ_SEED_FOLDER_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace fuzzseeds {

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

}  // namespace fuzzseeds

#endif
