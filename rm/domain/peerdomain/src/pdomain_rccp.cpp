// The peer-domain class control point: its two tables in the node-local tree, the start-up
// that recreates a domain resource for every stored domain and settles the node's subsystems,
// the class-level requests of the framework and the look-ups over the class's domains.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "domainrm.h"
#include "drm_prop.h"
#include "vn/root.h"
#include "vn/pd_files.h"
#include "vn/pdomain_class.h"

namespace domainrm {

// Keeps the peer-domain class in step with its two stored tables and answers requests about it.
// The constructor opens the tables, makes a domain object for each row that has a handle, then
// settles the node's subsystems by comparing the default and current domain files with the node's
// own default domain id. Stored class attributes live in row 0 of the class table, while two
// atomic flag bytes record which attributes have notification or monitoring switched on.
// setStateChange and clearStateChange hand out the one shared state-change thread under the class
// lock.
PeerDomainRccp* pPeerDomainRccp = nullptr;

namespace {
using vorn_rmf::RMPersAttrDefs;
using vorn_rmf::rm_attribute_value;

// Every attribute of the class exists for variety 1 only.
#define PD_V1 {2, 0, 0, 0, 0, 0, 0, 0}

// The 64-bit member is cleared first so that the bytes beyond the 32-bit number are zero and not
// leftovers.
vn_value_t u32(uint32_t v) {
  vn_value_t x;
  x.val_uint64 = 0;
  x.val_uint32 = v;
  return x;
}
const vn_value_t kOne = u32(1), kZero = u32(0), kTS = u32(12347), kGS = u32(12348), kKVQ = u32(657);

// f may run up to six times, so it must be repeatable after a partial failure. Only exceptions
// derived from std::exception are retried; anything else leaves at once.
template <class F>
void tryPersistently(F f) {
  // Six tries in a row, no pause: the sixth failure is the start-up's.
  for (int i = 1;; ++i) {
    try {
      f();
      return;
    } catch (const std::exception& e) {
      debugf(1, "PeerDomainRccp start-up: try %d: %s", i, e.what());
      if (i == 6) throw;
    }
  }
}

// Frees the values whose type is a pointer type and sets them to null. The null makes a second
// call on the same arrays harmless, which the constructor needs: its catch block frees again
// whatever the last row left.
void freeValues(const vn_data_type_t* types, vn_value_t* vals, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (cu_dtc_is_ptr(types[i])) {
      std::free(vals[i].ptr_void);
      vals[i].ptr_void = nullptr;
    }
}

// Has to pass before an id is used with bit() or as an index into kPdPersClassAttrs.
bool validId(int32_t id) { return id >= 0 && id <= kPdClassAttrMax; }
// Gives the id's place in a flag byte, id 1 being 0x02. Only ids 0 to 7 fit, so an eighth
// attribute is the last that these masks could take.
uint8_t bit(int32_t id) { return uint8_t(1u << id); }

// Only RM_EBADATTRID reports the bare number, because such an id has no table entry; for every
// other code the id must be valid, as its name is looked up.
cu_error_t* commonError(uint32_t code, const char* fn, int32_t id) {
  cu_error_t* e = nullptr;
  if (code == vorn_rmf::RM_EBADATTRID)
    vorn_rmf::RMPkgCommonError(code, fn, &e, id);
  else
    vorn_rmf::RMPkgCommonError(code, fn, &e, kPdPersClassAttrs[id].pName);
  return e;
}
cu_error_t* repeatedError(const char* fn, int32_t id) {
  return pkg_error(0x18004, 2, fn, __LINE__, __FILE__, nullptr, kPdPersClassAttrs[id].pName);
}
}  // namespace

// An entry's position is its attribute id, since the class calls index this array by id.
// Reordering it would rename attributes, and the constructor passes the length 3 by hand.
const RMPersAttrDefs kPdPersClassAttrs[3] = {
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, PD_V1},
    {"OnlineDomain", VN_CHAR_PTR, nullptr, nullptr, 0, 0x1, PD_V1},
    {"AvailableQuorumTypes", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x20, PD_V1},
};
// The defaults point at the constants above, so those must live as long as the table. The port
// defaults are repeated as plain numbers where the constructor reads a row, and the two places
// have to agree.
const RMPersAttrDefs kPdPersResAttrs[10] = {
    {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0x7, PD_V1},
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, PD_V1},
    {"Variety", VN_UINT32, nullptr, &kOne, 1, 0x32, PD_V1},
    {"VORNActiveVersion", VN_CHAR_PTR, nullptr, nullptr, 0, 0x33, PD_V1},
    {"MixedVersions", VN_UINT32, nullptr, &kZero, 1, 0x33, PD_V1},
    {"TSPort", VN_UINT32, nullptr, &kTS, 1, 0xb, PD_V1},
    {"GSPort", VN_UINT32, nullptr, &kGS, 1, 0xb, PD_V1},
    {"KVQPort", VN_UINT32, nullptr, &kKVQ, 1, 0x33, PD_V1},
    {"ResourceClasses", VN_SD_PTR_ARRAY, nullptr, nullptr, 0, 0x33, PD_V1},
    {"QuorumType", VN_UINT32, nullptr, &kZero, 1, 0x2b, PD_V1},
};

// Lays the array and its four records out in one zeroed block, so a single free releases
// everything. The names are string literals: freeing the elements one by one would be an error.
// Returns null when memory runs out.
vn_array_t* BuildAvailQuorumTypeList() {
  static const char* const kNames[4] = {"Normal", "Quick", "Override", "TRELS"};
  constexpr size_t kArray = sizeof(vn_array_t) + 4 * sizeof(vn_value_t);
  constexpr size_t kRecord = sizeof(vn_structured_data_t) + 2 * sizeof(vn_structured_data_element_t);
  static_assert(kArray + 4 * kRecord == 200, "one block of 200 bytes");
  auto* block = static_cast<unsigned char*>(std::calloc(1, kArray + 4 * kRecord));
  if (!block) return nullptr;
  auto* a = reinterpret_cast<vn_array_t*>(block);
  a->element_count = 4;
  for (uint32_t i = 0; i < 4; ++i) {
    // Record i starts behind the array header and the i records before it; record 2, for instance,
    // holds "Override" and the number 2.
    auto* sd = reinterpret_cast<vn_structured_data_t*>(block + kArray + i * kRecord);
    sd->element_count = 2;
    sd->elements[0].data_type = VN_CHAR_PTR;
    sd->elements[0].value.ptr_char = const_cast<char*>(kNames[i]);
    sd->elements[1].data_type = VN_UINT32;
    sd->elements[1].value.val_uint32 = i;
    a->elements[i].ptr_sd = sd;
  }
  return a;
}

// The types of AvailableQuorumTypes.
int PeerDomainRccp::IsQuorumTypeAvailable(uint32_t type) { return type <= 3; }

// ---- Construction: the class at the daemon's start ---------------------------------------

PeerDomainRccp::PeerDomainRccp(const char* className, vorn_rmf::rm_object_type t, DomainRMVuva* cp)
    : RMRccp(className, t, cp), cp_(cp) {
  vorn_rmf::RMTree* tree = cp->getIWTree();
  // These two flags, granted, and the pointers below tell the catch block how far construction
  // got, so that it undoes only what was done. Each is set right after its step succeeds and reset
  // once the step is undone or handed on.
  bool mutexes = false, mounted = false;
  StateChangeThread* granted = nullptr;  // reserved, not yet started
  char* defName = nullptr;
  char* curName = nullptr;
  vorn_rmf::RMTableMetadata* md = nullptr;
  constexpr uint32_t kCols = 9;
  // num() and text() pick the columns by position, so a change of order here must be followed in
  // the constructor call below: 3 is TSPort, 6 is VORNActiveVersion.
  const char* const cols[kCols] = {"ResourceHandle", "Name",    "Variety",       "TSPort",    "GSPort",
                                   "KVQPort",        "VORNActiveVersion", "MixedVersions", "QuorumType"};
  vn_data_type_t types[kCols] = {};
  vn_value_t vals[kCols] = {};
  try {
    pthread_mutex_init(&itsMutexForRemoveConfigAction, nullptr);
    pthread_mutex_init(&itsMutexForUndefineResource, nullptr);
    pthread_mutex_init(&itsMutexForDefineResource, nullptr);
    mutexes = true;
    findIWDomainId(itsIWDomainId);
    pItsStateChangeThread = new StateChangeThread(this);

    tree->mountTree();
    mounted = true;
    pItsClassTable = new vorn_rmf::RMCreateClassTable(tree, kPdClassTable, kPdPersClassAttrs, 3, "Variety");
    pItsTable = new vorn_rmf::RMCreateResourceTable(tree, kPdResourceTable, kPdPersResAttrs, 10, "ResourceHandle",
                                                    nullptr, 1);
    // The base class is given the table before any domain object is built; the catch block and the
    // destructor take it back before closing the table.
    setResourceTable(pItsTable);
    tree->unmountTree();
    mounted = false;

    // Runs before the row count is taken, because it is handed the resource table: rows counted
    // earlier might not match what it leaves behind.
    resyncDomainDefn();

    pItsTable->getMetadata(&md);
    const uint32_t rows = md->numRows;
    for (uint32_t row = 0; row < rows; ++row) {
      // Set again for every row, otherwise the quorum type of the row before could carry over into
      // one that lacks the column.
      vals[8] = u32(0);  // a row without QuorumType is quorum type 0
      types[8] = VN_UINT32;
      pItsTable->getValues(row, cols, kCols, types, vals);
      // A column that did not come back as a 32-bit number yields the default given, so a row
      // without TSPort becomes a domain on port 12347.
      auto num = [&](int i, uint32_t dflt) { return types[i] == VN_UINT32 ? vals[i].val_uint32 : dflt; };
      auto text = [&](int i) { return types[i] == VN_CHAR_PTR ? vals[i].ptr_char : nullptr; };
      if (types[0] == VN_RSRC_HANDLE_PTR && vals[0].ptr_rsrc_handle) {
        // The pointer is not kept here; the class reaches its domains through rcps() and removes
        // them with deleteAllRcps().
        new PeerDomainRcp(vals[0].ptr_rsrc_handle, text(1), this, num(3, 12347), num(4, 12348), num(5, 657), text(6),
                          num(7, 0), num(8, 0), num(2, 1));
      } else {
        // A row is told apart by its handle: without one it cannot be a resource.
        if (pTrace) pTrace->recordString(DRD_ERRORS, 1, 250, "PeerDomainRccp: row %u has no ResourceHandle", row);
      }
      // The row's handle and strings end here, so the domain object must not hold on to the
      // pointers it was built from.
      freeValues(types, vals, kCols);
    }
    // Any stored row switches the automatic start on, even one that was passed over for want of a
    // handle.
    if (rows > 0)
      enableAutoStart();
    else
      disableAutoStart();
    pItsTable->releaseMetadata(md);
    md = nullptr;

    itsMonitoringFlags = 0;
    itsNotificationFlags = 0;
    // Has to follow the loop above: the clean-up asks findRcpByName which domains exist, and
    // before the objects are built every name would seem unknown. Debug mode leaves the
    // definitions alone.
    if (!DomainRMDebug) cleanupDomainDefn(nullptr);

    // Both strings are this constructor's to free; they are set to null after the free so that the
    // catch block cannot free them twice.
    defName = readDomainFile(kDefDomainFile);
    curName = readDomainFile(kCurDomainFile);
    if (std::strcmp(defName, itsIWDomainId) != 0) {
      // The node starts in its default domain: nothing more here.
    } else if (std::strcmp(curName, itsIWDomainId) == 0) {
      // Default and current domain are both the node's own, so it is already offline. The
      // subsystems are stopped first, then the database is rebuilt, and only then is kvqd started
      // on it.
      disableOnlineAutoStart();
      tryPersistently([&] { stopGPVSGLSMSubsys(); });
      tryPersistently([&] { stopSubsystems(2, "vngpvs", "vntpvs"); });
      // A failed rebuild is logged and start-up goes on to start kvqd, whereas a stop or start
      // that fails six times ends the construction.
      try {
        rebuildKVQcdb(defName);
      } catch (const std::exception& e) {
        debugf(1, "rebuildKVQcdb: %s", e.what());
      }
      // The broker's subsystem is "kvqd" on these nodes.
      tryPersistently([&] { startSubsystems(nullptr, 1, "kvqd"); });
      if (pRMDaemon) pRMDaemon->setStatusString("Offline");
    } else {
      // Left online in a domain: the state-change thread takes the node offline.
      granted = startUpOffline.load() ? setStateChange() : nullptr;
      // Null means that startUpOffline is off or that a state change is already claimed; in both
      // cases no thread is started here, and the status is still set to Offline.
      if (granted) {
        granted->setTarget(2, nullptr);
        granted->start(nullptr);
        // Once the thread runs, the claim is no longer this constructor's to give back, so a later
        // exception must not make the catch block clear it.
        granted = nullptr;
      }
      if (pRMDaemon) pRMDaemon->setStatusString("Offline");
    }
    std::free(defName);
    std::free(curName);
    defName = curName = nullptr;
    // Published as the last step, so the global pointer never leads to a class whose construction
    // failed.
    pPeerDomainRccp = this;
  } catch (...) {
    if (mutexes) {
      pthread_mutex_destroy(&itsMutexForRemoveConfigAction);
      pthread_mutex_destroy(&itsMutexForUndefineResource);
      pthread_mutex_destroy(&itsMutexForDefineResource);
    }
    // Reached with a non-null value when setTarget or start threw: without this the claim would
    // stay and setStateChange would return null from then on.
    if (granted) clearStateChange();
    std::free(defName);
    std::free(curName);
    freeValues(types, vals, kCols);
    delete pItsMonitor;
    pItsMonitor = nullptr;
    if (md) pItsTable->releaseMetadata(md);
    // The domain objects go before the tables are closed, and both table pointers are cleared
    // afterwards.
    deleteAllRcps();
    setResourceTable(nullptr);
    if (pItsClassTable) tree->closeTable(pItsClassTable);
    if (pItsTable) tree->closeTable(pItsTable);
    pItsClassTable = pItsTable = nullptr;
    if (mounted) tree->unmountTree();
    throw;
  }
}

PeerDomainRccp::~PeerDomainRccp() {
  // The domains first: their ends read the class and the daemon.
  deleteAllRcps();
  pthread_mutex_destroy(&itsMutexForRemoveConfigAction);
  pthread_mutex_destroy(&itsMutexForUndefineResource);
  pthread_mutex_destroy(&itsMutexForDefineResource);
  delete pItsMonitor;
  setResourceTable(nullptr);
  // Without a tree there is nothing to close the tables on, so they are passed over.
  if (vorn_rmf::RMTree* tree = cp_->getIWTree()) {
    if (pItsClassTable) tree->closeTable(pItsClassTable);
    if (pItsTable) tree->closeTable(pItsTable);
  }
  // Clears the global only if it still names this object, leaving a different instance's
  // registration in place.
  if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
}

// ---- Listing and handles -----------------------------------------------------------------

void PeerDomainRccp::enumerateResources(vorn_rmf3v::RMEnumResourcesResponse* rsp) {
  vorn_rmf::RMTableMetadata* md = nullptr;
  try {
    pItsTable->getMetadata(&md);
    const char* col = "ResourceHandle";
    // Lists from the stored table and not from the domain objects. Rows without a handle are left
    // out, matching the constructor, which builds no domain for them.
    for (uint32_t row = 0; row < md->numRows; ++row) {
      vn_data_type_t type = VN_UNKNOWN;
      vn_value_t v{};
      pItsTable->getValues(row, &col, 1, &type, &v);
      if (type == VN_RSRC_HANDLE_PTR && v.ptr_rsrc_handle) rsp->addHandle(v.ptr_rsrc_handle);
      freeValues(&type, &v, 1);
    }
    pItsTable->releaseMetadata(md);
    rsp->complete();
  } catch (const std::exception& e) {
    if (md) pItsTable->releaseMetadata(md);
    cu_error_t* err = vorn_rmf::RMMapExceptionToError(e);
    rsp->completeWithError(err);
    cu_rel_error_1(err);
  }
}

// The rows the broker's selection picks (an empty one: every row), read where the table holds
// them; a selection that does not compile or a table that cannot be read is the error.
void PeerDomainRccp::enumerateSelectResources(vorn_rmf3v::RMEnumResourcesResponse* rsp, const char* select) {
  rsp->addSelected(pItsTable, select);
  rsp->complete();
}

// Every handle gets a result of its own, null for a known resource and RM_ENORSRC otherwise; one
// unknown handle does not stop the rest.
void PeerDomainRccp::validateResourceHandles(vorn_rmf3v::RMValidateResourceHandlesResponse* rsp,
                                             const vn_resource_handle_t* h, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (findRcpByHandle(&h[i])) {
      rsp->addResult(&h[i], nullptr);
      continue;
    }
    cu_error_t* e = nullptr;
    vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENORSRC, "validateResourceHandles", &e);
    rsp->addResult(&h[i], e);
    if (e) cu_rel_error_1(e);
  }
  rsp->complete();
}

// No configuration is read again here; the request is answered at once without an error.
void PeerDomainRccp::refreshConfig(vorn_rmf3v::RMSimpleResponse* rsp) { rsp->respond(nullptr); }

// ---- Class attributes --------------------------------------------------------------------

void PeerDomainRccp::getClassAttributeValues(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                             uint32_t n) {
  static const char* fn = "PeerDomainRccp::getClassAttributeValues";
  // One bit for each valid id already met, whatever its outcome. With the ids 0, 0 and 99, the
  // first is queued, the second is refused as repeated, and 99 is refused as no attribute.
  uint8_t seen = 0;
  std::vector<int32_t> queued;
  vn_array_t* quorumTypes = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    cu_error_t* e = nullptr;
    if (!validId(id)) {
      e = commonError(vorn_rmf::RM_EBADATTRID, fn, id);
    } else if (seen & bit(id)) {
      e = repeatedError(fn, id);
    } else if (id == PD_CLASS_ONLINE_DOMAIN) {
      // Read once into a local, so the null test and getName() work on the same domain even if the
      // member changes in between. No current domain is reported as an empty name.
      PeerDomainRcp* d = pCurrentDomain;
      rm_attribute_value v{id, VN_CHAR_PTR, {}};
      v.rm_value.ptr_char = const_cast<char*>(d ? d->getName() : "");
      rsp->addValues(&v, 1);
    } else if (id == PD_CLASS_AVAILABLE_QUORUM_TYPES) {
      if (!quorumTypes) quorumTypes = BuildAvailQuorumTypeList();
      if (quorumTypes) {
        rm_attribute_value v{id, VN_SD_PTR_ARRAY, {}};
        v.rm_value.ptr_array = quorumTypes;
        rsp->addValues(&v, 1);
      } else {
        vorn_rmf::RMPkgCommonError(vorn_rmf::RM_ENOMEM, fn, &e);
      }
    } else {
      // Stored attributes are collected and fetched with a single table read after the loop, so
      // their answers follow those of the computed attributes.
      queued.push_back(id);
    }
    if (e) {
      rsp->addError(id, e);
      cu_rel_error_1(e);
    }
    if (validId(id)) seen |= bit(id);
  }
  std::free(quorumTypes);
  if (!queued.empty()) {
    std::vector<const char*> cols;
    for (int32_t id : queued) cols.push_back(kPdPersClassAttrs[id].pName);
    std::vector<vn_data_type_t> types(queued.size(), VN_UNKNOWN);
    std::vector<vn_value_t> vals(queued.size(), vn_value_t{});
    try {
      pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
      for (size_t k = 0; k < queued.size(); ++k) {
        rm_attribute_value v{queued[k], types[k], vals[k]};
        rsp->addValues(&v, 1);
      }
    } catch (const std::exception& ex) {
      // The one read covers all queued ids, so its error is given to each of them and released
      // once after the last.
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      for (int32_t id : queued) rsp->addError(id, err);
      cu_rel_error_1(err);
    }
    freeValues(types.data(), vals.data(), uint32_t(vals.size()));
  }
  rsp->complete();
}

void PeerDomainRccp::setClassAttributeValues(vorn_rmf3v::RMAttributeIdResponse* rsp, const rm_attribute_value* v,
                                             uint32_t n) {
  static const char* fn = "PeerDomainRccp::setClassAttributeValues";
  // Held to the end of the function, including the notifications sent after the response is
  // complete.
  vorn_rmf3v::lockRccp g(this);
  // Holds accepted ids only, unlike the read request's mask: an id refused for its type may come
  // again in the same request with the right type and be taken.
  uint8_t accepted = 0;
  std::vector<int32_t> ids;
  std::vector<const char*> cols;
  std::vector<vn_data_type_t> types;
  std::vector<vn_value_t> vals;
  std::vector<rm_attribute_value> notes;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    cu_error_t* e = nullptr;
    // The id test has to stay first, since each later branch shifts by the id or indexes the table
    // with it.
    if (!validId(id))
      e = commonError(vorn_rmf::RM_EBADATTRID, fn, id);
    else if (accepted & bit(id))
      e = repeatedError(fn, id);
    else if (kPdPersClassAttrs[id].properties & vorn_rmf::RM_ATTR_READ_ONLY)
      e = commonError(vorn_rmf::RM_EREADONLY, fn, id);
    else if (v[i].rm_data_type != kPdPersClassAttrs[id].dataType)
      e = commonError(vorn_rmf::RM_EBADTYPE, fn, id);
    if (e) {
      rsp->respond(id, e);
      cu_rel_error_1(e);
      continue;
    }
    accepted |= bit(id);
    ids.push_back(id);
    cols.push_back(kPdPersClassAttrs[id].pName);
    types.push_back(v[i].rm_data_type);
    // The value is copied as it stands, pointers included, so the memory remains the caller's and
    // is not freed here.
    vals.push_back(v[i].rm_value);
    if (itsNotificationFlags.load() & bit(id)) notes.push_back(v[i]);
  }
  bool written = false;
  if (!ids.empty()) {
    try {
      // All accepted values go out in one call, so they share one outcome: every id is answered as
      // written, or every id gets the same error.
      pItsClassTable->setValues(0, cols.data(), types.data(), vals.data(), uint32_t(cols.size()));
      written = true;
      // The framework's completion answers an id nobody answered as not done: the written
      // ones are answered here.
      for (int32_t id : ids) rsp->respond(id, nullptr);
    } catch (const std::exception& ex) {
      debugf(1, "setClassAttributeValues: %s", ex.what());
      cu_error_t* err = vorn_rmf::RMMapExceptionToError(ex);
      for (int32_t id : ids) rsp->respond(id, err);
      cu_rel_error_1(err);
    }
  }
  rsp->complete();
  // Notifications are sent only for values that reached the table.
  if (!written) return;
  if (!notes.empty()) notifyPersistentClassAttrsModified(notes.data(), uint32_t(notes.size()));
  // The monitoring byte is separate from the notification byte although both use the same bit
  // numbers, so this event depends on startMonitoringClassAttrs alone. The null response sends it
  // out as a notification.
  if (itsMonitoringFlags.load() & bit(PD_DYN_CONFIG_CHANGED)) {
    const int32_t changed = PD_DYN_CONFIG_CHANGED;
    reportDynAttributeValues(&changed, 1, nullptr);
  }
}

// The callback threads change the two flag bytes at once: each change is one atomic step, so
// two clients enabling different bits keep both.
void PeerDomainRccp::enablePersClassAttrsNotification(vorn_rmf3v::RMAttributeValueResponse* rsp, const int32_t* ids,
                                                      uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    if (!validId(ids[i])) {
      cu_error_t* e = commonError(vorn_rmf::RM_EBADATTRID, "enablePersClassAttrsNotification", ids[i]);
      rsp->addError(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    // fetch_or returns the byte as it was before, so only a newly enabled id is listed. If the
    // byte was 0x01 and ids 0 and 1 are asked for, it becomes 0x03 and only id 1 is reported.
    if (!(itsNotificationFlags.fetch_or(bit(ids[i])) & bit(ids[i]))) list.push_back(ids[i]);
  }
  if (!list.empty()) {
    try {
      // Must come after the bits are set, because the report leaves out ids whose notification is
      // off. An exception is logged, so the response is still completed.
      reportPersAttributeValues(list.data(), uint32_t(list.size()), rsp);
    } catch (const std::exception& e) {
      debugf(1, "enablePersClassAttrsNotification: %s", e.what());
    }
  }
  rsp->complete();
}

void PeerDomainRccp::disablePersClassAttrsNotification(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                                       uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!validId(ids[i])) {
      cu_error_t* e = commonError(vorn_rmf::RM_EBADATTRID, "disablePersClassAttrsNotification", ids[i]);
      rsp->respond(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    // The cast brings the inverted mask back to one byte: for id 1 it is 0xfd. Disabling an id
    // that was not enabled changes nothing and still counts as success.
    itsNotificationFlags.fetch_and(uint8_t(~bit(ids[i])));
    rsp->respond(ids[i], nullptr);
  }
  rsp->complete();
}

void PeerDomainRccp::startMonitoringClassAttrs(vorn_rmf3v::RMAttributeValueResponse* rsp,
                                               const vorn_rmf::rm_monitoring_data* m, uint32_t n) {
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = m[i].rm_attribute_id;
    if (!validId(id)) {
      cu_error_t* e = commonError(vorn_rmf::RM_EBADATTRID, "startMonitoringClassAttrs", id);
      rsp->addError(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Set before the report below, which drops unmonitored ids. Unlike the notification request,
    // an id already being monitored is listed again, so a repeated request still gets a value.
    itsMonitoringFlags.fetch_or(bit(id));
    list.push_back(id);
  }
  if (!list.empty()) reportDynAttributeValues(list.data(), uint32_t(list.size()), rsp);
  rsp->complete();
}

void PeerDomainRccp::stopMonitoringClassAttrs(vorn_rmf3v::RMAttributeIdResponse* rsp, const int32_t* ids,
                                              uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!validId(ids[i])) {
      cu_error_t* e = commonError(vorn_rmf::RM_EBADATTRID, "stopMonitoringClassAttrs", ids[i]);
      rsp->respond(ids[i], e);
      cu_rel_error_1(e);
      continue;
    }
    itsMonitoringFlags.fetch_and(uint8_t(~bit(ids[i])));
    rsp->respond(ids[i], nullptr);
  }
  rsp->complete();
}

// Sends a fixed entry for each monitored id: type VN_NONE and the number 1, with no table read.
// Invalid, repeated and unmonitored ids are dropped silently. The entries go into the response if
// there is one, otherwise out as a notification.
void PeerDomainRccp::reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                              vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint8_t taken = 0;
  std::vector<rm_attribute_value> values;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id) || (taken & bit(id)) || !(itsMonitoringFlags.load() & bit(id))) continue;
    taken |= bit(id);
    rm_attribute_value v{id, VN_NONE, {}};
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

// Reads the current values of the enabled ids from row 0 and sends them to the response, or as a
// notification when rsp is null. Errors are thrown on to the caller.
void PeerDomainRccp::reportPersAttributeValues(const int32_t* ids, uint32_t n,
                                               vorn_rmf3v::RMAttributeValueResponse* rsp) {
  uint8_t taken = 0;
  std::vector<int32_t> list;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (!validId(id) || (taken & bit(id)) || !(itsNotificationFlags.load() & bit(id))) continue;
    taken |= bit(id);
    list.push_back(id);
  }
  if (list.empty()) return;
  std::vector<const char*> cols;
  for (int32_t id : list) cols.push_back(kPdPersClassAttrs[id].pName);
  std::vector<vn_data_type_t> types(list.size(), VN_UNKNOWN);
  std::vector<vn_value_t> vals(list.size(), vn_value_t{});
  pItsClassTable->getValues(0, cols.data(), uint32_t(cols.size()), types.data(), vals.data());
  std::vector<rm_attribute_value> values;
  // These entries share their pointers with vals, so vals may be freed only after the values have
  // been passed on; both paths below keep that order.
  for (size_t k = 0; k < list.size(); ++k) values.push_back({list[k], types[k], vals[k]});
  try {
    if (rsp)
      rsp->addValues(values.data(), uint32_t(values.size()));
    else
      notifyPersistentClassAttrsModified(values.data(), uint32_t(values.size()));
  } catch (...) {
    freeValues(types.data(), vals.data(), uint32_t(vals.size()));
    throw;
  }
  freeValues(types.data(), vals.data(), uint32_t(vals.size()));
}

// ---- Domain files and markers --------------------------------------------------------------

namespace {
// The domain list whose rewrites the broker hears of (message 11).
DomainDefInfoList domainList(DomainRMVuva* cp) {
  // A fresh list object is made for each operation. Its callback passes the message type on to the
  // daemon object, or returns ENOTCONN when there is none.
  return DomainDefInfoList(vn::root_path(kDomainFile), vn::root_path(kDomainFileNew),
                           [cp](uint32_t type) { return cp ? cp->sendKVQMessage(type) : ENOTCONN; });
}
}  // namespace

void PeerDomainRccp::changeDomainFile(const char* path, const char* domainId) {
  pdfiles::changeDomainFile(path, domainId);
}
// The caller owns the returned string and releases it with std::free, as the constructor does.
char* PeerDomainRccp::readDomainFile(const char* path) {
  char* out = nullptr;
  pdfiles::readDomainFile(path, &out);
  return out;
}
// The reference to a 64-byte array lets the compiler refuse a buffer of any other size. The
// constructor calls this early, since the later steps compare against the id found.
void PeerDomainRccp::findIWDomainId(char (&IWDomainId)[64]) {
  DomainDefInfoList list = domainList(cp_);
  pdfiles::findIWDomainId(list, IWDomainId);
}
int PeerDomainRccp::checkForForeignDomainDefn() {
  DomainDefInfoList list = domainList(cp_);
  return pdfiles::checkForForeignDomainDefn(list);
}
// Needs itsIWDomainId and the resource table, so it can run only after the constructor has set
// both.
void PeerDomainRccp::resyncDomainDefn() {
  DomainDefInfoList list = domainList(cp_);
  pdfiles::resyncDomainDefn(list, itsIWDomainId, pItsTable);
}
// The callback answers whether a domain object of that name exists now, so the result depends on
// the domains already having been built.
void PeerDomainRccp::cleanupDomainDefn(const char* domainId) {
  DomainDefInfoList list = domainList(cp_);
  pdfiles::cleanupDomainDefn(list, domainId, itsIWDomainId,
                             [this](const std::string& name) { return findRcpByName(name.c_str()) != nullptr; });
}
void PeerDomainRccp::rebuildKVQcdb(const char* domainId) { pdfiles::rebuildKVQcdb(domainId); }
void PeerDomainRccp::enableAutoStart() { pdfiles::enableAutoStart(); }
void PeerDomainRccp::disableAutoStart() { pdfiles::disableAutoStart(); }
void PeerDomainRccp::enableOnlineAutoStart() { pdfiles::enableOnlineAutoStart(); }
void PeerDomainRccp::disableOnlineAutoStart() { pdfiles::disableOnlineAutoStart(); }

// ---- Look-ups ------------------------------------------------------------------------------

PeerDomainRcp* PeerDomainRccp::findRcpByName(const char* name) {
  // Lets a caller pass a name straight from a request: a null one simply matches no domain.
  if (!name) return nullptr;
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* d = dynamic_cast<PeerDomainRcp*>(r); d && std::strcmp(d->getName(), name) == 0) return d;
  return nullptr;
}

// Returns the first domain whose state is neither 2 nor 3; a domain in any other state counts, and
// null means there is none.
PeerDomainRcp* PeerDomainRccp::findOnlineRcp() {
  for (vorn_rmf3v::RMRcp* r : rcps())
    if (auto* d = dynamic_cast<PeerDomainRcp*>(r); d && d->getOpState() != 2 && d->getOpState() != 3) return d;
  return nullptr;
}

// A domain's running propagation is stopped and joined.
void stopRcpProp(vorn_rmf3v::RMRcp* r, void*) {
  auto* d = dynamic_cast<PeerDomainRcp*>(r);
  // Resources of another type and domains without a propagation are passed over, so the call suits
  // every entry of rcps().
  if (!d || !d->getPropagation()) return;
  if (d->getPropagation()->stopPropagation()) debugf(1, "stopRcpProp %s: propagation stopped", d->getName());
}

void PeerDomainRccp::stopAnyPropagations() {
  for (vorn_rmf3v::RMRcp* r : rcps()) stopRcpProp(r, nullptr);
}

// ---- The state change ----------------------------------------------------------------------

StateChangeThread* PeerDomainRccp::setStateChange() {
  vorn_rmf3v::lockRccp g(this);
  if (itsStateChangeInProcess) return nullptr;
  itsStateChangeInProcess = 1;
  // One thread object serves every state change, so syncStop comes before it is handed out again.
  if (pItsStateChangeThread) pItsStateChangeThread->syncStop();
  return pItsStateChangeThread;
}

void PeerDomainRccp::clearStateChange() {
  vorn_rmf3v::lockRccp g(this);
  itsStateChangeInProcess = 0;
}

// Reads the flag without the lock, so the answer can be out of date at once; to act on it, claim
// the change with setStateChange.
bool PeerDomainRccp::isBeingStateChanged() { return itsStateChangeInProcess != 0; }

// ---- The class action of the propagation ---------------------------------------------------

void PeerDomainRccp::propagationAction(uint32_t actionId, const vn_structured_data_t* in,
                                       vorn_rmf3v::RMActionResponse* rsp) {
  // Sends the error and completes the response in one go, so each refusal below can return
  // straight away without leaving the asker waiting.
  auto refuse = [&](uint32_t code, int msgId) {
    cu_error_t* e = pkg_error(code, msgId, "PeerDomainRccp::propagationAction", __LINE__, __FILE__, nullptr);
    rsp->sendError(actionId, e);
    cu_rel_error_1(e);
    rsp->complete();
  };
  // Null, the element count and both types are checked before any value is read, since the order
  // of the elements is all that identifies them: a number first, then the domain's name.
  if (!in || in->element_count < 2 || in->elements[0].data_type != VN_UINT32 ||
      in->elements[1].data_type != VN_CHAR_PTR)
    return refuse(4, 22);
  PeerDomainRcp* d = findRcpByName(in->elements[1].value.ptr_char);
  if (!d) return refuse(6, 23);
  // Any other request code would leave the asker waiting on a response never completed.
  if (in->elements[0].value.val_uint32 != 1) return refuse(4, 22);
  // The response goes along with the message and is not completed here, so completing it falls to
  // processPropagationMessage.
  processPropagationMessage(d->getPropagation(), actionId, in, rsp);
}

}  // namespace domainrm
