/* Host-based authentication, version one: its four records (request, reply, credentials,
 * encrypted credential data), their writers, size routines, readers and release routines,
 * the constructors and destructors of the records and of session keys, and the client half
 * of the daemon's protocol (one framed request over a socket bound in the client folder).
 *
 * Each record is a sequence of tagged fields (vn/cas_fields.h) closed by its end label.
 * Failures are the thread's error ("vnhba.cat", set 1) and the returned code. Every buffer
 * released here is overwritten with zeros first. */
#ifndef VN_HBA_REC_H
#define VN_HBA_REC_H
#include <stddef.h>
#include <stdint.h>
#include "vn/cas_fields.h"
#include "vn/cu_error.h"
#include "vn/sec_types.h"
extern "C" {

#define HBA_C_REQUEST_MAGIC 0x7675646fu /* "vudo" */
#define HBA_C_REPLY_MAGIC 0x70656d74u   /* "pemt" */
#define HBA_C_CREDS_MAGIC 0x67616b6eu   /* "gakn" */
#define HBA_C_ENCDATA_MAGIC 0x7a6f726cu /* "zorl" */
#define HBA_C_CREDS_V1 1
#define HBA_C_CREDS_V2 2
#define HBA_C_USER_V1 1u
#define HBA_C_USER_V2 2u
#define SEC_F_NO_RESOLVE 0x00000800u
#define HBA_F_NO_SESSION_KEY 0x00400000u
#define HBA_C_REPLY_F_AMBIGUOUS 0x1u
#define HBA_C_SVC 0x68626173u /* "hbas" */
#define HBA_C_OP_ACQC 0x61637163u
#define HBA_C_OP_AUTH 0x61757468u
#define HBA_C_OP_ACQA 0x61637161u

/* Labels: each record owns a block of sixteen. */
#define HBA_L_REQ_MAGIC 0xB0A1
#define HBA_L_REQ_VERSION 0xB0A2
#define HBA_L_REQ_FLAGS 0xB0A3
#define HBA_L_REQ_TNAME 0xB0A4
#define HBA_L_REQ_THOST 0xB0A5
#define HBA_L_REQ_CREDS 0xB0A6
#define HBA_L_REQ_END 0xB0AF
#define HBA_L_REP_MAGIC 0xB0B1
#define HBA_L_REP_VERSION 0xB0B2
#define HBA_L_REP_FLAGS 0xB0B3
#define HBA_L_REP_STATUS 0xB0B4
#define HBA_L_REP_ERROR 0xB0B5
#define HBA_L_REP_SKEY 0xB0B6
#define HBA_L_REP_CREDS 0xB0B7
#define HBA_L_REP_CLIENTID 0xB0B8
#define HBA_L_REP_END 0xB0BF
#define HBA_L_CRD_MAGIC 0xB0C1
#define HBA_L_CRD_VERSION 0xB0C2
#define HBA_L_CRD_TIDTYPE 0xB0C3
#define HBA_L_CRD_CHOST 0xB0C4
#define HBA_L_CRD_ENCDATA 0xB0C5
#define HBA_L_CRD_END 0xB0CF
#define HBA_L_ENC_MAGIC 0xB0E1
#define HBA_L_ENC_VERSION 0xB0E2
#define HBA_L_ENC_TSTAMP 0xB0E3
#define HBA_L_ENC_CHOST 0xB0E4
#define HBA_L_ENC_CUSER 0xB0E5
#define HBA_L_ENC_SPARE_A 0xB0E6
#define HBA_L_ENC_SKTYPE 0xB0E7
#define HBA_L_ENC_SKVALUE 0xB0E8
#define HBA_L_ENC_SPARE_B 0xB0E9
#define HBA_L_ENC_TARGET 0xB0EA
#define HBA_L_ENC_END 0xB0EF

/* Rows of the message table used here. */
#define HBA_M_NOMEM_SRC 4    /* 2649-003 */
#define HBA_M_SOCKET 7       /* 2649-006 */
#define HBA_M_CLIENTID 23    /* 2649-022 */
#define HBA_M_BADARG 26      /* 2649-101 */
#define HBA_M_NOMEM 27       /* 2649-102 */
#define HBA_M_MISSING 29     /* 2649-104 */
#define HBA_M_LIBFAIL 30     /* 2649-105 */
#define HBA_M_REPEAT 34      /* 2649-109 */
#define HBA_M_INTERNAL 43    /* 2649-118 */
#define HBA_M_DBADARG 44     /* 2649-119 */
#define HBA_M_NOHOSTNAME 53  /* 2649-128 */
#define HBA_M_EXPIRED 54     /* 2649-129 */
#define HBA_M_INVALID 55     /* 2649-130 */
#define HBA_M_UNTRUSTED 70   /* 2649-134 */
#define HBA_M_NOCRED 71      /* 2649-135 */
#define HBA_M_BADDATA 72     /* 2649-136 */
#define HBA_M_MISMATCH 74    /* 2649-137 */

typedef struct hba_request_s {
  uint32_t magic;
  int32_t version;
  uint32_t flags;
  sec_buffer_desc target_name;
  sec_buffer_desc target_host;
  sec_buffer_desc creds;
} hba_request_desc, *hba_request_t;

typedef struct hba_reply_s {
  uint32_t magic;
  int32_t version;
  uint32_t flags;
  int32_t status;
  cu_error_t *error;
  hba_skey_desc skey;
  sec_buffer_desc creds;
  sec_buffer_desc client_id;
} hba_reply_desc, *hba_reply_t;

/* client_host: version 1 a text; version 2 value points to a hba_hostidlist_desc. */
typedef struct hba_creds_s {
  uint32_t magic;
  int32_t version;
  int32_t target_id_type;
  sec_buffer_desc client_host;
  sec_buffer_desc encdata;
} hba_creds_desc, *hba_creds_t;

/* client_host and target: version 1 texts; version 2 host identity lists. */
typedef struct hba_encdata_s {
  uint32_t magic;
  int32_t version;
  int32_t timestamp;
  sec_buffer_desc client_host;
  sec_buffer_desc client_user;
  sec_buffer_desc target;
  sec_buffer_desc spare_a;
  uint32_t skey_type;
  sec_buffer_desc skey_value;
  sec_buffer_desc spare_b;
} hba_encdata_desc, *hba_encdata_t;

/* Records an error of the message table (its default text) as the thread's error; returns code. */
int32_t hba__set_error(int32_t code, int row, ...);

int hba_marshal_request(const hba_request_desc *r, sec_buffer_t out);
int hba_marshal_reply(const hba_reply_desc *r, sec_buffer_t out);
int hba_marshal_creds(const hba_creds_desc *r, sec_buffer_t out);
int hba_marshal_encdata(const hba_encdata_desc *r, sec_buffer_t out);
uint32_t hba_marshal_request_memcalc(const hba_request_desc *r);
uint32_t hba_marshal_reply_memcalc(const hba_reply_desc *r);
uint32_t hba_marshal_creds_memcalc(const hba_creds_desc *r);
uint32_t hba_marshal_encdata_memcalc(const hba_encdata_desc *r);
int hba_unmarshal_request(const sec_buffer_desc *in, hba_request_desc *r);
int hba_unmarshal_reply(const sec_buffer_desc *in, hba_reply_desc *r);
int hba_unmarshal_creds(const sec_buffer_desc *in, hba_creds_desc *r);
/* Expects a cleared record. */
int hba_unmarshal_encdata(const sec_buffer_desc *in, hba_encdata_desc *r);
int hba_release_request(hba_request_desc *r);
int hba_release_reply(hba_reply_desc *r);
int hba_release_creds(hba_creds_desc *r);
int hba_release_encdata(hba_encdata_desc *r);
int hba__marshal_endlabel(uint16_t label, unsigned char **pos);

/* Constructors and destructors; keep 1 keeps the buffers a record only borrows (credentials:
 * client_host; encrypted data: client_host, client_user; reply: creds, skey value, client_id). */
hba_request_t hba__request_new(void);
int hba__request_delete(hba_request_t r);
hba_reply_t hba__reply_new(void);
void hba__reply_init(hba_reply_desc *r);
int hba__reply_delete(hba_reply_t r, int keep);
int hba__reply_add_key(hba_reply_t r, const hba_skey_desc *key);
hba_creds_t hba__creds_new(void);
void hba__creds_delete(hba_creds_t c, int keep);
void hba__creds_release(hba_creds_t c);
hba_encdata_t hba__encdata_new(void);
void hba__encdata_delete(hba_encdata_t e, int keep);
void hba__encdata_release(hba_encdata_t e);
hba_skey_t hba__skey_new(void);
void hba__skey_delete(hba_skey_t k);
void hba__free_buffer(sec_buffer_t b);
/* A host identity list held in a buffer's value (version 2): released with its record. */
void hba__free_idlist_buffer(sec_buffer_t b);

/* ---- client half ------------------------------------------------------------------------ */
/* One request to the authentication daemon of this run root: a socket bound to
 * "<client folder>/cas.<pid in hex>.<counter>", connected to the server socket, one framed
 * message out, one in (5 s each way); the socket file is removed. *status is the reply
 * header's status; *reply receives its payload (release with hba__free_buffer).
 * Results: 0; 6 no memory; 10 socket failure (2649-006); 102 time-out; else the transport's. */
int hba__client_call(uint32_t service, uint32_t operation, const sec_buffer_desc *payload,
                     uint32_t *status, sec_buffer_t reply);
/* "acqc" for target_name@target_host: the credentials and session key of the reply (reply
 * released by the caller with hba_release_reply). */
int hba__client_request(uint32_t operation, uint32_t flags, const char *target_name,
                        const char *target_host, const sec_buffer_desc *creds, hba_reply_desc *reply);
}
#endif
