// The requests of every ZRQ.PeerDomain class action as any client may send them. Input: one
// byte, the action id (mod 18; 16 and 17 are ids past the table), then elements one after the
// other, each a type byte (0x80 set: a null pointer) then, by type, a u8-prefixed text, a u32
// handle word, a u16-prefixed binary, or eight value bytes.
// Checked: each reader accepts only what it promises (counts, types, pointers there, StartNode's
// index below n and its key block whole); StartNode and the dispatch's own entries answer once
// (one completion) on a node holding one domain, whose handle word is 1, and
// a claimed state change is handed on or released. No session starts: the configuration fetch
// is refused before one would.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "domainrm.h"
#include "drm_parallel.h"
#include "harvest_answer.h"
#include "pd_fuzz_node.h"
#include "vn/bytes.h"
#include "vn/pd_actions.h"
#include "vn/pd_setup.h"

using namespace domainrm;
using namespace drmtest;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "drm_action_requests_fuzz: %s\n", why.c_str());
  __builtin_trap();
}


int handedOn = 0;
void online(PeerDomainRcp*, void* thread) {
  if (!thread || !pPeerDomainRccp->isBeingStateChanged()) fail("online without the state change");
  ++handedOn;
  pPeerDomainRccp->clearStateChange();
}

struct Node : FuzzNode {
  Node() {
    vn_resource_handle_t h = H(1).h;
    new PeerDomainRcp(&h, cls.get(), "dom1", "0nNYfZmI7CSzi0B7K2Zits", "2.5.0.0");
    onlineNodeHook.store(online);
    startNodeSyncVectorHook = [](KVQTargetVector& v) {
      v.setSessionOpener([](const char*, uint32_t) -> std::unique_ptr<RMACSessionV1> {
        throw vorn_rmf::RMOperError("fuzz", __LINE__, __FILE__, "no sessions", 1);
      });
      v.setNetIfLister([](NetIfList** out, cu_error_t** err) {
        *out = nullptr;
        *err = nullptr;
      });
      // Nothing pinged either: the addresses are the input's.
      for (int i = 0; i < v.getNumTargets(); ++i) v.getTargetByIndex(i)->disable();
    };
  }
};

Node& node() {
  static Node n;
  return n;
}

bool typed(const vn_structured_data_t* sd, uint32_t i, vn_data_type_t t) {
  return sd && i < sd->element_count && sd->elements[i].data_type == t;
}

void checkReaders(uint32_t id, const vn_structured_data_t* sd) {
  switch (id) {
    case PD_ACT_START_NODE: {
      StartNodeRequest r;
      if (!readStartNodeRequest(sd, r)) return;
      const size_t n = r.addrs.size();
      if (n == 0 || r.startIndex >= n || !r.domainName || !r.rh) fail("StartNode accepted without its limits");
      if (sd->element_count != 5 + n + (r.hasKey ? 5 : 0)) fail("StartNode element count");
      for (const char* a : r.addrs)
        if (!a) fail("StartNode null address");
      if (r.hasKey && (!r.encryptedKey || !r.signature)) fail("StartNode key block");
      volatile size_t len = std::strlen(r.addrs[r.startIndex]);
      (void)len;
      return;
    }
    case PD_ACT_PROPAGATE_CONFIG: {
      PropagateConfigEntry r;
      if (readPropagateConfigEntry(sd, r) && (!r.domainName || !typed(sd, 0, VN_UINT32))) fail("PropagateConfig");
      return;
    }
    case PD_ACT_GET_CONFIG_DELTAS: {
      GetConfigDeltasRequest r;
      if (readGetConfigDeltasRequest(sd, r) && (!r.domainName || !r.rh || !r.versions)) fail("GetConfigDeltas");
      return;
    }
    case PD_ACT_HARVEST: {
      HarvestRequest r;
      if (readHarvestRequest(sd, r) && (!r.domainName || !r.rh)) fail("Harvest");
      return;
    }
    case PD_ACT_INIT_CONFIG: {
      pdsetup::InitConfigRequest r;
      if (pdsetup::readInitConfigRequest(sd, r) && (!r.domainName || !r.rh || !r.cfg)) fail("InitConfig");
      return;
    }
    case PD_ACT_REMOVE_CONFIG: {
      pdsetup::RemoveConfigRequest r;
      (void)pdsetup::readRemoveConfigRequest(sd, r);
      return;
    }
    case PD_ACT_TEST_NET_CONNECTIVITY: {
      std::vector<const vn_array_t*> arrays;
      if (!readTestNetConnectivityRequest(sd, arrays)) return;
      if (arrays.size() < 2) fail("TestNetConnectivity count");
      for (const vn_array_t* a : arrays)
        if (!a) fail("TestNetConnectivity null array");
      return;
    }
    case PD_ACT_INFORM_CRIT_RSRC: {
      InformCritRsrcRequest r;
      if (readInformCritRsrcRequest(sd, r) && (!r.owner || !*r.owner || r.state > 2)) fail("InformCritRsrc");
      return;
    }
    case PD_ACT_COMPLETE_MIGRATION: {
      CompleteMigrationRequest r;
      if (readCompleteMigrationRequest(sd, r) && ((r.present > 2 && !r.newActVer) || (r.present > 4 && !r.origin)))
        fail("CompleteMigration");
      return;
    }
    case PD_ACT_RESOLVE_OP_QUORUM_TIE: {
      uint32_t v = 0;
      if (readResolveOpQuorumTieRequest(sd, v) && v > 1) fail("ResolveOpQuorumTie");
      return;
    }
    case PD_ACT_SET_QUORUM_STATE: {
      uint32_t v = 0;
      if (readSetQuorumStateRequest(sd, v) && v > 2) fail("SetQuorumState");
      return;
    }
    case PD_ACT_SYNC_CONFIG: {
      SyncConfigRequest r;
      if (readSyncConfigRequest(sd, r) && (!r.rh || !r.targets || r.targets->element_count == 0)) fail("SyncConfig");
      return;
    }
    case PD_ACT_SELECT_CSSK: {
      SelectCSSKRequest r;
      if (!readSelectCSSKRequest(sd, r)) return;
      if (!r.rh || !r.originAddr || (r.hasKey && (!r.encryptedKey || !r.signature || !r.nodeMap)))
        fail("SelectCSSK");
      return;
    }
    default:
      return;  // GetDomainState and UpdateKey read nothing; InformConfigDeltas has no request
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node& n = node();
  vn::Reader in(data, size);
  uint8_t which = 0;
  if (!in.u8(which)) return 0;
  const uint32_t id = which % 18;
  Record rec = fuzzRecord(in, 40, true);
  Answer a({rec});
  const vn_structured_data_t* sd = a.raw().vq_sd_list[0];
  checkReaders(id, sd);
  // Through the dispatch: what it answers itself or with StartNode's handler (the other
  // handlers have targets of their own; a PropagateConfig the entry passes on is the
  // propagation's target's).
  bool dispatched = id == PD_ACT_START_NODE || id == PD_ACT_INFORM_CRIT_RSRC || id == PD_ACT_COMPLETE_MIGRATION ||
                    id == PD_ACT_PROPAGATE_CONFIG || id == PD_ACT_INFORM_CONFIG_DELTAS || id >= 16;
  PropagateConfigEntry entry;
  if (id == PD_ACT_PROPAGATE_CONFIG && readPropagateConfigEntry(sd, entry) && entry.requestCode == 1) dispatched = false;
  // Addresses that are names would be looked up: numeric ones only.
  StartNodeRequest start;
  if (id == PD_ACT_START_NODE && readStartNodeRequest(sd, start))
    for (const char* addr : start.addrs) {
      unsigned char buf[16];
      if (inet_pton(AF_INET, addr, buf) != 1 && inet_pton(AF_INET6, addr, buf) != 1) dispatched = false;
    }
  if (!dispatched) return 0;
  const int before = handedOn;
  FuzzAction rsp(n.cp.get(), id);
  n.cls->invokeClassAction(&rsp, id, sd);
  if (!rsp.once()) fail("action " + std::to_string(id) + " not answered once");
  if (n.cls->isBeingStateChanged()) fail("state change left claimed");
  if (id != PD_ACT_START_NODE && handedOn != before) fail("online from another action");
  return 0;
}
