/* The message set of the authentication daemon and its services ("vnhba.cat", set 1): the
 * built-in default table, row n holding message n. A text begins with its own number
 * (2649-xxx). Rows that no component uses yet are empty. */
#ifndef VN_VNHBA_MSG_H
#define VN_VNHBA_MSG_H

#ifdef __cplusplus
extern "C" {
#endif

#define VNHBA_MSG_CAT "vnhba.cat"
#define VNHBA_MSG_SET 1
#define VNHBA_MSG_COUNT 256

extern const char *const cu_mesgtbl_vnhba_msg[VNHBA_MSG_COUNT];

/* The default text of a row ("" for an empty row or one outside the table). */
const char *vnhba_msg_text(int row);

/* Rows of the field encoding. */
#define VNHBA_M_BADARG 26   /* 2649-101 */
#define VNHBA_M_NOMEM 27    /* 2649-102 */
#define VNHBA_M_LIBFAIL 30  /* 2649-105 */
#define VNHBA_M_CONVOPEN 31 /* 2649-106 */
#define VNHBA_M_CONV 32     /* 2649-107 */
#define VNHBA_M_ARGS 33     /* 2649-108 */
#define VNHBA_M_REPEAT 34   /* 2649-109 */
#define VNHBA_M_BADDATA 72  /* 2649-136 */
/* The start command vnguardstart. */
#define VNHBA_M_SXM_STATUS 200
#define VNHBA_M_SXM_ACTIVE 201
#define VNHBA_M_SXM_STARTING 202
#define VNHBA_M_SXM_INACTIVE 203
#define VNHBA_M_SXM_STARTED 204
#define VNHBA_M_SXM_RUNNING 205
#define VNHBA_M_SXM_NOSTART 206
#define VNHBA_M_SXM_NOREQUESTS 207
#define VNHBA_M_SXM_READY_PROCESS 208
#define VNHBA_M_SXM_READY_RECEIVE 209
#define VNHBA_M_SXM_BADSTATE 210
#define VNHBA_M_SXM_NOENTRY 211
#define VNHBA_M_SXM_PROBE 212

#ifdef __cplusplus
}
#endif

#endif
