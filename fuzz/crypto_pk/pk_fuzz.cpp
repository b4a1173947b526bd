// The first byte picks the parser, the rest is its input. Every parser copies nothing it is
// not given and must end with a result code, never a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/mss_rsa.h"
#include "vn/sec_types.h"
#include "vn/zolt_pk.h"

namespace {

// The bracketed numbers are slots of the element array handed to the scanner. The highest is 6,
// within the 16 that the scan case provides. Adding a format means raising the modulo there too.
const char* const kFormats[] = {
    "30(30(A0?:02[0]30:30[1+]30(X[3+]X[4+])30[2+]30[5+]A1?:A2?:A3?[6])30:03[7])",
    "30(06[0+]31(*[1]))*[2]",
    "30(02[4]30(06[0]X[1+])04[2]A0?[3])",
    "30@(02[0]30@[1+]A0?@[2])",
    "24@(*[0])",
    "30(30(06[0]X[1+])03(00*[2]))",
};

// Holds the context and keys that all inputs share. They are made once, because generating keys
// for each input would slow the run, and they live until the process ends.
struct State {
  void* ctx = nullptr;
  void* rsa = nullptr;
  void* dsa = nullptr;
  std::vector<uint8_t> rsa_pub, rsa_prv;
  State() {
    Zolt_getDefaultContext(&ctx);
    const uint8_t e[] = {0x02, 0x03, 0x01, 0x00, 0x01};
    Zolt_rsaKeyGen(&rsa, ctx, 512, e);
    Zolt_dsaKeyGen(&dsa, ctx, nullptr, 512);
    for (int form : {ZOLT_KEY_SPKI, ZOLT_KEY_PKCS8}) {
      auto& out = form == ZOLT_KEY_SPKI ? rsa_pub : rsa_prv;
      out.resize(1024);
      int32_t n = Zolt_exportKey(rsa, form, out.data(), (int32_t)out.size());
      // Trimmed to the exported length, so that the private key handed over as material later
      // carries no padding; an error leaves it empty.
      out.resize(n > 0 ? (size_t)n : 0);
    }
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  State& s = state();
  // The low three bits pick the parser and the upper five its variant. For example 25 gives 25 % 8
  // = 1, key import, and 25 / 8 = 3, so form 1 + 3 = 4.
  const uint8_t sel = data[0];
  // A private, writable copy: indefinite groups are joined in place.
  std::vector<uint8_t> buf(data + 1, data + size);
  const int32_t len = (int32_t)buf.size();
  switch (sel % 8) {
    case 0: {
      Zolt_asn1elem el[16] = {};
      Zolt_asn1_scan(kFormats[(sel / 8) % 6], buf.data(), len, el);
      break;
    }
    case 1: {
      void* k = nullptr;
      if (Zolt_importKey(&k, s.ctx, 1 + (sel / 8) % 8, buf.data(), len) == 0) {
        uint8_t out[4096];
        // An accepted key is exported in every form. The results are ignored, as a form may not
        // suit the kind of key.
        for (int form = 1; form <= 8; form++) Zolt_exportKey(k, form, out, sizeof out);
      }
      Zolt_dispose(&k);
      break;
    }
    case 2: {
      Zolt_material m[8];
      int32_t code = Zolt_key_decodeMaterial(buf.data(), len, m);
      // The decoder is what fills the array, so it is encoded again only after a result that is
      // not negative.
      if (code >= 0) {
        uint8_t out[8192];
        Zolt_key_encodeMaterial(code == 0 ? 4 : code, out, sizeof out, m);
      }
      break;
    }
    case 3: {
      int32_t n = Zolt_definiteSize(buf.data(), len);
      // The limit bounds the allocation an announced size can cause, and the extra byte keeps the
      // buffer non-empty when that size is 0.
      if (n >= 0 && n < (1 << 17)) {
        std::vector<uint8_t> out((size_t)n + 1);
        Zolt_expandIndefinite(buf.data(), len, out.data());
        int32_t ns = 0;
        // The first pass has no output and only counts into ns; the second writes into a buffer of
        // that size, with its own counter starting at 0.
        if (def2ndef(out.data(), n, nullptr, &ns, 0) >= 0) {
          std::vector<uint8_t> back((size_t)ns + 1);
          int32_t fill = 0;
          def2ndef(out.data(), n, back.data(), &fill, 0);
        }
      }
      int32_t ts = 0;
      if (Zolt_asn1_structure(buf.data(), len, nullptr, &ts, 1) != ZOLT_ERR_DATA && ts > 0) {
        std::vector<char> text((size_t)ts);
        Zolt_asn1_structure(buf.data(), len, text.data(), &ts, 1);
      }
      break;
    }
    case 4: {
      uint8_t h[20] = {0};
      // The input serves as the signature over a fixed hash. A refusal is as good as an acceptance
      // here, so the results are not looked at.
      Zolt_dsaVerify(s.dsa, ZOLT_DSA_DER, nullptr, h, 20, buf.data(), len);
      Zolt_rsaVerify(s.rsa, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, h, 20, buf.data(), len);
      uint8_t out[64];
      // A 512-bit modulus makes a ciphertext of 64 bytes, so other lengths are left out. The flags
      // run over 0, 0x20, 0x40 and 0x60: a first byte of 20 gives 20 / 8 = 2 and so 0x40.
      if (len == 64) Zolt_rsaDecrypt(s.rsa, (sel / 8) % 4 * 0x20, nullptr, buf.data(), len, out);
      break;
    }
    case 5: {
      // RSA message ciphertexts, both layouts, with DER material.
      sec_key_desc key = {SEC_C_KEYTYPE_RSA512_SHA, 1, (int32_t)s.rsa_prv.size(), s.rsa_prv.data(), nullptr};
      sec_buffer_desc in = {len, buf.data()}, out = {0, nullptr};
      if (sel & 8)
        mss_rsa_decrypt_message3(&key, &in, &out);
      else
        mss_rsa_decrypt_message(&key, &in, &out);
      // The pointer starts out null, so freeing it is also right when the call failed before
      // allocating.
      std::free(out.value);
      break;
    }
    case 6: {
      // Version-one key material and DER material as typed keys.
      sec_buffer_desc m = {len, buf.data()}, out = {0, nullptr};
      // The first byte exists because inputs shorter than two bytes were turned away at the top.
      if (buf[0] == 0x12)
        sec__generate_pub_spki(&m, &out);
      else
        sec__generate_prv_crpld(&m, &out);
      std::free(out.value);
      break;
    }
    default: {
      const uint8_t* p = buf.data();
      asn1_rdLen(&p, buf.data() + len);
      asn1_cntElements(buf.data(), buf.data() + len);
      // These two take a complete element (their callers have scanned it): give them one.
      const uint8_t* q = buf.data();
      // Reading the length moves the pointer, so this check starts again from the front with its
      // own copy.
      if (asn1_rdLen(&q, buf.data() + len) < 0) break;
      Zolt_time t;
      asn1_parseTime(buf.data(), &t);
      const uint8_t oid[] = {0x06, 0x03, 0x55, 0x04, 0x03};
      const uint8_t* found;
      // The index argument takes the values -1, 0 and 1: first bytes 7, 15 and 23 give them in
      // that order.
      Zolt_asn1_findAttribute(buf.data(), oid, (sel / 8) % 3 - 1, &found);
      break;
    }
  }
  return 0;
}
