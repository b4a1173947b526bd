// The trusted host list of the domain's nodes and the node-information file.
#include "drm_thl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "domainrm.h"
#include "drm_harvest.h"
#include "vn/files.h"
#include "vn/root.h"

namespace domainrm {

namespace {

// Feeds the security library from the domain configuration in two ways. For the trusted host list,
// a node list is read from a tree, turned into a token listing by addNodeListTokens and merged by
// updateTHL. For the node file, genSecNodeFile gathers the domains and their node lists, sorts
// them by committed version, has nodeFileText format them and replaces the file through a
// temporary one. Small guard structs own the lists, listings and descriptors, so an exception at
// any step still releases them.
constexpr const char* kNodeFile = "/var/vn/cfg/vnsec.nodeinfo";

struct ListFree {
  NodeList* l = nullptr;
  ~ListFree() { PeerNodeRccp::freeNodeList(l); }
};
// A name that may stand as one word of the node file and as an identity of the list (no blank,
// control character or line end: such a text would forge records).
bool nameWord(const char* s) { return harvestWordAcceptable(s, SEC_THL_NAME_MAX - 1); }

// addNodeListTokens can throw after some tokens have been added; the partial listing is then
// released here and not merged.
struct TokensFree {
  sec_thlist_t t = nullptr;
  ~TokensFree() { sec_release_thl_list(t); }
};

// The whole THL step of one node list.
void updTHLFromNodes(const NodeList* nodes) {
  TokensFree tokens;
  addNodeListTokens(nodes, &tokens.t);
  // The listing stays null when no node contributed a token, for instance when none has a public
  // key, and the merge is then skipped.
  if (tokens.t) updateTHL(tokens.t);
}

}  // namespace

void addHostToken(const char* id, const vn_binary_t* key, sec_thlist_t* tokens) {
  unsigned char a[16];
  const bool numeric = id && (inet_pton(AF_INET, id, a) == 1 || inet_pton(AF_INET6, id, a) == 1);
  if (!(numeric ? harvestAddrAcceptable(id) : nameWord(id))) {
    debugf(1, "addHostToken: identity refused (blank or control character)");
    // A refused identity is logged and dropped without an exception, so the other names and
    // addresses of the list still get their tokens.
    return;
  }
  // The descriptor points at the key's own bytes, so the key has to outlive the call below.
  sec_buffer_desc b{int32_t(key->length), const_cast<unsigned char*>(key->data)};
  if (int rc = sec_add_host_token_to_list(id, &b, tokens))
    throw vorn_rmf::RMOperError("addHostToken", __LINE__, __FILE__, "sec_add_host_token_to_list", rc);
}

void addNodeListTokens(const NodeList* nodes, sec_thlist_t* tokens) {
  for (uint32_t i = 0; nodes && i < nodes->numEntries; ++i) {
    const NodeList::NodeInfo& n = nodes->nodes[i];
    if (!n.pKey) continue;
    const vn_array_t* names = n.pNodeNames;
    if (names && names->element_count && names->elements[0].ptr_char && *names->elements[0].ptr_char)
      addHostToken(names->elements[0].ptr_char, n.pKey, tokens);
    // This is a bit test: an interface marked HB_LAST gets a token, one marked HB_UNUSABLE |
    // HB_LAST does not.
    for (const NetIfInfo* f = n.pNetIfList; f; f = f->pNext)
      if (!(f->heartbeatActive & HB_UNUSABLE)) addHostToken(f->pIpAddr.c_str(), n.pKey, tokens);
  }
}

void updateTHL(sec_thlist_t list) {
  if (int rc = sec_upd_thl_from_list(list))
    throw vorn_rmf::RMOperError("updateTHL", __LINE__, __FILE__, "sec_upd_thl_from_list", rc);
}

void updDomainTHL(vorn_rmf3v::RMVerUpd* vu) {
  vorn_rmf::RMTree* tree = vu->getTree();
  // Mounted before the guard exists, so a failed mount isn't undone. The node list is declared
  // after the guard and is therefore freed before the tree is unmounted.
  tree->mountTree();
  struct Unmount {
    vorn_rmf::RMTree* t;
    ~Unmount() { t->unmountTree(); }
  } unmount{tree};
  ListFree nodes;
  nodes.l = PeerNodeRccp::getNodeList(NodeList::kNetIfs | NodeList::kNodeNames | NodeList::kPublicKey, tree, nullptr);
  updTHLFromNodes(nodes.l);
}

void updNodeTHL(PeerNodeRcp* node) {
  vorn_rmf::RMTree* tree = pVuva->getTree();
  ListFree nodes;
  nodes.l = PeerNodeRccp::getNodeList(NodeList::kNetIfs | NodeList::kNodeNames | NodeList::kPublicKey, tree,
                                      node->getNodeId());
  updTHLFromNodes(nodes.l);
}

void delNetIfTHL(const char* addr) {
  // The null check gives both this call and the %s below a real string.
  const int rc = sec_delete_host_token(addr ? addr : "");
  debugf(1, "delNetIfTHL(%s): %d", addr ? addr : "", rc);
}

// ---- The node-information file ---------------------------------------------------------------

int accumDomains(DomainList* list, PeerDomainRcp* domain, int) {
  if (list->count == list->capacity) {
    const uint32_t cap = list->capacity ? list->capacity * 2 : 8;
    // Capacity goes 0, 8, 16, 32. If realloc fails the old block is still valid and still recorded
    // in the list, so its owner can free it.
    auto* e = static_cast<DomainList::Entry*>(std::realloc(list->entries, cap * sizeof(DomainList::Entry)));
    if (!e) throw vorn_rmf::RMOperError("accumDomains", __LINE__, __FILE__, "malloc", errno);
    list->entries = e;
    list->capacity = cap;
  }
  list->entries[list->count++] = {domain, 0, nullptr};
  return 1;
}

int cmpDomainListEntries(const void* a, const void* b) {
  // The upper half is cut off before comparing, so 0x100000002 sorts after 0x5. The result is
  // spelled out as -1, 1 or 0 because an unsigned difference need not fit an int.
  const uint32_t x = uint32_t(static_cast<const DomainList::Entry*>(a)->version);
  const uint32_t y = uint32_t(static_cast<const DomainList::Entry*>(b)->version);
  return x > y ? -1 : x < y ? 1 : 0;
}

namespace {

struct DomainsFree {
  DomainList d;
  PeerDomainRcp* held = nullptr;  // a domain whose version-update object is in use
  ~DomainsFree() {
    if (held) {
      try {
        held->releaseVerUpd();
      } catch (const std::exception& e) {
        debugf(1, "genSecNodeFile: releasing %s: %s", held->getName(), e.what());
      }
    }
    for (uint32_t i = 0; i < d.count; ++i) PeerNodeRccp::freeNodeList(d.entries[i].nodes);
    std::free(d.entries);
  }
};

}  // namespace

// The records of every domain's nodes, each node once (the first domain in the sorted order
// that holds it names every later one too).
std::string nodeFileText(DomainList& d, uint64_t localId) {
  std::string out;
  char id[24];
  for (uint32_t i = 0; i < d.count; ++i) {
    NodeList* nl = d.entries[i].nodes;
    for (uint32_t k = 0; nl && k < nl->numEntries; ++k) {
      NodeList::NodeInfo& n = nl->nodes[k];
      // Zero also marks a node already written under an earlier domain, see the inner loop below.
      if (n.nodeId == 0) continue;
      // Takes 19 characters and the end byte: id 0x1a gives " 0x000000000000001a".
      std::snprintf(id, sizeof id, " 0x%016" PRIx64, n.nodeId);
      out += n.nodeId == localId ? "NODE:\n    NAME: LOCALHOST " : "NODE:\n    NAME: ";
      for (uint32_t j = 0; n.pNodeNames && j < n.pNodeNames->element_count; ++j) {
        const char* name = n.pNodeNames->elements[j].ptr_char;
        if (!nameWord(name)) {
          debugf(1, "genSecNodeFile: a name of node 0x%" PRIx64 " refused (blank or control character)", n.nodeId);
          continue;
        }
        out += ' ';
        out += name;
      }
      // The id closes both the name and the address line, so neither is empty even when every
      // entry was refused.
      out += id;
      out += "\n    ADDRESS:";
      for (const NetIfInfo* f = n.pNetIfList; f; f = f->pNext) {
        if (!harvestAddrAcceptable(f->pIpAddr.c_str())) {
          debugf(1, "genSecNodeFile: an address of node 0x%" PRIx64 " refused", n.nodeId);
          continue;
        }
        out += ' ';
        out += f->pIpAddr;
      }
      out += id;
      out += "\n    CLUSTER: ";
      out += d.entries[i].domain->getName();
      // Earlier domains need no search, as their shared nodes were zeroed here already. If domains
      // A, B and C are sorted in that order and a node is in A and C, its one record ends in
      // "CLUSTER: A C". The zeroing changes the lists, so the text can be built from them just
      // once.
      for (uint32_t l = i + 1; l < d.count; ++l) {
        NodeList* other = d.entries[l].nodes;
        for (uint32_t m = 0; other && m < other->numEntries; ++m)
          if (other->nodes[m].nodeId == n.nodeId) {
            out += ' ';
            out += d.entries[l].domain->getName();
            other->nodes[m].nodeId = 0;
          }
      }
      out += "\n\n";
    }
  }
  return out;
}

void genSecNodeFile(PeerDomainRccp* rccp) {
  DomainsFree all;
  for (vorn_rmf3v::RMRcp* r : rccp->rcps())
    if (auto* d = dynamic_cast<PeerDomainRcp*>(r)) accumDomains(&all.d, d, 0);

  const std::string path = vn::root_path(kNodeFile), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw vorn_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, "fopen", errno);
  // Refers to the caller's fd, so it sees the -1 set after the close and doesn't close twice.
  // Until done is set, every exit removes the temporary file and leaves the existing node file as
  // it was.
  struct Tmp {
    int& fd;
    const std::string& name;
    bool done = false;
    ~Tmp() {
      if (done) return;
      if (fd >= 0) ::close(fd);
      ::unlink(name.c_str());
    }
  } guard{fd, tmp};

  for (uint32_t i = 0; i < all.d.count; ++i) {
    DomainList::Entry& e = all.d.entries[i];
    vorn_rmf3v::RMVerUpd* vu = e.domain->obtainVerUpd();
    all.held = e.domain;
    e.version = vu->getCommittedVersion();
    e.nodes = PeerNodeRccp::getNodeList(NodeList::kNetIfs | NodeList::kNodeNames, vu->getTree(), nullptr);
    // Cleared before the release, so that an exception from releaseVerUpd doesn't make the
    // destructor release the same domain again.
    all.held = nullptr;
    e.domain->releaseVerUpd();
  }
  std::qsort(all.d.entries, all.d.count, sizeof(DomainList::Entry), cmpDomainListEntries);
  const std::string text = nodeFileText(all.d, rccp->getVuva()->getNodeId());

  if (vn::write_all(fd, text) != 0) throw vorn_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, "fflush", errno);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (fdatasync(fd) != 0) throw vorn_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, "fdatasync", errno);
  const int c = ::close(fd);
  fd = -1;
  if (c != 0) throw vorn_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, "fclose", errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw vorn_rmf::RMOperError("genSecNodeFile", __LINE__, __FILE__, "rename", errno);
  guard.done = true;
}

}  // namespace domainrm
