// The class control point of ZRQ.NetworkInterface: its two tables, one resource object a row,
// the class-level requests of the framework, HarvestInterval changes (locally outside a domain,
// through the group leader in one) and the committed class changes.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn/netif_class.h"

namespace domainrm {

// Keeps the interface class's rows, resource objects and harvest schedule in step. Construction
// opens the tables, reads the interval, makes an object for each row that has a handle, runs a
// first harvest and then schedules the repeating one; destruction undoes this under the schedule
// lock. The interval held here is shared by the whole process: a change outside a domain is
// written and applied at once, while a change inside one is only proposed and takes effect when
// the commit callback delivers it. Client requests read the tables under the domain's read locks
// and answer through a response object that they complete. Two flag words decide which clients'
// changes are reported.
uint32_t HarvestInterval = kHarvestIntervalDefault;
uint32_t NetworkInterfaceRccp::itsHarvestCountForDeletions = 0;
// Moves one way in this code: loadRcps sets HarvestHPCFoundIF on the first match, and the
// constructor turns that into HarvestHPCShouldStartVUZO. It belongs to the process, so an object
// made later does not search again once an interface was found.
std::atomic<int> NetworkInterfaceRccp::itsHaveHPCIF{HarvestHPCNoIF};

const vorn_rmf::RMClassDef* netifClassDef() {
  return static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[0].data);
}

uint32_t harvestScheduleInterval() { return HarvestInterval == 0 ? kHarvestIntervalDefault : HarvestInterval; }

namespace {
using vorn_rmf::rm_attribute_value;

// Indexes the definition without a range check, so callers test the id with validClassId first.
const vorn_rmf::RMPersAttrDefs& classAttr(int32_t id) { return netifClassDef()->pPersClassAttrs[id]; }
bool validClassId(int32_t id) { return id >= 0 && id <= NI_CLASS_ATTR_MAX; }
bool validDynId(int32_t id) { return id >= 0 && id <= NI_DYN_CLASS_MAX; }
// Maps an id to its place in an 8-bit flag word: id 1 gives 2 and id 2 gives 4. Ids from 8 up
// would be lost in the cast, so the id is validated before it gets here.
uint8_t bit(int32_t id) { return uint8_t(1u << id); }

// Frees only values whose type is a pointer type and sets them to null, so a second call on the
// same array does no harm.
void freeValues(const vn_data_type_t* types, vn_value_t* vals, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (cu_dtc_is_ptr(types[i])) {
      std::free(vals[i].ptr_void);
      vals[i].ptr_void = nullptr;
    }
}

// Picks the message argument by the kind of error: the number for an unknown id, the attribute's
// name for a known one. The caller owns the returned error and has to release it.
cu_error_t* common(uint32_t code, const char* fn, int32_t id) {
  cu_error_t* e = nullptr;
  if (code == vorn_rmf::RM_EBADATTRID)
    vorn_rmf::RMPkgCommonError(code, fn, &e, id);
  else if (validClassId(id))
    vorn_rmf::RMPkgCommonError(code, fn, &e, classAttr(id).pName);
  else
    vorn_rmf::RMPkgCommonError(code, fn, &e);
  return e;
}
cu_error_t* repeated(const char* fn, int32_t id) {
  return pkg_error(0x18004, 2, fn, __LINE__, __FILE__, nullptr, classAttr(id).pName);
}

// Every fetched row's columns, freed as a whole.
struct Rows {
  vorn_rmf::RMBaseTable* t;
  vorn_rmf::RMRowSet* rs = nullptr;
  // The rows are fetched on construction and given back by the destructor, so they are also
  // released when a loop over them throws.
  explicit Rows(vorn_rmf::RMBaseTable* table) : t(table) { t->fetchRows(&rs); }
  ~Rows() {
    if (rs) t->releaseRows(rs);
  }
  // Returns -1 for an unknown column. The accessors below take that as no value, so a missing
  // column yields defaults instead of a failure.
  int col(const char* name) const {
    for (uint32_t c = 0; c < rs->numColumns; ++c)
      if (std::strcmp(rs->columnNames[c], name) == 0) return int(c);
    return -1;
  }
  const vn_value_t* at(uint32_t row, int c, vn_data_type_t want) const {
    if (c < 0 || rs->types[c] != want) return nullptr;
    // The values lie row after row in one array: with 6 columns, column 3 of row 2 is element 15.
    return &rs->values[size_t(row) * rs->numColumns + uint32_t(c)];
  }
  // Gives an empty string for a null value, a missing column or another type, never null. The
  // pointer belongs to the row set and ends with this object.
  const char* str(uint32_t row, int c) const {
    const vn_value_t* v = at(row, c, VN_CHAR_PTR);
    return v && v->ptr_char ? v->ptr_char : "";
  }
  uint32_t u32(uint32_t row, int c, uint32_t dflt) const {
    const vn_value_t* v = at(row, c, VN_UINT32);
    return v ? v->val_uint32 : dflt;
  }
  const vn_resource_handle_t* handle(uint32_t row, int c) const {
    const vn_value_t* v = at(row, c, VN_RSRC_HANDLE_PTR);
    return v ? v->ptr_rsrc_handle : nullptr;
  }
  // Takes the first id of the array, and 0 if the array is null or empty.
  uint64_t nodeId(uint32_t row, int c) const {
    const vn_value_t* v = at(row, c, VN_UINT64_ARRAY);
    return v && v->ptr_array && v->ptr_array->element_count ? v->ptr_array->elements[0].val_uint64 : 0;
  }
};

// The first time in the process a class is made with a tree, the node-local configuration gets
// both tables.
std::once_flag iwTablesMade;
}  // namespace

// The caller owns the returned table: the constructor either deletes it or keeps it until release
// closes it.
vorn_rmf::RMBaseTable* NetworkInterfaceRccp::makeResourceTable(vorn_rmf::RMTree* tree) {
  const vorn_rmf::RMClassDef* d = netifClassDef();
  return new vorn_rmf::RMCreateResourceTable(tree, kNetIfResourceTable, d->pPersResAttrs, d->persResAttrCount,
                                             "ResourceHandle", nullptr, 0);
}

vorn_rmf::RMBaseTable* NetworkInterfaceRccp::makeClassTable(vorn_rmf::RMTree* tree) {
  const vorn_rmf::RMClassDef* d = netifClassDef();
  return new vorn_rmf::RMCreateClassTable(tree, kNetIfClassTable, d->pPersClassAttrs, d->persClassAttrCount,
                                          "Variety");
}

// ---- Construction ----------------------------------------------------------------------------

NetworkInterfaceRccp::NetworkInterfaceRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp,
                                           vorn_rmf3v::RMVerUpd* vu)
    : DomainClassRccp(className, t, cp, vu) {
  initialize_HarvestScheduleLock();
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // Recursive, so a thread that already holds the execution lock can take it again without
  // blocking itself.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&itsHarvestExecutionLock, &a);
  pthread_mutexattr_destroy(&a);
  pItsTree = vu ? vu->getTree() : cp->getTree();
  // Records whether the tree is mounted, so the handler below unmounts it only if the failure came
  // between mounting and unmounting.
  bool mounted = false;
  try {
    if (pItsTree) {
      // If the block throws, call_once does not count it as done, and the next object made with a
      // tree tries again. That is why the inner handler closes the tree and rethrows.
      std::call_once(iwTablesMade, [cp] {
        vorn_rmf::RMTree* iw = cp->openClusterTree("IW");
        try {
          iw->mountTree();
          // The table object is built only so that the table exists in this tree; the object
          // itself is not needed and is deleted at once.
          delete makeClassTable(iw);
          delete makeResourceTable(iw);
          iw->unmountTree();
        } catch (...) {
          cp->closeClusterTree(iw);
          throw;
        }
        cp->closeClusterTree(iw);
      });
    }
    pItsTree->mountTree();
    mounted = true;
    pItsClassTable = makeClassTable(pItsTree);
    pItsTable = makeResourceTable(pItsTree);
    setResourceTable(pItsTable);
    // The interval must be read before addHarvestOperation at the end, so that the harvest is
    // scheduled with the stored period.
    fetchHarvestInterval();
    pItsTree->unmountTree();
    mounted = false;
    // Without a version-update object there is no domain to compare node ids with, so the rows are
    // taken as they are.
    if (vu) pruneForeignRows(vu);
    loadRcps();
    if (itsHaveHPCIF == HarvestHPCFoundIF) {
      debugf(1, "NetworkInterfaceRccp: a high-performance interface: the leader state manager is to start");
      itsHaveHPCIF = HarvestHPCShouldStartVUZO;
    }
    pItsMonitor = new vorn_rmf3v::RMMonitor;
    if (vu) pNetworkInterfaceRccp = this;
    setVerUpd(vu);
  } catch (...) {
    if (mounted) pItsTree->unmountTree();
    // A constructor that throws gets no destructor call, so the tables, objects and lock made so
    // far are given back here.
    release();
    pthread_mutex_destroy(&itsHarvestExecutionLock);
    throw;
  }
  debugf(8, "NIRccp running doHarvest");
  // One harvest runs at once, before the schedule exists, so the interfaces are current from the
  // start and not only after the first interval.
  doHarvest(0);
  reEvaluateOpStates(nullptr);
  if (pCurrentDomain) {
    if (DomainRMSubscriber* s = cp->getAdapterMembershipSubscriber()) {
      try {
        // A failed subscription is only traced: the class works on with its scheduled harvests.
        s->enableSubscribe();
      } catch (const std::exception& e) {
        debugf(1, "NetworkInterfaceRccp: adapter membership: %s", e.what());
      }
    }
  }
  addHarvestOperation();
}

void NetworkInterfaceRccp::fetchHarvestInterval() {
  const char* col = classAttr(NI_CLASS_HARVEST_INTERVAL).pName;
  vn_data_type_t type = VN_UNKNOWN;
  vn_value_t v{};
  pItsClassTable->getValues(0, &col, 1, &type, &v);
  // A value of another type counts as the default. The type has to be read before freeValues, as v
  // may hold a pointer that is freed there.
  const uint32_t read = type == VN_UINT32 ? v.val_uint32 : kHarvestIntervalDefault;
  freeValues(&type, &v, 1);
  // An interval out of range is traced but still kept. A stored 0 leaves HarvestInterval at 0
  // while harvestScheduleInterval gives 60; a stored 20000 is used as it is.
  if (!harvestIntervalValid(read)) {
    if (read == 0)
      debugf(1, "HarvestInterval 0 in the class table: the harvest runs every %u seconds", kHarvestIntervalDefault);
    else
      debugf(1, "HarvestInterval %u in the class table is outside %u to %u seconds", read, kHarvestIntervalMin,
             kHarvestIntervalMax);
  }
  HarvestInterval = read;
}

// Rows of node ids the domain does not know are this node's copy only: they go before any
// resource object is made.
void NetworkInterfaceRccp::pruneForeignRows(vorn_rmf3v::RMVerUpd* vu) {
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(vu->getTree(), 0, &map, 0);
  // Without a map no node can be looked up, so no row is judged and none is removed.
  if (!map) return;
  debugf(1, "Checking any invalid entries with non-peer node id in NetworkInterface...");
  std::vector<vn_resource_handle_t> invalid;
  try {
    // The rows live only inside this block, so they are released before any is deleted below. The
    // handles are therefore copied out rather than pointed to.
    Rows r(pItsTable);
    const int rh = r.col("ResourceHandle"), ip = r.col("IPAddress"), ids = r.col("NodeIDs");
    for (uint32_t i = 0; i < r.rs->numRows; ++i) {
      const uint64_t node = r.nodeId(i, ids);
      // A negative result means the domain has no such node. A row without node ids is looked up
      // as node 0.
      if (PeerNodeRccp::lookupNodeNumber(map, node, nullptr) >= 0) continue;
      debugf(1, "NetworkInterfaceRccp: NodeId=0x%llx IPAddr=%s is invalid and ignored", (unsigned long long)node,
             r.str(i, ip));
      if (const vn_resource_handle_t* h = r.handle(i, rh)) invalid.push_back(*h);
    }
  } catch (...) {
    PeerNodeRccp::freeNodeIdMap(map);
    throw;
  }
  PeerNodeRccp::freeNodeIdMap(map);
  debugf(1, "Found %d invalid entries in NetworkInterface...", int(invalid.size()));
  uint32_t deleted = 0;
  for (vn_resource_handle_t& h : invalid) {
    cu_expr_param_t p{};
    p.data_type = VN_RSRC_HANDLE_PTR;
    // The parameter stands for $RH in the selection, so each call removes the rows of one handle.
    p.value.ptr_rsrc_handle = &h;
    deleted += pItsTable->deleteRows("ResourceHandle == $RH", &p, 1);
  }
  if (deleted == 0) return;
  // The table writes at once: the removal is this node's copy at the object's version.
  debugf(1, "Applying and Committing the removal of the invalid entries, objVersion=0x%llx",
         (unsigned long long)vu->getObjectVersion(1));
}

// Makes objects for rows that have none yet, and looks in the same pass for a high-performance
// interface of this node. A row without a handle is skipped, since nothing could find its object
// again.
void NetworkInterfaceRccp::loadRcps() {
  Rows r(pItsTable);
  const int rh = r.col("ResourceHandle"), name = r.col("Name"), variety = r.col("Variety"), ip = r.col("IPAddress"),
            ids = r.col("NodeIDs"), sub = r.col("DeviceSubType");
  const uint64_t local = getVuva()->getNodeId();
  for (uint32_t i = 0; i < r.rs->numRows; ++i) {
    const vn_resource_handle_t* h = r.handle(i, rh);
    if (!h) continue;
    if (!findRcpByHandle(h)) new NetworkInterfaceRcp(h, r.str(i, name), this, r.str(i, ip), r.u32(i, variety, 1));
    // Only rows whose first node id is the local one count, as the table may also hold the
    // interfaces of other nodes. The search ends with the first match.
    if (itsHaveHPCIF == HarvestHPCNoIF && r.nodeId(i, ids) == local && isHPCIF(r.u32(i, sub, 0))) {
      itsHaveHPCIF = HarvestHPCFoundIF;
      debugf(1, "NetworkInterfaceRccp: high-performance interface %s", r.str(i, name));
    }
  }
}

// Brings the objects in line with the table after it changed: an object that exists gets the row's
// address, and a row without one gets a new object. Objects whose row is gone are not removed
// here.
void NetworkInterfaceRccp::reconstructNetworkInterfaceRcps() {
  Rows r(pItsTable);
  const int rh = r.col("ResourceHandle"), name = r.col("Name"), variety = r.col("Variety"), ip = r.col("IPAddress");
  for (uint32_t i = 0; i < r.rs->numRows; ++i) {
    const vn_resource_handle_t* h = r.handle(i, rh);
    if (!h) continue;
    if (auto* o = dynamic_cast<NetworkInterfaceRcp*>(findRcpByHandle(h)))
      o->setIpAddress(r.str(i, ip));
    else
      new NetworkInterfaceRcp(h, r.str(i, name), this, r.str(i, ip), r.u32(i, variety, 1));
  }
}

// Shared by the destructor and the constructor's failure path, so each member may still be null.
// Members are cleared as they go, which makes a second call harmless.
void NetworkInterfaceRccp::release() {
  delete pItsMonitor;
  pItsMonitor = nullptr;
  deleteAllRcps();
  // The base class is told to forget the table before it is closed, so it does not keep a pointer
  // to a closed one.
  setResourceTable(nullptr);
  if (pItsTree) {
    if (pItsClassTable) pItsTree->closeTable(pItsClassTable);
    if (pItsTable) pItsTree->closeTable(pItsTable);
  }
  pItsClassTable = pItsTable = nullptr;
}

NetworkInterfaceRccp::~NetworkInterfaceRccp() {
  // Held to the end of the destructor, so code that takes the schedule lock cannot run in the
  // middle of the teardown.
  AutoMutexLock g(harvestScheduleLock());
  eraseUpdatesForNode(0);
  // The global pointer is cleared only if it names this object; another one may have replaced it.
  // chgClassCommitted tests it, so it must not outlive the object.
  if (pNetworkInterfaceRccp == this) pNetworkInterfaceRccp = nullptr;
  setVerUpd(nullptr);
  // The scheduled harvest goes before release, because it works on the objects and tables that
  // release takes away.
  removeHarvestOperation();
  release();
  freeNetIfList(pItsLocalIFs);
  pItsLocalIFs = nullptr;
  if (pVuva) {
    if (DomainRMSubscriber* s = pVuva->getAdapterMembershipSubscriber()) {
      try {
        if (pCurrentDomain) s->disableSubscribe();
      } catch (const std::exception& e) {
        debugf(1, "~NetworkInterfaceRccp: adapter membership: %s", e.what());
      }
    }
  }
  pthread_mutex_destroy(&itsHarvestExecutionLock);
}

vorn_rmf3v::RMRcp* NetworkInterfaceRccp::createRCP(const vn_resource_handle_t* h, const rm_attribute_value* v,
                                                   uint32_t n) {
  const char* name = "";
  const char* ip = "";
  uint32_t variety = 1;
  // Attributes missing from the list, or present with another type, keep their defaults: empty
  // name, empty address, variety 1. If an id occurs twice, the later value wins.
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id == NI_NAME && v[i].rm_data_type == VN_CHAR_PTR && v[i].rm_value.ptr_char)
      name = v[i].rm_value.ptr_char;
    else if (v[i].rm_attribute_id == NI_VARIETY && v[i].rm_data_type == VN_UINT32)
      variety = v[i].rm_value.val_uint32;
    else if (v[i].rm_attribute_id == NI_IPADDRESS && v[i].rm_data_type == VN_CHAR_PTR && v[i].rm_value.ptr_char)
      ip = v[i].rm_value.ptr_char;
  }
  return new NetworkInterfaceRcp(h, name, this, ip, variety);
}

// ---- Listing and handles -----------------------------------------------------------------------

void NetworkInterfaceRccp::enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) {
  try {
    // The read paths take these two locks in this same order, and both are held until the answer
    // is complete.
    VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
    VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
    std::vector<vn_resource_handle_t> hs;
    pItsTable->selectHandles(nullptr, hs);
    rsp->addHandles(std::move(hs));
    rsp->complete();
  } catch (const std::exception& e) {
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    rsp->completeWithError(err);
    // Handing the error to the response does not give it away: it is released here, as in the
    // other request methods.
    cu_rel_error_1(err);
  }
}

void NetworkInterfaceRccp::enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) {
  try {
    VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
    VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
    rsp->addSelected(pItsTable, select);
    rsp->complete();
  } catch (const std::exception& e) {
    debugf(1, "NetworkInterfaceRccp::enumerateSelectResources: %s", e.what());
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    rsp->completeWithError(err);
    cu_rel_error_1(err);
  }
}

// Every handle gets its own answer, with a null error for a known one. The test looks at the
// objects in memory and not at the table, so a row without an object counts as unknown.
void NetworkInterfaceRccp::validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp,
                                                   const vn_resource_handle_t* h, uint32_t n) {
  VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
  VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (!findRcpByHandle(&h[i]))
      vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENORSRC, "NetworkInterface::validateResourceHandle", &e);
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

void NetworkInterfaceRccp::refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) {
  // The answer goes out only after this call returns, and it reports success whatever the harvest
  // met.
  stubDoHarvest(this);
  rsp->respond(nullptr);
}

// ---- Class attributes ------------------------------------------------------------------------

void NetworkInterfaceRccp::getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                                   uint32_t n) {
  static const char* fn = "NetworkInterfaceRccp::getClassAttributeValues";
  VULck<vorn_rmf3v::RMVerUpdRdLock> rd(pCurrentDomain);
  VULck<vorn_rmf3v::RMVerUpdRdLockForVU> rdvu(pCurrentDomain);
  uint8_t seen = 0;
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    debugf(8, "getClassAttributeValues id %d", id);
    cu_error_t* e = nullptr;
    if (!validClassId(id))
      e = common(vorn_rmf::RM_EBADATTRID, fn, id);
    else if (seen & bit(id))
      e = repeated(fn, id);
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    seen |= bit(id);
    list.push_back(id);
  }
  if (!list.empty()) {
    std::vector<const char*> cols;
    for (int32_t id : list) cols.push_back(classAttr(id).pName);
    std::vector<vn_data_type_t> types(list.size(), VN_UNKNOWN);
    std::vector<vn_value_t> vals(list.size(), vn_value_t{});
    try {
      pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
      for (size_t k = 0; k < list.size(); ++k) {
        rm_attribute_value v{list[k], types[k], vals[k]};
        rsp->addValues(&v, 1);
      }
    } catch (const std::exception& ex) {
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      // One failed read concerns all columns, so every id gets the same error; it is released
      // once, after the last use.
      for (int32_t id : list) rsp->addError(id, err);
      cu_rel_error_1(err);
    }
    // Runs after success and failure alike. The values start out zeroed, so entries the read never
    // filled hold null, which free accepts.
    freeValues(types.data(), vals.data(), uint32_t(vals.size()));
  }
  rsp->complete();
}

// Takes all values or none: the loop only checks and collects, and the change is made afterwards
// if no value failed. The daemon's mutex is taken before the domain's write lock.
void NetworkInterfaceRccp::setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp,
                                                   const rm_attribute_value* v, uint32_t n) {
  static const char* fn = "NetworkInterfaceRccp::setClassAttributeValues";
  VuvaMutexLock m(getVuva());
  VULck<vorn_rmf3v::RMVerUpdWrLock> wr(pCurrentDomain);
  PeerDomainRcp* const domain = pCurrentDomain;
  if (domain) {
    DomainRMProvider* p = getVuva()->getGroupProvider();
    if (!p || !haveQuorum(p, 0, 0, 0)) {
      cu_error_t* e = pkg_error(0x21, 72, fn, __LINE__, __FILE__, nullptr);
      if (n > 0) rsp->respond(v[0].rm_attribute_id, e);
      cu_rel_error_1(e);
      rsp->complete();
      return;
    }
  }
  uint8_t accepted = 0;
  bool failed = false, change = false;
  const char* failedName = nullptr;
  std::vector<rm_attribute_value> values, notes;
  std::vector<int32_t> answered;  // ids answered so far, each given 0x18026 at the first failure
  // For HarvestInterval 30 followed by id 7, the first is collected without an answer. Id 7 then
  // fails, so HarvestInterval is answered as not changed and id 7 gets its own error. A good value
  // after a failure is answered as not changed too.
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    if (!validClassId(id)) {
      e = common(vorn_rmf::RM_EBADATTRID, fn, id);
    } else if (accepted & bit(id)) {
      e = repeated(fn, id);
    } else if (classAttr(id).properties & vorn_rmf::RM_ATTR_READ_ONLY) {
      e = common(vorn_rmf::RM_EREADONLY, fn, id);
    } else if (v[i].rm_data_type != classAttr(id).dataType) {
      e = common(vorn_rmf::RM_EBADTYPE, fn, id);
    } else if (id == NI_CLASS_HARVEST_INTERVAL && domain &&
               compareVORNVersions(domain->getVORNActiveVersionNum(), 0x02050000, 0) < 0) {
      e = pkg_error(0x20, 149, fn, __LINE__, __FILE__, nullptr);
    } else if (id == NI_CLASS_HARVEST_INTERVAL && !harvestIntervalValid(v[i].rm_value.val_uint32)) {
      e = pkg_error(0x1000f, 148, fn, __LINE__, __FILE__, nullptr);
    } else if (failed) {
      vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENOTCHANGED, fn, &e, classAttr(id).pName);
    }
    if (e) {
      if (!failed) {
        // The first failure: every value before it is answered as not changed by it.
        failed = true;
        failedName = validClassId(id) ? classAttr(id).pName : "";
        cu_error_t* nc = nullptr;
        vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENOTCHANGED, fn, &nc, failedName);
        for (int32_t earlier : answered) rsp->respond(earlier, nc);
        if (nc) cu_rel_error_1(nc);
      }
      rsp->respond(id, e);
      cu_rel_error_1(e);
      answered.push_back(id);
      continue;
    }
    accepted |= bit(id);
    // Despite the name, an accepted value has no answer yet; it is listed so that a later failure
    // can still reach it. Its success is reported only once the change is made.
    answered.push_back(id);
    values.push_back(v[i]);
    // Setting 60 when 60 is in force changes nothing: no table write, no proposal and no new
    // schedule follow.
    if (id == NI_CLASS_HARVEST_INTERVAL && v[i].rm_value.val_uint32 != HarvestInterval) change = true;
    if (itsNotificationFlags.load() & bit(id)) notes.push_back(v[i]);
  }
  // Only HarvestInterval can be changed, and a repeated id fails.
  if (values.size() > 1) throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "one value", EINVAL);
  bool applied = false;
  if (!failed && change && domain) {
    // The change is entered in the version-update object and proposed to the group.
    // HarvestInterval itself is not touched here; chgClassCommitted sets it when the change is
    // committed. The object obtained here has to be released on success and on failure.
    vorn_rmf3v::RMVerUpd* vu = domain->obtainVerUpd();
    try {
      vu->chgClass(1, values.data(), uint32_t(values.size()), nullptr);
      const int rc = getVuva()->getGroupProvider()->send_message_proposal(3, 0, nullptr, 0);
      if (rc != 0)
        throw vorn_rmf::RMOperError("NetworkInterfaceRccp::setClassAttrValues", __LINE__, __FILE__,
                                    "DomainRMProvider::send_message", rc);
      vu->clearUpdates();
      applied = true;
      rsp->respond(values[0].rm_attribute_id, nullptr);
    } catch (const std::exception& ex) {
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      rsp->respond(n > 0 ? v[0].rm_attribute_id : values[0].rm_attribute_id, err);
      cu_rel_error_1(err);
      try {
        // The entered change must not stay behind for a later proposal. A second failure is
        // swallowed, as the client already has its answer and releaseVerUpd still has to run.
        vu->clearUpdates();
      } catch (const std::exception&) {
      }
    }
    domain->releaseVerUpd();
  } else if (!failed && change) {
    try {
      const char* col = classAttr(NI_CLASS_HARVEST_INTERVAL).pName;
      const vn_data_type_t type = VN_UINT32;
      // The table is written first: if that throws, the interval in use and the schedule stay as
      // they were.
      pItsClassTable->setValues(0, &col, &type, &values[0].rm_value, 1);
      HarvestInterval = values[0].rm_value.val_uint32;
      debugf(1, "HarvestInterval set to %u", HarvestInterval);
      // A scheduled harvest keeps its old period, so it is taken out and entered again with the
      // new one.
      removeHarvestOperation();
      addHarvestOperation();
      applied = true;
      rsp->respond(values[0].rm_attribute_id, nullptr);
    } catch (const std::exception& ex) {
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      rsp->respond(values[0].rm_attribute_id, err);
      cu_rel_error_1(err);
    }
  } else if (!failed) {
    for (const rm_attribute_value& a : values) rsp->respond(a.rm_attribute_id, nullptr);
    // An accepted value equal to the current one counts as applied, so the notifications below
    // still go out for it.
    applied = !values.empty();
  }
  rsp->complete();
  // A request in which a value failed changed nothing: no one is told of it.
  if (failed || !applied) return;
  if (!notes.empty()) notifyPersistentClassAttrsModified(notes.data(), uint32_t(notes.size()));
  // Besides the new value itself, clients that monitor the configuration get a sign that something
  // changed. A null response sends it as a notification.
  if (itsMonitoringFlags.load() & bit(NI_DYN_CONFIG_CHANGED)) {
    const int32_t changed = NI_DYN_CONFIG_CHANGED;
    reportDynAttributeValues(&changed, 1, nullptr);
  }
}

void NetworkInterfaceRccp::invokeClassAction(vorn_rmf3v::RMActionResponse* rsp, uint32_t actionId,
                                             const vn_structured_data_t*) {
  cu_error_t* e = nullptr;
  if (actionId == 0)  // UpdateIPConfig comes with the group leader's pending changes
    e = vorn_rmf::RMMapExceptionToError(
        vorn_rmf::RMOperError("NetworkInterfaceRccp::invokeClassAction", __LINE__, __FILE__, "UpdateIPConfig", ENOSYS));
  else
    vorn_rmf::RMPkgCommonError(vorn_rmf::RM_EBADACTION, "NetworkInterfaceRccp::invokeClassAction", &e, actionId);
  rsp->sendError(actionId, e);
  if (e) cu_rel_error_1(e);
  rsp->complete();
}

// ---- Notification and monitoring ---------------------------------------------------------------

void NetworkInterfaceRccp::enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                                            const int32_t* ids, uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    if (!validClassId(ids[i])) {
      cu_error_t* e = common(vorn_rmf::RM_EBADATTRID, "enablePersClassAttrsNotification", ids[i]);
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    // fetch_or returns the flags from before, so only an id that was off is reported. For ids 1, 1
    // with no flag set, the first call returns 0 and the id is listed; the second returns 2 and it
    // is not.
    if (!(itsNotificationFlags.fetch_or(bit(ids[i])) & bit(ids[i]))) list.push_back(ids[i]);
  }
  if (!list.empty()) {
    try {
      reportPersAttributeValues(list.data(), uint32_t(list.size()), rsp);
    } catch (const std::exception& e) {
      // A failed read leaves the flags set: later changes are still notified, only the starting
      // values are absent from the answer.
      debugf(1, "enablePersClassAttrsNotification: %s", e.what());
    }
  }
  rsp->complete();
}

void NetworkInterfaceRccp::disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp,
                                                             const int32_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (!validClassId(ids[i]))
      e = common(vorn_rmf::RM_EBADATTRID, "disablePersClassAttrsNotification", ids[i]);
    else
      itsNotificationFlags.fetch_and(uint8_t(~bit(ids[i])));
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

// Reports the ids that are valid, enabled and not yet taken, and passes over the others in
// silence. With a response the values answer that request; with null they go out as a
// notification.
void NetworkInterfaceRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n,
                                                     vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint8_t taken = 0;
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validClassId(id) || (taken & bit(id)) || !(itsNotificationFlags.load() & bit(id))) continue;
    taken |= bit(id);
    list.push_back(id);
  }
  if (list.empty()) return;
  std::vector<const char*> cols;
  for (int32_t id : list) cols.push_back(classAttr(id).pName);
  std::vector<vn_data_type_t> types(list.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(list.size(), vn_value_t{});
  pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  std::vector<rm_attribute_value> values;
  for (size_t k = 0; k < list.size(); ++k) values.push_back({list[k], types[k], vals[k]});
  try {
    if (rsp)
      rsp->addValues(values.data(), uint32_t(values.size()));
    else
      notifyPersistentClassAttrsModified(values.data(), uint32_t(values.size()));
  } catch (...) {
    // The values are freed on both ways out, because sending them may throw after the table has
    // handed them over.
    freeValues(types.data(), vals.data(), uint32_t(vals.size()));
    throw;
  }
  freeValues(types.data(), vals.data(), uint32_t(vals.size()));
}

// The dynamic class attributes are quanta: none is sampled by the monitor.
void NetworkInterfaceRccp::startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                                     const vorn_rmf::rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = m[i].rm_attribute_id;
    if (!validDynId(id)) {
      cu_error_t* e = common(vorn_rmf::RM_EBADATTRID, "startMonitoringClassAttrs", id);
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // The old flags are not looked at, unlike in enablePersClassAttrsNotification: an id that is
    // already monitored is reported again on each start.
    itsMonitoringFlags.fetch_or(bit(id));
    list.push_back(id);
  }
  if (!list.empty()) reportDynAttributeValues(list.data(), uint32_t(list.size()), rsp);
  rsp->complete();
}

void NetworkInterfaceRccp::stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                                    uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cu_error_t* e = nullptr;
    if (!validDynId(ids[i]))
      e = common(vorn_rmf::RM_EBADATTRID, "stopMonitoringClassAttrs", ids[i]);
    else
      itsMonitoringFlags.fetch_and(uint8_t(~bit(ids[i])));
    rsp->respond(ids[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

// Keeps only ids that are valid and monitored, each once, so callers can pass an event without
// testing the flags first. Null as response means a notification.
void NetworkInterfaceRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                                    vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint8_t taken = 0;
  std::vector<rm_attribute_value> values;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validDynId(id) || (taken & bit(id)) || !(itsMonitoringFlags.load() & bit(id))) continue;
    taken |= bit(id);
    rm_attribute_value v{id, VN_NONE, {}};
    // A quantum carries no data, hence the type VN_NONE. The whole value is cleared before the 1
    // is set; the other way round, the clear would wipe it out.
    v.rm_value.val_uint64 = 0;
    v.rm_value.val_uint32 = 1;
    values.push_back(v);
  }
  if (values.empty()) return;
  if (rsp)
    rsp->addValues(values.data(), uint32_t(values.size()));
  else
    notifyDynamicClassAttrsModified(values.data(), uint32_t(values.size()));
}

// ---- Where operations run, committed changes ---------------------------------------------------

uint64_t NetworkInterfaceRccp::getTargetNodeId(int op) {
  using namespace vorn_rmf::core;
  switch (op) {
    case RM_CLSOPS_DEFINE_RESOURCE:
    case RM_CLSOPS_UNDEFINE_RESOURCES:
    case RM_CLSOPS_SET_ATTRIBUTE_VALUES:
    case RM_CLSOPS_INVOKE_ACTION:
    case RM_CLSOPS_SET_ACL:
    case RM_CLSOPS_SET_NEW_RES_ACL:
      break;
    default:
      // Everything else, such as listing and reading, is answered from this node's own copy.
      return 0;
  }
  DomainRMProvider* p = getVuva()->getGroupProvider();
  if (!p || !pPeerNodeRccp || !pCurrentDomain) return 0;
  const int leader = p->getGroupLeaderNodeNumber();
  // Without a known leader the operation stays on this node.
  if (leader <= 0) return 0;
  PeerNodeRcp* node = pPeerNodeRccp->findRcpByNodeNumber(leader);
  // When this node leads the group itself, 0 keeps the operation here instead of sending it round
  // to the same node.
  if (!node || node->getNodeId() == getVuva()->getNodeId()) return 0;
  return node->getNodeId();
}

void NetworkInterfaceRccp::newResourceCommitted(const vn_resource_handle_t* h, const rm_attribute_value*, uint32_t,
                                                const vn_structured_data_t*) {
  (void)findRcpByHandle(h);
}

void NetworkInterfaceRccp::delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t*) {
  if (auto* r = dynamic_cast<NetworkInterfaceRcp*>(findRcpByHandle(h)))
    debugf(8, "delResourceCommitted: %s leaves the trusted host list", r->getIpAddress().c_str());
}

// Second half of a change made inside a domain: setClassAttributeValues proposes it, and the new
// interval takes effect here. Other attributes and values of another type are ignored.
void NetworkInterfaceRccp::chgClassCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  bool changed = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i].rm_attribute_id != NI_CLASS_HARVEST_INTERVAL || v[i].rm_data_type != VN_UINT32) continue;
    // A commit that repeats the interval in use leaves the running schedule alone. Rescheduling
    // would start the waiting time over.
    if (v[i].rm_value.val_uint32 == HarvestInterval) continue;
    debugf(1, "chgClassCommitted: HarvestInterval %u -> %u", HarvestInterval, v[i].rm_value.val_uint32);
    HarvestInterval = v[i].rm_value.val_uint32;
    changed = true;
  }
  // The schedule is renewed once after the loop, however many values came. With no class object
  // there is nothing to reschedule, and only the shared interval is updated.
  if (changed && pNetworkInterfaceRccp) {
    pNetworkInterfaceRccp->removeHarvestOperation();
    pNetworkInterfaceRccp->addHarvestOperation();
  }
}

}  // namespace domainrm
