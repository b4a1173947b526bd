// The propagation table and its control: start, stop, parameters, the table's build and merges,
// and the answering side of "PropagateConfig".
#include "drm_prop.h"

#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "domainrm.h"
#include "vn/cu_error.h"
#include "vn/rmf_values.h"

namespace domainrm {

namespace {
#define trace propTrace


void freeAddrs(NwInterfaceIp* a) {
  while (a) {
    NwInterfaceIp* n = a->pNext;
    delete a;
    a = n;
  }
}

bool isU32(const vn_structured_data_t* sd, uint32_t i) {
  return i < sd->element_count && sd->elements[i].data_type == VN_UINT32;
}
bool isU64(const vn_structured_data_t* sd, uint32_t i) {
  return i < sd->element_count && sd->elements[i].data_type == VN_UINT64;
}
bool isStr(const vn_structured_data_t* sd, uint32_t i) {
  return i < sd->element_count && sd->elements[i].data_type == VN_CHAR_PTR && sd->elements[i].value.ptr_char;
}
uint32_t u32(const vn_structured_data_t* sd, uint32_t i) { return sd->elements[i].value.val_uint32; }
uint64_t u64(const vn_structured_data_t* sd, uint32_t i) { return sd->elements[i].value.val_uint64; }

void freeNetIfs(NetIfInfo* l) {
  while (l) {
    NetIfInfo* n = l->pNext;
    delete l;
    l = n;
  }
}
}  // namespace

bool atLeast2500(PropagationHost& h) { return compareVORNVersions(h.activeVersionNum(), 0x2050000, 0) >= 0; }

void propTrace(int cat, const char* fmt, ...) {
  if (!pTrace) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  pTrace->recordString(cat, 1, 0x1500, "%s", buf);
}

cu_error_t* currentExceptionRecord() {
  try {
    throw;
  } catch (const std::exception& x) {
    return vorn_rmf::RMMapExceptionToError(x);
  } catch (...) {
    return pkg_error(18, 132, "Propagation", __LINE__, __FILE__, nullptr);
  }
}

// ---- Entries ---------------------------------------------------------------------------------

const char* PropagTableEntry::addrAt(unsigned i) const {
  const NwInterfaceIp* a = pnwIp;
  while (a && i--) a = a->pNext;
  return a ? a->ip.c_str() : nullptr;
}

unsigned PropagTableEntry::numAddrs() const {
  unsigned n = 0;
  for (const NwInterfaceIp* a = pnwIp; a; a = a->pNext) ++n;
  return n;
}

// ---- The host's world ------------------------------------------------------------------------

uint64_t PropagationHost::nowUsecs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000ULL + uint64_t(tv.tv_usec);
}

void PropagationHost::sleepUsecs(long us) { usleep(useconds_t(us)); }

std::unique_ptr<PingCollection> PropagationHost::makePing() { return std::make_unique<PingCollection>(); }

namespace {
class RealSession : public PropSession {
 public:
  RealSession(const char* addr, uint32_t options)
      : s_(RMAC_TRACE_LEVEL_FYI, addr, 0, options, internalCfg.rmacSessStartTimeout, internalCfg.rmacSessActTimeout) {}
  void endSession() override { s_.endSession(); }
  int submitRequest(RMACRequestBaseV1* req, RMACCallbackBaseV1* cb) override { return s_.submitRequest(req, cb); }

 private:
  RMACSessionV1 s_;
};
}  // namespace

std::unique_ptr<PropSession> PropagationHost::openSession(const char* addr, uint32_t options) {
  return std::make_unique<RealSession>(addr, options);
}

bool PropagationHost::unauthAllowed() { return securityAllowsUnauthenticated(); }

// ---- Construction ----------------------------------------------------------------------------

Propagation::Propagation(PeerDomainRcp* rcp, uint64_t nodeId) : Propagation(makeDomainHost(rcp), nodeId) {}

Propagation::Propagation(std::unique_ptr<PropagationHost> host, uint64_t nodeId)
    : RMErrorList(8), host_(std::move(host)), itsLocalNodeId(nodeId) {
  itsStartQuorumType = host_ ? host_->quorumType() : 0;
}

Propagation::~Propagation() {
  finalUnsched();
  // The owner stopped the thread; a finished one still waiting for its clean-up goes here.
  if (pItsPropagThread) {
    try {
      pItsPropagThread->join();
    } catch (...) {
    }
    delete pItsPropagThread;
    pItsPropagThread = nullptr;
  }
  freePropagTable();
}

void Propagation::addError(const char* domainName, uint64_t nodeId, const cu_error_t* err) {
  char key[320];
  std::snprintf(key, sizeof key, "%s(%llx)", domainName ? domainName : "", (unsigned long long)nodeId);
  RMErrorList::addError(key, err);
}

// ---- Control ---------------------------------------------------------------------------------

void Propagation::startPropagation(uint32_t endCriteria, uint32_t timeLimit, uint32_t operation, uint32_t propagate,
                                   uint32_t keepTable, uint32_t startQuorumType) {
  itsPropagType = endCriteria;
  itsPropagTimeout = timeLimit;
  itsOperation = operation;
  itsPropagateFlag = uint8_t(propagate);
  itsKeepPropagTable = uint8_t(keepTable);
  itsStartQuorumType = startQuorumType;
  clearPropagationComplete();
  PropagationHost& h = *host_;
  std::unique_lock<std::recursive_mutex> g(itsMutex);
  try {
    if (atLeast2500(h)) itsNumQuorumNodes = h.numQuorumNodes();
    bool defined = true;
    if (!pItsPropagTable) {
      initPropagTable(uint32_t(h.nowUsecs() / 1000000ULL));
      bool q = false;
      defined = h.lookupNode(itsLocalNodeId, &q);
    }
    g.unlock();
    if (!defined) {
      trace(DRD_ERRORS, "startPropagation: node %llx is not defined in %s", (unsigned long long)itsLocalNodeId,
            h.name());
      DRDException("Propagation::startPropagation", __LINE__, __FILE__, 13, 119, (unsigned long long)itsLocalNodeId);
    }
    const int defNodes = h.numNodesDefined();
    g.lock();
    if (!pItsEntry && !(pItsPropagTable == nullptr && defNodes == 1))
      throw vorn_rmf::RMOperError("startPropagation", __LINE__, __FILE__,
                                  "\"No local interfaces are in the configuration\"", -1);
    const bool needed = pItsEntry && defNodes > 1;
    if (!needed) {
      g.unlock();
      setPropagationComplete();
      if (operation == 1) h.onlineFromPropag();
      return;
    }
    // A thread of an earlier run that ended but was not cleaned up yet is joined first, so that
    // this run gets a thread of its own.
    unschedPropThdCleanup();
    if (pItsPropagThread) {
      PropagationThread* old = pItsPropagThread;
      pItsPropagThread = nullptr;
      try {
        old->join();
      } catch (...) {
      }
      delete old;
    }
    setActiveFlag(1);
    auto* t = new PropagationThread();
    pItsPropagThread = t;
    t->setParms(this, pItsEntry);
    t->start(this);
  } catch (...) {
    if (!g.owns_lock()) g.lock();
    if (pItsPropagThread && !pItsPropagThread->getRunning()) {
      delete pItsPropagThread;
      pItsPropagThread = nullptr;
    }
    if (!pItsPropagThread) freePropagTable();
    setActiveFlag(0);
    throw;
  }
}

int Propagation::updatePropagationParms(uint32_t endCriteria, uint32_t timeLimit) {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  if (!isActive()) return 0;
  itsPropagType = endCriteria;
  itsPropagTimeout = timeLimit;
  return 1;
}

int Propagation::stopPropagation() {
  {
    std::lock_guard<std::recursive_mutex> g(itsMutex);
    if (!pItsPropagThread || !isActive()) return 0;
    pItsPropagThread->setStopFlag();
  }
  waitCompletion();
  return 1;
}

void Propagation::waitCompletion() {
  PropagationThread* t;
  {
    std::lock_guard<std::recursive_mutex> g(itsMutex);
    t = pItsPropagThread;
  }
  if (!t) return;
  try {
    t->join();
  } catch (...) {
    std::lock_guard<std::recursive_mutex> g(itsMutex);
    if (pItsPropagThread == t) {
      pItsPropagThread = nullptr;
      delete t;
    }
    throw;
  }
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  if (pItsPropagThread == t) {
    pItsPropagThread = nullptr;
    delete t;
  }
}

void Propagation::cleanupThread() {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  if (pItsPropagThread && !pItsPropagThread->getRunning()) {
    pItsPropagThread->join();
    delete pItsPropagThread;
    pItsPropagThread = nullptr;
  }
}

namespace {
vorn_rmf3v::RMSchedule* scheduler() { return pVuva ? pVuva->getScheduler() : nullptr; }

void propagCleanup(void* arg) {
  auto* p = static_cast<Propagation*>(arg);
  try {
    p->waitCompletion();
  } catch (const std::exception& e) {
    trace(DRD_ERRORS, "PropagCleanup: %s", e.what());
  }
}
}  // namespace

void Propagation::schedPropThdCleanup() {
  // The thread cannot join itself: the scheduler does it about 2 s after it ends. Without a
  // scheduler the next start, stopPropagation or the owner's end joins it.
  vorn_rmf3v::RMSchedule* s = scheduler();
  if (!s) return;
  timespec due = vorn_rmf3v::RMSchedule::getCurrentTime();
  due.tv_sec += 2;
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  itsSchedPropThdCleanup = s->addOperation("PropagCleanup", propagCleanup, this, &due);
}

void Propagation::unschedPropThdCleanup() {
  uint64_t h;
  {
    std::lock_guard<std::recursive_mutex> g(itsMutex);
    h = itsSchedPropThdCleanup;
    itsSchedPropThdCleanup = 0;
  }
  if (h) scheduler() ? (void)scheduler()->removeOperation(h) : (void)0;
}

void Propagation::finalUnsched() {
  uint64_t h;
  {
    std::lock_guard<std::recursive_mutex> g(itsMutex);
    h = itsSchedPropThdCleanup;
    itsSchedPropThdCleanup = 0;
  }
  if (h && scheduler()) scheduler()->removeAndWait(h);
}

// ---- The table -------------------------------------------------------------------------------

PropagTableEntry* Propagation::findEntry(uint64_t nodeId) const {
  for (PropagTableEntry* e = pItsPropagTable; e; e = e->pNext)
    if (e->nodeId == nodeId) return e;
  return nullptr;
}

void Propagation::initPropagTable(uint32_t startTime) {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  PropagationHost& h = *host_;
  change_is_found = 0;
  itsStartTime = startTime;
  uint64_t v = 0;
  std::vector<PropIface> ifs;
  h.configInfo(&v, ifs);
  itsLatestVersion = v;
  for (const PropIface& i : ifs) {
    bool quorum = true;
    if (!h.lookupNode(i.nodeId, &quorum)) {
      debugf(8, "Propagation: NodeId=0x%llx IPAddr=%s is invalid and ignored", (unsigned long long)i.nodeId,
             i.addr.c_str());
      continue;
    }
    PropagTableEntry* e = findEntry(i.nodeId);
    if (!e) {
      if (itsNumEntries >= kPropMaxEntries) {
        itsDroppedReports.fetch_add(1);
        trace(DRD_ERRORS, "Propagation: table full, node %llx left out", (unsigned long long)i.nodeId);
        continue;
      }
      e = new PropagTableEntry();
      e->nodeId = i.nodeId;
      if (!quorum) e->flags |= PROP_NOT_QUORUM_NODE;
      if (i.nodeId == itsLocalNodeId) {
        e->configVersion = v;
        e->state = PROP_DONE;
        if (h.opState() == 1) {
          e->flags |= PROP_ONLINE;
          if (h.opQuorumState() == 0) e->flags |= PROP_HAS_QUORUM;
        }
        pItsEntry = e;
      }
      PropagTableEntry** tail = &pItsPropagTable;
      while (*tail) tail = &(*tail)->pNext;
      *tail = e;
      ++itsNumEntries;
    }
    if (i.heartbeat & HB_UNUSABLE) continue;
    if (i.addr.empty() || i.addr.size() > kPropMaxAddrLen) {
      trace(DRD_ERRORS, "Propagation: node %llx: an address of %zu characters left out",
            (unsigned long long)i.nodeId, i.addr.size());
      continue;
    }
    auto* a = new NwInterfaceIp{nullptr, i.addr};
    if (i.heartbeat & HB_PREFERRED) {
      a->pNext = e->pnwIp;
      e->pnwIp = a;
      if (!e->pnwIpIns) e->pnwIpIns = a;
    } else if (i.heartbeat & HB_LAST) {
      NwInterfaceIp** tail = &e->pnwIp;
      while (*tail) tail = &(*tail)->pNext;
      *tail = a;
    } else if (e->pnwIpIns) {
      a->pNext = e->pnwIpIns->pNext;
      e->pnwIpIns->pNext = a;
      e->pnwIpIns = a;
    } else {
      a->pNext = e->pnwIp;
      e->pnwIp = a;
      e->pnwIpIns = a;
    }
    ++e->ipCount;
    if (e->ipCount > itsPropagTableMaxIpEntries) itsPropagTableMaxIpEntries = e->ipCount;
  }
}

void Propagation::resetPropagTable() {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  for (PropagTableEntry* e = pItsPropagTable; e; e = e->pNext) e->flags |= PROP_NOT_IN_LATEST;
}

void Propagation::freePropagTable() {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  while (pItsPropagTable) {
    PropagTableEntry* n = pItsPropagTable->pNext;
    freeAddrs(pItsPropagTable->pnwIp);
    delete pItsPropagTable;
    pItsPropagTable = n;
  }
  pItsEntry = nullptr;
  itsNumEntries = 0;
  emptyList();
}

void Propagation::updateNodeConfig(uint64_t nodeId, uint64_t version, uint32_t flags, int updateIpAddrs,
                                   uint32_t count, const vn_structured_data_element_t* addrs) {
  std::lock_guard<std::recursive_mutex> g(itsMutex);
  PropagTableEntry* e = findEntry(nodeId);
  if (!e) {
    if (getEndCriteria() == 3) return;
    if (itsNumEntries >= kPropMaxEntries) {
      // A peer reporting ever new node ids must not grow the table without bound.
      itsDroppedReports.fetch_add(1);
      trace(DRD_ERRORS, "Propagation: table full (%u), report of node %llx dropped", itsNumEntries,
            (unsigned long long)nodeId);
      return;
    }
    e = new PropagTableEntry();
    e->nodeId = nodeId;
    e->configVersion = version;
    e->flags = uint16_t(flags);
    e->pNext = pItsPropagTable;
    pItsPropagTable = e;
    ++itsNumEntries;
    updateIpAddrs = 1;
  } else {
    e->flags &= uint16_t(~PROP_NOT_IN_LATEST);
    if (atLeast2500(*host_) && updateIpAddrs)
      e->flags = uint16_t((e->flags & ~PROP_NOT_QUORUM_NODE) | (flags & PROP_NOT_QUORUM_NODE));
    if (e->configVersion == 0 || version > e->configVersion ||
        ((e->flags & PROP_ONLINE) && version == e->configVersion)) {
      e->configVersion = version;
      e->flags |= uint16_t(flags);
      if (getEndCriteria() == 3 && (e->flags & PROP_ONLINE) && e->configVersion != getLatestVersion()) {
        cu_error_t* err = pkg_error(15, 84, "Propagation::updateNodeConfig", __LINE__, __FILE__, nullptr);
        addError(host_->name(), nodeId, err);
        cu_rel_error_1(err);
      }
    }
  }
  if (!updateIpAddrs) return;
  change_is_found = 1;
  NwInterfaceIp* old = e->pnwIp;
  NwInterfaceIp* head = nullptr;
  NwInterfaceIp** tail = &head;
  for (uint32_t i = 0; i < count; ++i) {
    const char* s = addrs[i].value.ptr_char;
    NwInterfaceIp* a = nullptr;
    for (NwInterfaceIp** p = &old; *p; p = &(*p)->pNext)
      if ((*p)->ip == s) {
        a = *p;
        *p = a->pNext;
        break;
      }
    if (!a) a = new NwInterfaceIp{nullptr, s};
    a->pNext = nullptr;
    *tail = a;
    tail = &a->pNext;
  }
  freeAddrs(old);
  e->pnwIp = head;
  e->pnwIpIns = nullptr;
}

// ---- The answering side ----------------------------------------------------------------------

namespace {
// A record of u32, u64 and text elements (the texts stay the caller's).
struct El {
  vn_data_type_t t;
  uint64_t n = 0;
  const char* s = nullptr;
};
vn_structured_data_t* makeSd(const std::vector<El>& els) {
  auto* sd = static_cast<vn_structured_data_t*>(
      std::calloc(1, sizeof(vn_structured_data_t) + els.size() * sizeof(vn_structured_data_element_t)));
  if (!sd) throw vorn_rmf::RMOperError("Propagation::processMessage", __LINE__, __FILE__, "malloc", ENOMEM);
  sd->element_count = uint32_t(els.size());
  for (size_t i = 0; i < els.size(); ++i) {
    sd->elements[i].data_type = els[i].t;
    if (els[i].t == VN_UINT32)
      sd->elements[i].value.val_uint32 = uint32_t(els[i].n);
    else if (els[i].t == VN_UINT64)
      sd->elements[i].value.val_uint64 = els[i].n;
    else
      sd->elements[i].value.ptr_char = const_cast<char*>(els[i].s);
  }
  return sd;
}

// One node report: (2, id, version, flags, n, addresses...).
vn_structured_data_t* nodeReport(uint64_t id, uint64_t version, uint32_t flags, const std::vector<std::string>& addrs) {
  const size_t n = addrs.size() < kPropMaxAddrs ? addrs.size() : kPropMaxAddrs;
  std::vector<El> els{{VN_UINT32, 2}, {VN_UINT64, id}, {VN_UINT64, version}, {VN_UINT32, flags}, {VN_UINT32, n}};
  for (size_t i = 0; i < n; ++i) els.push_back({VN_CHAR_PTR, 0, addrs[i].c_str()});
  return makeSd(els);
}

vn_structured_data_t* summary(uint64_t id, uint64_t version, bool withQuorum, uint32_t numQuorum) {
  std::vector<El> els{{VN_UINT32, 1}, {VN_UINT64, id}, {VN_UINT64, version}};
  if (withQuorum) els.push_back({VN_UINT32, numQuorum});
  return makeSd(els);
}

struct SdOwner {
  vn_structured_data_t* sd;
  ~SdOwner() { std::free(sd); }
};

// The node's heartbeat addresses in order, as bldIpAddrList orders them.
std::vector<std::string> addrsOf(const std::vector<PropIface>& ifs, uint64_t nodeId) {
  NetIfInfo* list = nullptr;
  NetIfInfo** tail = &list;
  for (const PropIface& i : ifs) {
    if (i.nodeId != nodeId) continue;
    auto* ni = new NetIfInfo();
    ni->nodeId = i.nodeId;
    ni->pIpAddr = i.addr;
    ni->heartbeatActive = i.heartbeat;
    *tail = ni;
    tail = &ni->pNext;
  }
  std::vector<std::string> out;
  bldIpAddrList(&list, nullptr, nodeId, out, int(kPropMaxAddrs));
  freeNetIfs(list);
  return out;
}
}  // namespace

namespace {
class ActionSink : public PropAnswerSink {
 public:
  ActionSink(uint32_t id, vorn_rmf3v::RMActionResponse* r) : id_(id), r_(r) {}
  void add(const vn_structured_data_t* sd) override { r_->actionResponse(id_, sd); }
  void error(const cu_error_t* err) override { r_->sendError(id_, err); }
  void complete() override { r_->complete(); }

 private:
  uint32_t id_;
  vorn_rmf3v::RMActionResponse* r_;
};
}  // namespace

void Propagation::processMessage(uint32_t actionId, const vn_structured_data_t* in,
                                 vorn_rmf3v::RMActionResponse* rsp) {
  ActionSink sink(actionId, rsp);
  processMessage(in, sink);
}

void Propagation::processMessage(const vn_structured_data_t* in, PropAnswerSink& rsp) {
  PropagationHost& h = *host_;
  auto refuse = [&] {
    cu_error_t* e = pkg_error(4, 22, "Propagation::processMessage", __LINE__, __FILE__, nullptr);
    rsp.error(e);
    cu_rel_error_1(e);
    rsp.complete();
  };
  // Types, and the values the propagation acts on: an operation, remote flag or end criterion
  // outside what the asker may send would start a propagation that never ends.
  if (!in || in->element_count < 8 || !isU32(in, 0) || !isStr(in, 1) || !isU32(in, 2) || !isU64(in, 3) ||
      !isU32(in, 4) || !isU32(in, 5) || !isU32(in, 6) || !isU32(in, 7))
    return refuse();
  const uint32_t reqStart = u32(in, 2), reqOp = u32(in, 4), reqProp = u32(in, 5), reqLimit = u32(in, 6),
                 reqEnd = u32(in, 7);
  const uint64_t reqVersion = u64(in, 3);
  if (reqOp > 1 || reqProp > 1 || reqEnd < 1 || reqEnd > 3) return refuse();
  if (in->element_count > 8 && in->elements[8].data_type != VN_UINT32) return refuse();
  if (in->element_count > 8 && u32(in, 8) > 3) return refuse();
  if (in->element_count > 9 && isStr(in, 9) && std::strlen(in->elements[9].value.ptr_char) > kPropMaxAddrLen)
    return refuse();
  uint32_t startQt = getStartQuorumType();
  if (in->element_count > 8 && u32(in, 8) <= 1 && startQt <= 1) startQt = u32(in, 8);
  const char* origin = in->element_count >= 10 && isStr(in, 9) ? in->elements[9].value.ptr_char : "<not specified>";

  std::unique_lock<std::recursive_mutex> g(itsMutex);
  const bool active = pItsPropagThread && !isPropagationComplete();
  trace(DRD_INFO,
        "PropagateConfig %s from %s: version %llx start %u limit %u; %s, own start %u limit %u", h.name(), origin,
        (unsigned long long)reqVersion, reqStart, reqLimit, active ? "active" : "inactive", getStartTime(),
        getTimeLimit());
  bool begin = false;
  if (reqProp == 1 && getStartTime() < reqStart) {
    if (!active && !isActive()) {
      try {
        initPropagTable(reqStart);
        begin = true;
      } catch (const std::exception& e) {
        trace(DRD_ERRORS, "PropagateConfig: table not built: %s", e.what());
      }
    } else {
      if (getOperation() != reqOp || shouldPropagate() != reqProp || getTimeLimit() != reqLimit ||
          getEndCriteria() != reqEnd) {
        for (PropagTableEntry* e = pItsPropagTable; e; e = e->pNext)
          if (e != pItsEntry) e->configVersion = 0;
        itsOperation = reqOp;
        itsPropagateFlag = uint8_t(reqProp);
        itsPropagTimeout = reqLimit;
        itsPropagType = reqEnd;
      }
    }
    itsStartTime = reqStart;
  }

  try {
    const bool q = atLeast2500(h);
    if (pItsPropagTable) {
      SdOwner s{summary(itsLocalNodeId, getLatestVersion(), q, getNumQuorumNodes())};
      rsp.add(s.sd);
      for (PropagTableEntry* e = pItsPropagTable; e; e = e->pNext) {
        if (e->configVersion == 0 && !(reqVersion < getLatestVersion())) continue;
        std::vector<std::string> addrs;
        for (NwInterfaceIp* a = e->pnwIp; a && addrs.size() < kPropMaxAddrs; a = a->pNext) addrs.push_back(a->ip);
        SdOwner r{nodeReport(e->nodeId, e->configVersion, e->flags, addrs)};
        rsp.add(r.sd);
      }
    } else {
      uint64_t v = 0;
      std::vector<PropIface> ifs;
      h.configInfo(&v, ifs);
      SdOwner s{summary(itsLocalNodeId, v, q, q ? h.numQuorumNodes() : 0)};
      rsp.add(s.sd);
      const int st = h.opState();
      std::vector<uint64_t> order;
      for (const PropIface& i : ifs) {
        bool seen = false;
        for (uint64_t id : order) seen = seen || id == i.nodeId;
        if (!seen) order.push_back(i.nodeId);
      }
      for (uint64_t id : order) {
        bool online = false;
        if (st == 1 || st == 5) {
          if (id == itsLocalNodeId)
            online = true;
          else if (reqVersion <= v && st == 1 && h.peerNodeOnline(id)) {
            online = true;
            debugf(8, "TARGET node %llx ONLINE. cfgVers=%llx", (unsigned long long)id, (unsigned long long)v);
          }
        }
        if (!online && !(reqVersion < v) && id != itsLocalNodeId) continue;
        uint32_t flags = 0;
        if (online) {
          flags = PROP_ONLINE;
          if (h.opQuorumState() == 0) flags |= PROP_HAS_QUORUM;
        }
        try {
          bool quorum = true;
          if (h.lookupNode(id, &quorum) && !quorum) flags |= PROP_NOT_QUORUM_NODE;
        } catch (...) {
        }
        const std::vector<std::string> addrs = addrsOf(ifs, id);  // the report points into it
        SdOwner r{nodeReport(id, (online || id == itsLocalNodeId) ? v : 0, flags, addrs)};
        rsp.add(r.sd);
      }
    }
  } catch (const std::exception& e) {
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    rsp.error(err);
    cu_rel_error_1(err);
  }
  rsp.complete();
  g.unlock();
  if (begin) {
    try {
      startPropagation(reqEnd, reqLimit, reqOp, reqProp, 0, startQt);
    } catch (const std::exception& e) {
      trace(DRD_ERRORS, "PropagateConfig: no propagation begun: %s", e.what());
      begin = false;
    }
  }
  trace(DRD_INFO, "PropagateConfig %s: %s", h.name(), begin ? "propagation begun" : "no propagation begun");
}

void processPropagationMessage(Propagation* p, uint32_t actionId, const vn_structured_data_t* in,
                               vorn_rmf3v::RMActionResponse* rsp) {
  if (!p) {
    cu_error_t* e = pkg_error(6, 23, "processPropagationMessage", __LINE__, __FILE__, nullptr);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    rsp->complete();
    return;
  }
  p->processMessage(actionId, in, rsp);
}

}  // namespace domainrm
