// What the frame builds of the neighbouring classes: the domain files, subsystem requests and
// status, the domain resource's exit, quorum state and packed version, the class shells.
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "domainrm.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sxm.h"

namespace domainrm {

const char* const defdomainfile = "/var/vn/cfg/default_cluster";
PeerDomainRccp* pPeerDomainRccp = nullptr;
PeerDomainRcp* pCurrentDomain = nullptr;
PeerNodeRccp* pPeerNodeRccp = nullptr;
NetworkInterfaceRccp* pNetworkInterfaceRccp = nullptr;
CommunicationGroupRccp* pCommunicationGroupRccp = nullptr;
VORNParametersRccp* pVORNParametersRccp = nullptr;
TieBreakerRccp* pTieBreakerRccp = nullptr;

char* fgets_trunc(char* buf, int size, std::FILE* f) {
  if (!buf || size <= 0 || !f) return nullptr;
  int n = 0, c = 0;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (n < size - 1) buf[n++] = char(c);
    if (c == '\n') break;
  }
  if (!any) return nullptr;
  buf[n] = '\0';
  return buf;
}

int isInterfaceVirtual(const char* name) {
  static const char* const kVirtual[] = {"vlan", "bond", "br", "veth", "tun", "tap", "lo"};
  if (!name) return 0;
  for (const char* p : kVirtual) {
    size_t n = std::strlen(p);
    if (std::strncmp(name, p, n) == 0 && name[n] >= '0' && name[n] <= '9') return 1;
  }
  return 0;
}

namespace {
std::mutex reEvalM;
bool reEval = false;
}  // namespace
void requestReEvaluateNeworkInterfaceOpStates() {
  std::lock_guard<std::mutex> g(reEvalM);
  reEval = true;
}

void stopRcpProp(vorn_rmf3v::RMRcp*, void*) {}

// ---- Peer domain class ---------------------------------------------------------------------

PeerDomainRccp::PeerDomainRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp)
    : RMRccp(className, t, cp), cp_(cp) {
  pPeerDomainRccp = this;
  // No domain comes online yet: the class says so.
  if (pRMDaemon) pRMDaemon->setStatusString("Offline");
}

PeerDomainRccp::~PeerDomainRccp() {
  if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
}

void PeerDomainRccp::changeDomainFile(const char* path, const char* domainId) {
  std::string body = std::string(domainId && *domainId ? domainId : "IW") + "\n";
  if (int e = vn::write_file_atomic(vn::root_path(path), body, 0644))
    throw vorn_rmf::RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "write", e);
}

char* PeerDomainRccp::readDomainFile(const char* path) {
  std::string text;
  if (int e = vn::read_file(vn::root_path(path), text, 256))
    throw vorn_rmf::RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "open", e);
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = b == std::string::npos ? b : text.find_first_of(" \t\r\n", b);
  std::string w = b == std::string::npos ? "" : text.substr(b, e == std::string::npos ? e : e - b);
  return strdup(w.c_str());
}

void PeerDomainRccp::getSubsystemStatus(const char** names, int n, ssStatus** out, int* outCount) {
  *out = new ssStatus[n > 0 ? n : 1]();
  *outCount = 0;
  for (int i = 0; i < n; ++i) {
    ssStatus& s = (*out)[(*outCount)++];
    std::snprintf(s.name, sizeof s.name, "%s", names[i]);
    for (int tries = 0; tries < 3; ++tries) {
      char buf[SXM_STAT_RECORD_MAX];
      short len = sizeof buf;
      int cont = SXM_NEWREQUEST;
      if (do_sxmstat(nullptr, names[i], 0, &len, buf, &cont) != 0) continue;
      // Entries after the header: the subsystem's own (object type 17) carries its status.
      vn::Reader r(buf, size_t(len), vn::host_order());
      if (!r.skip(SXM_HDR_LEN)) continue;
      while (r.remaining() >= SXM_STAT_ENTRY_LEN) {
        vn::Reader e;
        r.sub(SXM_STAT_ENTRY_LEN, e);
        uint16_t type = 0, status = 0;
        e.u16(type);
        e.u16(status);
        if (type == SXM_OBJ_SUBSYS) {
          s.status = status;
          break;
        }
      }
      break;
    }
  }
}

void PeerDomainRccp::sendReqSubsystem(const char* subsys, int code, const char* args, int* result) {
  *result = 0;
  std::string text = args ? std::string(args).substr(0, 1961) : "";
  std::vector<uint8_t> req(SXM_REQ_LEN + text.size() + 1, 0);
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
  for (int i = 0; i < count; ++i) {
    const char* n = va_arg(ap, const char*);
    int result = 0;
    sendReqSubsystem(n, SXM_ACT_REFRESH, nullptr, &result);
    if (result) {
      va_end(ap);
      throw vorn_rmf::RMOperError("refreshSubsystems", __LINE__, __FILE__, n, result);
    }
  }
  va_end(ap);
}

void PeerDomainRccp::clearStateChange() {
  std::lock_guard<std::mutex> g(stateM_);
  stateChange_ = false;
}
bool PeerDomainRccp::isBeingStateChanged() {
  std::lock_guard<std::mutex> g(stateM_);
  return stateChange_;
}
void* PeerDomainRccp::setStateChange() { notBuilt("setStateChange"); }
void PeerDomainRccp::stopAnyPropagations() {
  for (vorn_rmf3v::RMRcp* r : rcps()) stopRcpProp(r, nullptr);
}

// ---- Domain resource -----------------------------------------------------------------------

PeerDomainRcp::PeerDomainRcp(const vn_resource_handle_t* h, PeerDomainRccp* c, const char* name, const char* id,
                             const char* activeVersion)
    : RMRcp(h, c), rccp_(c), name_(name ? name : ""), id_(id ? id : ""), activeVersion_(activeVersion ? activeVersion : "") {}

PeerDomainRcp::~PeerDomainRcp() {
  if (pCurrentDomain == this) pCurrentDomain = nullptr;
  delete vu_;
}

uint32_t PeerDomainRcp::getVORNActiveVersionNum() const { return cvtVersionToNumeric(activeVersion_.c_str()); }

vorn_rmf3v::RMVerUpd* PeerDomainRcp::obtainVerUpd() {
  std::lock_guard<std::mutex> g(m_);
  // The domain object over its seven objects comes with the framework's domain version update.
  if (!vu_) notBuilt("PeerDomainRcp::obtainVerUpd");
  ++vuUses_;
  return vu_;
}

void PeerDomainRcp::releaseVerUpd() {
  std::lock_guard<std::mutex> g(m_);
  if (vuUses_ > 0 && --vuUses_ == 0) {
    delete vu_;
    vu_ = nullptr;
  }
}

uint64_t PeerDomainRcp::getConfigVersion() {
  vorn_rmf3v::RMVerUpd* vu = obtainVerUpd();
  uint64_t v = 0;
  try {
    v = vu->getCommittedVersion();
  } catch (...) {
    releaseVerUpd();
    throw;
  }
  releaseVerUpd();
  return v;
}

void PeerDomainRcp::getConfigInfo(uint64_t* version, NetIfInfo** list) {
  *list = nullptr;
  *version = getConfigVersion();
}

void PeerDomainRcp::exitAndRestart(int code, int tmpl, int errType, const char* file, int line, const char* version,
                                   const void* detail, int detailLen, int stopGS) {
  (void)errType;
  unlink(vn::root_path("/var/vn/cfg/DomainRM-online.autostart").c_str());
  if (stopGS) {
    char reply[SXM_REPLY_LEN];
    short len = sizeof reply;
    do_sxmstop(nullptr, "vngpvsglsm", 0, SXM_STOP_NORMAL, &len, reply, 0);
    len = sizeof reply;
    do_sxmstop(nullptr, "vngpvs", 0, SXM_STOP_NORMAL, &len, reply, 0);
  }
  if (tmpl != -1) log_error(tmpl, file, line, version, LOG_KIND_ERROR, detail, detailLen, nullptr);
  fflush(nullptr);
  _exit(code);
}

void PeerDomainRcp::setOpQuorumState(int state) {
  if (state == opQuorumState_) return;
  opQuorumState_ = state;
  const int tmpl = state == 0 ? DOMAINRM_HASQUORUM_ST : state == 1 ? DOMAINRM_PENDINGQUORUM_ER : DOMAINRM_NOQUORUM_ER;
  log_error(tmpl, __FILE__, __LINE__, "1.1", state == 0 ? LOG_KIND_STATUS : LOG_KIND_ERROR, nullptr, 0, nullptr);
}

void PeerDomainRcp::setMixedVersions(uint32_t f) { mixed_ = f; }

int PeerDomainRcp::getCachedNodeNum() {
  if (nodeNum_ < 0) nodeNum_ = getNodeNumber(rccp_->getVuva()->getNodeId(), 1);
  return nodeNum_;
}

// ---- Classes of the table ------------------------------------------------------------------

DomainClassRccp::DomainClassRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                                 vorn_rmf3v::RMVerUpd* vu)
    : RMRccp(className, t, cp), cp_(cp), vu_(vu) {}

PeerNodeRccp::~PeerNodeRccp() {
  if (pPeerNodeRccp == this) pPeerNodeRccp = nullptr;
}
NetworkInterfaceRccp::~NetworkInterfaceRccp() {
  if (pNetworkInterfaceRccp == this) pNetworkInterfaceRccp = nullptr;
}
void NetworkInterfaceRccp::freeNetIfInfo(NetIfInfo* list) {
  while (list) {
    NetIfInfo* n = list->pNext;
    delete list;
    list = n;
  }
}
CommunicationGroupRccp::~CommunicationGroupRccp() {
  if (pCommunicationGroupRccp == this) pCommunicationGroupRccp = nullptr;
}
VORNParametersRccp::~VORNParametersRccp() {
  if (pVORNParametersRccp == this) pVORNParametersRccp = nullptr;
}
void VORNParametersRccp::SetThreadPriorities() {
  debugf(8, "SetThreadPriorities: no fixed priority");
  SetPrioAllThreads(0);
}
TieBreakerRccp::~TieBreakerRccp() {
  if (pTieBreakerRccp == this) pTieBreakerRccp = nullptr;
}

}  // namespace domainrm
