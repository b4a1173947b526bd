// DeviceInfo and NodeInfo texts as clients set them, through the tokenizer and both back ends'
// parsers: words stay within their buffers, SCSI takes no WWN longer than its field.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/tb.h"
#include "vn/tb_exec.h"
#include "vn/tb_scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::Reader r(data, size);
  uint8_t flags = 0, maxlen = 0;
  uint16_t n = 0;
  std::string di, ni;
  if (!r.u8(flags) || !r.u8(maxlen) || !r.u16(n) || !r.str(std::min<size_t>(n, r.remaining()), di)) return 0;
  r.str(r.remaining(), ni);
  const char* d = flags & 1 ? nullptr : di.c_str();
  const char* v = flags & 2 ? nullptr : ni.c_str();

  int len = maxlen % 120 + 1;
  token_info tok{};
  init_token(&tok, d, ", ");
  std::vector<char> word(size_t(len) + 8, '\x7f');
  while (get_token(&tok, word.data(), len, "  ")) {
    if (std::strlen(word.data()) > size_t(len - 1)) __builtin_trap();
    if (word[size_t(len)] != '\x7f') __builtin_trap();  // nothing written past maxlen
  }
  deinit_token(&tok);

  std::string joined = tb_join_device_info(d, v);
  tbscsi::scsi_track t;
  tbscsi::clear_scsi_track_area(&t);
  bool tooLong = false;
  tbscsi::parse_and_obtain_scsi_device_info(joined.c_str(), &t, 0, &tooLong);
  if (std::strlen(t.rdac_wwn) > tbscsi::kWwnMax) __builtin_trap();
  scsi_validate(d, nullptr, v);

  tbexec::execProg_track e{};
  int p = tbexec::execProg_parseDeviceInfo(&e, joined.c_str());
  if (p != tbexec::PARSE_TOO_LONG && e.argEnd > e.cmdLine + tbexec::kCmdLineLen - 1) __builtin_trap();
  return 0;
}
