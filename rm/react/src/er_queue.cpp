// The response commands: which actions answer an event, the queue and its four workers, and
// one command's run as root with the event's environment and its two audit records.
#include <cstring>

#include "reactrm.h"
#include "vn/rmf_errors.h"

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
  env_.push_back(kRootPath);
  setTimeLimit(limitMs);
  setOutputLimit(kKeptOutput);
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

void RunCommand::startCommand() {
  const std::string cond = ev_->getConditionName();
  const std::string er = ev_->getEventResponseName().value_or("");
  const int64_t eventUsec = ev_->getEventSec() * 1000000 + ev_->getEventUsec();
  if (record_) record_(39, 0, willRunValues(ev_->getEventTypeMsgId(), cond, eventUsec, command_, er));
  std::vector<char*> envp;
  for (std::string& s : env_) envp.push_back(s.data());
  envp.push_back(nullptr);
  int code = 127;
  try {
    runUserCommandWait(command_.c_str(), envp.data(), "root", &code, outFlags_ & (kStdout | kStderr));
  } catch (std::exception& e) {
    // Not started (or lost while running): the outcome says so with the shell's 127.
    commandError(e);
    code = 127;
  }
  if (timedOut() && pTrace) pTrace->recordString(0, 1, 0x301, "response command killed at its limit: %s", command_.c_str());
  Outcome o = outcomeRecord(ev_->getEventTypeMsgId(), cond, eventUsec, command_, er, code, checkRc_, expected_, out_,
                            err_);
  if (record_) record_(o.templateId, o.category, o.values);
}

// ---- the queue -----------------------------------------------------------------------------

bool ERCommandQ::AddRunCommand(std::unique_ptr<RunCommand> c) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!stop_ && q_.size() < max_) {
      q_.push_back(std::move(c));
      cv_.notify_one();
      return true;
    }
  }
  uint64_t n = ++dropped_;
  if (pTrace) pTrace->recordString(0, 1, 0x302, "response command dropped: the queue is full or stopped (%llu dropped)",
                                   static_cast<unsigned long long>(n));
  return false;
}

void ERCommandQ::AssignRunCommand() {
  std::unique_ptr<RunCommand> c;
  {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return stop_ || !q_.empty(); });
    if (stop_) return;
    c = std::move(q_.front());
    q_.pop_front();
    running_.push_back(c.get());
  }
  c->startCommand();
  std::lock_guard<std::mutex> g(m_);
  std::erase(running_, c.get());
}

void ERCommandQ::signalWaitThreads() {
  std::lock_guard<std::mutex> g(m_);
  stop_ = true;
  for (RunCommand* r : running_) r->killRun();
  cv_.notify_all();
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
  for (int i = 0; i < kWorkers; ++i) {
    auto t = std::make_unique<ERThread>();
    t->start(this);
    {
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
  stop_ = true;
  if (queue_) queue_->signalWaitThreads();
  std::unique_lock<std::mutex> g(endM_);
  if (!endCv_.wait_for(g, std::chrono::seconds(kStopWaitSeconds), [this] { return ended_ >= started_; }))
    traceText(0, "cancelCmdThreads", "response workers did not end in time");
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
  localtime_r(&sec, &local);
  std::shared_ptr<const Event> shared = ev;
  for (const Action& a : actions) {
    if (!actionRuns(a, ev->getEventFlags(), local)) continue;
    uint32_t flags = vorn_base::CCommand::kStderr | (a.standardOut ? vorn_base::CCommand::kStdout : 0);
    RunCommand::RecordFn record = [c](uint32_t t, uint32_t cat, const std::vector<AuditValue>& v) {
      if (ConditionRccp* cond = c->cond()) cond->makeAuditRecord(t, cat, 1, v);
    };
    auto cmd = std::make_unique<RunCommand>(std::move(record), shared, a, flags, c->runLimitMs_);
    if (c->queue_->AddRunCommand(std::move(cmd)) && count) ++*count;
  }
}

}  // namespace react
