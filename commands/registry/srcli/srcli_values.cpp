// Text forms of typed values: data type and qualifier names, parsing a value of any column type,
// printing one, and structured-data definitions.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "srcli.h"

namespace {

struct TypeName {
  int type;
  const char* name;
  const char* upper;
  const char* lower;
};
const TypeName kTypes[] = {
    {VN_INT32, "int32", "I", "i"},           {VN_UINT32, "uint32", "UI", "ui"},
    {VN_INT64, "int64", "L", "l"},           {VN_UINT64, "uint64", "UL", "ul"},
    {VN_FLOAT32, "float32", "F", "f"},       {VN_FLOAT64, "float64", "D", "d"},
    {VN_CHAR_PTR, "char_ptr", "S", "s"},     {VN_BINARY_PTR, "binary_ptr", "B", "b"},
    {VN_RSRC_HANDLE_PTR, "rsrc_handle_ptr", "RH", "rh"}, {VN_SD_PTR, "sd_ptr", "SD", "sd"},
    {VN_INT32_ARRAY, "int32_array", nullptr, nullptr},   {VN_UINT32_ARRAY, "uint32_array", nullptr, nullptr},
    {VN_INT64_ARRAY, "int64_array", nullptr, nullptr},   {VN_UINT64_ARRAY, "uint64_array", nullptr, nullptr},
    {VN_FLOAT32_ARRAY, "float32_array", nullptr, nullptr}, {VN_FLOAT64_ARRAY, "float64_array", nullptr, nullptr},
    {VN_CHAR_PTR_ARRAY, "char_ptr_array", nullptr, nullptr}, {VN_BINARY_PTR_ARRAY, "binary_ptr_array", nullptr, nullptr},
    {VN_RSRC_HANDLE_PTR_ARRAY, "rsrc_handle_ptr_array", nullptr, nullptr},
    {VN_SD_PTR_ARRAY, "sd_ptr_array", nullptr, nullptr},
};

const char* type_name(int type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

// Message 82, 83 or 84 of set 1 with the value's text: an error line in phase 2.
int value_error(int num, const char* text) {
  std::vector<std::string> args{srcli_get_progname(), text ? text : ""};
  if (srcli_get_phase() == 2) {
    srcli_phase2_errnum(5, "", 0, SRCLI_SET, num, srcli_default(SRCLI_SET, num), args);
  } else {
    srcli_output_err_message(SRCLI_SET, num, srcli_default(SRCLI_SET, num), args);
    srcli_set_exitcode(5);
  }
  return -1;
}

void skip_spaces(const char*& p) {
  while (*p == ' ') ++p;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Element storage: starts at 8 and doubles.
struct Elems {
  std::vector<vn_value_t> v;
  Elems() { v.reserve(8); }
};

struct RhRow {
  size_t offset;
  unsigned long max;
  int width;
};
const RhRow rh_fmt[] = {{0, 0xffff, 2}, {2, 0xffff, 2}, {4, 0xffffffffUL, 4},
                        {8, 0xffffffffUL, 4}, {12, 0xffffffffUL, 4}, {16, 0xffffffffUL, 4}};
const int rh_fmt_num = 6;

}  // namespace

void srcli_free_value(int type, vn_value_t& v) {
  if (!cu_dtc_is_ptr(type) || !v.ptr_void) return;
  if (type == VN_SD_PTR) {
    for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i) srcli_free_value(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
  } else if (cu_dtc_is_array(type)) {
    for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) srcli_free_value(cu_dtc_base_type(type), v.ptr_array->elements[i]);
  }
  std::free(v.ptr_void);
  v.ptr_void = nullptr;
}

void srcli_free_sd_defn(sr_sd_def_t* def) {
  if (!def) return;
  for (uint32_t f = 0; f < def->count; ++f) std::free(def->fields[f].name);
  std::free(def);
}

void srcli_free_columns(std::vector<sr_column_t>& cols) {
  for (auto& c : cols) {
    std::free(c.name);
    srcli_free_value(c.type, c.default_value);
    srcli_free_sd_defn(c.sd_def);
  }
  cols.clear();
}

vn_data_type_t srcli_set_data_type(const char* text) {
  if (!text) return VN_UNKNOWN;
  for (const TypeName& t : kTypes) {
    if (std::strcmp(text, t.name) == 0) return static_cast<vn_data_type_t>(t.type);
    if (t.upper && (std::strcmp(text, t.upper) == 0 || std::strcmp(text, t.lower) == 0))
      return static_cast<vn_data_type_t>(t.type);
  }
  return VN_UNKNOWN;
}

sr_qualifier_t srcli_set_qualifier(const char* text) {
  if (!text) return SR_UNKNOWN_QUALIFIER;
  if (!std::strcmp(text, "pk") || !std::strcmp(text, "PK")) return SR_PRIMARY_KEY;
  if (!std::strcmp(text, "st") || !std::strcmp(text, "ST")) return SR_STANDARD;
  return SR_UNKNOWN_QUALIFIER;
}

int c2b(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int srcli_parse_rh_ret(const char** cursor, vn_resource_handle_t* out) {
  const char* start = *cursor;
  const char* p = start;
  uint8_t bytes[20] = {};
  for (int i = 0; i < rh_fmt_num; ++i) {
    skip_spaces(p);
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 0);
    // A sign would let strtoul wrap a negative number into range.
    if (end == p || *p == '-' || *p == '+' || errno == ERANGE || v > rh_fmt[i].max) return srcli_bad_rsrc_handle_syntax(start);
    if (rh_fmt[i].width == 2) {
      uint16_t h = static_cast<uint16_t>(v);
      std::memcpy(bytes + rh_fmt[i].offset, &h, 2);
    } else {
      uint32_t w = static_cast<uint32_t>(v);
      std::memcpy(bytes + rh_fmt[i].offset, &w, 4);
    }
    p = end;
  }
  std::memcpy(out, bytes, sizeof bytes);
  skip_spaces(p);
  *cursor = p;
  return 0;
}

int srcli_string_to_value(vn_value_t* out, const char** cursor, int type, const char* delims, const sr_sd_def_t* sd) {
  const char* start = *cursor;
  const char* p = start;
  char* end = nullptr;
  *out = vn_value_t{};
  switch (type) {
    case VN_INT32:
      out->val_int32 = static_cast<int32_t>(std::strtol(p, &end, 0));
      *cursor = end;
      return 0;
    case VN_UINT32:
      out->val_uint32 = static_cast<uint32_t>(std::strtoul(p, &end, 0));
      *cursor = end;
      return 0;
    case VN_INT64:
      out->val_int64 = std::strtoll(p, &end, 0);
      *cursor = end;
      return 0;
    case VN_UINT64:
      out->val_uint64 = std::strtoull(p, &end, 0);
      *cursor = end;
      return 0;
    case VN_FLOAT32:
      out->val_float32 = std::strtof(p, &end);
      *cursor = end;
      return 0;
    case VN_FLOAT64:
      out->val_float64 = std::strtod(p, &end);
      *cursor = end;
      return 0;
    case VN_CHAR_PTR: {
      std::string s;
      if (*p == '"' || *p == '\'') {
        char q = *p++;
        const char* b = p;
        while (*p && !(*p == q && p[-1] != '\\' ) ) ++p;
        // The opening quote is not a "preceding backslash" case: p[-1] at b is the quote itself.
        if (!*p) return -1;
        s.assign(b, p);
        ++p;
      } else {
        const char* b = p;
        size_t n = (delims && *delims) ? std::strcspn(p, delims) : std::strlen(p);
        p += n;
        s.assign(b, n);
      }
      skip_spaces(p);
      char* c = static_cast<char*>(std::malloc(s.size() + 1));
      if (!c) return srcli_nomem_error();
      std::memcpy(c, s.c_str(), s.size() + 1);
      out->ptr_char = c;
      *cursor = p;
      return 0;
    }
    case VN_BINARY_PTR: {
      if (!(p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) return value_error(82, start);
      p += 2;
      const char* h = p;
      while (is_hex(*p)) ++p;
      size_t digits = static_cast<size_t>(p - h);
      if (digits % 2) return value_error(82, start);
      auto* b = static_cast<vn_binary_t*>(std::malloc(4 + digits / 2));
      if (!b) return srcli_nomem_error();
      b->length = static_cast<uint32_t>(digits / 2);
      for (size_t i = 0; i < digits / 2; ++i)
        b->data[i] = static_cast<unsigned char>(c2b(h[2 * i]) << 4 | c2b(h[2 * i + 1]));
      out->ptr_binary = b;
      *cursor = p;
      return 0;
    }
    case VN_RSRC_HANDLE_PTR: {
      skip_spaces(p);
      auto* rh = static_cast<vn_resource_handle_t*>(std::malloc(sizeof(vn_resource_handle_t)));
      if (!rh) return srcli_nomem_error();
      if (srcli_parse_rh_ret(&p, rh) != 0) {
        std::free(rh);
        return -1;
      }
      out->ptr_rsrc_handle = rh;
      *cursor = p;
      return 0;
    }
    case VN_SD_PTR: {
      if (*p != '[') return value_error(83, start);
      ++p;
      uint32_t n = sd ? sd->count : 0;
      auto* v = static_cast<vn_structured_data_t*>(std::calloc(1, 8 + 16 * size_t{n}));
      if (!v) return srcli_nomem_error();
      v->element_count = n;
      vn_value_t whole{};
      whole.ptr_sd = v;
      v->element_count = 0;
      for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) {
          if (*p != ',') return srcli_free_value(VN_SD_PTR, whole), value_error(83, start);
          ++p;
        }
        v->elements[i].data_type = sd->fields[i].type;
        if (srcli_string_to_value(&v->elements[i].value, &p, sd->fields[i].type, ",]", nullptr) != 0) {
          srcli_free_value(VN_SD_PTR, whole);
          return srcli_get_exitcode() ? -1 : value_error(83, start);
        }
        v->element_count = i + 1;
      }
      if (*p != ']') return srcli_free_value(VN_SD_PTR, whole), value_error(83, start);
      ++p;
      skip_spaces(p);
      out->ptr_sd = v;
      *cursor = p;
      return 0;
    }
    default:
      break;
  }
  if (type >= VN_INT32_ARRAY && type <= VN_SD_PTR_ARRAY) {
    int bt = cu_dtc_base_type(type);
    skip_spaces(p);
    if (*p != '{') return value_error(84, start);
    ++p;
    Elems e;
    auto drop = [&] {
      for (auto& x : e.v) srcli_free_value(bt, x);
    };
    while (*p != '}') {
      vn_value_t v;
      if (srcli_string_to_value(&v, &p, bt, ",}", bt == VN_SD_PTR ? sd : nullptr) != 0) {
        drop();
        return srcli_get_exitcode() ? -1 : value_error(84, start);
      }
      e.v.push_back(v);
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return drop(), value_error(84, start);
    }
    ++p;
    skip_spaces(p);
    auto* a = static_cast<vn_array_t*>(std::calloc(1, 8 + 8 * e.v.size()));
    if (!a) return drop(), srcli_nomem_error();
    a->element_count = static_cast<uint32_t>(e.v.size());
    for (size_t i = 0; i < e.v.size(); ++i) a->elements[i] = e.v[i];
    out->ptr_array = a;
    *cursor = p;
    return 0;
  }
  return 0;  // 0, 1, 12 and codes above 22: nothing to read
}

int srcli_parse_column_value(const char* text, const sr_column_t& col, vn_value_t* out) {
  const char* p = text ? text : "";
  bool sd = col.type == VN_SD_PTR || col.type == VN_SD_PTR_ARRAY;
  return srcli_string_to_value(out, &p, col.type, sd ? ",]" : "", sd ? col.sd_def : nullptr);
}

void format_column_value(int type, const vn_value_t& v) {
  switch (type) {
    case VN_INT32: std::printf("%d", v.val_int32); return;
    case VN_UINT32: std::printf("%u", v.val_uint32); return;
    case VN_INT64: std::printf("%lld", static_cast<long long>(v.val_int64)); return;
    case VN_UINT64: std::printf("%llu", static_cast<unsigned long long>(v.val_uint64)); return;
    case VN_FLOAT32: std::printf("%f", static_cast<double>(v.val_float32)); return;
    case VN_FLOAT64: std::printf("%lf", v.val_float64); return;
    case VN_CHAR_PTR:
      if (v.ptr_char) srcli_output_string(stdout, v.ptr_char);
      return;
    case VN_BINARY_PTR:
      if (v.ptr_binary && v.ptr_binary->length) {
        std::printf("0x");
        for (uint32_t i = 0; i < v.ptr_binary->length; ++i) std::printf("%02x", v.ptr_binary->data[i]);
      }
      return;
    case VN_RSRC_HANDLE_PTR:
      if (!v.ptr_rsrc_handle) {
        std::printf("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"");
        return;
      }
      std::printf(VN_RH_FORMAT, vn_rh_half(v.ptr_rsrc_handle, 0), vn_rh_half(v.ptr_rsrc_handle, 1),
                  v.ptr_rsrc_handle->id[0], v.ptr_rsrc_handle->id[1], v.ptr_rsrc_handle->id[2], v.ptr_rsrc_handle->id[3]);
      return;
    case VN_SD_PTR:
      srcli_push_output_type(SRCLI_OUT_SD);
      std::printf("[");
      for (uint32_t i = 0; v.ptr_sd && i < v.ptr_sd->element_count; ++i) {
        if (i) std::printf(",");
        format_column_value(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
      }
      std::printf("]");
      srcli_pop_output_type();
      return;
    default:
      break;
  }
  if (type >= VN_INT32_ARRAY && type <= VN_SD_PTR_ARRAY) {
    srcli_push_output_type(SRCLI_OUT_ARRAY);
    std::printf("{");
    for (uint32_t i = 0; v.ptr_array && i < v.ptr_array->element_count; ++i) {
      if (i) std::printf(",");
      format_column_value(cu_dtc_base_type(type), v.ptr_array->elements[i]);
    }
    std::printf("}");
    srcli_pop_output_type();
  }
}

void srcli_print_datatype(int type) {
  if (type == VN_UNKNOWN) {
    std::printf("uknown");
    return;
  }
  if (const char* n = type_name(type)) std::printf("%s", n);
}

void srcli_print_qualifier(int qual) {
  switch (qual) {
    case 0: std::printf("unknown"); break;
    case 1: std::printf("system"); break;
    case 2: std::printf("st"); break;
    case 3: std::printf("pk"); break;
    default: break;
  }
}

int srcli_get_attr_value(const char* text, const std::string& sep, std::string& copy, const char** end) {
  if (!text) return -1;
  copy = srcli_token(text, sep, end);
  return 0;
}

int srcli_get_sd_defn(const char* text, const std::string& sep, std::string& copy, const char** end) {
  if (!text) return srcli_invalid_sd_defn(text);
  std::string marker = sep + sep;
  const char* at = std::strstr(text, marker.c_str());
  if (!at) {
    copy = text;
    if (end) *end = nullptr;
  } else {
    copy.assign(text, at);
    if (end) *end = at + marker.size();
  }
  return 0;
}

namespace {
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

int format_sd_defn(const char* text, const std::string& sep, sr_sd_def_t** def, uint32_t* count) {
  std::string copy = text ? text : "";
  size_t names = count_of(copy, "name" + sep), types = count_of(copy, "type" + sep);
  if (names != types || names < 1 || names > 4096) return srcli_invalid_sd_defn(text);
  auto* d = static_cast<sr_sd_def_t*>(std::calloc(1, sizeof(sr_sd_def_t) + names * sizeof(sr_sd_field_t)));
  if (!d) return srcli_nomem_error();
  int cur = -1;
  const char* p = copy.c_str();
  while (p) {
    const char* rest;
    std::string tok = srcli_token(p, sep, &rest);
    if (tok == "name") {
      if (static_cast<size_t>(cur + 1) >= names) return srcli_free_sd_defn(d), srcli_invalid_sd_defn(text);
      ++cur;
      std::string name;
      srcli_get_attr_value(rest ? rest : "", sep, name, &rest);
      d->fields[cur].name = strdup(name.c_str());
      d->fields[cur].type = VN_UNKNOWN;
    } else if (tok == "type" && cur >= 0) {
      std::string t;
      srcli_get_attr_value(rest ? rest : "", sep, t, &rest);
      d->fields[cur].type = srcli_set_data_type(t.c_str());
    } else {
      srcli_free_sd_defn(d);
      return srcli_invalid_sd_defn(text);
    }
    d->count = static_cast<uint32_t>(cur + 1);
    p = rest;
  }
  d->count = static_cast<uint32_t>(cur + 1);
  *def = d;
  if (count) *count = d->count;
  return 0;
}

void srcli_parse_pairs(const char* text, const std::string& sep, std::vector<std::pair<std::string, std::string>>& out) {
  const char* p = text;
  while (p && *p) {
    const char* rest;
    std::string name = srcli_token(p, sep, &rest);
    std::string value;
    p = nullptr;
    if (rest) {
      char close = *rest == '[' ? ']' : *rest == '{' ? '}' : 0;
      if (close) {
        const char* e = std::strchr(rest, close);
        if (!e) {
          value = rest;
        } else {
          value.assign(rest, e + 1);
          const char* next = std::strstr(e + 1, sep.c_str());
          p = next ? next + sep.size() : nullptr;
        }
      } else {
        value = srcli_token(rest, sep, &p);
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

const sr_column_t* srcli_find_column(const sr_table_metadata_t* md, const char* name) {
  for (uint32_t i = 0; md && md->columns && i < md->num_columns; ++i)
    if (std::strcmp(md->columns[i].name, name) == 0) return &md->columns[i];
  return nullptr;
}

int srcli_values_for_columns(const sr_table_metadata_t* md, const std::vector<std::pair<std::string, std::string>>& pairs,
                             std::vector<std::string>& names, std::vector<vn_value_t>& values) {
  for (auto& pr : pairs)
    if (!srcli_find_column(md, pr.first.c_str())) return srcli_column_not_found(pr.first.c_str());
  for (auto& pr : pairs) {
    vn_value_t v{};
    if (srcli_parse_column_value(pr.second.c_str(), *srcli_find_column(md, pr.first.c_str()), &v) != 0) {
      // An unclosed quote fails without a message; it must not end as a success.
      if (srcli_get_exitcode() == 0)
        srcli_phase2_errnum(5, "", 0, SRCLI_SET, 23, srcli_default(SRCLI_SET, 23), {srcli_get_progname()});
      for (size_t i = 0; i < values.size(); ++i) srcli_free_value(srcli_find_column(md, names[i].c_str())->type, values[i]);
      names.clear();
      values.clear();
      return -1;
    }
    names.push_back(pr.first);
    values.push_back(v);
  }
  return 0;
}

int srcli_parse_coldefs(const char* operand, const std::string& sep, bool allow_qual, std::string& table,
                        std::vector<sr_column_t>& cols) {
  const char* p;
  table = srcli_token(operand, sep, &p);
  if (!p) return 1;
  std::string marker = sep + "col" + sep;
  size_t expected = 0;
  for (const char* at = std::strstr(operand, marker.c_str()); at; at = std::strstr(at + 1, marker.c_str())) ++expected;
  if (expected == 0) return 2;
  sr_column_t* cur = nullptr;
  while (p && *p) {
    const char* rest;
    std::string kw = srcli_token(p, sep, &rest);
    if (kw == "col") {
      std::string name = srcli_token(rest ? rest : "", sep, &rest);
      sr_column_t c{};
      c.name = strdup(name.c_str());
      c.qualifier = SR_STANDARD;
      cols.push_back(c);
      cur = &cols.back();
    } else if (!cur) {
      return srcli_invalid_column_data();
    } else if (kw == "type") {
      std::string t = srcli_token(rest ? rest : "", sep, &rest);
      srcli_free_value(cur->type, cur->default_value);
      srcli_free_sd_defn(cur->sd_def);
      cur->type = srcli_set_data_type(t.c_str());
      cur->sd_def = nullptr;
      cur->default_value = vn_value_t{};
    } else if (kw == "qual" && allow_qual) {
      std::string q = srcli_token(rest ? rest : "", sep, &rest);
      cur->qualifier = srcli_set_qualifier(q.c_str());
    } else if (kw == "sd_defn") {
      std::string copy;
      if (srcli_get_sd_defn(rest ? rest : "", sep, copy, &rest) != 0) return -1;
      sr_sd_def_t* def = nullptr;
      if (format_sd_defn(copy.c_str(), sep, &def, nullptr) != 0) return -1;
      srcli_free_sd_defn(cur->sd_def);
      cur->sd_def = def;
    } else if (kw == "def") {
      std::string v = srcli_token(rest ? rest : "", sep, &rest);
      srcli_free_value(cur->type, cur->default_value);
      if (cur->type != VN_UNKNOWN && srcli_parse_column_value(v.c_str(), *cur, &cur->default_value) != 0) {
        if (srcli_get_exitcode() == 0) srcli_invalid_column_data();
        return -1;
      }
    } else {
      return srcli_invalid_column_data();
    }
    p = rest;
  }
  if (cols.size() != expected) return srcli_invalid_column_data();
  return 0;
}
