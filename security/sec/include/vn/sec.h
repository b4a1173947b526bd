/* libvn_sec: the security service calls of the broker and of its clients.
 *
 * A session is authenticated by one mechanism chosen from the client's list. Each mechanism
 * is a table of routines (sec_mech_ops_t) that its plug-in's mpm_init registers; the plug-ins
 * are the modules that vnsec.cfg names (VN_SEC_CONFIG, else /var/vn/cfg/vnsec.cfg, else
 * /usr/sbin/vorn/cfg/vnsec.cfg), loaded by sec_start and by the client calls. The calls below
 * frame the tokens and hand them to the chosen mechanism. Built in: mechanism "none" (code 0),
 * whose clients are identified as "UNAUTHENT"; without a configuration file it is the only one.
 *
 * Wire forms (all big-endian; see vn/sec_mal.h):
 *   method list:  u8 0x81, u8 1, n x u32 mechanism code (n = (length - 2) / 4)
 *   auth token:   a context buffer: u8 0x82, u8 1, u32 mechanism code, mechanism bytes
 *   identity buf: a client identity buffer (0x87; 18 bytes for "none")
 * Output buffers are malloc'ed; release them with sec_release_buffer. */
#ifndef VN_SEC_H
#define VN_SEC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vn/sec_idctx.h"
#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sec_status_s {
  uint32_t maj_stat;
  uint32_t min_stat;
  uint32_t mech_code;
  char desc[64];
} sec_status_desc, *sec_status_t;

typedef struct sec_svc_token_s *sec_token_t;     /* a service token */
typedef struct sec_context_s *sec_context_t;     /* security or identity context; NULL = none */

/* Return codes. */
#define SEC_S_OK 0
#define SEC_S_CONTINUE 1       /* another authentication round follows */
#define SEC_S_REFUSED 3        /* peer's token refused */
#define SEC_S_BAD_ARG 4
#define SEC_S_NOMEM 6
#define SEC_S_NO_COMMON_METHOD 8
#define SEC_S_UNAUTHENTICATED 12
#define SEC_S_NOT_SUPPORTED 13 /* the mechanism cannot do this (e.g. sign with "none") */

#define SEC_MECH_NONE 0u
#define SEC_LIST_TYPE 0x81
#define SEC_TOKEN_TYPE 0x82
#define SEC_IDB_TYPE 0x87
#define SEC_MAX_TOKEN 65536u
#define SEC_UNAUTHENT "UNAUTHENT"

/* Socket kinds of sec_setup_socket / sec_initiate_sec_context. */
#define SEC_SOCK_UNIX 0x11000000u
#define SEC_SOCK_TCP 0x12000000u
/* Context attribute 2: its value has this bit when messages are protected. */
#define SEC_CTX_ATTR_FLAGS 2
#define SEC_CTX_F_PROTECT 0x100000u

/* ---- mechanisms ------------------------------------------------------------------------ */
typedef struct sec_mech_ops {
  uint32_t code;
  const char *name;
  /* Server side: one round with the client's mechanism bytes; 0 done (identity set in the
   * context), 1 continue, 12 refused. `out` receives the bytes for the client. */
  int (*accept)(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out);
  /* Client side: first round with in == NULL; same results. */
  int (*initiate)(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out);
  int (*sign)(sec_context_t ctx, const struct iovec *v, int n, sec_buffer_t sig);
  int (*verify)(sec_context_t ctx, const struct iovec *v, int n, const sec_buffer_desc *sig);
  uint32_t (*attributes)(sec_context_t ctx);
  void (*end)(sec_context_t ctx);
} sec_mech_ops_t;
/* Adds a mechanism (the table must outlive the process): what a plug-in's mpm_init calls, and
 * a program may call for a mechanism it carries itself. 0, or 4 for a code already known. */
int sec_register_mechanism(const sec_mech_ops_t *ops);
/* Mechanism state kept in a context by its routines. */
void *sec_ctx_mech_data(sec_context_t ctx);
void sec_ctx_set_mech_data(sec_context_t ctx, void *data);
/* Sets the authenticated identity (and mapped local name, or NULL) of a server context. */
int sec_ctx_set_identity(sec_context_t ctx, const char *identity, const char *mapped);
int sec_ctx_socket(sec_context_t ctx, uint32_t *kind);
/* A mechanism's reason for refusing the round it runs (its first line): the failing call puts
 * it in its status's desc (cut to its size). */
int sec_ctx_set_reason(sec_context_t ctx, const char *reason);

/* ---- daemon side ----------------------------------------------------------------------- */
/* The daemon's service token. Reads vnsec.cfg and loads the plug-ins; the enabled mechanisms
 * are the mnemonics of VN_SEC_IMP_MECHS (blank-separated; each must be configured or "none").
 * Unset or empty: the configured mechanisms by priority, "none" where a record names it or
 * when nothing is configured. A bad variable, a bad configuration file or a plug-in that
 * cannot be loaded fails with the layer's code; the message is the thread's error and starts
 * st->desc. */
int sec_start(sec_status_t st, uint32_t flags, sec_token_t *token);
int sec_login_as_service(sec_status_t st, const char *service, sec_token_t token);
int sec_renew_identity(sec_status_t st, int seconds, sec_token_t token);
/* Intersection of the client's list with the enabled mechanisms, in the client's order. */
int sec_reconcile_auth_methods(const sec_buffer_desc *client_methods, sec_buffer_t reconciled);
int sec_setup_socket(sec_token_t token, int sock, uint32_t kind, uint32_t flags, sec_context_t *ctx);
int sec_receive_sec_context(sec_status_t st, sec_token_t token, const sec_buffer_desc *client_token,
                            sec_context_t *ctx, sec_buffer_t out);
int sec_create_cidb(sec_status_t st, uint32_t flags, sec_context_t ctx, sec_buffer_t idb);
int sec_create_id_context(sec_status_t st, sec_token_t token, uint32_t opts,
                          const sec_buffer_desc *idb, sec_context_t *idctx);
/* 0 with malloc'ed names (release with sec_release_name), or 12 for an unauthenticated
 * client with both outputs NULL. */
int sec_get_client_identity(sec_status_t st, sec_context_t idctx, char **name, char **mapped,
                            uint32_t flags);
int sec_get_ctx_attribute(sec_status_t st, sec_context_t ctx, int attr, uint32_t *value);
/* The mechanism's view of a client identity (name, mechanism, groups): the very context the
 * permission check consults; the fields stay valid while the context lives. An unauthenticated
 * client has a NULL name and the mechanism "none"; the groups are those of the mapped local user. */
typedef sec_id_context_desc sec_mech_id_context_desc;
int sec_get_mech_id_context(sec_context_t idctx, sec_mech_id_context_desc *out);

/* ---- both sides ------------------------------------------------------------------------ */
int sec_sign_data_v(sec_status_t st, sec_context_t ctx, const struct iovec *v, int n,
                    sec_buffer_t sig);
int sec_verify_data_v(sec_status_t st, sec_context_t ctx, const struct iovec *v, int n,
                      const sec_buffer_desc *sig);
int sec_end_context(sec_status_t st, sec_context_t *ctx);
int sec_release_buffer(sec_buffer_t buf);
int sec_release_name(char *name);

/* ---- client side ----------------------------------------------------------------------- */
/* The client's method list: as sec_start's, but mnemonics that are not configured and
 * plug-ins that cannot be loaded are passed over. */
int sec_get_client_methods(sec_status_t st, sec_buffer_t methods);
/* One client round: `in` is the reconciled method list in the first round (the first method
 * the client knows is used), then the daemon's token. 0 done, 1 continue, other failed. */
int sec_initiate_sec_context(sec_status_t st, int sock, uint32_t kind, const sec_buffer_desc *in,
                             sec_context_t *ctx, sec_buffer_t out);

#ifdef __cplusplus
}
#endif
#endif
