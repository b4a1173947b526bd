// How much the client library sets aside for a reply while it arrives: a broker that declares
// a large message and sends a little of it must not make the client allocate the declared
// length.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_broker.h"
#include "fixture.h"
#include "vn/pmsg.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn_alloc_watch.h"

namespace {

using fake::Msg;

vn_resource_handle_t handle() {
  vn_resource_handle_t h{};
  h.header = 0x20;
  h.id[3] = 1;
  return h;
}

// The broker answers the one command with `sent` bytes of a reply that declares `declared`
// bytes, then closes; or, when `whole`, with a reply whose record fills `declared` bytes.
struct Case {
  const char *what;
  uint32_t declared;
  size_t sent;
  bool whole;
};

TEST(Read, ReplyBufferGrowsWithTheBytesThatArrive) {
  const Case cases[] = {
      {"largest declared length, a few bytes, closed", VN_PMSG_MAX_MSG_LEN, 100, false},
      {"largest declared length, 300 KiB of it, closed", VN_PMSG_MAX_MSG_LEN, 300 * 1024, false},
      {"a 300 KiB reply arrives whole", 300 * 1024, 300 * 1024, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Broker fb(vn::host_order(), [&c](fake::Broker &b, const Msg &m) {
      if (c.whole) {
        b.send({fake::reply(b.order(), m.cmds[0], 0, 1, fake::N, c.declared - 32)});
        return;
      }
      Fx head(b.order());
      head.w(c.declared);
      head.z(c.sent - 4);
      b.send_raw(head.b);
      b.drop();
    });
    vq_sess_hndl_t s = 0;
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0);
    vq_rsrc_hndl_rsp_t *r = nullptr;
    int rc = -1;
    size_t largest = vn_alloc_watch::largest_during([&] { rc = vq_reset_bp_2(s, &r, handle(), nullptr); });
    if (c.whole) {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->vq_error.vq_errnum, 0u);
      vq_free_response_1(r);
    } else {
      EXPECT_EQ(rc, VQ_ESENTINTRPT);
    }
    // The buffer at most doubles past what arrived.
    EXPECT_LE(largest, std::max<size_t>(64 * 1024, 2 * c.sent));
    vq_end_session_1(s);
  }
}

}  // namespace
