// The library's own dump of a table (regdump prints it): the definition, then every row.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "vn/cu_error.h"
#include "vn/sr.h"

namespace {

void print_value(FILE* out, int32_t type, const vn_value_t& v) {
  switch (type) {
    case VN_INT32: std::fprintf(out, "%d", v.val_int32); return;
    case VN_UINT32: std::fprintf(out, "%u", v.val_uint32); return;
    case VN_INT64: std::fprintf(out, "%" PRId64, v.val_int64); return;
    case VN_UINT64: std::fprintf(out, "%" PRIu64, v.val_uint64); return;
    case VN_FLOAT32: std::fprintf(out, "%f", static_cast<double>(v.val_float32)); return;
    case VN_FLOAT64: std::fprintf(out, "%f", v.val_float64); return;
    case VN_CHAR_PTR: {
      std::fputc('"', out);
      for (const char* p = v.ptr_char ? v.ptr_char : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') std::fprintf(out, "\\%c", c);
        else if (c < 0x20 || c == 0x7f) std::fprintf(out, "\\x%02x", c);
        else std::fputc(c, out);
      }
      std::fputc('"', out);
      return;
    }
    case VN_BINARY_PTR:
    case VN_SBS_PTR:
      std::fputs("0x", out);
      if (v.ptr_binary)
        for (uint32_t i = 0; i < v.ptr_binary->length; ++i) std::fprintf(out, "%02x", v.ptr_binary->data[i]);
      return;
    case VN_RSRC_HANDLE_PTR: {
      char buf[CU_RH_TEXT_SIZE];
      vn_resource_handle_t zero{};
      cu_format_rsrc_handle_1(v.ptr_rsrc_handle ? v.ptr_rsrc_handle : &zero, buf, sizeof buf);
      std::fprintf(out, "\"%s\"", buf);
      return;
    }
    case VN_SD_PTR: {
      std::fputc('[', out);
      for (uint32_t i = 0; v.ptr_sd && i < v.ptr_sd->element_count; ++i) {
        if (i) std::fputc(',', out);
        print_value(out, v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
      }
      std::fputc(']', out);
      return;
    }
    default:
      break;
  }
  if (cu_dtc_is_array(type)) {
    std::fputc('{', out);
    for (uint32_t i = 0; v.ptr_array && i < v.ptr_array->element_count; ++i) {
      if (i) std::fputc(',', out);
      print_value(out, cu_dtc_base_type(type), v.ptr_array->elements[i]);
    }
    std::fputc('}', out);
  }
}

void free_field(int32_t type, vn_value_t& v) {
  if (cu_dtc_is_ptr(type)) std::free(v.ptr_void);
}

}  // namespace

extern "C" int sr_i_dump_table(sr_table_t* table, FILE* out, int first_row, int row_count) {
  if (!out) return cu_set_error_1(SR_INVALID_ARGUMENT, nullptr, "vn_sr.cat", 1, 1, "2606-001 An argument is not valid: %1$s.\n", "stream");
  sr_table_metadata_t* md = nullptr;
  if (int rc = sr_get_table_metadata_1(table, 1, &md)) return rc;
  std::fprintf(out, "table %s: columns %u rows %u tcc %" PRIu64 "\n", md->name, md->num_columns, md->num_rows,
               md->change_counter);
  for (uint32_t c = 0; c < md->num_columns; ++c) {
    const sr_column_t& col = md->columns[c];
    std::fprintf(out, "column %u: name %s type %d qualifier %d properties %d default ", c, col.name, col.type,
                 col.qualifier, col.properties);
    print_value(out, col.type, col.default_value);
    if (col.sd_def) {
      std::fputs(" fields", out);
      for (uint32_t f = 0; f < col.sd_def->count; ++f)
        std::fprintf(out, " %s:%d", col.sd_def->fields[f].name, col.sd_def->fields[f].type);
    }
    std::fputc('\n', out);
  }
  uint32_t first = first_row < 0 ? 0 : static_cast<uint32_t>(first_row);
  uint32_t last = md->num_rows;
  if (row_count >= 0 && uint64_t{first} + static_cast<uint32_t>(row_count) < last) last = first + static_cast<uint32_t>(row_count);
  int rc = 0;
  for (uint32_t r = first; r < last && rc == 0; ++r) {
    std::fprintf(out, "row %u:", r);
    for (uint32_t c = 0; c < md->num_columns && rc == 0; ++c) {
      vn_value_t v{};
      rc = sr_get_field_by_index_1(table, r, md->columns[c].name, &v);
      if (rc) break;
      std::fprintf(out, " %s=", md->columns[c].name);
      print_value(out, md->columns[c].type, v);
      free_field(md->columns[c].type, v);
    }
    std::fputc('\n', out);
  }
  sr_free_table_metadata_1(md);
  return rc;
}
