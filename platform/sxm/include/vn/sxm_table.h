// Subsystem definitions of the controller master: one line per subsystem in the table file
// "/var/vn/sxm/subsystems" (under the run root), fields as key=value words whose values are
// percent-encoded (so blanks, '=' and '%' survive). sxmctl sends a new definition to the
// master in the same form, so one bounded parser reads both.
#ifndef VN_SXM_TABLE_H
#define VN_SXM_TABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::sxm {

enum class Comm { signal, msgq, socket };

struct Def {
  std::string name;    // 1-29 of [A-Za-z0-9_.-]
  std::string path;    // absolute program path
  std::string args;    // blank-separated, double quotes group
  std::string env;     // blank-separated NAME=value items
  std::string user;    // user name or number; empty: root
  std::string group;   // subsystem group; empty: none
  Comm comm = Comm::socket;
  int normal_sig = 0;  // signal kind: normal-stop signal (0: none)
  int forced_sig = 0;  // signal kind: forced-stop signal (0: SIGKILL)
  int msgkey = 0;      // msgq kind: System V key of the request queue
  int mtype = 1;       // msgq kind: message type of requests
  bool restart = false;  // start again when it ends without being asked to stop
  int wait = 10;         // seconds from a forced or cancel stop until SIGKILL
};

inline constexpr size_t kMaxLine = 8192;
inline constexpr size_t kMaxSubsystems = 256;

const char* comm_name(Comm c);

// One line, without the newline.
std::string format_def(const Def& d);
// Parses and validates one definition line.
std::optional<Def> parse_def(std::string_view line, std::string& err);
// Checks a definition's fields; "" when valid, else why not.
std::string check_def(const Def& d);

std::string format_table(const std::vector<Def>& defs);
// Whole table: '#' comments and empty lines are skipped; names must be unique. The error
// names the line.
bool parse_table(std::string_view text, std::vector<Def>& out, std::string& err);

// A subsystem process the master started, as it records it in "/var/vn/sxm/running": with
// the process's start time and program, so that a master started after this one died takes
// over the process itself and not a later one that got the same pid.
struct Running {
  std::string name;
  int pid = 0;
  uint64_t start = 0;        // clock ticks since boot (/proc/<pid>/stat field 22)
  std::string exe;           // the target of /proc/<pid>/exe
  std::string run_env, run_args;  // given at start
  bool norestart = false;    // started not to be restarted
  bool queue_made = false;   // msgq kind: the master created the queue (and removes it)
};

std::string format_running(const std::vector<Running>& r);
// The whole file; the error names the line. Names must be unique.
bool parse_running(std::string_view text, std::vector<Running>& out, std::string& err);

// Signal number from "TERM", "SIGTERM" or "15"; 0 when unknown or out of 1..30.
int signal_from_name(std::string_view s);

}  // namespace vn::sxm

#endif
