// Observation of shared-memory variables: rates (the protocol's cases, 32-bit extremes, 64-bit
// wrap), value offsets, delay intervals, control records per interval, and readings from a
// real segment, including one that vanished.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <sys/shm.h>

#include "engine_kit.h"
#include "kvqd_rvo.h"

namespace {

using engine_kit::Engine;

// Raw readings travel as 64-bit words whatever their type, so a float's bit pattern goes in the
// low half and the upper half stays zero. Copying the bytes keeps the pattern, where a plain
// conversion would turn 40.0f into the integer 40.
uint64_t f32(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
uint64_t f64(double d) {
  uint64_t w;
  std::memcpy(&w, &d, 8);
  return w;
}

TEST(RvoRate, Cases) {
  constexpr int32_t I32MIN = std::numeric_limits<int32_t>::min(), I32MAX = std::numeric_limits<int32_t>::max();
  constexpr uint64_t U64MAX = std::numeric_limits<uint64_t>::max();
  constexpr int64_t I64MIN = std::numeric_limits<int64_t>::min(), I64MAX = std::numeric_limits<int64_t>::max();
  struct {
    const char *what;
    vn_data_type_t type;
    uint64_t prev, raw;
    int64_t ms;
    // The uint64 rows use this signed field too: -1 stands for the largest uint64 once it is cast
    // for the comparison.
    int64_t want_i;     // integer types
    double want_f;      // float types
  } cases[] = {
      {"uint32 100 to 40 over 2 s: absolute", VN_UINT32, 100, 40, 2000, 30, 0},
      {"uint32 40 to 100", VN_UINT32, 40, 100, 2000, 30, 0},
      {"no time elapsed", VN_UINT32, 40, 100, 0, 0, 0},
      {"int32 1000 to -1000 over 1 s", VN_INT32, 1000, uint32_t(-1000), 1000, 2000, 0},
      {"int32 extremes saturate", VN_INT32, uint32_t(I32MIN), uint32_t(I32MAX), 1, I32MAX, 0},
      {"int32 extremes over 10 s", VN_INT32, uint32_t(I32MIN), uint32_t(I32MAX), 10000, 429496736, 0},
      {"uint32 full range saturates", VN_UINT32, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0},
      {"int64 extremes saturate", VN_INT64, uint64_t(I64MIN), uint64_t(I64MAX), 1000, I64MAX, 0},
      {"int64 -5 to 5", VN_INT64, uint64_t(int64_t(-5)), 5, 500, 20, 0},
      {"uint64 wrap: larger minus smaller, saturated", VN_UINT64, U64MAX - 1, 5, 1, -1, 0},
      {"uint64 10 to 30 over 0.5 s", VN_UINT64, 10, 30, 500, 40, 0},
  };
  // Integer rates are the distance between two readings times 1000 over the milliseconds, so int64
  // -5 to 5 in 500 ms gives 10 * 1000 / 500 = 20. The int32 extremes over 10 s expect 429496736
  // rather than 429496729 because that is the single-precision float nearest to 429496729.5.
  for (const auto &c : cases) {
    // The new reading comes before the previous one here, the reverse of the table's columns.
    // Integer rows hardly notice a swap, but the float checks below would change sign.
    vn_value_t v = rvo_rate(c.type, c.raw, c.prev, c.ms);
    switch (c.type) {
      case VN_INT32: EXPECT_EQ(v.val_int32, c.want_i) << c.what; break;
      case VN_UINT32: EXPECT_EQ(v.val_uint32, uint32_t(c.want_i)) << c.what; break;
      case VN_INT64: EXPECT_EQ(v.val_int64, c.want_i) << c.what; break;
      default: EXPECT_EQ(v.val_uint64, uint64_t(c.want_i)) << c.what; break;
    }
  }
  // Floats keep their direction: (40 - 100) / 2 s is -30, where the uint32 row with the same
  // readings gives +30.
  EXPECT_FLOAT_EQ(rvo_rate(VN_FLOAT32, f32(40.0f), f32(100.0f), 2000).val_float32, -30.0f) << "signed";
  EXPECT_DOUBLE_EQ(rvo_rate(VN_FLOAT64, f64(1.5), f64(0.5), 250).val_float64, 4.0);
  // Zero elapsed time must give 0 and not the infinity that a floating-point division would
  // produce.
  EXPECT_EQ(rvo_rate(VN_FLOAT64, f64(1.5), f64(0.5), 0).val_float64, 0.0);
}

TEST(RvoOffsets, PastTheFirstPageAlignedInside) {
  // The table's offsets assume this page size, so it is set here instead of taken from the host.
  kvqd_pagesize = 4096;
  struct {
    vn_data_type_t type;
    uint32_t off;
    uint64_t size;
    int ok;
  } cases[] = {
      {VN_UINT32, 4096, 8192, 1},  {VN_UINT32, 4092, 8192, 0},  {VN_UINT32, 4098, 8192, 0},
      {VN_UINT64, 4100, 8192, 0},  {VN_UINT64, 8184, 8192, 1},  {VN_UINT64, 8188, 8192, 0},
      {VN_FLOAT32, 8188, 8192, 1}, {VN_UINT32, 0xFFFFFFFC, 0xFFFFFFFFull, 0},
      {VN_CHAR_PTR, 4096, 8192, 0}, {VN_UINT32, 0, 8192, 0},
  };
  // A value may end exactly at the segment's end: 8184 + 8 = 8192 passes. Offset 4100 is a
  // multiple of 4 but not of 8, so a uint64 is refused there. For 0xFFFFFFFC the end is 2^32,
  // which a 32-bit sum would wrap to 0 and accept.
  for (const auto &c : cases)
    EXPECT_EQ(rvo_offset_ok(c.type, c.off, c.size), c.ok) << c.type << " at " << c.off;
}

TEST(RvoLists, DelayIntervals) {
  rsrc_variable_class_t vc{};
  // The expected delay is the report interval plus one second, but at least 5: 4 gives 5 and 5
  // gives 6.
  for (auto [report, delay] : {std::pair{0, 5.0}, {4, 5.0}, {5, 6.0}, {120, 121.0}}) {
    vc.rvc_report_interval = static_cast<uint16_t>(report);
    EXPECT_EQ(rvo_delay_interval(&vc), delay) << report;
  }
}

// Fixture with one connected manager and its real segment. Tests write readings through their own
// mapping, move the clock by hand and call the observation steps directly, so no test waits for
// real time.
class Rvo : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    m_ = rms_[0];
    connect(m_);
    ASSERT_EQ(shm_get_shm_seg(m_, -1), 0);
    base_ = static_cast<uint8_t *>(shmat(m_->rt->seg->seg_id, nullptr, 0));  // as the manager writes
    // A lambda without captures can read the clock because now_us is a static member. It counts
    // microseconds, so 2000000 more is 2 s.
    rvo_clock_us = [] { return now_us; };
    now_us = 1000000;
  }
  void TearDown() override {
    for (auto &vc : classes_) rvo_free_obsv_lists(&vc);
    shmdt(base_);
    Engine::TearDown();
  }
  rsrc_variable_class_t *vclass(uint16_t interval, uint16_t report) {
    classes_.push_back({});
    rsrc_variable_class_t &vc = classes_.back();
    vc.rvc_obsv_interval = interval;
    vc.rvc_report_interval = report;
    rvo_init_obsv_lists(&vc);
    return &vc;
  }
  // Builds a variable without registering it or checking its offset, so tests can also offer
  // offsets that must be refused. In these tests var_type 1 is a quantity and 0 a counter.
  rvo_var *var(rsrc_variable_class_t *vc, vn_data_type_t type, uint32_t var_type, uint32_t off) {
    attrs_.push_back({});
    rsrc_dattr_t &a = attrs_.back();
    a.u_ra_vclass = vc;
    a.ra_data_type = type;
    a.ra_var_type = var_type;
    vars_.push_back({});
    rvo_var &v = vars_.back();
    v.attr = &a;
    v.rm = m_;
    v.offset = off;
    v.flags = RVO_NO_VALUE;
    return &v;
  }
  void put32(uint32_t off, uint32_t v) { std::memcpy(base_ + off, &v, 4); }
  static inline int64_t now_us;
  rsrc_mgr_ctrl *m_ = nullptr;
  uint8_t *base_ = nullptr;
  // Deques, because push_back leaves references to earlier elements valid. Variables point to
  // their attributes and those to their classes, so a vector that grew would leave these pointers
  // dangling.
  std::deque<rsrc_variable_class_t> classes_;
  std::deque<rsrc_dattr_t> attrs_;
  std::deque<rvo_var> vars_;
};

TEST_F(Rvo, QuantityReadAtOnceCounterRatedAfterItsDelay) {
  rsrc_variable_class_t *vc = vclass(10, 0);
  const uint32_t page = static_cast<uint32_t>(kvqd_pagesize);
  rvo_var *q = var(vc, VN_UINT32, 1, page + 8), *c = var(vc, VN_UINT32, 0, page + 16);
  EXPECT_EQ(rvo_add_shm_var(var(vc, VN_UINT32, 1, 100)), -1) << "inside the header page";
  EXPECT_EQ(rvo_add_shm_var(var(vc, VN_UINT64, 1, page + 4)), -1) << "not aligned";
  EXPECT_EQ(rvo_add_shm_var(var(vc, VN_UINT32, 1, 131072)), -1) << "beyond the segment";
  put32(page + 8, 77);
  put32(page + 16, 1000);
  ASSERT_EQ(rvo_add_shm_var(q), 0);
  ASSERT_EQ(rvo_add_shm_var(c), 0);
  EXPECT_TRUE(kvqd_flags & KVQD_F_IMMED_OBSV);
  // The test plays the main loop's part: it clears the request that the adds raised and runs the
  // immediate pass itself.
  kvqd_flags &= ~KVQD_F_IMMED_OBSV;
  rvo_immediate();
  EXPECT_EQ(q->value.val_uint32, 77u);
  EXPECT_FALSE(q->flags & RVO_NO_VALUE);
  EXPECT_TRUE(c->flags & RVO_NO_VALUE) << "a counter has a baseline only";
  EXPECT_EQ(c->raw, 1000u);
  EXPECT_EQ(rvo_delayed_count(), 1);
  put32(page + 16, 1500);
  // The clock moves 2 s although the delay for report interval 0 is 5 s. The delayed pass is
  // called directly, and the rate uses the time that really elapsed: (1500 - 1000) / 2 s = 250.
  now_us += 2000000;
  rvo_fire_delayed();  // first rate after the delay: 500 over 2 s
  EXPECT_EQ(c->value.val_uint32, 250u);
  EXPECT_FALSE(c->flags & RVO_NO_VALUE);
  put32(page + 8, 78);
  now_us += 5000000;
  ASSERT_EQ(rvo_tick_interval(10), 1);  // 5 s after the first rate: the counter is merged
  EXPECT_EQ(q->value.val_uint32, 78u);
  EXPECT_EQ(rvo_delayed_count(), 0);
  EXPECT_EQ(c->value.val_uint32, 0u) << "unchanged over 5 s";
  rvo_del_shm_var(q);
  rvo_del_shm_var(c);
  // Deleting both variables leaves the control record in place. This tick still finds the record
  // and returns 1, then frees it because it is empty.
  EXPECT_EQ(rvo_tick_interval(10), 1);
  EXPECT_EQ(rvo_ctrl_count(), 0) << "freed at the first tick that finds nothing";
}

TEST_F(Rvo, OneControlRecordPerInterval) {
  const uint32_t page = static_cast<uint32_t>(kvqd_pagesize);
  // The first two classes differ in report interval but share the 10-second observation interval,
  // so three variables need just two control records.
  rsrc_variable_class_t *a = vclass(10, 0), *b = vclass(10, 20), *c = vclass(30, 0);
  rvo_var *va = var(a, VN_UINT32, 1, page), *vb = var(b, VN_UINT32, 1, page + 4), *vc = var(c, VN_UINT32, 1, page + 8);
  for (rvo_var *v : {va, vb, vc}) ASSERT_EQ(rvo_add_shm_var(v), 0);
  EXPECT_EQ(rvo_ctrl_count(), 2);
  rvo_immediate();
  rvo_del_shm_var(vc);
  EXPECT_EQ(rvo_tick_interval(30), 1);
  EXPECT_EQ(rvo_ctrl_count(), 1) << "the 30-second record went with its last instance";
  EXPECT_EQ(rvo_tick_interval(10), 1);
  EXPECT_EQ(rvo_ctrl_count(), 1);
}

TEST_F(Rvo, AVanishedSegmentEndsOnlyItsManagersConnection) {
  rsrc_variable_class_t *vc = vclass(10, 0);
  rvo_var *q = var(vc, VN_UINT32, 1, static_cast<uint32_t>(kvqd_pagesize));
  ASSERT_EQ(rvo_add_shm_var(q), 0);
  ASSERT_EQ(shmctl(m_->rt->seg->seg_id, IPC_RMID, nullptr), 0);
  // IPC_RMID destroys a segment once nothing is attached to it, so the test must drop its own
  // mapping before the read. Clearing base_ keeps TearDown from detaching the old address again.
  shmdt(base_);
  base_ = nullptr;
  rvo_immediate();
  // The failed read marks the segment damaged and the manager's connection for closing, while the
  // variable stays without a value. It can still be deleted normally afterwards.
  EXPECT_TRUE(m_->rt->seg->flags & SHM_DAMAGED);
  EXPECT_TRUE(m_->rm_flags & RMF_CLOSE_PENDING);
  EXPECT_TRUE(q->flags & RVO_NO_VALUE);
  rvo_del_shm_var(q);
}

}  // namespace
