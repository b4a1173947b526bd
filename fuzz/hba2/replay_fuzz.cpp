// The replay log's set-up over a crafted file: it starts with a usable log or fails cleanly,
// and checks afterwards stay inside the entry area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vn/hba2_replay.h"
#include "vn/root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    vn_root_mkdirs("/var/vn/IW/run/vncas", 0700);
    hba2__filemin_hook = [] { return 16; };
    return true;
  }();
  (void)once;
  std::string path = vn::root_path(HBA2_C_RPL_PATH);
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
  }
  close(fd);
  if (hba2__replay_protection_init() == 0) {
    const hba2_rlf_header_desc *h = hba2__replay_header();
    if (h && (h->used > h->capacity || h->write_offset >= h->capacity || h->capacity % 16)) abort();
    hba2_cred_desc c{};
    c.time = time(nullptr);
    for (uint64_t n = 0; n < 40; ++n) {
      c.nonce = n;
      hba2__verify_creds_replay(&c);
    }
  }
  hba2__replay_reset();
  return 0;
}
