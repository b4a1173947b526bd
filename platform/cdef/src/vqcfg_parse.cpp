// The class-definition source language: lines, stanzas, keywords, typed values, and the
// order and completion rules. Every error is thrown as a vqcfg::Error with its exact text.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vn/cdef_format.h"
#include "vn/cu_types.h"
#include "vn/vqcfg.h"

namespace vqcfg {
namespace {

// Counts the newline too, so a physical line that ends in a newline holds up to 253 characters of
// text before it is split.
constexpr size_t kLineLimit = 254;
constexpr size_t kMaxValue = 1797;

// The order matters twice: is_sd() treats S_SD_P and all later ids as structured-data stanzas, and
// stanzas() is indexed by id, so its rows must stand in this same order.
enum StanzaId {
  S_CTRL, S_CMMAP, S_RVC, S_RCLASS, S_PRA, S_PCA, S_DRA, S_DCA, S_CACT, S_RACT,
  S_SD_P, S_SD_D, S_SD_DEF, S_SD_UNDEF, S_SD_ON, S_SD_OFF, S_SD_RESET, S_SD_AIN, S_SD_AOUT,
};

// The position of a keyword in its table is also its bit number in the 32-bit "given" masks, so a
// table can hold at most 32 keywords.
struct Kw {
  const char* name;
  bool required;
  bool repeat;
};

struct Stanza {
  const char* name;
  StanzaId id;
  std::vector<Kw> kws;
  // Builds the mask that a stanza's given bits must cover. An action table has its required
  // keywords at positions 0 to 4, so the mask is 0x1f; Properties at position 5 adds nothing.
  uint32_t req_mask() const {
    uint32_t m = 0;
    for (size_t i = 0; i < kws.size(); i++)
      if (kws[i].required) m |= 1u << i;
    return m;
  }
  // Exact, case-sensitive match. The index returned doubles as the bit number for the given mask;
  // -1 means the stanza does not know the keyword.
  int find(const std::string& k) const {
    for (size_t i = 0; i < kws.size(); i++)
      if (k == kws[i].name) return static_cast<int>(i);
    return -1;
  }
  bool is_sd() const { return id >= S_SD_P; }
};

// DataType is required while ValidValue and DefaultValue are optional. As keyword_line refuses
// optional keywords until the required ones are in, store() can rely on the type when it converts
// those values.
const std::vector<Kw> kPattrKws = {
    {"Name", true, false},        {"Description", true, false},  {"DisplayName", true, false},
    {"Id", true, false},          {"DataType", true, false},     {"VarietyRange", true, true},
    {"GroupID", false, false},    {"GroupName", false, false},   {"Properties", false, false},
    {"ValidValue", false, true},  {"ValueDisplayName", false, true},
    {"DefaultValue", false, true}, {"ListActionRsrc", false, false},
    {"ListActionClass", false, false}};
const std::vector<Kw> kDattrKws = {
    {"Name", true, false},          {"Description", true, false},   {"DisplayName", true, false},
    {"Id", true, false},            {"DataType", true, false},      {"VariableType", true, false},
    {"VarietyRange", true, true},   {"VariableClass", false, false}, {"GroupID", false, false},
    {"GroupName", false, false},    {"Properties", false, false},   {"InitialValue", false, false},
    {"ValidStateValue", false, true}, {"ValueDisplayName", false, true},
    {"Expression", false, false},   {"ExpressionDescription", false, false},
    {"ReArmExpression", false, false}, {"ReArmDescription", false, false},
    {"Range", false, false},        {"ListActionRsrc", false, false},
    {"ListActionClass", false, false}};
// VarietyRange is both required and repeatable: one line satisfies the mask, and further lines add
// more ranges.
const std::vector<Kw> kActionKws = {
    {"Name", true, false},       {"Description", true, false}, {"DisplayName", true, false},
    {"Id", true, false},         {"VarietyRange", true, true}, {"Properties", false, false},
    {"Permission", false, false}, {"ConfirmationMsg", false, false}, {"TimeOut", false, false}};
const std::vector<Kw> kSdKws = {
    {"ElementName", true, false}, {"Description", true, false}, {"DisplayName", true, false},
    {"ElementIndex", true, false}, {"DataType", true, false},   {"ValidValue", false, true},
    {"ValueDisplayName", false, true}, {"DefaultValue", false, true}};

// The table is built on first use and never changes afterwards, so the parser can keep plain
// pointers to its rows. Keyword order within a row fixes the mask bits, while row order must
// follow StanzaId.
const std::vector<Stanza>& stanzas() {
  static const std::vector<Stanza> t = {
      {"ControlDefinition", S_CTRL, {{"FileVersion", true, false}}},
      {"ClassToManagerMapping", S_CMMAP,
       {{"ResourceManager", true, false}, {"FirstKey", true, false}, {"LastKey", true, false},
        {"MessageCatalog", true, false}, {"DescriptiveMessageSet", true, false}}},
      {"ResourceVariableClass", S_RVC,
       {{"VariableClass", true, false}, {"ObservationInterval", true, false},
        {"ReportingInterval", true, false}, {"Alias", false, false}}},
      {"ResourceClass", S_RCLASS,
       {{"Description", true, false}, {"DisplayName", true, false}, {"Properties", true, false},
        {"ClassPermTemplate", true, false}, {"ResourcePermTemplate", true, false},
        {"Locator", false, false}, {"Name", false, false}}},
      {"PersistentResourceAttribute", S_PRA, kPattrKws},
      {"PersistentClassAttribute", S_PCA, kPattrKws},
      {"DynamicResourceAttribute", S_DRA, kDattrKws},
      {"DynamicClassAttribute", S_DCA, kDattrKws},
      {"ClassAction", S_CACT, kActionKws},
      {"ResourceAction", S_RACT, kActionKws},
      {"PAttrSDDefinition", S_SD_P, kSdKws},
      {"DAttrSDDefinition", S_SD_D, kSdKws},
      {"DefineSDDefinition", S_SD_DEF, kSdKws},
      {"UndefineSDDefinition", S_SD_UNDEF, kSdKws},
      {"OnlineSDDefinition", S_SD_ON, kSdKws},
      {"OfflineSDDefinition", S_SD_OFF, kSdKws},
      {"ResetSDDefinition", S_SD_RESET, kSdKws},
      {"ActionInSDDefinition", S_SD_AIN, kSdKws},
      {"ActionOutSDDefinition", S_SD_AOUT, kSdKws},
  };
  return t;
}

struct TypeName {
  const char* name;
  int32_t code;
};
// The codes are compared directly with the VN_ type constants elsewhere in the parser, so each one
// has to equal the constant for its type.
constexpr TypeName kTypes[] = {
    {"None", 1},         {"Int32", 2},        {"UInt32", 3},        {"Int64", 4},
    {"UInt64", 5},       {"Float32", 6},      {"Float64", 7},       {"String", 8},
    {"Binary", 9},       {"RH", 10},          {"SD", 11},           {"SBS", 12},
    {"Int32Array", 13},  {"UInt32Array", 14}, {"Int64Array", 15},   {"UInt64Array", 16},
    {"Float32Array", 17}, {"Float64Array", 18}, {"StringArray", 19}, {"BinaryArray", 20},
    {"RHArray", 21},     {"SDArray", 22}};

bool is_sd_type(int32_t t) { return t == VN_SD_PTR || t == VN_SD_PTR_ARRAY; }
// Lets values of array types be parsed one element at a time: Int32Array is handled as Int32, and
// a scalar type is returned unchanged.
int32_t elem_type(int32_t t) { return cu_dtc_is_array(t) ? cu_dtc_base_type(t) : t; }
// Types whose limits are absent and whose Range lines are ignored.
bool no_range(int32_t t) {
  // Testing the element type makes StringArray behave like String here, and likewise for the other
  // three kinds.
  int32_t e = elem_type(t);
  return e == VN_CHAR_PTR || e == VN_BINARY_PTR || e == VN_RSRC_HANDLE_PTR || e == VN_SD_PTR;
}

// Never returns, which is why parse_type can end in a call to it without a return value. Callers
// that pass with_line as false pass 0 for the line, and format_error then leaves the number out.
// The out text travels separately from the message.
[[noreturn]] void fail(const std::string& text, bool with_line, int line,
                       const std::string& out = "") {
  Error e;
  e.text = text;
  e.with_line = with_line;
  e.line = line;
  e.stdout_text = out;
  throw e;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8. Typed values go
// through str_to_vn instead, which reads integers as decimal.
long long to_int(const std::string& v) { return strtoll(v.c_str(), nullptr, 0); }
uint16_t to_u16(const std::string& v) { return static_cast<uint16_t>(to_int(v)); }
uint32_t to_u32(const std::string& v) { return static_cast<uint32_t>(to_int(v)); }

// A typed value of a scalar type (the element type for arrays). False: not valid for it.
bool str_to_vn(const std::string& s, int32_t type, Value& out) {
  // A false return can leave out partly filled, for example after a bad escape late in a binary
  // value, so callers must discard it. typed() does so by throwing.
  out = Value{};
  out.type = type;
  // Requires at least one digit from the given position on and nothing else. This refuses "", "-"
  // and leading blanks, which strtoll alone would skip.
  auto digits = [](const std::string& t, size_t from) {
    if (from >= t.size()) return false;
    for (size_t i = from; i < t.size(); i++)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  switch (type) {
    case VN_INT32: case VN_INT64: {
      size_t from = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (!digits(s, from)) return false;
      // The library sets errno on a range error but does not clear it on success, so an old ERANGE
      // would otherwise reject a good number.
      errno = 0;
      long long v = strtoll(s.c_str(), nullptr, 10);
      if (errno == ERANGE) return false;
      if (type == VN_INT32 && (v < INT32_MIN || v > INT32_MAX)) return false;
      // Int32 goes through a 32-bit unsigned cast so that the upper half of bits stays zero. -1 is
      // stored as 0xFFFFFFFF for Int32, but with all 64 bits set for Int64.
      out.bits = type == VN_INT32 ? static_cast<uint32_t>(static_cast<int32_t>(v))
                                  : static_cast<uint64_t>(v);
      return true;
    }
    case VN_UINT32: case VN_UINT64: {
      // No sign is allowed. strtoull accepts "-1" and wraps it to a huge number, so the sign has
      // to be caught before the call.
      if (!digits(s, 0)) return false;
      errno = 0;
      unsigned long long v = strtoull(s.c_str(), nullptr, 10);
      if (errno == ERANGE || (type == VN_UINT32 && v > UINT32_MAX)) return false;
      out.bits = v;
      return true;
    }
    case VN_FLOAT32: case VN_FLOAT64: {
      // The character filter keeps out forms that strtof and strtod would accept, such as "inf",
      // "nan", hexadecimal floats and leading blanks.
      if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
      char* end = nullptr;
      errno = 0;
      if (type == VN_FLOAT32) {
        float f = strtof(s.c_str(), &end);
        // Trailing text such as the "e" in "1.5e" leaves end short of the terminator and is
        // refused. Out-of-range numbers fail as well: 1e40 is invalid as Float32 but fine as
        // Float64.
        if (*end || errno == ERANGE || end == s.c_str()) return false;
        uint32_t b;
        // Stores the bit pattern, not a converted number: 1.0 as Float32 becomes 0x3F800000 in the
        // low 32 bits.
        memcpy(&b, &f, 4);
        out.bits = b;
      } else {
        double d = strtod(s.c_str(), &end);
        if (*end || errno == ERANGE || end == s.c_str()) return false;
        memcpy(&out.bits, &d, 8);
      }
      return true;
    }
    case VN_CHAR_PTR:
      out.bytes = s;
      return true;
    case VN_BINARY_PTR: {
      // Binary has two spellings. This one is hexadecimal with an even number of digits: "0x0aff"
      // gives the bytes 0A and FF, and "0x" alone gives an empty value.
      if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        std::string hex = s.substr(2);
        if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return false;
        for (size_t i = 0; i < hex.size(); i += 2)
          out.bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        return true;
      }
      // A leading zero is reserved for the hexadecimal form, so text such as "0abc" is refused
      // rather than taken as plain characters.
      if (!s.empty() && s[0] == '0') return false;
      for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
          out.bytes.push_back(s[i]);
          continue;
        }
        // A doubled backslash stands for one backslash. It is tested before the octal form, which
        // would find no digits and fail.
        if (i + 1 < s.size() && s[i + 1] == '\\') {
          out.bytes.push_back('\\');
          i++;
          continue;
        }
        unsigned v = 0;
        size_t k = 0;
        // Reads one to three octal digits after the backslash, so \101 gives byte 65. Scanning
        // stops early at the first character outside 0 to 7.
        while (k < 3 && i + 1 + k < s.size() && s[i + 1 + k] >= '0' && s[i + 1 + k] <= '7')
          v = v * 8 + static_cast<unsigned>(s[i + 1 + k++] - '0');
        // A backslash with no octal digit after it is an error, and so is a code that does not fit
        // a byte: \777 would be 511.
        if (k == 0 || v > 255) return false;
        out.bytes.push_back(static_cast<char>(v));
        // Skips the digits just read; the loop's own increment accounts for the backslash.
        i += k;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Zero value of a type; structured data is built from its definition's fields.
Value zero_value(int32_t type, const SdDef* sd);
// Recursive. An array yields one zero element, so an SDArray with a two-field definition becomes
// one element holding two zero values. Without a definition, structured data has no elements.
Value zero_value(int32_t type, const SdDef* sd) {
  Value v;
  v.type = type;
  if (type == VN_SD_PTR) {
    if (sd)
      for (const SdField& f : sd->fields) {
        // A null definition is enough for fields because store() refuses SD types as element
        // types, so structured data never nests here.
        v.elems.push_back(zero_value(f.type, nullptr));
        v.elem_types.push_back(f.type);
      }
    return v;
  }
  if (cu_dtc_is_array(type)) v.elems.push_back(zero_value(cu_dtc_base_type(type), sd));
  return v;
}

namespace {

// Holds the state of a single parse. stanza_line closes what the new stanza ends and opens its
// record, and keyword_line checks each keyword and hands it to store(), which fills that record.
// The complete_ methods verify a finished record and move it into src_. Several members point into
// other members, so a Parser must not be copied or moved while it runs.
class Parser {
 public:
  Parser(const Options& o, std::string* dbg) : opt_(o), dbg_(dbg) {}
  Source run(const std::string& text);

 private:
  // A record still being filled. Bit i of given is set once keyword i of desc's table has been
  // seen. Opening a new stanza replaces the whole struct, which also clears the mask.
  template <typename T>
  struct Open {
    T rec;
    uint32_t given = 0;
    const Stanza* desc = nullptr;
  };

  void stanza_line(const std::string& line);
  void keyword_line(const std::string& line);
  void store(const Stanza& st, int k, const std::string& kw, const std::string& v);
  // Optional bits are ignored; just the required ones must be present. An action with given 0x0f
  // lacks VarietyRange (0x10) and fails. The line reported is the one being read when the gap is
  // noticed, not the line where the incomplete stanza began.
  void check_complete(uint32_t given, const Stanza* d) {
    if (d && (given & d->req_mask()) != d->req_mask()) {
      if (d->id == S_DCA && opt_.debug > 2 && dbg_) {
        char b[128];
        snprintf(b, sizeof b, "scp->req_mask:         %x\nscp->req_mask_cmplt:   %x\n", given,
                 d->req_mask());
        *dbg_ += b;
      }
      fail("Previous stanza incomplete", true, line_);
    }
  }
  // The class now being filled is the last one in the list. There must be one, which need_class or
  // the opening stanzas guarantee before any record is stored. The reference does not survive
  // adding another class.
  Class& cls() { return src_.classes.back(); }
  void need_class(const char* msg) {
    if (!class_open_) fail(msg, true, line_);
  }

  void complete_sd();
  void complete_pattr(int kind);
  void complete_dattr(int kind);
  void complete_action(int kind);
  void complete_class();
  void complete_rvc();
  void complete_map();

  std::vector<Range> parse_range(const std::string& v);
  uint32_t parse_props(const std::string& v, std::span<const vn::cdef::NamedBit> table);
  int32_t parse_type(const std::string& v);
  Value typed(const std::string& v, int32_t type);
  VVEntry valid_value(const std::string& v, int32_t type);

  // Held by reference, so the Options object must outlive the parser.
  const Options& opt_;
  // May be null; the debug branches test it before writing.
  std::string* dbg_;
  Source src_;
  // Counts the pieces that run() cuts, so an overlong physical line advances it more than once.
  int line_ = 0;
  const Stanza* cur_ = nullptr;
  // Points at the given mask of the stanza in cur_, wherever that mask lives. stanza_line sets
  // both together, so it is valid whenever cur_ is not null.
  uint32_t* cur_given_ = nullptr;

  bool class_open_ = false;
  uint32_t ctrl_given_ = 0, rclass_given_ = 0;
  // One slot for each kind, so a resource attribute and a class attribute can be open at the same
  // time. Opening one kind does not complete the other.
  Open<Pattr> pattr_[2];  // [0] resource, [1] class
  bool pattr_open_[2] = {false, false};
  Open<Dattr> dattr_[2];
  bool dattr_open_[2] = {false, false};
  Open<Action> action_[2];
  bool action_open_[2] = {false, false};
  // The attribute opened most recently, of either kind, which a following structured-data stanza
  // attaches to. It points into pattr_, so it has to be cleared when that slot is completed.
  Pattr* last_pattr_ = nullptr;
  Dattr* last_dattr_ = nullptr;

  bool rvc_open_ = false;
  Open<VarClass> rvc_;
  bool map_seen_ = false;
  uint32_t map_given_ = 0;
  Map map_;

  // Open structured-data definition: its stanza, its target and its open field.
  const Stanza* sd_stanza_ = nullptr;
  // Shared with the attribute, action or class that owns the definition. The owner gets it before
  // its fields are read, and fields appended here appear there too.
  std::shared_ptr<SdDef> sd_;
  bool field_open_ = false;
  SdField field_;
  int32_t sd_owner_type_ = 0;
};

// Closes the last field, which no further stanza has pushed yet, then drops the parser's share of
// the definition; the owner keeps its own. With nothing open the call has no effect.
void Parser::complete_sd() {
  if (field_open_) {
    check_complete(field_.given, sd_stanza_);
    sd_->fields.push_back(field_);
    field_open_ = false;
  }
  sd_stanza_ = nullptr;
  sd_.reset();
}

void Parser::complete_pattr(int k) {
  if (!pattr_open_[k]) return;
  Open<Pattr>& o = pattr_[k];
  check_complete(o.given, o.desc);
  Pattr& p = o.rec;
  using namespace vn::cdef;
  // Decided at completion because Properties is optional: until the stanza ends, a missing define
  // flag could still be supplied.
  if (!(p.props & (PA_ReqdForDefine | PA_OptForDefine))) p.props |= PA_InvalForDefine;
  (k ? cls().pattrsC : cls().pattrs).push_back(p);
  pattr_open_[k] = false;
  // The record has been copied into the class, so attaching a definition to this slot now would
  // not reach the copy.
  if (last_pattr_ == &o.rec) last_pattr_ = nullptr;
}

void Parser::complete_dattr(int k) {
  if (!dattr_open_[k]) return;
  Open<Dattr>& o = dattr_[k];
  check_complete(o.given, o.desc);
  (k ? cls().dattrsC : cls().dattrs).push_back(o.rec);
  dattr_open_[k] = false;
  if (last_dattr_ == &o.rec) last_dattr_ = nullptr;
}

// Attributes stay open until the next one of their kind or the end of the class, but actions close
// at the next stanza that is not a structured-data one.
void Parser::complete_action(int k) {
  if (!action_open_[k]) return;
  Open<Action>& o = action_[k];
  check_complete(o.given, o.desc);
  (k ? cls().actionsC : cls().actions).push_back(o.rec);
  action_open_[k] = false;
}

void Parser::complete_class() {
  if (!class_open_) return;
  // Must come first so that the last open field is checked and in place before its owner is
  // finished.
  complete_sd();
  for (int k = 0; k < 2; k++) {
    complete_pattr(k);
    complete_dattr(k);
    complete_action(k);
  }
  const auto& t = stanzas();
  // These two stanzas write straight into the class and have no record of their own, so their
  // masks are checked here. The class needs FileVersion and the five required ResourceClass
  // keywords.
  check_complete(ctrl_given_, &t[S_CTRL]);
  check_complete(rclass_given_, &t[S_RCLASS]);
  class_open_ = false;
}

void Parser::complete_rvc() {
  if (!rvc_open_) return;
  check_complete(rvc_.given, rvc_.desc);
  src_.varclasses.push_back(rvc_.rec);
  rvc_open_ = false;
}

void Parser::complete_map() {
  if (!map_seen_) return;
  // Checked before the keys are compared, so the comparison works on keys that were really given.
  // FirstKey equal to LastKey is accepted.
  check_complete(map_given_, &stanzas()[S_CMMAP]);
  if (map_.last < map_.first) fail("Error: FirstKey is greater than LastKey.", true, line_);
  src_.map = map_;
}

// The name must match the whole line exactly; run() has already removed comments and trailing
// blanks.
void Parser::stanza_line(const std::string& line) {
  const Stanza* st = nullptr;
  for (const Stanza& s : stanzas())
    if (line == s.name) st = &s;
  if (!st) fail("Invalid table name: " + line, true, line_);

  // Structured-data stanzas skip this step because ActionInSDDefinition and ActionOutSDDefinition
  // need the preceding action to be open still.
  if (!st->is_sd()) {
    complete_sd();
    complete_action(0);
    complete_action(1);
  }
  cur_ = st;
  cur_given_ = nullptr;
  switch (st->id) {
    case S_CTRL:
      // Has to run before a new class is added, since the open records are pushed into whichever
      // class is last.
      complete_class();
      src_.classes.emplace_back();
      class_open_ = true;
      ctrl_given_ = rclass_given_ = 0;
      cur_given_ = &ctrl_given_;
      break;
    case S_CMMAP:
      if (map_seen_) fail("Only one ClassToManagerMapping stanza allowed", false, 0);
      map_seen_ = true;
      cur_given_ = &map_given_;
      break;
    case S_RVC:
      complete_rvc();
      // Replaced only after complete_rvc has saved the previous record; the other way round would
      // lose it.
      rvc_ = Open<VarClass>{};
      rvc_.desc = st;
      rvc_open_ = true;
      cur_given_ = &rvc_.given;
      break;
    case S_RCLASS:
      if (!class_open_) {
        src_.classes.emplace_back();
        class_open_ = true;
        ctrl_given_ = rclass_given_ = 0;
      }
      cur_given_ = &rclass_given_;
      break;
    case S_PRA: case S_PCA: {
      // 1 for the class kind and 0 for the resource kind. The same index selects the slot, the
      // open flag and the destination list.
      int k = st->id == S_PCA;
      need_class(k ? "No class for pattr" : "No class for PersistentAttribute");
      complete_pattr(k);
      pattr_[k] = Open<Pattr>{};
      pattr_[k].desc = st;
      pattr_[k].rec.cls = k;
      pattr_open_[k] = true;
      last_pattr_ = &pattr_[k].rec;
      cur_given_ = &pattr_[k].given;
      break;
    }
    case S_DRA: case S_DCA: {
      int k = st->id == S_DCA;
      need_class("No class for DynamicAttribute");
      complete_dattr(k);
      dattr_[k] = Open<Dattr>{};
      dattr_[k].desc = st;
      dattr_[k].rec.cls = k;
      dattr_open_[k] = true;
      last_dattr_ = &dattr_[k].rec;
      cur_given_ = &dattr_[k].given;
      break;
    }
    case S_CACT: case S_RACT: {
      int k = st->id == S_CACT;
      need_class("No class for class action");
      complete_action(k);
      action_[k] = Open<Action>{};
      action_[k].desc = st;
      action_[k].rec.cls = k;
      action_open_[k] = true;
      cur_given_ = &action_[k].given;
      break;
    }
    default: {  // structured-data stanzas: one field each
      need_class("No class for SD Definition");
      // Repeating the same stanza name adds a field to the current definition: three
      // DefineSDDefinition stanzas in a row give one definition with three fields. A different
      // name, or any other stanza in between, starts a new definition.
      if (sd_stanza_ == st) {
        if (field_open_) {
          check_complete(field_.given, sd_stanza_);
          sd_->fields.push_back(field_);
        }
      } else {
        complete_sd();
        std::shared_ptr<SdDef> def = std::make_shared<SdDef>();
        Class& c = cls();
        int32_t owner_type = VN_SD_PTR;
        switch (st->id) {
          case S_SD_P:
            // The attribute must already have DataType SD or SDArray, so its DataType line has to
            // come before this stanza.
            if (!last_pattr_ || !is_sd_type(last_pattr_->type))
              fail("Incorrect attribute type preceding this SD definition", true, line_);
            last_pattr_->sd = def;
            owner_type = last_pattr_->type;
            break;
          case S_SD_D:
            if (!last_dattr_ || !is_sd_type(last_dattr_->type))
              fail("Incorrect attribute type preceding this SD definition", true, line_);
            last_dattr_->sd = def;
            owner_type = last_dattr_->type;
            break;
          // A later definition for the same operation within the class takes the place of the
          // earlier one.
          case S_SD_DEF: c.inputs[kDefine] = def; break;
          case S_SD_UNDEF: c.inputs[kUndefine] = def; break;
          case S_SD_ON: c.inputs[kOnline] = def; break;
          case S_SD_OFF: c.inputs[kOffline] = def; break;
          case S_SD_RESET: c.inputs[kReset] = def; break;
          case S_SD_AIN: case S_SD_AOUT: {
            // At most one action can be open here, because both slots are closed before an action
            // stanza opens its own.
            Action* a = action_open_[1] ? &action_[1].rec : action_open_[0] ? &action_[0].rec : nullptr;
            if (!a) fail("Incorrect attribute type preceding this SD definition", true, line_);
            (st->id == S_SD_AIN ? a->sd_in : a->sd_out) = def;
            break;
          }
          default: break;
        }
        sd_stanza_ = st;
        sd_ = def;
        sd_owner_type_ = owner_type;
      }
      // Reset only after the previous field was pushed, either above or by complete_sd.
      field_ = SdField{};
      field_open_ = true;
      cur_given_ = &field_.given;
      break;
    }
  }
}

// Takes exactly one comma: "1,3" yields the pair 1 and 3. The result has one element, and callers
// append element 0 to their own list, so several VarietyRange lines accumulate.
std::vector<Range> Parser::parse_range(const std::string& v) {
  size_t c = v.find(',');
  if (c == std::string::npos) fail("Incorrect variety format", true, line_);
  if (v.find(',', c + 1) != std::string::npos) fail("Too many varieties", true, line_);
  return {{to_u32(v.substr(0, c)), to_u32(v.substr(c + 1))}};
}

// Splits at commas without trimming, so a blank after a comma counts as part of the next name. One
// unknown name rejects the whole list, and that error carries no line number.
uint32_t Parser::parse_props(const std::string& v, std::span<const vn::cdef::NamedBit> table) {
  uint32_t bits = 0;
  size_t pos = 0;
  while (true) {
    size_t c = v.find(',', pos);
    std::string name = v.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    bool found = false;
    for (const auto& nb : table)
      if (name == nb.name) {
        bits |= nb.bit;
        found = true;
      }
    if (!found) fail(name + ": invalid property", false, 0);
    // Tested after the lookup so that the last name, which has no comma behind it, is still
    // checked.
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return bits;
}

int32_t Parser::parse_type(const std::string& v) {
  for (const TypeName& t : kTypes)
    if (v == t.name) return t.code;
  fail("Invalid data type", true, line_);
}

Value Parser::typed(const std::string& v, int32_t type) {
  Value out;
  if (!str_to_vn(v, type, out)) fail("str_to_vn: Invalid data", true, line_);
  return out;
}

// A single value is a range of one: "7" gives low and high 7, while "1,5" gives 1 and 5. The split
// is at the first comma, so a String value "a,b,c" becomes "a" and "b,c".
VVEntry Parser::valid_value(const std::string& v, int32_t type) {
  int32_t et = elem_type(type);
  VVEntry e;
  size_t c = v.find(',');
  if (c == std::string::npos) {
    e.low = typed(v, et);
    e.high = e.low;
  } else {
    e.low = typed(v.substr(0, c), et);
    e.high = typed(v.substr(c + 1), et);
  }
  return e;
}

// keyword_line has already checked that the keyword belongs to this stanza and that the value is
// not empty. Several chains rely on this and let a final else take the one keyword left, so a
// keyword added to a table needs its own branch here.
void Parser::store(const Stanza& st, int k, const std::string& kw, const std::string& v) {
  (void)k;
  switch (st.id) {
    case S_CTRL: {
      uint32_t ver = 0;
      size_t pos = 0;
      for (int part = 0; part < 4 && pos <= v.size(); part++) {
        size_t d = v.find('.', pos);
        std::string p = v.substr(pos, d == std::string::npos ? std::string::npos : d - pos);
        ver |= (static_cast<uint32_t>(strtoul(p.c_str(), nullptr, 10)) & 0xFF) << (24 - 8 * part);
        if (d == std::string::npos) break;
        pos = d + 1;
      }
      cls().version = ver;
      return;
    }
    case S_CMMAP:
      if (kw == "ResourceManager") {
        if (!map_.manager.empty()) fail("Resource manager already defined: " + map_.manager, false, 0);
        map_.manager = v;
      } else if (kw == "FirstKey") map_.first = to_u16(v);
      else if (kw == "LastKey") map_.last = to_u16(v);
      else if (kw == "MessageCatalog") map_.catalog = v;
      else map_.msg_set = to_u16(v);
      return;
    case S_RVC: {
      VarClass& r = rvc_.rec;
      if (kw == "VariableClass") r.name = v;
      else if (kw == "ObservationInterval") r.obsv = to_u16(v);
      else if (kw == "ReportingInterval") r.report = to_u16(v);
      else r.alias = v;
      return;
    }
    case S_RCLASS: {
      Class& c = cls();
      // The two permission template keywords must be present, but their text is not kept: both
      // store the same fixed word.
      if (kw == "Description") c.dscr = to_u16(v);
      else if (kw == "DisplayName") c.disp = to_u16(v);
      else if (kw == "Properties") c.props = parse_props(v, vn::cdef::class_properties());
      else if (kw == "ClassPermTemplate") c.perm_tempC = 0xEEEEEEEE;
      else if (kw == "ResourcePermTemplate") c.perm_temp = 0xEEEEEEEE;
      else if (kw == "Locator") c.locator = v;
      else c.name = v;
      return;
    }
    case S_PRA: case S_PCA: {
      Pattr& p = pattr_[st.id == S_PCA].rec;
      if (kw == "Name") p.name = v;
      else if (kw == "Description") p.dscr = to_u16(v);
      else if (kw == "DisplayName") p.disp = to_u16(v);
      else if (kw == "Id") p.id = to_u32(v);
      else if (kw == "DataType") p.type = parse_type(v);
      else if (kw == "VarietyRange") p.varieties.push_back(parse_range(v)[0]);
      else if (kw == "GroupID") p.group_id = to_u16(v);
      else if (kw == "GroupName") p.group_msgid = to_u16(v);
      else if (kw == "Properties") p.props |= parse_props(v, vn::cdef::pattr_properties());
      else if (kw == "ValidValue") {
        // Converted with the type already stored in the record, one element at a time for arrays.
        p.vv.push_back(valid_value(v, p.type));
        p.has_vv = true;
      } else if (kw == "ValueDisplayName") {
        // The display name belongs to the latest ValidValue, so each one must follow the value it
        // describes.
        if (p.vv.empty()) fail("No ValidValue to attach ValueDisplayName to.", true, line_);
        p.vv.back().disp = to_u16(v);
      } else if (kw == "DefaultValue") {
        if (is_sd_type(p.type))
          fail("Default values not expected; place default values in individual *SDDef stanzas.", true, line_);
        Value d = typed(v, elem_type(p.type));
        // For a scalar the last DefaultValue wins. For an array each line adds an element, so
        // three lines on an Int32Array give three defaults.
        if (!cu_dtc_is_array(p.type)) p.defaults.clear();
        p.defaults.push_back(d);
      }
      return;  // ListAction* ignored
    }
    case S_DRA: case S_DCA: {
      Dattr& d = dattr_[st.id == S_DCA].rec;
      if (kw == "Name") d.name = v;
      else if (kw == "Description") d.dscr = to_u16(v);
      else if (kw == "DisplayName") d.disp = to_u16(v);
      else if (kw == "Id") d.id = to_u32(v);
      else if (kw == "DataType") d.type = parse_type(v);
      else if (kw == "VariableType") {
        // The position in this list is the stored code, from 0 for Counter to 3 for Quantum, so
        // the order must not change.
        static const char* vt[] = {"Counter", "Quantity", "State", "Quantum"};
        int found = -1;
        for (int i = 0; i < 4; i++)
          if (v == vt[i]) found = i;
        if (found < 0) fail("Invalid variable type", true, line_);
        d.var_type = static_cast<uint32_t>(found);
      } else if (kw == "VarietyRange") d.varieties.push_back(parse_range(v)[0]);
      else if (kw == "VariableClass") d.vclass = v;
      else if (kw == "GroupID") d.group_id = to_u16(v);
      else if (kw == "GroupName") d.group_msgid = to_u16(v);
      else if (kw == "Properties") d.props |= parse_props(v, vn::cdef::dattr_properties());
      else if (kw == "InitialValue") {
        if (is_sd_type(d.type))
          fail("Default values not expected; place default values in individual *SDDef stanzas.", true, line_);
        // For an array type this is the value of a single element, as the keyword may be given
        // just once.
        d.init = typed(v, elem_type(d.type));
        d.has_init = true;
      } else if (kw == "ValidStateValue") {
        d.vv.push_back(valid_value(v, d.type));
        d.has_vv = true;
      } else if (kw == "ValueDisplayName") {
        if (d.vv.empty()) fail("No ValidValue to attach ValueDisplayName to.", true, line_);
        d.vv.back().disp = to_u16(v);
      } else if (kw == "Expression") d.expr = v;
      else if (kw == "ExpressionDescription") d.expr_desc = to_u16(v);
      else if (kw == "ReArmExpression") d.rearm = v;
      else if (kw == "ReArmDescription") d.rearm_desc = to_u16(v);
      else if (kw == "Range") {
        // The line is dropped without checking its text, though the keyword still counts as given
        // and a second Range is refused.
        if (no_range(d.type)) return;
        size_t c = v.find(',');
        if (c == std::string::npos) fail("Range requires two values", true, line_);
        d.min = typed(v.substr(0, c), elem_type(d.type));
        d.max = typed(v.substr(c + 1), elem_type(d.type));
        d.has_range = true;
      }
      return;
    }
    case S_CACT: case S_RACT: {
      // Permission looks at the first character of its value alone; one exists because empty
      // values never reach store().
      Action& a = action_[st.id == S_CACT].rec;
      if (kw == "Name") a.name = v;
      else if (kw == "Description") a.dscr = to_u16(v);
      else if (kw == "DisplayName") a.disp = to_u16(v);
      else if (kw == "Id") a.id = to_u32(v);
      else if (kw == "VarietyRange") a.varieties.push_back(parse_range(v)[0]);
      else if (kw == "Properties") a.props |= parse_props(v, vn::cdef::action_properties());
      else if (kw == "Permission") a.perms = vn::cdef::permission_bit(v[0]);
      else if (kw == "ConfirmationMsg") a.confirm = to_u16(v);
      else a.timeout = to_u16(v);
      return;
    }
    default: {
      SdField& f = field_;
      if (kw == "ElementName") f.name = v;
      else if (kw == "Description") f.dscr = to_u16(v);
      else if (kw == "DisplayName") f.disp = to_u16(v);
      else if (kw == "ElementIndex") {
        // The open field is not in the list yet, so the list size is the index it must carry: 0
        // for the first, then 1, and so on. Writing 3 in the third stanza fails with 2 expected.
        int expected = static_cast<int>(sd_->fields.size());
        bool ok = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        // Text that is not all digits becomes -1, which can never equal the expected index and so
        // ends in the same error.
        long cur = ok ? strtol(v.c_str(), nullptr, 10) : -1;
        if (cur != expected) {
          char b[80];
          snprintf(b, sizeof b, "curr_sdel = %ld, expected_sdeli = %d\n", cur, expected);
          fail("ElementIndeces must be consecutive", true, line_, b);
        }
        sd_->last_index = expected;
      } else if (kw == "DataType") {
        int32_t t = parse_type(v);
        // Keeps definitions one level deep, which zero_value depends on.
        if (is_sd_type(t)) fail("SD elements cannot be of SD type", true, line_);
        f.type = t;
      } else if (kw == "ValidValue") f.vv.push_back(valid_value(v, f.type));
      else if (kw == "ValueDisplayName") {
        if (f.vv.empty()) fail("No ValidValue to attach ValueDisplayName to.", true, line_);
        f.vv.back().disp = to_u16(v);
      } else {
        fail("Sorry, default SD values are not yet supported", true, line_);
      }
      return;
    }
  }
}

void Parser::keyword_line(const std::string& line) {
  if (!cur_) fail("Attribute found but no table defined yet", true, line_);
  // The first '=' separates name and value, so the value may contain more of them. The name runs
  // right up to it, and a blank before '=' would make the name unknown.
  size_t eq = line.find('=');
  if (eq == std::string::npos) fail("Missing '=' after attribute name", true, line_);
  size_t ks = line.find_first_not_of(" \t");
  std::string kw = line.substr(ks, eq - ks);
  std::string raw = line.substr(eq + 1);
  std::string v;
  size_t q = raw.find_first_not_of(" \t");
  if (q != std::string::npos && raw[q] == '"') {
    // The closing quote is the first one without a backslash before it. Anything after it is
    // ignored, and backslashes inside stay in the value.
    size_t e = q + 1;
    while (e < raw.size() && !(raw[e] == '"' && raw[e - 1] != '\\')) e++;
    if (e >= raw.size()) fail("Unmatched double quotes for attribute: " + kw, true, line_);
    v = raw.substr(q + 1, e - q - 1);
    // A required keyword written this way therefore still leaves its stanza incomplete.
    if (v.empty()) return;  // a value of two double quotes: the keyword is not given
  } else {
    // An unquoted value is the rest of the line, including any blanks after '='.
    v = raw;
  }
  if (v.size() > kMaxValue) fail("Attibute value exceeds maximum length: " + kw, true, line_);
  if (opt_.debug > 1 && dbg_) {
    char b[256];
    snprintf(b, sizeof b, "%s: found attr: \"%s\", value: \"", cur_->name, kw.c_str());
    *dbg_ += b;
    *dbg_ += v;
    snprintf(b, sizeof b, "\",length: %d\n", static_cast<int>(v.size()));
    *dbg_ += b;
  }
  int k = cur_->find(kw);
  if (k < 0)
    fail("Attribute name not defined in table (name/table): " + kw + cur_->name, true, line_);
  if (v.empty())
    fail("Missing attribute value: " + kw, true, line_, "In file " + opt_.src_name + ": ");
  const Kw& d = cur_->kws[static_cast<size_t>(k)];
  uint32_t bit = 1u << k;
  uint32_t& given = *cur_given_;
  // Required keywords may come in any order, but optional ones must wait for all of them. In an
  // action, Permission after just Name and Id is refused because given is 0x09 and 0x1f is needed.
  if (!d.required && (given & cur_->req_mask()) != cur_->req_mask())
    fail("Optional attribute discovered before all required attributes have been defined", true, line_);
  if (!d.repeat && (given & bit)) fail("Already defined. Duplicated definitions not allowed for " + kw, true, line_);
  given |= bit;
  if (d.required && opt_.debug > 1 && dbg_) {
    char b[96];
    snprintf(b, sizeof b, "Added %x to mask, which is now %x\n", bit, given);
    *dbg_ += b;
  }
  store(*cur_, k, kw, v);
}

// Cuts the text into lines, strips comments and hands each line on by its indentation. At the end
// it closes whatever is still open, because no later stanza will.
Source Parser::run(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // One line of at most 254 characters; a longer one continues as the next line.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // A 300-character line is read as 254 characters and then 46. The second piece is judged by
    // its own first character and starts outside quotes.
    if (end - pos > kLineLimit) end = pos + kLineLimit;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    line_++;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Comments outside double quotes end the line.
    bool inq = false;
    for (size_t i = 0; i < line.size(); i++) {
      char c = line[i];
      // A quote after a backslash does not switch the state. In Name="a#b" # note, the first # is
      // kept and the second one cuts the line.
      if (c == '"' && (i == 0 || line[i - 1] != '\\')) inq = !inq;
      if (inq) continue;
      if (c == '#' || (c == '/' && i + 1 < line.size() && (line[i + 1] == '/' || line[i + 1] == '*'))) {
        line.erase(i);
        break;
      }
    }
    // Needed for the exact stanza name comparison, and it keeps trailing blanks out of unquoted
    // values.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '#'))
      line.pop_back();
    // Also guarantees that line[0] exists below and that keyword_line finds a non-blank character.
    if (line.find_first_not_of(" \t\"") == std::string::npos) continue;
    // Indentation alone decides: a line starting with a blank or tab is a keyword, and one
    // starting in the first column is a stanza name.
    if (line[0] == ' ' || line[0] == '\t')
      keyword_line(line);
    else
      stanza_line(line);
  }
  complete_sd();
  for (int k = 0; k < 2; k++) complete_action(k);
  complete_class();
  complete_rvc();
  // Tested after the open stanzas are completed, so an incomplete stanza is reported ahead of a
  // missing class or map.
  if (src_.classes.empty()) fail("No classes defined", false, 0);
  if (!map_seen_) fail("No class-to-manager maps defined", false, 0);
  // Left to the end because the mapping stanza may stand anywhere in the text and its keywords are
  // not final until then.
  complete_map();
  return src_;
}

}  // namespace

// A fresh Parser for each call means nothing carries over between texts. Errors pass through to
// the caller as thrown Error objects, and debug_out may be null.
Source parse(const std::string& text, const Options& opt, std::string* debug_out) {
  return Parser(opt, debug_out).run(text);
}

// With a line number the result looks like "12: Invalid data type"; without one it is just the
// text. The separate stdout_text is not included and is left to the caller.
std::string format_error(const Error& e, bool interactive) {
  std::string s = e.with_line ? std::to_string(e.line) + ": " + e.text : e.text;
  if (interactive) s += "\n";
  return s;
}

}  // namespace vqcfg
