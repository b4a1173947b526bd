// The domain tables and the command library's hooks (kvqd_domain.h).
#include <cstring>

#include "kvqd_domain.h"

int pci_reserved_udp_soc = -1;

cluster_domain_info_t cluster_domain_info[3];
uint16_t node_number_DD;
uint16_t hop_count_SR;
uint16_t active_dfl;
unsigned char cur_group_state[256];

void init_cluster_domain_info(void) {
  static const uint32_t masks[3] = {0, 0x10000000, 0x20000000};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memset(&cluster_domain_info[i], 0, sizeof cluster_domain_info[i]);
    cluster_domain_info[i].mode = i;
    cluster_domain_info[i].mask = masks[i];
  }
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
