// The data-type table, value layouts, the handle text form and the shared empty values.
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "vn/cu_types.h"

namespace {

// Checks the type table, the byte layout of values, the text form of resource handles and the
// shared empty values against fixed expectations. The type and handle tests walk tables of
// expected rows, while the layout tests write through the types and read the raw bytes back, so
// that a changed offset or size shows. The expected bytes assume a little-endian machine. The last
// tests check the contents of the shared empty values and then, in child processes, that writing
// to them kills the writer.
struct TypeCase {
    int32_t code;
    uint32_t props;
    vn_data_type_t base;
};

// Short names so that each row below can spell out its property word as an OR of bits.
constexpr uint32_t N = CU_DTC_NUMERIC, I = CU_DTC_INTEGER, S = CU_DTC_SIGNED, F = CU_DTC_FLOAT,
                   W32 = CU_DTC_32BIT, W64 = CU_DTC_64BIT, P = CU_DTC_PTR, A = CU_DTC_ARRAY;

// A row's position must equal its code, so new types go in at their numeric place. Arrays carry
// the pointer and array bits alone; the numeric bits belong to the element type, found through the
// base type.
const TypeCase kTypes[] = {
    {VN_UNKNOWN, 0, VN_UNKNOWN},
    {VN_NONE, 0, VN_NONE},
    {VN_INT32, N | I | S | W32, VN_INT32},
    {VN_UINT32, N | I | W32, VN_UINT32},
    {VN_INT64, N | I | S | W64, VN_INT64},
    {VN_UINT64, N | I | W64, VN_UINT64},
    {VN_FLOAT32, N | F | S | W32, VN_FLOAT32},
    {VN_FLOAT64, N | F | S | W64, VN_FLOAT64},
    {VN_CHAR_PTR, P, VN_CHAR_PTR},
    {VN_BINARY_PTR, P, VN_BINARY_PTR},
    {VN_RSRC_HANDLE_PTR, P, VN_RSRC_HANDLE_PTR},
    {VN_SD_PTR, P, VN_SD_PTR},
    {VN_SBS_PTR, P, VN_SBS_PTR},
    {VN_INT32_ARRAY, P | A, VN_INT32},
    {VN_UINT32_ARRAY, P | A, VN_UINT32},
    {VN_INT64_ARRAY, P | A, VN_INT64},
    {VN_UINT64_ARRAY, P | A, VN_UINT64},
    {VN_FLOAT32_ARRAY, P | A, VN_FLOAT32},
    {VN_FLOAT64_ARRAY, P | A, VN_FLOAT64},
    {VN_CHAR_PTR_ARRAY, P | A, VN_CHAR_PTR},
    {VN_BINARY_PTR_ARRAY, P | A, VN_BINARY_PTR},
    {VN_RSRC_HANDLE_PTR_ARRAY, P | A, VN_RSRC_HANDLE_PTR},
    {VN_SD_PTR_ARRAY, P | A, VN_SD_PTR},
};

TEST(DataTypeTable, CodesRunFromZeroToTwentyTwoInOrder)
{
    // The row count is checked first and fatally, so the loop cannot run past the end of kTypes.
    ASSERT_EQ(sizeof kTypes / sizeof kTypes[0], size_t{CU_DTC_TABLE_SIZE});
    for (int i = 0; i < CU_DTC_TABLE_SIZE; ++i) EXPECT_EQ(kTypes[i].code, i);
}

TEST(DataTypeTable, PropertiesAndBaseTypes)
{
    for (const TypeCase &c : kTypes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cu_dtc_table_1[c.code], c.props);
        EXPECT_EQ(cu_dtc_base_types_1[c.code], c.base);
        EXPECT_EQ(cu_dtc_is_ptr(c.code), (c.props & P) != 0);
        EXPECT_EQ(cu_dtc_is_array(c.code), (c.props & A) != 0);
        // arrays: the element type is the code minus 11
        if (c.props & A) {
            // For example VN_INT32_ARRAY is 13 and VN_INT32 is 2. The array codes 13 to 22 map to
            // 2 to 11, so VN_SBS_PTR at 12 has no array form.
            EXPECT_EQ(cu_dtc_base_type(c.code), c.code - 11);
        }
    }
}

TEST(DataTypeTable, CodesOutsideTheTableHaveNoProperties)
{
    // 23 is the first code past the table. The negative codes matter because a check against the
    // upper end alone would let them index in front of it.
    for (int32_t code : {-1, 23, 24, 0x7fffffff, static_cast<int32_t>(0x80000000)}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(cu_dtc_props(code), 0u);
        EXPECT_EQ(cu_dtc_base_type(code), VN_UNKNOWN);
        EXPECT_FALSE(cu_dtc_is_ptr(code));
    }
}

TEST(ValueLayout, ThirtyTwoBitValuesSitInTheFirstFourBytes)
{
    vn_value_t v;
    // A filler that does not occur in the written value, so bytes the 32-bit store left alone can
    // be recognised.
    memset(&v, 0xee, sizeof v);
    v.val_uint32 = 0x11223344u;
    unsigned char b[8];
    memcpy(b, &v, 8);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[3], 0x11);
    EXPECT_EQ(b[4], 0xee);  // the other half is not touched
    v.val_uint64 = 0x0102030405060708ull;
    // The low half of a 64-bit value shares its place with the 32-bit member, so a read through
    // the smaller member gives 0x05060708.
    EXPECT_EQ(v.val_uint32, 0x05060708u);
}

// Code everywhere starts a value with `{}` and reads a null pointer from it: the braces must
// clear all eight bytes, not just a four-byte first member. Built over dirty memory so that
// what was not cleared shows.
TEST(ValueLayout, EmptyBracesClearAllEightBytes)
{
    alignas(vn_value_t) unsigned char raw[sizeof(vn_value_t)];
    memset(raw, 0xab, sizeof raw);
    vn_value_t *v = new (raw) vn_value_t{};
    EXPECT_EQ(v->ptr_void, nullptr);
    EXPECT_EQ(v->val_uint64, 0u);
}

TEST(ValueLayout, StructuredDataElementsAreSixteenBytes)
{
    // An 8-byte header followed by two 16-byte elements.
    alignas(8) unsigned char block[8 + 2 * 16] = {};
    auto *sd = reinterpret_cast<vn_structured_data_t *>(block);
    sd->element_count = 2;
    sd->elements[1].data_type = VN_UINT64;
    sd->elements[1].value.val_uint64 = 7;
    uint32_t type;
    uint64_t value;
    // Read back by raw offset, not through the struct: element 1 starts at 8 + 16 = 24 and its
    // value lies 8 bytes further, at 32.
    memcpy(&type, block + 8 + 16, 4);
    memcpy(&value, block + 8 + 16 + 8, 8);
    EXPECT_EQ(type, uint32_t{VN_UINT64});
    EXPECT_EQ(value, 7u);
}

struct HandleCase {
    const char *what;
    // Two 16-bit halves and four 32-bit words, 20 bytes in memory order; 0x34, 0x12 prints as
    // 0x1234.
    unsigned char bytes[20];
    const char *text;
};

const HandleCase kHandles[] = {
    {"zero", {}, "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000"},
    {"halves in memory order",
     {0x34, 0x12, 0x78, 0x56, 0x01, 0, 0, 0, 0xff, 0xee, 0xdd, 0xcc, 0, 0, 0, 0x80, 9, 0, 0, 0},
     "0x1234 0x5678 0x00000001 0xccddeeff 0x80000000 0x00000009"},
};

TEST(ResourceHandle, TextForm)
{
    for (const HandleCase &c : kHandles) {
        SCOPED_TRACE(c.what);
        vn_resource_handle_t rh;
        memcpy(&rh, c.bytes, sizeof rh);
        char buf[CU_RH_TEXT_SIZE];
        int n = cu_format_rsrc_handle_1(&rh, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
        // The result is the text length without the terminating zero: 2 * 6 + 4 * 10 digits and
        // prefixes plus 5 spaces make 57.
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
        EXPECT_EQ(vn_rh_half(&rh, 0), c.bytes[0] | c.bytes[1] << 8);
    }
}

TEST(ResourceHandle, TextFormRefusesShortBuffersAndNull)
{
    vn_resource_handle_t rh{};
    char buf[CU_RH_TEXT_SIZE];
    // Filled with non-zero bytes so that the empty string after a refusal must have been written
    // by the call; a short buffer gets no truncated text.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(cu_format_rsrc_handle_1(&rh, buf, 57), -1);  // 57 characters need 58 bytes
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cu_format_rsrc_handle_1(&rh, buf, 58), 57);
    EXPECT_EQ(cu_format_rsrc_handle_1(nullptr, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cu_format_rsrc_handle_1(&rh, nullptr, 10), -1);
}

TEST(EmptyValues, AreEmptyAndTheInvalidHandleNamesNoClass)
{
    EXPECT_STREQ(cu_ptr_empty_char_1, "");
    EXPECT_EQ(cu_ptr_empty_binary_1->length, 0u);
    EXPECT_EQ(cu_ptr_empty_sbs_1->length, 0u);
    EXPECT_EQ(cu_ptr_empty_array_1->element_count, 0u);
    EXPECT_EQ(cu_ptr_empty_sd_1->element_count, 0u);
    EXPECT_EQ(cu_ptr_invld_rsrc_hndl, cu_ptr_invld_rsrc_hndl_1);
    // The first half is 0xffff, and the mask keeps its low 13 bits, leaving every class bit set.
    EXPECT_EQ(vn_rh_half(cu_ptr_invld_rsrc_hndl_1, 0) & VN_RH_CLASS_ID_MASK, 0x1fffu);
    vn_resource_handle_t zero{};
    // An all-zero handle is a different value, so zeroing a handle does not make it the invalid
    // one.
    EXPECT_NE(memcmp(&zero, cu_ptr_invld_rsrc_hndl_1, sizeof zero), 0);
    char buf[CU_RH_TEXT_SIZE];
    cu_format_rsrc_handle_1(cu_ptr_invld_rsrc_hndl_1, buf, sizeof buf);
    EXPECT_STREQ(buf, "0xffff 0xffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff");
}

// A caller that writes into a shared empty value must fail at once, not change it for all.
TEST(EmptyValuesDeathTest, AreReadOnly)
{
    // In this style the child runs the test binary again from the start instead of continuing from
    // a bare fork, which is more dependable if the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The volatile store keeps the compiler from removing a write whose result is never read. The
    // empty pattern accepts whatever the dying child prints.
    EXPECT_DEATH(
        {
            auto *b = const_cast<vn_binary_t *>(cu_ptr_empty_binary_1);
            *reinterpret_cast<volatile uint32_t *>(&b->length) = 1;
        },
        "");
    EXPECT_DEATH(
        {
            auto *rh = const_cast<vn_resource_handle_t *>(cu_ptr_invld_rsrc_hndl_1);
            *reinterpret_cast<volatile uint32_t *>(&rh->id[0]) = 0;
        },
        "");
}

}  // namespace
