// internal_cfg as a file may hold anything: the values read stay in their ranges and the
// mark file's reader takes the same bytes.
#include <cstdint>
#include <string_view>

#include "../common/files.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzzfiles::make_private_root("domainrm_cfg");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  domainrm::InternalCfg c;
  domainrm::readInternalCfgText(c, text, nullptr);
  if (c.propagationFanoutDivider <= 0 || c.propagationMinNodesRemoteProp < 0) __builtin_trap();
  if (c.crit_rsrc_prot_gpvs_resp_time_sec > domainrm::kMaxResponsivenessSec ||
      c.no_crit_rsrc_prot_gpvs_resp_time_sec > domainrm::kMaxResponsivenessSec)
    __builtin_trap();
  const std::string mark = root + "/mark";
  if (vn::write_file_atomic(mark, std::string(text)) == 0) domainrm::markfileExitThresholdExceeded(mark, 1700000000, nullptr);
  return 0;
}
