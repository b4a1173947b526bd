// The host resource's dynamic attributes (performance metrics) as plain values: which
// attribute comes from which metrics call, the processor shares between two reports, and the
// management scopes. The resource object reports what these produce.
#ifndef MACHRM_HOST_METRICS_H
#define MACHRM_HOST_METRICS_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "vn/cu_types.h"
#include "vn/metrics.h"

namespace machrm {

constexpr int kHostDynAttrs = 53;
constexpr int kConfigChangedId = 0;
constexpr int kProcRunQueueId = 1;
constexpr int kPctTotalTimeIdle = 7;
constexpr int kLoadAverageId = 49;
constexpr int kActiveMgtScopesId = 52;

// Variable types of dynamic attributes.
enum { KVQ_COUNTER = 0, KVQ_QUANTITY = 1, KVQ_STATE = 2, KVQ_QUANTUM = 3 };

struct HostDynAttr {
  const char* name;
  vn_data_type_t type;
  int varType;
  bool allVarieties;  // varieties 1 to 5; else 1, 3, 4, 5 (not on the host resource)
  uint16_t groups;    // bit g: data group g is needed
};
extern const HostDynAttr hostDynAttrs[kHostDynAttrs];

// Whether the attribute exists for a resource of `variety`.
bool hostDynDefined(int id, uint32_t variety);

// One value of a report; `arr` holds the three load averages.
struct DynValue {
  int32_t id = 0;
  vn_data_type_t type = VN_UNKNOWN;
  vn_value_t val{};
  std::vector<double> arr;
};

// The processor shares of the host resource and the counters of the previous report. Reports
// come from the callback threads and the monitor's thread at once: one lock guards both.
class CpuShares {
 public:
  // Shares idle, wait, user, kernel from the new counters; the deltas to the previous ones.
  void compute(const mt_cputimes_t& now, double out[4]);

 private:
  std::mutex m_;
  int64_t prev_[4] = {0, 0, 0, 0};  // idle, user, kernel, wait
};

// What a report needs besides the metrics library.
struct HostReportState {
  uint32_t variety = 2;
  uint32_t brokerMode = 0;       // low four bits as the broker last reported them
  uint32_t* configChanged = nullptr;  // reported, then reset to 0
  CpuShares* shares = nullptr;
};

uint32_t activeMgtScopes(uint32_t brokerMode);

// The values of the monitored ones among `ids` (each once, in order). Data groups are fetched
// as the first attribute needing each comes; a group that cannot be fetched, or whose file
// did not hold the value, gives its attributes no value.
std::vector<DynValue> hostReport(const int32_t* ids, uint32_t n, const uint64_t& monitored, HostReportState& st);

}  // namespace machrm

#endif
