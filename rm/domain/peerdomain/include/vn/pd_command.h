// Local programs of the configuration daemon, run through the platform's command runner:
// always as an argument vector, never through a shell, with only the runner's own environment.
#ifndef VN_PD_COMMAND_H
#define VN_PD_COMMAND_H

#include <sys/types.h>

#include <cstdint>

#include "vn/vorn_base.h"

namespace domainrm {

// A runner that keeps the first 1,023 bytes of each stream, NUL-terminated; the rest is dropped.
class lclCommand : public vorn_base::CCommand {
 public:
  explicit lclCommand(uint32_t size);
  ~lclCommand() override = default;
  void outputCapture(const char* out, int outLen, const char* err, int errLen) override;
  const char* getStdout() const { return itsStdout; }
  const char* getStderr() const { return itsStderr; }
  int getStdoutLength() const { return itsNextStdout; }
  int getStderrLength() const { return itsNextStderr; }

 private:
  int itsNextStdout = 0;
  int itsNextStderr = 0;
  char itsStdout[1024] = {};
  char itsStderr[1024] = {};
};

// The longest command line (words joined by one blank); a longer one is not run.
constexpr size_t kCommandLineMax = 511;

// The format is split into words at blanks first; each word is then formatted with its own
// printf conversions (d i u x X o c s p, with flags, width, precision and h hh l ll z j t), so an
// argument stays one word whatever it holds. The first word names the program (a path).
// Returns -1 when the command cannot be run (also: a conversion not listed, a line over
// kCommandLineMax); otherwise its wait status (0 for exit status 0).
int exec_command(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As exec_command, through an lclCommand(4096) delivering both streams. 0 for exit status 0;
// otherwise throws DRDException with `errorCode` and catalogue message `msgId`, inserts the exit
// code and the captured standard error. A line that cannot be formatted or run throws
// RMOperError "run_command"; the runner's own failures pass unchanged.
int run_command(int msgId, uint32_t errorCode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The directory `path` (a fixed path: the run root is put in front) made afresh with `mode`:
// an existing one is removed first ("/bin/rm -rf") when `replace` is 1. 0, or RMOperError
// ("mkdir_replace", "mkdir" with the errno, or the remove command with the value it returned).
int mkdir_replace(const char* path, mode_t mode, int replace);

}  // namespace domainrm

#endif
