// DER utilities beside the format-string engine: lengths, small integers, INTEGER and OID
// content callbacks, OID text, times, attribute search, element counting, and conversion of
// indefinite-length BER to DER and back.
#include <cstdio>
#include <cstring>

#include "asn1_internal.h"
#include "pk_internal.h"

namespace {

using zolt::asn1::Header;
using zolt::asn1::read_header;

// Deeper nesting than any structure of the library is refused rather than recursed into.
constexpr int32_t kMaxDepth = 64;

// Encoders that build backwards call this with a null out to measure: nothing is stored, but the
// caller's position still moves.
void put(uint8_t* out, int32_t pos, uint8_t b) {
  if (out && pos >= 0) out[pos] = b;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(int y, int m) {
  static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

int32_t ndef2def_at(const uint8_t* in, int32_t length, uint8_t* out, int32_t* outSize, bool inside,
                    int32_t* count, int32_t depth);

// Steps to the next element of a content in [*p, end): 1 with its header and the region its
// content may use (an indefinite content runs to the end); 0 at an end-of-contents pair, which
// only an indefinite content (`inside`) may hold, with *p moved past it; an error otherwise.
int32_t next_element(const uint8_t** p, const uint8_t* end, bool inside, Header* h, int32_t* region) {
  // Two octets are the least an element or an end-of-contents pair can take, and both are read
  // just below.
  if (end - *p < 2) return ZOLT_ERR_ASN1_DATA;
  if ((*p)[0] == 0 && (*p)[1] == 0) {
    if (!inside) return ZOLT_ERR_ASN1_DATA;
    *p += 2;
    return 0;
  }
  if (!read_header(*p, end, h)) return ZOLT_ERR_ASN1_DATA;
  // A definite length must fit in what is left; an indefinite one has no length to check, so its
  // region is the whole remainder. *p stays on the element, and the caller advances it once it
  // knows how much content was consumed.
  if (!h->indefinite && (size_t)(end - h->content) < (size_t)h->len) return ZOLT_ERR_ASN1_DATA;
  *region = h->indefinite ? (int32_t)(end - h->content) : h->len;
  return 1;
}

// Universal string types. DER writes them primitive only, so a constructed BER form is joined
// into one string: its segments carry the bytes that signatures and digests cover.
bool is_string_type(uint8_t tag) {
  switch (tag & 0x1F) {
    case 0x03: case 0x04: case 0x0C: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
    case 0x17: case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1E:
      // The switch ignores the constructed bit and the class, so the class is checked here: 0x24
      // counts as an OCTET STRING, while the context tag 0xA4 does not.
      return (tag & 0xC0) == 0;
    default:
      return false;
  }
}

// A join in progress: the bytes joined so far and, for a BIT STRING, the unused-bits octet of
// the last segment (only the final segment may leave bits unused).
struct Joined {
  int32_t size = 0;
  uint8_t unused = 0;
};

// Joins the segments of the constructed string of type `base` (its tag without 0x20) found in
// [in, in + length) into out (null: measure), after a leading unused-bits octet for a BIT
// STRING. Returns the input consumed, including the end-of-contents pair when `inside`.
int32_t join_segments(const uint8_t* in, int32_t length, uint8_t base, bool inside, uint8_t* out,
                      Joined* j, int32_t depth) {
  if (depth > kMaxDepth) return ZOLT_ERR_ASN1_DATA;
  const bool bits = base == 0x03;
  const uint8_t* p = in;
  const uint8_t* end = in + length;
  while (p < end) {
    Header h;
    int32_t region;
    int32_t at = next_element(&p, end, inside, &h, &region);
    if (at <= 0) return at < 0 ? at : (int32_t)(p - in);
    // Segments are OCTET STRINGs (BIT STRINGs for a BIT STRING); some writers repeat the tag.
    const uint8_t seg = h.tag & ~0x20;
    if (seg != base && (bits || seg != 0x04)) return ZOLT_ERR_ASN1_DATA;
    int32_t consumed;
    if (h.tag & 0x20) {
      // A nested constructed segment shares out and j, so its bytes continue where the previous
      // segment stopped.
      consumed = join_segments(h.content, region, base, h.indefinite, out, j, depth + 1);
      if (consumed < 0) return consumed;
      if (!h.indefinite && consumed != region) return ZOLT_ERR_ASN1_DATA;
    } else {
      if (h.indefinite) return ZOLT_ERR_ASN1_DATA;
      const uint8_t* data = h.content;
      int32_t n = h.len;
      if (bits) {
        // A segment of a BIT STRING needs its unused-bits octet, with a value up to 7. A non-zero
        // j->unused means an earlier segment already ended inside a byte, so nothing may follow
        // it.
        if (n < 1 || j->unused || h.content[0] > 7) return ZOLT_ERR_ASN1_DATA;
        j->unused = h.content[0];
        data++, n--;
      }
      // For a BIT STRING the first output byte stays free; the caller fills it once the last
      // segment has given the final unused count.
      if (out) std::memcpy(out + (bits ? 1 : 0) + j->size, data, (size_t)n);
      j->size += n;
      consumed = h.len;
    }
    p = h.content + consumed;
  }
  if (inside) return ZOLT_ERR_ASN1_DATA;
  return (int32_t)(p - in);
}

int32_t write_len(uint8_t* out, int32_t at, int32_t len) {
  // Writes the DER length forwards at `at`; returns the octets used.
  int32_t n = lenbytes(len);
  if (out) {
    if (n == 1) {
      out[at] = (uint8_t)len;
    } else {
      out[at] = (uint8_t)(0x80 | (n - 1));
      // The low byte goes last: length 300 has n = 3 and is written as 82 01 2C.
      for (int32_t i = 0; i < n - 1; i++) out[at + n - 1 - i] = (uint8_t)(len >> (8 * i));
    }
  }
  return n;
}

// Returns the input consumed and reports the output size through outSize; the two differ whenever
// a header changes form. A DER length precedes its content, so each constructed element is
// measured with a null out first and then converted again into place. Content at depth d is thus
// walked about d extra times when writing, which kMaxDepth keeps bounded.
int32_t ndef2def_at(const uint8_t* in, int32_t length, uint8_t* out, int32_t* outSize, bool inside,
                    int32_t* count, int32_t depth) {
  if (!in) return ZOLT_ERR_DATA;
  if (depth > kMaxDepth) return ZOLT_ERR_ASN1_DATA;
  const uint8_t* p = in;
  const uint8_t* end = in + length;
  int32_t size = 0;
  while (p < end) {
    Header h;
    int32_t region;
    int32_t at = next_element(&p, end, inside, &h, &region);
    if (at < 0) return at;
    if (at == 0) {
      // The end-of-contents pair counts as consumed input but adds nothing to the output size.
      if (outSize) *outSize = size;
      return (int32_t)(p - in);
    }
    if (h.indefinite && count) (*count)++;
    int32_t sub = 0, consumed;
    if ((h.tag & 0x20) && is_string_type(h.tag)) {
      const uint8_t base = h.tag & ~0x20;
      Joined j;
      // The measuring pass yields the joined length. For example 24 80 04 02 61 62 04 01 63 00 00
      // joins 2 + 1 bytes and becomes 04 03 61 62 63.
      consumed = join_segments(h.content, region, base, h.indefinite, nullptr, &j, depth + 1);
      if (consumed < 0) return consumed;
      if (!h.indefinite && consumed != region) return ZOLT_ERR_ASN1_DATA;
      sub = (base == 0x03 ? 1 : 0) + j.size;
      if (out) {
        out[size] = base;
        int32_t lb = write_len(out, size + 1, sub);
        // The second pass needs a fresh state, because size is also the write offset and must
        // restart at 0. It walks the same input the measuring pass has just accepted.
        Joined again;
        join_segments(h.content, region, base, h.indefinite, out + size + 1 + lb, &again, depth + 1);
        // Known only after the last segment, this octet fills the slot the join left free. A BIT
        // STRING without segments becomes 03 01 00.
        if (base == 0x03) out[size + 1 + lb] = again.unused;
      }
    } else if (h.tag & 0x20) {
      consumed = ndef2def_at(h.content, region, nullptr, &sub, h.indefinite, count, depth + 1);
      if (consumed < 0) return consumed;
      if (h.indefinite == false && consumed != region) return ZOLT_ERR_ASN1_DATA;
      if (h.indefinite && consumed > region) return ZOLT_ERR_ASN1_DATA;
      if (out) {
        out[size] = h.tag;
        int32_t lb = write_len(out, size + 1, sub);
        int32_t sub2 = 0;
        // count is null here because the measuring call has already counted the indefinite
        // elements inside; passing it again would count them twice.
        int32_t r = ndef2def_at(h.content, region, out + size + 1 + lb, &sub2, h.indefinite,
                                nullptr, depth + 1);
        if (r < 0) return r;
      }
    } else {
      // Only a constructed element may have an indefinite length, since a primitive one has no
      // inner elements that could lead to an end-of-contents pair.
      if (h.indefinite) return ZOLT_ERR_ASN1_DATA;
      consumed = h.len;
      sub = h.len;
      if (out) {
        out[size] = h.tag;
        int32_t lb = write_len(out, size + 1, sub);
        std::memcpy(out + size + 1 + lb, h.content, (size_t)h.len);
      }
    }
    // The cast makes the sum 64-bit, so a total beyond 2^31 - 1 is refused before the int32_t
    // addition below could overflow.
    if ((int64_t)size + 1 + lenbytes(sub) + sub > 0x7fffffff) return ZOLT_ERR_ASN1_DATA;
    size += 1 + lenbytes(sub) + sub;
    p = h.content + consumed;
  }
  if (inside) return ZOLT_ERR_ASN1_DATA;  // the end-of-contents pair is missing
  if (outSize) *outSize = size;
  return (int32_t)(p - in);
}

// One pass is enough in this direction, as an indefinite header holds no length to be known
// beforehand. *outSize is both the write position and the running total, shared by all levels of
// the recursion. Example: 30 03 02 01 05 becomes 30 80 02 01 05 00 00.
int32_t def2ndef_at(const uint8_t* in, int32_t length, uint8_t* out, int32_t* outSize,
                    bool inside, int32_t depth) {
  if (!in || !outSize) return ZOLT_ERR_DATA;
  if (depth > kMaxDepth) return ZOLT_ERR_ASN1_DATA;
  const uint8_t* p = in;
  const uint8_t* end = in + length;
  while (p < end) {
    Header h;
    int32_t region;
    int32_t at = next_element(&p, end, inside, &h, &region);
    // A pair in the input closes an element that was already indefinite; the calling level writes
    // its own pair, so it is not copied here.
    if (at <= 0) return at < 0 ? at : (int32_t)(p - in);
    if (h.tag & 0x20) {
      if (out) out[*outSize] = h.tag, out[*outSize + 1] = 0x80;
      *outSize += 2;
      int32_t consumed = def2ndef_at(h.content, region, out, outSize, h.indefinite, depth + 1);
      if (consumed < 0) return consumed;
      if (!h.indefinite && consumed != region) return ZOLT_ERR_ASN1_DATA;
      if (out) out[*outSize] = 0, out[*outSize + 1] = 0;
      *outSize += 2;
      p = h.content + consumed;
    } else {
      if (h.indefinite) return ZOLT_ERR_ASN1_DATA;
      int32_t total = h.hdr + h.len;
      // Primitive elements are copied with their header as it stands, so their length octets keep
      // the form they had.
      if (out) std::memcpy(out + *outSize, p, (size_t)total);
      *outSize += total;
      p += total;
    }
  }
  if (inside) return ZOLT_ERR_ASN1_DATA;
  return (int32_t)(p - in);
}

// Reads `n` digits at s into v; false on a non-digit.
bool digits(const uint8_t* s, int n, int* v) {
  *v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    *v = *v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

extern "C" {

// Reads the length after a one-byte tag at *pos and moves *pos to the content, also when the
// length is indefinite; on a data error *pos is left alone. A null end turns off the bounds
// checks, so the caller must then know that the element is complete. For 30 82 01 2C the result is
// 300 and *pos advances by 4.
int32_t asn1_rdLen(const uint8_t** pos, const uint8_t* end) {
  const uint8_t* p = *pos;
  if (end && end - p < 2) return ZOLT_ERR_ASN1_DATA;
  uint8_t lb = p[1];
  p += 2;
  if (lb == 0x80) {
    *pos = p;
    return ZOLT_ERR_INDEFINITE;
  }
  uint64_t len = lb;
  if (lb > 0x80) {
    int32_t cnt = lb & 0x7f;
    if (cnt > 4 || (end && end - p < cnt)) return ZOLT_ERR_ASN1_DATA;
    len = 0;
    for (int32_t i = 0; i < cnt; i++) len = (len << 8) | p[i];
    p += cnt;
    // Four length octets can hold up to 2^32 - 1, but the result is an int32_t whose negative
    // values are errors.
    if (len > 0x7fffffffull) return ZOLT_ERR_ASN1_DATA;
  }
  if (end && (uint64_t)(end - p) < len) return ZOLT_ERR_ASN1_DATA;
  *pos = p;
  return (int32_t)len;
}

// Counts the elements of one level only: each content is skipped, not entered. An empty or null
// range gives 0, while a malformed, truncated or indefinite element gives -1.
int32_t asn1_cntElements(const uint8_t* start, const uint8_t* end) {
  if (!start || !end || start >= end) return 0;
  int32_t n = 0;
  const uint8_t* p = start;
  while (p < end) {
    Header h;
    if (!read_header(p, end, &h) || h.indefinite) return -1;
    if ((size_t)(end - h.content) < (size_t)h.len) return -1;
    p = h.content + h.len;
    n++;
  }
  return n;
}

// Strips leading zero bytes from the item itself, so the caller's data and len change, and returns
// the 32-bit words the number needs, 0 for zero.
int32_t asn1_ckInt(Zolt_item* item) {
  while (item->len > 0 && item->data[0] == 0) {
    item->data++;
    item->len--;
  }
  if (item->len <= 0) return 0;
  // The loop has left a non-zero top byte, which __builtin_clz requires. For 01 00 00 00 00 the
  // builtin gives 31, so bits = 40 - 7 = 33 and the result is 2 words.
  int32_t bits = 8 * item->len - (__builtin_clz((uint32_t)item->data[0]) - 24);
  return (bits + 31) / 32;
}

// The result is not an ordering: -1 means the contents differ, 0 that only the tags differ, and 1
// that both match. der must use a one-byte length, as der[1] is taken as the length itself.
int32_t asn1_cmp(const Zolt_asn1elem* elem, const uint8_t* der) {
  if (elem->len != der[1] || !elem->value || std::memcmp(elem->value, der + 2, der[1]) != 0)
    return -1;
  return elem->tag == der[0] ? 1 : 0;
}

int32_t asn1_rdInt(const uint8_t* der) {
  int32_t len = der[1];
  if (len == 0) return 0;
  // Starting from all ones carries the sign into the upper bytes: 02 01 80 gives -128 and 02 02 00
  // 80 gives 128. Beyond four content bytes only the low 32 bits remain.
  uint32_t v = (der[2] & 0x80) ? 0xffffffffu : 0;
  for (int32_t i = 0; i < len; i++) v = (v << 8) | der[2 + i];
  return (int32_t)v;
}

uint32_t asn1_oidcrc(const uint8_t* der) {
  uint32_t h = 0;
  // The arithmetic wraps modulo 2^32 and covers the content without tag and length. Content 2A 03
  // gives 42, then 61 * 42 + 0 + 3 = 2565.
  for (int32_t i = 0; i < der[1]; i++) h = 61 * h + (h >> 16) + der[2 + i];
  return h;
}

// Returns the length of the whole text without its terminator, even when text is null or too
// small, so a result of size or more tells the caller that the copy was cut.
int32_t asn1_oid2str(const uint8_t* der, char* text, int32_t size) {
  char full[512];
  size_t n = 0;
  const uint8_t* c = der + 2;
  int32_t len = der[1];
  uint64_t v = 0;
  bool first = true;
  auto emit = [&](const char* s) {
    for (; *s; s++, n++)
      if (n < sizeof full) full[n] = *s;
  };
  char buf[48];
  for (int32_t i = 0; i < len; i++) {
    // Each byte adds seven bits, and a set top bit means that the arc continues in the next byte.
    v = (v << 7) | (c[i] & 0x7f);
    if (c[i] & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * a + b, where a is at most 2 and only under 2 may b
      // exceed 39. So 42 reads as 1.2 and 120 as 2.40.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      snprintf(buf, sizeof buf, "%llu.%llu", (unsigned long long)a, (unsigned long long)(v - 40 * a));
      first = false;
    } else {
      snprintf(buf, sizeof buf, ".%llu", (unsigned long long)v);
    }
    emit(buf);
    v = 0;
  }
  if (text && size > 0) {
    size_t k = n < sizeof full ? n : sizeof full;
    // One byte is kept for the terminator, which full itself does not carry.
    if (k > (size_t)size - 1) k = (size_t)size - 1;
    std::memcpy(text, full, k);
    text[k] = 0;
  }
  return (int32_t)n;
}

// Works backwards: pos is the index where the content begins, and the result is the index of the
// new tag. Callers write content first and wrap it afterwards, when its length is known.
int32_t asn1_prependTag(uint8_t* out, int32_t pos, int32_t length, int32_t tag) {
  // An error passed in as pos comes back unchanged, so calls can be chained and checked once.
  if (ZOLT_IS_ERROR(pos)) return pos;
  if (length < 128) {
    put(out, --pos, (uint8_t)length);
  } else {
    int32_t cnt = 0;
    // The low byte is stored first at the highest index, which reads forwards as big-endian:
    // length 300 puts 2C, then 01, then the count octet 82 before them.
    for (uint32_t l = (uint32_t)length; l; l >>= 8) put(out, --pos, (uint8_t)l), cnt++;
    put(out, --pos, (uint8_t)(0x80 | cnt));
  }
  put(out, --pos, (uint8_t)tag);
  return pos;
}

int32_t asn1_encodeIntFromBytes(uint8_t* out, int32_t pos, Zolt_asn1elem* elem) {
  const uint8_t* v = elem->value;
  int32_t n = elem->len;
  while (n > 0 && v && *v == 0) v++, n--;
  if (!v) n = 0;
  for (int32_t i = n - 1; i >= 0; i--) put(out, --pos, v[i]);
  // DER integers are signed, so a set top bit needs a zero byte in front: 80 becomes 00 80. Zero
  // still needs one content byte. n is tested first because v may be null.
  if (n == 0 || (v[0] & 0x80)) put(out, --pos, 0);
  return pos;
}

// Here value points to 32-bit words, least significant first, and len counts words, unlike the
// byte form above.
int32_t asn1_encodeInt(uint8_t* out, int32_t pos, Zolt_asn1elem* elem) {
  const uint32_t* a = reinterpret_cast<const uint32_t*>(elem->value);
  int32_t words = a ? elem->len : 0;
  int32_t n = bn_byteLen(a, words);
  // This answer can be one byte more than the encoding takes, because the top bit is not looked
  // at. It also covers a buffer with too little room before pos, in which case nothing is written.
  if (pos - n < 0 || !out) return pos - n - 1;  // size query: count the spare zero byte
  for (int32_t i = 0; i < n; i++) out[--pos] = (uint8_t)(a[i / 4] >> (8 * (i % 4)));
  if (n == 0 || (out[pos] & 0x80)) put(out, --pos, 0);
  return pos;
}

int32_t Zolt_asn1_encodeOID(uint8_t* out, int32_t pos, Zolt_asn1elem* elem) {
  const char* s = reinterpret_cast<const char*>(elem->value);
  if (!s) return pos;
  uint64_t arcs[128];
  int32_t count = 0;
  while (*s && count < 128) {
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (uint64_t)(*s++ - '0');
    arcs[count++] = v;
    if (*s != '.') break;
    s++;
  }
  if (count == 0) return pos;
  uint64_t sub[128];
  int32_t ns = 0;
  // The first two arcs share one number: "1.2.840" gives 42 and 840, encoded as 2A 86 48.
  sub[ns++] = count >= 2 ? 40 * arcs[0] + arcs[1] : 40 * arcs[0];
  for (int32_t i = 2; i < count; i++) sub[ns++] = arcs[i];
  for (int32_t i = ns - 1; i >= 0; i--) {
    uint64_t v = sub[i];
    // Going backwards, the last group of seven bits comes first and has its top bit clear to end
    // the number; the higher groups before it carry 0x80.
    put(out, --pos, (uint8_t)(v & 0x7f));
    for (v >>= 7; v; v >>= 7) put(out, --pos, (uint8_t)(0x80 | (v & 0x7f)));
  }
  return pos;
}

int32_t asn1_parseTime(const uint8_t* der, Zolt_time* time) {
  if (!der || !time) return ZOLT_ERR_DATA;
  // Tags 0x17 and 0x18 are UTCTime and GeneralizedTime. The longest accepted form has 14 digits, a
  // point with three digits and a five-character offset, 23 in all.
  if ((der[0] != 0x17 && der[0] != 0x18) || der[1] < 10 || der[1] > 23) return ZOLT_ERR_ASN1_DATA;
  const uint8_t* s = der + 2;
  int32_t len = der[1];
  int32_t nd = 0;
  while (nd < len && s[nd] >= '0' && s[nd] <= '9') nd++;
  int year, mon, day, hour, min, sec = 0, ms = 0;
  const uint8_t* p = s;
  // The number of leading digits, not the tag, selects the layout: 10 or 12 mean a two-digit year,
  // without or with seconds, and 14 a four-digit year.
  if (nd == 10 || nd == 12) {
    int yy;
    digits(p, 2, &yy);
    // Two-digit years span 1950 to 2049: 50 becomes 1950 and 49 becomes 2049.
    year = yy >= 50 ? 1900 + yy : 2000 + yy;
    p += 2;
  } else if (nd == 14) {
    digits(p, 4, &year);
    p += 4;
  } else {
    return ZOLT_ERR_ASN1_DATA;
  }
  digits(p, 2, &mon);
  digits(p + 2, 2, &day);
  digits(p + 4, 2, &hour);
  digits(p + 6, 2, &min);
  p += 8;
  if (nd != 10) digits(p, 2, &sec), p += 2;
  const uint8_t* e = s + len;
  if (p < e && (*p == '.' || *p == ',') && nd != 10) {
    p++;
    int k = 0;
    while (p < e && *p >= '0' && *p <= '9' && k < 3) ms = ms * 10 + (*p++ - '0'), k++;
    if (k == 0) return ZOLT_ERR_ASN1_DATA;
    // Scales a short fraction to milliseconds, so ".5" becomes 500. A fourth fraction digit is
    // left unread and ends in the p != e error below.
    for (; k < 3; k++) ms *= 10;
  }
  int off_h = 0, off_m = 0, sign = 0;
  if (p < e) {
    if (*p == 'Z') {
      p++;
    } else if (*p == '+' || *p == '-') {
      sign = *p == '+' ? 1 : -1;
      p++;
      int rest = (int)(e - p);
      if (rest == 4) {
        if (!digits(p, 2, &off_h) || !digits(p + 2, 2, &off_m)) return ZOLT_ERR_ASN1_DATA;
      } else if (rest == 2) {
        if (!digits(p, 2, &off_h)) return ZOLT_ERR_ASN1_DATA;
      } else {
        return ZOLT_ERR_ASN1_DATA;
      }
      p = e;
    }
  }
  if (p != e) return ZOLT_ERR_ASN1_DATA;
  // The text gives local time, so the offset is subtracted to reach UTC. For 20240301003000+0100
  // the hour becomes -1, then 23, and the day 0; the month steps back to February and the day
  // becomes 29.
  if (sign && (off_h || off_m)) {
    min -= sign * off_m;
    hour -= sign * off_h;
    while (min < 0) min += 60, hour--;
    while (min > 59) min -= 60, hour++;
    while (hour < 0) hour += 24, day--;
    while (hour > 23) hour -= 24, day++;
    // month_days indexes a table by month, so the month must be in range before the day is
    // carried.
    if (mon < 1 || mon > 12) return ZOLT_ERR_LENGTH;
    if (day < 1) {
      mon--;
      if (mon < 1) mon = 12, year--;
      day += month_days(year, mon);
    } else if (day > month_days(year, mon)) {
      day -= month_days(year, mon);
      mon++;
    }
    if (mon > 12) mon = 1, year++;
  }
  *time = {(uint16_t)year, (uint16_t)mon, (uint16_t)day, (uint16_t)hour,
           (uint16_t)min,  (uint16_t)sec, (uint16_t)ms};
  return 0;
}

int32_t asn1_normalizeTime(const uint8_t* der, char text[15]) {
  Zolt_time t;
  int32_t r = asn1_parseTime(der, &t);
  if (r < 0) return r;
  // Fourteen digits and the terminator fill text exactly; the remainders keep each field within
  // its width. Milliseconds are dropped, and since the offset has been applied, two results
  // compare as strings in time order.
  snprintf(text, 15, "%04u%02u%02u%02u%02u%02u", t.year % 10000u, t.month % 100u, t.day % 100u,
           t.hour % 100u, t.minute % 100u, t.second % 100u);
  return 0;
}

// A negative index returns the whole attribute, otherwise the value at that zero-based position.
// -1 means the attribute exists but has too few values, and -2 that no attribute has this OID.
int32_t Zolt_asn1_findAttribute(const uint8_t* attrs, const uint8_t* oid, int32_t index,
                                const uint8_t** out) {
  if (!attrs || !oid || !out) return ZOLT_ERR_DATA;
  const uint8_t* p = attrs;
  int32_t len = asn1_rdLen(&p, nullptr);
  if (len < 0) return len;
  const uint8_t* end = p + len;
  int32_t oidlen = Zolt_asn1_size(oid);
  if (oidlen < 0) return oidlen;
  while (p < end) {
    Zolt_asn1elem el[3] = {};
    int32_t r = Zolt_asn1_scan("30(06[0+]31(*[1]))*[2]", p, (int32_t)(end - p), el);
    if (r < 0) return r;
    // The third scan result marks where the next attribute starts, which also gives the size of
    // the current one.
    const uint8_t* next = el[2].value;
    if (el[0].len == oidlen && std::memcmp(el[0].value, oid, (size_t)oidlen) == 0) {
      if (index < 0) {
        *out = p;
        return (int32_t)(next - p);
      }
      const uint8_t* v = el[1].value;
      const uint8_t* vend = v + el[1].len;
      for (int32_t i = 0; v < vend; i++) {
        Zolt_asn1elem ve[1] = {};
        r = Zolt_asn1_scan("X[0+]*", v, (int32_t)(vend - v), ve);
        if (r < 0) return r;
        if (i == index) {
          *out = ve[0].value;
          return ve[0].len;
        }
        v = ve[0].value + ve[0].len;
      }
      // The search ends at the first attribute with a matching OID; a later one with the same OID
      // is not consulted.
      return -1;
    }
    p = next;
  }
  return -2;
}

int32_t tagRegion(const uint8_t* elem, int32_t remaining, const uint8_t** content) {
  if (!elem || remaining < 2) return ZOLT_ERR_ASN1_DATA;
  Header h;
  if (!read_header(elem, elem + remaining, &h)) return ZOLT_ERR_ASN1_DATA;
  if (h.indefinite) {
    if (content) *content = elem + 2;
    // For an indefinite element this is only an upper bound: it spans everything after the two
    // header bytes, including the end-of-contents pair and whatever follows it.
    return remaining - 2;
  }
  if ((size_t)(elem + remaining - h.content) < (size_t)h.len) return ZOLT_ERR_ASN1_DATA;
  if (content) *content = h.content;
  return h.len;
}

// Gives the size of the DER length field: 1 up to 127, 2 for 128 (81 80) and 3 for 300. The
// converters use it to place content before writing it, so it must agree with write_len.
int32_t lenbytes(int32_t length) {
  if (length < 128) return 1;
  int32_t n = 1;
  for (uint32_t l = (uint32_t)length; l; l >>= 8) n++;
  return n;
}

// The returned length includes the two zero bytes. This is a byte scan, not a walk over elements,
// so the field must not hold an earlier 00 00 of its own.
int32_t ndefFieldLen(const uint8_t* buf, int32_t length) {
  if (!buf || length < 2) return ZOLT_ERR_DATA;
  for (int32_t i = 0; i + 1 < length; i++)
    if (buf[i] == 0 && buf[i + 1] == 0) return i + 2;
  return ZOLT_ERR_DATA;
}

// The result is the input consumed, not the output size, which goes to *outSize and only on
// success. A non-zero inside means that in starts within an indefinite element, so its
// end-of-contents pair must be present.
int32_t ndef2def(const uint8_t* in, int32_t length, uint8_t* out, int32_t* outSize,
                 int32_t inside, int32_t* indefCount) {
  int32_t size = 0;
  int32_t r = ndef2def_at(in, length, out, &size, inside != 0, indefCount, 0);
  if (r >= 0 && outSize) *outSize = size;
  return r;
}

int32_t def2ndef(const uint8_t* in, int32_t length, uint8_t* out, int32_t* outSize,
                 int32_t inside) {
  // The count is added to what *outSize already holds, which is also where writing starts in out,
  // so a caller that wants output from out[0] sets it to zero first.
  return def2ndef_at(in, length, out, outSize, inside != 0, 0);
}

int32_t Zolt_isIndefiniteEnc(const uint8_t* enc, int32_t length) {
  int32_t count = 0, size = 0;
  int32_t r = ndef2def(enc, length, nullptr, &size, 0, &count);
  if (r < 0) return r;
  return count > 0 ? 1 : 0;
}

int32_t Zolt_definiteSize(const uint8_t* enc, int32_t length) {
  int32_t size = 0;
  int32_t r = ndef2def(enc, length, nullptr, &size, 0, nullptr);
  return r < 0 ? r : size;
}

// The output can be longer than the input: 65536 content bytes need a five-byte definite header,
// against four bytes for the indefinite header and its closing pair. Size out with
// Zolt_definiteSize, and keep it apart from enc, which is read again while out is being written.
int32_t Zolt_expandIndefinite(const uint8_t* enc, int32_t length, uint8_t* out) {
  int32_t size = 0;
  int32_t r = ndef2def(enc, length, out, &size, 0, nullptr);
  return r < 0 ? r : size;
}

}  // extern "C"
