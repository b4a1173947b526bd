// A stand-in broker that answers definition queries, enumerations and attribute queries from
// a small model of classes and resources, on top of the dialogue of fake_broker.h. It keeps
// what the clients asked (command codes, class names, selection strings, attribute names) so
// tests check what was sent. Selections are not evaluated: a test gives the matching rule.
#ifndef VN_TESTS_SUPPORT_STANDIN_H
#define VN_TESTS_SUPPORT_STANDIN_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "vn/bytes.h"
#include "vn/pvalue.h"

namespace standin {

using fake::Bytes;
using fake::N;

// One reply record: fixed part, then strings, then the data area; offsets from its start.
class RecB {
 public:
  // fixed is the size of the part with known offsets, raised to 56 so that the common head fits.
  // Entries and number fields belong there; strings are appended behind it as they are added, so
  // the fixed part has to reach its full size before the first string goes in.
  RecB(vn::Order o, uint32_t code, uint32_t id, uint32_t flags, size_t fixed)
      : o_(o), area_(o) {
    b_.reserve((fixed < 56 ? 56 : fixed) + 192);
    b_.resize(fixed < 56 ? 56 : fixed, 0);
    area_.reserve(64);
    // N marks an offset word that points at nothing. Words 20 and 24 (data area), 28 (extension)
    // and 32 and 40 (error and its text) are filled in later by the calls that need them.
    static const uint32_t head[14] = {0, 0, 0, 0, N, N, 0, N, 0, N, N, N, 0, N};
    for (int i = 0; i < 14; ++i) u32(4 * size_t(i), head[i]);
    u32(4, code);
    u32(8, id);
    // Bit 1 marks the last record of a command's answer, and bit 8 says that word 28 leads to an
    // extension.
    u32(12, flags);
  }
  // Writes in place and does not extend the record: off + 4 must lie within what the constructor
  // or grow made.
  void u32(size_t off, uint32_t v) { vn::store_u32(b_.data() + off, v, o_); }
  void u16(size_t off, uint16_t v) { vn::store_u16(b_.data() + off, v, o_); }
  // A null string becomes N, while an empty one gets a real offset to a single zero byte.
  void str(size_t off, const char *s) { u32(off, s ? add(s) : N); }
  // Takes 20 bytes: two 16-bit halves, then four id words.
  void handle(size_t off, const vn_resource_handle_t &h) {
    u16(off, vn_rh_half(&h, 0));
    u16(off + 2, vn_rh_half(&h, 1));
    for (int i = 0; i < 4; ++i) u32(off + 4 + 4 * size_t(i), h.id[i]);
  }
  // Puts an 8-byte cell into the fixed part. What does not fit the cell is encoded into area_,
  // which done() places behind the strings.
  void value(size_t off, int32_t type, const vn_value_t &v) {
    uint8_t cell[8];
    vn::pval::encode(area_, type, v, cell);
    std::memcpy(b_.data() + off, cell, 8);
  }
  // Raw bytes behind everything placed so far, with their offset and length words.
  void blob(size_t off, size_t len_off, const Bytes &d) {
    if (d.empty()) {
      u32(off, N);
      u32(len_off, 0);
      return;
    }
    // The offset is the size before the insertion, so it has to be stored first.
    u32(off, uint32_t(b_.size()));
    u32(len_off, uint32_t(d.size()));
    b_.insert(b_.end(), d.begin(), d.end());
  }
  // A zero number with a null text leaves the record as a success.
  void error(uint32_t num, const char *text) {
    u32(32, num);
    if (text) str(40, text);
  }
  size_t size() const { return b_.size(); }
  // Grows the fixed part (entries appended after it was made).
  void grow(size_t n) { b_.resize(b_.size() + n, 0); }
  // Finishes the record and moves the buffer out, so call it once. The data area starts on a
  // multiple of 8: if the strings end at 101, it goes to 104 and word 20 says 104. Without an
  // area, word 20 stays N. The total length is written last, when padding no longer changes it.
  Bytes done() {
    b_.reserve(b_.size() + area_.size() + 16);
    b_.resize((b_.size() + 7) & ~size_t(7), 0);
    if (area_.size()) {
      u32(20, uint32_t(b_.size()));
      u32(24, uint32_t(area_.size()));
      b_.insert(b_.end(), area_.data().begin(), area_.data().end());
      b_.resize((b_.size() + 7) & ~size_t(7), 0);
    }
    u32(0, uint32_t(b_.size()));
    return std::move(b_);
  }

 private:
  uint32_t add(const char *s) {
    // Strings go behind everything placed so far; fixed-part fields are written before.
    uint32_t off = uint32_t(b_.size());
    // The added 1 copies the terminating zero, which marks the string's end in the record.
    b_.insert(b_.end(), s, s + std::strlen(s) + 1);
    return off;
  }
  vn::Order o_;
  Bytes b_;
  vn::Writer area_;
};

// Copying a Value copies the pointer in v, not what it points at; the storage belongs to the test.
struct Value {
  std::string name;
  int32_t type = VN_UINT32;
  vn_value_t v{};
};

// One attribute definition. props, id and type go out as they stand, and the queries for resource
// and for class attributes share this type.
struct PDef {
  std::string name;
  int32_t type = VN_UINT32;
  uint32_t props = 0;
  int32_t id = 0;
  std::string display, description;
  uint32_t vartype = 0;  // dynamic ones
};

struct SdElem {
  std::string name;
  int32_t type;
  uint32_t index;
  std::string display, description;
};
// usage is compared with word 40 of the query, and definitions of the same usage are sent as
// separate records.
struct SdDef {
  uint32_t usage;
  std::string owner;
  std::vector<SdElem> elems;
};

struct Action {
  std::string name;
  int32_t id = 0;
  uint32_t props = 0;
};

struct Class {
  std::string name;
  uint16_t id = 0;
  uint32_t props = 0;
  // Empty unless given: a class may be written as {name, id}.
  std::string display{}, description{};
  // A manager's name with two numbers, which are sent behind the name's offset in its 12-byte
  // entry.
  std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> managers{};
  // Code 0x11 reads p, or cp when word 40 of the command is not zero; code 0x12 chooses between d
  // and cd in the same way.
  std::vector<PDef> p{}, d{}, cp{}, cd{};
  std::vector<SdDef> sd{};
  std::vector<Action> ractions{}, cactions{};
};

// cls must equal the name of a Class: queries by selection check that the class exists, and
// matching compares the text.
struct Resource {
  std::string cls;
  vn_resource_handle_t rh{};
  std::vector<Value> p, d;
};

// The class's own attribute values in one peer domain; a class has one entry for each domain that
// should answer.
struct ClassValues {
  std::string cls, domain;
  std::vector<Value> p, d;
};

// What one command asked; values are shown as text ("Name=value", "TYPE=value").
struct Asked {
  // Fields a command does not carry keep their defaults. sel is word 40 of the definition queries:
  // the usage number, or the switch between resource and class.
  uint32_t code = 0, options = 0, sel = 0;
  std::string cls, select;
  std::vector<std::string> names;
  uint32_t msg = 0;  // the message (from 1) that brought it: commands of one group share it
  vn_resource_handle_t rh{};
  std::string action;
  std::vector<std::string> attrs, args, nodes;
  uint32_t flags = 0;  // offline options, ACL flags
  // A non-zero list_usage means that nodes holds peer domains instead of node names.
  uint32_t acl_type = 0, list_usage = 0;
  Bytes acl;
};

// An ACL the stand-in keeps: the shared flag and the bytes as they came.
struct Acl {
  // Kept as received, but a get reply sends back bit 0 alone.
  uint32_t flags = 0;
  Bytes data;
};

// One structure an action returns: its elements.
using Sd = std::vector<Value>;

class Standin {
 public:
  // The broker's thread calls answer() from here on, and it reads the public model below without a
  // lock. Tests should fill the model before a client sends commands and leave it unchanged while
  // they are being answered.
  explicit Standin(vn::Order o = vn::host_order())
      : broker_(o, [this](fake::Broker &b, const fake::Msg &m) { answer(b, m); }) {}

  std::vector<Class> classes;
  std::vector<Resource> resources;
  std::vector<ClassValues> class_values;
  // Which resources a selection names (default: every resource of the class).
  std::function<bool(const Resource &, const std::string &select)> match;
  // Enumerations answer these errors first, one record each (other nodes failing).
  std::vector<uint32_t> enum_errors;
  // A query answered with this error (and its text) instead.
  std::map<std::string, std::pair<uint32_t, std::string>> select_errors;

  // Changing commands: the error of a define (its handle is still sent), of an undefine, and the
  // attributes a set by handle reports as failed.
  uint32_t define_error = 0, undefine_error = 0;
  // Each name gives one error entry in the reply to a set by handle, whether or not the command
  // named that attribute.
  std::vector<std::string> set_failures;
  // The handle a define returns. With define_makes it is the first of a series.
  vn_resource_handle_t defined{};
  // Each define makes a resource of its own (handles counting up from `defined`), which an
  // undefine removes again.
  bool define_makes = false;
  // Resources that refuse changes, removal and control requests (error 0x4000c).
  std::vector<vn_resource_handle_t> refused;
  // The structures each action (by name) returns; class actions answer once per node named
  // (or from `acl_nodes[0]` when none is named).
  std::map<std::string, std::vector<Sd>> action_out;
  // Actions (by name) answered with this error instead.
  std::map<std::string, uint32_t> action_errors;
  // ACLs of resources (by handle) and of classes (by class, ACL type and node or peer domain).
  std::map<std::string, Acl> acls;
  // The first entry stands in when a class command names no target, and it is the node reported
  // when the command lists peer domains.
  std::vector<std::string> acl_nodes = {"n1"};
  static std::string rh_key(const vn_resource_handle_t &h) {
    char b[64];
    // Five words of eight hex digits and four colons take 44 characters plus the zero, which fits
    // b.
    snprintf(b, sizeof b, "%08x:%08x:%08x:%08x:%08x", unsigned(h.header), h.id[0], h.id[1], h.id[2], h.id[3]);
    return b;
  }
  static std::string class_key(const std::string &cls, uint32_t type, const std::string &name) {
    // For example "ZRQ.Test/1/n1". The slashes keep these keys apart from the colon-separated
    // handle keys in the same map.
    return cls + "/" + std::to_string(type) + "/" + name;
  }

  // Milliseconds each message of resource actions waits before it is answered (0: none).
  std::atomic<int> action_delay_ms{0};
  // Answers a repeated query from the records made the first time (with the new command id),
  // so a benchmark measures the client rather than this stand-in's encoding.
  bool memo = false;

  // Returns a copy, since the serving thread goes on appending. A command is recorded before its
  // remaining records are sent, so a client that has its answer normally finds it here; an answer
  // that ends exactly on a full batch goes out before the command is recorded.
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }
  // Closes the client's connection (its session is lost); the next one is accepted.
  void drop() { broker_.drop(); }
  // The resources defines made that no undefine removed.
  std::vector<vn_resource_handle_t> made() {
    std::lock_guard<std::mutex> g(mu_);
    return made_;
  }
  std::vector<Asked> asked(uint32_t code) {
    std::vector<Asked> v;
    // Filters a copy, so the lock is not held while the loop runs.
    for (Asked &a : asked())
      if (a.code == code) v.push_back(a);
    return v;
  }
  size_t count(uint32_t code) {
    size_t n = 0;
    for (const Asked &a : asked())
      if (a.code == code) ++n;
    return n;
  }

 private:
  // field is the position of the word that holds the string's offset, not of the string itself. An
  // offset of N, one outside the command, or a string without a zero before the command's end
  // gives "".
  static std::string str_at(const fake::Cmd &c, size_t field) {
    uint32_t off = c.w(field);
    if (off == N || off >= c.b.size()) return "";
    const uint8_t *p = c.b.data() + off;
    const void *z = std::memchr(p, 0, c.b.size() - off);
    return z ? std::string(reinterpret_cast<const char *>(p)) : "";
  }
  // Reads a count word and a table of string offsets. A count of N means the word lies outside the
  // command and gives no names; a count larger than the table stops at the command's end.
  static std::vector<std::string> names_at(const fake::Cmd &c, size_t cnt, size_t offs) {
    std::vector<std::string> v;
    uint32_t n = c.w(cnt);
    for (uint32_t i = 0; n != N && i < n && offs + 4 * i + 4 <= c.b.size(); ++i) v.push_back(str_at(c, offs + 4 * i));
    return v;
  }
  // Builds the header from two halves in host order, as the model's handles are built, so that
  // memcmp against them works.
  static vn_resource_handle_t handle_at(const fake::Cmd &c, size_t off) {
    vn_resource_handle_t h{};
    uint16_t a = vn::load_u16(c.b.data() + off, c.o), b = vn::load_u16(c.b.data() + off + 2, c.o);
    std::memcpy(reinterpret_cast<uint8_t *>(&h.header), &a, 2);
    std::memcpy(reinterpret_cast<uint8_t *>(&h.header) + 2, &b, 2);
    for (int i = 0; i < 4; ++i) h.id[i] = c.w(off + 4 + 4 * size_t(i));
    return h;
  }
  static std::vector<std::string> target_names(const fake::Cmd &c) {
    std::vector<std::string> v;
    // Without flag 8 the command has no extension, and word 28 is not looked at.
    if (!(c.w(12) & 0x8)) return v;
    uint32_t at = c.w(28);
    if (at == N || at + 20 > c.b.size()) return v;
    // In the extension the count stands at 16 and the offsets from 20: for one at 100, the first
    // name's offset is at 120.
    uint32_t n = c.w(at + 16);
    for (uint32_t i = 0; i < n && at + 20 + 4 * i + 4 <= c.b.size(); ++i) v.push_back(str_at(c, at + 20 + 4 * i));
    return v;
  }

  const Class *find(const std::string &n) const {
    for (const Class &k : classes)
      if (k.name == n) return &k;
    return nullptr;
  }
  static bool wanted(const std::vector<std::string> &names, const std::string &n) {
    // An empty list asks for everything. Attribute values follow another rule: attrs_into returns
    // nothing for an empty list.
    if (names.empty()) return true;
    for (const std::string &x : names)
      if (x == n) return true;
    return false;
  }

  // An error that ends the command's answer. fixed is the size the normal reply of that command
  // has, so its other fields are present and zero.
  Bytes err_rec(const fake::Cmd &c, uint32_t err, const char *text, size_t fixed) {
    RecB r(broker_.order(), c.code(), c.id(), 1, fixed);
    r.error(err, text);
    return r.done();
  }

  // Appends one 24-byte entry per requested attribute and must run before any string is added,
  // because the entries have to start at at, directly behind the fixed part. Entries follow the
  // order of names; a name without a value is left out. With rh given, ResourceHandle is answered
  // from the handle itself, so the model need not list it.
  void attrs_into(RecB &r, size_t count_at, size_t at, const std::vector<Value> &vals,
                  const std::vector<std::string> &names, const vn_resource_handle_t *rh = nullptr) {
    std::vector<const Value *> sel;
    Value own{"ResourceHandle", VN_RSRC_HANDLE_PTR, {}};
    own.v.ptr_rsrc_handle = const_cast<vn_resource_handle_t *>(rh);
    for (const std::string &n : names) {
      if (rh && n == "ResourceHandle") sel.push_back(&own);
      for (const Value &v : vals)
        if (v.name == n) sel.push_back(&v);
    }
    r.u32(count_at, uint32_t(sel.size()));
    // Two attributes at 88 take 88 to 135, and the first name then goes to 136.
    r.grow(24 * sel.size());
    for (size_t i = 0; i < sel.size(); ++i) {
      size_t e = at + 24 * i;
      r.u32(e + 4, uint32_t(i));
      r.u32(e + 8, uint32_t(sel[i]->type));
      r.value(e + 16, sel[i]->type, sel[i]->v);
    }
    for (size_t i = 0; i < sel.size(); ++i) r.str(at + 24 * i, sel[i]->name.c_str());
  }

  static std::string type_name(int32_t t) {
    static const char *const n[] = {"Unknown", "None", "Int32", "UInt32", "Int64", "UInt64", "Float32", "Float64",
                                    "String", "Binary", "RH", "SD", "SBS", "Int32Array", "UInt32Array", "Int64Array",
                                    "UInt64Array", "Float32Array", "Float64Array", "StringArray", "BinaryArray",
                                    "RHArray", "SDArray"};
    // The index is the type number itself, so the table must keep the order of the library's
    // types.
    return t >= 0 && t < 23 ? n[t] : "?";
  }
  // Turns a value into the text tests compare with: a structure becomes [UInt32=1,String=x], an
  // array {1,2}. Types without a case here, such as Float32, show as "?".
  static std::string show(int32_t t, const vn_value_t &v) {
    char b[64];
    switch (t) {
      case VN_INT32: return std::to_string(v.val_int32);
      case VN_UINT32: return std::to_string(v.val_uint32);
      case VN_INT64: return std::to_string(v.val_int64);
      case VN_UINT64: return std::to_string(v.val_uint64);
      case VN_FLOAT64: snprintf(b, sizeof b, "%g", v.val_float64); return b;
      case VN_CHAR_PTR: return v.ptr_char ? v.ptr_char : "(null)";
      case VN_RSRC_HANDLE_PTR: return v.ptr_rsrc_handle ? rh_key(*v.ptr_rsrc_handle) : "(null)";
      case VN_SD_PTR: {
        if (!v.ptr_sd) return "(null)";
        std::string o = "[";
        for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
          o += std::string(i ? "," : "").append(type_name(v.ptr_sd->elements[i].data_type)) + "=" +
               show(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
        return o + "]";
      }
      default:
        // An array type is 11 above its element type: UInt32Array is 14 and UInt32 is 3.
        // Structured-data arrays are left out and show as "?".
        if (cu_dtc_is_array(t) && t != VN_SD_PTR_ARRAY && v.ptr_array) {
          std::string o = "{";
          for (uint32_t i = 0; i < v.ptr_array->element_count; ++i)
            o.append(i ? "," : "").append(show(t - 11, v.ptr_array->elements[i]));
          return o + "}";
        }
        return "?";
    }
  }
  // A value of a command: its cell at `off`, its blocks in the command's data area.
  static bool value_at(const fake::Cmd &c, int32_t t, size_t off, vn::pval::Arena &a, vn_value_t &v) {
    uint32_t ao = c.w(20), an = c.w(24);
    const uint8_t *area = nullptr;
    // Comparing with size minus offset keeps offset plus length from wrapping in 32 bits. Without
    // a valid area, decoding gets null and length 0.
    if (ao != N && an && ao <= c.b.size() && an <= c.b.size() - ao) area = c.b.data() + ao;
    if (off + 8 > c.b.size()) return false;
    return vn::pval::decode(area, area ? an : 0, c.o, t, c.b.data() + off, a, v);
  }
  // Reads entries in the 24-byte layout attrs_into writes: name offset, type at 8, value cell at
  // 16. A value that does not decode is kept as "Count=?", so the name still shows in the test.
  static std::vector<std::string> attrs_of(const fake::Cmd &c, size_t count_at, size_t at) {
    std::vector<std::string> out;
    uint32_t n = c.w(count_at);
    // One arena serves the decoded values of the whole list and stays alive while they are turned
    // into text.
    vn::pval::Arena a;
    for (uint32_t i = 0; n != N && i < n && at + 24 * (i + 1) <= c.b.size(); ++i) {
      size_t e = at + 24 * i;
      vn_value_t v{};
      int32_t t = int32_t(c.w(e + 8));
      out.push_back(str_at(c, e) + "=" + (value_at(c, t, e + 16, a, v) ? show(t, v) : "?"));
    }
    return out;
  }
  static std::vector<std::string> sd_of(const fake::Cmd &c, size_t at) {
    std::vector<std::string> out;
    vn::pval::Arena a;
    vn_value_t v{};
    // A missing or undecodable structure counts as no arguments.
    if (!value_at(c, VN_SD_PTR, at, a, v) || !v.ptr_sd) return out;
    for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i)
      out.push_back(type_name(v.ptr_sd->elements[i].data_type) + "=" +
                    show(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value));
    return out;
  }
  static Bytes bytes_at(const fake::Cmd &c, size_t off_field, size_t len_field) {
    uint32_t off = c.w(off_field), n = c.w(len_field);
    if (off == N || !n || off > c.b.size() || n > c.b.size() - off) return {};
    return Bytes(c.b.begin() + off, c.b.begin() + off + n);
  }
  bool is_refused(const vn_resource_handle_t &h) const {
    for (const vn_resource_handle_t &x : refused)
      if (std::memcmp(&x, &h, sizeof h) == 0) return true;
    return false;
  }
  Acl acl_of(const std::string &key) {
    // mu_ is not recursive, so callers must not hold it. answer_cmd takes it for recording after
    // its switch is done.
    std::lock_guard<std::mutex> g(mu_);
    auto it = acls.find(key);
    // An ACL nobody has set reads as empty with flags 0, not as an error.
    return it == acls.end() ? Acl{} : it->second;
  }
  void put_acl(const std::string &key, uint32_t flags, Bytes data) {
    std::lock_guard<std::mutex> g(mu_);
    acls[key] = Acl{flags, std::move(data)};
  }
  // The ACL fields of a get reply from 96.
  static void acl_into(RecB &r, uint32_t type, const Acl &a) {
    r.u32(96, type);
    r.u32(100, a.flags & 1);
    r.blob(104, 108, a.data);
  }
  // The names a class command targets: its own list, or the stand-in's nodes.
  std::vector<std::string> targets(std::vector<std::string> names) const {
    // No names means one target, so such a command still gets one answer.
    if (names.empty()) names = {acl_nodes.empty() ? std::string("n1") : acl_nodes[0]};
    return names;
  }
  // The default size of 76 is the 56-byte head plus a 20-byte handle. A refused resource is still
  // named in the reply, next to the error.
  Bytes handle_reply(const fake::Cmd &c, const vn_resource_handle_t &h, uint32_t flags, size_t fixed = 76,
                     size_t at = 56) {
    RecB r(broker_.order(), c.code(), c.id(), flags, fixed);
    if (is_refused(h)) r.error(0x4000c, "the resource refused the request");
    r.handle(at, h);
    return r.done();
  }

  // Answers with one record per attribute, the last one marked final. Static and dynamic
  // definitions share the first fields but differ in fixed size (104 and 152), which is why the
  // later offsets depend on dyn.
  void defs_of(const fake::Cmd &c, std::vector<Bytes> &out, bool dyn) {
    const Class *k = find(str_at(c, 36));
    if (!k) return out.push_back(err_rec(c, 0x30002, "class not defined", dyn ? 152 : 104));
    const std::vector<PDef> &v = dyn ? (c.w(40) ? k->cd : k->d) : (c.w(40) ? k->cp : k->p);
    std::vector<std::string> names = names_at(c, 48, 52);
    std::vector<const PDef *> sel;
    for (const PDef &d : v)
      if (wanted(names, d.name)) sel.push_back(&d);
    // Options of 0 ask for display names and descriptions; otherwise both go out as empty strings.
    bool descr = c.w(32) == 0;
    for (size_t i = 0; i < sel.size(); ++i) {
      const PDef &d = *sel[i];
      RecB r(broker_.order(), c.code(), c.id(), i + 1 == sel.size(), dyn ? 152 : 104);
      r.u32(56, d.props);
      r.u32(76, uint32_t(d.id));
      r.u32(84, uint32_t(d.type));
      if (dyn) {
        r.u32(88, d.vartype);
        r.u32(92, N);
        // Five words, 128 to 144.
        for (size_t f = 128; f <= 144; f += 4) r.u32(f, N);
      } else {
        r.u32(88, N);
      }
      vn_value_t zero{};
      // Types held by pointer have no zero value to send, so their cell is written as offset N and
      // length 0.
      if (cu_dtc_is_ptr(d.type)) {
        r.u32(dyn ? 104 : 96, N);
        r.u32(dyn ? 108 : 100, 0);
      } else {
        r.value(dyn ? 104 : 96, d.type, zero);
      }
      r.str(60, d.name.c_str());
      r.str(64, descr ? d.display.c_str() : "");
      r.str(68, "");
      r.str(72, descr ? d.description.c_str() : "");
      out.push_back(r.done());
    }
    // Also the answer for a class that has no attributes of this kind at all, even when no names
    // were given.
    if (sel.empty()) out.push_back(err_rec(c, 0x30005, "no such attribute", dyn ? 152 : 104));
  }

  // Appends the answer of one command to out and records what it asked. The cases leave with
  // break, not return, so that commands answered with an error reach the recording step at the end
  // too.
  void answer_cmd(const fake::Cmd &c, std::vector<Bytes> &out) {
    Asked a;
    a.code = c.code();
    vn::Order o = broker_.order();
    switch (a.code) {
      case 0x10: {  // class definitions
        a.options = c.w(32);
        a.cls = str_at(c, 36);
        std::vector<const Class *> sel;
        for (const Class &k : classes)
          if (a.cls.empty() || k.name == a.cls) sel.push_back(&k);
        if (sel.empty()) out.push_back(err_rec(c, 0x30002, "class not defined", 116));
        for (size_t i = 0; i < sel.size(); ++i) {
          const Class &k = *sel[i];
          RecB r(o, c.code(), c.id(), i + 1 == sel.size(), 116 + 12 * k.managers.size());
          r.u32(56, k.props);
          r.u16(64, k.id);
          // For the model's ZRQ.Test this gives 1, 1, 6, 2, 2, 1, 0, stored from offset 80 to 104.
          const uint32_t counts[7] = {uint32_t(k.cp.size()), uint32_t(k.cd.size()), uint32_t(k.p.size()),
                                      uint32_t(k.d.size()), uint32_t(k.ractions.size()),
                                      uint32_t(k.cactions.size()), 0};
          for (int j = 0; j < 7; ++j) r.u32(80 + 4 * size_t(j), counts[j]);
          r.u32(112, uint32_t(k.managers.size()));
          for (size_t m = 0; m < k.managers.size(); ++m) {
            r.u32(116 + 12 * m + 4, k.managers[m].second.first);
            r.u32(116 + 12 * m + 8, k.managers[m].second.second);
          }
          r.str(60, k.name.c_str());
          r.str(68, k.display.c_str());
          // Non-zero options drop the description but keep the display name, unlike in defs_of.
          r.str(72, a.options ? "" : k.description.c_str());
          r.str(76, "");
          for (size_t m = 0; m < k.managers.size(); ++m) r.str(116 + 12 * m, k.managers[m].first.c_str());
          out.push_back(r.done());
        }
        break;
      }
      case 0x11:
      case 0x12:
        a.options = c.w(32);
        a.cls = str_at(c, 36);
        a.sel = c.w(40);
        a.names = names_at(c, 48, 52);
        defs_of(c, out, a.code == 0x12);
        break;
      case 0x14: {
        a.options = c.w(32);
        a.cls = str_at(c, 36);
        a.sel = c.w(40);
        const Class *k = find(a.cls);
        std::vector<const SdDef *> sel;
        if (k)
          for (const SdDef &s : k->sd)
            if (s.usage == a.sel) sel.push_back(&s);
        // An unknown class and a class without data for this usage get different error numbers.
        if (sel.empty()) out.push_back(err_rec(c, k ? 0x30039 : 0x30002, "no structured data", 76));
        for (size_t i = 0; i < sel.size(); ++i) {
          const SdDef &s = *sel[i];
          // A definition of two elements takes 76 + 40 = 116 bytes before its strings.
          RecB r(o, c.code(), c.id(), i + 1 == sel.size(), 76 + 20 * s.elems.size());
          r.u32(64, s.usage);
          r.u32(72, uint32_t(s.elems.size()));
          for (size_t e = 0; e < s.elems.size(); ++e) {
            r.u32(76 + 20 * e + 12, uint32_t(s.elems[e].type));
            r.u32(76 + 20 * e + 16, s.elems[e].index);
          }
          r.str(60, s.owner.c_str());
          for (size_t e = 0; e < s.elems.size(); ++e) {
            r.str(76 + 20 * e, s.elems[e].name.c_str());
            r.str(76 + 20 * e + 4, s.elems[e].display.c_str());
            r.str(76 + 20 * e + 8, s.elems[e].description.c_str());
          }
          out.push_back(r.done());
        }
        break;
      }
      case 0x16: {
        a.options = c.w(32);
        a.cls = str_at(c, 36);
        a.sel = c.w(40);
        const Class *k = find(a.cls);
        if (!k) {
          out.push_back(err_rec(c, 0x30002, "class not defined", 64));
          break;
        }
        // A class without actions is answered with a count of 0, not with an error.
        const std::vector<Action> &v = a.sel ? k->cactions : k->ractions;
        // All actions share one record, 40 bytes each: two actions make 144 bytes before the
        // strings.
        RecB r(o, c.code(), c.id(), 1, 64 + 40 * v.size());
        r.u16(56, k->id);
        r.u32(60, uint32_t(v.size()));
        for (size_t i = 0; i < v.size(); ++i) {
          r.u32(64 + 40 * i, v[i].props);
          r.u32(64 + 40 * i + 20, uint32_t(v[i].id));
          r.u32(64 + 40 * i + 24, N);
        }
        for (size_t i = 0; i < v.size(); ++i) {
          r.str(64 + 40 * i + 4, v[i].name.c_str());
          r.str(64 + 40 * i + 8, v[i].name.c_str());
          r.str(64 + 40 * i + 12, "");
          r.str(64 + 40 * i + 16, "");
        }
        out.push_back(r.done());
        break;
      }
      case 0x09:
      case 0x3e: {
        a.cls = str_at(c, 32);
        a.select = str_at(c, 36);
        for (uint32_t e : enum_errors) {
          // Flags 0: more records follow, so the client must go on to the handles after these
          // errors.
          RecB r(o, c.code(), c.id(), 0, 84);
          r.error(e, "node not in the cluster");
          out.push_back(r.done());
        }
        // An unknown class is no error here; the reply holds a count of 0.
        std::vector<const Resource *> sel = matching(a.cls, a.select);
        RecB r(o, c.code(), c.id(), 1, 84 + 20 * sel.size());
        r.u32(80, uint32_t(sel.size()));
        for (size_t i = 0; i < sel.size(); ++i) r.handle(84 + 20 * i, sel[i]->rh);
        r.str(76, a.cls.c_str());
        out.push_back(r.done());
        break;
      }
      case 0x8800000a:
      case 0x0800000b: {
        bool dyn = a.code == 0x0800000b;
        a.cls = str_at(c, 32);
        a.select = str_at(c, 36);
        a.names = names_at(c, 56, 60);
        // The key covers everything that shapes the answer except the command id. Once an answer
        // is stored, later changes to the model or to select_errors do not show for the same
        // query.
        std::string key = std::to_string(a.code) + '\n' + a.cls + '\n' + a.select;
        for (const std::string &n : a.names) key += '\n' + n;
        auto hit = memo ? memo_.find(key) : memo_.end();
        if (hit != memo_.end()) {
          // Taken by copy, because the id is patched into it and the stored record must stay as it
          // was.
          for (Bytes r : hit->second) {
            vn::store_u32(r.data() + 8, c.id(), o);
            out.push_back(std::move(r));
            if (out.size() == kBatch) flush(out);
          }
          break;
        }

        // Looked up by the selection text alone, for whatever class, and before the class is
        // checked.
        auto e = select_errors.find(a.select);
        if (e != select_errors.end()) {
          out.push_back(err_rec(c, e->second.first, e->second.second.c_str(), 88));
          break;
        }
        if (!find(a.cls)) {
          out.push_back(err_rec(c, 0x30002, "class not defined", 88));
          break;
        }
        std::vector<const Resource *> sel = matching(a.cls, a.select);
        if (sel.empty()) out.push_back(err_rec(c, 0x40008, "no resources found", 88));
        // References into a std::map stay valid, so keep can be used throughout the loop. Error
        // answers are not stored.
        std::vector<Bytes> *keep = memo && !sel.empty() ? &memo_[key] : nullptr;
        for (size_t i = 0; i < sel.size(); ++i) {
          RecB r(o, c.code(), c.id(), i + 1 == sel.size(), 88);
          r.handle(56, sel[i]->rh);
          // The handle is passed for persistent attributes only; a dynamic query naming
          // ResourceHandle gets it just if the model lists it there.
          attrs_into(r, 84, 88, dyn ? sel[i]->d : sel[i]->p, a.names, dyn ? nullptr : &sel[i]->rh);
          out.push_back(r.done());
          // Copied before the flush below, which empties out.
          if (keep) keep->push_back(out.back());
          if (out.size() == kBatch) flush(out);  // large answers stream, as the broker's do
        }

        break;
      }
      case 0x8000000c:
      case 0x0000000d: {
        bool dyn = a.code == 0x0000000d;
        vn_resource_handle_t h = handle_at(c, 32);
        a.names = names_at(c, 56, 60);
        const Resource *res = nullptr;
        // The whole handle is compared, and with duplicates in the model the last one wins.
        for (const Resource &x : resources)
          if (std::memcmp(&x.rh, &h, sizeof h) == 0) res = &x;
        if (!res) {
          out.push_back(err_rec(c, 0x40001, "resource not defined", 88));
          break;
        }
        RecB r(o, c.code(), c.id(), 1, 88);
        r.handle(56, res->rh);
        attrs_into(r, 84, 88, dyn ? res->d : res->p, a.names, dyn ? nullptr : &res->rh);
        out.push_back(r.done());
        break;
      }
      case 0x0400003a:
      case 0x0400003b: {
        bool dyn = a.code == 0x0400003b;
        a.cls = str_at(c, 32);
        a.names = names_at(c, 56, 60);
        std::vector<std::string> doms = target_names(c);
        // The domains are recorded joined by commas, such as "PD1,PD2", in the field that
        // otherwise holds a selection.
        for (const std::string &d : doms) a.select += (a.select.empty() ? "" : ",") + d;
        per_domain(c, a.cls, doms, out, [&](RecB &r, const ClassValues &cv) {
          attrs_into(r, 84, 88, dyn ? cv.d : cv.p, a.names);
        });
        break;
      }
      case 0x1a: {
        a.cls = str_at(c, 40);
        a.attrs = attrs_of(c, 44, 48);
        a.args = sd_of(c, 32);
        vn_resource_handle_t h = defined;
        if (define_makes) {
          std::lock_guard<std::mutex> g(mu_);
          // The first define returns defined itself and the next one id[3] + 1. The counter does
          // not go back on an undefine, so handles are not reused. The new resource is listed in
          // made() but not added to resources, so queries do not find it.
          h.id[3] += uint32_t(made_count_++);
          made_.push_back(h);
        }
        a.rh = h;
        RecB r(o, c.code(), c.id(), 1, 100);
        r.error(define_error, define_error ? "define failed" : nullptr);
        r.handle(80, h);
        r.str(76, a.cls.c_str());
        out.push_back(r.done());
        break;
      }
      case 0x1b: {
        a.rh = handle_at(c, 32);
        a.args = sd_of(c, 56);
        // undefine_error takes precedence over a refusal. A handle that no define made is still
        // undefined successfully.
        uint32_t err = undefine_error ? undefine_error : is_refused(a.rh) ? 0x4000c : 0;
        if (!err) {
          std::lock_guard<std::mutex> g(mu_);
          // Setting i to the new size after the erase ends the loop, so at most one entry goes.
          for (size_t i = 0; i < made_.size(); ++i)
            if (std::memcmp(&made_[i], &a.rh, sizeof a.rh) == 0) made_.erase(made_.begin() + long(i)), i = made_.size();
        }
        RecB r(o, c.code(), c.id(), 1, 100);
        r.error(err, err ? "undefine failed" : nullptr);
        r.handle(80, a.rh);
        out.push_back(r.done());
        break;
      }
      case 0x8800001e: {  // set by selection: one response per resource
        a.cls = str_at(c, 32);
        a.select = str_at(c, 36);
        a.attrs = attrs_of(c, 52, 56);
        std::vector<const Resource *> sel = matching(a.cls, a.select);
        if (sel.empty()) out.push_back(err_rec(c, 0x40008, "no resources found", 88));
        for (size_t i = 0; i < sel.size(); ++i) {
          // The values are recorded but not applied: a later query still returns what the model
          // holds.
          out.push_back(handle_reply(c, sel[i]->rh, i + 1 == sel.size(), 88));
          if (out.size() == kBatch) flush(out);
        }
        break;
      }
      case 0x0400003c: {  // class set, per peer domain
        a.cls = str_at(c, 32);
        a.attrs = attrs_of(c, 52, 56);
        a.nodes = target_names(c);
        // The fill step does nothing, so the attribute count at 84 stays 0.
        per_domain(c, a.cls, a.nodes, out, [](RecB &, const ClassValues &) {});
        break;
      }
      case 0x1c: {
        a.cls = str_at(c, 32);
        if (!find(a.cls)) {
          out.push_back(err_rec(c, 0x30002, "class not defined", 80));
          break;
        }
        RecB r(o, c.code(), c.id(), 1, 80);
        r.str(76, a.cls.c_str());
        out.push_back(r.done());
        break;
      }
      case 0x80000033: {  // resource action
        a.rh = handle_at(c, 32);
        a.action = str_at(c, 52);
        a.args = sd_of(c, 56);
        out.push_back(action_reply(c, a.action, &a.rh, "", ""));
        break;
      }
      case 0x0400003d: {  // class action, per node or peer domain
        a.cls = str_at(c, 32);
        a.action = str_at(c, 52);
        a.args = sd_of(c, 56);
        a.list_usage = (c.w(12) & 0x8) ? 1 : 0;
        // Flag 8 means the names are peer domains in the extension; otherwise they are nodes
        // listed in the command itself.
        a.nodes = a.list_usage ? target_names(c) : names_at(c, 64, 68);
        std::vector<std::string> t = targets(a.nodes);
        for (size_t i = 0; i < t.size(); ++i) {
          bool pd = a.list_usage && !a.nodes.empty();
          // With acl_nodes {"n1"}, a command for domain PD1 is answered as node n1 in PD1, and one
          // for node n2 as n2 with an empty domain.
          Bytes r = action_reply(c, a.action, nullptr, pd ? acl_nodes[0] : t[i], pd ? t[i] : "", a.cls,
                                 i + 1 == t.size());
          out.push_back(std::move(r));
        }
        break;
      }
      case 0x80000035:
      case 0x80000036:
      case 0x80000028:
        a.rh = handle_at(c, 32);
        a.args = sd_of(c, 56);
        // These three codes get the same reply and differ in what is recorded.
        if (a.code == 0x80000035) a.nodes = names_at(c, 64, 68);
        if (a.code == 0x80000036) a.flags = c.w(52);
        out.push_back(handle_reply(c, a.rh, 1));
        break;
      case 0x0800003f: {  // ACLs by selection
        a.cls = str_at(c, 32);
        a.select = str_at(c, 36);
        std::vector<const Resource *> sel = matching(a.cls, a.select);
        if (sel.empty()) out.push_back(err_rec(c, 0x40008, "no resources found", 112));
        for (size_t i = 0; i < sel.size(); ++i) {
          RecB r(o, c.code(), c.id(), i + 1 == sel.size(), 112);
          r.handle(56, sel[i]->rh);
          acl_into(r, 0, acl_of(rh_key(sel[i]->rh)));
          out.push_back(r.done());
        }
        break;
      }
      case 0x40: {
        a.rh = handle_at(c, 32);
        RecB r(o, c.code(), c.id(), 1, 112);
        r.handle(56, a.rh);
        acl_into(r, 0, acl_of(rh_key(a.rh)));
        out.push_back(r.done());
        break;
      }
      case 0x04000041:
      case 0x04000044: {  // class ACLs, get and set, per node or peer domain
        bool set = a.code == 0x04000044;
        a.cls = str_at(c, 32);
        a.acl_type = c.w(56);
        // A set carries flags and ACL bytes ahead of the list, so its name list sits further back
        // than that of a get.
        if (set) {
          a.flags = c.w(60);
          a.acl = bytes_at(c, 64, 68);
          a.list_usage = c.w(76);
          a.nodes = names_at(c, 80, 84);
        } else {
          a.list_usage = c.w(60);
          a.nodes = names_at(c, 64, 68);
        }
        std::vector<std::string> t = targets(a.nodes);
        for (size_t i = 0; i < t.size(); ++i) {
          bool pd = a.list_usage && !a.nodes.empty();
          // The key does not say whether the name is a node or a domain, so the two share an ACL
          // if their names are equal.
          std::string key = class_key(a.cls, a.acl_type, t[i]);
          RecB r(o, c.code(), c.id(), i + 1 == t.size(), set ? 88 : 112);
          if (set) put_acl(key, a.flags, a.acl);
          else acl_into(r, a.acl_type, acl_of(key));
          r.str(76, a.cls.c_str());
          r.str(80, pd ? acl_nodes[0].c_str() : t[i].c_str());
          r.str(84, pd ? t[i].c_str() : "");
          out.push_back(r.done());
        }
        break;
      }
      case 0x08000042: {  // set ACLs by selection
        a.cls = str_at(c, 32);
        a.select = str_at(c, 36);
        a.acl_type = c.w(56);
        a.flags = c.w(60);
        a.acl = bytes_at(c, 64, 68);
        std::vector<const Resource *> sel = matching(a.cls, a.select);
        if (sel.empty()) out.push_back(err_rec(c, 0x40008, "no resources found", 76));
        for (size_t i = 0; i < sel.size(); ++i) {
          // Stored by handle alone; the ACL type is recorded but does not separate entries.
          put_acl(rh_key(sel[i]->rh), a.flags, a.acl);
          out.push_back(handle_reply(c, sel[i]->rh, i + 1 == sel.size()));
        }
        break;
      }
      case 0x43:
        a.rh = handle_at(c, 32);
        a.acl_type = c.w(56);
        a.flags = c.w(60);
        a.acl = bytes_at(c, 64, 68);
        put_acl(rh_key(a.rh), a.flags, a.acl);
        out.push_back(handle_reply(c, a.rh, 1));
        break;
      case 0x8000001f: {
        a.rh = handle_at(c, 32);
        a.attrs = attrs_of(c, 52, 56);
        // Each failed attribute takes 24 bytes: the error at 0, its text at 8 and the attribute's
        // name at 20.
        RecB r(o, c.code(), c.id(), 1, 88 + 24 * set_failures.size());
        if (is_refused(a.rh)) r.error(0x4000c, "the resource refused the request");
        r.handle(56, a.rh);
        r.u32(84, uint32_t(set_failures.size()));
        for (size_t i = 0; i < set_failures.size(); ++i) {
          size_t e = 88 + 24 * i;
          r.u32(e, 0x30005);
          r.u32(e + 4, N);
          r.u32(e + 12, N);
          r.u32(e + 16, 0);
        }
        for (size_t i = 0; i < set_failures.size(); ++i) {
          // str copies the characters at once, so the temporary text may end with the statement.
          r.str(88 + 24 * i + 8, ("bad value for " + set_failures[i]).c_str());
          r.str(88 + 24 * i + 20, set_failures[i].c_str());
        }
        out.push_back(r.done());
        break;
      }
      default:
        out.push_back(fake::reply(o, c, 0x30001));
        break;
    }
    // Commands that came in one message get the same number, which lets a test see how the client
    // grouped them.
    a.msg = msg_no_;
    std::lock_guard<std::mutex> g(mu_);
    asked_.push_back(std::move(a));
  }

  // The peer-domain extension {-1, 0, name, 0} behind the record's fixed part.
  static void extension(RecB &r, const std::string &pd) {
    size_t ext = r.size();
    r.grow(16);
    // Word 28 holds the position, and the record's flags must include 8 for it to be read; both
    // callers set that bit.
    r.u32(28, uint32_t(ext));
    r.u32(ext, N);
    r.str(ext + 8, pd.c_str());
  }
  // One record per peer domain of the class's values that the command names (all when none).
  template <class Fill>
  void per_domain(const fake::Cmd &c, const std::string &cls, const std::vector<std::string> &doms,
                  std::vector<Bytes> &out, Fill fill) {
    std::vector<const ClassValues *> sel;
    for (const ClassValues &cv : class_values)
      if (cv.cls == cls && wanted(doms, cv.domain)) sel.push_back(&cv);
    for (size_t i = 0; i < sel.size(); ++i) {
      RecB r(broker_.order(), c.code(), c.id(), (i + 1 == sel.size() ? 1 : 0) | 0x8, 88);
      // Comes before the strings below, because the entries that fill appends must start right at
      // 88.
      fill(r, *sel[i]);
      r.str(76, cls.c_str());
      extension(r, sel[i]->domain);
      out.push_back(r.done());
    }
    if (sel.empty()) out.push_back(err_rec(c, 0x40009, "no node answered", 88));
  }

  // An action's reply: handle (resource actions) or class, node and peer domain, then the
  // structures of action_out.
  Bytes action_reply(const fake::Cmd &c, const std::string &action, const vn_resource_handle_t *h,
                     const std::string &node, const std::string &pd, const std::string &cls = "",
                     bool final = true) {
    auto it = action_out.find(action);
    // An action that action_out does not name returns no structures and is not an error.
    size_t k = it == action_out.end() ? 0 : it->second.size();
    RecB r(broker_.order(), c.code(), c.id(), (final ? 1 : 0) | (h ? 0 : 0x8), 88 + 8 * k);
    auto err = action_errors.find(action);
    if (err != action_errors.end()) r.error(err->second, "action refused");
    if (h) {
      // Overwrites an error from action_errors, so a refusal wins. The structures are sent in
      // either case.
      if (is_refused(*h)) r.error(0x4000c, "the resource refused the request");
      r.handle(56, *h);
    }
    r.u32(84, uint32_t(k));
    for (size_t i = 0; i < k; ++i) {
      const Sd &sd = it->second[i];
      // A structured-data value of the elements, laid out as vn_structured_data_t.
      std::vector<uint64_t> mem(2 + 3 * sd.size() + 2, 0);
      // mem only has to last until value() below has encoded it into the record.
      auto *v = reinterpret_cast<vn_structured_data_t *>(mem.data());
      v->element_count = uint32_t(sd.size());
      for (size_t e = 0; e < sd.size(); ++e) {
        v->elements[e].data_type = vn_data_type_t(sd[e].type);
        v->elements[e].value = sd[e].v;
      }
      vn_value_t val{};
      val.ptr_sd = v;
      r.value(88 + 8 * i, VN_SD_PTR, val);
    }
    if (!h) {
      r.str(76, cls.c_str());
      r.str(80, node.c_str());
      extension(r, pd);
    }
    return r.done();
  }

  // Returns pointers into resources, in the model's order, so the list must not change while an
  // answer is being built. Without a match rule, every resource of the class is returned.
  std::vector<const Resource *> matching(const std::string &cls, const std::string &select) const {
    std::vector<const Resource *> v;
    for (const Resource &r : resources)
      if (r.cls == cls && (!match || match(r, select))) v.push_back(&r);
    return v;
  }

  static constexpr size_t kBatch = 512;
  void flush(std::vector<Bytes> &recs) {
    // An empty list sends nothing, so the final flush after an exact batch does not produce an
    // empty message.
    if (!recs.empty()) broker_.send(recs);
    recs.clear();
  }
  void answer(fake::Broker &, const fake::Msg &m) {
    // A slow manager: a message of resource actions waits, in small steps so the stand-in
    // can still end.
    bool acts = false;
    // One resource action is enough to delay the whole message, including its other commands.
    for (const fake::Cmd &c : m.cmds) acts = acts || c.code() == 0x80000033;
    // A delay of 25 sleeps 10, 10 and 5 ms. Setting the delay to 0 meanwhile ends the wait at the
    // next step.
    for (int left = acts ? action_delay_ms.load() : 0; left > 0 && action_delay_ms.load() > 0; left -= 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    std::vector<Bytes> recs;
    // Counted before the commands are answered, so the first message is 1.
    ++msg_no_;
    // The answers of all commands gather in one list and go out in command order, in one message
    // unless a batch fills up first.
    for (const fake::Cmd &c : m.cmds) answer_cmd(c, recs);
    flush(recs);
  }

  // Guards asked_, made_ and made_count_, as well as acls while commands are served.
  std::mutex mu_;
  std::vector<Asked> asked_;
  std::vector<vn_resource_handle_t> made_;
  size_t made_count_ = 0;
  uint32_t msg_no_ = 0;
  // Used by the serving thread alone, hence without the lock.
  std::map<std::string, std::vector<Bytes>> memo_;
  // Being last also makes it the first to be destroyed: its destructor joins the thread while the
  // mutex and lists above still exist.
  fake::Broker broker_;  // last: its thread starts once the model above exists
};

}  // namespace standin

#endif
