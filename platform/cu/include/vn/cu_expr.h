// The expression language of the common utilities: select strings, event expressions, table
// selections and filters. A caller compiles a text once, resolving every name through its own
// callback into {data type, id}, and then evaluates the compiled form against value slots as
// often as it likes. Probe, expand, same and props answer the questions the broker and the
// resource managers ask about a compiled expression without evaluating it.
//
// Every function returns 0 or one of the CU_EXPR_E_* codes, and every failure leaves the
// thread's error (cu_get_error_1) behind: catalogue "vn_cu.cat", set 2.
#ifndef VN_CU_EXPR_H
#define VN_CU_EXPR_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_types.h"

struct cu_expr;
typedef struct cu_expr cu_expr_t;  // opaque, immutable after compile

// Allocation table. When given to compile, every block the library keeps or returns comes from
// it; the table must outlive the compiled expression.
struct cu_mem_funcs_t {
  void *(*mf_malloc)(size_t);
  void (*mf_free)(void *);
  void *(*mf_realloc)(void *, size_t);
};

// The resolver's answer for one name.
struct cu_expr_name_t {
  int32_t data_type;
  int32_t id;
};

// Called once per name and once per field name, in text order. `name` is NUL-terminated and
// exactly as written (with any "@" suffix); `parent` is -1 for a top-level name, else the id
// answered for the structured value the field belongs to. 0 accepts, anything else rejects.
typedef int (*cu_expr_resolver_t)(void *ctx, const char *name, uint32_t name_len, int32_t parent,
                                  cu_expr_name_t *answer);

// A positional value ($RH, $S, ...), bound at compile time in text order. Pointer values are in
// native form and copied.
struct cu_expr_param_t {
  int32_t data_type;
  vn_value_t value;
};

// 7-argument exec: one entry per id. slot >= 0 reads that slot; slot -1 takes `constant` as the
// value (the pointer itself for pointer types, else a pointer to an 8-byte value).
struct cu_expr_slot_map_t {
  int32_t slot;
  const void *constant;
};

struct cu_expr_props_t {
  uint32_t ep_refs;       // references (a name with its fields and subscripts counts once)
  uint32_t ep_operators;  // unary and binary operators, logical ones included
  uint32_t ep_constants;  // literals, list literals and bound parameters
  uint32_t ep_params;     // bound parameters
  uint32_t ep_ids;        // distinct top-level ids
  uint32_t ep_id_mask;    // bit n for every top-level id n < 32
};

// Probe result: one block; the value area starts at offset 16. Strings: ep_value_count u32
// offsets from the start of the value area, then the NUL-terminated strings. Numbers:
// ep_value_count 64-bit words, {low, high} pairs in ascending order.
struct cu_expr_probe_t {
  int32_t ep_polarity;  // 1: the values are those that cannot match
  int32_t ep_data_type;
  uint32_t ep_value_count;
  uint32_t ep_reserved;
};

typedef const char *(*cu_expr_map_name_t)(void *ctx, int32_t id, int32_t parent,
                                          int32_t expected_type);
typedef int (*cu_expr_xlate_t)(void *ctx, int32_t id, int32_t count, int32_t type,
                               const vn_value_t *value, int32_t *new_type, vn_value_t *new_value);
typedef void (*cu_expr_free_value_t)(void *ctx, int32_t type, vn_value_t *value);

enum : uint32_t {
  CU_EXPR_RELOC = 0x01,         // exec: pointer-typed values are in the relocatable form
  CU_EXPR_MODIFIERS = 0x02,     // the resolver understands "@" suffixes (no effect)
  CU_EXPR_NATIVE = 0x08,        // exec: native form (the default)
  CU_EXPR_BASE_OFFSETS = 0x10,  // 7-argument exec: pointer-typed slots hold offsets from base
  CU_EXPR_SLOT_MAP = 0x20,      // 7-argument exec, required there: ids index the map
  CU_EXPR_SAME_EXACT = 0x100    // same: constants must also be equal in value
};

enum : int {
  CU_EXPR_E_ARG = 1,
  CU_EXPR_E_NOMEM = 2,
  CU_EXPR_E_SYNTAX = 3,
  CU_EXPR_E_NAME = 4,
  CU_EXPR_E_DIVZERO = 5,
  CU_EXPR_E_NOVALUE = 6,
  CU_EXPR_E_TYPE = 7,
  CU_EXPR_E_RANGE = 8,
  CU_EXPR_E_PATTERN = 9,
  CU_EXPR_E_PARAM = 10,
  CU_EXPR_E_LIMIT = 11,
  CU_EXPR_E_CONST = 12,
  CU_EXPR_E_ARITH = 13,
  CU_EXPR_E_CALLBACK = 14
};

// Limits that keep hostile texts bounded.
#define CU_EXPR_MAX_TEXT (1024u * 1024u)
#define CU_EXPR_MAX_NESTING 128u
#define CU_EXPR_MAX_DEPTH 1024u
#define CU_EXPR_MAX_LIST 65536u
#define CU_EXPR_MAX_NAME 1024u

// Catalogue of the library's messages, set 2 of "vn_cu.cat"; index = message number.
#define CU_EXPR_MSG_CAT "vn_cu.cat"
#define CU_EXPR_MSG_SET 2
extern const char *const cu_mesgtbl_cu_expr_set[16];

int cu_comp_expr_1(const char *text, uint32_t flags, cu_expr_resolver_t resolver, void *ctx,
                   cu_expr_t **out, const cu_mem_funcs_t *mem = nullptr,
                   const cu_expr_param_t *params = nullptr, uint32_t param_count = 0);
// Alias used by some callers.
inline int cu_comp_expr(const char *text, uint32_t flags, cu_expr_resolver_t resolver, void *ctx,
                        cu_expr_t **out, const cu_mem_funcs_t *mem = nullptr,
                        const cu_expr_param_t *params = nullptr, uint32_t param_count = 0) {
  return cu_comp_expr_1(text, flags, resolver, ctx, out, mem, params, param_count);
}

// Values are borrowed for the call; *result is 1 or 0 on success and 0 on failure.
int cu_exec_expr_1(const cu_expr_t *expr, uint32_t flags, const vn_value_t *values,
                   uint32_t value_count, int *result, const cu_mem_funcs_t *mem = nullptr);
int cu_exec_expr_1(const cu_expr_t *expr, uint32_t flags, const void *slots, uint32_t slot_count,
                   int *result, const void *base, const cu_expr_slot_map_t *map);

// *out is null when the expression does not restrict `id`; else one block to free with the
// table's free (or free()).
int cu_probe_expr_1(const cu_expr_t *expr, uint32_t flags, int32_t id, cu_expr_probe_t **out,
                    const cu_mem_funcs_t *mem = nullptr);

// Writes the expression back as canonical text, names through map_id_to_name and the
// comparisons of the ids in xlate_ids with string constants through translate_value.
int cu_expand_expr_1(const cu_expr_t *expr, uint32_t flags, char **out_text,
                     const int32_t *xlate_ids, uint32_t xlate_count, void *ctx,
                     cu_expr_map_name_t map_id_to_name, cu_expr_xlate_t translate_value,
                     cu_expr_free_value_t free_value, const cu_mem_funcs_t *mem = nullptr);

// *same = 1 when both trees have the same shape (and, with CU_EXPR_SAME_EXACT, constants).
int cu_same_expr_1(const cu_expr_t *a, const cu_expr_t *b, uint32_t flags, int *same);

int cu_get_expr_props_1(const cu_expr_t *expr, cu_expr_props_t *props);

// Null is a no-op. The table recorded at compile time releases the blocks.
int cu_free_expr_1(cu_expr_t *expr, const cu_mem_funcs_t *mem = nullptr);

// Writes `s` as a double-quoted literal that compile reads back as exactly `s`.
int cu_quote_expr_str_1(const char *s, char **out, const cu_mem_funcs_t *mem = nullptr);

#endif
