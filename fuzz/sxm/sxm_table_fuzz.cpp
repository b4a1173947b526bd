// The subsystem table file and definition lines sent by sxmctl, the record of running
// processes a master leaves to the next one, and the word splitter of arguments and
// environments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/sxm_proto.h"
#include "vn/sxm_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::sxm;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::vector<Def> defs;
  std::string err;
  if (parse_table(s, defs, err)) {
    // A table we accept survives being written and read again unchanged.
    std::vector<Def> again;
    if (!parse_table(format_table(defs), again, err) || again.size() != defs.size()) std::abort();
    for (size_t i = 0; i < defs.size(); ++i)
      if (format_def(defs[i]) != format_def(again[i])) std::abort();
  }
  std::vector<Running> procs;
  if (parse_running(s, procs, err)) {
    std::vector<Running> again;
    if (!parse_running(format_running(procs), again, err) ||
        format_running(again) != format_running(procs))
      std::abort();
  }
  std::vector<std::string> words;
  split_words(s, words);
  return 0;
}
