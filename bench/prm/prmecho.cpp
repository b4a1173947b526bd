// The far side of the peer-messaging benchmark, in a rig node: "prmecho prm" answers through
// libvn_prm, "prmecho raw" over the bare CPG group "vnbench:raw".
#include <corosync/cpg.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "echo.h"
#include "vn/prm.h"

namespace {

EchoRule rule;
cpg_handle_t raw = 0;
unsigned int self = 0;

void prm_cb(uint32_t token, void* tag, int status, int reason, int n) {
  if (status != PRM_STATUS_DELIVERED && reason != PRM_RSN_FINAL) PrmGiveUp(token, tag, status, reason, n, 1);
}

void raw_deliver(cpg_handle_t h, const cpg_name*, uint32_t nodeid, uint32_t, void* msg, size_t len) {
  if (nodeid == self) return;
  auto a = rule.answer({static_cast<const uint8_t*>(msg), len});
  if (a.empty()) return;
  iovec iov{const_cast<uint8_t*>(a.data()), a.size()};
  while (cpg_mcast_joined(h, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) usleep(100);
}

int run_raw() {
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = raw_deliver;
  if (cpg_model_initialize(&raw, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model), nullptr) != CS_OK) return 1;
  cpg_local_get(raw, &self);
  cpg_name g{};
  std::string n = "vnbench:raw";
  g.length = static_cast<uint32_t>(n.size());
  std::memcpy(g.value, n.data(), n.size());
  if (cpg_join(raw, &g) != CS_OK) return 1;
  while (cpg_dispatch(raw, CS_DISPATCH_BLOCKING) == CS_OK) {
  }
  return 0;
}

int run_prm() {
  int fd = -1;
  if (PrmSRCInit("kvq", prm_cb, &fd, 0, 1) != 0) return 1;
  std::vector<uint8_t> buf(PRM_MAX_PACKET);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    PrmRetry();
    while (true) {
      uint32_t src = 0, len = static_cast<uint32_t>(buf.size());
      int r = PrmRecvFrom(&src, buf.data(), &len, nullptr);
      if (r == -2) break;
      if (r == -3) continue;
      if (r != 0) return 1;
      auto a = rule.answer({buf.data(), len});
      if (a.empty()) continue;
      PrmPiece pc{a.data(), static_cast<uint32_t>(a.size())};
      PrmSendMsg(src, &pc, 1, nullptr, 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "raw") return run_raw();
  if (mode == "prm") return run_prm();
  std::fprintf(stderr, "usage: prmecho prm|raw\n");
  return 2;
}
