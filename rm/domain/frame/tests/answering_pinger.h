// A pinger for the tests of parallel operations: every registered address answers at once, in
// the order registered.
#ifndef VN_DRM_ANSWERING_PINGER_H
#define VN_DRM_ANSWERING_PINGER_H

#include <string>
#include <utility>
#include <vector>

#include "drm_parallel.h"

namespace drmtest {

// Plays back the registrations as a queue: add stores an address with its target, and step hands
// out the next pair, naming the same target as sent and as answered. Nothing waits or touches the
// network, so start and stop have no work.
class Answering : public domainrm::TargetPinger {
 public:
  bool isRegistered(const char* a) override {
    for (auto& r : regs_)
      if (r.first == a) return true;
    return false;
  }
  void add(const char* a, domainrm::KVQTargetInfo* t) override { regs_.emplace_back(a, t); }
  int numRegistered() override { return int(regs_.size()); }
  int start() override { return 0; }
  bool complete() override { return next_ == regs_.size(); }
  domainrm::KVQTargetInfo* step(domainrm::KVQTargetInfo** sent, std::string& from) override {
    *sent = nullptr;
    // Once the queue is used up, from keeps its previous text.
    if (next_ == regs_.size()) return nullptr;
    auto& r = regs_[next_++];
    *sent = r.second;
    from = r.first;
    return r.second;
  }
  void stop() override {}

 private:
  std::vector<std::pair<std::string, domainrm::KVQTargetInfo*>> regs_;
  size_t next_ = 0;
};

}  // namespace drmtest

#endif
