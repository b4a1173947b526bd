// Committing node changes: the peer-node class's callbacks while a version update is applied,
// committed or aborted on every node, the list of node changes for the broker's domain node
// table, and that table's rewrite and swap.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "vn/cu_rsrc.h"
#include "vn/di.h"
#include "vn/peernode.h"
#include "vn/root.h"
#include "vn/sxm.h"
#include "vn/sxm_proto.h"

namespace domainrm {

// When set, this function answers subsysRequest in place of the controller, and its result is
// returned unchanged. It is null by default.
int (*PeerNodeRccp::testSubsysRequest)(const char*, int, int, const char*) = nullptr;

namespace {

using vorn_rmf::rm_attribute_value;

constexpr const char* kSource = "PeerNode";
constexpr uint32_t kNodeClassObj = 3;
// Resource attributes of the node class.
constexpr int32_t kName = 0, kNodeList = 3, kNodeIDs = 4, kVORNVersion = 5, kPublicKey = 7, kNodeNames = 8,
                  kIsQuorumNode = 10, kIsPreferredGSGL = 11;
// Class attributes.
constexpr int32_t kMaxNodeNum = 1, kLastNodeNum = 2, kCommittedVersion = 3, kActiveVersionChanging = 4,
                  kOpQuorumOverride = 5, kCritRsrcProtMethod = 6, kOpQuorumTieBreaker = 7, kQuorumType = 8,
                  kQuorumGroupName = 9, kFanout = 10;
constexpr uint32_t kLevelQuorumFlags = 0x02050000u;  // 2.5.0.0: quorum and preferred flags count
// The last byte is hexadecimal, so 0x0a is the field 10 of 2.3.0.10.
constexpr uint32_t kLevelGsComplete = 0x0203000au;   // 2.3.0.10: group services told of the end
// Host names of the broker's table: as long as DNS allows.
constexpr size_t kMaxHostName = 255;
// The broker's swap request and the file it reads ("<table>.n").
constexpr int kKvqdDcfgRequest = 0x105, kKvqdPeerTable = 3;
// swapTable uses this twice: after a dot as the end of the file name, and as the text of the
// request that tells the broker which file to read. The two must stay equal.
constexpr const char* kNewTableSuffix = "n";
// The broker's own busy answer, which arrives as the leading number of its reply text. It is kept
// apart from the controller's SXM_EBUSY, because only this one can mean that the broker still
// keeps a removed node.
constexpr int kKvqdBusy = 2;
// A busy broker or a locked table is tried again after 100 ms, for at most 5 s.
constexpr int kRetries = 50;
// 50 waits of 100000 microseconds make the 5 s. Attempts count from 0 and the loops give up at
// attempt 50, so there can be 51 tries with 50 waits between them.
constexpr useconds_t kRetryUs = 100000;

// The first attribute with the id wins when an id occurs twice. A null list counts as empty, so
// the helpers below can be called without a check.
const rm_attribute_value* find(const rm_attribute_value* v, uint32_t n, int32_t id) {
  for (uint32_t i = 0; v && i < n; ++i)
    if (v[i].rm_attribute_id == id) return &v[i];
  return nullptr;
}
// An attribute of another type counts as absent, so the value union is not read through the wrong
// member.
uint32_t u32Of(const rm_attribute_value* v, uint32_t n, int32_t id, uint32_t dflt) {
  const rm_attribute_value* a = find(v, n, id);
  return a && a->rm_data_type == VN_UINT32 ? a->rm_value.val_uint32 : dflt;
}
// Null stands both for a wrong type and for a null string, so callers test the result before using
// it.
const char* textOf(const rm_attribute_value& a) { return a.rm_data_type == VN_CHAR_PTR ? a.rm_value.ptr_char : nullptr; }
// The array still belongs to the attribute value; callers borrow it and must not free it.
const vn_array_t* arrayOf(const rm_attribute_value* a, vn_data_type_t t) {
  return a && a->rm_data_type == t ? a->rm_value.ptr_array : nullptr;
}
// The first element of an array attribute (0 when absent or empty).
uint64_t firstOf(const rm_attribute_value* v, uint32_t n, int32_t id, vn_data_type_t t) {
  const vn_array_t* a = arrayOf(find(v, n, id), t);
  if (!a || a->element_count == 0) return 0;
  // Node ids are 64 bits wide and node numbers 32, so the member read has to follow the array
  // type. Any type but VN_UINT64_ARRAY is read as 32-bit elements.
  return t == VN_UINT64_ARRAY ? a->elements[0].val_uint64 : a->elements[0].val_uint32;
}

// Exactly "v.r.m.f", each field a decimal number from 0 to 255.
bool isFourFieldVersion(const char* text) {
  if (!text) return false;
  int fields = 0;
  const char* p = text;
  while (true) {
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) value = value * 10 + unsigned(*p++ - '0'), ++digits;
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++fields;
    if (*p == 0) return fields == 4;
    if (*p != '.' || fields == 4) return false;
    ++p;
  }
}

// The active level the counters follow: the domain's, outside one the committed level.
uint32_t activeLevel(PeerNodeRccp* c) {
  return pCurrentDomain ? pCurrentDomain->getVORNActiveVersionNum() : c->getCommittedVORNVersionNum();
}

// One request to a subsystem through the controller: 0, or what the subsystem answered (its
// reply's leading number when it gave one, else the controller's code).
int subsysRequest(const char* subsys, int code, int parm1, const char* text) {
  if (PeerNodeRccp::testSubsysRequest) return PeerNodeRccp::testSubsysRequest(subsys, code, parm1, text);
  vn::sxm::SubsysRequest r;
  // The request holds both numbers in 16 bits. The codes sent from here, 0x105 (261) and 783, fit.
  r.action = int16_t(code);
  r.parm1 = int16_t(parm1);
  r.name = subsys;
  r.text = text ? text : "";
  const std::string req = vn::sxm::encode_subsys_request(r);
  char reply[SXM_REPLY_LEN] = {};
  short rlen = sizeof reply;
  int cont = SXM_NEWREQUEST;
  sxm_rqhandle_t h{-1, 0};
  int rc = do_sxmsrqt_r(nullptr, subsys, 0, short(req.size()), req.data(), &rlen, reply, 0, &cont, &h);
  // A nonzero cont means that more of the reply is to come. Each round overwrites the buffer, so
  // only the last part is there to be read afterwards.
  while (rc == 0 && cont) {
    // rlen is the room on the way in and the received length on the way out, so it is set back to
    // the full buffer before each further call.
    rlen = sizeof reply;
    rc = do_sxmsrqt_r(nullptr, subsys, 0, short(req.size()), req.data(), &rlen, reply, 0, &cont, &h);
  }
  // The reply text matters only when the call failed; on success it is not looked at.
  if (rc == 0) return 0;
  const vn::sxm::ReplyView v = vn::sxm::read_reply_record(std::string_view(reply, size_t(rlen > 0 ? rlen : 0)));
  const std::string said = vn::sxm::reply_text(v);
  char* end = nullptr;
  const long n = std::strtol(said.c_str(), &end, 10);
  // A reply that starts with "2" gives 2, which swapTable knows as kKvqdBusy. A text without a
  // leading number, or with one outside 1 to 255, gives the controller's code instead.
  return end != said.c_str() && n > 0 && n < 256 ? int(n) : rc;
}

// ---- The broker's domain node table --------------------------------------------------------

std::string tablePath(const char* domainId) {
  return vn::root_path(std::string("/var/vn/") + domainId + "/cfg/vnkvq.srcntbl");
}

// The names a table entry may carry; a bad one is left out with a trace line.
std::vector<std::string> tableNames(uint64_t nodeId, uint32_t n, char* const* names) {
  // The order of the names is kept. A null list gives an empty result, which is what an update
  // without host names passes.
  std::vector<std::string> out;
  for (uint32_t i = 0; names && i < n; ++i) {
    if (harvestWordAcceptable(names[i], kMaxHostName))
      out.emplace_back(names[i]);
    else
      debugf(0, "chgKVQDomainDefn: node 0x%016llx: a host name that is no plain word is left out",
             static_cast<unsigned long long>(nodeId));
  }
  return out;
}

// Copies the plain fields and turns each name into a string of its own, so that the result can
// outlive the table the entry was read into.
vn::di::OwnedEntry ownedOf(const vn::di::Entry& e) {
  vn::di::OwnedEntry o;
  static_cast<vn::di::EntryFields&>(o) = e;
  for (vn::di::CStr n : e.names()) o.names.emplace_back(n.view());
  return o;
}

// The current table of the domain as owned entries; a missing file is an empty table. A table
// locked by its reader is read again after a short wait.
std::vector<vn::di::OwnedEntry> readCurrent(const std::string& path, uint32_t* seq) {
  for (int attempt = 0;; ++attempt) {
    vn::di::Table t;
    vn::di::Failure f;
    // A missing or empty file is no error here: the result is an empty list, and the sequence
    // number is the one the fresh table object holds.
    const int rc = vn::di::read_table(path, vn::di::kPeerNodes, true, t, f);
    if (rc == vn::di::kLoaded || rc == vn::di::kMissing || rc == vn::di::kEmpty) {
      *seq = t.seq_no;
      std::vector<vn::di::OwnedEntry> out;
      for (const vn::di::Entry& e : t.entries) out.push_back(ownedOf(e));
      return out;
    }
    // Only a lock is worth waiting for; other results fail at once. For a system failure the error
    // carries the errno kept in f, otherwise the loader's own code.
    if (rc != vn::di::kLocked || attempt >= kRetries)
      throw vorn_rmf::RMOperError("PeerNodeRccp::chgKVQDomainDefn", __LINE__, kSource, "di_init_table",
                                  rc == vn::di::kSysFailed ? f.err : rc);
    usleep(kRetryUs);
  }
}

// The broker still refuses a table without a node while that node's recovery waits.
struct BrokerKeepsNode : vorn_rmf::RMOperError {
  using RMOperError::RMOperError;
};

// The entries written to "<table>.n" and the broker asked to take them; a busy broker is asked
// again. Failures throw; a busy refusal that outlasts the tries throws BrokerKeepsNode when
// `dropsNodes`.
void swapTable(const char* domainId, const std::vector<vn::di::OwnedEntry>& entries, uint32_t seq,
               const char* caller, bool dropsNodes = false) {
  // The table is built once, while the file is written anew for every try, so each request offers
  // a complete file.
  vn::di::Table t;
  t.type = vn::di::kPeerNodes;
  t.seq_no = seq;
  for (const vn::di::OwnedEntry& e : entries) t.add(e);
  const std::string next = tablePath(domainId) + "." + kNewTableSuffix;
  // The directory has to exist before the first write into it.
  vn_root_mkdirs((std::string("/var/vn/") + domainId + "/cfg").c_str(), 0755);
  for (int attempt = 0;; ++attempt) {
    if (int err = vn::di::write_table_file(next, t))
      throw vorn_rmf::RMOperError(caller, __LINE__, kSource, "di_srcn_table_entry", err);
    // The file must be complete before this request, because the broker reads it by its suffix
    // while it handles the request.
    const int rc = subsysRequest("kvqd", kKvqdDcfgRequest, kKvqdPeerTable, kNewTableSuffix);
    if (rc == 0) return;
    // The broker renames the file only when it takes it (outside peer-domain mode it takes it
    // and ends for a restart, which the controller reports as an end).
    if (access(next.c_str(), F_OK) != 0 && errno == ENOENT) return;
    // With no broker to take the file, the rename is done here. Both names lie in one directory,
    // so a broker that starts meanwhile finds either the old table or the new one, not a part of
    // one.
    if (rc == SXM_ENOMASTER || rc == SXM_ENOSUBSYS || rc == SXM_ENOTACTIVE) {
      // No broker runs: it reads the table when it starts.
      if (std::rename(next.c_str(), tablePath(domainId).c_str()) != 0)
        throw vorn_rmf::RMOperError(caller, __LINE__, kSource, "rename", errno);
      debugf(1, "%s: no broker runs (%d): the table is put in place", caller, rc);
      return;
    }
    // Both busy codes are retried, the broker's and the controller's. Any other refusal ends the
    // loop at the first try.
    if ((rc != kKvqdBusy && rc != SXM_EBUSY) || attempt >= kRetries) {
      debugf(0, "%s: the broker refused the node table (%d)", caller, rc);
      // Only the broker's own busy answer becomes BrokerKeepsNode. A controller that stays busy
      // throws the plain error, even when nodes are being dropped.
      if (dropsNodes && rc == kKvqdBusy) throw BrokerKeepsNode(caller, __LINE__, kSource, "di_refresh_table", rc);
      throw vorn_rmf::RMOperError(caller, __LINE__, kSource, "di_refresh_table", rc);
    }
    // Both callers hold itsKVQTableM during these waits, so another rewrite of the table can be
    // held up for the whole 5 s.
    usleep(kRetryUs);
  }
}

}  // namespace

// ---- Adding a node ---------------------------------------------------------------------------

void PeerNodeRccp::newResourceApplied(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                                      const vn_structured_data_t*) {
  // The apply step only records what the update will change; the node counters move in
  // newResourceCommitted. An absent number or id comes back as 0.
  const uint32_t number = uint32_t(firstOf(v, n, kNodeList, VN_UINT32_ARRAY));
  const uint64_t id = firstOf(v, n, kNodeIDs, VN_UINT64_ARRAY);
  const uint32_t quorum = u32Of(v, n, kIsQuorumNode, 0), preferred = u32Of(v, n, kIsPreferredGSGL, 0);
  addNodeToChgList(DI_TABLE_ADD, id, number, arrayOf(find(v, n, kNodeNames), VN_CHAR_PTR_ARRAY));
  // The entry just appended is the last one. The list pointer is read again after the call,
  // because growing the list may have moved it.
  pItsChgNodeList->nodeList[pItsChgNodeList->numNodes - 1].isPreferredGSGL = preferred;
  // A node without a number stays in the change list, where chgKVQDomainDefn leaves it out with a
  // trace line, but it cannot enter the quorum set, which is kept by number.
  if (number == 0) return;
  if (quorum) newNodesAddedToQuorumSet.push_back(number);
  if (preferred) ++itsNumPreferredNodesChanges;
}

void PeerNodeRccp::newResourceCommitted(const vn_resource_handle_t*, const rm_attribute_value* v, uint32_t n,
                                        const vn_structured_data_t*) {
  debugf(1, "newResourceCommitted: nodes %u quorum %u preferred %u", itsNumNodes, itsNumQuorumNodes,
         itsNumPreferredGSGL);
  ++itsNumNodes;
  if (compareVORNVersions(activeLevel(this), kLevelQuorumFlags, 0) >= 0) {
    if (u32Of(v, n, kIsQuorumNode, 0) == 1) ++itsNumQuorumNodes;
    if (u32Of(v, n, kIsPreferredGSGL, 0) == 1) ++itsNumPreferredGSGL;
  } else {
    // Below that level every node is a quorum node and a preferred one.
    ++itsNumQuorumNodes;
    ++itsNumPreferredGSGL;
  }
  if (PeerDomainRcp* d = pCurrentDomain) {
    const rm_attribute_value* ver = find(v, n, kVORNVersion);
    const char* level = ver ? textOf(*ver) : nullptr;
    // An added node can only turn the mixed state on: one node whose level text differs from the
    // active one is enough, so the other nodes need no look. A node without a level text leaves
    // the state as it is.
    if (!d->getMixedVersions() && level && std::strcmp(level, d->getVORNActiveVersion()) != 0) d->setMixedVersions(1);
    // Called after the counters and the mixed state are settled, so that the evaluation finds the
    // new values.
    d->updateOpQuorumState();
  }
  debugf(1, "newResourceCommitted: now nodes %u quorum %u preferred %u", itsNumNodes, itsNumQuorumNodes,
         itsNumPreferredGSGL);
}

// The entries of the update are dropped with the whole list.
void PeerNodeRccp::newResourceAborted(const vn_resource_handle_t*, const rm_attribute_value*, uint32_t,
                                      const vn_structured_data_t*) {}

// ---- Removing a node -------------------------------------------------------------------------

void PeerNodeRccp::delResourceApplied(const vn_resource_handle_t* h, const vn_structured_data_t*) {
  uint64_t id = 0;
  auto* r = dynamic_cast<PeerNodeRcp*>(findRcpByHandle(h));
  // A handle without the node's id: the resource's own.
  if (cu_get_resource_node_id_1(h, &id) != 0 || id == 0) id = r ? r->getNodeId() : 0;
  // A removal needs neither number nor names, since chgKVQDomainDefn finds the table entry by the
  // id alone.
  addNodeToChgList(DI_TABLE_DELETE, id, 0, nullptr);
  if (r) {
    // The resource's flags are still the committed ones here. When the resource cannot be found,
    // just the entry in the change list is recorded.
    if (r->getIsQuorumNode() == 1) nodesRemovedFromQuorumSet.push_back(uint32_t(r->getNodeNumber()));
    if (r->getIsPreferredGSGL() == 1) ++itsNumPreferredNodesChanges;
  }
}

void PeerNodeRccp::delResourceCommitted(const vn_resource_handle_t* h, const vn_structured_data_t*) {
  debugf(1, "delResourceCommitted: nodes %u quorum %u preferred %u", itsNumNodes, itsNumQuorumNodes,
         itsNumPreferredGSGL);
  // The counters stop at 0; a plain decrement of an unsigned 0 would wrap to 4294967295.
  if (itsNumNodes) --itsNumNodes;
  // While the resource can still be found, its own flags tell which counters go down by one.
  // Otherwise both are counted afresh from the class table.
  if (auto* r = dynamic_cast<PeerNodeRcp*>(findRcpByHandle(h))) {
    if (r->getIsQuorumNode() == 1 && itsNumQuorumNodes) --itsNumQuorumNodes;
    if (r->getIsPreferredGSGL() == 1 && itsNumPreferredGSGL) --itsNumPreferredGSGL;
  } else if (pItsTable) {
    // The resource is gone already: both counters from the rows, whatever could be read.
    itsNumQuorumNodes = itsNumPreferredGSGL = 0;
    try {
      const uint32_t rows = pItsTable->getNumRows();
      const char* cols[] = {"IsQuorumNode", "IsPreferredGSGL"};
      for (uint32_t i = 0; i < rows; ++i) {
        // The types start as unknown, so a column that was not filled in is not counted.
        vn_data_type_t types[2] = {VN_UNKNOWN, VN_UNKNOWN};
        vn_value_t vals[2] = {};
        pItsTable->getValues(i, cols, 2, types, vals);
        if (types[0] == VN_UINT32 && vals[0].val_uint32 == 1) ++itsNumQuorumNodes;
        if (types[1] == VN_UINT32 && vals[1].val_uint32 == 1) ++itsNumPreferredGSGL;
      }
    } catch (const std::exception& e) {
      // The removal is already committed, so a failed read must not escape from here; the counters
      // keep what was counted up to that row.
      debugf(0, "delResourceCommitted: recount stopped: %s", e.what());
    }
  }
  if (PeerDomainRcp* d = pCurrentDomain) {
    // Removing the last node at another level can end the mixed state, so it is worked out again,
    // but only if it was on.
    if (d->getMixedVersions()) updMixedVersions(d);
    d->updateOpQuorumState();
  }
  debugf(1, "delResourceCommitted: now nodes %u quorum %u preferred %u", itsNumNodes, itsNumQuorumNodes,
         itsNumPreferredGSGL);
}

void PeerNodeRccp::delResourceAborted(const vn_resource_handle_t*, const vn_structured_data_t*) {}

// ---- Changing class attributes ---------------------------------------------------------------

namespace {
// Null when the tie-breaker class is not there or has no resource of this name; callers then skip
// the activation or deactivation.
TieBreakerRcp* tieBreaker(const char* name) {
  return pTieBreakerRccp ? dynamic_cast<TieBreakerRcp*>(pTieBreakerRccp->findRcpByName(name)) : nullptr;
}
}  // namespace

// A tie breaker changes hands in steps. Going from A to B, this step activates B while A stays
// active, chgClassCommitted deactivates A and records B, and chgClassAborted deactivates B again.
// The class fields stay untouched until the commit.
void PeerNodeRccp::chgClassApplied(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  for (uint32_t i = 0; v && i < n; ++i) {
    const int32_t id = v[i].rm_attribute_id;
    if (id == kCommittedVersion && !isFourFieldVersion(textOf(v[i])))
      // A peer's stream names the level every node moves to: one that is no level rejects it.
      throw vorn_rmf::RMOperError("PeerNodeRccp::chgClassApplied", __LINE__, kSource, "CommittedVORNVersion", EINVAL);
    if (id != kOpQuorumTieBreaker) continue;
    const char* name = textOf(v[i]);
    if (name && pItsTieBreaker != name)
      if (TieBreakerRcp* t = tieBreaker(name)) t->activate();
  }
}

// The loop stores the values and notes what changed; most of the domain's work follows after it.
// The attributes may come in any order, so prepNewVORNVerLcl, for example, must not run before a
// committed level later in the list has been stored.
void PeerNodeRccp::chgClassCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  bool prepare = false, complete = false, quorumType = false, opQuorum = false, critRsrc = false;
  PeerDomainRcp* d = pCurrentDomain;
  for (uint32_t i = 0; v && i < n; ++i) {
    const rm_attribute_value& a = v[i];
    const bool num = a.rm_data_type == VN_UINT32;
    const uint32_t x = num ? a.rm_value.val_uint32 : 0;
    switch (a.rm_attribute_id) {
      case kMaxNodeNum:
        if (num) itsMaxNodeNumAllocated = x;
        break;
      case kLastNodeNum:
        if (num) itsLastNodeNumAssigned = x;
        break;
      case kCommittedVersion:
        if (const char* t = textOf(a)) {
          // The text and the packed number must change together: comparisons use the number, while
          // the request and the domain's active level use the text.
          pItsCommittedVORNVersion = t;
          itsCommittedVORNVersion = cvtVersionToNumeric(t);
        }
        break;
      case kActiveVersionChanging:
        if (!num) break;
        // Only the changes from 0 to nonzero and from 1 to 0 start work. The same value sent again
        // does nothing, and any nonzero value is stored as 1.
        if (itsActiveVersionChanging == 0 && x != 0) {
          itsActiveVersionChanging = 1;
          prepare = true;
        } else if (itsActiveVersionChanging == 1 && x == 0) {
          itsActiveVersionChanging = 0;
          complete = true;
        }
        break;
      case kOpQuorumOverride:
        // The value is cut to the field's 8 bits before it is compared, as it is when stored.
        // Otherwise a value such as 0x101, stored as 1, would look like a change each time it
        // came.
        if (num && uint8_t(x) != itsOpQuorumOverride) {
          itsOpQuorumOverride = uint8_t(x);
          opQuorum = true;
        }
        break;
      case kCritRsrcProtMethod:
        if (num && uint8_t(x) != itsCritRsrcProtMethod) {
          itsCritRsrcProtMethod = uint8_t(x);
          // A new protection method calls for both evaluations; after the loop the quorum state is
          // updated first, the protection second.
          opQuorum = critRsrc = true;
        }
        break;
      case kOpQuorumTieBreaker: {
        if (a.rm_data_type != VN_CHAR_PTR) break;
        const char* name = a.rm_value.ptr_char;
        // A scheduled re-evaluation is dropped first, so that it does not run across the change of
        // tie breaker.
        if (d) d->unschedReEvalOpQuorumState();
        if (!pItsTieBreaker.empty()) {
          // The same name again leaves the active tie breaker alone. A null name deactivates the
          // old one and leaves the field empty, meaning none.
          if (!name || pItsTieBreaker != name)
            if (TieBreakerRcp* t = tieBreaker(pItsTieBreaker.c_str())) t->deactivate();
          pItsTieBreaker.clear();
        }
        if (name) pItsTieBreaker = name;
        break;
      }
      case kQuorumType:
        if (num && x != itsQuorumType) {
          itsQuorumType = x;
          quorumType = true;
        }
        break;
      case kQuorumGroupName:
        if (a.rm_data_type != VN_CHAR_PTR) break;
        // The class stores an empty string for a null name, while the domain is handed the pointer
        // as it came, null included.
        itsQuorumGroupName = a.rm_value.ptr_char ? a.rm_value.ptr_char : "";
        if (d) d->setQuorumGroupName(a.rm_value.ptr_char);
        break;
      case kFanout:
        if (!num) break;
        itsFanout = x;
        if (d) d->setFanout(int(x));
        break;
      default:
        break;
    }
  }
  // Without a current domain the class fields are still updated; only the work on the domain is
  // left out.
  if (!d) return;
  if (prepare) d->prepNewVORNVerLcl(itsCommittedVORNVersion);
  if (complete) {
    if (compareVORNVersions(itsCommittedVORNVersion, kLevelGsComplete, 0) >= 0) {
      // The text came from a peer's stream: cut to the room the request has.
      char args[32];
      std::snprintf(args, sizeof args, "complete %s", pItsCommittedVORNVersion.c_str());
      // A refusal is only traced: the change is already committed, and the level becomes the
      // active one below in any case.
      if (int rc = subsysRequest("vngpvs", 783, 0, args)) debugf(0, "chgClassCommitted: vngpvs 783: %d", rc);
    }
    // The active level is set before this node's state is updated and broadcast, so that both
    // steps find the new level in place.
    d->setVORNActiveVersion(pItsCommittedVORNVersion.c_str());
    if (PeerNodeRcp* me = pVuva ? findRcpByNodeId(pVuva->getNodeId()) : nullptr) me->updateOpState();
    if (DomainRMProvider* p = pVuva ? pVuva->getGroupProvider() : nullptr) p->schedBcastNodeState(1, 0);
  }
  if (quorumType) d->setQuorumType(itsQuorumType);
  if (opQuorum) d->updateOpQuorumState();
  if (critRsrc) d->updateCritRsrcProtection();
}

// Takes back the activation done in chgClassApplied, the one lasting effect of that step.
// pItsTieBreaker still names the tie breaker in use, so the comparison keeps that one from being
// deactivated.
void PeerNodeRccp::chgClassAborted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  for (uint32_t i = 0; v && i < n; ++i) {
    if (v[i].rm_attribute_id != kOpQuorumTieBreaker) continue;
    if (pCurrentDomain) pCurrentDomain->unschedReEvalOpQuorumState();
    const char* name = textOf(v[i]);
    if (name && pItsTieBreaker != name)
      if (TieBreakerRcp* t = tieBreaker(name)) t->deactivate();
  }
}

// ---- The node-change list --------------------------------------------------------------------

void PeerNodeRccp::addNodeToChgList(di_table_op_t op, uint64_t nodeId, uint32_t nodeNumber,
                                    const vn_array_t* hostNames) {
  chgNodeList* l = pItsChgNodeList;
  // The 16-bit counts would wrap: an update of more changes than a full domain can carry fails
  // instead.
  if (l && l->numNodes >= chgNodeList::kMaxEntries)
    throw vorn_rmf::RMOperError("PeerNodeRccp::addNodeToChgList", __LINE__, kSource, "realloc", ENOMEM);
  if (!l || l->numNodes >= l->maxNodes) {
    // The room starts at 8 entries and doubles: 8, 16, 32 and so on. The product is formed in 32
    // bits, because maxNodes is a 16-bit field.
    const uint32_t room = l ? uint32_t(l->maxNodes) * 2 : 8;
    const size_t bytes = offsetof(chgNodeList, nodeList) + room * sizeof(chgNodeList::Entry);
    auto* grown = static_cast<chgNodeList*>(std::realloc(l, bytes));
    // A failed realloc leaves the old block valid and pItsChgNodeList still pointing to it, so
    // freeNodeChgList can release it later.
    if (!grown) throw vorn_rmf::RMOperError("PeerNodeRccp::addNodeToChgList", __LINE__, kSource, "realloc", errno);
    // Only a brand-new block needs its counts set to 0; a grown one keeps the counts and entries
    // that realloc carried over.
    if (!l) grown->numNodes = grown->numAdds = grown->numDels = grown->numMods = 0;
    grown->maxNodes = uint16_t(room > 0xffff ? 0xffff : room);
    pItsChgNodeList = l = grown;
  }
  // An added node starts with the preferred flag at 0. The other operations start with the
  // "unchanged" mark, which makes chgKVQDomainDefn leave the flag in the table alone.
  chgNodeList::Entry e{nodeNumber, nodeId, 0, nullptr, op, op == DI_TABLE_ADD ? 0 : chgNodeList::kPreferredUnchanged};
  if (hostNames && hostNames->element_count) {
    const uint32_t count = hostNames->element_count;
    // The pointers and the texts share one block, so a single free releases them. The names "a1"
    // and "b22" take 2 * 8 + 3 + 4 = 23 bytes with 8-byte pointers. A null name is stored as an
    // empty string and takes 1 byte.
    size_t bytes = count * sizeof(char*);
    for (uint32_t i = 0; i < count; ++i) {
      const char* s = hostNames->elements[i].ptr_char;
      bytes += (s ? std::strlen(s) : 0) + 1;
    }
    auto** block = static_cast<char**>(std::malloc(bytes));
    if (!block) throw vorn_rmf::RMOperError("PeerNodeRccp::addNodeToChgList", __LINE__, kSource, "malloc", errno);
    char* text = reinterpret_cast<char*>(block + count);
    for (uint32_t i = 0; i < count; ++i) {
      const char* s = hostNames->elements[i].ptr_char ? hostNames->elements[i].ptr_char : "";
      const size_t len = std::strlen(s) + 1;
      std::memcpy(text, s, len);
      block[i] = text;
      text += len;
    }
    e.numNames = count;
    e.pNames = block;
  }
  // The entry goes in last, so a failed allocation of the names leaves the list's entries and
  // counts as they were.
  l->nodeList[l->numNodes++] = e;
  if (op == DI_TABLE_ADD) ++l->numAdds;
  if (op == DI_TABLE_DELETE) ++l->numDels;
  if (op == DI_TABLE_MODIFY) ++l->numMods;
}

// Names and flag of one node changed in the same update end up in one entry if the names came
// first. If the flag came first, the names get a second entry marked "unchanged", and
// chgKVQDomainDefn applies both in turn.
void PeerNodeRccp::markPreferredInChgList(uint64_t nodeId, uint32_t nodeNumber, uint32_t isPreferredGSGL) {
  chgNodeList* l = pItsChgNodeList;
  // The search runs from the newest entry to index 0. The test comes before the decrement takes
  // effect in the body, so the unsigned index is not used after it wraps.
  for (uint16_t i = l ? l->numNodes : 0; i-- > 0;)
    if (l->nodeList[i].op == DI_TABLE_MODIFY && l->nodeList[i].nodeId == nodeId) {
      l->nodeList[i].isPreferredGSGL = isPreferredGSGL;
      return;
    }
  addNodeToChgList(DI_TABLE_MODIFY, nodeId, nodeNumber, nullptr);
  pItsChgNodeList->nodeList[pItsChgNodeList->numNodes - 1].isPreferredGSGL = isPreferredGSGL;
}

// Each pNames is a single block, and free accepts null for entries without names. The pointer is
// set to null so that the next change starts a new list and a second call does nothing.
void PeerNodeRccp::freeNodeChgList() {
  if (chgNodeList* l = pItsChgNodeList) {
    for (uint16_t i = 0; i < l->numNodes; ++i) std::free(l->nodeList[i].pNames);
    std::free(l);
  }
  pItsChgNodeList = nullptr;
}

// Handles the entries of one operation per call and skips the rest. The whole table is read,
// altered in memory and offered again under the next sequence number.
void PeerNodeRccp::chgKVQDomainDefn(di_table_op_t op) {
  const chgNodeList* l = pItsChgNodeList;
  uint32_t count = 0;
  for (uint16_t i = 0; l && i < l->numNodes; ++i) count += l->nodeList[i].op == op;
  // Without an entry for this operation the broker is not asked at all, and the file and its
  // sequence number stay as they are.
  if (count == 0 || !pCurrentDomain) return;
  const std::string path = tablePath(pCurrentDomain->getDomainId());
  uint32_t seq = 0;
  std::vector<vn::di::OwnedEntry> entries = readCurrent(path, &seq);
  // Gives an index rather than a pointer, because adding or erasing entries can move them; -1
  // means not found.
  auto at = [&](uint64_t id) {
    for (size_t k = 0; k < entries.size(); ++k)
      if (entries[k].node_id == id) return int(k);
    return -1;
  };
  for (uint16_t i = 0; i < l->numNodes; ++i) {
    const chgNodeList::Entry& c = l->nodeList[i];
    if (c.op != op) continue;
    const int k = at(c.nodeId);
    if (op == DI_TABLE_DELETE) {
      // A node that is not in the table is already in the wanted state.
      if (k >= 0) entries.erase(entries.begin() + k);
      continue;
    }
    // The table holds the number in 16 bits: without this test 70000 would be stored as 4464 and
    // could name another node.
    if (c.nodeNumber == 0 || c.nodeNumber > 0xffff) {
      // The broker refuses a peer entry without its number.
      debugf(0, "chgKVQDomainDefn: node 0x%016llx has no number: not in the table",
             static_cast<unsigned long long>(c.nodeId));
      continue;
    }
    // A change to a node the table does not have is skipped; only an addition may create an entry.
    if (k < 0 && op == DI_TABLE_MODIFY) continue;
    // Adding a node that is already listed overwrites its entry, so an id does not appear twice.
    // The reference holds only until the next change to the vector.
    vn::di::OwnedEntry& e = k >= 0 ? entries[size_t(k)] : entries.emplace_back();
    e.node_id = c.nodeId;
    e.node_number = uint16_t(c.nodeNumber);
    // A modification without names changed only the flag.
    if (op == DI_TABLE_ADD || c.numNames) e.names = tableNames(c.nodeId, c.numNames, c.pNames);
    if (c.isPreferredGSGL != chgNodeList::kPreferredUnchanged) {
      const uint16_t preferred = 0x0100;  // read by group services for its preferred leaders
      // Only the preferred bit is touched: clearing it in 0x0101 leaves 0x0001.
      e.flags = uint16_t(c.isPreferredGSGL == 1 ? e.flags | preferred : e.flags & ~preferred);
    }
  }
  std::lock_guard<std::mutex> g(itsKVQTableM);
  if (op != DI_TABLE_DELETE)
    return swapTable(pCurrentDomain->getDomainId(), entries, seq + 1, "PeerNodeRccp::chgKVQDomainDefn");
  try {
    // The last argument makes a lasting busy answer a BrokerKeepsNode, which is caught below.
    // Other failures still reach the caller.
    swapTable(pCurrentDomain->getDomainId(), entries, seq + 1, "PeerNodeRccp::chgKVQDomainDefn", true);
  } catch (const BrokerKeepsNode&) {
    // A removed node's blocks are still being recovered: the removal is committed, the
    // broker's table follows once the recovery ends.
    scheduleKVQRetry();
  }
}

// Seconds between a refusal and the next offer. The value is read each time a retry is scheduled,
// so a change applies from the next one on.
std::atomic<int> PeerNodeRccp::kvqRetrySeconds{5};

namespace {
// The scheduler calls a plain function with one pointer; scheduleKVQRetry passes the object
// itself, which must therefore live until the operation has run or been cancelled.
void stubRetryKVQDomainDefn(void* arg) { static_cast<PeerNodeRccp*>(arg)->retryKVQDomainDefn(); }
}  // namespace

// Keeps at most one offer pending. The refusal is counted before the test for a pending one, so
// the count also grows when nothing new is scheduled.
void PeerNodeRccp::scheduleKVQRetry() {
  vorn_rmf3v::RMSchedule* s = getVuva() ? getVuva()->getScheduler() : nullptr;
  if (!s) throw vorn_rmf::RMOperError("PeerNodeRccp::chgKVQDomainDefn", __LINE__, kSource, "no scheduler", ENOENT);
  std::lock_guard<std::mutex> g(itsKVQRetryM);
  ++itsKVQRetries;
  if (itsKVQClosing || itsKVQRetryOp) return;  // the pending offer carries the whole table
  const int wait = kvqRetrySeconds.load();
  // The scheduler is given a point in time, not a delay, so the wait is added to its own clock.
  timespec due = vorn_rmf3v::RMSchedule::getCurrentTime();
  due.tv_sec += wait;
  debugf(0, "chgKVQDomainDefn: the broker keeps a removed node until its recovery ends: retry %u in %d s",
         itsKVQRetries, wait);
  // The mutex is still held while the operation is added. If it came due at once,
  // retryKVQDomainDefn would wait for the lock, so it cannot clear itsKVQRetryOp before the id is
  // stored here. itsKVQLastOp keeps the id after that clearing.
  itsKVQRetryOp = itsKVQLastOp = s->addOperation("retryKVQDomainDefn", stubRetryKVQDomainDefn, this, &due);
}

bool PeerNodeRccp::isKVQDomainDefnRetryPending() const {
  std::lock_guard<std::mutex> g(itsKVQRetryM);
  return itsKVQRetryOp != 0;
}

// The number of times a retry was asked for since the broker last took the table on a retry; that
// success sets it back to 0.
uint32_t PeerNodeRccp::getKVQDomainDefnRefusals() const {
  std::lock_guard<std::mutex> g(itsKVQRetryM);
  return itsKVQRetries;
}

void PeerNodeRccp::retryKVQDomainDefn() {
  {
    // The lock lives in a block of its own, because the handlers below call scheduleKVQRetry,
    // which takes the same mutex and would otherwise block on it.
    std::lock_guard<std::mutex> g(itsKVQRetryM);
    // Cleared before the offer: while the id is set, scheduleKVQRetry takes an offer as pending
    // and would add no new one after another refusal.
    itsKVQRetryOp = 0;
    if (itsKVQClosing) return;
  }
  // The tree of the domain's version update comes first; the tree of getVuva() is used when there
  // is no such update.
  vorn_rmf::RMTree* tree = domainVerUpd() ? domainVerUpd()->getTree() : (getVuva() ? getVuva()->getTree() : nullptr);
  if (!tree || !pCurrentDomain) {
    debugf(0, "retryKVQDomainDefn: no domain any more: nothing to offer");
    return;
  }
  try {
    // The table is built from the tree's rows, so the retry does not depend on the change list,
    // which may have been freed since the commit.
    setKVQDomainDefn(tree, true);
    std::lock_guard<std::mutex> g(itsKVQRetryM);
    debugf(0, "retryKVQDomainDefn: the broker took the table after %u refusals", itsKVQRetries);
    itsKVQRetries = 0;
  } catch (const BrokerKeepsNode&) {
    scheduleKVQRetry();
  } catch (const std::exception& e) {
    // Whatever else failed, the removal must reach the broker: offered again.
    debugf(0, "retryKVQDomainDefn: %s", e.what());
    scheduleKVQRetry();
  }
}

namespace {
// The domain of a tree at "/var/vn/<id>/registry/local_tree" under the run root; otherwise the
// current domain's, or none.
std::string domainOfTree(vorn_rmf::RMTree* tree) {
  // With a head of "/var/vn/" (8 characters) and a tail of 20, the path
  // "/var/vn/ab/registry/local_tree" has 30 characters and gives the id "ab". The length test
  // demands at least one character between head and tail.
  const std::string head = vn::root_path("/var/vn/"), tail = "/registry/local_tree";
  const std::string path = tree->getPath();
  if (path.size() > head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
      path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
    const std::string id = path.substr(head.size(), path.size() - head.size() - tail.size());
    // The id becomes part of a file path, so a text that suffix_ok rejects is not used, and the
    // current domain's id is taken instead.
    if (vn::di::suffix_ok(id)) return id;
  }
  return pCurrentDomain ? pCurrentDomain->getDomainId() : "";
}
}  // namespace

// In this form a broker that stays busy is an ordinary error for the caller, and no retry is
// scheduled.
void PeerNodeRccp::setKVQDomainDefn(vorn_rmf::RMTree* tree) { setKVQDomainDefn(tree, false); }

// Builds the whole table from the tree's node rows. Nothing is carried over from the table on disk
// except the sequence number to count on from.
void PeerNodeRccp::setKVQDomainDefn(vorn_rmf::RMTree* tree, bool asRetry) {
  if (!tree) return;
  const std::string domainId = domainOfTree(tree);
  if (domainId.empty()) return;
  std::vector<vn::di::OwnedEntry> entries;
  tree->mountTree();
  struct Unmount {
    vorn_rmf::RMTree* t;
    ~Unmount() { t->unmountTree(); }
  } unmount{tree};
  // Declared after the unmount guard and therefore destroyed before it, so the table is gone by
  // the time the tree is unmounted, on every way out.
  std::unique_ptr<vorn_rmf::RMBaseTable> table(makeResourceTable(tree));
  // The order matters: types and vals are read below by position, from 0 for the ids to 3 for the
  // flag.
  const char* cols[] = {"NodeIDs", "NodeList", "NodeNames", "IsPreferredGSGL"};
  const uint32_t rows = table->getNumRows();
  // A tree without node rows (the node's local tree while it enters a domain) has no table to
  // give: the broker keeps the one it has rather than be offered an empty one.
  if (rows == 0) {
    debugf(1, "setKVQDomainDefn: no node rows in %s: the table is left as it is", tree->getPath());
    return;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    vn_data_type_t types[4] = {VN_UNKNOWN, VN_UNKNOWN, VN_UNKNOWN, VN_UNKNOWN};
    vn_value_t vals[4] = {};
    table->getValues(r, cols, 4, types, vals);
    // Values of pointer type belong to this loop and must be freed. The guard does so at the end
    // of each pass, also when continue skips the row; the unknown start types keep unfilled values
    // out of it.
    struct Release {
      vn_data_type_t* t;
      vn_value_t* v;
      ~Release() {
        for (int i = 0; i < 4; ++i)
          if (cu_dtc_is_ptr(t[i])) std::free(v[i].ptr_void);
      }
    } release{types, vals};
    const vn_array_t* ids = types[0] == VN_UINT64_ARRAY ? vals[0].ptr_array : nullptr;
    const vn_array_t* nums = types[1] == VN_UINT32_ARRAY ? vals[1].ptr_array : nullptr;
    const vn_array_t* names = types[2] == VN_CHAR_PTR_ARRAY ? vals[2].ptr_array : nullptr;
    if (!ids || !ids->element_count || !nums || !nums->element_count) continue;
    const uint32_t number = nums->elements[0].val_uint32;
    // The same range as in chgKVQDomainDefn, since the number is stored in 16 bits.
    if (number == 0 || number > 0xffff) continue;
    vn::di::OwnedEntry& e = entries.emplace_back();
    e.node_id = ids->elements[0].val_uint64;
    e.node_number = uint16_t(number);
    std::vector<char*> texts;
    // Only the pointers are gathered, in the form tableNames takes; it copies the texts into
    // strings, so the entry stays valid after the row's values are freed.
    for (uint32_t i = 0; names && i < names->element_count; ++i) texts.push_back(names->elements[i].ptr_char);
    e.names = tableNames(e.node_id, uint32_t(texts.size()), texts.data());
    // The same bit that chgKVQDomainDefn sets for a preferred node.
    if (types[3] == VN_UINT32 && vals[3].val_uint32 == 1) e.flags = 0x0100;
  }
  std::lock_guard<std::mutex> g(itsKVQTableM);
  uint32_t seq = 0;
  // Called for the sequence number alone; the entries it returns are dropped.
  readCurrent(tablePath(domainId.c_str()), &seq);
  swapTable(domainId.c_str(), entries, seq + 1, "PeerNodeRccp::setKVQDomainDefn", asRetry);
}

// ---- Recording a node's information ------------------------------------------------------------

int PeerNodeRccp::accumulateNodeInfoChange(vorn_rmf3v::RMVerUpd* vu, const vn_resource_handle_t* h, const char* name,
                                           const char* codeLevel, const vn_binary_t* publicKey) {
  // Room for the three attributes this method can record; n is both the next free place and the
  // number filled. The casts are there because the value union has no const pointers.
  rm_attribute_value v[3];
  uint32_t n = 0;
  // An empty name is left out like a null one, while an empty code level is recorded: only null
  // leaves that out.
  if (name && *name) {
    v[n] = {kName, VN_CHAR_PTR, {}};
    v[n++].rm_value.ptr_char = const_cast<char*>(name);
  }
  if (codeLevel) {
    v[n] = {kVORNVersion, VN_CHAR_PTR, {}};
    v[n++].rm_value.ptr_char = const_cast<char*>(codeLevel);
  }
  if (publicKey) {
    v[n] = {kPublicKey, VN_BINARY_PTR, {}};
    v[n++].rm_value.ptr_binary = const_cast<vn_binary_t*>(publicKey);
  }
  // With nothing to record no change is added to the update, and the caller gets 0; otherwise it
  // gets the number of attributes.
  if (n) vu->chgResource(kNodeClassObj, h, v, n, nullptr);
  return int(n);
}

int PeerNodeRccp::isVersionCompat(uint32_t packed) {
  const uint32_t committed = getCommittedVORNVersionNum();
  return compareVORNVersions(packed, committed, 0) >= 0 || equivVORNVersions(packed, committed) ? 1 : 0;
}

// ---- The node resource --------------------------------------------------------------------------

void PeerNodeRcp::chgResourceApplied(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  // This step records what the update will change. The node's own flags stay as they are until
  // chgResourceCommitted, so the comparisons below are with the committed state.
  auto* c = static_cast<PeerNodeRccp*>(RMRcp::getRccp());
  if (!c) return;
  for (uint32_t i = 0; v && i < n; ++i) {
    const rm_attribute_value& a = v[i];
    const bool num = a.rm_data_type == VN_UINT32;
    switch (a.rm_attribute_id) {
      case kIsQuorumNode:
        if (!num) break;
        // Only a real change enters one of the two sets: from 1 to 0 the node number goes to the
        // removed ones, from 0 to nonzero to the added ones.
        if (a.rm_value.val_uint32 == 0 && isQuorumNode_ == 1)
          c->getNodesRemovedFromQuorumSet().push_back(uint32_t(nodeNumber_));
        else if (a.rm_value.val_uint32 != 0 && isQuorumNode_ != 1)
          c->getNodesAddedToQuorumSet().push_back(uint32_t(nodeNumber_));
        break;
      case kNodeNames:
        if (a.rm_data_type == VN_CHAR_PTR_ARRAY)
          c->addNodeToChgList(DI_TABLE_MODIFY, nodeId_, uint32_t(nodeNumber_), a.rm_value.ptr_array);
        break;
      case kIsPreferredGSGL:
        // A flag that stays the same is not counted and makes no entry, so it alone does not cause
        // a rewrite of the broker's table.
        if (!num || a.rm_value.val_uint32 == isPreferredGSGL_) break;
        c->incrementNumPreferredNodesChanges();
        c->markPreferredInChgList(nodeId_, uint32_t(nodeNumber_), a.rm_value.val_uint32 == 1 ? 1 : 0);
        break;
      default:
        break;
    }
  }
}

void PeerNodeRcp::chgResourceCommitted(const rm_attribute_value* v, uint32_t n, const vn_structured_data_t*) {
  auto* c = static_cast<PeerNodeRccp*>(RMRcp::getRccp());
  for (uint32_t i = 0; v && i < n; ++i) {
    const rm_attribute_value& a = v[i];
    if (a.rm_data_type != VN_UINT32 || (a.rm_attribute_id != kIsQuorumNode && a.rm_attribute_id != kIsPreferredGSGL))
      continue;
    // Any value but 1 is stored as 0, so the old and new states can be compared directly.
    const uint32_t now = a.rm_value.val_uint32 == 1 ? 1 : 0;
    const bool quorum = a.rm_attribute_id == kIsQuorumNode;
    // A reference to the node's own field, so that one piece of code serves both flags; quorum
    // also picks the class counter that goes with it.
    uint32_t& flag = quorum ? isQuorumNode_ : isPreferredGSGL_;
    const uint32_t was = flag == 1 ? 1 : 0;
    flag = now;
    // The node's flag is stored by now. The class counter moves only if the flag really changed,
    // or the same value sent twice would count the node twice.
    if (!c || now == was) continue;
    const uint32_t count = quorum ? c->getNumQuorumNodes() : c->getNumPreferredGSGL();
    // With 3 counted nodes, setting the flag gives 4 and clearing it gives 2; a count of 0 stays 0
    // instead of wrapping.
    const uint32_t next = now ? count + 1 : (count ? count - 1 : 0);
    if (quorum)
      c->setNumQuorumNodes(next);
    else
      c->setNumPreferredGSGL(next);
  }
}

// The copy is made with malloc and belongs to the caller, who releases it with free. Null stands
// for no tree, a failed read, no key or no memory alike.
vn_binary_t* PeerNodeRcp::getAndCopyPublicKey() {
  auto* c = static_cast<PeerNodeRccp*>(RMRcp::getRccp());
  vorn_rmf::RMTree* tree = c && c->domainVerUpd() ? c->domainVerUpd()->getTree() : (pVuva ? pVuva->getTree() : nullptr);
  if (!tree) return nullptr;
  NodeList* l = nullptr;
  try {
    l = PeerNodeRccp::getNodeList(NodeList::kPublicKey, tree, nodeId_);
  } catch (const std::exception& e) {
    debugf(0, "getAndCopyPublicKey: %s", e.what());
    return nullptr;
  }
  vn_binary_t* out = nullptr;
  if (l->numEntries && l->nodes[0].pKey) {
    const vn_binary_t* k = l->nodes[0].pKey;
    // The key is a 4-byte length followed by its bytes: a key of 64 bytes takes 68, and one memcpy
    // moves both parts.
    out = static_cast<vn_binary_t*>(std::malloc(sizeof(uint32_t) + k->length));
    if (out) std::memcpy(out, k, sizeof(uint32_t) + k->length);
  }
  // The list owns the key that was found, so it is freed only after the copy, and also when there
  // was no key.
  PeerNodeRccp::freeNodeList(l);
  return out;
}

}  // namespace domainrm
