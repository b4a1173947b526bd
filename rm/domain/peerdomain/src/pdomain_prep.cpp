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
  v->addError(name, e);
  cu_rel_error_1(e);
}

struct TokensFree {
  sec_thlist_t t = nullptr;
  ~TokensFree() { sec_release_thl_list(t); }
};

}  // namespace

bool resolveTargetName(const char* name, std::vector<std::string>& out) {
  out.clear();
  if (!name || !*name) return false;
  int family = 0;
  unsigned char bytes[16];
  struct hostent* h = nullptr;
  if (numeric(name, &family, bytes)) {
    out.emplace_back(name);
    // An address without a name stays as it is: it is an address already.
    if (cu_gethostbyaddr_1(bytes, family == AF_INET ? 4 : 16, family, &h) == CU_HOST_OK && h && h->h_name &&
        *h->h_name)
      out.emplace_back(h->h_name);
    return true;
  }
  if (cu_gethostbyname_1(name, &h) != CU_HOST_OK || !h || !h->h_addr_list || !h->h_addr_list[0] ||
      (h->h_addrtype != AF_INET && h->h_addrtype != AF_INET6))
    return false;
  char s[INET6_ADDRSTRLEN];
  if (!inet_ntop(h->h_addrtype, h->h_addr_list[0], s, sizeof s)) return false;
  out.emplace_back(name);
  out.emplace_back(s);
  return true;
}

void addTargetTokens(const KVQTargetInfo* t, const vn_binary_t* key, sec_thlist_t* tokens) {
  std::vector<std::string> names;
  if (auto* h = dynamic_cast<const HarvestInfo*>(t)) names = h->getNodeNames();
  if (names.empty()) names.emplace_back(t->getName());
  for (size_t i = 0; i < names.size(); ++i)
    if (i == 0 || numeric(names[i].c_str())) addHostToken(names[i].c_str(), key, tokens);
  for (int i = 0; i < t->getNumIpAddrs(); ++i) addHostToken(t->getIpAddr(i), key, tokens);
}

void PeerDomainRccp::prepTargets(KVQTargetVector* targets, int continueOnError) {
  prepareTargets(targets, continueOnError);
}

void prepareTargets(KVQTargetVector* targets, int continueOnError) {
  static const char* const fn = "PeerDomainRccp::prepTargets";
  // The names and their resolved forms become the targets' host names.
  for (int i = 0; i < targets->getNumTargets();) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    std::vector<std::string> names;
    if (!resolveTargetName(t->getName(), names)) {
      addTargetError(targets, t->getName(), pkg_error(23, 43, fn, __LINE__, __FILE__, nullptr, t->getName()));
      targets->removeTargetByIndex(i);
      continue;
    }
    if (auto* h = dynamic_cast<HarvestInfo*>(t)) {
      std::vector<const char*> p;
      for (const std::string& n : names) p.push_back(n.c_str());
      h->setNodeNames(p.data(), int(p.size()));
    }
    ++i;
  }
  // A target with an address of an earlier one is the same node named twice.
  std::set<std::string> seen;
  for (int i = 0; i < targets->getNumTargets(); ++i) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    for (int a = 0; a < t->getNumIpAddrs(); ++a)
      if (seen.count(t->getIpAddr(a))) {
        t->disable();
        addTargetError(targets, t->getName(), pkg_error(31, 67, fn, __LINE__, __FILE__, nullptr, t->getIpAddr(a)));
        break;
      }
    for (int a = 0; a < t->getNumIpAddrs(); ++a) seen.insert(t->getIpAddr(a));
  }
  if (targets->getNumErrors() && !continueOnError) return;

  // The keys of the enabled targets, fetched in parallel.
  KVQTargetVector keys(targets->getNumTargets());
  for (int i = 0; i < targets->getNumTargets(); ++i) {
    KVQTargetInfo* t = targets->getTargetByIndex(i);
    if (!t->isEnabled()) continue;
    auto* k = new HarvestKey(t->getName(), uint32_t(i));
    keys.addTarget(k);
    for (int a = 0; a < t->getNumIpAddrs(); ++a) k->addIpAddr(t->getIpAddr(a), IPADDR_ORDINARY);
  }
  if (keys.getNumTargets() == 0) return;
  keys.setFanout(targets->getFanout());
  // Sessions that offer mechanism "none" alone: the new nodes do not trust this one yet.
  useKeyFetchSessions(keys);
  if (prepTargetsKeyVectorHook) prepTargetsKeyVectorHook(keys);
  keys.doParallelOperation(nullptr, "getKeyTargets");
  targets->copyErrors(keys);

  TokensFree tokens;
  for (int i = 0; i < keys.getNumTargets(); ++i) {
    auto* k = dynamic_cast<HarvestKey*>(keys.getTargetByIndex(i));
    if (!k || !k->getPubKey()) continue;
    KVQTargetInfo* t = targets->getTargetByIndex(int(k->getIndex()));
    if (!t) continue;
    try {
      addTargetTokens(t, k->getPubKey(), &tokens.t);
    } catch (const std::exception& e) {
      addTargetError(targets, t->getName(), vorn_rmf::RMMapExceptionToError(e));
    }
  }
  if (tokens.t) updateTHL(tokens.t);
}

}  // namespace domainrm
