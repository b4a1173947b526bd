// End to end: a private run root, the controller master sxmmstr, sxmctl, and the broker kvqd
// started through the master. Every run root gets the test classes, compiled by vqcfg into its
// installed-definitions folder, as the broker loads class definitions at start and needs at
// least one. Every test stops what it started and removes its run root.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <functional>
#include <thread>
#include <atomic>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"
#include "vn/di.h"
#include "vn/hba2_client.h"
#include "vn/hba2_rec.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

const char *const kClasses[] = {"VN.TestTypes", "VN.TestGlobal"};


size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-broker-");
    ASSERT_FALSE(root_.empty());
    // The installed tree. Unauthenticated clients get nothing by default: the tests' clients
    // may read and write.
    std::string out;
    ASSERT_TRUE(vn_test::install_broker(run_root_, {std::begin(kClasses), std::end(kClasses)}, "DEFAULT\n UNAUTHENT * rw\n",
                                        &out))
        << out;
    ASSERT_TRUE(run_root_.start_master(&out)) << out;
  }

  void TearDown() override {
    for (pid_t p : pids_)
      if (p > 0 && alive(p)) {
        kill(p, SIGKILL);
        eventually([&] { return !alive(p); }, 3000);
      }
  }

  Cmd ctl(const std::string &args) { return vn_test::ctl(run_root_, args); }

  // Management-domain modes need the "kvq" service, which this machine need not list: the
  // controller starts again in mount and network namespaces of its own, whose /etc/services
  // names it and whose only interface is loopback, so the broker's peer ports stay private.
  void restart_master_with_kvq_service() {
    run_root_.stop_master();
    const std::string services = root_ + "/services";
    ASSERT_EQ(sh("cp /etc/services " + services + " && printf 'kvq 7011/tcp\\nkvq 7011/udp\\n' >> " + services).code, 0);
    Cmd r = sh("unshare --mount --net --propagation private sh -c 'ip link set lo up && mount --bind " + services +
               " /etc/services && exec " + bin("sxmmstr") + " -t 10'");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_GT(run_root_.master(), 0);
  }

  std::string rmdefs() { return vn_test::rmdefs(run_root_); }
  void write_acls(const std::string &text) { vn_test::write_acls(run_root_, text); }
  std::string cdef(const std::string &cls) { return rmdefs() + "/" + cls + ".cdef"; }
  Cmd compile(const std::string &cls, const std::string &flags = "") { return vn_test::compile_class(run_root_, cls, flags); }
  std::string trace_report() {
    return sh(bin("tracereport") + " -t " + source("commands/brokeradmin/tracereport/templates") + " " + root_ +
              "/var/vn/IW/log/vq/trace").out;
  }

  void add(const std::string &name, const std::string &args = "") {
    Cmd r = vn_test::add_kvqd(run_root_, name, args);
    ASSERT_EQ(r.code, 0) << r.out;
  }

  pid_t start(const std::string &name) {
    pid_t pid = 0;
    Cmd r = vn_test::start(run_root_, name, &pid);
    EXPECT_EQ(r.code, 0) << r.out;
    pids_.push_back(pid);
    return pid;
  }

  // Starts the broker and waits until it serves requests (its error log says it started and
  // the controller sees it active).
  pid_t start_broker(const std::string &name, const std::string &args = "") {
    add(name, args);
    pid_t pid = start(name);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return vn_test::serves(run_root_, name); })) << errlog() << slurp(deflog());
    return pid;
  }

  // The test classes' manager: the fake manager of tests/rm, answering every command with
  // `handles` handles per enumerate.
  void fake_rm(int handles) {
    vn_test::fake_rm(run_root_,
                     R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 60, "handles": )" +
                         std::to_string(handles) + "}]",
                     root_ + "/fakerm.log");
  }

  std::string errlog() { return slurp(root_ + "/var/adm/ffdc/errlog"); }
  std::string deflog() { return root_ + "/var/vn/IW/log/vq/default"; }
  std::string master_log() { return slurp(root_ + "/var/vn/sxm/sxmmstr.log"); }
  bool ended(pid_t pid, int code) {
    return master_log().find("(pid " + std::to_string(pid) + ") ended with exit code " +
                             std::to_string(code)) != std::string::npos;
  }

  vn_test::RunRoot run_root_;
  std::string root_;
  std::vector<pid_t> pids_;
};

// The /proc/locks line of a POSIX write lock that pid holds on path.
bool holds_write_lock(pid_t pid, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::istringstream locks(slurp("/proc/locks"));
  std::string line;
  char inode[64];
  std::snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(st.st_ino));
  while (std::getline(locks, line))
    if (line.find("POSIX") != std::string::npos && line.find("WRITE") != std::string::npos &&
        line.find(std::string(" ").append(std::to_string(pid)) + " ") != std::string::npos &&
        (line + " ").find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(Broker, StartsUnderTheControllerAndStopsOnSigterm) {
  pid_t pid = start_broker("kvqd");
  ASSERT_GT(pid, 0);
  EXPECT_NE(errlog().find("The daemon is started."), std::string::npos);
  EXPECT_TRUE(holds_write_lock(pid, root_ + "/var/vn/IW/lck/vq/kvqd")) << slurp("/proc/locks");
  struct {
    const char *name;
    unsigned mode;
  } socks[] = {{"clsrv", 0666}, {"rmsrv", 0660}};
  for (const auto &s : socks) {
    struct stat st;
    ASSERT_EQ(stat((root_ + "/var/vn/IW/soc/vq/" + s.name).c_str(), &st), 0) << s.name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << s.name;
    EXPECT_EQ(st.st_mode & 0777, s.mode) << s.name;
  }
  char cwd[512] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_EQ(std::string(cwd), root_ + "/var/vn/IW/run/vq");
  struct stat st;
  EXPECT_EQ(stat(deflog().c_str(), &st), 0) << "standard error is the default log";
  if (!getservbyname("kvq", "udp")) {  // no peer-messaging port to reserve: logged, not fatal
    EXPECT_NE(slurp(deflog()).find("2610-218 Internal error. Error data 0 0 kvq."), std::string::npos)
        << slurp(deflog());
  }

  // A second broker cannot take the lock: 15 tries 250 ms apart, then "fcntl" and exit 1.
  add("kvqd2");
  time_t t0 = time(nullptr);
  pid_t second = start("kvqd2");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(eventually([&] { return ended(second, 1); }, 15000)) << master_log();
  EXPECT_GE(time(nullptr) - t0, 3);
  std::string e = errlog();
  EXPECT_NE(e.find("Unexpected system call error."), std::string::npos);
  EXPECT_NE(e.find("fcntl"), std::string::npos) << e;
  EXPECT_TRUE(alive(pid)) << "the first broker keeps running";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return ended(pid, 0); })) << master_log();
  e = errlog();
  EXPECT_NE(e.find("The daemon is stopped."), std::string::npos) << e;
  EXPECT_NE(e.find("Number of command that stopped the daemon: 3"), std::string::npos) << e;
}

TEST_F(Broker, LongStatusShowsTheSettingsAndCounters) {
  pid_t pid = start_broker("kvqd", "-t 5 -w 0");
  ASSERT_GT(pid, 0);
  // The manager server reads an identification: a stream whose byte 4 is not 1 is refused
  // and closed (the manager tests, tests/rm, cover the rest). A client connection is a
  // session: see the session tests below.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (root_ + "/var/vn/IW/soc/vq/rmsrv").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const unsigned char bad[16] = {16, 0, 0, 0, 0, 2, 2};
    ASSERT_EQ(write(fd, bad, sizeof bad), 16);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
    EXPECT_TRUE(eventually([&] { return slurp(deflog()).find("2610-212 Incorrect Resource Manager ID notification is detected (0).") != std::string::npos; }))
        << slurp(deflog());
  }
  Cmd l = ctl("status -l kvqd");
  EXPECT_EQ(l.code, 0) << l.out;
  const char *lines[] = {"Trace flags set:", "_VQD", "Daemon started on ", "Daemon has been running 0 days",
                         "Client message policy is Enabled", "Client message timeout: 10",
                         "Client start session timeout: 300", "Daemon communications are enabled",
                         "Logical Connection Information for Local Clients",
                         "Resource Manager Information", "Highest file descriptor in use is ",
                         "Internal Daemon Counters", "    Sched q elements =         16",
                         "Daemon Resource Utilization Last Interval", "User+System:  ",
                         "Daemon Resource Utilization Total", "Data segment size:  "};
  for (const char *s : lines) EXPECT_NE(l.out.find(s), std::string::npos) << s << "\n" << l.out;
  EXPECT_EQ(l.out.find("Client first command threshold"), std::string::npos) << "-w 0: no threshold lines";
  EXPECT_EQ(l.out.find("Remote Clients"), std::string::npos);
  EXPECT_EQ(count(l.out, " = "), 27u + 5u + 104u) << "27 and the ACL library's 5 categories, 104 counters\n" << l.out;
  EXPECT_NE(l.out.find("CCI conn rejects =          0  KVQ conn rejects =          0"), std::string::npos) << l.out;
  // The data segment is the data, bss and heap: within what the kernel counts as data.
  size_t at = l.out.find("Data segment size:  ");
  ASSERT_NE(at, std::string::npos);
  const long seg = std::atol(l.out.c_str() + at + 20);
  const std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t vd = st.find("VmData:");
  ASSERT_NE(vd, std::string::npos);
  EXPECT_GT(seg, 0);
  EXPECT_LE(seg, std::atol(st.c_str() + vd + 7)) << l.out.substr(at);
}

TEST_F(Broker, TraceAllAtStartAndRequestsAtRunTime) {
  pid_t pid = start_broker("kvqd", "-d all=3 -d nosuch");
  ASSERT_GT(pid, 0);
  std::string l = ctl("status -l kvqd").out;
  EXPECT_EQ(count(l, "= 3  "), 26u) << l;
  EXPECT_NE(l.find("iolists = 0"), std::string::npos) << l;
  EXPECT_NE(errlog().find("nosuch"), std::string::npos) << "a bad -d term is logged";

  struct {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"request kvqd 256 -x 'sched=1,bogus,rdi=2'", 1, "kvqtrace: the \"bogus\" trace flag is invalid"},
      {"request kvqd 256", 1, "kvqtrace: the -a flag must be specified with this command"},
      {"request kvqd 263 -x X", 1, "kvqsetmsgpolicy: the \"X\" message policy is invalid"},
      {"request kvqd 263 -x Required", 0, ""},
      {"request kvqd 258 -x b", 0, ""},
      {"request kvqd 258 -x e", 0, "Daemon Resource Utilization Last Interval"},
      {"request kvqd 265", 1, "(-9129)"},
      {"request kvqd 261 1", 1, "5"},
  };
  for (const auto &c : cases) {
    Cmd r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  l = ctl("status -l kvqd").out;
  EXPECT_NE(l.find("sched = 1"), std::string::npos) << "applied before the bad term";
  EXPECT_NE(l.find("rdi = 3"), std::string::npos) << "not applied after it";
  EXPECT_NE(l.find("Client message policy is Required"), std::string::npos);
  EXPECT_EQ(ctl("refresh kvqd").code, 0);
}

TEST_F(Broker, StopRequestsGiveTheirDetail) {
  struct {
    const char *stop;
    const char *detail;
  } cases[] = {{"stop kvqd", "stopped the daemon: 1"}, {"stop kvqd -f", "stopped the daemon: 2"}};
  for (const auto &c : cases) {
    pid_t pid = start_broker("kvqd");
    ASSERT_GT(pid, 0);
    Cmd r = ctl(c.stop);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return ended(pid, 0); })) << master_log();
    EXPECT_NE(errlog().find(c.detail), std::string::npos) << errlog();
    EXPECT_EQ(ctl("remove kvqd").code, 0);
  }
}

// Started outside the controller, the broker ends before it is a daemon: as a non-root user
// with one error-log entry and exit code 1; as root at the controller check (an assertion,
// exit code 1, no core file as core signals are not set yet).
TEST_F(Broker, StartedOutsideTheControllerItEndsWithStatusOne) {
  // Directories an unprivileged user may write, so that it gets as far as the user check.
  for (const char *d : {"/var/vn/IW/lck/vq", "/var/vn/IW/soc/vq", "/var/vn/IW/log/vq", "/var/adm/ffdc", "/var/vn/cfg"})
    ASSERT_EQ(sh("mkdir -p -m 0777 " + root_ + d).code, 0);
  ASSERT_EQ(sh("chmod 0755 " + root_ + " && chmod -R a+rwX " + root_ + "/var").code, 0);
  Cmd nobody = sh("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups " + bin("kvqd"));
  EXPECT_EQ(nobody.code, 1) << nobody.out;
  std::string e = errlog();
  EXPECT_NE(e.find("Cannot execute with the current user ID."), std::string::npos) << e;
  EXPECT_NE(e.find("The user ID under which the KVQ daemon was executed: 65534"), std::string::npos) << e;

  Cmd direct = sh("cd / && " + bin("kvqd") + " </dev/null");
  EXPECT_EQ(direct.code, 1) << direct.out;
  EXPECT_NE(errlog().find("Internal error."), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((root_ + "/var/vn/IW/run/vq/core").c_str(), &st), 0);
}

// The compiled classes load at start: each is traced under the "config" category, the class
// ids come from the installed id file, and the per-manager class file is written and passes
// the independent checker (no manager definition files yet: class key 0).
// ---- domain node tables ------------------------------------------------------------------

bool fexists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

vn::di::OwnedEntry table_node(uint64_t id, uint16_t number, const std::string &name, uint32_t seq = 1) {
  vn::di::OwnedEntry e;
  e.node_id = id;
  e.node_number = number;
  e.names = {name};
  e.key_token = "key-" + name;
  e.addrs = {0x0100000au + number};
  e.seq_no = seq;
  return e;
}

vn::di::Table node_table(uint32_t type, const std::vector<vn::di::OwnedEntry> &entries) {
  vn::di::Table t;
  t.type = type;
  t.seq_no = 1;
  for (const vn::di::OwnedEntry &e : entries) t.add(e);
  return t;
}

// A managed node and management server: tables at start, swapped on the controller's request
// 0x105, refused with the current table kept; the mode requests; the heartbeat text.
TEST_F(Broker, DomainTablesAtStartAndOnRequest) {
  const std::string cfg = root_ + "/var/vn/cfg/";
  std::ofstream(cfg + "vnkvq.isdd") << "";
  ASSERT_EQ(vn::di::write_table_file(cfg + "vnkvq.mntbl",
                                     node_table(1, {table_node(0x10, 0, "a"), table_node(0x11, 5, "b")})), 0);
  ASSERT_EQ(vn::di::write_table_file(cfg + "vnkvq.mcptbl", node_table(3, {table_node(0x20, 0, "mcp")})), 0);
  restart_master_with_kvq_service();
  ASSERT_GT(start_broker("kvqd"), 0);
  std::string l = ctl("status -l kvqd").out;
  EXPECT_NE(l.find("Daemon is the MCP of a management domain"), std::string::npos) << l;
  EXPECT_NE(l.find("Daemon is a managed node"), std::string::npos) << l;

  std::vector<uint8_t> bad = vn::di::write(node_table(1, {table_node(0x10, 0, "a")}));
  bad[4] ^= 1;  // check word
  std::ofstream(cfg + "vnkvq.mntbl.badcheck", std::ios::binary).write(reinterpret_cast<const char *>(bad.data()),
                                                                       static_cast<std::streamsize>(bad.size()));
  ASSERT_EQ(vn::di::write_table_file(cfg + "vnkvq.mntbl.twice",
                                     node_table(1, {table_node(0x13, 7, "d"), table_node(0x12, 7, "c")})), 0);
  // Node a keeps its number 1 although the file gives it 9.
  ASSERT_EQ(vn::di::write_table_file(cfg + "vnkvq.mntbl.next",
                                     node_table(1, {table_node(0x12, 0, "c"), table_node(0x10, 9, "a", 2)})), 0);
  ASSERT_EQ(vn::di::write_table_file(cfg + "vnkvq.mntbl.none", node_table(1, {})), 0);
  std::ofstream(cfg + "vnkvq.mntbl.empty") << "";
  struct {
    std::string args;
    int code;
    std::string says;
  } cases[] = {
      {"request kvqd 0x105 0 -x ../../x", 1, "1"},
      {"request kvqd 0x105 0 -x a/b", 1, "1"},
      {"request kvqd 0x105 0", 1, "1"},
      {"request kvqd 0x105 0 -x missing", 1, "3"},
      {"request kvqd 0x105 0 -x empty", 1, "1"},
      {"request kvqd 0x105 0 -x badcheck", 1, "4"},
      {"request kvqd 0x105 0 -x twice", 1, "4"},
      {"request kvqd 0x105 0 -x next", 0, ""},
      {"request kvqd 0x105 5", 1, "2"},
      {"request kvqd 0x105 6", 1, "1"},
      {"request kvqd 0x105 7", 1, "1"},
      {"request kvqd 0x105 9", 1, "1"},
      {"request kvqd 0x105 8 -x 10:0x1f", 0, ""},
      {"request kvqd 0x105 8 -x 10", 1, "1"},
      {"request kvqd 0x105 8 -x 10:", 1, "1"},
      {"request kvqd 0x105 0 -x none", 0, ""},
      {"request kvqd 0x105 5", 0, ""},
      {"request kvqd 0x105 0 -x next", 1, "5"},
      {"request kvqd 0x105 1 -x next", 1, "5"},
      {"request kvqd 0x105 4", 0, ""},
  };
  for (const auto &c : cases) {
    Cmd r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << ": " << r.out;
    if (!c.says.empty()) {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
  }
  const std::string log = slurp(deflog());
  EXPECT_NE(log.find("2610-218"), std::string::npos) << log;
  EXPECT_NE(log.find(cfg + "vnkvq.mntbl.badcheck"), std::string::npos) << log;
  // Refused files stay under their suffixed names; accepted ones replaced the table.
  EXPECT_TRUE(fexists(cfg + "vnkvq.mntbl.badcheck"));
  EXPECT_TRUE(fexists(cfg + "vnkvq.mntbl.twice"));
  EXPECT_FALSE(fexists(cfg + "vnkvq.mntbl.next"));
  vn::di::Table now;
  vn::di::Failure f;
  ASSERT_EQ(vn::di::read_table(cfg + "vnkvq.mntbl", 1, false, now, f), 0);
  EXPECT_TRUE(now.entries.empty());
  l = ctl("status -l kvqd").out;
  EXPECT_NE(l.find("Daemon is the MCP of a management domain"), std::string::npos) << "request 4 entered the mode";
}

// A node in a peer domain: its domain files name the domain and its number; the table that
// lists it under that number puts the daemon in peer-domain mode; one that does not is refused
// and the daemon runs outside the mode.
TEST_F(Broker, PeerDomainTableAtStart) {
  const std::string id = "Pdomain000000000000001";
  const uint64_t me = 0x1234567890abcdefull;
  ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/" + id + "/cfg").code, 0);
  std::ofstream(root_ + "/var/vn/cfg/vn_node_id") << "0x1234567890abcdef\n";
  std::ofstream(root_ + "/var/vn/cfg/current_cluster") << id << "\n";
  std::ofstream(root_ + "/var/vn/cfg/clusters") << "Iwdomain00000000000000 IW\n" << id << " dom\n";
  std::ofstream(root_ + "/var/vn/" + id + "/cfg/nodedef.cfg") << "2 -------- -------- " << id << " dom 2\n";
  const std::string table = root_ + "/var/vn/" + id + "/cfg/vnkvq.srcntbl";
  struct {
    const char *what;
    std::vector<vn::di::OwnedEntry> nodes;
    bool in_mode;
    const char *logged;
  } cases[] = {
      {"listed under its number", {table_node(0x99, 1, "n1"), table_node(me, 2, "n2")}, true, nullptr},
      {"listed under another number", {table_node(0x99, 1, "n1"), table_node(me, 3, "n3")}, false, "2610-218"},
      {"not listed", {table_node(0x99, 1, "n1")}, false, "2610-218"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(vn::di::write_table_file(table, node_table(4, c.nodes)), 0);
    pid_t pid = start_broker("kvqd");
    ASSERT_GT(pid, 0);
    std::string l = ctl("status -l kvqd").out;
    EXPECT_EQ(l.find("Peer domain node count") != std::string::npos, c.in_mode) << l;
    if (c.logged) {
      EXPECT_NE(slurp(deflog()).find(table), std::string::npos);
    }
    ASSERT_EQ(ctl("stop kvqd").code, 0);
    // Until the controller has seen the end (slow under the sanitizers) it refuses the removal.
    EXPECT_TRUE(eventually([&] { return ended(pid, 0); })) << master_log();
    ASSERT_EQ(ctl("remove kvqd").code, 0);
    sh("rm -f " + deflog());
  }
}

// A peer-domain table handed to a daemon outside peer-domain mode: the node joined a domain.
// The table is put in place and the daemon ends cleanly (the controller's restart policy then
// starts it in the new mode); a suffix that is no plain name is refused first.
TEST_F(Broker, PeerDomainTableOutsideTheModeEndsTheDaemon) {
  const std::string cfg = root_ + "/var/vn/cfg/";
  pid_t pid = start_broker("kvqd");
  ASSERT_GT(pid, 0);
  Cmd r = ctl("request kvqd 0x105 3 -x ../x");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(alive(pid));
  // Outside a domain the identifier is empty: the table's folder is "/var/vn/cfg".
  std::ofstream(cfg + "vnkvq.srcntbl.new") << "table";
  ctl("request kvqd 0x105 3 -x new");
  EXPECT_TRUE(eventually([&] { return ended(pid, 0); })) << master_log();
  EXPECT_TRUE(fexists(cfg + "vnkvq.srcntbl"));
  EXPECT_FALSE(fexists(cfg + "vnkvq.srcntbl.new"));
  EXPECT_NE(slurp(deflog()).find("restart in peer-domain mode"), std::string::npos) << slurp(deflog());
}

TEST_F(Broker, LoadsTheCompiledClassesAtStart) {
  pid_t pid = start_broker("kvqd", "-d config=2");
  ASSERT_GT(pid, 0);
  std::string t = trace_report();
  for (const char *s : {"    Load resource class VN.TestTypes, ID=32", "    Load resource class VN.TestGlobal, ID=33",
                        "cfgdata: Checksum OK for .cdef ", "Class ID cache:", "    VN.TestTypes 32",
                        "    Load resource manager VN.TestRM, ID=0"})
    EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
  Cmd c = sh("python3 " + source("tests/cdef/rm_cdb_check.py") + " " + root_ +
             "/var/vn/cfg/vq.VN.TestRM.cdb --key 0 --class VN.TestGlobal:33:0 --class VN.TestTypes:32:0");
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_TRUE(alive(pid));
}

// A damaged class file is refused with its message in the default log and the broker starts
// with the classes that are sound.
TEST_F(Broker, ADamagedClassFileIsRefusedAndTheBrokerStillStarts) {
  const std::string bad = cdef("VN.TestGlobal");
  struct {
    const char *what;
    std::string damage;  // shell command run on the file
    std::string says;    // start of the message, before the path
  } cases[] = {
      {"truncated", "truncate -s -1 " + bad, "Error data 1 "},
      {"a flipped byte", R"py(python3 -c "import sys; p = sys.argv[1]; d = bytearray(open(p, 'rb').read()); )py"
                         R"py(d[len(d) // 2] ^= 0x20; open(p, 'wb').write(d)" )py" + bad, "Error data 3 "},
      {"the other byte order", "", "Error data 1 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damage.empty()) {
      ASSERT_EQ(compile("VN.TestGlobal", "-s").code, 0);
    } else {
      ASSERT_EQ(compile("VN.TestGlobal").code, 0);
      ASSERT_EQ(sh(c.damage).code, 0);
    }
    struct stat st;
    ASSERT_EQ(stat(bad.c_str(), &st), 0);
    std::string size = std::to_string(st.st_size);
    // In the broker's own form: behind its header with module, line and version.
    const std::string msg = "/1.1  2610-218 Internal error. " + c.says;
    size_t logged = count(slurp(deflog()), msg);
    pid_t pid = start_broker("kvqd");
    ASSERT_GT(pid, 0);
    std::string log = slurp(deflog());
    EXPECT_EQ(count(log, msg), logged + 1) << log;
    EXPECT_NE(log.find(" cdef_load/"), std::string::npos) << log;
    EXPECT_NE(log.find(" " + bad + ".\n"), std::string::npos) << log;
    if (c.says == std::string("Error data 1 ")) {
      EXPECT_NE(log.find(c.says + size + " " + bad + ".\n"), std::string::npos) << log;
    }
    Cmd chk = sh("python3 " + source("tests/cdef/rm_cdb_check.py") + " " + root_ +
                 "/var/vn/cfg/vq.VN.TestRM.cdb --class VN.TestTypes:32:0");
    EXPECT_EQ(chk.code, 0) << "only the sound class is listed: " << chk.out;
    EXPECT_EQ(ctl("stop kvqd").code, 0);
    EXPECT_TRUE(eventually([&] { return ended(pid, 0); })) << master_log();
    EXPECT_EQ(ctl("remove kvqd").code, 0);
  }
}

// ---- client sessions and command batches through the client library ----------------------

class BrokerSession : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/tmp").code, 0);
    before_start();
    ASSERT_GT(start_broker("kvqd", broker_args()), 0);
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0) << slurp(deflog());
  }
  virtual void before_start() {}
  void TearDown() override {
    if (s_) vq_end_session_1(s_);
    Broker::TearDown();
  }
  // Whether the long status lists a local client of this process.
  bool listed() {
    std::string out = ctl("status -l kvqd").out;
    size_t p = out.find("Logical Connection Information for Local Clients");
    return p != std::string::npos && out.find(" " + std::to_string(getpid()) + " ", p) != std::string::npos;
  }
  static uint32_t errnum(const vq::Record &r) { return r.u32(32); }  // the reply head's error word
  virtual std::string broker_args() { return ""; }
  vq_sess_hndl_t s_ = 0;
};

TEST_F(BrokerSession, ReachesTheFinalStateAtProtocol22AndEnds) {
  EXPECT_EQ(vq_session_version_1(s_), 22);
  EXPECT_TRUE(listed()) << ctl("status -l kvqd").out;
  EXPECT_EQ(vq_end_session_1(s_), 0);
  s_ = 0;
  EXPECT_TRUE(eventually([&] { return !listed(); })) << ctl("status -l kvqd").out;
}

// The independent encoder of the session tests, in both byte orders and at both ends of the
// protocol range, against the daemon itself.
TEST_F(BrokerSession, IndependentEncoderCompletesItsSessionInBothOrders) {
  for (const char *scen : {"p22", "p16", "p16m"})
    for (const char *order : {"<", ">"}) {
      Cmd r = sh("/usr/bin/python3 " + source("tests/session/pclient.py") + " " + root_ +
                 "/var/vn/IW/soc/vq/clsrv " + scen + " '" + order + "'");
      EXPECT_EQ(r.code, 0) << scen << order << ": " << r.out;
      EXPECT_EQ(r.out.rfind("OK", 0), 0u) << scen << order << ": " << r.out;
    }
  EXPECT_TRUE(alive(pids_.front()));
}

// A command whose name count does not fit it is answered 0x30038 in either byte order, and
// the session goes on.
TEST_F(BrokerSession, MalformedCountIsAnsweredAlikeInBothOrders) {
  for (const char *order : {"<", ">"}) {
    Cmd r = sh("/usr/bin/python3 " + source("tests/session/pclient.py") + " " + root_ +
               "/var/vn/IW/soc/vq/clsrv malformed '" + order + "'");
    EXPECT_EQ(r.out.rfind("OK", 0), 0u) << order << ": " << r.out;
  }
  EXPECT_TRUE(alive(pids_.front()));
}

TEST_F(BrokerSession, CommandOnAnUnknownClassGetsItsErrorReply) {
  for (int round = 0; round < 2; ++round) {  // the session goes on after the reply
    vq_enumerate_rsp_t *r = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(vq_enumerate_resources_bp_1(s_, &r, &n, "VN.NoSuchClass", nullptr), 0) << round;
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].vq_error.vq_errnum, 0x30002u);
    ASSERT_NE(r[0].vq_error.vq_error_msg, nullptr);
    EXPECT_EQ(std::string(r[0].vq_error.vq_error_msg).rfind("2610-301 ", 0), 0u) << r[0].vq_error.vq_error_msg;
    EXPECT_EQ(vq_free_response_1(r), 0);
  }
}

// Attribute definitions and valid values that the broker answers from its loaded classes, as
// kvqlistdef-api and the client library read them: defaults held by reference or in their
// cells, initial values and limits, the daemon's own attributes.
TEST_F(BrokerSession, ListsAttributeDefinitionsAnsweredByTheBroker) {
  struct {
    const char *args;
    std::vector<std::string> lines;  // each a whole output line
  } cases[] = {
      {"-r VN.TestTypes",
       {"NodeNameAttr::::::{\"reqd_for_define\",\"selectable\",\"public\"}::::0::0::VN_CHAR_PTR::{[1,3],[5,5]}::2::alpha#1::",
        "I32::::::{\"inval_for_define\"}::::1::255::VN_INT32::{[1,1]}::1::-2::",
        "StrA::::::{\"inval_for_define\"}::::16::255::VN_CHAR_PTR_ARRAY::{[1,1]}::1::{one,two}::",
        "NodeNameList::::::{\"read_only\",\"inval_for_define\",\"selectable\",\"public\"}::::2147483647::255::VN_CHAR_PTR_ARRAY::{[1,1]}::1::{}::",
        "OpState::::::{\"public\"}::::0::1::VN_UINT32::state::{[1,4]}::1::2::0::100::OpState == 1::::OpState != 1::::::",
        "Temp::::::{}::::2::255::VN_FLOAT32::quantum::{[1,1]}::1::0::-40.5::125::::::::::::",
        "Message::::::{}::::3::255::VN_CHAR_PTR::state::{[1,1]}::1::idle::::::::::::::::"}},
      {"-c VN.TestTypes::Interval",
       {"Interval::::::{\"read_only\",\"inval_for_define\",\"public\"}::::0::255::VN_UINT32::{[1,1]}::1::30::"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    Cmd r = sh(bin("kvqlistdef-api") + " " + c.args + " 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const std::string &line : c.lines) EXPECT_EQ(count("\n" + r.out, "\n" + line + "\n"), 1u) << line << "\n" << r.out;
  }
  const char *const names[] = {"NodeNameAttr"};
  vq_qdef_valid_vals_rsp_t *vv = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vq_qdef_valid_values_bp_1(s_, &vv, &n, 0, "VN.TestTypes", VQ_VV_USAGE_PATTR, names, 1), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(vv[0].vq_error.vq_errnum, 0u);
  EXPECT_EQ(vv[0].vq_data_type, VN_CHAR_PTR);
  ASSERT_EQ(vv[0].vq_value_count, 1u);
  EXPECT_STREQ(vv[0].vq_values[0].vq_low_value.ptr_char, "alpha");
  EXPECT_EQ(vq_free_response_1(vv), 0);
}

// Responses of group commands as their callbacks got them: which command, its error and text.
struct Answers {
  struct One {
    int which;
    uint32_t errnum;
    std::string text;
  };
  std::mutex mu;
  std::vector<One> got;
  struct Tag {
    Answers *a;
    int which;
  };
  std::vector<Tag> tags;
  explicit Answers(int n) {
    for (int i = 0; i < n; ++i) tags.push_back({this, i});
  }
  void *tag(int i) { return &tags[static_cast<size_t>(i)]; }
  // An ac callback: every response begins with its error block.
  static void keep(vq_sess_hndl_t, void *rsp, void *arg) {
    auto *t = static_cast<Tag *>(arg);
    auto *e = static_cast<vq_errnum_t *>(rsp);
    std::lock_guard<std::mutex> g(t->a->mu);
    t->a->got.push_back({t->which, e->vq_errnum, e->vq_error_msg ? e->vq_error_msg : ""});
    EXPECT_EQ(vq_free_response_1(rsp), 0);
  }
};

vq_attribute_t u32_attr(const char *name, uint32_t v) {
  vq_attribute_t a{};
  a.vq_at_name = const_cast<char *>(name);
  a.vq_at_dtype = VN_UINT32;
  a.vq_at_value.val_uint32 = v;
  return a;
}

TEST_F(BrokerSession, OrderedGroupWithAnInvalidSecondCommandIsAnsweredAllOrNothing) {
  vq_attribute_t good = u32_attr("U32", 5), bad = u32_attr("NoSuchAttr", 5);
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_ORDERED, &g), 0);
  Answers a(3);
  ASSERT_EQ(vq_set_select_ac_1(g, Answers::keep, a.tag(0), "VN.TestTypes", nullptr, &good, 1), 0);
  // After the first command the group's class is taken as given: the error is the attribute's.
  ASSERT_EQ(vq_set_select_ac_1(g, Answers::keep, a.tag(1), "VN.TestTypes", nullptr, &bad, 1), 0);
  ASSERT_EQ(vq_set_select_ac_1(g, Answers::keep, a.tag(2), "VN.TestTypes", nullptr, &good, 1), 0);
  // The broker would close the session on a command that may not be ordered: never added.
  EXPECT_EQ(vq_get_acl_select_ac_4(g, Answers::keep, a.tag(0), "VN.TestTypes", nullptr), VQ_ENOTSUPP);
  ASSERT_EQ(vq_send_cmd_grp_wait_1(g), 0);
  struct {
    uint32_t errnum;
    const char *text;
  } want[] = {{0x30001u, "2610-300 "}, {0x30025u, "2610-343 "}, {0x30036u, "2610-360 "}};
  ASSERT_EQ(a.got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.got[i].which, static_cast<int>(i)) << "answers in command order";
    EXPECT_EQ(a.got[i].errnum, want[i].errnum) << i;
    EXPECT_EQ(a.got[i].text.rfind(want[i].text, 0), 0u) << i << ": " << a.got[i].text;
  }
  EXPECT_EQ(vq_cancel_cmd_grp_1(g), VQ_EBADGRP) << "sending consumed the group";
  EXPECT_EQ(vq_send_cmd_grp_wait_1(g), VQ_EBADGRP);
  // The session goes on.
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vq_enumerate_resources_bp_1(s_, &r, &n, "VN.NoSuchClass", nullptr), 0);
  EXPECT_EQ(vq_free_response_1(r), 0);
}

// A plain group: each command is validated and answered on its own; ap slots get their
// response, ac callbacks theirs, on the sender's thread.
TEST_F(BrokerSession, PlainGroupAnswersEachCommandThroughItsCallbackOrSlot) {
  vq_attribute_t attr = u32_attr("U32", 1);
  vn_resource_handle_t unknown{};
  unknown.header = 0x0777;  // no class has this id
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_NONE, &g), 0);
  Answers a(2);
  vq_rsrc_hndl_rsp_t *slot = reinterpret_cast<vq_rsrc_hndl_rsp_t *>(&attr);  // set to NULL by the add
  ASSERT_EQ(vq_define_resource_ac_1(g, Answers::keep, a.tag(0), "VN.NoSuchClass", &attr, 1, nullptr, 0), 0);
  ASSERT_EQ(vq_undefine_resource_ap_1(g, &slot, unknown, nullptr), 0);
  EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(vq_get_acl_select_ac_4(g, Answers::keep, a.tag(1), "VN.NoSuchClass", nullptr), 0);
  EXPECT_EQ(vq_define_resource_ac_1(g, Answers::keep, a.tag(0), "VN.NoSuchClass", &attr, 1, nullptr, 1), VQ_EINVAL)
      << "the define's options are reserved";
  ASSERT_EQ(vq_send_cmd_grp_wait_1(g), 0);
  ASSERT_EQ(a.got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a.got[i].which, static_cast<int>(i));
    EXPECT_EQ(a.got[i].errnum, 0x30002u) << i;
    EXPECT_EQ(a.got[i].text.rfind("2610-301 ", 0), 0u) << a.got[i].text;
  }
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->vq_error.vq_errnum, 0x3002cu);
  EXPECT_EQ(vq_free_response_1(slot), 0);
}

// Sent without waiting: the callbacks and then the group's completion run in vq_dispatch_1.
TEST_F(BrokerSession, AsyncGroupCallsBackOnTheDispatcherAndCompletesLast) {
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  Answers a(3);
  vq_acl_t acl{};
  acl.vq_type = VQ_ACL_TYPE_CLASS;
  ASSERT_EQ(vq_class_get_acl_ac_4(g, Answers::keep, a.tag(0), "VN.NoSuchClass", nullptr, 0, 0, VQ_ACL_TYPE_CLASS), 0);
  ASSERT_EQ(vq_class_set_acl_ac_4(g, Answers::keep, a.tag(1), "VN.NoSuchClass", nullptr, 0, 0, acl), 0);
  struct Done {
    std::atomic<int> code{-1};
    size_t answers_before = 0;
    Answers *a;
  } done;
  done.a = &a;
  auto complete = [](vq_sess_hndl_t, int code, void *arg) {
    auto *d = static_cast<Done *>(arg);
    {
      std::lock_guard<std::mutex> l(d->a->mu);
      d->answers_before = d->a->got.size();
    }
    d->code = code;
  };
  ASSERT_EQ(vq_send_cmd_grp_1(g, complete, 0, &done), 0);
  EXPECT_EQ(vq_send_cmd_grp_1(g, complete, 0, &done), VQ_EBADGRP);
  for (int i = 0; i < 200 && done.code < 0; ++i) {
    ASSERT_EQ(vq_dispatch_1(s_, VQ_DISPATCH_POLL), 0);
    if (done.code < 0) usleep(10000);
  }
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.answers_before, 2u) << "the completion follows the last callback";
  ASSERT_EQ(a.got.size(), 2u);
  for (auto &x : a.got) EXPECT_EQ(x.errnum, 0x30002u) << x.which << ": " << x.text;
}

TEST_F(BrokerSession, CancelledGroupSendsNothing) {
  vq_attribute_t attr = u32_attr("U32", 1);
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  Answers a(1);
  ASSERT_EQ(vq_define_resource_ac_1(g, Answers::keep, a.tag(0), "VN.NoSuchClass", &attr, 1, nullptr, 0), 0);
  EXPECT_EQ(vq_cancel_cmd_grp_1(g), 0);
  EXPECT_EQ(vq_cancel_cmd_grp_1(g), VQ_EBADGRP) << "harmless on a cancelled group";
  EXPECT_EQ(vq_send_cmd_grp_wait_1(g), VQ_EBADGRP);
  EXPECT_EQ(vq_define_resource_ac_1(g, Answers::keep, a.tag(0), "VN.NoSuchClass", &attr, 1, nullptr, 0), VQ_EBADGRP);
  // One batch reaches the broker: the enumerate after the cancelled group.
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vq_enumerate_resources_bp_1(s_, &r, &n, "VN.NoSuchClass", nullptr), 0);
  EXPECT_EQ(vq_free_response_1(r), 0);
  EXPECT_TRUE(a.got.empty());
  std::string t = trace_report();
  EXPECT_EQ(count(t, "vqp: batch of session"), 1u) << t;
  EXPECT_EQ(count(t, "vqp: command 0x00000009 at 0"), 1u) << t;
  EXPECT_EQ(count(t, "vqp: command 0x0000001a"), 0u) << t;
}

// The registration command as the library builds it passes the broker's checks: a check-only
// registration is answered 0x30026, one on an unknown class 0x30002, each naming the id sent.
TEST_F(BrokerSession, RegistrationsAreValidatedByTheBroker) {
  const char *attrs[] = {"NodeNameAttr"};
  auto cb = [](vq_sess_hndl_t, vq_event_2_t *e, void *) { vq_free_response_1(e); };
  struct {
    const char *cls;
    uint32_t options, errnum;
  } cases[] = {{"VN.TestTypes", VQ_REG_OPTS_CHECK_ONLY, 0x30026u}, {"VN.NoSuchClass", 0, 0x30002u}};
  for (auto &c : cases) {
    vq_reg_event_rsp_t *r = nullptr;
    ASSERT_EQ(vq_reg_event_select_bp_2(s_, &r, c.options, c.cls, "NodeNameAttr == \"alpha\"", attrs, 1,
                                       "OpState == 1", "OpState != 1", cb, nullptr),
              0)
        << c.cls;
    ASSERT_NE(r, nullptr) << c.cls;
    EXPECT_EQ(r->vq_error.vq_errnum, c.errnum) << c.cls << ": " << (r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
    EXPECT_NE(r->vq_reg_id, 0u);
    EXPECT_EQ(vq_free_response_1(r), 0);
  }
}

TEST_F(BrokerSession, ACommandTheTableRefusesClosesTheSessionWithoutAReply) {
  using namespace vq::wire;
  struct Case {
    const char *what;
    uint32_t code_word;  // written over the command's code word
    uint16_t hdr_flags;
  } cases[] = {
      {"a code above the table", 0x45u, 0},
      {"a code word with other flag bits", ENUM | 0x01000000u, 0},
      {"a query-event command in an ordered group", QUERY_EVENT, 1},
  };
  vq_end_session_1(s_);
  s_ = 0;
  for (const Case &c : cases) {
    vq_sess_hndl_t s = 0;
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0) << c.what;
    Bytes b;
    ASSERT_TRUE(query_event(b, 7));
    std::memcpy(b.data() + 4, &c.code_word, 4);  // host order, as the encoder wrote
    std::vector<vq::Record> out;
    EXPECT_NE(vq::call(s, {{b}}, c.hdr_flags, out), 0) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_TRUE(eventually([&] { return !listed(); })) << c.what;
    vq_end_session_1(s);
  }
}

// Valid commands reach the routing queue; until routing exists each block is shown in the
// trace and released, and the call waits until the session ends.
// Valid commands are routed to their class's manager. VN.TestRM has no definition file here,
// so it is never started: when its start window ends, each command is answered with
// 2610-415 and every block is freed.
TEST_F(BrokerSession, ValidCommandsAreRoutedAndAnsweredWhenTheirManagerCannotStart) {
  using namespace vq::wire;
  Bytes all, selected;
  ASSERT_TRUE(enumerate(all, "VN.TestTypes", nullptr));
  ASSERT_TRUE(enumerate(selected, "VN.TestTypes", "NodeNameAttr == \"alpha\""));
  std::vector<vq::Record> out;
  ASSERT_EQ(vq::call(s_, {{all}, {selected}}, 0, out), 0);
  ASSERT_EQ(out.size(), 2u);
  for (auto &r : out) EXPECT_EQ(errnum(r), 0x4000Au);
  std::string l = ctl("status -l kvqd").out;
  size_t p = l.find("ctb's created    =");
  ASSERT_NE(p, std::string::npos) << l;
  int created = std::atoi(l.c_str() + p + 18), freed = std::atoi(l.c_str() + l.find("ctb's freed      =", p) + 18);
  EXPECT_EQ(created, 2) << l;
  EXPECT_EQ(freed, created) << l;
}

// A set by handle as the client library writes it, with two values held in the data area (a
// string at the area's start and a string array behind it), passes validation: no malformed
// reply, and the command is routed to its manager.
TEST_F(BrokerSession, SetByHandleWithTwoStringValuesIsRoutedToItsManager) {
  vn_resource_handle_t h{};
  h.header = 32;  // VN.TestTypes
  h.id[3] = 1;
  uint64_t cells[2 + 2] = {};
  auto *names = reinterpret_cast<vn_array_t *>(cells);
  names->element_count = 2;
  names->elements[0].ptr_char = const_cast<char *>("x");
  names->elements[1].ptr_char = const_cast<char *>("yz");
  vq_attribute_t attrs[2] = {};
  attrs[0].vq_at_name = const_cast<char *>("NodeNameAttr");
  attrs[0].vq_at_dtype = VN_CHAR_PTR;
  attrs[0].vq_at_value.ptr_char = const_cast<char *>("alpha");
  attrs[1].vq_at_name = const_cast<char *>("StrA");
  attrs[1].vq_at_dtype = VN_CHAR_PTR_ARRAY;
  attrs[1].vq_at_value.ptr_array = names;
  vq_set_rsp_t *r = nullptr;
  ASSERT_EQ(vq_set_handle_bp_1(s_, &r, h, attrs, 2), 0);
  ASSERT_NE(r, nullptr);
  // Routed to the resource's manager, which cannot start here: not refused as malformed.
  EXPECT_EQ(r->vq_error.vq_errnum, 0x4000Au) << (r->vq_error.vq_error_msg ? r->vq_error.vq_error_msg : "");
  vq_free_response_1(r);
}

// ---- the message trace ----------------------------------------------------------------------

// One record of the message trace file: eight 32-bit header words in host order, then the
// message bytes.
struct MsgRecord {
  uint32_t seqno = 0, type = 0, flags = 0, id = 0;
  std::string body;
};

// Every whole record of the file; a record that breaks the format stops the walk with a failure.
std::vector<MsgRecord> read_msgtrace(const std::string &path) {
  std::string f = slurp(path);
  std::vector<MsgRecord> out;
  size_t off = 0;
  while (f.size() - off >= 32) {
    uint32_t h[8];
    std::memcpy(h, f.data() + off, sizeof h);
    if (h[0] != 0x54724D67u || h[2] < 32 || h[2] > f.size() - off) {
      ADD_FAILURE() << "broken record at offset " << off;
      break;
    }
    out.push_back({h[1], h[3], h[4], h[5], f.substr(off + 32, h[2] - 32)});
    off += h[2];
  }
  return out;
}

// The test classes' manager is the fake manager of tests/rm, started by the broker on the
// first command: it binds classes and resources and answers each enumerate with `handles()`
// handles; the commands it received are logged in fakerm.log.
namespace {
// A validate-handles command (code 0x19), which the client library does not make: the count at
// 32, the handles from 36.
vq::wire::Bytes validate_handles(const std::vector<vn_resource_handle_t> &hs) {
  vq::wire::Bytes b(std::max<size_t>(80, (36 + 20 * hs.size() + 7) / 8 * 8), 0);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
  put(0, uint32_t(b.size()));
  put(4, 0x19);
  put(20, vq::wire::kNone);
  put(28, vq::wire::kNone);
  put(32, uint32_t(hs.size()));
  for (size_t i = 0; i < hs.size(); ++i) {
    uint16_t half[2] = {vn_rh_half(&hs[i], 0), vn_rh_half(&hs[i], 1)};
    std::memcpy(b.data() + 36 + 20 * i, half, 4);
    std::memcpy(b.data() + 40 + 20 * i, hs[i].id, 16);
  }
  return b;
}

// The first handle of an enumerate's reply (count at 80, handles from 84).
vn_resource_handle_t first_handle(const vq::Record &r) {
  vn_resource_handle_t h{};
  if (r.bytes.size() >= 104) std::memcpy(&h, r.bytes.data() + 84, sizeof h);
  return h;
}
}  // namespace

class BrokerFakeRm : public BrokerSession {
 protected:
  virtual int handles() { return 0; }
  void before_start() override { fake_rm(handles()); }
  size_t received(const std::string &what) { return count(slurp(root_ + "/fakerm.log"), what + "\n"); }
};

class BrokerMsgTrace : public BrokerFakeRm {
 protected:
  std::string broker_args() override { return "-d msgs"; }
  std::string msgtrace() { return root_ + "/var/vn/IW/log/vq/msgtrace"; }
};

// Under the "msgs" category the daemon commands of enumerates reach the message trace as
// command-list records (kind 0), when written to the manager, after the client message that
// carried them (kind 4), each a
// command group whose direct command has its code at byte 4 and the rewritten select string
// from byte 8. A class with a locator gets this node's restriction even without a select
// string; a class without one gets the bare 0x4006.
TEST_F(BrokerMsgTrace, ShowsTheDaemonCommandsOfEnumeratesAndSelectStrings) {
  using namespace vq::wire;
  const char *sel = "NodeNameAttr == \"alpha\"";
  struct {
    const char *cls, *select;
    uint16_t code;
    const char *sent;  // the select string of the daemon command, null for 0x4006
  } cases[] = {
      {"VN.TestGlobal", nullptr, 0x4006, nullptr},
      {"VN.TestTypes", nullptr, 0x4007, "(NodeNameAttr |< {0})"},
      {"VN.TestTypes", sel, 0x4007, "(NodeNameAttr |< {0}) && (Variety |< {1..3,5}) && (NodeNameAttr == \"alpha\")"},
  };
  std::vector<vq::Command> batch;
  for (auto &c : cases) {
    Bytes b;
    ASSERT_TRUE(enumerate(b, c.cls, c.select)) << c.cls;
    batch.push_back({b});
  }
  const size_t n = batch.size();
  int rc = -1;
  std::vector<vq::Record> out;
  rc = vq::call(s_, batch, 0, out);
  EXPECT_EQ(rc, 0) << slurp(deflog());
  EXPECT_EQ(out.size(), n);
  for (auto &r : out) EXPECT_EQ(errnum(r), 0u) << slurp(deflog());
  auto daemon_cmds = [&] {
    std::vector<MsgRecord> v;
    for (auto &r : read_msgtrace(msgtrace()))
      if (r.type == 0) v.push_back(r);
    return v;
  };
  std::vector<MsgRecord> recs = read_msgtrace(msgtrace());
  EXPECT_EQ(vq_end_session_1(s_), 0);
  s_ = 0;

  for (size_t i = 1; i < recs.size(); ++i) EXPECT_EQ(recs[i].seqno, recs[i - 1].seqno + 1) << i;
  size_t client = recs.size(), first = recs.size();
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].type == 4 && recs[i].body.find(sel) != std::string::npos && client == recs.size()) client = i;
    if (recs[i].type == 0 && first == recs.size()) first = i;
  }
  ASSERT_LT(client, recs.size()) << "the client message is traced too";
  ASSERT_LT(first, recs.size());
  EXPECT_LT(client, first);
  std::vector<MsgRecord> cmds = daemon_cmds();
  ASSERT_EQ(cmds.size(), n);
  auto u32 = [](const std::string &b, size_t off) {
    uint32_t v = 0;
    if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  for (size_t i = 0; i < n; ++i) {
    // A command group for a manager: its length in the low 24 bits of word 0, the command
    // count at 20 and each command's offset from 56 on; the class target (16 bytes) follows
    // the command, its offset at 48 and the target count at 16.
    const std::string &b = cmds[i].body;
    EXPECT_EQ(u32(b, 0) & 0x00FFFFFFu, b.size()) << i << ": the record holds the whole group";
    ASSERT_EQ(u32(b, 20), 1u) << i;
    uint32_t at = u32(b, 56);
    ASSERT_LE(uint64_t{at} + 8, b.size()) << i;
    uint32_t len = u32(b, at);
    uint16_t code;
    std::memcpy(&code, b.data() + at + 4, 2);
    EXPECT_EQ(uint64_t{at} + len + 16, b.size()) << i << ": the target ends the group";
    EXPECT_EQ(u32(b, 48), at + len) << i;
    EXPECT_EQ(u32(b, 16), 1u) << i;
    EXPECT_EQ(code, cases[i].code) << i;
    if (cases[i].sent) {
      std::string got(b.data() + at + 8, strnlen(b.data() + at + 8, len - 8));
      EXPECT_EQ(got, cases[i].sent) << i;
      EXPECT_EQ(len, (got.size() + 12 + 7) / 8 * 8) << i;
    } else {
      EXPECT_EQ(len, 8u) << i;
    }
  }
}

}  // namespace

// Every valid command is answered, by the fake manager or by the daemon, one row per command.
class BrokerRouting : public BrokerFakeRm {
 protected:
  int handles() override { return 2; }
  void before_start() override {
    write_acls("DEFAULT\n UNAUTHENT * rwx\n");  // class actions need 'x'
    BrokerFakeRm::before_start();
  }
  // The enumerate of VN.TestTypes: one reply with the manager's two handles.
  void list_test_types(std::vector<vq::Record> &listed) {
    vq::wire::Bytes e;
    ASSERT_TRUE(vq::wire::enumerate(e, "VN.TestTypes", nullptr));
    ASSERT_EQ(vq::call(s_, {{e}}, 0, listed), 0) << slurp(deflog());
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].u32(80), 2u) << slurp(deflog());
  }
};


// Through the client library, each command on a resource the manager enumerated, and each
// class command, reaches the manager as its direct command and is answered from its answer.
TEST_F(BrokerRouting, EachResourceCommandIsAnsweredFromTheManagersAnswer) {
  using namespace vq::wire;
  std::vector<vq::Record> listed;
  ASSERT_NO_FATAL_FAILURE(list_test_types(listed));
  const vn_resource_handle_t h = first_handle(listed[0]);
  Bytes e;
  // A divided class's handles without a node are invalid by themselves: validate a global one.
  ASSERT_TRUE(enumerate(e, "VN.TestGlobal", nullptr));
  std::vector<vq::Record> global;
  ASSERT_EQ(vq::call(s_, {{e}}, 0, global), 0) << slurp(deflog());
  ASSERT_EQ(global.size(), 1u);
  const vn_resource_handle_t g = first_handle(global[0]);
  const char *i32[] = {"I32"};
  vq_attribute_t set_i32{const_cast<char *>("I32"), 0, VN_INT32, {}};
  set_i32.vq_at_value.val_int32 = 3;
  vq_attribute_t node_name{const_cast<char *>("NodeNameAttr"), 0, VN_CHAR_PTR, {}};
  node_name.vq_at_value.ptr_char = const_cast<char *>("alpha");
  struct Row {
    const char *what;
    std::function<bool(Bytes &)> make;
    uint16_t sent;  // the manager's command
  } rows[] = {
      {"get attributes", [&](Bytes &b) { return query_handle(b, false, h, {i32, 1}); }, 0x4013},
      {"set attributes", [&](Bytes &b) { return set_handle(b, h, &set_i32, 1); }, 0x4014},
      {"define", [&](Bytes &b) { return define(b, "VN.TestTypes", &node_name, 1, nullptr); }, 0x400D},
      {"undefine", [&](Bytes &b) { return undefine(b, h, nullptr); }, 0x400E},
      {"online", [&](Bytes &b) { return online(b, h, {}, nullptr); }, 0x4015},
      {"offline", [&](Bytes &b) { return offline(b, h, 0, nullptr); }, 0x4016},
      {"reset", [&](Bytes &b) { return reset(b, h, nullptr); }, 0x4017},
      {"resource action", [&](Bytes &b) { return invoke_action(b, h, "Ping", nullptr); }, 0x4011},
      {"class action", [&](Bytes &b) { return invoke_class_action(b, "VN.TestTypes", "Rescan", {}, 0, nullptr); }, 0x4011},
      {"validate handles", [&](Bytes &b) { b = validate_handles({g}); return true; }, 0x4001},
  };
  for (const Row &r : rows) {
    Bytes b;
    ASSERT_TRUE(r.make(b)) << r.what;
    char code[16];
    std::snprintf(code, sizeof code, "cmd 0x%x", r.sent);
    const size_t before = received(code);
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{b}}, 0, out), 0) << r.what << "\n" << slurp(deflog());
    ASSERT_GE(out.size(), 1u) << r.what;
    for (const vq::Record &o : out) EXPECT_EQ(errnum(o), 0u) << r.what << "\n" << slurp(deflog());
    EXPECT_EQ(received(code), before + 1) << r.what << ": reached the manager";
  }
  // An ordered group of sets for one node goes to the manager as one message of two commands,
  // which the manager can read (its header has the locale block at 64), and both are answered.
  Bytes s1, s2;
  vn_resource_handle_t h2{};
  std::memcpy(&h2, listed[0].bytes.data() + 104, sizeof h2);
  ASSERT_TRUE(set_handle(s1, h, &set_i32, 1));
  ASSERT_TRUE(set_handle(s2, h2, &set_i32, 1));
  const size_t sets = received("cmd 0x4014");
  std::vector<vq::Record> out;
  ASSERT_EQ(vq::call(s_, {{s1}, {s2}}, 0x1, out), 0) << slurp(deflog());
  EXPECT_EQ(received("cmd 0x4014"), sets + 2) << slurp(root_ + "/fakerm.log");
  EXPECT_EQ(count(slurp(root_ + "/fakerm.log"), "refused"), 0u) << slurp(root_ + "/fakerm.log");
  ASSERT_GE(out.size(), 2u);
  for (const vq::Record &o : out) EXPECT_EQ(errnum(o), 0u) << slurp(deflog());
  std::string l = ctl("status -l kvqd").out;
  size_t p = l.find("ctb's created    =");
  ASSERT_NE(p, std::string::npos) << l;
  int created = std::atoi(l.c_str() + p + 18), freed = std::atoi(l.c_str() + l.find("ctb's freed      =", p) + 18);
  EXPECT_EQ(freed, created) << l;
}

TEST_F(BrokerRouting, EachCommandIsAnsweredThroughItsManager) {
  using namespace vq::wire;
  struct Row {
    const char *what;
    std::function<bool(Bytes &)> make;
    uint32_t error;
    int handles;  // handles in the answer (-1: not counted)
  } rows[] = {
      {"enumerate", [](Bytes &b) { return enumerate(b, "VN.TestTypes", nullptr); }, 0, 2},
      {"enumerate by a select string that matches nothing",
       [](Bytes &b) { return enumerate(b, "VN.TestTypes", "NodeNameAttr == \"none\""); }, 0, 0},
      {"refresh", [](Bytes &b) { return refresh_config(b, "VN.TestTypes"); }, 0, -1},
      {"enumerate permissions: the handles are bound first",
       [](Bytes &b) { return enumerate_permitted(b, "VN.TestTypes", nullptr, 0x1); }, 0, 2},
      {"enumerate permissions again: bound already",
       [](Bytes &b) { return enumerate_permitted(b, "VN.TestTypes", nullptr, 0x1); }, 0, 2},
      {"query by a select string that matches nothing: 2610-407",
       [](Bytes &b) {
         const char *names[] = {"I32"};
         return query_select(b, false, "VN.TestTypes", "NodeNameAttr == \"none\"", {names, 1});
       },
       0x40008, -1},
  };
  for (const Row &r : rows) {
    Bytes b;
    ASSERT_TRUE(r.make(b)) << r.what;
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{b}}, 0, out), 0) << r.what << "\n" << slurp(deflog());
    ASSERT_EQ(out.size(), 1u) << r.what;
    EXPECT_EQ(errnum(out[0]), r.error) << r.what;
    if (r.handles >= 0) {
      EXPECT_EQ(out[0].u32(80), uint32_t(r.handles)) << r.what;
    }
  }
  // One class bind for the class, one resource bind for its two handles.
  EXPECT_EQ(received("cmd 0x4002"), 1u);
  EXPECT_EQ(received("cmd 0x400b"), 1u);
  std::string l = ctl("status -l kvqd").out;
  // The connected manager is a row of the long status: name, class key 1, its id, its socket.
  size_t rm = l.find("Resource Manager Information");
  ASSERT_NE(rm, std::string::npos) << l;
  const size_t row = l.find("\nVN.TestRM ", rm);
  ASSERT_NE(row, std::string::npos) << l.substr(rm);
  int key = -1, id = -1, fd = -1;
  EXPECT_EQ(std::sscanf(l.c_str() + row + 1, "VN.TestRM %d %d %d", &key, &id, &fd), 3) << l.substr(row);
  EXPECT_EQ(key, 1);
  EXPECT_GE(fd, 0);
  size_t p = l.find("ctb's created    =");
  ASSERT_NE(p, std::string::npos) << l;
  int created = std::atoi(l.c_str() + p + 18), freed = std::atoi(l.c_str() + l.find("ctb's freed      =", p) + 18);
  EXPECT_EQ(freed, created) << l;
}

// A node of a peer domain whose manager answers a define with "served by another node of the
// domain", the answer carrying no handle (count 0), as a manager that serves none writes it:
// the broker takes the redirect and sends the define on, and the manager keeps its connection
// (its class is not bound a second time, later commands reach it). Node 1 runs no broker here:
// the define comes back to this node until its hops are used up and ends with 2610-426.
class BrokerPeerRedirect : public Broker {
 protected:
  static constexpr uint64_t kLeader = 0x99;  // node 1; this node is 2
  void SetUp() override {
    Broker::SetUp();
    if (HasFatalFailure()) return;
    // VN.TestGlobal as a class whose resources are defined through its manager.
    const std::string src = root_ + "/VN.TestGlobal.cdefsrc";
    Cmd c = sh("sed -e 's/^\tFirstKey=1$/\tFirstKey=0/' -e 's/^\tProperties=HasResources,MtypGlobal$/"
               "\tProperties=HasResources,CanDefine,MtypGlobal/' " + source("classdefs/VN.TestGlobal.cdefsrc") +
               " > " + src + " && grep -q CanDefine " + src + " && " + bin("vqcfg") + " -n " + src + " " +
               cdef("VN.TestGlobal"));
    ASSERT_EQ(c.code, 0) << c.out;
    const std::string id = "Pdomain000000000000001";
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/" + id + "/cfg " + root_ + "/var/tmp").code, 0);
    std::ofstream(root_ + "/var/vn/cfg/vn_node_id") << "0x1234567890abcdef\n";
    std::ofstream(root_ + "/var/vn/cfg/current_cluster") << id << "\n";
    std::ofstream(root_ + "/var/vn/cfg/clusters") << "Iwdomain00000000000000 IW\n" << id << " dom\n";
    std::ofstream(root_ + "/var/vn/" + id + "/cfg/nodedef.cfg") << "2 -------- -------- " << id << " dom 2\n";
    ASSERT_EQ(vn::di::write_table_file(root_ + "/var/vn/" + id + "/cfg/vnkvq.srcntbl",
                                       node_table(4, {table_node(kLeader, 1, "n1"), table_node(0x1234567890abcdefull, 2, "n2")})),
              0);
    write_acls("DEFAULT\n UNAUTHENT * rwx\n");
    fake_rm(1);
    ASSERT_GT(start_broker("kvqd"), 0);
    ASSERT_NE(ctl("status -l kvqd").out.find("Peer domain node count"), std::string::npos) << "in peer-domain mode";
    ASSERT_EQ(vq_start_session_1(nullptr, 0, VQ_SESSION_OPTS_SR_SCOPE, &s_), 0) << slurp(deflog());
  }
  void TearDown() override {
    if (s_) vq_end_session_1(s_);
    Broker::TearDown();
  }
  void fake_rm(int handles) {
    vn_test::fake_rm(run_root_,
                     R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 60, "handles": )" +
                         std::to_string(handles) + "}]",
                     root_ + "/fakerm.log");
  }
  size_t received(const std::string &what) { return count(slurp(root_ + "/fakerm.log"), what + "\n"); }
  // A request to the fake manager over its control socket; its one-line answer.
  std::string fakerm_ctl(const std::string &json) {
    return sh("printf '%s\\n' '" + json + "' | timeout 5 python3 -c \"import socket,sys; s=socket.socket(socket.AF_UNIX);"
              "s.connect('" + root_ + "/fakerm.ctl'); s.sendall(sys.stdin.buffer.read()); print(s.recv(4096).decode())\"")
        .out;
  }
  int enumerate_global() {
    vq::wire::Bytes e;
    if (!vq::wire::enumerate(e, "VN.TestGlobal", nullptr)) return -1;
    std::vector<vq::Record> out;
    int rc = vq::call(s_, {{e}}, 0, out);
    return rc != 0 || out.size() != 1 ? -1 : int(out[0].u32(32));
  }
  vq_sess_hndl_t s_ = 0;
};

TEST_F(BrokerPeerRedirect, ADefineServedOnAnotherNodeGoesThereAndTheManagerStays) {
  ASSERT_EQ(enumerate_global(), 0) << slurp(deflog());  // the manager runs and serves the class
  ASSERT_NE(fakerm_ctl(R"({"op": "elsewhere", "class": 33, "node_id": 153})").find("true"), std::string::npos);
  vq_attribute_t name{const_cast<char *>("Name"), 0, VN_CHAR_PTR, {}};
  name.vq_at_value.ptr_char = const_cast<char *>("n3");
  vq::wire::Bytes d;
  ASSERT_TRUE(vq::wire::define(d, "VN.TestGlobal", &name, 1, nullptr));
  std::vector<vq::Record> out;
  ASSERT_EQ(vq::call(s_, {{d}}, 0, out), 0) << slurp(deflog());
  EXPECT_GE(received("cmd 0x400d"), 2u) << "the define was sent on and came back";
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].u32(32), 0x40014u) << "not 0x4000c (2610-417): the manager's connection stays";
  ASSERT_NE(fakerm_ctl(R"({"op": "elsewhere", "class": 33, "node_id": null})").find("true"), std::string::npos)
      << "the manager still runs";
  EXPECT_EQ(enumerate_global(), 0) << slurp(deflog());
  EXPECT_EQ(received("cmd 0x4002"), 1u) << "one class bind: the connection was never made again";
  EXPECT_EQ(slurp(deflog()).find("2610-214"), std::string::npos) << "no answer refused: " << slurp(deflog());
}

// Permission checks through the daemon, as the engine makes them once the class is bound to its
// manager: the run root's ACL file lets the unauthenticated client read VN.TestTypes but not
// list it; a malformed file at refresh keeps those ACLs.
class BrokerAcl : public BrokerFakeRm {
 protected:
  int handles() override { return 2; }
  void before_start() override {
    write_acls("VN.TestTypes\n UNAUTHENT * q\n");
    BrokerFakeRm::before_start();
  }
};

TEST_F(BrokerAcl, ADeniedCommandGetsThePermissionDeniedDescriptor) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  for (const char *cls : {"VN.TestTypes", "VN.TestGlobal"}) {
    vq_enumerate_rsp_t *r = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(vq_enumerate_resources_bp_1(s_, &r, &n, cls, nullptr), 0) << cls;
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].vq_error.vq_errnum, 0x40010u) << cls;
    ASSERT_NE(r[0].vq_error.vq_error_msg, nullptr);
    EXPECT_EQ(std::string(r[0].vq_error.vq_error_msg),
              std::string("2610-441 Permission is denied to access the resource class specified in this command.\n"
                          "Network Identity UNAUTHENT requires 'l' permission for the resource class ") +
                  cls + " on node " + host + ".\n")
        << cls;
    EXPECT_EQ(vq_free_response_1(r), 0);
  }
  // A malformed file at refresh: the two answer lines, the message in the log, the ACLs stay.
  write_acls("VN.TestTypes\n UNAUTHENT * rz\n");
  Cmd c = ctl("refresh kvqd");
  EXPECT_NE(c.out.find("ACL refresh did not succeed. Previous ACLs remain in effect.\n"), std::string::npos) << c.out;
  // The controller's error text holds a bounded number of bytes: a test's long run root cuts
  // the second line short.
  EXPECT_NE(c.out.find("Refer to " + deflog() + " for specific error"), std::string::npos) << c.out;
  EXPECT_TRUE(eventually([&] {
    return slurp(deflog()).find("2610-231 In the ACL file " + root_ + "/var/vn/cfg/vnkvq.acls an invalid permission is specified on line 2.") !=
           std::string::npos;
  })) << slurp(deflog());
  {
    // The entry names the module and line that logged it.
    const std::string log = slurp(deflog());
    const size_t at = log.rfind('\n', log.find("2610-231 In the ACL file"));
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" kvqd_acl/"), std::string::npos) << line;
    EXPECT_EQ(line.find(" kvqd_acl/00000/"), std::string::npos) << line;
  }
  vq_enumerate_rsp_t *r = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vq_enumerate_resources_bp_1(s_, &r, &n, "VN.TestTypes", nullptr), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(r[0].vq_error.vq_errnum, 0x40010u) << "the previous ACLs deny as before";
  EXPECT_EQ(vq_free_response_1(r), 0);
  // The long status says so until a refresh succeeds.
  const std::string refused = "ACL refresh did not succeed. Previous ACLs remain in effect.";
  EXPECT_NE(ctl("status -l kvqd").out.find(refused), std::string::npos);
  write_acls("VN.TestTypes\n UNAUTHENT * q\n");
  EXPECT_EQ(ctl("refresh kvqd").code, 0);
  EXPECT_EQ(ctl("status -l kvqd").out.find(refused), std::string::npos);
}

// kvqacledit removing the last entries of the file's only stanza leaves a file the next refresh
// takes: the access removed is gone.
TEST_F(BrokerAcl, AnEditThatEmptiesTheOnlyStanzaTakesEffectAtRefresh) {
  using namespace vq::wire;
  const char *names[] = {"Interval"};
  auto query = [&] {
    Bytes b;
    EXPECT_TRUE(class_query(b, false, "VN.TestTypes", {}, {names, 1}));
    std::vector<vq::Record> out;
    EXPECT_EQ(vq::call(s_, {{b}}, 0, out), 0);
    return out.empty() ? 0xFFFFFFFFu : errnum(out[0]);
  };
  ASSERT_EQ(query(), 0u);
  ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/lck").code, 0);
  Cmd e = sh("printf 'VN.TestTypes\\n UNAUTHENT * q\\n' | " + bin("kvqacledit") + " -d");
  ASSERT_EQ(e.code, 0) << e.out;
  Cmd r = ctl("refresh kvqd");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("did not succeed"), std::string::npos) << r.out;
  EXPECT_EQ(query(), 0x40010u) << "the entry removed grants nothing any more";
}

// Unregister, query event and validate handles cannot fail validation: from a client that the
// ACLs grant none of 'e', 'v' or 'l' each is answered, and the broker keeps running.
TEST_F(BrokerAcl, CommandsThatCannotFailValidationAreAnsweredWhenNotGranted) {
  using namespace vq::wire;
  vn_resource_handle_t h{};
  h.id[0] = 1;  // a handle of no loaded class
  struct Row {
    const char *what;
    std::function<bool(Bytes &)> make;
  } rows[] = {
      {"unregister", [](Bytes &b) { return unreg_event(b, 11); }},
      {"query event", [](Bytes &b) { return query_event(b, 11); }},
      {"validate handles", [&](Bytes &b) { b = validate_handles({h}); return true; }},
  };
  for (const Row &r : rows) {
    Bytes b;
    ASSERT_TRUE(r.make(b)) << r.what;
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{b}}, 0, out), 0) << r.what << "\n" << slurp(deflog());
    EXPECT_GE(out.size(), 1u) << r.what;
    ASSERT_TRUE(alive(pids_.front())) << r.what << "\n" << errlog();
  }
  EXPECT_NE(ctl("status kvqd").out.find("active"), std::string::npos);
}

// Each command's permission as the engine checks it at the class or the resource: a resource
// action needs its own permission alone, define a class entry with 'd' and undefine a resource
// entry with 'd'. The file changes between rows through a refresh.
TEST_F(BrokerRouting, EachCommandNeedsItsOwnPermissionOfItsObjectType) {
  using namespace vq::wire;
  std::vector<vq::Record> listed;
  ASSERT_NO_FATAL_FAILURE(list_test_types(listed));
  const vn_resource_handle_t h = first_handle(listed[0]);
  vq_attribute_t node_name{const_cast<char *>("NodeNameAttr"), 0, VN_CHAR_PTR, {}};
  node_name.vq_at_value.ptr_char = const_cast<char *>("alpha");
  struct Row {
    const char *what, *acl;
    std::function<bool(Bytes &)> make;
    char denied;  // 0: granted
  } rows[] = {
      {"resource action, its own o", "VN.TestTypes\n UNAUTHENT R o\n", [&](Bytes &b) { return invoke_action(b, h, "Resize", nullptr); }, 0},
      {"resource action needing o, q and l only", "VN.TestTypes\n UNAUTHENT R ql\n",
       [&](Bytes &b) { return invoke_action(b, h, "Resize", nullptr); }, 'o'},
      {"resource action without a permission of its own needs s", "VN.TestTypes\n UNAUTHENT R x\n",
       [&](Bytes &b) { return invoke_action(b, h, "Ping", nullptr); }, 's'},
      {"class action, its own x", "VN.TestTypes\n UNAUTHENT C x\n",
       [&](Bytes &b) { return invoke_class_action(b, "VN.TestTypes", "Rescan", {}, 0, nullptr); }, 0},
      {"define with a class entry", "VN.TestTypes\n UNAUTHENT C d\n",
       [&](Bytes &b) { return define(b, "VN.TestTypes", &node_name, 1, nullptr); }, 0},
      {"define with a resource entry", "VN.TestTypes\n UNAUTHENT R d\n",
       [&](Bytes &b) { return define(b, "VN.TestTypes", &node_name, 1, nullptr); }, 'd'},
      {"undefine with a class entry", "VN.TestTypes\n UNAUTHENT C d\n", [&](Bytes &b) { return undefine(b, h, nullptr); }, 'd'},
      {"undefine with a resource entry", "VN.TestTypes\n UNAUTHENT R d\n", [&](Bytes &b) { return undefine(b, h, nullptr); }, 0},
  };
  for (const Row &r : rows) {
    write_acls(r.acl);
    Cmd c = ctl("refresh kvqd");
    ASSERT_EQ(c.code, 0) << r.what << ": " << c.out;
    Bytes b;
    ASSERT_TRUE(r.make(b)) << r.what;
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{b}}, 0, out), 0) << r.what << "\n" << slurp(deflog());
    ASSERT_GE(out.size(), 1u) << r.what;
    if (!r.denied) {
      EXPECT_EQ(errnum(out[0]), 0u) << r.what;
      continue;
    }
    EXPECT_EQ(errnum(out[0]), 0x40010u) << r.what;
    // The descriptor's arguments follow its text: the identity, then the letter.
    const std::string rec(out[0].bytes.begin(), out[0].bytes.end());
    EXPECT_NE(rec.find(std::string("UNAUTHENT\0", 10) + r.denied + '\0'), std::string::npos) << r.what;
  }
  EXPECT_TRUE(alive(pids_.front()));
}

// Per-resource ACLs of a class the -a option names, through kvqlistacl-api and kvqsetacl-api:
// the class's tables start from its stanza of the ACL file, a change is read back, a client
// without 'a' cannot change them, and a resource's own ACL decides for that resource alone.
class BrokerResourceAcls : public BrokerRouting {
 protected:
  std::string broker_args() override { return "-a VN.TestTypes"; }
  void before_start() override {
    BrokerRouting::before_start();
    write_acls("VN.TestTypes\n UNAUTHENT * rwxa\n");
  }
  Cmd tool(const char *name, const std::string &args) { return sh(bin(name) + " " + args); }
};

TEST_F(BrokerResourceAcls, ListChangeAndListAgain) {
  using namespace vq::wire;
  std::vector<vq::Record> listed;
  ASSERT_NO_FATAL_FAILURE(list_test_types(listed));
  vn_resource_handle_t h[2];
  std::memcpy(&h[0], listed[0].bytes.data() + 84, sizeof h[0]);
  std::memcpy(&h[1], listed[0].bytes.data() + 104, sizeof h[1]);
  // The class's lists from its stanza; its resources use the shared one.
  struct {
    const char *args, *want;
  } lists[] = {{"-c VN.TestTypes", "UNAUTHENT::rwax\n"},
               {"-b VN.TestTypes", "UNAUTHENT::rwax\n"},
               {"-p VN.TestTypes", "S\n"},
               {"-s VN.TestTypes::", "S\nS\n"}};
  for (auto &l : lists) {
    Cmd r = tool("kvqlistacl-api", l.args);
    EXPECT_EQ(r.code, 0) << l.args << ": " << r.out;
    EXPECT_EQ(r.out, l.want) << l.args;
  }
  // One resource's own ACL grants queries only: a set is refused there and nowhere else.
  char text[80];
  std::snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", vn_rh_half(&h[0], 0), vn_rh_half(&h[0], 1),
                h[0].id[0], h[0].id[1], h[0].id[2], h[0].id[3]);
  Cmd r = tool("kvqsetacl-api", std::string("-O -r '") + text + "::UNAUTHENT::q'");
  ASSERT_EQ(r.code, 0) << r.out;
  r = tool("kvqlistacl-api", std::string("-r '") + text + "'");
  EXPECT_EQ(r.out, "UNAUTHENT::q\n");
  vq_attribute_t i32{const_cast<char *>("I32"), 0, VN_INT32, {}};
  for (int k = 0; k < 2; ++k) {
    Bytes b;
    ASSERT_TRUE(set_handle(b, h[k], &i32, 1));
    std::vector<vq::Record> out;
    ASSERT_EQ(vq::call(s_, {{b}}, 0, out), 0);
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(errnum(out[0]), k == 0 ? 0x40010u : 0u) << "resource " << k;
  }
  // The class ACL changed and read back; without 'a' it cannot be changed again.
  r = tool("kvqsetacl-api", "-c VN.TestTypes::::UNAUTHENT::rx");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(tool("kvqlistacl-api", "-c VN.TestTypes").out, "UNAUTHENT::rx\n");
  r = tool("kvqsetacl-api", "-c VN.TestTypes::::UNAUTHENT::rwxa");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("2610-441 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("requires 'a' permission"), std::string::npos) << r.out;
  EXPECT_EQ(tool("kvqlistacl-api", "-c VN.TestTypes").out, "UNAUTHENT::rx\n");
}

// Clients authenticated through the test plug-in are checked as the identity they state: the
// file grants root@LOCALHOST alone, so that identity's enumerate reaches the class's manager
// while another identity and an unauthenticated client are denied by name.
TEST_F(Broker, AuthenticatedClientIsCheckedAsItsIdentity) {
  const std::string cfg = root_ + "/var/vn/cfg/vnsec.cfg";
  std::ofstream(cfg, std::ios::trunc) << "1 tstid 0x7e570001 " << bin("../mpm/vn_mpm_tstid.so") << " \n9 none 0 builtin \n";
  std::ofstream(root_ + "/var/vn/cfg/vnsec_map.local", std::ios::trunc) << "tstid: alice@h1=root\n";
  write_acls("VN.TestTypes\n root@LOCALHOST * rw\n");
  fake_rm(0);
  ASSERT_EQ(sh("mkdir -p " + root_ + "/var/tmp").code, 0);
  ASSERT_GT(start_broker("kvqd", ""), 0);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  auto denial = [&](const std::string &id) {
    return "2610-441 Permission is denied to access the resource class specified in this command.\n"
           "Network Identity " + id + " requires 'l' permission for the resource class VN.TestTypes on node " +
           host + ".\n";
  };
  // The client library reads its vnsec.cfg once per process: the client offering only "none"
  // runs in a child that has not read it yet, and writes the reply's error and text.
  const std::string none_only = root_ + "/var/tmp/vnsec_none.cfg", answer = root_ + "/var/tmp/none.out";
  std::ofstream(none_only, std::ios::trunc) << "9 none 0 builtin \n";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    setenv("VN_SEC_CONFIG", none_only.c_str(), 1);
    vq_sess_hndl_t s = 0;
    vq_enumerate_rsp_t *r = nullptr;
    uint32_t n = 0;
    if (vq_start_session_1(nullptr, 0, 0, &s) != 0 || vq_enumerate_resources_bp_1(s, &r, &n, "VN.TestTypes", nullptr) != 0 ||
        n != 1)
      _exit(2);
    std::ofstream(answer) << r[0].vq_error.vq_errnum << "\n" << (r[0].vq_error.vq_error_msg ? r[0].vq_error.vq_error_msg : "");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << slurp(deflog());
  EXPECT_EQ(slurp(answer), std::to_string(0x40010u) + "\n" + denial("UNAUTHENT"));

  auto routed = [&] {
    std::string l = ctl("status -l kvqd").out;
    size_t p = l.find("ctb's created    =");
    return p == std::string::npos ? size_t(0) : size_t(std::atoi(l.c_str() + p + 18));
  };
  struct Case {
    const char *stated;  // VN_TSTID_IDENTITY
    const char *named;   // the identity the denial names (with its mapped name); null: permitted
  } cases[] = {{"root@LOCALHOST", nullptr}, {"alice@h1", "alice@h1/root"}};
  for (const Case &c : cases) {
    setenv("VN_TSTID_IDENTITY", c.stated, 1);
    const size_t before = routed();
    vq_sess_hndl_t s = 0;
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0) << c.stated << ": " << slurp(deflog());
    vq_enumerate_rsp_t *r = nullptr;
    uint32_t n = 0;
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
      if (vq_enumerate_resources_bp_1(s, &r, &n, "VN.TestTypes", nullptr) == 0) answered = true;
    });
    if (!c.named) {
      // Permitted: answered by the class's manager.
      waiter.join();
      ASSERT_TRUE(answered) << c.stated;
      ASSERT_EQ(n, 1u) << c.stated;
      EXPECT_EQ(r[0].vq_error.vq_errnum, 0u) << c.stated;
      EXPECT_GT(routed(), before) << c.stated;
      EXPECT_EQ(vq_end_session_1(s), 0) << c.stated;
    } else {
      waiter.join();
      ASSERT_TRUE(answered) << c.stated;
      ASSERT_EQ(n, 1u) << c.stated;
      EXPECT_EQ(r[0].vq_error.vq_errnum, 0x40010u) << c.stated;
      EXPECT_EQ(std::string(r[0].vq_error.vq_error_msg ? r[0].vq_error.vq_error_msg : ""), denial(c.named)) << c.stated;
      EXPECT_EQ(vq_end_session_1(s), 0) << c.stated;
    }
    if (r) vq_free_response_1(r);
    unsetenv("VN_TSTID_IDENTITY");
  }
}

// Clients authenticated through the "hba" plug-in and this root's authentication daemon are
// checked as the network identity the daemon verified: a client running as uid 65534 is
// "nobody@<this host>", which the file lets list VN.TestTypes and nothing else; a client that
// offers only "none" finds no common mechanism.
TEST_F(Broker, HbaClientIsCheckedAsItsVerifiedIdentity) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/IW/soc " + root_ + "/var/vn/IW/run " + root_ + "/var/vn/IW/log " + root_ +
               "/var/tmp && chmod 1777 " + root_ + "/var/tmp").code, 0);
  std::ofstream(root_ + "/var/vn/cfg/vnguardd.cfg", std::ios::trunc) << "HBA_CRED_TIMETOLIVE = 5m\nMINTHREADS = 2\n";
  Cmd g = sh("cd / && " + bin("vnguardd") + " -b > /dev/null 2>&1 & echo $!");
  pids_.push_back(std::atoi(g.out.c_str()));
  ASSERT_TRUE(eventually([&] { return access((root_ + "/var/vn/cfg/vn_has.thl").c_str(), R_OK) == 0 &&
                                      access((root_ + "/var/vn/IW/soc/vncas/server/.vncassrv").c_str(), F_OK) == 0; }));
  std::ofstream(root_ + "/var/vn/cfg/vnsec.cfg", std::ios::trunc) << "1 hba 0x00000002 " << bin("../mpm/vn_mpm_hba.so") << " \n";
  char node[256] = "";
  ASSERT_EQ(gethostname(node, sizeof node), 0);
  hostent *he = gethostbyname(node);
  const std::string id = std::string("nobody@") + (he && he->h_name ? he->h_name : node);
  write_acls("VN.TestTypes\n " + id + " * l\n");
  fake_rm(0);
  ASSERT_GT(start_broker("kvqd", ""), 0);
  // Each client is a child dropped to uid 65534 that writes what it got.
  auto as_nobody = [&](const std::string &cfg, const std::string &answer, const char *cls) {
    pid_t child = fork();
    if (child == 0) {
      alarm(20);
      if (!cfg.empty()) setenv("VN_SEC_CONFIG", cfg.c_str(), 1);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      vq_sess_hndl_t s = 0;
      int rc = vq_start_session_1(nullptr, 0, 0, &s);
      if (rc != 0) {
        std::ofstream(answer) << "session " << rc;
        _exit(0);
      }
      vq_enumerate_rsp_t *r = nullptr;
      uint32_t n = 0;
      if (vq_enumerate_resources_bp_1(s, &r, &n, cls, nullptr) != 0 || n != 1) _exit(3);
      std::ofstream(answer) << r[0].vq_error.vq_errnum << "\n" << (r[0].vq_error.vq_error_msg ? r[0].vq_error.vq_error_msg : "");
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << slurp(deflog());
    return slurp(answer);
  };
  EXPECT_EQ(as_nobody("", root_ + "/var/tmp/types.out", "VN.TestTypes"), "0\n") << slurp(deflog());
  EXPECT_EQ(as_nobody("", root_ + "/var/tmp/global.out", "VN.TestGlobal"),
            std::to_string(0x40010u) + "\n2610-441 Permission is denied to access the resource class specified in this command.\n"
            "Network Identity " + id + " requires 'l' permission for the resource class VN.TestGlobal on node " + node + ".\n");
  const std::string none_only = root_ + "/var/tmp/vnsec_none.cfg";
  std::ofstream(none_only, std::ios::trunc) << "9 none 0 builtin \n";
  chmod(none_only.c_str(), 0644);
  EXPECT_EQ(as_nobody(none_only, root_ + "/var/tmp/none.out", "VN.TestTypes").rfind("session ", 0), 0u);
}

// Sessions authenticated through the "hba2" plug-in and this root's authentication daemon
// (bootstrap mode): the client asks its daemon for a credential for the service "kvqd", kvqd
// has the same daemon authenticate it as root (the service map says "kvqd" runs as root) and
// answers with its own credential, which the client verifies. Clients are commands run as
// uid 65534 ("nobody").
class Hba2Session : public Broker {
 protected:
  void SetUp() override {
    Broker::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/IW/soc " + root_ + "/var/vn/IW/run " + root_ + "/var/vn/IW/log " +
                 root_ + "/var/tmp && chmod 1777 " + root_ + "/var/tmp").code, 0);
    char node[256] = "";
    ASSERT_EQ(gethostname(node, sizeof node), 0);
    node_ = node;
    hostent *he = gethostbyname(node);
    id_ = std::string("nobody@") + (he && he->h_name ? he->h_name : node);
    cfg("vncas_hba2.map", "SERVICE:kvqd:root\n");
    cfg("vnsec.cfg", "1 hba2 0x00000003 " + bin("../mpm/vn_mpm_hba2.so") + " \n");
    cfg("vnsec_none.cfg", "9 none 0 builtin \n");
  }
  // Each write gets a later modification time than the one before, however fast they come,
  // so that readers that look at the time see the change.
  void cfg(const std::string &name, const std::string &text) {
    const std::string p = root_ + "/var/vn/cfg/" + name;
    std::ofstream(p, std::ios::trunc) << text;
    chmod(p.c_str(), 0644);
    timespec t[2] = {{time(nullptr) + 2 * ++writes_, 0}, {time(nullptr) + 2 * writes_, 0}};
    utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  void start_guardd(const std::string &extra = "") {
    cfg("vnguardd.cfg", "HBA2_CRED_TIMETOLIVE = 300\nMINTHREADS = 2\n" + extra);
    Cmd g = sh("cd / && " + bin("vnguardd") + " -b > /dev/null 2>&1 & echo $!");
    guardd_ = std::atoi(g.out.c_str());
    pids_.push_back(guardd_);
    ASSERT_TRUE(eventually([&] { return access((root_ + "/var/vn/cfg/vn_has.thl").c_str(), R_OK) == 0 &&
                                        access((root_ + "/var/vn/IW/soc/vncas/server/.vncassrv").c_str(), F_OK) == 0; }));
  }
  void stop_guardd() {
    kill(guardd_, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !alive(guardd_); }));
  }
  // A command run as uid 65534; `mechs` another vnsec.cfg of the run root's folder.
  Cmd as_nobody(const std::string &cmd, const std::string &mechs = "") {
    std::string env = mechs.empty() ? "" : "VN_SEC_CONFIG=" + root_ + "/var/vn/cfg/" + mechs + " ";
    return sh("cd / && " + env + "setpriv --reuid=65534 --regid=65534 --clear-groups timeout 30 " + cmd);
  }
  // The denial's text as a command prints it (its line ends written as "\n" in an error record).
  std::string denial(const std::string &who, char perm, const std::string &cls) {
    return std::string("2610-441 Permission is denied to access the resource class specified in this command.") +
           "\\nNetwork Identity " + who + " requires '" + perm + "' permission for the resource class " + cls +
           " on node " + node_ + ".";
  }
  std::string node_, id_;
  pid_t guardd_ = 0;
  int writes_ = 0;
};

// A read-only line for the verified identity lets it list and nothing more. Mapped to the
// local user "daemon" by the identity map file, it is granted by that user's "none:" line (a
// local identity), not by "daemon@LOCALHOST", which names the local user's own network
// identity. A client that offers only "none" finds no common method. A permitted list reaches
// the manager, which has no resources ("2612-023"); a denied one names the identity, with its
// mapped name after a "/".
TEST_F(Hba2Session, ClientIsCheckedAsItsVerifiedIdentity) {
  ASSERT_NO_FATAL_FAILURE(start_guardd());
  const std::string by_host = "VN.TestTypes\n " + id_ + " * r\nVN.TestGlobal\n daemon@LOCALHOST * r\n",
                    by_user = "VN.TestTypes\n " + id_ + " * r\nVN.TestGlobal\n none:daemon * r\n";
  write_acls(by_host);
  fake_rm(0);
  ASSERT_GT(start_broker("kvqd", ""), 0);
  const std::string none_found = "2612-023 No resources found.";
  struct Case {
    const char *what;
    const std::string &acls;
    bool mapped;  // with the map file line "hba2: <id>=daemon"
    const char *cmd;
    int code;
    std::string says;
  } cases[] = {
      {"its own line", by_host, false, "kvqlist-api -s VN.TestTypes::::I32", 6, none_found},
      {"a change", by_host, false, "kvqcreate-api VN.TestTypes::I32::5", 1, denial(id_, 'd', "VN.TestTypes")},
      {"another class", by_host, false, "kvqlist-api -s VN.TestGlobal::::Name", 1, denial(id_, 'l', "VN.TestGlobal")},
      {"mapped, a LOCALHOST line", by_host, true, "kvqlist-api -s VN.TestGlobal::::Name", 1,
       denial(id_ + "/daemon", 'l', "VN.TestGlobal")},
      {"mapped, its user's line", by_user, true, "kvqlist-api -s VN.TestGlobal::::Name", 6, none_found},
      {"mapped, a change", by_user, true, "kvqcreate-api VN.TestTypes::I32::5", 1,
       denial(id_ + "/daemon", 'd', "VN.TestTypes")},
  };
  const std::string *in_force = &by_host;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (&c.acls != in_force) {
      write_acls(c.acls);
      Cmd r = ctl("refresh kvqd");
      ASSERT_EQ(r.code, 0) << r.out;
      in_force = &c.acls;
    }
    cfg("vnsec_map.local", c.mapped ? "hba2: " + id_ + "=daemon\n" : "");
    Cmd r = as_nobody(bin(c.cmd));
    EXPECT_EQ(r.code, c.code) << r.out << slurp(deflog());
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  Cmd none = as_nobody(bin("kvqlist-api -s VN.TestTypes::::I32"), "vnsec_none.cfg");
  // Refused at the reconciliation of methods (step 0x2d): no session, no command.
  EXPECT_NE(none.code, 0) << none.out;
  EXPECT_NE(none.out.find("ended with return code 51: step 0x2d error 0x70001."), std::string::npos) << none.out;
}

// Without the authentication daemon a client cannot authenticate and says why; kvqd serves on,
// and the next client after the daemon is back is served.
TEST_F(Hba2Session, DaemonDownFailsTheClientNotTheBroker) {
  ASSERT_NO_FATAL_FAILURE(start_guardd());
  write_acls("VN.TestTypes\n " + id_ + " * r\n");
  fake_rm(0);
  ASSERT_GT(start_broker("kvqd", ""), 0);
  EXPECT_EQ(as_nobody(bin("kvqlist-api -s VN.TestTypes::::I32")).code, 6);
  ASSERT_NO_FATAL_FAILURE(stop_guardd());
  Cmd down = as_nobody(bin("kvqlist-api -s VN.TestTypes::::I32"));
  EXPECT_NE(down.code, 0);
  EXPECT_NE(down.out.find("2612-024 Could not authenticate user."), std::string::npos) << down.out;
  // Through the library the error says why: the daemon's socket could not be reached.
  const std::string said = root_ + "/var/tmp/session.err";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    vq_sess_hndl_t sess = 0;
    if (vq_start_session_1(nullptr, 0, 0, &sess) == 0) _exit(3);
    cu_error_t *e = nullptr;
    char *m = nullptr;
    if (cu_get_error_1(&e) != 0 || !e || cu_get_errmsg_1(e, &m) != 0 || !m) _exit(4);
    std::ofstream(said) << m;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(said).rfind("2613-001 The client library call vq_start_session_1 ended with return code 39: client "
                              "security context: 2649-006 Error on socket operation (connect: errno = ", 0), 0u)
      << slurp(said);
  EXPECT_NE(ctl("status kvqd").out.find(" active"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start_guardd());
  Cmd back = as_nobody(bin("kvqlist-api -s VN.TestTypes::::I32"));
  EXPECT_EQ(back.code, 6) << back.out << slurp(deflog());
}

// The data blocks of a trace report, each as one run of hexadecimal digits (the report writes
// them as lines of four-byte words), one block a line.
std::string report_blocks(const std::string &report) {
  std::istringstream in(report);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t at = line.find(": ");
    if (line.find("Data Block") != std::string::npos) out += '\n';
    if (at == std::string::npos || at < 10 || line.compare(at - 10, 2, "0x") != 0) continue;
    size_t end = line.find('|', at);
    for (char ch : line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2))
      if (std::isxdigit(static_cast<unsigned char>(ch))) out += ch;
  }
  return out;
}

// True when any `width`-byte run of `secret` occurs in `hay`, as bytes or as hexadecimal text
// (either case).
bool leaks(const std::string &hay, const std::string &secret, size_t width = 12) {
  auto hex = [](const std::string &b, const char *digits) {
    std::string h;
    for (unsigned char c : b) h += digits[c >> 4], h += digits[c & 15];
    return h;
  };
  for (size_t at = 0; at + width <= secret.size(); ++at) {
    std::string run = secret.substr(at, width);
    if (hay.find(run) != std::string::npos || hay.find(hex(run, "0123456789abcdef")) != std::string::npos ||
        hay.find(hex(run, "0123456789ABCDEF")) != std::string::npos)
      return true;
  }
  return false;
}

// With every category of the daemon's trace at level 8, neither its trace nor the error log
// nor the broker's own logs hold a session key, a signature or a run of the private key that
// the public key does not share: the secrets of a "quir" and "then" pair this test runs itself
// as root (the broker's user) beside a session through kvqd.
TEST_F(Hba2Session, SecretsStayOutOfTracesAndLogs) {
  ASSERT_NO_FATAL_FAILURE(start_guardd("TRACELEVELS = _SEC:Info=8,_SEC:Errors=8,_SEC:Perf=8,_SEC:API=8\n"));
  write_acls("VN.TestTypes\n " + id_ + " * r\n");
  fake_rm(0);
  ASSERT_GT(start_broker("kvqd", ""), 0);
  EXPECT_EQ(as_nobody(bin("kvqlist-api -s VN.TestTypes::::I32")).code, 6);

  // Secrets: the session key, the two signatures, then runs of the private key.
  hba2_client_result_desc q{}, t{}, v{};
  ASSERT_EQ(hba2_client_acquire("kvqd", node_.c_str(), 0, &q), 0);
  ASSERT_EQ(hba2_client_authenticate(q.ccdb.value, static_cast<size_t>(q.ccdb.length), &t), 0);
  ASSERT_EQ(hba2_client_verify_server(t.ccdb.value, static_cast<size_t>(t.ccdb.length), "kvqd", q.host, &v), 0);
  ASSERT_GT(t.skey.length, 0);
  std::vector<std::string> secrets{
      std::string(static_cast<const char *>(t.skey.value), static_cast<size_t>(t.skey.length))};
  for (const sec_buffer_desc *c : {&q.ccdb, &t.ccdb}) {
    hba2_ccdb_desc d{};
    ASSERT_EQ(hba2_unmarshal_ccdb(c, &d), 0);
    secrets.emplace_back(static_cast<const char *>(d.signature.value), static_cast<size_t>(d.signature.length));
    hba2_release_ccdb(&d);
  }
  hba2_client_release(&q);
  hba2_client_release(&t);
  hba2_client_release(&v);
  // The private key file's runs that the public key file does not hold.
  const std::string pvt = slurp(root_ + "/var/vn/cfg/vn_has.qkf"), pub = slurp(root_ + "/var/vn/cfg/vn_has.pkf");
  ASSERT_FALSE(pvt.empty());
  size_t own = 0;
  for (size_t at = 0; at + 12 <= pvt.size(); at += 12)
    if (pub.find(pvt.substr(at, 12)) == std::string::npos && pvt.substr(at, 12) != std::string(12, pvt[at]))
      secrets.push_back(pvt.substr(at, 12)), ++own;
  ASSERT_GT(own, 4u);

  const std::string trace = slurp(root_ + "/var/vn/IW/log/vnsec/vnguardd/trace");
  ASSERT_FALSE(trace.empty());
  struct {
    const char *name;
    std::string text;
  } places[] = {{"trace", trace},
                {"trace report", sh(bin("tracereport") + " " + root_ + "/var/vn/IW/log/vnsec/vnguardd/trace").out},
                {"trace report's data", ""},
                {"error log", errlog()},
                {"broker log", slurp(deflog())},
                {"broker trace", slurp(root_ + "/var/vn/IW/log/vq/trace")}};
  places[2].text = report_blocks(places[1].text);
  ASSERT_FALSE(places[2].text.empty());
  for (const auto &p : places)
    for (size_t i = 0; i < secrets.size(); ++i) EXPECT_FALSE(leaks(p.text, secrets[i])) << p.name << ", secret " << i;
  // Level 8 took: the context block writer's exit record with its length is there.
  EXPECT_NE(places[1].text.find("_SECid=0x000001d1 "), std::string::npos);
}
