// Commands as the session layer frames them: header, offsets, the commands laid end to end.
#include <gtest/gtest.h>

#include <vector>

#include "fixture.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

TEST(CommandMessages, OrderedGroupOfTwo) {
  vn_resource_handle_t h{};
  h.id[3] = 7;
  std::vector<vq::Command> cmds(2);
  ASSERT_TRUE(vq::wire::query_handle(cmds[0].bytes, false, h, {}));
  ASSERT_TRUE(vq::wire::set_handle(cmds[1].bytes, h, nullptr, 0));
  std::vector<uint8_t> m = vq::build_message(22, 5, 1, cmds);
  vn::Order o = vn::host_order();
  // Header of 40 bytes: 28 + 4 x 2 rounded to 8; commands from 40 on.
  Fx want(o);
  want.w(uint32_t(40 + cmds[0].bytes.size() + cmds[1].bytes.size()));
  want.s("\x16\x02\x01\x00", 4).w(0x4B565150).h(0x4344).h(1).w(5).w(40).w(2).w(40).w(uint32_t(40 + cmds[0].bytes.size())).z(4);
  want.b.insert(want.b.end(), cmds[0].bytes.begin(), cmds[0].bytes.end());
  want.b.insert(want.b.end(), cmds[1].bytes.begin(), cmds[1].bytes.end());
  EXPECT_EQ(m, want.b);
  // Both commands may join an ordered group.
  EXPECT_TRUE(vn::load_u32(m.data() + 40 + 4, o) & vq::wire::kOrderedOk);
  EXPECT_TRUE(vn::load_u32(m.data() + 40 + cmds[0].bytes.size() + 4, o) & vq::wire::kOrderedOk);
}

}  // namespace
