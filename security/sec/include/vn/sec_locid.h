/* This host's identities: the names and addresses under which other hosts know it.
 *
 * The list holds, in this order and without repeats (names compared without case):
 *   - the name gethostname gives (type 1);
 *   - its canonical name from name resolution, when that differs (type 1);
 *   - with SEC_LOCID_ADDRS, every IPv4 and IPv6 address of every interface that getifaddrs
 *     lists, as numeric text (type 2), loopback included ("127.0.0.1", "::1"): a peer on this
 *     host may name it by them. IPv6 link-local addresses are left out: without their scope
 *     they name no one host.
 * The name "localhost" is not added (it is there only when gethostname says so).
 * Results: 0, 4 bad argument, 6 no memory, 10 no host name or interfaces to query. */
#ifndef VN_SEC_LOCID_H
#define VN_SEC_LOCID_H

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_LOCID_HOSTNAME 1
#define SEC_LOCID_IPADDR 2
#define SEC_LOCID_ADDRS 2 /* flag: list the addresses too */

typedef struct sec_locid_s {
  int sls_type;   /* SEC_LOCID_HOSTNAME or SEC_LOCID_IPADDR */
  int sls_family; /* AF_INET or AF_INET6 for an address; 0 for a name */
  char *sls_name;
  struct sec_locid_s *sls_next;
} sec_locid_desc, *sec_locid_t;

int sec_get_locid_list(sec_locid_t *list, int flags);
void sec_release_locid_list(sec_locid_t list);

#ifdef __cplusplus
}
#endif

#endif
