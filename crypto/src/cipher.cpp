// Cipher objects: stream data through a bulk function with block buffering and optional
// PKCS#7 padding.
#include "internal.h"

extern "C" {

// Feeds input of any length to a bulk function that accepts only whole blocks. Init learns the
// block length from a zero-length bulk call, reset picks mode and IV, update passes on whole
// blocks and keeps the remainder in buf, and finish adds or checks the padding. The chaining value
// lives in icv, which each bulk call receives, so successive updates form one message. A block
// length of zero makes update and finish fail.
int32_t Zolt_cipherInit(Zolt_Cipher_t* c, void* keySchedule, Zolt_BulkFn bulk) {
  c->mode = ZOLT_CIPHER_PKCS7;
  c->bufFilled = 0;
  int32_t bs = bulk ? bulk(keySchedule, 0, nullptr, nullptr, nullptr, 0) : ZOLT_ERR_ARGUMENT;
  c->key = keySchedule;
  c->cipher = bulk;
  // A schedule that does not belong to the bulk function leaves the record unusable: every
  // later call reports the bulk function's error instead of working on a bogus block length.
  c->blockSize = bs > 0 && bs <= 32 ? (uint32_t)bs : 0;
  std::memset(c->icv, 0, sizeof c->icv);
  return bs < 0 ? bs : 0;
}

int32_t Zolt_cipherReset(Zolt_Cipher_t* c, uint32_t mode, const uint8_t* iv) {
  c->mode = mode;
  c->bufFilled = 0;
  zolt::wipe(c->buf, sizeof c->buf);
  // With a null iv the old chaining value stays, so the next message chains on from the previous
  // one.
  if (iv && c->blockSize) std::memcpy(c->icv, iv, c->blockSize);
  return 0;
}

static bool decrypting(const Zolt_Cipher_t* c) { return c->mode & ZOLT_CIPHER_DECRYPT; }
static bool padding(const Zolt_Cipher_t* c) {
  return (c->mode & ZOLT_CIPHER_PAD_MASK) == ZOLT_CIPHER_PKCS7;
}

int32_t Zolt_cipherUpdate(Zolt_Cipher_t* c, const void* input, int32_t length, uint8_t* output) {
  const uint32_t bs = c->blockSize;
  if (!bs) return ZOLT_ERR_ARGUMENT;
  if (length < 0 || (length > 0 && !input)) return ZOLT_ERR_ARGUMENT;
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint32_t n = (uint32_t)length;
  const int32_t mode = decrypting(c) ? 1 : 0;
  int32_t written = 0;
  if (c->bufFilled > 0 && c->bufFilled < bs) {
    uint32_t take = bs - c->bufFilled;
    if (n < take) {
      std::memcpy(c->buf + c->bufFilled, in, n);
      c->bufFilled += n;
      return 0;
    }
    std::memcpy(c->buf + c->bufFilled, in, take);
    c->bufFilled = bs;
    in += take;
    n -= take;
  }
  uint32_t r = n % bs, w = n - r;
  if (decrypting(c) && padding(c)) {
    if (n == 0) return 0;  // a full buffer waits for the finish
    // The last block may be the padding, so it is held back: 32 bytes with a block length of 16
    // give w = 16 and r = 16.
    if (r == 0) {
      w -= bs;
      r = bs;
    }
  }
  // The held block precedes the new input in the stream, so it must go out first, and before buf
  // is refilled below.
  if (c->bufFilled == bs) {
    int32_t e = c->cipher(c->key, mode, c->icv, c->buf, output, (int32_t)bs);
    if (e < 0) return e;
    written += (int32_t)bs;
    c->bufFilled = 0;
  }
  if (w) {
    int32_t e = c->cipher(c->key, mode, c->icv, in, output + written, (int32_t)w);
    if (e < 0) return e;
    written += (int32_t)w;
  }
  if (r) std::memcpy(c->buf, in + w, r);  // in may be null when nothing is left
  c->bufFilled = r;
  return written;
}

int32_t Zolt_cipherFinish(Zolt_Cipher_t* c, uint8_t* output) {
  const uint32_t bs = c->blockSize;
  if (!bs) return ZOLT_ERR_ARGUMENT;
  if (!padding(c)) return c->bufFilled == 0 ? 0 : ZOLT_ERR_LENGTH;
  if (!decrypting(c)) {
    // Update never leaves a full buffer when encrypting, so p is at least 1: 5 bytes of 8 get
    // three bytes of value 3, and an empty buffer gets a whole block of padding.
    uint8_t p = (uint8_t)(bs - c->bufFilled);
    std::memset(c->buf + c->bufFilled, p, p);
    int32_t e = c->cipher(c->key, 0, c->icv, c->buf, output, (int32_t)bs);
    c->bufFilled = 0;
    zolt::wipe(c->buf, sizeof c->buf);
    return e < 0 ? e : (int32_t)bs;
  }
  if (c->bufFilled != bs) return ZOLT_ERR_LENGTH;
  int32_t e = c->cipher(c->key, 1, c->icv, c->buf, c->buf, (int32_t)bs);
  if (e < 0) return e;
  uint32_t p = c->buf[bs - 1];
  int32_t r = ZOLT_ERR_DATA;
  if (p >= 1 && p <= bs) {
    uint8_t bad = 0;
    // Differences are collected over all p padding bytes, and output is written only if there were
    // none.
    for (uint32_t i = bs - p; i < bs; i++) bad |= (uint8_t)(c->buf[i] ^ p);
    if (!bad) {
      std::memcpy(output, c->buf, bs - p);
      r = (int32_t)(bs - p);
    }
  }
  c->bufFilled = 0;
  zolt::wipe(c->buf, sizeof c->buf);
  return r;
}

void Zolt_cipherDispose(Zolt_Cipher_t* c) {
  if (!c) return;
  // The record owns the schedule given to init and releases it here.
  Zolt_dispose(&c->key);
  zolt::wipe(c->buf, sizeof c->buf);
  zolt::wipe(c->icv, sizeof c->icv);
  c->bufFilled = 0;
}

}  // extern "C"
