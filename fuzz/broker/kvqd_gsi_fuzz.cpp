// The peer group's notifications: member lists and the group's state value come from other
// brokers through group services. Each input is one notification (its kind, two member lists,
// the state value) fed to a broker of a four-node peer domain; the state texts the long status
// shows must end inside their fields and the peer count must stay within the table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_gsi.h"
#include "kvqd_peer.h"
#include "kvqd_utils_node.h"
#include "vn/di.h"

namespace {

std::string root;

void setup() {
  char tmpl[] = "/tmp/vn-gsi-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  root = tmpl;
  setenv("VN_ROOT", root.c_str(), 1);
  std::atexit([] { std::system(("rm -rf '" + root + "'").c_str()); });
  init_cluster_domain_info();
  std::strcpy(cluster_id, "Dom");
  node_ID = 0x101;
  node_number_SR = 1;
  std::system(("mkdir -p " + root + "/var/vn/Dom/cfg").c_str());
  vn::di::Table t;
  t.type = vn::di::kPeerNodes;
  for (uint16_t n = 1; n <= 4; ++n) {
    vn::di::OwnedEntry e;
    e.node_id = 0x100 + n;
    e.node_number = n;
    e.names = {std::string("n").append(std::to_string(n))};
    t.add(e);
  }
  if (vn::di::write_table_file(root + "/var/vn/Dom/cfg/vnkvq.srcntbl", t) != 0) std::abort();
  kvqd_flags = KVQD_F_SR;
  dcfg_init_sr_domain();
  if (!(kvqd_flags & KVQD_F_SR)) std::abort();
}

struct Cursor {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::vector<gp_vs_provider_t> list() {
    std::vector<gp_vs_provider_t> v(byte() % 8);
    for (auto &e : v) {
      e.gs_node_number = static_cast<uint16_t>(byte() % 8);
      e.gs_instance_number = static_cast<uint16_t>(byte() % 2 ? 16 : byte());
    }
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  gsi_reset();
  gsi_test_set_token(3);
  for (uint16_t n = 1; n <= 4; ++n) node_entry(domain_entry(0), n)->flags = 0;
  cluster_domain_info[0].nodes_up = 0;

  Cursor c{data, size};
  const uint8_t kind = c.byte();
  const bool member = kind & 0x80;
  std::vector<gp_vs_provider_t> cur = c.list(), chg = c.list();
  std::vector<uint32_t> reasons(c.byte() % 8, 1);
  std::vector<uint8_t> state(c.p, c.p + c.n);
  if (member) {
    // Joined first, so that the notification meets a member.
    std::vector<gp_vs_provider_t> me = {{16, 1}}, all = {{16, 1}, {16, 2}, {16, 3}};
    gp_vs_approved_notification_t j{};
    j.gs_header = {GP_VS_APPROVED_NOTIFICATION, 3};
    j.gs_proposal.gs_protocol_type = GP_VS_JOIN;
    j.gs_proposal.gs_current_providers = {3, all.data()};
    j.gs_proposal.gs_changing_providers = {1, me.data()};
    gsi_approve_cb(&j);
  }
  gp_vs_n_phase_notification_t n{};
  n.gs_header = {static_cast<uint32_t>(GP_VS_N_PHASE_NOTIFICATION + (kind >> 3) % 4), (kind & 0x40) ? 4 : 3};
  gp_vs_proposal_t &p = n.gs_proposal;
  p.gs_protocol_type = kind % 8;
  p.gs_proposed_by = (kind & 0x20) ? 0xffffffffu : 0x20010u;
  p.gs_current_providers = {static_cast<uint32_t>(cur.size()), cur.data()};
  p.gs_changing_providers = {static_cast<uint32_t>(chg.size()), chg.data()};
  p.gs_leave_code_count = static_cast<uint32_t>(reasons.size());
  p.gs_leave_codes = reasons.data();
  p.gs_current_state_value = {static_cast<uint32_t>(state.size()), state.empty() ? nullptr : state.data()};
  switch (n.gs_header.gs_notification_type) {
    case GP_VS_N_PHASE_NOTIFICATION: gsi_nphase_cb(&n); break;
    case GP_VS_APPROVED_NOTIFICATION: gsi_approve_cb(&n); break;
    case GP_VS_REJECTED_NOTIFICATION: gsi_reject_cb(&n); break;
    default: {
      gp_vs_announcement_notification_t a{};
      a.gs_header = {GP_VS_ANNOUNCEMENT_NOTIFICATION, n.gs_header.gs_token};
      a.gs_summary_code = kind & 0x10 ? GP_VS_PROVIDER_IS_SLOW : GP_VS_PROVIDER_NOT_RESPONDING;
      // Never the local broker itself: that ends the daemon on purpose.
      std::vector<gp_vs_provider_t> others;
      for (auto &e : chg)
        if (e.gs_node_number != 1) others.push_back(e);
      a.gs_providers = {static_cast<uint32_t>(others.size()), others.data()};
      gsi_announce_cb(&a);
    }
  }
  char pinst[6], cdb[33];
  gsi_group_state_texts(pinst, cdb);
  if (strnlen(pinst, sizeof pinst) > 5 || strnlen(cdb, sizeof cdb) > 32) std::abort();
  if (cur_group_state_length > sizeof cur_group_state) std::abort();
  if (cluster_domain_info[0].nodes_up > 3) std::abort();
  return 0;
}
