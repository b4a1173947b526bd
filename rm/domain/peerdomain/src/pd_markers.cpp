// The auto-start markers: only their existence tells the node's start-up procedures anything,
// so an existing one is never rewritten and removing a missing one is no error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "vn/files.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

namespace domainrm::pdfiles {

namespace {

// The warning for people, with its terminating NUL.
constexpr char kDefinedText[] = "Do not remove this file as long as the node is defined to any domains.\n";
constexpr char kOnlineText[] = "Do not remove this file as long as the node is online in a peer domain.\n";
static_assert(sizeof kDefinedText == 72 && sizeof kOnlineText == 73);

void enable(const char* fixed, const char* content, size_t length, const char* function) {
  const std::string path = vn::root_path(fixed);
  if (access(path.c_str(), F_OK) == 0) return;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return;  // another thread or process was first
    throw vorn_rmf::RMOperError(function, __LINE__, __FILE__, "open", errno);
  }
  if (write(fd, content, length) < 0) {
    const int e = errno;
    close(fd);
    throw vorn_rmf::RMOperError(function, __LINE__, __FILE__, "write", e);
  }
  close(fd);
}

}  // namespace

void enableAutoStart() {
  enable(kAutoStartFile, kDefinedText, sizeof kDefinedText, "PeerDomainRccp::enableAutoStart");
}
void enableOnlineAutoStart() {
  enable(kOnlineAutoStartFile, kOnlineText, sizeof kOnlineText, "PeerDomainRccp::enableOnlineAutoStart");
}
void disableAutoStart() { unlink(vn::root_path(kAutoStartFile).c_str()); }
void disableOnlineAutoStart() { unlink(vn::root_path(kOnlineAutoStartFile).c_str()); }

}  // namespace domainrm::pdfiles
