// The service's two host tests: which texts are addresses, and which host identities are the
// loopback ones every host answers to.
#include <gtest/gtest.h>

#include "hba2_service.h"

namespace {

// Runs hba2__isaddr and hba2__is_localhost over tables of literal texts and compares each return
// value with the one in its row.
TEST(Hba2Hosts, AddressTest) {
  struct Case {
    const char *text;
    int is_addr;
  } cases[] = {
      {"10.1.2.3", 1}, {"127.0.0.1", 1}, {"0.0.0.0", 0}, {"::1", 1}, {"::", 1},
      {"fe80::1", 1},  {"10.1.2", 0},    {"host1", 0},   {"", 0},     {"10.1.2.3 ", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(hba2__isaddr(c.text), c.is_addr) << c.text;
  EXPECT_EQ(hba2__isaddr(nullptr), 0);
}

// The type picks the rule: for type 1, localhost may be followed by a dot but not by another
// letter, so localhost.example.org gives 0 and localhostx 16; an address text under type 1 is
// refused, as is a name under type 2.
TEST(Hba2Hosts, LoopbackTest) {
  struct Case {
    uint32_t type;
    const char *text;
    int rc;
  } cases[] = {
      {1, "localhost", 0},  {1, "LocalHost", 0},   {1, "localhost.example.org", 0}, {1, "loopback", 0},
      {1, "loopback.lan", 0}, {1, "localhostx", 16}, {1, "local", 16},             {1, "host1.localhost", 16},
      {2, "127.0.0.1", 0},  {2, "::1", 0},         {2, "127.0.0.2", 16},          {2, "localhost", 16},
      {1, "127.0.0.1", 16}, {4, "localhost", 16},  {2, "", 16},
  };
  for (const Case &c : cases) {
    // The length counts the terminating null, so the empty text has length 1, unlike the identity
    // after the loop.
    hba_hostid_desc id{c.type, static_cast<uint32_t>(std::strlen(c.text) + 1), const_cast<char *>(c.text)};
    EXPECT_EQ(hba2__is_localhost(&id), c.rc) << c.type << " " << c.text;
  }
  hba_hostid_desc none{1, 0, nullptr};
  EXPECT_EQ(hba2__is_localhost(&none), 16);
}

}  // namespace
