// Security service calls: token framing, method lists, contexts and the mechanism table.
#include "vn/sec.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/sec_idm.h"
#include "vn/sec_mal.h"
#include "vn/sec_seterr.h"

// The handle sec_start hands out. sec_login_as_service, sec_renew_identity and sec_setup_socket
// compare magic with kTokenMagic before they use it.
struct sec_svc_token_s {
  uint32_t magic;
  std::string service;
};

// One type for two uses: a handshake in progress, made by sec_setup_socket or
// sec_initiate_sec_context, and a finished identity, made by sec_create_id_context from an
// identity buffer. Its strings own the memory that sec_create_cidb and sec_get_mech_id_context
// point into.
struct sec_context_s {
  uint32_t magic;
  bool id_only;  // made from an identity buffer
  // Null on the server side until the first usable token names a mechanism, and in an identity
  // context whose code is not registered in this process.
  const sec_mech_ops_t *mech;
  int sock;
  uint32_t kind;
  // Set once the mechanism returns SEC_S_OK. sec_receive_sec_context then refuses more tokens,
  // while sec_create_cidb refuses a context without it.
  bool done;
  bool has_identity;
  std::string identity, mapped;
  bool has_mapped;
  std::vector<std::string> groups;  // of the mapped local user
  // Descriptors that point into the strings of groups. sec_get_mech_id_context rebuilds them on
  // each call, so they must not outlive groups.
  std::vector<sec_buffer_desc> group_bufs;
  uint32_t code;                    // of an identity context
  // Belongs to the mechanism: deleting the context does not free it, so the mechanism's end
  // function has to.
  void *mech_data;
  std::string reason;               // the mechanism's, for the round it refused
};

namespace {

constexpr uint32_t kTokenMagic = 0x53544B4Eu;
constexpr uint32_t kCtxMagic = 0x53435458u;

// "none": no proof, no protection; the client is unauthenticated.
int none_round(sec_context_t, const uint8_t *, size_t len, sec_buffer_t out) {
  // No payload goes out, so the framed token carries zero mechanism bytes. The client is done
  // after its first call, the server after that token, and the server's empty answer then passes
  // the client's len == 0 test.
  out->length = 0;
  out->value = nullptr;
  return len == 0 ? SEC_S_OK : SEC_S_UNAUTHENTICATED;
}
int none_sign(sec_context_t, const struct iovec *, int, sec_buffer_t) { return SEC_S_NOT_SUPPORTED; }
int none_verify(sec_context_t, const struct iovec *, int, const sec_buffer_desc *) {
  return SEC_S_NOT_SUPPORTED;
}
uint32_t none_attributes(sec_context_t) { return 0; }
void none_end(sec_context_t) {}
// The same round function fills both handshake slots. Signing and verifying are present but answer
// SEC_S_NOT_SUPPORTED, which a caller can tell from the SEC_S_BAD_ARG given for a mechanism with a
// null sign or verify.
const sec_mech_ops_t kNone = {SEC_MECH_NONE, "none", none_round, none_round,
                              none_sign,     none_verify, none_attributes, none_end};

std::mutex g_mech_mu;
// Built on first use, so a mechanism that registers itself during static initialisation finds the
// table ready with "none" in it. Callers hold g_mech_mu.
std::vector<const sec_mech_ops_t *> &mechs() {
  static std::vector<const sec_mech_ops_t *> m{&kNone};
  return m;
}
// The lock covers only the search. The returned pointer stays usable afterwards because entries
// are never removed and the table holds the registrant's own structure.
const sec_mech_ops_t *find_mech(uint32_t code) {
  std::lock_guard<std::mutex> g(g_mech_mu);
  for (auto *m : mechs())
    if (m->code == code) return m;
  return nullptr;
}

// What the configuration makes usable: entries with their plug-ins loaded (or their
// mechanism carried by the program), and the text of mnemonics to enable.
std::mutex g_setup_mu;

// Turns the pending error of the cu_error layer into a status. The text is copied into desc and
// its buffer freed here; if no message can be fetched, desc stays empty and only maj_stat tells
// the cause.
void status_from_error(sec_status_t st, int rc) {
  if (!st) return;
  st->maj_stat = static_cast<uint32_t>(rc);
  st->min_stat = 0;
  st->desc[0] = 0;
  cu_error_t *e = nullptr;
  char *msg = nullptr;
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id && cu_get_errmsg_1(e, &msg) == 0 && msg) {
    std::snprintf(st->desc, sizeof st->desc, "%s", msg);
    std::free(msg);
  }
  cu_rel_error_1(e);
}

// Reads vnsec.cfg, loads the plug-ins of usable entries and translates the mnemonics into
// the enabled codes. `daemon`: the administrator's settings must be right (unknown mnemonics
// and load failures fail); otherwise they are passed over.
int setup(bool daemon, std::vector<uint32_t> &codes) {
  codes.clear();
  sec__init_once();
  // Lock order: g_setup_mu, then SEC_STATE.lock, then g_mech_mu inside find_mech.
  // sec_register_mechanism takes only g_mech_mu, so a plug-in can register while sec__load_mpm
  // runs under the first two.
  std::lock_guard<std::mutex> g(g_setup_mu);
  pthread_mutex_lock(&SEC_STATE.lock);
  int rc = 0;
  bool configured = false;
  struct stat cst;
  // A missing file is not an error: configured stays false, the record loop is skipped and the
  // list falls back to "none".
  if (SEC_STATE.config.fname && stat(SEC_STATE.config.fname, &cst) == 0) {
    configured = true;
    rc = sec__read_reserve_select(nullptr);
  } else if (SEC_STATE.config.rtime != 0) {
    // A file read before and gone now: its mechanisms become unusable, "none" is left.
    sec__read_config();
  }
  // Mnemonics in the order of the configuration records, each with a space before it: a "none"
  // record followed by a usable entry named x gives " none x".
  std::string auto_list;
  for (sec_config_rec_t r = SEC_STATE.config.cfg_recs; rc == 0 && configured && r; r = r->next) {
    // Built in, so it needs no plug-in entry.
    if (std::strcmp(r->name, "none") == 0) {
      auto_list += " none";
      continue;
    }
    sec_mpm_entry_t e = nullptr;
    // The scan does not stop at a match: if several usable entries share the code, the last one is
    // taken.
    for (auto &x : SEC_STATE.mpms.entries)
      if (x.state && x.code == r->code && sec__mpm_usable(&x)) e = &x;
    if (!e) continue;
    // Loading is skipped for a mechanism the program already carries, and for a plug-in loaded
    // before, even if that one registered nothing.
    if (!find_mech(e->code) && !(e->state & SEC_MPM_LOADED)) {
      int lrc = sec__load_mpm(e);
      // For a daemon this also ends the loop through its rc == 0 condition; a client goes on with
      // the next record.
      if (lrc && daemon) rc = lrc;
    }
    // Looked up again after loading, since a plug-in may load without registering this code. Only
    // registered mechanisms enter the list.
    if (find_mech(e->code)) auto_list += std::string(" ") + e->name;
  }
  if (rc == 0 && auto_list.empty()) auto_list = "none";
  sec_buffer_desc list{0, nullptr};
  int n = 0;
  if (rc == 0) {
    // A non-empty VN_SEC_IMP_MECHS replaces the configured list altogether, for daemon and client
    // alike; set but empty, it counts as unset.
    const char *env = std::getenv("VN_SEC_IMP_MECHS");
    rc = sec__translate_mech_mnemonics(daemon ? 1 : 0, env && *env ? env : auto_list.c_str(), &list, &n);
  }
  // From here on only the translated list is read, not SEC_STATE, so the lock can go.
  pthread_mutex_unlock(&SEC_STATE.lock);
  if (rc) return rc;
  vn::Reader rd(list.value, static_cast<size_t>(list.length), vn::Order::big);
  // Passes the two header bytes, the list type and its version, as make_list writes them.
  rd.skip(2);
  for (int i = 0; i < n; ++i) {
    uint32_t c = 0;
    rd.u32(c);
    // A configured mechanism whose plug-in registered nothing cannot be used.
    if (find_mech(c)) codes.push_back(c);
    else if (daemon) rc = vnsec_set_error(8, VNSEC_M_MECH_BADCODE);
  }
  sec__free_buffer(&list);
  return rc;
}

std::mutex g_enabled_mu;
std::vector<uint32_t> g_enabled;  // the daemon's, set by sec_start

// Returns a copy, so callers can loop over it without the lock while another sec_start replaces
// the original.
std::vector<uint32_t> enabled_mechs() {
  std::lock_guard<std::mutex> g(g_enabled_mu);
  return g_enabled;
}

// Hands the bytes over in malloc memory, which sec_release_buffer frees. At least one byte is
// requested, so a null result can only mean that memory ran out, not that the writer was empty.
int give(const vn::Writer &w, sec_buffer_t out) {
  out->length = static_cast<int32_t>(w.size());
  out->value = std::malloc(w.size() ? w.size() : 1);
  if (!out->value) return SEC_S_NOMEM;
  if (w.size()) std::memcpy(out->value, w.data().data(), w.size());
  return SEC_S_OK;
}

// A mechanism list: no count, its length says how many codes follow the header; any other
// length is refused.
bool parse_list(const sec_buffer_desc *b, std::vector<uint32_t> &codes) {
  // The cast turns a negative length into a huge one (-1 becomes 4294967295), so a single
  // comparison refuses both negative and oversized lists.
  if (!b || static_cast<uint32_t>(b->length) > SEC_MAX_TOKEN) return false;
  int n = sec__mech_list_count(b);
  if (n < 0) return false;
  vn::Reader r(b->value, static_cast<size_t>(b->length), vn::Order::big);
  r.skip(2);
  for (int i = 0; i < n; ++i) {
    uint32_t c;
    if (!r.u32(c)) return false;
    // Codes are appended without clearing first, so callers pass an empty vector. Duplicates are
    // kept here; sec_reconcile_auth_methods drops them.
    codes.push_back(c);
  }
  return true;
}

// Two codes make 2 + 2 * 4 = 10 bytes; the receiver derives the count from that length.
int make_list(const std::vector<uint32_t> &codes, sec_buffer_t out) {
  vn::Writer w(vn::Order::big);
  w.u8(SEC_LIST_TYPE).u8(1);
  for (uint32_t c : codes) w.u32(c);
  return give(w, out);
}

// A token is a context buffer of version 1; `data` receives a copy of the mechanism bytes.
bool parse_token(const sec_buffer_desc *b, uint32_t &code, sec_buffer_desc &data) {
  // Set before the first check, because sec_receive_sec_context passes in a descriptor it has not
  // initialised.
  data = {0, nullptr};
  if (!b || b->length < 0 || static_cast<uint32_t>(b->length) > SEC_MAX_TOKEN) return false;
  int ver = 0, seq = 0, fl = 0;
  if (sec__unwrap_mech_ccdb(b, &code, &ver, &seq, &fl, &data) != 0) return false;
  if (ver != 1) {
    // The unwrap succeeded, so the copy already exists and is owned here; it has to go before the
    // version is refused.
    sec__free_buffer(&data);
    return false;
  }
  return true;
}

// Takes over the payload: its memory is released whether or not the wrap succeeds, so a mechanism
// must return payloads from malloc and callers must not free them again. The version written is
// the 1 that parse_token demands.
int frame_token(uint32_t code, sec_buffer_desc &payload, sec_buffer_t out) {
  int rc = sec__wrap_mech_ccdb(&payload, code, 1, 0, 0, out);
  std::free(payload.value);
  payload.value = nullptr;
  return rc == 0 ? SEC_S_OK : SEC_S_NOMEM;
}

// Refuses null and handles of another kind. Callbacks depend on it too, which is why
// sec_end_context keeps the magic until the mechanism's end function has run.
bool valid_ctx(sec_context_t c) { return c && c->magic == kCtxMagic; }

sec_context_t new_ctx(const sec_mech_ops_t *mech, int sock, uint32_t kind) {
  // The empty braces zero each flag and pointer, so a new context starts not done, without
  // identity and with null mech_data.
  auto *c = new (std::nothrow) sec_context_s{};
  if (!c) return nullptr;
  c->magic = kCtxMagic;
  c->mech = mech;
  c->sock = sock;
  c->kind = kind;
  return c;
}

// The status is optional for callers. Text too long for desc is cut, and mech_code is left as it
// was.
void set_status(sec_status_t st, int rc, const char *what) {
  if (!st) return;
  st->maj_stat = static_cast<uint32_t>(rc);
  st->min_stat = 0;
  std::snprintf(st->desc, sizeof st->desc, "%s", what);
}

}  // namespace

extern "C" {

// Stores the pointer, not a copy, so the structure must live as long as the process uses the
// table. Only name, accept and initiate are required; sign, verify, attributes and end may be null
// and are tested before each call.
int sec_register_mechanism(const sec_mech_ops_t *ops) {
  if (!ops || !ops->name || !ops->accept || !ops->initiate) return SEC_S_BAD_ARG;
  // find_mech locks g_mech_mu itself and std::mutex is not recursive, so this call has to come
  // before the guard below. "none" is in the table from the start, so its code cannot be
  // registered again.
  if (find_mech(ops->code)) return SEC_S_BAD_ARG;
  std::lock_guard<std::mutex> g(g_mech_mu);
  mechs().push_back(ops);
  return SEC_S_OK;
}

// Null means either an invalid context or that the mechanism has stored nothing yet.
void *sec_ctx_mech_data(sec_context_t ctx) { return valid_ctx(ctx) ? ctx->mech_data : nullptr; }
void sec_ctx_set_mech_data(sec_context_t ctx, void *data) {
  if (valid_ctx(ctx)) ctx->mech_data = data;
}
// Called by a mechanism once it knows its peer. It replaces the earlier identity, mapping and
// groups as a whole. A null mapped means the peer is known but has no local user.
int sec_ctx_set_identity(sec_context_t ctx, const char *identity, const char *mapped) {
  if (!valid_ctx(ctx) || !identity) return SEC_S_BAD_ARG;
  ctx->has_identity = true;
  ctx->identity = identity;
  // Kept apart from the string, which could not tell "no mapping" from an empty name.
  ctx->has_mapped = mapped != nullptr;
  ctx->mapped = mapped ? mapped : "";
  ctx->groups.clear();
  if (mapped) {
    // The mapped user's groups travel in the identity buffer; an unknown user has none.
    sec_buffer_desc user{static_cast<int32_t>(std::strlen(mapped) + 1), const_cast<char *>(mapped)};
    int32_t n = 0;
    sec_buffer_desc *g = nullptr;
    // The length passed in user counts the final zero byte, so "bob" goes in as 4. If the lookup
    // fails the groups stay empty and the call still succeeds.
    if (idm__native_get_groups(&user, &n, &g) == 0) {
      for (int32_t i = 0; i < n; ++i) {
        // Each name is copied before its buffer is released; the array itself is freed after the
        // loop.
        ctx->groups.emplace_back(static_cast<const char *>(g[i].value));
        idm__release_buffer(&g[i]);
      }
      std::free(g);
    }
  }
  return SEC_S_OK;
}
int sec_ctx_set_reason(sec_context_t ctx, const char *reason) {
  if (!valid_ctx(ctx) || !reason) return SEC_S_BAD_ARG;
  // Keeps the first line only, so "expired\nretry" is stored as "expired". Both handshake
  // functions clear it before a round and put it in desc when that round is refused.
  ctx->reason.assign(reason, strcspn(reason, "\n"));
  return SEC_S_OK;
}
// An identity context has no socket either: it yields -1 with kind 0, while an invalid context
// leaves kind untouched.
int sec_ctx_socket(sec_context_t ctx, uint32_t *kind) {
  if (!valid_ctx(ctx)) return -1;
  if (kind) *kind = ctx->kind;
  return ctx->sock;
}

int sec_start(sec_status_t st, uint32_t, sec_token_t *token) {
  if (!token) return SEC_S_BAD_ARG;
  *token = nullptr;
  std::vector<uint32_t> codes;
  // Run as a daemon, so an unknown mnemonic or a plug-in that fails to load stops the start
  // instead of being passed over.
  int rc = setup(true, codes);
  if (rc) {
    status_from_error(st, rc);
    return rc;
  }
  {
    // The enabled list is shared by the whole process, not kept per token: a later sec_start
    // replaces it for earlier tokens too.
    std::lock_guard<std::mutex> g(g_enabled_mu);
    g_enabled = codes;
  }
  auto *t = new (std::nothrow) sec_svc_token_s{kTokenMagic, {}};
  if (!t) return SEC_S_NOMEM;
  *token = t;
  set_status(st, 0, "");
  return SEC_S_OK;
}

// Records the name in the token, replacing an earlier one. An empty name is refused like a null
// one.
int sec_login_as_service(sec_status_t st, const char *service, sec_token_t token) {
  if (!token || token->magic != kTokenMagic || !service || !*service) return SEC_S_BAD_ARG;
  token->service = service;
  set_status(st, 0, "");
  return SEC_S_OK;
}

// The token holds nothing but its magic and a service name, so there is nothing to refresh: the
// call checks the token and resets the status.
int sec_renew_identity(sec_status_t st, int, sec_token_t token) {
  if (!token || token->magic != kTokenMagic) return SEC_S_BAD_ARG;
  set_status(st, 0, "");
  return SEC_S_OK;
}

// Keeps the client's order of preference. With client codes 5, 3, 5, 9 and 3 and 5 enabled here,
// the answer is 5, 3: 9 is not enabled and the second 5 is a duplicate. A malformed list and an
// empty intersection give different results.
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

// Leaves the mechanism open; the first token given to sec_receive_sec_context decides it.
int sec_setup_socket(sec_token_t token, int sock, uint32_t kind, uint32_t, sec_context_t *ctx) {
  if (!token || token->magic != kTokenMagic || !ctx || sock < 0 ||
      (kind != SEC_SOCK_UNIX && kind != SEC_SOCK_TCP))
    return SEC_S_BAD_ARG;
  *ctx = new_ctx(nullptr, sock, kind);
  return *ctx ? SEC_S_OK : SEC_S_NOMEM;
}

// One server round: unpack the token, let the mechanism accept it, frame the answer. A token goes
// out for SEC_S_OK and SEC_S_CONTINUE alike; after a refusal out stays empty. The context survives
// a refusal, and the caller still has to end it.
int sec_receive_sec_context(sec_status_t st, sec_token_t token, const sec_buffer_desc *client_token,
                            sec_context_t *ctx, sec_buffer_t out) {
  if (!token || !ctx || !valid_ctx(*ctx) || !out || (*ctx)->id_only) return SEC_S_BAD_ARG;
  out->length = 0;
  out->value = nullptr;
  uint32_t code;
  sec_buffer_desc data;
  if (!parse_token(client_token, code, data)) {
    set_status(st, SEC_S_UNAUTHENTICATED, "malformed token");
    return SEC_S_UNAUTHENTICATED;
  }
  const uint8_t *p = static_cast<const uint8_t *>(data.value);
  size_t len = static_cast<size_t>(data.length);
  // Frees the mechanism bytes on each way out below, so accept must copy what it needs beyond the
  // call.
  struct Free {
    sec_buffer_desc &d;
    ~Free() { sec__free_buffer(&d); }
  } free_data{data};
  sec_context_t c = *ctx;
  const sec_mech_ops_t *m = find_mech(code);
  bool enabled = false;
  // Being registered is not enough: the code must also be among those sec_start enabled.
  for (uint32_t e : enabled_mechs()) enabled = enabled || e == code;
  // The first token binds the context to its mechanism. A later token with another code is
  // refused, as is a token after the handshake has finished.
  if (!m || !enabled || (c->mech && c->mech != m) || c->done) {
    set_status(st, SEC_S_UNAUTHENTICATED, "mechanism not usable");
    return SEC_S_UNAUTHENTICATED;
  }
  c->mech = m;
  // Otherwise a reason left by an earlier round could be reported for this one.
  c->reason.clear();
  sec_buffer_desc payload{0, nullptr};
  int rc = m->accept(c, p, len, &payload);
  if (rc == SEC_S_OK) c->done = true;
  if (rc == SEC_S_OK || rc == SEC_S_CONTINUE) {
    int frc = frame_token(code, payload, out);
    if (frc) return frc;
  } else {
    // frame_token is not reached on a refusal, so the payload is freed here.
    std::free(payload.value);
  }
  set_status(st, rc, rc == 0 || rc == SEC_S_CONTINUE ? "" : c->reason.empty() ? "refused" : c->reason.c_str());
  // Set only once the mechanism has run; the earlier refusals leave mech_code alone.
  if (st) st->mech_code = code;
  return rc;
}

int sec_create_cidb(sec_status_t st, uint32_t, sec_context_t ctx, sec_buffer_t idb) {
  if (!valid_ctx(ctx) || !ctx->done || !idb) return SEC_S_BAD_ARG;
  uint32_t code = ctx->mech ? ctx->mech->code : SEC_MECH_NONE;
  // Only "none" may finish without an identity; a mechanism that returned SEC_S_OK without calling
  // sec_ctx_set_identity is refused here.
  if (code != SEC_MECH_NONE && !ctx->has_identity) return SEC_S_BAD_ARG;
  // Borrows its pointers from the context's strings and the local groups vector, so it must not go
  // to sec__free_privset_info, unlike the one in sec_create_id_context.
  sec_privset_info_desc ps{};
  std::vector<sec_buffer_desc> groups;
  uint32_t flags = 0;
  if (code != SEC_MECH_NONE) {
    ps.name = const_cast<char *>(ctx->identity.c_str());
    if (ctx->has_mapped) {
      flags |= SEC_CID_F_PRIVSET;
      ps.mname = const_cast<char *>(ctx->mapped.c_str());
      for (auto &g : ctx->groups)
        groups.push_back({static_cast<int32_t>(g.size() + 1), const_cast<char *>(g.c_str())});
      // Taken after the loop, because growing the vector may move its elements.
      ps.gcount = static_cast<int>(groups.size());
      ps.groups = groups.data();
    }
  }
  int rc = sec__wrap_cid_buff(code, 1, flags, &ps, idb);
  if (rc) status_from_error(st, rc);
  return rc;
}

int sec_create_id_context(sec_status_t st, sec_token_t token, uint32_t, const sec_buffer_desc *idb,
                          sec_context_t *idctx) {
  if (!token || !idb || !idctx || static_cast<uint32_t>(idb->length) > SEC_MAX_TOKEN)
    return SEC_S_BAD_ARG;
  uint32_t code, flags;
  int ver;
  uint64_t node;
  sec_privset_info_desc ps{};
  int rc = sec__unwrap_cid_buff(idb, &code, &ver, &node, &flags, &ps);
  if (rc) {
    status_from_error(st, rc);
    return rc;
  }
  // There is no socket behind an identity. The mechanism may be null if it is not registered here;
  // c->code still records which one it was.
  sec_context_t c = new_ctx(find_mech(code), -1, 0);
  if (!c) {
    sec__free_privset_info(&ps);
    return SEC_S_NOMEM;
  }
  // Keeps the context out of sec_receive_sec_context, although it is marked done.
  c->id_only = true;
  c->done = true;
  c->code = code;
  // A name that comes with "none" does not count as authenticated, so sec_get_client_identity
  // answers SEC_S_UNAUTHENTICATED for it.
  c->has_identity = code != SEC_MECH_NONE && ps.name;
  c->identity = ps.name ? ps.name : "";
  c->has_mapped = ps.mname != nullptr;
  c->mapped = ps.mname ? ps.mname : "";
  for (int i = 0; i < ps.gcount; ++i) c->groups.emplace_back(static_cast<const char *>(ps.groups[i].value));
  // Everything taken from ps was copied into strings above, so it can be freed before the context
  // is returned.
  sec__free_privset_info(&ps);
  *idctx = c;
  return SEC_S_OK;
}

// Uses malloc because sec_release_name releases the result with free.
static char *dup_str(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int sec_get_client_identity(sec_status_t, sec_context_t idctx, char **name, char **mapped, uint32_t) {
  if (!valid_ctx(idctx) || !name) return SEC_S_BAD_ARG;
  *name = nullptr;
  if (mapped) *mapped = nullptr;
  // Checked after both outputs were set to null, so an unauthenticated caller never sees stale
  // pointers.
  if (!idctx->has_identity) return SEC_S_UNAUTHENTICATED;
  *name = dup_str(idctx->identity);
  if (!*name) return SEC_S_NOMEM;
  if (mapped && idctx->has_mapped) *mapped = dup_str(idctx->mapped);
  return SEC_S_OK;
}

// Without a mechanism, or with one that has no attributes function, the flags are 0 and the call
// succeeds.
int sec_get_ctx_attribute(sec_status_t, sec_context_t ctx, int attr, uint32_t *value) {
  if (!valid_ctx(ctx) || !value || attr != SEC_CTX_ATTR_FLAGS) return SEC_S_BAD_ARG;
  *value = ctx->mech && ctx->mech->attributes ? ctx->mech->attributes(ctx) : 0;
  return SEC_S_OK;
}

int sec_get_mech_id_context(sec_context_t idctx, sec_mech_id_context_desc *out) {
  if (!valid_ctx(idctx) || !out) return SEC_S_BAD_ARG;
  uint32_t code = idctx->mech ? idctx->mech->code : idctx->code;
  const char *mech = "none";
  if (code != SEC_MECH_NONE) {
    sec_mpm_entry_t e = sec__get_mpm_entry(code);
    // The registered mechanism's own name comes first, then the name in the plug-in entry, and an
    // empty string if neither is known.
    mech = idctx->mech ? idctx->mech->name : e && e->name ? e->name : "";
  }
  idctx->group_bufs.clear();
  for (auto &g : idctx->groups)
    idctx->group_bufs.push_back({static_cast<int32_t>(g.size() + 1), const_cast<char *>(g.c_str())});
  // Names and groups are lent, not copied: they end with the context, and the group array already
  // with the next call on it. The caller frees none of them.
  out->name = idctx->has_identity ? idctx->identity.c_str() : nullptr;
  out->mech = mech;
  out->group_count = static_cast<int32_t>(idctx->group_bufs.size());
  out->groups = idctx->group_bufs.empty() ? nullptr : idctx->group_bufs.data();
  return SEC_S_OK;
}

// A null vector is accepted when n is 0, that is, for an empty message.
int sec_sign_data_v(sec_status_t, sec_context_t ctx, const struct iovec *v, int n, sec_buffer_t sig) {
  if (!valid_ctx(ctx) || !ctx->mech || !ctx->mech->sign || !sig || (n > 0 && !v) || n < 0)
    return SEC_S_BAD_ARG;
  return ctx->mech->sign(ctx, v, n, sig);
}

// With "none" this never succeeds, since its verify answers SEC_S_NOT_SUPPORTED.
int sec_verify_data_v(sec_status_t, sec_context_t ctx, const struct iovec *v, int n,
                      const sec_buffer_desc *sig) {
  if (!valid_ctx(ctx) || !ctx->mech || !ctx->mech->verify || !sig || (n > 0 && !v) || n < 0)
    return SEC_S_BAD_ARG;
  return ctx->mech->verify(ctx, v, n, sig);
}

int sec_end_context(sec_status_t, sec_context_t *ctx) {
  if (!ctx || !valid_ctx(*ctx)) return SEC_S_BAD_ARG;
  sec_context_t c = *ctx;
  // Must run while the magic is still set, or sec_ctx_mech_data would give the mechanism null
  // instead of its data. It also runs for identity contexts and refused handshakes, so end has to
  // cope with mech_data that was never set.
  if (c->mech && c->mech->end) c->mech->end(c);
  c->magic = 0;
  delete c;
  *ctx = nullptr;
  return SEC_S_OK;
}

// Frees the bytes, not the descriptor, and leaves it empty, so releasing it twice does no harm.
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

int sec_get_client_methods(sec_status_t st, sec_buffer_t methods) {
  if (!methods) return SEC_S_BAD_ARG;
  std::vector<uint32_t> mine;
  // Evaluates the configuration on each call, as a client: bad entries are passed over, and the
  // daemon's enabled list is not touched.
  int rc = setup(false, mine);
  if (rc) {
    status_from_error(st, rc);
    return rc;
  }
  if (mine.empty()) return SEC_S_NO_COMMON_METHOD;
  return make_list(mine, methods);
}

// One client round. With *ctx null, in is the server's method list and a context is made;
// afterwards in is the server's token. Once set, *ctx stays with the caller even when a round
// fails, and must be ended with sec_end_context.
int sec_initiate_sec_context(sec_status_t st, int sock, uint32_t kind, const sec_buffer_desc *in,
                             sec_context_t *ctx, sec_buffer_t out) {
  if (!ctx || !out) return SEC_S_BAD_ARG;
  out->length = 0;
  out->value = nullptr;
  const uint8_t *p = nullptr;
  size_t len = 0;
  sec_buffer_desc data{0, nullptr};
  // Covers the early returns too; in the first round data is still empty.
  struct Free {
    sec_buffer_desc &d;
    ~Free() { sec__free_buffer(&d); }
  } free_data{data};
  if (!*ctx) {
    std::vector<uint32_t> codes;
    if (!parse_list(in, codes)) return SEC_S_BAD_ARG;
    const sec_mech_ops_t *m = nullptr;
    // The first code in the list that is registered here wins: from 7, 3 with only 3 registered, 3
    // is chosen.
    for (uint32_t c : codes)
      if (!m) m = find_mech(c);
    if (!m) return SEC_S_NO_COMMON_METHOD;
    *ctx = new_ctx(m, sock, kind);
    if (!*ctx) return SEC_S_NOMEM;
  } else {
    uint32_t code;
    if (!valid_ctx(*ctx) || !parse_token(in, code, data) || code != (*ctx)->mech->code)
      return SEC_S_UNAUTHENTICATED;
    p = static_cast<const uint8_t *>(data.value);
    len = static_cast<size_t>(data.length);
    // The mechanism had already finished on this side, so the server's last token may only be an
    // empty confirmation. Nothing is sent back.
    if ((*ctx)->done) return len == 0 ? SEC_S_OK : SEC_S_UNAUTHENTICATED;
  }
  sec_buffer_desc payload{0, nullptr};
  (*ctx)->reason.clear();
  // In the first round p is null and len is 0, which tells the mechanism to open the exchange.
  int rc = (*ctx)->mech->initiate(*ctx, p, len, &payload);
  if (rc != SEC_S_OK && rc != SEC_S_CONTINUE) {
    std::free(payload.value);
    set_status(st, rc, (*ctx)->reason.c_str());
    return rc;
  }
  if (rc == SEC_S_OK) (*ctx)->done = true;
  int frc = frame_token((*ctx)->mech->code, payload, out);
  set_status(st, rc, "");
  // A framing failure outranks the mechanism's result, because there is no token to send.
  return frc ? frc : rc;
}

}  // extern "C"
