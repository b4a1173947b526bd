// A domain's file space on this node: its folders under "/var/vn/<id>", and for a member the
// name link, the domain list entry and "cfg/nodedef.cfg"; and the clean-up of all of it.
// Names and identifiers come from other nodes: they reach a path only after the name rules.
#include "vn/pd_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "domainrm.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/pd_command.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

namespace domainrm {

const PdSubdir peerdomain_subdirs[numSubdirs] = {
    {"", 0755},
    {"/log", 0755},
    {"/log/vq", 0750},
    {"/log/vq/ZRQ.DomainRM", 0750},
    {"/log/vntpvs", 0755},
    {"/log/vngpvs", 0755},
    {"/cfg", 0755},
    {"/cfg/rmdefs", 0750},
    {"/run", 0750},
    {"/run/vq", 0750},
    {"/run/vq/ZRQ.DomainRM", 0750},
    {"/run/vntpvs", 0750},
    {"/run/vngpvs", 0750},
    {"/soc", 0755},
    {"/soc/vq", 0754},
    {"/soc/vngpvs", 0755},
    {"/soc/vntpvs", 0750},
    {"/lck", 0750},
    {"/lck/vq", 0750},
    {"/registry", 0750},
    {"/registry/local_tree", 0750},
};

namespace pdsetup {

void traceInfo(const std::string& line) {
  if (pTrace) pTrace->recordString(DRD_INFO, 1, 178, "%s", line.c_str());
  debugf(0, "%s", line.c_str());
}

bool validDomainName(const char* name) { return name && pdfiles::isRemovableDomainName(name); }

bool validVersionText(const char* text) {
  if (!text) return false;
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    if (field && *p++ != '.') return false;
    int digits = 0, v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      v = v * 10 + (*p - '0');
    }
    if (!digits || v > 255) return false;
  }
  return *p == '\0';
}

std::string nodeDefLine(uint32_t nodeNumber, const char* domainId, const char* domainName) {
  char line[256];
  std::snprintf(line, sizeof line, "%d -------- -------- %s %s %d\n", int(nodeNumber), domainId, domainName,
                int(nodeNumber));
  return line;
}

}  // namespace pdsetup

namespace {

constexpr const char* kSetupFn = "PeerDomainRccp::setupDomainLocal";

std::string domainIdOf(const vn_resource_handle_t* rh, const char* fn) {
  char id[64] = {};
  if (!rh || cu_rsrc_id_to_string_1(rh, id, sizeof id) != 0 || !pdfiles::isDomainIdentifier(id))
    throw vorn_rmf::RMOperError(fn, __LINE__, __FILE__, "cu_rsrc_id_to_string_1", EINVAL);
  return id;
}

DomainDefInfoList listOf(DomainRMVuva* cp) {
  return DomainDefInfoList(vn::root_path(kDomainFile), vn::root_path(kDomainFileNew),
                           [cp](uint32_t type) { return cp ? cp->sendKVQMessage(type) : ENOTCONN; });
}

// The identifier a name link made here points at ("/var/vn/<id>" under the run root), or "".
std::string linkedDomainId(const std::string& linkPath) {
  char target[4096];
  const ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const std::string prefix = vn::root_path("/var/vn/");
  const std::string t(target, size_t(n));
  if (t.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string id = t.substr(prefix.size());
  return pdfiles::isDomainIdentifier(id) ? id : std::string();
}

// The link "/var/vn/<name>" -> "/var/vn/<id>". An entry already there is replaced only when it
// is a link of ours to a domain no longer listed (one removed while its link stayed); anything
// else (a folder such as "cfg", another domain's link, a file) makes the set-up fail.
void makeNameLink(DomainRMVuva* cp, const std::string& linkPath, const std::string& id) {
  const std::string target = vn::root_path("/var/vn/" + id);
  if (symlink(target.c_str(), linkPath.c_str()) == 0) return;
  int e = errno;
  if (e == EEXIST) {
    struct stat st {};
    const std::string old = lstat(linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? linkedDomainId(linkPath) : "";
    bool stale = false;
    if (!old.empty()) {
      DomainDefInfoList list = listOf(cp);
      stale = list.read_domain_file(1) >= 0 && list.find_domain_by_id(old.c_str()) == list.end();
    }
    if (!stale) {
      pdsetup::traceInfo("setupDomainLocal: " + linkPath + " exists and is not a link left by a removed domain");
      throw vorn_rmf::RMOperError(kSetupFn, __LINE__, __FILE__, "symlink", EEXIST);
    }
    if (unlink(linkPath.c_str()) == 0 && symlink(target.c_str(), linkPath.c_str()) == 0) return;
    e = errno;
  }
  throw vorn_rmf::RMOperError(kSetupFn, __LINE__, __FILE__, "symlink", e);
}

// Removes the name link only when it points at this domain's folder.
void removeOwnLink(const std::string& linkPath, const std::string& id) {
  struct stat st {};
  if (lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || linkedDomainId(linkPath) != id) return;
  if (unlink(linkPath.c_str()) != 0)
    pdsetup::traceInfo("cleanupDomainLocal: unlink " + linkPath + ": " + std::strerror(errno));
}

void removeTree(const std::string& id) {
  const int rc = exec_command("/bin/rm -rf %s", vn::root_path("/var/vn/" + id).c_str());
  if (rc != 0) pdsetup::traceInfo("cleanupDomainLocal: removing /var/vn/" + id + " failed");
}

struct UmaskScope {
  mode_t old = umask(022);
  ~UmaskScope() { umask(old); }
};

}  // namespace

void PeerDomainRccp::setupDomainLocal(int includeLocalNode, const char* domainName, const vn_resource_handle_t* rh,
                                      uint32_t localNodeNumber, uint32_t activeVersion, vorn_rmf3v::RMVerUpd** vuOut) {
  if (pTrace) pTrace->recordId(DRD_INFO, 1, 192);
  if (vuOut) *vuOut = nullptr;
  if (!pdsetup::validDomainName(domainName))
    throw vorn_rmf::RMOperError(kSetupFn, __LINE__, __FILE__, "domain name", EINVAL);
  const std::string id = domainIdOf(rh, kSetupFn);
  const std::string linkPath = vn::root_path(std::string("/var/vn/") + domainName);
  {
    // The folders are made afresh: a domain this node already lists under that identifier
    // (whatever its name) would lose its own.
    DomainDefInfoList list = listOf(cp_);
    if (list.read_domain_file(1) >= 0 && list.find_domain_by_id(id.c_str()) != list.end())
      throw vorn_rmf::RMOperError(kSetupFn, __LINE__, __FILE__, "addDomainDefn", EEXIST);
  }
  bool linked = false, listed = false;
  std::unique_ptr<vorn_rmf3v::RMVerUpd> vu;
  try {
    {
      UmaskScope mask;
      for (const PdSubdir& d : peerdomain_subdirs) mkdir_replace(("/var/vn/" + id + d.path).c_str(), d.mode, 1);
    }
    if (includeLocalNode) {
      makeNameLink(cp_, linkPath, id);
      linked = true;
      DomainDefInfoList list = listOf(cp_);
      pdfiles::addDomainDefn(list, domainName, id.c_str());
      listed = true;
      // Written whole: a short or failed write leaves the old file (or none), never a torn line.
      const std::string path = vn::root_path("/var/vn/" + id + "/cfg/nodedef.cfg");
      if (int e = vn::write_file_atomic(path, pdsetup::nodeDefLine(localNodeNumber, id.c_str(), domainName), 0644))
        throw vorn_rmf::RMOperError(kSetupFn, __LINE__, __FILE__, "write(nodedef.cfg)", e);
    }
    sync();
    vu.reset(makeDomainVerUpd(cp_, id.c_str(), activeVersion));
  } catch (...) {
    // Nothing of this set-up stays, its list entry neither: the caller cannot tell how far it
    // came, and a clean-up by identifier after a refusal would reach a domain listed before.
    vu.reset();
    if (listed) {
      try {
        cleanupDomainDefn(id.c_str());
      } catch (const std::exception& e) {
        pdsetup::traceInfo(std::string("setupDomainLocal: dropping the list entry: ") + e.what());
      }
    }
    removeTree(id);
    if (linked) removeOwnLink(linkPath, id);
    throw;
  }
  if (vuOut) *vuOut = vu.release();
  if (pTrace) pTrace->recordId(DRD_INFO, 1, 193);
}

void PeerDomainRccp::cleanupDomainLocal(int includeLocalNode, const char* domainName,
                                        const vn_resource_handle_t* rh) noexcept {
  try {
    if (pTrace) pTrace->recordId(DRD_INFO, 1, 194);
    const std::string id = domainIdOf(rh, "PeerDomainRccp::cleanupDomainLocal");
    if (!includeLocalNode) {
      removeTree(id);
      // A non-member made no link; an entry of that name is somebody else's unless it is ours.
      if (pdsetup::validDomainName(domainName)) removeOwnLink(vn::root_path(std::string("/var/vn/") + domainName), id);
    } else {
      cleanupDomainDefn(id.c_str());
      // What the list no longer names is ours to remove, also when the list never held it.
      DomainDefInfoList list = listOf(cp_);
      if (list.read_domain_file(1) >= 0 && list.find_domain_by_id(id.c_str()) == list.end()) {
        removeTree(id);
        if (pdsetup::validDomainName(domainName))
          removeOwnLink(vn::root_path(std::string("/var/vn/") + domainName), id);
      }
    }
  } catch (const std::exception& e) {
    pdsetup::traceInfo(std::string("cleanupDomainLocal: ") + e.what());
  } catch (...) {
    pdsetup::traceInfo("cleanupDomainLocal: unknown exception");
  }
  if (pTrace) pTrace->recordId(DRD_INFO, 1, 195);
}

}  // namespace domainrm
