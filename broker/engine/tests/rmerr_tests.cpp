// Error blocks of manager messages: what is carried, what is refused, and the descriptor.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvqd_rmerr.h"
#include "kvqd_wire.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

struct Arg {
  uint32_t type, w1, w2;
};

// A message: 40 header bytes, the error block at 40, its arguments, then the texts.
// A string argument whose offset is 0 names the text "node7" that follows the message text.
std::vector<uint8_t> message(const char *cat, const char *text, std::vector<Arg> args) {
  uint32_t texts_at = 40 + 32 + 12 * static_cast<uint32_t>(args.size());
  uint32_t cat_off = cat ? texts_at : kNone;
  uint32_t text_off = texts_at + (cat ? static_cast<uint32_t>(std::strlen(cat)) + 1 : 0);
  uint32_t str_off = text_off + static_cast<uint32_t>(std::strlen(text)) + 1;
  vn::Writer w(kvqw::kOrder);
  w.zeros(40);
  w.u32(0x10005).u32(kNone).u32(cat_off).u32(1).u32(7).u32(text_off).u16(static_cast<uint16_t>(args.size())).zeros(6);
  for (const Arg &a : args) w.u32(a.type).u32(a.type == 5 && a.w1 == 0 ? str_off : a.w1).u32(a.w2);
  if (cat) w.cstr(cat);
  w.cstr(text).cstr("node7");
  return w.take();
}

TEST(RmError, CarriedAndRefused) {
  std::vector<Arg> nine(9, Arg{0, 1, 0});
  std::vector<Arg> eight(8, Arg{0, 1, 0});
  struct {
    const char *what;
    std::vector<uint8_t> m;
    uint32_t at;
    int result;
  } cases[] = {
      {"int and string", message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}}), 40, 0},
      {"eight arguments", message(nullptr, "x", eight), 40, 0},
      {"nine arguments", message(nullptr, "x", nine), 40, 1},
      {"a pointer argument", message(nullptr, "%1$p", {{6, 0, 0}}), 40, 1},
      {"the reserved type", message(nullptr, "x", {{4, 0, 0}}), 40, 1},
      {"an unknown type", message(nullptr, "x", {{99, 0, 0}}), 40, 1},
      {"a string outside the message", message(nullptr, "%1$s", {{5, 5000, 0}}), 40, 1},
      {"a string offset near 2^32", message(nullptr, "%1$s", {{5, 0xFFFFFFF0, 0}}), 40, 1},
      {"the block beyond the message", message(nullptr, "x", {}), 70, 1},
      {"the block offset near 2^32", message(nullptr, "x", {}), 0xFFFFFFF0, 1},
  };
  for (auto &c : cases) {
    kvq_rm_error e;
    vn::Reader r(c.m, kvqw::kOrder);
    EXPECT_EQ(kvq_read_rm_error(r, c.at, &e), c.result) << c.what;
  }
}

TEST(RmError, TheDescriptorHasTheTextAndArguments) {
  std::vector<uint8_t> m = message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}});
  kvq_rm_error e;
  ASSERT_EQ(kvq_read_rm_error(vn::Reader(m, kvqw::kOrder), 40, &e), 0);
  EXPECT_EQ(e.err.cu_error_id, 0x10005);
  EXPECT_STREQ(e.err.cu_msg_cat, "vntest.cat");
  EXPECT_EQ(e.err.cu_arg_cnt, 2u);
  EXPECT_STREQ(e.err.cu_args[1].cu_arg_value.cu_arg_char_str, "node7");
  const char *ffdc = "unset";
  cmd_err_desc_t *ced = vqp_make_ced_rm_error("C", e, &ffdc);
  ASSERT_NE(ced, nullptr);
  EXPECT_EQ(ffdc, nullptr);
  std::free(ced);
}

TEST(RmError, ACatalogueNameWithASlashIsNotOpened) {
  std::vector<uint8_t> m = message("../../etc/passwd", "default", {});
  kvq_rm_error e;
  ASSERT_EQ(kvq_read_rm_error(vn::Reader(m, kvqw::kOrder), 40, &e), 0);
  EXPECT_EQ(e.err.cu_msg_cat, nullptr);
  EXPECT_STREQ(e.err.cu_msg_default, "default");
}

}  // namespace
