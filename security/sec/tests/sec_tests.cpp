/*
 * Runs the client and daemon halves of the authentication layer against each other in one process,
 * with a small mechanism registered by the tests beside "none". A global environment writes the
 * configuration and registers the mechanism before the first test. The tests then choose what a
 * daemon accepts through VN_SEC_IMP_MECHS, which must be set before a Daemon is built, because
 * sec_start reads it. handshake() carries tokens back and forth until the daemon stops asking for
 * more, then turns the context into an identity buffer and back. The remaining tests feed
 * hand-made bytes to single calls, and the last one takes the configuration file away.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec.h"
#include "vn/sec_mal.h"
#include "vn_test_root.h"

namespace {

sec_buffer_desc buf(const std::vector<uint8_t> &v) {
  // The buffer points into v without copying or owning it, so it must neither outlive v nor be
  // given to sec_release_buffer.
  return {static_cast<int32_t>(v.size()), const_cast<uint8_t *>(v.data())};
}

// A two-round test mechanism (code 77): the client sends "a", then "b"; identity "tester@h".
int two_accept(sec_context_t ctx, const uint8_t *in, size_t len, sec_buffer_t out) {
  // Nothing is ever sent back, so the output is cleared first and stays empty on each return path.
  // No state is kept here either: the letter alone decides, so 'b' is accepted without an 'a'
  // before it.
  out->length = 0;
  out->value = nullptr;
  if (len != 1) return SEC_S_UNAUTHENTICATED;
  if (in[0] == 'a') return SEC_S_CONTINUE;
  if (in[0] == 'b') return sec_ctx_set_identity(ctx, "tester@LOCALHOST", "tester");
  return SEC_S_UNAUTHENTICATED;
}
int two_initiate(sec_context_t ctx, const uint8_t *, size_t, sec_buffer_t out) {
  // The round number itself is stored in the context's data pointer, with nothing allocated. A new
  // context holds null, which reads as round 0: it sends 'a' and asks to continue, and round 1
  // sends 'b' and finishes.
  intptr_t round = reinterpret_cast<intptr_t>(sec_ctx_mech_data(ctx));
  sec_ctx_set_mech_data(ctx, reinterpret_cast<void *>(round + 1));
  out->length = 1;
  // The token comes from malloc because it passes to the caller, which lets it go after use.
  out->value = std::malloc(1);
  static_cast<char *>(out->value)[0] = round == 0 ? 'a' : 'b';
  return round == 0 ? SEC_S_CONTINUE : SEC_S_OK;
}
const sec_mech_ops_t kTwo = {77, "tworound", two_accept, two_initiate, nullptr, nullptr, nullptr, nullptr};

// One configuration for the process (its path is chosen once): "tworound", carried by this
// program, before "none". The module path is never loaded, since the program registered the
// mechanism itself.
class Config : public ::testing::Environment {
 public:
  // The file is closed before VN_SEC_CONFIG names it, so the layer cannot read a half-written one.
  // An ASSERT failing here ends the set-up early.
  void SetUp() override {
    dir = root.make("vn_sec_");
    ASSERT_FALSE(dir.empty());
    std::string cfg = dir + "/vnsec.cfg";
    FILE *f = std::fopen(cfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Each line gives a priority, a name, a code and a module. The comment line and the trailing
    // spaces are there for the parser to cope with.
    std::fputs("# mechanisms of the tests\n1 tworound 77 /nonexistent/tworound.so \n5 none 0 builtin \n", f);
    std::fclose(f);
    setenv("VN_SEC_CONFIG", cfg.c_str(), 1);
    ASSERT_EQ(sec_register_mechanism(&kTwo), 0);
  }
  // The root goes at exit, VN_ROOT naming it until then.
  vn_test::RunRoot root;
  std::string dir;
};
// Registered while statics are initialised, so it is in place before the tests run. Google Test
// takes ownership of the environment and deletes it.
const auto *g_config = ::testing::AddGlobalTestEnvironment(new Config);

// A daemon's service token; each start takes VN_SEC_IMP_MECHS as it is now. Tokens live as
// long as the process, as a daemon's does.
struct Daemon {
  sec_token_t tok = nullptr;
  Daemon() {
    static auto *tokens = new std::vector<sec_token_t>;  // never destroyed: still reachable at exit
    sec_status_desc st{};
    // An EXPECT and not an ASSERT, since a constructor cannot return early as an ASSERT would
    // need; a failed start shows with its message.
    EXPECT_EQ(sec_start(&st, 0x40, &tok), 0) << st.desc;
    EXPECT_EQ(sec_login_as_service(&st, "vnkvq", tok), 0);
    tokens->push_back(tok);
  }
};

// The mechanism an identity context names: "none" without a name, else the test's.
const char *sec_mech_none_or(const char *name) { return name ? "tworound" : "none"; }

// Runs a whole dialogue between the client calls and the daemon calls; returns the
// daemon's last result and the identity (or "" when unauthenticated).
int handshake(Daemon &d, std::string &identity, int *rounds) {
  sec_status_desc st{};
  sec_buffer_desc cm{}, rec{};
  EXPECT_EQ(sec_get_client_methods(&st, &cm), 0);
  // The client's offer is cut down to what both sides have, and the result starts the client's
  // first round. Without a common method the function returns here, before any context exists.
  int rc = sec_reconcile_auth_methods(&cm, &rec);
  sec_release_buffer(&cm);
  if (rc) return rc;
  sec_context_t cctx = nullptr, sctx = nullptr;
  EXPECT_EQ(sec_setup_socket(d.tok, 5, SEC_SOCK_UNIX, 0, &sctx), 0);
  sec_buffer_desc in = rec, ctok{}, stok{};
  *rounds = 0;
  for (;;) {
    int crc = sec_initiate_sec_context(&st, 5, SEC_SOCK_UNIX, &in, &cctx, &ctok);
    // On the first pass in still shares rec's memory, which is released once after the loop; later
    // it holds the daemon's last reply, which is finished with once the client has read it.
    if (in.value != rec.value) sec_release_buffer(&in);
    EXPECT_TRUE(crc == 0 || crc == 1) << crc;
    rc = sec_receive_sec_context(&st, d.tok, &ctok, &sctx, &stok);
    sec_release_buffer(&ctok);
    ++*rounds;
    if (rc != SEC_S_CONTINUE) break;
    in = stok;
  }
  sec_release_buffer(&rec);
  if (rc == 0) {
    // The daemon's closing token also goes to the client, which must finish with success and not
    // ask for another round.
    EXPECT_EQ(sec_initiate_sec_context(&st, 5, SEC_SOCK_UNIX, &stok, &cctx, &ctok), 0);
    sec_buffer_desc idb{};
    // The identity goes through bytes and back, as when one process authenticates a client and
    // another needs to know who it is. What is checked below comes from the rebuilt context, not
    // from sctx.
    EXPECT_EQ(sec_create_cidb(&st, 0, sctx, &idb), 0);
    sec_context_t idctx = nullptr;
    EXPECT_EQ(sec_create_id_context(&st, d.tok, 0x52, &idb, &idctx), 0);
    sec_release_buffer(&idb);
    sec_mech_id_context_desc view{};
    EXPECT_EQ(sec_get_mech_id_context(idctx, &view), 0);
    EXPECT_STREQ(view.mech, sec_mech_none_or(view.name));
    char *name = nullptr, *mapped = nullptr;
    int irc = sec_get_client_identity(&st, idctx, &name, &mapped, 0);
    // Without authentication name is null, and building a string from null is undefined, so the
    // result code is looked at first.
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
  setenv("VN_SEC_IMP_MECHS", "none", 1);
  Daemon d;
  // Starts as something other than empty, so the check below proves that handshake() set it.
  std::string id = "x";
  int rounds = 0;
  EXPECT_EQ(handshake(d, id, &rounds), 0);
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(id, "");
  unsetenv("VN_SEC_IMP_MECHS");
}

TEST(Sec, RegisteredMechanismRunsTwoRounds) {
  // The set-up has already registered code 77, so a second registration must be refused without
  // disturbing the first, which the two rounds then use.
  EXPECT_EQ(sec_register_mechanism(&kTwo), SEC_S_BAD_ARG);
  setenv("VN_SEC_IMP_MECHS", "tworound none", 1);
  Daemon d;
  std::string id;
  int rounds = 0;
  EXPECT_EQ(handshake(d, id, &rounds), 0);
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(id, "tester@LOCALHOST");
  unsetenv("VN_SEC_IMP_MECHS");
}

TEST(Sec, ReconcileAndTokensRefuseBadInput) {
  setenv("VN_SEC_IMP_MECHS", "none", 1);
  Daemon d;
  sec_buffer_desc out{};
  struct Case {
    const char *name;
    std::vector<uint8_t> list;
    int rc;
  } cases[] = {
      {"none offered", {0x81, 1, 0, 0, 0, 0}, 0},
      {"only unknown", {0x81, 1, 0, 0, 0, 9}, SEC_S_NO_COMMON_METHOD},
      {"empty list", {0x81, 1}, SEC_S_NO_COMMON_METHOD},
      {"length not a whole number of codes", {0x81, 1, 0, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"a count in front (the old form)", {0x81, 1, 0, 1, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"wrong type", {0x80, 1, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"wrong version", {0x81, 2, 0, 0, 0, 0}, SEC_S_BAD_ARG},
      {"truncated", {0x81}, SEC_S_BAD_ARG},
  };
  for (auto &c : cases) {
    sec_buffer_desc b = buf(c.list);
    EXPECT_EQ(sec_reconcile_auth_methods(&b, &out), c.rc) << c.name;
    // out is released after refusals too and then reused, so the call must leave it in a state
    // that can be released.
    sec_release_buffer(&out);
  }
  struct Tok {
    const char *name;
    std::vector<uint8_t> tok;
  } toks[] = {
      {"short", {0x82, 1}},
      {"wrong type", {0x81, 1, 0, 0, 0, 0}},
      {"unknown mechanism", {0x82, 1, 0, 0, 0, 9}},
      {"none with payload", {0x82, 1, 0, 0, 0, 0, 'x'}},
      {"version 2", {0x82, 2, 0, 0, 0, 0, 0, 0}},
      {"version 3", {0x82, 3, 0, 0, 0, 0}},
  };
  for (auto &t : toks) {
    // A fresh context for each token, so one refusal cannot colour the next case.
    sec_context_t ctx = nullptr;
    ASSERT_EQ(sec_setup_socket(d.tok, 3, SEC_SOCK_TCP, 0, &ctx), 0);
    sec_buffer_desc b = buf(t.tok);
    EXPECT_EQ(sec_receive_sec_context(nullptr, d.tok, &b, &ctx, &out), SEC_S_UNAUTHENTICATED) << t.name;
    EXPECT_EQ(out.value, nullptr);
    // Starts as 1 so that a call which succeeds without writing the value does not pass for a
    // cleared one.
    uint32_t attr = 1;
    EXPECT_EQ(sec_get_ctx_attribute(nullptr, ctx, SEC_CTX_ATTR_FLAGS, &attr), 0);
    EXPECT_EQ(attr & SEC_CTX_F_PROTECT, 0u);
    sec_end_context(nullptr, &ctx);
  }
  std::vector<uint8_t> junk = {0x87, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 77, 0, 0, 2, 0, 0, 0, 0, 0, 0, 50};
  sec_buffer_desc jb = buf(junk);
  sec_context_t idctx = nullptr;
  // A damaged identity buffer is refused as a whole: 7, and no context for the caller to end.
  EXPECT_EQ(sec_create_id_context(nullptr, d.tok, 0x52, &jb, &idctx), 7);
  EXPECT_EQ(idctx, nullptr);
  unsetenv("VN_SEC_IMP_MECHS");
}

TEST(Sec, UnsetMechanismsAreTheConfiguredOnesByPriority) {
  unsetenv("VN_SEC_IMP_MECHS");
  sec_buffer_desc cm{};
  ASSERT_EQ(sec_get_client_methods(nullptr, &cm), 0);
  // After the two leading bytes come the codes, four bytes each and big-endian. 77 stands before 0
  // because its line has priority 1 against 5.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(cm.value), static_cast<uint8_t *>(cm.value) + cm.length),
            (std::vector<uint8_t>{0x81, 1, 0, 0, 0, 77, 0, 0, 0, 0}));
  sec_release_buffer(&cm);
}

TEST(Sec, IdentityBuffersOfNoneAndOfAMechanism) {
  setenv("VN_SEC_IMP_MECHS", "none", 1);
  Daemon d;
  sec_context_t sctx = nullptr;
  ASSERT_EQ(sec_setup_socket(d.tok, 5, SEC_SOCK_UNIX, 0, &sctx), 0);
  std::vector<uint8_t> none_tok = {0x82, 1, 0, 0, 0, 0};
  sec_buffer_desc in = buf(none_tok), out{}, idb{};
  ASSERT_EQ(sec_receive_sec_context(nullptr, d.tok, &in, &sctx, &out), 0);
  ASSERT_EQ(sec_create_cidb(nullptr, 0, sctx, &idb), 0);
  EXPECT_EQ(idb.length, 18);
  EXPECT_EQ(static_cast<uint8_t *>(idb.value)[0], 0x87);
  sec_release_buffer(&idb);
  sec_release_buffer(&out);
  sec_end_context(nullptr, &sctx);
  // A mechanism's client: name, mechanism and the mapped user's groups come back.
  setenv("VN_SEC_IMP_MECHS", "tworound", 1);
  Daemon d2;
  ASSERT_EQ(sec_setup_socket(d2.tok, 5, SEC_SOCK_UNIX, 0, &sctx), 0);
  // The client's tokens are written by hand: the mechanism's code 77, then the round's letter. The
  // first must give 1 for another round, the second 0.
  for (uint8_t round : {'a', 'b'}) {
    std::vector<uint8_t> t = {0x82, 1, 0, 0, 0, 77, round};
    sec_buffer_desc tb = buf(t);
    EXPECT_EQ(sec_receive_sec_context(nullptr, d2.tok, &tb, &sctx, &out), round == 'a' ? 1 : 0);
    sec_release_buffer(&out);
  }
  // Replaces the identity the mechanism set. The groups are looked up for the mapped user, so it
  // must be one the host knows; root is always there, with a group of the same name.
  ASSERT_EQ(sec_ctx_set_identity(sctx, "x@h", "root"), 0);
  ASSERT_EQ(sec_create_cidb(nullptr, 0, sctx, &idb), 0);
  sec_context_t idctx = nullptr;
  ASSERT_EQ(sec_create_id_context(nullptr, d2.tok, 0x52, &idb, &idctx), 0);
  sec_mech_id_context_desc view{};
  ASSERT_EQ(sec_get_mech_id_context(idctx, &view), 0);
  EXPECT_STREQ(view.name, "x@h");
  EXPECT_STREQ(view.mech, "tworound");
  // An ASSERT, because the next line reads the first group.
  ASSERT_GE(view.group_count, 1);
  EXPECT_STREQ(static_cast<const char *>(view.groups[0].value), "root");
  sec_end_context(nullptr, &idctx);
  sec_release_buffer(&idb);
  sec_end_context(nullptr, &sctx);
  std::string id;
  int rounds = 0;
  // The same daemon token serves another client, whose identity must be the mechanism's own and
  // not the one put in by hand above.
  EXPECT_EQ(handshake(d2, id, &rounds), 0);
  EXPECT_EQ(id, "tester@LOCALHOST");
  unsetenv("VN_SEC_IMP_MECHS");
}

TEST(Sec, StartRefusesABadMechanismVariableWithItsMessage) {
  struct Case {
    const char *value;
    int rc;
    const char *msg;
  } cases[] = {
      {"kerberos", 8, "2650-080"},
      {"none abcdefghijklmnopq", 8, "2650-076"},
  };
  for (const auto &c : cases) {
    setenv("VN_SEC_IMP_MECHS", c.value, 1);
    sec_status_desc st{};
    sec_token_t t = nullptr;
    EXPECT_EQ(sec_start(&st, 0x40, &t), c.rc) << c.value;
    EXPECT_EQ(t, nullptr);
    // rfind with position 0 matches only at the start, so this tests that the message begins with
    // its number.
    EXPECT_EQ(std::string(st.desc).rfind(c.msg, 0), 0u) << st.desc;
    // A client passes over what it does not know.
    sec_buffer_desc cm{};
    // Character 7 is the last digit of the message number and tells the cases apart. "2650-080"
    // ends in 0: the client skips the unknown name and is left with nothing to offer. "2650-076"
    // ends in 6: the value itself is bad, and the client gets 8 as the daemon does.
    EXPECT_EQ(sec_get_client_methods(&st, &cm), c.rc == 8 && c.msg[7] == '0' ? SEC_S_NO_COMMON_METHOD : c.rc) << c.value;
    sec_release_buffer(&cm);
  }
  unsetenv("VN_SEC_IMP_MECHS");
}

}  // namespace

namespace {

// A configuration read once and then removed: its mechanisms are no longer offered, "none"
// still is.
TEST(Sec, RemovedConfigurationLeavesNone) {
  unsetenv("VN_SEC_IMP_MECHS");
  sec_buffer_desc cm{};
  ASSERT_EQ(sec_get_client_methods(nullptr, &cm), 0);
  // Two leading bytes and two codes of four make 10, which proves the configuration had been read
  // before it goes away.
  EXPECT_EQ(cm.length, 10);
  sec_release_buffer(&cm);
  std::string cfg = std::getenv("VN_SEC_CONFIG");
  std::string kept = cfg + ".kept";
  // The file is renamed and not deleted, so it can be put back at the end for whatever runs next
  // in the process.
  ASSERT_EQ(std::rename(cfg.c_str(), kept.c_str()), 0);
  ASSERT_EQ(sec_get_client_methods(nullptr, &cm), 0);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(cm.value), static_cast<uint8_t *>(cm.value) + cm.length),
            (std::vector<uint8_t>{0x81, 1, 0, 0, 0, 0}));
  sec_release_buffer(&cm);
  std::rename(kept.c_str(), cfg.c_str());
}

}  // namespace
