// Ciphertexts come from peers: every decryption entry must refuse what is not a ciphertext of
// its layout, never read or write out of bounds, and on success return no more bytes than it
// decrypted. Input: one selector byte, then the key, then the ciphertext.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vn/mss.h"
#include "vn/zolt.h"

namespace {

struct Family {
  uint32_t type;
  int32_t keyLen;
  bool aes;
};
const Family kFamilies[] = {{SEC_C_KEYTYPE_DES_MD5, 8, false},
                            {SEC_C_KEYTYPE_3DES_MD5, 24, false},
                            {SEC_C_KEYTYPE_AES128_MD5, 16, true},
                            {SEC_C_KEYTYPE_AES256_MD5, 32, true}};

void check(int32_t r, const sec_buffer_desc& out, int32_t inLen) {
  if (r == 0) {
    if (out.length < 0 || out.length > inLen) abort();
    // Touch every returned byte so a short buffer shows under the sanitizers.
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < out.length; i++) sink = sink ^ static_cast<uint8_t*>(out.value)[i];
    (void)sink;
  }
  std::free(out.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Family& f = kFamilies[data[0] & 3];
  const int mode = (data[0] >> 2) & 3;
  data++, size--;
  if (size < (size_t)f.keyLen) return 0;
  uint8_t key[32];
  std::memcpy(key, data, (size_t)f.keyLen);
  data += f.keyLen, size -= (size_t)f.keyLen;
  if (size > 1 << 16) size = 1 << 16;
  uint8_t* ct = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  std::memcpy(ct, data, size);
  sec_key_desc k{f.type, 1, f.keyLen, key, nullptr};
  sec_buffer_desc in{(int32_t)size, ct}, out{0, nullptr};
  switch (mode) {
    case 0:
      check((f.aes ? mss_aes_decrypt_message : mss_des_decrypt_message)(&k, &in, &out), out, in.length);
      break;
    case 1:
      check((f.aes ? mss_aes_riv_decrypt_message2 : mss_des_riv_decrypt_message2)(&k, &in, &out), out,
            in.length);
      break;
    default: {
      // A padded cipher stream, fed in two pieces.
      void* sched = nullptr;
      int32_t r = f.aes ? Zolt_aesKey(&sched, nullptr, 0, key, f.keyLen, 16)
                        : Zolt_desKey(&sched, nullptr, 0, key, f.keyLen);
      if (r < 0) abort();
      Zolt_Cipher_t c;
      Zolt_cipherInit(&c, sched, f.aes ? Zolt_aes : Zolt_des);
      uint8_t iv[16] = {0};
      Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | (mode == 2 ? ZOLT_CIPHER_DECRYPT : 0), iv);
      uint8_t* plain = static_cast<uint8_t*>(std::malloc(size + 32));
      const int32_t half = (int32_t)size / 2, pieces[2][2] = {{0, half}, {half, (int32_t)size - half}};
      int32_t n = 0;
      for (const auto& piece : pieces) {
        r = Zolt_cipherUpdate(&c, ct + piece[0], piece[1], plain + n);
        if (r < 0) abort();
        n += r;
      }
      r = Zolt_cipherFinish(&c, plain + n);
      if (r >= 0 && n + r > (int32_t)size + 32) abort();
      if (mode == 2 && r >= 0 && n + r > (int32_t)size) abort();
      std::free(plain);
      Zolt_cipherDispose(&c);
      break;
    }
  }
  std::free(ct);
  return 0;
}
