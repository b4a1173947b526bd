// Encoders of the client commands: the fixed part at the offsets of the command layouts, then
// strings, name lists, ACL bytes and target blocks (offsets from the command start), then the
// data area (8-aligned, value offsets from its start); the length is padded to 8.
#include <cstring>

#include "vn/vq_wire.h"

namespace vq::wire {
namespace {

// Caps a whole command at 64 MiB. finish refuses anything larger, so the offsets that add_str and
// its neighbours narrow to 32 bits are exact in each command that gets out. The limits on name and
// attribute counts derive from it too.
constexpr size_t kMaxCmd = 64u * 1024u * 1024u;

// Builds one command in three buffers that finish joins: f_ holds the fixed part, var_ the
// strings, ACL bytes and target block, area_ the data of encoded values. Offsets into var_ are
// computed as f_.size() plus a position, so f_ must have its final size from the constructor on,
// with room for inline lists counted in `fixed`. Words of f_ that no call sets go out as 0.
class Cmd {
 public:
  // Raises the fixed part to at least 52 bytes, which matters for define without attributes: 48 +
  // 24 * 0 is only 48. Words 20 and 28 start as kNone because a 0 would read as an offset; finish
  // and target_block replace them when there is something to point to.
  Cmd(uint32_t code, size_t fixed, Enc e)
      : o_(e.order), err_(e.err), f_(fixed < 52 ? 52 : fixed, 0), var_(e.order), area_(e.order) {
    put(4, code);
    put(20, kNone);
    put(28, kNone);
  }

  // Converts to the command's byte order without a bounds check: the word must lie inside the size
  // given to the constructor.
  void put(size_t off, uint32_t v) { vn::store_u32(f_.data() + off, v, o_); }

  // A null string becomes kNone, while an empty one is stored and gets a real offset, so the two
  // stay distinct.
  void str(size_t off, const char *s) { put(off, s ? add_str(s) : kNone); }

  // Takes 20 bytes. The header goes out as two 16-bit halves, each converted on its own, and
  // Rec::handle reads replies the same way.
  void handle(size_t off, const vn_resource_handle_t &h) {
    vn::store_u16(f_.data() + off, vn_rh_half(&h, 0), o_);
    vn::store_u16(f_.data() + off + 2, vn_rh_half(&h, 1), o_);
    for (int i = 0; i < 4; ++i) put(off + 4 + 4 * i, h.id[i]);
  }

  // Count at cnt_off, offsets inline from offs_off (inside the fixed part).
  bool names(size_t cnt_off, size_t offs_off, Names n) {
    if (n.n && !n.v) return fail("a name list without names");
    put(cnt_off, n.n);
    // A null entry is sent as an empty string, so that the count and the offset array still agree.
    // The fixed part must hold 4 bytes for each name, which with_names adds.
    for (uint32_t i = 0; i < n.n; ++i) put(offs_off + 4 * i, add_str(n.v[i] ? n.v[i] : ""));
    return true;
  }

  bool value(size_t off, int32_t type, const vn_value_t &v) {
    uint8_t cell[8];
    std::string why;
    // Data of types held by reference goes to area_; the cell reaches the fixed part only after
    // encoding has succeeded. The encoder's own reason is passed on as the error text.
    if (!vn::pval::encode(area_, type, v, cell, &why)) return fail(why.c_str());
    std::memcpy(f_.data() + off, cell, 8);
    return true;
  }

  bool sd(size_t off, const vn_structured_data_t *sd) {
    vn_value_t v{};
    v.ptr_sd = const_cast<vn_structured_data_t *>(sd);
    return value(off, VN_SD_PTR, v);
  }

  // Attribute-value entries of 24 bytes from `at`.
  bool attrs(size_t at, const vq_attribute_t *a, uint32_t n) {
    if (n && !a) return fail("attribute count without attributes");
    for (uint32_t i = 0; i < n; ++i) {
      // An entry is name offset, id, type, a word left 0, then the 8-byte cell at +16. With at =
      // 56 the second entry starts at 80 and its cell at 96.
      size_t e = at + 24 * size_t(i);
      // Stricter than names(), which would send a null name as an empty string.
      if (!a[i].vq_at_name) return fail("attribute without a name");
      put(e, add_str(a[i].vq_at_name));
      put(e + 4, uint32_t(a[i].vq_at_id));
      put(e + 8, uint32_t(a[i].vq_at_dtype));
      if (!value(e + 16, a[i].vq_at_dtype, a[i].vq_at_value)) return false;
    }
    return true;
  }

  // Target block {length, 1, 0, 0, count, name offsets} behind the fixed part.
  bool target_block(Names d) {
    if (d.n && !d.v) return fail("a name list without names");
    // These names lie outside the fixed part, so class_query and class_set have not checked their
    // count before. The limit also keeps 20 + 4 * d.n within 32 bits.
    if (d.n > kMaxCmd / 4) return fail("too many names");
    var_.align(4);
    size_t at = var_.size();
    put(12, kHasTargetBlock);
    put(28, uint32_t(f_.size() + at));
    // The length counts the five words and the offset array but not the strings behind them: two
    // names give 28.
    var_.u32(uint32_t(20 + 4 * d.n)).u32(1).u32(0).u32(0).u32(d.n);
    // Reserves the offset slots first, as a string's place is known only once it is appended; the
    // loop then fills each slot.
    var_.zeros(4 * size_t(d.n));
    for (uint32_t i = 0; i < d.n; ++i) {
      uint32_t off = add_str(d.v[i] ? d.v[i] : "");
      var_.put_u32_at(at + 20 + 4 * size_t(i), off);
    }
    return true;
  }

  bool acl(size_t off_field, size_t len_field, const vq_acl_t &a) {
    // A null value and a zero length both count as no ACL, whatever the other field says.
    if (!a.vq_value || a.vq_length == 0) {
      put(off_field, kNone);
      put(len_field, 0);
      return true;
    }
    if (a.vq_length > kMaxCmd) return fail("ACL too long");
    var_.align(4);
    put(off_field, uint32_t(f_.size() + var_.size()));
    put(len_field, a.vq_length);
    var_.bytes(a.vq_value, a.vq_length);
    return true;
  }

  // Joins the buffers and must come last, since it copies f_ out. With 60 fixed bytes, 7 of
  // strings and 12 of data, 67 is padded to 72 for the data offset, the data ends at 84, and the
  // length becomes 88; the gaps are filled with zeros.
  bool finish(Bytes &out) {
    size_t n = f_.size() + var_.size();
    uint32_t data_off = kNone;
    if (area_.size()) {
      n = (n + 7) & ~size_t(7);
      data_off = uint32_t(n);
      n += area_.size();
    }
    n = (n + 7) & ~size_t(7);
    // Checked before `out` is touched. As the encoders write `out` only through finish, a failed
    // call leaves it as it was.
    if (n > kMaxCmd) return fail("command too large");
    put(0, uint32_t(n));
    put(20, data_off);
    put(24, uint32_t(area_.size()));
    out.assign(f_.begin(), f_.end());
    out.insert(out.end(), var_.data().begin(), var_.data().end());
    if (area_.size()) {
      out.resize(data_off, 0);
      out.insert(out.end(), area_.data().begin(), area_.data().end());
    }
    out.resize(n, 0);
    return true;
  }

 private:
  // The offset has to be taken before the append, while var_ still ends where the string will
  // start. Equal strings are stored again each time.
  uint32_t add_str(const char *s) {
    uint32_t off = uint32_t(f_.size() + var_.size());
    var_.cstr(s);
    return off;
  }
  bool fail(const char *why) {
    if (err_) *err_ = why;
    return false;
  }

  vn::Order o_;
  std::string *err_;
  Bytes f_;
  vn::Writer var_;
  vn::Writer area_;
};

// Fixed size with n inline name offsets from `at`.
size_t with_names(size_t at, Names n) { return at + 4 * size_t(n.n); }

// Must run before the Cmd is built, because its constructor allocates the fixed part from this
// count. A list right at the limit passes here and is refused by finish: 16777216 offsets of 4
// bytes alone fill kMaxCmd.
bool too_many(Names n, Enc e) {
  if (n.n <= kMaxCmd / 4) return false;
  if (e.err) *e.err = "too many names";
  return true;
}
// The same guard for 24-byte attribute entries; it admits up to 2796202 of them.
bool too_many(uint32_t n, Enc e) {
  if (n <= kMaxCmd / 24) return false;
  if (e.err) *e.err = "too many attributes";
  return true;
}

}  // namespace

bool reg_event_select(Bytes &out, vq_reg_id_t id, uint32_t options, const char *cls,
                      const char *select, Names attrs, const char *expr, const char *rearm, Enc e) {
  if (too_many(attrs, e)) return false;
  Cmd c(REG_SELECT, with_names(68, attrs), e);
  // The registration id travels in head word 16, the word from which decode_reg_event and
  // decode_event take it in replies.
  c.put(16, id);
  c.str(32, cls);
  c.str(36, select);
  c.put(52, options);
  c.str(56, expr);
  c.str(60, rearm);
  return c.names(64, 68, attrs) && c.finish(out);
}

bool unreg_event(Bytes &out, vq_reg_id_t id, Enc e) {
  Cmd c(UNREG, 52, e);
  c.put(16, id);
  return c.finish(out);
}

bool query_event(Bytes &out, vq_reg_id_t id, Enc e) {
  Cmd c(QUERY_EVENT, 52, e);
  c.put(16, id);
  return c.finish(out);
}

bool enumerate(Bytes &out, const char *cls, const char *select, Enc e) {
  Cmd c(ENUM, 52, e);
  c.str(32, cls);
  c.str(36, select);
  return c.finish(out);
}

bool enumerate_permitted(Bytes &out, const char *cls, const char *select, uint32_t mask, Enc e) {
  Cmd c(ENUM_PERMITTED, 52, e);
  c.str(32, cls);
  c.str(36, select);
  c.put(40, mask);
  return c.finish(out);
}

bool query_select(Bytes &out, bool dynamic, const char *cls, const char *select, Names attrs,
                  Enc e) {
  if (too_many(attrs, e)) return false;
  // Both forms share one layout; `dynamic` changes only the command code.
  Cmd c(dynamic ? QUERY_D_SELECT : QUERY_P_SELECT, with_names(60, attrs), e);
  c.str(32, cls);
  c.str(36, select);
  return c.names(56, 60, attrs) && c.finish(out);
}

bool query_handle(Bytes &out, bool dynamic, const vn_resource_handle_t &h, Names attrs, Enc e) {
  if (too_many(attrs, e)) return false;
  Cmd c(dynamic ? QUERY_D_HANDLE : QUERY_P_HANDLE, with_names(60, attrs), e);
  c.handle(32, h);
  return c.names(56, 60, attrs) && c.finish(out);
}

bool class_query(Bytes &out, bool dynamic, const char *cls, Names domains, Names attrs, Enc e) {
  if (too_many(attrs, e)) return false;
  Cmd c(dynamic ? QUERY_D_CLASS_PD : QUERY_P_CLASS_PD, with_names(60, attrs), e);
  c.str(32, cls);
  // No selection string exists here, and the word must say so: left at 0 it would be an offset to
  // the command's own start.
  c.put(36, kNone);
  if (!c.names(56, 60, attrs)) return false;
  // Without domains the block is left out, so word 12 stays 0 and word 28 stays kNone.
  if (domains.n && !c.target_block(domains)) return false;
  return c.finish(out);
}

bool qdef_class(Bytes &out, uint32_t options, const char *cls, Enc e) {
  Cmd c(QDEF_CLASS, 52, e);
  c.put(32, options);
  c.str(36, cls);
  return c.finish(out);
}

namespace {
// Shared layout of the definition queries that take a name list. Word 44 is not set and goes out
// as 0.
bool qdef_common(Bytes &out, uint32_t code, uint32_t options, const char *cls, uint32_t sel,
                 Names names, Enc e) {
  if (too_many(names, e)) return false;
  Cmd c(code, with_names(52, names), e);
  c.put(32, options);
  c.str(36, cls);
  c.put(40, sel);
  return c.names(48, 52, names) && c.finish(out);
}
}  // namespace

bool qdef_attr(Bytes &out, bool dynamic, uint32_t options, const char *cls, uint32_t class_attrs,
               Names names, Enc e) {
  // Any nonzero class_attrs is sent as 1, while qdef_sd and qdef_valid_values pass their usage on
  // unchanged.
  return qdef_common(out, dynamic ? QDEF_D_ATTR : QDEF_P_ATTR, options, cls, class_attrs ? 1 : 0,
                     names, e);
}

bool qdef_sd(Bytes &out, uint32_t options, const char *cls, uint32_t usage, Names names, Enc e) {
  return qdef_common(out, QDEF_SD, options, cls, usage, names, e);
}

bool qdef_valid_values(Bytes &out, uint32_t options, const char *cls, uint32_t usage, Names names,
                       Enc e) {
  return qdef_common(out, QDEF_VV, options, cls, usage, names, e);
}

bool qdef_actions(Bytes &out, uint32_t options, const char *cls, uint32_t class_actions,
                  Names names, Enc e) {
  return qdef_common(out, QDEF_ACTION, options, cls, class_actions ? 1 : 0, names, e);
}

bool define(Bytes &out, const char *cls, const vq_attribute_t *attrs, uint32_t count,
            const vn_structured_data_t *args, Enc e) {
  if (too_many(count, e)) return false;
  // The attribute entries start at 48, inside the 52 bytes that the constructor guarantees, so the
  // count at 44 fits even when there are none.
  Cmd c(DEFINE, 48 + 24 * size_t(count), e);
  if (!c.sd(32, args)) return false;
  c.str(40, cls);
  c.put(44, count);
  return c.attrs(48, attrs, count) && c.finish(out);
}

bool undefine(Bytes &out, const vn_resource_handle_t &h, const vn_structured_data_t *args, Enc e) {
  Cmd c(UNDEFINE, 64, e);
  c.handle(32, h);
  return c.sd(56, args) && c.finish(out);
}

bool refresh_config(Bytes &out, const char *cls, Enc e) {
  Cmd c(REFRESH_CONFIG, 52, e);
  c.str(32, cls);
  c.put(36, kNone);
  return c.finish(out);
}

bool set_select(Bytes &out, const char *cls, const char *select, const vq_attribute_t *attrs,
                uint32_t count, Enc e) {
  if (too_many(count, e)) return false;
  Cmd c(SET_SELECT, 56 + 24 * size_t(count), e);
  c.str(32, cls);
  c.str(36, select);
  c.put(52, count);
  return c.attrs(56, attrs, count) && c.finish(out);
}

bool set_handle(Bytes &out, const vn_resource_handle_t &h, const vq_attribute_t *attrs,
                uint32_t count, Enc e) {
  if (too_many(count, e)) return false;
  Cmd c(SET_HANDLE, 56 + 24 * size_t(count), e);
  c.handle(32, h);
  c.put(52, count);
  return c.attrs(56, attrs, count) && c.finish(out);
}

bool class_set(Bytes &out, const char *cls, Names domains, const vq_attribute_t *attrs,
               uint32_t count, Enc e) {
  if (too_many(count, e)) return false;
  Cmd c(SET_CLASS_PD, 56 + 24 * size_t(count), e);
  c.str(32, cls);
  c.put(36, kNone);
  c.put(52, count);
  if (!c.attrs(56, attrs, count)) return false;
  if (domains.n && !c.target_block(domains)) return false;
  return c.finish(out);
}

bool invoke_action(Bytes &out, const vn_resource_handle_t &h, const char *action,
                   const vn_structured_data_t *input, Enc e) {
  Cmd c(ACTION, 68, e);
  c.handle(32, h);
  c.str(52, action);
  return c.sd(56, input) && c.finish(out);
}

bool invoke_class_action(Bytes &out, const char *cls, const char *action, Names names,
                         uint32_t list_usage, const vn_structured_data_t *input, Enc e) {
  if (too_many(names, e)) return false;
  if (list_usage > 1) {
    if (e.err) *e.err = "list usage must be 0 or 1";
    return false;
  }
  // The names travel in one place only. Three names with usage 0 make a fixed part of 80 bytes and
  // a count of 3; with usage 1 the fixed part stays at 68, the inline count is 0 and a target
  // block of length 32 carries them.
  Names nodes = list_usage == 0 ? names : Names{};
  Cmd c(ACTION_CLASS_PD, with_names(68, nodes), e);
  c.str(32, cls);
  c.put(36, kNone);
  c.str(52, action);
  if (!c.sd(56, input) || !c.names(64, 68, nodes)) return false;
  if (list_usage == 1 && names.n && !c.target_block(names)) return false;
  return c.finish(out);
}

bool online(Bytes &out, const vn_resource_handle_t &h, Names nodes, const vn_structured_data_t *args,
            Enc e) {
  if (too_many(nodes, e)) return false;
  Cmd c(ONLINE, with_names(68, nodes), e);
  c.handle(32, h);
  return c.sd(56, args) && c.names(64, 68, nodes) && c.finish(out);
}

bool offline(Bytes &out, const vn_resource_handle_t &h, uint32_t options,
             const vn_structured_data_t *args, Enc e) {
  Cmd c(OFFLINE, 64, e);
  c.handle(32, h);
  c.put(52, options);
  return c.sd(56, args) && c.finish(out);
}

bool reset(Bytes &out, const vn_resource_handle_t &h, const vn_structured_data_t *args, Enc e) {
  Cmd c(RESET, 64, e);
  c.handle(32, h);
  return c.sd(56, args) && c.finish(out);
}

bool get_acl_select(Bytes &out, const char *cls, const char *select, Enc e) {
  Cmd c(GET_ACL_SELECT, 68, e);
  c.str(32, cls);
  c.str(36, select);
  return c.finish(out);
}

bool get_acl_handle(Bytes &out, const vn_resource_handle_t &h, Enc e) {
  Cmd c(GET_ACL_HANDLE, 68, e);
  c.handle(32, h);
  return c.finish(out);
}

bool class_get_acl(Bytes &out, const char *cls, Names names, uint32_t list_usage,
                   uint32_t acl_type, Enc e) {
  if (too_many(names, e)) return false;
  Cmd c(GET_ACL_CLASS, with_names(68, names), e);
  c.str(32, cls);
  c.put(36, kNone);
  c.put(56, acl_type);
  // Unlike in invoke_class_action, the usage is sent as given and the names are inline in either
  // case.
  c.put(60, list_usage);
  return c.names(64, 68, names) && c.finish(out);
}

namespace {
// The shared flag sends no ACL bytes.
vq_acl_t acl_sent(const vq_acl_t &a) {
  // Works on a copy, so the caller's ACL keeps its bytes. With the value cleared, Cmd::acl writes
  // kNone and length 0, while the callers still send the flags from the original.
  vq_acl_t s = a;
  if (a.vq_flags & VQ_ACL_USE_RESOURCE_SHARED) s.vq_value = nullptr, s.vq_length = 0;
  return s;
}
}  // namespace

bool set_acl_select(Bytes &out, const char *cls, const char *select, const vq_acl_t &acl, Enc e) {
  Cmd c(SET_ACL_SELECT, 84, e);
  c.str(32, cls);
  c.str(36, select);
  c.put(56, uint32_t(acl.vq_type));
  c.put(60, acl.vq_flags);
  return c.acl(64, 68, acl_sent(acl)) && c.finish(out);
}

bool set_acl_handle(Bytes &out, const vn_resource_handle_t &h, const vq_acl_t &acl, Enc e) {
  Cmd c(SET_ACL_HANDLE, 84, e);
  c.handle(32, h);
  c.put(56, uint32_t(acl.vq_type));
  c.put(60, acl.vq_flags);
  return c.acl(64, 68, acl_sent(acl)) && c.finish(out);
}

bool class_set_acl(Bytes &out, const char *cls, Names names, uint32_t list_usage,
                   const vq_acl_t &acl, Enc e) {
  if (too_many(names, e)) return false;
  Cmd c(SET_ACL_CLASS, with_names(84, names), e);
  c.str(32, cls);
  c.put(36, kNone);
  c.put(56, uint32_t(acl.vq_type));
  c.put(60, acl.vq_flags);
  c.put(76, list_usage);
  return c.acl(64, 68, acl_sent(acl)) && c.names(80, 84, names) && c.finish(out);
}

}  // namespace vq::wire
