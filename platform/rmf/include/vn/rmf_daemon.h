// RMDaemon: a resource manager's daemon object. Built first (before any thread), it starts
// the process as a controller daemon, registers the framework's trace component "_RMF" and
// points the trace file at "/var/vn/IW/log/vq/<rmName>/trace".
#ifndef VN_RMF_DAEMON_H
#define VN_RMF_DAEMON_H

#include <cstdint>
#include <mutex>
#include <string>

#include "vn/vorn_base.h"

namespace vorn_rmf::core {

class RMDaemon : public vorn_base::CDaemon {
 public:
  // Throws RMOperError when the start, the trace file or a trace setting fails.
  RMDaemon(const char* rmName, uint32_t traceFileSize, uint32_t maxDiskSpace, const char* traceSpec,
           const char* longTraceSpec, int option = 0);

  // Sets the exit code 0 and makes the manager's clean-up skip the drain of taken commands.
  void stopForce() override;
  void traceOn(int longTrace) override;
  void traceOff() override;
  void traceDetail(const char* spec) override;
  void getStatus() override;

  void setStatusString(const char* s);
  void outputBasicStatus();
  void outputStatusString();
  void outputMemoryStatus();
  void outputTraceLevel();
  const char* getTraceFile() const { return traceFile_.c_str(); }
  // Reads the cluster information again (the control point's node id, cluster name and node
  // number follow: "IW" and 1 while the node is in no domain).
  void refreshClusterInfo(const char* rmName);
  // Ends the manager for good: traced, the marker "/var/vn/IW/run/vq/<rm>/norestart" (the
  // time), under the controller a stop of its subsystem (not restarted then), exit(code).
  void exitNoRestart(int code);

 private:
  std::string rmName_, traceSpec_, longTraceSpec_, traceFile_;
  uint32_t maxDisk_;
  std::mutex m_;
  std::string status_;
  std::string levels_;
  bool exitingNoRestart_ = false;
};

}  // namespace vorn_rmf::core

#endif
