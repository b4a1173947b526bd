// vorn_base: the bottom layer every resource manager stands on. Exceptions that carry error
// records, threads with a safe exception boundary, commands run with a clean environment and
// captured output, and a heap kept in a memory-mapped file. The trace component classes live
// with the trace library (vn/tr_component.h) and are re-exported here.
#ifndef VN_VORN_BASE_H
#define VN_VORN_BASE_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "vn/cu_error.h"
#include "vn/tr_component.h"

namespace vorn_base {

// ---- Exceptions --------------------------------------------------------------------------

class CException : public std::exception {
 public:
  explicit CException(const char* what, int code = 0);
  const char* what() const noexcept override { return what_.c_str(); }
  virtual int getErrorCode() const { return code_; }

 protected:
  CException() = default;
  std::string what_;
  int code_ = 0;
};

// Carries one error record (owned, copied in). what() is the record's text in the process's
// message locale.
class CErrorException : public CException {
 public:
  // Builds the record with cu_pkg_error_1 from the catalogue message and the printf-style
  // arguments of `defaultText`; writes it to `trc`'s error category when given. The three
  // option words are kept and have no effect.
  CErrorException(const char* className, const char* function, int line, const char* file,
                  CTraceComponent* trc, int opt1, int opt2, int opt3, uint32_t errorId,
                  const char* ffdcId, const char* catalog, int set, int msgNum,
                  const char* defaultText, ...);
  // Wraps a copy of `err`.
  CErrorException(const char* function, int line, const char* file, const cu_error_t* err);
  CErrorException(const CErrorException& o);
  CErrorException& operator=(const CErrorException& o);
  ~CErrorException() override;

  // Owned by the exception; copy it to keep it.
  const cu_error_t* getError() const { return err_; }
  int getErrorCode() const override { return err_ ? err_->cu_error_id : code_; }
  const char* getFunction() const { return function_.c_str(); }
  const char* getFile() const { return file_.c_str(); }
  int getLine() const { return line_; }

 protected:
  void adopt(cu_error_t* err);  // takes ownership, sets what()

 private:
  cu_error_t* err_ = nullptr;
  std::string function_, file_;
  int line_ = 0;
};

class CNoMemory : public CException {
 public:
  CNoMemory();
  explicit CNoMemory(const char* what);
};

// ---- Threads -----------------------------------------------------------------------------

// One thread per start(). run() is called inside a boundary: an escaping exception goes to
// handleException (thread cancellation's forced unwind is passed on, never swallowed).
class CRunnable {
 public:
  // stackSize 0: the default; detached 0: joinable; cancelType 1: deferred cancellation is
  // allowed (the destructor then cancels a running thread). `reserved` is kept.
  explicit CRunnable(size_t stackSize = 0, int detached = 0, int cancelType = 1,
                     int reserved = 0);
  virtual ~CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  virtual int run(void* arg) = 0;
  // Default: trace to the framework's error category and return.
  virtual void handleException(std::exception& e);
  // Default: block the asynchronous signals of the process mask in this thread.
  virtual void handleSyncSignals();

  // Starts the thread; throws CException("pthread_create", rc).
  void start(void* arg = nullptr);
  // Waits for the thread started last; returns its run() result (0 when none ran).
  int join();
  // Joins a previous run when there is one (a restart waits for the last run to end).
  void syncStop();
  void cancel();
  bool isRunning() const { return running_.load(); }

  // Stops and joins in a derived destructor, before the derived members go away: a thread
  // still inside run() would otherwise call into a half-destroyed object.
  void stopThread();

 private:
  static void* trampoline(void* self);

  size_t stack_;
  int detached_, cancelType_, reserved_;
  pthread_t tid_{};
  bool joinable_ = false;
  std::atomic<bool> running_{false};
  void* arg_ = nullptr;
  int result_ = 0;
  std::mutex m_;
};

// A command run to its end, its output handed over in pieces of at most bufSize bytes.
// The child gets exactly the environment its caller builds (nothing of ours is inherited)
// plus HOME, USER, LOGNAME and SHELL of the user it runs as; the loader and shell variables
// (LD_*, IFS, ENV, BASH_ENV, ...) are dropped even from that. It starts with default signal
// dispositions, an empty signal mask, no descriptor but 0 (/dev/null), 1 and 2, in a process
// group of its own. Each stream hands over at most the output limit (the rest is read and
// dropped); after the time limit the whole group is killed.
class CCommand : public CRunnable {
 public:
  static constexpr uint32_t kStdout = 0x1;
  static constexpr uint32_t kStderr = 0x2;
  static constexpr uint32_t kHomeDir = 0x4000;
  static constexpr uint32_t kNoOutput = 0x8000;
  static constexpr uint32_t kArgVector = 0x10000;

  static constexpr unsigned kDefaultTimeLimitMs = 300000;            // 5 minutes
  static constexpr size_t kDefaultOutputLimit = size_t(16) << 20;    // per stream

  // One run. Without argv the command is "/bin/sh -c cmdLine"; with execFd (a descriptor of
  // the program, opened and checked by the caller) that very file is run (fexecve) with argv.
  struct Run {
    const char* cmdLine = nullptr;
    char* const* argv = nullptr;
    char* const* env = nullptr;  // null: only PATH and the user's entries
    const char* user = nullptr;  // null: as ourselves; a user that does not exist fails
    int execFd = -1;
    uint32_t flags = 0;
  };

  explicit CCommand(uint32_t bufSize);
  ~CCommand() override;

  int run(void*) override { return 0; }
  // A piece of output: lengths <= 0 mean "no piece" for that stream.
  virtual void outputCapture(const char* out, int outLen, const char* err, int errLen);
  virtual void commandComplete(int status);
  virtual void commandError(std::exception& e);

  // Returns the exit code: 0-255 from exit, 128 + the signal number when killed. Throws
  // CException (failing call, errno) when the command cannot be started.
  int runCommand(const Run& r);

  // Runs `argv` (argv[0] a path) when given, else "/bin/sh -c cmdLine". Returns the wait
  // status; *exitCode gets the exit code (128 + signal when killed).
  int runCommandWait(const char* cmdLine, char* const* argv, int* exitCode, uint32_t flags);
  // As above as `user`; `envOrArgv` is the environment (null: none but PATH and the
  // user's), or with kArgVector the argument vector.
  int runUserCommandWait(const char* cmdLine, char* const* envOrArgv, const char* user,
                         int* exitCode, uint32_t flags);

  // 0: no limit.
  void setTimeLimit(unsigned ms) { timeLimitMs_ = ms; }
  // A warning before the time limit: this long after the start the command's group is sent
  // SIGTERM once, so it can end on its own before the limit kills it. 0: none.
  void setSoftTimeLimit(unsigned ms) { softLimitMs_ = ms; }
  void setOutputLimit(size_t bytes) { outputLimit_ = bytes; }
  // From another thread: kills the running command's process group; a run that has not
  // started yet is killed as soon as it starts.
  void killRun();
  // Of the last run.
  int getExitStatus() const { return status_; }
  bool timedOut() const { return timedOut_; }
  bool termSent() const { return termSent_; }
  bool outputTruncated() const { return truncated_; }

 private:
  uint32_t bufSize_;
  int status_ = 0;
  unsigned timeLimitMs_ = kDefaultTimeLimitMs;
  unsigned softLimitMs_ = 0;
  size_t outputLimit_ = kDefaultOutputLimit;
  bool timedOut_ = false, truncated_ = false, termSent_ = false;
  std::mutex runM_;
  pid_t runPid_ = 0;  // under runM_: the running command's group
  bool killed_ = false;
};

// ---- Memory-mapped heap ------------------------------------------------------------------

// A heap of blocks in one file, mapped into memory. Positions inside are offsets (offset 0 is
// the mapping's base); addresses change when the file grows, so callers keep offsets and take
// addresses through getPtr after an alloc that may grow.
class CMemMap {
 public:
  // Opens or creates the file and reserves a user header of `userHeaderSize` bytes. The
  // third and fourth arguments are kept. Throws CException (failing call, errno) when the file
  // cannot be opened or mapped, or when it holds a heap whose header does not fit.
  // Every byte the mapping covers has its disk blocks reserved before it is mapped, when the
  // file is made and each time it grows, so no store into it can meet a full file system.
  // A file longer than its heap (a growth a kill ended early) is cut back to the heap.
  CMemMap(const char* path, uint32_t userHeaderSize, int option = 0, const void* reserved = nullptr);
  // The call a damaged container header is reported with (CException::what).
  static constexpr const char* kHeaderCall = "CMemMap header";
  // A damaged heap file opened to read what can be saved: mapped read-only and privately
  // as it is, blocks found by nextBlock from the first block's place, getHeader the user
  // header when the file holds one (else null); it never allocates, frees or syncs.
  struct Salvage {};
  CMemMap(Salvage, const char* path, uint32_t userHeaderSize);
  ~CMemMap();
  CMemMap(const CMemMap&) = delete;
  CMemMap& operator=(const CMemMap&) = delete;

  void* getHeader();
  // The read accessors are inline: a scan over the log asks them for every record.
  void* getPtr(uint32_t off) { return off < mapped_ ? base_ + off : nullptr; }
  uint32_t offset(const void* addr) const {
    const uint8_t* a = static_cast<const uint8_t*>(addr);
    if (a < base_ || a >= base_ + mapped_) return 0;
    return uint32_t(a - base_);
  }
  // A block of at least `size` bytes (user bytes), or null. grow 0 uses free space only.
  // A growth that fails leaves the heap as it was; lastGrowError() then says why (an errno
  // value such as ENOSPC), 0 when the heap's own size limit was reached.
  void* alloc(uint32_t size, int grow);
  int lastGrowError() const { return growError_; }
  void free(void* block);
  // The block's size including getBlkHdrSize(); 0 unless its head lies where a head may.
  uint32_t getBlkSize(const void* block) const {
    const uint32_t off = offset(block);
    if (off < kBlkHdr) return 0;
    const uint32_t h = off - kBlkHdr;
    if (!headAt(h, uint32_t(mapped_))) return 0;
    uint32_t size;  // the head's first word, in host order as the heap keeps it
    std::memcpy(&size, base_ + h, sizeof size);
    return size;
  }
  uint32_t getBlkHdrSize() const { return kBlkHdr; }
  uint32_t getBlockCount() const;
  uint32_t getTotalSize() const { return uint32_t(mapped_); }
  uint32_t getFreeSize() const;
  // Merges adjacent free blocks (allocated blocks never move). Returns 1 when a block of
  // `size` can now be allocated without growing (size 0: always 1).
  int compress(uint32_t size);
  // Non-zero when the heap's own bookkeeping is damaged.
  int isCorrupted() const;
  int sync();
  // The allocated block after `block` in address order (null: the first one), or null at the
  // end. Where a block head is damaged the walk goes on at the next sound head, 16 bytes on.
  void* nextBlock(const void* block);

  static constexpr uint32_t kHdr = 64;
  static constexpr uint32_t kBlkHdr = 16;
  // Whether a block head may lie at `off` of a heap of `total` bytes.
  static constexpr bool headAt(uint32_t off, uint32_t total) {
    return off >= kHdr && off % 16 == 0 && uint64_t(off) + kBlkHdr <= total;
  }
  // Test seam: called at the steps of a growth (1 the file reserved, 2 remapped, 3 the new
  // free block's head written, 4 the header's size set), so a test can kill the process there.
  static void (*testStep)(int step);

 private:
  uint32_t firstBlock() const;
  bool growTo(uint32_t total);
  void format(uint32_t userHeaderSize);

  std::string path_;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  int option_;
  const void* reserved_;
  bool salvage_ = false;
  uint32_t first_ = 0;  // salvage: where the first block starts
  uint32_t user_ = 0;   // salvage: the user header's size
  int growError_ = 0;
};


// ---- The daemon -------------------------------------------------------------------------

// The controller side of a daemon. The constructor runs the daemon-support library's start
// (controller socket, session, descriptors, signals) and must run before any thread exists.
// A process not started by the controller master stays in the foreground and takes its
// requests as signals (SIGTERM only), so tests and debuggers can run it directly.
// One CDaemon per process; handleSXM runs on the main thread.
class CDaemon {
 public:
  // option is kept. Throws CException("dae_init", result) when the controller start fails.
  explicit CDaemon(const char* name, int option = 0);
  virtual ~CDaemon();
  CDaemon(const CDaemon&) = delete;
  CDaemon& operator=(const CDaemon&) = delete;

  // Serves the controller until a stop request was served; returns getExitCode().
  virtual int handleSXM(int reserved);
  virtual void stopNormal();
  virtual void stopForce();
  virtual void stopCancel(int sig);
  virtual void traceOn(int longTrace);
  virtual void traceOff();
  virtual void refresh();
  virtual void getStatus();
  // 0 when handled.
  virtual int otherRequest(int code, int p1, int p2, const char* text, int len);
  virtual void traceDetail(const char* spec);
  virtual void debugControl(int code);
  virtual void mainInitThread();

  void setExitCode(int c);
  int getExitCode() const { return exitCode_.load(); }
  bool startedByController() const { return sxmFd_ >= 0; }
  const char* getDaemonName() const { return name_.c_str(); }
  // Asks the loop to end after the current request (any thread).
  void requestStop();

 private:
  static void onStopNormal();
  static void onStopForced();
  static void onTraceOn(int l);
  static void onTraceOff();
  static void onRefresh();
  static void onLongStatus();
  static int onOther(int code, int p1, int p2, char* text, int len);

  std::string name_;
  int option_;
  int sxmFd_ = -1;
  int sigFd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> codeSet_{false};
  std::atomic<int> exitCode_{0};
};

}  // namespace vorn_base

#endif
