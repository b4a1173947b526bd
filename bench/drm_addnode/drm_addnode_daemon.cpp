// The rig's configuration daemon (its online share and topology change, taken whole from the
// rig kit) with one addition for the benchmark: a configuration update of a given size on
// request. The benchmark writes a byte count to the FIFO "/var/tmp/vnbench-update.req" of the
// node's run root; the daemon queues a replacement of the domain's "vorn.params" (object 7,
// read by nothing) of that many bytes, proposes it through its update protocol as a class
// attribute set does, and writes the outcome ("rc <code>") to the FIFO
// "/var/tmp/vnbench-update.rsp", which the benchmark holds open to read.
#define main vn_rig_daemon_main
#include "drm_rig_daemon.cpp"
#undef main

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "vn/drm_pgmsg.h"
#include "vn/files.h"

namespace {

constexpr size_t kMaxUpdateBytes = 1u << 20;  // a bench update; the FIFO's text is a number below it

// One update of `bytes` bytes through the group; 0 when it was committed.
int proposeUpdate(size_t bytes) {
  using namespace domainrm;
  PeerDomainRcp* d = pCurrentDomain;
  if (!d || !pVuva || !pVuva->getGroupProvider()) return -2;
  std::string text(bytes, 'p');
  for (size_t i = 0; i < bytes; i += 61) text[i] = '\n';
  const std::string file = vn::root_path("/var/tmp/vnbench-update.data");
  if (vn::write_file_atomic(file, text) != 0) return -3;
  int rc = 0;
  vorn_rmf3v::RMVerUpd* vu = nullptr;
  try {
    vu = d->obtainVerUpd();
    vu->replaceFile(7, file.c_str(), nullptr);
    rc = pVuva->getGroupProvider()->send_message_proposal(domainrm::UpdateConfigRequest_NoTopology, 0, nullptr, 0);
  } catch (const std::exception& e) {
    if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 90, "bench update: %s", e.what());
    rc = -1;
  }
  if (vu) {
    vu->clearUpdates();
    d->releaseVerUpd();
  }
  unlink(file.c_str());
  return rc;
}

// Serves the request FIFO for the daemon's life.
void serveUpdates() {
  const std::string req = vn::root_path("/var/tmp/vnbench-update.req"),
                    rsp = vn::root_path("/var/tmp/vnbench-update.rsp");
  unlink(req.c_str());
  unlink(rsp.c_str());
  if (mkfifo(req.c_str(), 0600) != 0 || mkfifo(rsp.c_str(), 0600) != 0) return;
  for (;;) {
    int fd = open(req.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[32] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(buf, &end, 10);
    const int rc = end != buf && bytes > 0 && bytes <= kMaxUpdateBytes ? proposeUpdate(size_t(bytes)) : -4;
    const std::string line = "rc " + std::to_string(rc) + "\n";
    // Nobody reading: the answer has no one to go to.
    const int out = open(rsp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) continue;
    if (write(out, line.data(), line.size()) < 0) {
    }
    close(out);
  }
}

}  // namespace

int main() {
  std::thread(serveUpdates).detach();
  return vn_rig_daemon_main();
}
