// The type-property tables, the shared empty values and the handle text form.
#include "vn/cu_types.h"

#include <cstdio>

namespace {

constexpr uint32_t kInt32 = CU_DTC_NUMERIC | CU_DTC_INTEGER | CU_DTC_SIGNED | CU_DTC_32BIT;
constexpr uint32_t kUint32 = CU_DTC_NUMERIC | CU_DTC_INTEGER | CU_DTC_32BIT;
constexpr uint32_t kInt64 = CU_DTC_NUMERIC | CU_DTC_INTEGER | CU_DTC_SIGNED | CU_DTC_64BIT;
constexpr uint32_t kUint64 = CU_DTC_NUMERIC | CU_DTC_INTEGER | CU_DTC_64BIT;
constexpr uint32_t kFloat32 = CU_DTC_NUMERIC | CU_DTC_FLOAT | CU_DTC_SIGNED | CU_DTC_32BIT;
constexpr uint32_t kFloat64 = CU_DTC_NUMERIC | CU_DTC_FLOAT | CU_DTC_SIGNED | CU_DTC_64BIT;
constexpr uint32_t kArray = CU_DTC_PTR | CU_DTC_ARRAY;

// Zero-length forms of the by-pointer types. Const, so they live in read-only memory and a
// caller that writes into a shared empty value faults at once instead of corrupting it.
const vn_binary_t empty_binary{};
const vn_sbs_t empty_sbs{};
const vn_array_t empty_array{};
const vn_structured_data_t empty_sd{};
// No class (0x1fff in the class bits) and no resource: all twenty bytes set.
const vn_resource_handle_t invalid_handle = {0xffffffffu, {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}};

}  // namespace

extern "C" {

const uint32_t cu_dtc_table_1[CU_DTC_TABLE_SIZE] = {
    0,                  // VN_UNKNOWN
    0,                  // VN_NONE
    kInt32,             // VN_INT32
    kUint32,            // VN_UINT32
    kInt64,             // VN_INT64
    kUint64,            // VN_UINT64
    kFloat32,           // VN_FLOAT32
    kFloat64,           // VN_FLOAT64
    CU_DTC_PTR,         // VN_CHAR_PTR
    CU_DTC_PTR,         // VN_BINARY_PTR
    CU_DTC_PTR,         // VN_RSRC_HANDLE_PTR
    CU_DTC_PTR,         // VN_SD_PTR
    CU_DTC_PTR,         // VN_SBS_PTR
    kArray, kArray, kArray, kArray, kArray,
    kArray, kArray, kArray, kArray, kArray,  // VN_INT32_ARRAY .. VN_SD_PTR_ARRAY
};

const vn_data_type_t cu_dtc_base_types_1[CU_DTC_TABLE_SIZE] = {
    VN_UNKNOWN, VN_NONE, VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64,
    VN_CHAR_PTR, VN_BINARY_PTR, VN_RSRC_HANDLE_PTR, VN_SD_PTR, VN_SBS_PTR,
    // arrays: the scalar of the same name, code - 11
    VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64,
    VN_CHAR_PTR, VN_BINARY_PTR, VN_RSRC_HANDLE_PTR, VN_SD_PTR,
};

const char *const cu_ptr_empty_char_1 = "";
const vn_binary_t *const cu_ptr_empty_binary_1 = &empty_binary;
const vn_sbs_t *const cu_ptr_empty_sbs_1 = &empty_sbs;
const vn_array_t *const cu_ptr_empty_array_1 = &empty_array;
const vn_structured_data_t *const cu_ptr_empty_sd_1 = &empty_sd;
const vn_resource_handle_t *const cu_ptr_invld_rsrc_hndl_1 = &invalid_handle;

int cu_format_rsrc_handle_1(const vn_resource_handle_t *rh, char *buf, size_t len)
{
    if (buf == nullptr || len == 0) return -1;
    buf[0] = '\0';
    if (rh == nullptr) return -1;
    int n = snprintf(buf, len, VN_RH_FORMAT, unsigned{vn_rh_half(rh, 0)}, unsigned{vn_rh_half(rh, 1)},
                     rh->id[0], rh->id[1], rh->id[2], rh->id[3]);
    if (n < 0 || static_cast<size_t>(n) >= len) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

}  // extern "C"
