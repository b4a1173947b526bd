// Security service calls: token framing, method lists, contexts and the mechanism table.
#include "vn/sec.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vn/bytes.h"

struct sec_svc_token_s {
  uint32_t magic;
  std::string service;
};

// One side's state for a dialogue, or an identity rebuilt from a buffer. Contexts come from
// new_ctx and are freed by sec_end_context. mech stays null on the accepting side until the first
// usable token picks it, so code that reads mech has to allow for null.
struct sec_context_s {
  uint32_t magic;
  bool id_only;  // made from an identity buffer
  const sec_mech_ops_t *mech;
  int sock;
  uint32_t kind;
  bool done;
  bool has_identity;
  // The has_ flags carry the meaning, not the strings: an empty string with its flag set is a
  // present but empty name, and with the flag clear there is no name.
  std::string identity, mapped;
  bool has_mapped;
  void *mech_data;
};

namespace {

// Tags stored in the first field of each handle, different per kind, so that a token handed in as
// a context fails the check.
constexpr uint32_t kTokenMagic = 0x53544B4Eu;
constexpr uint32_t kCtxMagic = 0x53435458u;

// "none": no proof, no protection; the client is unauthenticated.
int none_round(sec_context_t, const uint8_t *, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  // This one function serves both sides. The initiator's first round has no input (len 0) and
  // leaves an empty payload, which the acceptor then sees as len 0 too, so both finish in one
  // round. A single payload byte is enough to be refused.
  return len == 0 ? SEC_S_OK : SEC_S_UNAUTHENTICATED;
}
int none_sign(sec_context_t, const struct iovec *, int, sec_buffer_t) { return SEC_S_NOT_SUPPORTED; }
int none_verify(sec_context_t, const struct iovec *, int, const sec_buffer_desc *) {
  return SEC_S_NOT_SUPPORTED;
}
uint32_t none_attributes(sec_context_t) { return 0; }
void none_end(sec_context_t) {}
// The initialiser is positional: none_round fills both the accept and the initiate slot.
const sec_mech_ops_t kNone = {SEC_MECH_NONE, "none", none_round, none_round,
                              none_sign,     none_verify, none_attributes, none_end};

// Guards the list returned by mechs(). The list holds the registered pointers themselves, so an
// ops table must stay alive for as long as a context may use it.
std::mutex g_mech_mu;
// Built on first use with "none" already in it, so registration does not depend on the order of
// static initialisation. Hold g_mech_mu while touching the result.
std::vector<const sec_mech_ops_t *> &mechs() {
  static std::vector<const sec_mech_ops_t *> m{&kNone};
  return m;
}
// The pointer is used after the lock is gone, which works because entries are added but not
// removed. Null means the code is not registered.
const sec_mech_ops_t *find_mech(uint32_t code) {
  std::lock_guard<std::mutex> g(g_mech_mu);
  for (auto *m : mechs())
    if (m->code == code) return m;
  return nullptr;
}
const sec_mech_ops_t *find_mech_name(const std::string &name) {
  std::lock_guard<std::mutex> g(g_mech_mu);
  for (auto *m : mechs())
    if (name == m->name) return m;
  return nullptr;
}

// The enabled mechanisms, in configured order; unknown names are skipped.
std::vector<uint32_t> enabled_mechs() {
  // Read again on each call, so a change to the variable counts from the next call on. Unset and
  // empty both mean "none".
  const char *env = std::getenv("VN_SEC_IMP_MECHS");
  std::string s = env && *env ? env : "none";
  std::vector<uint32_t> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    const sec_mech_ops_t *m = find_mech_name(cur);
    // The name is tried first, then a number if the entry starts with a digit. Base 0 accepts
    // decimal, octal and hex, so "77" and "0x4d" both select code 77.
    if (!m && std::isdigit(static_cast<unsigned char>(cur[0])))
      m = find_mech(static_cast<uint32_t>(std::strtoul(cur.c_str(), nullptr, 0)));
    if (m) out.push_back(m->code);
    cur.clear();
  };
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t') flush();
    else cur.push_back(c);
  }
  // The last entry has no separator after it, so it has to be flushed here or it would be lost.
  flush();
  return out;
}

// Copies the written bytes into malloc memory that the caller frees with sec_release_buffer. An
// empty result still gets one byte, so a null value means that allocation failed.
int give(const vn::Writer &w, sec_buffer_t out) {
  out->length = static_cast<int32_t>(w.size());
  out->value = std::malloc(w.size() ? w.size() : 1);
  if (!out->value) return SEC_S_NOMEM;
  if (w.size()) std::memcpy(out->value, w.data().data(), w.size());
  return SEC_S_OK;
}

// A list is a type byte, version 1, a big-endian 16-bit count and that many 32-bit codes: 81 01 00
// 01 00 00 00 09 yields the single code 9. On false, codes may already hold the entries read so
// far.
bool parse_list(const sec_buffer_desc *b, std::vector<uint32_t> &codes) {
  // The length is signed. Testing it against 4 first rejects negative values before the cast to
  // unsigned.
  if (!b || b->length < 4 || (b->length > 0 && !b->value) ||
      static_cast<uint32_t>(b->length) > SEC_MAX_TOKEN)
    return false;
  vn::Reader r(b->value, static_cast<size_t>(b->length), vn::Order::big);
  uint8_t type, ver;
  uint16_t n;
  if (!r.u8(type) || !r.u8(ver) || !r.u16(n) || type != SEC_LIST_TYPE || ver != 1) return false;
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t c;
    if (!r.u32(c)) return false;
    codes.push_back(c);
  }
  // Bytes left over after the counted codes make the list invalid.
  return r.empty();
}

int make_list(const std::vector<uint32_t> &codes, sec_buffer_t out) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_LIST_TYPE).u8(1).u16(static_cast<uint16_t>(codes.size()));
  for (uint32_t c : codes) w.u32(c);
  return give(w, out);
}

// Token frame: returns the mechanism code and the payload view.
bool parse_token(const sec_buffer_desc *b, uint32_t &code, const uint8_t *&p, size_t &len) {
  // 8 is the size of the frame header: type, version, a 16-bit field and the 32-bit code. A frame
  // of exactly 8 bytes is valid and has an empty payload.
  if (!b || b->length < 8 || !b->value || static_cast<uint32_t>(b->length) > SEC_MAX_TOKEN)
    return false;
  vn::Reader r(b->value, static_cast<size_t>(b->length), vn::Order::big);
  uint8_t type, ver;
  uint16_t zero;
  if (!r.u8(type) || !r.u8(ver) || !r.u16(zero) || !r.u32(code) || type != SEC_TOKEN_TYPE ||
      ver != 1)
    return false;
  // The payload is a view into the caller's buffer, not a copy, so it must not be used after that
  // buffer is released.
  p = static_cast<const uint8_t *>(b->value) + 8;
  len = static_cast<size_t>(b->length) - 8;
  return true;
}

// Takes over payload.value and frees it whether or not the framing succeeds; callers must not free
// it again. A one-byte payload becomes a 9-byte frame.
int frame_token(uint32_t code, sec_buffer_desc &payload, sec_buffer_t out) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_TOKEN_TYPE).u8(1).u16(0).u32(code);
  if (payload.length > 0 && payload.value) w.bytes(payload.value, static_cast<size_t>(payload.length));
  std::free(payload.value);
  payload.value = nullptr;
  return give(w, out);
}

bool valid_ctx(sec_context_t c) { return c && c->magic == kCtxMagic; }

// The braces zero the remaining fields, so a new context starts unfinished, without identity and
// with null mech_data. Null is returned when memory runs out.
sec_context_t new_ctx(const sec_mech_ops_t *mech, int sock, uint32_t kind) {
  auto *c = new (std::nothrow) sec_context_s{};
  if (!c) return nullptr;
  c->magic = kCtxMagic;
  c->mech = mech;
  c->sock = sock;
  c->kind = kind;
  return c;
}

// st is optional throughout. mech_code is left alone here, and the text is cut to fit desc.
void set_status(sec_status_t st, int rc, const char *what) {
  if (!st) return;
  st->maj_stat = static_cast<uint32_t>(rc);
  st->min_stat = 0;
  std::snprintf(st->desc, sizeof st->desc, "%s", what);
}

}  // namespace

extern "C" {

// Only the name, accept and initiate are required. The other functions may be null, as their
// callers test them before use.
int sec_register_mechanism(const sec_mech_ops_t *ops) {
  if (!ops || !ops->name || !ops->accept || !ops->initiate) return SEC_S_BAD_ARG;
  // find_mech takes g_mech_mu itself and std::mutex is not recursive, so this call must stay ahead
  // of the guard below.
  if (find_mech(ops->code)) return SEC_S_BAD_ARG;
  std::lock_guard<std::mutex> g(g_mech_mu);
  mechs().push_back(ops);
  return SEC_S_OK;
}

void *sec_ctx_mech_data(sec_context_t ctx) { return valid_ctx(ctx) ? ctx->mech_data : nullptr; }
void sec_ctx_set_mech_data(sec_context_t ctx, void *data) {
  if (valid_ctx(ctx)) ctx->mech_data = data;
}
// Meant to be called by a mechanism during accept. Both strings are copied, and a null mapped
// records that there is no mapped name. The SEC_S_OK result can be returned directly as the accept
// result.
int sec_ctx_set_identity(sec_context_t ctx, const char *identity, const char *mapped) {
  if (!valid_ctx(ctx) || !identity) return SEC_S_BAD_ARG;
  ctx->has_identity = true;
  ctx->identity = identity;
  ctx->has_mapped = mapped != nullptr;
  ctx->mapped = mapped ? mapped : "";
  return SEC_S_OK;
}
// -1 stands for a bad handle and is also what an identity context holds, since it has no socket.
int sec_ctx_socket(sec_context_t ctx, uint32_t *kind) {
  if (!valid_ctx(ctx)) return -1;
  if (kind) *kind = ctx->kind;
  return ctx->sock;
}

int sec_start(sec_status_t st, uint32_t, sec_token_t *token) {
  if (!token) return SEC_S_BAD_ARG;
  auto *t = new (std::nothrow) sec_svc_token_s{kTokenMagic, {}};
  if (!t) return SEC_S_NOMEM;
  *token = t;
  set_status(st, 0, "");
  return SEC_S_OK;
}

int sec_login_as_service(sec_status_t st, const char *service, sec_token_t token) {
  if (!token || token->magic != kTokenMagic || !service || !*service) return SEC_S_BAD_ARG;
  token->service = service;
  set_status(st, 0, "");
  return SEC_S_OK;
}

// Checks the handle and reports success; the token itself is not changed.
int sec_renew_identity(sec_status_t st, int, sec_token_t token) {
  if (!token || token->magic != kTokenMagic) return SEC_S_BAD_ARG;
  set_status(st, 0, "");
  return SEC_S_OK;
}

// Keeps the client's order and drops repeats: an offer of 77, 0, 77 with both enabled gives 77, 0.
// The order matters because sec_initiate_sec_context takes the first code it knows.
int sec_reconcile_auth_methods(const sec_buffer_desc *client_methods, sec_buffer_t reconciled) {
  if (!reconciled) return SEC_S_BAD_ARG;
  std::vector<uint32_t> codes, common;
  if (!parse_list(client_methods, codes)) return SEC_S_BAD_ARG;
  std::vector<uint32_t> mine = enabled_mechs();
  for (uint32_t c : codes) {
    bool on = false;
    for (uint32_t m : mine) on = on || m == c;
    bool dup = false;
    for (uint32_t d : common) dup = dup || d == c;
    if (on && !dup) common.push_back(c);
  }
  if (common.empty()) return SEC_S_NO_COMMON_METHOD;
  return make_list(common, reconciled);
}

int sec_setup_socket(sec_token_t token, int sock, uint32_t kind, uint32_t, sec_context_t *ctx) {
  if (!token || token->magic != kTokenMagic || !ctx || sock < 0 ||
      (kind != SEC_SOCK_UNIX && kind != SEC_SOCK_TCP))
    return SEC_S_BAD_ARG;
  *ctx = new_ctx(nullptr, sock, kind);
  return *ctx ? SEC_S_OK : SEC_S_NOMEM;
}

// The accepting half of one round. SEC_S_CONTINUE means send out to the client and call again with
// its next token; SEC_S_OK also fills out, and the client should process that reply too.
int sec_receive_sec_context(sec_status_t st, sec_token_t token, const sec_buffer_desc *client_token,
                            sec_context_t *ctx, sec_buffer_t out) {
  if (!token || !ctx || !valid_ctx(*ctx) || !out || (*ctx)->id_only) return SEC_S_BAD_ARG;
  out->length = 0;
  out->value = nullptr;
  uint32_t code;
  const uint8_t *p;
  size_t len;
  if (!parse_token(client_token, code, p, len)) {
    set_status(st, SEC_S_UNAUTHENTICATED, "malformed token");
    return SEC_S_UNAUTHENTICATED;
  }
  sec_context_t c = *ctx;
  const sec_mech_ops_t *m = find_mech(code);
  bool enabled = false;
  for (uint32_t e : enabled_mechs()) enabled = enabled || e == code;
  // Besides unknown or disabled codes, this refuses a change of mechanism in mid-dialogue and any
  // token after completion. After a first round with code 77, a token with code 0 fails here.
  if (!m || !enabled || (c->mech && c->mech != m) || c->done) {
    set_status(st, SEC_S_UNAUTHENTICATED, "mechanism not usable");
    return SEC_S_UNAUTHENTICATED;
  }
  c->mech = m;
  // Owned by this function until frame_token takes it over; a refusal by the mechanism has to free
  // it here instead.
  sec_buffer_desc payload{0, nullptr};
  int rc = m->accept(c, p, len, &payload);
  if (rc == SEC_S_OK) c->done = true;
  if (rc == SEC_S_OK || rc == SEC_S_CONTINUE) {
    int frc = frame_token(code, payload, out);
    if (frc) return frc;
  } else {
    std::free(payload.value);
  }
  set_status(st, rc, rc ? "refused" : "");
  if (st) st->mech_code = code;
  return rc;
}

// Writes the form that sec_create_id_context reads back, so change both together. The mapped
// length is stored plus one: 0 means no mapped name and 1 an empty one. For "tester@LOCALHOST"
// mapped to "tester" the lengths are 16 and 7, and the buffer is 34 bytes.
int sec_create_cidb(sec_status_t, uint32_t, sec_context_t ctx, sec_buffer_t idb) {
  if (!valid_ctx(ctx) || !ctx->done || !idb) return SEC_S_BAD_ARG;
  vn::Writer w(vn::Order::big);
  w.u8(SEC_IDB_TYPE).u8(1).u16(ctx->has_identity ? 1 : 0).u32(ctx->mech ? ctx->mech->code : 0);
  w.u16(static_cast<uint16_t>(ctx->identity.size())).str(ctx->identity);
  w.u16(ctx->has_mapped ? static_cast<uint16_t>(ctx->mapped.size() + 1) : 0);
  if (ctx->has_mapped) w.str(ctx->mapped);
  return give(w, idb);
}

int sec_create_id_context(sec_status_t, sec_token_t token, uint32_t, const sec_buffer_desc *idb,
                          sec_context_t *idctx) {
  if (!token || !idb || !idctx || !idb->value || idb->length < 8 ||
      static_cast<uint32_t>(idb->length) > SEC_MAX_TOKEN)
    return SEC_S_BAD_ARG;
  vn::Reader r(idb->value, static_cast<size_t>(idb->length), vn::Order::big);
  uint8_t type, ver;
  uint16_t has, n, m;
  uint32_t code;
  std::string id, mapped;
  // The reads run in buffer order and stop at the first failure. m - 1 undoes the stored plus one,
  // and m == 0 skips the read.
  if (!r.u8(type) || !r.u8(ver) || !r.u16(has) || !r.u32(code) || type != SEC_IDB_TYPE ||
      ver != 1 || !r.u16(n) || !r.str(n, id) || !r.u16(m) || (m && !r.str(m - 1u, mapped)) ||
      !r.empty())
    return SEC_S_BAD_ARG;
  // mech is null if the code is not registered in this process; the identity can still be read. -1
  // and 0 stand for no socket and no kind.
  sec_context_t c = new_ctx(find_mech(code), -1, 0);
  if (!c) return SEC_S_NOMEM;
  // id_only keeps the context out of sec_receive_sec_context, while done allows sec_create_cidb to
  // write it out again.
  c->id_only = true;
  c->done = true;
  c->has_identity = has != 0;
  c->identity = id;
  c->has_mapped = m != 0;
  c->mapped = mapped;
  *idctx = c;
  return SEC_S_OK;
}

static char *dup_str(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Both outputs are nulled before the identity check, so after SEC_S_UNAUTHENTICATED the caller can
// still pass them to sec_release_name.
int sec_get_client_identity(sec_status_t, sec_context_t idctx, char **name, char **mapped, uint32_t) {
  if (!valid_ctx(idctx) || !name) return SEC_S_BAD_ARG;
  *name = nullptr;
  if (mapped) *mapped = nullptr;
  if (!idctx->has_identity) return SEC_S_UNAUTHENTICATED;
  *name = dup_str(idctx->identity);
  if (!*name) return SEC_S_NOMEM;
  if (mapped && idctx->has_mapped) *mapped = dup_str(idctx->mapped);
  return SEC_S_OK;
}

// The flags are 0 when no mechanism is bound yet or it has no attributes function.
int sec_get_ctx_attribute(sec_status_t, sec_context_t ctx, int attr, uint32_t *value) {
  if (!valid_ctx(ctx) || !value || attr != SEC_CTX_ATTR_FLAGS) return SEC_S_BAD_ARG;
  *value = ctx->mech && ctx->mech->attributes ? ctx->mech->attributes(ctx) : 0;
  return SEC_S_OK;
}

int sec_sign_data_v(sec_status_t, sec_context_t ctx, const struct iovec *v, int n, sec_buffer_t sig) {
  if (!valid_ctx(ctx) || !ctx->mech || !ctx->mech->sign || !sig || (n > 0 && !v) || n < 0)
    return SEC_S_BAD_ARG;
  return ctx->mech->sign(ctx, v, n, sig);
}

int sec_verify_data_v(sec_status_t, sec_context_t ctx, const struct iovec *v, int n,
                      const sec_buffer_desc *sig) {
  if (!valid_ctx(ctx) || !ctx->mech || !ctx->mech->verify || !sig || (n > 0 && !v) || n < 0)
    return SEC_S_BAD_ARG;
  return ctx->mech->verify(ctx, v, n, sig);
}

// The mechanism's end runs while the magic is still valid, because it may need sec_ctx_mech_data
// to reach what it must free; mech_data is not freed here. The caller's handle is nulled last.
int sec_end_context(sec_status_t, sec_context_t *ctx) {
  if (!ctx || !valid_ctx(*ctx)) return SEC_S_BAD_ARG;
  sec_context_t c = *ctx;
  if (c->mech && c->mech->end) c->mech->end(c);
  c->magic = 0;
  delete c;
  *ctx = nullptr;
  return SEC_S_OK;
}

// Clearing the fields makes a second release of the same descriptor harmless.
int sec_release_buffer(sec_buffer_t buf) {
  if (!buf) return SEC_S_BAD_ARG;
  std::free(buf->value);
  buf->value = nullptr;
  buf->length = 0;
  return SEC_S_OK;
}

int sec_release_name(char *name) {
  std::free(name);
  return SEC_S_OK;
}

int sec_get_client_methods(sec_status_t, sec_buffer_t methods) {
  if (!methods) return SEC_S_BAD_ARG;
  std::vector<uint32_t> mine = enabled_mechs();
  if (mine.empty()) return SEC_S_NO_COMMON_METHOD;
  return make_list(mine, methods);
}

// The initiating half. With *ctx null, in is the reconciled method list and a context is created;
// on later calls in is the framed reply of the acceptor. On failure a created context stays with
// the caller, who ends it.
int sec_initiate_sec_context(sec_status_t st, int sock, uint32_t kind, const sec_buffer_desc *in,
                             sec_context_t *ctx, sec_buffer_t out) {
  if (!ctx || !out) return SEC_S_BAD_ARG;
  out->length = 0;
  out->value = nullptr;
  const uint8_t *p = nullptr;
  size_t len = 0;
  if (!*ctx) {
    std::vector<uint32_t> codes;
    if (!parse_list(in, codes)) return SEC_S_BAD_ARG;
    const sec_mech_ops_t *m = nullptr;
    // The first registered code wins; the rest of the loop only runs out.
    for (uint32_t c : codes)
      if (!m) m = find_mech(c);
    if (!m) return SEC_S_NO_COMMON_METHOD;
    *ctx = new_ctx(m, sock, kind);
    if (!*ctx) return SEC_S_NOMEM;
  } else {
    uint32_t code;
    if (!valid_ctx(*ctx) || !parse_token(in, code, p, len) || code != (*ctx)->mech->code)
      return SEC_S_UNAUTHENTICATED;
    // The acceptor frames a reply even in its last round, when this side may already be done. An
    // empty payload confirms the end, anything more is refused, and out stays empty.
    if ((*ctx)->done) return len == 0 ? SEC_S_OK : SEC_S_UNAUTHENTICATED;
  }
  sec_buffer_desc payload{0, nullptr};
  // In the first round p is null and len is 0, so a mechanism must not read its input then.
  int rc = (*ctx)->mech->initiate(*ctx, p, len, &payload);
  if (rc != SEC_S_OK && rc != SEC_S_CONTINUE) {
    std::free(payload.value);
    return rc;
  }
  if (rc == SEC_S_OK) (*ctx)->done = true;
  int frc = frame_token((*ctx)->mech->code, payload, out);
  set_status(st, rc, "");
  return frc ? frc : rc;
}

}  // extern "C"
