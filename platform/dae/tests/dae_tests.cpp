// Daemon-support library: error details, process records, the exclusive-run lock, the
// start-mode checks of dae_init and the packing of the output streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dae_internal.h"
#include "vn/dae.h"
#include "vn/sxm_proto.h"
#include "vn_test_root.h"

namespace {

// A private folder, removed when the test program ends.
std::string temp_dir() {
  static std::deque<vn_test::RunRoot> dirs;
  const std::string& d = dirs.emplace_back("vn-dae-", vn_test::RunRoot::Env::kLeave).path();
  return d.empty() ? "/nonexistent" : d;
}

// Runs f in a child process and returns its exit status (-1 when it did not exit).
template <typename F>
int in_child(F f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_file_wait(const std::string& path, int ms = 5000) {
  for (int i = 0; i < ms / 20; ++i) {
    FILE* f = fopen(path.c_str(), "r");
    if (f) {
      char buf[256] = {};
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      if (n > 0 && buf[n - 1] == '\n') return std::string(buf, n - 1);
    }
    usleep(20000);
  }
  return "";
}

void write_line(const std::string& path, const std::string& line) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

TEST(DaeDetail, RecordsIdsAndFailedCalls) {
  dae_detail_t rec;
  std::memset(&rec, 0x55, sizeof rec);
  dae_detail_init__INTERNAL__(&rec, "dae_init");
  EXPECT_STREQ(rec.function, "dae_init");
  EXPECT_EQ(rec.line, 0u);
  EXPECT_EQ(rec.error[0], '\0');
  EXPECT_EQ(dae_detail_is_set__INTERNAL__(), 0);

  dae_detail_error__INTERNAL__("DAE_EM_SESSION", "/a/b/dae_init.cpp", "1.23456789012", 42);
  EXPECT_STREQ(rec.error, "DAE_EM_SESSION");
  EXPECT_STREQ(rec.file, "dae_init.cpp");
  EXPECT_STREQ(rec.revision, "1.2345678");  // cut to 9 characters
  EXPECT_EQ(rec.line, 42u);
  EXPECT_EQ(dae_detail_is_set__INTERNAL__(), 1);

  dae_detail_errno__INTERNAL__("open", ENOENT, "x.cpp", "1", 7);
  EXPECT_EQ(std::string(rec.error), std::string("open failed: ") + strerror(ENOENT));

  std::string longcall(100, 'c');
  dae_detail_errno__INTERNAL__(longcall.c_str(), EINVAL, std::string(40, 'f').c_str(), "1", 8);
  EXPECT_EQ(std::strlen(rec.error), 79u);
  EXPECT_EQ(std::strlen(rec.file), 19u);

  // Without a record nothing is kept anywhere.
  dae_detail_init__INTERNAL__(nullptr, "dae_SXM_req");
  dae_detail_error__INTERNAL__("DAE_EM_SESSION", "f", "1", 9);
  EXPECT_EQ(dae_detail_is_set__INTERNAL__(), 0);
  EXPECT_EQ(rec.line, 8u);
}

TEST(DaeGetprocs, ReadsOwnRecord) {
  dae_proc_t r{};
  ASSERT_EQ(dae_getprocs(getpid(), &r), 1);
  EXPECT_EQ(r.pid, getpid());
  EXPECT_EQ(r.ppid, getppid());
  EXPECT_EQ(r.pgid, getpgrp());
  EXPECT_EQ(r.sid, getsid(0));
  EXPECT_EQ(r.uid, static_cast<int32_t>(getuid()));
  EXPECT_EQ(r.state, 4);
  EXPECT_STREQ(r.comm, "vn_dae_tests");
}

TEST(DaeGetprocs, NameWithParenthesesAndStoppedChild) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "a) (b) c", 0, 0, 0);
    char c = 1;
    if (write(p[1], &c, 1) < 0) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  dae_proc_t r{};
  ASSERT_EQ(dae_getprocs(pid, &r), 1);
  EXPECT_STREQ(r.comm, "a) (b) c");
  EXPECT_EQ(r.ppid, getpid());
  EXPECT_EQ(r.state, 4);
  kill(pid, SIGSTOP);
  for (int i = 0; i < 100 && r.state != 3; ++i) {
    usleep(10000);
    dae_getprocs(pid, &r);
  }
  EXPECT_EQ(r.state, 3);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(p[0]);
  close(p[1]);

  dae_detail_t d;
  dae_detail_init__INTERNAL__(&d, "test");
  EXPECT_EQ(dae_getprocs(pid, &r), -1);  // gone
  EXPECT_EQ(std::string(d.error), std::string("open failed: ") + strerror(ENOENT));
  dae_detail_init__INTERNAL__(nullptr, "");
}

TEST(DaeExclusive, SecondInstanceGetsBusyUntilTheFirstDies) {
  std::string dir = temp_dir();
  std::string path = dir + "/lock";
  write_line(path, "x");
  key_t key = ftok(path.c_str(), 7);
  ASSERT_NE(key, -1);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t first = fork();
  if (first == 0) {
    int rc = dae_exclusive__INTERNAL__(path.c_str(), 7);
    char c = static_cast<char>(rc);
    if (write(p[1], &c, 1) < 0) _exit(1);
    pause();
    _exit(0);
  }
  char c = -1;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 0);

  std::string busy_error = dir + "/busy";
  EXPECT_EQ(in_child([&] {
              dae_detail_t d;
              dae_detail_init__INTERNAL__(&d, "dae_init");
              int rc = dae_exclusive__INTERNAL__(path.c_str(), 7);
              write_line(busy_error, d.error);
              return rc;
            }),
            DAE_E_EXCLBUSY);
  EXPECT_EQ(read_file_wait(busy_error), "DAE_EM_EXCLBUSY");

  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_EQ(in_child([&] { return dae_exclusive__INTERNAL__(path.c_str(), 7); }), 0);
  // Another project byte is another lock.
  EXPECT_EQ(in_child([&] { return dae_exclusive__INTERNAL__(path.c_str(), 8); }), 0);

  for (int proj : {7, 8}) {
    int id = semget(ftok(path.c_str(), proj), 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
  close(p[0]);
  close(p[1]);
}

TEST(DaeExclusive, InvalidArgumentsAndFtokFailure) {
  struct Case {
    const char* path;
    int proj;
    int rc;
    const char* error_start;
  } cases[] = {
      {nullptr, 7, DAE_E_EXCLINVALID, "DAE_EM_EXCLINVALID"},
      {"/tmp", 0, DAE_E_EXCLINVALID, "DAE_EM_EXCLINVALID"},
      {"/nonexistent/vn/lock", 7, DAE_E_EXCLSYS, "ftok failed: "},
  };
  for (const auto& c : cases) {
    dae_detail_t d;
    dae_detail_init__INTERNAL__(&d, "dae_init");
    EXPECT_EQ(dae_exclusive__INTERNAL__(c.path, c.proj), c.rc);
    EXPECT_EQ(std::string(d.error).rfind(c.error_start, 0), 0u) << d.error;
  }
  dae_detail_init__INTERNAL__(nullptr, "");
}

// dae_init from a test process: the parent is not the controller.
TEST(DaeInit, StartModeChecks) {
  std::string dir = temp_dir();
  struct Case {
    int mask;
    int rc;
    const char* error;
    int mode_out;
  } cases[] = {
      {DAE_M_SXM, DAE_E_PWRONG, "DAE_EM_PWRONG_OTHER", 0},
      {DAE_M_SXM | DAE_M_INETD, DAE_E_PWRONG, "DAE_EM_PWRONG_OTHER", 0},
      {0, DAE_E_PINVALID, "DAE_EM_PINVALID", 0},
      {8, DAE_E_PINVALID, "DAE_EM_PINVALID", 0},
  };
  for (const auto& c : cases) {
    std::string out = dir + "/out" + std::to_string(c.mask);
    pid_t me = getpid();
    int st = in_child([&] {
      int modes = c.mask;
      dae_detail_t d;
      int rc = dae_init(&modes, &d);
      int again = dae_init(&modes, &d);  // refused after a failure too
      write_line(out, std::string(d.error) + " " + std::to_string(modes) + " " +
                          std::to_string(again) + " " + (getppid() == me ? "same" : "forked"));
      return rc;
    });
    EXPECT_EQ(st, c.rc) << c.mask;
    EXPECT_EQ(read_file_wait(out), std::string("DAE_EM_NOTAGAIN ") + std::to_string(c.mode_out) +
                                       " 1 same")
        << c.mask;
    (void)c.error;
  }
}

TEST(DaeInit, WrongModeNamesTheCause) {
  std::string dir = temp_dir();
  std::string out = dir + "/out";
  EXPECT_EQ(in_child([&] {
              int modes = DAE_M_SXM;
              dae_detail_t d;
              int rc = dae_init(&modes, &d);
              write_line(out, std::string(d.function) + " " + d.error + " " + d.file);
              return rc;
            }),
            DAE_E_PWRONG);
  EXPECT_EQ(read_file_wait(out), "dae_init DAE_EM_PWRONG_OTHER dae_init.cpp");
}

// Mode 2: the caller's process exits 0 and the daemon goes on, adopted by process 1.
TEST(DaeInit, OtherModeDetachesAndReopensStandardDescriptors) {
  std::string dir = temp_dir();
  struct Case {
    bool keep_open;
    const char* want;
  } cases[] = {
      {false, "rc=0 modes=4 ppid=1 fd9=closed fd0=/dev/null"},
      {true, "rc=0 modes=4 ppid=1 fd9=open fd0=kept"},
  };
  for (const auto& c : cases) {
    std::string out = dir + (c.keep_open ? "/keep" : "/close");
    int st = in_child([&] {
      int fd = open("/dev/zero", O_RDONLY);
      if (fd < 0 || dup2(fd, 9) != 9) return 100;
      int zero = open("/dev/zero", O_RDONLY);
      dup2(zero, 0);  // so that a reopened descriptor 0 is visible
      if (c.keep_open) dae_init_keep_files_open(DAE_M_OTHER);
      int modes = DAE_M_OTHER;
      dae_detail_t d;
      int rc = dae_init(&modes, &d);
      char link[64] = {};
      if (readlink("/proc/self/fd/0", link, sizeof link - 1) < 0) link[0] = 0;
      std::string fd0 = std::string(link) == "/dev/null" ? "/dev/null" : "kept";
      write_line(out, "rc=" + std::to_string(rc) + " modes=" + std::to_string(modes) +
                          " ppid=" + std::to_string(getppid()) +
                          " fd9=" + (fcntl(9, F_GETFD) >= 0 ? "open" : "closed") + " fd0=" + fd0 +
                          (dae_process_is_the_daemon() ? "" : " not-the-daemon"));
      return 0;
    });
    EXPECT_EQ(st, 0);  // the first process
    EXPECT_EQ(read_file_wait(out), c.want);
  }
}

// A child of process 1 started by hand is not forked again.
TEST(DaeInit, OrphanIsNotForkedAgain) {
  std::string dir = temp_dir();
  std::string out = dir + "/out";
  EXPECT_EQ(in_child([&] {
              if (fork() != 0) return 0;
              while (getppid() != 1) usleep(10000);
              pid_t before = getpid();
              int modes = DAE_M_OTHER;
              int rc = dae_init(&modes, nullptr);
              write_line(out, std::to_string(rc) + (getpid() == before ? " same" : " forked"));
              return 0;
            }),
            0);
  EXPECT_EQ(read_file_wait(out), "0 same");
}

// Descriptors 0 to 2 one IPv4 socket: started by inetd.
TEST(DaeInit, InetdStart) {
  std::string dir = temp_dir();
  struct Case {
    int mask;
    const char* want;
  } cases[] = {{DAE_M_INETD, "rc=0 modes=2 same"}, {DAE_M_SXM | DAE_M_OTHER, "rc=3 modes=0 same DAE_EM_PWRONG_INETD"}};
  for (const auto& c : cases) {
    std::string out = dir + "/out" + std::to_string(c.mask);
    EXPECT_EQ(in_child([&] {
                int l = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof a;
                if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
                    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                  return 100;
                int cl = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 101;
                int s = accept(l, nullptr, nullptr);
                for (int fd = 0; fd < 3; ++fd) dup2(s, fd);
                pid_t before = getpid();
                int modes = c.mask;
                dae_detail_t d;
                int rc = dae_init(&modes, &d);
                write_line(out, "rc=" + std::to_string(rc) + " modes=" + std::to_string(modes) +
                                    (getpid() == before ? " same" : " forked") +
                                    (rc ? std::string(" ") + d.error : ""));
                return 0;
              }),
              0);
    EXPECT_EQ(read_file_wait(out), c.want);
  }
}

TEST(DaeInit, SettersAfterInitChangeNothing) {
  std::string dir = temp_dir();
  std::string out = dir + "/out";
  EXPECT_EQ(in_child([&] {
              int modes = DAE_M_SXM;
              dae_init(&modes, nullptr);
              dae_init_keep_files_open(DAE_M_OTHER);
              dae_init_exclusive(DAE_M_OTHER, "/x", 1);
              write_line(out, std::to_string(dae_prof__INTERNAL__.mode[2].flags));
              return 0;
            }),
            0);
  EXPECT_EQ(read_file_wait(out), "0");
}

TEST(DaeInit, PagingSpacePolicies) {
  struct Case {
    int32_t policy;
    int rc;
    const char* error;
  } cases[] = {{0, 0, ""}, {2, 0, ""}, {3, DAE_E_NOPSALLOC, "DAE_EM_NOPSALLOC"},
               {4, DAE_E_NOPSALLOC, "DAE_EM_NOPSALLOC"}, {5, DAE_E_AINVALID, "DAE_EM_AINVALID"},
               {-1, DAE_E_AINVALID, "DAE_EM_AINVALID"}};
  for (const auto& c : cases) {
    dae_mode_rec m{};
    m.flags = DAE_F_PSALLOC;
    m.psalloc[0] = c.policy;
    dae_detail_t d;
    dae_detail_init__INTERNAL__(&d, "dae_init");
    EXPECT_EQ(dae_set_psalloc__INTERNAL__(m), c.rc) << c.policy;
    EXPECT_STREQ(d.error, c.error);
  }
  dae_detail_init__INTERNAL__(nullptr, "");
}

TEST(DaeInit, PauseForDebuggerWaitsForContinue) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c = 1;
    if (write(p[1], &c, 1) < 0) _exit(1);
    int rc = dae_pause_for_debugger();
    struct sigaction now{};
    sigaction(SIGCONT, nullptr, &now);
    _exit(rc == 0 && now.sa_handler == SIG_DFL ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  usleep(100000);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);  // still waiting
  kill(pid, SIGCONT);
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  close(p[0]);
  close(p[1]);
}

// Output streams, with the records captured on a socket named in a hand-made header.
class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.make("vn-dae-");  // no master there: sxmstat finds none
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/cap";
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    vn::sxm::Header h{99, 1, path_};
    ASSERT_TRUE(vn::sxm::encode_header(h, handle_));
    ASSERT_EQ(dae_SXMout_init__INTERNAL__(1), 0);
    dae_output_open__INTERNAL__(handle_, 1);
  }
  void TearDown() override {
    dae_SXMout_reset__INTERNAL__();
    close(fd_);
    unlink(path_.c_str());
  }
  // Closes the output and returns the records sent, and the error text.
  std::vector<vn::sxm::ReplyDgram> finish(std::string* err = nullptr) {
    const char* e = dae_output_close__INTERNAL__();
    if (err) *err = e ? e : "(none)";
    std::vector<vn::sxm::ReplyDgram> out;
    std::vector<uint8_t> buf(vn::sxm::kReplyDgramMax);
    ssize_t n;
    while ((n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      auto d = vn::sxm::decode_reply({buf.data(), static_cast<size_t>(n)});
      EXPECT_TRUE(d.has_value());
      if (d) out.push_back(*d);
    }
    return out;
  }
  static std::vector<vn::sxm::StatusEntry> entries(const vn::sxm::ReplyDgram& d) {
    std::vector<vn::sxm::StatusEntry> v;
    for (size_t off = SXM_HDR_LEN; off + SXM_STAT_ENTRY_LEN <= d.record.size(); off += SXM_STAT_ENTRY_LEN)
      v.push_back(vn::sxm::read_status_entry(
          {reinterpret_cast<const uint8_t*>(d.record.data()) + off, SXM_STAT_ENTRY_LEN}));
    return v;
  }
  static std::string msg(const vn::sxm::ReplyDgram& d) { return vn::sxm::read_reply_record(d.record).msg; }

  vn_test::RunRoot root_;
  std::string dir_, path_;
  int fd_ = -1;
  uint8_t handle_[SXM_HDR_LEN];
};

TEST_F(Streams, ClosedStreamsRefuse) {
  dae_output_close__INTERNAL__();
  EXPECT_EQ(dae_inform_printf("x\n"), -1);
  EXPECT_EQ(dae_status_printf("x\n"), -1);
  EXPECT_EQ(dae_error_puts("x\n"), -1);
  EXPECT_EQ(dae_status_short(), -1);
  EXPECT_TRUE(finish().empty());
  // Without the status stream a request's status calls refuse too.
  dae_output_open__INTERNAL__(handle_, 0);
  EXPECT_EQ(dae_status_printf("x\n"), -1);
  EXPECT_EQ(dae_inform_printf("x\n"), 2);
}

TEST_F(Streams, InformationalLinesArePackedUpTo137Characters) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> records;
  } cases[] = {
      {{std::string(150, 'x')}, {std::string(137, 'x'), std::string(13, 'x')}},
      {{std::string(100, 'a'), std::string(100, 'b')}, {std::string(100, 'a'), std::string(100, 'b')}},
      {{std::string(60, 'c'), std::string(70, 'd')}, {std::string(60, 'c') + "\n" + std::string(70, 'd')}},
      {{"50%% done"}, {"50%% done"}},  // no doubling here
  };
  for (const auto& c : cases) {
    dae_output_open__INTERNAL__(handle_, 0);
    for (const auto& l : c.lines) EXPECT_EQ(dae_inform_printf("%s\n", l.c_str()), static_cast<int>(l.size() + 1));
    auto recs = finish();
    ASSERT_EQ(recs.size(), c.records.size()) << c.lines[0];
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].cont, SXM_CONTINUED);
      EXPECT_EQ(recs[i].request_id, 99u);
      EXPECT_EQ(msg(recs[i]), c.records[i]);
      EXPECT_EQ(recs[i].record.size(), 218 + c.records[i].size() + 1);
    }
  }
}

TEST_F(Streams, StatusColumnsMarginsAndPercentSigns) {
  EXPECT_EQ(dae_margin_printf(40, "Label:"), 6);  // margin cut to 29
  dae_status_printf("value\n");
  dae_status_printf("1%% used\n");                     // one sign, stored doubled
  dae_margin_puts(0, "");
  dae_status_printf("%s%%\n", std::string(63, 'p').c_str());  // the sign would be the 64th
  EXPECT_EQ(dae_margin_printf(0, "text"), -1);
  EXPECT_EQ(dae_margin_puts(5, "a%b"), -1);
  dae_status_flush();
  auto recs = finish();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cont, SXM_STATCONTINUED);
  auto e = entries(recs[0]);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].label, "Label:" + std::string(23, ' '));
  EXPECT_EQ(e[0].text, "value");
  EXPECT_EQ(e[1].label, std::string(29, ' '));
  EXPECT_EQ(e[1].text, "1%% used");
  EXPECT_EQ(e[2].text, std::string(63, 'p'));
  EXPECT_EQ(e[3].text, "%%");
}

TEST_F(Streams, EightyFiveLinesMakeTwoRecords) {
  for (int i = 0; i < 85; ++i) dae_status_printf("line %d\n", i);
  auto recs = finish();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].record.size(), static_cast<size_t>(SXM_HDR_LEN + 80 * SXM_STAT_ENTRY_LEN));
  EXPECT_EQ(recs[1].record.size(), static_cast<size_t>(SXM_HDR_LEN + 5 * SXM_STAT_ENTRY_LEN));
  EXPECT_EQ(entries(recs[0]).front().text, "line 0");
  EXPECT_EQ(entries(recs[1]).back().text, "line 84");
  for (const auto& r : recs) EXPECT_EQ(r.cont, SXM_STATCONTINUED);
}

TEST_F(Streams, EmptyLinesBecomeBlankEntries) {
  dae_status_printf("a\n");
  dae_status_printf("\n");
  dae_status_printf("b\n");
  auto e = entries(finish().at(0));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, "a\n");
  EXPECT_EQ(e[1].text, "b");
}

TEST_F(Streams, ErrorTextIsCutAt136Bytes) {
  std::string err;
  dae_error_printf("first %d%%\n", 5);
  dae_error_puts(std::string(200, 'e').c_str());
  dae_error_puts("\nlost\n");
  finish(&err);
  std::string want = "first 5%%\n" + std::string(136 - 10, 'e') + "\n";
  EXPECT_EQ(err, want);
  dae_output_open__INTERNAL__(handle_, 0);
  finish(&err);
  EXPECT_EQ(err, "(none)");
}

TEST_F(Streams, ShortStatusWithoutMasterAddsNothing) {
  dae_status_printf("x\n");
  EXPECT_EQ(dae_status_short(), 0);
  auto e = entries(finish().at(0));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, "x");
}

}  // namespace
