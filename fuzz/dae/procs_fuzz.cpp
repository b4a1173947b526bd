// The daemon-support library's reader of /proc/<pid>/stat and /proc/<pid>/status, on any
// text. The input is the stat text, a NUL, then the status text; each is cut to the 511 bytes
// the reader takes from a file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dae_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string stat = all.substr(0, nul), status = nul == std::string::npos ? "" : all.substr(nul + 1);
  stat.resize(std::min<size_t>(stat.size(), 511));
  status.resize(std::min<size_t>(std::strlen(status.c_str()), 511));
  dae_proc_t rec;
  std::memset(&rec, 0x5a, sizeof rec);
  if (dae_parse_stat__INTERNAL__(stat.c_str(), &rec) == 1) {
    if (rec.comm[sizeof rec.comm - 1] != '\0') std::abort();
    if (rec.state != 0 && rec.state != 2 && rec.state != 3 && rec.state != 4) std::abort();
  }
  int32_t uid = -1;
  dae_parse_status__INTERNAL__(status.c_str(), &uid);
  return 0;
}
