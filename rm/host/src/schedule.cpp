/*
 * Runs timed callbacks on one thread, which sleeps until the earliest due time or until the map
 * changes. One mutex guards the map, the running handle and the stop flag. It is released during a
 * callback, so a callback may itself add or remove operations.
 */
#include "schedule.h"

namespace machrm {

Schedule::Schedule() : t_([this] { loop(); }) {}

Schedule::~Schedule() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  t_.join();
}

uint64_t Schedule::addOperation(const std::string& name, std::function<void()> fn, std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> g(m_);
  uint64_t h = next_++;
  ops_[h] = Op{name, Clock::now() + after, std::move(fn)};
  cv_.notify_all();
  return h;
}

bool Schedule::removeOperation(uint64_t handle, bool wait) {
  std::unique_lock<std::mutex> l(m_);
  bool removed = ops_.erase(handle) > 0;
  if (wait && std::this_thread::get_id() != t_.get_id()) cv_.wait(l, [&] { return running_ != handle; });
  return removed;
}

void Schedule::loop() {
  std::unique_lock<std::mutex> l(m_);
  while (!stop_) {
    auto first = ops_.end();
    // Handles ascend and the comparison is strict, so of two operations due at the same time the
    // one added first runs first.
    for (auto it = ops_.begin(); it != ops_.end(); ++it)
      if (first == ops_.end() || it->second.due < first->second.due) first = it;
    if (first == ops_.end()) {
      cv_.wait(l);
      continue;
    }
    if (first->second.due > Clock::now()) {
      cv_.wait_until(l, first->second.due);
      continue;
    }
    uint64_t h = first->first;
    std::function<void()> fn = std::move(first->second.fn);
    // Erased before it runs, so removing an operation under way returns false.
    ops_.erase(first);
    running_ = h;
    l.unlock();
    try {
      fn();
    } catch (...) {
      // An operation's failure ends only its own chain.
    }
    l.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

}  // namespace machrm
