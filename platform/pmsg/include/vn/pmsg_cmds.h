/* libvn_pmsg, command bodies: byte-order conversion of the batch commands of the client
 * protocol (queries, definitions, registrations, actions, ACL commands) for clients of the
 * other byte order.
 *
 * A converter swaps the words of one command in place. On entry the command's length word is
 * already in host order and the rest in the sender's order; every count is converted before it
 * is used and every count, offset and length is checked against the command's length, so a
 * converter never reads or writes outside the command. Strings and ACL bytes keep their bytes.
 * Values in the data area are converted by their declared types. */
#ifndef VN_PMSG_CMDS_H
#define VN_PMSG_CMDS_H

#include <stdint.h>

#include "vn/pmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The converter of a batch command's code word (in host order), or null when the code word is
 * not a batch command (the header-only conversion then applies). */
vn_pmsg_cmd_cnv_t vn_pmsg_batch_command_converter(uint32_t code_word);

/* Converts one protocol value of `type` held in an 8-byte cell, and, for types held in a
 * block (strings, binaries, handles, arrays, structured data), the block at `area + off` within
 * `area_len` bytes. `to_host` tells which order the block's counts are in before the call.
 * Returns 0, or -1 when the value does not fit or nests too deep. */
int vn_pmsg_convert_value_1(uint32_t type, uint8_t *cell, uint8_t *area, uint32_t area_len,
                            int to_host);

#ifdef __cplusplus
}
#endif
#endif
