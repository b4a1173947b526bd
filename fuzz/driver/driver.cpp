// Replay driver for fuzz targets built without libFuzzer: runs every file of the given corpus
// folders, then random mutations of them (or of random bytes) until the time is up. Same
// entry point as libFuzzer, so one target source serves both builds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
// As libFuzzer does, an empty input still comes with a valid pointer (targets pass it on to
// calls that must not get a null one).
int run_one(const std::vector<uint8_t>& in) {
  static const uint8_t none = 0;
  return LLVMFuzzerTestOneInput(in.empty() ? &none : in.data(), in.size());
}
}  // namespace
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***);

namespace {

std::vector<std::vector<uint8_t>> load_corpus(const std::vector<std::string>& dirs) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(d, ec)) {
      std::ifstream f(d, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      continue;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::ifstream f(it->path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

void mutate(std::vector<uint8_t>& v, std::mt19937_64& rng) {
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!v.empty()) {
          static const uint8_t vals[] = {0, 1, 0x7f, 0x80, 0xff, '%', '\'', '"', '\\', '{', '}'};
          v[rng() % v.size()] = vals[rng() % sizeof vals];
        }
        break;
      case 2:  // insert a random byte
        v.insert(v.begin() + static_cast<long>(v.empty() ? 0 : rng() % (v.size() + 1)),
                 static_cast<uint8_t>(rng()));
        break;
      case 3:  // erase a range
        if (!v.empty()) {
          size_t at = rng() % v.size();
          size_t n = 1 + rng() % std::min<size_t>(16, v.size() - at);
          v.erase(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
        }
        break;
      case 4:  // duplicate a range
        if (!v.empty() && v.size() < 65536) {
          size_t at = rng() % v.size();
          size_t n = 1 + rng() % std::min<size_t>(32, v.size() - at);
          std::vector<uint8_t> piece(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
          v.insert(v.begin() + static_cast<long>(rng() % (v.size() + 1)), piece.begin(), piece.end());
        }
        break;
      default:  // truncate
        if (!v.empty()) v.resize(rng() % v.size());
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  uint64_t seed = 0x5eed;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 0);
    else dirs.emplace_back(argv[i]);
  }
  struct stat before{}, after{};
  fstat(2, &before);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  // Sanitizer reports are written to descriptor 2: a target must not send it elsewhere.
  if (fstat(2, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    std::fprintf(stdout, "fuzz: LLVMFuzzerInitialize moved descriptor 2; sanitizer reports would be lost\n");
    return 1;
  }
  auto corpus = load_corpus(dirs);
  for (const auto& c : corpus) run_one(c);

  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++runs) {
      std::vector<uint8_t> in;
      if (!corpus.empty() && rng() % 8 != 0) {
        in = corpus[rng() % corpus.size()];
      } else {
        in.resize(rng() % 256);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
      }
      mutate(in, rng);
      run_one(in);
    }
  }
  std::printf("fuzz: %zu corpus inputs, %lu mutated runs, no failure\n", corpus.size(), runs);
  return 0;
}
