// The domain node tables: loaded at start for the modes found, numbered and mapped into the
// domain entries every room reads, swapped on the controller's request 0x105. The files come
// from other programs: a table that does not hold together is refused (4, "2610-218" naming
// what is wrong) and the current one stays; nothing in a file ends the daemon.
#define KVQD_SRC "kvqd_dcfg"
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_cmdutils.h"
#include "kvqd_kvq.h"
#include "kvqd_mnpd.h"
#include "kvqd_peer.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_reg.h"
#include "kvqd_session.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/di.h"
#include "vn/root.h"

namespace di = vn::di;

namespace {

constexpr uint32_t kEye = 0x43464754u;  // "CFGT"
constexpr uint16_t kPresent = 0x2, kNewer = 0x4, kKeyChanged = 0x8;

// What config_table points at: the words the command layer reads first (eye, type), then
// the table and its lookup entries.
struct Loaded {
  struct Head {
    uint32_t eye, type, seq_no, count;
  } head{kEye, 0, 0, 0};
  di::Table t;
  std::vector<node_ID_info_t> info;  // one per entry, same order
};

struct Record {
  std::unique_ptr<Loaded> cur, groups;
};
Record records[3];


std::string sr_path() {
  return vn::root_path(std::string("/var/vn/") + cluster_id + "/cfg/vnkvq.srcntbl");
}
std::string table_path(int req) {
  switch (req) {
    case 0: return vn::root_path("/var/vn/cfg/vnkvq.mntbl");
    case 1: return vn::root_path("/var/vn/cfg/vnkvq.ngntbl");
    case 2: return vn::root_path(KVQD_MCPTBL_FILE);
  }
  return sr_path();
}

void refused(int damage, const std::string &path) {
  KVQD_LOG_ERR(KVQD_MSG_2610_218, damage, 0, path.c_str());
}

// The whole cached table, as the trace shows it: the anchor, then one block per entry. The
// entries are the reader's array beside its copy of the file, so the anchor's "base" names
// where they are and the other section pointers stay 0.
void dump_table(const Loaded &l) {
  const di::Table &t = l.t;
  const size_t esz = di::entry_size(t.type);
  trc_printf("Configuration Table Anchor  cfgtp = 0x%08lx\n\ttable type = %d  seq_no = %d  size = %d  count = %d\n"
             "\tbase=0x%08lx  nptrs=0x%08x  IPaddrs=0x%08x  strings=0x%08x\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&l.head)), static_cast<int>(t.type),
             static_cast<int>(t.seq_no), static_cast<int>(esz * t.entries.size()), static_cast<int>(t.entries.size()),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t.entries.data())), 0u, 0u, 0u);
  trc_printf("%s\n", di::table_title(t.type));
  auto names = [](std::span<const di::CStr> v, const char *what) {
    trc_printf("\t%s(%d):\n", what, static_cast<int>(v.size()));
    for (di::CStr n : v) trc_printf("\t\t%s\n", n.c_str());
  };
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const di::Entry &e = t.entries[i];
    // The run-time status is the lookup entry's (the peer group and the peer layer keep it).
    const uint16_t status = i < l.info.size() ? l.info[i].flags : e.node_status;
    if (t.type == di::kNodeGroups) {
      trc_printf("\tnode group name = %s  seq_no = %d  flags = 0x%04x\n", e.group_name.c_str(), static_cast<int>(e.seq_no),
                 e.flags);
      names(e.names(), "node names");
      continue;
    }
    trc_printf("\tnode ID = 0x%016llx  table type = %d  seq_no = %d  flags = 0x%04x\n\tnode number = %d\n"
               "\tnode status = 0x%04x\n\tnode flevel = %d\n",
               static_cast<unsigned long long>(e.node_id), static_cast<int>(e.table_type), static_cast<int>(e.seq_no),
               e.flags, e.node_number, status, e.node_flevel);
    if (t.type == di::kPeerNodes) {
      names(e.names(), "node names");
      continue;
    }
    trc_printf("\tkey token = %s\n", e.key_token.c_str());
    if (t.type == di::kManagedNodes) names(e.names(), "node names");
    else trc_printf("\tnode name = %s\n", e.names().empty() ? "" : e.names()[0].c_str());
    trc_printf("\tIP addresses(%d):\n", static_cast<int>(e.addrs().size()));
    for (uint32_t a : e.addrs()) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a, text, sizeof text);
      // The address status bytes start zeroed; the peer layer keeps the live state.
      trc_printf("\t\t0x%02x %s\n", 0u, text);
    }
  }
}

void dump_hook(const void *table) {
  for (const Record &r : records)
    for (const Loaded *l : {r.cur.get(), r.groups.get()})
      if (l && static_cast<const void *>(&l->head) == table) {
        dump_table(*l);
        return;
      }
  trc_printf("Configuration Table Anchor  cfgtp = 0x%08lx (not a loaded table)\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(table)));
}

// The trace's table dumps ("dcfgs" and the numbering's) reach the tables through this.
const bool dump_hooked = (dump_cached_table_hook = dump_hook, true);

// Reads one file; logs what the reader found wrong.
int load(const std::string &path, uint32_t type, bool missing_ok, std::unique_ptr<Loaded> &out) {
  auto l = std::make_unique<Loaded>();
  di::Failure f;
  int rc = di::read_table(path, type, missing_ok, l->t, f);
  if (rc == di::kSysFailed) KVQD_LOG_ERR(KVQD_MSG_2610_202, f.call, f.err, strerror(f.err));
  if (rc == di::kInvalid) refused(f.damage, path);
  if (rc != di::kLoaded) return rc;
  if (type == di::kPeerNodes) {
    // On this engine the node number is the one group services runs under: an entry
    // without it, or a local entry with another, could not be addressed.
    if (int d = di::check_local(l->t, node_ID, node_number_SR)) {
      refused(d, path);
      return di::kInvalid;
    }
  }
  if (trc_on(TRC_DCFG, 0)) trc_printf("dcfg: loaded %s\n", path.c_str());
  if (trc_on(TRC_DCFG, 1)) dump_table(*l);
  out = std::move(l);
  return 0;
}

void unmap(int mode) {
  cluster_domain_info_t *d = &cluster_domain_info[mode];
  Record &r = records[mode];
  if (r.cur)
    for (node_ID_info_t &e : r.cur->info) node_ID_hash_remove(&e);
  std::free(d->nodes_by_number);
  d->nodes_by_number = nullptr;
  d->node_count = 0;
  d->config_table = nullptr;
  d->local_name = nullptr;
}

// Numbers are settled before this runs (di::number_nodes): the map, the hash and the local
// node's values.
void map_table(int mode) {
  cluster_domain_info_t *d = &cluster_domain_info[mode];
  Loaded *l = records[mode].cur.get();
  if (mode == 1) {
    kvqd_flags &= ~KVQD_F_DD_NODENUM;
    node_number_DD = 0;
  }
  d->local_name = nullptr;
  if (!l) return;
  l->head.type = l->t.type;
  l->head.seq_no = l->t.seq_no;
  l->head.count = static_cast<uint32_t>(l->t.entries.size());
  d->config_table = &l->head;
  if (l->t.type == di::kNodeGroups) return;
  alloc_node_ID_hash_table();
  const uint32_t size = di::map_size(l->t);
  auto **map = static_cast<node_ID_info_t **>(kvqd_malloc_clear(size * sizeof(node_ID_info_t *)));
  l->info.assign(l->t.entries.size(), node_ID_info_t{});
  for (size_t i = 0; i < l->t.entries.size(); ++i) {
    const di::Entry &e = l->t.entries[i];
    node_ID_info_t &n = l->info[i];
    n.node_id = e.node_id;
    n.table_type = l->t.type;
    n.node_number = e.node_number;
    n.flags = e.node_status;
    n.dfl = e.node_flevel;
    n.name = e.names().empty() ? nullptr : e.names()[0].c_str();
    map[e.node_number] = &n;
    node_ID_hash_add(&n);
  }
  d->nodes_by_number = map;
  d->node_count = size;
  if (mode == 1 && mn_peer_entry_array && mn_peer_entry_count != size) resize_mn_peer_entry_array(size);
  int local = di::find_node(l->t, node_ID);
  if (mode == 0 && local >= 0) {
    node_number_SR = l->t.entries[static_cast<size_t>(local)].node_number;
    std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%d", node_number_SR);
    size_t hop = l->t.entries.size() + 1;
    hop_count_SR = static_cast<uint16_t>(hop > 65535 ? 65535 : hop);
  } else if (mode == 1 && local >= 0) {
    kvqd_flags |= KVQD_F_DD_NODENUM;
    node_number_DD = l->t.entries[static_cast<size_t>(local)].node_number;
  }
  if (mode != 2 && local >= 0) d->local_name = l->info[static_cast<size_t>(local)].name;
  if (trc_on(TRC_DCFG, 2)) dump_cached_table(&l->head);
}

// The sessions' names point into the table just replaced: every session of the domain, the
// peers' too (their connections are in the index with the clients'), takes this node's name
// in it again.
void map_node_IDs(int mode) {
  map_table(mode);
  cluster_domain_info_t *d = &cluster_domain_info[mode];
  update_local_node_names(d, d->local_name ? d->local_name : Unknown_Node_Name);
}

void map_node_groups() {
  cluster_domain_info_t *d = &cluster_domain_info[1];
  clear_node_groups(d);
  Loaded *g = records[1].groups.get();
  if (!g) return;
  for (const di::Entry &e : g->t.entries) {
    // Every member is kept; one that no managed node bears has no entry (number 0) until a
    // managed-node table with it comes and the groups are built again.
    std::vector<uint16_t> nums;
    for (di::CStr m : e.names()) {
      node_ID_info_t *n = get_node_info_from_name(d, m.c_str());
      nums.push_back(n ? n->node_number : 0);
    }
    add_node_group(d, make_node_group(e.group_name.c_str(), nums.data(), static_cast<uint32_t>(nums.size())));
  }
}

// Old values carried into the new table; marks on both. Returns the number of old entries
// that the new table lists again.
size_t mark_and_copy(Loaded &old, di::Table &nt) {
  size_t matched = 0;
  for (size_t i = 0; i < old.t.entries.size(); ++i) {
    di::Entry &e = old.t.entries[i];
    e.flags &= static_cast<uint16_t>(~(kPresent | kNewer | kKeyChanged));
    // The peer layer and the peer group keep the status in the lookup entries.
    if (i < old.info.size()) e.node_status = old.info[i].flags;
  }
  for (di::Entry &n : nt.entries) {
    int k = di::find_node(old.t, n.node_id);
    if (k < 0) continue;
    di::Entry &o = old.t.entries[static_cast<size_t>(k)];
    if (nt.type != di::kPeerNodes) n.node_number = o.node_number;
    n.node_status = o.node_status;
    n.node_flevel = o.node_flevel;
    o.flags |= kPresent;
    n.flags |= kPresent;
    if (nt.type != di::kPeerNodes) {
      if (n.seq_no > o.seq_no) o.flags |= kNewer, n.flags |= kNewer;
      if (n.key_token != o.key_token) n.flags |= kKeyChanged;
    }
    ++matched;
  }
  return matched;
}

// A node the new table drops: out of the classes' node lists, the event registrations, the
// preferred-node caches and the remote resource handles, before its number can be reused.
void forget_node(int mode, const di::Entry &o) {
  if (trc_on(TRC_DCFG, 0)) trc_printf("dcfg: node %u (0x%016llx) leaves domain %d\n", o.node_number,
                                      static_cast<unsigned long long>(o.node_id), mode);
  remove_node_from_class_nlm(mode, KVQ_NO_CLASS_ID, o.node_number);
  reg_remove_node_rh_from_event_rsrc_list(mode, o.node_number, o.node_id, 0);
  if (mode == 0) reset_prf_node(o.node_number);
  cmdu_clean_remote_rh_key(static_cast<uint32_t>(o.node_id), static_cast<uint32_t>(o.node_id >> 32), 0);
}

// The per-number anchor table follows the domain's node numbers (it only grows: a slot past
// the table's end is never asked for).
void grow_anchors(int mode) {
  cluster_domain_info_t *d = &cluster_domain_info[mode];
  if (!d->peer_msg_anchors || d->pma_count >= d->node_count) return;
  d->peer_msg_anchors = static_cast<void **>(
      kvqd_realloc_clear(d->peer_msg_anchors, d->node_count * sizeof(void *), d->pma_count * sizeof(void *)));
  d->pma_count = d->node_count;
}

int swap_table(int req, const char *suffix) {
  const int mode = req == 0 || req == 1 ? 1 : req == 2 ? 2 : 0;
  const uint32_t type = req == 0 ? di::kManagedNodes : req == 1 ? di::kNodeGroups
                        : req == 2 ? di::kControlPoints : di::kPeerNodes;
  // The suffix joins a path: one plain file-name component only.
  const bool plain = suffix && di::suffix_ok(suffix);
  const std::string base = table_path(req);
  const std::string path = base + "." + (plain ? suffix : "");
  if (req == 3 && !(kvqd_flags & KVQD_F_SR)) {
    if (!plain) return 1;
    // A peer-domain table for a node outside peer-domain mode: the node has joined a domain.
    // Put the table in place and end; the controller starts the daemon again in that mode.
    if (rename(path.c_str(), base.c_str()) != 0) {
      KVQD_SYSCALL_ERR("rename", errno);
      return 7;
    }
    log_err_text("kvqd: a peer-domain table arrived outside peer-domain mode; ending to restart in peer-domain mode\n");
    kvqd_exit(0);
  }
  if (daemon_busy(0)) return 2;
  if (req <= 1 && !(kvqd_flags & KVQD_F_DD)) return 5;
  if (!plain) return 1;
  std::unique_ptr<Loaded> nl;
  int rc = load(path, type, true, nl);
  if (rc != 0) return rc;
  Record &r = records[mode];
  std::unique_ptr<Loaded> &slot = req == 1 ? r.groups : r.cur;
  if (slot && req != 1) {
    mark_and_copy(*slot, nl->t);
    if (req == 3) {
      for (const di::Entry &o : slot->t.entries)
        if (!(o.flags & kPresent) && (o.node_status & 0x5)) {
          for (di::Entry &e : slot->t.entries) e.flags &= static_cast<uint16_t>(~kPresent);
          return 2;  // a node that is up or whose recovery waits cannot vanish
        }
    }
  }
  if (int d = di::number_nodes(nl->t)) {
    refused(d, path);
    return 4;
  }
  if (rename(path.c_str(), base.c_str()) != 0) {
    KVQD_SYSCALL_ERR("rename", errno);
    return 7;
  }
  if (req == 1) {
    slot = std::move(nl);
    map_node_groups();
    return 0;
  }
  if (req == 0 && slot) {
    // Managed nodes the new table drops leave their peer domains first: the membership
    // array then fits the new map.
    for (const di::Entry &o : slot->t.entries)
      if (!(o.flags & kPresent)) {
        uint32_t key = 0;
        dcfg_rm_mn_in_pd(o.node_number, &key);
      }
  }
  if (mode != 0) pci_rm_DM_nodes_addrs(mode);
  if (mode <= 1 && slot)
    for (const di::Entry &o : slot->t.entries)
      if (!(o.flags & kPresent) && o.node_number) forget_node(mode, o);
  unmap(mode);
  slot = std::move(nl);
  map_node_IDs(mode);
  if (mode <= 1) {
    grow_anchors(mode);
    // New nodes join the classes' node lists; registrations whose node selections cover the
    // domain are driven again over the new set.
    assign_nodes_to_nlms(&cluster_domain_info[mode], KVQ_NO_CLASS_ID);
    cmdu_redo_reg_select(mode, -1);
  }
  if (req == 0) {
    map_node_groups();
    pci_init_prm_DM();
  } else if (req == 2) {
    pci_init_prm_DM();
    if (slot->t.entries.empty()) kvqd_flags &= ~KVQD_F_MN;
    else kvqd_flags |= KVQD_F_MN;
  }
  return 0;
}

int init_domain(int mode, bool missing_ok) {
  if (records[mode].cur) KVQD_ASSERT_FAIL(mode, 0, "domain table loaded twice");
  const int req = mode == 0 ? 3 : mode == 1 ? 0 : 2;
  const uint32_t type = mode == 0 ? di::kPeerNodes : mode == 1 ? di::kManagedNodes : di::kControlPoints;
  std::unique_ptr<Loaded> l;
  int rc = load(table_path(req), type, missing_ok, l);
  if (rc == 0) {
    if (int d = di::number_nodes(l->t)) {
      refused(d, table_path(req));
      return 4;
    }
    records[mode].cur = std::move(l);
    map_node_IDs(mode);
  }
  return rc;
}

}  // namespace

void dcfg_init_sr_domain(void) {
  if (init_domain(0, false) != 0) kvqd_flags &= ~KVQD_F_SR;
}

void dcfg_init_dd_domain(void) {
  int rc = init_domain(1, true);
  if (rc != 0 && rc != di::kMissing) {
    kvqd_flags &= ~KVQD_F_DD;
    return;
  }
  std::unique_ptr<Loaded> g;
  if (rc == 0 && load(table_path(1), di::kNodeGroups, true, g) == 0) {
    records[1].groups = std::move(g);
    map_node_groups();
  }
}

void dcfg_init_mn_domain(void) {
  kvqd_flags &= ~KVQD_F_MN;
  if (init_domain(2, false) == 0 && !records[2].cur->t.entries.empty()) kvqd_flags |= KVQD_F_MN;
}

int dcfg_request(int type, int arg2, const char *text) {
  if (trc_on(TRC_DCFG, 0))
    trc_printf("dcfg: request type=%d arg=%d text=%s\n", type, arg2, text ? text : "");
  const uint32_t modes = kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN);
  int rc = 1;
  switch (type) {
    case 0: case 1: case 2: case 3:
      rc = swap_table(type, text);
      break;
    case 4:
      kvqd_flags |= KVQD_F_DD;
      cci_check_sessions();
      rc = 0;
      break;
    case 5: {
      if (!(kvqd_flags & KVQD_F_DD)) {
        rc = 5;
        break;
      }
      const Record &r = records[1];
      const bool nodes = r.cur && !r.cur->t.entries.empty();
      const bool groups = r.groups && !r.groups->t.entries.empty();
      if (nodes || groups) {
        rc = 2;
        break;
      }
      kvqd_flags &= ~KVQD_F_DD;
      cci_check_sessions();
      rc = 0;
      break;
    }
    case 8: {
      uint32_t a = 0, b = 0;
      if (text && di::parse_hb_tuning(text, a, b)) {
        pci_set_DM_HB_tuning_parms(a, b);
        rc = 0;
      }
      break;
    }
  }
  if ((kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN)) != modes) kvq_send_clcfg_status();
  return rc;
}

// Test support: forget every loaded table.
vn::di::Entry *dcfg_table_entry(int mode, uint32_t node_number) {
  if (mode < 0 || mode > 2 || !records[mode].cur) return nullptr;
  Loaded *l = records[mode].cur.get();
  for (size_t i = 0; i < l->t.entries.size() && i < l->info.size(); ++i)
    if (l->info[i].node_number == node_number) return &l->t.entries[i];
  return nullptr;
}

void dcfg_reset(void) {
  for (int m = 0; m < 3; ++m) {
    unmap(m);
    if (m == 1) clear_node_groups(&cluster_domain_info[1]);
    records[m].cur.reset();
    records[m].groups.reset();
  }
}

const node_ID_info_t *dcfg_entry_at(int mode, size_t i) {
  if (mode < 0 || mode > 2 || !records[mode].cur) return nullptr;
  const Loaded &l = *records[mode].cur;
  return i < l.info.size() ? &l.info[i] : nullptr;
}
