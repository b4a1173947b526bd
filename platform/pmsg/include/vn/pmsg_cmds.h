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

#include "vn/cu_types.h"
#include "vn/pmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The converter of a batch command's code word (in host order), or null when the code word is
 * not a batch command (the header-only conversion then applies). */
vn_pmsg_cmd_cnv_t vn_pmsg_batch_command_converter(uint32_t code_word);

/* Converts one protocol value of `type` held in an 8-byte cell, and, for types held in a
 * block (strings, binaries, handles, arrays, structured data), that block. A block value's
 * cell is {u32 offset from the start of `area`, u32 block length}, with offset 0xffffffff for
 * a null value; `area` is the command's data area of `area_len` bytes, and the block must lie
 * inside it. Offsets inside a block count from the start of their own block (0: a missing
 * element). `to_host` tells which order the cell and the block's counts are in before the
 * call. Returns 0, or -1 when the value does not fit or nests too deep. */
int vn_pmsg_convert_value_1(uint32_t type, uint8_t *cell, uint8_t *area, uint32_t area_len,
                            int to_host);

/* The block of a value held in the data area of a client command (`len` bytes, in host order;
 * the data area's offset and length are header words 20 and 24). `off` and `n` are the two
 * words of the value's cell: the block's offset from the data area's start and its length.
 * Returns 1 for a null value (offset 0xffffffff), 0 with *blk when the area lies inside the
 * command and the block inside the area, -1 otherwise. */
int vn_pmsg_cmd_value_block(const uint8_t *cmd, uint32_t len, uint32_t off, uint32_t n,
                            const uint8_t **blk);

/* Values the daemon answers from its own memory (definitions: defaults, limits, valid values)
 * in the client's form, in host order. The block of a value held by reference is the one the
 * client library decodes (vn/pvalue.h): its inner offsets count from the block's own start, so
 * it may be placed anywhere in a record's data area.
 * size: *size gets the block's length (0 for a number or a null value). Returns 0, or -1 for an
 * unknown type, a value nested too deep or too large. */
int vn_pmsg_size_conv_protocol_value_1(uint32_t type, const vn_value_t *value, uint32_t *size);

/* Writes the block into buf[0, size) (size as computed above) and the value's 8-byte cell:
 * a number as it is held, a null value {0xffffffff, 0}, otherwise {at, block length}, where
 * `at` is the block's offset from the start of the data area. Returns 0, or -1 when the value
 * cannot be converted or its block is not `size` bytes long. */
int vn_pmsg_build_conv_protocol_value_1(uint32_t type, const vn_value_t *value, uint8_t *buf,
                                        uint32_t size, uint32_t at, uint8_t cell[8]);

#ifdef __cplusplus
}
#endif
#endif
