// Base64 (RFC 4648 alphabet, "=" padding, no line breaks), the RFC 1421 style ASCII armour and
// the bounded text builder that the armour writer and the name rendering share.
#include <cstring>

#include "x509_internal.h"

namespace {

constexpr char B64A[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse alphabet indexed by character minus '+'; 255 outside the alphabet.
struct Inverse {
  uint8_t t[80];
  constexpr Inverse() : t() {
    for (auto& v : t) v = 255;
    for (int i = 0; i < 64; i++) t[B64A[i] - '+'] = (uint8_t)i;
  }
};
constexpr Inverse A64B;

inline int b64_value(unsigned char c) {
  if (c < '+' || c >= '+' + 80) return -1;
  uint8_t v = A64B.t[c - '+'];
  return v == 255 ? -1 : v;
}

int32_t decode_size_estimate(const char* text, int32_t length) {
  if (length < 4) return 0;
  int32_t n = 3 * ((length + 3) / 4);
  if (text[length - 2] == '=') return n - 2;
  if (text[length - 1] == '=') return n - 1;
  return n;
}

// First occurrence of `needle` in the NUL-terminated text from `from`.
const char* find(const char* from, const char* needle) { return std::strstr(from, needle); }

// A line end at p (LF or CR LF): the position after it, or null.
const char* line_end(const char* p) {
  if (*p == '\n') return p + 1;
  if (p[0] == '\r' && p[1] == '\n') return p + 2;
  return nullptr;
}

}  // namespace

extern "C" {

int32_t Zolt_encodeBase64(const void* data, int32_t length, char* out) {
  if (length < 0) length = 0;
  if (!out) return 4 * ((length + 2) / 3);
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t acc = 0;
  int bits = 0;
  int32_t n = 0;
  for (int32_t i = 0; i < length; i++) {
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[n++] = B64A[(acc >> bits) & 63];
    }
  }
  if (bits == 2) {
    out[n++] = B64A[(acc << 4) & 63];
    out[n++] = '=';
    out[n++] = '=';
  } else if (bits == 4) {
    out[n++] = B64A[(acc << 2) & 63];
    out[n++] = '=';
  }
  return n;
}

int32_t Zolt_decodeBase64(const char* text, int32_t length, uint8_t* out) {
  if (!text) return 0;
  if (length < 0) length = (int32_t)std::strlen(text);
  if (!out) return decode_size_estimate(text, length);
  uint32_t acc = 0;
  int bits = 0;
  int32_t n = 0;
  for (int32_t i = 0; i < length; i++) {
    int v = b64_value((unsigned char)text[i]);
    if (v < 0) continue;
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = (uint8_t)(acc >> bits);
    }
  }
  return n;
}

int32_t Zolt_encodeASCIIArmor(const void* data, int32_t length, const char* label, char* out,
                              int32_t outlen) {
  if (length < 0) length = 0;
  if (!label) label = "";
  const int32_t labelLen = (int32_t)std::strlen(label);
  const int32_t b = 4 * ((length + 2) / 3);
  const int32_t k = 2 * ((b + 71) / 72);
  const int32_t total = k + b + 2 * labelLen + 35;
  if (!out || outlen < total) return -total;

  char* p = out;
  std::memcpy(p, "-----BEGIN ", 11), p += 11;
  std::memcpy(p, label, (size_t)labelLen), p += labelLen;
  std::memcpy(p, "-----\r\n", 7), p += 7;
  if (b == 0) {
    // No data: the two label lines are separated by one line end only.
    std::memcpy(p, "-----END ", 9), p += 9;
    std::memcpy(p, label, (size_t)labelLen), p += labelLen;
    std::memcpy(p, "-----\r\n", 8);  // with the NUL
    return total;
  }
  // Trailer first, so that it ends exactly at the total.
  char* trailer = out + total - (labelLen + 19);
  std::memcpy(trailer, "\r\n-----END ", 11);
  std::memcpy(trailer + 11, label, (size_t)labelLen);
  std::memcpy(trailer + 11 + labelLen, "-----\r\n", 8);  // with the NUL
  // Encode at the end of the space before the trailer, then move the text line by line to the
  // front; each line moves towards the start, so nothing unread is overwritten.
  char* enc = trailer - b;
  Zolt_encodeBase64(data, length, enc);
  int32_t done = 0;
  while (done < b) {
    int32_t n = b - done < 72 ? b - done : 72;
    std::memmove(p, enc + done, (size_t)n);
    p += n;
    done += n;
    if (done < b) *p++ = '\r', *p++ = '\n';
  }
  return total;
}

int32_t Zolt_decodeASCIIArmor(const char* text, const char** label, int32_t* labelLength,
                              const char** end, uint8_t* out, int32_t outlen) {
  if (!text) return ZOLT_ERR_ENCODING;
  const char* begin = find(text, "-----BEGIN ");
  if (!begin) return ZOLT_ERR_ENCODING;
  const char* lab = begin + 11;
  const char* q = lab;
  while (*q && *q != '-') {
    if ((unsigned char)*q < 0x20) return ZOLT_ERR_ENCODING;
    q++;
  }
  if (*q != '-') return ZOLT_ERR_ENCODING;
  const int32_t labLen = (int32_t)(q - lab);
  if (std::strncmp(q, "-----", 5) != 0) return ZOLT_ERR_ENCODING;
  const char* bodyStart = line_end(q + 5);
  if (!bodyStart) return ZOLT_ERR_ENCODING;

  const char* endLine = find(bodyStart, "-----END ");
  if (!endLine) return ZOLT_ERR_ENCODING;
  const char* close;
  if (label) {
    const char* el = endLine + 9;
    if (std::strncmp(el, lab, (size_t)labLen) != 0) return ZOLT_ERR_ENCODING;
    if (std::strncmp(el + labLen, "-----", 5) != 0) return ZOLT_ERR_ENCODING;
    close = el + labLen + 5;
  } else {
    const char* c = find(endLine + 9, "-----");
    if (!c) return ZOLT_ERR_ENCODING;
    close = c + 5;
  }
  const char* after = close;
  if (*close) {
    after = line_end(close);
    if (!after) return ZOLT_ERR_ENCODING;
  }

  const int32_t bodyLen = (int32_t)(endLine - bodyStart);
  const int32_t bound = 3 * ((bodyLen + 3) / 4);
  if (label) *label = lab;
  if (labelLength) *labelLength = labLen;
  if (end) *end = after;
  if (outlen < bound) return -bound;
  if (!out) return decode_size_estimate(bodyStart, bodyLen);
  return Zolt_decodeBase64(bodyStart, bodyLen, out);
}

}  // extern "C"

namespace zolt::x509 {

int32_t append_byte(TextBuf* b, int c) {
  if (b->pos >= 0 && b->pos < b->cap) b->buf[b->pos] = (char)c;
  return ++b->pos;
}

int32_t append_string(TextBuf* b, const char* text) {
  while (*text) append_byte(b, (unsigned char)*text++);
  return b->pos;
}

int32_t append_utf8char(TextBuf* b, uint32_t code) {
  uint8_t tmp[3];
  int n;
  if (code < 0x80) {
    return append_byte(b, (int)code);
  } else if (code < 0x800) {
    tmp[0] = (uint8_t)(0xC0 | (code >> 6));
    tmp[1] = (uint8_t)(0x80 | (code & 0x3F));
    n = 2;
  } else if (code <= 0xFFFF) {
    tmp[0] = (uint8_t)(0xE0 | (code >> 12));
    tmp[1] = (uint8_t)(0x80 | ((code >> 6) & 0x3F));
    tmp[2] = (uint8_t)(0x80 | (code & 0x3F));
    n = 3;
  } else {
    return b->pos;  // beyond the basic plane: dropped
  }
  // A multi-byte form is written only whole, so a cut text never ends in half a character.
  if (b->pos >= 0 && b->pos + n <= b->cap) std::memcpy(b->buf + b->pos, tmp, (size_t)n);
  b->pos += n;
  return b->pos;
}

int32_t append_nul(TextBuf* b) {
  if (b->cap >= 1) {
    int32_t at = b->pos < b->cap ? b->pos : b->cap - 1;
    b->buf[at] = 0;
  }
  return b->pos + 1;
}

void buf_reverse(TextBuf* b, int32_t start) {
  int32_t last = (b->pos < b->cap ? b->pos : b->cap) - 1;
  while (start < last) {
    char t = b->buf[start];
    b->buf[start++] = b->buf[last];
    b->buf[last--] = t;
  }
}

}  // namespace zolt::x509
