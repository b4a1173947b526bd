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
/* The table size, one more than the highest row: rows run from 1 to 590 and index the table
   directly, so row 0 exists in the array but is not a message. */
#define VNSEC_MSG_COUNT 591

extern const char *const cu_mesgtbl_vnseclib_msg[VNSEC_MSG_COUNT];
/* What vnsec_msg_text gives for an empty or out-of-range row. */
extern const char *const cu_badid_vnseclib_msg;

/* The default text of a row (the bad-number text outside 1..590 or for an empty row). */
const char *vnsec_msg_text(int row);

/* Rows. The ACL library's messages 2650-101 to 2650-180 sit at the row of their number, but
 * for 2650-167 (row 167 is a command's usage text). */
#define VNSEC_M_MECH_ALLOC 4         /* 2650-004 */
/* Up to row 79 these rows equal the last digits of the message number. */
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
/* Rows 80 and 81 hold command texts, so the messages from 2650-080 on cannot sit at their own
   number. */
#define VNSEC_M_ACCESSCHECK_USAGE 80 /* vnaccesscheck's syntax */
#define VNSEC_M_ACCESSCHECK_HELP 81  /* vnaccesscheck's help */
/* From here the row is the number plus 2: 080 is at 82, 084 at 86 and 085 at 87. */
#define VNSEC_M_MECH_MNEM_BAD 82     /* 2650-080 */
#define VNSEC_M_MECH_DUP_PRIO 86     /* 2650-084 */
#define VNSEC_M_MECH_DUP_MPM 87      /* 2650-085 */
/* Returns n as it is, without a range check. Do not use it for 167: that gives row 167, which is
   VNSEC_M_KEYFILE_USAGE. Use VNSEC_M_ACL_167 instead. */
#define VNSEC_M_ACL(n) (n)           /* 2650-101 .. 2650-180 but 167 */
/* Placed in the first row after the block 101 to 180. */
#define VNSEC_M_ACL_167 181          /* 2650-167 */
/* The dump rows 182 to 187 are named by purpose, and have no message number given here. */
#define VNSEC_M_DUMP_ACLE_NO 182     /* dump line of types 1 and 2 */
#define VNSEC_M_DUMP_ACLE_UE 183     /* dump line of types 4 and 8 */
#define VNSEC_M_DUMP_ACLE_G 184      /* dump line of type 16 */
#define VNSEC_M_DUMP_SUBACL 185      /* sub-ACL heading */
#define VNSEC_M_DUMP_BAD 186         /* "The ACL provided is not valid!" */
#define VNSEC_M_DUMP_ACL 187         /* buffer heading */
/* 2650-5xx and 2650-6xx of the message-security layer sit at their number less 300. */
#define VNSEC_M_MSS_ARG 200          /* 2650-500 */
/* The rule of number less 300 at work: 501 gives row 201. */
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
/* Number less 300 would be negative for 264, so this series has rows of its own; its other
   messages are at 189 to 199 and 202 to 209. */
#define VNSEC_M_KEYCACHE_SIZE 188    /* 2650-264 */
/* Takes the row that 2650-565 would have had, which moves VNSEC_M_KEYFILE_565 and the two after it
   up by one. */
#define VNSEC_M_USERMAP_USAGE 265    /* vnusermapcheck's usage */
/* 2650-650 .. 2650-697 of identity mapping at their number less 300; 698 to 700 at 389 to 391
 * (rows 398 to 400 are the verification command's). */
#define VNSEC_M_6XX(n) ((n) >= 698 ? (n) - 309 : (n) - 300)
/* The four probe rows 429 to 432 interrupt the VNSEC_M_HAV_ rows, which go on at 433. */
#define VNSEC_M_PROBE_TRACE 429      /* probe prefixes */
#define VNSEC_M_PROBE_ATTN 430
#define VNSEC_M_PROBE_ERROR 431
#define VNSEC_M_PROBE_INTERNAL 432
/* The commands' 2650-9xx from row 501 upwards, in the order of their numbers. */
#define VNSEC_M_CMD_REQ 501          /* 2650-932 */
/* In this run the row cannot be computed from the number: 933 is at 502 and 938 at 503. Always go
   through the names. */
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
/* Last row of this run. The row after it, 516, starts a second run that goes back to 922. */
#define VNSEC_M_TRUST_OPT 515        /* 2650-994 */

/* The host-authentication commands. */
#define VNSEC_M_KEYFILE_USAGE 167
/* The number in these names is not the row. 260 to 263 are at 189 to 192, and 265 follows at 193
   because 264 has row 188. */
#define VNSEC_M_KEYCACHE_260 189
#define VNSEC_M_KEYCACHE_261 190
#define VNSEC_M_KEYCACHE_262 191
#define VNSEC_M_KEYCACHE_263 192
#define VNSEC_M_KEYCACHE_265 193
#define VNSEC_M_KEYCACHE_266 194
#define VNSEC_M_KEYCACHE_267 195
#define VNSEC_M_KEYCACHE_268 196
#define VNSEC_M_KEYCACHE_269 197
#define VNSEC_M_KEYCACHE_270 198
#define VNSEC_M_KEYCACHE_271 199
/* Skips rows 200 and 201, which VNSEC_M_MSS_ARG and VNSEC_M_MSS_NOMEM hold, so the distance
   between number and row changes here: 271 is at 199 but 272 at 202. */
#define VNSEC_M_KEYCACHE_272 202
#define VNSEC_M_KEYCACHE_273 203
#define VNSEC_M_KEYCACHE_274 204
#define VNSEC_M_KEYCACHE_275 205
#define VNSEC_M_KEYCACHE_276 206
#define VNSEC_M_KEYCACHE_277 207
#define VNSEC_M_KEYCACHE_278 208
#define VNSEC_M_KEYCACHE_279 209
/* Rows 211 to 221 fill the space between VNSEC_M_MSS_KEYTYPE at 210 and VNSEC_M_KEYFILE_REQ at
   248. */
#define VNSEC_M_KEYFILE_EQUALS 211
#define VNSEC_M_KEYFILE_PATH 212
#define VNSEC_M_KEYFILE_COUNT 213
#define VNSEC_M_KEYFILE_ACTIVE 214
#define VNSEC_M_KEYFILE_DASHES 215
#define VNSEC_M_KEYFILE_TYPE 216
#define VNSEC_M_KEYFILE_TYPEDESC 217
#define VNSEC_M_KEYFILE_TYPE_UNKNOWN 218
#define VNSEC_M_KEYFILE_VERSION 219
#define VNSEC_M_KEYFILE_LENGTH 220
#define VNSEC_M_KEYFILE_VALUE 221
/* Number less 300 again, from 551 at 251 to 564 at 264. */
#define VNSEC_M_KEYFILE_551 251
#define VNSEC_M_KEYFILE_552 252
#define VNSEC_M_KEYFILE_553 253
#define VNSEC_M_KEYFILE_554 254
#define VNSEC_M_KEYFILE_555 255
#define VNSEC_M_KEYFILE_556 256
#define VNSEC_M_KEYFILE_557 257
#define VNSEC_M_KEYFILE_558 258
#define VNSEC_M_KEYFILE_559 259
#define VNSEC_M_KEYFILE_560 260
#define VNSEC_M_KEYFILE_561 261
#define VNSEC_M_KEYFILE_562 262
#define VNSEC_M_KEYFILE_563 263
#define VNSEC_M_KEYFILE_564 264
/* One row later than the rule gives, since 265 is VNSEC_M_USERMAP_USAGE: 565 is at 266, 566 at 267
   and 567 at 268. */
#define VNSEC_M_KEYFILE_565 266
#define VNSEC_M_KEYFILE_566 267
#define VNSEC_M_KEYFILE_567 268
/* Rows 326 to 338 lie below 350, the first row that VNSEC_M_6XX yields for 650. */
#define VNSEC_M_HOSTKEY_USAGE 326
#define VNSEC_M_HOSTKEY_METHOD_512 327
#define VNSEC_M_HOSTKEY_METHOD_1024 328
#define VNSEC_M_HOSTKEY_DEFAULT 329
#define VNSEC_M_HOSTKEY_TOKEN 330
#define VNSEC_M_TRUST_USAGE 332
#define VNSEC_M_TRUST_CREATED 333
#define VNSEC_M_TRUST_REMOVEDFILE 334
#define VNSEC_M_TRUST_REMOVED 335
#define VNSEC_M_TRUST_COMPRESSED 336
#define VNSEC_M_TRUST_CONTENTS 337
#define VNSEC_M_TRUST_ENTRY 338
/* Rows 398 to 400 are the ones that 698 to 700 would reach by subtracting 300, which is why
   VNSEC_M_6XX takes off 309 for those. */
#define VNSEC_M_HAV_AVAILABLE 398
#define VNSEC_M_HAV_MISSING 399
#define VNSEC_M_HAV_EMPTY 400
#define VNSEC_M_HAV_NOTREG 401
#define VNSEC_M_HAV_NOSTAT 402
#define VNSEC_M_HAV_NOACCESS 403
#define VNSEC_M_HAV_PERM400 404
#define VNSEC_M_HAV_PERM444 405
#define VNSEC_M_HAV_OWNROOT 406
#define VNSEC_M_HAV_BEGIN 407
#define VNSEC_M_HAV_KEYS 408
#define VNSEC_M_HAV_END 409
#define VNSEC_M_HAV_CFG 410
#define VNSEC_M_HAV_RSA512 411
#define VNSEC_M_HAV_RSA1024 412
#define VNSEC_M_HAV_BADTYPE 413
#define VNSEC_M_HAV_PVT 414
#define VNSEC_M_HAV_SRC_ARG 415
#define VNSEC_M_HAV_SRC_CFG 416
#define VNSEC_M_HAV_PUB 417
#define VNSEC_M_HAV_NOTPAIR 418
#define VNSEC_M_HAV_PAIR 419
#define VNSEC_M_HAV_THLHEAD 420
#define VNSEC_M_HAV_THL 421
#define VNSEC_M_HAV_IDENTITY 422
#define VNSEC_M_HAV_TRUSTED 423
#define VNSEC_M_HAV_KEYDIFF 424
#define VNSEC_M_HAV_NOTTRUSTED 425
#define VNSEC_M_HAV_PURPOSE 426
#define VNSEC_M_HAV_SYNTAX 427
#define VNSEC_M_HAV_SUMMARY 428
/* Resumes after the probe rows. */
#define VNSEC_M_HAV_THLBAD 433
#define VNSEC_M_HAV_DESCRIPTION 434
/* Rows such as 435, 440 and 445 have no name in this list. Check the table before giving one of
   them a new use. */
#define VNSEC_M_HAV_PARITY 436
#define VNSEC_M_HAV_SOMEMISSING 437
#define VNSEC_M_HAV_SOMEWRONG 438
#define VNSEC_M_HAV_UNREADABLE 439
#define VNSEC_M_HAV_THLFAIL 441
#define VNSEC_M_HIL_HEAD 442
#define VNSEC_M_HIL_NONE 443
#define VNSEC_M_HIL_NOTE 444
#define VNSEC_M_HIL_PURPOSE 446
#define VNSEC_M_HIL_SYNTAX 447
#define VNSEC_M_HIL_DESCRIPTION 448
#define VNSEC_M_HIR_PURPOSE 449
#define VNSEC_M_HIR_SYNTAX 450
#define VNSEC_M_HIR_DESCRIPTION 451
/* The VNSEC_M_HIL_ and VNSEC_M_HIR_ rows are interleaved, so a range of rows does not tell them
   apart. */
#define VNSEC_M_HIL_SUMMARY 452
#define VNSEC_M_HIR_SUMMARY 453
#define VNSEC_M_HID_LEVEL 454
#define VNSEC_M_HID_BRIEF 455
#define VNSEC_M_HIR_FOUND 456
#define VNSEC_M_HIR_NOTFOUND 457
#define VNSEC_M_HIR_BRIEF 458
/* These later rows belong with the VNSEC_M_HAV_ names above although they lie beyond the
   VNSEC_M_HIL_ and VNSEC_M_HIR_ block. */
#define VNSEC_M_HAV_OWNBIN 466
#define VNSEC_M_HAV_NONELISTED 469
#define VNSEC_M_HAV_NONERIGHT 470
#define VNSEC_M_HIL_DISCREPANCY 472
#define VNSEC_M_KEYCACHE_SYNTAX 480
#define VNSEC_M_KEYCACHE_USAGE 481
#define VNSEC_M_KEYCACHE_EXISTS 482
#define VNSEC_M_KEYCACHE_INFO 483
/* Single words with rows of their own, so that they come from the catalogue like the longer texts. */
#define VNSEC_M_YES 484
#define VNSEC_M_NO 485
/* Second run of the 9xx messages, in rising order from row 516. It holds the numbers that the run
   at 501 to 515 does not. */
#define VNSEC_M_CMD_922 516
#define VNSEC_M_CMD_923 517
#define VNSEC_M_CMD_924 518
#define VNSEC_M_CMD_925 519
#define VNSEC_M_CMD_926 520
#define VNSEC_M_CMD_927 521
#define VNSEC_M_CMD_928 522
#define VNSEC_M_CMD_929 523
#define VNSEC_M_CMD_930 524
#define VNSEC_M_CMD_931 525
/* 932 and 933 are missing before this one because they are at rows 501 and 502. */
#define VNSEC_M_CMD_934 526
#define VNSEC_M_CMD_935 527
#define VNSEC_M_CMD_936 528
#define VNSEC_M_CMD_943 529
#define VNSEC_M_CMD_946 530
#define VNSEC_M_CMD_948 531
#define VNSEC_M_CMD_952 532
#define VNSEC_M_CMD_956 533
/* 961 to 963 are at rows 507 to 509, so the row only moves from 533 for 956 to 534 here. */
#define VNSEC_M_CMD_964 534
#define VNSEC_M_CMD_965 535
#define VNSEC_M_CMD_966 536
#define VNSEC_M_CMD_967 537
#define VNSEC_M_CMD_968 538
#define VNSEC_M_CMD_969 539
#define VNSEC_M_CMD_970 540
#define VNSEC_M_CMD_971 541
#define VNSEC_M_CMD_972 542
#define VNSEC_M_CMD_973 543
#define VNSEC_M_CMD_974 544
#define VNSEC_M_CMD_975 545
#define VNSEC_M_CMD_976 546
#define VNSEC_M_CMD_977 547
#define VNSEC_M_CMD_978 548
#define VNSEC_M_CMD_979 549
#define VNSEC_M_CMD_980 550
/* The distance changes again, from 430 at message 980 to 432 at 983. */
#define VNSEC_M_CMD_983 551
#define VNSEC_M_CMD_984 552
#define VNSEC_M_CMD_985 553
#define VNSEC_M_CMD_986 554
/* End of the run; 987 to 991 and 994 are at rows 510 to 515. */
#define VNSEC_M_CMD_992 555
#define VNSEC_M_HAV_OLDFORMAT 579
#define VNSEC_M_HAV_BADFORMAT 580
/* The highest row named here. A new row must stay at or below 590, or VNSEC_MSG_COUNT and the
   table have to grow with it. */
#define VNSEC_M_HAV_CORRUPT 583

#ifdef __cplusplus
}
#endif

#endif
