// The classes of ZRQ.MachRMd driven directly on their control point (no broker): the class
// table, the broker mode, match sets of ZRQ.Program and the Processes poll over real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "machrm.h"
#include "procpoll.h"
#include "class_file.h"
#include "vn_test_root.h"

using namespace machrm;
using namespace vorn_rmf2v;

namespace {

const tr_category_description_t cats[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

class Classes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = run_root_.make("vn_machrm_");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(machrm_test::writeClassFile());
    pTrace = vorn_base::CTraceManager::newComponent("_HOD", cats, 2);
    vuva_ = new MachRMVuva("ZRQ.MachRM", 1);
  }
  static void TearDownTestSuite() {
    delete vuva_;
    if (!run_root_.remove()) ADD_FAILURE() << root_;
  }
  static RMRccp* cls(const char* name) {
    if (RMRccp* c = vuva_->findRccpByName(name)) return c;
    cu_error_t* e = nullptr;
    RMRccp* c = vuva_->createRCCP(name, &e);
    EXPECT_TRUE(c) << name;
    if (e) cu_rel_error_1(e);
    return c;
  }
  static std::string rowName(const vn_resource_handle_t* h) {
    RMTree* tree = vuva_->getTree();
    tree->mountTree();
    RMBaseTable* t = tree->openServerTable("/ZRQ/Program/Resources", 1);
    const char* cols[] = {"Name", "Filter", "Origin"};
    vn_data_type_t types[3];
    vn_value_t vals[3]{};
    std::string out;
    try {
      t->getValuesByKey(h, VN_RSRC_HANDLE_PTR, cols, 3, types, vals);
      out = std::string(vals[0].ptr_char ? vals[0].ptr_char : "") + "|" + (vals[1].ptr_char ? vals[1].ptr_char : "") +
            "|" + std::to_string(vals[2].val_uint32);
    } catch (const std::exception& e) {
      out = "none";
    }
    free(vals[0].ptr_char);
    free(vals[1].ptr_char);
    tree->closeTable(t);
    tree->unmountTree();
    return out;
  }
  static inline vn_test::RunRoot run_root_;
  static std::string root_;
  static MachRMVuva* vuva_;
};
std::string Classes::root_;
MachRMVuva* Classes::vuva_ = nullptr;

}  // namespace

TEST_F(Classes, ClassTable) {
  cu_error_t* e = nullptr;
  EXPECT_EQ(vuva_->createRCCP("ZRQ.host", &e), nullptr);  // names are case-sensitive
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x10007);
  EXPECT_EQ(e->cu_msg_num, 8);
  cu_rel_error_1(e);
  for (const char* n : {"ZRQ.ATMDevice", "ZRQ.EthernetDevice", "ZRQ.FDDIDevice", "ZRQ.TokenRingDevice", "ZRQ.Host",
                        "ZRQ.Program", "ZRQ.HostPublic"})
    EXPECT_STREQ(cls(n)->getClassName(), n);
  // Every message number has its text; a text's number is its row (2634-000 in row 1).
  EXPECT_EQ(strncmp(cu_mesgtbl_MachRM_set[1], "2634-000", 8), 0);
  for (int i = 2; i <= 16; ++i) EXPECT_EQ(std::stoi(std::string(cu_mesgtbl_MachRM_set[i] + 5, 3)), i);
}

// The key refresh goes through the class's version update: the first key fills PublicKey and
// PublicKeyBinary in one committed change, an unchanged read commits nothing, a missing token
// empties both in one change.
TEST_F(Classes, HostKeyRefreshIsOneVersionUpdate) {
  RMRccp* hp = cls("ZRQ.HostPublic");
  ASSERT_NE(hp, nullptr);
  ASSERT_NE(hp->getVerUpd(), nullptr);
  ASSERT_EQ(hp->rcps().size(), 1u);
  const std::string keyFile = vn::root_path("/var/vn/cfg/vn_has.pkf");
  unlink(keyFile.c_str());
  struct Key {
    uint32_t binLength = 0;
    std::string type, value;
  };
  auto key = [&] {
    RMBaseTable* t = hp->getResourceTable();
    const char* cols[] = {"PublicKeyBinary", "PublicKey"};
    vn_data_type_t types[2];
    vn_value_t vals[2]{};
    t->getValuesByKey(hp->rcps()[0]->getResourceHandle(), VN_RSRC_HANDLE_PTR, cols, 2, types, vals);
    Key k;
    if (vals[0].ptr_binary) k.binLength = vals[0].ptr_binary->length;
    if (const vn_structured_data_t* sd = vals[1].ptr_sd; sd && sd->element_count == 2) {
      k.type = sd->elements[0].value.ptr_char ? sd->elements[0].value.ptr_char : "";
      k.value = sd->elements[1].value.ptr_char ? sd->elements[1].value.ptr_char : "";
    }
    free(vals[0].ptr_void);
    free(vals[1].ptr_void);
    return k;
  };
  auto refresh = [&] {
    EXPECT_TRUE(hostPublicMonitorConfigChanged(hp, true));
    EXPECT_TRUE(hostPublicMonitorConfigChanged(hp, false));
  };
  refresh();  // no token: the empty key of the creation stays
  uint64_t v0 = hp->getVerUpd()->getCommittedVersion();
  EXPECT_EQ(key().binLength, 0u);

  const unsigned char token[] = {0, 2, 0, 1, 0, 0, 0x20, 0x02, 0x30, 0x03, 1, 2, 3};
  ASSERT_EQ(vn::write_file_atomic(keyFile, std::span<const uint8_t>(token, sizeof token)), 0);
  refresh();
  EXPECT_EQ(hp->getVerUpd()->getCommittedVersion(), v0 + 1);
  Key k = key();
  EXPECT_EQ(k.binLength, sizeof token);
  EXPECT_FALSE(k.type.empty());
  EXPECT_FALSE(k.value.empty());

  refresh();
  EXPECT_EQ(hp->getVerUpd()->getCommittedVersion(), v0 + 1);

  ASSERT_EQ(unlink(keyFile.c_str()), 0);
  refresh();
  EXPECT_EQ(hp->getVerUpd()->getCommittedVersion(), v0 + 2);
  k = key();
  EXPECT_EQ(k.binLength, 0u);
  EXPECT_EQ(k.type, "");
  EXPECT_EQ(k.value, "");
}

TEST_F(Classes, BrokerModeGivesTheScopes) {
  RMRccp* host = cls("ZRQ.Host");
  int32_t id = kActiveMgtScopesId;
  auto scopes = [&] {
    auto v = hostDynValues(host, &id, 1, uint64_t(1) << kActiveMgtScopesId);
    return v.size() == 1 ? v[0].val.val_uint32 : 0u;
  };
  vuva_->asyncError(vorn_rmf::RM_ASYNC_INFORMATION, 0x1000, nullptr);
  EXPECT_EQ(scopes(), 1u);
  vuva_->asyncError(vorn_rmf::RM_ASYNC_INFORMATION, 0x1003, nullptr);
  EXPECT_EQ(scopes(), 7u);
  vuva_->asyncError(vorn_rmf::RM_ASYNC_ERROR_WARNING, 0x1001, nullptr);  // a warning changes nothing
  vuva_->asyncError(vorn_rmf::RM_ASYNC_INFORMATION, 0x1008, nullptr);    // nor another id
  EXPECT_EQ(scopes(), 7u);
  vuva_->asyncError(vorn_rmf::RM_ASYNC_INFORMATION, 0x1001, nullptr);
  EXPECT_EQ(scopes(), 3u);
  // ProcRunQueue does not exist on the host resource (variety 2).
  id = kProcRunQueueId;
  EXPECT_TRUE(hostDynValues(host, &id, 1, ~0ull).empty());
}

TEST_F(Classes, MatchSets) {
  RMRccp* prog = cls("ZRQ.Program");
  prog->connectionChanged(vorn_rmf::RM_KVQ_RECOVERY_COMPLETE);
  vn_resource_handle_t h1, h2;
  cu_error_t* e = nullptr;
  ASSERT_EQ(programStartMatchSet(prog, "ProgramName == \"sleep\"", 1, &h1, &e), 0);
  ASSERT_EQ(programStartMatchSet(prog, "ProgramName == \"sleep\"", 2, &h2, &e), 0);
  EXPECT_EQ(memcmp(&h1, &h2, sizeof h1), 0);  // the second start reuses the resource
  EXPECT_EQ(rowName(&h1), "ProgramName == 'sleep'||0");
  ASSERT_EQ(programStopMatchSet(prog, 1, &e), 0);
  EXPECT_NE(prog->findRcpByHandle(&h1), nullptr);
  ASSERT_EQ(programStopMatchSet(prog, 2, &e), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(prog->findRcpByHandle(&h1), nullptr);  // the second stop deletes it
  EXPECT_EQ(rowName(&h1), "none");
  EXPECT_EQ(programStopMatchSet(prog, 2, &e), 1);  // unknown: the framework's default

  ASSERT_EQ(programStartMatchSet(prog, "(Variety |< {1}) && (ProgramName == \"sshd\" && Filter == \"ruser == \\\"root\\\"\")",
                                 3, &h1, &e),
            0);
  EXPECT_EQ(rowName(&h1), "ProgramName == 'sshd' && Filter == 'ruser == \"root\"'|ruser == \"root\"|0");
  EXPECT_EQ(programStopMatchSet(prog, 3, &e), 0);
  for (const char* other : {"ProgramName == \"a\" || Filter == \"b\"", "Name == \"x\"", "ProgramName == \"\"",
                            "ProgramName != \"a\"", "ProgramName == \"a\" && ProgramName == \"b\"", "((("})
    EXPECT_EQ(programStartMatchSet(prog, other, 9, &h1, &e), 1) << other;
}

// Starts and stops of match sets from two threads: the stop walks the list under the class
// lock, so the list is never seen half changed.
TEST_F(Classes, MatchSetStartsAndStopsAtOnce) {
  RMRccp* prog = cls("ZRQ.Program");
  prog->connectionChanged(vorn_rmf::RM_KVQ_CONNECTED);  // keep the resource between uses
  std::atomic<int> bad{0};
  auto work = [&](uint64_t base) {
    for (uint64_t i = 0; i < 20000; ++i) {
      vn_resource_handle_t h;
      cu_error_t* e = nullptr;
      if (programStartMatchSet(prog, "ProgramName == \"racer\"", base + i, &h, &e) != 0) ++bad;
      if (programStopMatchSet(prog, base + i, &e) != 0) ++bad;
    }
  };
  std::thread a(work, 100000), b(work, 200000), c(work, 300000);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Classes, ProcessesOfRealProcesses) {
  // A copy of sleep under a name of this run's own: process names are machine-wide, and the same
  // test running elsewhere on the machine at once must not count here.
  const std::string name = "vnhs" + std::to_string(getpid());
  std::string bin = root_ + "/" + name;
  ASSERT_EQ(system(("cp /bin/sleep " + bin).c_str()), 0);
  std::mutex m;
  std::condition_variable cv;
  std::vector<ProcessesValue> reports;
  processesSink = [&](const vn_resource_handle_t*, const ProcessesValue& v) {
    std::lock_guard<std::mutex> g(m);
    reports.push_back(v);
    cv.notify_all();
  };
  RMRccp* prog = cls("ZRQ.Program");
  vn_resource_handle_t h;
  cu_error_t* e = nullptr;
  ASSERT_EQ(programStartMatchSet(prog, ("ProgramName == \"" + name + "\"").c_str(), 77, &h, &e), 0);
  ASSERT_TRUE(programMonitorProcesses(prog, &h, true));
  auto waitFor = [&](auto pred, int seconds) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (auto& r : reports)
        if (pred(r)) return true;
      return false;
    });
  };
  ASSERT_TRUE(waitFor([](const ProcessesValue& v) { return v.curCount == 0 && v.prevCount == 0; }, 25));  // the first report comes at once

  pid_t zombie = fork();
  if (zombie == 0) {
    execl(bin.c_str(), name.c_str(), "0", (char*)nullptr);
    _exit(127);
  }
  pid_t p = fork();
  if (p == 0) {
    execl(bin.c_str(), name.c_str(), "60", (char*)nullptr);
    _exit(127);
  }
  // The poll runs every 10 s; the bound is two polls and room for a loaded machine's late
  // timer (a shared build machine ran it late under full load).
  ASSERT_TRUE(waitFor(
      [&](const ProcessesValue& v) { return v.curCount == 1 && v.prevCount == 0 && v.change == std::vector<int64_t>{p}; },
      25));
  kill(p, SIGKILL);
  waitpid(p, nullptr, 0);
  ASSERT_TRUE(waitFor([&](const ProcessesValue& v) { return v.curCount == 0 && v.prevCount == 1; }, 25));
  {
    std::lock_guard<std::mutex> g(m);
    for (auto& r : reports)
      for (int64_t x : r.current) EXPECT_NE(x, zombie) << "a zombie was counted";
  }
  waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(programMonitorProcesses(prog, &h, false));
  processesSink = nullptr;
  EXPECT_EQ(programStopMatchSet(prog, 77, &e), 0);
}
