/* The client command as the command layer reads it: bounded accessors over one command of a
 * message (already in host byte order), the command work record of a batch and the error codes
 * of validation.
 *
 * A command is untrusted: every word, string offset, count and length inside it is checked
 * against the command's own length (its first word) before use. A command whose fields do not
 * fit gets error VQP_E_MALFORMED. */
#ifndef KVQD_VQPCMD_H
#define KVQD_VQPCMD_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_types.h"

/* Offsets of the common header. */
enum {
  CMD_LEN = 0, CMD_CODE = 4, CMD_ID = 8, CMD_FLAGS = 12, CMD_REG_ID = 16, CMD_DATA_OFF = 20,
  CMD_DATA_LEN = 24, CMD_TARGET_OFF = 28, CMD_TARGET = 32, CMD_SELECT = 36,
  CMD_HDR_LEN = 52
};
#define CMD_F_TARGET_BLOCK 0x8u
#define CMD_NO_OFFSET 0xffffffffu
#define CMD_HANDLE_LEN 20u
#define CMD_AV_ENTRY_LEN 24u

/* Code word flag bits. */
#define CW_GROUPABLE 0x80000000u
#define CW_EVENT_REG 0x40000000u
#define CW_REPLY_ONLY 0x20000000u
#define CW_UNREG 0x10000000u
#define CW_SELECT 0x08000000u
#define CW_CLASS 0x04000000u
#define CW_QEVENT 0x02000000u
#define CW_CODE_55 0x01000000u
#define CW_CODE_MASK 0x00ffffffu

/* Error codes of validation (the message numbers are in the command layer's sources). */
enum : uint32_t {
  VQP_E_GROUP_OTHER = 0x30001, VQP_E_NO_CLASS = 0x30002, VQP_E_NOT_NODES_NUM = 0x30011,
  VQP_E_NOT_NODES_ID = 0x30012, VQP_E_LOCATOR_TYPE = 0x30014, VQP_E_CLASS_NAME = 0x30018,
  VQP_E_NOT_SUPPORTED = 0x3001e, VQP_E_DUP_ATTR = 0x3001f, VQP_E_NO_EXPR = 0x30021,
  VQP_E_NO_REARM = 0x30022, VQP_E_REARM_ATTR = 0x30023, VQP_E_ATTR_NAME = 0x30024,
  VQP_E_ATTR_UNKNOWN = 0x30025, VQP_E_CHECK_ONLY = 0x30026, VQP_E_NO_PATTRS = 0x30028,
  VQP_E_NO_DATTRS = 0x30029, VQP_E_NO_CPATTRS = 0x3002a, VQP_E_NO_CDATTRS = 0x3002b,
  VQP_E_HANDLE = 0x3002c, VQP_E_NO_LOCATOR = 0x3002d, VQP_E_ATTR_TYPE = 0x3002e,
  VQP_E_NO_RESOURCES = 0x3002f, VQP_E_QUANTUM_EXPR = 0x30030, VQP_E_QUANTUM_REARM = 0x30031,
  VQP_E_QUANTUM_QUERY = 0x30032, VQP_E_NO_DYN_LEFT = 0x30033, VQP_E_NO_VALUES = 0x30034,
  VQP_E_DIVIDED_SET = 0x30035, VQP_E_GROUP_PREV = 0x30036, VQP_E_SD_USE = 0x30037,
  VQP_E_NAME_COUNT = 0x30038, VQP_E_NO_SD = 0x30039, VQP_E_NOT_SD = 0x3003a,
  VQP_E_ACTION_NAME = 0x3003b, VQP_E_ACTION_UNKNOWN = 0x3003c, VQP_E_ACTION_NO_SDIN = 0x3003d,
  VQP_E_ACTION_NO_SDRSP = 0x3003e, VQP_E_VV_USE = 0x3003f, VQP_E_NO_VV = 0x30040,
  VQP_E_LOCATOR_ARRAY = 0x30041, VQP_E_NO_VARIETY = 0x30042, VQP_E_NNL_TYPE = 0x30043,
  VQP_E_NODE_NAME = 0x30045, VQP_E_NO_NODES = 0x30046, VQP_E_NOT_DIVIDED = 0x30047,
  VQP_E_LOCATOR_VALUE = 0x30048, VQP_E_DM_SCOPE = 0x30049, VQP_E_NO_APD = 0x3004a,
  VQP_E_APD_VALUE = 0x3004b, VQP_E_NOT_GLOBAL = 0x3004c, VQP_E_PD_NAME = 0x3004d,
  VQP_E_NEED_DM = 0x3004e, VQP_E_EXPR_NO_ATTR = 0x3004f, VQP_E_EXPR_PSEUDO = 0x30050,
  VQP_E_EXPR_RH = 0x30051, VQP_E_PERM_MASK = 0x30052, VQP_E_LIST_USAGE = 0x30053,
  VQP_E_ACL_TYPE_TARGET = 0x30054, VQP_E_ACL_TYPE = 0x30055, VQP_E_SHARED_TYPE = 0x30056,
  VQP_E_SHARED_ACL = 0x30057, VQP_E_ACL = 0x30058,
  /* A count, offset or length that does not fit inside the command (message 105). */
  VQP_E_MALFORMED = 0x30038
};

/* ---- bounded access ----------------------------------------------------------------------- */
uint32_t cmd_get_len(const uint8_t *cmd);
/* 0 and the word, or -1 when it lies beyond the command. */
int cmd_word(const uint8_t *cmd, uint32_t off, uint32_t *v);
int cmd_word64(const uint8_t *cmd, uint32_t off, uint64_t *v);
/* The string whose offset is the word at `field`: 0 and *s (null when absent: offset
 * 0xffffffff), -1 when the word, the offset or the string's NUL lies outside the command.
 * An empty string is returned as "" (callers treat it as absent where the layout says so). */
int cmd_string(const uint8_t *cmd, uint32_t field, const char **s);
/* The same with the string's length (0 when absent). */
int cmd_string_n(const uint8_t *cmd, uint32_t field, const char **s, size_t *len);
/* The string at a given offset (not through a field). */
int cmd_string_at(const uint8_t *cmd, uint32_t off, const char **s);
/* A name list: count at `count_off`, offsets at `offs_off`. *names is a new array of count
 * pointers (null entries for absent names) to free with std::free; -1 when the count or any
 * offset does not fit. */
int cmd_name_list(const uint8_t *cmd, uint32_t count_off, uint32_t offs_off, uint32_t *count,
                  const char ***names);
/* The resource handle at `off` (copied out), -1 when it does not fit. */
int cmd_handle(const uint8_t *cmd, uint32_t off, vn_resource_handle_t *rh);
/* A data-area block [off, off + len) of the command; -1 when it is not inside the command. */
int cmd_block(const uint8_t *cmd, uint32_t off, uint32_t len, const uint8_t **p);

/* ---- work record of a batch ---------------------------------------------------------------- */
typedef struct cmd_work_rec {
  uint64_t target_node;
  uint8_t grouping;  /* 0 ordered group, 1 single-node group member, 2 grouped set, 0xff */
  uint8_t options;   /* bit 0: some command has the option bit of table word 12 */
  uint16_t class_id;
  uint32_t code_word;
  vn_resource_handle_t handle;  /* valid when has_handle */
  uint8_t has_handle;
  void *result;      /* validated data, or the error descriptor */
  uint32_t error;
  uint32_t index;
  uint32_t block_flags;
  uint32_t group_size;
} cmd_work_rec_t;

#endif
