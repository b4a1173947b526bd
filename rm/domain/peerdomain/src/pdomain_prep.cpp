// The targets of nodes to be added: names resolved (the unresolvable ones removed), targets
// whose address an earlier target has disabled, and the keys of the rest fetched in parallel
// into the trusted host list.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "drm_thl.h"
#include "vn/cu_sys.h"
#include "vn/pd_prep.h"
#include "vn/sec_hostkey.h"

namespace domainrm {

std::function<void(KVQTargetVector&)> prepTargetsKeyVectorHook;

namespace {

bool numeric(const char* s, int* family = nullptr, unsigned char* bytes = nullptr) {
  unsigned char b[16];
  if (inet_pton(AF_INET, s, bytes ? bytes : b) == 1) {
    if (family) *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s, bytes ? bytes : b) == 1) {
    if (family) *family = AF_INET6;
    return true;
  }
  return false;
}

void addTargetError(KVQTargetVector* v, const char* name, cu_error_t* e) {
  if (!e) return;
  if (name)
    v->addError(name, e);
  else
    v->addError(e);
  cu_rel_error_1(e);
}

// 0 when the security library reads the key as a host token, else its return code.
int hostTokenParses(const vn_binary_t* key) {
  sec_buffer_desc in{int32_t(key->length), const_cast<unsigned char*>(key->data)};
  sec_buffer_desc parsed{0, nullptr};
  int32_t len = 0;
  const int rc = sec_parse_host_token(&in, &len, &parsed);
  if (rc == 0) sec_release_parsed_token(&parsed);
  return rc;
}

}  // namespace

bool resolveTargetName(const char* name, std::vector<std::string>& out, std::string* firstAddr) {
  out.clear();
  if (!name || !*name) return false;
  int family = 0;
  unsigned char bytes[16];
  struct hostent* h = nullptr;
  if (numeric(name, &family, bytes)) {
    // The reverse look-up's name first, then the literal; the literal alone without one.
    if (cu_gethostbyaddr_1(bytes, family == AF_INET ? 4 : 16, family, &h) == CU_HOST_OK && h && h->h_name &&
        *h->h_name && std::strcmp(h->h_name, name) != 0)
      out.emplace_back(h->h_name);
    out.emplace_back(name);
    if (firstAddr) *firstAddr = name;
    return true;
  }
  if (cu_gethostbyname_1(name, &h) != CU_HOST_OK || !h || !h->h_addr_list || !h->h_addr_list[0] ||
      (h->h_addrtype != AF_INET && h->h_addrtype != AF_INET6))
    return false;
  char s[INET6_ADDRSTRLEN];
  if (!inet_ntop(h->h_addrtype, h->h_addr_list[0], s, sizeof s)) return false;
  if (firstAddr) *firstAddr = s;
  // The official name, then the given one when it differs.
  if (h->h_name && *h->h_name) out.emplace_back(h->h_name);
  if (out.empty() || out[0] != name) out.emplace_back(name);
  return true;
}

void addTargetTokens(const KVQTargetInfo* t, const KVQTargetInfo* keyTarget, const vn_binary_t* key,
                     sec_thlist_t* tokens) {
  std::vector<std::string> names;
  if (auto* h = dynamic_cast<const HarvestInfo*>(t)) names = h->getNodeNames();
  if (names.empty()) names.emplace_back(t->getName());
  for (size_t i = 0; i < names.size(); ++i)
    if (i == 0 || numeric(names[i].c_str())) addHostToken(names[i].c_str(), key, tokens);
  for (int i = 0; i < keyTarget->getNumIpAddrs(); ++i) addHostToken(keyTarget->getIpAddr(i), key, tokens);
}

int PeerDomainRccp::checkDuplicateTargets(KVQTargetVector* targets, int) {
  return checkDuplicates(targets);
}

int checkDuplicates(KVQTargetVector* targets) {
  static const char* const fn = "PeerDomainRccp::checkDuplicateTargets";
  if (chkdbglevel(8)) debugf(8, "%s Entered NTargets=%d", fn, targets->getNumTargets());
  std::set<std::string> seen;
  int dup = 0;
  for (int i = 0; i < targets->getNumTargets(); ++i) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    if (!t->isEnabled()) continue;
    for (int a = 0; a < t->getNumIpAddrs(); ++a) {
      const char* addr = t->getIpAddr(a);
      if (!addr) continue;
      if (!seen.insert(addr).second) {
        dup = 1;
        if (chkdbglevel(8)) debugf(8, "IP address %s is duplicated", addr);
        addTargetError(targets, t->getName(), pkg_error(31, 67, fn, __LINE__, __FILE__, nullptr, addr));
        t->disable();
        break;
      }
    }
  }
  if (chkdbglevel(8)) debugf(8, "%s Leaving NTargets=%d dup=%d", fn, targets->getNumTargets(), dup);
  return dup;
}

void PeerDomainRccp::prepTargets(KVQTargetVector* targets, int continueOnError) {
  prepareTargets(targets, continueOnError);
}

void prepareTargets(KVQTargetVector* targets, int continueOnError) {
  static const char* const fn = "PeerDomainRccp::prepTargets";
  if (pTrace) pTrace->recordString(DRD_INFO, 0, 447, "prepTargets targets=%d", targets->getNumTargets());
  KVQTargetVector keys(1);
  // Each name resolved into the target's host names, and one key query a target, to the
  // name's first address.
  for (int i = 0; i < targets->getNumTargets();) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    std::vector<std::string> names;
    std::string first;
    if (!resolveTargetName(t->getName(), names, &first)) {
      addTargetError(targets, t->getName(), pkg_error(23, 43, fn, __LINE__, __FILE__, nullptr, t->getName()));
      targets->removeTargetByIndex(i);
      continue;
    }
    if (auto* h = dynamic_cast<HarvestInfo*>(t)) {
      std::vector<const char*> p;
      for (const std::string& n : names) p.push_back(n.c_str());
      h->setNodeNames(p.data(), int(p.size()));
    }
    auto* k = new HarvestKey(t->getName(), uint32_t(i));
    keys.addTarget(k);
    k->addIpAddr(first.c_str(), IPADDR_FIRST);
    ++i;
  }
  // The same node named twice is asked once, in both vectors.
  checkDuplicates(targets);
  checkDuplicates(&keys);

  sec_thlist_t tokens = nullptr;
  auto done = [&] {
    sec_release_thl_list(tokens);
    if (pTrace) pTrace->recordString(DRD_INFO, 0, 449, "prepTargets errors=%u", targets->getNumErrors());
  };
  if ((targets->getNumErrors() && !continueOnError) || keys.getNumTargets() == 0) return done();

  try {
    if (pTrace) pTrace->recordString(DRD_INFO, 0, 448, "prepTargets key queries=%d", keys.getNumTargets());
    keys.setFanout(targets->getFanout());
    // These sessions alone offer mechanism "none": the new nodes do not trust this one yet,
    // and every other session of the process keeps the configured mechanisms.
    useKeyFetchSessions(keys);
    if (prepTargetsKeyVectorHook) prepTargetsKeyVectorHook(keys);
    keys.doParallelOperation(nullptr, "getKeyTargets");
    if (keys.getNumErrors()) targets->copyErrors(keys);
    if (targets->getNumErrors() && !continueOnError) return done();

    for (int i = 0; i < keys.getNumTargets(); ++i) {
      auto* k = dynamic_cast<HarvestKey*>(keys.getTargetByIndex(i));
      if (!k || !k->isEnabled() || !k->getPubKey()) continue;
      KVQTargetInfo* t = targets->getTargetByIndex(int(k->getIndex()));
      if (!t) continue;
      // A key this node's security library cannot read is that node's error, not the list's.
      const vn_binary_t* key = k->getPubKey();
      if (int rc = hostTokenParses(key); rc != 0) {
        addTargetError(targets, t->getName(),
                       vorn_rmf::RMMapExceptionToError(
                           vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "sec_parse_host_token", rc)));
        continue;
      }
      addTargetTokens(t, k, key, &tokens);
    }
    if (tokens) updateTHL(tokens);
  } catch (const std::exception& e) {
    addTargetError(targets, nullptr, vorn_rmf::RMMapExceptionToError(e));
  }
  done();
}

}  // namespace domainrm
