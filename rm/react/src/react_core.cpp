// The manager's computations without framework or broker (see react_core.h).
#include "vn/react_core.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cu_expr.h"

namespace react {

// ---- Arena -----------------------------------------------------------------------------

void* Arena::alloc(size_t n) {
  size_t words = (n + 7) / 8 + 1;
  blocks_.emplace_back(new uint64_t[words]());
  return blocks_.back().get();
}

char* Arena::str(const char* s) {
  if (!s) s = "";
  size_t n = strlen(s);
  auto* p = static_cast<char*>(alloc(n + 1));
  memcpy(p, s, n + 1);
  return p;
}

vn_structured_data_t* Arena::sd(uint32_t n) {
  auto* p = static_cast<vn_structured_data_t*>(alloc(sizeof(vn_structured_data_t) + size_t(n) * 16));
  p->element_count = n;
  return p;
}

vn_array_t* Arena::array(uint32_t n) {
  auto* p = static_cast<vn_array_t*>(alloc(sizeof(vn_array_t) + size_t(n) * 8));
  p->element_count = n;
  return p;
}

// ---- attribute checks ------------------------------------------------------------------

const PersAttr kCondPersAttrs[kCondPersCount] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, 0x32}, {"Name", VN_CHAR_PTR, 0x7},
    {"Variety", VN_UINT32, 0x32},                 {"ResourceClass", VN_CHAR_PTR, 0x7},
    {"DynamicAttribute", VN_CHAR_PTR, 0x7},       {"EventExpression", VN_CHAR_PTR, 0x7},
    {"EventDescription", VN_CHAR_PTR, 0x9},       {"RearmExpression", VN_CHAR_PTR, 0xb},
    {"RearmDescription", VN_CHAR_PTR, 0x9},       {"SelectionString", VN_CHAR_PTR, 0xb},
    {"ImmediateEvaluate", VN_UINT32, 0xb},        {"Severity", VN_UINT32, 0xb},
    {"NodeNames", VN_CHAR_PTR_ARRAY, 0xb},        {"ManagementScope", VN_INT32, 0xb},
    {"NodeIDs", VN_UINT64_ARRAY, 0x2b},           {"Locked", VN_INT32, 0xb},
    {"NoToggleExprFlag", VN_UINT32, 0xb},
};

Check nameRule(const char* name) {
  if (!name) return {275, 74, ""};
  size_t blanks = 0, len = 0;
  for (const char* p = name; *p; ++p, ++len) {
    if (*p == '"') return {275, 76, name};
    if (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++blanks;
  }
  if (blanks == len) return {275, 74, ""};
  return {};
}

Check checkValue(int32_t id, int32_t type, const vn_value_t& v, bool define, uint64_t nodeId) {
  if (id < 0 || id >= kCondPersCount) return {0x18000, 1, ""};
  const PersAttr& a = kCondPersAttrs[id];
  if (!define && (a.props & 0x20)) return {0x10005, 5, a.name};
  if (type != a.type) return {0x18005, 7, a.name};
  if (define && (id == 0 || id == 2)) return {0x18000, 3, a.name};
  switch (id) {
    case 1: return nameRule(v.ptr_char);
    case 10: return v.val_uint32 > 1 ? Check{0x1000f, 30, ""} : Check{};
    case 11: return v.val_uint32 > 2 ? Check{0x1000f, 31, ""} : Check{};
    case 13: return v.val_int32 != 1 && v.val_int32 != 2 && v.val_int32 != 4 ? Check{0x1000f, 109, ""} : Check{};
    case 14:
      return !v.ptr_array || v.ptr_array->element_count < 1 || v.ptr_array->elements[0].val_uint64 != nodeId
                 ? Check{0x1000f, 110, ""}
                 : Check{};
    case 15: return uint32_t(v.val_int32) > 1 ? Check{0x1000f, 112, ""} : Check{};
    case 16: return v.val_uint32 > 1 ? Check{0x1000f, 116, ""} : Check{};
    default: return {};
  }
}

// ---- select string ---------------------------------------------------------------------

bool selectionIsSelfContained(const char* s) {
  if (!s) return true;
  std::vector<char> open;
  for (const char* p = s; *p; ++p) {
    char c = *p;
    if (c == '"' || c == '\'') {
      const char q = c;
      for (++p; *p && *p != q; ++p)
        if (*p == '\\' && p[1]) ++p;
      if (!*p) return false;  // literal not ended
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (open.size() >= 256) return false;
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      char want = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || open.back() != want) return false;
      open.pop_back();
    }
  }
  return open.empty();
}

bool buildRegSelStr(std::string& sel, const std::vector<std::optional<std::string>>& names) {
  if (!selectionIsSelfContained(sel.c_str())) return false;
  bool any = false;
  for (const auto& n : names) {
    if (!n) continue;
    if (*n == "*") return true;
    any = true;
  }
  if (!any) return true;
  std::string clause = "NodeNameList |< {";
  bool first = true;
  for (const auto& n : names) {
    if (!n) continue;
    char* q = nullptr;
    if (cu_quote_expr_str_1(n->c_str(), &q) != 0 || !q) return false;
    if (!first) clause += ",";
    clause += q;
    free(q);
    first = false;
  }
  clause += "}";
  sel = sel.empty() ? clause : clause + "&&(" + sel + ")";
  return true;
}

std::optional<std::string> regSelTooLong(const std::string& sel) {
  if (sel.size() <= kMaxRegSelect) return std::nullopt;
  return "the select string of the condition is " + std::to_string(sel.size()) +
         " bytes long (with its node names); the resource broker monitors select strings of at most " +
         std::to_string(kMaxRegSelect) + " bytes";
}

// ---- NodeList ------------------------------------------------------------------------------

void NodeList::addNodeName(const char* name, int32_t code) {
  if (!name) return;
  for (auto& s : slots_)
    if (!s.name) {
      s.name = name;
      s.code = code;
      return;
    }
  if (slots_.size() >= kMaxErrorNodes) return;
  size_t old = slots_.size();
  slots_.resize(std::min(old * 2, kMaxErrorNodes));
  slots_[old].name = name;
  slots_[old].code = code;
}

int NodeList::removeNodeName(const char* name) {
  if (!name) return -1;
  for (auto& s : slots_)
    if (s.name && *s.name == name) {
      s.name.reset();
      s.code = 0;
      return 0;
    }
  return -1;
}

int NodeList::isNodeNameExisted(const char* name) const {
  if (!name) return 0;
  for (const auto& s : slots_)
    if (s.name && *s.name == name) return 1;
  return 0;
}

uint32_t NodeList::getErrCount() const {
  uint32_t n = 0;
  for (const auto& s : slots_) n += s.name ? 1 : 0;
  return n;
}

void NodeList::getNamesCodes(std::vector<std::string>& names, std::vector<int32_t>& codes) const {
  names.clear();
  codes.clear();
  for (const auto& s : slots_)
    if (s.name) {
      names.push_back(*s.name);
      codes.push_back(s.code);
    }
}

void NodeList::cleanNodeList() {
  for (auto& s : slots_) {
    s.name.reset();
    s.code = 0;
  }
}

// ---- values ----------------------------------------------------------------------------

std::string handleText(const vn_resource_handle_t& h) {
  char buf[CU_RH_TEXT_SIZE];
  cu_format_rsrc_handle_1(&h, buf, sizeof buf);
  return buf;
}

namespace {

bool isNumber(int32_t t) { return t >= VN_INT32 && t <= VN_FLOAT64; }
bool isNumArray(int32_t t) { return t >= VN_INT32_ARRAY && t <= VN_FLOAT64_ARRAY; }

StoredElem storeOne(int32_t type, const vn_value_t& v, bool handleAsText) {
  StoredElem e;
  e.type = type;
  if (isNumber(type)) {
    e.scalar = v;
    e.hasValue = true;
  } else if (type == VN_CHAR_PTR) {
    e.text = v.ptr_char ? v.ptr_char : "";
    e.hasValue = true;
  } else if (type == VN_RSRC_HANDLE_PTR && handleAsText && v.ptr_rsrc_handle) {
    e.type = VN_CHAR_PTR;
    e.text = handleText(*v.ptr_rsrc_handle);
    e.hasValue = true;
  } else if (isNumArray(type) && v.ptr_array) {
    e.numbers.assign(v.ptr_array->elements, v.ptr_array->elements + v.ptr_array->element_count);
    e.hasValue = true;
  } else if (type == VN_CHAR_PTR_ARRAY && v.ptr_array) {
    for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) {
      const char* s = v.ptr_array->elements[i].ptr_char;
      e.texts.emplace_back(s ? s : "");
    }
    e.hasValue = true;
  }
  return e;
}

}  // namespace

StoredSD ReactRMVnValueToSD(int32_t type, const vn_value_t& v) {
  StoredSD out;
  if (type == VN_SD_PTR) {
    if (!v.ptr_sd) return out;
    for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
      out.push_back(storeOne(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value, true));
    return out;
  }
  out.push_back(storeOne(type, v, false));
  return out;
}

// ---- reported state ----------------------------------------------------------------------

uint32_t monitorStatusWord(uint32_t assocRefs, uint32_t monitorRefs, bool hasErrorNodes, bool registered,
                           bool errorEvent) {
  uint32_t s = (assocRefs ? 1u : 0u) | (monitorRefs ? 2u : 0u);
  if (hasErrorNodes) s += 4;
  if (assocRefs && (!registered || errorEvent)) s += 8;
  if (monitorRefs && (!registered || errorEvent)) s += 16;
  return s;
}

namespace {

void setStr(Arena& a, vn_structured_data_element_t& e, const std::string& s) {
  e.data_type = VN_CHAR_PTR;
  e.value.ptr_char = a.str(s);
}

void setHandle(Arena& a, vn_structured_data_element_t& e, const std::optional<vn_resource_handle_t>& h) {
  e.data_type = VN_RSRC_HANDLE_PTR;
  auto* p = static_cast<vn_resource_handle_t*>(a.alloc(sizeof(vn_resource_handle_t)));
  if (h) *p = *h;
  else memcpy(p, cu_ptr_invld_rsrc_hndl_1, sizeof *p);
  e.value.ptr_rsrc_handle = p;
}

vn_array_t* strArray(Arena& a, const std::vector<std::string>& v) {
  vn_array_t* arr = a.array(uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) arr->elements[i].ptr_char = a.str(v[i]);
  return arr;
}

// The element of a stored value as EventOccurred reports it.
void reportStored(Arena& a, vn_structured_data_element_t& e, const StoredElem& s) {
  bool copied = s.type == VN_UNKNOWN || isNumber(s.type) || s.type == VN_CHAR_PTR || isNumArray(s.type) ||
                s.type == VN_CHAR_PTR_ARRAY;
  if (!copied) return setStr(a, e, "");
  e.data_type = vn_data_type_t(s.type);
  if (isNumber(s.type)) {
    e.value = s.scalar;
  } else if (s.type == VN_CHAR_PTR) {
    e.value.ptr_char = a.str(s.text);
  } else if (isNumArray(s.type)) {
    vn_array_t* arr = a.array(uint32_t(s.numbers.size()));
    for (size_t i = 0; i < s.numbers.size(); ++i) arr->elements[i] = s.numbers[i];
    e.value.ptr_array = arr;
  } else if (s.type == VN_CHAR_PTR_ARRAY) {
    e.value.ptr_array = strArray(a, s.texts);
  }
}

}  // namespace

vn_structured_data_t* buildMonitorStatus(Arena& a, uint32_t status, const NodeList& nodes) {
  std::vector<std::string> names;
  std::vector<int32_t> codes;
  nodes.getNamesCodes(names, codes);
  vn_structured_data_t* sd = a.sd(3);
  sd->elements[0].data_type = VN_UINT32;
  sd->elements[0].value.val_uint32 = status;
  sd->elements[1].data_type = VN_CHAR_PTR_ARRAY;
  sd->elements[1].value.ptr_array = strArray(a, names);
  sd->elements[2].data_type = VN_INT32_ARRAY;
  vn_array_t* c = a.array(uint32_t(codes.size()));
  for (size_t i = 0; i < codes.size(); ++i) c->elements[i].val_int32 = codes[i];
  sd->elements[2].value.ptr_array = c;
  return sd;
}

vn_structured_data_t* buildEventOccurred(Arena& a, const EventOccurState& s) {
  size_t extra = s.value ? s.value->size() : 0;
  vn_structured_data_t* sd = a.sd(uint32_t(10 + extra));
  auto* e = sd->elements;
  e[0].data_type = VN_INT32, e[0].value.val_int32 = s.occurred;
  e[1].data_type = VN_INT32, e[1].value.val_int32 = s.errNum;
  setStr(a, e[2], s.errMsg ? *s.errMsg : "");
  e[3].data_type = VN_INT32, e[3].value.val_int32 = s.flags;
  e[4].data_type = VN_INT64, e[4].value.val_int64 = s.sec;
  e[5].data_type = VN_INT64, e[5].value.val_int64 = s.usec;
  setHandle(a, e[6], s.handle);
  e[7].data_type = VN_INT32, e[7].value.val_int32 = s.dataType;
  setStr(a, e[8], s.resourceName);
  setStr(a, e[9], s.nodeName);
  for (size_t i = 0; i < extra; ++i) reportStored(a, e[10 + i], (*s.value)[i]);
  return sd;
}

namespace {

// Types a LastEvent element is copied with (step c of the flattening).
bool copiedInLastEvent(int32_t t) {
  return t == VN_UNKNOWN || isNumber(t) || t == VN_CHAR_PTR || t == VN_BINARY_PTR || t == VN_RSRC_HANDLE_PTR ||
         (t >= VN_INT32_ARRAY && t <= VN_RSRC_HANDLE_PTR_ARRAY);
}

size_t flatSize(const vq_attribute_t& at) {
  if (at.vq_at_dtype == VN_SD_PTR) return 1 + (at.vq_at_value.ptr_sd ? at.vq_at_value.ptr_sd->element_count : 0);
  if (at.vq_at_dtype == VN_SD_PTR_ARRAY) {
    const vn_array_t* arr = at.vq_at_value.ptr_array;
    size_t n = 1 + (arr ? arr->element_count : 0);
    for (uint32_t i = 0; arr && i < arr->element_count; ++i)
      n += 1 + (arr->elements[i].ptr_sd ? arr->elements[i].ptr_sd->element_count : 0);
    return n;
  }
  return 0;
}

void copyElem(vn_structured_data_element_t& e, int32_t type, const vn_value_t& v) {
  if (!copiedInLastEvent(type)) {
    e.data_type = VN_CHAR_PTR;
    e.value.ptr_char = const_cast<char*>("");
    return;
  }
  e.data_type = vn_data_type_t(type);
  e.value = v;
  if (type >= VN_CHAR_PTR && !v.ptr_void) {
    // A missing pointer value is reported as its type's empty value.
    if (type == VN_CHAR_PTR) e.value.ptr_char = const_cast<char*>(cu_ptr_empty_char_1);
    else if (type == VN_BINARY_PTR) e.value.ptr_binary = const_cast<vn_binary_t*>(cu_ptr_empty_binary_1);
    else if (type == VN_RSRC_HANDLE_PTR)
      e.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(cu_ptr_invld_rsrc_hndl_1);
    else e.value.ptr_array = const_cast<vn_array_t*>(cu_ptr_empty_array_1);
  }
}

uint32_t flattenSD(vn_structured_data_element_t* e, size_t pos, const vn_structured_data_t* v) {
  uint32_t k = v ? v->element_count : 0;
  e[pos].data_type = VN_UINT32;
  e[pos].value.val_uint32 = k;
  for (uint32_t i = 0; i < k; ++i) {
    int32_t t = v->elements[i].data_type;
    if (t == VN_NONE || t == VN_SD_PTR || t == VN_SBS_PTR || t == VN_SD_PTR_ARRAY) {
      e[pos + 1 + i].data_type = VN_CHAR_PTR;
      e[pos + 1 + i].value.ptr_char = const_cast<char*>("");
    } else {
      copyElem(e[pos + 1 + i], t, v->elements[i].value);
    }
  }
  return k + 1;
}

}  // namespace

vn_structured_data_t* buildLastEvent(Arena& a, const LastEventState& s) {
  const vq_attribute_t* at = s.attrs();
  uint32_t n = at ? std::min(s.numAttrs, kMaxEventAttrs) : 0;
  // Only the attributes whose whole flattened form fits.
  size_t total = 11;
  uint32_t take = 0;
  for (; take < n; ++take) {
    size_t need = 3 + flatSize(at[take]);
    if (total + need > kMaxLastEventElems) break;
    total += need;
  }
  vn_structured_data_t* sd = a.sd(uint32_t(total));
  auto* e = sd->elements;
  e[0].data_type = VN_INT32, e[0].value.val_int32 = s.occurred;
  e[1].data_type = VN_INT32, e[1].value.val_int32 = s.errNum;
  setStr(a, e[2], s.errMsg ? *s.errMsg : "");
  e[3].data_type = VN_INT32, e[3].value.val_int32 = s.flags;
  e[4].data_type = VN_INT64, e[4].value.val_int64 = s.sec;
  e[5].data_type = VN_INT64, e[5].value.val_int64 = s.usec;
  setHandle(a, e[6], s.handle);
  setStr(a, e[7], s.nodeName);
  e[8].data_type = VN_UINT32, e[8].value.val_uint32 = take;
  e[9].data_type = VN_UINT32, e[9].value.val_uint32 = s.numAttrsExpr;
  e[10].data_type = VN_UINT32, e[10].value.val_uint32 = take > 0 ? 11 : 0;
  size_t pos = 11 + 3 * size_t(take);
  for (uint32_t i = 0; i < take; ++i) {
    const vq_attribute_t& x = at[i];
    e[11 + 3 * i].data_type = VN_CHAR_PTR;
    e[11 + 3 * i].value.ptr_char = a.str(x.vq_at_name);
    e[12 + 3 * i].data_type = VN_INT32;
    e[12 + 3 * i].value.val_int32 = x.vq_at_dtype;
    vn_structured_data_element_t& v = e[13 + 3 * i];
    if (x.vq_at_dtype == VN_SD_PTR) {
      v.data_type = VN_UINT32;
      v.value.val_uint32 = uint32_t(pos);
      pos += flattenSD(e, pos, x.vq_at_value.ptr_sd);
    } else if (x.vq_at_dtype == VN_SD_PTR_ARRAY) {
      const vn_array_t* arr = x.vq_at_value.ptr_array;
      uint32_t m = arr ? arr->element_count : 0;
      v.data_type = VN_UINT32;
      v.value.val_uint32 = uint32_t(pos);
      size_t index = pos;
      e[index].data_type = VN_UINT32;
      e[index].value.val_uint32 = m;
      pos += 1 + m;
      for (uint32_t k = 0; k < m; ++k) {
        e[index + 1 + k].data_type = VN_UINT32;
        e[index + 1 + k].value.val_uint32 = uint32_t(pos);
        pos += flattenSD(e, pos, arr->elements[k].ptr_sd);
      }
    } else if (x.vq_at_dtype == VN_NONE || x.vq_at_dtype == VN_SBS_PTR) {
      setStr(a, v, "");
    } else {
      copyElem(v, x.vq_at_dtype, x.vq_at_value);
    }
  }
  return sd;
}

// ---- environment -----------------------------------------------------------------------

const char* typeName(int32_t t) {
  static const char* const names[] = {"VN_UNKNOWN",         "VN_NONE",           "VN_INT32",
                                      "VN_UINT32",          "VN_INT64",          "VN_UINT64",
                                      "VN_FLOAT32",         "VN_FLOAT64",        "VN_CHAR_PTR",
                                      "VN_BINARY_PTR",      "VN_RSRC_HANDLE_PTR", "VN_SD_PTR",
                                      "VN_SBS_PTR",         "VN_INT32_ARRAY",    "VN_UINT32_ARRAY",
                                      "VN_INT64_ARRAY",     "VN_UINT64_ARRAY",   "VN_FLOAT32_ARRAY",
                                      "VN_FLOAT64_ARRAY",   "VN_CHAR_PTR_ARRAY", "VN_BINARY_PTR_ARRAY",
                                      "VN_RSRC_HANDLE_PTR_ARRAY", "VN_SD_PTR_ARRAY"};
  return t >= 0 && t <= VN_SD_PTR_ARRAY ? names[t] : nullptr;
}

size_t calcValLen(int32_t type, const vn_value_t& v) {
  char buf[64];
  switch (type) {
    case VN_INT32: return size_t(snprintf(buf, sizeof buf, "%i", v.val_int32));
    case VN_UINT32: return size_t(snprintf(buf, sizeof buf, "%u", v.val_uint32));
    case VN_INT64: return size_t(snprintf(buf, sizeof buf, "%" PRIi64, v.val_int64));
    case VN_UINT64: return size_t(snprintf(buf, sizeof buf, "%" PRIu64, v.val_uint64));
    case VN_FLOAT32: return size_t(snprintf(buf, sizeof buf, "%g", double(v.val_float32)));
    case VN_FLOAT64: return size_t(snprintf(buf, sizeof buf, "%g", v.val_float64));
    default: return 512;
  }
}

namespace {

// Appends, but never past the bound of one environment value.
struct Bounded {
  std::string s;
  void add(const std::string& t) {
    if (s.size() < kMaxEnvValue) s.append(t, 0, kMaxEnvValue - s.size());
  }
  void add(const char* t) { add(std::string(t ? t : "")); }
};

std::string num(int32_t t, const vn_value_t& v) {
  char buf[64];
  switch (t) {
    case VN_INT32: snprintf(buf, sizeof buf, "%d", v.val_int32); break;
    case VN_UINT32: snprintf(buf, sizeof buf, "%u", v.val_uint32); break;
    case VN_INT64: snprintf(buf, sizeof buf, "%" PRId64, v.val_int64); break;
    case VN_UINT64: snprintf(buf, sizeof buf, "%" PRIu64, v.val_uint64); break;
    case VN_FLOAT32: snprintf(buf, sizeof buf, "%g", double(v.val_float32)); break;
    case VN_FLOAT64: snprintf(buf, sizeof buf, "%g", v.val_float64); break;
    default: buf[0] = 0;
  }
  return buf;
}

std::string hexOf(const vn_binary_t* b) {
  std::string out;
  if (!b) return out;
  char buf[4];
  for (uint32_t i = 0; i < b->length && out.size() < kMaxEnvValue; ++i) {
    if (i % 4 == 0) out += i ? " 0x" : "0x";
    snprintf(buf, sizeof buf, "%02x", b->data[i]);
    out += buf;
  }
  return out;
}

std::string handleWords5(const vn_resource_handle_t* h) {
  char buf[64];
  if (!h) return "";
  snprintf(buf, sizeof buf, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->id[0], h->id[1], h->id[2],
           h->id[3]);
  return buf;
}

// The elements of an array value joined by commas, as the environment writes them; `inSD`
// selects the forms used inside a structured value.
std::string arrayText(int32_t t, const vn_array_t* a, bool inSD) {
  Bounded b;
  uint32_t n = a ? a->element_count : 0;
  int32_t et = cu_dtc_base_type(t);
  for (uint32_t i = 0; i < n && b.s.size() < kMaxEnvValue; ++i) {
    if (i) b.add(",");
    const vn_value_t& v = a->elements[i];
    if (isNumber(et)) b.add(num(et, v));
    else if (et == VN_CHAR_PTR) b.add(std::string("\"").append(v.ptr_char ? v.ptr_char : "") + "\"");
    else if (inSD && et == VN_BINARY_PTR) b.add(hexOf(v.ptr_binary));
    else if (inSD && et == VN_RSRC_HANDLE_PTR) b.add(handleWords5(v.ptr_rsrc_handle));
  }
  return b.s;
}

}  // namespace

void valueEnv(int32_t type, const vn_value_t& v, std::vector<std::string>& out) {
  const char* tn = typeName(type);
  if (!tn || type == VN_NONE || type == VN_SBS_PTR) return;
  out.push_back(std::string("REACTRM_DATA_TYPE=") + tn);
  Bounded val;
  switch (type) {
    case VN_UNKNOWN:
    case VN_BINARY_PTR_ARRAY:
    case VN_RSRC_HANDLE_PTR_ARRAY:
    case VN_SD_PTR_ARRAY: return;
    case VN_CHAR_PTR: val.add(v.ptr_char); break;
    case VN_BINARY_PTR:
      if (!v.ptr_binary || v.ptr_binary->length == 0) return;
      val.add(hexOf(v.ptr_binary));
      break;
    case VN_RSRC_HANDLE_PTR:
      if (v.ptr_rsrc_handle) val.add(handleText(*v.ptr_rsrc_handle));
      break;
    case VN_SD_PTR: {
      Bounded types;
      val.add("[");
      const vn_structured_data_t* sd = v.ptr_sd;
      bool first = true;
      for (uint32_t i = 0; sd && i < sd->element_count; ++i) {
        int32_t et = sd->elements[i].data_type;
        const vn_value_t& ev = sd->elements[i].value;
        const char* etn = typeName(et);
        if (i) types.add(",");
        types.add(etn ? etn : "");
        if (et == VN_SD_PTR) continue;  // a nested structured value: its type only
        if (!first) val.add(",");
        first = false;
        if (isNumber(et)) val.add(num(et, ev));
        else if (et == VN_CHAR_PTR) val.add("\"" + std::string(ev.ptr_char ? ev.ptr_char : "") + "\"");
        else if (et == VN_RSRC_HANDLE_PTR && ev.ptr_rsrc_handle) val.add(handleText(*ev.ptr_rsrc_handle));
        else if (et == VN_BINARY_PTR) val.add(hexOf(ev.ptr_binary));
        else if (et == VN_SD_PTR_ARRAY) val.add("{}");
        else if (et >= VN_INT32_ARRAY && et <= VN_RSRC_HANDLE_PTR_ARRAY) val.add("{" + arrayText(et, ev.ptr_array, true) + "}");
      }
      val.add("]");
      out.push_back("REACTRM_VALUE=" + val.s);
      out.push_back("REACTRM_SD_DATA_TYPES=" + types.s);
      return;
    }
    default:
      if (isNumber(type)) val.add(num(type, v));
      else if (type >= VN_INT32_ARRAY && type <= VN_CHAR_PTR_ARRAY) val.add("{" + arrayText(type, v.ptr_array, false) + "}");
      else return;
  }
  out.push_back("REACTRM_VALUE=" + val.s);
}

namespace {
std::string capped(const std::string& s) { return s.size() > kMaxEnvValue ? s.substr(0, kMaxEnvValue) : s; }
}  // namespace

Event::Event(const EventInput& in, const MsgFn& msg)
    : condHandle_(in.condHandle), erHandle_(in.erHandle), condName_(in.condName), nodeName_(in.nodeName),
      sec_(in.sec), usec_(in.usec), flags_(in.flags), typeMsg_(in.flags & 0x1 ? 92 : 91) {
  env_.reserve(kEnvCapacity);
  auto text = [&](int m) { return msg ? msg(m) : std::nullopt; };
  add("REACTRM_COND_HANDLE=" + handleText(in.condHandle));
  add("REACTRM_COND_NAME=" + capped(in.condName));
  add("REACTRM_NODE_NAME=" + capped(in.nodeName));
  Bounded nl;
  nl.add("{");
  if (in.nodeNameList)
    for (size_t i = 0; i < in.nodeNameList->size(); ++i) {
      if (i) nl.add(",");
      nl.add((*in.nodeNameList)[i]);
    }
  nl.add("}");
  add("REACTRM_NODE_NAMELIST=" + nl.s);
  uint32_t sev = in.severity <= 2 ? in.severity : 3;
  add("REACTRM_COND_SEVERITYID=" + std::to_string(sev));
  std::optional<std::string> sevText = sev <= 2 ? text(93 + int(sev)) : std::nullopt;
  add("REACTRM_COND_SEVERITY=" + capped(sevText.value_or("")));
  add("REACTRM_ER_HANDLE=" + handleText(in.erHandle));
  add("REACTRM_RSRC_HANDLE=" + handleText(in.rsrcHandle));
  // Quotes of the resource name become blanks in this copy only.
  std::string rn = capped(in.rsrcName);
  for (char& c : rn)
    if (c == '"') c = ' ';
  add("REACTRM_RSRC_NAME=" + rn);
  add("REACTRM_RSRC_CLASS_NAME=" + capped(in.classDispName.value_or("Unknown_ClassDispName")));
  add("REACTRM_RSRC_CLASS_PNAME=" + capped(in.className));
  char t[64];
  snprintf(t, sizeof t, "REACTRM_TIME=%" PRId64 ",%" PRId64, in.sec, in.usec);
  add(t);
  add(std::string("REACTRM_TYPEID=") + (in.flags & 0x1 ? "1" : "0"));
  add("REACTRM_TYPE=" + capped(text(typeMsg_).value_or("")));
  add(std::string("REACTRM_RSRC_TYPE=") + (in.flags & 0x800 ? "1" : in.flags & 0x40 ? "2" : "0"));
  add("REACTRM_EXPR=" + capped(in.expression));
  add("REACTRM_ATTR_NAME=" + capped(in.attrDispName.value_or("Unknown_DynAttrDispName")));
  add("REACTRM_ATTR_PNAME=" + capped(in.attrName.value_or("Unknown_DynAttrName")));
  std::vector<std::string> v;
  valueEnv(in.dataType, in.value, v);
  for (auto& s : v) add(std::move(s));
}

void Event::add(std::string s) {
  // The list's capacity is fixed; the constructor fills at most 22 and the response name one more.
  if (env_.size() < kEnvCapacity - 1) env_.push_back(std::move(s));
}

void Event::setEventResponseName(const std::string& name) {
  erName_ = name;
  add("REACTRM_ER_NAME=" + capped(name));
}

// ---- audit -----------------------------------------------------------------------------

const AuditField kAuditFields[13] = {
    {"ConditionName", VN_CHAR_PTR, 53, 54, 0}, {"EventTime", VN_INT64, 51, 52, 0},
    {"EventType", VN_CHAR_PTR, 49, 50, 0},     {"Etype", VN_UINT32, 49, 50, 1},
    {"ResourceName", VN_CHAR_PTR, 55, 56, 0},  {"ErrorMsg", VN_CHAR_PTR, 57, 58, 0},
    {"EventResponseName", VN_CHAR_PTR, 59, 60, 0}, {"Command", VN_CHAR_PTR, 61, 62, 0},
    {"RetCode", VN_INT32, 63, 64, 0},          {"ExpCode", VN_INT32, 69, 70, 0},
    {"StdOut", VN_CHAR_PTR, 65, 66, 0},        {"StdErr", VN_CHAR_PTR, 67, 68, 0},
    {"Node", VN_CHAR_PTR, 107, 108, 0},
};

namespace {
enum F { CN, ET, EY, EN, RN, EM, ER, CM, RC, XC, SO, SE, ND };

std::vector<AuditTemplate> makeTemplates() {
  auto f = [](std::initializer_list<int> ids) {
    std::vector<const AuditField*> v;
    for (int i : ids) v.push_back(&kAuditFields[i]);
    return v;
  };
  std::vector<AuditTemplate> t(kTemplateCount);
  auto set = [&](uint32_t id, uint32_t msg, std::vector<const AuditField*> fs) { t[id - 1] = {id, msg, std::move(fs)}; };
  const std::initializer_list<int> as8 = {EY, CN, ET, CM, ER, RC};
  set(1, 85, f({CN}));
  set(2, 86, f({CN, EM}));
  set(3, 87, f({CN}));
  set(4, 88, f({CN, EM}));
  set(5, 43, f({EY, CN, ET, RN}));
  set(6, 79, f({CN, EM}));
  set(7, 45, f({EY, CN, ET, CM, ER}));
  set(8, 46, f(as8));
  set(9, 47, f(as8));
  set(10, 48, f({EY, CN, ET, CM, ER, RC, XC}));
  set(11, 46, f({EY, CN, ET, CM, ER, RC, SO}));
  set(12, 46, f({EY, CN, ET, CM, ER, RC, SE}));
  set(13, 46, f({EY, CN, ET, CM, ER, RC, SO, SE}));
  set(14, 47, f({EY, CN, ET, CM, ER, RC, SO}));
  set(15, 47, f({EY, CN, ET, CM, ER, RC, SE}));
  set(16, 47, f({EY, CN, ET, CM, ER, RC, SO, SE}));
  set(17, 48, f({EY, CN, ET, CM, ER, RC, XC, SO}));
  set(18, 48, f({EY, CN, ET, CM, ER, RC, XC, SE}));
  set(19, 48, f({EY, CN, ET, CM, ER, RC, XC, SO, SE}));
  set(20, 89, f({CN}));
  set(21, 90, f({CN}));
  set(22, 82, f({CN}));
  set(23, 83, f({RN, CN}));
  set(24, 84, f({CN}));
  set(25, 96, f({CN, ND}));
  set(26, 97, f({CN, ND, EM}));
  set(27, 98, f({CN, ND}));
  set(28, 99, f({CN, ND, EM}));
  set(29, 100, f({CN, ND}));
  set(30, 101, f({CN, ND}));
  set(31, 102, f({EY, CN, ET, RN, ND}));
  set(32, 103, f({CN, ND, EM}));
  set(33, 104, f({CN, ND}));
  set(34, 105, f({RN, CN, ND}));
  set(35, 106, f({CN, ND}));
  set(36, 111, f({CN}));
  const uint32_t pairs[15] = {5, 31, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  for (uint32_t i = 0; i < 15; ++i) {
    AuditTemplate p = t[pairs[i] - 1];
    p.id = 37 + i;
    p.fields[0] = &kAuditFields[EN];
    t[36 + i] = p;
  }
  return t;
}
}  // namespace

const std::vector<AuditTemplate>& auditTemplates() {
  static const std::vector<AuditTemplate> t = makeTemplates();
  return t;
}

uint32_t auditCategory(uint32_t id) {
  switch (id) {
    case 2: case 4: case 6: case 21: case 24: case 26: case 28: case 30: case 32: case 35: case 36: return 1;
    default: return 0;
  }
}

vn_structured_data_t* buildAuditRecord(Arena& a, int64_t nowUsec, uint32_t category, uint32_t templateId,
                                       uint32_t extra, const std::vector<AuditValue>& values) {
  if (templateId < 1 || templateId > kTemplateCount) return nullptr;
  const AuditTemplate& t = auditTemplates()[templateId - 1];
  if (values.size() != t.fields.size()) return nullptr;
  vn_structured_data_t* sd = a.sd(uint32_t(4 + values.size()));
  auto* e = sd->elements;
  e[0].data_type = VN_INT64, e[0].value.val_int64 = nowUsec;
  e[1].data_type = VN_UINT32, e[1].value.val_uint32 = category;
  e[2].data_type = VN_UINT32, e[2].value.val_uint32 = templateId;
  e[3].data_type = VN_UINT32, e[3].value.val_uint32 = extra;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].type != t.fields[i]->type) return nullptr;
    auto& x = e[4 + i];
    x.data_type = values[i].type;
    switch (values[i].type) {
      case VN_CHAR_PTR: x.value.ptr_char = a.str(capped(values[i].text)); break;
      case VN_INT32: x.value.val_int32 = int32_t(values[i].num); break;
      case VN_UINT32: x.value.val_uint32 = uint32_t(values[i].num); break;
      default: x.value.val_int64 = values[i].num; break;
    }
  }
  return sd;
}

std::vector<AuditValue> packLogValues(uint32_t templateId, const std::vector<std::string>& fields) {
  std::vector<AuditValue> out;
  for (const auto& s : fields) out.push_back({VN_CHAR_PTR, 0, s});
  (void)templateId;
  return out;
}

uint32_t eventLogTemplate(bool withNode) { return withNode ? 38 : 37; }

std::vector<AuditValue> packEventLogValues(int64_t sec, int64_t usec, uint32_t flags, const std::string& cond,
                                           const std::string& rsrc, const std::optional<std::string>& node) {
  std::vector<AuditValue> v = {{VN_UINT32, flags & 0x1 ? 92 : 91, ""},
                               {VN_CHAR_PTR, 0, cond},
                               {VN_INT64, sec * 1000000 + usec, ""},
                               {VN_CHAR_PTR, 0, rsrc}};
  if (node) v.push_back({VN_CHAR_PTR, 0, *node});
  return v;
}

}  // namespace react
