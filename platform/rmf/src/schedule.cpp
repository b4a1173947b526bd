// RMSchedule, RMCallback and RMMonitor.
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "vn/rmf_core.h"
#include "vn/forced_unwind.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_schedule.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

namespace {

// Milliseconds. With now at 5000, an entry due at 5015 runs in this round and one due at 5021
// waits for a later one.
constexpr int64_t kSlackMs = 20;

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Monotonic, so setting the wall clock does not move monitor intervals. RMSchedule compares with
// CLOCK_REALTIME instead, because its due times are wall-clock times.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Scheduled and monitor work: what escapes is traced, never passed on.
template <typename F>
VN_CATCHES_FORCED_UNWIND void traced(const char* what, F&& f) {
  try {
    f();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds the stack with this exception. Swallowing it in the catch (...)
    // below would make the C library abort the process, so it needs its own handler first.
    throw;
  } catch (const std::exception& e) {
    cu_error_t* err = RMMapExceptionToError(e);
    tr_record_printf_1("_RMF", "%s failed: %s", what, RMErrorText(err, nullptr).c_str());
    cu_rel_error_1(err);
  } catch (...) {
    tr_record_printf_1("_RMF", "%s failed: unknown exception", what);
  }
}

}  // namespace

// ---- RMCallback ----

RMCallback::~RMCallback() {
  std::set<RMSchedule*> in;
  {
    // The set is copied and m_ released before forget() runs, because forget() takes the
    // schedule's lock and then this one. Holding m_ here would deadlock.
    std::lock_guard<std::mutex> g(m_);
    in = in_;
  }
  for (RMSchedule* s : in) s->forget(this);
}

// ---- RMSchedule ----

RMSchedule::RMSchedule() = default;

RMSchedule::~RMSchedule() {
  std::vector<RMCallback*> cbs;
  {
    std::unique_lock<std::mutex> g(m_);
    stop_ = true;
    for (auto& [k, op] : ops_)
      if (op.cb) cbs.push_back(op.cb);
    ops_.clear();
    cv_.notify_all();
    // An operation may still be using a callback, so wait for it before unlinking. When an
    // operation destroys its own schedule, waiting would never end, so that case skips it.
    if (th_.joinable() && th_.get_id() != std::this_thread::get_id())
      doneCv_.wait(g, [&] { return running_ == 0; });
  }
  for (RMCallback* cb : cbs) {
    std::lock_guard<std::mutex> g(cb->m_);
    cb->in_.erase(this);
  }
  if (th_.joinable()) {
    if (th_.get_id() == std::this_thread::get_id()) th_.detach();
    else th_.join();
  }
}

struct timespec RMSchedule::getCurrentTime() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

RMScheduleHandle RMSchedule::addOperation(const char* name, void (*fn)(void*), void* arg, const struct timespec* due) {
  if (!fn) throw RMOperError("RMSchedule::addOperation", __LINE__, __FILE__, "no operation", EINVAL);
  return add(name, fn, nullptr, arg, due);
}

RMScheduleHandle RMSchedule::addOperation(const char* name, RMCallback* cb, void* arg, const struct timespec* due) {
  if (!cb) throw RMOperError("RMSchedule::addOperation", __LINE__, __FILE__, "no callback", EINVAL);
  return add(name, nullptr, cb, arg, due);
}

// Both addOperation forms end here with either fn or cb set. A null due means now, so the
// operation runs as soon as the thread gets to it.
RMScheduleHandle RMSchedule::add(const char* name, void (*fn)(void*), RMCallback* cb, void* arg,
                                 const struct timespec* due) {
  struct timespec when = due ? *due : getCurrentTime();
  if (cb) {
    std::lock_guard<std::mutex> g(cb->m_);
    cb->in_.insert(this);
  }
  std::lock_guard<std::mutex> g(m_);
  if (stop_) throw RMOperError("RMSchedule::addOperation", __LINE__, __FILE__, "schedule ends", ESHUTDOWN);
  RMScheduleHandle h = next_++;
  // Keyed by due time and then handle: operations due at the same nanosecond run in the order they
  // were added.
  ops_.emplace(std::make_pair(ns_of(when), h), Op{h, name ? name : "", fn, cb, arg});
  // The thread starts with the first operation. It blocks on m_ until this call returns, and if it
  // cannot be started the entry just added is taken out again.
  if (!th_.joinable()) {
    try {
      th_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      ops_.erase(std::make_pair(ns_of(when), h));
      throw RMOperError("RMSchedule::addOperation", __LINE__, __FILE__, "pthread_create", e.code().value());
    }
  }
  cv_.notify_all();
  return h;
}

int RMSchedule::removeOperation(RMScheduleHandle h) {
  std::lock_guard<std::mutex> g(m_);
  // The map is ordered by due time, which a handle does not tell, so this is a linear search. An
  // operation that has started is no longer in the map and gives 1.
  for (auto it = ops_.begin(); it != ops_.end(); ++it)
    if (it->second.h == h) {
      ops_.erase(it);
      return 0;
    }
  return 1;
}

void RMSchedule::waitFor(RMScheduleHandle h, std::unique_lock<std::mutex>& g) {
  if (h == 0) return;  // names no operation (running_ is 0 when idle: waiting would never end)
  if (th_.get_id() == std::this_thread::get_id()) return;  // the operation itself: it cannot wait for itself
  doneCv_.wait(g, [&] { return running_ != h; });
}

// Returns 1 when the operation had already started, finished or never existed. Outside the
// schedule's own thread, it is not running once this returns.
int RMSchedule::removeAndWait(RMScheduleHandle h) {
  int rc = removeOperation(h);
  std::unique_lock<std::mutex> g(m_);
  waitFor(h, g);
  return rc;
}

void RMSchedule::forget(RMCallback* cb) {
  std::unique_lock<std::mutex> g(m_);
  for (auto it = ops_.begin(); it != ops_.end();)
    if (it->second.cb == cb) it = ops_.erase(it);
    else ++it;
  // A callback destroyed from inside its own callback() arrives here on the schedule's thread,
  // where waiting for itself would never end.
  if (th_.get_id() != std::this_thread::get_id()) doneCv_.wait(g, [&] { return runningCb_ != cb; });
  std::lock_guard<std::mutex> c(cb->m_);
  cb->in_.erase(this);
}

void RMSchedule::loop() {
  std::unique_lock<std::mutex> g(m_);
  while (!stop_) {
    if (ops_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto it = ops_.begin();
    int64_t now = ns_of(getCurrentTime());
    if (it->first.first > now) {
      // The wall clock may be set meanwhile: look again at least once a second.
      int64_t wait = std::min<int64_t>(it->first.first - now, 1000000000);
      cv_.wait_for(g, std::chrono::nanoseconds(wait));
      continue;
    }
    // Copied and erased before it runs, so the operation can add or remove others while the lock
    // is released and is not started twice.
    Op op = it->second;
    ops_.erase(it);
    running_ = op.h;
    runningCb_ = op.cb;
    g.unlock();
    traced(op.name.empty() ? "scheduled operation" : op.name.c_str(), [&] {
      if (op.cb) op.cb->callback(op.arg);
      else op.fn(op.arg);
    });
    g.lock();
    // Cleared under the lock before the notify, since waitFor, forget and the destructor test
    // these two fields when they wake.
    running_ = 0;
    runningCb_ = nullptr;
    doneCv_.notify_all();
  }
}

// ---- RMMonitor ----

RMMonitor::RMMonitor() = default;

RMMonitor::~RMMonitor() {
  std::vector<pthread_t> stuck;
  {
    std::unique_lock<std::mutex> g(m_);
    stop_ = true;
    entries_.clear();
    jobs_.clear();
    cv_.notify_all();
    workCv_.notify_all();
    // Reports still running get 10 s; then their threads are cancelled (deferred: a sensor's
    // clean-up handler releases what it holds).
    idleCv_.wait_for(g, std::chrono::seconds(10), [&] { return busy_.empty(); });
    for (auto& [cp, t] : runningOn_) stuck.push_back(t);
  }
  // These threads are not joined yet, so their ids are still valid even if a report has ended
  // since the list was made.
  for (pthread_t t : stuck) pthread_cancel(t);
  // Joined without m_, which the timer and workers must take again to leave their waits.
  if (timer_.joinable()) timer_.join();
  for (std::thread& w : workers_)
    if (w.joinable()) w.join();
}

void RMMonitor::add(RMControlPoint* cp, uint32_t intervalSeconds, int32_t attrId, uint32_t flags) {
  // The timer divides by the interval, so 0 must not get into entries_.
  if (intervalSeconds == 0) {
    cu_error_t* e = nullptr;
    RMPkgCommonError(RM_EBADVALUE, "RMMonitor::add", &e, "interval");
    vorn_base::CErrorException x("RMMonitor::add", __LINE__, __FILE__, e);
    cu_rel_error_1(e);
    throw x;
  }
  std::lock_guard<std::mutex> g(m_);
  // Adding the same attribute again replaces its interval and flags and restarts its wait. The
  // first report comes one full interval from now.
  entries_[cp][attrId] = Entry{intervalSeconds, flags, steady_ms() + int64_t(intervalSeconds) * 1000};
  if (!timer_.joinable()) {
    timer_ = std::thread([this] { timer(); });
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
  }
  cv_.notify_all();
}

// Stops future rounds only: a job already queued or running still reports this attribute.
void RMMonitor::remove(RMControlPoint* cp, int32_t attrId) {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(cp);
  if (it == entries_.end()) return;
  it->second.erase(attrId);
  if (it->second.empty()) entries_.erase(it);
}

// Also drops queued jobs, but does not wait for a running report. Call waitIdle() afterwards for
// that; in the other order a queued job could start in between.
void RMMonitor::removeAll(RMControlPoint* cp) {
  std::lock_guard<std::mutex> g(m_);
  entries_.erase(cp);
  for (auto it = jobs_.begin(); it != jobs_.end();)
    if (it->cp == cp) it = jobs_.erase(it);
    else ++it;
}

// Must not be called from a report of the same control point, which stays busy until that report
// returns.
void RMMonitor::waitIdle(RMControlPoint* cp) {
  std::unique_lock<std::mutex> g(m_);
  idleCv_.wait(g, [&] { return !busy_.count(cp); });
}

void RMMonitor::timer() {
  std::unique_lock<std::mutex> g(m_);
  while (!stop_) {
    int64_t now = steady_ms();
    int64_t next = now + 1000;
    for (auto& [cp, ents] : entries_) {
      Job grouped{cp, {}};
      for (auto& [id, e] : ents) {
        // Entries added a moment apart still fall due together (one call for flagged ones).
        if (e.due > now + kSlackMs) {
          next = std::min(next, e.due);
          continue;
        }
        // No drift, and a late entry is not run twice: the next due time after now.
        int64_t step = int64_t(e.interval) * 1000;
        // With a 5000 ms step and due at 10000: at now 10003 the next is 15000. At now 22000,
        // 12000 / 5000 + 1 = 3 steps give 25000, and the missed rounds are dropped.
        e.due += step * (std::max<int64_t>(now - e.due, 0) / step + 1);
        next = std::min(next, e.due);
        // An entry whose last report has not run or is still running skips this round.
        const int32_t attr = id;  // a structured binding is not captured by every compiler
        auto has = [&](const std::vector<int32_t>& v) { return std::find(v.begin(), v.end(), attr) != v.end(); };
        bool queued = runningIds_.count(cp) && has(runningIds_[cp]);
        for (const Job& j : jobs_)
          if (j.cp == cp && has(j.ids)) queued = true;
        if (queued) continue;
        // Flagged entries of one control point share a single report call; each other entry gets a
        // job of its own.
        if (e.flags & 0x1) grouped.ids.push_back(id);
        else jobs_.push_back(Job{cp, {id}});
      }
      if (!grouped.ids.empty()) jobs_.push_back(std::move(grouped));
    }
    if (!jobs_.empty()) workCv_.notify_all();
    cv_.wait_for(g, std::chrono::milliseconds(std::max<int64_t>(next - steady_ms(), 1)));
  }
}

void RMMonitor::worker() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    workCv_.wait(g, [&] {
      if (stop_) return true;
      for (const Job& j : jobs_)
        if (!busy_.count(j.cp)) return true;
      return false;
    });
    if (stop_) return;
    // The wait above ended with a job whose control point is not busy, so this search finds one
    // before the end.
    auto it = jobs_.begin();
    while (busy_.count(it->cp)) ++it;  // never two reports of one control point at once
    Job j = std::move(*it);
    jobs_.erase(it);
    busy_.insert(j.cp);
    runningOn_[j.cp] = pthread_self();
    runningIds_[j.cp] = j.ids;
    g.unlock();
    traced("monitor report", [&] { j.cp->reportDynAttributeValues(j.ids.data(), uint32_t(j.ids.size()), nullptr); });
    g.lock();
    // Reached after a failed report too, since traced() keeps its exceptions. Otherwise the
    // control point would stay busy and get no more reports.
    busy_.erase(j.cp);
    runningOn_.erase(j.cp);
    runningIds_.erase(j.cp);
    idleCv_.notify_all();
    workCv_.notify_all();
  }
}

}  // namespace vorn_rmf::core
