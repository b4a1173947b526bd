// The EXEC tie breaker: an administrator's program answers each operation with its exit code.
// The program runs with an argument vector built before the start (path, operation word, then
// each device-information item as its key and its value in double quotes), with descriptors
// 0-2 only (standard input /dev/null), the daemon's environment and working directory, and a
// time limit: SIGTERM at the budget, SIGKILL after a grace.
#ifndef VN_TB_EXEC_H
#define VN_TB_EXEC_H

#include <string>
#include <vector>

#include "vn/tb.h"

namespace tbexec {

enum OPERATION_INDEX {
  OP_INITIALIZE = 0,
  OP_TERMINATE,
  OP_CHANGE,
  OP_RESERVE,
  OP_RELEASE,
  OP_HEARTBEAT,
  OP_BREAK,
  OP_VALIDATE,
};
constexpr int OPERATION_NAME_LEN = 10;
extern const char* const operationName[8];

constexpr int kCmdLineLen = 4096;
constexpr int kPathEnd = 510;    // the path's last character sits here
constexpr int kArgStart = 512;   // the operation word
constexpr int kItemsStart = kArgStart + OPERATION_NAME_LEN;
constexpr int kWordLen = 512;
constexpr int kMaxWords = 128;   // path, operation word and the items' words
constexpr int kErrTextMax = 4095;

struct execProg_track {
  char* cmdStart;
  char* argStart;
  char* argEnd;
  char cmdLine[kCmdLineLen];
  int be_reserved;
};

// How long a run may take: SIGTERM to the program's group at the budget, SIGKILL (and the
// reaping of the group's leader) when the grace after it is over too.
struct Limits {
  unsigned budgetMs = 600000;
  unsigned graceMs = 10000;
};
Limits limits();
void setLimits(const Limits& l);  // tests

enum ParseResult { PARSE_NO_PATH = 0, PARSE_PATH = 1, PARSE_TOO_LONG = -1 };
// Builds the command line in the track; PARSE_TOO_LONG when the items do not fit the line (or
// make more words than a run passes): nothing is cut.
int execProg_parseDeviceInfo(execProg_track* track, const char* deviceInfo);
// The argument vector of the line as it stands (split at white space).
std::vector<std::string> execProg_argv(const execProg_track* track);

struct RunResult {
  int result;      // the exit code; the raw wait status after a signal; -1 when nothing ran
  bool signalled;  // ended by a signal
};
RunResult invokeOperation(OPERATION_INDEX op, execProg_track* track);

}  // namespace tbexec

int execProg_init(void** ppHandle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int execProg_term(void* handle);
int execProg_chg(void* handle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int execProg_reserve(void* handle);
int execProg_release(void* handle);
int execProg_reserve_hb(void* handle);
int execProg_break(void* handle);
int execProg_validate(const char* deviceInfo, const char* reprobeData, const char* nodeInfo);

#endif
