/*
 * These tests check the metrics parsers on literal text and hand-built records, then check the
 * library against the running host. The host tests call the mt_ functions and compare the results
 * with the same /proc and /sys files, read directly and partly through the same parsers. A value
 * that moves while the test runs is read before and after the fetch, and the fetched value must
 * agree with those two reads. The host tests therefore need a mounted /proc and /sys and a
 * loopback interface named lo.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics_parse.h"
#include "vn/metrics.h"
#include "vn_test_root.h"

using namespace vn::metrics;

namespace {

// Reads to end of stream rather than by file size, since /proc files report a size of 0. A file
// that cannot be opened gives an empty string.
std::string read_all(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Owns one buffer per group and the pointer table the library takes. The pointers survive growth
// of bufs because moving an inner vector keeps its heap storage, but a copied Groups would still
// point into the source's buffers.
struct Groups {
  std::vector<std::vector<uint8_t>> bufs;
  mt_datagroups_t g{};
  Groups() {
    for (int i = 0; i < MT_NUM_GROUPS; ++i) {
      bufs.emplace_back(mt_get_datagroup_size(i));
      g[i] = bufs.back().data();
    }
  }
};

}  // namespace

// The valid mask tells a real zero from a missing key: "SwapTotal: 0 kB" sets its bit, while a
// dropped line leaves the bit clear and the value 0. 9223372036854775 kB fits in int64_t, but
// times 1024 it is about 9.44e18, above the limit of about 9.22e18.
TEST(MetricsParse, Meminfo) {
  struct {
    const char* text;
    uint32_t valid;
    int64_t total, freekb, swap, swapfree;
  } cases[] = {
      {"MemTotal:       16314912 kB\nMemFree:  1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", 0xf, 16314912, 1000, 0, 0},
      {"MemFree: 5 kB\nMemTotal: 9 kB", MT_V_TOTAL_RAM | MT_V_FREE_RAM, 9, 5, 0, 0},  // order free, no end
      {"MemTotal: x kB\nMemFree: 12 MB\nSwapTotal: 7\n", MT_V_TOTAL_SWAP, 0, 0, 7, 0},  // garbled ones dropped
      {"MemTotal: 99999999999999999999 kB\n", 0, 0, 0, 0, 0},                           // past 64 bits
      {"MemTotal: 9223372036854775 kB\n", 0, 0, 0, 0, 0},                               // bytes past 64 bits
      {"MemTotal: 1 kB\nMemTotal: 2 kB\n", MT_V_TOTAL_RAM, 1, 0, 0, 0},                 // first wins
      {"", 0, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    MemInfo m = parse_meminfo(c.text);
    EXPECT_EQ(m.valid, c.valid) << c.text;
    EXPECT_EQ(m.total_kb, c.total) << c.text;
    EXPECT_EQ(m.free_kb, c.freekb) << c.text;
    EXPECT_EQ(m.swap_total_kb, c.swap) << c.text;
    EXPECT_EQ(m.swap_free_kb, c.swapfree) << c.text;
  }
}

TEST(MetricsParse, StatUptimeLoadVmstat) {
  mt_cputimes_t t{};
  ASSERT_TRUE(parse_stat_cpu("intr 5\ncpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1\n", t));
  // Nice time counts as user time: 10 + 2.
  EXPECT_EQ(t.user, 12);
  EXPECT_EQ(t.kernel, 30 + 6 + 7 + 8);
  EXPECT_EQ(t.idle, 400);
  EXPECT_EQ(t.wait, 5);
  ASSERT_TRUE(parse_stat_cpu("cpu 1 2 3 4\n", t));  // an old kernel: no iowait
  EXPECT_EQ(t.wait, 0);
  // At least four numbers are required, and "cpu0" must not pass for the total line. In the last
  // case user plus nice is one past the int64_t maximum.
  for (const char* bad : {"cpu0 1 2 3 4 5\n", "cpu 1 2 3\n", "cpu 1 -2 3 4 5\n", "cpu 1 2 3 4 5x\n", "",
                          "cpu 9223372036854775807 1 1 1 1\n"})
    EXPECT_FALSE(parse_stat_cpu(bad, t)) << bad;

  int64_t up = -1;
  EXPECT_TRUE(parse_uptime("12345.67 999.00\n", up));
  EXPECT_EQ(up, 12345);
  EXPECT_TRUE(parse_uptime("3\n", up));
  EXPECT_EQ(up, 3);
  for (const char* bad : {"", "-1.0 2", "1.x 2", "abc"}) EXPECT_FALSE(parse_uptime(bad, up)) << bad;

  double l[3] = {};
  ASSERT_TRUE(parse_loadavg("0.52 1.25 2.00 1/300 4242\n", l));
  EXPECT_DOUBLE_EQ(l[0], 0.52);
  EXPECT_DOUBLE_EQ(l[2], 2.0);
  for (const char* bad : {"0.5 1.0", "x 1 2", "-1 0 0", ""}) EXPECT_FALSE(parse_loadavg(bad, l)) << bad;

  // A bad line costs only its own bit: "x" is no number and "4 5" has a field too many, yet the
  // other two keys stay valid.
  VmStat v = parse_vmstat("nr_free_pages 5\npgpgin 100\npgpgout 200\npswpin x\npswpout 4 5\n");
  EXPECT_EQ(v.valid, MT_V_PGPGIN | MT_V_PGPGOUT);
  EXPECT_EQ(v.pgpgin, 100);
  EXPECT_EQ(v.pgpgout, 200);

  int64_t c;
  EXPECT_TRUE(parse_counter("42\n", c));
  EXPECT_EQ(c, 42);
  // The last value is the uint64_t maximum, which does not fit the signed result.
  for (const char* bad : {"", "\n", "4 2\n", "-1\n", "18446744073709551615\n"}) EXPECT_FALSE(parse_counter(bad, c));
  for (const char* ok : {"eth7", "tr0", "lo", "enp0s3", "veth.1@x"}) EXPECT_TRUE(valid_ifname(ok)) << ok;
  // The long name has 16 characters; Linux allows 15 plus the terminating NUL.
  for (const char* bad : {"", ".", "..", "a/b", "0123456789abcdef", "a b"}) EXPECT_FALSE(valid_ifname(bad)) << bad;
}

TEST(MetricsParse, Utmp) {
  std::vector<struct utmp> recs(4);
  memset(recs.data(), 0, recs.size() * sizeof recs[0]);
  recs[0].ut_type = USER_PROCESS;
  strcpy(recs[0].ut_user, "alice");
  recs[1].ut_type = LOGIN_PROCESS;
  strcpy(recs[1].ut_user, "LOGIN");
  recs[2].ut_type = USER_PROCESS;  // a user process without a name does not count
  recs[3].ut_type = USER_PROCESS;
  strcpy(recs[3].ut_user, "bob");
  std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(recs.data()), recs.size() * sizeof recs[0]);
  // Starts at a wrong value so that the count must really be written.
  uint32_t n = 99;
  ASSERT_TRUE(count_utmp_users(all, n));
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(count_utmp_users(all.first(all.size() - 1), n));  // a torn last record
  EXPECT_TRUE(count_utmp_users({}, n));
  EXPECT_EQ(n, 0u);
}

// The groups as the library fetches them agree with the files read beside them.
TEST(Metrics, GroupsFromProc) {
  vn_test::RunRoot root("vn_metrics_");
  const std::string tmpl = root.path();
  ASSERT_FALSE(tmpl.empty());
  Groups g;
  for (int i = 0; i < MT_NUM_GROUPS; ++i) EXPECT_EQ(mt_get_datagroup(i, g.g), 0) << i;
  EXPECT_EQ(mt_datagroup_valid(MT_GROUP_MEMORY, g.g) & 0x1f, 0x1fu);
  EXPECT_TRUE(mt_datagroup_valid(MT_GROUP_CPU, g.g) & MT_V_CPUTIMES);
  EXPECT_EQ(mt_datagroup_valid(MT_GROUP_USERS, g.g), MT_V_USERS);
  EXPECT_EQ(mt_get_num_users(g.g), 0u);  // no utmp under the run root
  MemInfo m = parse_meminfo(read_all("/proc/meminfo"));
  // The library reports bytes and meminfo kilobytes: 16314912 kB is 16706469888 bytes.
  EXPECT_EQ(mt_get_total_ram(g.g), m.total_kb * 1024);
  EXPECT_EQ(mt_get_total_swap(g.g), m.swap_total_kb * 1024);
  EXPECT_EQ(mt_get_total_pages(g.g), m.total_kb * 1024 / sysconf(_SC_PAGESIZE));

  // The load averages equal /proc/loadavg read beside them (it moves every 5 s: read around).
  std::string before = read_all("/proc/loadavg");
  ASSERT_EQ(mt_get_datagroup(MT_GROUP_LOAD, g.g), 0);
  std::string after = read_all("/proc/loadavg");
  double b[3], a[3];
  ASSERT_TRUE(parse_loadavg(before, b));
  ASSERT_TRUE(parse_loadavg(after, a));
  double l1 = mt_get_load_avg_1(g.g), l15 = mt_get_load_avg_15(g.g);
  // Both averages must come from the same read, so a mix of old and new values fails.
  EXPECT_TRUE((l1 == b[0] && l15 == b[2]) || (l1 == a[0] && l15 == a[2]));

  // A utmp under the run root with one user.
  ASSERT_EQ(system((std::string("mkdir -p ") + tmpl + "/var/run").c_str()), 0);
  struct utmp u{};
  u.ut_type = USER_PROCESS;
  strcpy(u.ut_user, "carol");
  // The temporary stream closes at the end of this statement, so the record is on disk before the
  // fetch below.
  std::ofstream((std::string(tmpl) + "/var/run/utmp").c_str(), std::ios::binary)
      .write(reinterpret_cast<const char*>(&u), sizeof u);
  ASSERT_EQ(mt_get_datagroup(MT_GROUP_USERS, g.g), 0);
  EXPECT_EQ(mt_get_num_users(g.g), 1u);

  // Unfetched or bad groups give nothing.
  mt_datagroups_t none{};
  EXPECT_EQ(mt_get_total_ram(none), 0);
  EXPECT_EQ(mt_datagroup_valid(7, g.g), 0u);
  EXPECT_EQ(mt_get_datagroup(4, g.g), -1);
  EXPECT_EQ(mt_get_datagroup_size(4), 0u);
  ASSERT_TRUE(root.remove());
}

TEST(Metrics, NetworkDevices) {
  int n = 0;
  ASSERT_EQ(mt_get_num_nddstats(&n), 0);
  ASSERT_GE(n, 1);
  // A capacity below the count still gives the count, and fills only what fits.
  std::vector<uint8_t> one(mt_get_nddstat_size());
  int total = 0;
  ASSERT_EQ(mt_get_nddstats(one.data(), 1, &total), 0);
  EXPECT_EQ(total, n);
  // Five spare records leave room for interfaces that appear after the count was taken.
  std::vector<uint8_t> buf(mt_get_nddstat_size() * (n + 5));
  ASSERT_EQ(mt_get_nddstats(buf.data(), n + 5, &total), 0);
  bool lo = false;
  for (int i = 0; i < total; ++i) {
    if (strcmp(mt_get_nddstat_name(buf.data(), i), "lo") != 0) continue;
    lo = true;
    uint64_t h = mt_get_nddstat_handle(buf.data(), i);
    EXPECT_EQ(h, if_nametoindex("lo"));
    std::vector<uint8_t> e(mt_get_nddstat_size());
    int64_t before = std::stoll(read_all("/sys/class/net/lo/statistics/rx_bytes"));
    ASSERT_EQ(mt_get_nddstat(e.data(), h), 0);
    int64_t after = std::stoll(read_all("/sys/class/net/lo/statistics/rx_bytes"));
    EXPECT_GE(mt_get_nddstat_ibytes(e.data()), before);
    EXPECT_LE(mt_get_nddstat_ibytes(e.data()), after);
  }
  // Without this check a missing lo would skip the loop's comparisons and still pass.
  EXPECT_TRUE(lo);
  std::vector<uint8_t> e(mt_get_nddstat_size());
  // Interface indexes start at 1, so 0 is an invalid argument, while a well-formed but unused
  // index is a missing device.
  EXPECT_EQ(mt_get_nddstat(e.data(), 0), EINVAL);
  EXPECT_EQ(mt_get_nddstat(e.data(), 0x7ffffff0), ENODEV);
}
