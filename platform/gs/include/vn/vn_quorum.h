/* libvn_quorum: the quorum group's 32-byte state value, as gsd writes it (big-endian): "VNQG",
 * version 1, the quorum state, the owner node (-1 without quorum), 16 zero bytes. */
#ifndef VN_VN_QUORUM_H
#define VN_VN_QUORUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VNQM_HAS_QUORUM 0u
#define VNQM_PENDING_QUORUM 1u
#define VNQM_NO_QUORUM 2u

typedef struct vn_quorum_group_state_value {
  uint8_t fixedhdr[4];
  uint32_t version;
  uint32_t quorumstate;
  int32_t ownernode;
  uint8_t reserved[16];
} vn_quorum_group_state_value;

/* 1 when the bytes are a quorum group value of a version and state this library knows. */
int VNQM_valid_group_state_value(const void *value, size_t length);
/* Converts a valid value (32 bytes, as received) into host order in *out; 0, or -1 when the
 * value is not valid. */
int VNQM_convert_to_readable_group_state(const void *value, size_t length, vn_quorum_group_state_value *out);

#ifdef __cplusplus
}
#endif

#endif
