// Run directories, node identity and cluster modes under a private run root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "test_root.h"

namespace {

std::string root() { return KvqdRootEnv::root(); }

// The log directory is made beforehand with mode 0700, which differs from the 0755 expected of new
// ones, so a changed mode would show up.
TEST(Env, DirectoriesAreMadeAndExistingOnesKept) {
  ASSERT_EQ(std::system(("mkdir -p '" + root() + "/var/vn/IW/log/vq' && chmod 0700 '" + root() +
                         "/var/vn/IW/log/vq'")
                            .c_str()),
            0);
  mk_vq_dirs();
  for (const char *d : {"/var/vn/IW/lck/vq", "/var/vn/IW/soc/vq", "/var/vn/IW/log/vq"}) {
    struct stat st;
    ASSERT_EQ(stat((root() + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  struct stat st;
  stat((root() + "/var/vn/IW/log/vq").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing directory is left as it is";
  EXPECT_EQ(stat((root() + "/var/vn/IW/lck/vq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Env, NodeInNoClusterWithManagementDomainFiles) {
  ASSERT_EQ(std::system(("mkdir -p '" + root() + "/var/vn/cfg'").c_str()), 0);
  std::ofstream(root() + "/var/vn/cfg/vnkvq.isdd") << "";
  std::ofstream(root() + "/var/vn/cfg/vnkvq.mcptbl") << "";
  unsetenv("HB_SERVER_SOCKET");
  // Starts from no flags, so those checked below can only come from env_set.
  kvqd_flags = 0;
  env_set(0);
  EXPECT_EQ(kvqd_flags & (KVQD_F_SR | KVQD_F_DD | KVQD_F_MN), KVQD_F_DD | KVQD_F_MN);
  EXPECT_STREQ(cluster_name, "IW");
  EXPECT_EQ(offline_cluster_name[0], '\0') << "no peer domain: no offline copies";
  EXPECT_EQ(getenv("HB_SERVER_SOCKET"), nullptr);
  EXPECT_NE(node_ID, 0u);
  // Room for "0x", 16 hexadecimal digits and the terminator.
  char want[19];
  std::snprintf(want, sizeof want, "0x%016llx", static_cast<unsigned long long>(node_ID));
  EXPECT_STREQ(str_node_ID, want);
  // The 18 characters of the printed id less the 9 of LOCALHOST.
  EXPECT_EQ(str_node_ID_LOCALHOST_len_diff, 9);
  char host[256] = {};
  // The zeroed buffer and the byte held back keep the name terminated even if it is cut.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(local_node_names[0], host);
  // For a host a.b.c the second name is a; without a dot there is no second name.
  const char *dot = std::strchr(host, '.');
  if (dot) {
    EXPECT_EQ(std::string(local_node_names[1]), std::string(host, static_cast<size_t>(dot - host)));
  } else {
    EXPECT_EQ(local_node_names[1], nullptr);
  }
  EXPECT_EQ(std::string(pd_name_sub), std::string("<").append(host) + ">");
  kvqd_flags = 0;
}

// The outcome depends on the service database of the machine, so both cases are accepted.
TEST(Env, RemoteClientsNeedTheTcpService) {
  kvqd_flags = KVQD_F_REMOTE;
  get_daemon_port_number();
  if (getservbyname("kvq", "tcp") == nullptr) {
    EXPECT_FALSE(kvqd_flags & KVQD_F_REMOTE);
  } else {
    EXPECT_TRUE(kvqd_flags & KVQD_F_REMOTE);
  }
  // The flags are global, so they are cleared for the tests that follow.
  kvqd_flags = 0;
}

}  // namespace
