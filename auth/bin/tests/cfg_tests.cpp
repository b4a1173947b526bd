// The configuration reader over one table of files: syntax, keywords, time values, the
// bounds of the sizing numbers, the trace variables of the environment, and refreshes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "cas.h"
#include "cas_test_util.h"
#include "vn_test_root.h"

namespace {

// Writes small configuration texts to one file in a per-test folder, has _casd__read_cfg parse
// them, and checks its return code, the thread's error number and the process-wide settings it
// fills. The fixture supplies the folder and the read helper; one test runs a table of file
// contents through that helper, the other sets environment variables against fixed contents. The
// settings are globals that outlive a row, so the rows depend on a first read (argument 0)
// starting again from the defaults. Environment variables persist in the same way and have to be
// cleared between uses.
class Cfg : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, so no row tries to write
  // /vnguardd.cfg at the top of the file system when the folder could not be made.
  void SetUp() override {
    dir_ = root_.make("vn-cfg-");
    ASSERT_FALSE(dir_.empty());
    // These variables can override the file or fail the read, so a value inherited from the shell,
    // or left by a test that stopped at a failed ASSERT, would change the results.
    for (const char *v : {"VN_TR_FILENAME", "VN_TR_TRACELEVELS", "VN_TR_SIZE", "VN_TR_TRACE"}) unsetenv(v);
  }
  // The path names a file in this test's own folder, so it must not carry over into the next test
  // of the process.
  void TearDown() override {
    unsetenv("VN_CAS_CONFIG");
  }
  // Writes the file and reads it; refresh 1 reads it a second time as a refresh.
  int read(const std::string &text, int refresh = 0, const std::string &then = "") {
    std::string path = dir_ + "/vnguardd.cfg";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the reader opens it. A named stream would still hold the text in its buffer.
    std::ofstream(path, std::ios::trunc) << text;
    setenv("VN_CAS_CONFIG", path.c_str(), 1);
    int rc = _casd__read_cfg(0);
    // A first read that fails ends here with its own code. The caller gets one number for both
    // reads, so a refresh row that expects 21 relies on its holds check to show that the first
    // read did take effect.
    if (rc || !refresh) return rc;
    std::ofstream(path, std::ios::trunc) << then;
    return _casd__read_cfg(1);
  }
  vn_test::RunRoot root_;
  std::string dir_;
};

TEST_F(Cfg, EdgeCases) {
  // One row: the text of the first read, the result of the last read made, and what must be true
  // of the globals afterwards. With refresh set, `then` replaces the file's text before the second
  // read.
  struct Case {
    const char *name;
    std::string text;
    int rc;
    int msg;  // message of a failure
    // Null where the return code and message say enough. It is a std::function because some rows
    // capture lvl and the others capture nothing.
    std::function<bool()> holds;
    int refresh;
    std::string then;
    Case(const char *n, std::string t, int r, int m, std::function<bool()> h, int re = 0, std::string th = "")
        : name(n), text(std::move(t)), rc(r), msg(m), holds(std::move(h)), refresh(re), then(std::move(th)) {}
  };
  // Maps a null tracelevel to an empty text, since building a std::string from a null pointer is
  // undefined.
  auto lvl = [] { return std::string(tracelevel ? tracelevel : ""); };
  // Bad values meet one of two fates. Most fail the read with 21, but an HBA2_CRED_TIMETOLIVE of
  // 1000 or 5m returns 0 and the setting stays as it was: 300 by default, or 100 if an earlier
  // line set that. Time values add up their units, so 1h 30m is 3600 + 1800 = 5400, and a leading
  // 0 means octal, so 060 is 48.
  const Case cases[] = {
      {"zero bytes", "", 21, CAS_M_2649_004, nullptr},
      {"comments and blank lines keep every default", "# x\n\n   \t\n# y\n", 0, 0,
       [] { return cas__thpool_max == 10 && cas__thpool_min == 1 && cas__rqueue_size == 1024 && cas__hba2_ttl == 300 &&
                   cas__no_of_services == 2 && cas__services[0] == CAS_C_SVC_HBA && trace == 1 && tracesize == 0xF5000; }},
      {"blanks and case do not matter", "   maxthreads   =   20   \n", 0, 0, [] { return cas__thpool_max == 20; }},
      {"characters after the keyword are not looked at", "MAXTHREADSX = 5\n", 0, 0, [] { return cas__thpool_max == 5; }},
      {"a keyword line without =", "MAXTHREADS 5\n", 21, CAS_M_2649_004, nullptr},
      {"an empty value keeps the setting", "MAXTHREADS =\n", 0, 0, [] { return cas__thpool_max == 10; }},
      {"a line with no keyword is ignored", "FOO = 1\r\nMINTHREADS = 3\f", 0, 0, [] { return cas__thpool_min == 3; }},
      {"TRACE = on", "TRACE = on\n", 0, 0, [] { return trace == 1; }},
      {"TRACE = TRUE", "TRACE = TRUE\n", 21, CAS_M_2649_004, nullptr},
      {"TRACE = OFF wins over TRACELEVELS", "TRACELEVELS = _SEC:Info=8\nTRACE = OFF\n", 0, 0,
       [&] { return trace == 0 && lvl() == "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0"; }},
      {"TRACELEVELS empty is the default", "TRACELEVELS =\n", 0, 0, [&] { return lvl() == "_SEC:Info=1,_SEC:Errors=1"; }},
      {"SERVICES = hba", "SERVICES = hba\n", 0, 0, [] { return cas__no_of_services == 1 && cas__services[0] == CAS_C_SVC_HBA; }},
      {"SERVICES = hba cas", "SERVICES = hba    cas\n", 0, 0,
       [] { return cas__no_of_services == 2 && cas__services[1] == CAS_C_SVC_CAS; }},
      {"SERVICES = HBA2 counts as HBA", "SERVICES = HBA2 CAS\n", 0, 0, [] { return cas__services[0] == CAS_C_SVC_HBA; }},
      {"SERVICES with an unknown name", "SERVICES = hba cas xyz\n", 21, CAS_M_2649_004, nullptr},
      {"SERVICES with 33 names", "SERVICES =" + [] { std::string s; for (int i = 0; i < 33; ++i) s += " hba"; return s; }() + "\n",
       21, CAS_M_2649_004, nullptr},
      {"SFILECLEANTIME = 1h 30m", "SFILECLEANTIME = 1h 30m\n", 0, 0, [] { return cas__sfilecleantime == 5400; }},
      {"SFILECLEANTIME = 90M", "SFILECLEANTIME = 90M\n", 0, 0, [] { return cas__sfilecleantime == 5400; }},
      {"SFILECLEANTIME = 5400", "SFILECLEANTIME = 5400\n", 0, 0, [] { return cas__sfilecleantime == 5400; }},
      {"SFILECLEANTIME = 010 is octal", "SFILECLEANTIME = 010\n", 0, 0, [] { return cas__sfilecleantime == 8; }},
      {"SFILECLEANTIME with S twice", "SFILECLEANTIME = 1s 2s\n", 21, CAS_M_2649_004, nullptr},
      {"SFILECLEANTIME with D", "SFILECLEANTIME = 1d\n", 21, CAS_M_2649_004, nullptr},
      {"SFILECLEANTIME with a blank inside a plain number", "SFILECLEANTIME = 1 2\n", 21, CAS_M_2649_004, nullptr},
      {"SFILECLEANTIME above 2^31-1 is cut", "SFILECLEANTIME = 99999999999h\n", 0, 0,
       [] { return cas__sfilecleantime == 2147483647; }},
      {"a time value of 80 characters", "SFILECLEANTIME = " + std::string(80, '1') + "\n", 21, CAS_M_2649_004, nullptr},
      {"HBA2_CRED_CTX_LIFETIME = -1", "HBA2_CRED_CTX_LIFETIME = -1\n", 0, 0, [] { return cas__hba2_ctx_lifetime == -1; }},
      {"HBA2_CRED_CTX_LIFETIME = -2", "HBA2_CRED_CTX_LIFETIME = -2\n", 21, CAS_M_2649_004, nullptr},
      {"HBA2_NONCE_FILEMIN = -5", "HBA2_NONCE_FILEMIN = -5\n", 0, 0, [] { return cas__hba2_nonce_filemin == 4096; }},
      {"HBA2_CRED_TIMETOLIVE = 060 is octal", "HBA2_CRED_TIMETOLIVE = 060\n", 0, 0, [] { return cas__hba2_ttl == 48; }},
      {"HBA2_CRED_TIMETOLIVE = 1000 is passed over", "HBA2_CRED_TIMETOLIVE = 1000\n", 0, 0, [] { return cas__hba2_ttl == 300; }},
      {"HBA2_CRED_TIMETOLIVE = 5m is passed over", "HBA2_CRED_TIMETOLIVE = 5m\nMAXTHREADS = 12\n", 0, 0,
       [] { return cas__hba2_ttl == 300 && cas__thpool_max == 12; }},
      {"a refused HBA2 time-to-live keeps the earlier line's", "HBA2_CRED_TIMETOLIVE = 100\nHBA2_CRED_TIMETOLIVE = 1000\n", 0, 0,
       [] { return cas__hba2_ttl == 100; }},
      {"HBA_KEYGEN_METHOD = rsa512", "HBA_KEYGEN_METHOD = rsa512\n", 0, 0, [] { return cas__hba_key_generation_method == 8193; }},
      {"HBA_KEYGEN_METHOD = dsa", "HBA_KEYGEN_METHOD = dsa\n", 21, CAS_M_2649_004, nullptr},
      {"HBA_USING_SSH_KEYS = true", "HBA_USING_SSH_KEYS = true\n", 0, 0, [] { return cas__hba_using_ssh_keys == 1; }},
      {"HBA_USING_SSH_KEYS = yes", "HBA_USING_SSH_KEYS = yes\n", 21, CAS_M_2649_004, nullptr},
      {"HBA_PRVKEYFILE is published", "HBA_PRVKEYFILE = /k/q\n", 0, 0,
       [] { const char *e = std::getenv("VNSEC_TESTING_PVTK_FILE"); return e && std::string(e) == "/k/q" &&
                                                                    std::string(cas__hba_private_key_fname) == "/k/q"; }},
      {"a key path of 4096 characters", "HBA_PUBKEYFILE = /" + std::string(4095, 'p') + "\n", 21, CAS_M_2649_004, nullptr},
      {"RQUEUESIZE = 0", "RQUEUESIZE = 0\n", 21, CAS_M_2649_004, nullptr},
      {"RQUEUESIZE = 1", "RQUEUESIZE = 1\n", 0, 0, [] { return cas__rqueue_size == 1; }},
      {"RQUEUESIZE = 65537", "RQUEUESIZE = 65537\n", 21, CAS_M_2649_004, nullptr},
      {"RQUEUESIZE = -3", "RQUEUESIZE = -3\n", 21, CAS_M_2649_004, nullptr},
      {"RQUEUESIZE = abc", "RQUEUESIZE = abc\n", 21, CAS_M_2649_004, nullptr},
      {"MAXTHREADS = 1025", "MAXTHREADS = 1025\n", 21, CAS_M_2649_004, nullptr},
      {"MINTHREADS = -1", "MINTHREADS = -1\n", 21, CAS_M_2649_004, nullptr},
      {"THREADSTACK = 4096", "THREADSTACK = 4096\n", 21, CAS_M_2649_004, nullptr},
      {"THREADSTACK = 262144", "THREADSTACK = 262144\n", 0, 0, [] { return cas__thread_stack_size == 262144; }},
      {"TRACESIZE = 2147483648", "TRACESIZE = 2147483648\n", 21, CAS_M_2649_004, nullptr},
      {"TRACESIZE = 100", "TRACESIZE = 100\n", 0, 0, [] { return tracesize == 100; }},
      {"a refresh of a file without MAXTHREADS sets 10", "MAXTHREADS = 30\n", 0, 0, [] { return cas__thpool_max == 10; }, 1,
       "# nothing\n"},
      {"a refresh ignores a changed key path", "HBA_PRVKEYFILE = /a\n", 0, 0,
       [] { return std::string(cas__hba_private_key_fname) == "/a"; }, 1, "HBA_PRVKEYFILE = /b\n"},
      {"a refresh ignores RQUEUESIZE", "RQUEUESIZE = 7\n", 0, 0, [] { return cas__rqueue_size == 7; }, 1, "RQUEUESIZE = 9\n"},
      {"a failed refresh changes nothing", "MAXTHREADS = 7\nHBA_CRED_TIMETOLIVE = 5\n", 21, CAS_M_2649_004,
       [] { return cas__thpool_max == 7 && hcred_ttl == 5; }, 1, "MAXTHREADS = 9\nHBA_CRED_TIMETOLIVE = 5d\n"},
      {"a refresh passes over a refused HBA2 time-to-live and starts from 300", "HBA2_CRED_TIMETOLIVE = 100\n", 0, 0,
       [] { return cas__hba2_ttl == 300; }, 1, "HBA2_CRED_TIMETOLIVE = 1000\n"},
  };
  // The order matters for what is proved: the row with an empty MAXTHREADS expects 10 although an
  // earlier row left 5, which holds only if a first read restores the defaults.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = read(c.text, c.refresh, c.then);
    EXPECT_EQ(rc, c.rc);
    if (c.rc) {
      // Read only after a failure; a row that succeeds has 0 in msg, which is not compared with
      // anything.
      EXPECT_EQ(last_msg_num(), c.msg);
    }
    // Runs after failures too. The failed refresh needs it: its text sets MAXTHREADS to 9 before
    // the bad 5d line, and the check wants the 7 of the first read, so values must not be applied
    // line by line.
    if (c.holds) {
      EXPECT_TRUE(c.holds());
    }
  }
}

TEST_F(Cfg, EnvironmentAndLocation) {
  // Set but empty is not the same as unset: the empty text is taken as the path and the read
  // fails, while an unset variable selects the default path under the test's folder.
  setenv("VN_CAS_CONFIG", "", 1);
  EXPECT_EQ(_casd__read_cfg(0), 21);  // an empty path names no file
  EXPECT_STREQ(casd__get_cfg_fname(), "");
  unsetenv("VN_CAS_CONFIG");
  EXPECT_EQ(std::string(casd__get_cfg_fname()), dir_ + "/usr/sbin/vorn/cfg/vnguardd.cfg");

  struct Env {
    const char *name, *value;
    int rc;
  };
  // A bad variable gives 4 and its own message, unlike the 21 of a bad file, so a caller can tell
  // the two apart.
  const Env envs[] = {{"VN_TR_TRACE", "on", 0}, {"VN_TR_TRACE", "bad", 4},
                      {"VN_TR_TRACE", "offoffoffoffoffoffof", 4}, {"VN_TR_SIZE", "-1", 4}};
  for (const Env &e : envs) {
    SCOPED_TRACE(std::string(e.name) + "=" + e.value);
    setenv(e.name, e.value, 1);
    // The text is valid by itself, so a failure can come only from the variable under test.
    EXPECT_EQ(read("TRACE = OFF\nTRACESIZE = 8192\n"), e.rc);
    if (e.rc) {
      EXPECT_EQ(last_msg_num(), CAS_M_2649_132);
    }
    // Without this a bad VN_TR_TRACE would still be set in the VN_TR_SIZE row, which could then
    // get its 4 for the wrong reason.
    unsetenv(e.name);
  }
  setenv("VN_TR_TRACE", "ON", 1);
  setenv("VN_TR_FILENAME", "/t/file", 1);
  // Both lines contradict the environment, so a trace of 1 and the name /t/file cannot have come
  // from the file.
  ASSERT_EQ(read("TRACE = OFF\nTRACEFILE = /other\n"), 0);
  EXPECT_EQ(trace, 1);  // the environment wins
  EXPECT_STREQ(tracefile, "/t/file");
  EXPECT_EQ(tracefile_env, 1);
  unsetenv("VN_TR_TRACE");
  unsetenv("VN_TR_FILENAME");
}

}  // namespace
