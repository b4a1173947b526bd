// RMDaemon: trace set-up and the status the controller shows for a manager.
#include "vn/rmf_daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <thread>

#include "vn/dae.h"
#include "vn/files.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

namespace {
const tr_category_description_t kRmfCats[] = {
    {0, "Errors", 1, 1}, {1, "Info", 0, 0}, {2, "Debug", 0, 0}, {3, "Detail", 0, 0}};

// The last run's trace becomes "trace.1" (older ones move up); older files go once the files
// kept and the new one would pass `maxDisk` bytes. A trace another process still writes (its
// lock is held) is left alone.
void rotate_traces(const std::string& path, uint64_t newSize, uint64_t maxDisk) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  if (!free) return;
  int last = 0;
  struct stat st;
  while (last < 1000 && stat((path + "." + std::to_string(last + 1)).c_str(), &st) == 0) ++last;
  for (int k = last; k >= 1; --k)
    rename((path + "." + std::to_string(k)).c_str(), (path + "." + std::to_string(k + 1)).c_str());
  rename(path.c_str(), (path + ".1").c_str());
  uint64_t used = newSize;
  bool full = false;
  for (int k = 1; k <= last + 1; ++k) {
    std::string old = path + "." + std::to_string(k);
    if (stat(old.c_str(), &st) != 0) continue;
    full = full || (maxDisk && used + uint64_t(st.st_size) > maxDisk);
    if (full) unlink(old.c_str());
    else used += uint64_t(st.st_size);
  }
}
}  // namespace

RMDaemon::RMDaemon(const char* rmName, uint32_t traceFileSize, uint32_t maxDiskSpace, const char* traceSpec,
                   const char* longTraceSpec, int option)
    : CDaemon(rmName, option),
      rmName_(rmName ? rmName : ""),
      traceSpec_(traceSpec ? traceSpec : ""),
      longTraceSpec_(longTraceSpec ? longTraceSpec : ""),
      maxDisk_(maxDiskSpace) {
  // The name becomes a folder: nothing that climbs out of the log folder.
  if (rmName_.empty() || rmName_.find('/') != std::string::npos || rmName_[0] == '.')
    throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__, "rmName", EINVAL);
  std::string dir = "/var/vn/IW/log/vq/" + rmName_;
  if (vn_root_mkdirs(dir.c_str(), 0750) != 0 && errno != EEXIST)
    throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__, "vn_root_mkdirs", errno);
  traceFile_ = vn::root_path(dir + "/trace");
  rotate_traces(traceFile_, traceFileSize, maxDiskSpace);
  // A trace file held by another process (a second instance about to fail on the manager's
  // lock) leaves this one without a file rather than failing first with another reason.
  int rc = tr_set_filename_1(traceFile_.c_str());
  if (rc == 0 && traceFileSize) rc = tr_set_size_1(traceFileSize);
  if (rc != 0) traceFile_ = "(none: " + traceFile_ + " refused, code " + std::to_string(rc) + ")";
  if (!vorn_base::CTraceManager::newComponent("_RMF", kRmfCats, 4))
    throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__, "newComponent", EINVAL);
  if (!traceSpec_.empty() && (rc = tr_set_trace_levels_1(traceSpec_.c_str())) != 0)
    throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__, "tr_set_trace_levels_1", rc);
  levels_ = traceSpec_;
}

void RMDaemon::stopForce() {
  int keep = getExitCode();
  CDaemon::stopForce();
  if (exitingNoRestart_) setExitCode(keep);  // the stop asked for by exitNoRestart keeps its code
  RMVuva::markForcedCleanup();
}

void RMDaemon::refreshClusterInfo(const char*) { RMVuva::refreshCurrentClusterInfo(); }

void RMDaemon::exitNoRestart(int code) {
  tr_record_printf_1("_RMF", "exit without restart, code %d", code);
  exitingNoRestart_ = true;
  setExitCode(code);
  // The marker says when (and that) the manager ended itself for good.
  std::string dir = "/var/vn/IW/run/vq/" + rmName_;
  if (vn_root_mkdirs(dir.c_str(), 0755) == 0) {
    std::string text = std::to_string(time(nullptr)) + "\n";
    if (int e = vn::write_file_atomic(vn::root_path(dir + "/norestart"), text, 0644))
      tr_record_printf_1("_RMF", "the no-restart marker cannot be written: errno %d", e);
  }
  if (startedByController()) {
    // A stop of this subsystem makes the master leave it stopped. Its request comes back to
    // this process (perhaps to the very thread that called), so it is not waited for: the
    // process ends after a moment either way.
    std::string name = rmName_;
    std::thread([name] {
      char reply[512];
      short len = sizeof reply;
      sxmstop(nullptr, name.c_str(), 0, SXM_STOP_FORCED, &len, reply, 0);
    }).detach();
    sleep(1);
  }
  exit(code);
}

void RMDaemon::traceOn(int longTrace) {
  const std::string& s = longTrace ? longTraceSpec_ : traceSpec_;
  if (!s.empty() && tr_set_trace_levels_1(s.c_str()) == 0) {
    std::lock_guard<std::mutex> g(m_);
    levels_ = s;
  }
}

void RMDaemon::traceOff() { traceOn(0); }

void RMDaemon::traceDetail(const char* spec) {
  if (spec && *spec && tr_set_trace_levels_1(spec) == 0) {
    std::lock_guard<std::mutex> g(m_);
    levels_ = spec;
  } else {
    dae_error_printf("trace setting refused: %s\n", spec ? spec : "");
  }
}

void RMDaemon::setStatusString(const char* s) {
  std::lock_guard<std::mutex> g(m_);
  status_ = s ? s : "";
}

void RMDaemon::outputBasicStatus() {
  dae_status_short();
  dae_status_printf("\n");
  dae_margin_printf(20, "Manager:");
  dae_status_printf("%s\n", rmName_.c_str());
  dae_margin_printf(20, "Process:");
  dae_status_printf("%d\n", static_cast<int>(getpid()));
  dae_margin_printf(20, "Trace file:");
  dae_status_printf("%s\n", traceFile_.c_str());
  for (const auto& [label, text] : RMVuva::statusOfCurrent()) {
    dae_margin_printf(20, "%s", label.c_str());
    dae_status_printf("%s\n", text.c_str());
  }
}

void RMDaemon::outputStatusString() {
  std::lock_guard<std::mutex> g(m_);
  if (status_.empty()) return;
  dae_margin_printf(20, "Status:");
  dae_status_printf("%s\n", status_.c_str());
}

void RMDaemon::outputMemoryStatus() {
  struct mallinfo2 mi = mallinfo2();
  dae_margin_printf(20, "Memory in use:");
  dae_status_printf("%zu of %zu bytes\n", mi.uordblks, mi.arena + mi.hblkhd);
}

void RMDaemon::outputTraceLevel() {
  std::lock_guard<std::mutex> g(m_);
  dae_margin_printf(20, "Trace levels:");
  dae_status_printf("%s\n", levels_.empty() ? "(defaults)" : levels_.c_str());
}

void RMDaemon::getStatus() {
  outputBasicStatus();
  outputStatusString();
  outputMemoryStatus();
  outputTraceLevel();
  dae_margin_puts(0, "");
  dae_status_flush();
}

}  // namespace vorn_rmf::core
