// The engine behind ZRQ.Program's Processes attribute: each program's pid lists, and the poll
// of the process table that feeds them with the processes whose command name and filter match.
// Everything here runs under the program class's lock (the caller takes it).
#ifndef MACHRM_PROCPOLL_H
#define MACHRM_PROCPOLL_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vn/cu_expr.h"
#include "vn/cu_sys.h"
#include "watch.h"

namespace machrm {

// The Processes value: counts and the two pid lists (ascending).
struct ProcessesValue {
  int32_t curCount = 0, prevCount = 0;
  std::vector<int64_t> current, change;
};

// Filter fields, by id (the bit number in filterFields).
enum { PF_RUSER = 0, PF_USER = 1, PF_ARGS = 2, PF_EXEC = 3, PF_COUNT = 4 };
// The filter's name resolver: the context is the program's filterFields word.
int procFilterResolver(void* ctx, const char* name, uint32_t len, int32_t parent, cu_expr_name_t* answer);

// Linux keeps 15 bytes of a command name: a longer ProgramName is matched by its first 15
// bytes, confirmed by the base name of the process's executable.
constexpr size_t kCommMax = 15;

class PidProgram {
 public:
  virtual ~PidProgram();
  // Compiles the filter (null or empty: none). False with the library's code in `rc`.
  bool setFilter(const char* filter, int& rc);

  // 1 when the current list changed.
  int addPid(int64_t pid);
  int removePid(int64_t pid);
  // Reports the pending changes, if any.
  void flushPidChanges();
  // The value and, after it, the change list emptied.
  ProcessesValue takeValue();
  void clearLists();
  // Drops the pending changes (the first value after monitoring starts has none).
  void resetChanges();

  const std::vector<int64_t>& currentPids() const { return cur_; }
  std::string programName;  // process code set: the key of the poll
  cu_expr_t* filterExpr = nullptr;
  uint32_t filterFields = 0;

 protected:
  // Where a flushed change goes (the resource reports Processes).
  virtual void reportProcesses() = 0;

 private:
  std::vector<int64_t> cur_, chg_;
  int changeKind_ = 0;  // 0 none, 1 additions pending, 2 removals pending
};

struct ProcData {
  pid_t pid = 0;
  uint64_t start = 0;
  uid_t ruid = uid_t(-1), suid = uid_t(-1);  // the uids whose names are cached
  std::string comm;
  std::string ruser, user;
  bool argsFetched = false;
  std::vector<std::string> args;
  bool argsKnown = false;  // false: unreadable, the filter sees no value
  int16_t matched = 0, counted = 0;
  uint16_t flags = 0;  // bit 0: entered in the watch table
};

// Where the poll gets the process table and process details; tests replace them.
struct ProcSource {
  std::function<int(std::vector<cu_proc_info_t>&)> procs;       // 0, or -1 with errno
  std::function<int(pid_t, char*, size_t)> args;                // as cu_get_proc_args_1
  std::function<std::string(pid_t)> exeBase;                    // "" when unknown
  std::function<bool(uid_t, std::string&)> userName;            // false: no such user
  static ProcSource system();
};

// The largest argument buffer a process is asked for: beyond it the filter sees no value.
constexpr size_t kMaxArgBytes = 4u << 20;

class ProcPoll {
 public:
  explicit ProcPoll(ProcSource src = ProcSource::system());
  ~ProcPoll();

  void addProgHash(PidProgram* p);
  void removeProgHash(PidProgram* p);
  bool empty() const { return numProgs_ == 0; }

  // One poll; the number of pid-list changes. Throws std::system_error naming "getprocs".
  int checkNewProcs();
  // The dead-process check; the number of changes (already sent).
  int detectDeadProcs();
  void sendChanges();
  // Monitoring of one program ends: its pids leave the watch table and records.
  void endProgram(PidProgram* p);

  // What the fields of one record look like (tests).
  const ProcData* find(pid_t pid) const;
  int argFetches() const { return argFetches_; }

  // Name match of a command name against a ProgramName (see kCommMax).
  bool nameMatches(const std::string& programName, const cu_proc_info_t& e);

 private:
  std::vector<PidProgram*>& chain(const std::string& name);
  int removeDeadProc(ProcData& d);
  void freeProcData(pid_t pid);
  int watchProc(ProcData& d);
  void forgetProc(ProcData& d);
  bool checkFilterMatch(const cu_proc_info_t& e, PidProgram* p, ProcData& d);
  std::string getUserName(uid_t uid);
  bool getProcArgs(pid_t pid, std::vector<std::string>& out);
  int checkDeadProcs();

  ProcSource src_;
  const SXM_ke_if* watch_;
  int watchHandle_ = -1;
  std::vector<PidProgram*> progHash_[256];
  int numProgs_ = 0;
  std::unordered_map<pid_t, ProcData> procs_;
  std::unordered_map<uid_t, std::string> users_;
  int argFetches_ = 0;
};

}  // namespace machrm

#endif
