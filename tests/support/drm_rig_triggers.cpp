// What a rig test asks of the rig's ZRQ.DomainRMd through files in the node's run root, folder
// "/var/vn/drm_rig" (the production daemon has none of this):
//   "request"      one line, taken once: "cssk update N I HEX", "cssk enable N I HEX" (the
//                  marshalled typed key in hexadecimal, its version node number N, iterator I),
//                  "cssk disable", or "fanout V F" (a class-attribute update of Fanout, forced
//                  when F is 1). The proposal's outcome goes to "result": "0" or "fail <error>"
//                  (for a rejection that gave the caller no error, "fail rejected: <reason>").
//   "hold"         pause points, one a line: the protocol thread that reaches one writes its
//                  name to "held" and waits while the line stays (the test kills the process or
//                  takes the line away).
//   "fail-switch"  a key-switch text ("1 3"): the next key switch of that text answers -1 as a
//                  refusing vntpvs would (taken once).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "domainrm_group.h"
#include "vn/drm_pgmsg.h"
#include "vn/pd_cssk.h"
#include "vn/root.h"
#include "vn/sec_keys.h"

namespace {

using namespace domainrm;

// The reason of the last rejection of this node's proposal.
std::mutex rejectionM;
std::string rejection;

std::string folder() { return vn::root_path("/var/vn/drm_rig"); }

std::string readSmall(const std::string& path) {
  std::ifstream f(path);
  std::string s(4096 * 4, '\0');
  f.read(s.data(), std::streamsize(s.size()));
  s.resize(size_t(f.gcount()));
  return s;
}

void writeAtomic(const std::string& name, const std::string& text) {
  const std::string path = folder() + "/" + name, tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::trunc);
    o << text << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

bool listed(const std::string& text, const char* point) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == point) return true;
  return false;
}

void hold(const char* point) {
  const std::string holds = folder() + "/hold";
  if (!listed(readSmall(holds), point)) return;
  debugf(0, "rig trigger: held at %s", point);
  writeAtomic("held", point);
  while (listed(readSmall(holds), point)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  debugf(0, "rig trigger: released at %s", point);
}

// The real key switch (request 559 to vntpvs) unless the test wants this one to fail.
int keySwitch(PeerDomainRcp* d, const char* args) {
  const std::string failing = folder() + "/fail-switch";
  std::string want = readSmall(failing);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  if (!want.empty() && want == args) {
    ::unlink(failing.c_str());
    debugf(0, "rig trigger: key switch \"%s\" fails", args);
    return -1;
  }
  int result = 0;
  PeerDomainRccp* c = d->getRccp() ? d->getRccp() : pPeerDomainRccp;
  if (!c) return -1;
  c->sendReqSubsystem("vntpvs", 559, args, &result);
  return result;
}

int proposeFanout(uint32_t value, int force) {
  PeerDomainRcp* d = pCurrentDomain;
  if (!d || !pVuva) return -1;
  vorn_rmf3v::RMVerUpd* vu = d->obtainVerUpd();
  int rc = 0;
  try {
    PeerNodeRccp::updFanout(vu, value);
    rc = pVuva->getGroupProvider()->send_message_proposal(UpdateConfigRequest_NoTopology, 0, nullptr, force);
  } catch (...) {
    vu->clearUpdates();
    d->releaseVerUpd();
    throw;
  }
  vu->clearUpdates();
  d->releaseVerUpd();
  return rc;
}

int run(const std::string& line) {
  std::istringstream in(line);
  std::string what, how;
  in >> what;
  if (what == "fanout") {
    uint32_t v = 0;
    int force = 0;
    if (!(in >> v >> force)) return -1;
    return proposeFanout(v, force);
  }
  if (what != "cssk" || !(in >> how) || !pVuva) return -1;
  DomainRMProvider* p = pVuva->getGroupProvider();
  if (how == "disable") return p->send_message_proposal(DisableCSSKRequest, 0, nullptr, 0);
  uint32_t n = 0, i = 0;
  std::string hex;
  std::vector<uint8_t> key;
  if (!(in >> n >> i >> hex) || sec__hex_to_bytes(hex.c_str(), SEC_TYPED_KEY_MAX, key, false) != 0) return -1;
  const std::vector<uint8_t> data = buildCSSKData(n, i, key);
  const int request = how == "update" ? UpdateCSSKRequest : how == "enable" ? EnableCSSKRequest : -1;
  if (request < 0) return -1;
  return p->send_message_proposal(request, int32_t(data.size()), data.data(), 0);
}

void watch() {
  const std::string req = folder() + "/request", taken = req + ".taken";
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::rename(req.c_str(), taken.c_str()) != 0) continue;
    std::string line = readSmall(taken);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    debugf(0, "rig trigger: %.40s", line.c_str());
    std::string result;
    {
      std::lock_guard<std::mutex> g(rejectionM);
      rejection.clear();
    }
    try {
      const int rc = run(line);
      std::lock_guard<std::mutex> g(rejectionM);
      // A shared-key proposal's caller hears no error of its rejection: its reason stands in.
      result = rc != 0 ? "fail rc " + std::to_string(rc) : !rejection.empty() ? "fail rejected: " + rejection : "0";
    } catch (const std::exception& e) {
      result = std::string("fail ") + e.what();
    }
    for (char& c : result)
      if (c == '\n') c = ' ';
    writeAtomic("result", result);
  }
}

void point(const char* name, const char* detail) {
  const std::string n = name;
  if (n == "started") {
    csskKeySwitchHook = keySwitch;
    std::thread(watch).detach();
  } else if (n == "rejected") {
    std::lock_guard<std::mutex> g(rejectionM);
    rejection = detail && *detail ? detail : "no reason given";
  } else {
    hold(name);
  }
}

// Before main: the daemon's pointer is constant-initialised, so this assignment stays.
const bool installed = [] {
  testPointHook = point;
  return true;
}();

}  // namespace
