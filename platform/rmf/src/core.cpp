// The manager's control point and its link to the broker, class and resource control points.
#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vn/forced_unwind.h"
#include "vn/cu_sys.h"
#include "vn/root.h"
#include "core_unit.h"
#include "vn/rmf_core.h"
#include "vn/tr.h"

namespace vorn_rmf::core {


namespace {

constexpr uint32_t kMaxStream = 16u << 20;

std::mutex current_m;
RMVuva* current = nullptr;  // the process's control point, for the daemon's status

std::string hkey(const vn_resource_handle_t* h) { return std::string(reinterpret_cast<const char*>(h), 20); }

// Texts from outside (names, error texts) are never a format.
void trace(const std::string& text) { tr_record_printf_1("_RMF", "%s", text.c_str()); }

// What this command thread's entry in busy_ says (its manager and code), so that a get of
// thousands of targets writes it once.
struct BusyNote {
  const void* vuva = nullptr;
  uint16_t code = 0;
};
thread_local BusyNote tl_busy;

cu_error_t* common(uint32_t id, const char* arg = nullptr) {
  cu_error_t* e = nullptr;
  if (id == RM_EINTERNAL) RMPkgCommonError(id, "framework", &e, arg ? arg : "", 0);
  else if (arg) RMPkgCommonError(id, "framework", &e, arg);
  else RMPkgCommonError(id, "framework", &e);
  return e;
}

bool read_full(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_full_file(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool unix_addr(const std::string& path, sockaddr_un& a) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Runs manager code; what it throws becomes the record that answers the open items.
template <typename F>
VN_CATCHES_FORCED_UNWIND cu_error_t* guarded(F&& f) {
  try {
    f();
    return nullptr;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return RMMapExceptionToError(e);
  } catch (...) {
    return RMMapUnknownExceptionToError();
  }
}

// The RMClassOps / RMResourceOps number of a command; -1 for binds and codes not routed.
int op_of(uint16_t code, bool resource, bool cls) {
  int op = -1;
  if (resource) {
    switch (code) {
      case 0x4013: op = RM_RESOPS_GET_ATTRIBUTE_VALUES; break;
      case 0x4014: op = RM_RESOPS_SET_ATTRIBUTE_VALUES; break;
      case 0x4011: op = RM_RESOPS_INVOKE_ACTION; break;
      case 0x401E: op = RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION; break;
      case 0x401F: op = RM_RESOPS_DISABLE_PERS_ATTR_NOTIFICATION; break;
      case 0x4020: op = RM_RESOPS_START_MONITORING; break;
      case 0x4021: op = RM_RESOPS_STOP_MONITORING; break;
      case 0x4015: op = RM_RESOPS_ONLINE; break;
      case 0x4016: op = RM_RESOPS_OFFLINE; break;
      case 0x4017: op = RM_RESOPS_RESET; break;
    }
  } else if (cls) {
    switch (code) {
      case 0x4006: op = RM_CLSOPS_ENUMERATE_RESOURCES; break;
      case 0x4007: op = RM_CLSOPS_ENUMERATE_SELECT_RESOURCES; break;
      case 0x4001: op = RM_CLSOPS_VALIDATE_RESOURCE_HANDLES; break;
      case 0x400D: op = RM_CLSOPS_DEFINE_RESOURCE; break;
      case 0x400E: op = RM_CLSOPS_UNDEFINE_RESOURCES; break;
      case 0x400F: op = RM_CLSOPS_REFRESH_CONFIG; break;
      case 0x4013: op = RM_CLSOPS_GET_ATTRIBUTE_VALUES; break;
      case 0x4014: op = RM_CLSOPS_SET_ATTRIBUTE_VALUES; break;
      case 0x4011: op = RM_CLSOPS_INVOKE_ACTION; break;
      case 0x401E: op = RM_CLSOPS_ENABLE_PERS_ATTR_NOTIFICATION; break;
      case 0x401F: op = RM_CLSOPS_DISABLE_PERS_ATTR_NOTIFICATION; break;
      case 0x4020: op = RM_CLSOPS_START_MONITORING; break;
      case 0x4021: op = RM_CLSOPS_STOP_MONITORING; break;
      case 0x4023: op = RM_CLSOPS_START_MONITORING_MATCH_SET; break;
      case 0x4024: op = RM_CLSOPS_STOP_MONITORING_MATCH_SET; break;
    }
  }
  return op;
}

}  // namespace

// ---- RMRcp ----

RMRcp::RMRcp(const vn_resource_handle_t* h, RMRccp* rccp, uint32_t variety)
    : handle_(*h), rccp_(rccp), variety_(variety) {
  rccp_->addRcp(this);
}

RMRcp::~RMRcp() {
  rccp_->removeRcp(this);
  rccp_->getVuva()->forgetRcp(this);
}

void RMRcp::deleteRcp() {
  RMVuva* v = rccp_->getVuva();
  bool now;
  {
    std::lock_guard<std::mutex> g(v->cpM_);
    if (deleted_.exchange(true)) return;
    // Indices are never given twice, so a broker that still holds this one reaches nothing.
    if (token_) v->tokens_.erase(token_);
    now = users_ == 0;
  }
  rccp_->removeRcp(this);
  if (now) delete this;  // otherwise the last framework call on it ends it (releaseRcp)
}

void RMRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  if (table_get(this, rsp, ids, n)) return;
  rsp->complete();
}

void RMRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  if (table_set(this, rsp, v, n)) return;
  cu_error_t* e = common(RM_EINTERNAL, "setAttributeValues");
  rsp->completeWithError(e);
  cu_rel_error_1(e);
}

void RMRcp::invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t*) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADACTION, "invokeAction", &e, int(actionId));
  rsp->sendError(actionId, e);
  rsp->complete();
  cu_rel_error_1(e);
}

static void not_supported(RMSimpleResponse* rsp, const char* what) {
  cu_error_t* e = common(RM_EINTERNAL, what);
  rsp->respond(e);
  cu_rel_error_1(e);
}
void RMRcp::online(RMSimpleResponse* rsp, const uint64_t*, uint32_t, const vn_structured_data_t*) { not_supported(rsp, "online"); }
void RMRcp::offline(RMSimpleResponse* rsp, rm_offline_opts, const vn_structured_data_t*) { not_supported(rsp, "offline"); }
void RMRcp::reset(RMSimpleResponse* rsp, const vn_structured_data_t*) { not_supported(rsp, "reset"); }
uint64_t RMRcp::getTargetNodeId(int) { return 0; }

// ---- RMRccp ----

RMRccp::RMRccp(const char* className, rm_object_type, RMVuva* vuva) : vuva_(vuva), name_(className ? className : "") {
  if (vuva_->getResourceClassId(name_.c_str(), &id_) != 0)
    throw RMOperError("RMRccp", __LINE__, __FILE__, "getResourceClassId", 0);
  vuva_->registerRccp(this);
}

RMRccp::~RMRccp() {
  deleteAllRcps();
  vuva_->unregisterRccp(this);
}

void RMRccp::deleteAllRcps() {
  {
    std::lock_guard<std::mutex> g(msM_);
    matchSets_.clear();  // nothing is scheduled for this class from now on
  }
  if (RMSchedule* s = vuva_->frameworkSchedule()) s->removeAndWait(evalOp_);
  std::vector<RMRcp*> left = rcps();
  for (RMRcp* r : left) delete r;
}

void RMRccp::addRcp(RMRcp* r) {
  {
    std::lock_guard<std::mutex> g(mapM_);
    byHandle_[hkey(&r->handle_)] = r;
    handlesMade_ = false;
  }
  resourcesChanged(&r->handle_, false);
}

void RMRccp::removeRcp(RMRcp* r) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(mapM_);
    auto it = byHandle_.find(hkey(&r->handle_));
    if (it != byHandle_.end() && it->second == r) byHandle_.erase(it), removed = true;
    if (removed) handlesMade_ = false;
  }
  if (!removed) return;
  if (r->bound_) {
    // Its undefinition may still be reported after the object went.
    std::lock_guard<std::mutex> g(msM_);
    boundGone_.insert(hkey(&r->handle_));
  }
  resourcesChanged(&r->handle_, true);
}

std::vector<RMRcp*> RMRccp::rcps() {
  std::lock_guard<std::mutex> g(mapM_);
  std::vector<RMRcp*> v;
  for (auto& [k, r] : byHandle_) v.push_back(r);
  return v;
}

RMRcp* RMRccp::findRcpByHandle(const vn_resource_handle_t* h) {
  std::lock_guard<std::mutex> g(mapM_);
  // The key in the thread's own buffer: a lookup a resource of a listing makes no string.
  thread_local std::string key;
  key.assign(reinterpret_cast<const char*>(h), 20);
  auto it = byHandle_.find(key);
  return it == byHandle_.end() ? nullptr : it->second;
}

RMRcp* RMRccp::bindRCP(const vn_resource_handle_t* h, cu_error_t** err) {
  RMRcp* r = findRcpByHandle(h);
  if (!r && err) *err = common(RM_ENORSRC);
  return r;
}

void RMRccp::unbindRCP(RMRcp* rcp) { rcp->bound_ = false; }

void RMRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  if (def_ && !rcpsMade_) createRCPs();
  std::vector<vn_resource_handle_t> hs;
  {
    // The handles from the map's keys: no visit to every object, one add for all.
    std::lock_guard<std::mutex> g(mapM_);
    if (!handlesMade_) {
      handles_.resize(byHandle_.size());
      size_t i = 0;
      for (auto& [k, r] : byHandle_) std::memcpy(&handles_[i++], k.data(), sizeof(vn_resource_handle_t));
      handlesMade_ = true;
    }
    hs = handles_;
  }
  rsp->addHandles(std::move(hs));
  rsp->complete();
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, const char* select) {
  if (resTable_) {
    rsp->addSelected(resTable_, select);
    rsp->complete();
    return;
  }
  cu_error_t* e = common(RM_EINTERNAL, "enumerateSelectResources");
  rsp->addError(e);
  rsp->complete();
  cu_rel_error_1(e);
}

void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp, const vn_resource_handle_t* h, uint32_t n) {
  cu_error_t* e = common(RM_ENORSRC);
  for (uint32_t i = 0; i < n; ++i) rsp->addResult(&h[i], findRcpByHandle(&h[i]) ? nullptr : e);
  rsp->complete();
  cu_rel_error_1(e);
}

void RMRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t* opts, const rm_attribute_value* v,
                            uint32_t n) {
  if (table_define(this, rsp, opts, v, n)) return;
  cu_error_t* e = common(RM_EINTERNAL, "defineResource");
  rsp->respond(nullptr, e);
  cu_rel_error_1(e);
}

void RMRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                               const vn_resource_handle_t* h, uint32_t n) {
  if (table_undefine(this, rsp, opts, h, n)) return;
  cu_error_t* e = common(RM_EINTERNAL, "undefineResources");
  for (uint32_t i = 0; i < n; ++i) rsp->addResult(&h[i], e);
  rsp->complete();
  cu_rel_error_1(e);
}

void RMRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

void RMRccp::getResourcesAttributeValues(RMAttributeValueResponse* const* rsps, RMRcp* const* rcps, uint32_t count,
                                         const int32_t* ids, uint32_t n) {
  for (uint32_t k = 0; k < count; ++k) {
    cu_error_t* thrown = guarded([&] { rcps[k]->getAttributeValues(rsps[k], ids, n); });
    rsps[k]->finish(thrown, thrown != nullptr);
    cu_rel_error_1(thrown);
  }
}

void RMRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  if (table_get_class(this, rsp, ids, n)) return;
  rsp->complete();
}

void RMRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  if (table_set_class(this, rsp, v, n)) return;
  cu_error_t* e = common(RM_EINTERNAL, "setClassAttributeValues");
  rsp->completeWithError(e);
  cu_rel_error_1(e);
}

void RMRccp::invokeClassAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t*) {
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADACTION, "invokeClassAction", &e, int(actionId));
  rsp->sendError(actionId, e);
  rsp->complete();
  cu_rel_error_1(e);
}

void RMRccp::connectionChanged(int) {}
uint64_t RMRccp::getTargetNodeId(int) { return 0; }

void RMRccp::makeResourceHandles(int nodeNumber, int fixed, uint32_t count, vn_resource_handle_t* out) {
  vuva_->makeResourceHandles(id_, nodeNumber, fixed, count, out);
}

// ---- RMVuva ----

RMVuva::RMVuva(const char* rmName, int ifVersion, const char**) : name_(rmName ? rmName : ""), version_(ifVersion) {
  init();
}
RMVuva::RMVuva(const char* rmName, int ifVersion, const char**, int, int) : name_(rmName ? rmName : ""), version_(ifVersion) {
  init();
}

RMVuva::~RMVuva() { cleanup(); }

void RMVuva::initClusterInfo() {
  uint64_t id = 0;
  nodeId_ = cu_get_node_id_1(&id) == 0 ? id : 0;
  cu_cluster_info_t ci;
  const bool online = cu_get_cluster_info_1(&ci) == 0 && std::strcmp(ci.cluster_name, "IW") != 0;
  std::lock_guard<std::mutex> g(clusterM_);
  clusterName_ = online ? ci.cluster_name : "IW";
  clusterId_ = online ? ci.cluster_id : "IW";
  nodeNumber_ = online ? int(ci.node_number) : 1;
}

std::string RMVuva::getClusterName() const {
  std::lock_guard<std::mutex> g(clusterM_);
  return clusterName_;
}

std::string RMVuva::getClusterId() const {
  std::lock_guard<std::mutex> g(clusterM_);
  return clusterId_;
}

void RMVuva::refreshCurrentClusterInfo() {
  std::lock_guard<std::mutex> g(current_m);
  if (current) current->initClusterInfo();
}

void RMVuva::init() {
  initClusterInfo();
  if (name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..")
    throw RMOperError("RMVuva", __LINE__, __FILE__, "manager name", EINVAL);
  vn_root_mkdirs("/var/vn/IW/lck/vq", 0755);
  vn_root_mkdirs("/var/vn/IW/soc/vq", 0755);
  // One manager of a name at a time: the broker waits on this lock too.
  lockPath_ = vn::root_path("/var/vn/IW/lck/vq/RM" + name_);
  lockFd_ = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) throw RMOperError("RMVuva", __LINE__, __FILE__, "open", errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 4;
  if (fcntl(lockFd_, F_SETLK, &fl) != 0) {
    int e = errno;
    close(lockFd_);
    lockFd_ = -1;
    throw RMOperError("RMVuva", __LINE__, __FILE__, "fcntl(F_SETLK)", e);
  }
  removePredecessorSegment();
  std::string why = catalog_.load(name_);
  if (!why.empty()) trace("class file: " + why);
  sockPath_ = vn::root_path("/var/vn/IW/soc/vq/RM" + name_ + ".0");
  sockaddr_un a;
  if (!unix_addr(sockPath_, a)) throw RMOperError("RMVuva", __LINE__, __FILE__, "socket path", ENAMETOOLONG);
  if (int e = openListen()) {
    cleanup();
    throw RMOperError("RMVuva", __LINE__, __FILE__, "bind", e);
  }
  if (pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    cleanup();
    throw RMOperError("RMVuva", __LINE__, __FILE__, "pipe", e);
  }
  // Without these the I/O thread reads alone.
  if (pipe2(leadWake_, O_CLOEXEC | O_NONBLOCK) != 0) leadWake_[0] = leadWake_[1] = -1;
  handTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  io_ = std::thread([this] { ioLoop(); });
  ev_ = std::thread([this] { eventLoop(); });
  std::lock_guard<std::mutex> g(current_m);
  if (!current) current = this;
}

// The socket the broker connects to; only now a stale file of an earlier process goes. 0 or errno.
int RMVuva::openListen() {
  sockaddr_un a;
  if (!unix_addr(sockPath_, a)) return ENAMETOOLONG;
  unlink(sockPath_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(sockPath_.c_str(), 0600) != 0 ||
      listen(fd, 4) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    return e;
  }
  listenFd_ = fd;
  return 0;
}

void RMVuva::connectionChanged(int state) { trace("connection state " + std::to_string(state)); }

RMRccp* RMVuva::createRCCP(const char* className, cu_error_t** err) {
  if (err) *err = common(RM_ENOCLASS, className);
  return nullptr;
}

RMRccp* RMVuva::bindRCCP(const char* className, cu_error_t** err) {
  RMRccp* c = findRccpByName(className);
  if (!c) c = createRCCP(className, err);
  if (c) publishRccp(c);  // its constructors have all finished
  return c;
}

void RMVuva::unbindRCCP(RMRccp* rccp) { rccp->bound_ = false; }

void RMVuva::asyncError(int level, uint32_t errorId, const cu_error_t*) {
  trace("asynchronous error " + std::to_string(level) + " " + std::to_string(errorId));
}

void RMVuva::KVQMessageReceived(uint32_t type, const void*, uint32_t) { trace("broker message " + std::to_string(type)); }

void RMVuva::startCallbackThread(pthread_t* tid) {
  std::lock_guard<std::mutex> g(qM_);
  cmds_.emplace_back([this] { commandLoop(); });
  if (tid) *tid = cmds_.back().native_handle();
}

void RMVuva::cleanupCallbackThreads() {
  {
    std::lock_guard<std::mutex> g(qM_);
    stopping_ = true;
  }
  qCv_.notify_all();
  evCv_.notify_all();
  wakeLeader();
  {
    std::lock_guard<std::mutex> g(connM_);
    outCv_.notify_all();  // a writer waiting for room on a broker that reads nothing ends too
  }
  for (std::thread& t : cmds_)
    if (t.joinable()) t.join();
  cmds_.clear();
}

namespace {
std::atomic<bool> forced_cleanup{false};
}

void RMVuva::markForcedCleanup() { forced_cleanup = true; }

std::vector<std::pair<std::string, std::string>> RMVuva::statusOfCurrent() {
  std::lock_guard<std::mutex> g(current_m);
  std::vector<std::pair<std::string, std::string>> out;
  RMVuva* v = current;
  if (!v) return out;
  {
    std::lock_guard<std::mutex> c(v->connM_);
    out.push_back({"Broker:", v->connFd_ >= 0 ? "connected" : "not connected"});
  }
  std::string bound;
  {
    std::lock_guard<std::mutex> c(v->cpM_);
    for (RMRccp* k : v->rccps_)
      if (k->bound_) bound += (bound.empty() ? "" : " ") + k->name_;
  }
  out.push_back({"Classes bound:", bound.empty() ? "(none)" : bound});
  std::lock_guard<std::mutex> q(v->qM_);
  out.push_back({"Command threads:", std::to_string(v->cmds_.size()) + ", " + std::to_string(v->busy_.size()) + " busy"});
  out.push_back({"Commands waiting:", std::to_string(v->units_.size())});
  return out;
}

bool RMVuva::onLastFreeCommandThread() {
  std::lock_guard<std::mutex> g(current_m);
  RMVuva* v = current;
  if (!v) return false;
  std::lock_guard<std::mutex> q(v->qM_);
  return v->busy_.count(std::this_thread::get_id()) && v->busy_.size() >= v->cmds_.size();
}

int RMVuva::termRMapiWithTimeout(int seconds) {
  accepting_ = false;
  bool drained;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
  {
    std::unique_lock<std::mutex> g(qM_);
    drained = drainCv_.wait_until(g, end, [&] { return units_.empty() && busy_.empty(); });
    if (!drained) trace("termRMapi: " + std::to_string(units_.size() + busy_.size()) + " commands not answered");
  }
  std::unique_lock<std::mutex> g(connM_);
  // The answers leave before the link closes (the I/O thread writes what waits).
  if (drained && !outCv_.wait_until(g, end, [&] { return connFd_ < 0 || !outBytes_ || suspended_; })) drained = false;
  if (connFd_ >= 0) shutdown(connFd_, SHUT_RDWR);  // the I/O thread sees the end and cleans up
  g.unlock();
  // The listening socket goes too (the broker finds no manager there); the lock stays, so the
  // broker waits for this process rather than starting another.
  listenWanted_ = false;
  wakeIo();
  std::unique_lock<std::mutex> l(listenM_);
  listenCv_.wait_for(l, std::chrono::seconds(2), [&] { return listenFd_ < 0 || !io_.joinable(); });
  return drained ? 0 : 1;
}

void RMVuva::initRMapi() {
  listenWanted_ = true;
  accepting_ = true;
  wakeIo();
}

void RMVuva::wakeIo() {
  if (wakeFd_[1] >= 0) {
    ssize_t w = write(wakeFd_[1], "l", 1);
    (void)w;
  }
}

void RMVuva::wakeLeader() {
  if (leadWake_[1] >= 0) {
    ssize_t w = write(leadWake_[1], "w", 1);
    (void)w;
  }
}

void RMVuva::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  bool linked;
  {
    std::lock_guard<std::mutex> g(connM_);
    linked = linked_;
  }
  {
    std::lock_guard<std::mutex> g(current_m);
    if (current == this) current = nullptr;
  }
  // Commands taken are answered first, unless the daemon was stopped by force.
  if (io_.joinable()) termRMapiWithTimeout(forced_cleanup ? 0 : 10);
  stopping_ = true;
  if (wakeFd_[1] >= 0) {
    ssize_t w = write(wakeFd_[1], "x", 1);
    (void)w;
  }
  cleanupCallbackThreads();
  // A read blocked in the middle of a stream must end too.
  {
    std::lock_guard<std::mutex> g(connM_);
    if (connFd_ >= 0) shutdown(connFd_, SHUT_RDWR);
  }
  if (io_.joinable()) io_.join();
  if (ev_.joinable()) ev_.join();
  schedule_.reset();  // no framework timer may reach a class being deleted
  std::vector<RMRccp*> classes;
  {
    std::lock_guard<std::mutex> g(cpM_);
    classes = rccps_;
    classes.insert(classes.end(), made_.begin(), made_.end());  // never bound ones too
  }
  for (RMRccp* c : classes) delete c;
  {
    std::lock_guard<std::mutex> g(treeM_);
    if (tree_) tree_->unmountTree();
    tree_.reset();
    current_ = nullptr;
    clusterTrees_.clear();
  }
  {
    std::lock_guard<std::mutex> g(connM_);
    if (connFd_ >= 0) close(connFd_);
    connFd_ = -1;
    linked_ = false;
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(sockPath_.c_str());
  }
  listenFd_ = -1;
  for (int& fd : wakeFd_)
    if (fd >= 0) close(fd), fd = -1;
  for (int& fd : leadWake_)
    if (fd >= 0) close(fd), fd = -1;
  if (handTimer_ >= 0) close(handTimer_);
  handTimer_ = -1;
  {
    std::lock_guard<std::mutex> g(shmM_);
    releaseSegment(linked);
  }
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

RMRccp* RMVuva::findRccpByName(const char* name) {
  std::lock_guard<std::mutex> g(cpM_);
  for (RMRccp* c : rccps_)
    if (c->name_ == name) return c;
  for (RMRccp* c : made_)  // made by the manager itself, bound now
    if (c->name_ == name) return c;
  return nullptr;
}

int RMVuva::getResourceClassId(const char* className, uint16_t* id) {
  const RMClassInfo* c = catalog_.find(std::string(className ? className : ""));
  if (!c) return 1;
  *id = c->id;
  return 0;
}

void RMVuva::makeResourceHandles(uint16_t classId, int nodeNumber, int fixed, uint32_t count, vn_resource_handle_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const uint64_t node = nodeId_;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t seq = ++handleSeq_;
    uint16_t half0 = uint16_t((classId & VN_RH_CLASS_ID_MASK) | (fixed ? VN_RH_HAS_NODE_ID : 0));
    uint16_t half1 = uint16_t(nodeNumber);
    memcpy(reinterpret_cast<uint8_t*>(&out[i].header), &half0, 2);
    memcpy(reinterpret_cast<uint8_t*>(&out[i].header) + 2, &half1, 2);
    // Unique per node and time: seconds, process, then a counter. A fixed handle carries the
    // node's identifier in its first two id words (high half first): brokers route it there.
    out[i].id[0] = fixed ? uint32_t(node >> 32) : uint32_t(ts.tv_sec);
    out[i].id[1] = fixed ? uint32_t(node) : uint32_t(getpid());
    out[i].id[2] = uint32_t(ts.tv_sec) ^ uint32_t(seq >> 32);
    out[i].id[3] = uint32_t(seq) ^ (uint32_t(ts.tv_nsec) & 0xFFF00000u);
    out[i].id[3] = (out[i].id[3] & 0x7FFFFFFF);  // never the peer-domain mark
  }
}

void RMVuva::registerRccp(RMRccp* c) {
  std::lock_guard<std::mutex> g(cpM_);
  made_.push_back(c);
}

void RMVuva::publishRccp(RMRccp* c) {
  std::lock_guard<std::mutex> g(cpM_);
  auto it = std::find(made_.begin(), made_.end(), c);
  if (it == made_.end()) return;  // published already (or not ours)
  made_.erase(it);
  rccps_.push_back(c);
}

void RMVuva::unregisterRccp(RMRccp* c) {
  std::lock_guard<std::mutex> g(cpM_);
  for (std::vector<RMRccp*>* v : {&rccps_, &made_})
    for (auto it = v->begin(); it != v->end(); ++it)
      if (*it == c) {
        v->erase(it);
        break;
      }
}

void RMVuva::releaseRcp(RMRcp* r) {
  bool doomed;
  {
    std::lock_guard<std::mutex> g(cpM_);
    doomed = --r->users_ == 0 && r->deleted_;
  }
  if (doomed) delete r;
}

// A run of resource gets of one command and one class whose manager reads many at once: the
// responses are made as each target's turn comes (after its lookup and routing), and answered
// together by the class's batch once the run is full or something else is to be answered.
struct RMVuva::GetRun {
  static constexpr uint32_t kMost = kGetRunMost;
  RMVuva* vuva;
  RMRccp* rccp = nullptr;
  const wire::Command* cmd = nullptr;
  uint32_t n = 0;
  RMRcp* rcps[kMost];
  RMAttributeValueResponse* rsps[kMost];
  std::optional<RMAttributeValueResponse> made[kMost];

  explicit GetRun(RMVuva* v) : vuva(v) {}
  GetRun(const GetRun&) = delete;
  GetRun& operator=(const GetRun&) = delete;
  // Left by an exception: what was held goes unanswered, as the get being made would have.
  ~GetRun() { drop(); }
  bool takes(const RMRccp* c, const wire::Command& cc) const { return n == 0 || (c == rccp && &cc == cmd); }
  // `r` is held (its users_ count) by the caller, and is now the run's to release.
  void add(const std::shared_ptr<Unit>& u, uint32_t ci, const wire::Target& t, RMRccp* c, RMRcp* r) {
    struct Hold {
      RMVuva* v;
      RMRcp* r;
      ~Hold() {
        if (r) v->releaseRcp(r);
      }
    } hold{vuva, r};
    if (!takes(c, u->msg.commands[ci])) flush();
    rccp = c;
    cmd = &u->msg.commands[ci];
    made[n].emplace(vuva, u, ci, t, cmd->code, &cmd->ids);  // the command outlives the run
    rsps[n] = &*made[n];
    rcps[n++] = r;
    hold.r = nullptr;
    if (n == kMost) flush();
  }
  void flush() {
    if (!n) return;
    cu_error_t* thrown = guarded(
        [&] { rccp->getResourcesAttributeValues(rsps, rcps, n, cmd->ids.data(), uint32_t(cmd->ids.size())); });
    for (uint32_t k = 0; k < n; ++k) rsps[k]->finish(thrown, thrown != nullptr);  // the open ones, in turn
    cu_rel_error_1(thrown);
    drop();
  }
  void drop() {
    for (uint32_t k = 0; k < n; ++k) made[k].reset();
    if (n) vuva->releaseRcps(rcps, n);
    n = 0;
  }
};

void RMVuva::releaseRcps(RMRcp* const* r, uint32_t n) {
  RMRcp* doomed[GetRun::kMost];
  uint32_t nd = 0;
  {
    std::lock_guard<std::mutex> g(cpM_);
    for (uint32_t k = 0; k < n; ++k)
      if (--r[k]->users_ == 0 && r[k]->deleted_) doomed[nd++] = r[k];
  }
  for (uint32_t k = 0; k < nd; ++k) delete doomed[k];
}

void RMVuva::startIdleTimer() {
  {
    std::lock_guard<std::mutex> g(qM_);
    lastWork_ = std::chrono::steady_clock::now();
  }
  idleArmed_ = true;
}

void RMVuva::stopIdleTimer() { idleArmed_ = false; }

// Run by the I/O thread about once a second.
void RMVuva::checkTimers(uint64_t epoch) {
  auto now = std::chrono::steady_clock::now();
  std::string starved;
  bool idle = false;
  {
    std::lock_guard<std::mutex> g(qM_);
    if (!units_.empty() && !cmds_.empty() && busy_.size() >= cmds_.size() && !starvedTraced_) {
      auto oldest = now;
      std::string codes;
      char hex[16];
      for (auto& [tid, b] : busy_) {
        oldest = std::min(oldest, b.since);
        snprintf(hex, sizeof hex, " 0x%04x", b.code);
        codes += hex;
      }
      if (now - oldest >= std::chrono::seconds(kStarvedSeconds)) {
        starvedTraced_ = true;  // once until a thread is free again
        starved = "all command threads busy for > " + std::to_string(kStarvedSeconds) + " s serving" + codes + "; " +
                  std::to_string(units_.size()) + " waiting";
      }
    }
    uint32_t secs = idleSeconds_.load();
    if (idleArmed_ && secs && units_.empty() && busy_.empty() && now - lastWork_ >= std::chrono::seconds(secs)) {
      idle = true;
      lastWork_ = now;  // again after each further idle period
    }
  }
  if (!starved.empty()) trace(starved);
  if (idle) {
    wire::ManagerNote n;
    n.code = 0x200C;
    n.cp_kind = wire::kCpManager;
    writeMsg(epoch, wire::encode_manager_note(n));
  }
}

// A class whose createRCCP failed at the bind is tried again by each of its commands.
RMRccp* RMVuva::retryBind(uint16_t classId, cu_error_t** err) {
  std::string name;
  {
    std::lock_guard<std::mutex> g(cpM_);
    auto it = unboundClasses_.find(classId);
    if (it == unboundClasses_.end()) return nullptr;
    name = it->second;
  }
  RMRccp* rccp = nullptr;
  cu_error_t* thrown = guarded([&] { rccp = bindRCCP(name.c_str(), err); });
  if (thrown) {
    cu_rel_error_1(*err);
    *err = thrown;
    rccp = nullptr;
  }
  if (!rccp) {
    if (!*err) *err = common(RM_ENOCLASS, name.c_str());
    trace("class " + name + " still not bound: " + RMErrorText(*err, nullptr));
    return nullptr;
  }
  cu_rel_error_1(*err);
  *err = nullptr;
  {
    std::lock_guard<std::mutex> g(cpM_);
    unboundClasses_.erase(classId);
  }
  rccp->bound_ = true;
  postEvent([rccp] { rccp->connectionChanged(RM_KVQ_CONNECTED); });
  return rccp;
}

void RMVuva::forgetRcp(RMRcp* r) {
  std::lock_guard<std::mutex> g(cpM_);
  if (r->token_) tokens_.erase(r->token_);
}

void RMVuva::postEvent(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(qM_);
    events_.push_back(std::move(f));
  }
  evCv_.notify_one();
}

void RMVuva::eventLoop() {
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock<std::mutex> g(qM_);
      evCv_.wait(g, [&] { return stopping_ || !events_.empty(); });
      if (events_.empty()) return;
      f = std::move(events_.front());
      events_.pop_front();
    }
    cu_error_t* e = guarded(f);
    if (e) {
      trace("event handler failed: " + RMErrorText(e, nullptr));
      cu_rel_error_1(e);
    }
  }
}

void RMVuva::commandLoop() {
  for (;;) {
    std::shared_ptr<Unit> u;
    uint64_t gen = 0;
    {
      std::unique_lock<std::mutex> g(qM_);
      auto mayLead = [&] { return reader_ != kLeaderReads && linked_ && leadWake_[0] >= 0 && handTimer_ >= 0; };
      qCv_.wait(g, [&] { return stopping_ || !units_.empty() || mayLead(); });
      if (stopping_) return;
      if (units_.empty()) {
        int was = reader_.exchange(kLeaderReads);
        g.unlock();
        if (was == kIoReads) wakeIo();  // it leaves the connection's input to this thread
        u = lead(gen);
        if (!u) continue;
      } else {
        u = units_.front();
        units_.pop_front();
        busy_[std::this_thread::get_id()] = Busy{0, std::chrono::steady_clock::now()};
      }
      tl_busy = {this, 0};
    }
    runUnit(u);
    if (gen) disarmHandOver(gen);
    std::lock_guard<std::mutex> g(qM_);
    busy_.erase(std::this_thread::get_id());
    tl_busy = {};
    lastWork_ = std::chrono::steady_clock::now();
    starvedTraced_ = false;
    drainCv_.notify_all();
  }
}

namespace {
// Set while a thread hands out the messages of a stream it read: it must not wait for room
// (nobody reads the broker meanwhile), and the first command may stay with it.
thread_local bool tl_reading = false;
thread_local std::shared_ptr<Unit>* tl_keep = nullptr;

enum class Read { nothing, stream, lost };

// Empties a non-blocking wake-up pipe: one wake-up stands for every byte written before it.
void drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
}

// n bytes of a stream whose first bytes have come. With stopFd, the wait for the rest gives up
// when `stop` holds after that descriptor woke it.
bool read_rest(int fd, uint8_t* p, size_t n, int stopFd, const std::function<bool()>& stop) {
  if (stopFd < 0) return read_full(fd, p, n);
  while (n) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pf[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(pf, 2, 1000) < 0 && errno != EINTR) return false;
    if (stop()) return false;
  }
  return true;
}
}  // namespace

void RMVuva::queueUnit(const std::shared_ptr<Unit>& u) {
  bool wakeLead;
  {
    std::lock_guard<std::mutex> g(qM_);
    lastWork_ = std::chrono::steady_clock::now();
    if (tl_keep && !*tl_keep && units_.empty()) {
      // The leading thread runs it: it stops leading now, under the lock idle threads look at.
      *tl_keep = u;
      reader_ = kNobodyReads;
      busy_[std::this_thread::get_id()] = Busy{0, lastWork_};
      return;
    }
    units_.push_back(u);
    wakeLead = reader_ == kLeaderReads && !tl_keep;  // the leader waits in its poll, not for this
  }
  qCv_.notify_one();
  if (wakeLead) wakeLeader();
}

// Under readM_. Nothing when another reader took what woke this one.
bool RMVuva::readStream(int fd, uint64_t epoch, std::shared_ptr<Unit>* keep) {
  {
    std::lock_guard<std::mutex> g(connM_);
    if (epoch != epoch_ || connFd_ != fd) return true;
  }
  const bool leader = keep != nullptr;
  int stopFd = leader ? leadWake_[0] : -1;
  auto stop = [this] {
    drain(leadWake_[0]);
    return stopping_ || readAbort_;
  };
  uint8_t hdr[16];
  ssize_t r;
  do r = recv(fd, hdr, 16, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  uint32_t total = 0;
  std::vector<uint8_t> s;
  bool ok = r > 0 && read_rest(fd, hdr + r, 16 - size_t(r), stopFd, stop);
  if (ok) {
    total = vn::load_u32(hdr, wire::kOrder);
    ok = total >= 16 && total <= kMaxStream;
  }
  if (ok) {
    s.assign(hdr, hdr + 16);
    s.resize(total);
    ok = read_rest(fd, s.data() + 16, total - 16, stopFd, stop);
  }
  std::vector<wire::MsgView> msgs;
  std::string why = ok ? wire::split_stream(s, msgs) : "read failed";
  if (!why.empty()) {
    trace("broker connection ends: " + why);
    if (ok) dumpBad(s);
    identAfter_ = int64_t(time(nullptr)) + 1;
    lost(epoch);
    return false;
  }
  tl_reading = true;
  tl_keep = keep;
  for (const wire::MsgView& m : msgs) onMessage(fd, m, epoch);
  tl_keep = nullptr;
  tl_reading = false;
  return true;
}

std::shared_ptr<Unit> RMVuva::lead(uint64_t& gen) {
  std::shared_ptr<Unit> mine;
  auto resign = [&] {
    reader_ = kIoReads;
    wakeIo();
    return nullptr;
  };
  for (;;) {
    int fd;
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> g(connM_);
      fd = connFd_;
      epoch = epoch_;
    }
    {
      std::lock_guard<std::mutex> g(qM_);
      if (stopping_ || fd < 0 || !units_.empty()) break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {leadWake_[0], POLLIN, 0}};
    int n = poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) return resign();
    if (p[1].revents) drain(leadWake_[0]);
    if (n <= 0 || !p[0].revents || stopping_) continue;
    bool linked;
    {
      std::lock_guard<std::mutex> r(readM_);
      linked = readStream(fd, epoch, &mine);
    }
    if (!linked) break;
    if (mine) {
      armHandOver(gen);
      return mine;
    }
  }
  return resign();
}

void RMVuva::armHandOver(uint64_t& gen) {
  std::lock_guard<std::mutex> g(qM_);
  gen = ++handGen_;
  handRuns_ = true;
  handStart_ = std::chrono::steady_clock::now();
  if (handArmed_) return;  // it fires within kHandOverNs, and is set again for this one then
  itimerspec t{};
  t.it_value.tv_nsec = kHandOverNs;
  if (timerfd_settime(handTimer_, 0, &t, nullptr) == 0) {
    handArmed_ = true;
    return;
  }
  int was = kNobodyReads;  // no timer: the I/O thread reads on at once
  if (reader_.compare_exchange_strong(was, kIoReads)) wakeIo();
}

void RMVuva::disarmHandOver(uint64_t gen) {
  std::lock_guard<std::mutex> g(qM_);
  if (gen == handGen_) handRuns_ = false;  // else another command's timer runs now
}

// On the I/O thread (true: the input came back): the input comes back here when the kept command has run kHandOverNs;
// a younger one gets the timer for the rest of its time.
bool RMVuva::handTimerFired() {
  uint64_t expiries;
  ssize_t r = read(handTimer_, &expiries, sizeof expiries);
  (void)r;
  std::lock_guard<std::mutex> g(qM_);
  handArmed_ = false;
  if (!handRuns_) return false;
  long ran = long(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - handStart_).count());
  if (ran < kHandOverNs) {
    itimerspec t{};
    t.it_value.tv_nsec = kHandOverNs - ran;
    if (timerfd_settime(handTimer_, 0, &t, nullptr) == 0) {
      handArmed_ = true;
      return false;
    }
  }
  int was = kNobodyReads;  // a command runs long: the input comes back here
  return reader_.compare_exchange_strong(was, kIoReads);
}

bool RMVuva::identify() {
  sockaddr_un a;
  if (!unix_addr(vn::root_path("/var/vn/IW/soc/vq/rmsrv"), a)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    std::vector<uint8_t> s = wire::identification(name_, uint16_t(version_ >= 3 ? 3 : 2), uint32_t(getpid()));
    ok = write_full(fd, s.data(), s.size());
    trace("identification sent as " + name_ + (ok ? "" : " (failed)"));
  }
  close(fd);
  return ok;
}

void RMVuva::ioLoop() {
  ioId_ = std::this_thread::get_id();
  int backoff = 0;
  time_t next_ident = 0;
  while (!stopping_) {
    int fd;
    uint64_t epoch;
    bool out, stalled = false;
    {
      std::lock_guard<std::mutex> g(connM_);
      fd = connFd_;
      epoch = epoch_;
      out = outBytes_ > 0 && !suspended_;
      size_t pending = pendingLocked();
      // A broker that takes nothing of what waits (or, suspended, lets it grow past the bound)
      // for this long is treated as gone: writers are not held for ever and memory stays bounded.
      if (fd >= 0 && pending && (!suspended_ || pending > kOutHigh) &&
          std::chrono::steady_clock::now() - outProgress_ > std::chrono::seconds(kStallSeconds)) {
        stalled = true;
        trace("the broker took nothing for " + std::to_string(kStallSeconds) + " s with " + std::to_string(pending) +
              " bytes waiting: connection closed");
      }
    }
    if (stalled) {
      readAbort_ = true;
      wakeLeader();
      std::lock_guard<std::mutex> r(readM_);
      readAbort_ = false;
      lost(epoch);
      next_ident = time(nullptr) + 1;
      continue;
    }
    if (listenWanted_ != (listenFd_ >= 0)) {
      std::lock_guard<std::mutex> l(listenM_);
      if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(sockPath_.c_str());
        listenFd_ = -1;
      } else if (int e = openListen()) {
        trace("listening socket not made again: " + std::string(strerror(e)));
      } else {
        next_ident = 0;  // tell the broker at once
        backoff = 0;
      }
      listenCv_.notify_all();
    }
    if (fd >= 0) checkTimers(epoch);
    next_ident = std::max<time_t>(next_ident, time_t(identAfter_.load()));
    if (fd < 0 && accepting_ && listenFd_ >= 0 && time(nullptr) >= next_ident) {
      static const int steps[] = {1, 2, 4, 8, 16, 30};
      identify();
      next_ident = time(nullptr) + steps[backoff];
      if (backoff < 5) ++backoff;
    }
    // While a command thread leads or runs what it read, the input is not this thread's.
    bool input = reader_ == kIoReads;
    short want = short((input ? POLLIN : 0) | (out ? POLLOUT : 0));
    pollfd p[4] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}, {want ? fd : -1, want, 0}, {handTimer_, POLLIN, 0}};
    int n = poll(p, 4, 1000);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[1].revents) {
      drain(wakeFd_[0]);
      if (stopping_) break;
    }
    if (p[3].revents && handTimerFired()) continue;
    if (fd >= 0 && (p[2].revents & POLLOUT)) flushOut(epoch);
    if (p[0].revents & POLLIN) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        {
          // No reader is inside the old connection when it closes (its number comes again).
          readAbort_ = true;
          wakeLeader();
          std::lock_guard<std::mutex> r(readM_);
          readAbort_ = false;
          if (fd >= 0) lost(epoch);  // a new connection replaces the old one
          std::lock_guard<std::mutex> g(connM_);
          connFd_ = c;
          ++epoch_;
          linked_ = true;
          backoff = 0;
        }
        {
          std::lock_guard<std::mutex> g(qM_);  // an idle command thread may lead now
        }
        qCv_.notify_one();
      }
      continue;
    }
    if (fd >= 0 && input && (p[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      std::lock_guard<std::mutex> r(readM_);
      if (reader_ == kIoReads && !readStream(fd, epoch, nullptr)) next_ident = time(nullptr) + 1;
    }
  }
}

void RMVuva::lost(uint64_t epoch) {
  {
    std::lock_guard<std::mutex> s(sendM_);  // no send of the I/O thread is on its way
    std::lock_guard<std::mutex> g(connM_);
    if (epoch != epoch_ || connFd_ < 0) return;
    close(connFd_);
    connFd_ = -1;
    linked_ = false;
    if (protocolError_) {
      auto now = std::chrono::steady_clock::now();
      errorLosses_.push_back(now);
      while (now - errorLosses_.front() > std::chrono::seconds(60)) errorLosses_.pop_front();
      if (errorLosses_.size() >= 5) {
        // The broker keeps refusing what we send: end rather than loop (the manager restarts).
        errorLosses_.clear();
        trace("five connections ended by protocol errors within a minute");
        postEvent([this] { asyncError(RM_ASYNC_ERROR_SEVERE, 0, nullptr); });
      }
    }
    protocolError_ = false;
    recoveryTold_ = false;
    suspended_ = false;
    outQ_.clear();
    outStream_.clear();
    outAt_ = outOff_ = outBytes_ = heldBytes_ = 0;
    outCv_.notify_all();
    held_.clear();
    heldOrder_.clear();
    heldValues_.clear();
  }
  {
    std::lock_guard<std::mutex> g(shmM_);
    resetSlots();  // the segment stays; the broker starts afresh on its next connection
  }
  std::vector<RMRccp*> classes;
  {
    std::lock_guard<std::mutex> g(cpM_);
    classes = rccps_;
    for (auto& [tok, r] : tokens_) r->bound_ = false;  // indices kept for the objects' lives
  }
  for (RMRccp* c : classes) c->bound_ = false;
  postEvent([this, classes] {
    connectionChanged(RM_KVQ_DISCONNECTED);
    for (RMRccp* c : classes) c->connectionChanged(RM_KVQ_DISCONNECTED);
  });
  syntheticStops();
  wakeLeader();
}

namespace {
// The answers of an enumeration or a query that one command thread makes leave together, as
// streams of up to RMVuva::kGatherBytes: one read for the broker rather than one per resource.
//
// The first streams are small and each one doubles, so that the broker and its client start on
// the answer early; towards the end of the command they shrink with what is left to answer, so
// that little waits downstream once the last target is read.
struct Gather {
  const RMVuva* vuva = nullptr;
  uint64_t epoch = 0;
  // The messages of the stream being gathered, one behind the other (answers are encoded
  // straight in), and their lengths; the stream's head is made once they are known.
  vn::Writer body{wire::kOrder};
  std::vector<uint32_t> lens;
  size_t bytes = 0;
  size_t streams = 0;     // written so far
  size_t answers = 0;     // messages gathered so far, and their bytes
  size_t answered = 0;
  size_t left = 0;        // targets of the command not answered yet (runUnit)
  static constexpr size_t kFirstBytes = 8u << 10;
  size_t due() const {
    size_t at = streams < 5 ? kFirstBytes << streams : RMVuva::kGatherBytes;
    if (answers) at = std::min(at, std::max(kFirstBytes, answered / answers * left / 2));
    return std::min(at, RMVuva::kGatherBytes);
  }
};
thread_local Gather* tl_gather = nullptr;

// Only answers nobody waits for one by one: those of validations, enumerations and gets.
bool answers_gather(const wire::CommandMsg& m) {
  if (m.flags & wire::kCmdBatch || m.commands.empty()) return false;
  for (const wire::Command& c : m.commands)
    if (c.code != 0x4001 && c.code != 0x4006 && c.code != 0x4007 && c.code != 0x4013) return false;
  return true;
}
}  // namespace

void RMVuva::flushGathered(bool mayWait) {
  Gather* g = tl_gather;
  if (!g || g->vuva != this || g->lens.empty()) return;
  std::vector<wire::OutMsg> one(1);
  wire::OutMsg& m = one[0];
  m.stream = true;
  m.head = wire::stream_head_lens(g->lens);
  m.tail = g->body.take();
  g->lens.clear();
  g->bytes = 0;
  ++g->streams;
  // Room for the next stream at once: grown answer by answer it would be copied many times.
  g->body.reserve(g->due() + (4u << 10));
  writeAll(g->epoch, one, mayWait);
}

bool RMVuva::gathered(uint64_t epoch, const wire::Response* r, const wire::OutMsg* msg) {
  Gather* g = tl_gather;
  if (!g || g->vuva != this) return false;
  if (g->epoch != epoch) {
    flushGathered(true);
    return false;
  }
  const size_t before = g->body.size();
  if (r && !wire::encode_response_to(g->body, *r)) {
    std::vector<uint8_t> m = encodeAnswer(*r);  // too long for a message: an error in its place
    if (m.empty()) return true;
    g->body.bytes(m.data(), m.size());
  } else if (msg) {
    g->body.bytes(msg->head.data(), msg->head.size()).bytes(msg->tail.data(), msg->tail.size());
  }
  const size_t n = g->body.size() - before;
  g->lens.push_back(uint32_t(n));
  g->bytes += n;
  g->answered += n;
  ++g->answers;
  if (g->bytes >= g->due()) flushGathered(true);
  return true;
}

void RMVuva::writeAll(uint64_t epoch, std::vector<wire::OutMsg>& msgs, bool mayWait, bool now) {
  {
    std::lock_guard<std::mutex> l(connM_);
    if (epoch != epoch_ || connFd_ < 0) return;
    if (suspended_) {
      for (wire::OutMsg& m : msgs) {
        heldBytes_ += m.size();
        held_.push_back(std::move(m));
      }
    } else {
      writeLocked(std::move(msgs), now);
    }
  }
  if (mayWait) waitRoom(epoch);
}

void RMVuva::sendResponses(const std::shared_ptr<Unit>& u, std::vector<wire::OutMsg>& msgs) {
  if (u->internal || msgs.empty()) return;
  flushGathered(true);  // after what this thread gathered before
  // Parts of an answer still being made: the I/O thread writes them while the next is made.
  // The queue keeps the order; the last answer, written at once, goes behind them.
  writeAll(u->epoch, msgs, true, false);
}

bool RMVuva::writeMsg(uint64_t epoch, wire::OutMsg msg) {
  if (msg.empty()) return false;  // an encoder refused a message too long to frame
  if (gathered(epoch, nullptr, &msg)) return true;
  bool ok;
  {
    std::lock_guard<std::mutex> g(connM_);
    // An answer of a command taken on an older connection never reaches a newer one.
    if (epoch != epoch_ || connFd_ < 0) return false;
    if (suspended_) {
      heldBytes_ += msg.size();
      held_.push_back(std::move(msg));
      ok = true;
    } else {
      std::vector<wire::OutMsg> one;
      one.push_back(std::move(msg));
      ok = writeLocked(std::move(one));
    }
  }
  waitRoom(epoch);
  return ok;
}

bool RMVuva::writeLocked(std::vector<wire::OutMsg>&& msgs, bool now) {
  if (connFd_ < 0 || msgs.empty()) return false;
  if (!pendingLocked()) outProgress_ = std::chrono::steady_clock::now();
  // Queued behind output already waiting, messages are taken by the I/O thread that is on it
  // (writing, or polling for room) unwoken: a wake-up would only take this thread's processor.
  const bool idle = outBytes_ == 0;
  for (wire::OutMsg& m : msgs) {
    if (m.empty()) continue;  // nothing to frame (and a piece of no bytes would read as the end)
    outBytes_ += m.size();
    outQ_.push_back(std::move(m));
  }
  bool ok = !now || flushLocked();
  if ((idle || now) && outBytes_ && wakeFd_[1] >= 0) {
    ssize_t w = write(wakeFd_[1], "o", 1);  // the I/O thread writes the rest when it can
    (void)w;
  }
  return ok;
}

namespace {
constexpr int kPieces = 64;  // pieces of the stream one send takes
}  // namespace

int RMVuva::piecesLocked(iovec* v) {
  constexpr size_t kStreamBytes = 1u << 20;  // messages queued meanwhile leave as one stream up to this
  if (outAt_ == outStream_.size()) {
    outStream_.clear();
    outAt_ = outOff_ = 0;
    if (outQ_.empty()) return 0;
    if (outQ_.front().stream) {
      // Framed by its maker (gathered answers): written alone, as it is.
      wire::OutMsg& m = outQ_.front();
      outStream_.push_back(std::move(m.head));
      if (!m.tail.empty()) outStream_.push_back(std::move(m.tail));
      outQ_.pop_front();
    } else {
      size_t n = 0;
      outLens_.clear();
      outStream_.emplace_back();  // the head, made once the messages are known
      while (!outQ_.empty() && !outQ_.front().stream &&
             (outLens_.empty() || n + outQ_.front().size() <= kStreamBytes)) {
        wire::OutMsg& m = outQ_.front();
        n += m.size();
        outLens_.push_back(uint32_t(m.size()));
        // A message of two pieces goes as both, one behind the other: its tail is not copied.
        // (No piece is empty: a send of only empty pieces would read as a failed one.)
        if (!m.head.empty()) outStream_.push_back(std::move(m.head));
        if (!m.tail.empty()) outStream_.push_back(std::move(m.tail));
        outQ_.pop_front();
      }
      outStream_[0] = wire::stream_head_lens(outLens_);
      outBytes_ += outStream_[0].size();
    }
  }
  int k = 0;
  for (size_t i = outAt_; i < outStream_.size() && k < kPieces; ++i) {
    size_t skip = i == outAt_ ? outOff_ : 0;
    v[k++] = {outStream_[i].data() + skip, outStream_[i].size() - skip};
  }
  return k;
}

void RMVuva::sentLocked(size_t w) {
  outBytes_ -= w;
  while (w > 0) {
    size_t in = outStream_[outAt_].size() - outOff_;
    if (w < in) {
      outOff_ += w;
      return;
    }
    w -= in;
    ++outAt_;
    outOff_ = 0;
  }
}

bool RMVuva::sendLocked(std::unique_lock<std::mutex>* g) {
  bool moved = false, ok = true;
  while (connFd_ >= 0) {
    iovec v[kPieces];
    msghdr mh{};
    mh.msg_iov = v;
    mh.msg_iovlen = size_t(piecesLocked(v));
    if (!mh.msg_iovlen) break;
    const int fd = connFd_;
    if (g) g->unlock();
    ssize_t w = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int e = errno;
    if (g) g->lock();
    if (w > 0) {
      sentLocked(size_t(w));
      moved = true;
      continue;
    }
    if (w < 0 && e == EINTR) continue;
    ok = w < 0 && (e == EAGAIN || e == EWOULDBLOCK);  // else the reader sees the end too and cleans up
    break;
  }
  if (moved) {
    outProgress_ = std::chrono::steady_clock::now();
    outCv_.notify_all();
  }
  return ok;
}

bool RMVuva::flushLocked() {
  // The I/O thread writing (outside connM_) goes on with what was queued meanwhile.
  std::unique_lock<std::mutex> s(sendM_, std::try_to_lock);
  return s.owns_lock() ? sendLocked(nullptr) : connFd_ >= 0;
}

void RMVuva::flushOut(uint64_t epoch) {
  // The socket is written outside connM_: a command thread queueing its next part never waits
  // for a send. sendM_ keeps other writers out meanwhile, and the connection open (lost()).
  std::lock_guard<std::mutex> s(sendM_);
  std::unique_lock<std::mutex> g(connM_);
  if (epoch == epoch_) sendLocked(&g);
}

void RMVuva::waitRoom(uint64_t epoch) {
  if (std::this_thread::get_id() == ioId_ || tl_reading) return;  // the reader must go on reading
  std::unique_lock<std::mutex> g(connM_);
  outCv_.wait(g, [&] { return pendingLocked() <= kOutHigh || epoch != epoch_ || connFd_ < 0 || stopping_; });
}

void RMVuva::sendResponse(const std::shared_ptr<Unit>& u, const wire::Response& r) {
  if (u->internal || gathered(u->epoch, &r, nullptr)) return;
  writeMsg(u->epoch, encodeAnswer(r));
}

void RMVuva::sendResponse(const std::shared_ptr<Unit>& u, wire::OutMsg&& m) {
  if (u->internal) return;
  writeMsg(u->epoch, std::move(m));
}

std::vector<uint8_t> RMVuva::encodeAnswer(const wire::Response& r) {
  std::vector<uint8_t> m = wire::encode_response(r);
  if (m.empty()) {
    // Longer than a message can say: the target gets an error in its place, never a cut length.
    trace("answer " + std::to_string(r.code) + " too long for one message");
    wire::Response e = r;
    e.handles.clear();
    e.area.clear();
    cu_error_t* err = nullptr;
    RMPkgCommonError(RM_EINTERNAL, "response", &err, "answer longer than one message", 0);
    wire::ErrorInfo info = wire::error_info(err);
    cu_rel_error_1(err);
    if (r.items.empty()) {
      e.error = info;
    } else {
      wire::RspItem it;
      it.index = r.items.front().index;
      it.error = info;
      e.items.assign(1, it);
    }
    m = wire::encode_response(e);
  }
  return m;
}

void RMVuva::dumpBad(std::span<const uint8_t> bytes) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string dir = "/var/vn/IW/log/vq/" + name_;
  vn_root_mkdirs(dir.c_str(), 0755);
  std::string path = vn::root_path(dir + "/badmsg." + std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  if (fd < 0) return;
  bool ok = write_full_file(fd, bytes.data(), bytes.size());
  close(fd);
  trace("message dump " + path + (ok ? "" : " (short)"));
}

void RMVuva::onMessage(int, const wire::MsgView& m, uint64_t epoch) {
  if (m.kind == wire::kNotify) {
    wire::DaemonNote n;
    std::string why = wire::decode_daemon_note(m.bytes, n);
    if (!why.empty()) {
      trace("broker notification ignored: " + why);
      return;
    }
    switch (n.code) {
      case 0x1001: {
        wire::ManagerNote seg;
        seg.code = 0x2002;
        // The segment survives a broker restart; the broker adopts it when we name it.
        seg.word20 = segmentToReport();
        writeMsg(epoch, wire::encode_manager_note(seg));
        idleSeconds_ = n.idle_time;
        {
          std::lock_guard<std::mutex> g(qM_);
          lastWork_ = std::chrono::steady_clock::now();
        }
        postEvent([this] { connectionChanged(RM_KVQ_CONNECTED); });
        break;
      }
      case 0x1002:
        attachSegment(n.segment);
        break;
      case 0x1008: {
        std::lock_guard<std::mutex> g(connM_);
        suspended_ = true;
        break;
      }
      case 0x100A: {
        // Everything held leaves as one stream: answers first, then the latest values.
        std::lock_guard<std::mutex> g(connM_);
        suspended_ = false;
        std::vector<wire::OutMsg> msgs = std::move(held_);
        for (const std::string& k : heldOrder_) msgs.push_back(std::move(heldValues_[k]));
        held_.clear();
        heldOrder_.clear();
        heldValues_.clear();
        heldBytes_ = 0;
        if (epoch == epoch_) writeLocked(std::move(msgs));
        break;
      }
      case 0x1003: {
        if (n.reason == 1) {
          std::lock_guard<std::mutex> g(connM_);
          protocolError_ = true;
        }
        if (n.reason == 1 && n.error.id == 300) {
          // The broker did not know the segment we named: ask for a new one next time.
          std::lock_guard<std::mutex> g(shmM_);
          detachSegment();
        }
        int level = n.reason == 2 ? RM_ASYNC_INFORMATION : RM_ASYNC_ERROR_WARNING;
        uint32_t id = n.reason == 2 ? n.error.id : n.error.id;
        postEvent([this, level, id] { asyncError(level, id, nullptr); });
        break;
      }
      case 0x1006: {
        uint16_t cid = n.class_id;
        bool first;
        {
          std::lock_guard<std::mutex> g(connM_);
          first = !recoveryTold_;
          recoveryTold_ = true;
        }
        // The manager hears of recovery once per connection, at its first class.
        if (first) postEvent([this] { connectionChanged(RM_KVQ_RECOVERY_COMPLETE); });
        postEvent([this, cid] {
          std::vector<RMRccp*> cs;
          {
            std::lock_guard<std::mutex> g(cpM_);
            cs = rccps_;
          }
          for (RMRccp* c : cs)
            if (c->id_ == cid) c->connectionChanged(RM_KVQ_RECOVERY_COMPLETE);
        });
        break;
      }
      case 0x1007: {
        auto data = std::make_shared<std::vector<uint8_t>>(n.data);
        uint32_t type = n.msg_type;
        postEvent([this, type, data] { KVQMessageReceived(type, data->data(), uint32_t(data->size())); });
        break;
      }
      default:
        break;
    }
    return;
  }
  if (!accepting_) {
    // Draining for a stop: the broker fails what it does not get an answer for.
    trace("command message after termRMapi not taken");
    return;
  }
  auto u = std::make_shared<Unit>();
  u->epoch = epoch;
  std::string why = wire::decode_command_msg(m.bytes, u->msg);
  if (!why.empty()) {
    // A command that cannot be read cannot be answered: the broker fails it when we close.
    trace("broker command refused: " + why);
    dumpBad(m.bytes);
    lost(epoch);
    return;
  }
  queueUnit(u);
}

// A batch goes as a whole to the node that serves its first target (one answer, flag 0x4).
// One the broker would refuse (this node, a divided class) is served here.
bool RMVuva::batchRedirected(const std::shared_ptr<Unit>& u) {
  const wire::CommandMsg& m = u->msg;
  if (!(m.flags & wire::kCmdBatch) || m.targets.empty()) return false;
  const wire::Target& t = m.targets[0];
  if ((t.kind != wire::kCpClass && t.kind != wire::kCpResource) || t.first >= m.commands.size()) return false;
  const wire::Command& c = m.commands[t.first];
  uint16_t cid = t.class_id();
  RMRccp* rccp = nullptr;
  RMRcp* rcp = nullptr;
  {
    std::lock_guard<std::mutex> g(cpM_);
    for (RMRccp* k : rccps_)
      if (k->id_ == cid) rccp = k;
    if (t.kind == wire::kCpResource) {
      auto it = tokens_.find(t.index());
      if (it != tokens_.end() && it->second->rccp_ == rccp) rcp = it->second;
      if (rcp) ++rcp->users_;
    }
  }
  uint64_t node = 0;
  int op = op_of(c.code, rcp != nullptr, t.kind == wire::kCpClass);
  if (rccp && op >= 0 && (t.kind == wire::kCpClass || rcp)) {
    cu_error_t* th = guarded([&] { node = rcp ? rcp->getTargetNodeId(op) : rccp->getTargetNodeId(op); });
    if (th) {
      trace("getTargetNodeId of a batch failed: " + RMErrorText(th, nullptr));
      cu_rel_error_1(th);
      node = 0;
    }
  }
  if (rcp) releaseRcp(rcp);
  if (!node) return false;
  const RMClassInfo* info = catalog_.find(cid);
  if (node == nodeId_ || (info && (info->props & RM_CLASS_MTYPE_DIVIDED))) {
    trace("batch served here: the broker refuses its redirect");
    return false;
  }
  writeMsg(u->epoch, wire::encode_response(
                        redirect_answer(c.code, m.tracking, t.first, t.kind, t.id0, t.id1, wire::kRspBatchRedirect, node)));
  return true;
}

void RMRccp::batchDefineResources(RMDefineResourceResponse** rsps, const vn_structured_data_t* const* opts,
                                  const rm_attribute_value* const* values, const uint32_t* counts, uint32_t items) {
  for (uint32_t i = 0; i < items; ++i) defineResource(rsps[i], opts[i], values[i], counts[i]);
}

void RMRccp::batchUndefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t* opts,
                                    const vn_resource_handle_t* h, uint32_t n) {
  undefineResources(rsp, opts, h, n);
}

void RMRccp::batchSetResourceAttributeValues(RMBatchSetAttributeValuesData* data) {
  for (uint32_t i = 0; i < data->getNumRequests(); ++i) {
    RMSetAttributeValuesRequest* r = data->getRequest(i);
    uint32_t n = 0;
    const rm_attribute_value* v = r->getValues(&n);
    r->getRcp()->setAttributeValues(r, v, n);
  }
}

bool RMVuva::runBatch(const std::shared_ptr<Unit>& u) {
  const wire::CommandMsg& m = u->msg;
  if (!(m.flags & wire::kCmdBatch) || m.targets.empty()) return false;
  vn::pval::Arena arena;
  auto values_of = [&](const wire::Command& c, std::vector<rm_attribute_value>& out) {
    for (const wire::AttrValue& v : c.values) {
      rm_attribute_value a{};
      a.rm_attribute_id = v.id;
      a.rm_data_type = vn_data_type_t(v.type);
      if (!c.value(v.type, v.cell, arena, a.rm_value)) return false;
      out.push_back(a);
    }
    return true;
  };
  uint16_t cid = m.targets[0].class_id();
  RMRccp* rccp = nullptr;
  std::vector<RMRcp*> held;
  struct Release {
    RMVuva* v;
    std::vector<RMRcp*>& r;
    ~Release() {
      for (RMRcp* x : r) v->releaseRcp(x);
    }
  } release{this, held};
  bool sets = true, defines = m.targets.size() == 1 && m.targets[0].kind == wire::kCpClass && !m.commands.empty();
  bool undefines = defines;
  for (const wire::Command& c : m.commands) {
    defines = defines && c.code == 0x400D;
    undefines = undefines && c.code == 0x400E;
  }
  {
    std::lock_guard<std::mutex> g(cpM_);
    for (RMRccp* k : rccps_)
      if (k->id_ == cid) rccp = k;
    for (const wire::Target& t : m.targets) {
      // Every member a resource of one class with a set, each object still there.
      auto it = t.kind == wire::kCpResource ? tokens_.find(t.index()) : tokens_.end();
      bool ok = it != tokens_.end() && it->second->rccp_ == rccp && t.class_id() == cid &&
                t.first < m.commands.size() && m.commands[t.first].code == 0x4014;
      if (!ok) {
        sets = false;
        break;
      }
      ++it->second->users_;
      held.push_back(it->second);
    }
  }
  if (!rccp || (!sets && !defines && !undefines)) return false;
  if (undefines) {
    const wire::Target& t = m.targets[0];
    for (uint32_t ci = 0; ci < m.commands.size(); ++ci) {
      const wire::Command& c = m.commands[ci];
      vn_value_t o{};
      if (c.opt_type == VN_SD_PTR && !c.value(c.opt_type, c.opt_cell, arena, o)) o.ptr_sd = nullptr;
      RMUndefineResourcesResponse rsp(this, u, ci, t, c.handles);
      cu_error_t* thrown = guarded([&] {
        rccp->batchUndefineResources(&rsp, o.ptr_sd, c.handles.data(), uint32_t(c.handles.size()));
      });
      rsp.finish(thrown, thrown != nullptr);
      cu_rel_error_1(thrown);
    }
    return true;
  }
  if (sets) {
    std::vector<std::unique_ptr<RMSetAttributeValuesRequest>> reqs;
    RMBatchSetAttributeValuesData data;
    for (size_t k = 0; k < m.targets.size(); ++k) {
      const wire::Target& t = m.targets[k];
      const wire::Command& c = m.commands[t.first];
      std::vector<rm_attribute_value> vals;
      std::vector<int32_t> ids;
      for (const auto& v : c.values) ids.push_back(v.id);
      if (!values_of(c, vals)) return false;
      reqs.push_back(std::make_unique<RMSetAttributeValuesRequest>(this, u, t.first, t, ids, held[k], vals));
      data.reqs_.push_back(reqs.back().get());
    }
    cu_error_t* thrown = guarded([&] { rccp->batchSetResourceAttributeValues(&data); });
    if (data.redirect_ && !thrown) {
      const RMClassInfo* info = catalog_.find(cid);
      if (data.redirect_ != nodeId_ && !(info && (info->props & RM_CLASS_MTYPE_DIVIDED))) {
        const wire::Target& t = m.targets[0];
        writeMsg(u->epoch, wire::encode_response(redirect_answer(0x4014, m.tracking, t.first, t.kind, t.id0, t.id1,
                                                                 wire::kRspBatchRedirect, data.redirect_)));
        return true;
      }
      thrown = common(RM_EINTERNAL, "cannot redirect");
    }
    for (auto& r : reqs) r->finish(thrown, thrown != nullptr);
    cu_rel_error_1(thrown);
    return true;
  }
  // Defines: one class target, every command a define.
  const wire::Target& t = m.targets[0];
  std::vector<std::unique_ptr<RMDefineResourceResponse>> rsps;
  std::vector<RMDefineResourceResponse*> rp;
  std::vector<std::vector<rm_attribute_value>> vals(m.commands.size());
  std::vector<const rm_attribute_value*> vp;
  std::vector<uint32_t> counts;
  std::vector<const vn_structured_data_t*> opts;
  for (uint32_t ci = 0; ci < m.commands.size(); ++ci) {
    const wire::Command& c = m.commands[ci];
    vn_value_t o{};
    if (!values_of(c, vals[ci]) || (c.opt_type == VN_SD_PTR && !c.value(c.opt_type, c.opt_cell, arena, o))) return false;
    rsps.push_back(std::make_unique<RMDefineResourceResponse>(this, u, ci, t));
    rp.push_back(rsps.back().get());
    vp.push_back(vals[ci].data());
    counts.push_back(uint32_t(vals[ci].size()));
    opts.push_back(c.opt_type == VN_SD_PTR ? o.ptr_sd : nullptr);
  }
  cu_error_t* thrown = guarded(
      [&] { rccp->batchDefineResources(rp.data(), opts.data(), vp.data(), counts.data(), uint32_t(rp.size())); });
  for (auto& r : rsps) r->finish(thrown, thrown != nullptr);
  cu_rel_error_1(thrown);
  return true;
}

void RMVuva::runUnit(const std::shared_ptr<Unit>& u) {
  RMReadScope reads;  // each table this command reads is looked at once
  struct GatherScope {
    RMVuva* v;
    Gather g;
    Gather* prev;
    GatherScope(RMVuva* v, const std::shared_ptr<Unit>& u, bool on) : v(v), prev(tl_gather) {
      if (!on) return;
      g.vuva = v;
      g.epoch = u->epoch;
      tl_gather = &g;
    }
    ~GatherScope() {
      if (tl_gather != &g) return;
      v->flushGathered(true);
      tl_gather = prev;
    }
  } gather(this, u, !u->internal && answers_gather(u->msg));
  if (batchRedirected(u)) return;
  if (runBatch(u)) return;
  const wire::CommandMsg& m = u->msg;
  bool batch = m.flags & wire::kCmdBatch;
  // Only a message of gets alone holds them back: any other command answers in its own turn.
  std::optional<GetRun> run;
  if (!batch && std::all_of(m.commands.begin(), m.commands.end(), [](const wire::Command& c) { return c.code == 0x4013; }))
    run.emplace(this);
  GetRun* rp = run ? &*run : nullptr;
  for (size_t k = 0; k < m.targets.size(); ++k) {
    const wire::Target& t = m.targets[k];
    // A listing asks thousands of resources one after the other: the objects of the next ones
    // are on their way into the cache while this one is answered.
    const wire::Target* ahead = k + 2 < m.targets.size() ? &m.targets[k + 2] : nullptr;
    gather.g.left = m.targets.size() - k;
    // A resource target of a batch has its one command; a class target has every command.
    uint32_t last = batch && t.kind == wire::kCpResource ? uint32_t(t.first) + 1 : uint32_t(m.commands.size());
    if (t.kind == wire::kCpManager) {
      if (rp) rp->flush();
      for (uint32_t ci = t.first; ci < last; ++ci)
        if (m.commands[ci].code == 0x4002) bindClasses(u, m.commands[ci]);
        else if (m.commands[ci].code == 0x4003)
          for (uint16_t id : m.commands[ci].class_ids) {
            std::vector<RMRccp*> cs;
            {
              std::lock_guard<std::mutex> g(cpM_);
              cs = rccps_;
            }
            for (RMRccp* c : cs)
              if (c->id_ == id) guarded([&] { unbindRCCP(c); });
          }
      continue;
    }
    for (uint32_t ci = t.kind == wire::kCpClass ? 0 : t.first; ci < last; ++ci) dispatch(u, ci, t, ahead, rp);
  }
  if (rp) rp->flush();
}

void RMVuva::bindClasses(const std::shared_ptr<Unit>& u, const wire::Command& c) {
  wire::Response r;
  r.code = 0x4002;
  r.cp_kind = wire::kCpManager;
  for (uint16_t id : c.class_ids) {
    const RMClassInfo* info = catalog_.find(id);
    RMRccp* rccp = nullptr;
    cu_error_t* err = nullptr;
    if (info) {
      cu_error_t* thrown = guarded([&] { rccp = bindRCCP(info->name.c_str(), &err); });
      if (thrown) {
        cu_rel_error_1(err);
        err = thrown;
      }
    }
    // Objects for the rows of a table-driven class, once, before its first command.
    if (rccp && rccp->def_ && !rccp->rcpsMade_) {
      cu_error_t* made = guarded([&] { rccp->createRCPs(); });
      if (made) {
        trace("class " + info->name + ": createRCPs failed: " + RMErrorText(made, nullptr));
        cu_rel_error_1(made);
      }
    }
    // The class is reported bound whatever happened (an error here makes the broker close and
    // reconnect for ever); its commands get the error instead.
    if (rccp) rccp->bound_ = true;
    if (info) {
      std::lock_guard<std::mutex> g(cpM_);
      if (rccp) unboundClasses_.erase(id);
      else unboundClasses_[id] = info->name;
    }
    if (err) {
      trace("class " + (info ? info->name : std::to_string(id)) + " not bound: " + RMErrorText(err, nullptr));
      cu_rel_error_1(err);
    }
    wire::RspItem it;
    it.index = id;
    r.items.push_back(it);
    if (rccp) postEvent([rccp] { rccp->connectionChanged(RM_KVQ_CONNECTED); });
  }
  writeMsg(u->epoch, wire::encode_response(r));
}

void RMVuva::prefetchLocked(const wire::Target& t) {
  if (t.kind != wire::kCpResource) return;
  auto it = tokens_.find(t.index());
  if (it == tokens_.end()) return;
  const RMRcp* r = it->second;
  __builtin_prefetch(r);  // the virtual calls
  __builtin_prefetch(&r->users_);
  __builtin_prefetch(&r->handle_);
  __builtin_prefetch(&r->rccp_);
}

void RMVuva::dispatch(const std::shared_ptr<Unit>& u, uint32_t ci, const wire::Target& t, const wire::Target* ahead,
                      GetRun* run) {
  const wire::Command& c = u->msg.commands[ci];
  // What the run holds is answered before anything of this target; only a resource get may
  // join it (decided below, once the target is known to be served here).
  if (run && (c.code != 0x4013 || t.kind != wire::kCpResource)) run->flush();
  uint16_t cid = t.class_id();
  RMRccp* rccp = nullptr;
  RMRcp* rcp = nullptr;
  {
    std::lock_guard<std::mutex> g(cpM_);
    for (RMRccp* k : rccps_)
      if (k->id_ == cid) rccp = k;
    if (t.kind == wire::kCpResource) {
      auto it = tokens_.find(t.index());
      if (it != tokens_.end() && it->second->rccp_ == rccp) rcp = it->second;
      if (rcp) ++rcp->users_;  // kept whole until this call is over, even if deleted meanwhile
    }
    if (ahead) prefetchLocked(*ahead);
  }
  struct Release {
    RMVuva* v;
    RMRcp* r;
    ~Release() {
      if (r) v->releaseRcp(r);
    }
  } release{this, rcp};
  // The command this thread is busy with, for the status report: written when it changes, not
  // for each of the thousands of targets of one get.
  if (tl_busy.vuva != this || tl_busy.code != c.code) {
    std::lock_guard<std::mutex> g(qM_);
    auto b = busy_.find(std::this_thread::get_id());
    if (b != busy_.end()) {
      b->second.code = c.code;
      tl_busy = {this, c.code};
    }
  }
  // A response to this (target, command) with nothing in it yet.
  auto header = [&] {
    wire::Response r;
    r.code = c.code;
    r.tracking = u->msg.tracking;
    r.target = ci;
    r.cp_kind = t.kind;
    r.id0 = t.id0;
    r.id1 = t.id1;
    return r;
  };
  bool monitoring = c.code == 0x401E || c.code == 0x401F || c.code == 0x4020 || c.code == 0x4021;
  auto simple_error = [&](uint32_t id, const char* arg, const cu_error_t* rec = nullptr) {
    if (run) run->flush();
    wire::Response r = header();
    std::optional<wire::ErrorInfo> ei;
    if (rec) {
      ei = wire::error_info(rec);
    } else if (id) {
      cu_error_t* e = common(id, arg);
      ei = wire::error_info(e);
      cu_rel_error_1(e);
    }
    switch (c.code) {
      case 0x4001:
        for (const auto& h : c.handles) {
          wire::RspItem it;
          it.handle = h;
          it.error = ei;
          r.items.push_back(it);
        }
        break;
      case 0x400B:  // an empty list closes the link: each resource gets the error
        for (size_t k = 0; k < c.handles.size(); ++k) {
          wire::RspItem it;
          it.handle = c.handles[k];
          it.ref = k < c.words.size() ? c.words[k] : 0;
          it.error = ei;
          r.items.push_back(it);
        }
        break;
      case 0x400C:  // an unbind always succeeds
        for (uint32_t idx : c.words) {
          wire::RspItem it;
          it.index = idx;
          r.items.push_back(it);
        }
        break;
      case 0x400D:
        r.handles.assign(1, *cu_ptr_invld_rsrc_hndl_1);
        r.error = ei;
        break;
      case 0x400E:
        for (size_t k = 0; k < c.handles.size(); ++k) {
          wire::Response one = r;
          one.handles.assign(1, c.handles[k]);
          one.error = ei;
          one.flags = k + 1 == c.handles.size() ? wire::kRspLast : 0;
          writeMsg(u->epoch, wire::encode_response(one));
        }
        return;
      case 0x4011: {
        wire::RspItem it;
        it.index = c.word16;
        it.error = ei;
        r.items.push_back(it);
        break;
      }
      case 0x4013:
      case 0x401E:
      case 0x4020:
      case 0x4014:
      case 0x401F:
      case 0x4021: {
        std::vector<int32_t> ids = c.ids;
        if (c.code == 0x4014)
          for (const auto& v : c.values) ids.push_back(v.id);
        if (c.code == 0x4020)
          for (const auto& mm : c.monitor) ids.push_back(mm.second);
        bool ok = c.code == 0x401F || c.code == 0x4021;  // stop and disable always succeed
        for (int32_t id : ids) {
          wire::RspItem it;
          it.index = uint32_t(id);
          if (!ok) it.error = ei;
          r.items.push_back(it);
        }
        break;
      }
      default:
        r.error = ei;
    }
    writeMsg(u->epoch, wire::encode_response(r));
  };
  (void)monitoring;

  if (!rccp && t.kind == wire::kCpClass) {
    cu_error_t* err = nullptr;
    rccp = retryBind(cid, &err);
    if (err) {
      simple_error(0, nullptr, err);
      cu_rel_error_1(err);
      return;
    }
  }
  if (!rccp) return simple_error(RM_ENOCLASS, std::to_string(cid).c_str());
  if (t.kind == wire::kCpResource && !rcp) return simple_error(monitoring ? RM_EUNDEFINED : RM_ENORSRC, nullptr);

  // Routing: an operation another node serves is answered with a redirect to it.
  int op = op_of(c.code, rcp != nullptr, t.kind == wire::kCpClass);
  if (op >= 0 && !(u->msg.flags & wire::kCmdBatch)) {
    uint64_t node = 0;
    cu_error_t* th = guarded([&] { node = rcp ? rcp->getTargetNodeId(op) : rccp->getTargetNodeId(op); });
    if (th) {
      simple_error(0, nullptr, th);
      cu_rel_error_1(th);
      return;
    }
    if (node) {
      const RMClassInfo* info = catalog_.find(cid);
      // The broker closes the link on a redirect to itself or for a divided class.
      if (node == nodeId_ || (info && (info->props & RM_CLASS_MTYPE_DIVIDED)))
        return simple_error(RM_EINTERNAL, "cannot redirect");
      if (run) run->flush();
      wire::Response r = header();
      r.flags = wire::kRspLast | wire::kRspRedirect;
      r.node = node;
      r.area_none = true;
      writeMsg(u->epoch, wire::encode_response(r));
      return;
    }
  }

  vn::pval::Arena arena;
  auto native_values = [&](std::vector<rm_attribute_value>& out) {
    for (const wire::AttrValue& v : c.values) {
      rm_attribute_value a{};
      a.rm_attribute_id = v.id;
      a.rm_data_type = vn_data_type_t(v.type);
      if (!c.value(v.type, v.cell, arena, a.rm_value)) return false;
      out.push_back(a);
    }
    return true;
  };
  auto sd_of = [&](vn_structured_data_t*& sd) {
    vn_value_t v{};
    sd = nullptr;
    if (c.opt_type != VN_SD_PTR) return c.opt_type == 0;
    if (!c.value(c.opt_type, c.opt_cell, arena, v)) return false;
    sd = v.ptr_sd;
    return true;
  };

  cu_error_t* thrown = nullptr;
  switch (c.code) {
    case 0x4001: {
      RMValidateResourceHandlesResponse rsp(this, u, ci, t, c.handles);
      thrown = guarded([&] { rccp->validateResourceHandles(&rsp, c.handles.data(), uint32_t(c.handles.size())); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4006:
    case 0x4007: {
      RMEnumResourcesResponse rsp(this, u, ci, t, c.code);
      thrown = guarded([&] {
        if (c.code == 0x4006) rccp->enumerateResources(&rsp);
        else rccp->enumerateSelectResources(&rsp, c.select.c_str());
      });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x400B: {
      wire::Response r = header();
      for (size_t k = 0; k < c.handles.size(); ++k) {
        wire::RspItem it;
        it.handle = c.handles[k];
        it.ref = k < c.words.size() ? c.words[k] : 0;
        RMRcp* b = nullptr;
        cu_error_t* err = nullptr;
        // The existing object is held while the manager binds it: a deletion meanwhile waits.
        RMRcp* held = nullptr;
        {
          std::lock_guard<std::mutex> g(cpM_);
          held = rccp->findRcpByHandle(&c.handles[k]);
          if (held && held->deleted_) held = nullptr;
          if (held) ++held->users_;
        }
        struct Hold {
          RMVuva* v;
          RMRcp* r;
          ~Hold() {
            if (r) v->releaseRcp(r);
          }
        } hold{this, held};
        cu_error_t* th = guarded([&] { b = rccp->bindRCP(&c.handles[k], &err); });
        if (th) cu_rel_error_1(err), err = th;
        std::lock_guard<std::mutex> g(cpM_);
        if (b && b->deleted_ && !err) err = common(RM_ENORSRC);  // deleted while being bound
        if (b && !err) {
          // A token index stays with its object for the object's life.
          if (!b->token_) {
            b->token_ = nextToken_++;
            tokens_[b->token_] = b;
          }
          b->bound_ = true;
          it.id0 = b->token_;
          it.id1 = uint32_t(cid) << 16;
        } else {
          if (!err) err = common(RM_ENORSRC);
          it.error = wire::error_info(err);
        }
        cu_rel_error_1(err);
        r.items.push_back(std::move(it));
      }
      writeMsg(u->epoch, wire::encode_response(r));
      break;
    }
    case 0x400C: {
      wire::Response r = header();
      for (uint32_t idx : c.words) {
        RMRcp* b = nullptr;
        {
          std::lock_guard<std::mutex> g(cpM_);
          auto it = tokens_.find(idx & 0xFFFFFF);
          if (it != tokens_.end()) b = it->second;
          if (b) ++b->users_;
        }
        if (b) {
          cu_error_t* th = guarded([&] { rccp->unbindRCP(b); });
          cu_rel_error_1(th);  // an unbind always succeeds for the broker
          b->bound_ = false;
          releaseRcp(b);
        }
        wire::RspItem it;
        it.index = idx;
        r.items.push_back(it);
      }
      writeMsg(u->epoch, wire::encode_response(r));
      break;
    }
    case 0x400D: {
      RMDefineResourceResponse rsp(this, u, ci, t);
      std::vector<rm_attribute_value> vals;
      vn_structured_data_t* opts = nullptr;
      if (!native_values(vals) || !sd_of(opts)) {
        cu_error_t* e = common(RM_EBADVALUE, "value");
        rsp.finish(e, false);
        cu_rel_error_1(e);
        break;
      }
      thrown = guarded([&] { rccp->defineResource(&rsp, opts, vals.data(), uint32_t(vals.size())); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x400E: {
      RMUndefineResourcesResponse rsp(this, u, ci, t, c.handles);
      vn_structured_data_t* opts = nullptr;
      sd_of(opts);
      thrown = guarded([&] { rccp->undefineResources(&rsp, opts, c.handles.data(), uint32_t(c.handles.size())); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x400F: {
      RMSimpleResponse rsp(this, u, ci, t, c.code);
      thrown = guarded([&] { rccp->refreshConfig(&rsp); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4011: {
      if (t.kind == wire::kCpClass && (c.word16 == 0x7FFFFFFE || c.word16 == 0x7FFFFFFD)) {
        // The broker's built-in quorum actions of global classes: done, nothing to say.
        wire::Response r = header();
        writeMsg(u->epoch, wire::encode_response(r));
        break;
      }
      RMActionResponse rsp(this, u, ci, t, c.word16);
      vn_structured_data_t* in = nullptr;
      sd_of(in);
      thrown = guarded([&] {
        if (rcp) rcp->invokeAction(&rsp, c.word16, in);
        else rccp->invokeClassAction(&rsp, c.word16, in);
      });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4013: {
      auto broker_own = [](int32_t id) { return id == 0x7FFFFFFE || id == 0x7FFFFFFF; };
      if (run && rcp && std::none_of(c.ids.begin(), c.ids.end(), broker_own)) {
        bool batches = false;
        cu_error_t* th = guarded([&] { batches = rccp->batchesResourceGets(); });
        cu_rel_error_1(th);
        if (batches) {
          release.r = nullptr;  // the run releases it
          run->add(u, ci, t, rccp, rcp);
          break;
        }
      }
      if (run) run->flush();
      RMAttributeValueResponse rsp(this, u, ci, t, c.code, &c.ids);  // c outlives rsp
      // Most gets name none of the broker's own attributes: their list is passed as it came.
      std::vector<int32_t> ids;
      const int32_t* pass = c.ids.data();
      uint32_t count = uint32_t(c.ids.size());
      if (std::any_of(c.ids.begin(), c.ids.end(), broker_own)) {
        ids.reserve(c.ids.size());
        cu_error_t* bad = common(RM_EBADATTRID, nullptr);
        for (int32_t id : c.ids)
          if (broker_own(id)) rsp.addError(id, bad);
          else ids.push_back(id);
        cu_rel_error_1(bad);
        pass = ids.data();
        count = uint32_t(ids.size());
      }
      thrown = guarded([&] {
        if (rcp) rcp->getAttributeValues(&rsp, pass, count);
        else rccp->getClassAttributeValues(&rsp, pass, count);
      });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4014: {
      std::vector<int32_t> ids;
      for (const auto& v : c.values) ids.push_back(v.id);
      RMAttributeIdResponse rsp(this, u, ci, t, c.code, ids);
      std::vector<rm_attribute_value> vals;
      if (!native_values(vals)) {
        cu_error_t* e = common(RM_EBADVALUE, "value");
        rsp.finish(e, false);
        cu_rel_error_1(e);
        break;
      }
      thrown = guarded([&] {
        if (rcp) rcp->setAttributeValues(&rsp, vals.data(), uint32_t(vals.size()));
        else rccp->setClassAttributeValues(&rsp, vals.data(), uint32_t(vals.size()));
      });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4015:
    case 0x4016:
    case 0x4017: {
      RMSimpleResponse rsp(this, u, ci, t, c.code);
      vn_structured_data_t* opts = nullptr;
      sd_of(opts);
      if (!rcp) {
        cu_error_t* e = common(RM_ENORSRC);
        rsp.finish(e, false);
        cu_rel_error_1(e);
        break;
      }
      thrown = guarded([&] {
        if (c.code == 0x4015) rcp->online(&rsp, c.node_ids.data(), uint32_t(c.node_ids.size()), opts);
        else if (c.code == 0x4016) rcp->offline(&rsp, c.word16, opts);
        else rcp->reset(&rsp, opts);
      });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x401E:
    case 0x4020: {
      std::vector<int32_t> ids = c.ids;
      std::vector<rm_monitoring_data> md;
      if (c.code == 0x4020)
        for (const auto& [interval, id] : c.monitor) {
          ids.push_back(id);
          md.push_back(rm_monitoring_data{id, interval});
        }
      RMAttributeValueResponse rsp(this, u, ci, t, c.code, ids);
      RMControlPoint* cp = rcp ? static_cast<RMControlPoint*>(rcp) : rccp;
      rsp.monitorTarget(cp);
      auto release = [&] {
        if (c.code == 0x4020) releaseStarts(cp, ids);
        else releaseEnables(cp, ids);
      };
      if (c.code == 0x4020) holdStarts(cp, ids);
      else holdEnables(cp, ids);
      thrown = guarded([&] {
        uint32_t n = uint32_t(c.code == 0x4020 ? md.size() : ids.size());
        if (c.code == 0x4020) {
          if (rcp) rcp->startMonitoringResourceAttrs(&rsp, md.data(), n);
          else rccp->startMonitoringClassAttrs(&rsp, md.data(), n);
        } else if (rcp) {
          rcp->enablePersResourceAttrsNotification(&rsp, ids.data(), n);
        } else {
          rccp->enablePersClassAttrsNotification(&rsp, ids.data(), n);
        }
      });
      try {
        rsp.finish(thrown, thrown != nullptr);
      } catch (...) {
        release();  // an answer that failed still ends the hold
        throw;
      }
      release();
      break;
    }
    case 0x401F:
    case 0x4021: {
      RMAttributeIdResponse rsp(this, u, ci, t, c.code, c.ids);
      RMControlPoint* cp = rcp ? static_cast<RMControlPoint*>(rcp) : rccp;
      // Stopped for the broker whatever the manager said: no more values, the slot is free.
      // Before the manager's callback, which may itself answer: once the broker has the
      // answer, it may start the id again at once, and that start (on another command thread)
      // must not be undone here.
      {
        std::lock_guard<std::mutex> g(cp->fwM_);
        for (int32_t id : c.ids) {
          if (c.code == 0x401F) {
            cp->enabled_.erase(id);
            auto held = cp->enabling_.find(id);
            if (held != cp->enabling_.end()) {  // an enable in flight enters nothing
              held->second.live = false;
              held->second.held.clear();
            }
            continue;
          }
          auto it = cp->started_.find(id);
          if (it == cp->started_.end()) continue;
          if (it->second.slot) freeSlot(it->second.slot);
          cp->started_.erase(it);
        }
      }
      thrown = guarded([&] {
        uint32_t n = uint32_t(c.ids.size());
        if (c.code == 0x4021) {
          if (rcp) rcp->stopMonitoringResourceAttrs(&rsp, c.ids.data(), n);
          else rccp->stopMonitoringClassAttrs(&rsp, c.ids.data(), n);
        } else if (rcp) {
          rcp->disablePersResourceAttrsNotification(&rsp, c.ids.data(), n);
        } else {
          rccp->disablePersClassAttrsNotification(&rsp, c.ids.data(), n);
        }
      });
      rsp.finish(thrown, thrown != nullptr);
      if (testStopAnswered) testStopAnswered(cp);
      break;
    }
    case 0x4023: {
      RMEnumResourcesResponse rsp(this, u, ci, t, c.code);
      thrown = guarded([&] { rccp->startMonitoringMatchSet(&rsp, c.select.c_str(), c.match_id, c.match_options); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    case 0x4024: {
      RMSimpleResponse rsp(this, u, ci, t, c.code);
      thrown = guarded([&] { rccp->stopMonitoringMatchSet(&rsp, c.match_id); });
      rsp.finish(thrown, thrown != nullptr);
      break;
    }
    default:
      // Codes the broker never answers are not answered (an answer would close the link).
      trace("command code " + std::to_string(c.code) + " ignored");
      break;
  }
  cu_rel_error_1(thrown);
}

}  // namespace vorn_rmf::core
