// Shared by the engine's tests: a private run root with the daemon's directories, managers
// made directly in the control tables (no class-definition files), and a manager connection
// that is one end of a socket pair, the test holding the other.
#ifndef KVQD_ENGINE_KIT_H
#define KVQD_ENGINE_KIT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "engine_tables.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdutils.h"
#include "kvqd_env.h"
#include "kvqd_kvq.h"
#include "kvqd_domain.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "vn/cdef.h"
#include "vn/root.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace engine_kit {

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The stream fixtures shared with the fake manager (or the framework's): name -> bytes.
inline std::vector<uint8_t> fixture(const std::string &name, const std::string &file = "stream.txt") {
  const char *src = std::getenv("VN_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/tests/rm/fixtures/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (line.substr(0, sp) != name) continue;
    std::vector<uint8_t> out;
    for (size_t i = sp + 1; i + 1 < line.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return out;
  }
  ADD_FAILURE() << "no fixture " << name;
  return {};
}

// The node is in a peer domain whose node table holds the given node identifiers, as node
// numbers 1 up; this node is number 1. Gone with the object.
class PeerDomainNodes {
 public:
  explicit PeerDomainNodes(std::vector<uint64_t> ids) {
    init_cluster_domain_info();
    nodes_.reserve(ids.size());
    by_number_.assign(ids.size() + 1, nullptr);
    for (size_t i = 0; i < ids.size(); ++i) {
      nodes_.push_back({ids[i], nullptr, NT_SR_CLUSTER_NODE, static_cast<uint16_t>(i + 1), NODE_F_UP, 16, nullptr});
      by_number_[i + 1] = &nodes_.back();
      node_ID_hash_add(&nodes_.back());
    }
    cluster_domain_info[0].config_table = table_;
    cluster_domain_info[0].nodes_by_number = by_number_.data();
    cluster_domain_info[0].node_count = static_cast<uint32_t>(by_number_.size());
    saved_flags_ = kvqd_flags;
    kvqd_flags |= KVQD_F_SR;
    saved_number_ = node_number_SR;
    node_number_SR = 1;
  }
  ~PeerDomainNodes() {
    kvqd_flags = saved_flags_;
    node_number_SR = saved_number_;
    free_node_ID_hash_table();
    init_cluster_domain_info();
  }

 private:
  uint32_t table_[2] = {0, NT_SR_CLUSTER_NODE};
  std::vector<node_ID_info_t> nodes_;
  std::vector<node_ID_info_t *> by_number_;
  uint32_t saved_flags_ = 0;
  uint16_t saved_number_ = 0;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-engine-");
    ASSERT_FALSE(root_.empty());
    for (const char *d : {KVQD_LCK_DIR, KVQD_SOC_DIR, KVQD_LOG_DIR, KVQD_RUN_DIR, "/var/adm/ffdc"})
      ASSERT_EQ(vn_root_mkdirs(d, 0755), 0);
    init_handler_tables();
    FD_ZERO(&read_select_mask);
    FD_ZERO(&write_select_mask);
    num_wfds = 0;
    highest_fd = 0;
    command_queue.head = command_queue.tail = nullptr;
    kvqd_pagesize = sysconf(_SC_PAGESIZE);
    std::strcpy(cluster_id, "IW");
    kvq_charge_rm_hook = kvq_charge_rm;
    // Scheduled actions are run by the tests; no interval timer may raise SIGALRM.
    sched_timer = {[](long, long) { return 0; }, [](long *s, long *us) {
                     *s = *us = 0;
                     return 0;
                   }};
  }
  void TearDown() override {
    cmdu_reset();
    cmdproc_reset();
    for (rsrc_mgr_ctrl *m : rms_) {
      if (m->rm_socket >= 0) close(m->rm_socket);
      kvq_free_rm_rt(m);
    }
    sched_drop_actions();  // they may name the managers just freed
    for (int fd : peers_) close(fd);
    cdef_reset_all();
  }

  // n managers "RM0".."RMn-1" with class key 1; each serves class 32 + its id (divided).
  void make_managers(int n, uint16_t props = 0) {
    std::vector<std::string> names;
    std::vector<engine_tables::ClassDef> classes;
    for (int i = 0; i < n; ++i) {
      names.push_back("RM" + std::to_string(i));
      classes.push_back({static_cast<uint16_t>(32 + i), 0x2000, static_cast<uint16_t>(i)});
    }
    rms_ = engine_tables::make(names, classes);
    for (rsrc_mgr_ctrl *m : rms_) {
      m->rm.rm_props = props;
      m->rm_flags = RMF_USES_SHM;
    }
  }

  // Connects manager m to a socket pair; returns the test's end.
  int connect(rsrc_mgr_ctrl *m) {
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    fcntl(s[0], F_SETFL, fcntl(s[0], F_GETFL) | O_NONBLOCK);
    m->rm_socket = s[0];
    m->rm_flags |= RMF_CONNECTED;
    set_read_select(s[0], reinterpret_cast<uintptr_t>(m), kvq_read_resmon_soc);
    peers_.push_back(s[1]);
    return s[1];
  }

  // Reads one whole stream from the test's end (non-blocking: what is there).
  static std::vector<uint8_t> read_stream(int fd) {
    std::vector<uint8_t> out(4);
    if (recv(fd, out.data(), 4, MSG_DONTWAIT) != 4) return {};
    uint32_t total;
    std::memcpy(&total, out.data(), 4);
    out.resize(total);
    size_t got = 4;
    while (got < total) {
      ssize_t n = recv(fd, out.data() + got, total - got, 0);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return out;
  }

  // The codes of a stream's messages, in order.
  static std::vector<uint16_t> codes(const std::vector<uint8_t> &s) {
    std::vector<uint16_t> out;
    vn::Reader r(s, kvqw::kOrder);
    uint32_t n = 0;
    r.peek_at(8, n);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t off = 0;
      uint16_t c = 0;
      r.peek_at(16 + 8 * i, off);
      r.peek_at(off + 4, c);
      out.push_back(c);
    }
    return out;
  }

  vn_test::RunRoot run_root_;  // with the segments a test left by failing before it let them go
  std::string root_;
  std::vector<rsrc_mgr_ctrl *> rms_;
  std::vector<int> peers_;
};

}  // namespace engine_kit

#endif
