// kvqacledit's reading of standard input and of the file's lines: any bytes parse or give
// one message; what parses can be sorted, merged and written without reading past a line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acledit.h"

using namespace acledit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (Mode m : {Mode::whole, Mode::add, Mode::replace, Mode::remove}) {
    std::vector<Stanza> in;
    Error err;
    if (!read_input(text, m, in, err)) {
      (void)message(err);
      continue;
    }
    Stanza file = in.front();
    for (const Stanza &s : in) merge(file, s, m);
    (void)write_stanza(file);
  }
  return 0;
}
