// End to end: a private run root, the controller master sxmmstr, sxmctl, and sxm_testd (a
// daemon built on the daemon-support library) started through the master.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vn_e2e.h"

#include "vn/sxm.h"
#include "vn/sxm_proto.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

namespace {

using namespace vn::sxm;

using namespace vn_e2e;


// One reply of a request as libsxm hands it out.
struct Reply {
  int cont;
  std::string rec;
};

struct Exchange {
  int rc = 0;
  std::vector<Reply> replies;
  const Reply& final() const { return replies.back(); }
  std::vector<std::string> informs() const {
    std::vector<std::string> v;
    for (const auto& r : replies)
      if (r.cont == SXM_CONTINUED) v.push_back(read_reply_record(r.rec).msg);
    return v;
  }
  std::vector<StatusEntry> entries() const {
    std::vector<StatusEntry> v;
    for (const auto& r : replies)
      if (r.cont == SXM_STATCONTINUED)
        for (size_t off = SXM_HDR_LEN; off + SXM_STAT_ENTRY_LEN <= r.rec.size(); off += SXM_STAT_ENTRY_LEN)
          v.push_back(read_status_entry(
              {reinterpret_cast<const uint8_t*>(r.rec.data()) + off, SXM_STAT_ENTRY_LEN}));
    return v;
  }
};

Exchange ask(const std::string& name, int action, int p1 = 0, int p2 = 0,
             const std::string& text = "") {
  std::string req = encode_subsys_request({SXM_OBJ_SUBSYS, static_cast<int16_t>(action),
                                           static_cast<int16_t>(p1), static_cast<int16_t>(p2),
                                           name, text});
  Exchange ex;
  sxm_rqhandle_t h{-1, 0};
  int cont = SXM_NEWREQUEST;
  std::vector<char> buf(SXM_STAT_RECORD_MAX);
  for (int i = 0; i < 100; ++i) {
    short len = static_cast<short>(buf.size());
    ex.rc = sxmsrqt_r("", name.c_str(), 0, static_cast<short>(req.size()), req.data(), &len,
                      buf.data(), 0, &cont, &h);
    ex.replies.push_back({cont, std::string(buf.data(), len > 0 ? static_cast<size_t>(len) : 0)});
    if (cont == SXM_END) break;
  }
  return ex;
}

class Sxm : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-sxme-");
    ASSERT_FALSE(root_.empty());
    chmod(root_.c_str(), 0755);  // so that another user reaches the master's socket
    lock_ = root_ + "/testd.lock";
    std::ofstream(lock_) << "lock\n";
  }

  void TearDown() override {
    stop_master();
    for (pid_t p : pids_)
      if (p > 0 && alive(p)) kill(p, SIGKILL);
    for (int proj : {5, 6}) {
      int id = semget(ftok(lock_.c_str(), proj), 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    int q = msgget(queue_key(), 0);
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
  }

  key_t queue_key() const { return ftok(root_.c_str(), 'q'); }

  void start_master() {
    std::string out;
    ASSERT_TRUE(run_root_.start_master(&out)) << out;
    master_ = run_root_.master();
  }

  void stop_master() {
    run_root_.stop_master();
    master_ = 0;
  }

  Cmd ctl(const std::string& args) { return vn_test::ctl(run_root_, args); }

  void add(const std::string& name, const std::string& opts) {
    Cmd r = ctl("add " + name + " " + bin("sxm_testd") + " " + opts);
    ASSERT_EQ(r.code, 0) << r.out;
  }

  pid_t start(const std::string& name) {
    pid_t pid = 0;
    Cmd r = vn_test::start(run_root_, name, &pid);
    EXPECT_EQ(r.code, 0) << r.out;
    pids_.push_back(pid);
    return pid;
  }

  // The subsystem's state word from the short status ("active", "inoperative", ...).
  std::string state(const std::string& name) {
    Cmd r = ctl("status " + name);
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name + " ", 0) == 0) return line.substr(line.find_last_of(' ') + 1);
    return "?" + r.out;
  }

  // The pid in the short status of a subsystem, 0 when none.
  pid_t status_pid(const std::string& name) {
    Cmd r = ctl("status " + name);
    size_t p = r.out.find("\n" + name + " ");
    if (p == std::string::npos) return 0;
    std::istringstream in(r.out.substr(p + 1));
    std::string n, group, word;
    in >> n >> group >> word;
    return std::atoi(word.c_str());
  }

  // The master dies as by a crash: its subsystems are left running.
  void kill_master() {
    ASSERT_GT(master_, 0);
    kill(master_, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(master_); }));
    master_ = 0;
  }

  bool report_has(const std::string& file, const std::string& what) {
    return eventually([&] { return slurp(file).find(what) != std::string::npos; });
  }

  vn_test::RunRoot run_root_;
  std::string root_, lock_;
  pid_t master_ = 0;
  std::vector<pid_t> pids_;
};

TEST_F(Sxm, CtlReportsClearErrors) {
  Cmd r = ctl("status");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("sxmmstr is not running"), std::string::npos) << r.out;
  EXPECT_EQ(ctl("start testd").code, 1);

  start_master();
  struct Case {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"start nosuch", 1, "no such subsystem"},
      {"stop nosuch", 1, "no such subsystem"},
      {"status nosuch", 1, "no such subsystem"},
      {"refresh nosuch", 1, "no such subsystem"},
      {"remove nosuch", 1, "no such subsystem"},
      {"add bad/name /bin/true", 1, "subsystem name must be"},
      {"add t relative/prog", 1, "absolute"},
      {"add t /bin/true -c pipe", 1, "socket, msgq or signal"},
      {"add t /bin/true -a '\"open'", 1, "arguments malformed"},
      {"add t /bin/true -c msgq", 1, "key other than 0"},
      {"add t /bin/true -n NOSIG", 1, "unknown signal"},
      {"frobnicate", 2, "unknown command"},
      {"request", 2, "needs a subsystem name"},
  };
  for (const auto& c : cases) {
    Cmd x = ctl(c.args);
    EXPECT_EQ(x.code, c.code) << c.args << ": " << x.out;
    EXPECT_NE(x.out.find(c.says), std::string::npos) << c.args << ": " << x.out;
  }
  // A definition that names a program that cannot run is refused at start.
  ASSERT_EQ(ctl("add ghost /nonexistent/prog").code, 0);
  Cmd g = ctl("start ghost");
  EXPECT_EQ(g.code, 1);
  EXPECT_NE(g.out.find("cannot run /nonexistent/prog"), std::string::npos) << g.out;
  EXPECT_EQ(ctl("add ghost /bin/true").code, 1);  // already defined
  EXPECT_EQ(ctl("remove ghost").code, 0);

  Cmd second = sh(bin("sxmmstr"));
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out;
}

// sxmctl prints what the subsystem put in its replies, in the object text as well as in the
// message (the authentication daemon answers a refused refresh in the object text), and
// exits non-zero on a failure.
TEST_F(Sxm, CtlPrintsTheSubsystemsText) {
  start_master();
  ASSERT_EQ(ctl("add raw " + bin("sxm_rawd")).code, 0);
  start("raw");
  struct Case {
    std::string args;
    int code;
    std::string out;
  } cases[] = {
      {"refresh raw", 1, "sxmctl: raw: 2649-004 Configuration file error. (-1)\n"},
      {"request raw 310", 0, "first of two\nsecond of two\n"},
      {"request raw 311", 1, "sxmctl: raw: an object text\nand a message (-1)\n"},
      {"request raw 312", 1, "sxmctl: raw: the request is not served by this subsystem (-9129)\n"},
  };
  for (const auto& c : cases) {
    Cmd x = ctl(c.args);
    EXPECT_EQ(x.code, c.code) << c.args << ": " << x.out;
    EXPECT_EQ(x.out, c.out) << c.args;
  }
}

TEST_F(Sxm, MasterRefusesADamagedTable) {
  sh("mkdir -p " + root_ + "/var/vn/sxm");
  std::ofstream(root_ + "/var/vn/sxm/subsystems") << "name=a path=/a\nname=b path=relative\n";
  Cmd r = sh(bin("sxmmstr"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("line 2"), std::string::npos) << r.out;
}

TEST_F(Sxm, SocketDaemonAnswersRequests) {
  start_master();
  std::string rep = root_ + "/testd.report";
  add("testd", "-a '-o " + rep + " -x " + lock_ + " -j 5'");
  pid_t pid = start("testd");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report_has(rep, "rc=0 mode=1 ")) << slurp(rep);  // started by the controller
  EXPECT_EQ(state("testd"), "active");

  // Long status: the controller's own status entries, then the daemon's, then a message.
  Exchange st = ask("testd", SXM_ACT_STATUS, 1);
  EXPECT_EQ(st.rc, 0);
  auto e = st.entries();
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ(e[0].label, "Subsystem");
  EXPECT_EQ(e[1].label, "testd");
  EXPECT_EQ(e[1].objtype, SXM_OBJ_SUBSYS);
  EXPECT_EQ(e[1].status, SXM_ST_ACTIVE);
  EXPECT_EQ(e[1].text, "- " + std::to_string(pid) + " active");
  EXPECT_EQ(e[3].label.substr(0, 16), "Requests served:");
  EXPECT_EQ(e[3].text, "1");
  EXPECT_EQ(e[4].text, "100%% of nothing");
  EXPECT_EQ(st.informs(), std::vector<std::string>{"subsystem testd"});
  EXPECT_EQ(st.final().cont, SXM_END);
  Cmd l = ctl("status -l testd");
  EXPECT_EQ(l.code, 0);
  EXPECT_NE(l.out.find("Requests served:"), std::string::npos) << l.out;

  // A 150-character informational line arrives as 137 and 13 characters.
  Exchange in = ask("testd", 300);
  EXPECT_EQ(in.rc, 0);
  EXPECT_EQ(in.informs(), (std::vector<std::string>{std::string(137, 'x'), std::string(13, 'x')}));
  ASSERT_EQ(in.replies.size(), 3u);
  EXPECT_EQ(in.replies[0].rec.size(), 218u + 138u);

  struct Case {
    int action, p1, p2;
    std::string text;
    int rc;
    std::string msg;
  } cases[] = {
      {SXM_ACT_STOP, 2, 0, "", SXM_EBADREQ, ""},       // stop with a parameter not supported
      {999, 0, 0, "", SXM_ENOTSUPP, ""},               // a number without a handler
      {SXM_ACT_START, 0, 0, "", SXM_ENOTSUPP, ""},
      {3, 0, 0, "", SXM_EBADREQ, ""},
      {200, 0, 0, "", SXM_EBADREQ, ""},
      {SXM_ACT_STATUS, 0, 0, "", SXM_ENOTSUPP, ""},    // short status is the controller's
      {SXM_ACT_TRACE, 0, 5, "", SXM_EBADREQ, ""},
      {SXM_ACT_TRACE, 1, 1, "", 0, ""},
      {SXM_ACT_REFRESH, 0, 0, "", 0, ""},
      {301, 7, 0, "", -1, "request 301 failed with 7\n"},
      {302, 3, 4, "", 0, ""},
      {302, 3, 4, "some text", 0, ""},
  };
  for (const auto& c : cases) {
    Exchange x = ask("testd", c.action, c.p1, c.p2, c.text);
    EXPECT_EQ(x.rc, c.rc) << c.action;
    ReplyView v = read_reply_record(x.final().rec);
    EXPECT_EQ(v.rc, c.rc) << c.action;
    EXPECT_EQ(v.objname, "testd");
    if (!c.msg.empty()) {
      EXPECT_EQ(v.msg, c.msg);
    }
  }
  EXPECT_EQ(ask("testd", 302).informs(), std::vector<std::string>{"text=(null) len=0 p1=0 p2=0"});
  EXPECT_EQ(ask("testd", 302, 0, 0, "abc").informs(),
            std::vector<std::string>{"text=abc len=3 p1=0 p2=0"});
  EXPECT_EQ(ask("testd", 304).informs().size(), 1u);
  EXPECT_EQ(ask("testd", 303).informs().size(), 2u);
  EXPECT_EQ(state("testd"), "active");  // the bad stop changed nothing

  Cmd bad = ctl("request testd 1 2");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("(-9087)"), std::string::npos) << bad.out;
  Cmd none = ctl("request testd 999");
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("(-9129)"), std::string::npos) << none.out;

  // A second exclusive instance gets 17 while the first runs.
  std::string rep2 = root_ + "/testd2.report";
  add("testd2", "-a '-o " + rep2 + " -x " + lock_ + " -j 5'");
  start("testd2");
  EXPECT_TRUE(report_has(rep2, "rc=17 mode=1 error=DAE_EM_EXCLBUSY")) << slurp(rep2);
  EXPECT_TRUE(eventually([&] { return state("testd2") == "inoperative"; }));

  // Normal stop: the reply comes first, then the daemon's handler ends it.
  Cmd s = ctl("stop testd");
  EXPECT_EQ(s.code, 0) << s.out;
  EXPECT_TRUE(report_has(rep, "stopped=normal"));
  EXPECT_TRUE(eventually([&] { return state("testd") == "inoperative"; }));
  EXPECT_EQ(ctl("stop testd").code, 1);  // not active

  // Killed with -9 the lock is free again for the next instance.
  pid = start("testd");
  ASSERT_TRUE(eventually([&] { return slurp(rep).find("rc=0", slurp(rep).find("stopped=normal")) != std::string::npos; }));
  kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return state("testd") == "inoperative"; }));
  std::remove(rep2.c_str());
  start("testd2");
  EXPECT_TRUE(report_has(rep2, "rc=0 mode=1")) << slurp(rep2);
  Cmd f = ctl("stop testd2 -f");
  EXPECT_EQ(f.code, 0) << f.out;
  EXPECT_TRUE(report_has(rep2, "stopped=forced"));
  EXPECT_TRUE(eventually([&] { return state("testd2") == "inoperative"; }));
  // The daemon that ended normally removed the semaphore set.
  EXPECT_LT(semget(ftok(lock_.c_str(), 5), 0, 0), 0);
}

// Socket set-up in controller mode: wanted descriptors and a descriptor 0 that is no socket.
TEST_F(Sxm, SocketSetUpChecks) {
  start_master();
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "rc=0 mode=1 error=- function=dae_init fd=3"},
      {"-w 9", "rc=0 mode=1 error=- function=dae_init fd=9"},
      {"-w 2", "rc=11 mode=1 error=DAE_EM_SXM_SOCK_FD"},
      {"-w 7 -B -K", "rc=11 mode=1 error=DAE_EM_SXM_SOCK_DUP"},
      {"-C", "rc=11 mode=1 error=getsockname failed: Socket operation on non-socket"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "sock" + std::to_string(i++);
    std::string rep = root_ + "/" + name + ".report";
    add(name, "-a '" + c.args + " -o " + rep + "'");
    start(name);
    EXPECT_TRUE(report_has(rep, c.want)) << c.args << ": " << slurp(rep);
    ctl("stop " + name);
  }
}

// Start-time arguments replace the definition's; start-time environment adds to it.
TEST_F(Sxm, StartArgumentsAndEnvironment) {
  start_master();
  std::string rep = root_ + "/def.report", rep2 = root_ + "/start.report";
  add("envd", "-e 'VN_CLUSTER_NAME=fromdef' -a '-o " + rep + "'");
  int pid = sxmstrt("", "envd", "VN_CLUSTER_NAME=c1", ("-o " + rep2).c_str(), 0, 0);
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);
  EXPECT_TRUE(report_has(rep2, "cluster=c1")) << slurp(rep2);
  EXPECT_EQ(slurp(rep), "");
  EXPECT_EQ(sxmstrt("", "envd", "", "", 0, 0), SXM_EALREADY);
  Cmd p = ctl("status -p " + std::to_string(pid));
  EXPECT_NE(p.out.find("envd"), std::string::npos) << p.out;
  char rec[SXM_REPLY_LEN];
  short len = sizeof rec;
  EXPECT_EQ(sxmstop("", "envd", 0, SXM_STOP_NORMAL, &len, rec, 0), 0);
  EXPECT_EQ(len, 219);
  EXPECT_TRUE(eventually([&] { return state("envd") == "inoperative"; }));
  EXPECT_EQ(ctl("start envd").code, 0);  // the definition's own again
  EXPECT_TRUE(report_has(rep, "cluster=fromdef")) << slurp(rep);
}

// With DAE_DEBUG=stop the daemon waits before anything happens until it is continued.
TEST_F(Sxm, DebuggerPause) {
  start_master();
  std::string rep = root_ + "/dbg.report";
  add("dbg", "-e DAE_DEBUG=stop -a '-o " + rep + "'");
  pid_t pid = start("dbg");
  usleep(300000);
  EXPECT_EQ(slurp(rep), "");
  kill(pid, SIGCONT);
  EXPECT_TRUE(report_has(rep, "rc=0 mode=1"));
}

// Only the subsystem that was asked may answer: forged replies from another process are
// dropped while the real one is on its way.
TEST_F(Sxm, ForgedRepliesAreDropped) {
  start_master();
  add("testd", "");
  start("testd");
  Exchange ex;
  pid_t forger = fork();
  if (forger == 0) {
    usleep(300000);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root_ + "/var/vn/sxm/reply.sock";
    std::strcpy(a.sun_path, path.c_str());
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    for (uint32_t id = 1; id < 64; ++id) {
      auto b = encode_reply({id, SXM_END, make_reply_record(0, 17, "testd", "forged")});
      sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    _exit(0);
  }
  ex = ask("testd", 305);
  waitpid(forger, nullptr, 0);
  EXPECT_EQ(ex.rc, 0);
  EXPECT_EQ(ex.informs(), std::vector<std::string>{"slept"});
  EXPECT_EQ(read_reply_record(ex.final().rec).msg, "");
  EXPECT_NE(slurp(root_ + "/var/vn/sxm/sxmmstr.log").find("dropped: not testd"), std::string::npos);
}

TEST_F(Sxm, StartedFromAShellDaeInitRefuses) {
  std::string rep = root_ + "/shell.report";
  Cmd r = sh(bin("sxm_testd") + " -o " + rep);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("dae_init: 3 DAE_EM_PWRONG_OTHER"), std::string::npos) << r.out;
  EXPECT_NE(slurp(rep).find("rc=3 mode=0"), std::string::npos);
}

TEST_F(Sxm, NonRootPeersAreNotObeyed) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  start_master();
  add("testd", "");
  pid_t pid = start("testd");
  ASSERT_GT(pid, 0);
  std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + bin("sxmctl") + " ";
  for (std::string args : {"stop testd", "stop testd -c", "status", "status -l testd",
                           "add evil /bin/sh", "remove testd", "request testd 300", "start testd"}) {
    Cmd r = sh(as_nobody + args);
    EXPECT_EQ(r.code, 1) << args << ": " << r.out;
    EXPECT_NE(r.out.find("permission denied"), std::string::npos) << args << ": " << r.out;
  }
  EXPECT_EQ(state("testd"), "active");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(ctl("status evil").code, 1);  // the refused definition is not there

  // A subsystem run as another user: the socket interface wants user or group 0.
  std::string pub = root_ + "/pub";
  sh("mkdir -m 0777 " + pub);
  add("nob", "-u 65534 -a '-o " + pub + "/nob.report'");
  start("nob");
  EXPECT_TRUE(report_has(pub + "/nob.report", "rc=11 mode=1 error=DAE_EM_SXM_SOCK_PERM"))
      << slurp(pub + "/nob.report");
  EXPECT_NE(slurp(root_ + "/var/vn/sxm/sxmmstr.log").find("refused request"), std::string::npos);
}

TEST_F(Sxm, QueueAndSignalDaemons) {
  start_master();
  std::string key = std::to_string(queue_key());
  add("testq", "-c msgq -q " + key + " -t 2 -a '-k msgq -q " + key + " -t 2'");
  pid_t q = start("testq");
  ASSERT_GT(q, 0);
  ASSERT_TRUE(eventually([&] { return msgget(queue_key(), 0) >= 0; }));
  Exchange in = ask("testq", 300);
  EXPECT_EQ(in.rc, 0);
  EXPECT_EQ(in.informs(), (std::vector<std::string>{std::string(137, 'x'), std::string(13, 'x')}));
  EXPECT_EQ(ask("testq", SXM_ACT_STATUS, 1).entries().at(1).label, "testq");
  {
    // A stop request whose header the master did not write is not obeyed.
    std::string pkt(SXM_HDR_LEN, 'j');
    pkt += encode_subsys_request({SXM_OBJ_SUBSYS, SXM_ACT_STOP, 0, 0, "testq", ""});
    std::vector<char> m(sizeof(long) + pkt.size());
    long type = 2;
    std::memcpy(m.data(), &type, sizeof type);
    std::memcpy(m.data() + sizeof type, pkt.data(), pkt.size());
    ASSERT_EQ(msgsnd(msgget(queue_key(), 0), m.data(), pkt.size(), 0), 0);
    EXPECT_TRUE(eventually([&] { struct msqid_ds ds; return msgctl(msgget(queue_key(), 0), IPC_STAT, &ds) == 0 && ds.msg_qnum == 0; }));
    usleep(100000);
    EXPECT_EQ(state("testq"), "active");
  }
  EXPECT_EQ(ctl("stop testq").code, 0);
  EXPECT_TRUE(eventually([&] { return state("testq") == "inoperative"; }));

  std::string rep = root_ + "/sig.report";
  add("tests", "-c signal -n USR1 -f USR2 -a '-k signal -o " + rep + "'");
  start("tests");
  ASSERT_TRUE(report_has(rep, "rc=0 mode=1"));
  EXPECT_EQ(ask("tests", 300).rc, SXM_ENOTSUPP);  // signals carry only stops
  EXPECT_EQ(ctl("stop tests").code, 0);
  EXPECT_TRUE(report_has(rep, "stopped=normal"));
  EXPECT_TRUE(eventually([&] { return state("tests") == "inoperative"; }));
  start("tests");
  EXPECT_TRUE(eventually([&] { return slurp(rep).find("rc=0", slurp(rep).find("stopped=normal")) != std::string::npos; }));
  EXPECT_EQ(ctl("stop tests -f").code, 0);
  EXPECT_TRUE(report_has(rep, "stopped=forced"));

  stop_master();  // the master removes the queue it made
  EXPECT_LT(msgget(queue_key(), 0), 0);
}

TEST_F(Sxm, RestartPolicyAndCancel) {
  start_master();
  add("testr", "-r yes -G grp");
  Cmd g = ctl("status -g grp");
  EXPECT_EQ(g.code, 0);
  EXPECT_NE(g.out.find("testr"), std::string::npos) << g.out;
  EXPECT_EQ(ctl("status -g nogroup").code, 1);
  pid_t pid = start("testr");
  ASSERT_GT(pid, 0);
  auto current = [&] {
    Cmd r = ctl("status testr");
    size_t p = r.out.find("testr");
    std::istringstream in(r.out.substr(p));
    std::string name, group, word;
    in >> name >> group >> word;
    return std::atoi(word.c_str());
  };
  for (int round = 0; round < 2; ++round) {
    kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { int n = current(); return n > 0 && n != pid; })) << round;
    pid = current();
    pids_.push_back(pid);
  }
  kill(pid, SIGKILL);  // the third end within the window: given up
  EXPECT_TRUE(eventually([&] { return state("testr") == "failed"; }));
  EXPECT_NE(slurp(root_ + "/var/adm/ffdc/errlog").find("subsystem testr ended 3 times"), std::string::npos);

  pid = start("testr");
  Cmd c = ctl("stop testr -c");
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_TRUE(eventually([&] { return state("testr") == "inoperative"; }));  // no restart
  EXPECT_FALSE(alive(pid));
}

// A group (the byte 0x01 and its name) is started and stopped as its members: the socket
// member through its stop request, the signal member by its signal; others stay as they are.
TEST_F(Sxm, GroupStartAndStop) {
  start_master();
  add("rm_a", "-G vorn_rm -r no");
  add("rm_b", "-G vorn_rm -c signal -n TERM -r no -a '-k signal'");
  add("outside", "-r no");
  pid_t a0 = start("rm_a");  // one member running already is left running
  Cmd r = ctl("start -g vorn_rm");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("started 1 of group vorn_rm"), std::string::npos) << r.out;
  EXPECT_EQ(status_pid("rm_a"), a0);
  EXPECT_EQ(state("rm_b"), "active");
  EXPECT_EQ(state("outside"), "inoperative");
  pids_.push_back(status_pid("rm_b"));

  const char* names[] = {"\x01vorn_rm"};
  char buf[4096];
  short len = sizeof buf;
  int cont = SXM_NEWREQUEST;
  ASSERT_EQ(sxmstat("", names[0], 0, &len, buf, &cont), 0);
  std::vector<SubsysStatus> got = read_status_record({reinterpret_cast<uint8_t*>(buf), size_t(len)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "rm_a");
  EXPECT_EQ(got[0].pid, a0);
  EXPECT_EQ(got[1].name, "rm_b");

  r = ctl("stop -g vorn_rm");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return state("rm_a") == "inoperative" && state("rm_b") == "inoperative"; }));
  struct {
    const char* what;
    std::string args;
    int code;
    const char* says;
  } rows[] = {
      {"a group with none running", "stop -g vorn_rm", 1, "is not active"},
      {"a group without members", "start -g nogroup", 1, "no such subsystem"},
      {"a group's start takes no arguments", "start -g vorn_rm -a x", 1, "takes no arguments"},
      {"a name and a group", "stop rm_a -g vorn_rm", 2, "not both"},
  };
  for (const auto& row : rows) {
    Cmd c = ctl(row.args);
    EXPECT_EQ(c.code, row.code) << row.what << ": " << c.out;
    EXPECT_NE(c.out.find(row.says), std::string::npos) << row.what << ": " << c.out;
  }
  EXPECT_EQ(state("outside"), "inoperative");
}

// A master killed with -9 leaves its subsystems running; the next one adopts them, so status,
// stop and start act on the processes themselves and no second instance is started.
TEST_F(Sxm, NextMasterAdoptsRunningSubsystems) {
  start_master();
  std::string key = std::to_string(queue_key());
  std::string rep = root_ + "/adopt.report";
  add("sockd", "-r yes -a '-o " + rep + " -x " + lock_ + " -j 5'");
  add("queued", "-c msgq -q " + key + " -t 2 -a '-k msgq -q " + key + " -t 2 -o " + root_ + "/queued.report'");
  add("sigd", "-c signal -n USR1 -f USR2 -a '-k signal -o " + root_ + "/sigd.report'");
  const std::vector<std::string> names = {"sockd", "queued", "sigd"};
  std::map<std::string, pid_t> pid;
  for (const auto& n : names) {
    pid[n] = start(n);
    ASSERT_GT(pid[n], 0) << n;
  }
  // Each one past its start-up check, which asks who its parent is: the master goes next.
  ASSERT_TRUE(report_has(rep, "rc=0 mode=1"));
  for (const char* n : {"queued", "sigd"})
    ASSERT_TRUE(report_has(root_ + "/" + n + ".report", "rc=0 mode=1")) << n << ": " << slurp(root_ + "/" + n + ".report");
  ASSERT_TRUE(eventually([&] { return msgget(queue_key(), 0) >= 0; }));

  kill_master();
  start_master();
  for (const auto& n : names) {
    EXPECT_TRUE(alive(pid[n])) << n;
    EXPECT_EQ(state(n), "active") << n;
    EXPECT_EQ(status_pid(n), pid[n]) << n;
    Cmd again = ctl("start " + n);
    EXPECT_EQ(again.code, 1) << n << ": " << again.out;
    EXPECT_NE(again.out.find("already active"), std::string::npos) << n << ": " << again.out;
  }
  EXPECT_NE(slurp(root_ + "/var/vn/sxm/sxmmstr.log").find("adopted sockd (pid " + std::to_string(pid["sockd"])),
            std::string::npos);
  // The queue outlives the master, so requests still reach its subsystem; a socket-kind one
  // lost its channel and says so.
  EXPECT_EQ(ask("queued", 300).rc, 0);
  Exchange lost = ask("sockd", 300);
  EXPECT_EQ(lost.rc, SXM_ENOTSUPP);
  EXPECT_NE(read_reply_record(lost.final().rec).msg.find("request channel lost"), std::string::npos);

  // The end of an adopted process is seen, and its restart policy holds.
  kill(pid["sockd"], SIGKILL);
  ASSERT_TRUE(eventually([&] { pid_t p = status_pid("sockd"); return p > 0 && p != pid["sockd"]; }));
  EXPECT_NE(slurp(root_ + "/var/vn/sxm/sxmmstr.log").find("its exit status is unknown"),
            std::string::npos);
  pid_t restarted = status_pid("sockd");
  pids_.push_back(restarted);
  // The new instance got the single-instance lock the old one held.
  EXPECT_TRUE(eventually([&] {
    std::string r = slurp(rep);
    return r.find("rc=0 mode=1") != r.rfind("rc=0 mode=1");
  })) << slurp(rep);

  // Stop ends the processes the first master started; start then runs new ones.
  for (const auto& n : {std::string("queued"), std::string("sigd")}) {
    Cmd st = ctl("stop " + n);
    EXPECT_EQ(st.code, 0) << n << ": " << st.out;
    EXPECT_TRUE(eventually([&] { return !alive(pid[n]); })) << n;
    EXPECT_TRUE(eventually([&] { return state(n) == "inoperative"; })) << n;
    pid_t again = start(n);
    EXPECT_GT(again, 0) << n;
    EXPECT_NE(again, pid[n]) << n;
    EXPECT_EQ(state(n), "active") << n;
  }
  // The restarted socket daemon is this master's child, and is adopted again after a crash.
  kill_master();
  start_master();
  EXPECT_EQ(status_pid("sockd"), restarted);
  Cmd c = ctl("stop sockd -c");
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_TRUE(eventually([&] { return !alive(restarted); }));
  EXPECT_TRUE(eventually([&] { return state("sockd") == "inoperative"; }));
  stop_master();  // ends the others, and the queue goes with the master that owns it now
  EXPECT_LT(msgget(queue_key(), 0), 0);
}

// A recorded pid that now names another process is not adopted: start time and program must
// both match. The process itself is left alone.
TEST_F(Sxm, ARecordedPidOfAnotherProcessIsNotAdopted) {
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  pids_.push_back(other);
  ASSERT_TRUE(eventually([&] { return slurp("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; }));
  std::string stat = slurp("/proc/" + std::to_string(other) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;  // field 22: the start time
  const unsigned long long start_ticks = std::stoull(f);
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(other) + "/exe").c_str(), exe, sizeof exe - 1), 0);

  start_master();
  add("fake", "");
  struct Case {
    unsigned long long start;
    std::string exe;
    std::string state;
  } cases[] = {
      {start_ticks, bin("sxm_testd"), "inoperative"},  // another program
      {start_ticks + 1, exe, "inoperative"},           // started at another time
      {start_ticks, exe, "active"},                    // the very process
  };
  for (const auto& c : cases) {
    stop_master();
    std::ofstream(root_ + "/var/vn/sxm/running")
        << "name=fake pid=" << other << " start=" << c.start << " exe=" << c.exe << "\n";
    start_master();
    EXPECT_EQ(state("fake"), c.state) << c.exe << " " << c.start;
    EXPECT_TRUE(alive(other));
  }
  // Adopted, it is stopped like any other: the master's SIGTERM ends the sleep.
  EXPECT_EQ(ctl("stop fake").code, 0);
  EXPECT_TRUE(eventually([&] { return !alive(other); }));
  EXPECT_TRUE(eventually([&] { return state("fake") == "inoperative"; }));
  waitpid(other, nullptr, 0);
}

// In a sanitizer run the daemons get the master's sanitizer settings, so that their reports
// land in the run's log folder.
TEST_F(Sxm, SanitizerSettingsReachTheDaemons) {
  // Those of a sanitizer run as they are, else harmless ones.
  std::map<std::string, std::string> want;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(name);
    want[name] = v ? v : "verbosity=0";
    if (!v) setenv(name, "verbosity=0", 1);
  }
  start_master();
  for (const auto& [name, value] : want)
    if (value == "verbosity=0") unsetenv(name.c_str());
  ASSERT_EQ(ctl("add envdump /bin/sh -c signal").code, 0);
  std::string out = root_ + "/env.out";
  int pid = sxmstrt("", "envdump", "", ("-c \"env >" + out + "\"").c_str(), SXM_RESTART_NEVER, 0);
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);
  ASSERT_TRUE(eventually([&] { return state("envdump") == "inoperative"; }));
  std::string env = slurp(out);
  for (const auto& [name, value] : want)
    EXPECT_NE(env.find(name + "=" + value + "\n"), std::string::npos) << name << " in\n" << env;
}

}  // namespace
