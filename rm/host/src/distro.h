// The Linux distribution of the host, from the first of the distribution files that exists
// (under the run root). The parsers take the file's bytes as read, bounded.
#ifndef MACHRM_DISTRO_H
#define MACHRM_DISTRO_H

#include <cstddef>
#include <string>
#include <string_view>

namespace machrm {

struct DistroInfo {
  std::string name, version;
};

// What getDistroInfo could not do: the failing call ("fopen", "fread") and errno; empty call
// on success.
struct DistroFailure {
  const char* call = nullptr;
  int err = 0;
};

// Both results are cut to size - 1 characters, as the buffers of the caller hold them.
DistroFailure getDistroInfo(DistroInfo& out, size_t nameSize = 64, size_t versionSize = 64);

// The parsers, by distribution code: 1 Red Hat, 2 SuSE, 5 Debian, 7 UnitedLinux. `text` is
// the file's head; false when the first line the code needs is missing (a failed read).
bool parseDistroFile(int code, std::string_view text, DistroInfo& out, size_t versionSize = 64);

}  // namespace machrm

#endif
