// The "hba2" plug-in through the security library, against a double of the authentication
// daemon written from its protocol: one framed message each way on the server socket of a
// private run root (a 4-byte length, nine header words, the payload), the payload an HBA2
// reply the case gives. Server rows feed sec_receive_sec_context a client's token; client rows
// run both rounds of sec_initiate_sec_context. What the real daemon does is tested through
// kvqd; these rows are the plug-in's own decisions on what the daemon answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vn/hba2_client.h"
#include "vn/hba2_rec.h"
#include "vn/sec.h"
#include "vn/sec_mal.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;
using Bytes = std::vector<uint8_t>;

// The plug-in's mechanism code. It has to agree with the code in the vnsec.cfg line, in the framed
// tokens and in the method list the client rows offer.
constexpr uint32_t kCode = 3;

// What the double answers to one request. An empty text or ccdb goes out as a null buffer, and a
// lifetime of -1 makes the answer describe a server credential.
struct Reply {
  uint32_t status = 0, flags = 0;
  int32_t lifetime = 0;
  std::string name, host, ccdb;
};

// The double: answers each request with the next reply of its script and keeps what it read.
class Daemon {
 public:
  // The socket listens once the constructor returns, so a client that connects before the thread
  // reaches accept waits in the backlog instead of being refused. The unlink comes first because
  // bind fails on a path that exists.
  explicit Daemon(const std::string &root) : path_(root + "/var/vn/IW/soc/vncas/server/.vncassrv") {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) ADD_FAILURE() << "bind";
  }
  // The shutdown wakes a thread still waiting in accept, which then returns, so a case that sends
  // fewer requests than its script holds does not hang in join. The join must come before the
  // members go, since the thread walks script_ and a joinable std::thread may not be destroyed.
  ~Daemon() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
    unlink(path_.c_str());
  }
  // To be called once per object: assigning to thread_ while it is joinable ends the process. Each
  // reply serves one connection, in script order.
  void serve(std::vector<Reply> script) {
    script_ = std::move(script);
    thread_ = std::thread([this] {
      for (const Reply &r : script_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        answer(c, r);
        close(c);
      }
    });
  }
  // Filled before the reply is written, so a test whose library call has had its answer finds the
  // request here.
  std::vector<hba2_request_desc> seen;  // released by the test
  std::vector<uint32_t> ops;

 private:
  // A stream socket may deliver a message in pieces, so this reads on until n bytes are there; end
  // of file or an error gives false.
  static bool read_all(int fd, void *p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd, static_cast<char *>(p) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void answer(int c, const Reply &r) {
    uint32_t len = 0;
    // The length is in network order and does not count its own four bytes. The 36 checked below
    // are the nine header words, so a message of exactly 36 has an empty payload.
    if (!read_all(c, &len, 4)) return;
    Bytes in(ntohl(len));
    if (in.size() < 36 || !read_all(c, in.data(), in.size())) return;
    // Header word i, counted from 0 after the length, in host order. Word 3 is the operation,
    // which the tests compare with "then".
    auto word = [&](size_t i) {
      uint32_t w;
      std::memcpy(&w, in.data() + 4 * i, 4);
      return ntohl(w);
    };
    ops.push_back(word(3));
    sec_buffer_desc payload{static_cast<int32_t>(in.size() - 36), in.data() + 36};
    hba2_request_desc rq{};
    if (hba2_unmarshal_request(&payload, &rq) == 0) seen.push_back(rq);
    hba2_reply_desc rp{};
    rp.magic = HBA2_C_REPLY_MAGIC;
    rp.version = HBA2_C_REPLY_V1;
    rp.status = r.status;
    rp.flags = r.flags;
    rp.ctx_lifetime = r.lifetime;
    // Texts count their 0 byte, so "kvqd" has length 5. The buffers point into the script's
    // strings and own nothing, so rp must not be given to hba2_release_reply.
    auto text = [](const std::string &s) {
      return s.empty() ? sec_buffer_desc{0, nullptr}
                       : sec_buffer_desc{static_cast<int32_t>(s.size() + 1), const_cast<char *>(s.c_str())};
    };
    rp.name = text(r.name);
    rp.host = text(r.host);
    // Bytes, not text: no 0 byte is counted, so "SERVER-CCDB" has length 11.
    rp.ccdb = r.ccdb.empty() ? sec_buffer_desc{0, nullptr}
                             : sec_buffer_desc{static_cast<int32_t>(r.ccdb.size()), const_cast<char *>(r.ccdb.data())};
    sec_buffer_desc body{0, nullptr};
    if (hba2_marshal_reply(&rp, &body) != 0) return;
    // 40 is the length word and the nine header words. A body of 100 bytes makes 140 in all, with
    // 136 in the length word and 100 in the last header word.
    Bytes out(40 + static_cast<size_t>(body.length));
    // Because the length comes first, head[i + 1] is header word i. Words 2, 3, 5, 6 and 7 repeat
    // the request's, word 4 carries the status and word 8 the body length.
    uint32_t head[10] = {htonl(static_cast<uint32_t>(out.size() - 4)), htonl(0x6b656c6fu), htonl(1), htonl(word(2)),
                         htonl(word(3)), htonl(r.status), htonl(word(5)), htonl(word(6)), htonl(word(7)),
                         htonl(static_cast<uint32_t>(body.length))};
    std::memcpy(out.data(), head, 40);
    std::memcpy(out.data() + 40, body.value, static_cast<size_t>(body.length));
    std::free(body.value);
    ssize_t w = write(c, out.data(), out.size());
    (void)w;
  }
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<Reply> script_;
};

// Frames mechanism bytes as the peer's library would, so that the library under test unwraps them
// before it calls the plug-in. An empty string makes a token without mechanism bytes.
Bytes token(const std::string &mech_bytes) {
  sec_buffer_desc d{static_cast<int32_t>(mech_bytes.size()), const_cast<char *>(mech_bytes.data())}, out{0, nullptr};
  EXPECT_EQ(sec__wrap_mech_ccdb(&d, kCode, 1, 0, 0, &out), 0);
  Bytes b(static_cast<uint8_t *>(out.value), static_cast<uint8_t *>(out.value) + out.length);
  std::free(out.value);
  return b;
}

// The mechanism bytes of a framed token.
std::string unwrap(const sec_buffer_desc &tok) {
  uint32_t code = 0;
  int ver = 0, seq = 0, fl = 0;
  sec_buffer_desc d{0, nullptr};
  // "?" equals none of the expected strings, so a token that does not unwrap fails the comparison
  // in the test.
  if (sec__unwrap_mech_ccdb(&tok, &code, &ver, &seq, &fl, &d) != 0) return "?";
  std::string s(static_cast<char *>(d.value), static_cast<size_t>(d.length));
  sec__free_buffer(&d);
  return s;
}

// Starts the security library once for the whole suite, on a private run root. The tests share the
// root and the token, while each case sets up its own Daemon on the same socket path; the one
// before must therefore be destroyed first.
class Hba2Plugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = run_root_.make("vn-mpmhba2-");
    ASSERT_FALSE(root_.empty());
    // The server folder must exist for the double to bind in it, and the client folder because
    // each daemon call binds its own socket there.
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/IW/soc/vncas/server " + root_ + "/var/vn/IW/soc/vncas/client " + root_ +
                 "/var/vn/cfg").code, 0);
    // Both files are written before sec_start, so the library finds the mechanism and its map from
    // the beginning.
    std::ofstream(root_ + "/var/vn/cfg/vnsec.cfg") << "1 hba2 0x00000003 " << MPM_HBA2 << " \n";
    // The "hba" line belongs to another mechanism; it is there so that a test can show "hba2" does
    // not use it.
    std::ofstream(root_ + "/var/vn/cfg/vnsec_map.local") << "hba2: mapped@h1.example=daemon\nhba2: *@h2.example=guest\n"
                                                         << "hba: mapped@h3.example=root\n";
    sec_status_desc st{};
    ASSERT_EQ(sec_start(&st, 0x40, &token_), 0) << st.desc;
  }
  static void TearDownTestSuite() { run_root_.remove(); }
  static inline vn_test::RunRoot run_root_;
  static std::string root_;
  static sec_token_t token_;
};
std::string Hba2Plugin::root_;
sec_token_t Hba2Plugin::token_ = nullptr;

// rc stays -1 when the socket could not be set up, which differs from the library's refusal.
struct Accepted {
  int rc = -1;
  std::string identity, mapped, out, desc;  // desc: the status's text
};

// One server round on socket `fd` of kind `kind` with the client's mechanism bytes `ccdb`.
Accepted accept_on(sec_token_t tok, int fd, uint32_t kind, const std::string &ccdb) {
  Accepted a;
  sec_context_t ctx = nullptr;
  if (sec_setup_socket(tok, fd, kind, 0, &ctx) != 0) return a;
  // Must live until the receive call is done, because in only points at its bytes.
  Bytes t = token(ccdb);
  sec_buffer_desc in{static_cast<int32_t>(t.size()), t.data()}, out{0, nullptr};
  sec_status_desc st{};
  a.rc = sec_receive_sec_context(&st, tok, &in, &ctx, &out);
  a.desc = st.desc;
  if (a.rc == 0) {
    a.out = unwrap(out);
    sec_buffer_desc idb{0, nullptr};
    sec_context_t id = nullptr;
    char *name = nullptr, *mapped = nullptr;
    // The identity is taken the way a server program would: from the context to a credential
    // buffer, to an identity context, to the names. If a step fails, both names stay empty and a
    // row that expects an identity fails.
    if (sec_create_cidb(&st, 0, ctx, &idb) == 0 && sec_create_id_context(&st, tok, 0x52, &idb, &id) == 0 &&
        sec_get_client_identity(&st, id, &name, &mapped, 0) == 0) {
      a.identity = name ? name : "";
      a.mapped = mapped ? mapped : "";
    }
    sec_release_name(name);
    sec_release_name(mapped);
    sec_release_buffer(&idb);
    if (id) sec_end_context(&st, &id);
  }
  sec_release_buffer(&out);
  if (ctx) sec_end_context(&st, &ctx);
  return a;
}

// A TCP connection over `addr` (both ends); the server's end in `server`, the client's returned.
int tcp_pair(const char *addr, int &server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  socklen_t al = sizeof a;
  // The port is bound as 0, so the system picks a free one; getsockname writes it back into a,
  // which connect uses below.
  if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&a), &al) != 0)
    return -1;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The client's end is bound to addr as well, because the plug-in judges the peer's address that
  // it gets from getpeername on the server's end.
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &me.sin_addr);
  if (bind(c, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
      connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return -1;
  // One thread can play both ends: the listening socket's backlog completes the connection, so
  // connect returns before accept is called.
  server = accept(l, nullptr, nullptr);
  close(l);
  return c;
}

// The daemon's "then" answers decide the server's verdict: only a client credential with the
// broker's own CCDB to send back is taken; an identity whose host is a loopback identity only
// from a client on this host.
TEST_F(Hba2Plugin, ServerTakesOnlyAClientCredentialWithItsAnswer) {
  // The answer that is accepted. Each variant below changes what its row is about and keeps the
  // rest, so a refusal can be put down to that change; the refused one replaces the whole answer
  // with status 16. "nobody" has no line in the map file, so its mapped name is empty.
  const Reply good{0, 0, 43200, "nobody", "h1.example", "SERVER-CCDB"};
  Reply server_cred = good, no_answer = good, refused = good, ambiguous = good, mapped = good;
  server_cred.lifetime = -1;
  no_answer.ccdb.clear();
  refused = Reply{16, 0, 0, "", "", ""};
  ambiguous.flags = HBA2_C_REPLY_AMBIGUOUS;
  mapped.name = "mapped";
  // The expected reply token is not in the table: it is "SERVER-CCDB" for each accepted row and
  // nothing for the others.
  struct Case {
    const char *what;
    Reply reply;
    const char *over;  // "unix", or the address both TCP ends use
    int rc;
    const char *identity, *mapped;
  } cases[] = {
      {"a client credential", good, "unix", 0, "nobody@h1.example", ""},
      {"mapped by the map file", mapped, "unix", 0, "mapped@h1.example", "daemon"},
      {"a server credential", server_cred, "unix", SEC_S_UNAUTHENTICATED, "", ""},
      {"no CCDB to answer with", no_answer, "unix", SEC_S_UNAUTHENTICATED, "", ""},
      {"refused by the daemon", refused, "unix", SEC_S_UNAUTHENTICATED, "", ""},
      {"ambiguous, on this host", ambiguous, "unix", 0, "nobody@h1.example", ""},
      {"ambiguous, over loopback TCP", ambiguous, "127.0.0.1", 0, "nobody@h1.example", ""},
      {"ambiguous, from another address", ambiguous, "10.79.0.1", SEC_S_UNAUTHENTICATED, "", ""},
      {"not ambiguous, from another address", good, "10.79.0.1", 0, "nobody@h1.example", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(root_);
    d.serve({c.reply});
    Accepted a;
    if (std::strcmp(c.over, "unix") == 0) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // The descriptor's kind alone tells the plug-in that the client is on this host; it then
      // takes a loopback identity without looking at an address.
      a = accept_on(token_, sv[0], SEC_SOCK_UNIX, "CLIENT-CCDB");
      close(sv[0]);
      close(sv[1]);
    } else if (std::strncmp(c.over, "127.", 4) == 0) {
      int server = -1, client = tcp_pair(c.over, server);
      ASSERT_GE(client, 0);
      a = accept_on(token_, server, SEC_SOCK_TCP, "CLIENT-CCDB");
      close(client);
      close(server);
    } else {
      // Another address: a child in a network namespace of its own gives its loopback device
      // that address, so both ends of the connection have it.
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      // The child alone enters the new namespace, so the test process keeps its network. The
      // double's thread runs only in the parent, as fork copies just the calling thread. The child
      // still reaches it, because a Unix-domain socket bound to a path is found through the file
      // system and not through the network namespace.
      pid_t child = fork();
      if (child == 0) {
        close(p[0]);
        // The child leaves by _exit on each path, so it never runs the destructor of its copy of
        // d, which would join a thread the child does not have and remove the parent's socket. The
        // status tells the step that failed: 2 the namespace or address, 3 the connection, 4 the
        // pipe.
        if (unshare(CLONE_NEWNET) != 0 ||
            std::system(("ip link set lo up && ip addr add " + std::string(c.over) + "/32 dev lo").c_str()) != 0)
          _exit(2);
        int server = -1, client = tcp_pair(c.over, server);
        if (client < 0) _exit(3);
        Accepted got = accept_on(token_, server, SEC_SOCK_TCP, "CLIENT-CCDB");
        // Three lines: result, identity, mechanism bytes of the answer. The mapped name is not
        // sent, so a.mapped stays empty, as the rows that run in a child expect.
        std::string line = std::to_string(got.rc) + "\n" + got.identity + "\n" + got.out + "\n";
        _exit(write(p[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4);
      }
      // The parent's copy of the write end has to be closed, or the read loop would never see end
      // of file after the child exits.
      close(p[1]);
      std::string got;
      char buf[256];
      for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(p[0]);
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      size_t one = got.find('\n'), two = got.find('\n', one + 1);
      ASSERT_NE(two, std::string::npos) << got;
      a.rc = std::atoi(got.c_str());
      a.identity = got.substr(one + 1, two - one - 1);
      a.out = got.substr(two + 1, got.size() - two - 2);
    }
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.identity, c.identity);
    EXPECT_EQ(a.mapped, c.mapped);
    EXPECT_EQ(a.out, c.rc == 0 ? "SERVER-CCDB" : "");
    // Refused rows also reach the daemon exactly once, so those it answers with status 0 are
    // refused by the plug-in's own check of the answer.
    ASSERT_EQ(d.seen.size(), 1u);
    EXPECT_EQ(d.ops, std::vector<uint32_t>{HBA2_C_OP_THEN});
    EXPECT_EQ(std::string(static_cast<char *>(d.seen[0].ccdb.value), static_cast<size_t>(d.seen[0].ccdb.length)),
              "CLIENT-CCDB");
    for (auto &r : d.seen) hba2_release_request(&r);
  }
}

// Client: "quir" for "kvqd" on this host, then the broker's CCDB must verify as a server
// credential owned by "kvqd" for the host the first answer named; a broker that sends none is
// refused.
TEST_F(Hba2Plugin, ClientRequiresTheBrokersCredential) {
  // Over a Unix-domain socket the plug-in asks for this host by its gethostname name, so the test
  // takes the name in the same way to compare it.
  char here[256] = {0};
  ASSERT_EQ(gethostname(here, sizeof here - 1), 0);
  // The host in the answer is not the one asked for. Round 2 must compare with this one, so the
  // accepted row would fail if the plug-in kept the name it had sent.
  const Reply quir{0, 0, 0, "kvqd", "h1.example", "CLIENT-CCDB"};
  // Lifetime -1 marks a server credential. No ccdb is needed here, since the client sends nothing
  // after round 2.
  const Reply server{0, 0, -1, "kvqd", "h1.example", ""};
  Reply other_owner = server, other_host = server, client_cred = server;
  other_owner.name = "root";
  other_host.host = "h2.example";
  client_cred.lifetime = 43200;
  struct Case {
    const char *what;
    std::vector<Reply> script;
    // Null means that round 1 itself must fail and no second call is made. The empty string still
    // makes a second call, which the plug-in refuses before it asks the daemon; that script
    // therefore holds one reply only.
    const char *answer;  // the broker's last token's mechanism bytes
    int rc;
  } cases[] = {
      {"the broker's credential", {quir, server}, "SERVER-CCDB", SEC_S_OK},
      {"owned by another", {quir, other_owner}, "SERVER-CCDB", SEC_S_UNAUTHENTICATED},
      {"for another host", {quir, other_host}, "SERVER-CCDB", SEC_S_UNAUTHENTICATED},
      {"a client credential", {quir, client_cred}, "SERVER-CCDB", SEC_S_UNAUTHENTICATED},
      {"nothing from the broker", {quir}, "", SEC_S_UNAUTHENTICATED},
      {"no credential from the daemon", {Reply{16, 0, 0, "", "", ""}}, nullptr, SEC_S_UNAUTHENTICATED},
  };
  sec_buffer_desc methods{0, nullptr};
  ASSERT_EQ(sec_get_client_methods(nullptr, &methods), 0);
  sec_release_buffer(&methods);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(root_);
    d.serve(c.script);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The last four bytes are the mechanism code, most significant byte first, so the client is
    // offered "hba2" and nothing else.
    uint8_t list[6] = {SEC_LIST_TYPE, 1, 0, 0, 0, kCode};
    sec_buffer_desc in{6, list}, tok{0, nullptr};
    sec_context_t ctx = nullptr;
    int rc = sec_initiate_sec_context(nullptr, sv[0], SEC_SOCK_UNIX, &in, &ctx, &tok);
    if (c.answer) {
      ASSERT_EQ(rc, SEC_S_CONTINUE);
      EXPECT_EQ(unwrap(tok), "CLIENT-CCDB");
      Bytes last = token(c.answer);
      sec_buffer_desc lin{static_cast<int32_t>(last.size()), last.data()}, lout{0, nullptr};
      // The same ctx has to be passed again: the host kept from round 1 hangs on it, and without
      // it the plug-in would take this call for a first round.
      rc = sec_initiate_sec_context(nullptr, sv[0], SEC_SOCK_UNIX, &lin, &ctx, &lout);
      sec_release_buffer(&lout);
    }
    EXPECT_EQ(rc, c.rc);
    sec_release_buffer(&tok);
    if (ctx) sec_end_context(nullptr, &ctx);
    close(sv[0]);
    close(sv[1]);
    // At least one, because rows that reach verification add a "then" request. Only the first
    // request, the "quir", is looked at below.
    ASSERT_GE(d.seen.size(), 1u);
    EXPECT_EQ(std::string(static_cast<char *>(d.seen[0].target_name.value)), "kvqd");
    EXPECT_EQ(std::string(static_cast<char *>(d.seen[0].target_host.value)), here);
    // No HBA2_C_REQ_ADDR: the target is a host name for the daemon to resolve, not an address to
    // be used as given.
    EXPECT_EQ(d.seen[0].flags, 0u);
    for (auto &r : d.seen) hba2_release_request(&r);
  }
}

// The translator reads "user@host" identities and entries of the "hba2" lines only, as the
// identity-mapping check command shows.
TEST_F(Hba2Plugin, TranslatorMapsThroughTheMapFile) {
  // The identity, the command's exit code and a part of its output. 38 is a well-formed identity
  // that no "hba2" line matches; 31 is one without exactly one "@". The second row matches through
  // the "*" in "*@h2.example".
  struct {
    const char *id;
    int code;
    const char *says;
  } cases[] = {{"mapped@h1.example", 0, "mapped@h1.example maps to daemon"},
               {"anyone@h2.example", 0, "anyone@h2.example maps to guest"},
               {"mapped@h3.example", 38, "No mapping found"},  // an "hba" line
               {"no-host", 31, "Network identifier is incorrect"},
               {"a@b@c", 31, "Network identifier is incorrect"}};
  for (const auto &c : cases) {
    Cmd r = sh(bin("vnusermapcheck") + " -m hba2 '" + c.id + "'");
    EXPECT_EQ(r.code, c.code) << c.id << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.id << ": " << r.out;
  }
}

// Without a daemon neither side authenticates, and both say why in their status.
TEST_F(Hba2Plugin, NoDaemonNoSession) {
  // With the path gone, connect fails at once, so both sides meet a socket error and not a wait
  // for an answer.
  unlink((root_ + "/var/vn/IW/soc/vncas/server/.vncassrv").c_str());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Accepted a = accept_on(token_, sv[0], SEC_SOCK_UNIX, "CLIENT-CCDB");
  EXPECT_EQ(a.rc, SEC_S_UNAUTHENTICATED);
  // rfind with position 0 tests for a prefix. The errno value follows the prefix and is left open.
  EXPECT_EQ(a.desc.rfind("2649-006 Error on socket operation (connect: errno = ", 0), 0u) << a.desc;
  uint8_t list[6] = {SEC_LIST_TYPE, 1, 0, 0, 0, kCode};
  sec_buffer_desc in{6, list}, tok{0, nullptr};
  sec_context_t ctx = nullptr;
  sec_status_desc st{};
  // Fails in round 1, before any token is made, and the connect error has to come through refuse()
  // into the caller's status text.
  EXPECT_EQ(sec_initiate_sec_context(&st, sv[0], SEC_SOCK_UNIX, &in, &ctx, &tok), SEC_S_UNAUTHENTICATED);
  EXPECT_EQ(std::string(st.desc).rfind("2649-006 Error on socket operation (connect: errno = ", 0), 0u) << st.desc;
  sec_release_buffer(&tok);
  if (ctx) sec_end_context(nullptr, &ctx);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
