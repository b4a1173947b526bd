// The domain's shared key for one other node: encrypted with that node's public host key (from
// this node's trusted host list unless the caller has it) and signed with this node's private
// key, so that the target takes it only from a node it trusts and nobody else can read it.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "domainrm.h"
#include "vn/mss_rsa.h"
#include "vn/pd_cssk.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_thl.h"

namespace domainrm {

namespace {

[[noreturn]] void fail(int line, const char* call, int rc) {
  throw vorn_rmf::RMOperError("PeerDomainRcp::encryptCSSKForTgt", line, __FILE__, call, rc);
}

void wipe(sec_buffer_desc& b) {
  if (b.value) {
    std::memset(b.value, 0, size_t(b.length > 0 ? b.length : 0));
    std::free(b.value);
  }
  b = {0, nullptr};
}

struct Buffers {
  sec_buffer_desc token{0, nullptr}, parsed{0, nullptr}, plain{0, nullptr}, enc{0, nullptr}, sig{0, nullptr};
  bool tokenFromList = false;
  sec_key_desc key{};
  ~Buffers() {
    if (tokenFromList) sec_release_host_token(&token);
    if (parsed.value) sec_release_parsed_token(&parsed);
    wipe(plain);
    wipe(enc);
    wipe(sig);
    sec_release_typed_key(&key);
  }
};

}  // namespace

// pubKey: the target's public host token (a sec_buffer_desc), or null to read it from the list.
void PeerDomainRcp::encryptCSSKForTgt(const char* targetAddr, const void* signingKey, vn_binary_t*** out,
                                      const void* pubKey) {
  if (!out || !signingKey) fail(__LINE__, "arguments", EINVAL);
  *out = nullptr;
  Buffers b;
  const sec_buffer_desc* token = static_cast<const sec_buffer_desc*>(pubKey);
  if (!token) {
    if (!targetAddr) fail(__LINE__, "sec_read_host_keys target public", EINVAL);
    if (int rc = sec_get_host_token(targetAddr, &b.token)) fail(__LINE__, "sec_read_host_keys target public", rc);
    b.tokenFromList = true;
    token = &b.token;
  }
  int kind = 0, version = 0, method = 0;
  int32_t materialLen = 0;
  if (!token->value || token->length <= SEC_HOSTKEY_HEADER ||
      sec_parse_host_token_header(token->value, size_t(token->length), &kind, &version, &method) != 0 ||
      kind != SEC_HOSTKEY_PUBLIC)
    fail(__LINE__, "sec_read_host_keys target public", 27);
  if (int rc = sec_parse_host_token(token, &materialLen, &b.parsed))
    fail(__LINE__, "sec_read_host_keys target public", rc);
  sec_key_desc pub{method == SEC_HOSTKEY_RSA512 ? SEC_C_KEYTYPE_RSA512_SHA : SEC_C_KEYTYPE_RSA1024_SHA, 0,
                   materialLen, static_cast<unsigned char*>(b.parsed.value) + SEC_HOSTKEY_HEADER, nullptr};

  if (int rc = sec_read_typed_key(csskLiveKeyFile(this).c_str(), -1, &b.key)) fail(__LINE__, "sec_read_typed_key", rc);
  if (int rc = sec_marshal_typed_key(&b.key, &b.plain)) fail(__LINE__, "sec_marshal_typed_key", rc);
  if (int rc = mss_rsa_encrypt_message(&pub, &b.plain, &b.enc)) fail(__LINE__, "sec_encrypt_message", rc);
  auto* signer = const_cast<sec_key_t>(static_cast<const sec_key_desc*>(signingKey));
  if (int rc = sec_sign_message(signer, &b.enc, &b.sig)) fail(__LINE__, "sec_sign_message", rc);

  // One block: the two pointers, then each binary (length word and bytes).
  const size_t encLen = size_t(b.enc.length), sigLen = size_t(b.sig.length);
  const size_t head = 2 * sizeof(vn_binary_t*);
  const size_t size = head + 2 * sizeof(vn_binary_t) + encLen + sigLen + 8;
  auto* block = static_cast<uint8_t*>(std::calloc(1, size));
  if (!block) fail(__LINE__, "makeCSSKEncrBlob malloc", ENOMEM);
  auto** arr = reinterpret_cast<vn_binary_t**>(block);
  auto* first = reinterpret_cast<vn_binary_t*>(block + head);
  first->length = uint32_t(encLen);
  std::memcpy(first->data, b.enc.value, encLen);
  const size_t secondAt = (head + sizeof(vn_binary_t) + encLen + 3) & ~size_t(3);
  auto* second = reinterpret_cast<vn_binary_t*>(block + secondAt);
  second->length = uint32_t(sigLen);
  std::memcpy(second->data, b.sig.value, sigLen);
  arr[0] = first;
  arr[1] = second;
  *out = arr;
}

}  // namespace domainrm
