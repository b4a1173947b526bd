// The EXEC line from device information: it never runs past its buffer, never passes more words
// than a run takes, and a line that was built holds every item whole (nothing is cut).
#include <cstdint>
#include <cstring>
#include <string>

#include "vn/tb.h"
#include "vn/tb_exec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // as the attribute's string reaches the back end
  tbexec::execProg_track t{};
  int p = tbexec::execProg_parseDeviceInfo(&t, text.c_str());
  if (p == tbexec::PARSE_TOO_LONG) return 0;
  if (t.argEnd < t.cmdLine + tbexec::kItemsStart || t.argEnd > t.cmdLine + tbexec::kCmdLineLen - 1) __builtin_trap();
  if (*t.argEnd != '\0') __builtin_trap();
  if ((p == tbexec::PARSE_PATH) != (*t.cmdStart != '\0')) __builtin_trap();
  if (tbexec::execProg_argv(&t).size() > size_t(tbexec::kMaxWords)) __builtin_trap();
  std::string line(t.cmdLine + tbexec::kItemsStart, t.argEnd);
  size_t at = 0;
  tb_for_each_item(text.c_str(), tbexec::kWordLen, [&](const char* key, const char* value) {
    if (!strcasecmp(key, "PATHNAME")) return;
    std::string item = std::string(" ") + key + " \"" + value + "\"";
    if (line.compare(at, item.size(), item) != 0) __builtin_trap();
    at += item.size();
  });
  if (at != line.size()) __builtin_trap();
  return 0;
}
