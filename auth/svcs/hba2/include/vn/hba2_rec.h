/* Host-based authentication version two: its four records (request, reply, signed
 * credential, context block), each a sequence of tagged fields closed by an end label.
 * Writers size once and write without growth; readers accept fields in any order, refuse a
 * repeated one, skip unknown labels and stop at the end label. Nothing here checks magic
 * numbers, versions or flags: the service does. */
#ifndef VN_HBA2_REC_H
#define VN_HBA2_REC_H

#include <stdint.h>

#include "vn/cas_fields.h"
#include "vn/cu_error.h"
#include "vn/sec_types.h"

extern "C" {

#define HBA2_C_REQUEST_MAGIC 0x72657175u
#define HBA2_C_REQUEST_V1 1u
#define HBA2_C_REPLY_MAGIC 0x7265706cu
#define HBA2_C_REPLY_V1 1u
#define HBA2_C_CCDB_MAGIC 0x63636462u
#define HBA2_C_CREDS_MAGIC 0x63726564u
#define HBA2_C_CCDB_V1 1u
#define HBA2_C_CREDS_V1 1u

/* The service and its two operations. */
#define HBA2_C_SVC 0x68626102u     /* "hba" 0x02 */
#define HBA2_C_OP_QUIR 0x71756972u /* "quir": acquire a credential */
#define HBA2_C_OP_THEN 0x7468656eu /* "then": authenticate one */

#define HBA2_C_REQ_ADDR 0x2u   /* the target host is an address, used as given */
#define HBA2_C_REQ_NODEID 0x4u /* put this node's identifier into the credential */
#define HBA2_C_REPLY_AMBIGUOUS 0x1u
#define HBA2_C_CRED_CLIENT 0x10000000u
#define HBA2_C_CRED_SERVER 0x20000000u
#define HBA2_C_CRED_NODEID 0x4u
#define HBA2_C_CRED_COPIED 0x1u

/* Texts: a sec_buffer whose length counts the 0 byte; bytes: a length and the bytes. */
typedef struct hba2_request_s {
  uint32_t magic, version, flags;
  sec_buffer_desc target_name, target_host, ccdb;
} hba2_request_desc, *hba2_request_t;

typedef struct hba2_reply_s {
  uint32_t magic, version, flags, status;
  cu_error_t *error;
  int32_t ctx_lifetime;
  sec_buffer_desc name, host, skey, ccdb;
} hba2_reply_desc, *hba2_reply_t;

typedef struct hba2_ccdb_s {
  uint32_t magic, version, reserved;
  sec_buffer_desc cred, signature;
} hba2_ccdb_desc, *hba2_ccdb_t;

typedef struct hba2_cred_s {
  uint32_t magic, version, flags, resolution;
  int64_t time;
  uint64_t nonce;
  sec_buffer_desc owner;
  hba_hostid_desc node_id; /* written only with both 0x10000000 and 0x4 in the flags */
  hba_hostidlist_desc hosts;
  sec_buffer_desc target_name;
  hba_hostid_desc target_host;
  sec_buffer_desc skey;
} hba2_cred_desc, *hba2_cred_t;

int hba2_marshal_request(const hba2_request_desc *rec, sec_buffer_t out);
int hba2_unmarshal_request(const sec_buffer_desc *in, hba2_request_desc *rec);
uint32_t hba2__sizeof_request(const hba2_request_desc *rec);
void hba2_release_request(hba2_request_desc *rec);

int hba2_marshal_reply(const hba2_reply_desc *rec, sec_buffer_t out);
int hba2_unmarshal_reply(const sec_buffer_desc *in, hba2_reply_desc *rec);
uint32_t hba2__sizeof_reply(const hba2_reply_desc *rec);
void hba2_release_reply(hba2_reply_desc *rec);

int hba2_marshal_ccdb(const hba2_ccdb_desc *rec, sec_buffer_t out);
int hba2_unmarshal_ccdb(const sec_buffer_desc *in, hba2_ccdb_desc *rec);
uint32_t hba2__sizeof_ccdb(const hba2_ccdb_desc *rec);
void hba2_release_ccdb(hba2_ccdb_desc *rec);

int hba2_marshal_cred(const hba2_cred_desc *rec, sec_buffer_t out);
int hba2_unmarshal_cred(const sec_buffer_desc *in, hba2_cred_desc *rec);
uint32_t hba2__sizeof_cred(const hba2_cred_desc *rec);
void hba2_release_cred(hba2_cred_desc *rec);

/* Rows of the message set this service uses ("vnhba.cat", set 1; texts in vnhba_msg.c). */
#define HBA2_M_SYNTAX 100   /* 2649-046 */
#define HBA2_M_NOMEM 124    /* 2649-142 */
#define HBA2_M_MAPSTAT 125  /* 2649-143 */
#define HBA2_M_MAPTYPE 126  /* 2649-144 */
#define HBA2_M_MAPEMPTY 127 /* 2649-145 */
#define HBA2_M_MAPOPEN 130  /* 2649-148 */
#define HBA2_M_MAPREAD 132  /* 2649-150 */
#define HBA2_M_LOCK 133     /* 2649-151 */
#define HBA2_M_MUTEX 134    /* 2649-152 */
#define HBA2_M_SKEW 135     /* 2649-153 */
#define HBA2_M_REPLAY 136   /* 2649-154 */
#define HBA2_M_ADDRFLAG 137 /* 2649-155 */
#define HBA2_M_RESOLVE 138  /* 2649-156 */
#define HBA2_M_NOVERIFY 139 /* 2649-157 */
#define HBA2_M_IDMISMATCH 140 /* 2649-158 */
#define HBA2_M_CREDFLAGS 141  /* 2649-159 */
#define HBA2_M_CREDHOSTS 142  /* 2649-160 */
#define HBA2_M_NOSKEY 143     /* 2649-161 */
#define HBA2_M_BADREQ 144     /* 2649-162 */
#define HBA2_M_NOTARGET 145   /* 2649-163 */
#define HBA2_M_NOCCDB 146     /* 2649-164 */
#define HBA2_M_TTL 147      /* 2649-165 */
#define HBA2_M_TTLCONV 148  /* 2649-166 */
#define HBA2_M_NOMAP 153    /* 2649-171 */
#define HBA2_M_NOKEY 154    /* 2649-172 */
#define HBA2_M_REPEAT 155   /* 2649-100 */
#define HBA2_M_MAPMODE 240  /* a map others can write */
#define HBA2_M_OTHERHOST 241 /* 2649-177: a credential for another host */
#define HBA2_M_INVALID 55    /* 2649-130: a context block or credential not valid */

/* Records error `code` with message `row` and its arguments; returns code. */
int hba2__set_error(int code, int row, ...);
const char *hba2__srcfilename(const char *path);
#define HBA2_SRC hba2__srcfilename(__FILE__)

/* Trace hook of the writers and readers: (identifier, result, length written). The daemon
 * points it at its trace; lengths only, never the bytes (session keys, signatures). */
extern void (*hba2__trace_hook)(uint32_t id, int rc, int32_t length);

}  // extern "C"

#endif
