// Intake in one process: the registry's verdicts, and a listener that holds silent
// connections out of the ring and, while the ring is full, keeps serving the controller
// socket and answers the waiting client busy.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cas.h"
#include "cas_test_util.h"
#include "vn_test_root.h"

namespace {

int handled;
int test_handler(cas_request_s *, sec_buffer_s *, sec_buffer_s *) { return ++handled; }

TEST(Registry, VerdictsAndGrowth) {
  cas__no_of_services = 1;
  ASSERT_EQ(cas__registry_init(), 0);
  cas_operation_s ops[] = {{0x61637163, test_handler}};
  cas_service_s hba{CAS_C_SVC_HBA, 0, 1, ops};
  ASSERT_EQ(cas__register_cas(), 0);
  ASSERT_EQ(cas__register_service(&hba), 0);
  cas_service_s empty{0x74657374, 0, 0, nullptr};
  ASSERT_EQ(cas__register_service(&empty), 0);  // the table grows past its first size
  EXPECT_EQ(CAS_REGISTRY.capacity, 2);
  struct Case {
    uint32_t service, operation;
    int rc, msg;
  } cases[] = {
      {0, 0, 100, CAS_M_2649_013},
      {CAS_C_SVC_CAS, 0x61637163, 100, CAS_M_2649_013},
      {CAS_C_SVC_CAS + 1, 0, 100, CAS_M_2649_013},
      {0x74657374, 0, 101, CAS_M_2649_012},  // a service without operations
      {CAS_C_SVC_HBA, 0x71756972, 101, CAS_M_2649_012},
      {CAS_C_SVC_HBA, 0x61637163, 0, 0},
  };
  for (const Case &c : cases) {
    cas_xdata_s m{};
    m.service = c.service;
    m.operation = c.operation;
    m.status = 7;  // a client's status word never survives
    cas_handler_t h = nullptr;
    EXPECT_EQ(cas__select_service_handler(&m, &h), c.rc) << std::hex << c.service;
    EXPECT_EQ(m.status, static_cast<uint32_t>(c.rc));
    if (c.rc) {
      EXPECT_EQ(last_msg_num(), c.msg);
    } else {
      EXPECT_EQ(h, test_handler);
    }
  }
}

// Bytes read to the end (the peer's close) or until `ms` pass without any.
size_t read_to_end(int s, uint8_t *buf, size_t cap, int ms) {
  size_t n = 0;
  for (pollfd p{s, POLLIN, 0}; n < cap && poll(&p, 1, ms) == 1;) {
    ssize_t k = recv(s, buf + n, cap - n, 0);
    if (k <= 0) break;
    n += static_cast<size_t>(k);
  }
  return n;
}

bool closed_by_peer(int s) {
  pollfd p{s, POLLIN, 0};
  uint8_t b;
  return poll(&p, 1, 0) == 1 && recv(s, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Connections that send nothing take no slot of the ring and are closed at their limit; a
// full ring keeps the controller served and answers the connection that waits for a slot busy.
TEST(Intake, SilentConnectionsTakeNoSlotAndAFullRingAnswersBusy) {
  vn_test::RunRoot run("vn-intake-");
  ASSERT_FALSE(run.path().empty());
  const std::string &root = run.path();
  ASSERT_EQ(std::system(("mkdir -p " + root + "/var/vn/IW/soc " + root + "/var/vn/IW/run").c_str()), 0);
  ASSERT_EQ(cas__check_socket_directories(), 0);
  cas__rqueue_size = 1;
  cas__silence_seconds = 1;
  cas__room_wait_seconds = 3;
  ASSERT_EQ(cas__request_queue_init(), 0);
  ASSERT_EQ(cas__make_unix_server(), 0);
  int ctl[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ctl), 0);
  SXMsocket = ctl[1];
  // No dispatcher and no worker: the first request fills the ring for good.
  std::thread listener(cas__listen_for_requests);
  // A failed assertion still ends the listener: a joinable thread at the end would abort.
  struct Stop {
    std::thread &t;
    ~Stop() {
      if (!t.joinable()) return;
      pthread_cancel(t.native_handle());
      t.join();
    }
  } stop{listener};
  auto connect_one = [&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, udsfilename);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
  };
  auto queued = [] {
    pthread_mutex_lock(&CAS_RQUEUE.mutex);
    int w = CAS_RQUEUE.waiting;
    pthread_mutex_unlock(&CAS_RQUEUE.mutex);
    return w;
  };
  // Ahead of the first request: silent clients and one that leaves without a byte.
  int silent[3];
  for (int &s : silent) s = connect_one();
  close(connect_one());
  usleep(200000);
  EXPECT_EQ(queued(), 0);
  int first = connect_one();
  ASSERT_EQ(send(first, "\0\0\0\x24", 4, 0), 4);
  // The listener runs when the machine lets it: each step is waited for, up to 30 s.
  for (int i = 0; i < 3000 && queued() == 0; ++i) usleep(10000);
  EXPECT_EQ(queued(), 1);  // the slot went to the one that spoke
  int second = connect_one();
  ASSERT_EQ(send(second, "\0\0\0\x24", 4, 0), 4);
  usleep(100000);
  // While the second waits for a slot, a controller request is still taken in.
  char pkt[156] = {};
  ASSERT_EQ(send(ctl[0], pkt, sizeof pkt, 0), 156);
  bool slot = false;
  for (int i = 0; i < 3000 && !slot; ++i) {
    pthread_mutex_lock(&CAS_RQUEUE.mutex);
    slot = CAS_RQUEUE.slot_pending != 0;
    pthread_mutex_unlock(&CAS_RQUEUE.mutex);
    usleep(10000);
  }
  EXPECT_TRUE(slot);
  // The silent ones end at their limit, unanswered, while the second still waits.
  uint8_t reply[64] = {};
  for (int s : silent) {
    EXPECT_EQ(read_to_end(s, reply, sizeof reply, 30000), 0u);
    EXPECT_TRUE(closed_by_peer(s));
  }
  EXPECT_FALSE(closed_by_peer(second));
  // The reply comes as its length word and then its frame, and the listener closes: read to
  // the end.
  EXPECT_EQ(read_to_end(second, reply, sizeof reply, 30000), 40u);
  EXPECT_EQ(reply[23], 109);
  EXPECT_EQ(queued(), 1);
  EXPECT_FALSE(closed_by_peer(first));
  pthread_cancel(listener.native_handle());
  listener.join();
  for (int s : silent) close(s);
  close(first);
  close(second);
  close(ctl[0]);
}

}  // namespace

namespace {

// A socket file bound at `path`, left behind as a client that ended would leave it.
void socket_file(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
  close(s);
}

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

unsigned mode_of(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Folders, RepairedWithoutFollowingLinksAndSweptBySocketsOnly) {
  vn_test::RunRoot run("vn-dirs-");
  ASSERT_FALSE(run.path().empty());
  std::string root = run.path(), soc = root + "/var/vn/IW/soc/vncas";
  ASSERT_EQ(std::system(("mkdir -p " + soc + " " + root + "/elsewhere && chmod 0700 " + root + "/elsewhere").c_str()), 0);
  struct Case {
    const char *name;
    std::string prepare;
  } cases[] = {
      {"missing", "true"},
      {"a plain file", "touch client"},
      {"mode 0777", "mkdir client && chmod 0777 client"},
      {"a link to another folder", "ln -s ../../../../../elsewhere client"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("cd " + soc + " && rm -rf client server && " + c.prepare).c_str()), 0);
    ASSERT_EQ(cas__check_socket_directories(), 0);
    struct stat st;
    ASSERT_EQ(lstat((soc + "/client").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(mode_of(soc + "/server"), 0755u);
    EXPECT_EQ(mode_of(root + "/elsewhere"), 0700u);  // a link's target is never changed
  }
  // The sweeps: sockets of ended processes go, a living one's stays, nothing else is touched.
  std::string client = soc + "/client";
  char live[64], dead[64];
  std::snprintf(live, sizeof live, "cas.%x.1", static_cast<unsigned>(getpid()));
  std::snprintf(dead, sizeof dead, "cas.%x.1", 0x3ffffffu);  // above the largest process id
  socket_file(client + "/" + live);
  socket_file(client + "/" + dead);
  socket_file(client + "/other");
  ASSERT_EQ(std::system(("touch " + client + "/cas.3ffffff.plain && touch " + root + "/elsewhere/target && ln -s " +
                         root + "/elsewhere/target " + client + "/cas.3ffffff.link").c_str()),
            0);
  cas__clean_residual_uds_files();
  EXPECT_TRUE(exists(client + "/" + live));
  EXPECT_FALSE(exists(client + "/" + dead));
  EXPECT_TRUE(exists(client + "/other"));
  EXPECT_TRUE(exists(client + "/cas.3ffffff.plain"));
  EXPECT_TRUE(exists(client + "/cas.3ffffff.link"));
  cas__clean_all_uds_files();
  EXPECT_FALSE(exists(client + "/" + live));
  EXPECT_FALSE(exists(client + "/other"));
  EXPECT_TRUE(exists(client + "/cas.3ffffff.plain"));  // not a socket
  EXPECT_TRUE(exists(root + "/elsewhere/target"));
}

}  // namespace
