// drmkit: the registry a rig node holds once it has joined its peer domain, written through
// the domain's own version-update object, so the configuration daemon reads committed rows as
// it would after a domain creation. Run in the node's run root (VN_ROOT), before the node's
// ZRQ.DomainRMd starts (they share the manager's lock); the domain is the one the node's
// current-domain file names.
//
//   drmkit -N COUNT -a NET -t TAG [-v VERSION] [-q QUORUMTYPE] [-Q NODES] [-P NODES] [-c METHOD]
//          [-l LINKS]
//
// Rows: one ZRQ.PeerNode per node 1..COUNT (node number = corosync nodeid, identifier
// 0x76726967000000ii, name "n<i>", quorum node when in -Q (default: all), preferred group
// leader when in -P (default: none)), one ZRQ.NetworkInterface per node and link (10.NET.L.i on
// "vr<TAG><i>n", group "g<L>"), and the class row (QuorumType, QuorumGroupName "QuorumGroup",
// CritRsrcProtMethod). VERSION (default 1) is the committed configuration version: the rows
// are the first commit, each further one a change of the class's fan-out. The default-domain
// file then names the domain, so that the daemon brings it online when it starts.
//
// A machine beside the domain (no domain files), as the configuration daemon's actions there
// would serve it:
//   drmkit -H          the answer to Harvest, from this machine's real values (node id, code
//                      level, host public key, shared-key types, security configuration and
//                      the IPv4 interfaces of its namespace), with InitConfig's and
//                      RemoveConfig's, as cases of tests/rm/fakerm.py
//   drmkit -I FILE -D NAME -r HANDLE -u NUMBER [-q QUORUMTYPE]
//                      what InitConfig places: the domain files (current domain, domain list,
//                      node definition), the serialised configuration in FILE applied and
//                      committed through the domain's version-update object (its tree, the
//                      machine list), the broker's domain node table from the committed nodes,
//                      the node's row of the domain and the default-domain file. HANDLE is the
//                      domain resource's handle (40 hex digits), NUMBER this node's number.
//
// The configuration a node holds, for the rig tests of catching up (the current domain's):
//   drmkit -V FILE     this node's versions, as GetConfigDeltas sends them, written to FILE
//   drmkit -G FILE     what this node answers to GetConfigDeltas with the versions in FILE (an
//                      empty file: none), through the serving double: one line "FLAGS BASE
//                      TARGET LENGTH" of the change stream (flags 1: the whole configuration),
//                      or "error N TEXT"
//   drmkit -R NAME     a domain the machine is defined in beside the local one, neither its
//                      current nor its default domain: its domain-list entry and its row
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vn/di.h"
#include "vn/pdomain_class.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/sec.h"
#include "vn/sec_cfg.h"
#include "vn/sec_hostkey.h"
#include "drm_serve_double.h"
#include "vn/rmf_vustream.h"

namespace {

std::set<int> parse_list(const char* s) {
  std::set<int> out;
  std::stringstream ss(s);
  for (std::string w; std::getline(ss, w, ',');)
    if (!w.empty()) out.insert(std::atoi(w.c_str()));
  return out;
}

// An array value of one element (the framework copies what it queues).
struct One {
  uint32_t n = 1, reserved = 0;
  vn_value_t e[1];
};

vn_value_t u32(uint32_t v) {
  vn_value_t x;
  x.val_uint64 = 0;
  x.val_uint32 = v;
  return x;
}
vn_value_t str(const std::string& s) {
  vn_value_t x;
  x.ptr_char = const_cast<char*>(s.c_str());
  return x;
}

// The same handle on every node: the class id in the header, the kit's mark, class and number
// in the id words.
vn_resource_handle_t handle(uint16_t classId, uint32_t a, uint32_t b) {
  vn_resource_handle_t h{};
  std::memcpy(reinterpret_cast<uint8_t*>(&h.header), &classId, 2);
  h.id[0] = 0x6b697421;  // "kit!"
  h.id[1] = classId;
  h.id[2] = a;
  h.id[3] = b;
  return h;
}

void commit(vorn_rmf3v::RMVerUpd* vu) {
  void* buf = nullptr;
  uint32_t len = 0;
  vu->getUpdates(&buf, &len);
  if (!buf) throw std::runtime_error("nothing queued");
  vu->applyUpdates(buf, len);
  vu->commitUpdates(buf, len);
  std::free(buf);
  vu->clearUpdates();
}

int usage();

// The node's own row of the domain in its local registry, as a domain creation leaves it:
// the class's start-up keeps a domain it has a row of (the list entry and file space).
void writeDomainRow(vorn_rmf3v::RMVuva& cp, const std::string& id, const std::string& name, const std::string& level,
                    uint32_t quorumType) {
  uint32_t w[4] = {};
  if (cu_rsrc_id_from_string_1(id.c_str(), w) != 0) throw std::runtime_error("domain identifier " + id);
  vn_resource_handle_t dh{};
  const uint16_t kPeerDomainClass = 5;
  std::memcpy(reinterpret_cast<uint8_t*>(&dh.header), &kPeerDomainClass, 2);
  for (int k = 0; k < 4; ++k) dh.id[k] = w[k];
  vorn_rmf::RMTree* iw = cp.openClusterTree("IW");
  iw->mountTree();
  {
    vorn_rmf::RMCreateResourceTable t(iw, domainrm::kPdResourceTable, domainrm::kPdPersResAttrs, 10, "ResourceHandle",
                                      nullptr, 1);
    const char* cols[] = {"Name", "ResourceHandle", "VORNActiveVersion", "QuorumType"};
    vn_data_type_t types[] = {VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_UINT32};
    vn_value_t vals[4] = {};
    vals[0].ptr_char = const_cast<char*>(name.c_str());
    vals[1].ptr_rsrc_handle = &dh;
    vals[2].ptr_char = const_cast<char*>(level.c_str());
    vals[3].val_uint32 = quorumType;
    if (t.getNumRows() == 0) t.addRow(cols, vals, types, 4);  // a registry written again keeps it
  }
  iw->unmountTree();
  cp.closeClusterTree(iw);
}

int writeDefaultDomain(const std::string& id) {
  if (int e = vn::write_file_atomic(vn::root_path(domainrm::defdomainfile), id + "\n", 0644)) {
    std::fprintf(stderr, "drmkit: default-domain file: %s\n", std::strerror(e));
    return 1;
  }
  return 0;
}

std::string hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = static_cast<const uint8_t*>(p)[i];
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool unhex(const std::string& h, std::vector<uint8_t>& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    int v = 0;
    for (char c : h.substr(i, 2)) {
      int x = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (x < 0) return false;
      v = v * 16 + x;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string jsonText(const std::string& t) {
  std::string o = "\"";
  for (char c : t) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o + "\"";
}

// The Harvest answer of this machine (kind 2 host data, kind 1 an interface each) as a case of
// the test manager: [{"action": 3, "records": [...]}, InitConfig's, RemoveConfig's].
int harvestCase() {
  uint64_t nodeId = 0;
  if (cu_get_node_id_1(&nodeId) != 0) {
    std::fprintf(stderr, "drmkit: no node identifier\n");
    return 1;
  }
  sec_buffer_desc key{0, nullptr}, cfg{0, nullptr};
  if (int rc = sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &key)) {
    std::fprintf(stderr, "drmkit: sec_get_localhost_token: %d\n", rc);
    return 1;
  }
  if (int rc = sec_get_cfg(&cfg)) {
    std::fprintf(stderr, "drmkit: sec_get_cfg: %d\n", rc);
    sec_release_buffer(&key);
    return 1;
  }
  const uint32_t low = static_cast<uint32_t>(nodeId);
  vn_resource_handle_t h = handle(3, 0, low);
  std::string out = "[{\"action\": 3, \"records\": [[[3, 2], [5, " + std::to_string(nodeId) + "], [10, \"" +
                    hex(&h, sizeof h) + "\"], [8, " + jsonText(cu_get_version_1()) + "], [9, \"" +
                    hex(key.value, size_t(key.length)) + "\"], [3, 0], [14, [66050, 131587, 197124]], [9, \"" +
                    hex(cfg.value, size_t(cfg.length)) + "\"]]";
  sec_release_buffer(&key);
  sec_release_buffer(&cfg);
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    std::fprintf(stderr, "drmkit: getifaddrs: %s\n", std::strerror(errno));
    return 1;
  }
  uint32_t k = 0;
  for (ifaddrs* a = ifs; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !a->ifa_netmask) continue;
    char ip[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
    vn_resource_handle_t ih = handle(1, low, k++);
    out += ", [[3, 1], [8, " + jsonText(a->ifa_name) + "], [8, \"" + ip + "\"], [8, \"" + mask + "\"], [5, " +
           std::to_string(nodeId) + "], [10, \"" + hex(&ih, sizeof ih) + "\"], [3, 1], [8, \"\"], [8, " +
           jsonText(a->ifa_name) + "], [3, 0]]";
  }
  freeifaddrs(ifs);
  // InitConfig and RemoveConfig succeed with their result record.
  std::printf("%s]}, {\"action\": 4, \"records\": [[[3, 0]]]}, {\"action\": 5, \"records\": [[[3, 0]]]}]\n",
              out.c_str());
  return 0;
}

// The broker's domain node table from the committed tree's nodes (those with a number), the
// preferred group leaders flagged 0x0100 as the members' tables flag them.
void writeNodeTable(vorn_rmf::RMTree* tree, const std::string& id) {
  std::unique_ptr<vorn_rmf::RMBaseTable> rows(domainrm::PeerNodeRccp::makeResourceTable(tree));
  const char* cols[] = {"NodeIDs", "NodeList", "Name", "IsPreferredGSGL"};
  vn::di::Table t;
  t.type = vn::di::kPeerNodes;
  for (uint32_t r = 0; r < rows->getNumRows(); ++r) {
    vn_data_type_t types[4] = {VN_UNKNOWN, VN_UNKNOWN, VN_UNKNOWN, VN_UNKNOWN};
    vn_value_t v[4] = {};
    rows->getValues(r, cols, 4, types, v);
    const vn_array_t* ids = types[0] == VN_UINT64_ARRAY ? v[0].ptr_array : nullptr;
    const vn_array_t* nums = types[1] == VN_UINT32_ARRAY ? v[1].ptr_array : nullptr;
    // The broker refuses an entry without a number.
    if (ids && ids->element_count && nums && nums->element_count && nums->elements[0].val_uint32 >= 1 &&
        nums->elements[0].val_uint32 <= 2047) {
      vn::di::OwnedEntry e;
      e.node_id = ids->elements[0].val_uint64;
      e.node_number = static_cast<uint16_t>(nums->elements[0].val_uint32);
      if (types[2] == VN_CHAR_PTR && v[2].ptr_char) e.names = {v[2].ptr_char};
      if (types[3] == VN_UINT32 && v[3].val_uint32 == 1) e.flags = 0x0100;
      t.add(e);
    }
    for (int k = 0; k < 4; ++k)
      if (cu_dtc_is_ptr(types[k])) std::free(v[k].ptr_void);
  }
  if (int e = vn::di::write_table_file(vn::root_path("/var/vn/" + id + "/cfg/vnkvq.srcntbl"), t))
    throw std::runtime_error("domain node table: " + std::to_string(e));
}

// InitConfig's share on a machine beside the domain: domain files, configuration, tables.
int initConfig(const char* file, const std::string& name, const std::string& rhHex, int number, uint32_t quorumType) {
  std::vector<uint8_t> rhBytes;
  vn_resource_handle_t rh{};
  if (!unhex(rhHex, rhBytes) || rhBytes.size() != sizeof rh) return usage();
  std::memcpy(&rh, rhBytes.data(), sizeof rh);
  char id[64] = {};
  if (cu_rsrc_id_to_string_1(&rh, id, sizeof id) != 0 || !id[0]) {
    std::fprintf(stderr, "drmkit: not a domain handle: %s\n", rhHex.c_str());
    return 1;
  }
  // Names that go into paths and files: the daemon's name rules (letters, digits, . _ -).
  for (const std::string& w : {name, std::string(id)})
    for (char c : w)
      if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("._-", c)) {
        std::fprintf(stderr, "drmkit: bad name %s\n", w.c_str());
        return 1;
      }
  std::vector<uint8_t> cfg;
  if (vn::read_file(file, cfg, 64u << 20) != 0 || cfg.empty()) {
    std::fprintf(stderr, "drmkit: no configuration in %s\n", file);
    return 1;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%d -------- -------- %s %s %d\n", number, id, name.c_str(), number);
  const std::pair<std::string, std::string> files[] = {
      {"/var/vn/cfg/current_cluster", std::string(id) + "\n"},
      {"/var/vn/cfg/clusters", "IW IW\n" + std::string(id) + " " + name + "\n"},
      {"/var/vn/" + std::string(id) + "/cfg/nodedef.cfg", line},
  };
  std::error_code ec;
  std::filesystem::create_directories(vn::root_path("/var/vn/" + std::string(id) + "/cfg"), ec);
  for (const auto& [path, text] : files)
    if (int e = vn::write_file_atomic(vn::root_path(path), text, 0644)) {
      std::fprintf(stderr, "drmkit: %s: %s\n", path.c_str(), std::strerror(e));
      return 1;
    }
  try {
    vorn_rmf3v::RMVuva cp(domainrm::kRmName, 1);
    std::unique_ptr<vorn_rmf3v::RMVerUpd> vu(domainrm::makeDomainVerUpd(&cp, id, 0x02050000));
    if (vu->getCommittedVersion() != 0) {
      std::fprintf(stderr, "drmkit: the domain's registry holds version %llu already\n",
                   static_cast<unsigned long long>(vu->getCommittedVersion()));
      return 1;
    }
    vu->applyUpdates(cfg.data(), static_cast<uint32_t>(cfg.size()));
    vu->commitUpdates(cfg.data(), static_cast<uint32_t>(cfg.size()));
    vorn_rmf::RMTree* tree = vu->getTree();
    tree->mountTree();
    try {
      writeNodeTable(tree, id);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    writeDomainRow(cp, id, name, "2.5.0.0", quorumType);
    std::printf("%s %llu\n", id, static_cast<unsigned long long>(vu->getCommittedVersion()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drmkit: %s\n", e.what());
    return 1;
  }
  return writeDefaultDomain(id);
}

int definedDomain(const std::string& name) {
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("._-", c)) return usage();
  vn_resource_handle_t rh = handle(5, 0x80000000u, 0x7e57);
  char id[64] = {};
  if (cu_rsrc_id_to_string_1(&rh, id, sizeof id) != 0 || !id[0]) return 1;
  if (int e = vn::write_file_atomic(vn::root_path("/var/vn/cfg/clusters"), "IW IW\n" + std::string(id) + " " + name + "\n",
                                    0644)) {
    std::fprintf(stderr, "drmkit: domain list: %s\n", std::strerror(e));
    return 1;
  }
  try {
    vorn_rmf3v::RMVuva cp(domainrm::kRmName, 1);
    writeDomainRow(cp, id, name, "2.5.0.0", 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drmkit: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", id);
  return 0;
}

// -V and -G: the current domain's version-update object.
int configOfDomain(const char* versionsFile, bool serve) {
  cu_cluster_info_t ci;
  if (cu_get_cluster_info_1(&ci) != 0 || std::strcmp(ci.cluster_name, "IW") == 0) {
    std::fprintf(stderr, "drmkit: the node is in no domain (current_cluster)\n");
    return 1;
  }
  try {
    vorn_rmf3v::RMVuva cp(domainrm::kRmName, 1);
    std::unique_ptr<vorn_rmf3v::RMVerUpd> vu(domainrm::makeDomainVerUpd(&cp, ci.cluster_id, 0x02050000));
    domainrm::TreeMount mounted(vu->getTree());
    if (!serve) {
      void* buf = nullptr;
      uint32_t len = 0;
      vu->getVersions(&buf, &len);
      std::string bytes(static_cast<const char*>(buf), len);
      std::free(buf);
      if (int e = vn::write_file_atomic(versionsFile, bytes, 0644)) {
        std::fprintf(stderr, "drmkit: %s: %s\n", versionsFile, std::strerror(e));
        return 1;
      }
      return 0;
    }
    std::vector<uint8_t> versions;
    if (vn::read_file(versionsFile, versions, 1u << 20) != 0) {
      std::fprintf(stderr, "drmkit: no versions in %s\n", versionsFile);
      return 1;
    }
    vn_resource_handle_t rh{};
    drmtest::DrmServeDouble serving(ci.cluster_name, rh, vu.get());
    std::vector<uint8_t> block(sizeof(vn_structured_data_t) + 3 * sizeof(vn_structured_data_element_t));
    std::vector<uint8_t> blob(sizeof(vn_binary_t) + versions.size());
    auto* b = reinterpret_cast<vn_binary_t*>(blob.data());
    b->length = static_cast<uint32_t>(versions.size());
    if (!versions.empty()) std::memcpy(b->data, versions.data(), versions.size());
    auto* in = reinterpret_cast<vn_structured_data_t*>(block.data());
    in->element_count = 3;
    in->elements[0].data_type = VN_CHAR_PTR;
    in->elements[0].value.ptr_char = ci.cluster_name;
    in->elements[1].data_type = VN_RSRC_HANDLE_PTR;
    in->elements[1].value.ptr_rsrc_handle = &rh;
    in->elements[2].data_type = VN_BINARY_PTR;
    in->elements[2].value.ptr_binary = b;
    drmtest::ServedAnswer a = serving.serve("GetConfigDeltas", in);
    if (a.errnum) {
      std::printf("error %u %s\n", a.errnum, a.message.c_str());
      return 0;
    }
    const vn_binary_t* s = a.records.empty() ? nullptr : a.records[0]->elements[0].value.ptr_binary;
    vorn_rmf::core::vu::Stream st;
    if (!s || s->length == 0) {
      std::printf("0 0 0 0\n");
    } else if (vorn_rmf::core::vu::read_stream(std::span<const uint8_t>(s->data, s->length), st).empty()) {
      std::printf("%u %llu %llu %u\n", unsigned(st.flags), static_cast<unsigned long long>(st.base),
                  static_cast<unsigned long long>(st.target), s->length);
    } else {
      std::printf("error 0 unreadable stream\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drmkit: %s\n", e.what());
    return 1;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: drmkit -N COUNT -a NET -t TAG [-v VERSION] [-q QUORUMTYPE] [-Q NODES] [-P NODES] "
                       "[-c METHOD] [-l LINKS]\n       drmkit -H\n"
                       "       drmkit -I FILE -D NAME -r HANDLE -u NUMBER [-q QUORUMTYPE]\n"
                       "       drmkit -V FILE | -G FILE\n       drmkit -R NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0, net = -1, links = 1;
  uint32_t version = 1, quorumType = 0, critMethod = 1;
  std::string tag;
  std::set<int> quorum, preferred;
  bool quorumGiven = false, harvest = false;
  const char* initFile = nullptr;
  const char* versionsFile = nullptr;
  bool serveDeltas = false;
  const char* defined = nullptr;
  std::string domainName, domainHandle;
  int number = 0;
  for (int c; (c = getopt(argc, argv, "N:a:t:v:q:Q:P:c:l:HI:D:r:u:V:G:R:")) != -1;) {
    switch (c) {
      case 'H': harvest = true; break;
      case 'I': initFile = optarg; break;
      case 'D': domainName = optarg; break;
      case 'r': domainHandle = optarg; break;
      case 'u': number = std::atoi(optarg); break;
      case 'N': count = std::atoi(optarg); break;
      case 'a': net = std::atoi(optarg); break;
      case 't': tag = optarg; break;
      case 'v': version = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 'q': quorumType = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 'Q': quorum = parse_list(optarg), quorumGiven = true; break;
      case 'P': preferred = parse_list(optarg); break;
      case 'c': critMethod = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 'l': links = std::atoi(optarg); break;
      case 'V': versionsFile = optarg, serveDeltas = false; break;
      case 'G': versionsFile = optarg, serveDeltas = true; break;
      case 'R': defined = optarg; break;
      default: return usage();
    }
  }
  if (harvest) return harvestCase();
  if (versionsFile) return configOfDomain(versionsFile, serveDeltas);
  if (defined) return definedDomain(defined);
  if (initFile) {
    if (domainName.empty() || number < 1 || number > 2047) return usage();
    return initConfig(initFile, domainName, domainHandle, number, quorumType);
  }
  if (count < 1 || count > 64 || net < 0 || net > 255 || tag.empty() || version < 1 || links < 1 || links > 2)
    return usage();
  if (!quorumGiven)
    for (int i = 1; i <= count; ++i) quorum.insert(i);
  cu_cluster_info_t ci;
  if (cu_get_cluster_info_1(&ci) != 0 || std::strcmp(ci.cluster_name, "IW") == 0) {
    std::fprintf(stderr, "drmkit: the node is in no domain (current_cluster)\n");
    return 1;
  }
  const std::string id = ci.cluster_id;
  try {
    vorn_rmf3v::RMVuva cp(domainrm::kRmName, 1);
    std::unique_ptr<vorn_rmf3v::RMVerUpd> vu(domainrm::makeDomainVerUpd(&cp, id.c_str(), 0x02050000));
    if (vu->getCommittedVersion() != 0) {
      std::fprintf(stderr, "drmkit: the domain's registry holds version %llu already\n",
                   static_cast<unsigned long long>(vu->getCommittedVersion()));
      return 1;
    }
    const std::string level = "2.5.0.0", group = "QuorumGroup", breaker = "Operator";
    for (int i = 1; i <= count; ++i) {
      const std::string name = "n" + std::to_string(i);
      One numbers, ids, names;
      numbers.e[0] = u32(static_cast<uint32_t>(i));
      ids.e[0].val_uint64 = 0x7672696700000000ull + static_cast<uint64_t>(i);
      names.e[0] = str(name);
      vorn_rmf::rm_attribute_value v[] = {
          {0, VN_CHAR_PTR, str(name)},
          {2, VN_UINT32, u32(1)},
          {3, VN_UINT32_ARRAY, {}},
          {4, VN_UINT64_ARRAY, {}},
          {5, VN_CHAR_PTR, str(level)},
          {8, VN_CHAR_PTR_ARRAY, {}},
          {9, VN_UINT32, u32(0)},
          {10, VN_UINT32, u32(quorum.count(i) ? 1 : 0)},
          {11, VN_UINT32, u32(preferred.count(i) ? 1 : 0)},
      };
      v[2].rm_value.ptr_void = &numbers;
      v[3].rm_value.ptr_void = &ids;
      v[5].rm_value.ptr_void = &names;
      vn_resource_handle_t h = handle(3, 0, static_cast<uint32_t>(i));
      vu->addResource(3, &h, v, sizeof v / sizeof v[0], nullptr);
      for (int l = 0; l < links; ++l) {
        char addr[32], subnet[32], ifname[32], cg[8];
        std::snprintf(addr, sizeof addr, "10.%d.%d.%d", net, l, i);
        std::snprintf(subnet, sizeof subnet, "10.%d.%d.0", net, l);
        std::snprintf(ifname, sizeof ifname, "vr%s%dn", tag.c_str(), i);
        std::snprintf(cg, sizeof cg, "g%d", l);
        const std::string a = addr, s = subnet, n = ifname, g = cg, mask = "255.255.255.0";
        One owner;
        owner.e[0].val_uint64 = ids.e[0].val_uint64;
        vorn_rmf::rm_attribute_value w[] = {
            {1, VN_CHAR_PTR, str(n)},        {2, VN_UINT32, u32(1)},          {3, VN_UINT64_ARRAY, {}},
            {4, VN_CHAR_PTR, str(n)},        {5, VN_CHAR_PTR, str(a)},        {6, VN_CHAR_PTR, str(mask)},
            {7, VN_CHAR_PTR, str(s)},        {8, VN_CHAR_PTR, str(g)},        {9, VN_UINT32, u32(1)},
        };
        w[2].rm_value.ptr_void = &owner;
        vn_resource_handle_t ih = handle(1, static_cast<uint32_t>(i), static_cast<uint32_t>(l));
        vu->addResource(1, &ih, w, sizeof w / sizeof w[0], nullptr);
      }
    }
    vorn_rmf::rm_attribute_value cls[] = {
        {1, VN_UINT32, u32(static_cast<uint32_t>(count))},
        {2, VN_UINT32, u32(static_cast<uint32_t>(count))},
        {3, VN_CHAR_PTR, str(level)},
        {6, VN_UINT32, u32(critMethod)},
        {7, VN_CHAR_PTR, str(breaker)},
        {8, VN_UINT32, u32(quorumType)},
        {9, VN_CHAR_PTR, str(group)},
        {10, VN_UINT32, u32(32)},
    };
    vu->chgClass(3, cls, sizeof cls / sizeof cls[0], nullptr);
    commit(vu.get());
    for (uint32_t k = 1; k < version; ++k) {
      vorn_rmf::rm_attribute_value fan{10, VN_UINT32, u32(32 + k % 2)};
      vu->chgClass(3, &fan, 1, nullptr);
      commit(vu.get());
    }
    writeDomainRow(cp, id, ci.cluster_name, level, quorumType);
    std::printf("%s %llu\n", id.c_str(), static_cast<unsigned long long>(vu->getCommittedVersion()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drmkit: %s\n", e.what());
    return 1;
  }
  return writeDefaultDomain(id);
}
