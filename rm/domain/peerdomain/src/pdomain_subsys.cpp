// The peer-domain class and the subsystem controller: status, stop and start of the topology,
// group and broker subsystems, requests and refreshes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "domainrm.h"
#include "vn/pdomain_class.h"
#include "vn/sxm.h"

namespace domainrm {

ControllerCalls& controllerCalls() {
  static ControllerCalls calls{
      [](const char* s, short* len, void* buf, int* cont) { return do_sxmstat(nullptr, s, 0, len, buf, cont); },
      [](const char* s, pid_t pid, int type, short* len, void* reply) {
        return do_sxmstop(nullptr, s, pid, type, len, reply, 0);
      },
      [](const char* s, const char* env, const char* args) { return do_sxmstrt(nullptr, s, env, args, 0, 0); }};
  return calls;
}

namespace {

constexpr int kBusy = -9056;  // the controller asks for the same call again

// The process id in a status text: the second word, else the third, when it is a number ending
// in a blank or at the text's end; 0 otherwise.
pid_t pidOfStatusText(const std::string& text) {
  size_t at = 0;
  auto word = [&](std::string& w) {
    while (at < text.size() && text[at] == ' ') ++at;
    size_t b = at;
    while (at < text.size() && text[at] != ' ') ++at;
    w = text.substr(b, at - b);
    return !w.empty();
  };
  std::string w;
  if (!word(w)) return 0;
  for (int k = 0; k < 2; ++k) {
    if (!word(w)) return 0;
    if (w.find_first_not_of("0123456789") == std::string::npos && w.size() < 10) return pid_t(std::stol(w));
  }
  return 0;
}

// The status entries of one name as the controller gives them ("ZRQ.DomainRM" left out);
// RMOperError "sxmstat" with the controller's result when it refuses.
void statusOf(const char* name, std::vector<ssStatus>& out) {
  int cont = SXM_NEWREQUEST;
  do {
    char buf[4096];
    short len = sizeof buf;
    const int rc = controllerCalls().stat(name, &len, buf, &cont);
    if (rc == kBusy) {
      cont = SXM_NEWREQUEST;
      continue;
    }
    if (rc != 0) throw vorn_rmf::RMOperError("getSubsystemStatus", __LINE__, __FILE__, "sxmstat", rc);
    vn::Reader r(buf, size_t(len > 0 ? len : 0), vn::host_order());
    if (!r.skip(SXM_HDR_LEN)) continue;
    while (r.remaining() >= SXM_STAT_ENTRY_LEN) {
      vn::Reader e;
      r.sub(SXM_STAT_ENTRY_LEN, e);
      uint16_t type = 0, status = 0;
      std::string text(SXM_STE_TEXT_LEN, '\0'), label(SXM_STE_LABEL_LEN, '\0');
      if (!e.u16(type) || !e.u16(status) || !e.bytes(text.data(), text.size()) || !e.bytes(label.data(), label.size()))
        break;
      if (type != SXM_OBJ_SUBSYS) continue;
      text.resize(std::strlen(text.c_str()));
      label.resize(std::strlen(label.c_str()));
      const size_t b = label.find_first_not_of(' ');
      label = b == std::string::npos ? "" : label.substr(b, label.find(' ', b) - b);
      if (label == kRmName) continue;
      ssStatus s{};
      std::snprintf(s.name, sizeof s.name, "%s", label.c_str());
      s.status = status;
      s.pid = (status == 1 || (status >= 3 && status <= 6)) ? pidOfStatusText(text) : 0;
      out.push_back(s);
    }
  } while (cont != 0 && cont != SXM_END);
}

std::vector<const char*> namesOf(int count, va_list ap) {
  std::vector<const char*> names;
  for (int i = 0; i < count && i < 16; ++i) names.push_back(va_arg(ap, const char*));
  return names;
}

std::vector<ssStatus> statusOfAll(const std::vector<const char*>& names) {
  std::vector<ssStatus> all;
  for (const char* n : names) statusOf(n, all);
  return all;
}

}  // namespace

void PeerDomainRccp::getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount) {
  *out = new ssStatus[n > 0 ? n : 1]();
  *outCount = 0;
  for (int i = 0; i < n; ++i) {
    ssStatus& s = (*out)[(*outCount)++];
    std::snprintf(s.name, sizeof s.name, "%s", names[i]);
    for (int tries = 0; tries < 3; ++tries) {
      std::vector<ssStatus> got;
      try {
        statusOf(names[i], got);
      } catch (const std::exception& e) {
        debugf(2, "getSubsystemStatus %s: %s", names[i], e.what());
        continue;
      }
      if (!got.empty()) s = got.front();
      break;
    }
  }
}

void PeerDomainRccp::stopSubsystems(int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 242, "stopSubsystems %d", count);
  struct Stopping {
    pid_t pid;
    int polls;
    bool seen;
  };
  std::vector<Stopping> stopping;
  for (;;) {
    bool allInactive = true;
    for (Stopping& s : stopping) s.seen = false;
    for (const ssStatus& s : statusOfAll(names)) {
      if (s.status == SXM_ST_INOPERATIVE || s.status == SXM_ST_FAILED) continue;
      allInactive = false;
      if (s.status == SXM_ST_ACTIVE) {
        int rc;
        do {
          char reply[SXM_REPLY_LEN];
          short len = sizeof reply;
          rc = controllerCalls().stop(s.name, 0, SXM_STOP_NORMAL, &len, reply);
        } while (rc == kBusy);
        if (rc != 0 && rc != -9044 && rc != -9004 && rc != -9017 && rc != -9036 && rc != -9014 && rc != -9006)
          throw vorn_rmf::RMOperError("stopSubsystems", __LINE__, __FILE__, "sxmstop", rc);
      } else if (s.status == SXM_ST_STOPPING && s.pid > 0) {
        Stopping* w = nullptr;
        for (Stopping& x : stopping)
          if (x.pid == s.pid) w = &x;
        if (w) {
          w->seen = true;
          if (++w->polls > 33) {
            if (pTrace) pTrace->recordString(DRD_INFO, 1, 252, "stopSubsystems: kill -9 %s %d", s.name, int(s.pid));
            kill(s.pid, SIGKILL);
          }
        } else if (stopping.size() < 10) {
          stopping.push_back({s.pid, 0, true});
        }
      } else {
        debugf(2, "stopSubsystems: %s status %d", s.name, s.status);
      }
    }
    std::erase_if(stopping, [](const Stopping& x) { return !x.seen; });
    if (allInactive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 243, "stopSubsystems done");
}

void PeerDomainRccp::startSubsystems(PeerDomainRcp* d, int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 240, "startSubsystems %d", count);
  for (;;) {
    bool allActive = true;
    const std::vector<ssStatus> all = statusOfAll(names);
    if (!all.empty() && pTrace) pTrace->recordString(DRD_INFO, 1, 249, "%s status %d", all[0].name, all[0].status);
    for (const ssStatus& s : all) {
      if (s.status == SXM_ST_ACTIVE) continue;
      allActive = false;
      if (s.status != SXM_ST_INOPERATIVE && s.status != SXM_ST_FAILED) continue;
      std::string env, args;
      if (d && std::strcmp(s.name, "vntpvs") == 0) {
        args = std::string("-m /var/vn/") + d->getDomainId() + "/cfg/machine.lst -M \"\"";
        env = std::string("VN_CLUSTER_NAME=") + d->getName();
      } else if (d && std::strcmp(s.name, "vngpvs") == 0) {
        env = std::string("VN_CLUSTER_NAME=") + d->getName();
      }
      const int rc = controllerCalls().start(s.name, env.empty() ? nullptr : env.c_str(),
                                             args.empty() ? nullptr : args.c_str());
      if (rc < 0) throw vorn_rmf::RMOperError("startSubsystems", __LINE__, __FILE__, "sxmstrt", rc);
    }
    if (allActive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 241, "startSubsystems done");
}

void PeerDomainRccp::stopGPVSGLSMSubsys() {
  try {
    stopSubsystems(1, "vngpvsglsm");
  } catch (const std::exception& e) {
    debugf(1, "stopGPVSGLSMSubsys: %s", e.what());
  }
}

void PeerDomainRccp::sendReqSubsystem(const char* subsys, int code, const char* args, int* result) {
  *result = 0;
  std::string text = args ? std::string(args).substr(0, 1961) : "";
  vn::Writer w(vn::host_order());
  w.u16(SXM_OBJ_SUBSYS).u16(uint16_t(code)).u16(0).u16(0);
  char name[SXM_NAME_LEN] = {};
  std::snprintf(name, sizeof name, "%s", subsys);
  w.bytes(name, sizeof name);
  w.str(text).zeros(1);
  char reply[SXM_REPLY_LEN];
  short rlen = sizeof reply;
  int cont = SXM_NEWREQUEST;
  sxm_rqhandle_t h{-1, 0};
  int rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  while (rc == 0 && cont) {
    rlen = sizeof reply;
    rc = do_sxmsrqt_r(nullptr, subsys, 0, short(w.size()), w.data().data(), &rlen, reply, 0, &cont, &h);
  }
  if (rc != 0) *result = int(int16_t(rc));
}

void PeerDomainRccp::refreshSubsystems(int count, ...) {
  va_list ap;
  va_start(ap, count);
  const std::vector<const char*> names = namesOf(count, ap);
  va_end(ap);
  for (const char* n : names) {
    int result = 0;
    sendReqSubsystem(n, SXM_ACT_REFRESH, nullptr, &result);
    if (result) throw vorn_rmf::RMOperError("refreshSubsystems", __LINE__, __FILE__, n, result);
  }
}

}  // namespace domainrm
