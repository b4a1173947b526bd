// The raw group transport under the peer layer, as the rig benchmarks use it for their anchor:
// a process in a rig node joins one group and sees what the node's echo sends back.
#ifndef VN_RIG_CPG_H
#define VN_RIG_CPG_H

#include <corosync/cpg.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vn_rig {

// The benchmarks' group; the echo ("prmecho raw") joins it too.
inline constexpr char kRawGroup[] = "vnbench:raw";

// Joins kRawGroup with `deliver` as the delivery callback; the handle and this member's node
// id come back. False when the group service cannot be reached or joined.
// `confchg`, when given, hears every configuration change of the group (members left and
// joined with their node ids).
inline bool join_raw_group(cpg_deliver_fn_t deliver, cpg_handle_t* handle, uint32_t* self,
                           cpg_confchg_fn_t confchg = nullptr) {
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = deliver;
  model.cpg_confchg_fn = confchg;
  if (cpg_model_initialize(handle, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model), nullptr) != CS_OK)
    return false;
  cpg_local_get(*handle, self);
  cpg_name g{};
  const std::string n = kRawGroup;
  g.length = static_cast<uint32_t>(n.size());
  std::memcpy(g.value, n.data(), n.size());
  return cpg_join(*handle, &g) == CS_OK;
}

}  // namespace vn_rig

#endif
