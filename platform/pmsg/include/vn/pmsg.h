/* libvn_pmsg: byte order of client protocol messages, locale blocks.
 *
 * A client writes every header and command word in its own byte order and puts its
 * byte-order code in header byte 5; a receiver of the other order converts in place.
 * The header conversion is a plain swap of every header word, the total length included,
 * in both directions: on input the receiver then finds the total length in its own order;
 * on output (a reply header built in the daemon's order, then converted) the daemon swaps
 * the total-length word back, so a reply's first word is in the daemon's order and the rest
 * of its header in the client's (readers accept word 0 in either plausible order). */
#ifndef VN_PMSG_H
#define VN_PMSG_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Byte-order codes (header byte 5). */
#define VN_PMSG_BIG_ENDIAN 1
#define VN_PMSG_LITTLE_ENDIAN 2
/* The code of this host. */
uint8_t vn_pmsg_host_order_code(void);

/* Header layout (offsets of vq_pmsg_hdr). */
#define VN_PMSG_HDR_LEN 32
#define VN_PMSG_MAGIC 0x4B565150u /* "KVQP" */
#define VN_PMSG_KIND_REQUEST 0x4344
#define VN_PMSG_KIND_REPLY 0x5253
/* Largest message either side accepts; checked before anything is allocated. */
#define VN_PMSG_MAX_MSG_LEN (64u * 1024u * 1024u)

/* Next size of a receive buffer of `size` bytes (0 before the first) for a message of `total`
 * bytes, once what arrived fills it: as much again, at least 64 KiB, never past `total`. A
 * buffer grows with the bytes that arrive, never at once to what a header declares. */
uint32_t vn_pmsg_next_buffer_size(uint32_t size, uint32_t total);

/* *cnv receives 1 when the message (at least its 32-byte header) comes from a host of the
 * other order, else 0. Returns 0, or -1 for an unknown byte-order code. */
int vn_pmsg_cnv_required_1(const void *msg, int *cnv);

/* Swaps the header words in place (total length, magic, kind, flags, sequence number,
 * first-command offset, command count) and `noffsets` command offsets from offset 28 on;
 * the buffer must hold 28 + 4 * noffsets bytes (at least 32). Returns 0, -1 for a null
 * header. */
int vn_pmsg_convert_kvqcp_hdr_1(void *hdr, uint32_t noffsets);
/* Swaps `count` 32-bit offsets. Returns 0. */
int vn_pmsg_convert_kvqcp_offsets_1(void *offsets, uint32_t count);
/* Converts every command of a message whose header and offsets are already in host order.
 * Each command's length word is converted first and must keep the command inside the
 * message; then the words of its layout are swapped (items such as strings, locale blocks
 * and tokens keep their bytes). A batch command whose own count or offset does not fit
 * inside it is converted as far as it goes and left for validation to refuse, as from a
 * client of this order. Returns 0, or -1 for a command that does not lie inside the message
 * or a session-start command whose counts do not fit (nothing beyond that command is
 * touched). */
int vn_pmsg_convert_kvqcp_commands_1(void *msg);

/* A command layout converter: swaps the words of one command (length already in host
 * order, at least 12 bytes). Returns 0 or -1 when the command's own counts do not fit. */
typedef int (*vn_pmsg_cmd_cnv_t)(uint8_t *cmd, uint32_t len);
/* The converter for a command code word (low 16 bits select the command); the head-only
 * converter (length, code, identifier, flags ... first eight words) when none is known. */
vn_pmsg_cmd_cnv_t vn_pmsg_command_converter(uint32_t code);

/* Locale blocks: the sender's locale for every message text made for it.
 * Layout: u32 magic "VNLI", u16 version 1 and u16 count 7 (both big-endian: bytes no converter
 * swaps), then seven u32 offsets from the block start of NUL-terminated names: LC_CTYPE,
 * LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES (forms 0 to 5) and the code set
 * (form 6). The magic and the offsets are in the writer's order (a peer of the other order
 * converts exactly those words); readers take either order, told by the magic. */
#define VN_PMSG_LOCALE_MAGIC 0x564E4C49u
#define VN_PMSG_LOCALE_FORMS 7
#define VN_PMSG_LOCALE_MAX 4096
int vn_pmsg_size_protocol_locale_info_1(cu_locale_info_t **info, int *size);
/* Fills buf (size from the sizing call). Returns 0, -1 when it does not fit. */
int vn_pmsg_build_protocol_locale_info_1(cu_locale_info_t **info, void *buf, int size);
/* *locale receives a malloc'ed copy of form `form` (0 to 6) of a locale block; names with
 * "/" or a leading "." are refused. Returns 0, or -1 for a block that does not decode. */
int vn_pmsg_get_locale_1(const void *block, uint32_t len, int form, char **locale);
/* Brings a locale block's words into host order in place. Returns 0, or -1 for a block that
 * is not one. */
int vn_pmsg_locale_to_host_1(void *block, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
