// The domain tables and the command library's hooks (kvqd_domain.h).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "kvqd_domain.h"

// Keeps three cluster domain records and, attached to record 1, a table that lists each node's
// addresses with a status byte. dm_status_start hooks the table in by setting
// cluster_domain_info[1].prm_status, and the dm_status calls reach it through that pointer, so
// before a start or after dm_status_free they find no entries. The wrappers at the end forward to
// a function pointer and do nothing while it is null. No lock is taken here, so callers on several
// threads must serialise their calls.
int pci_reserved_udp_soc = -1;

cluster_domain_info_t cluster_domain_info[3];
uint16_t node_number_DD;
uint16_t hop_count_SR;
uint16_t active_dfl;
unsigned char cur_group_state[256];

// The memset also nulls prm_status, which detaches a started address table without emptying it;
// the next dm_status_start sees the null pointer and clears the old lists.
void init_cluster_domain_info(void) {
  static const uint32_t masks[3] = {0, 0x10000000, 0x20000000};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memset(&cluster_domain_info[i], 0, sizeof cluster_domain_info[i]);
    cluster_domain_info[i].mode = i;
    cluster_domain_info[i].mask = masks[i];
  }
}

struct dm_prm_status {
  uint32_t active = 0;
  // by node number: {address, status byte}
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> nodes;
};

namespace {

dm_prm_status_t dm_status;

// The result points into the nodes vector, which dm_status_set_addrs may reallocate, so it must
// not be kept across calls. Null means not started or a node beyond the table; a node below the
// highest one set has a slot, perhaps empty.
std::vector<std::pair<uint32_t, uint8_t>> *dm_node(uint16_t node) {
  dm_prm_status_t *s = cluster_domain_info[1].prm_status;
  return s && node < s->nodes.size() ? &s->nodes[node] : nullptr;
}

}  // namespace

dm_prm_status_t *dm_status_start(void) {
  // A second start while the table is attached keeps the recorded addresses and their status.
  if (!cluster_domain_info[1].prm_status) dm_status.nodes.clear();  // nothing left of an earlier start
  cluster_domain_info[1].prm_status = &dm_status;
  dm_status.active = 1;
  return &dm_status;
}

int dm_status_active(void) {
  return cluster_domain_info[1].prm_status && cluster_domain_info[1].prm_status->active;
}

// Replaces the node's list but carries over the status byte of addresses already in it: with A up
// and B down, setting B, C, A gives B down, C zero, A up. A count of 0 empties the list.
void dm_status_set_addrs(uint16_t node, const uint32_t *addrs, uint32_t count) {
  dm_prm_status_t *s = cluster_domain_info[1].prm_status;
  if (!s || node == 0) return;
  // Node numbers are direct indexes: node 5 on an empty table creates slots 0 to 5.
  if (s->nodes.size() <= node) s->nodes.resize(node + 1u);
  // Built aside because the old list is still searched while the new one fills.
  std::vector<std::pair<uint32_t, uint8_t>> next;
  next.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t st = 0;
    for (const auto &[a, b] : s->nodes[node])
      if (a == addrs[i]) st = b;
    next.emplace_back(addrs[i], st);
  }
  s->nodes[node] = std::move(next);
}

void dm_status_forget(uint16_t node) {
  if (auto *v = dm_node(node)) v->clear();
}

// Returns -1 for an unknown node or address, 0 when the entry already had that state, 1 when it
// changed. The max keeps a 1 if a later duplicate of the address is unchanged.
int dm_status_set(uint16_t node, uint32_t addr, int up) {
  auto *v = dm_node(node);
  if (!v) return -1;
  int found = -1;
  for (auto &[a, st] : *v) {
    if (a != addr) continue;
    // Bits of the status byte other than DM_ADDR_UP survive.
    const uint8_t next = up ? static_cast<uint8_t>(st | DM_ADDR_UP) : static_cast<uint8_t>(st & ~DM_ADDR_UP);
    found = std::max(found, next != st ? 1 : 0);
    st = next;
  }
  return found;
}

// Counts real changes, so repeating the same call returns 0.
uint32_t dm_status_set_all(uint16_t node, int up) {
  auto *v = dm_node(node);
  uint32_t changed = 0;
  if (!v) return 0;
  for (auto &[a, st] : *v) {
    const uint8_t next = up ? static_cast<uint8_t>(st | DM_ADDR_UP) : static_cast<uint8_t>(st & ~DM_ADDR_UP);
    changed += next != st;
    st = next;
  }
  return changed;
}

uint32_t dm_status_count(uint16_t node) {
  auto *v = dm_node(node);
  return v ? static_cast<uint32_t>(v->size()) : 0;
}

// On -1 the two outputs are left untouched.
int dm_status_at(uint16_t node, uint32_t i, uint32_t *addr, uint8_t *status) {
  auto *v = dm_node(node);
  if (!v || i >= v->size()) return -1;
  *addr = (*v)[i].first;
  *status = (*v)[i].second;
  return 0;
}

void dm_status_free(void) {
  dm_status.nodes.clear();
  dm_status.active = 0;
  cluster_domain_info[1].prm_status = nullptr;
}

// The node-list maps and the preferred-node cache live in the command library; without it (the
// daemon core's own tests) no class has either.
void (*assign_nodes_to_nlms_hook)(cluster_domain_info_t *, kvq_resource_class_id_t) = nullptr;
void (*update_mnpd_pnc_with_new_pd_hook)(uint16_t) = nullptr;
void assign_nodes_to_nlms(cluster_domain_info_t *cdi, kvq_resource_class_id_t id) {
  if (assign_nodes_to_nlms_hook) assign_nodes_to_nlms_hook(cdi, id);
}
void update_mnpd_pnc_with_new_pd(uint16_t pd_index) {
  if (update_mnpd_pnc_with_new_pd_hook) update_mnpd_pnc_with_new_pd_hook(pd_index);
}
// A class's run-time state (handle records, maps) belongs to the command library; without it
// a class has none to hand over on a reload.
void (*move_class_runtime_hook)(rsrc_class_ctrl *, rsrc_class_ctrl *) = nullptr;
void kvqd_move_class_runtime(rsrc_class_ctrl *to, rsrc_class_ctrl *from) {
  if (move_class_runtime_hook) move_class_runtime_hook(to, from);
}
