#include "host_metrics.h"

#include <cstdlib>
#include <cstring>

namespace machrm {

#define NA(name, type, var) {name, type, var, false, 0}
const HostDynAttr hostDynAttrs[kHostDynAttrs] = {
    {"ConfigChanged", VN_UINT32, KVQ_STATE, true, 0},
    NA("ProcRunQueue", VN_FLOAT64, KVQ_QUANTITY),
    NA("ProcSwapQueue", VN_FLOAT64, KVQ_QUANTITY),
    {"TotalPgSpSize", VN_INT64, KVQ_QUANTITY, true, 0x1},
    {"TotalPgSpFree", VN_INT64, KVQ_QUANTITY, true, 0x1},
    {"PctTotalPgSpUsed", VN_FLOAT64, KVQ_QUANTITY, true, 0x1},
    {"PctTotalPgSpFree", VN_FLOAT64, KVQ_QUANTITY, true, 0x1},
    {"PctTotalTimeIdle", VN_FLOAT64, KVQ_QUANTITY, true, 0x2},
    {"PctTotalTimeWait", VN_FLOAT64, KVQ_QUANTITY, true, 0x2},
    {"PctTotalTimeUser", VN_FLOAT64, KVQ_QUANTITY, true, 0x2},
    {"PctTotalTimeKernel", VN_FLOAT64, KVQ_QUANTITY, true, 0x2},
    {"PctRealMemFree", VN_INT64, KVQ_QUANTITY, true, 0x1},
    NA("PctRealMemPinned", VN_INT64, KVQ_QUANTITY),
    {"RealMemFramesFree", VN_INT64, KVQ_QUANTITY, false, 0x1},
    {"VMPgInRate", VN_INT64, KVQ_COUNTER, true, 0x2},
    {"VMPgOutRate", VN_INT64, KVQ_COUNTER, true, 0x2},
    NA("VMPgFaultRate", VN_INT64, KVQ_COUNTER),
    {"VMPgSpInRate", VN_INT64, KVQ_COUNTER, true, 0x2},
    {"VMPgSpOutRate", VN_INT64, KVQ_COUNTER, true, 0x2},
    NA("KMemReqMbufRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqSockRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqProtcbRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqOtherIPRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqMblkRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqStreamsRate", VN_INT64, KVQ_COUNTER),
    NA("KMemReqOtherRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailMbufRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailSockRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailProtcbRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailOtherIPRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailMblkRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailStreamsRate", VN_INT64, KVQ_COUNTER),
    NA("KMemFailOtherRate", VN_INT64, KVQ_COUNTER),
    NA("KMemNumMbuf", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumSock", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumProtcb", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumOtherIP", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumMblk", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumStreams", VN_INT64, KVQ_QUANTITY),
    NA("KMemNumOther", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeMbuf", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeSock", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeProtcb", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeOtherIP", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeMblk", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeStreams", VN_INT64, KVQ_QUANTITY),
    NA("KMemSizeOther", VN_INT64, KVQ_QUANTITY),
    NA("VMActivePageCount", VN_INT64, KVQ_QUANTITY),
    NA("PctRealMemActive", VN_INT64, KVQ_QUANTITY),
    {"LoadAverage", VN_FLOAT64_ARRAY, KVQ_STATE, true, 0x8},
    {"NumUsers", VN_UINT32, KVQ_QUANTITY, true, 0x4},
    {"UpTime", VN_INT64, KVQ_QUANTITY, true, 0x1},
    {"ActiveMgtScopes", VN_UINT32, KVQ_STATE, true, 0},
};
#undef NA

bool hostDynDefined(int id, uint32_t variety) {
  if (id < 0 || id >= kHostDynAttrs || variety < 1 || variety > 5) return false;
  return hostDynAttrs[id].allVarieties || variety != 2;
}

uint32_t activeMgtScopes(uint32_t mode) { return 1 + ((mode & 1) ? 2 : 0) + ((mode & 2) ? 4 : 0); }

void CpuShares::compute(const mt_cputimes_t& now, double out[4]) {
  const int64_t cur[4] = {now.idle, now.user, now.kernel, now.wait};
  int64_t d[4];
  {
    std::lock_guard<std::mutex> g(m_);
    for (int i = 0; i < 4; ++i) {
      d[i] = cur[i] > prev_[i] ? cur[i] - prev_[i] : 0;
      prev_[i] = cur[i];
    }
  }
  double total = double(d[0]) + double(d[1]) + double(d[2]) + double(d[3]);
  if (total == 0) {
    out[0] = 100;
    out[1] = out[2] = out[3] = 0;
    return;
  }
  double user = double(d[1]) * 100 / total, kernel = double(d[2]) * 100 / total, wait = double(d[3]) * 100 / total;
  double idle = 100 - user - kernel - wait;
  out[0] = idle < 0 ? 0 : idle;
  out[1] = wait;
  out[2] = user;
  out[3] = kernel;
}

namespace {

// The group buffers of one report, fetched on first need.
struct Fetch {
  std::vector<uint8_t> bufs[MT_NUM_GROUPS];
  mt_datagroups_t g{};
  bool tried[MT_NUM_GROUPS] = {};
  uint32_t valid[MT_NUM_GROUPS] = {};

  bool need(uint16_t groups) {
    for (int n = 0; n < MT_NUM_GROUPS; ++n) {
      if (!(groups & (1u << n))) continue;
      if (!tried[n]) {
        tried[n] = true;
        bufs[n].assign(2 * mt_get_datagroup_size(n), 0);  // twice the size, as the library asks
        g[n] = bufs[n].data();
        if (mt_get_datagroup(n, g) == 0) valid[n] = mt_datagroup_valid(n, g);
      }
      if (!valid[n]) return false;
    }
    return true;
  }
  bool has(int n, uint32_t bits) const { return (valid[n] & bits) == bits; }
};

}  // namespace

std::vector<DynValue> hostReport(const int32_t* ids, uint32_t n, const uint64_t& monitored, HostReportState& st) {
  std::vector<DynValue> out;
  uint64_t seen = 0;
  Fetch f;
  double shares[4];
  bool sharesDone = false;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = ids[i];
    if (id < 0 || id >= kHostDynAttrs) continue;
    uint64_t bit = uint64_t(1) << id;
    if ((seen & bit) || !(monitored & bit)) continue;
    seen |= bit;
    const HostDynAttr& a = hostDynAttrs[id];
    if (!hostDynDefined(id, st.variety)) continue;
    if (a.groups && !f.need(a.groups)) continue;
    DynValue v;
    v.id = id;
    v.type = a.type;
    bool ok = true;
    switch (id) {
      case 0:
        v.val.val_uint32 = st.configChanged ? *st.configChanged : 0;
        if (st.configChanged) *st.configChanged = 0;
        break;
      case 3: ok = f.has(0, MT_V_TOTAL_SWAP); v.val.val_int64 = mt_get_total_swap(f.g); break;
      case 4: ok = f.has(0, MT_V_FREE_SWAP); v.val.val_int64 = mt_get_free_swap(f.g); break;
      case 5:
      case 6: {
        ok = f.has(0, MT_V_TOTAL_SWAP | MT_V_FREE_SWAP);
        int64_t total = mt_get_total_swap(f.g), fr = mt_get_free_swap(f.g);
        double used = total ? double(total - fr) * 100 / double(total) : 0;
        v.val.val_float64 = id == 5 ? used : (total ? 100 - used : 0);
        break;
      }
      case 7: case 8: case 9: case 10:
        ok = f.has(1, MT_V_CPUTIMES);
        if (ok && !sharesDone) {
          mt_cputimes_t t;
          mt_get_total_cputimes(f.g, &t);
          if (st.shares) st.shares->compute(t, shares);
          else ok = false;
          sharesDone = true;
        }
        if (ok) v.val.val_float64 = shares[id - 7];
        break;
      case 11: {
        ok = f.has(0, MT_V_TOTAL_RAM | MT_V_FREE_RAM);
        int64_t total = mt_get_total_pages(f.g);
        v.val.val_int64 = total ? mt_get_free_pages(f.g) * 100 / total : 0;
        break;
      }
      case 14: ok = f.has(1, MT_V_PGPGIN); v.val.val_int64 = mt_get_pagein_count(f.g); break;
      case 15: ok = f.has(1, MT_V_PGPGOUT); v.val.val_int64 = mt_get_pageout_count(f.g); break;
      case 17: ok = f.has(1, MT_V_PSWPIN); v.val.val_int64 = mt_get_pgsp_pagein_count(f.g); break;
      case 18: ok = f.has(1, MT_V_PSWPOUT); v.val.val_int64 = mt_get_pgsp_pageout_count(f.g); break;
      case kLoadAverageId:
        ok = f.has(3, MT_V_LOAD);
        v.arr = {mt_get_load_avg_1(f.g), mt_get_load_avg_5(f.g), mt_get_load_avg_15(f.g)};
        break;
      case 50: ok = f.has(2, MT_V_USERS); v.val.val_uint32 = mt_get_num_users(f.g); break;
      case 51: ok = f.has(0, MT_V_UPTIME); v.val.val_int64 = mt_get_uptime(f.g); break;
      case kActiveMgtScopesId: v.val.val_uint32 = activeMgtScopes(st.brokerMode); break;
      default: ok = false;  // not available on this platform
    }
    if (ok) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace machrm
