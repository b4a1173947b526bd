// The subsystem controller as the peer-domain class sees it, for the class's tests: subsystems
// (and groups, named with their leading 0x01) with a status each; a stop makes one inactive, a
// start active, each recorded ("stop NAME", "stop group NAME", "start NAME [ENV] [ARGS]"); the
// first failStops[name] stops of a name fail with a result no caller takes.
#ifndef VN_PD_CONTROLLER_DOUBLE_H
#define VN_PD_CONTROLLER_DOUBLE_H

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vn/pdomain_class.h"
#include "vn/sxm.h"

namespace pdtest {

class ControllerDouble {
 public:
  explicit ControllerDouble(std::map<std::string, int> status) : status_(std::move(status)) {
    using domainrm::controllerCalls;
    saved_ = controllerCalls();
    controllerCalls().stat = [this](const char* s, short* len, void* buf, int* cont) { return stat(s, len, buf, cont); };
    controllerCalls().stop = [this](const char* s, pid_t, int, short*, void*) {
      std::lock_guard<std::mutex> g(m_);
      calls.push_back(std::string("stop ") + (s[0] == '\x01' ? "group " + std::string(s + 1) : s));
      if (failStops[s] > 0) {
        --failStops[s];
        return -9099;
      }
      status_[s] = SXM_ST_INOPERATIVE;
      return 0;
    };
    controllerCalls().start = [this](const char* s, const char* env, const char* args) {
      std::lock_guard<std::mutex> g(m_);
      calls.push_back(std::string("start ") + s + (env ? std::string(" ") + env : "") + (args ? std::string(" ") + args : ""));
      status_[s] = SXM_ST_ACTIVE;
      return 0;
    };
  }
  ~ControllerDouble() { domainrm::controllerCalls() = saved_; }
  ControllerDouble(const ControllerDouble&) = delete;
  ControllerDouble& operator=(const ControllerDouble&) = delete;
  int status(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    return status_[s];
  }
  void set(const std::string& s, int st) {
    std::lock_guard<std::mutex> g(m_);
    status_[s] = st;
  }
  // Every subsystem active and the record cleared.
  void setAllActive() {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [name, st] : status_) st = SXM_ST_ACTIVE;
    calls.clear();
  }
  std::vector<std::string> calls;
  std::map<std::string, int> failStops;

 private:
  int stat(const char* s, short* len, void* buf, int* cont) {
    std::lock_guard<std::mutex> g(m_);
    *cont = SXM_END;
    auto it = status_.find(s);
    if (it == status_.end()) return SXM_ENOSUBSYS;
    vn::Writer w(vn::host_order());
    w.zeros(SXM_HDR_LEN);
    char text[SXM_STE_TEXT_LEN] = {}, label[SXM_STE_LABEL_LEN] = {};
    std::snprintf(text, sizeof text, "- 4242 %s", it->second == 1 ? "active" : "inoperative");
    std::snprintf(label, sizeof label, "%s", s);
    w.u16(SXM_OBJ_SUBSYS).u16(uint16_t(it->second));
    w.bytes(text, sizeof text).bytes(label, sizeof label).zeros(SXM_STAT_ENTRY_LEN - 4 - sizeof text - sizeof label);
    if (w.size() > size_t(*len)) return SXM_ENOMEM;
    std::memcpy(buf, w.data().data(), w.size());
    *len = short(w.size());
    return 0;
  }
  std::mutex m_;
  std::map<std::string, int> status_;
  domainrm::ControllerCalls saved_;
};

}  // namespace pdtest

#endif
