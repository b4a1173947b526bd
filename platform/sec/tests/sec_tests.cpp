/*
 * Drives both halves of the security calls in one process, with no real socket: a client context
 * and a daemon context pass their buffers straight to each other. The handshake helper runs the
 * full path from method list to reconciliation, token rounds, identity buffer and identity
 * context, and releases what it was given. The tests share process-wide state, namely the
 * mechanism registry, the environment variable and one service token. Tests that change or depend
 * on the variable therefore set or clear it themselves. The last test feeds hand-written bytes to
 * the parsers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec.h"

namespace {

// Only a view of the vector: it must outlive the descriptor, and the descriptor must not go to
// sec_release_buffer.
sec_buffer_desc buf(const std::vector<uint8_t> &v) {
  return {static_cast<int32_t>(v.size()), const_cast<uint8_t *>(v.data())};
}

// A two-round test mechanism (code 77): the client sends "a", then "b"; identity "tester@h".
int two_accept(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  if (len != 1) return SEC_S_UNAUTHENTICATED;
  if (in[0] == 'a') return SEC_S_CONTINUE;
  // The result of setting the identity is SEC_S_OK, which also ends the dialogue.
  if (in[0] == 'b') return sec_ctx_set_identity(ctx, "tester@LOCALHOST", "tester");
  return SEC_S_UNAUTHENTICATED;
}
int two_initiate(sec_context_t ctx, const uint8_t *, size_t, sec_buffer_t out) {
  // The round number is stored in the mech_data pointer itself, null being round 0. Nothing is
  // allocated, so no end function is needed. Round 0 sends 'a' and continues, round 1 sends 'b'
  // and finishes.
  intptr_t round = reinterpret_cast<intptr_t>(sec_ctx_mech_data(ctx));
  sec_ctx_set_mech_data(ctx, reinterpret_cast<void *>(round + 1));
  out->length = 1;
  out->value = std::malloc(1);
  static_cast<char *>(out->value)[0] = round == 0 ? 'a' : 'b';
  return round == 0 ? SEC_S_CONTINUE : SEC_S_OK;
}
// The four nulls are the optional functions. The table is static because registration keeps its
// address.
const sec_mech_ops_t kTwo = {77, "tworound", two_accept, two_initiate, nullptr, nullptr, nullptr, nullptr};

// The daemon's service token lives as long as the process.
struct Daemon {
  sec_token_t tok = nullptr;
  Daemon() {
    // The lambda runs once, on the first Daemon; later ones reuse the same token.
    static sec_token_t token = [] {
      sec_status_desc st{};
      sec_token_t t = nullptr;
      EXPECT_EQ(sec_start(&st, 0x40, &t), 0);
      EXPECT_EQ(sec_login_as_service(&st, "vnkvq", t), 0);
      return t;
    }();
    tok = token;
  }
};

// Runs a whole dialogue between the client calls and the daemon calls; returns the
// daemon's last result and the identity (or "" when unauthenticated).
int handshake(Daemon &d, std::string &identity, int *rounds) {
  sec_status_desc st{};
  sec_buffer_desc cm{}, rec{};
  EXPECT_EQ(sec_get_client_methods(&st, &cm), 0);
  int rc = sec_reconcile_auth_methods(&cm, &rec);
  sec_release_buffer(&cm);
  if (rc) return rc;
  sec_context_t cctx = nullptr, sctx = nullptr;
  EXPECT_EQ(sec_setup_socket(d.tok, 5, SEC_SOCK_UNIX, 0, &sctx), 0);
  // in starts as an alias of rec, which is why the loop compares the pointers before releasing it;
  // rec itself is released after the loop.
  sec_buffer_desc in = rec, ctok{}, stok{};
  *rounds = 0;
  for (;;) {
    int crc = sec_initiate_sec_context(&st, 5, SEC_SOCK_UNIX, &in, &cctx, &ctok);
    if (in.value != rec.value) sec_release_buffer(&in);
    EXPECT_TRUE(crc == 0 || crc == 1) << crc;
    rc = sec_receive_sec_context(&st, d.tok, &ctok, &sctx, &stok);
    sec_release_buffer(&ctok);
    ++*rounds;
    // On SEC_S_CONTINUE the reply moves from stok to in and is released in the next pass, after
    // the client has read it.
    if (rc != SEC_S_CONTINUE) break;
    in = stok;
  }
  sec_release_buffer(&rec);
  if (rc == 0) {
    // The client finished in the last round, so this only hands it the acceptor's closing frame,
    // whose payload is empty.
    EXPECT_EQ(sec_initiate_sec_context(&st, 5, SEC_SOCK_UNIX, &stok, &cctx, &ctok), 0);
    sec_buffer_desc idb{};
    EXPECT_EQ(sec_create_cidb(&st, 0, sctx, &idb), 0);
    sec_context_t idctx = nullptr;
    EXPECT_EQ(sec_create_id_context(&st, d.tok, 0x52, &idb, &idctx), 0);
    sec_release_buffer(&idb);
    char *name = nullptr, *mapped = nullptr;
    int irc = sec_get_client_identity(&st, idctx, &name, &mapped, 0);
    // name is null for an unauthenticated client and must not be assigned to a std::string.
    identity = irc == SEC_S_UNAUTHENTICATED ? "" : name;
    if (irc == SEC_S_UNAUTHENTICATED) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(mapped, nullptr);
    }
    sec_release_name(name);
    sec_release_name(mapped);
    EXPECT_EQ(sec_end_context(&st, &idctx), 0);
    EXPECT_EQ(idctx, nullptr);
  }
  sec_release_buffer(&stok);
  sec_end_context(&st, &sctx);
  sec_end_context(&st, &cctx);
  return rc;
}

TEST(Sec, NoneMechanismGivesUnauthenticatedInOneRound) {
  unsetenv("VN_SEC_IMP_MECHS");
  Daemon d;
  // Starts as "x" so that the final check shows handshake really overwrote it.
  std::string id = "x";
  int rounds = 0;
  EXPECT_EQ(handshake(d, id, &rounds), 0);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(id, "");
}

TEST(Sec, RegisteredMechanismRunsTwoRounds) {
  ASSERT_EQ(sec_register_mechanism(&kTwo), 0);
  // The second attempt fails because code 77 is taken. Registration lasts for the rest of the
  // process.
  EXPECT_EQ(sec_register_mechanism(&kTwo), SEC_S_BAD_ARG);
  // Client and daemon read the same variable here. With tworound first in the list, it is the
  // mechanism the client picks.
  setenv("VN_SEC_IMP_MECHS", "tworound,none", 1);
  Daemon d;
  std::string id;
  int rounds = 0;
  EXPECT_EQ(handshake(d, id, &rounds), 0);
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(id, "tester@LOCALHOST");
  unsetenv("VN_SEC_IMP_MECHS");
}

TEST(Sec, ReconcileAndTokensRefuseBadInput) {
  unsetenv("VN_SEC_IMP_MECHS");
  Daemon d;
  sec_buffer_desc out{};
  struct Case {
    const char *name;
    std::vector<uint8_t> list;
    int rc;
  } cases[] = {
      {"none offered", {0x81, 1, 0, 1, 0, 0, 0, 0}, 0},
      {"only unknown", {0x81, 1, 0, 1, 0, 0, 0, 9}, SEC_S_NO_COMMON_METHOD},
      {"empty list", {0x81, 1, 0, 0}, SEC_S_NO_COMMON_METHOD},
      {"count beyond bytes", {0x81, 1, 0, 2, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"wrong type", {0x80, 1, 0, 1, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"truncated", {0x81, 1}, SEC_S_BAD_ARG},
  };
  // A refused list leaves out as the previous release left it, so releasing it each time is
  // harmless.
  for (auto &c : cases) {
    sec_buffer_desc b = buf(c.list);
    EXPECT_EQ(sec_reconcile_auth_methods(&b, &out), c.rc) << c.name;
    sec_release_buffer(&out);
  }
  struct Tok {
    const char *name;
    std::vector<uint8_t> tok;
  } toks[] = {
      {"short", {0x82, 1}},
      {"wrong type", {0x81, 1, 0, 0, 0, 0, 0, 0}},
      {"unknown mechanism", {0x82, 1, 0, 0, 0, 0, 0, 9}},
      {"none with payload", {0x82, 1, 0, 0, 0, 0, 0, 0, 'x'}},
  };
  // Each token gets a new context, since a token can bind a mechanism to it even when the payload
  // is then refused.
  for (auto &t : toks) {
    sec_context_t ctx = nullptr;
    ASSERT_EQ(sec_setup_socket(d.tok, 3, SEC_SOCK_TCP, 0, &ctx), 0);
    sec_buffer_desc b = buf(t.tok);
    EXPECT_EQ(sec_receive_sec_context(nullptr, d.tok, &b, &ctx, &out), SEC_S_UNAUTHENTICATED) << t.name;
    EXPECT_EQ(out.value, nullptr);
    uint32_t attr = 1;
    // A refused context can still be queried; with no mechanism, or with "none" bound, the flags
    // are 0.
    EXPECT_EQ(sec_get_ctx_attribute(nullptr, ctx, SEC_CTX_ATTR_FLAGS, &attr), 0);
    EXPECT_EQ(attr & SEC_CTX_F_PROTECT, 0u);
    sec_end_context(nullptr, &ctx);
  }
  // The header is well formed, but the identity length reads as 50 with no bytes after it, so the
  // string read must fail.
  std::vector<uint8_t> junk = {0x83, 1, 0, 1, 0, 0, 0, 0, 0, 50};
  sec_buffer_desc jb = buf(junk);
  sec_context_t idctx = nullptr;
  EXPECT_EQ(sec_create_id_context(nullptr, d.tok, 0x52, &jb, &idctx), SEC_S_BAD_ARG);
}

}  // namespace
