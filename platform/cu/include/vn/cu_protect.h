/* Protection of critical resources: what a node does when it must stop its critical resources
 * at once because another part of the domain may take them over. */
#ifndef VN_CU_PROTECT_H
#define VN_CU_PROTECT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Carries out a protection method: 1 and 3 reboot the machine, 2 and 4 halt it, 6 kills the
 * node's corosync (its pid file "/var/run/corosync.pid") so that the node is recycled through
 * offline and online; 0, 5, 7 and any other value do nothing. With VN_ROOT set nothing halts
 * or reboots: the call appends "METHOD SECONDS.MILLIS\n" (the wall clock) to
 * "/var/vn/run/protect.log" of the run root and does only method 6's kill.
 * Returns 0, or -1 with errno set when the record, the kill or the reboot failed. */
int cu_protect_crit_rsrc_1(int method);

#ifdef __cplusplus
}
#endif

#endif
