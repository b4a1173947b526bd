// Typed values written into output records: numbers, strings with their quoting and escaping,
// binary values, handles, arrays and structured data, and the names of data types.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <charconv>
#include <new>
#include <vector>

#include "vqcli.h"

namespace {

// The output contexts: plain, inside an array, inside structured data. A vector, not four
// fixed slots: values from the broker may nest deeper than any definition says.
std::vector<int> &stack() {
  static std::vector<int> s{VQCLI_OUT_PLAIN};
  return s;
}

const char *const type_names[CU_DTC_TABLE_SIZE] = {
    "VN_UNKNOWN",         "VN_NONE",           "VN_INT32",          "VN_UINT32",
    "VN_INT64",           "VN_UINT64",         "VN_FLOAT32",        "VN_FLOAT64",
    "VN_CHAR_PTR",        "VN_BINARY_PTR",     "VN_RSRC_HANDLE_PTR", "VN_SD_PTR",
    "VN_SBS_PTR",         "VN_INT32_ARRAY",    "VN_UINT32_ARRAY",   "VN_INT64_ARRAY",
    "VN_UINT64_ARRAY",    "VN_FLOAT32_ARRAY",  "VN_FLOAT64_ARRAY",  "VN_CHAR_PTR_ARRAY",
    "VN_BINARY_PTR_ARRAY", "VN_RSRC_HANDLE_PTR_ARRAY", "VN_SD_PTR_ARRAY"};

const char *const vartype_names[] = {"counter", "quantity", "state", "quantum"};

// The innermost context, kept apart: every string asks for it.
int top_context = VQCLI_OUT_PLAIN;

}  // namespace

void vqcli_push_output_type(int kind) {
  stack().push_back(kind);
  top_context = kind;
}
void vqcli_pop_output_type() {
  if (stack().size() > 1) stack().pop_back();
  top_context = stack().back();
}
int vqcli_output_depth() { return int(stack().size()) - 1; }

namespace {

// Where formatted output goes: a stream, or memory held for later.
struct ToFile {
  FILE *f;
  void put(char c) { putc(c, f); }
  void write(const char *s, size_t n) { fwrite(s, 1, n, f); }
  void text(const char *s) { fputs(s, f); }
  template <class... A>
  void printf(const char *fmt, A... a) {
    fprintf(f, fmt, a...);
  }
  // Integers in decimal as printf writes them, without its format parsing.
  template <class T>
  void integer(T x) {
    char b[24];
    fwrite(b, 1, size_t(std::to_chars(b, b + sizeof b, x).ptr - b), f);
  }
};

struct ToBuf {
  VqcliBuf &b;
  void put(char c) { b.put(c); }
  void write(const char *s, size_t n) { b.write(s, n); }
  void text(const char *s) { b.write(s, strlen(s)); }
  template <class... A>
  void printf(const char *fmt, A... a) {
    b.printf(fmt, a...);
  }
  template <class T>
  void integer(T x) {
    char *p = b.room(24);
    b.used(size_t(std::to_chars(p, p + 24, x).ptr - p));
  }
};

template <class Out>
void out_string(Out o, const char *text) {
  int ctx = top_context;
  bool quote = vqcli_get_quotestrings() != 0;
  if (!quote && text) {
    if (ctx == VQCLI_OUT_ARRAY) quote = strpbrk(text, ",}") != nullptr;
    else if (ctx == VQCLI_OUT_SD) quote = strpbrk(text, ",]") != nullptr;
  }
  if (quote) o.put('"');
  if (text) {
    // Most values hold no byte that is escaped: they are written whole.
    size_t len;
    if (!quote) {
      len = strlen(text);
      if (!memchr(text, '\n', len)) {
        o.write(text, len);
        return;
      }
    } else {
      len = strcspn(text, "\n\"\\");
      if (!text[len]) {
        o.write(text, len);
        o.put('"');
        return;
      }
      len += strlen(text + len);
    }
    bool single_byte = MB_CUR_MAX == 1;
    mbstate_t ms{};
    size_t i = 0, run = 0;  // bytes copied as they are are written in runs
    auto flush = [&] {
      if (i > run) o.write(text + run, i - run);
    };
    while (i < len) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      size_t n = 1;
      if (!single_byte && c >= 0x80) {
        n = mbrlen(text + i, len - i, &ms);
        if (n == size_t(-1) || n == size_t(-2) || n == 0) {
          ms = mbstate_t{};
          n = 1;
        }
        i += n;  // a character of several bytes is copied unchanged
        continue;
      }
      if (c == '\n' || ((c == '"' || c == '\\') && quote)) {
        flush();
        if (c == '\n') {
          if (i + 1 < len) o.text("\\n");
        } else {
          o.put('\\');
          o.put(char(c));
        }
        run = i + 1;
      }
      ++i;
    }
    flush();
  }
  if (quote) o.put('"');
}

template <class Out>
void out_rh(Out o, const vn_resource_handle_t *rh) {
  if (!rh) {
    o.text("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"");
    return;
  }
  o.printf(VN_RH_FORMAT, vn_rh_half(rh, 0), vn_rh_half(rh, 1), rh->id[0], rh->id[1], rh->id[2], rh->id[3]);
}

template <class Out>
void out_binary(Out o, const vn_binary_t *b) {
  if (!b || b->length == 0) return;
  static const char hex[] = "0123456789abcdef";
  o.put('0');
  o.put('x');
  for (uint32_t i = 0; i < b->length; ++i) {
    o.put(hex[b->data[i] >> 4]);
    o.put(hex[b->data[i] & 15]);
  }
}

template <class Out>
void out_value(Out o, vn_value_t v, int32_t type) {
  switch (type) {
    case VN_INT32: o.integer(v.val_int32); return;
    case VN_UINT32: o.integer(v.val_uint32); return;
    case VN_INT64: o.integer(v.val_int64); return;
    case VN_UINT64: o.integer(v.val_uint64); return;
    case VN_FLOAT32: o.printf("%g", double(v.val_float32)); return;
    case VN_FLOAT64: o.printf("%g", v.val_float64); return;
    case VN_CHAR_PTR: out_string(o, v.ptr_char); return;
    case VN_BINARY_PTR: out_binary(o, v.ptr_binary); return;
    case VN_RSRC_HANDLE_PTR: out_rh(o, v.ptr_rsrc_handle); return;
    case VN_SD_PTR: {
      vqcli_push_output_type(VQCLI_OUT_SD);
      o.put('[');
      if (const vn_structured_data_t *sd = v.ptr_sd) {
        for (uint32_t i = 0; i < sd->element_count; ++i) {
          if (i) o.put(',');
          out_value(o, sd->elements[i].value, sd->elements[i].data_type);
        }
      }
      o.put(']');
      vqcli_pop_output_type();
      return;
    }
    default: break;
  }
  if (!cu_dtc_is_array(type)) return;  // unknown, none, SBS and codes out of range: nothing
  vqcli_push_output_type(VQCLI_OUT_ARRAY);
  o.put('{');
  if (const vn_array_t *a = v.ptr_array) {
    int32_t et = cu_dtc_base_type(type);
    for (uint32_t i = 0; i < a->element_count; ++i) {
      if (i) o.put(',');
      out_value(o, a->elements[i], et);
    }
  }
  o.put('}');
  vqcli_pop_output_type();
}

template <class Out>
void out_attr_value(Out o, const vq_attribute_t *attr) {
  if (!attr) return;
  int32_t t = attr->vq_at_dtype;
  const vn_array_t *a = attr->vq_at_value.ptr_array;
  if ((t == VN_INT32_ARRAY || t == VN_UINT32_ARRAY) && attr->vq_at_name &&
      strcmp(attr->vq_at_name, "NodeList") == 0 && a && a->element_count == 1) {
    if (t == VN_INT32_ARRAY) o.printf("%d", a->elements[0].val_int32);
    else o.printf("%u", a->elements[0].val_uint32);
    return;
  }
  out_value(o, attr->vq_at_value, t);
}

}  // namespace

void vqcli_output_string(FILE *f, const char *text) { out_string(ToFile{f}, text); }
void vqcli_format_rh(const vn_resource_handle_t *rh, FILE *f) { out_rh(ToFile{f}, rh); }
void vqcli_format_binary(const vn_binary_t *b, FILE *f) { out_binary(ToFile{f}, b); }
void vqcli_format_value(vn_value_t v, int32_t type, FILE *f) { out_value(ToFile{f}, v, type); }
void vqcli_format_attr_value(const vq_attribute_t *attr, FILE *f) { out_attr_value(ToFile{f}, attr); }

void vqcli_output_string(VqcliBuf &b, const char *text) { out_string(ToBuf{b}, text); }
void vqcli_format_rh(const vn_resource_handle_t *rh, VqcliBuf &b) { out_rh(ToBuf{b}, rh); }
void vqcli_format_value(vn_value_t v, int32_t type, VqcliBuf &b) { out_value(ToBuf{b}, v, type); }
void vqcli_format_attr_value(const vq_attribute_t *attr, VqcliBuf &b) { out_attr_value(ToBuf{b}, attr); }

// ---------------------------------------------------------------- output held in memory

VqcliBuf::~VqcliBuf() {
  for (const Piece &p : done_) free(p.data);
  free(base_);
}

void VqcliBuf::next(size_t n) {
  constexpr size_t kPiece = 64 * 1024;
  size_t want = n > kPiece ? n : kPiece;
  done_.reserve(done_.size() + 1);  // before the piece: a failure here loses nothing
  char *p = static_cast<char *>(malloc(want));
  if (!p) throw std::bad_alloc();
  if (base_) {
    if (cur_ > base_) done_.push_back({base_, size_t(cur_ - base_)});
    else free(base_);
  }
  base_ = cur_ = p;
  end_ = p + want;
}

void VqcliBuf::printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t have = size_t(end_ - cur_);
  int n = vsnprintf(cur_, have, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) >= have) {  // did not fit (or no room yet): again with room enough
    va_start(ap, fmt);
    char *p = room(size_t(n) + 1);
    vsnprintf(p, size_t(n) + 1, fmt, ap);
    va_end(ap);
  }
  cur_ += n;
}

void VqcliBuf::value(const vq_attribute_t &a) { out_attr_value(ToBuf{*this}, &a); }

size_t VqcliBuf::size() const {
  size_t n = size_t(cur_ - base_);
  for (const Piece &p : done_) n += p.len;
  return n;
}

void VqcliBuf::write_to(FILE *f) const {
  for (const Piece &p : done_) fwrite(p.data, 1, p.len, f);
  if (cur_ > base_) fwrite(base_, 1, size_t(cur_ - base_), f);
}

const char *vqcli_get_type_name(int32_t code) {
  return code >= 0 && code < CU_DTC_TABLE_SIZE ? type_names[code] : type_names[0];
}

const char *vqcli_get_vartype_name(int32_t code) {
  return code >= 0 && code < 4 ? vartype_names[code] : vartype_names[0];
}

int vqcli_get_data_type(const char *text) {
  if (!text) return -1;
  size_t n = strlen(text);
  const char *p = text;
  if (n && text[0] == '(') {
    if (n < 2 || text[n - 1] != ')') return -1;
    p = text + 1;
    n -= 2;
  }
  for (int i = 0; i < CU_DTC_TABLE_SIZE; ++i)
    if (strlen(type_names[i]) == n && strncmp(type_names[i], p, n) == 0) return i;
  return -1;
}

int vqcli_format_sd_by_name(vq_sess_hndl_t s, const char *cls, int usage, const char *owner, const char *delim,
                            int untyped, FILE *f, const vn_structured_data_t *sd) {
  const vq_qdef_sd_rsp_t *def = nullptr;
  if (!untyped && vqcli_get_sd_def(s, cls, usage, 0, owner, &def) != 0) return -1;
  if (!sd) return 0;
  for (uint32_t i = 0; i < sd->element_count; ++i) {
    const vn_structured_data_element_t &e = sd->elements[i];
    fputs(delim, stdout);
    if (untyped) {
      fputs(vqcli_get_type_name(e.data_type), f);
    } else {
      const char *label = nullptr;
      for (uint32_t k = 0; def && k < def->vq_element_count; ++k) {
        const vq_sd_element_t &d = def->vq_elements[k];
        if (d.vq_element_index == i && d.vq_element_data_type == e.data_type) {
          label = d.vq_element_name;
          break;
        }
      }
      if (label && *label) fputs(label, f);
      else fprintf(f, "(%s)", vqcli_get_type_name(e.data_type));
    }
    fputs(delim, stdout);
    vqcli_format_value(e.value, e.data_type, f);
  }
  return 0;
}
