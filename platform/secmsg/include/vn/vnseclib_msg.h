/* The message set of the security libraries and commands ("vnseclib.cat", set 1): its
 * built-in default table and the row of each message. A row is the message's number in the
 * catalogue; the number a text begins with (2650-xxx) is part of the text. Rows whose text no
 * component uses yet are empty and read as the bad-number text. */
#ifndef VN_VNSECLIB_MSG_H
#define VN_VNSECLIB_MSG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VNSEC_MSG_CAT "vnseclib.cat"
#define VNSEC_MSG_SET 1
#define VNSEC_MSG_COUNT 591

extern const char *const cu_mesgtbl_vnseclib_msg[VNSEC_MSG_COUNT];
extern const char *const cu_badid_vnseclib_msg;

/* The default text of a row (the bad-number text outside 1..590 or for an empty row). */
const char *vnsec_msg_text(int row);

/* Rows. The ACL library's messages 2650-101 to 2650-180 sit at the row of their number, but
 * for 2650-167 (row 167 is a command's usage text). */
#define VNSEC_M_MECH_ALLOC 4         /* 2650-004 */
#define VNSEC_M_MECH_BADBUF 5        /* 2650-005 */
#define VNSEC_M_MECH_BADCODE 6       /* 2650-006 */
#define VNSEC_M_MECH_BADVER 7        /* 2650-007 */
#define VNSEC_M_MECH_CFG 19          /* 2650-019 */
#define VNSEC_M_MECH_NOMEM 32        /* 2650-032 */
#define VNSEC_M_MECH_MPM_STATE 41    /* 2650-041 */
#define VNSEC_M_MECH_MPM_STAT 50     /* 2650-050 */
#define VNSEC_M_MECH_MPM_DLOPEN 51   /* 2650-051 */
#define VNSEC_M_MECH_MPM_DLSYM 52    /* 2650-052 */
#define VNSEC_M_MECH_ENV_NAME 74     /* 2650-074 */
#define VNSEC_M_MECH_ENV_VALUE 75    /* 2650-075 */
#define VNSEC_M_MECH_MNEM_LEN 76     /* 2650-076 */
#define VNSEC_M_MECH_INTERNAL 77     /* 2650-077 */
#define VNSEC_M_MECH_CONV 79         /* 2650-079 */
#define VNSEC_M_ACCESSCHECK_USAGE 80 /* vnaccesscheck's syntax */
#define VNSEC_M_ACCESSCHECK_HELP 81  /* vnaccesscheck's help */
#define VNSEC_M_MECH_MNEM_BAD 82     /* 2650-080 */
#define VNSEC_M_MECH_DUP_PRIO 86     /* 2650-084 */
#define VNSEC_M_MECH_DUP_MPM 87      /* 2650-085 */
#define VNSEC_M_ACL(n) (n)           /* 2650-101 .. 2650-180 but 167 */
#define VNSEC_M_ACL_167 181          /* 2650-167 */
#define VNSEC_M_DUMP_ACLE_NO 182     /* dump line of types 1 and 2 */
#define VNSEC_M_DUMP_ACLE_UE 183     /* dump line of types 4 and 8 */
#define VNSEC_M_DUMP_ACLE_G 184      /* dump line of type 16 */
#define VNSEC_M_DUMP_SUBACL 185      /* sub-ACL heading */
#define VNSEC_M_DUMP_BAD 186         /* "The ACL provided is not valid!" */
#define VNSEC_M_DUMP_ACL 187         /* buffer heading */
/* 2650-5xx and 2650-6xx of the message-security layer sit at their number less 300. */
#define VNSEC_M_MSS_ARG 200          /* 2650-500 */
#define VNSEC_M_MSS_NOMEM 201        /* 2650-501 */
#define VNSEC_M_MSS_KEYTYPE 210      /* 2650-510 */
#define VNSEC_M_KEYFILE_REQ 248      /* 2650-548 */
#define VNSEC_M_KEYFILE_TWICE 249    /* 2650-549 */
#define VNSEC_M_KEYFILE_OPT 250      /* 2650-550 */
#define VNSEC_M_MSS_ZOLT 270         /* 2650-570 */
#define VNSEC_M_MSS_PKCS8 272        /* 2650-572 */
#define VNSEC_M_MSS_DECRYPT 273      /* 2650-573 */
#define VNSEC_M_MSS_DECODE 277       /* 2650-577 */
#define VNSEC_M_CRYPT_BUF 304        /* 2650-604 */
#define VNSEC_M_KEYCACHE_SIZE 188    /* 2650-264 */
#define VNSEC_M_USERMAP_USAGE 265    /* vnusermapcheck's usage */
#define VNSEC_M_6XX(n) ((n) - 300)     /* 2650-650 .. 2650-700 of identity mapping */
#define VNSEC_M_PROBE_TRACE 429      /* probe prefixes */
#define VNSEC_M_PROBE_ATTN 430
#define VNSEC_M_PROBE_ERROR 431
#define VNSEC_M_PROBE_INTERNAL 432
/* The commands' 2650-9xx from row 501 upwards, in the order of their numbers. */
#define VNSEC_M_CMD_REQ 501          /* 2650-932 */
#define VNSEC_M_CMD_TWICE 502        /* 2650-933 */
#define VNSEC_M_CMD_OPT 503          /* 2650-938 */
#define VNSEC_M_CMD_FILTER 504       /* 2650-941 */
#define VNSEC_M_CMD_HBACFG 505       /* 2650-942 */
#define VNSEC_M_TRUST_HEXID 506      /* 2650-944 */
#define VNSEC_M_HOSTKEY_REQ 507      /* 2650-961 */
#define VNSEC_M_HOSTKEY_TWICE 508    /* 2650-962 */
#define VNSEC_M_HOSTKEY_CONFLICT 509 /* 2650-963 */
#define VNSEC_M_TRUST_REQ 510        /* 2650-987 */
#define VNSEC_M_TRUST_TWICE 511      /* 2650-988 */
#define VNSEC_M_TRUST_NOHOST 512     /* 2650-989 */
#define VNSEC_M_TRUST_CONFLICT 513   /* 2650-990 */
#define VNSEC_M_TRUST_NEEDS 514      /* 2650-991 */
#define VNSEC_M_TRUST_OPT 515        /* 2650-994 */

#ifdef __cplusplus
}
#endif

#endif
