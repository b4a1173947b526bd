// X.500 names as UTF-8 text (RFC 2253 order and separators, this library's attribute names
// and escapes), extraction of one attribute value, UCS-2 to UTF-8, and the labels of the
// objects a token holds.
#include <cstdlib>
#include <vector>

#include "x509_internal.h"

namespace zolt::x509 {
namespace {

// 2.5.4.x names, x below 66.
const char* x254_name(unsigned x) {
  switch (x) {
    case 3: return "CN";
    case 4: return "SN";
    case 5: return "serialNumber";
    case 6: return "C";
    case 7: return "L";
    case 8: return "ST";
    case 9: return "STREET";
    case 10: return "O";
    case 11: return "OU";
    case 12: return "TITLE";
    case 17: return "postalCode";
    case 41: return "name";
    case 42: return "givenName";
    case 43: return "initials";
    case 44: return "generationQualifier";
    case 45: return "x500UniqueIdentifier";
    case 46: return "dnQualifier";
    case 65: return "pseudonym";
    default: return nullptr;
  }
}

void append_hex(TextBuf* b, const uint8_t* p, int32_t n) {
  static const char hex[] = "0123456789ABCDEF";
  for (int32_t i = 0; i < n; i++) {
    append_byte(b, hex[p[i] >> 4]);
    append_byte(b, hex[p[i] & 15]);
  }
}

// Named attribute types outside 2.5.4, by their whole OID.
struct NamedOid {
  uint8_t oid[12];
  const char* name;
};
constexpr NamedOid kNamedTypes[] = {
    {{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, "EMAIL"},
    {{0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01}, "uid"},
    {{0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x03}, "mail"},
    {{0x06, 0x0A, 0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, "dc"},
};

// Type name of a whole OID element of `len` bytes.
void append_type(TextBuf* b, const uint8_t* oid, int32_t len) {
  uint32_t h;
  if (oid_hash(oid, len, &h)) {
    for (const auto& t : kNamedTypes) {
      if (oid_at(oid, len, t.oid)) {
        append_string(b, t.name);
        return;
      }
    }
    if (oid[1] == 3 && oid[2] == 0x55 && oid[3] == 0x04 && oid[4] < 66) {
      if (const char* n = x254_name(oid[4])) {
        append_string(b, n);
        return;
      }
    }
    char text[256];
    int32_t n = asn1_oid2str(oid, text, sizeof text);
    if (n >= 0 && n < (int32_t)sizeof text) {
      append_string(b, text);
      return;
    }
  }
  // Not an OID this library can print as text: its whole encoding in hexadecimal.
  append_byte(b, '#');
  append_hex(b, oid, len);
}

bool one_byte_string(int tag) {
  return tag == 0x13 || tag == 0x14 || tag == 0x15 || tag == 0x16 || tag == 0x1A || tag == 0x1B;
}

// The characters of a string value; false for a type that is not a string.
bool decode_chars(int tag, const uint8_t* p, int32_t n, std::vector<uint32_t>* out) {
  const uint8_t* end = p + n;
  if (tag == 0x0C) {
    while (p < end) {
      uint32_t c;
      p += utf8_next(p, end, &c);
      out->push_back(c);
    }
  } else if (tag == 0x1E) {
    for (int32_t i = 0; i + 1 < n; i += 2) out->push_back((uint32_t)(p[i] << 8 | p[i + 1]));
  } else if (one_byte_string(tag)) {
    for (int32_t i = 0; i < n; i++) out->push_back(p[i]);
  } else {
    return false;
  }
  return true;
}

void append_value(TextBuf* b, const uint8_t* v, int32_t len) {
  const uint8_t* content;
  int32_t clen;
  std::vector<uint32_t> chars;
  if (!element(v, v + len, &content, &clen, nullptr) || !decode_chars(v[0], content, clen, &chars)) {
    append_byte(b, '#');
    append_hex(b, v, len);
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < chars.size(); i++) {
    uint32_t c = chars[i];
    if (c < 0x20) {
      append_byte(b, '\\');
      append_byte(b, hex[c >> 4]);
      append_byte(b, hex[c & 15]);
      continue;
    }
    if (c == ',' || c == '+' || c == '"' || c == '\\' || c == ';' || (c == '#' && i == 0) ||
        (c == ' ' && (i == 0 || i + 1 == chars.size())))
      append_byte(b, '\\');
    append_utf8char(b, c);
  }
}

int32_t fail_empty(char* out, int32_t outlen, int32_t err) {
  if (out && outlen >= 1) out[0] = 0;
  return err;
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

int32_t Zolt_x500name_utf8(const uint8_t* name, char* out, int32_t outlen) {
  if (!out) outlen = 0;
  if (outlen >= 1) out[0] = 0;
  if (!name) return 0;
  TextBuf b{out, 0, outlen};
  const uint8_t* p = name;
  int32_t len = asn1_rdLen(&p, nullptr);
  if (is_error(len)) return fail_empty(out, outlen, len);
  const uint8_t* end = p + len;
  // Where each RDN starts, so they can be written from the last to the first.
  std::vector<const uint8_t*> rdns;
  std::vector<int32_t> sizes;
  for (const uint8_t* q = p; q < end;) {
    int32_t total;
    if (!element(q, end, nullptr, nullptr, &total)) return append_nul(&b);
    rdns.push_back(q);
    sizes.push_back(total);
    q += total;
  }
  for (size_t i = rdns.size(); i-- > 0;) {
    if (i + 1 != rdns.size()) append_byte(&b, ',');
    Zolt_asn1elem e[3] = {};
    int32_t r = Zolt_asn1_scan("31[0]", rdns[i], sizes[i], e);
    if (is_error(r)) return fail_empty(out, outlen, r);
    const uint8_t* a = e[0].value;
    int32_t left = e[0].len;
    bool first = true;
    while (left > 0) {
      r = Zolt_asn1_scan("30(06[0+]X[1+])*[2]", a, left, e);
      if (is_error(r)) return fail_empty(out, outlen, r);
      if (!first) append_byte(&b, '+');
      first = false;
      append_type(&b, e[0].value, e[0].len);
      append_byte(&b, '=');
      append_value(&b, e[1].value, e[1].len);
      a = e[2].value;
      left = e[2].len;
    }
  }
  return append_nul(&b);
}

int32_t Zolt_x500name_component_utf8(const uint8_t* name, const char* type, int32_t index,
                                     char* out, int32_t outlen) {
  if (!name || !type || !out || index < 0 || outlen < 1) return ZOLT_ERR_ARGUMENT;
  out[0] = 0;
  uint8_t oid[129];
  Zolt_asn1elem t[1] = {};
  t[0].value = reinterpret_cast<const uint8_t*>(type);
  t[0].len = (int32_t)std::strlen(type);
  t[0].func = Zolt_asn1_encodeOID;
  int32_t at = Zolt_asn1_format("06(X[0&+])", oid, sizeof oid, t);
  if (at < 0) return ZOLT_ERR_LENGTH;
  const uint8_t* want = oid + at;
  const int32_t wantLen = (int32_t)sizeof oid - at;

  Zolt_asn1elem e[5] = {};
  int32_t r = Zolt_asn1_scan("30[1]", name, -1, e);
  if (is_error(r)) return r;
  if (e[1].len <= 0) return ZOLT_ERR_NOT_FOUND;
  const uint8_t* end = e[1].value + e[1].len;
  int32_t seen = 0;
  for (const uint8_t* q = e[1].value; q < end;) {
    int32_t total;
    if (!element(q, end, nullptr, nullptr, &total)) return ZOLT_ERR_ASN1_DATA;
    r = Zolt_asn1_scan("31[2]", q, total, e);
    if (is_error(r)) return r;
    q += total;
    const uint8_t* aend = e[2].value + e[2].len;
    for (const uint8_t* a = e[2].value; a < aend;) {
      int32_t atotal;
      if (!element(a, aend, nullptr, nullptr, &atotal)) return ZOLT_ERR_ASN1_DATA;
      r = Zolt_asn1_scan("30(06[3+]X[4])", a, atotal, e);
      if (is_error(r)) return r;
      a += atotal;
      if (e[3].len != wantLen || std::memcmp(e[3].value, want, (size_t)wantLen) != 0) continue;
      if (seen++ != index) continue;
      TextBuf b{out, 0, outlen};
      const uint8_t* v = e[4].value;
      const int32_t n = e[4].len;
      if (e[4].tag == 0x1E) {
        for (int32_t i = 0; i + 1 < n; i += 2) append_utf8char(&b, (uint32_t)(v[i] << 8 | v[i + 1]));
      } else if (e[4].tag == 0x0C) {
        // Already UTF-8: decoded and written back, not encoded a second time.
        for (const uint8_t* c = v; c < v + n;) {
          uint32_t code;
          c += utf8_next(c, v + n, &code);
          append_utf8char(&b, code);
        }
      } else {
        for (int32_t i = 0; i < n; i++) append_utf8char(&b, v[i]);
      }
      return append_nul(&b);
    }
  }
  return ZOLT_ERR_NOT_FOUND;
}

char* wc2utf8(const uint8_t* text, int32_t length) {
  if (!text) return nullptr;
  if (length < 0) {
    length = 0;
    while (text[length] || text[length + 1]) length += 2;
  }
  int32_t chars = length / 2;
  TextBuf b{nullptr, 0, 0};
  for (int32_t i = 0; i < chars; i++) append_utf8char(&b, (uint32_t)(text[2 * i] << 8 | text[2 * i + 1]));
  char* out = static_cast<char*>(std::malloc((size_t)b.pos + 1));
  if (!out) return nullptr;
  b = TextBuf{out, 0, b.pos + 1};
  for (int32_t i = 0; i < chars; i++) append_utf8char(&b, (uint32_t)(text[2 * i] << 8 | text[2 * i + 1]));
  append_nul(&b);
  return out;
}

char* utf8dup(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out) std::memcpy(out, text, n);
  return out;
}

int32_t utf8len(const char* text) {
  if (!text) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  int32_t n = 0;
  while (p[n]) {
    int step = p[n] < 0x80 ? 1 : p[n] < 0xE0 ? 2 : p[n] < 0xF0 ? 3 : 1;
    // A sequence cut short by the NUL ends the text there: never step past the terminator.
    int i = 1;
    while (i < step && p[n + i]) i++;
    n += i;
  }
  return n;
}

int32_t Zolt_setLabel_utf8(void* object, const char* text) {
  char** slot = object ? Zolt__label_address(object) : nullptr;
  if (!slot) return ZOLT_ERR_TYPE;
  char* copy = nullptr;
  if (text) {
    copy = utf8dup(text);
    if (!copy) return ZOLT_ERR_MEMORY;
  }
  std::free(*slot);
  *slot = copy;
  return 0;
}

const char* Zolt_label_utf8(const void* object) {
  char** slot = object ? Zolt__label_address(const_cast<void*>(object)) : nullptr;
  return slot ? *slot : nullptr;
}

void* Zolt_inToken(const void* object) {
  void** slot = object ? token_slot(const_cast<void*>(object)) : nullptr;
  return slot ? *slot : nullptr;
}

}  // extern "C"
