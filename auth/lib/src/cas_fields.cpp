/*
 * Packs integers, texts, byte strings, error blocks, keys and host id lists into labelled
 * big-endian fields and reads them back. A writer is handed the buffer's start, write position and
 * capacity, has cas__marshal_grow_mem() make room, then moves the position on. For reading, the
 * caller takes a label with cas__unmarshal_16label() and calls the reader that fits it; value
 * readers put the cursor back when they fail. Texts travel as UTF-8, through two converter handles
 * shared by the process and opened on first use. Failures are recorded with cu_set_error_1() and
 * come back as a nonzero result.
 */
#include "vn/cas_fields.h"

#include <langinfo.h>
#include <pthread.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vn/vnhba_msg.h"

namespace {

// For rows whose text takes no arguments; the helpers below pass the arguments that their own rows
// need.
int fail(int code, int row) {
  return cu_set_error_1(code, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, row, vnhba_msg_text(row));
}
// `position` counts the parameters of the named routine from 1, so a change to a signature has to
// be carried into these calls.
int badArg(const char* routine, int position) {
  return cu_set_error_1(23, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, VNHBA_M_BADARG,
                        vnhba_msg_text(VNHBA_M_BADARG), routine, position, 0);
}
int noMem(const char* routine, uint64_t bytes) {
  // The message takes an int, so a larger size is shown as the largest int: 3000000000 becomes
  // 2147483647.
  int shown = bytes > uint64_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(bytes);
  return cu_set_error_1(6, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, VNHBA_M_NOMEM,
                        vnhba_msg_text(VNHBA_M_NOMEM), routine, shown);
}
int libFail(int code, const char* function, int rc, const char* caller) {
  return cu_set_error_1(code, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, VNHBA_M_LIBFAIL,
                        vnhba_msg_text(VNHBA_M_LIBFAIL), function, rc, caller);
}
int badData() { return fail(4, VNHBA_M_BADDATA); }

void put16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(unsigned char* p, uint32_t v) {
  // i = 0 shifts by 24 and i = 3 by 0, so the high byte goes first whatever the host's byte order:
  // 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
uint32_t get32(const unsigned char* p) {
  // Each of the first three bytes is widened to unsigned before its shift. As an int, a byte of
  // 0x80 or more moved up by 24 would run into the sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t get64(const unsigned char* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

// Copies `n` bytes of the reader into a new buffer.
int copyOut(vn::Reader* pos, uint32_t n, unsigned char** out, const char* routine) {
  // `n` must not be 0: malloc(0) may return null, which would be taken for a lack of memory. The
  // caller returns early for an empty field.
  auto* b = static_cast<unsigned char*>(malloc(n));
  if (!b) return noMem(routine, n);
  if (!pos->bytes(b, n)) {
    // `out` is set after the bytes are in, so a failed read leaves the caller's pointer alone and
    // nothing to free.
    free(b);
    return badData();
  }
  *out = b;
  return 0;
}

// A byte stream's copy in a new buffer; no bytes or length 0 are refused.
int copyBytes(const char* routine, const void* bytes, uint32_t length, sec_buffer_t out) {
  // A null pointer is reported as argument 1 even if the length is 0 as well; argument 2 is named
  // when just the length is wrong.
  if (!bytes || length == 0) return badArg(routine, bytes ? 2 : 1);
  if (!out) return badArg(routine, 3);
  // The descriptor holds its length as an int32_t, so a longer copy could not be described and is
  // refused before the allocation.
  if (length > uint32_t(std::numeric_limits<int32_t>::max())) return noMem(routine, length);
  void* b = malloc(length);
  if (!b) return noMem(routine, length);
  memcpy(b, bytes, length);
  out->value = b;
  out->length = int32_t(length);
  return 0;
}

// ---- Converters ----
pthread_mutex_t g_convMutex = PTHREAD_MUTEX_INITIALIZER;
// Both handles are opened and closed under g_convMutex.
cu_iconv_t* g_toUtf8 = nullptr;
cu_iconv_t* g_fromUtf8 = nullptr;

// Picks the handle for the direction, opening the pair if need be. If that fails, `out` and
// `outLen` have not been touched.
int convert(bool toUtf8, const char* in, size_t inLen, char** out, size_t* outLen) {
  cu_iconv_t *to = nullptr, *from = nullptr;
  int rc = cas__setup_utf8_hdls(&to, &from);
  if (rc) return rc;
  return toUtf8 ? cas__conv_str_to_utf8(to, in, inLen, out, outLen)
                : cas__conv_utf8_to_str(from, in, inLen, out, outLen);
}

int convResult(int rc, const char* caller, size_t inLen) {
  switch (rc) {
    case CU_ICONV_OK:
      return 0;
    case CU_ICONV_NOMEM:
      // The converter reports no size; the input's length is the best guess of the need.
      return noMem("cu_iconv_str", inLen);
    // These two put the blame on the text: result 23, with the converter's own code in the
    // message. Codes not listed here become 26.
    case CU_ICONV_INVALID:
    case CU_ICONV_INCOMPLETE:
      return libFail(23, "cu_iconv_str", rc, caller);
    default:
      return fail(26, VNHBA_M_CONV);
  }
}

// One argument of an error block: its label, or 0 for a reserved argument (no field).
uint16_t argLabel(cu_error_arg_type_t t) {
  switch (t) {
    case CU_ERROR_ARG_INT: return CAS_L_ERR_ARG_INT;
    case CU_ERROR_ARG_LONG: return CAS_L_ERR_ARG_LONG;
    case CU_ERROR_ARG_LONG_LONG: return CAS_L_ERR_ARG_LONG_LONG;
    case CU_ERROR_ARG_DOUBLE: return CAS_L_ERR_ARG_DOUBLE;
    case CU_ERROR_ARG_CHAR_STR: return CAS_L_ERR_ARG_CHAR_STR;
    case CU_ERROR_ARG_VOID_PTR: return CAS_L_ERR_ARG_VOID_PTR;
    default: return 0;
  }
}

}  // namespace

namespace {

// Label, length and value, with room made for all of it first.
int writeField(const char* routine, uint16_t label, const void* value, uint32_t n, int grow,
               uint32_t* capacity, unsigned char** start, unsigned char** pos) {
  // The limit sits 6 below the int32_t maximum so that 6 + n cannot pass it; the largest value
  // accepted is 2147483641 bytes. The sum for the message is made in 64 bits so that it cannot
  // wrap.
  if (n > uint32_t(std::numeric_limits<int32_t>::max()) - 6) return noMem(routine, uint64_t(n) + 6);
  // Room comes before the first byte, so a refused field leaves the position and the bytes written
  // so far as they were. The buffer may move here, so *pos has to be read again afterwards.
  int rc = cas__marshal_grow_mem(start, pos, grow, capacity, 6 + n, routine);
  if (rc) return rc;
  put16(*pos, label);
  // The length counts the value alone, not the 6 bytes of label and length. A 32-bit integer has
  // length 4 and takes 10 bytes in all.
  put32(*pos + 2, n);
  // An empty field may come with a null value, which memcpy() must not be given even for 0 bytes.
  if (n) memcpy(*pos + 6, value, n);
  *pos += 6 + n;
  return 0;
}

// An encoding made in [start, pos) goes to `out`, or is released when rc says it failed.
int handOut(int rc, unsigned char* start, unsigned char* pos, uint32_t cap, sec_buffer_t out) {
  // `cap` must be the allocated size, since the whole buffer is wiped and not just the part up to
  // `pos`. A half-written key would otherwise stay in freed memory.
  if (rc) {
    cas__safe_free(start, cap);
    return rc;
  }
  out->value = start;
  // The length handed out is what was written, which may be less than the capacity.
  out->length = int32_t(pos - start);
  return 0;
}

// A field whose value is another encoding: `encode` fills a buffer, written here as a byte
// stream under `label` and released.
template <class Encode>
int writeEncoded(uint16_t label, Encode encode, int grow, uint32_t* capacity, unsigned char** start,
                 unsigned char** pos) {
  sec_buffer_desc enc{0, nullptr};
  int rc = encode(&enc);
  if (rc) return rc;
  rc = cas__marshal_bytestream(label, enc.value, uint32_t(enc.length), grow, capacity, start, pos);
  // Wiped and freed whether or not the write worked, because the inner encoding can hold a key.
  cas__safe_free(enc.value, uint32_t(enc.length));
  return rc;
}

}  // namespace

extern "C" {

// ---- Byte order ----

// Each primitive refuses a null source or destination, then moves the bytes.
#define CAS_PRIMITIVE(name, Src, Dst, body)      \
  int name(Src in, Dst out) {                    \
    if (!in) return badArg(#name, 1);            \
    if (!out) return badArg(#name, 2);           \
    body;                                        \
    return 0;                                    \
  }

// The byte side must have 2, 4 or 8 bytes, which is not checked. Floating-point values travel as
// their bit pattern in the same byte order as integers: 1.0f is 3F 80 00 00.
CAS_PRIMITIVE(cas__encode_16int, const uint16_t*, unsigned char*, put16(out, *in))
CAS_PRIMITIVE(cas__unencode_16int, const unsigned char*, uint16_t*, *out = uint16_t(in[0] << 8 | in[1]))
CAS_PRIMITIVE(cas__encode_32int, const uint32_t*, unsigned char*, put32(out, *in))
CAS_PRIMITIVE(cas__unencode_32int, const unsigned char*, uint32_t*, *out = get32(in))
CAS_PRIMITIVE(cas__encode_64int, const uint64_t*, unsigned char*, put64(out, *in))
CAS_PRIMITIVE(cas__unencode_64int, const unsigned char*, uint64_t*, *out = get64(in))
CAS_PRIMITIVE(cas__encode_32flt, const float*, unsigned char*, put32(out, std::bit_cast<uint32_t>(*in)))
CAS_PRIMITIVE(cas__unencode_32flt, const unsigned char*, float*, *out = std::bit_cast<float>(get32(in)))
CAS_PRIMITIVE(cas__encode_64flt, const double*, unsigned char*, put64(out, std::bit_cast<uint64_t>(*in)))
CAS_PRIMITIVE(cas__unencode_64flt, const unsigned char*, double*, *out = std::bit_cast<double>(get64(in)))

// ---- Conversion ----

int cas__open_utf8_hdl(const char* codeset, int direction, cu_iconv_t** handle) {
  if (!codeset) return badArg("cas__open_utf8_hdl", 1);
  if (!handle) return badArg("cas__open_utf8_hdl", 3);
  // A result not named in the loop is tried again, up to five times. An unsupported code set
  // leaves at once and ends in the same error as five failed tries, with *handle null.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Direction 0 opens code set to UTF-8, a nonzero one UTF-8 to code set.
    int rc = cu_iconv_open_1(codeset, direction ? CU_ICONV_FROM_UTF8 : 0, handle);
    if (rc == CU_ICONV_OK) return 0;
    if (rc == CU_ICONV_NOMEM) return noMem("cu_iconv_open", 20);
    if (rc == CU_ICONV_INVALID) return libFail(23, "cu_iconv_open", 17, "cas__utf8_setup");
    if (rc == CU_ICONV_UNSUPPORTED) break;
  }
  *handle = nullptr;
  return fail(26, VNHBA_M_CONVOPEN);
}

int cas__setup_utf8_hdls(cu_iconv_t** to, cu_iconv_t** from) {
  if (!to) return badArg("cas__setup_utf8_hdls", 1);
  if (!from) return badArg("cas__setup_utf8_hdls", 2);
  // Held over both opens, so two threads on their first conversion cannot each open a pair and
  // lose one.
  pthread_mutex_lock(&g_convMutex);
  int rc = 0;
  // The locale's code set is looked up while a handle is missing. A later change of locale
  // therefore has no effect until cas__close_utf8_hdls() has run.
  if (!g_toUtf8 || !g_fromUtf8) {
    char codeset[256];
    // Copied because later calls to nl_langinfo() or setlocale() may overwrite the string
    // returned.
    snprintf(codeset, sizeof codeset, "%s", nl_langinfo(CODESET));
    if (!g_toUtf8) rc = cas__open_utf8_hdl(codeset, 0, &g_toUtf8);
    if (rc == 0 && !g_fromUtf8) {
      rc = cas__open_utf8_hdl(codeset, 1, &g_fromUtf8);
      if (rc) {
        // One direction without the other is not kept: the first handle is closed again, and the
        // next call starts over with both.
        cu_iconv_close_1(g_toUtf8);
        g_toUtf8 = nullptr;
      }
    }
  }
  *to = g_toUtf8;
  *from = g_fromUtf8;
  pthread_mutex_unlock(&g_convMutex);
  return rc;
}

// Closes the shared handles, not the ones passed in; `to` and `from` may be null and just have the
// caller's copies cleared. Conversions run outside the lock, so call this when none is under way.
// The next cas__setup_utf8_hdls() opens a new pair.
void cas__close_utf8_hdls(cu_iconv_t** to, cu_iconv_t** from) {
  pthread_mutex_lock(&g_convMutex);
  cu_iconv_close_1(g_toUtf8);
  cu_iconv_close_1(g_fromUtf8);
  g_toUtf8 = g_fromUtf8 = nullptr;
  pthread_mutex_unlock(&g_convMutex);
  if (to) *to = nullptr;
  if (from) *from = nullptr;
}

int cas__conv_str_to_utf8(cu_iconv_t* h, const char* in, size_t inLen, char** out, size_t* outLen) {
  return convResult(cu_iconv_str_1(h, 0, in, inLen, out, outLen), "cas_conv_str_to_utf8", inLen);
}

int cas__conv_utf8_to_str(cu_iconv_t* h, const char* in, size_t inLen, char** out, size_t* outLen) {
  return convResult(cu_iconv_str_1(h, 0, in, inLen, out, outLen), "cas__conv_utf8_to_str", inLen);
}

int cas__encode_string(const char* text, sec_buffer_t out) {
  if (!text) return badArg("cas__encode_string", 1);
  if (!out) return badArg("cas__encode_string", 2);
  char* u = nullptr;
  size_t n = 0;
  // The terminator is converted along with the text and counts in the encoded length: "abc" gives
  // 4 bytes. cas__unencode_string() refuses a value without one.
  int rc = convert(true, text, strlen(text) + 1, &u, &n);
  if (rc) return rc;
  // Tested before the length is narrowed to the descriptor's int32_t, where a larger value would
  // turn negative.
  if (n > uint32_t(std::numeric_limits<int32_t>::max())) {
    cas__safe_free(u, uint32_t(n));
    return noMem("cas__encode_string", n);
  }
  out->value = u;
  out->length = int32_t(n);
  return 0;
}

int cas__unencode_string(const sec_buffer_desc* in, sec_buffer_t out) {
  if (!in || !in->value || in->length <= 0) return badArg("cas__unencode_string", 1);
  if (!out) return badArg("cas__unencode_string", 2);
  // Looks for the terminator inside the given length before the value is used as a string. Bytes
  // behind it are ignored: for 'a' 'b' 0 'x' with length 4, three bytes are converted.
  const void* z = memchr(in->value, 0, size_t(in->length));
  if (!z) return badData();
  size_t len = size_t(static_cast<const char*>(z) - static_cast<const char*>(in->value)) + 1;
  char* s = nullptr;
  size_t n = 0;
  int rc = convert(false, static_cast<const char*>(in->value), len, &s, &n);
  if (rc) return rc;
  out->value = s;
  // Measured on the converted text, since its size can differ from the UTF-8 form. strlen() finds
  // an end because the terminator was among the bytes converted.
  out->length = int32_t(strlen(s) + 1);
  return 0;
}

int cas__encode_bytestream(const void* bytes, uint32_t length, sec_buffer_t out) {
  return copyBytes("cas__encode_bytestream", bytes, length, out);
}

int cas__unencode_bytestream(const void* bytes, uint32_t length, sec_buffer_t out) {
  return copyBytes("cas__unencode_bytestream", bytes, length, out);
}

// Null is accepted, so clean-up code can call this without a test. `length` says how many bytes to
// wipe; with 0 the memory is just freed.
void cas__safe_free(void* bytes, uint32_t length) {
  if (!bytes) return;
  // A plain memset() right before free() could be dropped by the compiler as a dead store.
  if (length) explicit_bzero(bytes, length);
  free(bytes);
}

// ---- Writers ----

int cas__marshal_grow_mem(unsigned char** start, unsigned char** pos, int grow, uint32_t* capacity,
                          uint32_t needed, const char* caller) {
  if (!start) return badArg("cas__marshal_grow_mem", 1);
  if (!pos) return badArg("cas__marshal_grow_mem", 2);
  if (!capacity) return badArg("cas__marshal_grow_mem", 4);
  if (!caller) caller = "cas__marshal_grow_mem";
  // With no buffer yet nothing is in use, and realloc() below acts as malloc().
  uint64_t used = (*start && *pos) ? uint64_t(*pos - *start) : 0;
  uint64_t required = used + needed;
  if (required <= *capacity) return 0;
  // With grow 0 the capacity is a hard limit, and going over it is reported as a lack of memory.
  // Growth stops at the int32_t maximum because finished encodings carry their length in that
  // type.
  if (!grow || required > uint64_t(std::numeric_limits<int32_t>::max())) return noMem(caller, required);
  // Grows to exactly what is needed: 40 bytes used of 45 and 10 more wanted gives a capacity of
  // 50. If realloc() fails, the old buffer is still valid and stays with the caller.
  auto* b = static_cast<unsigned char*>(realloc(*start, size_t(required)));
  if (!b) return noMem(caller, required);
  // Just the new tail is cleared; everything up to the old capacity was kept by realloc().
  memset(b + *capacity, 0, size_t(required - *capacity));
  *start = b;
  *pos = b + used;
  *capacity = uint32_t(required);
  return 0;
}

int cas__marshal_16label(uint16_t label, int grow, uint32_t* capacity, unsigned char** start,
                         unsigned char** pos) {
  // A bare label with no length behind it, as used to open and close a host id list.
  int rc = cas__marshal_grow_mem(start, pos, grow, capacity, 2, "cas__marshal_16label");
  if (rc) return rc;
  put16(*pos, label);
  *pos += 2;
  return 0;
}

int cas__marshal_32int(uint16_t label, uint32_t value, int grow, uint32_t* capacity,
                       unsigned char** start, unsigned char** pos) {
  unsigned char v[4];
  put32(v, value);
  return writeField("cas__marshal_32int", label, v, 4, grow, capacity, start, pos);
}

int cas__marshal_64int(uint16_t label, uint64_t value, int grow, uint32_t* capacity,
                       unsigned char** start, unsigned char** pos) {
  unsigned char v[8];
  put64(v, value);
  return writeField("cas__marshal_64int", label, v, 8, grow, capacity, start, pos);
}

int cas__marshal_bytestream(uint16_t label, const void* bytes, uint32_t length, int grow,
                            uint32_t* capacity, unsigned char** start, unsigned char** pos) {
  // Null bytes give an empty field whatever length was passed, so writeField() does not read
  // through a null pointer.
  return writeField("cas__marshal_bytestream", label, bytes, bytes ? length : 0, grow, capacity, start, pos);
}

int cas__marshal_string(uint16_t label, const char* text, int grow, uint32_t* capacity,
                        unsigned char** start, unsigned char** pos) {
  // Null and "" stay apart on the wire: null is a field of length 0, 6 bytes in all, while ""
  // carries its terminator and takes 7. The reader gives null back for the first.
  if (!text) return cas__marshal_bytestream(label, nullptr, 0, grow, capacity, start, pos);
  sec_buffer_desc u{0, nullptr};
  int rc = cas__encode_string(text, &u);
  if (rc) return rc;
  rc = writeField("cas__marshal_string", label, u.value, uint32_t(u.length), grow, capacity, start, pos);
  cas__safe_free(u.value, uint32_t(u.length));
  return rc;
}

uint32_t cas__marshal_errblock_memcalc(const cu_error_t* e) {
  if (!e) return 0;
  // The terms follow the order of writing: 10 for an integer field, 49 set aside for the ffdc
  // field, and 6 plus text and terminator for the other two texts. A 5-character catalogue, a
  // 3-character default text and no arguments give 10 + 49 + 12 + 10 + 10 + 10 + 10 = 111, and 113
  // with the 2 added at the end.
  uint64_t n = 10 + 49 + 6 + (e->cu_msg_cat ? strlen(e->cu_msg_cat) + 1 : 0) + 10 + 10 + 6 +
               (e->cu_msg_default ? strlen(e->cu_msg_default) + 1 : 0) + 10;
  for (uint32_t i = 0; e->cu_args && i < e->cu_arg_cnt; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    // These sizes have to match what cas__encode_errblock() writes for the same type; a reserved
    // type adds nothing in either place.
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
      case CU_ERROR_ARG_LONG:
      case CU_ERROR_ARG_VOID_PTR: n += 10; break;
      case CU_ERROR_ARG_LONG_LONG:
      case CU_ERROR_ARG_DOUBLE: n += 14; break;
      case CU_ERROR_ARG_CHAR_STR:
        n += 6 + (a.cu_arg_value.cu_arg_char_str ? strlen(a.cu_arg_value.cu_arg_char_str) + 1 : 0);
        break;
      default: break;
    }
  }
  n += 2;
  return n > std::numeric_limits<int32_t>::max() ? uint32_t(std::numeric_limits<int32_t>::max()) : uint32_t(n);
}

int cas__encode_errblock(const cu_error_t* e, sec_buffer_t out) {
  if (!e) return badArg("cas__encode_errblock", 1);
  if (!out) return badArg("cas__encode_errblock", 2);
  uint32_t cap = cas__marshal_errblock_memcalc(e);
  auto* start = static_cast<unsigned char*>(calloc(1, cap));
  if (!start) return noMem("cas__encode_errblock", cap);
  unsigned char* pos = start;
  // Every field is written with grow 0, so `start` does not move and `cap` stays the allocated
  // size that handOut() wipes on failure. After the first error the remaining steps are passed
  // over and that result is kept.
  int rc = cas__marshal_32int(CAS_L_ERR_ID, uint32_t(e->cu_error_id), 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_string(CAS_L_ERR_FFDC, e->cu_ffdc_id, 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_string(CAS_L_ERR_CAT, e->cu_msg_cat, 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_32int(CAS_L_ERR_SET, uint32_t(e->cu_msg_set), 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_32int(CAS_L_ERR_NUM, uint32_t(e->cu_msg_num), 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_string(CAS_L_ERR_DEFAULT, e->cu_msg_default, 0, &cap, &start, &pos);
  // A null array counts as no arguments whatever cu_arg_cnt says, as in the size estimate.
  uint32_t cnt = e->cu_args ? e->cu_arg_cnt : 0;
  // The count has to come before the arguments, because the reader makes its array from it and
  // refuses an argument that comes earlier.
  if (!rc) rc = cas__marshal_32int(CAS_L_ERR_ARGCNT, cnt, 0, &cap, &start, &pos);
  for (uint32_t i = 0; !rc && i < cnt; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    uint16_t l = argLabel(a.cu_arg_type);
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
        rc = cas__marshal_32int(l, uint32_t(a.cu_arg_value.cu_arg_int), 0, &cap, &start, &pos);
        break;
      case CU_ERROR_ARG_LONG:
        // A long travels as its low 32 bits and the reader extends the sign: -2 goes out as FF FF
        // FF FE and comes back as -2.
        rc = cas__marshal_32int(l, uint32_t(a.cu_arg_value.cu_arg_long), 0, &cap, &start, &pos);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        rc = cas__marshal_64int(l, uint64_t(a.cu_arg_value.cu_arg_long_long), 0, &cap, &start, &pos);
        break;
      case CU_ERROR_ARG_DOUBLE:  // the value does not travel
        rc = cas__marshal_64int(l, 0, 0, &cap, &start, &pos);
        break;
      case CU_ERROR_ARG_CHAR_STR:
        rc = cas__marshal_string(l, a.cu_arg_value.cu_arg_char_str, 0, &cap, &start, &pos);
        break;
      case CU_ERROR_ARG_VOID_PTR:
        rc = cas__marshal_32int(l, uint32_t(uintptr_t(a.cu_arg_value.cu_arg_void_ptr)), 0, &cap, &start, &pos);
        break;
      // Nothing is written for a reserved argument although the count includes it, so fewer
      // argument fields than the count can follow.
      default:
        break;
    }
  }
  return handOut(rc, start, pos, cap, out);
}

int cas__marshal_errblock(uint16_t label, const cu_error_t* e, int grow, uint32_t* capacity,
                          unsigned char** start, unsigned char** pos) {
  // No error block still gives a field, with length 0; cas__unmarshal_errblock() reads it as
  // success with a null block.
  if (!e) return cas__marshal_bytestream(label, nullptr, 0, grow, capacity, start, pos);
  // Tested here because the lines below look through these pointers before any writer gets to
  // check them.
  if (!start) return badArg("cas__marshal_errblock", 5);
  if (!pos) return badArg("cas__marshal_errblock", 6);
  if (!capacity) return badArg("cas__marshal_errblock", 4);
  uint32_t est = cas__marshal_errblock_memcalc(e);
  uint64_t used = *start ? uint64_t(*pos - *start) : 0;
  if (grow && *capacity - used < est) {
    // The total is needed for the limit test. cas__marshal_grow_mem() adds the bytes in use
    // itself, so it is passed the difference: with 100 used and an estimate of 113, `want` is 214
    // and 114 is asked for.
    uint64_t want = used + est + 1;
    if (want > uint64_t(std::numeric_limits<int32_t>::max())) return noMem("cas__marshal_errblock", want);
    // Room for the whole estimate at once, so the field below grows no further.
    int rc = cas__marshal_grow_mem(start, pos, 1, capacity, uint32_t(want - used), "cas__marshal_errblock");
    if (rc) return rc;
  }
  return writeEncoded(label, [e](sec_buffer_t enc) { return cas__encode_errblock(e, enc); }, grow, capacity, start,
                      pos);
}

uint32_t cas__marshal_seckey_memcalc(const hba_skey_desc* key) {
  // 0 also serves cas__marshal_seckey() as the sign that there is no key to write. The 16 is the
  // type field, 10 bytes, and the label and length of the value, 6.
  if (!key || !key->value || key->length <= 0) return 0;
  return uint32_t(key->length) + 16;
}

int cas__encode_seckey(const hba_skey_desc* key, sec_buffer_t out) {
  if (!key || !key->value || key->length <= 0) return badArg("cas__encode_seckey", 1);
  if (!out) return badArg("cas__encode_seckey", 2);
  // The key's two fields need 16 bytes more than the key, so 24 leaves some to spare: a 32-byte
  // key fills 48 bytes of 56. The limit keeps the sum within int32_t.
  if (key->length > std::numeric_limits<int32_t>::max() - 24) return noMem("cas__encode_seckey", uint64_t(key->length) + 24);
  uint32_t cap = uint32_t(key->length) + 24;
  auto* start = static_cast<unsigned char*>(calloc(1, cap));
  if (!start) return noMem("cas__encode_seckey", cap);
  unsigned char* pos = start;
  int rc = cas__marshal_32int(CAS_L_SKEY_TYPE, key->type, 0, &cap, &start, &pos);
  if (!rc) rc = cas__marshal_bytestream(CAS_L_SKEY_VALUE, key->value, uint32_t(key->length), 0, &cap, &start, &pos);
  return handOut(rc, start, pos, cap, out);
}

int cas__marshal_seckey(uint16_t label, const hba_skey_desc* key, int grow, uint32_t* capacity,
                        unsigned char** start, unsigned char** pos) {
  if (cas__marshal_seckey_memcalc(key) == 0) return 0;  // a missing key is not written at all
  return writeEncoded(label, [key](sec_buffer_t enc) { return cas__encode_seckey(key, enc); }, grow, capacity, start,
                      pos);
}

uint32_t cas__marshal_hostidlist_memcalc(const hba_hostidlist_desc* list) {
  // An empty list still has its count field, 10 bytes, and its end label, 2.
  if (!list || list->count == 0 || !list->ids) return 12;
  uint64_t n = 10;
  // An entry takes 10 bytes for its type and 6 for the head of its text, plus the text and
  // terminator. One entry "ab" makes 10 + 19 + 2 = 31.
  for (uint32_t i = 0; i < list->count; ++i)
    n += 16 + (list->ids[i].text ? strlen(list->ids[i].text) + 1 : 0);
  n += 2;
  return n > std::numeric_limits<int32_t>::max() ? uint32_t(std::numeric_limits<int32_t>::max()) : uint32_t(n);
}

int cas__marshal_hostidlist(uint16_t label, const hba_hostidlist_desc* list, int grow,
                            uint32_t* capacity, unsigned char** start, unsigned char** pos) {
  // A missing list or array is written as a list of 0 entries, not left out.
  uint32_t count = (list && list->ids) ? list->count : 0;
  // Asks for the whole list at once, with 2 more for the opening label, which the estimate leaves
  // out. A fixed buffer smaller than that is refused before anything is written.
  int rc = cas__marshal_grow_mem(start, pos, grow, capacity, cas__marshal_hostidlist_memcalc(list) + 2,
                                 "cas__marshal_hostidlist");
  // No total length follows this label. The list runs up to CAS_L_IDL_END, which is how the reader
  // finds its end.
  if (!rc) rc = cas__marshal_16label(label, grow, capacity, start, pos);
  if (!rc) rc = cas__marshal_32int(CAS_L_IDL_COUNT, count, grow, capacity, start, pos);
  for (uint32_t i = 0; !rc && i < count; ++i) {
    rc = cas__marshal_32int(CAS_L_IDL_TYPE, list->ids[i].type, grow, capacity, start, pos);
    if (!rc) rc = cas__marshal_string(CAS_L_IDL_TEXT, list->ids[i].text, grow, capacity, start, pos);
  }
  if (!rc) rc = cas__marshal_16label(CAS_L_IDL_END, grow, capacity, start, pos);
  return rc;
}

// ---- Readers ----

int cas__unmarshal_16label(vn::Reader* pos, uint16_t* label) {
  if (!pos) return badArg("cas__unmarshal_16label", 1);
  if (!label) return badArg("cas__unmarshal_16label", 2);
  if (!pos->u16(*label)) return badData();
  return 0;
}

int cas__unmarshal_32int(vn::Reader* pos, uint32_t* value) {
  if (!pos) return badArg("cas__unmarshal_32int", 1);
  if (!value) return badArg("cas__unmarshal_32int", 2);
  // The caller has already read the label, so on failure the cursor returns to the length, not to
  // the label. The length must be exactly 4; a shorter or longer integer is refused.
  size_t save = pos->position();
  uint32_t len, v;
  if (!pos->u32(len) || len != 4 || !pos->u32(v)) {
    pos->seek(save);
    return badData();
  }
  *value = v;
  return 0;
}

int cas__unmarshal_64int(vn::Reader* pos, uint64_t* value) {
  if (!pos) return badArg("cas__unmarshal_64int", 1);
  if (!value) return badArg("cas__unmarshal_64int", 2);
  size_t save = pos->position();
  uint32_t len;
  uint64_t v;
  if (!pos->u32(len) || len != 8 || !pos->u64(v)) {
    pos->seek(save);
    return badData();
  }
  *value = v;
  return 0;
}

int cas__unmarshal_bytestream(vn::Reader* pos, uint32_t* length, unsigned char** bytes) {
  if (!pos) return badArg("cas__unmarshal_bytestream", 1);
  if (!length) return badArg("cas__unmarshal_bytestream", 2);
  if (!bytes) return badArg("cas__unmarshal_bytestream", 3);
  size_t save = pos->position();
  uint32_t len;
  // The length is held against the bytes left before memory is allocated, so a huge length in a
  // short message fails here.
  if (!pos->u32(len) || len > pos->remaining() || len > uint32_t(std::numeric_limits<int32_t>::max())) {
    pos->seek(save);
    return badData();
  }
  *length = 0;
  *bytes = nullptr;
  // An empty field is a success with null bytes and length 0.
  if (len == 0) return 0;
  int rc = copyOut(pos, len, bytes, "cas__unmarshal_bytestream");
  if (rc) {
    pos->seek(save);
    return rc;
  }
  *length = len;
  return 0;
}

int cas__unmarshal_string_buffer(vn::Reader* pos, sec_buffer_desc* buffer) {
  if (!buffer) return badArg("cas__unmarshal_string_buffer", 2);
  uint32_t len = 0;
  char* text = nullptr;
  // A null `pos` is caught by the inner call. The buffer is filled on success and left alone on
  // failure.
  int rc = cas__unmarshal_string(pos, &len, &text);
  if (rc) return rc;
  buffer->length = static_cast<int32_t>(len);
  buffer->value = text;
  return 0;
}

int cas__unmarshal_bytestream_buffer(vn::Reader* pos, sec_buffer_desc* buffer) {
  if (!buffer) return badArg("cas__unmarshal_bytestream_buffer", 2);
  uint32_t len = 0;
  unsigned char* bytes = nullptr;
  int rc = cas__unmarshal_bytestream(pos, &len, &bytes);
  if (rc) return rc;
  buffer->length = static_cast<int32_t>(len);
  buffer->value = bytes;
  return 0;
}

int cas__unmarshal_string(vn::Reader* pos, uint32_t* length, char** text) {
  if (!pos) return badArg("cas__unmarshal_string", 1);
  if (!length) return badArg("cas__unmarshal_string", 2);
  if (!text) return badArg("cas__unmarshal_string", 3);
  size_t save = pos->position();
  uint32_t len;
  std::span<const uint8_t> v;
  // `v` looks at the reader's own bytes, so the converted text is the one thing that is allocated
  // here.
  if (!pos->u32(len) || !pos->view(len, v)) {
    pos->seek(save);
    return badData();
  }
  *length = 0;
  *text = nullptr;
  // This is how a null text was written, so it comes back as null and not as "".
  if (len == 0) return 0;
  if (!memchr(v.data(), 0, v.size())) {
    pos->seek(save);
    return badData();
  }
  // The cast just fits the descriptor's type; cas__unencode_string() reads the bytes and does not
  // change them.
  sec_buffer_desc in{int32_t(len), const_cast<uint8_t*>(v.data())};
  sec_buffer_desc out{0, nullptr};
  int rc = cas__unencode_string(&in, &out);
  if (rc) {
    pos->seek(save);
    return rc;
  }
  *text = static_cast<char*>(out.value);
  *length = uint32_t(out.length);
  return 0;
}

int cas__unmarshal_skip(vn::Reader* pos) {
  if (!pos) return badArg("cas__unmarshal_skip", 1);
  size_t save = pos->position();
  uint32_t n;
  int rc = cas__unmarshal_32int(pos, &n);
  if (rc) return rc;
  if (!pos->skip(n)) {
    pos->seek(save);
    return badData();
  }
  return 0;
}

int cas__unmarshal_errblock(vn::Reader* pos, uint32_t* length, cu_error_t** err) {
  if (!pos) return badArg("cas__unmarshal_errblock(1)", 1);
  if (!length) return badArg("cas__unmarshal_errblock(1)", 2);
  if (!err) return badArg("cas__unmarshal_errblock(1)", 3);
  size_t save = pos->position();
  uint32_t len;
  vn::Reader b;
  // The block's length bounds a reader of its own. The loop below ends when that reader is empty,
  // as the block has no end label.
  if (!pos->u32(len) || !pos->sub(len, b)) {
    pos->seek(save);
    return badData();
  }
  *length = len;
  *err = nullptr;
  if (len == 0) return 0;

  uint32_t id = 0, set = 0, num = 0, cnt = 0;
  char *ffdc = nullptr, *cat = nullptr, *dflt = nullptr;
  cu_error_arg_t* args = nullptr;
  // Counts arguments read in full. It is both the next free slot and the number of entries to
  // clean up.
  uint32_t filled = 0;
  unsigned seen = 0;  // one bit per header label
  int rc = 0;
  while (rc == 0 && !b.empty()) {
    uint16_t label;
    if ((rc = cas__unmarshal_16label(&b, &label))) break;
    if (label < CAS_L_ERR_ID) {
      rc = badData();
      break;
    }
    if (label <= CAS_L_ERR_ARGCNT) {
      // The first header label gets bit 0. The labels from CAS_L_ERR_ID to CAS_L_ERR_ARGCNT must
      // span fewer than 32 values for the shift to work.
      unsigned bit = 1u << (label - CAS_L_ERR_ID);
      if (seen & bit) {
        rc = fail(4, VNHBA_M_REPEAT);
        break;
      }
      seen |= bit;
    }
    uint32_t slen = 0;
    switch (label) {
      case CAS_L_ERR_ID: rc = cas__unmarshal_32int(&b, &id); break;
      case CAS_L_ERR_FFDC: rc = cas__unmarshal_string(&b, &slen, &ffdc); break;
      case CAS_L_ERR_CAT: rc = cas__unmarshal_string(&b, &slen, &cat); break;
      case CAS_L_ERR_SET: rc = cas__unmarshal_32int(&b, &set); break;
      case CAS_L_ERR_NUM: rc = cas__unmarshal_32int(&b, &num); break;
      case CAS_L_ERR_DEFAULT: rc = cas__unmarshal_string(&b, &slen, &dflt); break;
      case CAS_L_ERR_ARGCNT:
        if ((rc = cas__unmarshal_32int(&b, &cnt))) break;
        // Tested before the array is allocated, so the count read cannot ask for more than
        // CU_ERROR_MAX_ARGS entries.
        if (cnt > CU_ERROR_MAX_ARGS) {
          rc = fail(4, VNHBA_M_ARGS);
          break;
        }
        if (cnt) {
          // Zeroed because the count may exceed the arguments that follow; the unread entries are
          // passed on in that state.
          args = static_cast<cu_error_arg_t*>(calloc(cnt, sizeof *args));
          if (!args) rc = noMem("cas__unmarshal_errblock(2)", uint64_t(cnt) * sizeof *args);
        }
        break;
      case CAS_L_ERR_ARG_INT:
      case CAS_L_ERR_ARG_LONG:
      case CAS_L_ERR_ARG_LONG_LONG:
      case CAS_L_ERR_ARG_DOUBLE:
      case CAS_L_ERR_ARG_CHAR_STR:
      case CAS_L_ERR_ARG_VOID_PTR: {
        // Keeps the index below inside the array, which is null when the count is 0. With a count
        // of 2, the third argument finds `filled` at 2 and is refused.
        if (!(seen & (1u << (CAS_L_ERR_ARGCNT - CAS_L_ERR_ID))) || filled >= cnt) {
          rc = fail(4, VNHBA_M_ARGS);
          break;
        }
        cu_error_arg_t& a = args[filled];
        uint32_t w = 0;
        uint64_t d = 0;
        if (label == CAS_L_ERR_ARG_INT) {
          if (!(rc = cas__unmarshal_32int(&b, &w))) {
            a.cu_arg_type = CU_ERROR_ARG_INT;
            a.cu_arg_value.cu_arg_int = int32_t(w);
          }
        } else if (label == CAS_L_ERR_ARG_LONG) {
          if (!(rc = cas__unmarshal_32int(&b, &w))) {
            a.cu_arg_type = CU_ERROR_ARG_LONG;
            a.cu_arg_value.cu_arg_long = int32_t(w);
          }
        } else if (label == CAS_L_ERR_ARG_LONG_LONG) {
          if (!(rc = cas__unmarshal_64int(&b, &d))) {
            a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
            a.cu_arg_value.cu_arg_long_long = (long long)d;
          }
        } else if (label == CAS_L_ERR_ARG_DOUBLE) {
          if (!(rc = cas__unmarshal_64int(&b, &d))) {
            a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
            // The writer sends 0 in place of the value, so the 8 bytes are read just to get past
            // them.
            a.cu_arg_value.cu_arg_double = 0.0;
          }
        } else if (label == CAS_L_ERR_ARG_CHAR_STR) {
          char* s = nullptr;
          if (!(rc = cas__unmarshal_string(&b, &slen, &s))) {
            a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
            a.cu_arg_value.cu_arg_char_str = s;
          }
        } else {
          if (!(rc = cas__unmarshal_32int(&b, &w))) {
            a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
            // The number is from the writer's address space and must not be dereferenced here.
            a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(uintptr_t(w));
          }
        }
        // Moves on after a complete read, so an argument that failed is not taken for an owned
        // string in the clean-up.
        if (!rc) ++filled;
        break;
      }
      default:
        rc = cas__unmarshal_skip(&b);
        break;
    }
  }
  if (rc == 0) {
    cu_error_t* e = nullptr;
    // Header fields that did not come are passed as 0 or null.
    if (cu_apkg_error_1(&e, int32_t(id), ffdc, cat, int32_t(set), int32_t(num), dflt, args, cnt) != 0)
      rc = libFail(23, "cu_apkg_errpr", -1, "cas__unmarshal_errblock");
    else
      *err = e;
  }
  // The clean-up from here on runs on success too: the texts and the array belong to this routine.
  auto sfree = [](char* s) {
    if (s) cas__safe_free(s, uint32_t(strlen(s)));
  };
  sfree(ffdc);
  sfree(cat);
  sfree(dflt);
  for (uint32_t i = 0; i < filled; ++i)
    if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR) sfree(const_cast<char*>(args[i].cu_arg_value.cu_arg_char_str));
  free(args);
  if (rc) {
    // The caller finds the cursor at the block's length again, as if nothing had been read.
    pos->seek(save);
    *length = 0;
  }
  return rc;
}

int cas__unmarshal_seckey(vn::Reader* pos, uint32_t* length, hba_skey_desc* key) {
  if (!pos) return badArg("cas__unmarshal_seckey", 1);
  if (!length) return badArg("cas__unmarshal_seckey", 2);
  if (!key) return badArg("cas__unmarshal_seckey", 3);
  *key = hba_skey_desc{0, 0, nullptr};
  size_t save = pos->position();
  uint32_t len;
  vn::Reader b;
  if (!pos->u32(len) || !pos->sub(len, b)) {
    pos->seek(save);
    return badData();
  }
  *length = len;
  bool haveType = false, haveValue = false;
  int rc = 0;
  while (rc == 0 && !b.empty()) {
    uint16_t label;
    if ((rc = cas__unmarshal_16label(&b, &label))) break;
    // Labels below the first one of a key cannot belong here and are refused as bad data.
    if (label < CAS_L_SKEY_TYPE) {
      rc = badData();
    } else if (label == CAS_L_SKEY_TYPE) {
      if (haveType) rc = fail(4, VNHBA_M_REPEAT);
      else if (!(rc = cas__unmarshal_32int(&b, &key->type))) haveType = true;
    } else if (label == CAS_L_SKEY_VALUE) {
      uint32_t n = 0;
      if (haveValue) rc = fail(4, VNHBA_M_REPEAT);
      else if (!(rc = cas__unmarshal_bytestream(&b, &n, &key->value))) {
        // Set together with the value, so the wipe below covers exactly the bytes that were read.
        key->length = int32_t(n);
        haveValue = true;
      }
    } else {
      rc = cas__unmarshal_skip(&b);
    }
  }
  if (rc) {
    // Releases a value that was read before the error came. Without one the pointer is still null
    // from the reset at the top, and the call does nothing.
    cas__safe_free(key->value, uint32_t(key->length));
    *key = hba_skey_desc{0, 0, nullptr};
    *length = 0;
    pos->seek(save);
  }
  return rc;
}

void cas__release_hostidlist(hba_hostidlist_desc* list, int freeList) {
  if (!list) return;
  // The length of a text includes its terminator when it comes from cas__unmarshal_hostidlist().
  // Entries without a text are null and passed over.
  for (uint32_t i = 0; list->ids && i < list->count; ++i) cas__safe_free(list->ids[i].text, list->ids[i].length);
  if (list->ids) cas__safe_free(list->ids, uint32_t(list->count * sizeof *list->ids));
  // Leaves an empty list behind, so releasing it a second time finds nothing to free.
  list->ids = nullptr;
  list->count = 0;
  // For a list descriptor that itself came from malloc(); pass 0 for one on the stack or inside
  // another structure.
  if (freeList) free(list);
}

int cas__unmarshal_hostidlist(vn::Reader* pos, hba_hostidlist_desc* list) {
  // Reports code 4 where badArg() would give 23, so the two are not interchangeable for callers
  // that look at the result.
  if (!pos) return cu_set_error_1(4, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, VNHBA_M_BADARG,
                                  vnhba_msg_text(VNHBA_M_BADARG), "cas__unmarshal_hostidlist", 1, 0);
  if (!list) return cu_set_error_1(4, nullptr, VNHBA_MSG_CAT, VNHBA_MSG_SET, VNHBA_M_BADARG,
                                   vnhba_msg_text(VNHBA_M_BADARG), "cas__unmarshal_hostidlist", 2, 0);
  // Emptied first because the error path releases the list, which would otherwise free whatever
  // the caller's fields held.
  list->count = 0;
  list->ids = nullptr;
  size_t save = pos->position();
  bool haveCount = false;
  uint32_t typed = 0;  // entries whose type was read
  int rc = 0;
  // The fields are read straight from the caller's reader. The end label is the one way out with
  // success; running out of bytes fails in the label read.
  for (;;) {
    uint16_t label;
    if ((rc = cas__unmarshal_16label(pos, &label))) break;
    if (label == CAS_L_IDL_END) break;
    if (label < CAS_L_IDL_COUNT) {
      rc = badData();
    } else if (label == CAS_L_IDL_COUNT) {
      uint32_t n = 0;
      if (haveCount) {
        rc = fail(4, VNHBA_M_REPEAT);
      } else if (!(rc = cas__unmarshal_32int(pos, &n))) {
        haveCount = true;
        // Every entry takes at least a type and an empty text field.
        if (uint64_t(n) * 16 > pos->remaining()) {
          rc = badData();
        } else if (n) {
          // Zeroed entries have a null text, which both the test for a repeated text and the
          // release after an error depend on. The count is set once the array exists, so the two
          // agree. With 100 bytes left, 6 entries pass the test above and 7 do not, as 7 * 16 is
          // 112.
          list->ids = static_cast<hba_hostid_desc*>(calloc(n, sizeof *list->ids));
          if (!list->ids) rc = noMem("cas__unmarshal_hostidlist", uint64_t(n) * sizeof *list->ids);
          else list->count = n;
        }
      }
    } else if (label == CAS_L_IDL_TYPE) {
      uint32_t t = 0;
      // Also catches a type that comes before the count, since the count is still 0 then.
      if (typed >= list->count) rc = fail(23, VNHBA_M_BADDATA);
      else if (!(rc = cas__unmarshal_32int(pos, &t))) list->ids[typed++].type = t;
    } else if (label == CAS_L_IDL_TEXT) {
      // A text belongs to the entry whose type came last, and comes once.
      if (typed == 0 || list->ids[typed - 1].text) {
        rc = fail(23, VNHBA_M_BADDATA);
      } else {
        hba_hostid_desc& h = list->ids[typed - 1];
        uint32_t n = 0;
        if (!(rc = cas__unmarshal_string(pos, &n, &h.text))) h.length = n;
      }
    } else {
      rc = cas__unmarshal_skip(pos);
    }
    if (rc) break;
  }
  if (rc) {
    // Frees the texts read so far and the array, but not the list itself, which is the caller's.
    cas__release_hostidlist(list, 0);
    pos->seek(save);
  }
  return rc;
}

}  // extern "C"
