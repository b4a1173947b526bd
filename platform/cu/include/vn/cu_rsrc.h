/* Resource-handle questions answered from the handle's own layout (vn/cu_types.h): its class,
 * whether it is tied to one node, whether two handles name the same resource, and the node. */
#ifndef VN_CU_RSRC_H
#define VN_CU_RSRC_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The class id: bits 0-12 of the header's half at the lower address. 0 or -1 for a null rh. */
int cu_get_resource_class_id_1(const vn_resource_handle_t *rh, uint32_t *class_id);
/* 1 when the handle carries a node id (a fixed resource, bit 0x4000), 0 when not or null. */
int cu_rsrc_is_fixed_1(const vn_resource_handle_t *rh);
/* 1 when both name the same resource: the same class and the same four id words. The second
 * header half is not part of the name. */
int cu_rsrcs_are_same_1(const vn_resource_handle_t *a, const vn_resource_handle_t *b);
/* The 64-bit node id of a fixed resource (id[0] high, id[1] low); -1 for a handle without one. */
int cu_get_resource_node_id_1(const vn_resource_handle_t *rh, uint64_t *node_id);
/* A new peer domain's handle of class `class_id`: no node id; id[0] and id[1] the domain's
 * 64-bit internal id, id[2] with its top bit set (the mark of a peer-domain handle), id[3] the
 * handle's uniqueness. Drawn from the system's random source, so handles made on different
 * nodes at the same moment differ. Returns 0, or -1 for a null rh or no random bytes. */
int cu_mk_resource_handle_pd_1(uint32_t class_id, vn_resource_handle_t *rh);

/* The text form of a peer domain's identifier: the handle's four id words (id[0] most
 * significant) as one 128-bit number in base 62, digits "0-9A-Za-z", exactly 22 characters
 * (leading zeros kept; no dash, no blank, no "/"). buf receives them and a NUL (len >= 23).
 * Returns 0, or -1 for a null argument or a short buffer. */
#define CU_RSRC_ID_STRING_LEN 22
int cu_rsrc_id_to_string_1(const vn_resource_handle_t *rh, char *buf, size_t len);
/* The four id words of such a text; -1 (words untouched) for anything but 22 base-62 digits of a
 * number below 2^128. */
int cu_rsrc_id_from_string_1(const char *text, uint32_t id[4]);

#ifdef __cplusplus
}
#endif

#endif
