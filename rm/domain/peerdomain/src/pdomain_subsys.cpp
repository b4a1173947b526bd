// The peer-domain class and the subsystem controller: status, stop and start of the topology,
// group and broker subsystems, requests and refreshes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "domainrm.h"
#include "vn/domainrm_core.h"
#include "vn/pdomain_class.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace domainrm {

ControllerCalls& controllerCalls() {
  static ControllerCalls calls{
      [](const char* s, short* len, void* buf, int* cont) { return do_sxmstat(nullptr, s, 0, len, buf, cont); },
      [](const char* s, pid_t pid, int type, short* len, void* reply) {
        return do_sxmstop(nullptr, s, pid, type, len, reply, 0);
      },
      [](const char* s, const char* env, const char* args) { return do_sxmstrt(nullptr, s, env, args, 0, 0); },
      [](pid_t pid, int sig) { return ::kill(pid, sig); },
      [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); }};
  return calls;
}

CompanionState& companionState() {
  static CompanionState s;
  return s;
}

namespace {

// A full request channel is a passing state, but one that never clears must not hold the
// online or offline sequence for ever: asked again this often, then the error stands.
constexpr int kBusyTries = 20;
constexpr std::chrono::milliseconds kBusyPause{50};
// A subsystem found inactive after this many starts within one call keeps failing.
constexpr int kStartsPerCall = 3;
// Polls a process may stay stopping before it is killed (about 10 seconds at 300 ms).
constexpr int kStoppingPolls = 33;
constexpr size_t kWatchedMax = 10;

// Calls `call` again while the controller answers busy, at most kBusyTries times in all.
template <class F>
int unlessBusy(F call) {
  for (int tries = 1;; ++tries) {
    const int rc = call();
    if (rc != SXM_EBUSY || tries >= kBusyTries) return rc;
    controllerCalls().pause(kBusyPause);
  }
}

// The status entries of one name (the members of a group), "ZRQ.DomainRM" left out; none for
// a name the controller does not know. RMOperError "sxmstat" with any other refusal.
void statusOf(const char* name, std::vector<ssStatus>& out) {
  const size_t from = out.size();
  int cont = SXM_NEWREQUEST, busy = 0;
  do {
    char buf[4096];
    short len = sizeof buf;
    const int rc = controllerCalls().stat(name, &len, buf, &cont);
    if (rc == SXM_EBUSY && ++busy < kBusyTries) {
      // The query starts again from its first entry.
      out.resize(from);
      cont = SXM_NEWREQUEST;
      controllerCalls().pause(kBusyPause);
      continue;
    }
    if (rc == SXM_ENOSUBSYS) {
      out.resize(from);
      return;
    }
    if (rc != 0) throw vorn_rmf::RMOperError("getSubsystemStatus", __LINE__, __FILE__, "sxmstat", rc);
    const size_t n = len > 0 ? size_t(len) : 0;
    for (const vn::sxm::SubsysStatus& e :
         vn::sxm::read_status_record({reinterpret_cast<const uint8_t*>(buf), std::min(n, sizeof buf)})) {
      if (e.name == kRmName) continue;
      ssStatus s{};
      std::snprintf(s.name, sizeof s.name, "%s", e.name.c_str());
      s.status = uint16_t(e.status);
      s.pid = pid_t(e.pid);
      out.push_back(s);
    }
  } while (cont != SXM_END);
}

std::vector<const char*> namesOf(int count, va_list ap) {
  std::vector<const char*> names;
  for (int i = 0; i < count && i < 16; ++i) names.push_back(va_arg(ap, const char*));
  return names;
}

bool isGroup(const char* name) { return name && name[0] == '\x01'; }

// An environment item of sxmstrt: the value quoted, so blanks and quotes stay in it.
std::string envItem(const char* key, const char* value) {
  std::string v = std::string(key) + "=\"";
  for (const char* c = value ? value : ""; *c; ++c) {
    if (*c == '"' || *c == '\\') v += '\\';
    v += *c;
  }
  return v + "\"";
}

}  // namespace

void PeerDomainRccp::getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount) {
  std::vector<ssStatus> all;
  for (int i = 0; i < n; ++i) {
    std::vector<ssStatus> got;
    for (int tries = 0; tries < 3; ++tries) {
      got.clear();
      try {
        statusOf(names[i], got);
      } catch (const std::exception& e) {
        debugf(2, "getSubsystemStatus %s: %s", names[i] + (isGroup(names[i]) ? 1 : 0), e.what());
        continue;
      }
      break;
    }
    if (isGroup(names[i])) {
      all.insert(all.end(), got.begin(), got.end());
      continue;
    }
    ssStatus s{};
    if (!got.empty()) s = got.front();
    std::snprintf(s.name, sizeof s.name, "%s", names[i]);
    all.push_back(s);
  }
  *out = new ssStatus[all.empty() ? 1 : all.size()]();
  std::copy(all.begin(), all.end(), *out);
  *outCount = int(all.size());
}

void PeerDomainRccp::stopSubsystems(int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 242, "stopSubsystems %d", count);
  struct Stopping {
    std::string name;
    pid_t pid;
    int polls;
    bool seen;
  };
  std::vector<Stopping> stopping;
  for (;;) {
    bool allInactive = true;
    for (Stopping& w : stopping) w.seen = false;
    std::vector<ssStatus> all;
    for (const char* n : names) statusOf(n, all);
    for (const ssStatus& s : all) {
      if (s.status == SXM_ST_INOPERATIVE || s.status == SXM_ST_FAILED || s.status > 11) continue;
      allInactive = false;
      if (s.status == SXM_ST_ACTIVE) {
        const int rc = unlessBusy([&] {
          char reply[SXM_REPLY_LEN];
          short len = sizeof reply;
          return controllerCalls().stop(s.name, 0, SXM_STOP_NORMAL, &len, reply);
        });
        if (rc != 0 && rc != -9044 && rc != -9004 && rc != -9017 && rc != -9036 && rc != -9014 && rc != -9006)
          throw vorn_rmf::RMOperError("stopSubsystems", __LINE__, __FILE__, "sxmstop", rc);
      } else if (s.status == SXM_ST_STOPPING) {
        // Only a process the controller names for this subsystem now is ever signalled: an
        // entry without one (pid 0) would signal the daemon's own process group.
        if (s.pid <= 0) {
          debugf(2, "stopSubsystems: %s stopping without a process id", s.name);
          continue;
        }
        Stopping* w = nullptr;
        for (Stopping& x : stopping)
          if (x.pid == s.pid && x.name == s.name) w = &x;
        if (w) {
          w->seen = true;
          if (++w->polls > kStoppingPolls) {
            if (pTrace) pTrace->recordString(DRD_INFO, 1, 252, "stopSubsystems: kill -9 %s %d", s.name, int(s.pid));
            controllerCalls().kill(s.pid, SIGKILL);
          }
        } else if (stopping.size() < kWatchedMax) {
          stopping.push_back({s.name, s.pid, 0, true});
        }
      } else if (s.status == 5 || s.status == 6) {
        debugf(2, "stopSubsystems: %s status %d", s.name, s.status);
      }
    }
    std::erase_if(stopping, [](const Stopping& x) { return !x.seen; });
    if (allInactive) break;
    controllerCalls().pause(std::chrono::milliseconds(300));
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 243, "stopSubsystems done");
}

void PeerDomainRccp::startSubsystems(PeerDomainRcp* d, int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 240, "startSubsystems %d", count);
  // What enters the controller's argument and environment texts from the domain.
  const char* domainId = d ? d->getDomainId() : "";
  if (d && !domainWordReadable(domainId))
    throw vorn_rmf::RMOperError("startSubsystems", __LINE__, __FILE__, "domain id", EINVAL);
  std::vector<std::pair<std::string, int>> starts;
  auto startsOf = [&](const char* name) -> int& {
    for (auto& [n, k] : starts)
      if (n == name) return k;
    return starts.emplace_back(name, 0).second;
  };
  for (;;) {
    bool allActive = true;
    std::vector<ssStatus> all;
    for (const char* n : names) {
      const size_t before = all.size();
      statusOf(n, all);
      // Nothing to wait for would be a start reported as done.
      if (all.size() == before && !isGroup(n))
        throw vorn_rmf::RMOperError("startSubsystems", __LINE__, __FILE__, "sxmstat", SXM_ENOSUBSYS);
    }
    if (!all.empty() && pTrace) pTrace->recordString(DRD_INFO, 1, 249, "%s status %d", all[0].name, all[0].status);
    for (const ssStatus& s : all) {
      if (s.status == SXM_ST_ACTIVE || s.status > 11) continue;
      allActive = false;
      if (s.status != SXM_ST_INOPERATIVE && s.status != SXM_ST_FAILED) continue;
      if (++startsOf(s.name) > kStartsPerCall) {
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 249, "startSubsystems: %s inactive after %d starts", s.name, kStartsPerCall);
        throw vorn_rmf::RMOperError("startSubsystems", __LINE__, __FILE__, "sxmstrt", SXM_ESTART);
      }
      std::string env, args;
      if (d && std::strcmp(s.name, "vntpvs") == 0) {
        args = std::string("-m /var/vn/") + domainId + "/cfg/machine.lst -M \"\"";
        env = envItem("VN_CLUSTER_NAME", d->getName());
      } else if (d && std::strcmp(s.name, "vngpvs") == 0) {
        env = envItem("VN_CLUSTER_NAME", d->getName());
      }
      const int rc = unlessBusy([&] {
        return controllerCalls().start(s.name, env.empty() ? nullptr : env.c_str(), args.empty() ? nullptr : args.c_str());
      });
      if (rc < 0) throw vorn_rmf::RMOperError("startSubsystems", __LINE__, __FILE__, "sxmstrt", rc);
    }
    if (allActive) break;
    controllerCalls().pause(std::chrono::milliseconds(500));
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 241, "startSubsystems done");
}

void PeerDomainRccp::startGPVSGLSMSubsys(PeerDomainRcp* d) {
  try {
    CompanionState& cs = companionState();
    const bool wanted = (cs.get && cs.get() == HarvestHPCShouldStartVUZO) || std::getenv("VUZO_START") != nullptr;
    const PeerDomainRcp* current = pCurrentDomain ? pCurrentDomain : d;
    if (!wanted || !current || compareVORNVersions(current->getVORNActiveVersionNum(), 0x02040500, 0) < 0) return;
    startSubsystems(d, 1, "vngpvsglsm");
    if (cs.set) cs.set(HarvestHPCHaveStartedVUZO);
  } catch (const std::exception& e) {
    debugf(1, "startGPVSGLSMSubsys: %s", e.what());
  }
}

void PeerDomainRccp::stopGPVSGLSMSubsys() {
  try {
    stopSubsystems(1, "vngpvsglsm");
    CompanionState& cs = companionState();
    if (cs.get && cs.set && cs.get() == HarvestHPCHaveStartedVUZO) cs.set(HarvestHPCShouldStartVUZO);
  } catch (const std::exception& e) {
    debugf(1, "stopGPVSGLSMSubsys: %s", e.what());
  }
}

namespace {

// One request to a subsystem; the controller's result, with the final reply record in `reply`.
int request(const char* subsys, int code, const char* args, char (&reply)[SXM_REPLY_LEN], short& rlen) {
  std::string text = args ? std::string(args).substr(0, 1961) : "";
  vn::Writer w(vn::host_order());
  w.u16(SXM_OBJ_SUBSYS).u16(uint16_t(code)).u16(0).u16(0);
  char name[SXM_NAME_LEN] = {};
  std::snprintf(name, sizeof name, "%s", subsys);
  w.bytes(name, sizeof name);
  w.str(text).zeros(1);
  int cont = SXM_NEWREQUEST;
  sxm_rqhandle_t h{-1, 0};
  rlen = sizeof reply;
  int rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  while (rc == 0 && cont) {
    rlen = sizeof reply;
    rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  }
  return rc;
}

}  // namespace

void PeerDomainRccp::sendReqSubsystem(const char* subsys, int code, const char* args, int* result) {
  *result = 0;
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 497, "sendReqSubsystem %s %d", subsys, code);
  char reply[SXM_REPLY_LEN] = {};
  short rlen = 0;
  const int rc = request(subsys, code, args, reply, rlen);
  const vn::sxm::ReplyView v = vn::sxm::read_reply_record({reply, rlen > 0 ? size_t(rlen) : 0});
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 499, "sendReqSubsystem %s %d: %d, %d %s", subsys, code, rc, v.rc, v.msg.c_str());
  // Without a reply record the controller's own result stands: a failure is never 0.
  if (rc != 0) *result = int(int16_t(v.rc ? v.rc : rc));
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 498, "sendReqSubsystem %s %d: %d", subsys, code, *result);
}

void PeerDomainRccp::refreshSubsystems(int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 244, "refreshSubsystems %d", count);
  for (const char* n : names) {
    char reply[SXM_REPLY_LEN] = {};
    short rlen = 0;
    const int rc = request(n, SXM_ACT_REFRESH, nullptr, reply, rlen);
    const vn::sxm::ReplyView v = vn::sxm::read_reply_record({reply, rlen > 0 ? size_t(rlen) : 0});
    if (pTrace) pTrace->recordString(DRD_INFO, 1, 189, "refresh %s: %d %s", n, rc, v.msg.c_str());
    if (rc != 0) throw vorn_rmf::RMOperError("refreshSubsystems", __LINE__, __FILE__, "sxmsrqt_r", rc);
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 245, "refreshSubsystems done");
}

}  // namespace domainrm
