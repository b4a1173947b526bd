// The parsers of the metrics layer: each takes the bytes of one file as read (bounded by the
// read) and gives what it could find; nothing outside these reads the files' text.
#ifndef VN_METRICS_PARSE_H
#define VN_METRICS_PARSE_H

#include <cstdint>
#include <span>
#include <string_view>

#include "vn/metrics.h"

namespace vn::metrics {

struct MemInfo {
  uint32_t valid = 0;  // MT_V_TOTAL_RAM, MT_V_FREE_RAM, MT_V_TOTAL_SWAP, MT_V_FREE_SWAP
  int64_t total_kb = 0, free_kb = 0, swap_total_kb = 0, swap_free_kb = 0;
};
struct VmStat {
  uint32_t valid = 0;  // MT_V_PGPGIN, MT_V_PGPGOUT, MT_V_PSWPIN, MT_V_PSWPOUT
  int64_t pgpgin = 0, pgpgout = 0, pswpin = 0, pswpout = 0;
};

// "/proc/meminfo": lines "Key:  value kB".
MemInfo parse_meminfo(std::string_view text);
// "/proc/uptime": the first number, in whole seconds.
bool parse_uptime(std::string_view text, int64_t& seconds);
// "/proc/stat": the line "cpu  user nice system idle iowait irq softirq steal ...".
bool parse_stat_cpu(std::string_view text, mt_cputimes_t& out);
// "/proc/vmstat": lines "key value".
VmStat parse_vmstat(std::string_view text);
// "/proc/loadavg": the first three numbers.
bool parse_loadavg(std::string_view text, double out[3]);
// utmp records: the USER_PROCESS entries with a user name. False when the bytes are not a
// whole number of records.
bool count_utmp_users(std::span<const uint8_t> bytes, uint32_t& users);
// A sysfs counter file: one unsigned decimal number and a line end.
bool parse_counter(std::string_view text, int64_t& value);
// A name from /sys/class/net that may be put into a path.
bool valid_ifname(std::string_view name);

}  // namespace vn::metrics

#endif
