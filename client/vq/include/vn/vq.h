/* libvn_vq: the broker client library. Sessions: start, end, dispatch; the command calls are
 * built on the request layer of vq_session.h. */
#ifndef VN_VQ_H
#define VN_VQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t vq_sess_hndl_t;

/* Return codes. */
#define VQ_OK 0
#define VQ_ENOSESSION 2
#define VQ_ECOMM 3
#define VQ_ESESSEND 4
#define VQ_EBADSESS 5
#define VQ_EINVAL 6
#define VQ_ENOMEM 7
#define VQ_EBADGRP 8
#define VQ_EBUSY 9
#define VQ_ESESSENDING 10
#define VQ_ESENTINTRPT 11
#define VQ_ENOTSUPP 12
#define VQ_ETIMEDOUT 19
#define VQ_EAUTHFAIL 39
#define VQ_ENOTAUTH 40
#define VQ_ESCOPE 43
#define VQ_ESECMETHOD 51
#define VQ_EPROTO 52

/* Session options; the low bits (masked with 0x3F7) are the scope asked. */
#define VQ_SESSION_OPTS_NONE 0x0u
#define VQ_SESSION_OPTS_LOCAL_SCOPE 0x1u
#define VQ_SESSION_OPTS_SR_SCOPE 0x2u
#define VQ_SESSION_OPTS_DM_SCOPE 0x4u
#define VQ_SESSION_OPTS_DM_SR_LOCAL_SCOPE 0x200u
#define VQ_SESSION_OPTS_IP_AUTHENTICATION 0x400u
/* This session offers mechanism "none" alone (an unauthenticated session), whatever the
 * security configuration lists; nothing else in the process changes. */
#define VQ_SESSION_OPTS_MECH_NONE 0x800u

/* Contacts. */
#define VN_CONTACT_ENV_VAR 1
#define VN_CONTACT_HOST 2
typedef struct vn_contact {
  uint32_t ct_type;
  char *ct_contact;
  uint32_t ct_port;
} vn_contact_t;

/* Dispatch options. */
#define VQ_DISPATCH_POLL 0
#define VQ_DISPATCH_UNTIL_END 1

int vq_start_session_1(vn_contact_t *contacts, uint32_t count, uint32_t options, vq_sess_hndl_t *s);
int vq_start_session_2(vn_contact_t *contacts, uint32_t count, uint32_t options, vq_sess_hndl_t *s);
int vq_start_session_4(vn_contact_t *contacts, uint32_t count, uint32_t options, vq_sess_hndl_t *s);
int vq_start_session_5(vn_contact_t *contacts, uint32_t count, uint32_t options, vq_sess_hndl_t *s);
/* As above with a start time-out in seconds (0 = the default, 300). */
int vq_start_session_tmo_1(vn_contact_t *contacts, uint32_t count, uint32_t options, uint32_t start_s,
                           vq_sess_hndl_t *s);
/* The action time-out in seconds (0 = none, the default): a blocking call (bp, bc, a group's
 * send-and-wait) whose request is not complete by then returns VQ_ETIMEDOUT and abandons the
 * request; the session stays usable. It applies to calls started after it; calls that
 * return at once are not timed. */
int vq_set_action_timeout_1(vq_sess_hndl_t s, uint32_t action_s);
int vq_end_session_1(vq_sess_hndl_t s);
int vq_dispatch_1(vq_sess_hndl_t s, int option);

/* The negotiated protocol version of a live session (0 when the handle is not live). */
int vq_session_version_1(vq_sess_hndl_t s);

#ifdef __cplusplus
}
#endif
#endif
