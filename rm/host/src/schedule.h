// The daemon's scheduler of named timed operations: one thread runs each operation when it is
// due. Operations reschedule themselves. Stands in for the framework's scheduler, which does
// not exist yet.
#ifndef MACHRM_SCHEDULE_H
#define MACHRM_SCHEDULE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace machrm {

class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  Schedule();
  ~Schedule();
  // A handle (never 0) of the operation, due `after` from now.
  uint64_t addOperation(const std::string& name, std::function<void()> fn, std::chrono::milliseconds after);
  // False when it already ran or was removed. With `wait`, an operation that is running is
  // waited for (unless the caller is that operation): callers that hold a lock the operation
  // takes must not wait.
  bool removeOperation(uint64_t handle, bool wait = false);

 private:
  void loop();
  struct Op {
    std::string name;
    Clock::time_point due;
    std::function<void()> fn;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint64_t, Op> ops_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;
  bool stop_ = false;
  std::thread t_;
};

}  // namespace machrm

#endif
