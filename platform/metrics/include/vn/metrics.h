/* libvn_metrics: operating-system metrics of the host, read from /proc, /sys/class/net and
 * utmp ("/var/run/utmp" under the run root).
 *
 * Values come in four data groups, each fetched as a whole into a caller's buffer of
 * mt_get_datagroup_size bytes; the mt_get_ value calls take the array of the four group
 * buffers (indexed by group number) and read the group that holds their value:
 *   group 0 (MT_GROUP_MEMORY)  /proc/meminfo and /proc/uptime
 *   group 1 (MT_GROUP_CPU)     /proc/stat (the "cpu" line) and /proc/vmstat
 *   group 2 (MT_GROUP_USERS)   utmp
 *   group 3 (MT_GROUP_LOAD)    /proc/loadavg
 * Units: memory and paging space in bytes; pages in pages of sysconf(_SC_PAGESIZE); processor
 * times in clock ticks (sysconf(_SC_CLK_TCK)) since boot; page-in and page-out counts as the
 * kernel's pgpgin/pgpgout (KiB moved), paging-space counts as pswpin/pswpout (pages); up time
 * in whole seconds; load averages as the kernel prints them; users as the USER_PROCESS
 * entries of utmp. Network-device counters are the kernel's cumulative ones of
 * /sys/class/net/<dev>/statistics (bytes, packets, errors, drops).
 *
 * A file that cannot be read makes mt_get_datagroup fail (-1, errno); a garbled one is read as
 * far as it goes: mt_datagroup_valid tells which values it held. A value that was not found
 * reads as 0, and so does a device counter the kernel does not give. */
#ifndef VN_METRICS_H
#define VN_METRICS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MT_GROUP_MEMORY = 0, MT_GROUP_CPU = 1, MT_GROUP_USERS = 2, MT_GROUP_LOAD = 3, MT_NUM_GROUPS = 4 };

/* Bits of mt_datagroup_valid: which values a fetched group holds. */
#define MT_V_TOTAL_RAM 0x0001u
#define MT_V_FREE_RAM 0x0002u
#define MT_V_TOTAL_SWAP 0x0004u
#define MT_V_FREE_SWAP 0x0008u
#define MT_V_UPTIME 0x0010u
#define MT_V_CPUTIMES 0x0020u
#define MT_V_PGPGIN 0x0040u
#define MT_V_PGPGOUT 0x0080u
#define MT_V_PSWPIN 0x0100u
#define MT_V_PSWPOUT 0x0200u
#define MT_V_USERS 0x0400u
#define MT_V_LOAD 0x0800u

typedef struct mt_cputimes {
  int64_t idle;
  int64_t user;   /* user and nice */
  int64_t kernel; /* system, irq, softirq and steal */
  int64_t wait;   /* iowait */
} mt_cputimes_t;

typedef void *mt_datagroups_t[MT_NUM_GROUPS];

int mt_init(void);
void mt_term(void);

size_t mt_get_datagroup_size(int group);
/* Fills groups[group]; -1 with errno when the group number is bad, the buffer missing or a
 * source file unreadable (EINVAL, EIO or the open's errno). */
int mt_get_datagroup(int group, mt_datagroups_t groups);
/* The MT_V_ bits of the values the fetched group holds; 0 for an unfetched or bad group. */
uint32_t mt_datagroup_valid(int group, mt_datagroups_t groups);

int64_t mt_get_total_ram(mt_datagroups_t g);
int64_t mt_get_total_swap(mt_datagroups_t g);
int64_t mt_get_free_swap(mt_datagroups_t g);
int64_t mt_get_total_pages(mt_datagroups_t g);
int64_t mt_get_free_pages(mt_datagroups_t g);
int64_t mt_get_uptime(mt_datagroups_t g);
int64_t mt_get_pagein_count(mt_datagroups_t g);
int64_t mt_get_pageout_count(mt_datagroups_t g);
int64_t mt_get_pgsp_pagein_count(mt_datagroups_t g);
int64_t mt_get_pgsp_pageout_count(mt_datagroups_t g);
void mt_get_total_cputimes(mt_datagroups_t g, mt_cputimes_t *out);
uint32_t mt_get_num_users(mt_datagroups_t g);
double mt_get_load_avg_1(mt_datagroups_t g);
double mt_get_load_avg_5(mt_datagroups_t g);
double mt_get_load_avg_15(mt_datagroups_t g);

/* Network devices. An entry names one device of /sys/class/net; its handle is the device's
 * interface index (never 0). */
int mt_get_num_nddstats(int *count);
size_t mt_get_nddstat_size(void);
/* Fills up to `capacity` entries; *count receives how many devices exist. 0 or an errno. */
int mt_get_nddstats(void *buf, int capacity, int *count);
const char *mt_get_nddstat_name(const void *buf, int index);
uint64_t mt_get_nddstat_handle(const void *buf, int index);
/* One entry for the device whose interface index is `handle`; 0, ENODEV when it is gone. */
int mt_get_nddstat(void *entry, uint64_t handle);
int64_t mt_get_nddstat_ierrors(const void *entry);
int64_t mt_get_nddstat_ipackets_drop(const void *entry);
int64_t mt_get_nddstat_opackets_drop(const void *entry);
int64_t mt_get_nddstat_oerrors(const void *entry);
int64_t mt_get_nddstat_xmitque_ovf(const void *entry);
int64_t mt_get_nddstat_ibytes(const void *entry);
int64_t mt_get_nddstat_ipackets(const void *entry);
int64_t mt_get_nddstat_obytes(const void *entry);
int64_t mt_get_nddstat_opackets(const void *entry);

#ifdef __cplusplus
}
#endif

#endif
