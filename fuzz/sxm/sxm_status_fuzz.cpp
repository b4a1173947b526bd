// Status records as the controller's clients read them (the domain daemon's subsystem control):
// names, states and the process ids the status texts give, from any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vn/sxm.h"
#include "vn/sxm_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vn::sxm;
  std::span<const uint8_t> b(data, size);
  const std::vector<SubsysStatus> got = read_status_record(b);
  if (size < SXM_HDR_LEN ? !got.empty() : got.size() > (size - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN) std::abort();
  std::string again(SXM_HDR_LEN, '\0');
  for (const SubsysStatus& s : got) {
    if (s.name.size() >= SXM_STE_LABEL_LEN || s.name.find(' ') != std::string::npos) std::abort();
    if (s.pid < 0 || s.pid > 999999999) std::abort();
    const bool withPid = s.status == SXM_ST_ACTIVE || (s.status >= 3 && s.status <= 6);
    if (!withPid && s.pid != 0) std::abort();
    again += make_status_entry(SXM_OBJ_SUBSYS, s.status, status_text("-", s.pid, s.status), s.name);
  }
  // What was read, written as the master writes it, reads back the same.
  const std::vector<SubsysStatus> back =
      read_status_record({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
  if (back.size() != got.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i)
    if (back[i].name != got[i].name || back[i].status != got[i].status || back[i].pid != got[i].pid) std::abort();
  pid_of_status_text({reinterpret_cast<const char*>(data), size});
  return 0;
}
