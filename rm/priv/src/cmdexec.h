// Runs one root command (or filter script) and gathers its two output streams.
#ifndef VN_PRIVRM_CMDEXEC_H
#define VN_PRIVRM_CMDEXEC_H

#include <cstddef>
#include <cstdint>

#include "vn/vorn_base.h"

namespace privrm {

class CmdExec : public vorn_base::CCommand {
 public:
  // The status answered when the command cannot be started or its output cannot be held.
  static constexpr int kRunFailed = 127;
  // The whole environment of a root command: the run adds HOME, USER, LOGNAME and SHELL.
  static constexpr const char* kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

  // Each stream is held up to 1 MiB: both fit one answer to the broker with room to spare.
  static constexpr size_t kOutputLimit = size_t(1) << 20;

  CmdExec() : CCommand(2048) { setOutputLimit(kOutputLimit); }
  ~CmdExec() override;

  // Runs `argv` as root (with execFd: that open file, see CCommand::Run) and returns its exit
  // code. *outCopy and *errCopy, when given, get malloc'd copies of what the streams wrote
  // (none when nothing was written). A command that cannot be started gives kRunFailed.
  int Execute(char* const* argv, uint32_t flags, char** outCopy, char** errCopy,
              int execFd = -1);

  void outputCapture(const char* out, int outLen, const char* err, int errLen) override;

 private:
  struct Buf {
    char* p = nullptr;
    size_t cap = 0, len = 0;
  };
  static void append(Buf& b, const char* piece, size_t n);
  static void release(Buf& b);
  Buf out_, err_;
};

}  // namespace privrm

#endif
