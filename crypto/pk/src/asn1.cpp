// The ASN.1 format-string engine: scanning DER/BER against a format string into an element
// array, formatting DER backwards from the end of a buffer, the size query and the structure
// rendering.
#include <cstdio>
#include <cstring>
#include <string>

#include "asn1_internal.h"
#include "pk_internal.h"

namespace zolt::asn1 {

// Takes the first byte as the whole tag. For 30 82 01 00 the count is 2, the length 0x0100 = 256
// and the header size 4. Callers must still compare len with the space left after content.
bool read_header(const uint8_t* p, const uint8_t* end, Header* h) {
  // Every length is checked for overflow before it is compared with the data bounds.
  if (p >= end || end - p < 2) return false;
  h->tag = p[0];
  uint8_t lb = p[1];
  const uint8_t* c = p + 2;
  h->indefinite = false;
  if (lb < 0x80) {
    h->len = lb;
  } else if (lb == 0x80) {
    h->indefinite = true;
    h->len = 0;
  } else {
    size_t cnt = lb & 0x7f;
    // The length bytes themselves must lie inside the data before the loop reads them.
    if ((size_t)(end - c) < cnt) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < cnt; i++) {
      v = (v << 8) | c[i];
      // Testing after every byte keeps v below 2^31 before the next shift, so even a long run of
      // length bytes cannot overflow it. Leading zero bytes are accepted.
      if (v > 0x7fffffffull) return false;
    }
    c += cnt;
    h->len = (int32_t)v;
  }
  h->content = c;
  h->hdr = (int32_t)(c - p);
  return true;
}

}  // namespace zolt::asn1

namespace {

using zolt::asn1::Header;
using zolt::asn1::read_header;

// Indexed by -code - 1, so code -7 selects entry 6. The order must follow the numbers passed to
// Scan::fail.
const char kDiagTexts[10][33] = {
    "Unexpected end of format string",  "Extra data beyond format string",
    "Invalid tag definition character", "Tag index \"[...]\" not closed",
    "Catch-all tag not last in format", "Tag/len field ends beyond buffer",
    "Data does not match expected tag", "Grouping parenthesis mismatch",
    "Unexpected indefinite encoding",   "Value field ends beyond buffer",
};

// Splits the scan codes into faults of the format string, listed here, and faults of the data,
// which take the default branch.
int32_t diag_error(int32_t code) {
  switch (code) {
    case -1:
    case -3:
    case -4:
    case -5:
    case -8:
      return ZOLT_ERR_ASN1_FORMAT;
    default:
      return ZOLT_ERR_ASN1_DATA;
  }
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Carries the element array and the details of the failure through the nested scan levels. code
// stays 0 unless fail was called, and the public functions use that to tell a scan failure from a
// size error.
struct Scan {
  Zolt_asn1elem* el;
  int32_t code = 0;
  const char* fpos = nullptr;
  const uint8_t* dpos = nullptr;
  int32_t expected = -1;

  int32_t fail(int32_t c, const char* f, const uint8_t* d, int32_t tag = -1) {
    code = c;
    fpos = f;
    dpos = d;
    expected = tag;
    return c;
  }
};

// Walks an indefinite-length content from `p` (just after the 0x80) with depth 1. With a
// destination the contents of the nested definite elements are joined there; returns the
// joined size (destination) or the span walked including the final end-of-contents octets.
int32_t scan_indefinite(uint8_t* dest, const uint8_t** pos, const uint8_t* end) {
  const uint8_t* p = *pos;
  const uint8_t* start = p;
  int32_t depth = 1;
  int32_t joined = 0;
  while (depth > 0) {
    if (end - p < 2) return ZOLT_ERR_ASN1_DATA;
    if (p[0] == 0 && p[1] == 0) {
      depth--;
      p += 2;
      continue;
    }
    Header h;
    if (!read_header(p, end, &h)) return ZOLT_ERR_ASN1_DATA;
    if (h.indefinite) {
      depth++;
      p = h.content;
      continue;
    }
    if ((size_t)(end - h.content) < (size_t)h.len) return ZOLT_ERR_ASN1_DATA;
    if (dest) {
      // The destination is the start of the same content, so source and target can overlap. The
      // joined bytes never get ahead of the read position, because each piece had a header in
      // front of it.
      std::memmove(dest + joined, h.content, (size_t)h.len);
      joined += h.len;
    }
    p = h.content + h.len;
  }
  *pos = p;
  return dest ? joined : (int32_t)(p - start);
}

// Skips a group "( ... )" starting at f (which points at '('); null on NUL.
const char* skip_group(const char* f) {
  int depth = 0;
  for (;; f++) {
    if (*f == 0) return nullptr;
    if (*f == '(') depth++;
    if (*f == ')' && --depth == 0) return f + 1;
  }
}

// Matches one nesting level, with closing set to 0 at the top and to ')' inside a group. f and P
// advance together, and each group calls this function again with end set to the end of its own
// content, so an inner item cannot read into its siblings.
int32_t scan_level(Scan& s, char closing, const char** fp, const uint8_t** dp, const uint8_t* end) {
  const char* f = *fp;
  const uint8_t* P = *dp;
  for (;;) {
    while (*f == ' ') f++;
    if (*f == 0 || *f == ')') {
      if (*f != closing) return s.fail(-1, f, P);
      // The data of a level must be used up exactly when its format ends. Only a trailing '*' lets
      // a level accept more bytes.
      if (P != end) return s.fail(-2, f, P);
      *fp = *f ? f + 1 : f;
      *dp = P;
      return 0;
    }
    const char* elem_start = f;
    bool catch_all = false, any = false;
    int32_t tagbyte = -1;
    if (*f == '*') {
      catch_all = true;
      f++;
    } else if (*f == 'X') {
      any = true;
      f++;
    } else {
      int hi = hexval(f[0]), lo = hi < 0 ? -1 : hexval(f[1]);
      if (hi < 0 || lo < 0) return s.fail(-3, hi < 0 ? f : f + 1, P);
      tagbyte = hi * 16 + lo;
      f += 2;
    }
    // Any modifier, index or group makes the item a whole element. A bare hex pair stands for one
    // literal byte, so "02 01 00" matches exactly those three bytes.
    bool optional = false, indef_ok = false, skip = false, whole = false;
    for (;; f++) {
      if (*f == '?')
        optional = true;
      else if (*f == '@')
        indef_ok = true;
      else if (*f == ':')
        skip = true;
      else
        break;
      whole = true;
    }
    // Items without an index write here, so the code below needs no test for a missing slot.
    Zolt_asn1elem scratch{};
    Zolt_asn1elem* slot = &scratch;
    bool has_index = false, plus = false;
    if (*f == '[') {
      f++;
      int64_t idx = 0;
      while (*f >= '0' && *f <= '9') {
        idx = idx * 10 + (*f - '0');
        // The index is capped at 65535 but the array size is unknown here, so the caller's array
        // must cover the highest index in the format.
        if (idx > 0xffff) return s.fail(-4, f, P);
        f++;
      }
      // '&' has meaning only for formatting and is accepted without effect here.
      for (;; f++) {
        if (*f == '+')
          plus = true;
        else if (*f != '&')
          break;
      }
      if (*f != ']') return s.fail(-4, f, P);
      f++;
      has_index = true;
      slot = &s.el[idx];
      whole = true;
    }
    (void)skip;
    // Takes the rest of this level, which may be empty, so nothing but the closing mark may follow
    // it. The slot's tag is left untouched.
    if (catch_all) {
      const char* g = f;
      while (*g == ' ') g++;
      if (*g != closing) return s.fail(-5, g, P);
      if (has_index) {
        slot->value = P;
        slot->len = (int32_t)(end - P);
      }
      P = end;
      continue;
    }
    bool group = *f == '(';
    if (group) whole = true;
    bool absent = false;
    if (P >= end) {
      if (!optional) return s.fail(-6, elem_start, P);
      absent = true;
    } else if (!any && *P != tagbyte) {
      if (!optional) return s.fail(-7, elem_start, P, tagbyte);
      absent = true;
    }
    if (absent) {
      slot->tag = -1;
      slot->len = -1;
      slot->value = nullptr;
      if (group) {
        // The group is stepped over without scanning, so slots indexed inside it keep what the
        // caller had in them. Clear the array beforehand if those values are tested later.
        f = skip_group(f);
        if (!f) return s.fail(-8, elem_start, P);
      }
      continue;
    }
    if (!whole) {  // raw byte
      P++;
      continue;
    }
    Header h;
    if (!read_header(P, end, &h)) return s.fail(-6, elem_start, P);
    const uint8_t* hdr = P;
    if (h.indefinite) {
      if (!indef_ok) return s.fail(-9, elem_start, P);
      const uint8_t* c = h.content;
      if (!group) {
        const uint8_t* q = c;
        int32_t span = scan_indefinite(nullptr, &q, end);
        if (span < 0) return s.fail(-10, elem_start, P);
        slot->tag = h.tag;
        if (plus) {
          slot->value = hdr;
          slot->len = (int32_t)(q - hdr);
        } else {
          slot->value = c;
          // The span includes the two end-of-contents bytes, which do not belong to the content.
          slot->len = span - 2;
        }
        P = q;
      } else {
        const uint8_t* q = c;
        // Joining rewrites the caller's buffer from c onward. q has already moved past the
        // original encoding, so scanning resumes at the right place even though the content became
        // shorter.
        int32_t joined = scan_indefinite(const_cast<uint8_t*>(c), &q, end);
        if (joined < 0) return s.fail(-10, elem_start, P);
        slot->tag = h.tag;
        slot->value = c;
        slot->len = joined;
        const char* gf = f + 1;
        const uint8_t* gp = c;
        int32_t r = scan_level(s, ')', &gf, &gp, c + joined);
        if (r) return r;
        f = gf;
        P = q;
      }
      continue;
    }
    if ((size_t)(end - h.content) < (size_t)h.len) return s.fail(-10, elem_start, P);
    slot->tag = h.tag;
    if (plus) {
      slot->value = hdr;
      slot->len = h.hdr + h.len;
    } else {
      slot->value = h.content;
      slot->len = h.len;
    }
    // The group is matched against the content of this element only, after its own slot is filled,
    // so "30[0](02[1])" captures both the outer and the inner element.
    if (group) {
      const char* gf = f + 1;
      const uint8_t* gp = h.content;
      int32_t r = scan_level(s, ')', &gf, &gp, h.content + h.len);
      if (r) return r;
      f = gf;
    }
    P = h.content + h.len;
  }
}

int32_t scan_common(const char* format, const uint8_t* data, int32_t length, Zolt_asn1elem* elems,
                    Scan& s) {
  // A negative length asks for the size to be taken from the outer header. That fails for the
  // indefinite form, and the error is passed on with s.code still 0.
  if (length < 0) {
    int32_t total = Zolt_asn1_size(data);
    if (total < 0) return total;
    length = total;
  }
  const char* f = format;
  const uint8_t* p = data;
  int32_t r = scan_level(s, 0, &f, &p, data + length);
  if (r) {
    // On failure element 0 is reused as the error report, which overwrites any capture it held.
    // Its tag is set only for a mismatch, to the tag that was expected.
    elems[0].len = s.code;
    elems[0].value = s.dpos;
    elems[0].pfmt = s.fpos;
    if (s.code == -7) elems[0].tag = s.expected;
    return r;
  }
  return (int32_t)(p - data);
}

// Dropping writes for a null buffer or a negative position lets the same pass measure a size or
// run past a short buffer while pos keeps counting.
void put(uint8_t* out, int32_t pos, uint8_t b) {
  if (out && pos >= 0) out[pos] = b;
}

// Formats the level fmt[lo..i] from right to left; returns the new position or an error.
int32_t format_level(const char* fmt, int32_t i, int32_t lo, uint8_t* out, int32_t pos,
                     Zolt_asn1elem* elems) {
  while (i >= lo) {
    while (i >= lo && fmt[i] == ' ') i--;
    if (i < lo) break;
    int32_t g_lo = -1, g_hi = -1;
    if (fmt[i] == ')') {
      int depth = 0, j = i;
      for (; j >= lo; j--) {
        if (fmt[j] == ')') depth++;
        if (fmt[j] == '(' && --depth == 0) break;
      }
      if (j < lo) return ZOLT_ERR_ASN1_FORMAT;
      g_lo = j + 1;
      g_hi = i - 1;
      i = j - 1;
    }
    bool has_index = false, plus = false, amp = false;
    int32_t idx = 0;
    if (i >= lo && fmt[i] == ']') {
      i--;
      while (i >= lo && (fmt[i] == '+' || fmt[i] == '&')) {
        if (fmt[i] == '+') plus = true;
        if (fmt[i] == '&') amp = true;
        i--;
      }
      // The digits are met from right to left, so each has ten times the weight of the one before:
      // "12" gives 2 + 1·10. At most five digits pass.
      int32_t mul = 1;
      while (i >= lo && fmt[i] >= '0' && fmt[i] <= '9') {
        if (mul > 10000) return ZOLT_ERR_ASN1_FORMAT;
        idx += (fmt[i] - '0') * mul;
        mul *= 10;
        i--;
      }
      if (i < lo || fmt[i] != '[') return ZOLT_ERR_ASN1_FORMAT;
      i--;
      has_index = true;
    }
    bool optional = false, indef = false, colon = false;
    while (i >= lo && (fmt[i] == '?' || fmt[i] == '@' || fmt[i] == ':')) {
      if (fmt[i] == '?') optional = true;
      if (fmt[i] == '@') indef = true;
      if (fmt[i] == ':') colon = true;
      i--;
    }
    if (i < lo) return ZOLT_ERR_ASN1_FORMAT;
    bool catch_all = false, any = false;
    int32_t tagbyte = 0;
    if (fmt[i] == '*' || fmt[i] == 'X') {
      catch_all = fmt[i] == '*';
      any = fmt[i] == 'X';
      if (!has_index) return ZOLT_ERR_ASN1_FORMAT;
      i--;
    } else {
      if (i - 1 < lo) return ZOLT_ERR_ASN1_FORMAT;
      int hi = hexval(fmt[i - 1]), lo4 = hexval(fmt[i]);
      if (hi < 0 || lo4 < 0) return ZOLT_ERR_ASN1_FORMAT;
      tagbyte = hi * 16 + lo4;
      i -= 2;
    }
    // A scan leaves a null value for an absent optional element, so an array filled by a scan
    // leaves out the same element when formatted.
    if (optional && (!has_index || !elems[idx].value)) continue;
    const int32_t start = pos;
    if (g_lo >= 0) {
      pos = format_level(fmt, g_hi, g_lo, out, pos, elems);
      if (ZOLT_IS_ERROR(pos)) return pos;
    } else if (!has_index) {
      bool raw = !optional && !indef;  // plain, or ':' alone
      (void)colon;
      if (raw) put(out, --pos, (uint8_t)tagbyte);
      continue;
    } else {
      Zolt_asn1elem* e = &elems[idx];
      // The callback writes only the content unless '+' is also given, because the tag and length
      // are added below. An element without a callback is left out entirely.
      if (amp) {
        if (!e->func) continue;
        pos = e->func(out, pos, e);
        if (ZOLT_IS_ERROR(pos)) return pos;
      } else {
        if (!e->value) continue;
        if (plus) {
          // The value is a complete element here, so its length comes from its own header and
          // replaces whatever len held.
          int32_t sz = Zolt_asn1_size(e->value);
          if (sz < 0) return ZOLT_ERR_ASN1_FORMAT;
          e->len = sz;
        }
        int32_t n = e->len < 0 ? 0 : e->len;
        int32_t to = pos - n;
        // Skips the copy when the value already sits at its final place in the output buffer.
        // Otherwise bytes move from the last to the first, which keeps a source intact that
        // overlaps below the target.
        if (out && !(to >= 0 && out + to == e->value)) {
          for (int32_t k = n - 1; k >= 0; k--) put(out, to + k, e->value[k]);
        }
        pos = to;
      }
    }
    // A '+' value brings its own header and '*' inserts bare content, so neither gets one. For 'X'
    // the tag comes from the element.
    if (!plus && !catch_all) {
      int32_t tag = any ? elems[idx].tag : tagbyte;
      pos = asn1_prependTag(out, pos, start - pos, tag);
    }
  }
  return pos;
}

// Counts characters even without a buffer, so a first pass can measure the text.
struct Text {
  char* out;
  size_t n = 0;
  void add(const char* s) {
    for (; *s; s++, n++)
      if (out) out[n] = *s;
  }
};

// Renders elements of [p, end); returns 0, 1 when an end-of-contents pair closed the
// enclosing indefinite element, or the data error.
int32_t expand(const uint8_t*& p, const uint8_t* end, bool in_indef, Text& t, uint32_t flags,
               int32_t depth = 0) {
  char buf[32];
  if (depth > 64) return ZOLT_ERR_ASN1_DATA;  // deeper than any structure of the library
  while (p < end) {
    if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
      if (in_indef) {
        p += 2;
        return 1;
      }
      t.add("00!");
      return ZOLT_ERR_ASN1_DATA;
    }
    snprintf(buf, sizeof buf, "%02x", p[0]);
    t.add(buf);
    Header h;
    if (!read_header(p, end, &h) ||
        (!h.indefinite && (size_t)(end - h.content) < (size_t)h.len)) {
      t.add("!");
      return ZOLT_ERR_ASN1_DATA;
    }
    bool constructed = h.tag & 0x20;
    if (h.indefinite) {
      t.add("#");
      // Only a constructed element can be indefinite, since its end is found by walking the nested
      // elements.
      if (!constructed) {
        t.add("!");
        return ZOLT_ERR_ASN1_DATA;
      }
      t.add("(");
      p = h.content;
      int32_t r = expand(p, end, true, t, flags, depth + 1);
      if (r < 0) return r;
      // A result of 0 means the data ran out before the end-of-contents pair that must close this
      // element.
      if (r != 1) {
        t.add("!");
        return ZOLT_ERR_ASN1_DATA;
      }
      t.add(")");
      continue;
    }
    const uint8_t* c = h.content;
    const uint8_t* ce = c + h.len;
    if (constructed) {
      t.add("(");
      const uint8_t* q = c;
      int32_t r = expand(q, ce, false, t, flags, depth + 1);
      if (r < 0) return r;
      t.add(")");
    } else {
      t.add("[");
      if (flags & 1) {
        snprintf(buf, sizeof buf, "%d", h.len);  // at most 10 digits
        t.add(buf);
      }
      t.add("]");
    }
    p = ce;
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t Zolt_asn1_scan(const char* format, const uint8_t* data, int32_t length,
                       Zolt_asn1elem* elems) {
  if (!format || !data || !elems) return ZOLT_ERR_DATA;
  Scan s{elems};
  int32_t r = scan_common(format, data, length, elems, s);
  // Errors from the size query carry no scan code and are returned as they are.
  return r < 0 && s.code ? diag_error(s.code) : r;
}

int32_t Zolt_asn1_scan_diags(const char* format, const uint8_t* data, int32_t length,
                             Zolt_asn1elem* elems, const char** fpos, const uint8_t** dpos,
                             const char** message) {
  if (!format || !data || !elems) return ZOLT_ERR_DATA;
  Scan s{elems};
  int32_t r = scan_common(format, data, length, elems, s);
  if (r < 0 && s.code) {
    if (fpos) *fpos = s.fpos;
    if (dpos) *dpos = s.dpos;
    if (message) *message = kDiagTexts[-s.code - 1];
    return s.code;
  }
  return r;
}

int32_t Zolt_asn1_format(const char* format, uint8_t* out, int32_t outlen, Zolt_asn1elem* elems) {
  if (!format || outlen < 0) return ZOLT_ERR_DATA;
  // A zero length makes the call a pure size query, even when a buffer is passed.
  if (outlen == 0) out = nullptr;
  return format_level(format, (int32_t)std::strlen(format) - 1, 0, out, outlen, elems);
}

int32_t Zolt_asn1_size(const uint8_t* encoding) {
  if (!encoding) return ZOLT_ERR_DATA;
  // No bound is applied: the header alone decides.
  uint8_t lb = encoding[1];
  if (lb == 0x80) return ZOLT_ERR_INDEFINITE;
  if (lb < 0x80) return 2 + lb;
  int32_t cnt = lb & 0x7f;
  if (cnt > 4) return ZOLT_ERR_ASN1_DATA;
  uint64_t v = 0;
  for (int32_t i = 0; i < cnt; i++) v = (v << 8) | encoding[2 + i];
  // The sum is checked in 64 bits, header included, because four length bytes can hold values
  // beyond the int32_t range. 30 82 01 00 gives 256 + 2 + 2 = 260.
  if (v + 2 + (uint64_t)cnt > 0x7fffffffull) return ZOLT_ERR_ASN1_DATA;
  return (int32_t)(v + 2 + (uint64_t)cnt);
}

int32_t Zolt_asn1_structure(const uint8_t* encoding, int32_t length, char* text,
                            int32_t* textSize, uint32_t flags) {
  if (!encoding || length < 0) return ZOLT_ERR_DATA;
  Text t{text};
  const uint8_t* p = encoding;
  int32_t r = expand(p, encoding + length, false, t, flags);
  if (text) text[t.n] = 0;
  int32_t size = (int32_t)t.n + 1;
  // The size is reported even when rendering failed, and then covers the text up to the '!' mark.
  if (textSize) *textSize = size;
  if (r < 0 || r == 1) return ZOLT_ERR_ASN1_DATA;
  return size;
}

}  // extern "C"
