// regvercheck's reader of a version list on any bytes: the table paths it takes lie in the
// file and end at their NUL.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "regvercheck_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  std::vector<regver::Entry> entries;
  if (regver::parse_list(buf, entries)) {
    for (const regver::Entry& e : entries)
      if (e.path.size() >= buf.size() || std::memchr(e.path.data(), 0, e.path.size())) std::abort();
  }
  return 0;
}
