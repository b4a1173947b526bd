/* The client half of host-based authentication version two, for the mechanism plug-in and the
 * services that take its context blocks: each call is one request to the authentication
 * daemon of this run root, over a socket bound in its client folder (the daemon learns the
 * caller's user from it). Calls keep no state and may run in any number of threads.
 *
 * Roles: the client acquires a context block for (service, host) and sends it; the service
 * authenticates it with its own daemon, takes the identity and answers with the server block
 * of the result; the client verifies that block with hba2_client_verify_server, after which
 * both hold the same session key.
 *
 * Results: 0, or the failure code with the message as the thread's error (cu_get_error_1; the
 * daemon's error is copied in). The daemon's codes: 12 signature does not verify; 13 replay or
 * a block that is not valid; 16 no trusted key for the credential's hosts, or a credential for
 * another host; 21 no service-map entry; 23 bad request; 31 the service maps to another user;
 * 32 target host does not resolve; 33 outside the time window; 101 bad credential flags or
 * hosts; 6 memory. Without a record: 100 the daemon serves no HBA2 (its set-up failed), 101,
 * 109 queue full. Locally: 10 socket failure (no daemon), 102 time-out, 9 not an HBA2 reply,
 * 4 bad argument. On any failure the result record is left empty. */
#ifndef VN_HBA2_CLIENT_H
#define VN_HBA2_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "vn/hba2_rec.h"

extern "C" {

/* Context blocks longer than this are refused (4) before any request. */
#define HBA2_C_CCDB_MAX 65536

typedef struct hba2_client_result_s {
  uint32_t status;      /* the daemon's status */
  uint32_t flags;       /* "then": HBA2_C_REPLY_AMBIGUOUS when the owner's host is a loopback identity */
  int32_t ctx_lifetime; /* "then" of a client block: seconds; of a server block: -1; "quir": 0 */
  char *name;           /* "quir": the target service; "then": the credential's owner */
  char *host;           /* "quir": the target host as the credential names it; "then": the owner's host */
  char *identity;       /* "then": "name@host" */
  sec_buffer_desc skey; /* "then": the marshalled session key, the same bytes on both sides */
  sec_buffer_desc ccdb; /* "quir": the block to send; "then" of a client block: the server block */
} hba2_client_result_desc;

/* "quir": a context block for `service` on `host`. flags: HBA2_C_REQ_ADDR (host is an address,
 * taken as given), HBA2_C_REQ_NODEID (carry this node's identifier). */
int hba2_client_acquire(const char *service, const char *host, uint32_t flags, hba2_client_result_desc *out);

/* "then" on a block received from a peer. */
int hba2_client_authenticate(const void *ccdb, size_t length, hba2_client_result_desc *out);

/* The client's check of the server block it was answered with: "then", which must find a
 * server credential (lifetime -1) owned by `service` on `host` (hba2_client_acquire's
 * out->name and out->host; a null one is not compared). Otherwise 9 (not a server block) or
 * 31 (another owner or host). */
int hba2_client_verify_server(const void *ccdb, size_t length, const char *service, const char *host,
                              hba2_client_result_desc *out);

/* Wipes the session key and blocks and frees everything; the record is left empty. */
void hba2_client_release(hba2_client_result_desc *r);

}  // extern "C"

#endif
