// Notifications from managers that need no instances: resources undefined (each handle record
// marked once) and match-set changes of a global class whose filter handle names a node that
// left the peer domain.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqpfmt.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
constexpr uint16_t kClass = 32;

// Handles of the same number differ just in their class word: handle(1) and handle(1, 33) share
// all four id words.
vn_resource_handle_t handle(uint32_t id, uint16_t class_id = kClass) { return {class_id, {1, 2, 3, id}}; }

// 0x2003 for class 32 with the given handles.
Bytes undefined(const std::vector<vn_resource_handle_t> &rhs) {
  vn::Writer w(kvqw::kOrder);
  // The fixed part is 24 bytes and a handle takes five words, so three handles give 24 + 60 = 84.
  // The length word has to agree with what the writer puts out below.
  w.u32(kvqw::msg_word(1, 24 + 20 * static_cast<uint32_t>(rhs.size()))).u16(0x2003).u16(0);
  w.u16(2).u16(0).u32(kClass).u32(0).u32(static_cast<uint32_t>(rhs.size()));
  for (const auto &rh : rhs) w.u32(rh.header).u32(rh.id[0]).u32(rh.id[1]).u32(rh.id[2]).u32(rh.id[3]);
  return w.take();
}

// 0x2008 for class 32: the filter handle, then changes of the given types.
Bytes match_set(const vn_resource_handle_t &filter, const std::vector<uint32_t> &types) {
  vn::Writer w(kvqw::kOrder);
  // Here 48 bytes come before the changes, and a change has three words: its position, 1 and its
  // type. Four types give 48 + 48 = 96.
  w.u32(kvqw::msg_word(1, 48 + 12 * static_cast<uint32_t>(types.size()))).u16(0x2008).u16(0);
  w.u16(2).u16(0).u32(kClass).u32(0);
  w.u32(filter.header).u32(filter.id[0]).u32(filter.id[1]).u32(filter.id[2]).u32(filter.id[3]);
  w.u32(static_cast<uint32_t>(types.size())).u32(0);
  for (uint32_t i = 0; i < types.size(); ++i) w.u32(i).u32(1).u32(types[i]);
  return w.take();
}

class Notifications : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    m_ = rms_[0];
  }
  void TearDown() override {
    free_class_rts();
    Engine::TearDown();
  }
  int notify(const Bytes &b) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kNotify, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_notify(m_, msg);
  }
  rsrc_mgr_ctrl *m_;
};

// The cases run in order on the same records. The second can return 0 only if the first, refused
// for its class 33 handle, left handle 1 unmarked. The second then marks handle 1, which is why
// the last case gets 107. Handle 2 is passed over for its failed bind, handle 9 for having no
// record.
TEST_F(Notifications, EachUndefinedResourceIsMarkedOnce) {
  // A command holds records of handles 1 to 3; handle 2's bind had failed.
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->class_id = kClass;
  const vn_resource_handle_t rhs[3] = {handle(1), handle(2), handle(3)};
  ASSERT_EQ(cmdu_assign_rsrc_hndls(ctb, rhs, 3), 3u);
  rh_find(&rhs[1])->flags |= RHCB_F_BIND_FAILED;
  struct {
    const char *what;
    std::vector<vn_resource_handle_t> handles;
    int want;
  } cases[] = {
      {"a handle of another class", {handle(1), handle(1, 33)}, 106},
      {"handles 1 and 2, and one no record is kept for", {rhs[0], rhs[1], handle(9)}, 0},
      {"handle 3 twice: the first is marked", {rhs[2], rhs[2]}, 107},
      {"handle 1 again", {rhs[0]}, 107},
  };
  for (auto &c : cases) EXPECT_EQ(notify(undefined(c.handles)), c.want) << c.what;
  EXPECT_TRUE(rh_find(&rhs[0])->flags & RHCB_F_UNDEFINED);
  EXPECT_FALSE(rh_find(&rhs[1])->flags & RHCB_F_UNDEFINED) << "a failed bind is not undefined again";
  EXPECT_TRUE(rh_find(&rhs[2])->flags & RHCB_F_UNDEFINED);
  const vn_resource_handle_t unknown = handle(9);
  EXPECT_EQ(rh_find(&unknown), nullptr) << "no record is made";
  // No manager answers this block, so its count is cleared by hand before the free check.
  ctb->outstanding = 0;
  free_ctb_check(ctb);
}

TEST_F(Notifications, AStaleFilterHandleOfAGlobalClassIsDropped) {
  engine_kit::PeerDomainNodes domain({0x100000001ull});
  rsrc_class_ctrl_ptrs[kClass]->rc.rc_props = 0x8000;
  // The first two id words form the node id: {1, 1} is 0x100000001, the one node in the table,
  // while {1, 9} is 0x100000009, which the table lacks.
  const vn_resource_handle_t live{kClass | 0x4000, {1, 1, 0, 7}}, gone{kClass | 0x4000, {1, 9, 0, 7}};
  // A stale handle returns 0 just as a live one does, so the logged text is what tells them apart.
  // The capture spans all four calls and has to be ended by GetCapturedStderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(notify(match_set(live, {0, 1, 2, 3})), 0);
  EXPECT_EQ(notify(match_set(gone, {0, 1, 2, 3})), 0);
  EXPECT_EQ(notify(match_set(gone, {4})), 108) << "an unknown change type";
  EXPECT_EQ(notify(match_set(handle(1, 33), {0})), 106);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("2610-218 Internal error. Error data 32 1 stale global/fixed RH."), std::string::npos) << log;
}

}  // namespace
