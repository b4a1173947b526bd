// The response commands: which actions answer an event, the queue and its four workers, one
// command's run as root with the event's environment and its two audit records, the records of
// commands not run, and the file of accepted commands whose leftovers a restart records.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reactrm.h"
#include "vn/files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

using namespace vorn_rmf;
using namespace vorn_rmf2v;

namespace react {

namespace {

constexpr const char* kRootPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

// ---- one command ---------------------------------------------------------------------------

RunCommand::RunCommand(RecordFn record, std::shared_ptr<const Event> ev, const Action& a, uint32_t outFlags,
                       unsigned limitMs)
    : CCommand(512), record_(std::move(record)), ev_(std::move(ev)), command_(a.command), checkRc_(a.checkReturnCode),
      expected_(a.returnCode), outFlags_(outFlags) {
  // The event's variables, then the action's own; the path is always root's.
  for (const std::string& s : ev_->env())
    if (strncmp(s.c_str(), "PATH=", 5) != 0) env_.push_back(s);
  for (const std::string& s : a.envList)
    if (strncmp(s.c_str(), "PATH=", 5) != 0) env_.push_back(s);
  // The five characters compared above include the equals sign, so PATHS=x stays while PATH=/tmp
  // is dropped. With both sources filtered, this entry is the one PATH the command gets.
  env_.push_back(kRootPath);
  setTimeLimit(limitMs);
  setOutputLimit(kKeptOutput);
  entry_.typeMsg = ev_->getEventTypeMsgId();
  // One number of microseconds since the epoch: 12 s and 345 us give 12000345. The entry serves
  // the audit records as well as the journal, and its id is filled in later by
  // ERJournal::accepted().
  entry_.eventUsec = ev_->getEventSec() * 1000000 + ev_->getEventUsec();
  entry_.cond = ev_->getConditionName();
  entry_.command = command_;
  entry_.erName = ev_->getEventResponseName().value_or("");
}

void RunCommand::outputCapture(const char* out, int outLen, const char* err, int errLen) {
  if ((outFlags_ & kStdout) && outLen > 0) out_.append(out, outLen);
  if ((outFlags_ & kStderr) && errLen > 0) err_.append(err, errLen);
}

void RunCommand::commandError(std::exception& e) {
  cu_error_t* err = RMMapExceptionToError(e);
  if (pTrace && err) pTrace->recordError(0, "RunCommand", __LINE__, __FILE__, err);
  if (err) cu_rel_error_1(err);
}

// The order of steps lets a restart tell what happened. The journal is marked started before the
// command runs, so a manager that dies during the run leaves an entry read back as running. It is
// marked ended after the outcome record, so dying between the two leaves an extra record at
// restart rather than none.
void RunCommand::startCommand(ERJournal* j) {
  const JournalEntry& e = entry_;
  if (record_) record_(39, 0, willRunValues(e.typeMsg, e.cond, e.eventUsec, command_, e.erName));
  if (j) j->started(e.id);
  // The pointers lead into the strings of env_, which must not change until the run returns. The
  // null pointer closes the list, as exec expects.
  std::vector<char*> envp;
  for (std::string& s : env_) envp.push_back(s.data());
  envp.push_back(nullptr);
  int code = 127;
  try {
    runUserCommandWait(command_.c_str(), envp.data(), "root", &code, outFlags_ & (kStdout | kStderr));
  } catch (std::exception& ex) {
    // Not started (or lost while running): the outcome says so with the shell's 127.
    commandError(ex);
    // Set again because the call may have stored a status before it threw.
    code = 127;
  }
  if (timedOut() && pTrace) pTrace->recordString(0, 1, 0x301, "response command killed at its limit: %s", command_.c_str());
  Outcome o = outcomeRecord(e.typeMsg, e.cond, e.eventUsec, command_, e.erName, code, checkRc_, expected_, out_, err_);
  if (record_) record_(o.templateId, o.category, o.values);
  if (j) j->ended(e.id);
}

// Serves both commands the queue refused and commands drained at a stop; the will-run record 39 is
// not written for either.
void RunCommand::notRun(Unrun why, size_t queueMax, ERJournal* j) {
  const JournalEntry& e = entry_;
  if (pTrace)
    pTrace->recordString(0, 1, 0x302, "response command not run (%d): %s", int(why), command_.c_str());
  if (record_)
    record_(kUnrunTemplate, auditCategory(kUnrunTemplate),
            unrunValues(why, e.typeMsg, e.cond, e.eventUsec, command_, e.erName, queueMax));
  // An id of 0 means the journal never accepted the command. Ending it anyway would lower the
  // count of open entries and could empty the file while another command is still open.
  if (j && e.id) j->ended(e.id);
}

// ---- the file of accepted commands -----------------------------------------------------------

ERJournal::~ERJournal() {
  if (fd_ >= 0) close(fd_);
}

// Must run before the first accepted(), since it sets the next id, the open count and the
// descriptor. A missing file is a normal first start. On other read errors the error is traced and
// the journal starts with no leftovers.
std::vector<JournalEntry> ERJournal::open(const std::string& path) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t> bytes;
  std::vector<JournalEntry> left;
  uint64_t top = 0;
  if (int e = vn::read_regular_file(path, bytes, size_t(1) << 30); e == 0)
    left = readJournal(bytes, &top);
  else if (e != ENOENT)
    traceText(0, "ERJournal::open", strerror(e));
  // Only what is left, whole frames: a torn last frame must not swallow the frames to come.
  std::vector<uint8_t> keep;
  for (const JournalEntry& x : left) {
    std::vector<uint8_t> f = journalFrame(kJournalAccepted, x);
    keep.insert(keep.end(), f.begin(), f.end());
    // The started mark is written again so that a second crash, before recordLeftovers() has run,
    // still reports the command as running. It follows the accepted frame because readJournal()
    // ignores a start for an id it has not seen.
    if (x.started) {
      f = journalFrame(kJournalStarted, x);
      keep.insert(keep.end(), f.begin(), f.end());
    }
  }
  if (int e = vn::write_file_atomic(path, std::span<const uint8_t>(keep), 0600)) {
    traceText(0, "ERJournal::open", strerror(e));
    return left;
  }
  // Append mode matters after ended() truncates the file: the next frame then lands at offset 0
  // instead of at the old offset behind a hole of zeros.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) traceText(0, "ERJournal::open", strerror(errno));
  next_ = top + 1;
  // Leftovers count as open until recordLeftovers() ends them. Starting at 0 would let the first
  // new command that finishes empty the file and lose them.
  open_ = left.size();
  return left;
}

void ERJournal::put(JournalStep step, const JournalEntry& e) {
  if (fd_ < 0) return;
  // One write per frame: a kill tears at most the last one.
  std::vector<uint8_t> f = journalFrame(step, e);
  if (int err = vn::write_all(fd_, f.data(), f.size())) traceText(0, "ERJournal", strerror(err));
}

void ERJournal::accepted(JournalEntry& e) {
  std::lock_guard<std::mutex> g(m_);
  e.id = next_++;
  ++open_;
  put(kJournalAccepted, e);
}

void ERJournal::started(uint64_t id) {
  std::lock_guard<std::mutex> g(m_);
  JournalEntry e;
  e.id = id;
  put(kJournalStarted, e);
}

// With ids 5 and 6 open, ended(5) appends a frame and ended(6) truncates the file, which removes
// the frames of both. Ids go on rising in memory, so an emptied file does not make this run use an
// id twice.
void ERJournal::ended(uint64_t id) {
  std::lock_guard<std::mutex> g(m_);
  JournalEntry e;
  e.id = id;
  if (open_ > 0 && --open_ == 0) {
    // Nothing open: the file starts again empty instead of growing with every event.
    if (fd_ >= 0 && ftruncate(fd_, 0) != 0) traceText(0, "ERJournal", strerror(errno));
    return;
  }
  put(kJournalEnded, e);
}

// ---- the queue -----------------------------------------------------------------------------

bool ERCommandQ::AddRunCommand(std::unique_ptr<RunCommand> c) {
  bool stopped;
  {
    std::lock_guard<std::mutex> g(m_);
    stopped = stop_;
    if (!stop_ && q_.size() < max_) {
      // Journaled under the queue's lock and before the push, so no worker can write the started
      // frame ahead of the accepted one. This also fixes the lock order: the queue's mutex first,
      // then the journal's.
      if (journal_) journal_->accepted(c->entry());
      q_.push_back(std::move(c));
      cv_.notify_one();
      return true;
    }
  }
  // Still the owner here, since the move happens only on the accepting path. The refusal is
  // recorded outside the lock, so workers need not wait for an audit write.
  Unrun why = stopped ? Unrun::kStopped : Unrun::kQueueFull;
  countUnrun(why);
  c->notRun(why, max_, journal_);
  return false;
}

void ERCommandQ::AssignRunCommand() {
  std::unique_ptr<RunCommand> c;
  {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return stop_ || !q_.empty(); });
    // A stop wins over waiting commands: they stay in the queue for drain() to record.
    if (stop_) return;
    c = std::move(q_.front());
    q_.pop_front();
    running_.push_back(c.get());
  }
  c->startCommand(journal_);
  // The raw pointer leaves running_ under the lock while the command still exists, so
  // signalWaitThreads() cannot call killRun() on a destroyed object.
  std::lock_guard<std::mutex> g(m_);
  std::erase(running_, c.get());
}

void ERCommandQ::signalWaitThreads() {
  std::lock_guard<std::mutex> g(m_);
  stop_ = true;
  for (RunCommand* r : running_) r->killRun();
  cv_.notify_all();
}

void ERCommandQ::drain() {
  std::deque<std::unique_ptr<RunCommand>> left;
  {
    std::lock_guard<std::mutex> g(m_);
    // Swapped out so that the audit and journal writes below run without the lock.
    left.swap(q_);
  }
  for (auto& c : left) {
    countUnrun(Unrun::kStopped);
    c->notRun(Unrun::kStopped, max_, journal_);
  }
}

size_t ERCommandQ::queued() {
  std::lock_guard<std::mutex> g(m_);
  return q_.size();
}

int ERThread::run(void* arg) {
  static_cast<EventResponseRccp*>(arg)->workerLoop();
  return 0;
}

void EventResponseRccp::workerLoop() {
  while (!stop_.load()) queue_->AssignRunCommand();
  std::lock_guard<std::mutex> g(endM_);
  ++ended_;
  endCv_.notify_all();
}

int EventResponseRccp::StartUp(AssociationRccp* assoc) {
  // Before any command is accepted: what the last run left open.
  vn_root_mkdirs(kJournalDir, 0700);
  {
    std::vector<JournalEntry> left = journal_.open(vn::root_path(kJournalPath));
    std::lock_guard<std::mutex> g(leftM_);
    leftovers_ = std::move(left);
  }
  for (int i = 0; i < kWorkers; ++i) {
    auto t = std::make_unique<ERThread>();
    t->start(this);
    {
      // Counted before the thread exists, so a stop arriving meanwhile waits for this worker too.
      // If the thread cannot be created the count is taken back; otherwise cancelCmdThreads()
      // would wait out its whole limit.
      std::lock_guard<std::mutex> g(endM_);
      ++started_;
    }
    try {
      pthread_t tid;
      getVuva()->startCallbackThread(&tid, t.get());
    } catch (const std::exception& ex) {
      traceText(0, "StartUp", ex.what());
      std::lock_guard<std::mutex> g(endM_);
      --started_;
    }
    threads_.push_back(std::move(t));
  }
  auto* c = dynamic_cast<ConditionRccp*>(getVuva()->findRccpByName(kCondClass));
  cond_ = c;
  if (c) c->er_ = this;
  if (!assoc) {
    traceText(0, "StartUp", "2636-054 The AssociationRccp control point cannot be obtained.");
    return 513;
  }
  return assoc->StartUp();
}

void EventResponseRccp::cancelCmdThreads() {
  // Set before the workers are woken: each returns from AssignRunCommand() and then finds its loop
  // condition false. The wait is bounded, so a worker stuck in a command delays the stop by at
  // most kStopWaitSeconds.
  stop_ = true;
  if (queue_) queue_->signalWaitThreads();
  {
    std::unique_lock<std::mutex> g(endM_);
    if (!endCv_.wait_for(g, std::chrono::seconds(kStopWaitSeconds), [this] { return ended_ >= started_; }))
      traceText(0, "cancelCmdThreads", "response workers did not end in time");
  }
  // Commands still queued are not run: each gets its record while the audit writer is there.
  if (queue_) queue_->drain();
}

void EventResponseRccp::recordLeftovers() {
  std::lock_guard<std::mutex> g(leftM_);
  ConditionRccp* c = cond();
  if (!c || leftovers_.empty()) return;
  // An entry goes away only once its record is written. If the second of three fails, the first
  // and third are ended in the journal and the second stays for the next call.
  std::erase_if(leftovers_, [&](const JournalEntry& e) {
    Unrun why = e.started ? Unrun::kRunning : Unrun::kEnded;
    if (!c->makeAuditRecord(kUnrunTemplate, auditCategory(kUnrunTemplate), 1,
                            unrunValues(why, e.typeMsg, e.cond, e.eventUsec, e.command, e.erName, queue_->max())))
      return false;
    queue_->countUnrun(why);
    journal_.ended(e.id);
    return true;
  });
}

// ---- choosing the actions ------------------------------------------------------------------

int EventResponseRccp::QueueEvent(std::shared_ptr<Event> ev) {
  const char* fn = "QueueEvent";
  const vn_resource_handle_t h = ev->getEventResponseRH();
  auto* r = dynamic_cast<EventResponseRcp*>(findRcpByHandle(&h));
  std::string name;
  bool found = false;
  if (r) {
    try {
      const char* cols[] = {"Name"};
      vn_data_type_t t = VN_UNKNOWN;
      vn_value_t v{};
      resTable_->getValuesByKey(&h, VN_RSRC_HANDLE_PTR, cols, 1, &t, &v);
      if (t == VN_CHAR_PTR && v.ptr_char) {
        name = v.ptr_char;
        found = true;
      }
      // Value types from VN_CHAR_PTR upward carry a pointer that the caller frees; the name has
      // already been copied out.
      if (t >= VN_CHAR_PTR) free(v.ptr_void);
    } catch (const std::exception& ex) {
      cu_error_t* e = RMMapExceptionToError(ex);
      if (pTrace && e) pTrace->recordError(0, fn, __LINE__, __FILE__, e);
      if (e) cu_rel_error_1(e);
      return 0;
    }
  }
  if (!found) {
    cu_error_t* e = pkgError(RM_ENORSRC, 4, fn);
    cu_rel_error_1(e);
    return 0;
  }
  // The name must be set before RunCommands(), because each RunCommand copies it from the event
  // when it is built.
  ev->setEventResponseName(name);
  int count = 0;
  r->RunCommands(ev, &count);
  return 0;
}

void EventResponseRcp::RunCommands(const std::shared_ptr<Event>& ev, int* count) {
  EventResponseRccp* c = cls();
  std::vector<Action> actions;
  const char* cols[] = {"Actions"};
  vn_data_type_t t = VN_UNKNOWN;
  vn_value_t v{};
  try {
    c->resTable()->getValuesByKey(getResourceHandle(), VN_RSRC_HANDLE_PTR, cols, 1, &t, &v);
    if (t == VN_SD_PTR_ARRAY) actions = readActions(v.ptr_array);
  } catch (const std::exception& ex) {
    cu_error_t* e = RMMapExceptionToError(ex);
    if (pTrace && e) pTrace->recordError(0, "RunCommands", __LINE__, __FILE__, e);
    if (e) cu_rel_error_1(e);
  }
  if (t >= VN_CHAR_PTR) free(v.ptr_void);
  if (actions.empty()) return;
  struct tm local {};
  time_t sec = time_t(ev->getEventSec());
  // The schedule is judged by the local time of the event, not of the queueing, and one conversion
  // serves all its actions.
  localtime_r(&sec, &local);
  std::shared_ptr<const Event> shared = ev;
  for (const Action& a : actions) {
    if (!actionRuns(a, ev->getEventFlags(), local)) continue;
    // Error output is kept for each command; standard output only if the action asks for it.
    uint32_t flags = vorn_base::CCommand::kStderr | (a.standardOut ? vorn_base::CCommand::kStdout : 0);
    RunCommand::RecordFn record = [c](uint32_t t, uint32_t cat, const std::vector<AuditValue>& v) {
      ConditionRccp* cond = c->cond();
      return cond && cond->makeAuditRecord(t, cat, 1, v);
    };
    auto cmd = std::make_unique<RunCommand>(std::move(record), shared, a, flags, c->runLimitMs_);
    if (c->queue_->AddRunCommand(std::move(cmd)) && count) ++*count;
  }
}

}  // namespace react
