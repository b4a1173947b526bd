// Timed work of a manager: RMSchedule runs operations at absolute times on its own thread, one
// at a time; RMMonitor calls reportDynAttributeValues of control points at fixed intervals.
//
// Removal of an operation that already ran, is running or never existed is harmless and never
// waits (removeOperation); removeAndWait also waits for a running one. Handles are never
// reused. Everything a scheduled operation or a report throws is traced and dropped.
#ifndef VN_RMF_SCHEDULE_H
#define VN_RMF_SCHEDULE_H

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn_rmf::core {

class RMControlPoint;
class RMSchedule;

typedef uint64_t RMScheduleHandle;

class RMCallback {
 public:
  virtual ~RMCallback();
  virtual void callback(void* arg) = 0;

 private:
  friend class RMSchedule;
  std::mutex m_;
  std::set<RMSchedule*> in_;  // schedules holding an operation of this object
};

class RMSchedule {
 public:
  RMSchedule();
  ~RMSchedule();
  RMSchedule(const RMSchedule&) = delete;
  RMSchedule& operator=(const RMSchedule&) = delete;

  // `due` is absolute (CLOCK_REALTIME); a time in the past runs at once.
  RMScheduleHandle addOperation(const char* name, void (*fn)(void*), void* arg, const struct timespec* due);
  RMScheduleHandle addOperation(const char* name, RMCallback* cb, void* arg, const struct timespec* due);
  // 0 removed before it ran; 1 not pending (ran, running, unknown, 0).
  int removeOperation(RMScheduleHandle h);
  // As removeOperation, then waits while that operation runs (never from the schedule's thread).
  int removeAndWait(RMScheduleHandle h);
  // Drops and waits for every operation of `cb` (RMCallback's destructor).
  void forget(RMCallback* cb);
  static struct timespec getCurrentTime();

 private:
  struct Op {
    RMScheduleHandle h;
    std::string name;
    void (*fn)(void*);
    RMCallback* cb;
    void* arg;
  };
  void loop();
  void waitFor(RMScheduleHandle h, std::unique_lock<std::mutex>& g);
  RMScheduleHandle add(const char* name, void (*fn)(void*), RMCallback* cb, void* arg, const struct timespec* due);

  std::mutex m_;
  std::condition_variable cv_, doneCv_;
  // (due in ns, handle) keeps ties in insertion order.
  std::map<std::pair<int64_t, RMScheduleHandle>, Op> ops_;
  RMScheduleHandle next_ = 1;
  RMScheduleHandle running_ = 0;
  RMCallback* runningCb_ = nullptr;
  bool stop_ = false;
  std::thread th_;
};

class RMMonitor {
 public:
  RMMonitor();
  ~RMMonitor();
  RMMonitor(const RMMonitor&) = delete;
  RMMonitor& operator=(const RMMonitor&) = delete;

  // Calls cp->reportDynAttributeValues({attrId}, 1, nullptr) every `intervalSeconds`, the first
  // time one interval from now. Entries of one control point due together and flagged 0x1 are
  // reported in one call. Interval 0 throws (common error 0x1000f). An existing entry is replaced.
  void add(RMControlPoint* cp, uint32_t intervalSeconds, int32_t attrId, uint32_t flags);
  void remove(RMControlPoint* cp, int32_t attrId);
  void removeAll(RMControlPoint* cp);
  // Waits until no report of `cp` runs (used before a control point goes away).
  void waitIdle(RMControlPoint* cp);
  static constexpr int kWorkers = 4;

 private:
  struct Entry {
    uint32_t interval;
    uint32_t flags;
    int64_t due;  // ms, steady clock
  };
  struct Job {
    RMControlPoint* cp;
    std::vector<int32_t> ids;
  };
  void timer();
  void worker();

  std::mutex m_;
  std::condition_variable cv_, workCv_, idleCv_;
  std::map<RMControlPoint*, std::map<int32_t, Entry>> entries_;
  std::vector<Job> jobs_;
  std::set<RMControlPoint*> busy_;
  std::map<RMControlPoint*, pthread_t> runningOn_;  // workers inside a report
  std::map<RMControlPoint*, std::vector<int32_t>> runningIds_;
  bool stop_ = false;
  std::thread timer_;
  std::vector<std::thread> workers_;
};

}  // namespace vorn_rmf::core

#endif
