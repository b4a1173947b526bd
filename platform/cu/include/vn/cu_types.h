// Typed values shared by every process: data type codes, the 8-byte value, binaries, arrays,
// structured data, the 20-byte resource handle, the type-property table and the shared empty
// values. Plain C layouts, so C and C++ callers and the byte-level encoders agree on them.
#ifndef VN_CU_TYPES_H
#define VN_CU_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data type codes. 13 to 22 are the arrays of 2 to 11, in the same order. */
#ifdef __cplusplus
typedef enum vn_data_type : int32_t {
#else
typedef enum vn_data_type {
#endif
    VN_UNKNOWN = 0,
    VN_NONE = 1,
    VN_INT32 = 2,
    VN_UINT32 = 3,
    VN_INT64 = 4,
    VN_UINT64 = 5,
    VN_FLOAT32 = 6,
    VN_FLOAT64 = 7,
    VN_CHAR_PTR = 8,
    VN_BINARY_PTR = 9,
    VN_RSRC_HANDLE_PTR = 10,
    VN_SD_PTR = 11,
    VN_SBS_PTR = 12,
    VN_INT32_ARRAY = 13,
    VN_UINT32_ARRAY = 14,
    VN_INT64_ARRAY = 15,
    VN_UINT64_ARRAY = 16,
    VN_FLOAT32_ARRAY = 17,
    VN_FLOAT64_ARRAY = 18,
    VN_CHAR_PTR_ARRAY = 19,
    VN_BINARY_PTR_ARRAY = 20,
    VN_RSRC_HANDLE_PTR_ARRAY = 21,
    VN_SD_PTR_ARRAY = 22
} vn_data_type_t;

/* Number of codes in the type tables; codes at or above it are never valid. */
#define CU_DTC_TABLE_SIZE 23

struct vn_binary;
struct vn_sbs;
struct vn_array;
struct vn_structured_data;
struct vn_resource_handle;

/* One typed value: 8 bytes. 32-bit numbers and 32-bit floats sit in the first four bytes,
 * 64-bit numbers and doubles fill all eight, every other type is a pointer.
 * The first member is 8 bytes wide: `vn_value_t v{}` (and `{0}`) sets only the first member
 * with some compilers, and a narrower one would leave a pointer read from it half garbage. */
typedef union vn_value {
    int64_t val_int64;
    int32_t val_int32;
    uint32_t val_uint32;
    uint64_t val_uint64;
    float val_float32;
    double val_float64;
    char *ptr_char;
    struct vn_binary *ptr_binary;
    struct vn_resource_handle *ptr_rsrc_handle;
    struct vn_structured_data *ptr_sd;
    struct vn_sbs *ptr_sbs;
    struct vn_array *ptr_array;
    void *ptr_void;
} vn_value_t;

/* Binary value: a 32-bit byte count, then that many bytes, in one allocation. */
typedef struct vn_binary {
    uint32_t length;
    unsigned char data[];
} vn_binary_t;

/* Structured byte string: the same form as a binary value. */
typedef struct vn_sbs {
    uint32_t length;
    unsigned char data[];
} vn_sbs_t;

/* Array: element count, a reserved word (0), then 8-byte elements of the element type. */
typedef struct vn_array {
    uint32_t element_count;
    uint32_t reserved;
    vn_value_t elements[];
} vn_array_t;

/* Structured data: element count, a reserved word (0), then 16-byte elements. */
typedef struct vn_structured_data_element {
    vn_data_type_t data_type;
    uint32_t reserved;
    vn_value_t value;
} vn_structured_data_element_t;

typedef struct vn_structured_data {
    uint32_t element_count;
    uint32_t reserved;
    vn_structured_data_element_t elements[];
} vn_structured_data_t;

/* Resource handle, 20 bytes: a 32-bit header and four 32-bit id words. The header's half at the
 * lower address holds the class id in bits 0-12 and, in bit 0x4000, the mark that id[0] (high
 * half) and id[1] (low half) are a 64-bit node id. */
typedef struct vn_resource_handle {
    uint32_t header;
    uint32_t id[4];
} vn_resource_handle_t;

#define VN_RH_CLASS_ID_MASK 0x1fffu
#define VN_RH_HAS_NODE_ID 0x4000u

/* Text form of a handle: six hexadecimal words, the two 16-bit halves of the header in memory
 * order, then the four id words. */
#define VN_RH_FORMAT "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x"
/* Room for the text form and its NUL. */
#define CU_RH_TEXT_SIZE 64

/* The 16-bit half of the header at byte offset 0 (which = 0) or 2 (which = 1). */
static inline uint16_t vn_rh_half(const vn_resource_handle_t *rh, int which)
{
    const unsigned char *p = (const unsigned char *)&rh->header + (which ? 2 : 0);
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

/* Writes the text form of `rh` into buf (at most len bytes with the NUL). Returns the length of
 * the text, or -1 when rh or buf is null or len is too small (buf then holds ""). */
int cu_format_rsrc_handle_1(const vn_resource_handle_t *rh, char *buf, size_t len);

/* Type properties, one word per code in cu_dtc_table_1. */
#define CU_DTC_NUMERIC 0x0001u /* a number: 2 to 7 */
#define CU_DTC_INTEGER 0x0002u /* an integer: 2 to 5 */
#define CU_DTC_SIGNED  0x0004u /* signed: 2, 4, 6, 7 */
#define CU_DTC_FLOAT   0x0008u /* floating point: 6, 7 */
#define CU_DTC_32BIT   0x0010u /* held in the first four bytes: 2, 3, 6 */
#define CU_DTC_64BIT   0x0020u /* held in all eight bytes: 4, 5, 7 */
#define CU_DTC_PTR     0x0040u /* the value is a pointer to a memory block: 8 to 22 */
#define CU_DTC_ARRAY   0x0080u /* an array: 13 to 22 */

extern const uint32_t cu_dtc_table_1[CU_DTC_TABLE_SIZE];
/* The element type of each array code (code - 11); every other code maps to itself. */
extern const vn_data_type_t cu_dtc_base_types_1[CU_DTC_TABLE_SIZE];

#define cu_dtc_table cu_dtc_table_1
#define cu_dtc_base_types cu_dtc_base_types_1

/* Bounded lookups: a code outside 0..22 has no properties and no base type (VN_UNKNOWN). */
static inline uint32_t cu_dtc_props(int32_t type)
{
    return (type >= 0 && type < CU_DTC_TABLE_SIZE) ? cu_dtc_table_1[type] : 0u;
}
static inline vn_data_type_t cu_dtc_base_type(int32_t type)
{
    return (type >= 0 && type < CU_DTC_TABLE_SIZE) ? cu_dtc_base_types_1[type] : VN_UNKNOWN;
}
static inline int cu_dtc_is_ptr(int32_t type) { return (cu_dtc_props(type) & CU_DTC_PTR) != 0; }
static inline int cu_dtc_is_array(int32_t type) { return (cu_dtc_props(type) & CU_DTC_ARRAY) != 0; }

/* Shared empty values and the invalid handle: one copy per process, in read-only memory, never
 * freed and never written. Store them into a vn_value_t with a cast. */
extern const char *const cu_ptr_empty_char_1;
extern const vn_binary_t *const cu_ptr_empty_binary_1;
extern const vn_sbs_t *const cu_ptr_empty_sbs_1;
extern const vn_array_t *const cu_ptr_empty_array_1;
extern const vn_structured_data_t *const cu_ptr_empty_sd_1;
extern const vn_resource_handle_t *const cu_ptr_invld_rsrc_hndl_1;

#define cu_ptr_invld_rsrc_hndl cu_ptr_invld_rsrc_hndl_1

#ifdef __cplusplus
}

static_assert(sizeof(vn_value_t) == 8, "value is 8 bytes");
static_assert(sizeof(vn_data_type_t) == 4, "type code is a 32-bit word");
static_assert(sizeof(vn_resource_handle_t) == 20, "resource handle is 20 bytes");
static_assert(sizeof(vn_binary_t) == 4 && offsetof(vn_binary_t, data) == 4, "binary header");
static_assert(sizeof(vn_array_t) == 8 && offsetof(vn_array_t, elements) == 8, "array header");
static_assert(sizeof(vn_structured_data_element_t) == 16, "sd element is 16 bytes");
static_assert(offsetof(vn_structured_data_element_t, value) == 8, "sd element value at 8");
static_assert(sizeof(vn_structured_data_t) == 8 && offsetof(vn_structured_data_t, elements) == 8,
              "sd header");
#endif

#endif
