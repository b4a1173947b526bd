// Self-describing security buffers, mechanism lists, environment texts and UTF-8 conversion.
#include <langinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec_seterr.h"
#include "vn/bytes.h"
#include "vn/cu_sys.h"
#include "vn/sec_mal.h"

// Header sizes as the wrap functions below write them: type and version, 2 bytes; with the 4-byte
// mechanism code, 6; with a sequence number and a flags byte as well, 8.
const int sec__buff_tv_len = 2;
const int sec__buff_tvm_len = 6;
const int sec__buff_tvms_len = 8;

namespace {

// Drops the value without freeing it, so an output buffer may be uninitialised on entry, but one
// that still owns memory would lose it. sec__free_buffer is the call that frees.
void empty(sec_buffer_t b) {
  if (b) {
    b->length = 0;
    b->value = nullptr;
  }
}

// Hands the writer's bytes to `out`; `nomem` builds the error for a failed allocation.
template <typename F>
int give(const vn::Writer &w, sec_buffer_t out, F nomem) {
  // Emptied first, so that a failed allocation leaves no stale pointer in the caller's buffer. On
  // success the caller owns the memory and releases it with sec__free_buffer.
  empty(out);
  // malloc(0) may return null, which would look like a lack of memory; hence at least one byte.
  void *p = std::malloc(w.size() ? w.size() : 1);
  if (!p) return nomem(w.size());
  std::memcpy(p, w.data().data(), w.size());
  out->length = static_cast<int32_t>(w.size());
  out->value = p;
  return 0;
}

int bad_buffer() { return vnsec_set_error(7, VNSEC_M_MECH_BADBUF); }

// Requires readable(b): a negative length would turn into a huge size_t. The byte order is fixed
// to big-endian, so buffers read alike on all hosts.
vn::Reader reader(const sec_buffer_desc *b) {
  return vn::Reader(b->value, static_cast<size_t>(b->length), vn::Order::big);
}

bool readable(const sec_buffer_desc *b) { return b && b->length >= 0 && (b->length == 0 || b->value); }

// Copies what the reader has not consumed yet, so the header has to be read first. Nothing left is
// a success with a null value and length 0. `who` chooses between the message that names a routine
// and the plain one.
int copy_rest(vn::Reader &r, sec_buffer_t data, const char *who) {
  empty(data);
  size_t n = r.remaining();
  if (n == 0) return 0;
  void *p = std::malloc(n);
  if (!p) return who ? vnsec_set_error(6, VNSEC_M_MECH_NOMEM, who, (int)n) : vnsec_set_error(6, VNSEC_M_MECH_ALLOC);
  r.bytes(p, n);
  data->length = static_cast<int32_t>(n);
  data->value = p;
  return 0;
}

// Code-set converters, opened once per direction.
pthread_once_t g_to_once = PTHREAD_ONCE_INIT, g_from_once = PTHREAD_ONCE_INIT;
cu_iconv_t *g_to = nullptr, *g_from = nullptr;
// The code set is that of the locale in force at the first conversion; a later change of locale
// does not reopen the converter.
void open_to() { cu_iconv_open_1(nl_langinfo(CODESET), 0, &g_to); }
void open_from() { cu_iconv_open_1(nl_langinfo(CODESET), CU_ICONV_FROM_UTF8, &g_from); }

// The result codes matter to convert_or_keep: 6 stops the caller, while 23 (text that is invalid
// or cut short) and 26 (no converter, or another failure) let it go on with the unconverted text.
int convert(cu_iconv_t *h, const char *routine, const char *in, size_t *in_len, char **out,
            size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (!h) return vnsec_set_error(26, VNSEC_M_MECH_CONV, routine);
  int rc = cu_iconv_str_1(h, 0, in, *in_len, out, out_len);
  if (rc == CU_ICONV_OK) return 0;
  if (rc == CU_ICONV_NOMEM) return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "cu_iconv_open", (int)*in_len);
  if (rc == CU_ICONV_INVALID || rc == CU_ICONV_INCOMPLETE)
    return vnsec_set_error(23, VNSEC_M_MECH_INTERNAL, "cu_iconv_open", rc, routine);
  return vnsec_set_error(26, VNSEC_M_MECH_CONV, routine);
}

// A string with its NUL converted one way; a text that cannot be converted is used as it is.
bool convert_or_keep(bool to_utf8, const std::string &s, std::string &out) {
  // The length includes the NUL, so the terminator is converted along with the text and taken off
  // again below.
  size_t n = s.size() + 1, m = 0;
  char *p = nullptr;
  int rc = to_utf8 ? sec__convert_to_utf8(s.c_str(), &n, &p, &m)
                   : sec__convert_from_utf8(s.c_str(), &n, &p, &m);
  // Only a lack of memory is passed on as a failure.
  if (rc == 6) return false;
  if (rc != 0 || !p) {
    out = s;
    return true;
  }
  out.assign(p, m && p[m - 1] == '\0' ? m - 1 : m);
  std::free(p);
  return true;
}

// A string of `n` bytes that ends with its only NUL.
bool read_cstr(vn::Reader &r, size_t n, std::string &out) {
  // n counts the NUL, so 0 is invalid. With n = 3, "al" and its NUL pass; "a" followed by two NULs
  // does not, since strlen gives 1 and not 2. Without this test a name could be cut at an inner
  // NUL when it is later used as a C string.
  if (n == 0 || !r.str(n, out)) return false;
  if (out.back() != '\0' || std::strlen(out.c_str()) != n - 1) return false;
  out.pop_back();
  return true;
}

char *dup(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Words of a mnemonic string, cut at white space.
std::vector<std::string> words(const char *s) {
  // The separators are listed here and not taken from isspace, so the split does not depend on the
  // locale. Runs of blanks give no empty words.
  std::vector<std::string> w;
  std::string cur;
  for (const char *p = s; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
      if (!cur.empty()) w.push_back(cur), cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// sec__create_varval returns a pointer to this one buffer: the next call overwrites the text, and
// callers must not free it.
char g_varval[321];
// 64 characters of name, the '=' and the NUL make exactly 66, so the size and the length check in
// sec__create_empty_varval have to change together.
char g_empty_varval[66];

}  // namespace

extern "C" {

// Builds the bytes from the highest down, shifting by 56, 48 and so on to 0, and copies them back
// as they lie in memory. This needs no test of the host's byte order: a big-endian host gets v
// back, a little-endian one gets its bytes reversed.
uint64_t htonl64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  uint64_t r;
  std::memcpy(&r, b, 8);
  return r;
}
uint64_t ntohl64(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | b[i];
  return r;
}

// Leaves the buffer empty, so that freeing it again has no effect.
void sec__free_buffer(sec_buffer_t b) {
  if (!b) return;
  std::free(b->value);
  empty(b);
}

// Versions 0 and 1 have a 6-byte header, version 2 one of 8 bytes, so 3 bytes of data make 9 or 11
// in all. Data may be null or empty; the buffer is then the header alone.
int sec__wrap_mech_ccdb(const sec_buffer_desc *data, uint32_t code, int version, int seqno,
                        int flags, sec_buffer_t out) {
  if (!out) return bad_buffer();
  empty(out);
  if (version < 0 || version >= 3) return vnsec_set_error(9, VNSEC_M_MECH_BADVER);
  if (data && !readable(data)) return bad_buffer();
  vn::Writer w(vn::Order::big);
  w.reserve(8 + (data && data->length > 0 ? static_cast<size_t>(data->length) : 0));
  w.u8(SEC_BUF_CONTEXT).u8(static_cast<uint8_t>(version)).u32(code);
  // Only version 2 has room for these two, each cut to its low eight bits; for the other versions
  // the arguments are ignored and the reader reports 0.
  if (version == 2) w.u8(static_cast<uint8_t>(seqno)).u8(static_cast<uint8_t>(flags));
  if (data && data->length > 0) w.bytes(data->value, static_cast<size_t>(data->length));
  return give(w, out, [](size_t) { return vnsec_set_error(6, VNSEC_M_MECH_ALLOC); });
}

// The inverse of sec__wrap_mech_ccdb. The outputs are zeroed before the arguments are checked and
// set only after the data is copied, so a failure leaves no half-filled result.
int sec__unwrap_mech_ccdb(const sec_buffer_desc *buf, uint32_t *code, int *version, int *seqno,
                          int *flags, sec_buffer_t data) {
  if (code) *code = 0;
  if (version) *version = 0;
  if (seqno) *seqno = 0;
  if (flags) *flags = 0;
  empty(data);
  if (!readable(buf) || !code || !version || !seqno || !flags || !data) return bad_buffer();
  vn::Reader r = reader(buf);
  uint8_t type, ver;
  uint32_t c;
  if (!r.u8(type) || !r.u8(ver) || !r.u32(c) || type != SEC_BUF_CONTEXT) return bad_buffer();
  if (ver >= 3) return vnsec_set_error(9, VNSEC_M_MECH_BADVER);
  uint8_t s = 0, f = 0;
  // A version 2 buffer that ends before these two bytes is bad, not one with defaults.
  if (ver == 2 && (!r.u8(s) || !r.u8(f))) return bad_buffer();
  int rc = copy_rest(r, data, nullptr);
  if (rc) return rc;
  *code = c;
  *version = ver;
  *seqno = s;
  *flags = f;
  return 0;
}

// The header is the 6-byte one, without sequence number or flags. The data is copied in as it is;
// no sealing happens here.
int sec__wrap_seal_buff(const sec_buffer_desc *data, uint32_t code, int version, sec_buffer_t out) {
  if (!out) return bad_buffer();
  empty(out);
  if (data && !readable(data)) return bad_buffer();
  vn::Writer w(vn::Order::big);
  w.u8(SEC_BUF_SEALED).u8(static_cast<uint8_t>(version)).u32(code);
  if (data && data->length > 0) w.bytes(data->value, static_cast<size_t>(data->length));
  return give(w, out, [](size_t) { return vnsec_set_error(6, VNSEC_M_MECH_ALLOC); });
}

int sec__unwrap_seal_buff(const sec_buffer_desc *buf, uint32_t *code, int *version,
                          sec_buffer_t data) {
  if (code) *code = 0;
  if (version) *version = 0;
  empty(data);
  // A buffer of the 6 header bytes alone is valid and gives empty data.
  if (!readable(buf) || !code || !version || !data) return bad_buffer();
  vn::Reader r = reader(buf);
  uint8_t type, ver;
  uint32_t c;
  if (!r.u8(type) || !r.u8(ver) || !r.u32(c) || type != SEC_BUF_SEALED) return bad_buffer();
  int rc = copy_rest(r, data, "sec__unwrap_seal_buff");
  if (rc) return rc;
  *code = c;
  *version = ver;
  return 0;
}

// Writes type, version, 8-byte node id, 4-byte code and 4-byte flags; for a non-zero code a zero
// word and the user name follow, then on request the privilege set. Each name is converted to
// UTF-8 and stands behind a 2-byte length that counts its NUL, so "al" has length 3.
int sec__wrap_cid_buff(uint32_t code, int version, uint32_t flags, const sec_privset_info_desc *ps,
                       sec_buffer_t out) {
  if (!out) return bad_buffer();
  empty(out);
  uint64_t node = 0;
  // The node id only tells readers where the buffer was made; without one it is 0.
  if (cu_get_node_id_1(&node) != 0) node = 0;
  vn::Writer w(vn::Order::big);
  w.u8(SEC_BUF_CLIENTID).u8(static_cast<uint8_t>(version)).u64(node).u32(code);
  auto nomem = [](size_t n) { return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__wrap_cid_buffer", (int)n); };
  // Code 0 carries no identity: a zero flags word ends the buffer at 1 + 1 + 8 + 4 + 4 = 18 bytes,
  // and ps may be null.
  if (code == 0) {
    w.u32(0);
    return give(w, out, nomem);
  }
  if (!ps || !ps->name) return bad_buffer();
  auto put = [&](const char *s) {
    std::string u;
    // The limit concerns the converted text, which can be longer than the local one: its length
    // with the NUL has to fit into 16 bits.
    if (!convert_or_keep(true, s, u) || u.size() + 1 > 0xFFFF) return false;
    w.u16(static_cast<uint16_t>(u.size() + 1)).cstr(u);
    return true;
  };
  // SEC_CID_F_ALWAYS is set whatever the caller passed, because the reader refuses an identity
  // without it.
  w.u32(flags | SEC_CID_F_ALWAYS).u32(0);
  if (!put(ps->name)) return nomem(0);
  if (flags & SEC_CID_F_PRIVSET) {
    // A zero length stands for an absent privilege set and no group count follows it; the reader
    // stops at the zero in the same way.
    if (!ps->mname) {
      w.u16(0);
    } else {
      if (!put(ps->mname)) return nomem(0);
      // A negative count or a missing array is written as no groups.
      int g = ps->gcount > 0 && ps->groups ? ps->gcount : 0;
      w.u32(static_cast<uint32_t>(g));
      for (int i = 0; i < g; ++i) {
        const char *gn = static_cast<const char *>(ps->groups[i].value);
        if (!put(gn ? gn : "")) return nomem(0);
      }
    }
  }
  return give(w, out, nomem);
}

// Builds the result in a local struct and hands it to *ps at the very end, so on failure the
// caller has zeroed outputs and nothing to free. On success the strings and the group array belong
// to the caller.
int sec__unwrap_cid_buff(const sec_buffer_desc *buf, uint32_t *code, int *version,
                         uint64_t *node_id, uint32_t *flags, sec_privset_info_t ps) {
  if (code) *code = 0;
  if (version) *version = 0;
  if (node_id) *node_id = 0;
  if (flags) *flags = 0;
  if (ps) std::memset(ps, 0, sizeof *ps);
  if (!readable(buf) || !code || !version || !node_id || !flags || !ps) return bad_buffer();
  vn::Reader r = reader(buf);
  uint8_t type, ver;
  uint64_t node;
  uint32_t c, f = 0, reserved;
  // 18 bytes is the shortest form, that of code 0, whose last word is not looked at.
  if (buf->length < 18 || !r.u8(type) || !r.u8(ver) || !r.u64(node) || !r.u32(c) ||
      type != SEC_BUF_CLIENTID)
    return bad_buffer();
  sec_privset_info_desc out{};
  // For the exits after the first allocation; it releases whatever has been put into `out` so far.
  // The error is set before it is called, as the argument is evaluated first.
  auto fail = [&](int rc) {
    sec__free_privset_info(&out);
    return rc;
  };
  if (c != 0) {
    uint16_t n;
    std::string name, local;
    // n counts the NUL, so less than 2 would mean an empty user name, which is refused.
    if (!r.u32(f) || !(f & SEC_CID_F_ALWAYS) || !r.u32(reserved) || !r.u16(n) || n < 2 ||
        !read_cstr(r, n, name))
      return bad_buffer();
    if (!convert_or_keep(false, name, local) || !(out.name = dup(local)))
      return fail(vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__unwrap_cid_buffer", (int)n));
    uint16_t m;
    // The order of the tests matters: the length is read only if the flag announces it, and a zero
    // length ends the privilege set before a group count is expected.
    if ((f & SEC_CID_F_PRIVSET) && r.u16(m) && m != 0) {
      std::string mname;
      uint32_t g;
      if (!read_cstr(r, m, mname) || !r.u32(g)) return fail(bad_buffer());
      // Each group takes at least its 2-byte length: a count the rest cannot hold is refused
      // before anything is allocated for it.
      if (g > r.remaining() / 2) return fail(bad_buffer());
      if (!convert_or_keep(false, mname, local) || !(out.mname = dup(local)))
        return fail(vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__unwrap_cid_buffer", (int)m));
      if (g) {
        out.groups = static_cast<sec_buffer_desc *>(std::calloc(g, sizeof(sec_buffer_desc)));
        if (!out.groups)
          return fail(vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__unwrap_cid_buffer", (int)(g * sizeof(sec_buffer_desc))));
      }
      for (uint32_t i = 0; i < g; ++i) {
        uint16_t l;
        std::string gn;
        if (!r.u16(l) || !read_cstr(r, l, gn)) return fail(bad_buffer());
        if (!convert_or_keep(false, gn, local)) return fail(vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__unwrap_cid_buffer", (int)l));
        out.groups[i].value = dup(local);
        if (!out.groups[i].value) return fail(vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__unwrap_cid_buffer", (int)l));
        // The length is that of the local text with its NUL, which can differ from the length l in
        // the buffer.
        out.groups[i].length = static_cast<int32_t>(local.size() + 1);
        // Raised only once the entry is complete, so at a failure the count covers just the groups
        // that have a value.
        out.gcount = static_cast<int>(i + 1);
      }
    } else if ((f & SEC_CID_F_PRIVSET) && !r.empty() && r.remaining() < 2) {
      return fail(bad_buffer());
    }
  }
  *code = c;
  *version = ver;
  *node_id = node;
  *flags = f;
  *ps = out;
  return 0;
}

// A length of 10 gives (10 - 2) / 4 = 2 codes, and 2 gives a valid list of none. Null, other
// lengths, types and versions give -1, without setting the thread's error.
int sec__mech_list_count(const sec_buffer_desc *list) {
  if (!readable(list) || list->length < 2 || (list->length - 2) % 4 != 0) return -1;
  vn::Reader r = reader(list);
  uint8_t type, ver;
  if (!r.u8(type) || !r.u8(ver) || type != SEC_BUF_MECHLIST || ver != 1) return -1;
  return (list->length - 2) / 4;
}

// Writes the codes in the order in which the mnemonics first appear. "none" is code 0 and needs no
// table entry. Null or empty mnemonics return 0 with a count of 0 and leave the list untouched.
int sec__translate_mech_mnemonics(int force, const char *mnemonics, sec_buffer_t list, int *count) {
  if (count) *count = 0;
  if (!mnemonics || !*mnemonics || !list || !count) return 0;
  std::vector<uint32_t> codes;
  for (const std::string &w : words(mnemonics)) {
    // An overlong word fails the call even without `force`, unlike an unknown one.
    if (w.size() > SEC_MNEMONIC_MAX) return empty(list), vnsec_set_error(8, VNSEC_M_MECH_MNEM_LEN, w.c_str());
    bool found = w == "none";
    uint32_t code = 0;
    // `met` counts the entries in use, which need not be adjacent: with a count of 2 and entries 0
    // and 3 in use, the loop passes over 1 and 2 and stops after 3.
    for (int i = 0, met = 0; !found && i < SEC_MPM_MAX && met < SEC_STATE.mpms.count; ++i) {
      const sec_mpm_entry_desc &e = SEC_STATE.mpms.entries[i];
      if (!e.state) continue;
      ++met;
      if (sec__mpm_usable(&e) && e.name && w == e.name) found = true, code = e.code;
    }
    if (!found) {
      // Without `force` an unknown or unusable mechanism is left out; if none remains, the result
      // is a 2-byte list with count 0 and still a success.
      if (force) return empty(list), vnsec_set_error(8, VNSEC_M_MECH_MNEM_BAD, w.c_str());
      continue;
    }
    // Compares codes and not words, so each mechanism is listed once even if two mnemonics lead to
    // the same code.
    bool dup_code = false;
    for (uint32_t c : codes) dup_code = dup_code || c == code;
    if (!dup_code) codes.push_back(code);
  }
  vn::Writer wr(vn::Order::big);
  wr.u8(SEC_BUF_MECHLIST).u8(1);
  for (uint32_t c : codes) wr.u32(c);
  int rc = give(wr, list, [](size_t n) {
    return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__translate_mech_mnemonics", (int)n);
  });
  if (rc == 0) *count = static_cast<int>(codes.size());
  return rc;
}

// The reverse of sec__translate_mech_mnemonics, with names separated by single blanks. Codes
// without a named table entry are left out silently, so the text can have fewer words than
// `count`. Unlike there, an entry does not have to be usable.
int sec__translate_mech_codes(const sec_buffer_desc *list, int count, char *out, size_t out_size) {
  if (!out || out_size == 0) return vnsec_set_error(21, VNSEC_M_MECH_ENV_VALUE, "VN_SEC_IMP_MECHS");
  out[0] = '\0';
  // A malformed list counts as -1, so without the test for a negative count it would agree with a
  // caller's -1 and be read.
  if (count < 0 || sec__mech_list_count(list) != count) return bad_buffer();
  vn::Reader r = reader(list);
  r.skip(2);
  std::string text;
  for (int k = 0; k < count; ++k) {
    uint32_t c = 0;
    r.u32(c);
    const char *name = c == 0 ? "none" : nullptr;
    for (int i = 0, met = 0; !name && i < SEC_MPM_MAX && met < SEC_STATE.mpms.count; ++i) {
      const sec_mpm_entry_desc &e = SEC_STATE.mpms.entries[i];
      if (!e.state) continue;
      ++met;
      if (e.code == c) name = e.name;
    }
    if (!name) continue;
    if (!text.empty()) text += ' ';
    text += name;
  }
  // The text is complete before it is copied, so when it does not fit `out` stays the empty string
  // set above, not a cut list.
  if (text.size() + 1 > out_size) return vnsec_set_error(21, VNSEC_M_MECH_ENV_VALUE, "VN_SEC_IMP_MECHS");
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Reads from left to right and stops at "none" or at an overlong word. The latter returns 0 as
// well, with the thread's error as the only sign, and a "none" behind it is not seen.
int sec__contains_mech_none(const char *mnemonics) {
  if (!mnemonics) return 0;
  for (const std::string &w : words(mnemonics)) {
    if (w == "none") return 1;
    if (w.size() > SEC_MNEMONIC_MAX) return vnsec_set_error(8, VNSEC_M_MECH_MNEM_LEN, w.c_str()), 0;
  }
  return 0;
}

int sec__create_varval(const char *name, const char *value, char **text) {
  if (text) *text = nullptr;
  // A missing name is no error: the call returns 0 with *text null, so callers have to check the
  // pointer too.
  if (!name || !*name || !text) return 0;
  if (std::strlen(name) > 64) return vnsec_set_error(21, VNSEC_M_MECH_ENV_NAME, name);
  if (value && std::strlen(value) > 256) return vnsec_set_error(21, VNSEC_M_MECH_ENV_VALUE, name);
  std::snprintf(g_varval, sizeof g_varval, "VN_SEC_IMP_MECHS=%s", value ? value : "");
  *text = g_varval;
  return 0;
}

// The text lies in a buffer of its own, so it survives a call of sec__create_varval but not the
// next call of this function.
int sec__create_empty_varval(const char *name, char **text) {
  if (text) *text = nullptr;
  if (!name || !*name || !text) return 0;
  if (std::strlen(name) > 64) return vnsec_set_error(21, VNSEC_M_MECH_ENV_NAME, name);
  std::snprintf(g_empty_varval, sizeof g_empty_varval, "%s=", name);
  *text = g_empty_varval;
  return 0;
}

int sec__convert_to_utf8(const char *local, size_t *local_len, char **utf8, size_t *utf8_len) {
  // The once block has to come before g_to is read: it opens the converter and makes other threads
  // wait for it. Each direction has its own block, so only the one in use is opened.
  pthread_once(&g_to_once, open_to);
  return convert(g_to, "sec__convert_to_utf8", local, local_len, utf8, utf8_len);
}

int sec__convert_from_utf8(const char *utf8, size_t *utf8_len, char **local, size_t *local_len) {
  pthread_once(&g_from_once, open_from);
  return convert(g_from, "sec__convert_from_utf8", utf8, utf8_len, local, local_len);
}

}  // extern "C"
